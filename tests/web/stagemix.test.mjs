// A mix's blend on the stage page's real output: the outgoing song sounds on as a tail on its
// deck and fades out as the incoming one fades in on the bar line as this PC plays it. A marker
// put into the recording's right channel at the bar line gives the recording its time.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { WEB, launch } from './harness.mjs';

const HOST = 'https://palimbrosa.invalid';
const MAIN = `<!DOCTYPE html><meta charset="utf-8"><body><script>
window.__sent = [];
window.broxFromPlayer = (m) => {
  window.__sent.push(m);
  if (m.m === 'clockProbe') {
    const f = document.getElementById('stage').contentWindow;
    f.broxPlayer.handle({ m: 'clock', p: m.p, g: performance.now(), off: 0, q: 0, ready: true });
  }
};
</script><iframe id="stage" src="player.html" style="width:640px;height:360px"></iframe></body>`;

// A 12 s mono WAV of one sine at amplitude 0.3.
function toneWav(hz) {
  const rate = 48000;
  const n = rate * 12;
  const b = Buffer.alloc(44 + n * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + n * 2, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(0.3 * 32767 * Math.sin((2 * Math.PI * hz * i) / rate)), 44 + 2 * i);
  return b;
}
const SONGS = { '/media/a.wav': toneWav(440), '/media/b.wav': toneWav(660) };

function media(route, body) {
  const range = /bytes=(\d+)-(\d*)/.exec(route.request().headers().range || '');
  if (!range) return route.fulfill({ status: 200, contentType: 'audio/wav', body });
  const from = Number(range[1]);
  const to = range[2] ? Math.min(Number(range[2]), body.length - 1) : body.length - 1;
  return route.fulfill({
    status: 206,
    headers: { 'Content-Type': 'audio/wav', 'Content-Range': `bytes ${from}-${to}/${body.length}`, 'Accept-Ranges': 'bytes' },
    body: body.subarray(from, to + 1),
  });
}

// Before the graph exists: the node feeding the destination also feeds a recorder of both
// channels, into whose right channel the test can put a marker of its own.
function tapDestination() {
  window.__rec = [];
  window.__recOn = false;
  const connect = AudioNode.prototype.connect;
  AudioNode.prototype.connect = function tapped(dest, ...rest) {
    if (dest instanceof AudioDestinationNode && !(this.context instanceof OfflineAudioContext) && !this.__tapped) {
      this.__tapped = true;
      const c = this.context;
      const sp = c.createScriptProcessor(16384, 2, 2);
      sp.onaudioprocess = (e) => {
        if (window.__recOn) window.__rec.push([e.inputBuffer.getChannelData(0).slice(0), e.inputBuffer.getChannelData(1).slice(0)]);
      };
      const marks = c.createChannelMerger(2);
      connect.call(marks, sp);
      window.__mark = (t) => {
        const m = c.createConstantSource();
        m.offset.value = 0.5;
        connect.call(m, marks, 0, 1);
        m.start(t);
        m.stop(t + 0.005);
      };
      window.__ctx = c;
      connect.call(this, sp);
      connect.call(sp, dest);
    }
    return connect.call(this, dest, ...rest);
  };
}

// The amplitude of the tone at hz in x[from, from + n): a Hann-windowed DFT.
function amplitude(x, from, n, hz, rate) {
  let re = 0;
  let im = 0;
  let sum = 0;
  for (let i = 0; i < n; i++) {
    const h = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1));
    const v = x[from + i] * h;
    re += v * Math.cos((2 * Math.PI * hz * i) / rate);
    im -= v * Math.sin((2 * Math.PI * hz * i) / rate);
    sum += h;
  }
  return (2 * Math.hypot(re, im)) / sum;
}

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function stage() {
  const context = await browser.newContext();
  await context.route(HOST + '/**', (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === '/main.html') return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: MAIN });
    if (SONGS[path]) return media(route, SONGS[path]);
    const file = join(WEB, normalize(path));
    if (!file.startsWith(WEB) || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: extname(file) === '.js' ? 'text/javascript' : 'text/html; charset=utf-8', body: readFileSync(file) });
  });
  await context.route(/^https:\/\/(www\.)?youtube\.com\//, (route) => route.abort('blockedbyclient'));
  const page = await context.newPage();
  await page.goto(HOST + '/main.html');
  let f;
  for (;;) {
    f = page.frames().find((x) => x.url().endsWith('/player.html'));
    if (f && (await f.evaluate(() => !!window.broxPlayer && window.broxStage.isReady()).catch(() => false))) break;
    await page.waitForTimeout(50);
  }
  await page.waitForFunction(() => window.__sent.some((m) => m.m === 'playerReady'));
  await f.evaluate(tapDestination);
  const handle = (msg) => f.evaluate((m) => window.broxPlayer.handle(m), msg);
  const state = (st) => page.evaluate((s) => {
    const w = document.getElementById('stage').contentWindow;
    w.broxPlayer.handle({ m: 'state', state: { ...s, anchorMs: Math.round(performance.now()) + 300 } });
  }, st);
  async function until(fn, what, ms = 10000) {
    const end = Date.now() + ms;
    for (;;) {
      const v = await fn();
      if (v) return v;
      if (Date.now() > end) throw new Error('waited in vain for ' + what);
      await page.waitForTimeout(50);
    }
  }
  return { page, f, handle, state, until, close: () => context.close() };
}

