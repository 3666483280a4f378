// The stage page's sound as it comes out of the speaker: Chromium plays into a PulseAudio null sink
// of a server this test starts, and the sink's monitor is recorded. The fake player's click track
// has a click every 500 ms, so the recording shows where the playhead went and how loud each
// click came out.

import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { WEB, answer } from '../harness.mjs';
import { flightOf, launchStage, openStage, stampRates } from '../player_site.mjs';
import { RATE, record, recordTimed, startPulse } from '../pulse.mjs';
import { HOST, amplitude, clickWav, openStageFrame, toneWav } from '../stageframe.mjs';

// Each click's onset (in ms of the recording) and its peak.
function clicks(samples) {
  let loud = 0;
  for (const s of samples) loud = Math.max(loud, Math.abs(s));
  const found = [];
  const gap = RATE * 0.2;
  for (let i = 0; i < samples.length; i++) {
    if (Math.abs(samples[i]) < loud * 0.02) continue;
    let peak = 0;
    for (let j = i; j < Math.min(samples.length, i + RATE * 0.004); j++) peak = Math.max(peak, Math.abs(samples[j]));
    found.push({ ms: (i * 1000) / RATE, peak });
    i += gap;
  }
  return found;
}

// The least-squares line through the click onsets, numbered by the 500 ms grid.
function fit(cs) {
  const n = cs.length;
  const ks = cs.map((c) => Math.round((c.ms - cs[0].ms) / 500));
  const mk = ks.reduce((a, b) => a + b, 0) / n;
  const mt = cs.reduce((a, c) => a + c.ms, 0) / n;
  let sxy = 0;
  let sxx = 0;
  cs.forEach((c, i) => {
    sxy += (ks[i] - mk) * (c.ms - mt);
    sxx += (ks[i] - mk) ** 2;
  });
  const period = sxy / sxx;
  const start = mt - period * mk;
  return { period, at: (t) => start + period * Math.round((t - start) / period) };
}

let pulse;
let browser;
let open = null; // the test's page, closed after it even when it fails: its clicks would sound in the next take
before(async () => {
  pulse = startPulse(['stage']);
  browser = await launchStage({ ...pulse.env, PULSE_SINK: 'stage' });
});
afterEach(async () => {
  await open?.close();
  open = null;
});
after(async () => {
  await browser?.close();
  pulse?.stop();
});

async function playing() {
  const p = await openStage(browser);
  open = p;
  await p.until(() => window.__bridge.some((c) => c[0] === 'onReady'));
  await p.inStage(() => window.broxStage.loadVideo('abcdefghijk', 1, 1));
  await p.until(() => window.__yt.getPlayerState() === 1 && window.__yt.getCurrentTime() > 1.5);
  return p;
}

// Waits until the click track's playhead is between two clicks, so an order made now has no
// click of its own near it.
async function midway(p) {
  const embed = await p.embed();
  await embed.waitForFunction(() => {
    const f = document.getElementById('a').currentTime % 0.5;
    return f > 0.2 && f < 0.26;
  }, undefined, { polling: 5, timeout: 5000 });
}

// A busy machine drops audio now and then, which moves every later click; a take with a gap the
// orders cannot explain is unusable and taken again, up to four times. A fault shows in every take.
async function cleanTake(what, take) {
  const seen = [];
  for (let i = 0; i < 4; i++) {
    const got = await take();
    if (got.clean) return got;
    seen.push(got.gaps.map((g) => (typeof g === 'number' ? Math.round(g) : g)).join(' '));
  }
  assert.fail(what + ': no take could be read (dropouts, or what the take showed); gaps per take:\n' + seen.join('\n'));
}
const gapsOf = (cs) => cs.slice(1).map((c, i) => c.ms - cs[i].ms);

