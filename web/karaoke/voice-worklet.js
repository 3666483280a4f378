// The karaoke voice's two processors on the audio thread: the capture tap, which cuts the
// microphone into 20 ms blocks of 16 kHz int16 stamped with the context frame of their first
// sample, and the speaker's renderer, which plays each written sample at its own context frame.
// Loaded as a worker instead, the file reads the microphone track's own frames and cuts them the
// same way, each block stamped with the page time its first sample was captured.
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

// Cuts a run of input samples into blocks of `block` int16 samples at `outRate`, each handed to
// emit with the input frame of its first sample (fractional when resampling). A frame that does
// not follow the last one is a hole: a block across it would no longer be one stretch of time,
// so it is dropped, and the next starts clean at its own frame.
class Cutter {
  constructor(inRate, outRate, block, emit) {
    this.block = block;
    this.emit = emit;
    this.buf = new Int16Array(block);
    this.used = 0;
    this.first = 0;
    this.expect = -1;
    this.direct = Math.abs(inRate - outRate) < 0.5;
    if (!this.direct) {
      this.step = inRate / outRate;
      this.kernel = kernel((0.43 * outRate) / inRate);
      this.hist = new Float32Array(HISTORY);
      this.histFirst = -1;
      this.histLen = 0;
      this.pos = -1;
    }
  }

  // Samples ch whose first lies at input frame `first`.
  take(ch, first) {
    if (this.expect !== -1 && first !== this.expect) this.hole();
    this.expect = first + ch.length;
    if (this.direct) {
      for (let i = 0; i < ch.length; i++) this.push(ch[i], first + i);
    } else {
      this.resample(ch, first);
    }
  }

  push(v, frame) {
    if (this.used === 0) this.first = frame;
    let s = Math.round(v * 32767);
    if (s > 32767) s = 32767;
    else if (s < -32768) s = -32768;
    this.buf[this.used++] = s;
    if (this.used === this.block) {
      this.emit(this.first, this.buf);
      this.buf = new Int16Array(this.block);
      this.used = 0;
    }
  }

  hole() {
    this.used = 0;
    this.expect = -1;
    if (!this.direct) {
      this.histFirst = -1;
      this.histLen = 0;
      this.pos = -1;
    }
  }

  // Where a fresh run's first output sample lies, for input that comes in runs of n frames from
  // `first`: a block is made once the filter has read HALF frames past its last sample, and a
  // grid that ends blocks there just as a run ends sends each block with the run that completes
  // it, not one run later (10 ms of a track's frames). The first output keeps HALF frames behind
  // it, so that it is not made from missing history.
  alignedStart(first, n) {
    if (!(n > 0)) return first + HALF;
    const need = (this.block - 1) * this.step + HALF + 1; // input read to end a block at `pos`
    const runs = Math.max(1, Math.ceil((need + HALF) / n));
    return first + runs * n - need;
  }

