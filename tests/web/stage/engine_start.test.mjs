// Starting a song and its end through the controller: the primed start pressed early by the learned
// lead, the story told eight seconds in through the listener in its wire form, the priming safety,
// the late load of a stage call's switch, and the past-end rule stopping a play.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { BUFFERING, FILM, PLAYING, VID, alsoOn, song, tickTimes, world } from './engine_fixture.mjs';
import { linesFrom, playingWorld } from './engine_aimplayer.mjs';

const KARAOKE = 'kkkkkkkkkkk';

// A primed start of VID 4500 ms ahead with a learned lead of 300: the buffer goes hot 900 ms in and
// the player parks at 0. Returns the press instant on the page clock.
function primedStart(w, memory) {
  const e = w.engine;
  e.setStartLeadMs(300);
  e.applyState(song(w, { at: 4500 }));
  e.onPlayingId(VID);
  w.advance(900);
  e.onState(PLAYING);
  assert.deepEqual([...e.recentPrimes], [900]);
  assert.deepEqual(JSON.parse(JSON.stringify(memory)), [{ primes: [900] }]);
  return w.clock.t - 900 + 4500 - 300;
}

// The player moving from `fromMs` at `motionAt`, read every 100 ms until `until`, the tick every
// 500 ms after `pressAt`.
function playFrom(w, pressAt, motionAt, until, fromMs = 0) {
  const e = w.engine;
  while (w.clock.t < until) {
    w.advance(100);
    const media = w.clock.t - motionAt + fromMs;
    if (media >= 0) {
      e.onTime(media / 1000, 200);
      e.onPos(media, 1);
    }
    if ((w.clock.t - pressAt) % 500 === 0) e.tick();
  }
}

// A song on an effects deck that tells its place 48 ms ahead of its sound, due 4.5 s from now: the
// world, its engine and the press instant on the page clock.
function deckStart({ planned, warm = true, id = VID }) {
  const w = world();
  const e = w.engine;
  e.page.startAhead = () => 48;
  e.page.deckWarm = () => warm;
  e.page.startPlanned = () => planned;
  e.applyState(song(w, { id, at: 4500 }));
  e.onPlayingId(id);
  e.onState(PLAYING);
  return { w, e, pressAt: w.clock.t + 4500 - 48 };
}

