// The console's keyboard, MIDI learn and driving, tour and guide in Chromium. The page's console
// window and the native words are scripted; the engine is a recording stand-in. Pictures of the
// keyboard map, the MIDI panel and each tour stop at 1366×768 are left in the test output folder.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { outputDir } from '../harness.mjs';
import { consoleSuite, fileSong } from './djconsole_fixture.mjs';

const FILES = { urls: { f1: 'u1', f2: 'u2' }, crate: [{ id: 'f1', title: 'One' }, { id: 'f2', title: 'Two' }],
  grids: { f1: { first: 500, period: 500 }, f2: { first: 100, period: 468.75 } } };
const VIEW = { width: 1366, height: 768 };
// A French keyboard: the letters of the US Z, Q, A, W and M places differ, and so does Comma's.
const FRENCH = `Object.defineProperty(navigator, 'keyboard', { configurable: true, value: { getLayoutMap: () =>
  Promise.resolve(new Map([['KeyZ', 'w'], ['KeyW', 'z'], ['KeyQ', 'a'], ['KeyA', 'q'], ['KeyM', ','], ['Semicolon', 'm'],
  ['Comma', ';'], ['KeyX', 'x']])) } });`;

const shot = (p, name) => p.page.screenshot({ path: join(outputDir(), 'djconsole-' + name + '.png') });
// Each event stamped as the native side stamps it, with the time it came (here the page's clock).
const midi = async (p, ...ev) => {
  const at = Math.round(await p.page.evaluate(() => performance.now()));
  return p.rx({ m: 'midi', ev: ev.map(([s, a, b]) => [0, s, a, b, at]) });
};
const model = (p, fn) => p.page.evaluate(fn);
const ctlName = (p, id) => p.ctl(id).evaluate((el, i) => (el.getAttribute('aria-label') || el.textContent).trim().slice(0, 40) + ' (' + i + ')', id);
// The panel's lines once the paint that a word asked for has run.
const line = async (p, sel) => {
  await p.run(20);
  return p.page.textContent(sel);
};
const status = (p) => line(p, '.djk-status');

// f1 on deck A (off air: the party plays nothing).
async function deckA(p) {
  await p.openConsole();
  await p.page.getByRole('button', { name: 'Load on deck A — One' }).click();
  await p.deckEntry(0, { fileId: 'f1', loaded: true, playing: false, posMs: 0, rate: 1 });
}

