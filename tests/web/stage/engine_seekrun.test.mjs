// A seek of a film on the page's own element, in a room that hears the song: under node, on fake
// timers, a scripted element that runs on from wherever a seek lands it (its own cost and a
// landing error apart), and the page's silence mute showing when it is heard and where it stands
// then.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { BUFFERING, FILM, PLAYING, alsoOn, song, world } from './engine_fixture.mjs';

// The element: its media runs on the wall clock from where each seek lands it, seekCostMs short
// of what was asked plus `landOff` (the spread of a seek's cost); a bent glide moves it by its
// command over 33 ms a ms (10 while unheard), then resets the timeline; it reports every 90 ms while it plays or
// stands for its media (`stall()` until `back()`).
function film(w) {
  const e = w.engine;
  const p = { base: 0, at: 0, landOff: 0, seekCostMs: 400, heard: [], seeks: 0, frozen: false, glideLands: 1 };
  p.media = () => (p.frozen ? p.base : p.base + (w.clock.t - p.at));
  p.stall = () => {
    p.base = p.media();
    p.frozen = true;
    e.onState(BUFFERING);
  };
  p.back = () => {
    p.frozen = false;
    p.at = w.clock.t;
    e.onState(PLAYING);
  };
  p.exactDrift = () => p.media() - (e.state.posAt(w.host()) + e.offsetMs());
  p.drift = () => Math.round(p.exactDrift());
  const land = (sec) => {
    p.base = sec * 1000 - p.seekCostMs + p.landOff;
    p.at = w.clock.t;
    e.onPosReset();
  };
  alsoOn(e.page, 'loadVideo', (id, sec) => w.timers.setTimeout(() => {
    land(sec);
    e.onState(PLAYING);
    e.onPlayingId(id);
  }, 1));
  // A fade's seek jumps 75 ms after it is asked.
  for (const [name, later] of [['seekNew', 0], ['seekTo', 0], ['fadeSeek', 0.075]]) {
    alsoOn(e.page, name, (sec) => {
      p.seeks++;
      land(sec - later);
    });
  }
  alsoOn(e.page, 'rateNudge', (command, id, landing) => {
    const took = Math.round(Math.abs(command) * (landing === 'unheard' ? 10 : 100 / 3));
    w.timers.setTimeout(() => {
      p.base += command * p.glideLands;
      e.onPosReset();
      e.onNudgeDone(Math.abs(command), took, 0, id, Math.abs(command));
    }, took);
  });
  alsoOn(e.page, 'quietP', (on) => {
    if (on === 0) p.heard.push({ t: w.clock.t, drift: p.drift(), exact: p.exactDrift() });
  });
  const report = () => {
    if (e.state && (e.playerStateCode === PLAYING || p.frozen)) {
      e.onTime(p.media() / 1000, 600);
      e.onPos(Math.round(p.media()), 2);
    }
    w.timers.setTimeout(report, 90);
  };
  w.timers.setTimeout(report, 90);
  // The page's clock reads of the element every 6 ms, to the fraction of a ms, when `clockReads`.
  p.clockReads = false;
  const clockRead = () => {
    if (p.clockReads && e.state && e.playerStateCode === PLAYING && !p.frozen) e.onClockRead(p.media());
    w.timers.setTimeout(clockRead, 6);
  };
  w.timers.setTimeout(clockRead, 6);
  return p;
}

// A film playing in step for a minute, silence allowed and another device heard (unless `alone`).
function playingFilm({ alone = false } = {}) {
  const w = world();
  const e = w.engine;
  e.page.directPlays = () => true;
  const p = film(w);
  e.setQuietAllowed(true);
  if (alone) e.setRoom(false, true);
  e.start();
  e.applyState(song(w, { id: FILM, at: -60000 }));
  w.advance(20000);
  assert.ok(Math.abs(p.drift()) <= 3, 'in step before the seek: ' + p.drift() + ' ms');
  w.clear();
  p.heard.length = 0;
  p.seeks = 0;
  return { w, e, p };
}

