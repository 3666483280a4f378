// What the rate nudges teach. `NudgeGain` grades each nudge by what it delivered against what was
// asked and sizes the next command by the learned gain, trusting a lesson only as far as its
// flight was clean. `RateTracker` fits the drift over the last readings, so the drift loop acts
// on where the error is going. `RateVerdict` decides from each flight's stopwatch whether this
// player honours speed changes at all; a "no" expires after 45 s. A window that spans an outside
// jump of the target is torn, never taught. All pure: every time comes in as an argument. Loaded
// as a plain script (window.Palimbrosa) and by node's tests (module.exports).
'use strict';

(function (root) {
  const { publish } = typeof module === 'object' && module.exports ? require('./songstart.js') : root.Palimbrosa;

  const MIN_TEACH_MS = 25;
  const MIN_GAIN = 0.4;
  const MAX_GAIN = 1.6;
  const ALPHA = 0.35;
  const TICKET_TTL_MS = 15000;
  const STARVE_STEP = Math.exp(-1 / 3.0);
  const NOISE_PRIOR_MS = 120;
  const NOISE_KNOWN_MAX_MS = 1e9; // the fine clock's "cannot tell" is far above this
  const STALE_MOVE = 0.05;
  const RATIO_MIN = -0.5;
  const RATIO_MAX = 2.5;

  class NudgeGain {
    constructor() {
      this.reset();
    }

    // A new track.
    reset() {
      this.gain = 1.0;
      this.graded = 0;
      this.torn = 0;
      this.belief = 1.0;
      this.ticket = null; // {command, errorBefore, at}
      this.lastCommand = 0;
    }

    // The only path that lowers belief.
    _tear(command) {
      if (Math.abs(command) < MIN_TEACH_MS) return;
      this.torn++;
      this.belief *= STARVE_STEP;
    }

    issued(now, command, errorBefore) {
      this.cancel();
      if (command !== 0) this.ticket = { command, errorBefore, at: now };
    }

    // An outside jump of the target: the window in flight spans two stories.
    cancel() {
      if (this.ticket !== null) this._tear(this.ticket.command);
      this.ticket = null;
    }

    // A flight cut short before delivering 40% of its command teaches nothing: its window is torn.
    static gaveUpShort(gaveUp, deliveredMs, command) {
      return gaveUp && deliveredMs >= 0 && deliveredMs < Math.round(Math.abs(command) * 0.4);
    }

    static weight(command, noiseMs) {
      if (noiseMs === 0) return 1;
      const sigma = noiseMs > 0 && noiseMs < NOISE_KNOWN_MAX_MS ? noiseMs : NOISE_PRIOR_MS;
      const c2 = command * command;
      return c2 / (c2 + 4 * sigma * sigma);
    }

    // The grade: {ratio, weight, gain} when it taught, else null.
    settle(now, errorAfter, noiseMs) {
      const t = this.ticket;
      if (t === null) return null;
      this.ticket = null;
      if (now - t.at > TICKET_TTL_MS) {
        this._tear(t.command);
        return null;
      }
      if (Math.abs(t.command) < MIN_TEACH_MS) return null;
      const ratio = (errorAfter - t.errorBefore) / t.command;
      if (!(ratio >= RATIO_MIN && ratio <= RATIO_MAX)) {
        this._tear(t.command);
        return null;
      }
      const w = NudgeGain.weight(t.command, noiseMs);
      const next = this.gain + w * ALPHA * (ratio - this.gain);
      if (Number.isFinite(next)) this.gain = Math.max(MIN_GAIN, Math.min(MAX_GAIN, next));
      this.graded++;
      this.belief += w * (1 - this.belief);
      this.lastCommand = t.command;
      return { ratio, weight: w, gain: this.gain };
    }

    effective() {
      return this.graded === 0 ? 1 : 1 + (this.gain - 1) * this.belief;
    }

    command(wantedMs) {
      return Math.round(wantedMs / this.effective());
    }

    stale() {
      return this.graded > 0 && Math.abs(this.effective() - this.gain) > STALE_MOVE;
    }
  }

  const RATE = Object.freeze({ MAX: 128, MIN_SAMPLES: 12, MIN_SPAN_MS: 20000, MAX_PPM: 3000, SIGMAS: 3.0 });

  class RateTracker {
    constructor() {
      this.reset();
    }

    // Every correction and every outside jump of the target.
    reset() {
      this.points = [];
      this.ppm = 0;
      this.sigma = 0;
      this.real = false;
    }

    add(now, driftMs) {
      this.points.push([now, driftMs]);
      if (this.points.length > RATE.MAX) this.points.shift();
      this._fit();
    }

    // The least-squares slope of drift against time, and how far it can be trusted.
    _fit() {
      const p = this.points;
      const n = p.length;
      this.real = false;
      if (n < RATE.MIN_SAMPLES || p[n - 1][0] - p[0][0] < RATE.MIN_SPAN_MS) return;
      const mt = p.reduce((s, [t]) => s + t, 0) / n;
      const md = p.reduce((s, [, d]) => s + d, 0) / n;
      let stt = 0;
      let std = 0;
      for (const [t, d] of p) {
        stt += (t - mt) * (t - mt);
        std += (t - mt) * (d - md);
      }
      if (!(stt > 0)) return;
      const slope = std / stt;
      let rss = 0;
      for (const [t, d] of p) {
        const r = d - (md + slope * (t - mt));
        rss += r * r;
      }
      this.ppm = slope * 1e6;
      this.sigma = Math.sqrt(rss / (n - 2) / stt) * 1e6;
      const a = Math.abs(this.ppm);
      this.real = a <= RATE.MAX_PPM && this.sigma > 0 && a > RATE.SIGMAS * this.sigma;
    }

    predict(driftMs, horizonMs) {
      return this.real ? driftMs + Math.round((this.ppm * horizonMs) / 1e6) : driftMs;
    }
  }

  const VERDICT = Object.freeze({ JUDGE_MIN_MS: 25, IGNORED_STRIKES: 4, RECHECK_MS: 45000, BUFFER_GRACE_MS: 9000 });
  // What the page writes when it could not read the playhead.
  const MOVED_UNREAD = -2147483648;

  // Does this player honour speed changes? A "no" after four clean flights that barely moved,
  // withdrawn 45 s later.
  class RateVerdict {
    constructor() {
      this.reset();
    }

    reset() {
      this.capable = true;
      this.strikes = 0;
      this.retryAt = 0;
    }

    // f: {command, moved, gaveUp, playing, bufferedAgoMs}. The line to write, or null.
    judge(now, f) {
      const size = Math.abs(f.command);
      if (f.gaveUp || f.moved === MOVED_UNREAD || !Number.isFinite(f.moved) || size < VERDICT.JUDGE_MIN_MS) return null;
      if (!f.playing || f.bufferedAgoMs < VERDICT.BUFFER_GRACE_MS) return null;
      const was = this.capable;
      if (f.moved >= Math.max(8, Math.round(size * 0.25))) {
        this.reset();
        return was ? null : '⏩ this player does change speed after all — gliding again';
      }
      if (++this.strikes < VERDICT.IGNORED_STRIKES) return null;
      this.strikes = 0;
      this.retryAt = now + VERDICT.RECHECK_MS;
      this.capable = false;
      return was
        ? '⏩ this player ignores speed changes (' + f.moved + ' ms moved on a ' + size + ' ms command) — seeking instead, will try again'
        : null;
    }

    // The line when the "no" expires now, else null.
    retry(now) {
      if (this.retryAt === 0 || now < this.retryAt) return null;
      this.reset();
      return '⏩ trying a speed glide again';
    }
  }

  const api = { NudgeGain, RateTracker, RateVerdict, RATE, VERDICT, MOVED_UNREAD };
  publish(api);
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
