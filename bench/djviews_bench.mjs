// The DJ console's full drawing (both decks' whole-track and zoomed waveforms, the meters and the
// phase strip) on the main page in Debian's Chromium at 1920×1080, drawn in software (no GPU):
// both decks play five-minute files with their engine waveforms, beat grids, hot cues and a loop,
// the engine's word pushed every 20 ms as the sound engine pushes it. Each full drawing is timed
// from its start until its pixels are on the canvases (one pixel read back from each canvas makes
// the browser finish the drawing it may defer). Goal: a full drawing at most 4 ms at the 95th
// percentile. The console window and the engine are the page tests' scripted stand-ins, so the
// figure is the drawing's own.
//
// It runs itself inside a network namespace of its own (scripts/in-netns.sh), so the page never
// reaches this machine's network:
//   node bench/djviews_bench.mjs [seconds per run, default 10] [runs, default 3]
// (needs scripts/setup.sh: Chromium and the page tests' playwright-core).

import { readFileSync } from 'node:fs';
import { inOwnNetns } from './netns.mjs';

inOwnNetns(import.meta.url);
const seconds = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 10;
const runs = Number(process.argv[3]) > 0 ? Math.round(Number(process.argv[3])) : 3;
const GOAL_P95_MS = 4;

const { FIXTURES, INIT, launch, open, party, serve } = await import('../tests/web/harness.mjs');

const DUR_MS = 300000;
const BLOCKS = Math.ceil((DUR_MS / 1000) * 48000 / 256);
const peaks = (seed) => Array.from({ length: BLOCKS * 3 }, (_, i) => (i * seed + (i >> 5) * 7) % 256);
const SETUP = {
  state: { fileId: 'f1', title: 'Night Drive', playing: true, posMs: 0, anchorMs: 90000, seq: 4 },
  urls: { f1: 'u1', f2: 'u2' },
  next: 'f2',
  durs: { f1: DUR_MS, f2: DUR_MS },
  keys: { f1: 8, f2: 20 },
  grids: { f1: { first: 120, period: 500 }, f2: { first: 80, period: 468.75 } },
  crate: Array.from({ length: 200 }, (_, i) => ({ id: i < 2 ? 'f' + (i + 1) : 'c' + i, title: 'Song ' + i, artist: 'Artist ' + (i % 17) })),
};

const pct = (xs, p) => xs[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))];
const all = [];
const issued = [];
const server = await serve({ '/dj/djengine.js': FIXTURES + 'djengine-rec.js' });
try {
  for (let r = 0; r < runs; r++) {
    const browser = await launch();
    try {
      const p = await open(browser, server.url, { before: readFileSync(FIXTURES + 'djc-page.js', 'utf8') });
      await p.page.setViewportSize({ width: 1920, height: 1080 });
      await p.page.evaluate((o) => Object.assign(window.__fc, o), SETUP);
      await p.rx(INIT);
      await p.rx(party());
      await p.page.evaluate(([a, b]) => {
        const E = window.__eng;
        E.answers.wave = { samplesPer: 256, sr: 48000, peaks: a };
        window.__wave2 = { samplesPer: 256, sr: 48000, peaks: b };
        window.BroxDJC.open();
        const C = window.BroxDJC.model();
        C.decks.A.hot = [1000, 20000, null, 61000, null, null, 150000, null];
        C.decks.B.hot = [5000, null, 33000, null, null, null, null, 250000];
        const t0 = performance.now();
        // The engine's word every 20 ms: both decks playing, B in a loop, the meters moving.
        setInterval(() => {
          const t = performance.now() - t0;
          const vu = (k) => ({ peak: 0.5 + 0.4 * Math.abs(Math.sin(t / 300 + k)), rms: 0.3 + 0.2 * Math.abs(Math.sin(t / 500 + k)) });
          Object.assign(E.snap, {
            masterVu: { peakL: vu(0).peak, peakR: vu(1).peak, rmsL: vu(0).rms, rmsR: vu(1).rms },
            decks: [{ fileId: 'f1', loaded: true, playing: true, posMs: 60000 + t, durMs: 300000, rate: 1, vu: vu(2) },
              { fileId: 'f2', loaded: true, playing: true, posMs: 90000 + (t % 2000), durMs: 300000, rate: 1.0667, vu: vu(3),
                looping: true, loop: { inMs: 90000, outMs: 92000 } }],
          });
          E.push();
        }, 20);
        // The full drawing, timed until its pixels are there.
        const K = window.BroxDJC.k;
        const draw = K.viewsDraw;
        window.__times = [];
        window.__issued = [];
        K.viewsDraw = () => {
          const a = performance.now();
          draw();
          const b = performance.now();
          for (const cv of Object.values(C.canvases)) cv.getContext('2d').getImageData(0, 0, 1, 1);
          window.__issued.push(b - a);
          window.__times.push(performance.now() - a);
        };
      }, [peaks(31), peaks(57)]);
      // Deck B's file has its own waveform.
      await p.page.waitForFunction(() => !!window.BroxDJC.model().decks.A.peaks);
      await p.page.evaluate(() => { window.__eng.answers.wave = window.__wave2; });
      await p.page.waitForFunction(() => !!window.BroxDJC.model().decks.B.peaks);
      await new Promise((ok) => setTimeout(ok, 1000));
      await p.page.evaluate(() => { window.__times.length = 0; window.__issued.length = 0; });
      await new Promise((ok) => setTimeout(ok, seconds * 1000));
      const got = await p.page.evaluate(() => {
        const C = window.BroxDJC.model();
        const size = (n) => C.canvases[n].width + '×' + C.canvases[n].height;
        return { times: window.__times, issued: window.__issued, sizes: ['waveA', 'overA', 'vuA', 'masterVu'].map(size).join(', ') };
      });
      const t = got.times.slice().sort((a, b) => a - b);
      console.log(`run ${r + 1}: ${t.length} full drawings in ${seconds} s (canvases ${got.sizes}): median ${pct(t, 50).toFixed(2)} ms, `
        + `p95 ${pct(t, 95).toFixed(2)} ms, max ${t[t.length - 1].toFixed(2)} ms`);
      all.push(...got.times);
      issued.push(...got.issued);
      if (p.errors.length) throw new Error('the page failed: ' + p.errors.join('; '));
      await p.close();
    } finally {
      await browser.close();
    }
  }
} finally {
  await server.close();
}
all.sort((a, b) => a - b);
issued.sort((a, b) => a - b);
const p95 = pct(all, 95);
console.log(`the console's full drawing at 1920×1080, ${all.length} drawings in ${runs} runs: p95 ${p95.toFixed(2)} ms `
  + `(goal ≤ ${GOAL_P95_MS} ms) ${p95 <= GOAL_P95_MS ? 'ok' : 'OVER'}; median ${pct(all, 50).toFixed(2)} ms; `
  + `the drawing calls alone p95 ${pct(issued, 95).toFixed(2)} ms`);
if (p95 > GOAL_P95_MS) process.exitCode = 1;
