// A party file that starts on an effects deck, in Chromium with the page's output recorded: the
// deck runs the route's latency ahead of the party, yet the start's own place is what sounds at
// the start's instant, not the place that latency past it. A marker put into the recording's
// right channel where the route hears that instant gives the recording its time.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from '../harness.mjs';
import { HOST, openStageFrame, wav } from '../stageframe.mjs';

// A 3 ms burst of 1 kHz at 0.5 on every half second from sample 0: a start that skips even a few
// ms of its place loses that place's burst, at the song's very start too.
const BURSTS = wav(20, (t) => (t % 0.5 < 0.003 ? 0.5 * Math.sin(2 * Math.PI * 1000 * t) : 0));
// A quiet hum that gets the route running before the start.
const HUM = wav(6, (t) => 0.05 * Math.sin(2 * Math.PI * 200 * t));
const SONGS = { '/media/bursts.wav': BURSTS, '/media/hum.wav': HUM };

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// The party's state for the bursts at posMs, anchored 1500 ms ahead on the party clock; once the
// route runs, the marker where it hears that instant (through a limiter like its own), and the
// recording from then. The page players' lead goes out as keptMs, as the native side gives it
// back ("startLead"): a start there costs tens of ms more than one on a deck, which lands early
// by as much if it takes that lead.
async function startAt(p, posMs, seq, keptMs = 0) {
  const B = await p.f.evaluate(([pos, sq, kept]) => {
    const e = window.broxPlayer.engine;
    e.setStartLeadMs(0);
    window.broxPlayer.handle({ m: 'startLead', ms: kept });
    const anchor = Math.round(e.hostNow()) + 1500;
    window.broxPlayer.handle({ m: 'state', state: { source: 'file', fileId: 'bursts', title: 'Bursts', playing: true, posMs: pos, anchorMs: anchor, seq: sq } });
    return performance.now() + (anchor - e.hostNow());
  }, [posMs, seq, keptMs]);
  await p.until(() => p.f.evaluate(() => window.__ctx?.state === 'running'), 'the route running');
  await p.page.waitForTimeout(300);
  await p.f.evaluate((b) => {
    const c = window.__ctx;
    const lead = _fx.routeSec() + window.broxPlayer.engine.offsetMs() / 1000;
    const ts = c.getOutputTimestamp();
    window.__mark(ts.contextTime + (b - ts.performanceTime) / 1000 + c.baseLatency + c.outputLatency - lead, true);
    window.__rec.length = 0;
    window.__recOn = true;
  }, B);
  return B;
}

// Each marker's distance (ms) to the first burst from 250 ms before it, in what was recorded.
function burstsFromMarks(rec) {
  const out = [];
  for (let i = 1; i < rec.right.length; i++) {
    const on = (k) => rec.right[k] - rec.left[k] > 0.25;
    if (!on(i) || on(i - 1)) continue;
    const from = i - Math.round(0.25 * rec.rate);
    const k = rec.left.findIndex((x, j) => j >= from && Math.abs(x) > 0.1);
    if (k > 0) out.push(((k - i) * 1000) / rec.rate);
  }
  return out;
}

// The first burst's distance (ms) from the marker in what was recorded.
function firstBurstMs(rec) {
  const mark = rec.right.findIndex((r, i) => r - rec.left[i] > 0.25);
  assert.ok(mark > 0, 'the marker is in the recording');
  const from = mark - Math.round(0.3 * rec.rate);
  const k = rec.left.findIndex((x, i) => i >= from && Math.abs(x) > 0.1);
  assert.ok(k > 0, 'a burst is in the recording');
  return ((k - mark) * 1000) / rec.rate;
}

