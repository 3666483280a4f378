// The stage page's DJ effects engine on its real output: a sound plays on deck B through the
// graph, a recorder tapped onto the destination keeps what the page sends to the speakers, and
// each effect's sound is read off that recording against the same sound without it.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { REPO } from '../harness.mjs';
import { openStage, stageSuite } from '../player_site.mjs';
import { HOST, openStageFrame, toneWav } from '../stageframe.mjs';

const FFT = createRequire(import.meta.url)(join(REPO, 'pagelibs/node_modules/fft.js/lib/fft.js'));
const FILE_STATE = { source: 'file', fileId: 'noise', title: 'Noise', playing: true, posMs: 0, anchorMs: 0, seq: 4 };

// Before the engine makes its graph: every connection into a destination also feeds a recorder,
// which keeps the left channel while window.__recOn holds. (The page's rules allow no worklet
// from a test's own script, so the recorder is a script processor with long buffers.)
function tapDestination() {
  window.__rec = [];
  window.__recOn = false;
  const connect = AudioNode.prototype.connect;
  AudioNode.prototype.connect = function tapped(dest, ...rest) {
    if (dest instanceof AudioDestinationNode && !this.__tapped) {
      this.__tapped = true;
      const sp = this.context.createScriptProcessor(16384, 2, 2);
      sp.onaudioprocess = (e) => {
        if (window.__recOn) window.__rec.push(e.inputBuffer.getChannelData(0).slice(0));
      };
      connect.call(this, sp);
      connect.call(sp, dest);
    }
    return connect.call(this, dest, ...rest);
  };
}

// Deck B plays a sound made in the page as a WAV (deck A is the file player's, which holds the
// party's file song here): white noise of amplitude `amp`, or (with
// `tones`) a sum of sines of amplitude `amp` each at those frequencies, whose every part a
// recording reads back exactly, or (`tones` 'click') one 3 ms click at 1.5 s.
async function soundOnDeck(p, amp, tones = null) {
  await p.inStage(async ({ a, tones }) => {
    const rate = 48000;
    // Long enough that no recording of a test crosses the element's loop, whose seam is not clean.
    const n = rate * 16;
    const b = new DataView(new ArrayBuffer(44 + n * 2));
    const text = (at, s) => [...s].forEach((c, i) => b.setUint8(at + i, c.charCodeAt(0)));
    text(0, 'RIFF');
    b.setUint32(4, 36 + n * 2, true);
    text(8, 'WAVEfmt ');
    b.setUint32(16, 16, true);
    b.setUint16(20, 1, true);
    b.setUint16(22, 1, true);
    b.setUint32(24, rate, true);
    b.setUint32(28, rate * 2, true);
    b.setUint16(32, 2, true);
    b.setUint16(34, 16, true);
    text(36, 'data');
    b.setUint32(40, n * 2, true);
    let seed = 7;
    const random = () => {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      return seed / 2 ** 31 - 1;
    };
    const phases = (Array.isArray(tones) ? tones : []).map(() => Math.PI * (random() + 1));
    for (let i = 0; i < n; i++) {
      const t = i / rate;
      const v = tones === 'click' ? (t >= 1.5 && t < 1.503 ? a * Math.sin(2 * Math.PI * 2000 * (t - 1.5)) : 0)
        : tones ? tones.reduce((s, hz, k) => s + a * Math.sin((2 * Math.PI * hz * i) / rate + phases[k]), 0) : random() * a;
      b.setInt16(44 + 2 * i, Math.round(v * 32767), true);
    }
    const el = _fx.deck(1);
    el.src = URL.createObjectURL(new Blob([b.buffer], { type: 'audio/wav' }));
    el.loop = true;
    _fx.activate(1);
    await el.play();
    _fx.played('f:noise');
  }, { a: amp, tones });
}

