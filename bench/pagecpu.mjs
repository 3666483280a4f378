// What the page benchmarks share: the browser as the program starts it, in a window on an X
// server of the benchmark's own, the real page at the address the program serves it from, and the
// processor time of the whole browser. Imported once the benchmark runs inside its network
// namespace.

import { readFileSync, readdirSync } from 'node:fs';
import { spawn } from 'node:child_process';

const { FEATURES_OFF, NOT_FOUND, WITH_THREE, fileAnswer, webAnswer } = await import('../tests/web/harness.mjs');

export const HOST = 'https://palimbrosa.invalid';
const TICKS = 100; // the kernel's clock ticks a second in /proc (USER_HZ)

// The flags src/win/window.cpp gives the browser it starts for the window (those that name the
// window's data folder, pipe and first page are playwright's to give).
export const PROGRAM_FLAGS = [
  '--no-first-run', '--no-default-browser-check', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--disable-quic', '--password-store=basic', '--disable-dev-shm-usage', '--test-type',
  '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
  '--autoplay-policy=no-user-gesture-required', '--window-size=1180,780', '--class=Palimbrosa', '--no-sandbox',
  // Chromium heeds the last --disable-features only: the harness's list names the program's too.
  FEATURES_OFF + ',IntensiveWakeUpThrottling',
];

// An X server of our own on a display it picks; resolves to the display's name.
export function startX() {
  const x = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const display = new Promise((ok, fail) => {
    x.once('error', (e) => fail(new Error('Xvfb could not be started (scripts/setup.sh installs it): ' + e.message)));
    x.stdout.once('data', (b) => ok(':' + String(b).trim()));
  });
  return { x, display };
}

// CPU time (s) of every process below this one but the X server: the browser and all its helpers.
export function browserCpu(xPid) {
  const parent = new Map();
  const cpu = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync('/proc/' + name + '/stat', 'utf8');
    } catch (e) {
      continue; // gone meanwhile
    }
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    parent.set(Number(name), Number(f[1]));
    // with the time of its children that ended and were waited for: a renderer that goes
    // during a phase keeps counting
    cpu.set(Number(name), (Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])) / TICKS);
  }
  let sum = 0;
  for (const [pid, t] of cpu) {
    if (pid === xPid) continue;
    for (let p = parent.get(pid); p; p = parent.get(p)) {
      if (p === process.pid) {
        sum += t;
        break;
      }
    }
  }
  return sum;
}

export const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
export const pct = (v) => (v * 100).toFixed(1) + ' %';
export const mean = (list) => list.reduce((a, b) => a + b, 0) / list.length;
// One phase's shares of a core over the runs: their mean, lowest and highest, then each.
export function spread(list) {
  const sorted = [...list].sort((a, b) => a - b);
  return 'mean ' + pct(mean(list)) + ', min ' + pct(sorted[0]) + ', max ' + pct(sorted[sorted.length - 1]) + ' (' +
    list.map(pct).join(', ') + ')';
}
export async function share(ms, xPid) {
  const c0 = browserCpu(xPid);
  const t0 = performance.now();
  await sleep(ms);
  return (browserCpu(xPid) - c0) / ((performance.now() - t0) / 1000);
}

// The page as the program shows it: its files and the pair's library at the page's own address,
// nothing else reachable.
export async function openPage(browser) {
  const context = await browser.newContext({ viewport: null });
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== HOST) return route.abort();
    if (WITH_THREE[url.pathname]) return route.fulfill(fileAnswer(WITH_THREE[url.pathname]));
    const a = webAnswer(url.pathname);
    return route.fulfill(a === NOT_FOUND ? NOT_FOUND : a);
  });
  const page = await context.newPage();
  await page.addInitScript(() => { window.broxTestBridge = () => {}; });
  await page.goto(HOST + '/index.html');
  const rx = (m) => page.evaluate((m) => window.brox.rx(m), m);
  const seen = () => page.evaluate(() => document.visibilityState === 'visible');
  return { page, rx, seen };
}
