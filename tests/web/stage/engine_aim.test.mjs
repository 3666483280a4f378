// The aim's moves in the engine under node: a tune, fine-tune or lead change made on a playing
// player (a glide or a seek in a fade), owed to a load in flight, the host's trim made at once, the lead's
// and the layout's landings that hold the timeline report back, and the wall's rescue seek.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FILM, P, PAUSED, PLAYING, alsoOn, song, tickTimes } from './engine_fixture.mjs';
import { linesFrom, playingWorld } from './engine_aimplayer.mjs';

const OTHER = 'aaaaaaaaaaa';
const moveOps = (w) => w.ops.filter((o) => ['rateNudge', 'fadeSeek', 'seekTo', 'seekNew'].includes(o[0]));
// The seek in a fade that puts the player on the target now.
const fadeTo = (e, w, extra) => ['fadeSeek', (e.state.posAt(w.host()) + e.offsetMs() + extra + 75) / 1000];

describe('a tune or fine-tune change made on a playing player', () => {
  for (const [what, change, aim, scPage, move] of [
    ['+100: a glide of 100, settling 800 ms', (e) => e.setNudgeMs(100), 100, false, 'glide'],
    ['−260: a glide still', (e) => e.setNudgeMs(-260), -260, false, 'glide'],
    ['+261: a seek in a fade, settling 2200 ms', (e) => e.setNudgeMs(261), 261, false, 'seek'],
    ['+100 on the audio-site page: a seek', (e) => e.setNudgeMs(100), 100, true, 'seek'],
    ['fine 7: a glide of 5', (e) => e.setFineMs(7), 5, false, 'glide'],
    ['fine 8: a glide of 10', (e) => e.setFineMs(8), 10, false, 'glide'],
    ['fine 30: a glide of 20', (e) => e.setFineMs(30), 20, false, 'glide'],
  ]) {
    test(what, () => {
      const { w, e } = playingWorld();
      e.setScPage(scPage);
      change(e);
      w.advance(420); // the bridge's wait before applying
      assert.equal(e.offsetMs(), aim);
      e.applyOffsetNow(true);
      const now = e.now();
      if (move === 'glide') {
        assert.deepEqual(moveOps(w), [['rateNudge', aim, e.nudgeFlightId]]);
        assert.equal(e.suppressUntil, now + Math.abs(aim) * 4 + 400);
      } else {
        assert.deepEqual(moveOps(w), [fadeTo(e, w, e.seekLeadMs)]);
        assert.equal(e.suppressUntil, now + 2200);
      }
    });
  }

  test('"nudge" 900 holds 800 and moves the player; 950 then moves nothing and keeps the readings', () => {
    const { w, e, p } = playingWorld();
    e.setNudgeMs(900);
    assert.equal(e.getNudgeMs(), 800);
    assert.equal(e.sampleCount(), 0, 'the readings against the old aim are gone');
    e.applyOffsetNow(true);
    assert.equal(moveOps(w).length, 1);
    w.advance(3000);
    assert.equal(p.drift(), 0);
    w.clear();
    const samples = e.sampleCount();
    e.setNudgeMs(950);
    e.applyOffsetNow(true);
    assert.equal(e.getNudgeMs(), 800);
    assert.deepEqual(moveOps(w), []);
    assert.equal(e.sampleCount(), samples);
  });

  test('a trim from the wire is made at once in one move, away from the learners, and keeps the readings', () => {
    for (const [trim, move] of [[40, 'glide'], [-10, 'glide'], [300, 'seek']]) {
      const { w, e } = playingWorld();
      const samples = e.sampleCount();
      e.addTimelineTrim(trim);
      const now = e.now();
      assert.deepEqual(moveOps(w), move === 'glide'
        ? [['rateNudge', trim, e.nudgeFlightId]] : [fadeTo(e, w, e.seekLeadMs)], `${trim}`);
      assert.equal(e.suppressUntil, now + (move === 'glide' ? Math.abs(trim) * 4 + 400 : 2200));
      assert.equal(e.sampleCount(), samples);
      assert.equal(e.lastWireTrimAt, now);
      assert.equal(linesFrom(w, '🎯 the host\'s trim').length, 1);
    }
    // A gain learned off the drift readings does not size the trim: the move asked is commanded.
    const { w, e } = playingWorld();
    Object.assign(e.gain, { gain: 0.8, graded: 3, belief: 1 });
    e.addTimelineTrim(40);
    assert.deepEqual(moveOps(w), [['rateNudge', 40, e.nudgeFlightId]]);
  });

  test('nothing moves for a paused state, before the anchor or while the page is not ready', () => {
    for (const prep of [
      (w, e) => e.applyState(song(w, { at: -60000, playing: false, seq: 2 })),
      (w, e) => e.applyState(song(w, { at: 4000, seq: 2 })),
      (w, e) => { e.pageReady = false; },
    ]) {
      const { w, e } = playingWorld();
      prep(w, e);
      w.clear();
      e.setNudgeMs(120);
      e.applyOffsetNow(true);
      assert.deepEqual(moveOps(w), []);
    }
  });
  // The scripted player's song is 600 s long; the end guard keeps seeks out of its last 1.5 s.
  test('no seek lands past the song\'s end: a tune change and the wall\'s rescue near it move nothing', () => {
    for (const [what, act] of [
      ['a +700 tune 2.1 s from the end', (e, w) => { e.setNudgeMs(700); w.advance(420); e.applyOffsetNow(true); }],
      ['the rescue 1.4 s from the end', (e, w) => { w.advance(700); e.onKickSeek(); }],
    ]) {
      const { w, e } = playingWorld({ sinceMs: 581900 });
      assert.ok(e.state.posAt(w.host()) < 598500, what + ': still short of the guard');
      act(e, w);
      assert.deepEqual(moveOps(w), [], what);
    }
  });
});

