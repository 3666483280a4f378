// The page's network panel: the figures it reads from the host's view, the banner and the party
// panel with its map and tools, the panel laid out to read (a picture of it is left for people),
// the host's network words, and the flash when the master asks this PC to show itself.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { INIT, VIEW, outputDir, pageSuite, party } from '../harness.mjs';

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

describe('opening the party panel and what it counts', () => {
  let p;
  before(async () => {
    p = await pages.inParty();
  });
  after(() => p?.close());
  const shownPanel = async () => {
    if (!(await p.visible('#partyPanel'))) await openPanel(p);
  };

  test('the party button, a member chip and the banner open it; only a plain P toggles it', async () => {
    await p.rx(party({ nets: nets([row(ECHO)], { ps: 2 }) }));
    assert.equal(await p.visible('#btnParty'), true);
    const closed = async (why) => {
      await p.page.keyboard.press('Escape');
      assert.equal(await p.visible('#partyPanel'), false, why);
    };
    for (const opener of ['#btnParty', '#membersStrip .member-chip[data-id="' + ECHO + '"]', '#netBanner']) {
      await closed('closed before ' + opener);
      await p.page.click(opener);
      assert.equal(await p.visible('#partyPanel'), true, opener);
    }
    await closed('Escape closes it');
    for (const key of ['Shift+P', 'Control+p', 'Alt+p', 'Meta+p']) {
      await p.page.keyboard.press(key);
      assert.equal(await p.visible('#partyPanel'), false, key);
    }
    await p.page.keyboard.press('p');
    assert.equal(await p.visible('#partyPanel'), true, 'a plain P opens it');
    await p.page.keyboard.press('Shift+P');
    assert.equal(await p.visible('#partyPanel'), true, 'Shift+P leaves it open');
  });

  test('"Playing" is the number of devices the view calls active', async () => {
    // The host counts playing machines, not member rows: its figure stands whatever the list says.
    await p.rx(party({ nets: nets([row(ECHO, { rt: 1 })], { n: 5 }) }));
    await shownPanel();
    const count = () => p.page.$eval('#partyPanel .net-verdict', (el) => el.lastElementChild.textContent);
    assert.equal(await count(), 'Playing: 5 · Resting: 1');
    await p.rx(party({ nets: nets([row(ECHO)], { n: 0 }) }));
    assert.equal(await count(), 'Playing: 0');
    await p.rx(party({ nets: null }));
    assert.equal(await p.text('#partyPanel .net-verdict'), '📶 Measuring the network…', 'no view, no figures');
  });

  test('map labels are cut by whole characters', async () => {
    const names = [
      ['ABCDEFGHIJKLMNOPQR', 'ABCDEFGHIJKLMNOPQR'],
      ['ABCDEFGHIJKLMNOPQRS', 'ABCDEFGHIJKLMNOPQ…'],
      ['🎸'.repeat(18), '🎸'.repeat(18)],
      ['🎸'.repeat(19), '🎸'.repeat(17) + '…'],
      ['🇫🇷'.repeat(19), '🇫🇷'.repeat(17) + '…'],
      ['👨‍👩‍👧'.repeat(19), '👨‍👩‍👧'.repeat(17) + '…'],
    ];
    const members = [party().members[0], ...names.map(([name], i) => ({ id: 'e' + i, name, nr: 1 }))];
    await p.rx(party({ members, nets: nets(members.map((m) => row(m.id))) }));
    await shownPanel();
    for (const [i, [name, label]] of names.entries()) {
      assert.equal(await p.page.$eval('#partyPanel .net-member[data-id="e' + i + '"] text', (el) => el.textContent), label, name);
    }
  });
});

