// The sync panel's restart row and the microphone switch, and the listening round's messages on
// their way to the stage frame.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, SONG, pageSuite, party } from '../harness.mjs';

const pages = pageSuite();

// The restart and microphone rows; the auto-tune and beep rows have suites of their own.
const rowTexts = (p) => p.page.$$eval('.sync-settings .sync-restart, .sync-settings .sync-mic',
  (els) => els.map((e) => [e.textContent, e.disabled]));

// A page whose devices list holds `mics` microphones.
async function withMics(mics, over = {}, ...more) {
  const p = await pages.open({
    clock: true,
    before: `navigator.mediaDevices.enumerateDevices = async () =>
      Array.from({ length: ${mics} }, (_, i) => ({ kind: 'audioinput', deviceId: 'm' + i, label: '' }));`,
  });
  for (const msg of [INIT, party(over), ...more]) await p.rx(msg);
  await p.clearSent();
  await p.page.click('#btnSync');
  return p;
}

const RESTART = '🔄 Restart everyone togetherEvery device jumps to the same place at once, then the rounds line them up';
const MIC_OFF = '🎤 Let this PC listenOff — the phones listen; this PC is lined up by the network only';
const MIC_ON = '🎤 Let this PC listenOn — this PC listens with the phones, a few seconds at a time, and is lined up by ear too';
const MIC_NONE = '🎤 Let this PC listenThis PC has no microphone Web Audio can open.';

describe('the sync panel rows', () => {
  test('the restart row is the deck holder\'s, open while a song plays, and sends "resync"', async () => {
    const p = await withMics(1);
    assert.deepEqual(await rowTexts(p), [[RESTART, true], [MIC_OFF, false]], 'nothing plays yet');
    await p.rx({ m: 'state', state: SONG });
    assert.deepEqual((await rowTexts(p))[0], [RESTART, false]);
    await p.page.click('.sync-restart');
    assert.deepEqual(await p.sentNamed('resync'), [{ m: 'resync' }]);
    await p.rx({ m: 'state', state: { ...SONG, playing: false } });
    assert.deepEqual((await rowTexts(p))[0], [RESTART, true], 'paused');
    await p.rx(party({ djId: 'a1b2c3' }));
    assert.deepEqual(await rowTexts(p), [[MIC_OFF, false]], 'a member without the deck is not offered it');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the microphone row sends the opposite of what the native side last said', async () => {
    const p = await withMics(1, { djId: 'a1b2c3' });
    await p.page.click('.sync-mic');
    assert.deepEqual(await p.sentNamed('setMic'), [{ m: 'setMic', on: true }]);
    assert.deepEqual(await rowTexts(p), [[MIC_OFF, false]], 'nothing changes before the answer');
    await p.rx({ m: 'micEnabled', on: true });
    assert.deepEqual(await rowTexts(p), [[MIC_ON, false]]);
    assert.deepEqual(await p.toasts(), ['🎤 This PC will listen with the phones, a few seconds at a time.']);
    await p.page.click('.sync-mic');
    await p.rx({ m: 'micEnabled', on: false });
    assert.deepEqual(await p.sentNamed('setMic'), [{ m: 'setMic', on: true }, { m: 'setMic', on: false }]);
    assert.ok((await p.toasts()).includes('🎤 Microphone off. This PC will not listen.'));

    const none = await withMics(0, { djId: 'a1b2c3' });
    assert.deepEqual(await rowTexts(none), [[MIC_NONE, true]]);
    assert.deepEqual([...p.errors, ...none.errors], []);
    await p.close();
    await none.close();
  });

  test('a listening round, its stop and the beeps go on to the stage frame', async () => {
    const p = await withMics(1);
    await p.page.evaluate(() => {
      window.__frame = [];
      document.getElementById('stage').contentWindow.broxPlayer = { handle: (m) => window.__frame.push(m.m) };
    });
    const round = { m: 'calStart', t0: 5000, slotMs: 1500, slot: 0, n: 4, measurer: 'a1b2c3', nudge: 0, slots: [], names: {}, mic: false };
    await p.rx(round);
    assert.equal(await p.text('#noteLine'), '🎤 Listening round in progress — keep the room quiet');
    await p.page.clock.runFor(5999);
    assert.equal(await p.visible('#noteLine'), true, 'for 4 slots of 1500 ms');
    await p.page.clock.runFor(1);
    assert.equal(await p.visible('#noteLine'), false);

    await p.rx({ m: 'beep', on: true, t0: 9000, nudge: 0 });
    assert.equal(await p.text('.sync-beeps'), '🔔 Test beeps are playing');
    await p.page.clock.runFor(30500);
    assert.equal(await p.page.locator('.sync-beeps').count(), 0, 'marked for at most 30.5 s');
    await p.rx({ m: 'micStop' });
    assert.deepEqual(await p.page.evaluate(() => window.__frame), ['calStart', 'beep', 'micStop']);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});
