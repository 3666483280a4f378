// The audio-site stage page with the fake widget under the widget host's own name: loads with
// their pending seek and play, the time report, the two mute owners with volume and duck, the
// widget's failures, and the glue's differences from the video-site page's.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { WEB } from '../harness.mjs';
import { scSuite } from '../fakewidget/site.mjs';

const sc = scSuite();
const TRACK = 'https%3A%2F%2Fsoundcloud.com%2Fsome-artist%2Fsome-track';
const ADDRESS = 'https://soundcloud.com/some-artist/some-track';
const LOAD_KEYS = { auto_play: false, visual: true, show_comments: false, hide_related: true };
const states = async (p) => (await p.bridge('onState')).map((c) => c[2]);

// A page whose widget said ready; on a stopped clock the binding's retries are run by hand.
async function readyPage(options = {}) {
  const p = await sc.open(options);
  for (let i = 0; i < 50 && !(await p.inStage(() => window.broxStage.isReady())); i++) {
    if (options.clock) await p.run(300);
    else await p.page.waitForTimeout(50);
  }
  assert.ok(await p.inStage(() => window.broxStage.isReady()), 'the widget said ready');
  return p;
}

// Loads the track at `sec` (cued unless `play`) and waits for its callback's state.
async function loaded(p, sec, play = false) {
  await p.inStage(([s, auto, id]) => (auto ? window.broxStage.loadVideo(id, s, 1) : window.broxStage.cueVideo(id, s, 1)), [sec, play, TRACK]);
  await p.until(() => window.__bridge.some((c) => c[0] === 'onState' && (c[2] === 1 || c[2] === 5)));
}

describe('loads', () => {
  test('a track at 63.2 s: seeked to 63200 ms in its load callback, then played (autoplay) or cued as 5', async () => {
    for (const autoplay of [true, false]) {
      const p = await readyPage();
      await loaded(p, 63.2, autoplay);
      assert.deepEqual(await p.scCalls('load', 'setVolume', 'seekTo', 'play'), [
        ['load', ADDRESS, LOAD_KEYS], ['setVolume', 100], ['seekTo', 63200], ...(autoplay ? [['play']] : []),
      ], 'autoplay ' + autoplay);
      if (autoplay) {
        assert.deepEqual((await states(p)).filter((s) => s !== 1), []);
        // The widget's own answers reach the engine through the time report.
        await p.until(() => window.__bridge.some((c) => c[0] === 'onTime' && c[2] > 63.3 && c[3] === 180));
      } else {
        assert.deepEqual(await states(p), [5]);
        assert.equal(await p.inStage(() => window.broxStage.currentPosMs()), 63200);
      }
      assert.deepEqual(p.errors, []);
      await p.close();
    }
  });

  test('a seek during the load replaces the pending one and shows at once; a pause there cancels the play, not the seek', async () => {
    const p = await readyPage({ hold: true });
    await p.inStage((id) => {
      window.broxStage.loadVideo(id, 20, 1);
      window.broxStage.seekTo(41.5);
    }, TRACK);
    assert.equal(await p.inStage(() => window.broxStage.currentPosMs()), 41500);
    await p.inStage(() => window.broxStage.pause());
    await (await p.widget()).evaluate(() => window.releaseLoad());
    await p.until(() => window.__bridge.some((c) => c[0] === 'onState'));
    assert.deepEqual(await p.scCalls('seekTo', 'play'), [['seekTo', 41500]]);
    assert.deepEqual(await states(p), [5]);
    // The next load's play is its own again.
    await p.inStage((id) => window.broxStage.loadVideo(id, 0, 2), TRACK);
    await p.inStage(() => window.broxStage.play());
    await (await p.widget()).evaluate(() => window.releaseLoad());
    await p.until(() => window.__sc.calls.some((c) => c[0] === 'play'));
    assert.deepEqual(await p.scCalls('seekTo'), [['seekTo', 41500]], 'a load from 0 has no seek');
    await p.close();
  });

  test('a load replaced before its callback: only the newer one is seeked and played', async () => {
    const p = await readyPage({ hold: true });
    const widget = await p.widget();
    await p.inStage((id) => window.broxStage.loadVideo(id, 30, 1), TRACK);
    await p.inStage(() => window.broxStage.loadVideo('https%3A%2F%2Fsoundcloud.com%2Fother%2Ftrack', 12, 2));
    // The first load's callback comes late, while the second is still on its way.
    await widget.evaluate(() => window.releaseLoad());
    await p.page.waitForTimeout(400);
    assert.deepEqual(await p.scCalls('seekTo', 'play'), []);
    assert.equal(await p.inStage(() => window.broxStage.currentPosMs()), 12000, 'the widget\'s answers about the old track are not the place');
    await widget.evaluate(() => window.releaseLoad());
    await p.until(() => window.__sc.calls.some((c) => c[0] === 'play'));
    assert.deepEqual(await p.scCalls('seekTo', 'play'), [['seekTo', 12000], ['play']]);
    await p.close();
  });

  test('the time report: every 250 ms the place as it stands, a paused place kept fresh by the answers', async () => {
    const p = await readyPage({ clock: true });
    await loaded(p, 10);
    await p.clearBridge();
    // Step by step, so that the widget's answers arrive between the reports.
    for (let i = 0; i < 4; i++) await p.run(250);
    const times = (await p.bridge('onTime')).map(([, , cur, dur]) => [cur, dur]);
    assert.equal(times.length, 4);
    assert.deepEqual(times.at(-1), [10, 180]);
    await p.close();
  });
});

