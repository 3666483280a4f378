// The console's sound engine (BroxDJE) in Chromium: an engine on an offline context at 48 kHz
// for what the graph and the loads do to the sound, and the page's own engine on a real context,
// with the page's clock moved, for its lifecycle. Files are made by sox; a track given as a buffer
// is a sine, so a level is read off the output as a gain in dB.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pageSuite, rangeAnswer, serve } from '../harness.mjs';

const SR = 48000;

// sox's files, made once: six channels each with its own tone, 16 minutes of 8 kHz mono, and a
// file its host answers in ranges.
const dir = mkdtempSync(join(tmpdir(), 'djengine-'));
const sox = (name, ...args) => {
  const path = join(dir, name);
  execFileSync('sox', ['-n', ...args.slice(0, -1), path, ...args.at(-1)]);
  return path;
};
const SIX = sox('six.wav', '-r', String(SR), '-c', '6', '-b', '16',
  ['synth', '1', 'sine', '200', 'sine', '300', 'sine', '400', 'sine', '500', 'sine', '600', 'sine', '700', 'vol', '0.2']);
const LONG = sox('long.wav', '-r', '8000', '-c', '1', '-b', '8', ['synth', '960', 'sine', '440']);
// 80 s of 8 kHz 16-bit mono: 1.28 MB, more than one range.
const RANGED = sox('ranged.wav', '-r', '8000', '-c', '1', '-b', '16', ['synth', '80', 'sine', '440']);
after(() => rmSync(dir, { recursive: true, force: true }));

// The page's helpers: an engine on an offline context, a tone as a buffer, a render, and the
// words the engine posts to its processors.
function helpers() {
  const words = [];
  const post = MessagePort.prototype.postMessage;
  MessagePort.prototype.postMessage = function recorded(w, ...rest) {
    if (w && w.t === 'load') {
      let max = 0;
      for (const v of w.pcm) max = Math.max(max, Math.abs(v));
      words.push({ t: 'load', max, gain: w.gain ?? null });
    } else if (w && w.t === 'jog') {
      words.push({ ...w });
    }
    return post.call(this, w, ...rest);
  };
  const amp = (x, from, to) => {
    let s = 0;
    for (let i = from; i < to; i++) s += x[i] * x[i];
    return Math.sqrt(s / (to - from)) * Math.SQRT2;
  };
  window.__dj = {
    words,
    async engine(seconds) {
      const c = new OfflineAudioContext(2, Math.round(seconds * 48000), 48000);
      const e = window.BroxDJE.engineOn(c);
      const events = [];
      e.onEvent((x) => events.push(x));
      e.open();
      if (!(await e.init())) throw new Error('the engine did not start: ' + e.state().why);
      return { c, e, events };
    },
    // A buffer of `seconds` whose channels play [hz, amplitude] each.
    tone(c, seconds, chans, rate = 48000) {
      const b = new AudioBuffer({ numberOfChannels: chans.length, length: Math.round(seconds * rate), sampleRate: rate });
      chans.forEach(([hz, a], k) => {
        const x = b.getChannelData(k);
        for (let i = 0; i < x.length; i++) x[i] = a * Math.sin((2 * Math.PI * hz * i) / rate);
      });
      return b;
    },
    async render(c, e) {
      await e.barrier();
      return c.startRendering();
    },
    amp,
    // The amplitude of the hz component of x over [from, to) (a whole number of its periods).
    partial(x, hz, from, to) {
      const per = 48000 / hz;
      to = from + Math.floor((to - from) / per) * per;
      let re = 0;
      let im = 0;
      for (let i = from; i < to; i++) {
        re += x[i] * Math.cos((2 * Math.PI * hz * i) / 48000);
        im += x[i] * Math.sin((2 * Math.PI * hz * i) / 48000);
      }
      return (2 * Math.hypot(re, im)) / (to - from);
    },
  };
}

