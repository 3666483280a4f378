// Starting a song on time, driven by node's fake timers: the early press, the press cost and the
// lead it teaches, the primed video put back in place, the priming safety, the story told eight
// seconds in, and the late load of a stage call's switch with its fade.

import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const P = require('../../../web/stage/priming.js');
const { UNKNOWN } = require('../../../web/stage/songstart.js');

const clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
};

beforeEach(() => mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 100000 }));
afterEach(() => mock.timers.reset());

// Moves the fake clock a millisecond at a time, so every timer fires at its own instant and sees
// that instant as now.
function run(ms) {
  for (let i = 0; i < ms; i++) mock.timers.tick(1);
}

// A player that primes until told, and the presses it was given: [at, late, lead].
function player(primingUntil = 0) {
  const p = { presses: [], plays: [], pending: 0 };
  p.ops = {
    priming: () => Date.now() < primingUntil,
    play: () => p.plays.push(Date.now()),
    notePress: (at, late, lead) => p.presses.push([at - 100000, late, lead]),
    pending: () => p.pending++,
  };
  return p;
}

describe('the press', () => {
  test('play goes out early by the learned lead, as far as the delay allows', () => {
    for (const [delay, lead, pressAt, used] of [
      [4500, 300, 4200, 300],
      [200, 300, 0, 200],
      [4500, 0, 4500, 0],
    ]) {
      mock.timers.setTime(100000);
      const p = player();
      const press = new P.StartPress(clock);
      assert.equal(press.lay(delay, lead, p.ops).anchorLocal, 100000 + delay);
      mock.timers.tick(0);
      run(pressAt - 1);
      assert.equal(p.presses.length, pressAt === 0 ? 1 : 0, 'nothing before ' + pressAt);
      run(1);
      assert.deepEqual(p.presses, [[pressAt, false, used]], `delay ${delay}, lead ${lead}`);
    }
  });

  test('a player still priming at the early press waits for the instant, then for its buffer', () => {
    const hotInTime = player(100000 + 4300);
    new P.StartPress(clock).lay(4500, 300, hotInTime.ops);
    run(4500);
    assert.deepEqual(hotInTime.presses, [[4500, false, 0]]);

    mock.timers.setTime(100000);
    const stillCold = player(100000 + 9000);
    new P.StartPress(clock).lay(4500, 300, stillCold.ops);
    run(4500);
    assert.deepEqual([stillCold.presses.length, stillCold.pending], [0, 1]);

    mock.timers.setTime(100000);
    const noLead = player(100000 + 9000);
    new P.StartPress(clock).lay(4500, 0, noLead.ops);
    run(4500);
    assert.deepEqual([noLead.presses.length, noLead.pending], [0, 1]);
  });

  test('a cancelled press never fires', () => {
    const p = player();
    const press = new P.StartPress(clock);
    press.lay(1000, 0, p.ops);
    press.cancel();
    mock.timers.tick(2000);
    assert.deepEqual(p.plays, []);
  });
});

describe('the press cost and the start lead', () => {
  test('a first clean cost is the lead, the next blends; a cost past belief is refused', () => {
    const steps = [
      [0, 260, 260, 'song start: play→motion 260 ms (lead applied 0) · next start lead 260 (was 0)'],
      [130, 300, 198, 'song start: play→motion 300 ms (lead applied 0) · next start lead 198 (was 130)'],
      [198, 198, 198, 'song start: play→motion 198 ms (lead applied 0) · next start lead 198'],
      [0, 0, 0, 'song start: play→motion 0 ms (lead applied 0) · next start lead 0'],
      [600, 2500, 700, 'song start: play→motion 2500 ms (lead applied 0) · next start lead 700 (was 600)'],
      [0, 2500, 700, 'song start: play→motion 2500 ms (lead applied 0) · next start lead 700 (was 0)'],
      [198, 2600, 198, 'song start: play→motion read 2600 ms — outside belief, not learned'],
      // Motion before the press is a reading gone wrong.
      [198, -1, 198, 'song start: play→motion read -1 ms — outside belief, not learned'],
    ];
    for (const [lead, cost, want, line] of steps) {
      const got = P.learnStartLead(lead, cost, 0);
      assert.deepEqual([got.leadMs, got.line], [want, line]);
    }
  });
});

// A story with its log, on the fake clock.
function story() {
  const lines = [];
  const s = new P.StartStory({ now: () => Date.now(), log: (l) => lines.push(l) });
  return { s, lines };
}
const fine = (t0, count = 8, spread = 40) => ({ count, t0, spread });

