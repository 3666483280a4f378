// The drift loop under node: the engine's own tick on fake timers, driving a scripted player that
// plays on the schedule until a test moves it, honours (or ignores) rate nudges, lands its seeks,
// stalls and buffers when told. The corrections, the breaker, wrong places, the back-off, storms,
// the stall catch-up, and the nudge flights that teach the gain and the verdict on speed.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { BUFFERING, FILM, P, PLAYING, VID, alsoOn, song, tickTimes, world } from './engine_fixture.mjs';

// A player whose place is the engine's target plus `off` ms. It reports its place every 100 ms as
// the stage page does, 50 ms out of phase with the ticks so a move a test makes is reported first (and its buffer every 500 ms when `runwayMs` is set). A rate nudge ends
// after a flight of |command| x 10 ms (a 1.1 speed) having moved the place by `moves(command)`,
// then reports done; a seek lands at `landOff` from the schedule (resetting the timeline as the
// page does when `jumpResets` is set). `stallFor(ms)` freezes the place. While the engine keeps it
// silent, its readings run `mutedMs` ahead of where it sounds, as the page's muted player keeps
// time on no sound at all.
function scripted(w, { durSec = 600 } = {}) {
  const e = w.engine;
  const p = {
    landOff: 0,
    jumpResets: false,
    clockReads: false,
    coarseAheadMs: 0, // how far the position reports sit ahead of the place
    mutedMs: 0,
    muted: false,
    runwayMs: -1,
    bufferEvery: 5, // reports between two buffer readings
    moves: (command) => command,
    nudges: [],
    sought: [], // [sec, the target and the engine's seek lead when asked]
    stallLeft: 0,
    stallFor(ms) {
      p.stallLeft = ms;
    },
    buffering() {
      e.onState(BUFFERING);
      e.onState(PLAYING);
    },
  };
  // The player keeps its own place when the engine's aim moves: off is read against the aim now.
  let shift = 0;
  Object.defineProperty(p, 'off', {
    get: () => shift - e.offsetMs(),
    set: (v) => {
      shift = e.offsetMs() + v;
    },
  });
  const target = () => e.state.posAt(w.host()) + e.offsetMs();
  const place = () => e.state.posAt(w.host()) + shift;
  const wrap = (name, act) => alsoOn(e.page, name, act);
  const land = () => {
    p.off = p.landOff;
  };
  wrap('loadVideo', () => w.timers.setTimeout(() => {
    land();
    e.onState(PLAYING);
    e.onPlayingId(VID);
  }, 1));
  wrap('seekNew', land);
  wrap('quietP', (on) => {
    p.muted = on === 1;
  });
  // The page resets the timeline as it jumps (here only when `jumpResets` is set).
  const jump = () => {
    if (p.jumpResets) e.onPosReset();
    land();
  };
  wrap('seekTo', (sec) => {
    p.sought.push([sec, target(), e.seekLeadMs]);
    jump();
  });
  wrap('fadeSeek', (sec) => {
    p.sought.push([sec, target(), e.seekLeadMs]);
    w.timers.setTimeout(jump, 75);
  });
  // The page resets the timeline as a flight starts and as it ends.
  wrap('rateNudge', (command, id) => {
    const flight = Math.abs(command) * 10;
    p.nudges.push(command);
    e.onPosReset();
    w.timers.setTimeout(() => {
      const moved = p.moves(command);
      p.off += moved;
      e.onPosReset();
      e.onNudgeDone(Math.abs(moved), flight, 0, id, Math.abs(moved));
    }, flight);
  });
  let tick = 0;
  const report = () => {
    if (e.state) {
      if (p.stallLeft > 0) {
        p.off -= 100;
        p.stallLeft -= 100;
      }
      const at = place() + (p.muted ? p.mutedMs : 0);
      if (p.runwayMs >= 0 && tick % p.bufferEvery === 0) e.onBuffered((at + p.runwayMs) / (durSec * 1000));
      e.onTime(at / 1000, durSec);
      e.onPos(at + p.coarseAheadMs, 1);
    }
    tick++;
    w.timers.setTimeout(report, 100);
  };
  w.timers.setTimeout(report, 50);
  // The page's own element read every 6 ms to the fraction of a ms, when `clockReads` is set.
  const clockRead = () => {
    if (e.state && p.clockReads) e.onClockRead(place());
    w.timers.setTimeout(clockRead, 6);
  };
  w.timers.setTimeout(clockRead, 3);
  return p;
}

// A song joined mid-way, its engine ticking, the player on the schedule `inMs` into the join
// (past the tight start by default), with the page's record cleared.
function joined({ inMs = 16000, pos = 60000, opts = {}, durSec, id = VID } = {}) {
  const w = world({ opts });
  const e = w.engine;
  const p = scripted(w, { durSec });
  e.start();
  e.applyState(song(w, { at: 0, pos, id }));
  w.advance(inMs);
  w.clear();
  return { w, e, p };
}

const lines = (w, re) => w.lines().filter((l) => re.test(l));

describe('the tick', () => {
  test('every 500 ms until 15 s after the start instant, every 700 ms after it', () => {
    const w = world();
    const e = w.engine;
    const times = tickTimes(w);
    const t0 = w.clock.t;
    e.start();
    e.applyState(song(w, { at: 3000 }));
    w.advance(3000 + 15000 + 2000);
    const gaps = times.slice(1).map((t, i) => [times[i] - t0, t - times[i]]);
    assert.deepEqual(gaps.filter(([at]) => at < 18000).map(([, gap]) => gap), gaps.filter(([at]) => at < 18000).map(() => 500));
    assert.deepEqual(gaps.filter(([at]) => at >= 18000).map(([, gap]) => gap), [700, 700]);
    assert.equal(times[0] - t0, 700);
  });
});

