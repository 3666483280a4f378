// The stage frame's bridge, its last script: the party clock (probes of the native clock and the
// host offset), the engine with its clocks and stage memory, the engine's events as messages to
// the main page, and the main page's messages to the engine. Every call across the frame's edge
// is guarded; nothing here throws out of itself.
'use strict';

(function stageBridge() {
  const NONE = -9007199254740991; // the engine's "none"
  const MEMORY_KEY = 'brox.stage.v1';
  const MEMORY_MAX = 4096;
  const PROBE_BURST = 12;
  const PROBE_BURST_MS = 120;
  const PROBE_EVERY_MS = 1000;
  const PROBE_MAX_RTT = 200;
  const MAP_ANSWERS = 64;
  const MAP_QUICK_MS = 1;
  const OFFSET_APPLY_MS = 420;
  const LINE_REPEAT_MS = 4000;

  const pageNow = () => performance.now();
  // A stage page whose glue differs from this one's says how before this script (its broxGlue).
  const variant = window.broxGlue || {};

  // ---- the doors to the main page ----

  function _send(msg) {
    try {
      const to = window.parent;
      if (to && to !== window && typeof to.broxFromPlayer === 'function') to.broxFromPlayer(msg);
    } catch (e) {
      // A main page that is gone or failed loses the message; the engine goes on.
    }
  }

  // Straight to the native side, for what the party screen has no part in.
  function _sendApp(msg) {
    try {
      const b = window.parent && window.parent !== window ? window.parent.brox : null;
      if (b && typeof b.send === 'function') {
        b.send(msg);
        return;
      }
    } catch (e) {
      // Falls back to the main page's inbox below.
    }
    _send(msg);
  }

  // ---- the party clock ----

  const broxClock = { pageToGo: 0, hostOff: 0, ready: false, mapped: false, bestRtt: 1e9, samples: 0 };
  const pending = new Map(); // the probe's page clock as text -> that value
  const answers = []; // the last MAP_ANSWERS answers: {rtt, est}

  function partyNow() {
    return pageNow() + broxClock.pageToGo + broxClock.hostOff;
  }

  function probe() {
    const p = pageNow();
    // A probe that never got its answer in time can no longer map anything.
    for (const [key, at] of pending) if (p - at >= PROBE_MAX_RTT) pending.delete(key);
    pending.set(String(p), p);
    _send({ m: 'clockProbe', p });
  }

  let probesSent = 0;
  function probeLoop() {
    probe();
    probesSent++;
    setTimeout(probeLoop, probesSent < PROBE_BURST ? PROBE_BURST_MS : PROBE_EVERY_MS);
  }

  function takeClock(msg) {
    broxClock.hostOff = typeof msg.off === 'number' && Number.isFinite(msg.off) ? msg.off : 0;
    broxClock.ready = !!msg.ready;
    if (typeof msg.p !== 'number' || !pending.has(String(msg.p))) return;
    const p = pending.get(String(msg.p));
    pending.delete(String(msg.p));
    const rtt = pageNow() - p;
    if (!(rtt >= 0 && rtt < PROBE_MAX_RTT) || typeof msg.g !== 'number') return;
    answers.push({ rtt, est: msg.g - (p + rtt / 2) });
    if (answers.length > MAP_ANSWERS) answers.shift();
    broxClock.bestRtt = Math.min(...answers.map((a) => a.rtt));
    broxClock.pageToGo = mapFrom(answers, broxClock.bestRtt);
    broxClock.mapped = true;
    broxClock.samples++;
  }

  // The page's clock and the native one run at one rate, so the mapping is one figure, read off
  // the quickest answers: an answer's estimate is off by half of how unevenly its round trip
  // split, which is least in the quickest. Each such answer alone moved the mapping by a few
  // tenths of a ms as the next quickest came, and the party's place with it; the median of the
  // last minute's answers within a ms of the quickest holds to some hundredths, and is never off
  // by more than half of that ms past half the quickest round trip.
  function mapFrom(list, best) {
    const ests = list.filter((a) => a.rtt <= best + MAP_QUICK_MS).map((a) => a.est).sort((a, b) => a - b);
    const mid = ests.length >> 1;
    return ests.length % 2 ? ests[mid] : (ests[mid - 1] + ests[mid]) / 2;
  }

  // ---- the stage memory ----

  function memoryStore() {
    try {
      return window.sessionStorage;
    } catch (e) {
      return null;
    }
  }

  function readMemory() {
    try {
      const text = memoryStore()?.getItem(MEMORY_KEY);
      if (typeof text !== 'string' || text === '' || text.length > MEMORY_MAX) return null;
      const v = JSON.parse(text);
      return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
    } catch (e) {
      return null;
    }
  }

  function writeMemory(fields) {
    try {
      const text = JSON.stringify({ ...(readMemory() || {}), ...fields });
      if (text.length <= MEMORY_MAX) memoryStore()?.setItem(MEMORY_KEY, text);
    } catch (e) {
      // A full or refused store only costs the next frame what this one learned.
    }
  }

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);

  // What the engine takes back from the memory when it is built; wallNow is the wall clock in ms.
  function stageRestore(mem, wallNow) {
    const r = {};
    if (!mem) return r;
    if (finite(mem.duck) && mem.duck >= 0 && mem.duck <= 100) r.duck = Math.round(mem.duck);
    if (Array.isArray(mem.primes)) {
      const kept = mem.primes.slice(0, 64).filter((v) => finite(v) && v > 0 && v < 60000).map(Math.trunc);
      r.primes = kept.slice(-6);
    }
    if (finite(mem.readyWaitMs)) r.readyWaitMs = Math.min(120000, Math.max(20000, Math.trunc(mem.readyWaitMs)));
    if (finite(mem.reloads) && mem.reloads >= 0) r.reloads = Math.min(1000000, Math.trunc(mem.reloads));
    if (finite(mem.reloadAt)) {
      const age = Math.max(0, wallNow - mem.reloadAt);
      if (age < 60000) r.reloadAgoMs = age;
      // A frame this young is that reload's own product.
      if (age < 15000) {
        r.freshFromReload = true;
        r.wantMusic = mem.wantMusic === true;
      }
    }
    return r;
  }

  // ---- the record lines ----

  const SYNC_WORDS = ['caught up', 'storm', 'stall', 'nudge', 'torn', 'lead for', 'behind', 'ended', 'parked',
    'rates:', 'overshoot', 'gain', 'waiting', 'runway', 'song start', '🛑', '🫳', 'weak connection', '⏱', '⏭',
    '🚀', '🔇', '🎚', '📡', '🎯', '🎬', '🧲'];
  const lineSentAt = new Map();
  let status = '';

  function channelOf(s) {
    if (s.startsWith('📺')) return 'NET';
    if (s.startsWith('🎤')) return 'PARTY';
    return SYNC_WORDS.some((w) => s.includes(w)) ? 'SYNC' : '';
  }

  function onDebugStatus(s) {
    status = String(s ?? '');
    if (status === '') return;
    const ch = (variant.channelOf || channelOf)(status);
    if (!ch) return;
    const t = pageNow();
    const last = lineSentAt.get(status);
    if (last !== undefined && t - last < LINE_REPEAT_MS) return;
    for (const [text, at] of lineSentAt) if (t - at >= LINE_REPEAT_MS) lineSentAt.delete(text);
    lineSentAt.set(status, t);
    _send({ m: 'log', ch, line: status });
  }

  // ---- the engine ----

  let engine = null;
  const asInt = (v) => (finite(v) ? Math.round(v) : 0);

  const listener = {
    onDebugStatus,
    onNetFlip: () => _send({ m: 'netFlip', t: engine.netTotals() }),
    onTimelineReport(t0, spread, trim, lead) {
      const known = finite(t0) && t0 !== NONE && broxClock.mapped;
      _send({
        m: 'timeline',
        t0: known ? Math.round(t0 - engine.clockShiftMs() + broxClock.pageToGo) : NONE,
        spread: finite(spread) ? Math.round(spread) : spread,
        trim,
        lead: asInt(lead),
      });
    },
    onTrackEnded(seq, vid, len) {
      if (!finite(seq)) {
        _send({ m: 'ended' });
        return;
      }
      _send({ m: 'ended', seq, vid: vid ? String(vid) : '', len: finite(len) && len > 0 ? Math.round(len) : 0 });
    },
    onInStep: (seq) => _send({ m: 'inStep', seq }),
    onLateLoad: (seq) => _send({ m: 'lateLoad', seq }),
    onPlayerError: (code, videoId) => _send({ m: 'playerError', code, videoId: videoId || '' }),
    onVideoPlaying: (videoId) => _send({ m: 'playerPlaying', videoId }),
    onPlayerReady(yt) {
      const withYt = typeof ops.ytReady === 'function' ? guard(() => ops.ytReady()) === true : yt !== false;
      _send({ m: 'playerReady', yt: withYt });
    },
    onSongStart: (s) => _send({ m: 'songStart', ...s, nl: engine.startLeadMs() }),
    onAutoMuted: (muted) => _send({ m: 'autoMuted', muted }),
    onAutoPlaying: () => _send({ m: 'autoPlaying' }),
    onReloadStage: (why, n) => _send({ m: 'reloadStage', why: String(why), n: asInt(n) }),
    onIdleTouch: (n) => _send({ m: 'idleTouch', n: asInt(n) }),
    onVideoTitle: (videoId, title) => _send({ m: 'videoTitle', videoId, title }),
    onDuration: (videoId, ms) => _send({ m: 'duration', videoId: String(videoId), ms: asInt(ms) }),
  };

  // What a page's own glue differences are built from; they replace entries, or remove them (null).
  const ctx = { send: _send, engine: () => engine, ops: () => ops };
  function overlay(target, changes) {
    for (const [name, fn] of Object.entries(changes || {})) {
      if (fn) target[name] = fn;
      else delete target[name];
    }
  }
  overlay(listener, variant.listener?.(ctx));

  // One timer for the tune and the fine tune: only the last move inside its wait is applied.
  let offsetTimer = 0;
  function offsetApplySoon() {
    clearTimeout(offsetTimer);
    offsetTimer = setTimeout(() => {
      offsetTimer = 0;
      guard(() => engine.applyOffsetNow(true));
    }, OFFSET_APPLY_MS);
  }

  function guard(fn) {
    try {
      return fn();
    } catch (e) {
      return undefined;
    }
  }

  // The DJ effects engine of the stage page (stagefx.js); other pages have none.
  const stageFx = () => (typeof _fx === 'object' ? _fx : null);

  const HANDLERS = {
    clock: takeClock,
    state(msg) {
      // The effects hear of the state before the engine applies it.
      guard(() => stageFx()?.stateIn(msg.state));
      // A mix's incoming state: the file player keeps the outgoing song's mute until it is in.
      guard(() => stageFx()?.statePre(msg.state));
      engine.applyState(msg.state);
      guard(() => stageFx()?.statePost());
    },
    djfx: (msg) => stageFx()?.handle(msg),
    djfxReset: () => stageFx()?.reset(),
    djfxPrep: (msg) => stageFx()?.prep(msg.on === true),
    djfxMeter: (msg) => stageFx()?.meter(msg.on === true),
    djNext: (msg) => ops.djNext?.(msg.fileId, msg.url, msg.bpm),
    drift: (msg) => engine.addTimelineTrim(msg.ms),
    nudge(msg) {
      engine.setNudgeMs(msg.ms);
      offsetApplySoon();
    },
    fine(msg) {
      engine.setFineMs(msg.ms);
      offsetApplySoon();
    },
    startLead(msg) {
      // A lead the engine learned itself outranks the one kept from before.
      if (finite(msg.ms) && msg.ms > 0 && engine.startLeadMs() === 0) engine.setStartLeadMs(Math.trunc(msg.ms));
    },
    voiceLead: (msg) => engine.setVoiceLeadMs(msg.ms),
    duck: (msg) => engine.setDuck(msg.pct, msg.now === true),
    quietAllowed: (msg) => engine.setQuietAllowed(msg.on === true),
    room: (msg) => engine.setRoom(msg.heard !== false, msg.speak === true),
    'netTotals?': () => _send({ m: 'netTotals', t: engine.netTotals() }),
    jolt: () => engine.noteLayoutJolt(),
    reset: () => engine.reset(),
    sc: (msg) => engine.setScPage(msg.on),
    fileUrl(msg) {
      if (typeof msg.fileId === 'string' && /^[A-Za-z0-9_-]{1,64}$/.test(msg.fileId)) {
        ops.fileUrl?.(msg.fileId, typeof msg.url === 'string' ? msg.url : '');
      }
    },
    volume: (msg) => ops.setUserVol?.(msg.pct),
    djcShadow: (msg) => ops.djcShadowP?.(msg.on === true),
    standalone(msg) {
      engine.reset();
      ops.autoPlay?.(msg.videoId, 0);
    },
    wallView(msg) {
      ops.mergeCal?.(msg.voff ?? 0, msg.hoff ?? 0, msg.scale ?? 100);
      ops.mergeGuides?.(msg.guides === true);
      ops.mergeView?.(msg.idx, msg.n, msg.dx, msg.dy, msg.wallW, msg.seam, msg.sound);
    },
    calStart(msg) {
      try {
        sound().chirp(msg.t0, msg.slot, msg.slotMs, msg.nudge, broxClock);
      } catch (e) {
        _sendApp({ m: 'calFail', error: 'This PC could not play the test sound: ' + String((e && e.message) || e) });
      }
      if (!msg.mic) return;
      const ear = window.broxMic;
      if (ear && typeof ear.round === 'function') ear.round(msg, broxClock, _sendApp);
      else _sendApp({ m: 'calFail', error: 'The stage page could not load the ear (mic.js did not arrive).' });
    },
    micStop: () => window.broxMic?.stop?.(),
    beep: (msg) => sound().beep(msg.on, msg.t0, msg.nudge, broxClock),
    warm: () => sound().warm(),
  };

  overlay(HANDLERS, variant.handlers?.(ctx));

  // The frame's sound module (its test sounds and the output's latency), when the page has one.
  function sound() {
    const s = window.broxAudio;
    if (!s) throw new Error('the stage page has no sound module');
    return s;
  }

  function handle(msg) {
    if (!msg || typeof msg !== 'object') return;
    const fn = Object.prototype.hasOwnProperty.call(HANDLERS, msg.m) ? HANDLERS[msg.m] : null;
    if (fn) guard(() => fn(msg));
  }

  // ---- the viewport ----

  let vpKey = '';
  function measure() {
    const d = document.documentElement;
    const w = (d && d.clientWidth) || window.innerWidth;
    const h = (d && d.clientHeight) || window.innerHeight;
    if (!(w > 0 && h > 0)) return;
    const dpr = window.devicePixelRatio || 1;
    const key = w + 'x' + h + '@' + dpr.toFixed(3);
    if (key === vpKey) return;
    vpKey = key;
    guard(() => window.broxStage?.setVp?.(w, h));
    const scr = window.screen || {};
    _sendApp({ m: 'vp', w, h, dpr, sw: scr.width || 0, sh: scr.height || 0 });
  }

  // ---- start ----

  const restored = stageRestore(readMemory(), Date.now());
  const ops = window.broxStage || {};
  engine = window.Palimbrosa.create({
    page: ops,
    listener,
    hostNowMs: partyNow,
    nowMs: pageNow,
    clockReady: () => broxClock.mapped && broxClock.ready,
    memory: { read: readMemory, write: writeMemory },
    restored: memoryStore() ? restored : null,
    scPage: variant.scPage === true,
  });

  guard(() => stageFx()?.bind({ send: _send, log: (line) => _send({ m: 'log', ch: 'PARTY', line }), offsetMs: () => engine.offsetMs() }));

  window.broxClock = broxClock;
  window.broxPlayer = {
    handle,
    engine,
    playingFile: () => false,
    currentPosMs: () => guard(() => ops.currentPosMs?.()) ?? 0,
    durationMs: () => guard(() => engine.getDurationMs()) ?? 0,
    isPlayingNow: () => guard(() => ops.isPlayingNow?.()) === true,
    unmuteNow: () => guard(() => ops.unmuteNow?.()),
    duckReadback: () => guard(() => ops.duckReadback?.()) ?? '',
    stageRestore,
  };
  overlay(window.broxPlayer, variant.player?.(ctx));

  // The page reports to the engine from now on; a page that was ready before the engine was
  // there says so now.
  if (typeof ops.setBridge === 'function') guard(() => ops.setBridge(engine));
  else guard(() => engine.onReady(false));
  measure();
  window.addEventListener('resize', () => {
    measure();
    setTimeout(measure, 250);
  });
  setInterval(measure, 2000);
  guard(() => engine.start());
  guard(() => sound().watchLatency(_sendApp));
  probeLoop();
})();