describe('a mix blended on this PC', () => {
  test('a fade over 8 beats at 120 BPM: the incoming song silent before the bar line, the two at -3 dB 2000 ms after it', async () => {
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
      // The mix is armed with its bar line 1500 ms ahead; the marker goes where this PC plays it.
      await p.f.evaluate(() => {
        const c = window.__ctx;
        const lead = _fx.latSec() + window.broxPlayer.engine.offsetMs() / 1000;
        // The context's time heard at the bar line, less this PC's lead.
        const ts = c.getOutputTimestamp();
        const B = performance.now() + 1500;
        window.__mark(ts.contextTime + (B - ts.performanceTime) / 1000 + c.baseLatency + c.outputLatency - lead);
        window.broxPlayer.handle({ m: 'djfx', fx: 'xfade', on: true, from: 'a', bpm: 120, obpm: 120, div: 8, style: 'fade', inMs: 1500 });
        window.__rec.length = 0;
        window.__recOn = true;
      });
      await p.state({ source: 'file', fileId: 'b', title: 'B', playing: true, posMs: 0, seq: 3 });
      await p.page.waitForTimeout(7500);
      const [rec, rate] = await p.f.evaluate(() => {
        window.__recOn = false;
        return [window.__rec.map(([l, r]) => [Array.from(l), Array.from(r)]), window.__ctx.sampleRate];
      });
      const left = Float64Array.from(rec.flatMap(([l]) => l));
      const right = Float64Array.from(rec.flatMap(([, r]) => r));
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
      const full440 = mean(440, bar - ms(800), bar - ms(50));
      const full660 = mean(660, bar + ms(4400), bar + ms(5000));
      assert.ok(Math.abs(full440 - 0.3) < 0.03 && Math.abs(full660 - 0.3) < 0.03, `full levels ${full440} ${full660}, the bar line at ${((bar * 1000) / rate).toFixed(0)} ms of the recording`);
      // Before the bar line only the outgoing song sounds.
      assert.ok(mean(660, bar - ms(1000), bar - ms(5)) < 0.003, 'no 660 Hz before the bar line');
      // Where the two cross, in windows centred on each instant.
      const diff = (k) => level(440, k - win / 2) / full440 - level(660, k - win / 2) / full660;
      let k = bar + ms(1500);
      while (diff(k) > 0 && k < bar + ms(2500)) k += ms(1);
      const crossMs = ((k - bar) * 1000) / rate;
      assert.ok(Math.abs(crossMs - 2000) <= 10, 'the crossing ' + crossMs.toFixed(1) + ' ms after the bar line');
      const atCross = 20 * Math.log10(level(440, k - win / 2) / full440);
      assert.ok(Math.abs(atCross + 3.01) < 0.3, 'each at ' + atCross.toFixed(2) + ' dB there');
      // The tail has let go of its deck.
      assert.equal(await p.f.evaluate(() => document.getElementById('vfx').getAttribute('src')), null);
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
      await p.page.waitForTimeout(1500);
      assert.equal(await p.f.evaluate(() => document.getElementById('vfx').paused), false, 'the tail sounds in its blend');
      await p.state({ source: 'file', fileId: 'b', title: 'B', playing: true, posMs: 4000, seq: 4 });
      await p.page.waitForTimeout(150);
      assert.equal(await p.f.evaluate(() => document.getElementById('vfx').getAttribute('src')), null, 'the tail let go');
      const lines = await p.page.evaluate(() => window.__sent.filter((m) => m.m === 'log').map((m) => m.line));
      assert.ok(lines.includes('🎚 the mix\'s tail ends (the party moved)'), lines.join('\n'));
    } finally {
      await p.close();
    }
  });

  test('the tail plays at the tempos\' ratio from the bar line, a double tempo counting as the same; a late incoming state cuts', async () => {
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
          return { rate: e.playbackRate, paused: e.paused };
        }, deck);
        assert.deepEqual(heard, { rate, paused: false }, `${bpm} over ${obpm}`);
        await playing(other);
        // The tail ends after its 4 beats and lets go of its deck.
        await p.until(() => p.f.evaluate((d) => document.getElementById(d).getAttribute('src') === null, deck), 'the tail let go');
        deck = other;
      }
    } finally {
      await p.close();
    }
  });
});