describe('the console\'s keys', () => {
  const suite = consoleSuite();

  test('on a French keyboard the key in the US Z place holds deck A\'s CUE, and the map prints that keyboard\'s letters', async () => {
    const p = await suite.page(FILES, { view: VIEW, before: FRENCH });
    await deckA(p);
    await p.page.keyboard.down('KeyZ');
    await p.page.keyboard.down('KeyZ');
    assert.deepEqual(await p.engCalls('cue'), [['A', true]], 'a held key repeats nothing');
    await p.page.keyboard.up('KeyZ');
    assert.deepEqual(await p.engCalls('cue'), [['A', true], ['A', false]]);

    await p.page.keyboard.press('F1');
    assert.equal(await p.page.isVisible('.djk-keys-layer'), true);
    const label = (code) => p.page.locator('.djk-keyscard kbd[data-code="' + code + '"]').first().textContent();
    for (const [code, shown] of [['KeyZ', 'W'], ['KeyQ', 'A'], ['KeyM', ','], ['Comma', ';'], ['Slash', '/'],
      ['ArrowLeft', '←'], ['Escape', 'Esc'], ['Digit1', '1'], ['BracketLeft', '[']]) {
      assert.equal(await label(code), shown, code);
    }
    await shot(p, 'keys');
    // With the map open only F1 and Shift+/ act: KeyX plays nothing, F1 closes and ⌨ takes the focus.
    await p.page.keyboard.press('KeyX');
    assert.deepEqual(await p.engCalls('play'), []);
    await p.page.keyboard.press('F1');
    assert.equal(await p.page.isVisible('.djk-keys-layer'), false);
    assert.equal(await p.page.evaluate(() => document.activeElement.getAttribute('data-ctl')), 'keys');
    await p.close();
  });

  test('a lost focus lets a held pad go, and its key\'s release then does nothing more', async () => {
    const p = await suite.page(FILES);
    await deckA(p);
    await p.page.evaluate(() => {
      const K = window.BroxDJC.k;
      window.__ups = [];
      const was = K.padUp;
      K.padUp = (...a) => {
        window.__ups.push(a);
        if (typeof was === 'function') was(...a);
      };
    });
    await p.page.keyboard.down('Digit1');
    assert.match(await p.ctl('A.pad1').getAttribute('class'), /\bheld\b/);
    await p.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await p.page.keyboard.up('Digit1');
    assert.deepEqual(await p.page.evaluate(() => window.__ups), [['A', 0]]);
    assert.doesNotMatch(await p.ctl('A.pad1').getAttribute('class'), /\bheld\b/);
    await p.close();
  });

  test('a step key moves its control by its step, and with Shift by a quarter (crossfader) or 1 % (tempo)', async () => {
    const p = await suite.page(FILES);
    await deckA(p);
    const ROWS = [
      ['Shift+ArrowRight', 'xfader', [0.75]],
      ['ArrowLeft', 'xfader', [0.7]],
      ['Shift+KeyS', 'tempo', ['A', 1]],
      ['KeyS', 'tempo', ['A', 1.1]],
      ['Shift+KeyA', 'tempo', ['A', 0.1]],
    ];
    for (const [key, call, args] of ROWS) {
      await p.page.keyboard.press(key);
      const got = (await p.engCalls(call)).at(-1).map((v) => (typeof v === 'number' ? Math.round(v * 1000) / 1000 : v));
      assert.deepEqual(got, args, key);
    }
    await p.close();
  });

  test('Shift+Z with nothing picked in the library is refused with its words', async () => {
    const p = await suite.page(FILES);
    await p.openConsole();
    await p.page.evaluate(() => { window.BroxDJC.model().lib.sel = ''; });
    await p.page.keyboard.press('Shift+KeyZ');
    assert.deepEqual(await p.consoleToasts(), ['🎛 Pick a song in the library first']);
    await p.page.evaluate(() => { window.BroxDJC.model().lib.sel = 'f2'; });
    await p.page.keyboard.press('Shift+KeyM');
    assert.equal(await model(p, () => window.BroxDJC.model().decks.B.fileId), 'f2');
    await p.close();
  });

  test('Esc closes the map, then learn, then the MIDI panel, then the console; keys typed in the search box stay there', async () => {
    const p = await suite.page(FILES);
    await deckA(p);
    await p.page.locator('.djc-search').focus();
    await p.page.keyboard.type('zx');
    assert.deepEqual([await p.engCalls('cue'), await p.engCalls('play')], [[], []]);
    await p.page.keyboard.press('Escape');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'djc', 'Esc in a field gives the focus to the console');
    await p.rx({ m: 'djc', host: true, deck: true, midiOn: true });
    await p.run(20);
    await p.press('midi');
    await p.press('midiLearn');
    await p.page.keyboard.press('F1');
    const shown = () => p.page.evaluate(() => {
      const m = window.BroxDJC.model();
      return [m.keysOn, window.BroxDJC.k.learning, m.midiPanel, m.open];
    });
    const STEPS = [[false, true, true, true], [false, false, true, true], [false, false, false, true], [false, false, false, false]];
    assert.deepEqual(await shown(), [true, true, true, true]);
    for (const want of STEPS) {
      await p.page.keyboard.press('Escape');
      assert.deepEqual(await shown(), want);
    }
    await p.close();
  });

  test('Tab stays inside the top layer', async () => {
    const p = await suite.page(FILES);
    await p.openConsole();
    await p.page.keyboard.press('F1');
    const seen = new Set();
    for (let i = 0; i < 4; i++) {
      await p.page.keyboard.press('Tab');
      seen.add(await p.page.evaluate(() => !!document.activeElement.closest('.djk-keys-layer')));
    }
    assert.deepEqual([...seen], [true]);
    await p.page.keyboard.press('Escape');
    await p.page.keyboard.press('Shift+Tab');
    const inMap = await p.page.evaluate(() => !!document.activeElement.closest('.djk-layer, .djk-midi, .djk-tour'));
    assert.equal(inMap, false, 'the console\'s own list leaves the closed overlays out');
    assert.equal(await p.page.evaluate(() => document.getElementById('djc').contains(document.activeElement)), true);
    await p.close();
  });
});

