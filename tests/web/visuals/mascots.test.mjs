// The flat pair alone on a small page: the routine clock driven with explicit times (party clock,
// heard tempo, jumps), hellos and moments on Playwright's clock, reduced motion, and pictures of
// fixed routine beats where both dancers must stand in their places.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { FIXTURES, outputDir, pageSuite } from '../harness.mjs';

const pages = pageSuite({ '/mascots-flat.html': join(FIXTURES, 'mascots-flat.html') });

// Counts the animation frames the page asks for, also once Playwright's clock has put its own
// requestAnimationFrame in place.
function countFrames() {
  window.__frames = 0;
  let inner = window.requestAnimationFrame;
  const counted = (fn) => { window.__frames++; return inner.call(window, fn); };
  Object.defineProperty(window, 'requestAnimationFrame', { configurable: true, get: () => counted, set: (v) => { inner = v; } });
}

const flat = (options = {}) => pages.open({ path: '/mascots-flat.html', skipOpening: false, ...options });

// Runs the routine clock over frames of `step` ms from `from` for `ms`, returning every beat.
function drive(page, from, ms, step = 16.7) {
  return page.evaluate(([from, ms, step]) => {
    const out = [];
    for (let t = from; t <= from + ms + 1e-9; t += step) out.push({ t, b: __broxMascots.beats(t), per: __broxMascots.fx().per });
    return out;
  }, [from, ms, step]);
}

describe('the routine clock', () => {
  test('a party clock at 5200 ms stands both screens at beat 10, the griddy at u = 2; a 2 s move jumps with a cross-fade', async () => {
    const [a, b] = await Promise.all([flat(), flat()]);
    for (const p of [a, b]) {
      const at = await p.page.evaluate(() => {
        window.__party = 5200;
        __broxMascots.clock = () => window.__party;
        const beat = __broxMascots.beats(1000);
        const s = __broxMascots.slot(beat);
        return { beat, move: __broxMascots.set[s.i].move, u: s.u };
      });
      assert.deepEqual(at, { beat: 10, move: 'griddy', u: 2 });
    }
    // The party clock moves on by 2 s at once: the routine follows, fading over 800 ms.
    const jump = await a.page.evaluate(() => {
      window.__party += 2000 + 16.7;
      const beat = __broxMascots.beats(1016.7);
      return { beat, j: __broxMascots.fx().jump };
    });
    assert.ok(Math.abs(jump.beat - (7216.7 / 520)) < 0.02, 'beat after the jump: ' + jump.beat);
    assert.ok(jump.j && Math.abs(jump.j.by - 2000 / 520) < 0.05, JSON.stringify(jump.j));
    // the fade ends 800 ms after the jump, on the next frame drawn
    const fades = await a.page.evaluate(() => {
      const at = __broxMascots.fx().jump.at;
      __broxMascots.draw(140, at + 400);
      const half = __broxMascots.fx().jump !== null;
      __broxMascots.draw(140, at + 801);
      return { half, after: __broxMascots.fx().jump };
    });
    assert.deepEqual(fades, { half: true, after: null });
    // A small difference is pulled in, never jumped.
    const pulled = await b.page.evaluate(() => {
      window.__party += 150;
      const beat = __broxMascots.beats(1016.7);
      return { beat, jump: __broxMascots.fx().jump };
    });
    assert.equal(pulled.jump, null, 'no fade: the first reading has nothing to fade from, and this one is pulled');
    assert.ok(pulled.beat > 10 && pulled.beat < 10.3, String(pulled.beat));
    await Promise.all([a.close(), b.close()]);
  });

  test('tempo takes periods of 250..1500 ms with a finite beat time, anything else clears it', async () => {
    const p = await flat();
    const cases = [
      [[500, 1000], 500], [[240, 1000], 0], [[500, 1000], 500], [[1600, 1000], 0], [[500, 1000], 500],
      [[500, NaN], 0], [[250, 0], 250], [[1500, -3], 1500], [[0, NaN], 0],
    ];
    for (const [[period, at], want] of cases) {
      const got = await p.page.evaluate(([period, at]) => { __broxMascots.tempo(period, at === null ? NaN : at); return __broxMascots.tempoNow(); },
        [period, Number.isNaN(at) ? null : at]);
      assert.equal(got, want, 'tempo(' + period + ', ' + at + ')');
    }
    await p.close();
  });

  test('a heard 400 ms beat glides in over about 0.6 s and a beat 0.3 off is pulled in over about 0.4 s, never jumped', async () => {
    const p = await flat();
    await drive(p.page, 0, 1000); // free at 520 ms
    const start = await p.page.evaluate(() => {
      const t = 1016.7;
      const b = __broxMascots.beats(t);
      __broxMascots.tempo(400, t - (b % 1) * 400);
      return { t, b };
    });
    const glide = await drive(p.page, start.t + 16.7, 3000);
    const at = (run, ms) => run.find((r) => r.t >= run[0].t + ms);
    // the step: 63 % of the way (one time constant) after 0.6 s, all of it after 3 s
    assert.ok(at(glide, 600).per <= 520 - 0.6 * 120, 'step after 0.6 s: ' + at(glide, 600).per);
    assert.ok(Math.abs(glide.at(-1).per - 400) < 1, 'step after 3 s: ' + glide.at(-1).per);
    // The heard beat moves 0.3 beat later: most of that is pulled in over 0.4 s.
    const beatAt = await p.page.evaluate((t) => {
      const b = __broxMascots.beats(t);
      const at = t - (b % 1) * 400 - 0.3 * 400;
      __broxMascots.tempo(400, at);
      return at;
    }, glide.at(-1).t + 16.7);
    const pull = await drive(p.page, glide.at(-1).t + 33.4, 2000);
    const phaseErr = (r) => {
      let e = (r.b % 1) - (((r.t - beatAt) / 400) % 1);
      e -= Math.round(e);
      return Math.abs(e);
    };
    assert.ok(phaseErr(at(pull, 400)) < 0.3 * 0.5, 'phase error after 0.4 s: ' + phaseErr(at(pull, 400)));
    assert.ok(phaseErr(pull.at(-1)) < 0.01, 'phase error after 2 s: ' + phaseErr(pull.at(-1)));
    const run = [...glide, ...pull];
    // no frame moves the routine by more than a quick frame's worth
    for (let i = 1; i < run.length; i++) {
      const step = ((run[i].b - run[i - 1].b) / (run[i].t - run[i - 1].t)) * 16.7;
      assert.ok(step > 0 && step < 0.08, 'frame ' + i + ' moved ' + step);
    }
    await p.close();
  });
});

