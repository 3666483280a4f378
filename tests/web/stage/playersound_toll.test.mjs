// The rate nudge against a player that pays for every change of speed: Chromium keeps the pitch by
// stretching the sound, and the stretch's start sets the sound about 20 ms back whatever the
// speed or its length. The page learns that cost from a flight and holds the next speeds that much
// longer, or turns a small slow-down round, so each nudge moves the player by what was asked.
// The stage page's sound script runs in a context of its own on a clock moved by hand.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { WEB } from '../harness.mjs';

const TOLL_MS = 20;
const EVENT_LATENCY_MS = 30;
// How late the clock shows a change of speed: the sound queued at the old speed plays first.
const TAIL_MS = 120;

// Going back to keeping the pitch after a bend moves the sound ahead (4 to 8 ms recorded).
const UNBEND_MS = 6;

// A film player on a clock of its own: its place runs at its speed, each change of speed away
// from 1 costs TOLL_MS, and its rate event reaches the page EVENT_LATENCY_MS after the change;
// with a tail its clock takes up each change tailMs after it, with bufferMs at the start of its
// next sound buffer. One that bends can play a speed
// with its pitch bent, which costs nothing; the first stretch after a bend costs UNBEND_MS less.
function rig(tailMs = 0, bends = false, tolls = null, bufferMs = 0) {
  let t = 0;
  const timers = [];
  let seq = 0;
  const add = (fn, ms, every) => {
    const id = ++seq;
    timers.push({ id, at: t + Math.max(1, ms), fn, every });
    return id;
  };
  const clear = (id) => {
    const i = timers.findIndex((x) => x.id === id);
    if (i >= 0) timers.splice(i, 1);
  };
  const film = { pos: 10000, rate: 1, kept: true, unbend: false };
  let stretches = 0;
  const told = [];
  const ctx = {
    performance: { now: () => t },
    setTimeout: (fn, ms) => add(fn, ms, 0),
    setInterval: (fn, ms) => add(fn, ms, ms),
    clearTimeout: clear,
    clearInterval: clear,
    console,
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  vm.runInContext(readFileSync(join(WEB, 'stage/playersound.js'), 'utf8'), ctx);
  let sound = null;
  const player = {
    getCurrentTime: () => film.pos / 1000,
    setPlaybackRate(r) {
      const kept = film.kept;
      const takeUp = () => {
        if (r !== 1 && film.rate === 1 && kept) {
          const toll = tolls ? tolls[stretches++ % tolls.length] : TOLL_MS;
          film.pos -= toll - (film.unbend ? UNBEND_MS : 0);
          film.unbend = false;
        }
        film.rate = r;
      };
      if (tailMs > 0) add(takeUp, tailMs, 0);
      else if (bufferMs > 0) add(takeUp, bufferMs - (t % bufferMs), 0);
      else takeUp();
      add(() => sound.rateEvent(t, r), EVENT_LATENCY_MS, 0);
    },
    getAvailablePlaybackRates: () => [0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2],
    setPitchKept(on) {
      if (!bends) return null;
      const was = film.kept;
      if (on && !film.kept) film.unbend = true;
      film.kept = on;
      return was;
    },
    setVolume() {},
    mute() {},
    unMute() {},
  };
  sound = ctx.PlayerSound({
    player,
    isReady: () => true,
    videoSite: () => false,
    posReset() {},
    line() {},
    log() {},
    tell: (name, ...a) => told.push([name, ...a]),
    songIsFile: () => true,
    clearAutoMuted() {},
    fxShadow() {},
  });
  const run = (ms) => {
    const end = t + ms;
    while (t < end) {
      t += 1;
      film.pos += film.rate;
      for (const x of timers.filter((y) => y.at <= t)) {
        if (x.every) x.at += x.every;
        else clear(x.id);
        x.fn();
      }
    }
  };
  // What the film gained on the wall clock over one nudge (a press's landing when `landing`), and
  // the page's report of it.
  const nudge = (gainMs, id, landing = false) => {
    const from = film.pos - t;
    sound.rateNudge(gainMs, id, landing);
    run(4000);
    const done = told.filter((x) => x[0] === 'onNudgeDone' && x[4] === id);
    return { gained: film.pos - t - from, done: done[0] };
  };
  // Another owner of the element (the brake) leaves its pitch let go.
  const letGo = () => {
    film.kept = false;
  };
  return { nudge, letGo };
}

// Before any flight has taught it, a film's stretch is paid at the usual 20 ms.
test('the first flight lands on the usual cost and teaches the film\'s own; every later nudge lands where it was asked, either way', () => {
  const r = rig(0, false, [32]);
  const first = r.nudge(35, 'learn');
  assert.ok(Math.abs(first.gained - (35 - 12)) <= 3, 'before its cost is known the film gains ' + first.gained);
  for (const gain of [10, -10, -40, 60]) {
    const { gained, done } = r.nudge(gain, 'n' + gain);
    assert.ok(Math.abs(gained - gain) <= 4, `asked ${gain} ms, the film moved ${gained}`);
    assert.ok(done, 'reported ' + gain);
    const [, delivered, , gaveUp, , moved] = done;
    assert.equal(gaveUp, 0);
    // both in the engine's terms: along the side it asked for
    assert.ok(Math.abs(delivered - Math.abs(gain)) <= 4, `asked ${gain}: delivered ${delivered}`);
    assert.ok(Math.abs(moved - Math.abs(gain)) <= 4, `asked ${gain}: moved ${moved}`);
  }
});

// Read at the revert, the clock still owes the tail: the cost came out 4 ms high after a flight
// at 1.05, and a revert left to the next tick ran a flight at 1.25 up to 6 ms long; either put
// the next glides past their aim.
test('a clock that shows each speed late: the cost is read once the tail has played, so glides of any size land where asked', () => {
  const r = rig(TAIL_MS);
  r.nudge(35, 'learn');
  for (const gain of [150, -150, 60, -40, 150, 10]) {
    const { gained } = r.nudge(gain, 'n' + gain);
    assert.ok(Math.abs(gained - gain) <= 3, `asked ${gain} ms, the film moved ${gained}`);
  }
});

// Small glides bend the pitch and pay nothing; the stretched flight after an element left bending
// is asked the switch back's cost less and teaches no cost of its own, so the flights after it
// land too. The brake lets the pitch go behind the glides' back: the element says so.
for (const [what, moves] of [
  ['bends, a stretch after them and the stretches after that', [4, -6, 40, 40, -3, -40, -40, 10]],
  ['a stretch after the brake let the pitch go', [40, 'let go', 40, -40]],
]) {
  test(`a film that bends small glides: ${what} each land where asked`, () => {
    const r = rig(0, true);
    r.nudge(35, 'learn');
    for (const gain of moves) {
      if (gain === 'let go') {
        r.letGo();
        continue;
      }
      const { gained } = r.nudge(gain, 'n' + gain);
      assert.ok(Math.abs(gained - gain) <= 1.5, `asked ${gain} ms, the film moved ${gained}`);
    }
  });
}

// A stretch's start cost is not one figure: from one flight to the next it ran from 12 to 40 ms.
// Glides of up to 25 ms (a press's landing) bend, and land where asked whatever the stretch would
// have cost; one of 40 is still stretched, and lands only as near as its cost was learnt.
test('a film whose stretch costs 12 to 40 ms: its glides of up to 25 ms bend and land where asked', () => {
  const r = rig(0, true, [20, 40, 12, 30]);
  r.nudge(35, 'learn');
  for (const gain of [24, -24, 15, -12, 25, -18]) {
    const { gained } = r.nudge(gain, 'n' + gain);
    assert.ok(Math.abs(gained - gain) <= 1.5, `asked ${gain} ms, the film moved ${gained}`);
  }
});

// A fresh page's first song lands 45 to 100 ms late (no lead learnt yet) and its landing is glided
// before any flight has taught the stretch's cost: a press's landing bends whole, up to 150 ms (at
// up to 5 %, held at most 3 s), and lands where asked; the same glide not asked as a landing still
// stretches, and a landing of 160 too.
test('a film whose first flight is a press\'s landing of up to 150 ms: it bends and lands where asked', () => {
  for (const [gain, landing, bent] of [[55, true, true], [-90, true, true], [101, true, true], [-150, true, true],
    [55, false, false], [160, true, false]]) {
    // A first stretch that costs 40, twice what the page pays for it before it has learnt.
    const r = rig(0, true, [40, 20, 12, 30]);
    const { gained, done } = r.nudge(gain, 'first', landing);
    assert.ok(done, `asked ${gain}: reported`);
    const off = Math.abs(gained - gain);
    assert.ok(bent ? off <= 1.5 : off >= 10, `asked ${gain} (landing ${landing}), the film moved ${gained}`);
  }
});

// The drift loop's make-ups of a fraction of a ms, on a film that takes each speed only at the
// start of its next 10 ms sound buffer: bent by tenths of a percent they land within 0.02 ms of
// their aim; the same asked as glides bend at 1 % for 10 to 30 ms, and land up to a tenth off.
test('a film\'s make-ups of a fraction of a ms bend gently and land within a fiftieth of a ms, though it takes speeds a buffer late', () => {
  const gains = [0.12, -0.3, 0.77, -2.4, 0.05];
  const r = rig(0, true, null, 10);
  r.nudge(35, 'learn');
  const plain = gains.map((gain, i) => Math.abs(r.nudge(gain, 'g' + i).gained - gain));
  assert.ok(Math.max(...plain) > 0.05, 'glides land ' + plain.join(', ') + ' ms off');
  for (const [i, gain] of gains.entries()) {
    const { gained, done } = r.nudge(gain, 'x' + i, 'exact');
    assert.ok(done, `asked ${gain}: reported`);
    assert.ok(Math.abs(gained - gain) <= 0.02, `asked ${gain} ms as a make-up, the film moved ${gained}`);
  }
});
