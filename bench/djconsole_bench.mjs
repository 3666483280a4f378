// The DJ console on the main page in Debian's Chromium: its cost, the whole browser (every one of
// its processes) as a share of one core, in a window on an X server of the benchmark's own (no
// GPU), its sound into a 50 kHz null sink of a PulseAudio server of its own. The party plays a
// music file on the stage; the queue's next song is another file, both measured as the page
// measures every party file (grid, waveform). Three phases of each run, in one fresh browser:
//   1. the party screen alone;
//   2. the console open with both decks loaded (the party's song live on deck A, the next song
//      on deck B), nobody touching it;
//   3. the same with deck B played too.
// The visuals stay down throughout (the person took them down for this song), so the figures
// are the console's own. Goals: phase 2 at most 10 % of a core above phase 1, phase 3 at most
// 25 % above it. The figures of all runs are pooled.
//
// It runs itself inside a network namespace of its own (scripts/in-netns.sh), so the page never
// reaches this machine's network:
//   node bench/djconsole_bench.mjs [seconds per phase, default 15] [runs, default 3]
// (needs scripts/setup.sh: Chromium, Xvfb, PulseAudio, sox and the page tests' playwright-core).

import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inOwnNetns } from './netns.mjs';

const seconds = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 15;
const runs = Number(process.argv[3]) > 0 ? Math.round(Number(process.argv[3])) : 3;
const GOAL_IDLE = 0.1;
const GOAL_PLAYING = 0.25;

inOwnNetns(import.meta.url);

const { INIT, chromiumPath, party, serve } = await import('../tests/web/harness.mjs');
const { startPulse } = await import('../tests/web/pulse.mjs');
const { chromium } = await import('../tests/web/node_modules/playwright-core/index.mjs');
const { PROGRAM_FLAGS, mean, pct, share, sleep, spread, startX } = await import('./pagecpu.mjs');

const dir = mkdtempSync(join(tmpdir(), 'palimbrosa-djconsole-'));
// Two three-minute songs: a chord each, a fifth apart.
const SONGS = { songA01: [220, 277, 330], songB01: [330, 415, 494] };
for (const [id, [a, b, c]] of Object.entries(SONGS)) {
  const made = spawnSync('sox', ['-n', '-r', '44100', '-c', '2', join(dir, id + '.wav'), 'synth', '180', 'sine', String(a), 'sine',
    String(b), 'sine', String(c), 'vol', '0.3'], { stdio: 'ignore' });
  if (made.status !== 0) throw new Error('sox could not make the songs (scripts/setup.sh installs it)');
}
const [A, B] = Object.keys(SONGS);

const SONG = { source: 'file', fileId: A, title: 'Night Drive', fileSize: 31752044, srvIp: '192.168.1.20', srvPort: 42911,
  playing: true, posMs: 0, anchorMs: 100500, seq: 5 };
const NEXT = { qid: 'q1', source: 'file', fileId: B, title: 'Day Break', fileSize: 31752044, srvIp: '192.168.1.20', srvPort: 42911,
  addedBy: 'DJ Comet', voters: [] };
const CLOCK = { m: 'clock', g: 100000, off: 0, q: 0, ready: true };
const row = (id, title) => ({ id, title, artist: 'DJ Comet', ext: 'wav', size: 31752044, durMs: 180000, bpm: 120, firstMs: 200,
  lastMs: 179000, beatMs: 200, beatPer: 500, key: 9, keyConf: 0.7, url: '' });
const MEASURE = {
  durMs: 180000, bpm: 120, firstMs: 200, lastMs: 179000, beatMs: 200, beatPer: 500, key: 9, keyConf: 0.7, envMs: 100,
  peaks: Array.from({ length: 600 }, (_, i) => 128 + Math.round(100 * Math.sin(i / 7))),
  env: Array.from({ length: 1800 }, (_, i) => 140 + Math.round(90 * Math.sin(i / 3))),
};

// The page from a server of the benchmark's own on loopback: the engine's worklet module is
// fetched past the browser's request routing, so the page cannot live at the program's own
// made-up address here. Nothing else is reachable.
async function openPage(browser, base) {
  const context = await browser.newContext({ viewport: null });
  await context.route((url) => url.origin !== base, (route) => route.abort());
  const page = await context.newPage();
  await page.addInitScript(() => {
    // The console's and the engine's log lines, for a failure's message.
    window.__lines = [];
    window.broxTestBridge = (text) => {
      const m = JSON.parse(text);
      if (m.m === 'log' && String(m.line).startsWith('🎛')) window.__lines.push(m.line);
    };
  });
  await page.goto(base + '/index.html');
  const rx = (m) => page.evaluate((m) => window.brox.rx(m), m);
  return { page, rx };
}

