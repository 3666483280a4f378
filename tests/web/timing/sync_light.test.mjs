// The sync light's caption for each light and party, and the deck holder's way to contest green.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { SONG, pageSuite, party } from '../harness.mjs';

const pages = pageSuite();

const playing = { m: 'state', state: SONG };
const caption = (p) => p.page.$eval('#syncLight', (el) => el.title);

describe('the sync light', () => {
  test('its caption follows the light, the span and the party', async () => {
    const p = await pages.inParty({}, playing);
    const cases = [
      [{ s: 2, span: 12 }, '🟢 Synced — does it sound right?'],
      [{ s: 1, span: -48 }, '🟠 Lining the players up… (48 ms apart)'],
      [{ s: 1, span: null }, '🟠 Synchronising — give it a few seconds'],
      [{ s: 0, span: null }, '🟠 Synchronising — give it a few seconds'],
    ];
    for (const [light, want] of cases) {
      await p.rx({ m: 'sync', ...light });
      assert.equal(await caption(p), want, JSON.stringify(light));
    }
    await p.rx({ m: 'state', state: { ...playing.state, playing: false } });
    assert.equal(await caption(p), 'Waiting for a second device', 'idle with nothing playing');
    await p.rx({ m: 'sync', s: 2, span: 3 });
    await p.rx(party({ members: party().members.slice(0, 1) }));
    assert.equal(await caption(p), 'Waiting for a second device', 'alone in the party');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('turning green says so; the deck holder may contest it, others are not offered it', async () => {
    const p = await pages.inParty({}, playing);
    await p.rx({ m: 'sync', s: 1, span: 90 });
    await p.page.click('#btnSync');
    // The listening row ("liveSync") stands beside these for the deck holder with others present.
    const rows = () => p.page.$$eval('.sync-rows button:not(.sync-live)', (els) => els.map((e) => e.textContent));
    const live = () => p.page.$$eval('.sync-rows button.sync-live', (els) => els.length);
    assert.deepEqual(await rows(), []);
    assert.equal(await live(), 1);
    await p.rx({ m: 'sync', s: 2, span: 20 });
    assert.equal(await p.text('#noteLine'), '✅ In step!');
    assert.equal(await p.text('.sync-head'), '🟢 Synced — does it sound right?');
    assert.deepEqual(await rows(), ['Green but sounds off? Tell itDrops the light and listens again — your ears outrank the machine']);
    await p.page.click('.sync-rows button');
    assert.deepEqual(await p.sentNamed('contestGreen'), [{ m: 'contestGreen' }]);

    await p.rx(party({ djId: 'a1b2c3' }));
    assert.deepEqual(await rows(), [], 'only the deck holder contests');
    assert.equal(await live(), 0, 'only the deck holder lines the party up');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});