// Where a press landed, read once by the drift loop's first settled reading.
function landing() {
  const lines = [];
  const l = new P.PressLanding({ now: () => Date.now(), log: (line) => lines.push(line) });
  return { l, lines };
}

describe('where a press landed', () => {
  test('a press 60 ms early that lands 20 ms behind cost 80 ms, and the next lead blends it in', () => {
    const { l, lines } = landing();
    l.pressed(4, 100000, 60, false);
    mock.timers.tick(1400);
    assert.equal(l.read({ seq: 4, driftMs: -20 }, 60)?.leadMs, 68);
    assert.deepEqual(lines, ['song start: play→motion 80 ms (lead applied 60) · next start lead 68 (was 60)']);
    assert.equal(l.read({ seq: 4, driftMs: -20 }, 68), null, 'read once');
    // A restart of the same song (a seek's new schedule) is read the same way.
    l.pressed(5, Date.now(), 68, false);
    mock.timers.tick(1000);
    assert.deepEqual(l.read({ seq: 5, driftMs: 2 }, 68), { leadMs: 67, costMs: 66 });
  });

  // Costs of starts into a running route, as a busy machine reads them: a few ms, one now and
  // then tens of ms high, then a route that lastingly costs 40.
  test('a deck\'s start lead is the median of its last three costs: a stray one moves no later start, a lasting one is followed from its second start', () => {
    const { l, lines } = landing();
    let lead = 0;
    const leads = [];
    [6, 8, 55, 7, 9, 40, 42].forEach((cost, i) => {
      l.pressed(10 + i, Date.now(), lead, false, true, true);
      mock.timers.tick(1000);
      lead = l.read({ seq: 10 + i, driftMs: lead - cost }, lead).leadMs;
      leads.push(lead);
    });
    assert.deepEqual(leads, [3, 6, 8, 8, 9, 9, 40]);
    assert.equal(lines[2], 'song start: play→motion 55 ms (lead applied 6) · next deck start lead 8 (was 6)');
    // A page player's own lead still blends its costs in.
    l.pressed(20, Date.now(), 60, false);
    mock.timers.tick(1000);
    assert.equal(l.read({ seq: 20, driftMs: -20 }, 60).leadMs, 68);
  });

  test('a landing that a move, a stall or buffering disturbed, or that came ahead of its press, teaches nothing', () => {
    const cases = [
      ['a correction after the press', { correctedAt: 100001 }, undefined],
      ['a seek after the press', { seekAt: 100001 }, undefined],
      ['a stall after the press', { stalledAt: 100300 }, undefined],
      ['buffering 601 ms after the press', { bufferingAt: 100601 }, undefined],
      ['buffering 600 ms after the press', { bufferingAt: 100600 }, 80],
      ['a correction before the press', { correctedAt: 99000 }, 80],
      ['another schedule', { seq: 9 }, undefined],
      // Read, and refused: motion before the press.
      ['90 ms ahead of a press 60 ms early', { driftMs: 90 }, null],
    ];
    for (const [why, r, cost] of cases) {
      mock.timers.setTime(100000);
      const { l } = landing();
      l.pressed(4, 100000, 60, false);
      mock.timers.tick(1400);
      const got = l.read({ seq: 4, driftMs: -20, ...r }, 60);
      // undefined: nothing read; null: read and refused.
      assert.equal(got === null ? undefined : got.costMs, cost, why);
    }
    const { l } = landing();
    l.pressed(4, Date.now(), 60, true);
    assert.equal(l.read({ seq: 4, driftMs: -20 }, 60), null, 'a late press is not read');
  });

  test('a landing not read inside 3 s is let go with a word; the singer\'s lead drops it too', () => {
    const { l, lines } = landing();
    l.pressed(4, Date.now(), 60, false);
    mock.timers.tick(3000);
    l.expire({ count: 5, spread: 300 });
    assert.deepEqual(lines, []);
    mock.timers.tick(1);
    l.expire({ count: 5, spread: 300 });
    l.pressed(5, Date.now(), 60, false);
    l.dropForVoiceLead();
    l.dropForVoiceLead();
    assert.deepEqual(lines, [
      'song start: play→motion not read — no settled timeline inside 3000 ms (5 samples, spread 300)',
      "song start: play→motion not read — the singer's lead moved the player",
    ]);
  });
});

