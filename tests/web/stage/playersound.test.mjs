// The stage page's sound on the fake video-site player: the volume anchor and the duck, the seek
// fade, the rate pick and the nudge closed on the player's rate events, the mute owners. What the
// page asked the player is read from the fake frame API's record, with the page clock's times.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { flightOf, stageSuite, stampRates } from '../player_site.mjs';

const stages = stageSuite();
const RATES = '0.25,0.5,0.75,1,1.25,1.5,1.75,2';

// A ready page on the stopped clock whose orders reach no player (the record keeps them).
async function quietPage() {
  const p = await stages.open({ clock: true });
  await p.until(() => window.__bridge.some((c) => c[0] === 'onReady'));
  await p.inStage(() => {
    window.__yt.post = () => {};
    window.__yt.calls.length = 0;
  });
  await p.clearBridge();
  return p;
}

// A ready page playing the click track in real time.
async function playingPage(options = {}) {
  const p = await stages.open(options);
  await p.until(() => window.__bridge.some((c) => c[0] === 'onReady'));
  await p.inStage(() => window.broxStage.loadVideo('abcdefghijk', 1, 1));
  await p.until(() => window.__yt.getPlayerState() === 1 && window.__yt.getCurrentTime() > 1.2);
  await p.inStage(() => { window.__yt.calls.length = 0; });
  await p.clearBridge();
  return p;
}

const stage = (p, fn, arg) => p.inStage(fn, arg);
const args = (calls) => calls.map(([, , ...a]) => (a.length === 1 ? a[0] : a));

describe('the volume anchor', () => {
  test('slider and duck combine; only a duck is re-asserted; what is not a number is ignored', async () => {
    const p = await quietPage();
    const cases = [
      // [order, value, the volume the player is given]
      ['setUserVol', 80, 80],
      ['setDuck', 50, 40],
      ['setDuck', 100, 80],
      ['setUserVol', 33.5, 34],
      ['setUserVol', 140, 100],
      ['setDuck', -5, 0],
      ['setDuck', 100, 100],
    ];
    for (const [order, value, want] of cases) {
      await stage(p, () => { window.__yt.calls.length = 0; });
      await stage(p, ([o, v]) => window.broxStage[o](v), [order, value]);
      assert.deepEqual(args(await p.ytCalls('setVolume')), [want], `${order}(${value})`);
    }
    for (const junk of ['50', NaN, null]) {
      await stage(p, () => { window.__yt.calls.length = 0; });
      await stage(p, (v) => window.broxStage.setDuck(v), junk);
      assert.deepEqual(await p.ytCalls('setVolume'), [], 'duck ' + junk);
    }
    await stage(p, () => window.broxStage.setUserVol(80));
    await stage(p, () => { window.__yt.calls.length = 0; });
    await p.run(3000);
    assert.deepEqual(await p.ytCalls('setVolume'), [], 'no duck: the slider alone is left alone');
    await stage(p, () => window.broxStage.setDuck(50));
    await stage(p, () => { window.__yt.calls.length = 0; });
    await p.run(3000);
    assert.deepEqual(args(await p.ytCalls('setVolume')), [40, 40], 'a duck every 1500 ms');
    assert.equal(await stage(p, () => window.broxStage.duckReadback().split(',')[0]), '40');
    await p.close();
  });
});

describe('the seek fade', () => {
  test('at anchor 80: 53, 27, 0 with the seek at 75 ms, up in eight steps, the exit at 300 ms', async () => {
    const p = await quietPage();
    await stage(p, () => window.broxStage.setUserVol(80));
    await stage(p, () => { window.__yt.calls.length = 0; window.__t0 = performance.now(); });
    await stage(p, () => window.broxStage.fadeSeek(42.5));
    await p.run(1000);
    const t0 = await stage(p, () => window.__t0);
    const seen = (await p.ytCalls('setVolume', 'seekTo')).map(([n, at, ...a]) => [Math.round(at - t0), n === 'seekTo' ? 'seek ' + a[0] : a[0]]);
    assert.deepEqual(seen, [
      [25, 53], [50, 27], [75, 0], [75, 'seek 42.5'],
      [100, 10], [125, 20], [150, 30], [175, 40], [200, 50], [225, 60], [250, 70], [275, 80], [300, 80],
    ]);
    assert.ok((await p.bridge('onPosReset')).length >= 1, 'the seek resets positions');
    await p.close();
  });

  test('three fades 100 ms apart re-aim the first and end on the anchor; a slider move lands the ramp', async () => {
    const p = await quietPage();
    await stage(p, () => window.broxStage.setUserVol(80));
    await stage(p, () => { window.__yt.calls.length = 0; });
    for (const sec of [10, 20, 30]) {
      await stage(p, (s) => window.broxStage.fadeSeek(s), sec);
      await p.run(100);
    }
    await stage(p, () => window.broxStage.setUserVol(60));
    await p.run(1000);
    const vols = args(await p.ytCalls('setVolume'));
    assert.equal(vols.at(-1), 60);
    assert.ok(!vols.slice(3).includes(0), 'one dip only: ' + vols.join(' '));
    assert.deepEqual(args(await p.ytCalls('seekTo')).map((a) => a[0]), [10, 20, 30]);
    const lines = (await p.bridge('onMergeState')).map((c) => c[2]);
    assert.deepEqual(lines, ['fade coalesced -> 20.00 (vol held at 80)', 'fade coalesced -> 30.00 (vol held at 80)']);
    await p.close();
  });
});

