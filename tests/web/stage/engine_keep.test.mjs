// Keeping the player going, through the controller on hand-driven time: the cure and the hammer for
// refused plays, the parked and ready watchdogs, the page reload and its stage memory, the idle
// guard's touch, the duck's steps and the titles.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { PAUSED, PLAYING, VID, song, world } from './engine_fixture.mjs';
const CURE = '🛑 play() ignored 3× in a row (YouTube\'s "continue watching?" prompt, most likely) — reloading the stream at the schedule';
const hammer = (why, n) => '🛑 reloading the player page (' + why + ') — page reload ' + n + ', asked of the app; a fresh player has no prompt to dismiss';

// A world whose stage memory is a plain object that keeps every write; its wall clock is the page
// clock plus 1.7e12 ms.
function kept(options = {}) {
  const store = {};
  const writes = [];
  const clockRef = {};
  const w = world({
    ...options,
    opts: {
      memory: { read: () => ({ ...store }), write: (f) => { writes.push(JSON.parse(JSON.stringify(f))); Object.assign(store, f); } },
      wallNowMs: () => 1.7e12 + clockRef.w.clock.t,
      ...options.opts,
    },
  });
  clockRef.w = w;
  return Object.assign(w, { store, writes });
}

// A song that started `ago` ms before the party's now, with the player on its place and moving.
function playing(w, ago = 20000) {
  const e = w.engine;
  e.applyState(song(w, { at: -ago }));
  e.onPlayingId(VID);
  e.onState(PLAYING);
  along(w, 3000);
  w.clear();
}

// Time goes by in 100 ms steps; a moving player reports its place on the schedule; a tick every
// 700 ms.
function along(w, ms, moving = true) {
  const e = w.engine;
  const end = w.clock.t + ms;
  while (w.clock.t < end) {
    w.advance(100);
    if (moving && e.state) {
      const place = e.state.posAt(w.host());
      e.onTime(place / 1000, 3600);
      e.onPos(place, 1);
    }
    if (w.clock.t % 700 === 0) e.tick();
  }
}

const reloads = (w) => w.told('onReloadStage').map((x) => x.slice(1));

describe('refused plays', () => {
  test('three refused plays reload the stream; three more inside the page reload\'s minute are asked silently until it is up', () => {
    // This frame is a page reload's product, made 2 s ago.
    const w = kept({ opts: { restored: { reloads: 1, reloadAgoMs: 2000 } } });
    const e = w.engine;
    playing(w);
    e.onState(PAUSED);
    along(w, 5600, false);
    assert.equal(w.named('play').length, 3, 'a paused player is asked to play every tick once it settled');
    assert.deepEqual(w.lines(), [CURE]);
    // The stream reload: the same video loaded afresh at the schedule.
    assert.equal(w.named('loadVideo').length, 1);
    assert.equal(w.named('loadVideo')[0][1], VID);
    assert.equal(e.deadReloads, 1);

    w.clear();
    e.onState(PAUSED);
    const minuteUp = e.lastPageReloadAt + 60000;
    along(w, minuteUp - e.now() - 100, false);
    assert.ok(w.named('play').length > 6, 'plays keep being asked');
    assert.deepEqual(w.lines().filter((l) => l.startsWith('🛑')), [], 'nothing written inside the minute');
    assert.deepEqual(reloads(w), []);
    // The count clears at each check, so the next check comes after three more plays.
    along(w, 6000, false);
    assert.deepEqual(w.lines().filter((l) => l.startsWith('🛑')), [hammer('play() ignored again after a stream reload', 2)]);
    assert.deepEqual(reloads(w), [['play() ignored again after a stream reload', 2]]);
  });

  test('five seconds of real motion start the ladder from the bottom again', () => {
    const w = kept();
    const e = w.engine;
    playing(w);
    e.onState(PAUSED);
    along(w, 5600, false);
    assert.deepEqual(w.lines(), [CURE]);
    e.onPlayingId(VID);
    e.onState(PLAYING);
    along(w, 7000);
    assert.equal(e.deadReloads, 0);
    w.clear();
    e.onState(PAUSED);
    along(w, 5600, false);
    assert.deepEqual(w.lines(), [CURE], 'a stream reload again, not the page');
    assert.deepEqual(reloads(w), []);
  });

  test('on the seek-only page a paused widget is only asked to play', () => {
    const w = kept({ opts: { scPage: true } });
    const e = w.engine;
    playing(w);
    e.onState(PAUSED);
    along(w, 10000, false);
    assert.ok(w.named('play').length >= 6);
    assert.deepEqual(w.lines().filter((l) => l.startsWith('🛑')), []);
  });
});

