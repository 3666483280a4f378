// The games in the page: the round games button beside the floating microphone, and the games'
// column with its lobby, ladder and scores. Nothing here decides a game: the column draws the last
// picture {m:"games"} the native side sent, shows its notes and invitations, and sends every tap
// back as {m:"games", do, ...}. The table this device is at is drawn by games-board.js.
'use strict';

(function games() {
  const b = window.brox;
  if (!b) return;
  const h = b.h;
  const lend = () => b.games || null;
  const dock = document.getElementById('gamesDock');
  const side = document.getElementById('sideCol');
  if (!dock || !side) return;

  // The phrases' rows in their fixed order: a row number sent by the native side (a bot's job
  // title, a poker hand by its value) finds its phrase here.
  const NAMES = ['TILE', 'TILE_SUB', 'TITLE', 'INSIDE', 'CHESS', 'POKER', 'DOMINOES', 'RUMMY', 'BADGE_TWO',
    'BADGE_UPTO', 'TABLES', 'NO_TABLES', 'PLAYERS', 'PLAYERS_OLD', 'HOST_OLD', 'OPEN', 'JOIN', 'WATCH', 'LEAVE',
    'CLOSE', 'START', 'INVITE', 'AGAIN', 'HIDE', 'WAITING', 'NEED_TWO', 'FREE_SEAT', 'YOU', 'ST_OPEN',
    'ST_PLAYING', 'ST_OVER', 'YOUR_TURN', 'THEIR_TURN', 'INVITED', 'NOT_NOW', 'CLOSED', 'R_TURN', 'R_ILLEGAL',
    'R_STALE', 'R_FULL', 'R_OTHER', 'R_BACK', 'LEAVE_Q', 'GIVE_UP', 'CANCEL', 'INVITE_WHO', 'NOBODY', 'OPTIONS',
    'WATCHING', 'WINS_GAME', 'LEFT', 'OUT', 'C_WHITE', 'C_BLACK', 'C_CHECK', 'C_MATE', 'C_STALE', 'C_REP',
    'C_FIFTY', 'C_DEAD', 'C_AGREED', 'C_RESIGNED', 'C_TIME', 'C_TIME_DRAW', 'C_ABANDON', 'C_OFFER', 'C_ACCEPT',
    'C_DECLINE', 'C_OFFERED', 'C_YOU_OFFERED', 'C_RESIGN', 'C_RESIGN_Q', 'C_PROMOTE', 'C_QUEEN', 'C_ROOK',
    'C_BISHOP', 'C_KNIGHT', 'C_NO_CLOCK', 'C_MINUTES', 'C_TAP', 'P_FOLD', 'P_CHECK', 'P_CALL', 'P_RAISE', 'P_BET',
    'P_ALLIN', 'P_POT', 'P_BLINDS', 'P_WINS', 'P_WINS_WITH', 'P_CHIPS_ONLY', 'P_STACK', 'P_UP', 'P_FLAT', 'P_H0',
    'P_H1', 'P_H2', 'P_H3', 'P_H4', 'P_H5', 'P_H6', 'P_H7', 'P_H8', 'P_HAND_N', 'D_DRAW', 'D_PASS', 'D_LEFT',
    'D_RIGHT', 'D_BONE', 'D_DOMINO', 'D_BLOCKED', 'D_TIE', 'D_TEAM', 'D_MODE_BLOCK', 'D_MODE_DRAW', 'D_TEAMS',
    'D_SOLO', 'D_TO', 'D_ONE', 'D_NO_FIT', 'D_OPEN_WITH', 'D_WHICH_END', 'D_TILES', 'R_DRAW', 'R_TAKE', 'R_MELD',
    'R_DISCARD', 'R_SORT', 'R_LAY_HINT', 'R_OUT', 'R_RUMMY', 'R_STOCK', 'R_DRAW_FIRST', 'R_CARDS', 'R_SCORES',
    'R_ROUND', 'R_NOBODY', 'NEXT_ROUND', 'SCORE', 'TURN_LEFT', 'ONE_TABLE', 'TEAM_PLAY', 'TEAM_ADD', 'TEAM_HINT',
    'TEAM_TAG', 'TEAM_TAP', 'SCORES', 'SCORES_RULE', 'SCORES_NONE', 'YOU_GOT', 'RANK', 'ANN_OPEN', 'THINKING',
    'OPEN_N', 'LADDER', 'MY_LEVEL', 'NEXT_BEAT', 'LOCKED', 'HIDDEN', 'CHALLENGE', 'PICK_GAME', 'LV', 'LEVEL_UP',
    'SSS_OPEN', 'ZEBO_INTRO', 'ZEBO_DANCE', 'ZEBO_BEATEN', 'NEXT_LEVEL', 'CH_VS', 'BOSS', 'AG_OF', 'AG_POST',
    'AG_BRAND', 'AG_REVENUE', 'AG_LEGAL', 'AG_DEPLOY', 'AG_RESEARCH', 'AG_DESIGNER', 'FAB_HIDE', 'FAB_SHOW',
    'LADDER_HINT', 'ZEBO_SEES', 'INSIDE3'];
  const HAND_ROW = NAMES.indexOf('P_H0');

  function langNo() {
    const g = lend();
    const n = g && typeof g.lang === 'function' ? g.lang() : 0;
    return Number.isInteger(n) && n >= 0 ? n : 0;
  }

  // A phrase by name or row number in the page's language (English when that cell is empty, the
  // key itself without a row), its {tokens} filled in one pass so a value holding a token stays as
  // written.
  function gl(key, vals) {
    const L = window.BROX_LANG;
    const name = typeof key === 'number' ? NAMES[key] : String(key);
    let text = '';
    if (L && name !== undefined && L.keys && Object.prototype.hasOwnProperty.call(L.keys, 'G_' + name)) {
      const row = L.t[L.keys['G_' + name]];
      if (Array.isArray(row)) text = row[langNo()] || row[0] || '';
    }
    if (!text) text = String(key);
    return text.replace(/\{([A-Za-z0-9_]+)\}/g, (all, k) => (vals && vals[k] != null ? String(vals[k]) : ''));
  }

  const GAMES = ['chess', 'poker', 'dominoes', 'rummy'];
  const ICONS = { chess: '♟', dominoes: '🁫', rummy: '🂡' };
  const gameName = (g) => (GAMES.includes(g) ? gl(g.toUpperCase()) : String(g ?? ''));
  // The poker mark is a chip drawn here: the joker glyph is a boxed star in the font that comes
  // first on this machine and a coloured jester in the emoji font, beside three plain glyphs.
  const SVGNS = 'http://www.w3.org/2000/svg';
  function pokerChip() {
    const el = (tag, attrs) => {
      const e = document.createElementNS(SVGNS, tag);
      for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
      return e;
    };
    const chip = el('svg', { viewBox: '0 0 24 24', width: '1em', height: '1em', class: 'g-chipmark', 'aria-hidden': 'true' });
    chip.append(el('circle', { cx: 12, cy: 12, r: 10, fill: 'none', stroke: 'currentColor', 'stroke-width': 1.8 }),
      el('circle', { cx: 12, cy: 12, r: 5, fill: 'none', stroke: 'currentColor', 'stroke-width': 1.4 }));
    for (let i = 0; i < 6; i++) {
      const a = (i * Math.PI) / 3;
      const at = (r) => [12 + r * Math.cos(a), 12 + r * Math.sin(a)].map((x) => x.toFixed(2));
      const [x1, y1] = at(6.6);
      const [x2, y2] = at(9.6);
      chip.append(el('line', { x1, y1, x2, y2, stroke: 'currentColor', 'stroke-width': 2.6 }));
    }
    return chip;
  }
  // A game's mark as an element, so that every place a game is named draws the same mark.
  function gameMark(g, cls = 'g-icon') {
    if (g === 'poker') return h('span', { class: cls + ' g-drawn' }, pokerChip());
    return h('span', { class: cls, text: ICONS[g] || '🎲' });
  }

  const COLORS = ['#5CE6B0', '#FF7A7A', '#6CC4FF', '#FFC857', '#C39BFF', '#FF9F68', '#FF7EC7', '#B5E86A'];
  function hashOf(id) {
    let x = 0;
    const s = String(id ?? '');
    for (let i = 0; i < s.length; i++) x = (Math.imul(31, x) + s.charCodeAt(i)) | 0;
    return x;
  }
  const colorIndex = (id) => ((hashOf(id) % 8) + 8) % 8;
  const playerColor = (id) => COLORS[colorIndex(id)];

  // The colours of one table's seats: each seat its own colour, or the next one nobody before it
  // took, so two seats never share one. A free seat gets none.
  function seatColors(seats) {
    const used = new Set();
    return (Array.isArray(seats) ? seats : []).map((s) => {
      const id = s && typeof s === 'object' ? s.i : s;
      if (id == null || id === '') return '';
      let i = colorIndex(id);
      for (let n = 0; n < COLORS.length && used.has(i); n++) i = (i + 1) % COLORS.length;
      used.add(i);
      return COLORS[i];
    });
  }

  function levelTag(lv) {
    const n = Math.trunc(Number(lv)) || 0;
    if (n <= 0) return '';
    if (n <= 10) return String(n);
    return n === 11 ? 'SSS' : 'SSS👑';
  }

  function optsSummary(game, o) {
    o = o && typeof o === 'object' ? o : {};
    const n = (v) => Math.trunc(Number(v)) || 0;
    if (game === 'chess') {
      const tc = n(o.tc);
      const inc = n(o.inc);
      if (tc <= 0) return gl('C_NO_CLOCK');
      return gl('C_MINUTES', { n: tc }) + (inc > 0 ? ' + ' + inc + 's' : '');
    }
    if (game === 'poker') return gl('P_STACK', { n: o.stack == null ? 1000 : n(o.stack) }) + ' · ' + gl(n(o.up) > 0 ? 'P_UP' : 'P_FLAT');
    if (game === 'dominoes') {
      return gl(o.mode === 'draw' ? 'D_MODE_DRAW' : 'D_MODE_BLOCK') + ' · ' + (n(o.to) > 0 ? gl('D_TO', { n: n(o.to) }) : gl('D_ONE'));
    }
    if (game === 'rummy') return n(o.to) > 0 ? gl('D_TO', { n: n(o.to) }) : gl('D_ONE');
    return '';
  }

  // Under 10 s the seconds to the tenth, cut down; else minutes and seconds, rounded up.
  function clockText(ms) {
    ms = Number(ms) || 0;
    if (ms < 0) ms = 0;
    if (ms > 0 && ms < 10000) return (Math.floor(ms / 100) / 10).toFixed(1);
    const s = Math.ceil(ms / 1000);
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  }

  // A player's round mark: the bot's face, or the name's first character.
  function mark(seat, color, cls = '') {
    let text = '?';
    if (seat && seat.bot) text = seat.face || '🤖';
    else {
      const name = String((seat && seat.n) ?? '').trim();
      if (name) text = Array.from(name)[0].toLocaleUpperCase();
    }
    return h('span', { class: 'g-mark ' + cls, style: 'background:' + (color || playerColor(seat && seat.i)), text });
  }

  const pageNow = () => performance.now();

  // ---- state ----------------------------------------------------------------------------------

  const st = {
    pic: null, picAt: 0, open: false, tab: 'lobby', game: '',
    opts: { chess: { tc: 10, inc: 0 }, poker: { stack: 1000, up: 10 }, dominoes: { mode: 'block', teams: 1, to: 100 }, rummy: { to: 100 } },
    chal: -1, sel: [], sq: '', promo: '', dom: -1, raise: -1, sort: 'suit', confirm: '',
    key: '', lastSt: {}, known: null, lastVr: null, lastTable: '', screen: '', prevSig: 0,
  };

  const send = (o) => b.send(o);
  const cmd = (c) => send({ m: 'games', ...c });
  const act = (table, a) => send({ m: 'games', do: 'act', id: String(table), a });
  const gameNow = () => (st.pic ? (Number(st.pic.now) || 0) + (pageNow() - st.picAt) : 0);
  const tnow = (board) => gameNow() + (Number(board && board.sh) || 0);
  const arr = (v) => (Array.isArray(v) ? v : []);
  const myBoard = () => (st.pic && st.pic.table && typeof st.pic.table === 'object' ? st.pic.table : null);
  const toast = (text, ms) => {
    const g = lend();
    if (g && typeof g.toast === 'function') g.toast(text, ms);
  };
  const confetti = (n) => {
    const g = lend();
    if (g && typeof g.confetti === 'function') g.confetti(n);
  };

  // ---- the games button -----------------------------------------------------------------------

  const FAB = 64;
  const CANVAS = 96;
  const POP_MS = 420;
  const PING_MS = 4200;
  const PRESS_MS = 120;

  const canvas = h('canvas', { width: CANVAS, height: CANVAS, 'aria-hidden': 'true' });
  const badge = h('span', { class: 'gfab-badge', hidden: true });
  const btn = h('button', { id: 'gamesFab', class: 'gfab', type: 'button', hidden: true }, canvas, badge);
  document.body.append(btn);
  const fab = { shown: false, away: false, sig: 0, count: 0, badge: '', pingAt: -1e9, popAt: -1e9, press: 0,
    pressed: false, pressAt: -1e9, pings: 0, x: 0, y: 0, told: '' };
  // games-fab.js draws the button in a worker: its frames then skip this page's own.
  let painter = null;
  try {
    const off = canvas.transferControlToOffscreen();
    painter = new Worker('/games/games-fab.js');
    painter.postMessage({ canvas: off }, [off]);
  } catch (e) {
    painter = null;
  }
  const motion = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
  const calmNow = () => !!(motion && motion.matches);
  if (motion && motion.addEventListener) motion.addEventListener('change', () => schedule());

  function joinable(p) {
    if (!p || !p.on || p.my) return 0;
    return arr(p.tables).filter((t) => t && !t.mine && t.st === 0 && !(t.ch > 0) &&
      arr(t.s).some((s) => s == null || (s && s.bot))).length;
  }

  function ping() {
    fab.pingAt = pageNow();
    fab.pings++;
    schedule();
  }

  function rectsMeet(a, r) {
    return a.left < r.right && a.left + FAB > r.left && a.top < r.bottom && a.top + FAB > r.top;
  }

  // The button's place under (or over) the microphone, off the stage.
  function place() {
    const g = lend();
    const mic = g && typeof g.mic === 'function' ? g.mic() : null;
    const party = g && typeof g.party === 'function' && g.party();
    const full = g && typeof g.full === 'function' && g.full();
    const show = !!(mic && mic.shown && party && !full);
    if (show && !fab.shown) fab.popAt = pageNow();
    fab.shown = show;
    btn.hidden = !show;
    if (!show) return schedule();
    const stage = (g.stage && g.stage()) || { left: 0, top: 0, right: 0, bottom: 0 };
    const lim = mic.limits || { top: 0, bottom: window.innerHeight - (mic.size || 96) };
    const H = window.innerHeight;
    const x = mic.x;
    const below = { left: x, top: mic.y + 72 };
    const above = { left: x, top: mic.y - 72 };
    const within = (r) => r.top >= lim.top && r.top <= lim.bottom;
    const off = (r) => !rectsMeet(r, stage);
    let at;
    if (within(below) && off(below)) at = below;
    else if (within(above) && off(above)) at = above;
    else if (below.top <= Math.max(lim.floor ?? lim.bottom, H - 96) && off(below)) at = below;
    else at = above;
    fab.x = at.left;
    fab.y = at.top;
    fab.away = !off(at) || !!mic.dragging || !!mic.away;
    btn.style.left = at.left + 'px';
    btn.style.top = at.top + 'px';
    btn.classList.toggle('away', fab.away);
    schedule();
  }

  function refreshFab() {
    const p = st.pic;
    const sig = p && p.on ? Math.trunc(Number(p.sig)) || 0 : 0;
    if (sig === 3 && st.prevSig !== 3 && p) ping();
    st.prevSig = sig;
    fab.sig = sig;
    fab.count = joinable(p);
    btn.dataset.sig = String(sig);
    let text = '';
    let kind = '';
    if (sig === 3) {
      text = '✉';
      kind = 'inv';
    } else if (p && p.on && !p.my && fab.count > 0) {
      text = fab.count > 9 ? '9+' : String(fab.count);
      kind = 'count';
    } else if (sig === 2) kind = 'dot';
    fab.badge = text;
    badge.textContent = text;
    badge.className = 'gfab-badge ' + kind;
    badge.hidden = !kind;
    const title = gl(st.open ? 'FAB_HIDE' : 'FAB_SHOW');
    btn.title = title;
    btn.setAttribute('aria-label', title);
    btn.classList.toggle('open', st.open);
    schedule();
  }

  // How the painter draws now: every frame while something moves, 100 ms steps while only the
  // rings turn, else once for each change; nothing while the button is hidden or away (transparent),
  // nor while the page itself is out of sight, where the painter's frames would go unseen.
  const seen = () => fab.shown && !fab.away && document.visibilityState !== 'hidden';
  function modeAt(now) {
    const calm = calmNow();
    if (!seen()) return 'idle';
    if (!calm && (now - fab.popAt < POP_MS || now - fab.pingAt < PING_MS || now - fab.pressAt < PRESS_MS)) return 'raf';
    return !calm && (fab.sig === 2 || fab.sig === 3) ? 'rings' : 'idle';
  }

  // Tells the painter the button's look when it changed; the painter works out the motion.
  function schedule() {
    if (!painter) return;
    const look = { shown: seen(), sig: fab.sig, open: st.open, calm: calmNow(), pressed: fab.pressed };
    const told = JSON.stringify([look, fab.popAt, fab.pingAt, fab.pressAt]);
    if (told === fab.told) return;
    fab.told = told;
    const now = pageNow();
    painter.postMessage({ ...look, pop: now - fab.popAt, ping: now - fab.pingAt, press: now - fab.pressAt });
  }

  btn.addEventListener('pointerdown', () => {
    fab.pressed = true;
    fab.pressAt = pageNow();
    schedule();
  });
  for (const ev of ['pointerup', 'pointerleave']) {
    btn.addEventListener(ev, () => {
      if (!fab.pressed) return;
      fab.pressed = false;
      fab.pressAt = pageNow();
      schedule();
    });
  }
  btn.addEventListener('click', () => toggle());
  document.addEventListener('visibilitychange', () => schedule());

  let followTimer = 0;
  function follow() {
    place();
    clearTimeout(followTimer);
  }

  // ---- the column -------------------------------------------------------------------------------

  side.prepend(dock);
  dock.hidden = true;

  function toggle(on) {
    const want = on === undefined ? !st.open : !!on;
    if (want === st.open) return;
    const g = lend();
    if (want && !(g && typeof g.party === 'function' && g.party())) return;
    st.open = want;
    dock.hidden = !want;
    side.classList.toggle('games-open', want);
    const grid = side.parentElement;
    if (grid) grid.classList.toggle('games-open', want);
    if (want) {
      st.key = '';
      cmd({ do: 'look' });
      render();
      startClocks();
    } else {
      stopClocks();
      dock.replaceChildren();
      st.key = '';
    }
    refreshFab();
    window.dispatchEvent(new Event('resize'));
    // In one column the column opens below the stage, out of sight: it comes into view.
    if (want && typeof dock.scrollIntoView === 'function') dock.scrollIntoView({ block: 'nearest' });
    if (g && typeof g.replaceMic === 'function') g.replaceMic();
    clearTimeout(followTimer);
    followTimer = setTimeout(place, 30);
  }

  function stripNow(p) {
    if (!p) return null;
    const { now, ...rest } = p;
    return rest;
  }

  function screenOf(board) {
    return board ? 't:' + board.id : 'tab:' + st.tab;
  }

  function render() {
    if (!st.open) return;
    const p = st.pic;
    const key = JSON.stringify([langNo(), st.tab, st.game, st.opts, st.chal, st.sel, st.sq, st.promo, st.dom,
      st.raise, st.sort, st.confirm, stripNow(p)]);
    if (key === st.key) return;
    st.key = key;
    const board = myBoard();
    const screen = screenOf(board);
    const oldBody = dock.querySelector('.g-body');
    const keepScroll = screen === st.screen && oldBody ? oldBody.scrollTop : 0;
    st.screen = screen;
    dock.dataset.game = board && GAMES.includes(board.g) ? board.g : 'lobby';
    const body = h('div', { class: 'g-body' });
    const parts = [head(p, board)];
    if (p && p.on && !board) parts.push(tabs());
    parts.push(body);
    if (!p || !p.on) {
      body.append(h('div', { class: 'g-empty' }, h('div', { class: 'g-die', text: '🎲' }), h('p', { text: gl('HOST_OLD') })));
    } else if (board) {
      if (typeof window.BroxGamesTable === 'function') window.BroxGamesTable(p, board, body);
    } else if (st.tab === 'ladder') ladder(p, body);
    else if (st.tab === 'board') scores(p, body);
    else lobby(p, body);
    dock.replaceChildren(...parts);
    body.scrollTop = keepScroll;
    tickClocks();
  }

  function chip(kind, text) {
    return h('span', { class: 'g-chip ' + kind, text });
  }
  // A game in play on this device's move pulses mint, so the move is seen from across the room.
  function statusChip(s, myMove) {
    if (s === 1 && myMove) return chip('turn', gl('YOUR_TURN'));
    return s === 1 ? chip('playing', gl('ST_PLAYING')) : s === 2 ? chip('over', gl('ST_OVER')) : chip('open', gl('ST_OPEN'));
  }

  function head(p, board) {
    const close = h('button', { class: 'g-btn g-hide', type: 'button', title: gl('FAB_HIDE'), 'aria-label': gl('FAB_HIDE'),
      onclick: () => toggle(false) }, '▾');
    if (board) {
      let line = optsSummary(board.g, board.o);
      if (board.w > 0) line += ' · 👁 ' + board.w;
      if (board.ch > 0) line += ' · ⚔ ' + gl('LV', { lv: levelTag(board.ch) });
      const c = board.ms === -1 ? chip('watching', gl('WATCHING')) : statusChip(board.st, board.mm === true);
      return h('div', { class: 'g-head' },
        h('div', { class: 'g-head-words' },
          h('div', { class: 'g-title' }, gameMark(board.g), ' ' + gameName(board.g) + ' · ' + (board.host ? gl('YOU') : String(board.hn ?? ''))),
          h('div', { class: 'g-sub', text: line })),
        c, close);
    }
    const words = h('div', { class: 'g-head-words' }, h('div', { class: 'g-title', text: gl('TITLE') }));
    if (p && p.on) {
      words.append(h('div', { class: 'g-sub' }, gl('MY_LEVEL') + ' ',
        h('span', { class: 'g-lv', text: gl('LV', { lv: String(p.lvTag ?? levelTag(p.lv)) }) })));
    }
    return h('div', { class: 'g-head' }, words, close);
  }

  function tabs() {
    const tab = (id, text) => h('button', { class: 'g-tab' + (st.tab === id ? ' on' : ''), type: 'button', 'data-tab': id,
      onclick: () => {
        st.tab = id;
        st.chal = -1;
        render();
      } }, text);
    return h('div', { class: 'g-tabs', role: 'tablist' }, tab('lobby', '🎲 ' + gl('TILE')), tab('ladder', gl('LADDER')), tab('board', gl('SCORES')));
  }

  const OPTION_CHOICES = {
    chess: [['tc', [[0, () => gl('C_NO_CLOCK')], ...[3, 5, 10, 15].map((n) => [n, () => gl('C_MINUTES', { n })])]],
      ['inc', [0, 2, 5].map((n) => [n, () => '+' + n + 's']), (o) => o.tc > 0]],
    poker: [['stack', [500, 1000, 2000].map((n) => [n, () => gl('P_STACK', { n })])],
      ['up', [[10, () => gl('P_UP')], [0, () => gl('P_FLAT')]]]],
    dominoes: [['mode', [['block', () => gl('D_MODE_BLOCK')], ['draw', () => gl('D_MODE_DRAW')]]],
      ['teams', [[1, () => gl('D_TEAMS')], [0, () => gl('D_SOLO')]]],
      ['to', [[0, () => gl('D_ONE')], ...[50, 100, 150].map((n) => [n, () => gl('D_TO', { n })])]]],
    rummy: [['to', [[0, () => gl('D_ONE')], ...[100, 150, 250].map((n) => [n, () => gl('D_TO', { n })])]]],
  };

  function lobby(p, body) {
    const inv = p.inv && typeof p.inv === 'object' ? p.inv : null;
    if (inv) {
      body.append(h('div', { class: 'g-card g-invite' },
        h('div', { class: 'g-invite-words' }, gameMark(inv.g),
          h('span', { text: gl('INVITED', { name: String(inv.by ?? ''), game: gameName(inv.g) }) })),
        h('div', { class: 'g-row' },
          h('button', { class: 'g-btn go', type: 'button', 'data-do': 'inv-join', onclick: () => cmd({ do: 'sit', id: String(inv.t ?? ''), seat: -1 }) }, gl('JOIN')),
          h('button', { class: 'g-btn', type: 'button', 'data-do': 'inv-decline', onclick: () => cmd({ do: 'decline' }) }, gl('NOT_NOW')))));
    }
    const offered = arr(p.offered).filter((g) => GAMES.includes(g));
    body.append(h('p', { class: 'g-tip', text: gl(offered.length === 4 ? 'INSIDE' : 'INSIDE3') }));
    const tiles = h('div', { class: 'g-tiles' });
    for (const g of offered) {
      tiles.append(h('button', { class: 'g-tile' + (st.game === g ? ' on' : ''), type: 'button', 'data-game': g,
        onclick: () => {
          st.game = st.game === g ? '' : g;
          st.chal = -1;
          render();
        } },
      gameMark(g, 'g-tile-icon'),
      h('span', { class: 'g-tile-name', text: gameName(g) }),
      h('span', { class: 'g-tile-sub', text: g === 'chess' ? gl('BADGE_TWO') : gl('BADGE_UPTO', { n: g === 'poker' ? 5 : 4 }) })));
    }
    body.append(tiles);
    if (st.game && offered.includes(st.game)) body.append(optionsCard(st.game));

    body.append(h('h3', { class: 'g-h', text: gl('TABLES') }));
    const tables = arr(p.tables).filter((t) => t && typeof t === 'object');
    if (!tables.length) body.append(h('p', { class: 'g-tip', text: gl('NO_TABLES') }));
    for (const t of tables) {
      const colors = seatColors(arr(t.s));
      const seats = h('span', { class: 'g-seats' }, ...arr(t.s).map((s, i) => (s ? mark(s, colors[i], 'sm') : h('span', { class: 'g-free-dot', text: '·' }))));
      const row = h('div', { class: 'g-table-row', 'data-id': String(t.id ?? '') },
        gameMark(t.g),
        h('span', { class: 'g-table-name', text: gameName(t.g) + ' · ' + (t.mine ? gl('YOU') : String(t.hn ?? '')) }),
        seats, statusChip(t.st));
      const acts = h('span', { class: 'g-row' });
      if (!p.my && t.st === 0 && arr(t.s).some((s) => s == null || (s && s.bot)) && !(t.ch > 0)) {
        acts.append(h('button', { class: 'g-btn go sm', type: 'button', 'data-do': 'join', onclick: () => cmd({ do: 'sit', id: String(t.id), seat: -1 }) }, gl('JOIN')));
      }
      if (!p.my && !t.mine) acts.append(h('button', { class: 'g-btn sm', type: 'button', 'data-do': 'watch', onclick: () => cmd({ do: 'watch', id: String(t.id) }) }, gl('WATCH')));
      if (acts.childNodes.length) row.append(acts);
      body.append(row);
    }

    body.append(h('h3', { class: 'g-h', text: gl('PLAYERS', { names: '' }).trim().replace(/[:：]$/, '').trim() }));
    const players = arr(p.players).filter((x) => x && typeof x === 'object');
    const list = h('div', { class: 'g-players' });
    for (const x of players) {
      list.append(h('span', { class: 'g-player' + (x.me ? ' me' : '') }, mark({ i: x.id, n: x.n }, playerColor(x.id), 'sm'),
        h('span', { text: String(x.n ?? '') + (x.me ? ' (' + gl('YOU') + ')' : '') }),
        x.lv > 0 ? h('span', { class: 'g-lv', text: gl('LV', { lv: levelTag(x.lv) }) }) : null));
    }
    body.append(list);
    if (!players.some((x) => !x.me)) body.append(h('p', { class: 'g-tip', text: gl('NOBODY') }));
  }

  function optionsCard(g) {
    const card = h('div', { class: 'g-card g-options', 'data-game': g }, h('h4', { text: gl('OPTIONS') }));
    const o = st.opts[g];
    for (const [k, choices, when] of OPTION_CHOICES[g]) {
      if (when && !when(o)) continue;
      card.append(h('div', { class: 'g-row g-choices', 'data-opt': k }, ...choices.map(([v, word]) =>
        h('button', { class: 'g-btn sm' + (o[k] === v ? ' on' : ''), type: 'button', 'data-v': String(v),
          onclick: () => {
            o[k] = v;
            render();
          } }, word()))));
    }
    if (g === 'poker') card.append(h('p', { class: 'g-tip', text: gl('P_CHIPS_ONLY') }));
    card.append(h('div', { class: 'g-row' },
      h('button', { class: 'g-btn go', type: 'button', 'data-do': 'open', onclick: () => {
        st.game = '';
        cmd({ do: 'open', game: g, opts: { ...o } });
        render();
      } }, gl('OPEN')),
      h('button', { class: 'g-btn', type: 'button', 'data-do': 'team', onclick: () => {
        st.game = '';
        cmd({ do: 'team', game: g, opts: { ...o } });
        render();
      } }, gl('TEAM_PLAY'))));
    card.append(h('p', { class: 'g-tip', text: gl('TEAM_HINT') }));
    return card;
  }

  function ladder(p, body) {
    body.append(h('p', { class: 'g-tip', text: gl('LADDER_HINT') }));
    const rungs = arr(p.ladder).filter((r) => r && typeof r === 'object');
    const offered = arr(p.offered).filter((g) => GAMES.includes(g));
    for (const r of rungs) {
      const lv = Math.trunc(Number(r.lv)) || 0;
      const hidden = lv === 11 && !r.open;
      const below = rungs.find((x) => x.lv === lv - 1);
      let line;
      if (hidden) line = gl('HIDDEN');
      else if (!r.open) line = gl('LOCKED', { name: String((below && below.n) ?? '') });
      else if (lv === 11) line = gl('ZEBO_SEES');
      else line = r.role > 0 ? gl(Number(r.role)) : gl('AG_OF', { x: String(r.desk ?? '') });
      const cls = 'g-rung' + (lv === p.lv ? ' mine' : '') + (r.open ? '' : ' locked') + (lv === 11 ? ' sss' : '');
      const row = h('div', { class: cls, 'data-lv': String(lv) },
        h('span', { class: 'g-rung-tag', text: String(r.tag ?? levelTag(lv)) }),
        h('span', { class: 'g-rung-face', text: hidden ? '❔' : String(r.face ?? '') }),
        h('span', { class: 'g-rung-words' },
          h('span', { class: 'g-rung-name', text: hidden ? '???' : String(r.n ?? '') + (lv === 10 ? ' · ' + gl('BOSS') : '') }),
          h('span', { class: 'g-rung-line', text: line })));
      if (r.open && p.on && !p.my) {
        row.append(h('button', { class: 'g-btn sm', type: 'button', 'data-do': 'sword', onclick: () => {
          st.chal = st.chal === lv ? -1 : lv;
          render();
        } }, '⚔ ' + gl('CHALLENGE', { name: String(r.n ?? '') })));
      } else if (lv === p.lv) row.append(h('span', { class: 'g-rung-me', text: '◀' }));
      body.append(row);
      if (st.chal === lv && r.open && !p.my) {
        body.append(h('div', { class: 'g-card g-pick' }, h('h4', { text: gl('PICK_GAME') }),
          h('div', { class: 'g-row' }, ...offered.map((g) => h('button', { class: 'g-btn', type: 'button', 'data-game': g, onclick: () => {
            st.chal = -1;
            st.tab = 'lobby';
            cmd({ do: 'challenge', game: g, opts: { ...st.opts[g] }, level: lv });
            render();
          } }, gameMark(g), ' ' + gameName(g))))));
      }
    }
  }

  function scores(p, body) {
    body.append(h('p', { class: 'g-tip', text: gl('SCORES_RULE') }));
    const rows = arr(p.board).filter((r) => r && typeof r === 'object');
    if (!rows.length) {
      body.append(h('p', { class: 'g-tip', text: gl('SCORES_NONE') }));
      return;
    }
    const th = (t) => h('th', { text: t });
    body.append(h('table', { class: 'g-scores' },
      h('thead', {}, h('tr', {}, th('#'), th(''), th('W'), th('D'), th('∑'), th(''))),
      h('tbody', {}, ...rows.map((r) => h('tr', { class: r.me ? 'me' : '' },
        h('td', { text: '#' + (r.rank ?? '') }),
        h('td', { text: String(r.n ?? '') + (r.me ? ' (' + gl('YOU') + ')' : '') }),
        h('td', { text: String(r.w ?? 0) }), h('td', { text: String(r.d ?? 0) }), h('td', { text: String(r.gp ?? 0) }),
        h('td', { text: gl('SCORE', { n: r.pts ?? 0 }) }))))));
  }

  // ---- clocks -----------------------------------------------------------------------------------

  let clockTimer = 0;
  function startClocks() {
    if (!clockTimer) clockTimer = setInterval(tickClocks, 200);
  }
  function stopClocks() {
    clearInterval(clockTimer);
    clockTimer = 0;
  }
  function tickClocks() {
    const board = myBoard();
    if (!st.open || !board) return;
    const now = tnow(board);
    for (const el of dock.querySelectorAll('[data-dl]')) {
      const text = (el.dataset.pre || '') + clockText(Number(el.dataset.dl) - now);
      if (el.textContent !== text) el.textContent = text;
    }
    for (const el of dock.querySelectorAll('[data-left]')) {
      const running = el.dataset.run === '1';
      let left = Number(el.dataset.left) || 0;
      if (running) left -= Math.max(0, now - (Number(el.dataset.ts) || 0));
      left = Math.max(0, left);
      const text = clockText(left);
      if (el.textContent !== text) el.textContent = text;
      const plate = el.closest('.c-clockrow');
      if (plate) plate.classList.toggle('low', running && left < 10000);
    }
  }

  // ---- what the native side says ----------------------------------------------------------------

  function resultKnown(board) {
    const v = board.v && typeof board.v === 'object' ? board.v : {};
    return board.g === 'chess' ? typeof v.res === 'string' && v.res !== '' : typeof v.win === 'number';
  }

  function won(board) {
    const v = board.v && typeof board.v === 'object' ? board.v : {};
    const ms = board.ms;
    if (!(ms >= 0)) return false;
    if (board.g === 'chess') return (v.res === '1-0' && ms === 0) || (v.res === '0-1' && ms === 1);
    if (board.g === 'dominoes') return v.teams ? v.win === ms % 2 : v.win === ms;
    return v.win === ms;
  }

  function picture(p) {
    if (!p || typeof p !== 'object') return;
    st.pic = p;
    st.picAt = pageNow();
    const tables = arr(p.tables).filter((t) => t && typeof t === 'object');
    if (st.known === null) st.known = new Set(tables.map((t) => String(t.id)));
    else {
      for (const t of tables) {
        const id = String(t.id);
        if (st.known.has(id)) continue;
        st.known.add(id);
        if (t.st === 0 && !t.mine && id !== p.my) ping();
      }
    }
    const board = myBoard();
    if (board) {
      const id = String(board.id);
      if (st.lastTable !== id) {
        st.lastTable = id;
        st.lastVr = null;
      }
      // A table can say it is over a picture before the view with the result comes: the status
      // counts as seen only with its result.
      if (board.st !== 2 || resultKnown(board)) {
        if (st.lastSt[id] === 1 && board.st === 2 && won(board)) confetti(70);
        st.lastSt[id] = board.st;
      }
      if (!board.mm) {
        st.sq = '';
        st.promo = '';
        st.dom = -1;
      }
      const hand = board.v && Array.isArray(board.v.me) ? board.v.me : null;
      st.sel = hand ? st.sel.filter((c) => hand.includes(c)) : [];
      if (st.lastVr !== null && st.lastVr !== board.vr) st.raise = -1;
      st.lastVr = board.vr;
    } else dropSelections();
    refreshFab();
    render();
  }

  // Without a table every table selection and the question go.
  function dropSelections() {
    st.sel = [];
    st.sq = '';
    st.promo = '';
    st.dom = -1;
    st.raise = -1;
    st.confirm = '';
    st.lastTable = '';
    st.lastVr = null;
  }

  const REFUSED = { turn: 'R_TURN', illegal: 'R_ILLEGAL', bad: 'R_ILLEGAL', kind: 'R_ILLEGAL', stale: 'R_STALE',
    time: 'R_STALE', full: 'R_FULL', back: 'R_BACK' };

  function note(code, arg) {
    code = String(code ?? '');
    arg = String(arg ?? '');
    switch (code) {
      case 'table': {
        const t = st.pic && arr(st.pic.tables).find((x) => x && String(x.id) === arg);
        if (t) toast(gl('ANN_OPEN', { name: String(t.hn ?? ''), game: gameName(t.g) }));
        ping();
        break;
      }
      case 'closed':
        toast(gl('CLOSED', { name: arg }));
        break;
      case 'refused':
        toast(gl(REFUSED[arg] || 'R_OTHER'));
        break;
      case 'zebo':
        toast(gl('ZEBO_INTRO'), 7000);
        break;
      case 'dance':
        toast(gl('ZEBO_DANCE'), 5000);
        break;
      case 'level': {
        const lv = Math.trunc(Number(arg)) || 0;
        toast(gl('LEVEL_UP', { lv: levelTag(lv) }), 5000);
        if (lv === 11) toast(gl('SSS_OPEN'), 7000);
        if (lv === 12) toast(gl('ZEBO_BEATEN'), 7000);
        confetti(90);
        break;
      }
      case 'score':
        if (Number(arg) > 0) toast(gl('YOU_GOT', { n: arg }));
        break;
      default:
    }
  }

  function invite(o) {
    if (!o || typeof o !== 'object') return;
    toast(gl('INVITED', { name: String(o.by ?? ''), game: gameName(o.g) }), 5000);
    ping();
  }

  function left() {
    toggle(false);
    st.pic = null;
    st.known = null;
    st.lastSt = {};
    st.prevSig = 0;
    dropSelections();
    refreshFab();
    follow();
  }

  function relang() {
    st.key = '';
    render();
    refreshFab();
  }

  b.on('games', picture);
  b.on('gameNote', (o) => note(String(o.code ?? ''), String(o.arg ?? '')));
  b.on('gameInvite', invite);
  b.on('party', (o) => {
    if (!o || !o.role) left();
    else follow();
  });
  window.addEventListener('resize', () => place());

  b.section('games', { open: () => toggle(), applyStrings: relang, follow, left, escape: () => false });

  window.BroxGames = {
    picture, note, invite, follow, toggle, left, relang, gl, h, mark, dot: mark, seatColors, playerColor, gameName,
    icon: gameMark, levelTag, optsSummary, act, cmd, tnow, clockText, state: st, handRow: HAND_ROW, names: NAMES,
    redraw: () => {
      st.key = '';
      render();
    },
    fab: () => {
      const now = pageNow();
      const mode = modeAt(now);
      // The rings turn on an invitation, a ping and this device's move, never while still.
      const rings = mode !== 'idle' && (fab.sig === 2 || fab.sig === 3 || now - fab.pingAt < PING_MS);
      return { shown: fab.shown, away: fab.away, sig: fab.sig, count: fab.count, badge: fab.badge, mode, pings: fab.pings, x: fab.x, y: fab.y, rings };
    },
  };
  refreshFab();
  place();
})();
