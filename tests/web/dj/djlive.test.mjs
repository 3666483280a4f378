// The console's live deck (BroxDJLive inside BroxDJE) in Chromium, the page's own engine on a real
// context playing into a 50 kHz PulseAudio null sink, driven by a scripted party timeline (the
// page's performance clock is the host's clock, this PC's offset 0), where the words the engine
// sends its processors show what the lock does; there too the headphones on a second null sink,
// both sinks' monitors recorded. The output clock's fit and the lock on an offline context are
// djlive_offline.test.mjs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { open, serve } from '../harness.mjs';
import { launchStage } from '../player_site.mjs';
import { playSilence, record, startPulse } from '../pulse.mjs';
import { helpers } from './djlive_fixture.mjs';

// The amplitude of a tone of hz in the samples (a recording at 50 kHz).
function toneIn(x, hz) {
  let re = 0;
  let im = 0;
  let w = 0;
  // A Hann window: the other tone's leakage stays far below what a cue in the wrong place gives.
  for (let i = 0; i < x.length; i++) {
    const hann = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / x.length);
    re += hann * x[i] * Math.cos((2 * Math.PI * hz * i) / 50000);
    im += hann * x[i] * Math.sin((2 * Math.PI * hz * i) / 50000);
    w += hann;
  }
  return (2 * Math.hypot(re, im)) / Math.max(1, w);
}

// In the page: the page's engine open with a click track (a 1 ms burst every 100 ms) on A and on
// B, and a party timeline scripted by window.__party: {playing, anchor, pos}, on the page's own
// clock as the host's, this PC's offset 0.
async function openConsole(page) {
  return page.evaluate(async () => {
    const e = window.BroxDJE;
    const events = [];
    e.onEvent((x) => events.push({ ...x, at: performance.now(), ct: window.__ctx ? window.__ctx.currentTime : 0, ts: window.__ctx ? window.__ctx.getOutputTimestamp() : null }));
    e.open();
    if (!(await e.init())) throw new Error('the engine did not start: ' + e.state().why);
    const sr = e.state().sr;
    const clicks = (id) => {
      const b = new AudioBuffer({ numberOfChannels: 2, length: 60 * sr, sampleRate: sr });
      for (let k = 0; k < 2; k++) {
        const x = b.getChannelData(k);
        for (let at = 0; at < x.length; at += sr / 10)
          for (let i = 0; i < sr / 1000; i++) x[at + i] = 0.5 * Math.sin((2 * Math.PI * 2000 * i) / sr);
      }
      return e.load(id, { buffer: b, fileId: id === 'A' ? 'a' : 'b', grid: { firstMs: 0, per: 500 } });
    };
    await clicks('A');
    await clicks('B');
    const st = { playing: false, anchor: 0, pos: 1000, file: 'a' };
    window.__party = st;
    e.setTimeline({
      hostNow: () => performance.now(),
      posAt: (h) => (st.playing && h >= st.anchor ? st.pos + (h - st.anchor) : st.pos),
      offsetMs: () => 0,
      playing: () => st.playing,
      anchorMs: () => st.anchor,
      fileId: () => st.file,
    });
    e.live('A');
    e.setLiveLocked(true);
    e.xfader(0);
    window.__events = events;
    return sr;
  });
}

