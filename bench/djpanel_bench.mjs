// The DJ panel on the main page in Debian's Chromium.
//
// 1. Its cost: the whole browser (every one of its processes) as a share of one core while a
//    party music file plays on the stage page, once on the party screen alone and once with the
//    DJ panel open and its set unfolded (the deck, the meters and the waveform drawn every
//    frame), in a window on an X server of the benchmark's own (no GPU). The visuals stay down in
//    both (the person took them down), so the figure is the panel's own. Each run is a fresh
//    browser; the figures of all runs are pooled. Goal: the panel at most 15 % of a core above
//    the party screen alone.
// 2. Its measuring: a four-minute 320 kbps MP3 in the crate, measured by the page as it measures
//    every party file (fetched in ranges as the program's media host answers them, bounded, decoded
//    at 11,025 Hz, read by the measuring worker).
//    Goal: at most 4 s from the crate message to the page's "djScan", with no task of the page
//    over 50 ms meanwhile. The MP3's frames carry silence: no encoder is at hand here, and the
//    decoder and the worker walk every frame and sample all the same.
//
// It runs itself inside a network namespace of its own (scripts/in-netns.sh), so the page never
// reaches this machine's network:
//   node bench/djpanel_bench.mjs [seconds per phase, default 15] [runs, default 3]
// (needs scripts/setup.sh: Chromium, Xvfb, sox and the page tests' playwright-core).

import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inOwnNetns } from './netns.mjs';

const seconds = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 15;
const runs = Number(process.argv[3]) > 0 ? Math.round(Number(process.argv[3])) : 3;
const GOAL_CPU = 0.15;
const GOAL_SCAN_MS = 4000;
const GOAL_TASK_MS = 50;

inOwnNetns(import.meta.url);

const { INIT, NOT_FOUND, REPO, chromiumPath, fileAnswer, party, rangeAnswer, webAnswer } = await import('../tests/web/harness.mjs');
const { MP3_320K, repeat } = await import('../tests/web/audiofiles.mjs');
const { chromium } = await import('../tests/web/node_modules/playwright-core/index.mjs');
const { HOST, PROGRAM_FLAGS, mean, pct, share, sleep, startX } = await import('./pagecpu.mjs');

const FFT = join(REPO, 'pagelibs/node_modules/fft.js/lib/fft.js');
const dir = mkdtempSync(join(tmpdir(), 'palimbrosa-djpanel-'));
const SONG_WAV = join(dir, 'song.wav');
// A four-minute song for the stage to play: a chord.
const made = spawnSync('sox', ['-n', '-r', '44100', '-c', '2', SONG_WAV, 'synth', '240', 'sine', '220', 'sine', '277', 'sine', '330',
  'vol', '0.3'], { stdio: 'ignore' });
if (made.status !== 0) throw new Error('sox could not make the song (scripts/setup.sh installs it)');
// 4 minutes of 320 kbps frames at 44.1 kHz: 1152 samples a frame.
const MP3 = repeat(MP3_320K, Math.ceil((240 * 44100) / 1152));
const MP3_BYTES = Buffer.from(MP3);

const FILE_ID = 'song0001';
const SONG = { source: 'file', fileId: FILE_ID, title: 'Night Drive', fileSize: 42336044, srvIp: '192.168.1.20', srvPort: 42911,
  playing: true, posMs: 0, anchorMs: 100500, seq: 5 };
const CLOCK = { m: 'clock', g: 100000, off: 0, q: 0, ready: true };
const row = (id, over) => ({ id, title: 'Song ' + id, artist: 'DJ Comet', ext: 'mp3', size: 9e6, durMs: 0, bpm: 0, firstMs: 0,
  lastMs: 0, url: '', ...over });
const MEASURE = {
  durMs: 240000, bpm: 120, firstMs: 200, lastMs: 239000, beatMs: 120, beatPer: 500, key: 9, keyConf: 0.7, envMs: 100,
  peaks: Array.from({ length: 600 }, (_, i) => 128 + Math.round(100 * Math.sin(i / 7))),
  env: Array.from({ length: 2400 }, (_, i) => 140 + Math.round(90 * Math.sin(i / 3))),
};

async function openPage(browser) {
  const context = await browser.newContext({ viewport: null });
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== HOST) return route.abort();
    if (url.pathname === '/media/song.wav') return route.fulfill(fileAnswer(SONG_WAV));
    if (url.pathname === '/media/long.mp3') return route.fulfill(rangeAnswer(MP3_BYTES, route.request().headers().range, '.mp3'));
    if (url.pathname === '/fft/fft.js') return route.fulfill(fileAnswer(FFT));
    const a = webAnswer(url.pathname);
    return route.fulfill(a === NOT_FOUND ? NOT_FOUND : a);
  });
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__sent = [];
    window.broxTestBridge = (text) => {
      const m = JSON.parse(text);
      if (m.m === 'djScan' || m.m === 'log') window.__sent.push({ at: performance.now(), m });
    };
    window.__long = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        const a = e.attribution && e.attribution[0];
        window.__long.push({ at: e.startTime, ms: e.duration, where: e.name + (a && a.containerSrc ? ' ' + a.containerSrc : '') });
      }
    }).observe({ type: 'longtask', buffered: true });
  });
  await page.goto(HOST + '/index.html');
  const rx = (m) => page.evaluate((m) => window.brox.rx(m), m);
  return { page, rx };
}

