// Silence while out of step in the engine under node: the engine's own tick on fake timers reads a
// scripted player, and the page's silence mute, the lines, the flips and the totals show what the
// controller made of the rule's answers.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { BUFFERING, P, PLAYING, song } from './engine_fixture.mjs';
import { linesFrom, playingWorld } from './engine_aimplayer.mjs';

const allowed = (e) => e.setQuietAllowed(true);
const inStepEnd = /^🎚 sound on after \d+ ms silent \(in step\)$/;

// A player that stays `ms` off wherever it is sent.
function stuck(p, ms) {
  p.at(ms);
  p.landOff = ms;
  p.honours = false;
}

describe('another device heard, silence allowed', () => {
  test('a mid-song start is silent, taking the priming\'s mute over, until two readings are in step', () => {
    const { w } = playingWorld({ settle: false, before: allowed });
    assert.deepEqual(w.named('quietP'), [['quietP', 1, 1]]);
    assert.deepEqual(linesFrom(w, '🔇'), ['🔇 a mid-song start — silent until it is in step']);
    w.advance(5000);
    assert.deepEqual(w.named('quietP'), [['quietP', 1, 1], ['quietP', 0]]);
    assert.match(linesFrom(w, '🎚').join(), inStepEnd);
  });

  test('two settled readings of +310 silence; two readings within 45 ms end it', () => {
    const { w, p } = playingWorld({ before: allowed });
    p.at(310);
    w.advance(1400);
    assert.deepEqual(w.named('quietP'), [['quietP', 1]]);
    assert.deepEqual(linesFrom(w, '🔇'), ['🔇 +310 ms out of step — silent until it is back in step']);
    p.at(0);
    w.advance(1400);
    assert.deepEqual(w.named('quietP'), [['quietP', 1], ['quietP', 0]]);
    assert.match(linesFrom(w, '🎚').join(), inStepEnd);
  });

  test('400 ms every tick: on anyway after 8 s of near time, not silenced again by 400; 1200 silences at once', () => {
    const { w, p } = playingWorld({ before: allowed });
    stuck(p, 400);
    w.advance(1400);
    assert.equal(linesFrom(w, '🔇').length, 1);
    w.advance(11000); // the seeks' settling readings count as near time; only a settled one ends it
    const [on] = linesFrom(w, '🎚');
    assert.match(on, /^🎚 sound on after (\d+) ms silent \(not in step after 8 s, but within 1000 ms — on anyway\)$/);
    assert.ok(Number(on.match(/\d+/)[0]) >= 8000);
    w.advance(10000);
    assert.equal(linesFrom(w, '🔇').length, 1, 'the same state, 400 ms off: no second silence');
    stuck(p, 1200);
    w.advance(800); // the next tick, which may come at the instant before the player's next report
    assert.deepEqual(linesFrom(w, '🔇').slice(1), ['🔇 +1200 ms out of step — silent until it is back in step']);
  });

  test('the room turning to nobody heard with this PC named ends a running silence at once', () => {
    const { w, e } = playingWorld({ settle: false, before: allowed });
    w.advance(1000);
    e.setRoom(false, true);
    assert.deepEqual(w.named('quietP').at(-1), ['quietP', 0]);
    assert.deepEqual(linesFrom(w, '🎚'), ['🎚 sound on after 1000 ms silent (nobody else is heard — the room needs this PC)']);
  });

  test('a player standing still for its media is silent before the media comes back, and speaks once in step', () => {
    for (const [stopMs, silenced] of [[200, false], [2000, true]]) {
      const { w, e, p } = playingWorld({ before: allowed });
      const left = p.place();
      e.onState(BUFFERING);
      w.advance(stopMs);
      assert.deepEqual(w.named('quietP'), silenced ? [['quietP', 1]] : [], `${stopMs} ms: while it still waits`);
      // The media comes back where it stopped; the stall is caught up.
      p.shift -= p.place() - left;
      e.onState(PLAYING);
      w.advance(6000);
      assert.deepEqual(w.named('quietP'), silenced ? [['quietP', 1], ['quietP', 0]] : [], `${stopMs} ms: after it`);
      assert.ok(Math.abs(p.drift()) <= 30, `${stopMs} ms: back on the schedule, ${p.drift()} ms`);
    }
  });

  test('silence no longer allowed ends a running one; 400 ms off then never silences', () => {
    const { w, e, p } = playingWorld({ settle: false, before: allowed });
    w.advance(1000);
    e.setQuietAllowed(false);
    assert.deepEqual(w.named('quietP').at(-1), ['quietP', 0]);
    assert.deepEqual(linesFrom(w, '🎚'), ['🎚 sound on after 1000 ms silent (no other device plays the song aloud)']);
    stuck(p, 400);
    w.advance(20000);
    assert.equal(linesFrom(w, '🔇').length, 1);
  });
});

describe('nobody else heard, or silence not allowed', () => {
  test('nobody heard: a mid-song start sounds, saying why', () => {
    const { w, p } = playingWorld({
      settle: false,
      before: (e) => {
        allowed(e);
        e.setRoom(false, false);
      },
    });
    assert.deepEqual(w.named('quietP'), [['quietP', 0, 1]]);
    assert.deepEqual(linesFrom(w, '🎚'), ['🎚 sound on: a mid-song start, but nobody else is heard']);
    stuck(p, 400);
    w.advance(20000);
    assert.deepEqual(linesFrom(w, '🔇'), []);
  });

  test('not allowed: a mid-song start only releases the priming\'s mute and nothing ever silences', () => {
    const { w, e, p } = playingWorld({ settle: false });
    assert.deepEqual(w.named('quietP'), []);
    assert.equal(w.named('unmuteP').length, 1);
    stuck(p, 1200);
    w.advance(20000);
    assert.deepEqual(w.named('quietP'), []);
    assert.equal(e.netTotals()[2], 0);
  });
});

