// Where a routed deck's start is planned on the route's render buffers: the effects engine runs
// in a context of its own, on an audio context whose clocks are set by hand.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { WEB } from '../harness.mjs';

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
    // Delay lines are kept, so that what the engine set on them can be read.
    createDelay(max) {
      const d = { max, delayTime: { value: 0, setValueAtTime(v) { this.value = v; } }, connect: () => anything };
      delays.push(d);
      return d;
    },
  };
  const delays = [];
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
  vm.runInContext(readFileSync(join(WEB, 'stage/stagefx.js'), 'utf8') + '\nwindow._fx = _fx;', page);
  page._fx.wake();
  return { fx: page._fx, ctx, delays };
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

// A place nearer the song's start than the plan's rest, on buffers of 512 frames at 48 kHz
// (10.7 ms): the element waits at the song's start and its deck's pad takes what is left, so the
// place is heard at its instant and none of the song is skipped.
test('a place at the song\'s start is heard at its instant, its deck\'s pad taking the rest', () => {
  const { fx, delays } = engineOn(48000, 512, { contextTime: 10, performanceTime: 5000 });
  fx.deck(0);
  const pad = delays.find((d) => d.max <= 0.05).delayTime;
  const B = 512 / 48;
  for (const [sec, shiftMs, padMs] of [
    [1, 4, 0], // far from the start: its rest before it
    [0, 2, 2],
    [0, 9, 9],
    [0.002, 5, 3],
    [0.005, 5, 0],
  ]) {
    const g = { at: 10.1, B: B / 1000, shiftMs };
    const p = fx.gridPlace(g, sec, 0);
    // The plan's buffer was heard shiftMs before the instant; the element plays from p on it,
    // its sound delayed by the pad.
    const padNow = pad.value * 1000;
    const late = (g.at - 10.1) * 1000 - shiftMs + (sec - p) * 1000 + padNow;
    assert.ok(p >= 0 && Math.abs(late) < 1e-6 && Math.abs(padNow - padMs) < 1e-6,
      `place ${sec} s, rest ${shiftMs} ms: parked at ${p}, pad ${padNow}, late ${late.toFixed(3)}`);
    assert.equal(fx.gridPlace(g, sec, 0), p, `place ${sec} s, rest ${shiftMs} ms: laid again`);
    assert.equal(g.at, 10.1, `place ${sec} s, rest ${shiftMs} ms: on the plan's own buffer`);
  }
});

// A start at the song's start on deck A: A's pad delays its sound by the plan's rest, deck B's
// stays at 0, and every reading of where A is heard (its told place, its lead, its bar line)
// counts the pad, so the drift loop and the tail keeper see it where the room hears it.
test('a deck\'s pad delays that deck alone, and every reading of where it is heard counts it', () => {
  const stamp = { contextTime: 10, performanceTime: 5000 };
  const { fx, ctx, delays } = engineOn(48000, 512, stamp);
  ctx.currentTime = 10.03;
  fx.deck(0);
  fx.deck(1);
  const pads = delays.filter((d) => d.max <= 0.05);
  assert.equal(pads.length, 2, 'a pad on each deck');
  const g = fx.gridPlan(stamp.performanceTime + 200);
  assert.equal(fx.gridPlace(g, 0, 0), 0, 'parked at the song\'s start');
  const padS = g.shiftMs / 1000;
  assert.ok(padS > 0 && Math.abs(pads[0].delayTime.value - padS) < 1e-9 && pads[1].delayTime.value === 0,
    `pads ${pads[0].delayTime.value}, ${pads[1].delayTime.value} for a rest of ${g.shiftMs} ms`);
  const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-9, `${what}: ${a} against ${b}`);
  near(fx.heardSec(20, 1) - fx.heardSec(20, 0), padS, 'told place');
  near(fx.latSec(0) - fx.latSec(1), padS, 'lead');
  near(fx.barIn(9000, 1) - fx.barIn(9000, 0), g.shiftMs, 'bar line');
  near(fx.barIn(9000, -1) - fx.barIn(9000, 1), fx.latSec(1) * 1000, 'bar line of the direct element');
  fx.gridPlace({ at: g.at, B: g.B, shiftMs: 80 }, 0, 0);
  near(pads[0].delayTime.value, padS, 'a pad longer than any render buffer is refused');
});