describe('the drift loop', () => {
  // A tune move voids the rate line, so the drift it leaves is a steady one from the start. Out of
  // the tight start (ticks 700 ms apart) the deadband is 30 ms and two strikes correct; in it
  // (500 ms apart) 22 ms and one. Inside the deadband, out of the tight start, four readings that
  // agree pull the player in.
  for (const [when, inMs, tickMs, drift, strikes] of [
    ['out of the tight start', 16000, 700, 31, 2],
    ['out of the tight start', 16000, 700, 30, 4],
    ['out of the tight start', 16000, 700, -6, 4],
    ['out of the tight start', 16000, 700, 5, null],
    ['out of the tight start', 16000, 700, -31, 2],
    ['in the tight start', 3000, 500, 23, 1],
    ['in the tight start', 3000, 500, -22, null],
  ]) {
    test(`a steady ${drift} ms ${when}: ${strikes ? 'a nudge on tick ' + strikes : 'never corrected'}`, () => {
      const { w, e, p } = joined({ inMs });
      e.setNudgeMs(-drift);
      // (in the tight start only as long as it lasts)
      for (let tick = 1; tick < (strikes || 20); tick++) {
        w.advance(tickMs);
        assert.deepEqual(p.nudges, [], 'tick ' + tick);
      }
      if (!strikes) {
        assert.deepEqual(w.named('fadeSeek'), []);
        return;
      }
      w.advance(tickMs);
      assert.deepEqual(p.nudges, [-drift]);
      w.advance(tickMs * 4);
      // (a place reported in seconds may come back a millisecond short)
      assert.ok(Math.abs(e.lastDriftMs) <= 1, 'back in step: ' + e.lastDriftMs);
    });
  }

  test('a gap inside the deadband is pulled in by its readings\' mean, at most once every 6 s', () => {
    const { w, e, p } = joined();
    const times = [];
    alsoOn(e.page, 'rateNudge', () => times.push(w.clock.t));
    // The player delivers half of each glide, and its readings wobble 20, 24, 22 ms ahead.
    p.moves = (command) => Math.trunc(command / 2);
    const wobble = [0, 4, 2];
    let i = 0;
    const reportsAt = e.onTime.bind(e);
    e.onTime = (cur, dur) => reportsAt(cur + wobble[i++ % 3] / 1000, dur);
    p.off = 20;
    w.advance(20000);
    // 20..24 ahead, then what the half-delivered glide left (10..14)
    const [first, second] = p.nudges;
    assert.ok(first <= -20 && first >= -24, 'the mean of four readings: ' + p.nudges);
    assert.ok(second <= -8 && second >= -14, 'again from what was left: ' + p.nudges);
    assert.ok(times[1] - times[0] >= 6000, 'six seconds apart: ' + (times[1] - times[0]));
    assert.deepEqual(w.named('fadeSeek'), [], 'never a seek');
    assert.ok(Math.abs(p.off) < 6, 'pulled in: ' + p.off);
  });

  // A gap a landing left was never a move the player's own clock saw: it is pulled in once the
  // fine estimate of that clock stands there too, by what that clock says, though the coarse
  // readings sit 5 ms behind it as they do on the stage page (7 ms ahead, read 2 ahead, was left
  // for a whole song; 7 behind, read 12 behind, was pulled 12); readings that sit to one side
  // while that clock stands on the schedule move nothing. A film's glide of a few ms lands (it
  // bends the pitch), so a film is pulled in from 3 ms, and under that bent out exactly by its
  // clock; the video site's player from 6.
  for (const [sits, readsAhead, pulled, id = VID] of [
    [12, 0, [-12]], [-9, 0, [9]], [0, 12, []], [7, -5, [-7]], [-7, -5, [7]], [4, -5, []],
    [4, -5, [-4], FILM], [-3, 0, [3], FILM], [2, -5, [-2], FILM],
  ]) {
    test(`a ${id === FILM ? 'film' : 'player'} ${sits} ms off since its timeline began, read ${readsAhead} ms further: ${pulled.length ? 'pulled in' : 'no move'}`, () => {
      const { w, e, p } = joined({ id });
      const reportsAt = e.onTime.bind(e);
      e.onTime = (cur, dur) => reportsAt(cur + readsAhead / 1000, dur);
      p.off = sits;
      e.onPosReset(); // its timeline starts again where it sits, as a seek's does
      w.advance(30000);
      assert.deepEqual(p.nudges, pulled);
    });
  }

  // Under the least pull a film's gap is bent out exactly where its own clock holds it steady
  // (each device's landing is its own, and two left under a few ms sat that far apart all song):
  // one glide of the gap, to a hundredth of a ms, and nothing after it. A gap under 0.3 ms, or on
  // a player that does not bend its pitch, is left. [ms it sits off, the glides asked]
  for (const [sits, pulled, id = FILM] of [
    [0.6, [-0.6]], [-1.4, [1.4]], [2.37, [-2.37]], [0.2, []], [2, [], VID],
  ]) {
    test(`a ${id === FILM ? 'film' : 'player'} ${sits} ms off by its own clock: ${pulled.length ? 'bent out exactly' : 'left'}`, () => {
      const { w, e, p } = joined({ id });
      p.off = sits;
      e.onPosReset();
      w.advance(30000);
      assert.deepEqual(p.nudges, pulled);
      assert.ok(Math.abs(p.off) < (pulled.length ? 0.01 : Math.abs(sits) + 0.01), 'ends ' + p.off + ' ms off');
    });
  }

  // Read every few ms to the fraction of a ms, the film's clock is bent out from 0.05 ms, by
  // those readings alone: the coarse reports 0.4 ms ahead of them (whole ms, one every 80 ms or
  // so on the stage page) are not in the mean, and the glide is asked as a make-up (bent gently).
  // The first make-up after a move comes from ten seconds of readings, and nothing after it in
  // the next twenty. [ms it sits off, ms the coarse reports sit further, the glides asked]
  for (const [sits, coarseAhead, pulled] of [[0.12, 0, [-0.12]], [-0.3, 0.4, [0.3]], [0.03, 0, []]]) {
    test(`a film ${sits} ms off by its clock read every few ms, its reports ${coarseAhead} ms further: ${pulled.length ? 'bent out exactly' : 'left'}`, () => {
      const { w, e, p } = joined({ id: FILM });
      const asked = [];
      alsoOn(e.page, 'rateNudge', (command, id, landing) => asked.push(landing));
      p.clockReads = true;
      p.coarseAheadMs = coarseAhead;
      p.off = sits;
      e.onPosReset();
      w.advance(11000);
      assert.deepEqual(p.nudges, pulled, 'within 11 s');
      w.advance(20000);
      assert.deepEqual(p.nudges, pulled);
      assert.deepEqual(asked, pulled.map(() => 'exact'));
      assert.ok(Math.abs(p.off) < (pulled.length ? 0.01 : Math.abs(sits) + 0.01), 'ends ' + p.off + ' ms off');
    });
  }

  // After a make-up of its own, the next waits for twenty seconds of that mean: ten of it wobble
  // by some 0.2 ms between two devices. [ms the film then sits off]
  for (const sits of [0.3, -0.1]) {
    test(`a film made up, then ${sits} ms off by its clock read every few ms: bent out after 20 s`, () => {
      const { w, e, p } = joined({ id: FILM });
      p.clockReads = true;
      p.off = 0.5;
      e.onPosReset();
      w.advance(11000);
      assert.deepEqual(p.nudges, [-0.5]);
      p.off = sits;
      e.onPosReset();
      w.advance(19000);
      assert.deepEqual(p.nudges, [-0.5], 'within 19 s');
      w.advance(2000);
      assert.deepEqual(p.nudges, [-0.5, -sits]);
    });
  }

  // In the tight start too, once ten seconds of its clock read every few ms are in: a start's
  // landing 1.2 ms off is made up before the fifteenth second; read only by its coarse reports it
  // waits for the tight start's end and twenty seconds of them.
  for (const [fine, pulled] of [[true, [-1.2]], [false, []]]) {
    test(`a film 1.2 ms off from its start, ${fine ? 'read every few ms: made up in its tight start' : 'read coarsely: left through its tight start'}`, () => {
      const { w, e, p } = joined({ id: FILM, inMs: 500 });
      p.clockReads = fine;
      p.off = 1.2;
      e.onPosReset();
      w.advance(13000);
      assert.deepEqual(p.nudges, pulled, w.lines().join(' | '));
    });
  }

  test('a film landed 2 ms off after its stall is left by the catch-up and bent out by its clock', () => {
    const { w, e, p } = joined({ id: FILM });
    e.setQuietAllowed(true);
    p.jumpResets = true;
    p.landOff = 2;
    w.advance(1500);
    e.onState(BUFFERING);
    p.stallFor(2000);
    w.advance(2000);
    p.nudges.length = 0;
    e.onState(PLAYING);
    w.advance(1500);
    assert.deepEqual(p.nudges, [], 'the catch-up glides nothing under 3 ms');
    assert.ok(Math.abs(p.off - 2) < 0.01, 'left ' + p.off + ' ms off');
    w.advance(24000);
    assert.deepEqual(p.nudges, [-2], w.lines().join(' | '));
    assert.ok(Math.abs(p.off) < 0.01, 'ends ' + p.off + ' ms off');
  });

  // A move inside the deadband goes out only on readings that agree with the player's own clock
  // where its fine estimate can tell: coarse readings 7 ms behind, while the clock's readings lag
  // for a few seconds by less than they do (two stretches of the slip watch agreeing on a small
  // loss) and the fine estimate, read from all of them, stands on the schedule, were pulled 7 ms
  // out and pulled back a minute later. [what, ms the coarse readings read behind, ms the clock's
  // readings lag and for how long, the glides in 10 s]
  for (const [what, readsBehind, lagMs, lagForMs, pulled] of [
    ['its clock 4 behind for 3 s: no move', 7, 4, 3000, []],
    ['its clock 7 behind all along: pulled in once the fine estimate stands there too', 7, 7, 10000, [7]],
  ]) {
    test(`read ${readsBehind} ms behind, ${what}`, () => {
      const { w, e, p } = joined();
      const from = w.clock.t;
      const timeAt = e.onTime.bind(e);
      e.onTime = (cur, dur) => timeAt(cur - readsBehind / 1000, dur);
      const posAt = e.onPos.bind(e);
      e.onPos = (ms, src) => posAt(ms - (w.clock.t - from < lagForMs ? lagMs : 0), src);
      w.advance(10000);
      assert.deepEqual(p.nudges, pulled, w.lines().join(' | '));
    });
  }

  // Out of the tight start a correction needs two readings in a row; they must say the same thing:
  // the readings of a player that did not move wobble, and a move on a reading that jumped to the
  // other side is undone by the next.
  for (const [readings, want] of [
    [[40, -40], []],
    [[40, 80], []],
    [[40, -40, -44], [44]],
    [[40, 44], [-44]],
    [[-40, -31], [31]],
  ]) {
    test(`readings ${readings.join(', ')} in a row: ${want.length ? 'a nudge of ' + want : 'no move'}`, () => {
      const { w, p } = joined();
      for (const off of readings) {
        p.off = off;
        w.advance(700);
      }
      assert.deepEqual(p.nudges, want);
    });
  }

  // A player under load loses a few milliseconds at a time, each too small for the stall watch,
  // while its coarse readings wobble more than that: its own clock's readings see the loss.
  for (const [lostMs, madeUp] of [[5, false], [12, true], [20, true]]) {
    test(`${lostMs} ms lost in a hiccup nobody reports, the coarse readings wobbling 14 ms: ${madeUp ? 'glided back within 3 s' : 'not made up'}`, () => {
      const { w, e, p } = joined();
      const wobble = [14, -14, 0];
      let i = 0;
      const reportsAt = e.onTime.bind(e);
      e.onTime = (cur, dur) => reportsAt(cur + wobble[i++ % 3] / 1000, dur);
      w.advance(3000);
      assert.deepEqual(p.nudges, []);
      p.off -= lostMs;
      w.advance(3000);
      const said = ['⏱ the player lost ' + lostMs + ' ms in stalls too small to report — made up'];
      assert.deepEqual(lines(w, /too small to report/), madeUp ? said : []);
      if (!madeUp) return;
      assert.deepEqual(p.nudges, [lostMs]);
      assert.equal(p.off, 0);
    });
  }

  // A player sitting inside the deadband when the singer's lead moves it: the glide takes the
  // old gap out with it, and that gap is no loss to make up (made up, it put the player back off
  // its aim by the gap, 15 ms further ahead of the room than the lead).
  // Two trims at once (on a lead of 110): the second glide replaces the first before it moved
  // the player.
  for (const [sits, was, leads] of [[15, 0, [40]], [20, 0, [150]], [-10, 0, [80]], [-5, 110, [120, 130]]]) {
    const lead = leads.at(-1);
    test(`a player ${sits} ms off its lead of ${was} put on ${leads.join(' then ')} ms: nothing made up after`, () => {
      const { w, e, p } = joined();
      if (was) {
        e.setVoiceLeadMs(was);
        w.advance(8000);
      }
      const before = p.nudges.length;
      // (the cut glide moves nothing)
      p.moves = (command) => (leads.length > 1 && command === leads[0] - was - sits ? 0 : command);
      p.off = sits;
      e.onPosReset(); // the page's timeline starts again where the player sits
      w.advance(2100);
      for (const ms of leads) e.setVoiceLeadMs(ms);
      w.advance(8000);
      assert.deepEqual(p.nudges.slice(before), leads.map((ms) => ms - was - sits));
      assert.equal(p.off, 0);
      assert.deepEqual(lines(w, /too small to report/), []);
    });
  }

  // Readings that come late read as time lost. A page too busy to take its readings on time reads
  // every one of them late: more than the deadband at once is no small stall. Where the player's
  // own clock, read from all its recent readings, puts it ahead of its place, it lost nothing
  // (made up, the 9 ms put a player 5 ms ahead 4 ms behind, moving the sound twice for nothing);
  // a player that stood on its place and lost as much is made up as before (the rows above).
  // [what, ms the player sits ahead since its timeline began, ms late, for how long]
  for (const [what, sits, lateMs, forMs] of [
    ['all 60 ms late for two seconds', 0, 60, 2000],
    ['9 ms late for two seconds from a player its own clock puts 5 ms ahead', 5, 9, 2500],
  ]) {
    test(`readings ${what} make no move`, () => {
      const { w, e, p } = joined();
      if (sits) {
        p.off = sits;
        e.onPosReset(); // its timeline starts again where it sits, as a seek's does
        w.advance(5000);
      }
      w.advance(3000);
      assert.deepEqual(p.nudges, []);
      const onPos = e.onPos.bind(e);
      e.onPos = (ms, src) => onPos(ms - lateMs, src);
      w.advance(forMs);
      e.onPos = onPos;
      w.advance(2000);
      assert.deepEqual(lines(w, /too small to report/), []);
      assert.deepEqual(p.nudges, []);
    });
  }

  test('a player moved 150 ms off behind the engine\'s back is nudged back, and the gain learned stays 1', () => {
    const { w, e, p } = joined();
    p.off = 150;
    w.advance(700 * 8);
    assert.deepEqual(p.nudges, [-150]);
    assert.equal(p.off, 0);
    assert.deepEqual(lines(w, /nudge delivered/), ['nudge delivered 100% (±0 ms noise, weight 100%) · gain now 100%']);
    assert.equal(e.gain.gain, 1);
  });

  // A mix armed on the song: within 4 s of its bar line the song is not moved (the DJ's ear
  // places the incoming song against it as heard, and the song's glide would be cut off when it
  // becomes the mix's tail); further off, or once the arming is gone, it is moved as ever.
  for (const [what, barInMs, during] of [
    ['due in 3.5 s is held until the mix is gone', 3500, []],
    ['due in 9 s is nudged back', 9000, [-150]],
  ]) {
    test(`a player 150 ms off with a mix armed on its song ${what}`, () => {
      const { w, e, p } = joined();
      const bar = w.clock.t + barInMs;
      let armed = true;
      e.page.mixArmedInMs = () => (armed ? bar - w.clock.t : null);
      p.off = 150;
      w.advance(3400);
      assert.deepEqual(p.nudges, during);
      armed = false;
      w.advance(700 * 8);
      assert.deepEqual(p.nudges, [-150]);
      assert.equal(p.off, 0);
    });
  }

  for (const [what, buffering, op] of [
    ['honouring speed: a seek inside a fade', false, 'fadeSeek'],
    ['buffering: a rate nudge (within 780)', true, 'rateNudge'],
  ]) {
    test(`-300 ms out of the tight start, ${what}`, () => {
      const { w, e, p } = joined();
      if (buffering) p.buffering();
      p.off = -300;
      w.advance(700 * 2);
      assert.equal(w.named(op).length, 1, JSON.stringify(w.ops));
      if (buffering) {
        assert.deepEqual(p.nudges, [300]);
        return;
      }
      // The target then, the learned lead and the fade's 75 ms.
      const [[sec, target, lead]] = p.sought;
      assert.equal(sec, (target + lead + 75) / 1000);
      assert.deepEqual(p.nudges, []);
    });
  }

  test('drifts +40, -44, +38: the third command is -19, halved by the breaker with the gain bypassed', () => {
    const { w, p } = joined();
    const after = [-44, 38, 0];
    p.moves = (command) => {
      const was = p.off;
      return after.shift() - was;
    };
    p.off = 40;
    w.advance(700 * 20);
    assert.deepEqual(p.nudges.map((c, i) => (i === 2 ? c : Math.sign(c))), [-1, 1, -19]);
    assert.deepEqual(lines(w, /breaker/), ['⚖ overshoot breaker: two matched reversals — halved, gain bypassed']);
  });

  test('the breaker matches a reversal of 0.6 to 1.4 times the last correction, and halves at the second', () => {
    for (const [second, third, halved] of [[-56, 56, true], [-57, 57, false], [-24, 24, true], [-23, 23, false],
      [-40, 56, true], [-40, 57, false], [-40, 24, true], [-40, 23, false], [-40, -40, false]]) {
      const b = new P.OvershootBreaker();
      assert.equal(b.feed(40), null);
      assert.equal(b.feed(second), null);
      assert.equal(b.feed(third), halved ? -Math.trunc(third / 2) : null, `40, ${second}, ${third}`);
    }
  });

  test('a tick past the tight start with a paused player: a paused reading, then the page plays', () => {
    const { w, e } = joined();
    e.onState(2);
    w.advance(700);
    assert.equal(w.named('play').length, 1);
    assert.equal(e.refusedPlays, 1);
  });
});

