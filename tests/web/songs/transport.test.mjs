// The transport row under a person's hand: the room's reactions show without moving a button,
// quick presses of the arrows add up, and ⏭ with nothing queued says why nothing changed.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, SONG, pageSuite, party } from '../harness.mjs';

const pages = pageSuite();

// Every control shown in the transport row, by name, with its box.
const controls = (p) => p.page.$$eval('#transport button, #transport input', (els) => els
  .filter((e) => e.getClientRects().length > 0)
  .map((e) => {
    const r = e.getBoundingClientRect();
    return [e.id || e.className + ' ' + e.textContent, Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)];
  }));

const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

const MEMBER = {
  role: 2, djId: 'a1b2c3', hostName: 'Lady Echo',
  members: [
    { id: 'a1b2c3', name: 'Lady Echo', isHost: true, isDj: true, ip: '192.168.1.31', dev: 'Pixel 8' },
    { id: 'pc-00112233aabbccdd', name: 'DJ Comet', isHost: false, isDj: false, ip: '192.168.1.20', dev: 'LIVINGROOM-PC' },
  ],
};

const ITEM = { qid: 'q1', videoId: 'abcdefghijk', title: 'Next one', addedBy: 'DJ Comet', at: 1 };

describe('the room\'s reactions', () => {
  for (const [who, over] of [['a hosting PC', {}], ['a member PC', MEMBER]]) {
    test('on ' + who + ', reactions arriving leave every transport control where it was', async () => {
      const p = await pages.inParty(over, { m: 'state', state: SONG });
      const before = await controls(p);
      assert.ok(before.some(([name]) => name === 'btnVisuals'), '🌈 is in the row');
      await p.rx({ m: 'react', c: [5, 5, 5, 5, 5], by: 'Somebody With A Rather Long Party Name', mine: false, all: 25 });
      await p.rx({ m: 'react', c: [0, 1, 0, 0, 0], by: 'DJ Comet', mine: true });
      await p.rx({ m: 'react', c: [0, 0, 2, 0, 0], by: 'Lady Echo', mine: false, all: 2 });
      assert.deepEqual(await controls(p), before);

      // They are on show, on the screen, and cover no control.
      const shown = await p.page.$$eval('#reactions .reaction', (els) => els.map((e) => e.getBoundingClientRect().toJSON()));
      assert.equal(shown.length, 3);
      const view = p.page.viewportSize();
      for (const r of shown) {
        assert.ok(r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= view.width && r.bottom <= view.height,
          JSON.stringify(r));
        for (const [name, x, y, width, height] of before) assert.ok(!overlaps(r, { x, y, width, height }), 'covers ' + name);
      }
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }
});

describe('seeking with the arrows', () => {
  const seeks = async (p) => (await p.sentNamed('seek')).map((m) => m.ms);
  // The host's answer to a seek: the same song at the asked place, with a new sequence number.
  const answer = (p, st, posMs, seq) => p.rx({ m: 'state', state: { ...st, posMs, anchorMs: st.playing ? 501500 : 500000, seq } });

  const cases = [
    { name: 'paused, no answer yet', state: { ...SONG, playing: false, posMs: 60000 }, answersAfter: [] },
    { name: 'playing, the first two answers between the third and fourth press', state: { ...SONG, posMs: 60000, anchorMs: 500000 },
      answersAfter: [3] },
  ];
  for (const c of cases) {
    test('six quick presses of → move the song 30 s: ' + c.name, async () => {
      const p = await pages.inParty({}, { m: 'clock', g: 500000, off: 0, q: 1, ready: true }, { m: 'state', state: c.state });
      for (let i = 1; i <= 6; i++) {
        await p.page.keyboard.press('ArrowRight');
        if (c.answersAfter.includes(i)) {
          await answer(p, c.state, 65000, c.state.seq + 1);
          await answer(p, c.state, 70000, c.state.seq + 2);
        }
      }
      assert.deepEqual(await seeks(p), [65000, 70000, 75000, 80000, 85000, 90000]);
      await p.close();
    });
  }

  test('once the last seek has come round, or another song plays, a press counts from the state', async () => {
    const st = { ...SONG, playing: false, posMs: 60000 };
    const p = await pages.inParty({}, { m: 'state', state: st });
    await p.page.keyboard.press('ArrowRight');
    await p.page.keyboard.press('ArrowRight');
    await answer(p, st, 70000, 4);
    await answer(p, st, 68000, 5); // this PC's pause, say, somewhat earlier than the aim
    await p.page.keyboard.press('ArrowLeft');
    await p.rx({ m: 'state', state: { ...st, videoId: 'zyxwvutsrqp', posMs: 0, seq: 6 } });
    await p.page.keyboard.press('ArrowRight');
    assert.deepEqual(await seeks(p), [65000, 70000, 63000, 5000]);
    await p.close();
  });
});

describe('⏭ with nothing queued', () => {
  test('the deck holder is told that nothing is queued, in the page\'s language; with a song queued it just skips', async () => {
    const cases = [
      ['⏭ on a hosting PC', {}, 'en', (p) => p.page.click('#btnNext'), '⏭ Nothing is queued to play next — add music to keep going.'],
      ['N on a member PC holding the deck', { ...MEMBER, djId: INIT.myId }, 'en', (p) => p.page.keyboard.press('n'),
        '⏭ Nothing is queued to play next — add music to keep going.'],
      ['⏭ in French', {}, 'fr', (p) => p.page.click('#btnNext'),
        '⏭ Rien n’est dans la file pour la suite — ajoutez de la musique pour continuer.'],
      ['⏭ with a song queued', { queue: [ITEM] }, 'en', (p) => p.page.click('#btnNext'), null],
    ];
    for (const [name, over, lang, press, said] of cases) {
      const p = await pages.open({ clock: true });
      for (const msg of [{ ...INIT, lang }, party(over), { m: 'state', state: SONG }]) await p.rx(msg);
      await p.clearSent();
      await press(p);
      assert.deepEqual(await p.sentNamed('queueNext'), [{ m: 'queueNext' }], name);
      assert.deepEqual(await p.toasts(), said ? [said] : [], name);
      assert.deepEqual(p.errors, [], name);
      await p.close();
    }
  });
});
