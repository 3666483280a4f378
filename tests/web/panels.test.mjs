// Panels keep their controls under the pointer: pressing a button in the sync panel, or a row's
// button on the tuning desk, moves no other button, so the next click lands where it was aimed.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, SONG, pageSuite, party } from './harness.mjs';

const pages = pageSuite();

// The boxes of the buttons in `scope`, each named by its classes (a held one's too) and its
// place among its kind.
const buttonBoxes = (p, scope) => p.page.$$eval(scope + ' button', (els) => {
  const seen = {};
  return els.filter((e) => e.getClientRects().length > 0).map((e) => {
    const kind = [...e.classList].filter((c) => c !== 'held').join(' ');
    seen[kind] = (seen[kind] || 0) + 1;
    const r = e.getBoundingClientRect();
    return { name: kind + ' #' + seen[kind], x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) };
  });
});

// The buttons found both before and after whose box changed, keeping those that `keep` picks.
function moved(before, after, keep = () => true) {
  const now = new Map(after.map((b) => [b.name, b]));
  return before.filter((b) => keep(b) && now.has(b.name) && JSON.stringify(now.get(b.name)) !== JSON.stringify(b))
    .map((b) => b.name + ' ' + JSON.stringify(b) + ' → ' + JSON.stringify(now.get(b.name)));
}

describe('the sync panel', () => {
  test('no button moves when one is pressed; a line that a press brings comes below it', async () => {
    const p = await pages.open({
      clock: true,
      before: `navigator.mediaDevices.enumerateDevices = async () => [{ kind: 'audioinput', deviceId: 'm', label: '' }];`,
    });
    // Tall enough that the whole panel shows without scrolling.
    await p.page.setViewportSize({ width: 1180, height: 1400 });
    for (const msg of [INIT, party(), { m: 'state', state: SONG }]) await p.rx(msg);
    await p.page.click('#btnSync');

    // [the button pressed, the native side's answer, whether every button must stay (else only
    // the pressed one and those above it)]
    const presses = [
      ['.sync-live', null, true],
      ['.tune-step >> nth=0', null, true],
      ['.tune-step >> nth=3', null, true],
      ['.tune-step >> nth=3', null, true],
      ['.sync-restart', null, true],
      ['.sync-mic', { m: 'micEnabled', on: true }, true],
      ['.sync-beep', { m: 'beep', on: true }, true],
      ['.tune-right', null, false],
      ['.ear-slow', null, false],
    ];
    for (const [sel, answer, all] of presses) {
      const before = await buttonBoxes(p, '.sheet');
      const pressed = await p.page.locator('.sheet ' + sel).boundingBox();
      await p.page.click('.sheet ' + sel);
      if (answer) await p.rx(answer);
      const after = await buttonBoxes(p, '.sheet');
      assert.deepEqual(moved(before, after, (b) => all || b.y <= Math.round(pressed.y)), [], sel);
    }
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
