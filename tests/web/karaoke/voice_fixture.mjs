// The karaoke voice's pages: the main page in a party in a browser whose fake microphone plays a
// WAV of clicks (CLICK_MS apart), each post the page makes kept with the page time it was sent at.
import { after, before } from 'node:test';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { INIT, launchWithMic, open, party, serve } from '../harness.mjs';

const FILE_RATE = 48000;
export const CLICK_MS = 250; // one click every 250 ms in the fake microphone's file
const CLICK_LEN = 48; // 1 ms of a loud tone

function writeWav(path, samples) {
  const data = Buffer.alloc(samples.length * 2);
  samples.forEach((v, i) => data.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(v * 32767))), i * 2));
  const h = Buffer.alloc(44);
  h.write('RIFF', 0, 'ascii');
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVEfmt ', 8, 'ascii');
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(FILE_RATE, 24);
  h.writeUInt32LE(FILE_RATE * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36, 'ascii');
  h.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([h, data]));
}

// 40 s of near silence with a click every CLICK_MS.
function clicksWav(path) {
  const s = new Array(40 * FILE_RATE).fill(0);
  for (let at = 0; at + CLICK_LEN < s.length; at += (CLICK_MS * FILE_RATE) / 1000) {
    for (let i = 0; i < CLICK_LEN; i++) s[at + i] = 0.8 * Math.sin((2 * Math.PI * 2000 * i) / FILE_RATE);
  }
  writeWav(path, s);
}

// The suite's browser and server, made before its tests and ended after them; gives voicePage.
export function voiceSuite() {
  let dir;
  let server;
  let browser;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'palimbrosa-voice-'));
    const wav = join(dir, 'clicks.wav');
    clicksWav(wav);
    server = await serve();
    browser = await launchWithMic(wav + '%noloop');
  });
  after(async () => {
    await browser?.close();
    await server?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  // The main page in a party. Every post is kept in window.__sent with the page time it was sent
  // at (__t); with answer, each clock probe is answered at once as the native side would, the
  // native clock being the page's own. `before` runs in the page first; `clock` stops the page's
  // clock as the harness does.
  async function voicePage({ answer = true, before: first, clock = false, on = browser } = {}) {
    const p = await open(on, server.url, {
      clock,
      before: `(${(auto, more) => {
        window.__sent = [];
        window.broxTestBridge = (text) => {
          const m = JSON.parse(text);
          m.__t = performance.now();
          window.__sent.push(m);
          if (auto && m.m === 'clockProbe') {
            setTimeout(() => window.brox.rx({ m: 'clock', p: m.p, g: performance.now(), off: 0, q: 1, ready: true, v: 1 }), 0);
          }
        };
        if (more) (0, eval)(more);
      }})(${answer}, ${JSON.stringify(first ? `(${first})()` : '')})`,
    });
    for (const msg of [INIT, party()]) await p.rx(msg);
    await p.clearSent();
    p.events = () => p.page.evaluate(() => window.__events);
    await p.page.evaluate(() => {
      window.__events = [];
      window.broxVoice.listen((ev) => window.__events.push({ ...ev, t: performance.now() }));
    });
    p.voice = (fn, arg) => p.page.evaluate(fn, arg);
    return p;
  }
  return voicePage;
}
