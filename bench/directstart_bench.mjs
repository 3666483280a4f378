// A party file on the stage page's direct element as a real sound server plays it: the page's
// first song, a second song, a pause and play, a seek, each as the host sends it, the first song
// heard for 40 s. On the sink's recording every click is placed against the party's clock (the
// main page's own; the recording is placed on it by the wall clock both processes read, to a ms
// or two), beside what the page itself reads at that moment: its element's place against the
// party's (the coarse reading the drift loop steers on) and its fine estimate. The difference is
// what the page cannot see of its own sound. Several pages in turn, each in a browser of its own
// so that every first song is a browser's first sound, as on a PC.
//
// It runs itself inside a network namespace of its own (scripts/in-netns.sh):
//   node bench/directstart_bench.mjs [pages, default 3] [first song's lead in ms, default 4500]
// PALIMBROSA_PARTY_WEB names another folder of pages to measure (a copy of the old ones, say).
// (needs Chromium, the page tests' playwright-core, pulseaudio and parec).

import { inOwnNetns } from './netns.mjs';

inOwnNetns(import.meta.url);
const pages = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 3;
const firstLead = Number(process.argv[3]) > 0 ? Number(process.argv[3]) : 4500;

const { launchStage } = await import('../tests/web/player_site.mjs');
const { clickOnsets, recordTimed, startPulse } = await import('../tests/web/pulse.mjs');
const { HOST, clickWav, openStageFrame } = await import('../tests/web/stageframe.mjs');

// A 3 ms click every half second from 250 ms, each file on its own tone.
const TONES = { a: 1000, b: 2500 };
const clicks = (hz) => clickWav(90, hz);
const SONGS = { '/media/a.wav': clicks(TONES.a), '/media/b.wav': clicks(TONES.b) };

// Each click's onset (ms of the recording) and its tone.
const onsets = (x) => clickOnsets(x, 100)
  .map((o) => ({ t: o.t, hz: o.crossings > 10 ? TONES.b : TONES.a }));

// The steps of one page: [what, the state's fields (anchor as a lead from now), seconds held].
const STEPS = [
  ['first song', { fileId: 'a', playing: true, posMs: 250 }, firstLead, 40],
  ['second song', { fileId: 'b', playing: true, posMs: 250 }, 4500, 14],
  ['paused', { fileId: 'b', playing: false }, 0, 2],
  ['played again', { fileId: 'b', playing: true }, 900, 12],
  ['sought', { fileId: 'b', playing: true, posMs: 40250 }, 900, 12],
];
// Windows after each step's instant, in s.
const WINDOWS = [[0, 1], [1, 3], [3, 8], [8, 20], [20, 40]];

const median = (a) => {
  const s = a.filter(Number.isFinite).sort((x, y) => x - y);
  if (!s.length) return NaN;
  return s[s.length >> 1];
};
const fmt = (v) => (Number.isFinite(v) ? (v >= 0 ? '+' : '') + v.toFixed(1) : '  –  ');
const rows = new Map(); // "step window" -> {heard, coarse, fine, gap} pooled over the pages