async function record(p, ms) {
  await p.inStage(() => {
    window.__rec.length = 0;
    window.__recOn = true;
  });
  await p.page.waitForTimeout(ms);
  const chunks = await p.inStage(() => {
    window.__recOn = false;
    return window.__rec.map((c) => Array.from(c));
  });
  const rate = await p.inStage(() => new AudioContext().sampleRate);
  return { x: Float64Array.from(chunks.flat()), chunks: chunks.map((c) => Float64Array.from(c)), rate };
}

// The amplitude of the tone at hz in samples x: their Hann-windowed DFT at that frequency.
function amplitude(x, hz, rate) {
  const n = x.length;
  let re = 0;
  let im = 0;
  let sum = 0;
  for (let i = 0; i < n; i++) {
    const h = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1));
    re += x[i] * h * Math.cos((2 * Math.PI * hz * i) / rate);
    im -= x[i] * h * Math.sin((2 * Math.PI * hz * i) / rate);
    sum += h;
  }
  return (2 * Math.hypot(re, im)) / sum;
}
// The tone's amplitude in a recording: the median over its chunks, so that a chunk the machine
// dropped a block of sound from (a busy machine underruns now and then) is outvoted.
function tone(rec, hz) {
  const a = rec.chunks.map((c) => amplitude(c, hz, rec.rate)).sort((x, y) => x - y);
  return a[a.length >> 1];
}
// The gain in dB from dry to wet at hz.
const heardDb = (wet, dry, hz) => 20 * Math.log10(tone(wet, hz) / tone(dry, hz));

// The cookbook biquad's response in dB at hz.
function cookbook(type, f0, q, hz, rate) {
  const w0 = (2 * Math.PI * f0) / rate;
  const alpha = Math.sin(w0) / (2 * q);
  const c = Math.cos(w0);
  const [b0, b1, b2] = type === 'lowpass' ? [(1 - c) / 2, 1 - c, (1 - c) / 2] : [(1 + c) / 2, -(1 + c), (1 + c) / 2];
  const [a0, a1, a2] = [1 + alpha, -2 * c, 1 - alpha];
  const w = (2 * Math.PI * hz) / rate;
  const re = (k0, k1, k2) => k0 + k1 * Math.cos(w) + k2 * Math.cos(2 * w);
  const im = (k0, k1, k2) => -k1 * Math.sin(w) - k2 * Math.sin(2 * w);
  const num = Math.hypot(re(b0, b1, b2), im(b0, b1, b2));
  const den = Math.hypot(re(a0, a1, a2), im(a0, a1, a2));
  return 20 * Math.log10(num / den);
}

// The route made with the output's latency read as window.__outLat (seconds), first `sec`; once
// the limiter's look-ahead was measured.
async function routeReading(p, sec) {
  await p.inStage((s) => {
    window.__outLat = s;
    Object.defineProperty(AudioContext.prototype, 'outputLatency', { get: () => window.__outLat });
    _fx.deck(1);
  }, sec);
  await p.page.waitForTimeout(500);
}

// Each reading in turn as the output's latency; the route's latency after each, in ms.
const readEach = (p, secs) => p.inStage((list) => list.map((s) => {
  window.__outLat = s;
  _fx.relat();
  return _fx.routeSec() * 1000;
}), secs);