describe('the parked watchdog', () => {
  test('a player parked 45 s reloads the stream; parked on after it, the page after 60 s', () => {
    const w = kept();
    const e = w.engine;
    playing(w);
    // PLAYING by its own word, but the place never moves again.
    along(w, 45000, false);
    assert.deepEqual(w.lines(), []);
    along(w, 700, false);
    assert.deepEqual(w.lines(), ['parked 45s — reloading the stream at the schedule']);
    assert.equal(w.named('loadVideo').length, 1);
    w.clear();
    e.onState(PLAYING);
    along(w, e.lastParkedReloadAt + 60000 - e.now(), false);
    assert.deepEqual(reloads(w), []);
    along(w, 1400, false);
    assert.deepEqual(reloads(w), [['still parked after a stream reload', 1]]);
  });

  test('a state anchored under 15 s ago is not parked yet: only a player 45 s still past it is', () => {
    for (const [agoMs, parked] of [[15200, true], [14300, false]]) {
      const w = kept();
      const e = w.engine;
      playing(w);
      along(w, 45000, false);
      // The host lays the song again where it is, just before the watchdog's tick.
      e.applyState(song(w, { at: -agoMs, pos: 60000, seq: 2 }));
      along(w, 700, false);
      assert.equal(w.lines().some((l) => l.startsWith('parked')), parked, `anchored ${agoMs} ms ago`);
    }
  });

  test('a player that never moved, or a song under 15 s past its anchor, is not parked', () => {
    const w = kept();
    const e = w.engine;
    e.applyState(song(w, { at: -20000 }));
    e.onState(PLAYING);
    along(w, 120000, false);
    assert.deepEqual(w.lines().filter((l) => l.includes('parked')), []);
  });
});

describe('the page reload and the ready watchdog', () => {
  test('a page reload writes the stage memory, says its line, then asks; the engine drives on', () => {
    const w = kept();
    const e = w.engine;
    playing(w);
    e.reloadPage('a test');
    assert.deepEqual(w.writes.at(-1), { reloadAt: 1.7e12 + w.clock.t, reloads: 1, readyWaitMs: 20000, wantMusic: true });
    const told = w.events.filter((x) => x[0] === 'onDebugStatus' || x[0] === 'onReloadStage');
    assert.deepEqual(told, [['onDebugStatus', hammer('a test', 1)], ['onReloadStage', 'a test', 1]]);
    assert.equal(e.reloadWantsMusic, true);
    // No fresh frame came: this engine drives on, its ladder from the bottom.
    w.clear();
    e.onState(PAUSED);
    along(w, 5600, false);
    assert.deepEqual(w.lines(), [CURE]);
    assert.equal(w.named('loadVideo').length, 1);
  });

  test('a page that never says ready while music is wanted: reloads after 20, 40, 80, 120, then every 120 s', () => {
    const w = kept({ ready: false });
    const e = w.engine;
    const born = w.clock.t;
    e.applyState(song(w, { at: -5000 }));
    along(w, 450000, false);
    // Each reload on the first tick after its wait ran out (ticks are 700 ms apart).
    let last = born;
    const waits = [20000, 40000, 80000, 120000, 120000];
    const asked = w.writes.filter((x) => 'reloadAt' in x).map((x) => x.reloadAt - 1.7e12);
    assert.equal(asked.length, 5);
    asked.forEach((at, i) => {
      assert.ok(at - last > waits[i] && at - last <= waits[i] + 700, 'reload ' + (i + 1) + ' after ' + (at - last) + ' ms');
      last = at;
    });
    assert.deepEqual(reloads(w).map((r) => r[0]), [20, 40, 80, 120, 120].map((s) => 'the page never said ready in ' + s + ' s'));
    assert.deepEqual(w.writes.filter((x) => 'reloadAt' in x).map((x) => x.readyWaitMs), [40000, 80000, 120000, 120000, 120000]);
    // Ready at last: the wait and the wish go back, in the memory too.
    e.onReady();
    assert.deepEqual([w.store.readyWaitMs, w.store.wantMusic, e.pageReadyWaitMs], [20000, false, 20000]);
  });

  test('a fresh frame restored 5 s after its predecessor asked waits the restored wait, without a state', () => {
    for (const [readyWaitMs, fires] of [[20000, 20], [40000, 40]]) {
      const w = kept({ ready: false, opts: { restored: { readyWaitMs, reloads: 1, reloadAgoMs: 5000, freshFromReload: true, wantMusic: true } } });
      along(w, readyWaitMs, false);
      assert.deepEqual(reloads(w), [], 'not before ' + fires + ' s');
      along(w, 700, false);
      assert.deepEqual(reloads(w), [['the page never said ready in ' + fires + ' s', 2]]);
    }
  });

  test('no reload without music wanted: no state and no wish, or a state that is not playing ends the wish', () => {
    const alone = kept({ ready: false });
    along(alone, 60000, false);
    const stopped = kept({ ready: false, opts: { restored: { reloadAgoMs: 5000, freshFromReload: true, wantMusic: true } } });
    stopped.engine.applyState(song(stopped, { playing: false }));
    assert.equal(stopped.store.wantMusic, false);
    along(stopped, 60000, false);
    assert.deepEqual([reloads(alone), reloads(stopped)], [[], []]);
  });
});

