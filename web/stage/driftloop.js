// Keeping a playing player on the party's moving place: every tick the drift loop measures the
// player against the schedule and, when the error is worth it, corrects it, by a short change of
// speed (a rate nudge: no gap in the sound) where it can and else by a seek inside a dip of the
// volume. Beside it: the overshoot breaker, the stall storm, the stream that is not keeping up,
// the thin runway, a place no stall explains (sought once it has been read twice), the back-off
// of a connection that is behind, the exact catch-up after a stall, and the nudge flights whose
// done-reports teach the gain and the verdict on speed changes (nudge.js).
// Every function takes the engine (`PlayerController`) as `e` and keeps its state in the engine's
// own fields. Loaded as a plain script before engine.js (window.Palimbrosa) and by node's tests
// (module.exports).
'use strict';

(function driftLoopPackage(root) {
  const mod = typeof module === 'object' && module.exports;
  const { publish } = mod ? require('./songstart.js') : root.Palimbrosa;
  const { NudgeGain, RateTracker, RateVerdict } = mod ? require('./nudge.js') : root.Palimbrosa;
  const { READING: KIND } = mod ? require('./outofstep.js') : root.Palimbrosa; // the silence rule's reading kinds

  const DRIFT = Object.freeze({
    DRIFT_LIMIT_MS: 30,
    TIGHT_LIMIT_MS: 22,
    TIGHT_START_MS: 15000,
    STRIKES: 2,
    TIGHT_STRIKES: 1,
    RATE_NUDGE_MAX_MS: 260,
    RATE_NUDGE_BUFFERING_MAX_MS: 780,
    RATE_HORIZON_MS: 1400,
    STALL_RATE_MAX_MS: 1200,
    TRIM_GLIDE_MAX_MS: 260,
    TRIM_LANDED_MS: 8,
    BUFFER_GRACE_MS: 9000,
    STALL_DRIFT_MS: 2500,
    MIX_HOLD_MS: 4000,
    BLEND_HOLD_MS: 400,
    WRONG_PLACE_MS: 10000,
    WRONG_PLACE_CONFIRM_MS: 3000,
    WRONG_PLACE_EVERY_MS: 15000,
    WRONG_PLACE_SETTLE_MS: 6000,
    FAST_PLACE_SMOOTH_MS: 1500,
    BACK_OFF_SEEK_MS: 15000,
    BACK_OFF_SETTLE_MS: 3000,
    TIGHT_SEEK_SETTLE_MS: 1400,
    SEEK_SETTLE_MS: 2200,
    IN_STEP_MS: 45,
    IN_STEP_READINGS: 2,
    RATE_JUDGE_MIN_MS: 25,
    RATE_IGNORED_STRIKES: 4,
    RATE_RECHECK_MS: 45000,
    TRIM_DECAY_AFTER_MS: 8000,
    TRIM_DECAY_STEP_MS: 10,
    TRIM_DECAY_MAX_MS: 55,
    STORM_GAP_MS: 8000,
    STORM_AFTER: 3,
    STORM_HOLD_MS: 10000,
    STORM_LONG_RUNWAY_MS: 10000,
    RUNWAY_GLIDE_RESERVE_MS: 1000,
    RUNWAY_SEEK_RESERVE_MS: 2500,
    STARVE_RUNWAY_MS: 1000,
    STARVE_FOR_MS: 5000,
    MAX_SUPPRESS_MS: 25000,
    ABSURD_MS: 12 * 3600 * 1000,
    JOLT_QUIET_MS: 12000,
    FLIGHT_MS_PER_MS: 4,
    BENT_FLIGHT_MS_PER_MS: 34, // a landing's bend moves 3 to 5 ms a 100 ms (playersound.js)
    FLIGHT_SPARE_MS: 2500,
    GRADE_AFTER_MS: 350,
    NUDGE_SETTLE_TIGHT_MS: 250,
    NUDGE_SETTLE_MS: 400,
    PULL_READINGS: 4,
    PULL_MIN_MS: 6,
    BENT_PULL_MIN_MS: 3,
    TOLD_PULL_MIN_MS: 2,
    PULL_EVERY_MS: 6000,
    EXACT_PULL_MIN_MS: 0.3,
    FINE_EXACT_PULL_MIN_MS: 0.05, // read every few ms to the fraction of one (onClockRead)
    EXACT_READINGS: 200,
    EXACT_READ_MS: 20000,
    QUICK_EXACT_READ_MS: 10000, // read every few ms, after a move of another kind (exactGap)
    AGREE_MS: 12,
    SLIP_MS: 8,
    SILENT_SEEK_SETTLE_MS: 300,
    SETTLED_READ_MS: 10, // a settle's first reading, this long after it ends
    QUICK_TICKS_MS: 3000,
    LANDING_SEEKS: 2,
    LAND_CHECK_READINGS: 4,
    LAND_MAKE_UPS: 2,
    LAND_CHECK_AFTER_MS: 1500,
    FINE_AGREE_MS: 5,
    STALL_PLACE_AGREE_MS: 3,
    STALL_PLACE_SAMPLES: 8,
    STALL_PLACE_FOR_MS: 6000,
    FINE_STEADY_MS: 3,
    LANDING_BUFFER_MS: 600, // a buffering this long after a seek is its own, not the landing's
  });

  const MAX = 9007199254740991; // the fine clock's "cannot tell"
  const UNHEARD = 'unheard'; // a glide's landing while the player is silent (playersound.js)
  const EXACT = 'exact'; // a make-up of a fraction of a ms, bent gently (playersound.js)
  const STATE = Object.freeze({ PLAYING: 1, PAUSED: 2, BUFFERING: 3 });

  const signed = (ms) => (ms >= 0 ? '+' : '') + ms;
  const pct = (v) => Math.round(v * 100);

  // Two corrections in a row that overshot by about as much as they meant to fix: the next one is
  // half the drift, past the gain, so a loop that rings dies out.
  class OvershootBreaker {
    constructor() {
      this.clear();
    }

    clear() {
      this.lastCorrDrift = 0;
      this.corrFlips = 0;
    }

    // A rate correction of this drift: the halved command at the second matched reversal, else null.
    feed(drift) {
      const last = this.lastCorrDrift;
      const size = Math.abs(drift) / Math.max(1, Math.abs(last));
      const matched = last !== 0 && Math.sign(drift) === -Math.sign(last) && size >= 0.6 && size <= 1.4;
      this.corrFlips = matched ? this.corrFlips + 1 : 0;
      this.lastCorrDrift = drift;
      if (this.corrFlips < 2) return null;
      this.corrFlips = 0;
      return -Math.trunc(drift / 2) || 0;
    }
  }

  // Stalls that come thick and fast: at 3 inside 8 s a storm is declared (at most once per 10 s);
  // it holds every correction for 10 s unless the buffer is long enough for each to wait for its
  // own runway, and only until it is.
  class StallStorm {
    constructor() {
      this.reset();
    }

    reset() {
      this.stormStalls = 0;
      this.stormLastStallAt = 0;
      this.stormUntil = 0;
      this.stormHoldUntil = 0;
      this.stormHeldAt = 0;
      this.storms = 0;
    }

    // A layout jolt: its stalls are the app's own.
    forget() {
      this.stormStalls = 0;
      this.stormHoldUntil = 0;
    }

    holding(now) {
      return now < this.stormHoldUntil;
    }

    // A buffer read at loadedAt: a hold is for a stream with too little of it, and the buffer it
    // was declared on was read in the stall. Once a reading since says it is long, each correction
    // waits for its own runway as always, as when the storm was declared on a long buffer: a hold
    // kept its full 10 s after the media flowed again left a silent player silent for 17 s. True
    // when the hold ends now.
    bufferRead(now, loadedAt, runwayMs) {
      if (!this.holding(now) || loadedAt <= this.stormHeldAt || runwayMs < DRIFT.STORM_LONG_RUNWAY_MS) return false;
      this.stormHoldUntil = 0;
      return true;
    }

    // A stall just ended; own: the app's own doing; runway -1 when unknown. {held, line} when a
    // storm is declared now, else null.
    stall(now, own, runwayMs) {
      if (own) {
        this.stormStalls = 0;
        return null;
      }
      const near = this.stormLastStallAt !== 0 && now - this.stormLastStallAt <= DRIFT.STORM_GAP_MS;
      this.stormStalls = near ? this.stormStalls + 1 : 1;
      this.stormLastStallAt = now;
      if (this.stormStalls < DRIFT.STORM_AFTER || now < this.stormUntil) return null;
      this.stormUntil = now + DRIFT.STORM_HOLD_MS;
      this.storms++;
      const held = runwayMs < DRIFT.STORM_LONG_RUNWAY_MS;
      if (held) {
        this.stormHoldUntil = now + DRIFT.STORM_HOLD_MS;
        this.stormHeldAt = now;
      }
      const line = '🌀 stall storm #' + this.storms + ': ' + this.stormStalls + ' stalls inside 8 s (runway '
        + (runwayMs < 0 ? '?' : runwayMs + ' ms') + ') — '
        + (held ? 'holding every correction for 10 s and asking for a smaller stream'
          : 'the buffer is long: no hold, each correction waits for its own runway as always');
      return { held, line };
    }
  }

  // ---- the engine's fields ----

  function init(e) {
    e.exactMadeUp = false; // the last move of the loop's own was an exact pull
    e.trimCheck = 0; // a host's trim was moved to: readings still to take of where it landed
    e.trimCheckWhat = ''; // the words for that move
    e.trimCheckDir = 0; // which way that move went: +1 further along the song, -1 back
    e.trimShortMs = 0; // the first of them
    e.trimOwedMs = 0; // a host's trim that came while a flight was in the air, still to make
    e.lastDriftMs = 0;
    e.lastDriftAt = 0;
    e.lastRealCorrectionAt = 0;
    e.playingAt = 0; // when the player last turned PLAYING
    e.gain = new NudgeGain();
    e.rateLine = new RateTracker();
    e.verdict = new RateVerdict();
    e.breaker = new OvershootBreaker();
    e.storm = new StallStorm();
    e.nudgeFlightId = 0;
    e.lastPullAt = 0;
    e.strikeDriftMs = 0; // the reading the strikes so far were counted on
    e.seekLanding = false; // a silent player's seek: its first reading once heard is glided out
    e.landingSeeks = 0; // seeks again of that landing while still silent
    e.landingLeadMs = 0; // how far past the place that seek aimed
    e.heardSeek = null; // {leadMs, at}: a seek whose first reading once heard says what it cost
    e.landCheck = 0; // readings still to take of where a landing's glide put the player
    e.landCheckMs = null; // the last of them
    e.landMadeUp = 0; // the make-ups of that landing so far
    e.landMadeDir = 0; // which way the last of them moved the player
    e.landWhat = null; // the words for the move that landed (null: a press's or a seek's)
    e.stallPlace = null; // where a stall's catch-up puts the player back (stallPlaced)
    e.landOwed = null; // a press's landing read while a blend's middle held it: {ms, told}
    forgetFlight(e);
    clearSong(e);
  }

  // A new track: the song's drift books and the learners start again; a settle still running is
  // cancelled.
  function clearSong(e) {
    e.exactMadeUp = false;
    e.driftStrikes = 0;
    e.stallSince = 0;
    e.wrongPlaceSeenAt = 0;
    e.lastWrongPlaceAt = -DRIFT.ABSURD_MS;
    e.inStepKey = '';
    e.inStepCount = 0;
    e.gainStaleNoted = false;
    e.starveSince = 0;
    e.starveNoted = false;
    e.thinSince = 0;
    e.suppressUntil = 0;
    e.gain.reset();
    e.rateLine.reset();
    e.verdict.reset();
    e.breaker.clear();
    e.storm.reset();
    e.stallPlace = null;
    e.trimOwedMs = 0;
    e.landOwed = null;
    forgetFlight(e);
  }

  // A new schedule laid onto the player: the first readings of the old one mean nothing now.
  function scheduled(e) {
    e.pull = null;
    e.seekLanding = false;
    e.heardSeek = null;
    e.wrongPlaceSeenAt = 0;
    e.inStepCount = 0;
    e.trimCheck = 0;
    e.trimOwedMs = 0; // the new schedule is laid with the trim in it
    e.landCheck = 0;
    e.stallPlace = null;
    e.landOwed = null;
  }

  // ---- the nudge flight and its learners ----

  function forgetFlight(e) {
    e.nudgeDonePending = false;
    e.nudgeFlightUntil = 0;
    e.nudgeGradeArmedAt = 0;
    e.lastNudgeCmdAbs = 0;
  }

  // An outside jump of the target: the window in the air spans two stories.
  function voidLearners(e) {
    e.gain.cancel();
    e.rateLine.reset();
    e.breaker.clear();
  }

  // A move in flight ends (a load, a new schedule, a page reload or a page that says ready again).
  function endFlight(e) {
    forgetFlight(e);
    e.gain.cancel();
    e.rateLine.reset();
  }

  // Every rate nudge books a flight; its done-report must come by the deadline, later for a bent
  // one (slower by far than a stretch). Answers its id.
  function noteNudgeFlight(e, command, bent = false) {
    const now = e.now();
    e.lastNudgeCmdAbs = Math.abs(command);
    const perMs = bent ? DRIFT.BENT_FLIGHT_MS_PER_MS : DRIFT.FLIGHT_MS_PER_MS;
    e.nudgeFlightUntil = now + e.lastNudgeCmdAbs * perMs + DRIFT.FLIGHT_SPARE_MS;
    e.nudgeDonePending = true;
    e.nudgeGradeArmedAt = 0;
    return ++e.nudgeFlightId;
  }

  // The page's done-report. Only the flight awaited counts; a flight cut short before it delivered
  // 40% of its command teaches nothing.
  function onNudgeDone(e, delivered, took, gaveUp, flightId, moved) {
    if (!e.nudgeDonePending || flightId !== e.nudgeFlightId) return;
    e.nudgeDonePending = false;
    judgeRateCapability(e, moved, gaveUp);
    const size = e.lastNudgeCmdAbs;
    if (NudgeGain.gaveUpShort(gaveUp, delivered, size)) {
      e.gain.cancel();
      e._say('nudge gave up at ' + delivered + '/' + size + ' ms after ' + took + ' ms — window torn, not graded');
      return;
    }
    e.nudgeGradeArmedAt = e.now() + DRIFT.GRADE_AFTER_MS;
  }

  function judgeRateCapability(e, moved, gaveUp) {
    const now = e.now();
    const line = e.verdict.judge(now, {
      command: e.lastNudgeCmdAbs,
      moved,
      gaveUp,
      playing: e.playerStateCode === STATE.PLAYING,
      bufferedAgoMs: e.lastBufferAt > 0 ? now - e.lastBufferAt : Infinity,
    });
    if (line !== null) e._say(line);
  }

  function maybeRetryRate(e, now) {
    const line = e.verdict.retry(now);
    if (line !== null) e._say(line);
  }

  function onRateInfo(e, ladder, fineOk) {
    e._say('🎚 rates: ' + (typeof ladder === 'string' && ladder !== '' ? ladder : '?') + ' · fine 1.05 honoured: '
      + (fineOk === 1 ? 'yes' : 'no — coarse 1.25 steps'));
  }

  // The drift loop's watchdog and grade: a flight whose report never came is lost; an armed grade
  // that is due grades the flight against the drift now, the fine spread as its noise.
  function flightChecks(e, now, drift) {
    if (e.nudgeDonePending && now > e.nudgeFlightUntil) {
      forgetFlight(e);
      e.gain.cancel();
      e._say('nudge flight lost — window torn');
    }
    if (e.nudgeGradeArmedAt === 0 || now < e.nudgeGradeArmedAt) return;
    e.nudgeGradeArmedAt = 0;
    const noise = e.timelineSpread();
    const r = e.gain.settle(now, drift, noise);
    if (r === null) return;
    e._say('nudge delivered ' + pct(r.ratio) + '% (±' + (noise >= MAX ? '?' : noise) + ' ms noise, weight '
      + pct(r.weight) + '%) · gain now ' + pct(r.gain) + '%');
  }

  // ---- corrections ----

  const tightNow = (e, now) => now - e.trackStartedAt < DRIFT.TIGHT_START_MS;

  // Every move of the loop's own: no two readings it compares lie either side of one.
  function stamped(e, now) {
    e.exactMadeUp = false;
    e.lastCorrectionAt = now;
    e.lastRealCorrectionAt = now;
    e.landCheckMs = null;
  }

  const glides = (e) => !e.scPage && e.verdict.capable;

  // A rate nudge against the drift, sized by the learned gain (or halved by the breaker).
  function rateCorrection(e, drift) {
    const now = e.now();
    let command = e.breaker.feed(drift);
    if (command !== null) {
      e._say('⚖ overshoot breaker: two matched reversals — halved, gain bypassed');
    } else {
      command = e.gain.command(-drift);
      if (!e.gain.stale()) {
        e.gainStaleNoted = false;
      } else if (!e.gainStaleNoted) {
        e.gainStaleNoted = true;
        e._say('gain stale — commanding near 1:1 (learned ' + pct(e.gain.gain) + '%)');
      }
    }
    const cap = DRIFT.RATE_NUDGE_BUFFERING_MAX_MS;
    command = Math.max(-cap, Math.min(cap, command));
    if (command === 0) return 0;
    e.gain.issued(now, command, drift);
    e.rateLine.reset();
    glideBy(e, now, command, tightNow(e, now) ? DRIFT.NUDGE_SETTLE_TIGHT_MS : DRIFT.NUDGE_SETTLE_MS);
    return command;
  }

  // Sends a rate nudge with its flight booked; the loop looks again once the glide (about 4 ms
  // for each ms it moves) and then settleMs are over. landing: a move whose landing the room
  // hears (a press's, a host's trim), which the page bends whole where its player can bend (its
  // done-report comes when the bend is over).
  // 'unheard': a landing put right while the player is silent, which the page bends more steeply.
  function glideBy(e, now, command, settleMs, landing = false) {
    const flight = noteNudgeFlight(e, command, landing !== false);
    if (landing === UNHEARD || landing === EXACT) e._call('rateNudge', command, flight, landing);
    else if (landing) e._call('rateNudge', command, flight, true);
    else e._call('rateNudge', command, flight);
    e.suppressUntil = now + Math.abs(command) * DRIFT.FLIGHT_MS_PER_MS + settleMs;
    stamped(e, now);
  }

  // A seek inside a dip of the volume, unless it would land past the song's end. It lands where
  // the seek's own latency takes it: its first settled reading is glided out as a press's is,
  // and with the lead it was given (leadMs) says what a seek of this player costs.
  function fadeSeekTo(e, state, toMs, leadMs = null) {
    if (!e._pastEndGuard(state, toMs)) return false;
    e._fadeSeek(toMs);
    e.seekLanding = true;
    e.landWhat = null;
    heardLanding(e, leadMs);
    return true;
  }

  // A fade seek whose latency the learner times, from now until a reading reaches its target. One
  // refused at the song's end is not waited for: the player playing on into its target would be
  // read as its landing, and the time it took learned as this player's seek latency.
  function timedSeekTo(e, state, now, toMs, leadMs = null) {
    if (!fadeSeekTo(e, state, toMs, leadMs)) return false;
    e.pendingSeekTargetMs = toMs;
    e.seekIssuedAt = now;
    return true;
  }

  // A seek whose landing is read once heard, by the lead it was given (null: unknown). One made
  // while silent is read where it lands, silent (silentLanding).
  function heardLanding(e, leadMs) {
    e.heardSeek = leadMs === null || e._silenceRunning() ? null : { leadMs, at: e.now() };
  }

  // A heard seek's first settled reading: the lead that would have put it on its place is what a
  // seek of this player costs, read as a press's landing is (a correction, a stall or a buffering
  // after the seek has settled disturbed it, and it teaches nothing). Left to the latency learner,
  // a third at a time from 400 ms, a player whose seeks cost 60 landed each seek 340, 240, 170 ms
  // ahead, each heard and put back by a seek of its own.
  function heardLandingRead(e, drift) {
    const l = e.heardSeek;
    e.heardSeek = null;
    if (l === null) return;
    const after = (t, by = 0) => t > 0 && t > l.at + by;
    if (after(e.lastCorrectionAt) || after(e.stall.lastStallAt) || after(e.lastBufferAt, DRIFT.LANDING_BUFFER_MS)) return;
    e._seekCostRead(l.leadMs - drift);
  }

  // ---- the drift loop ----

  // In step for the veil: two readings in a row within 45 ms, said once per state.
  function inStepVeil(e, state, drift) {
    const key = state.key();
    if (e.inStepKey === key) return;
    if (Math.abs(drift) > DRIFT.IN_STEP_MS) {
      e.inStepCount = 0;
      return;
    }
    if (++e.inStepCount < DRIFT.IN_STEP_READINGS) return;
    e.inStepCount = 0;
    e.inStepKey = key;
    e._tell('onInStep', state.seq);
  }

  // A runway under 1 s for 5 s out of the opening: the stream is not keeping up (said once a song).
  function starvation(e, now, runway, buffering, opening) {
    const jolted = e.lastLayoutJoltAt !== 0 && now - e.lastLayoutJoltAt < DRIFT.JOLT_QUIET_MS;
    if (!(runway >= 0 && runway < DRIFT.STARVE_RUNWAY_MS) || buffering || opening || jolted) {
      e.starveSince = 0;
      return;
    }
    if (e.starveSince === 0) e.starveSince = now;
    if (e.starveNoted || now - e.starveSince < DRIFT.STARVE_FOR_MS) return;
    e.starveNoted = true;
    e._say('🌀 runway under 1000 ms for 5 s — this stream is not keeping up (corrections wait for buffer; the tier is the embed\'s to choose)');
  }

  // The buffer a correction of this drift needs so as not to run dry: the drift itself and a
  // reserve, the larger one for a seek.
  const runwayNeed = (drift, glide) =>
    Math.abs(drift) + (glide ? DRIFT.RUNWAY_GLIDE_RESERVE_MS : DRIFT.RUNWAY_SEEK_RESERVE_MS);

  // Too little buffered to make the correction without running dry; held at most 25 s.
  function thinRunway(e, now, runway, drift, opening) {
    const glide = glides(e) && Math.abs(drift) <= DRIFT.RATE_NUDGE_MAX_MS;
    if (!(runway >= 0) || (opening && glide) || runway >= runwayNeed(drift, glide)) {
      e.thinSince = 0;
      return false;
    }
    if (e.thinSince === 0) e.thinSince = now;
    return now - e.thinSince <= DRIFT.MAX_SUPPRESS_MS;
  }

  // Seconds out: a place no stall explains is sought once read twice; otherwise the connection is
  // behind and the loop backs off, seeking at most once per 15 s.
  function secondsOut(e, state, now, target, drift) {
    if (e.stallSince === 0) e.stallSince = now;
    e.driftStrikes = 0;
    endFlight(e);
    e.breaker.clear();
    const ran = Math.max(0, now - e.trackStartedAt);
    const wrong = drift > DRIFT.STALL_DRIFT_MS || drift < -Math.max(DRIFT.WRONG_PLACE_MS, ran + DRIFT.STALL_DRIFT_MS);
    const smooth = e.playerStateCode === STATE.PLAYING && e.playingAt > 0 && now - e.playingAt >= DRIFT.FAST_PLACE_SMOOTH_MS
      && !(e.lastBufferAt > 0 && now - e.lastBufferAt < DRIFT.FAST_PLACE_SMOOTH_MS) && !e.storm.holding(now);
    const to = target + e._seekLeadNowMs();
    const len = e.lengths.lenFor(e.loadedVideoId, { scPage: e.scPage, loadedId: e.loadedVideoId, lengthMs: e.durationMs });
    const outOfPlace = (wrong || smooth) && to >= 0 && !(len > 0 && to >= len);
    if (!outOfPlace || e.loadPending) e.wrongPlaceSeenAt = 0;
    if (outOfPlace && !e.loadPending && now - e.lastWrongPlaceAt > DRIFT.WRONG_PLACE_EVERY_MS) {
      const second = e.wrongPlaceSeenAt !== 0 && now - e.wrongPlaceSeenAt <= DRIFT.WRONG_PLACE_CONFIRM_MS;
      if (second) {
        e.wrongPlaceSeenAt = 0;
        e.lastWrongPlaceAt = now;
        e.stallSince = now;
        e.inStepKey = '';
        e.inStepCount = 0;
        if (wrong) {
          if (e._pastEndGuard(state, to)) e._call('seekTo', to / 1000);
          e.suppressUntil = now + DRIFT.WRONG_PLACE_SETTLE_MS;
          const where = drift > 0 ? 'ahead of it' : 'more than the ' + Math.trunc(ran / 1000) + ' s the song has run';
          e._say('🎯 wrong place: ' + signed(drift) + ' ms from the schedule, ' + where
            + ' — no stall explains it; seeking to the schedule now');
          return;
        }
        // A player silent out of step on a smooth stream (after a stall longer than the
        // stopwatch's fix) is put back as a stall's catch-up is, unheard: its landing read and
        // sought again while silent, and its gap from its place read and glided out once heard
        // (a muted player's readings say nothing of where it sounds). Put there by a plain seek,
        // it settled 2.2 s before a reading could end its silence, 4 s after its media flowed
        // again, and was then heard 34 ms off until the strikes moved it, 4 s more.
        if (e._silenceRunning()) {
          silentSeek(e, state, now, e._seekLeadNowMs());
          e.stallPlace = placeAt(e, now, 0, true, 'its place on the schedule');
        } else {
          if (e._pastEndGuard(state, to)) e._call('seekTo', to / 1000);
          e.suppressUntil = now + DRIFT.SEEK_SETTLE_MS;
        }
        e._say('🚀 out of place by ' + Math.round(Math.abs(drift) / 1000)
          + ' s on a smooth stream — read twice, placed at once (no stall explains it)');
        return;
      }
      e.wrongPlaceSeenAt = now;
      if (now - e.stallSince <= DRIFT.BACK_OFF_SEEK_MS) {
        e._say('🎯 wrong place? ' + signed(drift) + ' ms — read again');
        return;
      }
    }
    if (now - e.stallSince > DRIFT.BACK_OFF_SEEK_MS) {
      e.stallSince = now;
      if (e._pastEndGuard(state, to)) e._call('seekTo', to / 1000);
      e.suppressUntil = now + DRIFT.WRONG_PLACE_SETTLE_MS;
    } else {
      e.suppressUntil = now + DRIFT.BACK_OFF_SETTLE_MS;
    }
    e.status = 'connection behind · ' + signed(Math.round(drift / 1000)) + ' s';
  }

  // One drift-loop pass for a PLAYING player with nothing settling. True when the tick ends here.
  function driftLoop(e, state, hostNow) {
    const now = e.now();
    const target = state.posAt(hostNow) + e.offsetMs();
    const drift = e.currentPosMs() - target;
    e.lastDriftMs = drift;
    e.lastDriftAt = now;
    let landed = e._pressLanded(state, drift);
    let told = landed !== null && e.landedTold === true;
    e.quietReading(now, state, drift, KIND.SETTLED);
    inStepVeil(e, state, drift);
    flightChecks(e, now, drift);
    if (!e.nudgeDonePending) e.rateLine.add(now, drift);
    const actOn = e.rateLine.predict(drift, DRIFT.RATE_HORIZON_MS);
    const buffering = e.lastBufferAt > 0 && now - e.lastBufferAt < DRIFT.BUFFER_GRACE_MS;
    const runway = e.runwayMs();
    if (e.storm.bufferRead(now, e.loadedAt, runway)) {
      e._say('🌀 the buffer holds ' + runway + ' ms again — the storm\'s hold is over');
    }
    if (e.storm.holding(now)) {
      e.driftStrikes = 0;
      e.status = '🌀 storm hold · ' + drift + ' ms';
      return true;
    }
    const tight = tightNow(e, now);
    starvation(e, now, runway, buffering, tight);
    maybeRetryRate(e, now);
    const thin = thinRunway(e, now, runway, drift, tight);
    if (hostNow - state.anchorMs > DRIFT.ABSURD_MS) {
      e._waitClock('the song\'s place came out as ' + Math.round(target / 3600000) + ' h');
      return true;
    }
    const end = e.lengths.driftTarget(state, target);
    if (end.clearRate) e.rateLine.reset();
    if (end.stop) return true;
    if (Math.abs(drift) > DRIFT.STALL_DRIFT_MS) {
      secondsOut(e, state, now, target, drift);
      return true;
    }
    e.stallSince = 0;
    e.wrongPlaceSeenAt = 0;
    // A mix armed on this song's bar line, due within 4 s: the DJ's ear places the incoming song
    // against this one as it is heard then, and a glide begun now would be cut off halfway when
    // the song becomes the mix's tail. The song is not moved until its bar line has passed.
    const mixIn = e._call('mixArmedInMs');
    if (typeof mixIn === 'number' && mixIn <= DRIFT.MIX_HOLD_MS) {
      e.driftStrikes = 0;
      e.status = '🎚 a mix is armed in ' + Math.round(mixIn) + ' ms · ' + drift + ' ms';
      return false;
    }
    // The middle of a blend this song comes in by: the two songs are heard equally loud there, and
    // a glide then bends the incoming one's pitch against the outgoing one's: a landing of 4 ms made
    // up 300 ms before the middle, and one of 16 ms made up 800 ms before it (bent, it glides
    // 530 ms), put the two crossing 47 and 40 ms late as the room read them. Nothing moves the song
    // from 400 ms before the middle to 400 ms after, nor makes up a landing whose bend would still
    // play then (a make-up of a few ms, read 500 to 1000 ms before the middle, goes at once); a
    // landing held is made up after.
    const middle = e._call('blendMiddleInMs');
    const landing = landed ?? e.landOwed?.ms ?? null;
    const bendMs = landing === null ? 0 : Math.abs(landing) * DRIFT.BENT_FLIGHT_MS_PER_MS;
    if (typeof middle === 'number' && middle >= -DRIFT.BLEND_HOLD_MS && middle <= DRIFT.BLEND_HOLD_MS + bendMs) {
      if (landed !== null) {
        e.landOwed = { ms: landed, told };
        e._say('🎚 a landing ' + signed(Math.round(landed)) + ' ms off, read ' + Math.round(middle) + ' ms from the blend\'s middle — made up after it');
      }
      e.driftStrikes = 0;
      e.status = '🎚 a blend\'s middle in ' + Math.round(middle) + ' ms · ' + drift + ' ms';
      return false;
    }
    if (landed === null && e.landOwed !== null) {
      ({ ms: landed, told } = e.landOwed);
      e.landOwed = null;
    }
    const limit = tight ? DRIFT.TIGHT_LIMIT_MS : DRIFT.DRIFT_LIMIT_MS;
    if (e.nudgeDonePending) {
      e.driftStrikes = 0; // one correction in the air at a time
      return false;
    }
    if (e.trimOwedMs !== 0 && owedTrim(e, state, now)) return false;
    // A silent player put back on its place by a seek: once it is heard again, the gap its seek
    // landed with is glided out at once, as a press's landing is. A landing out of step while it
    // is still silent is sought again at once by the gap it read (the same seek's latency takes
    // it as far again), however far: a glide or the strikes would keep it silent for seconds
    // more (a landing 346 ms ahead glided for 1.8 s, silent all along).
    if (e.seekLanding) {
      if (!e._silenceRunning()) {
        e.seekLanding = false;
        heardLandingRead(e, drift);
        // A stall's landing is made up on readings taken once it is heard (stallPlaced).
        if (e.stallPlace === null && Math.abs(drift) <= DRIFT.RATE_NUDGE_MAX_MS && landingPull(e, now, drift, thin)) {
          return false;
        }
      } else if (silentLanding(e, state, now, drift)) {
        return false;
      }
    }
    if (e.stallPlace !== null && stallPlaced(e, state, now, thin)) return false;
    // The readings after a host's trim: a glide that fell short is made up once, inside the
    // deadband too, so that the move lands where the host asked. Two readings in a row must
    // find it short on the same side: the first after a glide can still lag the sound by tens of
    // milliseconds on a busy machine, and making that up would overshoot.
    if (e.trimCheck >= 2) {
      e.trimCheck--;
      e.trimShortMs = drift;
      e.driftStrikes = 0;
      return false;
    }
    // Short is behind the move, on the side it came from: a glide read past its aim just after
    // it ends is the readings' lag, and "making that up" undid a trim the room had heard land.
    if (e.trimCheck === 1) {
      e.trimCheck = 0;
      const short = (ms) => Math.sign(ms) === -e.trimCheckDir && Math.abs(ms) > DRIFT.TRIM_LANDED_MS;
      if (short(drift) && short(e.trimShortMs) && !thin && !tight) {
        moveOnce(e, state, now, -drift);
        e._say('🎯 ' + e.trimCheckWhat + ' lands ' + signed(-drift) + ' ms further');
        return false;
      }
    }
    // A press's landing is glided out on its own reading, outside the deadband too: left to the
    // strikes, a landing read 33 ms late struck once, the next reading wobbled to 24 inside the
    // deadband, and the player sat there until the next seek. One too small to glide is checked
    // all the same, from its own reading: that one reading may have wobbled.
    // A planned deck start read by its told places is placed by them more closely than any
    // reading after can check: made up from 2 ms where the player bends, and nothing checks it.
    if (landed !== null && Math.abs(landed) <= DRIFT.RATE_NUDGE_MAX_MS) {
      e.driftStrikes = 0;
      e.landWhat = null;
      if (landingPull(e, now, landed, thin, told)) return false;
      if (!told) armLandCheck(e, 0, drift);
    }
    if (landed === null && e.landCheck > 0 && e.stallPlace === null && landCheck(e, state, now, drift, thin, limit)) return false;
    if (Math.abs(actOn) > limit && thin) {
      e.driftStrikes = 0;
      e._say('🌀 runway ' + runway + ' ms — waiting for the buffer before correcting ' + drift + ' ms');
      return false;
    }
    if (Math.abs(actOn) > limit) {
      // Strikes count only on readings that agree: a reading that jumped to the other side, or
      // far from the one before, is the wobble of the readings, and correcting it is a move the
      // next readings undo.
      if (e.driftStrikes > 0 && !agree(e.strikeDriftMs, drift)) e.driftStrikes = 0;
      e.strikeDriftMs = drift;
      if (++e.driftStrikes < (tight ? DRIFT.TIGHT_STRIKES : DRIFT.STRIKES)) return false;
      e.driftStrikes = 0;
      correct(e, state, now, target, drift, buffering, tight);
      return false;
    }
    e.driftStrikes = 0;
    // Inside the deadband a landing being checked, or still to be read, is the landing's to make
    // up: the slip watch or a pull making it up too moved the player twice for one gap.
    if (e.landCheck > 0 || e.stallPlace !== null || e.pressLanding.pending !== null) return false;
    // A film or file read every few ms is made up by its clock's mean in the tight start too, so
    // that the room hears no start's landing of a ms or two from its fifteenth second on.
    if (tight) {
      const due = now - e.lastPullAt >= DRIFT.PULL_EVERY_MS;
      if (due && e.clockReadsFine() && bends(e) && mayPull(e, thin)) exactPull(e, now);
      return false;
    }
    if (makeUpSlip(e, now, thin)) return false;
    if (!pullIn(e, now, drift, thin)) walkHome(e, state, now);
    return false;
  }

  // Two readings agree when they lie on one side of the schedule and near each other (a drift
  // that grows may grow by a quarter between them).
  const agree = (a, b) => Math.sign(a) === Math.sign(b) && Math.abs(a - b) <= DRIFT.AGREE_MS + Math.abs(a) / 4;

  // Small stalls nobody reported: what the player's own clock lost since it was last put in place
  // (two stretches of its readings agreeing on it) is glided back at once. More than the deadband
  // at once is no small stall: a page too busy to take its readings on time sees every one of
  // them late, which reads the same; the drift loop's own readings decide, on a new reference.
  // A loss is made up only where the fine estimate, read from all the player's recent readings,
  // does not put it ahead of its place: readings late for a few seconds read as a loss, and under
  // load "lost 8 ms" was made up while that estimate had the player 4 to 5 ms ahead, moving the
  // sound out and back for nothing. A player that stood on its place and lost is made up at once.
  function makeUpSlip(e, now, thin) {
    const lost = e.slip.agreed();
    if (lost !== null && lost > DRIFT.DRIFT_LIMIT_MS) {
      e.slip.rebase();
      return false;
    }
    if (lost === null || lost < DRIFT.SLIP_MS || !mayPull(e, thin)) return false;
    const fine = e.fineDriftMs();
    if (fine !== null && fine >= DRIFT.FINE_STEADY_MS) return false;
    if (!pullBy(e, now, -lost, true)) return false;
    e._say('⏱ the player lost ' + lost + ' ms in stalls too small to report — made up');
    return true;
  }

  // A press (a song's start, a seek) lands where the player's start happened to take: tens of
  // milliseconds either side, which two devices hear as an echo until four readings agree on it.
  // The landing's own reading is a settled one, so a gap it shows is glided out at once, the same
  // way as a pull, and the next pull waits its 6 s from here.
  // A player that bends its pitch has its landing bent whole (up to 150 ms): a page's first song
  // is pressed with no lead learnt yet and lands 45 to 100 ms late, and stretched, that glide came
  // to rest 8 to 13 ms past its place on one PC and 15 short on the other (a first stretch's cost
  // is anything from 12 to 40 ms, and no flight has taught it yet). The one left ahead was still
  // there when the DJ cut into the next song 5 s in, its make-up not yet come, and the cut was
  // heard that far off the bar line the room had heard.
  // told: a planned deck start read by its told places, made up from 2 ms on a player that bends
  // (its told median sits within about half a ms of where the room heard it: left under the bent
  // pulls' 3 ms, an outgoing song 2 to 3 ms off put the next cut that far off its bar line) and
  // left unchecked (see the caller).
  function landingPull(e, now, drift, thin, told = false) {
    const least = told && bends(e) ? DRIFT.TOLD_PULL_MIN_MS : DRIFT.PULL_MIN_MS;
    if (Math.abs(drift) < least || !mayPull(e, thin)) return false;
    if (!pullBy(e, now, drift, true, bends(e))) return false;
    // The landing is a new place: the slip watch reads its reference once the glide is over.
    e.slip.rebase();
    if (!told) armLandCheck(e, 0, null);
    return true;
  }

  // One landing is checked at a time, by this check alone: a press's, a seek's or the singer's
  // lead's. Two checks on one landing (the lead's own beside the check still running from the
  // song's start) each made the gap up, and a reading from before the lead's move was paired
  // with one after it.
  function armLandCheck(e, madeUp, lastMs) {
    e.landCheck = DRIFT.LAND_CHECK_READINGS;
    e.landMadeUp = madeUp;
    e.landCheckMs = lastMs;
    e.trimCheck = 0;
  }

  // Where a landing's glide put the player: one reading of the landing carries its wobble (a
  // few ms either way) and the glide its own error (a player whose speed change has not taught
  // its cost yet gets 20 ms less than it asked, and a small glide lands by that cost more than
  // by its speed, either side), and inside the deadband nothing else moves a player that did
  // not slip, so a landing 16 ms out stayed so for the whole song. Two readings in a row that
  // agree on a gap are made up, as asked, and checked again once; two that disagree make no
  // move. A reading outside the deadband is the strikes' to correct: it neither counts nor
  // pairs, or the first seconds of a cold start's corrections used the check up and left the
  // player 12 ms out for the whole song. The slip watch read its reference where the player
  // landed, so the make-up moves the reference with the player: a make-up it never saw was read
  // as time lost and put back. True when a move went out.
  function landCheck(e, state, now, drift, thin, limit) {
    // The player's clock shows a glide whole only once the sound queued at the old speed has
    // played: read sooner, a landing glided 13 ms forward still read 7 ms short, then 10 ahead.
    if (now - e.lastCorrectionAt < DRIFT.LAND_CHECK_AFTER_MS) return false;
    if (Math.abs(drift) > limit) {
      e.landCheckMs = null;
      return false;
    }
    e.landCheck--;
    const last = e.landCheckMs;
    e.landCheckMs = drift;
    if (last === null || !agree(last, drift)) return false;
    // The player's own clock must bear the pair out, and it says how far: in the first seconds
    // after a press the coarse readings sat 5 to 17 ms behind a player standing on its place,
    // and a make-up on them moved it that far out; and a landing glided 10 ms past its place,
    // read 5 ms past by the coarse pair, was left there.
    // A film's glide of a few ms lands (it bends the pitch), so its landing is made up from 3 ms
    // as its pulls are: left under 6, two devices each landed 4 to 6 ms off sat 10 to 14 ms apart.
    const fine = e.fineDriftMs();
    if (fine === null || Math.sign(fine) !== Math.sign(last + drift) || Math.abs(fine) < leastPull(e)
        || !mayPull(e, thin)) return false;
    e.landCheck = 0;
    // After a make-up, one read a few ms past it is the readings' lag behind a glide on a busy
    // machine, and making that up undid the make-up a second later; further past, it is where
    // the make-up landed.
    const past = Math.sign(-fine) !== e.landMadeDir;
    if (e.landMadeUp > 0 && past && Math.abs(fine) <= DRIFT.TRIM_LANDED_MS) return false;
    if (!moveOnce(e, state, now, -fine)) return false;
    e.slip.madeUp(-fine, e.offsetMs());
    e.lastPullAt = now;
    e.pull = null;
    e.landMadeDir = Math.sign(-fine);
    if (e.landMadeUp + 1 < DRIFT.LAND_MAKE_UPS) armLandCheck(e, e.landMadeUp + 1, null);
    e._say('🎯 ' + (e.landWhat === null ? 'the landing is made up ' + signed(-fine) + ' ms'
      : e.landWhat + ' lands ' + signed(-fine) + ' ms further') + ' (two readings agree on it)');
    return true;
  }

  // Films and party files play on the video element, whose small glides bend the pitch.
  const bends = (e) => e.state !== null && /^[uf]:/.test(e.state.pageId() || '');
  const leastPull = (e) => (bends(e) ? DRIFT.BENT_PULL_MIN_MS : DRIFT.PULL_MIN_MS);

  const mayPull = (e, thin) => !thin && glides(e) && e.nudgeGradeArmedAt === 0 && !(e.stall.deficit > 0);

  // The glide of a pull: away from the learners, and the next pull 6 s on. seen: the slip watch
  // saw the gap open, so the pull takes it back to its reference; a gap it never saw (a
  // landing's) moves the reference with the player, or the pull read as time lost, and making
  // that up put the gap back. landing: a press's landing, bent whole (glideBy).
  function pullBy(e, now, gap, seen = false, landing = false) {
    voidLearners(e);
    const command = e.gain.command(-gap);
    if (command === 0) return false;
    glideBy(e, now, command, DRIFT.NUDGE_SETTLE_MS, landing);
    if (!seen) e.slip.moved(-gap, e.offsetMs());
    e.lastPullAt = now;
    e.pull = null;
    return true;
  }

  // Inside the deadband a player can sit 25 ms off the schedule for a whole song, and two of them
  // 50 ms apart, which the room hears as an echo. A gap that the last four readings since the
  // last move all agree on is glided out gently, a short change of speed with no gap in the
  // sound, at most once every 6 s, away from the learners; never while the stopwatch finds the
  // media standing still (a glide's timeline reset would cut the stall it is timing in two).
  // Where the player's own clock can tell, its fine estimate is the reading: it put two devices
  // as far apart as the room heard them, to a millisecond, while the coarse readings sat about
  // 5 ms behind it and wobbled 10 (pulled on their mean, a player standing 9 ms ahead was left
  // there for a whole song, 10 ms from the other, and one standing on its place was pulled 8 ms
  // out on a small slip two short stretches read, and pulled back a minute later). The smallest
  // gap pulled is 6 ms where the glide stretches the sound: a glide of a few ms lands by the
  // stretch's cost more than by its speed, and under load such a glide of 4 ms moved the sound 9.
  // The video element bends its pitch for such a glide, which lands within a millisecond, so
  // there a gap of 3 ms that the fine estimate holds steady is pulled: left under 6, two devices
  // each 3 to 5 ms off their place by it sat 6.6 ms apart all song. Until it has told four times,
  // a gap the coarse readings' mean shows is pulled by the fine estimate once that stands there
  // too, or, while it cannot tell, by the mean once the player's clock has seen it move that way
  // (the slip watch). True when a pull went out.
  function pullIn(e, now, drift, thin) {
    const aim = e.offsetMs();
    if (!e.pull || e.pull.aim !== aim || e.pull.since < e.lastCorrectionAt) {
      e.pull = { aim, since: now, readings: [], fines: [] };
    }
    const r = e.pull.readings;
    const f = e.pull.fines;
    r.push(drift);
    f.push(e.fineDriftMs());
    if (r.length > DRIFT.PULL_READINGS) r.shift();
    if (f.length > DRIFT.PULL_READINGS) f.shift();
    if (r.length < DRIFT.PULL_READINGS || !mayPull(e, thin)) return false;
    if (now - e.lastPullAt < DRIFT.PULL_EVERY_MS) return false;
    const moved = e.slip.agreed();
    const seen = (gap) => moved !== null && Math.sign(-moved) === Math.sign(gap) && Math.abs(moved) * 2 >= Math.abs(gap);
    const gap = steadyGap(f, leastPull(e));
    if (gap !== null) return pullBy(e, now, gap, seen(gap));
    if (bends(e) && exactPull(e, now)) return true;
    const mean = Math.round(r.reduce((a, b) => a + b, 0) / r.length);
    if (Math.abs(mean) < DRIFT.PULL_MIN_MS || !r.every((d) => Math.sign(d) === Math.sign(mean))) return false;
    const stands = clockSays(e, mean);
    if (stands === null) return seen(mean) && pullBy(e, now, mean, true);
    const fine = f[f.length - 1];
    return stands && pullBy(e, now, fine, seen(fine));
  }

  // Under the least pull a player stays where its landing put it, and each device's landing is
  // its own: two films each placed within a millisecond or two sat that far apart all song, the
  // room's two speakers 0.6 to 3 ms apart for as long as they played. Where the player bends its
  // pitch, a bend lands what its speed gained to a few tenths of a ms, so the gap its own clock
  // has stood at on average over twenty seconds is bent out exactly, from 0.3 ms (under that it
  // is the average's own wobble): at 1 % for as many tens of ms as it is tenths of a ms, which
  // nobody hears. The page's own element, read every few ms to the fraction of a ms, gives a mean
  // that moves by some hundredths of a ms over twenty seconds on one page, so it is bent out from
  // 0.05 ms, by tenths of a percent, which land it to a fiftieth (exactGap), in the tight start too.
  function exactPull(e, now) {
    const gap = exactGap(e);
    if (gap === null || Math.abs(gap) >= leastPull(e)) return false;
    voidLearners(e);
    const command = -Math.round(gap * 100) / 100;
    glideBy(e, now, command, DRIFT.NUDGE_SETTLE_MS, EXACT);
    e.exactMadeUp = true;
    e.slip.moved(command, e.offsetMs());
    e.lastPullAt = now;
    e.pull = null;
    return true;
  }

  // The gap the mean of the player's own clock stands at, once it tells one worth bending out;
  // else null. Read every few ms, ten seconds of it tell a gap from 0.05 ms after a move of some
  // other kind (a start's or a seek's landing, a ms or two off), and twenty after a make-up: the
  // mean of ten wobbles by some 0.2 ms between two devices, and bent out after one of its own
  // it moved a pair that stood within 0.1 ms up to 0.4 apart.
  function exactGap(e) {
    if (!e.clockReadsFine()) {
      const gap = e.clockMeanMs(DRIFT.EXACT_READINGS, DRIFT.EXACT_READ_MS);
      return gap !== null && Math.abs(gap) >= DRIFT.EXACT_PULL_MIN_MS ? gap : null;
    }
    const forMs = e.exactMadeUp ? DRIFT.EXACT_READ_MS : DRIFT.QUICK_EXACT_READ_MS;
    const gap = e.clockMeanMs(DRIFT.EXACT_READINGS, forMs);
    return gap !== null && Math.abs(gap) >= DRIFT.FINE_EXACT_PULL_MIN_MS ? gap : null;
  }

  // The gap four fine estimates in a row agree on: all known, on one side, within 3 ms of each
  // other, at least minMs; else null.
  function steadyGap(fines, minMs) {
    if (fines.some((ms) => ms === null)) return null;
    const gap = Math.round(fines.reduce((a, b) => a + b, 0) / fines.length);
    const wide = Math.max(...fines) - Math.min(...fines);
    if (Math.abs(gap) < minMs || wide > DRIFT.FINE_STEADY_MS) return null;
    return fines.every((ms) => Math.sign(ms) === Math.sign(gap)) ? gap : null;
  }

  // Whether the player's own clock (the fine estimate, read from all its recent readings) puts it
  // off the schedule by this gap: on the same side, worth a pull, within 5 ms of it; null while
  // it cannot tell. A coarse reading can sit several ms to one side for seconds while the sound
  // stays where it was, and a move on it alone is one the room hears and a later move takes back.
  function clockSays(e, gap) {
    const fine = e.fineDriftMs();
    if (fine === null) return null;
    return Math.sign(fine) === Math.sign(gap) && Math.abs(fine) >= DRIFT.PULL_MIN_MS
      && Math.abs(fine - gap) <= DRIFT.FINE_AGREE_MS;
  }

  // A small trim nobody asks for any more walks back to 0, 10 ms a tick, while the player is in
  // step and nothing of the loop's own is in the air. A trim the host asked for on the schedule
  // that still plays is the host's word for this song: walking it home would put the player
  // back where the host measured it wrong, by less than the host moves anybody again.
  function walkHome(e, state, now) {
    const trim = e.aim.trim;
    if (trim === 0 || Math.abs(trim) > DRIFT.TRIM_DECAY_MAX_MS) return;
    if (now - e.lastWireTrimAt <= DRIFT.TRIM_DECAY_AFTER_MS) return;
    if (e.nudgeDonePending || e.nudgeGradeArmedAt !== 0) return;
    if (e.trimAskedSeq === state.seq) return;
    e.aim.addTrim(-Math.sign(trim) * Math.min(DRIFT.TRIM_DECAY_STEP_MS, Math.abs(trim)));
    e.moves.trimAdded();
  }

  // The correction the strikes called for: a glide when the player can, a wait while a buffering
  // stream recovers, else a seek.
  function correct(e, state, now, target, drift, buffering, tight) {
    const glideMax = buffering ? DRIFT.RATE_NUDGE_BUFFERING_MAX_MS : DRIFT.RATE_NUDGE_MAX_MS;
    if (glides(e) && Math.abs(drift) <= glideMax) {
      rateCorrection(e, drift);
      return;
    }
    if (buffering && now - e.lastRealCorrectionAt < DRIFT.MAX_SUPPRESS_MS) {
      e._say('waiting out the buffer · ' + drift + ' ms');
      return;
    }
    const lead = e._seekLeadNowMs();
    voidLearners(e);
    e.stallPlace = null;
    if (e._silenceRunning()) {
      silentSeek(e, state, now, lead);
      return;
    }
    timedSeekTo(e, state, now, target + lead, lead);
    e.suppressUntil = now + (tight ? DRIFT.TIGHT_SEEK_SETTLE_MS : DRIFT.SEEK_SETTLE_MS);
    stamped(e, now);
  }

  // ---- the stall catch-up ----

  // A stall just ended: the stopwatch knows exactly how much music it cost, so the player is put
  // back by that much at once, away from the learners.
  // own: the stall is the app's own doing (a layout jolt just before it).
  function stallCatchUp(e, own) {
    const deficit = e.stall.takeFix();
    // A restart running silent on the schedule reads its place from its own clock, stalls and all.
    if (e.silentRun) return;
    const s = e.state;
    if (deficit === 0 || !s || !s.playing || !s.hasMedia() || !e.pageReady || e.playerStateCode !== STATE.PLAYING) return;
    const now = e.now();
    const hostNow = e.hostNow();
    const placed = e.clockReady() && hostNow >= s.anchorMs;
    const want = s.posAt(hostNow) + e.offsetMs();
    const delta = want - e.currentPosMs();
    // The stopwatch's measure, not a wobbling reading: a player it finds out of step is silent at
    // once and sought back unheard below. Left to a second reading, the silence began during its
    // own glide back and lasted the glide, its settle and two settled readings: 4.9 s after a
    // 400 ms stall, against half a second for a silent seek.
    if (placed) {
      e.quietReading(now, s, -delta, KIND.STALLED);
      if (now > e.suppressUntil) e.moves.onSchedule(now);
    }

    const runway = e.runwayMs();
    const storm = e.storm.stall(now, own, runway);
    if (storm !== null) {
      e._say(storm.line);
      e._call('easeQuality');
      if (storm.held) {
        e.gain.cancel();
        e.rateLine.reset();
        return;
      }
    }
    if (e.storm.holding(now) || !placed) return;

    // A silent player is put back by a seek: nothing is heard of its gap, and a glide of a second
    // takes four (the silence lasting as long); one the room hears glides.
    const silent = e._silenceRunning();
    const glide = !silent && glides(e) && Math.abs(delta) <= DRIFT.STALL_RATE_MAX_MS;
    // Only a buffer read after the music came back says what the catch-up has: one sampled
    // during the stall is the starved buffer, and refusing on it leaves the player silent for
    // as long again.
    const after = e.loadedAt > e.stall.endedAt ? runway : -1;
    if (after >= 0 && after < runwayNeed(delta, glide)) {
      e._say('🌀 stall: ' + delta + ' ms behind after a ' + deficit + ' ms stall, runway ' + after
        + ' ms — the drift loop takes it once the buffer recovers');
      return;
    }
    if (delta < Math.max(30, Math.round(0.4 * deficit)) || delta > deficit + 400) return;
    // Where the player stood before the stall, by its own clock (still its readings from before):
    // the catch-up puts it back there, which inside the deadband is not the schedule's line.
    const before = e.fineDriftMs();
    if (silent && e._placeSilently(s, before ?? 0)) {
      e.driftStrikes = 0;
      voidLearners(e);
      e._say('caught up ' + delta + ' ms after a ' + deficit + ' ms stall, unheard');
      return;
    }
    e.stallPlace = before === null ? null : placeAt(e, now, before, silent, 'where the player stood before');
    e.driftStrikes = 0;
    voidLearners(e);
    if (glide) {
      glideBy(e, now, delta, DRIFT.NUDGE_SETTLE_MS);
    } else if (silent) {
      silentSeek(e, s, now, e._seekLeadNowMs());
    } else {
      fadeSeekTo(e, s, want);
      e.suppressUntil = now + DRIFT.SEEK_SETTLE_MS;
      stamped(e, now);
    }
    e._say('caught up ' + delta + ' ms after a ' + deficit + ' ms stall');
  }

  // A seek of a player that is silent out of step: it lands where the seek's own latency takes
  // it, so the readings come every 250 ms from a short settle on, the silence ends at the second
  // in step, and the gap the landing left is glided out once it is heard.
  // leadMs: how far past the place the seek aims, for its own latency.
  function silentSeek(e, state, now, leadMs, again = false) {
    if (!again) e.landingSeeks = 0;
    e.landingLeadMs = leadMs;
    e.driftStrikes = 0;
    const toMs = state.posAt(e.hostNow()) + e.offsetMs() + leadMs;
    if (!timedSeekTo(e, state, now, toMs)) return;
    e.suppressUntil = now + DRIFT.SILENT_SEEK_SETTLE_MS;
    e.seekLanding = true;
    e._quickTicks(DRIFT.QUICK_TICKS_MS, DRIFT.SILENT_SEEK_SETTLE_MS + DRIFT.SETTLED_READ_MS);
    stamped(e, now);
  }

  // A silent seek's landing, read: it says what a seek of this player costs (the lead that would
  // have landed it on its place), and one off by more than the tight deadband is sought again by
  // it, unheard: one sounded 30 ms off is still in step for the silence, but it is heard 50 ms off
  // while the sound path starts again after a stall, and glided out in the room's hearing. Only a
  // landing behind on a player that buffered after its jump, with less loaded than the jump, is
  // neither: it reads further behind every tick, and seeking on that would chase it away. One
  // ahead jumps back into what is loaded (every jump of the page's own video element says it
  // buffers as it seeks). True when it was sought again.
  function silentLanding(e, state, now, drift) {
    if (drift < 0 && e.lastBufferAt > e.seekIssuedAt
        && e.runwayMs() < -drift + DRIFT.RUNWAY_SEEK_RESERVE_MS) return false;
    const lead = e.landingLeadMs - drift;
    e._seekCostRead(lead);
    if (Math.abs(drift) <= DRIFT.TIGHT_LIMIT_MS || e.landingSeeks >= DRIFT.LANDING_SEEKS) return false;
    e.landingSeeks++;
    silentSeek(e, state, now, lead, true);
    return true;
  }

  // Where a stall's catch-up landed, against where the player stood before the stall, both read by
  // the player's own clock: the fine estimate follows the sound to about a millisecond, where one
  // coarse reading wobbles by ten. A seek lands where its own latency takes it and a glide by a
  // few ms more or less than asked, and inside the deadband nothing else moves a player that did
  // not slip: a member heard 6–12 ms from where it stood before the stall stayed so for the song,
  // while its readings said 0–8 ms off the schedule. And a silent video-site player's readings say
  // nothing of where it will sound: muted, that player keeps time on no sound at all (its readings run
  // as smooth as the wall clock), and once heard on the speaker's, up to 20 ms to either side, so
  // a landing glided out on the last reading before the sound came on was heard further off than
  // before, and the slip watch's reference read then made up a gap of 9 ms that was not there,
  // three times. So the landing is read from the readings taken once it is heard (every move
  // starts them again; the slip watch reads its reference anew), on two readings in a row that
  // agree; a gap of 6 ms or more is glided out and read again, twice at most, for 6 s from the
  // catch-up (a stretched glide of a few ms lands as much either side of its aim, so a smaller gap
  // is left as it is; a film's glide bends the pitch and lands within a millisecond, so there a
  // gap from 3 ms is glided: left, a landing 5 to 6 ms off was heard so until a pull took it 3 s
  // after the media's return). Meanwhile the coarse readings' own landing check and pulls wait,
  // and the timeline reports are held: the host would otherwise move this player on a landing it
  // is still putting right. True when a move went out.
  function stallPlaced(e, state, now, thin) {
    const p = e.stallPlace;
    if (now > p.until || p.madeUp >= DRIFT.LAND_MAKE_UPS) {
      e.stallPlace = null;
      return false;
    }
    // A file or film plays on the page's own element, whose silence keeps it on the speaker's
    // output: its clock keeps time on its sound while it is silent too, so what it reads then
    // stands and it is put back as soon as it is heard, not a fresh second of readings later.
    const silent = e._silenceRunning();
    const readsSilent = bends(e);
    if ((silent && !readsSilent) || e.nudgeDonePending) return false;
    if (!silent && !p.heard) {
      p.heard = true;
      if (p.silent && !readsSilent) {
        e._resetFine();
        e.slip.rebase();
      }
    }
    const fine = e.fineDriftMs(DRIFT.STALL_PLACE_SAMPLES);
    if (fine === null) return false;
    e.landCheck = 0; // this check is the landing's only one
    const gap = fine - p.ms;
    const last = p.lastGap;
    p.lastGap = gap;
    if (last === null || Math.abs(gap - last) > DRIFT.STALL_PLACE_AGREE_MS || silent) return false;
    if (Math.abs(gap) < leastPull(e)) {
      e.stallPlace = null;
      return false;
    }
    if (!mayPull(e, thin)) return false;
    if (!moveOnce(e, state, now, -gap)) return false;
    p.madeUp++;
    p.lastGap = null;
    // Where it stood is where it belongs: the slip watch reads its reference there anew.
    e.slip.rebase();
    e._say('⏱ the catch-up landed ' + signed(gap) + ' ms from ' + p.where + ' — moved back '
      + signed(-gap) + ' ms');
    return true;
  }

  // Whether a stall's catch-up is still being put where the player stood (the reports wait).
  const stallPlacing = (e) => e.stallPlace !== null;

  // Where a player moved after a stall is to stand by its own clock (ms: its fine drift; where:
  // those words for the log), read once it is heard (stallPlaced); null for a player that cannot
  // glide there.
  const placeAt = (e, now, ms, silent, where) => (glides(e)
    ? { ms, where, until: now + DRIFT.STALL_PLACE_FOR_MS, madeUp: 0, silent, heard: false, lastGap: null } : null);

  // ---- the host's trim ----

  // A trim from the host's solve moves the target by the gap the host measured in the room. The
  // player is put there in one move at once: left to the drift loop, the deadband would swallow a
  // small trim or keep the old residual on its other side. The learners never saw this gap, so
  // the move is kept away from them, as the stall catch-up is. Left to the drift loop while a
  // load or a priming is under way. One that comes while a flight of the loop's own is in the air
  // is made the same way once that flight is down (owedTrim): left to the drift loop, the first
  // reading after the flight took it as drift, sized the glide by the learned gain and stretched
  // it, and a 40 ms trim was heard as 72.
  function landTrim(e, deltaMs) {
    const s = e.state;
    if (!s || !s.playing || !s.hasMedia() || !e.pageReady || e.playerStateCode !== STATE.PLAYING) return;
    if (e.loadPending || e.priming) return;
    const now = e.now();
    const hostNow = e.hostNow();
    if (!e.clockReady() || hostNow < s.anchorMs || e.storm.holding(now)) return;
    if (e.nudgeDonePending) {
      // The flight's window now spans a jump of the target: it grades nothing.
      voidLearners(e);
      e.trimOwedMs += deltaMs;
      return;
    }
    trimNow(e, s, now, deltaMs, 'is made in one move');
  }

  // The host's trim that waited for a flight in the air, made once that flight is down. True when
  // the move went out.
  function owedTrim(e, s, now) {
    const owed = e.trimOwedMs;
    e.trimOwedMs = 0;
    return owed !== 0 && trimNow(e, s, now, owed, 'is made in one move, once the glide in flight was down');
  }

  function trimNow(e, s, now, deltaMs, how) {
    if (!moveOnce(e, s, now, deltaMs)) return false;
    checkTrim(e, 'the host\'s trim', deltaMs);
    e._say('🎯 the host\'s trim ' + signed(deltaMs) + ' ms ' + how);
    return true;
  }

  // The next two readings check where the host's trim landed (the drift loop makes one that fell
  // short up once); the check of a landing still running is over, the player moved since.
  function checkTrim(e, what, deltaMs) {
    e.trimCheck = 2;
    e.trimCheckWhat = what;
    e.trimCheckDir = Math.sign(deltaMs);
    e.landCheck = 0;
    e.stallPlace = null;
  }

  // The singer hears the lead as early as the player really stands ahead of the room, and inside
  // the deadband nothing else moves a player that did not slip: a lead glided 12 ms past its aim,
  // or sought to with the seek's own latency, or laid in the tight start on a player sitting
  // 15 ms off, stayed so for the turn. So the move's landing is checked as a press's is (in the
  // tight start too), the slip watch reading its reference once the move is over: a lead moved
  // while a glide was still in flight took the landing's gap into that reference, and the
  // check's make-up was read as time lost and undone.
  function checkLanding(e, what) {
    e.slip.rebase();
    armLandCheck(e, 0, null);
    e.landWhat = what;
    e.stallPlace = null; // the player has a new place to land on
  }

  // One move of delta ms away from the learners: a glide when small and the player can, else a
  // seek in a fade onto the target. False when no move went out.
  function moveOnce(e, s, now, deltaMs) {
    e.driftStrikes = 0;
    voidLearners(e);
    if (glides(e) && Math.abs(deltaMs) <= DRIFT.TRIM_GLIDE_MAX_MS) {
      // Commanded as asked, not through the learned gain: the glide already pays the player's
      // stretch cost from its own stopwatch, and the gain, graded on the drift readings' wobble,
      // swings by a fifth either way between songs; sized by it, a 40 ms trim was heard as 25.
      // A player that bends has the move bent whole, as a press's landing is: once landings bent,
      // a host's trim was the song's first stretch, whose cost nothing had taught yet, and a
      // 40 ms trim was heard 11 ms past its aim.
      if (deltaMs === 0) return false;
      glideBy(e, now, deltaMs, DRIFT.NUDGE_SETTLE_MS, bends(e));
      return true;
    }
    const lead = e._seekLeadNowMs();
    if (!timedSeekTo(e, s, now, s.posAt(e.hostNow()) + e.offsetMs() + lead, lead)) return false;
    e.suppressUntil = now + DRIFT.SEEK_SETTLE_MS;
    stamped(e, now);
    return true;
  }

  // A glide by deltaMs onto a place the player's own clock read while it is silent (bent whole and
  // steeply where it bends), or false where the player cannot glide that far.
  function placeBy(e, s, now, deltaMs) {
    if (!glides(e) || Math.abs(deltaMs) > DRIFT.TRIM_GLIDE_MAX_MS) return false;
    if (!bends(e)) return moveOnce(e, s, now, deltaMs);
    if (deltaMs === 0) return false;
    e.driftStrikes = 0;
    voidLearners(e);
    glideBy(e, now, deltaMs, DRIFT.NUDGE_SETTLE_MS, UNHEARD);
    return true;
  }

  const DriftLoop = {
    init, clearSong, scheduled, voidLearners, endFlight, noteNudgeFlight, onNudgeDone, judgeRateCapability,
    maybeRetryRate, onRateInfo, rateCorrection, driftLoop, stallCatchUp, stallPlacing, landTrim, checkLanding,
    heardLanding, placeBy, glides, readsSilent: bends,
  };
  const api = { DRIFT, DriftLoop, OvershootBreaker, StallStorm };
  publish(api);
  if (mod) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
