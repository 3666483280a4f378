// The two-deck DJ console, window.BroxDJC: a full-screen layer over the party screen (#djc) that
// keeps the console's model, builds its controls under ids ("A.play", "xf", "fx1.on", ...), reads
// the sound engine's word (window.BroxDJE) through one guard, paints what changed and says why a
// press cannot act. The decks' and mixer's actions are in djconsole_decks.js, everything that
// touches the party in djconsole_party.js; both plug into the kernel `K` this file makes.
//
// Nothing here trusts its input: native words and the engine's snapshot are read field by field,
// and the page is reached only through its console window (BroxDJ.forConsole), read afresh
// every time.
'use strict';

(function djConsoleModule(root) {
  const DECKS = ['A', 'B'];
  const REFUSE_MS = 2000;
  const PAINT_MS = 250;
  const TICK_MS = 50;
  const OFFSET_MS = 250;
  const WAVE_RETRY_MS = 500;

  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const cut = (s, n) => String(s == null ? '' : s).slice(0, n);
  const now = () => performance.now();
  const other = (d) => (d === 'A' ? 'B' : 'A');

  // Beats by one rule: whole numbers from 1, "3/4", and "1/n" below.
  function fmtBeats(b) {
    if (!isNum(b) || b <= 0) return '';
    if (b >= 1) return String(Math.round(b));
    if (Math.abs(b - 0.75) < 1e-9) return '3/4';
    return '1/' + Math.round(1 / b);
  }
  function fmtTime(ms) {
    const s = Math.max(0, Math.floor((isNum(ms) ? ms : 0) / 1000));
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  }
  // A signed reading: no sign when it rounds to zero.
  function signed(v, dec) {
    const s = Math.abs(isNum(v) ? v : 0).toFixed(dec);
    if (Number(s) === 0) return s;
    return (v > 0 ? '+' : '−') + s;
  }
  // Seconds left as the words show them: one decimal under 10 s, none above.
  const secs = (s) => (s < 10 ? (Math.max(0, s)).toFixed(1) : String(Math.round(s)));

  const TEMPO_RANGES = [8, 16, 50];
  const LOOP_SIZES = [1 / 32, 1 / 16, 1 / 8, 1 / 4, 1 / 2, 1, 2, 4, 8, 16, 32];
  const JUMP_SIZES = [1, 2, 4, 8, 16, 32];
  const PAD_MODES = [['hotcue', 'DJC_PAD_HOTCUE'], ['roll', 'DJC_PAD_ROLL'], ['jump', 'DJC_PAD_JUMP'],
    ['sampler', 'DJC_PAD_SAMPLER'], ['loop', 'DJC_PAD_LOOP']];
  const ROLL_PADS = [1 / 16, 1 / 8, 1 / 4, 1 / 2, 1, 2, 4, 8];
  const JUMP_PADS = [-1, -2, -4, -8, 1, 2, 4, 8];
  const LOOP_PADS = [1 / 8, 1 / 4, 1 / 2, 1, 2, 4, 8, 16];
  const CUE_COLOURS = ['#ff5c7a', '#ffb84d', '#5cd6ff', '#8dff7a', '#c38bff', '#ff8ad8', '#fff07a', '#7affe0'];
  const FX_TYPES = [['echo', 'DJC_FX_ECHO', 'echo'], ['delay', 'DJC_FX_DELAY', 'echo'], ['reverb', 'DJ_FX_REV', 'rev'],
    ['flanger', 'DJ_FX_FLANGE', 'flange'], ['phaser', 'DJ_FX_PHASER', 'phaser'], ['sweep', 'DJC_FX_SWEEP', ''],
    ['gate', 'DJC_FX_GATE', 'gate'], ['crush', 'DJ_FX_CRUSH', 'crush'], ['roll', 'DJ_ROLL_LBL', 'roll'],
    ['spin', 'DJ_FX_SPIN', 'spin'], ['brake', 'DJ_FX_BRAKE', 'brake'], ['riser', 'DJC_FX_RISER', 'riser']];
  const FX_BEATS = [1 / 8, 1 / 4, 1 / 2, 3 / 4, 1, 2, 4, 8, 16];
  const SAMPLES = [['horn', '📯', 'DJ_PAD_HORN'], ['siren', '🚨', 'DJ_PAD_SIREN'], ['laser', '⚡', 'DJ_PAD_LASER'],
    ['rewind', '⏪', 'DJ_PAD_REWIND'], ['kick', '🥁', 'DJC_SMP_KICK'], ['snare', '🪘', 'DJC_SMP_SNARE'],
    ['clap', '👏', 'DJC_SMP_CLAP'], ['crash', '💥', 'DJC_SMP_CRASH']];
  const TRANSITIONS = [['blend', 'DJC_TR_BLEND'], ['bass', 'DJ_XF_BASS'], ['echo', 'DJ_XF_ECHO'],
    ['filter', 'DJC_FX_SWEEP'], ['spin', 'DJC_TR_SPIN'], ['brake', 'DJC_TR_BRAKE'], ['cut', 'DJC_TR_CUT']];
  const TR_BEATS = [4, 8, 16, 32];
  const CURVES = [['smooth', 'DJC_XF_SMOOTH'], ['cut', 'DJC_XF_CUT'], ['scratch', 'DJC_XF_SCRATCH']];
  const SORTS = [['added', 'DJ_SORT_ADDED'], ['bpm', 'DJ_SORT_BPM'], ['key', 'DJ_SORT_KEY']];
  // The console's own doors stay doors while MIDI learn picks controls.
  const DOORS = new Set(['midi', 'midiOn', 'midiLearn', 'midiClear', 'midiClose', 'keys', 'close', 'helpClose',
    'take', 'tour', 'tourSkip', 'tourBack', 'tourNext', 'guide', 'guideClose']);

  function newDeck(name) {
    return {
      name, fileId: '', title: '', artist: '', durMs: 0, grid: null, key: -1, keyConf: 0, seq: 0,
      loading: false, loaded: false, fail: '', wantUrl: false, stream: false, tempo: 0, range: 8,
      keyLock: true, keyShift: 0, sync: false, quant: true, slip: false, vinyl: true, loopSize: 4,
      jumpSize: 4, padMode: 'hotcue', cue: 0, bend: 0, rollHeld: 0, copyUntil: 0, peaks: null, peaksAt: 0,
      overview: null, ask: { play: null, loaded: null, loop: null },
    };
  }
  // The session record: what was used, refused and on air while the console was open (its
  // counters are filled by the neighbours' scripts, its report written by djconsole_views.js).
  const newRecord = (open) => ({
    open, openAt: now(), tickAt: now(), previewMs: 0, holdMs: 0, uses: {}, refusals: {}, refused: 0, hint: false,
    said: { ids: new Map(), words: new Map() },
    fxParty: [false, false], air: [], loads: 0, asked: 0, landed: 0, transitions: 0, midiMapped: 0, midiNot: 0, keys: 0,
  });
  // Where a channel fader and the crossfader rest: the console starts there and a double click
  // puts them back; the room's level is matched to the stage at these places.
  const FADER_REST = 0.85;
  const XF_REST = 0.5;
  const newChannel = () => ({ trim: 0.5, eqHi: 0.5, eqMid: 0.5, eqLo: 0.5, killHi: false, killMid: false,
    killLo: false, filter: 0, fader: FADER_REST, pfl: false });

  const C = {
    open: false, built: false, lang: '', root: null, inParty: false,
    decks: { A: newDeck('A'), B: newDeck('B') },
    ch: { A: newChannel(), B: newChannel() },
    xf: XF_REST, curve: 'smooth', rev: false, master: 0.8,
    phones: { mix: 0.5, level: 0.7, mode: 'none', deviceId: '' }, outputs: [],
    fx: [{ type: 'echo', beats: 0.75, wet: 0.5, on: false, assign: 'A' },
      { type: 'reverb', beats: 1, wet: 0.5, on: false, assign: 'M' }],
    smpVol: 0.6, tr: { style: 'blend', beats: 16 }, zoom: 1,
    lib: { filter: '', sort: 'added', sel: '', dirty: true },
    snap: null, snapAt: 0, pushed: false, hooked: false, engWait: false, drawAt: 0,
    word: null,
    keysOn: false, midiPanel: false, tour: -1, guide: false,
    dirty: false, paintAt: 0, paintQueued: false, canvases: {},
    raf: 0, tickT: 0, offT: 0, ro: null, focusBefore: null, listeners: [],
  };

  // The kernel that the decks' and party's scripts plug into.
  const K = {
    C, DECKS, isNum, clamp, cut, now, other, fmtBeats, fmtTime, signed, secs,
    TEMPO_RANGES, LOOP_SIZES, JUMP_SIZES, ROLL_PADS, JUMP_PADS, LOOP_PADS, FX_TYPES, FX_BEATS, SAMPLES,
    ctl: new Map(), acting: '', refusals: 0,
    rec: newRecord(false),
    newDeck, newChannel, newRecord,
    REST: { fader: FADER_REST, xf: XF_REST },
  };

  // ---- the page window, the words and the log ----

  const pw = () => {
    const dj = root.BroxDJ;
    return dj && typeof dj === 'object' && dj.forConsole && typeof dj.forConsole === 'object' ? dj.forConsole : null;
  };
  K.pw = pw;
  const failedOnce = new Set();
  // A call into the page window: a missing call or a throw answers nothing.
  function page(name, ...args) {
    const p = pw();
    if (!p || typeof p[name] !== 'function') return undefined;
    try {
      return p[name](...args);
    } catch (e) {
      if (!failedOnce.has('page.' + name)) {
        failedOnce.add('page.' + name);
        log('🎛 the console\'s page call ' + name + ' failed: ' + cut(e && e.message, 120));
      }
      return undefined;
    }
  }
  K.page = page;
  function w(key, vars) {
    const s = page('w', key, vars);
    return typeof s === 'string' ? s : key;
  }
  K.w = w;
  function log(line) {
    const p = pw();
    if (p && typeof p.log === 'function') {
      try {
        p.log(String(line));
      } catch (e) {
        // The flight recorder's line is lost; the console goes on.
      }
    }
  }
  K.log = log;
  const send = (o) => page('send', o);
  K.send = send;
  const toast = (text) => page('toast', text);
  K.toast = toast;
  const hostNow = () => {
    const v = page('hostNow');
    return isNum(v) ? v : Date.now();
  };
  K.hostNow = hostNow;
  K.inParty = () => page('inParty') === true;
  // The queue's next file, as its id.
  K.nextId = () => {
    const n = page('nextFile');
    const id = typeof n === 'string' ? n : n && typeof n === 'object' ? n.id || n.fileId : '';
    return typeof id === 'string' ? id : '';
  };
  K.pstate = () => {
    const p = pw();
    try {
      const s = p && p.state;
      return s && typeof s === 'object' ? s : null;
    } catch (e) {
      return null;
    }
  };

  // ---- the engine's guard ----

  const engFailed = new Set();
  K.hasEngine = () => !!root.BroxDJE && typeof root.BroxDJE === 'object';
  function eng(name, ...args) {
    const e = root.BroxDJE;
    if (!e || typeof e !== 'object') {
      if (K.acting) refuse(K.acting, 'no engine', w('DJC_NO_ENGINE'));
      return undefined;
    }
    if (typeof e[name] !== 'function') return undefined;
    try {
      return e[name](...args);
    } catch (err) {
      if (!engFailed.has(name)) {
        engFailed.add(name);
        log('🎛 the console\'s sound: ' + name + ' failed: ' + cut(err && err.message, 120));
      }
      return undefined;
    }
  }
  K.eng = eng;

  // ---- refusals and uses ----

  function refuse(id, reason, words) {
    K.refusals++;
    K.rec.refused++;
    const text = typeof words === 'string' ? words : '';
    call('noteRefusal', id, reason, text);
    if (!C.open || !text) return;
    const t = now();
    const key = cut(id, 24);
    const { said } = K.rec;
    const lastId = said.ids.get(key);
    const lastWords = said.words.get(text);
    if ((lastId !== undefined && t - lastId < REFUSE_MS) || (lastWords !== undefined && t - lastWords < REFUSE_MS)) return;
    said.ids.set(key, t);
    said.words.set(text, t);
    toast('🎛 ' + text);
  }
  K.refuse = refuse;
  // A press that acts: the control's id is the acting id; it is a use when nothing refused.
  function acting(id, fn) {
    const before = K.refusals;
    const was = K.acting;
    K.acting = id;
    try {
      fn();
    } finally {
      K.acting = was;
    }
    if (K.refusals === before) call('noteUse', id);
  }
  K.acting_ = acting;

  // ---- reading the engine's word ----

  function entry(d, any) {
    const s = C.snap;
    if (!s || typeof s !== 'object') return null;
    let e = null;
    if (Array.isArray(s.decks)) e = s.decks[d === 'A' ? 0 : 1];
    else if (s.decks && typeof s.decks === 'object') e = s.decks[d];
    if (!e || typeof e !== 'object') return null;
    if (any) return e;
    const f = typeof e.fileId === 'string' ? e.fileId : '';
    return f === '' || f === C.decks[d].fileId ? e : null;
  }
  K.entry = entry;
  // A local ask holds through the first snapshot after the press, which the engine may have built
  // before it took the press in.
  const newer = (ask) => !!ask && ask.n <= 1;
  K.loaded = (d) => {
    const k = C.decks[d];
    if (!k.fileId || k.stream) return false;
    if (newer(k.ask.loaded)) return k.ask.loaded.v;
    const e = entry(d);
    if (e && typeof e.loaded === 'boolean') return e.loaded;
    return k.loaded;
  };
  K.playing = (d) => {
    const k = C.decks[d];
    const P = K.party;
    if (k.stream) return !!(P && P.liveState && P.liveState.playing === true);
    if (!k.fileId) return false;
    const live = P && P.live === d;
    if (!live && newer(k.ask.play)) return k.ask.play.v;
    const e = entry(d);
    if (e && typeof e.playing === 'boolean') return e.playing;
    if (live) return !!(P.liveState && P.liveState.playing === true);
    return false;
  };
  K.lockedHere = (d) => !!K.party && K.party.live === d && K.party.locked === true && !C.decks[d].stream;
  K.rate = (d) => {
    const e = entry(d);
    if (e && isNum(e.rate) && e.rate > 0) return e.rate;
    if (K.lockedHere(d)) return 1;
    return 1 + C.decks[d].tempo / 100;
  };
  K.dur = (d) => {
    const e = entry(d);
    if (e && isNum(e.durMs) && e.durMs > 0) return e.durMs;
    return C.decks[d].durMs;
  };
  const partyPlace = (st) => {
    if (!st) return 0;
    const v = page('posAt', st, hostNow());
    return isNum(v) ? Math.max(0, v) : 0;
  };
  K.partyPlace = partyPlace;
  K.place = (d) => {
    const k = C.decks[d];
    const P = K.party;
    if (k.stream) return partyPlace(P && P.liveState);
    const e = entry(d);
    let p;
    if (!e || !isNum(e.posMs)) {
      p = P && P.live === d ? partyPlace(P.liveState) : 0;
    } else {
      p = e.posMs;
      if (K.playing(d) && e.scratching !== true) p += Math.min(100, now() - C.snapAt) * K.rate(d);
    }
    const dur = K.dur(d);
    return dur > 0 ? clamp(p, 0, dur) : Math.max(0, p);
  };
  K.base = (d) => {
    const e = entry(d);
    if (e && isNum(e.baseMs)) return e.baseMs;
    if (e && isNum(e.posMs)) return e.posMs;
    return 0;
  };
  K.bpm = (d) => {
    const k = C.decks[d];
    if (k.grid && k.grid.period > 0) return 60000 / k.grid.period;
    const e = entry(d);
    return e && isNum(e.bpm) && e.bpm > 0 ? e.bpm : 0;
  };
  K.looping = (d) => {
    const k = C.decks[d];
    if (newer(k.ask.loop)) return k.ask.loop.v;
    const e = entry(d);
    return !!(e && e.looping === true);
  };
  K.setAsk = (d, name, v) => {
    C.decks[d].ask[name] = { v, t: now(), n: 0 };
  };

  // The engine's changes flow back into the model; true when one did.
  function mirror() {
    let moved = false;
    const take = (k, field, v) => {
      if (k[field] === v) return;
      k[field] = v;
      moved = true;
    };
    for (const d of DECKS) {
      const k = C.decks[d];
      const e = entry(d);
      if (!e || !k.fileId || e.fileId !== k.fileId || e.loaded !== true) continue;
      if (isNum(e.tempoPct) && !K.lockedHere(d)) take(k, 'tempo', Math.round(e.tempoPct * 100) / 100);
      if (TEMPO_RANGES.includes(e.range)) take(k, 'range', e.range);
      if (typeof e.sync === 'boolean') take(k, 'sync', e.sync);
      if (typeof e.keyLock === 'boolean') take(k, 'keyLock', e.keyLock);
    }
    const fx = C.snap && Array.isArray(C.snap.fx) ? C.snap.fx : [];
    let changed = false;
    for (let i = 0; i < 2; i++) {
      const f = fx[i];
      if (f && typeof f.on === 'boolean' && f.on !== C.fx[i].on) {
        C.fx[i].on = f.on;
        changed = true;
      }
    }
    if (changed) call('fxSoon');
    return moved || changed;
  }

  function takeSnap(s) {
    if (!s || typeof s !== 'object' || Array.isArray(s) || 'type' in s) return false;
    C.snap = s;
    C.snapAt = now();
    for (const d of DECKS) {
      const ask = C.decks[d].ask;
      for (const name of Object.keys(ask)) if (ask[name]) ask[name].n++;
    }
    return true;
  }
  function onEngState(s) {
    if (!takeSnap(s)) return;
    C.pushed = true;
    // The engine pushes its word every few tens of ms: the screen is painted again at once only
    // when the model moved, else by the 250 ms paint and the time on every frame.
    if (mirror()) dirty();
  }
  function onEngEvent(ev) {
    if (!ev || typeof ev !== 'object') return;
    call('engEvent', ev);
  }

  // A party or deck hook of the neighbours' scripts, when they are there.
  function call(name, ...args) {
    const fn = K[name];
    if (typeof fn !== 'function') return undefined;
    try {
      return fn(...args);
    } catch (e) {
      if (!failedOnce.has(name)) {
        failedOnce.add(name);
        log('🎛 the console\'s ' + name + ' failed: ' + cut(e && e.message, 160));
      }
      return undefined;
    }
  }
  K.call = call;

  // ---- the engine's start ----

  function engineStart() {
    if (!K.hasEngine()) return;
    eng('open');
    takeSnap(eng('state'));
    // At the first open the engine's sound starts on its own time, and what its live part is told
    // meanwhile goes nowhere: once it is ready the start is made again, the live deck with it.
    if (C.snap && C.snap.ready === false && !C.engWait) {
      C.engWait = true;
      Promise.resolve(eng('init')).then((ok) => {
        C.engWait = false;
        if (ok !== true || !C.open) return;
        engineStart();
        call('liveAgain');
      });
    }
    call('giveTimeline');
    if (!C.hooked) {
      C.hooked = true;
      eng('onState', onEngState);
      eng('onEvent', onEngEvent);
    }
    call('judgeLock', true);
    call('sendMixerWhole');
    for (let i = 0; i < 2; i++) call('sendFx', i);
    eng('sampleVol', C.smpVol);
    call('sendPhones');
    call('giveGain', true);
    call('judgePreview', true);
    for (const d of DECKS) {
      const k = C.decks[d];
      if (!k.fileId || k.stream || k.wantUrl) continue;
      const e = entry(d, true);
      const holds = e && e.fileId === k.fileId && (e.loaded === true || e.loading === true);
      const onItsWay = k.loading && !(e && e.fileId && e.fileId !== k.fileId);
      if (holds || onItsWay) continue;
      call('engLoad', d);
    }
  }

  // ---- the tick ----

  function tick() {
    if (!C.open) return;
    for (const d of DECKS) {
      const k = C.decks[d];
      if (!k.fileId || k.stream) continue;
      if (k.wantUrl) {
        const url = page('urlOf', k.fileId);
        if (typeof url === 'string' && url) call('engLoad', d);
      }
      if (!k.grid) {
        const g = readGrid(k.fileId);
        if (g) {
          k.grid = g;
          if (!(k.durMs > 0)) {
            const dur = page('durOf', k.fileId);
            if (isNum(dur) && dur > 0) k.durMs = dur;
          }
          if (k.cue === 0) k.cue = Math.max(0, g.first);
          dirty();
        }
      }
      if (k.key < 0) {
        const kk = readKey(k.fileId);
        if (kk) {
          k.key = kk.key;
          k.keyConf = kk.conf;
          dirty();
        }
      }
      if (!k.peaks && K.loaded(d) && now() - k.peaksAt > WAVE_RETRY_MS) {
        k.peaksAt = now();
        const wv = call('readWave', eng('wave', d));
        if (wv) {
          k.peaks = wv;
          k.overview = null;
        }
      }
    }
    call('viewsTick');
    call('partyTick');
  }

  function readGrid(id) {
    const g = page('gridOf', id);
    if (!g || typeof g !== 'object') return null;
    const first = isNum(g.first) ? g.first : isNum(g.firstMs) ? g.firstMs : NaN;
    const period = isNum(g.period) ? g.period : isNum(g.per) ? g.per : NaN;
    if (!isNum(first) || !(period > 0)) return null;
    return { first, period };
  }
  K.readGrid = readGrid;
  function readKey(id) {
    const k = page('keyOf', id);
    if (isNum(k) && k >= 0 && k <= 23) return { key: Math.round(k), conf: 1 };
    if (k && typeof k === 'object' && isNum(k.key) && k.key >= 0 && k.key <= 23) {
      return { key: Math.round(k.key), conf: isNum(k.conf) ? clamp(k.conf, 0, 1) : 0 };
    }
    return null;
  }
  K.readKey = readKey;

  // ---- preferences ----

  function readPrefs() {
    try {
      const o = JSON.parse(root.localStorage.getItem('djc_prefs') || 'null');
      if (!o || typeof o !== 'object') return;
      if (isNum(o.zoom) && o.zoom >= 0.25 && o.zoom <= 4) C.zoom = o.zoom;
      if (o.sort === 'bpm' || o.sort === 'key') C.lib.sort = o.sort;
      if (CURVES.some(([c]) => c === o.curve)) C.curve = o.curve;
    } catch (e) {
      // An unreadable value leaves the defaults.
    }
  }
  function savePrefs() {
    try {
      root.localStorage.setItem('djc_prefs', JSON.stringify({ zoom: C.zoom, sort: C.lib.sort, curve: C.curve }));
    } catch (e) {
      // Storage that cannot be written keeps the values for this page only.
    }
  }
  K.savePrefs = savePrefs;

  // ---- elements ----

  function h(tag, attrs, kids) {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = v;
      else el.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of kids || []) if (c) el.append(c);
    return el;
  }
  K.h = h;
  // Writes only what differs from what is shown.
  function setText(el, s) {
    if (el && el.textContent !== s) el.textContent = s;
  }
  function setAttr(el, name, v) {
    if (!el) return;
    if (v === null || v === undefined || v === false) {
      if (el.hasAttribute(name)) el.removeAttribute(name);
    } else if (el.getAttribute(name) !== String(v)) el.setAttribute(name, String(v));
  }
  function setClass(el, name, on) {
    if (el && el.classList.contains(name) !== !!on) el.classList.toggle(name, !!on);
  }
  function setHidden(el, on) {
    if (el && el.hidden !== !!on) el.hidden = !!on;
  }
  K.setHidden = setHidden;
  K.setText = setText;
  K.setAttr = setAttr;
  K.setClass = setClass;

  // ---- controls ----
  //
  // A control: {id, kind, el, deck, label(), tip(), grey() → a reason's words, '' for greyed
  // without words of its own, or null; pressed(), lit(), act(ev), down(ev), up(), ...}.

  const str = (v) => (typeof v === 'function' ? v() : v);
  function register(c) {
    c.el.setAttribute('data-ctl', c.id);
    K.ctl.set(c.id, c);
    return c;
  }
  K.register = register;

  function deckWords(d) {
    const k = C.decks[d];
    if (k.stream) return w('DJC_STREAM_NO');
    if (!k.fileId) return w('DJC_NEED_TRACK', { d });
    if (!K.loaded(d)) return k.loading || k.wantUrl ? w('DJC_LOADING') : w('DJC_NEED_TRACK', { d });
    return '';
  }
  K.deckWords = deckWords;
  function greyOf(c) {
    if (typeof c.grey !== 'function') return null;
    const r = c.grey();
    return r === null || r === undefined || r === false ? null : String(r);
  }
  function greyWords(c, reason) {
    if (reason) return reason;
    const dw = c.deck ? deckWords(c.deck) : '';
    if (dw) return dw;
    if (!K.hasEngine()) return w('DJC_NO_ENGINE');
    return str(c.tip) || '';
  }
  K.greyWords = greyWords;
  // A press: greyed refuses; MIDI learn picks; else it acts.
  function press(c, fn) {
    if (K.learning && !DOORS.has(c.id)) {
      call('learnPick', c.id);
      return false;
    }
    const g = greyOf(c);
    if (g !== null) {
      refuse(c.id, 'greyed', greyWords(c, g));
      return false;
    }
    acting(c.id, fn);
    dirty();
    return true;
  }
  K.press = press;

  function button(id, o) {
    const el = h('button', { type: 'button', class: 'djc-btn ' + (o.cls || '') });
    const c = register(Object.assign({ id, kind: o.held ? 'held' : o.toggle ? 'toggle' : 'shot', el }, o));
    if (o.held) {
      let down = false;
      const let_ = () => {
        if (!down) return;
        down = false;
        setClass(el, 'held', false);
        if (typeof c.up === 'function') acting(c.id, () => c.up());
        dirty();
      };
      c.release = let_;
      el.addEventListener('pointerdown', (ev) => {
        if (ev.button !== 0) return;
        try {
          el.setPointerCapture(ev.pointerId);
        } catch (e) {
          // A pointer the page cannot capture still lets go on pointer up.
        }
        if (press(c, () => c.down(ev))) {
          down = true;
          setClass(el, 'held', true);
        }
      });
      for (const n of ['pointerup', 'pointercancel', 'lostpointercapture']) el.addEventListener(n, let_);
      el.addEventListener('keydown', (ev) => {
        if ((ev.key === ' ' || ev.key === 'Enter') && !ev.repeat) {
          ev.preventDefault();
          ev.stopPropagation();
          if (press(c, () => c.down(ev))) {
            down = true;
            setClass(el, 'held', true);
          }
        }
      });
      el.addEventListener('keyup', (ev) => {
        if (ev.key === ' ' || ev.key === 'Enter') let_();
      });
      el.addEventListener('contextmenu', (ev) => {
        if (typeof c.context !== 'function') return;
        ev.preventDefault();
        press(c, () => c.context(ev));
      });
    } else {
      el.addEventListener('click', (ev) => press(c, () => c.act(ev)));
      el.addEventListener('keydown', (ev) => {
        if (ev.key === ' ' || ev.key === 'Enter') ev.stopPropagation();
      });
    }
    return c;
  }
  K.button = button;

  // Sliders: knobs (vertical drags) and faders (the pointer's place), with the same keys.
  function slider(id, o) {
    const kind = o.fader ? 'fader' : 'knob';
    const el = h('div', { class: 'djc-' + kind + (o.vertical ? ' vert' : '') + ' ' + (o.cls || ''), role: 'slider', tabindex: 0 });
    const fill = h('div', { class: 'djc-fill' });
    const thumb = h('div', { class: 'djc-thumb' });
    el.append(fill, thumb);
    const c = register(Object.assign({ id, kind, el, fill, thumb, min: 0, max: 1, rest: 0.5 }, o));
    const span = () => c.max - c.min;
    const step = () => (isNum(c.step) ? c.step : span() / 50);
    const put = (v) => {
      let x = Number(v);
      if (!isNum(x)) x = c.rest;
      x = clamp(x, c.min, c.max);
      press(c, () => c.set(x));
    };
    c.put = put;
    el.addEventListener('keydown', (ev) => {
      const k = ev.key;
      const s = step() * (ev.shiftKey ? 10 : 1);
      let v = null;
      if (k === 'ArrowUp' || k === 'ArrowRight') v = c.get() + s;
      else if (k === 'ArrowDown' || k === 'ArrowLeft') v = c.get() - s;
      else if (k === 'PageUp') v = c.get() + step() * 10;
      else if (k === 'PageDown') v = c.get() - step() * 10;
      else if (k === 'Home') v = c.min;
      else if (k === 'End') v = c.max;
      else if (k === 'Delete') v = c.rest;
      else return;
      ev.preventDefault();
      ev.stopPropagation();
      put(v);
    });
    el.addEventListener('wheel', (ev) => {
      ev.preventDefault();
      put(c.get() + (ev.deltaY < 0 ? step() : -step()));
    }, { passive: false });
    el.addEventListener('dblclick', () => put(c.rest));
    let drag = null;
    const at = (ev) => {
      const r = el.getBoundingClientRect();
      if (o.vertical) {
        const t = thumb.offsetHeight || 0;
        const f = (r.bottom - t / 2 - ev.clientY) / Math.max(1, r.height - t);
        return c.min + clamp(f, 0, 1) * span();
      }
      const t = thumb.offsetWidth || 0;
      const f = (ev.clientX - r.left - t / 2) / Math.max(1, r.width - t);
      return c.min + clamp(f, 0, 1) * span();
    };
    el.addEventListener('pointerdown', (ev) => {
      if (ev.button !== 0) return;
      try {
        el.setPointerCapture(ev.pointerId);
      } catch (e) {
        // Without capture the drag ends at the control's edge.
      }
      drag = { y: ev.clientY, v: c.get() };
      if (kind === 'fader') put(at(ev));
    });
    el.addEventListener('pointermove', (ev) => {
      if (!drag) return;
      if (kind === 'fader') put(at(ev));
      else put(drag.v + ((drag.y - ev.clientY) / (ev.shiftKey ? 800 : 180)) * span());
    });
    for (const n of ['pointerup', 'pointercancel', 'lostpointercapture']) el.addEventListener(n, () => { drag = null; });
    return c;
  }
  K.slider = slider;

  function radio(id, o) {
    const el = h('div', { class: 'djc-radio ' + (o.cls || ''), role: 'radiogroup' });
    const c = register(Object.assign({ id, kind: 'radio', el, items: [] }, o));
    K.ctl.delete(id);
    el.removeAttribute('data-ctl');
    o.choices.forEach((ch, i) => {
      const b = h('button', { type: 'button', role: 'radio', class: 'djc-choice' });
      const cc = register({ id: id + '.' + i, kind: 'choice', el: b, group: c, index: i, deck: o.deck,
        label: ch.label, tip: ch.tip, grey: ch.grey, value: ch.value });
      b.addEventListener('click', () => press(cc, () => c.set(ch.value)));
      b.addEventListener('keydown', (ev) => {
        const back = ev.key === 'ArrowLeft' || ev.key === 'ArrowUp';
        const fwd = ev.key === 'ArrowRight' || ev.key === 'ArrowDown';
        if (!back && !fwd) return;
        ev.preventDefault();
        ev.stopPropagation();
        const j = clamp(i + (fwd ? 1 : -1), 0, o.choices.length - 1);
        if (j === i) return;
        const nc = c.items[j];
        if (press(nc, () => c.set(o.choices[j].value))) nc.el.focus();
      });
      c.items.push(cc);
      el.append(b);
    });
    C.radios.push(c);
    return c;
  }
  K.radio = radio;

  function paintCtl(c) {
    const g = greyOf(c);
    setClass(c.el, 'grey', g !== null);
    setAttr(c.el, 'aria-disabled', g !== null ? 'true' : null);
    const tip = g !== null ? greyWords(c, g) : str(c.tip) || str(c.label) || '';
    setAttr(c.el, 'title', tip);
    if (c.name || c.tip) setAttr(c.el, 'aria-label', str(c.name) || str(c.tip) || '');
    if (c.label !== undefined && c.kind !== 'knob' && c.kind !== 'fader') setText(c.el, str(c.label) || '');
    if (c.kind === 'toggle') setAttr(c.el, 'aria-pressed', c.pressed() ? 'true' : 'false');
    if (typeof c.lit === 'function') setClass(c.el, 'lit', !!c.lit());
    if (c.kind === 'choice') {
      const on = c.group.get() === c.value;
      setAttr(c.el, 'aria-checked', on ? 'true' : 'false');
      setAttr(c.el, 'tabindex', on ? '0' : '-1');
    }
    if (c.kind === 'knob' || c.kind === 'fader') {
      const v = c.get();
      const f = (c.max - c.min) > 0 ? (v - c.min) / (c.max - c.min) : 0;
      setAttr(c.el, 'aria-valuemin', c.min);
      setAttr(c.el, 'aria-valuemax', c.max);
      setAttr(c.el, 'aria-valuenow', Math.round(v * 1000) / 1000);
      setAttr(c.el, 'aria-valuetext', typeof c.text === 'function' ? c.text(v) : Math.round(f * 100) + ' %');
      const pct = (Math.round(f * 1000) / 10) + '%';
      if (c.el.style.getPropertyValue('--v') !== pct) c.el.style.setProperty('--v', pct);
    }
  }

  // ---- painting ----

  function dirty() {
    C.dirty = true;
    if (!C.open || C.paintQueued) return;
    C.paintQueued = true;
    setTimeout(() => {
      C.paintQueued = false;
      if (C.dirty) paint();
    }, 0);
  }
  K.dirty = dirty;

  // The seconds until the live song ends, -1 when it does not play or its length is not known.
  function liveLeft() {
    const P = K.party || {};
    const st = P.liveState;
    if (!P.live || C.decks[P.live].stream || !st || !st.playing) return -1;
    const dur = K.dur(P.live);
    return isNum(dur) && dur > 0 ? Math.max(0, dur - K.place(P.live)) / 1000 : -1;
  }

  function airWord(d) {
    const k = C.decks[d];
    const P = K.party || {};
    if (k.stream) return [w('DJC_LIVE_STREAM'), 'live'];
    if (P.live === d) return ['● ' + w('DJC_LIVE'), 'live'];
    const going = (P.pending && P.pending.deck === d) || (P.sw && P.sw.d === d);
    if (going) return ['⇄ ' + w('DJC_GOING'), 'going'];
    const nextId = K.nextId();
    if (k.fileId && typeof nextId === 'string' && nextId === k.fileId) {
      const left = k.copyUntil > 0 ? (k.copyUntil - hostNow()) / 1000 : 0;
      if (left > 0.05) {
        // The party falls silent from the live song's end until the devices have this one.
        const ends = liveLeft();
        if (ends >= 0 && ends < left) return [w('DJC_HEAD_LATE', { s: secs(left), e: secs(ends) }), 'late'];
        // In a party of PCs alone nobody copies for phones: the time is the PCs' lead.
        return [w(K.call('phoneIn') === false ? 'DJC_HEAD_COPY_PCS' : 'DJC_HEAD_COPY', { s: secs(left) }), 'next'];
      }
      return [w('DJC_NEXT_UP'), 'next'];
    }
    return [w('DJC_OFF_AIR'), 'off'];
  }
  K.airWord = airWord;

  // A key moved by a shift in semitones, major staying major and minor minor (-1 unknown).
  function shifted(key, shift) {
    if (!(key >= 0)) return -1;
    const s = ((Math.round(shift) % 12) + 12) % 12;
    return key < 12 ? (key + s) % 12 : 12 + ((key - 12 + s) % 12);
  }
  K.shifted = shifted;
  function camelotOf(key, shift) {
    if (!(key >= 0)) return '';
    const t = page('camelot', shifted(key, shift));
    return typeof t === 'string' ? t : '';
  }

  function paintDeck(d) {
    const k = C.decks[d];
    const el = C.deckEls && C.deckEls[d];
    if (!el) return;
    const P = K.party || {};
    const [word, cls] = airWord(d);
    setText(el.air, word);
    for (const c of ['live', 'going', 'next', 'late', 'off']) setClass(el.air, c, c === cls);
    setClass(el.box, 'live', P.live === d);
    setClass(el.box, 'empty', !k.fileId && !k.stream);
    setClass(el.box, 'locked', K.lockedHere(d));
    let title;
    let sub;
    if (k.stream) {
      title = k.title || w('DJC_STREAM');
      sub = w('DJC_STREAM_SUB');
    } else if (!k.fileId) {
      title = w('DJC_EMPTY');
      sub = '';
    } else {
      title = k.title || w('DJ_FILE_SUB');
      sub = k.artist;
      if (k.loading) sub = w('DJC_LOADING');
      else if (k.wantUrl) {
        const pct = page('copyPct', k.fileId);
        if (page('copyFailed', k.fileId) === true) sub = w('DJC_COPY_FAILED');
        else if (isNum(pct)) sub = w('DJ_COPYING', { n: Math.round(pct) });
        else sub = w('DJC_NO_URL');
      } else if (k.fail === 'engine') sub = w('DJC_NO_ENGINE');
      else if (k.fail) sub = w('DJC_LOAD_FAIL', { d, why: k.fail });
    }
    setText(el.title, title);
    setText(el.sub, sub);
    const bpm = K.bpm(d);
    const eff = bpm > 0 && k.fileId ? bpm * K.rate(d) : 0;
    setText(el.bpm, eff > 0 ? eff.toFixed(1) : bpm > 0 ? bpm.toFixed(1) : '—');
    setText(el.tempo, K.lockedHere(d) ? '100 % 🔒' : signed(k.tempo, 1) + ' %');
    setClass(el.tempo, 'amber', K.lockedHere(d));
    const cam = camelotOf(k.key, k.keyShift);
    setText(el.key, cam ? cam + (k.keyConf < 0.3 ? '?' : '') : '');
    const kt = k.key >= 0 ? page('keyTitle', k.key, k.keyConf) : '';
    setAttr(el.key, 'title', typeof kt === 'string' ? kt : '');
    setText(el.shift, k.keyShift > 0 ? '+' + k.keyShift : k.keyShift < 0 ? '−' + -k.keyShift : '±0');
  }

  function paintTime() {
    for (const d of DECKS) {
      const k = C.decks[d];
      const el = C.deckEls && C.deckEls[d];
      if (!el) continue;
      let t = '';
      if (k.stream) t = fmtTime(K.place(d));
      else if (k.fileId) {
        const p = K.place(d);
        t = fmtTime(p) + ' · −' + fmtTime(Math.max(0, K.dur(d) - p));
        // Twelve degrees a step (60 ms of the record): a software-drawn page that redrew the platters
        // on every frame spent a fifth of a core on them while both decks played.
        const turn = 'rotate(' + Math.round(((p / 1800) % 1) * 30) * 12 + 'deg)';
        if (el.turn !== turn) {
          el.turn = turn;
          el.platter.style.transform = turn;
        }
      }
      setText(el.time, t);
      setText(el.hub, k.fileId || k.stream ? fmtTime(K.place(d)) : '');
    }
  }

  function paint() {
    C.dirty = false;
    C.paintAt = now();
    if (!C.open || !C.root) return;
    for (const c of K.ctl.values()) paintCtl(c);
    call('paintHead');
    for (const d of DECKS) paintDeck(d);
    for (let i = 0; i < 2; i++) if (C.fxEls) setText(C.fxEls[i], fmtBeats(C.fx[i].beats));
    if (C.phDev) {
      setHidden(C.phDev, C.phones.mode !== 'device');
    }
    if (C.lib.dirty) call('paintLibrary');
    call('paintKeys');
    paintTime();
  }
  K.paint = paint;

  function frame() {
    C.raf = 0;
    if (!C.open) return;
    if (!C.pushed && K.hasEngine()) takeSnap(eng('state'));
    call('partyFrame');
    call('viewsFrame');
    if (C.dirty || now() - C.paintAt >= PAINT_MS) paint();
    else paintTime();
    C.raf = requestAnimationFrame(frame);
  }

  // ---- building ----

  function labelled(text, ctlEl, cls) {
    return h('div', { class: 'djc-cell ' + (cls || '') }, [ctlEl, h('span', { class: 'djc-lbl', text })]);
  }

  function buildHead() {
    const head = h('div', { class: 'djc-head' });
    const title = h('h2', { id: 'djcTitle', class: 'djc-title', text: '🎛 ' + w('DJC_TITLE') });
    const pill = h('span', { class: 'djc-pill', role: 'status', 'aria-live': 'polite' });
    C.pill = pill;
    const take = button('take', { label: w('DJC_TAKE_DECK'), tip: w('DJC_TAKE_DECK_HINT'), act: () => {
      send({ m: 'reqDj' });
      log('🎛 the console asks for the deck');
    } });
    C.take = take.el;
    C.floorChip = h('span', { class: 'djc-chip floor', hidden: true });
    C.engChip = h('span', { class: 'djc-chip noeng', text: w('DJC_NO_ENGINE'), hidden: true });
    C.hereChip = h('span', { class: 'djc-chip here', text: w('DJC_HERE_CHIP'), title: w('DJC_HERE_ONLY'), hidden: true });
    const spacer = h('span', { class: 'djc-space' });
    const tour = button('tour', { label: '🧭', tip: w('DJC_TOUR'), act: () => call('tourOpen', 0) });
    const guide = button('guide', { label: '📖', tip: w('DJC_GUIDE'), act: () => call('guideOpen') });
    const midi = button('midi', { label: () => '🎹 ' + w('DJC_L_MIDI') + (K.midiOn ? ' ●' : ''), lit: () => !!K.midiOn,
      tip: w('DJC_L_MIDI'), act: () => call('midiPanelToggle') });
    const keys = button('keys', { label: '⌨', tip: w('DJC_KEYS_TITLE') + ' (?)', act: () => call('keysToggle') });
    const close = button('close', { label: '✕', tip: w('DJC_CLOSE') + ' (Esc)', act: () => BroxDJC.close('the ✕') });
    head.append(title, pill, take.el, C.floorChip, C.engChip, C.hereChip, spacer, tour.el, guide.el, midi.el, keys.el, close.el);
    return head;
  }

  function buildStrip() {
    const strip = h('div', { class: 'djc-waves', 'aria-label': w('DJC_WAVES') });
    const wa = h('canvas', { class: 'djc-wave A' });
    const wb = h('canvas', { class: 'djc-wave B' });
    C.canvases.waveA = wa;
    C.canvases.waveB = wb;
    const zoomOut = button('zoomOut', { label: '－', tip: w('DJC_ZOOM_OUT'), act: () => {
      C.zoom = Math.min(4, C.zoom * 2);
      savePrefs();
    } });
    const zoomIn = button('zoomIn', { label: '＋', tip: w('DJC_ZOOM_IN'), act: () => {
      C.zoom = Math.max(0.25, C.zoom / 2);
      savePrefs();
    } });
    C.phaseDot = h('span', { class: 'djc-dot', hidden: true });
    const phase = h('div', { class: 'djc-phase', title: w('DJC_PHASE'), 'aria-label': w('DJC_PHASE') }, [C.phaseDot]);
    C.tempoDiff = h('span', { class: 'djc-tdiff', title: w('DJC_BPM_DIFF') });
    C.keyMatch = h('span', { class: 'djc-kmatch' });
    const ho = button('ho', { cls: 'djc-ho', label: () => call('hoLabel') || '⇄', tip: () => call('hoTip') || w('DJC_HO_HINT'),
      grey: () => call('hoGrey') || null, act: () => call('hoPress') });
    const mid = h('div', { class: 'djc-wmid' }, [zoomOut.el, zoomIn.el, phase, C.tempoDiff, C.keyMatch, ho.el]);
    strip.append(wa, mid, wb);
    return strip;
  }

  function buildDeck(d) {
    const k = () => C.decks[d];
    const box = h('section', { class: 'djc-deck ' + d, 'aria-label': w('DJC_DECK', { d }) });
    const els = { box };
    els.air = h('span', { class: 'djc-air' });
    els.title = h('div', { class: 'djc-ttl' });
    els.sub = h('div', { class: 'djc-sub' });
    els.bpm = h('span', { class: 'djc-bpm', title: w('DJC_BPM_HINT') });
    els.tempo = h('span', { class: 'djc-tread' });
    els.key = h('span', { class: 'djc-key' });
    els.time = h('span', { class: 'djc-time' });
    const top = h('div', { class: 'djc-dtop' }, [h('span', { class: 'djc-badge', text: d }), els.air,
      h('div', { class: 'djc-names' }, [els.title, els.sub]), h('div', { class: 'djc-read' }, [els.bpm, els.tempo, els.key, els.time])]);
    const over = h('canvas', { class: 'djc-over' });
    C.canvases['over' + d] = over;
    // The jog: a platter with its mark and a hub showing the place.
    els.platter = h('div', { class: 'djc-platter' }, [h('span', { class: 'djc-mark' })]);
    els.hub = h('span', { class: 'djc-hub' });
    const jog = call('jogControl', d, { tip: () => (k().vinyl ? w('DJC_JOG_VINYL') : w('DJC_JOG_BEND')), name: w('DJC_JOG'),
      grey: () => (K.loaded(d) ? null : '') });
    if (jog) jog.el.append(els.platter, els.hub);
    const deckCall = (name, ...a) => call(name, d, ...a);
    const cue = button(d + '.cue', { deck: d, held: true, cls: 'cue', label: w('DJC_L_CUE'), tip: w('DJC_CUE_HINT'),
      grey: () => deckCall('playGrey'), down: (ev) => deckCall('cueDown', ev), up: () => deckCall('cueUp') });
    const play = button(d + '.play', { deck: d, cls: 'play', label: '▶❚❚', name: w('DJC_PLAY'), tip: w('DJC_PLAY_HINT'),
      lit: () => K.playing(d), grey: () => deckCall('playGrey'), act: () => deckCall('playPress') });
    const tog = (name, lbl, tip, field, extra) => button(d + '.' + name, Object.assign({ deck: d, toggle: true, label: w(lbl), tip: w(tip),
      pressed: () => !!k()[field], act: () => deckCall('deckToggle', name) }, extra || {}));
    const sync = tog('sync', 'DJC_L_SYNC', 'DJC_SYNC_HINT', 'sync', { grey: () => (K.lockedHere(d) ? w('DJC_LOCKED') : k().fileId ? null : '') });
    const keylock = tog('keylock', 'DJC_L_KEYLOCK', 'DJC_KEYLOCK_HINT', 'keyLock');
    const quant = tog('quant', 'DJC_L_QUANT', 'DJC_QUANT_HINT', 'quant');
    const slip = tog('slip', 'DJC_L_SLIP', 'DJC_SLIP_HINT', 'slip', { pressed: () => !!k().slip || (K.party && K.party.live === d && !k().stream),
      grey: () => (K.party && K.party.live === d && !k().stream ? w('DJC_SLIP_LIVE') : null) });
    const vinyl = tog('vinyl', 'DJC_L_VINYL', 'DJC_VINYL_HINT', 'vinyl');
    const censor = button(d + '.censor', { deck: d, held: true, label: w('DJC_L_CENSOR'), tip: w('DJC_CENSOR_HINT'),
      grey: () => (K.loaded(d) ? null : ''), down: () => deckCall('censor', true), up: () => deckCall('censor', false) });
    const tempo = slider(d + '.tempo', { deck: d, fader: true, vertical: true, cls: 'djc-tempo', min: -50, max: 50, rest: 0, step: 0.1 * 50 / 8,
      name: w('DJC_TEMPO'), tip: w('DJC_TEMPO'), get: () => (k().tempo * 50) / k().range, set: (v) => deckCall('setTempo', (v * k().range) / 50),
      text: () => signed(k().tempo, 1) + ' %', grey: () => (K.lockedHere(d) ? w('DJC_LOCKED') : k().fileId ? null : '') });
    // The travel is ±50 whatever the range, and a step is 0.1 % of tempo in every range.
    Object.defineProperty(tempo, 'step', { get: () => (0.1 * 50) / k().range });
    const range = button(d + '.range', { deck: d, label: () => '±' + k().range, tip: w('DJC_RANGE_HINT'), act: () => deckCall('rangeNext') });
    const bendGrey = () => (K.lockedHere(d) ? w('DJC_LOCKED') : K.loaded(d) ? null : '');
    const bendDn = button(d + '.bendDn', { deck: d, held: true, label: '−', tip: w('DJC_BEND_DN'), grey: bendGrey,
      down: () => deckCall('bend', -0.04), up: () => deckCall('bend', 0) });
    const bendUp = button(d + '.bendUp', { deck: d, held: true, label: '+', tip: w('DJC_BEND_UP'), grey: bendGrey,
      down: () => deckCall('bend', 0.04), up: () => deckCall('bend', 0) });
    const ld = () => (K.loaded(d) ? null : '');
    const sizeGrey = () => (!K.loaded(d) ? '' : !k().grid && !K.looping(d) ? w('DJ_NO_GRID') : null);
    const shot = (name, lbl, tip, extra) => button(d + '.' + name, Object.assign({ deck: d, label: lbl, tip: w(tip), grey: ld,
      act: (ev) => deckCall('deckShot', name, ev) }, extra || {}));
    const loopRow = h('div', { class: 'djc-row' }, [shot('loopIn', w('DJC_L_IN'), 'DJC_LOOP_IN').el, shot('loopOut', w('DJC_L_OUT'), 'DJC_LOOP_OUT').el,
      shot('reloop', '⟲', 'DJC_RELOOP', { lit: () => K.looping(d) }).el, shot('loopHalf', '½', 'DJC_LOOP_HALF', { grey: sizeGrey }).el,
      shot('loop', () => fmtBeats(k().loopSize), 'DJC_LOOP_AUTO', { lit: () => K.looping(d), grey: sizeGrey }).el,
      shot('loopDouble', '×2', 'DJC_LOOP_DOUBLE', { grey: sizeGrey }).el,
      shot('loopBack', '◂', 'DJC_LOOP_MOVE_BACK', { grey: () => (K.looping(d) ? null : deckWords(d) || w('DJC_NO_LOOP', { d })) }).el,
      shot('loopFwd', '▸', 'DJC_LOOP_MOVE_FWD', { grey: () => (K.looping(d) ? null : deckWords(d) || w('DJC_NO_LOOP', { d })) }).el]);
    const jumpGrey = () => call('jumpReason', d) || null;
    const jumpRow = h('div', { class: 'djc-row' }, [shot('jumpBack', '◀', 'DJC_JUMP_BACK', { grey: jumpGrey }).el,
      shot('jumpSize', () => String(k().jumpSize), 'DJC_JUMP_SIZE', { grey: null }).el, shot('jumpFwd', '▶', 'DJC_JUMP_FWD', { grey: jumpGrey }).el,
      shot('keyDn', '♭', 'DJC_KEY_DN', { grey: bendGrey }).el, els.shift = h('span', { class: 'djc-shift', title: w('DJC_KEY_SHIFT') }),
      shot('keyUp', '♯', 'DJC_KEY_UP', { grey: bendGrey }).el]);
    const modes = h('div', { class: 'djc-modes', role: 'tablist', 'aria-label': w('DJC_PAD_MODE') });
    for (const [m, key] of PAD_MODES) {
      const b = button(d + '.mode.' + m, { deck: d, toggle: true, label: w(key), tip: w(key), pressed: () => k().padMode === m,
        act: () => { k().padMode = m; } });
      modes.append(b.el);
    }
    const pads = h('div', { class: 'djc-pads' });
    for (let i = 0; i < 8; i++) {
      const p = button(d + '.pad' + (i + 1), { deck: d, held: true, cls: 'djc-pad', label: () => call('padLabel', d, i) || String(i + 1),
        name: () => call('padName', d, i) || '', tip: () => call('padTip', d, i) || '', grey: () => call('padGrey', d, i) || null, lit: () => !!call('padLit', d, i),
        down: (ev) => deckCall('padDown', i, ev), up: () => deckCall('padUp', i), context: (ev) => deckCall('padContext', i, ev) });
      p.el.style.setProperty('--cue', CUE_COLOURS[i]);
      pads.append(p.el);
    }
    const transport = h('div', { class: 'djc-trans' }, [cue.el, play.el]);
    const toggles = h('div', { class: 'djc-toggles' }, [sync.el, keylock.el, quant.el, slip.el, vinyl.el, censor.el]);
    const tempoBox = h('div', { class: 'djc-tbox' }, [range.el, tempo.el, h('div', { class: 'djc-bend' }, [bendDn.el, bendUp.el])]);
    const mid = h('div', { class: 'djc-dmid' }, [h('div', { class: 'djc-left' }, [jog && jog.el, transport, toggles]), tempoBox]);
    box.append(top, over, mid, loopRow, jumpRow, modes, pads);
    // A library row dropped on the deck loads there, as the person's.
    const carries = (ev) => !!ev.dataTransfer && [...ev.dataTransfer.types].includes('text/x-brox-file');
    box.addEventListener('dragover', (ev) => {
      if (!carries(ev)) return;
      ev.preventDefault();
      setClass(box, 'drop', true);
    });
    box.addEventListener('dragleave', () => setClass(box, 'drop', false));
    box.addEventListener('drop', (ev) => {
      setClass(box, 'drop', false);
      if (!carries(ev)) return;
      ev.preventDefault();
      call('loadDeck', d, cut(ev.dataTransfer.getData('text/x-brox-file'), 64), 'user');
    });
    C.deckEls[d] = els;
    return box;
  }

  function buildChannel(d) {
    const c = () => C.ch[d];
    const mix = (field) => (v) => call('mixSet', d, field, v);
    const db = (v) => (v <= 0 ? '−∞ dB' : signed(20 * Math.log10(2 * v), 1) + ' dB');
    const knob = (field, lbl, name) => labelled(w(lbl), slider('mix.' + d + '.' + field, { get: () => c()[field], set: mix(field),
      rest: 0.5, name, tip: name, text: db }).el);
    const kill = (field, band) => button('mix.' + d + '.' + field, { toggle: true, label: w('DJC_L_KILL'), name: w('DJC_KILL', { band }),
      tip: w('DJ_KILL_HINT'), pressed: () => c()[field], act: () => call('mixSet', d, field, !c()[field]) }).el;
    const col = h('div', { class: 'djc-chan ' + d, 'aria-label': w('DJC_CHANNEL', { d }) });
    const filter = slider('mix.' + d + '.filter', { min: -1, max: 1, rest: 0, step: 0.04, get: () => c().filter, name: w('DJC_FILTER'), tip: w('DJC_FILTER'),
      set: (v) => call('mixSet', d, 'filter', Math.abs(v) < 0.04 ? 0 : v),
      text: (v) => (v < 0 ? w('DJC_FILTER_LP', { n: Math.round(-v * 100) }) : v > 0 ? w('DJC_FILTER_HP', { n: Math.round(v * 100) }) : w('DJC_FILTER_OFF')) });
    const pfl = button('mix.' + d + '.pfl', { toggle: true, label: '🎧', name: w('DJC_PFL'), tip: w('DJC_PFL'), pressed: () => c().pfl,
      act: () => call('mixSet', d, 'pfl', !c().pfl) });
    const fader = slider('mix.' + d + '.fader', { fader: true, vertical: true, cls: 'djc-chfader', rest: FADER_REST, step: 0.02, name: w('DJC_FADER'),
      tip: w('DJC_FADER'), get: () => c().fader, set: mix('fader') });
    const vu = h('canvas', { class: 'djc-vu', 'aria-label': w('DJC_VU') });
    C.canvases['vu' + d] = vu;
    col.append(h('span', { class: 'djc-badge', text: d }), knob('trim', 'DJC_L_TRIM', w('DJC_TRIM')),
      h('div', { class: 'djc-eq' }, [knob('eqHi', 'DJC_L_HI', w('DJC_EQ', { band: w('DJ_EQ_HI') })), kill('killHi', w('DJ_EQ_HI'))]),
      h('div', { class: 'djc-eq' }, [knob('eqMid', 'DJC_L_MID', w('DJC_EQ', { band: w('DJ_EQ_MID') })), kill('killMid', w('DJ_EQ_MID'))]),
      h('div', { class: 'djc-eq' }, [knob('eqLo', 'DJC_L_LOW', w('DJC_EQ', { band: w('DJ_EQ_LO') })), kill('killLo', w('DJ_EQ_LO'))]),
      labelled(w('DJC_L_FILTER'), filter.el), pfl.el, h('div', { class: 'djc-fadebox' }, [fader.el, vu]));
    return col;
  }

  function buildMixer() {
    const mixer = h('section', { class: 'djc-mixer', 'aria-label': w('DJC_MIXER') });
    const master = slider('master', { rest: 0.8, get: () => C.master, set: (v) => call('masterSet', v), name: w('DJC_MASTER'), tip: w('DJC_MASTER') });
    const mvu = h('canvas', { class: 'djc-mvu', 'aria-label': w('DJC_VU_MASTER') });
    C.canvases.masterVu = mvu;
    const phMix = slider('ph.mix', { rest: 0.5, get: () => C.phones.mix, set: (v) => call('phonesSet', 'mix', v), name: w('DJC_PH_MIX'), tip: w('DJC_PH_MIX') });
    const phLevel = slider('ph.level', { rest: 0.7, get: () => C.phones.level, set: (v) => call('phonesSet', 'level', v), name: w('DJC_PH_LEVEL'), tip: w('DJC_PH_LEVEL') });
    const phMode = radio('ph.mode', { cls: 'djc-phmode', get: () => C.phones.mode, set: (v) => call('phonesSet', 'mode', v),
      choices: [['none', 'DJC_PH_OFF', 'DJC_PH_OFF_HINT'], ['split', 'DJC_PH_SPLIT', 'DJC_PH_SPLIT_HINT'], ['device', 'DJC_PH_DEVICE', 'DJC_PH_DEVICE_HINT']]
        .map(([value, l, t]) => ({ value, label: w(l), tip: w(t) })) });
    phMode.el.setAttribute('aria-label', w('DJC_PH_MODE'));
    C.phDev = h('select', { class: 'djc-phdev', 'aria-label': w('DJC_PH_DEVICE_PICK'), hidden: true }, [h('option', { value: '', text: w('DJC_PH_NONE') })]);
    C.phDev.addEventListener('change', () => call('phonesSet', 'deviceId', C.phDev.value));
    call('fillOutputs');
    const xf = slider('xf', { fader: true, cls: 'djc-xf', rest: XF_REST, step: 0.05, get: () => C.xf, set: (v) => call('xfSet', v), name: w('DJC_XF'), tip: w('DJC_XF'),
      text: (v) => Math.round((1 - v) * 100) + ' % A · ' + Math.round(v * 100) + ' % B' });
    const curve = radio('curve', { cls: 'djc-curve', get: () => C.curve, set: (v) => call('curveSet', v),
      choices: CURVES.map(([value, l]) => ({ value, label: w(l), tip: w('DJC_XF_CURVE') })) });
    curve.el.setAttribute('aria-label', w('DJC_XF_CURVE'));
    const xfRev = button('xfRev', { toggle: true, label: '⇄', tip: w('DJC_XF_REV'), pressed: () => C.rev, act: () => call('revSet', !C.rev) });
    const centre = h('div', { class: 'djc-centre' }, [labelled(w('DJC_L_MASTER'), master.el), mvu, h('div', { class: 'djc-ph' }, [
      h('span', { class: 'djc-lbl', text: '🎧 ' + w('DJC_PHONES') }), labelled(w('DJC_L_PHMIX'), phMix.el), labelled(w('DJC_L_LEVEL'), phLevel.el),
      phMode.el, C.phDev])]);
    const xfRow = h('div', { class: 'djc-xfrow' }, [h('span', { class: 'djc-badge', text: 'A' }), xf.el, h('span', { class: 'djc-badge', text: 'B' }),
      curve.el, xfRev.el]);
    mixer.append(h('div', { class: 'djc-mixtop' }, [buildChannel('A'), centre, buildChannel('B')]), xfRow);
    return mixer;
  }

  function buildLibrary() {
    const lib = h('section', { class: 'djc-lib', 'aria-label': w('DJC_LIB') });
    const search = h('input', { type: 'search', class: 'djc-search', placeholder: w('DJC_FILTER_PH'), 'aria-label': w('DJC_FILTER_PH') });
    search.value = C.lib.filter;
    search.addEventListener('input', () => {
      C.lib.filter = cut(search.value, 100);
      C.lib.dirty = true;
      dirty();
    });
    search.addEventListener('keydown', (ev) => {
      ev.stopPropagation();
      call('libKey', ev);
    });
    const sort = radio('sort', { cls: 'djc-sort', get: () => C.lib.sort, set: (v) => {
      C.lib.sort = v;
      C.lib.dirty = true;
      savePrefs();
    }, choices: SORTS.map(([value, l]) => ({ value, label: w(l), tip: w('DJ_SORT') })) });
    const add = button('addFiles', { label: w('DJ_ADD'), tip: w('DJ_ADD'), act: () => page('addFiles') });
    C.libList = h('ul', { class: 'djc-list', 'aria-label': w('DJC_LIB') });
    lib.append(h('div', { class: 'djc-libhead' }, [h('span', { class: 'djc-lbl', text: w('DJC_LIB') }), search, sort.el, add.el]), C.libList);
    return lib;
  }

  function buildRack() {
    const rack = h('section', { class: 'djc-rack', 'aria-label': w('DJC_RACK') });
    C.fxEls = [];
    for (let i = 0; i < 2; i++) {
      const n = i + 1;
      const u = () => C.fx[i];
      const type = h('select', { class: 'djc-fxtype', 'aria-label': w('DJC_FX_TYPE') });
      for (const [v, key] of FX_TYPES) type.append(h('option', { value: v, text: w(key, { n: '' }).trim() }));
      type.value = u().type;
      // Acting as a control does, so that without an engine it says why as the others do.
      type.addEventListener('change', () => {
        acting('fx' + n + '.type', () => call('fxSet', i, 'type', type.value));
        dirty();
      });
      type.addEventListener('keydown', (ev) => ev.stopPropagation());
      const beatsDn = button('fx' + n + '.beatsDn', { label: '◂', tip: w('DJC_FX_BEATS_DN'), act: () => call('fxBeats', i, -1) });
      const beats = h('span', { class: 'djc-fxbeats', title: w('DJC_FX_BEATS') });
      C.fxEls.push(beats);
      const beatsUp = button('fx' + n + '.beatsUp', { label: '▸', tip: w('DJC_FX_BEATS_UP'), act: () => call('fxBeats', i, 1) });
      const wet = slider('fx' + n + '.wet', { rest: 0.5, get: () => u().wet, set: (v) => call('fxSet', i, 'wet', v), name: w('DJC_FX_WET'), tip: w('DJC_FX_WET') });
      const on = button('fx' + n + '.on', { toggle: true, label: w('DJC_L_ON'), name: w('DJC_FX_ON'), pressed: () => u().on,
        tip: () => (call('fxParty', i) ? w('DJC_FX_PARTY') : w('DJC_FX_HERE')), act: () => call('fxSet', i, 'on', !u().on) });
      const to = radio('fx' + n + '.to', { cls: 'djc-fxto', get: () => u().assign, set: (v) => call('fxSet', i, 'assign', v),
        choices: [['A', w('DJC_DECK', { d: 'A' })], ['B', w('DJC_DECK', { d: 'B' })], ['M', w('DJC_FX_MASTER')]].map(([value, tip]) => ({ value, label: value, tip })) });
      to.el.setAttribute('aria-label', w('DJC_FX_ASSIGN'));
      rack.append(h('div', { class: 'djc-fx' }, [h('span', { class: 'djc-lbl', text: w('DJC_L_FX') + ' ' + n }), type,
        h('div', { class: 'djc-row' }, [beatsDn.el, beats, beatsUp.el]), labelled(w('DJC_FX_WET'), wet.el), on.el, to.el]));
    }
    const smp = h('div', { class: 'djc-smp', 'aria-label': w('DJC_SAMPLER') });
    SAMPLES.forEach(([, emoji, key], i) => {
      smp.append(button('smp' + (i + 1), { label: emoji, name: w(key), tip: w(key) + ' — ' + w('DJC_SMP_HINT'), act: () => eng('sample', i) }).el);
    });
    const vol = slider('smpVol', { rest: 0.6, get: () => C.smpVol, set: (v) => {
      C.smpVol = v;
      eng('sampleVol', v);
    }, name: w('DJC_SMP_VOL'), tip: w('DJC_SMP_VOL') });
    const style = h('select', { class: 'djc-trstyle', 'aria-label': w('DJC_TRANS') });
    for (const [v, key] of TRANSITIONS) style.append(h('option', { value: v, text: w(key) }));
    style.value = C.tr.style;
    style.addEventListener('change', () => {
      C.tr.style = style.value;
    });
    style.addEventListener('keydown', (ev) => ev.stopPropagation());
    const lens = radio('trBeats', { cls: 'djc-trlen', get: () => C.tr.beats, set: (v) => {
      C.tr.beats = v;
    }, choices: TR_BEATS.map((n) => ({ value: n, label: String(n), tip: w('DJ_XF_BEATS', { n }) })) });
    const go = button('trGo', { cls: 'djc-trgo', label: () => (C.snap && C.snap.transition && typeof C.snap.transition === 'object'
      ? '■ ' + w('DJC_TR_STOP') : '▶ ' + w('DJC_TR_GO')), lit: () => !!(C.snap && C.snap.transition && typeof C.snap.transition === 'object'),
      tip: w('DJC_TR_HINT'), grey: () => (C.snap && C.snap.transition && typeof C.snap.transition === 'object' ? null : call('trGrey') || null),
      act: () => call('trPress') });
    rack.append(h('div', { class: 'djc-smpbox' }, [h('span', { class: 'djc-lbl', text: w('DJC_L_SAMPLER') }), smp, labelled(w('DJC_SMP_VOL'), vol.el)]),
      h('div', { class: 'djc-tr' }, [h('span', { class: 'djc-lbl', text: w('DJC_TRANS') }), style, lens.el, go.el]));
    return rack;
  }

  // The overlays (keyboard map, MIDI panel, tour, guide) are the keys' script's own.
  function buildOverlays() {
    const own = call('buildOverlays');
    return Array.isArray(own) ? own : [];
  }

  function build() {
    const p = pw();
    let el = document.getElementById('djc');
    if (!el && document.body) {
      el = h('div', { id: 'djc', hidden: true });
      document.body.append(el);
    }
    if (!el || !p) return false;
    el.replaceChildren();
    K.ctl = new Map();
    C.canvases = {};
    C.radios = [];
    C.deckEls = {};
    el.className = 'djc';
    el.setAttribute('role', 'dialog');
    el.setAttribute('aria-modal', 'true');
    el.setAttribute('aria-labelledby', 'djcTitle');
    el.tabIndex = -1;
    const middle = h('div', { class: 'djc-middle' }, [buildDeck('A'), buildMixer(), buildDeck('B')]);
    const bottom = h('div', { class: 'djc-bottom' }, [buildLibrary(), buildRack()]);
    el.append(buildHead(), buildStrip(), middle, bottom, ...buildOverlays());
    C.root = el;
    C.keysOn = false;
    C.midiPanel = false;
    C.tour = -1;
    C.guide = false;
    C.built = true;
    C.lang = String(page('langCode') || '');
    C.lib.dirty = true;
    call('viewsBuilt');
    return true;
  }

  // At most twice the shown size: a finer canvas costs more to draw than anyone sees.
  function sizeCanvases() {
    for (const d of DECKS) C.decks[d].overview = null;
    for (const cv of Object.values(C.canvases)) {
      const r = cv.getBoundingClientRect();
      const dpr = Math.min(2, root.devicePixelRatio || 1);
      const wpx = Math.max(1, Math.round(r.width * dpr));
      const hpx = Math.max(1, Math.round(r.height * dpr));
      if (cv.width !== wpx) cv.width = wpx;
      if (cv.height !== hpx) cv.height = hpx;
    }
  }

  // Every hold is let go (a lost focus, a close, a rebuild).
  function letGo() {
    for (const c of K.ctl.values()) if (typeof c.release === 'function') c.release();
    call('keysLetGo');
  }
  K.letGo = letGo;

  function listen(target, name, fn, opts) {
    target.addEventListener(name, fn, opts);
    C.listeners.push(() => target.removeEventListener(name, fn, opts));
  }

  // ---- open and close ----

  function open() {
    if (!pw()) return false;
    if (!K.inParty()) {
      const t = page('t', 'TOAST_JOIN_FIRST');
      toast(typeof t === 'string' && t && t !== 'TOAST_JOIN_FIRST' ? t : 'Join a party first');
      return false;
    }
    if (C.open) return true;
    page('closeDjPanel');
    if (!C.built || C.lang !== String(page('langCode') || '')) {
      if (!build()) return false;
    }
    C.open = true;
    K.rec = newRecord(true);
    C.focusBefore = document.activeElement;
    C.root.hidden = false;
    document.body.classList.add('djc-on');
    page('cover', true);
    sizeCanvases();
    call('partyOpen');
    engineStart();
    call('partySync');
    call('noteAir');
    call('fxSoon');
    call('openNext');
    call('armLatch');
    send({ m: 'djcOpen', on: true });
    send({ m: 'djOpen' });
    call('readOffset');
    C.offT = setInterval(() => call('readOffset'), OFFSET_MS);
    C.tickT = setInterval(tick, TICK_MS);
    listen(root, 'keyup', (ev) => call('keyUp', ev), true);
    listen(root, 'blur', letGo);
    listen(root, 'resize', onResize);
    if (typeof ResizeObserver === 'function') {
      C.ro = new ResizeObserver(onResize);
      C.ro.observe(C.root);
    }
    paint();
    C.raf = requestAnimationFrame(frame);
    try {
      C.root.focus();
    } catch (e) {
      // A page without focus takes it at the first click.
    }
    let line = '🎛 the console opened';
    if (call('mayDrive') !== true) line += ' in preview (this PC does not hold the deck)';
    if (!K.hasEngine()) line += ' — its sound (djengine.js) is not in this build';
    log(line);
    call('tourMaybe');
    return true;
  }

  function onResize() {
    if (!C.open) return;
    sizeCanvases();
    paint();
    call('tourPlace');
  }

  function close(reason) {
    if (!C.open) return;
    letGo();
    if (typeof K.overlaysShut === 'function') call('overlaysShut');
    else {
      C.guide = false;
      C.keysOn = false;
      K.learning = false;
      C.midiPanel = false;
    }
    C.open = false;
    if (C.root) C.root.hidden = true;
    document.body.classList.remove('djc-on');
    call('partyClose');
    eng('close');
    page('cover', false);
    send({ m: 'djcOpen', on: false });
    clearInterval(C.offT);
    clearInterval(C.tickT);
    C.offT = 0;
    C.tickT = 0;
    if (C.raf) cancelAnimationFrame(C.raf);
    C.raf = 0;
    for (const off of C.listeners.splice(0)) off();
    if (C.ro) C.ro.disconnect();
    C.ro = null;
    const f = C.focusBefore;
    C.focusBefore = null;
    if (f && typeof f.focus === 'function' && document.contains(f)) {
      try {
        f.focus();
      } catch (e) {
        // The element is there but takes no focus.
      }
    }
    log('🎛 the console closed');
    call('writeRecord', typeof reason === 'string' ? reason : '');
  }

  function applyStrings() {
    if (!C.open) {
      C.built = false;
      return;
    }
    letGo();
    if (!build()) return;
    C.root.hidden = false;
    sizeCanvases();
    paint();
  }

  function key(ev) {
    if (!ev || !C.open) return;
    call('keyDown', ev);
  }

  function rx(o) {
    if (!o || typeof o !== 'object') return;
    if (['djc', 'djcHead', 'djcLive', 'djcNo'].includes(o.m)) call('partyRx', o);
    else if (o.m === 'midi' || o.m === 'midiDevs') call('midiRx', o);
  }

  const BroxDJC = {
    open,
    close,
    toggle: () => (C.open ? (close('toggle'), false) : open()),
    isOpen: () => C.open,
    key,
    rx,
    onState: (st) => call('onPartyState', st),
    onParty() {
      const inParty = K.inParty();
      const ended = C.inParty && !inParty;
      C.inParty = inParty;
      // The next party starts from an empty engine: no decks, no hand, no clock of this one.
      if (ended) eng('shutdown', 'the party ended');
      if (!C.open) return;
      if (!inParty) {
        close('the party ended here');
        // Out of the party the engine keeps no lock on the deck that was live.
        call('judgeLock');
        return;
      }
      call('judgeLock');
      C.lib.dirty = true;
      dirty();
    },
    onDj() {
      if (!C.open) return;
      C.lib.dirty = true;
      dirty();
    },
    applyStrings,
    frameReady: () => {
      if (C.open) call('judgeMute', true);
    },
    onGain: (at) => {
      if (C.open) call('giveGain', at === true);
    },
    // The floor changed (a call or a song of the karaoke began or ended): the chip and the
    // refusals read it at the next paint.
    floor: () => {
      if (C.open) dirty();
    },
    // For the tests and the page's own checks: the model as it stands.
    model: () => C,
    k: K,
  };
  K.api = BroxDJC;
  readPrefs();
  root.BroxDJC = BroxDJC;

  // The page's controller reaches the console as its section "dj"; the native words come through
  // the page's receiver.
  const b = root.brox;
  if (b && typeof b.section === 'function') {
    b.section('dj', BroxDJC);
    const guarded = (name, ...args) => {
      const s = b.get ? b.get('dj') : BroxDJC;
      try {
        return s && typeof s[name] === 'function' ? s[name](...args) : undefined;
      } catch (e) {
        if (!failedOnce.has('hook.' + name)) {
          failedOnce.add('hook.' + name);
          log('🎛 the DJ console\'s ' + name + ' failed: ' + cut(e && e.message, 160));
        }
        return undefined;
      }
    };
    for (const m of ['djc', 'djcHead', 'djcLive', 'djcNo', 'midi', 'midiDevs']) b.on(m, (o) => guarded('rx', o));
    b.on('state', () => guarded('onState', b.state && b.state.state));
    b.on('party', () => guarded('onParty'));
    b.on('dj', () => guarded('onDj'));
    b.on('djFile', () => guarded('onDj'));
  }
})(window);
