// The console's live deck (BroxDJLive inside BroxDJE) in Chromium: the output clock's fit on its
// own; the lock and the transitions on an engine of an offline context at 48 kHz where a render
// shows them; and the page's own engine on a real context playing into a 50 kHz PulseAudio null
// sink, driven by a scripted party timeline (the page's performance clock is the host's clock,
// this PC's offset 0), where the words the engine sends its processors show what the lock does.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from './harness.mjs';

// The page's helpers: an engine on an offline context, tones as buffers, and every word posted to
// a deck processor and every report back, by deck (the first port the engine speaks to is A's).
function helpers() {
  const ports = [];
  const deckOf = (port) => {
    let i = ports.indexOf(port);
    if (i < 0) i = ports.push(port) - 1;
    return i;
  };
  const words = [];
  const reports = [[], []];
  const post = MessagePort.prototype.postMessage;
  MessagePort.prototype.postMessage = function recorded(w, ...rest) {
    if (w && typeof w.t === 'string' && w.t !== 'ping' && w.t !== 'load')
      words.push({ deck: deckOf(this), at: performance.now(), w: { ...w } });
    return post.call(this, w, ...rest);
  };
  const desc = Object.getOwnPropertyDescriptor(MessagePort.prototype, 'onmessage');
  Object.defineProperty(MessagePort.prototype, 'onmessage', {
    configurable: true,
    get() { return desc.get.call(this); },
    set(fn) {
      const port = this;
      desc.set.call(this, typeof fn !== 'function' ? fn : (e) => {
        if (e.data && e.data.t === 'rep') {
          const r = reports[deckOf(port)];
          r.push({ f: e.data.f, rate: e.data.rate, playing: e.data.playing, at: performance.now() });
          if (r.length > 2000) r.splice(0, 1000);
        }
        return fn(e);
      });
    },
  });
  window.__dj = {
    words,
    reports,
    async engine(seconds) {
      const c = new OfflineAudioContext(2, Math.round(seconds * 48000), 48000);
      const e = window.BroxDJE.engineOn(c);
      const events = [];
      e.onEvent((x) => events.push(x));
      e.open();
      if (!(await e.init())) throw new Error('the engine did not start: ' + e.state().why);
      return { c, e, events };
    },
    tone(c, seconds, hz, a) {
      const b = new AudioBuffer({ numberOfChannels: 2, length: Math.round(seconds * c.sampleRate), sampleRate: c.sampleRate });
      for (let k = 0; k < 2; k++) {
        const x = b.getChannelData(k);
        for (let i = 0; i < x.length; i++) x[i] = a * Math.sin((2 * Math.PI * hz * i) / c.sampleRate);
      }
      return b;
    },
  };
}

