// Where a routed deck's start is planned on the route's render buffers: the effects engine runs
// in a context of its own, on an audio context whose clocks are set by hand.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { WEB } from './harness.mjs';

// Any node, param or curve the graph asks for: every call and every property gives one back.
const anything = new Proxy(function node() {}, {
  get: (t, k) => (k === 'then' ? undefined : k === Symbol.toPrimitive ? () => 0 : anything),
  set: () => true,
  apply: () => anything,
  construct: () => anything,
});

// The engine on a context at rate Hz rendering buffers of B frames, its output heard as stamped.
function engineOn(rate, frames, stamp) {
  const ctx = {
    sampleRate: rate,
    baseLatency: frames / rate,
    outputLatency: 0.02,
    state: 'running',
    currentTime: stamp.contextTime,
    getOutputTimestamp: () => stamp,
    resume: () => Promise.resolve(),
  };
  const audio = new Proxy(ctx, { get: (t, k) => (k in t ? t[k] : anything) });
  const page = {
    performance: { now: () => stamp.performanceTime },
    setTimeout: () => 0,
    setInterval: () => 0,
    clearTimeout: () => {},
    clearInterval: () => {},
    console,
    AudioContext: function Made() {
      return audio;
    },
    document: anything,
  };
  page.window = page;
  vm.createContext(page);
  vm.runInContext(readFileSync(join(WEB, 'stagefx.js'), 'utf8') + '\nwindow._fx = _fx;', page);
  page._fx.wake();
  return { fx: page._fx, ctx };
}

// The limiter's look-ahead before it is measured: 6 ms in whole samples.
const lookMs = (rate) => (Math.floor(0.006 * rate) / rate) * 1000;

// A start pressed in the planned buffer sends its first sample a render quantum (128 frames)
// into it: the element's place heard at P is the one it was parked for, on either rate and
// wherever P falls in a buffer.
test('a start planned on the render buffers is heard at its instant, its first sample a render quantum into its buffer', () => {
  for (const [rate, frames, inMs] of [[48000, 512, 200], [48000, 256, 203.1], [44100, 512, 187.4]]) {
    const at = `${rate} Hz, ${frames} frames, ${inMs} ms`;
    const stamp = { contextTime: 10, performanceTime: 5000 };
    const { fx, ctx } = engineOn(rate, frames, stamp);
    ctx.currentTime = 10.03;
    const P = stamp.performanceTime + inMs;
    const g = fx.gridPlan(P);
    assert.ok(g, `${at}: a plan`);
    const B = frames / rate;
    assert.ok(g.shiftMs >= 0 && g.shiftMs < B * 1000, `${at}: shift ${g.shiftMs}`);
    // The buffer's start heard on the page's clock, the first sample a quantum on, through the
    // limiter: the place parked shiftMs before P's sounds at P.
    const heardMs = stamp.performanceTime + (g.at - stamp.contextTime) * 1000 + (128 / rate) * 1000
      + lookMs(rate);
    const off = heardMs + g.shiftMs - P;
    assert.ok(Math.abs(off) < 1e-6, `${at}: heard ${off} ms off`);
  }
});

// A place nearer the song's start than the plan's rest: the start's error (ms, over 0 late) and
// how much of the song after the place it skips, on buffers of 512 frames at 48 kHz (10.7 ms).
test('a place at the song\'s start comes in within a quarter of a buffer of its instant, skipping at most half a buffer', () => {
  const { fx } = engineOn(48000, 512, { contextTime: 10, performanceTime: 5000 });
  const B = 512 / 48;
  for (const [sec, shiftMs, lateMs, skipMs] of [
    [1, 4, 0, 0], // far from the start: its rest before it
    [0, 2, -2, 0], // early by what is left, as that is within a quarter
    [0, 4, B / 4, B - 4 - B / 4], // the next buffer, a quarter late
    [0, 9, B - 9, 0], // the next buffer, late by what is left of this one
    [0.002, 5, B / 4, B - 5 - B / 4],
  ]) {
    const g = { at: 10.1, B: B / 1000, shiftMs };
    const p = fx.gridPlace(g, sec);
    // The plan's buffer was heard shiftMs before the instant, its next one a buffer later; the
    // element plays from p on the buffer the plan now holds.
    const late = (g.at - 10.1) * 1000 - shiftMs + (sec - p) * 1000;
    const skip = Math.max(0, p - sec) * 1000;
    assert.ok(Math.abs(late - lateMs) < 1e-6 && Math.abs(skip - skipMs) < 1e-6,
      `place ${sec} s, rest ${shiftMs} ms: late ${late.toFixed(3)}, skipped ${skip.toFixed(3)}`);
    assert.equal(fx.gridPlace(g, sec), p, `place ${sec} s, rest ${shiftMs} ms: laid again`);
  }
});