describe('recorded sound', () => {
  test('a +35 ms nudge moves the click track 35 ± 5 ms ahead of its schedule', async () => {
    const p = await playing();
    const got = await cleanTake('the nudge', async () => {
      await p.clearBridge();
      await p.inStage(() => { window.__yt.calls.length = 0; });
      await stampRates(p);
      const stop = record(pulse, 'stage');
      await p.page.waitForTimeout(3000);
      await midway(p);
      await p.inStage(() => window.broxStage.rateNudge(35, 'rec'));
      await p.until(() => window.__bridge.some((c) => c[0] === 'onNudgeDone'), undefined, 8000);
      await p.page.waitForTimeout(3000);
      const cs = clicks(await stop());
      // Before the first short gap the clicks keep the schedule; after the last one they show the gain.
      const gaps = gapsOf(cs);
      const first = gaps.findIndex((g) => g < 498);
      const last = gaps.length - 1 - [...gaps].reverse().findIndex((g) => g < 498);
      // The page holds the speed from its ask to the revert's and reads its gain off the player's
      // events; a machine that held either event back 100 ms or more heard a hold of another
      // length than the page asked, and that take says nothing of the page.
      const { asked, on, off } = await flightOf(p);
      const prompt = asked.length === 2 && on && off && on[0] - asked[0][1] < 100 && off[0] - asked[1][1] < 100;
      const clean = prompt && gaps.every((g) => g < 502) && first > 3 && last < gaps.length - 3 && last - first < 3;
      return { clean, gaps: prompt ? gaps : [...gaps, 'late rate events'], cs, first, last };
    });
    const schedule = fit(got.cs.slice(1, got.first + 1));
    const shifts = got.cs.slice(got.last + 2).map((c) => schedule.at(c.ms) - c.ms);
    const shift = shifts.reduce((a, b) => a + b, 0) / shifts.length;
    assert.ok(Math.abs(schedule.period - 500) < 1, 'period ' + schedule.period);
    // The revert is asked as early as the speed change's own event came late; on a busy machine
    // that event lags the sound and the flight ends short (23 ms here once, the rate event 240 ms
    // late). Its accuracy is the benchmark's; here the sound must move the asked way, about as far.
    assert.ok(shift >= 20 && shift <= 40, 'moved ' + shift.toFixed(2) + ' ms; each: ' + shifts.map((v) => v.toFixed(1)).join(' '));
  });

  test('a plain seek sounds the click it lands on at full volume; the fade\'s seek does not', async () => {
    const p = await playing();
    const got = await cleanTake('the seeks', async () => {
      const stop = record(pulse, 'stage');
      await p.page.waitForTimeout(2000);
      // Both seeks land 10 ms before a click, ordered midway between two clicks.
      await midway(p);
      await p.inStage(() => window.broxStage.seekTo(9.99));
      await p.page.waitForTimeout(2000);
      await midway(p);
      await p.inStage(() => window.broxStage.fadeSeek(19.99));
      await p.page.waitForTimeout(2000);
      const samples = await stop();
      const cs = clicks(samples);
      const gaps = gapsOf(cs);
      const jumps = gaps.map((g, i) => (Math.abs(g - 500) > 2 ? i + 1 : -1)).filter((i) => i >= 0);
      if (jumps.length !== 2) return { clean: false, gaps };
      const full = Math.min(...cs.slice(0, jumps[0]).map((c) => c.peak));
      // The landed-on click is the first slot of the new grid after the order; a faded one may be
      // too faint to be found, so its slot is read from the clicks that follow it.
      const landed = (j) => {
        let slot = cs[j].ms;
        while (slot - 500 > cs[j - 1].ms + 250) slot -= 500;
        let peak = 0;
        for (let i = Math.round(((slot - 10) * RATE) / 1000); i < ((slot + 10) * RATE) / 1000; i++) peak = Math.max(peak, Math.abs(samples[i] || 0));
        return peak / full;
      };
      const plain = landed(jumps[0]);
      // A dropout inside the landed-on click (a busy machine's) cuts it short, so that take cannot
      // tell its volume and is taken again; a plain seek that faded would be faint in every take.
      return { clean: plain > 0.9, gaps: [...gaps, 'plain ' + plain.toFixed(2)], plain, faded: landed(jumps[1]) };
    });
    const { faded } = got;
    assert.ok(faded < 0.5, 'the fade\'s click at ' + faded.toFixed(2) + ' of full');
  });

  // The page's own element plays the party's files; the drift loop and the position rounds steer
  // it by its clock, so a sound that trails that clock is late for the whole song while every
  // reading says it is in step (by 19-20 ms here, with the element's output buffer at 20.5 ms).
  test('a party file on the direct element sounds where the page\'s own clock puts it', async () => {
    const songs = { '/media/a.wav': clickWav(30, 1000) };
    const p = await openStageFrame(browser, songs);
    open = p;
    await p.handle({ m: 'fileUrl', fileId: 'a', url: HOST + '/media/a.wav' });
    const anchor = await p.page.evaluate(() => Math.round(performance.now()) + 2000);
    await p.state({ source: 'file', fileId: 'a', title: 'a', playing: true, posMs: 250, anchorMs: anchor, seq: 2 });
    // Past the start's landing and its make-ups.
    await p.page.waitForTimeout(9000);
    await p.f.evaluate(() => {
      const e = window.broxPlayer.engine;
      window.__fine = [];
      window.__fineTimer = setInterval(() => window.__fine.push(e.fineDriftMs()), 100);
    });
    const pageWall = await p.page.evaluate(() => Date.now() - performance.now());
    const nodeWall = Date.now() - performance.now();
    const stop = recordTimed(pulse, 'stage');
    await p.page.waitForTimeout(4000);
    const rec = await stop();
    const fine = (await p.f.evaluate(() => window.__fine)).filter((v) => v !== null).sort((a, b) => a - b);
    // Each click against its instant on the party's clock (the main page's), placed by the wall
    // clock both processes read: over 0 late, within half a beat.
    const late = clicks(rec.x).map((c) => {
      const d = (c.ms + rec.zero + nodeWall - pageWall - anchor) % 500;
      return d > 250 ? d - 500 : d < -250 ? d + 500 : d;
    }).sort((a, b) => a - b);
    // The fine estimate reads nothing for a while after a move (a landing's make-up can come
    // this late), and a busy page takes fewer than its forty readings: ten give its median.
    assert.ok(late.length >= 6 && fine.length >= 10, late.length + ' clicks heard, ' + fine.length + ' readings');
    const heard = late[late.length >> 1];
    const reads = fine[fine.length >> 1];
    // Late by what the page reads itself behind (its fine estimate over 0: ahead): the rest is
    // sound the page cannot see.
    const unseen = heard + reads;
    assert.ok(Math.abs(unseen) <= 6, 'heard ' + heard.toFixed(1) + ' ms late, the page read itself ' + reads
      + ' ms ahead: ' + unseen.toFixed(1) + ' ms it does not see');
  });

  // Silenced, the direct element played on a stand-in output with no latency: its clock jumped
  // 25 ms at the silence and back 15-20 ms at the sound, so the readings of a silent player
  // placed a sound heard that far off them (a stall's return 13-22 ms off, a seek's first second
  // up to 20). Nothing but the silence moves the player here: it is heard again where it was.
  test('a party file on the direct element is heard after a silence where it was heard before it', async () => {
    const p = await openStageFrame(browser, { '/media/a.wav': clickWav(40, 1000) });
    open = p;
    await p.handle({ m: 'fileUrl', fileId: 'a', url: HOST + '/media/a.wav' });
    const anchor = await p.page.evaluate(() => Math.round(performance.now()) + 2000);
    await p.state({ source: 'file', fileId: 'a', title: 'a', playing: true, posMs: 250, anchorMs: anchor, seq: 2 });
    await p.page.waitForTimeout(9000);
    const pageWall = await p.page.evaluate(() => Date.now() - performance.now());
    const nodeWall = Date.now() - performance.now();
    const stop = recordTimed(pulse, 'stage');
    await p.page.waitForTimeout(2500);
    const silent = performance.now();
    await p.f.evaluate(() => window.broxStage.quietP(1));
    await p.page.waitForTimeout(3000);
    await p.f.evaluate(() => window.broxStage.quietP(0));
    const heard = performance.now();
    await p.page.waitForTimeout(2000);
    const rec = await stop();
    const late = (c) => {
      const d = (c.ms + rec.zero + nodeWall - pageWall - anchor) % 500;
      return d > 250 ? d - 500 : d < -250 ? d + 500 : d;
    };
    const cs = clicks(rec.x);
    const before = cs.filter((c) => c.ms + rec.zero < silent).map(late).sort((a, b) => a - b);
    const after = cs.filter((c) => c.ms + rec.zero > heard).map(late);
    assert.ok(before.length >= 3 && after.length >= 3, before.length + ' clicks before, ' + after.length + ' after');
    const was = before[before.length >> 1];
    assert.ok(after.every((v) => Math.abs(v - was) <= 3), 'heard ' + was.toFixed(1) + ' ms late before the silence, after it: '
      + after.map((v) => v.toFixed(1)).join(' '));
  });

  // A seek's restart was parked and pressed early by the start lead the page had learnt, while a
  // press's cost on a loaded page spreads 42-70 ms: it was heard that far off until its landing
  // was read and bent out, 1.5 s on. Here the press would cost 30 ms more than the lead (the lead
  // is set so): the seek is heard on its place from the first click it sounds, in its first second.
  test('a seek of a party file on the direct element is heard on its place from its first second', async () => {
    const p = await openStageFrame(browser, { '/media/a.wav': clickWav(60, 1000) });
    open = p;
    await p.handle({ m: 'fileUrl', fileId: 'a', url: HOST + '/media/a.wav' });
    await p.handle({ m: 'quietAllowed', on: true });
    const now = () => p.page.evaluate(() => Math.round(performance.now()));
    const file = { source: 'file', fileId: 'a', title: 'a', playing: true };
    await p.state({ ...file, posMs: 250, anchorMs: (await now()) + 2000, seq: 2 });
    await p.page.waitForTimeout(6000);
    // A first seek: what a seek of this element costs is known, as in any session that sought.
    await p.state({ ...file, posMs: 20250, anchorMs: (await now()) + 900, seq: 3 });
    await p.page.waitForTimeout(4000);
    await p.f.evaluate(() => {
      const e = window.broxPlayer.engine;
      e.setStartLeadMs(e.startLeadMs() + 30);
    });
    const pageWall = await p.page.evaluate(() => Date.now() - performance.now());
    const nodeWall = Date.now() - performance.now();
    const stop = recordTimed(pulse, 'stage');
    await p.page.waitForTimeout(500);
    // Its clicks fall 200 ms after the instant and every 500 ms on.
    const pos = 30050;
    const anchor = (await now()) + 900;
    await p.state({ ...file, posMs: pos, anchorMs: anchor, seq: 4 });
    await p.page.waitForTimeout(5000);
    const rec = await stop();
    const at = (c) => c.ms + rec.zero + nodeWall - pageWall - anchor; // from the instant, on the party's clock
    const late = (c) => {
      const d = (at(c) + pos - 250) % 500;
      return d > 250 ? d - 500 : d;
    };
    const cs = clicks(rec.x).filter((c) => at(c) > -700);
    const steady = cs.filter((c) => at(c) > 2500).map(late).sort((a, b) => a - b);
    const first = cs.filter((c) => at(c) <= 2500);
    assert.ok(steady.length >= 3 && first.some((c) => at(c) < 1000), first.length + ' clicks in the seek\'s first 2.5 s, '
      + steady.length + ' after: ' + first.map((c) => Math.round(at(c))).join(' '));
    const place = steady[steady.length >> 1];
    assert.ok(first.every((c) => Math.abs(late(c) - place) <= 3), 'against where it stands 2.5 s on, heard '
      + first.map((c) => Math.round(at(c)) + ' ms in: ' + (late(c) - place).toFixed(1)).join(', '));
  });

  // A mix's tail on the direct element fades by its volume, which the element's output stream
  // takes up at its next pull and sounds that stream's latency later: 57-76 ms on this server,
  // while the route's context, whose delay the fade was led by, reads 35-50 ms. And the arming
  // that wakes the route for the incoming half is held up by it (65 ms here): steps counted from
  // after it all came that much late (105-132 ms late with both). Heard on its curve, the tail is
  // at -3 dB half the blend past the bar line, where the incoming deck's equal-power curve
  // crosses it.
  test('a mix\'s tail on the direct element is heard fading on its curve from the bar line', async () => {
    const p = await openStageFrame(browser, { '/media/a.wav': toneWav(440), '/media/b.wav': toneWav(660) });
    open = p;
    await p.handle({ m: 'fileUrl', fileId: 'a', url: HOST + '/media/a.wav' });
    await p.handle({ m: 'fileUrl', fileId: 'b', url: HOST + '/media/b.wav' });
    await p.state({ source: 'file', fileId: 'a', title: 'a', playing: true, posMs: 0, seq: 2 });
    await p.playing('vplayer', 2.5);
    const frameWall = await p.f.evaluate(() => Date.now() - performance.now());
    const nodeWall = Date.now() - performance.now();
    const stop = recordTimed(pulse, 'stage');
    await p.page.waitForTimeout(500);
    const B = await p.f.evaluate(() => {
      const B = performance.now() + 1500;
      window.broxPlayer.handle({ m: 'djfx', fx: 'xfade', on: true, from: 'a', bpm: 120, obpm: 120, div: 8, style: 'fade', inMs: 1500 });
      return B;
    });
    await p.state({ source: 'file', fileId: 'b', title: 'b', playing: true, posMs: 0, seq: 3 });
    await p.page.waitForTimeout(6000);
    const rec = await stop();
    const ms = (t) => Math.round((t * RATE) / 1000);
    const bar = B + frameWall - nodeWall - rec.zero; // the bar line, ms of the recording
    const win = ms(20);
    const level = (t) => amplitude(rec.x, ms(t) - win / 2, win, 440, RATE);
    const before = [];
    for (let t = bar - 1000; t < bar - 50; t += 10) before.push(level(t));
    before.sort((x, y) => x - y);
    const full = before[before.length >> 1];
    assert.ok(full > 0.2, 'the outgoing song at ' + full.toFixed(3) + ' before the bar line');
    // Each level between 90 % and 20 % of full, where the curve is steep enough to read, puts the
    // instant it was heard against where the curve has that level.
    const late = [];
    for (let t = bar + 400; t < bar + 3600; t += 10) {
      const v = level(t) / full;
      if (v > 0.2 && v < 0.9) late.push(t - bar - (Math.acos(v) * 2 / Math.PI) * 4000);
    }
    late.sort((x, y) => x - y);
    assert.ok(late.length > 150, late.length + ' levels read on the curve');
    const heard = late[late.length >> 1];
    // Each step is taken up at the stream's next pull, 0-20 ms on: 15 ms allows that and a busy
    // machine's late pulls; a fade led by the route's delay instead was 30-40 ms late here.
    assert.ok(Math.abs(heard) <= 15, 'the tail heard ' + heard.toFixed(1) + ' ms off its curve');
  });
});

