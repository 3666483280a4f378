// The sync panel's auto-tune control and test-beep switch: a song that plays is paused before
// the round and played again after it, and the beeps switch themselves off on the page.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, SONG, pageSuite, party } from '../harness.mjs';

const pages = pageSuite();
const playing = { m: 'state', state: SONG };
const names = async (p) => (await p.sent()).map((m) => m.m).filter((m) => ['pause', 'cal', 'play', 'beep'].includes(m));

// A hosting page with a song playing, on a PC whose devices list holds `mics` microphones and
// whose "listen with this PC" switch is `micEnabled`.
async function hosting({ mics = 1, micEnabled = true } = {}) {
  const p = await pages.open({
    clock: true,
    before: `navigator.mediaDevices.enumerateDevices = async () =>
      Array.from({ length: ${mics} }, (_, i) => ({ kind: 'audioinput', deviceId: 'm' + i, label: '' }));`,
  });
  for (const msg of [{ ...INIT, micEnabled }, party(), playing]) await p.rx(msg);
  await p.clearSent();
  return p;
}

describe('auto-tune and test beeps in the sync panel', () => {
  test('a playing song is paused, the round asked 800 ms later, and played after the round', async () => {
    const p = await hosting();
    await p.page.click('#btnSync');
    await p.page.click('.sync-autotune');
    assert.deepEqual(await names(p), ['pause']);
    assert.equal(await p.text('#noteLine'), '⏸ Pausing the music — auto-tune needs a quiet room');
    await p.page.clock.runFor(799);
    assert.deepEqual(await names(p), ['pause']);
    await p.page.clock.runFor(1);
    assert.deepEqual(await names(p), ['pause', 'cal']);
    await p.rx({ m: 'state', state: { ...SONG, playing: false } });
    const roundMs = 3000 + 3 * 1500 + 4500; // two members and one more slot
    await p.page.clock.runFor(roundMs - 1);
    assert.deepEqual(await names(p), ['pause', 'cal']);
    await p.page.clock.runFor(1);
    assert.deepEqual(await names(p), ['pause', 'cal', 'play']);

    // Nothing playing: the round is asked at once, and nothing is played after it.
    await p.clearSent();
    await p.page.click('.sync-autotune');
    await p.page.clock.runFor(roundMs + 1000);
    assert.deepEqual(await names(p), ['cal']);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a PC that cannot hear the round is not offered it, and nothing is paused', async () => {
    const cases = [
      { mics: 0, micEnabled: true, why: 'This PC has no microphone Web Audio can open.' },
      { mics: 0, micEnabled: false, why: 'This PC has no microphone Web Audio can open.' },
      { mics: 1, micEnabled: false, why: 'Needs a device that can listen: switch on this PC\'s microphone, or hand the deck to a phone' },
    ];
    for (const c of cases) {
      const p = await hosting(c);
      await p.page.click('#btnSync');
      const row = p.page.locator('.sync-autotune');
      assert.equal(await row.isDisabled(), true, JSON.stringify(c));
      assert.equal(await p.text('.sync-autotune .sync-row-sub'), c.why);
      await row.click({ force: true });
      await p.page.keyboard.press('Enter');
      await p.page.clock.runFor(20000);
      assert.deepEqual(await names(p), [], JSON.stringify(c));
      assert.deepEqual(p.errors, []);
      await p.close();
    }
  });

  test('the beep switch asks, shows its line and goes off on the page after 30.5 s', async () => {
    const p = await pages.inParty({}, playing);
    await p.page.click('#btnSync');
    await p.page.click('.sync-beep');
    assert.deepEqual(await p.sentNamed('beep'), [{ m: 'beep', on: true }]);
    await p.rx({ m: 'beep', on: true, t0: 5000, nudge: 0 });
    assert.equal(await p.text('.sync-beeps'), '🔔 Test beeps are playing');
    assert.equal(await p.page.getAttribute('.sync-beep', 'aria-pressed'), 'true');
    await p.page.clock.runFor(30499);
    assert.equal(await p.visible('.sync-beeps'), true);
    await p.page.clock.runFor(1);
    assert.equal(await p.visible('.sync-beeps'), false);
    await p.page.click('.sync-beep');
    assert.deepEqual((await p.sentNamed('beep')).at(-1), { m: 'beep', on: true });
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});
