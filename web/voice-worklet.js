// The karaoke voice's two processors on the audio thread: the capture tap, which cuts the
// microphone into 20 ms blocks of 16 kHz int16 stamped with the context frame of their first
// sample, and the speaker's renderer, which plays each written sample at its own context frame.
'use strict';

const TAPS = 32;
const PHASES = 64;
const HALF = 16;
const HISTORY = 8192;
const RING = 65536;
const QUANTUM = 128;

// The modified Bessel function I0, summed over 23 terms.
function besselI0(x) {
  let sum = 1;
  let term = 1;
  for (let k = 1; k < 23; k++) {
    term *= (x / (2 * k)) ** 2;
    sum += term;
  }
  return sum;
}

// A Kaiser-windowed sinc for cut-off fc (cycles per input sample): PHASES + 1 rows of TAPS,
// row p for an output instant p / PHASES past an input sample, each row summing to 1.
function kernel(fc) {
  const beta = 4.0;
  const norm = besselI0(beta);
  const rows = [];
  for (let p = 0; p <= PHASES; p++) {
    const frac = p / PHASES;
    const row = new Float32Array(TAPS);
    let sum = 0;
    for (let t = 0; t < TAPS; t++) {
      const x = t - (HALF - 1) - frac;
      const sinc = x === 0 ? 2 * fc : Math.sin(2 * Math.PI * fc * x) / (Math.PI * x);
      const r = (x / HALF) ** 2;
      const w = r >= 1 ? 0 : besselI0(beta * Math.sqrt(1 - r)) / norm;
      row[t] = sinc * w;
      sum += row[t];
    }
    for (let t = 0; t < TAPS; t++) row[t] /= sum;
    rows.push(row);
  }
  return rows;
}

class BroxVoiceTap extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = (options && options.processorOptions) || {};
    this.outRate = o.outRate > 0 ? o.outRate : 16000;
    this.block = o.block > 0 ? Math.floor(o.block) : 320;
    this.live = true;
    this.buf = new Int16Array(this.block);
    this.used = 0;
    this.first = 0;
    this.expect = -1;
    this.direct = Math.abs(sampleRate - this.outRate) < 0.5;
    if (!this.direct) {
      this.step = sampleRate / this.outRate;
      this.kernel = kernel((0.43 * this.outRate) / sampleRate);
      this.hist = new Float32Array(HISTORY);
      this.histFirst = -1;
      this.histLen = 0;
      this.pos = -1;
    }
    this.port.onmessage = (ev) => {
      if (ev.data === 'stop') this.live = false;
    };
  }

  process(inputs) {
    if (!this.live) return false;
    const ch = inputs[0] && inputs[0][0];
    const first = currentFrame;
    if (!ch) {
      this.hole();
      this.expect = -1;
      return true;
    }
    if (this.expect !== -1 && first !== this.expect) this.hole();
    this.expect = first + ch.length;
    if (this.direct) {
      for (let i = 0; i < ch.length; i++) this.push(ch[i], first + i);
    } else {
      this.resample(ch, first);
    }
    return true;
  }

  push(v, frame) {
    if (this.used === 0) this.first = frame;
    let s = Math.round(v * 32767);
    if (s > 32767) s = 32767;
    else if (s < -32768) s = -32768;
    this.buf[this.used++] = s;
    if (this.used === this.block) {
      this.port.postMessage({ f: this.first, pcm: this.buf }, [this.buf.buffer]);
      this.buf = new Int16Array(this.block);
      this.used = 0;
    }
  }

  // A block across a gap would no longer be one stretch of time: it is dropped, and the next
  // starts clean at its own frame.
  hole() {
    this.used = 0;
    if (!this.direct) {
      this.histFirst = -1;
      this.histLen = 0;
      this.pos = -1;
    }
  }

  resample(ch, first) {
    if (this.histFirst >= 0 && this.histLen + ch.length > HISTORY) this.hole();
    if (this.histFirst < 0) {
      this.histFirst = first;
      this.histLen = 0;
      this.pos = first + HALF;
    }
    this.hist.set(ch, this.histLen);
    this.histLen += ch.length;
    const end = this.histFirst + this.histLen;
    while (Math.floor(this.pos) + HALF < end) {
      const at = Math.floor(this.pos);
      const row = this.kernel[Math.round((this.pos - at) * PHASES)];
      const base = at - (HALF - 1) - this.histFirst;
      let acc = 0;
      for (let t = 0; t < TAPS; t++) {
        const j = base + t;
        if (j >= 0) acc += this.hist[j] * row[t];
      }
      this.push(acc, this.pos);
      this.pos += this.step;
    }
    const old = Math.min(this.histLen, Math.floor(this.pos) - (HALF - 1) - this.histFirst);
    if (old > 0) {
      this.hist.copyWithin(0, old, this.histLen);
      this.histLen -= old;
      this.histFirst += old;
    }
  }
}

