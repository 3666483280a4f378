// The console's deck processor (brox-dj-deck) rendered by an offline context at 48 kHz in
// Chromium. Its track says where it is: the left channel counts the track's frames (a sawtooth of
// 65,536 frames) and the right one is a 440 Hz tone, so the place heard at every output frame is
// read off the left channel, and the pitch off the right.
import { before, after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from '../harness.mjs';

const SR = 48000;
const XF = 240; // the 5 ms crossfade of a jump
const SAW = 65536;

// What the left channel says at track frame x, and the frame a left sample says (mod SAW).
const valueAt = (x) => ((((x % SAW) + SAW) % SAW) - 32768) / 32768;
const placeOf = (v) => v * 32768 + 32768;
// How far place a is from b, on the sawtooth's circle.
const apart = (a, b) => ((((a - b + SAW / 2) % SAW) + SAW) % SAW) - SAW / 2;
const fade = (k, n = XF) => (k >= n ? 1 : 0.5 - 0.5 * Math.cos((Math.PI * k) / n));

// Runs the deck in the page for `frames`: each step's words are posted while the render stands
// at its frame (a multiple of 128; words with "at" wait in the deck's queue for their frame). A
// "load" word with `frames` is given the counting track; `bad` puts one sample in a float copy.
async function render(page, frames, steps) {
  return page.evaluate(async ({ frames, steps, SR }) => {
    const c = new OfflineAudioContext(2, frames, SR);
    await c.audioWorklet.addModule('/dj/djdeck-worklet.js');
    const node = new AudioWorkletNode(c, 'brox-dj-deck', {
      numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2], processorOptions: { deck: 1 },
    });
    node.connect(c.destination);
    const reps = [];
    const waiting = new Map();
    node.port.onmessage = (e) => {
      if (e.data.t === 'rep') reps.push({ ...e.data });
      else if (e.data.t === 'pong') waiting.get(e.data.id)();
    };
    let ids = 0;
    const ping = () => new Promise((ok) => {
      waiting.set(++ids, ok);
      node.port.postMessage({ t: 'ping', id: ids });
    });
    const post = async (words) => {
      for (const w of words) {
        if (w.t !== 'load') {
          node.port.postMessage(w);
          continue;
        }
        const pcm = w.bad ? new Float32Array(2 * w.frames) : new Int16Array(2 * w.frames);
        for (let i = 0; i < w.frames; i++) {
          pcm[2 * i] = (i & 0xffff) - 32768;
          pcm[2 * i + 1] = Math.round(16384 * Math.sin((2 * Math.PI * 440 * i) / SR));
        }
        if (w.bad) pcm[2 * w.bad.frame] = Number(w.bad.value);
        node.port.postMessage({ t: 'load', frames: w.frames, gen: 1, pcm }, [pcm.buffer]);
      }
      await ping();
    };
    for (const s of steps) {
      if (s.frame > 0) c.suspend(s.frame / SR).then(async () => { await post(s.words); c.resume(); });
    }
    await post(steps.filter((s) => !s.frame).flatMap((s) => s.words));
    const out = await c.startRendering();
    await ping();
    node.port.postMessage({ t: 'stop' });
    return { left: Array.from(out.getChannelData(0)), right: Array.from(out.getChannelData(1)), reps };
  }, { frames, steps, SR });
}

const TRACK = { t: 'load', frames: 4 * SR };
// The deck playing the counting track from `from` at frame 0 (its sound rises over 240 frames).
const playing = (from, ...more) => [TRACK, { t: 'seek', pos: from }, ...more, { t: 'play', on: true }];

// Asserts the left channel says `place(f)` for every frame f in [from, to).
function hears(got, from, to, place, what) {
  for (let f = from; f < to; f++) {
    const d = apart(placeOf(got.left[f]), place(f));
    assert.ok(Math.abs(d) < 0.05, `${what}: frame ${f} heard ${placeOf(got.left[f])}, not ${place(f)}`);
  }
}

