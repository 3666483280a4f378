// A mix's blend on the stage page's real output: the outgoing song sounds on as a tail on its
// deck and fades out as the incoming one fades in on the bar line as this PC plays it. A marker
// put into the recording's right channel at the bar line gives the recording its time.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from '../harness.mjs';
import { HOST, amplitude, openStageFrame, toneWav, wav } from '../stageframe.mjs';

const SONGS = {
  '/media/a.wav': toneWav(440),
  '/media/b.wav': toneWav(660),
  '/media/c.wav': toneWav(550),
  // A low and a high tone: a bass swap shows as the low one missing.
  '/media/lo.wav': wav(12, (t) => 0.15 * Math.sin(2 * Math.PI * 100 * t) + 0.15 * Math.sin(2 * Math.PI * 660 * t)),
  // Long enough to be brought onto the party's line first on a busy machine.
  '/media/long.wav': wav(40, (t) => 0.3 * Math.sin(2 * Math.PI * 440 * t)),
};
const NO_BLEND = /^🎚 (no blend on this PC|the mix's tail ends \(no deck)/;

// Song `id` playing (on deck A when the DJ set is open, else on "vplayer").
async function playing(p, id, prep) {
  await p.handle({ m: 'djfxPrep', on: prep });
  for (const f of Object.keys(SONGS)) await p.handle({ m: 'fileUrl', fileId: f.slice(7, -4), url: HOST + f });
  await p.state({ source: 'file', fileId: id, title: id, playing: true, posMs: 0, seq: 2 });
  await p.playing(prep ? 'vfx' : 'vplayer', 0.5);
}

// Waits until the song on deck A stands on the party's line as the tail's keeper reads it: the
// least late of ten readings 50 ms apart within 5 ms of it. On a busy machine the engine may
// still be bringing it there seconds after its start (it stood 370 ms off 2 s after it).
async function onLine(p) {
  let off = null;
  for (const end = Date.now() + 20000; Date.now() < end;) {
    off = await p.f.evaluate(async () => {
      const e = window.broxPlayer.engine;
      const el = document.getElementById('vfx');
      const reads = [];
      for (let i = 0; i < 10; i++) {
        reads.push((el.currentTime - _fx.latSec(0)) * 1000 - e.partyPlaceMs());
        await new Promise((done) => setTimeout(done, 50));
      }
      return Math.max(...reads);
    });
    if (Math.abs(off) <= 5) return;
  }
  assert.fail(`the song still ${off.toFixed(1)} ms off the party's line 20 s on`);
}

// Arms a mix whose bar line B is inMs ahead, marks the recording where this PC plays the bar
// line on a deck, and starts recording; resolves to B on the page's clock.
const armMix = (p, msg) => p.f.evaluate((m) => {
  const c = window.__ctx;
  const lead = _fx.routeSec() + window.broxPlayer.engine.offsetMs() / 1000;
  const ts = c.getOutputTimestamp();
  const B = performance.now() + m.inMs;
  window.__mark(ts.contextTime + (B - ts.performanceTime) / 1000 + c.baseLatency + c.outputLatency - lead);
  window.broxPlayer.handle({ m: 'djfx', fx: 'xfade', on: true, bpm: 120, obpm: 120, ...m });
  window.__rec.length = 0;
  window.__recOn = true;
  return B;
}, msg);

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const stage = () => openStageFrame(browser, SONGS, { tap: true });

describe('a mix blended on this PC', () => {
  // An incoming state that comes after the bar line still crosses at the blend's middle. The
  // output's latency read two steps high while the blend is laid (a flick, shorter than the route
  // holds its latency against) moves neither song's curve off where the route plays its elements.
  // A route that stalls once the blend is laid puts the context's clock behind the page's: the
  // crossing stays on the page's bar line, which now lies that much earlier on the context's
  // clock (the recording's).
  for (const [lateMs, flickMs, stallMs] of [[0, 0, 0], [1000, 0, 0], [0, 16, 0], [0, 0, 40]]) test(`a fade over 8 beats at 120 BPM, its incoming state ${lateMs} ms past the bar line${flickMs ? `, the output's latency read ${flickMs} ms high meanwhile` : ''}${stallMs ? `, the route stalled ${stallMs} ms half a second before it` : ''}: the incoming song silent before the bar line, the two at -3 dB 2000 ms after it`, async () => {
    const p = await stage();
    try {
      await p.handle({ m: 'djfxPrep', on: true }); // the DJ set is open: the song plays on a deck
      await p.handle({ m: 'fileUrl', fileId: 'a', url: HOST + '/media/a.wav' });
      await p.handle({ m: 'fileUrl', fileId: 'b', url: HOST + '/media/b.wav' });
      await p.state({ source: 'file', fileId: 'a', title: 'A', playing: true, posMs: 0, seq: 2 });
      await p.until(() => p.f.evaluate(() => {
        const d = document.getElementById('vfx');
        return d && !d.paused && d.currentTime > 0.5;
      }), 'song a playing on deck A');
      // The mix is armed with its bar line 1500 ms ahead; the marker goes where this PC plays it,
      // through a limiter like the route's, whose look-ahead the blend meets too.
      await p.f.evaluate((flick) => {
        const c = window.__ctx;
        const lead = _fx.routeSec() + window.broxPlayer.engine.offsetMs() / 1000;
        // The context's time heard at the bar line, less this PC's lead.
        const ts = c.getOutputTimestamp();
        const B = performance.now() + 1500;
        window.__B = B;
        window.__barCtx = (t) => t.contextTime + (B - t.performanceTime) / 1000 + c.baseLatency + c.outputLatency - lead;
        window.__bar0 = window.__barCtx(ts);
        window.__mark(window.__bar0, true);
        // Only the route's context reads high: the page's other sounds keep their own.
        const read = Object.getOwnPropertyDescriptor(AudioContext.prototype, 'outputLatency').get;
        window.__flick = flick / 1000;
        Object.defineProperty(c, 'outputLatency', { configurable: true, get: () => read.call(c) + window.__flick });
        window.broxPlayer.handle({ m: 'djfx', fx: 'xfade', on: true, from: 'a', bpm: 120, obpm: 120, div: 8, style: 'fade', inMs: 1500 });
        window.__rec.length = 0;
        window.__recOn = true;
      }, flickMs);
      if (lateMs > 0) await p.page.waitForTimeout(1500 + lateMs);
      await p.state({ source: 'file', fileId: 'b', title: 'B', playing: true, posMs: 0, seq: 3 });
      await p.f.evaluate(() => setTimeout(() => (window.__flick = 0), 1000));
      // The stall, and where the page's bar line lies on the context's clock a second after it.
      const slipMs = stallMs === 0 ? 0 : await p.f.evaluate(async (ms) => {
        const c = window.__ctx;
        const wait = (t) => new Promise((done) => setTimeout(done, Math.max(0, t)));
        await wait(window.__B - 500 - performance.now());
        await c.suspend();
        await wait(ms);
        await c.resume();
        await wait(1000);
        return (window.__barCtx(c.getOutputTimestamp()) - window.__bar0) * 1000;
      }, stallMs);
      if (stallMs > 0) assert.ok(slipMs < -stallMs / 2, `the stall put the context's clock ${slipMs.toFixed(1)} ms against the page's`);
      await p.page.waitForTimeout(7500 - lateMs - (stallMs > 0 ? 2000 : 0));
      const { left, right, rate } = await p.recStop();
      const bar = right.findIndex((r, i) => r - left[i] > 0.25);
      assert.ok(bar > 0, 'the marker is in the recording');
      const ms = (k) => Math.round((k * rate) / 1000);
      const win = ms(20);
      const level = (hz, from) => amplitude(left, from, win, hz, rate);
      const mean = (hz, from, to) => {
        let s = 0;
        let n = 0;
        for (let k = from; k + win <= to; k += win) {
          s += level(hz, k);
          n++;
        }
        return s / n;
      };
      // A song's full level is the median of its windows: a dropout in the mean reads the song
      // low, and every level measured against it high (2 % moved the crossing 24 ms).
      const median = (hz, from, to) => {
        const v = [];
        for (let k = from; k + win <= to; k += win) v.push(level(hz, k));
        v.sort((x, y) => x - y);
        return v[v.length >> 1];
      };
      const full440 = median(440, bar - ms(800), bar - ms(50));
      const full660 = median(660, bar + ms(4400), bar + ms(5000));
      assert.ok(Math.abs(full440 - 0.3) < 0.03 && Math.abs(full660 - 0.3) < 0.03, `full levels ${full440} ${full660}, the bar line at ${((bar * 1000) / rate).toFixed(0)} ms of the recording`);
      // Before the bar line only the outgoing song sounds.
      assert.ok(mean(660, bar - ms(1000), bar - ms(5)) < 0.003, 'no 660 Hz before the bar line');
      // Where the two cross, in windows centred on each instant. A media element's underrun on a
      // busy machine drops a song for a few ms: a window whose power falls short of one song's
      // (the two are at equal power throughout) tells nothing of the crossing, and a crossing is
      // one that still holds 25 and 50 ms on, past any window such a dropout touches.
      const rel = (k) => [level(440, k - win / 2) / full440, level(660, k - win / 2) / full660];
      const past = (k) => {
        const [o, i] = rel(k);
        return o * o + i * i >= 0.9 && o <= i;
      };
      const crossed = (k) => past(k) && past(k + ms(25)) && past(k + ms(50));
      let k = bar + ms(1500);
      while (!crossed(k) && k < bar + ms(2500)) k += ms(1);
      const crossMs = ((k - bar) * 1000) / rate;
      assert.ok(Math.abs(crossMs - 2000 - slipMs) <= 10, `the crossing ${crossMs.toFixed(1)} ms after the bar line on the context's clock, which moved ${slipMs.toFixed(1)} ms against the page's`);
      const atCross = 20 * Math.log10(level(440, k - win / 2) / full440);
      assert.ok(Math.abs(atCross + 3.01) < 0.3, 'each at ' + atCross.toFixed(2) + ' dB there');
      // Nothing of the tail sounds past its blend (D = 4000 ms).
      assert.ok(mean(440, bar + ms(4200), Math.min(left.length, bar + ms(5900))) < 0.003, 'no 440 Hz past the blend');
      // The tail has let go of its deck.
      assert.equal(await p.f.evaluate(() => document.getElementById('vfx').getAttribute('src')), null);
    } finally {
      await p.close();
    }
  });

  // The incoming start is pressed and parked by L, its landing read by it, and the outgoing song
  // stands where it stands by it: a new L in between would put the two songs that far apart.
  test('a mix holds the route\'s latency from its arming until 3 s past its bar line; then a lasting change moves it', async () => {
    const p = await stage();
    try {
      await playing(p, 'a', true);
      const lat = await p.f.evaluate(() => {
        const c = window.__ctx;
        const read = Object.getOwnPropertyDescriptor(AudioContext.prototype, 'outputLatency').get;
        window.__later = 0;
        Object.defineProperty(c, 'outputLatency', { configurable: true, get: () => read.call(c) + window.__later });
        const L0 = _fx.routeSec();
        window.__B = performance.now() + 1500;
        window.broxPlayer.handle({ m: 'djfx', fx: 'xfade', on: true, from: 'a', bpm: 120, obpm: 120, div: 4, style: 'cut', inMs: 1500 });
        // The device now stands 16 ms later, and the route has read it many times over.
        window.__later = 0.016;
        for (let i = 0; i < 32; i++) _fx.relat();
        return [L0, _fx.routeSec()];
      });
      assert.equal(lat[1], lat[0], `the route's latency ${lat[1]} s once the mix was armed at ${lat[0]} s`);
      await p.state({ source: 'file', fileId: 'b', title: 'B', playing: true, posMs: 0, seq: 3 });
      const held = [];
      while ((await p.f.evaluate(() => performance.now() - window.__B)) < 2800) {
        held.push(await p.f.evaluate(() => _fx.routeSec()));
        await p.page.waitForTimeout(200);
      }
      assert.ok(held.every((l) => l === lat[0]), `the route's latency ${held} through the mix, armed at ${lat[0]}`);
      await p.f.evaluate(() => new Promise((done) => setTimeout(done, window.__B + 3600 - performance.now())));
      const moved = await p.f.evaluate(() => _fx.routeSec());
      assert.ok(Math.abs(moved - lat[0] - 0.016) < 0.0005, `the route's latency ${moved} s after the mix, ${lat[0]} s before`);
    } finally {
      await p.close();
    }
  });

  test('a tail on its deck that falls behind the party after its incoming state is brought back onto it by its bar line', async () => {
    const p = await stage();
    try {
      await playing(p, 'a', true);
      // The incoming state 3 s ahead of its bar line, as a host sends it; then the route stalls
      // for 40 ms and the tail falls behind with it.
      const line = await p.f.evaluate(async () => {
        const e = window.broxPlayer.engine;
        const line = { ms: e.partyPlaceMs(), at: performance.now() };
        window.broxPlayer.handle({ m: 'djfx', fx: 'xfade', on: true, from: 'a', bpm: 120, obpm: 120, div: 4, style: 'cut', inMs: 3000 });
        window.broxPlayer.handle({ m: 'state', state: { source: 'file', fileId: 'b', title: 'B', playing: true, posMs: 0, anchorMs: Math.round(e.hostNow()) + 3000, seq: 3 } });
        await window.__ctx.suspend();
        await new Promise((done) => setTimeout(done, 40));
        await window.__ctx.resume();
        return line;
      });
      // Where the tail stands against that line, the median of readings over 300 ms before its
      // bar line.
      await p.f.evaluate((l) => new Promise((done) => setTimeout(done, l.at + 2500 - performance.now())), line);
      const reads = [];
      for (let i = 0; i < 7; i++) {
        reads.push(await p.f.evaluate((l) => {
          const el = document.getElementById('vfx');
          return (el.currentTime - _fx.latSec(0)) * 1000 - (l.ms + performance.now() - l.at);
        }, line));
        await p.page.waitForTimeout(50);
      }
      // A glide's start costs the stretch 12 to 30 ms from one glide to the next, and the tail
      // has time for about two: one fixed guess of that cost leaves up to about 15 ms.
      const off = reads.sort((x, y) => x - y)[3];
      assert.ok(Math.abs(off) <= 15, `the tail ${off.toFixed(1)} ms off the party's line 2.5 s after its incoming state (readings ${reads.map((r) => r.toFixed(1))})`);
    } finally {
      await p.close();
    }
  });

  // A routed element's clock is read late, never early: over a second its readings slide up to
  // about 13 ms behind where it plays and jump back. A tail the engine kept on its line until its
  // incoming state is read that much behind it (here 2 ms more, its L a step off), and a glide
  // then would move it off its line.
  test('a tail that plays on the party\'s line at its incoming state, read 2 ms late besides, plays on at rate 1 to its bar line', async () => {
    const p = await stage();
    try {
      await playing(p, 'long', true);
      await p.page.waitForTimeout(2000);
      await onLine(p);
      const rates = await p.f.evaluate(async () => {
        const e = window.broxPlayer.engine;
        window.broxPlayer.handle({ m: 'djfx', fx: 'xfade', on: true, from: 'long', bpm: 120, obpm: 120, div: 4, style: 'cut', inMs: 5000 });
        window.broxPlayer.handle({ m: 'state', state: { source: 'file', fileId: 'b', title: 'B', playing: true, posMs: 0, anchorMs: Math.round(e.hostNow()) + 5000, seq: 3 } });
        const read = _fx.latSec;
        _fx.latSec = (i) => read(i) + 0.002;
        const el = document.getElementById('vfx');
        const seen = new Set();
        const t0 = performance.now();
        while (performance.now() - t0 < 4900) {
          seen.add(el.playbackRate);
          await new Promise((done) => setTimeout(done, 10));
        }
        _fx.latSec = read;
        return [...seen];
      });
      assert.deepEqual(rates, [1], `the tail's rates before its bar line: ${rates}`);
    } finally {
      await p.close();
    }
  });

  test('a seek during the blend ends the tail at once; the incoming song comes to full', async () => {
    const p = await stage();
    try {
      await p.handle({ m: 'djfxPrep', on: true });
      await p.handle({ m: 'fileUrl', fileId: 'a', url: HOST + '/media/a.wav' });
      await p.handle({ m: 'fileUrl', fileId: 'b', url: HOST + '/media/b.wav' });
      await p.state({ source: 'file', fileId: 'a', title: 'A', playing: true, posMs: 0, seq: 2 });
      await p.until(() => p.f.evaluate(() => {
        const d = document.getElementById('vfx');
        return d && !d.paused && d.currentTime > 0.3;
      }), 'song a playing on deck A');
      await p.handle({ m: 'djfx', fx: 'xfade', on: true, from: 'f:a', bpm: 120, div: 16, style: 'fade', inMs: 300 });
      await p.state({ source: 'file', fileId: 'b', title: 'B', playing: true, posMs: 0, seq: 3 });
      await p.page.waitForTimeout(1200);
      await p.recStart();
      await p.page.waitForTimeout(300);
      assert.equal(await p.f.evaluate(() => document.getElementById('vfx').paused), false, 'the tail sounds in its blend');
      // The seek, marked in the recording where the route hears it (through a limiter like its own).
      // Laid at the context's own time, a busy page's render can be past a 5 ms marker before it
      // is laid, and nothing of it is heard: a longer one is heard from where the route first
      // could hear the seek.
      await p.page.evaluate(() => {
        const w = document.getElementById('stage').contentWindow;
        w.__mark(w.__ctx.currentTime, true, 0.5, 0.05);
        w.broxPlayer.handle({ m: 'state', state: { source: 'file', fileId: 'b', title: 'B', playing: true, posMs: 4000, anchorMs: Math.round(performance.now()), seq: 4 } });
      });
      await p.page.waitForTimeout(1000);
      // The recorder hands over its sound in blocks of a third of a second, on the page's own
      // thread: 1000 ms after the seek the 840 ms read after it had come with some 40 ms to
      // spare, and on a busy machine had not.
      await p.until(() => p.f.evaluate(() => {
        const rate = window.__ctx.sampleRate;
        const right = window.__rec.flatMap(([l, r]) => Array.from(r, (x, i) => x - l[i]));
        const mark = right.findIndex((d) => d > 0.25);
        // Without its marker the recording is judged as it stands.
        return mark > 0 ? right.length - mark >= 0.85 * rate : right.length >= 3 * rate;
      }), 'the recording 850 ms past the seek');
      const rec = await p.recStop();
      assert.equal(await p.f.evaluate(() => document.getElementById('vfx').getAttribute('src')), null, 'the tail let go');
      const lines = await p.page.evaluate(() => window.__sent.filter((m) => m.m === 'log').map((m) => m.line));
      assert.ok(lines.includes('🎚 the mix\'s tail ends (the party moved)'), lines.join('\n'));
      const seek = rec.right.findIndex((r, i) => r - rec.left[i] > 0.25);
      assert.ok(seek > 0, 'the marker is in the recording');
      const at = (ms) => seek + Math.round((ms * rec.rate) / 1000);
      const level = (hz, ms) => amplitude(rec.left, at(ms), at(ms + 40) - at(ms), hz, rec.rate);
      // The tail (440 Hz) sounds up to the seek and not from 30 ms after it: its tone stands out
      // of the floor beside it (360 and 520 Hz) no more, a floor the clicks of the incoming song's
      // own seek raise. That song (660 Hz) comes to full once its seek is done.
      assert.ok(level(440, -150) > 0.2, `the tail at ${level(440, -150)} before the seek`);
      for (let ms = 30; ms + 40 <= 600; ms += 10) {
        const floor = Math.max(level(360, ms), level(520, ms));
        assert.ok(level(440, ms) - floor < 0.003, `the tail at ${level(440, ms)} over a floor of ${floor} ${ms} ms after the seek`);
      }
      const full = [500, 600, 700, 800].map((ms) => level(660, ms)).sort((x, y) => x - y)[2];
      assert.ok(Math.abs(full - 0.3) < 0.03, `the incoming song at ${full} after the seek`);
    } finally {
      await p.close();
    }
  });

  test('a tail whose end was missed is ended by its guard 2000 ms past its blend', async () => {
    const p = await stage();
    try {
      await playing(p, 'a', true);
      const B = await p.f.evaluate(() => {
        const B = performance.now() + 300;
        window.broxPlayer.handle({ m: 'djfx', fx: 'xfade', on: true, from: 'a', bpm: 120, obpm: 120, div: 4, style: 'fade', inMs: 300 });
        const d = document.getElementById('vfx');
        d.addEventListener('emptied', () => {
          window.__emptied = performance.now();
        }, { once: true });
        return B;
      });
      // The incoming state, with every timer it sets for 2 to 3 s ahead lost: the tail's pause
      // (bar + D + 60 ms) and its end (bar + D + 150 ms), D being 2000 ms.
      const lost = await p.page.evaluate(() => {
        const w = document.getElementById('stage').contentWindow;
        const set = w.setTimeout;
        const lost = [];
        w.setTimeout = (fn, ms, ...rest) => {
          if (ms >= 2000 && ms <= 3000) {
            lost.push(Math.round(ms));
            return 0;
          }
          return set.call(w, fn, ms, ...rest);
        };
        try {
          w.broxPlayer.handle({ m: 'state', state: { source: 'file', fileId: 'b', title: 'B', playing: true, posMs: 0, anchorMs: Math.round(performance.now()) + 300, seq: 3 } });
        } finally {
          w.setTimeout = set;
        }
        return lost;
      });
      assert.equal(lost.length, 2, `lost the timers due in ${lost} ms`);
      await p.playing('vfxB');
      const line = '🎚 the mix\'s tail ends (the blend ran over)';
      await p.until(async () => (await p.lines()).includes(line), 'the guard', 8000);
      await p.until(async () => (await p.element('vfx')).src === '', 'the tail let go');
      // The bar line as this PC plays it on a deck; the guard fades the tail out over 30 ms.
      const [emptied, bar] = await p.f.evaluate((b) => [window.__emptied, b - window.broxPlayer.engine.offsetMs() - _fx.latSec(0) * 1000], B);
      const late = emptied - (bar + 2000 + 2000 + 30);
      assert.ok(late >= -10 && late <= 300, `the tail let go ${late.toFixed(0)} ms after bar + D + 2030 ms`);
      assert.equal((await p.element('vfxB')).paused, false, 'the incoming song plays on');
    } finally {
      await p.close();
    }
  });

  // The outgoing song's pitch let go, as a film's small glide leaves it: at the rate of 1 it stays
  // as it stands (switched there, the sound moved 4 to 8 ms as the mix began); a tail off 1 keeps it.
  test('the tail plays at the tempos\' ratio from the bar line, a double tempo counting as the same, its pitch kept only off 1; a late incoming state cuts', async () => {
    const p = await stage();
    try {
      await p.handle({ m: 'djfxPrep', on: true });
      await p.handle({ m: 'fileUrl', fileId: 'a', url: HOST + '/media/a.wav' });
      await p.handle({ m: 'fileUrl', fileId: 'b', url: HOST + '/media/b.wav' });
      let seq = 2;
      let song = 'a';
      const playing = (id) => p.until(() => p.f.evaluate((d) => {
        const e = document.getElementById(d);
        return e && !e.paused && e.currentTime > 0.3;
      }, id), 'a song playing on ' + id);
      await p.state({ source: 'file', fileId: song, title: song, playing: true, posMs: 0, seq });
      await playing('vfx');
      let deck = 'vfx';
      // [incoming bpm, outgoing bpm, the state's delay after the bar line, the tail's rate or none]
      for (const [bpm, obpm, lateMs, rate] of [[128, 64, 0, 1], [126, 120, 0, 1.05], [100, 140, 0, 1], [120, 120, 3100, null]]) {
        const from = song;
        song = song === 'a' ? 'b' : 'a';
        seq++;
        await p.f.evaluate((d) => {
          document.getElementById(d).preservesPitch = false;
        }, deck);
        await p.handle({ m: 'djfx', fx: 'xfade', on: true, from, bpm, obpm, div: 4, style: 'fade', inMs: 200 });
        await p.page.waitForTimeout(200 + lateMs);
        await p.state({ source: 'file', fileId: song, title: song, playing: true, posMs: 0, seq });
        const other = deck === 'vfx' ? 'vfxB' : 'vfx';
        if (rate === null) {
          // Past its arming the mix cuts: the outgoing deck is let go at once.
          await p.page.waitForTimeout(100);
          assert.equal(await p.f.evaluate((d) => document.getElementById(d).getAttribute('src'), deck), null, 'a cut');
          break;
        }
        await p.page.waitForTimeout(300);
        const heard = await p.f.evaluate((d) => {
          const e = document.getElementById(d);
          return { rate: e.playbackRate, paused: e.paused, kept: e.preservesPitch };
        }, deck);
        assert.deepEqual(heard, { rate, paused: false, kept: rate !== 1 }, `${bpm} over ${obpm}`);
        await playing(other);
        // The tail ends after its 4 beats and lets go of its deck.
        await p.until(() => p.f.evaluate((d) => document.getElementById(d).getAttribute('src') === null, deck), 'the tail let go');
        deck = other;
      }
    } finally {
      await p.close();
    }
  });

  test('a bass or echo mix whose outgoing song plays on vplayer blends as a fade by its volume', async () => {
    // D = 4 beats at 120 BPM: 2000 ms; the incoming song keeps its low tone from the bar line on.
    for (const style of ['bass', 'echo']) {
      const p = await stage();
      try {
        await playing(p, 'a', false);
        await p.f.evaluate(() => {
          const v = document.getElementById('vplayer');
          window.__vol = [];
          window.__volTimer = setInterval(() => window.__vol.push([performance.now(), v.volume, v.paused]), 5);
        });
        await p.f.evaluate(() => _fx.wake()); // the graph, for the recording
        const B = await armMix(p, { from: 'a', div: 4, style, inMs: 1000 });
        await p.state({ source: 'file', fileId: 'lo', title: 'lo', playing: true, posMs: 0, seq: 3 });
        await p.page.waitForTimeout(2800);
        const [vol, H] = await p.f.evaluate(() => {
          clearInterval(window.__volTimer);
          return [window.__vol, window.broxPlayer.engine.offsetMs()];
        });
        const rec = await p.recStop();
        // Half way through the fade the tail still plays at cos(π/4).
        const mid = B - H + 1000;
        const [, v, paused] = vol.reduce((a, b) => (Math.abs(b[0] - mid) < Math.abs(a[0] - mid) ? b : a));
        assert.ok(!paused && Math.abs(v - Math.SQRT1_2) < 0.1, `${style}: the tail at ${v} (paused ${paused}) half way`);
        const bar = rec.right.findIndex((r, i) => r - rec.left[i] > 0.25);
        assert.ok(bar > 0, 'the marker is in the recording');
        const at = (ms) => bar + Math.round((ms * rec.rate) / 1000);
        // The median over six 100 ms windows, so that a block the busy machine dropped from the
        // recording is outvoted.
        // Each tone is read at its peak within 3 % of its pitch: the glide that makes up the
        // incoming deck's landing plays it up to 2 % fast for 400 ms, and the high tone bent
        // that far falls off its bin.
        const n = at(100) - at(0);
        const peak = (ms, hz) => Math.max(...[-6, -4, -2, 0, 2, 4, 6].map((k) => amplitude(rec.left, at(ms), n, hz * (1 + k / 200), rec.rate)));
        const ratios = [200, 300, 400, 500, 600, 700].map((ms) => peak(ms, 100) / peak(ms, 660));
        const ratio = ratios.sort((x, y) => x - y)[3];
        assert.ok(Math.abs(ratio - 1) < 0.3, `${style}: the incoming song's low tone at ${ratios} of its high one after the bar line`);
      } finally {
        await p.close();
      }
    }
  });

  test('a mix during a mix\'s tail: the incoming song waits for the deck that fades the old tail out', async () => {
    const p = await stage();
    try {
      await playing(p, 'a', true);
      await p.handle({ m: 'djfx', fx: 'xfade', on: true, from: 'a', bpm: 120, div: 16, style: 'fade', inMs: 300 });
      await p.state({ source: 'file', fileId: 'b', title: 'B', playing: true, posMs: 0, seq: 3 });
      await p.playing('vfxB');
      // Song a sounds on deck A as the tail; b, the deck B song, goes out into c.
      await p.handle({ m: 'djfx', fx: 'xfade', on: true, from: 'b', bpm: 120, div: 16, style: 'fade', inMs: 300 });
      await p.state({ source: 'file', fileId: 'c', title: 'C', playing: true, posMs: 0, seq: 4 });
      await p.until(async () => {
        const e = await p.element('vfx');
        return e.src.endsWith('/media/c.wav') && !e.paused && e.t > 0.2;
      }, 'c playing on deck A');
      assert.equal((await p.element('vfxB')).paused, false, 'b sounds on as the new tail');
      assert.equal((await p.element('vplayer')).src, '');
      const lines = await p.lines();
      assert.ok(!lines.some((l) => NO_BLEND.test(l)), lines.join('\n'));
    } finally {
      await p.close();
    }
  });

  test('the tail on a wall\'s silent screen is silent, and heard once the screen keeps sound', async () => {
    const p = await stage();
    try {
      const wall = (sound) => p.handle({ m: 'wallView', idx: 1, n: 2, dx: 640, dy: 0, wallW: 1280, seam: 0, sound });
      await wall(false);
      await playing(p, 'a', true);
      await p.handle({ m: 'djfx', fx: 'xfade', on: true, from: 'a', bpm: 120, div: 16, style: 'fade', inMs: 300 });
      await p.state({ source: 'file', fileId: 'b', title: 'B', playing: true, posMs: 0, seq: 3 });
      await p.playing('vfxB');
      assert.deepEqual(await p.element('vfx').then((e) => [e.paused, e.muted]), [false, true], 'the tail sounds on, muted');
      await wall(true);
      await p.until(async () => (await p.element('vfx')).muted === false, 'the tail heard');
      assert.equal((await p.element('vfxB')).muted, false);
    } finally {
      await p.close();
    }
  });

  test('"djNext" of the tail\'s file leaves nothing waiting, during the blend or after it', async () => {
    const p = await stage();
    try {
      await playing(p, 'a', true);
      await p.handle({ m: 'djfx', fx: 'xfade', on: true, from: 'a', bpm: 120, div: 4, style: 'fade', inMs: 300 });
      await p.state({ source: 'file', fileId: 'b', title: 'B', playing: true, posMs: 0, seq: 3 });
      await p.playing('vfxB');
      await p.handle({ m: 'djNext', fileId: 'a', url: HOST + '/media/a.wav', bpm: 120 });
      // The tail ends 2150 ms after its bar line.
      await p.until(async () => (await p.element('vfx')).src === '', 'the tail let go');
      await p.page.waitForTimeout(500);
      assert.equal((await p.element('vfx')).src, '', 'nothing loaded on the freed deck');
    } finally {
      await p.close();
    }
  });
});
