// The stage page with the video site's player: readiness, the facade's events, position reports,
// the shield and the throttled record path. The video site is the fake under its own host name;
// the page's Bridge records every call.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OTHER_HOST, VIDEO_HOST, stageSuite } from '../player_site.mjs';

const stages = stageSuite();
const names = (calls) => calls.map((c) => c[0]);
const READY_WITHOUT = "🎬 this PC's player page is ready without YouTube's player (YouTube's player not ready in 5 s): files and films play";

describe('readiness', () => {
  test('a player that never gets ready: at 5 s the page is ready without it, said once; its late ready sends "ytReady" once', async () => {
    const p = await stages.open({ ready: false, clock: true });
    await p.run(4000);
    assert.deepEqual(await p.bridge('onReady'), []);
    await p.run(2000);
    const said = await p.bridge('onReady');
    assert.equal(said.length, 1);
    assert.equal(said[0][1] - (await p.inStage(() => window.__gluedAt)), 5000);
    assert.deepEqual((await p.sent('log')).map((m) => [m.ch, m.line]), [['PARTY', READY_WITHOUT]]);
    await p.run(10000);
    assert.equal((await p.bridge('onReady')).length, 1);
    assert.deepEqual(await p.sent('ytReady'), []);
    const embed = await p.embed();
    await embed.evaluate(() => window.raiseReady());
    await p.page.waitForFunction(() => window.__sent.some((m) => m.m === 'ytReady'));
    await p.page.waitForTimeout(200);
    assert.equal((await p.sent('ytReady')).length, 1);
    assert.equal((await p.bridge('onReady')).length, 1);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a frame API answered 404: "apiFailed" at once, then ready without the player', async () => {
    const p = await stages.open({ api: 'missing', clock: true });
    await p.until(() => window.__bridge.some((c) => c[0] === 'onReady'));
    assert.deepEqual((await p.sent('apiFailed')).map(({ at, ...m }) => m), [{ m: 'apiFailed', why: 'iframe_api did not load' }]);
    assert.deepEqual((await p.sent('log')).map((m) => m.line),
      ["🎬 this PC's player page is ready without YouTube's player (its script did not load): files and films play"]);
    await p.run(6000);
    assert.equal((await p.bridge('onReady')).length, 1, 'the 5 s fallback says nothing more');
    await p.close();
  });

  test('a video-site load after the fallback waits for the player; a second replaces it; the ready starts it', async () => {
    const p = await stages.open({ ready: false, clock: true });
    await p.run(5000);
    await p.inStage(() => {
      window.broxStage.loadVideo('aaaaaaaaaaa', 10, 1);
      window.broxStage.loadVideo('bbbbbbbbbbb', 20, 2);
    });
    assert.deepEqual(await p.ytCalls('loadVideoById'), []);
    await (await p.embed()).evaluate(() => window.raiseReady());
    await p.until(() => window.__yt.calls.some((c) => c[0] === 'loadVideoById'));
    assert.deepEqual((await p.ytCalls('loadVideoById')).map(([n, , ...a]) => [n, ...a]), [['loadVideoById', 'bbbbbbbbbbb', 20]]);
    await p.close();
  });

  test('the frame\'s own glue: "playerReady" says whether the video site\'s player is there', async () => {
    for (const [api, yt] of [['missing', false], ['ok', true]]) {
      const p = await stages.open({ api, glue: 'real' });
      await p.page.waitForFunction(() => window.__sent.some((m) => m.m === 'playerReady'));
      assert.deepEqual((await p.sent('playerReady')).map((m) => m.yt), [yt], 'frame API ' + api);
      await p.close();
    }
  });

  test('the frame\'s own glue hands the volume, the wall\'s view and the console\'s shadow to the page', async () => {
    const p = await stages.open({ glue: 'real' });
    await p.until(() => window.__yt && window.__yt.calls.some((c) => c[0] === 'unMute'));
    await p.inStage(() => { window.__yt.calls.length = 0; });
    const handle = (m) => p.inStage((msg) => window.broxPlayer.handle(msg), m);
    await handle({ m: 'volume', pct: 55 });
    await handle({ m: 'wallView', idx: 0, n: 2, dx: 0, dy: 0, wallW: 3840, seam: 0, sound: false });
    await handle({ m: 'wallView', idx: -1, n: 0, sound: true });
    await handle({ m: 'djcShadow', on: true });
    // The shadow holds no mute over a video-site song: the owners are applied and it stays heard.
    assert.deepEqual((await p.ytCalls()).map(([n, , ...a]) => [n, ...a]), [['setVolume', 55], ['mute'], ['unMute'], ['unMute']]);
    assert.equal((await p.sent('log')).filter((m) => m.line.startsWith('🎛')).length, 1);
    await p.close();
  });
});

