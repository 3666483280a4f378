// The console's displays, library and session record in Chromium: the engine's waveform read in
// its three shapes, the overview drawn again only when what lies over it moved, the zoomed window
// at rate 0, the phase strip, a press on the whole-track waveform, the library's search, sort,
// keys and drag, the record's report lines and the PCs-only hint. The page's console window is
// scripted (fixtures/djc-page.js); the engine is the recording stand-in.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { outputDir } from '../harness.mjs';
import { consoleSuite, fileSong } from './djconsole_fixture.mjs';

const seq = (n, f) => Array.from({ length: n }, (_, i) => f(i));
// A waveform as the engine gives it: `blocks` interleaved low, mid, high peaks.
const wave = (blocks) => ({ samplesPer: 256, sr: 48000, peaks: seq(blocks * 3, (i) => 40 + ((i * 37) % 200)) });
// Pixels of a canvas whose colour is near [r, g, b] (alpha above 0), in columns x0..x1.
const pixels = (p, name, rgb, x0 = 0, x1 = 1e9) => p.page.evaluate(([n, c, a, b]) => {
  const cv = window.BroxDJC.model().canvases[n];
  const img = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
  let hits = 0;
  for (let i = 0; i < img.length; i += 4) {
    const x = (i / 4) % cv.width;
    if (x < a || x > b || img[i + 3] === 0) continue;
    if (Math.abs(img[i] - c[0]) < 40 && Math.abs(img[i + 1] - c[1]) < 40 && Math.abs(img[i + 2] - c[2]) < 40) hits++;
  }
  return hits;
}, [name, rgb, x0, x1]);
const lastRecord = async (p) => (await p.logs()).filter((l) => l.startsWith('🎛 the console\'s session'));

