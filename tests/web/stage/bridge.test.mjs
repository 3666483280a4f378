// The stage frame's bridge under node, on a hand-driven page clock: the party clock's probes and
// the record lines it passes to the main page.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { runInNewContext } from 'node:vm';
import { WEB } from '../harness.mjs';
import { ManualTimers, engineScripts } from './engine_fixture.mjs';

// The engine and the bridge loaded as the stage page loads them, in a window whose parent keeps
// every message the frame sends the main page.
function frame() {
  const clock = { t: 1000 };
  const timers = new ManualTimers(clock);
  const sent = [];
  const ctx = {
    performance: { now: () => clock.t },
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    setInterval: () => 0,
    document: { documentElement: { clientWidth: 800, clientHeight: 600 } },
    addEventListener() {},
    parent: { broxFromPlayer: (m) => sent.push(m), brox: { send: (m) => sent.push(m) } },
  };
  ctx.window = ctx;
  for (const file of [...engineScripts(), 'stage/bridge.js']) {
    runInNewContext(readFileSync(join(WEB, file), 'utf8'), ctx, { filename: file });
  }
  const probes = () => sent.filter((m) => m.m === 'clockProbe');
  // Answers the next probe after rttMs with the native clock reading g (or g(p), of the probe's
  // page clock p).
  const answer = (rttMs, g) => {
    const n = probes().length;
    while (probes().length === n) timers.advance(10);
    const { p } = probes().at(-1);
    timers.advance(p + rttMs - clock.t);
    ctx.broxPlayer.handle({ m: 'clock', p, g: typeof g === 'function' ? g(p) : g, off: 0, q: 1, ready: true });
  };
  return { clock, timers, sent, answer, clockOf: () => ctx.broxClock, engine: ctx.broxPlayer.engine };
}

// Each threshold read on both sides of its edge: `run(x)` answers what the bridge did with x.
const rows = [
  ['a probe answered within 200 ms maps the clock; at 200 ms it is too late', (rtt) => {
    const f = frame();
    f.answer(rtt, 5e6);
    return f.clockOf().mapped;
  }, [[199.9, true], [200, false]]],
  // The native clock 5e6 ms ahead of the page's, then moved on by 40 ms: the mapping follows once
  // the move holds most of the last 64 answers as quick as the quickest.
  ['a mapping that moved is taken once it holds the last minute\'s quickest answers', (moved) => {
    const f = frame();
    for (let i = 0; i < 64; i++) f.answer(2, (p) => p + 1 + 5e6);
    for (let i = 0; i < moved; i++) f.answer(2, (p) => p + 1 + 5e6 + 40);
    return Math.round(f.clockOf().pageToGo - 5e6);
  }, [[31, 0], [33, 40]]],
  // A slow answer is no part of the mapping: one answered 20 ms after its probe, its round trip
  // split 4 ms unevenly, beside a quick one.
  ['an answer slower than the quickest by more than a ms moves the mapping by nothing', (slowerBy) => {
    const f = frame();
    f.answer(1, (p) => p + 0.5 + 5e6);
    f.answer(1 + slowerBy, (p) => p + (1 + slowerBy + 4) / 2 + 5e6);
    return Math.abs(f.clockOf().pageToGo - 5e6) < 0.01;
  }, [[19, true], [0.9, false]]],
  ['the same record line is passed on once in 4 s', (againMs) => {
    const f = frame();
    const lines = () => f.sent.filter((m) => m.m === 'log' && m.line.startsWith('🎚 rates')).length;
    f.engine.onRateInfo('1', 1);
    f.timers.advance(againMs);
    f.engine.onRateInfo('1', 1);
    return lines();
  }, [[4000, 2], [3999, 1]]],
];

for (const [what, run, cases] of rows) {
  test(what, () => {
    for (const [x, want] of cases) assert.equal(run(x), want, `${what}: at ${x}`);
  });
}

// Each answer's estimate is off by half of how unevenly its round trip split, here up to 0.6 ms
// either way, quick or slow: the quickest answer alone put the mapping 0.15, 0.05, 0.25, then
// 0.3 ms off as each next quickest came; the median of those within a ms of the quickest stands
// within 0.2 ms as the answers come, and within 0.05 once a minute of them is in.
test('the page\'s clock is mapped by the quickest answers together, not the quickest alone', () => {
  const f = frame();
  const TRUTH = 5e6;
  const uneven = [0.6, -0.2, 0.3, -0.5, 0.1, -0.4, 0.5, 0, -0.6, 0.2, -0.1];
  const seen = [];
  for (let i = 0; i < 64; i++) {
    const rtt = 1 + ((i * 7) % 13) / 10;
    const split = uneven[i % uneven.length];
    // the answer left the native side after (rtt + split) / 2 of the round trip
    f.answer(rtt, (p) => p + (rtt + split) / 2 + TRUTH);
    if (i >= 16) seen.push(f.clockOf().pageToGo - TRUTH);
  }
  for (const off of seen) assert.ok(Math.abs(off) <= 0.2, 'the mapping stood ' + off.toFixed(3) + ' ms off');
  assert.ok(Math.abs(seen.at(-1)) <= 0.06, 'mapped ' + seen.at(-1).toFixed(3) + ' ms off');
});

test('a playing video\'s length reaches the main page once, and again only when it moves by a second', () => {
  const f = frame();
  const vid = 'dQw4w9WgXcQ';
  const told = () => f.sent.filter((m) => m.m === 'duration').map((m) => ({ ...m }));
  f.engine.loadedVideoId = vid;
  f.engine.onState(1);
  f.engine.onPlayingId(vid);
  for (const [sec, dur] of [[10, 200], [10.1, 200], [10.2, 200.5], [10.3, 201.2]]) {
    f.timers.advance(100);
    f.engine.onTime(sec, dur);
  }
  assert.deepEqual(told(), [{ m: 'duration', videoId: vid, ms: 200000 }, { m: 'duration', videoId: vid, ms: 201200 }]);
});
