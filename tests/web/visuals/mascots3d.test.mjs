// The three-dimensional pair's wrapper on the real page: the give-ups (no facilities, the software
// renderer here, a worker that never answers, a refusal while the opening holds the pair back),
// the real worker under the test-only switch that allows a software renderer, and the wrapper's
// messages against a stand-in worker that is ready at once (reaction gaps, the heard tempo, the
// clock hand-over, pointing).

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { FIXTURES, WITH_THREE, outputDir, pageSuite, party, untilPage } from '../harness.mjs';

const standIn = (file) => ({ '/visuals/mascots3d-worker.js': join(FIXTURES, file) });

// Keeps every message the page posts to a worker (the canvas of "init" left out).
function recordPosts() {
  window.__posts = [];
  const post = Worker.prototype.postMessage;
  Worker.prototype.postMessage = function (m, transfer) {
    window.__posts.push(m && m.t === 'init' ? { t: 'init', allowSoft: m.allowSoft } : m);
    return post.call(this, m, transfer);
  };
}
const posts = (p, t) => p.page.evaluate((t) => window.__posts.filter((m) => m.t === t), t);
const clearPosts = (p) => p.page.evaluate(() => { window.__posts.length = 0; });
const mode = (p) => p.page.evaluate(() => ({ mode: __broxMascots.mode(), why: __broxMascots.why(), flat: __broxMascots.isRunning() }));
// What onPair tells a listener that comes after the fact.
const told = (p) => p.page.evaluate(() => new Promise((ok) => __broxMascots.onPair(ok)));
function hide(page, hidden) {
  return page.evaluate((hidden) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

describe('the real worker', () => {
  const pages = pageSuite(WITH_THREE);

  test('without Worker or OffscreenCanvas the pair is off from the start and start runs the flat pair', async () => {
    const p = await pages.open({ before: () => { delete window.Worker; delete window.OffscreenCanvas; } });
    assert.deepEqual(await mode(p), { mode: 'off', why: 'no Worker or OffscreenCanvas here', flat: true });
    assert.deepEqual(await told(p), { pair: '2d', why: 'no Worker or OffscreenCanvas here', was: '2d' });
    assert.equal(await p.page.evaluate(() => __broxMascots.opening.waitMs()), 0);
    await p.close();
  });

  test('the software renderer here is refused and the flat pair takes over', async () => {
    const p = await pages.open();
    assert.equal(await untilPage(p, () => __broxMascots.mode() === 'off'), true);
    const m = await mode(p);
    assert.match(m.why, /^a software renderer here \(.*SwiftShader.*\): the 2D pair costs the CPU far less$/);
    // The refusal can come before the opening is skipped; the flat pair then starts at the skip.
    assert.equal(await untilPage(p, () => __broxMascots.isRunning(), 30000), true);
    assert.equal(await p.page.$('#mascots3d'), null);
    const pair = await told(p);
    assert.equal(pair.pair, '2d');
    assert.equal(pair.was, 'boot');
    await p.close();
  });

  test('with the test-only switch the worker draws them: ready, told, and the clock handed over once a second while seen', async () => {
    const p = await pages.open({ before: '(' + recordPosts + ')(); window.__broxMascots3dAllowSoft = true;' });
    assert.equal(await untilPage(p, () => __broxMascots.mode() !== 'boot', 30000), true);
    assert.equal((await mode(p)).mode, '3d', (await mode(p)).why);
    const pair = await told(p);
    assert.equal(pair.pair, '3d');
    assert.equal(pair.soft, true);
    assert.match(pair.renderer, /SwiftShader/);
    assert.ok(pair.ms > 0 && Number(await p.page.evaluate(() => localStorage.getItem('m3d_ready_ms'))) === pair.ms);
    // the flat pair stops under the cross-fade
    assert.equal(await untilPage(p, () => !__broxMascots.isRunning(), 3000), true);
    await p.page.evaluate(() => { __broxMascots.clock = () => 5200 + performance.now(); __broxMascots.music(true); });
    await clearPosts(p);
    await new Promise((ok) => setTimeout(ok, 3100));
    const seen = (await posts(p, 'clock')).length;
    assert.ok(seen >= 2 && seen <= 4, 'clock messages in 3.1 s: ' + seen);
    await p.page.screenshot({ path: join(outputDir(), 'mascots3d-home.png') });
    await hide(p.page, true);
    await clearPosts(p);
    await new Promise((ok) => setTimeout(ok, 2100));
    assert.deepEqual(await posts(p, 'clock'), []);
    assert.deepEqual((await posts(p, 'run')).map((m) => m.on), []);
    await hide(p.page, false);
    assert.deepEqual((await posts(p, 'run')).map((m) => m.on), [true]);
    assert.equal(p.errors.length, 0, p.errors.join('\n'));
    await p.close();
  });

  test('in a party the pair dances on the party card, on the party clock, and on the heard beat only when listening is allowed', async () => {
    const p = await pages.inParty();
    assert.equal(await untilPage(p, () => __broxMascots.mode() === 'off'), true);
    assert.equal(await p.page.evaluate(() => document.getElementById('mascotBox').parentElement.classList.contains('party-card')), true);
    assert.equal(await untilPage(p, () => __broxMascots.isRunning()), true);
    assert.ok((await p.sentNamed('mascots')).every((m) => m.on === true));
    await p.rx({ m: 'clock', g: 5200, off: 0, q: 0, ready: true });
    assert.equal(await p.page.evaluate(() => Math.round(__broxMascots.clock())), 5200);
    const beat = { m: 'beat', ok: true, period: 500, bpm: 120, age: 100, conf: 0.8 };
    const heard = async (msg) => { await p.rx(msg); return p.page.evaluate(() => __broxMascots.tempoNow()); };
    assert.equal(await heard(beat), 0, 'listening not allowed');
    await p.rx({ m: 'beatListen', on: true });
    const cases = [[beat, 500], [{ ...beat, period: 200 }, 0], [{ ...beat, age: null }, 0], [{ m: 'beat', ok: false }, 0], [{ ...beat, period: 429 }, 429]];
    for (const [msg, want] of cases) assert.equal(await heard(msg), want, JSON.stringify(msg));
    // a hidden window: the pair stops and the native side hears that it no longer dances
    await hide(p.page, true);
    assert.deepEqual((await p.sentNamed('mascots')).at(-1), { m: 'mascots', on: false });
    assert.equal(await p.page.evaluate(() => __broxMascots.isRunning()), false);
    assert.equal(await heard(beat), 0, 'the pair is not dancing');
    await hide(p.page, false);
    await p.rx(party({ role: 0 }));
    assert.equal(await p.page.evaluate(() => document.getElementById('mascotBox').parentElement.id), 'mascotBay');
    assert.equal(await p.page.evaluate(() => __broxMascots.clock), null);
    await p.close();
  });
});

describe('a worker that never answers', () => {
  const pages = pageSuite({ ...WITH_THREE, ...standIn('mascots3d-silent.js') });

  test('after 20 s the flat pair takes over; until then nothing of either pair dances', async () => {
    const p = await pages.open({ clock: true });
    await p.page.clock.runFor(19900);
    assert.deepEqual(await mode(p), { mode: 'boot', why: '', flat: false });
    assert.equal(await p.page.evaluate(() => document.getElementById('mascotBox').classList.contains('m3d-wait')), true);
    await p.page.clock.runFor(200);
    assert.deepEqual(await mode(p), { mode: 'off', why: 'it did not start within 20 s', flat: true });
    await p.close();
  });

  test('the opening waits for the pair by how long it took last time; a waiter hears "late" or false', async () => {
    const p = await pages.open({ clock: true });
    const cases = [[2000, 3400], [100, 1500], [5000, 4500], [null, 3500]];
    for (const [stored, want] of cases) {
      const got = await p.page.evaluate((v) => {
        if (v === null) localStorage.removeItem('m3d_ready_ms');
        else localStorage.setItem('m3d_ready_ms', String(v));
        return __broxMascots.opening.waitMs();
      }, stored);
      assert.equal(got, want, 'stored ' + stored);
    }
    await p.page.evaluate(() => {
      window.__heard = [];
      __broxMascots.opening.wait(1000, (v) => __heard.push(v));
      __broxMascots.opening.wait(30000, (v) => __heard.push(v));
    });
    await p.page.clock.runFor(1000);
    assert.deepEqual(await p.page.evaluate(() => __heard), ['late']);
    await p.page.clock.runFor(20000);
    assert.deepEqual(await p.page.evaluate(() => __heard), ['late', false]);
    await p.close();
  });

  test('the heard tempo goes to the worker rounded to 0.1, "none" once, and nothing more', async () => {
    const p = await pages.open({ clock: true, before: recordPosts });
    await p.page.evaluate(() => {
      for (const bpm of [127.26, 127.3, 0, NaN, -4, 1000]) __broxMascots.setHeardBpm(bpm);
      __broxMascots.tempo(500, 1000);
      __broxMascots.tempo(240, 1000);
    });
    assert.deepEqual(await posts(p, 'bpm'), [{ t: 'bpm', bpm: 127.3 }, { t: 'bpm', bpm: null }]);
    const [heard, cleared] = await posts(p, 'tempo');
    const origin = await p.page.evaluate(() => performance.timeOrigin);
    assert.deepEqual([heard.per, Math.round(heard.T - origin)], [500, 1000]);
    assert.deepEqual(cleared, { t: 'tempo', per: 0, T: 0 });
    assert.equal((await posts(p, 'init'))[0].allowSoft, false);
    await p.close();
  });
});

describe('a worker that refuses while the opening still runs', () => {
  const pages = pageSuite({ ...WITH_THREE, ...standIn('mascots3d-soft.js') });

  // The opening holds the flat pair back while it shows; however it ends, the pair then dances.
  for (const [how, end] of [
    ['skipped', (p) => p.page.evaluate(() => document.getElementById('openingSkip').click())],
    ['run to its end', (p) => p.page.clock.runFor(7000)],
  ]) {
    test('the opening ' + how + ', the flat pair dances', async () => {
      const p = await pages.open({ clock: true, skipOpening: false });
      await p.page.clock.runFor(400); // the lights are up: the box is seen in the opening
      assert.equal(await untilPage(p, () => __broxMascots.mode() === 'off'), true);
      assert.equal(await p.page.evaluate(() => !document.getElementById('opening').hidden), true);
      await end(p);
      assert.equal(await untilPage(p, () => __broxMascots.isRunning(), 5000), true);
      await p.close();
    });
  }
});

describe('a worker that is ready at once', () => {
  const pages = pageSuite({ ...WITH_THREE, ...standIn('mascots3d-ready.js') });
  const ready = async () => {
    const p = await pages.open({ clock: true, before: recordPosts });
    await p.page.clock.runFor(500);
    assert.equal((await mode(p)).mode, '3d');
    await clearPosts(p);
    return p;
  };

  test('two joins 3 s apart: the second is dropped; 4 s apart: both, by different dancers', async () => {
    const p = await ready();
    const join = () => p.page.evaluate(() => __broxMascots.react('join', { text: '  Lady   Echo joined ' }));
    assert.equal(await join(), true);
    await p.page.clock.runFor(3000);
    assert.equal(await join(), false);
    await p.page.clock.runFor(1000);
    assert.equal(await join(), true);
    assert.deepEqual(await posts(p, 'hello'), [{ t: 'hello', who: 0 }, { t: 'hello', who: 1 }]);
    assert.equal(await p.page.evaluate(() => __broxMascots.react('dance', {})), false);
    await p.close();
  });

  test('the end of a speech makes them clap, within the 6 s clap gap', async () => {
    const p = await ready();
    const speech = () => p.page.evaluate(() => { __broxMascots.react('speech', { on: true }); __broxMascots.react('speech', { on: false }); });
    await speech();
    await p.page.clock.runFor(3000);
    await speech();
    assert.equal((await posts(p, 'act')).filter((m) => m.kind === 'clap').length, 1);
    await p.page.clock.runFor(3100);
    await speech();
    assert.deepEqual((await posts(p, 'act')).filter((m) => m.kind === 'clap'),
      [{ t: 'act', kind: 'clap', who: 2, say: false, lag: 0.08 }, { t: 'act', kind: 'clap', who: 2, say: false, lag: 0.08 }]);
    assert.deepEqual((await posts(p, 'mood')).at(-1), { t: 'mood', dj: false, sing: false, speech: false });
    await p.close();
  });

  test('the party clock goes to the worker once a second while they run, at once on a change, cleared when removed', async () => {
    const p = await ready();
    await p.page.evaluate(() => { __broxMascots.clock = () => 5200; });
    await p.page.clock.runFor(3000);
    const sent = await posts(p, 'clock');
    assert.equal(sent.length, 4);
    assert.ok(sent.every((m) => m.u === 10 && m.T > 0));
    await clearPosts(p);
    await hide(p.page, true);
    await p.page.clock.runFor(3000);
    assert.deepEqual(await posts(p, 'clock'), []);
    assert.deepEqual(await posts(p, 'run'), [{ t: 'run', on: false }]);
    await p.page.evaluate(() => { __broxMascots.clock = null; });
    assert.deepEqual(await posts(p, 'clock'), [{ t: 'clock', u: null, T: 0 }]);
    await p.close();
  });

  test('bubbles carry a reaction\'s words or the hello line, stay inside the box and live 1.2..4 s', async () => {
    const p = await ready();
    const bubbles = () => p.page.$$eval('.m3d-bubble', (els) => els.map((e) => ({ cls: e.className, text: e.textContent,
      inside: e.getBoundingClientRect().left >= e.parentElement.getBoundingClientRect().left })));
    await p.page.evaluate(() => __broxMascots.react('join', { text: '  Lady   Echo joined ' }));
    await p.page.clock.runFor(20);
    assert.deepEqual(await bubbles(), [{ cls: 'm3d-bubble tiko', text: 'Lady Echo joined', inside: true }]);
    // 4.4 beats of 520 ms (2288 ms), then gone 50 ms later
    await p.page.clock.runFor(2180);
    assert.equal((await bubbles()).length, 1);
    await p.page.clock.runFor(200);
    assert.deepEqual(await bubbles(), []);
    // words older than 2.5 s give way to the hello line
    await p.page.clock.runFor(3000);
    await p.page.evaluate(() => __broxMascots.greet(0));
    await p.page.clock.runFor(20);
    // The hello line comes back from the worker's own thread: on a busy machine after a while.
    for (let i = 0; i < 100 && (await bubbles()).length === 0; i++) {
      await new Promise((r) => setTimeout(r, 50));
      await p.page.clock.runFor(1);
    }
    assert.equal((await bubbles())[0]?.text, "Hi, I'm Tiko!");
    // the opening's hellos too short to read show nothing; other bubbles live at most 4 s
    await p.page.clock.runFor(3000);
    await p.page.evaluate(() => { __broxMascots.opening.act('show', 2); __broxMascots.react('bye', { text0: 'Bye!', text1: 'See you' }); });
    await p.page.clock.runFor(400);
    assert.deepEqual((await bubbles()).map((b) => b.text), ['Bye!', 'See you']);
    await p.page.clock.runFor(4100); // Nuna waved 350 ms after Tiko
    assert.deepEqual((await bubbles()).map((b) => b.text), []);
    await p.close();
  });

  test('a click on a dancer asks the worker who stands there and greets that dancer', async () => {
    const p = await ready();
    const box = await p.page.locator('#mascots3d').boundingBox();
    await p.page.mouse.click(box.x + box.width * 0.66, box.y + box.height * 0.5);
    await p.page.clock.runFor(50);
    const [hit] = await posts(p, 'hit');
    assert.ok(hit && hit.x > 0 && hit.y > 0, JSON.stringify(hit));
    // The worker's answer comes back on its own thread: on a busy machine after a while.
    await untilPage(p, () => window.__posts.some((m) => m.t === 'hello'), 5000);
    assert.deepEqual(await posts(p, 'hello'), [{ t: 'hello', who: 1 }]);
    await p.close();
  });
});
