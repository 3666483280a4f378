// The measuring worker: a song's length, first and last sound, waveform, loudness, tempo, beat
// grid and key, off the page's main thread. The crate panel posts {id, sr, ch} (one or two
// channel arrays, decoded at 11,025 Hz, transferred) and gets one answer per job, in order:
// {ok: true, id, durMs, firstMs, lastMs, bpm, beatMs, beatPer, peaks, env, envMs, key, keyConf}
// or {ok: false, id, why}.
//
// Levels are read in frames of round(sr / 100) samples; at 11,025 Hz a frame is 110 samples,
// 9.977 ms, and that length is used everywhere (never 10 ms), so tempo and grid come out right.
'use strict';

// fft.js ships as CommonJS: its export lands on this stand-in for the module object. Without
// the library (a build without the page libraries) songs are still measured, without a key.
if (typeof importScripts === 'function') {
  self.module = { exports: {} };
  try {
    importScripts('../fft/fft.js');
  } catch (e) {
    self.module.exports = null;
  }
}

(function scanWorker(root) {
  const SILENCE = 0.00316; // -50 dBFS
  const PEAK_SLICES = 600;
  const ENV_MS = 100;
  const TEMPO_FRAMES = 9000; // 90 s of levels at most
  const TEMPO_MIN_FRAMES = 600; // 6 s
  const ONSET_FRAMES = 10; // the onsets' level window, about 100 ms
  const KEY_N = 8192;
  const KEY_FRAMES = 240;
  const MAJOR = [6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88];
  const MINOR = [6.33, 2.68, 3.52, 5.38, 2.6, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17];

  const clamp01 = (x) => Math.min(1, Math.max(0, x));
  const thousandth = (x) => Math.round(x * 1000) / 1000;
  const tenth = (x) => Math.round(x * 10) / 10;

  function mono(ch) {
    if (ch.length < 2) return ch[0];
    const n = Math.min(ch[0].length, ch[1].length);
    const m = new Float32Array(n);
    for (let i = 0; i < n; i++) m[i] = (ch[0][i] + ch[1][i]) / 2;
    return m;
  }

  function levels(x, per) {
    const count = Math.floor(x.length / per);
    const out = new Float64Array(count);
    for (let k = 0, i = 0; k < count; k++) {
      let s = 0;
      for (const end = i + per; i < end; i++) s += x[i] * x[i];
      out[k] = Math.sqrt(s / per);
    }
    return out;
  }

  function peaks(x) {
    const out = new Uint8Array(PEAK_SLICES);
    const slice = new Float64Array(PEAK_SLICES);
    let top = 1e-9;
    for (let s = 0; s < PEAK_SLICES; s++) {
      let m = 0;
      const end = Math.floor(((s + 1) * x.length) / PEAK_SLICES);
      for (let i = Math.floor((s * x.length) / PEAK_SLICES); i < end; i++) {
        const a = Math.abs(x[i]);
        if (a > m) m = a;
      }
      slice[s] = m;
      if (m > top) top = m;
    }
    for (let s = 0; s < PEAK_SLICES; s++) out[s] = Math.round((slice[s] / top) * 255);
    return out;
  }

  // One byte per 100 ms: the level against the song's 95th percentile, smoothed by neighbours.
  function envelope(lv) {
    const per = ENV_MS / 10;
    const count = Math.ceil(lv.length / per);
    const means = new Float64Array(count);
    for (let g = 0; g < count; g++) {
      let s = 0;
      const end = Math.min(lv.length, (g + 1) * per);
      for (let k = g * per; k < end; k++) s += lv[k];
      means[g] = s / (end - g * per);
    }
    const sorted = Array.from(means).sort((a, b) => a - b);
    const p95 = sorted[Math.floor(count * 0.95)] || 1e-6;
    const out = new Uint8Array(count);
    for (let g = 0; g < count; g++) {
      const from = Math.max(0, g - 1);
      const to = Math.min(count - 1, g + 1);
      let s = 0;
      for (let k = from; k <= to; k++) s += means[k];
      out[g] = Math.round(Math.min(1, s / (to - from + 1) / p95) * 255);
    }
    return out;
  }

  // The rise of the log level from frame to frame, less its mean. The level here is the power
  // of the last ONSET_FRAMES frames, not of the frame alone: over 10 ms, two low notes beating
  // against each other (or a bass note's own cycle) make the level rise and fall from frame to
  // frame, and those ripples outweighed the beat (a 128 BPM song over a held bass chord read as
  // 118). The window ends at its frame, so a hit still rises on the frame it lands in.
  function onsets(lv) {
    const m = Math.min(lv.length, TEMPO_FRAMES);
    const level = new Float64Array(m);
    let power = 0;
    for (let t = 0; t < m; t++) {
      power += lv[t] * lv[t];
      if (t >= ONSET_FRAMES) power -= lv[t - ONSET_FRAMES] * lv[t - ONSET_FRAMES];
      level[t] = Math.sqrt(Math.max(0, power) / Math.min(t + 1, ONSET_FRAMES));
    }
    const on = new Float64Array(m);
    let sum = 0;
    for (let t = 1; t < m; t++) {
      on[t] = Math.max(0, Math.log(level[t] + 0.0001) - Math.log(level[t - 1] + 0.0001));
      sum += on[t];
    }
    const mean = sum / m;
    for (let t = 0; t < m; t++) on[t] -= mean;
    return on;
  }

  // Lag in frames (with its parabolic refinement), or 0 when no tempo stands out.
  function tempoLag(on) {
    const ac = new Float64Array(122);
    for (let lag = 24; lag <= 121; lag++) {
      let s = 0;
      for (let t = lag; t < on.length; t++) s += on[t] * on[t - lag];
      ac[lag] = s;
    }
    let best = 0;
    let bestScore = 0;
    for (let lag = 25; lag <= 120; lag++) {
      const bpm = 6000 / lag;
      const score = ac[lag] * Math.exp(-0.5 * (Math.log2(bpm / 120) / 0.9) ** 2);
      if (score > bestScore) {
        bestScore = score;
        best = lag;
      }
    }
    if (!best) return 0;
    const [y0, y1, y2] = [ac[best - 1], ac[best], ac[best + 1]];
    const bend = y0 - 2 * y1 + y2;
    const shift = bend < 0 ? Math.max(-0.5, Math.min(0.5, (0.5 * (y0 - y2)) / bend)) : 0;
    return best + shift;
  }

  // The grid's period and phase (in frames) near a tempo: the comb that sums the most onsets.
  function grid(on, period0) {
    const m = on.length;
    const at = (x) => {
      if (x <= 0) return on[0];
      const i = Math.floor(x);
      if (i >= m) return 0;
      const f = x - i;
      return on[i] * (1 - f) + (i + 1 < m ? on[i + 1] : 0) * f;
    };
    const comb = (p, phase) => {
      let s = 0;
      for (let t = phase; t < m - 1; t += p) s += at(t) + 0.5 * (at(t - 1) + at(t + 1));
      return s;
    };
    const bestPhase = (p) => {
      let phase = 0;
      let score = -Infinity;
      for (let k = 0; k * 0.25 < p; k++) {
        const s = comb(p, k * 0.25);
        if (s > score) {
          score = s;
          phase = k * 0.25;
        }
      }
      return { phase, score };
    };
    let best = { p: 0, phase: 0, score: -Infinity };
    const search = (from, to, step) => {
      const steps = Math.round((to - from) / step);
      for (let k = 0; k <= steps; k++) {
        const p = from + k * step;
        const got = bestPhase(p);
        if (got.score > best.score) best = { p, ...got };
      }
    };
    search(0.994 * period0, 1.006 * period0, 0.01);
    const coarse = best.p;
    search(coarse - 0.01, coarse + 0.01, 0.001);
    return best;
  }

  // The key by the Krumhansl-Kessler profiles over the song's chroma: {key, keyConf}.
  const keyTables = { sr: 0, hann: null, bins: null };
  function keyOf(x, sr, firstMs, lastMs, FFT) {
    const n = x.length;
    const none = { key: -1, keyConf: 0 };
    if (n < 2 * KEY_N || typeof FFT !== 'function') return none;
    if (keyTables.sr !== sr) {
      const hann = new Float64Array(KEY_N);
      for (let i = 0; i < KEY_N; i++) hann[i] = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (KEY_N - 1));
      const bins = [];
      for (let k = Math.ceil((100 * KEY_N) / sr); k <= Math.min(KEY_N / 2 - 1, Math.floor((2100 * KEY_N) / sr)); k++) {
        const pitch = 69 + 12 * Math.log2((k * sr) / KEY_N / 440);
        const semi = Math.round(pitch);
        const weight = 1 - 2 * Math.abs(pitch - semi);
        if (weight > 0) bins.push({ k, pc: ((semi % 12) + 12) % 12, weight });
      }
      Object.assign(keyTables, { sr, hann, bins, fft: new FFT(KEY_N) });
    }
    let from = Math.floor((firstMs / 1000) * sr);
    let to = Math.min(n - KEY_N, Math.floor((lastMs / 1000) * sr) - KEY_N);
    if (to < from) [from, to] = [0, n - KEY_N];
    const count = Math.min(KEY_FRAMES, Math.floor((to - from) / 4096) + 1);
    const { hann, bins, fft } = keyTables;
    const frame = new Float64Array(KEY_N);
    const spectrum = fft.createComplexArray();
    const chroma = new Float64Array(12);
    let votes = 0;
    for (let f = 0; f < count; f++) {
      const start = count > 1 ? Math.floor(from + (f * (to - from)) / (count - 1)) : from;
      let power = 0;
      for (let i = 0; i < KEY_N; i++) {
        const v = x[start + i];
        power += v * v;
        frame[i] = v * hann[i];
      }
      if (Math.sqrt(power / KEY_N) < SILENCE) continue;
      fft.realTransform(spectrum, frame);
      const sums = new Float64Array(12);
      let total = 0;
      for (const b of bins) {
        const re = spectrum[2 * b.k];
        const im = spectrum[2 * b.k + 1];
        const w = Math.sqrt(re * re + im * im) * b.weight;
        sums[b.pc] += w;
        total += w;
      }
      if (!(total > 0)) continue;
      for (let c = 0; c < 12; c++) chroma[c] += sums[c] / total;
      votes++;
    }
    if (!votes) return none;
    const pearson = (profile, t) => {
      let mx = 0;
      let my = 0;
      for (let i = 0; i < 12; i++) {
        mx += chroma[(i + t) % 12];
        my += profile[i];
      }
      mx /= 12;
      my /= 12;
      let sxy = 0;
      let sxx = 0;
      let syy = 0;
      for (let i = 0; i < 12; i++) {
        const dx = chroma[(i + t) % 12] - mx;
        const dy = profile[i] - my;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
      }
      return sxx > 0 && syy > 0 ? sxy / Math.sqrt(sxx * syy) : 0;
    };
    let key = -1;
    let best = -Infinity;
    let second = -Infinity;
    for (const [profile, base] of [[MAJOR, 0], [MINOR, 12]]) {
      for (let t = 0; t < 12; t++) {
        const r = pearson(profile, t);
        if (r > best) {
          second = best;
          best = r;
          key = base + t;
        } else if (r > second) second = r;
      }
    }
    if (!(best > 0)) return none;
    return { key, keyConf: thousandth(clamp01((best - second) / 0.12) * clamp01((best - 0.3) / 0.4)) };
  }

  // The measure of one job's decoded channels.
  function measure(job, FFT) {
    const sr = job.sr;
    if (!(sr > 0) || !Array.isArray(job.ch) || !job.ch.length) return { ok: false, id: job.id, why: 'nothing decoded' };
    const x = mono(job.ch);
    const n = x.length;
    const durMs = Math.round((n / sr) * 1000);
    const per = Math.max(1, Math.round((sr * 10) / 1000));
    const frameMs = (per / sr) * 1000;
    const lv = levels(x, per);

    let first = -1;
    let last = -1;
    for (let k = 0; k < lv.length; k++) {
      if (lv[k] < SILENCE) continue;
      if (first < 0) first = k;
      last = k;
    }
    const firstMs = first < 0 ? 0 : Math.round(Math.max(0, first * frameMs - 20));
    const lastMs = first < 0 ? durMs : Math.round(Math.min(durMs, (last + 1) * frameMs + 50));

    let bpm = 0;
    let beatMs = -1;
    let beatPer = 0;
    if (Math.min(lv.length, TEMPO_FRAMES) >= TEMPO_MIN_FRAMES) {
      const on = onsets(lv);
      const lag = tempoLag(on);
      if (lag > 0) {
        const g = grid(on, 60000 / tenth(60000 / (lag * frameMs)) / frameMs);
        const beat = g.p * frameMs;
        let at = g.phase * frameMs;
        if (at < firstMs - 30) at += Math.ceil((firstMs - 30 - at) / beat) * beat;
        beatPer = thousandth(beat);
        beatMs = Math.round(at);
        bpm = tenth(60000 / beatPer);
      }
    }
    const { key, keyConf } = keyOf(x, sr, firstMs, lastMs, FFT);
    return { ok: true, id: job.id, durMs, firstMs, lastMs, bpm, beatMs, beatPer, peaks: peaks(x), env: envelope(lv), envMs: ENV_MS, key, keyConf };
  }

  if (typeof importScripts === 'function') {
    const FFT = root.module.exports;
    root.onmessage = (e) => {
      const job = e.data || {};
      let answer;
      try {
        answer = measure(job, FFT);
      } catch (err) {
        answer = { ok: false, id: job.id, why: String((err && err.message) || err) };
      }
      root.postMessage(answer);
    };
  } else if (typeof module === 'object' && module.exports) {
    module.exports = { measure };
  }
})(typeof self !== 'undefined' ? self : globalThis);
