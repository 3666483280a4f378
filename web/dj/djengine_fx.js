// The console's effects and sampler, window.BroxDJFx: two beat-synced effect units in the
// engine's three inserts (after each deck's channel filter, A and B, and after the master level,
// M), the signal effects they play (echo, delay, reverb, flanger, phaser, filter, gate, crush,
// roll, spin, brake, riser), and an eight-pad sampler whose sounds are made here, not recorded.
//
// djengine.js calls attach(host) once its graph is built and answers `fx` and `sample` through
// the object it gets back. Every change of a unit is announced with an "fx" event, because what
// a unit plays on the live deck or the master is also the party's.
//
// The names of effects and transitions are read through one alias table (canonical), so the
// transitions' styles and the units' types are spelled the same way everywhere.
'use strict';

(function djFxModule(root) {
  const TYPES = [
    'echo', 'delay', 'reverb', 'flanger', 'phaser', 'filter', 'gate', 'crush', 'roll', 'spin',
    'brake', 'riser'
  ];
  const ALIASES = {
    smooth: 'blend',
    smoothblend: 'blend',
    bassswap: 'bass',
    gatetrans: 'gate',
    trans: 'gate',
    noiseriser: 'riser',
    noise: 'riser',
    bitcrusher: 'crush',
    bitcrush: 'crush',
    delayecho: 'delay',
    echoout: 'echo',
    filtersweep: 'filter',
    sweep: 'filter',
    spinback: 'spin',
    cutontheone: 'cut',
  };
  const KINDS = {
    echo: 'time',
    delay: 'time',
    reverb: 'time',
    flanger: 'mod',
    phaser: 'mod',
    filter: 'mod',
    gate: 'mod',
    crush: 'mix',
    roll: 'roll',
    riser: 'riser',
  };
  const PLACES = ['A', 'B', 'M'];
  const PADS = ['horn', 'siren', 'laser', 'rewind', 'kick', 'snare', 'clap', 'crash'];
  const VOICES = 8;
  const QUANTUM = 128;
  const MAX_ECHO_S = 3.9;
  const MAX_ROLL_S = 7.5;
  const PENDING_MS = 25;
  const REWIRE_MS = 20;
  const SEED_REVERB = 0x5eed;
  const SEED_RISER = 0x7153;
  const SEED_PAD = 0x51a0;

  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const answer = (ok, why) => ({ok: !!ok, why: why || (ok ? '' : 'no')});
  const TAU = 2 * Math.PI;

  // A name without case and without anything but letters, then through the aliases.
  function canonical(name) {
    const k = String(name === undefined || name === null ? '' : name)
                  .toLowerCase()
                  .replace(/[^a-z]/g, '');
    return ALIASES[k] || k;
  }

  // The published mulberry32: a 32-bit state; each output in 0…1.
  function mulberry32(seed) {
    let a = seed >>> 0;
    return () => {
      a = (a + 0x6d2b79f5) >>> 0;
      let t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }
  const noiseOf = (seed) => {
    const next = mulberry32(seed);
    return () => 2 * next() - 1;
  };

  // The crush curve: 2048 points over −1…1, each on the nearest multiple of 1/steps.
  function crushCurve(bits) {
    const steps = Math.pow(2, bits) / 2;
    const c = new Float32Array(2048);
    for (let k = 0; k < 2048; k++)
      c[k] = Math.round((-1 + (2 * k) / 2047) * steps) / steps;
    return c;
  }

  // ---- the sampler's sounds ----

  const lowPole = (fc, sr) => 1 - Math.exp((-TAU * fc) / sr);
  const highPole = (fc, sr) => Math.exp((-TAU * fc) / sr);
  function lowPass(fc, sr) {
    const a = lowPole(fc, sr);
    let y = 0;
    return (x) => (y += a * (x - y));
  }
  function highPass(fc, sr) {
    const a = highPole(fc, sr);
    let y = 0;
    let prev = 0;
    return (x) => {
      y = a * (y + x - prev);
      prev = x;
      return y;
    };
  }
  const frac = (v) => v - Math.floor(v);

  const RECIPES = {
    horn: {
      len: 1.15,
      make(sr) {
        const blasts = [[0, 0.13], [0.17, 0.3], [0.36, 1.12]];
        const ph = [0, 0, 0, 0];
        const lp = lowPass(4500, sr);
        return (t) => {
          let env = 0;
          for (const [s, e] of blasts)
            if (t >= s && t <= e) env = Math.max(0, Math.min(1, (t - s) / 0.008, (e - t) / 0.04));
          const f0 = 466 * (1 + 0.012 * Math.sin(TAU * 5.5 * t));
          let sum = 0;
          for (let h = 0; h < 4; h++) {
            sum += 2 * frac(ph[h]) - 1;
            ph[h] += (f0 * (1 + 0.005 * (h - 1.5))) / sr;
          }
          return lp(0.2 * env * sum);
        };
      },
    },
    siren: {
      len: 1.6,
      make(sr) {
        let ph = 0;
        return (t) => {
          const v = Math.sin(TAU * ph) + 0.3 * Math.sin(2 * TAU * ph);
          ph += (900 + 380 * Math.sin(TAU * 1.6 * t)) / sr;
          return v * Math.min(1, t / 0.02, (1.6 - t) / 0.15);
        };
      },
    },
    laser: {
      len: 0.55,
      make(sr) {
        let ph = 0;
        return (t) => {
          const u = (t % 0.18) / 0.18;
          const v = t < 0.54 ?
              (Math.sin(TAU * ph) + 0.25 * Math.sin(3 * TAU * ph)) * Math.min(1, 3 * (1 - u)) :
              0;
          ph += (2800 * Math.pow(0.07, u)) / sr;
          return v;
        };
      },
    },
    rewind: {
      len: 0.9,
      make(sr, noise) {
        let ph = 0;
        const hp = highPass(2000, sr);
        return (t) => {
          const v = 0.7 * Math.sin(TAU * ph) + 0.2 * hp(noise());
          ph += (250 * Math.pow(14, t / 0.9) * (1 + 0.15 * Math.sin(TAU * 17 * t))) / sr;
          return v * Math.min(1, t / 0.03, (0.9 - t) / 0.08);
        };
      },
    },
    kick: {
      len: 0.45,
      make(sr, noise) {
        let ph = 0;
        return (t) => {
          let v = Math.exp(-t / 0.16) * Math.sin(TAU * ph);
          if (t < 0.002) v += 0.3 * noise();
          ph += (48 + 110 * Math.exp(-t / 0.03)) / sr;
          return v;
        };
      },
    },
    snare: {
      len: 0.28,
      make(sr, noise) {
        let ph = 0;
        const hp = highPass(1200, sr);
        return (t) => {
          const v = 0.8 * Math.exp(-t / 0.06) * hp(noise()) +
              0.5 * Math.exp(-t / 0.045) * Math.sin(TAU * ph);
          ph += 185 / sr;
          return v;
        };
      },
    },
    clap: {
      len: 0.32,
      make(sr, noise) {
        const bursts = [0, 0.011, 0.022, 0.034];
        const hp = highPass(700, sr);
        const lp = lowPass(2500, sr);
        return (t) => {
          let env = 0;
          for (const at of bursts)
            if (t >= at) env = Math.max(env, Math.exp(-(t - at) / 0.006));
          if (t >= 0.034) env = Math.max(env, 0.5 * Math.exp(-(t - 0.034) / 0.09));
          return env * lp(hp(noise())) * 2;
        };
      },
    },
    crash: {
      len: 2.2,
      make(sr, noise) {
        const hp = highPass(4500, sr);
        const tones = [3210, 4170, 5333, 6011, 7409, 8823];
        return (t) => {
          let v = hp(noise());
          tones.forEach((f, j) => {
            v += 0.05 * Math.sin(TAU * f * t + j);
          });
          return v * Math.exp(-t / 0.65) * Math.min(1, t / 0.002);
        };
      },
    },
  };

  // Pad i's sound at rate sr, scaled to a peak of 0.7: the same samples every time.
  function padSound(i, sr) {
    const recipe = RECIPES[PADS[i]];
    const n = Math.max(1, Math.round(recipe.len * sr));
    const x = new Float32Array(n);
    const at = recipe.make(sr, noiseOf(SEED_PAD + i));
    let peak = 0;
    for (let k = 0; k < n; k++) {
      x[k] = at(k / sr);
      peak = Math.max(peak, Math.abs(x[k]));
    }
    if (peak > 0)
      for (let k = 0; k < n; k++)
        x[k] *= 0.7 / peak;
    return x;
  }
  const sounds = (sr) => PADS.map((_, i) => padSound(i, sr));

  // ---- the units ----

  // Each engine's units keep their settings across a shutdown; their nodes and on-state go.
  const kept = new WeakMap();
  const defaults = () =>
      [{type: 'echo', beats: 0.5, wet: 0.5, assign: 'A'},
       {type: 'reverb', beats: 1, wet: 0.5, assign: 'B'},
  ];

  function attach(host) {
    const ctx = host.ctx();
    const g = host.graph();
    if (!ctx || !g) return null;
    const sr = host.sr();
    const offline = !!host.offline();
    const {smooth} = host;
    const timers = new Set();
    let pads = null;
    let voices = [];
    let reverbImpulse = null;
    let riserNoise = null;

    const settings = kept.get(host.S) || defaults();
    kept.set(host.S, settings);

    function later(fn, ms) {
      const t = setTimeout(() => {
        timers.delete(t);
        fn();
      }, Math.max(0, ms));
      timers.add(t);
      return t;
    }
    function stopLater(t) {
      if (t === null) return;
      clearTimeout(t);
      timers.delete(t);
    }
    const gainNode = (v) => {
      const n = ctx.createGain();
      n.gain.value = v;
      return n;
    };
    const biquad = (type, hz, q) => {
      const b = ctx.createBiquadFilter();
      b.type = type;
      b.frequency.value = hz;
      b.Q.value = q;
      return b;
    };
    const setNow = (param, v) => {
      param.cancelScheduledValues(0);
      param.setValueAtTime(v, ctx.currentTime);
    };
    // Keeps the value a parameter has at t and drops what was scheduled after it.
    const holdAt = (param, t) => {
      if (typeof param.cancelAndHoldAtTime === 'function')
        param.cancelAndHoldAtTime(t);
      else
        param.cancelScheduledValues(t);
    };
    const quiet = (fn) => {
      try {
        fn();
      } catch (e) {
        // A node already stopped or already apart.
      }
    };

    // ---- timing ----

    const deckNamed = (x) => host.decks[x === 'B' ? 1 : 0];
    function masterDeck() {
      const [a, b] = host.decks;
      const live = host.S.live;
      if (live !== null && live !== undefined && host.decks[live].loaded) return host.decks[live];
      if (a.loaded && b.loaded) return host.deckGain(b) > host.deckGain(a) ? b : a;
      return a.loaded ? a : b.loaded ? b : null;
    }
    const targetOf = (u) => (u.assign === 'M' ? masterDeck() : deckNamed(u.assign));
    // A beat of the deck in seconds.
    function beatS(d) {
      if (!d || !d.meta.grid) return 0.5;
      return d.meta.grid.per / 1000 / host.deckRate(d).rate;
    }
    // The context time of the deck's next beat (or fraction of one) at least minS ahead.
    function nextBeat(d, minS, part) {
      const t0 = ctx.currentTime + minS;
      if (!d || !d.loaded || !d.meta.grid) return t0;
      const l = host.line(d);
      if (!l.playing || !(l.rate > 0)) return t0;
      const unit = (d.meta.grid.per / 1000) * sr * (part || 1);
      const first = (d.meta.grid.firstMs / 1000) * sr;
      const place = host.baseAt(l, t0 * sr);
      const target = first + Math.ceil((place - first) / unit - 1e-9) * unit;
      return Math.max(t0, (l.f0 + (target - l.b0) / l.rate) / sr);
    }

    // ---- the one-shot nodes ----

    // A roll: the last d seconds repeated by a delay line that stops taking input and feeds
    // itself.
    function rollNodes() {
      const n = {
        input: gainNode(1),
        output: gainNode(1),
        dry: gainNode(1),
        feed: gainNode(1),
        delay: ctx.createDelay(8),
        feedback: gainNode(0),
        wet: gainNode(0),
      };
      n.delay.delayTime.value = 0.5;
      n.input.connect(n.dry).connect(n.output);
      n.input.connect(n.feed).connect(n.delay);
      n.delay.connect(n.feedback).connect(n.delay);
      n.delay.connect(n.wet).connect(n.output);
      const to = (param, from, v, t) => {
        param.cancelScheduledValues(t);
        param.setValueAtTime(from, t);
        param.linearRampToValueAtTime(v, t + 0.004);
      };
      const back = (param, v, t) => {
        holdAt(param, t);
        param.linearRampToValueAtTime(v, t + 0.004);
      };
      n.on = (t, d) => {
        const frames = Math.max(1, Math.round(d * sr));
        const dt = n.delay.delayTime;
        dt.cancelScheduledValues(t);
        dt.setValueAtTime(frames / sr, t);
        // A delay inside a cycle hands its feedback on one quantum late: the later passes are
        // read a quantum shorter, so every pass lasts d to the frame.
        dt.setValueAtTime(Math.max(QUANTUM, frames - QUANTUM) / sr, t + frames / sr);
        to(n.feed.gain, 1, 0, t);
        to(n.feedback.gain, 0, 1, t);
        to(n.dry.gain, 1, 0, t);
        to(n.wet.gain, 0, 1, t);
      };
      n.off = (t) => {
        back(n.feed.gain, 1, t);
        back(n.feedback.gain, 0, t);
        back(n.dry.gain, 1, t);
        back(n.wet.gain, 0, t);
      };
      return n;
    }

    // A spin (the signal read backwards at twice the speed, slowing to a stop) or a brake (read
    // ever slower to a stop) on the master, by a delay line whose time follows a curve.
    function platterNodes(kind) {
      const spin = kind === 'spin';
      const n = {
        input: gainNode(1),
        output: gainNode(1),
        dry: gainNode(1),
        delay: ctx.createDelay(spin ? 6.5 : 5),
        wet: gainNode(0),
        start: -1,
        len: 0,
      };
      n.delay.delayTime.value = 0;
      n.input.connect(n.dry).connect(n.output);
      n.input.connect(n.delay).connect(n.wet).connect(n.output);
      const curveAt = (u, D) => (spin ? 3 * u - (u * u) / D : (u * u) / (2 * D));
      const ramp = (param, from, v, t) => {
        param.setValueAtTime(from, t);
        param.linearRampToValueAtTime(v, t + 0.004);
      };
      n.go = (t, D) => {
        D = Math.min(D, spin ? 3.2 : 9.5);
        n.start = t;
        n.len = D;
        const curve = new Float32Array(96);
        for (let k = 0; k < 96; k++)
          curve[k] = curveAt((k / 95) * D, D);
        const dt = n.delay.delayTime;
        dt.cancelScheduledValues(t);
        dt.setValueCurveAtTime(curve, t, D);
        dt.setValueAtTime(0, t + D + 0.03);
        for (const p of [n.dry.gain, n.wet.gain])
          p.cancelScheduledValues(t);
        ramp(n.dry.gain, 1, 0, t);
        ramp(n.wet.gain, 0, 1, t);
        if (spin) {
          ramp(n.wet.gain, 1, 0, t + D - 0.004);
          ramp(n.dry.gain, 0, 1, t + D - 0.004);
        } else {
          // The brake fades over its last 30 %.
          n.wet.gain.setValueAtTime(1, t + 0.7 * D);
          n.wet.gain.linearRampToValueAtTime(0, t + D);
          ramp(n.dry.gain, 0, 1, t + D);
        }
      };
      n.stop = (t) => {
        if (n.start < 0) return;
        const u = clamp(t - n.start, 0, n.len);
        // The platform's value held inside a value curve is a wrong one: the curve's own is
        // set.
        const dt = n.delay.delayTime;
        dt.cancelScheduledValues(t);
        dt.setValueAtTime(curveAt(u, n.len), t);
        dt.setValueAtTime(0, t + 0.01);
        for (const [p, v] of [[n.wet.gain, 0], [n.dry.gain, 1]]) {
          holdAt(p, t);
          p.linearRampToValueAtTime(v, t + 0.004);
        }
        n.start = -1;
      };
      return n;
    }

    // ---- building a unit ----

    const kindOf = (u) => (u.type === 'spin' || u.type === 'brake') ?
        (u.place === 'M' ? 'shot' : 'deck') :
        KINDS[u.type];

    function makeUnit(n) {
      const s = settings[n];
      const u = {
        n,
        type: s.type,
        beats: s.beats,
        wet: s.wet,
        assign: s.assign,
        place: s.assign,  // the insert the unit is wired into now
        on: false,
        pending: null,
        offTimer: null,
        input: gainNode(1),
        output: gainNode(1),
        dry: gainNode(1),
        send: gainNode(0),
        ret: gainNode(0),
        fx: null,  // the effect's own nodes
      };
      u.input.connect(u.dry).connect(u.output);
      u.input.connect(u.send);
      u.ret.connect(u.output);
      return u;
    }
    const units = [makeUnit(0), makeUnit(1)];
    const remember = (u) => {
      Object.assign(settings[u.n], {type: u.type, beats: u.beats, wet: u.wet, assign: u.assign});
    };

    function teardown(u) {
      const f = u.fx;
      u.fx = null;
      if (!f) return;
      if (f.osc) quiet(() => f.osc.stop());
      if (f.riser) quiet(() => f.riser.src.stop());
      if (f.platter) f.platter.stop(ctx.currentTime);
      for (const node of f.nodes)
        quiet(() => node.disconnect());
    }

    function build(u) {
      teardown(u);
      quiet(() => u.send.disconnect());
      setNow(u.send.gain, 0);
      setNow(u.ret.gain, 0);
      setNow(u.dry.gain, 1);
      const f = {nodes: []};
      const own = (...nodes) => {
        f.nodes.push(...nodes);
        return nodes[0];
      };
      const through = (first, last) => {
        u.send.connect(first);
        (last || first).connect(u.ret);
      };
      switch (u.type) {
        case 'echo':
        case 'delay': {
          f.delay = own(ctx.createDelay(4));
          const fb = own(gainNode(u.type === 'echo' ? 0.55 : 0));
          f.delay.connect(fb).connect(f.delay);
          through(f.delay);
          break;
        }
        case 'reverb': {
          const c = own(ctx.createConvolver());
          c.buffer = reverb();
          through(c);
          break;
        }
        case 'flanger': {
          const d = own(ctx.createDelay(0.05));
          d.delayTime.value = 0.004;
          const fb = own(gainNode(0.5));
          d.connect(fb).connect(d);
          f.depth = own(gainNode(0.0025));
          f.depth.connect(d.delayTime);
          f.wave = 'sine';
          through(d);
          break;
        }
        case 'phaser': {
          const aps = [0, 1, 2, 3].map(() => own(biquad('allpass', 700, 0.6)));
          for (let k = 1; k < 4; k++)
            aps[k - 1].connect(aps[k]);
          f.depth = own(gainNode(300));
          f.phaserDepth = true;
          for (const ap of aps)
            f.depth.connect(ap.frequency);
          f.wave = 'sine';
          through(aps[0], aps[3]);
          break;
        }
        case 'filter': {
          const lp = own(biquad('lowpass', 1200, 8));
          f.depth = own(gainNode(3000));
          f.depth.connect(lp.detune);
          f.wave = 'sine';
          through(lp);
          break;
        }
        case 'gate': {
          const gate = own(gainNode(0.5));
          const smoothing = own(biquad('lowpass', 250, 0));
          f.depth = own(smoothing);
          smoothing.connect(own(gainNode(0.5))).connect(gate.gain);
          f.wave = 'square';
          through(gate);
          break;
        }
        case 'crush': {
          f.shaper = own(ctx.createWaveShaper());
          f.shaper.oversample = 'none';
          f.shaper.curve = crushCurve(12);
          through(f.shaper);
          break;
        }
        case 'roll': {
          f.roll = rollNodes();
          own(...Object.values(f.roll).filter((v) => v instanceof AudioNode));
          through(f.roll.input, f.roll.output);
          break;
        }
        case 'spin':
        case 'brake': {
          if (u.place !== 'M') break;  // a deck's platter is its processor's
          f.platter = platterNodes(u.type);
          own(...Object.values(f.platter).filter((v) => v instanceof AudioNode));
          through(f.platter.input, f.platter.output);
          break;
        }
        default:  // the riser is made when it fires
      }
      u.fx = f;
      if (u.type === 'roll' || kindOf(u) === 'shot') {
        setNow(u.dry.gain, 0);
        setNow(u.send.gain, 1);
        setNow(u.ret.gain, 1);
      }
    }

    function reverb() {
      if (!reverbImpulse) {
        const len = Math.round(2.4 * sr);
        const b = ctx.createBuffer(2, len, sr);
        const noise = noiseOf(SEED_REVERB);
        for (let c = 0; c < 2; c++) {
          const x = b.getChannelData(c);
          for (let i = 0; i < len; i++)
            x[i] = noise() * Math.pow(1 - i / len, 3);
        }
        reverbImpulse = b;
      }
      return reverbImpulse;
    }

    // ---- on and off ----

    // Turns the unit on (fresh when it was off); answers whether it is on.
    function turnOn(u, fresh) {
      const kind = kindOf(u);
      const d = targetOf(u);
      const b = beatS(d);
      const now = ctx.currentTime;
      const f = u.fx || {};
      if (kind === 'time' || kind === 'mix' || kind === 'mod') {
        if (f.delay) smooth(f.delay.delayTime, Math.min(MAX_ECHO_S, u.beats * b), 30);
        if (f.shaper) f.shaper.curve = crushCurve(Math.round(12 - 8 * u.wet));
        smooth(u.send.gain, 1, 5);
        smooth(u.ret.gain, Math.sin((u.wet * Math.PI) / 2), 10);
        smooth(u.dry.gain, Math.cos((u.wet * Math.PI) / 2), 10);
        if (kind === 'mod') modulate(u, f, d, Math.max(0.02, u.beats * b), fresh);
        return true;
      }
      if (!fresh) return true;  // a moment already playing plays on
      if (kind === 'roll') {
        f.roll.on(nextBeat(d, 0.005), Math.min(MAX_ROLL_S, u.beats * b));
        return true;
      }
      const D = Math.min(u.type === 'spin' ? 3 : 6, Math.max(0.2, u.beats * b));
      if (kind === 'shot') {
        const t = nextBeat(d, 0.005, 0.25);
        f.platter.go(t, D);
        offAfter(u, t - now + D + 0.03);
        return true;
      }
      if (kind === 'deck') {
        if (!d.loaded || !host.line(d).playing) return false;
        const t = nextBeat(d, 0.005, 0.25);
        host.post(
            d, {t: u.type, frames: Math.round(D * sr), at: Math.round(t * sr), tag: 'fx' + u.n});
        offAfter(u, t - now + D + 0.03);
        return true;
      }
      rise(u, d, b);
      return true;
    }

    // The platform's own square is scaled until its edges' overshoot fits within ±1, which leaves
    // its flat parts at ±0.85: the gate would swing 0.075..0.925 instead of shutting. This one's
    // flat parts are ±1.
    let squareWave = null;
    function fullSquare() {
      if (!squareWave) {
        const n = 4096;
        const imag = new Float32Array(n);
        for (let k = 1; k < n; k += 2) imag[k] = 4 / (Math.PI * k);
        squareWave = ctx.createPeriodicWave(new Float32Array(n), imag, {disableNormalization: true});
      }
      return squareWave;
    }

    function modulate(u, f, d, period, fresh) {
      if (f.phaserDepth) smooth(f.depth.gain, 300 + 500 * u.wet, 10);
      const running = f.osc && Math.abs(f.osc.frequency.value * period - 1) <= 1e-4;
      if (!fresh && running) return;
      if (f.osc) quiet(() => f.osc.stop());
      const osc = ctx.createOscillator();
      if (f.wave === 'square') osc.setPeriodicWave(fullSquare());
      else osc.type = f.wave;
      osc.frequency.value = 1 / period;
      osc.connect(f.depth);
      osc.start(nextBeat(d, 0.01));
      f.osc = osc;
      f.nodes.push(osc);
    }

    // The riser: looped noise through a band-pass rising from 400 Hz to 9 kHz over 4, 8 or 16
    // beats, swelling all the way, then let go.
    function rise(u, d, b) {
      if (!riserNoise) {
        riserNoise = ctx.createBuffer(1, 2 * sr, sr);
        const x = riserNoise.getChannelData(0);
        const noise = noiseOf(SEED_RISER);
        for (let i = 0; i < x.length; i++)
          x[i] = noise();
      }
      const beats = u.beats >= 16 ? 16 : u.beats >= 8 ? 8 : 4;
      const R = beats * b;
      const t = nextBeat(d, 0.005);
      const src = ctx.createBufferSource();
      src.buffer = riserNoise;
      src.loop = true;
      const bp = biquad('bandpass', 400, 3);
      bp.frequency.setValueAtTime(400, t);
      bp.frequency.exponentialRampToValueAtTime(9000, t + R);
      const gain = gainNode(0.0001);
      gain.gain.setValueAtTime(0.0001, t);
      gain.gain.exponentialRampToValueAtTime(Math.max(0.001, 0.35 * Math.max(0.2, u.wet)), t + R);
      gain.gain.setTargetAtTime(0, t + R, 0.03);
      src.connect(bp).connect(gain).connect(u.output);
      src.start(t);
      src.stop(t + R + 0.25);
      u.fx.riser = {src, gain};
      u.fx.nodes.push(src, bp, gain);
      offAfter(u, t - ctx.currentTime + R + 0.05);
    }

    // The unit turns itself off after s seconds, when it is still on then.
    function offAfter(u, s) {
      stopLater(u.offTimer);
      u.offTimer = later(() => {
        u.offTimer = null;
        if (!u.on || u.pending) return;
        turnOff(u, false);
        u.on = false;
        announce(u);
      }, Math.max(10, s * 1000));
    }

    // Turns the unit off; hard when it is about to be rebuilt.
    function turnOff(u, hard) {
      const kind = kindOf(u);
      const f = u.fx || {};
      const now = ctx.currentTime;
      stopLater(u.offTimer);
      u.offTimer = null;
      if (kind === 'time' && !hard) {
        // The return stays, so the tail rings out.
        smooth(u.send.gain, 0, 5);
        smooth(u.dry.gain, 1, 10);
      } else if (kind === 'time' || kind === 'mix' || kind === 'mod') {
        smooth(u.send.gain, 0, 5);
        smooth(u.ret.gain, 0, 5);
        smooth(u.dry.gain, 1, 10);
      }
      if (f.osc) {
        const osc = f.osc;
        f.osc = null;
        quiet(() => osc.stop(now + 0.1));
      }
      if (kind === 'roll' && f.roll) f.roll.off(now);
      if (kind === 'shot' && f.platter) f.platter.stop(now);
      if (kind === 'deck') {
        const d = deckNamed(u.place);
        host.post(d, {t: 'clearQ', tag: 'fx' + u.n});
        host.post(d, {t: 'perfOff'});
      }
      if (kind === 'riser' && f.riser) {
        const {src, gain} = f.riser;
        f.riser = null;
        smooth(gain.gain, 0, 45);
        quiet(() => src.stop(now + 0.08));
      }
    }

    // ---- the inserts ----

    const insertOf = (place) => (place === 'M' ? g.masterIns : deckNamed(place).ch.ins);
    const wired = {A: [], B: [], M: []};

    // Changes the chains behind their chain ends: each insert's input lets go only of its old
    // first node, and its units are joined in unit order into the chain end.
    function swap(places) {
      for (const p of places) {
        const ins = insertOf(p);
        const old = wired[p];
        quiet(() => ins.input.disconnect(old.length ? old[0].input : ins.end));
        for (const u of old)
          quiet(() => u.output.disconnect());
      }
      for (const p of places) {
        const ins = insertOf(p);
        const now = units.filter((u) => u.place === p);
        let from = ins.input;
        for (const u of now) {
          from.connect(u.input);
          from = u.output;
        }
        from.connect(ins.end);
        wired[p] = now;
      }
    }

    // Rewires the chains: each crossfades to its own input through its bypass, changes behind
    // its chain end, and fades back. atSwap runs at the moment of the change.
    function rewire(places, atSwap) {
      if (offline) {
        swap(places);
        atSwap();
        return;
      }
      for (const p of places) {
        const ins = insertOf(p);
        smooth(ins.end.gain, 0, 6);
        smooth(ins.bypass.gain, 1, 6);
      }
      later(() => {
        swap(places);
        atSwap();
        for (const p of places) {
          const ins = insertOf(p);
          smooth(ins.end.gain, 1, 6);
          smooth(ins.bypass.gain, 0, 6);
        }
      }, REWIRE_MS);
    }

    // ---- the calls ----

    const liveOf = (u) => {
      const live = host.S.live;
      return u.assign === 'M' || (live !== null && live !== undefined && u.assign === 'AB'[live]);
    };
    const wanted = (u) => (u.pending ? u.pending.want : u.on);
    const unitState = (u) =>
        ({type: u.type, beats: u.beats, wet: u.wet, on: wanted(u), assign: u.assign});
    function announce(u) {
      const s = unitState(u);
      host.emit({
        type: 'fx',
        unit: u.n,
        assign: u.assign,
        live: liveOf(u),
        fx: {type: s.type, beats: s.beats, wet: s.wet, on: s.on}
      });
    }

    // The pending change lands: the unit is rebuilt (behind the chain ends when its place
    // changed) and comes back in the state wanted meanwhile.
    function land(u) {
      const p = u.pending;
      const places = [...p.places];
      const done = () => {
        u.pending = null;
        u.place = u.assign;
        build(u);
        u.on = p.want && turnOn(u, true);
        if (u.on !== p.want) announce(u);
      };
      if (places.length)
        rewire(places, done);
      else
        done();
    }

    function fx(n, o) {
      if (n !== 0 && n !== 1) return answer(false, 'unit');
      o = o && typeof o === 'object' ? o : {};
      const type = o.type === undefined ? undefined : canonical(o.type);
      if (type !== undefined && !TYPES.includes(type)) return answer(false, 'type');
      if (o.assign !== undefined && !PLACES.includes(o.assign)) return answer(false, 'assign');
      const u = units[n];
      const want = o.on === undefined ? wanted(u) : !!o.on;
      const moved = o.assign !== undefined && o.assign !== u.assign;
      const changed = moved || (type !== undefined && type !== u.type);
      const from = u.assign;
      const wasOn = u.on;
      // The unit goes dry as what it was, before its new type or place is taken.
      if (changed && !u.pending && wasOn) {
        turnOff(u, true);
        u.on = false;
      }
      if (type !== undefined) u.type = type;
      if (o.assign !== undefined) u.assign = o.assign;
      if (isNum(o.beats)) u.beats = clamp(o.beats, 1 / 16, 32);
      if (isNum(o.wet)) u.wet = clamp(o.wet, 0, 1);
      remember(u);
      if (u.pending) {
        u.pending.want = want;
        if (moved) u.pending.places.add(from).add(u.assign);
      } else if (changed) {
        u.pending = {want, places: new Set(moved ? [from, u.assign] : [])};
        if (wasOn && !offline)
          later(() => land(u), PENDING_MS);
        else
          land(u);
      } else if (want) {
        u.on = turnOn(u, !u.on);
      } else if (u.on) {
        turnOff(u, false);
        u.on = false;
      }
      announce(u);
      return answer(true);
    }

    function sample(i) {
      if (!Number.isInteger(i) || i < 0 || i >= PADS.length) return answer(false, 'index');
      if (!pads) {
        pads = sounds(sr).map((x) => {
          const b = ctx.createBuffer(2, x.length, sr);
          b.copyToChannel(x, 0);
          b.copyToChannel(x, 1);
          return b;
        });
      }
      const d = masterDeck();
      const t = d && d.quantize && d.meta.grid ? nextBeat(d, 0.005, 0.25) : ctx.currentTime + 0.005;
      const src = ctx.createBufferSource();
      src.buffer = pads[i];
      const gain = gainNode(1);
      src.connect(gain).connect(g.samplerLevel);
      const voice = {src, gain};
      src.onended = () => {
        voices = voices.filter((v) => v !== voice);
        quiet(() => gain.disconnect());
      };
      src.start(t);
      voices.push(voice);
      if (voices.length > VOICES) {
        // The oldest voice gives way: silent at once, stopped once it has faded.
        const oldest = voices.shift();
        oldest.gain.gain.setTargetAtTime(0, t, 0.003);
        quiet(() => oldest.src.stop(t + 0.02));
      }
      return Object.assign(answer(true), {name: PADS[i]});
    }

    function forget() {
      for (const t of timers)
        clearTimeout(t);
      timers.clear();
      for (const u of units) {
        teardown(u);
        for (const node of [u.input, u.output, u.dry, u.send, u.ret])
          quiet(() => node.disconnect());
        u.on = false;
        u.pending = null;
      }
      for (const v of voices)
        quiet(() => v.src.stop());
      voices = [];
      pads = null;
      reverbImpulse = null;
      riserNoise = null;
    }

    // At build every unit is made and every chain wired at once.
    for (const u of units)
      build(u);
    swap(PLACES);

    return {
      fx,
      sample,
      forget,
      state: () => ({units: units.map(unitState), samples: PADS.slice()}),
    };
  }

  root.BroxDJFx = {attach, canonical, mulberry32, sounds, TYPES, PADS};
})(window);