describe('the idle guard', () => {
  test('one touch per 8 minutes of play: the shield lifted, the touch asked 50 ms later, the shield back 200 ms after', () => {
    const w = kept();
    const e = w.engine;
    const born = w.clock.t;
    playing(w);
    along(w, born + 480000 - w.clock.t);
    assert.deepEqual(w.named('shieldLift'), []);
    // The first tick more than 8 minutes after the engine was built.
    while (w.named('shieldLift').length === 0 && w.clock.t < born + 481000) along(w, 100);
    assert.deepEqual(w.named('shieldLift'), [['shieldLift', true]]);
    const liftedAt = w.clock.t;
    assert.ok(liftedAt > born + 480000);
    w.clear();
    w.advance(49);
    assert.equal(w.told('onIdleTouch').length, 0);
    w.advance(1);
    assert.deepEqual(w.told('onIdleTouch'), [['onIdleTouch', 1]]);
    assert.deepEqual(w.lines(), ['🫳 idle guard: touch 1 requested (YouTube pauses an untouched player after 30 min)']);
    w.advance(199);
    assert.deepEqual(w.named('shieldLift'), []);
    w.advance(1);
    assert.deepEqual(w.named('shieldLift'), [['shieldLift', false]]);
    // The next one a whole period later.
    w.clear();
    w.advance(50); // back on the ticks' 100 ms grid
    along(w, 481000);
    assert.deepEqual(w.told('onIdleTouch'), [['onIdleTouch', 2]]);
  });

  test('no touch while paused or on the seek-only page', () => {
    for (const sc of [false, true]) {
      const w = kept({ opts: { scPage: sc } });
      playing(w);
      if (!sc) w.engine.onState(PAUSED);
      along(w, 490000, sc);
      assert.deepEqual(w.named('shieldLift'), [], sc ? 'seek-only' : 'paused');
    }
  });
});