describe('a primed start through the controller', () => {
  test('play is pressed the learned lead early, and the story is told 8 s in with its keys', () => {
    const memory = [];
    const w = world({ opts: { memory: { write: (f) => memory.push(f) } } });
    const e = w.engine;
    const pressAt = primedStart(w, memory);
    w.clear();
    w.advance(pressAt - 1 - w.clock.t);
    assert.equal(w.named('play').length, 0);
    w.advance(1);
    assert.equal(w.named('play').length, 1);

    // Motion 280 ms after the press: 20 ms ahead of the instant, locked at the first settled tick.
    e.onState(PLAYING);
    playFrom(w, pressAt, pressAt + 280, pressAt + 8000);
    assert.ok(w.lines().includes('song start: play→motion 280 ms (lead applied 300) · next start lead 292 (was 300)'));
    assert.equal(e.startLeadMs(), 292);
    // The landing's 20 ms is glided out at once, not left for four readings to agree on; this
    // player does not follow a glide, so the two readings after it agree on the same 20 ms, made
    // up once more.
    assert.deepEqual(w.named('rateNudge').map((o) => o[1]), [-20, -20]);
    // The listener is handed the wire form itself: the bridge spreads it into its message.
    const told = w.told('onSongStart').map(([name, s]) => [name, { ...s }]);
    assert.deepEqual(told, [['onSongStart',
      { seq: 1, st: 1, ld: 4500, pr: 900, sl: 3600, co: 280, lu: 300, la: 0, lk: 700, fd: 20, hs: 0, tn: 0 }]]);
    e.tick();
    assert.equal(w.told('onSongStart').length, 1, 'told once');
  });

  test('a restart after a seek is read where it landed too: 40 ms late, and the next press comes earlier', () => {
    const memory = [];
    const w = world({ opts: { memory: { write: (f) => memory.push(f) } } });
    const e = w.engine;
    const pressAt = primedStart(w, memory);
    w.advance(pressAt - w.clock.t);
    e.onState(PLAYING);
    playFrom(w, pressAt, pressAt + 280, pressAt + 9000);
    assert.equal(e.startLeadMs(), 292);
    // The host seeks to 60 s, 2 s ahead: the same video jumps there and primes, parked at 60 s.
    e.applyState(song(w, { pos: 60000, at: 2000, seq: 2 }));
    e.onTime(60, 200);
    const again = w.clock.t + 2000 - 292;
    w.clear();
    w.advance(again - w.clock.t);
    assert.equal(w.named('play').length, 1, 'pressed the learned lead early');
    playFrom(w, again, again + 332, again + 3000, 60000);
    assert.ok(w.lines().includes('song start: play→motion 332 ms (lead applied 292) · next start lead 308 (was 292)'),
      w.lines().join('\n'));
    assert.equal(w.told('onSongStart').length, 0, 'a restart tells no story of its own');
  });

  test('a player that runs ahead of the party is pressed that much earlier by its own lead, never before the state came', () => {
    // [the anchor from now, what the page says it runs ahead, the press from now]: a deck's start
    // takes the deck's lead (40), a start on the page's own player the kept one (300).
    for (const [at, ahead, pressIn] of [[4500, 48, 4500 - 48 - 40], [4500, undefined, 4500 - 300], [30, 48, 0]]) {
      const w = world();
      const e = w.engine;
      const asked = [];
      e.page.startAhead = (upTo) => {
        asked.push(upTo);
        return ahead;
      };
      e.setStartLeadMs(300);
      e.deckLeadMsV = 40;
      const from = w.clock.t;
      e.applyState(song(w, { at }));
      e.onPlayingId(VID);
      e.onState(PLAYING);
      assert.deepEqual(asked, [at], 'asked once, with the time to the instant');
      w.advance(0);
      while (w.named('play').length === 0 && w.clock.t - from < at) w.advance(1);
      assert.equal(w.clock.t - from, pressIn, `anchor in ${at}, ahead ${ahead}`);
    }
  });

  test('a start on an effects deck learns a lead of its own and leaves the kept one as it was', () => {
    const w = world();
    const e = w.engine;
    e.page.startAhead = () => 48;
    e.page.deckWarm = () => true; // the route already runs: it sounded the song before
    e.setStartLeadMs(60); // a page player's start cost, as the native side gives it back
    e.applyState(song(w, { at: 4500 }));
    e.onPlayingId(VID);
    e.onState(PLAYING);
    const pressAt = w.clock.t + 4500 - 48;
    w.advance(pressAt - 1 - w.clock.t);
    assert.equal(w.named('play').length, 0, 'not pressed by the page players\' lead');
    w.advance(1);
    assert.equal(w.named('play').length, 1);
    // The deck moves 12 ms after the press and tells its place without the route's 48.
    playFrom(w, pressAt, pressAt + 12 + 48, pressAt + 9000);
    assert.ok(w.lines().includes('song start: play→motion 12 ms (lead applied 0) · next deck start lead 6 (was 0)'),
      w.lines().join('\n'));
    assert.equal(e.startLeadMs(), 60, 'the kept lead, told as "nl", is not the deck\'s');
    assert.equal(e.deckLeadMsV, 6);
    // The next start on a deck (a seek to 60 s) is pressed by the deck's lead.
    e.applyState(song(w, { pos: 60000, at: 2000, seq: 2 }));
    e.onTime(60, 200);
    e.onState(PLAYING);
    const again = w.clock.t + 2000 - 48 - 6;
    w.clear();
    w.advance(again - 1 - w.clock.t);
    assert.equal(w.named('play').length, 0);
    w.advance(1);
    assert.equal(w.named('play').length, 1);
  });

  // A deck start pressed in the render buffer its plan chose came in where the route's clocks put
  // it; the one reading of its position soon after put such starts 2 to 13 ms off either way,
  // and making that up moved the song off the party into the next mix's cut. A start into a
  // route that carried no song teaches the deck's lead nothing, but where it landed is made up:
  // left alone, one 8 ms late stayed so into the next cut.
  test('a deck start pressed in its planned render buffer is neither made up nor learned from; one pressed by its timer alone is both; one into a route that carried no song is made up only', () => {
    for (const [planned, warm, line, lead, nudge] of [
      [false, true, 'song start: play→motion 14 ms (lead applied 0) · next deck start lead 7 (was 0)', 7, 14],
      [true, true, 'song start: play→motion read 14 ms (lead applied 0) on an effects deck pressed in the render buffer its plan chose — where it landed is the plan\'s, not made up or learned', 0, undefined],
      [false, false, 'song start: play→motion 14 ms (lead applied 0) on an effects deck whose route carried no song when the start was asked — made up, not learned: the deck\'s lead is for a route already running', 0, 14],
    ]) {
      const { w, e, pressAt } = deckStart({ planned, warm });
      w.advance(pressAt - w.clock.t);
      playFrom(w, pressAt, pressAt + 14 + 48, pressAt + 3000);
      assert.ok(w.lines().includes(line), `planned ${planned}, warm ${warm}:\n${w.lines().join('\n')}`);
      assert.equal(e.deckLeadMsV, lead, `planned ${planned}, warm ${warm}`);
      assert.equal(w.named('rateNudge')[0]?.[1], nudge, `planned ${planned}, warm ${warm}\n${w.lines().join('\n')}`);
    }
  });

  // Through the middle of a blend the incoming song is heard as loud as the outgoing one, and a
  // glide there bends its pitch against it: a landing read then, or whose bend (14 ms: some
  // 480 ms) would still play then, is made up once the middle has passed, by the same gap. Away
  // from the middle it is made up at once.
  test('a deck start\'s landing read near the middle of the blend it comes in by is made up after it', () => {
    for (const [what, middleMs, at] of [
      ['no blend', null, 1000],
      ['the middle 2.1 s after the press: the bend is over 400 ms before it', 2100, 1000],
      ['the middle 1.8 s after the press: the bend would still play 400 ms before it', 1800, 2500],
      ['the middle 1.2 s after the press', 1200, 2000],
      ['the middle 300 ms before the landing is read', 700, 1500],
      ['the middle 500 ms before the landing is read', 500, 1000],
    ]) {
      const { w, e, pressAt } = deckStart({ planned: false });
      e.page.blendMiddleInMs = () => (middleMs === null ? null : pressAt + middleMs - w.clock.t);
      const nudges = [];
      alsoOn(e.page, 'rateNudge', (ms) => nudges.push([ms, w.clock.t - pressAt]));
      w.advance(pressAt - w.clock.t);
      playFrom(w, pressAt, pressAt + 14 + 48, pressAt + 3000);
      assert.deepEqual(nudges, [[14, at]], `${what}\n${w.lines().join('\n')}`);
    }
  });

  // The told places since a planned start's press put its landing where the room heard it to
  // about a millisecond; left where it came in (2 to 5 ms off now and then), the song carried
  // that into the next mix's cut. The one reading the drift loop takes is not what moves it.
  // Those told places sit within about half a ms of the room: an outgoing song left 2 to 3 ms
  // off under the bent pulls' 3 ms put the next cut that far off its bar line.
  test('a planned deck start read by its told places is made up by them from 2 ms on a film, and teaches nothing', () => {
    for (const [toldMs, nudge] of [[-8, 8], [4, -4], [-2, 2], [1, undefined]]) {
      const w = world();
      const e = w.engine;
      e.page.startAhead = () => 48;
      e.page.deckWarm = () => true;
      e.page.startPlanned = () => true;
      e.page.plannedLandingMs = () => toldMs;
      e.applyState(song(w, { id: FILM, at: 4500 }));
      e.onPlayingId(FILM);
      e.onState(PLAYING);
      const pressAt = w.clock.t + 4500 - 48;
      w.advance(pressAt - w.clock.t);
      // The one reading says 14 ms late; the told places say otherwise.
      playFrom(w, pressAt, pressAt + 14 + 48, pressAt + 3000);
      const line = 'song start: an effects deck pressed in the render buffer its plan chose came in ' + toldMs
        + ' ms off the party by its told places — made up by them where worth a pull, not learned';
      assert.ok(w.lines().includes(line), `told ${toldMs}:\n${w.lines().join('\n')}`);
      assert.equal(e.deckLeadMsV, 0, `told ${toldMs}`);
      assert.equal(w.named('rateNudge')[0]?.[1], nudge, `told ${toldMs}\n${w.lines().join('\n')}`);
    }
  });

  test('a song that reaches a frame before its party clock reads its lead once the clock is here', () => {
    let mapped = false;
    const w = world({ clockReady: false, opts: { hostNowMs: () => w.clock.t + (mapped ? 5000000 : 0) } });
    const e = w.engine;
    e.applyState(song(w, { at: 4500 }));
    w.advance(300);
    mapped = true;
    w.clockIsReady = true;
    e.tick();
    assert.equal(e.story.songLeadMs, 4200);
    assert.equal(e.trackStartedAt, w.clock.t + 4200, 'the tight start counts from the song\'s instant');
  });

  test('a song the singer\'s lead touched tells no story', () => {
    const memory = [];
    const w = world({ opts: { memory: { write: (f) => memory.push(f) } } });
    const pressAt = primedStart(w, memory);
    w.advance(pressAt - w.clock.t);
    w.engine.onState(PLAYING);
    w.engine.setVoiceLeadMs(120);
    w.engine.setVoiceLeadMs(0);
    playFrom(w, pressAt, pressAt + 280, pressAt + 9000);
    assert.equal(w.told('onSongStart').length, 0);
    assert.ok(w.lines().includes('song start not reported: the singer\'s lead moved this song on this PC (in step again now)'));
  });

  test('a primed place is fixed at most twice a schedule, and a new schedule earns two more', () => {
    const w = world();
    const e = w.engine;
    const fixes = () => w.lines().filter((l) => l.includes('put there')).map((l) => l.slice(-8));
    // The page names the video, and 700 ms later its player reads 0:00.
    const readsZero = (n) => {
      for (let i = 0; i < n; i++) {
        e.onPlayingId(VID);
        w.advance(700);
        e.onTime(0, 200);
      }
    };
    e.applyState(song(w, { pos: 80000, at: 4000 }));
    e.onState(PLAYING);
    readsZero(3);
    assert.deepEqual(fixes(), ['(1 of 2)', '(2 of 2)']);
    w.clear();
    e.applyState(song(w, { pos: 120000, at: 4000, seq: 2 }));
    readsZero(3);
    assert.deepEqual(fixes(), ['(1 of 2)', '(2 of 2)']);
  });

  test('a start still pending 5001 ms after its instant is forced to the party\'s place', () => {
    const w = world();
    const e = w.engine;
    e.applyState(song(w, { at: 2000 }));
    w.advance(2000); // still priming at the instant: the start waits for the buffer
    w.advance(5000);
    w.clear();
    e.tick();
    assert.equal(w.named('seekTo').length, 0, 'not at 5000 ms');
    w.advance(1);
    e.tick();
    const [seek] = w.named('seekTo');
    assert.equal(seek[1], (5001 + e.seekLeadMs) / 1000);
    assert.equal(w.named('play').length, 1);
    assert.deepEqual(w.ops.at(-1), ['unmuteP'], 'the priming\'s mute released last');
    assert.equal(e.priming, false);
  });
});

