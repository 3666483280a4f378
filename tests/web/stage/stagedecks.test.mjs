// The file player's DJ parts in Chromium: a party file playing on the stage page's own element
// moves onto an effects deck when its first effect comes on, without a gap and with its position
// told as before; a roll asked before the move is refused and moves the file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { FIXTURES, launch } from '../harness.mjs';
import { HOST, amplitude, openStageFrame, toneWav, wav } from '../stageframe.mjs';

const CLICKS = readFileSync(join(FIXTURES, 'audio', 'click128.wav'));
// White noise, the same at every run: a repeat of it shows as its correlation at the loop's length.
let seed = 11;
const NOISE = wav(12, () => {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
  return 0.2 * (seed / 2 ** 31 - 1);
});
// Silence, then half a second of tone from 2 s on: where a start at 2 s is heard is the tone's
// first sample.
const FROM2 = wav(2.5, (t) => (t >= 2 ? 0.3 * Math.sin(2 * Math.PI * 1000 * (t - 2)) : 0));
const SONGS = {
  '/media/c1.wav': CLICKS, '/media/c2.wav': CLICKS, '/media/tone.wav': toneWav(440), '/media/noise.wav': NOISE,
  '/media/s1.wav': FROM2, '/media/s2.wav': FROM2, '/media/s3.wav': FROM2,
};

// How well x repeats after lagSec (± 256 samples): the largest normalized correlation of a
// stretch of lagSec + 250 ms with itself lagged, over stretches 125 ms apart (a block the busy
// machine dropped from the recording spoils only the stretches across it).
function loopCorr(x, lagSec, rate) {
  const lag = Math.round(lagSec * rate);
  const n = lag + Math.round(0.25 * rate);
  let best = -1;
  for (let from = 0; from + n + 256 <= x.length; from += Math.round(0.125 * rate)) {
    for (let l = lag - 256; l <= lag + 256; l++) {
      let xy = 0;
      let xx = 0;
      let yy = 0;
      for (let i = from; i + l < from + n; i++) {
        xy += x[i] * x[i + l];
        xx += x[i] * x[i];
        yy += x[i + l] * x[i + l];
      }
      best = Math.max(best, xy / Math.sqrt(xx * yy || 1));
    }
  }
  return best;
}

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function stage() {
  const api = await openStageFrame(browser, SONGS, { tap: true });
  const { page, f } = api;
  Object.assign(api, {
    // The file plays from its start now, on the party's clock, on that element.
    async play(on = 'vplayer') {
      await api.handle({ m: 'fileUrl', fileId: 'c1', url: HOST + '/media/c1.wav' });
      await page.evaluate(() => {
        const s = document.getElementById('stage').contentWindow;
        s.broxPlayer.handle({ m: 'state', state: { source: 'file', fileId: 'c1', title: 'Clicks', playing: true, posMs: 0, anchorMs: Math.round(performance.now()) + 300, seq: 2 } });
      });
      await api.until(() => f.evaluate((id) => {
        const v = document.getElementById(id);
        return v && !v.paused && v.currentTime > 0.3;
      }, on), 'the file playing on ' + on);
    },
    // Song `id` playing on deck A with the DJ set open.
    async routed(id) {
      await api.handle({ m: 'djfxPrep', on: true });
      await api.handle({ m: 'fileUrl', fileId: id, url: HOST + '/media/' + id + '.wav' });
      await api.state({ source: 'file', fileId: id, title: id, playing: true, posMs: 0, seq: 2 });
      await api.playing('vfx', 1.5);
    },
    // Where each element is and what the player tells, with the party's place.
    where: () => f.evaluate(() => {
      const el = (id) => {
        const e = document.getElementById(id);
        return e ? { paused: e.paused, t: e.currentTime, src: e.getAttribute('src') || '' } : null;
      };
      return { vplayer: el('vplayer'), vfx: el('vfx'), told: window.broxStage.player.getCurrentTime(), party: window.broxPlayer.engine.partyPlaceMs() / 1000, L: _fx.latSec(0) };
    }),
  });
  return api;
}

