// The console's party side in Chromium: who drives, the handovers from the faders, the engine and
// ⇄ with the native side's refusals, the live lock, the stage's mute under the console and the
// party's effects. The page's console window and the native words are scripted; the engine is a
// recording stand-in whose snapshot and events the tests push.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite, fileSong, HOST0 } from './djconsole_fixture.mjs';

const FILES = { urls: { f1: 'u1', f2: 'u2' }, crate: [{ id: 'f1', title: 'One' }, { id: 'f2', title: 'Two' }],
  grids: { f1: { first: 500, period: 500 }, f2: { first: 100, period: 468.75 } } };
const STREAM = { videoId: 'v1', title: 'A stream', playing: true, posMs: 0, anchorMs: 0, seq: 2 };

// f1 live on deck A and f2 on deck B, both loaded in the engine (B playing when asked).
async function twoDecks(p, { playB = true } = {}) {
  await p.openConsole();
  await p.page.getByRole('button', { name: 'Load on deck B — Two' }).click();
  await p.deckEntry(0, { fileId: 'f1', loaded: true, playing: true, posMs: 5000, baseMs: 5000, rate: 1, liveReady: true });
  await p.deckEntry(1, { fileId: 'f2', loaded: true, playing: playB, posMs: 1000, baseMs: 1000, rate: 1 });
  await p.run(100);
}

const ask = (over = {}) => ({ type: 'handover', to: 'B', fileId: 'f2', hostAt: HOST0 + 2000, posMs: 800, by: 'faders', ...over });

