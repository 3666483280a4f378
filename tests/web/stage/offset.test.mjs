// The player's aim: its four terms and their clamps, the band an own move excuses, glide or seek,
// and the landings that hold the timeline report back.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { PlayerOffset, fineClamp, ownBand, movePlan, Landing } = require('../../../web/stage/offset.js');

describe('the terms', () => {
  test('"nudge" 900 holds 800 and 950 is then no move; the aim adds all four', () => {
    const o = new PlayerOffset();
    assert.equal(o.setHandset(900), true);
    assert.equal(o.setHandset(950), false);
    assert.equal(o.handset, 800);
    o.addTrim(-30);
    o.setFine(7);
    o.setLead(120.4);
    assert.equal(o.offsetMs(), 800 - 30 + 5 + 120);
  });

  test('the fine-tune holds 5 ms steps within ±20', () => {
    const table = [[7, 5], [8, 10], [30, 20], [2, 0], [-2, 0], [3, 5], [-3, -5], [-7.9, -5], [-20, -20], [NaN, 0], ['9', 0]];
    assert.deepEqual(table.map(([v]) => fineClamp(v)), table.map(([, held]) => held));
  });

  test('the trim adds within ±700 and a new track answers the song\'s last; the lead rounds within 0..800', () => {
    const o = new PlayerOffset();
    o.addTrim(500);
    o.addTrim(500);
    assert.equal(o.addTrim(1), false);
    assert.equal(o.addTrim(Infinity), false);
    assert.deepEqual([o.clearTrim(), o.trim], [700, 0]);
    assert.deepEqual([o.setLead(-5), o.setLead(900), o.lead, o.setLead(NaN), o.lead], [false, true, 800, false, 800]);
  });
});

describe('moving the player', () => {
  test('an own move excuses its distance plus 45 ms, or 45 when never put on the schedule', () => {
    assert.deepEqual([ownBand(400, 0), ownBand(-100, 300), ownBand(400, null)], [445, 445, 45]);
  });

  test('260 ms glides and settles 1440 ms; 261, the audio-site page or a player deaf to speed seek', () => {
    assert.deepEqual(movePlan(-260, false, true), { glide: true, settleMs: 1440 });
    for (const [d, sc, capable] of [[261, false, true], [10, true, true], [10, false, false]]) {
      assert.deepEqual(movePlan(d, sc, capable), { glide: false, settleMs: 2200 });
    }
  });
});

describe('the landings', () => {
  test('a lead change with no move: the reports wait for a reading within 30 ms after 400 ms, or 6 s', () => {
    const l = new Landing(6000);
    l.begin(0, 400);
    assert.equal(l.check(300, { at: 300, driftMs: 0 }, false), false, 'before its due time');
    assert.equal(l.check(700, { at: 300, driftMs: 0 }, false), false, 'measured before it was due');
    assert.equal(l.check(1400, { at: 1400, driftMs: 31 }, false), false);
    assert.equal(l.check(2100, { at: 2100, driftMs: -30 }, true), false, 'a move settling');
    assert.equal(l.check(2800, { at: 2800, driftMs: -30 }, false), true);
    assert.equal(l.running(), false);
    l.begin(10000, 10400);
    assert.equal(l.check(15999, null, false), false);
    assert.equal(l.check(16000, null, false), true);
  });

  test('a layout change lands on a reading in step more than 600 ms after it, or after 4 s', () => {
    const l = new Landing(4000, 600);
    l.begin(0);
    assert.equal(l.check(600, { at: 600, driftMs: 0 }, false), false);
    assert.equal(l.check(700, { at: 601, driftMs: 0 }, false), true);
    l.begin(1000);
    assert.equal(l.check(5000, { at: 4900, driftMs: 400 }, false), true);
  });
});
