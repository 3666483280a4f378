// Keeping the player going in Chromium: the main page and the stage frame served as the program
// serves them, the video site answered by a fake player whose media clock is the page's own fake
// clock. The test plays the native side: it answers the frame's clock probes at once, and turns the
// main page's "idleTouch" into the same DevTools pointer move the page host sends.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { INIT, VIEW, answer, fileAnswer, party, webAnswer } from '../harness.mjs';
import { launchStage, PAGE_HOST, VIDEO_HOST } from '../player_site.mjs';

const EMBED = fileURLToPath(new URL('keepgoing_embed.html', import.meta.url));
const API = fileURLToPath(new URL('../fakesite/iframe_api.js', import.meta.url));
const VID = 'dQw4w9WgXcQ';
const NATIVE_AHEAD = 1e6; // the test's native clock: the main page's clock plus this

let browser;
before(async () => {
  browser = await launchStage();
});
after(async () => {
  await browser?.close();
});

// The main page in a party as host, its stage frame loaded on a fake clock that stands still until
// the test runs it. `serveStage(n)`: a hook for the n-th load of the stage page (1 first), which
// may hold it back or swap the page's player script.
async function mainPage({ serveStage = () => null } = {}) {
  // Reduced motion keeps the main page's dancers still: minutes of fake time draw no frames.
  const context = await browser.newContext({ viewport: VIEW, reducedMotion: 'reduce' });
  let stageLoads = 0;
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin === PAGE_HOST) {
      if (url.pathname === '/player.html') stageLoads++;
      const swap = await serveStage(stageLoads, url.pathname);
      return route.fulfill(swap || webAnswer(url.pathname));
    }
    if (url.origin === VIDEO_HOST && url.pathname === '/iframe_api') return route.fulfill(fileAnswer(API));
    if (url.origin === VIDEO_HOST && url.pathname.startsWith('/embed/')) return route.fulfill(fileAnswer(EMBED));
    return route.abort('blockedbyclient');
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.addInitScript((ahead) => {
    if (window.top !== window) return;
    window.__sent = [];
    window.broxTestBridge = (text) => {
      const m = JSON.parse(text);
      window.__sent.push(m);
      // The native side answers a probe at once, on its own clock.
      if (m.m === 'clockProbe') window.brox.rx({ m: 'clock', p: m.p, g: performance.now() + ahead, off: 0, q: 0, ready: true });
    };
  }, NATIVE_AHEAD);
  await page.clock.install({ time: 1.7e12 });
  await page.clock.pauseAt(1.7e12 + 1000);
  await page.goto(PAGE_HOST + '/index.html');
  await page.evaluate(() => document.getElementById('openingSkip').click());
  await page.evaluate((msgs) => msgs.forEach((m) => window.brox.rx(m)), [INIT, party({ role: 1 })]);
  // The first party puts the stage page in the frame.
  const api = {
    page,
    errors,
    cdp: await context.newCDPSession(page),
    loads: () => stageLoads,
    // The stage frame once its n-th load has its glue; each document is handed out once.
    frame: async (n) => {
      for (let i = 0; i < 500; i++) {
        const f = page.frames().find((x) => x.url() === PAGE_HOST + '/player.html');
        const fresh = () => {
          if (!window.broxPlayer || window.__taken) return false;
          window.__taken = true;
          return true;
        };
        if (stageLoads >= n && f && (await f.evaluate(fresh).catch(() => false))) return f;
        await page.waitForTimeout(20);
      }
      throw new Error('the stage frame did not come up');
    },
    embed: () => page.frames().find((x) => x.url().startsWith(VIDEO_HOST + '/embed/')),
    sent: (name) => page.evaluate((n) => window.__sent.filter((m) => m.m === n), name),
    lines: async () => (await api.sent('log')).map((m) => m.line),
    memory: () => page.evaluate(() => JSON.parse(sessionStorage.getItem('brox.stage.v1') || '{}')),
    run: (ms) => page.clock.runFor(ms),
    close: () => context.close(),
  };
  return api;
}

// The party's song, 10 s in at the party's now.
async function playSong(p) {
  const f = await p.frame(1);
  await f.waitForFunction(() => window.broxPlayer.engine.pageReady, null, { polling: 20 });
  const hostNow = await f.evaluate(() => window.broxPlayer.engine.hostNow());
  await p.page.evaluate((s) => window.brox.rx({ m: 'state', state: s }),
    { source: 'yt', videoId: VID, title: 'Song', playing: true, posMs: 10000, anchorMs: hostNow, seq: 1 });
  assert.equal(await f.evaluate(() => window.broxPlayer.engine.state?.videoId), VID);
  return f;
}