describe('the console\'s party side', () => {
  const suite = consoleSuite();

  for (const [who, word, loads] of [['the host', null, 1], ['a member DJ', { host: false, deck: true, why: 'member' }, 0]]) {
    test(who + ': a crate file on the off-air deck ' + (loads ? 'becomes the next song' : 'stays on this PC'), async () => {
      const p = await suite.page({ state: fileSong('f1'), ...FILES });
      if (word) await p.rx({ m: 'djc', ...word });
      await twoDecks(p);
      assert.deepEqual(await p.sentDjc('djcLoad'), loads ? [{ m: 'djcLoad', deck: 'B', fileId: 'f2' }] : []);
      await p.run(300);
      if (!loads) {
        assert.equal(await p.ctl('ho').getAttribute('title'),
          'The next song and the handover are the host\'s — the LIVE deck\'s play, seek and effects are yours');
        assert.match(await p.ctl('ho').getAttribute('class'), /\bgrey\b/);
        assert.equal(await p.page.textContent('.djc-pill'), 'Member DJ — the host hands over');
      }
      // Either drives the live deck's play, and its CUE pauses the party at the cue point (the
      // grid's first beat).
      await p.press('A.play');
      assert.deepEqual(await p.sentDjc('djcPlay'), [{ m: 'djcPlay', on: false }]);
      await p.press('A.cue');
      assert.deepEqual((await p.sentDjc()).slice(-2), [{ m: 'djcPlay', on: false }, { m: 'djcSeek', ms: 500 }]);
      await p.close();
    });
  }

  test('the faders crossing while the phones copy: one toast, no message, then the handover at the first tick after the copy time', async () => {
    const p = await suite.page({ state: STREAM, ...FILES });
    await p.openConsole();
    await p.page.getByRole('button', { name: 'Load on deck B — Two' }).click();
    await p.deckEntry(1, { fileId: 'f2', loaded: true, playing: true, posMs: 1000, baseMs: 1000, rate: 1 });
    await p.rx({ m: 'djcHead', deck: 'B', fileId: 'f2', qid: 7, inMs: 3000 });
    const copyEnd = (await p.host()) + 3000;
    await p.ctl('xf').focus();
    await p.page.keyboard.press('End');
    await p.run(1000);
    assert.deepEqual(await p.consoleToasts(), ['🎛 The phones are still copying it — ready in 3.0 s']);
    assert.deepEqual(await p.sentDjc('djcLive'), []);
    await p.run(copyEnd - (await p.host()) - 60);
    assert.deepEqual(await p.sentDjc('djcLive'), []);
    await p.run(120);
    const [live, more] = await p.sentDjc('djcLive');
    assert.equal(more, undefined);
    // A stream on air: the console's own ask, 1200 ms ahead, with no blend.
    const sentAt = live.atHost - 1200;
    assert.ok(sentAt > copyEnd - 60 && sentAt <= copyEnd + 60, JSON.stringify({ live, copyEnd }));
    assert.deepEqual(Object.keys(live).sort(), ['atHost', 'deck', 'fileId', 'm', 'posMs']);
    assert.equal(live.deck, 'B');
    assert.equal(live.fileId, 'f2');
    await p.close();
  });

  test('the next deck warns when the live song ends before the phones have its song', async () => {
    const p = await suite.page({ state: fileSong('f1'), next: 'f2', ...FILES });
    await twoDecks(p);
    await p.deckEntry(0, { durMs: 20000 });
    await p.rx({ m: 'djcHead', deck: 'B', fileId: 'f2', qid: 7, inMs: 18000 });
    await p.run(300);
    const air = () => p.page.textContent('.djc-deck.B .djc-air');
    // 15 s of the live song left, 18 s of copying.
    assert.match(await air(), /^⚠ Ready in 1[78] s — the live song ends in 1[45] s$/);
    // With the copy done first, the deck is only the next song.
    await p.deckEntry(0, { durMs: 60000 });
    await p.run(300);
    assert.match(await air(), /^Phones copying · 1[78] s$/);
    await p.close();
  });

  test('in a party of PCs alone the next deck\'s wait names the PCs, not phones', async () => {
    const pcs = [{ id: 'pc-00112233aabbccdd', name: 'DJ Comet', isHost: true, isDj: true, ip: '192.168.1.20', dev: 'LIVINGROOM-PC' },
      { id: 'pc-44556677eeff0011', name: 'Lady Echo', isHost: false, isDj: false, ip: '192.168.1.31', dev: 'STUDY-PC' }];
    const p = await suite.page({ state: fileSong('f1'), next: 'f2', ...FILES }, { partyOver: { members: pcs } });
    await twoDecks(p);
    await p.deckEntry(0, { durMs: 60000 });
    await p.rx({ m: 'djcHead', deck: 'B', fileId: 'f2', qid: 7, inMs: 2000 });
    await p.run(300);
    assert.match(await p.page.textContent('.djc-deck.B .djc-air'), /^PCs getting it ready · [12](\.\d)? s$/);
    await p.close();
  });

  test('the head says where the effects are heard, with a phone in the party and in a party of PCs alone', async () => {
    const pcs = [{ id: 'pc-00112233aabbccdd', name: 'DJ Comet', isHost: true, isDj: true, ip: '192.168.1.20', dev: 'LIVINGROOM-PC' },
      { id: 'pc-44556677eeff0011', name: 'Lady Echo', isHost: false, isDj: false, ip: '192.168.1.31', dev: 'STUDY-PC' }];
    for (const [who, partyOver, chip, tip] of [
      ['a phone', {}, 'DJC_HERE_CHIP', 'DJC_HERE_ONLY'], ['PCs alone', { members: pcs }, 'DJC_HERE_CHIP_PCS', 'DJC_HERE_PCS']]) {
      const p = await suite.page({ state: fileSong('f1'), ...FILES }, { partyOver });
      await p.openConsole();
      await p.run(300);
      const said = (key) => p.page.evaluate((k) => window.brox.w(k), key);
      const head = await p.page.$eval('.djc-chip.here', (el) => ({ shown: !el.hidden, text: el.textContent, tip: el.title }));
      assert.deepEqual(head, { shown: true, text: await said(chip), tip: await said(tip) }, who);
      await p.close();
    }
  });

  test('the engine asking twice in one crossing sends once; "late" keeps the latch and "file" spends it', async () => {
    for (const [why, again, words] of [['late', 2, 'Too late for that bar line — try again'],
      ['file', 1, 'The party can\'t play this file — it is not shared from this PC']]) {
      const p = await suite.page({ state: fileSong('f1'), ...FILES });
      await twoDecks(p);
      await p.emit(ask());
      await p.emit(ask());
      const first = await p.sentDjc('djcLive');
      assert.deepEqual(first, [{ m: 'djcLive', deck: 'B', fileId: 'f2', posMs: 800, atHost: HOST0 + 2000 }]);
      assert.equal((await p.engCalls('dropHandover')).length, 1);
      await p.rx({ m: 'djcNo', what: 'live', why });
      await p.emit(ask());
      assert.equal((await p.sentDjc('djcLive')).length, again, why);
      assert.ok((await p.consoleToasts()).includes('🎛 ' + words), why);
      await p.close();
    }
  });

  test('a transition\'s handover carries the blend its tail allows', async () => {
    const p = await suite.page({ state: fileSong('f1'), ...FILES });
    await twoDecks(p);
    const ROWS = [
      [{ style: 'blend', tail: 6 }, { style: 'fade', beats: 4, aBpm: 120, bBpm: 128 }],
      [{ style: 'bass', tail: 20 }, { style: 'bass', beats: 16, aBpm: 120, bBpm: 128 }],
      [{ style: 'blend', tail: 3 }, null],
      [{ style: 'spin', tail: 16 }, null],
    ];
    for (const [ev, blend] of ROWS) {
      await p.emit(ask({ by: 'transition', beats: 16, ...ev }));
      const m = (await p.sentDjc('djcLive')).at(-1);
      const got = m.style ? { style: m.style, beats: m.beats, aBpm: m.aBpm, bBpm: m.bBpm } : null;
      assert.deepEqual(got, blend, JSON.stringify(ev));
      // The native side's "late" forgets it, so the next row asks afresh.
      await p.rx({ m: 'djcNo', what: 'live', why: 'late' });
    }
    assert.equal((await p.sentDjc('djcLive')).length, ROWS.length);
    assert.equal((await p.engCalls('cancelTransition')).length, ROWS.length);
    await p.close();
  });

  test('the console\'s own ask from a live file still ahead of its anchor goes on the first bar line after it', async () => {
    // The live file is not on this PC yet, so the engine has no file on air and the console asks.
    const p = await suite.page({ state: fileSong('f1', { anchorMs: HOST0 + 3000 }), ...FILES, urls: { f2: 'u2' } });
    await twoDecks(p);
    await p.deckEntry(0, { fileId: 'f1', loaded: false });
    const hn = await p.host();
    await p.press('ho');
    const [m] = await p.sentDjc('djcLive');
    assert.equal(m.atHost, HOST0 + 3500);
    // What this PC will hear of deck B then: its place 1000 ms and the time to that bar line.
    assert.equal(m.posMs, 1000 + m.atHost - Math.round(hn));
    assert.equal(m.deck, 'B');
    await p.close();
  });

  test('a party of the host alone locks the live deck at 100 %; leaving the party unlocks it', async () => {
    const p = await suite.page({ state: fileSong('f1'), ...FILES },
      { partyOver: { members: [{ id: 'pc-00112233aabbccdd', name: 'DJ Comet', isHost: true, isDj: true }] } });
    await p.fc({ phones: 0 });
    await twoDecks(p);
    await p.run(300);
    assert.equal((await p.engCalls('setLiveLocked')).at(-1)[0], true);
    assert.equal(await p.page.textContent('.djc-deck.A .djc-tread'), '100 % 🔒');
    await p.ctl('A.tempo').focus();
    await p.page.keyboard.press('ArrowUp');
    assert.deepEqual(await p.consoleToasts(), ['🎛 The LIVE deck plays at 100 % — it is the party\'s song, in time on every device']);
    assert.deepEqual(await p.engCalls('shutdown'), []);
    await p.fc({ party: false });
    await p.rx({ m: 'party', role: 0, members: [], queue: [] });
    assert.equal(await p.page.evaluate(() => window.BroxDJC.isOpen()), false);
    assert.equal((await p.engCalls('setLiveLocked')).at(-1)[0], false);
    // The next party finds an engine with nothing of this one.
    assert.deepEqual(await p.engCalls('shutdown'), [['the party ended']]);
    await p.close();
  });

  test('the stage\'s duck reaches the engine at once; the karaoke floor repaints the chip at once', async () => {
    const p = await suite.page({ state: fileSong('f1'), ...FILES });
    await twoDecks(p);
    await p.run(300);
    const gains = (await p.engCalls('partyGain')).length;
    await p.fc({ gain: { duck: 40, vol: 100, silent: false } });
    await p.rx({ m: 'duck', pct: 40, now: true });
    assert.deepEqual((await p.engCalls('partyGain')).slice(gains), [[0.4, true]]);
    await p.fc({ floor: 'karaoke' });
    await p.page.evaluate(() => sec('dj', 'floor'));
    await p.run(1);
    assert.equal(await p.page.isVisible('.djc-chip.floor'), true);
    await p.close();
  });

  test('the wall\'s slice heard from the native side re-reads the party\'s gain at once: a silent panel silences the console for the room', async () => {
    const p = await suite.page({ state: fileSong('f1'), ...FILES });
    await p.openConsole();
    for (const [silent, gain] of [[true, 0], [false, 1]]) {
      await p.page.evaluate((s) => { window.__fc.gain = { vol: 100, duck: 100, silent: s }; }, silent);
      await p.rx({ m: 'wallView', idx: 1, n: 2, dx: 0, dy: 0, wallW: 2000, seam: 24, sound: !silent, voff: 0, hoff: 0, scale: 100 });
      assert.equal((await p.engCalls('partyGain')).at(-1)[0], gain, String(silent));
    }
    await p.close();
  });

  test('the stage stays muted through a seek and is heard again 3 s after the engine\'s word stops', async () => {
    const p = await suite.page({ state: fileSong('f1'), ...FILES });
    await twoDecks(p);
    await p.page.evaluate(() => { window.__pushing = setInterval(() => window.__eng.push(), 100); });
    await p.run(200);
    // What the stage was told since the live deck first reported itself on the party's line.
    const shadows = () => p.page.evaluate(() => window.__fc.shadows.slice(window.__fc.shadows.indexOf(true)));
    assert.deepEqual(await shadows(), [true]);
    // A seek: the live deck leaves the party's line for a while.
    await p.deckEntry(0, { liveReady: false });
    await p.run(1500);
    await p.deckEntry(0, { liveReady: true });
    await p.run(500);
    assert.deepEqual(await shadows(), [true]);
    // A fresh stage frame is told again.
    await p.page.evaluate(() => window.BroxDJC.frameReady());
    assert.deepEqual(await shadows(), [true, true]);
    await p.page.evaluate(() => clearInterval(window.__pushing));
    await p.run(2900);
    assert.deepEqual(await shadows(), [true, true]);
    await p.run(600);
    assert.deepEqual(await shadows(), [true, true, false]);
    assert.equal((await p.logs()).at(-1), '🎛 the stage heard again');
    await p.close();
  });
});

