// The console's deck controls in Chromium: SYNC's refusals, the tempo fader and its range, the
// auto loop's sizes, the pads by mode with their hot cues, beat jumps on and off the party, the
// jog and its flicks, loads and drops, the mixer's readings and the transition's Stop. The page's
// console window is scripted and the engine is the recording stand-in, whose answers and snapshot
// the tests set.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite, fileSong } from './djconsole_fixture.mjs';

const FILES = { urls: { f1: 'u1', f2: 'u2', f3: 'u3' }, next: 'f2',
  crate: [{ id: 'f1', title: 'One' }, { id: 'f2', title: 'Two' }, { id: 'f3', title: 'Three' }],
  grids: { f2: { first: 120, period: 500 }, f3: { first: 0, period: 400 } } };
const LIVE = { ...FILES, state: fileSong('f1'), grids: { ...FILES.grids, f1: { first: 500, period: 500 } } };

const W = {
  noGrid: 'no beat found in this song yet',
  locked: 'The LIVE deck plays at 100 % — it is the party\'s song, in time on every device',
  preview: 'Preview: take the deck to drive the party',
};

// Both decks off air with no song in the party: f1 (no grid) on A by the library, f2 on B as the
// queue's next; both loaded in the engine, B paused at 1370 ms.
async function offAir(p) {
  await p.openConsole();
  await loadBy(p, 'One', 'A');
  await p.deckEntry(0, { fileId: 'f1', loaded: true, playing: false, posMs: 0 });
  await p.deckEntry(1, { fileId: 'f2', loaded: true, playing: false, posMs: 1370 });
  await p.run(100);
}
// The party plays f1 on the live deck A; f2 waits on B.
async function live(p) {
  await p.openConsole();
  await p.deckEntry(0, { fileId: 'f1', loaded: true, playing: true, posMs: 5000, liveReady: true });
  await p.deckEntry(1, { fileId: 'f2', loaded: true, playing: false, posMs: 1370 });
  await p.run(100);
}
const loadBy = (p, title, d) => p.page.getByRole('button', { name: 'Load on deck ' + d + ' — ' + title }).click();
const drop = (p, d, id) => p.page.evaluate(([deck, fileId]) => {
  const dt = new DataTransfer();
  dt.setData('text/x-brox-file', fileId);
  document.querySelector('.djc-deck.' + deck).dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
}, [d, id]);
const deck = (p, d) => p.page.evaluate((x) => window.BroxDJC.model().decks[x], d);
const setDeck = (p, d, o) => p.page.evaluate(([x, v]) => Object.assign(window.BroxDJC.model().decks[x], v), [d, o]);
const answer = (p, name, a) => p.page.evaluate(([n, v]) => { window.__eng.answers[n] = v; }, [name, a]);
// A greyed control is a real button that says why it cannot act when it is clicked.
const pressGrey = (p, id) => p.ctl(id).click({ force: true });
const lit = async (p, id) => /\blit\b/.test(await p.ctl(id).getAttribute('class'));
// Toasts fade and a refusal is said once in 2 s: each row starts on a clean screen.
const quiet = (p) => p.run(10000);