describe('the idle guard in the browser', () => {
  test('after 8 minutes the player\'s frame gets one trusted move at its centre, only while the shield is up', async () => {
    const p = await mainPage();
    const f = await playSong(p);
    const builtAt = await f.evaluate(() => window.broxPlayer.engine.lastIdleTouchAt);
    const engineNow = () => f.evaluate(() => window.broxPlayer.engine.now());
    const move = (x, y) => p.cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
    const r = await p.page.$eval('#stage', (e) => e.getBoundingClientRect().toJSON());
    const centre = { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };

    // Five seconds at a time, so the player's reports reach the engine between the steps.
    while ((await engineNow()) - builtAt < 470000) await p.run(5000);
    assert.equal(await f.evaluate(() => window.broxPlayer.engine.playerStateCode), 1, 'the song plays');
    await move(centre.x, centre.y);
    const embed = p.embed();
    assert.ok(embed, 'the fake player\'s frame is there');
    assert.deepEqual(await embed.evaluate(() => window.__moves), [], 'the shield takes a move outside the window');

    // The guard holds off while a correction settles (the five-second steps can leave the fake
    // player out of place for a moment, and its seek settles 2.2 s): the touch may come a few
    // seconds past 8 minutes.
    while ((await p.sent('idleTouch')).length === 0 && (await engineNow()) - builtAt < 490000) await p.run(50);
    // The frame's word crosses to the main page as a message, not on the fake clock: a busy
    // machine may still be carrying it when the fake time is up.
    await p.page.waitForFunction(() => window.__sent.some((m) => m.m === 'idleTouch'), null, { timeout: 5000 })
      .catch(() => {});
    const touches = await p.sent('idleTouch');
    // What held the touch back, when none came: the engine's own state and its last lines.
    const why = async () => JSON.stringify({
      engine: await f.evaluate(() => {
        const e = window.broxPlayer.engine;
        return { now: e.now(), suppressUntil: e.suppressUntil, code: e.playerStateCode, priming: e.priming,
          lastIdleTouchAt: e.lastIdleTouchAt };
      }),
      builtAt,
      lines: (await p.lines()).slice(-15),
    });
    assert.equal(touches.length, 1, touches.length === 1 ? '' : await why());
    assert.ok((await engineNow()) - builtAt > 480000, 'not before 8 minutes');
    assert.deepEqual(touches[0], { m: 'idleTouch', n: 1, ...centre });
    assert.ok((await p.lines()).includes('🫳 idle guard: touch 1 requested (YouTube pauses an untouched player after 30 min)'));

    // The page host's move, while the shield is lifted.
    await move(touches[0].x, touches[0].y);
    const moves = await embed.evaluate(() => window.__moves);
    assert.equal(moves.length, 1);
    assert.equal(moves[0].trusted, true);
    assert.ok(Math.abs(moves[0].x - moves[0].w / 2) <= 1 && Math.abs(moves[0].y - moves[0].h / 2) <= 1,
      'at the frame\'s centre: ' + JSON.stringify(moves[0]));

    // 200 ms later the shield is back.
    await p.run(250);
    await move(centre.x + 1, centre.y + 1);
    assert.equal((await embed.evaluate(() => window.__moves)).length, 1);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('page reloads in the browser', () => {
  test('the stage memory carries the count, its time and the ready wait into the frame the main page reloads', async () => {
    let release;
    const held = new Promise((ok) => { release = ok; });
    // The second stage page is held back, and its player never comes: its page never says ready.
    const p = await mainPage({
      serveStage: async (n, path) => {
        if (n === 2 && path === '/player.html') await held;
        if (n === 2 && path === '/stage/facade.js') return answer('window.broxStage = { setBridge() {} };', '.js');
        return null;
      },
    });
    const f = await playSong(p);
    await f.evaluate(() => window.broxPlayer.engine.reloadPage('a test'));
    assert.deepEqual(await p.memory(), { readyWaitMs: 20000, reloads: 1, reloadAt: 1.7e12 + 1000, wantMusic: true });
    const said = await p.lines();
    assert.ok(said.includes('🛑 reloading the player page (a test) — page reload 1, asked of the app; a fresh player has no prompt to dismiss'));
    assert.ok(said.includes('stage reload #1 asked by the player: a test'));
    assert.deepEqual(await p.sent('reloadStage'), [], 'the main page takes the ask itself');

    // The fresh frame comes 5 s after the ask.
    await p.run(5000);
    release();
    const fresh = await p.frame(2);
    const e = await fresh.evaluate(() => {
      const x = window.broxPlayer.engine;
      return { restored: x.restored, reloads: x.pageReloads, wait: x.pageReadyWaitMs, wish: x.reloadWantsMusic, ready: x.pageReady };
    });
    assert.deepEqual(e, {
      restored: { readyWaitMs: 20000, reloads: 1, reloadAgoMs: 5000, freshFromReload: true, wantMusic: true },
      reloads: 1,
      wait: 20000,
      wish: true,
      ready: false,
    });

    // Its page never says ready: the watchdog asks for the next frame after the 20 s restored.
    await p.run(20000);
    assert.equal(p.loads(), 2);
    await p.run(700);
    assert.ok((await p.lines()).includes('stage reload #2 asked by the player: the page never said ready in 20 s'));
    const mem = await p.memory();
    assert.deepEqual([mem.reloads, mem.readyWaitMs, mem.wantMusic], [2, 40000, true]);
    await p.close();
  });
});
