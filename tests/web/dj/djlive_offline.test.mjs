// The console's live deck (BroxDJLive inside BroxDJE) in Chromium: the output clock's fit on its
// own, and the lock and the transitions on an engine of an offline context at 48 kHz where a
// render shows them. Nothing here reads real time, so these run beside other tests; the page's
// engine on a real context is djlive.test.mjs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from '../harness.mjs';
import { helpers } from './djlive_fixture.mjs';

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

    // A starved render's output falls behind by 32 ms a second over ten seconds: the fit follows
    // it up to its newest reading, and from there runs at the deck's rate k (at most 0.5 % off),
    // so a bar line 3 s ahead is heard where the deck's place at it says, not 80 ms off it.
    test('a line steeper than any output clock runs on from its newest reading at k', async () => {
      const got = await p.page.evaluate(() => {
        const clock = new window.BroxDJLive.OutputClock();
        let ct = 10;
        for (let i = 0; i < 300; i++, ct += 0.033) clock.add('ts', ct, 40 + 32 * (ct - 10));
        const last = ct - 0.033;
        return { now: clock.at(last) - (40 + 32 * (last - 10)), ahead: clock.at(last + 3) - clock.at(last), k: clock.kNow };
      });
      assert.ok(Math.abs(got.now) < 0.5, 'off its newest reading by ' + got.now + ' ms');
      assert.equal(got.k, 1.005);
      assert.ok(Math.abs(got.ahead - 15) < 0.01, '3 s ahead it moved ' + got.ahead + ' ms');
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

    // A blend of 8 beats at 120 BPM from A (440 Hz) to B (660 Hz), from its bar line at 2 s to 6 s,
    // refused at 3 s: each tone's level in 20 ms windows, against A's before, shows both
    // crossfader gains going back from where the blend had them to A alone over one beat (0.5 s).
    test('a transition refused after it began returns the crossfader over one beat', async () => {
      const got = await p.page.evaluate(async () => {
        const { c, e } = await __dj.engine(4);
        await e.load('A', { buffer: __dj.tone(c, 5, 440, 0.2), fileId: 'a', grid: { firstMs: 0, per: 500 } });
        await e.load('B', { buffer: __dj.tone(c, 5, 660, 0.2), fileId: 'b', grid: { firstMs: 0, per: 500 } });
        e.xfader(0);
        e.play('A', true);
        await e.barrier();
        let ev = null;
        c.suspend(0.1).then(() => {
          e.transition('blend', 8);
          ev = e.state().transition;
          c.resume();
        });
        c.suspend(3).then(() => {
          e.cancelTransition('refused');
          c.resume();
        });
        const out = await c.startRendering();
        const x = out.getChannelData(0);
        const level = (t, hz) => {
          const n = 960;
          const i0 = Math.round(t * 48000) - n / 2;
          let re = 0;
          let im = 0;
          for (let i = 0; i < n; i++) {
            const w = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / n);
            re += w * x[i0 + i] * Math.cos((2 * Math.PI * hz * (i0 + i)) / 48000);
            im += w * x[i0 + i] * Math.sin((2 * Math.PI * hz * (i0 + i)) / 48000);
          }
          return (4 * Math.hypot(re, im)) / n;
        };
        const ref = level(1.5, 440);
        const at = [2.9, 2.98, 3.125, 3.25, 3.375, 3.6, 3.9];
        return { ev, gains: at.map((t) => [t, level(t, 440) / ref, level(t, 660) / ref]) };
      });
      // The bar line is A's 2 s, a quantum later when its start landed one late.
      const { t0, tEnd } = got.ev;
      assert.ok(Math.abs(t0 - 2) < 0.005 && Math.abs(tEnd - t0 - 4) < 0.002, JSON.stringify(got.ev));
      // The blend's laws at u = (t − t0) / 4, then a straight line from where they stood at 3 s to
      // A alone at 3.5 s.
      const blend = (t) => {
        const u = (Math.PI / 2) * ((t - t0) / 4);
        return [Math.cos(u), Math.sin(u)];
      };
      const [a3, b3] = blend(3);
      for (const [t, a, b] of got.gains) {
        const want = t < 3 ? blend(t) : t >= 3.5 ? [1, 0] : [a3 + (1 - a3) * (t - 3) / 0.5, b3 * (1 - (t - 3) / 0.5)];
        assert.ok(Math.abs(a - want[0]) < 0.02 && Math.abs(b - want[1]) < 0.02,
          `at ${t} s A ${a.toFixed(3)} and B ${b.toFixed(3)}, not ${want.map((v) => v.toFixed(3))}: ${JSON.stringify(got.gains)}`);
      }
    });

    // Two renders of A playing 440 Hz from frame 0 on a 240 BPM grid, the crossfader on A, and B
    // (660 Hz) paused: one with a transition asked at 0.1 s for A's next bar line at 1.0 s and
    // cancelled at 0.9 s, one without; every sample the same, B's queued start taken back.
    const STYLES = ['blend', 'bass', 'echo', 'filter', 'spin', 'brake', 'cut'];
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