// Messages are handled between render quanta, so "already past" is exact: `next`, the first
// frame not yet rendered.
class BroxVoiceOut extends AudioWorkletProcessor {
  constructor() {
    super();
    this.ring = new Float32Array(RING);
    this.next = -1;
    this.hi = 0;
    this.chunks = 0;
    this.late = 0;
    this.lateSamples = 0;
    this.tooFar = 0;
    this.written = 0;
    this.voiced = 0;
    this.rendered = 0;
    this.unsentLate = 0;
    this.lastLateAt = -Infinity;
    this.lastF = -1;
    this.lastN = 0;
    this.port.onmessage = (ev) => this.take(ev.data || {});
  }

  take(d) {
    if (d.t === 'w') {
      this.write(d.f, d.pcm);
    } else if (d.t === 'flush') {
      this.ring.fill(0);
      this.hi = Math.max(this.next, 0);
    } else if (d.t === 'stat') {
      this.port.postMessage({
        t: 'stat', id: d.id, next: this.next, hi: this.hi, chunks: this.chunks, late: this.late,
        lateSamples: this.lateSamples, tooFar: this.tooFar, written: this.written, voiced: this.voiced,
        rendered: this.rendered, lastF: this.lastF, lastN: this.lastN,
      });
    }
  }

  write(frame, pcm) {
    if (!pcm || !pcm.length || typeof frame !== 'number' || !Number.isFinite(frame)) return;
    const f = Math.round(frame);
    this.chunks++;
    this.lastF = f;
    this.lastN = pcm.length;
    const next = this.next >= 0 ? this.next : currentFrame;
    let from = 0;
    if (f + pcm.length <= next) {
      this.noteLate(pcm.length);
      return;
    }
    if (f < next) {
      from = next - f;
      this.noteLate(from);
    }
    // Never wrap over frames not yet rendered.
    let end = pcm.length;
    const room = next + RING - QUANTUM;
    if (f + end > room) {
      end = room - f;
      this.tooFar++;
    }
    if (end <= from) return;
    for (let i = from; i < end; i++) this.ring[(f + i) % RING] = pcm[i];
    this.written += end - from;
    if (f + end > this.hi) this.hi = f + end;
  }

  noteLate(samples) {
    this.late++;
    this.unsentLate++;
    this.lateSamples += samples;
  }

  process(inputs, outputs) {
    const out = outputs[0] && outputs[0][0];
    const first = currentFrame;
    if (out) {
      for (let i = 0; i < out.length; i++) {
        const k = (first + i) % RING;
        const v = this.ring[k];
        this.ring[k] = 0;
        out[i] = v;
        if (v !== 0) this.voiced++;
      }
      this.rendered += out.length;
      this.next = first + out.length;
    } else {
      this.next = first + QUANTUM;
    }
    if (this.unsentLate > 0 && this.next - this.lastLateAt >= sampleRate / 10) {
      this.port.postMessage({ t: 'late', n: this.unsentLate });
      this.unsentLate = 0;
      this.lastLateAt = this.next;
    }
    return true;
  }
}

registerProcessor('brox-voice-tap', BroxVoiceTap);
registerProcessor('brox-voice-out', BroxVoiceOut);
