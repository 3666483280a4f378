// The measuring worker and the console's waveform worker, run as the pages run them: workers in
// Debian's Chromium, fed decoded audio and answering by job.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { FIXTURES, REPO, pageSuite } from '../harness.mjs';

const FFT_JS = join(REPO, 'pagelibs/node_modules/fft.js/lib/fft.js');
const FFT = { '/fft/fft.js': FFT_JS };

// Runs one job on a fresh worker in the page; `make` (run in the page) builds the job and the
// list of what it transfers.
async function run(p, worker, make, arg) {
  return p.page.evaluate(async ({ worker, make, arg }) => {
    const w = new Worker(worker);
    const job = new Function('arg', 'return (' + make + ')(arg)')(arg);
    const answer = await new Promise((ok, fail) => {
      w.onmessage = (e) => ok(e.data);
      w.onerror = (e) => fail(new Error(e.message));
      w.postMessage(job.job, job.transfer || []);
    });
    w.terminate();
    const plain = {};
    for (const [k, v] of Object.entries(answer)) plain[k] = ArrayBuffer.isView(v) ? { bytes: v.length, ctor: v.constructor.name, all: Array.from(v.slice(0, 4096)) } : v;
    plain.sentDetached = job.transfer ? job.transfer.every((b) => b.byteLength === 0) : null;
    return plain;
  }, { worker, make: make.toString(), arg });
}

// A job of `sec` seconds at 11,025 Hz from fn(t) (run in the page).
const synth = ({ sec, body, stereo }) => {
  const sr = 11025;
  const n = Math.round(sec * sr);
  const f = new Function('t', body);
  const a = new Float32Array(n);
  for (let i = 0; i < n; i++) a[i] = f(i / sr);
  const ch = stereo ? [a, a.slice()] : [a];
  return { job: { id: 'j', sr, ch }, transfer: ch.map((c) => c.buffer) };
};

// A job of a 16-bit mono WAV at 11,025 Hz with a 44-byte header (run in the page).
const wavJob = (bytes) => {
  const b = Uint8Array.from(bytes);
  const view = new DataView(b.buffer);
  const ch = new Float32Array((b.length - 44) >> 1);
  for (let i = 0; i < ch.length; i++) ch[i] = view.getInt16(44 + 2 * i, true) / 32768;
  return { job: { id: 'clicks', sr: 11025, ch: [ch] }, transfer: [ch.buffer] };
};