const cpu = { screen: [], panel: [] };
const scans = [];
for (let r = 0; r < runs; r++) {
  const { x, display } = startX();
  try {
    const env = { ...process.env, DISPLAY: await display };
    const browser = await chromium.launch({ executablePath: chromiumPath(), headless: false, args: PROGRAM_FLAGS, env });
    try {
      const p = await openPage(browser);
      await p.rx(INIT);
      await p.rx(party());
      await p.rx(CLOCK);
      await p.page.evaluate((id) => {
        localStorage.setItem('dj_set_open', '1');
        window.BroxDJ.setOpen = true;
        // The person took the visuals down for this song.
        window.BroxDJ.visOffFor = id;
      }, FILE_ID);
      await p.rx({ m: 'dj', crate: [row(FILE_ID, { durMs: 240000, bpm: 120, beatMs: 120, beatPer: 500, key: 9, keyConf: 0.7 })],
        opts: {}, host: true, deck: true, inParty: true, max: 300 });
      await p.rx({ m: 'fileUrl', fileId: FILE_ID, url: HOST + '/media/song.wav' });
      await p.rx({ m: 'state', state: SONG });
      await p.page.evaluate(({ id, m }) => window.BroxDJ.keepScan(id, m), { id: FILE_ID, m: MEASURE });
      await sleep(4000);
      cpu.screen.push(await share(seconds * 1000, x.pid));
      await p.page.evaluate(() => window.BroxDJ.open());
      await sleep(2000);
      if (!(await p.page.evaluate(() => !!document.querySelector('.dj-set.open canvas.dj-deck')))) {
        throw new Error('the set is not unfolded');
      }
      cpu.panel.push(await share(seconds * 1000, x.pid));
      await p.page.evaluate(() => window.BroxDJ.sheet.close());
      await sleep(1000);

      // The measure of a four-minute MP3, from the crate message to its report.
      const t0 = await p.page.evaluate(() => {
        window.__long.length = 0;
        return performance.now();
      });
      await p.rx({ m: 'dj', crate: [row('longmp3', { url: HOST + '/media/long.mp3', size: MP3.length })], opts: {}, host: true,
        deck: true, inParty: true, max: 300 });
      let got = null;
      for (let i = 0; i < 300 && !got; i++) {
        await sleep(50);
        got = await p.page.evaluate(() => window.__sent.find((s) => (s.m.m === 'djScan' && s.m.id === 'longmp3') ||
          (s.m.m === 'log' && s.m.line.includes('longmp3'))) || null);
      }
      const longest = await p.page.evaluate((t0) => Math.max(0, ...window.__long.filter((e) => e.at >= t0).map((e) => e.ms)), t0);
      if (!got || got.m.m !== 'djScan') throw new Error('the MP3 was not measured: ' + JSON.stringify(got && got.m));
      const where = await p.page.evaluate((t0) => window.__long.filter((e) => e.at >= t0 && e.ms > 50)
        .map((e) => Math.round(e.at - t0) + ' ms in: ' + Math.round(e.ms) + ' ms (' + e.where + ')'), t0);
      scans.push({ ms: got.at - t0, longest, durMs: got.m.durMs, where });
      await p.page.context().close();
    } finally {
      await browser.close();
    }
  } finally {
    x.kill();
  }
}
rmSync(dir, { recursive: true, force: true });

const above = mean(cpu.panel) - mean(cpu.screen);
console.log('the whole browser while a party file plays, as a share of one core, %d runs of %d s each:', runs, seconds);
console.log('  the party screen alone:        mean %s (%s)', pct(mean(cpu.screen)), cpu.screen.map(pct).join(', '));
console.log('  the DJ panel open, set unfolded: mean %s (%s)', pct(mean(cpu.panel)), cpu.panel.map(pct).join(', '));
console.log('  the panel\'s cost: %s of a core (goal: at most %s)%s', pct(above), pct(GOAL_CPU), above > GOAL_CPU ? '  over the goal' : '');
const worstScan = Math.max(...scans.map((s) => s.ms));
const worstTask = Math.max(...scans.map((s) => s.longest));
console.log('measuring a four-minute 320 kbps MP3 (%s): %s ms (goal: at most %d ms); the longest page task meanwhile %s ms (goal: at most %d ms)',
  scans.map((s) => (s.durMs / 1000).toFixed(1) + ' s long').join(', '), scans.map((s) => Math.round(s.ms)).join(', '), GOAL_SCAN_MS,
  scans.map((s) => Math.round(s.longest)).join(', '), GOAL_TASK_MS);
for (const s of scans) for (const line of s.where) console.log('  a page task over %d ms at %s', GOAL_TASK_MS, line);
process.exitCode = above > GOAL_CPU || worstScan > GOAL_SCAN_MS || worstTask > GOAL_TASK_MS ? 1 : 0;
