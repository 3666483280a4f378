// One deck of the DJ console on the audio thread: the processor 'brox-dj-deck' holds the deck's
// track and plays it at any rate, with or without key lock, and does everything a DJ does to a
// record (loops, rolls, scratches, censor, spin-back, brake, nudges) to the sample and without
// clicks. The console's sound engine sends it words and reads its reports; it decides nothing
// about the party.
//
// Two places, in track frames: the base, the timeline the deck would be at had nobody touched the
// record (what slip returns to), and the audible place, which loops, the hand and the one-shot
// performances move. Every jump of the audible place leaves the old sound behind as a ghost that
// fades out under the new one, so nothing clicks and a jump lands on its exact frame.
//
// Everything below runs on the audio thread: nothing allocates once the deck plays (the
// stretchers are pooled, the search buffers kept), and no bad word or sample stops the deck.
'use strict';

const SR = sampleRate;
const QUANTUM = 128;

// The audible place's modes.
const FOLLOW = 0;   // the base
const LOOP = 1;     // a held loop or a roll holds the place
const SCRATCH = 2;  // the hand on the platter
const MOTOR = 3;    // the platter coming back to speed after a scratch
const CENSOR = 4;
const SPIN = 5;
const BRAKE = 6;

const XF_WRAP = Math.round(0.003 * SR);          // a loop's wrap
const XF_JUMP = 0.005 * SR;                      // slip returns and jumps
const ENV_STEP = 1 / (0.005 * SR);               // the play envelope's 5 ms rise and fall
const CV_K = 1 - Math.exp(-1 / (0.006 * SR));    // censor, spin and brake velocity
const GATE_K = 1 - Math.exp(-1 / (0.002 * SR));  // the speed gate
const MOTOR_FRAMES = 0.12 * SR;
const NUDGE_FRAMES = 0.08 * SR;
const HAND_A = (2 * Math.PI * 30) / SR;  // the scratch follower's 30 Hz
const HAND_REACH = 10 * SR;              // how far the hand may lead the follower
const MIN_LOOP = 32;
const REPORT_EVERY = Math.max(QUANTUM, Math.round(SR / 30));
const GHOSTS = 3;

// The stretcher: grains of W frames overlapping by OV, each placed within SEEK of the timeline.
const W = Math.round(0.04 * SR);
const OV = Math.round(0.01 * SR);
const HS = W - OV;
const SEEK = Math.round(0.012 * SR);
const FADE_IN = new Float64Array(OV);
for (let j = 0; j < OV; j++)
  FADE_IN[j] = 0.5 - 0.5 * Math.cos((Math.PI * (j + 0.5)) / OV);

// A numeric field of a word, or `dflt` when it is no number.
const num = (v, dflt) => (typeof v === 'number' && Number.isFinite(v) ? v : dflt);
const bool = (v, dflt) => (typeof v === 'boolean' ? v : dflt);
const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);
const mod = (x, m) => ((x % m) + m) % m;
const fadeWeight = (k, n) => (k >= n ? 1 : 0.5 - 0.5 * Math.cos((Math.PI * k) / n));

// A loaded track: 16-bit interleaved stereo at the context's rate, and its playback scale.
function makeTrack(pcm, n, gain) {
  return {pcm, n, scale: gain > 1 && gain < 64 ? gain / 32768 : 1 / 32768};
}

// audio thread: the track's frame i into out, silence outside the track.
function frameAt(track, i, out) {
  if (i < 0 || i >= track.n) {
    out[0] = 0;
    out[1] = 0;
    return;
  }
  out[0] = track.pcm[2 * i];
  out[1] = track.pcm[2 * i + 1];
}

const edge = [new Float64Array(2), new Float64Array(2), new Float64Array(2), new Float64Array(2)];

// audio thread: the uniform Catmull–Rom curve through p0…p3 at t (0…1) between p1 and p2.
function catmullRom(p0, p1, p2, p3, t) {
  const t2 = t * t;
  return 0.5 *
      (2 * p1 + (p2 - p0) * t + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t2 +
       (3 * (p1 - p2) + p3 - p0) * t2 * t);
}

// audio thread: the track read at fractional frame x into out, scaled. Interior frames are read
// straight from the samples; the four frames around an edge go through frameAt's bounds.
function readAt(track, x, out) {
  const n = track.n;
  if (!(x >= -2 && x < n)) {
    out[0] = 0;
    out[1] = 0;
    return;
  }
  const i = Math.floor(x);
  const t = x - i;
  const pcm = track.pcm;
  const s = track.scale;
  if (t === 0) {
    frameAt(track, i, out);
    out[0] *= s;
    out[1] *= s;
  } else if (i >= 1 && i + 2 < n) {
    const k = 2 * (i - 1);
    out[0] = catmullRom(pcm[k], pcm[k + 2], pcm[k + 4], pcm[k + 6], t) * s;
    out[1] = catmullRom(pcm[k + 1], pcm[k + 3], pcm[k + 5], pcm[k + 7], t) * s;
  } else {
    for (let k = 0; k < 4; k++)
      frameAt(track, i - 1 + k, edge[k]);
    out[0] = catmullRom(edge[0][0], edge[1][0], edge[2][0], edge[3][0], t) * s;
    out[1] = catmullRom(edge[0][1], edge[1][1], edge[2][1], edge[3][1], t) * s;
  }
}