describe('the measuring worker', () => {
  const suite = pageSuite(FFT);

  test('silence, short songs and a triad: what each measure refuses or finds', async () => {
    const p = await suite.open();
    try {
      const triad = 'return [220, 261.6256, 329.6276].reduce((s, f) => s + 0.2 * Math.sin(2 * Math.PI * f * t), 0)';
      const cases = [
        { name: 'silence', sec: 8, body: 'return 0', want: { firstMs: 0, lastMs: 8000, durMs: 8000, bpm: 0, beatMs: -1, beatPer: 0, key: -1, keyConf: 0 } },
        { name: '5.9 s', sec: 5.9, body: 'return Math.sin(2 * Math.PI * 2 * t) > 0.99 ? 0.5 : 0', want: { bpm: 0, beatMs: -1, beatPer: 0 } },
        { name: '16,383 samples', sec: 16383 / 11025, body: triad, want: { key: -1, keyConf: 0 } },
        { name: 'an A-minor triad (A3, C4, E4)', sec: 8, body: triad, stereo: true, want: { key: 21 } },
      ];
      for (const c of cases) {
        const a = await run(p, '/dj/djscan-worker.js', synth, c);
        assert.equal(a.ok, true, c.name + ': ' + a.why);
        for (const [k, v] of Object.entries(c.want)) assert.equal(a[k], v, `${c.name}: ${k}`);
        assert.equal(a.peaks.bytes, 600);
        assert.equal(a.envMs, 100);
        assert.equal(a.sentDetached, true, 'the channels are transferred, not copied');
      }
    } finally {
      await p.close();
    }
  });

  test('a click track at 128 BPM: its tempo and a grid on its clicks', async () => {
    const p = await suite.open();
    try {
      const wav = readFileSync(join(FIXTURES, 'audio', 'click128.wav'));
      const a = await run(p, '/dj/djscan-worker.js', wavJob, Array.from(wav));
      assert.equal(a.ok, true, a.why);
      assert.equal(a.id, 'clicks');
      assert.ok(Math.abs(a.bpm - 128) <= 0.1, `bpm ${a.bpm}`);
      assert.ok(Math.abs(a.beatPer - 468.75) <= 1, `beat ${a.beatPer} ms`);
      // The clicks sound at 250 ms + k beats: the grid starts on the first one at or after
      // firstMs − 30, within a level frame.
      assert.ok(a.beatMs >= a.firstMs - 30, `first beat ${a.beatMs}, first sound ${a.firstMs}`);
      assert.ok(Math.abs(a.beatMs - 250) <= 12, `first beat ${a.beatMs} ms, the first click at 250`);
    } finally {
      await p.close();
    }
  });

  // sox's music for the tempo: a kick on every beat, a hat between, a snare on the second and
  // fourth, over a two-note bass chord held through the bar; `sec` seconds, 11,025 Hz mono.
  function soxMusic(dir, bpm, [low, high], sec) {
    const beat = 60 / bpm;
    const at = (name) => join(dir, name + '.wav');
    const sox = (...args) => execFileSync('sox', args.map(String), { stdio: ['ignore', 'ignore', 'ignore'] });
    const make = (name, ...synth) => sox('-n', '-r', 44100, '-c', 1, '-b', 16, at(name), 'synth', ...synth);
    make('kick', 0.15, 'sine', '150:45', 'fade', 'q', 0.002, 0.15, 0.12);
    make('hat', 0.04, 'whitenoise', 'highpass', 6000, 'fade', 'q', 0.001, 0.04, 0.035, 'vol', 0.4);
    make('snare', 0.12, 'pinknoise', 'bandpass', 1800, '1000h', 'fade', 'q', 0.001, 0.12, 0.1, 'vol', 0.8);
    make('chord', 4 * beat, 'sine', low, 'sine', high, 'vol', 0.3);
    sox(at('kick'), at('kicks'), 'pad', 0, beat - 0.15, 'repeat', 3);
    sox(at('hat'), at('hats'), 'pad', beat / 2, beat / 2 - 0.04, 'repeat', 3);
    sox(at('snare'), at('snares'), 'pad', beat, beat - 0.12, 'repeat', 1);
    sox('-m', at('kicks'), at('hats'), at('snares'), at('chord'), at('bar'), 'trim', 0, 4 * beat);
    sox(at('bar'), '-r', 11025, at('song'), 'repeat', Math.ceil(sec / (4 * beat)) - 1, 'trim', 0, sec);
    return readFileSync(at('song'));
  }

  test('songs made with sox measure their own tempo and a grid on their kicks, over a held bass chord', async () => {
    const p = await suite.open();
    const dir = mkdtempSync(join(tmpdir(), 'djscan-'));
    try {
      for (const [bpm, chord] of [[128, [55, 82.5]], [128, [73.4, 110]], [124, [110, 138.6]], [90, [55, 82.5]]]) {
        const name = `${bpm} BPM over ${chord.join(' + ')} Hz`;
        const a = await run(p, '/dj/djscan-worker.js', wavJob, Array.from(soxMusic(dir, bpm, chord, 30)));
        assert.equal(a.ok, true, a.why);
        assert.ok(Math.abs(a.bpm - bpm) <= 0.1, `${name}: bpm ${a.bpm}`);
        const beat = 60000 / bpm;
        const off = ((a.beatMs % beat) + beat) % beat;
        assert.ok(Math.min(off, beat - off) <= 12, `${name}: the grid starts at ${a.beatMs} ms, off the kicks by ${off.toFixed(0)} ms`);
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
      await p.close();
    }
  });

  test('a job with nothing decoded answers why', async () => {
    const p = await suite.open();
    try {
      const a = await run(p, '/dj/djscan-worker.js', () => ({ job: { id: 'x', sr: 11025, ch: [] } }));
      assert.deepEqual({ ok: a.ok, id: a.id, why: a.why }, { ok: false, id: 'x', why: 'nothing decoded' });
    } finally {
      await p.close();
    }
  });
});

describe('the waveform worker', () => {
  const suite = pageSuite();
  test('three bytes a cell by band, and the samples handed back', async () => {
    const p = await suite.open();
    try {
      // 1 s at 48 kHz: a 100 Hz tone, then a 1 kHz one, then a 10 kHz one, each a third.
      const a = await run(p, '/dj/djwave-worker.js', () => {
        const sr = 48000;
        const pcm = new Int16Array(sr * 2);
        for (let f = 0; f < sr; f++) {
          const hz = f < sr / 3 ? 100 : f < (2 * sr) / 3 ? 1000 : 10000;
          pcm[2 * f] = pcm[2 * f + 1] = Math.round(16000 * Math.sin((2 * Math.PI * hz * f) / sr));
        }
        return { job: { id: 7, pcm, frames: sr, per: 4000, sr }, transfer: [pcm.buffer] };
      });
      assert.equal(a.id, 7);
      assert.equal(a.n, 12);
      assert.equal(a.peaks.bytes, 36);
      assert.equal(a.pcm.ctor, 'Int16Array');
      assert.equal(a.pcm.bytes, 96000, 'the samples come back whole');
      assert.equal(a.sentDetached, true);
      // Cells 1, 5 and 10 sit inside the low, mid and high thirds: each is loudest in its band.
      const cell = (c) => a.peaks.all.slice(3 * c, 3 * c + 3);
      for (const [c, band] of [[1, 0], [5, 1], [10, 2]]) {
        const bytes = cell(c);
        assert.equal(bytes.indexOf(Math.max(...bytes)), band, `cell ${c}: ${bytes}`);
        // The tone's peak: 16000 on each side, (L + R) / 65536 = 0.49, 124 of 255.
        assert.ok(bytes[band] > 75, `cell ${c}: ${bytes}`);
      }
    } finally {
      await p.close();
    }
  });
});

// The textbook transform the key's arithmetic was written for: iterative radix-2, in place.
class Radix2 {
  constructor(size) {
    this.size = size;
  }
  createComplexArray() {
    return new Float64Array(2 * this.size);
  }
  realTransform(out, data) {
    const n = this.size;
    for (let i = 0; i < n; i++) {
      out[2 * i] = data[i];
      out[2 * i + 1] = 0;
    }
    for (let i = 1, j = 0; i < n; i++) {
      let bit = n >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) {
        [out[2 * i], out[2 * j]] = [out[2 * j], out[2 * i]];
        [out[2 * i + 1], out[2 * j + 1]] = [out[2 * j + 1], out[2 * i + 1]];
      }
    }
    for (let len = 2; len <= n; len <<= 1) {
      const ang = (-2 * Math.PI) / len;
      for (let i = 0; i < n; i += len) {
        for (let k = 0; k < len / 2; k++) {
          const wr = Math.cos(ang * k);
          const wi = Math.sin(ang * k);
          const a = i + k;
          const b = a + len / 2;
          const xr = out[2 * b] * wr - out[2 * b + 1] * wi;
          const xi = out[2 * b] * wi + out[2 * b + 1] * wr;
          out[2 * b] = out[2 * a] - xr;
          out[2 * b + 1] = out[2 * a + 1] - xi;
          out[2 * a] += xr;
          out[2 * a + 1] += xi;
        }
      }
    }
  }
}

