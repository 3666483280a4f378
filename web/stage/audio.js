// The stage frame's sound module (window.broxAudio): this PC's chirp burst in its slot of an
// auto-tune round, the test-beep grid on the party clock, and the watch of the output's latency.
// Phones play the same waveforms, so a PC is measured exactly like a phone.
'use strict';

(function stageAudio() {
  const CHIRP_S = 0.18;
  const CHIRP_F0 = 1200;
  const CHIRP_F1 = 3500;
  const CHIRP_GAIN = 0.85;
  const BURST_MS = 820;
  const CHIRP_AT_MS = [0, 240, 640];
  const BEEP_TRACK_S = 30;
  const BEEP_HZ = 1000;
  const BEEP_S = 0.04;
  const BEEP_FADE_S = 0.004;
  const BEEP_GAIN = 0.6;
  const WATCH_EVERY_MS = 5000;
  const WATCH_MOVE_MS = 15;
  const DEVICE_SETTLE_MS = 1200;
  const CLOCK_WAIT_MS = 3000;
  const CLOCK_SETTLE_MS = 600;
  const SCHEDULE_AHEAD_MS = 150;
  const CLOCK_LOOK_MS = 10;

  // One chirp of round(rate x 0.18) samples: a linear sweep under a Hann window.
  function chirpSamples(rate) {
    const len = Math.round(rate * CHIRP_S);
    const out = new Float32Array(len);
    const k = (CHIRP_F1 - CHIRP_F0) / (2 * CHIRP_S);
    for (let i = 0; i < len; i++) {
      const t = i / rate;
      const w = 0.5 * (1 - Math.cos((2 * Math.PI * i) / (len - 1)));
      out[i] = Math.sin(2 * Math.PI * (CHIRP_F0 * t + k * t * t)) * w * CHIRP_GAIN;
    }
    return out;
  }

  // The burst: three chirps at 0, 240 and 640 ms in round(rate x 0.82) samples.
  function burstSamples(rate) {
    const out = new Float32Array(Math.round((rate * BURST_MS) / 1000));
    const c = chirpSamples(rate);
    for (const ms of CHIRP_AT_MS) {
      const at = Math.round((rate * ms) / 1000);
      for (let i = 0; i < c.length && at + i < out.length; i++) out[at + i] += c[i];
    }
    return out;
  }

  // 30 s of 40 ms tones of 1000 Hz every half second, with 4 ms linear fades.
  function beepSamples(rate) {
    const out = new Float32Array(Math.round(rate * BEEP_TRACK_S));
    const every = Math.round(rate / 2);
    const len = Math.round(rate * BEEP_S);
    const fade = Math.round(rate * BEEP_FADE_S);
    for (let start = 0; start < out.length; start += every) {
      for (let i = 0; i < len && start + i < out.length; i++) {
        let g = BEEP_GAIN;
        if (i < fade) g *= i / fade;
        else if (i >= len - fade) g *= (len - 1 - i) / fade;
        out[start + i] = Math.sin((2 * Math.PI * BEEP_HZ * i) / rate) * g;
      }
    }
    return out;
  }

  let ctx = null;
  function context() {
    if (!ctx) {
      const AC = window.AudioContext || window.webkitAudioContext;
      if (!AC) return null;
      try {
        ctx = new AC({ latencyHint: 'interactive', sampleRate: 44100 });
      } catch (e) {
        ctx = new AC({ latencyHint: 'interactive' });
      }
    }
    if (ctx.state === 'suspended') ctx.resume().catch(() => {});
    return ctx;
  }

  // A context just made has no output clock yet: its time stands still and its timestamps read 0
  // until the sound server has opened its stream, which can take half a second, and its first
  // readings after that still put a sound some 10 ms late. A moment mapped before the clock runs
  // lands late by the whole opening, so a burst or a beep waits for the clock, and for it to
  // settle while there is time.
  let runningSince = 0;
  function clockRunning(c) {
    if (c.state !== 'running' || !(c.currentTime > 0)) return false;
    const ts = typeof c.getOutputTimestamp === 'function' ? c.getOutputTimestamp() : null;
    if (ts && !(ts.performanceTime > 0)) return false;
    if (!runningSince) runningSince = performance.now();
    return true;
  }
  function clockSettled(c) {
    return clockRunning(c) && performance.now() - runningSince >= CLOCK_SETTLE_MS;
  }
  // Whether a sound due at page instant `byPage` may be mapped now: the clock runs, and has
  // settled unless that instant is already near.
  function clockReady(c, byPage) {
    return performance.now() < byPage ? clockSettled(c) : clockRunning(c);
  }

  // Resolves with the context once its output clock runs (settled too when `settle`, unless the
  // page clock reaches `byPage` first), or after CLOCK_WAIT_MS with the context as it is; null
  // when this PC has no Web Audio.
  function whenRunning(settle = false, byPage = Infinity) {
    const c = context();
    if (!c) return Promise.resolve(null);
    const since = performance.now();
    return new Promise((resolve) => {
      const look = () => {
        if (clockReady(c, settle ? byPage : -Infinity) || performance.now() - since > CLOCK_WAIT_MS) resolve(c);
        else setTimeout(look, CLOCK_LOOK_MS);
      };
      look();
    });
  }

  // The page-clock instant of a host-clock instant.
  function pageTimeOf(hostMs, clock) {
    return hostMs - (clock.hostOff || 0) - (clock.pageToGo || 0);
  }

  // The context time at which a host-clock instant leaves the speaker.
  function ctxTimeOf(hostMs, clock) {
    const c = context();
    const target = pageTimeOf(hostMs, clock);
    const ts = typeof c.getOutputTimestamp === 'function' ? c.getOutputTimestamp() : null;
    if (ts && ts.performanceTime > 0) return ts.contextTime + (target - ts.performanceTime) / 1000;
    return c.currentTime + (target - performance.now()) / 1000 - ((c.baseLatency || 0) + (c.outputLatency || 0));
  }

  function buffer(samples) {
    const c = context();
    const b = c.createBuffer(1, samples.length, c.sampleRate);
    b.copyToChannel(samples, 0);
    return b;
  }

  let chirpNode = null;
  let beepNode = null;
  // Raised by every chirp, beep and stop, so a sound still waiting for the output clock is
  // dropped once something newer was asked.
  let chirpAsk = 0;
  let beepAsk = 0;
  function stopNode(n) {
    try {
      if (n) n.stop();
    } catch (e) {
      // Already stopped.
    }
  }

  // Runs `play` now when the output clock has settled, else once it has (or once the sound's
  // page instant `atPage` is near), unless asked anew meanwhile.
  function onClock(c, asked, current, atPage, play) {
    const byPage = atPage - SCHEDULE_AHEAD_MS;
    if (clockReady(c, byPage)) return play();
    whenRunning(true, byPage).then(() => {
      if (asked === current()) play();
    });
    return true;
  }

  function chirp(t0, slot, slotMs, nudge, clock) {
    if (!(slot >= 0)) return false;
    const c = context();
    if (!c) throw new Error('this PC has no Web Audio');
    stopNode(chirpNode);
    chirpNode = null;
    const asked = ++chirpAsk;
    const hostMs = t0 + slot * slotMs - (nudge || 0);
    const atPage = pageTimeOf(hostMs, clock);
    // A moment that has passed would put the burst where another device's slot is.
    if (atPage < performance.now()) return false;
    return onClock(c, asked, () => chirpAsk, atPage, () => {
      const at = ctxTimeOf(hostMs, clock);
      if (at < c.currentTime) return false;
      const src = c.createBufferSource();
      src.buffer = buffer(burstSamples(c.sampleRate));
      src.connect(c.destination);
      src.start(at);
      chirpNode = src;
      return true;
    });
  }

  function beep(on, t0, nudge, clock) {
    stopNode(beepNode);
    beepNode = null;
    const asked = ++beepAsk;
    if (!on) return;
    const c = context();
    if (!c) return;
    const hostMs = t0 - (nudge || 0);
    onClock(c, asked, () => beepAsk, pageTimeOf(hostMs, clock), () => {
      const src = c.createBufferSource();
      src.buffer = buffer(beepSamples(c.sampleRate));
      src.connect(c.destination);
      const at = ctxTimeOf(hostMs, clock);
      // Late: start now, that far into the track, so this PC lands on the party's grid.
      if (at < c.currentTime) src.start(c.currentTime, Math.min(29, c.currentTime - at));
      else src.start(at);
      beepNode = src;
    });
  }

  function latency() {
    const c = ctx;
    if (!c) return { ms: 0, baseMs: 0, outMs: 0, rate: 0, ready: false };
    const baseMs = (c.baseLatency || 0) * 1000;
    const outMs = (c.outputLatency || 0) * 1000;
    return { ms: baseMs + outMs, baseMs, outMs, rate: c.sampleRate, ready: c.state === 'running' && baseMs + outMs > 0 };
  }

  let lastMs = null;
  function report(send, why, always) {
    const l = latency();
    if (!l.ready) return;
    if (!always && lastMs !== null && Math.abs(l.ms - lastMs) < WATCH_MOVE_MS) return;
    lastMs = l.ms;
    send({ m: 'audioPath', ms: Math.round(l.ms), baseMs: Math.round(l.baseMs), outMs: Math.round(l.outMs), rate: l.rate, why });
  }

  let watching = false;
  function watchLatency(send) {
    if (watching) return;
    watching = true;
    setInterval(() => report(send, 'steady', lastMs === null), WATCH_EVERY_MS);
    const md = navigator.mediaDevices;
    if (md && typeof md.addEventListener === 'function') {
      md.addEventListener('devicechange', () => setTimeout(() => report(send, 'device changed', true), DEVICE_SETTLE_MS));
    }
  }

  window.broxAudio = {
    chirp,
    beep,
    stop() {
      chirpAsk++;
      beepAsk++;
      stopNode(chirpNode);
      stopNode(beepNode);
      chirpNode = beepNode = null;
    },
    latency,
    latencyMs: () => latency().ms,
    watchLatency,
    ctx: context,
    warm: () => void context(),
    ctxTimeOf,
    whenRunning,
    chirpSamples,
    burstSamples,
    beepSamples,
  };
})();