for (let page = 0; page < pages; page++) {
  const pulse = startPulse(['room']);
  const browser = await launchStage({ ...pulse.env, PULSE_SINK: 'room' });
  try {
    const p = await openStageFrame(browser, SONGS, { web: process.env.PALIMBROSA_PARTY_WEB || undefined });
    await p.handle({ m: 'fileUrl', fileId: 'a', url: HOST + '/media/a.wav' });
    await p.handle({ m: 'fileUrl', fileId: 'b', url: HOST + '/media/b.wav' });
    const stop = recordTimed(pulse, 'room');
    // What the page reads, every 50 ms, on the party's clock.
    await p.f.evaluate(() => {
      const e = window.broxPlayer.engine;
      window.__reads = [];
      setInterval(() => {
        const place = e.partyPlaceMs();
        if (place < -1e12) return;
        window.__reads.push({ h: e.hostNow(), coarse: e.currentPosMs() - place, fine: e.fineDriftMs() });
      }, 50);
    });
    const [pageWall] = await p.page.evaluate(() => [Date.now() - performance.now()]);
    const nodeWall = Date.now() - performance.now();
    const states = [];
    let pos = 250;
    let seq = 2;
    let last = null;
    for (const [what, st, lead, hold] of STEPS) {
      const now = await p.page.evaluate(() => Math.round(performance.now()));
      // The place the party stands at now, for a state that goes on from it.
      if (last && last.playing) pos = last.posMs + Math.max(0, now - last.anchorMs);
      const s = { source: 'file', title: st.fileId, posMs: st.posMs ?? pos, ...st, anchorMs: now + lead, seq: seq++ };
      await p.state(s);
      states.push({ what, ...s });
      last = s;
      pos = s.posMs;
      await p.page.waitForTimeout(lead + hold * 1000);
    }
    const rec = await stop();
    const reads = await p.f.evaluate(() => window.__reads);
    // What the page reads its element's sound to trail the element's clock by.
    const lag = await p.f.evaluate(() => {
      const c = new AudioContext({ latencyHint: 'playback' });
      c.close();
      return c.baseLatency * 1000;
    });
    const lines = await p.lines();
    await p.close();
    const toParty = rec.zero + nodeWall - pageWall;
    console.log(`page ${page + 1}: its element's output buffer ${lag.toFixed(1)} ms`);
    for (const l of lines) if (/song start|landing|lead|seek|glide|nudge|caught/.test(l)) console.log('   ' + l);
    for (let i = 0; i < states.length; i++) {
      const s = states[i];
      if (!s.playing) continue;
      const end = i + 1 < states.length ? states[i + 1].anchorMs - (STEPS[i + 1][2]) : Infinity;
      const heard = onsets(rec.x).map((o) => ({ h: o.t + toParty, hz: o.hz }))
        .filter((o) => o.hz === TONES[s.fileId] && o.h > s.anchorMs - 250 && o.h < end);
      const line = [];
      for (const [from, to] of WINDOWS) {
        const inW = (h) => h >= s.anchorMs + from * 1000 && h < s.anchorMs + to * 1000;
        // A click of place m is due at anchor + m - pos: its lateness, within half a beat.
        const late = heard.filter((o) => inW(o.h)).map((o) => {
          const d = (o.h - s.anchorMs + s.posMs - 250) % 500;
          return d > 250 ? d - 500 : d < -250 ? d + 500 : d;
        });
        const own = reads.filter((r) => inW(r.h));
        if (!late.length) continue;
        const r = {
          heard: median(late),
          coarse: median(own.map((x) => x.coarse)),
          fine: median(own.filter((x) => x.fine !== null).map((x) => x.fine)),
        };
        // Late heard against the page reading itself ahead: the part of the sound it cannot see.
        r.gap = r.heard + r.coarse;
        r.fineGap = r.heard + r.fine;
        const key = s.what + ' ' + from + '-' + to + ' s';
        if (!rows.has(key)) rows.set(key, []);
        rows.get(key).push(r);
        line.push(`${from}-${to} s heard ${fmt(r.heard)} own ${fmt(r.coarse)} fine ${fmt(r.fine)}`);
      }
      console.log(`  ${s.what}: ` + line.join(' · '));
    }
  } finally {
    await browser.close();
    pulse.stop();
  }
}
console.log('pooled medians (heard: over 0 late against the party; own, fine: over 0 the page reads itself ahead;'
  + ' unseen = heard + own, and + fine):');
for (const [key, rs] of rows) {
  const m = (f) => fmt(median(rs.map(f)));
  console.log(`  ${key.padEnd(22)} heard ${m((r) => r.heard)}  own ${m((r) => r.coarse)}  fine ${m((r) => r.fine)}  unseen ${m((r) => r.gap)} / ${m((r) => r.fineGap)}  (${rs.length} pages)`);
}