test('the key through the library\'s radix-4 transform is the key through a radix-2 one', () => {
  const require = createRequire(import.meta.url);
  const { measure } = require('../../../web/dj/djscan-worker.js');
  const FftJs = require(FFT_JS);
  const sr = 11025;
  const hz = (midi) => 440 * 2 ** ((midi - 69) / 12);
  // Triads of three keys, and one chord with a ninth over noise, where the choice is closer.
  const chords = [[57, 60, 64], [60, 64, 67], [66, 69, 73], [62, 65, 69, 76]];
  let seed = 3;
  for (const notes of chords) {
    const x = new Float32Array(6 * sr);
    for (let i = 0; i < x.length; i++) {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      x[i] = notes.reduce((s, m) => s + 0.15 * Math.sin((2 * Math.PI * hz(m) * i) / sr), 0) + 0.05 * (seed / 2 ** 31 - 1);
    }
    const a = measure({ id: 'k', sr, ch: [x] }, FftJs);
    const b = measure({ id: 'k', sr, ch: [x] }, Radix2);
    assert.ok(a.key >= 0, `chord ${notes}: no key`);
    assert.deepEqual({ key: a.key, keyConf: a.keyConf }, { key: b.key, keyConf: b.keyConf }, `chord ${notes}`);
  }
});