describe('a party file and the effects\' decks', () => {
  test('its first effect moves it onto deck A while it plays; its place is told without the route', async () => {
    const p = await stage();
    try {
      await p.play();
      // When "vplayer" is emptied, is deck A already playing?
      await p.f.evaluate(() => {
        window.__gaps = [];
        document.getElementById('vplayer').addEventListener('emptied', () => {
          const d = document.getElementById('vfx');
          window.__gaps.push(!d || d.paused);
        });
      });
      await p.handle({ m: 'djfx', fx: 'lpf', on: true, v: 0.3, inMs: 0, bpm: 128 });
      const w = await p.until(async () => {
        const x = await p.where();
        return x.vfx && !x.vfx.paused && x.vplayer.paused && x.vplayer.src === '' ? x : null;
      }, 'the file on deck A and vplayer let go');
      assert.deepEqual(await p.f.evaluate(() => window.__gaps), [false], 'vplayer let go only once the deck played');
      assert.ok(w.L > 0, 'the route has a latency');
      // The deck runs L ahead; the player tells the party's place.
      assert.ok(Math.abs(w.vfx.t - w.L - w.told) < 0.03, JSON.stringify(w));
      assert.ok(Math.abs(w.told - w.party) < 0.12, JSON.stringify(w));
    } finally {
      await p.close();
    }
  });

  test('with an audio platform that refuses the context, the file plays on vplayer, where its effects leave it', async () => {
    const p = await stage();
    try {
      await p.f.evaluate(() => {
        window.AudioContext = function Refused() {
          throw new Error('no audio here');
        };
      });
      // The DJ set is open: the file's load asks for a deck first.
      await p.handle({ m: 'djfxPrep', on: true });
      await p.play();
      // An element's start lands late by its pipeline's start-up (by 0.16 s on two busy cores)
      // and glides onto the party's line over seconds: the effect meets it there.
      await p.until(async () => {
        const w = await p.where();
        return Math.abs(w.told - w.party) < 0.08;
      }, 'the file on the party\'s line');
      await p.handle({ m: 'djfx', fx: 'lpf', on: true, v: 0.3, inMs: 0, bpm: 128 });
      const [a, b] = [await p.where(), await p.page.waitForTimeout(600).then(() => p.where())];
      for (const w of [a, b]) {
        assert.ok(!w.vplayer.paused && w.vplayer.src.endsWith('/media/c1.wav'), JSON.stringify(w));
        assert.ok(Math.abs(w.told - w.party) < 0.12, 'its place told as the party\'s: ' + JSON.stringify(w));
      }
      assert.ok(b.vplayer.t - a.vplayer.t > 0.4, `it played on: ${a.vplayer.t} then ${b.vplayer.t}`);
      assert.equal(b.vfx, null, 'no deck');
      const told = (await p.sent('djfxState')).map(({ ok, why }) => ({ ok, why }));
      assert.deepEqual(told, [{ ok: false, why: 'webaudio' }]);
    } finally {
      await p.close();
    }
  });

  test('a move whose deck never plays gives up after 4 s of party play; the file never stops on vplayer', async () => {
    const p = await stage();
    try {
      await p.play();
      // Deck A is refused every play, as a browser's autoplay rule may refuse it.
      await p.f.evaluate(() => {
        _fx.deck(0).play = () => Promise.reject(new DOMException('refused', 'NotAllowedError'));
        const v = document.getElementById('vplayer');
        window.__vp = [];
        window.__vpTimer = setInterval(() => window.__vp.push([performance.now(), v.paused, v.currentTime, v.volume, v.getAttribute('src')]), 20);
      });
      const t0 = await p.page.evaluate(() => performance.now());
      await p.handle({ m: 'djfx', fx: 'lpf', on: true, v: 0.3, inMs: 0, bpm: 128 });
      const GAVE_UP = '🎚 the file stays off the effects (the deck did not play within 4 s)';
      const gaveUp = await p.until(async () => (await p.sent('log')).find((m) => m.line === GAVE_UP), 'the move given up', 8000);
      assert.ok(gaveUp.at - t0 >= 3950 && gaveUp.at - t0 <= 4600, `given up ${(gaveUp.at - t0).toFixed(0)} ms after the effect`);
      await p.page.waitForTimeout(300);
      const vp = await p.f.evaluate(() => {
        clearInterval(window.__vpTimer);
        return window.__vp;
      });
      for (let i = 1; i < vp.length; i++) {
        const [at, paused, t, volume, src] = vp[i];
        assert.deepEqual([paused, volume, src.endsWith('/media/c1.wav')], [false, 1, true], `vplayer at ${(at - vp[0][0]).toFixed(0)} ms`);
        assert.ok(t >= vp[i - 1][2], `vplayer went back from ${vp[i - 1][2]} to ${t}`);
      }
      const played = vp[vp.length - 1][2] - vp[0][2];
      const lived = (vp[vp.length - 1][0] - vp[0][0]) / 1000;
      assert.ok(played > lived - 0.3, `vplayer played ${played.toFixed(2)} s in ${lived.toFixed(2)} s`);
      assert.deepEqual(await p.element('vfx').then((e) => [e.paused, e.src]), [true, ''], 'the deck let go');
    } finally {
      await p.close();
    }
  });

  test('a roll while the file plays on vplayer is refused and moves the file onto a deck', async () => {
    const p = await stage();
    try {
      await p.play();
      await p.handle({ m: 'djfx', fx: 'roll', on: true, div: 1, bpm: 128, inMs: 0 });
      await p.until(async () => {
        const x = await p.where();
        return x.vfx && !x.vfx.paused && x.vplayer.paused;
      }, 'the file on deck A');
      const lines = await p.lines();
      assert.ok(lines.some((l) => l.startsWith('🎚 roll refused')), lines.join('\n'));
    } finally {
      await p.close();
    }
  });

  test('a roll right after a seek is refused until its length and 20 ms were heard through the route', async () => {
    const p = await stage();
    try {
      await p.handle({ m: 'djfxPrep', on: true }); // the DJ set is open: the file plays on a deck
      await p.play('vfx');
      // The party moves in the song: a new state of the same file.
      await p.page.evaluate(() => {
        const s = document.getElementById('stage').contentWindow;
        s.broxPlayer.handle({ m: 'state', state: { source: 'file', fileId: 'c1', title: 'Clicks', playing: true, posMs: 4000, anchorMs: Math.round(performance.now()), seq: 3 } });
      });
      const refusals = async () => (await p.lines()).filter((l) => l.startsWith('🎚 roll refused: the effects have not heard')).length;
      await p.handle({ m: 'djfx', fx: 'roll', on: true, div: 1, bpm: 128, inMs: 0 });
      assert.equal(await refusals(), 1, (await p.lines()).join('\n'));
      await p.page.waitForTimeout(800);
      await p.handle({ m: 'djfx', fx: 'roll', on: true, div: 1, bpm: 128, inMs: 0 });
      assert.equal(await refusals(), 1, 'heard 489 ms of it by now: the roll runs');
    } finally {
      await p.close();
    }
  });

  test('the brake slows the file to a stop in 600 + 1400v ms, its volume falling only after 37.5 %', async () => {
    const p = await stage();
    try {
      await p.play();
      for (const [v, D] of [[0, 600], [1, 2000]]) {
        const t0 = await p.f.evaluate((vv) => {
          const el = document.getElementById('vplayer');
          window.__br = [];
          window.__brTimer = setInterval(() => window.__br.push([performance.now(), el.playbackRate, el.volume]), 10);
          const now = performance.now();
          window.broxPlayer.handle({ m: 'djfx', fx: 'brake', on: true, v: vv });
          return now;
        }, v);
        await p.page.waitForTimeout(D + 300);
        const samples = await p.f.evaluate(() => {
          clearInterval(window.__brTimer);
          return window.__br;
        });
        await p.handle({ m: 'djfx', fx: 'brake', on: false });
        for (const [t, rate, volume] of samples) {
          const at = t - t0;
          assert.ok(rate >= 0.07 - 1e-9, `rate ${rate} at ${at} ms`);
          if (at < 0.375 * D - 40) assert.equal(volume, 1, `v ${v}: volume ${volume} at ${at.toFixed(0)} ms, before 37.5 %`);
          if (at > 0.375 * D + 60) assert.ok(volume < 1, `v ${v}: volume ${volume} at ${at.toFixed(0)} ms, after 37.5 %`);
          if (at > D + 60) assert.deepEqual([rate, volume], [0.07, 0], `v ${v}: at ${at.toFixed(0)} ms, past ${D} ms`);
          if (at < 0.9 * D) assert.ok(rate > 0.07, `v ${v}: stopped already at ${at.toFixed(0)} ms`);
        }
        // Let go, the file takes this PC's volume and the engine's rate back (the engine may be
        // speeding up to catch the party again); its pitch is kept again only off 1 (switched
        // back at 1, the sound moved 4 to 8 ms).
        const [rate, volume, kept] = await p.f.evaluate(() => {
          const el = document.getElementById('vplayer');
          return [el.playbackRate, el.volume, el.preservesPitch];
        });
        assert.equal(volume, 1);
        assert.ok(rate >= 1 && rate <= 2, `rate ${rate} after the brake`);
        assert.equal(kept, rate !== 1, `the pitch ${kept ? 'kept' : 'let go'} at rate ${rate} after the brake`);
      }
    } finally {
      await p.close();
    }
  });

  test('meters flow only while wanted and a routed song plays, at most 20 a second', async () => {
    const p = await stage();
    try {
      await p.play();
      await p.handle({ m: 'djfxMeter', on: true });
      await p.page.waitForTimeout(400);
      const meters = () => p.page.evaluate(() => window.__sent.filter((m) => m.m === 'djMeter'));
      assert.equal((await meters()).length, 0, 'no meter while the song plays off the route');

      await p.handle({ m: 'djfx', fx: 'lpf', on: true, v: 0.2, inMs: 0, bpm: 128 });
      await p.until(async () => (await meters()).length > 0, 'a meter once the song plays through the route');
      await p.page.waitForTimeout(1500);
      await p.handle({ m: 'djfxMeter', on: false });
      const got = await meters();
      const ats = got.map((m) => m.at);
      for (let i = 1; i < ats.length; i++) assert.ok(ats[i] - ats[i - 1] >= 24, `two meters ${ats[i] - ats[i - 1]} ms apart`);
      // A tick every 50 ms meets the limit exactly: 21 meters a second apart as the page sends
      // them. The main page stamps them on its own clock, coarsened to a tenth of a millisecond,
      // where that second may read a little short.
      for (const at of ats) {
        const inSec = ats.filter((x) => x >= at && x < at + 999);
        assert.ok(inSec.length <= 20, `${inSec.length} meters within ${(inSec[inSec.length - 1] - at).toFixed(2)} ms`);
      }
      for (const m of got) {
        assert.equal(m.bands.length, 8);
        for (const x of [m.l, m.r, m.peak, ...m.bands]) {
          assert.ok(x >= 0 && x <= 1 && Math.abs(x * 1000 - Math.round(x * 1000)) < 1e-6, JSON.stringify(m));
        }
      }
      assert.ok(got.some((m) => m.l > 0.3), 'the clicks show on the meter');
      await p.page.waitForTimeout(300);
      assert.equal((await meters()).length, got.length, 'none after "djfxMeter" off');
    } finally {
      await p.close();
    }
  });

  test('the queue\'s next file waits on the free deck and its song starts from there without a new load', async () => {
    const p = await stage();
    try {
      await p.handle({ m: 'djfxPrep', on: true }); // the DJ set is open: files play on the decks
      await p.play('vfx');
      // The playing file is not "next": nothing waits.
      await p.handle({ m: 'djNext', fileId: 'f:c1', url: HOST + '/media/c1.wav', bpm: 128 });
      await p.page.waitForTimeout(200);
      assert.equal(await p.f.evaluate(() => document.getElementById('vfxB')?.getAttribute('src') || ''), '');

      await p.handle({ m: 'djNext', fileId: 'c2', url: HOST + '/media/c2.wav', bpm: 128 });
      await p.until(() => p.f.evaluate(() => document.getElementById('vfxB')?.readyState >= 1), 'c2 waiting on deck B');
      assert.equal(await p.f.evaluate(() => document.getElementById('vfxB').paused), true, 'it waits paused');
      const loads = p.asked.filter((x) => x === '/media/c2.wav').length;

      await p.handle({ m: 'fileUrl', fileId: 'c2', url: HOST + '/media/c2.wav' });
      await p.page.evaluate(() => {
        const s = document.getElementById('stage').contentWindow;
        s.broxPlayer.handle({ m: 'state', state: { source: 'file', fileId: 'c2', title: 'Next', playing: true, posMs: 0, anchorMs: Math.round(performance.now()) + 300, seq: 3 } });
      });
      await p.until(() => p.f.evaluate(() => {
        const b = document.getElementById('vfxB');
        return !b.paused && b.currentTime > 0.2;
      }), 'c2 playing on deck B');
      assert.equal(p.asked.filter((x) => x === '/media/c2.wav').length, loads, 'no new load of c2');
    } finally {
      await p.close();
    }
  });

  test('a spin while a spin runs is ignored: the song is back where the first one ends', async () => {
    const p = await stage();
    try {
      await p.routed('tone');
      await p.recStart();
      await p.page.waitForTimeout(800);
      // Two spins of 500 ms (v 0), the second asked to start 300 ms into the first; the marker
      // goes where this PC plays the first.
      await p.f.evaluate(() => {
        const c = window.__ctx;
        const lead = _fx.routeSec() + window.broxPlayer.engine.offsetMs() / 1000;
        window.__mark(c.currentTime + Math.max(0, 0.3 - lead));
        for (const inMs of [300, 600]) window.broxPlayer.handle({ m: 'djfx', fx: 'spin', on: true, v: 0, inMs, bpm: 120 });
      });
      await p.page.waitForTimeout(1500);
      const rec = await p.recStop();
      const at0 = rec.right.findIndex((r, i) => r - rec.left[i] > 0.25);
      assert.ok(at0 > 0, 'the marker is in the recording');
      const level = (from, to) => {
        const k = (ms) => at0 + Math.round((ms * rec.rate) / 1000);
        return amplitude(rec.left, k(from), k(to) - k(from), 440, rec.rate);
      };
      const full = level(-600, -50);
      assert.ok(full > 0.2, 'the song is heard: ' + full);
      // Read back at a falling speed, the song is off its pitch during the spin...
      assert.ok(level(100, 400) < 0.5 * full, `${level(100, 400)} of ${full} during the spin`);
      // ...and back on it once the first spin's 500 ms are over.
      assert.ok(level(600, 750) > 0.8 * full, `${level(600, 750)} of ${full} after the spin`);
    } finally {
      await p.close();
    }
  });

  test('a 2-beat roll over a running 1-beat one is ignored; a 1/2-beat roll shortens it', async () => {
    const p = await stage();
    try {
      await p.routed('noise');
      const roll = (div) => p.handle({ m: 'djfx', fx: 'roll', on: true, div, bpm: 120, inMs: 0 });
      // The recorder hands its samples over in blocks of 4096: a second of listening can bring
      // less than the 0.75 s the half-second lag's correlation reads.
      const listen = async () => {
        await p.recStart();
        await p.page.waitForTimeout(1500);
        return p.recStop();
      };
      await roll(1);
      await roll(2);
      await p.page.waitForTimeout(1200);
      const one = await listen();
      await roll(0.5);
      await p.page.waitForTimeout(1000);
      const half = await listen();
      await p.handle({ m: 'djfx', fx: 'roll', on: false, inMs: 0, bpm: 120 });
      // [recording, lag in s, whether the sound repeats at that lag]
      for (const [rec, lag, repeats, what] of [[one, 0.5, true, 'the 1-beat roll'], [one, 0.25, false, 'the 1-beat roll'], [half, 0.25, true, 'the 1/2-beat roll']]) {
        const r = loopCorr(rec.left, lag, rec.rate);
        assert.ok(repeats ? r > 0.9 : r < 0.3, `${what}: correlation ${r.toFixed(2)} at ${lag} s`);
      }
    } finally {
      await p.close();
    }
  });

  // The route renders whole buffers of its base latency at a time, and a deck pressed to play
  // sends its first sample at the start of the first buffer after its press: pressed by a timer
  // alone, its start came in anywhere up to a buffer off. Three starts a third of a buffer apart
  // in phase: each is heard where the route's output stamp puts its instant.
  // The route renders whole buffers of its base latency at a time, and a deck pressed to play
  // sends its first sample at the start of the first buffer after its press: pressed by a timer
  // alone, a start came in anywhere up to a buffer off its instant. Three starts 4 ms apart in
  // phase (a buffer is 10 to 12 ms): each is heard within half a buffer of where the route's
  // output stamp puts its instant, which three starts a buffer off in turn cannot all be (a busy
  // page heard the planned starts 2 to 4 ms late, the timer-pressed ones up to a buffer).
  test('a routed start is heard at its instant whatever its phase in the route\'s render buffers', async () => {
    const p = await stage();
    try {
      await p.handle({ m: 'djfxPrep', on: true }); // the DJ set is open: files start on a deck
      for (const id of ['s1', 's2', 's3']) await p.handle({ m: 'fileUrl', fileId: id, url: HOST + '/media/' + id + '.wav' });
      const offs = [];
      for (const [i, id] of ['s1', 's2', 's3'].entries()) {
        const anchorMs = await p.page.evaluate(([seq, fileId, phase]) => {
          const anchorMs = Math.round(performance.now()) + 3000 + phase;
          const w = document.getElementById('stage').contentWindow;
          w.broxPlayer.handle({ m: 'state', state: { source: 'file', fileId, title: fileId, playing: true, posMs: 2000, anchorMs, seq } });
          return anchorMs;
        }, [2 + i, id, 4 * i]);
        await p.until(() => p.f.evaluate(() => window.__ctx && window.broxPlayer.engine.priming === false
          && [...document.querySelectorAll('audio')].some((d) => d.paused && d.readyState >= 3 && !d.seeking && d.currentTime > 1.9)), id + ' parked on a deck');
        await p.recStart();
        // A marker at the context time the output stamp says is heard at the start's instant.
        await p.f.evaluate((a) => {
          const e = window.broxPlayer.engine;
          const P = a - e.hostNow() - e.offsetMs() + performance.now();
          const ts = window.__ctx.getOutputTimestamp();
          window.__mark(ts.contextTime + (P - ts.performanceTime) / 1000);
        }, anchorMs);
        await p.page.waitForTimeout(3600);
        const rec = await p.recStop();
        const mark = rec.right.findIndex((r, k) => r - rec.left[k] > 0.25);
        const on = rec.left.findIndex((x) => Math.abs(x) > 0.05);
        assert.ok(mark > 0 && on > 0, `${id}: the marker at ${mark}, the tone at ${on}`);
        offs.push(((on - mark) * 1000) / rec.rate);
      }
      for (const off of offs) assert.ok(Math.abs(off) <= 5, `heard ${offs.map((x) => x.toFixed(1)).join(', ')} ms from their instants`);
    } finally {
      await p.close();
    }
  });

  test('a routed start whose press waits when the route tells a new latency is pressed again by it: in on time, none of it skipped', async () => {
    const p = await stage();
    try {
      await p.handle({ m: 'djfxPrep', on: true }); // the DJ set is open: the file starts on a deck
      await p.handle({ m: 'fileUrl', fileId: 'c1', url: HOST + '/media/c1.wav' });
      // A start 3 s ahead at 2 s into the file: primed, then parked at its place with its press
      // laid early by the route's latency.
      await p.f.evaluate(() => {
        const el = _fx.deck(0);
        const play = el.play;
        el.play = function () {
          if (this.readyState >= 3) window.__pressAt = performance.now();
          return play.call(this);
        };
      });
      const anchorMs = await p.page.evaluate(() => Math.round(performance.now()) + 3000);
      await p.state({ source: 'file', fileId: 'c1', title: 'Clicks', playing: true, posMs: 2000, anchorMs, seq: 2 });
      const parked = await p.until(() => p.f.evaluate(() => {
        const v = document.getElementById('vfx');
        return v && v.paused && v.readyState >= 3 && window.broxPlayer.engine.priming === false && !v.seeking && v.currentTime;
      }), 'the start parked on deck A');
      // The device now tells a latency 24 ms longer than the one the press was laid with (as a
      // page's first route does once it woke), over enough readings to move L.
      const before = await p.f.evaluate(() => _fx.latSec());
      // A device that tells a longer latency stamps its output that much later too.
      await p.f.evaluate(() => {
        const real = Object.getOwnPropertyDescriptor(AudioContext.prototype, 'outputLatency').get;
        Object.defineProperty(window.__ctx, 'outputLatency', { get() { return real.call(this) + 0.024; } });
        const stamp = AudioContext.prototype.getOutputTimestamp;
        window.__ctx.getOutputTimestamp = function () {
          const t = stamp.call(this);
          return { contextTime: t.contextTime - 0.024, performanceTime: t.performanceTime };
        };
        for (let i = 0; i < 40; i++) _fx.relat();
      });
      const L = await p.f.evaluate(() => _fx.latSec());
      assert.ok(Math.abs(L - before - 0.024) < 0.003, `the route's latency moved ${((L - before) * 1000).toFixed(1)} ms`);
      await p.until(() => p.f.evaluate(() => !document.getElementById('vfx').seeking), 'the deck still');
      const w = await p.where();
      assert.equal(w.vfx.paused, true);
      // Parked again on the route's render buffers, it may move by less than one of them.
      const buf = await p.f.evaluate(() => window.__ctx.baseLatency);
      assert.ok(Math.abs(w.vfx.t - parked) < buf + 0.001, `the parked deck moved ${((w.vfx.t - parked) * 1000).toFixed(1)} ms`);
      // Its press comes the new latency before the start's instant (a timer is late, never
      // early); a press left as it was laid comes the old one before it, 24 ms short of that.
      await p.playing('vfx', 2.1);
      const early = await p.f.evaluate((a) => {
        const e = window.broxPlayer.engine;
        return a - e.hostNow() - e.offsetMs() + performance.now() - window.__pressAt;
      }, anchorMs);
      assert.ok(early > L * 1000 - 20 && early < L * 1000 + 40, `pressed ${early.toFixed(1)} ms before its instant, the route's latency ${(L * 1000).toFixed(1)} ms`);
      assert.ok((await p.lines()).some((l) => l.includes('its press laid again')), 'the new press told');
    } finally {
      await p.close();
    }
  });
});