describe('a seek runs silent on the schedule and is heard once placed', () => {
  // The seek's cost spreads under load as a press's does (42 to 70 ms on a loaded page): parked and
  // pressed, it was heard that far off until its landing was read and bent out 1.5 s on. Read
  // about 0.6 s after the seek, a landing on its place is heard at the instant, and so is one bent
  // onto it (10 ms a ms while unheard) before it; one far off is sought again by what it read
  // (the seek's own cost), which takes another 0.6 s of readings, and is heard once placed.
  // Every device of the seek runs silent at once, so the room may name this one to speak for it
  // (roomAt ms after the seek): it was heard then, before the instant and off its place.
  for (const { landOff, seeks, lateBy, roomAt } of [
    { landOff: 0, seeks: 1, lateBy: 0 },
    { landOff: 2, seeks: 1, lateBy: 0 },
    { landOff: 14, seeks: 1, lateBy: 0 },
    { landOff: -22, seeks: 1, lateBy: 0 },
    { landOff: 90, seeks: 2, lateBy: 600 },
    { landOff: 14, seeks: 1, lateBy: 0, roomAt: 150 },
    { landOff: -22, seeks: 1, lateBy: 0, roomAt: 600 },
  ]) {
    const room = roomAt === undefined ? '' : ', the room needing it ' + roomAt + ' ms on';
    test('landing ' + landOff + ' ms off' + room + ': never heard off its place, heard at most ' + lateBy + ' ms after the instant', () => {
      const { w, e, p } = playingFilm();
      p.landOff = landOff;
      e.applyState(song(w, { id: FILM, pos: 120000, at: 900, seq: 2 }));
      const instant = w.clock.t + 900;
      assert.deepEqual(w.named('quietP')[0], ['quietP', 1, 1], 'silent from the seek on');
      assert.equal(w.named('muteP').length, 0, 'no priming: the element runs on');
      if (roomAt !== undefined) {
        w.advance(roomAt);
        e.setRoom(false, true);
      }
      w.advance(4000);
      assert.equal(p.heard.length, 1, 'heard once: ' + JSON.stringify(p.heard));
      const [{ t, drift }] = p.heard;
      assert.ok(t >= instant && t <= instant + lateBy, 'heard ' + (t - instant) + ' ms after the instant');
      if (lateBy === 0) assert.equal(t, instant);
      assert.ok(Math.abs(drift) <= 2, 'heard ' + drift + ' ms off its place');
      assert.equal(p.seeks, seeks);
      assert.ok(Math.abs(p.drift()) <= 2, 'stays on its place: ' + p.drift() + ' ms');
      assert.match(w.lines().join('\n'), /🎚 sound on after \d+ ms silent \(placed by its own clock\)/);
    });
  }

  // Read only by its coarse reports, a landing within 2 ms of its place is heard where it landed,
  // and one glided onto it where the glide put it; read every few ms, it is glided onto its place,
  // read again and glided once more, and heard there to a tenth of a ms. [read every few ms, ms
  // it lands off, what of its glide a glide moves, ms it is heard off]
  for (const [fine, landOff, glideLands, heardOff] of [[false, 1.4, 1, 1.4], [true, 1.4, 1, 0], [false, 6, 0.9, 0.6],
    [true, 6, 0.9, 0.06]]) {
    test(`a landing ${landOff} ms off, glides moving ${glideLands * 100} % of theirs, its clock read ${fine ? 'every few ms: heard on its place' : 'coarsely: heard off it'}`, () => {
      const { w, e, p } = playingFilm();
      p.clockReads = fine;
      p.landOff = landOff;
      p.glideLands = glideLands;
      e.applyState(song(w, { id: FILM, pos: 120000, at: 900, seq: 2 }));
      const instant = w.clock.t + 900;
      w.advance(4000);
      assert.equal(p.heard.length, 1, 'heard once: ' + JSON.stringify(p.heard));
      const [{ t, exact }] = p.heard;
      assert.equal(t, instant, w.lines().join('\n'));
      assert.ok(Math.abs(exact - heardOff) <= 0.1, 'heard ' + exact.toFixed(2) + ' ms off its place');
    });
  }

  for (const { what, at, alone, pos } of [
    { what: 'too near its instant', at: 300, alone: false, pos: 120000 },
    { what: 'nobody else heard', at: 900, alone: true, pos: 120000 },
    { what: 'its run would begin before the song', at: 900, alone: false, pos: 200 },
  ]) {
    test('a seek ' + what + ' is parked and pressed as before', () => {
      const { w, e } = playingFilm({ alone });
      e.applyState(song(w, { id: FILM, pos, at, seq: 2 }));
      assert.deepEqual(w.named('muteP'), [['muteP']]);
      assert.ok(!w.lines().some((l) => l.startsWith('🔇 a seek')));
    });
  }
});

describe('a silent stall\'s return is heard once placed where it stood', () => {
  // Let go on two coarse readings within 45 ms, the sound came back up to that far off and was
  // glided back in the room's hearing; a member was first heard 500 ms out of step.
  // Read every few ms it is placed by its clock's mean, glided once (its instant has passed), and
  // heard as soon.
  for (const { landOff, within, fine = false } of [
    { landOff: 0, within: 1000 },
    { landOff: 12, within: 1000 },
    { landOff: -70, within: 1500 }, // sought again
    { landOff: 12, within: 1000, fine: true },
  ]) {
    const how = fine ? ', read every few ms' : '';
    test('its seek back landing ' + landOff + ' ms off' + how + ': heard on its place within ' + within + ' ms of its media\'s return', () => {
      const { w, p } = playingFilm();
      p.clockReads = fine;
      p.landOff = landOff;
      p.stall();
      w.advance(2500);
      assert.ok(w.named('quietP').some((o) => o[1] === 1), 'silent while it stands for its media');
      p.back();
      const back = w.clock.t;
      w.advance(4000);
      assert.equal(p.heard.length, 1, 'heard once: ' + JSON.stringify(p.heard));
      const [{ t, drift }] = p.heard;
      assert.ok(t - back <= within, 'heard ' + (t - back) + ' ms after its media came back');
      assert.ok(Math.abs(drift) <= 2, 'heard ' + drift + ' ms off where it stood');
      assert.ok(Math.abs(p.drift()) <= 2, 'stays there: ' + p.drift() + ' ms');
    });
  }
});