  resample(ch, first) {
    if (this.histFirst >= 0 && this.histLen + ch.length > HISTORY) this.hole();
    if (this.histFirst < 0) {
      this.histFirst = first;
      this.histLen = 0;
      this.pos = this.alignedStart(first, ch.length);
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

// How far the track's frame stamps have strayed from the page's clock. The browser lays them by
// counting samples from an early capture instant, so they follow the microphone's sample clock,
// which runs up to 2000 ppm off: at 800 ppm a minute of singing puts them 48 ms off the
// capture. Each frame's lag, from its stamped end to the instant the worker reads it, is the
// browser's queue plus that stray; the least lag of each second is the queue's floor, and its
// rise, taken as the median over pairs of seconds SKEW_SPAN apart (so that a queue that steps
// once moves only a few of them), is the sample clock's rate against the page's. `skew` is the
// stray to add to a stamp: it catches up once when the rate is first known, then follows it.
const SKEW_BIN_MS = 1000;
const SKEW_SPAN = 10; // bins between the two of a pair
const SKEW_BINS = 60;
const SKEW_MAX = 0.003; // a rate further off is not a sample clock: the stamps are left alone

class StampSkew {
  constructor() {
    this.floors = []; // [stamp ms at the bin's start, least lag in it]
    this.binAt = NaN;
    this.binMin = Infinity;
    this.rate = NaN;
    this.skew = 0;
    this.lastAt = NaN;
  }

  // A frame stamped `at` (ms) whose last sample was read `lag` ms after its stamped end.
  frame(at, lag) {
    if (Number.isFinite(this.rate)) this.skew += this.rate * (at - this.lastAt);
    this.lastAt = at;
    if (!Number.isFinite(this.binAt)) this.binAt = at;
    if (at - this.binAt >= SKEW_BIN_MS) {
      this.floors.push([this.binAt, this.binMin]);
      if (this.floors.length > SKEW_BINS) this.floors.shift();
      this.binAt = at;
      this.binMin = Infinity;
      this.measure(at);
    }
    this.binMin = Math.min(this.binMin, lag);
  }

  measure(at) {
    const f = this.floors;
    const rates = [];
    for (let i = 0; i + SKEW_SPAN < f.length; i++) {
      const j = i + SKEW_SPAN;
      rates.push((f[j][1] - f[i][1]) / (f[j][0] - f[i][0]));
    }
    if (!rates.length) return;
    rates.sort((a, b) => a - b);
    let r = rates[rates.length >> 1];
    if (!(Math.abs(r) <= SKEW_MAX)) r = 0;
    if (!Number.isFinite(this.rate)) this.skew = r * (at - f[0][0]);
    this.rate = r;
  }
}

if (typeof AudioWorkletProcessor === 'function') {
  class BroxVoiceTap extends AudioWorkletProcessor {
    constructor(options) {
      super();
      const o = (options && options.processorOptions) || {};
      const outRate = o.outRate > 0 ? o.outRate : 16000;
      const block = o.block > 0 ? Math.floor(o.block) : 320;
      this.live = true;
      this.cut = new Cutter(sampleRate, outRate, block, (f, pcm) => this.port.postMessage({ f, pcm }, [pcm.buffer]));
      this.port.onmessage = (ev) => {
        if (ev.data === 'stop') this.live = false;
      };
    }

    process(inputs) {
      if (!this.live) return false;
      const ch = inputs[0] && inputs[0][0];
      if (ch) this.cut.take(ch, currentFrame);
      else this.cut.hole();
      return true;
    }
  }

  // Messages are handled between render quanta, so "already past" is exact: `next`, the first
  // frame not yet rendered. Frames are counted at the chunks' rate (processorOptions.rate); a
  // context at another rate (the device's own, which spares the browser a resampler whose delay
  // no timestamp of it counts) hears each sample at its own instant through the Kaiser-windowed
  // sinc, and a sample is past once that instant was rendered.
  class BroxVoiceOut extends AudioWorkletProcessor {
    constructor(options) {
      super();
      const rate = Number(((options && options.processorOptions) || {}).rate) || sampleRate;
      this.step = rate / sampleRate;
      this.direct = Math.abs(this.step - 1) < 1e-9;
      if (!this.direct) this.kernel = kernel(0.45 * Math.min(1, 1 / this.step));
      this.kept = 0;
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
      this.shifts = 0;
      this.port.onmessage = (ev) => this.take(ev.data || {});
    }

    take(d) {
      if (d.t === 'w') {
        this.write(d.f, d.pcm);
      } else if (d.t === 'shift') {
        this.shift(Math.round(d.by));
      } else if (d.t === 'flush') {
        this.ring.fill(0);
        this.hi = Math.max(this.next, 0);
      } else if (d.t === 'stat') {
        this.port.postMessage({
          t: 'stat', id: d.id, next: this.next, hi: this.hi, chunks: this.chunks, late: this.late,
          lateSamples: this.lateSamples, tooFar: this.tooFar, written: this.written, voiced: this.voiced,
          rendered: this.rendered, lastF: this.lastF, lastN: this.lastN, shifts: this.shifts,
        });
      }
    }

    write(frame, pcm) {
      if (!pcm || !pcm.length || typeof frame !== 'number' || !Number.isFinite(frame)) return;
      const f = Math.round(frame);
      this.chunks++;
      this.lastF = f;
      this.lastN = pcm.length;
      const next = this.next >= 0 ? this.next : Math.ceil(currentFrame * this.step);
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
      const room = next + RING - QUANTUM - HALF;
      if (f + end > room) {
        end = room - f;
        this.tooFar++;
      }
      if (end <= from) return;
      for (let i = from; i < end; i++) this.ring[(f + i) % RING] = pcm[i];
      this.written += end - from;
      if (f + end > this.hi) this.hi = f + end;
    }

    // Moves every sample not yet played by `by` frames: the device ran dry and every frame is now
    // heard later (by < 0 brings them back to their instants); what would land before `next` is
    // past and counted late.
    shift(by) {
      if (!Number.isFinite(by) || by === 0 || this.next < 0 || this.hi <= this.next) return;
      const next = this.next;
      let lost = 0;
      if (by < 0) {
        for (let f = next; f < this.hi; f++) {
          const v = this.ring[f % RING];
          if (f + by >= next) this.ring[(f + by) % RING] = v;
          else if (v !== 0) lost++;
        }
        for (let f = Math.max(next, this.hi + by); f < this.hi; f++) this.ring[f % RING] = 0;
      } else {
        const room = next + RING - QUANTUM - HALF;
        for (let f = this.hi - 1; f >= next; f--) if (f + by < room) this.ring[(f + by) % RING] = this.ring[f % RING];
        for (let f = next; f < Math.min(next + by, this.hi); f++) this.ring[f % RING] = 0;
      }
      this.hi = Math.max(next, this.hi + by);
      this.shifts++;
      if (lost > 0) this.noteLate(lost);
    }

    noteLate(samples) {
      this.late++;
      this.unsentLate++;
      this.lateSamples += samples;
    }

    process(inputs, outputs) {
      const out = outputs[0] && outputs[0][0];
      const first = currentFrame;
      const count = out ? out.length : QUANTUM;
      if (this.direct) {
        if (out) {
          for (let i = 0; i < count; i++) {
            const k = (first + i) % RING;
            const v = this.ring[k];
            this.ring[k] = 0;
            out[i] = v;
            if (v !== 0) this.voiced++;
          }
        }
        this.next = first + count;
      } else {
        if (out) {
          for (let i = 0; i < count; i++) {
            const x = (first + i) * this.step;
            const at = Math.floor(x);
            const row = this.kernel[Math.round((x - at) * PHASES)];
            const base = at - (HALF - 1) + RING;
            let v = 0;
            for (let t = 0; t < TAPS; t++) v += this.ring[(base + t) % RING] * row[t];
            out[i] = v;
            if (v !== 0) this.voiced++;
          }
        }
        this.next = Math.ceil((first + count) * this.step);
        // What no later output reaches any more is cleared for the ring's next turn.
        const keep = Math.floor((first + count) * this.step) - HALF;
        if (this.kept < keep - RING) this.kept = keep - RING;
        for (; this.kept < keep; this.kept++) this.ring[((this.kept % RING) + RING) % RING] = 0;
      }
      if (out) this.rendered += count;
      if (this.unsentLate > 0 && this.next - this.lastLateAt >= (sampleRate * this.step) / 10) {
        this.port.postMessage({ t: 'late', n: this.unsentLate });
        this.unsentLate = 0;
        this.lastLateAt = this.next;
      }
      return true;
    }
  }

  registerProcessor('brox-voice-tap', BroxVoiceTap);
  registerProcessor('brox-voice-out', BroxVoiceOut);
} else if (typeof WorkerGlobalScope === 'function') {
  // In a worker: the microphone track's own frames, each stamped by the browser with the instant
  // its first sample was captured (on this worker's clock), cut into blocks stamped on the page's
  // clock. The frames' samples and instants lie on one line, sample index against time; a frame
  // off that line by more than HOLE_MS lost samples before it (or the stamps stepped): it starts
  // a new stretch at its own place on the line, and the block being cut is dropped.
  //
  // At its start a capture hands over a backlog in a burst, and its instants leap ahead frame by
  // frame until the reads catch up (on PulseAudio 100 to 200 ms in 6 to 8 frames). The native side
  // anchors its frames on the first stamps and follows only large moves after them, so no block
  // goes before the reads have caught up: STEADY frames in a row on the line, each read within
  // CAUGHT_UP_MS of its end; after WAIT_MS of frames the blocks go anyway.
  const HOLE_MS = 5;
  const LINE = 50; // frames whose offsets from the line give its place: half a second
  const STEADY = 3;
  const CAUGHT_UP_MS = 10;
  const WAIT_MS = 2000;
  const median = (v) => {
    const s = [...v].sort((a, b) => a - b);
    const h = s.length >> 1;
    return s.length % 2 ? s[h] : (s[h - 1] + s[h]) / 2;
  };

  const readTrack = async (d) => {
    const shift = performance.timeOrigin - d.origin; // from this worker's clock to the page's
    const reader = d.readable.getReader();
    const offs = []; // page ms at which input frame 0 would have been captured, frame by frame
    let cut = null;
    let rate = 0;
    let next = 0;
    let mono = new Float32Array(0);
    let plane = new Float32Array(0);
    let steady = 0;
    let since = -1;
    const skew = new StampSkew();
    const emit = (f, pcm) => {
      const t = median(offs) + (f * 1000) / rate + skew.skew;
      if (steady >= STEADY) self.postMessage({ f, t, rate, pcm }, [pcm.buffer]);
    };
    for (;;) {
      let got;
      try {
        got = await reader.read();
      } catch (e) {
        return;
      }
      if (got.done) return;
      const a = got.value;
      try {
        const n = a.numberOfFrames;
        const sr = a.sampleRate;
        const chans = a.numberOfChannels;
        const ms = a.timestamp / 1000;
        // A frame made before the track's stream came here is stamped on the page's clock. The
        // skew is added first: a sample clock that runs fast puts the stamps ahead of the reads.
        if (!(n > 0 && sr > 0 && chans > 0) || ms + skew.skew > performance.now() + 1) {
          if (cut) cut.hole();
          continue;
        }
        if (sr !== rate) {
          rate = sr;
          cut = new Cutter(sr, d.outRate, d.block, emit);
          offs.length = 0;
        }
        if (mono.length < n) {
          mono = new Float32Array(n);
          plane = new Float32Array(n);
        }
        mono.fill(0, 0, n);
        for (let p = 0; p < chans; p++) {
          a.copyTo(plane, { planeIndex: p, format: 'f32-planar' });
          for (let i = 0; i < n; i++) mono[i] += plane[i] / chans;
        }
        const page = ms + shift;
        let first = next;
        let on = true;
        if (offs.length) {
          const placed = ((page - median(offs)) * sr) / 1000;
          if (Math.abs(placed - next) > (HOLE_MS * sr) / 1000) {
            first = Math.round(placed);
            on = false;
          }
        }
        if (since < 0) since = ms;
        const lag = performance.now() - ms - (n * 1000) / sr;
        skew.frame(ms, lag);
        if (steady < STEADY) {
          const caughtUp = lag <= CAUGHT_UP_MS;
          steady = on && caughtUp ? steady + 1 : 0;
          if (ms - since >= WAIT_MS) steady = STEADY;
        }
        offs.push(page - (first * 1000) / sr);
        if (offs.length > LINE) offs.shift();
        next = first + n;
        cut.take(mono.subarray(0, n), first);
      } catch (e) {
        // A frame that cannot be read is a hole.
        if (cut) cut.hole();
      } finally {
        a.close();
      }
    }
  };

  self.onmessage = (ev) => {
    if (ev.data && ev.data.readable) readTrack(ev.data);
  };
  self.postMessage({ up: true, origin: performance.timeOrigin });
}
