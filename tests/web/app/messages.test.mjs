// What the page shows of the native side's words: toasts, toast keys, the log view and the
// "All logs" export.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, pageSuite, party } from '../harness.mjs';

const pages = pageSuite();

describe('toasts', () => {
  test('the same text twice shows once and stays longer; at most 3 stand, the oldest goes', async () => {
    const p = await pages.open({ clock: true });
    await p.rx({ m: 'toast', text: 'one' });
    await p.page.clock.runFor(3000);
    await p.rx({ m: 'toast', text: 'one' });
    assert.deepEqual(await p.toasts(), ['one']);
    await p.page.clock.runFor(3000);
    assert.deepEqual(await p.toasts(), ['one'], 'its time was renewed by the second');
    await p.page.clock.runFor(500);
    assert.deepEqual(await p.toasts(), []);

    for (const text of ['a', 'b', 'c', 'd']) await p.rx({ m: 'toast', text });
    assert.deepEqual(await p.toasts(), ['b', 'c', 'd']);
    await p.close();
  });

  test('toast keys are worded by the page, and only keys that qualify are shown', async () => {
    const p = await pages.open({ clock: true });
    await p.rx(INIT);
    await p.clearSent();
    const cases = [
      // A phone string with the name filled in (cleaned and cut to 60).
      [{ key: 'NET_REST_REFUSED_MASTER', name: 'Lady\u202E Echo' }, '😴 Lady Echo holds the deck — a master never rests'],
      // A PC string with a qualifying prefix, and further keys after a blank; an unknown one is left out.
      [{ key: 'LIVE_EAR_HINT', more: ['NET_NO_SUCH_KEY', 'NET_EV_RECOVERED'], name: 'Pixel' },
        '🎧 The phones are listening to line the party up. To line this PC up by ear too: 💡 Sync › 🎤 Let this PC listen. ' +
        "📶 Pixel's network is fine again: it plays along"],
      // A PC string that exists but whose key has none of the prefixes, and a key of neither table.
      [{ key: 'HOME_JOIN' }, null],
      [{ key: 'QUEUE_NO_SUCH_KEY' }, null],
      [{ key: 42 }, null],
    ];
    for (const [msg, shown] of cases) {
      await p.rx({ m: 'toastKey', ...msg });
      const now = await p.toasts();
      if (shown == null) assert.deepEqual(now, [], JSON.stringify(msg));
      else assert.deepEqual(now, [shown]);
      await p.page.clock.runFor(10000);
    }
    const logged = (await p.sentNamed('log')).map((m) => [m.ch, m.line]);
    assert.deepEqual(logged, [
      ['UI', '⚠ a toast key the page does not show: NET_NO_SUCH_KEY'],
      ['UI', '⚠ a toast key the page does not show: HOME_JOIN'],
      ['UI', '⚠ a toast key the page does not show: QUEUE_NO_SUCH_KEY'],
      ['UI', '⚠ a toast key the page does not show: 42'],
    ]);
    await p.close();
  });

  test('a phone string\'s toast stays 5 s, the ear hint 9 s', async () => {
    const p = await pages.open({ clock: true });
    await p.rx({ m: 'toastKey', key: 'ASK_DECK_NO' });
    await p.rx({ m: 'toastKey', key: 'LIVE_EAR_HINT', n: 0 });
    await p.page.clock.runFor(4900);
    assert.equal((await p.toasts()).length, 2);
    await p.page.clock.runFor(200);
    assert.equal((await p.toasts()).length, 1);
    await p.page.clock.runFor(3800);
    assert.equal((await p.toasts()).length, 1);
    await p.page.clock.runFor(200);
    assert.equal((await p.toasts()).length, 0);
    await p.close();
  });
});

describe('the native side\'s words', () => {
  test('a key is worded in the page\'s language with its values; a key the table lacks shows nothing', async () => {
    const p = await pages.open({ clock: true });
    await p.rx(party());
    const cases = [
      ['fr', { m: 'toast', key: 'PARTY_LOST' }, 'Connexion à la fête perdue.'],
      ['ja', { m: 'toast', key: 'PARTY_TOOK_OVER' }, 'ホストが抜けました — このPCがパーティーを引き継ぎます 🎪'],
      // A value is a text as it came, cleaned of direction overrides; a number fills as it is.
      ['fr', { m: 'toast', key: 'REJOIN_REFUSED', vars: { reason: 'full\u202E <b>', n: 3 } },
        "Impossible d'entrer dans la fête — l'hôte a dit : full <b>"],
      ['en', { m: 'toast', key: 'PARTY_NO_SUCH_KEY', text: 'English' }, null],
    ];
    for (const [lang, msg, shown] of cases) {
      await p.rx({ ...INIT, lang });
      await p.rx(msg);
      assert.deepEqual(await p.toasts(), shown == null ? [] : [shown], JSON.stringify(msg));
      await p.page.clock.runFor(10000);
    }
    await p.rx({ ...INIT, lang: 'ja' });
    await p.rx({ m: 'note', key: 'PARTY_RECONNECTING' });
    assert.equal(await p.text('#noteLine'), '📡 再接続中…');
    await p.rx({ ...INIT, lang: 'fr' });
    await p.rx({ m: 'note', key: 'SAID_ADDED', vars: { name: 'Lady Thunder', title: 'His Girl Friday' } });
    assert.equal(await p.text('#noteLine'), '🎵 Lady Thunder a ajouté His Girl Friday');
    assert.deepEqual((await p.sentNamed('log')).map((m) => m.line),
      ['⚠ a text key the page does not have: PARTY_NO_SUCH_KEY']);
    await p.close();
  });
});

