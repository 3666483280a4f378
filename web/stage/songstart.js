// How a song started on this device: the story the engine tells eight seconds into each song, in
// the same record, clamps and wording as the native side's, so a line in the page and a line in
// the host's log read the same. Loaded as a plain script (attached to window.Palimbrosa) and by
// node's tests (module.exports).
'use strict';

(function (root) {
  // A value the report does not carry; never confused with 0.
  const UNKNOWN = -9007199254740991;
  // What the phones and the native side write for "unknown" (the smallest 64-bit integer); a
  // number read as this or below it is unknown too.
  const INT64_MIN = -9223372036854775808;
  const INT64_MAX = 9223372036854775807;
  const INT32_MIN = -2147483648;
  const INT32_MAX = 2147483647;

  // A number as the phones read one from text: optional blanks around it, a sign, digits with an
  // optional point and exponent, an optional type letter; or NaN and Infinity.
  const NUMBER_TEXT = /^[+-]?(NaN|Infinity|(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?[fFdD]?)$/;

  function numberOf(v) {
    if (typeof v === 'number') return v;
    if (typeof v !== 'string') return undefined;
    // The phones trim every control character and blank, as Java's trim does.
    const t = v.replace(/^[\x00-\x20]+|[\x00-\x20]+$/g, '');
    if (!NUMBER_TEXT.test(t)) return undefined;
    return Number(t.replace(/[fFdD]$/, ''));
  }

  // Narrowed as the phones narrow a double: NaN is 0, the rest cut toward zero and held in range.
  function narrow(d, lo, hi) {
    if (Number.isNaN(d)) return 0;
    return Math.min(hi, Math.max(lo, Math.trunc(d)));
  }

  // The forgiving readers: a number, or text holding one; anything else is undefined.
  function toInt64(v) {
    const d = numberOf(v);
    return d === undefined ? undefined : narrow(d, INT64_MIN, INT64_MAX);
  }
  function toInt(v) {
    const d = numberOf(v);
    return d === undefined ? undefined : narrow(d, INT32_MIN, INT32_MAX);
  }

  function has(m, key) {
    return Object.prototype.hasOwnProperty.call(m, key);
  }

  // A missing or unreadable value, or the marker of one, is unknown; the rest is held in lo..hi.
  function bounded(m, key, lo, hi) {
    if (!has(m, key)) return UNKNOWN;
    const v = toInt64(m[key]);
    if (v === undefined || v <= INT64_MIN || v === UNKNOWN) return UNKNOWN;
    return Math.min(hi, Math.max(lo, v));
  }
  function boundedOr(m, key, lo, hi, fallback) {
    const v = bounded(m, key, lo, hi);
    return v === UNKNOWN ? fallback : v;
  }
  function flagOf(m, key) {
    return has(m, key) && toInt(m[key]) === 1;
  }

  const known = (v) => v !== UNKNOWN;
  const signed = (n) => (n > 0 ? '+' + n : String(n));
  // Tenths of a second, cut toward zero, written as the phones write a double ("2.0", "4.7").
  function seconds(ms) {
    const s = Math.trunc(ms / 100) / 10;
    return Number.isInteger(s) ? s.toFixed(1) : String(s);
  }

  class SongStart {
    constructor() {
      this.leadMs = UNKNOWN; // "ld": the start lead the schedule gave
      this.primeMs = UNKNOWN; // "pr": time until the buffer was hot
      this.slackMs = UNKNOWN; // "sl": lead left when primed; negative: too late
      this.costMs = UNKNOWN; // "co": play command to first motion
      this.leadUsedMs = 0; // "lu": start lead applied to the press
      this.lateMs = 0; // "la": how late the song began
      this.lockMs = UNKNOWN; // "lk": time until locked to the party
      this.firstDriftMs = UNKNOWN; // "fd": the first drift measured
      this.started = false; // "st": the player moved
      this.reactive = false; // "re": joined mid-song, no lead to prime with
      this.seq = -1; // "seq": the party state the song started with
      this.handsetMs = 0; // "hs": the handset tune at the start
      this.prevTrimMs = UNKNOWN; // "pt": the trim when the previous song ended
      this.trimNowMs = 0; // "tn": the trim at report time
    }

    // The report as sent: the counts always, the measured values only when measured. Being
    // named toJSON, it is also what JSON.stringify writes of a story.
    toJSON() {
      const o = {
        seq: this.seq,
        lu: this.leadUsedMs,
        la: this.lateMs,
        hs: this.handsetMs,
        tn: this.trimNowMs,
        st: this.started ? 1 : 0,
      };
      if (this.reactive) o.re = 1;
      const optional = [
        ['ld', this.leadMs],
        ['pr', this.primeMs],
        ['sl', this.slackMs],
        ['co', this.costMs],
        ['lk', this.lockMs],
        ['fd', this.firstDriftMs],
        ['pt', this.prevTrimMs],
      ];
      for (const [key, v] of optional) if (known(v)) o[key] = v;
      return o;
    }

    describe() {
      let s = 'song start: ';
      if (!this.started) {
        s += 'player never moved';
        if (!this.reactive && !known(this.primeMs)) s += ', buffer never hot';
        if (known(this.leadMs)) s += ' (lead ' + this.leadMs + ' ms)';
      } else if (this.reactive) {
        s += 'mid-song (no lead to prime with)';
        if (known(this.firstDriftMs)) s += ' · first drift ' + this.firstDriftMs + ' ms';
        if (known(this.lockMs)) s += ' · locked in ' + seconds(this.lockMs) + ' s';
      } else {
        if (known(this.primeMs)) {
          s += 'primed in ' + this.primeMs + ' ms';
          if (known(this.leadMs)) s += ' of ' + this.leadMs;
          if (known(this.slackMs)) {
            s += this.slackMs >= 0 ? ' (' + this.slackMs + ' ms to spare)' : ' (' + -this.slackMs + ' ms TOO LATE)';
          }
        } else {
          s += 'not primed by the start';
          if (known(this.leadMs)) s += ' (lead ' + this.leadMs + ' ms)';
        }
        if (this.lateMs > 0) {
          s += ' · began ' + this.lateMs + ' ms late';
        } else {
          s += ' · on schedule';
          if (known(this.costMs)) s += ', play→motion ' + this.costMs + ' ms (lead applied ' + this.leadUsedMs + ')';
        }
        if (known(this.firstDriftMs)) s += ' · first drift ' + this.firstDriftMs + ' ms';
        s += known(this.lockMs) ? ' · locked in ' + seconds(this.lockMs) + ' s' : ' · NOT locked by the report';
      }
      s += ' · handset ' + signed(this.handsetMs) + ' ms, trim now ' + signed(this.trimNowMs);
      if (known(this.prevTrimMs)) s += ', last song ended at ' + signed(this.prevTrimMs);
      return s;
    }
  }

  function NewSongStart() {
    return new SongStart();
  }

  // [report, ok]: without an object, every field 0 and not ok.
  function SongStartFromJSON(m) {
    const s = new SongStart();
    if (!m || typeof m !== 'object' || Array.isArray(m)) {
      for (const key of Object.keys(s)) s[key] = typeof s[key] === 'boolean' ? false : 0;
      return [s, false];
    }
    s.leadMs = bounded(m, 'ld', 0, 60000);
    s.primeMs = bounded(m, 'pr', 0, 120000);
    s.slackMs = bounded(m, 'sl', -120000, 60000);
    s.costMs = bounded(m, 'co', -1000, 10000);
    s.leadUsedMs = Math.min(5000, Math.max(0, (has(m, 'lu') && toInt64(m.lu)) || 0));
    s.lateMs = Math.min(120000, Math.max(0, (has(m, 'la') && toInt64(m.la)) || 0));
    s.lockMs = bounded(m, 'lk', 0, 600000);
    s.firstDriftMs = bounded(m, 'fd', -600000, 600000);
    s.started = flagOf(m, 'st');
    s.reactive = flagOf(m, 're');
    const seq = has(m, 'seq') ? toInt64(m.seq) : undefined;
    s.seq = seq === undefined ? -1 : seq;
    s.handsetMs = boundedOr(m, 'hs', -800, 800, 0);
    s.prevTrimMs = bounded(m, 'pt', -700, 700);
    s.trimNowMs = boundedOr(m, 'tn', -700, 700, 0);
    return [s, true];
  }

  // The host's start lead for the next song: the lead the song was given (at least 4500), raised
  // when the slowest device had under a second to spare, lowered when all had over 2.5 s.
  function NextLeadMs(leadUsedMs, minSlackMs, anyLate) {
    let lead = Math.max(leadUsedMs, 4500);
    let slack = minSlackMs;
    if (anyLate && (!known(slack) || slack >= 0)) slack = -500;
    if (known(slack)) {
      if (slack < 1000) lead += 1000 - slack;
      else if (slack > 2500) lead -= 500;
    }
    return Math.min(8000, Math.max(4500, lead));
  }

  // Adds the api to the page's one global, creating it when absent. Another script may have left
  // the global frozen: it is then copied, never thrown on.
  function publish(api) {
    const ns =
      root.Palimbrosa && Object.isExtensible(root.Palimbrosa)
        ? root.Palimbrosa
        : (root.Palimbrosa = Object.assign({}, root.Palimbrosa));
    Object.assign(ns, api);
  }

  const api = { UNKNOWN, SongStart, NewSongStart, SongStartFromJSON, NextLeadMs, toInt64, toInt, publish };
  publish(api);
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
