// The engine's player readings under node: the timeline estimate, the stall stopwatch, the runway,
// the weak-connection note and the timeline report.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { P, song, world } from './engine_fixture.mjs';

const { MIN, MAX, PlayerClock, StallWatch } = P;

// Readings at the given local times, each at media = local - t0 (+ an optional late delivery).
function clockWith(readings) {
  const c = new PlayerClock();
  for (const [local, media] of readings) c.add(local, media, 1);
  return c;
}

describe('the timeline estimate', () => {
  const steady = (n, from = 100000, late = []) =>
    Array.from({ length: n }, (_, i) => [from + i * 100, from + i * 100 - 40000 - (late[i] || 0)]);

  for (const [what, readings, now, t0, spread] of [
    ['four fresh readings', steady(4), 100400, MIN, MAX],
    ['the fifth', steady(5), 100500, 40000, 0],
    // Delivery is late, never early: the 15th percentile strips the delay (second smallest of 5).
    ['late deliveries', steady(5, 100000, [0, 30, 0, 10, 50]), 100500, 40000 - 0, 10],
    ['readings older than 12 s, even 64 of them', steady(64), 100000 + 63 * 100 + 12001 + 5900, MIN, MAX],
    ['only the fresh ones of 64', steady(64), 100000 + 59 * 100 + 12000, 40000, 0],
  ]) {
    test(what, () => {
      const c = clockWith(readings);
      assert.equal(c.estimateT0(now), t0);
      assert.equal(c.spreadMs(now), spread);
    });
  }

  test('a jump of the timeline without a reset gives no estimate until the old readings age out', () => {
    const c = new PlayerClock();
    for (let i = 0; i < 20; i++) c.add(100000 + i * 100, 10000 + i * 100, 1);
    // The player jumps 5 s ahead: the implied t0 moves 5000 ms earlier.
    for (let i = 20; i < 40; i++) c.add(100000 + i * 100, 15000 + i * 100, 1);
    assert.equal(c.estimateT0(104000), MIN);
    assert.ok(c.spreadMs(104000) > 220);
    // 12 s after the last old reading only the new ones are fresh.
    assert.equal(c.estimateT0(100000 + 19 * 100 + 12001), 85000);
  });

  test('nearest-rank picks: 5 readings take the 2nd and 3rd, 64 take indexes 9 and 32', () => {
    const five = [1, 2, 3, 4, 5];
    assert.deepEqual([PlayerClock.pick(five, 15), PlayerClock.pick(five, 50)], [2, 3]);
    const many = Array.from({ length: 64 }, (_, i) => i);
    assert.deepEqual([PlayerClock.pick(many, 15), PlayerClock.pick(many, 50)], [9, 32]);
  });

  test('a rate outside 0.05..4 counts as 1; a negative position is no reading', () => {
    const c = new PlayerClock();
    c.add(100000, 1000, 0.05);
    c.add(100000, 1000, 2);
    c.add(100000, -1, 1);
    assert.equal(c.count, 2);
    assert.deepEqual([c.t0[0], c.t0[1]], [99000, 99500]);
  });
});

describe('the stall stopwatch', () => {
  // Offers (wall step, media step) pairs after a first reading at (100000, 0); answers what each
  // offer said and the watch.
  function run(steps) {
    const s = new StallWatch();
    s.offer(100000, 0);
    let local = 100000;
    let media = 0;
    const said = steps.map(([wall, moved]) => {
      local += wall;
      media += moved;
      return s.offer(local, media);
    });
    return { s, said };
  }

  test('a media step of wall + 501 ms is a seek that resets the watch; wall + 500 is not', () => {
    const seek = run([[100, 40], [100, 40], [100, 100 + 501]]);
    assert.equal(seek.s.deficit, 0);
    assert.equal(seek.s.isStalling, false);
    const stay = run([[100, 40], [100, 40], [100, 100 + 500]]);
    assert.equal(stay.s.deficit, 120);
  });

  test('40 ms behind three times begins a stall at the third; the next reading in step fixes 120', () => {
    const { s, said } = run([[100, 60], [100, 60]]);
    assert.equal(s.isStalling, false);
    assert.equal(s.deficit, 80);
    s.offer(100300, 180);
    assert.equal(s.isStalling, true);
    assert.deepEqual([s.songStalls, s.totalStalls, s.deficit], [1, 1, 120]);
    assert.equal(s.offer(100400, 280), true);
    assert.equal(s.takeFix(), 120);
    assert.equal(s.takeFix(), 0);
    assert.deepEqual(said, [false, false]);
    assert.equal(s.totalStallMs, 120);
  });

  test('a 20 s stall fixes 0 but counts in the total', () => {
    const { s, said } = run([[20000, 0], [100, 100]]);
    assert.deepEqual(said, [false, false]);
    assert.equal(s.takeFix(), 0);
    assert.deepEqual([s.totalStalls, s.totalStallMs], [1, 20000]);
  });

  test('a pause inside a 300 ms stall adds its 300 to the total', () => {
    const { s } = run([[300, 0]]);
    assert.equal(s.isStalling, true);
    s.reset();
    assert.deepEqual([s.totalStallMs, s.songStalls, s.deficit, s.isStalling], [300, 1, 0, false]);
    s.resetAll();
    assert.deepEqual([s.totalStalls, s.totalStallMs, s.songStalls], [1, 300, 0]);
  });

  test('jitter within 30 ms is no stall and clears a small deficit', () => {
    const { s } = run([[100, 60], [100, 75]]);
    assert.deepEqual([s.deficit, s.isStalling, s.songStalls], [0, false, 0]);
  });

  test('a stall is the app\'s own doing inside 12 s after a layout jolt', () => {
    for (const [now, jolt, own] of [[112000, 100000, false], [111999, 100000, true], [99999, 100000, false], [5000, 0, false]]) {
      assert.equal(StallWatch.selfInflicted(now, jolt), own, `${now} after ${jolt}`);
    }
  });
});

