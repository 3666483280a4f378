// The DJ set inside the crate panel on the real main page, with the native side's messages given
// by hand and the stage frame's handle recorded: hot cues on the beat, the knobs' words and their
// pace, the brake's pause, the party's effects as they come back and reach the stage, a new song,
// the mix button's reasons, and the pads (rendered offline, and in their own context).

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, pageSuite, party } from '../harness.mjs';

const pages = pageSuite();

// A measured crate song with a grid of first beat 120 ms and 500 ms a beat (120 BPM), in C major.
const GRID_ROW = { id: 'song', title: 'Night Drive', artist: 'Tiko', ext: 'mp3', size: 5e6, durMs: 240000, bpm: 120,
  firstMs: 0, lastMs: 239000, url: '', beatMs: 120, beatPer: 500, key: 0, keyConf: 0.9 };
const crate = (rows, over = {}) => ({ m: 'dj', crate: rows, opts: {}, host: true, deck: true, inParty: true, max: 300, ...over });
const state = (over = {}) => ({ m: 'state', state: { source: 'file', fileId: 'song', title: 'Night Drive', fileSize: 5e6,
  playing: true, posMs: 61230, anchorMs: 1000, seq: 7, ...over } });

// A hosting page at party time 1000 (the page's clock stands still) with the set open on `tab`.
async function setPage({ partyOver = {}, rows = [GRID_ROW], st = {}, tab = 'deck', volume } = {}) {
  const p = await pages.open({ clock: true, before: `localStorage.setItem('dj_set_open', '1'); localStorage.setItem('dj_tab', '${tab}');` });
  await p.rx(volume === undefined ? INIT : { ...INIT, volume });
  await p.rx(party(partyOver));
  await p.rx({ m: 'clock', g: 1000, off: 0, q: 1, ready: true });
  await p.page.evaluate(() => {
    window.__frame = [];
    document.getElementById('stage').contentWindow.broxPlayer = { handle: (m) => window.__frame.push(JSON.parse(JSON.stringify(m))) };
  });
  await p.rx(crate(rows));
  await p.rx(state(st));
  await p.page.evaluate(() => window.BroxDJ.open());
  await p.clearSent();
  await p.page.evaluate(() => { window.__frame.length = 0; });
  p.frame = () => p.page.evaluate(() => window.__frame);
  p.fx = async () => (await p.sentNamed('djFx')).map(({ m, ramp, bpm, ...rest }) => rest);
  p.dj = (fn, arg) => p.page.evaluate(fn, arg);
  return p;
}

// Moves a range knob of the set as a hand does: its value, then its input event.
const turn = (p, cls, value) => p.page.evaluate(({ cls, value }) => {
  const k = document.querySelector('.dj-knob-' + cls);
  k.value = String(value);
  k.dispatchEvent(new Event('input'));
}, { cls, value });