describe('the log view', () => {
  test('700 "log" lines keep the newest 600; "record" replaces them all', async () => {
    const p = await pages.open();
    await p.page.evaluate(() => {
      for (let i = 0; i < 700; i++) window.brox.rx({ m: 'log', line: 'line ' + i });
    });
    let lines = await p.page.evaluate(() => window.brox.state.record);
    assert.equal(lines.length, 600);
    assert.equal(lines[0], 'line 100');
    assert.equal(lines[599], 'line 699');

    await p.rx({ m: 'record', lines: ['a', 'b', 7, 'c'] });
    lines = await p.page.evaluate(() => window.brox.state.record);
    assert.deepEqual(lines, ['a', 'b', 'c']);
    await p.close();
  });

  test('the 📼 view asks for "record", shows the lines and follows new ones', async () => {
    const p = await pages.open();
    await p.clearSent();
    await p.page.click('#btnRec');
    assert.deepEqual(await p.sent(), [{ m: 'record' }]);
    const lines = Array.from({ length: 200 }, (_, i) => '00:0' + (i % 10) + '.0  UI  line ' + i);
    await p.rx({ m: 'record', lines });
    await p.rx({ m: 'log', line: '00:09.9  PARTY  the newest' });
    const box = await p.page.$eval('.rec-box', (b) => ({
      text: b.textContent, atBottom: b.scrollHeight - b.scrollTop - b.clientHeight < 4,
    }));
    assert.ok(box.text.startsWith('00:00.0  UI  line 0\n'));
    assert.ok(box.text.endsWith('\n00:09.9  PARTY  the newest'));
    assert.ok(box.atBottom, 'kept scrolled to the bottom');
    await p.page.keyboard.press('Escape');
    await p.page.waitForSelector('.sheet-back', { state: 'detached' });
    await p.close();
  });
});

describe('All logs', () => {
  test('a second press while one runs sends nothing; the answer re-enables and says where', async () => {
    const p = await pages.open({ clock: true });
    await p.clearSent();
    await p.page.click('#btnAllLogs');
    assert.equal(await p.page.isDisabled('#btnAllLogs'), true);
    // Even a press that gets through (the button enabled behind the page's back) sends nothing.
    await p.page.$eval('#btnAllLogs', (b) => { b.disabled = false; b.click(); });
    assert.deepEqual(await p.sent(), [{ m: 'allLogs' }]);
    assert.equal(await p.text('#allLogsTip'), 'Saving all logs…');

    const sizes = [
      [0, '1 KB'], [1500, '1 KB'], [1536, '2 KB'], [1048575, '1024 KB'], [1048576, '1.0 MB'], [5 * 1048576 + 524288, '5.5 MB'],
    ];
    for (const [bytes, size] of sizes) {
      await p.rx({ m: 'allLogs', ok: true, path: '/home/me/Downloads/x.txt', name: 'x.txt', where: '/home/me/Downloads', bytes, files: 3 });
      assert.equal(await p.text('#allLogsTip'), '📜 Saved x.txt (' + size + ') in /home/me/Downloads');
    }
    assert.equal(await p.page.isDisabled('#btnAllLogs'), false);

    await p.page.click('#btnAllLogs');
    await p.rx({ m: 'allLogs', ok: false, why: 'disk full ' + 'x'.repeat(300) });
    assert.equal(await p.text('#allLogsTip'), '📜 The logs could not be saved: disk full ' + 'x'.repeat(190));
    assert.equal((await p.sentNamed('allLogs')).length, 2);
    await p.close();
  });

  test('the log view\'s button is the same export: pressed there while one runs, nothing is sent', async () => {
    const p = await pages.open();
    await p.page.click('#btnAllLogs');
    await p.page.click('#btnRec');
    const inSheet = '.sheet .btn-all-logs';
    assert.equal(await p.page.isDisabled(inSheet), true);
    await p.rx({ m: 'allLogs', ok: true, name: 'x.txt', where: '/tmp', bytes: 10 });
    await p.page.click(inSheet);
    assert.equal((await p.sentNamed('allLogs')).length, 2);
    await p.close();
  });
});

describe('the note line', () => {
  test('a note stays 60 ms a character, at least 2.6 s and at most 7 s', async () => {
    const p = await pages.open({ clock: true });
    await p.rx(party());
    for (const [text, ms] of [['short', 2600], ['x'.repeat(80), 4800], ['y'.repeat(300), 7000]]) {
      await p.rx({ m: 'note', text });
      await p.page.clock.runFor(ms - 50);
      assert.equal(await p.visible('#noteLine'), true, text.length + ' characters');
      await p.page.clock.runFor(100);
      assert.equal(await p.visible('#noteLine'), false, text.length + ' characters');
    }
    await p.close();
  });
});