// The level in dB of deck A's 1 kHz tone of amplitude 0.1 at the master after `calls` (each
// [method, ...arguments] on the engine), read once every move has settled.
async function levelDb(page, calls, amplitude = 0.1) {
  return page.evaluate(async ({ calls, amplitude }) => {
    const { c, e } = await __dj.engine(0.4);
    await e.load('A', { buffer: __dj.tone(c, 2, [[1000, amplitude], [1000, amplitude]]), fileId: 'tone' });
    e.xfader(0);
    for (const [m, ...a] of calls) e[m](...a);
    e.play('A', true);
    const x = (await __dj.render(c, e)).getChannelData(0);
    return 20 * Math.log10(__dj.amp(x, 9600, x.length) / amplitude);
  }, { calls, amplitude });
}

describe('the console\'s sound engine', () => {
  const suite = pageSuite({ '/dj/six.wav': SIX, '/dj/long.wav': LONG });
  let p;
  before(async () => {
    p = await suite.open({ before: helpers });
  });
  after(async () => {
    await p?.close();
  });

  const LAWS = [
    { name: 'trim 0', calls: [['mixer', { ch: 'A', trim: 0 }]], db: -24 },
    { name: 'trim 0.5', calls: [['mixer', { ch: 'A', trim: 0.5 }]], db: 0 },
    { name: 'trim 1', calls: [['mixer', { ch: 'A', trim: 1 }]], db: 9 },
    { name: 'EQ 0.25', calls: [['mixer', { ch: 'A', eqLo: 0.25, eqMid: 0.25, eqHi: 0.25 }]], db: -15.051 },
    { name: 'EQ 1', calls: [['mixer', { ch: 'A', eqLo: 1, eqMid: 1, eqHi: 1 }]], db: 6 },
    { name: 'master 1', calls: [['master', 1]], db: 3.876 },
    { name: 'a "cut" crossfader at 0.915', calls: [['xfCurve', 'cut'], ['xfader', 0.915]], db: -6.021 },
    { name: 'a "cut" crossfader at 0.93', calls: [['xfCurve', 'cut'], ['xfader', 0.93]], db: -Infinity },
  ];
  for (const c of LAWS) {
    test(`${c.name} gives ${c.db} dB`, async () => {
      const db = await levelDb(p.page, c.calls);
      if (c.db === -Infinity) assert.ok(db < -80, 'heard at ' + db + ' dB');
      else assert.ok(Math.abs(db - c.db) < 0.05, 'heard at ' + db + ' dB');
    });
  }

  test('the isolator\'s three bands sum flat within 0.1 dB', async () => {
    const got = await p.page.evaluate(async () => {
      const out = {};
      for (const hz of [100, 300, 1000, 3000]) {
        const { c, e } = await __dj.engine(0.4);
        await e.load('A', { buffer: __dj.tone(c, 2, [[hz, 0.1]]), fileId: 'tone' });
        e.xfader(0);
        e.play('A', true);
        const x = (await __dj.render(c, e)).getChannelData(1);
        out[hz] = 20 * Math.log10(__dj.partial(x, hz, 9600, x.length) / 0.1);
      }
      return out;
    });
    for (const [hz, db] of Object.entries(got)) assert.ok(Math.abs(db) < 0.1, `${hz} Hz at ${db} dB`);
  });

  // Each band alone and all three moved, against the crossovers' own responses: the bands are the
  // isolator's biquads as a DJ mixer's crossovers make them, whatever the graph does to spare some.
  const BANDS = [
    { name: 'the low band alone', mix: { killMid: true, killHi: true }, gains: [1, 0, 0] },
    { name: 'the mid band alone', mix: { killLo: true, killHi: true }, gains: [0, 1, 0] },
    { name: 'the high band alone', mix: { killLo: true, killMid: true }, gains: [0, 0, 1] },
    { name: 'low 0.25, mid 1, high 0.5', mix: { eqLo: 0.25, eqMid: 1, eqHi: 0.5 }, gains: [10 ** (-15.051 / 20), 10 ** (6 / 20), 1] },
  ];
  const TONES = [60, 150, 300, 600, 1000, 2000, 4000, 8000, 12000];
  for (const c of BANDS) {
    test(`${c.name} is heard as the crossovers shape it`, async () => {
      const got = await p.page.evaluate(async ({ mix, gains, tones }) => {
        const { c, e } = await __dj.engine(0.5);
        // Nine tones of 0.01 at once, whole numbers of periods in every 0.1 s, read apart.
        const b = new AudioBuffer({ numberOfChannels: 1, length: 48000, sampleRate: 48000 });
        const x = b.getChannelData(0);
        for (let i = 0; i < x.length; i++)
          for (const hz of tones) x[i] += 0.01 * Math.sin((2 * Math.PI * hz * i) / 48000);
        await e.load('A', { buffer: b, fileId: 'tones' });
        e.xfader(0);
        e.mixer({ ch: 'A', ...mix });
        e.play('A', true);
        const y = (await __dj.render(c, e)).getChannelData(0);
        // The bands as the crossovers' sections give them, and the channel's own filters.
        const q = [0.5411961001461969, 1.3065629648763766];
        const lr8 = (type, hz) => [...q, ...q].map((v) => [type, hz, 20 * Math.log10(v)]);
        const shape = (secs) => {
          const f = new Float32Array(tones);
          let re = new Float64Array(tones.length).fill(1);
          let im = new Float64Array(tones.length);
          for (const [type, hz, Q] of secs) {
            const n = new BiquadFilterNode(c, { type, frequency: hz, Q });
            const mag = new Float32Array(tones.length);
            const ph = new Float32Array(tones.length);
            n.getFrequencyResponse(f, mag, ph);
            for (let k = 0; k < tones.length; k++) {
              const [a, bb] = [mag[k] * Math.cos(ph[k]), mag[k] * Math.sin(ph[k])];
              [re[k], im[k]] = [re[k] * a - im[k] * bb, re[k] * bb + im[k] * a];
            }
          }
          return { re, im };
        };
        const bands = [
          shape([...lr8('lowpass', 300), ['allpass', 4000, 0.5412], ['allpass', 4000, 1.3066]]),
          shape([...lr8('highpass', 300), ...lr8('lowpass', 4000)]),
          shape([...lr8('highpass', 300), ...lr8('highpass', 4000)]),
        ];
        const strip = shape([['lowpass', 20000, 20 * Math.log10(0.9)], ['highpass', 10, 20 * Math.log10(0.9)]]);
        return tones.map((hz, k) => {
          let re = 0;
          let im = 0;
          bands.forEach((band, j) => {
            re += gains[j] * band.re[k];
            im += gains[j] * band.im[k];
          });
          const want = Math.hypot(re, im) * Math.hypot(strip.re[k], strip.im[k]);
          return { hz, want: 20 * Math.log10(want), heard: 20 * Math.log10(__dj.partial(y, hz, 9600, 24000) / 0.01) };
        });
      }, { mix: c.mix, gains: c.gains, tones: TONES });
      for (const { hz, want, heard } of got) {
        if (want > -60) assert.ok(Math.abs(heard - want) < 0.05, `${hz} Hz heard at ${heard} dB, not ${want} dB`);
        else assert.ok(heard < -60, `${hz} Hz heard at ${heard} dB, not below ${want} dB`);
      }
    });
  }

  test('a sine at +6 dBFS leaves the master at most −0.9 dBFS', async () => {
    const peak = await p.page.evaluate(async () => {
      const { c, e } = await __dj.engine(1);
      await e.load('A', { buffer: __dj.tone(c, 2, [[440, 2], [440, 2]]), fileId: 'loud' });
      e.xfader(0);
      e.play('A', true);
      const out = await __dj.render(c, e);
      let peak = 0;
      for (let k = 0; k < 2; k++) for (const v of out.getChannelData(k)) peak = Math.max(peak, Math.abs(v));
      return peak;
    });
    assert.ok(peak <= 10 ** (-0.9 / 20), 'the master peaks at ' + 20 * Math.log10(peak) + ' dBFS');
    assert.ok(peak > 0.8, 'the master is limited, not silenced: ' + peak);
  });

  describe('loading', () => {
    test('a 16-minute track is refused "toolong": by its given length before any request, else after the probe', async () => {
      let asked = 0;
      await p.page.route('**/dj/long.wav', (route) => {
        asked++;
        return route.continue();
      });
      const run = (opts) => p.page.evaluate(async (opts) => {
        const { e, events } = await __dj.engine(0.1);
        const a = await e.load('A', { url: '/dj/long.wav', fileId: 'long', ...opts });
        return { a, logs: events.filter((x) => x.type === 'log').map((x) => x.line) };
      }, opts);
      const given = await run({ durMs: 16 * 60000 });
      assert.deepEqual(given.a, { ok: false, why: 'toolong' });
      assert.equal(asked, 0, 'no request with the length given');
      const probed = await run({});
      assert.deepEqual(probed.a, { ok: false, why: 'toolong' });
      assert.equal(asked, 1);
      assert.deepEqual(probed.logs, ['🎛 deck A: the track is refused (toolong, 960 s — the console holds 15 min / 150 MB a deck)']);
      await p.page.unroute('**/dj/long.wav');
    });

    test('a file whose host answers ranges is taken a range at a time, and whole', async () => {
      const body = readFileSync(RANGED);
      const asked = [];
      await p.page.route('**/dj/ranged.wav', (route) => {
        const range = route.request().headers().range;
        asked.push(range || 'whole');
        return route.fulfill(rangeAnswer(body, range, '.wav'));
      });
      const got = await p.page.evaluate(async () => {
        const { e, events } = await __dj.engine(0.1);
        const a = await e.load('A', { url: '/dj/ranged.wav', fileId: 'ranged', title: 'Ranged' });
        return { a, logs: events.filter((x) => x.type === 'log').map((x) => x.line) };
      });
      await p.page.unroute('**/dj/ranged.wav');
      assert.deepEqual(got.a, { ok: true, why: '' });
      assert.deepEqual(asked, ['bytes=0-1048575', 'bytes=1048576-2097151']);
      assert.deepEqual(got.logs, ['🎛 deck A holds Ranged (80.0 s)']);
    });

    test('a load superseded while it fetches answers "superseded" and logs nothing', async () => {
      await p.page.route('**/dj/slow.wav', () => {}); // never answered
      const got = await p.page.evaluate(async () => {
        const { c, e, events } = await __dj.engine(0.1);
        const first = e.load('A', { url: '/dj/slow.wav', fileId: 'slow', title: 'The slow one' });
        await new Promise((ok) => setTimeout(ok, 200));
        const second = await e.load('A', { buffer: __dj.tone(c, 1, [[440, 0.1]]), fileId: 'next', title: 'The next one' });
        return { first: await first, second, logs: events.filter((x) => x.type === 'log').map((x) => x.line), fileId: e.state().decks[0].fileId };
      });
      await p.page.unroute('**/dj/slow.wav');
      assert.deepEqual(got.first, { ok: false, why: 'superseded' });
      assert.deepEqual(got.second, { ok: true, why: '' });
      assert.equal(got.fileId, 'next');
      assert.deepEqual(got.logs, ['🎛 deck A holds The next one (1.0 s)']);
    });

    test('a playing deck falls silent as soon as a new load starts', async () => {
      await p.page.route('**/dj/slow.wav', () => {});
      const got = await p.page.evaluate(async () => {
        const { c, e } = await __dj.engine(0.6);
        await e.load('A', { buffer: __dj.tone(c, 2, [[1000, 0.1], [1000, 0.1]]), fileId: 'tone' });
        e.xfader(0);
        e.play('A', true);
        c.suspend(0.3).then(async () => {
          e.load('A', { url: '/dj/slow.wav', fileId: 'slow' });
          await e.barrier();
          c.resume();
        });
        const x = (await __dj.render(c, e)).getChannelData(0);
        return { before: __dj.amp(x, 4800, 14400), after: __dj.amp(x, 14400 + 960, x.length) };
      });
      await p.page.unroute('**/dj/slow.wav');
      assert.ok(got.before > 0.09, 'it played at ' + got.before);
      assert.ok(got.after < 1e-4, 'it still plays at ' + got.after);
    });

    test('a six-channel file puts its centre in both ears and leaves out the fourth', async () => {
      const got = await p.page.evaluate(async () => {
        const { c, e } = await __dj.engine(0.5);
        const a = await e.load('A', { url: '/dj/six.wav', fileId: 'six' });
        e.xfader(0);
        e.play('A', true);
        const out = await __dj.render(c, e);
        const ears = [0, 1].map((k) => out.getChannelData(k));
        const heard = {};
        for (const hz of [200, 300, 400, 500, 600, 700]) heard[hz] = ears.map((x) => __dj.partial(x, hz, 9600, x.length));
        return { a, heard };
      });
      assert.deepEqual(got.a, { ok: true, why: '' });
      const h = 0.2 * Math.SQRT1_2;
      // [left, right] of each channel's tone: front left, front right, centre, LFE, surrounds.
      const want = { 200: [0.2, 0], 300: [0, 0.2], 400: [h, h], 500: [0, 0], 600: [h, 0], 700: [0, h] };
      for (const [hz, [l, r]] of Object.entries(want)) {
        const [gl, gr] = got.heard[hz];
        assert.ok(Math.abs(gl - l) < 0.004 && Math.abs(gr - r) < 0.004, `${hz} Hz heard at ${gl} / ${gr}, not ${l} / ${r}`);
      }
    });

    test('a track peaking at 1.5 is held at 1 / (1.5 × 1.0001) and heard at 1.5', async () => {
      const got = await p.page.evaluate(async () => {
        __dj.words.length = 0;
        const { c, e } = await __dj.engine(0.4);
        await e.load('A', { buffer: __dj.tone(c, 2, [[1000, 1.5], [1000, 1.5]]), fileId: 'hot' });
        e.xfader(0);
        e.mixer({ ch: 'A', trim: 0 }); // −24 dB keeps it under the limiter
        e.play('A', true);
        const x = (await __dj.render(c, e)).getChannelData(0);
        return { load: __dj.words.find((w) => w.t === 'load'), amp: __dj.amp(x, 9600, x.length) };
      });
      assert.equal(got.load.max, Math.round((32767 * 1.5) / (1.5 * 1.0001)));
      assert.ok(Math.abs(got.load.gain - 1.5 * 1.0001) < 1e-9, 'played back up by ' + got.load.gain);
      const heard = got.amp / 10 ** (-24 / 20);
      assert.ok(Math.abs(heard - 1.5) < 0.005, 'heard at ' + heard);
    });

    const GRIDS = [
      { per: 2100, grid: null, bpm: 0 },
      { per: 500, grid: { firstMs: 40, per: 500 }, bpm: 120 },
    ];
    for (const c of GRIDS) {
      test(`a grid of ${c.per} ms is ${c.grid ? 'kept' : 'dropped'}`, async () => {
        const deck = await p.page.evaluate(async (per) => {
          const { c, e } = await __dj.engine(0.1);
          await e.load('A', { buffer: __dj.tone(c, 1, [[440, 0.1]]), fileId: 'g', grid: { firstMs: 40, per } });
          return e.state().decks[0];
        }, c.per);
        assert.deepEqual(deck.grid, c.grid);
        assert.equal(deck.bpmTrack, c.bpm);
        assert.equal(deck.cueMs, c.grid ? 40 : 0, 'the cue point is the first beat of a grid kept');
      });
    }
  });

  describe('the deck', () => {
    // A loaded deck, paused, after `steps` (each [method, ...arguments] on deck A's calls, or on the
    // engine when the method names one that takes no deck); answers each step's result and the state.
    const onDeck = (steps, more = {}) => p.page.evaluate(async ({ steps, more }) => {
      const { c, e, events } = await __dj.engine(0.1);
      const buffer = __dj.tone(c, 10, [[440, 0.1]]);
      await e.load('A', { buffer, fileId: 'a', cueMs: 1000, key: '8B', grid: { firstMs: 0, per: 500 }, ...more.a });
      if (more.b) await e.load('B', { buffer, fileId: 'b', grid: { firstMs: 0, per: 480 }, ...more.b });
      const answers = steps.map(([m, ...a]) => e[m](...a));
      return { answers, state: e.state(), events: events.filter((x) => x.type !== 'log' && x.type !== 'loaded') };
    }, { steps, more });

    const CUES = [
      { name: '20 ms from the cue point previews while held and goes back on release', at: 1020,
        answers: ['preview', 'back'], cueMs: 1000 },
      { name: '40 ms from the cue point (quantize off) sets the cue point there', at: 1040,
        answers: ['set', ''], cueMs: 1040 },
    ];
    for (const c of CUES) {
      test(`CUE pressed ${c.name}`, async () => {
        const down = await onDeck([['quantize', 'A', false], ['seek', 'A', c.at], ['cue', 'A', true]]);
        assert.equal(down.answers[2].why, c.answers[0]);
        assert.equal(down.state.decks[0].playing, c.answers[0] === 'preview', 'plays while held');
        const up = await onDeck([['quantize', 'A', false], ['seek', 'A', c.at], ['cue', 'A', true], ['cue', 'A', false]]);
        assert.equal(up.answers[3].why, c.answers[1]);
        assert.equal(up.state.decks[0].cueMs, c.cueMs);
        assert.equal(up.state.decks[0].playing, false);
        assert.equal(up.state.decks[0].posMs, c.cueMs, 'back at the cue point, or staying where it was set');
      });
    }

    test('a hot cue given the place 0 ms keeps 0 ms', async () => {
      const got = await onDeck([['seek', 'A', 5000], ['hotcue', 'A', 0, { set: 0 }], ['hotcue', 'A', 1, 'set']]);
      assert.deepEqual(got.state.decks[0].hot.slice(0, 2), [0, 5000]);
    });

    test('key lock asked off under a key shift of +2 answers "keyshift" and stays on', async () => {
      const got = await onDeck([['keyShift', 'A', 2], ['keyLock', 'A', false]]);
      assert.deepEqual(got.answers[1], { ok: false, why: 'keyshift' });
      assert.equal(got.state.decks[0].keyLock, true);
    });

    const KEYS = [
      { shift: 1, key: '8B', now: '3B' },
      { shift: -1, key: '8B', now: '1B' },
      { shift: 0.4, key: '8B', now: '8B' },
      { shift: 2, key: '12A', now: '2A' },
      { shift: 1, key: 'C#m', now: 'C#m' },
    ];
    for (const c of KEYS) {
      test(`key ${c.key} shifted ${c.shift} reads ${c.now}`, async () => {
        const got = await onDeck([['keyShift', 'A', c.shift]], { a: { key: c.key } });
        assert.equal(got.state.decks[0].keyNow, c.now);
      });
    }

    test('SYNC taken on one deck turns the other\'s off with a "sync" event, why "master"', async () => {
      const got = await onDeck([['sync', 'B', true], ['sync', 'A', true]], { b: {} });
      assert.deepEqual(got.answers, [{ ok: true, why: '' }, { ok: true, why: '' }]);
      assert.deepEqual(got.events, [{ type: 'sync', deck: 'B', on: false, why: 'master' }]);
      assert.equal(got.state.decks[1].sync, false);
      assert.equal(got.state.decks[0].sync, true);
      // B (125 BPM) followed A (120) and keeps the tempo it took when its SYNC went off.
      assert.equal(got.state.decks[1].tempoPct, -4);
      assert.equal(got.state.decks[0].bpm, 120);
      assert.equal(got.state.decks[1].bpm, 120);
    });

    test('a jog let go after VINYL went off under the hand reaches the processor', async () => {
      const got = await p.page.evaluate(async () => {
        __dj.words.length = 0;
        const { c, e } = await __dj.engine(0.1);
        await e.load('A', { buffer: __dj.tone(c, 2, [[440, 0.1]]), fileId: 'a' });
        e.jog('A', { touch: true, deltaTurns: 0 });
        e.vinyl('A', false);
        e.jog('A', { touch: false, deltaTurns: 0 });
        return __dj.words.filter((w) => w.t === 'jog').map((w) => w.touch);
      });
      assert.deepEqual(got, [true, false]);
    });
  });

  describe('the headphones in split mode', () => {
    // Deck A in the cue (PFL) and on the master; the left ear is the cue, the right the master.
    const split = (gain) => p.page.evaluate(async (gain) => {
      const { c, e } = await __dj.engine(0.4);
      await e.load('A', { buffer: __dj.tone(c, 2, [[1000, 0.1], [1000, 0.1]]), fileId: 'tone' });
      e.xfader(0);
      e.mixer({ ch: 'A', pfl: true });
      e.phones({ mode: 'split', level: 1 });
      e.partyGain(gain);
      e.play('A', true);
      const out = await __dj.render(c, e);
      return [0, 1].map((k) => __dj.amp(out.getChannelData(k), 9600, out.length));
    }, gain);

    test('at the party\'s gain 1 the cue is in the left ear and the master in the right', async () => {
      const [l, r] = await split(1);
      assert.ok(Math.abs(l - 0.1) < 0.002 && Math.abs(r - 0.1) < 0.002, `heard ${l} / ${r}`);
    });

    test('at the party\'s gain 0 both ears are silent', async () => {
      const [l, r] = await split(0);
      assert.ok(l < 1e-5 && r < 1e-5, `heard ${l} / ${r}`);
    });
  });

  test('in device mode nothing plays until an output is chosen; then at the party\'s gain 0 the cue still plays there', async () => {
    // The page's engine on a real context; the headphones' stream is tapped where it leaves the
    // engine for the second context, whose one other output is "phones-1".
    const q = await suite.open({
      before: () => {
        const make = AudioContext.prototype.createMediaStreamDestination;
        AudioContext.prototype.createMediaStreamDestination = function tapped() {
          const dest = make.call(this);
          window.__phones = { ctx: this, dest };
          return dest;
        };
        AudioContext.prototype.setSinkId = async function sink(id) {
          if (id !== 'phones-1') throw new DOMException('no such output', 'NotFoundError');
        };
      },
    });
    try {
      const got = await q.page.evaluate(async () => {
        const e = window.BroxDJE;
        e.open();
        await e.init();
        const sr = e.state().sr;
        const b = new AudioBuffer({ numberOfChannels: 2, length: sr * 10, sampleRate: sr });
        for (let k = 0; k < 2; k++) {
          const x = b.getChannelData(k);
          for (let i = 0; i < x.length; i++) x[i] = 0.1 * Math.sin((2 * Math.PI * 1000 * i) / sr);
        }
        await e.load('A', { buffer: b, fileId: 'a' });
        e.mixer({ ch: 'A', pfl: true });
        e.play('A', true);
        // The empty id is the system's default output: the room's.
        e.phones({ mode: 'device', deviceId: '', level: 1, mix: 0 });
        const unchosen = { phones: e.state().phones, stream: !!window.__phones };
        e.phones({ deviceId: 'phones-1' });
        e.partyGain(0);
        await new Promise((ok) => setTimeout(ok, 50));
        const { ctx, dest } = window.__phones;
        const an = ctx.createAnalyser();
        an.fftSize = 2048;
        ctx.createMediaStreamSource(dest.stream).connect(an);
        const buf = new Float32Array(2048);
        let rms = 0;
        // The level rises over the cue's own ramp: read until it settles near the tone's.
        for (let i = 0; i < 100 && Math.abs(rms - 0.1 * Math.SQRT1_2) > 0.003; i++) {
          await new Promise((ok) => setTimeout(ok, 50));
          an.getFloatTimeDomainData(buf);
          rms = Math.sqrt(buf.reduce((s, v) => s + v * v, 0) / buf.length);
        }
        return { rms, phones: e.state().phones, unchosen };
      });
      assert.deepEqual([got.unchosen.phones.ok, got.unchosen.phones.why, got.unchosen.stream], [false, 'pending', false]);
      assert.deepEqual([got.phones.ok, got.phones.why], [true, '']);
      assert.ok(Math.abs(got.rms - 0.1 * Math.SQRT1_2) < 0.005, 'the headphones play at ' + got.rms);
    } finally {
      await q.close();
    }
  });

  describe('the page\'s own engine', () => {
    // Both decks loaded on the page's engine, opened and closed, on the page's stopped clock.
    const closedWithTwoDecks = async () => {
      const q = await suite.open({ before: helpers, clock: true });
      const loaded = await q.page.evaluate(async () => {
        const e = window.BroxDJE;
        e.open();
        await e.init();
        const sr = e.state().sr;
        const buffer = __dj.tone(null, 1, [[440, 0.1]], sr);
        const a = await e.load('A', { buffer, fileId: 'a' });
        const b = await e.load('B', { buffer, fileId: 'b' });
        window.__logs = [];
        e.onEvent((x) => x.type === 'log' && window.__logs.push(x.line));
        e.close();
        return [a.ok, b.ok];
      });
      assert.deepEqual(loaded, [true, true]);
      return q;
    };
    const decksLoaded = (q) => q.page.evaluate(() => window.BroxDJE.state().decks.map((d) => d.loaded));

    test('closed and opened within 60 s it keeps both decks', async () => {
      const q = await closedWithTwoDecks();
      try {
        await q.page.clock.runFor(59000);
        await q.page.evaluate(() => window.BroxDJE.open());
        await q.page.clock.runFor(5000);
        assert.deepEqual(await decksLoaded(q), [true, true]);
        assert.equal(await q.page.evaluate(() => window.BroxDJE.state().ready), true);
      } finally {
        await q.close();
      }
    });

    test('closed for 60 s it lets both decks go', async () => {
      const q = await closedWithTwoDecks();
      try {
        await q.page.clock.runFor(60500);
        assert.deepEqual(await decksLoaded(q), [false, false]);
        assert.deepEqual(await q.page.evaluate(() => window.__logs), ['🎛 the console\'s sound is off (closed 60 s)']);
      } finally {
        await q.close();
      }
    });
  });

  describe('the guide', () => {
    let other;
    before(async () => {
      other = await serve();
    });
    after(async () => {
      await other?.close();
    });
    // The guide in a frame of a page of `parent`; answers the messages that page received after
    // Esc was pressed in the frame.
    const escIn = async (parent) => {
      const q = await suite.open();
      try {
        const guide = new URL('/djguide.html', q.page.url()).href;
        // Another origin (the same address on another port): the guide itself, framing the guide.
        if (parent === 'other') await q.page.goto(other.url + '/djguide.html');
        await q.page.evaluate((src) => new Promise((ok) => {
          window.__got = [];
          window.addEventListener('message', (e) => window.__got.push({ data: e.data, origin: e.origin }));
          const f = document.createElement('iframe');
          f.sandbox = 'allow-scripts allow-same-origin';
          f.src = src;
          f.style = 'position: fixed; inset: 0; width: 100%; height: 100%; z-index: 2147483647';
          f.onload = ok;
          document.body.appendChild(f);
        }), guide);
        const frame = q.page.frames().find((f) => f.url() === guide);
        await frame.locator('h1').click();
        await q.page.keyboard.press('Escape');
        await q.page.waitForTimeout(300);
        return { got: await q.page.evaluate(() => window.__got), origin: new URL(guide).origin };
      } finally {
        await q.close();
      }
    };

    test('Esc inside the console\'s frame posts "brox-djguide-close" to its own origin', async () => {
      const { got, origin } = await escIn('same');
      assert.deepEqual(got, [{ data: 'brox-djguide-close', origin }]);
    });

    test('a parent of another origin is told nothing', async () => {
      const { got } = await escIn('other');
      assert.deepEqual(got, []);
    });

  });
});
