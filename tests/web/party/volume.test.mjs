// The volume controls: the keys and the slider move the party's volume while this PC holds the
// deck, paced and gridded; the rest lift reaches only the player.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, party } from '../harness.mjs';

const pages = pageSuite();

// A page in a party, hosting and holding the deck unless told otherwise; its own level is 80.
const inParty = pages.inParty;

// What this section sends; other sections' messages are left out.
const OURS = new Set(['volumeStep', 'volumeTo', 'setVolume', 'volume', 'setVolKeys']);
async function ours(p) {
  return (await p.sent()).filter((m) => OURS.has(m.m));
}

async function steps(p) {
  return (await p.sentNamed('volumeStep')).map((m) => m.dir);
}

describe('the volume keys', () => {
  test('steps go out one per 150 ms, at most 8 waiting, and a held key does not pile up', async () => {
    const p = await inParty({ partyVol: 60 });
    for (let i = 0; i < 12; i++) await p.page.keyboard.press('AudioVolumeUp');
    assert.deepEqual(await steps(p), [1], 'the first at once');
    await p.page.clock.runFor(149);
    assert.deepEqual(await steps(p), [1]);
    await p.page.clock.runFor(1);
    assert.deepEqual(await steps(p), [1, 1]);
    await p.page.clock.runFor(1050);
    assert.deepEqual(await steps(p), Array(9).fill(1), 'the first and 8 that waited');
    await p.page.clock.runFor(1000);
    assert.deepEqual(await steps(p), Array(9).fill(1));
    assert.deepEqual(await p.toasts(), ['📢 Party volume 100'], 'one toast, predicted, updated in place');
    await p.page.clock.runFor(600);
    assert.deepEqual(await p.toasts(), [], 'gone 1600 ms after the last step');

    await p.clearSent();
    await p.page.keyboard.down('ArrowDown');
    await p.page.keyboard.down('ArrowDown'); // a repeat within 150 ms: dropped
    await p.page.clock.runFor(200);
    await p.page.keyboard.down('ArrowDown'); // a repeat with nothing waiting: a step
    await p.page.keyboard.up('ArrowDown');
    await p.page.clock.runFor(500);
    assert.deepEqual(await steps(p), [-1, -1]);
    await p.close();
  });

  test('the window\'s report of a key the page saw within 250 ms counts once', async () => {
    const p = await inParty({ partyVol: 60 });
    await p.page.keyboard.press('AudioVolumeDown');
    await p.page.clock.runFor(100);
    await p.rx({ m: 'volKey', dir: -1 }); // the same press
    await p.rx({ m: 'volKey', dir: 1 }); // the other key: its own press
    await p.page.clock.runFor(1000);
    assert.deepEqual(await steps(p), [-1, 1]);
    await p.page.clock.runFor(300);
    await p.rx({ m: 'volKey', dir: -1 }); // long after the page's own
    await p.page.clock.runFor(300);
    assert.deepEqual(await steps(p), [-1, 1, -1]);
    await p.close();
  });

  test('outside the gate the arrows move this PC\'s level and the volume keys are not taken', async () => {
    const cases = [
      ['keys given back to this PC', { volKeys: false }],
      ['the deck elsewhere', { djId: 'a1b2c3' }],
      ['a member whose line is down', { role: 2, connected: false }],
    ];
    for (const [what, over] of cases) {
      const p = await inParty(over);
      await p.page.keyboard.press('ArrowUp');
      await p.page.clock.runFor(400);
      assert.deepEqual(await ours(p), [{ m: 'setVolume', pct: 85 }], what);
      await p.clearSent();
      await p.rx({ m: 'volKey', dir: 1 });
      const taken = await p.page.evaluate(() => {
        const e = new KeyboardEvent('keydown', { key: 'AudioVolumeUp', cancelable: true });
        window.dispatchEvent(e);
        return e.defaultPrevented;
      });
      await p.page.clock.runFor(400);
      assert.equal(taken, false, what);
      assert.deepEqual(await ours(p), [], what);
      await p.close();
    }
  });
});

