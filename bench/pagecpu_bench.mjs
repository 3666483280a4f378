// The page's CPU cost while this PC hosts a party: the whole browser (every one of its processes,
// renderers and GPU process included) over the given seconds with nothing playing, then with a
// song playing, as a share of one core. Each run is a fresh browser; the figures of all runs are
// pooled. Run inside a network namespace of its own:
//   scripts/in-netns.sh node bench/pagecpu_bench.mjs [seconds per phase, default 30] [runs, default 3]
// (needs scripts/setup.sh: Chromium and the page tests' playwright-core).

import { readFileSync, readdirSync } from 'node:fs';
import { INIT, launch, open, party, serve } from '../tests/web/harness.mjs';

const seconds = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 30;
const runs = Number(process.argv[3]) > 0 ? Math.round(Number(process.argv[3])) : 3;
const TICKS = 100; // the kernel's clock ticks a second in /proc (USER_HZ)

// CPU time (s) of every process below this one: the browser and all its helpers.
function treeCpu() {
  const parent = new Map();
  const cpu = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync('/proc/' + name + '/stat', 'utf8');
    } catch (e) {
      continue; // gone meanwhile
    }
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    parent.set(Number(name), Number(f[1]));
    cpu.set(Number(name), (Number(f[11]) + Number(f[12])) / TICKS);
  }
  let sum = 0;
  for (const [pid, t] of cpu) {
    for (let p = parent.get(pid); p; p = parent.get(p)) {
      if (p === process.pid) {
        sum += t;
        break;
      }
    }
  }
  return sum;
}

async function share(ms) {
  const c0 = treeCpu();
  const t0 = performance.now();
  await new Promise((ok) => setTimeout(ok, ms));
  return (treeCpu() - c0) / ((performance.now() - t0) / 1000);
}

const SONG = { source: 'yt', videoId: 'dQw4w9WgXcQ', title: 'Song', playing: true, posMs: 0, anchorMs: 0, seq: 5 };

const server = await serve();
const idle = [];
const playing = [];
try {
  for (let r = 0; r < runs; r++) {
    const browser = await launch();
    try {
      const p = await open(browser, server.url, { stage: true });
      await p.rx(INIT);
      await p.rx(party());
      await p.rx({ m: 'clock', g: 100000, off: 0, q: 0, ready: true });
      await p.rx({ m: 'sync', s: 0, span: null });
      await share(3000); // the pages settle: the stage page, the pair's worker or its flat stand-in
      idle.push(await share(seconds * 1000));
      await p.rx({ m: 'state', state: SONG });
      await share(2000);
      playing.push(await share(seconds * 1000));
      await p.close();
    } finally {
      await browser.close();
    }
  }
} finally {
  await server.close();
}

const pct = (v) => (v * 100).toFixed(1) + ' %';
const stats = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  const mean = list.reduce((a, b) => a + b, 0) / list.length;
  return 'mean ' + pct(mean) + ', min ' + pct(sorted[0]) + ', max ' + pct(sorted[sorted.length - 1]) + ' (' + list.map(pct).join(', ') + ')';
};
console.log('the whole browser hosting a party, as a share of one core, %d runs of %d s each:', runs, seconds);
console.log('  nothing playing: %s', stats(idle));
console.log('  a song playing:  %s', stats(playing));