describe('the console\'s displays', () => {
  const suite = consoleSuite();

  test('the engine\'s waveform is read as interleaved, planar or banded peaks', async () => {
    const p = await suite.page();
    const got = await p.page.evaluate(() => {
      const K = window.BroxDJC.k;
      const seq = (n, f) => Array.from({ length: n }, (_, i) => f(i));
      const brief = (v) => v && { n: v.n, blockMs: Math.round(v.blockMs * 1000) / 1000, lo: v.lo[0], mid: v.mid[0], hi: v.hi[0],
        last: [v.lo[v.n - 1], v.mid[v.n - 1], v.hi[v.n - 1]] };
      const planar = seq(300, (i) => Math.floor(i / 100) * 10 + (i % 100 === 99 ? 1 : 0));
      return {
        interleaved: brief(K.readWave({ peaks: seq(300, (i) => i % 3) })),
        oneOver: brief(K.readWave({ peaks: seq(301, (i) => i % 3) })),
        planar: brief(K.readWave({ layout: 'planar', peaks: planar })),
        typed: brief(K.readWave({ samplesPer: 512, sr: 44100, peaks: new Uint8Array([9, 8, 7, 6, 5, 4]) })),
        bands: brief(K.readWave({ bands: [[1, 2, 3], [4, 5], [6, 7, 8, 9]] })),
        tooFew: K.readWave({ peaks: [1, 2] }),
        noRate: K.readWave({ sr: 0, peaks: [1, 2, 3] }),
        emptyBands: brief(K.readWave({ bands: [[], [1], [2]], peaks: [1, 2, 3] })),
      };
    });
    assert.deepEqual(got.interleaved, { n: 100, blockMs: 5.333, lo: 0, mid: 1, hi: 2, last: [0, 1, 2] });
    assert.deepEqual(got.oneOver, { n: 100, blockMs: 5.333, lo: 0, mid: 1, hi: 2, last: [0, 1, 2] });
    assert.deepEqual(got.planar, { n: 100, blockMs: 5.333, lo: 0, mid: 10, hi: 20, last: [1, 11, 21] });
    assert.deepEqual(got.typed, { n: 2, blockMs: 11.61, lo: 9, mid: 8, hi: 7, last: [6, 5, 4] });
    assert.deepEqual(got.bands, { n: 2, blockMs: 5.333, lo: 1, mid: 4, hi: 6, last: [2, 5, 7] });
    assert.equal(got.tooFew, null);
    assert.equal(got.noRate, null);
    assert.deepEqual(got.emptyBands, { n: 1, blockMs: 5.333, lo: 1, mid: 2, hi: 3, last: [1, 2, 3] }, 'empty bands fall back to peaks');
    await p.close();
  });

  test('the overview is drawn from the engine\'s waveform, again only when its playhead column moves, at most twice the shown size', async () => {
    const p = await suite.page({ urls: { f2: 'u2' }, next: 'f2', durs: { f2: 60000 }, crate: [{ id: 'f2', title: 'Two' }] });
    await p.page.evaluate((wv) => {
      Object.defineProperty(window, 'devicePixelRatio', { get: () => 3 });
      window.__eng.answers.wave = wv;
      window.__draws = 0;
      const was = CanvasRenderingContext2D.prototype.drawImage;
      CanvasRenderingContext2D.prototype.drawImage = function drawImage(...a) {
        if (this.canvas.classList.contains('djc-over')) window.__draws++;
        return was.apply(this, a);
      };
    }, wave(11250));
    await p.openConsole();
    await p.deckEntry(1, { fileId: 'f2', loaded: true, playing: false, posMs: 30000, durMs: 60000 });
    await p.run(1000);
    const size = await p.page.evaluate(() => {
      const cv = window.BroxDJC.model().canvases.overB;
      return { w: cv.width, h: cv.height, cw: cv.clientWidth, ch: cv.clientHeight, n: window.BroxDJC.model().decks.B.peaks.n };
    });
    assert.equal(size.n, 11250);
    assert.ok(Math.abs(size.w - 2 * size.cw) <= 1 && Math.abs(size.h - 2 * size.ch) <= 1, JSON.stringify(size));
    assert.ok(await pixels(p, 'overB', [190, 40, 160], size.w / 2 + 2) > 0, 'the lows are drawn in the deck\'s deep colour');
    assert.ok(await pixels(p, 'overB', [255, 255, 255], size.w / 2 - 1, size.w / 2 + 1) > 0, 'the playhead at the middle');
    const drawn = await p.page.evaluate(() => window.__draws);
    assert.ok(drawn >= 1, 'drawn once the waveform came');
    await p.run(1000);
    assert.equal(await p.page.evaluate(() => window.__draws), drawn, 'nothing moved: nothing drawn again');
    await p.deckEntry(1, { posMs: 45000 });
    await p.run(100);
    assert.equal(await p.page.evaluate(() => window.__draws), drawn + 1);
    await p.close();
  });

  test('a deck at rate 0 still draws its zoomed window; an empty deck says so', async () => {
    const p = await suite.page({ urls: { f2: 'u2' }, next: 'f2', durs: { f2: 60000 }, crate: [{ id: 'f2' }],
      grids: { f2: { first: 0, period: 500 } } });
    await p.page.evaluate((wv) => { window.__eng.answers.wave = wv; }, wave(11250));
    await p.openConsole();
    await p.deckEntry(1, { fileId: 'f2', loaded: true, playing: true, rate: 0, posMs: 20000, durMs: 60000 });
    await p.run(1000);
    const w = await p.page.evaluate(() => window.BroxDJC.model().canvases.waveB.width);
    assert.ok(await pixels(p, 'waveB', [190, 40, 160], 0, w / 2 - 10) > 50, 'the waveform left of the centre');
    assert.ok(await pixels(p, 'waveB', [190, 40, 160], w / 2 + 10) > 50, 'and right of it');
    assert.ok(await pixels(p, 'waveA', [255, 255, 255]) > 0, 'deck A\'s empty words and its centre line');
    assert.equal(await pixels(p, 'waveA', [20, 150, 200]), 0);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('before the engine\'s waveform the page\'s own scan is drawn: its peaks across the overview, its envelope around the playhead', async () => {
    const scan = { peaks: seq(300, () => 200), env: seq(600, () => 180), envMs: 100 };
    const p = await suite.page({ urls: { f2: 'u2' }, next: 'f2', durs: { f2: 60000 }, crate: [{ id: 'f2' }], scans: { f2: scan } });
    await p.openConsole();
    await p.deckEntry(1, { fileId: 'f2', loaded: true, playing: false, posMs: 30000, durMs: 60000 });
    await p.run(1000);
    const w = await p.page.evaluate(() => window.BroxDJC.model().canvases.overB.width);
    assert.ok(await pixels(p, 'overB', [255, 79, 216], w / 2 + 3) > 100, 'the scan\'s bars in the deck\'s colour');
    assert.ok(await pixels(p, 'waveB', [255, 79, 216]) > 1000, 'the envelope\'s bars');
    // Nothing to draw yet: the deck says it is measuring.
    await p.page.evaluate(() => {
      window.__fc.scans = {};
      window.BroxDJC.model().decks.B.overview = null;
    });
    await p.run(100);
    assert.equal(await pixels(p, 'waveB', [255, 79, 216]), 0);
    assert.ok(await pixels(p, 'waveB', [255, 255, 255], 0, w / 3) > 0, 'the measuring words at the left');
    await p.close();
  });

  test('the phase dot: half a beat apart sits at an end, not green; nearly together is green', async () => {
    const CASES = [[250, (l) => l === 0 || l === 100, false], [10, (l) => Math.abs(l - 52) < 0.5, true]];
    for (const [apart, where, green] of CASES) {
      const p = await suite.page({ state: fileSong('f1'), urls: { f1: 'u1', f2: 'u2' }, next: 'f2',
        crate: [{ id: 'f1' }, { id: 'f2' }], grids: { f1: { first: 0, period: 500 }, f2: { first: 0, period: 500 } },
        keys: { f1: 8, f2: 8 } });
      await p.openConsole();
      await p.snap({ decks: [{ fileId: 'f1', loaded: true, playing: true, posMs: 1000 }, { fileId: 'f2', loaded: true, playing: true, posMs: 1000 + apart }] });
      await p.run(100);
      const dot = await p.page.evaluate(() => {
        const d = document.querySelector('.djc-phase .djc-dot');
        return { hidden: d.hidden, left: parseFloat(d.style.left), green: d.classList.contains('in') };
      });
      assert.equal(dot.hidden, false);
      assert.ok(where(dot.left), apart + ' ms apart: ' + dot.left);
      assert.equal(dot.green, green);
      assert.equal(await p.page.textContent('.djc-tdiff'), 'Δ 0.0 BPM');
      assert.equal(await p.page.textContent('.djc-kmatch'), '9B → 9B ✓');
      // A deck that stops takes the dot away.
      await p.deckEntry(1, { playing: false });
      await p.run(100);
      assert.equal(await p.page.evaluate(() => document.querySelector('.djc-phase .djc-dot').hidden), true);
      await p.close();
    }
  });

  test('a press on the whole-track waveform: the off-air deck goes at once, the live deck on letting go, a stream nowhere', async () => {
    const p = await suite.page({ state: fileSong('f1'), urls: { f1: 'u1', f2: 'u2' }, next: 'f2', durs: { f1: 200000, f2: 100000 },
      crate: [{ id: 'f1' }, { id: 'f2' }] });
    await p.openConsole();
    await p.snap({ decks: [{ fileId: 'f1', loaded: true, playing: true, posMs: 0 }, { fileId: 'f2', loaded: true, posMs: 0 }] });
    await p.run(100);
    const box = async (d) => p.page.locator('.djc-deck.' + d + ' .djc-over').boundingBox();
    const b = await box('B');
    await p.page.mouse.move(b.x + b.width * 0.25, b.y + b.height / 2);
    await p.page.mouse.down();
    // A pixel of the strip is a few hundred ms of the track.
    const near = (got, d, ms) => got[0] === d && Math.abs(got[1] - ms) <= 300;
    assert.ok(near((await p.engCalls('seek'))[0], 'B', 25000), JSON.stringify(await p.engCalls('seek')));
    await p.page.mouse.move(b.x + b.width * 0.5, b.y + b.height / 2);
    await p.page.mouse.up();
    assert.ok(near((await p.engCalls('seek')).at(-1), 'B', 50000));
    assert.deepEqual(await p.sentDjc('djcSeek'), []);

    const a = await box('A');
    await p.page.mouse.move(a.x + a.width * 0.75, a.y + a.height / 2);
    await p.page.mouse.down();
    await p.page.mouse.move(a.x + a.width * 2, a.y + a.height / 2);
    assert.deepEqual(await p.sentDjc('djcSeek'), [], 'nothing before letting go');
    await p.page.mouse.up();
    assert.deepEqual(await p.sentDjc('djcSeek'), [{ m: 'djcSeek', ms: 200000 }], 'clamped to the end');
    assert.equal((await p.logs()).at(-1), '🎛 the console: the party to 200000 ms (deck A\'s waveform)');
    assert.equal((await p.engCalls('seek')).length, 2, 'the live deck is not moved here');

    await p.rx({ m: 'state', state: { videoId: 'v1', title: 'Radio', playing: true, posMs: 0, anchorMs: 0, seq: 9 } });
    await p.run(300);
    const s = await box(await p.page.evaluate(() => window.BroxDJC.k.party.live));
    await p.page.mouse.click(s.x + 5, s.y + 5);
    assert.deepEqual(await p.consoleToasts(), ['🎛 A stream: no waveform, no loops']);
    await p.close();
  });
});

describe('the console\'s library', () => {
  const suite = consoleSuite();
  const CRATE = [
    { id: 'u0', title: 'Nowhere', artist: 'Unknown' },
    { id: 'k2a', title: 'Second', artist: 'Love Parade' },
    { id: 'k1b', title: 'Lovesick', artist: 'Band' },
    { id: 'k1a', title: 'First', artist: 'Crew' },
    { id: 'mk', title: '<b>Bold</b> move', artist: 'Tags' },
  ];
  // The fixture's wheel: keys 0..11 are "1B".."12B", 12..23 "1A".."12A".
  const KEYS = { k2a: 13, k1b: 0, k1a: 12 };
  const names = (p) => p.page.$$eval('.djc-list .djc-libname', (els) => els.map((e) => e.textContent));

  test('"love" finds title and artist; the key sort is 1A, 1B, 2A, unknown last; a title with markup is text', async () => {
    const p = await suite.page({ crate: CRATE, keys: KEYS, durs: { k1a: 61000 }, grids: { k1a: { first: 0, period: 500 } } });
    await p.openConsole();
    await p.page.fill('.djc-search', '  LOVE ');
    await p.run(50);
    assert.deepEqual(await names(p), ['Second', 'Lovesick']);
    await p.page.fill('.djc-search', '');
    await p.press('sort.2');
    await p.run(50);
    assert.deepEqual(await names(p), ['First', 'Lovesick', 'Second', 'Nowhere', '<b>Bold</b> move']);
    assert.equal(await p.page.locator('.djc-list b').count(), 0);
    const first = p.page.locator('.djc-librow').first();
    assert.deepEqual(await first.locator('span').allTextContents(), ['1:01', '120.0', '1A']);
    assert.deepEqual(await p.page.locator('.djc-librow').nth(3).locator('span').allTextContents(), ['–:––', '—', '']);
    await p.page.fill('.djc-search', 'zzz');
    await p.run(50);
    assert.equal(await p.page.textContent('.djc-list'), 'No song matches');
    await p.close();
  });

  test('the search box\'s arrows move the selection, Enter loads it on the other of the live deck', async () => {
    const p = await suite.page({ state: fileSong('f1'), urls: { f1: 'u1', k1b: 'u', k2a: 'u' }, crate: [{ id: 'f1', title: 'Live one' }, ...CRATE] });
    await p.openConsole();
    await p.page.focus('.djc-search');
    await p.page.keyboard.press('ArrowDown');
    await p.page.keyboard.press('ArrowDown');
    assert.equal(await p.page.textContent('.djc-librow.current .djc-libname'), 'Second');
    await p.page.keyboard.press('ArrowUp');
    await p.page.keyboard.press('Enter');
    assert.equal(await p.page.evaluate(() => window.BroxDJC.model().decks.B.fileId), 'u0');
    assert.deepEqual(await p.sentDjc('djcLoad'), [{ m: 'djcLoad', deck: 'B', fileId: 'u0' }]);
    await p.run(50);
    assert.equal(await p.page.textContent('.djc-librow.current .djc-libname'), '◉ Nowhere');
    // A double click on a row not selected loads it there too.
    await p.page.locator('.djc-libname', { hasText: 'Lovesick' }).dblclick();
    await p.run(50);
    assert.equal(await p.page.evaluate(() => window.BroxDJC.model().decks.B.fileId), 'k1b');
    assert.equal(await p.page.textContent('.djc-librow.current .djc-libname'), '◉ Lovesick');
    // No selection: the keyboard's load is refused.
    await p.page.evaluate(() => { window.__fc.crate = []; window.BroxDJC.onDj(); });
    await p.run(50);
    assert.equal(await p.page.textContent('.djc-list'), 'The crate is empty — add music files from this PC (＋ Add files…)');
    assert.equal(await p.page.evaluate(() => window.BroxDJC.k.loadPick('A')), false);
    assert.deepEqual((await p.consoleToasts()).at(-1), '🎛 Pick a song in the library first');
    await p.close();
  });

  test('a row dragged onto a deck loads there, carrying the file id and its name', async () => {
    const p = await suite.page({ urls: { k1a: 'u' }, crate: CRATE });
    await p.openConsole();
    const types = await p.page.evaluate(() => {
      const row = [...document.querySelectorAll('.djc-librow')].find((r) => r.textContent.includes('First'));
      const dt = new DataTransfer();
      row.dispatchEvent(new DragEvent('dragstart', { dataTransfer: dt, bubbles: true }));
      const deck = document.querySelector('.djc-deck.A');
      deck.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
      deck.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      return { id: dt.getData('text/x-brox-file'), name: dt.getData('text/plain') };
    });
    assert.deepEqual(types, { id: 'k1a', name: 'First' });
    assert.equal(await p.page.evaluate(() => window.BroxDJC.model().decks.A.fileId), 'k1a');
    await p.close();
  });
});

describe('the console\'s session record', () => {
  const suite = consoleSuite();

  test('two seconds with nothing used, twenty refusals of ten controls, and a report too long for one line', async () => {
    const p = await suite.page({ state: fileSong('f1'), urls: { f1: 'u1' }, crate: [{ id: 'f1' }] });
    await p.openConsole();
    await p.run(2000);
    await p.page.keyboard.press('Escape');
    assert.deepEqual(await lastRecord(p), ['🎛 the console\'s session: 0:02 — 0 s in preview, 2 s holding the deck (Esc) · on air: A Song f1 · used: nothing']);

    await p.openConsole();
    await p.page.evaluate(() => {
      for (let i = 0; i < 20; i++) window.BroxDJC.k.refuse('ctl' + (i % 10), 'busy', '');
    });
    await p.page.evaluate(() => window.BroxDJC.close('test'));
    const two = (await lastRecord(p)).at(-1);
    assert.match(two, / · refused: ctl0 ×2 \(busy\), ctl1 ×2 \(busy\), ctl2 ×2 \(busy\), ctl3 ×2 \(busy\), ctl4 ×2 \(busy\), ctl5 ×2 \(busy\), …$/);

    await p.openConsole();
    await p.page.evaluate(() => {
      const K = window.BroxDJC.k;
      const ids = ['A.play', 'A.cue', 'A.jog', 'A.loopIn', 'A.tempo', 'A.sync', 'A.keyUp', 'A.mode.roll', 'xf', 'mix.A.fader', 'mix.B.eqHi',
        'mix.A.filter', 'mix.B.trim', 'master', 'ph.mix', 'fx1.on', 'fx2.wet', 'smp1', 'smpVol', 'trGo', 'ho', 'take'];
      for (const id of ids) K.noteUse(id);
      for (let i = 0; i < 12; i++) K.refuse('long-name-' + i, 'other', '');
      K.rec.midiMapped = 40;
      K.rec.keys = 7;
    });
    await p.run(1000);
    await p.page.evaluate(() => window.BroxDJC.close('test'));
    const lines = (await lastRecord(p)).slice(-2);
    assert.match(lines[0], /^🎛 the console's session: 0:01 — 0 s in preview, 1 s holding the deck \(test\) · on air: A Song f1 · used: decks 8.*, mixer 7.*, FX1 1 \(the party's\).*, FX2 1 \(the party's\).*, sampler 2.*, transitions 1.*, ⇄ 1, take the deck 1$/);
    assert.match(lines[1], /^🎛 the console's session \(2\): refused: long-name-0 ×1 \(other\), .*, … · hints: PCs only · MIDI: 40 mapped\/0 not · keys: 7$/);
    for (const l of lines) assert.ok(l.length <= 290, l.length + ': ' + l);
    await p.close();
  });

  test('a page hidden with the console open writes its record then, and the close after writes nothing more', async () => {
    const p = await suite.page({});
    await p.openConsole();
    await p.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
    await p.page.evaluate(() => window.BroxDJC.close('later'));
    const lines = await lastRecord(p);
    assert.equal(lines.length, 1);
    assert.match(lines[0], /\(the page closing\) · on air: none · used: nothing$/);
    await p.close();
  });

  // A live file deck's CENSOR is a performance the phones do not play.
  const PCS_ONLY = { members: [{ id: 'pc-00112233aabbccdd', name: 'DJ Comet', isHost: true, isDj: true },
    { id: 'pc-99aa', name: 'Den PC', isHost: false, isDj: false }] };
  for (const [name, partyOver, hints] of [['with a phone in the party', {}, 1], ['with only PCs', PCS_ONLY, 0]]) {
    test('the PCs-only hint ' + name + ': ' + (hints ? 'said once however many performances follow' : 'never said'), async () => {
      const p = await suite.page({ state: fileSong('f1'), urls: { f1: 'u1' }, crate: [{ id: 'f1' }] }, { partyOver });
      await p.openConsole();
      await p.deckEntry(0, { fileId: 'f1', loaded: true, playing: true, posMs: 0 });
      await p.run(100);
      for (let i = 0; i < 3; i++) {
        await p.press('A.censor');
        await p.run(500);
      }
      const hint = '💻 Scratch, loops, rolls, effects and the sampler play on the PCs — the phones keep the party\'s song in step';
      assert.equal((await p.toasts()).filter((t) => t === hint).length, hints);
      // The head's chip says where the effects go either way, in the words of the party in the room.
      assert.equal(await p.page.isVisible('.djc-chip.here'), true);
      assert.equal(await p.page.textContent('.djc-chip.here'), hints ? '💻 Scratch · loops · FX: on the PCs' : '💻 FX on the live deck: on every PC');
      const said = (await p.logs()).filter((l) => l.includes('PCs-only hint'));
      assert.deepEqual(said, hints ? ['🎛 the console: the PCs-only hint said (A.censor on the live deck, phones in the party)'] : []);
      await p.page.evaluate(() => window.BroxDJC.close('test'));
      const rec = (await lastRecord(p)).at(-1);
      assert.match(rec, /used: decks 3 \(censor 3\)/);
      assert.equal(rec.includes('hints: PCs only'), hints === 1);
      await p.close();
    });
  }
});

describe('the console\'s displays on screen', () => {
  const suite = consoleSuite();
  for (const view of [{ width: 1366, height: 768 }, { width: 1920, height: 1080 }]) {
    test('both decks playing with waveforms, the phase strip and the library at ' + view.width + '×' + view.height, async () => {
      const p = await suite.page({ state: fileSong('f1', { title: 'Neon Nights' }), urls: { f1: 'u1', f2: 'u2' }, next: 'f2',
        durs: { f1: 240000, f2: 200000 }, keys: { f1: 8, f2: 20, f3: 3 },
        grids: { f1: { first: 120, period: 500 }, f2: { first: 80, period: 468.75 } },
        crate: [{ id: 'f1', title: 'Neon Nights', artist: 'Lagoon' }, { id: 'f2', title: 'Second Wind', artist: 'Echo' },
          { id: 'f3', title: 'Third Rail', artist: 'Lovers' }] }, { view });
      await p.page.evaluate((wv) => { window.__eng.answers.wave = wv; }, wave(45000));
      await p.openConsole();
      await p.snap({ masterVu: { peakL: 0.8, peakR: 0.7, rmsL: 0.4, rmsR: 0.3 },
        decks: [{ fileId: 'f1', loaded: true, playing: true, posMs: 61000, durMs: 240000, vu: { peak: 0.9, rms: 0.5 } },
          { fileId: 'f2', loaded: true, playing: true, posMs: 30000, durMs: 200000, rate: 1.0667, vu: { peak: 0.6, rms: 0.2 },
            looping: true, loop: { inMs: 29000, outMs: 31000 } }] });
      await p.run(1000);
      await p.page.screenshot({ path: join(outputDir(), 'djconsole-views-' + view.width + 'x' + view.height + '.png') });
      // Deck A's meter: RMS 0.5 (−6 dB) fills 87.5 % of the −48…0 dB scale, the peak 0.9 ticks near its top.
      const vu = await p.page.evaluate(() => {
        const cv = window.BroxDJC.model().canvases.vuA;
        const img = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
        let bar = -1;
        let tick = -1;
        for (let y = 0; y < cv.height; y++) {
          const [r, g, b, a] = img.slice(y * cv.width * 4, y * cv.width * 4 + 4);
          if (a < 250) continue;
          if (r === 255 && g === 255 && b === 255) tick = tick < 0 ? y : tick;
          else if (bar < 0) bar = y;
        }
        return { bar: bar / cv.height, tick: tick / cv.height };
      });
      assert.ok(Math.abs(vu.bar - 0.125) < 0.012 && vu.tick >= 0 && vu.tick < 0.04, JSON.stringify(vu));
      const box = await p.page.evaluate(() => ({ sw: document.documentElement.scrollWidth, w: innerWidth }));
      assert.ok(box.sw <= box.w, 'nothing scrolls sideways');
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }
});
