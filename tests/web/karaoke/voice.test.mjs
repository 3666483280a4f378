// The karaoke voice in the main page (voice.js and its processors): the singer's microphone heard
// through Chromium's fake capture playing a WAV of clicks, the track reader's blocks on real
// timers, the mic check's take and playback, and the speaker's placing of the listener's chunks,
// read off the renderer's own counters and heard on a sound server's sink. What reads no real
// time (the microphone's failures, the capture tap, the clock map) is voice_offline.test.mjs.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { party, untilPage } from '../harness.mjs';
import { launchStage } from '../player_site.mjs';
import { RATE as PULSE_RATE, recordTimed, startPulse } from '../pulse.mjs';
import { CLICK_MS, voiceSuite } from './voice_fixture.mjs';

const voicePage = voiceSuite();

// The 16-bit samples of a "voiceIn" block.
function pcmOf(m) {
  const b = Buffer.from(m.pcm, 'base64');
  const out = new Int16Array(b.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = b.readInt16LE(2 * i);
  return out;
}

// The party instant of every click in the blocks: where a quiet stretch gives way to a loud one.
function clickInstants(blocks) {
  const at = [];
  let quietFor = Infinity;
  for (const m of blocks) {
    const pcm = pcmOf(m);
    for (let i = 0; i < pcm.length; i++) {
      if (Math.abs(pcm[i]) > 8000) {
        if (quietFor > 1600) at.push(m.at + i / 16);
        quietFor = 0;
      } else {
        quietFor++;
      }
    }
  }
  return at;
}

const voiceIns = async (p) => (await p.sentNamed('voiceIn'));

// A browser that cannot read a track's frames: the capture goes through an audio context.
const NO_READER = () => {
  delete window.MediaStreamTrackProcessor;
};

describe('the singer\'s microphone', () => {
  // Chromium's fake microphone plays the 48 kHz file as a 44.1 kHz track, read frame by frame and
  // resampled; where the browser cannot read a track's frames, a capture context takes it, at
  // the rate a knob asks for.
  for (const rate of [0, 48000, 44100]) {
    test('clicks reach the native side as 20 ms blocks stamped at their party instants' + (rate ? ' from a ' + rate + ' Hz context' : ''), async () => {
      const p = await voicePage({ before: rate ? NO_READER : undefined });
      if (rate) await p.voice((r) => window.broxVoice._test.set('captureRate', r), rate);
      await p.rx({ m: 'voiceMic', on: true });
      const fracs = [];
      for (let i = 0; i < 30; i++) {
        await p.page.waitForTimeout(100);
        fracs.push(await p.voice(() => window.broxVoice._test.mic().lastF));
      }
      const mic = await p.voice(() => window.broxVoice._test.mic());
      await p.rx({ m: 'voiceMic', on: false });
      const blocks = (await voiceIns(p)).filter((m) => m.at !== null);
      assert.ok(blocks.length >= 100, 'blocks with a time: ' + blocks.length);
      assert.equal(mic.from, rate ? 'context' : 'track');
      if (rate) assert.equal(mic.rate, rate, 'the capture context runs at the knob\'s rate');
      // Chromium's fake microphone stamps each 10 ms frame with the instant it hands it over, not
      // the instant of its first sample: a block's last frame may come up to 10 ms early by it.
      const early = rate ? 1 : 11;
      for (const m of blocks) {
        assert.equal(m.rate, 16000);
        assert.equal(Buffer.from(m.pcm, 'base64').length, 640);
        // A block is sent only once its last sample was captured, and not long after.
        assert.ok(m.at + 20 <= m.__t + early && m.at > m.__t - 250, 'block at ' + m.at + ' sent at ' + m.__t);
      }
      // The capture context's first output timestamps are rough: the stamps settle within 0.5 s.
      const settled = blocks.slice(25);
      const steps = settled.slice(1).map((m, i) => m.at - settled[i].at);
      // Consecutive blocks are 20 ms apart on the party clock, within the output timestamps'
      // jitter (a block lost to a gap leaves a whole step of its own); the clicks keep the file's
      // spacing. Chromium's fake capture itself now and then leaves 10 ms of silence on a busy
      // machine, which moves what follows: a few outliers are its, not the stamps'.
      const off = steps.map((step) => Math.abs(step - 20 * Math.max(1, Math.round(step / 20))));
      assert.ok(off.filter((x) => x > 2).length <= steps.length / 10 && off.every((x) => x <= 10),
        'steps ' + steps.map(Math.round).join(' '));
      const clicks = clickInstants(blocks);
      assert.ok(clicks.length >= 8, 'clicks heard: ' + clicks.length);
      const gaps = clicks.slice(1).map((t, i) => t - clicks[i]);
      const spaced = gaps.filter((g) => Math.abs(g - CLICK_MS * Math.max(1, Math.round(g / CLICK_MS))) <= 5);
      assert.ok(spaced.length >= gaps.length * 0.8, 'clicks ' + JSON.stringify(clicks.map(Math.round)));
      if (rate !== 48000) assert.ok(fracs.some((f) => f !== null && !Number.isInteger(f)), 'frames ' + fracs.join(' '));
      const sent = await p.sent();
      const from = rate ? ': context ' + rate + ' Hz' : ': the track\'s own frames';
      assert.ok(sent.some((m) => m.m === 'log' && m.line.startsWith('🎤 mic on') && m.line.includes(from) &&
        m.line.includes('echo cancellation false')),
        JSON.stringify(sent.filter((m) => m.m === 'log')));
      assert.ok(sent.some((m) => m.m === 'log' && /^🎤 mic off \(off\) after \d+ blocks$/.test(m.line)));
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }

  // The browser holds the samples a while between the track and an audio context, and no setting
  // says how long; here 60 ms more are put in front of every context. Each click's stamp is still
  // its capture instant, as a second reader of the track's own frames tells it.
  test('clicks are stamped within 5 ms of their capture however long the way into an audio context', async () => {
    const p = await voicePage({
      before: () => {
        window.__captured = [];
        const gum = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
        navigator.mediaDevices.getUserMedia = async (c) => {
          const stream = await gum(c);
          const reader = new MediaStreamTrackProcessor({ track: stream.getAudioTracks()[0].clone() }).readable.getReader();
          let quiet = Infinity;
          (async () => {
            for (;;) {
              const { value: d, done } = await reader.read();
              if (done) return;
              const b = new Float32Array(d.numberOfFrames);
              d.copyTo(b, { planeIndex: 0, format: 'f32-planar' });
              for (let i = 0; i < b.length; i++) {
                if (Math.abs(b[i]) > 0.25) {
                  if (quiet > d.sampleRate / 10) window.__captured.push(d.timestamp / 1000 + (i * 1000) / d.sampleRate);
                  quiet = 0;
                } else {
                  quiet++;
                }
              }
              d.close();
            }
          })();
          return stream;
        };
        const source = AudioContext.prototype.createMediaStreamSource;
        AudioContext.prototype.createMediaStreamSource = function (stream) {
          const s = source.call(this, stream);
          const late = this.createDelay(1);
          late.delayTime.value = 0.06;
          AudioNode.prototype.connect.call(s, late);
          s.connect = (...to) => late.connect(...to);
          return s;
        };
      },
    });
    await p.rx({ m: 'voiceMic', on: true });
    await p.page.waitForTimeout(4000);
    const captured = await p.voice(() => window.__captured);
    const clock = await p.voice(() => window.broxVoice._test.clock());
    await p.rx({ m: 'voiceMic', on: false });
    const blocks = (await voiceIns(p)).filter((m) => m.at !== null);
    const party = captured.map((t) => t + clock.pageToNative + clock.off);
    // The second reader was asked last: the clicks after its last are not in its list yet.
    const clicks = clickInstants(blocks).filter((c) => c <= party[party.length - 1] + 5);
    assert.ok(clicks.length >= 12, 'clicks heard: ' + clicks.length);
    const off = clicks.map((c) => party.reduce((best, t) => (Math.abs(c - t) < Math.abs(best) ? c - t : best), Infinity));
    assert.ok(off.every((d) => Math.abs(d) <= 5), 'stamp minus capture (ms): ' + off.map((d) => d.toFixed(1)).join(' '));
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});


// The worker that reads a track's frames, fed frames made in the page and handed over at set
// times. Each sample holds its own capture instant (page ms, modulo 100, over 200), so a block
// shows whether it is one stretch of time and whether its stamp is its first sample's instant.
describe('the track reader', () => {
  const run = (frames) => Array.from({ length: frames }, (_, k) => ({ at: 10 * k }));
  const CASES = [
    { name: 'frames lost from a run: no block spans the hole, and each is stamped at its first sample',
      frames: [...run(10), ...run(25).slice(13)], after: 130 },
    { name: 'a backlog handed over at the start: no block goes before the reads caught up',
      frames: run(40).map((f) => ({ ...f, due: Math.max(f.at + 10, 100) })), from: 60, by: 250 },
  ];
  for (const c of CASES) {
    test(c.name, async () => {
      const p = await voicePage({ answer: false });
      const got = await p.voice(async (frames) => {
        const w = new Worker('/karaoke/voice-worklet.js');
        const up = await new Promise((ok) => {
          w.onmessage = (ev) => ok(ev.data);
        });
        const shift = up.origin - performance.timeOrigin; // the worker's clock is the page's less this
        const start = performance.now() + 50;
        const blocks = [];
        w.onmessage = (ev) => blocks.push({ t: ev.data.t, pcm: Array.from(ev.data.pcm) });
        let k = 0;
        const readable = new ReadableStream({
          async pull(ctl) {
            if (k >= frames.length) {
              ctl.close();
              return;
            }
            const fr = frames[k++];
            const due = start + (fr.due ?? fr.at + 10);
            await new Promise((ok) => setTimeout(ok, Math.max(0, due - performance.now())));
            const timestamp = Math.round((start + fr.at - shift) * 1000);
            const at = timestamp / 1000 + shift;
            const data = new Float32Array(160);
            for (let i = 0; i < 160; i++) data[i] = ((at + i / 16) % 100) / 200;
            ctl.enqueue(new AudioData({ format: 'f32-planar', sampleRate: 16000, numberOfFrames: 160, numberOfChannels: 1, timestamp, data }));
          },
        }, { highWaterMark: 0 });
        w.postMessage({ readable, origin: performance.timeOrigin, outRate: 16000, block: 320 }, [readable]);
        await new Promise((ok) => setTimeout(ok, 50 + (frames[frames.length - 1].due ?? frames[frames.length - 1].at + 10) + 200));
        w.terminate();
        return { start, blocks };
      }, c.frames);
      const { start, blocks } = got;
      assert.ok(blocks.length >= 4, 'blocks: ' + blocks.length);
      const held = (v) => (v / 32767) * 200; // a sample's instant, modulo 100
      const apart = (a, b) => Math.abs(((a - b + 150) % 100) - 50);
      for (const b of blocks) {
        b.pcm.forEach((v, i) => assert.ok(apart(held(v), (b.t + i / 16) % 100) < 0.05,
          'block at ' + (b.t - start).toFixed(2) + ': sample ' + i + ' captured at ' + held(v).toFixed(2) + ' (mod 100)'));
      }
      const at = blocks.map((b) => b.t - start);
      if (c.after) assert.ok(at.some((t) => t >= c.after), 'blocks at ' + at.map(Math.round).join(' '));
      if (c.from) assert.ok(at[0] >= c.from && at[0] <= c.by, 'blocks at ' + at.map(Math.round).join(' '));
      await p.close();
    });
  }
});

describe('the mic check', () => {
  test('keeps a take of at most 3 s and plays it once, over 250 ms after the sound', async () => {
    const p = await voicePage();
    await p.voice(() => window.broxVoice.testOpen());
    await untilPage(p, () => window.__sent.some((m) => m.m === 'micTestIn'), 10000);
    await p.voice(() => window.broxVoice.testRecord(true));
    await p.page.waitForTimeout(3600);
    assert.deepEqual((await p.voice(() => window.broxVoice._test.test())).take, { n: 48000, on: true });
    await p.voice(() => window.broxVoice.testRecord(false));
    await p.clearSent();
    await p.voice(() => window.broxVoice.testPlay());
    await untilPage(p, () => window.__sent.filter((m) => m.m === 'micTestPlay').length >= 2, 10000);
    const plays = await p.sentNamed('micTestPlay');
    assert.deepEqual(plays.map((m) => m.on), [true, false]);
    const took = plays[1].__t - plays[0].__t;
    assert.ok(took >= 3000 + 250 - 20 && took < 3000 + 250 + 1000, 'the playback took ' + took + ' ms');
    assert.deepEqual((await p.events()).filter((e) => e.type === 'testPlay').map((e) => [e.on, e.n]),
      [[true, 48000], [false, 48000]]);
    // The blocks of the check go on as "micTestIn", 640 bytes each.
    const ins = await p.sentNamed('micTestIn');
    assert.ok(ins.length > 10 && ins.every((m) => m.rate === 16000 && Buffer.from(m.pcm, 'base64').length === 640));
    await p.voice(() => window.broxVoice.testClose('done'));
    assert.ok((await p.sentNamed('log')).some((m) => /^🎙 mic check let go of the microphone \(done\) after \d+ blocks$/.test(m.line)));
    await p.close();
  });

  test('refuses a second capture while the singer\'s microphone is open', async () => {
    const p = await voicePage();
    await p.rx({ m: 'voiceMic', on: true });
    await untilPage(p, () => window.__sent.some((m) => m.m === 'voiceIn'), 10000);
    assert.equal(await p.voice(() => window.broxVoice.testOpen()), false);
    await p.page.waitForTimeout(300);
    assert.deepEqual(await p.sentNamed('micTestIn'), []);
    assert.ok((await p.sentNamed('log')).some((m) => m.line === '🎙 mic check: the singer\'s microphone is open — no second capture'));
    assert.equal((await p.voice(() => window.broxVoice._test.test())).on, false);
    await p.close();
  });
});


describe('the speaker', () => {
  // A page whose clock map is the page's own clock, with a renderer made by a first chunk.
  async function speaker() {
    const p = await voicePage();
    await p.rx({ m: 'karaoke', state: { on: true } });
    await untilPage(p, () => window.broxVoice._test.clock().mapped, 5000);
    await p.rx({ m: 'voiceChunk', seq: 0, restart: true, at: 0, rate: 16000, n: 160, pcm: '' });
    await untilPage(p, () => window.broxVoice._test.out().ready && window.broxVoice._test.out().state === 'running', 5000);
    return p;
  }
  // Hands the page chunks at party times relative to t0 = `lead` ms from now, all in one go:
  // each {seq, at (ms after t0), n, pcm, restart}; pcm defaults to 160 samples of a square wave.
  const feed = (p, list, lead = 150) => p.voice(({ list, lead }) => {
    const t0 = performance.now() + lead;
    const tone = btoa(String.fromCharCode(...new Uint8Array(new Int16Array(160).fill(16384).buffer)));
    for (const c of list) {
      window.brox.rx({ m: 'voiceChunk', seq: c.seq, restart: c.restart === true, at: t0 + c.at, rate: 16000,
        n: c.n ?? 160, pcm: c.pcm ?? tone });
    }
    return t0;
  }, { list, lead });
  // `count` contiguous 10 ms chunks from seq, the first placed afresh unless `restart` is false,
  // every later one `early` ms off the seam.
  const run = (seq, count, { early = 0, restart = true } = {}) =>
    Array.from({ length: count }, (_, k) => ({ seq: seq + k, at: k * 10 + (k ? early : 0), restart: restart && k === 0 }));
  // Feeds the list as `feed` does and reads the context frame at which party t0 + `probeMs` is
  // heard just before and just after: the page's map of its output wanders by a few ms, so only a
  // reading taken with the placing pins the frame the chunk had to go to.
  const feedAndProbe = (p, list, probeMs) => p.voice(({ list, probeMs }) => {
    const t0 = performance.now() + 150;
    const frame = () => window.broxVoice._test.frameFor(t0 + probeMs);
    const before = frame();
    const tone = btoa(String.fromCharCode(...new Uint8Array(new Int16Array(160).fill(16384).buffer)));
    for (const c of list) {
      window.brox.rx({ m: 'voiceChunk', seq: c.seq, restart: c.restart === true, at: t0 + c.at, rate: 16000,
        n: c.n ?? 160, pcm: c.pcm ?? tone });
    }
    const after = frame();
    return [Math.min(before, after), Math.max(before, after)];
  }, { list, probeMs });
  // Whether frame f lies within 16 frames (1 ms) of the frames [lo, hi] read around its placing.
  const near = (f, [lo, hi]) => f >= lo - 16 && f <= hi + 16;
  const out = (p) => p.voice(() => window.broxVoice._test.out());
  const stats = (p) => p.voice(() => window.broxVoice._test.outStats());

  test('a chunk is written at the context frame its party time is heard at', async () => {
    const p = await speaker();
    const want = await feedAndProbe(p, run(1, 1), 0);
    const st = await stats(p);
    assert.ok(near(st.lastF, want), 'written at ' + st.lastF + ', heard at ' + want);
    assert.equal(st.lastN, 160);
    assert.equal(st.late, 0);
    await p.close();
  });

  test('chunks early against the seam are trimmed one sample each; a step of 50 ms is placed afresh', async () => {
    const p = await speaker();
    await feed(p, run(10, 9, { early: 3 }));
    let o = await out(p);
    assert.equal(o.repeats, 8, JSON.stringify(o));
    assert.equal(o.resyncs, 0);
    assert.ok(o.win.length >= 3 && [...o.win].sort((a, b) => a - b)[o.win.length >> 1] > 32, 'window ' + o.win);
    const want = await feedAndProbe(p, run(30, 4, { early: 50 }), 3 * 10 + 50);
    o = await out(p);
    assert.equal(o.resyncs, 1, JSON.stringify(o));
    const st = await stats(p);
    assert.ok(near(st.lastF, want), 'the step is placed at ' + st.lastF + ', heard at ' + want);
    await p.close();
  });

  test('a chunk already past is dropped and counted, and reported once gathered', async () => {
    const p = await speaker();
    await p.clearSent();
    const t0 = await feed(p, run(1, 1), -10);
    await untilPage(p, () => window.__sent.some((m) => m.m === 'voiceUnderrun'), 3000);
    const under = await p.sentNamed('voiceUnderrun');
    assert.deepEqual(under.map((m) => m.n), [1]);
    assert.ok(under[0].__t - t0 >= 250 - 10, 'reported ' + (under[0].__t - t0) + ' ms after');
    const st = await stats(p);
    assert.equal(st.late, 1);
    assert.ok(st.lateSamples > 0 && st.lateSamples <= 160);
    await p.close();
  });

  // What a chunk's samples come to: its pcm, or n zeros when it has none.
  const SIZES = [
    { what: 'an empty pcm with n 160 plays 160 frames of silence', n: 160, pcm: '', written: 160 },
    { what: 'an empty pcm with n 0 posts nothing', n: 0, pcm: '', written: 0 },
    { what: 'an empty pcm with n 48001 posts nothing', n: 48001, pcm: '', written: 0 },
    { what: 'a one-sample chunk is never shortened', n: 1, pcm: 'AEA=', written: 1, late: 'seam' },
  ];
  for (const c of SIZES) {
    test(c.what, async () => {
      const p = await speaker();
      const before = await stats(p);
      if (c.late) {
        // Contiguous chunks 3 ms late against the seam would each lose a sample, but not the
        // only one they have.
        await feed(p, [{ seq: 40, at: 0, restart: true },
          ...Array.from({ length: 5 }, (_, k) => ({ seq: 41 + k, at: 7 + k / 16, n: 1, pcm: c.pcm }))]);
      } else {
        await feed(p, [{ seq: 1, at: 0, restart: true, n: c.n, pcm: c.pcm }]);
      }
      const st = await stats(p);
      const written = st.written - before.written - (c.late ? 160 : 0);
      assert.equal(written, c.late ? 5 * c.written : c.written);
      if (c.late) assert.equal((await out(p)).drops, 0);
      await p.close();
    });
  }

  test('"voiceStop" flushes and suspends; the next chunk resumes and is placed afresh', async () => {
    const p = await speaker();
    await feed(p, run(50, 3));
    await p.rx({ m: 'voiceStop' });
    await untilPage(p, () => window.broxVoice._test.out().state === 'suspended', 3000);
    const placed = (await out(p)).placed;
    await feed(p, run(53, 1, { restart: false }));
    await untilPage(p, () => window.broxVoice._test.out().state === 'running', 3000);
    assert.equal((await out(p)).placed, placed + 1);
    await p.close();
  });

  test('leaving the party ends the speaker but keeps the clock map', async () => {
    const p = await speaker();
    await p.rx(party({ role: 0 }));
    const o = await out(p);
    assert.equal(o.state, 'none');
    const clock = await p.voice(() => window.broxVoice._test.clock());
    assert.equal(clock.mapped, true);
    assert.deepEqual(clock.want, []);
    await p.close();
  });

  test('the lead is told at the first chunk and again only on a move of 5 ms or more', async () => {
    const p = await voicePage({ answer: false, clock: false });
    // The page answers the voice's next n probes rtt ms after it sent each (at once for 0), the
    // native clock being the page's; resolves once the last is answered. (Answered from the
    // test's side, the quick answers took 30 to 100 ms on two busy cores, as slow as the slow.)
    await p.voice(() => {
      const bridge = window.broxTestBridge;
      window.broxTestBridge = (text) => {
        bridge(text);
        const m = JSON.parse(text);
        const a = window.__answer;
        if (m.m !== 'clockProbe' || m.v !== 1 || !a || a.n === 0) return;
        const last = --a.n === 0;
        const reply = () => {
          window.brox.rx({ m: 'clock', p: m.p, g: m.p, off: 0, v: 1 });
          if (last) a.ok();
        };
        if (a.rtt > 0) setTimeout(reply, a.rtt);
        else queueMicrotask(reply);
      };
    });
    const answer = (n, rtt) => p.voice(({ n, rtt }) => new Promise((ok, fail) => {
      window.__answer = { n, rtt, ok };
      setTimeout(() => fail(new Error(`the voice sent fewer than ${n} clock probes in 8 s`)), 8000);
    }), { n, rtt });
    // Three quick answers map the clock and keep the bridge time small.
    const quick = answer(3, 0);
    await p.rx({ m: 'karaoke', state: { on: true } });
    await quick;
    await p.rx({ m: 'voiceChunk', seq: 0, restart: true, at: 0, rate: 16000, n: 160, pcm: '' });
    await untilPage(p, () => window.broxVoice._test.out().ready && window.broxVoice._test.out().state === 'running', 5000);
    await p.clearSent();
    await feed(p, run(1, 1));
    assert.equal((await p.sentNamed('voiceOutLatency')).length, 1, 'told at the first chunk');
    await feed(p, run(2, 30, { restart: false }));
    // The renderer's need moves a little from chunk to chunk; only a move of 5 ms is told.
    const moves = (await p.sentNamed('voiceOutLatency')).map((m) => m.ms);
    assert.ok(moves.length < 5, 'told ' + moves.join(' '));
    for (let i = 1; i < moves.length; i++) assert.ok(Math.abs(moves[i] - moves[i - 1]) >= 5, 'told ' + moves.join(' '));
    // Round trips of 70 ms widen the bridge time by far more than 5 ms.
    await answer(3, 70);
    await feed(p, run(100, 1));
    const all = (await p.sentNamed('voiceOutLatency')).map((m) => m.ms);
    assert.equal(all.length, moves.length + 1, 'told ' + all.join(' '));
    assert.ok(all[all.length - 1] - moves[moves.length - 1] >= 5, 'told ' + all.join(' '));
    await p.close();
  });
});

describe('the speaker heard on a sound server', () => {
  let pulse;
  let heardBrowser;
  before(async () => {
    pulse = startPulse(['room']);
    heardBrowser = await launchStage({ ...pulse.env, PULSE_SINK: 'room' });
  });
  after(async () => {
    await heardBrowser?.close();
    pulse?.stop();
  });

  // Plays the listener's stream for `ms` as the native side hands it over: a 10 ms chunk every
  // 10 ms, each `lead` ms before its party instant, every 25th opening with 1 ms of a loud square.
  // Gives the page instant each click should be heard at.
  const play = (p, ms, lead = 100) => p.voice(async ({ ms, lead }) => {
    const ck = window.broxVoice._test.clock();
    const partyNow = () => performance.now() + ck.pageToNative + ck.off;
    const click = new Int16Array(160);
    for (let i = 0; i < 16; i++) click[i] = i % 2 ? -26000 : 26000;
    const clickPcm = btoa(String.fromCharCode(...new Uint8Array(click.buffer)));
    const clicks = [];
    let seq = 0;
    const start = partyNow() + lead;
    const feeder = setInterval(() => {
      while (start + seq * 10 <= partyNow() + lead) {
        const at = start + seq * 10;
        const loud = seq % 25 === 5;
        window.brox.rx({ m: 'voiceChunk', seq, restart: seq === 0, at, rate: 16000, n: 160, pcm: loud ? clickPcm : '' });
        if (loud) clicks.push(at - ck.pageToNative - ck.off);
        seq++;
      }
    }, 5);
    await new Promise((ok) => setTimeout(ok, ms));
    clearInterval(feeder);
    return clicks;
  }, { ms, lead });

  // How late (ms) each click was heard, the recording placed on the page's clock; null: unheard.
  function heardLate({ x, zero }, shift, clicks) {
    const onsets = [];
    let quiet = Infinity;
    for (let i = 0; i < x.length; i++) {
      if (Math.abs(x[i]) > 0.25) {
        if (quiet > 0.1 * PULSE_RATE) onsets.push(zero + shift + (i / PULSE_RATE) * 1000);
        quiet = 0;
      } else {
        quiet++;
      }
    }
    return clicks.map((t) => {
      const h = onsets.find((o) => Math.abs(o - t) < 100);
      return h === undefined ? null : h - t;
    });
  }

  // From the first second on the clicks are heard within a few ms of their instants, through the
  // renderer's own resampling from 16 kHz to the sink's 50 kHz; the sound moves against the
  // timestamps by 1 to 2 ms now and then, which the page cannot see. Placed by one timestamp at a
  // time in a 16 kHz context, they came 10 to 30 ms late and took seconds to be trimmed to 3 to 5.
  test('each chunk is heard at its party instant from the first second', async () => {
    const p = await voicePage({ on: heardBrowser });
    try {
      await p.rx({ m: 'karaoke', state: { on: true } });
      await untilPage(p, () => window.broxVoice._test.clock().mapped, 5000);
      // The recorder joins the sink first: started with the speaker's stream, it left that
      // stream's timestamps 2 to 6 ms off the sound for the whole take.
      const stop = recordTimed(pulse, 'room');
      await p.page.waitForTimeout(500);
      const clicks = await play(p, 7000);
      const rec = await stop();
      const shift = performance.timeOrigin - (await p.voice(() => performance.timeOrigin));
      const late = heardLate(rec, shift, clicks);
      const shown = late.map((v) => (v === null ? '-' : v.toFixed(1))).join(' ');
      const judged = late.filter((v, i) => clicks[i] - clicks[0] >= 1000);
      const heard = judged.filter((v) => v !== null);
      assert.ok(heard.length >= judged.length - 1 && heard.length >= 20, 'clicks unheard: ' + shown);
      const sorted = [...heard].sort((a, b) => a - b);
      assert.ok(Math.abs(sorted[sorted.length >> 1]) <= 4, 'heard late by ' + shown + ' ms');
      assert.ok(heard.filter((v) => Math.abs(v) <= 6).length >= heard.length * 0.75, 'heard late by ' + shown + ' ms');
    } finally {
      await p.close();
    }
  });
});