// audio thread: L + R at the nearest frame, in 16-bit units, for the stretcher's correlations.
function monoAt(track, x) {
  const i = Math.round(x);
  if (!(i >= 0 && i < track.n)) return 0;
  return track.pcm[2 * i] + track.pcm[2 * i + 1];
}

// Key lock's stretcher (WSOLA): the timeline moves at the deck's rate and each grain reads the
// track at the pitch ratio, so tempo and pitch are apart. A grain starts at the audible place,
// moved by at most SEEK to where its waveform continues the last one's, so a jump is exact and
// the beat stays within SEEK of the timeline.
class Stretcher {
  constructor() {
    this.ref = new Float64Array(OV);
    this.strip = new Float64Array(0);
    this.corr = new Float64Array(0);
    this.at = new Float64Array(OV);
    this.mono = new Float64Array(2 * OV + 2 * SEEK + 64);
    this.monoLo = 0;
    this.tmp = new Float64Array(2);
    this.best = {score: 0, d: 0, any: false};
    this.reset();
  }

  reset() {
    this.on = false;  // a grain runs
    this.gx = 0;
    this.gP = 1;
    this.j = 0;
    this.hasTail = false;
    this.tail = 0;
    this.tailP = 1;
    this.wsD = 0;
  }

  // audio thread: the next output frame for the timeline at `place` into out.
  next(track, place, P, out) {
    if (!this.on || this.j >= HS) this.startGrain(track, place, P);
    const j = this.j;
    readAt(track, this.gx + j * this.gP, out);
    if (this.hasTail && j < OV) {
      const fi = FADE_IN[j];
      readAt(track, this.tail + j * this.tailP, this.tmp);
      out[0] = out[0] * fi + this.tmp[0] * (1 - fi);
      out[1] = out[1] * fi + this.tmp[1] * (1 - fi);
    }
    this.j++;
  }

  // audio thread
  startGrain(track, place, P) {
    if (this.on) {
      this.tail = this.gx + this.j * this.gP;
      this.tailP = this.gP;
      this.hasTail = true;
    }
    const d = this.hasTail ? this.search(track, place, P) : 0;
    this.wsD = d;
    this.gx = P === 1 ? Math.round(place + d) : place + d;
    this.gP = P;
    this.j = 0;
    this.on = true;
  }

  // audio thread: the fine search's frames read once. Frame i of the candidate d is the one
  // nearest place + d + iP, which is at[i] + d when place + iP lies more than 1e-6 from a half
  // frame (below 2^28 frames the sums' own rounding is far smaller); mono holds L + R from frame
  // monoLo on. Answers false when a place is that near a half, or too far out, for the search to
  // round each one itself.
  fineFrames(track, place, P, dLo, dHi) {
    const at = this.at;
    for (let i = 0; i < OV; i++) {
      const x = place + i * P;
      const r = Math.round(x);
      if (!(Math.abs(x - r) < 0.5 - 1e-6) || !(Math.abs(r) < 2 ** 28)) return false;
      at[i] = r;
    }
    const lo = at[0] + dLo;
    const len = at[OV - 1] + dHi - lo + 1;
    if (!(len > 0 && len <= this.mono.length)) return false;
    const mono = this.mono;
    for (let k = 0; k < len; k++)
      mono[k] = monoAt(track, lo + k);
    this.monoLo = lo;
    return true;
  }

  // audio thread: the offset within ±SEEK where the track at `place` best continues the tail:
  // coarse candidates every 4P frames on one decimated strip, then whole frames around the best.
  search(track, place, P) {
    const step = 4 * P;
    const m = Math.floor(OV / 4);
    const ref = this.ref;
    let energy = 0;
    for (let i = 0; i < m; i++) {
      ref[i] = monoAt(track, this.tail + i * step);
      energy += ref[i] * ref[i];
    }
    if (!(energy >= 4 * m)) return 0;
    const K = Math.floor(SEEK / step);
    const len = 2 * K + m;
    if (this.strip.length < len) this.strip = new Float64Array(len);
    if (this.corr.length < 2 * K + 1) this.corr = new Float64Array(2 * K + 1);
    const strip = this.strip;
    for (let s = 0; s < len; s++)
      strip[s] = monoAt(track, place + (s - K) * step);
    const corr = this.corr;
    correlate(ref, strip, m, 2 * K + 1, corr);
    let candEnergy = 0;
    for (let i = 0; i < m; i++)
      candEnergy += strip[i] * strip[i];
    const best = this.best;
    best.any = false;
    for (let k = -K; k <= K; k++) {
      const at = k + K;
      consider(best, corr[at], candEnergy, k * step);
      candEnergy += strip[at + m] * strip[at + m] - strip[at] * strip[at];
    }
    const coarse = Math.round(best.d);
    for (let i = 0; i < OV; i++)
      ref[i] = monoAt(track, this.tail + i * P);
    const reach = Math.ceil(step);
    best.any = false;
    if (this.fineFrames(track, place, P, coarse - reach, coarse + reach)) {
      const at = this.at;
      const mono = this.mono;
      const lo = this.monoLo;
      for (let d = coarse - reach; d <= coarse + reach; d++) {
        if (d < -SEEK || d > SEEK) continue;
        // Two sums of each kind, even and odd frames, so they do not wait on each other.
        let c0 = 0;
        let c1 = 0;
        let e0 = 0;
        let e1 = 0;
        for (let i = 0; i < OV; i += 2) {
          const a = mono[at[i] + d - lo];
          const b = mono[at[i + 1] + d - lo];
          c0 += ref[i] * a;
          c1 += ref[i + 1] * b;
          e0 += a * a;
          e1 += b * b;
        }
        consider(best, c0 + c1, e0 + e1, d);
      }
    } else {
      for (let d = coarse - reach; d <= coarse + reach; d++) {
        if (d < -SEEK || d > SEEK) continue;
        let corr = 0;
        let e = 0;
        for (let i = 0; i < OV; i++) {
          const c = monoAt(track, place + d + i * P);
          corr += ref[i] * c;
          e += c * c;
        }
        consider(best, corr, e, d);
      }
    }
    return best.any ? best.d : 0;
  }
}

