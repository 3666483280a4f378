// The karaoke voice in the main page where no real time is read: the failures a person meets when
// the microphone is refused or never answers, on the page's stopped clock; the capture tap's
// blocks across a gap and a resampled rate on an offline context; and the page's clock map by
// scripted probe answers on the stopped clock. Beside the parallel tier these read the same.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { voiceSuite } from './voice_fixture.mjs';

const voicePage = voiceSuite();

describe('the singer\'s microphone', () => {
  // A request that gets refused, or never answers, closes the microphone with the words a
  // person reads; the page host's own refusal by the system is told apart from the app's.
  const REFUSALS = [
    { name: 'NotAllowedError', message: 'Permission denied by System', code: 'perm', why: 'permission refused by the system' },
    { name: 'NotAllowedError', message: 'Permission denied', code: 'other', why: 'permission refused (the app\'s microphone permission is closed)' },
    { name: 'NotReadableError', message: 'Could not start audio source', code: 'busy', why: 'the microphone is in use by another app' },
    { name: null, code: 'other', why: 'the microphone did not answer' },
  ];
  for (const r of REFUSALS) {
    test('a microphone ' + (r.name ? 'refused with ' + r.name + ' "' + r.message + '"' : 'that never answers') + ' fails as ' + r.code, async () => {
      const p = await voicePage({
        clock: true,
        before: `() => { navigator.mediaDevices.getUserMedia = () => ${r.name
          ? `Promise.reject(new DOMException(${JSON.stringify(r.message)}, ${JSON.stringify(r.name)}))`
          : 'new Promise(() => {})'}; }`,
      });
      await p.rx({ m: 'voiceMic', on: true });
      await p.page.clock.runFor(r.name ? 10 : 14900);
      if (!r.name) {
        assert.deepEqual(await p.sentNamed('micFailed'), [], 'not before 15 s');
        await p.page.clock.runFor(200);
      }
      const failed = (await p.sentNamed('micFailed')).map((m) => m.why);
      assert.deepEqual(failed, [r.why]);
      assert.deepEqual((await p.events()).map((e) => [e.type, e.code, e.why]), [['micFailed', r.code, r.why]]);
      assert.deepEqual(await p.voice(() => window.broxVoice.micState), { on: false, live: false, code: r.code, why: r.why });
      await p.close();
    });
  }
});

describe('the capture tap', () => {
  // An offline context renders a steady tone into the tap, with its source taken away for a
  // stretch: no block may span the gap, and the block being built when it came is dropped.
  for (const rate of [16000, 44100]) {
    test('a gap in the quanta drops the block being built, at ' + rate + ' Hz', async () => {
      const p = await voicePage({ answer: false });
      const got = await p.voice(async (sr) => {
        const c = new OfflineAudioContext(1, Math.round(sr * 1.2), sr);
        await c.audioWorklet.addModule('/karaoke/voice-worklet.js');
        const tap = new AudioWorkletNode(c, 'brox-voice-tap', {
          numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1], processorOptions: { outRate: 16000, block: 320 },
        });
        const blocks = [];
        tap.port.onmessage = (ev) => blocks.push({ f: ev.data.f, pcm: Array.from(ev.data.pcm) });
        const osc = c.createOscillator();
        osc.frequency.value = 440;
        const g = c.createGain();
        g.gain.value = 0.5;
        osc.connect(g);
        g.connect(tap);
        tap.connect(c.destination);
        osc.start();
        const q = 128 / sr;
        const from = Math.round(0.505 / q) * q;
        const to = Math.round(0.6 / q) * q;
        c.suspend(from).then(() => { g.disconnect(); c.resume(); });
        c.suspend(to).then(() => { g.connect(tap); c.resume(); });
        await c.startRendering();
        await new Promise((ok) => setTimeout(ok, 200));
        return { blocks, from: from * sr, to: to * sr };
      }, rate);
      const step = rate / 16000; // context frames per output sample
      const span = (b) => [b.f, b.f + 320 * step];
      const before = got.blocks.filter((b) => b.f < got.from);
      const after = got.blocks.filter((b) => b.f >= got.from);
      assert.ok(before.length >= 24 && after.length >= 25, before.length + ' before, ' + after.length + ' after');
      for (const b of got.blocks) {
        const [a, z] = span(b);
        assert.ok(z <= got.from + step || a >= got.to, 'block ' + a + '..' + z + ' across the gap ' + got.from + '..' + got.to);
        assert.equal(b.pcm.length, 320);
      }
      // The stretches either side are whole: the blocks follow one another exactly.
      for (const part of [before, after]) {
        for (let i = 1; i < part.length; i++) assert.ok(Math.abs(part[i].f - part[i - 1].f - 320 * step) < 1e-6);
      }
      // The block that was being built when the gap came is not sent.
      assert.ok(got.from - span(before[before.length - 1])[1] >= 0 && got.from - span(before[before.length - 1])[1] < 320 * step);
      if (rate !== 16000) assert.ok(got.blocks.some((b) => !Number.isInteger(b.f)), 'a resampled block lies between frames');
      // The tone keeps its level through the tap (unity gain at low frequencies).
      const mid = after[10].pcm;
      const peak = Math.max(...mid.map(Math.abs)) / 32767;
      assert.ok(Math.abs(peak - 0.5) < 0.02, 'peak ' + peak);
      await p.close();
    });
  }
});