describe('the stage page\'s effects on its own output', () => {
  const suite = stageSuite({});

  async function stage() {
    const p = await suite.open({ glue: 'real' });
    await p.inStage(tapDestination);
    await p.inStage((s) => window.broxPlayer.handle({ m: 'state', state: s }), FILE_STATE);
    return p;
  }
  const fx = (p, msg) => p.inStage((m) => window.broxPlayer.handle({ m: 'djfx', inMs: 0, ramp: 0, bpm: 120, ...m }), msg);

  test('filters, the crusher and the low band against the same sound without them', async () => {
    const p = await stage();
    try {
      const freqs = [80, 100, 250, 500, 1000, 2000, 3000, 4000, 6000, 8000];
      await soundOnDeck(p, 0.05, freqs);
      // The first moments after a context starts may underrun.
      await p.page.waitForTimeout(1000);
      const dry = await record(p, 2000);
      assert.ok(dry.x.length > 40000, 'the route was heard');

      const filters = [
        { fx: 'lpf', type: 'lowpass', f0: 2087 },
        { fx: 'hpf', type: 'highpass', f0: 245 },
      ];
      for (const f of filters) {
        await fx(p, { fx: f.fx, on: true, v: 0.5 });
        await p.page.waitForTimeout(300);
        const wet = await record(p, 2000);
        await fx(p, { fx: f.fx, on: false });
        for (const hz of freqs) {
          const got = heardDb(wet, dry, hz);
          const want = cookbook(f.type, f.f0, 0.9, hz, wet.rate);
          assert.ok(Math.abs(got - want) <= 1, `${f.fx} at ${hz} Hz: ${got.toFixed(2)} dB, the cookbook ${want.toFixed(2)} dB`);
        }
      }

      for (const [v, want, within] of [[0.25, -15, 1], [1, 6, 0.5]]) {
        await fx(p, { fx: 'eqlo', on: true, v });
        await p.page.waitForTimeout(300);
        const wet = await record(p, 2000);
        const got = heardDb(wet, dry, 80);
        assert.ok(Math.abs(got - want) <= within, `eqlo ${v} at 80 Hz: ${got.toFixed(2)} dB, not ${want}`);
      }
      await fx(p, { fx: 'eqlo', on: false });

      await soundOnDeck(p, 0.2);
      await fx(p, { fx: 'crush', on: true, v: 0.5 });
      await p.page.waitForTimeout(300);
      const crushed = await record(p, 1000);
      // Samples on a grid of 1/128 (the limiter's gain, near 1, scales the grid a little; the
      // curve's linear steps between its 2048 points leave a few samples between levels).
      const onGrid = (x, step) => {
        let best = 0;
        for (let c = 0.95; c <= 1.05; c += 0.0005) {
          let on = 0;
          for (const v of x) on += Math.abs(v / (step * c) - Math.round(v / (step * c))) < 0.1;
          best = Math.max(best, on / x.length);
        }
        return best;
      };
      assert.ok(onGrid(crushed.x, 1 / 128) > 0.75, `${onGrid(crushed.x, 1 / 128)} of the samples on steps of 1/128`);
    } finally {
      await p.close();
    }
  });

  test('an echo that goes off rings out, each repeat 9.1 dB under the one before', async () => {
    const p = await stage();
    try {
      // Half a beat at 120 BPM: a repeat every 250 ms. Booked before the graph, it sounds from
      // the deck's first moment.
      await fx(p, { fx: 'echo', on: true, v: 0, div: 0.5 });
      await p.inStage(() => {
        window.__rec.length = 0;
        window.__recOn = true;
      });
      await soundOnDeck(p, 0.5, 'click');
      // Off once the click is in the echo and its first repeat has sounded.
      await p.inStage(() => new Promise((done) => {
        const el = document.getElementById('vfxB');
        const t = setInterval(() => {
          if (el.currentTime < 1.8) return;
          clearInterval(t);
          window.broxPlayer.handle({ m: 'djfx', fx: 'echo', on: false, inMs: 0, ramp: 0, bpm: 120 });
          done();
        }, 5);
      }));
      await p.page.waitForTimeout(2000);
      const x = Float64Array.from(await p.inStage(() => {
        window.__recOn = false;
        return window.__rec.flatMap((c) => Array.from(c));
      }));
      const rate = await p.inStage(() => new AudioContext().sampleRate);
      // The loudest moment is the click itself; its repeats follow every 250 ms.
      let at = 0;
      for (let i = 0; i < x.length; i++) if (Math.abs(x[i]) > Math.abs(x[at])) at = i;
      // Each pass round the feedback loop takes one render quantum (128 samples) more than the
      // delay: the n-th repeat comes n × 2.9 ms late, so each is read as its RMS level within
      // ±40 ms.
      const level = (from) => {
        let e = 0;
        const w = Math.round(0.04 * rate);
        for (let i = Math.max(0, from - w); i < Math.min(x.length, from + w); i++) e += x[i] * x[i];
        return Math.sqrt(e);
      };
      const repeats = [1, 2, 3, 4, 5].map((k) => level(at + Math.round(0.25 * k * rate)));
      // Repeats 3 to 5 are heard after the echo went off: 0.35 each time.
      for (const k of [2, 3]) {
        const db = 20 * Math.log10(repeats[k + 1] / repeats[k]);
        assert.ok(Math.abs(db + 9.1) <= 0.5, `repeat ${k + 2} is ${db.toFixed(2)} dB under repeat ${k + 1} (${repeats})`);
      }
      assert.ok(repeats[4] > 0.001, 'the echo still rings after it went off');
    } finally {
      await p.close();
    }
  });

  test('a riser builds over its beats to its level and is gone soon after', async () => {
    const p = await stage();
    try {
      // 4 beats at 120 BPM: 2 s of rising noise.
      await fx(p, { fx: 'riser', on: true, v: 1, div: 4 });
      const rec = await record(p, 3500);
      const win = Math.round(rec.rate / 10);
      const rms = [];
      for (let k = 0; k + win <= rec.x.length; k += win) {
        let e = 0;
        for (let i = k; i < k + win; i++) e += rec.x[i] * rec.x[i];
        rms.push(Math.sqrt(e / win));
      }
      const top = rms.indexOf(Math.max(...rms));
      assert.ok(rms[top] > 0.01, 'the riser is heard: ' + rms[top]);
      assert.ok(top >= 15, 'it peaks at its end, ' + top / 10 + ' s in');
      // An exponential rise over 2 s: 1.5 s before its peak it was far quieter.
      assert.ok(rms[top - 15] < rms[top] / 30, `${rms[top - 15]} then ${rms[top]}`);
      // Once it stopped, nothing else plays through the route and its context sleeps: a
      // recording that ends there ended in silence.
      const later = rms[top + 5] ?? 0;
      assert.ok(later < rms[top] / 100, 'gone 0.5 s after its peak: ' + later);
    } finally {
      await p.close();
    }
  });

  test('a new state of the same song ends the moments, saying whether the party paused or moved', async () => {
    const p = await stage();
    try {
      let seq = FILE_STATE.seq;
      for (const [playing, why] of [[false, 'the party paused'], [true, 'the party moved']]) {
        await fx(p, { fx: 'riser', on: true, v: 1, div: 16 });
        seq++;
        await p.inStage((s) => window.broxPlayer.handle({ m: 'state', state: s }), { ...FILE_STATE, playing, seq });
        const lines = (await p.sent('log')).map((m) => m.line);
        assert.equal(lines.filter((l) => l === '🎚 the DJ moments end (' + why + ')').length, 1, lines.join('\n'));
      }
    } finally {
      await p.close();
    }
  });

  test('a let-go riser rings out before the effects\' audio sleeps', async () => {
    const p = await stage();
    try {
      // [how the riser is let go, the least and most ms from then to the context's sleep]: its
      // own "off" (nothing else plays: the context sleeps once it has rung out), and the player
      // letting go of the song, which asks for sleep at once while it still rings.
      const cases = [
        ['off', () => window.broxPlayer.handle({ m: 'djfx', fx: 'riser', on: false, inMs: 0, bpm: 120 })],
        ['release', () => {
          _fx.stopAll('another source');
          _fx.idle();
        }],
      ];
      // The effects' own context, kept as it is made.
      await p.inStage(() => {
        const Made = window.AudioContext;
        window.AudioContext = class extends Made {
          constructor(o) {
            super(o);
            window.__ctx = this;
          }
        };
      });
      for (const [how, letGo] of cases) {
        await fx(p, { fx: 'riser', on: true, v: 1, div: 16 });
        await p.page.waitForTimeout(300);
        const slept = await p.inStage((go) => new Promise((done) => {
          const c = window.__ctx;
          if (c.state !== 'running') {
            done('not running: ' + c.state);
            return;
          }
          const t0 = performance.now();
          c.addEventListener('statechange', () => c.state === 'suspended' && done(performance.now() - t0), { once: true });
          setTimeout(() => done('still ' + c.state + ' after 1 s'), 1000);
          (0, eval)('(' + go + ')')();
        }), letGo.toString());
        assert.ok(typeof slept === 'number' && slept >= 80 && slept <= 400, `${how}: the context slept ${slept} ms after the riser was let go`);
      }
    } finally {
      await p.close();
    }
  });

  test('the route\'s latency is told at first and then only when it moved more than 5 ms', async () => {
    const p = await stage();
    try {
      await routeReading(p, 0.05);
      const told = async () => (await p.sent('djfxState')).map((m) => m.lat);
      const first = await told();
      // 50 ms of output, the context's base latency and the limiter's look-ahead.
      assert.ok(first.length >= 1 && first.every((l) => l >= 56 && l <= 90), `told ${first}`);
      // A reading that lasts: the route takes the median of its recent readings.
      const relat = (sec) => p.inStage((s) => {
        window.__outLat = s;
        for (let i = 0; i < 32; i++) _fx.relat();
      }, sec);
      await relat(0.053);
      await relat(0.0545);
      assert.deepEqual(await told(), first, 'moves of 3 and 4.5 ms are not told');
      await relat(0.0575);
      const after = await told();
      assert.equal(after.length, first.length + 1);
      assert.ok(Math.abs(after[after.length - 1] - first[first.length - 1] - 7.5) <= 1, `told ${after}`);
    } finally {
      await p.close();
    }
  });

  test('the output\'s latency flicking between neighbouring steps moves no routed element, a lasting change does', async () => {
    const p = await stage();
    try {
      await routeReading(p, 0.032);
      const told = async () => (await p.sent('djfxState')).length;
      const read = (secs) => readEach(p, secs);
      const [settled] = (await read(Array(32).fill(0.032))).slice(-1);
      const toldBefore = await told();
      // Chromium on a sound server: 32 ms mostly, a step either side now and then, even two in a row.
      const flicks = [40, 32, 24, 32, 32, 40, 40, 32, 24, 24, 32, 32, 40, 32, 24, 32].map((ms) => ms / 1000);
      const during = await read([...flicks, ...flicks]);
      assert.ok(during.every((l) => l === settled), `the route's latency ${during.map(Math.round)} for ${settled}`);
      assert.equal(await told(), toldBefore, 'nothing told of a flick');
      // A device that now stands 16 ms later: L follows once that lasted half the window.
      const moved = await read(Array(32).fill(0.048));
      const at = moved.findIndex((l) => l !== settled);
      assert.ok(at >= 8 && at <= 20, `moved after ${at + 1} readings: ${moved.map(Math.round)}`);
      assert.ok(Math.abs(moved[31] - settled - 16) < 0.5, `moved to ${moved[31]} from ${settled}`);
      assert.ok(await told() > toldBefore, 'the lasting change told');
    } finally {
      await p.close();
    }
  });

  test('the output\'s latency read on two neighbouring steps about as often holds the route\'s latency where it stands', async () => {
    const p = await stage();
    try {
      await routeReading(p, 0.040);
      const read = (secs) => readEach(p, secs);
      const [settled] = (await read(Array(32).fill(0.040))).slice(-1);
      // Runs of six on each step: the window never holds more than 18 of 32 on one side, where its
      // median still crosses from one step to the other and back again and again.
      const runs = [...Array(6).fill(0.048), ...Array(6).fill(0.040)];
      const during = await read(Array(12).fill(runs).flat());
      assert.ok(during.every((l) => l === settled), `the route's latency ${during.map(Math.round)} for ${settled}`);
    } finally {
      await p.close();
    }
  });

  test('a mix\'s hold keeps the route\'s latency only once the device has told one', async () => {
    const p = await stage();
    try {
      await routeReading(p, 0);
      await p.inStage(() => _fx.holdLat(performance.now() + 60000));
      const [told] = await readEach(p, [0.040]);
      assert.ok(told >= 40, `the route's latency ${told} ms on the device's first reading of 40`);
      const held = await readEach(p, Array(32).fill(0.056));
      assert.ok(held.every((l) => l === told), `the route's latency ${held.map(Math.round)} held at ${told}`);
    } finally {
      await p.close();
    }
  });

  test('an effect while the party plays a video-site song is ignored, a brake is not', async () => {
    const p = await stage();
    try {
      await p.inStage(() => {
        window.__braked = [];
        _fx.bind({ player: { brake: (on, v) => window.__braked.push([on, v]), curId: () => 'x', toFx: () => window.__braked.push('toFx') } });
      });
      await p.inStage(() => window.broxPlayer.handle({ m: 'state', state: { source: 'yt', videoId: 'dQw4w9WgXcQ', title: 'S', playing: true, posMs: 0, anchorMs: 0, seq: 5 } }));
      await fx(p, { fx: 'lpf', on: true, v: 0.5 });
      await fx(p, { fx: 'brake', on: true, v: 1 });
      assert.deepEqual(await p.inStage(() => window.__braked), [[true, 1]]);
      assert.equal(await p.inStage(() => _fx.wants()), false, 'nothing was booked');
    } finally {
      await p.close();
    }
  });

  test('an audio platform that refuses the context: the route is broken and the main page told', async () => {
    const p = await stage();
    try {
      await p.inStage(() => {
        window.AudioContext = function Refused() {
          throw new Error('no audio here');
        };
      });
      assert.equal(await p.inStage(() => _fx.deck(0)), null);
      assert.equal(await p.inStage(() => _fx.usable()), false);
      const told = (await p.sent('djfxState')).map(({ ok, why }) => ({ ok, why }));
      assert.deepEqual(told, [{ ok: false, why: 'webaudio' }]);
    } finally {
      await p.close();
    }
  });
});

