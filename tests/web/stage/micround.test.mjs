// The stage frame's ear on a real capture: Chromium's fake microphone plays a WAV of a whole
// auto-tune round (sox's sweep in bursts on the slot grid), and the round goes as the main page
// asks for it, through the bridge, the sound module's context and the capture tap, to what the
// frame sends the native side. Also the round's refusals a person meets.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { FEATURES_OFF, INIT, chromiumPath, party, webAnswer } from '../harness.mjs';
import { soxSweep } from '../sweep.mjs';

const HOST = 'https://palimbrosa.invalid';
const OTHER = 'https://elsewhere.invalid';
const RATE = 44100;
const SLOT_MS = 1500;
const LEAD_MS = 1500; // the round's t0 this far after the frame is asked
// Where this PC's own burst lies in the file: the round's t0 plus about the time the fake
// microphone takes to open; the ear's search of ±2 s around t0 absorbs the rest.
const FILE_T0_MS = 1700;
// Each device's lateness in the recording (null: silent), in slot order.
const LATE = { A: 0, B: 40, C: 14, D: 151 };

let browser;
let dir;

// A 16-bit WAV of `channels` interleaved channels.
function writeWav(path, samples, channels = 1) {
  const data = Buffer.alloc(samples.length * 2);
  samples.forEach((v, i) => data.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(v * 32767))), i * 2));
  const h = Buffer.alloc(44);
  h.write('RIFF', 0, 'ascii');
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVEfmt ', 8, 'ascii');
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(channels, 22);
  h.writeUInt32LE(RATE, 24);
  h.writeUInt32LE(RATE * 2 * channels, 28);
  h.writeUInt16LE(2 * channels, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36, 'ascii');
  h.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([h, data]));
}

// 20 s of quiet noise with each device's burst (sox's sweep at 0, 240 and 640 ms) in its slot;
// with `rightOnly`, a stereo file whose left channel holds the noise alone.
function roundWav(path, rightOnly = false) {
  const sweep = soxSweep(dir, RATE);
  const noise = new Array(20 * RATE);
  let seed = 11;
  for (let i = 0; i < noise.length; i++) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    noise[i] = (seed / 2147483648 - 0.5) * 0.004;
  }
  const out = [...noise];
  Object.values(LATE).forEach((late, k) => {
    for (const ms of [0, 240, 640]) {
      const at = Math.round(((FILE_T0_MS + k * SLOT_MS + late + ms) * RATE) / 1000);
      for (let i = 0; i < sweep.length; i++) out[at + i] += sweep[i];
    }
  });
  if (rightOnly) writeWav(path, out.flatMap((v, i) => [noise[i], v]), 2);
  else writeWav(path, out);
}