describe('the controller\'s readings', () => {
  test('the coarse position runs on while PLAYING and stands while paused', () => {
    const w = world();
    const e = w.engine;
    e.onTime(12.3456, 200);
    w.advance(300);
    assert.equal(e.currentPosMs(), 12345);
    e.onState(1);
    assert.equal(e.currentPosMs(), 12645);
    assert.equal(e.getDurationMs(), 200000);
  });

  test('the runway: unknown without a fraction, a length or when the fraction is 4001 ms old', () => {
    const w = world();
    const e = w.engine;
    assert.equal(e.runwayMs(), -1);
    e.onTime(10, 100);
    e.onBuffered(0.5);
    assert.equal(e.runwayMs(), 40000);
    e.onBuffered(1.5);
    w.advance(4000);
    assert.equal(e.runwayMs(), 40000);
    w.advance(1);
    assert.equal(e.runwayMs(), -1);
    e.onBuffered(0.05);
    assert.equal(e.runwayMs(), 0);
  });

  test('readings count only while a playing state is held; a timeline reset empties them', () => {
    const w = world();
    const e = w.engine;
    e.onPos(1000, 1);
    assert.equal(e.sampleCount(), 0);
    e.applyState(song(w, { pos: 0, at: -1000 }));
    for (let i = 0; i < 6; i++) {
      e.onPos(1000 + i * 100, 2);
      w.advance(100);
    }
    assert.equal(e.sampleCount(), 6);
    assert.equal(e.timelineT0(), 200000 - 1000);
    e.onPosReset();
    assert.equal(e.sampleCount(), 0);
    assert.equal(e.timelineT0(), MIN);
  });

  test('the estimate is cached for 250 ms', () => {
    const w = world();
    const e = w.engine;
    e.applyState(song(w, { at: -1000 }));
    for (let i = 0; i < 5; i++) {
      e.onPos(1000 + i * 100, 1);
      w.advance(100);
    }
    const first = e.timelineT0();
    for (let i = 0; i < 40; i++) e.onPos(900 + i, 1); // readings that would move it
    w.advance(249);
    assert.equal(e.timelineT0(), first);
    w.advance(1);
    assert.notEqual(e.timelineT0(), first);
  });

  test('three stalls in a song note a weak connection once, unless a layout jolt came within 12 s', () => {
    const stalls = (w) => {
      const e = w.engine;
      e.applyState(song(w, { at: -1000 }));
      let media = 1000;
      e.onPos(media, 1);
      for (let i = 0; i < 3; i++) {
        w.advance(300);
        e.onPos(media, 1); // stood still 300 ms
        w.advance(100);
        media += 100;
        e.onPos(media, 1);
      }
      e.onState(1);
      e.onState(1);
    };
    const w = world();
    stalls(w);
    assert.deepEqual(w.lines(), ['weak connection noted — corrections wait for buffer']);
    assert.equal(w.named('easeQuality').length, 1);

    const jolted = world();
    jolted.engine.noteLayoutJolt();
    stalls(jolted);
    assert.deepEqual(jolted.lines(), []);
    jolted.advance(12001);
    jolted.engine.onState(1);
    assert.deepEqual(jolted.lines(), ['weak connection noted — corrections wait for buffer']);
  });

  test('the timeline report goes out on the first tick that reaches it and every other one after', () => {
    const w = world();
    const e = w.engine;
    e.applyState(song(w, { at: -1000, pos: 5000 }));
    e.onState(1);
    e.start();
    w.advance(700 + 4 * 500);
    const reports = w.told('onTimelineReport');
    assert.equal(reports.length, 3);
    assert.deepEqual(reports[0], ['onTimelineReport', MIN, MAX, 0, 0]);
  });
});
