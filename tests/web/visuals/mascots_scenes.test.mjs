// The pair in the page's scenes: the opening moves it onto its stage, waits for the
// three-dimensional pair (refused here: a software renderer) and has the flat pair dance the
// routine that lands the brand; the tour then holds it beside its words and gives it back to the
// home screen with a hello.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, WITH_THREE, pageSuite, untilPage } from '../harness.mjs';

const pages = pageSuite(WITH_THREE);

const where = (p) => p.page.evaluate(() => {
  const box = document.getElementById('mascotBox');
  if (box.closest('#opening')) return 'opening';
  if (box.closest('#tour .tour-pair')) return 'tour';
  if (box.closest('#party')) return 'party';
  return box.closest('#home') ? 'home' : 'elsewhere';
});

describe('the pair in the opening and the tour', () => {
  test('the opening dances the routine with the pair on its stage; the tour holds it and hands it home with a hello', async () => {
    const p = await pages.open({ skipOpening: false });
    await p.rx({ ...INIT, onboarded: false, tourSeen: 0 });
    assert.equal(await where(p), 'opening');
    assert.equal(await p.page.evaluate(() => document.querySelector('.opening-pair').classList.contains('with-pair')), true);

    // The three-dimensional pair gives up under the software renderer, so the flat one dances.
    const beat = await untilPage(p, () => { const b = __broxMascots.showing(); return typeof b === 'number' && b > 0 ? b : null; });
    assert.ok(beat > 0, 'the opening\'s routine runs');
    assert.equal(await where(p), 'opening');
    assert.equal(await p.page.evaluate(() => __broxMascots.mode()), 'off');

    await p.page.waitForSelector('#tour', { state: 'visible', timeout: 15000 });
    assert.equal(await where(p), 'tour');
    assert.equal(await p.page.evaluate(() => __broxMascots.showing()), null, 'the routine ended with the opening');
    assert.equal(await p.page.evaluate(() => document.querySelector('.opening-pair').classList.contains('with-pair')), false);

    await p.page.keyboard.press('Escape');
    assert.equal(await where(p), 'home');
    const hellos = await p.page.evaluate(() => __broxMascots.fx().hellos);
    assert.ok(hellos[0] && hellos[0].text, 'Tiko says hello at the end of the tour');
    await p.close();
  });

  test('in a party the tour gives the pair back to the party card', async () => {
    const p = await pages.inParty();
    assert.equal(await where(p), 'party');
    // the 🐾 button lives on the home screen; the help sheet starts the same tour
    await p.page.evaluate(() => document.getElementById('btnTour').click());
    await p.page.waitForSelector('#tour', { state: 'visible', timeout: 5000 });
    assert.equal(await where(p), 'tour');
    await p.page.keyboard.press('Escape');
    assert.equal(await where(p), 'party');
    await p.close();
  });
});