describe('the deck\'s buttons and fader', () => {
  const suite = consoleSuite();

  test('SYNC refused by the engine goes back off and says the engine\'s why; taken, it stays on', async () => {
    const p = await suite.page(FILES);
    await offAir(p);
    const ROWS = [
      [{ ok: false, why: 'nomaster' }, 'SYNC follows deck B — load a track with a beat there first'],
      [{ ok: false, why: 'nogrid' }, W.noGrid],
      [{ ok: false, why: 'locked' }, W.locked],
      [{ ok: false, why: 'odd' }, null],
      [{ ok: true }, null],
    ];
    for (const [a, words] of ROWS) {
      await quiet(p);
      await answer(p, 'sync', a);
      await p.press('A.sync');
      await p.run(300);
      assert.deepEqual((await p.engCalls('sync')).at(-1), ['A', true]);
      assert.equal(await p.ctl('A.sync').getAttribute('aria-pressed'), String(a.ok), JSON.stringify(a));
      assert.deepEqual(await p.consoleToasts(), words ? ['🎛 ' + words] : [], JSON.stringify(a));
    }
    await p.close();
  });

  test('the tempo fader reads its top in every range, steps 0.1 %, and a narrower range clamps the tempo', async () => {
    const p = await suite.page(FILES);
    await offAir(p);
    const text = async () => {
      await p.run(300);
      return p.ctl('B.tempo').getAttribute('aria-valuetext');
    };
    await p.press('B.range');
    await p.ctl('B.tempo').focus();
    await p.page.keyboard.press('End');
    assert.equal(await text(), '+16.0 %');
    await p.page.keyboard.press('ArrowDown');
    assert.equal(await text(), '+15.9 %');
    await p.press('B.range');
    await p.page.evaluate(() => window.BroxDJC.k.ctl.get('B.tempo').put(20));
    assert.equal(await text(), '+20.0 %');
    await p.press('B.range');
    assert.equal(await text(), '+8.0 %');
    assert.deepEqual((await p.engCalls('tempo')).filter(([d]) => d === 'B').slice(-4), [['B', 16], ['B', 15.9], ['B', 20], ['B', 8]]);
    assert.deepEqual((await p.engCalls('range')).at(-1), ['B', 8]);
    await p.close();
  });

  test('½ and ×2 step the auto loop\'s size, an unknown size counting as 4, nothing past the ends; a loop halves with it', async () => {
    const p = await suite.page(FILES);
    await offAir(p);
    const ROWS = [
      [1 / 32, 'loopHalf', 1 / 32], [32, 'loopDouble', 32], [3, 'loopHalf', 2], [3, 'loopDouble', 8], [1, 'loopHalf', 0.5],
    ];
    for (const [from, button, to] of ROWS) {
      await setDeck(p, 'B', { loopSize: from });
      await p.press('B.' + button);
      assert.equal((await deck(p, 'B')).loopSize, to, button + ' from ' + from);
    }
    assert.deepEqual(await p.engCalls('loop'), [], 'no loop runs, so none is halved or doubled');
    await p.deckEntry(1, { looping: true, loop: { inMs: 120, outMs: 2120 } });
    await setDeck(p, 'B', { loopSize: 4 });
    await p.press('B.loopHalf');
    await setDeck(p, 'B', { loopSize: 1 / 32 });
    await p.press('B.loopHalf');
    assert.deepEqual(await p.engCalls('loop'), [['B', 'halve']]);
    // Deck A's song has no beat yet and no loop runs.
    await pressGrey(p, 'A.loopHalf');
    assert.deepEqual(await p.consoleToasts(), ['🎛 ' + W.noGrid]);
    await p.close();
  });
});