// Waits until the page's condition holds, up to 30 s; what the engine says of its decks when it
// never does.
async function until(page, fn, what) {
  for (let i = 0; i < 300; i++) {
    if (await page.evaluate(fn)) return;
    await sleep(100);
  }
  const said = await page.evaluate(() => JSON.stringify({
    decks: (window.BroxDJE.state().decks || []).map((d) =>
      ({ fileId: d.fileId, loaded: d.loaded, loading: d.loading, playing: d.playing, live: d.live, liveReady: d.liveReady })),
    console: ['A', 'B'].map((d) => { const k = window.BroxDJC.model().decks[d]; return { fileId: k.fileId, loading: k.loading, wantUrl: k.wantUrl, fail: k.fail }; }),
    lines: window.__lines,
  }));
  throw new Error(what + ' (the engine and the log: ' + said + ')');
}

const cpu = { screen: [], idle: [], playing: [] };
const pulse = startPulse(['room']);
const server = await serve(Object.fromEntries(Object.keys(SONGS).map((id) => ['/media/' + id + '.wav', join(dir, id + '.wav')])));
try {
  for (let r = 0; r < runs; r++) {
    const { x, display } = startX();
    try {
      const env = { ...process.env, ...pulse.env, PULSE_SINK: 'room', DISPLAY: await display };
      const browser = await chromium.launch({ executablePath: chromiumPath(), headless: false, args: PROGRAM_FLAGS, env });
      try {
        const p = await openPage(browser, server.url);
        await p.rx(INIT);
        await p.rx(party({ queue: [NEXT] }));
        await p.rx(CLOCK);
        // The person took the visuals down for this song.
        await p.page.evaluate((id) => { window.BroxDJ.visOffFor = id; }, A);
        await p.rx({ m: 'dj', crate: [row(A, 'Night Drive'), row(B, 'Day Break')], opts: {}, host: true, deck: true, inParty: true,
          max: 300 });
        for (const id of [A, B]) {
          await p.rx({ m: 'fileUrl', fileId: id, url: '/media/' + id + '.wav' });
          await p.page.evaluate(({ id, m }) => window.BroxDJ.keepScan(id, m), { id, m: MEASURE });
        }
        await p.rx({ m: 'state', state: SONG });
        await sleep(4000);
        cpu.screen.push(await share(seconds * 1000, x.pid));

        await p.page.keyboard.press('Control+d');
        await until(p.page, () => window.BroxDJC.isOpen(), 'Ctrl+D did not open the console');
        await until(p.page, () => {
          const d = window.BroxDJE.state().decks;
          return d[0].loaded && d[0].liveReady && d[1].loaded;
        }, 'the console never had the party\'s song live on deck A and the next song loaded on deck B');
        // Loading ends with each deck's waveform drawn: the figure is of the console at rest.
        await until(p.page, () => !!(window.BroxDJC.model().decks.A.peaks && window.BroxDJC.model().decks.B.peaks),
          'the console never drew both decks\' waveforms');
        await sleep(2000);
        cpu.idle.push(await share(seconds * 1000, x.pid));

        await p.page.locator('[data-ctl="B.play"]').click();
        await until(p.page, () => window.BroxDJE.state().decks[1].playing, 'deck B does not play');
        await sleep(1000);
        cpu.playing.push(await share(seconds * 1000, x.pid));
        await p.page.context().close();
      } finally {
        await browser.close();
      }
    } finally {
      x.kill();
    }
  }
} finally {
  await server.close();
  pulse.stop();
  rmSync(dir, { recursive: true, force: true });
}

const idle = mean(cpu.idle) - mean(cpu.screen);
const playing = mean(cpu.playing) - mean(cpu.screen);
console.log('the whole browser while a party music file plays, as a share of one core, %d runs of %d s each:', runs, seconds);
console.log('  the party screen alone:                  %s', spread(cpu.screen));
console.log('  the console open, both decks loaded:     %s', spread(cpu.idle));
console.log('  the console open, both decks playing:    %s', spread(cpu.playing));
console.log('  the console idle costs %s of a core above the screen (goal: at most %s)%s', pct(idle), pct(GOAL_IDLE),
  idle > GOAL_IDLE ? '  over the goal' : '');
console.log('  the console playing costs %s of a core above the screen (goal: at most %s)%s', pct(playing), pct(GOAL_PLAYING),
  playing > GOAL_PLAYING ? '  over the goal' : '');
process.exitCode = idle > GOAL_IDLE || playing > GOAL_PLAYING ? 1 : 0;
