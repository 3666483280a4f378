// The DJ pages' hot paths off the sound: the audio probe, which runs before every whole-file
// decode (80 MB of random bytes, goal 0.3 s; a 10 MB MP3, goal 20 ms), and the measuring
// worker's measure of a 4-minute song at 11,025 Hz (goal 2 s), each the median of a few runs.
// Run: node bench/stagefx_bench.mjs (needs scripts/setup.sh: pagelibs' fft.js).

import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

const require = createRequire(import.meta.url);
const { probe } = require('../web/audioprobe.js');
const { measure } = require('../web/djscan-worker.js');
const FFT = require('../pagelibs/node_modules/fft.js/lib/fft.js');

function median(runs, fn) {
  const times = [];
  let last;
  for (let i = 0; i < runs; i++) {
    const t = performance.now();
    last = fn();
    times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  return { ms: times[runs >> 1], last };
}

function report(name, ms, goalMs, extra = '') {
  console.log(`${name}: ${ms.toFixed(1)} ms (goal ≤ ${goalMs} ms) ${ms <= goalMs ? 'ok' : 'OVER'}${extra ? ' — ' + extra : ''}`);
}

// 80 MB of random bytes: a walk that never finds a frame.
let seed = 1;
const random = new Uint8Array(80 * 1024 * 1024);
for (let i = 0; i < random.length; i++) {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
  random[i] = seed >>> 24;
}
const garbage = median(3, () => probe(random));
report('probe of 80 MB of random bytes', garbage.ms, 300, `${garbage.last.why || garbage.last.kind}`);

// 10 MB of 320 kbps MPEG-1 layer 3 frames (1044 bytes, 26.1 ms each).
const frame = new Uint8Array(1044);
frame.set([0xff, 0xfb, 0xe0, 0x44]);
const mp3 = new Uint8Array(frame.length * Math.floor((10 * 1024 * 1024) / frame.length));
for (let at = 0; at < mp3.length; at += frame.length) mp3.set(frame, at);
const song = median(9, () => probe(mp3));
report('probe of a 10 MB MP3', song.ms, 20, `${(song.last.ms / 60000).toFixed(1)} min`);

// 4 minutes at 11,025 Hz, stereo: a beat of noise bursts at 124 BPM over a chord.
const sr = 11025;
const n = 240 * sr;
const made = () => {
  const l = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    const t = i / sr;
    const inBeat = t % (60 / 124);
    l[i] = 0.2 * Math.sin(2 * Math.PI * 220 * t) + 0.15 * Math.sin(2 * Math.PI * 277.18 * t) + (inBeat < 0.03 ? 0.5 * (Math.random() * 2 - 1) : 0);
  }
  return [l, l.slice()];
};
const ch = made();
const measured = median(3, () => measure({ id: 'b', sr, ch }, FFT));
report('measure of a 4-minute song at 11,025 Hz', measured.ms, 2000, `${measured.last.bpm} BPM, key ${measured.last.key}`);
