// The DJ console's screen in Chromium: opening and closing, the engine's word and the local asks,
// the refusals, a new language, the decks' loads and the layout at two window sizes. The page's
// console window is scripted (fixtures/djc-page.js); the engine is a recording stand-in unless a
// test takes it away.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { outputDir, untilPage } from '../harness.mjs';
import { HOST0, consoleSuite, fileSong } from './djconsole_fixture.mjs';

const NO_ENGINE_TOAST = '🎛 The console\'s sound is not in this build';

describe('the console screen', () => {
  const suite = consoleSuite();

  test('outside a party only the join toast shows; an open console opened again answers true and changes nothing', async () => {
    const p = await suite.page({ party: false });
    assert.equal(await p.openConsole(), false);
    assert.deepEqual(await p.toasts(), ['Join a party first']);
    assert.deepEqual(await p.sentDjc(), []);
    assert.equal(await p.engCalls('open').then((c) => c.length), 0);
    assert.equal(await p.page.evaluate(() => !document.getElementById('djc') || document.getElementById('djc').hidden), true);

    await p.fc({ party: true });
    assert.equal(await p.openConsole(), true);
    const before = { sent: await p.sentDjc(), logs: await p.logs(), opens: (await p.engCalls('open')).length };
    assert.equal(await p.openConsole(), true);
    assert.deepEqual(await p.sentDjc(), before.sent);
    assert.deepEqual(await p.logs(), before.logs);
    assert.equal((await p.engCalls('open')).length, before.opens);
    assert.deepEqual(before.sent.map((m) => m.m), ['djcOpen', 'djOpen']);
    assert.equal(await p.page.evaluate(() => document.body.classList.contains('djc-on')), true);

    // Esc closes it: the stage's sound first, then "djcOpen" off, the focus back.
    await p.page.keyboard.press('Escape');
    assert.equal(await p.page.evaluate(() => window.BroxDJC.isOpen()), false);
    assert.deepEqual((await p.sentDjc('djcOpen')).map((m) => m.on), [true, false]);
    assert.equal(await p.page.evaluate(() => window.__fc.shadows.at(-1)), false);
    assert.equal(await p.page.evaluate(() => document.body.classList.contains('djc-on')), false);
    await p.close();
  });

  test('PLAY on an off-air deck stays lit through the first snapshot that still says paused, and follows the next', async () => {
    const p = await suite.page({ state: fileSong('f1'), urls: { f1: 'u1', f2: 'u2' }, next: 'f2',
      crate: [{ id: 'f2', title: 'Two' }] });
    await p.openConsole();
    await p.deckEntry(1, { fileId: 'f2', loaded: true, playing: false, posMs: 0 });
    await p.press('B.play');
    assert.deepEqual(await p.engCalls('play'), [['B', true]]);
    await p.deckEntry(1, { playing: false });
    await p.run(300);
    assert.match(await p.ctl('B.play').getAttribute('class'), /\blit\b/);
    await p.deckEntry(1, { playing: false });
    await p.run(300);
    assert.doesNotMatch(await p.ctl('B.play').getAttribute('class'), /\blit\b/);
    await p.close();
  });

  test('closing and opening again with a deck still loading does not load it again; a superseded load is never said', async () => {
    const p = await suite.page({ urls: { f2: 'u2', f3: 'u3' }, next: 'f2', crate: [{ id: 'f2' }, { id: 'f3' }] });
    await p.page.evaluate(() => { window.__eng.loadAnswer = 'later'; });
    await p.openConsole();
    assert.equal((await p.engCalls('load')).length, 1);
    await p.page.evaluate(() => window.BroxDJC.close());
    await p.deckEntry(1, { fileId: 'f2', loading: true, loaded: false });
    await p.openConsole();
    assert.equal((await p.engCalls('load')).length, 1, 'the engine still holds its load');

    // Another file on the same deck: the first load's late answer is not taken.
    await p.page.getByRole('button', { name: 'Load on deck B — f3' }).click();
    assert.equal((await p.engCalls('load')).length, 2);
    await p.page.evaluate(() => window.__eng.settle(0, { ok: false, why: 'superseded' }));
    await p.page.evaluate(() => window.__eng.settle(1, { ok: false, why: 'superseded' }));
    await p.run(100);
    assert.deepEqual(await p.consoleToasts(), []);
    assert.equal(await p.page.evaluate(() => window.BroxDJC.model().decks.B.fileId), 'f3');
    await p.close();
  });

  test('a failed load is said once and the deck keeps its file with the word on its second line', async () => {
    const p = await suite.page({ urls: { f2: 'u2' }, next: 'f2', crate: [{ id: 'f2', title: 'Two' }] });
    await p.page.evaluate(() => { window.__eng.loadAnswer = { ok: false, why: 'decode' }; });
    await p.openConsole();
    await p.run(300);
    assert.deepEqual(await p.consoleToasts(), ['🎛 Deck B could not load it: decode']);
    assert.equal(await p.page.textContent('.djc-deck.B .djc-ttl'), 'Two');
    assert.equal(await p.page.textContent('.djc-deck.B .djc-sub'), 'Deck B could not load it: decode');
    await p.close();
  });

  test('a stream\'s title shows as text', async () => {
    const p = await suite.page({ state: { videoId: 'v1', title: '<b>x</b>', playing: true, posMs: 0, anchorMs: 0, seq: 2 } });
    await p.openConsole();
    await p.run(300);
    assert.equal(await p.page.textContent('.djc-deck.A .djc-ttl'), '<b>x</b>');
    assert.equal(await p.page.locator('.djc-deck.A .djc-ttl b').count(), 0);
    assert.equal(await p.page.textContent('.djc-deck.A .djc-air'), 'Live · stream');
    await p.close();
  });

  test('the engine is given each deck\'s key as the Camelot text it keeps, none when unknown', async () => {
    const p = await suite.page({ urls: { f1: 'u1', f2: 'u2', f3: 'u3' }, next: 'f2', keys: { f2: 20, f3: 3 },
      crate: [{ id: 'f1' }, { id: 'f2' }, { id: 'f3' }] });
    await p.openConsole();
    await p.page.getByRole('button', { name: 'Load on deck A — f3' }).click();
    await p.page.getByRole('button', { name: 'Load on deck A — f1' }).click();
    const keys = (await p.engCalls('load')).map(([d, a]) => [d, a.fileId, a.key]);
    assert.deepEqual(keys, [['B', 'f2', '9A'], ['A', 'f3', '4B'], ['A', 'f1', '']]);
    await p.close();
  });

  test('a new language while open keeps the decks and their songs and builds the controls again', async () => {
    const p = await suite.page({ state: fileSong('f1'), urls: { f1: 'u1', f2: 'u2' }, next: 'f2',
      crate: [{ id: 'f1', title: 'One' }, { id: 'f2', title: 'Two' }] });
    await p.openConsole();
    const loads = (await p.engCalls('load')).length;
    await p.page.evaluate(() => {
      window.__old = document.querySelector('[data-ctl="A.play"]');
      window.brox.state.lang = 'fr';
      window.__fc.lang = 'fr';
      window.BroxDJC.applyStrings();
    });
    await p.run(300);
    assert.equal(await p.page.textContent('.djc-deck.A .djc-ttl'), 'One');
    assert.equal(await p.page.textContent('.djc-deck.B .djc-ttl'), 'Two');
    assert.notEqual(await p.page.textContent('#djcTitle'), '🎛 DJ console');
    assert.equal(await p.page.evaluate(() => document.contains(window.__old)), false);
    assert.equal(await p.page.evaluate(() => window.BroxDJC.isOpen()), true);
    assert.equal((await p.engCalls('load')).length, loads, 'no song is decoded again');
    await p.close();
  });

  test('the crossfader curve is kept in the preferences; an unreadable value leaves the default', async () => {
    const p = await suite.page();
    await p.openConsole();
    await p.press('curve.2');
    assert.deepEqual(await p.engCalls('xfCurve').then((c) => c.at(-1)), ['scratch', false]);
    assert.equal(await p.page.evaluate(() => JSON.parse(localStorage.getItem('djc_prefs')).curve), 'scratch');
    await p.page.evaluate(() => localStorage.setItem('djc_prefs', '{"curve": "wobble", "zoom": 9'));
    await p.page.reload();
    assert.equal(await p.page.evaluate(() => window.BroxDJC.model().curve), 'smooth');
    await p.close();
  });
});

