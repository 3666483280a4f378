// The visuals' shared plan: from a party time to a look, a brightness and a shader time, computed
// exactly as the phones compute it (64-bit integers, single-precision floats), so that every
// screen of a party shows the same look at the same instant. Also the dips the renderer combines
// and the player's window placed in front of the visuals.
'use strict';

(function visualsPlan(root) {
  const V = (root.BroxVisuals = root.BroxVisuals || {});
  const f32 = Math.fround;

  const PRISM = 0;
  const KALEIDO = 1;
  const LIQUID = 2;
  const COUNT = 3;
  const BLOCK_MS = 40000;
  const DIP_MS = 700;
  const HALF_DIP_MS = 350;
  const WRAP_MS = 3600000;
  const WRAP_LOW_MS = 40000;
  const JUMP_MS = 350;
  const LONG_MIN = -9223372036854775808; // as a number: "no reading yet"
  const WALK_MAX = 4194304;
  const K1 = 0x9e3779b97f4a7c15n;
  const K2 = 0xbf58476d1ce4e5b9n;
  const FLOOR_PX = 202;

  const none = (x) => x === null || x === undefined || x === LONG_MIN || typeof x !== 'number' || Number.isNaN(x);

  // The mathematical remainder in 0..n-1; +0 so that a negative multiple never gives -0.
  function mod(x, n) {
    const r = x % n;
    return (r < 0 ? r + n : r) + 0;
  }

  // Exact floor division of a whole number: the remainder is taken off first, so no rounding of a
  // quotient can carry a time across a block edge.
  function floorDiv(x, n) {
    return (x - mod(x, n)) / n;
  }

  function block(clockMs) {
    if (typeof clockMs !== 'number' || !Number.isFinite(clockMs)) return NaN;
    return floorDiv(Math.floor(clockMs), BLOCK_MS);
  }

  // The look step into a block: a 64-bit mix of the block's two's-complement pattern.
  function step(blockNo) {
    let h = BigInt.asUintN(64, BigInt(blockNo) * K1);
    h ^= h >> 31n;
    h = BigInt.asUintN(64, h * K2);
    h ^= h >> 29n;
    return 1 + Number((h >> 7n) & 1n);
  }

  // The remembered walk, page-wide: it changes how fast a look is found, never which.
  const walk = { block: 0, look: 0 };

  function forgetWalk() {
    walk.block = 0;
    walk.look = 0;
  }

  function shuffleEffect(blockNo) {
    if (typeof blockNo !== 'number' || !Number.isFinite(blockNo)) return 0;
    const b = Math.trunc(Math.abs(blockNo));
    if (b > WALK_MAX) return b % COUNT;
    let k = walk.block;
    let look = walk.look;
    if (Math.abs(b - k) > b) {
      k = 0;
      look = 0;
    }
    for (; k < b; k++) look = (look + step(k + 1)) % COUNT;
    for (; k > b; k--) look = (look + COUNT - step(k)) % COUNT;
    walk.block = b;
    walk.look = look;
    return look;
  }

  function shuffleNext(look, blockNo) {
    const b = blockNo + 1;
    if (b <= 0 || b > WALK_MAX) return shuffleEffect(b);
    return (look + step(b)) % COUNT;
  }

  function lookFor(prevLook, prevBlock, b) {
    if (!none(prevBlock) && typeof b === 'number' && b === prevBlock + 1 && Math.abs(b) <= WALK_MAX) {
      return shuffleNext(prevLook, prevBlock);
    }
    return shuffleEffect(b);
  }

  function smooth(x) {
    return f32(f32(x * x) * f32(3 - f32(2 * x)));
  }

  // The dip at the edges of a span: 0 on the edge, 1 from 700 ms away.
  function edgeFade(clockMs, spanMs) {
    const m = mod(Math.floor(clockMs), spanMs);
    const edge = Math.min(m, spanMs - m);
    if (edge >= DIP_MS) return 1;
    return smooth(f32(f32(edge) / DIP_MS));
  }

  function shuffleFade(clockMs) {
    return edgeFade(clockMs, BLOCK_MS);
  }

  function wrapFade(clockMs, wrapMs) {
    return edgeFade(clockMs, wrapMs);
  }

  function tapFade(s) {
    if (!(s >= 0) || s >= DIP_MS) return 1;
    const x = s < HALF_DIP_MS ? f32(1 - f32(f32(s) / HALF_DIP_MS)) : f32(f32(s - HALF_DIP_MS) / HALF_DIP_MS);
    return smooth(Math.min(1, Math.max(0, x)));
  }

  const tapShowsNew = (s) => s >= HALF_DIP_MS;
  const tapAccepted = (sinceLast) => none(sinceLast) || sinceLast >= DIP_MS;

  function inFade(s) {
    if (!(s >= 0) || s >= JUMP_MS) return 1;
    return smooth(f32(f32(s) / JUMP_MS));
  }

  function clockJumped(lastClockMs, lastWallMs, clockMs, wallMs) {
    if (none(lastClockMs)) return false;
    return Math.abs((clockMs - lastClockMs) - (wallMs - lastWallMs)) > JUMP_MS;
  }

  function frameFade(clockMs, wrapMs, pinned, sinceTapMs, sinceJumpMs) {
    let f = pinned ? 1 : shuffleFade(clockMs);
    if (sinceTapMs >= 0 && sinceTapMs < DIP_MS) f = Math.min(f, tapFade(sinceTapMs));
    f = Math.min(f, wrapFade(clockMs, wrapMs));
    if (sinceJumpMs >= 0) f = Math.min(f, inFade(sinceJumpMs));
    return f;
  }

  function shaderSeconds(clockMs, wrapMs) {
    return f32(f32(mod(Math.floor(clockMs), wrapMs)) / 1000);
  }

  // The dip curve's inverse, for this PC's own use: where a click's dip stands at a brightness.
  // The ends are exact so that rounding in asin and sin cannot move them by a millisecond.
  function unsmooth(y) {
    if (!(y > 0)) return 0;
    if (y >= 1) return 1;
    return 0.5 - Math.sin(Math.asin(1 - 2 * y) / 3);
  }

  const EPS = 1e-9;

  function fallAt(level) {
    if (level >= 1) return 0;
    return Math.floor(HALF_DIP_MS * (1 - unsmooth(level)) + EPS);
  }

  function riseAt(level) {
    if (level >= 1) return DIP_MS;
    return Math.min(DIP_MS, Math.ceil(HALF_DIP_MS * (1 + unsmooth(level)) - EPS));
  }

  const next = (look) => (look + 1) % COUNT;

  // Where the player's window stands in front of the visuals, in CSS px relative to the stage.
  function placePlayer(stageRect, picture) {
    if (!picture) return { mode: 'hidden' };
    const sw = Math.floor(Number(stageRect && stageRect.width));
    const sh = Math.floor(Number(stageRect && stageRect.height));
    if (!(sw > 0) || !(sh > 0)) return { mode: 'full' };
    let w = Math.round(f32(sw * f32(sw > sh ? 0.52 : 0.88)));
    let h = Math.floor((w * 9) / 16);
    const cap = f32(sh * f32(0.6));
    if (h > cap) {
      h = Math.round(cap);
      w = Math.floor((h * 16) / 9);
    }
    w = Math.min(sw, Math.max(FLOOR_PX, w));
    h = Math.min(sh, Math.max(FLOOR_PX, h));
    return { mode: 'window', left: Math.floor((sw - w) / 2), top: Math.floor((sh - h) / 2), width: w, height: h };
  }

  V.Plan = {
    PRISM, KALEIDO, LIQUID, COUNT, BLOCK_MS, DIP_MS, WRAP_MS, WRAP_LOW_MS, JUMP_MS, LONG_MIN, WALK_MAX,
    FLOOR_PX, block, step, shuffleEffect, shuffleNext, lookFor, shuffleFade, tapFade, tapShowsNew, tapAccepted,
    wrapFade, inFade, clockJumped, frameFade, smooth, unsmooth, fallAt, riseAt, shaderSeconds, next, forgetWalk,
    mod,
  };
  V.placePlayer = placePlayer;
})(typeof window !== 'undefined' ? window : globalThis);
