// This PC's timing in the sync panel: the stepper's presses, the automatic hold after them, the
// repeat of a held ±20, and the ear card's clicks.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, SONG, pageSuite } from '../harness.mjs';

const pages = pageSuite();

const playing = { m: 'state', state: SONG };
const button = (p, text) => p.page.locator('.own-timing button', { hasText: text });

describe("this PC's timing", () => {
  test('the stepper sends each press by hand and holds 1200 ms after the last', async () => {
    const p = await pages.inParty({}, playing);
    await p.page.click('#btnSync');
    await button(p, '+5').click();
    await button(p, '+5').click();
    await button(p, '−5').click();
    assert.deepEqual(await p.sentNamed('tune'), [
      { m: 'tune', ms: 5, byHand: true },
      { m: 'tune', ms: 10, byHand: true },
      { m: 'tune', ms: 5, byHand: true },
    ]);
    await p.page.clock.runFor(1199);
    assert.deepEqual(await p.sentNamed('holdByEar'), []);
    await p.page.clock.runFor(1);
    assert.deepEqual(await p.sentNamed('holdByEar'), [{ m: 'holdByEar' }]);
    assert.equal(await p.text('.own-timing .tune-status'), 'Held — the auto-tuner will leave this PC alone');
    assert.equal(await p.text('.own-timing .tune-value'), '+5 ms');

    await button(p, 'Reset this PC to 0').click();
    const sent = await p.sentNamed('tune');
    assert.deepEqual(sent[sent.length - 1], { m: 'tune', ms: 0, byHand: true });
    assert.deepEqual(await p.sentNamed('lockTune'), [{ m: 'lockTune', on: false }]);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the held line shows once, in the language chosen after it was held', async () => {
    const p = await pages.inParty({}, playing);
    const heldLines = async (text) => (await p.page.locator('.own-timing').innerText()).split(text).length - 1;
    await p.page.click('#btnSync');
    await button(p, '+5').click();
    await p.page.clock.runFor(1200);
    assert.equal(await heldLines('Held — the auto-tuner will leave this PC alone'), 1);

    await p.page.click('.sheet-x');
    await p.page.clock.runFor(200);
    await p.page.click('#btnLang');
    await p.page.click('.lang-grid .btn[lang="fr"]');
    await p.page.clock.runFor(200);
    await p.page.click('#btnSync');
    assert.equal(await heldLines('Bloqué — le réglage auto laissera ce PC tranquille'), 1);
    assert.equal(await heldLines('Held'), 0);

    await p.rx({ m: 'init', ...INIT, lang: 'ja' });
    assert.equal(await heldLines('固定 — 自動調整はこのPCに触れません'), 1, 'an open panel follows the language too');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a held ±20 repeats every 140 ms after 450 ms', async () => {
    const p = await pages.inParty({}, playing);
    await p.page.click('#btnSync');
    const big = button(p, '+20 ⏩');
    await big.hover();
    await p.page.mouse.down();
    await p.page.clock.runFor(449);
    assert.equal((await p.sentNamed('tune')).length, 1, 'one step on the press');
    await p.page.clock.runFor(1 + 140 * 3);
    await p.page.mouse.up();
    await p.page.clock.runFor(1000);
    assert.deepEqual((await p.sentNamed('tune')).map((m) => m.ms), [20, 40, 60, 80]);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the ear card clicks by 5 ms and stops at 20', async () => {
    const p = await pages.inParty({}, playing);
    await p.page.click('#btnSync');
    for (let i = 0; i < 5; i++) await p.page.click('.own-timing .ear-catch');
    assert.deepEqual((await p.sentNamed('fine')).map((m) => m.ms), [5, 10, 15, 20]);
    assert.deepEqual(await p.toasts(), ['🎧 That\'s as far as it goes: ±20 ms. Still off? The master can tune the whole party.']);
    await p.page.click('.own-timing .ear-chip');
    assert.deepEqual((await p.sentNamed('fine')).map((m) => m.ms), [5, 10, 15, 20, 0]);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a panel opened again has its timing, with the way back to the value confirmed by ear', async () => {
    const p = await pages.inParty({}, playing);
    await p.page.click('#btnSync');
    await p.page.click('.sheet-x');
    await p.page.clock.runFor(200);
    await p.page.click('#btnSync');
    await p.rx({ m: 'ear', ms: 35, locked: true });
    assert.equal(await p.page.locator('.own-timing').count(), 1);
    const back = button(p, '↩ Put it back how it sounded');
    assert.equal(await back.textContent(),
      '↩ Put it back how it soundedUndo whatever has happened since you last said it was right (35 ms)');
    await back.click();
    assert.deepEqual(await p.sentNamed('restoreByEar'), [{ m: 'restoreByEar' }]);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});