describe('a place no stall explains', () => {
  // A song joined 100 s in; 20 s later the player is found 80 s behind.
  test('80 s behind 20 s into the song: read again, then sought on the next tick', () => {
    const { w, e, p } = joined({ inMs: 20000, pos: 100000 });
    p.off = -80000;
    w.advance(700);
    assert.deepEqual(w.lines(), ['🎯 wrong place? -80000 ms — read again']);
    assert.deepEqual(w.named('seekTo'), []);
    w.advance(700);
    const [[sec, target, lead]] = p.sought;
    assert.equal(sec * 1000, target + lead);
    assert.deepEqual(w.lines().slice(1), [
      '🎯 wrong place: -80000 ms from the schedule, more than the 20 s the song has run — no stall explains it; seeking to the schedule now',
    ]);
    assert.equal(p.off, 0);
  });

  test('with a load pending only the back-off runs: no seek inside 15 s', () => {
    const { w, e, p } = joined({ inMs: 20000, pos: 100000 });
    p.off = -80000;
    e.loadPending = true; // a load went out and the page has not spoken since
    w.advance(700);
    assert.deepEqual(w.lines(), []);
    assert.equal(e.status, 'connection behind · -80 s');
    w.advance(14000);
    assert.deepEqual(w.named('seekTo'), []);
    assert.deepEqual(w.named('fadeSeek'), []);
  });

  test('2.6 s ahead on a smooth stream is a wrong place too: read twice, then sought', () => {
    const { w, p } = joined();
    p.off = 2600;
    w.advance(1400);
    assert.deepEqual(w.lines(), [
      '🎯 wrong place? +2600 ms — read again',
      '🎯 wrong place: +2600 ms from the schedule, ahead of it — no stall explains it; seeking to the schedule now',
    ]);
  });

  // A stall longer than the stopwatch fixes leaves a silent player seconds behind on a stream
  // that flows again: it is placed unheard, as a stall's catch-up places it, and heard within a
  // second of that seek on its place, its landing's gap as heard glided out.
  for (const [what, landsMs, mutedMs, glides] of [
    ['its seek lands 12 ms ahead', 12, 0, 1],
    ['its seek lands 40 ms behind', -40, 0, 1],
    ['its seek lands on its place, read 10 ms ahead while muted: no glide', 0, 10, 0],
  ]) {
    test(`a silent player 18 s behind on a smooth stream after a long stall: ${what}`, () => {
      const { w, e, p } = joined({ inMs: 30000, pos: 100000 });
      e.setQuietAllowed(true);
      p.landOff = landsMs;
      p.mutedMs = mutedMs;
      e.onState(BUFFERING);
      p.stallFor(18000);
      w.advance(18000);
      e.onState(PLAYING);
      p.nudges.length = 0;
      let soughtAt = 0;
      let heardAt = 0;
      alsoOn(e.page, 'fadeSeek', () => {
        if (soughtAt === 0) soughtAt = w.clock.t;
      });
      alsoOn(e.page, 'seekTo', () => {
        if (soughtAt === 0) soughtAt = w.clock.t;
      });
      alsoOn(e.page, 'quietP', (on) => {
        if (on === 0 && heardAt === 0) heardAt = w.clock.t;
      });
      w.advance(8000);
      const said = w.lines().join(' | ');
      assert.ok(soughtAt > 0 && heardAt > 0, said);
      assert.ok(heardAt - soughtAt <= 1000, 'heard ' + (heardAt - soughtAt) + ' ms after its seek: ' + said);
      assert.ok(Math.abs(p.off) <= 1, 'ends ' + p.off + ' ms off: ' + said);
      assert.equal(p.nudges.length, glides, 'glides ' + p.nudges.join(', ') + ': ' + said);
    });
  }

  test('4 s behind and stuttering 60 s in: one back-off seek per 15 s', () => {
    const { w, p } = joined({ inMs: 60000 });
    p.off = -4000;
    p.landOff = -4000; // the connection cannot keep up: every seek lands as far behind
    const seeks = [];
    for (let i = 0; i < 50; i++) {
      p.buffering();
      const before = w.named('seekTo').length;
      w.advance(1000);
      if (w.named('seekTo').length > before) seeks.push(w.clock.t);
    }
    assert.ok(seeks.length >= 2, String(seeks));
    for (let i = 1; i < seeks.length; i++) assert.ok(seeks[i] - seeks[i - 1] > 15000, String(seeks));
    assert.deepEqual(w.lines(), []);
  });
});

