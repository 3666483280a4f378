// The DJ set's pads: six sounds made on this PC from a few Web Audio nodes each (no samples), in
// a low-latency context of their own at this PC's volume × 0.5. Nothing is made while this PC's
// volume is 0; the context closes 300 ms after the last pad ends once the panel is closed or the
// party ended.
'use strict';

const PAD_CLOSE_MS = 300;
const PAD_UNHOOK_S = 0.5;

// An envelope on `param` from t: up from 0.0001 to peak in a, held for hold, down to 0.0001 in r,
// then shut.
function padEnv(param, t, a, hold, r, peak) {
  param.setValueAtTime(0.0001, t);
  param.exponentialRampToValueAtTime(peak, t + a);
  param.setValueAtTime(peak, t + a + hold);
  param.exponentialRampToValueAtTime(0.0001, t + a + hold + r);
  param.setValueAtTime(0, t + a + hold + r);
  return t + a + hold + r;
}

function padNoise(ctx, sec) {
  const n = Math.ceil(sec * ctx.sampleRate);
  const buf = ctx.createBuffer(1, n, ctx.sampleRate);
  const d = buf.getChannelData(0);
  for (let i = 0; i < n; i++) d[i] = Math.random() * 2 - 1;
  const src = ctx.createBufferSource();
  src.buffer = buf;
  return src;
}

function padOsc(ctx, type, freq) {
  const o = ctx.createOscillator();
  o.type = type;
  o.frequency.value = freq;
  return o;
}

// A sine of `rate` Hz swinging `param` by ±depth from t to end.
function padWobble(ctx, param, rate, depth, t, end) {
  const lfo = padOsc(ctx, 'sine', rate);
  const g = ctx.createGain();
  g.gain.value = depth;
  lfo.connect(g).connect(param);
  lfo.start(t);
  lfo.stop(end);
}

const DJ_PADS = [
  {
    name: 'horn', icon: '📯', label: 'DJ_PAD_HORN', len: 1.4,
    build(ctx, out, t0) {
      [0, 0.3, 0.6].forEach((at, i) => {
        const t = t0 + at;
        const g = ctx.createGain();
        const end = padEnv(g.gain, t, 0.015, i === 2 ? 0.55 : 0.16, 0.09, 0.2);
        g.connect(out);
        for (const f of [440, 554.4, 659.3]) {
          const o = padOsc(ctx, 'sawtooth', f);
          padWobble(ctx, o.frequency, 6.5, 5, t, end);
          o.connect(g);
          o.start(t);
          o.stop(end);
        }
      });
    },
  },
  {
    name: 'siren', icon: '🚨', label: 'DJ_PAD_SIREN', len: 2.4,
    build(ctx, out, t0) {
      const g = ctx.createGain();
      const end = padEnv(g.gain, t0, 0.05, 1.9, 0.3, 0.25);
      const o = padOsc(ctx, 'triangle', 900);
      padWobble(ctx, o.frequency, 1.6, 320, t0, end);
      o.connect(g).connect(out);
      o.start(t0);
      o.stop(end);
    },
  },
  {
    name: 'laser', icon: '⚡', label: 'DJ_PAD_LASER', len: 0.7,
    build(ctx, out, t0) {
      for (let i = 0; i < 4; i++) {
        const t = t0 + i * 0.14;
        const g = ctx.createGain();
        const end = padEnv(g.gain, t, 0.003, 0.05, 0.07, 0.1);
        const o = padOsc(ctx, 'square', 2400);
        o.frequency.setValueAtTime(2400, t);
        o.frequency.exponentialRampToValueAtTime(140, t + 0.12);
        o.connect(g).connect(out);
        o.start(t);
        o.stop(end);
      }
    },
  },
  {
    name: 'rewind', icon: '⏪', label: 'DJ_PAD_REWIND', len: 1.3,
    build(ctx, out, t0) {
      const g = ctx.createGain();
      const end = padEnv(g.gain, t0, 0.02, 0.9, 0.3, 0.5);
      g.connect(out);
      const noise = padNoise(ctx, 1.3);
      const bp = ctx.createBiquadFilter();
      bp.type = 'bandpass';
      bp.Q.value = 6;
      bp.frequency.setValueAtTime(300, t0);
      bp.frequency.exponentialRampToValueAtTime(5000, t0 + 1.1);
      noise.connect(bp).connect(g);
      const saw = padOsc(ctx, 'sawtooth', 120);
      saw.frequency.setValueAtTime(120, t0);
      saw.frequency.exponentialRampToValueAtTime(1800, t0 + 1.1);
      const sg = ctx.createGain();
      sg.gain.value = 0.08;
      saw.connect(sg).connect(g);
      noise.start(t0);
      noise.stop(end);
      saw.start(t0);
      saw.stop(end);
    },
  },
  {
    name: 'scratch', icon: '💿', label: 'DJ_PAD_SCRATCH', len: 0.75,
    build(ctx, out, t0) {
      const noise = padNoise(ctx, 0.75);
      const bp = ctx.createBiquadFilter();
      bp.type = 'bandpass';
      bp.Q.value = 3;
      const g = ctx.createGain();
      g.gain.setValueAtTime(0, t0);
      [0, 0.12, 0.22, 0.38, 0.5, 0.6].forEach((at, i) => {
        const t = t0 + at;
        const [a, b] = i % 2 === 0 ? [400, 2600] : [2600, 400];
        bp.frequency.setValueAtTime(a, t);
        bp.frequency.exponentialRampToValueAtTime(b, t + 0.1);
        g.gain.setValueAtTime(0.0001, t);
        g.gain.exponentialRampToValueAtTime(0.6, t + 0.015);
        g.gain.exponentialRampToValueAtTime(0.0001, t + 0.1);
        g.gain.setValueAtTime(0, t + 0.1);
      });
      noise.connect(bp).connect(g).connect(out);
      noise.start(t0);
      noise.stop(t0 + 0.75);
    },
  },
  {
    name: 'cheer', icon: '🙌', label: 'DJ_PAD_CHEER', len: 2.6,
    build(ctx, out, t0, random = Math.random) {
      const g = ctx.createGain();
      const end = padEnv(g.gain, t0, 0.35, 1.2, 1.0, 0.35);
      g.connect(out);
      const noise = padNoise(ctx, 2.6);
      for (const f of [500, 1100, 2400]) {
        const bp = ctx.createBiquadFilter();
        bp.type = 'bandpass';
        bp.frequency.value = f;
        bp.Q.value = 1.2;
        noise.connect(bp).connect(g);
      }
      noise.start(t0);
      noise.stop(end);
      for (let i = 0; i < 5; i++) {
        const t = t0 + 0.2 + random() * 1.4;
        const f = 500 + random() * 400;
        const o = padOsc(ctx, 'sine', f);
        o.frequency.setValueAtTime(f, t);
        o.frequency.exponentialRampToValueAtTime(1.9 * f, t + 0.25);
        o.frequency.exponentialRampToValueAtTime(1.2 * f, t + 0.5);
        const wg = ctx.createGain();
        const wend = padEnv(wg.gain, t, 0.03, 0.2, 0.25, 0.05);
        o.connect(wg).connect(out);
        o.start(t);
        o.stop(wend);
      }
    },
  },
];