describe('a move owed to a load in flight', () => {
  // A new video loading mid-song that takes 3 s, then lands where the aim was when it was asked.
  function loading(id = OTHER) {
    const t = playingWorld();
    t.p.loadMs = 3000;
    t.e.applyState(song(t.w, { id, at: -30000, seq: 2 }));
    t.p.landOff = -150;
    t.w.clear();
    return t;
  }

  test('is said once, made after the new video plays and settles, then lands', () => {
    const { w, e, p } = loading();
    e.setNudgeMs(100);
    e.applyOffsetNow(true);
    e.setNudgeMs(150);
    e.applyOffsetNow(true);
    assert.deepEqual(moveOps(w), []);
    assert.equal(linesFrom(w, '🎬 a timing move waits').length, 1);
    w.advance(2999);
    assert.deepEqual(moveOps(w), [], 'not before the video plays');
    w.advance(3000);
    assert.deepEqual(linesFrom(w, '🎬 the timing move that waited for the load is made now').length, 1);
    assert.deepEqual(moveOps(w), [['rateNudge', 150, e.nudgeFlightId]]);
    w.advance(2000);
    assert.equal(p.drift(), 0);
  });

  // The singer's lead owed on a film is sought as it would have been at once; a tune is glided.
  test('on a film, a lead of 120 owed is sought in a fade once the new video plays; a tune of 120 is glided', () => {
    for (const [what, move, made] of [
      ['lead', (e) => e.setVoiceLeadMs(120), 'fadeSeek'],
      ['tune', (e) => { e.setNudgeMs(120); e.applyOffsetNow(true); }, 'rateNudge'],
    ]) {
      const { w, e } = loading(FILM);
      move(e);
      assert.deepEqual(moveOps(w), [], what);
      w.advance(6000);
      assert.equal(linesFrom(w, '🎬 the timing move that waited for the load is made now').length, 1, what);
      assert.equal(moveOps(w)[0]?.[0], made, what);
    }
  });

  test('a new state meanwhile drops it', () => {
    const { w, e } = loading();
    e.setNudgeMs(100);
    e.applyOffsetNow(true);
    e.applyState(song(w, { id: OTHER, at: -31000, seq: 3 }));
    w.advance(8000);
    assert.deepEqual(linesFrom(w, '🎬 the timing move that waited'), []);
  });
});