describe('the console\'s tour and guide', () => {
  const suite = consoleSuite();

  test('the tour opens by itself the first time; Esc ends it at its stop, and a second Esc closes the console', async () => {
    const p = await suite.page(FILES, { tour: true });
    await p.openConsole();
    assert.equal(await p.page.isVisible('.djk-tourcard'), true);
    assert.equal(await p.page.evaluate(() => document.activeElement.getAttribute('data-ctl')), 'tourNext');
    await p.page.keyboard.press('ArrowRight');
    assert.equal(await p.page.textContent('.djk-count'), '2 / 7');
    await p.page.keyboard.press('Escape');
    assert.equal(await p.page.isVisible('.djk-tourcard'), false);
    assert.ok((await p.logs()).includes('🧭 the console\'s tour closed at stop 2 of 7'));
    assert.equal(await p.page.evaluate(() => localStorage.getItem('djc_tour')), '1');
    assert.equal(await p.page.evaluate(() => window.BroxDJC.isOpen()), true);
    await p.page.keyboard.press('Escape');
    assert.equal(await p.page.evaluate(() => window.BroxDJC.isOpen()), false);
    await p.openConsole();
    assert.equal(await p.page.isVisible('.djk-tourcard'), false, 'seen once, it opens no more by itself');
    await p.close();
  });

  test('each tour stop rings its part inside the console with the card clear of the ring', async () => {
    const p = await suite.page({ ...FILES, state: fileSong('f1') }, { view: VIEW, tour: true });
    await p.openConsole();
    for (let stop = 1; stop <= 7; stop++) {
      assert.equal(await p.page.textContent('.djk-count'), stop + ' / 7');
      const box = await p.page.evaluate(() => {
        const r = (s) => document.querySelector(s).getBoundingClientRect().toJSON();
        return { root: r('#djc'), ring: r('.djk-ring'), card: r('.djk-tourcard') };
      });
      const { root, ring, card } = box;
      assert.ok(ring.width > 0 && ring.left >= root.left + 2 && ring.top >= root.top + 2
        && ring.right <= root.right - 4 && ring.bottom <= root.bottom - 4, 'ring inside, stop ' + stop + ' ' + JSON.stringify(box));
      const apart = card.bottom <= ring.top || card.top >= ring.bottom || card.right <= ring.left || card.left >= ring.right;
      assert.ok(apart, 'card clear of the ring, stop ' + stop + ' ' + JSON.stringify(box));
      assert.ok(card.left >= root.left && card.right <= root.right && card.top >= root.top && card.bottom <= root.bottom,
        'card on screen, stop ' + stop);
      await shot(p, 'tour-' + stop);
      await p.press('tourNext');
    }
    assert.equal(await p.page.isVisible('.djk-tourcard'), false);
    assert.ok((await p.logs()).includes('🧭 the console\'s tour finished'));
    await p.close();
  });

  test('the guide closes on its own frame\'s word only: another origin or this page itself are ignored', async () => {
    const p = await suite.page(FILES, { view: VIEW });
    await p.page.context().route('http://other.test/**', (route) => route.fulfill({ contentType: 'text/html',
      body: '<script>parent.postMessage("brox-djguide-close", "*")</script>' }));
    await p.openConsole();
    await p.press('guide');
    assert.equal(await p.page.isVisible('.djk-guide-layer'), true);
    assert.equal(await p.page.evaluate(() => document.activeElement.getAttribute('data-ctl')), 'guideClose');
    await p.page.frameLocator('.djk-guideframe').locator('body').waitFor();
    await shot(p, 'guide');
    await p.page.evaluate(() => window.postMessage('brox-djguide-close', location.origin));
    await p.page.evaluate(() => new Promise((ok) => {
      const f = document.querySelector('.djk-guideframe');
      f.addEventListener('load', ok, { once: true });
      f.src = 'http://other.test/guide.html';
    }));
    await p.run(50);
    assert.equal(await p.page.isVisible('.djk-guide-layer'), true);

    // The real guide page's Esc closes it and gives the focus back to 📖.
    await p.page.evaluate(() => new Promise((ok) => {
      const f = document.querySelector('.djk-guideframe');
      f.addEventListener('load', ok, { once: true });
      f.src = 'djguide.html';
    }));
    await p.page.frameLocator('.djk-guideframe').locator('body').press('Escape');
    await p.run(50);
    assert.equal(await p.page.isVisible('.djk-guide-layer'), false);
    assert.equal(await p.page.evaluate(() => document.activeElement.getAttribute('data-ctl')), 'guide');
    assert.deepEqual((await p.logs()).filter((l) => l.startsWith('📖')),
      ['📖 the console\'s guide opened', '📖 the console\'s guide closed']);
    await p.close();
  });
});

