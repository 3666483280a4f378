// The stage frame's ear (window.broxMic): when this PC measures an auto-tune round it records the
// whole round from the microphone on the sound module's own audio context, finds every device's
// chirp burst on the slot grid, and works out each device's correction against its own burst.
'use strict';

(function stageEar() {
  const ENV_RATE = 200;
  const GLOBAL_MS = 2000;
  const TOL_MS = 300;
  const MIN_SCORE = 0.3;
  const SELF_MIN_SCORE = 0.45;
  const DEADBAND_MS = 15;
  const MAX_ADJ_MS = 150;
  const TAIL_MS = 900;
  const PAD_MS = 2500;
  const CHIRP_MS = 180;
  const BURST_MS = 820;
  const CHIRP_AT_MS = [0, 240, 640];
  const CONFIRM_MS = 45;
  const SP_FRAMES = 4096;
  const TAP = 'brox-mic-tap';

  const POLICY_TEXT = 'The stage page is not allowed to use the microphone (the iframe needs allow="microphone").';
  const NO_MIC_TEXT = 'This PC has no microphone Web Audio can open.';

  // ---- detection: plain arithmetic on a recording ----

  const binSamples = (rate) => Math.floor(rate / ENV_RATE);
  const binMs = (rate) => (1000 * binSamples(rate)) / rate;

  function bandPass(x, rate) {
    if (CHIRP_F1 >= rate / 2) return x;
    const dt = 1 / rate;
    const a = (f) => dt / (1 / (2 * Math.PI * f) + dt);
    const aLo = a(1200);
    const aHi = a(CHIRP_F1);
    const out = new Float32Array(x.length);
    let lp1 = 0;
    let lp2 = 0;
    for (let i = 0; i < x.length; i++) {
      lp1 += aLo * (x[i] - lp1);
      lp2 += aHi * (x[i] - lp1 - lp2);
      out[i] = lp2;
    }
    return out;
  }
  const CHIRP_F1 = 3500;

  function envelope(x, rate) {
    const n = binSamples(rate);
    const bins = Math.floor(x.length / n);
    const env = new Float64Array(bins);
    for (let b = 0; b < bins; b++) {
      let s = 0;
      for (let i = b * n; i < (b + 1) * n; i++) s += Math.abs(x[i]);
      env[b] = s / n;
    }
    if (bins < 3) return env;
    const sm = Float64Array.from(env);
    for (let b = 1; b < bins - 1; b++) sm[b] = (env[b - 1] + 2 * env[b] + env[b + 1]) / 4;
    return sm;
  }

  function hann(n) {
    const p = new Float64Array(n);
    for (let i = 0; i < n; i++) p[i] = 0.5 * (1 - Math.cos((2 * Math.PI * i) / n));
    return p;
  }

  function patterns(bin) {
    const one = hann(Math.max(2, Math.round(CHIRP_MS / bin)));
    const burst = new Float64Array(Math.round(BURST_MS / bin) + 2);
    const shape = hann(Math.max(1, Math.round(CHIRP_MS / bin)));
    for (const ms of CHIRP_AT_MS) {
      const at = Math.round(ms / bin);
      for (let i = 0; i < shape.length && at + i < burst.length; i++) burst[at + i] += shape[i];
    }
    return { one, burst };
  }

  // The correlation of the mean-removed pattern with each mean-removed window of the envelope.
  function scores(env, pat) {
    const n = pat.length;
    const len = Math.max(0, env.length - n);
    const out = new Float64Array(len);
    let pm = 0;
    for (const v of pat) pm += v;
    pm /= n;
    const pc = pat.map((v) => v - pm);
    let pe = 0;
    for (const v of pc) pe += v * v;
    for (let t = 0; t < len; t++) {
      let wm = 0;
      for (let i = 0; i < n; i++) wm += env[t + i];
      wm /= n;
      let dot = 0;
      let we = 0;
      for (let i = 0; i < n; i++) {
        const w = env[t + i] - wm;
        dot += w * pc[i];
        we += w * w;
      }
      out[t] = we < 1e-9 || pe <= 0 ? 0 : dot / Math.sqrt(pe * we);
    }
    return out;
  }

  // The first highest score within [lo, hi], or -1 when none is above 0.
  function peakIn(curve, lo, hi) {
    let best = -1;
    for (let t = Math.max(0, lo); t <= Math.min(curve.length - 1, hi); t++)
      if (curve[t] > 0 && (best < 0 || curve[t] > curve[best])) best = t;
    return best;
  }

  function maxIn(curve, lo, hi) {
    let m = -Infinity;
    for (let t = Math.max(0, lo); t <= Math.min(curve.length - 1, hi); t++) m = Math.max(m, curve[t]);
    return m;
  }

  // Finds every slot's burst: per slot {at: ms from its place on the grid, score} or null, and
  // the grid position (ms) as the middle of the heard offsets.
  function detect(samples, rate, nSlots, slotMs, expectMs) {
    const bin = binMs(rate);
    const env = envelope(bandPass(samples, rate), rate);
    const pat = patterns(bin);
    const burst = scores(env, pat.burst);
    const one = scores(env, pat.one);
    const e = Math.round(expectMs / bin);
    const g0 = Math.round(GLOBAL_MS / bin);
    const tol = Math.round(TOL_MS / bin);
    const step = slotMs / bin;
    let bestG = e - g0;
    let bestSum = -Infinity;
    for (let g = e - g0; g <= e + g0; g++) {
      let sum = 0;
      for (let k = 0; k < nSlots; k++) {
        const c = Math.round(g + k * step);
        const m = maxIn(burst, c - tol, c + tol);
        if (m > -Infinity) sum += m;
      }
      if (sum > bestSum) {
        bestSum = sum;
        bestG = g;
      }
    }
    const confirm = Math.max(2, Math.round(CONFIRM_MS / bin));
    const rows = [];
    for (let k = 0; k < nSlots; k++) {
      const c = Math.round(bestG + k * step);
      const p = peakIn(burst, c - tol, c + tol);
      if (p < 0 || burst[p] < MIN_SCORE) {
        rows.push(null);
        continue;
      }
      let ref = p;
      if (p > 0 && p < burst.length - 1) {
        const l = burst[p - 1];
        const r = burst[p + 1];
        const den = l - 2 * burst[p] + r;
        const off = den !== 0 ? (0.5 * (l - r)) / den : 0;
        if (den !== 0 && off > -1 && off < 1) ref = p + off;
      }
      let chirps = 0;
      for (const ms of CHIRP_AT_MS) {
        const at = p + Math.round(ms / bin);
        if (maxIn(one, at - confirm, at + confirm) >= MIN_SCORE) chirps++;
      }
      if (chirps < 2) {
        rows.push(null);
        continue;
      }
      rows.push({ at: ref * bin - k * slotMs, score: burst[p] });
    }
    const heard = rows.filter(Boolean).map((r) => r.at).sort((a, b) => a - b);
    const grid = heard.length ? heard[Math.floor(heard.length / 2)] : null;
    return { rows, grid, bin };
  }

  const pct = (x) => Math.round((x || 0) * 100);

  // The corrections against this PC's own slot, and the report, line by line.
  function corrections(rows, ids, own, names) {
    const adj = {};
    const lines = [];
    const ownRow = rows[own];
    for (let k = 0; k < rows.length; k++) {
      const id = ids[k];
      const name = (names && names[id]) || id;
      const who = name + (k === own ? ' (this PC)' : '');
      if (k === own) {
        if (ownRow) adj[id] = 0;
        lines.push(who + (ownRow ? ': reference ✓' : ': not heard ⚠'));
        continue;
      }
      if (!rows[k] || !ownRow) {
        lines.push(who + ': not heard ⚠');
        continue;
      }
      let ms = Math.round(rows[k].at - ownRow.at);
      if (Math.abs(ms) < DEADBAND_MS) ms = 0;
      if (Math.abs(ms) > MAX_ADJ_MS) {
        lines.push(who + ': not heard ⚠');
        continue;
      }
      adj[id] = ms;
      if (ms === 0) lines.push(who + ': already in sync ✓');
      else lines.push(who + ': was ' + Math.abs(ms) + ' ms ' + (ms > 0 ? 'late' : 'early') + ' → fixed ✓');
    }
    const answered = Object.keys(adj).length;
    const best = Math.max(0, ...rows.filter(Boolean).map((r) => r.score));
    if (answered <= 1) {
      lines.push(
        best < 0.12
          ? 'The microphone picked up almost nothing. Check that the volume is UP on every device, ' +
              'that nothing else is using this PC’s microphone, and that no phone is face-down on a soft surface.'
          : 'Sounds were heard but too faint to measure (best match ' + pct(best) + '%). ' +
              'Bring the devices closer together, turn the volume up, and keep the room quiet for ten seconds.',
      );
    } else {
      lines.push('Run it again to verify — everything should say ✓ in sync. Corrections are remembered on each device.');
    }
    return { adj, report: lines.join('\n') };
  }

  // Why the measurement cannot be used, or '' when it can.
  function judge(rows, own) {
    const heard = rows.filter(Boolean);
    const best = Math.max(0, ...heard.map((r) => r.score));
    if (!rows[own])
      return (
        'This PC could not hear its own chirp, so it has nothing to measure the others against. ' +
        'Check the speakers are not muted and the microphone is not blocked.'
      );
    if (rows[own].score < SELF_MIN_SCORE)
      return (
        'This PC heard its own chirp only faintly (' + pct(rows[own].score) + '%), and every other reading is measured ' +
        'against it — so nothing is reported. Turn this PC’s volume up and keep the room quiet.'
      );
    if (heard.length < 2)
      return (
        'Only this PC was heard (best match ' + pct(best) + '%). Bring the phones closer, ' +
        'turn the volume up, and keep the room quiet for ten seconds.'
      );
    return '';
  }

  // ---- the recording ----

  let busy = false;
  let lastError = '';
  let stopNow = null;
  let granted = null;

  const audio = () => window.broxAudio;
  function blockedByPage() {
    const fp = document.featurePolicy || document.permissionsPolicy;
    try {
      return !!(fp && typeof fp.allowsFeature === 'function' && !fp.allowsFeature('microphone'));
    } catch (e) {
      return false;
    }
  }
  function available() {
    return !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia && audio() && audio().ctx);
  }

  function browserError(e) {
    const name = (e && e.name) || '';
    const msg = String((e && e.message) || '');
    if (name === 'NotAllowedError' || name === 'SecurityError')
      return /policy/i.test(msg)
        ? POLICY_TEXT
        : 'Palimbrosa may not use the microphone here — switch on “🎤 Let this PC listen” first.';
    if (name === 'NotFoundError' || name === 'OverconstrainedError') return 'This PC has no microphone.';
    if (name === 'NotReadableError') return 'Another app is holding this PC’s microphone.';
    return msg || 'Auto-tune could not listen.';
  }

  class Failure extends Error {
    constructor(text, figures) {
      super(text);
      this.figures = figures || {};
    }
  }

  // The capture tap: an audio worklet on the audio thread, or a script processor where none can
  // be had. Calls onChunk(samples, startFrame) and gives back its nodes.
  async function tap(c, source, onChunk) {
    const sink = c.createGain();
    sink.gain.value = 0;
    sink.connect(c.destination);
    if (c.audioWorklet && typeof AudioWorkletNode === 'function') {
      try {
        await c.audioWorklet.addModule('stage/mictap.js');
        // The channel count alone would be ignored ('max' mode): a stereo microphone would reach
        // the tap as two channels, and it reads the first, one side of the room only.
        const node = new AudioWorkletNode(c, TAP, { numberOfInputs: 1, numberOfOutputs: 1, channelCount: 1, channelCountMode: 'explicit' });
        node.port.onmessage = (ev) => onChunk(ev.data.samples, ev.data.frame);
        source.connect(node);
        node.connect(sink);
        return [node, sink];
      } catch (e) {
        // Falls back to the script processor below.
      }
    }
    const sp = c.createScriptProcessor(SP_FRAMES, 1, 1);
    let frame = null;
    sp.onaudioprocess = (ev) => {
      if (frame === null) frame = Math.round(ev.playbackTime * c.sampleRate);
      onChunk(new Float32Array(ev.inputBuffer.getChannelData(0)), frame);
      frame += SP_FRAMES;
    };
    source.connect(sp);
    sp.connect(sink);
    return [sp, sink];
  }

  async function start(t0, slotMs, slots, own, clock, names) {
    if (busy) throw new Failure('A round is already being recorded.');
    if (blockedByPage()) throw new Failure(POLICY_TEXT);
    if (!available()) throw new Failure(NO_MIC_TEXT);
    if (!Array.isArray(slots) || slots.length < 2 || !(own >= 0 && own < slots.length))
      throw new Failure('This PC is not in the round.');
    const c = audio().ctx();
    if (!c) throw new Failure('This PC has no audio device to listen with.');
    busy = true;
    let stream = null;
    let nodes = [];
    const figures = { heard: 0, score: 0, self: 0, lead: 0, hole: 0 };
    try {
      try {
        stream = await navigator.mediaDevices.getUserMedia({
          audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, voiceIsolation: false, channelCount: 1 },
        });
      } catch (e) {
        throw new Failure(browserError(e), figures);
      }
      const track = stream.getAudioTracks()[0];
      granted = track && track.getSettings ? track.getSettings() : {};
      if (granted.echoCancellation === true)
        throw new Failure(
          'The sound server is still cancelling echo on this microphone, which erases this PC’s own chirp. ' +
            'Turn off echo cancellation for this microphone in the sound settings and try again.',
          figures,
        );
      const rate = c.sampleRate;
      await audio().whenRunning();
      const t0c = audio().ctxTimeOf(t0, clock);
      const durMs = slots.length * slotMs + TAIL_MS + PAD_MS;
      const lead = Math.round((t0c - c.currentTime) * 1000);
      figures.lead = lead;
      if (lead < -500) throw new Failure('The microphone took ' + -lead + ' ms too long to open and the round had already started.', figures);
      if (durMs < 1000 || durMs > 40000) throw new Failure('Calibration timing looks wrong — try again.', figures);
      const buf = new Float32Array(Math.ceil((durMs * rate) / 1000));
      let first = null;
      let filled = 0;
      let holes = 0;
      let nextFrame = null;
      const src = c.createMediaStreamSource(stream);
      nodes = [src, ...(await tap(c, src, (chunk, frame) => {
        if (first === null) first = frame;
        if (nextFrame !== null && frame > nextFrame) holes += frame - nextFrame;
        nextFrame = frame + chunk.length;
        const at = frame - first;
        for (let i = 0; i < chunk.length; i++) {
          if (at + i >= 0 && at + i < buf.length) {
            buf[at + i] = chunk[i];
            filled++;
          }
        }
      }))];
      const endAt = t0c + durMs / 1000;
      await new Promise((resolve) => {
        const wait = Math.max(0, (endAt - c.currentTime) * 1000 + 250);
        const timer = setTimeout(resolve, wait);
        stopNow = () => {
          clearTimeout(timer);
          resolve();
        };
      });
      figures.hole = Math.round((holes / rate) * 1000);
      if (first === null || filled < buf.length / 2)
        throw new Failure('The microphone gave no audio — check that the sound server lets Palimbrosa use it.', figures);
      if (figures.hole > 250) throw new Failure('The microphone dropped ' + figures.hole + ' ms of audio — try again with fewer apps open.', figures);
      const expect = (t0c - first / rate) * 1000;
      const found = detect(buf, rate, slots.length, slotMs, expect);
      const heard = found.rows.filter(Boolean);
      figures.heard = heard.length;
      figures.score = Math.max(0, ...heard.map((r) => r.score));
      figures.self = found.rows[own] ? found.rows[own].score : 0;
      figures.rows = found.rows;
      const why = judge(found.rows, own);
      if (why) throw new Failure(why, figures);
      const { adj, report } = corrections(found.rows, slots, own, names);
      return { adj, report, rows: found.rows, rate, n: slots.length, ...figures };
    } finally {
      for (const n of nodes) {
        try {
          n.disconnect();
        } catch (e) {
          // Already apart.
        }
      }
      if (stream) for (const t of stream.getTracks()) t.stop();
      stopNow = null;
      busy = false;
    }
  }

  function rowsMessage(rows) {
    return { m: 'calHeard', at: rows.map((r) => (r ? Math.round(r.at) : null)), sc: rows.map((r) => (r ? r.score : null)) };
  }

  async function round(msg, clock, send) {
    if (!available() || blockedByPage()) {
      send({ m: 'calFail', error: blockedByPage() ? POLICY_TEXT : NO_MIC_TEXT });
      return;
    }
    try {
      const r = await start(msg.t0, msg.slotMs, msg.slots, msg.slot, clock, msg.names);
      send(rowsMessage(r.rows));
      send({ m: 'calAdj', adj: r.adj, heard: r.heard, n: r.n, score: r.score, self: r.self, rate: r.rate, lead: r.lead, hole: r.hole, report: r.report });
    } catch (e) {
      const f = (e && e.figures) || {};
      if (f.rows) send(rowsMessage(f.rows));
      lastError = String((e && e.message) || '') || 'Auto-tune could not listen.';
      send({ m: 'calFail', error: lastError, heard: f.heard || 0, score: f.score || 0, self: f.self || 0, lead: f.lead || 0, hole: f.hole || 0 });
    }
  }

  window.broxMic = {
    available,
    blockedByPage,
    busy: () => busy,
    lastError: () => lastError,
    settings: () => granted,
    start,
    round,
    stop: () => stopNow && stopNow(),
    detect,
    corrections,
    judge,
    binMs,
  };
})();
