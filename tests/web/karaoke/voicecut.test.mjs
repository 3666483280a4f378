// The microphone's cutter (voice-worklet.js) on its own, fed the track's 10 ms frames by hand: a
// block of 20 ms goes out with the frame that carries its last sample (and the resampler's look
// ahead past it), not a frame later, and the blocks still follow one another, each the sound at
// the frames its stamp names. Then the worker around it on a hand-moved clock: a microphone whose
// sample clock runs off the page's still gets blocks stamped with their capture instants, minute
// after minute, whether the browser stamps its frames by the clock or by counting samples.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { WEB } from '../harness.mjs';

const sandbox = {};
vm.runInNewContext(readFileSync(join(WEB, 'karaoke/voice-worklet.js'), 'utf8') + '\nthis.Cutter = Cutter;', sandbox);
const { Cutter } = sandbox;

const HALF = 16; // input samples the resampler reads past the one it makes

for (const rate of [48000, 44100, 16000]) {
  test('a block leaves with the frame holding its last sample, at ' + rate + ' Hz', () => {
    const n = rate / 100;
    const step = rate / 16000;
    const ahead = step === 1 ? 0 : HALF;
    const blocks = [];
    let frame = -1;
    const cut = new Cutter(rate, 16000, 320, (f, pcm) => blocks.push({ f, frame, pcm }));
    const start = 123456; // where the track's frames happen to begin
    for (frame = 0; frame < 60; frame++) {
      const ch = new Float32Array(n);
      for (let i = 0; i < n; i++) ch[i] = Math.sin((2 * Math.PI * 300 * (start + frame * n + i)) / rate) / 2;
      cut.take(ch, start + frame * n);
    }
    assert.ok(blocks.length >= 28, 'blocks: ' + blocks.length);
    // How long each block waited, in ms, from the capture of what it needs to its leaving.
    const waits = blocks.map((b) => {
      const needs = Math.floor(b.f + 319 * step) + ahead + 1 - start; // input samples it needs
      const arrived = (b.frame + 1) * n; // input samples handed over when it left
      assert.ok(arrived >= needs, 'a block left before its samples came');
      return ((arrived - needs) * 1000) / rate;
    });
    assert.ok(waits.every((w) => w < 0.5), 'waits (ms): ' + waits.map((w) => w.toFixed(2)).join(' '));
    for (let i = 1; i < blocks.length; i++) assert.ok(Math.abs(blocks[i].f - blocks[i - 1].f - 320 * step) < 1e-6);
    // Each block is the tone at the input frames its stamp names.
    for (const b of blocks.slice(1)) {
      b.pcm.forEach((v, j) => {
        const want = (Math.sin((2 * Math.PI * 300 * (b.f + j * step)) / rate) / 2) * 32767;
        assert.ok(Math.abs(v - want) < 330, 'block at ' + b.f + ', sample ' + j + ': ' + v + ' for ' + Math.round(want));
      });
    }
  });
}

// The worker reading a track on a hand-moved clock. The track's 10 ms frames are captured at
// `ppm` off 48 kHz and read after a queue of 20 to 28 ms that steps up by 20 ms at 30 s; the
// browser stamps each with its capture instant, or (`counted`) with the first one plus its
// samples at 48 kHz. Gives each block's stamp minus its capture instant, with the second it
// left at.
async function strays(ppm, counted) {
  let now = 0;
  let seed = 1;
  const jitter = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
  const left = [];
  const queued = [];
  let waiting = null;
  const reader = { read: () => new Promise((ok) => (queued.length ? ok({ value: queued.shift() }) : (waiting = ok))) };
  const self = { postMessage: (m) => m.pcm && left.push({ t: m.t, f: m.f, now }) };
  const performance = { now: () => now, timeOrigin: 0 };
  vm.runInNewContext(readFileSync(join(WEB, 'karaoke/voice-worklet.js'), 'utf8'), { self, performance, WorkerGlobalScope() {} });
  self.onmessage({ data: { readable: { getReader: () => reader }, origin: 0, outRate: 16000, block: 320 } });
  const real = 48000 * (1 + ppm / 1e6); // samples a second of the page's clock
  const start = 1000;
  const captured = (i) => start + (i * 1000) / real;
  for (let i = 0; i < real * 70; i += 480) {
    now = captured(i + 480) + 20 + 8 * jitter() + (now > start + 30000 ? 20 : 0);
    const ms = counted ? start + (i * 1000) / 48000 : captured(i);
    const frame = { numberOfFrames: 480, sampleRate: 48000, numberOfChannels: 1, timestamp: ms * 1000, copyTo: (p) => p.fill(0.1), close() {} };
    if (waiting) waiting({ value: frame }), (waiting = null);
    else queued.push(frame);
    for (let k = 0; k < 3; k++) await new Promise((ok) => setImmediate(ok));
  }
  return left.map((b) => ({ s: (b.now - start) / 1000, stray: b.t - captured(b.f) }));
}

for (const [ppm, counted] of [[-800, true], [1800, true], [-800, false]]) {
  const how = counted ? 'counted samples' : 'capture instants';
  test('blocks stay on their capture instants for 70 s of a sample clock ' + ppm + ' ppm off, the track stamped by ' + how, async () => {
    const all = await strays(ppm, counted);
    assert.ok(all.length > 3300, 'blocks: ' + all.length);
    // The rate takes the first seconds to learn; a minute of it moves nothing.
    const late = all.filter((b) => b.s >= 15);
    const worst = Math.max(...late.map((b) => Math.abs(b.stray)));
    assert.ok(worst < 3, 'worst stray after 15 s: ' + worst.toFixed(2) + ' ms, at 69 s ' + late[late.length - 1].stray.toFixed(2));
  });
}