describe('the console\'s MIDI', () => {
  const suite = consoleSuite();

  async function learning(p) {
    await p.rx({ m: 'djc', host: true, deck: true, midiOn: true, midi: true });
    await p.run(20);
    await p.press('midi');
    await p.press('midiLearn');
  }

  test('learn reads a knob by what it sends, and a note on a fader is not bound', async () => {
    const p = await suite.page(FILES, { view: VIEW });
    await p.openConsole();
    await learning(p);
    const ROWS = [
      ['mix.A.trim', [65, 65, 65], 'r40'],
      ['mix.A.eqHi', [10, 11, 12], 'a'],
      ['mix.A.eqMid', [127], 'r1'],
      ['mix.A.eqLo', [3, 3], 'r1'],
    ];
    for (const [id, values, kind] of ROWS) {
      await p.press(id);
      assert.ok((await status(p)).endsWith('Now move it on the controller: ' + await ctlName(p, id)), id);
      if (id === 'mix.A.trim') await shot(p, 'learn');
      for (const v of values) {
        await midi(p, [0xb0, 7, v]);
        await p.run(100);
      }
      await p.run(300);
      assert.deepEqual((await p.sentDjc('midiMap')).at(-1).map['c0:7'], { c: id, k: kind }, id);
    }
    assert.ok((await p.logs()).includes('🎹 MIDI learn: c0:7 → mix.A.trim (r40)'));
    // A knob that never pauses: what is kept of it stays bounded, and it still reads as a sweep.
    await p.press('mix.B.trim');
    await midi(p, ...Array.from({ length: 500 }, (_, i) => [0xb0, 7, i % 128]));
    assert.equal(await p.page.evaluate(() => window.BroxDJC.model().midi.collect.values.length), 64);
    await p.run(400);
    assert.deepEqual((await p.sentDjc('midiMap')).at(-1).map['c0:7'], { c: 'mix.B.trim', k: 'a' });
    await p.press('xf');
    const maps = (await p.sentDjc('midiMap')).length;
    await midi(p, [0x90, 60, 100], [0x80, 60, 0]);
    await p.run(400);
    assert.equal((await p.sentDjc('midiMap')).length, maps);
    assert.match(await status(p), /^That control needs a knob or a fader · /);
    // A note on a button binds it at once, a greyed one too.
    await p.ctl('A.play').click({ force: true });
    await midi(p, [0x91, 36, 90]);
    assert.deepEqual((await p.sentDjc('midiMap')).at(-1).map['n1:36'], { c: 'A.play', k: 'b' });
    assert.match(await status(p), /^Learnt: .*\(A\.play\) ← n1:36/);
    // A key picks its control too, and its release lets nothing go.
    await p.page.keyboard.press('KeyZ');
    assert.ok((await status(p)).endsWith(await ctlName(p, 'A.cue')));
    assert.deepEqual(await p.engCalls('cue'), []);
    await p.close();
  });

  test('a saved map keeps its well-formed entries only', async () => {
    const p = await suite.page(FILES);
    await p.openConsole();
    await p.rx({ m: 'djc', host: true, deck: true, midiMap: {
      'n0:60': { c: 'A.play', k: 'b' }, 'x1:2': { c: 'xf', k: 'a' }, 'c0:7': { c: 'A. play', k: 'a' }, 'c15:127': { c: 'xf', k: 'a' },
      'p3': { c: 'xf', k: 'zz' }, 'c1:1000': { c: 'xf', k: 'a' }, 'p2': { c: 'A.tempo', k: 'a14' } } });
    assert.deepEqual(await model(p, () => window.BroxDJC.model().midi.map), {
      'n0:60': { c: 'A.play', k: 'b' }, 'c15:127': { c: 'xf', k: 'a' }, 'p2': { c: 'A.tempo', k: 'a14' } });
    await p.close();
  });

  test('a burst of notes on the live deck\'s PLAY reaches the party once', async () => {
    const p = await suite.page({ ...FILES, state: fileSong('f1') });
    await p.openConsole();
    await p.rx({ m: 'djc', host: true, deck: true, midiMap: { 'n0:60': { c: 'A.play', k: 'b' } } });
    await p.run(100);
    for (let i = 0; i < 10; i++) {
      await midi(p, [0x90, 60, 100], [0x80, 60, 0]);
      await p.run(10);
    }
    assert.deepEqual(await p.sentDjc('djcPlay'), [{ m: 'djcPlay', on: false }]);
    await p.run(200);
    await midi(p, [0x90, 60, 100]);
    assert.equal((await p.sentDjc('djcPlay')).length, 2, 'a press after the burst acts');
    // Ten notes 10 ms apart by their own times, heard as one and then nine 300 ms later (a stall
    // of the page's): still one press.
    await p.run(200);
    const at = Math.round(await p.page.evaluate(() => performance.now()));
    const notes = Array.from({ length: 10 }, (_, i) => [0, 0x90, 60, 100, at + i * 10]);
    await p.rx({ m: 'midi', ev: notes.slice(0, 1) });
    await p.run(300);
    await p.rx({ m: 'midi', ev: notes.slice(1) });
    assert.equal((await p.sentDjc('djcPlay')).length, 3, 'a burst heard late');
    await p.close();
  });

  test('a word of 600 events acts on the first 512, and bound kinds drive their controls', async () => {
    const p = await suite.page(FILES);
    await deckA(p);
    await p.rx({ m: 'djc', host: true, deck: true, midiMap: { 'n0:61': { c: 'smp1', k: 'b' }, 'c0:1': { c: 'xf', k: 'a' },
      'p0': { c: 'A.tempo', k: 'a14' }, 'c0:2': { c: 'xf', k: 'r1' } } });
    await midi(p, ...Array.from({ length: 600 }, () => [0x90, 61, 100]));
    assert.equal((await p.engCalls('sample')).length, 512);
    const ROWS = [
      [[0xb0, 1, 127], 'xfader', [1]],
      [[0xb0, 2, 126], 'xfader', [0.9]],
      [[0xe0, 0, 0], 'tempo', ['A', -8]],
      [[0xe0, 127, 127], 'tempo', ['A', 8]],
      [[0xf8, 1, 127], 'xfader', [0.9]],
    ];
    for (const [ev, call, args] of ROWS) {
      await midi(p, ev);
      const got = (await p.engCalls(call)).at(-1).map((v) => (typeof v === 'number' ? Math.round(v * 1000) / 1000 : v));
      assert.deepEqual(got, args, JSON.stringify(ev));
    }
    await p.close();
  });

  test('the panel lists two inputs by name as text, and Learn waits for MIDI on', async () => {
    const p = await suite.page(FILES, { view: VIEW });
    await p.openConsole();
    await p.press('midi');
    await p.ctl('midiLearn').click({ force: true });
    assert.deepEqual(await p.consoleToasts(), ['🎛 Turn MIDI on first']);
    await p.press('midiOn');
    assert.deepEqual(await p.sentDjc('midiOpen'), [{ m: 'midiOpen', on: true }]);
    await p.rx({ m: 'midiDevs', on: true, list: [{ id: 0, name: 'DDJ-<b>400</b>', slot: 0, open: true },
      { id: 1, name: 'Launchpad', open: false, err: 'at most 4 inputs at once' }] });
    assert.equal(await line(p, '.djk-inputs'), '🎹 DDJ-<b>400</b> · ⚠ Launchpad (at most 4 inputs at once)');
    assert.equal(await p.page.locator('.djk-inputs b').count(), 0);
    assert.equal(await status(p), 'Controls learnt: 0');
    await shot(p, 'midi');
    await p.rx({ m: 'midiDevs', on: false, list: [], why: 'unsupported' });
    assert.equal(await line(p, '.djk-inputs'), 'MIDI is not available on this PC');
    await p.rx({ m: 'djcNo', what: 'midi', why: 'big', max: 16384 });
    assert.equal(await status(p), 'The MIDI map is full · Controls learnt: 0');
    await p.close();
  });
});
