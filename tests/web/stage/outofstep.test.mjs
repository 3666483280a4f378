// Silence while out of step and the stall clock, driven by tables of readings on a hand clock.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { OutOfStep, StallClock, QUIET: A, READING: K, QUIET_END: END, quietEndWords } = require('../../../web/stage/outofstep.js');

const KEY = 'dQw4w9WgXcQ#1';

// Settled readings [at, drift] on one key; the answers in order.
const readAll = (o, rows, key = KEY, kind = K.SETTLED) => rows.map(([at, drift]) => o.reading(at, key, drift, kind));

describe('another device heard', () => {
  test('two settled readings past 300 silence; two readings within 45 ms end it, in step', () => {
    const o = new OutOfStep();
    assert.deepEqual(readAll(o, [[-700, 290], [-350, 300], [0, 310], [700, 45], [1400, -40]]),
      [A.NONE, A.NONE, A.QUIET, A.NONE, A.SPEAK]);
    assert.equal(o.lastEnd, END.IN_STEP);
    assert.equal(quietEndWords(o.lastEnd), 'in step');
    assert.deepEqual([o.silences, o.silentTotalMs(9000)], [1, 1400]);
  });

  test('a reading out of step between two in step restarts the count; a settling one in step does not count', () => {
    const o = new OutOfStep();
    readAll(o, [[-700, 400], [0, 400]]);
    assert.deepEqual(readAll(o, [[700, 10], [1400, 60], [2100, 10]]), [A.NONE, A.NONE, A.NONE]);
    assert.equal(o.reading(2800, KEY, 10, K.SETTLING), A.NONE);
    assert.equal(o.reading(3500, KEY, 10, K.SETTLED), A.SPEAK);
  });

  test('near for 8 s ends it anyway; 400 ms then never silences that state again, 1200 ms does at once', () => {
    const o = new OutOfStep();
    const rows = Array.from({ length: 14 }, (_, i) => [i * 700 - 700, 400]);
    const said = readAll(o, rows);
    assert.deepEqual(said.slice(0, 2), [A.NONE, A.QUIET]);
    assert.deepEqual(said.slice(2, 13), Array(11).fill(A.NONE), 'under 8 s of near time');
    assert.equal(said[13], A.SPEAK);
    assert.equal(quietEndWords(o.lastEnd), 'not in step after 8 s, but within 1000 ms — on anyway');
    assert.deepEqual(readAll(o, [[9100, 400], [9800, 700], [10500, 1200]]), [A.NONE, A.NONE, A.QUIET]);
  });

  test('a gap of 2 s between playing readings adds no near time; a far reading starts it again', () => {
    for (const [rows, near] of [
      [[[-700, 400], [0, 400], [2000, 400], [2700, 400]], 700],
      [[[-700, 400], [0, 400], [700, 400], [1400, 1100], [2100, 400]], 700],
      [[[-700, 400], [0, 400], [700, 400], [1400, 400]], 1400],
    ]) {
      const o = new OutOfStep();
      readAll(o, rows);
      assert.equal(o.nearMs, near, JSON.stringify(rows));
    }
  });

  test('a new state during a silence carries it on, its clock and near time whole', () => {
    const o = new OutOfStep();
    readAll(o, [[-700, 400], [0, 400], [700, 400]]);
    assert.equal(o.reading(1400, 'other#2', 400, K.SETTLED), A.NONE);
    assert.deepEqual([o.quiet, o.key, o.since, o.nearMs, o.silences], [true, 'other#2', 0, 1400, 1]);
  });
});

describe('a reading out of step', () => {
  // [what, readings [at, drift, kind], the answers]: a settled or settling reading under 1000 ms
  // silences only when the one before it was out the same way; a player standing still for its
  // media (read as paused) or one a stall left behind (the stall's own measure) is silenced at
  // once, as is one 1000 ms off.
  const S = K.SETTLED;
  for (const [what, rows, answers] of [
    ['one late reading between readings in step', [[0, 10, S], [700, -458, S], [1400, 20, S], [2100, -10, S]],
      [A.NONE, A.NONE, A.NONE, A.NONE]],
    ['one late settling reading', [[0, 10, S], [700, 320, K.SETTLING], [1400, 20, S]], [A.NONE, A.NONE, A.NONE]],
    ['late, in step, late again', [[0, 320, S], [700, 10, S], [1400, 330, S]], [A.NONE, A.NONE, A.NONE]],
    ['two late readings disagreeing in their sign', [[0, 320, S], [700, -330, S]], [A.NONE, A.NONE]],
    ['two late readings agreeing', [[0, -320, S], [700, -400, S]], [A.NONE, A.QUIET]],
    ['a settling then a settled one agreeing', [[0, 320, K.SETTLING], [700, 340, S]], [A.NONE, A.QUIET]],
    ['one reading 1000 ms off', [[0, 10, S], [700, -1000, S]], [A.NONE, A.QUIET]],
    ['a player standing 350 ms behind for its media', [[0, 10, S], [700, -350, K.PAUSED]], [A.NONE, A.QUIET]],
    ['a stall leaving a player 320 ms behind', [[0, 10, S], [700, -320, K.STALLED]], [A.NONE, A.QUIET]],
    ['a stall leaving a player 290 ms behind, then in step', [[0, 10, S], [700, -290, K.STALLED], [1400, 10, S]], [A.NONE, A.NONE, A.NONE]],
  ]) {
    test(what, () => {
      const o = new OutOfStep();
      assert.deepEqual(rows.map(([at, drift, kind]) => o.reading(at, KEY, drift, kind)), answers);
    });
  }
});

