// The stage page: the video site's embedded player and the video element engine behind one
// facade, the page's readiness, position reports, time, buffer, quality and titles, the shield
// over the player, the throttled record path, the standalone play, and the orders of the page
// engine. The page carries out orders and reports what it sees; it never decides where the song
// should be. Every call into a player or the engine is guarded.
'use strict';

(function stagePage() {
  const VIDEO_ORIGIN = 'https://www.youtube.com';
  const EMBED_KEYS = 'enablejsapi=1&playsinline=1&controls=0&rel=0&iv_load_policy=3&fs=0&disablekb=1&cc_load_policy=0';
  const _V_READY_MS = 5000;
  const _MIN_REPORT_GAP_MS = 80;
  const EDGE_MS = 40;
  const EDGE_FIRST_MS = 400;
  const CLOCK_READ_MS = 5;
  const CLOCK_READ_SPREAD_MS = 3;
  const CLOCK_IDLE_MS = 250;
  const TIME_MS = 100;
  const SHIELD_MS = 1500;
  const LINE_GAP_MS = 400;
  const LINE_HOLD_MS = 450;
  const _AUTO_FIRST_MS = 600;
  const _AUTO_CHECK_MS = 1300;
  const AUTO_MAX_TRIES = 5;

  const now = () => performance.now();
  const guard = window.PlayerSound.guard;
  const $ = (id) => document.getElementById(id);

  // ---- the doors: the engine's Bridge and the main page ----

  let Bridge = null;
  function tell(name, ...args) {
    if (!Bridge) return;
    guard(() => Bridge[name](...args));
  }
  function tellError(code, id) {
    try {
      Bridge.onErrorFor(code, id);
    } catch (e) {
      guard(() => Bridge.onError(code));
    }
  }
  function toMain(msg) {
    guard(() => {
      if (window.parent !== window && typeof window.parent.broxFromPlayer === 'function') window.parent.broxFromPlayer(msg);
    });
  }
  const log = (line) => toMain({ m: 'log', ch: 'PARTY', line });

  // ---- page state ----

  let ytp = null;
  let ytReady = false;
  let ready = false;
  let _pageSaid = false;
  let _ytWait = null;
  let _vOn = false;
  let _lastEdge = -1;
  let _lastReportAt = -Infinity;
  let _titleSent = '';
  let _lastQ = null;
  let orderedId = ''; // the id of the party's song as last ordered
  let readyWithoutSaid = false;
  let ytReadySent = false;

  // ---- the two players behind one facade ----

  const FORWARDED = ['playVideo', 'pauseVideo', 'stopVideo', 'seekTo', 'getCurrentTime', 'getDuration',
    'getPlayerState', 'getVideoLoadedFraction', 'setPlaybackRate', 'getPlaybackRate', 'getAvailablePlaybackRates',
    'mute', 'unMute', 'isMuted', 'setVolume', 'getVolume', 'getVideoData', 'getPlaybackQuality'];

  function engineNow() {
    if (_vOn) return _vs;
    return ytReady && ytp ? ytp : null;
  }

  const player = {};
  for (const name of FORWARDED) {
    player[name] = (...args) => {
      const e = engineNow();
      return e ? e[name](...args) : undefined;
    };
  }

  const isElementId = (id) => typeof id === 'string' && (id.startsWith('u:') || id.startsWith('f:'));

  // Never both audible: the one that stops playing is let go before the other is heard.
  function toVideoElement() {
    if (_vOn) return;
    _vOn = true;
    ready = true;
    if (ytp && ytReady) guard(() => ytp.stopVideo());
    guard(() => _vs.show(true));
    sound.takeOver();
  }

  function toVideoSite() {
    if (!_vOn) return;
    guard(() => _vs.release());
    guard(() => _vs.show(false));
    _vOn = false;
    // A page that said ready without the video site keeps taking orders; its loads wait.
    ready = ytReady || _pageSaid;
    if (ytReady) sound.takeOver();
  }

  function ytLoad(w) {
    if (w.cue) ytp.cueVideoById(w.id, w.pos);
    else ytp.loadVideoById(w.id, w.pos);
  }

  function byId(id, pos, seq, cue) {
    if (isElementId(id)) {
      _ytWait = null;
      toVideoElement();
      _vs.load(id, pos, !cue, seq);
      return;
    }
    toVideoSite();
    if (ytReady && ytp) ytLoad({ cue, id, pos });
    else _ytWait = { cue, id, pos };
  }
  // Only the video element can bend the pitch; the video site's player always keeps it.
  player.setPitchKept = (on) => (_vOn ? _vs.setPitchKept(on) : null);
  player.loadVideoById = (id, pos, seq) => byId(id, pos, seq, false);
  player.cueVideoById = (id, pos, seq) => byId(id, pos, seq, true);

  const sound = window.PlayerSound({
    player,
    isReady: () => ready,
    videoSite: () => !_vOn,
    posReset,
    line: mergeState,
    log,
    tell,
    songIsFile: () => orderedId.startsWith('f:'),
    clearAutoMuted,
    fxShadow: (on) => typeof _fx === 'object' && _fx.shadow(on),
  });

  // The video element engine for films and party files lives in a file of its own; this is where
  // the facade hands to it. Until that file is loaded the stub below stands in: it holds nothing
  // and plays nothing, so a film or a file ordered now reports "not found" (100) at once.
  const videoHooks = {
    element: () => $('vplayer'),
    plays: () => _vOn,
    state: (code) => _vOn && playerState(code),
    error: (code, id) => _vOn && playerError(code, id),
    rate: (r) => _vOn && rateEvent(r),
    anchor: () => sound.anchor(),
    line: (s) => mergeState(s),
    log,
    engine: () => Bridge,
    // This screen is a wall's panel that keeps no sound (a mix's tail there stays silent too).
    wallSilent: () => wall.slice.idx >= 0 && !wall.slice.sound,
  };
  const _vs = typeof window.VideoEngine === 'function' ? window.VideoEngine(videoHooks) : stubVideoEngine(videoHooks);
  // The DJ effects engine asks the file player about the song it holds and moves it onto a deck.
  if (typeof _fx === 'object') _fx.bind({ player: _vs });

  function stubVideoEngine(hooks) {
    let id = '';
    return {
      load(v) {
        id = String(v);
        hooks.state(-1);
        hooks.error(100, id);
      },
      fileUrl() {},
      release() {
        id = '';
      },
      show(on) {
        hooks.element()?.classList.toggle('on', !!on);
      },
      playVideo() {},
      pauseVideo() {},
      stopVideo() {},
      seekTo() {},
      getCurrentTime: () => 0,
      getDuration: () => 0,
      getPlayerState: () => -1,
      getVideoLoadedFraction: () => 0,
      setPlaybackRate() {},
      setPitchKept: () => null,
      getPlaybackRate: () => 1,
      getAvailablePlaybackRates: () => [1],
      mute() {},
      unMute() {},
      isMuted: () => false,
      setVolume() {},
      getVolume: () => 100,
      getVideoData: () => (id ? { video_id: id, title: '' } : undefined),
      getPlaybackQuality: () => '',
    };
  }

  // ---- readiness ----

  function sayReady() {
    if (_pageSaid || !Bridge || !ready) return;
    _pageSaid = true;
    tell('onReady');
  }

  function readyWithout(why) {
    if (ytReady || readyWithoutSaid) return;
    readyWithoutSaid = true;
    ready = true;
    log("🎬 this PC's player page is ready without YouTube's player (" + why + '): files and films play');
    sayReady();
  }

  function onYtReady() {
    if (ytReady) return;
    ytReady = true;
    ready = true;
    if (!_pageSaid) {
      sayReady();
    } else if (!ytReadySent) {
      ytReadySent = true;
      toMain({ m: 'ytReady' });
    }
    if (!_vOn) {
      sound.takeOver();
      if (_ytWait) {
        const w = _ytWait;
        _ytWait = null;
        guard(() => ytLoad(w));
      }
    }
    autoStart();
  }

  // The video site's player cannot come on this page: its frame is emptied so that the browser's
  // broken-page picture never shows, and the stage says why in words, in the person's language
  // when the main page is there to word it. The main page's reloads bring a fresh page.
  const NO_PLAYER = {
    PLAYER_NO_YT: "YouTube's player could not load here — offline, or the site is blocked.",
    PLAYER_NO_YT_SUB: 'Films and music files still play; YouTube songs come back once it loads.',
  };
  function word(key) {
    const main = guard(() => (window.parent !== window ? window.parent.brox : null));
    const text = main && typeof main.w === 'function' ? guard(() => main.w(key)) : '';
    return typeof text === 'string' && text && text !== key ? text : NO_PLAYER[key];
  }
  function sayNoPlayer() {
    const box = $('noPlayer');
    if (!box) return;
    guard(() => {
      const frame = $('player');
      if (frame.getAttribute('src') !== 'about:blank') frame.src = 'about:blank';
      frame.style.visibility = 'hidden';
    });
    wordNoPlayer(box);
    box.classList.add('on');
    followLanguage(box);
  }
  function wordNoPlayer(box) {
    box.querySelector('.what').textContent = word('PLAYER_NO_YT');
    box.querySelector('.sub').textContent = word('PLAYER_NO_YT_SUB');
  }
  // While no song is wanted nothing loads this page again, so a language chosen after the words
  // went up words them again here: the main page marks its language on its root element.
  let languageWatch = null;
  function followLanguage(box) {
    if (languageWatch) return;
    guard(() => {
      const root = window.parent !== window ? window.parent.document.documentElement : null;
      if (!root) return;
      languageWatch = new MutationObserver(() => wordNoPlayer(box));
      languageWatch.observe(root, { attributes: true, attributeFilter: ['lang'] });
    });
  }

  function apiFailed() {
    toMain({ m: 'apiFailed', why: 'iframe_api did not load' });
    sayNoPlayer();
    readyWithout('its script did not load');
  }

  // The frame API's global ready callback.
  window.onYouTubeIframeAPIReady = () => {
    guard(() => {
      ytp = new window.YT.Player('player', {
        events: {
          onReady: () => onYtReady(),
          onStateChange: (e) => !_vOn && playerState(e && e.data),
          onPlaybackRateChange: (e) => !_vOn && rateEvent(e && e.data),
          onPlaybackQualityChange: (e) => !_vOn && qualityCheck(e && e.data),
          onError: (e) => !_vOn && playerError(e && e.data, idNamed()),
        },
      });
    });
  };

  // ---- events of the player that plays ----

  function idNamed() {
    const d = guard(() => player.getVideoData());
    return d && typeof d.video_id === 'string' ? d.video_id : '';
  }

  function playerState(code) {
    tell('onState', code);
    if (code === 1) {
      tell('onPlayingId', idNamed());
      sound.onPlaying();
    }
    titleCheck();
  }

  function playerError(code, id) {
    if (Bridge) tellError(code, id || '');
  }

  function rateEvent(r) {
    let rate = r;
    if (!(typeof rate === 'number' && rate > 0)) rate = guard(() => player.getPlaybackRate());
    if (!(typeof rate === 'number' && rate > 0)) return;
    sound.rateEvent(now(), rate);
  }

  function qualityCheck(q) {
    const s = q == null ? '' : String(q);
    if (s === _lastQ) return;
    _lastQ = s;
    tell('onQuality', s);
  }

  function titleCheck() {
    const d = guard(() => player.getVideoData());
    if (!d || !d.video_id || !d.title) return;
    const key = d.video_id + '\u0001' + d.title;
    if (key === _titleSent) return;
    _titleSent = key;
    tell('onVideoTitle', d.video_id, d.title);
  }

  // ---- position reports ----

  // Each reading is the player's place at the instant it arrived; one gate for both sources.
  function report(ms, source) {
    if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < 0) return;
    const t = now();
    if (t - _lastReportAt < _MIN_REPORT_GAP_MS) return;
    _lastReportAt = t;
    tell('onPos', ms, source);
  }

  function posReset() {
    _lastEdge = -1;
    tell('onPosReset');
  }

  // The push: the player frame's own refreshes of its time. Only the player frame speaks for the
  // player; any other window could post the same text.
  window.addEventListener('message', (ev) => {
    if (typeof ev.data !== 'string' || !ev.data.includes('infoDelivery') || _vOn) return;
    const frame = $('player');
    if (!frame || ev.source !== frame.contentWindow || ev.origin !== VIDEO_ORIGIN) return;
    let o;
    try {
      o = JSON.parse(ev.data);
    } catch (e) {
      return;
    }
    if (o && o.event === 'infoDelivery' && o.info && typeof o.info.currentTime === 'number') {
      report(Math.round(o.info.currentTime * 1000), 1);
    }
  });

  // The edge: a 40 ms timer chain, not the screen's refresh.
  // Each wait a few ms off the last, so that the readings fall evenly anywhere in the element's
  // sound buffers, as the engine's mean of them assumes: a steady 40 ms could meet each buffer at
  // much the same place for a whole song.
  function edgePoll() {
    setTimeout(edgePoll, EDGE_MS + Math.random() * 10);
    if (!ready) return;
    const v = guard(() => player.getCurrentTime());
    if (typeof v !== 'number' || !Number.isFinite(v)) return;
    // Whole ms: the engine's mean of many readings, taken anywhere in the sound buffers, still
    // finds a gap under a millisecond.
    const ms = Math.round(v * 1000);
    if (ms === _lastEdge) return;
    _lastEdge = ms;
    report(ms, 2);
  }

  // The page's own element, read for the engine's mean of its clock: every few ms, each wait a
  // little off the last for the reason above, to the fraction of a ms. The video site's player
  // says its time by message and is not read here.
  function clockRead() {
    if (!ready || !_vOn) {
      setTimeout(clockRead, CLOCK_IDLE_MS);
      return;
    }
    setTimeout(clockRead, CLOCK_READ_MS + Math.random() * CLOCK_READ_SPREAD_MS);
    if (guard(() => player.getPlayerState()) !== 1) return;
    const v = guard(() => player.getCurrentTime());
    if (typeof v === 'number' && Number.isFinite(v) && v > 0) tell('onClockRead', v * 1000);
  }

  let timeTicks = 0;
  function timePoll() {
    if (!ready) return;
    guard(() => {
      const d = player.getDuration();
      tell('onTime', player.getCurrentTime(), d || 0);
    });
    if (++timeTicks % 5 !== 0) return;
    const f = guard(() => player.getVideoLoadedFraction());
    if (typeof f === 'number' && f >= 0) tell('onBuffered', f);
    qualityCheck(guard(() => player.getPlaybackQuality()));
  }

  // ---- the shield ----

  let shieldTimer = 0;
  function shieldLift(on) {
    const s = $('shield');
    clearTimeout(shieldTimer);
    shieldTimer = 0;
    if (s) s.style.pointerEvents = on ? 'none' : 'auto';
    // A lift ends by itself, whatever happens to the caller's own timer.
    if (on) shieldTimer = setTimeout(() => shieldLift(false), SHIELD_MS);
  }

  // ---- the throttled record path of the wall and the fades ----

  let lineLastAt = -Infinity;
  let linePending = null;
  let lineTimer = 0;
  function mergeState(s) {
    const t = now();
    if (!lineTimer && t - lineLastAt >= LINE_GAP_MS) {
      lineLastAt = t;
      tell('onMergeState', s);
      return;
    }
    // A burst always ends with its final line.
    linePending = s;
    if (!lineTimer) {
      lineTimer = setTimeout(() => {
        lineTimer = 0;
        lineLastAt = now();
        const line = linePending;
        linePending = null;
        tell('onMergeState', line);
      }, LINE_HOLD_MS);
    }
  }

  // ---- the screen wall: this stage's slice of the picture ----

  const WALL = {
    EASE: 'transform 0.25s ease',
    KICK_AFTER_PLAY_MS: 600,
    KICK_GAP_MS: 5000,
    JUMP_PX: 50,
    SWEEP_AFTER_MS: 900,
    SWEEP_CROSS_S: 1.6,
    SWEEP_GONE_MS: 2100,
    RESIZE_SETTLE_MS: 300,
    LINE_MAX: 160,
    CAPTION: '⇄ line up the lines across the screens',
  };
  const WS = window.WallSlice;
  const wall = {
    slice: { idx: -1, n: 0, dx: 0, dy: 0, wallW: 0, seam: 0, sound: true },
    trim: { voff: 0, hoff: 0, scale: 100 },
    guides: false,
    W: 0, // the stage in css px as last measured
    H: 0,
    sticky: null, // the largest layout the element has had: {w, h}
    applied: 'whole', // the geometry last applied (the page starts whole), so that the same is never applied twice
    wasSlice: false,
    lastKickAt: -Infinity,
    kickTimer: 0,
    resizeTimer: 0,
    guideLayer: null,
  };
  // The party wants music from the page's last order: a load or a play, not a cue, a pause or a stop.
  let wantsMusic = false;

  const isSlice = () => !!WS && WS.isSlice(wall.slice);

  function stageSize() {
    const d = document.documentElement;
    return {
      W: wall.W > 0 ? wall.W : (d && d.clientWidth) || window.innerWidth,
      H: wall.H > 0 ? wall.H : (d && d.clientHeight) || window.innerHeight,
    };
  }

  function applyMerge(jumped) {
    const el = $('wall');
    if (!el || !WS) return;
    const { W, H } = stageSize();
    const slice = isSlice();
    const first = slice && !wall.wasSlice;
    wall.wasSlice = slice;
    const g = WS.geometry(W, H, wall.slice, wall.trim, wall.sticky);
    if (g) wall.sticky = g.sticky;
    showGuides(slice && wall.guides);
    // A stage that jumped in size is kicked even when its slice lands where it was.
    if (first || (slice && jumped)) kickSoon();
    const key = g ? [g.lw, g.lh, g.s, g.x, g.y].join(',') : 'whole';
    if (key === wall.applied) return;
    wall.applied = key;
    if (g) {
      el.style.width = g.lw + 'px';
      el.style.height = g.lh + 'px';
      el.style.transformOrigin = '0 0';
      el.style.transition = WALL.EASE;
      el.style.transform = 'translate3d(' + g.x + 'px, ' + g.y + 'px, 0) scale(' + g.s + ')';
    } else {
      el.style.width = el.style.height = el.style.transform = el.style.transition = el.style.transformOrigin = '';
    }
    wallLine(g, W, H);
    if (wantsMusic) order(() => player.playVideo());
    if (first) setTimeout(sweep, WALL.SWEEP_AFTER_MS);
  }

  function wallLine(g, W, H) {
    const sl = wall.slice;
    let line;
    if (!g) line = '🧲 the stage shows the whole picture again (' + W + '×' + H + ')';
    else if (!isSlice()) line = '🧲 the picture kept at ' + g.lw + '×' + g.lh + ', shown whole at ×' + g.s.toFixed(3);
    else {
      line = '🧲 slice ' + (sl.idx + 1) + '/' + sl.n + ' of a ' + sl.wallW + ' px picture at ' + sl.dx + ',' + sl.dy +
        ': ' + g.lw + '×' + g.lh + ' ×' + g.s.toFixed(3) + ' to ' + g.x + ',' + g.y + ' on ' + W + '×' + H +
        (sl.sound ? '' : ', muted');
    }
    mergeState(line.slice(0, WALL.LINE_MAX));
  }

  // The rescue seek after the layout moved: the player may have stalled under the change.
  function kickSoon() {
    clearTimeout(wall.kickTimer);
    wall.kickTimer = setTimeout(() => {
      wall.kickTimer = 0;
      const t = now();
      if (!wantsMusic || t - wall.lastKickAt < WALL.KICK_GAP_MS) return;
      wall.lastKickAt = t;
      tell('onKickSeek');
    }, WALL.KICK_AFTER_PLAY_MS);
  }

  // A bright bar crosses the whole picture once a wall forms, each panel in turn.
  function sweep() {
    const el = $('wall');
    if (!el || !isSlice()) return;
    const lw = el.offsetWidth;
    const bw = Math.max(40, 0.03 * lw);
    const bar = document.createElement('div');
    bar.className = 'wall-sweep';
    bar.style.cssText = 'position:absolute;left:0;top:0;height:100%;width:' + bw + 'px;z-index:8;pointer-events:none;' +
      'background:linear-gradient(90deg,rgba(139,92,246,0),#8b5cf6,#fff);transform:translateX(' + -bw + 'px);' +
      'transition:transform ' + WALL.SWEEP_CROSS_S + 's linear';
    el.appendChild(bar);
    void bar.offsetWidth;
    bar.style.transform = 'translateX(' + lw + 'px)';
    setTimeout(() => bar.remove(), WALL.SWEEP_GONE_MS);
  }

  // The alignment guides, in the picture's own coordinates so that every panel draws the same
  // lines: a misaligned seam shows as a broken line.
  function showGuides(on) {
    if (!on) {
      if (wall.guideLayer) wall.guideLayer.style.display = 'none';
      return;
    }
    if (!wall.guideLayer) wall.guideLayer = guideLayer();
    if (!wall.guideLayer.isConnected) $('wall')?.appendChild(wall.guideLayer);
    wall.guideLayer.style.display = '';
  }

  function guideLayer() {
    const layer = document.createElement('div');
    layer.className = 'wall-guides';
    layer.style.cssText = 'position:absolute;left:0;top:0;width:100%;height:100%;z-index:9;pointer-events:none';
    const line = (across, pct) => {
      const px = pct === 50 ? 5 : 3;
      const el = document.createElement('div');
      el.style.cssText = 'position:absolute;background:' + (across ? 'cyan' : 'magenta') + ';' + (across
        ? 'left:0;width:100%;top:calc(' + pct + '% - ' + px / 2 + 'px);height:' + px + 'px'
        : 'top:0;height:100%;left:calc(' + pct + '% - ' + px / 2 + 'px);width:' + px + 'px');
      layer.appendChild(el);
    };
    for (const pct of [6, 50, 94]) line(false, pct);
    for (const pct of [10, 50, 90]) line(true, pct);
    for (const pct of [25, 75]) {
      const cap = document.createElement('div');
      cap.className = 'wall-guide-caption';
      cap.textContent = WALL.CAPTION;
      cap.style.cssText = 'position:absolute;left:' + pct + '%;top:30%;transform:translateX(-50%);white-space:nowrap;' +
        'font:bold 24px system-ui,sans-serif;color:#fff;text-shadow:0 1px 3px #000,0 0 8px rgba(0,0,0,0.8)';
      layer.appendChild(cap);
    }
    return layer;
  }

  window.addEventListener('resize', () => {
    if (!isSlice()) return;
    clearTimeout(wall.resizeTimer);
    wall.resizeTimer = setTimeout(() => {
      wall.resizeTimer = 0;
      applyMerge(false);
    }, WALL.RESIZE_SETTLE_MS);
  });

  // ---- the standalone play ----

  let auto = null; // {id, pos} asked and not yet taken
  let autoTries = 0;
  let autoMuted = false;
  let autoTimer = 0;
  let standalone = false;

  function autoPlay(id, pos) {
    auto = { id, pos };
    autoTries = 0;
    autoMuted = false;
    standalone = true;
    autoStart();
  }

  function autoStart() {
    if (!auto || !ready) return;
    posReset();
    guard(() => player.loadVideoById(auto.id, auto.pos));
    guard(() => player.playVideo());
    clearTimeout(autoTimer);
    autoTimer = setTimeout(autoCheck, _AUTO_FIRST_MS);
  }

  function autoCheck() {
    autoTimer = 0;
    if (!auto) return;
    const st = guard(() => player.getPlayerState());
    if (st === 1 || st === 3) {
      auto = null;
      tell('onAutoPlaying');
      return;
    }
    autoTries++;
    // The second miss, not the first: a slow player reaches buffering by then, a refused one never.
    if (autoTries === 2) {
      guard(() => player.mute());
      autoMuted = true;
      tell('onAutoMuted');
    }
    if (autoTries > AUTO_MAX_TRIES) {
      auto = null;
      return;
    }
    guard(() => player.playVideo());
    autoTimer = setTimeout(autoCheck, autoTries === 1 ? _AUTO_FIRST_MS : _AUTO_CHECK_MS);
  }

  function clearAutoMuted() {
    if (!autoMuted) return;
    autoMuted = false;
    tell('onAutoUnmuted');
  }

  function unmuteNow() {
    if (!autoMuted) return;
    autoMuted = false;
    sound.applyMutes();
    sound.giveAnchor();
    guard(() => player.playVideo());
    tell('onAutoUnmuted');
  }

  // Every party order ends the standalone play.
  function partyOrder() {
    auto = null;
    clearTimeout(autoTimer);
    autoTimer = 0;
    standalone = false;
    clearAutoMuted();
  }

  for (const type of ['pointerdown', 'touchstart']) window.addEventListener(type, unmuteNow, { capture: true });

  // ---- the page engine's orders ----

  function order(fn) {
    if (ready) guard(fn);
  }

  function loadOrCue(cue, id, pos, seq) {
    wantsMusic = !cue;
    partyOrder();
    sound.endMoves();
    posReset();
    orderedId = String(id ?? '');
    order(() => (cue ? player.cueVideoById(id, pos, seq) : player.loadVideoById(id, pos, seq)));
  }

  const page = {
    loadVideo: (id, pos, seq) => loadOrCue(false, id, pos, seq),
    cueVideo: (id, pos, seq) => loadOrCue(true, id, pos, seq),
    play() {
      wantsMusic = true;
      order(() => player.playVideo());
    },
    pause() {
      wantsMusic = false;
      partyOrder();
      posReset();
      order(() => player.pauseVideo());
    },
    stopStream() {
      wantsMusic = false;
      partyOrder();
      sound.endMoves();
      posReset();
      order(() => player.stopVideo());
    },
    seekTo(sec) {
      posReset();
      order(() => player.seekTo(sec, true));
    },
    seekNew(sec) {
      sound.endMoves();
      page.seekTo(sec);
    },
    startAhead: (upToMs) => (ready && _vOn ? guard(() => _vs.startAhead?.(upToMs)) : 0),
    deckWarm: () => ready && _vOn && guard(() => _vs.deckWarm?.()) === true,
    directPlays: () => ready && _vOn && guard(() => _vs.direct?.()) === true,
    startPlanned: () => ready && _vOn && guard(() => _vs.startPlanned?.()) === true,
    plannedLandingMs: () => (ready && _vOn ? guard(() => _vs.plannedLandingMs?.()) ?? null : null),
    mixArmedInMs: () => (ready && _vOn ? guard(() => _vs.mixArmedInMs?.()) ?? null : null),
    blendMiddleInMs: () => (ready && _vOn ? guard(() => _vs.blendMiddleInMs?.()) ?? null : null),
    fadeSeek: (sec) => sound.fadeSeek(sec),
    rateNudge: (gainMs, flightId, landing) => sound.rateNudge(gainMs, flightId, landing),
    easeQuality: () => mergeState('weak connection noted (the stream tier is the embed\'s to choose)'),
    setDuck: (pct) => sound.setDuck(pct),
    setUserVol: (pct) => sound.setUserVol(pct),
    shieldLift,
    muteP: () => sound.muteP(),
    unmuteP: () => sound.unmuteP(),
    quietP: (on, released) => sound.quietP(on, released),
    djcShadowP: (on) => sound.djcShadowP(on),
    autoPlay,
    unmuteNow,
    fileUrl: (fileId, url) => guard(() => _vs.fileUrl(fileId, url)),
    djNext: (fileId, url, bpm) => guard(() => _vs.next?.(fileId, url, bpm)),

    // The screen wall: this stage's slice; a panel without sound is a mute owner.
    mergeCal(voff, hoff, scale) {
      const ok = [voff, hoff, scale].every((v) => typeof v === 'number' && Number.isFinite(v));
      wall.trim = ok ? { voff, hoff, scale } : { voff: 0, hoff: 0, scale: 100 };
    },
    mergeGuides(on) {
      wall.guides = on === true;
    },
    mergeView(index, count, dx, dy, wallW, seam, soundHere) {
      const whole = (v) => (typeof v === 'number' && Number.isFinite(v) ? Math.round(v) : 0);
      const idx = typeof index === 'number' && Number.isFinite(index) ? Math.round(index) : -1;
      wall.slice = { idx, n: whole(count), dx: whole(dx), dy: whole(dy), wallW: whole(wallW), seam: whole(seam),
        sound: soundHere !== false && soundHere !== 0 };
      sound.setWallSilent(idx >= 0 && soundHere !== true);
      applyMerge(false);
    },
    setVp(w, h) {
      const jumped = isSlice() && wall.W > 0 && (Math.abs(w - wall.W) > WALL.JUMP_PX || Math.abs(h - wall.H) > WALL.JUMP_PX);
      wall.W = w;
      wall.H = h;
      applyMerge(jumped);
    },
    mergeState,

    // What the glue and the main page read.
    setBridge(b) {
      Bridge = b || null;
      sayReady();
    },
    isReady: () => ready,
    ytReady: () => ytReady,
    standalone: () => standalone,
    isPlayingNow: () => ready && guard(() => player.getPlayerState()) === 1,
    currentPosMs() {
      const v = ready ? guard(() => player.getCurrentTime()) : undefined;
      return typeof v === 'number' && Number.isFinite(v) ? Math.round(v * 1000) : 0;
    },
    duckReadback: () => sound.duckReadback(),
    player,
  };
  window.broxStage = page;

  // ---- start ----

  function embedAddress() {
    const origin = encodeURIComponent(location.origin);
    const referrer = encodeURIComponent(location.origin + '/');
    return VIDEO_ORIGIN + '/embed/?' + EMBED_KEYS + '&origin=' + origin + '&widget_referrer=' + referrer;
  }

  $('player').src = embedAddress();
  const api = document.createElement('script');
  api.src = VIDEO_ORIGIN + '/iframe_api';
  api.onerror = apiFailed;
  document.head.appendChild(api);
  setTimeout(() => readyWithout("YouTube's player not ready in 5 s"), _V_READY_MS);
  setTimeout(edgePoll, EDGE_FIRST_MS);
  setTimeout(clockRead, EDGE_FIRST_MS);
  setInterval(timePoll, TIME_MS);
})();
