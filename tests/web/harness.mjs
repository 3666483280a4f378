// Shared pieces of the page tests: a static server for web/ on loopback, Debian's Chromium driven
// by playwright-core, and a page whose posts are recorded by the substitute bridge.

import { createServer } from 'node:http';
import { after, before } from 'node:test';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO = fileURLToPath(new URL('../../', import.meta.url));
export const WEB = join(REPO, 'web');
export const FIXTURES = fileURLToPath(new URL('fixtures/', import.meta.url));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json; charset=utf-8',
};

// Answers for request interception, which serves the pages as the program's page host does:
// a body of the type a file ending in `ext` has, a file, and a 404.
export const answer = (body, ext) => ({ status: 200, contentType: TYPES[ext] || 'application/octet-stream', body });
export const fileAnswer = (path) => answer(readFileSync(path), extname(path));
export const NOT_FOUND = { status: 404, contentType: 'text/plain', body: '' };

// The program's media host's answer to a request with the Range header `range`: the whole body
// without one, else 206 with the asked bytes (at most 4 MiB), or 416 past the end.
export function rangeAnswer(body, range, ext) {
  const m = /^bytes=(\d+)-(\d*)$/.exec(range || '');
  if (!m) return answer(body, ext);
  const first = Number(m[1]);
  if (first >= body.length) return { status: 416, headers: { 'Content-Range': 'bytes */' + body.length }, body: '' };
  const last = Math.min(m[2] ? Number(m[2]) : body.length - 1, first + 4194303, body.length - 1);
  return { status: 206, contentType: TYPES[ext] || 'application/octet-stream', body: body.subarray(first, last + 1),
    headers: { 'Content-Range': 'bytes ' + first + '-' + last + '/' + body.length, 'Accept-Ranges': 'bytes' } };
}

// The page host's answer for an address path: the file under web/ ('/' is its index.html), or
// 404 for anything else.
export function webAnswer(path) {
  const file = join(WEB, normalize(path === '/' ? '/index.html' : path));
  if (!file.startsWith(WEB) || !existsSync(file) || !statSync(file).isFile()) return NOT_FOUND;
  return fileAnswer(file);
}

// Serves web/ on 127.0.0.1; `overrides` maps an address path to a file that answers in its place.
// Anything else missing answers 404 with an empty body, as the program's own host does.
export async function serve(overrides = {}) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = overrides[path] || join(WEB, normalize(path === '/' ? '/index.html' : path));
    if (!file.startsWith(WEB) && !Object.values(overrides).includes(file)) {
      res.writeHead(404).end();
      return;
    }
    if (!existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
    res.end(readFileSync(file));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return { url: 'http://127.0.0.1:' + port, close: () => new Promise((ok) => server.close(ok)) };
}

export function chromiumPath() {
  for (const p of ['/usr/lib/chromium/chromium', '/usr/bin/chromium']) if (existsSync(p)) return p;
  throw new Error('Chromium is missing: run scripts/setup.sh (it installs the Debian package chromium)');
}

// Chromium builds the address bar's two pop-ups (chrome://omnibox-popup) as pages of their own in
// every window, and a test browser opens a window for each context: those pages took more of the
// processor than the pages under test, and the page suites run many at once. Chromium heeds only
// the last --disable-features it is given, so this one repeats those playwright-core 1.66 turns
// off (package.json pins it) and adds the two pop-ups.
export const FEATURES_OFF = '--disable-features=' + [
  'WebUIOmniboxPopup', 'WebUIOmniboxAimPopup',
  'AvoidUnnecessaryBeforeUnloadCheckSync', 'DestroyProfileOnBrowserClose', 'HttpsUpgrades',
  'HttpsFirstBalancedModeAutoEnable', 'LensOverlay', 'MediaRouter', 'PaintHolding',
  'SuppressFullscreenFromUnfocusedView', 'ThirdPartyStoragePartitioning',
  'AvoidCorsURLLoaderRestartOnRedirect', 'OptimizationHints', 'NetworkTimeServiceQuerying',
  'AimEnabled', 'PreconnectToSearch',
].join(',');

// A page under test reaches nothing but this machine: the stage frame's players would ask the
// real sites. Every address but loopback (which Chromium never sends through a proxy) goes to a
// proxy that is not there. Catching each request in the test instead took a sixth of the suites'
// processor time, the browser and the test passing every request of every page between them.
const LOOPBACK_ONLY = '--proxy-server=http://127.0.0.1:9';

export function launch() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', LOOPBACK_ONLY, FEATURES_OFF],
  });
}

// A browser whose fake microphone plays the WAV at `file` (a path, with "%noloop" to play it once),
// granting every page the microphone without asking.
export function launchWithMic(file) {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      '--use-file-for-fake-audio-capture=' + file, LOOPBACK_ONLY, FEATURES_OFF],
  });
}

export const VIEW = { width: 1180, height: 780 };

// The overrides (as for serve) that answer the three-dimensional pair's library where the program
// serves it from the page libraries the build adds.
const THREE = join(REPO, 'pagelibs/node_modules/three/build');
export const WITH_THREE = {
  '/three/three.module.js': join(THREE, 'three.module.js'),
  '/three/three.core.js': join(THREE, 'three.core.js'),
};