describe('a stage call\'s switch loads at this player\'s own last moment', () => {
  test('primes 900, 1100, 1300: the load waits 2500 ms, the music fading from 2100, then the duck back', () => {
    const w = world({ opts: { restored: { primes: [900, 1100, 1300] } } });
    const e = w.engine;
    e.applyState(song(w, { at: -10000 }));
    e.onState(PLAYING);
    e.onPlayingId(VID);
    w.clear();
    e.applyState(song(w, { id: KARAOKE, kv: VID, kp: 1, at: 5000, seq: 2 }));
    assert.deepEqual(w.lines(), ['🎤 the karaoke version is loaded at this PC\'s own last moment: the music plays on '
      + '2500 ms more (its loads\' budget 2500 ms; the start in 5000 ms)']);
    assert.equal(e.lateLoadPending(), true);
    w.advance(2099);
    assert.deepEqual(w.ops, []);
    w.advance(400);
    assert.deepEqual(w.named('setDuck').map((o) => o[1]), [75, 50, 25, 0]);
    assert.equal(w.named('loadVideo').length, 0);
    w.advance(1);
    assert.deepEqual(w.named('loadVideo'), [['loadVideo', KARAOKE, 0, 2]]);
    assert.deepEqual(w.named('setDuck').map((o) => o[1]), [75, 50, 25, 0, 100]);
    assert.deepEqual(w.told('onLateLoad'), [['onLateLoad', 2, w.clock.t + 2500]]);
    assert.equal(e.lateLoadPending(), false);
  });

  test('a duck on its way when the fade begins: the fade goes from the duck asked and the steps stop', () => {
    const w = world({ opts: { restored: { primes: [900, 1100, 1300] } } });
    const e = w.engine;
    e.applyState(song(w, { at: -10000 }));
    e.onState(PLAYING);
    e.onPlayingId(VID);
    e.applyState(song(w, { id: KARAOKE, kv: VID, kp: 1, at: 5000, seq: 2 }));
    w.advance(2050);
    w.clear();
    e.setDuck(40, false);
    w.advance(449);
    assert.deepEqual(w.named('setDuck').map((o) => o[1]), [75, 30, 20, 10, 0]);
    w.advance(1);
    assert.deepEqual(w.named('setDuck').map((o) => o[1]), [75, 30, 20, 10, 0, 40]);
  });

  test('a reset calls the wait off and gives the duck back', () => {
    const w = world({ opts: { restored: { primes: [900, 1100, 1300] } } });
    const e = w.engine;
    e.applyState(song(w, { at: -10000 }));
    e.onState(PLAYING);
    e.applyState(song(w, { id: KARAOKE, kv: VID, kp: 1, at: 5000, seq: 2 }));
    w.advance(2200);
    w.clear();
    e.reset();
    assert.deepEqual(w.named('setDuck'), [['setDuck', 100]]);
    w.advance(5000);
    assert.equal(w.named('loadVideo').length, 0);
  });
});