describe('the rate nudge', () => {
  test('the rate pick: +35 ms 1.05, -90 ms 0.85, +200 ms 1.25; each replaced nudge reports given up under its own id', async () => {
    const p = await quietPage();
    await stage(p, () => { window.__yt.info.currentTime = 5; });
    const picks = [[35, 1.05], [-90, 0.85], [200, 1.25], [-400, 0.75]];
    for (const [i, [gain]] of picks.entries()) await stage(p, ([g, id]) => window.broxStage.rateNudge(g, id), [gain, 'f' + i]);
    const rates = args(await p.ytCalls('setPlaybackRate'));
    assert.deepEqual(rates, [1.05, 1, 0.85, 1, 1.25, 1, 0.75]);
    const done = (await p.bridge('onNudgeDone')).map(([, , , , gaveUp, id]) => [gaveUp, id]);
    assert.deepEqual(done, [[1, 'f0'], [1, 'f1'], [1, 'f2']]);
    await p.close();
  });

  test('+35 ms on a player that honours fine rates: 1.05, closed on its events, done with the event-clock gain', async () => {
    // The page runs on the real clock here. A busy machine may hold the player's rate event back
    // past the probe's 700 ms or the revert's 600 ms wait: such a flight was not measured on the
    // event clock, and a fresh page nudges again. What is asserted is what the page promises
    // whatever the load: the revert asked once the hold and the player's latency make 35 ms, at
    // the first tick after, and the gain reported the one between the player's own events.
    for (let attempt = 1; ; attempt++) {
      const p = await playingPage();
      await stampRates(p);
      await stage(p, () => {
        // The longest a 25 ms timer of this page waited, as the page's own tick would.
        window.__gap = { last: performance.now(), max: 0 };
        window.__gapTimer = setInterval(() => {
          const t = performance.now();
          window.__gap.max = Math.max(window.__gap.max, t - window.__gap.last);
          window.__gap.last = t;
        }, 25);
      });
      await stage(p, () => window.broxStage.rateNudge(35, 'n1'));
      await p.until(() => window.__bridge.some((c) => c[0] === 'onNudgeDone'), undefined, 8000);
      const gap = await stage(p, () => { clearInterval(window.__gapTimer); return window.__gap.max; });
      const { asked, on, off } = await flightOf(p);
      const measured = on && off && asked.length === 2 && on[0] - asked[0][1] < 700 && off[0] - asked[1][1] < 600;
      if (!measured && attempt < 3) {
        await p.close();
        continue;
      }
      assert.deepEqual((await p.bridge('onRateInfo')).map(([, , ...a]) => a), [[RATES, 1]]);
      assert.deepEqual(args(asked), [1.05, 1]);
      const [[, , delivered, took, gaveUp, id, moved]] = await p.bridge('onNudgeDone');
      assert.deepEqual([gaveUp, id], [0, 'n1']);
      assert.ok(on && off, 'the player raised no rate event for the speed-up or the revert: ' + JSON.stringify(await p.inStage(() => window.__rates)));
      const [ask, revert] = [asked[0][1], asked[1][1]];
      assert.ok(revert - ask >= 699.9, 'the revert was asked ' + (revert - ask) + ' ms after the speed-up');
      assert.ok(revert - ask <= 700 + gap + 25, `the revert was asked ${revert - ask} ms after the speed-up, ticks ${gap} ms apart`);
      assert.ok(Math.abs(delivered - (off[0] - on[0]) * 0.05) <= 1, `delivered ${delivered}, held ${off[0] - on[0]} ms`);
      assert.ok(Math.abs(took - (off[0] - ask)) <= 2, `took ${took}, ${off[0] - ask} ms from the ask to the revert's event`);
      assert.ok(Number.isInteger(moved));
      await p.close();
      return;
    }
  });

  test('a player that rounds 1.05 away: the probe fails at 700 ms, 1.25 from then on, 0.75 at once for the page\'s life', async () => {
    const p = await playingPage({ fine: false });
    await stage(p, () => window.broxStage.rateNudge(35, 'a'));
    await p.until(() => window.__bridge.some((c) => c[0] === 'onNudgeDone'), undefined, 8000);
    assert.deepEqual((await p.bridge('onRateInfo')).map(([, , ...a]) => a), [[RATES, 0]]);
    const [probe, fallback] = await p.ytCalls('setPlaybackRate');
    assert.deepEqual([probe[2], fallback[2]], [1.05, 1.25]);
    assert.ok(fallback[1] - probe[1] >= 700 && fallback[1] - probe[1] < 900, 'probe failed after ' + (fallback[1] - probe[1]));
    assert.equal((await p.bridge('onNudgeDone'))[0][4], 0);
    await stage(p, () => { window.__yt.calls.length = 0; });
    await stage(p, () => window.broxStage.rateNudge(-20, 'b'));
    await p.until(() => window.__bridge.filter((c) => c[0] === 'onNudgeDone').length === 2, undefined, 8000);
    assert.equal(args(await p.ytCalls('setPlaybackRate'))[0], 0.75);
    assert.equal((await p.bridge('onRateInfo')).length, 1, 'probed once per page');
    await p.close();
  });

  test('while the probe waits for a rate event, a refresh of the player\'s stale time is no gain', async () => {
    const p = await quietPage();
    await stage(p, () => { window.__yt.info.currentTime = 5; });
    await stage(p, () => window.broxStage.rateNudge(35, 'p'));
    // The cached time was a refresh behind when the nudge began; the next refresh jumps 300 ms.
    await p.run(25);
    await stage(p, () => { window.__yt.info.currentTime = 5.3; });
    await p.run(650);
    assert.deepEqual(await p.bridge('onNudgeDone', 'onRateInfo'), []);
    await p.run(100);
    assert.deepEqual((await p.bridge('onRateInfo')).map(([, , ...a]) => a), [[RATES, 0]]);
    assert.deepEqual(args(await p.ytCalls('setPlaybackRate')), [1.05, 1.25]);
    await p.close();
  });

  test('a fade during a nudge: the nudge reports given up before the fade\'s first step', async () => {
    const p = await quietPage();
    await stage(p, () => { window.__yt.info.currentTime = 5; });
    await stage(p, () => window.broxStage.rateNudge(60, 'x'));
    await stage(p, () => window.broxStage.fadeSeek(9));
    const done = await p.bridge('onNudgeDone');
    assert.deepEqual(done.map(([, , , , gaveUp, id]) => [gaveUp, id]), [[1, 'x']]);
    assert.deepEqual(args(await p.ytCalls('setPlaybackRate')), [1.1, 1]);
    assert.deepEqual(await p.ytCalls('setVolume'), [], 'the fade had not begun');
    await p.close();
  });
});

