// Where this stage's slice of a screen wall's picture goes: the wall element is laid out at one
// large size (the player inside works at that size, for a sharper stream) and moved and scaled
// so that the part of the picture this screen owns fills the stage. Pure arithmetic, shared by
// the stage page and its tests; facade.js applies it.
'use strict';

(function wallSlice(root) {
  // The largest layout the player is given, in css px; its height keeps the picture's 16:9.
  const LAYOUT_MAX_W = 1664;
  const LAYOUT_MAX_H = 936;
  // A frame wholly off screen stops being drawn while its sound plays on.
  const ON_SCREEN_PX = 16;
  const TRIM_SIZE_MIN = 30;
  const TRIM_SIZE_MAX = 300;
  const TRIM_OFFSET_MAX = 2000;

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const tenth = (v) => Math.round(v * 10) / 10;

  // The slice as a stage draws it: a panel index, at least two panels and a picture width.
  function isSlice(slice) {
    return !!slice && slice.idx >= 0 && slice.n >= 2 && slice.wallW > 0;
  }

  // The trim as it acts: a size outside 30..300 % counts as none, an offset past ±2000 px as 0.
  function trimOf(trim) {
    const t = trim || {};
    const size = finite(t.scale) && t.scale >= TRIM_SIZE_MIN && t.scale <= TRIM_SIZE_MAX ? t.scale / 100 : 1;
    const off = (v) => (finite(v) && Math.abs(v) <= TRIM_OFFSET_MAX ? v : 0);
    return { c: size, voff: off(t.voff), hoff: off(t.hoff) };
  }

  // An older page's sticky layout wider than the cap is cut back to the cap.
  function capped(sticky) {
    if (!sticky || !(sticky.w > 0) || !(sticky.h > 0)) return null;
    return { w: Math.min(sticky.w, LAYOUT_MAX_W), h: Math.min(sticky.h, LAYOUT_MAX_H) };
  }

  // The geometry for a stage of W × H css px. Answers null when the element is simply the whole
  // stage (no slice and no layout ever kept), else {lw, lh, s, x, y}: the element laid out at
  // lw × lh, scaled by s from its top-left corner and moved to (x, y), with `sticky` the layout
  // to keep for next time.
  function geometry(W, H, slice, trim, sticky) {
    const kept = capped(sticky);
    if (!isSlice(slice)) {
      if (!kept) return null;
      // The last layout kept and shown whole, centred: leaving the wall is only a transform.
      const s = Math.min(W / kept.w, H / kept.h);
      return { lw: kept.w, lh: kept.h, s, x: Math.round((W - s * kept.w) / 2), y: Math.round((H - s * kept.h) / 2),
        sticky: kept };
    }
    const { c, voff, hoff } = trimOf(trim);
    const lw = Math.max(kept ? kept.w : 0, Math.min(2 * slice.wallW, LAYOUT_MAX_W));
    const lh = Math.round((lw * 9) / 16);
    const s = (c * slice.wallW) / lw;
    // The trim's size change is centred on this panel's own slice.
    let x = W / 2 - c * ((slice.dx || 0) + W / 2) + hoff;
    let y = H / 2 - c * ((slice.dy || 0) + H / 2) + voff;
    x = Math.max(ON_SCREEN_PX - s * lw, Math.min(W - ON_SCREEN_PX, x));
    y = Math.max(ON_SCREEN_PX - s * lh, Math.min(H - ON_SCREEN_PX, y));
    return { lw, lh, s, x: tenth(x), y: tenth(y), sticky: { w: lw, h: lh } };
  }

  const api = { geometry, isSlice, trimOf, LAYOUT_MAX_W, LAYOUT_MAX_H, ON_SCREEN_PX };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  else root.WallSlice = api;
})(typeof window !== 'undefined' ? window : globalThis);