describe('the deck page', () => {
  test('an empty cue is set on the nearest beat and toasted; a set one seeks the party there', async () => {
    const p = await setPage();
    await p.page.click('.dj-cue >> nth=0');
    assert.deepEqual(await p.dj(() => window.BroxDJ.cuesOf('song').slice(0, 2)), [61120, null]);
    assert.deepEqual(await p.toasts(), ['🎛 Cue 1 at 1:01']);
    assert.deepEqual(JSON.parse(await p.dj(() => localStorage.getItem('dj_cues'))).song[0], 61120);
    await p.page.click('.dj-cue >> nth=0');
    assert.deepEqual(await p.sentNamed('seek'), [{ m: 'seek', ms: 61120 }]);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('the knobs and effects', () => {
  test('the filter sends a word only when it changes, and an off word only for a filter that was on', async () => {
    const cases = [
      { name: 'a low-pass from the middle', moves: [-50], want: [{ fx: 'lpf', on: true, v: 0.479 }] },
      { name: 'back to the middle turns it off', moves: [-50, 2], want: [{ fx: 'lpf', on: true, v: 0.479 }, { fx: 'lpf', on: false, v: 0 }] },
      { name: 'the middle alone says nothing', moves: [2], want: [] },
      { name: 'the same place twice says it once', moves: [-50, -50], want: [{ fx: 'lpf', on: true, v: 0.479 }] },
      { name: 'across to a high-pass', moves: [-50, 50], want: [{ fx: 'lpf', on: true, v: 0.479 }, { fx: 'lpf', on: false, v: 0 }, { fx: 'hpf', on: true, v: 0.479 }] },
    ];
    for (const c of cases) {
      const p = await setPage({ tab: 'fx' });
      for (const v of c.moves) {
        await turn(p, 'filt', v);
        await p.page.clock.runFor(300);
      }
      assert.deepEqual(await p.fx(), c.want, c.name);
      await p.close();
    }
  });

  test('twenty moves of a knob within 300 ms send one word with its last place; a kill holds the band at 0', async () => {
    const p = await setPage({ tab: 'fx' });
    for (let i = 1; i <= 20; i++) {
      await turn(p, 'eqlo', 50 + i);
      await p.page.clock.runFor(14);
    }
    await p.page.clock.runFor(100);
    assert.deepEqual(await p.fx(), [{ fx: 'eqlo', on: true, v: 0.7 }]);
    await p.clearSent();
    await p.page.click('.dj-kill-eqlo');
    assert.deepEqual(await p.fx(), [{ fx: 'eqlo', on: true, v: 0 }], 'at once');
    await p.page.click('.dj-kill-eqlo');
    assert.deepEqual((await p.fx()).at(-1), { fx: 'eqlo', on: true, v: 0.7 }, 'the knob\'s place comes back');
    await p.close();
  });

  test('the brake pauses the party 1,590 ms later at amount 0.6, unless the song moved meanwhile', async () => {
    for (const c of [{ name: 'the same state', moved: false, pauses: 1 }, { name: 'a seek meanwhile', moved: true, pauses: 0 }]) {
      const p = await setPage({ tab: 'fx' });
      await p.page.click('.dj-fx-brake');
      assert.deepEqual(await p.fx(), [{ fx: 'brake', on: true, v: 0.6 }], c.name);
      if (c.moved) await p.rx(state({ seq: 8, posMs: 90000 }));
      await p.page.clock.runFor(1589);
      assert.equal((await p.sentNamed('pause')).length, 0, c.name + ': not before');
      await p.page.clock.runFor(1);
      assert.equal((await p.sentNamed('pause')).length, c.pauses, c.name);
      await p.close();
    }
  });

  test('the party\'s words as they come back: a roll without a grid, a transition 12 s ahead, an echo on the beat', async () => {
    const p = await setPage({ rows: [{ ...GRID_ROW, beatPer: 0, beatMs: -1 }] });
    await p.rx({ m: 'djfx', fx: 'roll', on: true, v: 1, div: 1, at: 2000, mine: false });
    assert.equal(await p.dj(() => window.BroxDJ.roll.on), false, 'no grid, no roll');
    await p.close();

    const q = await setPage();
    await q.rx({ m: 'djfx', fx: 'roll', on: true, v: 1, div: 2, at: 1300, mine: false });
    assert.deepEqual(await q.dj(() => { const r = window.BroxDJ.roll; return [r.on, r.startMs, r.lenMs]; }), [true, 60530, 1000]);
    await q.rx({ m: 'djfx', fx: 'xfade', on: true, v: 1, div: 8, bpm: 120, at: 13000, obpm: 124, from: 'f:old', style: 'fade' });
    await q.rx({ m: 'djfx', fx: 'echo', on: true, v: 0.6, div: 0.75, at: 1150, mine: true });
    const [, xfade, echo] = await q.frame();
    assert.equal(xfade.fx, 'xfade');
    assert.equal(xfade.inMs, 10000);
    assert.equal(xfade.beatIn, 10000);
    assert.deepEqual([xfade.obpm, xfade.from, xfade.style], [124, 'f:old', 'fade']);
    // The party at 61,380 ms after 150 ms: the next beat is 61,620, 390 ms from now.
    assert.deepEqual({ fx: echo.fx, inMs: echo.inMs, beatIn: echo.beatIn, bpm: echo.bpm }, { fx: 'echo', inMs: 150, beatIn: 390, bpm: 120 });
    await q.close();
  });

  test('a new song brings the knobs back to 50 and tells the stage to reset', async () => {
    const p = await setPage({ tab: 'fx' });
    await turn(p, 'eqhi', 80);
    await p.page.clock.runFor(300);
    await p.rx({ m: 'djfx', fx: 'eqmid', on: true, v: 0.2, at: 1100, mine: false });
    assert.equal(await p.page.inputValue('.dj-knob-eqmid'), '20', 'another DJ\'s EQ moves the knob');
    await p.page.evaluate(() => { window.__frame.length = 0; });
    await p.rx(crate([GRID_ROW, { ...GRID_ROW, id: 'song2' }]));
    await p.rx(state({ fileId: 'song2', seq: 9, posMs: 0 }));
    const knobs = await p.page.$$eval('.dj-eq .dj-knob', (els) => els.map((e) => e.value));
    assert.deepEqual(knobs, ['50', '50', '50']);
    const words = (await p.frame()).map((m) => m.m);
    assert.deepEqual(words.slice(0, 2), ['djfxReset', 'djfxPrep']);
    await p.close();
  });
});

describe('the mix page', () => {
  const next = (fileId) => ({ qid: 'q1', source: 'file', fileId, title: 'Next', addedBy: 'DJ Comet' });
  const B_ROW = { ...GRID_ROW, id: 'bsong', title: 'Sunrise', bpm: 124, beatPer: 483.87, beatMs: 40, key: 7 };

  test('the mix button says the first reason that holds, and mixes when none does', async () => {
    const cases = [
      { name: 'a member', partyOver: { role: 2, queue: [next('bsong')] }, why: 'The mix needs this PC to host the party' },
      { name: 'karaoke', before: { m: 'karaoke', state: { on: true } }, partyOver: { queue: [next('bsong')] },
        why: 'Karaoke has the floor — no mix until it ends' },
      { name: 'no grid', rows: [{ ...GRID_ROW, beatPer: 0, beatMs: -1 }, B_ROW], partyOver: { queue: [next('bsong')] },
        why: 'no beat found in this song yet' },
      { name: 'paused', st: { playing: false }, partyOver: { queue: [next('bsong')] }, why: 'the party is paused' },
      { name: 'no next file', partyOver: { queue: [] }, why: 'queue a music file next' },
      { name: 'the next file unmeasured', rows: [GRID_ROW, { ...B_ROW, durMs: 0, beatPer: 0, beatMs: -1 }],
        partyOver: { queue: [next('bsong')] }, why: 'the next song is not measured yet' },
      { name: 'ready', partyOver: { queue: [next('bsong')] }, why: '' },
    ];
    for (const c of cases) {
      const p = await setPage({ tab: 'mix', partyOver: c.partyOver, rows: c.rows || [GRID_ROW, B_ROW], st: c.st });
      if (c.before) await p.rx(c.before);
      await p.page.evaluate(() => window.BroxDJ.renderSet(true));
      assert.equal(await p.page.textContent('.dj-mix-why'), c.why, c.name);
      if (!c.why) {
        await p.page.click('.dj-mix');
        assert.deepEqual(await p.sentNamed('djMix'), [{ m: 'djMix', aFirst: 120, aBpm: 120, aDur: 240000, bFirst: 40, bBpm: 124,
          style: 'fade', beats: 8 }]);
        await p.rx({ m: 'djMix', armed: false, why: 'wait', inMs: 4200, qid: 'q1' });
        assert.deepEqual(await p.toasts(), ['⏳ The next song is still reaching the party\'s devices — the mix is ready in 5 s']);
        assert.equal(await p.page.textContent('.dj-mix-why'), 'the next song is still reaching the devices — 5 s');
        await p.rx({ m: 'djMix', armed: true, pubAt: 4500, barAt: 5000, auto: true, style: 'echo', beats: 16 });
        assert.equal(await p.page.textContent('.dj-mix'), '🤖 ⏳ Mixing in 3.5 s — tap to cancel');
      }
      await p.close();
    }
  });
});

describe('the pads', () => {
  test('each pad rendered offline is silent after its length; the horn blasts at 0, 0.3 and 0.6 s', async () => {
    const p = await pages.open();
    const got = await p.page.evaluate(async () => {
      const out = {};
      for (const pad of DJ_PADS) {
        const sr = 22050;
        const ctx = new OfflineAudioContext(1, Math.ceil((pad.len + 0.5) * sr), sr);
        const g = ctx.createGain();
        g.connect(ctx.destination);
        pad.build(ctx, g, 0);
        const x = (await ctx.startRendering()).getChannelData(0);
        const peakIn = (a, b) => {
          let m = 0;
          for (let i = Math.floor(a * sr); i < Math.min(x.length, Math.floor(b * sr)); i++) m = Math.max(m, Math.abs(x[i]));
          return m;
        };
        // Where the sound first rises above a tenth of its peak, within each of three windows.
        const onsets = [0, 0.3, 0.6].map((t0) => {
          for (let i = Math.floor(t0 * sr); i < Math.floor((t0 + 0.25) * sr); i++) if (Math.abs(x[i]) > 0.02) return i / sr - t0;
          return -1;
        });
        out[pad.name] = { len: pad.len, sounds: peakIn(0, pad.len), after: peakIn(pad.len, pad.len + 0.5), onsets };
      }
      return out;
    });
    const lens = { horn: 1.4, siren: 2.4, laser: 0.7, rewind: 1.3, scratch: 0.75, cheer: 2.6 };
    for (const [name, len] of Object.entries(lens)) {
      assert.equal(got[name].len, len, name);
      assert.ok(got[name].sounds > 0.02, name + ' sounds: ' + got[name].sounds);
      assert.ok(got[name].after < 1e-3, name + ' is silent after its length: ' + got[name].after);
    }
    // Each blast rises within its 15 ms attack.
    for (const d of got.horn.onsets) assert.ok(d >= 0 && d <= 0.015, 'the horn\'s blasts: ' + got.horn.onsets);
    await p.close();
  });

  test('a muted PC makes no sound at all; six pads overlap and the context closes 300 ms after the last ends', async () => {
    const muted = await setPage({ tab: 'pads', volume: 0 });
    await muted.page.click('.dj-pad-horn');
    assert.equal(await muted.dj(() => window.BroxDJ.padCtx), null);
    await muted.close();

    const p = await setPage({ tab: 'pads' });
    for (const name of ['horn', 'siren', 'laser', 'rewind', 'scratch', 'cheer']) {
      await p.page.click('.dj-pad-' + name);
      await p.page.clock.runFor(100);
    }
    assert.equal(await p.dj(() => window.BroxDJ.padCtx.state !== 'closed'), true);
    // The cheer, last and longest, ends 2.6 s after it started, 100 ms before the page's clock now.
    await p.page.evaluate(() => { window.__ctx = window.BroxDJ.padCtx; window.BroxDJ.sheet.close(); });
    await p.page.clock.runFor(2500 - 1 + 300 - 2);
    assert.equal(await p.dj(() => window.__ctx.state !== 'closed'), true, 'still open');
    await p.page.clock.runFor(5);
    await p.page.waitForFunction(() => window.__ctx.state === 'closed');
    assert.equal(await p.dj(() => window.BroxDJ.padCtx), null);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});