describe('the pads', () => {
  const suite = consoleSuite();

  test('each mode on a song without a beat: hot cues and the sampler act, rolls, jumps and loops say why', async () => {
    const p = await suite.page(FILES);
    await offAir(p);
    const ROWS = [
      ['hotcue', ['hotcue', [['A', 0, { set: 0 }]]]],
      ['roll', W.noGrid],
      ['jump', W.noGrid],
      ['sampler', ['sample', [[0]]]],
      ['loop', W.noGrid],
    ];
    for (const [mode, want] of ROWS) {
      await quiet(p);
      await p.press('A.mode.' + mode);
      await pressGrey(p, 'A.pad1');
      if (typeof want === 'string') assert.deepEqual(await p.consoleToasts(), ['🎛 ' + want], mode);
      else assert.deepEqual(await p.engCalls(want[0]), want[1], mode);
    }
    assert.deepEqual([...await p.engCalls('roll'), ...await p.engCalls('beatJump'), ...await p.engCalls('loop')], []);
    // On B's beat a roll pad rolls while it is held.
    await p.press('B.mode.roll');
    await p.press('B.pad1');
    assert.deepEqual(await p.engCalls('roll'), [['B', 1 / 16], ['B', 0]]);
    await p.close();
  });

  test('a loop pad pressed again while its loop runs ends it; another loop pad sets its own size', async () => {
    const p = await suite.page(FILES);
    await offAir(p);
    await p.press('B.mode.loop');
    await p.press('B.pad4');
    // The engine's loop of one beat on B's grid of 500 ms, said twice so that the press's own
    // ask has run out.
    for (let i = 0; i < 2; i++) await p.deckEntry(1, { looping: true, loop: { inMs: 1120, outMs: 1620 } });
    await p.run(300);
    assert.equal(await lit(p, 'B.pad4'), true);
    assert.equal(await lit(p, 'B.pad5'), false);
    await p.press('B.pad4');
    for (let i = 0; i < 2; i++) await p.deckEntry(1, { looping: true, loop: { inMs: 1120, outMs: 1620 } });
    await p.press('B.pad5');
    assert.deepEqual(await p.engCalls('loop'), [['B', { auto: 1 }], ['B', 'exit'], ['B', { auto: 2 }]]);
    assert.equal((await deck(p, 'B')).loopSize, 2);
    await p.close();
  });

  for (const [quant, ms] of [[true, 1620], [false, 1370]]) {
    test('a hot cue on the off-air deck at 1370 ms on the grid {120, 500}' + (quant ? ' quantized is 1620 ms' : ' unquantized stays'), async () => {
      const p = await suite.page(FILES);
      await offAir(p);
      if (!quant) await p.press('B.quant');
      await p.press('B.pad1');
      assert.deepEqual(await p.engCalls('hotcue'), [['B', 0, { set: ms }]]);
      const cues = () => p.page.evaluate(() => window.__fc.cues.f2);
      assert.deepEqual(await cues(), [ms, null, null, null, null, null, null, null]);
      await p.run(300);
      assert.equal(await p.ctl('B.pad1').textContent(), '1 · 0:01');
      assert.equal(await lit(p, 'B.pad1'), true);
      // Set, it plays from there on this PC; with Shift it is cleared.
      await p.press('B.pad1');
      await p.ctl('B.pad1').click({ modifiers: ['Shift'] });
      assert.deepEqual((await p.engCalls('hotcue')).slice(1), [['B', 0, { go: true }], ['B', 0, { clear: true }]]);
      assert.deepEqual(await cues(), Array(8).fill(null));
      assert.deepEqual(await p.sentDjc('djcSeek'), []);
      await p.close();
    });
  }

  test('on the live deck a set hot cue and a beat jump are the party\'s, on the off-air deck this PC\'s; in preview a set cue says why', async () => {
    const p = await suite.page(LIVE);
    await live(p);
    await p.press('A.pad1');
    const [[, , { set }]] = await p.engCalls('hotcue');
    assert.equal((set - 500) % 500, 0, 'on the live song\'s beat: ' + set);
    await p.press('A.pad1');
    assert.deepEqual(await p.sentDjc('djcSeek'), [{ m: 'djcSeek', ms: set }]);
    assert.equal((await p.engCalls('hotcue')).length, 1, 'the engine does not go there itself');
    await p.press('A.jumpFwd');
    await p.press('B.jumpFwd');
    assert.deepEqual((await p.sentDjc('djJump')).map(({ beats, first, per }) => [beats, first, per]), [[4, 500, 500]]);
    assert.deepEqual(await p.engCalls('beatJump'), [['B', 4]]);
    await p.fc({ dj: false });
    await p.run(300);
    await pressGrey(p, 'A.pad1');
    assert.deepEqual(await p.consoleToasts(), ['🎛 ' + W.preview]);
    assert.equal((await p.sentDjc('djcSeek')).length, 1);
    await p.close();
  });
});