// audio thread: out[k] = the sum over i < m of ref[i] × strip[k + i], for k < n, four k at a time.
// The samples are whole numbers and every sum stays below 2^53, so any order gives the same sums.
function correlate(ref, strip, m, n, out) {
  let k = 0;
  for (; k + 3 < n; k += 4) {
    let c0 = 0;
    let c1 = 0;
    let c2 = 0;
    let c3 = 0;
    let a = strip[k];
    let b = strip[k + 1];
    let c = strip[k + 2];
    for (let i = 0; i < m; i++) {
      const r = ref[i];
      const d = strip[k + i + 3];
      c0 += r * a;
      c1 += r * b;
      c2 += r * c;
      c3 += r * d;
      a = b;
      b = c;
      c = d;
    }
    out[k] = c0;
    out[k + 1] = c1;
    out[k + 2] = c2;
    out[k + 3] = c3;
  }
  for (; k < n; k++) {
    let c0 = 0;
    for (let i = 0; i < m; i++)
      c0 += ref[i] * strip[k + i];
    out[k] = c0;
  }
}

// audio thread: takes candidate offset d into best when it scores higher (by more than a relative
// 1e-9 plus 1e-12), or as high and nearer; of two alike waveforms the nearer wins.
function consider(best, corr, energy, d) {
  let score = energy > 0 ? corr / Math.sqrt(energy) : 0;
  score -= 0.3 * Math.abs(score) * (d / SEEK) * (d / SEEK);
  if (!(score === score)) return;
  if (!best.any || score > best.score + 1e-9 * Math.abs(best.score) + 1e-12 ||
      (Math.abs(score - best.score) <= 1e-12 && Math.abs(d) < Math.abs(best.d))) {
    best.score = score;
    best.d = d;
    best.any = true;
  }
}

// A sound carrying on by itself while it fades out under the deck's: its own track, place,
// velocity, pitch ratio and stretcher.
class Ghost {
  constructor() {
    this.on = false;
    this.track = null;
    this.st = null;
    this.x = 0;
    this.v = 0;
    this.P = 1;
    this.N = 16;
    this.K = 0;
    this.G = 0;
  }
}

