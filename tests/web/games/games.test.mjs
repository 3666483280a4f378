// The games in the main page: the games button beside the microphone, the games' column with its
// lobby, ladder and scores, the notes and invitations, and the games' words.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { INIT, REPO, pageSuite, party } from '../harness.mjs';
import { ECHO, ME, atTable, openColumn, pic, table } from './games_pictures.mjs';

const pages = pageSuite();

const gamesSent = async (p) => (await p.sentNamed('games')).map(({ m, ...rest }) => rest);
const gl = (p, key, vals) => p.page.evaluate(([k, v]) => window.BroxGames.gl(k, v), [key, vals]);
const fab = (p) => p.page.evaluate(() => window.BroxGames.fab());
const full = (id, hn) => table({ id, h: 'h' + id, hn, s: [echo2(id), echo2(id + 'b')] });
const echo2 = (id) => ({ i: 'p-' + id, n: 'Guest ' + id, lv: 1 });

// Counts the changes under the column while fn runs in the test.
async function mutations(p, fn) {
  await p.page.evaluate(() => {
    window.__muts = 0;
    window.__obs = new MutationObserver((list) => { window.__muts += list.length; });
    window.__obs.observe(document.getElementById('gamesDock'), { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await fn();
  return p.page.evaluate(() => {
    const n = window.__muts + window.__obs.takeRecords().length;
    window.__obs.disconnect();
    return n;
  });
}

describe('the column draws only what changed', () => {
  test('a picture differing only in "now" changes no node; another table does', async () => {
    const first = pic({ tables: [table()] });
    const p = await openColumn(pages, first);
    assert.equal(await mutations(p, () => p.rx({ ...first, now: first.now + 4000 })), 0);
    assert.ok(await mutations(p, () => p.rx({ ...first, tables: [table(), table({ id: 't2' })] })) > 0);
    await p.close();
  });
});

describe('the games button', () => {
  test('the first picture\'s tables ping nothing; a new open table pings once and counts in the badge', async () => {
    const three = [full('x1', 'A'), full('x2', 'B'), full('x3', 'C')];
    const p = await pages.inParty({}, pic({ tables: three }));
    assert.deepEqual([(await fab(p)).pings, (await fab(p)).badge], [0, '']);
    await p.rx(pic({ tables: [...three, table({ id: 't4' })] }));
    assert.deepEqual([(await fab(p)).pings, (await fab(p)).badge], [1, '1']);
    await p.rx(pic({ tables: [...three, table({ id: 't4' })], now: 200000 }));
    assert.equal((await fab(p)).pings, 1);
    await p.close();
  });

  test('it stands 72 px under the microphone, above it near the floor, and away over the stage', async () => {
    const p = await pages.inParty({}, pic());
    const at = (mic) => p.page.evaluate((m) => {
      const H = window.innerHeight;
      window.brox.games.mic = () => ({ shown: true, size: 96, limits: { top: 16, bottom: H - 112, floor: H - 96 }, ...m });
      window.BroxGames.follow();
      const el = document.getElementById('gamesFab');
      const css = getComputedStyle(el);
      const f = window.BroxGames.fab();
      return [f.x, f.y, f.away, css.opacity === '0' && css.pointerEvents === 'none'];
    }, mic);
    await p.page.evaluate(() => { document.getElementById('gamesFab').style.transition = 'none'; });
    assert.deepEqual(await at({ x: 1068, y: 120 }), [1068, 192, false, false]);
    assert.deepEqual(await at({ x: 1068, y: 668 }), [1068, 596, false, false]);
    const stage = await p.page.evaluate(() => document.getElementById('stageWrap').getBoundingClientRect().toJSON());
    const [, , away, hidden] = await at({ x: stage.left + 40, y: stage.top + 40 });
    assert.deepEqual([away, hidden], [true, true]);
    assert.deepEqual((await at({ x: 1068, y: 120, dragging: true })).slice(2), [true, true]);
    await p.close();
  });

  // Rings turn on this device's move and on an invitation only; a still button draws nothing.
  for (const reducedMotion of [false, true]) {
    test('its rings by "sig"' + (reducedMotion ? ', none with motion reduced' : ''), async () => {
      const p = await pages.open({ clock: true, reducedMotion });
      const modes = [];
      for (const sig of [0, 1, 2, 3]) {
        for (const msg of [INIT, party(), pic({ sig })]) await p.rx(msg);
        await p.page.clock.runFor(5000);
        modes.push((await fab(p)).mode);
      }
      assert.deepEqual(modes, reducedMotion ? ['idle', 'idle', 'idle', 'idle'] : ['idle', 'idle', 'rings', 'rings']);
      await p.close();
    });
  }

  // Away over the stage the button is transparent: its rings stop there and turn again off it.
  test('its rings stop while it is away or the page is out of sight', async () => {
    const p = await pages.open({ clock: true });
    for (const msg of [INIT, party(), pic({ sig: 2 })]) await p.rx(msg);
    await p.page.clock.runFor(5000);
    const stage = await p.page.evaluate(() => document.getElementById('stageWrap').getBoundingClientRect().toJSON());
    const modes = [];
    for (const mic of [{ x: 1068, y: 120 }, { x: stage.left + 40, y: stage.top + 40 }, { x: 1068, y: 120 }]) {
      modes.push(await p.page.evaluate((m) => {
        const H = window.innerHeight;
        window.brox.games.mic = () => ({ shown: true, size: 96, limits: { top: 16, bottom: H - 112, floor: H - 96 }, ...m });
        window.BroxGames.follow();
        const f = window.BroxGames.fab();
        return [f.away, f.mode];
      }, mic));
    }
    assert.deepEqual(modes, [[false, 'rings'], [true, 'idle'], [false, 'rings']]);

    // Out of sight (a minimised window), the painter is told to stop, and to turn again on return.
    const hidden = async (yes) => p.page.evaluate((y) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (y ? 'hidden' : 'visible') });
      window.__told = [];
      const w = Worker.prototype.postMessage;
      Worker.prototype.postMessage = function (m, ...rest) {
        window.__told.push(m.shown);
        return w.call(this, m, ...rest);
      };
      document.dispatchEvent(new Event('visibilitychange'));
      Worker.prototype.postMessage = w;
      return [window.BroxGames.fab().mode, window.__told];
    }, yes);
    assert.deepEqual(await hidden(true), ['idle', [false]]);
    assert.deepEqual(await hidden(false), ['rings', [true]]);
    await p.close();
  });

  test('G in full screen leaves it and opens the column; outside a party G does nothing', async () => {
    const p = await pages.inParty({}, pic());
    await p.page.evaluate(() => window.brox.setFullscreen(true));
    assert.equal((await fab(p)).shown, false);
    await p.page.keyboard.press('g');
    assert.deepEqual(await p.page.evaluate(() => [window.brox.state.fullscreen, document.getElementById('gamesDock').hidden]), [false, false]);
    assert.deepEqual(await gamesSent(p), [{ do: 'look' }]);
    await p.close();

    const home = await pages.open({ clock: true });
    await home.rx(INIT);
    await home.page.keyboard.press('g');
    await home.page.evaluate(() => window.BroxGames.toggle(true));
    assert.equal(await home.page.evaluate(() => document.getElementById('gamesDock').hidden), true);
    assert.deepEqual(await gamesSent(home), []);
    await home.close();
  });
});

describe('notes and invitations', () => {
  test('a refusal\'s word picks its phrase; an unknown phrase shows its name', async () => {
    const p = await pages.inParty({}, pic());
    const cases = [['turn', 'R_TURN'], ['illegal', 'R_ILLEGAL'], ['bad', 'R_ILLEGAL'], ['kind', 'R_ILLEGAL'], ['stale', 'R_STALE'],
      ['time', 'R_STALE'], ['full', 'R_FULL'], ['back', 'R_BACK'], ['zz', 'R_OTHER']];
    await p.page.evaluate(() => {
      window.__said = [];
      window.brox.games.toast = (text) => window.__said.push(text);
    });
    for (const [arg] of cases) await p.rx({ m: 'gameNote', code: 'refused', arg });
    const want = [];
    for (const [, key] of cases) want.push(await gl(p, key));
    assert.deepEqual(await p.page.evaluate(() => window.__said), want);
    assert.notEqual(await gl(p, 'R_ILLEGAL'), 'R_ILLEGAL');
    assert.equal(await gl(p, 'NO_SUCH_PHRASE'), 'NO_SUCH_PHRASE');
    await p.close();
  });

  test('a "table" note toasts a listed table and pings; one for a table not listed only pings', async () => {
    const p = await pages.inParty({}, pic({ tables: [table()] }));
    await p.rx({ m: 'gameNote', code: 'table', arg: 'nope' });
    assert.deepEqual([await p.toasts(), (await fab(p)).pings], [[], 1]);
    await p.rx({ m: 'gameNote', code: 'table', arg: 't1' });
    assert.deepEqual([await p.toasts(), (await fab(p)).pings], [['Lady Echo opened a table: Chess'], 2]);
    await p.close();
  });

  test('a level-up note: "11" the SSS toast and 90 pieces of confetti, "12" the crown and ZEBO beaten', async () => {
    const p = await pages.inParty({}, pic());
    await p.rx({ m: 'gameNote', code: 'level', arg: '11' });
    assert.deepEqual(await p.toasts(), [await gl(p, 'LEVEL_UP', { lv: 'SSS' }), await gl(p, 'SSS_OPEN')]);
    assert.equal(await p.page.locator('.confetti-bit').count(), 90);
    await p.page.evaluate(() => document.getElementById('toasts').replaceChildren());
    await p.rx({ m: 'gameNote', code: 'level', arg: '12' });
    const toasts = await p.toasts();
    assert.ok(toasts[0].includes('SSS👑'), toasts[0]);
    assert.equal(toasts[1], await gl(p, 'ZEBO_BEATEN'));
    await p.close();
  });
});

describe('the helpers the boards share', () => {
  test('clockText, seat colours and level tags', async () => {
    const p = await pages.open({ clock: true });
    const got = await p.page.evaluate(() => {
      const G = window.BroxGames;
      return { clock: [-5, 9950, 10000, 60001, 0].map(G.clockText), colors: G.seatColors([{ i: 'a' }, null, { i: 'i' }]),
        tags: [0, 1, 10, 11, 12].map(G.levelTag) };
    });
    assert.deepEqual(got, { clock: ['0:00', '9.9', '0:10', '1:01', '0:00'], colors: ['#FF7A7A', '', '#6CC4FF'],
      tags: ['', '1', '10', 'SSS', 'SSS👑'] });
    await p.close();
  });
});

describe('what a tap sends', () => {
  const inv = { t: 'tv', by: 'Lady Echo', g: 'rummy' };
  const cases = [
    ['the invitation\'s JOIN', pic({ inv, sig: 3 }), ['.g-invite [data-do="inv-join"]'], [{ do: 'sit', id: 'tv', seat: -1 }]],
    ['the invitation\'s NOT_NOW', pic({ inv, sig: 3 }), ['.g-invite [data-do="inv-decline"]'], [{ do: 'decline' }]],
    ['OPEN with the start options', pic(), ['.g-tile[data-game="chess"]', '[data-do="open"]'], [{ do: 'open', game: 'chess', opts: { tc: 10, inc: 0 } }]],
    ['TEAM_PLAY with chosen options', pic(), ['.g-tile[data-game="poker"]', '[data-opt="stack"] [data-v="2000"]', '[data-opt="up"] [data-v="0"]', '[data-do="team"]'],
      [{ do: 'team', game: 'poker', opts: { stack: 2000, up: 0 } }]],
    ['a table row\'s JOIN', pic({ tables: [table()] }), ['.g-table-row [data-do="join"]'], [{ do: 'sit', id: 't1', seat: -1 }]],
    ['a table row\'s WATCH', pic({ tables: [table()] }), ['.g-table-row [data-do="watch"]'], [{ do: 'watch', id: 't1' }]],
    ['a ladder rung\'s game', pic(), ['[data-tab="ladder"]', '.g-rung[data-lv="2"] [data-do="sword"]', '.g-pick [data-game="dominoes"]'],
      [{ do: 'challenge', game: 'dominoes', opts: { mode: 'block', teams: 1, to: 100 }, level: 2 }]],
  ];
  for (const [name, picture, clicks, want] of cases) {
    test(name, async () => {
      const p = await openColumn(pages, picture);
      for (const sel of clicks) await p.page.click('#gamesDock ' + sel);
      assert.deepEqual(await gamesSent(p), want);
      await p.close();
    });
  }

  test('opening the column asks for a picture; the challenge leaves the picker for the lobby', async () => {
    const p = await pages.inParty({}, pic());
    await p.page.click('#gamesFab');
    assert.deepEqual(await gamesSent(p), [{ do: 'look' }]);
    await p.page.click('[data-tab="ladder"]');
    await p.page.click('.g-rung[data-lv="1"] [data-do="sword"]');
    await p.page.click('.g-pick [data-game="chess"]');
    assert.equal(await p.page.locator('.g-tab.on').getAttribute('data-tab'), 'lobby');
    assert.equal(await p.page.locator('.g-pick').count(), 0);
    await p.close();
  });
});

describe('texts from the network stay text', () => {
  test('a host named as markup and a player named "{game}" are drawn literally', async () => {
    const evil = '<img src=x onerror="window.hit=1">';
    const players = [{ id: ME, n: 'DJ Comet', lv: 3, me: true }, { id: ECHO, n: '{game}', lv: 1 }];
    const p = await openColumn(pages, pic({ tables: [table({ hn: evil })], players, inv: { t: 't1', by: evil, g: 'chess' } }));
    await p.rx({ m: 'gameInvite', t: 't1', by: evil, g: 'chess' });
    await p.rx({ m: 'gameNote', code: 'table', arg: 't1' });
    await p.rx({ m: 'gameNote', code: 'closed', arg: '{game}' });
    const text = await p.text('#gamesDock');
    assert.ok(text.includes('Chess · ' + evil), text);
    assert.ok(text.includes('{game}'), text);
    assert.deepEqual(await p.toasts(), [evil + ' invites you to Chess', evil + ' opened a table: Chess', '{game} closed the table']);
    assert.equal(await p.page.evaluate(() => window.hit), undefined);
    assert.equal(await p.page.locator('#gamesDock img').count(), 0);
    await p.close();
  });
});

describe('the column\'s place', () => {
  test('340 to 560 px wide beside the stage at 1180 × 780, nothing in its right 82 px, one column at 900 × 700', async () => {
    const p = await openColumn(pages, pic({ tables: [table(), table({ id: 't2', hn: 'A much longer host name than usual' })] }));
    const lane = () => p.page.evaluate(() => {
      const dock = document.getElementById('gamesDock').getBoundingClientRect();
      const over = [...document.querySelectorAll('#gamesDock *')].filter((el) => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && r.right > dock.right - 82 + 0.5;
      }).map((el) => el.className || el.tagName);
      return { width: dock.width, over, left: dock.left, stage: document.getElementById('stageWrap').getBoundingClientRect().toJSON() };
    });
    const wide = await lane();
    assert.ok(wide.width >= 340 && wide.width <= 560, String(wide.width));
    assert.ok(wide.left >= wide.stage.right, JSON.stringify(wide));
    assert.deepEqual(wide.over, []);
    await p.page.setViewportSize({ width: 900, height: 700 });
    const narrow = await lane();
    assert.ok(narrow.left < narrow.stage.right && narrow.stage.bottom <= narrow.stage.bottom, JSON.stringify(narrow));
    assert.ok(Math.abs(narrow.left - narrow.stage.left) < 2, JSON.stringify(narrow));
    assert.deepEqual(narrow.over, []);
    await p.close();
  });

  test('in one column at 900 × 700 the games button brings the column it opens into view', async () => {
    const p = await pages.inParty({}, pic());
    await p.page.setViewportSize({ width: 900, height: 700 });
    await p.page.click('#gamesFab');
    const inView = await p.page.evaluate(() => {
      const r = document.getElementById('gamesDock').getBoundingClientRect();
      return r.height > 0 && r.top < innerHeight && r.bottom > 0;
    });
    assert.equal(inView, true);
    await p.close();
  });

  test('the party\'s own cards hide while the column is open and come back when it closes', async () => {
    const p = await openColumn(pages, pic());
    assert.equal(await p.visible('#sideCol .queue-card'), false);
    await p.page.click('#gamesDock .g-hide');
    assert.deepEqual([await p.visible('#sideCol .queue-card'), await p.visible('#gamesDock')], [true, false]);
    await p.close();
  });

  test('leaving the party closes the column and hides the button', async () => {
    const p = await openColumn(pages, pic());
    await p.rx(party({ role: 0 }));
    assert.deepEqual([await p.visible('#gamesDock'), await p.visible('#gamesFab')], [false, false]);
    await p.close();
  });
});