describe('the jog', () => {
  const suite = consoleSuite();
  const jogs = (p) => p.engCalls('jog').then((c) => c.map(([d, o]) => [d, o.touch, Math.round(o.deltaTurns * 1000) / 1000]));

  test('a wheel turn on the live deck with VINYL flicks it: the hand down, the turns, the hand up 220 ms after the last; without VINYL it says why', async () => {
    const p = await suite.page(LIVE);
    await live(p);
    // The locked live deck takes no nudge.
    await answer(p, 'jog', { ok: false, why: 'locked' });
    await p.ctl('A.jog').hover();
    await p.page.mouse.wheel(0, -100);
    await p.run(150);
    await p.page.mouse.wheel(0, 100);
    await p.run(219);
    assert.deepEqual(await jogs(p), [['A', false, 0.02], ['A', true, 0], ['A', true, 0.02], ['A', true, -0.02]]);
    await p.run(2);
    assert.deepEqual((await jogs(p)).slice(4), [['A', false, 0]]);
    assert.deepEqual(await p.consoleToasts(), []);

    await p.press('A.vinyl');
    await p.ctl('A.jog').hover();
    await p.page.mouse.wheel(0, -100);
    await p.run(500);
    assert.deepEqual((await jogs(p)).slice(5), [['A', false, 0.02]]);
    assert.deepEqual(await p.consoleToasts(), ['🎛 The LIVE deck keeps the party\'s time — switch VINYL on to scratch it, or nudge the other deck']);
    await p.close();
  });

  test('a hand that drags the platter a quarter round clockwise turns it a quarter forward, touched, and lets go', async () => {
    const p = await suite.page(FILES);
    await offAir(p);
    const box = await p.ctl('B.jog').boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    const r = box.width / 3;
    await p.page.mouse.move(cx + r, cy);
    await p.page.mouse.down();
    for (let i = 1; i <= 6; i++) await p.page.mouse.move(cx + r * Math.cos((i * Math.PI) / 12), cy + r * Math.sin((i * Math.PI) / 12));
    await p.page.mouse.up();
    const calls = await jogs(p);
    assert.deepEqual(calls[0], ['B', true, 0]);
    assert.deepEqual(calls.at(-1), ['B', false, 0]);
    const turns = calls.slice(1, -1);
    assert.ok(turns.length >= 3 && turns.every(([d, touch]) => d === 'B' && touch === true), JSON.stringify(calls));
    const sum = turns.reduce((s, [, , t]) => s + t, 0);
    assert.ok(Math.abs(sum - 0.25) < 0.01, 'a quarter turn: ' + sum);
    await p.close();
  });
});

describe('loading', () => {
  const suite = consoleSuite();

  test('a drop on the live deck while the party plays is refused; on the off-air deck on the host it becomes the next song', async () => {
    const p = await suite.page(LIVE);
    await live(p);
    const loads = (await p.engCalls('load')).length;
    await drop(p, 'A', 'f3');
    assert.deepEqual(await p.consoleToasts(), ['🎛 Deck A is live — load on the other deck, or hand over first']);
    assert.equal((await deck(p, 'A')).fileId, 'f1');
    await drop(p, 'B', 'f3');
    assert.deepEqual(await p.sentDjc('djcLoad'), [{ m: 'djcLoad', deck: 'B', fileId: 'f3' }]);
    assert.deepEqual((await p.engCalls('load')).slice(loads).map(([d, o]) => [d, o.fileId]), [['B', 'f3']]);
    await p.close();
  });

  test('of two quick loads on one deck the first one\'s answer is not taken', async () => {
    const p = await suite.page(FILES);
    await p.page.evaluate(() => { window.__eng.loadAnswer = 'later'; });
    await p.openConsole();
    await loadBy(p, 'Three', 'B');
    await p.page.evaluate(() => window.__eng.settle(0, { ok: false, why: 'decode' }));
    await p.run(300);
    assert.deepEqual(await p.consoleToasts(), []);
    assert.deepEqual(await p.engCalls('range'), []);
    assert.equal((await deck(p, 'B')).loading, true);
    await p.page.evaluate(() => window.__eng.settle(1, { ok: true }));
    await p.run(300);
    const b = await deck(p, 'B');
    assert.deepEqual([b.fileId, b.loaded, b.loading], ['f3', true, false]);
    assert.deepEqual(await p.engCalls('range'), [['B', 8]]);
    await p.close();
  });
});