describe('the mute owners', () => {
  const mutes = (p) => p.ytCalls('mute', 'unMute').then((c) => c.map((x) => x[0]));

  test('the priming hands over to the silence in one step: the player never un-mutes between', async () => {
    const p = await quietPage();
    await stage(p, () => window.broxStage.muteP());
    await stage(p, () => window.broxStage.quietP(1, 1));
    await p.run(3000);
    await stage(p, () => window.broxStage.quietP(0, 0));
    const seen = await mutes(p);
    assert.ok(!seen.slice(0, -1).includes('unMute'), seen.join(' '));
    assert.equal(seen.at(-1), 'unMute');
    await p.close();
  });

  test('a wall panel\'s silence outlives the priming; leaving the wall un-mutes only when no other owner holds', async () => {
    const p = await quietPage();
    const wall = (index, sound) => stage(p, ([i, s]) => window.broxStage.mergeView(i, 2, 0, 0, 3840, 0, s), [index, sound]);
    await stage(p, () => window.broxStage.muteP());
    await wall(1, false);
    await stage(p, () => window.broxStage.unmuteP());
    await p.run(1500);
    assert.ok(!(await mutes(p)).includes('unMute'));
    await stage(p, () => window.broxStage.quietP(1, 0));
    await wall(-1, false);
    await p.run(1500);
    assert.ok(!(await mutes(p)).includes('unMute'), 'the silence still holds');
    await stage(p, () => window.broxStage.quietP(0, 0));
    assert.equal((await mutes(p)).at(-1), 'unMute');
    await p.close();
  });

  test('the DJ console\'s shadow holds the mute only while the party\'s song is a file', async () => {
    const p = await quietPage();
    await stage(p, () => window.broxStage.djcShadowP(true));
    assert.deepEqual(await mutes(p), ['unMute'], 'a video-site song stays heard');
    await stage(p, () => window.broxStage.loadVideo('f:a1', 0, 2));
    await stage(p, () => window.broxStage.djcShadowP(false));
    await stage(p, () => window.broxStage.djcShadowP(true));
    const lines = (await p.sent('log')).map((m) => m.line).filter((l) => l.startsWith('🎛'));
    assert.equal(lines.length, 3);
    await p.close();
  });
});
