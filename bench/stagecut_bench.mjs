// A mix cut on one PC's stage page as a real sound server plays it: the page's first file plays
// on its direct element (the DJ set closed), the route sleeping with the queue's next file waiting
// on a deck; then cuts on the bar line back and forth between two click files, each told as the
// host tells it (the "xfade" and the incoming state together, 1.5 s or more before the bar line).
// On the sink's recording, each cut's first incoming click against the outgoing file's bar line
// (the median of its last three clicks carried to it), and each of the two against the party's
// clock (the main page's own; the recording is placed on it by the wall clock both processes
// read, to a ms or two). The first cut is the page's first start on a deck. Several pages in turn.
//
// It runs itself inside a network namespace of its own (scripts/in-netns.sh):
//   node bench/stagecut_bench.mjs [pages, default 4] [cuts a page, default 4]
// (needs Chromium, the page tests' playwright-core, pulseaudio, pacat and parec).
// PALIMBROSA_STAGECUT_TRACE=1 prints, after each cut, the page's log lines since the last one;
// PALIMBROSA_PARTY_WEB names another folder of pages to measure (a copy of the old ones, say).

import { inOwnNetns } from './netns.mjs';

inOwnNetns(import.meta.url);
const pages = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 4;
const cuts = Number(process.argv[3]) > 0 ? Number(process.argv[3]) : 4;

const { launchStage } = await import('../tests/web/player_site.mjs');
const { clickOnsets, recordTimed, startPulse } = await import('../tests/web/pulse.mjs');
const { HOST, clickWav, openStageFrame } = await import('../tests/web/stageframe.mjs');

// A 3 ms click on every half second from 250 ms (120 BPM), each file on its own tone: the states
// start the files on their first click, which a start at the file's very first sample could cut.
const TONES = { out: 1000, in: 2500 };
const FIRST_MS = 250;
const clicks = (hz) => clickWav(40, hz);
const SONGS = { '/media/out.wav': clicks(TONES.out), '/media/in.wav': clicks(TONES.in) };

// Each click's onset (ms of the recording) and its tone; past a click only, since the outgoing
// file's own click on the bar line may sound just before the incoming one.
const onsets = (x) => clickOnsets(x, 10).map((o) => ({ t: o.t, hz: o.crossings > 10 ? TONES.in : TONES.out }));

// One cut heard: {cut, out, in} in ms (out and in against the party's clock) and whether the
// incoming file's first click was lost, or null.
function heard(rec, barMs, from, to) {
  const on = onsets(rec.x);
  const first = on.find((o) => o.hz === TONES[to] && o.t > barMs - 200);
  if (!first) return null;
  const carried = on.filter((o) => o.hz === TONES[from] && o.t < first.t).slice(-3)
    .map((o) => o.t + Math.round((first.t - o.t) / 500) * 500).sort((x, y) => x - y);
  if (carried.length < 3) return null;
  // An incoming start that skipped its place's first ms loses the bar line's click: the next one
  // a beat on is read, a beat back.
  const lost = first.t - barMs > 250 ? 500 : 0;
  return { cut: first.t - carried[1], out: carried[1] - lost - barMs, in: first.t - lost - barMs, lost: lost > 0 };
}

const trace = process.env.PALIMBROSA_STAGECUT_TRACE ? [] : null;
const fmt = (v) => (v >= 0 ? '+' : '') + v.toFixed(1);
const pulse = startPulse(['room']);
const browser = await launchStage({ ...pulse.env, PULSE_SINK: 'room' });
const all = [];
try {
  for (let page = 0; page < pages; page++) {
    const p = await openStageFrame(browser, SONGS, { web: process.env.PALIMBROSA_PARTY_WEB || undefined });
    if (trace) trace.length = 0;
    try {
      for (const id of ['out', 'in']) await p.handle({ m: 'fileUrl', fileId: id, url: HOST + '/media/' + id + '.wav' });
      await p.handle({ m: 'djNext', fileId: 'in', url: HOST + '/media/in.wav', bpm: 120 });
      let anchor = await p.page.evaluate(() => Math.round(performance.now()) + 300);
      await p.state({ source: 'file', fileId: 'out', title: 'out', playing: true, posMs: FIRST_MS, anchorMs: anchor, seq: 2 });
      await p.page.waitForTimeout(8000);
      let from = 'out';
      for (let c = 0; c < cuts; c++) {
        const to = from === 'out' ? 'in' : 'out';
        const stop = recordTimed(pulse, 'room');
        await p.page.waitForTimeout(1500);
        // The next bar line at least 1.6 s ahead, on the main page's clock and the wall clock.
        const [bar, pageWall] = await p.page.evaluate((a) => {
          const now = performance.now();
          return [a + Math.ceil((now + 1600 - a) / 2000) * 2000, Date.now() - now];
        }, anchor);
        const nodeWall = Date.now() - performance.now();
        await p.f.evaluate(([b, fr, t, seq, pos]) => {
          const e = window.broxPlayer.engine;
          window.broxPlayer.handle({ m: 'djfx', fx: 'xfade', on: true, from: fr, bpm: 120, obpm: 120, div: 4, style: 'cut', inMs: b - e.hostNow() });
          window.broxPlayer.handle({ m: 'state', state: { source: 'file', fileId: t, title: t, playing: true, posMs: pos, anchorMs: b, seq } });
        }, [bar, from, to, c + 3, FIRST_MS]);
        await p.page.waitForTimeout(4000);
        const rec = await stop();
        const h = heard(rec, bar + pageWall - nodeWall - rec.zero, from, to);
        console.log(`page ${page + 1} cut ${c + 1}: ` + (h ? `first click ${fmt(h.cut)} ms from the bar line; against the party: outgoing ${fmt(h.out)}, incoming ${fmt(h.in)}${h.lost ? ' (its first click lost, the next one read)' : ''}` : 'not heard'));
        if (h && page > 0) all.push({ ...h, first: c === 0 });
        if (trace) {
          const lines = await p.lines();
          for (const line of lines.slice(trace.length)) console.log('  | ' + line);
          trace.push(...lines.slice(trace.length));
        }
        from = to;
        anchor = bar;
        await p.page.waitForTimeout(2000);
      }
    } finally {
      await p.close();
    }
  }
} finally {
  await browser.close();
  pulse.stop();
}
// The browser's first page starts slowly: it is left out of the summary.
const sum = (name, rows) => {
  const a = rows.map((r) => Math.abs(r.cut)).sort((x, y) => x - y);
  if (a.length) console.log(`${name}: ${a.length} cuts, median ${a[a.length >> 1].toFixed(1)} ms, largest ${a[a.length - 1].toFixed(1)} ms, within 5 ms ${a.filter((v) => v <= 5).length}`);
};
sum('first cut of a page', all.filter((r) => r.first));
sum('later cuts', all.filter((r) => !r.first));
