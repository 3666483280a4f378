// The audio-site stage page: the audio site's embed widget driven through its published
// programming interface, offering the page engine the same page functions and Bridge calls as the
// video-site stage page, with the video site's state codes. The widget has no speed control, so
// the engine runs it seek-only: no rate nudges, no fades, no stream handling. The page carries out
// orders and reports what it hears; every call into the widget or the engine is guarded.
'use strict';

(function scStagePage() {
  const WIDGET_HOST = 'https://w.soundcloud.com';
  const WIDGET_KEYS = 'url=&auto_play=false&visual=true&show_comments=false&show_teaser=false&hide_related=true';
  const BIND_RETRY_MS = 300;
  const TIME_MS = 250;
  const MUTE_PASS_MS = 1500;
  const STATE = { ENDED: 0, PLAYING: 1, PAUSED: 2, CUED: 5 };
  const ERROR_WIDGET = 1000;
  const ERROR_LOAD = 1001;

  const $ = (id) => document.getElementById(id);
  function guard(fn) {
    try {
      return fn();
    } catch (e) {
      return undefined;
    }
  }
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const pct = (v) => Math.min(100, Math.max(0, Math.round(v)));

  // ---- the doors: the engine's Bridge and the main page ----

  let Bridge = null;
  function tell(name, ...args) {
    if (Bridge) guard(() => Bridge[name](...args));
  }
  function toMain(msg) {
    guard(() => {
      if (window.parent !== window && typeof window.parent.broxFromPlayer === 'function') window.parent.broxFromPlayer(msg);
    });
  }

  // ---- page state ----

  let widget = null;
  let ready = false;
  let readySaid = false;
  let trackReady = false;
  let _primeMute = false;
  let _quiet = false;
  let muted = false;
  let cur = 0;
  let dur = 0;
  let lastLoaded = '';
  let pendingSeek = -1;
  let pendingPlay = false;
  let _vol = 100;
  let duckVol = 100;
  let stateCode = -1;
  // Each load's callback answers only for that load: a load replaced before its callback came
  // must not mark the newer track loaded, nor seek or start it early.
  let loadTicket = 0;
  // Bumped by every load and seek: a position answer to a question asked before the latest one
  // speaks of the place before it.
  let placeTicket = 0;

  const volumeNow = () => (muted ? 0 : Math.round((_vol * duckVol) / 100));

  function giveVolume() {
    if (trackReady && widget) guard(() => widget.setVolume(volumeNow()));
  }

  // ---- binding ----

  function sayReady() {
    if (readySaid || !ready || !Bridge) return;
    readySaid = true;
    tell('onReady');
  }

  function onWidgetReady() {
    if (ready) return;
    ready = true;
    sayReady();
  }

  function setState(code) {
    stateCode = code;
    tell('onState', code);
  }

  function bind() {
    const made = guard(() => {
      const SC = window.SC;
      const w = SC.Widget($('sc'));
      const E = SC.Widget.Events;
      w.bind(E.READY, () => onWidgetReady());
      w.bind(E.PLAY, () => setState(STATE.PLAYING));
      w.bind(E.PAUSE, () => setState(STATE.PAUSED));
      w.bind(E.FINISH, () => setState(STATE.ENDED));
      w.bind(E.ERROR, () => tell('onError', ERROR_WIDGET));
      w.bind(E.PLAY_PROGRESS, (e) => {
        if (e) heardPosition(e.currentPosition);
      });
      return w;
    });
    if (made) widget = made;
    // The interface may still be on its way (or never come): keep trying.
    else setTimeout(bind, BIND_RETRY_MS);
  }

  // ---- the time report ----

  // While a track loads the widget still speaks of the one before: the place stays the load's own
  // (its start, or the seek ordered since).
  function heardPosition(ms) {
    if (trackReady && finite(ms)) cur = ms / 1000;
  }

  // The widget answers later; what goes out now is what stands, so a paused place stays fresh
  // without progress events.
  function timeReport() {
    if (!ready || !widget) return;
    const asked = placeTicket;
    const track = loadTicket;
    guard(() => widget.getPosition((ms) => asked === placeTicket && heardPosition(ms)));
    guard(() => widget.getDuration((ms) => {
      if (track === loadTicket && trackReady && finite(ms) && ms > 0) dur = ms / 1000;
    }));
    tell('onTime', cur, dur);
  }

  // The mute only: this pass never raises the volume.
  function mutePass() {
    if (muted && trackReady && widget) guard(() => widget.setVolume(0));
  }

  // ---- loads ----

  function decoded(id) {
    try {
      return decodeURIComponent(id);
    } catch (e) {
      return id;
    }
  }

  function loaded(ticket) {
    if (ticket !== loadTicket) return;
    trackReady = true;
    placeTicket++;
    giveVolume();
    if (pendingSeek >= 0) {
      const ms = pendingSeek;
      pendingSeek = -1;
      guard(() => widget.seekTo(ms));
    }
    if (pendingPlay) {
      pendingPlay = false;
      guard(() => widget.play());
    } else {
      setState(STATE.CUED);
    }
  }

  function load(id, pos, autoplay) {
    if (!ready || !widget) return;
    const key = String(id ?? '');
    const at = finite(pos) && pos > 0 ? pos : 0;
    trackReady = false;
    dur = 0;
    cur = at;
    pendingSeek = at > 0 ? Math.round(at * 1000) : -1;
    pendingPlay = autoplay;
    lastLoaded = key;
    placeTicket++;
    const ticket = ++loadTicket;
    try {
      widget.load(decoded(key), {
        auto_play: false, visual: true, show_comments: false, hide_related: true,
        callback: () => guard(() => loaded(ticket)),
      });
    } catch (e) {
      tell('onError', ERROR_LOAD);
    }
  }

  const loading = () => lastLoaded !== '' && !trackReady;

  // ---- the page functions the engine calls ----

  function seekTo(sec) {
    if (!ready || !widget || !finite(sec)) return;
    const ms = Math.round(sec * 1000);
    cur = sec;
    placeTicket++;
    if (trackReady) guard(() => widget.seekTo(ms));
    else pendingSeek = ms;
  }

  function applyMutes() {
    muted = _primeMute || _quiet;
    giveVolume();
  }

  const page = {
    loadVideo: (id, pos) => load(id, pos, true),
    cueVideo: (id, pos) => load(id, pos, false),
    play() {
      if (!ready || !widget) return;
      if (trackReady) guard(() => widget.play());
      else if (loading()) pendingPlay = true;
    },
    // Someone asked for quiet: a load still on its way seeks but no longer starts.
    pause() {
      if (!ready || !widget) return;
      pendingPlay = false;
      guard(() => widget.pause());
    },
    seekTo,
    fadeSeek: seekTo,
    seekNew: seekTo,
    muteP() {
      _primeMute = true;
      applyMutes();
    },
    unmuteP() {
      _primeMute = false;
      applyMutes();
    },
    quietP(on, released) {
      _quiet = !!on;
      if (released) _primeMute = false;
      applyMutes();
    },
    setDuck(v) {
      if (!finite(v)) return;
      duckVol = pct(v);
      if (!muted) giveVolume();
    },
    setVolumeP(v) {
      if (!finite(v)) return;
      _vol = pct(v);
      if (!muted) giveVolume();
    },
    rateNudge() {},
    easeQuality() {},
    applyMutes,

    // What the glue and the main page read.
    setBridge(b) {
      Bridge = b || null;
      sayReady();
    },
    isReady: () => ready,
    isPlayingNow: () => ready && stateCode === STATE.PLAYING,
    currentPosMs: () => (ready ? Math.round(cur * 1000) : 0),
  };
  window.broxStage = page;

  // ---- start ----

  $('sc').src = WIDGET_HOST + '/player/?' + WIDGET_KEYS;
  const api = document.createElement('script');
  api.src = WIDGET_HOST + '/player/api.js';
  api.onerror = () => toMain({ m: 'apiFailed', why: 'the SoundCloud widget did not load' });
  document.head.appendChild(api);
  bind();
  setInterval(timeReport, TIME_MS);
  setInterval(mutePass, MUTE_PASS_MS);
})();
