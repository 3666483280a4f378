// The DJ pages' hot paths: the audio probe, which runs before every whole-file decode (80 MB of
// random bytes, goal 0.3 s; a 10 MB MP3, goal 20 ms), and the measuring worker's measure of a
// 4-minute song at 11,025 Hz (goal 2 s), each the median of a few runs; then the stage page in
// Debian's Chromium, as the whole browser's share of one core (every one of its processes):
// with the effects' route asleep after a song played through it (goal 1 %), and with two decks
// blending under every kept effect with the meters on (goal 25 %).
//
// It runs itself inside a network namespace of its own (scripts/in-netns.sh), so the page never
// reaches this machine's network:
//   node bench/stagefx_bench.mjs [seconds per page phase, default 10]
// (needs scripts/setup.sh: pagelibs' fft.js, Chromium and the page tests' playwright-core).

import { inOwnNetns } from './netns.mjs';

inOwnNetns(import.meta.url);
const seconds = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 10;

import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

const require = createRequire(import.meta.url);
const { probe } = require('../web/songs/audioprobe.js');
const { measure } = require('../web/dj/djscan-worker.js');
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

// ---- the stage page ----

const { launch } = await import('../tests/web/harness.mjs');
const { HOST, openStageFrame, toneWav } = await import('../tests/web/stageframe.mjs');
// The whole browser's processor time over a while, as a share of one core.
const { pct, share, sleep } = await import('./pagecpu.mjs');

const SONGS = { '/media/a.wav': toneWav(440), '/media/b.wav': toneWav(660) };
async function stagePage(browser) {
  const p = await openStageFrame(browser, SONGS);
  for (const id of ['a', 'b']) await p.handle({ m: 'fileUrl', fileId: id, url: HOST + '/media/' + id + '.wav' });
  // The effects' own context, kept as it is made.
  await p.f.evaluate(() => {
    const Made = window.AudioContext;
    window.AudioContext = class extends Made {
      constructor(o) {
        super(o);
        window.__fxCtx = this;
      }
    };
  });
  return p;
}

// A song (through the route when `routed`, the DJ set open); the set closes, the next song plays
// on the direct element and the party pauses. The page's share of a core then; and whether the
// route, when it was made, sleeps.
async function afterASong(browser, routed) {
  const p = await stagePage(browser);
  try {
    await p.handle({ m: 'djfxPrep', on: routed });
    await p.state({ source: 'file', fileId: 'a', title: 'A', playing: true, posMs: 0, seq: 2 });
    await p.playing(routed ? 'vfx' : 'vplayer', 0.5);
    await p.handle({ m: 'djfxPrep', on: false });
    await p.state({ source: 'file', fileId: 'b', title: 'B', playing: true, posMs: 0, seq: 3 });
    await p.playing('vplayer', 0.5);
    await p.state({ source: 'file', fileId: 'b', title: 'B', playing: false, posMs: 1000, seq: 4 });
    await sleep(2000);
    const asleep = await p.f.evaluate(() => !window.__fxCtx || window.__fxCtx.state === 'suspended');
    return { cpu: await share(seconds * 1000), asleep };
  } finally {
    await p.close();
  }
}

const browser = await launch();
try {
  // The same page and songs without the route, then with it: the difference is the route's.
  const base = await afterASong(browser, false);
  const idle = await afterASong(browser, true);
  const own = idle.cpu - base.cpu;
  console.log(`the stage page, the route asleep: ${pct(idle.cpu)} of a core, the route's own ${pct(own)} over the same page that never made it (${pct(base.cpu)}) (goal ≤ 1 %) ${own <= 0.01 ? 'ok' : 'OVER'}${idle.asleep ? '' : ' — the route did not sleep'}`);

  // Song b on a deck under every kept effect (the DJ set open), meters on, blending into a over
  // 16 beats at 60 BPM.
  const p = await stagePage(browser);
  await p.handle({ m: 'djfxPrep', on: true });
  await p.handle({ m: 'djfxMeter', on: true });
  await p.state({ source: 'file', fileId: 'b', title: 'B', playing: true, posMs: 0, seq: 5 });
  await p.playing('vfx', 0.5);
  for (const fx of ['lpf', 'hpf', 'crush', 'flange', 'echo', 'rev', 'gate', 'eqlo', 'eqmid', 'eqhi', 'phaser']) {
    await p.handle({ m: 'djfx', fx, on: true, v: 0.5, div: fx === 'gate' ? 0.25 : 1, inMs: 0, bpm: 120 });
  }
  await p.handle({ m: 'djfx', fx: 'xfade', on: true, from: 'b', bpm: 60, obpm: 60, div: 16, style: 'fade', inMs: 500 });
  await p.state({ source: 'file', fileId: 'a', title: 'A', playing: true, posMs: 0, seq: 6 });
  await p.until(() => p.f.evaluate(() => ['vfx', 'vfxB'].every((d) => {
    const e = document.getElementById(d);
    return e && !e.paused && e.currentTime > 0.3;
  })), 'both decks playing');
  // The blend lasts 16 s from its bar line.
  const busy = await share(Math.min(seconds, 12) * 1000);
  console.log(`the stage page, two decks blending under every kept effect: ${pct(busy)} of a core (goal ≤ 25 %) ${busy <= 0.25 ? 'ok' : 'OVER'}`);
  await p.close();
} finally {
  await browser.close();
}
// The page tests' harness loads node's test runner, whose empty report would follow.
process.exit(0);
