// Silence while out of step, and the stall clock. Where other devices already play the song aloud,
// a PC audibly off the beat does more harm than a silent one: `OutOfStep` answers when to go quiet
// and when to sound again, from readings of the drift and a few events; the controller does the
// muting. `StallClock` tells how long this PC has been not playing, one stall at a time, so a
// stutter reads as one stall until it has played as long as it stopped. Both are pure: every time
// comes in as an argument. Loaded as a plain script (window.Palimbrosa) and by node's tests
// (module.exports).
'use strict';

(function (root) {
  const { publish } = typeof module === 'object' && module.exports ? require('./songstart.js') : root.Palimbrosa;

  const ANSWER = Object.freeze({ NONE: 0, QUIET: 1, SPEAK: 2 });
  // STALLED: the place a stall left the player in, as the stall's stopwatch measured it the moment
  // it plays again: no wobble of a busy page's readings, so one reading out of step is enough.
  const KIND = Object.freeze({ SETTLED: 0, SETTLING: 1, PAUSED: 2, STALLED: 3 });
  const END = Object.freeze({ NONE: 0, IN_STEP: 1, DEADLINE: 2, STOP: 3, HANDOVER: 5, ROOM: 6 });

  const IN_STEP_MS = 45;
  const IN_STEP_READINGS = 2;
  const OUT_MS = 300;
  const FAR_MS = 1000;
  const QUIET_MAX_MS = 8000;
  const GAP_MS = 1500; // a longer gap between playing readings is no near time
  const MOVES = 8;

  // How a silence ended, in the words of the line that says so.
  const END_WORDS = {
    [END.IN_STEP]: 'in step',
    [END.DEADLINE]: 'not in step after 8 s, but within ' + FAR_MS + ' ms — on anyway',
    [END.ROOM]: 'nobody else is heard',
  };
  const endWords = (why) => END_WORDS[why] || 'stopped';

  class OutOfStep {
    constructor() {
      this.silentMs = 0; // over all silences
      this.silences = 0;
      this.lastEnd = END.NONE;
      this.lastEndMs = 0;
      this.clear();
    }

    // Every latch, own move and the room back to their start; the totals stay.
    clear() {
      this.quiet = false;
      this.since = 0;
      this.nearMs = 0;
      this.lastPlayAt = -1;
      this.key = ''; // the state the silence runs for
      this.outKey = ''; // went quiet for being out (or its deadline ran out): not again until in step
      this.inStepKey = ''; // said in step
      this.countKey = '';
      this.count = 0;
      this.outSide = 0; // the sign of the last reading out of step not yet silenced for, 0 = none
      this.othersHeard = true;
      this.speakForRoom = false;
      this.moves = [];
    }

    _begin(now, key) {
      this.quiet = true;
      this.since = now;
      this.nearMs = 0;
      this.key = key;
      this.silences++;
    }

    _end(now, why) {
      this.quiet = false;
      this.lastEnd = why;
      this.lastEndMs = Math.max(0, now - this.since);
      this.silentMs += this.lastEndMs;
      if (why === END.DEADLINE) this.outKey = this.key;
      if (why === END.ROOM) this.outKey = '';
    }

    silentTotalMs(now) {
      return this.silentMs + (this.quiet ? Math.max(0, now - this.since) : 0);
    }

    // A late or mid-song start, or a new state under a silence.
    start(now, key) {
      if (this.inStepKey === key) this.inStepKey = '';
      if (this.countKey === key) this.count = 0;
      if (this.quiet) {
        this.key = key; // the running silence carries on whole
        return ANSWER.QUIET;
      }
      if (!this.othersHeard) return ANSWER.NONE; // the room needs this device
      this._begin(now, key);
      return ANSWER.QUIET;
    }

    // The widest band of the own moves still landing at now.
    _exemption(now) {
      return this.moves.reduce((w, m) => (m.until > now ? Math.max(w, m.band) : w), 0);
    }

    // roomWaits: the engine is placing the player unheard and ends the silence itself once it is
    // placed, so the room's need of this PC waits for that.
    reading(now, key, drift, kind, roomWaits = false) {
      const a = Math.abs(drift);
      const wasQuiet = this.quiet;
      let began = false;
      if (this.quiet && key !== this.key) this.start(now, key);
      if (this.quiet && !this.othersHeard && this.speakForRoom && !roomWaits) this._end(now, END.ROOM);
      if (key !== this.countKey) {
        this.countKey = key;
        this.count = 0;
        this.outSide = 0;
      }

      let gap = -1;
      if (kind === KIND.PAUSED) {
        this.lastPlayAt = -1;
      } else {
        if (this.lastPlayAt >= 0 && this.lastPlayAt <= now) gap = now - this.lastPlayAt;
        this.lastPlayAt = now;
      }
      if (this.quiet) {
        if (a >= FAR_MS) this.nearMs = 0;
        else if (gap >= 0 && gap <= GAP_MS) this.nearMs += Math.min(gap, now - this.since);
      }

      if (kind === KIND.SETTLED) {
        if (this.inStepKey !== key) {
          if (a <= IN_STEP_MS) {
            if (++this.count >= IN_STEP_READINGS) {
              this.inStepKey = key;
              this.count = 0;
              this.outKey = '';
              if (this.quiet) this._end(now, END.IN_STEP);
            }
          } else {
            this.count = 0;
          }
        }
        if (this.quiet && this.nearMs >= QUIET_MAX_MS && a < FAR_MS) this._end(now, END.DEADLINE);
      } else if (a > IN_STEP_MS) {
        this.count = 0;
      }

      // A busy page's readings wobble: one late reading alone is no fall out of step. A player
      // standing still for its media, one a stall left behind, or one far off, is silenced at
      // once, before it is heard off the beat.
      const out = !this.quiet && this.othersHeard && a >= OUT_MS && (a >= FAR_MS || a > this._exemption(now))
          && (this.outKey !== key || a >= FAR_MS);
      const side = out ? Math.sign(drift) : 0;
      if (out && (a >= FAR_MS || kind === KIND.PAUSED || kind === KIND.STALLED || side === this.outSide)) {
        this.outKey = key;
        began = this.start(now, key) === ANSWER.QUIET;
      }
      this.outSide = began ? 0 : side;

      if (this.quiet && (!wasQuiet || began)) return ANSWER.QUIET;
      return wasQuiet && !this.quiet ? ANSWER.SPEAK : ANSWER.NONE;
    }

    // The engine put the player on its place by its own clock, which follows the sound to about a
    // millisecond: in step is said for key at once, and a silence running for it ends. Two coarse
    // readings within 45 ms would have ended it with the player still up to 45 ms off.
    placed(now, key) {
      this.inStepKey = key;
      this.count = 0;
      this.outKey = '';
      if (!this.quiet) return ANSWER.NONE;
      this.key = key; // a silence that ran for the state before carries on under this one
      this._end(now, END.IN_STEP);
      return ANSWER.SPEAK;
    }

    stop(now) {
      if (!this.quiet) return ANSWER.NONE;
      this._end(now, END.STOP);
      return ANSWER.SPEAK;
    }

    // A scheduled start's priming takes the mute over: no sound in between, and in step is earned
    // again. True when a silence ran.
    handOver(now) {
      if (!this.quiet) return false;
      this._end(now, END.HANDOVER);
      this.inStepKey = '';
      this.count = 0;
      return true;
    }

    // A party ended, nothing to play, or silence no longer allowed. The room stays as the native
    // side last said it: it tells only changes, so a PC alone in the room would else be silenced
    // at its next mid-song start with nobody else to hear.
    forget(now) {
      if (this.quiet) this._end(now, END.STOP);
      const { othersHeard, speakForRoom } = this;
      this.clear();
      Object.assign(this, { othersHeard, speakForRoom });
    }

    setRoom(now, othersHeard, speakForRoom, roomWaits = false) {
      this.othersHeard = othersHeard === true;
      this.speakForRoom = speakForRoom === true;
      if (!this.quiet || this.othersHeard || !this.speakForRoom || roomWaits) return ANSWER.NONE;
      this._end(now, END.ROOM);
      return ANSWER.SPEAK;
    }

    // Readings inside a move of the engine's own, still landing, are exempt up to its band. A chain
    // longer than the slots forgets its oldest: fewer exemptions, never more.
    ownMove(now, until, band) {
      if (!(until > now) || !(band > 0)) return;
      const move = { until, band };
      const landed = this.moves.findIndex((m) => m.until <= now);
      if (landed >= 0) this.moves[landed] = move;
      else if (this.moves.length < MOVES) this.moves.push(move);
      else {
        let soonest = 0;
        for (let i = 1; i < this.moves.length; i++) if (this.moves[i].until < this.moves[soonest].until) soonest = i;
        this.moves[soonest] = move;
      }
    }
  }

  // Far enough back that a difference with it stays exact.
  const NEVER = -4503599627370496;
  const OWED_MAX_MS = 3000;

  class StallClock {
    constructor() {
      this.known = false;
      this.playing = false;
      this.stallAt = NEVER;
      this.owedMs = 0;
      this.firstWord = false; // the stall under way is a joiner's load
      this.playAt = NEVER;
      this.stopAt = NEVER;
    }

    _freshStall(now) {
      this.stallAt = now;
      this.owedMs = 0;
    }

    // True when this is a change (the first word is one).
    note(playing, now, timelineStart) {
      if (!this.known) {
        this.known = true;
        this.playing = playing;
        if (playing) {
          this.playAt = now;
        } else {
          this._freshStall(now);
          this.firstWord = true;
          this.stopAt = now;
        }
        return true;
      }
      if (playing === this.playing) return false;
      this.playing = playing;
      if (playing) {
        this.playAt = now;
        this.owedMs = Math.min(this.owedMs + (now - this.stopAt), OWED_MAX_MS);
        return true;
      }
      this.owedMs -= now - this.playAt;
      this.stopAt = now;
      if (this.owedMs <= 0 || this.firstWord || this.stallAt < timelineStart) {
        this._freshStall(now);
        this.firstWord = false;
      }
      return true;
    }

    // -1 before the first word or while playing.
    notPlayingMs(now) {
      if (!this.known || this.playing) return -1;
      return Math.max(0, now - this.stallAt);
    }
  }

  const api = { OutOfStep, StallClock, QUIET: ANSWER, READING: KIND, QUIET_END: END, quietEndWords: endWords, NEVER };
  publish(api);
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
