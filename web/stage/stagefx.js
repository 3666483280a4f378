// The stage page's DJ effects engine `_fx`: one audio graph of the platform's own nodes that plays
// the DJ set's effects on this PC's sound of a shared music file, at the same party instants as
// every other device. Two decks (elements "vfx" and "vfxB"), each with a channel strip, feed one
// effects bus, a limiter and the speakers; nothing is computed per sample in script.
//
// Timing: H is this PC's own offset (how far ahead of the party the page engine drives its
// music), L the route's latency (the context's base and output latency plus the limiter's
// look-ahead). A change meant for a party instant inMs from now is scheduled at
// now + max(0, min(2000, inMs) − (L + H)). A routed element is kept ahead of the party by L less
// half the context's base latency, so the page engine never sees the route: the graph pulls an
// element's sound a render callback at a time and the element's clock steps with those pulls, so
// read at any instant it trails the sound already handed to the graph by about half the base
// latency (measured on a sound server at base latencies of 10 to 41 ms), and an element kept the
// whole L ahead sounds that much early. Its place is read back on the output stamp instead
// (`heardSec`), where that trail does not wobble with the instant of the reading. The platform
// reads its output latency in coarse steps and flicks between neighbouring ones while the device
// stays put, so L takes the median of the recent readings: a flick moves nothing, a change that
// lasts half the window moves L.
//
// The file player (the facade's DJ parts) binds itself with `bind({player})`; the bridge binds
// the page's sends and the engine's offset. Loaded before videoengine.js.
'use strict';