describe('a start on an effects deck', () => {
  // Where the deck is, what the player tells and where the party is, once the start has played.
  const where = (p) => p.f.evaluate(() => {
    const d = [...document.querySelectorAll('audio')].find((x) => !x.paused);
    return { t: d?.currentTime, told: window.broxStage.player.getCurrentTime(), party: window.broxPlayer.engine.partyPlaceMs() / 1000, L: _fx.latSec() };
  });

  // The DJ set open (files play on the decks), the hum playing on deck A.
  async function humOnADeck(p) {
    await p.handle({ m: 'djfxPrep', on: true });
    await p.handle({ m: 'fileUrl', fileId: 'hum', url: HOST + '/media/hum.wav' });
    await p.handle({ m: 'fileUrl', fileId: 'bursts', url: HOST + '/media/bursts.wav' });
    await p.state({ source: 'file', fileId: 'hum', title: 'Hum', playing: true, posMs: 0, seq: 2 });
    await p.playing('vfx', 1.5);
  }

  async function heard(p, posMs, seq, keptMs) {
    await startAt(p, posMs, seq, keptMs);
    await p.page.waitForTimeout(1900);
    const ms = firstBurstMs(await p.recStop());
    const said = (await p.lines()).join('\n');
    assert.ok(Math.abs(ms) <= 15, `from ${posMs} ms: the first burst ${ms.toFixed(1)} ms from the start's instant\n${said}`);
    const w = await where(p);
    assert.ok(w.L > 0 && Math.abs(w.t - w.L - w.told) < 0.03 && Math.abs(w.told - w.party) < 0.03, JSON.stringify(w));
  }

  test('on a running route, a new load at 0 and a restart at 1 s each sound their first burst at the start\'s instant; the place is told without the route', async () => {
    const p = await openStageFrame(browser, SONGS, { tap: true });
    try {
      await humOnADeck(p);
      await heard(p, 0, 3);
      await heard(p, 1000, 4);
    } finally {
      await p.close();
    }
  });

  // A page whose route's context has a long base latency (some 40 ms), the bursts playing on deck
  // A: the median distance (ms) of five bursts from where the place the player tells, read over
  // a second and a half, says they are heard. A take in which the drift loop moved the deck has
  // bursts that disagree and is taken again, up to three times; null when none agreed. `opened`:
  // the page, opened before; with `another`, the next page is opened while this one's deck plays
  // up to its takes, never during them, and handed back in `takes.next`.
  async function toldAgainstHeard(takes, hint, asFine, opened, another) {
    const p = await opened;
    let next = null;
    try {
      if (hint) {
        await p.f.evaluate((h) => {
          const Made = window.AudioContext;
          window.AudioContext = class extends Made {
            constructor(o) {
              super({ ...o, latencyHint: h });
            }
          };
        }, hint);
      }
      await p.handle({ m: 'djfxPrep', on: true });
      await p.handle({ m: 'fileUrl', fileId: 'bursts', url: HOST + '/media/bursts.wav' });
      await p.state({ source: 'file', fileId: 'bursts', title: 'Bursts', playing: true, posMs: 0, seq: 2 });
      if (another) next = openStageFrame(browser, SONGS, { tap: true });
      await p.playing('vfx', 2);
      if (next) await next;
      const base = await p.f.evaluate(() => window.__ctx.baseLatency * 1000);
      if (hint) assert.ok(base > 30, `the base latency ${base} ms`);
      takes.base = base;
      for (let take = 0; take < 3; take++) {
        await p.recStart();
        await p.f.evaluate((asFine) => new Promise((done) => {
          const told = [];
          const t0 = performance.now();
          const read = () => {
            told.push(window.broxStage.player.getCurrentTime() * 1000 - performance.now());
            if (performance.now() - t0 < 1500) return setTimeout(read, 3);
            // The drift loop's fine estimate reads a player by its least late readings (the
            // engine's PlayerClock, its 15th percentile of local time less media time).
            const sorted = told.slice().sort((x, y) => x - y);
            const off = asFine ? sorted[Math.round(0.85 * (sorted.length - 1))] : told.reduce((sum, v) => sum + v, 0) / told.length;
            const c = window.__ctx;
            const lead = _fx.routeSec() + window.broxPlayer.engine.offsetMs() / 1000;
            const ts = c.getOutputTimestamp();
            const next = Math.ceil((performance.now() + off + 300) / 500) * 500;
            for (let q = next; q < next + 2500; q += 500) {
              window.__mark(ts.contextTime + (q - off - ts.performanceTime) / 1000 + c.baseLatency + c.outputLatency - lead, true);
            }
            done();
          };
          read();
        }), asFine === true);
        await p.page.waitForTimeout(3000);
        const ms = burstsFromMarks(await p.recStop());
        const mid = ms.slice().sort((x, y) => x - y)[ms.length >> 1];
        takes.push(ms.map((x) => x.toFixed(1)).join(' '));
        if (ms.filter((x) => Math.abs(x - mid) <= 2).length >= 3) return mid;
      }
      return null;
    } catch (e) {
      if (next) await next.then((n) => n.close(), () => {});
      next = null;
      throw e;
    } finally {
      takes.next = next;
      await p.close();
    }
  }

  // The median over `pages` pages of where the bursts sounded against the place told, held within
  // boundMs; at least `agreeing` pages must have had bursts that agreed.
  async function toldHeardWithin(hint, pages, agreeing, boundMs, asFine) {
    const takes = [];
    const mids = [];
    takes.next = openStageFrame(browser, SONGS, { tap: true });
    for (let page = 0; page < pages; page++) {
      const mid = await toldAgainstHeard(takes, hint, asFine, takes.next, page + 1 < pages);
      if (mid !== null) mids.push(mid);
    }
    assert.ok(mids.length >= agreeing, `no take whose bursts agree: ${takes.join(' | ')}`);
    const mid = mids.sort((x, y) => x - y)[(mids.length - 1) >> 1];
    assert.ok(Math.abs(mid) <= boundMs, `read ${asFine ? 'by its least late readings' : 'on average'}: the bursts ${mid.toFixed(1)} ms from their instants at a base latency of `
      + `${takes.base.toFixed(1)} ms (pages ${mids.map((x) => x.toFixed(1))}; ${takes.join(' | ')})`);
  }

  // The element's clock steps with the graph's pulls of its sound and trails that sound by about
  // half the base latency, which an element kept the route's whole latency ahead plays some 20 ms
  // early here. How much it trails moves from one context to the next by up to tens of ms, so
  // five pages are heard and their median judged.
  test('on a context with a long base latency, the place a deck tells is the place that sounds', async () => {
    await toldHeardWithin(0.04, 5, 3, 10);
  });

  // On the route's own short buffers (some 10 ms) it holds more tightly, and as the drift loop's
  // fine estimate reads it too: that estimate pulls a song from 3 ms on, and an element's clock
  // that steps with the route's pulls read it half a buffer ahead by its least late readings
  // (3 to 5 ms), so songs that started on their instant were pulled that much late, often just
  // before their mixes.
  test('on a context with its own short buffers, the place a deck tells is the place that sounds within 2.5 ms, however it is read', async () => {
    await toldHeardWithin(0, 3, 2, 2.5, false);
    await toldHeardWithin(0, 3, 2, 2.5, true);
  });

  // A route that carried no song when a start was asked (the song before on the page's own
  // player, the route only woken for this one) can take tens of ms more to start its deck, here
  // 50 ms: the deck's lead, learnt from that, would press every later start into the running
  // route that much early.
  test('a slow start into a route that carried no song leaves the next start into the running route on its instant', async () => {
    const p = await openStageFrame(browser, SONGS, { tap: true });
    try {
      await p.f.evaluate(() => {
        const play = HTMLMediaElement.prototype.play;
        let slow = 1;
        HTMLMediaElement.prototype.play = function slowOnce() {
          if (this.id.startsWith('vfx') && !this.muted && slow-- > 0) return new Promise((done) => setTimeout(() => done(play.call(this)), 50));
          return play.call(this);
        };
      });
      await p.handle({ m: 'djfxPrep', on: true });
      await p.handle({ m: 'fileUrl', fileId: 'bursts', url: HOST + '/media/bursts.wav' });
      await startAt(p, 0, 3);
      await p.page.waitForTimeout(2500);
      await p.recStop();
      await startAt(p, 4000, 4);
      await p.page.waitForTimeout(1900);
      const ms = firstBurstMs(await p.recStop());
      assert.ok(Math.abs(ms) <= 8, `the restart's first burst ${ms.toFixed(1)} ms from its instant\n${(await p.lines()).join('\n')}`);
    } finally {
      await p.close();
    }
  });

  test('a lead kept for the page\'s own players does not press a deck\'s start early', async () => {
    const p = await openStageFrame(browser, SONGS, { tap: true });
    try {
      await humOnADeck(p);
      await heard(p, 0, 3, 60);
      assert.equal(await p.f.evaluate(() => window.broxPlayer.engine.startLeadMs()), 60, 'the kept lead stays');
    } finally {
      await p.close();
    }
  });

});
