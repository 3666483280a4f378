// What the rate nudges teach: the grade and its gain, the rate line, and the rate verdict.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { NudgeGain, RateTracker, RateVerdict, MOVED_UNREAD } = require('../../../web/stage/nudge.js');

const TEAR = Math.exp(-1 / 3);

describe('the nudge grade', () => {
  test('a -40 nudge taking +40 to 0 grades a ratio of 1: the gain stays 1, the belief full', () => {
    const g = new NudgeGain();
    g.issued(0, -40, 40);
    assert.deepEqual(g.settle(1000, 0, 0), { ratio: 1, weight: 1, gain: 1 });
    assert.deepEqual([g.gain, g.belief, g.graded, g.effective()], [1, 1, 1, 1]);
  });

  test('with a 120 ms spread a -40 nudge weighs 0.027: the gain barely moves, the belief by that much', () => {
    const g = new NudgeGain();
    g.belief = 0.5;
    g.issued(0, -40, 40);
    const r = g.settle(1000, 20, 120); // half delivered
    assert.equal(r.weight.toFixed(3), '0.027');
    assert.equal(g.gain, 1 + r.weight * 0.35 * (0.5 - 1));
    assert.equal(g.belief, 0.5 + r.weight * 0.5);
    assert.equal(NudgeGain.weight(-40, Number.MAX_SAFE_INTEGER), r.weight, 'a spread that cannot tell is the prior');
  });

  for (const [what, run, torn] of [
    ['a ratio of 2.6 tears', (g) => { g.issued(0, -40, 40); return g.settle(1000, -64, 0); }, 1],
    ['a ratio of -0.6 tears', (g) => { g.issued(0, -40, 40); return g.settle(1000, 64, 0); }, 1],
    ['a ticket older than 15 s tears', (g) => { g.issued(0, -40, 40); return g.settle(15001, 0, 0); }, 1],
    ['a new ticket tears the one outstanding', (g) => { g.issued(0, -40, 40); g.issued(10, 30, 0); return null; }, 1],
    ['a cancel tears', (g) => { g.issued(0, -40, 40); g.cancel(); return g.settle(500, 0, 0); }, 1],
    ['a command under 25 ms neither tears nor teaches', (g) => { g.issued(0, -24, 40); g.cancel(); g.issued(0, 20, 0); return g.settle(500, 20, 0); }, 0],
  ]) {
    test(what, () => {
      const g = new NudgeGain();
      assert.equal(run(g), null);
      assert.deepEqual([g.torn, g.graded, g.gain], [torn, 0, 1]);
      assert.equal(g.belief, torn ? TEAR : 1);
    });
  }

  test('the gain is held within 0.4..1.6 and sizes the command by the belief', () => {
    const g = new NudgeGain();
    for (let i = 0; i < 20; i++) {
      g.issued(0, 100, 0);
      g.settle(100, 250, 0);
    }
    assert.equal(g.gain, 1.6);
    assert.equal(g.command(100), 63);
    g.cancel();
    g.issued(0, 100, 0);
    g.cancel();
    assert.equal(g.effective(), 1 + 0.6 * TEAR);
    assert.equal(g.stale(), true);
    g.reset();
    assert.deepEqual([g.gain, g.belief, g.command(100), g.stale()], [1, 1, 100, false]);
  });

  test('a flight that gave up at 10 of 40 ms is torn; at 16 it is graded', () => {
    assert.deepEqual([[true, 10], [true, 16], [false, 10], [true, -1]].map(([up, d]) => NudgeGain.gaveUpShort(up, d, -40)),
      [true, false, false, false]);
  });
});