describe('the mixer', () => {
  const suite = consoleSuite();

  test('the engine hears both channels whole at the start, and each knob and fader reads its value as it sends it', async () => {
    const p = await suite.page(FILES);
    await p.openConsole();
    const start = await p.page.evaluate(() => window.__eng.calls.map((c) => c.name).filter((n) => ['mixer', 'xfader', 'xfCurve', 'master'].includes(n)));
    assert.deepEqual(start, [...Array(20).fill('mixer'), 'xfader', 'xfCurve', 'master']);
    const ROWS = [
      ['mix.A.trim', 0, '−∞ dB', ['mixer', { ch: 'A', trim: 0 }]],
      ['mix.A.eqHi', 1, '+6.0 dB', ['mixer', { ch: 'A', eqHi: 1 }]],
      ['mix.B.eqLo', 0.25, '−6.0 dB', ['mixer', { ch: 'B', eqLo: 0.25 }]],
      ['mix.B.filter', 0.03, 'off', ['mixer', { ch: 'B', filter: 0 }]],
      ['mix.B.filter', -0.5, 'Low-pass 50 %', ['mixer', { ch: 'B', filter: -0.5 }]],
      ['mix.A.filter', 0.2, 'High-pass 20 %', ['mixer', { ch: 'A', filter: 0.2 }]],
      ['xf', 0.25, '75 % A · 25 % B', ['xfader', 0.25]],
    ];
    for (const [id, v, text, [name, arg]] of ROWS) {
      await p.page.evaluate(([c, x]) => window.BroxDJC.k.ctl.get(c).put(x), [id, v]);
      await p.run(300);
      assert.equal(await p.ctl(id).getAttribute('aria-valuetext'), text, id + ' at ' + v);
      assert.deepEqual((await p.engCalls(name)).at(-1), [arg], id + ' at ' + v);
    }
    await p.close();
  });
});

describe('the headphones on another output', () => {
  // The outputs the system lists, the default (the room's) among them.
  const OUTPUTS = 'Object.defineProperty(navigator, "mediaDevices", { value: { enumerateDevices: async () => window.__outs } });';
  const out = (deviceId, label) => ({ kind: 'audiooutput', deviceId, label });
  const suite = consoleSuite();

  for (const outs of [[out('hp1', 'Headphones')], [out('hp1', 'Headphones'), out('hp2', 'USB')]]) {
    test(`with ${outs.length} other output(s): none is asked for before it is listed, the one shown is taken, and a new language keeps the list`, async () => {
      const p = await suite.page(FILES, { before: OUTPUTS });
      await p.page.evaluate((o) => { window.__outs = o; }, [out('default', 'Default'), ...outs]);
      await p.openConsole();
      const before = (await p.engCalls('phones')).length;
      await p.press('ph.mode.2');
      await p.run(100);
      const asked = (await p.engCalls('phones')).slice(before).map(([o]) => o);
      assert.deepEqual(asked.map((o) => [o.mode, o.deviceId]), [['device', 'hp1']]);
      assert.equal(await p.page.inputValue('.djc-phdev'), 'hp1');
      const last = outs.at(-1).deviceId;
      if (last !== 'hp1') {
        await p.page.selectOption('.djc-phdev', last);
        assert.equal((await p.engCalls('phones')).at(-1)[0].deviceId, last);
      }
      await p.page.evaluate(() => {
        window.brox.state.lang = 'fr';
        window.__fc.lang = 'fr';
        window.BroxDJC.applyStrings();
      });
      await p.run(300);
      const shown = await p.page.evaluate(() => [...document.querySelectorAll('.djc-phdev option')].map((o) => o.value));
      assert.deepEqual(shown, outs.map((o) => o.deviceId));
      assert.equal(await p.page.inputValue('.djc-phdev'), last);
      await p.close();
    });
  }
});

describe('the transition', () => {
  const suite = consoleSuite();

  test('Go with no deck to go to says why; a running transition stops whatever the reason', async () => {
    const p = await suite.page(FILES);
    await offAir(p);
    await pressGrey(p, 'trGo');
    assert.equal((await p.consoleToasts()).length, 1);
    await p.snap({ transition: { style: 'blend' } });
    await p.run(300);
    assert.match(await p.ctl('trGo').textContent(), /^■ /);
    await p.press('trGo');
    assert.deepEqual(await p.engCalls('transition'), []);
    assert.equal((await p.engCalls('cancelTransition')).length, 1);
    await p.close();
  });
});
