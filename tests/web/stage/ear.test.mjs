// The stage frame's sound module and ear on their arithmetic: the bin length, the waveforms
// against an independent formula, and detection on recordings built from sox's own sweep, with
// the corrections and report lines a person reads.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, stopClock, webAnswer } from '../harness.mjs';
import { soxSweep } from '../sweep.mjs';

const HOST = 'https://palimbrosa.invalid';
const RATE = 44100;
const SLOT_MS = 1500;

let browser;
let page;
let dir;
let sweep; // sox's 180 ms linear sweep 1200..3500 Hz at 44 100 Hz, Hann-faded, as numbers

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'palimbrosa-ear-'));
  sweep = soxSweep(dir, RATE);
  browser = await launch();
  const context = await browser.newContext();
  await context.route(HOST + '/**', (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === '/ear.html') return route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>ear</title>' });
    return route.fulfill(webAnswer(path));
  });
  page = await context.newPage();
  await page.goto(HOST + '/ear.html');
  await page.addScriptTag({ url: HOST + '/stage/audio.js' });
  await page.addScriptTag({ url: HOST + '/stage/mic.js' });
});
after(async () => {
  await browser?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// A recording of the round: each device's burst (three sweeps at 0, 240 and 640 ms) in its slot,
// late by its ms (null: silent), scaled by its gain, after lead ms, over quiet noise.
function recording(devices, leadMs = 700, noise = 0.004) {
  const len = Math.ceil(((devices.length * SLOT_MS + 900 + 2500) * RATE) / 1000);
  const out = new Array(len);
  let seed = 7;
  for (let i = 0; i < len; i++) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    out[i] = (seed / 2147483648 - 0.5) * noise;
  }
  devices.forEach((d, k) => {
    if (d.late === null) return;
    for (const [n, ms] of [0, 240, 640].entries()) {
      if (d.skip === n) continue;
      const at = Math.round(((leadMs + k * SLOT_MS + d.late + ms) * RATE) / 1000);
      for (let i = 0; i < sweep.length && at + i < len; i++) out[at + i] += sweep[i] * (d.gain ?? 1);
    }
  });
  return out;
}

async function measure(devices, leadMs = 700, hintMs = 0) {
  const samples = recording(devices, leadMs);
  return page.evaluate(
    ({ samples, n, hintMs }) => {
      const ids = ['A', 'B', 'C', 'D'].slice(0, n);
      const found = window.broxMic.detect(Float32Array.from(samples), 44100, n, 1500, hintMs);
      const why = window.broxMic.judge(found.rows, 0);
      return { rows: found.rows, why, ...window.broxMic.corrections(found.rows, ids, 0, { A: 'Ann' }) };
    },
    { samples, n: devices.length, hintMs },
  );
}

describe('the waveforms', () => {
  test('a bin is 220 samples at 44 100 Hz, never taken as 5 ms', async () => {
    assert.equal(await page.evaluate(() => window.broxMic.binMs(44100)), (1000 * 220) / 44100);
    assert.equal(await page.evaluate(() => window.broxMic.binMs(48000)), 5);
  });

  test('the chirp, the burst and the beep track follow their formulas', async () => {
    const got = await page.evaluate(() => {
      const a = window.broxAudio;
      const pick = (arr, idx) => idx.map((i) => arr[i]);
      const c = a.chirpSamples(44100);
      const b = a.burstSamples(44100);
      const beep = a.beepSamples(44100);
      return {
        chirpLen: c.length, chirp: pick(c, [1, 100, 3969, 7000, 7936]),
        burstLen: b.length, burst: pick(b, [10584 + 100, 28224 + 3969]),
        beepLen: beep.length, beep: pick(beep, [0, 88, 500, 1700, 22050 + 500, 22050 + 1763]),
      };
    });
    // An independent reckoning of the same formulas in Python.
    const py = execFileSync('python3', ['-c', `
import math, json
r = 44100; n = round(r * 0.18)
def chirp(i):
    t = i / r
    return math.sin(2 * math.pi * (1200 * t + 2300 * t * t / (2 * 0.18))) * 0.5 * (1 - math.cos(2 * math.pi * i / (n - 1))) * 0.85
L = round(r * 0.04); F = round(r * 0.004)
def beep(i):
    j = i % round(r / 2)
    if j >= L: return 0.0
    g = 0.6 * (j / F if j < F else ((L - 1 - j) / F if j >= L - F else 1))
    return math.sin(2 * math.pi * 1000 * j / r) * g
print(json.dumps({"n": n, "chirp": [chirp(i) for i in [1, 100, 3969, 7000, 7936]],
  "burst": [chirp(100), chirp(3969)], "beep": [beep(i) for i in [0, 88, 500, 1700, 22550, 23813]]}))
`]).toString();
    const want = JSON.parse(py);
    assert.equal(got.chirpLen, want.n);
    assert.equal(got.burstLen, Math.round(44100 * 0.82));
    assert.equal(got.beepLen, 30 * 44100);
    const close = (a, b, what) => a.forEach((x, i) => assert.ok(Math.abs(x - b[i]) < 1e-6, `${what}[${i}]: ${x} vs ${b[i]}`));
    close(got.chirp, want.chirp, 'chirp');
    close(got.burst, want.burst, 'burst');
    close(got.beep, want.beep, 'beep');
  });
});

describe('detection on a recorded round', () => {
  test('corrections against this PC: 14 ms is in step, 15 is fixed, 151 is not heard', async () => {
    const r = await measure([{ late: 0 }, { late: 15 }, { late: 14 }, { late: 151 }], 900, 0);
    assert.equal(r.why, '');
    assert.deepEqual(r.adj, { A: 0, B: 15, C: 0 });
    assert.equal(
      r.report,
      [
        'Ann (this PC): reference ✓',
        'B: was 15 ms late → fixed ✓',
        'C: already in sync ✓',
        'D: not heard ⚠',
        'Run it again to verify — everything should say ✓ in sync. Corrections are remembered on each device.',
      ].join('\n'),
    );
  });

  test('the grid search finds a round that started far from the hint', async () => {
    const r = await measure([{ late: 0 }, { late: 40 }, { late: -30 }], 1900, 0);
    assert.ok(Math.abs(r.adj.B - 40) <= 1, JSON.stringify(r.adj));
    assert.ok(Math.abs(r.adj.C + 30) <= 1, JSON.stringify(r.adj));
    assert.match(r.report, /B: was 4[01] ms late → fixed ✓/);
    assert.match(r.report, /C: was (29|30|31) ms early → fixed ✓/);
  });

  test('a burst of which only one chirp is where it belongs is not taken', async () => {
    const r = await measure([{ late: 0 }, { late: 40 }, { late: 0, skip: 2 }], 700, 0);
    assert.ok(r.rows[2], 'two of three chirps still make a burst');
    // A lone chirp, and two chirps 480 ms apart: wherever the burst's shape lies over them, at
    // most one of its chirps matches (on a clean recording, where quiet scores nothing).
    for (const chirpsAt of [[0], [0, 480]]) {
      const rec = recording([{ late: 0 }, { late: null }], 700, 0);
      const at = Math.round(((700 + 1500) * 44100) / 1000);
      for (const ms of chirpsAt) {
        const s0 = at + Math.round((ms * 44100) / 1000);
        for (let i = 0; i < sweep.length; i++) rec[s0 + i] += sweep[i];
      }
      const row = await page.evaluate((samples) => window.broxMic.detect(Float32Array.from(samples), 44100, 2, 1500, 0).rows[1], rec);
      assert.equal(row, null, JSON.stringify(chirpsAt));
    }
  });

  test("this PC's own burst heard faintly reports nothing", async () => {
    const rows = [{ at: 0, score: 0.44 }, { at: 40, score: 0.9 }];
    const why = await page.evaluate((rows) => window.broxMic.judge(rows, 0), rows);
    assert.equal(
      why,
      'This PC heard its own chirp only faintly (44%), and every other reading is measured against it — so nothing is reported. Turn this PC’s volume up and keep the room quiet.',
    );
  });
});

describe('the latency watch', () => {
  test('the first reading always goes, then moves of 15 ms or more, and a device change', async () => {
    const context = await browser.newContext();
    await context.route(HOST + '/**', (route) => {
      const path = new URL(route.request().url()).pathname;
      if (path === '/ear.html') return route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>ear</title>' });
      return route.fulfill(webAnswer(path));
    });
    const p = await context.newPage();
    await stopClock(p);
    await p.goto(HOST + '/ear.html');
    await p.evaluate(() => {
      // An audio context whose latencies the test sets.
      window.AudioContext = class {
        constructor() {
          this.state = 'running';
          this.sampleRate = 44100;
          this.baseLatency = 0.01;
          this.outputLatency = 0.03;
          window.__ctx = this;
        }
      };
    });
    await p.addScriptTag({ url: HOST + '/stage/audio.js' });
    const sent = () => p.evaluate(() => window.__sent.map((m) => `${m.why} ${m.ms}`));
    await p.evaluate(() => {
      window.__sent = [];
      window.broxAudio.warm();
      window.broxAudio.watchLatency((m) => window.__sent.push(m));
    });
    await p.clock.runFor(5000);
    assert.deepEqual(await sent(), ['steady 40']);
    await p.evaluate(() => { window.__ctx.outputLatency = 0.044; });
    await p.clock.runFor(5000);
    assert.deepEqual(await sent(), ['steady 40'], '14 ms is no move');
    await p.evaluate(() => { window.__ctx.outputLatency = 0.045; });
    await p.clock.runFor(5000);
    assert.deepEqual(await sent(), ['steady 40', 'steady 55']);
    await p.evaluate(() => navigator.mediaDevices.dispatchEvent(new Event('devicechange')));
    await p.clock.runFor(1199);
    assert.equal((await sent()).length, 2, JSON.stringify(await sent()));
    await p.clock.runFor(1);
    assert.deepEqual((await sent()).at(-1), 'device changed 55');
    await context.close();
  });
});
