// The table screens in the games' column: the four boards, what each tap sends, the dominoes line
// laid as a snake, and the selections a new picture keeps or drops.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from '../harness.mjs';
import { ECHO, atTable, bot, chessView, echo, me, openColumn } from './games_pictures.mjs';

const pages = pageSuite();
const gamesSent = async (p) => (await p.sentNamed('games')).map(({ m, ...rest }) => rest);
const acts = async (p) => (await gamesSent(p)).filter((c) => c.do === 'act').map((c) => c.a);
const gl = (p, key, vals) => p.page.evaluate(([k, v]) => window.BroxGames.gl(k, v), [key, vals]);
const click = (p, sel) => p.page.click('#gamesDock ' + sel);

// A tile's number from its two values.
function tileNo(a, b) {
  let k = 0;
  for (let x = 0; x <= 6; x++) for (let y = x; y <= 6; y++) {
    if (x === a && y === b) return k;
    k++;
  }
  return -1;
}

describe('chess', () => {
  test('a watcher sees White at the bottom and neither draw nor resign', async () => {
    const p = await openColumn(pages, atTable({ ms: -1, host: false, h: ECHO, hn: 'Lady Echo', v: chessView(), turn: 0 }));
    const got = await p.page.evaluate(() => {
      const rows = [...document.querySelectorAll('#gamesDock .c-clockrow')].map((r) => r.dataset.seat);
      const squares = [...document.querySelectorAll('#gamesDock .c-sq')].map((s) => s.dataset.sq);
      return { rows, first: squares[0], last: squares[63], controls: document.querySelectorAll('#gamesDock .c-draw').length };
    });
    assert.deepEqual(got, { rows: ['1', '0'], first: 'a8', last: 'h1', controls: 0 });
    await p.close();
  });

  test('Black\'s own board runs from h to a with Black at the bottom', async () => {
    const p = await openColumn(pages, atTable({ ms: 1, v: chessView(), turn: 0 }));
    const squares = await p.page.$$eval('#gamesDock .c-sq', (els) => els.map((s) => s.dataset.sq));
    assert.deepEqual([squares[0], squares[63]], ['h1', 'a8']);
    assert.equal(await p.page.locator('#gamesDock .c-draw').count(), 1);
    await p.close();
  });

  test('a five-letter move opens the promotion; the knight sends the move ending in "n"', async () => {
    const fen = '8/4P3/8/8/8/8/8/K1k5 w - - 0 1';
    const legal = ['e7e8q', 'e7e8r', 'e7e8b', 'e7e8n', 'a1a2', 'a1b1'];
    const p = await openColumn(pages, atTable({ mm: true, v: chessView({ fen }), legal }));
    await click(p, '[data-sq="e7"]');
    await click(p, '[data-sq="e8"]');
    assert.deepEqual(await acts(p), []);
    await click(p, '[data-promo="n"]');
    assert.deepEqual(await acts(p), [{ k: 'm', u: 'e7e8n' }]);
    assert.equal(await p.page.locator('#gamesDock .c-promo').count(), 0);
    await p.close();
  });

  test('a square takes the selection only where a legal move starts; a plain move is sent at once', async () => {
    const p = await openColumn(pages, atTable({ mm: true, v: chessView(), legal: ['e2e4', 'e2e3', 'g1f3'] }));
    assert.equal(await p.page.isDisabled('#gamesDock [data-sq="e7"]'), true);
    await click(p, '[data-sq="e2"]');
    assert.deepEqual(await p.page.$$eval('#gamesDock .c-sq.dot', (els) => els.map((e) => e.dataset.sq).sort()), ['e3', 'e4']);
    await click(p, '[data-sq="e2"]');
    assert.equal(await p.page.locator('#gamesDock .c-sq.sel').count(), 0);
    await click(p, '[data-sq="g1"]');
    await click(p, '[data-sq="f3"]');
    assert.deepEqual(await acts(p), [{ k: 'm', u: 'g1f3' }]);
    await p.close();
  });

  test('a second queen counts as the pawn it was: Black\'s taken list gains no pawn', async () => {
    const p = await openColumn(pages, atTable({ v: chessView() }));
    const got = await p.page.evaluate(() => {
      const t = window.BroxGamesBoard.taken;
      return [t('rnbqkbnr/pppppppp/8/8/8/8/PPPPPPP1/RNBQKBNR w KQkq - 0 1').b,
        t('rnbqkbnr/pppppppp/8/8/8/8/PPPPPPP1/RNBQKBNQ w Qkq - 0 1').b,
        t('rnbqkbnr/pppppppp/8/8/8/8/PPPPPPP1/RNBQKBNQ w Qkq - 0 1').w];
    });
    assert.deepEqual(got, [['p'], ['r'], []]);
    await p.close();
  });

  test('the results say why the game ended', async () => {
    const over = (v) => atTable({ st: 2, turn: -1, v: chessView({ run: -1, ...v }) });
    const cases = [
      [{ res: '1-0', why: 'mate' }, 'C_MATE', { name: 'DJ Comet' }],
      [{ res: '0-1', why: 'resign' }, 'C_RESIGNED', { name: 'DJ Comet', winner: 'Lady Echo' }],
      [{ res: '1-0', why: 'time' }, 'C_TIME', { name: 'Lady Echo' }],
      [{ res: '1/2-1/2', why: 'time', run: 1 }, 'C_TIME_DRAW', { name: 'Lady Echo' }],
      [{ res: '1/2-1/2', why: 'time' }, 'C_TIME_DRAW', { name: 'DJ Comet' }],
      [{ res: '1/2-1/2', why: 'stalemate' }, 'C_STALE', {}],
    ];
    const p = await openColumn(pages, over(cases[0][0]));
    for (const [v, key, vals] of cases) {
      await p.rx(over(v));
      assert.equal(await p.text('#gamesDock .t-status.over'), await gl(p, key, vals), JSON.stringify(v));
    }
    await p.close();
  });

  test('the head\'s chip pulses mint on this device\'s move only', async () => {
    const p = await openColumn(pages, atTable({ v: chessView() }));
    const chip = () => p.page.evaluate(() => {
      const c = document.querySelector('#gamesDock .g-head .g-chip');
      return c && { cls: c.className, text: c.textContent };
    });
    const cases = [
      [{ mm: true, turn: 0 }, 'g-chip turn', 'YOUR_TURN'],
      [{ mm: false, turn: 1 }, 'g-chip playing', 'ST_PLAYING'],
      [{ mm: true, st: 2, turn: -1, v: chessView({ res: '1-0', why: 'resign' }) }, 'g-chip over', 'ST_OVER'],
    ];
    for (const [t, cls, key] of cases) {
      await p.rx(atTable({ v: chessView(), ...t }));
      assert.deepEqual(await chip(), { cls, text: await gl(p, key) }, JSON.stringify(t));
    }
    await p.close();
  });

  test('the turn\'s pulse only fades a layer, in steps, so the page is not painted again each frame', async () => {
    const p = await openColumn(pages, atTable({ mm: true, turn: 0, v: chessView({ ts: 99000 }) }));
    const running = await p.page.evaluate(() => document.getAnimations().filter((a) => a instanceof CSSAnimation).map((a) => ({
      props: [...new Set(a.effect.getKeyframes().flatMap((k) => Object.keys(k)))]
        .filter((k) => !['offset', 'computedOffset', 'easing', 'composite'].includes(k)).sort(),
      easing: a.effect.getKeyframes()[0].easing,
    })));
    assert.ok(running.length > 0, 'the pulse runs');
    for (const a of running) {
      assert.ok(a.props.every((k) => k === 'opacity' || k === 'transform'), JSON.stringify(a));
      assert.match(a.easing, /^steps\(/, JSON.stringify(a));
    }
    await p.close();
  });

  test('the king in check is marked while the game runs, the mated king once it is over', async () => {
    const checked = 'r1bqkb1r/pppp1Qpp/2n2n2/4p3/2B1P3/8/PPPP1PPP/RNB1K1NR b KQkq - 0 4';
    const foolsMate = 'rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3';
    const cases = [
      [{ fen: checked, chk: 1 }, ['e8'], [], true],
      // The view's "chk" is 0 once the game has ended, mate included.
      [{ fen: foolsMate, chk: 0, res: '0-1', why: 'mate' }, ['e1'], ['e1'], false],
      [{ fen: foolsMate, chk: 1, res: '0-1', why: 'resign' }, [], [], false],
      [{ fen: checked, chk: 0 }, [], [], false],
    ];
    const p = await openColumn(pages, atTable({ v: chessView() }));
    for (const [v, marked, mate, words] of cases) {
      await p.rx(atTable({ st: v.res ? 2 : 1, turn: v.res ? -1 : 1, v: chessView(v) }));
      const got = await p.page.evaluate(() => ({
        marked: [...document.querySelectorAll('#gamesDock .c-king-check')].map((e) => e.dataset.sq),
        mate: [...document.querySelectorAll('#gamesDock .c-king-mate')].map((e) => e.dataset.sq),
        words: !!document.querySelector('#gamesDock .c-check'),
      }));
      assert.deepEqual(got, { marked, mate, words }, JSON.stringify(v));
    }
    await p.close();
  });

  test('the draw offer, its answer and the resignation send their actions', async () => {
    const p = await openColumn(pages, atTable({ mm: true, v: chessView({ draw: 1 }), legal: [] }));
    await click(p, '[data-do="accept"]');
    await click(p, '[data-do="decline"]');
    await p.rx(atTable({ v: chessView({ draw: -1 }), vr: 2 }));
    await click(p, '[data-do="offer"]');
    await click(p, '[data-do="resign"]');
    assert.equal(await p.text('#gamesDock .c-draw'), '½ Offer a drawResign this game?ResignCancel');
    await click(p, '[data-do="resign-yes"]');
    assert.deepEqual(await acts(p), [{ k: 'draw' }, { k: 'nodraw' }, { k: 'draw' }, { k: 'resign' }]);
    await p.close();
  });

  test('in a column too short for the whole table the move list keeps its lines and the column scrolls', async () => {
    const san = ['f4', 'Nh6', 'h3', 'b5', 'h4', 'Na6', 'g4', 'Ng8', 'e4', 'f5', 'Rh2', 'e6'];
    const p = await openColumn(pages, atTable({ ms: 1, mm: true, turn: 1, v: chessView({ san }), legal: ['e6e5'] }));
    const got = await p.page.evaluate(() => {
      const list = document.querySelector('#gamesDock .c-moves');
      const body = document.querySelector('#gamesDock .g-body');
      return { list: list.clientHeight >= Math.min(list.scrollHeight, 72) - 1 || [list.clientHeight, list.scrollHeight],
        scrolls: body.scrollHeight > body.clientHeight };
    });
    assert.deepEqual(got, { list: true, scrolls: true });
    await p.close();
  });
});

describe('dominoes', () => {
  const view = (over) => ({ line: [[tileNo(3, 3), 3, 3]], root: 0, le: 3, re: 3, lead: -1, round: 1, target: 100, draw: 0, bone: 0,
    teams: 0, scores: [0, 0], counts: [2, 3], turn: 0, dl: 0, st: 'play', ...over });
  const table = (v) => atTable({ g: 'dominoes', o: { mode: 'block', teams: 0, to: 100 }, mm: true, v });

  test('a tile fitting both equal ends goes at once to the left; unequal ends ask which end', async () => {
    const t34 = tileNo(3, 4);
    const p = await openColumn(pages, table(view({ me: [t34], play: [[t34, 3]] })));
    await click(p, `.d-tile[data-tile="${t34}"]`);
    assert.deepEqual(await acts(p), [{ k: 'play', t: t34, e: 'l' }]);
    await p.clearSent();
    const line = [[tileNo(3, 5), 3, 5]];
    const t35 = tileNo(3, 5);
    await p.rx(table(view({ line, le: 3, re: 5, me: [tileNo(5, 5), t35], play: [[t35, 3], [tileNo(5, 5), 2]], vr: 2 })));
    await click(p, `.d-tile[data-tile="${t35}"]`);
    assert.deepEqual(await acts(p), []);
    assert.equal(await p.page.locator('#gamesDock .d-end').count(), 2);
    await click(p, '.d-which [data-end="r"]');
    await click(p, `.d-tile[data-tile="${tileNo(5, 5)}"]`);
    assert.deepEqual(await acts(p), [{ k: 'play', t: t35, e: 'r' }, { k: 'play', t: tileNo(5, 5), e: 'r' }]);
    await p.close();
  });

  test('an empty line opens with any tile and no end; draw and pass when nothing fits', async () => {
    const t = tileNo(2, 6);
    const p = await openColumn(pages, table(view({ line: [], lead: 0, me: [t], play: [[t, 3]] })));
    assert.equal(await p.text('#gamesDock .d-empty'), await gl(p, 'D_OPEN_WITH'));
    await click(p, `.d-tile[data-tile="${t}"]`);
    await p.rx(table(view({ me: [t], play: [], canDraw: 1, vr: 3 })));
    await click(p, '[data-do="draw"]');
    await p.rx(table(view({ me: [t], play: [], canPass: 1, vr: 4 })));
    await click(p, '[data-do="pass"]');
    assert.deepEqual(await acts(p), [{ k: 'play', t }, { k: 'draw' }, { k: 'pass' }]);
    await p.close();
  });

  test('the line is laid as a snake', async () => {
    const p = await openColumn(pages, table(view()));
    const got = await p.page.evaluate(() => {
      const { lay } = window.BroxGamesBoard;
      const W = 480;
      const L = 60;
      const S = L / 2;
      const g = Math.max(1, 0.035 * L);
      const r2 = (b) => Object.fromEntries(['l', 't', 'r', 'b'].map((k) => [k, Math.round(b[k] * 100) / 100]));
      // A standing root double.
      const dbl = lay([4], [4], 0, W, L);
      // A row of across tiles running right until one no longer fits before xMax.
      const vals = Array.from({ length: 8 }, (_, i) => [i % 6, (i % 6) + 1]);
      const row = lay(vals.map((v) => v[0]), vals.map((v) => v[1]), 0, W, L);
      const turnAt = row.tiles.findIndex((x, i) => i > 0 && x.stand);
      const before = row.tiles[turnAt - 1];
      // The left arm: the same tile laid left of the root is the right one turned half round.
      const right = lay([2, 2], [2, 5], 0, W, L).tiles[1];
      const left = lay([1, 2], [2, 2], 1, W, L).tiles[0];
      const one = lay([1], [2], 0, W, L);
      return {
        dbl: r2(dbl.tiles[0]), dblEnds: [r2(dbl.ends.l), r2(dbl.ends.r)],
        turn: { fitsBefore: before.r + g + S <= W - 0.1 * L, nextWouldNot: before.r + g + L + g + S > W - 0.1 * L,
          colX: Math.round((row.tiles[turnAt].l - before.r) * 100) / 100, colTop: Math.round(row.tiles[turnAt].t * 100) / 100, twoDown: row.tiles[turnAt + 1].t > row.tiles[turnAt].t,
          back: row.tiles[turnAt + 2].r <= row.tiles[turnAt + 1].l },
        mirror: [r2(left), r2({ l: W - right.r, t: -right.b, r: W - right.l, b: -right.t }), [left.a, left.z], [right.a, right.z]],
        oneEnds: [r2(one.ends.l), r2(one.ends.r)],
        rowEnds: [r2(row.ends.l), r2(row.tiles[0]).l, r2(row.ends.r), r2(row.tiles[7].out)],
      };
    });
    assert.deepEqual(got.dbl, { l: 225, t: -30, r: 255, b: 30 });
    assert.deepEqual(got.dblEnds, [got.dbl, got.dbl]);
    assert.deepEqual(got.turn, { fitsBefore: true, nextWouldNot: true, colX: 2.1, colTop: -15, twoDown: true, back: true });
    assert.deepEqual(got.mirror[0], got.mirror[1]);
    assert.deepEqual([got.mirror[2], got.mirror[3]], [[1, 2], [2, 5]]);
    assert.deepEqual(got.oneEnds, [{ l: 210, t: -15, r: 240, b: 15 }, { l: 240, t: -15, r: 270, b: 15 }]);
    assert.deepEqual(got.rowEnds[0], { l: 210, t: -15, r: 240, b: 15 });
    assert.equal(got.rowEnds[1], 210);
    assert.deepEqual(got.rowEnds[2], got.rowEnds[3]);
    await p.close();
  });

  test('a line standing taller than 1.15 widths is laid again smaller, four times at most', async () => {
    const p = await openColumn(pages, table(view()));
    const got = await p.page.evaluate(() => {
      const { layLine, lay } = window.BroxGamesBoard;
      const all = [];
      for (let a = 0; a <= 6; a++) for (let b = a; b <= 6; b++) all.push([a, b]);
      // The drawing does not need the values to match end to end.
      const laid = (tiles, root) => {
        const left = tiles.map((t) => t[0]);
        const right = tiles.map((t) => t[1]);
        const out = layLine(left, right, root);
        const first = lay(left, right, root, 480, 480 / 7.4);
        return { tries: out.tries, L: out.L, height: out.bottom - out.top, firstHeight: first.bottom - first.top };
      };
      return [laid(all, 0), laid(all, 13), laid([...all, ...all], 0), laid(Array(8).fill(all).flat(), 0)];
    });
    const [set0, set13, twice, eight] = got;
    // Every tile of the set in one arm still stands under 1.15 widths.
    assert.deepEqual([set0.tries, set13.tries], [0, 0], JSON.stringify(got));
    assert.ok(set0.height <= 1.15 * 480 && set0.height > 400, JSON.stringify(set0));
    for (const g of [twice, eight]) {
      assert.ok(g.firstHeight > 1.15 * 480, JSON.stringify(g));
      assert.ok(g.tries >= 1 && g.tries <= 4, JSON.stringify(g));
      assert.ok(Math.abs(g.L - (480 / 7.4) * 0.86 ** g.tries) < 1e-9, JSON.stringify(g));
      assert.ok(g.tries === 4 || g.height <= 1.15 * 480, JSON.stringify(g));
    }
    assert.equal(eight.tries, 4);
    assert.ok(eight.height > 1.15 * 480, 'shown as it is after the fourth');
    await p.close();
  });
});

describe('poker', () => {
  const view = (opt, over = {}) => ({ st: 'play', hand: 3, btn: 0, sb: 10, bb: 20, board: [12, 25, 38], pot: 900, cur: 40, toAct: 0,
    seats: [{ stack: 500, bet: 40, in: 1, fold: 0, act: 'raise', cards: [0, 13] }, { stack: 700, bet: 20, in: 1, fold: 0, act: 'call' }], opt, ...over });
  const opt = { chk: 0, call: 20, raise: 1, rmin: 100, rmax: 540 };
  const table = (v, vr = 1) => atTable({ g: 'poker', o: { stack: 1000, up: 10 }, mm: true, v, vr });
  const slider = (p) => p.page.$eval('#gamesDock .p-slider', (s) => Number(s.value));

  test('the slider starts at "rmin" when the kept amount lies below it; "1×" over the range sets "rmax" and reads all in', async () => {
    const p = await openColumn(pages, table(view({ ...opt, rmin: 60 })));
    assert.equal(await slider(p), 60);
    await p.rx(table(view(opt), 1));
    assert.equal(await slider(p), 100);
    await click(p, '[data-quick="1×"]');
    assert.equal(await slider(p), 540);
    assert.equal(await p.text('#gamesDock [data-do="raise"]'), 'All in · 540');
    await click(p, '[data-do="raise"]');
    await click(p, '[data-do="fold"]');
    await click(p, '[data-do="call"]');
    assert.deepEqual(await acts(p), [{ k: 'raise', to: 540 }, { k: 'fold' }, { k: 'call', amt: 20 }]);
    await p.close();
  });

  test('the quick amounts stay within the range; a raise is a bet with nothing to match', async () => {
    const p = await openColumn(pages, table(view({ ...opt, rmax: 2000 }, { cur: 0 })));
    await click(p, '[data-quick="½"]');
    assert.equal(await p.page.evaluate(() => window.BroxGames.state.raise), 450);
    assert.equal(await p.text('#gamesDock [data-do="raise"]'), await gl(p, 'P_BET', { n: 450 }));
    await click(p, '[data-quick="⅔"]');
    assert.equal(await slider(p), 600);
    await click(p, '[data-do="raise"]');
    assert.deepEqual(await acts(p), [{ k: 'raise', to: 600 }]);
    await p.close();
  });

  // A two-seat game against a bot: `toAct` 0 is this device's move, with "opt" to act on.
  const duel = (toAct, vr, optOver = {}) => atTable({ g: 'poker', o: { stack: 1000, up: 10 }, s: [me, bot(0)], p: [me, bot(0)], turn: toAct,
    mm: toAct === 0, vr, v: { st: 'play', hand: 2, btn: 0, sb: 10, bb: 20, board: [], pot: 40, cur: 20, toAct, dl: 115000,
      seats: [{ stack: 980, bet: 20, in: 1, fold: 0, act: 'call', cards: [0, 13] }, { stack: 970, bet: 20, in: 1, fold: 0, act: toAct === 0 ? 'raise 20' : '' }],
      ...(toAct === 0 ? { opt: { chk: 1, call: 0, raise: 1, rmin: 40, rmax: 980, ...optOver } } : {}) } });
  const boxes = (p) => p.page.evaluate(() => {
    const body = document.querySelector('#gamesDock .g-body');
    const at = (sel) => {
      const e = document.querySelector('#gamesDock ' + sel);
      if (!e) return null;
      const r = e.getBoundingClientRect();
      return [Math.round(r.x), Math.round(r.y), Math.round(r.bottom)];
    };
    const b = body.getBoundingClientRect();
    return { fold: at('[data-do="fold"]'), foot: at('.t-foot'), giveUp: at('[data-do="giveup"]'), cancel: at('[data-do="cancel"]'),
      view: [Math.round(b.top), Math.round(b.bottom)], wider: body.scrollWidth - body.clientWidth };
  });
  const inView = (box, view) => box && box[1] >= view[0] && box[2] <= view[1];

  for (const width of [1180, 1000, 600]) {
    test(`at ${width} px the actions and the leave question keep their place from turn to turn, with no sideways scroll`, async () => {
      const p = await openColumn(pages, duel(1, 1));
      await p.page.setViewportSize({ width, height: 780 });
      await click(p, '[data-do="leave"]');
      const asked = await boxes(p);
      await p.rx(duel(0, 2));
      const mine = await boxes(p);
      assert.deepEqual([mine.foot, mine.wider], [asked.foot, 0], 'the bot\'s move brought this device\'s move');
      assert.ok(inView(mine.giveUp, mine.view) && inView(mine.cancel, mine.view), 'the question is in sight: ' + JSON.stringify(mine));
      await p.rx(duel(1, 3));
      await p.rx(duel(0, 4, { chk: 0, call: 20, raise: 0 }));
      const calling = await boxes(p);
      assert.deepEqual([calling.fold, calling.foot, calling.wider], [mine.fold, asked.foot, 0], 'a call with no raise allowed');
      assert.equal(await p.page.locator('#gamesDock [data-do="giveup"]').count(), 1);
      await p.close();
    });
  }

  test('a showdown names the winners and their hand; other seats show their hand\'s name', async () => {
    const res = [{ w: [1], amt: 900, h: 2 }];
    const seats = [{ stack: 500, bet: 0, in: 1, fold: 0, act: 'call', cards: [0, 13], hv: 1 }, { stack: 1600, bet: 0, in: 1, fold: 0, act: 'raise', cards: [11, 24], hv: 2 }];
    const p = await openColumn(pages, table(view(null, { st: 'done', toAct: -1, res, seats }), 1));
    assert.equal(await p.text('#gamesDock .p-result'), 'Lady Echo wins 900 with Two pair');
    assert.equal(await p.text('#gamesDock .p-seat[data-seat="1"] .p-word'), 'Two pair');
    assert.equal(await p.page.locator('#gamesDock .p-seat.won').count(), 1);
    await p.close();
  });
});

describe('rummy', () => {
  const view = (st, over = {}) => ({ st, round: 1, turn: 0, stock: 20, disc: 30, melds: [{ c: [0, 1, 2], o: 1 }], scores: [0, 0], counts: [5, 5],
    me: [3, 16, 29, 42, 5], target: 100, ...over });
  const table = (v, vr = 1) => atTable({ g: 'rummy', o: { to: 100 }, mm: true, v, vr });

  test('drawing takes the stock or the discard; laying, melding and discarding need their number of cards', async () => {
    const p = await openColumn(pages, table(view('draw')));
    await click(p, '[data-pile="s"]');
    await click(p, '[data-pile="d"]');
    await p.rx(table(view('play'), 2));
    await click(p, '.r-hand [data-card="3"]');
    await click(p, '.r-hand [data-card="16"]');
    assert.equal(await p.page.isDisabled('#gamesDock [data-do="discard"]'), true);
    assert.equal(await p.page.isDisabled('#gamesDock [data-do="meld"]'), true);
    await click(p, '.r-meld');
    assert.deepEqual(await acts(p), [{ k: 'draw', from: 's' }, { k: 'draw', from: 'd' }]);
    await click(p, '.r-hand [data-card="29"]');
    await click(p, '[data-do="meld"]');
    await click(p, '.r-hand [data-card="5"]');
    await click(p, '.r-meld');
    await click(p, '.r-hand [data-card="42"]');
    await click(p, '[data-do="discard"]');
    assert.deepEqual((await acts(p)).slice(2), [{ k: 'meld', c: [3, 16, 29] }, { k: 'lay', c: 5, m: 0 }, { k: 'discard', c: 42 }]);
    await p.close();
  });

  test('a new picture keeps only the selected cards still in hand', async () => {
    const p = await openColumn(pages, table(view('play')));
    await click(p, '.r-hand [data-card="3"]');
    await click(p, '.r-hand [data-card="16"]');
    await p.rx(table(view('play', { me: [16, 29, 42, 5] }), 2));
    assert.deepEqual(await p.page.evaluate(() => window.BroxGames.state.sel), [16]);
    assert.deepEqual(await p.page.$$eval('#gamesDock .r-hand .up', (els) => els.map((e) => e.dataset.card)), ['16']);
    await p.close();
  });
});

describe('what a new picture keeps', () => {
  test('the chess square goes off this device\'s move; the raise resets with a new view', async () => {
    const p = await openColumn(pages, atTable({ mm: true, v: chessView(), legal: ['e2e4'] }));
    await click(p, '[data-sq="e2"]');
    await p.rx(atTable({ mm: true, v: chessView(), legal: ['e2e4'], vr: 1 }, { now: 100500 }));
    assert.equal(await p.page.evaluate(() => window.BroxGames.state.sq), 'e2');
    await p.rx(atTable({ mm: false, v: chessView(), vr: 2 }));
    assert.equal(await p.page.evaluate(() => window.BroxGames.state.sq), '');
    await p.page.evaluate(() => { window.BroxGames.state.raise = 300; });
    await p.rx(atTable({ mm: false, v: chessView(), vr: 2 }, { now: 101000 }));
    assert.equal(await p.page.evaluate(() => window.BroxGames.state.raise), 300);
    await p.rx(atTable({ mm: false, v: chessView(), vr: 3 }));
    assert.equal(await p.page.evaluate(() => window.BroxGames.state.raise), -1);
    await p.close();
  });

  test('a game won here throws 70 pieces of confetti; one lost throws none', async () => {
    const p = await openColumn(pages, atTable({ v: chessView() }));
    await p.rx(atTable({ st: 2, v: chessView({ res: '0-1', why: 'mate' }), vr: 2 }));
    assert.equal(await p.page.locator('.confetti-bit').count(), 0);
    await p.rx(atTable({ id: 't2', v: chessView(), vr: 1 }));
    await p.rx(atTable({ id: 't2', st: 2, v: chessView({ res: '1-0', why: 'mate' }), vr: 2 }));
    assert.equal(await p.page.locator('.confetti-bit').count(), 70);
    await p.close();
  });

  test('a table over before its result\'s view says only that it is over, and cheers when the result comes', async () => {
    const p = await openColumn(pages, atTable({ v: chessView() }));
    await p.rx(atTable({ st: 2, v: chessView(), vr: 1 }));
    assert.equal(await p.text('#gamesDock .t-status.over'), await gl(p, 'ST_OVER'));
    assert.equal(await p.page.locator('.confetti-bit').count(), 0);
    await p.rx(atTable({ st: 2, v: chessView({ res: '1-0', why: 'mate' }), vr: 2 }));
    assert.equal(await p.page.locator('.confetti-bit').count(), 70);
    await p.close();
  });
});

describe('the open table', () => {
  const open = (over = {}) => atTable({ st: 0, s: [me, null, bot(1)], p: [], turn: -1, g: 'dominoes', o: { mode: 'block', teams: 0, to: 100 }, ...over });

  test('the host\'s taps: a free seat, a bot, an invitation, start and close', async () => {
    const p = await openColumn(pages, open());
    await click(p, '.t-seat[data-seat="1"]');
    await click(p, '.t-seat[data-seat="2"]');
    await click(p, `.t-invite [data-member="${ECHO}"]`);
    await click(p, '[data-do="teamAdd"]');
    await click(p, '[data-do="start"]');
    await click(p, '[data-do="close"]');
    assert.deepEqual(await gamesSent(p), [{ do: 'addBot', id: 't1' }, { do: 'removeBot', id: 't1', seat: 2 }, { do: 'invite', id: 't1', member: ECHO },
      { do: 'addBot', id: 't1' }, { do: 'start', id: 't1' }, { do: 'close', id: 't1' }]);
    assert.equal(await p.text('#gamesDock .t-status'), await gl(p, 'WAITING', { n: 2, m: 3 }));
    await p.close();
  });

  test('with every seat taken it says who starts the game, not that it waits for players', async () => {
    const p = await openColumn(pages, open({ s: [me, echo, bot(1)] }));
    const said = (key, vals) => p.page.evaluate(([k, v]) => window.brox.w(k, v), [key, vals]);
    assert.equal(await p.text('#gamesDock .t-status'), await said('GAME_FULL_HOST', { start: await gl(p, 'START') }));
    await p.rx(open({ s: [echo, me], host: false, h: ECHO, hn: 'Lady Echo', ms: -2 }));
    assert.equal(await p.text('#gamesDock .t-status'), await said('GAME_FULL_GUEST', { name: 'Lady Echo' }));
    await p.close();
  });

  test('start waits for two; a guest cannot touch the seats and leaves at once', async () => {
    const p = await openColumn(pages, open({ s: [me, null] }));
    assert.equal(await p.page.isDisabled('#gamesDock [data-do="start"]'), true);
    await p.rx(open({ s: [echo, me, null], host: false, h: ECHO, hn: 'Lady Echo', ms: -2 }));
    assert.equal(await p.page.isDisabled('#gamesDock .t-seat[data-seat="2"]'), true);
    assert.equal(await p.page.locator('#gamesDock .t-invite').count(), 0);
    await click(p, '[data-do="leave"]');
    assert.deepEqual(await gamesSent(p), [{ do: 'leave', id: 't1' }]);
    await p.close();
  });

  test('a player in a game leaves only after the question; the host of a finished game plays again', async () => {
    const p = await openColumn(pages, atTable({ v: chessView(), host: false, h: ECHO }));
    await click(p, '[data-do="leave"]');
    assert.deepEqual(await gamesSent(p), []);
    await click(p, '[data-do="giveup"]');
    await p.rx(atTable({ st: 2, v: chessView({ res: '1-0', why: 'mate' }), vr: 2 }));
    await click(p, '[data-do="again"]');
    assert.deepEqual(await gamesSent(p), [{ do: 'leave', id: 't1' }, { do: 'again', id: 't1' }]);
    await p.close();
  });

  test('a ZEBO table says ZEBO sees every hand, or that it dances until its dance ends', async () => {
    const v = { st: 'play', round: 1, turn: 1, stock: 20, disc: 3, melds: [], scores: [0, 0], counts: [7, 7], me: [1, 2], dl: 130000, dance: 0 };
    const zebo = bot(10, 11);
    const p = await openColumn(pages, atTable({ g: 'rummy', o: { to: 100 }, s: [me, zebo], p: [me, zebo], turn: 1, v }));
    assert.equal(await p.text('#gamesDock .t-zebo'), '🐲 ' + await gl(p, 'ZEBO_SEES'));
    assert.equal(await p.text('#gamesDock .t-status'), await gl(p, 'THINKING', { name: 'ZEBO' }) + '⏳ 0:30');
    await p.rx(atTable({ g: 'rummy', o: { to: 100 }, s: [me, zebo], p: [me, zebo], turn: 1, v: { ...v, dance: 105000 }, vr: 2 }));
    assert.equal(await p.text('#gamesDock .t-zebo'), await gl(p, 'ZEBO_DANCE'));
    await p.close();
  });
});