describe('the live deck', () => {
  const suite = pageSuite();
  let p;
  before(async () => {
    p = await suite.open({ before: helpers });
  });
  after(async () => {
    await p?.close();
  });

  describe('the output clock\'s fit', () => {

    // Thirty readings 33 ms apart on a line of 20 ppm with ±0.3 ms of jitter, then the cases.
    const fit = (extra) => p.page.evaluate((extra) => {
      const clock = new window.BroxDJLive.OutputClock();
      const jitter = [0.3, -0.2, 0.1, -0.3, 0.2, 0, -0.1];
      let ct = 10;
      const add = (dy) => {
        clock.add('ts', ct, 40 + 0.02 * (ct - 10) + dy);
        ct += 0.033;
      };
      for (let i = 0; i < 30; i++) add(jitter[i % jitter.length]);
      const was = clock.at(ct);
      for (const dy of extra) add(dy);
      return { moved: clock.at(ct) - was, steps: clock.steps };
    }, extra);

    test('a 40 ms spike moves the fit under 0.5 ms', async () => {
      const got = await fit([40, 0.1, -0.1]);
      assert.ok(Math.abs(got.moved) < 0.5, 'moved ' + got.moved + ' ms');
      assert.equal(got.steps, 0);
    });

    test('two readings 6 ms off are outvoted; three agreeing ones are one step of 6 ms', async () => {
      const two = await fit([6, 6.2, 0.1, -0.1]);
      assert.ok(Math.abs(two.moved) < 0.5, 'two moved it ' + two.moved + ' ms');
      assert.equal(two.steps, 0);
      const three = await fit([6, 6.2, 5.9]);
      assert.equal(three.steps, 1);
      assert.ok(Math.abs(three.moved - 6) < 0.5, 'the step moved it ' + three.moved + ' ms');
    });
  });

  describe('on an offline context', () => {
    test('`tempo` on the locked live deck is refused and not applied after the lock ends', async () => {
      const got = await p.page.evaluate(async () => {
        const { c, e } = await __dj.engine(0.1);
        await e.load('A', { buffer: __dj.tone(c, 1, 440, 0.1), fileId: 'a' });
        e.setTimeline({ hostNow: () => 0, posAt: () => 0 });
        e.live('A');
        e.setLiveLocked(true);
        const refused = e.tempo('A', 6);
        e.setLiveLocked(false);
        return { refused, rate: e.state().decks[0].rate, tempoPct: e.state().decks[0].tempoPct };
      });
      assert.deepEqual(got.refused, { ok: false, why: 'locked' });
      assert.equal(got.tempoPct, 0);
      assert.equal(got.rate, 1);
    });

    test('"Smooth Blend" with 12 beats runs a blend of 16', async () => {
      const got = await p.page.evaluate(async () => {
        const { c, e, events } = await __dj.engine(0.1);
        await e.load('A', { buffer: __dj.tone(c, 1, 440, 0.1), fileId: 'a', grid: { firstMs: 0, per: 500 } });
        await e.load('B', { buffer: __dj.tone(c, 1, 660, 0.1), fileId: 'b', grid: { firstMs: 0, per: 500 } });
        e.xfader(0);
        const a = e.transition('Smooth Blend', 12);
        return { a, ev: events.find((x) => x.type === 'transition') };
      });
      assert.deepEqual(got.a, { ok: true, why: '' });
      assert.equal(got.ev.style, 'blend');
      assert.equal(got.ev.beats, 16);
      assert.equal(got.ev.from, 'A');
      assert.ok(Math.abs(got.ev.tEnd - got.ev.t0 - 8) < 1e-6, 'over ' + (got.ev.tEnd - got.ev.t0) + ' s');
    });

    // Two renders of A playing 440 Hz from frame 0 on a 240 BPM grid, the crossfader on A, and B
    // (660 Hz) paused: one with a transition asked at 0.1 s for A's next bar line at 1.0 s and
    // cancelled at 0.9 s, one without; every sample the same, B's queued start taken back.
    const STYLES = ['blend', 'bass', 'echo', 'filter', 'brake', 'cut'];
    for (const style of STYLES) {
      test(`a ${style} cancelled 100 ms before its bar line leaves the sound as without it`, async () => {
        const diff = await p.page.evaluate(async (style) => {
          const take = async (withIt) => {
            const { c, e } = await __dj.engine(2);
            await e.load('A', { buffer: __dj.tone(c, 3, 440, 0.2), fileId: 'a', grid: { firstMs: 0, per: 250 } });
            await e.load('B', { buffer: __dj.tone(c, 3, 660, 0.2), fileId: 'b', grid: { firstMs: 0, per: 250 } });
            e.xfader(0);
            e.play('A', true);
            await e.barrier();
            const at = (t, fn) => c.suspend(t).then(() => { fn(); c.resume(); });
            if (withIt) {
              at(0.1, () => e.transition(style, 8));
              at(0.9, () => e.cancelTransition('hand'));
            }
            const out = await c.startRendering();
            return [out.getChannelData(0), out.getChannelData(1), e];
          };
          const [l0, r0] = await take(false);
          const [l1, r1, e1] = await take(true);
          let worst = 0;
          for (let i = 0; i < l0.length; i++) worst = Math.max(worst, Math.abs(l0[i] - l1[i]), Math.abs(r0[i] - r1[i]));
          return { worst, transition: e1.state().transition };
        }, style);
        assert.equal(diff.transition, null);
        assert.ok(diff.worst < 1e-4, 'the cancelled ' + style + ' changed a sample by ' + diff.worst);
      });
    }
  });
});
