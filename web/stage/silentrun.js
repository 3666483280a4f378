// A seek of a film or a party file on the page's own element, in a room that already hears the
// song: the element runs on at the party's moving place, silent, from the moment the seek comes,
// its landing is read by its own clock and glided out while nobody hears it, and its sound comes
// on at the seek's instant once it stands on its place (or as soon after as it does). Parked and
// pressed instead, the press lands where the page's cost of that moment takes it (42 to 70 ms on
// a loaded page, against one learned lead), and two devices were heard up to 28 ms apart until
// that landing was read, 0.7 s on, and bent out by 1.5 s.
// The element's silence is a level no output sounds (videoengine.js hear()), so its clock keeps
// time on its sound while silent and what it reads then stands once it is heard.
// A silent player whose stall just ended is sought back and placed the same way, where it stood
// before the stall, and heard as soon as it is there: let go on two coarse readings within 45 ms,
// it was heard up to that far off and glided back in the room's hearing.
// Every function takes the engine (`PlayerController`) as `e` and keeps its state in `e.silentRun`.
// Loaded as a plain script after driftloop.js (window.Palimbrosa) and by node's tests
// (module.exports).
'use strict';

(function silentRunPackage(root) {
  const mod = typeof module === 'object' && module.exports;
  const { publish } = mod ? require('./songstart.js') : root.Palimbrosa;
  const { DriftLoop: DL } = mod ? require('./driftloop.js') : root.Palimbrosa;

  const RUN = Object.freeze({
    // Less time than this before the instant leaves no readings to place it by: parked and
    // pressed as any start.
    MIN_AHEAD_MS: 400,
    // The fine estimate a landing is read by: about 500 ms of readings (eight, 700 ms, stood within
    // 2 ms of where the room heard a press's landing; the run is read at the reading itself).
    SAMPLES: 6,
    PLACED_MS: 2, // this near its place by its own clock, it is on it
    // Read every few ms, the mean of its clock since it landed: 0.3 s of readings tell where it
    // stands to some tenths of a ms, where the fine estimate of its coarse reports left each device
    // heard up to 2 ms off, and two devices 4 to 6 ms apart a second after a seek.
    FINE_READINGS: 30,
    FINE_READ_MS: 300,
    FINE_PLACED_MS: 0.3,
    FINE_GLIDES: 2,
    // A landing further off is sought again by what it read: bent unheard at 10 ms a ms, 60 ms
    // take as long as a seek again and its readings.
    GLIDE_MAX_MS: 60,
    SEEKS_MAX: 2,
    // Not placed this long after the instant: the silence's own readings take it from there.
    FOR_MS: 3000,
  });
  const PLAYING = 1;
  const MIN = -9007199254740991;

  const signed = (ms) => (ms >= 0 ? '+' : '') + ms;

  // The party's place plus the aim at the party's now, before the instant too.
  const placeNow = (e, state) => state.posMs + (e.hostNow() - state.anchorMs) + e.offsetMs();

  const placesSilent = (e) => !e.loadPending && DL.readsSilent(e) && DL.glides(e) && e._call('directPlays') === true;

  // Whether this restart of the loaded song runs silent on the schedule.
  function wanted(e, state, hostNow) {
    if (!state.playing || !e.quiet.mayHold() || !placesSilent(e)) return false;
    const ahead = state.anchorMs - hostNow - e.offsetMs();
    return ahead >= RUN.MIN_AHEAD_MS && placeNow(e, state) + e._seekLeadNowMs() >= 0;
  }

  function cancel(e) {
    const r = e.silentRun;
    e.silentRun = null;
    if (r && r.timer !== null) e._clearTimeout(r.timer);
  }

  function begin(e, state, hostNow) {
    cancel(e);
    const now = e.now();
    const instant = now + Math.max(0, state.anchorMs - hostNow - e.offsetMs());
    e._endMoves();
    e._silenceStart('a seek');
    run(e, state, instant, 0, 'a seek');
  }

  // A silent player's stall just ended: sought back to where it stood before the stall by its own
  // clock (standMs, over 0 ahead of the schedule), and heard once it is there. False where it
  // cannot be placed so.
  function afterStall(e, state, standMs) {
    if (!e._silenceRunning() || !placesSilent(e)) return false;
    cancel(e);
    run(e, state, e.now(), standMs, 'a stall\'s return');
    return true;
  }

  function run(e, state, instant, standMs, what) {
    const now = e.now();
    const r = {
      state, instant, standMs, what, until: instant + RUN.FOR_MS, leadMs: 0, seeks: 0, glides: 0, gliding: false,
      placed: false,
      timer: null,
    };
    e.silentRun = r;
    seek(e, r, e._seekLeadNowMs());
    e.suppressUntil = now;
    e._quickTicks(instant - now + RUN.FOR_MS);
  }

  // Where the run is to stand now.
  const standNow = (e, r) => placeNow(e, r.state) + r.standMs;

  function seek(e, r, leadMs) {
    const to = Math.max(0, standNow(e, r) + leadMs);
    r.leadMs = leadMs;
    r.gliding = false;
    e._call('seekNew', to / 1000);
    e._play(r.state);
    e.pendingSeekTargetMs = to;
    e.seekIssuedAt = e.now();
  }

  // Every tick while a run is under way, before the instant too: true ends the tick (the run owns
  // the player until it is placed; nothing else moves it meanwhile).
  function tick(e, state) {
    const r = e.silentRun;
    if (r === null) return false;
    const now = e.now();
    // A new state, or a silence something else ended (the room, silence no longer allowed).
    if (r.state !== state || !e._silenceRunning()) {
      cancel(e);
      return false;
    }
    if (now > r.until) {
      cancel(e);
      e._say('🔇 ' + r.what + ' not placed ' + RUN.FOR_MS + ' ms after its instant — silent until its readings are in step');
      return false;
    }
    if (e.playerStateCode !== PLAYING) return false;
    if (r.placed || e.nudgeDonePending) return true;
    const fine = e.clockReadsFine();
    // The glide is down: a bend lands within a millisecond of what it was asked. Read every few ms,
    // where it landed is read again (a bend of several percent lands where its sound buffers end,
    // up to a ms either side), and put right once more while the instant is still that far off; a
    // stall's return, whose instant has passed, is heard at once.
    if (r.gliding) {
      r.gliding = false;
      if (!fine || r.glides >= RUN.FINE_GLIDES || now + RUN.FINE_READ_MS > r.instant) {
        placed(e, r, now);
        return true;
      }
    }
    const gap = fine ? fineGap(e, r) : coarseGap(e, r, now);
    if (gap === null) return true;
    if (Math.abs(gap) <= (fine ? RUN.FINE_PLACED_MS : RUN.PLACED_MS)) {
      placed(e, r, now);
      return true;
    }
    if (Math.abs(gap) > RUN.GLIDE_MAX_MS) {
      // Three seeks that each landed that far off: the silence's own readings take it.
      if (r.seeks >= RUN.SEEKS_MAX) {
        cancel(e);
        e._say('🔇 ' + r.what + ' landed ' + signed(gap) + ' ms off after ' + (r.seeks + 1) + ' seeks — silent until its readings are in step');
        return false;
      }
      r.seeks++;
      e._seekCostRead(r.leadMs - gap);
      e._say('🔇 ' + r.what + ' landed ' + signed(gap) + ' ms off, unheard — sought again');
      seek(e, r, r.leadMs - gap);
      return true;
    }
    if (!DL.placeBy(e, state, now, -gap)) {
      cancel(e);
      return false;
    }
    r.gliding = true;
    r.glides++;
    e._say('🔇 ' + r.what + ' landed ' + signed(gap) + ' ms off, unheard — glided onto its place');
    return true;
  }

  // How far the run stands from where it is to stand, over 0 ahead; null while it cannot tell.
  function coarseGap(e, r, now) {
    const t0 = e.fineT0();
    if (t0 === MIN || e.sampleCount() < RUN.SAMPLES) return null;
    return Math.round(now - t0 - standNow(e, r));
  }

  function fineGap(e, r) {
    const mean = e.clockMeanMs(RUN.FINE_READINGS, RUN.FINE_READ_MS);
    return mean === null ? null : Math.round((mean - r.standMs) * 100) / 100;
  }

  // On its place: heard at the instant, or now when that has passed.
  function placed(e, r, now) {
    r.placed = true;
    const wait = r.instant - now;
    if (wait <= 0) {
      soundOn(e, r);
      return;
    }
    r.timer = e._setTimeout(() => {
      r.timer = null;
      if (e.silentRun !== r) return;
      // A player still waiting for its media at the instant is placed again once it plays.
      if (e.playerStateCode === PLAYING) soundOn(e, r);
      else r.placed = false;
    }, wait);
  }

  function soundOn(e, r) {
    cancel(e);
    // Where it stands now is where it belongs: the slip watch reads its reference here.
    e.slip.rebase();
    e.quiet.placed(e.now(), r.state, 'placed by its own clock');
  }

  // Whether the silence's coarse readings wait for the run to place the player.
  const placing = (e) => e.silentRun !== null;

  const SilentRun = { RUN, wanted, begin, afterStall, cancel, tick, placing };
  const api = { SilentRun };
  publish(api);
  if (mod) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
