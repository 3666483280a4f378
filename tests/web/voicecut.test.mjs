// The microphone's cutter (voice-worklet.js) on its own, fed the track's 10 ms frames by hand: a
// block of 20 ms goes out with the frame that carries its last sample (and the resampler's look
// ahead past it), not a frame later, and the blocks still follow one another, each the sound at
// the frames its stamp names.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { WEB } from './harness.mjs';

const sandbox = {};
vm.runInNewContext(readFileSync(join(WEB, 'voice-worklet.js'), 'utf8') + '\nthis.Cutter = Cutter;', sandbox);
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