describe('the party\'s effects from the console', () => {
  const suite = consoleSuite();
  const djFx = (p) => p.sentDjc('djFx');
  const unit = (p, n) => p.page.locator('.djc-fx').nth(n - 1);

  test('two echoes on the master send one with the larger wet; closing turns it off', async () => {
    const p = await suite.page({ state: fileSong('f1'), ...FILES });
    await twoDecks(p);
    await unit(p, 2).locator('select').selectOption('echo');
    await p.press('fx1.to.2');
    await p.ctl('fx2.wet').focus();
    await p.page.keyboard.press('End');
    await p.run(400);
    assert.deepEqual(await djFx(p), []);
    await p.snap({ fx: [{ on: true }, { on: true }] });
    await p.run(400);
    assert.deepEqual(await djFx(p), [{ m: 'djFx', fx: 'echo', on: true, v: 1, ramp: 60, bpm: 120, div: 1 }]);
    await p.page.evaluate(() => window.BroxDJC.close());
    assert.deepEqual((await djFx(p)).at(-1), { m: 'djFx', fx: 'echo', on: false, v: 0, ramp: 60, bpm: 120 });
    assert.ok((await p.logs()).includes('🎛 the console: the party\'s echo off (the console closed)'));
    await p.close();
  });

  test('a roll turned on while the party plays carries its moment, off sends off; a riser off sends nothing', async () => {
    const p = await suite.page({ state: fileSong('f1'), ...FILES });
    await twoDecks(p);
    await unit(p, 1).locator('select').selectOption('roll');
    await p.press('fx1.beatsUp');
    await p.press('fx1.on');
    await p.run(400);
    const [on] = await djFx(p);
    assert.equal(on.fx, 'roll');
    assert.equal(on.ramp, 10);
    assert.equal(on.div, 1);
    // The next beat of the song from 150 ms on: the song is 5 s in from its anchor, beats every 500 ms from 500.
    assert.equal(on.at, HOST0 + 500);
    await p.press('fx1.on');
    await p.run(400);
    assert.deepEqual((await djFx(p)).slice(1).map((m) => [m.fx, m.on]), [['roll', false]]);
    await unit(p, 1).locator('select').selectOption('riser');
    await p.press('fx1.on');
    await p.run(400);
    await p.press('fx1.on');
    await p.run(400);
    const rest = (await djFx(p)).slice(2);
    assert.deepEqual(rest.map((m) => [m.fx, m.on, typeof m.at]), [['riser', true, 'number']]);
    await p.close();
  });

  test('a member whose deck another PC took turns its party effects off and its live deck silent here', async () => {
    const p = await suite.page({ state: fileSong('f1'), ...FILES });
    await p.rx({ m: 'djc', host: false, deck: true, why: 'member' });
    await twoDecks(p);
    await p.press('fx1.to.2');
    await p.press('fx1.on');
    await p.run(400);
    assert.deepEqual((await djFx(p)).map((m) => [m.fx, m.on]), [['echo', true]]);
    assert.equal((await p.engCalls('liveSilent')).at(-1)[0], false);
    await p.rx({ m: 'djc', host: false, deck: false, why: 'deck' });
    await p.run(400);
    assert.deepEqual((await djFx(p)).map((m) => [m.fx, m.on]), [['echo', true], ['echo', false]]);
    assert.equal((await p.engCalls('liveSilent')).at(-1)[0], true);
    assert.ok((await p.consoleToasts()).includes('🎛 Take the deck to hand over'));
    assert.equal(await p.page.textContent('.djc-pill'), 'Preview — take the deck to DJ');
    await p.close();
  });
});

