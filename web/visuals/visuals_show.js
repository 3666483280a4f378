// The music's own show: while a music file plays on this PC the look moves on every 16 bars of
// its beat grid (every 40 s of song without one), through all ten looks in a fixed order, with
// the dip's bottom on the bar line. However the place moves (seeks, hot cues, pauses, a new
// song) the show never cuts: a look changes only at the bottom of a dip, and dips are spaced.
'use strict';

(function visualsShow(root) {
  const V = (root.BroxVisuals = root.BroxVisuals || {});
  const P = V.Plan;
  const f32 = Math.fround;

  const SHOW_BARS = 16;
  const SHOW_NOGRID_MS = 40000;
  // Busy and calm alternating.
  const SHOW_ORDER = [0, 3, 4, 1, 5, 6, 2, 7, 8, 9];
  const SHOW_GAP_MS = 1000;
  const SHOW_REST_MS = 300;
  const SHOW_SETTLE_MS = 400;
  const PLACE_JUMP_MS = 250;
  const PAUSE_HOLD_MS = 1500;
  const SWAP_LVL = 0.05;
  const WAIT_MAX_MS = 2500;
  const GRID_MIN_MS = 240;
  const GRID_MAX_MS = 1500;
  const LINE_START_LVL = 0.97;

  // The beat reading copied into `into` (no allocation per frame); false when no file plays.
  function readBeat(raw, into) {
    if (!raw || typeof raw !== 'object' || typeof raw.pos !== 'number' || !Number.isFinite(raw.pos)) return false;
    into.pos = raw.pos;
    into.playing = raw.playing === true;
    const gridOk = typeof raw.per === 'number' && raw.per >= GRID_MIN_MS && raw.per <= GRID_MAX_MS &&
      typeof raw.first === 'number' && raw.first >= 0;
    into.per = gridOk ? raw.per : 0;
    into.first = gridOk ? raw.first : 0;
    return true;
  }

  // `host` is the renderer: state(look) → "ready" | "compiling" | "out", ask(look) (waits for the
  // GPU), usableAfter(look), wrapMs, lastBaseDipAt(), onShow(o).
  function newShow(host) {
    const s = {
      on: false, seg: 0, want: 0, lvl: 1, at: null, pos: null, playing: false, flow: null, jumpAt: null,
      pausedAt: null, lineAt: null, dipAt: null, dipFrom: -1, lastDipAt: null, upAt: null, hold: null,
      said: -1, fresh: false, bars: false, look: 0, lineDepth: 1,
    };
    const beat = { pos: 0, playing: false, per: 0, first: 0 };
    let hasBeat = false;
    let tried = new Set();

    // The phrase's look: its entry of the order, or the next usable one after it.
    function lookOfSeg(seg) {
      for (let i = 0; i < SHOW_ORDER.length; i++) {
        const look = SHOW_ORDER[P.mod(seg + i, SHOW_ORDER.length)];
        if (host.state(look) !== 'out') return look;
      }
      return P.PRISM;
    }

    function span() {
      return beat.per > 0 ? SHOW_BARS * 4 * beat.per : SHOW_NOGRID_MS;
    }
    function place() {
      return beat.per > 0 ? beat.pos - beat.first : beat.pos;
    }
    function segAt(x) {
      const sp = span();
      return x < sp ? 0 : Math.floor(x / sp);
    }

    function report() {
      if (s.said === s.look) return;
      s.said = s.look;
      host.onShow({ look: s.look, seg: s.seg, bars: s.bars });
    }

    function rested(now, clock) {
      const baseDip = host.lastBaseDipAt();
      return s.upAt !== null && now - s.upAt >= SHOW_REST_MS &&
        (s.lastDipAt === null || now - s.lastDipAt >= SHOW_GAP_MS) &&
        (baseDip === null || now - baseDip >= SHOW_GAP_MS) &&
        P.wrapFade(clock, host.wrapMs) >= 1 && P.wrapFade(clock + SHOW_GAP_MS, host.wrapMs) >= 1;
    }

    // A change's dip that rises from the brightness on screen.
    function riseFrom(now, level) {
      s.dipAt = now - P.riseAt(level);
    }

    function letGo(now) {
      s.hold = null;
      s.lineAt = null;
      riseFrom(now, s.lvl);
    }

    function start(now, from) {
      Object.assign(s, {
        on: true, lvl: 1, at: null, pos: null, playing: false, flow: null, jumpAt: null, pausedAt: null,
        lineAt: null, dipAt: null, dipFrom: -1, lastDipAt: null, upAt: now - SHOW_REST_MS, hold: null, said: -1,
        fresh: !from.drawn, look: from.look,
      });
      tried = new Set();
      if (from.tapSince !== null && from.tapSince < P.DIP_MS) {
        // A click's dip still running becomes the show's: the old look kept to its bottom.
        s.dipAt = now - from.tapSince;
        s.dipFrom = from.prev;
        s.lastDipAt = s.dipAt;
        if (from.tapSince < 350) s.look = from.prev;
        s.lvl = P.tapFade(from.tapSince);
        s.upAt = null;
      } else if (from.base < 1) {
        riseFrom(now, from.base);
        s.lvl = from.base;
        s.upAt = null;
      }
    }

    // One frame's step, before the frame's look and brightness are settled.
    function step(now, clock, raw) {
      const dt = s.at === null ? 1 : Math.max(1, now - s.at);
      s.at = now;
      hasBeat = readBeat(raw, beat);
      let jumped = false;
      if (hasBeat) {
        if (s.pos === null) {
          s.flow = beat.pos;
        } else {
          const expected = s.playing ? s.pos + dt : s.pos;
          if (Math.abs(beat.pos - expected) > PLACE_JUMP_MS) {
            jumped = true;
            s.flow = beat.pos;
            s.jumpAt = now;
          }
        }
        if (beat.playing) s.pausedAt = null;
        else if (s.pausedAt === null) s.pausedAt = now;
        if (s.pausedAt !== null && now - s.pausedAt >= PAUSE_HOLD_MS) s.flow = beat.pos;
        s.pos = beat.pos;
        s.playing = beat.playing;
        s.bars = beat.per > 0;
        s.seg = segAt(place());
        s.want = lookOfSeg(s.seg);
      } else {
        s.pos = null;
        s.playing = false;
        s.pausedAt = null;
        s.want = s.look;
      }
      const pausedLong = s.pausedAt !== null && now - s.pausedAt >= PAUSE_HOLD_MS;

      if (s.fresh) {
        s.fresh = false;
        s.lineAt = null;
        s.dipAt = null;
        s.hold = null;
        s.lvl = 1;
        if (s.want !== s.look) take(now, s.want, true);
        if (s.hold === null) report();
        s.upAt = s.lvl >= 0.999 ? now - SHOW_REST_MS : null;
        return;
      }

      if (s.said < 0 && s.hold === null) report();
      s.lineDepth = 1;
      if (s.lineAt !== null) {
        if (!hasBeat || jumped || pausedLong) s.lineAt = null;
        else if (s.pos - s.lineAt >= P.DIP_MS) s.lineAt = null;
        else s.lineDepth = P.smooth(f32(f32(Math.min(P.DIP_MS, Math.abs(s.pos - s.lineAt))) / P.DIP_MS));
      } else if (hasBeat && beat.playing && s.dipAt === null && s.hold === null && rested(now, clock)) {
        const x = place();
        const sp = span();
        const nextLine = (Math.max(segAt(x), 0) + 1) * sp;
        const ahead = nextLine - x;
        if (ahead >= 0 && ahead <= P.DIP_MS &&
            P.smooth(f32(f32(ahead) / P.DIP_MS)) >= LINE_START_LVL &&
            s.flow <= s.pos + ahead - P.DIP_MS &&
            lookOfSeg(segAt(nextLine)) !== s.look) {
          s.lineAt = s.pos + ahead;
          s.lastDipAt = now;
          s.lineDepth = P.smooth(f32(f32(ahead) / P.DIP_MS));
        }
      }

      // A change's dip on its way down whose look is no longer asked for turns.
      if (s.dipAt !== null && now - s.dipAt < 350 && s.want === s.look && s.dipFrom === s.look) {
        riseFrom(now, P.tapFade(now - s.dipAt));
      }

      const settled = s.jumpAt === null || now - s.jumpAt >= SHOW_SETTLE_MS;
      if (s.want !== s.look && s.lineAt === null && s.dipAt === null && s.hold === null && settled && rested(now, clock)) {
        s.dipAt = now;
        s.dipFrom = s.look;
        s.lastDipAt = now;
      }

      let target = s.lineDepth;
      if (s.dipAt !== null) {
        const since = now - s.dipAt;
        if (since >= P.DIP_MS) s.dipAt = null;
        else target = Math.min(target, P.tapFade(since));
      }
      if (s.hold !== null) target = 0;
      const most = V.SLEW_PER_MS * dt;
      s.lvl = Math.max(s.lvl - most, Math.min(s.lvl + most, target));
      if (s.lvl >= 0.999) {
        if (s.upAt === null) s.upAt = now;
      } else {
        s.upAt = null;
      }
    }

    // Moves to `look`: at once when ready; a compiling one holds the bottom dark, asked for
    // outright after WAIT_MAX_MS; one that will not build gives way to the next usable look.
    function take(now, look, opening) {
      for (let i = 0; i < 10; i++) {
        let st = host.state(look);
        if (st === 'compiling' && s.hold !== null && now - s.hold >= WAIT_MAX_MS) st = host.ask(look);
        if (st === 'ready') {
          const held = s.hold !== null;
          s.look = look;
          s.hold = null;
          if (held) {
            s.lineAt = null;
            s.dipAt = now - 350;
          }
          report();
          return;
        }
        if (st === 'compiling') {
          if (s.hold === null) s.hold = now;
          if (opening) s.lvl = 0;
          return;
        }
        if (tried.has(look)) return;
        tried.add(look);
        look = host.usableAfter(look);
        s.want = look;
      }
    }

    // After the frame's brightness is known: the change of look at the dip's bottom.
    function after(now, level) {
      const settled = s.jumpAt === null || now - s.jumpAt >= SHOW_SETTLE_MS;
      if (s.want !== s.look) {
        if ((level < SWAP_LVL || s.hold !== null) && settled) take(now, s.want, false);
      } else if (s.hold !== null) {
        letGo(now);
      }
    }

    return {
      state: s,
      beat,
      start,
      step,
      after,
      end: () => { s.on = false; },
      reopen: () => { if (s.on) s.fresh = true; },
      playing: () => hasBeat && beat.playing,
      copy: () => ({ ...s }),
    };
  }

  Object.assign(V, {
    SHOW_BARS, SHOW_NOGRID_MS, SHOW_ORDER, SHOW_GAP_MS, SHOW_REST_MS, SHOW_SETTLE_MS, PLACE_JUMP_MS,
    PAUSE_HOLD_MS, SWAP_LVL, newShow, readBeat,
  });
})(typeof window !== 'undefined' ? window : globalThis);