describe('the room and the starts', () => {
  test('nobody heard: a start is not silent; a silence running when this PC is named to speak ends at once', () => {
    const o = new OutOfStep();
    o.setRoom(0, false, false);
    assert.equal(o.start(0, KEY), A.NONE);
    assert.equal(o.reading(700, KEY, 900, K.SETTLED), A.NONE);
    const p = new OutOfStep();
    assert.equal(p.start(0, KEY), A.QUIET);
    assert.equal(p.setRoom(500, false, true), A.SPEAK);
    assert.deepEqual([p.lastEnd, p.lastEndMs], [END.ROOM, 500]);
  });

  test('a hand-over ends the silence without sound; forget stops it and keeps the room', () => {
    const o = new OutOfStep();
    assert.equal(o.handOver(0), false);
    o.start(0, KEY);
    assert.equal(o.handOver(300), true);
    assert.deepEqual([o.quiet, o.lastEnd, o.silentTotalMs(1000)], [false, END.HANDOVER, 300]);
    o.setRoom(400, true, true);
    assert.equal(o.start(500, KEY), A.QUIET);
    o.forget(800);
    assert.deepEqual([o.quiet, o.othersHeard, o.speakForRoom, o.silentTotalMs(900)], [false, true, true, 600]);
    assert.equal(o.stop(900), A.NONE);
    // Alone in the room, forgotten: the next mid-song start still needs this PC's sound.
    o.setRoom(1000, false, true);
    o.forget(1100);
    assert.equal(o.start(1200, KEY), A.NONE);
  });
});

describe('own moves', () => {
  test('a move of band 445 still landing: 350 off stays, 500 off silences, 1000 always', () => {
    for (const [drift, band, answers] of [
      [350, 445, [A.NONE, A.NONE]], [500, 445, [A.NONE, A.QUIET]], [1000, 2000, [A.QUIET, A.NONE]],
    ]) {
      const o = new OutOfStep();
      o.ownMove(0, 2400, band);
      assert.deepEqual(readAll(o, [[1000, drift], [1700, drift]]), answers, `${drift} in a band of ${band}`);
    }
  });

  test('a landed move exempts nothing; moves that ask nothing are ignored; a ninth forgets the soonest', () => {
    const o = new OutOfStep();
    o.ownMove(0, 1000, 445);
    o.ownMove(0, 0, 900);
    o.ownMove(0, 5000, 0);
    assert.deepEqual(readAll(o, [[1000, 350], [1700, 350]]), [A.NONE, A.QUIET]);
    const p = new OutOfStep();
    for (let i = 0; i < 8; i++) p.ownMove(0, 1000 + i, 900 - i);
    p.ownMove(0, 3000, 100);
    assert.equal(p.moves.length, 8);
    assert.equal(p.moves.some((m) => m.band === 900), false);
  });
});

describe('the stall clock', () => {
  // [playing, at] words after a first word of playing at 0; the stall's start and what it reads at the end.
  for (const [what, words, stallAt] of [
    ['stopped 2 s, played 1 s, stopped: one stall', [[false, 1000], [true, 3000], [false, 4000]], 1000],
    ['played 3 s instead: a fresh stall', [[false, 1000], [true, 3000], [false, 6000]], 6000],
  ]) {
    test(what, () => {
      const c = new StallClock();
      assert.equal(c.notPlayingMs(0), -1);
      assert.equal(c.note(true, 0, 0), true);
      for (const [playing, at] of words) assert.equal(c.note(playing, at, 0), true);
      assert.equal(c.note(false, 7000, 0), false);
      assert.equal(c.notPlayingMs(7000), 7000 - stallAt);
    });
  }

  test('a first word of stopped is its own stall; one begun before the timeline starts fresh', () => {
    const c = new StallClock();
    c.note(false, 0, 0);
    c.note(true, 500, 0);
    c.note(false, 600, 0);
    assert.equal(c.notPlayingMs(600), 0);
    const d = new StallClock();
    d.note(true, 0, 0);
    d.note(false, 1000, 0);
    d.note(true, 3000, 0);
    d.note(false, 3500, 2000);
    assert.equal(d.notPlayingMs(4000), 500);
  });

  test('what a stall is owed is held to 3 s', () => {
    const c = new StallClock();
    c.note(true, 0, 0);
    c.note(false, 1000, 0);
    c.note(true, 11000, 0);
    c.note(false, 13900, 0);
    assert.equal(c.notPlayingMs(13900), 12900);
    c.note(true, 14000, 0);
    c.note(false, 17200, 0);
    assert.equal(c.notPlayingMs(17200), 0);
  });
});