describe('a handover on its way', () => {
  const suite = consoleSuite();

  test('its state lands the switch at the anchor; a library row dropped on the live deck meanwhile is refused', async () => {
    const p = await suite.page({ state: fileSong('f1'), ...FILES });
    await twoDecks(p);
    await p.emit(ask());
    const anchor = HOST0 + 2000;
    await p.rx({ m: 'state', state: fileSong('f2', { anchorMs: anchor, posMs: 800, seq: 5 }) });
    // The engine hears at once that B is live from the anchor; the screen waits for it.
    assert.deepEqual((await p.engCalls('live')).at(-1), ['B', anchor]);
    assert.equal(await p.page.evaluate(() => window.BroxDJC.k.party.live), 'A');
    await p.run(30);
    assert.equal(await p.page.textContent('.djc-deck.B .djc-air'), '⇄ Going live');
    await p.page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData('text/x-brox-file', 'f1');
      document.querySelector('.djc-deck.A').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    assert.ok((await p.consoleToasts()).includes('🎛 Deck A is live — load on the other deck, or hand over first'));
    await p.run(anchor - (await p.host()) + 60);
    assert.equal(await p.page.evaluate(() => window.BroxDJC.k.party.live), 'B');
    assert.ok((await p.consoleToasts()).includes('🎛 Deck B is on air'));
    assert.ok((await p.logs()).includes('🎛 the console: deck B is the party\'s song (deck A off air)'));
    await p.close();
  });

  test('a handover nobody takes is given up 2500 ms after its moment', async () => {
    const p = await suite.page({ state: fileSong('f1'), ...FILES });
    await twoDecks(p);
    await p.emit(ask());
    await p.run(HOST0 + 2000 + 2400 - (await p.host()));
    assert.deepEqual(await p.consoleToasts(), []);
    await p.run(200);
    assert.deepEqual(await p.consoleToasts(), ['🎛 The party did not take deck B']);
    assert.equal(await p.page.evaluate(() => window.BroxDJC.k.party.pending), null);
    await p.close();
  });
});