const _fx = (function stageFx() {
  const FX_KEPT = ['lpf', 'hpf', 'crush', 'flange', 'echo', 'rev', 'gate', 'eqlo', 'eqmid', 'eqhi', 'phaser'];
  const MOMENTS = ['roll', 'spin', 'riser'];
  const LIM_LOOKAHEAD_MS = 6;
  const LAT_POLL_MS = 250;
  const LAT_READS = 32; // the readings L is the median of: 8 s of them while the route is awake
  const GRID_MAX_S = 0.05; // a longer render buffer is no grid to plan a start on
  const RENDER_QUANTUM = 128; // frames the graph renders at a time, within a buffer
  const EL_AHEAD_BASE = 0.5; // of the base latency: how far a routed element's clock trails its sound
  const METER_TICK_MS = 50;
  const WAKE_WAIT_MS = 1000;
  // A blend's curves are laid on the context's clock; a render that stalls or skips moves that
  // clock against the page's, and curves already laid would sound that much off the bar line.
  // Its output stamp ties the two within a fraction of a millisecond from one read to the next.
  const BLEND_WATCH_MS = 50;
  const BLEND_SLIP_SEC = 0.002;
  // How far ahead of the context's clock a change is laid: past the render buffers in flight.
  const LAY_AHEAD_SEC = 0.031;
  const EQ_BAND = { eqlo: 'lo', eqmid: 'mid', eqhi: 'hi' };
  // The Linkwitz–Riley crossovers: each side two fourth-order Butterworth filters in series.
  const BUTTER_Q = [0.5411961001461969, 1.3065629648763766];
  const LIM = { threshold: -2, ratio: 20 };

  const hooks = { player: null, send: null, log: null, offsetMs: null };
  const st = {
    ctx: null,
    g: null, // the graph's nodes, made once
    cur: new Map(), // name -> {v, div, bpm}: the song's kept effects
    song: '',
    bookedFor: '', // the song the booking is for; '' before any song
    stateSeq: null,
    stateFile: false,
    prepOn: false,
    Lms: 0,
    elMs: 0, // how far ahead of the party a routed element runs: L less what its clock trails by
    outReads: [], // the output's latest latency readings, ms
    outMs: 0, // the output's delay after the graph, held from those readings (heldOut)
    latHeldTill: 0, // until then (page clock) a mix holds L where it is
    limMs: null,
    latTold: null,
    broken: false,
    played: false,
    elementFails: 0,
    decks: [null, null],
    active: -1,
    gate: null,
    phaser: null,
    meterOn: false,
    meterTimer: 0,
    meterTimes: [],
    latTimer: 0,
    sleepTimer: 0,
    shOn: false,
    mixInto: null, // the song a blended mix brought in and its bar line plus one beat
    spinning: null, // {t, end, endP, timer}
    riser: null, // {source, gain, end, endP, div, t0}
    rolling: null, // {d: the repeated length in s, t: its start}
    rollToldAt: -Infinity,
    fedId: '', // the song the looper has heard since fedFrom (context time)
    fedFrom: 0,
    ringTill: 0, // until when a let-go riser still sounds (page clock)
    blends: [], // a mix's fade curves on the strips: {i, param, fall, B, a, d}
    blendTimer: 0,
  };

  const guard = (fn) => {
    try {
      return fn();
    } catch (e) {
      return undefined;
    }
  };
  const finite = (x) => typeof x === 'number' && Number.isFinite(x);
  const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));
  const log = (line) => guard(() => hooks.log(line));
  const send = (msg) => guard(() => hooks.send(msg));
  const ask = (name, ...args) => guard(() => hooks.player && hooks.player[name] && hooks.player[name](...args));
  const beatSec = (bpm) => (bpm >= 40 && bpm <= 250 ? 60 / bpm : 0.5);
  const offsetMs = () => {
    const h = guard(() => hooks.offsetMs());
    return finite(h) ? h : 0;
  };
  const lead = () => (st.Lms + offsetMs()) / 1000;
  // The context's time of a party instant inMs from now, as this PC plays it.
  const at = (inMs) => st.ctx.currentTime + Math.max(0, Math.min(2000, finite(inMs) ? inMs : 0) / 1000 - lead());
  const running = () => st.ctx && st.ctx.state === 'running';

  // ---- the graph ----

  function broke(why, reason) {
    if (st.broken) return;
    st.broken = true;
    log('🎚 the DJ effects cannot play on this PC (' + reason + ') — the file plays without them');
    send({ m: 'djfxState', ok: false, why });
  }

  const dbQ = (q) => 20 * Math.log10(q);
  function biquad(type, hz, q) {
    const f = st.ctx.createBiquadFilter();
    f.type = type;
    f.frequency.value = hz;
    f.Q.value = type === 'lowpass' || type === 'highpass' ? dbQ(q) : q;
    return f;
  }
  function chain(nodes) {
    for (let i = 1; i < nodes.length; i++) nodes[i - 1].connect(nodes[i]);
    return { first: nodes[0], last: nodes[nodes.length - 1] };
  }
  // Two fourth-order Butterworth sections in series: an eighth-order Linkwitz–Riley side.
  const lr = (type, hz) => chain([0, 1].flatMap(() => BUTTER_Q.map((q) => biquad(type, hz, q))));
  const gain = (v) => {
    const g = st.ctx.createGain();
    g.gain.value = v;
    return g;
  };
  function delay(max, sec) {
    const d = st.ctx.createDelay(max);
    d.delayTime.value = sec;
    return d;
  }

  // Noise decaying as (1 − i/len)³: the reverb's impulse.
  function impulse(sec) {
    const c = st.ctx;
    const len = Math.round(sec * c.sampleRate);
    const b = c.createBuffer(2, len, c.sampleRate);
    for (let ch = 0; ch < 2; ch++) {
      const d = b.getChannelData(ch);
      for (let i = 0; i < len; i++) d[i] = (Math.random() * 2 - 1) * (1 - i / len) ** 3;
    }
    return b;
  }

  function makeGraph() {
    const c = st.ctx;
    const g = {};
    g.input = gain(1);
    g.lpf = biquad('lowpass', 22000, 0.9);
    g.hpf = biquad('highpass', 10, 0.9);
    g.crush = c.createWaveShaper();
    g.crush.oversample = 'none';
    // The flanger: the dry path plus a delay that an oscillator sweeps.
    g.flIn = gain(1);
    g.flOut = gain(1);
    g.flDelay = delay(0.1, 0.004);
    g.flWet = gain(0);
    g.flFb = gain(0);
    g.flOsc = c.createOscillator();
    g.flOsc.frequency.value = 0.25;
    g.flDepth = gain(0.0025);
    g.flOsc.connect(g.flDepth).connect(g.flDelay.delayTime);
    g.flOsc.start();
    g.flIn.connect(g.flOut);
    g.flIn.connect(g.flDelay);
    g.flDelay.connect(g.flWet).connect(g.flOut);
    g.flDelay.connect(g.flFb).connect(g.flDelay);
    // The phaser: four all-pass stages whose frequency a sine sweeps; dry and wet.
    g.phIn = gain(1);
    g.phOut = gain(1);
    g.phDry = gain(1);
    g.phWet = gain(0);
    g.phDepth = gain(0);
    g.phStages = [0, 1, 2, 3].map(() => biquad('allpass', 700, 0.6));
    chain(g.phStages);
    for (const s of g.phStages) g.phDepth.connect(s.frequency);
    g.phIn.connect(g.phDry).connect(g.phOut);
    g.phIn.connect(g.phStages[0]);
    g.phStages[3].connect(g.phWet).connect(g.phOut);
    // The gate: a gain whose level a square oscillator moves through its depth.
    g.gate = gain(1);
    g.gateDepth = gain(0);
    g.gateDepth.connect(g.gate.gain);
    g.pre = gain(1);
    chain([g.input, g.lpf, g.hpf, g.crush, g.flIn]);
    g.flOut.connect(g.phIn);
    g.phOut.connect(g.gate);
    // The roll's looper: the song goes dry to the output and into a delay line that, while a roll
    // runs, is fed back on itself instead.
    g.rlIn = gain(1);
    g.rlOut = gain(1);
    g.rlDry = gain(1);
    g.rlFeed = gain(1);
    g.rlLoop = delay(8, 0.5);
    g.rlFb = gain(0);
    g.rlWet = gain(0);
    g.gate.connect(g.rlIn);
    g.rlIn.connect(g.rlDry).connect(g.rlOut);
    g.rlIn.connect(g.rlFeed).connect(g.rlLoop).connect(g.rlWet).connect(g.rlOut);
    g.rlLoop.connect(g.rlFb).connect(g.rlLoop);
    g.rlOut.connect(g.pre);
    // Echo and reverb: sends from the bus's end into "pre".
    g.echoSend = gain(0);
    g.echo = delay(4, 0.375);
    g.echoFb = gain(0.4);
    g.rlOut.connect(g.echoSend).connect(g.echo).connect(g.pre);
    g.echo.connect(g.echoFb).connect(g.echo);
    g.revSend = gain(0);
    g.rev = c.createConvolver();
    g.rev.buffer = impulse(2.4);
    g.rlOut.connect(g.revSend).connect(g.rev).connect(g.pre);
    // "pre" → out → limiter → shadow → speakers; the meters tap after the limiter.
    g.out = gain(1);
    g.lim = c.createDynamicsCompressor();
    g.lim.threshold.value = LIM.threshold;
    g.lim.knee.value = 0;
    g.lim.ratio.value = LIM.ratio;
    g.lim.attack.value = 0.001;
    g.lim.release.value = 0.1;
    // Undoes the compressor's own make-up, so what stays under the threshold passes at 1.
    g.limGain = gain(10 ** ((0.6 * (LIM.threshold - LIM.threshold / LIM.ratio)) / 20));
    g.shadow = gain(st.shOn ? 0 : 1);
    // The spin: a delay line fed all the time, heard instead of the dry song while a spin runs.
    g.spinDry = gain(1);
    g.spinWet = gain(0);
    g.spinDelay = delay(5, 0);
    g.pre.connect(g.spinDelay).connect(g.spinWet).connect(g.out);
    chain([g.pre, g.spinDry, g.out, g.lim, g.limGain, g.shadow]);
    g.shadow.connect(c.destination);
    g.split = c.createChannelSplitter(2);
    g.meters = [0, 1].map(() => {
      const a = c.createAnalyser();
      a.fftSize = 2048;
      a.smoothingTimeConstant = 0.6;
      return a;
    });
    g.limGain.connect(g.split);
    g.split.connect(g.meters[0], 0);
    g.split.connect(g.meters[1], 1);
    return g;
  }

  function stripNodes(el) {
    const c = st.ctx;
    const s = { src: c.createMediaElementSource(el) };
    s.pad = delay(GRID_MAX_S, 0);
    s.lo = gain(1);
    s.mid = gain(1);
    s.hi = gain(1);
    s.swap = gain(1);
    s.deck = gain(1);
    s.sum = gain(1);
    const lo = lr('lowpass', 300);
    const rest = lr('highpass', 300);
    const mid = lr('lowpass', 4000);
    const hi = lr('highpass', 4000);
    const ap = chain([biquad('allpass', 4000, BUTTER_Q[0]), biquad('allpass', 4000, BUTTER_Q[1])]);
    s.src.connect(s.pad);
    s.pad.connect(lo.first);
    s.pad.connect(rest.first);
    lo.last.connect(ap.first);
    ap.last.connect(s.lo).connect(s.swap).connect(s.sum);
    rest.last.connect(mid.first);
    rest.last.connect(hi.first);
    mid.last.connect(s.mid).connect(s.sum);
    hi.last.connect(s.hi).connect(s.sum);
    s.sum.connect(s.deck).connect(st.g.input);
    // The echo-out of a mix's tail: into the bus's end.
    s.echoSend = gain(0);
    s.echo = delay(2.5, 0.5);
    s.echoFb = gain(0);
    s.echoOut = gain(0);
    s.sum.connect(s.echoSend).connect(s.echo).connect(s.echoOut).connect(st.g.pre);
    s.echo.connect(s.echoFb).connect(s.echo);
    return s;
  }

  // The context and the graph, on first need; false when the platform refuses them.
  function ensure() {
    if (st.broken) return false;
    if (st.g) return true;
    try {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      if (!Ctx) throw new Error('no AudioContext');
      st.ctx = new Ctx({ latencyHint: 'interactive' });
      st.g = makeGraph();
    } catch (e) {
      st.ctx = null;
      st.g = null;
      broke('webaudio', String((e && e.message) || e));
      return false;
    }
    measureLookahead();
    readLatency();
    // Effects booked before the graph (a newcomer's snapshot, a song still copying) sound now.
    for (const [name, o] of st.cur) if (!EQ_BAND[name]) apply(name, true, o, 0, 40);
    return true;
  }

  // ---- latency ----

  function measureLookahead() {
    st.limMs = null;
    const c = st.ctx;
    guard(() => {
      const off = new OfflineAudioContext(1, 4096, c.sampleRate);
      const b = off.createBuffer(1, 4096, c.sampleRate);
      b.getChannelData(0)[1024] = 0.25;
      const src = off.createBufferSource();
      src.buffer = b;
      const lim = off.createDynamicsCompressor();
      lim.threshold.value = LIM.threshold;
      lim.knee.value = 0;
      lim.ratio.value = LIM.ratio;
      lim.attack.value = 0.001;
      lim.release.value = 0.1;
      src.connect(lim).connect(off.destination);
      src.start();
      off.startRendering().then((r) => {
        const d = r.getChannelData(0);
        let peak = 0;
        let where = -1;
        for (let i = 0; i < d.length; i++) {
          if (Math.abs(d[i]) > peak) {
            peak = Math.abs(d[i]);
            where = i;
          }
        }
        const ms = ((where - 1024) / c.sampleRate) * 1000;
        if (peak > 0.001 && ms >= 0 && ms <= 50) {
          st.limMs = ms;
          readLatency();
        }
      }, () => {});
    });
  }

  // The output's delay from its recent readings: the one held stays while it lies among the
  // middle quarter of them, so readings split between two neighbouring steps move no element;
  // otherwise the lower median, always a reading, so a lasting change moves it once, straight
  // to it.
  function heldOut(read) {
    const n = st.outReads.length;
    if (n === 0) return read;
    const w = st.outReads.slice().sort((x, y) => x - y);
    const lo = w[Math.floor((n * 3) / 8)];
    const hi = w[Math.ceil((n * 5) / 8) - 1];
    if (st.latTold !== null && st.outMs >= lo && st.outMs <= hi) return st.outMs;
    return w[(n - 1) >> 1];
  }

  // The limiter's look-ahead: measured once, until then its set length in whole samples.
  function lookMs() {
    return st.limMs ?? Math.floor((LIM_LOOKAHEAD_MS / 1000) * st.ctx.sampleRate) / st.ctx.sampleRate * 1000;
  }

  // Where a paused element's start lands on the route. The context renders in whole buffers of
  // its base latency (512 frames, 11.6 ms, here) at a time, and an element pressed to play sends
  // its first sample at the start of the first buffer rendered after the press: pressed at any
  // moment of a buffer, it comes in on the next one, up to a buffer late, and the press's timer
  // cannot see which. So a start is planned on that grid: the last buffer heard at or before the
  // instant P (the page's clock), by the output stamp that ties the context's clock to the
  // page's, the element parked by the rest (shiftMs: that buffer is heard that much before P, so
  // the element starts that much before its place and none of the place is skipped), and
  // pressed while the context's next buffer is that one. The element's sound leaves its source
  // a render quantum after the place its clock tells (heardSec), so the buffer is the one heard
  // that much before P: planned on P itself, fresh starts came in 2 to 3 ms late by their told
  // places, and a cut into one from a song made up onto its place was heard that far off its bar
  // line. Null while the route sleeps, has no stamp yet or no sane buffer length.
  function gridPlan(P) {
    const c = st.ctx;
    if (!c || !running()) return null;
    const ts = guard(() => c.getOutputTimestamp());
    const B = c.baseLatency;
    if (!ts || !(ts.performanceTime > 0) || !(B >= 128 / c.sampleRate && B <= GRID_MAX_S)) return null;
    const quantum = RENDER_QUANTUM / c.sampleRate;
    const want = ts.contextTime + (P - lookMs() - ts.performanceTime) / 1000 - quantum;
    const now = c.currentTime;
    const n = Math.floor((want - now) / B);
    if (n < 2) return null;
    const at = now + n * B;
    return { at, B, shiftMs: (want - at) * 1000 };
  }

  // Where a paused element waits for place sec (s) on a plan's buffer: the plan's rest before it.
  // A place nearer the song's start than that rest cannot wait so far back: it starts at the
  // song's start and its deck's pad delays its sound by what is left, so that the first
  // sample too is heard at its instant. Started on whole buffers alone, such a start came in
  // anywhere within a quarter of a buffer (some 2.7 ms) of it either way, and cuts into a song
  // with a beat on its first sample missed their bar lines some three times as often as those
  // into one whose first beat lay further in. Laid again on the same plan, a place lands where
  // the first did. Called for deck i's paused element, whose pad it sets.
  function gridPlace(plan, sec, i) {
    pad(i, Math.max(0, plan.shiftMs - sec * 1000));
    return Math.max(0, sec - plan.shiftMs / 1000);
  }

  // Deck i's pad (ms): its sound is delayed that much on its way into its strip. Set only while
  // the deck is silent (its element parked for a start), so no sound it plays moves; every
  // reading of where the deck is heard counts it.
  function pad(i, ms) {
    const d = st.decks[i];
    if (!d || !st.ctx || !(ms >= 0 && ms <= GRID_MAX_S * 1000)) return;
    d.padMs = ms;
    d.strip.pad.delayTime.setValueAtTime(ms / 1000, st.ctx.currentTime);
  }
  const padSec = (i) => (st.decks[i]?.padMs ?? 0) / 1000;
  // How far ahead of the party deck i's element runs: the route's lead and the deck's pad.
  const leadSec = (i) => st.elMs / 1000 + padSec(i);

  // Where a routed element's sound is heard now, by its own clock (elSec). That clock steps with
  // the route's pulls of its sound, as the context's own does, so read at any instant it lies
  // anywhere within a render buffer behind the sound: its mean trails by about half the base
  // latency, its least late readings (the drift loop's fine estimate) by next to nothing, and a
  // rule for one reader misplaced the other by 3 to 5 ms. Against the context's clock it stands
  // still between pulls; the output stamp puts the context's clock where it is heard now, so the
  // element's place is read on the same line its starts and the blend's curves are laid on; its
  // sound leaves its source one render quantum after the place its clock tells (3.0 ms measured
  // at 48 kHz, where a quantum is 2.7), and its deck's pad after that. Null while the route gives
  // no stamp or an unlikely lag: its reader's latency rule stands then.
  function heardSec(elSec, deck) {
    const c = st.ctx;
    const ts = c && running() ? guard(() => c.getOutputTimestamp()) : null;
    if (!ts || !(ts.performanceTime > 0)) return null;
    const heard = ts.contextTime + (performance.now() - ts.performanceTime) / 1000;
    const ahead = c.currentTime - heard - outSec();
    const B = c.baseLatency > 0 && c.baseLatency <= GRID_MAX_S ? c.baseLatency : 0;
    if (!(B > 0 && ahead > -2 * B && ahead < B)) return null;
    return elSec - (c.currentTime - heard) - lookMs() / 1000 - RENDER_QUANTUM / c.sampleRate - padSec(deck);
  }

  function readLatency() {
    if (!st.ctx) return;
    const c = st.ctx;
    // The platform reads 0 until the device has told its latency: such a reading stands only
    // until one of the device comes.
    const read = outSec() * 1000;
    // A mix laid on the route keeps the L its bar line was laid with until its incoming start
    // has landed and been read, so the start, the landing and the outgoing song agree on it; an
    // L the device has not told yet is no L to keep.
    const held = st.outReads.length > 0 && performance.now() < st.latHeldTill;
    if (c.outputLatency > 0) st.outReads.push(read);
    if (st.outReads.length > LAT_READS) st.outReads.shift();
    if (held) return;
    const out = heldOut(read);
    const look = lookMs();
    st.outMs = out;
    const L = out + look;
    // A jitter under 2 ms never moves the element.
    if (Math.abs(L - st.Lms) >= 2 || st.latTold === null) st.Lms = L;
    const base = c.baseLatency > 0 && c.baseLatency < 1 ? c.baseLatency * 1000 : 0;
    st.elMs = Math.max(0, st.Lms - EL_AHEAD_BASE * base);
    if (st.latTold === null || Math.abs(st.Lms - st.latTold) > 5) {
      st.latTold = st.Lms;
      log('🎚 the DJ effects\' route is ' + Math.round(st.Lms) + ' ms behind the party (its sound is sent that much earlier)');
      send({ m: 'djfxState', ok: true, lat: Math.round(st.Lms), comp: true });
      guard(() => ask('relat'));
    }
  }

  // ---- glides ----

  const tc = (ramp) => Math.max(0.008, (finite(ramp) && ramp > 0 ? ramp : 60) / 3000);
  function glide(param, value, t, ramp) {
    param.cancelScheduledValues(t);
    param.setTargetAtTime(value, t, tc(ramp));
  }
  function switchTo(param, value, t) {
    param.cancelScheduledValues(t);
    param.setValueAtTime(param.value, t);
    param.linearRampToValueAtTime(value, t + 0.004);
  }

  // ---- the effects ----

  const eqGain = (v) => (v <= 0.5 ? (v / 0.5) ** 2.5 : 10 ** ((12 * (v - 0.5)) / 20));

  function crushCurve(v) {
    const bits = Math.round(12 - 9 * v);
    const steps = 2 ** bits / 2;
    const curve = new Float32Array(2048);
    for (let i = 0; i < 2048; i++) curve[i] = Math.round((i / 2047 * 2 - 1) * steps) / steps;
    return curve;
  }

  // When to start a beat-locked oscillator: on the song's beat as this PC plays it.
  function beatStart(o, inMs, period, now) {
    const beat = beatSec(o.bpm);
    let t = finite(o.beatIn) ? now + o.beatIn / 1000 - lead() : at(inMs);
    const step = Math.min(period, beat);
    if (step > 0) while (t < now) t += step;
    return t;
  }

  // The platform's own square is scaled until its edges' overshoot fits within ±1, which leaves
  // its flat parts at ±0.85: a gate at v 1 would never shut. This one's flat parts are ±1.
  function squareWave() {
    if (!st.g.square) {
      const n = 4096;
      const imag = new Float32Array(n);
      for (let k = 1; k < n; k += 2) imag[k] = 4 / (Math.PI * k);
      st.g.square = st.ctx.createPeriodicWave(new Float32Array(n), imag, { disableNormalization: true });
    }
    return st.g.square;
  }

  function startOsc(kind, type, period, t) {
    const osc = st.ctx.createOscillator();
    if (type === 'square') osc.setPeriodicWave(squareWave());
    else osc.type = type;
    osc.frequency.value = 1 / period;
    osc.connect(kind === 'gate' ? st.g.gateDepth : st.g.phDepth);
    osc.start(t);
    return { osc, period };
  }
  function stopOsc(o, t) {
    if (!o) return;
    guard(() => o.osc.stop(t));
    guard(() => setTimeout(() => guard(() => o.osc.disconnect()), Math.max(0, (t - st.ctx.currentTime) * 1000) + 100));
  }

  // One kept effect on the graph at its instant.
  function apply(name, on, o, inMs, ramp) {
    if (!st.g) return;
    const g = st.g;
    const now = st.ctx.currentTime;
    const t = at(inMs);
    const v = clamp(finite(o.v) ? o.v : 0, 0, 1);
    const beat = beatSec(o.bpm);
    switch (name) {
      case 'lpf':
        glide(g.lpf.frequency, on ? 22000 * 0.009 ** v : 22000, t, ramp);
        break;
      case 'hpf':
        glide(g.hpf.frequency, on ? 10 * 600 ** v : 10, t, ramp);
        break;
      case 'crush': {
        const curve = on ? crushCurve(v) : null;
        setTimeout(() => guard(() => {
          g.crush.curve = curve;
        }), Math.max(0, (t - now) * 1000));
        break;
      }
      case 'flange':
        glide(g.flWet.gain, on ? 0.5 + 0.4 * v : 0, t, ramp);
        glide(g.flFb.gain, on ? 0.3 + 0.45 * v : 0, t, ramp);
        break;
      case 'echo':
        if (on) {
          g.echo.delayTime.setValueAtTime(Math.min(3.9, (o.div > 0 ? o.div : 0.75) * beat), t);
          glide(g.echoSend.gain, 0.45 + 0.45 * v, t, ramp);
          glide(g.echoFb.gain, 0.3 + 0.4 * v, t, ramp);
        } else {
          // The send closes; the echoes ring out.
          glide(g.echoSend.gain, 0, t, ramp);
          glide(g.echoFb.gain, 0.35, t, ramp);
        }
        break;
      case 'rev':
        glide(g.revSend.gain, on ? 0.25 + 0.6 * v : 0, t, ramp);
        break;
      case 'gate': {
        if (!on) {
          glide(g.gate.gain, 1, t, 60);
          glide(g.gateDepth.gain, 0, t, 60);
          stopOsc(st.gate, t + 0.02);
          st.gate = null;
          break;
        }
        const period = (o.div > 0 ? o.div : 1 / 8) * beat;
        glide(g.gate.gain, 1 - v / 2, t, 30);
        glide(g.gateDepth.gain, v / 2, t, 30);
        // The same period keeps the chop's phase: only the depth changes.
        if (st.gate && Math.abs(st.gate.period - period) < 1e-6) break;
        stopOsc(st.gate, t);
        st.gate = startOsc('gate', 'square', period, beatStart(o, inMs, period, now));
        break;
      }
      case 'phaser': {
        if (!on) {
          glide(g.phWet.gain, 0, t, ramp);
          glide(g.phDry.gain, 1, t, ramp);
          glide(g.phDepth.gain, 0, t, ramp);
          stopOsc(st.phaser, t + 0.3);
          st.phaser = null;
          break;
        }
        const w = 0.25 + 0.25 * v;
        const period = (o.div > 0 ? o.div : 4) * beat;
        glide(g.phWet.gain, w, t, ramp);
        glide(g.phDry.gain, 1 - w, t, ramp);
        glide(g.phDepth.gain, 300 + 500 * v, t, ramp);
        if (st.phaser && Math.abs(st.phaser.period - period) < 1e-6) break;
        stopOsc(st.phaser, t);
        st.phaser = startOsc('phaser', 'sine', period, beatStart(o, inMs, period, now));
        break;
      }
      default: {
        const band = EQ_BAND[name];
        const d = st.decks[st.active];
        if (band && d && d.strip) glide(d.strip[band].gain, on ? eqGain(v) : 1, t, ramp);
      }
    }
  }

  // ---- sleep, wake and meters ----

  function wake() {
    if (!ensure()) return;
    if (st.sleepTimer) clearTimeout(st.sleepTimer);
    st.sleepTimer = 0;
    guard(() => st.ctx.resume());
    if (!st.latTimer) st.latTimer = setInterval(readLatency, LAT_POLL_MS);
    if (st.meterOn) meterStart();
  }

  function idle() {
    if (!st.ctx || st.sleepTimer) return;
    if (ask('routedNow') === true) return;
    // A tail or a riser still sounds through the bus: only the roll, which has no song to
    // repeat any more, ends.
    if (ask('tailBusy') === true || st.riser) {
      rollEnd();
      return;
    }
    clearInterval(st.latTimer);
    st.latTimer = 0;
    meterStop();
    rollEnd();
    spinEnd();
    // A let-go riser still rings for a few ms: suspending now would freeze it mid-fade and let
    // it sound again at the next wake.
    const ring = st.ringTill - performance.now();
    if (ring > 0) {
      st.sleepTimer = setTimeout(() => {
        st.sleepTimer = 0;
        idle();
      }, ring + 20);
      return;
    }
    guard(() => st.ctx.suspend());
  }

  function meterStart() {
    if (st.meterTimer || !st.meterOn || !st.g) return;
    st.meterTimer = setInterval(meterTick, METER_TICK_MS);
  }
  function meterStop() {
    clearInterval(st.meterTimer);
    st.meterTimer = 0;
  }

  const EDGES = [20, 60, 150, 400, 1000, 2500, 6000, 12000, 20000];
  const r3 = (x) => Math.round(clamp(x, 0, 1) * 1000) / 1000;
  function meterTick() {
    if (!running() || ask('metering') !== true) return;
    const now = performance.now();
    st.meterTimes = st.meterTimes.filter((t) => now - t < 1000);
    const last = st.meterTimes[st.meterTimes.length - 1];
    if ((last !== undefined && now - last < 25) || st.meterTimes.length >= 20) return;
    const [a, b] = st.g.meters;
    const buf = new Float32Array(2048);
    let peak = 0;
    const rms = (an) => {
      an.getFloatTimeDomainData(buf);
      let s = 0;
      for (const x of buf) {
        s += x * x;
        if (Math.abs(x) > peak) peak = Math.abs(x);
      }
      const db = 20 * Math.log10(Math.sqrt(s / buf.length) || 1e-9);
      return r3((db + 60) / 60);
    };
    const l = rms(a);
    const r = rms(b);
    const spec = new Float32Array(a.frequencyBinCount);
    a.getFloatFrequencyData(spec);
    const binHz = st.ctx.sampleRate / a.fftSize;
    const bands = [];
    for (let k = 0; k < 8; k++) {
      let top = -Infinity;
      for (let i = Math.ceil(EDGES[k] / binHz); i < spec.length && i * binHz < EDGES[k + 1]; i++) top = Math.max(top, spec[i]);
      bands.push(r3((top + 90) / 80));
    }
    // Stamped as it leaves: reading the analysers takes a while on a busy machine, and the limits
    // are on what the main page receives.
    st.meterTimes.push(performance.now());
    send({ m: 'djMeter', l, r, peak: r3(peak), bands });
  }

  // ---- a mix's blend on the strips ----

  const strip = (i) => (st.g && st.decks[i] ? st.decks[i].strip : null);
  // The context's time of the bar line B (on the page's monotonic clock) as this PC plays it, or
  // just ahead when it has passed.
  function barAt(B) {
    const now = st.ctx.currentTime;
    const a = ctxAt(B) - lead();
    return a > now ? a : now + LAY_AHEAD_SEC;
  }
  // The context's time rendered at the page's monotonic instant P, heard the output's delay
  // later. The context's clock moves in whole render buffers; its output stamp ties the two
  // clocks together more finely. The delay is the route's own held one, the one its elements are
  // placed with: a reading a step off at this instant moves no curve away from them.
  function ctxAt(P) {
    const c = st.ctx;
    const ts = guard(() => c.getOutputTimestamp());
    if (!ts || !(ts.performanceTime > 0)) return c.currentTime + (P - performance.now()) / 1000;
    return ts.contextTime + (P - ts.performanceTime) / 1000 + st.outMs / 1000;
  }

  // The output's own delay: what the graph renders now is heard this much later.
  function outSec() {
    const c = st.ctx;
    const out = c ? (c.baseLatency || 0) + (c.outputLatency || 0) : 0;
    return out >= 0 && out <= 1 ? out : 0;
  }
  // Equal power: the two songs together never sound louder than one. A blend laid after its bar
  // line (its state came late) runs only its rest, so it still crosses at its middle; so does
  // one laid again from `from` on.
  function powerFrom(param, fall, a, d, from = st.ctx.currentTime + LAY_AHEAD_SEC) {
    const t = Math.max(a, from);
    const e = (t - a) / d;
    if (e >= 1) {
      param.setValueAtTime(fall ? 0 : 1, t);
      return;
    }
    param.setValueCurveAtTime(Float32Array.from({ length: 64 }, (_, k) => {
      const u = (e + ((1 - e) * k) / 63) * (Math.PI / 2);
      return fall ? Math.cos(u) : Math.sin(u);
    }), t, a + d - t);
  }
  const hold = (param, value, t) => {
    param.cancelScheduledValues(t);
    param.setValueAtTime(value, t);
  };

  // A fade's curve on strip i, from the bar line B (page clock) laid at the context's a, kept on
  // B while it runs: when the bar line moves on the context's clock, the rest of the curve is
  // laid again from where it stands a little ahead, so it meets its place without a step.
  function blendWatch(i, param, fall, B, a, d) {
    st.blends.push({ i, param, fall, B, a, d });
    if (!st.blendTimer) st.blendTimer = setInterval(blendKeep, BLEND_WATCH_MS);
  }
  function blendsIdle() {
    if (st.blends.length > 0 || !st.blendTimer) return;
    clearInterval(st.blendTimer);
    st.blendTimer = 0;
  }
  function blendUnwatch(i) {
    st.blends = st.blends.filter((b) => b.i !== i);
    blendsIdle();
  }
  function blendKeep() {
    if (!st.ctx) return;
    const now = st.ctx.currentTime;
    st.blends = st.blends.filter((b) => now < b.a + b.d);
    if (!running()) {
      blendsIdle();
      return;
    }
    for (const b of st.blends) {
      const a = ctxAt(b.B) - lead();
      if (Math.abs(a - b.a) < BLEND_SLIP_SEC) continue;
      const from = now + LAY_AHEAD_SEC;
      if (typeof b.param.cancelAndHoldAtTime === 'function') b.param.cancelAndHoldAtTime(from);
      else hold(b.param, b.param.value, from);
      powerFrom(b.param, b.fall, a, b.d, from + 0.001);
      log('🎚 the route\'s clock moved ' + Math.round((a - b.a) * 1000) + ' ms against the page\'s during a blend: its fade laid again on the bar line');
      b.a = a;
    }
    blendsIdle();
  }

  // The outgoing song's strip over the blend; B on the page's monotonic clock, D and beat in ms.
  function blendOut(i, style, B, D, beat) {
    const s = strip(i);
    if (!s) return;
    blendUnwatch(i);
    const now = st.ctx.currentTime;
    const a = barAt(B);
    const a0 = ctxAt(B) - lead();
    const d = D / 1000;
    const b = beat / 1000;
    glide(s.deck.gain, 1, now, 90);
    glide(s.swap.gain, 1, now, 90);
    glide(s.echoSend.gain, 0, now, 90);
    if (style === 'fade' || style === 'bass') {
      powerFrom(s.deck.gain, true, a0, d);
      blendWatch(i, s.deck.gain, true, B, a0, d);
      if (style === 'bass') {
        const sw = Math.max(a, a0 + d / 2);
        s.swap.gain.setValueAtTime(1, sw);
        s.swap.gain.linearRampToValueAtTime(0, sw + b / 4);
      }
    } else if (style === 'echo') {
      s.echo.delayTime.setValueAtTime(Math.min(2.4, b), now);
      const open = Math.max(now + LAY_AHEAD_SEC, a - b);
      s.echoSend.gain.setValueAtTime(0, open);
      s.echoSend.gain.linearRampToValueAtTime(1, open + 0.004);
      s.echoSend.gain.setValueAtTime(1, a + b / 2);
      s.echoSend.gain.linearRampToValueAtTime(0, a + b / 2 + 0.004);
      hold(s.echoFb.gain, 0.62, now);
      s.echoFb.gain.linearRampToValueAtTime(0, a + d);
      hold(s.echoOut.gain, 1, now);
      s.echoOut.gain.setValueAtTime(1, Math.max(now, a + d - b));
      s.echoOut.gain.linearRampToValueAtTime(0, a + d);
      s.deck.gain.setValueAtTime(1, a);
      s.deck.gain.linearRampToValueAtTime(0, a + b / 2);
    } else {
      s.deck.gain.setValueAtTime(1, a);
      s.deck.gain.linearRampToValueAtTime(0, a + 0.004);
    }
  }

  // The incoming song's strip over the blend.
  function blendIn(i, style, B, D, beat, id) {
    const s = strip(i);
    if (!s) return;
    blendUnwatch(i);
    const now = st.ctx.currentTime;
    const a = barAt(B);
    const a0 = ctxAt(B) - lead();
    const d = D / 1000;
    st.mixInto = { id, at: B + beat };
    // The looper hears the incoming song from its bar line.
    st.fedId = id;
    st.fedFrom = a;
    if (style === 'fade' || style === 'bass') {
      hold(s.deck.gain, 0, now);
      powerFrom(s.deck.gain, false, a0, d);
      blendWatch(i, s.deck.gain, false, B, a0, d);
      if (style === 'bass') {
        const sw = Math.max(a, a0 + d / 2);
        hold(s.swap.gain, 0, now);
        s.swap.gain.setValueAtTime(0, sw);
        s.swap.gain.linearRampToValueAtTime(1, sw + beat / 4000);
      }
    } else {
      glide(s.deck.gain, 1, now, 90);
    }
  }

  // ---- the messages ----

  const songKey = (s) => (s && s.source === 'file' && s.fileId ? 'f:' + s.fileId : (s && s.videoId) || '');

  function handle(msg) {
    const name = typeof msg.fx === 'string' ? msg.fx : '';
    if (name === 'brake') {
      ask('brake', msg.on === true, clamp(finite(msg.v) ? msg.v : 0, 0, 1));
      return;
    }
    if (st.broken || !st.stateFile) return;
    if (name === 'xfade') {
      ask('xfade', msg);
      return;
    }
    if (name === 'riser') {
      riserGo(msg);
      return;
    }
    if (MOMENTS.includes(name)) {
      // The moments need the song on the route; the first one moves it there.
      if (msg.on === true && (ask('routedNow') !== true || !running())) {
        ask('toFx');
        log('🎚 ' + name + ' refused: the song plays without the effects yet — it moves onto them for the next one');
        return;
      }
      if (name === 'spin' && msg.on === true) spinGo(msg);
      if (name === 'roll') rollGo(msg);
      return;
    }
    if (!FX_KEPT.includes(name)) return;
    if (st.song !== st.bookedFor) {
      if (st.bookedFor !== '') st.cur.clear();
      st.bookedFor = st.song;
    }
    const on = msg.on === true;
    const o = { v: msg.v, div: msg.div, bpm: msg.bpm, beatIn: msg.beatIn };
    if (on) st.cur.set(name, { v: o.v, div: o.div, bpm: o.bpm });
    else st.cur.delete(name);
    if (st.g) apply(name, on, o, msg.inMs, msg.ramp);
    if (on && ask('curId')) ask('toFx');
  }

  function reset() {
    ask('brake', false, 0);
    for (const [name, o] of st.cur) if (st.g) apply(name, false, o, 0, 40);
    st.cur.clear();
    rollEnd();
    // A spin or riser leading into a blended mix plays out.
    const into = st.mixInto && st.mixInto.id === st.song ? st.mixInto.at : null;
    if (st.spinning && !(into !== null && st.spinning.endP <= into)) spinEnd();
    if (st.riser && !(into !== null && st.riser.endP - 200 <= into)) riserEnd();
  }

  // ---- the moments ----

  // The instant of a moment on the context's clock: its beat when known, else its instant.
  const momentAt = (msg) => at(finite(msg.beatIn) ? msg.beatIn : msg.inMs);

  // A roll: the last d seconds repeated from its beat while the song plays on underneath.
  const ROLL_DIVS = [0.25, 0.5, 1, 2, 4];
  function rollGo(msg) {
    if (msg.on !== true) {
      rollEnd(momentAt(msg));
      return;
    }
    const bpm = msg.bpm;
    if (!ROLL_DIVS.includes(msg.div) || !(bpm >= 40 && bpm <= 250)) {
      log('🎚 roll refused: it needs a length of 1/4, 1/2, 1, 2 or 4 beats and a tempo of 40..250 BPM');
      return;
    }
    const d = (msg.div * 60) / bpm;
    // A running roll may only get shorter.
    if (st.rolling && d >= st.rolling.d) return;
    const c = st.ctx;
    const beat = 60 / bpm;
    let lead = Math.min(2000, Math.max(0, finite(msg.inMs) ? msg.inMs : 0)) / 1000 - (st.Lms + offsetMs()) / 1000;
    while (lead < 0) lead += beat;
    const t = c.currentTime + lead;
    // The looper must have heard d (and 20 ms) of this song by then.
    if (st.fedId !== st.song || (t - st.fedFrom) < d + 0.02) {
      const now = performance.now();
      if (now - st.rollToldAt >= 2000) {
        st.rollToldAt = now;
        log('🎚 roll refused: the effects have not heard ' + Math.round((d + 0.02) * 1000) + ' ms of this song yet');
      }
      return;
    }
    const g = st.g;
    const q = 128 / c.sampleRate;
    const ds = Math.round(d * c.sampleRate) / c.sampleRate;
    g.rlLoop.delayTime.cancelScheduledValues(t);
    g.rlLoop.delayTime.setValueAtTime(ds, t);
    // From the second pass the loop's own render quantum is taken off, so each pass lasts d.
    g.rlLoop.delayTime.setValueAtTime(ds - q, t + ds);
    switchTo(g.rlFeed.gain, 0, t);
    switchTo(g.rlFb.gain, 1, t);
    switchTo(g.rlDry.gain, 0, t);
    switchTo(g.rlWet.gain, 1, t);
    st.rolling = { d, t };
  }
  function rollEnd(t) {
    if (!st.rolling || !st.g) return;
    st.rolling = null;
    const g = st.g;
    const when = Math.max(st.ctx.currentTime, t || 0);
    switchTo(g.rlFeed.gain, 1, when);
    switchTo(g.rlFb.gain, 0, when);
    switchTo(g.rlDry.gain, 1, when);
    switchTo(g.rlWet.gain, 0, when);
  }
  // The looper hears this song afresh from now (or, for the same song, not earlier than before).
  function feed(id, fresh) {
    if (!st.ctx) return;
    const now = st.ctx.currentTime;
    if (fresh || st.fedId !== id) {
      st.fedId = id;
      st.fedFrom = now;
    }
  }

  // A spin back: the last D seconds read back at twice speed slowing to a stop, then the dry song
  // where it is by then.
  function spinGo(msg) {
    if (st.spinning) return;
    const g = st.g;
    const v = clamp(finite(msg.v) ? msg.v : 0, 0, 1);
    const D = 0.5 + 1.5 * v;
    const t = momentAt(msg);
    const curve = Float32Array.from({ length: 96 }, (_, k) => {
      const u = (k / 95) * D;
      return 3 * u - (u * u) / D;
    });
    g.spinDelay.delayTime.cancelScheduledValues(t);
    g.spinDelay.delayTime.setValueCurveAtTime(curve, t, D);
    switchTo(g.spinWet.gain, 1, t);
    switchTo(g.spinDry.gain, 0, t);
    g.spinWet.gain.setValueAtTime(1, t + D);
    g.spinWet.gain.linearRampToValueAtTime(0, t + D + 0.004);
    g.spinDry.gain.setValueAtTime(0, t + D);
    g.spinDry.gain.linearRampToValueAtTime(1, t + D + 0.004);
    const spin = { t, end: t + D, endP: performance.now() + (t + D - st.ctx.currentTime) * 1000, timer: 0 };
    spin.timer = setTimeout(() => st.spinning === spin && (st.spinning = null), (t + D - st.ctx.currentTime) * 1000 + 10);
    st.spinning = spin;
  }
  function spinEnd() {
    const sp = st.spinning;
    if (!sp || !st.g) return;
    st.spinning = null;
    clearTimeout(sp.timer);
    const now = st.ctx.currentTime;
    st.g.spinDelay.delayTime.cancelScheduledValues(now);
    switchTo(st.g.spinWet.gain, 0, now);
    switchTo(st.g.spinDry.gain, 1, now);
  }

  // A riser: looping white noise through a band-pass swept up over div beats, rising to its
  // level, into "pre".
  function riserGo(msg) {
    if (msg.on !== true) {
      riserEnd();
      return;
    }
    if (!ensure()) return;
    wake();
    riserEnd();
    const c = st.ctx;
    const div = [4, 8, 16].includes(msg.div) ? msg.div : 8;
    const D = div * beatSec(msg.bpm);
    const v = clamp(finite(msg.v) ? msg.v : 0, 0, 1);
    const t = momentAt(msg);
    try {
      const noise = c.createBuffer(1, 2 * c.sampleRate, c.sampleRate);
      const x = noise.getChannelData(0);
      for (let i = 0; i < x.length; i++) x[i] = Math.random() * 2 - 1;
      const source = c.createBufferSource();
      source.buffer = noise;
      source.loop = true;
      const band = biquad('bandpass', 400, 3);
      band.frequency.setValueAtTime(400, t);
      band.frequency.exponentialRampToValueAtTime(9000, t + D);
      const level = gain(0.0001);
      level.gain.setValueAtTime(0.0001, t);
      level.gain.exponentialRampToValueAtTime(Math.max(0.001, 0.35 * v), t + D);
      level.gain.setTargetAtTime(0, t + D, 0.03);
      source.connect(band).connect(level).connect(st.g.pre);
      source.start(t);
      source.stop(t + D + 0.2);
      const r = { source, gain: level, end: t + D + 0.2, endP: performance.now() + (t + D + 0.2 - c.currentTime) * 1000, div, t0: t };
      source.onended = () => {
        guard(() => level.disconnect());
        if (st.riser === r) st.riser = null;
        // A riser over nothing routed kept the context awake: it may sleep now.
        if (!st.riser) idle();
      };
      st.riser = r;
    } catch (e) {
      log('🎚 the riser could not be made (' + String((e && e.message) || e) + ') — the song plays on');
    }
  }
  // A riser ended early holds its level and fades out.
  function riserEnd() {
    const r = st.riser;
    if (!r) return;
    st.riser = null;
    const now = st.ctx.currentTime;
    const p = r.gain.gain;
    if (typeof p.cancelAndHoldAtTime === 'function') p.cancelAndHoldAtTime(now);
    else {
      p.cancelScheduledValues(now);
      p.setValueAtTime(p.value, now);
    }
    p.setTargetAtTime(0, now, 0.015);
    guard(() => r.source.stop(now + 0.08));
    st.ringTill = performance.now() + 80;
  }

  function stopAll(why) {
    if (!st.g) return;
    if (st.spinning || st.riser || st.rolling) log('🎚 the DJ moments end (' + why + ')');
    rollEnd();
    spinEnd();
    riserEnd();
  }

  function stateIn(s) {
    if (!s || typeof s !== 'object') return;
    const key = songKey(s);
    const prevKey = st.song;
    const prevSeq = st.stateSeq;
    st.stateFile = s.source === 'file' && typeof s.fileId === 'string' && s.fileId !== '';
    st.song = key;
    // A new state of the same song: the moments end and the looper hears it afresh.
    if (key === prevKey && s.seq !== prevSeq) {
      stopAll(s.playing === true ? 'the party moved' : 'the party paused');
      feed(key, true);
    }
    st.stateSeq = s.seq;
    ask('stateSeen', s);
  }

  return {
    bind(h) {
      for (const k of Object.keys(hooks)) if (h && typeof h[k] === 'function') hooks[k] = h[k];
      if (h && h.player) hooks.player = h.player;
    },
    handle: (msg) => msg && typeof msg === 'object' && handle(msg),
    reset,
    prep(on) {
      st.prepOn = on === true;
      if (st.prepOn && !st.broken && ask('curId') && ask('routedNow') !== true) {
        log('🎚 the DJ set is open: the file moves onto the effects now, so the first effect lands on its beat');
        ask('toFx');
      }
    },
    meter(on) {
      st.meterOn = on === true;
      if (st.meterOn && running()) meterStart();
      else if (!st.meterOn) meterStop();
    },
    stateIn,
    shadow(on) {
      st.shOn = on === true;
      ask('tailMute');
      if (!st.g) return;
      const p = st.g.shadow.gain;
      if (!running()) {
        p.cancelScheduledValues(0);
        p.value = st.shOn ? 0 : 1;
      } else {
        p.cancelScheduledValues(st.ctx.currentTime);
        p.setTargetAtTime(st.shOn ? 0 : 1, st.ctx.currentTime, st.shOn ? 0.02 : 0.03);
      }
    },
    // For the file player.
    usable: () => !st.broken && typeof (window.AudioContext || window.webkitAudioContext) === 'function',
    wants: () => st.cur.size > 0 || (st.prepOn && st.stateFile),
    latSec: leadSec,
    heardSec,
    gridPlan,
    gridPlace,
    // The plan's buffer against the context's next one: -1 still to come, 0 next, 1 gone.
    gridAt: (plan) => {
      const t = st.ctx ? st.ctx.currentTime : NaN;
      if (!Number.isFinite(t)) return 1;
      return t < plan.at - plan.B / 2 ? -1 : t < plan.at + plan.B / 2 ? 0 : 1;
    },
    // The route's own latency L, by which a change the graph schedules is laid early.
    routeSec: () => st.Lms / 1000,
    outSec: () => (st.ctx ? outSec() : 0),
    // The route woken; while the context still wakes, a promise of its first output stamp since:
    // its clock stands still until then, and the stamp it kept from before it slept ties the two
    // clocks by the time it slept.
    awake() {
      const asleep = st.ctx !== null && !running();
      const was = asleep ? guard(() => st.ctx.getOutputTimestamp().performanceTime) : 0;
      wake();
      if (!asleep) return null;
      const t0 = performance.now();
      const up = () => running() && guard(() => st.ctx.getOutputTimestamp().performanceTime) !== was;
      return new Promise((done) => {
        const look = () => (up() || performance.now() - t0 > WAKE_WAIT_MS ? done() : setTimeout(look, 10));
        look();
      });
    },
    relat: readLatency,
    // A mix armed: L stays as it is until the page's instant untilMs (0 lets it go).
    holdLat(untilMs) {
      st.latHeldTill = finite(untilMs) ? untilMs : 0;
    },
    wake,
    idle,
    hold(on) {
      if (!st.g) return;
      const p = st.g.out.gain;
      p.cancelScheduledValues(st.ctx.currentTime);
      p.setTargetAtTime(on ? 0 : 1, st.ctx.currentTime, on ? 0.002 : 0.03);
    },
    // Deck i's element, made once with its strip; null when the route cannot be made.
    deck(i) {
      if (i !== 0 && i !== 1) return null;
      if (st.decks[i]) return st.decks[i].el;
      if (!ensure()) return null;
      try {
        const el = document.createElement('audio');
        el.id = i === 0 ? 'vfx' : 'vfxB';
        el.crossOrigin = 'anonymous';
        el.preload = 'auto';
        el.setAttribute('aria-hidden', 'true');
        (document.getElementById('wall') || document.body).appendChild(el);
        st.decks[i] = { el, strip: stripNodes(el) };
        return el;
      } catch (e) {
        broke('webaudio', String((e && e.message) || e));
        return null;
      }
    },
    // The party's EQ moves to deck i's strip; -1: to none (a mix's tail keeps its own EQ).
    activate(i) {
      if (i === -1) {
        st.active = -1;
        return;
      }
      if (!st.decks[i] || st.active === i) return;
      const t = st.ctx.currentTime;
      const old = st.decks[st.active];
      st.active = i;
      for (const band of ['lo', 'mid', 'hi']) if (old) glide(old.strip[band].gain, 1, t, 60);
      for (const [name, o] of st.cur) if (EQ_BAND[name]) apply(name, true, o, 0, 60);
    },
    // A new song: intoAt is a blended mix's bar line plus one beat, when it blends. A spin or
    // riser that ends by then plays out into the mix; every other effect of the old song ends.
    newSong(id, intoAt) {
      st.mixInto = finite(intoAt) ? { id, at: intoAt } : null;
      const into = st.mixInto ? intoAt : null;
      const spinOut = st.spinning && into !== null && st.spinning.endP <= into;
      const riserOut = st.riser && into !== null && st.riser.endP - 200 <= into;
      if (spinOut || riserOut) log('🎚 the spin or riser plays out into the mix');
      if (!spinOut) spinEnd();
      if (!riserOut) riserEnd();
      rollEnd();
      feed(id, true);
      if (st.bookedFor !== '' && st.bookedFor !== id) {
        for (const [name, o] of st.cur) if (st.g) apply(name, false, o, 0, 40);
        st.cur.clear();
      }
    },
    blendOut,
    blendIn,
    // Deck i silent at once: the incoming song of a blend may start before its blend is laid.
    quiet(i) {
      const s = strip(i);
      blendUnwatch(i);
      if (s) hold(s.deck.gain, 0, st.ctx.currentTime);
    },
    // Deck i's strip at rest: full, no bass swap, no echo-out; the party's EQ when it is active.
    // A deck comes to rest as its element stops, and its pad still holds the last of the sound
    // then: the strip comes back to full only once that has passed.
    rest(i) {
      const s = strip(i);
      blendUnwatch(i);
      if (!s) return;
      const now = st.ctx.currentTime + padSec(i);
      for (const p of [s.deck.gain, s.swap.gain]) glide(p, 1, now, 45);
      for (const p of [s.echoSend.gain, s.echoOut.gain]) glide(p, 0, now, 45);
      glide(s.echoFb.gain, 0, now, 45);
      for (const band of ['lo', 'mid', 'hi']) glide(s[band].gain, 1, now, 45);
      if (st.active === i) for (const [name, o] of st.cur) if (EQ_BAND[name]) apply(name, true, o, 0, 45);
    },
    // Deck i falls silent from where it is over ms (at least 4), its echoes with it.
    fadeOut(i, ms) {
      const s = strip(i);
      blendUnwatch(i);
      if (!s) return;
      const now = st.ctx.currentTime;
      const end = now + Math.max(4, finite(ms) ? ms : 0) / 1000;
      for (const p of [s.deck.gain, s.echoOut.gain]) {
        if (typeof p.cancelAndHoldAtTime === 'function') p.cancelAndHoldAtTime(now);
        else hold(p, p.value, now);
        p.linearRampToValueAtTime(0, end);
      }
    },
    // A cut-short blend: the incoming deck comes to full.
    inBack(i) {
      const s = strip(i);
      blendUnwatch(i);
      if (!s) return;
      const now = st.ctx.currentTime;
      glide(s.deck.gain, 1, now, 90);
      glide(s.swap.gain, 1, now, 90);
    },
    shadowed: () => st.shOn,
    // The time in ms from now to the bar line B as this PC plays it, less the lead of the element
    // on deck (-1: none, the direct element).
    barIn: (B, deck) => B - performance.now() - offsetMs() - (deck >= 0 ? leadSec(deck) * 1000 : 0),
    statePre: (s) => ask('statePre', s) === true,
    statePost: () => ask('statePost'),
    played(id) {
      st.played = true;
      wake();
      feed(typeof id === 'string' ? id : st.song, false);
    },
    failed(why) {
      if (st.played) return false;
      st.elementFails++;
      log('🎚 a deck could not play the file (' + why + ') — it plays without the effects');
      if (st.elementFails >= 2) {
        broke('element', 'the deck failed twice');
        st.cur.clear();
      }
      return true;
    },
    stopAll,
  };
})();
