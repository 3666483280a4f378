// The engine's side of silence while out of step: `OutOfStep` decides, this does the muting
// through the page's silence mute, says why, and tells the native side every flip of the silence,
// the play and the stall's start with the totals the host's network books keep. One per engine;
// it acts on the engine it is given. Loaded as a plain script before engine.js
// (window.Palimbrosa) and by node's tests (module.exports).
'use strict';

(function (root) {
  const mod = typeof module === 'object' && module.exports;
  const { publish } = mod ? require('./songstart.js') : root.Palimbrosa;
  const { OutOfStep, StallClock, QUIET, quietEndWords, NEVER } = mod ? require('./outofstep.js') : root.Palimbrosa;

  const MIN = -9007199254740991;
  const PLAYING = 1;
  const DRIFT_FRESH_MS = 5000;
  const STOPPED = 'the song stopped or paused';

  const signed = (ms) => (ms >= 0 ? '+' : '') + ms;

  class QuietControl {
    constructor(engine) {
      this.e = engine;
      this.rule = new OutOfStep();
      this.stalls = new StallClock();
      this.allowed = false; // until the native side says another member plays the song aloud
      this.quietTold = false;
      this.playingTold = false;
      this.stallTold = MIN;
      this.driftMs = MIN; // the last silence reading of any kind
      this.driftAt = MIN;
    }

    _key(state = this.e.state) {
      return state ? state.key() : '';
    }

    _say(line) {
      this.e._say(line);
    }

    // A late or mid-song start, or a new schedule under a priming or a silence.
    start(now, why) {
      const e = this.e;
      if (!this.allowed) {
        e._call('unmuteP');
        return;
      }
      const was = this.rule.quiet;
      if (this.rule.start(now, this._key()) === QUIET.QUIET) {
        // Every time: a reloaded page forgot it.
        e._call('quietP', 1, 1);
        if (!was) this._say('🔇 ' + why + ' — silent until it is in step');
      } else {
        e._call('quietP', 0, 1);
        this._say('🎚 sound on: ' + why + ', but nobody else is heard');
      }
      this.tell(now);
    }

    reading(now, state, drift, kind, roomWaits) {
      this.driftMs = drift;
      this.driftAt = now;
      if (this.allowed) this._act(now, this.rule.reading(now, this._key(state), drift, kind, roomWaits), drift, '');
    }

    // The engine placed the player by its own clock (see OutOfStep.placed): how says so in the line.
    placed(now, state, how) {
      if (this.allowed) this._act(now, this.rule.placed(now, this._key(state)), 0, how);
    }

    // Whether a silence begun now would hold: allowed, and another device plays the song aloud.
    mayHold() {
      return this.allowed && this.rule.othersHeard;
    }

    _soundOn(how) {
      this._say('🎚 sound on after ' + this.rule.lastEndMs + ' ms silent (' + how + ')');
    }

    _over(why) {
      this._say('🎚 silence over after ' + this.rule.lastEndMs + ' ms (' + why + ')');
    }

    _act(now, answer, drift, how) {
      if (answer === QUIET.QUIET) {
        this.e._call('quietP', 1);
        this._say('🔇 ' + signed(drift) + ' ms out of step — silent until it is back in step');
      } else if (answer === QUIET.SPEAK) {
        this.e._call('quietP', 0);
        this._soundOn(how || quietEndWords(this.rule.lastEnd));
      } else {
        return;
      }
      this.tell(now);
    }

    // A scheduled start's priming takes the mute over (it muted first, so nothing is heard in
    // between), or the song paused or stopped.
    stop(now, priming) {
      if (priming) {
        if (this.rule.handOver(now)) this._over('a scheduled start: its priming holds the mute until the start');
      } else if (this.rule.stop(now) === QUIET.SPEAK) {
        this._over(STOPPED);
      }
      this._release();
      this.tell(now);
    }

    // The page's silence mute goes; while silence is not allowed it was released when it stopped being.
    _release() {
      if (this.allowed) this.e._call('quietP', 0);
    }

    // The party ended or nothing is left to play: every latch, own move and the room go.
    forget(now) {
      const was = this.rule.quiet;
      this.rule.forget(now);
      if (was) this._over(STOPPED);
      this._release();
      this.tell(now);
    }

    running() {
      return this.rule.quiet;
    }

    setAllowed(now, on) {
      if (on === this.allowed) return;
      this.allowed = on;
      if (!on) {
        const was = this.rule.quiet;
        this.rule.forget(now);
        if (was) this._soundOn('no other device plays the song aloud');
        if (this.e.pageReady) this.e._call('quietP', 0);
      }
      this.tell(now);
    }

    setRoom(now, heard, speak, roomWaits) {
      this._act(now, this.rule.setRoom(now, heard, speak, roomWaits), 0, 'nobody else is heard — the room needs this PC');
    }

    ownMove(now, until, band) {
      this.rule.ownMove(now, until, band);
    }

    _playingNow() {
      const s = this.e.state;
      return !!(s && s.playing && s.hasMedia()) && this.e.playerStateCode === PLAYING;
    }

    // Where this engine's timeline began on its own clock: the state's anchor brought over, but
    // never before this engine first had that timeline.
    _timelineStart(now) {
      const e = this.e;
      if (!e.state) return NEVER;
      if (!e.clockReady()) return e.timelineSeenAtL;
      return Math.max(e.state.anchorMs - (e.hostNow() - now), e.timelineSeenAtL);
    }

    // Answers whether the player plays now.
    _notePlay(now) {
      const playing = this._playingNow();
      this.stalls.note(playing, now, this._timelineStart(now));
      return playing;
    }

    // The silence, the play and the stall's start: the listener hears once when any moved.
    tell(now) {
      const playing = this._notePlay(now);
      const quiet = this.rule.quiet;
      const stall = this.stalls.known && !this.stalls.playing ? this.stalls.stallAt : MIN;
      if (quiet === this.quietTold && playing === this.playingTold && stall === this.stallTold) return;
      this.quietTold = quiet;
      this.playingTold = playing;
      this.stallTold = stall;
      this.e._tell('onNetFlip');
    }

    // Stalls seen, their ms, ms silent, playing now, silent now, the fresh drift while playing,
    // the not-playing ms and the engine's clock.
    totals(now) {
      const playing = this._notePlay(now);
      const fresh = playing && this.driftAt !== MIN && now - this.driftAt < DRIFT_FRESH_MS;
      const st = this.e.stall;
      return [
        st.totalStalls, st.totalStallMs, this.rule.silentTotalMs(now), playing ? 1 : 0, this.rule.quiet ? 1 : 0,
        fresh ? this.driftMs : MIN, this.stalls.notPlayingMs(now), now,
      ];
    }
  }

  const api = { QuietControl };
  publish(api);
  if (mod) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