describe('the player\'s events', () => {
  test('a load: states, the id it plays, its title and quality once each, time and buffer reports', async () => {
    const p = await stages.open();
    await p.until(() => window.__bridge.some((c) => c[0] === 'onReady'));
    await p.clearBridge();
    await p.inStage(() => window.broxStage.loadVideo('abcdefghijk', 2, 7));
    await p.until(() => window.__bridge.filter((c) => c[0] === 'onBuffered' && c[2] > 0).length >= 2);
    const calls = await p.bridge('onState', 'onPlayingId', 'onVideoTitle', 'onQuality', 'onPosReset');
    const seen = calls.map(([n, , ...a]) => [n, ...a]);
    assert.deepEqual(seen[0], ['onPosReset']);
    assert.ok(seen.some((c) => c[0] === 'onState' && c[1] === 1));
    assert.deepEqual(seen.filter((c) => c[0] === 'onPlayingId'), [['onPlayingId', 'abcdefghijk']]);
    assert.deepEqual(seen.filter((c) => c[0] === 'onVideoTitle'), [['onVideoTitle', 'abcdefghijk', 'Click track abcdefghijk']]);
    assert.deepEqual(seen.filter((c) => c[0] === 'onQuality').map((c) => c[1]).filter((q) => q !== ''), ['hd720']);
    const times = await p.bridge('onTime');
    const last = times.at(-1);
    assert.ok(last[2] >= 2 && last[3] === 60, 'time ' + JSON.stringify(last));
    assert.ok(times.length >= 5);
    await p.close();
  });

  test('an error names the id the player says it is about', async () => {
    const p = await stages.open();
    await p.until(() => window.__bridge.some((c) => c[0] === 'onReady'));
    await p.inStage(() => window.broxStage.loadVideo('broken12345', 0, 3));
    await p.until(() => window.__bridge.some((c) => c[0] === 'onErrorFor'));
    assert.deepEqual((await p.bridge('onErrorFor')).map(([n, , ...a]) => a), [[150, 'broken12345']]);
    await p.close();
  });
});

describe('position reports', () => {
  // Pushes as the player frame posts them; the page's own edge poll reads a fixed value.
  const push = (embed, sec) => embed.evaluate((s) => parent.postMessage(JSON.stringify({ event: 'infoDelivery', info: { currentTime: s } }), '*'), sec);

  async function quietPage() {
    const p = await stages.open({ clock: true });
    await p.until(() => window.__bridge.some((c) => c[0] === 'onReady'));
    await p.inStage(() => {
      window.__yt.post = () => {}; // orders reach no player, so nothing but the test's posts arrive
      window.__yt.getCurrentTime = () => window.__edge;
      window.__edge = undefined;
    });
    await p.run(500);
    await p.clearBridge();
    return p;
  }
  const positions = (p) => p.bridge('onPos').then((c) => c.map(([, , ms, src]) => [ms, src]));

  test('two readings 50 ms apart report once; a reset between them does not reopen the gate', async () => {
    const p = await quietPage();
    const embed = await p.embed();
    for (const resetBetween of [false, true]) {
      await push(embed, 1);
      await p.until(() => window.__bridge.some((c) => c[0] === 'onPos'));
      await p.run(50);
      if (resetBetween) await p.inStage(() => window.broxStage.seekTo(3));
      await push(embed, 1.05);
      await p.page.waitForTimeout(300);
      assert.deepEqual(await positions(p), [[1000, 1]], resetBetween ? 'with a reset' : 'without');
      await p.run(100);
      await push(embed, 1.2);
      await p.until(() => window.__bridge.filter((c) => c[0] === 'onPos').length === 2);
      assert.deepEqual(await positions(p), [[1000, 1], [1200, 1]]);
      await p.run(100);
      await p.clearBridge();
    }
    await p.close();
  });

  test('the edge reports a value once, again after a reset; never inside the 80 ms gate', async () => {
    const p = await quietPage();
    await p.inStage(() => { window.__edge = 2.0004; });
    await p.run(40);
    await p.run(200);
    assert.deepEqual(await positions(p), [[2000, 2]]);
    await p.inStage(() => window.broxStage.seekTo(2));
    await p.run(40);
    assert.deepEqual(await positions(p), [[2000, 2], [2000, 2]]);
    // 40 ms after a report the next value is dropped, not delayed; 80 ms after, it goes.
    await p.inStage(() => { window.__edge = 2.5; });
    await p.run(40);
    await p.inStage(() => { window.__edge = 2.6; });
    await p.run(40);
    await p.run(200);
    assert.deepEqual(await positions(p), [[2000, 2], [2000, 2], [2600, 2]]);
    const at = (await p.bridge('onPos')).map((c) => c[1]);
    for (let i = 1; i < at.length; i++) assert.ok(at[i] - at[i - 1] >= 80, 'reports ' + at.join(', '));
    await p.close();
  });

  test('"infoDelivery" counts only from the player frame, and not while the video element plays', async () => {
    const p = await stages.open();
    await p.until(() => window.__bridge.some((c) => c[0] === 'onReady'));
    // The page's own edge poll reads nothing, so that no reading of it takes the pushes' gate.
    await p.inStage(() => {
      window.__yt.post = () => {};
      window.__yt.getCurrentTime = () => undefined;
    });
    for (const origin of [OTHER_HOST, VIDEO_HOST]) {
      await p.page.evaluate((src) => {
        const f = document.createElement('iframe');
        f.src = src + '/poster.html';
        document.body.appendChild(f);
      }, origin);
    }
    const posters = async () => {
      for (;;) {
        const fs = p.page.frames().filter((f) => f.url().endsWith('/poster.html'));
        if (fs.length === 2 && (await Promise.all(fs.map((f) => f.evaluate(() => !!window.postToStage).catch(() => false)))).every(Boolean)) return fs;
        await p.page.waitForTimeout(20);
      }
    };
    const info = (s) => JSON.stringify({ event: 'infoDelivery', info: { currentTime: s } });
    for (const [i, f] of (await posters()).entries()) {
      await f.evaluate((text) => window.postToStage(text), info(40 + i));
    }
    const embed = await p.embed();
    await p.page.waitForTimeout(200);
    await embed.evaluate((text) => parent.postMessage(text, '*'), info(50));
    await p.until(() => window.__bridge.some((c) => c[0] === 'onPos' && c[2] === 50000));
    await p.page.waitForTimeout(200);
    const pushed = (await p.bridge('onPos')).filter((c) => c[3] === 1).map((c) => c[2]);
    assert.deepEqual(pushed.filter((ms) => ms !== 0), [50000]);
    // A film plays: the stopped frame's numbers are not the film's.
    await p.inStage(() => window.broxStage.loadVideo('u:https%3A%2F%2Fexample.org%2Ffilm.mp4', 0, 4));
    await p.page.waitForTimeout(200);
    await embed.evaluate((text) => parent.postMessage(text, '*'), info(60));
    await p.page.waitForTimeout(300);
    assert.ok(!(await p.bridge('onPos')).some((c) => c[2] === 60000));
    await p.close();
  });
});