describe('hellos and moments', () => {
  test('a second hello of the same dancer within one beat is ignored; a long hello shows its first 80 characters', async () => {
    const p = await flat({ clock: true });
    const long = 'ab'.repeat(50);
    const first = await p.page.evaluate((t) => [__broxMascots.greet(0, t), __broxMascots.greet(0, 'again'), __broxMascots.greet(1, 'Nuna too')], long);
    assert.deepEqual(first, [true, false, true]);
    let hellos = await p.page.evaluate(() => __broxMascots.fx().hellos);
    assert.equal(hellos[0].text, long.slice(0, 80));
    assert.equal(hellos[0].life, 4.3);
    await p.page.clock.runFor(530);
    const later = await p.page.evaluate(() => [__broxMascots.greet(0, 'again', 9), __broxMascots.fx().hellos[0]]);
    assert.equal(later[0], true);
    assert.deepEqual(later[1], { text: 'again', life: 4.3 });
    await p.close();
  });

  test('a click on a dancer greets that dancer; Enter greets Tiko, or Nuna while Tiko\'s hello shows', async () => {
    const p = await flat({ clock: true });
    await p.page.evaluate(() => { __broxMascots.fit(); __broxMascots.start(); });
    await p.page.clock.runFor(100);
    const box = await p.page.locator('#mascots').boundingBox();
    const hellos = () => p.page.evaluate(() => __broxMascots.fx().hellos.map((h) => h && h.text));
    await p.page.mouse.click(box.x + box.width * 0.5, box.y + box.height * 0.5); // between them
    await p.page.mouse.click(box.x + box.width * 0.66, box.y + box.height * 0.6);
    assert.deepEqual(await hellos(), [null, "Hi, I'm Nuna!"]);
    await p.page.clock.runFor(6000);
    await p.page.focus('#mascots');
    await p.page.keyboard.press('Enter');
    await p.page.clock.runFor(100);
    await p.page.keyboard.press(' ');
    assert.deepEqual(await hellos(), ["Hi, I'm Tiko!", "Hi, I'm Nuna!"]);
    await p.close();
  });

  test('the finale\'s hit bursts confetti once per pass, however often the clock crosses it', async () => {
    const p = await flat({ clock: true });
    await p.page.evaluate(() => {
      window.__base = 99 * 520;
      window.__t0 = performance.now();
      __broxMascots.clock = () => window.__base + performance.now() - window.__t0;
      __broxMascots.start();
    });
    await p.page.clock.runFor(1000); // past beat 100
    assert.equal(await p.page.evaluate(() => __broxMascots.fx().confettiBursts), 1);
    assert.ok(await p.page.evaluate(() => __broxMascots.fx().confetti) > 0);
    // The clock goes back before the hit of the same pass: the flash again, no second burst.
    await p.page.evaluate(() => { window.__base -= 1000; });
    await p.page.clock.runFor(1200);
    assert.equal(await p.page.evaluate(() => __broxMascots.fx().confettiBursts), 1);
    // The next pass bursts again.
    await p.page.evaluate(() => { window.__base = 219 * 520 - (performance.now() - window.__t0); });
    await p.page.clock.runFor(1000);
    assert.equal(await p.page.evaluate(() => __broxMascots.fx().confettiBursts), 2);
    await p.close();
  });

  test('with reduced motion no frame is asked for until a hello, and a stopped pair asks for none', async () => {
    const p = await flat({ clock: true, reducedMotion: true, before: countFrames });
    await p.page.evaluate(() => __broxMascots.start());
    await p.page.clock.runFor(2000);
    assert.equal(await p.page.evaluate(() => window.__frames), 0);
    await p.page.evaluate(() => __broxMascots.greet(1));
    await p.page.clock.runFor(1000);
    const during = await p.page.evaluate(() => window.__frames);
    assert.ok(during > 10, 'frames during the hello: ' + during);
    // the hello ends (4.3 beats) and the picture stands still again
    await p.page.clock.runFor(4000);
    const after = await p.page.evaluate(() => window.__frames);
    await p.page.clock.runFor(2000);
    assert.equal(await p.page.evaluate(() => window.__frames), after);
    // Motion allowed again, live: frames run; stopped: none.
    await p.page.emulateMedia({ reducedMotion: 'no-preference' });
    await p.page.waitForFunction(() => !__broxMascots.fx().reduced, null, { polling: 50 });
    await p.page.clock.runFor(500);
    const moving = await p.page.evaluate(() => window.__frames);
    assert.ok(moving > after + 10, 'frames once motion is allowed: ' + (moving - after));
    await p.page.evaluate(() => __broxMascots.stop());
    await p.page.clock.runFor(100);
    const stopped = await p.page.evaluate(() => window.__frames);
    await p.page.clock.runFor(2000);
    assert.equal(await p.page.evaluate(() => window.__frames), stopped);
    assert.equal(await p.page.evaluate(() => __broxMascots.isRunning()), false);
    await p.close();
  });

  test('without music the pair stands still, comes alive for a hello, and dances while music plays', async () => {
    const p = await flat({ clock: true, before: countFrames });
    const asked = async (ms) => {
      const before = await p.page.evaluate(() => window.__frames);
      await p.page.clock.runFor(ms);
      return (await p.page.evaluate(() => window.__frames)) - before;
    };
    await p.page.evaluate(() => { __broxMascots.music(false); __broxMascots.start(); });
    assert.equal(await asked(2000), 0, 'a still picture asks for no frames');
    await p.page.evaluate(() => __broxMascots.greet(0));
    assert.ok((await asked(1000)) > 10, 'the hello moves');
    await asked(4000); // the hello ends
    assert.equal(await asked(2000), 0, 'still again once the hello is over');
    await p.page.evaluate(() => __broxMascots.music(true));
    assert.ok((await asked(1000)) > 10, 'music: they dance');
    await p.page.evaluate(() => __broxMascots.music(false));
    await asked(200);
    assert.equal(await asked(2000), 0, 'the music stops: they stand still');
    assert.equal(await p.page.evaluate(() => __broxMascots.isRunning()), true, 'standing still is not stopped');
    await p.close();
  });
});