describe('the song-start story', () => {
  test('a primed start, pressed early, learned and locked, is told eight seconds after the press', () => {
    const { s, lines } = story();
    s.begin(12, 5000, false, UNKNOWN);
    s.scheduled(12, 105000);
    mock.timers.tick(3200);
    assert.equal(s.primeHot(), 3200);
    assert.equal(s.primeHot(), null, 'once a story');
    mock.timers.tick(1550);
    s.noteStartCommand(12, Date.now(), false, 250, 40, 0);
    s.noteStartCommand(12, Date.now() + 5, true, 0, 0, 0);
    mock.timers.tick(400);
    const pressAt = 104750;
    s.costRead(13, 99);
    s.costRead(12, 140);
    s.costRead(12, 150);
    // t0 against where 0:00 should have played: 35 ms behind, then 10 ms.
    s.noteSongProgress({ playing: true, fine: fine(105000 + 35), placeMs: Date.now() - 105000 });
    mock.timers.tick(4550);
    s.noteSongProgress({ playing: true, fine: fine(105000 + 10), placeMs: Date.now() - 105000 });
    s.noteSongProgress({ playing: true, fine: fine(105000), placeMs: Date.now() - 105000 });
    const r = { playing: true, movedAt: Date.now(), voiceLeadMs: 0, handsetMs: -40, trimNowMs: 12 };
    mock.timers.setTime(pressAt + 7999);
    assert.equal(s.maybeReport(r), null);
    mock.timers.tick(1);
    const told = s.maybeReport(r);
    assert.equal(
      told.describe(),
      'song start: primed in 3200 ms of 5000 (1800 ms to spare) · on schedule, play→motion 140 ms (lead applied 250) · first drift -35 ms · locked in 4.7 s · handset -40 ms, trim now +12',
    );
    assert.equal(told.seq, 12);
    assert.equal(s.maybeReport(r), null, 'told once');
  });

  test("a song the singer's lead touched tells no story", () => {
    for (const [on, during, line] of [
      [150, false, "song start not reported: the singer's lead moved this song on this PC (150 ms early now)"],
      [0, true, "song start not reported: the singer's lead moved this song on this PC (in step again now)"],
    ]) {
      const { s, lines } = story();
      s.begin(7, 4500, false, UNKNOWN);
      if (during) s.voiceLeadOn(7);
      s.noteStartCommand(7, Date.now(), false, 0, 0, 0);
      mock.timers.tick(9000);
      assert.equal(s.maybeReport({ playing: true, movedAt: Date.now(), voiceLeadMs: on, handsetMs: 0, trimNowMs: 0 }), null);
      s.maybeReport({ playing: true, movedAt: Date.now(), voiceLeadMs: on, handsetMs: 0, trimNowMs: 0 });
      assert.deepEqual(lines, [line]);
    }
  });

  test('a late start and a mid-song start', () => {
    const late = story().s;
    late.begin(5, 4500, false, -20);
    late.scheduled(5, 104500);
    mock.timers.tick(6000);
    late.noteStartCommand(5, Date.now(), true, 0, 0, 0);
    mock.timers.tick(8000);
    const told = late.maybeReport({ playing: true, movedAt: Date.now(), voiceLeadMs: 0, handsetMs: 0, trimNowMs: 0 });
    assert.equal(told.describe(), 'song start: not primed by the start (lead 4500 ms) · began 1500 ms late · NOT locked by the report · handset 0 ms, trim now 0, last song ended at -20');

    const mid = story().s;
    mid.begin(6, 0, false, UNKNOWN);
    mid.noteReactiveStart(6, Date.now(), 30000);
    mock.timers.tick(8000);
    const said = mid.maybeReport({ playing: false, movedAt: null, voiceLeadMs: 0, handsetMs: 0, trimNowMs: 0 });
    assert.deepEqual(said.toJSON(), { seq: 6, lu: 0, la: 0, hs: 0, tn: 0, st: 0, re: 1, ld: 0 });
  });
});

