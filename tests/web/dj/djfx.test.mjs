// The console's effects and sampler (BroxDJFx) in Chromium: an engine on an offline context at
// 48 kHz, its decks given tones and bursts as buffers, what the units and the sampler do read off
// the render. A context suspended at a time stands for a knob moved while the music plays.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from '../harness.mjs';

const SR = 48000;

// The page's helpers: an engine on an offline context (with the host its effects were given),
// tracks as buffers, a call at a render time, and the crush curves and deck words the effects
// make.
function helpers() {
  const curves = [];
  const shaperCurve = Object.getOwnPropertyDescriptor(WaveShaperNode.prototype, 'curve');
  Object.defineProperty(WaveShaperNode.prototype, 'curve', {
    configurable: true,
    get() { return shaperCurve.get.call(this); },
    set(v) {
      if (v && v.length === 2048) curves.push(Float32Array.from(v));
      shaperCurve.set.call(this, v);
    },
  });
  const words = [];
  const post = MessagePort.prototype.postMessage;
  MessagePort.prototype.postMessage = function recorded(w, ...rest) {
    if (w && ['spin', 'brake', 'clearQ', 'perfOff'].includes(w.t)) words.push({ ...w });
    return post.call(this, w, ...rest);
  };
  // Everything a call touches: nodes connected or disconnected, parameters moved.
  const touched = new Set();
  for (const name of ['connect', 'disconnect']) {
    const was = AudioNode.prototype[name];
    AudioNode.prototype[name] = function touching(...args) {
      touched.add(this);
      return was.apply(this, args);
    };
  }
  for (const name of ['setValueAtTime', 'setTargetAtTime', 'linearRampToValueAtTime', 'cancelScheduledValues', 'cancelAndHoldAtTime']) {
    const was = AudioParam.prototype[name];
    AudioParam.prototype[name] = function touching(...args) {
      touched.add(this);
      return was.apply(this, args);
    };
  }
  let host = null;
  window.__fx = {
    curves,
    words,
    touched,
    // Keeps the host the next engine gives its effects.
    host: () => host,
    watch() {
      if (window.BroxDJFx.__watched) return;
      const attach = window.BroxDJFx.attach;
      window.BroxDJFx.attach = (h) => {
        host = h;
        return attach(h);
      };
      window.BroxDJFx.__watched = true;
    },
    async engine(seconds) {
      __fx.watch();
      const c = new OfflineAudioContext(2, Math.round(seconds * 48000), 48000);
      const e = window.BroxDJE.engineOn(c);
      const events = [];
      e.onEvent((x) => events.push(x));
      e.open();
      if (!(await e.init())) throw new Error('the engine did not start: ' + e.state().why);
      return { c, e, events, host };
    },
    // A track of `seconds`: a sine of hz at amplitude a, or silence with bursts of a 1 kHz sine
    // (0.5, 20 ms) at the times given.
    track(c, seconds, { hz = 0, a = 0, bursts = [] }) {
      const b = new AudioBuffer({ numberOfChannels: 2, length: Math.round(seconds * 48000), sampleRate: 48000 });
      for (let k = 0; k < 2; k++) {
        const x = b.getChannelData(k);
        if (hz) for (let i = 0; i < x.length; i++) x[i] = a * Math.sin((2 * Math.PI * hz * i) / 48000);
        for (const at of bursts) {
          const from = Math.round(at * 48000);
          for (let i = 0; i < 960; i++) x[from + i] = 0.5 * Math.sin((2 * Math.PI * 1000 * i) / 48000);
        }
      }
      return b;
    },
    // fn runs when the render reaches t (a whole number of 128-frame quanta).
    at(c, t, fn) {
      c.suspend(t).then(() => {
        fn();
        c.resume();
      });
    },
    async render(c, e) {
      await e.barrier();
      return (await c.startRendering()).getChannelData(0);
    },
    peak(x, from, to) {
      let m = 0;
      for (let i = Math.max(0, Math.round(from * 48000)); i < Math.min(x.length, Math.round(to * 48000)); i++) m = Math.max(m, Math.abs(x[i]));
      return m;
    },
    // The amplitude of the hz component of x over [from, from + n periods).
    partial(x, hz, from, periods) {
      const start = Math.round(from * 48000);
      const to = start + Math.round((periods * 48000) / hz);
      let re = 0;
      let im = 0;
      for (let i = start; i < to; i++) {
        re += x[i] * Math.cos((2 * Math.PI * hz * i) / 48000);
        im += x[i] * Math.sin((2 * Math.PI * hz * i) / 48000);
      }
      return (2 * Math.hypot(re, im)) / (to - start);
    },
  };
}

