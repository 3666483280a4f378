// The stage page's sound, shared by both of its players through the facade: this PC's volume and
// the duck as one volume anchor, a seek hidden in a short dip, a rate nudge closed on the player's
// own rate events, and the mute held by several owners. Orders overlap freely; none of them may
// ratchet the volume down, leave a speed change running into a new timeline, or let one owner's
// release un-mute another owner's silence.
'use strict';

// page: { player (the facade), isReady(), videoSite() (the video site's player is the one that
// plays), posReset(), line(s) (the throttled record path), log(s) (a PARTY record line),
// tell(name, ...args) (the engine's Bridge), songIsFile(), clearAutoMuted(), fxShadow(on) }.
window.PlayerSound = function PlayerSound(page) {
  const _FADE_TICK = 25;
  const _FADE_DOWN = 3;
  const _FADE_UP = 8;
  const FADE_WATCHDOG_MS = (_FADE_DOWN + _FADE_UP + 1) * _FADE_TICK + 600;
  const _FINE_STEP = 0.05;
  const _HOLD_TARGET_MS = 600;
  const PROBE_MS = 700;
  const NUDGE_TICK = 25;
  const REVERT_WAIT_MS = 600;
  const REASSERT_MS = 1500;
  const NO_MOVE = -2147483648;

  const P = page.player;
  const now = () => performance.now();
  const guard = PlayerSound.guard;

  // ---- the volume anchor ----

  let _userVol = 100;
  let _duckVol = 100;
  let _fadeVol = 100; // written here only; the player's own volume is a lagged cache, never read back

  function pct(v) {
    if (typeof v !== 'number' || !Number.isFinite(v)) return null;
    return Math.min(100, Math.max(0, Math.round(v)));
  }

  let _fadeTimer = 0;
  let _fadeGuard = 0;
  const fading = () => !!(_fadeTimer || _fadeGuard);

  function giveAnchor() {
    if (page.isReady() && !fading()) guard(() => P.setVolume(_fadeVol));
  }

  function setHalf(which, v) {
    const p = pct(v);
    if (p === null) return;
    if (which === 'user') _userVol = p;
    else _duckVol = p;
    _fadeVol = Math.round((_userVol * _duckVol) / 100);
    giveAnchor();
  }

  // ---- the seek fade ----

  let _fadePos = 0;
  let _fadeSeq = 0;
  let _fadeSought = false;

  function seekNow(sec) {
    _moves++;
    page.posReset();
    P.seekTo(sec, true);
  }

  // The one way out of a fade: whatever tick is still queued finds itself stale.
  function fadeExit() {
    _fadeSeq++;
    clearInterval(_fadeTimer);
    clearTimeout(_fadeGuard);
    _fadeTimer = 0;
    _fadeGuard = 0;
    _fadeSought = false;
    // An anchor of 0 is real: the duck of a PC that is the party's microphone.
    guard(() => P.setVolume(_fadeVol));
  }

  function fadeTick(k) {
    if (k < _FADE_DOWN) {
      P.setVolume(Math.round(_fadeVol * (1 - k / _FADE_DOWN)));
    } else if (k === _FADE_DOWN) {
      P.setVolume(0);
      seekNow(_fadePos);
      _fadeSought = true;
    } else if (k <= _FADE_DOWN + _FADE_UP) {
      P.setVolume(Math.round((_fadeVol * (k - _FADE_DOWN)) / _FADE_UP));
    } else {
      fadeExit();
    }
  }

  function fadeSeek(sec) {
    if (!page.isReady()) return;
    endNudge();
    if (fading()) {
      // Re-aimed, never stacked: a second dip would start from the first one's low volume.
      _fadePos = sec;
      if (_fadeSought) guard(() => seekNow(sec));
      page.line('fade coalesced -> ' + Number(sec).toFixed(2) + ' (vol held at ' + _fadeVol + ')');
      return;
    }
    const seq = ++_fadeSeq;
    try {
      _fadePos = sec;
      _fadeSought = false;
      _fadeGuard = setTimeout(() => {
        if (seq !== _fadeSeq) return;
        page.line('fade watchdog restored volume ' + _fadeVol);
        fadeExit();
      }, FADE_WATCHDOG_MS);
      let k = 0;
      _fadeTimer = setInterval(() => {
        if (seq !== _fadeSeq) return;
        k++;
        try {
          fadeTick(k);
        } catch (e) {
          fadeExit();
        }
      }, _FADE_TICK);
    } catch (e) {
      guard(() => seekNow(sec));
      fadeExit();
    }
  }

  // ---- the rate nudge ----

  let _rateStop = null; // the flight in flight's stop
  let _rateTimer = 0;
  let _fineOk = null; // null: not probed on this page yet
  let rateHook = null; // the flight in flight's reader of rate events

  function pickRate(gainMs) {
    const up = gainMs > 0;
    if (page.videoSite() && _fineOk === false) return up ? 1.25 : 0.75;
    const want = Math.abs(gainMs);
    let d = Math.round(want / _HOLD_TARGET_MS / _FINE_STEP) * _FINE_STEP;
    d = Math.min(0.25, Math.max(_FINE_STEP, d));
    return Math.round((up ? 1 + d : 1 - d) * 100) / 100;
  }

  // A make-up of a fraction of a ms, bent by tenths of a percent: the element takes a new speed
  // only at its next sound buffer (about 10 ms here), so a bend of 1 % for 10 to 30 ms lands up
  // to a tenth of a ms either side of its aim, as much as the make-up was for; at 0.1 or 0.2 % it
  // lands within a fiftieth. Held EXACT_HOLD_MS or more: a make-up of 3 ms takes 1.5 s.
  function exactRate(gainMs) {
    const want = Math.abs(gainMs);
    const steps = Math.min(EXACT_MAX_STEPS, Math.max(1, Math.ceil(want / EXACT_HOLD_MS / EXACT_STEP)));
    return Math.round((1 + Math.sign(gainMs) * steps * EXACT_STEP) * 1000) / 1000;
  }

  // landing: a press's landing, bent more steeply (up to 5 %) where 3 % would hold it past 3 s.
  // unheard: a landing nobody hears yet, whose pitch nobody hears bend: up to 10 %, so that it is
  // on its place and heard a few hundred ms sooner.
  function bendRate(gainMs, landing, unheard = false) {
    const want = Math.abs(gainMs);
    let steps = Math.min(BEND_MAX_STEPS, Math.max(1, Math.ceil(want / BEND_HOLD_MS / BEND_STEP)));
    if (landing) steps = Math.max(steps, Math.min(LANDING_BEND_MAX_STEPS, Math.ceil(want / LANDING_BEND_HOLD_MS / BEND_STEP)));
    if (unheard) steps = Math.max(steps, Math.min(UNHEARD_BEND_MAX_STEPS, Math.ceil(want / UNHEARD_BEND_HOLD_MS / BEND_STEP)));
    return Math.round((1 + Math.sign(gainMs) * steps * BEND_STEP) * 100) / 100;
  }

  // A coarse player's nearest rate on the same side of 1 (the first of equally near ones); the
  // picked rate when the list cannot be read; null when the list has none on that side.
  function placeOnList(rate, up) {
    const list = guard(() => P.getAvailablePlaybackRates());
    if (!Array.isArray(list) || list.length === 0 || list.includes(rate)) return rate;
    let best = null;
    for (const r of list) {
      if (typeof r !== 'number' || r === 1 || (up ? r < 1 : r > 1)) continue;
      if (best === null || Math.abs(r - rate) < Math.abs(best - rate)) best = r;
    }
    return best;
  }

  function ladder() {
    const list = guard(() => P.getAvailablePlaybackRates());
    return Array.isArray(list) ? list.join(',') : '';
  }

  function readMs() {
    const v = guard(() => P.getCurrentTime());
    return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.round(v * 1000) : -1;
  }

  function endNudge() {
    if (_rateStop) _rateStop(true);
  }

  // Chromium keeps the pitch by stretching the sound while the speed is off 1, and the stretch
  // costs its start: the sound falls about 20 ms behind as the speed change begins, whatever its
  // size or length (measured here: 1.05 held 400 ms moves the player 0 ms, not 20; 0.95 held
  // 200 ms moves it 28 ms, not 10). Left alone, a 10 ms pull forward moved the player 8 ms back.
  // Each player's cost is learnt from its flights (the speed's own gain against what its clock
  // moved) and every nudge holds its speed that much longer, or turns round when the cost alone
  // is more than a slow-down asked for.
  // The clock shows each change of speed only once the sound queued before it has played (about
  // 120 ms here): read at the revert, a flight at 1.25 still had 25 ms to come and one at 0.8
  // 10 ms to lose, so the cost was learnt anywhere from 7 to 43 ms and the next nudges landed up
  // to 16 ms past their aim, which the room heard (the sound follows the clock within 2 ms). The
  // cost is read once that tail has played, on a clock no other move has touched since.
  // A small glide bends the pitch instead, as a record sped up by hand does: no stretch, so no
  // cost, and the sound moves what the speed gained to within a millisecond (recorded here: 2 to 8
  // ms asked on the stretch, with the cost learnt, moved the sound 4 to 11 ms, some of them the
  // wrong way, as its cost ran anywhere from 15 to 25 ms). The bend is 1 to 3 %, held about a
  // third of a second for the drift loop's moves of a few ms (one at 1 % for up to a second was
  // still gliding when the room listened a second after a press), so at most half a semitone for
  // a short note's time; a glide of 10 to 25 ms (most often a press's landing, just after the
  // sound came in) bends at 3 % for up to 830 ms: stretched, each one's start cost anywhere from
  // 12 to 40 ms, and a seek's landing glided 24 ms back came to rest 20 ms the other side, heard
  // as an echo for two seconds more. Only the video element can bend; its pitch is kept again as
  // the next stretched flight begins, never on its own at 1: put back there, it moved the sound 4
  // to 8 ms. The switch back costs too: a stretched flight on an element left bending (by a bend,
  // or by the brake) moved the sound 4 to 8 ms further than one after another stretched flight,
  // so it asks that much less and teaches no cost. The element says how it was left, so a switch
  // made by another owner is counted too.
  const BEND_MAX_MS = 25;
  // A press's landing is bent whole up to this, held at most 3 s at 3 to 5 %: it is heard once, as
  // the song comes in (a page's first press, with no lead learnt, landed 45 to 100 ms late), and
  // stretched it came to rest up to 15 ms off its place, the first stretch's cost not yet known
  // (the drift loop's landingPull).
  const LANDING_BEND_MAX_MS = 150;
  const LANDING_BEND_MAX_STEPS = 5;
  const LANDING_BEND_HOLD_MS = 3000;
  const UNHEARD = 'unheard';
  const EXACT = 'exact';
  const EXACT_STEP = 0.001;
  const EXACT_MAX_STEPS = 2;
  const EXACT_HOLD_MS = 300;
  const UNHEARD_BEND_MAX_STEPS = 10;
  const UNHEARD_BEND_HOLD_MS = 100;
  const BEND_STEP = 0.01;
  const BEND_MAX_STEPS = 3;
  const BEND_HOLD_MS = 300;
  const UNBEND_MS = 6;
  const TOLL_MAX_MS = 60;
  const TOLL_WEIGHT = 0.3;
  const TOLL_SETTLE_MS = 500;
  // A film's stretch is paid at this until a flight teaches its own: with its landings bent, a
  // film's first stretch is a drift loop's glide (a player moved 150 ms behind the engine's back
  // glided back 74 to 92 ms), and paying nothing for it moved the player 21 to 43 % too far, which
  // the drift loop's next moves took seconds to take back, through a gain that first flight had
  // taught wrong. The cost is the stretch's start, about 20 ms whatever the glide.
  const TOLL_FIRST_MS = 20;
  const _toll = { site: { ms: 0, seen: 0 }, film: { ms: TOLL_FIRST_MS, seen: 0 } };
  let _moves = 0; // every flight and seek: a settled reading spans none of them

  function learnToll(book, sample) {
    // More than any stretch costs is a stall inside the reading, not a cost.
    if (!Number.isFinite(sample) || sample > TOLL_MAX_MS) return;
    const v = Math.max(0, sample);
    book.ms = book.seen === 0 ? v : book.ms + TOLL_WEIGHT * (v - book.ms);
    book.seen++;
  }

  // landing: the glide puts a press's landing right (bent up to LANDING_BEND_MAX_MS); 'unheard':
  // one put right while the player is silent, bent more steeply; 'exact': the drift loop's
  // make-up of a fraction of a ms, bent gently (exactRate).
  function rateNudge(gainMs, flightId, landing = false) {
    const unheard = landing === UNHEARD;
    if (unheard) landing = true;
    const exact = landing === EXACT;
    if (exact) landing = false;
    if (!page.isReady() || typeof gainMs !== 'number' || !Number.isFinite(gainMs)) return;
    endNudge();
    const move = ++_moves;
    const yt = page.videoSite();
    const book = yt ? _toll.site : _toll.film;
    const bendMax = landing === true ? LANDING_BEND_MAX_MS : BEND_MAX_MS;
    const bend = Math.abs(gainMs) <= bendMax && typeof guard(() => P.setPitchKept(false)) === 'boolean';
    const unbend = !bend && guard(() => P.setPitchKept(true)) === false;
    const toll = bend ? 0 : Math.round(book.ms) - (unbend ? UNBEND_MS : 0);
    // What the speed itself must make up, the stretch's cost included; over 0: faster.
    const ask = gainMs + toll;
    const want = Math.abs(ask);
    const up = ask > 0;
    const side = up ? 1 : -1;
    const asked = Math.sign(gainMs) || side; // the engine's side, for its report
    let rate = bend ? (exact ? exactRate(ask) : bendRate(ask, landing === true, unheard)) : pickRate(ask);
    if (yt && _fineOk === false) {
      rate = placeOnList(rate, up);
      if (rate === null) return;
    }
    const f = {
      perMs: Math.abs(rate - 1),
      startPlace: readMs(),
      startAt: now(),
      probe: yt && _fineOk === null && rate !== 1.25 && rate !== 0.75,
      giveUpAt: 0,
      askedAt: 0,
      onAt: null,
      offAt: null,
      latency: 0,
      lastPos: 0,
      stopped: false,
      gaveUp: false,
      reported: false,
      waitTimer: 0,
      exactTimer: 0,
    };
    f.lastPos = f.startPlace;
    // What the player's clock gained on the wall since the nudge began (ms, over 0: ahead).
    const clockGain = (pos, t) => (pos - f.startPlace) - (t - f.startAt);
    const giveUpFrom = (t) => t + Math.min(6000, Math.round(want / f.perMs) * 2 + 1000);
    f.giveUpAt = giveUpFrom(f.startAt);
    const current = () => rateHook === onRate;

    function report() {
      if (f.reported) return;
      f.reported = true;
      clearTimeout(f.waitTimer);
      if (current()) {
        rateHook = null;
        _rateStop = null;
      }
      page.posReset();
      const t = now();
      const pos = f.startPlace < 0 ? -1 : readMs();
      // Both in the engine's terms: along the side it asked for, the stretch's cost taken off.
      const clockMoved = pos >= 0 ? clockGain(pos, t) : null;
      const moved = clockMoved === null ? null : Math.round(clockMoved * asked);
      let delivered = -1;
      if (f.onAt !== null && f.offAt !== null) {
        const held = (f.offAt - f.onAt) * f.perMs * side;
        delivered = Math.round((held - toll) * asked);
        if (clockMoved !== null && !f.gaveUp && !bend && !unbend) {
          setTimeout(() => {
            const settled = move === _moves ? readMs() : -1;
            if (settled >= 0) learnToll(book, held - clockGain(settled, now()));
          }, TOLL_SETTLE_MS);
        }
      } else if (moved !== null) {
        delivered = moved;
      }
      // A flight closed on its revert's event ended there: the report may run well after it on a
      // busy page, and the time it took is the player's, not the report's.
      const end = f.offAt !== null ? f.offAt : t;
      page.tell('onNudgeDone', delivered, Math.round(end - f.startAt), f.gaveUp ? 1 : 0, flightId, moved === null ? NO_MOVE : moved);
    }

    // The revert, once. Given up reports at once; done waits for the revert's own event so the
    // event clock measures the whole hold.
    function stop(gaveUp) {
      if (f.stopped) {
        // A flight waiting for its revert's event is replaced: it reports now, as it stopped.
        report();
        return;
      }
      f.stopped = true;
      f.gaveUp = gaveUp;
      clearTimeout(f.exactTimer);
      clearInterval(_rateTimer);
      clearTimeout(_rateTimer);
      _rateTimer = 0;
      guard(() => P.setPlaybackRate(1));
      if (gaveUp) report();
      else f.waitTimer = setTimeout(report, REVERT_WAIT_MS);
    }

    function onRate(t, r) {
      const atOne = Math.abs(r - 1) < EXACT_STEP / 2;
      if (f.stopped) {
        if (atOne && f.offAt === null && !f.reported) {
          f.offAt = t;
          report();
        }
        return;
      }
      if (atOne || f.onAt !== null) return; // a revert landing, or the speed already on
      f.onAt = t;
      f.latency = t - f.askedAt;
      if (f.probe) {
        f.probe = false;
        _fineOk = Math.abs(r - rate) < 0.011;
        page.tell('onRateInfo', ladder(), _fineOk ? 1 : 0);
        // The player rounded the rate: the nudge goes on at the rate it took.
        if (!_fineOk) f.perMs = Math.abs(r - 1);
      }
    }

    function probeFailed(t) {
      f.probe = false;
      _fineOk = false;
      page.tell('onRateInfo', ladder(), 0);
      rate = up ? 1.25 : 0.75;
      f.perMs = 0.25;
      f.giveUpAt = giveUpFrom(t);
      f.askedAt = t;
      P.setPlaybackRate(rate);
    }

    function tick() {
      const t = now();
      if (f.probe && f.onAt === null && t - f.startAt > PROBE_MS) {
        probeFailed(t);
        return;
      }
      if (f.onAt !== null) {
        // The revert is asked its own latency early, and at the instant the hold is full: left to
        // the next tick, a flight at 1.25 ran up to 6 ms past its aim.
        const left = (want - f.latency * f.perMs) / f.perMs - (t - f.onAt);
        if (left <= 0) return stop(false);
        if (left < NUDGE_TICK) {
          clearTimeout(f.exactTimer);
          f.exactTimer = setTimeout(() => {
            f.exactTimer = 0;
            if (!f.stopped) tick();
          }, Math.ceil(left) + 1); // never early: the player takes the speed-up a little after the ask
        }
      } else if (!f.probe) {
        // Not while a probe waits: the player's time is a cache up to one refresh stale, and a
        // rate it rounded away would read as a gain made.
        const pos = readMs();
        if (pos < 0) return stop(false);
        if (pos !== f.lastPos) {
          f.lastPos = pos;
          // the clock already bears the stretch's cost: it must show the engine's own ask
          if ((clockGain(pos, t) - gainMs) * side >= 0) return stop(false);
        }
      }
      if (t > f.giveUpAt) stop(true);
    }

    rateHook = onRate;
    _rateStop = stop;
    try {
      page.posReset();
      f.askedAt = now();
      P.setPlaybackRate(rate);
      if (f.startPlace < 0) {
        _rateTimer = setTimeout(() => stop(false), Math.min(4000, Math.round(want / f.perMs)));
      } else {
        _rateTimer = setInterval(() => {
          try {
            tick();
          } catch (e) {
            stop(true);
          }
        }, NUDGE_TICK);
      }
    } catch (e) {
      guard(() => P.setPlaybackRate(1));
      clearInterval(_rateTimer);
      _rateTimer = 0;
      rateHook = null;
      _rateStop = null;
    }
  }

  // ---- the mute owners ----

  let _primeMute = false;
  let _quiet = false;
  let wallSilent = false; // a wall panel that keeps no sound
  let _shadow = false;
  let _shadowApplied = false;
  let _mergeMuted = false;

  // The DJ console's shadow counts only while the party's song is a file.
  const shadowHolds = () => _shadow && page.songIsFile();
  const anyOwner = () => _primeMute || _quiet || wallSilent || shadowHolds();

  // The player is only ever told its mute, never asked: its answer is a lagged cache.
  function applyMutes() {
    if (!page.isReady()) return;
    guard(() => (anyOwner() ? P.mute() : P.unMute()));
  }

  function quietP(on, released) {
    _quiet = !!on;
    // A late start comes in silent: the priming hands its mute over in the same step.
    if (released) {
      _primeMute = false;
      page.clearAutoMuted();
    }
    applyMutes();
  }

  function djcShadowP(on) {
    const v = on === true;
    if (v === _shadow) return;
    _shadow = v;
    _shadowApplied = shadowHolds();
    guard(() => page.fxShadow(v));
    applyMutes();
    page.log(v
      ? "🎛 the DJ console plays the party's song on this PC — the stage player goes on silent under it (its timeline and reports as before)"
      : "🎛 the stage player is heard again (the DJ console let go of the party's song)");
  }

  function setWallSilent(on) {
    if (wallSilent === !!on) return;
    wallSilent = !!on;
    applyMutes();
  }

  // The duck and the owners are re-asserted, not trusted to survive: a player may drop them.
  // This pass never un-mutes except to release the wall panel's own mute.
  function reassert() {
    if (_duckVol < 100) giveAnchor();
    if (!page.isReady()) return;
    const holds = shadowHolds();
    if (holds !== _shadowApplied) {
      _shadowApplied = holds;
      applyMutes();
    }
    if (wallSilent) {
      guard(() => P.mute());
      _mergeMuted = true;
    } else if (_mergeMuted) {
      _mergeMuted = false;
      applyMutes();
    } else if (anyOwner()) {
      guard(() => P.mute());
    }
  }
  setInterval(reassert, REASSERT_MS);

  return {
    setUserVol: (v) => setHalf('user', v),
    setDuck: (v) => setHalf('duck', v),
    anchor: () => _fadeVol,
    fading,
    // After a switch of players: the one that now plays hears the anchor and the owners.
    takeOver() {
      if (!fading()) guard(() => P.setVolume(_fadeVol));
      applyMutes();
    },
    giveAnchor,
    onPlaying() {
      if (_duckVol < 100) giveAnchor();
    },
    fadeSeek,
    rateNudge,
    rateEvent(t, r) {
      if (rateHook) rateHook(t, r);
    },
    // Every load, cue, stop and schedule seek: nothing aimed at the old timeline lands on the new.
    endMoves() {
      endNudge();
      if (fading()) fadeExit();
    },
    muteP() {
      _primeMute = true;
      applyMutes();
    },
    unmuteP() {
      _primeMute = false;
      page.clearAutoMuted();
      applyMutes();
    },
    quietP,
    djcShadowP,
    setWallSilent,
    applyMutes,
    duckReadback() {
      if (!page.isReady()) return '';
      const vol = fading() ? -2 : guard(() => Math.round(P.getVolume()));
      const muted = guard(() => P.isMuted());
      if (typeof vol !== 'number' || !Number.isFinite(vol) || typeof muted !== 'boolean') return '';
      return _fadeVol + ',' + vol + ',' + (muted ? 1 : 0);
    },
  };
};

// Runs fn; a throw from a player or a page callback comes back as undefined.
window.PlayerSound.guard = (fn) => {
  try {
    return fn();
  } catch (e) {
    return undefined;
  }
};
