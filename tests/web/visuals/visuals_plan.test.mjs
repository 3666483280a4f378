// The visuals' plan under node: the figures every screen of a party must agree on, and the same
// figures computed by the phones' own platform (a Java program run here) compared bit for bit.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { floatBits, loadVisuals } from './visuals_load.mjs';

const V = loadVisuals();
const P = V.Plan;

describe('the shuffle', () => {
  test('steps and looks of the first blocks', () => {
    assert.deepEqual([...Array(13).keys()].map((b) => P.step(b)), [1, 2, 2, 2, 1, 2, 2, 2, 1, 1, 2, 1, 2]);
    P.forgetWalk();
    assert.deepEqual([...Array(13).keys()].map((b) => P.shuffleEffect(b)), [0, 2, 1, 0, 1, 0, 2, 1, 2, 0, 2, 0, 2]);
  });

  test('clock readings to blocks and looks', () => {
    P.forgetWalk();
    const cases = [
      // [clock ms, block, look]
      [2 ** 30, 26843, 1],
      [39999, 0, 0],
      [40000, 1, 2],
      [-1, -1, 2],
      [-40000, -1, 2],
      [-40001, -2, 1],
      [40000 * 4194305, 4194305, 2],
    ];
    for (const [t, b, look] of cases) {
      assert.equal(P.block(t), b, `block of ${t}`);
      assert.equal(P.shuffleEffect(P.block(t)), look, `look of ${t}`);
    }
    assert.equal(P.shuffleEffect(4194304), 2, 'the walked look at the bound equals the one past it');
  });

  test('blocks near the largest exact times', () => {
    const t = 2 ** 53 - 1;
    const cases = [[t, 225179981368], [-t, -225179981369], [40000 * 225179981368, 225179981368],
      [40000 * 225179981368 - 1, 225179981367], [-40000 * 225179981368, -225179981368]];
    for (const [ms, b] of cases) assert.equal(P.block(ms), b, String(ms));
  });

  test('a reading that is not a number gives the prism and leaves the walk alone', () => {
    P.forgetWalk();
    P.shuffleEffect(26843);
    for (const x of [NaN, Infinity, undefined, 'x']) assert.equal(P.shuffleEffect(x), 0);
    // The walk still stands at 26843: a step back of one block answers from there.
    assert.equal(P.shuffleEffect(26842), P.shuffleEffect(26842));
    assert.equal(P.lookFor(0, null, P.block(NaN)), 0);
  });

  test('a walker from the first block and one joining late name the same look for every block', () => {
    P.forgetWalk();
    const fromStart = [];
    let look = P.lookFor(0, null, 0);
    fromStart.push(look);
    for (let b = 1; b <= 27100; b++) {
      look = P.lookFor(look, b - 1, b);
      fromStart.push(look);
    }
    P.forgetWalk();
    look = P.lookFor(0, null, 26900);
    assert.equal(look, fromStart[26900]);
    for (let b = 26901; b <= 27100; b++) {
      look = P.lookFor(look, b - 1, b);
      assert.equal(look, fromStart[b], `block ${b}`);
    }
    // And the remembered walk, going back and forth, still answers the same.
    for (const b of [27000, 26850, 30, 27100, 5]) assert.equal(P.shuffleEffect(b), fromStart[b], `block ${b}`);
    for (let b = 1; b < fromStart.length; b++) assert.notEqual(fromStart[b], fromStart[b - 1]);
  });
});