describe('the console without its engine', () => {
  const suite = consoleSuite({});

  test('it opens, says so, and PLAY and the rack\'s effect type say DJC_NO_ENGINE once within 2000 ms', async () => {
    const p = await suite.page({ state: fileSong('f1'), urls: { f2: 'u2' }, next: 'f2', crate: [{ id: 'f2', title: 'Two' }] },
      { engine: false });
    assert.equal(await p.openConsole(), true);
    assert.match((await p.logs()).at(-1), /— its sound \(djengine\.js\) is not in this build$/);
    await p.run(300);
    assert.equal(await p.page.isVisible('.djc-chip.noeng'), true);
    assert.equal(await p.page.textContent('.djc-deck.B .djc-sub'), 'The console\'s sound is not in this build');
    await p.press('B.play');
    await p.run(500);
    await p.press('B.play');
    await p.run(500);
    assert.deepEqual(await p.consoleToasts(), [NO_ENGINE_TOAST]);
    assert.equal(await p.page.evaluate(() => window.BroxDJC.k.rec.refused), 2);
    await p.page.locator('.djc-fxtype').first().selectOption('flanger');
    assert.equal(await p.page.evaluate(() => window.BroxDJC.k.rec.refused), 3);
    await p.close();
  });
});

// Pictures for people to look at: on air, preview and without an engine, at two sizes; nothing
// scrolls sideways and the toasts sit at the bottom centre.
describe('the console\'s layout', () => {
  const suite = consoleSuite();
  const noEngine = consoleSuite({});
  const VIEWS = [{ width: 1366, height: 768 }, { width: 1920, height: 1080 }];
  const CASES = [
    ['air', suite, { dj: true }, true],
    ['preview', suite, { dj: false, host: false }, true],
    ['noengine', noEngine, { dj: true }, false],
  ];
  for (const view of VIEWS) {
    for (const [name, s, roles, engine] of CASES) {
      test(name + ' at ' + view.width + '×' + view.height, async () => {
        const p = await s.page({ state: fileSong('f1', { title: 'Neon Nights' }), urls: { f1: 'u1', f2: 'u2' }, next: 'f2',
          crate: [{ id: 'f1', title: 'Neon Nights', artist: 'Lagoon' }, { id: 'f2', title: 'Second Wind', artist: 'Echo' }],
          grids: { f1: { first: 120, period: 500 }, f2: { first: 80, period: 468.75 } }, keys: { f1: 8, f2: 20 }, ...roles },
        { engine, view });
        await p.openConsole();
        await p.run(300);
        await p.press('B.play');
        await p.run(300);
        const box = await p.page.evaluate(() => {
          const t = document.querySelector('#toasts .toast');
          const r = t ? t.getBoundingClientRect() : null;
          // The party screen's floating buttons must not sit over the console's controls.
          const over = [...document.querySelectorAll('.mic-fab, .gfab')].filter((e) => {
            const b = e.getBoundingClientRect();
            return b.width > 0 && getComputedStyle(e).visibility !== 'hidden';
          }).map((e) => e.className);
          return { sw: document.documentElement.scrollWidth, rw: document.getElementById('djc').scrollWidth,
            w: innerWidth, h: innerHeight, toast: r && { mid: r.left + r.width / 2, bottom: r.bottom }, over };
        });
        assert.ok(box.sw <= box.w && box.rw <= box.w, 'nothing scrolls sideways: ' + JSON.stringify(box));
        assert.deepEqual(box.over, [], 'nothing of the party screen floats over the console');
        if (box.toast) {
          assert.ok(Math.abs(box.toast.mid - box.w / 2) < 4 && box.h - box.toast.bottom < 80, 'the toast at the bottom centre: ' + JSON.stringify(box));
        }
        await p.page.screenshot({ path: join(outputDir(), 'djconsole-' + name + '-' + view.width + 'x' + view.height + '.png') });
        if (name === 'preview') {
          await p.press('take');
          assert.deepEqual(await p.sentDjc('reqDj'), [{ m: 'reqDj' }]);
          assert.equal((await p.logs()).at(-1), '🎛 the console asks for the deck');
        }
        assert.deepEqual(p.errors, []);
        await p.close();
      });
    }
  }
});