describe('the PC\'s own moves', () => {
  // A tune change of 400 applied in step (band 445), or a trim of 400 from the wire, with the
  // player landing `off` from the new target: silenced within the move's landing?
  for (const [what, move, off, silenced] of [
    ['tune +400, 350 off', 'tune', 350, false],
    ['tune +400, 500 off', 'tune', 500, true],
    ['tune +400, 1000 off', 'tune', 1000, true],
    ['a wire trim of +400 is never the PC\'s own: 400 off', 'trim', -400, true],
  ]) {
    test(what + (silenced ? ' silences' : ' stays'), () => {
      const { w, e, p } = playingWorld({ before: allowed });
      if (move === 'tune') {
        e.setNudgeMs(400);
        stuck(p, off);
        w.advance(420);
        e.applyOffsetNow(true);
      } else {
        e.addTimelineTrim(400);
        stuck(p, off);
      }
      w.advance(3500);
      assert.equal(linesFrom(w, '🔇').length, silenced ? 1 : 0);
    });
  }

  test('a tune moved by 400 is excused while its apply waits, for 1200 ms', () => {
    const { w, e, p } = playingWorld({ before: allowed });
    e.setNudgeMs(400);
    p.honours = false;
    p.landOff = -400; // a move that never arrives: the player stays where it was
    w.advance(1200);
    assert.equal(e.lastDriftMs, -400);
    assert.deepEqual(linesFrom(w, '🔇'), []);
    w.advance(1400);
    assert.deepEqual(linesFrom(w, '🔇'), ['🔇 -400 ms out of step — silent until it is back in step']);
  });
});

describe('the priming and a pause take the mute', () => {
  test('a scheduled start hands the silence to its priming, which muted first', () => {
    const { w, e } = playingWorld({ settle: false, before: allowed });
    w.advance(1000);
    w.clear();
    e.applyState(song(w, { at: 3000, seq: 2 }));
    assert.deepEqual(w.ops.filter((o) => o[0] === 'muteP' || o[0] === 'quietP'), [['muteP'], ['quietP', 0]]);
    assert.deepEqual(linesFrom(w, '🎚'),
      ['🎚 silence over after 1000 ms (a scheduled start: its priming holds the mute until the start)']);
  });

  test('a pause stops the silence, then releases the priming\'s mute', () => {
    const { w, e } = playingWorld({ settle: false, before: allowed });
    w.advance(1000);
    w.clear();
    e.applyState(song(w, { at: -61000, playing: false, seq: 2 }));
    const mutes = w.ops.filter((o) => o[0] === 'unmuteP' || o[0] === 'quietP');
    assert.deepEqual(mutes, [['quietP', 0], ['unmuteP']]);
    assert.deepEqual(linesFrom(w, '🎚'), ['🎚 silence over after 1000 ms (the song stopped or paused)']);
  });
});

describe('the flips and the totals', () => {
  const flips = (w) => w.told('onNetFlip').length;

  test('a player that stops is one flip, its silence another; the totals say so in their order', () => {
    const { w, e } = playingWorld({ settle: false, before: allowed });
    w.advance(5000);
    const silentMs = e.netTotals()[2];
    assert.ok(silentMs > 2000 && silentMs < 5000, 'the mid-song start\'s silence: ' + silentMs);
    const [stalls, stallMs, , playing, silent, drift, notPlaying, now] = e.netTotals();
    assert.deepEqual([stalls, stallMs, playing, silent, notPlaying, now], [0, 0, 1, 0, -1, e.now()]);
    assert.ok(Math.abs(drift) <= 1, 'the last reading\'s drift: ' + drift);
    w.clear();
    e.onState(BUFFERING);
    assert.equal(flips(w), 1);
    w.advance(2000);
    assert.equal(flips(w), 2, 'its silence once it stood 300 ms behind, nothing more');
    const t = e.netTotals();
    assert.ok(t[2] > silentMs + 700 && t[2] < silentMs + 1700, 'silent since it fell out of step: ' + t[2]);
    assert.deepEqual([...t.slice(0, 2), ...t.slice(3)], [0, 0, 0, 1, P.MIN, 2000, e.now()]);
  });

  for (const [played, notPlaying] of [[1000, 3500], [3000, 500]]) {
    test(`stopped 2 s, played ${played / 1000} s, stopped 500 ms: not playing for ${notPlaying} ms`, () => {
      const { w, e } = playingWorld();
      e.onState(BUFFERING);
      w.advance(2000);
      e.onState(PLAYING);
      w.advance(played);
      e.onState(BUFFERING);
      w.advance(500);
      assert.equal(e.netTotals()[6], notPlaying);
    });
  }

  test('every flip of the silence is told once', () => {
    const { w, p } = playingWorld({ before: allowed });
    p.at(310);
    w.advance(1400);
    assert.equal(flips(w), 1);
    p.at(0);
    w.advance(2100);
    assert.equal(flips(w), 2);
  });
});