// Moves the slider's hand to v (input), or lets go there (change).
async function slide(p, v, letGo = false) {
  await p.page.evaluate(([value, done]) => {
    const s = document.querySelector('#volumeSlot input[type=range]');
    s.value = String(value);
    s.dispatchEvent(new Event(done ? 'change' : 'input'));
  }, [v, letGo]);
}

describe('the volume slider', () => {
  test('moves the party\'s volume on a grid of 7 points, paced, with the ends always sent', async () => {
    const p = await inParty({ partyVol: 50 });
    assert.equal(await p.page.inputValue('#volumeSlot input[type=range]'), '50', 'shows the party\'s volume');
    const moves = [
      // [ms since the previous move, hand, let go, what goes out]
      [0, 53, false, []], // 3 points: not a whole step
      [0, 57, false, [57]],
      [50, 66, false, []], // within 150 ms of the last
      [150, 66, false, [64]], // 57 + 7
      [0, 66, true, []], // let go 2 from 64
      [200, 45, false, [50]], // a new hand, from this PC's unechoed 64: two whole steps down
      [0, 41, true, [41]], // let go 9 away
      [200, 0, false, [0]], // an end, at once
      [0, 100, true, [100]],
    ];
    for (const [ms, hand, letGo, want] of moves) {
      await p.page.clock.runFor(ms);
      await p.clearSent();
      await slide(p, hand, letGo);
      assert.deepEqual((await p.sentNamed('volumeTo')).map((m) => m.pct), want, 'hand at ' + hand);
    }
    await p.close();
  });

  test('with no party volume yet, this PC\'s level becomes the first on release', async () => {
    const p = await inParty({ partyVol: -1 });
    await slide(p, 30);
    await p.page.clock.runFor(500);
    assert.deepEqual(await ours(p), [], 'nothing while the hand moves');
    await slide(p, 35, true);
    assert.deepEqual(await ours(p), [{ m: 'setVolume', pct: 35 }, { m: 'volume', pct: 35 }]);
    await p.close();
  });

  test('the switch beside it gives the keys to this PC or the party', async () => {
    const p = await inParty();
    await p.page.click('#volumeSlot .vol-keys');
    await p.rx(party({ volKeys: false }));
    assert.equal(await p.text('#volumeSlot .vol-keys'), '💻');
    await p.page.click('#volumeSlot .vol-keys');
    assert.deepEqual(await ours(p), [{ m: 'setVolKeys', on: false }, { m: 'setVolKeys', on: true }]);
    await p.rx(party({ djId: 'a1b2c3' }));
    assert.equal(await p.visible('#volumeSlot .vol-keys'), false, 'only for the deck holder');
    await p.close();
  });
});

describe('the rest lift', () => {
  test('raises the player over this PC\'s level, never on the slider, and goes when the level moves', async () => {
    const p = await inParty();
    await p.page.evaluate(() => {
      window.__player = [];
      document.getElementById('stage').contentWindow.broxPlayer = { handle: (m) => window.__player.push(m) };
    });
    const player = () => p.page.evaluate(() => window.__player.filter((m) => m.m === 'volume').map((m) => m.pct));
    await p.rx({ m: 'restLift', pct: 10 });
    await p.rx({ m: 'restLift', pct: 30 });
    assert.deepEqual(await player(), [90, 100], '80 + 10, then at most 100');
    assert.equal(await p.page.inputValue('#volumeSlot input[type=range]'), '80');

    await p.page.keyboard.press('m'); // own level to 0
    await p.rx({ m: 'restLift', pct: 10 }); // silence stays silence
    assert.deepEqual(await player(), [90, 100, 0]);
    await p.page.keyboard.press('m'); // back to 100: the lift is dropped at once
    await p.rx({ m: 'restLift', pct: 0 });
    await p.page.clock.runFor(400);
    assert.deepEqual(await player(), [90, 100, 0, 100]);
    assert.deepEqual(await ours(p), [{ m: 'setVolume', pct: 100 }], 'saved once, 300 ms after the last move, without the lift');
    await p.close();
  });
});
