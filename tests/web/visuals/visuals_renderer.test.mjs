// The visuals' renderer in Chromium with SwiftShader, on a fake clock and fake display frames:
// clicks and their dips, waiting for a look the GPU still compiles, jumps of the clock, frame
// pacing, the label, the breathing's slew, failures and stops.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { loadVisuals } from './visuals_load.mjs';
import { glSuite, installDriver } from './visuals_gl.mjs';

const gl = glSuite();
const SLEW = (1.1 * 1.5) / 350;
const BLOCK_EDGE = 40000 * 30000;

async function visualsPage(setup = {}) {
  const p = await gl.bare({ width: 320, height: 180 });
  await installDriver(p.page);
  const ev = (fn, arg) => p.page.evaluate(fn, arg);
  await ev((s) => Object.assign(window.__vis, s), setup);
  return { ...p, ev, run: (ms, hz) => ev(([ms, hz]) => window.__vis.run(ms, hz), [ms, hz]) };
}

const drawsSince = (p, at) => p.ev((at) => window.__vis.draws.filter((d) => d.at > at), at);
const eventsOf = (p, kind) => p.ev((kind) => window.__vis.events.filter((e) => e[0] === kind), kind);

describe('pure parts', () => {
  const V = loadVisuals(['visuals/visuals_plan.js', 'visuals/visuals_looks.js', 'visuals/visuals_show.js', 'visuals/visuals.js']);
  test('frame pace in whole display frames', () => {
    for (const [hz, every] of [[60, 1], [90, 1], [100, 2], [144, 2], [165, 3], [240, 4]]) {
      const pace = V.newPace();
      let drawn = 0;
      for (let i = 0; i < hz * 2; i++) if (V.framePace(pace, (i * 1000) / hz) && i >= hz) drawn++;
      assert.ok(Math.abs(drawn - hz / every) <= 1, `${hz} Hz drew ${drawn} of ${hz}`);
    }
    // A stall is no display frame time.
    const pace = V.newPace();
    for (const ts of [0, 16.7, 33.4, 233.4, 250.1]) V.framePace(pace, ts);
    assert.ok(Math.abs(pace.dt - 16.7) < 0.01 && pace.k === 1);
  });
  test('drawing buffer', () => {
    const cases = [[1920, 1080, 1, [900, 506]], [640, 360, 2, [900, 506]], [300, 200, 1, [300, 200]], [0, 0, 0, [1, 1]],
      [1080, 1920, 1, [506, 900]]];
    for (const [w, h, r, want] of cases) assert.deepEqual([...V.bufferSize(w, h, r)], want, `${w}×${h}@${r}`);
  });
});

