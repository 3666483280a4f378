// What drawing a table costs the page: the games column drawn again (its build and the layout the
// browser then owes) for a full poker table of five at a showdown and for a dominoes line of all
// 28 tiles, each picture a new one so nothing is skipped. The goal: p95 at most 8 ms.
// Run inside a network namespace of its own:
//   scripts/in-netns.sh node bench/games_page_bench.mjs [draws per table, default 300]
// (needs scripts/setup.sh: Chromium and the page tests' playwright-core).

import { INIT, launch, open, party, serve } from '../tests/web/harness.mjs';
import { atTable, bot, echo, me } from '../tests/web/games/games_pictures.mjs';

const draws = Number(process.argv[2]) > 0 ? Math.round(Number(process.argv[2])) : 300;
const GOAL_MS = 8;

const five = [me, echo, bot(2), bot(5), bot(8)];
const poker = (n) => atTable({ g: 'poker', o: { stack: 1000, up: 10 }, s: five, p: five, turn: 0, mm: true, vr: n, v: {
  st: 'play', hand: 9, btn: 2, sb: 20, bb: 40, board: [12, 25, 38, 3, 48], pot: 1200 + n, cur: 80, toAct: 0, dl: 130000,
  seats: five.map((_, i) => ({ stack: 900 + 10 * i, bet: 40 * (i % 3), in: 1, fold: i === 3 ? 1 : 0, act: ['raise', 'call', 'check', 'fold', 'bet'][i],
    ...(i === 0 ? { cards: [11, 24] } : {}) })),
  opt: { chk: 0, call: 40, raise: 1, rmin: 120, rmax: 900 } } });

const tiles = [];
for (let a = 0; a <= 6; a++) for (let b = a; b <= 6; b++) tiles.push([a, b]);
const dominoes = (n) => atTable({ g: 'dominoes', o: { mode: 'block', teams: 1, to: 100 }, s: [me, echo, bot(1), bot(4)], p: [me, echo, bot(1), bot(4)],
  turn: 0, mm: true, vr: n, v: {
    st: 'play', line: tiles.map(([a, b], i) => [i, a, b]), root: 9, le: 0, re: 6, round: 3, target: 100, draw: 0, bone: 0, teams: 1,
    scores: [40, 55], counts: [0, 0, 0, 0], turn: 0, dl: 130000 + n, me: [], play: [] } });

function p95(list) {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(0.95 * sorted.length))];
}

const server = await serve();
const browser = await launch();
let over = 0;
try {
  const p = await open(browser, server.url);
  await p.rx(INIT);
  await p.rx(party());
  for (const [name, make] of [['a full poker table', poker], ['a line of 28 dominoes', dominoes]]) {
    const pictures = Array.from({ length: draws + 20 }, (_, i) => make(i + 1));
    await p.rx(pictures[0]);
    await p.page.evaluate(() => window.BroxGames.toggle(true));
    const times = await p.page.evaluate((list) => list.map((pic) => {
      const t0 = performance.now();
      window.BroxGames.picture(pic);
      void document.getElementById('gamesDock').offsetHeight;
      return performance.now() - t0;
    }), pictures);
    await p.page.evaluate(() => window.BroxGames.toggle(false));
    const kept = times.slice(20); // the first draws warm the page's code up
    const mean = kept.reduce((a, b) => a + b, 0) / kept.length;
    const q = p95(kept);
    if (q > GOAL_MS) over++;
    console.log('  %s %d draws: mean %s ms, p95 %s ms, max %s ms%s', (name + ':').padEnd(24), kept.length, mean.toFixed(2), q.toFixed(2),
      Math.max(...kept).toFixed(2), q > GOAL_MS ? '  over the goal of ' + GOAL_MS + ' ms' : '');
  }
  await p.close();
} finally {
  await browser.close();
  await server.close();
}
process.exitCode = over ? 1 : 0;