// What fn (run in the page) gives once it is truthy, or its last answer after ms.
export async function untilPage(p, fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await p.page.evaluate(fn);
    if (v || Date.now() > end) return v;
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

// Installs the fake clock on a page not yet loaded, standing still at 1000 until a test moves it
// with runFor. The clock runs from its install to the pause; where a busy machine let more than a
// second pass, the empty page it stands on refuses to go back to 1000 and says so, but the page
// loaded next replays both in order and stands at 1000 all the same.
export async function stopClock(page) {
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(1000).catch((e) => {
    if (!/Cannot fast-forward to the past/.test(e.message) || page.url() !== 'about:blank') throw e;
  });
}

// Opens the page with the substitute bridge, which keeps every post in window.__sent.
// Options: clock (install Playwright's clock before the page loads), skipOpening (default true),
// reducedMotion, before (a script run before the page's own), stage (let the main page fill the
// stage frame by itself).
export async function open(browser, base, options = {}) {
  const context = await browser.newContext({ viewport: VIEW, reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference' });
  // A page whose workers and worklets share memory with it (SharedArrayBuffer) must be
  // cross-origin isolated, which only the page's own answers can say.
  if (options.isolated) {
    await context.route((url) => url.hostname === '127.0.0.1', async (route) => {
      const got = await route.fetch().catch(() => null);
      if (!got) return route.abort().catch(() => {});
      const headers = { ...got.headers(), 'cross-origin-opener-policy': 'same-origin', 'cross-origin-embedder-policy': 'require-corp' };
      return route.fulfill({ response: got, headers }).catch(() => {});
    });
  }
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.addInitScript(() => {
    window.__sent = [];
    window.broxTestBridge = (text) => window.__sent.push(JSON.parse(text));
  });
  // The main page puts the stage page in its frame with the first party; tests of the main page
  // keep the frame empty unless they ask for it (stage: true) or load it themselves.
  if (options.stage !== true) {
    await page.addInitScript(() => document.addEventListener('DOMContentLoaded', () => {
      const s = document.getElementById('stage');
      if (s && !s.getAttribute('src')) s.setAttribute('src', 'about:blank');
    }));
  }
  if (options.before) await page.addInitScript(options.before);
  if (options.clock) await stopClock(page);
  await page.goto(base + (options.path || '/index.html'));
  if (options.skipOpening !== false) await page.evaluate(() => document.getElementById('openingSkip').click());
  const api = {
    page,
    errors,
    rx: (msg) => page.evaluate((m) => window.brox.rx(m), msg),
    sent: () => page.evaluate(() => window.__sent),
    sentNamed: async (name) => (await api.sent()).filter((m) => m.m === name),
    clearSent: () => page.evaluate(() => { window.__sent.length = 0; }),
    toasts: () => page.$$eval('#toasts .toast:not(.leaving)', (els) => els.map((e) => e.textContent)),
    text: (sel) => page.textContent(sel),
    visible: (sel) => page.isVisible(sel),
    close: () => context.close(),
  };
  return api;
}

// The one browser of the calling file, started by the first suite that needs it and closed when
// the file's tests are done: a file's suites each open pages in contexts of their own.
let fileBrowser = null;
after(async () => {
  const browser = await fileBrowser?.catch(() => null);
  fileBrowser = null;
  await browser?.close();
});
function sharedBrowser() {
  fileBrowser ??= launch();
  return fileBrowser;
}

// A server for every test of the calling suite (or file), and the file's one browser;
// `overrides` as for serve. The pages it opens take open's options; inParty opens one on the
// stopped clock that has heard INIT, party(over) and then the messages `more`, with what it sent
// so far cleared.
export function pageSuite(overrides = {}) {
  let server;
  let browser;
  before(async () => {
    server = await serve(overrides);
    browser = await sharedBrowser();
  });
  after(async () => {
    await server?.close();
  });
  const suite = {
    open: (options) => open(browser, server.url, options),
    inParty: async (over = {}, ...more) => {
      const p = await suite.open({ clock: true });
      for (const msg of [INIT, party(over), ...more]) await p.rx(msg);
      await p.clearSent();
      return p;
    },
  };
  return suite;
}

// Where the tests leave pictures for people to look at; CMake points it into the build folder.
export function outputDir() {
  const dir = process.env.PAGE_TEST_OUTPUT || join(tmpdir(), 'palimbrosa-page-tests');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// A song playing from its anchor, as a "state" message carries it.
export const SONG = { videoId: 'dQw4w9WgXcQ', title: 'Song', playing: true, posMs: 0, anchorMs: 0, seq: 3 };

export const INIT = {
  m: 'init', version: '6.65.1', myId: 'pc-00112233aabbccdd', myName: 'DJ Comet', device: 'LIVINGROOM-PC',
  lang: 'en', nudge: 0, partyName: 'Neon Lagoon', lockMaster: true, keepSync: true, onboarded: true, tourSeen: 1,
  startLead: 0, volume: 80, micEnabled: false, audioPath: 0, beatListen: false, voiceTrim: 0, radio: true,
  store: false,
};

// A party view as the native side builds it; `over` replaces keys.
export function party(over = {}) {
  return {
    m: 'party', role: 1, hostName: 'DJ Comet', partyName: 'Neon Lagoon', hostIp: '192.168.1.20', port: 42901,
    members: [
      { id: 'pc-00112233aabbccdd', name: 'DJ Comet', isHost: true, isDj: true, ip: '192.168.1.20', dev: 'LIVINGROOM-PC' },
      { id: 'a1b2c3', name: 'Lady Echo', isHost: false, isDj: false, ip: '192.168.1.31', dev: 'Pixel 8' },
    ],
    djId: 'pc-00112233aabbccdd', myId: 'pc-00112233aabbccdd', locked: true, connected: true, queue: [], sync: 0,
    span: null, tunes: {}, nudge: 0, myIp: '192.168.1.20', earSet: false, earMs: 0, tuneLocked: false,
    netHold: false, held: 0, join: null, canEnd: true, endNeedsLock: false, stepped: false, fines: null, fine: 0,
    wa: true, partyVol: -1, nets: null, rest: { on: false, auto: false, by: '' }, canNet: true, asks: [],
    volKeys: true, myAv: '6.65.1',
    ...over,
  };
}
