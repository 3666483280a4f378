// The main page when the video site's player script does not load on the stage page: one record
// line, the stage page loaded again on a doubling wait only while a song is wanted, and a page
// whose player is there stands the watch down. The frame is the real stage page; the video site's
// frame API answers 404, so each fresh page says "apiFailed" by itself; the audio site's widget is
// the fake one. The page's clock stands still until the test moves it (jumps: due timers fire
// once).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, launch, party, stopClock } from '../harness.mjs';
import { PAGE_HOST } from '../player_site.mjs';
import { mainPageRoute } from '../fakewidget/site.mjs';

const LINE = "▶ this PC's player page could not load YouTube's player (iframe_api did not load)";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function failingStage() {
  const context = await browser.newContext();
  await context.route('**/*', mainPageRoute);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  const loaded = [];
  page.on('framenavigated', (f) => {
    if (f.parentFrame() && f.url().startsWith(PAGE_HOST + '/')) loaded.push(f.url().slice(PAGE_HOST.length + 1));
  });
  await page.addInitScript(() => {
    if (window.top !== window) return;
    window.__sent = [];
    window.broxTestBridge = (text) => window.__sent.push(JSON.parse(text));
  });
  await stopClock(page);
  await page.goto(PAGE_HOST + '/index.html');
  await page.evaluate(() => document.getElementById('openingSkip').click());
  // Counts the frame's "apiFailed" on its way into the main page's inbox.
  await page.evaluate(() => {
    window.__failed = 0;
    const inbox = window.broxFromPlayer;
    window.broxFromPlayer = (o) => {
      if (o && o.m === 'apiFailed') window.__failed++;
      return inbox(o);
    };
  });
  const state = (playing, seq, videoId = 'abcdefghijk') => page.evaluate((s) => window.brox.rx({ m: 'state', state: s }),
    { source: 'yt', videoId, title: 'Song', playing, posMs: 1000, anchorMs: 0, seq });
  await state(true, 1);
  await page.evaluate((msgs) => msgs.forEach((m) => window.brox.rx(m)), [INIT, party({ role: 1 })]);
  const failures = async (n) => {
    await page.waitForFunction((k) => window.__failed >= k, n, { timeout: 10000 });
    return page.evaluate(() => window.__failed);
  };
  return {
    page,
    errors,
    loads: (name = 'player.html') => loaded.filter((u) => u === name).length,
    // A frame's navigation reaches the test a moment after the page moved it, later still on a
    // busy machine.
    loadsReach: async (name, n) => {
      const count = () => loaded.filter((u) => u === name).length;
      for (const end = Date.now() + 10000; count() < n && Date.now() < end;)
        await new Promise((r) => setTimeout(r, 20));
      return count();
    },
    failures,
    state,
    runFor: (ms) => page.clock.fastForward(ms),
    lines: () => page.evaluate((l) => window.__sent.filter((m) => m.m === 'log' && m.line === l).map((m) => m.ch), LINE),
    close: () => context.close(),
  };
}

test('a player script that did not load: one line, reloads after 4, 8, 16 s while a song plays, none while paused or for a film', async () => {
  const p = await failingStage();
  await p.failures(1);
  assert.equal(p.loads(), 1);
  assert.equal(await p.page.evaluate(() => window.brox.get('stage').ytFailed()), true);

  // Each wait is timed from the reload before it; each fresh page fails again.
  let failed = 1;
  for (const wait of [4000, 8000, 16000]) {
    await p.runFor(wait - 100);
    assert.equal(p.loads(), failed, 'reloaded before ' + wait + ' ms');
    await p.runFor(100);
    failed = await p.failures(failed + 1);
    assert.equal(p.loads(), failed);
  }
  assert.deepEqual(await p.lines(), ['SYNC'], 'the line is written once');

  // Paused, or a film playing (the page plays it without the site): nothing is reloaded, and the
  // wait does not grow meanwhile.
  await p.state(false, 2);
  await p.runFor(200000);
  await p.state(true, 3, 'u:aHR0cHM6Ly9hcmNoaXZlLm9yZy9maWxt');
  await p.runFor(200000);
  assert.equal(p.loads(), failed);
  await p.state(true, 4);
  await p.runFor(32000);
  await p.failures(failed + 1);
  assert.equal(p.loads(), failed + 1);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the waits stop doubling at 120 s, and the player\'s return stands the watch down', async () => {
  const p = await failingStage();
  let failed = await p.failures(1);
  for (const wait of [4000, 8000, 16000, 32000, 64000, 120000, 120000]) {
    await p.runFor(wait);
    failed = await p.failures(failed + 1);
  }
  assert.equal(p.loads(), 8);
  await p.runFor(119000);
  assert.equal(p.loads(), 8, 'the wait is 120 s');

  await p.page.evaluate(() => window.broxFromPlayer({ m: 'ytReady' }));
  assert.equal(await p.page.evaluate(() => window.brox.get('stage').ytFailed()), false);
  await p.runFor(300000);
  assert.equal(p.loads(), 8);

  // A later failure is a fresh one: its line again, its first wait 4 s.
  await p.page.evaluate(() => window.broxFromPlayer({ m: 'apiFailed', why: 'x'.repeat(130) }));
  const long = await p.page.evaluate(() => window.__sent.filter((m) => m.m === 'log' && m.line.startsWith('▶')).at(-1).line);
  assert.equal(long, "▶ this PC's player page could not load YouTube's player (" + 'x'.repeat(120) + ')');
  await p.runFor(4000);
  await p.failures(failed + 2);
  assert.equal(p.loads(), 9);

  // A fresh page that says ready with its player stands the watch down as well.
  await p.page.evaluate(() => window.broxFromPlayer({ m: 'playerReady', yt: true }));
  await p.runFor(300000);
  assert.equal(p.loads(), 9);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a swap to the audio-site page stands the watch down; the video-site page failing again writes no second line', async () => {
  const p = await failingStage();
  let failed = await p.failures(1);
  await p.state(true, 2, 'sc:https%3A%2F%2Fsoundcloud.com%2Fsome-artist%2Fsome-track');
  await p.runFor(300000);
  assert.equal(await p.loadsReach('scplayer.html', 1), 1);
  assert.equal(p.loads(), 1);

  await p.state(true, 3);
  failed = await p.failures(failed + 1);
  assert.equal(p.loads(), 2);
  await p.runFor(4000);
  await p.failures(failed + 1);
  assert.equal(p.loads(), 3, 'the fresh failure has its own watch, from 4 s');
  assert.deepEqual(await p.lines(), ['SYNC']);
  assert.deepEqual(p.errors, []);
  await p.close();
});
