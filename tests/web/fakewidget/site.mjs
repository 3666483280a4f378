// The audio-site stage page as the program serves it, with the audio site's widget answered by
// fakes: every request goes through request interception; the page's files come from web/, the
// widget's programming interface and widget page from this folder under the widget host's own
// name, and nothing else is reached. The stage page sits in a host page that keeps what it sends
// the main page; its Bridge records every call unless `glue: 'real'` loads the frame's own glue
// and engine.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { NOT_FOUND, answer, fileAnswer, webAnswer } from '../harness.mjs';
import { PAGE_HOST, openStage, stageSuite, waitFor } from '../player_site.mjs';

export const WIDGET_HOST = 'https://w.soundcloud.com';
const HERE = fileURLToPath(new URL('./', import.meta.url));

// The widget's answers under its own host: its interface (404 when `api` is 'missing') and its
// page with the switches of widget.html.
export function widgetRoute(route, { api = 'ok', ready = true, hold = false } = {}) {
  const path = new URL(route.request().url()).pathname;
  if (path === '/player/api.js') return route.fulfill(api === 'ok' ? fileAnswer(join(HERE, 'api.js')) : NOT_FOUND);
  if (path === '/player/') {
    const html = readFileSync(join(HERE, 'widget.html'), 'utf8').replace('/*FAKE*/', '/*FAKE*/' + JSON.stringify({ ready, hold, seconds: 180 }) + ' || ');
    return route.fulfill(answer(html, '.html'));
  }
  return route.fulfill(NOT_FOUND);
}

// The main page's world as the program serves it: its files at the page host, the fake widget
// under the widget host, 404 for every other address (the video site's frame API among them).
export function mainPageRoute(route) {
  const url = new URL(route.request().url());
  if (url.origin === WIDGET_HOST) return widgetRoute(route);
  return route.fulfill(url.origin === PAGE_HOST ? webAnswer(url.pathname) : NOT_FOUND);
}

// The stage page tests' page (player_site.mjs) holding the audio-site stage page. Options: those
// of widgetRoute, glue ('recording' or 'real'), clock (the page clocks stand still until run
// moves them).
export async function openSc(browser, options = {}) {
  const outside = (route, url) => url.origin === WIDGET_HOST && (widgetRoute(route, options), true);
  const p = await openStage(browser, { ...options, stagePage: 'scplayer.html', outside });
  const { page, stage } = p;
  return {
    ...p,
    // The fake widget's frame, once it is there.
    widget: () => waitFor(page, () => page.frames().find((f) => f.url().startsWith(WIDGET_HOST + '/player/'))),
    // What the page asked the fake widget, without the page's clock: [name, ...args].
    scCalls: (...names) => stage.evaluate((n) => (window.__sc ? window.__sc.calls : [])
      .filter((c) => n.length === 0 || n.includes(c[0])).map(([name, , ...args]) => [name, ...args]), names),
    clearCalls: () => stage.evaluate(() => { if (window.__sc) window.__sc.calls.length = 0; }),
    sent: async (name) => (await p.sent(name)).map(({ at, ...m }) => m),
  };
}

// One browser for every test of the calling file.
export const scSuite = (env) => stageSuite(env, openSc);