// The gate against the song's beats as this PC plays them: a steady tone on deck A, whose level
// a recording follows within a millisecond, and a mark in the recording (through a limiter like
// the route's) where each change is due: 0.5 on a beat, 0.3 on a half beat.
describe('the gate on the stage page\'s own output', () => {
  const suite = stageSuite({}, (browser) => openStageFrame(browser, { '/media/hi.wav': toneWav(2400) }, { tap: true }));

  // The tone's level around each sample: its RMS over 2 ms, times √2.
  function envelope(x, rate) {
    const n = Math.round(rate * 0.002);
    const env = new Float64Array(x.length);
    let e = 0;
    for (let i = 0; i < x.length; i++) {
      e += x[i] * x[i];
      if (i >= n) e -= x[i - n] * x[i - n];
      if (i >= n) env[i - (n >> 1)] = Math.sqrt((2 * Math.max(0, e)) / n);
    }
    return env;
  }
  const median = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];

  test('at v 1 the gain switches 0/1 on the song\'s beats, and a second gate with the same div keeps the phase', async () => {
    const p = await suite.open();
    try {
      await p.handle({ m: 'djfxPrep', on: true });
      await p.handle({ m: 'fileUrl', fileId: 'hi', url: HOST + '/media/hi.wav' });
      await p.state({ source: 'file', fileId: 'hi', title: 'Hi', playing: true, posMs: 0, seq: 2 });
      await p.playing('vfx', 1);
      await p.recStart();
      // A gate of one beat at 120 BPM, the song's next beat 700 ms after its party instant: open
      // for the first half of every beat, from where this PC plays that beat (the party's
      // instant earlier by L + H).
      const HALF = 0.25;
      // The context's clock moves on within a task (on a busy machine by a buffer or two): held
      // at one instant while the marks are placed and the gate is told, both count from it.
      const first = await p.f.evaluate((half) => {
        const c = window.__ctx;
        const now = c.currentTime;
        Object.defineProperty(c, 'currentTime', { value: now, configurable: true });
        try {
          const lead = _fx.routeSec() + window.broxPlayer.engine.offsetMs() / 1000;
          for (let k = 0; k < 18; k++) window.__mark(now + 0.7 - lead + k * half, true, k % 2 ? 0.3 : 0.5);
          window.__beat0 = performance.now() + 700;
          window.broxPlayer.handle({ m: 'djfx', fx: 'gate', on: true, v: 1, div: 1, bpm: 120, inMs: 0, beatIn: 700 });
          return now + 0.7 - lead;
        } finally {
          delete c.currentTime;
        }
      }, HALF);
      await p.page.waitForTimeout(1900);
      // The same div at v 0.6, its beatIn a quarter beat off the first gate's grid: started
      // afresh, the chop would move by 125 ms.
      const second = await p.f.evaluate(() => {
        const toNext = (((window.__beat0 - performance.now()) % 500) + 500) % 500;
        window.broxPlayer.handle({ m: 'djfx', fx: 'gate', on: true, v: 0.6, div: 1, bpm: 120, inMs: 0, beatIn: (toNext + 125) % 500 });
        return window.__ctx.currentTime;
      });
      await p.page.waitForTimeout(2600);
      const rec = await p.recStop();

      // The marks in order, each with whether it is a beat's. (A busy machine's recorder drops or
      // repeats a render quantum now and then: every edge is read against its own mark, a few
      // samples away, never against a distance in the recording.)
      const marks = [];
      const d = (k) => rec.right[k] - rec.left[k];
      for (let i = 1; i + 40 < rec.left.length; i++) if (d(i) > 0.15 && d(i - 1) <= 0.15) marks.push({ i, beat: d(i + 40) > 0.45 });
      assert.ok(marks.length >= 14, `${marks.length} edges marked in the recording`);
      marks.forEach((m, k) => assert.equal(m.beat, k % 2 === 0, `mark ${k} is ${m.beat ? '' : 'not '}a beat's`));
      const env = envelope(rec.left, rec.rate);
      const at = (m, ms) => m.i + Math.round((ms * rec.rate) / 1000);
      const level = (m, from, to) => median(env.subarray(at(m, from), at(m, to)));
      // The place near the mark (±50 ms) where the level crosses half way the way it should.
      const crossing = (m, mid) => {
        const w = Math.round(0.05 * rec.rate);
        let best = -1;
        for (let i = m.i - w; i < m.i + w; i++) {
          const crossed = m.beat ? env[i - 1] < mid && env[i] >= mid : env[i - 1] > mid && env[i] <= mid;
          if (crossed && (best < 0 || Math.abs(i - m.i) < Math.abs(best - m.i))) best = i;
        }
        return best < 0 ? Infinity : ((best - m.i) * 1000) / rec.rate;
      };
      let underSecond = 0;
      // From the second mark on: the first is the gate's start, from its half level.
      for (let k = 1; k < marks.length; k++) {
        const m = marks[k];
        const t = first + k * HALF; // the mark's time on the context's clock
        const open = level(m, m.beat ? 30 : -220, m.beat ? 220 : -30);
        const shut = level(m, m.beat ? -220 : 30, m.beat ? -30 : 220);
        const ms = crossing(m, (open + shut) / 2);
        assert.ok(Math.abs(ms) <= 5, `${m.beat ? 'opened' : 'shut'} ${ms.toFixed(1)} ms off ${m.beat ? 'beat' : 'half beat'} ${k / 2}`);
        const v = t - HALF > second + 0.05 ? 0.6 : t + HALF < second ? 1 : null;
        if (v === null) continue;
        underSecond += v === 0.6;
        assert.ok(Math.abs(open - 0.3) < 0.03, `mark ${k}: open at ${open.toFixed(4)}, not the tone's 0.3`);
        assert.ok(Math.abs(shut / open - (1 - v)) < 0.03, `mark ${k} (v ${v}): shut at ${(shut / open).toFixed(3)} of open`);
      }
      assert.ok(underSecond >= 4, `${underSecond} edges read under the second gate`);
    } finally {
      await p.close();
    }
  });
});