describe('the shield and the record path', () => {
  test('a lift nobody lowers blocks again after 1500 ms', async () => {
    const p = await stages.open({ clock: true });
    const blocks = () => p.inStage(() => document.elementFromPoint(100, 100) === document.getElementById('shield'));
    assert.equal(await blocks(), true);
    await p.inStage(() => window.broxStage.shieldLift(true));
    assert.equal(await blocks(), false);
    await p.run(1499);
    assert.equal(await blocks(), false);
    await p.run(1);
    assert.equal(await blocks(), true);
    await p.close();
  });

  test('ten wall lines within 300 ms: the first at once, the last 450 ms after the second', async () => {
    const p = await stages.open({ clock: true });
    await p.clearBridge();
    for (let i = 1; i <= 10; i++) {
      await p.inStage((n) => window.broxStage.mergeState('wall line ' + n), i);
      await p.run(30);
    }
    await p.run(1000);
    const lines = await p.bridge('onMergeState');
    assert.deepEqual(lines.map((c) => c[2]), ['wall line 1', 'wall line 10']);
    assert.equal(lines[1][1] - lines[0][1], 30 + 450);
    await p.close();
  });
});

describe('the standalone play', () => {
  test('a play refused with sound goes muted at the second miss; a touch brings the sound back', async () => {
    const p = await stages.open({ refuse: true });
    await p.until(() => window.__bridge.some((c) => c[0] === 'onReady'));
    await p.inStage(() => window.broxStage.autoPlay('abcdefghijk', 0));
    await p.until(() => window.__bridge.some((c) => c[0] === 'onAutoPlaying'));
    assert.deepEqual(names(await p.bridge('onAutoMuted', 'onAutoPlaying', 'onAutoUnmuted')), ['onAutoMuted', 'onAutoPlaying']);
    const [muted] = await p.ytCalls('mute');
    const [loaded] = await p.ytCalls('loadVideoById');
    assert.ok(muted[1] - loaded[1] >= 1150 && muted[1] - loaded[1] < 1600, 'muted after ' + (muted[1] - loaded[1]));
    await p.stage.click('#shield');
    await p.until(() => window.__bridge.some((c) => c[0] === 'onAutoUnmuted'));
    assert.ok((await p.ytCalls('unMute')).some((c) => c[1] > muted[1]), 'the touch un-mutes');
    await p.close();
  });


  test('a play that takes says so; a party order afterwards ends it', async () => {
    const p = await stages.open();
    await p.until(() => window.__bridge.some((c) => c[0] === 'onReady'));
    await p.inStage(() => window.broxStage.autoPlay('abcdefghijk', 0));
    await p.until(() => window.__bridge.some((c) => c[0] === 'onAutoPlaying'));
    assert.deepEqual(names(await p.bridge('onAutoMuted', 'onAutoPlaying')), ['onAutoPlaying']);
    assert.equal(await p.inStage(() => window.broxStage.standalone()), true);
    await p.inStage(() => window.broxStage.pause());
    assert.equal(await p.inStage(() => window.broxStage.standalone()), false);
    await p.close();
  });
});
