// The console's sound engine, window.BroxDJE: two decks, a mixer, the cue bus with headphones and
// the master output with its limiter, in one audio graph of the main page's own audio context.
// It keeps the model of both decks, turns the screen's calls into words for each deck's processor
// (djdeck-worklet.js) and answers through a snapshot and events. It never talks to the native
// side: what the party hears is the console's choice, and the "party" events are only advice.
//
// Every call returns at once, in any state, and never throws into the screen: a throw inside one
// is logged and answered {ok: false, why: "error"}.
//
// Two neighbours plug in when their scripts are present: window.BroxDJFx (the effect units and the
// sampler) and window.BroxDJLive (the live deck's lock, the handover and the transitions). Each is
// given the engine's host once the graph is built (attach(host)) and answers the calls of its own.
// BroxDJE.engineOn(context) makes an engine on a context the caller gives (an offline one
// included), which runs no timer of its own.
'use strict';

(function djEngineModule(root) {
  const MAX_MS = 900000;            // 15 minutes a deck
  const MAX_BYTES = 150 * 1048576;  // the deck's 16-bit stereo copy
  const MAX_BODY = 400 * 1048576;   // the file's own bytes
  const READ_SLICE = 1048576;       // bytes a ranged answer
  const SLICE = 524288;             // frames converted before the page gets a turn
  const WAVE_PER = 256;             // frames a waveform cell
  const WAVE_WAIT_MS = 20000;
  const TICK_MS = 33;
  const PING_MS = 2000;
  const QUANTUM = 128;
  const SMOOTH_END = 16;  // time constants: e^-16 of a move is below a float sample's step
  const TURN_S = 1.8;  // a platter's turn: 1.8 s of track at 33⅓ rpm
  const NUDGE_S = 0.3;
  const CLOSE_SUSPEND_MS = 250;
  const CLOSE_SHUTDOWN_MS = 60000;
  const SYNC_CHECK_MS = 500;
  // The crossovers' eighth-order Linkwitz–Riley sections: two fourth-order Butterworths.
  const LR8_Q = [0.5411961001461969, 1.3065629648763766, 0.5411961001461969, 1.3065629648763766];
  const LIM_T = -2;
  const LIM_R = 20;
  // The compressor's own make-up gain, taken back so the ceiling stays about −1 dBFS.
  const LIM_MAKEUP = Math.pow(10, (0.6 * (LIM_T - LIM_T / LIM_R)) / 20);
  const CHANNELS = ['trim', 'eqLo', 'eqMid', 'eqHi', 'filter', 'fader'];
  const SWITCHES = ['killLo', 'killMid', 'killHi', 'pfl'];
  const CURVES = ['smooth', 'cut', 'scratch'];
  const LIVE_CALLS = [
    'setTimeline', 'setLiveLocked', 'live', 'askHandover', 'dropHandover', 'liveSilent',
    'transition', 'cancelTransition'
  ];

  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const r3 = (v) => (isNum(v) ? Math.round(v * 1000) / 1000 : 0);
  const mod = (a, n) => ((a % n) + n) % n;
  const answer = (ok, why) => ({ok: !!ok, why: why || (ok ? '' : 'no')});
  const OK = () => answer(true);
  const cut = (s, n) => String(s).slice(0, n);
  const messageOf = (e) => (e && e.message) || String(e);

  // ---- the mixer's laws ----

  function trimGain(v) {
    const db = v <= 0.5 ? -24 + 48 * v : 18 * (v - 0.5);
    return Math.pow(10, db / 20);
  }
  const eqGain = (v) => (v <= 0.5 ? Math.pow(v / 0.5, 2.5) : Math.pow(10, (12 * (v - 0.5)) / 20));
  const faderGain = (f) => f * f;
  const masterGain = (v) => (v / 0.8) * (v / 0.8);
  // The channel filter's two corners {lp, hp} for k in −1…1.
  function filterHz(k, sr) {
    const top = Math.min(20000, 0.45 * sr);
    if (k <= -0.04)
      return {lp: Math.max(200, top * Math.pow(200 / top, (-k - 0.04) / 0.96)), hp: 10};
    if (k >= 0.04) return {lp: top, hp: 20 * Math.pow(100, (k - 0.04) / 0.96)};
    return {lp: top, hp: 10};
  }
  // The crossfader's gains {a, b} at x (0 = A).
  function xfGains(x, curve, rev) {
    if (rev) x = 1 - x;
    let a;
    let b;
    if (curve === 'cut') {
      a = x <= 0.9 ? 1 : x >= 0.93 ? 0 : (0.93 - x) / 0.03;
      b = x >= 0.1 ? 1 : x <= 0.07 ? 0 : (x - 0.07) / 0.03;
    } else if (curve === 'scratch') {
      a = x <= 0.985 ? 1 : (1 - x) / 0.015;
      b = x >= 0.015 ? 1 : x / 0.015;
    } else {
      a = Math.cos((x * Math.PI) / 2);
      b = Math.sin((x * Math.PI) / 2);
    }
    return {a: a < 1e-9 ? 0 : a, b: b < 1e-9 ? 0 : b};
  }
  // A Camelot key moved by a shift in semitones: seven steps round the wheel a semitone.
  function keyNow(key, shift) {
    const m = /^(1[0-2]|[1-9])([AB])$/.exec(typeof key === 'string' ? key : '');
    const s = Math.round(isNum(shift) ? shift : 0);
    if (!m || s === 0) return key;
    return (mod(Number(m[1]) - 1 + 7 * s, 12) + 1) + m[2];
  }
  // The safety shaper: x unchanged up to 0.9, above it a tanh knee that never reaches 1.
  function shaperCurve() {
    const c = new Float32Array(4097);
    for (let k = 0; k < 4097; k++) {
      const x = -1 + (2 * k) / 4096;
      const a = Math.abs(x);
      c[k] = a <= 0.9 ? x : Math.sign(x) * (0.9 + 0.1 * Math.tanh((a - 0.9) / 0.1));
    }
    return c;
  }

  // The downmix of one frame of `ch` channels to left and right (into lr).
  function downmix(chans, i, lr) {
    const n = chans.length;
    const l = chans[0][i];
    const r = n > 1 ? chans[1][i] : l;
    const h = 0.7071067811865476;
    if (n === 4) {
      lr[0] = l + h * chans[2][i];
      lr[1] = r + h * chans[3][i];
    } else if (n === 5) {
      lr[0] = l + h * chans[2][i] + h * chans[3][i];
      lr[1] = r + h * chans[2][i] + h * chans[4][i];
    } else if (n === 6) {
      // The fourth channel is the LFE: left out, as a stereo fold-down does.
      lr[0] = l + h * chans[2][i] + h * chans[4][i];
      lr[1] = r + h * chans[2][i] + h * chans[5][i];
    } else {
      lr[0] = l;
      lr[1] = r;
    }
  }
  const toI16 = (v) => {
    const s = v * 32767;
    return clamp(s < 0 ? -Math.round(-s) : Math.round(s), -32768, 32767);
  };

  // The waveform cells in the page, as the waveform worker computes them.
  function waveInPage(pcm, frames, per, sr) {
    const n = Math.ceil(frames / per);
    const peaks = new Uint8Array(n * 3);
    const pole = (hz) => 1 - Math.exp((-2 * Math.PI * hz) / sr);
    const aLow = pole(300);
    const aHigh = pole(4000);
    let l1 = 0, l2 = 0, h1 = 0, h2 = 0;
    const byte = (v) => Math.min(255, Math.round(v * 255));
    for (let c = 0; c < n; c++) {
      let low = 0, mid = 0, high = 0;
      const end = Math.min(frames, (c + 1) * per);
      for (let f = c * per; f < end; f++) {
        const x = (pcm[2 * f] + pcm[2 * f + 1]) / 65536;
        l1 += aLow * (x - l1);
        l2 += aLow * (l1 - l2);
        h1 += aHigh * (x - h1);
        h2 += aHigh * (h1 - h2);
        const hi = x - h2;
        const md = x - l2 - hi;
        low = Math.max(low, Math.abs(l2));
        mid = Math.max(mid, Math.abs(md));
        high = Math.max(high, Math.abs(hi));
      }
      peaks[3 * c] = byte(low);
      peaks[3 * c + 1] = byte(mid);
      peaks[3 * c + 2] = byte(high);
    }
    return peaks;
  }

  // A failure of a load with its word.
  class LoadError extends Error {
    constructor(word, message, sec) {
      super(message);
      this.word = word;
      this.sec = sec;  // a refusal by length or size: the track's seconds
    }
  }

  function makeEngine(given) {
    const S = {
      ctx: null,
      given: given || null,
      offline: false,
      sr: 48000,
      ready: false,
      why: '',
      starting: null,
      open: false,
      xf: {x: 0.5, curve: 'smooth', rev: false, touched: false},
      master: 0.8,
      sampleVol: 0.8,
      phones: {mode: 'none', mix: 0.5, level: 0.8, deviceId: '', ok: true, why: ''},
      live: null,
      locked: false,
      silentLive: false,
      partyGain: 1,
      match: 1,
      limMs: 6,
      stats: {anchors: 0, trims: 0, lockMaxMs: 0, ticks: 0, handovers: 0, clockSteps: 0},
      g: null,  // the graph's shared nodes
      hp: {ctx: null, dest: null, src: null, gen: 0, playing: null},
      tick: null,
      timers: new Set(),
      closeTimers: [],
      lastPush: -1e9,
      pings: new Map(),
      pingIds: 0,
      worker: null,
      jobs: new Map(),
      jobIds: 0,
      fx: null,       // the effects' part, when attached
      liveCtl: null,  // the live deck's part, when attached
    };
    const events = [];
    const stateFns = [];
    const loggedOnce = new Set();

    const emit = (ev) => {
      for (const fn of events.slice()) {
        try {
          fn(ev);
        } catch (e) {
          // A listener that throws is skipped; the others still hear the event.
        }
      }
    };
    const log = (line) => emit({type: 'log', line: '🎛 ' + line});

    // A call into a neighbour's object: a missing object or a throw is "nothing happened",
    // logged once per call name.
    function guard(obj, name, ...args) {
      try {
        if (!obj || typeof obj[name] !== 'function') return undefined;
        return obj[name](...args);
      } catch (e) {
        if (!loggedOnce.has(name)) {
          loggedOnce.add(name);
          log('the console\'s ' + name + ' failed (' + cut(messageOf(e), 100) + ')');
        }
        return undefined;
      }
    }

    function newDeck(i) {
      return {
        i,
        name: i ? 'B' : 'A',
        node: null,
        ch: null,
        gen: 0,
        aid: 0,
        pred: null,
        rep: null,
        repAt: 0,
        meta: {fileId: '', url: '', title: '', grid: null, key: '', keyConf: 0, durMs: 0},
        loaded: false,
        loading: 0,
        busy: false,
        why: '',
        ctl: null,
        frames: 0,
        wave: null,
        tempoPct: 0,
        range: 8,
        bendAmt: 0,
        keyLock: true,
        keyShift: 0,
        syncOn: false,
        syncWant: '',
        syncAt: 0,
        quantize: true,
        slip: false,
        vinyl: true,
        cueMs: 0,
        hot: new Array(8).fill(null),
        cueHeld: false,
        playOnAfterCue: false,
        rollBeats: 0,
        censor: false,
        touch: false,
        mix: {
          trim: 0.5,
          eqLo: 0.5,
          eqMid: 0.5,
          eqHi: 0.5,
          killLo: false,
          killMid: false,
          killHi: false,
          filter: 0,
          fader: 1,
          pfl: false
        },
        vu: {peak: 0, rms: 0},
        lockErr: 0,
        lockedOnce: false,
        startAt: 0,
        ended: false,
      };
    }
    const decks = [newDeck(0), newDeck(1)];

    function deckOf(x) {
      if (x === 'A' || x === 'a' || x === 0) return decks[0];
      if (x === 'B' || x === 'b' || x === 1) return decks[1];
      return null;
    }

    // ---- time and places ----

    const frameNow = () => (S.ctx ? Math.round(S.ctx.currentTime * S.sr) : 0);
    const msToFrames = (ms) => (ms * S.sr) / 1000;
    const framesToMs = (f) => (f * 1000) / S.sr;
    const hasGrid = (d) => !!d.meta.grid;
    const beatMs = (d) => (d.meta.grid ? d.meta.grid.per : 500);
    const isLocked = (d) => S.locked && S.live === d.i;
    const isPartys = (d) => S.live === d.i && !!guard(S.liveCtl, 'hasTimeline');

    // The deck's rate and the nominal tempo sent beside it.
    function deckRate(d) {
      if (isLocked(d)) {
        const k = guard(S.liveCtl, 'rate');
        return {rate: isNum(k) ? k : 1, nom: 1};
      }
      const r = Math.max(0.05, (1 + d.tempoPct / 100) * (1 + d.bendAmt));
      return {rate: r, nom: r};
    }

    // The base line as the engine sees it: the report once it carries the last word, else the
    // prediction, else the last report, else paused at the cue point.
    function line(d) {
      if (d.rep && d.rep.aid === d.aid) return d.rep;
      if (d.pred) return d.pred;
      if (d.rep) return d.rep;
      return {b0: msToFrames(d.cueMs), f0: frameNow(), rate: deckRate(d).rate, playing: false};
    }
    const baseAt = (l, f) => (l.playing ? l.b0 + (f - l.f0) * l.rate : l.b0);
    const playing = (d) => d.loaded && !!line(d).playing;

    // The audible place in track frames.
    function audible(d) {
      const f = frameNow();
      const rep = d.rep;
      if (rep && rep.aid === d.aid && rep.mode !== 0) {
        let p = rep.p + rep.v * (f - rep.f);
        const [lin, lout] = rep.ro ? [rep.rin, rep.rout] : rep.lp ? [rep.lin, rep.lout] : [0, 0];
        if (lout > lin && p >= lout) p = lin + mod(p - lin, lout - lin);
        return p;
      }
      return baseAt(line(d), f);
    }
    const posMs = (d) => Math.max(0, framesToMs(audible(d)));

    // The nearest beat to ms on the deck's grid.
    function onBeat(d, ms) {
      const g = d.meta.grid;
      if (!g) return ms;
      return g.firstMs + Math.round((ms - g.firstMs) / g.per) * g.per;
    }
    const clampMs = (d, ms) => clamp(ms, 0, Math.max(0, d.meta.durMs));

    // ---- words ----

    function post(d, w, transfer) {
      if (!d.node) return;
      try {
        d.node.port.postMessage(w, transfer || []);
      } catch (e) {
        log('deck ' + d.name + ' missed the word ' + w.t + ' (' + cut(messageOf(e), 100) + ')');
      }
    }

    // A word on the deck's base line: numbered, with the line it leaves predicted.
    function say(d, w) {
      d.aid++;
      w.aid = d.aid;
      const now = frameNow();
      if (w.t === 'clearQ') {
        d.pred = null;
      } else if (!(isNum(w.at) && w.at > now)) {
        const was = line(d);
        const f1 = now + QUANTUM;
        const b = baseAt(was, f1);
        const next = {b0: b, f0: f1, rate: was.rate, playing: was.playing};
        if (w.t === 'play')
          next.playing = !!w.on;
        else if (w.t === 'rate')
          next.rate = w.rate;
        else if (w.t === 'seek')
          next.b0 = w.pos + (w.predPhase || 0);
        else if (w.t === 'seekRel')
          next.b0 = b + w.d;
        else if (w.t === 'anchor') {
          const r = isNum(w.rate) && w.rate > 0 ? w.rate : was.rate;
          const on = typeof w.playing === 'boolean' ? w.playing : was.playing;
          next.rate = r;
          next.playing = on;
          next.b0 = on ? w.b0 + (f1 - (isNum(w.f0) ? w.f0 : now)) * r : w.b0;
        }
        d.pred = next;
      }
      delete w.predPhase;
      post(d, w);
    }

    const sendRate = (d) => {
      const r = deckRate(d);
      say(d, {t: 'rate', rate: r.rate, nom: r.nom});
    };
    const sendKeylock = (d) =>
        post(d, {t: 'keylock', on: d.keyLock || d.keyShift !== 0, shift: d.keyShift});
    const sendSlip = (d) => post(d, {t: 'slip', on: d.slip, force: S.live === d.i});

    // ---- smooth moves ----

    // Holds the value the parameter has now, so an older schedule never takes over; answers now.
    function hold(param) {
      const t = S.ctx.currentTime;
      if (typeof param.cancelAndHoldAtTime === 'function') {
        param.cancelAndHoldAtTime(t);
      } else {
        param.cancelScheduledValues(t);
        param.setValueAtTime(param.value, t);
      }
      return t;
    }
    // From the value now towards v, with a time constant of a third of ms. An approach never
    // ends by itself: the platform works its value out for every sample from then on, and a gain
    // on its way to 0 never reads as silence to the nodes behind it (a reverb whose send closed
    // would convolve nothing for as long as the page lives). It is ended on v where what is left
    // of the move is below what a sample holds.
    function smooth(param, v, ms) {
      if (!param || !S.ctx || !isNum(v)) return;
      const t = hold(param);
      const tc = Math.max(1e-4, ms / 3000);
      param.setTargetAtTime(v, t, tc);
      param.setValueAtTime(v, t + SMOOTH_END * tc);
    }
    // A straight line from the value now to v over s seconds.
    function ramp(param, v, s) {
      if (!param || !S.ctx || !isNum(v)) return;
      param.linearRampToValueAtTime(v, hold(param) + s);
    }

    // ---- the graph ----

    function gainNode(v) {
      const g = S.ctx.createGain();
      g.gain.value = v;
      return g;
    }
    function biquad(type, hz, q) {
      const b = S.ctx.createBiquadFilter();
      b.type = type;
      b.frequency.value = hz;
      b.Q.value = q;
      return b;
    }
    // Low- and high-pass biquads take their Q in decibels.
    const qDb = (q) => 20 * Math.log10(q);
    function chain(nodes) {
      for (let k = 1; k < nodes.length; k++)
        nodes[k - 1].connect(nodes[k]);
      return {first: nodes[0], last: nodes[nodes.length - 1]};
    }
    const lr8 = (type, hz) => LR8_Q.map((q) => biquad(type, hz, qDb(q)));
    function limiter(ctx) {
      const c = ctx.createDynamicsCompressor();
      c.threshold.value = LIM_T;
      c.knee.value = 0;
      c.ratio.value = LIM_R;
      c.attack.value = 0.001;
      c.release.value = 0.1;
      const g = ctx.createGain();
      g.gain.value = LIM_MAKEUP;
      c.connect(g);
      return {input: c, output: g};
    }
    function shaper() {
      const w = S.ctx.createWaveShaper();
      w.curve = S.g.curve;
      w.oversample = 'none';
      return w;
    }
    function mono() {
      const g = S.ctx.createGain();
      g.channelCount = 1;
      g.channelCountMode = 'explicit';
      g.channelInterpretation = 'speakers';
      return g;
    }
    // An insert: its input runs through the units assigned to it into the chain end; a silent
    // bypass runs from the input straight to the output.
    function insert() {
      const ins = {input: gainNode(1), end: gainNode(1), bypass: gainNode(0), output: gainNode(1)};
      ins.input.connect(ins.end);
      ins.input.connect(ins.bypass);
      ins.end.connect(ins.output);
      ins.bypass.connect(ins.output);
      return ins;
    }
    // A fourth-order Butterworth's all-pass: what a crossover's low and high sides sum to.
    const allPass = (hz, qs) => qs.map((q) => biquad('allpass', hz, q));
    // The three bands, each what the crossovers make of it, for fewer biquads: the mid and high
    // bands share one high-pass at 300 Hz, and since a crossover's two sides sum to its all-pass,
    // the low-pass at 300 Hz is that all-pass less the shared high-pass, and the high-pass at
    // 4 kHz the all-pass less the mid band's low-pass (14 biquads a deck instead of 22).
    function isolator() {
      const input = gainNode(1);
      const sum = gainNode(1);
      const above = chain(lr8('highpass', 300));
      const around = chain(allPass(300, LR8_Q.slice(0, 2)));
      const low = chain(allPass(4000, [0.5412, 1.3066]));
      const mid = chain(lr8('lowpass', 4000));
      const high = chain(allPass(4000, LR8_Q.slice(0, 2)));
      const lessAbove = gainNode(-1);
      const lessMid = gainNode(-1);
      const lo = gainNode(1);
      const swap = gainNode(1);
      const md = gainNode(1);
      const hi = gainNode(1);
      input.connect(above.first);
      input.connect(around.first);
      around.last.connect(low.first);
      above.last.connect(lessAbove).connect(low.first);
      above.last.connect(mid.first);
      above.last.connect(high.first);
      high.last.connect(hi);
      mid.last.connect(lessMid).connect(hi);
      low.last.connect(lo).connect(swap).connect(sum);
      mid.last.connect(md).connect(sum);
      hi.connect(sum);
      // The echo-out: a send from the sum into a delay with feedback, returned to the master
      // past the fader, so an echo rings on after the channel closes.
      const echoSend = gainNode(0);
      const echo = S.ctx.createDelay(4);
      echo.delayTime.value = 0.5;
      const echoFeedback = gainNode(0);
      const echoReturn = gainNode(0);
      sum.connect(echoSend).connect(echo);
      echo.connect(echoFeedback).connect(echo);
      echo.connect(echoReturn);
      return {input, output: sum, lo, swap, md, hi, echoSend, echo, echoFeedback, echoReturn};
    }

    function buildDeck(d) {
      const ctx = S.ctx;
      const g = S.g;
      d.node = new AudioWorkletNode(ctx, 'brox-dj-deck', {
        numberOfInputs: 0,
        numberOfOutputs: 1,
        outputChannelCount: [2],
        processorOptions: {deck: d.i},
      });
      d.node.port.onmessage = (e) => heard(d, e.data);
      const fq = filterHz(0, S.sr);
      const ch = {
        trim: gainNode(1),
        iso: isolator(),
        lp: biquad('lowpass', fq.lp, qDb(0.9)),
        hp: biquad('highpass', fq.hp, qDb(0.9)),
        ins: insert(),
        pre: gainNode(1),
        fader: gainNode(1),
        xf: gainNode(1),
        cue: gainNode(0),
        meter: ctx.createAnalyser(),
      };
      ch.meter.fftSize = 2048;
      d.node.connect(ch.trim).connect(ch.iso.input);
      ch.iso.output.connect(ch.lp).connect(ch.hp).connect(ch.ins.input);
      ch.ins.output.connect(ch.pre);
      ch.pre.connect(ch.fader).connect(ch.xf).connect(g.masterIn);
      ch.pre.connect(ch.cue).connect(g.cueBus);
      ch.pre.connect(ch.meter);
      ch.iso.echoReturn.connect(g.masterIn);
      d.ch = ch;
    }

    function buildGraph() {
      const ctx = S.ctx;
      const g = {curve: shaperCurve()};
      S.g = g;
      g.masterIn = gainNode(1);
      g.samplerLevel = gainNode(0);
      g.masterLevel = gainNode(1);
      g.masterIns = insert();
      g.match = gainNode(S.match);
      g.party = gainNode(S.partyGain);
      g.lim = limiter(ctx);
      g.shaper = shaper();
      g.out = gainNode(0);
      g.room = gainNode(1);
      g.meter = ctx.createAnalyser();
      g.meter.fftSize = 2048;
      g.samplerLevel.connect(g.masterIn);
      g.masterIn.connect(g.masterLevel).connect(g.masterIns.input);
      g.masterIns.output.connect(g.match).connect(g.party).connect(g.lim.input);
      g.lim.output.connect(g.shaper).connect(g.out).connect(g.room).connect(ctx.destination);
      g.out.connect(g.meter);
      // The split headphones: the cue in the left ear, the master in the right, both mono.
      g.cueBus = gainNode(1);
      g.cueShaper = shaper();
      g.cueMono = mono();
      g.masterMono = mono();
      g.merger = ctx.createChannelMerger(2);
      g.split = gainNode(0);
      g.cueBus.connect(g.cueShaper).connect(g.cueMono).connect(g.merger, 0, 0);
      g.out.connect(g.masterMono).connect(g.merger, 0, 1);
      g.merger.connect(g.split).connect(ctx.destination);
      // The headphones on another output: the cue/master mix at the headphone level.
      g.hpCue = gainNode(0);
      g.hpMaster = gainNode(0);
      g.hpLevel = gainNode(0);
      g.cueShaper.connect(g.hpCue).connect(g.hpLevel);
      g.out.connect(g.hpMaster).connect(g.hpLevel);
      for (const d of decks)
        buildDeck(d);
    }

    // Every setting made while there was no graph, applied at build.
    function applyAll() {
      for (const d of decks) {
        applyMix(d);
        sendKeylock(d);
        sendSlip(d);
      }
      applyXf(1);
      smooth(S.g.masterLevel.gain, masterGain(S.master), 5);
      smooth(S.g.samplerLevel.gain, masterGain(S.sampleVol), 5);
      applyPhones();
    }

    function applyMix(d) {
      if (!S.g || !d.ch) return;
      const m = d.mix;
      const ch = d.ch;
      smooth(ch.trim.gain, trimGain(m.trim), 10);
      const band = (node, v, kill) => smooth(node.gain, kill ? 0 : eqGain(v), kill ? 3 : 10);
      band(ch.iso.lo, m.eqLo, m.killLo);
      band(ch.iso.md, m.eqMid, m.killMid);
      band(ch.iso.hi, m.eqHi, m.killHi);
      const fq = filterHz(m.filter, S.sr);
      smooth(ch.lp.frequency, fq.lp, 15);
      smooth(ch.hp.frequency, fq.hp, 15);
      smooth(ch.fader.gain, faderGain(m.fader), 3);
      smooth(ch.cue.gain, m.pfl ? 1 : 0, 5);
    }

    function xfFor(d) {
      const g = xfGains(S.xf.x, S.xf.curve, S.xf.rev);
      if (S.silentLive && S.live === d.i) return 0;
      return d.i ? g.b : g.a;
    }
    function applyXf(ms) {
      if (!S.g) return;
      for (const d of decks)
        smooth(d.ch.xf.gain, xfFor(d), ms);
    }

    // ---- start ----

    function init() {
      if (S.starting) return S.starting;
      S.starting = start().then((ok) => {
        if (!ok)
          Promise.resolve().then(() => {
            S.starting = null;
          });
        return ok;
      });
      return S.starting;
    }

    async function start() {
      let step = 'webaudio';
      let made = null;
      try {
        let ctx = S.given;
        if (!ctx) {
          const AC = root.AudioContext || root.webkitAudioContext;
          if (typeof AC !== 'function') throw new Error('no AudioContext');
          ctx = made = new AC({latencyHint: 'interactive'});
        }
        if (!ctx.audioWorklet || typeof AudioWorkletNode !== 'function')
          throw new Error('no AudioWorklet');
        S.offline = typeof OfflineAudioContext === 'function' && ctx instanceof OfflineAudioContext;
        step = 'worklet';
        await ctx.audioWorklet.addModule('/dj/djdeck-worklet.js');
        step = 'graph';
        S.ctx = ctx;
        S.sr = ctx.sampleRate;
        buildGraph();
        S.ready = true;
        S.why = '';
        applyAll();
        S.fx = guard(root.BroxDJFx, 'attach', host) || null;
        S.liveCtl = guard(root.BroxDJLive, 'attach', host) || null;
        measureLookAhead();
        return true;
      } catch (e) {
        S.ready = false;
        S.why = step;
        S.ctx = null;
        S.g = null;
        for (const d of decks) {
          d.node = null;
          d.ch = null;
        }
        log('the console\'s sound could not start (' + step + ': ' + cut(messageOf(e), 120) + ')');
        if (made) made.close().catch(() => {});
        return false;
      }
    }

    // The limiter's look-ahead, from an impulse through a limiter built the same way.
    async function measureLookAhead() {
      const sr = S.sr;
      const fallback = (Math.floor(0.006 * sr) / sr) * 1000;
      try {
        const oc = new OfflineAudioContext(1, 4096, sr);
        const buf = oc.createBuffer(1, 4096, sr);
        buf.getChannelData(0)[1024] = 0.25;
        const src = oc.createBufferSource();
        src.buffer = buf;
        const lim = limiter(oc);
        src.connect(lim.input);
        lim.output.connect(oc.destination);
        src.start(0);
        const out = (await oc.startRendering()).getChannelData(0);
        let at = 0;
        for (let k = 1; k < out.length; k++)
          if (Math.abs(out[k]) > Math.abs(out[at])) at = k;
        const ms = ((at - 1024) / sr) * 1000;
        S.limMs = Math.abs(out[at]) > 0.001 && ms >= 0 && ms < 50 ? ms : fallback;
      } catch (e) {
        S.limMs = fallback;
      }
    }

    // ---- lifecycle ----

    function later(fn, ms) {
      const t = setTimeout(() => {
        S.timers.delete(t);
        fn();
      }, ms);
      S.timers.add(t);
      return t;
    }
    function clearCloseTimers() {
      for (const t of S.closeTimers) {
        clearTimeout(t);
        S.timers.delete(t);
      }
      S.closeTimers = [];
    }

    function opened() {
      const ctx = S.ctx;
      if (!S.offline && ctx.state !== 'running') ctx.resume().catch(() => {});
      smooth(S.g.out.gain, 1, 30);
      if (S.hp.ctx) S.hp.ctx.resume().catch(() => {});
      if (!S.offline && !S.tick) S.tick = setInterval(tick, TICK_MS);
    }

    function open() {
      clearCloseTimers();
      S.open = true;
      init().then((ok) => {
        if (ok && S.open && S.ctx) opened();
      });
      return OK();
    }

    function close() {
      if (!S.open) return OK();
      S.open = false;
      guard(S.liveCtl, 'cancelTransition', 'closed');
      stopTick();
      if (S.g) smooth(S.g.out.gain, 0, 60);
      for (const d of decks)
        if (playing(d)) say(d, {t: 'play', on: false});
      if (S.offline) return OK();
      S.closeTimers.push(later(() => {
        if (S.open || !S.ctx) return;
        S.ctx.suspend().catch(() => {});
        if (S.hp.ctx) S.hp.ctx.suspend().catch(() => {});
      }, CLOSE_SUSPEND_MS));
      S.closeTimers.push(later(() => {
        if (!S.open) shutdown('closed 60 s');
      }, CLOSE_SHUTDOWN_MS));
      return OK();
    }

    function stopTick() {
      if (S.tick) clearInterval(S.tick);
      S.tick = null;
    }

    function emptyDeck(d) {
      if (d.ctl) d.ctl.abort();
      d.ctl = null;
      d.loading++;
      d.gen++;
      d.busy = false;
      d.loaded = false;
      d.meta = {fileId: '', url: '', title: '', grid: null, key: '', keyConf: 0, durMs: 0};
      d.frames = 0;
      d.wave = null;
      d.pred = null;
      d.rep = null;
      d.cueMs = 0;
      d.hot = new Array(8).fill(null);
      letGo(d);
    }

    // What a deck holds under the hand and the lock, let go at a load and when it empties.
    function letGo(d) {
      d.cueHeld = false;
      d.playOnAfterCue = false;
      d.rollBeats = 0;
      d.censor = false;
      d.touch = false;
      d.syncOn = false;
      d.syncWant = '';
      d.ended = false;
      d.lockedOnce = false;
      d.startAt = 0;
    }

    function shutdown(why) {
      stopTick();
      for (const t of S.timers)
        clearTimeout(t);
      S.timers.clear();
      S.closeTimers = [];
      for (const d of decks) {
        post(d, {t: 'stop'});
        if (d.node) {
          d.node.port.onmessage = null;
          try {
            d.node.disconnect();
          } catch (e) {
            // Already apart.
          }
        }
        d.node = null;
        d.ch = null;
        emptyDeck(d);
      }
      for (const [, ok] of S.pings)
        ok(false);
      S.pings.clear();
      guard(S.liveCtl, 'reset');
      guard(S.fx, 'forget');
      S.liveCtl = null;
      S.fx = null;
      S.live = null;
      S.locked = false;
      S.silentLive = false;
      if (S.worker) S.worker.terminate();
      failJobs('the console\'s sound is off');
      S.worker = null;
      closePhones();
      if (S.ctx && S.ctx !== S.given) S.ctx.close().catch(() => {});
      S.ctx = null;
      S.g = null;
      S.ready = false;
      S.starting = null;
      S.open = false;
      if (typeof why === 'string' && why) log('the console\'s sound is off (' + why + ')');
      return OK();
    }

    // ---- processor messages ----

    function heard(d, m) {
      if (!m || typeof m !== 'object') return;
      if (m.t === 'pong') {
        const ok = S.pings.get(m.id);
        if (ok) ok(true);
        return;
      }
      if (m.t !== 'rep' || m.gen !== d.gen) return;
      d.rep = m;
      d.repAt = performance.now();
      if (d.rep.aid === d.aid) d.pred = null;
      if (m.end && !d.ended && d.loaded) {
        d.ended = true;
        emit({type: 'ended', deck: d.name, fileId: d.meta.fileId});
        if (S.live !== d.i) say(d, {t: 'play', on: false});
      } else if (!m.end && m.playing) {
        d.ended = false;
      }
    }

    function ping(d) {
      return new Promise((ok) => {
        if (!d.node) {
          ok(true);
          return;
        }
        const id = ++S.pingIds;
        const t = setTimeout(() => done(false), PING_MS);
        const done = (v) => {
          clearTimeout(t);
          S.pings.delete(id);
          ok(v);
        };
        S.pings.set(id, done);
        post(d, {t: 'ping', id});
      });
    }
    // Kept once both processors have applied every word sent before it.
    const barrier = () => Promise.all(decks.map(ping)).then((a) => a.every(Boolean));

    // ---- loading ----

    const labelOf = (d, o) =>
        (o && (o.title || o.fileId)) || d.meta.title || d.meta.fileId || 'the track';

    async function load(x, opts) {
      const d = deckOf(x);
      if (!d) return answer(false, 'deck');
      const o = opts && typeof opts === 'object' ? opts : {};
      const my = ++d.loading;
      if (d.ctl) d.ctl.abort();
      d.ctl = null;
      d.busy = true;
      d.why = '';
      // The last song never plays on while the next one decodes.
      if (playing(d)) say(d, {t: 'play', on: false});
      const label = labelOf(d, o);
      const fileId = typeof o.fileId === 'string' ? o.fileId : '';
      let desc = '';
      try {
        if (isNum(o.durMs) && o.durMs > MAX_MS) throw refused('toolong', o.durMs);
        if (fileId && root.BroxDecodeNo && root.BroxDecodeNo[fileId]) {
          log('deck ' + d.name + ': ' + label +
              ' is not decoded again — the page closed while it last decoded it');
          return finish(d, my, answer(false, 'crashed'));
        }
        if (!(await init())) return finish(d, my, answer(false, S.why));
        if (my !== d.loading) throw new LoadError('superseded', '');
        if (isNum(o.durMs) && (o.durMs / 1000) * S.sr * 4 > MAX_BYTES)
          throw refused('toobig', o.durMs);
        let audio;
        if (o.buffer !== undefined && o.buffer !== null) {
          audio = o.buffer;
          if (typeof audio.getChannelData !== 'function' || !(audio.length > 0))
            throw new LoadError('fetch', 'the given buffer holds no sound');
        } else {
          if (typeof o.url !== 'string' || !o.url) throw new LoadError('fetch', 'no url');
          const bytes = await fetchBytes(d, o.url, my);
          const probe = root.BroxAudioProbe;
          if (!probe || typeof probe.probe !== 'function') {
            throw new LoadError('format', 'no audio probe (no probe)');
          }
          const pr = probe.probe(bytes) || {};
          desc = ' (probed: ' + (pr.kind || 'no stream') + ', ' +
              Math.round((isNum(pr.ms) ? pr.ms : 0) / 1000) + ' s, ' + (pr.ch || 0) + ' ch)';
          const no = probe.fits(pr, MAX_MS);
          if (no === 'toolong') throw refused(no, pr.ms, desc);
          if (no) throw new LoadError(no, 'the probe refused it' + desc);
          if ((pr.ms / 1000) * S.sr * 4 > MAX_BYTES) throw refused('toobig', pr.ms, desc);
          guard(root, 'BroxDecodeHook', fileId, true);
          try {
            audio = await S.ctx.decodeAudioData(bytes.buffer);
          } catch (e) {
            throw new LoadError('decode', messageOf(e) + desc);
          } finally {
            guard(root, 'BroxDecodeHook', fileId, false);
          }
        }
        if (my !== d.loading) throw new LoadError('superseded', '');
        const ms = (audio.length / audio.sampleRate) * 1000;
        if (ms > MAX_MS) throw refused('toolong', ms);
        if (audio.length * 4 > MAX_BYTES) throw refused('toobig', ms);
        if (Math.abs(audio.sampleRate - S.sr) > 0.5)
          throw new LoadError('rate', audio.sampleRate + ' Hz against ' + S.sr + ' Hz');
        const track = await convert(audio, () => my !== d.loading);
        audio = null;
        const wave = await waveOf(track.pcm, track.frames);
        if (my !== d.loading) throw new LoadError('superseded', '');
        take(d, o, track, wave);
        return finish(d, my, OK());
      } catch (e) {
        const word = wordOf(e, o);
        if (word === 'superseded' || my !== d.loading) return answer(false, 'superseded');
        const msg = cut(messageOf(e), 100);
        if (isNum(e.sec)) {
          log('deck ' + d.name + ': the track is refused (' + word + ', ' + e.sec +
              ' s — the console holds 15 min / 150 MB a deck)');
        } else {
          log('deck ' + d.name + ' could not load ' + label + ' (' + word + ': ' + msg + ')');
        }
        d.why = word;
        return finish(d, my, answer(false, word));
      }
    }

    // A refusal by length or size, of a track of ms.
    function refused(word, ms, desc) {
      const sec = Math.round(ms / 1000);
      return new LoadError(word, 'a length of ' + sec + ' s' + (desc || ''), sec);
    }

    function wordOf(e, o) {
      if (e instanceof LoadError) return e.word;
      if (e && e.name === 'AbortError') return 'superseded';
      if (o.buffer) return 'fetch';
      return /http|fetch|url/i.test(messageOf(e)) ? 'fetch' : 'decode';
    }
    function finish(d, my, a) {
      if (my === d.loading) d.busy = false;
      return a;
    }

    // The file's bytes, given up past 400 MiB: in ranges of READ_SLICE, each its own answer,
    // where the host answers ranges (the program's media host does). A whole file in one answer
    // held the program's one line to the browser for as long as it took to pass, and every word
    // and file the page waited for meanwhile (a MIDI note, the stage's scripts) came that late.
    async function fetchBytes(d, url, my) {
      const ctl = new AbortController();
      d.ctl = ctl;
      const ask = (from) => fetch(url,
          {signal: ctl.signal, headers: {Range: 'bytes=' + from + '-' + (from + READ_SLICE - 1)}});
      let resp = await ask(0);
      const range = resp.status === 206 ? rangeOf(resp.headers.get('content-range')) : null;
      // An empty file has no first byte to give, and a part that does not say its place is no use.
      if (resp.status === 416 || (resp.status === 206 && !range))
        resp = await fetch(url, {signal: ctl.signal});
      if (!resp.ok) throw new LoadError('fetch', 'http ' + resp.status);
      const stated = range ? range.total : Number(resp.headers.get('content-length'));
      const tooBig = (n) => new LoadError('toobig', 'toobig: ' + Math.round(n / 1048576) + ' MB');
      if (stated > MAX_BODY) {
        ctl.abort();
        throw tooBig(stated);
      }
      if (range) return fetchRanges(d, my, ctl, resp, range.total, ask);
      const parts = [];
      let total = 0;
      const reader = resp.body.getReader();
      for (;;) {
        const {done, value} = await reader.read();
        if (done) break;
        if (my !== d.loading) {
          ctl.abort();
          throw new LoadError('superseded', '');
        }
        total += value.length;
        if (total > MAX_BODY) {
          ctl.abort();
          throw tooBig(total);
        }
        parts.push(value);
      }
      if (d.ctl === ctl) d.ctl = null;
      const bytes = new Uint8Array(total);
      let at = 0;
      for (const p of parts) {
        bytes.set(p, at);
        at += p.length;
      }
      return bytes;
    }

    // The rest of a ranged read whose first answer is resp, of a file of total bytes.
    async function fetchRanges(d, my, ctl, resp, total, ask) {
      const bytes = new Uint8Array(total);
      let at = 0;
      for (;;) {
        const part = new Uint8Array(await resp.arrayBuffer());
        if (my !== d.loading) {
          ctl.abort();
          throw new LoadError('superseded', '');
        }
        if (at + part.length > total) throw new LoadError('fetch', 'http 206 past the end');
        bytes.set(part, at);
        at += part.length;
        if (at >= total || !part.length) break;
        resp = await ask(at);
        const next = resp.status === 206 ? rangeOf(resp.headers.get('content-range')) : null;
        if (!next || next.first !== at) throw new LoadError('fetch', 'http ' + resp.status);
      }
      if (d.ctl === ctl) d.ctl = null;
      return at === total ? bytes : bytes.slice(0, at);
    }

    // The first byte and the whole size of a "Content-Range: bytes a-b/total" answer, else null.
    function rangeOf(h) {
      const m = /^bytes (\d+)-\d+\/(\d+)$/.exec(typeof h === 'string' ? h.trim() : '');
      return m ? {first: Number(m[1]), total: Number(m[2])} : null;
    }

    // 16-bit interleaved stereo in slices, the page given a turn between them; a track whose
    // peak passes 1.0001 is converted again under it and played back up by the same factor.
    async function convert(audio, superseded) {
      const n = audio.length;
      const chans = [];
      for (let c = 0; c < audio.numberOfChannels; c++)
        chans.push(audio.getChannelData(c));
      if (chans.length < 1 || chans.length > 8)
        throw new LoadError('channels', chans.length + ' channels');
      const pcm = new Int16Array(2 * n);
      const lr = new Float64Array(2);
      const pass = async (scale) => {
        let peak = 0;
        for (let from = 0; from < n; from += SLICE) {
          if (from > 0) await new Promise((ok) => setTimeout(ok, 0));
          if (superseded()) throw new LoadError('superseded', '');
          const to = Math.min(n, from + SLICE);
          for (let i = from; i < to; i++) {
            downmix(chans, i, lr);
            const a = Math.max(Math.abs(lr[0]), Math.abs(lr[1]));
            if (a > peak) peak = a;
            pcm[2 * i] = toI16(lr[0] * scale);
            pcm[2 * i + 1] = toI16(lr[1] * scale);
          }
        }
        return peak;
      };
      const peak = await pass(1);
      let gain = 1;
      if (peak > 1.0001) {
        gain = peak * 1.0001;
        await pass(1 / gain);
      }
      return {pcm, frames: n, gain};
    }

    // ---- the waveform worker ----

    function failJobs(why) {
      for (const [, job] of S.jobs)
        job.fail(new Error(why));
      S.jobs.clear();
    }
    function worker() {
      if (S.worker) return S.worker;
      if (typeof Worker !== 'function') return null;
      try {
        const w = new Worker('/dj/djwave-worker.js');
        w.onmessage = (e) => {
          const a = e.data || {};
          const job = S.jobs.get(a.id);
          if (job) job.done(a);
        };
        w.onerror = () => {
          if (S.worker === w) S.worker = null;
          w.terminate();
          failJobs('the waveform worker failed');
        };
        S.worker = w;
        return w;
      } catch (e) {
        return null;
      }
    }
    // The peaks {peaks, samplesPer, sr}; the samples come back into track.pcm.
    function waveOf(pcm, frames) {
      const w = worker();
      if (!w)
        return Promise.resolve(
            {peaks: waveInPage(pcm, frames, WAVE_PER, S.sr), samplesPer: WAVE_PER, sr: S.sr, pcm});
      return new Promise((ok, fail) => {
        const id = ++S.jobIds;
        const lost = () => new Error('the waveform worker lost the track');
        const t = setTimeout(() => {
          S.jobs.delete(id);
          fail(lost());
        }, WAVE_WAIT_MS);
        S.jobs.set(id, {
          done: (a) => {
            clearTimeout(t);
            S.jobs.delete(id);
            if (!(a.pcm instanceof Int16Array) || a.pcm.length !== 2 * frames)
              fail(lost());
            else
              ok({peaks: a.peaks, samplesPer: WAVE_PER, sr: S.sr, pcm: a.pcm});
          },
          fail: (e) => {
            clearTimeout(t);
            fail(e);
          },
        });
        w.postMessage({id, pcm, frames, per: WAVE_PER, sr: S.sr}, [pcm.buffer]);
      });
    }

    // The track goes on the deck.
    function take(d, o, track, wave) {
      const durMs = framesToMs(track.frames);
      const g = o.grid && typeof o.grid === 'object' ? o.grid : null;
      const grid = g && isNum(g.firstMs) && isNum(g.per) && g.per >= 150 && g.per <= 2000 ?
          {firstMs: g.firstMs, per: g.per} :
          null;
      d.meta = {
        fileId: typeof o.fileId === 'string' ? o.fileId : '',
        url: typeof o.url === 'string' ? o.url : '',
        title: typeof o.title === 'string' ? o.title : '',
        grid,
        key: typeof o.key === 'string' ? o.key : '',
        keyConf: isNum(o.keyConf) ? o.keyConf : 0,
        durMs,
      };
      d.frames = track.frames;
      d.wave = {peaks: wave.peaks, samplesPer: wave.samplesPer, sr: wave.sr};
      d.cueMs = clamp(isNum(o.cueMs) ? o.cueMs : grid ? Math.max(0, grid.firstMs) : 0, 0, durMs);
      const hot = Array.isArray(o.hot) ? o.hot : [];
      d.hot =
          new Array(8).fill(null).map((_, k) => (isNum(hot[k]) ? clamp(hot[k], 0, durMs) : null));
      d.gen++;
      d.aid++;
      d.pred = null;
      d.rep = null;
      letGo(d);
      d.loaded = true;
      const pcm = wave.pcm;
      const w = {t: 'load', pcm, frames: track.frames, gen: d.gen, aid: d.aid};
      if (track.gain > 1) w.gain = track.gain;
      post(d, w, [pcm.buffer]);
      post(d, {
        t: 'grid',
        first: grid ? msToFrames(grid.firstMs) : 0,
        per: grid ? msToFrames(grid.per) : 0
      });
      sendKeylock(d);
      sendSlip(d);
      say(d, {
        t: 'anchor',
        b0: msToFrames(d.cueMs),
        playing: false,
        rate: deckRate(d).rate,
        nom: deckRate(d).nom
      });
      const sec = (durMs / 1000).toFixed(1);
      const name = d.meta.title || d.meta.fileId || 'a track';
      log('deck ' + d.name + ' holds ' + name + ' (' + sec + ' s' +
          (grid ? ', ' + (60000 / grid.per).toFixed(1) + ' BPM' : '') + ')');
      emit({type: 'loaded', deck: d.name, fileId: d.meta.fileId, durMs: r3(durMs)});
    }

    function unload(x) {
      const d = deckOf(x);
      if (!d) return answer(false, 'deck');
      emptyDeck(d);
      post(d, {t: 'unload'});
      return OK();
    }

    // ---- transport ----

    // A deck that is the party's hands its transport to the party; a locked one stops there.
    function party(d, ev) {
      if (!isPartys(d)) return false;
      emit(Object.assign({deck: d.name}, ev));
      return isLocked(d);
    }

    function play(x, on) {
      const d = deckOf(x);
      if (!d) return answer(false, 'deck');
      if (!d.loaded) return answer(false, 'empty');
      on = !!on;
      if (party(d, {type: 'partyPlay', on})) return answer(true, 'party');
      if (d.cueHeld) {
        // PLAY during a CUE preview: the deck plays on when CUE is let go.
        d.playOnAfterCue = on;
        return OK();
      }
      if (line(d).playing === on) return OK();
      if (on && d.syncOn) d.syncWant = 'beat';
      say(d, {t: 'play', on});
      return OK();
    }

    function seekTo(d, ms, keepMs) {
      const pos = msToFrames(clampMs(d, ms));
      const w = {t: 'seek', pos};
      if (isNum(keepMs) && keepMs > 0 && playing(d)) {
        const keep = msToFrames(keepMs);
        const first = d.meta.grid ? msToFrames(d.meta.grid.firstMs) : 0;
        w.keep = keep;
        let phase = mod(baseAt(line(d), frameNow() + QUANTUM) - first, keep);
        if (keep - phase <= msToFrames(1)) phase -= keep;
        w.predPhase = phase;
      }
      say(d, w);
      if (playing(d) && d.syncOn) d.syncWant = 'beat';
    }

    function seek(x, ms, why, keepMs) {
      const d = deckOf(x);
      if (!d) return answer(false, 'deck');
      if (!d.loaded) return answer(false, 'empty');
      if (!isNum(ms)) return answer(false, 'ms');
      if (party(d, {
            type: 'partySeek',
            ms: r3(clampMs(d, ms)),
            why: typeof why === 'string' && why ? why : 'seek'
          }))
        return answer(true, 'party');
      seekTo(d, ms, keepMs);
      return OK();
    }

    function cue(x, down) {
      const d = deckOf(x);
      if (!d) return answer(false, 'deck');
      if (!d.loaded) return answer(false, 'empty');
      const back = () => say(d, {t: 'anchor', b0: msToFrames(d.cueMs), playing: false});
      if (!down) {
        if (!d.cueHeld) return OK();
        d.cueHeld = false;
        if (d.playOnAfterCue) {
          d.playOnAfterCue = false;
          return OK();
        }
        back();
        return answer(true, 'back');
      }
      if (party(d, {type: 'partySeek', ms: r3(d.cueMs), why: 'cue'})) return answer(true, 'party');
      if (playing(d) && !d.cueHeld) {
        back();
        return answer(true, 'back');
      }
      const here = posMs(d);
      if (Math.abs(here - d.cueMs) <= 30) {
        d.cueHeld = true;
        d.playOnAfterCue = false;
        say(d, {t: 'play', on: true});
        return answer(true, 'preview');
      }
      const at = clampMs(d, d.quantize ? onBeat(d, here) : here);
      d.cueMs = at;
      if (Math.abs(at - here) > 0.5) seekTo(d, at);
      emit({type: 'cue', deck: d.name, fileId: d.meta.fileId, ms: r3(at)});
      return answer(true, 'set');
    }

    function hotcue(x, i, op) {
      const d = deckOf(x);
      if (!d) return answer(false, 'deck');
      if (!d.loaded) return answer(false, 'empty');
      if (!(Number.isInteger(i) && i >= 0 && i < 8)) return answer(false, 'index');
      const o = op && typeof op === 'object' ? op : {};
      const word = typeof op === 'string' ? op :
          o.clear                         ? 'clear' :
          'set' in o                      ? 'set' :
          o.go                            ? 'go' :
                                            '';
      const told = () => emit({
        type: 'hotcue',
        deck: d.name,
        fileId: d.meta.fileId,
        hot: d.hot.map((v) => (v === null ? null : r3(v)))
      });
      const here = () => clampMs(d, d.quantize ? onBeat(d, posMs(d)) : posMs(d));
      if (word === 'clear') {
        d.hot[i] = null;
        told();
        return OK();
      }
      if (word === 'set' || (word === 'go' && d.hot[i] === null)) {
        d.hot[i] = isNum(o.set) ? clampMs(d, o.set) : here();
        told();
        return OK();
      }
      if (word !== 'go') return answer(false, 'op');
      const ms = d.hot[i];
      const keep = d.quantize && hasGrid(d);
      if (isPartys(d)) {
        emit({type: 'partySeek', deck: d.name, ms: r3(ms), why: 'hotcue', keepPhase: keep});
        if (!line(d).playing) emit({type: 'partyPlay', deck: d.name, on: true});
        if (isLocked(d)) return answer(true, 'party');
      }
      const wasPlaying = playing(d);
      seekTo(d, ms, keep && wasPlaying ? d.meta.grid.per : 0);
      if (!wasPlaying) say(d, {t: 'play', on: true});
      return OK();
    }

    function loop(x, op) {
      const d = deckOf(x);
      if (!d) return answer(false, 'deck');
      if (!d.loaded) return answer(false, 'empty');
      const w = {t: 'loop', q: d.quantize};
      const o = op && typeof op === 'object' ? op : {};
      if (op === 'in' || op === 'out')
        w.mark = op;
      else if (op === 'exit' || op === 'reloop' || op === 'halve' || op === 'double')
        w[op] = true;
      else if ('auto' in o) {
        if (!isNum(o.auto) || o.auto<1 / 32 || o.auto>32) return answer(false, 'beats');
        w.auto = o.auto;
      } else if ('move' in o) {
        if (!isNum(o.move) || o.move === 0) return answer(false, 'beats');
        w.move = msToFrames(clamp(o.move, -64, 64) * beatMs(d));
      } else
        return answer(false, 'op');
      post(d, w);
      return OK();
    }

    function roll(x, beats) {
      const d = deckOf(x);
      if (!d) return answer(false, 'deck');
      if (!d.loaded) return answer(false, 'empty');
      if (!isNum(beats) || beats <= 0) {
        d.rollBeats = 0;
        post(d, {t: 'roll', off: true});
        return OK();
      }
      d.rollBeats = clamp(beats, 1 / 32, 32);
      post(d, {t: 'roll', beats: d.rollBeats, q: d.quantize});
      return OK();
    }

    function beatJump(x, beats) {
      const d = deckOf(x);
      if (!d) return answer(false, 'deck');
      if (!d.loaded) return answer(false, 'empty');
      if (!isNum(beats) || beats === 0) return answer(false, 'beats');
      const jms = beats * beatMs(d);
      if (party(d, {
            type: 'partySeek',
            ms: r3(clampMs(d, posMs(d) + jms)),
            jumpMs: r3(jms),
            why: 'jump'
          }))
        return answer(true, 'party');
      say(d, {t: 'seekRel', d: msToFrames(jms)});
      return OK();
    }

    // ---- tempo and key ----

    function tempo(x, pct) {
      const d = deckOf(x);
      if (!d) return answer(false, 'deck');
      if (isLocked(d)) return answer(false, 'locked');
      if (!isNum(pct)) return answer(false, 'pct');
      d.tempoPct = clamp(pct, -d.range, d.range);
      if (d.syncOn) {
        d.syncOn = false;
        d.syncWant = '';
        emit({type: 'sync', deck: d.name, on: false, why: 'tempo'});
      }
      if (d.loaded) sendRate(d);
      return OK();
    }

    // The engine's own tempo moves (SYNC, the handover): ±50 %, the range widened to fit.
    function setTempoOwn(d, pct) {
      const p = clamp(pct, -50, 50);
      if (Math.abs(p) > d.range) d.range = Math.abs(p) <= 16 ? 16 : 50;
      if (Math.abs(p - d.tempoPct) <= 1e-6) return;
      d.tempoPct = p;
      if (d.loaded && !isLocked(d)) sendRate(d);
    }

    function range(x, r) {
      const d = deckOf(x);
      if (!d) return answer(false, 'deck');
      if (r !== 8 && r !== 16 && r !== 50) return answer(false, 'range');
      d.range = r;
      const p = clamp(d.tempoPct, -r, r);
      if (p !== d.tempoPct) {
        d.tempoPct = p;
        if (d.loaded && !isLocked(d)) sendRate(d);
      }
      return OK();
    }

    function bend(x, amount) {
      const d = deckOf(x);
      if (!d) return answer(false, 'deck');
      if (isLocked(d)) {
        d.bendAmt = 0;
        return answer(false, 'locked');
      }
      d.bendAmt = isNum(amount) ? clamp(amount, -0.25, 0.25) : 0;
      if (d.loaded) sendRate(d);
      return OK();
    }

    function keyLock(x, on) {
      const d = deckOf(x);
      if (!d) return answer(false, 'deck');
      if (!on && d.keyShift !== 0) return answer(false, 'keyshift');
      d.keyLock = !!on;
      sendKeylock(d);
      return OK();
    }

    function keyShift(x, semis) {
      const d = deckOf(x);
      if (!d) return answer(false, 'deck');
      if (!isNum(semis)) return answer(false, 'semis');
      d.keyShift = Math.round(clamp(semis, -12, 12) * 100) / 100;
      if (d.keyShift !== 0) d.keyLock = true;
      sendKeylock(d);
      return OK();
    }

    // ---- SYNC ----

    const bpmTrack = (d) => (d.meta.grid ? 60000 / d.meta.grid.per : 0);
    function bpmEffective(d) {
      const own = guard(S.liveCtl, 'trackBpm', d.i);
      if (isLocked(d) && own === true) return bpmTrack(d);
      return bpmTrack(d) * deckRate(d).rate;
    }

    function followRate(d) {
      const o = decks[1 - d.i];
      if (!hasGrid(d) || !o.loaded || !hasGrid(o)) return;
      setTempoOwn(d, (bpmEffective(o) / bpmTrack(d) - 1) * 100);
    }

    function sync(x, on) {
      const d = deckOf(x);
      if (!d) return answer(false, 'deck');
      if (!on) {
        d.syncOn = false;
        d.syncWant = '';
        return OK();
      }
      if (!d.loaded || !hasGrid(d)) return answer(false, 'nogrid');
      if (isLocked(d)) return answer(false, 'locked');
      const o = decks[1 - d.i];
      if (!o.loaded || !hasGrid(o)) return answer(false, 'nomaster');
      if (o.syncOn) {
        o.syncOn = false;
        o.syncWant = '';
        emit({type: 'sync', deck: o.name, on: false, why: 'master'});
      }
      d.syncOn = true;
      followRate(d);
      d.syncWant = playing(d) ? 'bar' : 'beat';
      align(d);
      return OK();
    }

    // Aligns the deck's phase to the other's, when both play on grids and on their last words.
    function align(d) {
      const o = decks[1 - d.i];
      if (!d.syncWant || !playing(d) || !playing(o) || !hasGrid(d) || !hasGrid(o)) return;
      if (!d.rep || d.rep.aid !== d.aid || !o.rep || o.rep.aid !== o.aid) return;
      const F = frameNow() + Math.round(msToFrames(20));
      const beatNo = (x) => (framesToMs(baseAt(x.rep, F)) - x.meta.grid.firstMs) / x.meta.grid.per;
      const bd = beatNo(d);
      const bo = beatNo(o);
      const diff = d.syncWant === 'bar' ? mod(mod(bd, 4) - mod(bo, 4) + 2, 4) - 2 :
                                          mod(bd - bo + 0.5, 1) - 0.5;
      d.syncWant = '';
      const shiftMs = diff * d.meta.grid.per;
      if (Math.abs(shiftMs) < 0.25) return;
      const r = deckRate(d);
      say(d, {
        t: 'anchor',
        b0: baseAt(d.rep, F) - msToFrames(shiftMs),
        f0: F,
        at: F,
        rate: r.rate,
        nom: r.nom,
        playing: true,
        xf: Math.round(msToFrames(5))
      });
    }

    // Every 500 ms under SYNC: a beat error over 3 ms asks for an alignment.
    function checkBeat(d) {
      const o = decks[1 - d.i];
      if (!playing(d) || !playing(o) || !hasGrid(o)) return;
      const frac = (x) => mod((posMs(x) - x.meta.grid.firstMs) / x.meta.grid.per, 1);
      const err = (mod(frac(d) - frac(o) + 0.5, 1) - 0.5) * d.meta.grid.per;
      if (Math.abs(err) > 3) d.syncWant = 'beat';
    }

    // ---- switches, hand and censor ----

    function switchCall(field, after) {
      return (x, on) => {
        const d = deckOf(x);
        if (!d) return answer(false, 'deck');
        d[field] = !!on;
        if (after) after(d);
        return OK();
      };
    }

    function jog(x, o) {
      const d = deckOf(x);
      if (!d) return answer(false, 'deck');
      if (!d.loaded) return answer(false, 'empty');
      const a = o && typeof o === 'object' ? o : {};
      const turns = isNum(a.deltaTurns) ? clamp(a.deltaTurns, -20, 20) : 0;
      const touch = typeof a.touch === 'boolean' ? a.touch : undefined;
      if ((d.vinyl && touch === true) || d.touch) {
        // A release reaches the processor even when vinyl went off under the hand.
        const w = {t: 'jog', d: turns * msToFrames(TURN_S * 1000)};
        if (touch !== undefined) w.touch = touch;
        if (touch !== undefined) d.touch = touch;
        post(d, w);
        return OK();
      }
      if (isLocked(d)) return answer(false, 'locked');
      if (turns !== 0) post(d, {t: 'nudge', d: turns * msToFrames(NUDGE_S * 1000)});
      return OK();
    }

    function censor(x, down) {
      const d = deckOf(x);
      if (!d) return answer(false, 'deck');
      if (!d.loaded) return answer(false, 'empty');
      d.censor = !!down;
      post(d, {t: 'censor', on: d.censor});
      return OK();
    }

    // ---- the mixer ----

    function mixer(o) {
      const a = o && typeof o === 'object' ? o : {};
      const d = deckOf(a.ch);
      if (!d) return answer(false, 'ch');
      const moved = [];
      for (const k of CHANNELS) {
        if (!isNum(a[k])) continue;
        d.mix[k] = k === 'filter' ? clamp(a[k], -1, 1) : clamp(a[k], 0, 1);
        moved.push(k);
      }
      for (const k of SWITCHES) {
        if (a[k] === undefined) continue;
        d.mix[k] = !!a[k];
        moved.push(k);
      }
      if (moved.length) guard(S.liveCtl, 'hand', d.i, moved);
      applyMix(d);
      return OK();
    }

    function xfader(x) {
      if (!isNum(x)) return answer(false, 'x');
      S.xf.x = clamp(x, 0, 1);
      S.xf.touched = true;
      guard(S.liveCtl, 'hand', -1, ['xf']);
      applyXf(1.5);
      return OK();
    }

    function xfCurve(curve, reverse) {
      if (!CURVES.includes(curve)) return answer(false, 'curve');
      S.xf.curve = curve;
      if (typeof reverse === 'boolean') S.xf.rev = reverse;
      applyXf(1.5);
      return OK();
    }

    function master(v) {
      if (!isNum(v)) return answer(false, 'v');
      S.master = clamp(v, 0, 1);
      if (S.g) smooth(S.g.masterLevel.gain, masterGain(S.master), 10);
      return OK();
    }

    // ---- headphones ----

    function splitLevel() {
      return S.phones.mode === 'split' && S.partyGain > 0 ? S.phones.level : 0;
    }

    function applyPhones() {
      if (!S.g) return;
      const ph = S.phones;
      const g = S.g;
      smooth(g.room.gain, ph.mode === 'split' ? 0 : 1, 10);
      smooth(g.split.gain, splitLevel(), 10);
      smooth(g.hpCue.gain, 1 - ph.mix, 10);
      smooth(g.hpMaster.gain, ph.mix, 10);
      if (ph.mode === 'device')
        chooseDevice(ph.deviceId);
      else {
        smooth(g.hpLevel.gain, 0, 10);
        closePhones();
      }
    }

    function closePhones() {
      const hp = S.hp;
      hp.gen++;
      if (hp.ctx) hp.ctx.close().catch(() => {});
      hp.ctx = null;
      hp.src = null;
      hp.playing = null;
    }

    function phonesFailed(why, message) {
      const ph = S.phones;
      ph.ok = false;
      ph.why = why;
      if (S.g) smooth(S.g.hpLevel.gain, 0, 10);
      closePhones();
      log('the headphones\' output could not be chosen (' + why +
          (message ? ': ' + cut(message, 80) : '') + ')');
    }

    // The headphones on another output: silent until the second context plays on it, so a
    // refused output never plays the cue on the room's speakers.
    async function chooseDevice(id) {
      const hp = S.hp;
      const ph = S.phones;
      const g = S.g;
      if (S.offline) return phonesFailed('offline', '');
      if (!id || id === 'default') {
        // No output chosen yet: the empty id, like "default", is the system's own output, which
        // is the room's. Silent until one is.
        closePhones();
        smooth(g.hpLevel.gain, 0, 10);
        ph.ok = false;
        ph.why = 'pending';
        return;
      }
      if (hp.ctx && hp.playing === id && ph.ok) {
        smooth(g.hpLevel.gain, ph.level, 10);
        return;
      }
      closePhones();
      const my = hp.gen;
      smooth(g.hpLevel.gain, 0, 10);
      ph.ok = false;
      ph.why = 'pending';
      let ctx2;
      try {
        if (!hp.dest) {
          hp.dest = S.ctx.createMediaStreamDestination();
          g.hpLevel.connect(hp.dest);
        }
        ctx2 = new (root.AudioContext)({latencyHint: 'interactive'});
        hp.ctx = ctx2;
        hp.src = ctx2.createMediaStreamSource(hp.dest.stream);
        hp.src.connect(ctx2.destination);
      } catch (e) {
        if (ctx2) ctx2.close().catch(() => {});
        hp.ctx = null;
        return phonesFailed('device', messageOf(e));
      }
      if (typeof ctx2.setSinkId !== 'function') return phonesFailed('nosink', '');
      try {
        await ctx2.setSinkId(id);
      } catch (e) {
        if (my !== hp.gen) return;
        return phonesFailed('sink', messageOf(e));
      }
      if (my !== hp.gen || S.phones.mode !== 'device') return;
      hp.playing = id;
      ph.ok = true;
      ph.why = '';
      smooth(g.hpLevel.gain, ph.level, 10);
      log('the headphones play on another output');
    }

    function phones(o) {
      const a = o && typeof o === 'object' ? o : {};
      const ph = S.phones;
      const was = {mode: ph.mode, deviceId: ph.deviceId};
      if (a.mode === 'none' || a.mode === 'split' || a.mode === 'device') ph.mode = a.mode;
      if (isNum(a.mix)) ph.mix = clamp(a.mix, 0, 1);
      if (isNum(a.level)) ph.level = clamp(a.level, 0, 1);
      if (typeof a.deviceId === 'string') ph.deviceId = a.deviceId;
      if (ph.mode !== 'device') {
        ph.ok = true;
        ph.why = '';
      }
      if (!S.g) return OK();
      if (ph.mode === 'device' && was.mode === 'device' && was.deviceId === ph.deviceId &&
          S.hp.ctx) {
        // The same output: only the gains move.
        smooth(S.g.hpCue.gain, 1 - ph.mix, 10);
        smooth(S.g.hpMaster.gain, ph.mix, 10);
        if (ph.ok) smooth(S.g.hpLevel.gain, ph.level, 10);
        return OK();
      }
      applyPhones();
      return OK();
    }

    async function outputs() {
      try {
        const all = await navigator.mediaDevices.enumerateDevices();
        return all.filter((x) => x.kind === 'audiooutput')
            .map((x) => ({id: x.deviceId, name: x.label}));
      } catch (e) {
        return [];
      }
    }

    // ---- the party's gain ----

    function partyGain(v, now) {
      if (!isNum(v)) return answer(false, 'v');
      const was = S.partyGain;
      S.partyGain = clamp(v, 0, 1);
      if (!S.g) return OK();
      const quantum = QUANTUM / S.sr;
      const s =
          S.partyGain === 0 || now ? quantum : Math.max(0.03, Math.abs(S.partyGain - was) * 0.4);
      ramp(S.g.party.gain, S.partyGain, s);
      if (S.phones.mode === 'split' && (S.partyGain === 0) !== (was === 0)) {
        ramp(S.g.split.gain, splitLevel(), S.partyGain === 0 ? quantum : 0.03);
      }
      return OK();
    }

    // The room's level match: the gain that makes a deck at the mixer's rest sound in the room as
    // loud as the stage it stands in for. The screen knows its own rest places and says it.
    function levelMatch(v) {
      if (!isNum(v) || v <= 0) return answer(false, 'v');
      S.match = clamp(v, 0.25, 4);
      if (S.g) smooth(S.g.match.gain, S.match, 30);
      return OK();
    }

    // ---- the tick ----

    const meterBuf = new Float32Array(2048);
    function meter(an, vu) {
      if (!an) return;
      an.getFloatTimeDomainData(meterBuf);
      let peak = 0;
      let sum = 0;
      for (let k = 0; k < meterBuf.length; k++) {
        const v = meterBuf[k];
        if (Math.abs(v) > peak) peak = Math.abs(v);
        sum += v * v;
      }
      vu.peak = peak;
      vu.rms = Math.sqrt(sum / meterBuf.length);
    }
    const masterVu = {peak: 0, rms: 0};

    function tick() {
      if (!S.open || !S.ready) return;
      S.stats.ticks++;
      guard(S.liveCtl, 'tick');
      const now = performance.now();
      for (const d of decks) {
        if (!d.loaded || guard(S.liveCtl, 'promised', d.i) === true) continue;
        if (!d.syncOn) continue;
        followRate(d);
        if (now - d.syncAt >= SYNC_CHECK_MS) {
          d.syncAt = now;
          checkBeat(d);
        }
        align(d);
      }
      for (const d of decks)
        meter(d.ch && d.ch.meter, d.vu);
      meter(S.g && S.g.meter, masterVu);
      if (now - S.lastPush >= TICK_MS && stateFns.length) {
        S.lastPush = now;
        const snap = state();
        for (const fn of stateFns.slice()) {
          try {
            fn(snap);
          } catch (e) {
            // A listener that throws is skipped.
          }
        }
      }
    }

    // ---- the snapshot ----

    function deckState(d) {
      const l = line(d);
      const rep = d.rep && d.rep.gen === d.gen ? d.rep : null;
      const g = d.meta.grid;
      const bpmT = bpmTrack(d);
      const pos = posMs(d);
      const xf = S.g ? xfFor(d) : xfGains(S.xf.x, S.xf.curve, S.xf.rev)[d.i ? 'b' : 'a'];
      return {
        name: d.name,
        loaded: d.loaded,
        loading: d.busy,
        fileId: d.meta.fileId,
        title: d.meta.title,
        durMs: r3(d.meta.durMs),
        posMs: r3(d.loaded ? pos : 0),
        remainMs: r3(d.loaded ? Math.max(0, d.meta.durMs - pos) : 0),
        baseMs: r3(d.loaded ? Math.max(0, framesToMs(baseAt(l, frameNow()))) : 0),
        playing: d.loaded && !!l.playing,
        rate: r3(deckRate(d).rate),
        tempoPct: r3(d.tempoPct),
        range: d.range,
        bend: r3(d.bendAmt),
        bpmTrack: r3(bpmT),
        bpm: r3(bpmEffective(d)),
        grid: g ? {firstMs: r3(g.firstMs), per: r3(g.per)} : null,
        key: d.meta.key,
        keyNow: keyNow(d.meta.key, d.keyShift),
        keyConf: r3(d.meta.keyConf),
        keyLock: d.keyLock,
        keyShift: r3(d.keyShift),
        sync: d.syncOn,
        quantize: d.quantize,
        slip: d.slip || S.live === d.i,
        vinyl: d.vinyl,
        cueMs: r3(d.cueMs),
        hot: d.hot.map((v) => (v === null ? null : r3(v))),
        looping: !!(rep && rep.lp),
        loop: rep && rep.lout > rep.lin ?
            {inMs: r3(framesToMs(rep.lin)), outMs: r3(framesToMs(rep.lout)), on: !!rep.lp} :
            null,
        rollOn: !!(rep && rep.ro),
        rollBeats: r3(d.rollBeats),
        censor: d.censor,
        touch: d.touch,
        scratching: !!(rep && rep.mode === 2),
        live: S.live === d.i,
        locked: isLocked(d),
        lockErrMs: r3(d.lockErr),
        liveReady: S.live === d.i && d.loaded && d.lockedOnce && Math.abs(d.lockErr) <= 2,
        ended: d.ended,
        mix: Object.assign({}, d.mix),
        gain: r3(faderGain(d.mix.fader) * xf),
        vu: {peak: r3(d.vu.peak), rms: r3(d.vu.rms)},
        wave: !!d.wave,
        why: d.why,
        repAgeMs: d.rep ? r3(performance.now() - d.repAt) : -1,
      };
    }

    function latMs() {
      const c = S.ctx;
      const s = c ? (c.baseLatency || 0) + (c.outputLatency || 0) : NaN;
      return (isNum(s) && s >= 0 && s <= 1 ? s * 1000 : 0) + S.limMs;
    }

    function state() {
      const fxState = guard(S.fx, 'state');
      const liveState = guard(S.liveCtl, 'state') || {};
      return {
        ready: S.ready,
        why: S.why,
        open: S.open,
        sr: S.sr,
        latMs: r3(latMs()),
        limMs: r3(S.limMs),
        clock: liveState.clock || '',
        ctx: S.ctx && typeof S.ctx.state === 'string' ? S.ctx.state : '',
        silentLive: S.silentLive,
        decks: decks.map(deckState),
        live: S.live === null ? null : decks[S.live].name,
        locked: S.locked,
        xf: r3(S.xf.x),
        xfCurve: S.xf.curve,
        xfReverse: S.xf.rev,
        master: r3(S.master),
        masterVu: {peak: r3(masterVu.peak), rms: r3(masterVu.rms)},
        phones: Object.assign({}, S.phones),
        fx: (fxState && fxState.units) ||
            [0, 1].map(() => ({type: '', beats: 1, wet: 0.5, on: false, assign: ''})),
        sampleVol: r3(S.sampleVol),
        samples: (fxState && fxState.samples) || [],
        transition: liveState.transition || null,
        handover: liveState.handover || null,
        stats: {
          anchors: S.stats.anchors,
          trims: S.stats.trims,
          lockMaxMs: r3(S.stats.lockMaxMs),
          handovers: S.stats.handovers,
          clockSteps: S.stats.clockSteps
        },
      };
    }

    // ---- the neighbours' seams ----

    function fx(unit, o) {
      if (!S.fx) return answer(false, S.ready ? 'nofx' : S.why || 'nofx');
      return guard(S.fx, 'fx', unit, o) || answer(false, 'no');
    }
    function sample(i) {
      if (!S.fx) return answer(false, S.ready ? 'nofx' : S.why || 'nofx');
      return guard(S.fx, 'sample', i) || answer(false, 'no');
    }
    function sampleVol(v) {
      if (!isNum(v)) return answer(false, 'v');
      S.sampleVol = clamp(v, 0, 1);
      if (S.g) smooth(S.g.samplerLevel.gain, masterGain(S.sampleVol), 10);
      return OK();
    }

    // What the effects' and the live deck's parts reach of the engine.
    const host = {
      S,
      decks,
      ctx: () => S.ctx,
      sr: () => S.sr,
      offline: () => S.offline,
      graph: () => S.g,
      emit,
      log,
      post,
      say,
      smooth,
      ramp,
      line,
      baseAt,
      audible,
      posMs,
      frameNow,
      msToFrames,
      framesToMs,
      deckRate,
      sendRate,
      sendSlip,
      setTempoOwn,
      applyXf,
      latMs,
      bpmTrack,
      beatMs,
      deckGain: (d) => faderGain(d.mix.fader) * xfFor(d),
      deckOf,
      applyMix,
      filterHz,
      xfOf: xfFor,
    };

    // ---- the public object ----

    const calls = {
      open,
      close,
      shutdown,
      load,
      unload,
      play,
      cue,
      seek,
      tempo,
      range,
      bend,
      keyLock,
      keyShift,
      sync,
      quantize: switchCall('quantize'),
      slip: switchCall('slip', sendSlip),
      vinyl: switchCall('vinyl'),
      jog,
      censor,
      hotcue,
      loop,
      roll,
      beatJump,
      mixer,
      xfader,
      xfCurve,
      master,
      phones,
      outputs,
      partyGain,
      levelMatch,
      fx,
      sample,
      sampleVol,
      state,
      wave: (x) => {
        const d = deckOf(x);
        return d && d.wave ? d.wave : undefined;
      },
      onState: (fn) => {
        if (typeof fn === 'function') stateFns.push(fn);
        return OK();
      },
      onEvent: (fn) => {
        if (typeof fn === 'function') events.push(fn);
        return OK();
      },
    };
    for (const name of LIVE_CALLS) {
      calls[name] = (...args) => {
        if (!S.liveCtl) return answer(false, S.ready ? 'nolive' : S.why || 'nolive');
        return guard(S.liveCtl, name, ...args) || answer(false, 'no');
      };
    }

    const ASYNC = ['load', 'outputs'];
    const failed = (name) =>
        (name === 'state'       ? {ready: false, why: 'error', decks: [], fx: []} :
             name === 'wave'    ? undefined :
             name === 'outputs' ? [] :
                                  answer(false, name === 'load' ? 'load' : 'error'));
    const api = {};
    for (const [name, fn] of Object.entries(calls)) {
      const fail = (e) => {
        log('the console\'s ' + name + ' failed (' + cut(messageOf(e), 100) + ')');
        return failed(name);
      };
      api[name] = (...args) => {
        try {
          const out = fn(...args);
          return out && typeof out.then === 'function' ? out.catch(fail) : out;
        } catch (e) {
          return ASYNC.includes(name) ? Promise.resolve(fail(e)) : fail(e);
        }
      };
    }
    api.barrier = () => barrier().catch(() => false);
    api.init = () => init().catch(() => false);
    return api;
  }

  const engine = makeEngine(null);
  engine.engineOn = (ctx) => makeEngine(ctx);
  root.BroxDJE = engine;
})(window);
