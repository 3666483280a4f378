// The page's keyboard: the party keys, who may use them, and what they leave alone.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, pageSuite } from '../harness.mjs';

const pages = pageSuite();

const SONG = { type: 'state', source: 'yt', videoId: 'abcdefghijk', title: 'A song', playing: false, posMs: 10000, anchorMs: 0, seq: 3 };

// A page in a party (holding the deck unless told otherwise) with a paused song at 0:10.
const inParty = (over) => pages.inParty(over, { m: 'state', state: SONG }, { m: 'clock', g: 500000, off: 1000, q: 1, ready: true });

async function press(p, key) {
  await p.page.keyboard.press(key);
  await p.page.clock.runFor(400);
  const sent = await p.sent();
  await p.clearSent();
  return sent;
}

describe('the party keys', () => {
  test('the deck holder plays, seeks, skips, goes full screen and sets its own level', async () => {
    // With the volume keys given back to this PC (💻), the arrows move its own level; a song
    // waits in the queue, so that N has somewhere to go.
    const p = await inParty({ volKeys: false, queue: [{ qid: 'q1', videoId: 'bcdefghijkl', title: 'Next', addedBy: 'DJ Comet', at: 1 }] });
    const cases = [
      ['Space', [{ m: 'play' }]],
      ['ArrowRight', [{ m: 'seek', ms: 15000 }]],
      // Before the state shows the seek before it, ← counts from where → aimed.
      ['ArrowLeft', [{ m: 'seek', ms: 10000 }]],
      ['n', [{ m: 'queueNext' }]],
      ['Shift+N', [{ m: 'queueNext' }]],
      ['f', [{ m: 'window', op: 'fullscreen', on: true }, { m: 'fullscreen', on: true }]],
      ['Escape', [{ m: 'window', op: 'fullscreen', on: false }, { m: 'fullscreen', on: false }]],
      ['ArrowUp', [{ m: 'setVolume', pct: 85 }]],
      ['m', [{ m: 'setVolume', pct: 0 }]],
      ['m', [{ m: 'setVolume', pct: 100 }]],
      ['x', []],
    ];
    for (const [key, want] of cases) assert.deepEqual(await press(p, key), want, key);
    assert.deepEqual(await p.toasts(), ['🔊 100'], 'one volume toast, updated in place');

    await p.rx({ m: 'state', state: { ...SONG, playing: true, posMs: 10000, anchorMs: 501000 } });
    await p.clearSent();
    assert.deepEqual(await press(p, 'Space'), [{ m: 'pause' }]);
    await p.close();
  });

  test('a member without the deck cannot drive the party from the keyboard', async () => {
    const p = await inParty({ role: 2, djId: 'a1b2c3' });
    for (const key of ['Space', 'ArrowRight', 'ArrowLeft', 'n']) assert.deepEqual(await press(p, key), [], key);
    await p.close();
  });

  test('keys rest while a sheet is open, and Escape closes the topmost sheet first', async () => {
    const p = await inParty();
    await p.page.click('#btnHelp');
    assert.deepEqual(await press(p, 'Space'), []);
    await p.page.keyboard.press('Escape');
    await p.page.clock.runFor(300);
    assert.equal(await p.page.locator('.sheet').count(), 0);
    assert.deepEqual(await press(p, 'Space'), [{ m: 'play' }]);
    await p.close();
  });

  test('outside a party the keys do nothing, and typing in a field stays typing', async () => {
    const p = await pages.open({ clock: true });
    await p.rx(INIT);
    await p.clearSent();
    for (const key of ['Space', 'n', 'f', 'm']) assert.deepEqual(await press(p, key), [], key);
    await p.page.click('#joinAddr');
    await p.page.keyboard.type('10.0.0.5 n');
    assert.equal(await p.page.inputValue('#joinAddr'), '10.0.0.5 n');
    await p.close();
  });

  test('Help names every key the party takes, P among them, in each of the eleven languages', async () => {
    const p = await inParty();
    const keys = ['←', '→', '↑', '↓', 'M', 'N', 'F', 'P', 'Ctrl+L'];
    const codes = await p.page.evaluate(() => window.BROX_WINLANG.codes);
    assert.equal(codes.length, 11);
    for (const code of codes) {
      await p.rx({ ...INIT, lang: code });
      await p.page.click('#btnHelp');
      const words = await p.page.$eval('.sheet', (e) => e.innerText);
      const missing = keys.filter((k) => !new RegExp('(^|[\\s·:：])' + k.replace('+', '\\+') + '\\s').test(words));
      assert.deepEqual(missing, [], code);
      await p.page.keyboard.press('Escape');
      await p.page.clock.runFor(300);
    }
    await p.close();
  });

  test('the context menu is kept for text fields only', async () => {
    const p = await pages.open();
    const prevented = await p.page.evaluate(() =>
      ['#btnCreate', '#myName'].map((sel) => {
        const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        document.querySelector(sel).dispatchEvent(e);
        return e.defaultPrevented;
      }));
    assert.deepEqual(prevented, [true, false]);
    await p.close();
  });
});

describe('the home screen\'s controls', () => {
  test('create, join by list and by address, names and the lock go out as the native side reads them', async () => {
    const p = await pages.open();
    await p.rx(INIT);
    await p.rx({ m: 'nearby', list: [{ name: 'Zebra Lagoon', ip: '192.168.1.40', port: 42901 }, { name: 'Aloha', ip: '192.168.1.41', port: 43000 }] });
    assert.equal(await p.text('#nearbyTitle'), '2 parties nearby');
    assert.deepEqual(await p.page.$$eval('.nearby-name', (els) => els.map((e) => e.textContent)), ['🎉 Aloha', '🎉 Zebra Lagoon']);
    await p.clearSent();

    await p.page.click('.nearby-row:first-child button');
    await p.page.fill('#joinAddr', '192.168.1.77:42950');
    await p.page.press('#joinAddr', 'Enter');
    await p.page.fill('#joinAddr', 'not an address');
    await p.page.press('#joinAddr', 'Enter');
    await p.page.fill('#myName', '  Captain Pixel  ');
    await p.page.press('#myName', 'Tab');
    await p.page.click('#lockMaster');
    await p.page.click('#btnCreate');
    assert.deepEqual(await p.sent(), [
      { m: 'joinParty', via: 'list', ip: '192.168.1.41', port: 43000 },
      { m: 'joinParty', via: 'address', ip: '192.168.1.77', port: 42950 },
      { m: 'setName', name: 'Captain Pixel' },
      { m: 'setLock', on: false },
      { m: 'createParty', partyName: 'Neon Lagoon', lock: false },
    ]);
    assert.deepEqual(await p.toasts(), ['That is not an address like 192.168.1.20.']);

    await p.rx({ m: 'nearby', list: [] });
    assert.equal(await p.text('#nearbyTitle'), 'Looking for parties nearby…');
    await p.rx({ m: 'scanQuiet', report: '' });
    assert.equal(await p.text('#nearbyTitle'), 'No party found nearby');
    await p.close();
  });
});