describe('the games\' words', () => {
  test('French after a change of language', async () => {
    const p = await openColumn(pages, pic());
    await p.rx({ ...INIT, lang: 'fr' });
    assert.equal(await p.text('#gamesDock .g-title'), '🎲 Jeux Palimbrosa');
    assert.equal(await p.page.getAttribute('#gamesFab', 'title'), 'Masquer les jeux');
    await p.close();
  });

  test('every phrase in eleven languages, in the row order the page numbers them by', async () => {
    execFileSync('node', [join(REPO, 'tools/strings/gen.mjs'), '--check']);
    const source = JSON.parse(readFileSync(join(REPO, 'tools/strings/phone.games.json'), 'utf8')).strings;
    const keys = Object.keys(source);
    assert.equal(keys.length, 183);
    for (const k of keys) assert.equal(Object.values(source[k]).filter((s) => s.trim()).length, 11, k);
    const p = await pages.open({ clock: true });
    const names = await p.page.evaluate(() => window.BroxGames.names);
    assert.deepEqual(names.map((n) => 'G_' + n), keys);
    await p.close();
  });

  test('the roster\'s job rows and the hand rows name the phrases they point to', async () => {
    const roster = readFileSync(join(REPO, 'src/games/roster.cpp'), 'utf8');
    const roles = [...roster.matchAll(/\{"~\w+", "[^"]+", "[^"]+", \d+, \d+, (-?\d+),/g)].map((m) => Number(m[1])).filter((r) => r >= 0);
    assert.deepEqual(roles, [171, 172, 173, 174, 175, 176, 177]);
    const p = await pages.open({ clock: true });
    const got = await p.page.evaluate((rows) => rows.map((r) => window.BroxGames.gl(r)), [...roles, 94, 96, 102]);
    const want = await p.page.evaluate(() => ['AG_POST', 'AG_BRAND', 'AG_REVENUE', 'AG_LEGAL', 'AG_DEPLOY', 'AG_RESEARCH', 'AG_DESIGNER',
      'P_H0', 'P_H2', 'P_H8'].map((k) => window.BroxGames.gl(k)));
    assert.deepEqual(got, want);
    assert.deepEqual(want.slice(-3), ['High card', 'Two pair', 'Straight flush']);
    await p.close();
  });
});

describe('the lobby, ladder and scores', () => {
  test('the ladder hides level 11 until it opens; a locked rung names the one below; scores rank with this device marked', async () => {
    const board = [{ id: ECHO, n: 'Lady Echo', pts: 9, w: 3, d: 0, gp: 3, rank: 1 }, { id: ME, n: 'DJ Comet', pts: 6, w: 2, d: 0, gp: 4, rank: 2, me: true }];
    const p = await openColumn(pages, pic({ board }));
    await p.page.click('[data-tab="ladder"]');
    assert.equal(await p.text('.g-rung[data-lv="11"] .g-rung-name'), '???');
    assert.equal(await p.text('.g-rung[data-lv="5"] .g-rung-line'), 'Beat Dozy first');
    assert.equal(await p.text('.g-rung[data-lv="1"] .g-rung-line'), await gl(p, 'AG_POST'));
    assert.equal(await p.text('.g-rung[data-lv="10"] .g-rung-name'), 'Honey · Boss');
    await p.page.click('[data-tab="board"]');
    assert.deepEqual(await p.page.$$eval('.g-scores tbody tr', (rows) => rows.map((r) => [r.className, r.textContent])),
      [['', '#1Lady Echo303' + '9 pts'], ['me', '#2DJ Comet (You)204' + '6 pts']]);
    await p.close();
  });

  // The joker glyph is a boxed star in one font here and a jester in another.
  test('the poker tile\'s mark shows, and looks the same whichever font draws the tile', async () => {
    const p = await openColumn(pages, pic());
    const mark = p.page.locator('#gamesDock .g-tile[data-game="poker"] .g-tile-icon');
    const shot = async (style) => {
      const clip = await mark.evaluate((el, s) => {
        el.setAttribute('style', s);
        const r = el.getBoundingClientRect();
        return { x: r.left, y: r.top, width: r.width, height: r.height };
      }, style);
      return (await p.page.screenshot({ clip })).toString('base64');
    };
    // Pixels that differ by more than a rounding's worth: repainting alone moves a channel by 1.
    const apart = (a, b) => p.page.evaluate(async ([a, b]) => {
      const pixels = async (png) => {
        const img = await createImageBitmap(new Blob([Uint8Array.from(atob(png), (ch) => ch.charCodeAt(0))], { type: 'image/png' }));
        const c = new OffscreenCanvas(img.width, img.height).getContext('2d');
        c.drawImage(img, 0, 0);
        return c.getImageData(0, 0, img.width, img.height).data;
      };
      const [x, y] = [await pixels(a), await pixels(b)];
      if (x.length !== y.length) return x.length / 4;
      let n = 0;
      for (let i = 0; i < x.length; i += 4) if ([0, 1, 2].some((k) => Math.abs(x[i + k] - y[i + k]) > 24)) n++;
      return n;
    }, [a, b]);
    const fonts = ['DejaVu Sans', 'Noto Sans Symbols2', 'Noto Color Emoji', 'Noto Sans'];
    // The column may still be settling on a busy machine: start once two pictures agree.
    for (let i = 0, last = await shot(''); i < 20; i++) {
      const now = await shot('');
      if (!(await apart(now, last))) break;
      last = now;
    }
    const shots = [];
    for (const f of fonts) shots.push(await shot(`font-family: "${f}"`));
    const blank = await shot(`font-family: "${fonts[0]}"; visibility: hidden`);
    assert.ok(await apart(blank, shots[0]) > 40);
    const off = [];
    for (const s of shots) off.push(await apart(s, shots[0]));
    assert.deepEqual(off, fonts.map(() => 0), fonts.join(', '));
    await p.close();
  });

  test('a table screen takes the column\'s place, with the table\'s game as its look', async () => {
    const p = await openColumn(pages, atTable({ st: 0, s: [me0(), null], p: [], turn: -1 }));
    assert.equal(await p.page.getAttribute('#gamesDock', 'data-game'), 'chess');
    assert.equal(await p.page.locator('.g-tabs').count(), 0);
    await p.close();
  });
});

function me0() {
  return { i: ME, n: 'DJ Comet', lv: 3 };
}