describe('the native side\'s refusals', () => {
  const suite = consoleSuite();

  test('each why is said in its words; a "load" refused as "live" says nothing', async () => {
    const p = await suite.page({ state: fileSong('f1'), ...FILES });
    await p.openConsole();
    const ROWS = [
      [{ what: 'load', why: 'member' }, 'The next song and the handover are the host\'s — the LIVE deck\'s play, seek and effects are yours'],
      [{ what: 'load', why: 'floor', floor: 'speech' }, 'floor:speech'],
      [{ what: 'load', why: 'floor', floor: 'disco' }, 'floor:karaoke'],
      [{ what: 'play', why: 'deck' }, 'Take the deck to hand over'],
      [{ what: 'live', why: 'far' }, 'That moment is too far ahead'],
      [{ what: 'live', why: 'wait', inMs: 12345 }, 'The phones are still copying it — ready in 12 s'],
      [{ what: 'live', why: 'wait', inMs: 2500 }, 'The phones are still copying it — ready in 2.5 s'],
      [{ what: 'load', why: 'full' }, 'The queue is full'],
      [{ what: 'load', why: 'over' }, 'The party has ended'],
      [{ what: 'seek', why: 'odd' }, 'The party said no (odd)'],
      [{ what: 'seek', why: '' }, 'The party said no (?)'],
      [{ what: 'load', why: 'live' }, null],
    ];
    for (const [msg, words] of ROWS) {
      await p.run(10000);
      await p.rx({ m: 'djcNo', ...msg });
      assert.deepEqual(await p.consoleToasts(), words ? ['🎛 ' + words] : [], JSON.stringify(msg));
    }
    await p.close();
  });
});
