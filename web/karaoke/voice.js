// The karaoke voice in the page: the singer's microphone cut into stamped 16 kHz blocks for the
// native sender, the karaoke dock's mic check with its take, and the speaker that plays the
// listener's chunks each at its party instant, never late. The module keeps its own map of the
// page clock onto the native party clock, probed with "clockProbe". The page's controller calls
// the global broxVoice when the native messages arrive; the processors live in voice-worklet.js.
'use strict';

(function () {
  const RATE = 16000; // the wire's sample rate
  const BLOCK = 320; // samples in one "voiceIn": 20 ms
  const QUANTUM = 128; // frames in one render quantum
  const RESAMPLE_AHEAD = 16; // samples a resampling renderer reads ahead of the one it plays
  const SLEW_MS = 2; // seam drift beyond which a chunk is trimmed by one sample
  const SETTLE_MS = 0.5; // seam drift down to which trimming, once begun, goes on
  const CLOCK_READ_MS = 20; // the least time between two readings of the speaker's clock
  const STEP_MS = 40; // seam drift beyond which it is a step: place afresh
  const DRIFT_WIN = 9; // chunks in the drift median
  const LAT_REPORT_MS = 5; // change of the lead that is reported again
  const LAT_WIN_MS = 2000; // window of the renderer's largest need
  const MIC_ANSWER_MS = 15000; // a microphone request unanswered this long is a failure
  const PROBE_BURST = 12;
  const PROBE_BURST_MS = 120;
  const PROBE_MS = 1000;
  const TAKE_MAX = 48000; // samples kept for the mic check's take: 3 s at 16 kHz
  const PLAY_TAIL_MS = 250; // wait after the take's playback ends before it counts as over
  const LATE_GATHER_MS = 250; // the renderer's late counts are gathered this long
  const NEED_SLOT_MS = 50; // one sample of the renderer's need per slot
  const WORKLET = '/karaoke/voice-worklet.js';
  const READER_UP_MS = 3000; // a worker that has not started by then is taken for none
  const TAG = { mic: '🎤 mic', test: '🎙 mic check' };

  const now = () => performance.now();
  const AC = () => window.AudioContext || window.webkitAudioContext || null;

  function send(o) {
    try {
      const b = window.brox;
      if (b && typeof b.send === 'function') b.send(o);
    } catch (e) {
      // A message the bridge cannot take is lost; the voice goes on.
    }
  }
  function log(line, ch) {
    send({ m: 'log', ch: ch || 'UI', line: String(line).slice(0, 300) });
  }

  const listeners = [];
  function tell(ev) {
    for (const fn of listeners) {
      try {
        fn(ev);
      } catch (e) {
        // One listener's fault is not the module's.
      }
    }
  }

  const knobs = { captureRate: 0 };

  // -------------------------------------------------------------------------------------------
  // The party clock in the page

  const clk = {
    pageToNative: 0, off: 0, offSeen: false, mapped: false, bestRtt: 1e9, samples: 0,
    pending: new Map(), rtts: [], timer: null, n: 0, want: new Set(),
  };

  function probe() {
    const t = now();
    for (const [key, at] of clk.pending) if (t - at > 5000) clk.pending.delete(key);
    clk.pending.set(String(t), t);
    clk.n++;
    send({ m: 'clockProbe', p: t, v: 1 });
  }
  function probeLater() {
    clk.timer = setTimeout(() => {
      clk.timer = null;
      if (clk.want.size === 0) return;
      probe();
      probeLater();
    }, clk.n < PROBE_BURST ? PROBE_BURST_MS : PROBE_MS);
  }
  function want(reason, on) {
    const was = clk.want.size > 0;
    if (on) clk.want.add(reason);
    else clk.want.delete(reason);
    if (!was && clk.want.size > 0) {
      clk.n = 0;
      probe();
      probeLater();
    } else if (clk.want.size === 0 && clk.timer !== null) {
      clearTimeout(clk.timer);
      clk.timer = null;
    }
  }

  function takeOff(off) {
    if (typeof off === 'number' && Number.isFinite(off)) {
      clk.off = off;
      clk.offSeen = true;
    }
  }

  function onClock(o) {
    if (!o || typeof o !== 'object') return;
    takeOff(o.off);
    if (typeof o.p !== 'number' || !clk.pending.has(String(o.p))) return;
    clk.pending.delete(String(o.p));
    if (typeof o.g !== 'number' || !Number.isFinite(o.g)) return;
    const rtt = now() - o.p;
    if (!(rtt >= 0 && rtt < 1000)) return;
    clk.rtts.push(rtt);
    if (clk.rtts.length > 30) clk.rtts.shift();
    clk.samples++;
    // A slow answer still says how slow the bridge can be, but its midpoint is too loose to map.
    if (rtt >= 200) return;
    const est = o.g - (o.p + rtt / 2);
    if (!clk.mapped || rtt <= clk.bestRtt + 0.05) {
      clk.pageToNative = est;
      clk.bestRtt = rtt;
      clk.mapped = true;
    } else {
      // Slowly, so that after a long time a genuinely new mapping can win.
      clk.bestRtt += 0.01;
    }
  }

  const partyNow = (t) => t + clk.pageToNative + clk.off;
  const pageOfParty = (p) => p - clk.pageToNative - clk.off;

  // The native-to-page hop: half the round trip at the 90th percentile.
  function bridgeMs() {
    if (clk.rtts.length < 3) return 4;
    const sorted = [...clk.rtts].sort((a, b) => a - b);
    const at = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.9))];
    return Math.min(40, Math.max(1, at / 2));
  }

  // -------------------------------------------------------------------------------------------
  // Context time and page time

  const outLatMs = (c) => ((c.baseLatency || 0) + (c.outputLatency || 0)) * 1000;

  function stampOf(c, fresh) {
    if (typeof c.getOutputTimestamp !== 'function') return null;
    let ts;
    try {
      ts = c.getOutputTimestamp();
    } catch (e) {
      return null;
    }
    if (!ts || !(ts.performanceTime > 0) || ts.performanceTime < fresh) return null;
    return typeof ts.contextTime === 'number' ? ts : null;
  }
  // The speaker's output clock: the page time each context time is heard at, as a line fitted over
  // the context's output timestamps (the console's OutputClock). One timestamp alone wanders by
  // several ms from one render to the next; a device that ran dry moves the line for good, which
  // the fit takes for a step once three readings agree on it. Null where the page has none.
  function outputClock() {
    const C = window.BroxDJLive && window.BroxDJLive.OutputClock;
    return typeof C === 'function' ? new C() : null;
  }
  // The speaker's timestamp as a reading of its clock: one a render, at most one each
  // CLOCK_READ_MS (the fit spans 15 s of them).
  function readClock(c) {
    // Made at the first reading: a chunk may come before the page has read the console's scripts.
    if (!out.clock) out.clock = outputClock();
    const ts = stampOf(c, out.freshAfter);
    if (!out.clock || !ts || ts.contextTime === out.lastCx) return;
    if (ts.performanceTime - out.lastRead < CLOCK_READ_MS) return;
    out.lastCx = ts.contextTime;
    out.lastRead = ts.performanceTime;
    out.clock.add('ts', ts.contextTime, ts.performanceTime - ts.contextTime * 1000);
  }
  const fitted = (clock) => !!clock && clock.fitted && clock.how === 'ts';

  // The page time at which context time ctxTime is heard.
  function pageAt(c, ctxTime, fresh, clock) {
    if (fitted(clock)) return ctxTime * 1000 + clock.at(ctxTime);
    const ts = stampOf(c, fresh);
    if (ts) return ts.performanceTime + (ctxTime - ts.contextTime) * 1000;
    return now() + (ctxTime - c.currentTime) * 1000 + outLatMs(c);
  }
  // The context time heard at page time t.
  function ctxAt(c, t, fresh, clock) {
    if (fitted(clock)) return clock.ctAt(t);
    const ts = stampOf(c, fresh);
    if (ts) return ts.contextTime + (t - ts.performanceTime) / 1000;
    return c.currentTime + (t - now() - outLatMs(c)) / 1000;
  }

  function base64(int16) {
    const bytes = new Uint8Array(int16.buffer, int16.byteOffset, int16.byteLength);
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x2000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x2000));
    return btoa(s);
  }

  // -------------------------------------------------------------------------------------------
  // Captures: the singer's microphone and the mic check, each in generations

  let generation = 0;
  function capture(kind) {
    return {
      kind, sid: 0, on: false, stream: null, ctx: null, tap: null, src: null, sink: null, reader: null, inLatMs: -1, sent: 0,
      lastAt: null, lastF: null, nullAt: 0, rate: 0, settings: null, label: '', code: '', why: '', since: 0,
      watchdog: null,
    };
  }
  const mic = capture('mic');
  const test = capture('test');

  function named(text) {
    const e = new Error(text);
    e.name = 'Error';
    return e;
  }

  // A refusal or error, sorted by its name into a code and the words a person reads.
  function sortFailure(e) {
    const name = (e && typeof e.name === 'string' && e.name) || '';
    const msg = e && e.message ? String(e.message) : '';
    if (['NotAllowedError', 'SecurityError', 'PermissionDeniedError'].includes(name)) {
      return /system/i.test(msg) ? ['perm', 'permission refused by the system']
        : ['other', 'permission refused (the app\'s microphone permission is closed)'];
    }
    if (['NotFoundError', 'DevicesNotFoundError', 'OverconstrainedError'].includes(name)) return ['none', 'no microphone'];
    if (['NotReadableError', 'TrackStartError', 'AbortError'].includes(name)) {
      return ['busy', 'the microphone is in use by another app'];
    }
    return ['other', 'the microphone could not start (' + (name || 'error') + (msg ? ': ' + msg.slice(0, 120) : '') + ')'];
  }

  function failed(cap, sid, code, why) {
    if (!cap.on || cap.sid !== sid) return;
    if (cap.kind === 'mic') micFailed(code, why);
    else testFailed(code, why);
  }

  function teardown(cap) {
    clearTimeout(cap.watchdog);
    cap.watchdog = null;
    if (cap.tap) {
      try {
        cap.tap.port.postMessage('stop');
      } catch (e) {
        // A node of a closed context takes no message.
      }
    }
    for (const node of [cap.tap, cap.src, cap.sink]) {
      try {
        if (node) node.disconnect();
      } catch (e) {
        // Already apart.
      }
    }
    if (cap.reader) cap.reader.terminate();
    if (cap.stream) for (const track of cap.stream.getTracks()) track.stop();
    if (cap.ctx && cap.ctx.state !== 'closed') cap.ctx.close().catch(() => {});
    cap.stream = null;
    cap.ctx = null;
    cap.tap = null;
    cap.src = null;
    cap.sink = null;
    cap.reader = null;
  }

  async function openCapture(cap) {
    const sid = ++generation;
    cap.sid = sid;
    const current = () => cap.on && cap.sid === sid;
    const media = navigator.mediaDevices;
    if (!media || typeof media.getUserMedia !== 'function' || !AC()) {
      failed(cap, sid, 'none', 'no microphone (this browser cannot open one)');
      return;
    }
    let answered = false;
    cap.watchdog = setTimeout(() => {
      if (!answered) failed(cap, sid, 'other', 'the microphone did not answer');
    }, MIC_ANSWER_MS);
    let stream;
    try {
      // The native chain's gate, level and howl guard must not be fought by a second processor.
      stream = await media.getUserMedia({
        audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, voiceIsolation: false, channelCount: 1 },
        video: false,
      });
    } catch (e) {
      answered = true;
      failed(cap, sid, ...sortFailure(e));
      return;
    }
    answered = true;
    if (!current()) {
      for (const track of stream.getTracks()) track.stop();
      return;
    }
    clearTimeout(cap.watchdog);
    cap.watchdog = null;
    cap.stream = stream;
    const track = stream.getAudioTracks()[0];
    cap.settings = (track && typeof track.getSettings === 'function' && track.getSettings()) || {};
    cap.label = String((track && track.label) || '').slice(0, 80);
    const lat = cap.settings.latency;
    cap.inLatMs = typeof lat === 'number' && lat > 0 && lat < 1 ? lat * 1000 : -1;
    if (track) track.addEventListener('ended', () => failed(cap, sid, 'none', 'the microphone was disconnected'));
    try {
      const read = await readTrack(cap, sid);
      if (read === false || (read === null && !(await build(cap, sid, knobs.captureRate || RATE)))) return;
    } catch (e) {
      failed(cap, sid, ...sortFailure(e));
      return;
    }
    const c = cap.ctx;
    const s = cap.settings;
    cap.rate = c ? c.sampleRate : s.sampleRate || 0;
    cap.since = now();
    cap.sent = 0;
    cap.nullAt = 0;
    if (c && c.state !== 'running') c.resume().catch(() => {});
    const resampled = cap.rate !== RATE ? ' (resampled to ' + RATE + ')' : '';
    log(TAG[cap.kind] + ' on' + (cap.label ? ' (' + cap.label + ')' : '') +
      (c ? ': context ' + c.sampleRate + ' Hz' + resampled + ', device ' : ': the track\'s own frames' + resampled + ', device ') +
      (s.sampleRate || '?') + ' Hz, echo cancellation ' + s.echoCancellation + ', noise suppression ' +
      s.noiseSuppression + ', auto gain ' + s.autoGainControl + ', input latency ' +
      (cap.inLatMs >= 0 ? Math.round(cap.inLatMs) + ' ms' : 'not reported') +
      (c ? ', output latency ' + Math.round(outLatMs(c)) + ' ms' : ''));
    tell({ type: cap.kind === 'mic' ? 'micOn' : 'testOn' });
  }

  // The microphone track's own frames, read in a worker and cut there into stamped blocks: the
  // browser holds the samples a while between the track and an audio context, in a queue whose
  // depth no setting reports (20 to 110 ms beyond the reported input latency on a PulseAudio
  // machine, set at start-up and by every hiccup of delivery), so a context's clock cannot say
  // when a sample was captured; each of the track's frames carries that instant. True when the
  // worker reads, false when the generation was superseded meanwhile, null when this browser
  // cannot read a track's frames in a worker (the capture context takes over).
  async function readTrack(cap, sid) {
    const Proc = window.MediaStreamTrackProcessor;
    const track = cap.stream.getAudioTracks()[0];
    if (typeof Proc !== 'function' || typeof Worker !== 'function' || !track) return null;
    let w;
    try {
      w = new Worker(WORKLET);
    } catch (e) {
      return null;
    }
    const up = await new Promise((ok) => {
      const timer = setTimeout(() => ok(false), READER_UP_MS);
      w.onmessage = (ev) => {
        clearTimeout(timer);
        ok(!!(ev.data && ev.data.up));
      };
      w.onerror = () => {
        clearTimeout(timer);
        ok(false);
      };
    });
    if (!up || !cap.on || cap.sid !== sid) {
      w.terminate();
      return up ? false : null;
    }
    try {
      // The browser keeps half a second of frames for a worker that falls behind.
      const readable = new Proc({ track, maxBufferSize: 50 }).readable;
      w.postMessage({ readable, origin: performance.timeOrigin, outRate: RATE, block: BLOCK }, [readable]);
    } catch (e) {
      w.terminate();
      return null;
    }
    w.onmessage = (ev) => {
      if (!cap.on || cap.sid !== sid || !ev.data || !ev.data.pcm) return;
      if (cap.kind === 'mic') micBlock(ev.data);
      else testBlock(ev.data);
    };
    cap.reader = w;
    return true;
  }

  // The capture's context and graph at `rate` (0: the device's own rate); false when the
  // generation was superseded meanwhile.
  async function build(cap, sid, rate) {
    const Ctx = AC();
    let c = null;
    if (rate) {
      try {
        c = new Ctx({ sampleRate: rate, latencyHint: 'interactive' });
      } catch (e) {
        log(TAG[cap.kind] + ': no ' + rate + ' Hz audio context — capturing at the device rate');
      }
    }
    if (!c) {
      try {
        c = new Ctx({ latencyHint: 'interactive' });
      } catch (e) {
        throw named('no audio context');
      }
    }
    cap.ctx = c;
    if (!c.audioWorklet) throw named('this browser has no AudioWorklet');
    await c.audioWorklet.addModule(WORKLET);
    if (!cap.on || cap.sid !== sid) return false;
    let src;
    try {
      src = c.createMediaStreamSource(cap.stream);
    } catch (e) {
      if (!rate) throw e;
      c.close().catch(() => {});
      cap.ctx = null;
      log(TAG[cap.kind] + ': a ' + rate + ' Hz context cannot take this microphone (' + (e && e.name) +
        ') — capturing at the device rate');
      return build(cap, sid, 0);
    }
    // The graph runs only a node that reaches the destination; the silent gain keeps it quiet.
    const tap = new AudioWorkletNode(c, 'brox-voice-tap', {
      numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1], channelCount: 1, channelCountMode: 'explicit',
      processorOptions: { outRate: RATE, block: BLOCK },
    });
    const sink = c.createGain();
    sink.gain.value = 0;
    src.connect(tap);
    tap.connect(sink);
    sink.connect(c.destination);
    tap.port.onmessage = (ev) => {
      if (!cap.on || cap.sid !== sid || !ev.data || !ev.data.pcm) return;
      if (cap.kind === 'mic') micBlock(ev.data);
      else testBlock(ev.data);
    };
    cap.src = src;
    cap.tap = tap;
    cap.sink = sink;
    return true;
  }

  // -------------------------------------------------------------------------------------------
  // The singer's microphone

  function micOpen() {
    if (mic.on) return;
    if (test.on) testClose('the singer\'s microphone opens');
    mic.on = true;
    mic.code = '';
    mic.why = '';
    want('mic', true);
    openCapture(mic);
  }

  function micShut() {
    mic.on = false;
    mic.sid = ++generation;
    teardown(mic);
    want('mic', false);
  }

  function micClose(why) {
    const was = mic.on;
    micShut();
    if (was) log('🎤 mic off (' + why + ') after ' + mic.sent + ' blocks');
  }

  function micFailed(code, why) {
    mic.code = code;
    mic.why = why;
    micShut();
    send({ m: 'micFailed', why });
    log('🎤 mic failed: ' + why);
    tell({ type: 'micFailed', code, why });
  }

  function micBlock(d) {
    let at = null;
    if (clk.mapped && (typeof d.t === 'number' || mic.ctx)) {
      // A block from the track's frames carries its capture instant. One from the capture
      // context was processed one output latency before its frame is heard; the capture was one
      // input latency before that, when the device says how long.
      let t = d.t;
      if (typeof t !== 'number') {
        t = pageAt(mic.ctx, d.f / mic.rate, mic.since) - outLatMs(mic.ctx);
        if (mic.inLatMs >= 0) t -= mic.inLatMs;
      }
      const p = partyNow(t);
      if (Number.isFinite(p)) at = Math.round(p * 100) / 100;
    }
    if (d.rate > 0) mic.rate = d.rate;
    if (at === null) mic.nullAt++;
    mic.lastAt = at;
    mic.lastF = d.f;
    mic.sent++;
    send({ m: 'voiceIn', at, rate: RATE, pcm: base64(d.pcm) });
  }

  // -------------------------------------------------------------------------------------------
  // The mic check: its capture, its take and the take's playback

  const take = { parts: [], n: 0, on: false };
  const play = { ctx: null, src: null, timers: [], on: false, id: 0 };

  function dropTake() {
    take.parts = [];
    take.n = 0;
  }

  function testOpen() {
    if (test.on) return true;
    if (mic.on) {
      log('🎙 mic check: the singer\'s microphone is open — no second capture');
      return false;
    }
    test.on = true;
    test.code = '';
    test.why = '';
    test.sent = 0;
    openCapture(test);
    return true;
  }

  function testShut() {
    test.on = false;
    test.sid = ++generation;
    take.on = false;
    if (!play.on) dropTake();
    teardown(test);
  }

  function testClose(why) {
    const was = test.on;
    testShut();
    if (was) log('🎙 mic check let go of the microphone (' + why + ') after ' + test.sent + ' blocks');
  }

  function testFailed(code, why) {
    test.code = code;
    test.why = why;
    testShut();
    send({ m: 'log', ch: 'WARN', line: '🎙 mic check could not open the microphone: ' + String(why).slice(0, 200) });
    tell({ type: 'testFailed', code, why });
  }

  function testBlock(d) {
    test.sent++;
    test.lastF = d.f;
    send({ m: 'micTestIn', rate: RATE, pcm: base64(d.pcm) });
    if (take.on && take.n < TAKE_MAX) {
      const part = d.pcm.length > TAKE_MAX - take.n ? d.pcm.slice(0, TAKE_MAX - take.n) : d.pcm;
      take.parts.push(part);
      take.n += part.length;
    }
  }

  function testRecord(on) {
    if (on) {
      if (take.on) return;
      dropTake();
      take.on = true;
    } else {
      take.on = false;
    }
  }

  function playbackDown() {
    for (const t of play.timers) clearTimeout(t);
    play.timers = [];
    if (play.src) {
      try {
        play.src.onended = null;
        play.src.stop();
      } catch (e) {
        // Never started or already over.
      }
    }
    if (play.ctx && play.ctx.state !== 'closed') play.ctx.close().catch(() => {});
    play.src = null;
    play.ctx = null;
  }

  function playFinish(id) {
    if (play.id !== id || !play.on) return;
    play.on = false;
    playbackDown();
    send({ m: 'micTestPlay', on: false });
    tell({ type: 'testPlay', on: false, n: take.n });
    // The take outlives a closed check only while it plays.
    if (!test.on && !take.on) dropTake();
  }

  function testPlay() {
    playbackDown();
    const id = ++play.id;
    play.on = true;
    send({ m: 'micTestPlay', on: true });
    tell({ type: 'testPlay', on: true, n: take.n });
    const Ctx = AC();
    if (take.n === 0 || !Ctx) {
      playFinish(id);
      return;
    }
    try {
      const c = new Ctx({ latencyHint: 'interactive' });
      play.ctx = c;
      const buf = c.createBuffer(1, take.n, RATE);
      const ch = buf.getChannelData(0);
      let k = 0;
      for (const part of take.parts) for (let i = 0; i < part.length; i++) ch[k++] = part[i] / 32768;
      const src = c.createBufferSource();
      src.buffer = buf;
      src.connect(c.destination);
      src.onended = () => {
        if (play.id === id) play.timers.push(setTimeout(() => playFinish(id), PLAY_TAIL_MS));
      };
      play.src = src;
      play.timers.push(setTimeout(() => playFinish(id), (take.n / RATE) * 1000 + PLAY_TAIL_MS + 2000));
      src.start();
      if (c.state !== 'running') c.resume().catch(() => {});
    } catch (e) {
      log('🎙 mic check: the take could not be played back (' + (e && e.name) + ')');
      playFinish(id);
    }
  }

  function testPlayStop() {
    const was = play.on;
    play.id++;
    play.on = false;
    playbackDown();
    if (was) {
      send({ m: 'micTestPlay', on: false });
      tell({ type: 'testPlay', on: false, n: take.n });
    }
    if (!test.on && !take.on) dropTake();
  }

  // -------------------------------------------------------------------------------------------
  // The speaker

  const out = {
    ctx: null, node: null, ready: false, loading: false, sr: RATE, freshAfter: 0, cursor: null, lastSeq: -1, win: [],
    rend: [], latSent: -1, lateToSend: 0, lateTimer: null, placed: 0, repeats: 0, drops: 0, resyncs: 0, behind: 0,
    chunks: 0, startupDropped: 0, unmapped: 0, underrunsSent: 0, lastLead: null, stats: new Map(), statId: 0,
    stopped: false, saidBehind: 0, saidResyncs: 0, saidAt: -Infinity, clock: null, lastCx: -1, lastRead: -Infinity,
    steps: 0, stepsSeen: -1, trimming: false,
  };

  function dropOut() {
    const c = out.ctx;
    if (out.node) {
      try {
        out.node.disconnect();
      } catch (e) {
        // Already apart.
      }
    }
    if (c && c.state !== 'closed') c.close().catch(() => {});
    out.ctx = null;
    out.node = null;
    out.ready = false;
    out.loading = false;
    out.cursor = null;
    for (const answer of out.stats.values()) answer(null);
    out.stats.clear();
  }

  function fromOut(d) {
    if (!d) return;
    if (d.t === 'late') {
      if (!(d.n > 0)) return;
      out.lateToSend += d.n;
      if (out.lateTimer === null) out.lateTimer = setTimeout(sendLate, LATE_GATHER_MS);
    } else if (d.t === 'stat') {
      const answer = out.stats.get(d.id);
      if (answer) {
        out.stats.delete(d.id);
        answer(d);
      }
    }
  }

  function sendLate() {
    clearTimeout(out.lateTimer);
    out.lateTimer = null;
    if (out.lateToSend <= 0) return;
    send({ m: 'voiceUnderrun', n: out.lateToSend });
    out.underrunsSent += out.lateToSend;
    out.lateToSend = 0;
  }

  // Whether the speaker's renderer at `rate` is ready; starts building it when it is not.
  function ensureOut(rate) {
    if (out.ctx && out.ctx.state === 'closed') {
      log('🔊 voice out: the audio context was closed — building a new one');
      dropOut();
    }
    if (out.ctx && out.sr === rate) return out.ready;
    if (out.ctx) dropOut();
    const Ctx = AC();
    if (!Ctx) return false;
    let c;
    try {
      // At the device's own rate: the browser's resampler in front of a device at another rate
      // delays the sound by some ms that no timestamp counts; the renderer resamples instead.
      c = new Ctx({ latencyHint: 'interactive' });
    } catch (e) {
      log('🔊 voice out: no audio context at ' + rate + ' Hz (' + (e && e.name) + ')');
      return false;
    }
    if (!c.audioWorklet) {
      log('🔊 voice out: this browser has no AudioWorklet');
      c.close().catch(() => {});
      return false;
    }
    out.ctx = c;
    out.sr = rate;
    out.loading = true;
    out.ready = false;
    out.freshAfter = now();
    out.clock = null;
    out.lastRead = -Infinity;
    out.stepsSeen = -1;
    c.audioWorklet.addModule(WORKLET).then(() => {
      if (out.ctx !== c) return;
      const node = new AudioWorkletNode(c, 'brox-voice-out', {
        numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [1], processorOptions: { rate },
      });
      node.port.onmessage = (ev) => fromOut(ev.data);
      node.connect(c.destination);
      out.node = node;
      out.ready = true;
      out.loading = false;
      if (!out.stopped) c.resume().catch(() => {});
      log('🔊 voice out ready: ' + rate + ' Hz' + (c.sampleRate === rate ? '' : ' on a ' + c.sampleRate + ' Hz device') +
        ', base latency ' + Math.round((c.baseLatency || 0) * 1000) + ' ms, device latency ' +
        Math.round((c.outputLatency || 0) * 1000) + ' ms');
    }).catch((e) => {
      if (out.ctx !== c) return;
      log('🔊 voice out: the renderer did not load (' + (e && e.message) + ')');
      dropOut();
    });
    return false;
  }

  // Little-endian int16 in base64 as floats; an empty or undecodable text stands for n zeros.
  function samplesOf(text, n) {
    if (typeof text === 'string' && text !== '') {
      try {
        const bin = atob(text);
        const count = bin.length >> 1;
        if (count > 0) {
          const a = new Float32Array(count);
          for (let i = 0; i < count; i++) {
            const v = bin.charCodeAt(2 * i) | (bin.charCodeAt(2 * i + 1) << 8);
            a[i] = (v >= 32768 ? v - 65536 : v) / 32768;
          }
          return a;
        }
      } catch (e) {
        // Not base64: as if empty.
      }
    }
    return typeof n === 'number' && n > 0 && n <= 48000 ? new Float32Array(Math.floor(n)) : new Float32Array(0);
  }

  function median(v) {
    const s = [...v].sort((a, b) => a - b);
    const h = s.length >> 1;
    return s.length % 2 ? s[h] : (s[h - 1] + s[h]) / 2;
  }

  function chunk(o) {
    if (!o || typeof o !== 'object') return;
    out.chunks++;
    out.stopped = false;
    want('out', true);
    let rate = typeof o.rate === 'number' && o.rate > 0 ? o.rate : RATE;
    if (rate < 8000 || rate > 96000) rate = RATE;
    if (!ensureOut(rate)) {
      out.cursor = null;
      out.startupDropped++;
      return;
    }
    const c = out.ctx;
    if (c.state !== 'running') {
      out.freshAfter = now();
      // Readings across a suspension would bend the line.
      if (out.clock) out.clock.reset();
      out.lastRead = -Infinity;
      c.resume().catch(() => {});
    }
    readClock(c);
    if (!clk.mapped) {
      out.cursor = null;
      out.unmapped++;
      return;
    }
    if (typeof o.at !== 'number' || !Number.isFinite(o.at)) {
      out.cursor = null;
      return;
    }
    let pcm = samplesOf(o.pcm, o.n);
    const ideal = ctxAt(c, pageOfParty(o.at), out.freshAfter, out.clock) * rate;
    const seq = o.seq;
    // The output clock stepped (the device ran dry) or has its first line: every frame is now
    // heard at another instant than the seam was laid for. What is written and not yet played
    // moves with the seam, and the chunk is placed afresh.
    const key = fitted(out.clock) ? out.clock.steps : -1;
    const stepped = key !== out.stepsSeen;
    if (stepped) {
      out.stepsSeen = key;
      out.steps++;
      if (o.restart !== true && out.cursor !== null && seq === out.lastSeq + 1) {
        out.node.port.postMessage({ t: 'shift', by: Math.round(ideal) - out.cursor });
      }
    }
    // Nothing before this frame can still be heard (a resampling renderer reads 1 ms ahead).
    const writable = Math.ceil(c.currentTime * rate) + Math.ceil((QUANTUM * rate) / c.sampleRate) +
      (c.sampleRate === rate ? 0 : RESAMPLE_AHEAD);
    const perMs = rate / 1000;
    let f;
    const fresh = o.restart === true || out.cursor === null || seq !== out.lastSeq + 1;
    if (fresh || stepped) {
      f = Math.round(ideal);
      out.win = [];
      out.trimming = false;
      if (fresh) out.placed++;
    } else if (out.cursor < writable) {
      // The page stalled and the seam fell behind the speaker.
      f = Math.round(ideal);
      out.win = [];
      out.trimming = false;
      out.behind++;
    } else {
      out.win.push(ideal - out.cursor);
      if (out.win.length > DRIFT_WIN) out.win.shift();
      const md = median(out.win);
      // A drift beyond SLEW_MS is trimmed until the seam is back within SETTLE_MS: it rests on
      // the clock, not at the edge of the drift it may have.
      const slew = (out.trimming ? SETTLE_MS : SLEW_MS) * perMs;
      f = out.cursor;
      if (out.win.length >= 3 && Math.abs(md) > STEP_MS * perMs) {
        // A step of the host offset, not a drift.
        f = Math.round(ideal);
        out.win = [];
        out.trimming = false;
        out.resyncs++;
      } else if (md > slew && pcm.length > 0) {
        const longer = new Float32Array(pcm.length + 1);
        longer[0] = pcm[0];
        longer.set(pcm, 1);
        pcm = longer;
        out.win = out.win.map((v) => v - 1);
        out.repeats++;
      } else if (md < -slew && pcm.length > 1) {
        pcm = pcm.slice(1);
        out.win = out.win.map((v) => v + 1);
        out.drops++;
      }
      out.trimming = Math.abs(md) > slew;
    }
    if ((out.behind !== out.saidBehind || out.resyncs !== out.saidResyncs) && now() - out.saidAt > 2000) {
      out.saidBehind = out.behind;
      out.saidResyncs = out.resyncs;
      out.saidAt = now();
      log('🔊 voice out: placed afresh — the seam fell behind the speaker ' + out.behind + '×, the clock stepped ' +
        out.resyncs + '× (trims: ' + out.repeats + ' repeated, ' + out.drops + ' dropped)');
    }
    out.lastSeq = seq;
    out.cursor = f + pcm.length;
    out.lastLead = ((f - writable) / rate) * 1000;
    if (pcm.length > 0) out.node.port.postMessage({ t: 'w', f, pcm }, [pcm.buffer]);
    measureLead(c, rate);
  }

  function measureLead(c, rate) {
    const t = now();
    let need = outLatMs(c);
    if (stampOf(c, out.freshAfter)) need = Math.max(need, pageAt(c, c.currentTime, out.freshAfter, out.clock) - t);
    // A chunk that lands while a quantum renders waits for the next.
    need += (QUANTUM / c.sampleRate) * 1000;
    const last = out.rend[out.rend.length - 1];
    if (last && t - last[0] < NEED_SLOT_MS) last[1] = Math.max(last[1], need);
    else out.rend.push([t, need]);
    while (out.rend.length && t - out.rend[0][0] > LAT_WIN_MS) out.rend.shift();
    let most = 0;
    for (const [, v] of out.rend) most = Math.max(most, v);
    const lead = Math.ceil(most + bridgeMs());
    if (out.latSent < 0 || Math.abs(lead - out.latSent) >= LAT_REPORT_MS) {
      out.latSent = lead;
      send({ m: 'voiceOutLatency', ms: lead });
    }
  }

  function stopOut() {
    out.stopped = true;
    out.cursor = null;
    out.lastSeq = -1;
    out.win = [];
    out.trimming = false;
    if (out.node) {
      try {
        out.node.port.postMessage({ t: 'flush' });
      } catch (e) {
        // A closed context takes no message.
      }
    }
    if (out.ctx && out.ctx.state === 'running') out.ctx.suspend().catch(() => {});
    sendLate();
    want('out', false);
  }

  function stopAll() {
    micClose('left the party');
    mic.code = '';
    mic.why = '';
    testClose('left the party');
    testPlayStop();
    stopOut();
    dropOut();
    out.latSent = -1;
    out.rend = [];
    clk.want.clear();
    clearTimeout(clk.timer);
    clk.timer = null;
  }

  // -------------------------------------------------------------------------------------------
  // Diagnostics

  function outStats() {
    return new Promise((ok) => {
      if (!out.node) {
        ok(null);
        return;
      }
      const id = ++out.statId;
      const timer = setTimeout(() => {
        out.stats.delete(id);
        ok(null);
      }, 1000);
      out.stats.set(id, (d) => {
        clearTimeout(timer);
        ok(d);
      });
      out.node.port.postMessage({ t: 'stat', id });
    });
  }

  const capView = (c) => ({
    on: c.on, sid: c.sid, sent: c.sent, lastAt: c.lastAt, lastF: c.lastF, nullAt: c.nullAt, rate: c.rate,
    inLatMs: c.inLatMs, label: c.label, code: c.code, why: c.why, settings: c.settings,
    from: c.reader ? 'track' : c.tap ? 'context' : 'none',
  });

  window.broxVoice = {
    mic: (on) => (on ? micOpen() : micClose('off')),
    chunk,
    stopOut,
    stopAll,
    onClock,
    noteOff: takeOff,
    want,
    testOpen,
    testRecord: (on) => testRecord(!!on),
    testPlay,
    testPlayStop,
    testClose: (why) => testClose(String(why || 'closed')),
    listen: (fn) => {
      if (typeof fn === 'function') listeners.push(fn);
    },
    get micState() {
      return { on: mic.on, live: mic.on && !!(mic.tap || mic.reader), code: mic.code, why: mic.why };
    },
    _test: {
      clock: () => ({
        mapped: clk.mapped, pageToNative: clk.pageToNative, off: clk.off, bestRtt: clk.bestRtt, rtts: [...clk.rtts],
        bridgeMs: bridgeMs(), want: [...clk.want], probes: clk.n,
      }),
      mic: () => capView(mic),
      test: () => ({ ...capView(test), take: { n: take.n, on: take.on }, playing: play.on }),
      out: () => {
        const view = {};
        for (const [k, v] of Object.entries(out)) if (typeof v !== 'object' || v === null) view[k] = v;
        view.state = out.ctx ? out.ctx.state : 'none';
        view.win = [...out.win];
        return view;
      },
      outStats,
      frameFor: (partyMs) => (out.ctx ? ctxAt(out.ctx, pageOfParty(partyMs), out.freshAfter, out.clock) * out.sr : null),
      set: (name, value) => {
        if (Object.prototype.hasOwnProperty.call(knobs, name)) knobs[name] = value;
      },
    },
  };
})();