describe('the host\'s trim stays', () => {
  test('+40 and +10 from the wire each land where they were asked, and stay for the song', () => {
    const { w, e, p } = playingWorld();
    for (const trim of [40, 10]) {
      e.addTimelineTrim(trim);
      w.advance(1000);
      assert.equal(p.drift(), 0, `the player is on the target ${trim} ms further on`);
    }
    const nudges = moveOps(w).length;
    w.advance(20000);
    assert.equal(e.timelineTrimMs(), 50);
    assert.equal(p.drift(), 0);
    assert.equal(moveOps(w).length, nudges, 'no move after the trims');
  });

  test('a trim that comes while a glide is in the air is made as asked once that glide is down, not taken as drift', () => {
    const { w, e, p } = playingWorld();
    // A drift loop that sized its glides by this gain would move the trim 50 ms for 40.
    Object.assign(e.gain, { gain: 0.8, graded: 3, belief: 1 });
    e.setNudgeMs(100);
    w.advance(420);
    e.applyOffsetNow(true);
    const glide = e.nudgeFlightId;
    e.addTimelineTrim(40);
    assert.deepEqual(moveOps(w), [['rateNudge', 100, glide]], 'nothing more while the glide is in the air');
    w.advance(5000);
    assert.deepEqual(moveOps(w), [['rateNudge', 100, glide], ['rateNudge', 40, glide + 1]]);
    assert.equal(linesFrom(w, '🎯 the host\'s trim +40 ms is made in one move, once the glide').length, 1);
    assert.equal(p.drift(), 0);
  });

  test('once the host lays a new schedule without asking it again, a small trim walks home 10 ms a tick', () => {
    for (const [trim, walks] of [[40, true], [-55, true], [60, false]]) {
      const { w, e, p } = playingWorld();
      e.addTimelineTrim(trim);
      w.advance(9000);
      assert.equal(e.timelineTrimMs(), trim, `${trim}: asked on this schedule, kept past 8 s`);
      // The same place, laid again (a position of 0 would be the song started over).
      e.applyState(song(w, { pos: e.state.posAt(w.host()), seq: 2 }));
      const seen = [];
      for (let i = 0; i < 150; i++) {
        w.advance(100);
        if (seen.at(-1) !== e.timelineTrimMs()) seen.push(e.timelineTrimMs());
      }
      if (walks) {
        const steps = [trim];
        while (steps.at(-1) !== 0) steps.push(Math.sign(trim) * Math.max(0, Math.abs(steps.at(-1)) - 10) || 0);
        assert.deepEqual(seen, steps, `${trim}: 10 ms a tick toward 0, never past it`);
      } else {
        assert.deepEqual(seen, [trim], '60: out of the walk\'s reach');
      }
      w.advance(5000);
      assert.ok(Math.abs(p.drift()) <= 30, `${trim}: the drift loop keeps the player on the walked target`);
    }
  });

  test('a glide of a trim two readings find short is made up once, inside the deadband too, one heard late or read past its aim is not; a lead\'s landing is made up on either side, in the tight start too, and its make-up checked once', () => {
    const trim = ['the host\'s trim', (e) => e.addTimelineTrim(20)];
    const lead = ['the singer\'s lead', (e) => e.setVoiceLeadMs(20)];
    // The player moves by `reads` times each command `heardAfterMs` after it (never when null),
    // and by the command alone from the `exactFrom`th on; `moves`: the commands the move and its
    // landing send; `tight`: laid 4 s into a start.
    for (const [what, [move, make], heardAfterMs, moves, reads = 1, tight = false, exactFrom = Infinity] of [
      ['a trim never lands', trim, null, [20, 20]], ['a trim lands 1150 ms on', trim, 1150, [20]],
      ['a lead never lands', lead, null, [20, 20, 20]], ['a lead lands 1150 ms on', lead, 1150, [20]],
      ['a trim read 20 ms past its aim', trim, 0, [20], 2],
      ['a lead read 20 ms past its aim, its make-up 20 short', lead, 0, [20, -20, 20], 2],
      ['a lead read 20 ms past its aim, made up exactly', lead, 0, [20, -20], 2, false, 1],
      ['a lead in the tight start never lands', lead, null, [20, 20, 20], 1, true],
      ['a lead in the tight start read 20 ms past its aim', lead, 0, [20, -20], 2, true, 1],
    ]) {
      const { w, e, p } = playingWorld({ settle: !tight });
      if (tight) {
        w.advance(4000);
        w.clear();
      }
      p.honours = false; // the player's own glide moves nothing
      let n = 0;
      if (heardAfterMs !== null) {
        alsoOn(e.page, 'rateNudge', (command) => {
          const times = n++ >= exactFrom ? 1 : reads;
          w.timers.setTimeout(() => {
            p.shift += command * times;
          }, heardAfterMs);
        });
      }
      make(e);
      w.advance(6000);
      // (a player left off its aim is pulled in again later by the loop's own pull: the move's
      // and its landing's are the first)
      const sent = moveOps(w).map((o) => o.slice(0, 2));
      assert.deepEqual(sent.slice(0, moves.length), moves.map((ms) => ['rateNudge', ms]), what);
      if (exactFrom < Infinity) assert.equal(p.drift(), 0, what);
      assert.equal(linesFrom(w, '🎯 ' + move + ' lands').length, moves.length - 1, what);
    }
  });
});