Object.assign(BroxDJ, {
  padCtx: null,
  padMaster: null,
  padsEndAt: 0,
  padCloseT: 0,

  pad(name) {
    const p = DJ_PADS.find((x) => x.name === name);
    if (!p) return;
    const level = (clamp(num(S.volume, 100), 0, 100) / 100) * this.padVol;
    if (!(level > 0)) return;
    try {
      if (!this.padCtx || this.padCtx.state === 'closed') {
        this.padCtx = new AudioContext({ latencyHint: 'interactive' });
        this.padMaster = this.padCtx.createGain();
        this.padMaster.connect(this.padCtx.destination);
      }
      const ctx = this.padCtx;
      if (ctx.state === 'suspended') ctx.resume().catch(() => {});
      this.padMaster.gain.value = level;
      const out = ctx.createGain();
      out.connect(this.padMaster);
      p.build(ctx, out, ctx.currentTime + 0.005);
      setTimeout(() => out.disconnect(), (p.len + PAD_UNHOOK_S) * 1000);
      this.padsEndAt = Math.max(this.padsEndAt, performance.now() + p.len * 1000);
      // A pad played after the panel closed keeps the context until it ends.
      if (this.padCloseT) this.padsClose();
    } catch (e) {
      logUi('🎛 the pad ' + name + ' failed: ' + cutUnits(String((e && e.message) || e), 160));
    }
  },

  padsClose() {
    clearTimeout(this.padCloseT);
    this.padCloseT = 0;
    if (!this.padCtx) return;
    const wait = Math.max(0, this.padsEndAt - performance.now()) + PAD_CLOSE_MS;
    this.padCloseT = setTimeout(() => {
      this.padCloseT = 0;
      // The panel opened again in a party meanwhile: the pads stay ready.
      if (this.panelUp() && inParty()) return;
      const ctx = this.padCtx;
      this.padCtx = null;
      this.padMaster = null;
      if (ctx) ctx.close().catch(() => {});
    }, wait);
  },
});