// Where the pixels of a colour stand on the canvas: their mean x and y as shares of its size.
function colourPlaces(page, colours) {
  return page.evaluate((colours) => {
    const c = document.getElementById('mascots');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    return colours.map((hex) => {
      const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
      let n = 0;
      let sx = 0;
      let sy = 0;
      for (let i = 0; i < d.length; i += 4) {
        if (Math.abs(d[i] - want[0]) + Math.abs(d[i + 1] - want[1]) + Math.abs(d[i + 2] - want[2]) > 12) continue;
        const p = i / 4;
        sx += p % c.width;
        sy += Math.floor(p / c.width);
        n++;
      }
      return { n, x: sx / n / c.width, y: sy / n / c.height };
    });
  }, colours);
}

describe('pictures', () => {
  test('at fixed routine beats Tiko stands near 0.34 and Nuna near 0.66 of the width, above the floor', async () => {
    const p = await flat();
    await p.page.evaluate(() => { __broxMascots.fit(); __broxMascots.start(); __broxMascots.stop(); });
    for (const beat of [0, 10, 36, 100, 132.5]) {
      await p.page.evaluate((b) => { __broxMascots.override = b; __broxMascots.draw(b, 5000); }, beat);
      await p.page.locator('#mascots').screenshot({ path: join(outputDir(), 'mascots-beat-' + beat + '.png') });
      const [tiko, nuna] = await colourPlaces(p.page, ['#FFB86B', '#B39DFF']);
      const floor = (212 - 30) / 212;
      assert.ok(tiko.n > 200 && nuna.n > 200, 'beat ' + beat + ': ' + JSON.stringify([tiko, nuna]));
      assert.ok(Math.abs(tiko.x - 0.34) < 0.08 && tiko.y < floor, 'Tiko at beat ' + beat + ': ' + JSON.stringify(tiko));
      assert.ok(Math.abs(nuna.x - 0.66) < 0.08 && nuna.y < floor, 'Nuna at beat ' + beat + ': ' + JSON.stringify(nuna));
    }
    await p.close();
  });
});