describe('the page\'s party clock', () => {
  // Each probe is answered after the given round trip (ms) by a native clock 5000 ms ahead of
  // the page's; the stopped page clock makes the round trips exact.
  const CASES = [
    { rtts: [], mapped: false, bridge: 4 },
    { rtts: [250], mapped: false, bridge: 4 },
    { rtts: [3, 4, 250], mapped: true, bridge: 40 },
    { rtts: [3, 4, 40], mapped: true, bridge: 20 },
  ];
  for (const c of CASES) {
    test('answers after ' + (c.rtts.join(', ') || 'no') + ' ms give a bridge time of ' + c.bridge + ' ms' + (c.mapped ? '' : ' and no map'), async () => {
      const p = await voicePage({ answer: false, clock: true });
      await p.rx({ m: 'karaoke', state: { on: true } });
      for (const rtt of c.rtts) {
        const probe = (await p.sentNamed('clockProbe')).pop();
        await p.page.clock.runFor(rtt);
        await p.rx({ m: 'clock', p: probe.p, g: probe.p + rtt / 2 + 5000, off: 0, q: 1, ready: true, v: 1 });
        // On to the instant the next probe of the burst (every 120 ms) goes.
        await p.page.clock.runFor((120 - (rtt % 120)) % 120);
      }
      const clock = await p.voice(() => window.broxVoice._test.clock());
      assert.equal(clock.mapped, c.mapped);
      assert.equal(clock.bridgeMs, c.bridge);
      assert.deepEqual(clock.rtts, c.rtts);
      if (c.mapped) assert.ok(Math.abs(clock.pageToNative - 5000) < 1e-6, 'map ' + clock.pageToNative);
      await p.close();
    });
  }

  test('probes 12 times 120 ms apart, then once a second, while karaoke is on', async () => {
    const p = await voicePage({ answer: false, clock: true });
    await p.rx({ m: 'karaoke', state: { on: true } });
    await p.page.clock.runFor(12 * 120 + 3000);
    const at = (await p.sentNamed('clockProbe')).map((m) => m.p);
    const gaps = at.slice(1).map((t, i) => Math.round(t - at[i]));
    assert.deepEqual(gaps, [...new Array(11).fill(120), 1000, 1000, 1000]);
    await p.rx({ m: 'karaoke', state: { on: false } });
    await p.clearSent();
    await p.page.clock.runFor(3000);
    assert.deepEqual(await p.sentNamed('clockProbe'), []);
    await p.close();
  });
});