describe('the duck', () => {
  // What the page was handed, with when (ms after the ask).
  const handed = (w, from) => w.named('setDuck').map((o) => o[1]).map((v, i) => [v, w.duckAt[i] - from]);

  function ducking(options) {
    const w = kept(options);
    w.duckAt = [];
    const real = w.engine.page.setDuck;
    w.engine.page.setDuck = (pct) => {
      w.duckAt.push(w.clock.t);
      real(pct);
    };
    return w;
  }

  test('100 to 0 steps 75, 50, 25, 0 at 100 ms; 100 to 50: 75, 50; with now: at once', () => {
    for (const [to, now, want] of [
      [0, false, [[75, 0], [50, 100], [25, 200], [0, 300]]],
      [50, false, [[75, 0], [50, 100]]],
      [0, true, [[0, 0]]],
    ]) {
      const w = ducking();
      const t = w.clock.t;
      w.engine.setDuck(to, now);
      w.advance(1000);
      assert.deepEqual(handed(w, t), want, to + (now ? ' now' : ''));
      assert.deepEqual([w.engine.duckPct(), w.store.duck], [to, to]);
    }
  });

  test('a new value mid-fade turns from where it stands; now lands a fade on its way', () => {
    const w = ducking();
    const t = w.clock.t;
    w.engine.setDuck(0);
    w.advance(150);
    w.engine.setDuck(100);
    w.advance(1000);
    assert.deepEqual(handed(w, t), [[75, 0], [50, 100], [75, 200], [100, 300]]);
    w.clear();
    w.duckAt.length = 0;
    w.engine.setDuck(0);
    w.engine.setDuck(0, true);
    w.advance(1000);
    assert.deepEqual(w.named('setDuck').map((o) => o[1]), [75, 0]);
  });

  test('odd values are bounded or ignored; a page not ready gets the duck whole at its ready', () => {
    const w = ducking({ ready: false });
    const e = w.engine;
    for (const v of [NaN, 'x', Infinity, undefined]) e.setDuck(v);
    assert.deepEqual(w.writes, []);
    e.setDuck(-30.2);
    e.setDuck(50.4);
    assert.deepEqual(w.named('setDuck'), []);
    assert.deepEqual(w.writes, [{ duck: 0 }, { duck: 50 }]);
    e.onReady();
    assert.deepEqual(w.named('setDuck'), [['setDuck', 50]]);
    e.setDuck(170);
    w.advance(1000);
    assert.deepEqual(w.named('setDuck').map((o) => o[1]), [50, 75, 100]);
  });
});

describe('what the page says', () => {
  test('titles: one line of at most 160 units, once per video and words, video-site ids only', () => {
    const w = kept();
    const e = w.engine;
    const titles = () => w.told('onVideoTitle').map((x) => x.slice(1));
    const long = '  Part one\nPart two ' + 'x'.repeat(200);
    e.onVideoTitle(VID, long);
    const [[, sent]] = titles();
    assert.equal(sent.length, 160);
    assert.ok(sent.startsWith('Part one Part two x'));
    e.onVideoTitle(VID, long);
    e.onVideoTitle('sc:12345', 'Other');
    e.onVideoTitle('abc', 'Other');
    e.onVideoTitle(VID, ' \u0001\t ');
    assert.equal(titles().length, 1);
    // A pair of surrogates on the bound is kept whole or not at all.
    e.onVideoTitle('aaaaaaaaaaa', 'y'.repeat(159) + '😀');
    assert.equal(titles()[1][1], 'y'.repeat(159));
    e.onVideoTitle(VID, 'Renamed\u0007 song ');
    assert.deepEqual(titles()[2], [VID, 'Renamed song']);
  });

  test('the 513th video forgets the titles kept', () => {
    const w = kept();
    const e = w.engine;
    const id = (i) => String(i).padStart(11, 'v');
    for (let i = 0; i < 513; i++) e.onVideoTitle(id(i), 'T');
    e.onVideoTitle(id(0), 'T');
    e.onVideoTitle(id(512), 'T');
    assert.equal(w.told('onVideoTitle').length, 514);
  });

  test('the stream\'s quality, the wall\'s echo and the autoplay words', () => {
    const w = kept();
    const e = w.engine;
    for (const q of ['hd720', 'hd720', 'unknown', 'HD', 'a'.repeat(17), 'large']) e.onQuality(q);
    e.onMergeState('m'.repeat(200));
    e.onAutoMuted();
    e.onAutoUnmuted();
    e.onAutoPlaying();
    assert.deepEqual(w.lines(), [
      '📺 the stream: hd720 · the player\'s own choice, from its size and the connection',
      '📺 the stream: large (was hd720) · the player\'s own choice, from its size and the connection',
      'merge ' + 'm'.repeat(160),
    ]);
    assert.deepEqual(w.events.filter((x) => x[0].startsWith('onAuto')), [['onAutoMuted', true], ['onAutoMuted', false], ['onAutoPlaying']]);
  });
});