// Asserts the left channel is `mix(f)` (a sum of weighted places) for every frame in [from, to).
function mixes(got, from, to, mix, what, tolerance = 2e-6) {
  for (let f = from; f < to; f++) {
    const want = mix(f).reduce((s, [w, x]) => s + w * valueAt(x), 0);
    assert.ok(Math.abs(got.left[f] - want) < tolerance, `${what}: frame ${f} is ${got.left[f]}, not ${want}`);
  }
}

// The frequency of the right channel over [from, to), from its rising zero crossings.
function frequency(x, from, to) {
  const ups = [];
  for (let i = from + 1; i < to; i++) if (x[i - 1] < 0 && x[i] >= 0) ups.push(i - 1 + x[i - 1] / (x[i - 1] - x[i]));
  return ((ups.length - 1) * SR) / (ups[ups.length - 1] - ups[0]);
}

describe('the deck worklet', () => {
  const suite = pageSuite();
  let p;
  before(async () => {
    p = await suite.open();
  });
  after(async () => {
    await p?.close();
  });

  test('a seek for a frame 1,000 ahead lands on that frame with a 240-frame crossfade', async () => {
    const at = 3968 + 1000;
    const got = await render(p.page, 8192, [
      { frame: 0, words: playing(1000) },
      { frame: 3968, words: [{ t: 'seek', pos: 30000, at }] },
    ]);
    hears(got, XF, at, (f) => 1000 + f, 'before');
    mixes(got, at, at + XF, (f) => [[1 - fade(f - at), 1000 + f], [fade(f - at), 30000 + f - at]], 'the crossfade');
    hears(got, at + XF, 8192, (f) => 30000 + f - at, 'after');
  });

  test('two jumps 96 frames apart leave two ghosts, each fading its whole 240 frames', async () => {
    const got = await render(p.page, 8192, [{
      frame: 0,
      words: playing(1000, { t: 'seek', pos: 20000, at: 4000 }, { t: 'seek', pos: 40000, at: 4096 }),
    }]);
    const first = (f) => [[1 - fade(f - 4000), 1000 + f]];
    hears(got, XF, 4000, (f) => 1000 + f, 'before');
    mixes(got, 4000, 4096, (f) => [...first(f), [fade(f - 4000), 20000 + f - 4000]], 'the first fade');
    // The second ghost starts from the sound as it was heard (the first fade 96 frames in) and
    // the first one fades on under it to its end.
    mixes(got, 4096, 4096 + XF, (f) => [
      ...first(f),
      [(1 - fade(f - 4096)) * fade(96), 20000 + f - 4000],
      [fade(f - 4000) * fade(f - 4096), 40000 + f - 4096],
    ], 'both fades');
    hears(got, 4096 + XF, 8192, (f) => 40000 + f - 4096, 'after');
  });

  for (const c of [{ len: 31, held: false }, { len: 33, held: true }]) {
    test(`a loop of ${c.len} frames is ${c.held ? 'played' : 'refused'}`, async () => {
      const got = await render(p.page, 9600, [{
        frame: 0, words: playing(1000, { t: 'loop', set: { in: 5000, out: 5000 + c.len }, on: true }),
      }]);
      assert.equal(got.reps.at(-1).lp, c.held);
      if (!c.held) {
        hears(got, XF, 9600, (f) => 1000 + f, 'no loop');
        return;
      }
      // Every frame heard lies in the loop or in the short crossfade of a wrap beside it.
      for (let f = 600; f < 9600; f++) {
        const x = placeOf(got.left[f]);
        assert.ok(x > 5000 - 20 && x < 5000 + c.len + 20, `frame ${f} heard ${x}`);
      }
    });
  }

  test('a hand going back and forth across a loop\'s seam wraps only where it crosses', async () => {
    // The loop as heard, [in − 3 ms, out − 3 ms), lies across the sawtooth's zero, so the left
    // channel is below zero after the seam and above it before: each wrap is one change of sign,
    // however quiet the platter held still.
    const lin = 32768 - 2400 + 144;
    const steps = [{ frame: 0, words: playing(33500, { t: 'loop', set: { in: lin, out: lin + 4800 }, on: true }) }];
    const hand = [{ touch: true }, { d: 600 }, { d: -600 }, { d: 600 }, { d: -600 }];
    hand.forEach((w, i) => steps[0].words.push({ t: 'jog', at: 1200 + 4800 * i, ...w }));
    const got = await render(p.page, 1200 + 4800 * 5, steps);
    let signs = 0;
    let last = 1;
    for (const v of got.left) {
      if (v === 0) continue;
      if (Math.sign(v) !== last) signs++;
      last = Math.sign(v);
    }
    assert.equal(signs, 4);
    assert.equal(got.reps.at(-1).mode, 2, 'still under the hand');
  });

  describe('a scratch let go', () => {
    // The hand scratches forward at half speed for 2 s from frame 4800 and lets go at `off`.
    const off = 4800 + 2 * SR;
    const scratch = (slip) => {
      const words = playing(1000, { t: 'slip', on: slip }, { t: 'jog', touch: true, at: 4800 });
      for (let at = 4800 + 128; at < off; at += 128) words.push({ t: 'jog', d: 64, at });
      words.push({ t: 'jog', touch: false, at: off });
      return render(p.page, off + 12000, [{ frame: 0, words }]);
    };

    // Where the hand was when it let go, and how fast it moved.
    const letGo = (got) => {
      const hand = placeOf(got.left[off]);
      const v = hand - placeOf(got.left[off - 1]);
      assert.ok(Math.abs(v - 0.5) < 0.1, 'the hand moved at ' + v);
      return { hand, v };
    };

    test('with slip on the sound goes back to where the base is, 2 s on, with a 5 ms crossfade', async () => {
      const got = await scratch(true);
      const { hand, v } = letGo(got);
      assert.ok(Math.abs(apart(hand, 1000 + off)) > 10000, 'the hand was far from the base');
      // The hand's sound fades out along its last speed (read off two frames, to a few
      // thousandths of a frame a frame) while the base fades in.
      mixes(got, off, off + XF, (f) => [[1 - fade(f - off), hand + v * (f - off)], [fade(f - off), 1000 + f]], 'the return', 1e-4);
      hears(got, off + XF, off + 12000, (f) => 1000 + f, 'the base');
    });

    test('with slip off a 120 ms motor brings the platter to speed and the base goes on from there', async () => {
      const got = await scratch(false);
      const { hand, v } = letGo(got);
      const speed = (f) => apart(placeOf(got.left[f + 1]), placeOf(got.left[f]));
      // The motor: from the hand's speed to full speed, linearly over 5,760 frames.
      for (const k of [1000, 2880, 5000]) {
        const want = v + ((1 - v) * (k + 1)) / 5760;
        assert.ok(Math.abs(speed(off + k) - want) < 0.01, `${k} frames in the platter turns at ${speed(off + k)}, not ${want}`);
      }
      const end = off + 5760;
      const there = hand + 5760 * v + ((1 - v) * 5761) / 2;
      assert.ok(Math.abs(apart(placeOf(got.left[end]), there)) < 2, `after the motor ${placeOf(got.left[end])}, not ${there}`);
      hears(got, end, off + 12000, (f) => placeOf(got.left[end]) + f - end, 'the base from there');
      const rep = got.reps.at(-1);
      assert.equal(rep.mode, 0);
      assert.ok(Math.abs(apart(rep.p, placeOf(got.left[end]) + rep.f - end)) < 0.05, 'the base is where it is heard');
    });
  });

  for (const slip of [false, true]) {
    test(`a 1 s spin ${slip ? 'with slip plays on at the base' : 'without slip ends paused where it spun back'}`, async () => {
      const start = 9600;
      const endAt = start + SR;
      const again = 488 * 128; // 100 ms after the spin, on a block's edge
      const got = await render(p.page, again + 4800, [
        { frame: 0, words: playing(60000, { t: 'slip', on: slip }, { t: 'spin', frames: SR, at: start }) },
        { frame: again, words: [{ t: 'play', on: true }] },
      ]);
      if (slip) {
        hears(got, endAt + XF, again + 4800, (f) => 60000 + f, 'the base');
        return;
      }
      const rep = got.reps.find((r) => r.f > endAt && r.f <= again);
      assert.equal(rep.playing, false);
      const back = rep.b0;
      // Twice backwards, slowing to a stop over the second: about a second of track back.
      assert.ok(back > 60000 + start - SR && back < 60000 + start - 0.9 * SR, 'spun back to ' + back);
      for (let f = endAt + XF + 1; f < again; f++) assert.equal(got.left[f], 0, 'silent while paused, frame ' + f);
      hears(got, again + XF, again + 4800, (f) => back + f - again, 'played again from there');
    });
  }

  const LOCKS = [
    { name: '100.05 % with key lock plays without stretching', lock: true, rate: 1.0005, ws: false, hz: 440 * 1.0005 },
    { name: '101 % with key lock stretches and keeps the tone', lock: true, rate: 1.01, ws: true, hz: 440 },
    { name: '101 % without key lock raises the tone', lock: false, rate: 1.01, ws: false, hz: 440 * 1.01 },
  ];
  for (const c of LOCKS) {
    test(c.name, async () => {
      const got = await render(p.page, SR, [{
        frame: 0, words: playing(12000, { t: 'keylock', on: c.lock }, { t: 'rate', rate: c.rate, nom: c.rate }),
      }]);
      assert.equal(got.reps.at(-1).ws, c.ws);
      const hz = frequency(got.right, 4800, SR);
      assert.ok(Math.abs(hz - c.hz) < 2, 'the tone is ' + hz + ' Hz');
      // The sound stays on the timeline: exactly when read straight, within the stretcher's
      // 12 ms reach (and a grain's drift) when stretched.
      const reach = c.ws ? 0.013 * SR : 0.05;
      for (let f = 4800; f < SR; f++) {
        const d = apart(placeOf(got.left[f]), 12000 + c.rate * f);
        assert.ok(Math.abs(d) < reach, `frame ${f} is ${d} frames off the timeline`);
      }
    });
  }

  for (const value of ['NaN', 'Infinity', '1e6']) {
    test(`a sample of ${value} comes out as 0 and the next frames follow the base`, async () => {
      const got = await render(p.page, 4800, [{ frame: 0, words: [{ ...TRACK, bad: { frame: 3000, value } }, { t: 'play', on: true }] }]);
      assert.equal(got.left[3000], 0);
      assert.ok(Math.abs(got.right[3000] * 32768 - Math.round(16384 * Math.sin((2 * Math.PI * 440 * 3000) / SR))) < 0.01);
      hears(got, XF, 3000, (f) => f, 'before');
      hears(got, 3001, 4800, (f) => f, 'after');
    });
  }

  // Three jumps queued for later, one without a tag; then the page takes some back.
  const CLEARS = [
    { clear: { tag: 'cue' }, heard: [20000, null, 40000] },
    { clear: {}, heard: [null, null, null] },
    { clear: { tag: 'other' }, heard: [20000, 30000, 40000] },
  ];
  for (const c of CLEARS) {
    test(`"clearQ" ${c.clear.tag ? 'with the tag "' + c.clear.tag + '"' : 'without a tag'} drops ${c.clear.tag === 'other' ? 'nothing else' : c.clear.tag ? 'only that tag' : 'every queued word'}`, async () => {
      const got = await render(p.page, 12800, [
        { frame: 0, words: playing(1000, { t: 'seek', pos: 20000, at: 3000 }, { t: 'seek', pos: 30000, at: 6000, tag: 'cue' }, { t: 'seek', pos: 40000, at: 9000, tag: 'hot' }) },
        { frame: 1280, words: [{ t: 'clearQ', ...c.clear }] },
      ]);
      let want = (f) => 1000 + f;
      [3000, 6000, 9000].forEach((at, i) => {
        const from = want;
        want = c.heard[i] === null ? from : (f) => c.heard[i] + f - at;
        hears(got, at - 500, at, from, 'before ' + at);
        hears(got, at + XF, at + 500, want, 'after ' + at);
      });
    });
  }

  test('with no track about 30 reports come every second', async () => {
    const got = await render(p.page, 2 * SR, [{ frame: 0, words: [] }]);
    assert.ok(got.reps.length >= 59 && got.reps.length <= 61, got.reps.length + ' reports in 2 s');
    for (const r of got.reps) {
      assert.equal(r.deck, 1);
      assert.equal(r.frames, 0);
      assert.equal(r.f % 128, 0);
    }
    assert.ok(got.left.every((v) => v === 0));
  });
});