describe('volume and the mute owners', () => {
  test('volume 80 with duck 50 plays at 40; 0 while the priming holds, still 0 with the silence on after it; the pass only mutes', async () => {
    const p = await readyPage({ clock: true });
    await loaded(p, 5);
    await p.clearCalls();
    const page = (fn, ...args) => p.inStage(([f, a]) => window.broxStage[f](...a), [fn, args]);
    const volumes = async () => (await p.scCalls('setVolume')).map((c) => c[1]);
    await page('setVolumeP', 80);
    await page('setDuck', 50);
    assert.equal((await volumes()).at(-1), 40);
    await p.clearCalls();
    await page('muteP');
    await page('setDuck', 100); // kept for later, not heard while muted
    await page('quietP', true, 1);
    await p.run(3000);
    assert.deepEqual(await volumes(), [0, 0, 0, 0], 'the mute, the silence taking over, two passes');
    await page('quietP', false, 0);
    assert.equal((await volumes()).at(-1), 80);
    for (const bad of [NaN, Infinity, '50']) await page('setDuck', bad);
    await page('setVolumeP', 140);
    assert.equal((await volumes()).at(-1), 100, 'clamped; nonsense ignored');
    await p.close();
  });
});

describe('failures', () => {
  test('the widget\'s interface answered 404: "apiFailed" at once, and no ready', async () => {
    const p = await sc.open({ api: 'missing' });
    await p.page.waitForFunction(() => window.__sent.some((m) => m.m === 'apiFailed'));
    assert.deepEqual(await p.sent('apiFailed'), [{ m: 'apiFailed', why: 'the SoundCloud widget did not load' }]);
    await p.page.waitForTimeout(700);
    assert.deepEqual(await p.bridge('onReady'), []);
    await p.close();
  });

  test('the widget\'s error is 1000; a load it would not take is 1001', async () => {
    const p = await readyPage();
    await p.inStage(() => window.broxStage.loadVideo('https%3A%2F%2Fsoundcloud.com%2Fbroken', 0, 1));
    await p.until(() => window.__bridge.some((c) => c[0] === 'onError'));
    await p.inStage((id) => {
      window.__sc.refuseLoad = true;
      window.broxStage.loadVideo(id, 0, 2);
    }, TRACK);
    assert.deepEqual((await p.bridge('onError')).map((c) => c.slice(2)), [[1000], [1001]]);
    await p.close();
  });

  test('orders before the widget is ready are dropped', async () => {
    const p = await sc.open({ ready: false });
    await p.until(() => !!window.__sc);
    await p.inStage((id) => {
      window.broxStage.loadVideo(id, 3, 1);
      window.broxStage.seekTo(9);
      window.broxStage.play();
    }, TRACK);
    await (await p.widget()).evaluate(() => window.raiseReady());
    await p.until(() => window.broxStage.isReady());
    assert.deepEqual(await p.scCalls('load', 'seekTo', 'play'), []);
    assert.equal((await p.bridge('onReady')).length, 1);
    await p.close();
  });
});