describe('a lead moved again while its glide is in flight', () => {
  // The player delivers both glides whole, so it lands 20 ms past the second lead; the slip
  // watch reads its reference only there, and the make-ups of that landing are no time lost.
  // [the leads, how much more than asked the first make-up moves the player, the moves]
  test('its landing made up stays made up', () => {
    for (const [[first, second], over, moves] of [
      [[20, 30], 0, [20, 30, -20]],
      [[20, 10], 0, [20, 10, -20]],
      // The make-up lands 10 ms further back: its own make-up is no time lost either.
      [[20, 30], -10, [20, 30, -20, 10]],
    ]) {
      const { w, e, p } = playingWorld();
      alsoOn(e.page, 'rateNudge', (command) => {
        if (command === -20) w.timers.setTimeout(() => { p.shift += over; }, 80);
      });
      e.setVoiceLeadMs(first);
      w.advance(40);
      e.setVoiceLeadMs(second);
      w.advance(6000);
      const what = `${first} then ${second}, the make-up ${over} further`;
      assert.deepEqual(moveOps(w).map((o) => o.slice(0, 2)), moves.map((ms) => ['rateNudge', ms]), what);
      for (let t = 0; t < 9000; t += 100) {
        w.advance(100);
        assert.equal(p.drift(), 0, `${what}: ${t} ms after the make-ups\n${w.lines().join('\n')}`);
      }
    }
  });
});