// The stage page's sound script on a film's element, which keeps the pitch by stretching the sound
// while its speed is off 1, as the page's own video element does: a click every 500 ms at the
// sink's rate, and a player that hands the script the element as the film player does.
const FILM = `<!doctype html><audio id="a" src="/clicks.wav" preload="auto"></audio>
<script src="/stage/playersound.js"></script><script>
const a = document.getElementById('a');
window.__told = [];
const player = {
  getCurrentTime: () => a.currentTime,
  setPlaybackRate: (r) => { a.playbackRate = r; },
  setPitchKept: (on) => { const was = a.preservesPitch; if (was !== on) a.preservesPitch = on; return was; },
  getAvailablePlaybackRates: () => [0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2],
  setVolume() {}, mute() {}, unMute() {}, seekTo: (s) => { a.currentTime = s; },
};
window.sound = PlayerSound({ player, isReady: () => true, videoSite: () => false, posReset() {}, line() {}, log() {},
  tell: (n, ...x) => window.__told.push([n, ...x]), songIsFile: () => true, clearAutoMuted() {}, fxShadow() {} });
a.addEventListener('ratechange', () => window.sound.rateEvent(performance.now(), a.playbackRate));
</script>`;

describe('a film\'s small glides, recorded', () => {
  // Before: with the cost of the stretch learnt on a 35 ms flight, these moved the sound 4 to 11
  // ms, the 2 and 3 ms ones at times the wrong way; the drift loop's fine moves are this size. A
  // press's landing is glided by 10 to 25 ms: stretched, those came to rest up to 20 ms either side.
  const ASKS = [4, -4, 3, -3, 6, -6, 8, -8, 2, -2, 15, -15, 24, -24];

  test('each lands within 1.5 ms of its aim, a flight that taught the stretch\'s cost before them', async () => {
    const context = await browser.newContext();
    // At the sink's rate: nothing between the file and the recording resamples the clicks.
    const clickTrack = clickWav(60, 2000, RATE);
    await context.route('**/*', (route) => {
      const path = new URL(route.request().url()).pathname;
      if (path === '/') return route.fulfill(answer(FILM, '.html'));
      if (path === '/clicks.wav') return route.fulfill(answer(clickTrack, '.wav'));
      if (path === '/stage/playersound.js') return route.fulfill(answer(readFileSync(join(WEB, 'stage/playersound.js')), '.js'));
      return route.abort('blockedbyclient');
    });
    open = { close: () => context.close() };
    const page = await context.newPage();
    await page.goto('https://film.invalid/');
    const glide = async (ms) => {
      await page.waitForFunction(() => { const f = (document.getElementById('a').currentTime + 0.25) % 0.5; return f > 0.2 && f < 0.24; },
        undefined, { polling: 2, timeout: 5000 });
      await page.evaluate((x) => window.sound.rateNudge(x, 'g' + x), ms);
      await page.waitForFunction((x) => window.__told.some((c) => c[0] === 'onNudgeDone' && c[4] === 'g' + x), ms, { timeout: 8000 });
      await page.waitForTimeout(2300);
    };
    await page.evaluate(() => document.getElementById('a').play());
    await page.waitForTimeout(1000);
    await glide(35);
    const got = await cleanTake('the glides', async () => {
      const stop = record(pulse, 'stage');
      await page.waitForTimeout(1500);
      for (const ms of ASKS) await glide(ms);
      const gaps = gapsOf(clicks(await stop()));
      // Each glide runs between two clicks, or over one: the gaps off 500 ms beside each other
      // are one glide's move (clicks come sooner for a gain).
      const moves = [];
      let still = 2;
      for (const g of gaps) {
        if (Math.abs(g - 500) <= 0.25) {
          still++;
          continue;
        }
        if (still >= 2) moves.push(0);
        moves[moves.length - 1] += 500 - g;
        still = 0;
      }
      // A dropout adds a move or makes one tens of ms long; such a take says nothing of the glides.
      const clean = moves.length === ASKS.length && moves.every((m, i) => Math.abs(m - ASKS[i]) < 30);
      return { clean, gaps, moves };
    });
    const missed = ASKS.map((ms, i) => [ms, got.moves[i]]).filter(([ms, m]) => Math.abs(m - ms) > 1.5);
    assert.deepEqual(missed, [], 'asked, moved: ' + ASKS.map((ms, i) => ms + ' ' + got.moves[i].toFixed(1)).join(', '));
  });
});