describe('priming', () => {
  test('a primed video far from its place is put there, twice at most', () => {
    const fixer = new P.PrimeFixer();
    const at = { scPage: false, primePosMs: 78800, playerPosMs: 0, lenMs: 240000, namedAt: 0, now: 700 };
    assert.equal(fixer.check({ ...at, now: 699 }), null, 'a reading too soon after the page named it');
    assert.equal(fixer.check(at), '🎯 the primed video plays at 0.0 s, asked for 78.8 s — put there (1 of 2)');
    assert.equal(fixer.check({ ...at, namedAt: null }), null, 'the next fix needs a reading after the jump');
    assert.equal(fixer.check(at), '🎯 the primed video plays at 0.0 s, asked for 78.8 s — put there (2 of 2)');
    assert.equal(fixer.check(at), null);
    fixer.reset();
    for (const [why, change] of [
      ['the audio-site page', { scPage: true }],
      ['a place near the start', { primePosMs: 2999 }],
      ['a player within 3 s of it', { playerPosMs: 75801 }],
      ["a place within 1 s of the video's end", { lenMs: 79800 }],
    ]) {
      assert.equal(fixer.check({ ...at, ...change }), null, why);
    }
    assert.equal(P.primeNear(78200, 78800), true);
    assert.equal(P.primeNear(78199, 78800), false);
  });

  test('a start pending over 5000 ms past its instant gives up the priming', () => {
    assert.equal(P.primeSafetyDue(true, 100000, 105000), false);
    assert.equal(P.primeSafetyDue(true, 100000, 105001), true);
    assert.equal(P.primeSafetyDue(false, 100000, 105001), false);
  });

  test('the not-starting watchdog says a song that never moved once, 8 s past its instant', () => {
    const w = { playing: true, anchorLocal: 100000, priming: false, unstarted: true, said: false, loadAt: null, now: 108000 };
    assert.equal(P.startWatchdogDue(w), true);
    for (const change of [{ now: 107999 }, { priming: true }, { unstarted: false }, { said: true }, { loadAt: 100001 }, { playing: false }]) {
      assert.equal(P.startWatchdogDue({ ...w, ...change }), false, JSON.stringify(change));
    }
    assert.equal(P.startWatchdogDue({ ...w, loadAt: 100000 }), true);
  });

  test('the recent loads keep the last six plausible ones', () => {
    let recent = [];
    for (const ms of [0, 900, 60001, 1100, 1300, 1200, 1000, 60000, 800]) recent = P.addPrime(recent, ms);
    assert.deepEqual(recent, [1100, 1300, 1200, 1000, 60000, 800]);
  });
});

describe('the late load of a stage call', () => {
  test('the budget from the recent loads', () => {
    for (const [loads, want] of [
      [[900, 1100, 1300], 2500],
      [[900], -1],
      [[2000, 2200, 0, 60000], 4060],
      [[4000, 5000], 4500],
    ]) {
      assert.equal(P.lateLoadBudget(loads), want, JSON.stringify(loads));
    }
  });

  test('the switch waits its budget out, fading from 400 ms before the load', () => {
    const plan = P.lateLoadPlan(5000, 0, P.lateLoadBudget([900, 1100, 1300]));
    assert.deepEqual(plan, { pressIn: 5000, waitMs: 2500, budgetMs: 2500, fadeFromMs: 2100 });
    assert.equal(
      P.lateLoadLine('enter', plan),
      "🎤 the karaoke version is loaded at this PC's own last moment: the music plays on 2500 ms more (its loads' budget 2500 ms; the start in 5000 ms)",
    );
    const did = [];
    const load = new P.LateLoad(clock);
    load.arm(plan, {
      duckPct: () => 80,
      volume: (pct) => did.push([Date.now() - 100000, pct]),
      load: () => did.push([Date.now() - 100000, 'load']),
      restore: () => did.push([Date.now() - 100000, 'restore']),
    });
    assert.equal(load.pending(), true);
    run(2099);
    assert.deepEqual(did, []);
    run(1000);
    assert.deepEqual(did, [[2100, 60], [2200, 40], [2300, 20], [2400, 0], [2500, 'load'], [2500, 'restore']]);
    assert.equal(load.pending(), false);
  });

  test('no budget, or under 600 ms to wait: the load goes at once; a cancel gives the duck back', () => {
    assert.equal(P.lateLoadPlan(5000, 0, -1), null);
    assert.equal(P.lateLoadPlan(3099, 0, 2500), null);
    assert.equal(P.lateLoadPlan(3399, 300, 2500), null, 'the press comes early by the start lead');
    assert.equal(P.lateLoadPlan(3400, 300, 2500).waitMs, 600);
    const did = [];
    const load = new P.LateLoad(clock);
    load.arm(P.lateLoadPlan(5000, 0, 2500), { duckPct: () => 100, volume: (v) => did.push(v), load: () => did.push('load'), restore: () => did.push('restore') });
    run(2200);
    load.cancel();
    mock.timers.tick(5000);
    assert.deepEqual(did, [75, 50, 'restore']);
  });
});
