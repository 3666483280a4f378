// The stage page in its frame under a stand-in main page, for the DJ tests of the stage's decks
// and mixes: the main page answers the frame's clock probes with its own clock (the party's now
// is the main page's performance.now()) and keeps every message; music files are served from
// memory with byte ranges, as the file server's copies are.
import { existsSync, readFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { WEB } from './harness.mjs';

export const HOST = 'https://palimbrosa.invalid';

const MAIN = `<!DOCTYPE html><meta charset="utf-8"><body><script>
window.__sent = [];
window.broxFromPlayer = (m) => {
  window.__sent.push({ ...m, at: performance.now() });
  if (m.m === 'clockProbe') {
    const f = document.getElementById('stage').contentWindow;
    f.broxPlayer.handle({ m: 'clock', p: m.p, g: performance.now(), off: 0, q: 0, ready: true });
  }
};
</script><iframe id="stage" src="player.html" style="width:640px;height:360px"></iframe></body>`;

// A WAV answer, whole or the range asked for.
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

// A 16-bit mono WAV of `seconds` at `rate` (48 kHz unless given), sample i being sample(i / rate).
export function wav(seconds, sample, rate = 48000) {
  const n = Math.round(rate * seconds);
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
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(32767 * Math.max(-1, Math.min(1, sample(i / rate)))), 44 + 2 * i);
  return b;
}

// A click track of `seconds`: a 3 ms tone of hz on every half second from 250 ms (120 BPM), at
// `rate` (48 kHz unless given).
export const clickWav = (seconds, hz, rate) =>
  wav(seconds, (t) => ((t + 0.25) % 0.5 < 0.003 ? 0.5 * Math.sin(2 * Math.PI * hz * t) : 0), rate);

// 12 s of one sine at amplitude 0.3.
export const toneWav = (hz) => wav(12, (t) => 0.3 * Math.sin(2 * Math.PI * hz * t));

// Before the graph exists: the node feeding the destination also feeds a recorder of both
// channels, into whose right channel the test can put a marker of its own (`__mark(t)` at the
// context's time t, 5 ms at 0.5, or at `level` for `sec`). A change the route schedules at t
// reaches the recorder later by its limiter's look-ahead: `__mark(t, true)` passes a compressor
// set as that limiter is, so it meets the same delay. (The page's rules allow no worklet from a
// test's own script, so the recorder is a script processor with long buffers.)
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
      const limMarks = c.createChannelMerger(2);
      const lim = c.createDynamicsCompressor();
      lim.threshold.value = -2;
      lim.knee.value = 0;
      lim.ratio.value = 20;
      lim.attack.value = 0.001;
      lim.release.value = 0.1;
      connect.call(limMarks, lim);
      connect.call(lim, sp);
      window.__mark = (t, limited = false, level = 0.5, sec = 0.005) => {
        const m = c.createConstantSource();
        m.offset.value = level;
        connect.call(m, limited ? limMarks : marks, 0, 1);
        m.start(t);
        m.stop(t + sec);
      };
      window.__ctx = c;
      connect.call(this, sp);
      connect.call(sp, dest);
    }
    return connect.call(this, dest, ...rest);
  };
}

// The amplitude of the tone at hz in x[from, from + n): a Hann-windowed DFT.
export function amplitude(x, from, n, hz, rate) {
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

// Opens the stage page in a new context of `browser`; `songs` maps a path under /media/ to the
// WAV it serves; with `tap`, the page's output is recorded (`recStart`, `recStop`); `web`: the
// folder the pages come from (a benchmark's "before"). Resolves once the page told the main page
// it is ready.
export async function openStageFrame(browser, songs, { tap = false, web = WEB } = {}) {
  const context = await browser.newContext();
  const asked = [];
  await context.route(HOST + '/**', (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === '/main.html') return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: MAIN });
    if (path.startsWith('/media/')) {
      asked.push(path);
      return songs[path] ? media(route, songs[path]) : route.fulfill({ status: 404, body: '' });
    }
    const file = join(web, normalize(path));
    if (!file.startsWith(web) || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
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
  const p = {
    page,
    f,
    asked,
    handle: (msg) => f.evaluate((m) => window.broxPlayer.handle(m), msg),
    // The party's state, anchored 300 ms from now unless it names its anchor.
    state: (st) => page.evaluate((s) => {
      const w = document.getElementById('stage').contentWindow;
      w.broxPlayer.handle({ m: 'state', state: { anchorMs: Math.round(performance.now()) + 300, ...s } });
    }, st),
    sent: (m) => page.evaluate((name) => window.__sent.filter((x) => x.m === name), m),
    lines: () => page.evaluate(() => window.__sent.filter((m) => m.m === 'log').map((m) => m.line)),
    // What a stage element (by id) does now.
    element: (id) => f.evaluate((d) => {
      const e = document.getElementById(d);
      return e ? { paused: e.paused, t: e.currentTime, src: e.getAttribute('src') || '', rate: e.playbackRate, volume: e.volume, muted: e.muted } : null;
    }, id),
    // Waits until the element plays past `sec`.
    playing: (id, sec = 0.3) => p.until(async () => {
      const e = await p.element(id);
      return e && !e.paused && e.t > sec;
    }, 'a song playing on ' + id),
    async until(fn, what, ms = 10000) {
      const end = Date.now() + ms;
      for (;;) {
        const v = await fn();
        if (v) return v;
        if (Date.now() > end) throw new Error('waited in vain for ' + what);
        await page.waitForTimeout(50);
      }
    },
    recStart: () => f.evaluate(() => {
      window.__rec.length = 0;
      window.__recOn = true;
    }),
    // What was recorded since recStart: both channels and the rate. The samples come over as the
    // bytes of their 32-bit floats: as numbers in JSON, seconds of them took over a second to pass
    // on two cores.
    async recStop() {
      const [left, right, rate] = await f.evaluate(() => {
        window.__recOn = false;
        const n = window.__rec.reduce((sum, [l]) => sum + l.length, 0);
        const bytes = (k) => {
          const all = new Float32Array(n);
          let at = 0;
          for (const c of window.__rec) {
            all.set(c[k], at);
            at += c[k].length;
          }
          const u = new Uint8Array(all.buffer);
          let s = '';
          for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode(...u.subarray(i, i + 0x8000));
          return btoa(s);
        };
        return [bytes(0), bytes(1), window.__ctx.sampleRate];
      });
      const samples = (b64) => {
        const b = Buffer.from(b64, 'base64');
        return Float64Array.from(new Float32Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.length)));
      };
      return { left: samples(left), right: samples(right), rate };
    },
    close: () => context.close(),
  };
  if (tap) await f.evaluate(tapDestination);
  return p;
}