class BroxDJDeck extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = (options && options.processorOptions) || {};
    this.deck = o.deck === 1 ? 1 : 0;
    this.stopped = false;
    this.fNext = currentFrame;  // the frame the next block starts at
    this.queue = [];
    this.track = null;
    this.gen = 0;
    this.aid = 0;

    // The base: track frame b0 at context frame f0, moving by rate a frame while playing.
    this.playing = false;
    this.b0 = 0;
    this.f0 = 0;
    this.rate = 1;
    this.nom = 1;       // the tempo the DJ asked for, without a lock's trim: what key lock answers
    this.nudgeAcc = 0;  // frames still to add to the base
    // The audible place and its velocity.
    this.p = 0;
    this.v = 0;
    this.mode = FOLLOW;
    // Switches.
    this.slip = false;
    this.force = false;  // slip forced on: the deck is the party's
    this.keyLock = true;
    this.shift = 0;  // semitones
    this.P = 1;      // the pitch ratio of the shift
    this.gridFirst = 0;
    this.gridPer = 0;    // 0: no grid
    this.xfOff = false;  // the loop wraps' crossfade turned off
    // The held loop (lp, lin, lout; the mark of a loop-in press; lsh where it would be playing
    // while something else holds the place) and the roll (ro, rin, rout).
    this.lp = false;
    this.lin = 0;
    this.lout = 0;
    this.mark = false;
    this.lsh = 0;
    this.ro = false;
    this.rin = 0;
    this.rout = 0;
    // The scratch follower's place, velocity and target.
    this.sx = 0;
    this.sv = 0;
    this.sT = 0;
    // The motor: from and to velocities, frames run.
    this.mFrom = 0;
    this.mTo = 0;
    this.mc = 0;
    // Censor, spin and brake: the smoothed velocity; the one-shot's length, frames run and
    // starting velocity.
    this.cv = 0;
    this.perfLen = 0;
    this.perfAt = 0;
    this.perfV0 = 0;
    // Output: the play envelope and its target, the speed gate, stretching or not.
    this.g = 0;
    this.gT = 0;
    this.vg = 1;
    this.ws = false;
    this.st = new Stretcher();
    this.pool = [];
    for (let i = 0; i < GHOSTS; i++)
      this.pool.push(new Stretcher());
    this.ghosts = [];
    for (let i = 0; i < GHOSTS; i++)
      this.ghosts.push(new Ghost());
    this.sound = new Float64Array(2);
    this.ghostSound = new Float64Array(2);
    this.heard = new Float64Array(2);

    this.repCount = 0;
    this.rep = {t: 'rep', deck: this.deck};
    this.port.onmessage = (ev) => this.receive(ev.data);
  }

  // ---- words ----

  receive(w) {
    if (!w || typeof w !== 'object') return;
    if (w.t === 'ping') {
      this.port.postMessage({t: 'pong', id: w.id});
      return;
    }
    if (typeof w.at === 'number' && w.at > this.fNext) {
      const q = this.queue;
      let i = q.length;
      while (i > 0 && q[i - 1].at > w.at)
        i--;
      q.splice(i, 0, w);
      return;
    }
    this.apply(w, this.fNext);
  }

  // audio thread: word w at frame f. A bad word is swallowed: it never stops the deck.
  apply(w, f) {
    try {
      if (this.mode === FOLLOW) {
        this.p = this.base(f);
        this.v = this.playing ? this.rate : 0;
      }
      if (typeof w.aid === 'number' && w.aid > this.aid) this.aid = w.aid;
      switch (w.t) {
        case 'load':
          return this.load(w, f);
        case 'unload':
          return this.unload(f);
        case 'grid':
          this.gridFirst = num(w.first, this.gridFirst);
          this.gridPer = Math.max(0, num(w.per, this.gridPer));
          return;
        case 'play':
          return this.play(!!w.on, f);
        case 'rate':
          return this.setRate(w, f);
        case 'anchor':
          return this.anchor(w, f);
        case 'seek':
          return this.seek(w, f, false);
        case 'seekRel':
          return this.seek(w, f, true);
        case 'jog':
          return this.jog(w, f);
        case 'nudge':
          this.nudgeAcc += num(w.d, 0);
          return;
        case 'censor':
          return this.censor(!!w.on, f);
        case 'loop':
          return this.loopWord(w, f);
        case 'roll':
          return this.roll(w, f);
        case 'spin':
          return this.perform(SPIN, w);
        case 'brake':
          return this.perform(BRAKE, w);
        case 'perfOff':
          if (this.mode === SPIN || this.mode === BRAKE || this.mode === CENSOR)
            this.release('off', f);
          return;
        case 'keylock':
          this.keyLock = bool(w.on, this.keyLock);
          this.shift = clamp(num(w.shift, this.shift), -12, 12);
          this.P = Math.pow(2, this.shift / 12);
          return;
        case 'slip':
          this.slip = bool(w.on, this.slip);
          this.force = bool(w.force, this.force);
          return;
        case 'xfTest':
          this.xfOff = !!w.off;
          return;
        case 'clearQ':
          return this.clearQ(w.tag);
        case 'stop':
          this.stopped = true;
          return;
        default:
      }
    } catch (e) {
      // A word that throws changes what it changed so far and nothing more.
    }
  }

  base(f) { return this.playing ? this.b0 + (f - this.f0) * this.rate : this.b0; }

  reanchor(f) {
    this.b0 = this.base(f);
    this.f0 = f;
  }

  load(w, f) {
    const frames = Math.floor(num(w.frames, 0));
    const pcm = w.pcm;
    const valid =
        frames > 0 && pcm != null && typeof pcm.length === 'number' && pcm.length >= 2 * frames;
    this.ghost(XF_JUMP);
    this.track = valid ? makeTrack(pcm, frames, num(w.gain, 1)) : null;
    if (valid) this.gen = num(w.gen, this.gen);
    this.playing = false;
    this.b0 = 0;
    this.f0 = f;
    this.p = 0;
    this.v = 0;
    this.mode = FOLLOW;
    this.lp = false;
    this.ro = false;
    this.mark = false;
    this.nudgeAcc = 0;
    this.cv = 0;
    this.vg = 1;
    this.g = 0;
    this.gT = 0;
    this.ws = false;
    this.st.reset();
  }

  unload(f) {
    this.ghost(XF_JUMP);
    this.track = null;
    this.reanchor(f);
    this.playing = false;
    this.p = this.b0;
    this.v = 0;
    this.mode = FOLLOW;
    this.lp = false;
    this.ro = false;
    this.g = 0;
    this.gT = 0;
    this.ws = false;
    this.st.reset();
  }

  play(on, f) {
    if (on === this.playing) return;
    this.reanchor(f);
    this.playing = on;
    if (on) {
      this.gT = 1;
    } else if (this.mode === FOLLOW || this.mode === LOOP) {
      this.ghost(XF_JUMP);
      this.g = 0;
      this.gT = 0;
    }
  }

  setRate(w, f) {
    const r = clamp(num(w.rate, this.rate), 0.05, 4);
    this.reanchor(f);
    this.rate = r;
    this.nom = num(w.nom, 0) > 0 ? w.nom : r;
    if (this.mode === MOTOR) this.mTo = this.playing ? r : 0;
  }

  anchor(w, f) {
    const given = num(w.rate, NaN);
    const r = given === given ? clamp(given, 0, 4) : this.rate;
    if (num(w.nom, 0) > 0)
      this.nom = w.nom;
    else if (given === given && r > 0)
      this.nom = r;
    const playing = bool(w.playing, this.playing);
    const was = this.base(f);
    const b0 = num(w.b0, was);
    const nb = playing ? b0 + (f - num(w.f0, f)) * r : b0;
    if (r > 0) this.rate = r;
    this.b0 = nb;
    this.f0 = f;
    if (playing !== this.playing) {
      this.playing = playing;
      if (playing) {
        this.gT = 1;
        if (this.mode === FOLLOW) this.g = 0;
      } else if (this.mode === FOLLOW || this.mode === LOOP) {
        this.ghost(XF_JUMP);
        this.g = 0;
        this.gT = 0;
      }
    } else if (playing && this.mode === FOLLOW && Math.abs(nb - was) > 0.25) {
      this.ghost(Math.min(XF_JUMP, Math.max(16, num(w.xf, XF_JUMP))));
      this.p = nb;
    }
  }

  seek(w, f, relative) {
    const bf = this.base(f);
    let pos;
    if (relative) {
      pos = bf + num(w.d, 0);
    } else {
      pos = num(w.pos, bf);
      const keep = num(w.keep, 0);
      if (keep > 0 && this.playing) {
        const phase = mod(bf - this.gridFirst, keep);
        pos += phase;
        if (keep - phase <= 0.001 * SR) pos -= keep;
      }
    }
    const d = pos - bf;
    const xf = num(w.xf, 0) > 0 ? w.xf : XF_JUMP;
    this.b0 = pos;
    this.f0 = f;
    if (this.mode === SCRATCH) {
      this.ghost(xf);
      this.sx += d;
      this.sT += d;
      this.p += d;
      return;
    }
    this.ro = false;
    if (this.lp) {
      if (relative) {
        this.lin += d;
        this.lout += d;
        this.lsh += d;
      } else if (pos < this.lin || pos >= this.lout) {
        this.lp = false;
      } else {
        this.lsh = pos;
      }
    }
    if (this.mode >= MOTOR) this.cv = 0;
    this.ghost(xf);
    const inLoop = relative && this.lp;
    this.mode = this.lp ? LOOP : FOLLOW;
    this.p = inLoop ? this.p + d : pos;
    if (this.lp) this.lsh = this.p;
    this.vg = 1;
  }

  jog(w, f) {
    if (w.touch === true && this.mode !== SCRATCH && this.track) {
      this.ro = false;
      if (this.lp) this.lsh = this.p;
      this.mode = SCRATCH;
      this.sx = this.p;
      this.sv = this.v;
      this.sT = this.sx + this.sv / HAND_A;
      this.gT = 1;
    }
    const d = num(w.d, 0);
    if (d !== 0 && this.mode === SCRATCH)
      this.sT = clamp(this.sT + d, this.sx - HAND_REACH, this.sx + HAND_REACH);
    if (w.touch === false && this.mode === SCRATCH) this.release('scratch', f);
  }

  censor(on, f) {
    if (on) {
      if (!this.playing || !this.track || this.mode === SCRATCH || this.mode === CENSOR) return;
      this.ro = false;
      if (this.lp) this.lsh = this.p;
      this.mode = CENSOR;
      this.cv = this.v;
    } else if (this.mode === CENSOR) {
      this.release('censor', f);
    }
  }

  perform(kind, w) {
    if (!this.track || !this.playing || this.mode === SCRATCH) return;
    this.perfLen = clamp(num(w.frames, SR), 64, 10 * SR);
    this.ro = false;
    if (this.lp) this.lsh = this.p;
    this.mode = kind;
    this.perfAt = 0;
    this.perfV0 = this.v !== 0 ? this.v : this.rate;
    this.cv = this.v;
  }

  // audio thread: a performance let go at frame f (the frame the audible place now belongs to).
  release(kind, f) {
    const slipBack =
        this.slip || this.force || kind === 'censor' || kind === 'roll' || kind === 'off';
    if (kind === 'scratch' && !slipBack) {
      this.mode = MOTOR;
      this.mFrom = this.v;
      this.mTo = this.playing ? this.rate : 0;
      this.mc = 0;
      return;
    }
    if (slipBack || this.lp) {
      this.ghost(XF_JUMP);
      this.p = this.lp ? this.lsh : this.base(f);
      if (!this.playing) {
        this.g = 0;
        this.gT = 0;
      }
    } else {
      this.b0 = this.p;
      this.f0 = f;
      if (kind === 'spin' || kind === 'brake') {
        this.playing = false;
        this.ghost(XF_JUMP);
        this.g = 0;
        this.gT = 0;
      }
    }
    this.mode = this.lp ? LOOP : FOLLOW;
    this.cv = 0;
    this.vg = 1;
  }

  // audio thread: the motor has brought the platter to speed; the base takes the audible place.
  motorDone(f) {
    this.b0 = this.p;
    this.f0 = f;
    if (!this.playing) {
      this.ghost(XF_JUMP);
      this.g = 0;
      this.gT = 0;
    }
    if (this.lp) this.lsh = this.p;
    this.mode = this.lp ? LOOP : FOLLOW;
    this.vg = 1;
  }

  // ---- loops and the roll ----

  beat() { return this.gridPer > 0 ? this.gridPer : 0.5 * SR; }

  onBeat(x) {
    return this.gridPer > 0 ?
        this.gridFirst + Math.round((x - this.gridFirst) / this.gridPer) * this.gridPer :
        x;
  }

  // The start of a loop of `beats` at x: with q and a grid, x floored to the loop's grid.
  loopStart(x, beats, q) {
    if (!q || this.gridPer <= 0) return x;
    const unit = Math.min(1, beats) * this.gridPer;
    return this.gridFirst + Math.floor((x - this.gridFirst) / unit) * unit;
  }

  // The held loop's word: one of mark "in"/"out", auto (beats), exit, reloop, halve, double,
  // move (frames) or set {in, out} with on and jump; q quantizes to the grid.
  loopWord(w, f) {
    const q = !!w.q;
    if (w.mark === 'in') {
      if (this.lp) this.loopOff(f);
      this.lin = q ? this.onBeat(this.p) : this.p;
      this.mark = true;
    } else if (w.mark === 'out') {
      if (!this.mark && !(this.lout - this.lin > MIN_LOOP)) return;
      const out = q && this.gridPer > 0 ?
          this.lin + Math.max(1, Math.round((this.p - this.lin) / this.gridPer)) * this.gridPer :
          this.p;
      if (!(out - this.lin > MIN_LOOP)) return;
      this.mark = false;
      this.lout = out;
      this.loopOn(false, f);
    } else if (w.auto !== undefined) {
      const beats = clamp(num(w.auto, 4), 1 / 32, 32);
      const start = this.loopStart(this.p, beats, q);
      this.lp = false;
      this.lin = start;
      this.lout = start + beats * this.beat();
      this.loopOn(false, f);
    } else if (w.exit) {
      this.loopOff(f);
    } else if (w.reloop) {
      if (this.lout - this.lin > MIN_LOOP) this.loopOn(true, f);
    } else if (w.halve || w.double) {
      const len = (this.lout - this.lin) * (w.halve ? 0.5 : 2);
      if (!(len >= MIN_LOOP) || !this.track || this.lin + len > this.track.n + SR) return;
      this.lout = this.lin + len;
      if (this.lp && this.lsh >= this.lout) this.lsh = this.lin + mod(this.lsh - this.lin, len);
    } else if (w.move !== undefined) {
      const d = num(w.move, 0);
      this.lin += d;
      this.lout += d;
      if (this.lp && this.mode === LOOP && !this.ro) {
        this.ghost(XF_WRAP);
        this.p += d;
      }
      this.lsh += d;
    } else if (w.set && typeof w.set === 'object') {
      const lin = num(w.set.in, NaN);
      const lout = num(w.set.out, NaN);
      if (!(lout - lin > MIN_LOOP)) return;
      this.lin = lin;
      this.lout = lout;
      this.mark = false;
      if (w.on === true)
        this.loopOn(!!w.jump, f);
      else if (w.on === false)
        this.loopOff(f);
    }
  }

  // audio thread
  loopOn(fromStart, f) {
    const len = this.lout - this.lin;
    if (!(len > MIN_LOOP)) {
      this.lp = false;
      return;
    }
    this.lp = true;
    if (this.mode === FOLLOW) this.mode = LOOP;
    const holds = this.mode === LOOP && !this.ro;
    let to = this.p;
    if (fromStart)
      to = this.lin;
    else if (this.p >= this.lout || this.p < this.lin - XF_WRAP)
      to = this.lin + mod(this.p - this.lin, len);
    if (holds && to !== this.p) {
      this.ghost(XF_WRAP);
      this.p = to;
    }
    this.lsh = to;
  }

  // audio thread
  loopOff(f) {
    if (!this.lp) return;
    this.lp = false;
    if (this.mode !== LOOP || this.ro) return;
    if (this.slip || this.force) {
      this.ghost(XF_JUMP);
      this.p = this.base(f);
    } else {
      this.b0 = this.p;
      this.f0 = f;
    }
    this.mode = FOLLOW;
  }

  // The roll's word: {beats, q}, or {off} (or no beats) to let go.
  roll(w, f) {
    const beats = num(w.beats, 1);
    if (w.off || beats <= 0) {
      if (!this.ro) return;
      this.ro = false;
      if (this.mode === LOOP) this.release('roll', f);
      return;
    }
    if (!this.track || !this.playing || (this.mode !== FOLLOW && this.mode !== LOOP)) return;
    const b = clamp(beats, 1 / 32, 32);
    const len = b * this.beat();
    if (this.ro && Math.abs(this.rout - this.rin - len) <= 0.5) return;
    const start = this.loopStart(this.p, b, !!w.q);
    if (this.lp && this.mode === LOOP && !this.ro) this.lsh = this.p;
    this.ro = true;
    this.rin = start;
    this.rout = start + len;
    this.mode = LOOP;
    if (this.p >= this.rout || this.p < this.rin - XF_WRAP) {
      this.ghost(XF_WRAP);
      this.p = this.rin + mod(this.p - this.rin, len);
    }
  }

  clearQ(tag) {
    const q = this.queue;
    let kept = 0;
    for (let i = 0; i < q.length; i++) {
      if (tag != null && q[i].tag !== tag) q[kept++] = q[i];
    }
    q.length = kept;
  }

  // ---- ghosts ----

  // audio thread: the present sound carries on by itself and fades out over n frames while the
  // deck's sound fades in under it. A jump within another's fade starts its own ghost and never
  // cuts the first one short.
  ghost(n) {
    if (!this.track) return;
    const ghosts = this.ghosts;
    let main = 1;
    for (let i = 0; i < GHOSTS; i++)
      if (ghosts[i].on) main *= fadeWeight(ghosts[i].K, ghosts[i].N);
    const G = this.g * this.vg * main;
    if (!(G > 1e-6)) {
      if (this.ws) this.st.reset();
      return;
    }
    let slot = null;
    for (let i = 0; i < GHOSTS; i++) {
      const gh = ghosts[i];
      if (!gh.on) {
        slot = gh;
        break;
      }
      if (!slot || gh.K / gh.N > slot.K / slot.N) slot = gh;
    }
    if (slot.on) this.endGhost(slot);
    slot.on = true;
    slot.track = this.track;
    slot.x = this.p;
    slot.v = this.v;
    slot.P = this.P;
    slot.N = Math.max(16, Math.round(n));
    slot.K = 0;
    slot.G = G;
    if (this.ws) {
      slot.st = this.st;
      this.st = this.pool.length ? this.pool.pop() : new Stretcher();
      this.st.reset();
    }
  }

  // audio thread
  endGhost(gh) {
    gh.on = false;
    gh.track = null;
    if (gh.st) {
      gh.st.reset();
      if (this.pool.length < GHOSTS) this.pool.push(gh.st);
      gh.st = null;
    }
  }

  // audio thread: the ghosts' sum for one frame into out, advancing each; answers the weight the
  // deck's own sound keeps under them.
  ghostFrame(out) {
    out[0] = 0;
    out[1] = 0;
    let main = 1;
    const s = this.ghostSound;
    for (let i = 0; i < GHOSTS; i++) {
      const gh = this.ghosts[i];
      if (!gh.on) continue;
      const w = fadeWeight(gh.K, gh.N);
      main *= w;
      if (gh.st)
        gh.st.next(gh.track, gh.x, gh.P, s);
      else
        readAt(gh.track, gh.x, s);
      const k = (1 - w) * gh.G;
      out[0] += k * s[0];
      out[1] += k * s[1];
      gh.x += gh.v;
      if (++gh.K >= gh.N) this.endGhost(gh);
    }
    return main;
  }

  // ---- rendering ----

  process(inputs, outputs) {
    if (this.stopped) return false;
    const out = outputs[0];
    const L = out[0];
    const R = out[1] || out[0];
    const n = L.length;
    const f0 = currentFrame;
    if (this.track) {
      this.chooseRenderer();
      for (let i = 0; i < n; i++)
        this.frame(f0 + i, L, R, i);
    } else {
      for (let i = 0; i < n; i++) {
        this.ghostFrame(this.heard);
        L[i] = this.heard[0];
        R[i] = this.heard[1];
      }
      while (this.queue.length && this.queue[0].at < f0 + n) {
        const w = this.queue.shift();
        this.apply(w, w.at);
      }
    }
    this.fNext = f0 + n;
    this.repCount += n;
    if (this.repCount >= REPORT_EVERY) {
      this.repCount -= REPORT_EVERY;
      this.report(f0 + n);
    }
    return true;
  }

  // audio thread: stretching is wanted for a tempo the DJ moved (a lock's trim never counts) or a
  // key shift, with key lock on and the deck playing its timeline.
  chooseRenderer() {
    const want = this.keyLock && (this.mode === FOLLOW || this.mode === LOOP) &&
        (Math.abs(this.nom - 1) > 0.001 || this.shift !== 0);
    if (want === this.ws) return;
    this.ghost(XF_JUMP);
    this.ws = want;
    this.st.reset();
  }

  // audio thread: one output frame at context frame f.
  frame(f, L, R, i) {
    const q = this.queue;
    while (q.length && q[0].at <= f)
      this.apply(q.shift(), f);
    if (!this.track) {
      // A word of this frame unloaded the deck: only its ghosts are left.
      this.ghostFrame(this.heard);
      L[i] = this.heard[0];
      R[i] = this.heard[1];
      return;
    }
    this.nudgeStep();
    if (this.mode === FOLLOW) {
      this.p = this.base(f);
      this.v = this.playing ? this.rate : 0;
    } else if (this.mode === LOOP) {
      this.v = this.playing ? this.rate : 0;
    }
    if (this.mode !== FOLLOW && (this.ro || this.lp)) this.wrap();

    const s = this.sound;
    if (this.g > 0 || this.gT > 0) {
      if (this.ws)
        this.st.next(this.track, this.p, this.P, s);
      else
        readAt(this.track, this.p, s);
      if (this.g < this.gT)
        this.g = Math.min(this.gT, this.g + ENV_STEP);
      else if (this.g > this.gT)
        this.g = Math.max(this.gT, this.g - ENV_STEP);
      const k = this.g * this.vg;
      s[0] *= k;
      s[1] *= k;
    } else {
      s[0] = 0;
      s[1] = 0;
      if (this.ws) this.st.reset();  // silent: the next sound starts a fresh grain where it is
    }
    const h = this.heard;
    const main = this.ghostFrame(h);
    const l = s[0] * main + h[0];
    const r = s[1] * main + h[1];
    // A sample beyond ±8 or not a number would silence every node after this one.
    L[i] = l >= -8 && l <= 8 ? l : 0;
    R[i] = r >= -8 && r <= 8 ? r : 0;

    this.advance(f);
    if (this.mode >= SCRATCH)
      this.vg += GATE_K * (Math.min(1, Math.abs(this.v) / 0.05) - this.vg);
    else
      this.vg = 1;
    if (!(Math.abs(this.p) <= 1e12) || !(Math.abs(this.v) <= 1000)) this.rescue(f + 1);
    if (this.lp && (this.mode !== LOOP || this.ro)) this.shadowStep();
  }

  // audio thread: the nudge drains into the base with an 80 ms time constant.
  nudgeStep() {
    const acc = this.nudgeAcc;
    if (acc === 0) return;
    let step = acc / NUDGE_FRAMES;
    const most = 0.2 * this.rate;
    step = clamp(step, -most, most);
    if (Math.abs(acc) < 0.01) step = acc;
    this.nudgeAcc = acc - step;
    this.b0 += step;
  }

  // audio thread: the loop as heard is [in − X, out − X), so a wrap's crossfade lands on the loop's
  // start and a hand going back and forth wraps only where it crosses the seam.
  wrap() {
    const lin = this.ro ? this.rin : this.lin;
    const lout = this.ro ? this.rout : this.lout;
    const len = lout - lin;
    const X = this.xfOff ? 0 : Math.min(XF_WRAP, len / 4);
    const lo = lin - X;
    const hi = lout - X;
    let to = this.p;
    if (to >= hi)
      to -= (Math.floor((to - hi) / len) + 1) * len;
    else if (to < lo)
      to += Math.ceil((lo - to) / len) * len;
    else
      return;
    if (X > 0) this.ghost(Math.max(16, Math.min(4 * X, X / Math.max(Math.abs(this.v), 0.001))));
    const d = to - this.p;
    this.p = to;
    if (this.mode === SCRATCH) {
      this.sx += d;
      this.sT += d;
    }
  }

  // audio thread: the audible place moves on for the next frame (f + 1).
  advance(f) {
    switch (this.mode) {
      case LOOP:
        this.p += this.v;
        return;
      case SCRATCH: {
        const a = HAND_A;
        this.sv = clamp(this.sv + a * a * (this.sT - this.sx) - 2 * a * this.sv, -4, 4);
        this.sx += this.sv;
        this.p = this.sx;
        this.v = this.sv;
        return;
      }
      case MOTOR:
        this.mc++;
        this.v = this.mFrom + (this.mTo - this.mFrom) * Math.min(1, this.mc / MOTOR_FRAMES);
        this.p += this.v;
        if (this.mc >= MOTOR_FRAMES) this.motorDone(f + 1);
        return;
      case CENSOR:
        this.cv += CV_K * (-this.rate - this.cv);
        this.p += this.cv;
        this.v = this.cv;
        return;
      case SPIN:
      case BRAKE: {
        const u = this.perfAt / this.perfLen;
        const target = this.mode === SPIN ? this.rate * (-2 + 2 * u) : this.perfV0 * (1 - u);
        this.cv += CV_K * (target - this.cv);
        this.p += this.cv;
        this.v = this.cv;
        if (++this.perfAt >= this.perfLen)
          this.release(this.mode === SPIN ? 'spin' : 'brake', f + 1);
        return;
      }
      default:
    }
  }

  // audio thread: an absurd place or velocity goes back to the base at frame f.
  rescue(f) {
    if (!(Math.abs(this.b0) <= 1e12)) {
      this.b0 = 0;
      this.f0 = f;
    }
    const b = this.base(f);
    this.p = b === b ? b : 0;
    this.v = 0;
    this.sx = this.p;
    this.sT = this.p;
    this.sv = 0;
    this.cv = 0;
    this.mode = this.lp ? LOOP : FOLLOW;
  }

  // audio thread: where the held loop would be playing while something else holds the place.
  shadowStep() {
    this.lsh += this.playing ? this.rate : 0;
    if (this.lsh >= this.lout) this.lsh = this.lin + mod(this.lsh - this.lin, this.lout - this.lin);
  }

  // audio thread: the report at frame f, the end of a block (one object, posted as a copy).
  report(f) {
    const r = this.rep;
    const t = this.track;
    r.f = f;
    r.p = this.mode === FOLLOW ? this.base(f) : this.p;
    r.v = this.v;
    r.b0 = this.b0;
    r.f0 = this.f0;
    r.rate = this.rate;
    r.playing = this.playing;
    r.mode = this.mode;
    r.lp = this.lp;
    r.lin = this.lin;
    r.lout = this.lout;
    r.mark = this.mark;
    r.ro = this.ro;
    r.rin = this.rin;
    r.rout = this.rout;
    r.aid = this.aid;
    r.gen = this.gen;
    r.ws = this.ws;
    r.wsD = this.st.wsD;
    r.end = !!t && this.playing && r.p >= t.n;
    r.frames = t ? t.n : 0;
    this.port.postMessage(r);
  }
}

registerProcessor('brox-dj-deck', BroxDJDeck);