// The real engine on the page's own audio context, playing a file sox made.
describe('the console on its real engine', () => {
  const dir = mkdtempSync(join(tmpdir(), 'djconsole-'));
  const TONE = join(dir, 'tone.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', TONE, 'synth', '20', 'sine', '440', 'vol', '0.2']);
  after(() => rmSync(dir, { recursive: true, force: true }));
  const suite = consoleSuite({ '/dj/tone.wav': TONE });
  const deckB = (p) => p.page.evaluate(() => window.BroxDJE.state().decks[1]);

  test('the next file loads once, PLAY plays it here, and a close and open keep it', async () => {
    const p = await suite.page({ urls: { f2: '/dj/tone.wav' }, next: 'f2', crate: [{ id: 'f2', title: 'Tone' }] }, { clock: false });
    await p.openConsole();
    await untilPage(p, () => window.BroxDJE.state().decks[1].loaded === true);
    await p.press('B.play');
    await untilPage(p, () => window.BroxDJE.state().decks[1].posMs > 300);
    assert.equal((await deckB(p)).playing, true);
    assert.match(await p.ctl('B.play').getAttribute('class'), /\blit\b/);
    await p.page.evaluate(() => window.BroxDJC.close());
    await p.openConsole();
    await new Promise((ok) => setTimeout(ok, 300));
    const loads = (await p.logs()).filter((l) => l.includes('on deck B'));
    assert.deepEqual(loads, ['🎛 the console: f2 on deck B (next)']);
    assert.equal((await deckB(p)).loaded, true);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('at the first open, while its sound still starts, the party\'s song becomes the engine\'s live deck, locked to the party', async () => {
    const p = await suite.page({ state: { fileId: 'f2', title: 'Tone', playing: true, posMs: 0, anchorMs: 0, seq: 3 },
      urls: { f2: '/dj/tone.wav' }, crate: [{ id: 'f2', title: 'Tone' }] }, { clock: false });
    await p.openConsole();
    await untilPage(p, () => {
      const s = window.BroxDJE.state();
      return s.ready === true && s.live === 'A' && s.locked === true;
    }, 5000);
    assert.deepEqual(await p.page.evaluate(() => [window.BroxDJE.state().ready, window.BroxDJE.state().live,
      window.BroxDJE.state().locked]), [true, 'A', true]);
    await p.close();
  });

  test('with its faders at rest the live deck sounds in the room as loud as the stage it stands in for', async () => {
    // The tone's level as the stage would play it on this PC: 0.2 of full scale, times the stage's gain.
    const TONE_RMS = 0.2 * Math.SQRT1_2;
    const p = await suite.page({ state: { fileId: 'f2', title: 'Tone', playing: true, posMs: 0, anchorMs: HOST0, seq: 3 },
      urls: { f2: '/dj/tone.wav' }, crate: [{ id: 'f2', title: 'Tone' }] }, { clock: false });
    await p.openConsole();
    const rms = async () => {
      await untilPage(p, () => window.BroxDJE.state().decks[0].playing === true, 5000);
      // The meter settles within a few of the engine's ticks after a move.
      await new Promise((ok) => setTimeout(ok, 400));
      return p.page.evaluate(() => window.BroxDJE.state().masterVu.rms);
    };
    for (const [gain, factor] of [[{ duck: 100, vol: 100 }, 1], [{ duck: 40, vol: 100 }, 0.4], [{ duck: 100, vol: 50 }, 0.5]]) {
      await p.fc({ gain: { ...gain, silent: false } });
      await p.page.evaluate(() => window.BroxDJC.onGain(true));
      const db = 20 * Math.log10((await rms()) / (TONE_RMS * factor));
      assert.ok(Math.abs(db) < 0.5, `duck ${gain.duck}, volume ${gain.vol}: the room hears the console ${db.toFixed(2)} dB off the stage`);
    }
    await p.press('curve.1');
    const db = 20 * Math.log10((await rms()) / (TONE_RMS * 0.5));
    assert.ok(Math.abs(db) < 0.5, `the cut curve: ${db.toFixed(2)} dB off the stage`);
    await p.close();
  });

  test('a member whose deck another PC took hears the live deck no more here', async () => {
    const p = await suite.page({ state: { fileId: 'f2', title: 'Tone', playing: true, posMs: 0, anchorMs: 0, seq: 3 },
      urls: { f2: '/dj/tone.wav' }, crate: [{ id: 'f2', title: 'Tone' }] }, { clock: false });
    await p.rx({ m: 'djc', host: false, deck: true, why: 'member' });
    await p.openConsole();
    await untilPage(p, () => window.BroxDJE.state().decks[0].loaded === true);
    assert.equal(await p.page.evaluate(() => window.BroxDJE.state().silentLive), false);
    await p.rx({ m: 'djc', host: false, deck: false, why: 'deck' });
    assert.equal(await untilPage(p, () => window.BroxDJE.state().silentLive === true, 3000), true);
    await p.close();
  });
});