describe('the glue', () => {
  const handle = (p, msg) => p.inStage((m) => window.broxPlayer.handle(m), msg);

  test('seek-only engine; "playerReady" without yt, "songStart" without nl; fewer record lines; wall told once per wall', async () => {
    const p = await sc.open({ glue: 'real' });
    await p.page.waitForFunction(() => window.__sent.some((m) => m.m === 'playerReady'));
    assert.deepEqual(await p.sent('playerReady'), [{ m: 'playerReady' }]);
    await handle(p, { m: 'sc', on: false });
    assert.equal(await p.inStage(() => window.broxPlayer.engine.scPage), true, '"sc" is not taken');

    await p.inStage(() => window.broxPlayer.engine.listener.onSongStart({ seq: 4, late: 12 }));
    assert.deepEqual(await p.sent('songStart'), [{ m: 'songStart', seq: 4, late: 12 }]);

    await p.inStage(() => {
      const say = (s) => window.broxPlayer.engine.listener.onDebugStatus(s);
      for (const s of ['🎯 on the mark', 'caught up 40 ms', '🎚 sound on', '🎚 fade 30%', '🛑 play() ignored', '🎯 on the mark']) say(s);
    });
    assert.deepEqual((await p.sent('log')).map((m) => [m.ch, m.line]), [['SYNC', '🎯 on the mark'], ['SYNC', '🎚 sound on']]);

    const NO_WALL = '🧲 this track has no picture — the wall does nothing on SoundCloud';
    for (const idx of [0, 0, -1, 0]) await handle(p, { m: 'wallView', idx, n: 2, sound: false });
    const wall = (await p.sent('log')).filter((m) => m.line === NO_WALL);
    assert.deepEqual(wall.map((m) => m.ch), ['PARTY', 'PARTY']);
    await p.close();
  });

  test('the volume message reaches the widget; the readings the main page takes', async () => {
    const p = await sc.open({ glue: 'real' });
    await p.page.waitForFunction(() => window.__sent.some((m) => m.m === 'playerReady'));
    await p.inStage((id) => window.broxStage.cueVideo(id, 2, 1), TRACK);
    await p.until(() => window.__sc.calls.some((c) => c[0] === 'seekTo'));
    await handle(p, { m: 'volume', pct: 35 });
    await handle(p, { m: 'standalone', videoId: 'abcdefghijk' });
    assert.equal((await p.scCalls('setVolume')).at(-1)[1], 35);
    assert.deepEqual(await p.inStage(() => ({
      file: 'playingFile' in window.broxPlayer,
      duck: window.broxPlayer.duckReadback(),
      pos: window.broxPlayer.currentPosMs(),
    })), { file: false, duck: '', pos: 2000 });
    assert.deepEqual(await p.scCalls('load').then((c) => c.length), 1, '"standalone" is not taken');
    await p.close();
  });
});

test('the page loads the same engine pieces as the video-site stage page, in the same order', () => {
  const pieces = (name) => {
    const files = [...readFileSync(join(WEB, name), 'utf8').matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]);
    return files.slice(files.indexOf('stage/songstart.js'), files.indexOf('stage/engine.js') + 1);
  };
  assert.deepEqual(pieces('scplayer.html'), pieces('player.html'));
});
