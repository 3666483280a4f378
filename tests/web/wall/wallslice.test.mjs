// A stage's slice of a screen wall's picture: the layout the player works at, the scale that
// brings it to the picture's size, where it goes on the stage, the trim's limits, the 16 px kept
// on screen and the layout that never shrinks.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { geometry } = require('../../../web/wall/wallslice.js');

const slice = (over = {}) => ({ idx: 1, n: 2, dx: 0, dy: -118, wallW: 824, ...over });
const NO_TRIM = { voff: 0, hoff: 0, scale: 100 };

describe('the slice', () => {
  test('layout, scale and place on an 824 × 700 stage', () => {
    const cases = [
      // [what, stage W, H, slice, trim, sticky, want {lw, lh, s, x, y}]
      ['twice the picture', 824, 700, slice(), NO_TRIM, null, { lw: 1648, lh: 927, s: 0.5, x: 0, y: 118 }],
      ['the layout capped', 824, 700, slice({ wallW: 1000 }), NO_TRIM, null, { lw: 1664, lh: 936, s: 1000 / 1664, x: 0, y: 118 }],
      ['the right-hand half', 824, 700, slice({ dx: 412, dy: 0 }), NO_TRIM, null, { lw: 1648, lh: 927, s: 0.5, x: -412, y: 0 }],
      ['a trim of 29 % acts as none', 824, 700, slice(), { ...NO_TRIM, scale: 29 }, null, { lw: 1648, lh: 927, s: 0.5, x: 0, y: 118 }],
      ['a trim of 301 % acts as none', 824, 700, slice(), { ...NO_TRIM, scale: 301 }, null, { lw: 1648, lh: 927, s: 0.5, x: 0, y: 118 }],
      ['offsets past ±2000 act as 0', 824, 700, slice(), { voff: 2001, hoff: -2001, scale: 100 }, null, { lw: 1648, lh: 927, s: 0.5, x: 0, y: 118 }],
      ['offsets within it move the slice', 824, 700, slice(), { voff: -3, hoff: 12.5, scale: 100 }, null, { lw: 1648, lh: 927, s: 0.5, x: 12.5, y: 115 }],
      // c = 1.1: x = 412 − 1.1 × 412, y = 350 − 1.1 × 232, both to 0.1 px.
      ['a size trim centred on the slice', 824, 700, slice(), { ...NO_TRIM, scale: 110 }, null, { lw: 1648, lh: 927, s: 0.55, x: -41.2, y: 94.8 }],
    ];
    for (const [what, W, H, sl, trim, sticky, want] of cases) {
      const g = geometry(W, H, sl, trim, sticky);
      assert.deepEqual({ lw: g.lw, lh: g.lh, x: g.x, y: g.y }, { lw: want.lw, lh: want.lh, x: want.x, y: want.y }, what);
      assert.ok(Math.abs(g.s - want.s) < 1e-9, `${what}: s ${g.s}, want ${want.s}`);
    }
  });

  test('at least 16 px of the picture stay on screen on every side', () => {
    // The slice pushed far past each edge: s × lw = 824 and s × lh = 463.5.
    const cases = [
      ['past the left', slice({ dx: 3000, dy: 0 }), { x: 16 - 824 }],
      ['past the right', slice({ dx: -3000, dy: 0 }), { x: 824 - 16 }],
      ['past the top', slice({ dx: 0, dy: 3000 }), { y: 16 - 463.5 }],
      ['past the bottom', slice({ dx: 0, dy: -3000 }), { y: 700 - 16 }],
    ];
    for (const [what, sl, want] of cases) {
      const g = geometry(824, 700, sl, NO_TRIM, null);
      for (const [k, v] of Object.entries(want)) assert.equal(g[k], v, what + ': ' + k);
    }
  });

  test('the layout never shrinks, and one from before wider than the cap is cut back once', () => {
    const first = geometry(824, 700, slice({ wallW: 800 }), NO_TRIM, null);
    assert.deepEqual(first.sticky, { w: 1600, h: 900 });
    // A smaller picture keeps the larger layout and only scales further down.
    const smaller = geometry(824, 700, slice({ wallW: 400 }), NO_TRIM, first.sticky);
    assert.equal(smaller.lw, 1600);
    assert.equal(smaller.lh, 900);
    assert.equal(smaller.s, 0.25);
    const old = geometry(824, 700, slice({ wallW: 400 }), NO_TRIM, { w: 2000, h: 1125 });
    assert.deepEqual([old.lw, old.lh, old.sticky], [1664, 936, { w: 1664, h: 936 }]);
    assert.equal(geometry(824, 700, slice({ wallW: 400 }), NO_TRIM, old.sticky).lw, 1664);
  });
});

describe('not a slice', () => {
  test('the whole stage with no transform until a layout was kept; then that layout shown whole and centred', () => {
    for (const sl of [slice({ idx: -1 }), slice({ n: 1 }), slice({ wallW: 0 }), null]) {
      assert.equal(geometry(824, 700, sl, NO_TRIM, null), null, JSON.stringify(sl));
    }
    const g = geometry(824, 700, slice({ idx: -1 }), NO_TRIM, { w: 1648, h: 927 });
    assert.equal(g.lw, 1648);
    assert.equal(g.s, 0.5);
    // 927 × 0.5 = 463.5 high on a 700 px stage: 118.25 above it, rounded to whole px.
    assert.deepEqual([g.x, g.y], [0, 118]);
    const wide = geometry(824, 700, null, NO_TRIM, { w: 2000, h: 1125 });
    assert.deepEqual([wide.lw, wide.lh], [1664, 936]);
  });
});
