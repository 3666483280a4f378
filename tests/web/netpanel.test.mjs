// The page's network panel: the figures it reads from the host's view, the banner and the party
// panel with its map and tools, and the flash when the master asks this PC to show itself.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, pageSuite, party } from './harness.mjs';

const pages = pageSuite();
const ME = INIT.myId;
const ECHO = 'a1b2c3';

const row = (id, over = {}) => ({ id, g: 0, tr: 1, rs: -70, ls: 54, fq: 5180, ...over });
const nets = (rows, over = {}) => ({ ps: 0, pw: 0, ar: 1, n: rows.length, m: rows, ...over });

async function openPanel(p) {
  await p.page.keyboard.press('p');
  assert.equal(await p.visible('#partyPanel'), true);
}
const rowText = (p, id, part) => p.page.$eval('#partyPanel .net-row[data-id="' + id + '"] .' + part, (el) => el.textContent);

describe('the network panel', () => {
  test('figures are read bounded and worded', async () => {
    const members = [...party().members, { id: 'b2', name: '<b>Bob</b>', nr: 1, av: '6.65.1' }];
    const p = await pages.inParty({ members, nets: nets([
      row(ECHO, { rx: 1260 }),
      row('b2', { rs: -130, fq: 2300, g: 3, rx: 999 }),
    ]) });
    await openPanel(p);
    assert.equal(await rowText(p, ECHO, 'net-row-link'), 'Wi‑Fi -70 dBm · 54 Mbps · 5 GHz · ⬇ 1.2 Mbps');
    assert.equal(await rowText(p, 'b2', 'net-row-link'), 'Wi‑Fi · 54 Mbps · ⬇ 999 kbps');
    assert.match(await rowText(p, ECHO, 'net-row-state'), / — good$/);
    assert.doesNotMatch(await rowText(p, 'b2', 'net-row-state'), / — /, 'grade 3 is no grade');
    assert.ok(await p.page.$('#partyPanel .net-row[data-id="b2"] .net-dot.unknown'));
    assert.equal(await p.page.$$eval('#partyPanel b, #membersStrip b', (els) => els.length), 0, 'names are text');
    assert.match(await p.text('#membersStrip'), /<b>Bob<\/b>/);
    await p.page.keyboard.press('p');
    assert.equal(await p.visible('#partyPanel'), false, 'P closes it again');

    // 70 rows: the first 64 are kept.
    const many = Array.from({ length: 70 }, (_, i) => ({ id: 'd' + i, name: 'Dev ' + i, nr: 1 }));
    await p.rx(party({ members: many, nets: nets(many.map((m) => row(m.id))) }));
    await openPanel(p);
    const states = await p.page.$$eval('#partyPanel .net-row-state', (els) => els.map((e) => e.textContent));
    assert.equal(states.length, 70);
    assert.equal(states.filter((s) => s.startsWith('No network report yet')).length, 6);
    await p.close();
  });

  test('the verdict, the banner and a rest refused in advance', async () => {
    const members = party().members.map((m) => (m.id === ECHO ? { ...m, nr: 1 } : m));
    const view = nets([row(ECHO)], { ps: 2 });
    const p = await pages.inParty({ members, nets: view });
    assert.match(await p.text('#netBanner'), /^📶 Too many devices for this connection/);
    await openPanel(p);
    assert.match(await p.text('#partyPanel .net-verdict'),
      /^📶 OVERLOADED — several devices started late in 2 of the last 3 songs: too many devices for this connection\./);

    await p.rx({ m: 'karaoke', state: { on: true, singer: ECHO } });
    await p.page.click('#partyPanel .net-row[data-id="' + ECHO + '"] .net-rest');
    assert.deepEqual(await p.toasts(), ['😴 Lady Echo has the mic — it can rest after singing']);
    await p.rx({ m: 'karaoke', state: { on: false } });
    await p.page.click('#partyPanel .net-row[data-id="' + ECHO + '"] .net-rest');
    assert.deepEqual(await p.sentNamed('netRest'), [{ m: 'netRest', id: ECHO, on: true }]);

    // The map: at -45 dBm the member stands at 0.18 of the radius, at -90 at the rim.
    for (const [rs, f] of [[-45, '0.18'], [-90, '1.00'], [-72, '0.60']]) {
      await p.rx(party({ members, nets: nets([row(ECHO, { rs })], { ps: 2 }) }));
      assert.equal(await p.page.$eval('#partyPanel .net-member[data-id="' + ECHO + '"]', (el) => el.dataset.f), f);
    }

    await p.rx(party({ members, nets: view, role: 2, rest: { on: true, auto: true, by: '' } }));
    assert.equal(await p.visible('#netBanner'), false, 'a resting PC sees no banner');
    assert.match(await p.text('#restCard'), /^😴 This PC is resting — the connection was overloaded/);
    await p.close();
  });

  test('showing itself: four panels, twelve steps, three beeps, once', async () => {
    const p = await pages.open({ clock: true, before: () => {
      window.__beeps = [];
      window.AudioContext = class {
        constructor() { this.currentTime = 0; this.destination = {}; }
        createOscillator() {
          const o = { frequency: { value: 0 }, connect() {}, stop() {}, start: (at) => window.__beeps.push([o.frequency.value, at]) };
          return o;
        }
        createGain() { return { gain: { setValueAtTime() {}, linearRampToValueAtTime() {} }, connect() {} }; }
        close() {}
      };
    } });
    for (const msg of [INIT, party()]) await p.rx(msg);
    await p.rx({ m: 'ident', by: 'Lady Echo' });
    const colours = () => p.page.$$eval('.name-flash', (els) => els.map((e) => getComputedStyle(e).backgroundColor));
    assert.equal((await colours()).length, 4);
    assert.deepEqual(new Set(await colours()), new Set(['rgb(255, 255, 255)']));
    await p.rx({ m: 'ident', by: 'Someone else' });
    assert.equal((await colours()).length, 4, 'a second ident during a flash changes nothing');
    assert.deepEqual(await p.page.evaluate(() => window.__beeps), [[880, 0], [880, 1], [880, 2]]);
    assert.match(await p.page.$$eval('.name-flash', (els) => els.map((e) => e.textContent).join('|')),
      /🔦 Lady Echo is looking for this PC/);
    await p.page.clock.runFor(500);
    assert.deepEqual(new Set(await colours()), new Set(['rgb(179, 157, 255)']));
    await p.page.clock.runFor(5000);
    assert.equal((await colours()).length, 4, 'still flashing before its twelfth step');
    await p.page.clock.runFor(500);
    assert.equal((await colours()).length, 0);
    const logged = (await p.sentNamed('log')).map((m) => m.line);
    assert.equal(logged.filter((l) => l === '🔦 Lady Echo asked this PC to show itself').length, 1);
    await p.close();
  });
});
