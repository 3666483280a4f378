// The player's aim: the party's position plus this PC's offset, kept as four terms so that no
// learner or writer of one absorbs another: the device's tune (handset), the song's trim from the
// host's drift solver, the person's fine-tune by ear, and the singer's lead (the music early while
// this PC holds the microphone). Also the pure rules around a move of the aim: the band a move of
// the PC's own excuses, how a move is made (a glide or a seek) and the landings that hold the
// timeline report back. Loaded as a plain script (window.Palimbrosa) and by node's tests
// (module.exports).
'use strict';

(function (root) {
  const { publish } = typeof module === 'object' && module.exports ? require('./songstart.js') : root.Palimbrosa;

  const AIM = Object.freeze({
    MAX_HANDSET_MS: 800,
    MAX_TRIM_MS: 700,
    MAX_FINE_MS: 20,
    FINE_STEP_MS: 5,
    MAX_LEAD_MS: 800,
    OWN_BAND_MS: 45,
    GLIDE_MAX_MS: 260,
    SEEK_SETTLE_MS: 2200,
    SEEK_FADE_AHEAD_MS: 75,
    LANDED_MS: 30,
  });

  const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);

  // Whole ms towards 0, then the nearest multiple of 5 (a remainder of 3 or 4 rounds away from 0).
  function fineClamp(ms) {
    if (!finite(ms)) return 0;
    if (ms >= AIM.MAX_FINE_MS) return AIM.MAX_FINE_MS;
    if (ms <= -AIM.MAX_FINE_MS) return -AIM.MAX_FINE_MS;
    const whole = Math.trunc(ms);
    const steps = Math.floor((Math.abs(whole) + 2) / AIM.FINE_STEP_MS);
    return steps === 0 ? 0 : Math.sign(whole) * steps * AIM.FINE_STEP_MS;
  }

  class PlayerOffset {
    constructor() {
      this.handset = 0;
      this.trim = 0;
      this.fine = 0;
      this.lead = 0;
    }

    // Over 0: the player is aimed later in the song, ahead of the party.
    offsetMs() {
      return this.handset + this.trim + this.fine + this.lead;
    }

    // Each setter answers whether the term moved.
    setHandset(ms) {
      const v = clamp(finite(ms) ? Math.trunc(ms) : 0, -AIM.MAX_HANDSET_MS, AIM.MAX_HANDSET_MS);
      if (v === this.handset) return false;
      this.handset = v;
      return true;
    }

    setFine(ms) {
      const v = fineClamp(ms);
      if (v === this.fine) return false;
      this.fine = v;
      return true;
    }

    // Added, not set.
    addTrim(deltaMs) {
      if (!finite(deltaMs)) return false;
      const v = clamp(this.trim + Math.trunc(deltaMs), -AIM.MAX_TRIM_MS, AIM.MAX_TRIM_MS);
      if (v === this.trim) return false;
      this.trim = v;
      return true;
    }

    // A value that is not a finite number is ignored.
    setLead(ms) {
      if (!finite(ms)) return false;
      const v = clamp(Math.round(ms), 0, AIM.MAX_LEAD_MS);
      if (v === this.lead) return false;
      this.lead = v;
      return true;
    }

    // A new track: the trim goes, answered as the song's ending trim.
    clearTrim() {
      const was = this.trim;
      this.trim = 0;
      return was;
    }
  }

  // The readings a move of the PC's own excuses: how far the aim moved from where the player was
  // last put on the schedule (null: never), plus 45 ms.
  const ownBand = (aimMs, putAtAimMs) =>
    (putAtAimMs === null ? 0 : Math.abs(aimMs - putAtAimMs)) + AIM.OWN_BAND_MS;

  // How a move of delta ms is made: a glide (a rate nudge) when at most glideMaxMs and the player
  // honours speed, else a seek. {glide, settleMs}.
  function movePlan(deltaMs, scPage, rateCapable, glideMaxMs = AIM.GLIDE_MAX_MS) {
    if (Math.abs(deltaMs) <= glideMaxMs && !scPage && rateCapable) {
      return { glide: true, settleMs: Math.abs(deltaMs) * 4 + 400 };
    }
    return { glide: false, settleMs: AIM.SEEK_SETTLE_MS };
  }

  // A lead or layout change landing: the timeline report waits until the drift loop has measured
  // the player in step after it, or the cap runs out. minMs: the layout's quiet time.
  class Landing {
    constructor(capMs, minMs = 0) {
      this.capMs = capMs;
      this.minMs = minMs;
      this.changedAt = null;
      this.dueAt = null;
    }

    begin(now, dueAt = now) {
      this.changedAt = now;
      this.dueAt = dueAt;
    }

    running() {
      return this.changedAt !== null;
    }

    // m: the drift loop's last measure {at, driftMs} or null; settling: an own move settles now.
    // True when it landed now.
    check(now, m, settling) {
      if (this.changedAt === null) return false;
      const from = Math.max(this.dueAt, this.changedAt + this.minMs);
      const measured = m !== null && m.at > this.changedAt + this.minMs && m.at >= this.dueAt;
      const inStep = now >= from && !settling && measured && Math.abs(m.driftMs) <= AIM.LANDED_MS;
      if (!inStep && now - this.changedAt < this.capMs) return false;
      this.changedAt = null;
      this.dueAt = null;
      return true;
    }
  }

  const api = { AIM, PlayerOffset, fineClamp, ownBand, movePlan, Landing };
  publish(api);
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
