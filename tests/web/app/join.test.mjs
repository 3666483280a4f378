// The first screen's nearby list and the card of a join whose dials time out while its host is
// there: what they show for the views the native side sends, and what their buttons send.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, pageSuite, party } from '../harness.mjs';

const pages = pageSuite();

const KITCHEN = { name: 'Kitchen', ip: '10.42.0.1', port: 42901 };

// A member not yet welcomed, with the join run's fields as the native side fills them.
const joining = (join, over = {}) => ({
  role: 2, connected: false, hostName: 'Alice', partyName: 'Kitchen', hostIp: '10.42.0.1', myId: INIT.myId,
  members: [], djId: '', canEnd: false,
  join: { on: true, fails: 2, seen: true, offer: false, ip: '10.42.0.1', port: 42901, cb: 0, ...join },
  ...over,
});

const card = (p) => p.page.$$eval('#joinCard', (els) => (els.length === 0 || els[0].hidden ? null
  : [...els[0].children].map((e) => e.textContent)));

describe('the nearby list', () => {
  test('a party the view lists gets its row and join button; the row goes when the view drops it', async () => {
    const p = await pages.open();
    await p.rx(INIT);
    await p.rx({ m: 'nearby', list: [KITCHEN] });
    assert.equal(await p.text('#nearbyTitle'), '1 party nearby');
    assert.deepEqual(await p.page.$$eval('.nearby-row', (els) => els.map((e) => [
      e.querySelector('.nearby-name').textContent, e.querySelector('.nearby-addr').textContent])),
    [['🎉 Kitchen', '10.42.0.1:42901']]);
    assert.equal(await p.visible('#nearbyDot'), false, 'the searching mark goes once a party is listed');
    await p.clearSent();
    await p.page.click('.nearby-row button');
    assert.deepEqual(await p.sent(), [{ m: 'joinParty', via: 'list', ip: '10.42.0.1', port: 42901 }]);

    await p.rx({ m: 'nearby', list: [] });
    assert.equal(await p.page.locator('.nearby-row').count(), 0);
    assert.equal(await p.text('#nearbyTitle'), 'Looking for parties nearby…');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('joining', () => {
  // Which screen shows, and what the first screen's joining line says (null when hidden).
  const seen = (p) => p.page.evaluate(() => {
    const box = document.getElementById('joiningCard');
    return {
      screen: document.getElementById('party').hidden ? 'home' : 'party',
      joining: box && !box.hidden && box.offsetParent !== null ? box.querySelector('.joining-where').textContent : null,
    };
  });

  test('until the welcome the first screen says where this PC is joining; no party is shown', async () => {
    const p = await pages.open();
    await p.rx(INIT);
    const dialling = joining(null, { join: null, hostName: '', partyName: '', hostIp: '10.77.0.99', port: 42901 });
    const steps = [
      ['dialling', dialling, { screen: 'home', joining: '🔌 Joining the party at 10.77.0.99:42901…' }],
      ['its dials time out', joining({ fails: 3, ip: '10.77.0.99' }, { hostIp: '10.77.0.99' }),
        { screen: 'home', joining: '🔌 Joining the party at 10.77.0.99:42901…' }],
      ['welcomed', joining(null, { join: null, connected: true }), { screen: 'party', joining: null }],
      ['its line lost after the welcome', joining(null, { join: null }), { screen: 'party', joining: null }],
      ['left', { role: 0, members: [] }, { screen: 'home', joining: null }],
      ['joining again', dialling, { screen: 'home', joining: '🔌 Joining the party at 10.77.0.99:42901…' }],
      ['the join given up', { role: 0, members: [] }, { screen: 'home', joining: null }],
    ];
    for (const [what, view, want] of steps) {
      await p.rx(party(view));
      assert.deepEqual(await seen(p), want, what);
    }
    await p.rx(party(joining({ fails: 2 })));
    assert.equal(await p.visible('#joinCard'), true, "the card of a join that cannot reach its host is on the first screen");
    await p.rx({ ...INIT, lang: 'ja' });
    assert.equal((await seen(p)).joining, '🔌 10.42.0.1:42901 のパーティーに参加しています…');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('the join card', () => {
  test('shows only to a member not yet welcomed whose host is there and whose dials timed out', async () => {
    const p = await pages.inParty(joining());
    assert.notEqual(await card(p), null);
    const hidden = [
      ['no run', joining(null, { join: null })],
      ['host not seen lately', joining({ seen: false })],
      ['no time-out yet', joining({ fails: 0 })],
      ['a negative count clamps to none', joining({ fails: -4 })],
      ['welcomed', joining({}, { connected: true })],
      ['hosting', joining({}, { role: 1 })],
    ];
    for (const [why, view] of hidden) {
      await p.rx(party(view));
      assert.equal(await card(p), null, why);
      await p.rx(party(joining()));
      assert.notEqual(await card(p), null, 'shown again after: ' + why);
    }
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('its texts follow the failures, the call-back and the offer; counts clamp to 999', async () => {
    const p = await pages.inParty(joining());
    assert.deepEqual(await card(p), [
      "🔌 Can't reach the host from this PC",
      "The host is there, but this PC's connection to it timed out (2×). Still trying…",
    ]);
    await p.rx(party(joining({ fails: 5000, cb: 70000, offer: true, ip: 'x'.repeat(500) })));
    assert.deepEqual(await card(p), [
      "🔌 Can't reach the host from this PC",
      "The host is there, but this PC's connection to it timed out (999×). Still trying…",
      '📞 Asked the host to call this PC back — if it can, the line opens from its side.',
      '🎉 Host the party from this PC',
      "The phones can join this PC's party instead.",
    ]);
    await p.close();
  });

  test('never shows the word "null", whether or not a call-back was asked and hosting here is offered', async () => {
    const p = await pages.inParty(joining());
    for (const join of [{}, { cb: 1 }, { offer: true }, { cb: 1, offer: true }]) {
      await p.rx(party(joining(join)));
      assert.notEqual(await card(p), null, JSON.stringify(join));
      assert.doesNotMatch(await p.page.$eval('#joinCard', (e) => e.innerText), /null/, JSON.stringify(join));
    }
    await p.close();
  });

  test('is rebuilt only when the language, the failures, the offer or whether a call-back was asked change', async () => {
    const p = await pages.inParty(joining({ cb: 1 }));
    // A mark on the card's title survives exactly as long as the card is not rebuilt.
    const mark = () => p.page.evaluate(() => { document.querySelector('#joinCard .join-title').dataset.kept = '1'; });
    const kept = () => p.page.evaluate(() => document.querySelector('#joinCard .join-title').dataset.kept === '1');
    const steps = [
      ['another address and call-back count', joining({ cb: 4, ip: '10.42.0.7', port: 42905 }), true],
      ['one more failure', joining({ cb: 4, fails: 3 }), false],
      ['the offer', joining({ cb: 4, fails: 3, offer: true }), false],
      ['no call-back any more', joining({ cb: 0, fails: 3, offer: true }), false],
      ['the same view again', joining({ cb: 0, fails: 3, offer: true }), true],
    ];
    for (const [what, view, stays] of steps) {
      await mark();
      await p.rx(party(view));
      assert.equal(await kept(), stays, what);
    }
    await mark();
    await p.rx({ ...INIT, lang: 'fr' });
    assert.equal(await kept(), false, 'the language');
    assert.equal(await p.text('#joinCard .join-title'), '🔌 Impossible de joindre l’hôte depuis ce PC');
    await p.close();
  });

  test('"host from this PC" sends the first screen\'s party name and lock switch and logs it', async () => {
    const p = await pages.open({ clock: true });
    await p.rx(INIT);
    await p.page.fill('#partyName', '  Garage Jam  ');
    await p.page.press('#partyName', 'Tab');
    await p.page.click('#lockMaster');
    await p.rx(party(joining({ fails: 2, offer: true })));
    await p.clearSent();
    await p.page.click('#btnHostHere');
    // The card is on the first screen, whose dancers may say whether they are in view.
    assert.deepEqual((await p.sent()).filter((m) => m.m !== 'mascots'), [
      { m: 'log', ch: 'UI', line: 'host from this PC (the join could not reach its host)' },
      { m: 'hostHere', partyName: 'Garage Jam', lock: false },
    ]);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});
