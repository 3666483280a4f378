// Keeping the stage player going through a party that runs for hours with nobody at this PC: the
// idle guard (one real pointer move into the player every 8 minutes, before the video site pauses
// an untouched player), the cure (a play refused three times reloads the stream at the schedule),
// the hammer (the main page reloads the whole stage frame, at most once a minute), the parked and
// ready watchdogs, the duck stepped toward what the native side asks, and what the page says
// about titles, the stream's quality, the wall and its own autoplay.
// Every function takes the engine (`PlayerController`) as `e` and keeps its state in the engine's
// own fields, so the stage memory's restore and the main page's reads find them there.
'use strict';

(function keepGoingPackage(root) {
  const mod = typeof module === 'object' && module.exports;
  const { publish } = mod ? require('./songstart.js') : root.Palimbrosa;

  const K = Object.freeze({
    IDLE_TOUCH_MS: 480000,
    IDLE_SHIELD_LEAD_MS: 50,
    IDLE_SHIELD_HOLD_MS: 200,
    FUTILE_PLAYS: 3,
    PARKED_MS: 45000,
    PARKED_AFTER_ANCHOR_MS: 15000,
    PAGE_RELOAD_MIN_MS: 60000,
    PAGE_READY_MS: 20000,
    PAGE_READY_MAX_MS: 120000,
    MOVING_FOR_MS: 5000, // PLAYING this long with fresh motion: the reload ladder starts again
    MOTION_FRESH_MS: 1500,
    DUCK_STEP_PCT: 25,
    DUCK_STEP_MS: 100,
    TITLE_MAX: 160,
    TITLES_KEPT: 512,
    QUALITY_MAX: 16,
    MERGE_MAX: 160,
  });

  const PLAYING = 1;
  const ENDED = 0;
  const VIDEO_ID = /^[A-Za-z0-9_-]{11}$/;
  const QUALITY = /^[a-z0-9]*$/;

  // What the engine's fields hold before the first tick; the stage memory's restore ran already.
  function init(e, restored) {
    const now = e.now();
    e.deadReloads = 0;
    if (typeof e.pageReloads !== 'number') e.pageReloads = 0;
    if (typeof e.lastPageReloadAt !== 'number') e.lastPageReloadAt = 0;
    if (typeof e.pageReadyWaitMs !== 'number') e.pageReadyWaitMs = K.PAGE_READY_MS;
    e.pageLoadedAt = now;
    e.playingSince = 0;
    e.idleTouches = 0;
    e.lastIdleTouchAt = now;
    // A frame that is a reload's product earns its own parked window.
    e.lastParkedReloadAt = restored && restored.freshFromReload ? now : 0;
    e.duckWant = e.duckHeld;
    e.duckTimer = null;
    e.titlesSent = new Map();
    e.streamQualityV = '';
    e.mergeStateV = '';
  }

  function remember(e, fields) {
    if (!e.memory || typeof e.memory.write !== 'function') return;
    try {
      e.memory.write(fields);
    } catch (err) {
      // A frame without its memory only forgets across a reload.
    }
  }

  // ---- the page's ready ----

  function recalled(e) {
    try {
      const m = e.memory && typeof e.memory.read === 'function' ? e.memory.read() : null;
      return m && typeof m === 'object' ? m : {};
    } catch (err) {
      return {};
    }
  }

  function ready(e) {
    const kept = recalled(e);
    const stale = e.pageReadyWaitMs !== K.PAGE_READY_MS || e.reloadWantsMusic
      || (typeof kept.readyWaitMs === 'number' && kept.readyWaitMs !== K.PAGE_READY_MS) || kept.wantMusic === true;
    e.pageReadyWaitMs = K.PAGE_READY_MS;
    e.reloadWantsMusic = false;
    if (stale) remember(e, { readyWaitMs: K.PAGE_READY_MS, wantMusic: false });
    e._endFlight();
    if (e.duckTimer !== null) {
      stopDuckSteps(e);
      e.duckHeld = e.duckWant;
    }
    if (e.duckHeld !== 100) e._call('setDuck', e.duckHeld);
  }

  // A standing reload wish ends: a state that is not playing, or the party gone.
  function endReloadWish(e) {
    if (!e.reloadWantsMusic) return;
    e.reloadWantsMusic = false;
    remember(e, { wantMusic: false });
  }

  // ---- the idle guard ----

  function idleGuard(e) {
    const s = e.state;
    if (!s || !s.playing || e.playerStateCode !== PLAYING || e.scPage || e.priming) return;
    const now = e.now();
    if (now <= e.suppressUntil || now - e.lastIdleTouchAt <= K.IDLE_TOUCH_MS) return;
    e.lastIdleTouchAt = now;
    if (!e.pageReady || e.dead) return;
    const n = ++e.idleTouches;
    e._call('shieldLift', true);
    e._setTimeout(() => {
      if (e.dead) return;
      e._say('🫳 idle guard: touch ' + n + ' requested (YouTube pauses an untouched player after 30 min)');
      e._tell('onIdleTouch', n);
      e._setTimeout(() => e._call('shieldLift', false), K.IDLE_SHIELD_HOLD_MS);
    }, K.IDLE_SHIELD_LEAD_MS);
  }

  // ---- the play bookkeeping and the refused plays ----

  // Every tick of a playing state past its anchor with no priming.
  function playBook(e) {
    if (e.playerStateCode !== PLAYING) {
      e.playingSince = 0;
      return;
    }
    const now = e.now();
    if (e.playingSince === 0) e.playingSince = now;
    e.refusedPlays = 0;
    if (now - e.playingSince > K.MOVING_FOR_MS && now - e.lastAdvanceAt < K.MOTION_FRESH_MS) e.deadReloads = 0;
  }

  // The paused step, before the tick's own play: true when this tick ends here.
  function refusedPlays(e) {
    if (e.scPage || e.refusedPlays < K.FUTILE_PLAYS) return false;
    e.refusedPlays = 0;
    if (e.deadReloads === 0) {
      e.lastLayoutJoltAt = e.now();
      streamReload(e, '🛑 play() ignored 3× in a row (YouTube\'s "continue watching?" prompt, most likely) — reloading the stream at the schedule');
      return true;
    }
    if (e.now() - e.lastPageReloadAt > K.PAGE_RELOAD_MIN_MS) {
      reloadPage(e, 'play() ignored again after a stream reload');
      return true;
    }
    // Inside the page reload's ration the tick's own play keeps asking, without a word.
    return false;
  }

  // The video loaded is forgotten, so applying the state again loads it afresh at the schedule.
  // A fresh load starts a new PLAYING stretch: a player that only says PLAYING must not earn
  // the ladder's reset on the fresh motion window the reload hands it.
  function streamReload(e, line) {
    e.deadReloads++;
    e.playingSince = 0;
    e.lastParkedReloadAt = e.now();
    e.loadedVideoId = null;
    e._say(line);
    e.apply(e.state);
  }

  // ---- the parked watchdog ----

  function parkedWatchdog(e) {
    const s = e.state;
    if (!s || !s.playing || e.priming || !e.pageReady || e.playerStateCode === ENDED) return false;
    if (e.hostNow() - s.anchorMs < K.PARKED_AFTER_ANCHOR_MS) return false;
    const now = e.now();
    if (e.lastAdvanceAt <= 0 || now - e.lastAdvanceAt <= K.PARKED_MS) return false;
    if (now - e.lastParkedReloadAt <= K.PAGE_RELOAD_MIN_MS) return false;
    if (!e.scPage && e.deadReloads > 0 && now - e.lastPageReloadAt > K.PAGE_RELOAD_MIN_MS) {
      reloadPage(e, 'still parked after a stream reload');
      return true;
    }
    e.lastAdvanceAt = now;
    streamReload(e, 'parked 45s — reloading the stream at the schedule');
    return true;
  }

  // ---- the page reload ----

  function musicWanted(e) {
    const s = e.state;
    return s ? s.hasMedia() && s.playing : e.reloadWantsMusic;
  }

  // Asks the main page for a fresh frame; this engine keeps driving its page in case none comes.
  function reloadPage(e, why) {
    const now = e.now();
    e.lastPageReloadAt = now;
    const n = ++e.pageReloads;
    e.loadedVideoId = null;
    e.loadedKaraokeOf = null;
    e.priming = false;
    e.primeFor = null;
    e.pendingStartWhenPrimed = false;
    e._cancelStart();
    e._endMoves();
    e.refusedPlays = 0;
    e.deadReloads = 0;
    e.playingSince = 0;
    e.lastAdvanceAt = now;
    e.lastParkedReloadAt = now;
    e.lastLayoutJoltAt = now;
    e.pageLoadedAt = now;
    e.reloadWantsMusic = musicWanted(e);
    remember(e, { reloadAt: e._wallNow(), reloads: n, readyWaitMs: e.pageReadyWaitMs, wantMusic: e.reloadWantsMusic });
    // The line before the ask: a main page that reloads at once would lose it.
    e._say('🛑 reloading the player page (' + why + ') — page reload ' + n
      + ', asked of the app; a fresh player has no prompt to dismiss');
    e._tell('onReloadStage', why, n);
  }

  // ---- the ready watchdog ----

  function readyWatchdog(e) {
    if (e.dead || e.scPage || e.pageReady || !musicWanted(e)) return;
    const wait = e.pageReadyWaitMs;
    if (e.now() - e.pageLoadedAt <= wait) return;
    e.pageReadyWaitMs = Math.min(K.PAGE_READY_MAX_MS, wait * 2);
    reloadPage(e, 'the page never said ready in ' + Math.round(wait / 1000) + ' s');
  }

  // ---- the duck ----

  function stopDuckSteps(e) {
    if (e.duckTimer !== null) e._clearTimeout(e.duckTimer);
    e.duckTimer = null;
  }

  function duckStep(e) {
    e.duckTimer = null;
    // A late load's fade took the volume over from the asked duck: the steps end there.
    if (e.lateLoad && e.lateLoad.fading) {
      e.duckHeld = e.duckWant;
      return;
    }
    const want = e.duckWant;
    const have = e.duckHeld;
    const step = Math.min(K.DUCK_STEP_PCT, Math.abs(want - have));
    e.duckHeld = have + Math.sign(want - have) * step;
    e._call('setDuck', e.duckHeld);
    if (e.duckHeld !== want) e.duckTimer = e._setTimeout(() => duckStep(e), K.DUCK_STEP_MS);
  }

  // now: land at once (a speaker beside a live microphone has just come alive).
  function setDuck(e, pct, now) {
    const v = typeof pct === 'number' ? Math.round(pct) : NaN;
    if (!Number.isFinite(v)) return;
    const want = Math.min(100, Math.max(0, v));
    const stepping = e.duckTimer !== null;
    if (want === e.duckWant && !(now && stepping)) return;
    e.duckWant = want;
    remember(e, { duck: want });
    if (e.lateLoad && e.lateLoad.fading) {
      // The late load's fade owns the volume and gives back the duck held when it ends.
      stopDuckSteps(e);
      e.duckHeld = want;
      return;
    }
    if (!e.pageReady || now) {
      stopDuckSteps(e);
      e.duckHeld = want;
      if (e.pageReady) e._call('setDuck', want);
      return;
    }
    // A fade on its way turns from where it stands.
    if (!stepping) duckStep(e);
  }

  // ---- what the page says ----

  // At most 160 UTF-16 units, one line, no control characters, no blank ends.
  function boundTitle(t) {
    if (typeof t !== 'string') return '';
    const trim = (s) => s.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '');
    const flat = trim(t).replace(/[\n\t]/g, ' ').replace(/[\u0000-\u001f]/g, '');
    let cut = flat.slice(0, K.TITLE_MAX);
    // Half a surrogate pair would not survive the trip to the native side.
    if (/[\ud800-\udbff]$/.test(cut)) cut = cut.slice(0, -1);
    return trim(cut);
  }

  function title(e, videoId, t) {
    if (e.dead || typeof videoId !== 'string' || !VIDEO_ID.test(videoId)) return;
    const text = boundTitle(t);
    if (text === '' || e.titlesSent.get(videoId) === text) return;
    if (!e.titlesSent.has(videoId) && e.titlesSent.size >= K.TITLES_KEPT) e.titlesSent.clear();
    e.titlesSent.set(videoId, text);
    e._tell('onVideoTitle', videoId, text);
  }

  // The tier is the player's own choice; it is written down, never acted on.
  function quality(e, q) {
    if (e.dead || typeof q !== 'string' || q.length > K.QUALITY_MAX || !QUALITY.test(q)) return;
    if (q === 'unknown' || q === e.streamQualityV) return;
    const old = e.streamQualityV;
    e.streamQualityV = q;
    if (q === '') return;
    e._say('📺 the stream: ' + q + (old ? ' (was ' + old + ')' : '') + ' · the player\'s own choice, from its size and the connection');
  }

  function mergeState(e, s) {
    if (e.dead) return;
    e.mergeStateV = String(s ?? '').slice(0, K.MERGE_MAX);
    e._say('merge ' + e.mergeStateV);
  }

  const api = {
    KeepGoing: Object.freeze({
      K, init, ready, endReloadWish, idleGuard, playBook, refusedPlays, parkedWatchdog, reloadPage, readyWatchdog,
      setDuck, boundTitle, title, quality, mergeState,
    }),
  };
  publish(api);
  if (mod) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