describe("the host's network words", () => {
  const ME_ROW = row(ME);
  const members = party().members.map((m) => (m.id === ECHO ? { ...m, nr: 1 } : m));
  const view = (over = {}) => party({ members, nets: nets([ME_ROW, row(ECHO)]), ...over });
  let p;
  before(async () => {
    p = await pages.inParty(view());
  });
  after(() => p?.close());

  // What a message puts on screen; the toasts are then left to run out, whatever their length.
  // The clock jumps rather than runs: the page's own tickers need not turn through every step.
  async function shown(msg) {
    await p.rx(msg);
    const toasts = await p.toasts();
    await p.page.clock.fastForward(8500);
    return toasts;
  }

  test('network events in words', async () => {
    const OVERLOADED = '📶 The connection is overloaded: too many devices for this network. Resting a device keeps the others in sync.';
    const cases = [
      [{ k: 1, id: ME, name: 'DJ Comet', by: 'Lady Echo' }, [], "this PC's own rest: its card and toast tell it"],
      [{ k: 2, id: ME, name: 'DJ Comet' }, [], "this PC's own return"],
      [{ k: 1, id: ECHO, name: 'Lady Echo', by: 'DJ Comet' }, ['😴 Lady Echo is resting to give the network room — DJ Comet']],
      [{ k: 1, id: ECHO, name: 'Lady Echo' }, ['😴 Lady Echo is resting to give the network room — the network was overloaded']],
      [{ k: 1, id: ECHO, name: '\u202Eevil\u0007 ', by: '\u2066boss\u2069' }, ['😴 evil is resting to give the network room — boss'], 'cleaned'],
      [{ k: 2, id: ECHO }, ['▶ A device is back in the music']],
      [{ k: 2, id: ECHO, name: 42 }, ['▶ A device is back in the music'], 'a name that is no text'],
      [{ k: 7, id: ME }, [OVERLOADED], 'only a rest or return of its own is left out'],
      [{ k: 9 }, ['📶 The connection is keeping up again.']],
      [{ k: 8 }, ['📶 The connection is overloaded and no device here can rest by itself — rest one, or ask someone to step out.']],
      ...[3, 4, 5, 6].map((k) => [{ k, id: ECHO, name: 'Lady Echo', by: 'DJ Comet' }, [], 'kind ' + k + ' is the panel\'s']),
      [{ k: 100, id: ECHO, name: 'Lady Echo' }, [], 'a kind beyond 99 reads as 0'],
      [{ k: '1', id: ECHO, name: 'Lady Echo' }, [], 'a kind that is no number reads as 0'],
      [{ k: 7.9 }, [OVERLOADED], 'a kind is cut to a whole number'],
    ];
    for (const [ev, want, why] of cases) assert.deepEqual(await shown({ m: 'netEvent', ...ev }), want, why || JSON.stringify(ev));
  });

  test('the overloaded-and-nobody-can-rest event is only for the one who may rest a device', async () => {
    await p.rx(view({ canNet: false, role: 2, djId: ECHO }));
    assert.deepEqual(await shown({ m: 'netEvent', k: 8 }), []);
    await p.rx(view());
    assert.deepEqual(await shown({ m: 'netEvent', k: 8 }), [
      '📶 The connection is overloaded and no device here can rest by itself — rest one, or ask someone to step out.']);
  });

  test('an event toast stays 55 ms a UTF-16 unit, at least 3400 and at most 8000 ms', async () => {
    const family = '👨‍👩‍👧'.repeat(24);
    const cases = [
      [{ k: 9 }, 3400], // 38 units
      [{ k: 1, id: ECHO, name: '🎸🎸🎸' }, 4070], // 74 units: each emoji counts two
      [{ k: 7 }, 6050], // 110 units
      [{ k: 1, id: ECHO, name: family, by: family }, 8000], // 426 units
    ];
    for (const [ev, ms] of cases) {
      await p.rx({ m: 'netEvent', ...ev });
      await p.page.clock.fastForward(ms - 1);
      assert.equal((await p.toasts()).length, 1, 'still up at ' + (ms - 1) + ' ms');
      await p.page.clock.fastForward(1);
      assert.equal((await p.toasts()).length, 0, 'gone at ' + ms + ' ms');
    }
  });

  test('renamed: a toast of 5000 ms naming who did it', async () => {
    await p.rx({ m: 'renamed', name: 'Disco Ball', by: 'Lady Echo' });
    assert.deepEqual(await p.toasts(), ['✏ Lady Echo named this PC “Disco Ball” for this party']);
    await p.page.clock.fastForward(4999);
    assert.equal((await p.toasts()).length, 1);
    await p.page.clock.fastForward(1);
    assert.deepEqual(await p.toasts(), []);
    assert.deepEqual(await shown({ m: 'renamed' }), ['✏ The master named this PC “?” for this party']);
  });

  test("this PC's rest and return are told once the party is settled", async () => {
    const member = (rest, connected = true) => view({ role: 2, djId: ECHO, connected, rest });
    const RESTING = { on: true, auto: false, by: 'Lady Echo' };
    const PLAYING = { on: false, auto: false, by: '' };
    const steps = [
      [member(PLAYING), []],
      [member(RESTING), ['😴 This PC is resting to give the network room']],
      [member(PLAYING), ['▶ This PC is back in the music']],
      [member(PLAYING, false), [], 'the line drops'],
      [member(RESTING), [], 'the line was not up before: a welcome, not a turn'],
      [member({ on: 1, auto: 1 }), [], 'no turn'],
      [member({ on: 0 }), ['▶ This PC is back in the music'], 'flags as numbers'],
      [member(RESTING), ['😴 This PC is resting to give the network room']],
      [member(RESTING, false), [], 'the host goes away'],
      [view(), ['▶ This PC is back in the music'], 'this PC took the party over: it hosts'],
    ];
    for (const [msg, want, why] of steps) assert.deepEqual(await shown(msg), want, why);
  });

  test('the name editor: this PC renames itself, another device is labelled', async () => {
    await p.page.keyboard.press('p');
    const edit = async (id, typed, finish) => {
      await p.clearSent();
      await p.page.click('#partyPanel .net-row[data-id="' + id + '"] .net-label');
      await p.page.fill('#partyPanel .net-name-edit', typed);
      if (finish === 'Enter') await p.page.press('#partyPanel .net-name-edit', 'Enter');
      else await p.page.click('#partyPanel .net-editor button');
      return (await p.sent()).filter((m) => m.m === 'setName' || m.m === 'netLabel');
    };
    const cases = [
      [ME, 'Disco Ball', 'Enter', [{ m: 'setName', name: 'Disco Ball' }]],
      [ECHO, '  Echo\u0007 Two  ', 'Save', [{ m: 'netLabel', id: ECHO, name: 'Echo Two' }]],
      [ECHO, '🎸'.repeat(30), 'Enter', [{ m: 'netLabel', id: ECHO, name: '🎸'.repeat(24) }]],
      [ECHO, 'Lady Echo', 'Enter', [], 'the same name'],
      [ME, '   ', 'Save', [], 'an empty name'],
    ];
    for (const [id, typed, finish, want, why] of cases) {
      assert.deepEqual(await edit(id, typed, finish), want, why || typed);
      assert.equal(await p.page.$('#partyPanel .net-name-edit'), null, 'the editor closes');
    }
    await p.page.keyboard.press('p');
  });
});