// A browser whose fake microphone plays the WAV `wav`.
const launchWith = (wav) =>
  chromium.launch({
    executablePath: chromiumPath(),
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
      '--use-fake-device-for-media-stream', '--use-file-for-fake-audio-capture=' + wav + '%noloop', FEATURES_OFF],
  });

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'palimbrosa-micround-'));
  const wav = join(dir, 'round.wav');
  roundWav(wav);
  browser = await launchWith(wav);
});
after(async () => {
  await browser?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// The main page in a party with its stage frame loaded, the microphone granted as the page host
// grants it; what the frame sends the native side is kept in the main page's window.__direct.
// Options: mic (false: the microphone not granted), before (a script run in the frame first).
async function stage({ mic = true, before, via = browser } = {}) {
  const context = await via.newContext({ permissions: mic ? ['microphone'] : [] });
  if (before) await context.addInitScript(before);
  await context.route(HOST + '/**', (route) => route.fulfill(webAnswer(new URL(route.request().url()).pathname)));
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.addInitScript(() => {
    if (window.top !== window) return;
    window.__direct = [];
    window.broxTestBridge = () => {};
  });
  await page.goto(HOST + '/index.html');
  await page.evaluate(() => document.getElementById('openingSkip').click());
  await page.evaluate((msgs) => msgs.forEach((m) => window.brox.rx(m)), [INIT, party({ role: 1 })]);
  let frame;
  for (;;) {
    frame = page.frames().find((x) => x.url().endsWith('/player.html'));
    if (frame && (await frame.evaluate(() => !!window.broxPlayer).catch(() => false))) break;
    await page.waitForTimeout(20);
  }
  await page.evaluate(() => { window.brox.send = (m) => window.__direct.push(m); });
  // The clock map set by the test: the party clock is the frame's own page clock.
  await frame.evaluate(() => {
    window.broxClock.pageToGo = 0;
    window.broxClock.hostOff = 0;
    window.broxClock.mapped = true;
    window.broxClock.ready = true;
    // Whether this PC's own burst was scheduled, as the sound module answers.
    const real = window.broxAudio.chirp;
    window.__chirps = [];
    window.broxAudio.chirp = (...a) => {
      const r = real(...a);
      window.__chirps.push(r);
      return r;
    };
  });
  const direct = () => page.evaluate(() => window.__direct);
  const until = async (fn, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      const got = fn(await direct());
      if (got || Date.now() > end) return got;
      await page.waitForTimeout(100);
    }
  };
  return { page, frame, errors, direct, until, close: () => context.close() };
}

const ROUND = { m: 'calStart', slot: 0, slotMs: SLOT_MS, nudge: 0, mic: true, slots: Object.keys(LATE), names: { A: 'Ann' } };

// The main page's "calStart" for a round whose t0 is leadMs from now.
async function ask(p, leadMs) {
  await p.frame.evaluate(({ msg, leadMs }) => {
    window.broxPlayer.handle({ ...msg, t0: performance.now() + leadMs });
  }, { msg: ROUND, leadMs });
}

// What is wrong with a round's messages, or '' when they are what the file holds.
function fault(sent) {
  const done = sent.find((m) => m.m === 'calAdj' || m.m === 'calFail');
  const heard = sent.find((m) => m.m === 'calHeard');
  if (done?.m !== 'calAdj' || !heard) return 'no corrections: ' + JSON.stringify(done);
  const ids = Object.keys(done.adj).sort().join();
  if (ids !== 'A,B,C' || done.adj.A !== 0 || Math.abs(done.adj.B - 40) > 1 || done.adj.C !== 0) return 'corrections ' + JSON.stringify(done.adj);
  if (!/^Ann \(this PC\): reference ✓\nB: was (39|40|41) ms late → fixed ✓\nC: already in sync ✓\nD: not heard ⚠\n/.test(done.report)) return 'report ' + done.report;
  // The rows come first: every slot heard where the file put it against this PC's burst.
  if (sent.indexOf(heard) > sent.indexOf(done) || heard.at.length !== 4 || !heard.at.every((x) => typeof x === 'number')) return 'rows ' + JSON.stringify(heard);
  const rel = heard.at.map((x) => x - heard.at[0]);
  if (Object.values(LATE).some((late, k) => Math.abs(rel[k] - late) > 2)) return 'rows at ' + JSON.stringify(rel);
  if (!heard.sc.every((s) => s >= 0.3) || !(done.self >= 0.45)) return 'scores ' + JSON.stringify(heard.sc);
  if (done.rate !== RATE || done.n !== 4) return 'figures ' + JSON.stringify(done);
  return '';
}

// The fake microphone reaches the page through the same buffering a real one does: on a busy
// machine a late capture block leaves 10 ms of silence in the recording and moves whatever
// follows. A round is asked up to three times, and one must come out exact.
async function exactRound(p) {
  const faults = [];
  for (let attempt = 0; attempt < 3; attempt++) {
    await p.page.evaluate(() => { window.__direct.length = 0; });
    await p.frame.evaluate(() => { window.__chirps.length = 0; });
    await ask(p, LEAD_MS);
    await p.until((d) => d.find((m) => m.m === 'calAdj' || m.m === 'calFail'), 40000);
    const why = fault(await p.direct());
    if (!why) break;
    faults.push(why);
  }
  assert.ok(faults.length < 3, faults.join('\n'));
}

describe('a round heard through the fake microphone', () => {
  test('the corrections and the rows heard, with echo cancellation off at 44 100 Hz', async () => {
    const p = await stage();
    await exactRound(p);
    assert.deepEqual(await p.frame.evaluate(() => window.__chirps), [true]);
    const got = await p.frame.evaluate(() => ({ ec: window.broxMic.settings().echoCancellation, rate: window.broxAudio.ctx().sampleRate }));
    assert.deepEqual(got, { ec: false, rate: RATE });
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  // A stereo microphone that hears the round on one side only (here its right channel) is
  // heard as one mono signal, whichever side the devices are on.
  test('a stereo microphone is heard on both its channels', async () => {
    const wav = join(dir, 'right.wav');
    roundWav(wav, true);
    const stereo = await launchWith(wav);
    try {
      const p = await stage({ via: stereo });
      await exactRound(p);
      assert.equal(await p.frame.evaluate(() => window.broxMic.settings().channelCount), 2);
      await p.close();
    } finally {
      await stereo.close();
    }
  });

  test('a round already 600 ms under way: no burst, and the microphone was too slow', async () => {
    const p = await stage();
    await ask(p, -600);
    const fail = await p.until((d) => d.find((m) => m.m === 'calFail'), 20000);
    assert.match(fail?.error || '', /^The microphone took \d+ ms too long to open and the round had already started\.$/);
    assert.ok(Number(fail.error.match(/\d+/)[0]) >= 600, fail.error);
    assert.deepEqual(await p.frame.evaluate(() => window.__chirps), [false]);
    assert.deepEqual((await p.direct()).map((m) => m.m).filter((m) => m.startsWith('cal')), ['calFail']);
    await p.close();
  });
});

test('a microphone not granted, or one that still cancels echo, is refused with what to do', async () => {
  const cases = [
    { mic: false, error: 'Palimbrosa may not use the microphone here — switch on “🎤 Let this PC listen” first.' },
    {
      // A sound server that keeps its echo cancellation whatever the page asks.
      before: () => {
        const md = navigator.mediaDevices;
        const real = md.getUserMedia.bind(md);
        md.getUserMedia = (c) => real({ audio: { ...c.audio, echoCancellation: true } });
      },
      error: 'The sound server is still cancelling echo on this microphone, which erases this PC’s own chirp. ' +
        'Turn off echo cancellation for this microphone in the sound settings and try again.',
    },
  ];
  for (const c of cases) {
    const p = await stage(c);
    await ask(p, LEAD_MS);
    const fail = await p.until((d) => d.find((m) => m.m === 'calFail' || m.m === 'calAdj'), 20000);
    assert.equal(fail?.error, c.error, JSON.stringify(fail));
    await p.close();
  }
});

test('the test beeps start on the party clock, and one switched on 2.3 s late keeps the grid', async () => {
  const p = await stage();
  const got = await p.frame.evaluate(async () => {
    // A fresh context's sounds wait for its output clock to run and settle; this one has.
    await window.broxAudio.whenRunning(true);
    const starts = [];
    const real = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (when, offset) {
      starts.push({ when, offset: offset || 0, len: this.buffer.duration });
      return real.call(this, when, offset);
    };
    const out = [];
    for (const lateMs of [-1000, 2300]) {
      const t0 = performance.now() - lateMs;
      starts.length = 0;
      window.broxPlayer.handle({ m: 'beep', on: true, t0, nudge: 30 });
      // Where the track's first beep belongs on this context's clock.
      out.push({ lateMs, ...starts[0], at: window.broxAudio.ctxTimeOf(t0 - 30, window.broxClock) });
    }
    window.broxPlayer.handle({ m: 'beep', on: false });
    return out;
  });
  const [early, late] = got;
  assert.equal(early.len, 30);
  assert.equal(early.offset, 0);
  assert.ok(Math.abs(early.when - early.at) < 0.002, JSON.stringify(early));
  // Late, the track starts now, as far into it as the party's grid has gone.
  assert.ok(late.offset > 2.33 && late.offset < 3, JSON.stringify(late));
  assert.ok(Math.abs(late.when - late.offset - late.at) < 0.002, JSON.stringify(late));
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a stage frame the main page did not allow the microphone says what the frame needs', async () => {
  const context = await browser.newContext({ permissions: ['microphone'] });
  await context.route(HOST + '/**', (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: `<!doctype html><iframe src="${OTHER}/player.html"></iframe>` }));
  await context.route(OTHER + '/**', (route) => route.fulfill(webAnswer(new URL(route.request().url()).pathname)));
  const page = await context.newPage();
  await page.goto(HOST + '/');
  let frame;
  for (;;) {
    frame = page.frames().find((x) => x.url().endsWith('/player.html'));
    if (frame && (await frame.evaluate(() => !!window.broxMic).catch(() => false))) break;
    await page.waitForTimeout(20);
  }
  const got = await frame.evaluate(
    (msg) => new Promise((ok) => window.broxMic.round({ ...msg, t0: performance.now() + 1500 }, { pageToGo: 0, hostOff: 0 }, ok)),
    ROUND,
  );
  assert.deepEqual(got, { m: 'calFail', error: 'The stage page is not allowed to use the microphone (the iframe needs allow="microphone").' });
  await context.close();
});