describe('the song\'s end through the controller', () => {
  // VID playing 10 s in, its length of 200 s read over 3 s.
  function lengthKnown() {
    const w = world();
    const e = w.engine;
    e.applyState(song(w, { at: -10000 }));
    e.onState(PLAYING);
    e.onPlayingId(VID);
    e.onTime(10, 200);
    w.advance(3000);
    e.onTime(13, 200);
    w.clear();
    return w;
  }

  test('a place past the end is refused, held on the next tick, said after 2 s, and played once the clock is right', () => {
    const w = lengthKnown();
    const e = w.engine;
    e.applyState(song(w, { pos: 198000, at: -1000, seq: 2 }));
    assert.equal(w.named('seekNew').length + w.named('play').length + w.named('loadVideo').length, 0);
    assert.deepEqual(w.named('pause'), [], 'one reading holds nothing');
    assert.ok(w.lines().includes('⏭ past the song\'s end? the party asks for 199 s of a 200 s song — read again'));

    w.advance(700);
    e.tick();
    assert.equal(w.named('pause').length, 1);
    assert.equal(e.status, 'past this song\'s end — holding for the next');
    e.onState(2);
    w.advance(1300);
    e.tick();
    assert.equal(w.told('onTrackEnded').length, 0);
    w.advance(700);
    e.tick();
    e.tick();
    assert.deepEqual(w.told('onTrackEnded'), [['onTrackEnded', 2, VID, 200000]]);

    // The party's clock corrected by 10 s: the place is inside the song again.
    const host = e._hostNowFn;
    e._hostNowFn = () => host() - 10000;
    w.clear();
    e.tick();
    assert.ok(w.lines().includes('⏭ the party\'s place is inside the song again — playing it'));
    assert.equal(w.named('play').length, 1);
  });

  test('a seek to 1501 ms before the end goes out; 1499 ms before is refused', () => {
    for (const [before, sent] of [[1501, true], [1499, false]]) {
      const w = lengthKnown();
      const e = w.engine;
      // A mid-song start seeks to the place plus the seek lead.
      e.applyState(song(w, { pos: 200000 - before - e.seekLeadMs, at: 0, seq: 2 }));
      assert.equal(w.named('seekNew').length === 1, sent, `${before} ms before the end`);
    }
  });
});