// Deck A (with a 120 BPM grid from 0) holding `track`, playing alone on the crossfader.
async function deckA(e, c, track, seconds = 8) {
  await e.load('A', { buffer: __fx.track(c, seconds, track), fileId: 'a', grid: { firstMs: 0, per: 500 } });
  e.xfader(0);
  e.play('A', true);
}

describe('the console\'s effects and sampler', () => {
  const suite = pageSuite();
  let p;
  before(async () => {
    p = await suite.open({ before: helpers });
    await p.page.evaluate(deckA.toString().replace(/^async function deckA/, 'window.__deckA = async function'));
  });
  after(async () => {
    await p?.close();
  });

  // The echo's delay: beats of the deck's beat, never above 3.9 s.
  for (const c of [{ beats: 4, s: 2 }, { beats: 8, s: 3.9 }]) {
    test(`an echo of ${c.beats} beats at 120 BPM repeats ${c.s} s later`, async () => {
      const gap = await p.page.evaluate(async (beats) => {
        const { c, e } = await __fx.engine(4.8);
        await __deckA(e, c, { bursts: [0.3] });
        e.fx(0, { type: 'echo', assign: 'A', beats, wet: 0.5, on: true });
        const x = await __fx.render(c, e);
        const first = x.findIndex((v) => Math.abs(v) > 0.05);
        const echo = x.findIndex((v, i) => i > first + 48000 && Math.abs(v) > 0.05);
        return (echo - first) / 48000;
      }, c.beats);
      assert.ok(Math.abs(gap - c.s) < 0.001, 'the echo came ' + gap + ' s after the burst');
    });
  }

  // The crush's depth: 12 − 8 × wet bits, its curve on multiples of 1/(2^bits / 2) and no finer; a type is
  // read without case or hyphens.
  const CRUSH = [
    { type: 'crush', wet: 0, bits: 12 },
    { type: 'Bit-Crusher', wet: 1, bits: 4 },
    { type: 'crush', wet: 0.5, bits: 8 },
  ];
  for (const c of CRUSH) {
    test(`"${c.type}" at wet ${c.wet} crushes to ${c.bits} bits`, async () => {
      const got = await p.page.evaluate(async ({ type, wet }) => {
        const { e } = await __fx.engine(0.1);
        __fx.curves.length = 0;
        const r = e.fx(0, { type, wet, on: true });
        const curve = __fx.curves.at(-1);
        // The finest step: the largest power of two some value needs as its denominator.
        let steps = 1;
        for (const v of curve) while (!Number.isInteger(v * steps) && steps < 2 ** 20) steps *= 2;
        return { r, step: 1 / steps, unit: e.state().fx[0] };
      }, c);
      assert.deepEqual(got.r, { ok: true, why: '' });
      assert.equal(got.unit.type, 'crush');
      assert.equal(got.unit.on, true);
      assert.ok(Math.abs(got.step - 1 / (2 ** c.bits / 2)) < 1e-9, 'the curve steps by ' + got.step);
    });
  }

  // The gate at full wet swings its gain all the way: the tone shut between its open beats.
  test('a gate of one beat at wet 1 shuts the tone between its open halves', async () => {
    const got = await p.page.evaluate(async () => {
      const { c, e } = await __fx.engine(3);
      await __deckA(e, c, { hz: 440, a: 0.5 }, 3);
      e.fx(0, { type: 'gate', assign: 'A', beats: 1, wet: 1, on: true });
      const x = await __fx.render(c, e);
      const levels = [];
      for (let t = 1; t < 2.9; t += 0.02) levels.push(__fx.partial(x, 440, t, 8));
      return { lo: Math.min(...levels), hi: Math.max(...levels) };
    });
    assert.ok(got.hi > 0.4, 'open at ' + got.hi.toFixed(3));
    assert.ok(got.lo < 0.01, 'shut at ' + got.lo.toFixed(4) + ' of the tone');
  });

  test('types that are not one of the twelve after the aliases, and places not A, B or M, are refused', async () => {
    const got = await p.page.evaluate(async () => {
      const { e } = await __fx.engine(0.1);
      return [e.fx(0, { type: 'Smooth Blend' }), e.fx(2, {}), e.fx(0, { assign: 'a' }), e.fx(1, { type: 'Spin-Back', assign: 'M' }), e.state().fx[1]];
    });
    assert.deepEqual(got.slice(0, 4), [
      { ok: false, why: 'type' }, { ok: false, why: 'unit' }, { ok: false, why: 'assign' }, { ok: true, why: '' },
    ]);
    assert.deepEqual(got[4], { type: 'spin', beats: 1, wet: 0.5, on: false, assign: 'M' });
  });

  // A burst at 0.3 s through an echo of half a beat (0.25 s), changed at 0.64 s, between repeats.
  for (const c of [{ change: { on: false }, rings: true }, { change: { type: 'crush' }, rings: false }]) {
    test(`an echo ${c.rings ? 'turned off rings on' : 'changing its type falls silent at once'}`, async () => {
      const tail = await p.page.evaluate(async (change) => {
        const { c, e } = await __fx.engine(1.6);
        await __deckA(e, c, { bursts: [0.3] });
        e.fx(0, { type: 'echo', assign: 'A', beats: 0.5, wet: 1, on: true });
        __fx.at(c, 0.64, () => e.fx(0, change));
        const x = await __fx.render(c, e);
        return { before: __fx.peak(x, 0.5, 0.64), after: __fx.peak(x, 0.66, 1.6) };
      }, c.change);
      assert.ok(tail.before > 0.1, 'the echo repeated before the change: ' + tail.before);
      if (c.rings) assert.ok(tail.after > 0.05, 'the tail stopped: ' + tail.after);
      else assert.ok(tail.after < 1e-4, 'the old echo still sounds: ' + tail.after);
    });
  }

  // A brake on deck A is the deck's own platter: only a playing deck takes it.
  for (const c of [{ playing: false }, { playing: true }]) {
    test(`a brake on ${c.playing ? 'a playing' : 'a paused'} deck A ${c.playing ? 'turns on and brakes the deck on a quarter beat, taken back when the unit changes type' : 'stays off'}`, async () => {
      const got = await p.page.evaluate(async (playing) => {
        const { c, e, events } = await __fx.engine(0.1);
        await e.load('A', { buffer: __fx.track(c, 4, { hz: 440, a: 0.1 }), fileId: 'a', grid: { firstMs: 0, per: 500 } });
        if (playing) e.play('A', true);
        __fx.words.length = 0;
        const r = e.fx(0, { type: 'brake', assign: 'A', beats: 1, on: true });
        const got = { r, unit: e.state().fx[0], event: events.filter((x) => x.type === 'fx').at(-1), words: __fx.words.slice() };
        // A brake waiting for its quarter beat is taken back when the unit becomes an echo.
        __fx.words.length = 0;
        e.fx(0, { type: 'echo' });
        return { ...got, after: __fx.words.slice() };
      }, c.playing);
      assert.deepEqual(got.r, { ok: true, why: '' });
      assert.equal(got.unit.on, c.playing);
      assert.deepEqual(got.event, { type: 'fx', unit: 0, assign: 'A', live: false, fx: { type: 'brake', beats: 1, wet: 0.5, on: c.playing } });
      if (!c.playing) {
        assert.deepEqual(got.words, []);
        assert.deepEqual(got.after, []);
      } else {
        // The deck plays from one quantum on; its next quarter beat at least 5 ms ahead is 6000 frames in.
        assert.deepEqual(got.words, [{ t: 'brake', frames: 24000, at: 128 + 6000, tag: 'fx0' }]);
        assert.deepEqual(got.after, [{ t: 'clearQ', tag: 'fx0' }, { t: 'perfOff' }]);
      }
    });
  }

  test('unit 1 moved from A to B crossfades only those two chains, never the master\'s, and neither deck dips', async () => {
    const got = await p.page.evaluate(async () => {
      const { c, e, host } = await __fx.engine(0.9);
      await e.load('A', { buffer: __fx.track(c, 2, { hz: 300, a: 0.2 }), fileId: 'a' });
      await e.load('B', { buffer: __fx.track(c, 2, { hz: 500, a: 0.2 }), fileId: 'b' });
      e.play('A', true);
      e.play('B', true);
      e.fx(1, { type: 'crush', assign: 'A', wet: 0, on: true });
      const ins = (x) => (x === 'M' ? host.graph().masterIns : host.decks['AB'.indexOf(x)].ch.ins);
      const touches = {};
      __fx.at(c, 0.512, () => {
        __fx.touched.clear();
        e.fx(1, { assign: 'B' });
        for (const x of ['A', 'B', 'M']) {
          const i = ins(x);
          touches[x] = [i.input, i.end, i.bypass, i.output, i.end.gain, i.bypass.gain].filter((n) => __fx.touched.has(n)).length;
        }
      });
      const x = await __fx.render(c, e);
      // Each deck's level in 10 ms windows (3 and 5 periods) from 0.3 s to 0.85 s.
      const levels = { A: [], B: [] };
      for (let t = 0.3; t < 0.85; t += 0.01) {
        levels.A.push(__fx.partial(x, 300, t, 3));
        levels.B.push(__fx.partial(x, 500, t, 5));
      }
      return { touches, levels, unit: e.state().fx[1] };
    });
    assert.equal(got.touches.M, 0, 'the master\'s chain was touched');
    assert.ok(got.touches.A > 0 && got.touches.B > 0, 'A and B were not rewired: ' + JSON.stringify(got.touches));
    assert.equal(got.unit.assign, 'B');
    assert.equal(got.unit.on, true);
    for (const deck of ['A', 'B']) {
      const l = got.levels[deck];
      const low = Math.min(...l);
      assert.ok(low > 0.97 * l[0], `deck ${deck} dipped to ${low} from ${l[0]}`);
    }
  });

  test('on a running context the same move passes through its pending change and the chains\' crossfade without a dip', async () => {
    const got = await p.page.evaluate(async () => {
      const c = new AudioContext({ sampleRate: 48000 });
      __fx.watch();
      const e = BroxDJE.engineOn(c);
      e.open();
      await e.init();
      const host = __fx.host();
      await e.load('A', { buffer: __fx.track(c, 10, { hz: 300, a: 0.2 }), fileId: 'a' });
      await e.load('B', { buffer: __fx.track(c, 10, { hz: 500, a: 0.2 }), fileId: 'b' });
      e.play('A', true);
      e.play('B', true);
      e.fx(1, { type: 'crush', assign: 'A', wet: 0, on: true });
      // The master as rendered, in blocks that are each whole (a busy page may drop one).
      const blocks = [];
      const tap = c.createScriptProcessor(16384, 1, 1);
      tap.onaudioprocess = (ev) => blocks.push(ev.inputBuffer.getChannelData(0).slice(0));
      host.graph().out.connect(tap);
      tap.connect(c.destination);
      const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
      await sleep(500);
      const first = blocks.length;
      e.fx(1, { assign: 'B' });
      const pending = e.state().fx[1];
      await sleep(800);
      const unit = e.state().fx[1];
      tap.disconnect();
      e.shutdown();
      await c.close();
      const levels = { A: [], B: [] };
      for (const x of blocks.slice(first)) {
        for (let from = 0; from + 480 <= x.length; from += 480) {
          levels.A.push(__fx.partial(x, 300, from / 48000, 3));
          levels.B.push(__fx.partial(x, 500, from / 48000, 5));
        }
      }
      return { pending, unit, levels, blocks: blocks.length - first };
    });
    assert.deepEqual(got.pending, { type: 'crush', beats: 1, wet: 0, on: true, assign: 'B' }, 'the unit stays wanted on while its change is pending');
    assert.deepEqual(got.unit, { type: 'crush', beats: 1, wet: 0, on: true, assign: 'B' });
    assert.ok(got.blocks >= 2, 'the recording has ' + got.blocks + ' blocks after the move');
    for (const deck of ['A', 'B']) {
      const l = got.levels[deck];
      const median = [...l].sort((a, b) => a - b)[l.length >> 1];
      // A dip lasts: a busy page may hand the script processor a block torn in one place,
      // which shows in a single window.
      const low = Math.min(...l.slice(1).map((v, k) => Math.max(v, l[k])));
      assert.ok(low > 0.9 * median, `deck ${deck} dipped to ${low} from ${median}: ` + l.map((v) => v.toFixed(3)).join(' '));
    }
  });

  // A riser runs 4, 8 or 16 beats from the deck's next beat (0.5 s), then falls away within
  // about 70 ms (to a tenth of its peak).
  for (const c of [{ beats: 12, runs: 8 }, { beats: 7, runs: 4 }]) {
    test(`a riser asked for ${c.beats} beats runs ${c.runs}`, async () => {
      const end = await p.page.evaluate(async (beats) => {
        const { c, e } = await __fx.engine(5.4);
        await __deckA(e, c, {}, 6);
        e.fx(0, { type: 'riser', assign: 'A', beats, wet: 1, on: true });
        const x = await __fx.render(c, e);
        const top = __fx.peak(x, 0, 5.4);
        let last = x.length - 1;
        while (last > 0 && Math.abs(x[last]) < 0.1 * top) last--;
        return last / 48000;
      }, c.beats);
      const want = 0.5 + c.runs * 0.5 + 0.07;
      assert.ok(Math.abs(end - want) < 0.1, `the riser ended at ${end} s, not ${want} s`);
    });
  }

  test('a ninth horn makes the first fall silent at once and stop 20 ms later', async () => {
    // The same eight horns at 0.512 s, after a first one at the start or alone: the first horn is
    // what the two renders differ by.
    const run = (withFirst) => p.page.evaluate(async (withFirst) => {
      const { c, e } = await __fx.engine(1.2);
      e.sampleVol(0.2); // below the limiter's threshold, where the master is linear
      const answers = [];
      if (withFirst) answers.push(e.sample(0));
      __fx.at(c, 0.512, () => {
        for (let k = 0; k < 8; k++) answers.push(e.sample(0));
      });
      const x = Array.from(await __fx.render(c, e));
      return { x, answers, limMs: e.state().limMs };
    }, withFirst);
    const nine = await run(true);
    const eight = await run(false);
    assert.deepEqual(nine.answers[0], { ok: true, why: '', name: 'horn' });
    assert.equal(nine.answers.length, 9);
    const diff = nine.x.map((v, i) => Math.abs(v - eight.x[i]));
    const peak = (from, to) => Math.max(...diff.slice(Math.round(from * SR), Math.round(to * SR)));
    const t9 = 0.517 + nine.limMs / 1000; // the ninth starts 5 ms after the call, heard past the limiter
    const sounding = peak(t9 - 0.01, t9 - 0.001);
    const fading = peak(t9 + 0.012, t9 + 0.018);
    assert.ok(sounding > 0.01, 'the first horn was not heard before the ninth: ' + sounding);
    assert.ok(fading < 0.05 * sounding && fading > 0, `12 ms on the first horn stands at ${fading} of ${sounding}`);
    assert.ok(peak(t9 + 0.022, 1.2) < 1e-7, 'the first horn did not stop: ' + peak(t9 + 0.022, 1.2));
  });

  test('the eight sounds are the same samples on every run, each at a peak of 0.7', async () => {
    const got = await p.page.evaluate(() => {
      const a = window.BroxDJFx.sounds(48000);
      const b = window.BroxDJFx.sounds(48000);
      return a.map((x, i) => ({
        n: x.length,
        same: x.length === b[i].length && x.every((v, k) => v === b[i][k]),
        peak: x.reduce((m, v) => Math.max(m, Math.abs(v)), 0),
      }));
    });
    const LENGTHS = [1.15, 1.6, 0.55, 0.9, 0.45, 0.28, 0.32, 2.2];
    got.forEach((s, i) => {
      assert.equal(s.n, Math.round(LENGTHS[i] * SR), 'pad ' + i);
      assert.ok(s.same, 'pad ' + i + ' differs between runs');
      assert.ok(Math.abs(s.peak - 0.7) < 1e-6, 'pad ' + i + ' peaks at ' + s.peak);
    });
  });
});
