// The page's karaoke: the last karaoke view the native side sent, shown in four places (the
// floating microphone, the dock in the side column, the big step under the video and, through
// lyrics.js, the words over the picture), and the person's clicks sent back. Nothing here decides
// who sings. The countdown bands (countdown.js), the lyrics (lyrics.js) and the mic check with the
// singer's panels (miccheck.js) hang off the shared object window.broxKar this file makes.
'use strict';

(function karaokeSection() {
  const b = window.brox;
  const S = b.state;

  const REQ_MAX = 32;
  const DENIED_MAX = 64;
  const LOADING_MAX_MS = 20000;
  const LEAD_MAX = 800;
  const HOLD_MS = 3000;
  const FOCUS_BACK_MS = 3000;
  const VLEV_FRESH_MS = 600;
  const BREATH_MS = 100;
  const FAB = 96;
  const FAB_PAST = 6; // how far the mic sits past the window's edge
  const CAPTION_MS = 4500;
  const HINT_MS = 6500;
  const HOLD_PRESS_MS = 500;
  const DRAG_PX = 6;
  const SNAP_MS = 260;
  const PLACE_KEY = 'brox.fmic';
  const HINT_KEY = 'brox.fmicHint';
  const HOLD_LINE = '🎧 an audio device came or went while this PC sings: its music muted until the output is read again';

  const MODES = {
    idle: ['#6B5FA8', '#35305A', '#8C7FD0'],
    on: ['#9D7BFF', '#5B5BFF', '#B39DFF'],
    live: ['#FF4F8B', '#B14DFF', '#FF6FA5'],
    listen: ['#4FD6FF', '#7B6BFF', '#7FE0FF'],
    loading: ['#FFB44F', '#FF6F91', '#FFC677'],
  };

  function fresh() {
    return {
      st: null, // the karaoke state as received, bounded
      me: null, // the "me" object with its fall-backs
      noVer: '', // the song the native side said has no karaoke version
      loadK: '', // the song whose version is loading, and since when
      loadSince: 0,
      micCode: '', // why this PC's microphone did not open in this turn
      micWhy: '',
      lead: 0, // the singer's lead from "voiceLead", 0..800
      trim: savedTrim, // the singer's voice trim, -12..6
      vlev: { v: 0, at: -Infinity, mic: 0, verdict: 0, gf: 0.6 },
      readout: null, // the voice-delay readout, forgotten when the singer changes
      dock: false,
      loadingShown: false,
    };
  }

  // The trim this PC has saved: it is the singer's in every party until a step changes it.
  let savedTrim = 0;
  let K = fresh();

  const str = (v, n) => (typeof v === 'string' ? cutUnits(v, n) : '');
  const numOr0 = (v) => num(v, 0);
  const bounded = (v, lo, hi, dflt) => clamp(Math.round(num(v, dflt)), lo, hi);
  const bool = (v, dflt) => (typeof v === 'boolean' ? v : dflt);

  // ---- the record ----

  function boundState(s) {
    s = s && typeof s === 'object' && !Array.isArray(s) ? s : {};
    const requests = [];
    for (const r of Array.isArray(s.requests) ? s.requests : []) {
      if (requests.length >= REQ_MAX) break;
      if (!r || typeof r !== 'object' || typeof r.id !== 'string' || r.id === '') continue;
      requests.push({ id: cutUnits(r.id, 64), name: cleanName(r.name, 24), sp: r.sp === 1 });
    }
    const denied = [];
    for (const id of Array.isArray(s.denied) ? s.denied : []) {
      if (denied.length >= DENIED_MAX) break;
      if (typeof id === 'string' && id !== '') denied.push(cutUnits(id, 64));
    }
    const on = s.on === true;
    return {
      on, requests, denied,
      singer: str(s.singer, 64), singerName: cleanName(s.singerName, 24),
      vof: str(s.vof, 64), vid: str(s.vid, 64), lk: str(s.lk, 64), vt: cleanName(s.vt, 160),
      pd: numOr0(s.pd), kw: numOr0(s.kw), fade: numOr0(s.fade), lyrics: s.lyrics === true,
      sp: on && s.sp === 1, spr: s.spr === 1, spAt: numOr0(s.spAt),
    };
  }

  function boundMe(m, st) {
    m = m && typeof m === 'object' && !Array.isArray(m) ? m : {};
    const id = typeof m.id === 'string' && m.id ? m.id : ownId();
    const req = st.requests.find((r) => r.id === id);
    const route = bounded(m.route, 0, 4, 0);
    const pct = typeof m.speakerPct === 'number' && Number.isFinite(m.speakerPct) && m.speakerPct >= 0
      ? clamp(Math.round(m.speakerPct), 0, 100) : -1;
    const me = {
      id,
      master: bool(m.master, isDj() || isHost()),
      singer: bool(m.singer, st.singer !== '' && st.singer === id),
      asked: bool(m.asked, !!req),
      askedSp: bool(m.askedSp, !!(req && req.sp)),
      allowed: bool(m.allowed, !st.denied.includes(id)),
      alone: bool(m.alone, !withOthers()),
      leadOn: bool(m.leadOn, true),
      delay: bounded(m.delay, 0, 10000, 0),
      lead: bounded(m.lead, 0, 5000, 0),
      route,
      rawRoute: bounded(m.rawRoute, 0, 4, route),
      ears: bounded(m.ears, -1, 1, -1),
      trim: bounded(m.trim, -1000, 1000, 0),
      outName: cleanName(m.outName, 80),
      monitor: bounded(m.monitor, 0, 2, 1),
      voiceLevel: bounded(m.voiceLevel, 0, 2, 0),
      speakerPct: pct,
      spIn: numOr0(m.spIn),
      spSq: numOr0(m.spSq),
    };
    for (const k of ['hostOutdated', 'speechOk', 'micOn', 'micMuted', 'closer', 'voiceHere', 'looking', 'listening',
      'nativeOut', 'voiceOutPage', 'native', 'ownSpeaker', 'othersPlay']) me[k] = m[k] === true;
    return me;
  }

  const on = () => inParty() && !!K.st && K.st.on;
  // The member lists mark the one who has the mic: 🎤, or 🎙 for a speech.
  const markFor = (st, id) => (st && st.on && st.singer !== '' && st.singer === id ? (st.sp ? ' 🎙' : ' 🎤') : '');
  const markedKey = (st) => (st && st.on ? st.singer + (st.sp ? '|sp' : '') : '');
  const me = () => K.me || boundMe({}, boundState({}));
  const singing = () => on() && K.st.singer !== '';
  const speech = () => on() && K.st.sp;

  // The song key of a playback state: "f:" + the file, else "y:" + the song a karaoke version
  // stands for, else the video; '' without media.
  function songKey(st = S.state) {
    if (!st || !(st.videoId || st.fileId)) return '';
    if (st.fileId || st.source === 'file') return 'f:' + String(st.fileId || st.videoId);
    return 'y:' + String(st.kv || st.videoId);
  }
  const isFileSong = (st = S.state) => !!(st && (st.fileId || st.source === 'file'));
  // Karaoke versions exist only on the video site: an audio-site song or an open film has none to
  // look for.
  const isVideoSiteSong = (st = S.state) =>
    hasSong(st) && !isFileSong(st) && !/^(sc|u):/.test(String(st.videoId || ''));

  function loading(now = performance.now()) {
    const st = S.state;
    if (!on() || !hasSong(st) || isFileSong(st)) return false;
    const lk = K.st.lk;
    // A version on the stage loads until the player says it plays in step (the stage's veil).
    const veil = document.querySelector('.stage-veil');
    const is = me().looking || (lk !== '' && (lk === st.videoId || lk === st.kv)) || (!!st.kv && !!veil && !veil.hidden);
    if (!is) {
      K.loadK = '';
      return false;
    }
    const key = songKey(st);
    if (K.loadK !== key) {
      K.loadK = key;
      K.loadSince = now;
    }
    return now - K.loadSince < LOADING_MAX_MS;
  }

  // ---- the other karaoke files ----

  const kar = {
    get K() { return K; },
    me, on, singing, speech, songKey, loading, redraw: () => redraw(), dockOpen: () => K.dock,
    openDock: (scroll) => openDock(scroll), fmicBeckon: (ms) => beckon(ms), mark: (k) => markClick(k),
    btn: (...a) => btn(...a),
    lyrics: null, band: null, check: null,
  };
  window.broxKar = kar;
  const part = (name, hook, ...args) => {
    const p = kar[name];
    if (!p || typeof p[hook] !== 'function') return undefined;
    try {
      return p[hook](...args);
    } catch (e) {
      logUi('⚠ the karaoke ' + name + '.' + hook + ' failed: ' + cutUnits(String(e && e.message), 160));
      return undefined;
    }
  };

  // ---- native messages ----

  function onKaraoke(o) {
    const was = K.st;
    const wasOn = !!(was && was.on);
    const wasSinger = !!(K.me && K.me.singer);
    const wasSp = !!(was && was.sp);
    K.st = boundState(o.state);
    K.me = boundMe(o.me, K.st);
    const m = K.me;
    if (!wasSinger && m.singer) part('check', 'close', 'this PC is the singer now');
    else if (wasSinger && !m.singer && part('check', 'isLive') === true) part('check', 'close', "the singer's turn ended");
    if (!wasOn && K.st.on) part('lyrics', 'karaokeOn');
    if (wasOn && !K.st.on) {
      K.noVer = '';
      K.loadK = '';
      part('lyrics', 'karaokeOff');
      // The host ends karaoke when a turn is handed back with nobody waiting to sing: say so, or the
      // next singer finds the ask gone and waits for a master who does not know.
      if (!wasSp && was.singer !== '' && !nextSinger(was)) toast(b.w('KAR_OFF_TURN', { name: was.singerName || '?' }));
    }
    if (!m.singer) {
      K.micCode = '';
      K.micWhy = '';
    }
    toVoice('want', 'kar', K.st.on);
    if ((was ? was.singer : '') !== K.st.singer) K.readout = null;
    if (markedKey(was) !== markedKey(K.st)) {
      renderParty();
      sec('partyPanel', 'render');
    }
    redraw();
    if (wasOn !== K.st.on || wasSp !== K.st.sp) sec('dj', 'floor');
  }

  b.on('karaoke', onKaraoke);
  // Another song (or its version loading) changes the big step, the dock and the mic's mode.
  b.on('state', () => {
    if (K.st) redraw();
  });

  b.on('karToast', (o) => {
    const key = o.key;
    if (typeof key !== 'string' || !/^KAR_[A-Z_]+$/.test(key) || !hasW(key)) {
      logUi('⚠ a karaoke toast key the page does not show: ' + cutUnits(String(key), 80));
      return;
    }
    if (key === 'KAR_NO_VERSION') K.noVer = songKey();
    toast(b.w(key, { name: cleanName(o.name, 24) || '?' }));
    if (key === 'KAR_NO_VERSION') redraw();
  });

  b.on('voiceMic', (o) => {
    const turnOn = o.on === true;
    if (turnOn) {
      K.micCode = '';
      K.micWhy = '';
      if (part('check', 'isLive') !== true) part('check', 'close', 'this PC is the singer now');
    }
    toVoice('mic', turnOn);
    renderDock();
  });

  b.on('voiceStop', () => {
    toVoice('stopOut');
    K.readout = null;
  });

  b.on('voiceLead', (o) => {
    K.lead = typeof o.ms === 'number' && Number.isFinite(o.ms) ? clamp(Math.round(o.ms), 0, LEAD_MAX) : 0;
    part('lyrics', 'leadMoved');
    redraw();
  });

  b.on('voiceTrim', (o) => {
    savedTrim = K.trim = clamp(Math.round(num(o.db, 0)), -12, 6);
    renderBig();
  });

  b.on('init', (o) => {
    savedTrim = K.trim = clamp(Math.round(num(o.voiceTrim, 0)), -12, 6);
    renderBig();
  });

  b.on('vlev', (o) => {
    const v = K.vlev;
    v.v = clamp(num(o.v, 0), 0, 1);
    v.at = performance.now();
    if (typeof o.mic === 'number' && Number.isFinite(o.mic)) {
      v.mic = clamp(o.mic, 0, 1);
      v.verdict = clamp(Math.round(num(o.verdict, 0)), 0, 4);
      if (typeof o.gf === 'number' && Number.isFinite(o.gf)) v.gf = clamp(o.gf, 0, 1);
    }
    fab.wake();
  });

  // The voice-delay readout of the listener here: the delay its playout uses and the party's.
  b.on('voiceParts', (o) => {
    if (typeof o.delay !== 'number' || !Number.isFinite(o.delay)) return;
    K.readout = { delay: Math.round(o.delay), party: Math.round(num(o.party, 0)) };
  });

  // ---- the device hold: the music muted while an output change is read again ----

  const hold = { on: false, timer: 0, noted: false };

  function holdEnd() {
    if (!hold.on) return;
    hold.on = false;
    hold.noted = false;
    clearTimeout(hold.timer);
    hold.timer = 0;
    sec('stage', 'holdDuck', false);
  }


  const md = navigator.mediaDevices;
  if (md && typeof md.addEventListener === 'function') {
    md.addEventListener('devicechange', () => {
      if (!on() || !me().singer || K.lead <= 0) return;
      b.send({ m: 'audioDevices' });
      if (!hold.noted) {
        hold.noted = true;
        b.send({ m: 'log', ch: 'PARTY', line: HOLD_LINE });
      }
      hold.on = true;
      sec('stage', 'holdDuck', true);
      clearTimeout(hold.timer);
      hold.timer = setTimeout(holdEnd, HOLD_MS);
    });
  }

  // Receivers run in the order the scripts registered them: this one comes before the stage's,
  // which hands the duck on to the frame.
  b.on('duck', (o) => {
    if (typeof o.pct === 'number' && Number.isFinite(o.pct)) holdEnd();
  });

  // ---- leaving the party ----

  let wasIn = false;
  b.on('party', () => {
    const now = inParty();
    if (wasIn && !now) leftParty();
    wasIn = now;
  });

  function leftParty() {
    closeDock();
    part('check', 'close', 'left the party');
    holdEnd();
    K = fresh();
    part('lyrics', 'reset');
    part('band', 'reset');
    sec('stage', 'karaokeReset');
    redraw();
  }

  // ---- drawing ----

  function redraw() {
    fab.render();
    part('lyrics', 'render');
    renderVideo();
    renderBig();
    renderDock();
    part('band', 'render');
  }

  function markClick(key) {
    focusWant = { key, until: performance.now() + FOCUS_BACK_MS };
  }

  // A dock button: disabled once clicked, until the state it asked for redraws the dock.
  function btn(key, text, onclick, opts = {}) {
    const el = h('button', { class: 'btn ' + (opts.cls || 'small'), type: 'button', 'data-k': key, text,
      'aria-pressed': opts.pressed === undefined ? null : String(!!opts.pressed), title: opts.title || null });
    if (opts.disabled) el.disabled = true;
    el.addEventListener('click', () => {
      markClick(key);
      el.disabled = true;
      onclick();
    });
    return el;
  }

  const cmd = (c) => b.send({ m: 'karaokeCmd', cmd: c });

  // ---- the bar over the video: who has the mic, and the live meter ----

  let videoKey = '';
  function renderVideo() {
    let el = $('karVideo');
    if (!singing() || S.fullscreen) {
      if (el && !el.hidden) {
        el.hidden = true;
        el.replaceChildren();
      }
      videoKey = '';
      return;
    }
    if (!el) {
      el = h('div', { id: 'karVideo', class: 'kar-video' });
      ($('stageOverlays') || document.body).append(el);
    }
    el.hidden = false;
    const who = b.w('KAR_HAS_MIC', { name: K.st.singerName || '?' });
    // Rebuilt only when its words or its meter's kind change; the meter's fill moves in place.
    const key = who + '|' + me().singer + '|' + K.vlev.gf;
    if (key === videoKey) return;
    videoKey = key;
    el.replaceChildren(h('span', { class: 'kar-video-who', text: who }), part('check', 'videoMeter') || '');
  }
  kar.videoShown = () => !!$('karVideo') && !$('karVideo').hidden;

  // ---- the big step under the video ----

  function bigBox() {
    let el = $('karBig');
    if (!el) {
      el = h('div', { id: 'karBig', class: 'kar-big' });
      el.hidden = true;
      const stage = $('stageWrap');
      if (stage) stage.after(el);
    }
    return el;
  }

  function renderBig() {
    const box = bigBox();
    const m = me();
    const turns = on() && !m.hostOutdated;
    const stepped = inParty() && S.party.stepped === true;
    // The way back in stays while this PC is out, with karaoke on or off.
    const show = (turns || stepped) && !S.fullscreen;
    box.hidden = !show;
    if (!show) {
      box.replaceChildren();
      placeFab();
      return;
    }
    const kids = turns ? turnStep(m, K.st, stepped) : [];
    // Stepping out silences this PC and keeps it in step; the singer would give the mic back.
    if (stepped) {
      kids.push(bigBtn('stepIn', b.w('KAR_STEP_IN'), () => b.send({ m: 'stepOut', on: false })));
    } else if (!m.singer) {
      const out = bigBtn('stepOut', b.w('KAR_STEP_OUT'), () => b.send({ m: 'stepOut', on: true }), 'small');
      out.title = b.w('KAR_STEP_OUT_TIP');
      kids.push(out);
    }
    box.replaceChildren(...kids);
    box.hidden = kids.length === 0;
    placeFab();
  }

  // Whether anyone the host would give the mic to next has asked to sing: without one, the turn's
  // end hands the music back and karaoke goes off for the party.
  function nextSinger(st) {
    const away = new Set((S.party && Array.isArray(S.party.members) ? S.party.members : [])
      .filter((x) => x.out || x.rs).map((x) => x.id));
    return st.requests.some((r) => !r.sp && r.id !== st.singer && !away.has(r.id));
  }

  // The big step of a karaoke turn: give the mic back, let the first ask in, the ask waiting, or ask.
  function turnStep(m, st, stepped) {
    if (m.singer) {
      const done = bigBtn('done', b.w('KAR_BIG_DONE'), () => b.send({ m: 'singDone' }));
      if (!st.sp && !nextSinger(st)) done.title = b.w('KAR_DONE_ENDS');
      return [done,
        h('span', { class: 'kar-trim' },
          bigBtn('trim-', '−', () => b.send({ m: 'voiceTrimStep', dir: -1 }), 'small'),
          h('span', { class: 'kar-trim-v', text: (K.trim > 0 ? '+' : '') + K.trim + ' dB' }),
          bigBtn('trim+', '+', () => b.send({ m: 'voiceTrimStep', dir: 1 }), 'small'))];
    }
    if (m.master && st.singer === '' && st.requests.length > 0) {
      const r = st.requests[0];
      const sp = st.sp || (r.sp && (m.speechOk || st.spr));
      return [bigBtn('let', b.w(sp ? 'KAR_BIG_LET_SP' : 'KAR_BIG_LET', { name: r.name || '?' }), () =>
        cmd(r.sp && !st.sp && (m.speechOk || st.spr) ? { speech: true, spk: r.id } : { approve: r.id }))];
    }
    if (m.asked) {
      const el = h('button', { class: 'btn big', type: 'button', 'data-k': 'asked', text: b.w('KAR_BTN_ASKED') });
      el.disabled = true;
      return [el];
    }
    if (m.allowed && !stepped) return [bigBtn('ask', b.w(st.sp ? 'KAR_SPEECH_ASK' : 'KAR_ASK'), () => b.send({ m: 'singRequest' }))];
    return [];
  }

  function bigBtn(key, text, onclick, cls = 'primary big') {
    const el = h('button', { class: 'btn ' + cls, type: 'button', 'data-k': 'big-' + key, text });
    el.addEventListener('click', () => {
      el.disabled = true;
      onclick();
    });
    return el;
  }

  // ---- the dock ----

  let focusWant = null; // {key, until}: the control keyboard focus returns to after a rebuild

  function dockEl() {
    return $('karaokeDock');
  }

  function openDock(scroll) {
    if (!inParty()) {
      toast(b.t('TOAST_JOIN_FIRST'));
      return false;
    }
    K.dock = true;
    renderDock();
    if (scroll) {
      const el = dockEl().querySelector(scroll);
      if (el && typeof el.scrollIntoView === 'function') el.scrollIntoView({ block: 'nearest' });
    }
    return true;
  }

  function closeDock() {
    if (!K.dock) return;
    K.dock = false;
    part('check', 'close', 'the karaoke dock closed');
    renderDock();
  }

  function renderDock() {
    const box = dockEl();
    if (!box) return;
    if (!K.dock || !inParty()) {
      box.hidden = true;
      box.replaceChildren();
      return;
    }
    const hadFocus = box.contains(document.activeElement);
    box.hidden = false;
    box.className = 'card kar-dock';
    box.replaceChildren(...dockSections());
    const want = focusWant;
    if (want && performance.now() < want.until && (hadFocus || document.activeElement === document.body)) {
      const el = box.querySelector('[data-k="' + CSS.escape(want.key) + '"]:not([disabled])') || $('karHide');
      if (el) el.focus();
    }
  }

  function dockSections() {
    const m = me();
    const st = K.st || boundState({});
    const kon = on();
    const out = [];

    // 1. The head.
    const status = m.hostOutdated ? 'KAR_UPDATE_HOST' : st.sp ? 'KAR_SPEECH_STATUS' : kon ? 'KAR_STATUS_ON' : 'KAR_STATUS_OFF';
    out.push(h('div', { class: 'kar-head' },
      h('span', { class: 'kar-lamp' + (kon && m.singer ? ' live' : kon ? ' on' : '') , 'aria-hidden': 'true' }),
      h('h3', { text: b.w('KAR_TITLE') }),
      h('span', { class: 'kar-status', text: b.w(status) }),
      h('button', { id: 'karHide', class: 'btn icon small', type: 'button', text: '✕', 'aria-label': b.w('CLOSE'),
        onclick: closeDock })));

    // 2. Now.
    const now = [];
    if (kon && st.singer !== '') {
      now.push(h('p', { class: 'kar-who', text: m.singer ? b.w('KAR_YOU_SING') : b.w('KAR_HAS_MIC', { name: st.singerName || '?' }) }));
    }
    if (kon) {
      if (st.sp) now.push(h('p', { class: 'kar-ver', text: b.w('KAR_SPEECH_NOW') }));
      else if (isVideoSiteSong()) {
        const key = K.noVer !== '' && K.noVer === songKey() ? 'KAR_NO_VERSION'
          : loading() ? 'KAR_LOADING' : S.state.kv ? 'KAR_VERSION_ON' : 'KAR_VERSION_LOOKING';
        now.push(h('p', { class: 'kar-ver', text: b.w(key) }));
      }
    }
    if (kon && m.singer) {
      if (K.micCode || K.micWhy) now.push(h('p', { class: 'kar-fail', text: b.w('KAR_MIC_FAIL') + ' — ' + whyWords(K.micCode, K.micWhy) }));
      else if (!m.micOn) now.push(h('p', { class: 'kar-tip', text: b.w('KAR_MIC_STARTING') }));
      if (m.alone) now.push(h('p', { class: 'kar-tip', text: b.w('KAR_NEED_SPEAKER') }));
      else if (m.micMuted) now.push(h('p', { class: 'kar-tip', text: b.w('KAR_MIC_MUTED') }));
      if (m.closer) now.push(h('p', { class: 'kar-warn', text: b.w('KAR_CLOSER') }));
    } else if (kon && m.voiceHere) {
      now.push(h('p', { class: 'kar-here', text: b.w('KAR_VOICE_HERE') }));
    }
    if (singing() && part('check', 'isOpen') !== true) {
      const meter = part('check', 'liveMeter');
      if (meter) now.push(meter);
    }
    if (now.length) out.push(h('div', { class: 'kar-now' }, ...now));

    // 3. This PC's ask.
    if (kon && !m.hostOutdated) {
      const ask = [];
      if (m.singer) {
        ask.push(btn('done', b.w('KAR_DONE'), () => b.send({ m: 'singDone' }), { cls: 'primary' }));
        if (!st.sp && !nextSinger(st)) ask.push(h('p', { class: 'kar-tip', 'data-k': 'doneEnds', text: b.w('KAR_DONE_ENDS') }));
      }
      else if (!m.allowed) ask.push(h('p', { class: 'kar-tip', text: b.w('KAR_DENIED') }));
      else if (m.asked) ask.push(h('p', { class: 'kar-tip', text: b.w(m.askedSp ? 'KAR_SPEECH_ASKED' : 'KAR_ASKED') }));
      else {
        ask.push(btn('ask', b.w(st.sp ? 'KAR_SPEECH_ASK' : 'KAR_ASK'), () => b.send({ m: 'singRequest' }), { cls: 'primary' }));
        if (!st.sp && st.spr) ask.push(btn('askSp', b.w('KAR_SPEECH_REQ'), () => b.send({ m: 'singRequest', sp: 1 })));
      }
      out.push(h('div', { class: 'kar-ask' }, ...ask));
    }

    // 4. The mic check.
    const check = part('check', 'section');
    if (check) out.push(check);

    // 5. The singer's timing, or the voice here.
    if (kon && m.singer) {
      const timing = part('check', 'timing');
      if (timing) out.push(timing);
    } else if (singing()) {
      out.push(voiceHere(m));
    }

    // 6. The asks.
    if (kon && st.requests.length > 0) out.push(asks(m, st));

    // 7. Master controls.
    out.push(master(m, st));

    // 8. Lyrics on this PC.
    const lyr = part('lyrics', 'section');
    if (lyr) out.push(lyr);

    // 9. How it works.
    out.push(h('details', { class: 'kar-how' }, h('summary', { text: b.w('KAR_HOW_T') }), h('p', { text: b.w('KAR_HOW') })));
    return out;
  }

  function whyWords(code, why) {
    if (code === 'perm') return b.w('KAR_WHY_PERM');
    if (code === 'none') return b.w('KAR_WHY_NONE');
    if (code === 'busy') return b.w('KAR_WHY_BUSY');
    return String(why || '');
  }
  kar.whyWords = whyWords;

  function voiceHere(m) {
    const lvl = m.voiceLevel;
    const row = h('div', { class: 'kar-row' },
      btn('vl0', b.w('KAR_VOICE_FULL'), () => b.send({ m: 'voiceLevel', v: 0 }), { pressed: lvl === 0 }),
      btn('vl1', b.w('KAR_VOICE_HALF'), () => b.send({ m: 'voiceLevel', v: 1 }), { pressed: lvl === 1 }),
      btn('vl2', b.w('KAR_MONITOR_OFF'), () => b.send({ m: 'voiceLevel', v: 2 }), { pressed: lvl === 2 }));
    const kids = [h('h4', { text: b.w('KAR_VOICE_HERE_LABEL') }), row, h('p', { class: 'kar-tip', text: b.w('KAR_VOICE_HINT') })];
    const ro = K.readout;
    if (ro) kids.push(h('p', { class: 'kar-tip kar-readout', text: '⏱ ' + ro.delay + ' ms · 🎉 ' + ro.party + ' ms' }));
    if (m.nativeOut) {
      const fell = m.listening && !m.native;
      const page = m.voiceOutPage || fell;
      kids.push(h('h4', { text: b.w('VO_LABEL') }), h('div', { class: 'kar-row' },
        btn('voN', b.w('VO_NATIVE'), () => b.send({ m: 'voiceOut', page: false }), { pressed: !page }),
        btn('voP', b.w('VO_PAGE'), () => b.send({ m: 'voiceOut', page: true }), { pressed: page })));
      if (fell && !m.voiceOutPage) kids.push(h('p', { class: 'kar-tip', text: b.w('VO_FELLBACK') }));
    }
    return h('div', { class: 'kar-voice' }, ...kids);
  }

  function asks(m, st) {
    const head = st.sp ? 'KAR_SPEECH_REQUESTS' : st.requests.some((r) => r.sp) ? 'KAR_REQUESTS_MIC' : 'KAR_REQUESTS';
    const rows = st.requests.map((r) => {
      const mine = r.id === m.id;
      const kids = [h('span', { class: 'kar-req-name', text: (r.sp ? '🎙 ' : '✋ ') + (r.name || '?') + (mine ? ' · ' + b.w('PARTY_YOU') : '') })];
      if (m.master) {
        const speak = r.sp && !st.sp && (m.speechOk || st.spr);
        kids.push(btn('yes:' + r.id, b.w(speak || st.sp ? 'KAR_SPEECH_LET' : 'KAR_APPROVE'),
          () => cmd(speak ? { speech: true, spk: r.id } : { approve: r.id })));
        kids.push(btn('no:' + r.id, b.w('KAR_DECLINE'), () => cmd({ deny: r.id })));
      }
      return h('li', { class: 'kar-req', 'data-id': r.id }, ...kids);
    });
    return h('div', { class: 'kar-asks' }, h('h4', { text: b.w(head) }), h('ul', { class: 'kar-reqs' }, ...rows));
  }

  function master(m, st) {
    if (!m.master) return h('p', { class: 'kar-tip kar-master-only', text: b.w('KAR_MASTER_ONLY') });
    const kon = on();
    const kids = [h('h4', { text: b.w('KAR_MASTER') }),
      btn('all', b.w(kon ? 'KAR_ALL_OFF' : 'KAR_ALL_ON'), () => cmd({ on: !kon }), { cls: kon ? 'small' : 'primary' })];
    if (kon && st.singer !== '') kids.push(btn('take', b.w('KAR_TAKE_MIC'), () => cmd({ singer: '' })));
    if (kon) {
      if (st.sp) kids.push(btn('spEnd', b.w('KAR_SPEECH_END'), () => cmd({ speech: false })));
      else if (!m.speechOk) kids.push(h('p', { class: 'kar-tip', text: b.w('KAR_SPEECH_HOST_OLD') }));
      else kids.push(btn('spMe', b.w('KAR_SPEECH_ME'), () => cmd({ speech: true, spk: m.id })));
    }
    const members = S.party && Array.isArray(S.party.members) ? S.party.members.filter((x) => x.id && x.id !== m.id) : [];
    if (members.length) {
      const rows = members.map((x) => {
        const allowed = !st.denied.includes(x.id);
        const kids2 = [h('span', { class: 'kar-mem-name', text: memberName(x) })];
        if (kon && allowed && x.id !== st.singer) kids2.push(btn('sing:' + x.id, '🎤', () => cmd({ singer: x.id }), { title: b.w('KAR_APPROVE') }));
        if (kon && !st.sp && m.speechOk && allowed && !x.out) {
          kids2.push(btn('spk:' + x.id, '🎙', () => cmd({ speech: true, spk: x.id }), { title: b.w('KAR_SPEECH_GIVE') }));
        }
        if (!x.isHost) {
          kids2.push(btn('allow:' + x.id, b.w(allowed ? 'KAR_BLOCK' : 'KAR_UNBLOCK'), () => cmd({ allow: { [x.id]: !allowed } })));
        }
        return h('li', { class: 'kar-mem', 'data-id': x.id }, ...kids2);
      });
      kids.push(h('h4', { text: b.w('KAR_MEMBERS') }), h('ul', { class: 'kar-mems' }, ...rows));
    }
    return h('div', { class: 'kar-master' }, ...kids);
  }

  // ---- the floating microphone ----

  const fab = {
    el: null, disc: null, canvas: null, cap: null, breath: 0, mode: 'idle', drawn: false,
    side: 'right', y: 0.74, // the remembered place: a side and a height as a fraction of the window
    press: null, // {x, y, id, timer, dragging, long}
    capKey: '', capTimer: 0, capStay: false, hintUntil: 0, beckonUntil: 0, beckonTimer: 0, capPending: null,

    make() {
      if (this.el) return;
      try {
        const kept = JSON.parse(localStorage.getItem(PLACE_KEY) || 'null');
        if (kept && (kept.side === 'left' || kept.side === 'right') && typeof kept.y === 'number' && kept.y >= 0 && kept.y <= 1) {
          this.side = kept.side;
          this.y = kept.y;
        }
      } catch (e) {
        // A page without storage starts at the first place.
      }
      this.canvas = h('canvas', { width: String(FAB * 2), height: String(FAB * 2), 'aria-hidden': 'true' });
      this.disc = h('span', { class: 'mic-fab-disc' }, this.canvas);
      this.el = h('button', { id: 'micFab', class: 'mic-fab', type: 'button', 'aria-label': b.w('KAR_TITLE') }, this.disc);
      this.cap = h('div', { id: 'micCap', class: 'mic-cap', role: 'status' });
      this.el.hidden = true;
      this.cap.hidden = true;
      document.body.append(this.el, this.cap);
      this.wire();
    },

    wire() {
      const el = this.el;
      el.addEventListener('pointerdown', (e) => {
        if (e.button !== 0) return;
        this.press = { x: e.clientX, y: e.clientY, id: e.pointerId, dragging: false, long: false,
          dx: e.clientX - el.getBoundingClientRect().left, dy: e.clientY - el.getBoundingClientRect().top,
          timer: setTimeout(() => {
            if (!this.press || this.press.dragging) return;
            this.press.long = true;
            openCheck();
          }, HOLD_PRESS_MS) };
        try {
          el.setPointerCapture(e.pointerId);
        } catch (err) {
          // A synthetic pointer has nothing to capture.
        }
      });
      el.addEventListener('pointermove', (e) => {
        const p = this.press;
        if (!p) return;
        if (!p.dragging && Math.hypot(e.clientX - p.x, e.clientY - p.y) > DRAG_PX) {
          p.dragging = true;
          clearTimeout(p.timer);
          el.classList.add('dragging');
        }
        if (p.dragging) {
          el.style.transition = 'none';
          el.style.left = e.clientX - p.dx + 'px';
          el.style.top = e.clientY - p.dy + 'px';
          el.classList.toggle('passing', overStage(el.getBoundingClientRect()));
          this.cap.hidden = true;
        }
      });
      const up = (e) => {
        const p = this.press;
        if (!p) return;
        this.press = null;
        clearTimeout(p.timer);
        el.classList.remove('dragging', 'passing');
        if (p.dragging) {
          this.drop(e.clientX - p.dx + FAB / 2, e.clientY - p.dy + FAB / 2);
        } else if (!p.long && e.type === 'pointerup') {
          this.click();
        }
      };
      el.addEventListener('pointerup', up);
      el.addEventListener('pointercancel', up);
      el.addEventListener('click', (e) => {
        // Pointer presses are taken above; a click from the keyboard comes here alone.
        if (e.detail === 0) this.click();
      });
      el.addEventListener('contextmenu', (e) => {
        e.preventDefault();
        if (this.press) {
          clearTimeout(this.press.timer);
          this.press.long = true;
        }
        openCheck();
      });
      el.addEventListener('keydown', (e) => {
        if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
          e.preventDefault();
          openCheck();
        }
      });
    },

    click() {
      if (me().hostOutdated && on()) {
        toast(b.w('KAR_UPDATE_HOST'));
        return;
      }
      if (K.dock) closeDock();
      // In a narrow window the dock sits below the stage, out of sight: opened, it comes into view.
      else if (openDock()) {
        const box = dockEl();
        if (box && typeof box.scrollIntoView === 'function') box.scrollIntoView({ block: 'nearest' });
      }
    },

    drop(cx, cy) {
      const stageR = stageRect();
      this.side = cx < window.innerWidth / 2 ? 'left' : 'right';
      this.y = Math.round(clamp(cy / window.innerHeight, 0, 1) * 1000) / 1000;
      try {
        localStorage.setItem(PLACE_KEY, JSON.stringify({ side: this.side, y: this.y }));
      } catch (e) {
        // Not remembered: the next run starts at the first place.
      }
      const from = this.el.getBoundingClientRect();
      const to = restingPlace(this.side, this.y);
      // Across the stage it jumps; elsewhere it snaps with a small overshoot.
      const across = stageR && segmentHits(from, to, stageR);
      this.el.style.transition = across || reducedMotion() ? 'none'
        : 'left ' + SNAP_MS + 'ms cubic-bezier(0.34, 1.1, 0.64, 1.1), top ' + SNAP_MS + 'ms cubic-bezier(0.34, 1.1, 0.64, 1.1)';
      this.place(to);
    },

    place(to) {
      this.el.style.left = to.x + 'px';
      this.el.style.top = to.y + 'px';
      this.el.dataset.side = this.side;
      this.placeCaption(to);
    },

    placeCaption(at) {
      const cap = this.cap;
      if (cap.hidden) return;
      const room = this.side === 'left' ? window.innerWidth - (at.x + FAB) : at.x;
      const width = clamp(room - 12, 0, 300);
      const stageR = stageRect();
      let left = this.side === 'left' ? at.x + FAB + 4 : at.x - 4 - width;
      const r = { left, right: left + width, top: at.y + FAB / 2 - 30, bottom: at.y + FAB / 2 + 30 };
      if (width < 140 || (stageR && rectsHit(r, stageR))) {
        cap.style.visibility = 'hidden';
        return;
      }
      cap.style.visibility = '';
      cap.style.left = left + 'px';
      cap.style.width = width + 'px';
      cap.style.top = at.y + FAB / 2 + 'px';
    },

    mode_() {
      if (!on()) return 'idle';
      if (loading()) return 'loading';
      if (me().singer) return 'live';
      if (K.st.singer !== '') return 'listen';
      return 'on';
    },

    render() {
      this.make();
      const show = inParty() && !S.fullscreen;
      this.el.hidden = !show;
      if (!show) {
        this.cap.hidden = true;
        this.stop();
        return;
      }
      const mode = this.mode_();
      const changed = mode !== this.mode || !this.drawn;
      this.mode = mode;
      this.el.dataset.mode = mode;
      // Drawn at once in its new colours; the frames only move it.
      if (changed) {
        this.drawn = true;
        this.draw();
      }
      this.el.style.setProperty('--fab-glow', MODES[this.mode][2]);
      if (!this.press || !this.press.dragging) this.place(restingPlace(this.side, this.y));
      this.caption();
      this.wake();
    },

    // ---- the caption ----

    caption() {
      const c = captionFor();
      // A state is said once when it begins; a caption up follows its numbers.
      const key = c ? c.key : '';
      if (key === this.capKey) {
        if (c && !this.cap.hidden) this.showCap(c.text);
        return;
      }
      this.capKey = key;
      clearTimeout(this.capTimer);
      if (!c) {
        this.hideCap();
        return;
      }
      this.capStay = c.stay;
      const now = performance.now();
      if (!c.stay && !hintSeen()) {
        markHintSeen();
        this.hintUntil = now + HINT_MS;
        this.showCap(b.w('MIC_TAP_HINT'));
        this.capTimer = setTimeout(() => {
          this.hintUntil = 0;
          if (this.capKey === key) {
            this.showCap(c.text);
            this.capTimer = setTimeout(() => this.hideCap(), CAPTION_MS);
          }
        }, HINT_MS);
        return;
      }
      this.showCap(c.text);
      if (!c.stay) this.capTimer = setTimeout(() => this.hideCap(), CAPTION_MS);
    },

    showCap(text) {
      if (performance.now() < this.hintUntil) text = b.w('MIC_TAP_HINT');
      this.cap.textContent = text;
      this.cap.hidden = false;
      this.placeCaption({ x: parseFloat(this.el.style.left) || 0, y: parseFloat(this.el.style.top) || 0 });
    },

    hideCap() {
      this.cap.hidden = true;
      this.cap.textContent = '';
    },

    // ---- the drawing: the disc is drawn once a mode; while karaoke is on it breathes and swells
    // with the voice level by moving its layer, which spares the page a paint. Each move costs a
    // frame of the whole window, which a PC drawing in software pays for dearly: it moves ten
    // times a second, as often as the levels come, and the dock's live meter moves in the same
    // frames ----

    // Out of sight (a minimised window) it rests: nobody would see it breathe.
    wake() {
      if (!this.el || this.el.hidden || this.mode === 'idle' || this.breath || document.visibilityState === 'hidden') return;
      this.breath = setInterval(() => this.breathe(), BREATH_MS);
    },

    stop() {
      clearInterval(this.breath);
      this.breath = 0;
    },

    breathe() {
      if (this.el.hidden || this.mode === 'idle' || document.visibilityState === 'hidden') {
        this.stop();
        this.disc.style.transform = '';
        return;
      }
      const now = performance.now();
      const fresh = ['live', 'listen'].includes(this.mode) && now - K.vlev.at < VLEV_FRESH_MS;
      const scale = (1 + (reducedMotion() ? 0 : 0.02 * Math.sin(now / 500))) * (fresh ? 1 + 0.12 * K.vlev.v : 1);
      this.disc.style.transform = 'scale(' + scale.toFixed(3) + ')';
      part('check', 'liveTick');
    },

    draw() {
      const ctx = this.canvas.getContext('2d');
      if (!ctx) return;
      const [c1, c2, c3] = MODES[this.mode];
      const s = FAB * 2;
      ctx.clearRect(0, 0, s, s);
      const r = (s * 0.62) / 2;
      const g = ctx.createRadialGradient(s / 2, s / 2, r * 0.6, s / 2, s / 2, r * 1.5);
      g.addColorStop(0, c3 + 'aa');
      g.addColorStop(1, c3 + '00');
      ctx.fillStyle = g;
      ctx.beginPath();
      ctx.arc(s / 2, s / 2, r * 1.5, 0, Math.PI * 2);
      ctx.fill();
      const d = ctx.createLinearGradient(0, 0, s, s);
      d.addColorStop(0, c1);
      d.addColorStop(1, c2);
      ctx.fillStyle = d;
      ctx.beginPath();
      ctx.arc(s / 2, s / 2, r, 0, Math.PI * 2);
      ctx.fill();
      ctx.font = Math.round(r) + 'px sans-serif';
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText('🎤', s / 2, s / 2 + 2);
    },
  };

  function hintSeen() {
    try {
      return localStorage.getItem(HINT_KEY) === '1';
    } catch (e) {
      return true;
    }
  }
  function markHintSeen() {
    try {
      localStorage.setItem(HINT_KEY, '1');
    } catch (e) {
      // Shown again next run.
    }
  }

  // The floating mic's caption in its order of precedence; stay: it stays up while its state lasts.
  function captionFor() {
    if (!inParty() || !K.st) return null;
    const m = me();
    const st = K.st;
    const c = (key, stay, vars) => ({ key, stay, text: b.w(key, vars) });
    if (m.hostOutdated) return c('KAR_UPDATE_HOST', true);
    if (!st.on) return null;
    if (loading()) return c('KAR_LOADING', true);
    if (m.singer) {
      if (m.closer) return c('KAR_CLOSER', true);
      const lead = m.lead > 0 ? m.lead : K.lead;
      if (lead > 0) return c(m.route === 1 || m.route === 2 ? 'KAR_EARS_ON' : 'KAR_MONITOR_ON', false, { ms: lead });
      if ((m.route === 3 || m.route === 4) && m.ears === -1) return c('KAR_EARS_ASK', false);
      if (m.route === 0 && m.delay > 0) return c('KAR_EARS_TIP', false);
      return c('KAR_BTN_YOU', false);
    }
    if (st.singer !== '') return c('KAR_HAS_MIC', false, { name: st.singerName || '?' });
    if (m.asked) return c('KAR_BTN_ASKED', false);
    return c('KAR_BTN_ON', false);
  }
  kar.captionFor = captionFor;

  // After an "in" countdown the mic shows where its settings are, for ms, unless a caption of
  // the singer's own that stays up outranks it.
  function beckon(ms) {
    if (!on() || !singing() || !fab.el || fab.el.hidden) return;
    const c = captionFor();
    if (c && c.stay) return;
    fab.el.classList.add('beckon');
    clearTimeout(fab.beckonTimer);
    fab.beckonTimer = setTimeout(() => fab.el.classList.remove('beckon'), ms);
    if (c) {
      clearTimeout(fab.capTimer);
      fab.capKey = c.key;
      fab.showCap(c.text);
      fab.capTimer = setTimeout(() => fab.hideCap(), ms);
    }
  }

  function openCheck() {
    if (!inParty()) {
      toast(b.t('TOAST_JOIN_FIRST'));
      return;
    }
    if (!K.dock) openDock();
    part('check', 'open');
  }
  kar.openCheck = openCheck;

  // ---- placement ----

  function stageRect() {
    const el = $('stageWrap');
    if (!el || $('party').hidden) return null;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? r : null;
  }
  const overStage = (r) => {
    const s = stageRect();
    return !!s && rectsHit(r, s);
  };
  const rectsHit = (a, c) => a.left < c.right && a.right > c.left && a.top < c.bottom && a.bottom > c.top;

  // Whether the straight way between two places of the mic crosses the rectangle r.
  function segmentHits(from, to, r) {
    for (let i = 0; i <= 10; i++) {
      const x = from.left + ((to.x - from.left) * i) / 10;
      const y = from.top + ((to.y - from.top) * i) / 10;
      if (rectsHit({ left: x, right: x + FAB, top: y, bottom: y + FAB }, r)) return true;
    }
    return false;
  }

  function placeFab() {
    if (fab.el && !fab.el.hidden && !(fab.press && fab.press.dragging)) fab.place(restingPlace(fab.side, fab.y));
  }

  // Where the mic rests for a side and a height: below the header, above the side column's
  // bottom bar, never over the stage (just below or above it), the ear card or the big step
  // (the nearest place above or below them, then the other side, then the window's bottom).
  function restingPlace(side, frac) {
    const W = window.innerWidth;
    const H = window.innerHeight;
    const x = side === 'left' ? -FAB_PAST : W - FAB + FAB_PAST;
    const hdr = $('hdr');
    const top = hdr ? hdr.getBoundingClientRect().bottom : 0;
    const bar = document.querySelector('#sideCol .deck-buttons');
    const barR = bar ? bar.getBoundingClientRect() : null;
    const bottom = barR && barR.height > 0 && side === 'right' && barR.top > top + FAB ? barR.top : H;
    let y = clamp(frac * H - FAB / 2, top, Math.max(top, bottom - FAB));
    const at = (yy) => ({ left: x, right: x + FAB, top: yy, bottom: yy + FAB });
    const fits = (yy) => yy >= top && yy + FAB <= H;
    const s = stageRect();
    if (s && rectsHit(at(y), s)) {
      const below = s.bottom + 4;
      const above = s.top - FAB - 4;
      const cands = [below, above].filter(fits).sort((a, c) => Math.abs(a - y) - Math.abs(c - y));
      y = cands.length ? cands[0] : H - FAB;
    }
    for (const el of [document.querySelector('.ear-card'), $('karBig')]) {
      if (!el || el.hidden) continue;
      const r = el.getBoundingClientRect();
      if (r.width <= 0 || !rectsHit(at(y), r)) continue;
      const below = r.bottom + 4;
      const above = r.top - FAB - 4;
      const ok = (yy) => fits(yy) && !(s && rectsHit(at(yy), s));
      const nearer = Math.abs(above - y) <= Math.abs(below - y) ? [above, below] : [below, above];
      const pick = nearer.find(ok);
      y = pick !== undefined ? pick : H - FAB;
    }
    return { x, y: Math.round(y) };
  }

  window.addEventListener('resize', () => placeFab());
  document.addEventListener('visibilitychange', () => fab.wake());

  // ---- hooks of the frame ----

  const voice = window.broxVoice;
  if (voice && typeof voice.listen === 'function') {
    voice.listen((e) => {
      if (!e || typeof e !== 'object') return;
      if (e.type === 'micFailed') {
        K.micCode = String(e.code || '');
        K.micWhy = String(e.why || '');
        renderDock();
      } else if (e.type === 'micOn') {
        K.micCode = '';
        K.micWhy = '';
      }
      part('check', 'voiceEvent', e);
    });
  }

  let lastTickKey = '';
  b.section('karaoke', {
    render: () => redraw(),
    applyStrings: () => redraw(),
    fullscreen(onFs) {
      if (onFs) part('check', 'close', 'full screen');
      redraw();
    },
    escape() {
      if (!K.dock) return false;
      closeDock();
      return true;
    },
    open: () => openDock(),
    // Where the floating mic stands, for the games button that keeps clear of it.
    micBox() {
      if (!fab.el) return null;
      const r = fab.el.getBoundingClientRect();
      return { shown: !fab.el.hidden, away: fab.el.classList.contains('passing'),
        dragging: !!(fab.press && fab.press.dragging), x: Math.round(r.left), y: Math.round(r.top), size: FAB };
    },
    place: () => placeFab(),
    // What the member lists put after a member's name.
    memberMark: (id) => (inParty() ? markFor(K.st, id) : ''),
    tick() {
      if (!inParty() || !K.st) return;
      part('lyrics', 'watch');
      const key = loading() + '|' + (K.dock ? part('lyrics', 'stateKey') : '');
      if (key !== lastTickKey) {
        lastTickKey = key;
        redraw();
      }
    },
  });
})();