describe('a seek lands as a song\'s start lands', () => {
  // The party seeks the song playing to 60 s, 800 ms ahead: the player is primed there and pressed
  // the learned lead early; its press lands 20 ms late.
  function seekWorld({ allowed = false, id } = {}) {
    const { w, e, p } = playingWorld({ before: (en) => en.setQuietAllowed(allowed), id });
    e.setStartLeadMs(40);
    p.landOff = -20;
    const nudges = [];
    alsoOn(e.page, 'rateNudge', (command) => nudges.push([w.clock.t, command]));
    return { w, e, p, nudges };
  }

  test('its landing is read at the first tick once it has settled, learned and glided out', () => {
    const { w, e, nudges } = seekWorld();
    // Laid just after a cruising tick, so that one comes 400 ms after the settle.
    const ticks = tickTimes(w);
    w.advance(700);
    w.advance(ticks.at(-1) + 1 - w.clock.t);
    // Its stream already runs: settled 450 ms after the instant.
    const settled = w.clock.t + 800 + 450;
    e.applyState(song(w, { pos: 60000, at: 800, seq: 2 }));
    w.advance(4000);
    assert.ok(w.lines().some((l) => /^song start: play→motion \d+ ms \(lead applied 40\)/.test(l)), w.lines().join('\n'));
    assert.equal(nudges.length, 1, 'one glide: ' + nudges);
    assert.equal(nudges[0][1], 20);
    assert.ok(nudges[0][0] - settled <= 250, 'read ' + (nudges[0][0] - settled) + ' ms after it settled');
  });

  test('a landing outside the deadband is glided out on its own reading, though the next wobbles inside it', () => {
    for (const [landOff, wobble] of [[-40, 15], [36, -12]]) {
      const { w, e, p, nudges } = seekWorld();
      p.landOff = landOff;
      // The readings after the landing's own wobble back inside the deadband.
      const say = e._say.bind(e);
      e._say = (line) => {
        say(line);
        if (line.startsWith('song start: play→motion')) p.shift += wobble;
      };
      e.applyState(song(w, { pos: 60000, at: 800, seq: 2 }));
      w.advance(4000);
      assert.equal(nudges[0]?.[1], -landOff, `landed ${landOff}: ${nudges}\n${w.lines().join('\n')}`);
    }
  });

  test('a landing is read by the player\'s own clock, not by a coarse reading that wobbles', () => {
    // [where the press lands, how far the coarse readings lie while the landing waits to be read,
    // the glides]: the readings the page reports all along (the fine estimate's) say where it
    // landed; one coarse reading 15 ms off either way moved a player on its place out by as much,
    // or left one 20 ms late where it was.
    const table = [
      [-20, 0, [20]],
      [-20, 15, [20]],
      [-20, -15, [20]],
      [0, 12, []],
      [0, -12, []],
    ];
    for (const [landOff, lie, made] of table) {
      const { w, e, p, nudges } = seekWorld();
      p.landOff = landOff;
      const tick = e.tick.bind(e);
      e.tick = () => {
        if (e.pressLanding.pending !== null) e.onTime((p.place() + lie) / 1000, 600);
        tick();
      };
      e.applyState(song(w, { pos: 60000, at: 800, seq: 2 }));
      w.advance(4000);
      assert.deepEqual(nudges.map(([, c]) => c), made, `landed ${landOff}, read ${lie} off:\n${w.lines().join('\n')}`);
    }
  });

  test('a landing on a player that bends is bent whole, its flight waited for; the video site\'s is glided as before', () => {
    // [the song, where the press lands, the glides asked: (ms, as a landing)]. A bend moves 3 ms a
    // 100 ms: a landing of 90 ms bends for 3 s, longer than a stretched glide's flight is booked.
    const table = [
      [FILM, -90, [[90, true]]],
      [FILM, 30, [[-30, true]]],
      [VID, -40, [[40, false]]],
    ];
    for (const [id, landOff, made] of table) {
      const { w, e, p, nudges } = seekWorld({ id });
      p.landOff = landOff;
      const asked = [];
      alsoOn(e.page, 'rateNudge', (command, flight, landing) => asked.push([command, landing === true]));
      e.applyState(song(w, { pos: 60000, at: 800, seq: 2, id }));
      w.advance(7000);
      const story = `${id} landed ${landOff}: ${nudges}\n${w.lines().join('\n')}`;
      assert.deepEqual(asked, made, story);
      assert.equal(linesFrom(w, 'nudge flight lost').length, 0, story);
      assert.equal(p.drift(), 0, story);
    }
  });

  test('after a landing, two readings that agree on a gap make it up; two that disagree make no move', () => {
    // [where the press lands, how far short its glide falls, what the ticks after it read (ms off
    // the schedule), the glides, and how soon after the first the second came when that is
    // part of it]; a landing too small to glide is checked from its own reading,
    // and readings that lie (9 and 11 ahead of a player standing 2 ms behind) move nothing while
    // the player's own clock does not bear them out (a make-up on them was taken back at once).
    const table = [
      [-20, -12, [-12, -12], [20, 12]],
      [-20, 0, [-12, 4, -11], [20]],
      [-20, -7, [15, -6, -8], [20, 7]],
      [-2, 0, [9, 11], []],
      // Read in the glide's own tail, its clock not showing all of it yet: no move.
      [-20, 0, [-7, -7], [20]],
      // After a make-up, readings a few ms past it are the glide's lag: no move back.
      [-20, -12, [-12, -12, 8, 8], [20, 12]],
      // A glide 10 ms past its place, read 5 ms past: made up by what the player's own clock says,
      // not left for a pull 6 s on.
      [-20, 10, [5, 5, 5, 5], [20, -10], 3000],
      // Readings outside the deadband are the strikes' (these two too far apart to strike twice).
      [-20, -12, [-12, -40, 5, -40, -12, -12], [20, 12]],
      // A film's small glides land, so its landing left 4 ms short is made up; the video site's
      // player, whose glides of a few ms land by the stretch's cost, is left there.
      [-20, -4, [-4, -4], [20, 4], undefined, FILM],
      [-20, -4, [-4, -4], [20]],
    ];
    for (const [landOff, short, read, made, within, id] of table) {
      const { w, e, p, nudges } = seekWorld({ id });
      p.landOff = landOff;
      alsoOn(e.page, 'seekNew', () => e.onPosReset()); // as the page's jump does
      alsoOn(e.page, 'rateNudge', (command) => {
        if (nudges.length === 1) w.timers.setTimeout(() => p.at(p.drift() + short), Math.abs(command) * 4);
      });
      // The coarse reading each tick takes once the landing was read, the player standing still.
      const say = e._say.bind(e);
      let landed = false;
      e._say = (line) => {
        say(line);
        if (line.startsWith('song start: play→motion')) landed = true;
      };
      const tick = e.tick.bind(e);
      const readings = read.slice();
      e.tick = () => {
        if (landed && !e.nudgeDonePending && w.clock.t > e.suppressUntil && readings.length > 0) {
          e.onTime((p.place() + readings.shift() - p.drift()) / 1000, 600);
        }
        tick();
      };
      e.applyState(song(w, { pos: 60000, at: 800, seq: 2, id }));
      w.advance(7000);
      assert.deepEqual(nudges.map(([, c]) => c), made, `landed ${landOff}, read ${read}:\n${w.lines().join('\n')}`);
      if (within) assert.ok(nudges[1][0] - nudges[0][0] <= within, `made up ${nudges[1][0] - nudges[0][0]} ms after`);
    }
  });

  test('a press the priming missed comes in silent, is heard again within 1 s and its landing glided out', () => {
    const { w, e, nudges } = seekWorld({ allowed: true });
    e.applyState(song(w, { pos: 60000, at: 800, seq: 2 }));
    e.onState(BUFFERING); // the jump's buffer is not ready by the instant
    w.advance(1100);
    const late = w.clock.t;
    e.onState(PLAYING);
    w.advance(3000);
    assert.deepEqual(linesFrom(w, '🔇'), ['🔇 late for the start — silent until it is in step']);
    const heard = w.named('quietP').findIndex((op) => op[1] === 0);
    assert.ok(heard >= 0, 'heard again');
    const on = linesFrom(w, '🎚');
    assert.match(on[0], /^🎚 sound on after (\d+) ms silent \(in step\)$/);
    assert.ok(Number(on[0].match(/\d+/)[0]) <= 1000, on[0]);
    assert.deepEqual(nudges.map(([, c]) => c), [20]);
    assert.ok(nudges[0][0] - late <= 1500, 'glided ' + (nudges[0][0] - late) + ' ms after the late start');
  });
});
