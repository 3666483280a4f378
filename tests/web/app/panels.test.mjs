// Panels keep their controls under the pointer: pressing a button in the sync panel, or a row's
// button on the tuning desk, moves no other button, so the next click lands where it was aimed;
// in the sync panel that holds too while this PC's timing lines come and go.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, SONG, pageSuite, party } from '../harness.mjs';

const pages = pageSuite();

// The boxes of the buttons in `scope` that a person can see, each named by its classes (a held
// one's too) and its place among its kind.
const buttonBoxes = (p, scope) => p.page.$$eval(scope + ' button', (els) => {
  const seen = {};
  return els.filter((e) => e.checkVisibility({ visibilityProperty: true })).map((e) => {
    const kind = [...e.classList].filter((c) => c !== 'held').join(' ');
    seen[kind] = (seen[kind] || 0) + 1;
    const r = e.getBoundingClientRect();
    return { name: kind + ' #' + seen[kind], x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) };
  });
});

// The buttons found both before and after whose box changed.
function moved(before, after) {
  const now = new Map(after.map((b) => [b.name, b]));
  return before.filter((b) => now.has(b.name) && JSON.stringify(now.get(b.name)) !== JSON.stringify(b))
    .map((b) => b.name + ' ' + JSON.stringify(b) + ' → ' + JSON.stringify(now.get(b.name)));
}

describe('the sync panel', () => {
  test('no button moves when one is pressed, nor when the lines a press brings come and go', async () => {
    const p = await pages.open({
      clock: true,
      before: `navigator.mediaDevices.enumerateDevices = async () => [{ kind: 'audioinput', deviceId: 'm', label: '' }];`,
    });
    // Tall enough that the whole panel shows without scrolling.
    await p.page.setViewportSize({ width: 1180, height: 1400 });
    for (const msg of [INIT, party(), { m: 'state', state: SONG }]) await p.rx(msg);
    await p.page.click('#btnSync');

    const held = { m: 'ear', set: true, ms: -10, locked: true };
    // [the button pressed, how long the clock then runs, what the native side says then, what
    // must show afterwards]
    const presses = [
      ['.sync-live', 0, [], []],
      ['.tune-step >> nth=0', 0, [], []],
      ['.tune-step >> nth=3', 0, [], []],
      // The hold that follows the last press, and the way back that the native side's answer
      // brings.
      ['.tune-step >> nth=3', 1200, [held], ['.tune-status', '.tune-release', '.tune-putback']],
      ['.sync-restart', 0, [], []],
      ['.sync-mic', 0, [{ m: 'micEnabled', on: true }], []],
      ['.sync-beep', 0, [{ m: 'beep', on: true }], []],
      ['.tune-release', 0, [], []],
      ['.tune-right', 0, [held], ['.tune-status', '.tune-release']],
      // The song ends just after: "Sounds right" then asks for music.
      ['.tune-reset', 0, [{ m: 'state', state: { ...SONG, videoId: '' } }], []],
      ['.tune-right', 0, [], ['.tune-status']],
      // This PC's audio path is first measured just after.
      ['.ear-slow', 0, [{ m: 'audioPath', ms: 42 }], ['.ear-chip', '.tune-path']],
      ['.ear-chip', 0, [], []],
    ];
    for (const [sel, ms, answers, shows] of presses) {
      const before = await buttonBoxes(p, '.sheet');
      await p.page.click('.sheet ' + sel);
      if (ms) await p.page.clock.runFor(ms);
      for (const answer of answers) await p.rx(answer);
      const after = await buttonBoxes(p, '.sheet');
      for (const line of shows) assert.ok(await p.page.isVisible('.sheet ' + line), sel + ' brings ' + line);
      assert.deepEqual(moved(before, after), [], sel);
    }
    // The room kept for what is not shown now is empty to the eye and to a screen reader alike.
    const timing = p.page.locator('.own-timing');
    const [read, seen] = [await timing.ariaSnapshot(), await timing.innerText()];
    for (const gone of ['Let the auto-tuner take over again', "Click to go back to the party's timing", '🔒 held — the auto-tuner']) {
      assert.ok(!read.includes(gone) && !seen.includes(gone), gone);
    }
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('in a narrow window, the stepper stays as the line above it says earlier, later or neither', async () => {
    const p = await pages.inParty({}, { m: 'init', ...INIT, lang: 'ru' }, { m: 'state', state: SONG });
    // The Russian for "plays 5 ms earlier" takes two lines here, the wire's line one.
    await p.page.setViewportSize({ width: 400, height: 1400 });
    await p.page.click('#btnSync');
    const heads = [];
    for (const sel of ['.tune-step >> nth=2', '.tune-step >> nth=1', '.tune-step >> nth=1', '.tune-step >> nth=2']) {
      const before = await buttonBoxes(p, '.sheet');
      await p.page.click('.sheet ' + sel);
      heads.push(await p.text('.sheet .tune-head'));
      assert.deepEqual(moved(before, await buttonBoxes(p, '.sheet')), [], sel);
    }
    assert.equal(new Set(heads).size, 3, heads.join(' | '));
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('the tuning desk', () => {
  test('a row\'s buttons stay put as a move brings its undo, the hold turns and the undo goes', async () => {
    const p = await pages.inParty({}, { m: 'tunes', t: { a1b2c3: [0, 0] } });
    await p.page.setViewportSize({ width: 1180, height: 1400 });
    const row = '#desk .desk-row[data-id="a1b2c3"]';
    const presses = [row + ' .desk-step >> nth=1', row + ' .desk-hold', row + ' .desk-hold', row + ' .desk-undo'];
    for (const sel of presses) {
      const before = await buttonBoxes(p, '#desk');
      await p.page.click(sel);
      const after = await buttonBoxes(p, '#desk');
      // The undo comes and goes: only what is there before and after is compared.
      assert.deepEqual(moved(before, after), [], sel);
    }
    assert.equal(await p.page.locator(row + ' .desk-undo').count(), 0, 'the undo was used');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});
