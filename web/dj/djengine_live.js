// The console's live deck, window.BroxDJLive: the part of the sound engine (djengine.js) that ties
// the console to the party. The live deck plays the party's song in the party's time at the
// party's 100 %: it is kept on the party's clock through this PC's output clock, glided over small
// drifts and re-anchored with a 5 ms crossfade over larger ones. The DJ's transport on it becomes
// party events (djengine.js emits them); the handover of the party's song to the other deck is
// asked for a bar line and lands there to the frame; the seven one-tap transitions run here, and
// so does the preview's silence of the live deck in this PC's room.
//
// This part never talks to the party: it asks through events and the console's glue answers with
// `live` or `dropHandover`. djengine.js calls attach(host) once its graph is built.
'use strict';

(function djLiveModule(root) {
  const MIX_LEAD_MS = 1200;  // the least time between an ask and its bar line
  const LOCK_TOL_MS = 2;     // a paused live deck further off is re-anchored
  const XF_MS = 5;           // every re-anchor of a playing deck
  const LOCK_JUMP_MS = 3;    // beyond this the lock jumps instead of gliding
  const LOCK_TRIM = 0.002;   // the trim's bound: 0.2 %
  const LOCK_SEND_MS = 250;  // at most one trim word this often
  const LOCK_EPS = 2e-5;     // a smaller move of the rate is not sent
  const LOCK_SMOOTH = 0.2;
  const LEAD_FRAMES_MS = 50;  // the lock looks this far ahead of the current frame
  const LAND_LEAD_MS = 20;    // a landing closer than this is left to the lock after it
  const H_EVERY_MS = 250;
  const H_MAX_MS = 5000;
  const LAPSE_S = 0.5;  // an ask unanswered this long after its bar line lapses
  const FADERS_PAUSE_MS = 3000;
  const LOUDER_MS = 150;
  const PROMISED_S = 0.1;
  const CLK_WIN_S = 15;
  const CLK_MIN_N = 8;
  const CLK_STEP_MS = 3;
  const CLK_AGREE_MS = 1;
  const CLK_K_MAX = 0.005;
  const HUBER = 2.5;
  const STYLES = ['blend', 'bass', 'echo', 'filter', 'spin', 'brake', 'cut'];
  const BEATS = [4, 8, 16, 32];
  const CURVE_N = 64;
  const STEP_S = 0.004;  // a step ramps from 4 ms before its moment to 4 ms after
  const REFUSED_S = 0.3;
  const END_S = 0.05;

  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const answer = (ok, why) => ({ok: !!ok, why: why || (ok ? '' : 'no')});
  const OK = () => answer(true);
  const r3 = (v) => (isNum(v) ? Math.round(v * 1000) / 1000 : 0);

  // The output clock: where this PC's output is in performance time, as a line fitted to the
  // context's output timestamps (mode "ts"), or the earliest reading of the current time plus the
  // output latency (mode "lat") where there are none. A spike weighs little in the fit; three
  // readings agreeing off it are a step (a stall, a resume, a new device) and restart the fit.
  class OutputClock {
    constructor() { this.reset(); }

    reset() {
      this.how = '';
      this.ct = [];
      this.y = [];
      this.a = 0;
      this.s = 0;
      this.c0 = 0;
      this.sc = 0;
      this.k = 1;
      this.out = [];
      this.steps = 0;
      this.n = 0;
    }

    // One reading: context time ct (s) against the offset y (ms) in mode how.
    add(how, ct, y) {
      if (!isNum(ct) || !isNum(y)) return;
      if (how !== this.how) {
        const steps = this.steps;
        this.reset();
        this.steps = steps;
        this.how = how;
      }
      if (how === 'lat') {
        // The current time moves in bursts: its earliest reading is the render's.
        this.a = this.n === 0 ? y : Math.min(y, this.a + 0.02);
        this.c0 = ct;
        this.n++;
        return;
      }
      if (this.ct.length >= CLK_MIN_N) {
        const r = y - this.at(ct);
        if (Math.abs(r) > Math.max(CLK_STEP_MS, 4 * this.sc)) {
          this.offFit(ct, y, r);
          return;
        }
        this.out = [];
      }
      this.ct.push(ct);
      this.y.push(y);
      this.fit();
    }

    offFit(ct, y, r) {
      if (this.out.length && Math.sign(this.out[0].r) !== Math.sign(r)) this.out = [];
      this.out.push({ct, y, r});
      if (this.out.length < 3) return;
      const rs = this.out.map((o) => o.r);
      if (Math.max(...rs) - Math.min(...rs) <= Math.max(CLK_AGREE_MS, 2 * this.sc)) {
        const from = this.out;
        this.ct = from.map((o) => o.ct);
        this.y = from.map((o) => o.y);
        this.out = [];
        this.steps++;
        this.fit();
      } else {
        this.out.shift();
      }
    }

    fit() {
      const ct = this.ct;
      const y = this.y;
      const newest = ct[ct.length - 1];
      let drop = 0;
      while (ct.length - drop > 2 && newest - ct[drop] > CLK_WIN_S)
        drop++;
      if (drop) {
        ct.splice(0, drop);
        y.splice(0, drop);
      }
      const n = ct.length;
      this.n = n;
      this.c0 = newest;
      const w = new Array(n).fill(1);
      this.line(w);
      const res = ct.map((c, i) => Math.abs(y[i] - this.at(c)));
      const sorted = res.slice().sort((p, q) => p - q);
      this.sc = 1.4826 * sorted[Math.floor(n / 2)];
      if (this.sc > 1e-6) {
        const lim = HUBER * this.sc;
        this.line(res.map((r) => (r <= lim ? 1 : lim / r)));
      }
      this.k = 1 + clamp(this.s / 1000, -CLK_K_MAX, CLK_K_MAX);
    }

    // Weighted least squares of y on x = ct − c0; the slope only over readings spread enough.
    line(w) {
      let sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
      for (let i = 0; i < this.ct.length; i++) {
        const x = this.ct[i] - this.c0;
        sw += w[i];
        sx += w[i] * x;
        sy += w[i] * this.y[i];
        sxx += w[i] * x * x;
        sxy += w[i] * x * this.y[i];
      }
      const det = sw * sxx - sx * sx;
      if (this.ct.length >= CLK_MIN_N && det > 1e-9 && sxx / sw > 0.5) {
        this.s = (sw * sxy - sx * sy) / det;
        this.a = (sy - this.s * sx) / sw;
      } else {
        this.s = 0;
        this.a = sy / sw;
      }
    }

    // The fitted offset (ms) at context time ct. Ahead of the newest reading the line runs at k,
    // the rate the live deck plays at: a render starved of time fits a slope steeper than any
    // output clock runs, and a frame seconds ahead (a handover's bar line) would be put where
    // the deck's place at it is not heard.
    slope(ahead) { return ahead ? (this.kNow - 1) * 1000 : this.s; }
    at(ct) { return this.a + this.slope(ct > this.c0) * (ct - this.c0); }
    // The context time (s) heard at performance time t (ms): the line above solved for ct. The
    // newest reading is heard at c0 * 1000 + a.
    ctAt(t) {
      const s = this.slope(t > this.c0 * 1000 + this.a);
      return (t - this.a + s * this.c0) / (1000 + s);
    }
    get fitted() { return this.n > 0; }
    get kNow() { return this.k > 0 && isNum(this.k) ? this.k : 1; }
  }

  function attach(host) {
    const S = host.S;
    const decks = host.decks;
    const L = {
      tl: null,
      H: 0,
      hAt: -1e9,
      lockFrom: 0,
      ctl: {e: null, at: -1e9},
      clock: new OutputClock(),
      wasRunning: false,
      hand: null,
      handBack: 0,
      louder: null,
      trans: null,
      silentPrev: null,
      timers: new Set(),
    };

    const perfNow = () => performance.now();
    const frameNow = host.frameNow;
    const sr = () => host.sr();
    const ctxTime = () => (host.ctx() ? host.ctx().currentTime : 0);
    const other = (d) => decks[1 - d.i];
    const liveDeck = () => (S.live === null || S.live === undefined ? null : decks[S.live]);
    const playing = (d) => d.loaded && !!host.line(d).playing;
    const rateNow = () => L.clock.kNow;

    function later(fn, ms) {
      const t = setTimeout(() => {
        L.timers.delete(t);
        fn();
      }, ms);
      L.timers.add(t);
    }

    // A timeline function's answer: a number (or the given kind), else nothing.
    function tl(name, ...args) {
      const t = L.tl;
      if (!t || typeof t[name] !== 'function') return null;
      try {
        const v = t[name](...args);
        if (name === 'playing') return typeof v === 'boolean' ? v : null;
        if (name === 'fileId') return typeof v === 'string' ? v : null;
        return isNum(v) ? v : null;
      } catch (e) {
        return null;
      }
    }

    function readH(force) {
      const now = perfNow();
      if (!force && now - L.hAt < H_EVERY_MS) return;
      L.hAt = now;
      const h = tl('offsetMs');
      if (h !== null && Math.abs(h) < H_MAX_MS) L.H = h;
    }

    // ---- the output clock ----

    function readClock() {
      const ctx = host.ctx();
      if (!ctx || host.offline()) return;
      if (ctx.state !== 'running') {
        L.wasRunning = false;
        return;
      }
      if (!L.wasRunning) {
        // Readings across a suspension would bend the line.
        L.clock.reset();
        resetCtl();
        L.wasRunning = true;
      }
      let ts = null;
      try {
        ts = typeof ctx.getOutputTimestamp === 'function' ? ctx.getOutputTimestamp() : null;
      } catch (e) {
        ts = null;
      }
      if (ts && ts.contextTime > 0 && ts.performanceTime > 0) {
        L.clock.add('ts', ts.contextTime, ts.performanceTime - ts.contextTime * 1000 + S.limMs);
      } else {
        const ct = ctx.currentTime;
        L.clock.add('lat', ct, perfNow() - ct * 1000 + host.latMs());
      }
    }

    // The performance moment frame f is heard.
    function heardAt(f) {
      const t = f / sr();
      if (L.clock.fitted) return t * 1000 + L.clock.at(t);
      return perfNow() - ctxTime() * 1000 + host.latMs() + t * 1000;
    }
    // The host moment frame f is heard (without this PC's offset), or null.
    function hostOf(f) {
      const hn = tl('hostNow');
      return hn === null ? null : hn + (heardAt(f) - perfNow());
    }
    // The frame heard at host moment h.
    function frameAtHost(h) {
      const f0 = frameNow();
      const h0 = hostOf(f0);
      if (h0 === null) return null;
      return f0 + ((h - h0) * sr()) / 1000 / rateNow();
    }

    // The party's base line for the live deck at frame f, or null when the party says nothing.
    function partyBase(f) {
      const h0 = hostOf(f);
      if (h0 === null) return null;
      const h = h0 + L.H;
      const pos = tl('posAt', h);
      if (pos === null) return null;
      const pl = tl('playing');
      const anchor = tl('anchorMs');
      let on;
      if (pl !== null && anchor !== null) {
        on = pl && h >= anchor;
      } else {
        const next = tl('posAt', h + 1);
        on = next !== null && next - pos > 0.5;
      }
      const out = {
        b: host.msToFrames(pos),
        rate: on ? rateNow() : 0,
        playing: on,
        startH: 0,
        startPos: pos
      };
      const ahead = on ? null : tl('posAt', h + 2000);
      if (ahead !== null && ahead - pos > 1) {
        // The party starts within 2 s: its exact start.
        let lo = h;
        let hi = h + 2000;
        for (let i = 0; i < 14; i++) {
          const mid = (lo + hi) / 2;
          const p = tl('posAt', mid);
          if (p !== null && p > pos + 0.01)
            hi = mid;
          else
            lo = mid;
        }
        const p = tl('posAt', hi);
        if (p !== null) out.startH = hi - (p - pos);
      }
      return out;
    }

    // ---- the lock ----

    function resetCtl() {
      L.ctl.e = null;
      L.ctl.at = -1e9;
    }

    function takeBackStart(d) {
      if (!d.startAt) return;
      host.post(d, {t: 'clearQ', tag: 'start'});
      d.startAt = 0;
    }

    // Deck d plays from track frame b on frame fs, at the party's 100 %, under tag.
    function queueStart(d, fs, b, tag) {
      host.post(d, {
        t: 'anchor',
        at: fs,
        tag,
        b0: b,
        f0: fs,
        playing: true,
        rate: rateNow(),
        nom: 1,
        xf: Math.round(host.msToFrames(XF_MS))
      });
    }

    function jump(d, t, fr) {
      host.say(d, {
        t: 'anchor',
        b0: t.b,
        f0: fr,
        playing: true,
        rate: rateNow(),
        nom: 1,
        xf: Math.round(host.msToFrames(XF_MS))
      });
      d.lockErr = 0;
      S.stats.anchors++;
    }

    function controller(d, err, t, fr) {
      if (!isNum(err) || Math.abs(err) > LOCK_JUMP_MS) {
        L.ctl.e = 0;
        jump(d, t, fr);
        return;
      }
      const c = L.ctl;
      c.e = c.e === null ? err : c.e + (err - c.e) * LOCK_SMOOTH;
      const k = rateNow();
      const want = k * (1 + clamp(c.e / 1000, -LOCK_TRIM, LOCK_TRIM));
      const now = perfNow();
      if (Math.abs(want - host.line(d).rate) > LOCK_EPS && now - c.at >= LOCK_SEND_MS) {
        c.at = now;
        host.say(d, {t: 'rate', rate: want, nom: 1});
        S.stats.trims++;
      }
      if (d.lockedOnce) S.stats.lockMaxMs = Math.max(S.stats.lockMaxMs, Math.abs(err));
    }

    function lock() {
      const d = liveDeck();
      if (!d || !S.locked || !L.tl || !d.loaded || host.offline() || !host.ctx()) return;
      const now = frameNow();
      // Until the handover has landed and a report shows it: the deck's line before it is not the
      // one the party's is measured against.
      if (L.lockFrom && (now < L.lockFrom || !d.rep || d.rep.f < L.lockFrom)) return;
      L.lockFrom = 0;
      const fid = tl('fileId');
      if (d.busy || (fid !== null && fid !== d.meta.fileId)) {
        // The party moved on and its file is not on this deck yet: never the last song on the
        // next one's timeline.
        if (playing(d)) host.say(d, {t: 'play', on: false});
        takeBackStart(d);
        d.lockedOnce = false;
        d.lockErr = 0;
        return;
      }
      if (!d.rep || d.rep.aid !== d.aid) return;
      const fr = now + Math.round(host.msToFrames(LEAD_FRAMES_MS));
      const t = partyBase(fr);
      if (!t) return;
      const err = host.framesToMs(t.b - host.baseAt(host.line(d), fr));
      d.lockErr = err;
      if (!t.playing) {
        const hs = t.startH > 0 ? frameAtHost(t.startH - L.H) : null;
        const fs = hs === null ? 0 : Math.round(hs);
        // A state with a lead (a seek, a hot cue) plays on where it is until its moment.
        const leadJump = fs > now && playing(d);
        if (!leadJump) {
          if (playing(d) || Math.abs(err) > LOCK_TOL_MS) {
            host.say(d, {t: 'anchor', b0: t.b, f0: fr, playing: false, rate: rateNow(), nom: 1});
            d.lockErr = 0;
            S.stats.anchors++;
          }
          d.lockedOnce = true;
        }
        if (d.startAt && (fs === 0 || Math.abs(d.startAt - fs) > host.msToFrames(1)))
          takeBackStart(d);
        if (fs > now && !d.startAt) {
          // Unnumbered: the engine's view follows the processor's reports, which show the start
          // once it lands.
          queueStart(d, fs, host.msToFrames(t.startPos), 'start');
          d.startAt = fs;
          L.ctl.e = 0;
        }
        return;
      }
      if (d.startAt) {
        if (d.startAt > now || d.rep.f < d.startAt) return;
        d.startAt = 0;
      }
      if (playing(d))
        controller(d, err, t, fr);
      else
        jump(d, t, fr);
      d.lockedOnce = true;
    }

    // ---- the handover ----

    // The frame of the bar line at least lead ms ahead on deck d (the live deck: in the party's
    // time).
    function barLine(d, lead) {
      const now = frameNow();
      let fl = null;
      if (L.tl && S.live === d.i) {
        const hn = tl('hostNow');
        const h0 = hostOf(now);
        if (hn !== null && h0 !== null) fl = now + host.msToFrames(hn + lead - h0 - L.H);
      }
      if (fl === null) fl = now + host.msToFrames(lead);
      // The live deck is measured where the party plays it, the line its lock holds it on: its
      // own line lags that by a step of the output clock until its last word is reported, and a
      // bar line of the lagging line is not the party's.
      const t = L.tl && S.live === d.i ? partyBase(fl) : null;
      const l = t && t.playing ? {b0: t.b, f0: fl, rate: t.rate, playing: true} : host.line(d);
      const g = d.meta.grid;
      if (g && l.playing && l.rate > 0) {
        const p = host.framesToMs(host.baseAt(l, fl));
        const bar = 4 * g.per;
        const next = g.firstMs + Math.ceil((p - g.firstMs) / bar) * bar;
        return Math.ceil(l.f0 + (host.msToFrames(next) - l.b0) / l.rate);
      }
      return Math.ceil(fl);
    }

    const landed = (h) => h && h.accepted && frameNow() > h.fB;

    // Asks for the handover of the party's song to deck `to` on bar line fB; answers the hand.
    function ask(to, fB, by, extra) {
      if (landed(L.hand)) L.hand = null;
      const from = liveDeck();
      if (!from || !L.tl || L.hand) return null;
      const d = decks[to];
      if (!d || !d.loaded || !d.meta.fileId || d === from) return null;
      const x = extra || {};
      const f = isNum(fB) ? fB : barLine(from, MIX_LEAD_MS);
      const posMs = host.framesToMs(host.baseAt(x.plan || host.line(d), f));
      const h0 = hostOf(f);
      const hostAt = h0 === null ? null : h0 + L.H;
      if (!isNum(posMs) || !isNum(hostAt)) return null;
      L.hand = {
        to,
        from: from.i,
        fB: f,
        fLand: f,
        hostAt,
        posMs,
        accepted: false,
        syncOut: false,
        before: null
      };
      const ev = {
        type: 'handover',
        from: from.name,
        to: d.name,
        deck: d.name,
        fileId: d.meta.fileId,
        atCtxTime: f / sr(),
        hostAt: r3(hostAt),
        posMs: r3(posMs),
        by: by || 'faders'
      };
      if (x.style) Object.assign(ev, {style: x.style, beats: x.beats, tail: x.tail});
      host.emit(ev);
      host.log(
          'the handover is asked: deck ' + d.name + ' (' + (d.meta.title || d.meta.fileId) +
          ' at ' + Math.round(posMs) + ' ms) on the bar line in ' +
          Math.round(host.framesToMs(f - frameNow())) + ' ms');
      return L.hand;
    }

    // An accepted handover's incoming deck lands at the party's place on the frame this PC hears
    // at the party's moment. The output clock's fit can move in the second or more before the bar
    // line (a step of the sink's timestamps, a new offset): the landing is queued again on the
    // frame it hears there now, so the deck never starts its turn off the party's line by that.
    function followLanding() {
      const h = L.hand;
      if (!h || !h.accepted || !S.locked || S.live !== h.to) return;
      const d = decks[h.to];
      const now = frameNow();
      const lead = host.msToFrames(LAND_LEAD_MS);
      if (!d.loaded || Math.min(h.fB, h.fLand) - now < lead) return;
      const f = frameAtHost(h.hostAt - L.H);
      if (!isNum(f)) return;
      const fs = Math.round(f);
      if (fs - now < lead || Math.abs(fs - h.fLand) <= host.msToFrames(1)) return;
      host.post(d, {t: 'clearQ', tag: 'land'});
      queueStart(d, fs, host.msToFrames(h.posMs), 'land');
      h.fLand = fs;
      L.lockFrom = Math.max(h.fB, fs);
    }

    function fadersTick() {
      const h = L.hand;
      const now = frameNow();
      const lapse = host.msToFrames(LAPSE_S * 1000);
      if (h && now > h.fB + lapse) {
        L.hand = null;
        if (!h.accepted) {
          L.handBack = perfNow() + FADERS_PAUSE_MS;
          host.log(
              'the handover was not taken (no answer by its bar line) — deck ' + decks[h.to].name +
              ' stays off air');
          host.emit({type: 'handoverLapsed', to: decks[h.to].name});
        }
      }
      const d = liveDeck();
      if (!d || !L.tl || L.trans || L.hand || perfNow() < L.handBack) {
        L.louder = null;
        return;
      }
      const o = other(d);
      if (!(o.loaded && o.meta.fileId && playing(o) &&
            host.deckGain(o) > host.deckGain(d) + 0.02)) {
        L.louder = null;
        return;
      }
      if (L.louder === null) L.louder = perfNow();
      if (perfNow() - L.louder > LOUDER_MS) {
        L.louder = null;
        ask(o.i, undefined, 'faders');
      }
    }

    function askHandover(x) {
      const d = host.deckOf(x);
      if (!d) return answer(false, 'deck');
      if (!liveDeck() || !L.tl) return answer(false, 'nolive');
      if (d.i === S.live) return answer(false, 'live');
      if (L.hand && !landed(L.hand)) return answer(false, 'busy');
      if (!d.loaded || !d.meta.fileId) return answer(false, 'empty');
      const h = ask(d.i, undefined, 'hand');
      if (!h) return answer(false, 'nobar');
      return Object.assign(OK(), {hostAt: h.hostAt, posMs: h.posMs});
    }

    function dropHandover() {
      L.hand = null;
      L.handBack = perfNow() + FADERS_PAUSE_MS;
      return OK();
    }

    // The outgoing deck keeps its tempo model without a word now (its word waits for the bar line).
    function tempoModel(d, pct) {
      const p = clamp(pct, -50, 50);
      if (Math.abs(p) > d.range) d.range = Math.abs(p) <= 16 ? 16 : 50;
      d.tempoPct = p;
    }

    // The switch: deck d, which played at inRate, becomes the party's at frame fB (or now when fB
    // is null); the deck going off air played at outRate.
    function switchTo(d, was, fB, inRate, outRate) {
      const word = (x, w) => {
        if (fB === null)
          host.say(x, w);
        else
          host.post(x, Object.assign(w, {at: fB, tag: 'hand'}));
      };
      d.syncOn = false;
      d.syncWant = '';
      const o = was === null ? null : decks[was];
      const keep = (x) => ({tempoPct: x.tempoPct, bendAmt: x.bendAmt, range: x.range});
      if (L.hand) L.hand.before = [keep(decks[0]), keep(decks[1])];
      if (S.locked) {
        const k = rateNow();
        d.tempoPct = 0;
        d.bendAmt = 0;
        word(d, {t: 'rate', rate: k, nom: 1});
        // The new live deck goes to 100 % with key lock: no pitch jump.
        d.keyLock = true;
        host.post(d, {t: 'keylock', on: true, shift: d.keyShift});
        if (o && o.loaded && Math.abs(inRate - k) > 1e-9) {
          // The outgoing deck keeps its ratio to the new live deck: stretched here, and only here.
          const nn = outRate / inRate;
          tempoModel(o, (nn - 1) * 100);
          word(o, {t: 'rate', rate: nn * k, nom: nn});
        }
      }
      if (o && o.meta.grid && d.meta.grid) {
        if (fB === null)
          o.syncOn = true;
        else if (L.hand)
          L.hand.syncOut = true;
      }
    }

    function live(x, hostAt) {
      const d = host.deckOf(x);
      const to = d ? d.i : null;
      const was = S.live === undefined ? null : S.live;
      if (to === was) return OK();
      const now = frameNow();
      const h = L.hand;
      const tookBack = !!h && h.accepted && now < h.fB && to !== h.to;
      if (tookBack) {
        // Taken back before its bar line: neither deck changes speed.
        for (const y of decks) {
          host.post(y, {t: 'clearQ', tag: 'hand'});
          host.post(y, {t: 'clearQ', tag: 'land'});
        }
        if (h.before) decks.forEach((y, i) => Object.assign(y, h.before[i]));
        L.lockFrom = 0;
        L.hand = null;
        restorePrev();
      } else if (
          h && !h.accepted && (h.to !== to || !isNum(hostAt) || Math.abs(hostAt - h.hostAt) > 2)) {
        L.hand = null;
      }
      resetCtl();
      const inRate = d ? host.deckRate(d).rate : 1;
      const outRate = was === null ? 1 : host.deckRate(decks[was]).rate;
      S.live = to;
      for (const y of decks)
        host.sendSlip(y);
      if (!S.xf.touched && !L.trans && to !== null) {
        S.xf.x = (to === 1) !== S.xf.rev ? 1 : 0;
        host.applyXf(1.5);
      }
      S.stats.handovers++;
      if (to === null) {
        L.hand = null;
        return OK();
      }
      const hand = L.hand;
      if (hand && hand.to === to && !hand.accepted && hand.fB - now > 64) {
        hand.accepted = true;
        L.lockFrom = hand.fB;
        if (S.silentLive && was !== null) silencePrev(was, hand.fB);
        switchTo(d, was, hand.fB, inRate, outRate);
        host.log(
            'the handover lands on the bar line in ' + Math.round(host.framesToMs(hand.fB - now)) +
            ' ms: deck ' + d.name + ' is the party\'s');
      } else {
        L.hand = null;
        // A switch taken back leaves both decks at the speeds they play.
        if (!tookBack) switchTo(d, was, null, inRate, outRate);
      }
      return OK();
    }

    // ---- preview ----

    function silencePrev(i, fB) {
      const d = decks[i];
      L.silentPrev = {i, until: fB};
      if (d.ch) host.smooth(d.ch.xf.gain, 0, 1.5);
      const ms = host.framesToMs(fB - frameNow()) + 20;
      later(() => {
        if (L.silentPrev && L.silentPrev.until === fB) restorePrev();
      }, Math.max(0, ms));
    }
    function restorePrev() {
      if (!L.silentPrev) return;
      L.silentPrev = null;
      if (!L.trans) host.applyXf(1.5);
    }

    function liveSilent(on) {
      S.silentLive = !!on;
      if (!S.silentLive) L.silentPrev = null;
      host.applyXf(1.5);
      return OK();
    }

    // ---- transitions ----

    function styleOf(style) {
      const fx = root.BroxDJFx;
      if (fx && typeof fx.canonical === 'function') return fx.canonical(style);
      return String(style === undefined || style === null ? '' : style)
          .toLowerCase()
          .replace(/[^a-z]/g, '');
    }

    function masterDeck() {
      const d = liveDeck();
      if (d && d.loaded) return d;
      const [a, b] = decks;
      if (a.loaded && b.loaded) return host.deckGain(b) > host.deckGain(a) ? b : a;
      return a.loaded ? a : b.loaded ? b : null;
    }

    // The parameters a transition moves, by name.
    function params(M, I) {
      const p = {};
      for (const d of [M, I]) {
        if (!d.ch) continue;
        const n = d === M ? 'M' : 'I';
        p['xf' + n] = d.ch.xf.gain;
        p['swap' + n] = d.ch.iso.swap.gain;
        p['lp' + n] = d.ch.lp.frequency;
        p['hp' + n] = d.ch.hp.frequency;
      }
      if (M.ch) {
        p.echoSend = M.ch.iso.echoSend.gain;
        p.echoFb = M.ch.iso.echoFeedback.gain;
        p.echoRet = M.ch.iso.echoReturn.gain;
        p.echoTime = M.ch.iso.echo.delayTime;
      }
      return p;
    }

    // The value the transition's own schedule gives `key` at context time t.
    function valueAt(tr, key, t) {
      let v = tr.before[key];
      for (const e of tr.sched) {
        if (e.key !== key) continue;
        if (e.kind === 'curve') {
          if (t < e.t) continue;
          const u = clamp((t - e.t) / e.dur, 0, 1) * (e.pts.length - 1);
          const j = Math.min(e.pts.length - 2, Math.floor(u));
          v = e.pts[j] + (e.pts[j + 1] - e.pts[j]) * (u - j);
        } else if (e.kind === 'step') {
          if (t < e.t - STEP_S) continue;
          v = e.from + (e.to - e.from) * clamp((t - e.t + STEP_S) / (2 * STEP_S), 0, 1);
        } else if (e.kind === 'set') {
          if (t >= e.t) v = e.v;
        } else if (e.kind === 'decay') {
          if (t >= e.t) v *= Math.exp(-(t - e.t) / e.tc);
        }
      }
      return v;
    }

    const fall = (a) => Float32Array.from(
        {length: CURVE_N}, (_, j) => a * Math.cos(((j / (CURVE_N - 1)) * Math.PI) / 2));
    const rise = (a, b) => Float32Array.from({length: CURVE_N}, (_, j) => {
      const u = j / (CURVE_N - 1);
      const s = Math.sin((u * Math.PI) / 2);
      return b * s + (1 - s) * a * (1 - u);
    });

    function scheduler(tr) {
      const P = tr.params;
      const at = (key) => P[key];
      // The value each key holds at the moment an entry begins, by its own schedule.
      const last = (key) => {
        let v = tr.before[key];
        for (const e of tr.sched) {
          if (e.key !== key) continue;
          if (e.kind === 'curve')
            v = e.pts[e.pts.length - 1];
          else if (e.kind === 'step')
            v = e.to;
          else if (e.kind === 'set')
            v = e.v;
          else if (e.kind === 'decay')
            v = 0;
        }
        return v;
      };
      return {
        curve(key, t, dur, pts) {
          if (!at(key)) return;
          tr.sched.push({key, kind: 'curve', t, dur, pts});
          at(key).setValueCurveAtTime(pts, t, Math.max(1e-3, dur));
        },
        step(key, t, to) {
          if (!at(key)) return;
          const from = last(key);
          tr.sched.push({key, kind: 'step', t, from, to});
          at(key).setValueAtTime(from, Math.max(0, t - STEP_S));
          at(key).linearRampToValueAtTime(to, t + STEP_S);
        },
        set(key, t, v) {
          if (!at(key)) return;
          tr.sched.push({key, kind: 'set', t, v});
          at(key).setValueAtTime(v, t);
        },
        decay(key, t, tc) {
          if (!at(key)) return;
          tr.sched.push({key, kind: 'decay', t, tc});
          at(key).setTargetAtTime(0, t, tc);
        },
      };
    }

    function transition(style, beats) {
      if (!S.ready || !host.ctx()) return answer(false, S.why || 'nolive');
      const st = styleOf(style);
      if (!STYLES.includes(st)) return answer(false, 'style');
      if (L.trans) cancelTransition('again');
      const M = masterDeck();
      if (!M) return answer(false, 'nomaster');
      const I = other(M);
      if (!I.loaded) return answer(false, 'empty');
      const n = BEATS.includes(beats) ? beats : 16;
      const party = !!liveDeck() && !!L.tl;
      const lm = host.line(M);
      const bs = M.meta.grid && lm.rate > 0 ? M.meta.grid.per / 1000 / lm.rate : 0.5;
      const now = ctxTime();
      const t0 = playing(M) ? barLine(M, party ? MIX_LEAD_MS : 60) / sr() : now + 0.06;
      const dur = n * bs;
      let tEnd = t0 + dur;
      const half = Math.min(n, 4 * Math.ceil(n / 8));
      let tH = t0 + half * bs;
      if (st === 'cut') {
        tH = t0;
        tEnd = t0;
      } else if (st === 'spin' || st === 'brake') {
        tH = t0 + 4 * bs;
        tEnd = tH;
      } else if (st === 'echo') {
        tEnd = tH + (n - half) * bs;
      }
      const t0f = Math.round(t0 * sr());
      let plan = null;
      if (!playing(I)) {
        // The incoming deck starts on the bar line, in step with M from its first beat.
        if (I.meta.grid && M.meta.grid) {
          I.syncOn = true;
          I.syncWant = '';
          const bpm = host.bpmTrack(M) * host.deckRate(M).rate;
          host.setTempoOwn(I, (bpm / host.bpmTrack(I) - 1) * 100);
        }
        const g = I.meta.grid;
        const here = host.framesToMs(host.baseAt(host.line(I), t0f));
        const ms =
            Math.max(0, g ? g.firstMs + Math.round((here - g.firstMs) / g.per) * g.per : here);
        const r = host.deckRate(I);
        plan = {b0: host.msToFrames(ms), f0: t0f, rate: r.rate, playing: true};
        host.post(I, {
          t: 'anchor',
          at: t0f,
          tag: 'trans',
          b0: plan.b0,
          f0: t0f,
          playing: true,
          rate: r.rate,
          nom: r.nom
        });
      }
      const tr = {
        style: st,
        beats: n,
        M,
        I,
        t0,
        tH,
        tEnd,
        bs,
        party,
        x0: S.xf.x,
        sched: [],
        params: params(M, I),
        before: {}
      };
      for (const [key, p] of Object.entries(tr.params)) {
        tr.before[key] = p.value;
        p.cancelScheduledValues(now);
        p.setValueAtTime(p.value, now);
      }
      const at = scheduler(tr);
      const xfM = tr.before.xfM;
      const xfI = tr.before.xfI;
      const blend = () => {
        at.curve('xfM', t0, dur, fall(xfM));
        at.curve('xfI', t0, dur, rise(xfI, 1));
      };
      if (st === 'blend') {
        blend();
      } else if (st === 'cut') {
        at.step('xfM', t0, 0);
        at.step('xfI', t0, 1);
      } else if (st === 'bass') {
        const q = Math.max(1, n / 4) * bs;
        at.set('swapI', t0 - 0.002, 0);
        at.curve('xfI', t0, q, rise(xfI, 1));
        at.step('swapI', tH, 1);
        at.step('swapM', tH, 0);
        const from = Math.max(tH, tEnd - q);
        at.curve('xfM', from, tEnd - from, fall(xfM));
      } else if (st === 'echo') {
        at.set('echoTime', t0, Math.min(3.9, 0.75 * bs));
        at.step('echoSend', t0, 0.9);
        at.step('echoFb', t0, 0.55);
        at.step('echoRet', t0, 0.8);
        at.step('echoSend', tH, 0);
        at.step('xfM', tH, 0);
        at.step('xfI', tH, 1);
        at.decay('echoRet', tEnd, 0.15);
        at.set('echoFb', tEnd + 1, 0);
      } else if (st === 'filter') {
        const knob = (from, to, pick) => Float32Array.from(
            {length: CURVE_N},
            (_, j) => host.filterHz(from + ((to - from) * j) / (CURVE_N - 1), sr())[pick]);
        at.curve('hpM', t0, dur, knob(0, 0.85, 'hp'));
        at.curve('lpI', t0, dur, knob(-0.85, 0, 'lp'));
        blend();
      } else {
        const D = st === 'spin' ? Math.min(2 * bs, 1.6) : Math.min(4 * bs, 3);
        if (playing(M)) host.post(M, {t: st, frames: Math.round(D * sr()), at: t0f, tag: 'trans'});
        // The spin's end closes the channel: a deck slipping back to its base would be heard.
        at.step('xfM', Math.min(tH, t0 + D - 0.004), 0);
        at.step('xfI', tH, 1);
      }
      L.trans = tr;
      if (party && tH > now) {
        const tail = Math.max(0, Math.round((tEnd - tH) / bs));
        ask(I.i, Math.round(tH * sr()), 'transition', {style: st, beats: n, tail, plan});
      }
      host.log(
          'the transition ' + st + ' over ' + n + ' beats from the bar line in ' +
          Math.round((t0 - now) * 1000) + ' ms (deck ' + M.name + ' → ' + I.name + ')');
      host.emit({type: 'transition', style: st, beats: n, from: M.name, to: I.name, t0, tEnd});
      return OK();
    }

    const sideOf = (d) => ((d.i === 1) !== S.xf.rev ? 1 : 0);

    function transTick() {
      const tr = L.trans;
      if (!tr) return;
      const now = ctxTime();
      const M = tr.M;
      if (tr.party && now > tr.tH + REFUSED_S && S.live === M.i &&
          !(L.hand && L.hand.accepted && L.hand.to === tr.I.i)) {
        cancelTransition('refused', true);
        return;
      }
      const xT = sideOf(tr.I);
      const jumpy = ['cut', 'echo', 'spin', 'brake'].includes(tr.style);
      const prog = jumpy ? (now >= tr.tH ? 1 : 0) :
                           clamp((now - tr.t0) / Math.max(1e-6, tr.tEnd - tr.t0), 0, 1);
      S.xf.x = tr.x0 + (xT - tr.x0) * prog;
      if (now < tr.tEnd + END_S) return;
      L.trans = null;
      S.xf.x = xT;
      host.applyXf(1);
      if (S.live !== M.i && playing(M)) host.say(M, {t: 'play', on: false});
      for (const d of [M, tr.I]) {
        if (d.ch) host.smooth(d.ch.iso.swap.gain, 1, 10);
        host.applyMix(d);
      }
      if (M.ch) host.smooth(M.ch.iso.echoSend.gain, 0, 10);
      host.log('the transition ' + tr.style + ' is over: deck ' + tr.I.name + ' plays');
      host.emit({type: 'transitionEnd', style: tr.style, to: tr.I.name});
    }

    function cancelTransition(why, restore) {
      const tr = L.trans;
      if (!tr) return OK();
      L.trans = null;
      const reason = typeof why === 'string' && why ? why : 'hand';
      const now = ctxTime();
      for (const [key, p] of Object.entries(tr.params)) {
        const v = valueAt(tr, key, now);
        p.cancelScheduledValues(now);
        p.setValueAtTime(v, now);
      }
      for (const d of decks)
        host.post(d, {t: 'clearQ', tag: 'trans'});
      const P = tr.params;
      const begun = now > tr.t0 - 0.003;
      if (!begun) {
        // Nothing was heard of it yet: back to exactly as before.
        for (const [key, p] of Object.entries(P))
          p.linearRampToValueAtTime(tr.before[key], now + 0.003);
        S.xf.x = tr.x0;
      } else if (reason === 'refused' || restore) {
        // The room hears again what every phone plays, over a beat.
        const beat = clamp(tr.bs, 0.25, 1.5);
        S.xf.x = tr.x0;
        for (const d of [tr.M, tr.I])
          if (d.ch) d.ch.xf.gain.linearRampToValueAtTime(host.xfOf(d), now + beat);
      } else {
        host.applyXf(10);
      }
      for (const d of [tr.M, tr.I]) {
        if (d.ch) host.smooth(d.ch.iso.swap.gain, 1, 10);
        host.applyMix(d);
      }
      if (P.echoSend) host.smooth(P.echoSend, 0, 10);
      host.log('the transition is cancelled (' + reason + ')');
      host.emit({type: 'transitionEnd', style: tr.style, cancelled: reason});
      return OK();
    }

    // A mixer or crossfader move under the DJ's hand (deck i, or −1 for the crossfader).
    function hand(i, keys) {
      const tr = L.trans;
      if (!tr || !Array.isArray(keys)) return;
      const ours = ['fader', 'xf'];
      if (tr.style === 'bass') ours.push('eqLo', 'killLo');
      if (tr.style === 'filter') ours.push('filter');
      if (keys.some((k) => ours.includes(k))) cancelTransition('hand');
    }

    // ---- the engine's calls ----

    function setTimeline(t) {
      if (!t) {
        L.tl = null;
        return OK();
      }
      if (typeof t !== 'object' || typeof t.hostNow !== 'function' ||
          typeof t.posAt !== 'function') {
        L.tl = null;
        return answer(false, 'timeline');
      }
      L.tl = t;
      readH(true);
      return OK();
    }

    function setLiveLocked(on) {
      on = !!on;
      if (on === S.locked) return OK();
      S.locked = on;
      resetCtl();
      host.log(
          on ? 'the live deck is locked to the party at 100 %' :
               'the live deck is free (this PC alone)');
      const d = liveDeck();
      if (d) {
        if (on) {
          d.bendAmt = 0;
          d.syncOn = false;
          d.syncWant = '';
        }
        if (d.loaded) host.sendRate(d);
      }
      return OK();
    }

    function tick() {
      readClock();
      if (L.tl) readH(false);
      followLanding();
      lock();
      const h = L.hand;
      if (h && h.accepted && h.syncOut && frameNow() >= h.fB) {
        // The bar line passed: the deck that went off air follows the new live deck.
        h.syncOut = false;
        const o = decks[h.from];
        if (o.meta.grid && decks[h.to].meta.grid) o.syncOn = true;
      }
      fadersTick();
      transTick();
    }

    function reset() {
      for (const t of L.timers)
        clearTimeout(t);
      L.timers.clear();
      L.lockFrom = 0;
      L.hand = null;
      L.handBack = 0;
      L.louder = null;
      L.trans = null;
      L.silentPrev = null;
      L.clock.reset();
      L.wasRunning = false;
      resetCtl();
    }

    function state() {
      const tr = L.trans;
      const h = L.hand;
      return {
        clock: L.clock.how,
        transition: tr ? {
          style: tr.style,
          beats: tr.beats,
          from: tr.M.name,
          to: tr.I.name,
          t0: r3(tr.t0),
          tEnd: r3(tr.tEnd)
        } :
                         null,
        handover: h ? {
          to: decks[h.to].name,
          from: decks[h.from].name,
          atCtxTime: h.fB / sr(),
          hostAt: r3(h.hostAt),
          posMs: r3(h.posMs),
          accepted: h.accepted
        } :
                      null,
      };
    }

    return {
      setTimeline,
      setLiveLocked,
      live,
      askHandover,
      dropHandover,
      liveSilent,
      transition,
      cancelTransition,
      tick,
      reset,
      state,
      hand,
      hasTimeline: () => !!L.tl,
      rate: rateNow,
      // The locked live deck plays its track's own tempo once its handover's bar line passed.
      trackBpm: (i) => S.live === i && !(L.hand && frameNow() < L.hand.fB),
      promised: (i) => {
        const h = L.hand;
        return !!h && (h.to === i || h.from === i) &&
            frameNow() < h.fB + host.msToFrames(PROMISED_S * 1000);
      },
    };
  }

  root.BroxDJLive = {attach, OutputClock};
})(window);