describe('the landings hold the timeline report back', () => {
  const reported = (e) => e.timelineT0() !== P.MIN;

  test('a lead change while paused: no move, the reports wait for a reading in step after 400 ms', () => {
    const { w, e, p } = playingWorld();
    e.onState(PAUSED);
    w.advance(1000);
    w.clear();
    e.setVoiceLeadMs(120);
    assert.deepEqual(moveOps(w), []);
    assert.equal(reported(e), false);
    w.advance(1500);
    assert.equal(reported(e), false, 'paused: never measured');
    p.at(0);
    e.onState(PLAYING);
    w.advance(3000);
    assert.equal(reported(e), true);
  });

  test('a lead change that moved nothing is due 400 ms on: the first reading in step from then lands it', () => {
    for (const [beforeTickMs, held] of [[450, false], [350, true]]) {
      const { w, e, p } = playingWorld();
      const ticks = tickTimes(w);
      w.advance(700);
      e.onState(PAUSED);
      w.advance(ticks.at(-1) + 700 - beforeTickMs - w.clock.t);
      e.setVoiceLeadMs(120);
      p.at(0);
      e.onState(PLAYING);
      w.advance(beforeTickMs + 50);
      assert.equal(e.moves.reportsHeld(), held, `the change ${beforeTickMs} ms before a reading in step`);
    }
  });

  test('a lead change while paused lands after 6 s of a player that never comes in step', () => {
    const { w, e } = playingWorld();
    e.onState(PAUSED);
    e.setVoiceLeadMs(120);
    w.advance(5900);
    assert.equal(reported(e), false);
    w.advance(1100);
    assert.equal(reported(e), true);
  });

  // On a film, a glide that keeps the pitch after bent ones moves the sound away from the
  // player's clock, so a lead beyond what a film's glide bends is sought in a fade, which puts the
  // sound back on that clock; the video site's player, which never bends, glides.
  test('a lead change while playing is made at once, on a film a glide up to 25 ms, else a seek in a fade; the reports wait until it has landed', () => {
    for (const [lead, id, glide, settleMs] of [[25, FILM, true, 500], [26, FILM, false, 2200], [120, FILM, false, 2200],
      [120, undefined, true, 880]]) {
      const { w, e } = playingWorld({ id });
      e.setVoiceLeadMs(lead);
      const seek = glide ? null : fadeTo(e, w, e.seekLeadMs);
      assert.deepEqual(moveOps(w), [glide ? ['rateNudge', lead, e.nudgeFlightId] : seek], 'lead ' + lead);
      const due = e.suppressUntil;
      assert.equal(due, e.now() + settleMs, 'lead ' + lead);
      w.advance(due - e.now());
      assert.equal(reported(e), false, 'lead ' + lead + ': due, but not yet measured after it');
      w.advance(1500);
      assert.equal(reported(e), true, 'lead ' + lead);
    }
  });

  test('a full-screen change: in step 600 ms after it lands it; a player that stays 100 ms off holds it 4 s', () => {
    for (const [off, heldMs] of [[0, 600], [100, 4000]]) {
      const { w, e, p } = playingWorld();
      p.at(off);
      p.landOff = off;
      p.honours = off === 0;
      e.noteLayoutJolt();
      w.advance(heldMs - 100);
      assert.equal(reported(e), false, off + ' ms off: held');
      w.advance(1300); // the next tick lands it; new readings make the estimate
      assert.equal(reported(e), true, off + ' ms off: landed');
    }
  });
});

describe('the wall\'s rescue seek', () => {
  test('seeks onto the schedule in a fade, the tight start again, its own readings under a second excused', () => {
    const { w, e, p } = playingWorld({ before: (x) => x.setQuietAllowed(true) });
    p.landOff = 900; // the seek lands far off: the rescue's own doing for 4 s
    e.onKickSeek();
    const now = e.now();
    assert.deepEqual(moveOps(w), [fadeTo(e, w, 0)]);
    assert.deepEqual(linesFrom(w, 'merge rescue'), ['merge rescue: seek to schedule — tight start re-armed']);
    assert.equal(e.trackStartedAt, now);
    assert.equal(e.suppressUntil, now + 1400);
    assert.equal(e.lastLayoutJoltAt, now);
    w.advance(3900);
    assert.deepEqual(linesFrom(w, '🔇'), []);
    w.advance(800);
    assert.deepEqual(linesFrom(w, '🔇'), ['🔇 +900 ms out of step — silent until it is back in step']);
  });

  test('not on the audio-site page', () => {
    const { w, e } = playingWorld();
    e.setScPage(true);
    e.onKickSeek();
    assert.deepEqual(moveOps(w), []);
  });
});