describe('the live deck on a real context', () => {
  let pulse;
  let server;
  let browser;
  before(async () => {
    pulse = startPulse(['room', 'phones']);
    server = await serve();
    browser = await launchStage({ ...pulse.env, PULSE_SINK: 'room' });
  });
  after(async () => {
    await browser?.close();
    await server?.close();
    pulse?.stop();
  });

  // A fresh page whose deck A is the party's, locked and ready where the party stands. The sink's
  // first seconds are no clock: its timestamps run off by tens of ms while the stream starts, and
  // a console is open long before its first handover.
  async function ready(party) {
    const p = await open(browser, server.url, { before: helpers });
    const sr = await openConsole(p.page);
    await p.page.waitForTimeout(4000);
    await p.page.evaluate((party) => Object.assign(window.__party, party, { anchor: performance.now() }), party);
    const ok = await p.page.waitForFunction(() => {
      const d = window.BroxDJE.state().decks[0];
      return d.liveReady && window.BroxDJE.state().stats.anchors > 0;
    }, undefined, { timeout: 10000 }).then(() => true, () => false);
    assert.ok(ok, 'the live deck never got ready: ' + JSON.stringify(await p.page.evaluate(() => window.BroxDJE.state().decks[0])));
    return { p, sr };
  }
  const wordsTo = (p, deck) => p.page.evaluate((deck) => __dj.words.filter((x) => x.deck === deck), deck);
  const clearWords = (p) => p.page.evaluate(() => { __dj.words.length = 0; });

  test('a state whose anchor is 800 ms ahead queues the start for its frame; no other word until a report after it', async () => {
    const { p, sr } = await ready({ playing: false, pos: 1000 });
    await clearWords(p);
    const anchor = await p.page.evaluate(() => {
      const at = performance.now() + 800;
      Object.assign(window.__party, { playing: true, anchor: at, pos: 1000 });
      return at;
    });
    await p.page.waitForTimeout(1500);
    const words = await wordsTo(p, 0);
    const got = await p.page.evaluate(() => ({ reps: __dj.reports[0].slice(), limMs: window.BroxDJE.state().limMs }));
    await p.close();
    // A start whose frame the output clock moved by more than 1 ms is taken back and queued again;
    // the last one stands.
    const starts = words.filter((x) => x.w.tag === 'start' && x.w.t === 'anchor');
    assert.ok(starts.length >= 1, 'words: ' + JSON.stringify(words.map((x) => x.w)));
    const start = starts.at(-1);
    assert.equal(start.w.playing, true);
    assert.ok(Math.abs(start.w.b0 - sr) < 1, 'from ' + start.w.b0 + ' frames');
    const landed = got.reps.find((r) => r.f >= start.w.at && r.at > start.at);
    assert.ok(landed && landed.playing, 'the start landed');
    const between = words.filter((x) => x.at > start.at && x.at < landed.at);
    assert.deepEqual(between.map((x) => x.w), [], 'no other word before a report after the start');
    // Its frame is the one the output's timestamp, read as it was queued, hears at the anchor (the
    // limiter's look-ahead delays what the deck plays); the clock's fit smooths this sink's
    // sawtooth of a few ms out of it.
    const y = start.ts.performanceTime - start.ts.contextTime * 1000 + got.limMs;
    const offMs = (start.w.at / sr) * 1000 - (anchor - y);
    assert.ok(Math.abs(offMs) < 6, 'queued ' + offMs.toFixed(2) + ' ms off the frame heard at the anchor');
  });

  test('a seek state with a lead: the playing deck plays on until its moment, then jumps there', async () => {
    const { p, sr } = await ready({ playing: true, pos: 1000 });
    await clearWords(p);
    const at = await p.page.evaluate(() => {
      const t = performance.now() + 500;
      Object.assign(window.__party, { playing: true, anchor: t, pos: 20000 });
      return t;
    });
    await p.page.waitForTimeout(1200);
    const words = await wordsTo(p, 0);
    const reps = await p.page.evaluate(() => __dj.reports[0].slice());
    await p.close();
    const starts = words.filter((x) => x.w.tag === 'start' && x.w.t === 'anchor');
    assert.ok(starts.length >= 1, JSON.stringify(words.map((x) => x.w)));
    assert.ok(Math.abs(starts.at(-1).w.b0 - 20 * sr) < 1);
    // Before its moment nothing stops or moves the deck: no paused anchor, every report playing.
    assert.deepEqual(words.filter((x) => x.w.playing === false || x.w.t === 'play').map((x) => x.w), []);
    const lead = reps.filter((r) => r.at > starts[0].at && r.at < at - 100);
    assert.ok(lead.length > 5 && lead.every((r) => r.playing), 'played on through the lead');
    // After it the deck plays from the seek's place, on the party's line within the lock's
    // few ms and what the null sink's output clock wanders: its timestamps saw-tooth by some
    // 3 ms/s and drop 2-3 ms every few seconds, which alone put the deck 6-8 ms off here.
    const start = starts.at(-1).w;
    const last = reps.at(-1);
    assert.ok(last.f > start.at && last.playing, 'the jump landed');
    const offMs = ((last.p - (start.b0 + (last.f - start.at))) / sr) * 1000;
    assert.ok(Math.abs(offMs) < 12, 'plays ' + offMs.toFixed(2) + ' ms off the seek\'s line');
  });

  // The party's line moved under the playing deck by what puts its error at 2.5 ms, then at 3.5 ms:
  // the first is glided out by rate words alone, the second is one jump with a 5 ms crossfade.
  // Each rate word is read against the output clock's rate it was sent with (the lock's 100 %).
  // This sink's output timestamps step by a few ms now and then (every second or so on a busy
  // machine), which restarts the clock's fit and moves the party's line by itself; under load its
  // fitted rate can also wander by a tenth of a percent, half the glide's whole room (it settles
  // by about 0.015 % over a quiet take). A take in which the clock stepped, started again or its
  // rate wandered by more than 0.05 % is taken again, up to eight times (four were all stepped
  // now and then while a build ran beside).
  test('a 2.5 ms error is glided out by trims of at most 0.2 %, 250 ms apart; a 3.5 ms error is one jump', async () => {
    const { p, sr } = await ready({ playing: true, pos: 1000 });
    await p.page.evaluate(() => {
      const proto = window.BroxDJLive.OutputClock.prototype;
      const kNow = Object.getOwnPropertyDescriptor(proto, 'kNow').get;
      Object.defineProperty(proto, 'kNow', { configurable: true, get() { return (window.__k = kNow.call(this)); } });
      window.__restarts = 0;
      const { reset, add } = proto;
      proto.reset = function clockReset() {
        window.__restarts++;
        return reset.call(this);
      };
      proto.add = function clockAdd(...args) {
        const steps = this.steps;
        add.apply(this, args);
        if (this.steps !== steps) window.__restarts++;
      };
    });
    // The error is moved to the size wanted from where the lock holds it now (a few tenths of a
    // ms on this sink).
    const moveTo = (ms) => p.page.evaluate((ms) => {
      const s = window.BroxDJE.state();
      __dj.words.length = 0;
      window.__party.pos += ms - s.decks[0].lockErrMs;
      return { stats: s.stats, at: performance.now(), restarts: window.__restarts };
    }, ms);
    // The words to deck A since the move and the engine's figures, read at one moment.
    const after = () => p.page.evaluate(() => {
      const s = window.BroxDJE.state();
      return { words: __dj.words.filter((x) => x.deck === 0), err: s.decks[0].lockErrMs, stats: s.stats };
    });
    const take = async () => {
      await p.page.waitForTimeout(1500);
      const glideFrom = await moveTo(2.5);
      await p.page.waitForTimeout(2500);
      const glided = await after();
      const glide = glided.words;
      const jumpFrom = await moveTo(3.5);
      await p.page.waitForTimeout(500);
      const jumped = await after();
      const jumpWords = jumped.words;
      const reps = await p.page.evaluate((from) => __dj.reports[0].filter((r) => r.at > from - 500), jumpFrom.at);
      const ks = [...glide, ...jumpWords].map((x) => x.k);
      const wandered = Math.max(...ks) - Math.min(...ks) > 0.0005 ? 1 : 0;
      const restarts = (await p.page.evaluate(() => window.__restarts)) - glideFrom.restarts + wandered;
      return { restarts, glideFrom, glide, glided, jumpFrom, jumpWords, jumped, reps };
    };
    const seen = [];
    let t;
    while (seen.length < 8 && (t = await take()).restarts > 0) seen.push(t.restarts);
    await p.close();
    assert.ok(seen.length < 8, 'the output clock stepped or started again in every take: ' + seen.join(', ') + ' times');
    const { glideFrom, glide, glided, jumpFrom, jumpWords, jumped, reps } = t;

    const shown = (ws) => JSON.stringify(ws.map((x) => ({ at: Math.round(x.at), k: x.k, ...x.w })));
    assert.ok(glide.length >= 3 && glide.every((x) => x.w.t === 'rate'), 'the glide: ' + shown(glide));
    assert.equal(glided.stats.anchors, glideFrom.stats.anchors, 'no jump while gliding');
    assert.equal(glided.stats.trims - glideFrom.stats.trims, glide.length, 'every rate word is a trim');
    glide.slice(1).forEach((x, i) => assert.ok(x.at - glide[i].at >= 249, 'trims ' + (x.at - glide[i].at).toFixed(0) + ' ms apart: ' + shown(glide)));
    for (const x of glide) assert.ok(Math.abs(x.w.rate / x.k - 1) <= 0.002 + 1e-9, 'a trim beyond 0.2 %: ' + shown([x]));
    // The party is ahead: the glide speeds the deck up, and takes the most of the error away (what
    // is left is this sink's sawtooth of a ms or so).
    assert.ok(Math.max(...glide.map((x) => x.w.rate / x.k)) > 1.001, 'the glide never sped the deck up: ' + shown(glide));
    assert.ok(Math.abs(glided.err) < 1, 'still ' + glided.err + ' ms off after the glide');

    const anchors = jumpWords.filter((x) => x.w.t === 'anchor');
    assert.equal(anchors.length, 1, 'the jump: ' + shown(jumpWords));
    assert.equal(jumped.stats.anchors - jumpFrom.stats.anchors, 1);
    const jump = anchors[0];
    assert.equal(jump.w.playing, true);
    assert.equal(jump.w.rate, jump.k);
    assert.equal(jump.w.xf, Math.round(sr * 0.005));
    // Its size: from the deck's line in the last report before it (the party moved since) to the
    // party's line.
    const rep = reps.filter((r) => r.at < jump.at).at(-1);
    const sizeMs = ((jump.w.b0 - (rep.b0 + (jump.w.f0 - rep.f0) * rep.rate)) / sr) * 1000;
    assert.ok(Math.abs(sizeMs - 3.5) < 0.5, 'jumped ' + sizeMs.toFixed(2) + ' ms');
    assert.ok(Math.abs(jumped.err) < 1, 'still ' + jumped.err + ' ms off after the jump');
  });

  test('the party moving to a file still loading pauses the live deck, which waits', async () => {
    const { p } = await ready({ playing: true, pos: 1000 });
    await clearWords(p);
    await p.page.evaluate(() => Object.assign(window.__party, { file: 'next', anchor: performance.now(), pos: 0 }));
    await p.page.waitForTimeout(600);
    const words = await wordsTo(p, 0);
    const deck = await p.page.evaluate(() => window.BroxDJE.state().decks[0]);
    await p.close();
    // The lock may still trim the rate in the moment before the move reaches it; nothing but
    // the pause may follow, and nothing may seek or start the deck.
    const told = words.map((x) => x.w.t);
    const pause = told.indexOf('play');
    assert.ok(pause >= 0 && told.every((t, i) => (i < pause ? t === 'rate' : i === pause)), JSON.stringify(words.map((x) => x.w)));
    assert.equal(words[pause].w.on, false);
    assert.equal(deck.playing, false);
    assert.equal(deck.liveReady, false);
  });

  // The ⇄ asks deck B for the bar line; `live` for B with the ask's moment lands on the bar line
  // (B's rate word queued for it under "hand"), with a moment 3 ms off it switches now.
  for (const c of [{ off: 0, onBar: true }, { off: 3, onBar: false }]) {
    test(`\`live\` ${c.off} ms off the ask's moment switches ${c.onBar ? 'on the bar line' : 'now'}`, async () => {
      const { p } = await ready({ playing: true, pos: 1000 });
      await p.page.evaluate(() => window.BroxDJE.play('B', true));
      await clearWords(p);
      const got = await p.page.evaluate((off) => {
        const e = window.BroxDJE;
        const asked = e.askHandover('B');
        const switched = e.live('B', asked.hostAt + off);
        return { asked, switched, live: e.state().live, handover: e.state().handover };
      }, c.off);
      const words = await wordsTo(p, 1);
      await p.close();
      assert.equal(got.asked.ok, true, JSON.stringify(got.asked));
      assert.deepEqual(got.switched, { ok: true, why: '' });
      assert.equal(got.live, 'B');
      const rates = words.filter((x) => x.w.t === 'rate');
      assert.equal(rates.length, 1, JSON.stringify(words.map((x) => x.w)));
      if (c.onBar) {
        assert.equal(got.handover.accepted, true);
        assert.equal(rates[0].w.tag, 'hand');
        assert.ok(rates[0].w.at / 50000 > got.handover.atCtxTime - 1e-6 && rates[0].w.at / 50000 < got.handover.atCtxTime + 1e-4);
      } else {
        assert.equal(got.handover, null);
        assert.equal(rates[0].w.at, undefined, 'sent now');
      }
    });
  }

  // The party's place moves 40 ms and ⇄ asks at once, before the lock has moved the deck (after a
  // step of the output clock it waits for the deck's last word to be reported): the bar line is
  // the party's, as the phones cut on it, not the lagging deck's.
  test('an ask while the live deck is off the party\'s line puts the bar line on the party\'s', async () => {
    const { p } = await ready({ playing: true, pos: 1000 });
    const got = await p.page.evaluate(() => {
      const party = window.__party;
      party.pos += 40;
      const asked = window.BroxDJE.askHandover('B');
      return { asked, place: party.pos + (asked.hostAt - party.anchor) };
    });
    await p.close();
    assert.equal(got.asked.ok, true, JSON.stringify(got.asked));
    const phase = ((got.place % 2000) + 2000) % 2000;
    assert.ok(Math.min(phase, 2000 - phase) < 1, 'the party is ' + phase.toFixed(2) + ' ms into its bar there');
  });

  // The output's timestamps scripted: a clean line on the context's time, 100 ms off the sink's
  // own so that the clock's fit starts again on it alone. Their only move then is a step of 60 ms
  // later (a stall of the sink) once the handover is taken, more than a second before its bar
  // line: the incoming deck is at the party's place on the frame the moved clock hears at the
  // party's moment, and stays on the party's line past the bar line.
  test('an output clock that steps before the handover\'s bar line moves the incoming deck\'s landing with it', async () => {
    const { p, sr } = await ready({ playing: true, pos: 1000 });
    const got = await p.page.evaluate(async () => {
      const e = window.BroxDJE;
      const ctx = window.__ctx;
      const ts = ctx.getOutputTimestamp();
      const clock = { y: ts.performanceTime - ts.contextTime * 1000 + 100, step: 0 };
      ctx.getOutputTimestamp = () => ({ contextTime: ctx.currentTime, performanceTime: clock.y + clock.step + ctx.currentTime * 1000 });
      e.play('B', true);
      await new Promise((ok) => setTimeout(ok, 800));
      const asked = e.askHandover('B');
      e.live('B', asked.hostAt);
      Object.assign(window.__party, { playing: true, anchor: asked.hostAt, pos: asked.posMs, file: 'b' });
      const fB = e.state().handover.atCtxTime * ctx.sampleRate;
      clock.step = 60;
      while (performance.now() < asked.hostAt + 500) await new Promise((ok) => setTimeout(ok, 50));
      return { asked, fB, y: clock.y + clock.step + e.state().limMs, reps: __dj.reports[1].slice() };
    });
    await p.close();
    assert.equal(got.asked.ok, true, JSON.stringify(got.asked));
    const at = (r, f) => r.b0 + (f - r.f0) * r.rate;
    const party = (got.asked.posMs * sr) / 1000;
    const fs = ((got.asked.hostAt - got.y) * sr) / 1000;
    const offMs = (r, f) => (((at(r, f) - party - (f - fs)) / sr) * 1000).toFixed(2);
    const landed = got.reps.filter((r) => r.f >= fs + 128 && r.f < got.fB);
    assert.ok(landed.length > 0, 'no report between the landing and the bar line ' + (((got.fB - fs) / sr) * 1000).toFixed(1) + ' ms after it');
    for (const r of landed) assert.ok(Math.abs(at(r, fs) - party) <= sr / 2000, 'landed ' + offMs(r, fs) + ' ms off the party\'s line');
    const last = got.reps.at(-1);
    assert.ok(last.f > got.fB + sr / 4 && Math.abs(at(last, last.f) - party - (last.f - fs)) <= sr / 500, 'plays ' + offMs(last, last.f) + ' ms off the party\'s line');
  });

  test('a switch taken back before its bar line leaves both decks\' speeds', async () => {
    const { p } = await ready({ playing: true, pos: 1000 });
    const got = await p.page.evaluate(async () => {
      const e = window.BroxDJE;
      e.tempo('B', 4);
      e.play('B', true);
      const asked = e.askHandover('B');
      e.live('B', asked.hostAt);
      const accepted = e.state().handover?.accepted;
      await new Promise((ok) => setTimeout(ok, 200));
      e.live('A');
      const bar = asked.hostAt;
      while (performance.now() < bar + 600) await new Promise((ok) => setTimeout(ok, 50));
      const s = e.state();
      return { accepted, live: s.live, tempoB: s.decks[1].tempoPct, repA: __dj.reports[0].at(-1), repB: __dj.reports[1].at(-1) };
    });
    await p.close();
    assert.equal(got.accepted, true);
    assert.equal(got.live, 'A');
    assert.equal(got.tempoB, 4);
    assert.ok(Math.abs(got.repB.rate - 1.04) < 1e-9, 'B plays at ' + got.repB.rate);
    // A is the party's again: 100 % within the lock's trim.
    assert.ok(Math.abs(got.repA.rate - 1) < 0.008, 'A plays at ' + got.repA.rate);
  });

  test('a transition the party never takes is cancelled as refused 0.3 s past its handover\'s moment, the crossfader back', async () => {
    const { p } = await ready({ playing: true, pos: 1000 });
    const got = await p.page.evaluate(async () => {
      const e = window.BroxDJE;
      e.play('B', true);
      const x0 = e.state().xf;
      const a = e.transition('blend', 8);
      // Its bar line is the first at least 1.2 s ahead, up to a 2 s bar later.
      await new Promise((ok) => setTimeout(ok, 6500));
      const evs = window.__events.filter((x) => /^(transition|transitionEnd|handover)$/.test(x.type));
      return { a, x0, xf: e.state().xf, live: e.state().live, evs };
    });
    await p.close();
    assert.deepEqual(got.a, { ok: true, why: '' });
    const of = (type) => got.evs.find((x) => x.type === type);
    const [start, ask, end] = [of('transition'), of('handover'), of('transitionEnd')];
    assert.equal(ask.by, 'transition');
    assert.equal(ask.style, 'blend');
    assert.equal(ask.tail, 4);
    assert.equal(end?.type, 'transitionEnd', JSON.stringify(got.evs));
    assert.equal(end.cancelled, 'refused');
    // Its handover's moment is half the blend in (4 of 8 beats at 120 BPM); the tick looks every 33 ms.
    const past = end.ct - (start.t0 + (start.tEnd - start.t0) / 2);
    assert.ok(past > 0.3 && past < 0.3 + 0.1, 'cancelled ' + past.toFixed(3) + ' s past the moment');
    assert.equal(got.live, 'A');
    assert.equal(got.xf, got.x0);
  });

  // Deck A (440 Hz) on the master, deck B (660 Hz) only in the cue, both playing; the headphones
  // chosen on the second sink with the cue alone in them.
  test('headphones on another output play the cue only there; a refused output leaves the room without it', async () => {
    const silence = playSilence(pulse, 'phones');
    const p = await open(browser, server.url, { before: helpers });
    await p.page.context().grantPermissions(['microphone']);
    try {
      const phonesId = await p.page.evaluate(async () => {
        const e = window.BroxDJE;
        e.open();
        if (!(await e.init())) throw new Error('the engine did not start: ' + e.state().why);
        const c = { sampleRate: e.state().sr };
        await e.load('A', { buffer: __dj.tone(c, 30, 440, 0.2), fileId: 'a' });
        await e.load('B', { buffer: __dj.tone(c, 30, 660, 0.2), fileId: 'b' });
        e.xfader(0);
        e.mixer({ ch: 'B', fader: 0, pfl: true });
        e.play('A', true);
        e.play('B', true);
        return (await e.outputs()).find((o) => o.name === 'Phones')?.id;
      });
      assert.ok(phonesId, 'the second sink is not among the outputs');
      // The room's stream drops out now and then in its first seconds.
      await p.page.waitForTimeout(3000);
      // Each take: both monitors recorded over the choice and the second after it.
      const take = async (deviceId) => {
        const stops = [record(pulse, 'room'), record(pulse, 'phones')];
        await p.page.waitForTimeout(300);
        await p.page.evaluate((deviceId) => window.BroxDJE.phones({ mode: 'device', deviceId, level: 1, mix: 0 }), deviceId);
        await p.page.waitForTimeout(1200);
        const phones = await p.page.evaluate(() => window.BroxDJE.state().phones);
        const [room, hp] = await Promise.all(stops.map((stop) => stop()));
        const tones = (x) => ({ a: toneIn(x, 440), b: toneIn(x, 660), s: x.length / 50000 });
        return { phones, room: tones(room), hp: tones(hp) };
      };

      const refused = await take('no-such-output');
      assert.ok(refused.room.s > 1 && refused.hp.s > 1, 'the recordings are short: ' + JSON.stringify(refused));
      assert.deepEqual([refused.phones.ok, refused.phones.why], [false, 'sink']);
      assert.ok(refused.room.a > 0.05, 'the room went quiet: ' + JSON.stringify(refused));
      assert.ok(refused.room.b < refused.room.a / 30, 'the refused headphones\' cue reached the room: ' + JSON.stringify(refused));
      assert.ok(refused.hp.a < 1e-4 && refused.hp.b < 1e-4, 'the headphones\' sink played: ' + JSON.stringify(refused));

      const chosen = await take(phonesId);
      assert.deepEqual([chosen.phones.ok, chosen.phones.why], [true, '']);
      assert.ok(chosen.hp.b > 0.02, 'the cue is not in the headphones: ' + JSON.stringify(chosen));
      assert.ok(chosen.hp.a < chosen.hp.b / 30, 'the master is in the headphones: ' + JSON.stringify(chosen));
      assert.ok(chosen.room.a > 0.05 && chosen.room.b < chosen.room.a / 30, 'the room: ' + JSON.stringify(chosen));
    } finally {
      await p.close();
      silence.kill('SIGTERM');
    }
  });

  test('an unanswered faders\' ask lapses 0.5 s after its bar line and the faders wait 3 s', async () => {
    const { p } = await ready({ playing: true, pos: 1000 });
    const got = await p.page.evaluate(async () => {
      const e = window.BroxDJE;
      e.play('B', true);
      e.xfader(1);
      await new Promise((ok) => setTimeout(ok, 6500));
      return { events: window.__events.filter((x) => x.type === 'handover' || x.type === 'handoverLapsed') };
    });
    await p.close();
    const [ask, lapse, again] = got.events;
    assert.equal(ask?.type, 'handover', JSON.stringify(got.events));
    assert.equal(ask.by, 'faders');
    assert.equal(ask.to, 'B');
    assert.equal(lapse?.type, 'handoverLapsed');
    // The lapse is counted on the context's own frames: half a second past the bar line's frame,
    // never before it, and within a few of the 33 ms ticks that look for it. Against the host's
    // clock it can stand tens of ms either way on a busy machine: the output's timestamps step,
    // and a late render holds the frames back while the wall clock runs on.
    const rendered = (lapse.ct - ask.atCtxTime) * 1000;
    assert.ok(rendered >= 500 && rendered < 600, 'lapsed ' + rendered.toFixed(1) + ' ms of frames after the bar line\'s');
    if (again) assert.ok(again.at - lapse.at >= 3000, 'asked again ' + (again.at - lapse.at).toFixed(0) + ' ms after the lapse');
  });
});
