// The start lead across launches: the lead the native side kept reaches the first stage frame of
// the next launch, and one the frame learned outranks it in the frames after.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, party, pageSuite } from '../harness.mjs';

const pages = pageSuite();

// The page's stage frame (re)loaded, once its new engine is built.
async function stageFrame(page) {
  for (const f of page.frames()) await f.evaluate(() => (window.__old = true)).catch(() => {});
  await page.evaluate(() => window.brox.get('stage').load());
  for (;;) {
    const f = page.frames().find((x) => x.url().endsWith('/player.html'));
    if (f && (await f.evaluate(() => !!window.broxPlayer && !window.__old).catch(() => false))) return f;
    await page.waitForTimeout(20);
  }
}

test('a fresh frame takes the lead kept from the last launch, a reloaded one the lead its forerunner learned', async () => {
  const p = await pages.open();
  await p.rx({ ...INIT, startLead: 250 });
  await p.rx(party({ role: 2 }));
  let frame = await stageFrame(p.page);
  await frame.evaluate(() => window.broxPlayer.engine.listener.onPlayerReady(false));
  assert.equal(await frame.evaluate(() => window.broxPlayer.engine.startLeadMs()), 250);

  // This frame learns 180; the main page reloads it and hands the new one 180.
  await p.page.evaluate(() => window.broxFromPlayer({ m: 'songStart', seq: 3, st: 1, nl: 180 }));
  frame = await stageFrame(p.page);
  await frame.evaluate(() => window.broxPlayer.engine.listener.onPlayerReady(false));
  assert.equal(await frame.evaluate(() => window.broxPlayer.engine.startLeadMs()), 180);
  assert.deepEqual(p.errors, []);
  await p.close();
});