describe('the panel laid out to read', () => {
  const CABLE = { tr: 3, rs: undefined, fq: undefined }; // a cable has no signal or band
  // A party as a person sees one: two PCs on a cable, phones near and far, a long name, one
  // resting, an older app.
  const PARTY = [
    [{ id: ME, name: 'DJ Comet', isHost: true, isDj: true, dev: 'LIVINGROOM-PC', av: '6.65.1', nr: 1 }, { ...CABLE, ls: 1000, rx: 2300 }],
    [{ id: 'pc-kitchen', name: 'Kitchen PC', dev: 'KITCHEN', av: '6.65.1', nr: 1 }, { ...CABLE, ls: 1000 }],
    [{ id: ECHO, name: 'Lady Echo', dev: 'Pixel 8', av: '6.65.1', nr: 1 }, { g: 1, rs: -68, ls: 144, w: 8 }],
    [{ id: 'gj', name: 'Grandpa Joe of the Back Garden', dev: 'Galaxy S21', av: '6.60', nr: 1 }, { g: 2, rs: -71, fq: 2437, lt: 2, sd: 35 }],
    [{ id: 'mia', name: 'Mia', dev: 'iPhone 15', av: '6.65.1', nr: 1 }, { rs: -69 }],
    [{ id: 'leo', name: 'Leo on the sofa', dev: 'Moto G', av: '6.65.1', nr: 1 }, { rs: -70, rt: 1 }],
    [{ id: 'ana', name: 'Ana', dev: 'Pixel 7a', av: '6.65.1', nr: 1 }, { rs: -52 }],
    [{ id: 'tab', name: 'The kitchen tablet', dev: 'Galaxy Tab', av: '6.65.1', nr: 1 }, {}],
  ];
  const members = PARTY.map(([m]) => m);
  const view = nets(PARTY.map(([m, r]) => row(m.id, r)), { ps: 1, n: 7 });
  let p;
  before(async () => {
    p = await pages.inParty({ members, nets: view });
  });
  after(() => p?.close());
  const shut = async () => {
    if (await p.visible('#partyPanel')) await p.page.keyboard.press('p');
  };

  test('the map\'s labels cover one another nowhere and stay inside it; the switch\'s words keep beside their box', async () => {
    await shut();
    await openPanel(p);
    const laid = await p.page.evaluate(() => {
      const map = document.querySelector('#partyPanel .net-map').getBoundingClientRect();
      const labels = [...document.querySelectorAll('#partyPanel .net-map text')].map((t) => {
        const r = t.getBoundingClientRect();
        return { text: t.textContent, x: r.x, y: r.y, r: r.right, b: r.bottom };
      });
      const row = document.querySelector('#partyPanel .net-auto-row');
      const box = row.querySelector('input').getBoundingClientRect();
      const lines = [];
      const walk = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(n);
        lines.push(...[...range.getClientRects()].map((r) => r.left));
      }
      return { map: { x: map.x, y: map.y, r: map.right, b: map.bottom }, labels, boxRight: box.right, lines };
    });
    const cross = (a, b) => Math.min(a.r, b.r) - Math.max(a.x, b.x) > 0.5 && Math.min(a.b, b.b) - Math.max(a.y, b.y) > 0.5;
    for (const [i, a] of laid.labels.entries()) {
      for (const b of laid.labels.slice(i + 1)) assert.ok(!cross(a, b), a.text + ' covers ' + b.text);
      assert.ok(a.x >= laid.map.x && a.r <= laid.map.r && a.y >= laid.map.y && a.b <= laid.map.b, a.text + ' is cut by the map\'s edge');
    }
    assert.equal(laid.labels.length, 3 + 1 + members.length, 'the rings\' marks, the middle and every member');
    assert.ok(laid.lines.length >= 2, 'the words take more than one line');
    for (const left of laid.lines) assert.ok(left >= laid.boxRight, 'a line of the switch\'s words starts under its box');
    // A picture for people: the whole panel, in a window tall enough to hold it.
    await p.page.setViewportSize({ width: 1180, height: 2600 });
    await p.page.evaluate(() => { document.getElementById('sideCol').scrollTop = document.getElementById('partyPanel').offsetTop; });
    await p.page.locator('#partyPanel').screenshot({ path: join(outputDir(), 'netpanel.png') });
    await p.page.setViewportSize(VIEW);
  });

  test('opened while the side column is scrolled down, the panel is in view', async () => {
    const openers = [
      ['the key P', () => p.page.keyboard.press('p')],
      ['a member chip', () => p.page.click('#membersStrip .member-chip[data-id="mia"]')],
      ['the banner', () => p.page.click('#netBanner')],
    ];
    for (const [how, open] of openers) {
      await shut();
      const scrolled = await p.page.evaluate(() => {
        const side = document.getElementById('sideCol');
        side.scrollTop = side.scrollHeight;
        return side.scrollTop;
      });
      assert.ok(scrolled > 300, 'the column scrolls: ' + scrolled);
      await open();
      const seen = await p.page.evaluate(() => {
        const side = document.getElementById('sideCol').getBoundingClientRect();
        const panel = document.getElementById('partyPanel').getBoundingClientRect();
        return { top: panel.top, sideTop: side.top, sideBottom: side.bottom, window: innerHeight };
      });
      assert.ok(seen.top >= seen.sideTop && seen.top < seen.sideBottom - 100 && seen.top < seen.window, how + ': ' + JSON.stringify(seen));
    }
  });

  test('a link on a cable says cable, on the map and in the rows; the middle says what the party runs on', async () => {
    const pcs = members.slice(0, 2);
    const cases = [
      ['two PCs on a cable', pcs, [row(ME, CABLE), row('pc-kitchen', CABLE)], '🔌 Ethernet (cable)'],
      ['and a phone on Wi-Fi', [...pcs, members[2]], [row(ME, CABLE), row('pc-kitchen', CABLE), row(ECHO)], '📶 Wi‑Fi'],
      ['no reports yet', pcs, [], '📶 Wi‑Fi'],
    ];
    for (const [what, list, rows, middle] of cases) {
      await p.rx(party({ members: list, nets: nets(rows) }));
      if (!(await p.visible('#partyPanel'))) await openPanel(p);
      assert.equal(await p.text('#partyPanel .net-centre'), middle, what);
      for (const r of rows.filter((r) => r.tr === 3)) {
        assert.equal(await rowText(p, r.id, 'net-row-link'), '🔌 Ethernet (cable)', what + ': ' + r.id);
        assert.match(await p.page.$eval('#partyPanel .net-member[data-id="' + r.id + '"] text', (el) => el.textContent), / 🔌$/, what);
      }
    }
    await p.rx(party({ members, nets: view }));
  });
});