describe('the rate line', () => {
  // n points of a steady 1000 ppm drift with ±2 ms of wobble over `span` ms.
  const line = (n, span, ppm = 1000) => {
    const r = new RateTracker();
    for (let i = 0; i < n; i++) {
      const t = (i * span) / (n - 1);
      r.add(t, (ppm * t) / 1e6 + (i % 2 ? 2 : -2));
    }
    return r;
  };

  test('12 points over 19 s draw no line; over 20 s one, predicting ahead', () => {
    assert.equal(line(12, 19000).real, false);
    const r = line(12, 20000);
    assert.equal(r.real, true);
    assert.ok(Math.abs(r.ppm - 1000) < 100, String(r.ppm));
    assert.equal(r.predict(10, 1400), 10 + Math.round(r.ppm * 0.0014));
    assert.equal(line(11, 30000).real, false);
  });

  test('a line within its own noise, or over 3000 ppm, is not real', () => {
    assert.equal(line(12, 20000, 5).real, false);
    assert.equal(line(12, 20000, 3500).real, false);
    const r = line(12, 20000);
    r.reset();
    assert.deepEqual([r.real, r.predict(10, 1400), r.points.length], [false, 10, 0]);
  });

  test('the ring keeps the last 128 points', () => {
    const r = line(200, 100000);
    assert.equal(r.points.length, 128);
  });
});

describe('the rate verdict', () => {
  const clean = { command: 60, moved: 5, gaveUp: false, playing: true, bufferedAgoMs: Infinity };

  test('four clean 60 ms nudges that moved 5 ms each: seeks for 45 s, then a speed glide again', () => {
    const v = new RateVerdict();
    const said = [0, 1, 2, 3].map((i) => v.judge(i * 1000, clean));
    assert.deepEqual(said, [null, null, null,
      '⏩ this player ignores speed changes (5 ms moved on a 60 ms command) — seeking instead, will try again']);
    assert.equal(v.capable, false);
    assert.equal(v.retry(3000 + 44999), null);
    assert.equal(v.retry(3000 + 45000), '⏩ trying a speed glide again');
    assert.equal(v.capable, true);
    assert.equal(v.retry(100000), null);
  });

  test('a flight that moved enough clears the strikes, and says so after a no', () => {
    const v = new RateVerdict();
    for (let i = 0; i < 4; i++) v.judge(0, clean);
    assert.equal(v.judge(1, { ...clean, moved: 15 }), '⏩ this player does change speed after all — gliding again');
    v.judge(2, clean);
    assert.deepEqual([v.capable, v.strikes, v.retryAt], [true, 1, 0]);
    assert.equal(v.judge(3, { ...clean, moved: 8, command: 25 }), null);
    assert.equal(v.strikes, 0);
  });

  for (const [what, f] of [
    ['gave up', { gaveUp: true }], ['unread playhead', { moved: MOVED_UNREAD }], ['a 24 ms command', { command: 24 }],
    ['not playing', { playing: false }], ['buffering 8999 ms ago', { bufferedAgoMs: 8999 }],
  ]) {
    test(`no strike for a flight: ${what}`, () => {
      const v = new RateVerdict();
      for (let i = 0; i < 4; i++) assert.equal(v.judge(i, { ...clean, ...f }), null);
      assert.deepEqual([v.capable, v.strikes], [true, 0]);
    });
  }
});

// Each threshold of the learners read on both sides of its edge.
describe('the learners\' thresholds', () => {
  const wobbly = (ppm) => {
    const r = new RateTracker();
    for (let i = 0; i < 12; i++) {
      const t = (i * 20000) / 11;
      r.add(t, (ppm * t) / 1e6 + (i % 2 ? 2 : -2));
    }
    return r;
  };
  // The ±2 ms wobble leaves the same spread under any slope, and adds its own small slope.
  const { sigma, ppm: own } = wobbly(0);
  const rows = [
    ['a nudge is graded up to 15 s after it went out; later its ticket is torn', (at) => {
      const g = new NudgeGain();
      g.issued(0, -40, 40);
      return [g.settle(at, 0, 0) !== null, g.torn];
    }, [[15000, [true, 0]], [15001, [false, 1]]]],
    ['a drift rate is real beyond 3 times its own spread', (k) => wobbly(k * sigma - own).real, [[3.05, true], [2.95, false]]],
  ];
  for (const [what, run, cases] of rows) {
    test(what, () => {
      for (const [x, want] of cases) assert.deepEqual(run(x), want, `${what}: at ${x}`);
    });
  }
});