describe('a thin runway', () => {
  test('500 ms buffered: a starving stream said once after 5 s; a +100 ms correction waits, at most 25 s', () => {
    const { w, p } = joined();
    p.runwayMs = 500;
    p.off = 100;
    w.advance(6300);
    assert.deepEqual(lines(w, /not keeping up/), [
      '🌀 runway under 1000 ms for 5 s — this stream is not keeping up (corrections wait for buffer; the tier is the embed\'s to choose)',
    ]);
    assert.match(lines(w, /waiting for the buffer/)[0], /^🌀 runway \d+ ms — waiting for the buffer before correcting 100 ms$/);
    w.advance(18000);
    assert.deepEqual(p.nudges, []);
    w.advance(2800);
    assert.deepEqual(p.nudges, [-100]);
    assert.equal(lines(w, /not keeping up/).length, 1);
  });
});

describe('stalls', () => {
  // Three 300 ms stalls 5 s apart, each caught up by the stopwatch's measure.
  for (const [what, runway, held] of [['30 s of runway: declared, nothing held', 30000, false], ['runway unknown: held', -1, true]]) {
    test(`three stalls 5 s apart, ${what}`, () => {
      const { w, e, p } = joined();
      p.runwayMs = runway;
      w.advance(1000);
      for (let i = 0; i < 3; i++) {
        p.stallFor(300);
        w.advance(5000);
      }
      const storm = lines(w, /storm/);
      assert.equal(storm.length, 1, String(w.lines()));
      assert.match(storm[0], held
        ? /^🌀 stall storm #1: 3 stalls inside 8 s \(runway \?\) — holding every correction for 10 s and asking for a smaller stream$/
        : /^🌀 stall storm #1: 3 stalls inside 8 s \(runway (29\d\d\d|30000) ms\) — the buffer is long: no hold, each correction waits for its own runway as always$/);
      assert.equal(w.named('easeQuality').length, 1);
      assert.equal(lines(w, /^caught up 300 ms after a 300 ms stall$/).length, held ? 2 : 3);
      assert.equal(e.storm.holding(w.clock.t), held);
    });
  }

  // The hold is for a stream with too little buffered; the one it was declared on was read in the
  // stall. Read long since, the hold is over and the last stall is made up at once, not 10 s on.
  test('a storm held on an unknown runway ends once the buffer reads long again', () => {
    const { w, e, p } = joined();
    w.advance(1000);
    for (let i = 0; i < 3; i++) {
      p.stallFor(300);
      w.advance(5000);
    }
    assert.equal(lines(w, /storm #1/).length, 1, String(w.lines()));
    assert.ok(Math.abs(p.off + 300) <= 1, 'the third stall held: ' + p.off);
    p.runwayMs = 30000;
    w.advance(3000);
    assert.equal(e.storm.holding(w.clock.t), false);
    assert.equal(lines(w, /^🌀 the buffer holds \d+ ms again — the storm's hold is over$/).length, 1, String(w.lines()));
    assert.ok(Math.abs(p.off) <= 1, 'made up: ' + p.off);
  });

  test('a stall with too little runway is left to the drift loop once the buffer recovers', () => {
    const { w, p } = joined();
    p.runwayMs = 1000;
    p.bufferEvery = 1; // the buffer is read again as the music comes back
    w.advance(1000);
    p.stallFor(300);
    w.advance(400);
    assert.equal(lines(w, /stall/).length, 1);
    assert.match(lines(w, /stall/)[0], /^🌀 stall: 300 ms behind after a 300 ms stall, runway \d+ ms — the drift loop takes it once the buffer recovers$/);
    assert.deepEqual(p.nudges, []);
  });

  // The catch-up's runway: read as the music came back, it must hold the move plus 1000 ms for a
  // glide, plus 2500 ms for a seek (a player that takes no rate nudges).
  for (const [what, glides, runwayMs, want] of [
    ['300 behind, 1350 of runway: glides', true, 1350, 'glide'],
    ['300 behind, 1250 of runway: waits', true, 1250, 'wait'],
    ['300 behind, no glides, 2850 of runway: seeks', false, 2850, 'seek'],
    ['300 behind, no glides, 2750 of runway: waits', false, 2750, 'wait'],
  ]) {
    test(`stall catch-up: ${what}`, () => {
      const { w, e, p } = joined();
      e.verdict.capable = glides;
      p.runwayMs = runwayMs;
      p.bufferEvery = 1;
      w.advance(1000);
      p.nudges.length = 0;
      p.sought.length = 0;
      p.stallFor(300);
      w.advance(400);
      const got = p.nudges.length ? 'glide' : p.sought.length ? 'seek' : lines(w, /drift loop takes it/).length ? 'wait' : 'none';
      assert.equal(got, want, 'said: ' + w.lines().join(' | '));
    });
  }

  // A player silent out of step while its media stood still: the stopwatch's measure puts it
  // back by a seek as the media flows (a glide of 2 s would take 8 s, silent all along), and it is
  // heard again once two readings find it in step, inside a second of the media's return; the
  // gap the seek landed with is then glided out.
  test('a silent player\'s 2 s stall is sought back and heard again within 1 s of its media', () => {
    const { w, e, p } = joined();
    e.setQuietAllowed(true);
    p.landOff = -20;
    w.advance(1000);
    e.onState(BUFFERING);
    p.stallFor(2000);
    w.advance(2000);
    assert.deepEqual(w.named('quietP'), [['quietP', 1]], 'silent while it stood still');
    e.onState(PLAYING);
    const back = w.clock.t;
    let heardAt = 0;
    alsoOn(e.page, 'quietP', (on) => {
      if (on === 0 && heardAt === 0) heardAt = w.clock.t;
    });
    w.advance(3000);
    assert.deepEqual(p.sought.length, 1, 'one seek');
    assert.ok(heardAt > 0 && heardAt - back <= 1000, 'heard again ' + (heardAt - back) + ' ms after its media');
    assert.deepEqual(p.nudges, [20], 'the landing glided out once heard');
    assert.deepEqual(lines(w, /stall/), ['caught up 2000 ms after a 2000 ms stall']);
  });

  // A heard player whose stall left it out of step is silent at once and sought back unheard, on
  // the stopwatch's one measure; read again during a glide back, it stayed silent for 4.9 s. One
  // the stall left less far behind, or with nobody else to hear, is glided back aloud.
  // [what, the stall, another device heard, glides, seeks, silent]
  for (const [what, stallMs, othersHeard, glides, seeks, silent] of [
    ['400 ms with another device heard: silent at once, sought back, heard within 1 s', 400, true, [], 1, true],
    ['200 ms with another device heard: glided back aloud', 200, true, [200], 0, false],
    ['400 ms with nobody else heard: glided back aloud', 400, false, [400], 0, false],
  ]) {
    test(`a heard player's stall of ${what}`, () => {
      const { w, e, p } = joined();
      e.setQuietAllowed(true);
      e.setRoom(othersHeard, !othersHeard);
      w.advance(1500);
      p.stallFor(stallMs);
      w.advance(stallMs);
      const back = w.clock.t;
      let quietAt = 0;
      let heardAt = 0;
      alsoOn(e.page, 'quietP', (on) => {
        if (on === 1 && quietAt === 0) quietAt = w.clock.t;
        if (on === 0 && heardAt === 0) heardAt = w.clock.t;
      });
      w.advance(8000);
      const said = w.lines().join(' | ');
      assert.deepEqual([p.nudges, p.sought.length, quietAt > 0], [glides, seeks, silent], said);
      if (silent) assert.ok(quietAt - back <= 200 && heardAt - back <= 1000, 'silent ' + (quietAt - back) + ' to ' + (heardAt - back) + ' ms after the stall: ' + said);
      assert.ok(Math.abs(p.off) <= 1, 'back on its place: ' + p.off);
    });
  }

  // A player 400 ms ahead sought back by a correction that lands 20 ms behind.
  function soughtBack() {
    const { w, e, p } = joined();
    p.landOff = -20;
    p.off = 400;
    w.advance(1400);
    assert.equal(p.sought.length, 1, 'sought');
    return { w, e, p, sought: w.clock.t };
  }

  // The seek's own latency is what a silent seek lands off by; read out of step, it is sought
  // again at once by the gap it read, not glided or left to the strikes while the room waits.
  // A correction by a seek lands where the seek's latency takes it; the gap is glided out at its
  // first settled reading, not left inside the deadband for the pulls to find seconds later.
  test('a seek correction that lands 20 ms behind has its landing glided out at once', () => {
    const { w, e, p, sought } = soughtBack();
    w.advance(3000);
    assert.deepEqual(p.nudges, [20]);
    assert.equal(p.off, 0);
    assert.ok(w.clock.t - sought <= 3000 && e.lastPullAt - sought <= 2900, 'glided ' + (e.lastPullAt - sought) + ' ms after');
  });

  // Refused, it is no seek to time: the player playing on reaches the place it would have gone
  // to, and that would be learned as this player's seek latency.
  test('a correction seek the song\'s end refuses teaches the seek latency nothing', () => {
    const { w, e, p } = joined({ inMs: 16800, pos: 100200, durSec: 120 });
    const lead = e.seekLeadMs;
    p.off = 400;
    w.advance(1400);
    assert.deepEqual(p.sought, []);
    assert.equal(e.seekLeadMs, lead);
  });

  test('a landing read 7 ms behind by two coarse readings while its own clock stands on its place is not made up', () => {
    const { w, e, p } = soughtBack();
    w.advance(3000);
    assert.deepEqual(p.nudges, [20], 'the landing glided out');
    const timeAt = e.onTime.bind(e);
    e.onTime = (cur, dur) => timeAt(cur - 0.007, dur);
    w.advance(6000);
    assert.deepEqual(p.nudges, [20], w.lines().join(' | '));
  });

  // A seek the room hears (400 ms out, beyond a glide) on a player whose seeks cost 60 ms: it
  // leads by what a press of this player cost, as a start does, and its first settled reading
  // says what a seek costs, which the next seek leads by. [what, the press cost the start read,
  // the leads the seeks were given]
  for (const [what, pressMs, leads] of [
    ['after a start read a press cost of 60: it lands on its place', 60, [60]],
    ['with nothing read yet: it lands 340 ahead, and the seek that puts it back lands on its place', null, [400, 60]],
  ]) {
    test(`a heard seek ${what}`, () => {
      const { w, e, p } = joined();
      e.seekLeadMs = 400;
      e.pressCostMs = pressMs;
      const target = () => e.state.posAt(w.host()) + e.offsetMs();
      const given = [];
      alsoOn(e.page, 'fadeSeek', (sec) => {
        const lead = sec * 1000 - 75 - target();
        given.push(lead);
        w.timers.setTimeout(() => {
          p.off = lead - 60;
        }, 76);
      });
      p.off = -400;
      w.advance(8000);
      assert.deepEqual(given, leads, w.lines().join(' | '));
      assert.ok(Math.abs(p.off) <= 1, 'on its place: ' + p.off);
      assert.equal(e.seekLeadMs, 60, 'the next seek leads by what a seek costs');
    });
  }

  // A jump's cost (from the call until it plays on from its target) is what the first seek's lead
  // of 400 ms misses by: the page's own video element costs about 45 ms and says it buffers at
  // every jump. A landing ahead is sought back into what is loaded, however far; one behind on a
  // jump that buffered would chase the stream, unless the stream has that far loaded. The landing
  // says what a seek costs: the next one leads by that. Before any has landed, a press cost the
  // song's start read leads the first.
  for (const [what, costMs, buffers, runwayMs, pressMs, seeks] of [
    ['260 ms ahead is sought again by what it read, heard within 1 s of its media', 140, false, -1, null, 2],
    ['360 ms ahead, buffering as it jumps, is sought again by what it read, heard within 1 s of its media', 40, true, -1, null, 2],
    ['260 ms behind is not sought again while its jump still buffers', 660, true, -1, null, 1],
    ['80 ms behind, buffering as it jumps with 30 s loaded, is sought again by what it read, heard within 1 s', 480, true, 30000, null, 2],
    ['on its place when the start read a press cost of 60 ms: no seek again', 60, true, -1, 60, 1],
    ['30 ms behind when the start read a press cost of 60 ms is sought again by what it read', 90, false, -1, 60, 2],
  ]) {
    test(`a silent seek that lands ${what}`, () => {
      const { w, e, p } = joined();
      e.setQuietAllowed(true);
      e.pressCostMs = pressMs;
      p.runwayMs = runwayMs;
      const target = () => e.state.posAt(w.host()) + e.offsetMs();
      alsoOn(e.page, 'fadeSeek', (sec) => w.timers.setTimeout(() => {
        p.off = sec * 1000 - 75 - target() - (costMs - 76); // its cost of play from the call
        if (buffers) p.buffering();
      }, 76));
      e.seekLeadMs = 400;
      w.advance(1000);
      e.onState(BUFFERING);
      p.stallFor(2000);
      w.advance(2000);
      e.onState(PLAYING);
      const back = w.clock.t;
      let heardAt = 0;
      alsoOn(e.page, 'quietP', (on) => {
        if (on === 0 && heardAt === 0) heardAt = w.clock.t;
      });
      w.advance(3000);
      assert.equal(p.sought.length, seeks, w.lines().join(' | '));
      if (costMs > 400 && seeks === 1) return;
      assert.ok(Math.abs(p.off) <= 1, 'landed on its place: ' + p.off);
      assert.equal(lines(w, /^🎚 sound on/).length, 1, w.lines().join(' | '));
      assert.ok(heardAt - back <= 1000, 'heard again ' + (heardAt - back) + ' ms after its media');
      assert.deepEqual(p.nudges, [], 'no glide');
      assert.equal(e.seekLeadMs, Math.max(50, costMs), 'the next seek leads by what this one cost');
    });
  }

  // The catch-up puts the player back where it stood before the stall, as its own clock reads it,
  // not merely somewhere inside the deadband of the schedule: a landing a few ms off was heard
  // there, from where the player stood before, for the rest of the song. The host hears no place
  // of the landed player until it stands there again.
  // glides: how many after the media's return, the catch-up's own included. A film's glide bends
  // the pitch and lands within a millisecond, so there a smaller gap is put back too; and a film
  // plays on the page's own element, which keeps time on its sound while silent, so what it read
  // silent places it as soon as it is heard, not a fresh second of readings later.
  for (const [what, quiet, stallMs, sits, lands, muted, share, ends, glides, id = VID] of [
    ['silent, 5 ms ahead, its seek 5 behind: put back 5 ahead', true, 2000, 5, -5, 0, 1, 5, 1],
    ['silent, 5 ms ahead, its seek 12 behind: put back 5 ahead', true, 2000, 5, -12, 0, 1, 5, 1],
    ['silent, its seek 6 ms ahead, read 16 while muted: put back by what it reads once heard', true, 2000, 0, 6, 10, 1, 0, 1],
    ['heard, 5 ms ahead, its glides 3% short: made up to 5 ahead', false, 300, 5, 0, 0, 0.97, 5, 2],
    ['silent, its seek 5 ms ahead: left there', true, 2000, 0, 5, 0, 1, 5, 0],
    ['silent, its seek 5 ms ahead, read 15 while muted: left there', true, 2000, 0, 5, 10, 1, 5, 0],
    ['a film, silent, its seek 4 ms ahead: put back', true, 2000, 0, 4, 0, 1, 0, 1, FILM],
    ['a film, silent, its seek 5 ms ahead: put back as soon as it is heard', true, 2000, 0, 5, 0, 1, 0, 1, FILM],
  ]) {
    test(`a stall's catch-up, ${what}`, () => {
      const { w, e, p } = joined({ id });
      e.setQuietAllowed(quiet);
      p.jumpResets = true;
      p.landOff = lands;
      p.moves = (command) => Math.round(command * share);
      p.mutedMs = muted;
      p.off = sits;
      w.advance(1500);
      const told = e.listener;
      const reportedAt = [];
      e.listener = new Proxy({}, {
        get: (_, name) => (...args) => {
          if (name === 'onTimelineReport' && args[0] !== P.MIN) reportedAt.push(p.off);
          return told[name](...args);
        },
      });
      const heardAt = [];
      const glidedAt = [];
      alsoOn(e.page, 'quietP', (on) => on === 0 && heardAt.push(w.clock.t));
      alsoOn(e.page, 'rateNudge', () => glidedAt.push(w.clock.t));
      if (quiet) e.onState(BUFFERING);
      p.stallFor(stallMs);
      w.advance(stallMs);
      p.nudges.length = 0;
      e.onState(PLAYING);
      reportedAt.length = 0;
      w.advance(8000);
      assert.ok(Math.abs(p.off - ends) <= 1, 'ends ' + p.off + ' ms off: ' + w.lines().join(' | '));
      assert.equal(p.nudges.length, glides, 'glides ' + p.nudges.join(', '));
      assert.ok(reportedAt.length > 0 && reportedAt.every((off) => Math.abs(off - ends) <= 1),
        'reported at ' + reportedAt.join(', ') + ': ' + w.lines().join(' | '));
      if (id === FILM && quiet && glides > 0) {
        const late = glidedAt[glidedAt.length - 1] - heardAt[0];
        assert.ok(heardAt.length === 1 && late <= 600, 'put back ' + late + ' ms after it was heard');
      }
    });
  }

  test('a buffer read during the stall is no reason to wait: the stall is caught up at once', () => {
    const { w, e, p } = joined();
    w.advance(1000);
    p.stallFor(300);
    w.advance(150);
    e.onBuffered((e.currentPosMs() + 1000) / 600000); // starved, and read before the music came back
    w.advance(250);
    assert.deepEqual(lines(w, /stall/), ['caught up 300 ms after a 300 ms stall']);
  });
});

describe('the nudge flight', () => {
  // A flight in the air: +40 found out of the tight start, a -40 nudge asked, its report held back.
  function flying() {
    const { w, e, p } = joined();
    e.page.rateNudge = (command, id) => p.nudges.push([command, id]);
    p.off = 40;
    w.advance(1400);
    assert.equal(p.nudges.length, 1);
    w.clear();
    return { w, e, p, id: p.nudges[0][1] };
  }

  for (const [what, delivered, line] of [
    ['gave up at 10 of 40: torn', 10, 'nudge gave up at 10/40 ms after 200 ms — window torn, not graded'],
    ['gave up at 16 of 40: graded', 16, null],
  ]) {
    test(what, () => {
      const { w, e, id } = flying();
      e.onNudgeDone(delivered, 200, 1, id, delivered);
      assert.deepEqual(w.lines(), line ? [line] : []);
      assert.equal(e.nudgeGradeArmedAt !== 0, line === null);
      assert.equal(e.gain.torn, line ? 1 : 0);
      w.advance(700);
      assert.equal(lines(w, /nudge delivered/).length, line ? 0 : 1);
    });
  }

  test('a report with an old flight id changes nothing; none by the deadline is a lost flight', () => {
    const { w, e, id } = flying();
    e.onNudgeDone(40, 400, 0, id - 1, 40);
    assert.equal(e.nudgeDonePending, true);
    assert.equal(e.nudgeGradeArmedAt, 0);
    w.advance(40 * 4 + 2500 + 700);
    assert.deepEqual(lines(w, /lost/), ['nudge flight lost — window torn']);
    assert.equal(e.gain.torn, 1);
    e.onNudgeDone(40, 400, 0, id, 40);
    assert.equal(e.nudgeGradeArmedAt, 0, 'too late to be graded');
  });

  test('four clean nudges that barely moved: seeks for 45 s, then a speed glide again', () => {
    const { w, e, p } = joined();
    p.moves = (command) => Math.sign(command) * 5;
    // Out of step by 60 ms every 3 s, in 100 ms steps so the moment of the verdict is known.
    const kicked = (until) => {
      while (w.clock.t < until()) {
        if (w.clock.t % 3000 === 0) p.off = 60;
        w.advance(100);
      }
    };
    kicked(() => (e.rateCapable ? w.clock.t + 100 : 0));
    const noAt = w.clock.t;
    const said = lines(w, /⏩/);
    assert.equal(said.length, 1);
    assert.match(said[0], /^⏩ this player ignores speed changes \(5 ms moved on a \d+ ms command\) — seeking instead, will try again$/);
    assert.equal(p.nudges.length, 4);
    kicked(() => noAt + 44900);
    assert.equal(p.nudges.length, 4, 'seeks only for 45 s');
    assert.ok(w.named('fadeSeek').length >= 5);
    assert.equal(lines(w, /⏩/).length, 1);
    // Withdrawn by the first drift-loop pass after 45 s (a seek may still be settling then).
    kicked(() => (lines(w, /⏩/).length === 1 && w.clock.t < noAt + 50000 ? w.clock.t + 100 : 0));
    assert.deepEqual(lines(w, /⏩/).slice(1), ['⏩ trying a speed glide again']);
    assert.ok(w.clock.t >= noAt + 44900 && w.clock.t <= noAt + 48000, String(w.clock.t - noAt));
    kicked(() => w.clock.t < noAt + 54000 && p.nudges.length === 4 ? w.clock.t + 100 : 0);
    assert.equal(p.nudges.length, 5);
  });

  test('the page\'s rate ladder is written once as it says', () => {
    const { w, e } = joined();
    e.onRateInfo('0.25,0.5,1,1.25', 0);
    e.onRateInfo(undefined, 1);
    assert.deepEqual(w.lines(), [
      '🎚 rates: 0.25,0.5,1,1.25 · fine 1.05 honoured: no — coarse 1.25 steps',
      '🎚 rates: ? · fine 1.05 honoured: yes',
    ]);
  });
});

// Each threshold of the drift loop read on both sides of its edge: `run(x)` answers what the loop
// did with the setting x, and each case names what it must do there.
describe('the drift loop\'s thresholds', () => {
  // The reading after a steady advance in 100 ms steps, with `each()` before every step.
  const steps = (w, ms, each = () => {}) => {
    for (let t = 0; t < ms; t += 100) {
      each();
      w.advance(100);
    }
  };
  // The tick times from now on: a stall or a wrong place is placed against them.
  const nextTicks = (w) => {
    const times = tickTimes(w);
    return () => times;
  };
  const rows = [
    {
      what: 'the loop acts on the rate line 1400 ms ahead: a line rising 10 ms a second acts on 17, not 16',
      run(drift) {
        const { w, e, p } = joined();
        e.rateLine = { add() {}, reset() {}, predict: (d, horizon) => d + horizon / 100 };
        e.setNudgeMs(-drift);
        // (before four readings could pull a gap inside the deadband in)
        w.advance(700 * 3);
        return p.nudges.length > 0 ? 'corrected' : 'left';
      },
      cases: [[17, 'corrected'], [16, 'left']],
    },
    {
      what: 'a BUFFERING under 9 s ago rules a seek out: -300 is glided within 780 at 8.95 s, sought at 9.1 s',
      run(ageMs) {
        const { w, e, p } = joined();
        p.off = -300;
        steps(w, 1400, () => {
          e.lastBufferAt = w.clock.t - ageMs;
        });
        return p.nudges.length ? 'glide' : p.sought.length ? 'seek' : 'none';
      },
      cases: [[8850, 'glide'], [9100, 'seek']],
    },
    {
      what: 'behind by more than 10 s, 5 s into a stuttering song, is a wrong place; less is a connection behind',
      run(behindMs) {
        const { w, e, p } = joined({ inMs: 5000 });
        p.off = -behindMs;
        steps(w, 700, () => {
          e.lastBufferAt = w.clock.t; // never a smooth stream
        });
        if (lines(w, /wrong place/).length) return 'wrong place';
        return e.lastDriftMs === -behindMs ? 'behind' : 'not read';
      },
      cases: [[10100, 'wrong place'], [9900, 'behind']],
    },
    {
      what: 'a wrong place read again within 3 s is sought; later, it is a first reading again',
      run(gapMs) {
        const { w, e, p } = joined();
        const ticks = nextTicks(w);
        p.off = 2600;
        while (lines(w, /wrong place\?/).length === 0) w.advance(100);
        const first = ticks().at(-1);
        e.onState(BUFFERING);
        // Playing again just before the tick that reads it `gapMs` after the first reading.
        w.advance(first + gapMs - 100 - w.clock.t);
        e.onState(PLAYING);
        w.advance(200);
        return lines(w, /wrong place:/).length ? 'sought' : lines(w, /wrong place\?/).length === 2 ? 'read again' : w.lines().join(' | ');
      },
      cases: [[2800, 'sought'], [3500, 'read again']],
    },
    {
      what: 'in step for the veil: two readings in a row within 45 ms of a new state, told once',
      run(off) {
        const { w, e, p } = joined();
        e.applyState(song(w, { pos: e.state.posAt(w.host()), seq: 2 }));
        p.off = off;
        p.landOff = off;
        p.moves = () => 0; // the player stays where it is
        const told = [];
        for (let tick = 0; tick < 3; tick++) {
          w.advance(700);
          told.push(w.told('onInStep').length);
        }
        return told.join(',');
      },
      cases: [[45, '0,1,1'], [-45, '0,1,1'], [46, '0,0,0']],
    },
    {
      what: 'a stall is caught up when what it left behind is 0.4 times the stall up to the stall plus 400 ms',
      run([jumpMs, aheadMs]) {
        const { w, e, p } = joined();
        w.advance(1000);
        p.stallFor(500);
        w.advance(500);
        // As the music comes back the player makes up part of it by itself, or the party's place
        // has moved on besides (a trim the target sees and the stopwatch does not).
        p.off += jumpMs;
        e.aim.trim += aheadMs;
        w.advance(100);
        return lines(w, /^caught up/).join() || 'left';
      },
      cases: [[[290, 0], 'caught up 210 ms after a 500 ms stall'], [[310, 0], 'left'],
        [[0, 400], 'caught up 900 ms after a 500 ms stall'], [[0, 401], 'left']],
    },
    {
      what: 'a stall is glided back up to 1200 ms, sought beyond',
      run(stallMs) {
        const { w, e, p } = joined();
        w.advance(1000);
        e.onState(BUFFERING); // the drift loop waits while the player does
        p.stallFor(stallMs);
        w.advance(stallMs);
        e.onState(PLAYING);
        w.advance(100);
        return p.nudges.length ? 'glide ' + p.nudges : p.sought.length ? 'seek' : w.lines().join(' | ');
      },
      cases: [[1200, 'glide 1200'], [1300, 'seek']],
    },
    {
      what: 'a nudge is graded 350 ms after its done-report, at the first tick from then',
      run(reportBeforeTickMs) {
        const { w, e, p } = joined();
        const ticks = nextTicks(w);
        e.page.rateNudge = (command, id) => p.nudges.push([command, id]);
        p.off = 40;
        w.advance(1400);
        const tick = ticks().at(-1) + 700;
        w.advance(tick - reportBeforeTickMs - w.clock.t);
        p.off = 0;
        e.onNudgeDone(40, 400, 0, p.nudges[0][1], 40);
        w.advance(reportBeforeTickMs);
        return lines(w, /nudge delivered/).length ? 'graded' : 'later';
      },
      cases: [[350, 'graded'], [340, 'later']],
    },
  ];
  for (const { what, run, cases } of rows) {
    test(what, () => {
      for (const [x, want] of cases) assert.equal(run(x), want, `${what}: at ${x}`);
    });
  }
});