describe('the dips and the shader time', () => {
  test('brightness and shader time figures', () => {
    assert.equal(P.shaderSeconds(2 ** 30, P.WRAP_MS), 941.823974609375);
    assert.ok(Object.is(P.shaderSeconds(-3600000, P.WRAP_MS), 0), 'a negative multiple gives +0');
    const at39999 = P.shuffleFade(39999);
    assert.ok(at39999 > 0.0000061 && at39999 < 0.0000062, String(at39999));
    assert.equal(P.shuffleFade(40000), 0);
    assert.equal(P.shuffleFade(40350), 0.5);
    assert.equal(P.shuffleFade(40700), 1);
    assert.deepEqual([0, 175, 350, 525, 700, -1].map(P.tapFade), [1, 0.5, 0, 0.5, 1, 1]);
    assert.deepEqual([0, 175, 349, 350].map(P.inFade), [0, 0.5, P.inFade(349), 1]);
    assert.deepEqual([P.fallAt(0.5), P.riseAt(0.5), P.fallAt(0), P.riseAt(0), P.fallAt(1), P.riseAt(1)],
      [175, 525, 350, 350, 0, 700]);
    for (let s = 0; s < 350; s += 7) {
      const level = P.tapFade(s);
      assert.ok(P.tapFade(P.fallAt(level)) >= level - 1e-6, `fallAt never darker at ${s}`);
      assert.ok(P.fallAt(level) <= s + 1 && P.fallAt(level) >= s - 1, `fallAt(${level}) near ${s}`);
    }
  });

  test('a pinned look on a GPU without high precision still dips at every block edge', () => {
    assert.equal(P.frameFade(80000, P.WRAP_LOW_MS, true, -1, -1), 0);
    assert.equal(P.frameFade(80000, P.WRAP_MS, true, -1, -1), 1);
    assert.equal(P.frameFade(80000, P.WRAP_MS, false, -1, -1), 0);
    assert.equal(P.frameFade(100000, P.WRAP_MS, true, 175, -1), 0.5);
    assert.equal(P.frameFade(100000, P.WRAP_MS, true, -1, 175), 0.5);
    for (let t = -50000; t < 90000; t += 333) assert.equal(P.wrapFade(t, P.WRAP_LOW_MS), P.shuffleFade(t));
  });

  test('clock jumps', () => {
    const cases = [
      [P.LONG_MIN, 0, 1e9, 10, false],
      [1000, 0, 1351, 0, true],
      [1000, 0, 1350, 0, false],
      [1000, 100, 1000 + 16, 116, false],
      [1000, 100, 1000 + 180000, 116, true],
    ];
    for (const [lc, lw, c, wl, want] of cases) assert.equal(P.clockJumped(lc, lw, c, wl), want, JSON.stringify([lc, lw, c, wl]));
  });
});

test('the player window in front of the visuals', () => {
  const cases = [
    [{ width: 1920, height: 1080 }, true, { mode: 'window', left: 461, top: 259, width: 998, height: 561 }],
    [{ width: 1000, height: 300 }, true, { mode: 'window', left: 340, top: 49, width: 320, height: 202 }],
    [{ width: 150.7, height: 100 }, true, { mode: 'window', left: 0, top: 0, width: 150, height: 100 }],
    [{ width: 0, height: 300 }, true, { mode: 'full' }],
    [{ width: 1920, height: 1080 }, false, { mode: 'hidden' }],
  ];
  for (const [rect, picture, want] of cases) assert.deepEqual({ ...V.placePlayer(rect, picture) }, want, JSON.stringify(rect));
});

test('the phones\' platform computes the same figures', { timeout: 120000 }, () => {
  const source = fileURLToPath(new URL('VisualsPlan.java', import.meta.url));
  const text = execFileSync('java', [source], { encoding: 'utf8', maxBuffer: 64 << 20 });
  const lines = text.trim().split('\n');
  assert.ok(lines.length > 2000, 'the Java program printed its table');
  P.forgetWalk();
  let n = 0;
  for (const line of lines) {
    const [kind, ...f] = line.split(' ');
    const x = Number(f[0]);
    let got;
    if (kind === 'step') got = [P.step(x)];
    else if (kind === 'look') got = [P.shuffleEffect(x)];
    else if (kind === 'clock') {
      const b = P.block(x);
      got = [b, P.shuffleEffect(b), floatBits(P.shuffleFade(x)), floatBits(P.wrapFade(x, P.WRAP_MS)),
        floatBits(P.shaderSeconds(x, P.WRAP_MS)), floatBits(P.shaderSeconds(x, P.WRAP_LOW_MS))];
    } else if (kind === 'dip') got = [floatBits(P.tapFade(x)), floatBits(P.inFade(x))];
    else assert.fail('unknown line ' + line);
    assert.deepEqual(got.map(String), f.slice(1), line);
    n++;
  }
  assert.equal(n, lines.length);
});
