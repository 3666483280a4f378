// The main page with the audio-site stage page: it swaps its stage frame between the video-site
// page and the audio-site page as the party's song changes kind and hands the fresh page the
// state once it says ready; a playing "sc:" song is placed where the party is. Both pages are
// served as the program serves them; the audio site's widget is the fake under its own host name,
// the video site's frame API answers 404 (its page is then ready at once without it). The test
// plays the native side: it answers the frame's clock probes with a clock 1000 s ahead.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, launch, party } from '../harness.mjs';
import { PAGE_HOST } from '../player_site.mjs';
import { WIDGET_HOST, mainPageRoute } from '../fakewidget/site.mjs';

const SC_ID = 'sc:https%3A%2F%2Fsoundcloud.com%2Fsome-artist%2Fsome-track';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// The main page of a host PC in a party, which loads its stage frame; state(s) hands it a party state.
async function mainPage() {
  const context = await browser.newContext();
  await context.route('**/*', mainPageRoute);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.addInitScript(() => {
    if (window.top !== window) return;
    window.broxTestBridge = (text) => {
      const m = JSON.parse(text);
      if (m.m === 'clockProbe') setTimeout(() => window.brox.rx({ m: 'clock', p: m.p, g: m.p + 1e6, off: 0, q: 0, ready: true }));
    };
  });
  await page.goto(PAGE_HOST + '/index.html');
  await page.evaluate(() => document.getElementById('openingSkip').click());
  assert.equal(await page.evaluate(() => document.getElementById('stage').getAttribute('src')), null, 'no frame outside a party');
  // The first party puts the stage page in the frame by itself.
  await page.evaluate((msgs) => msgs.forEach((m) => window.brox.rx(m)), [INIT, party({ role: 1 })]);

  // The frame's page once its engine holds a state with the given song.
  const holding = async (pageName, videoId) => {
    for (let i = 0; i < 500; i++) {
      const f = page.frames().find((x) => x.url() === PAGE_HOST + '/' + pageName);
      const held = f && (await f.evaluate(() => window.broxPlayer?.engine?.state?.videoId ?? null).catch(() => null));
      if (held === videoId) return f;
      await page.waitForTimeout(20);
    }
    throw new Error(pageName + ' never held ' + videoId);
  };
  const state = (videoId, posMs, seq, playing = false, anchorMs = 0) => page.evaluate((s) => window.brox.rx({ m: 'state', state: s }),
    { source: 'yt', videoId, title: 'Song', playing, posMs, anchorMs, seq });
  return { page, errors, holding, state, close: () => context.close() };
}

test('an "sc:" song swaps in the audio-site page and a video-site song swaps back, each handed the state on ready', async () => {
  const { page, errors, holding, state, close } = await mainPage();
  await state('abcdefghijk', 1000, 1);
  await holding('player.html', 'abcdefghijk');

  await state(SC_ID, 30000, 2);
  const sc = await holding('scplayer.html', SC_ID);
  assert.equal(await sc.evaluate(() => window.broxPlayer.engine.scPage), true);
  // The widget is loaded with the track's address and placed where the party is.
  await sc.waitForFunction(() => window.__sc && window.__sc.calls.some((c) => c[0] === 'seekTo'), null, { timeout: 10000 });
  const calls = await sc.evaluate(() => window.__sc.calls.filter((c) => c[0] === 'load' || c[0] === 'seekTo').map(([n, , a]) => [n, a]));
  assert.deepEqual(calls, [['load', 'https://soundcloud.com/some-artist/some-track'], ['seekTo', 30000]]);

  await state('lmnopqrstuv', 5000, 3);
  const yt = await holding('player.html', 'lmnopqrstuv');
  assert.equal(await yt.evaluate(() => window.broxPlayer.engine.scPage), false);
  assert.deepEqual(errors, []);
  await close();
});

test('a playing "sc:" song is loaded where the party is and plays there, seek-only', async () => {
  const { page, errors, holding, state, close } = await mainPage();
  await state(SC_ID, 0, 1);
  const sc = await holding('scplayer.html', SC_ID);
  await sc.waitForFunction(() => window.broxClock.mapped && window.broxClock.ready, null, { timeout: 10000 });
  const anchor = Math.round(await sc.evaluate(() => window.broxPlayer.engine.clock.partyNow()));
  await state(SC_ID, 40000, 2, true, anchor);
  await sc.waitForFunction(() => window.broxPlayer.engine.isPlayingNow(), null, { timeout: 10000 });
  await page.waitForTimeout(3000);
  const widget = page.frames().find((f) => f.url().startsWith(WIDGET_HOST + '/player/'));
  const offsets = [];
  for (let i = 0; i < 5; i++) {
    const party = await sc.evaluate(() => window.broxPlayer.engine.clock.partyNow());
    const heard = await widget.evaluate(() => document.getElementById('a').currentTime * 1000);
    offsets.push(Math.round(heard - (40000 + party - anchor)));
    await page.waitForTimeout(300);
  }
  // Seeks alone place it: the engine leads each seek by what it learned a seek takes, and the
  // fake widget seeks at once, so it may sound a little ahead.
  const median = offsets.sort((x, y) => x - y)[2];
  assert.ok(Math.abs(median) < 600, 'the widget is ' + median + ' ms from the party\'s place: ' + offsets);
  assert.equal(await widget.evaluate(() => document.getElementById('a').paused), false);
  assert.deepEqual(errors, []);
  await close();
});
