// Pictures of the games' screens for people to look at, left in the page tests' output folder:
// the lobby with an invitation, the ladder, the scores and each game mid-play, on a wide and a
// tall window, in English and Japanese.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { INIT, outputDir, pageSuite } from '../harness.mjs';
import { ECHO, ME, atTable, bot, chessView, echo, ladder, me, pic, table } from './games_pictures.mjs';

const pages = pageSuite();

const zara = { i: 'p-zara', n: 'Zara', lv: 2 };
const players = [{ id: ME, n: 'DJ Comet', lv: 3, me: true }, { id: ECHO, n: 'Lady Echo', lv: 1 }, { id: 'p-zara', n: 'Zara', lv: 2, busy: true }];
const tables = [table(), table({ id: 't2', g: 'poker', h: 'p-zara', hn: 'Zara', s: [zara, bot(3), null, null, null], st: 1, o: { stack: 1000, up: 10 } })];
const board = [{ id: ECHO, n: 'Lady Echo', pts: 9, w: 3, d: 0, gp: 4, rank: 1 }, { id: ME, n: 'DJ Comet', pts: 7, w: 2, d: 1, gp: 4, rank: 2, me: true },
  { id: '~hopper', n: 'Hopper', pts: 3, w: 1, d: 0, gp: 5, rank: 3, bot: true }];

function tileNo(a, b) {
  let k = 0;
  for (let x = 0; x <= 6; x++) for (let y = x; y <= 6; y++) if (x === a && y === b) return k; else k++;
  return -1;
}
// A line of play that turns at the right edge and comes back.
const chain = [[6, 6], [6, 2], [2, 2], [2, 5], [5, 1], [1, 1], [1, 4], [4, 0], [0, 3], [3, 3], [3, 6], [6, 4], [4, 4]];
const line = chain.map(([a, b]) => [tileNo(Math.min(a, b), Math.max(a, b)), a, b]);

const SCREENS = [
  ['lobby', pic({ tables, players, board, inv: { t: 't2', by: 'Zara', g: 'poker' }, sig: 3 }), null],
  ['ladder', pic({ players, lv: 6, lvTag: '6', ladder: ladder(6) }), 'ladder'],
  ['scores', pic({ players, board }), 'board'],
  ['chess', atTable({ mm: true, turn: 1, ms: 1, s: [echo, me], p: [echo, me], host: false, h: ECHO, hn: 'Lady Echo',
    v: chessView({ fen: 'r1bqkb1r/pppp1Qpp/2n2n2/4p3/2B1P3/8/PPPP1PPP/RNB1K1NR b KQkq - 0 4', chk: 1, last: 'h5f7', run: 1, ts: 95000,
      left: [512000, 431000], san: ['e4', 'e5', 'Bc4', 'Nc6', 'Qh5', 'Nf6', 'Qxf7+'] }), legal: ['e8e7'] }), null],
  ['poker', atTable({ g: 'poker', o: { stack: 1000, up: 10 }, s: [me, echo, bot(4), zara], p: [me, echo, bot(4), zara], turn: -1, v: {
    st: 'done', hand: 7, btn: 1, sb: 10, bb: 20, board: [12, 25, 38, 3, 48], pot: 0, cur: 0, toAct: -1, dl: 104000,
    seats: [{ stack: 640, bet: 0, in: 1, fold: 0, act: 'call', cards: [11, 24], hv: 2 }, { stack: 1720, bet: 0, in: 1, fold: 0, act: 'raise', cards: [10, 36], hv: 3 },
      { stack: 420, bet: 0, in: 1, fold: 1, act: 'fold' }, { stack: 1220, bet: 0, in: 0, fold: 0, act: '' }],
    res: [{ w: [1], amt: 860, h: 3 }] } }), null],
  ['dominoes', atTable({ g: 'dominoes', o: { mode: 'draw', teams: 0, to: 100 }, s: [me, echo, bot(2)], p: [me, echo, bot(2)], turn: 0, mm: true, v: {
    st: 'play', line, root: 0, le: 6, re: 4, round: 2, target: 100, draw: 1, bone: 4, teams: 0, scores: [35, 20, 10], counts: [3, 4, 5],
    turn: 0, dl: 118000, me: [tileNo(4, 6), tileNo(0, 5), tileNo(2, 3)], play: [[tileNo(4, 6), 3]] } }), null],
  ['rummy', atTable({ g: 'rummy', o: { to: 100 }, s: [me, echo, bot(5)], p: [me, echo, bot(5)], turn: 0, mm: true, v: {
    st: 'play', round: 1, turn: 0, stock: 17, disc: 22, dl: 150000, melds: [{ c: [13, 14, 15, 16], o: 1 }, { c: [9, 22, 48], o: 2 }],
    scores: [0, 15, 0], counts: [6, 3, 4], me: [0, 1, 2, 26, 39, 44, 31], took: 31 } }), null],
];

for (const [lang, size] of [['en', { width: 1180, height: 780 }], ['en', { width: 600, height: 900 }], ['ja', { width: 1180, height: 780 }], ['ja', { width: 600, height: 900 }]]) {
  test(`the games' screens at ${size.width} × ${size.height} in ${lang}`, async () => {
    const p = await pages.inParty({}, { ...INIT, lang });
    await p.page.setViewportSize(size);
    await p.page.clock.runFor(3000);
    let opened = false;
    for (const [name, picture, tab] of SCREENS) {
      await p.rx(picture);
      if (!opened) {
        await p.page.evaluate(() => window.BroxGames.toggle(true));
        opened = true;
      }
      if (tab) await p.page.click(`#gamesDock [data-tab="${tab}"]`);
      if (name === 'dominoes') await p.page.click(`#gamesDock .d-tile[data-tile="${tileNo(4, 6)}"]`);
      await p.page.clock.runFor(400);
      await p.page.locator('#gamesDock').evaluate((el) => el.scrollIntoView());
      await p.page.screenshot({ path: join(outputDir(), `games-${name}-${size.width}x${size.height}-${lang}.png`) });
      if (tab) await p.page.click('#gamesDock [data-tab="lobby"]');
    }
    assert.deepEqual(p.errors.map(String), []);
    await p.close();
  });
}
