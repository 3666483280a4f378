// The stage page as the program serves it, with the video site answered by fakes: every request
// goes through request interception; the page's files come from web/, the video site's frame API
// and embedded player from fakesite/ under the site's own host name, and nothing else is reached.
// The stage page sits in a host page that keeps what it sends the main page, and its Bridge
// records every call (unless `glue: 'real'`, which loads the frame's own glue and engine).

import { after, before } from 'node:test';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { FEATURES_OFF, NOT_FOUND, answer, chromiumPath, fileAnswer, stopClock, webAnswer } from './harness.mjs';

export const PAGE_HOST = 'https://palimbrosa.invalid';
export const VIDEO_HOST = 'https://www.youtube.com';
export const OTHER_HOST = 'https://elsewhere.invalid';
const SITE = fileURLToPath(new URL('fakesite/', import.meta.url));

// env: extra environment for the browser (PULSE_SINK for the recorded-sound checks).
export function launchStage(env) {
  return chromium.launch({
    executablePath: chromiumPath(),
    env: env ? { ...process.env, ...env } : undefined,
    // A recording needs the sound that Playwright mutes by default.
    ignoreDefaultArgs: env ? ['--mute-audio'] : undefined,
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required', FEATURES_OFF],
  });
}

// Options: api ('ok' or 'missing': the frame API's script answers 404), ready (the fake player
// raises ready as soon as the API listens; false: only raiseReady() in the embed does), fine (the
// fake player honours fine rates), refuse (it plays only muted), glue ('recording' or 'real'), clock (the page clocks stand
// still until runFor moves them), stagePage (the stage page the host page holds), outside (answers
// the requests of another site's host: (route, url) -> true when it answered).
export async function openStage(browser, options = {}) {
  const { api = 'ok', ready = true, fine = true, refuse = false, glue = 'recording', clock = false } = options;
  const { stagePage = 'player.html', outside = () => false } = options;
  const context = await browser.newContext();
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    const origin = url.origin;
    const path = url.pathname;
    if (origin === PAGE_HOST) {
      if (path === '/__host.html') {
        const html = readFileSync(join(SITE, 'host.html'), 'utf8').replace('/player.html', '/' + stagePage);
        return route.fulfill(answer(html, '.html'));
      }
      if (glue === 'recording' && path === '/stage/bridge.js') return route.fulfill(fileAnswer(join(SITE, 'recording_glue.js')));
      if (glue === 'recording' && path === '/stage/engine.js') return route.fulfill(answer('', '.js'));
      return route.fulfill(webAnswer(path));
    }
    if (outside(route, url)) return undefined;
    if (origin === VIDEO_HOST) {
      if (path === '/iframe_api') return api === 'ok' ? route.fulfill(fileAnswer(join(SITE, 'iframe_api.js'))) : route.fulfill(NOT_FOUND);
      if (path.startsWith('/embed/')) {
        const html = readFileSync(join(SITE, 'embed.html'), 'utf8').replace('/*FAKE*/', '/*FAKE*/' + JSON.stringify({ ready, fine, refuse }) + ' || ');
        return route.fulfill(answer(html, '.html'));
      }
      if (path === '/poster.html') return route.fulfill(fileAnswer(join(SITE, 'poster.html')));
      return route.fulfill(NOT_FOUND);
    }
    if (origin === OTHER_HOST && path === '/poster.html') return route.fulfill(fileAnswer(join(SITE, 'poster.html')));
    return route.abort('blockedbyclient');
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (clock) await stopClock(page);
  await page.goto(PAGE_HOST + '/__host.html');
  const stage = await waitFor(page, () => page.frames().find((f) => f.url() === PAGE_HOST + '/' + stagePage));
  await waitFor(page, () => stage.evaluate(() => !!window.broxStage).catch(() => false));
  const api_ = {
    page,
    stage,
    errors,
    // The fake embedded player's frame, once it is there.
    embed: () => waitFor(page, () => page.frames().find((f) => f.url().startsWith(VIDEO_HOST + '/embed/'))),
    // What the page told its Bridge: [name, at, ...args], only the calls named when names are given.
    bridge: (...names) => stage.evaluate((n) => window.__bridge.filter((c) => n.length === 0 || n.includes(c[0])), names),
    clearBridge: () => stage.evaluate(() => { window.__bridge.length = 0; }),
    // What the page asked the fake frame API: [name, at, ...args].
    ytCalls: (...names) => stage.evaluate((n) => (window.__yt ? window.__yt.calls.filter((c) => n.length === 0 || n.includes(c[0])) : []), names),
    sent: (name) => page.evaluate((n) => window.__sent.filter((m) => !n || m.m === n), name),
    inStage: (fn, arg) => stage.evaluate(fn, arg),
    run: (ms) => page.clock.runFor(ms),
    until: (fn, arg, ms = 10000) => stage.waitForFunction(fn, arg, { timeout: ms, polling: 20 }),
    close: () => context.close(),
  };
  return api_;
}

// Stamps the fake player's rate events with the page clock as the page hears them, for
// flightOf.
export function stampRates(p) {
  return p.inStage(() => {
    const events = window.__yt.events;
    const heard = events.onPlaybackRateChange;
    window.__rates = [];
    events.onPlaybackRateChange = (e) => {
      window.__rates.push([performance.now(), e.data]);
      heard(e);
    };
  });
}

// A rate nudge as the page lived it since stampRates: the rates it asked ([name, at, rate]), the
// event of the speed taking ([at, rate]) and that of the revert after it, each undefined if none.
export async function flightOf(p) {
  const asked = await p.ytCalls('setPlaybackRate');
  const rates = await p.inStage(() => window.__rates);
  const on = rates.find(([, r]) => r !== 1);
  const off = on && rates.find(([t, r]) => r === 1 && t > on[0]);
  return { asked, on, off };
}

export async function waitFor(page, fn) {
  for (let i = 0; i < 500; i++) {
    const v = await fn();
    if (v) return v;
    await page.waitForTimeout(20);
  }
  throw new Error('the stage page did not come up in 10 s');
}

// One browser for every test of the calling file; `opener` opens a page in it (the video-site
// stage page by default).
export function stageSuite(env, opener = openStage) {
  let browser;
  before(async () => {
    browser = await launchStage(env);
  });
  after(async () => {
    await browser?.close();
  });
  return { open: (options) => opener(browser, options) };
}