describe('the renderer', () => {
  test('clicks 200 ms apart: the first and the one at 800 ms are taken', async () => {
    const p = await visualsPage({ clock0: BLOCK_EDGE + 10000 });
    await p.ev(() => window.__vis.start());
    await p.run(1000);
    for (let i = 0; i < 5; i++) {
      await p.page.mouse.click(160, 90);
      await p.run(200);
    }
    assert.deepEqual((await eventsOf(p, 'picked')).map((e) => e[1]), [1, 2], 'from the kaleidoscope of block 30250, the next two');
    assert.equal(await p.ev(() => window.__vis.vis.mode()), 'pinned');
    await p.run(1000);
    assert.equal((await p.ev(() => window.__vis.last())).look, 2);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a click 100 ms into a block-edge dip carries on down from the brightness on screen', async () => {
    const p = await visualsPage({ clock0: BLOCK_EDGE - 600 - 2000 });
    await p.ev(() => window.__vis.start());
    await p.run(1000);
    const before = (await p.ev(() => window.__vis.last())).fade;
    assert.ok(before > 0.9 && before < 0.96, String(before));
    await p.ev(() => window.__vis.vis.pin(5));
    await p.run(800);
    const after = await drawsSince(p, 2000);
    assert.ok(after[0].fade <= before, 'never back up to full');
    const bottom = after.findIndex((d) => d.look === 5);
    for (let i = 1; i < bottom; i++) assert.ok(after[i].fade <= after[i - 1].fade + 1e-6, 'down all the way');
    assert.ok(after[bottom].fade < 0.05, 'the new look comes at the bottom');
    assert.ok(after[bottom].at - 2000 < 350, 'sooner than a whole dip: it went on from where it stood');
    assert.equal(after.at(-1).fade > 0.99, true);
    await p.close();
  });

  test('a look still compiling holds the bottom dark, then rises; after 2500 ms it is asked outright', async () => {
    const p = await visualsPage({ clock0: BLOCK_EDGE + 10000, fakeParallel: true, compiling: true });
    await p.ev(() => window.__vis.start());
    await p.run(500);
    // Pinned at 1500: the bottom at 1850 waits dark on the old look until asked outright at 4350.
    await p.ev(() => window.__vis.vis.pin(3));
    await p.run(3200);
    let d = await drawsSince(p, 1851);
    const came = d.findIndex((x) => x.look === 3);
    assert.ok(came > 0 && d.slice(0, came).every((x) => x.fade === 0), 'dark on the old look while it compiles');
    assert.ok(Math.abs(d[came].at - (1850 + 2500)) <= 17, `asked outright after 2500 ms, at ${d[came].at}`);
    assert.ok(d[came].fade < 0.02, 'rises from the bottom, no cut to full');
    for (let i = came + 1; i < d.length; i++) assert.ok(d[i].fade - d[i - 1].fade <= SLEW * 17 + 1e-6);
    assert.ok(d.at(-1).fade > 0.99);

    // Pinned at 4700: dark from 5050 until the GPU has it at 6000.
    await p.ev(() => window.__vis.vis.pin(4));
    await p.run(1300);
    await p.ev(() => { window.__vis.compiling = false; });
    await p.run(500);
    d = await drawsSince(p, 5051);
    const rose = d.findIndex((x) => x.look === 4);
    assert.ok(d.slice(0, rose).every((x) => x.fade === 0 && x.look === 3));
    assert.ok(d[rose].at > 6000 && d[rose].at < 6020 && d[rose].fade < 0.02, JSON.stringify(d[rose]));
    assert.ok(d.at(-1).fade > 0.99);
    await p.close();
  });

  test('a clock jump goes black at once and comes up over 350 ms; so does a page shown again', async () => {
    const p = await visualsPage({ clock0: BLOCK_EDGE + 10000 });
    await p.ev(() => {
      Object.defineProperty(document, 'visibilityState', { get: () => window.__vis.visibility || 'visible' });
      window.__vis.start();
    });
    await p.run(1000);
    await p.ev(() => { window.__vis.clockShift = 200000; });
    await p.run(400);
    let d = await drawsSince(p, 2001);
    assert.equal(d[0].fade, 0, 'black on the frame of the jump');
    const at = (ms) => d.find((x) => x.at - 2000 >= ms - 1).fade;
    assert.ok(Math.abs(at(175 + 16.7) - 0.5) < 0.1, String(at(175)));
    assert.ok(at(350 + 16.7) > 0.99);

    await p.ev(() => {
      window.__vis.visibility = 'hidden';
      document.dispatchEvent(new Event('visibilitychange'));
    });
    const n = await p.ev(() => window.__vis.draws.length);
    await p.run(10000);
    assert.equal(await p.ev(() => window.__vis.draws.length), n, 'nothing drawn while hidden');
    await p.ev(() => {
      window.__vis.visibility = 'visible';
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await p.run(400);
    d = await drawsSince(p, 12401);
    assert.equal(d[0].fade, 0, 'back from black');
    assert.ok(d.at(-1).fade > 0.99);
    await p.close();
  });

  test('at 144 Hz every second display frame is drawn, at 165 Hz every third', async () => {
    const p = await visualsPage({ clock0: BLOCK_EDGE + 10000 });
    await p.ev(() => window.__vis.start());
    await p.run(1000, 144);
    let n = (await drawsSince(p, 2000 - 1e-6)).length;
    await p.run(1000, 144);
    assert.ok(Math.abs((await drawsSince(p, 2000)).length - 72) <= 1);
    await p.run(1000, 165);
    n = (await drawsSince(p, 3000)).length;
    await p.run(1000, 165);
    assert.ok(Math.abs((await drawsSince(p, 4000)).length - 55) <= 1, String(n));
    await p.close();
  });

  test('the label keeps clear of the player\'s window', async () => {
    const cases = [
      // [player's window, label shown]
      [{ left: 100, top: 40, width: 400, height: 240 }, false],
      [{ left: 100, top: 74, width: 400, height: 240 }, true],
      [null, true],
      [{ top: -5 }, false],
      ['throws', false],
      ['none', false],
    ];
    for (const [rect, shown] of cases) {
      const p = await visualsPage();
      await p.page.addStyleTag({ content: '.brox-visuals-label { height: 40px }' });
      const label = await p.ev((rect) => {
        const opts = rect === 'none' ? { playerRect: undefined }
          : { playerRect: () => { if (rect === 'throws') throw new Error('no frame'); return rect; } };
        window.__vis.start(opts);
        window.__vis.run(100);
        const el = document.querySelector('.brox-visuals-label');
        return { hidden: el.hidden, text: el.textContent, role: el.getAttribute('role') };
      }, rect);
      assert.equal(!label.hidden, shown, JSON.stringify(rect));
      assert.equal(label.role, 'status');
      if (shown) {
        assert.equal(label.text, 'Click: next effect · Hold: shuffle · Esc: exit');
        await p.run(3500 + 600 + 50);
        assert.equal(await p.ev(() => document.querySelector('.brox-visuals-label').hidden), true, 'gone after its time');
      }
      await p.close();
    }
  });

  test('loudness swinging every half second never moves the light faster than the slew', async () => {
    const p = await visualsPage({ clock0: BLOCK_EDGE + 5000 });
    await p.ev(() => window.__vis.start({ energy: () => Math.floor(window.__vis.now / 500) % 2 }));
    await p.ev(() => window.__vis.vis.pin(1));
    await p.run(3000);
    const d = await drawsSince(p, 1800);
    for (let i = 1; i < d.length; i++) {
      assert.ok(Math.abs(d[i].fade - d[i - 1].fade) <= SLEW * (d[i].at - d[i - 1].at) + 1e-6);
    }
    const fades = d.map((x) => x.fade);
    assert.ok(Math.min(...fades) > 0.95 && Math.max(...fades) - Math.min(...fades) > 0.005, 'it breathes a few per cent');
    await p.close();
  });

  test('gestures: long press and right click go back to the shuffle, a moving press does nothing, Esc leaves', async () => {
    const p = await visualsPage({ clock0: BLOCK_EDGE + 10000 });
    await p.ev(() => window.__vis.start());
    await p.run(500);
    await p.ev(() => window.__vis.vis.pin(4));
    await p.run(800);
    await p.page.mouse.move(150, 100);
    await p.page.mouse.down();
    await p.run(600);
    await p.page.mouse.up();
    await p.run(800);
    await p.page.mouse.down();
    await p.page.mouse.move(180, 100);
    await p.page.mouse.up();
    await p.run(800);
    await p.page.mouse.click(150, 100, { button: 'right' });
    await p.page.keyboard.press('Escape');
    assert.deepEqual((await eventsOf(p, 'picked')).map((e) => e[1]), [4, -1, -1]);
    await p.ev(() => window.__vis.vis.pin(6));
    await p.run(800);
    await p.page.mouse.click(150, 100, { button: 'right' });
    assert.deepEqual((await eventsOf(p, 'picked')).map((e) => e[1]), [4, -1, -1, 6, -1]);
    assert.equal((await eventsOf(p, 'exit')).length, 1);
    assert.equal(await p.ev(() => window.__vis.vis.mode()), 'shuffle');
    await p.close();
  });

  test('a look of this PC\'s that will not build is left out once, and a pin moves on past it', async () => {
    const p = await visualsPage({ clock0: BLOCK_EDGE + 10000 });
    const warm = await p.ev(() => {
      const S = window.BroxVisuals.Shaders;
      S.looks[5] = S.looks[5].replace('void main() {', 'void main() { undefinedThing();');
      window.__vis.start();
      return window.__vis.vis.warm();
    });
    assert.equal(warm, 6);
    await p.ev(() => window.__vis.vis.pin(5));
    await p.run(1200);
    const notes = (await eventsOf(p, 'note')).map((e) => e[1]);
    assert.equal(notes.length, 1);
    assert.match(notes[0], /^look 5 \(〰️ Neon waves\) would not build on this PC — left out \(.*undefinedThing/);
    assert.ok(notes[0].length < 60 + 160);
    assert.equal((await p.ev(() => window.__vis.last())).look, 6);
    await p.ev(() => window.__vis.vis.pin(4));
    await p.run(800);
    await p.page.mouse.click(160, 90);
    await p.run(800);
    assert.deepEqual((await eventsOf(p, 'picked')).map((e) => e[1]), [5, 4, 6], 'the click skips the look left out');
    assert.deepEqual(await eventsOf(p, 'failed'), []);
    await p.close();
  });

  test('a lost context gives one asynchronous onFailed', async () => {
    const p = await visualsPage();
    const sync = await p.ev(() => {
      window.__vis.start();
      window.__vis.run(100);
      document.querySelector('canvas.brox-visuals').getContext('webgl').getExtension('WEBGL_lose_context').loseContext();
      window.__vis.run(100);
      return window.__vis.events.length;
    });
    assert.equal(sync, 0, 'never synchronously');
    await p.page.waitForFunction(() => window.__vis.events.length > 0);
    await p.run(500);
    await new Promise((ok) => setTimeout(ok, 100));
    assert.deepEqual(await eventsOf(p, 'failed'), [['failed', 'the WebGL context was lost']]);
    await p.close();
  });

  test('no stage and a hundred start/stop cycles', async () => {
    const p = await visualsPage();
    const result = await p.ev(async () => {
      const V = window.BroxVisuals;
      const why = [];
      V.start(null, { onFailed: (w) => why.push(w) });
      const before = why.length;
      for (let i = 0; i < 100; i++) {
        const v = window.__vis.start();
        window.__vis.run(34);
        v.stop();
      }
      await new Promise((ok) => setTimeout(ok, 50));
      const drawsBefore = window.__vis.draws.length;
      window.__vis.start();
      window.__vis.run(100);
      return { before, why, failed: window.__vis.events.filter((e) => e[0] === 'failed'), drew: window.__vis.draws.length - drawsBefore,
        canvases: document.querySelectorAll('canvas').length, labels: document.querySelectorAll('.brox-visuals-label').length };
    });
    assert.equal(result.before, 0);
    assert.deepEqual(result.why, ['no stage to draw on']);
    assert.deepEqual(result.failed, []);
    assert.ok(result.drew >= 5);
    assert.equal(result.canvases, 1);
    assert.equal(result.labels, 1);
    await p.close();
  });
});
