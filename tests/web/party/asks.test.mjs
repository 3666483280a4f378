// The party's asks bar, the invitation sheet and a host's idle phones: what their buttons send.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, pageSuite, party } from '../harness.mjs';

const pages = pageSuite();

const ME = INIT.myId;

// The buttons of each row of the asks bar, by row text.
const rows = (p) => p.page.$$eval('#deckRequests .ask-row', (els) => els.map((el) => ({
  text: el.textContent,
  buttons: [...el.querySelectorAll('button')].map((b) => b.textContent + (b.disabled ? ' (off)' : '')),
})));

describe('the asks bar', () => {
  test('each row offers what this PC may do, and its buttons answer that ask', async () => {
    const p = await pages.inParty({ asks: [
      { k: 1, id: 'a1', name: '<b>Bob</b>', answer: true, decline: true, mine: false },
      { k: 0, id: 'c3', name: 'Cleo', answer: true, decline: true, mine: false, waits: true, sp: false, spk: false },
      { k: 0, id: 'e5', name: 'Eve', answer: true, decline: false, mine: false, waits: false, sp: true, spk: false },
      { k: 1, id: ME, name: 'DJ Comet', answer: false, decline: false, mine: true },
      { k: 2, id: 'm9', name: 'Milo', answer: true, decline: true, mine: false },
      { k: 7, id: 'x', name: 'Nobody', answer: true, decline: true },
    ] });
    assert.deepEqual(await rows(p), [
      { text: '🎛 <b>Bob</b> asks for the deckYesNot now', buttons: ['Yes', 'Not now'] },
      { text: '🎤 Cleo asks to sing · someone is singing nowYesNot now', buttons: ['Yes (off)', 'Not now'] },
      { text: '🎙 Eve asks to give a speechYes', buttons: ['Yes'] },
      { text: '🎛 DJ Comet asks for the deck · your ask — waiting for an answer', buttons: [] },
      { text: "🔒 Milo holds the open deck — make them the party's master?YesNot now", buttons: ['Yes', 'Not now'] },
    ]);
    assert.equal(await p.page.$$eval('#deckRequests b', (els) => els.length), 0, 'names are text, never markup');

    const click = async (row, button) => {
      await p.page.locator('#deckRequests .ask-row').nth(row).locator('button', { hasText: button }).click();
    };
    await click(0, 'Yes');
    await click(0, 'Not now');
    await click(1, 'Not now');
    await click(4, 'Yes');
    assert.deepEqual(await p.sentNamed('askAnswer'), [
      { m: 'askAnswer', k: 1, id: 'a1', yes: true },
      { m: 'askAnswer', k: 1, id: 'a1', yes: false },
      { m: 'askAnswer', k: 0, id: 'c3', yes: false },
      { m: 'askAnswer', k: 2, id: 'm9', yes: true },
    ]);

    await p.rx({ m: 'askRemind' });
    assert.ok(await p.page.$eval('#deckRequests', (el) => el.getAnimations().length > 0), 'a reminder moves the bar');
    await p.rx(party({ asks: [] }));
    assert.equal(await p.visible('#deckRequests'), false);
    await p.close();
  });
});

describe('asking for the deck', () => {
  test('the host\'s receipt of the ask reads as an ask sent, in the page\'s language; a refusal stays one', async () => {
    const RECEIPT = 'Asked — every phone is told, and the host decides.';
    const cases = [
      ['en', RECEIPT, '🙋 Asked for the deck — every phone is told, and the host decides.'],
      ['fr', RECEIPT, '🙋 Platines demandées — chaque téléphone est prévenu, et l’hôte décide.'],
      ['en', 'Only the deck holder can do that.', '🚫 Only the deck holder can do that.'],
    ];
    for (const [lang, reason, shown] of cases) {
      const p = await pages.open({ clock: true });
      for (const msg of [{ ...INIT, lang }, party({ role: 2, djId: 'a1b2c3' })]) await p.rx(msg);
      await p.page.click('#btnAskDeck');
      assert.deepEqual(await p.sentNamed('reqDj'), [{ m: 'reqDj' }]);
      await p.rx({ m: 'denied', reason });
      assert.deepEqual(await p.toasts(), [shown], lang + ' ' + reason);
      assert.deepEqual(p.errors, []);
      await p.close();
    }
  });
});

describe('an invitation', () => {
  test('join, not now and closing the sheet each answer it once', async () => {
    const p = await pages.inParty({ role: 0, members: [], asks: [] });
    const invite = (id) => p.rx({ m: 'invite', party: 'Neon <i>Lagoon</i>', host: 'Lady Echo', ip: '192.168.1.31', port: 42901, id });

    await invite('inv1');
    assert.match(await p.text('.invite-text'), /Lady Echo invites this PC to the party “Neon <i>Lagoon<\/i>”/);
    // A closed sheet leaves the screen a moment later.
    const gone = () => p.page.clock.runFor(300);
    await p.page.click('.invite-yes');
    await gone();
    await invite('inv2');
    await p.page.click('.invite-no');
    await gone();
    await invite('inv3');
    await p.page.keyboard.press('Escape');
    await gone();
    assert.deepEqual(await p.sentNamed('inviteAnswer'), [
      { m: 'inviteAnswer', id: 'inv1', yes: true },
      { m: 'inviteAnswer', id: 'inv2', yes: false },
      { m: 'inviteAnswer', id: 'inv3', yes: false },
    ]);
    await p.close();
  });
});

describe("a host's idle phones", () => {
  test('are asked for while shown and each can be invited', async () => {
    const p = await pages.inParty({ role: 0, members: [] });
    await p.rx(party());
    assert.equal((await p.sentNamed('idleList')).length, 1, 'asked for at once');
    await p.page.clock.runFor(5000);
    assert.equal((await p.sentNamed('idleList')).length, 2, 'and again every few seconds');

    await p.rx({ m: 'idle', list: [{ name: 'Ana', model: 'Pixel 8', ip: '192.168.1.40', port: 42902, nonce: 'n1' },
      { name: 'Ben', model: '', ip: '192.168.1.41', port: 42902, nonce: '' }] });
    assert.deepEqual(await p.page.$$eval('#idlePhones .idle-row', (els) => els.map((e) => e.textContent)),
      ['Ana · Pixel 8Invite'], 'a phone without a nonce cannot be invited');
    await p.page.click('#idlePhones .idle-invite');
    assert.deepEqual(await p.sentNamed('invite'),
      [{ m: 'invite', ip: '192.168.1.40', port: 42902, nonce: 'n1', name: 'Ana', model: 'Pixel 8' }]);
    assert.equal(await p.text('#idlePhones .idle-invite'), 'Invited');

    // Ana's PC joins: it leaves the list with the party view that names it, and the list is
    // asked for again at once.
    await p.clearSent();
    await p.rx(party({ members: [...party().members, { id: 'pc-ana', name: 'Ana', isHost: false, isDj: false, ip: '192.168.1.40', dev: 'Pixel 8' }] }));
    assert.deepEqual(await p.page.$$eval('#idlePhones .idle-row', (els) => els.length), 0);
    assert.equal((await p.sentNamed('idleList')).length, 1);

    // A member sees no such list and asks for none.
    await p.rx(party({ role: 2 }));
    await p.clearSent();
    await p.page.clock.runFor(6000);
    assert.equal(await p.visible('#idlePhones'), false);
    assert.equal((await p.sentNamed('idleList')).length, 0);
    await p.close();
  });
});
