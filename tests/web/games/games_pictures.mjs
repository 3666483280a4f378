// Games pictures as the native side sends them, for the games' page tests and their screenshots.

import { INIT } from '../harness.mjs';

export const ME = INIT.myId;
export const ECHO = 'a1b2c3';

const BOTS = [['~hopper', 'Hopper', '🐸', 171, ''], ['~clover', 'Clover', '🐰', 172, ''], ['~bamboo', 'Bamboo', '🐼', 173, ''],
  ['~dozy', 'Dozy', '🐨', 174, ''], ['~nibbles', 'Nibbles', '🐹', 175, ''], ['~sparkle', 'Sparkle', '🦄', -1, 'Vodar Odivu'],
  ['~bandit', 'Bandit', '🦝', 176, ''], ['~rusty', 'Rusty', '🦊', -1, 'iPhone'], ['~waddle', 'Waddle', '🐧', -1, 'Windows'],
  ['~honey', 'Honey', '🐻', -1, 'Android'], ['~zebo', 'ZEBO', '🐲', 177, '']];

const tag = (lv) => (lv <= 0 ? '' : lv <= 10 ? String(lv) : lv === 11 ? 'SSS' : 'SSS👑');

export function ladder(myLv) {
  return BOTS.map(([id, n, face, role, desk], i) => ({ lv: i + 1, tag: tag(i + 1), id, n, face, desk, role,
    open: i + 1 <= 10 ? myLv >= i + 1 : myLv > 10 }));
}

export const bot = (i, lv = i + 1) => ({ i: BOTS[i][0], n: BOTS[i][1], lv, bot: true, face: BOTS[i][2], bn: BOTS[i][1], ...(lv > 10 ? { zebo: true } : {}) });
export const me = { i: ME, n: 'DJ Comet', lv: 3 };
export const echo = { i: ECHO, n: 'Lady Echo', lv: 1 };

export function table(over = {}) {
  return { id: 't1', g: 'chess', h: ECHO, hn: 'Lady Echo', s: [echo, null], st: 0, o: { tc: 10, inc: 0 }, w: 0, ch: 0, mine: false, ms: -2, ...over };
}

// The picture; `over` replaces top-level keys.
export function pic(over = {}) {
  return {
    m: 'games', on: true, me: ME, name: 'DJ Comet', lv: 3, sig: 0, now: 100000,
    offered: ['chess', 'poker', 'dominoes', 'rummy'], my: '', tables: [],
    players: [{ id: ME, n: 'DJ Comet', lv: 3, busy: false, me: true }, { id: ECHO, n: 'Lady Echo', lv: 1, busy: false, me: false }],
    board: [], ladder: ladder(3), lvTag: '3', ...over,
  };
}

// A picture with this device at a table: `t` the board record's keys.
export function atTable(t, over = {}) {
  const board = { id: 't1', g: 'chess', h: ME, hn: 'DJ Comet', s: [me, echo], st: 1, o: { tc: 10, inc: 0 }, w: 0, ch: 0, mine: true, ms: 0,
    p: [me, echo], host: true, sh: 0, turn: 0, mm: false, vr: 1, ...t };
  const listed = { id: board.id, g: board.g, h: board.h, hn: board.hn, s: board.s, st: board.st, o: board.o, w: board.w, ch: board.ch,
    mine: board.host, ms: board.ms };
  return pic({ my: board.id, tables: [listed], table: board, sig: board.mm ? 2 : board.st === 1 && board.ms >= 0 ? 1 : 0, ...over });
}

export const START_FEN = 'rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1';

export function chessView(over = {}) {
  return { fen: START_FEN, san: [], s0: 0, chk: 0, draw: -1, tc: 600000, inc: 0, left: [600000, 600000], run: 0, ts: 90000, ...over };
}

// The party screen with the games' column open on picture p.
export async function openColumn(pages, p, partyOver = {}) {
  const page = await pages.inParty(partyOver, p);
  await page.page.evaluate(() => window.BroxGames.toggle(true));
  await page.clearSent();
  return page;
}
