// The table this device sits at, watches or hosts, drawn inside the games' column: who plays,
// where the game stands, one board per game and its actions. Every tap sends its action or
// command and drops the selection it used; the table's host judges it and the next picture
// shows the outcome.
'use strict';

(function gamesBoard() {
  const X = window.BroxGames;
  if (!X) return;
  const { h, gl } = X;
  const st = X.state;
  const arr = (v) => (Array.isArray(v) ? v : []);
  const num = (v, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
  const redraw = () => X.redraw();

  function button(text, onclick, cls = '', extra = {}) {
    return h('button', { class: 'g-btn ' + cls, type: 'button', onclick, ...extra }, text);
  }

  // ---- cards ----------------------------------------------------------------------------------

  const SUITS = ['♣', '♦', '♥', '♠'];
  const RANKS = ['2', '3', '4', '5', '6', '7', '8', '9', '10', 'J', 'Q', 'K', 'A'];

  function card(c, size = '', props = {}) {
    const { button: asButton, class: extra, ...rest } = props;
    const tag = asButton || rest.onclick ? 'button' : 'span';
    let cls = 'card-f' + (size ? ' ' + size : '') + (extra ? ' ' + extra : '');
    const type = tag === 'button' ? 'button' : null;
    if (c === 'back') return h(tag, { class: cls + ' back', type, ...rest });
    if (typeof c !== 'number' || c < 0 || c > 51) return h(tag, { class: cls + ' empty', type, ...rest });
    const suit = Math.floor(c / 13);
    if (suit === 1 || suit === 2) cls += ' red';
    return h(tag, { class: cls, type, ...rest, 'data-card': String(c) },
      h('span', { class: 'card-r', text: RANKS[c % 13] }), h('span', { class: 'card-s', text: SUITS[suit] }));
  }

  // ---- people ---------------------------------------------------------------------------------

  function nameOf(s) {
    if (!s) return '?';
    if (s.bot) return String(s.bn || s.n || '?');
    return String(s.n || '') || '?';
  }

  // The people of the table: the taken seats while it is open, else the game's players, each with
  // its place (seat index while open, game seat after).
  function peopleOf(t) {
    const open = t.st === 0 || !arr(t.p).length;
    const list = open ? arr(t.s).map((s, i) => (s ? { ...s, at: i } : null)).filter(Boolean)
      : arr(t.p).map((s, i) => ({ ...(s || {}), at: i }));
    const colors = X.seatColors(list.map((x) => x.i));
    list.forEach((x, k) => { x.color = colors[k]; });
    return { open, list };
  }

  // ---- results --------------------------------------------------------------------------------

  function resultText(t, v, people) {
    const byGameSeat = (s) => people.list.find((x) => x.at === s);
    const name = (s) => nameOf(byGameSeat(s));
    if (t.g === 'chess') {
      // Over before the view with its result has come.
      if (typeof v.res !== 'string' || v.res === '') return gl('ST_OVER');
      const winner = v.res === '1-0' ? 0 : v.res === '0-1' ? 1 : -1;
      const loser = winner >= 0 ? 1 - winner : -1;
      const words = { mate: ['C_MATE', { name: name(winner) }], stalemate: ['C_STALE'], repetition: ['C_REP'], fifty: ['C_FIFTY'],
        material: ['C_DEAD'], agreement: ['C_AGREED'], resign: ['C_RESIGNED', { name: name(loser), winner: name(winner) }],
        abandon: ['C_ABANDON', { name: name(loser), winner: name(winner) }] };
      if (v.why === 'time') {
        if (winner >= 0) return gl('C_TIME', { name: name(loser) });
        const ran = num(v.run, -1) >= 0 ? v.run : 0;
        return gl('C_TIME_DRAW', { name: name(ran) });
      }
      if (Object.prototype.hasOwnProperty.call(words, v.why)) return gl(...words[v.why]);
      return winner >= 0 ? gl('WINS_GAME', { name: name(winner) }) : gl('C_AGREED');
    }
    const win = num(v.win, -1);
    if (t.g === 'dominoes' && v.teams && win >= 0) return gl('WINS_GAME', { name: gl('D_TEAM', { n: win + 1 }) });
    return win >= 0 ? gl('WINS_GAME', { name: name(win) }) : gl('ST_OVER');
  }

  // ---- the table screen ---------------------------------------------------------------------

  function BroxGamesTable(p, t, body) {
    const v = t.v && typeof t.v === 'object' ? t.v : null;
    const people = peopleOf(t);
    const seats = arr(t.s);
    const seated = seats.filter(Boolean).length;
    const hostNow = X.tnow(t);

    if (t.ch > 0) {
      const bot = people.list.find((x) => x.bot) || seats.find((s) => s && s.bot);
      body.append(h('div', { class: 'g-card t-vs', text: '⚔ ' + gl('CH_VS', { name: t.host ? gl('YOU') : String(t.hn ?? ''),
        bot: bot ? (bot.face || '') + ' ' + (bot.bn || bot.n || '') : '' }) }));
    }

    if (!(t.g === 'chess' && v)) {
      const row = h('div', { class: 't-people' });
      for (const x of people.list) {
        let line;
        const gone = v && arr(v.out || v.gone)[x.at];
        if (people.open || !v) line = (x.bot ? gl('TEAM_TAG') + ' · ' : '') + (x.lv > 0 ? gl('LV', { lv: X.levelTag(x.lv) }) : '');
        else if (gone) line = gl('OUT');
        else if (t.g === 'chess') line = gl(x.at === 0 ? 'C_WHITE' : 'C_BLACK') + (x.lv > 0 ? ' · ' + gl('LV', { lv: X.levelTag(x.lv) }) : '');
        else if (t.g === 'poker') {
          const seat = arr(v.seats)[x.at] || {};
          line = '🪙 ' + num(seat.stack) + (x.lv > 0 ? ' · ' + gl('LV', { lv: X.levelTag(x.lv) }) : '');
        } else {
          line = gl(t.g === 'dominoes' ? 'D_TILES' : 'R_CARDS', { n: num(arr(v.counts)[x.at]) }) + ' · ' +
            (v.teams ? gl('D_TEAM', { n: (x.at % 2) + 1 }) : gl('SCORE', { n: num(arr(v.scores)[x.at]) }));
        }
        const turn = t.st === 1 && t.turn === x.at && !people.open;
        const me = !people.open && t.st !== 0 && x.at === t.ms;
        row.append(h('div', { class: 't-plate' + (turn ? ' turn' : '') + (gone ? ' gone' : ''), 'data-seat': String(x.at) },
          X.mark(x, x.color),
          h('span', { class: 't-plate-words' }, h('span', { text: nameOf(x) + (me ? ' ★' : '') }), h('span', { class: 't-plate-line', text: line }))));
      }
      body.append(row);
    }

    // The status line.
    let status = null;
    if (t.st === 0) status = h('div', { class: 't-status', text: openStatus(t, seats, seated) });
    else if (v && t.st === 2) status = h('div', { class: 't-status over', text: resultText(t, v, people) });
    else if (v) {
      let text = '';
      let cls = 't-status';
      if (t.mm) {
        text = gl('YOUR_TURN');
        cls += ' mine';
      } else if (t.turn >= 0) {
        const who = people.list.find((x) => x.at === t.turn);
        if (who && who.bot) text = gl('THINKING', { name: nameOf(who) });
        else if (who) text = gl('THEIR_TURN', { name: nameOf(who) });
      } else if (t.g !== 'chess' && v.st === 'done') text = gl('NEXT_ROUND');
      status = h('div', { class: cls }, text);
      if (t.g !== 'chess' && num(v.dl) > 0) {
        status.append(h('span', { class: 'g-chip info', 'data-dl': String(v.dl), 'data-pre': '⏳ ', text: '⏳ ' + X.clockText(v.dl - hostNow) }));
      }
      if (!text && !status.childNodes.length) status = null;
    }
    if (status) body.append(status);

    if (t.st === 0) body.append(seatsCard(p, t, people));
    if (v) {
      if (people.list.some((x) => x.zebo)) {
        body.append(h('div', { class: 'g-tip t-zebo', text: num(v.dance) > hostNow ? gl('ZEBO_DANCE') : '🐲 ' + gl('ZEBO_SEES') }));
      }
      if (t.g === 'chess') chess(t, v, people, body);
      else if (t.g === 'poker') poker(t, v, people, body);
      else if (t.g === 'dominoes') dominoes(t, v, people, body);
      else if (t.g === 'rummy') rummy(t, v, people, body);
    }
    body.append(footer(t, seats));
  }

  // With every seat taken nobody more can come: the line says who starts the game instead.
  function openStatus(t, seats, seated) {
    if (seated < 2) return gl('NEED_TWO');
    if (seated < seats.length) return gl('WAITING', { n: seated, m: seats.length });
    const w = window.brox && typeof window.brox.w === 'function' ? window.brox.w : (key) => key;
    return t.host ? w('GAME_FULL_HOST', { start: gl('START') }) : w('GAME_FULL_GUEST', { name: String(t.hn ?? '') });
  }

  function seatsCard(p, t, people) {
    const card = h('div', { class: 'g-card t-seats' });
    const seats = arr(t.s);
    const colors = X.seatColors(seats.map((s) => (s ? s.i : null)));
    seats.forEach((s, i) => {
      let b;
      if (!s) {
        b = button('＋ ' + gl('FREE_SEAT'), () => X.cmd({ do: 'addBot', id: t.id }), 't-seat free', { disabled: !t.host, 'data-seat': String(i) });
      } else if (s.bot) {
        b = button((s.face || '🤖') + ' ' + (s.bn || s.n || '') + (t.host ? ' ✕' : ''), () => X.cmd({ do: 'removeBot', id: t.id, seat: i }),
          't-seat bot', { disabled: !t.host, 'data-seat': String(i) });
      } else {
        b = button(String(s.n ?? ''), null, 't-seat person', { disabled: true, 'data-seat': String(i), style: 'border-left-color:' + colors[i] });
      }
      card.append(b);
    });
    if (t.host && !(t.ch > 0)) {
      card.append(h('p', { class: 'g-tip', text: gl('TEAM_TAP') }));
      if (seats.some((s) => !s || s.bot)) {
        const who = arr(p.players).filter((x) => x && !x.me && !x.busy);
        const inv = h('div', { class: 'g-card t-invite' }, h('h4', { text: gl('INVITE_WHO') }));
        if (!who.length) inv.append(h('p', { class: 'g-tip', text: gl('NOBODY') }));
        for (const x of who) {
          inv.append(h('div', { class: 'g-row' }, X.mark({ i: x.id, n: x.n }, X.playerColor(x.id), 'sm'), h('span', { text: String(x.n ?? '') }),
            button(gl('INVITE'), () => X.cmd({ do: 'invite', id: t.id, member: String(x.id) }), 'sm', { 'data-member': String(x.id) })));
        }
        card.append(inv);
      }
    }
    return card;
  }

  function footer(t, seats) {
    const foot = h('div', { class: 't-foot' });
    if (st.confirm === 'leave') {
      foot.append(h('span', { text: gl('LEAVE_Q') }),
        button(gl('GIVE_UP'), () => {
          st.confirm = '';
          X.cmd({ do: 'leave', id: t.id });
          redraw();
        }, 'danger', { 'data-do': 'giveup' }),
        button(gl('CANCEL'), () => {
          st.confirm = '';
          redraw();
        }, '', { 'data-do': 'cancel' }));
      return foot;
    }
    const seated = seats.filter(Boolean).length;
    if (t.host && t.st === 0) {
      foot.append(button('▶ ' + gl('START'), () => X.cmd({ do: 'start', id: t.id }), 'go', { disabled: seated < 2, 'data-do': 'start' }));
      if (seats.some((s) => !s) && !(t.ch > 0)) foot.append(button(gl('TEAM_ADD'), () => X.cmd({ do: 'addBot', id: t.id }), '', { 'data-do': 'teamAdd' }));
      foot.append(button(gl('CLOSE'), () => X.cmd({ do: 'close', id: t.id }), 'danger', { 'data-do': 'close' }));
    } else if (t.host && t.st === 2) {
      foot.append(button('🔁 ' + gl('AGAIN'), () => X.cmd({ do: 'again', id: t.id }), 'go', { 'data-do': 'again' }),
        button(gl('CLOSE'), () => X.cmd({ do: 'close', id: t.id }), 'danger', { 'data-do': 'close' }));
    } else if (t.ms >= 0 && t.st === 1) {
      foot.append(button(gl('LEAVE'), () => {
        st.confirm = 'leave';
        redraw();
        // The question stands below the board: it comes into sight where the column scrolls.
        const asked = document.querySelector('#gamesDock .t-foot');
        if (asked && typeof asked.scrollIntoView === 'function') asked.scrollIntoView({ block: 'nearest' });
      }, 'danger', { 'data-do': 'leave' }));
    } else {
      foot.append(button(gl('LEAVE'), () => X.cmd({ do: 'leave', id: t.id }), '', { 'data-do': 'leave' }));
    }
    return foot;
  }

  // ---- chess ----------------------------------------------------------------------------------

  const GLYPH = { k: '♚', q: '♛', r: '♜', b: '♝', n: '♞', p: '♟' };
  const START = { p: 8, n: 2, b: 2, r: 2, q: 1 };
  const POINTS = { p: 1, n: 3, b: 3, r: 5, q: 9 };
  const HEAVY = ['q', 'r', 'b', 'n', 'p'];

  // The board of a FEN's piece field: square name → letter.
  function boardOf(fen) {
    const out = {};
    const rows = String(fen || '').split(' ')[0].split('/');
    if (rows.length !== 8) return out;
    rows.forEach((row, r) => {
      let f = 0;
      for (const ch of row) {
        if (/[1-8]/.test(ch)) f += Number(ch);
        else {
          if (f < 8) out['abcdefgh'[f] + (8 - r)] = ch;
          f++;
        }
      }
    });
    return out;
  }

  // What each colour took, from the position alone: a piece above its start count is a promoted
  // pawn and cancels one missing pawn.
  function taken(fen) {
    const sq = boardOf(fen);
    const count = { w: { p: 0, n: 0, b: 0, r: 0, q: 0 }, b: { p: 0, n: 0, b: 0, r: 0, q: 0 } };
    for (const ch of Object.values(sq)) {
      const side = ch === ch.toUpperCase() ? 'w' : 'b';
      const k = ch.toLowerCase();
      if (k in count[side]) count[side][k]++;
    }
    const missing = (side) => {
      const c = count[side];
      const out = {};
      let extra = 0;
      for (const k of ['n', 'b', 'r', 'q']) {
        extra += Math.max(0, c[k] - START[k]);
        out[k] = Math.max(0, START[k] - c[k]);
      }
      out.p = Math.max(0, START.p - c.p - extra);
      return out;
    };
    const material = (side) => Object.entries(count[side]).reduce((s, [k, n]) => s + POINTS[k] * n, 0);
    const list = (m) => HEAVY.flatMap((k) => Array(m[k]).fill(k));
    // White took Black's missing pieces, and Black White's.
    const byW = list(missing('b'));
    const byB = list(missing('w'));
    const points = (l) => l.reduce((s, k) => s + POINTS[k], 0);
    return { w: byW, b: byB, pw: points(byW), pb: points(byB), mw: material('w'), mb: material('b') };
  }

  function chess(t, v, people, body) {
    const fen = String(v.fen ?? '');
    const sq = boardOf(fen);
    const toMove = fen.split(' ')[1] === 'b' ? 1 : 0;
    const flip = t.ms === 1;
    const res = v.res != null && v.res !== '';
    // The view stops saying check once the game is over, so a mated king is read off the result.
    const mated = res && String(v.why ?? '') === 'mate';
    const inCheck = !!num(v.chk) && !res;
    const legal = arr(t.legal).map(String);
    const starts = new Set(legal.map((m) => m.slice(0, 2)));
    const targets = new Map();
    if (st.sq) for (const m of legal) if (m.slice(0, 2) === st.sq && !targets.has(m.slice(2, 4))) targets.set(m.slice(2, 4), m);
    const tk = taken(fen);
    const bySeat = (s) => people.list.find((x) => x.at === s);

    const clockRow = (seat) => {
      const who = bySeat(seat) || {};
      const side = seat === 0 ? 'w' : 'b';
      const pieces = tk[side];
      const lead = seat === 0 ? tk.mw - tk.mb : tk.mb - tk.mw;
      let takenText = pieces.map((k) => (GLYPH[k] + '\uFE0E')).join('');
      if (pieces.length) takenText += ' ' + gl('SCORE', { n: seat === 0 ? tk.pw : tk.pb });
      if (lead > 0) takenText += ' · +' + lead;
      const running = num(v.run, -1) === seat;
      const row = h('div', { class: 'c-clockrow' + (running ? ' running' : '') + (!res && toMove === seat ? ' turn' : ''), 'data-seat': String(seat) },
        X.mark(who, who.color),
        h('span', { class: 't-plate-words' },
          h('span', { text: nameOf(who) + (seat === t.ms ? ' ★' : '') }),
          h('span', { class: 't-plate-line', text: gl(seat === 0 ? 'C_WHITE' : 'C_BLACK') +
            (who.lv > 0 ? ' · ' + X.levelTag(who.lv) : '') + (arr(v.out)[seat] ? ' · ' + gl('OUT') : '') })),
        h('span', { class: 'c-taken', text: takenText }));
      if (num(v.tc) > 0) {
        const left = num(arr(v.left)[seat]);
        row.append(h('span', { class: 'c-time', 'data-left': String(left), 'data-run': running ? '1' : '0', 'data-ts': String(num(v.ts)),
          text: X.clockText(Math.max(0, left - (running ? Math.max(0, X.tnow(t) - num(v.ts)) : 0))) }));
      } else row.append(h('span', { class: 'c-time', text: '∞' }));
      return row;
    };

    body.append(clockRow(flip ? 0 : 1));
    const last = String(v.last ?? '');
    const lastSq = last.length >= 4 ? [last.slice(0, 2), last.slice(2, 4)] : [];
    const grid = h('div', { class: 'c-board', role: 'grid' });
    for (let r = 0; r < 8; r++) {
      const rank = flip ? r + 1 : 8 - r;
      grid.append(h('span', { class: 'c-label', text: String(rank) }));
      for (let c = 0; c < 8; c++) {
        const file = flip ? 7 - c : c;
        const name = 'abcdefgh'[file] + rank;
        const piece = sq[name];
        const light = (rank + file + 1) % 2 === 1;
        const isTarget = targets.has(name);
        const can = starts.has(name) || isTarget;
        let cls = 'c-sq ' + (light ? 'c-light' : 'c-dark');
        if (lastSq.includes(name)) cls += ' last';
        if (st.sq === name) cls += ' sel';
        if ((inCheck || mated) && piece === (toMove === 0 ? 'K' : 'k')) cls += mated ? ' c-king-check c-king-mate' : ' c-king-check';
        if (can) cls += ' can';
        if (isTarget) cls += piece ? ' ring' : ' dot';
        const pieceEl = piece ? h('span', { class: 'c-piece ' + (piece === piece.toUpperCase() ? 'w' : 'b'), text: GLYPH[piece.toLowerCase()] + '\uFE0E' }) : null;
        grid.append(h('button', { class: cls, type: 'button', 'data-sq': name, disabled: !can, onclick: () => clickSquare(t, name, legal, starts) }, pieceEl));
      }
    }
    grid.append(h('span', {}));
    for (let c = 0; c < 8; c++) grid.append(h('span', { class: 'c-label', text: 'abcdefgh'[flip ? 7 - c : c] }));
    body.append(grid);
    body.append(clockRow(flip ? 1 : 0));

    if (st.promo) {
      body.append(h('div', { class: 'g-card c-promo' }, h('span', { text: gl('C_PROMOTE') }),
        h('div', { class: 'g-row' }, ...[['q', 'C_QUEEN'], ['r', 'C_ROOK'], ['b', 'C_BISHOP'], ['n', 'C_KNIGHT']].map(([k, word]) =>
          button(GLYPH[k] + '\uFE0E ' + gl(word), () => {
            const u = st.promo + k;
            st.promo = '';
            st.sq = '';
            X.act(t.id, { k: 'm', u });
            redraw();
          }, '', { 'data-promo': k })))));
    }

    const san = arr(v.san);
    if (san.length) {
      const moves = h('div', { class: 'c-moves' });
      const s0 = num(v.s0);
      san.forEach((m, i) => {
        const n = s0 + i;
        if (n % 2 === 0) moves.append(h('b', { text: n / 2 + 1 + '. ' }), String(m) + ' ');
        else moves.append(String(m) + '   ');
      });
      body.append(moves);
      requestAnimationFrame(() => { moves.scrollTop = moves.scrollHeight; });
    }
    if (inCheck) body.append(h('div', { class: 't-status c-check', text: gl('C_CHECK') }));
    if (t.st === 1 && t.ms >= 0 && !res) {
      const row = h('div', { class: 'g-row c-draw' });
      const draw = num(v.draw, -1);
      if (draw === 1 - t.ms) {
        row.append(h('span', { text: gl('C_OFFERED') }),
          button(gl('C_ACCEPT'), () => X.act(t.id, { k: 'draw' }), 'go', { 'data-do': 'accept' }),
          button(gl('C_DECLINE'), () => X.act(t.id, { k: 'nodraw' }), '', { 'data-do': 'decline' }));
      } else if (draw === t.ms) row.append(h('span', { class: 'g-chip info', text: gl('C_YOU_OFFERED') }));
      else row.append(button('½ ' + gl('C_OFFER'), () => X.act(t.id, { k: 'draw' }), '', { 'data-do': 'offer' }));
      if (st.confirm === 'resign') {
        row.append(h('span', { text: gl('C_RESIGN_Q') }),
          button(gl('C_RESIGN'), () => {
            st.confirm = '';
            X.act(t.id, { k: 'resign' });
            redraw();
          }, 'danger', { 'data-do': 'resign-yes' }),
          button(gl('CANCEL'), () => {
            st.confirm = '';
            redraw();
          }, '', { 'data-do': 'resign-no' }));
      } else {
        row.append(button('🏳 ' + gl('C_RESIGN'), () => {
          st.confirm = 'resign';
          redraw();
        }, 'danger', { 'data-do': 'resign' }));
      }
      body.append(row);
      if (t.mm) body.append(h('p', { class: 'g-tip', text: gl('C_TAP') }));
    }
  }

  function clickSquare(t, name, legal, starts) {
    const move = st.sq ? legal.find((m) => m.slice(0, 2) === st.sq && m.slice(2, 4) === name) : null;
    if (move) {
      if (move.length === 5) st.promo = move.slice(0, 4);
      else {
        st.sq = '';
        X.act(t.id, { k: 'm', u: move });
      }
    } else if (starts.has(name) && st.sq !== name) st.sq = name;
    else st.sq = '';
    redraw();
  }

  // ---- poker ----------------------------------------------------------------------------------

  function actWord(a) {
    const s = String(a ?? '').trim().toLowerCase();
    if (!s) return '';
    const empty = (k) => gl(k, { n: '' }).replace(/\s+/g, ' ').trim();
    const map = { fold: 'P_FOLD', check: 'P_CHECK', allin: 'P_ALLIN', call: 'P_CALL', raise: 'P_RAISE', bet: 'P_BET' };
    const word = s.split(/\s+/)[0];
    return map[word] ? empty(map[word]) : String(a).toUpperCase();
  }

  const handName = (hv) => gl(X.handRow + hv);

  function poker(t, v, people, body) {
    const felt = h('div', { class: 'p-felt' });
    const seatsV = arr(v.seats);
    const phase = String(v.st ?? '');
    const winners = new Set();
    if (phase !== 'play') for (const r of arr(v.res)) for (const w of arr(r && r.w)) winners.add(w);
    const others = h('div', { class: 'p-seats' });
    seatsV.forEach((s, i) => {
      if (i === t.ms || !s) return;
      const who = people.list.find((x) => x.at === i) || {};
      const showCards = Array.isArray(s.cards);
      let cls = 'p-seat';
      if (num(v.toAct, -1) === i) cls += ' act';
      if (s.fold || !s.in) cls += ' fold';
      if (winners.has(i)) cls += ' won';
      // A seat keeps its height whatever it shows, so a bot's move never shifts the table below.
      const cards = showCards ? h('span', { class: 'g-row' }, card(s.cards[0], 'sm'), card(s.cards[1], 'sm'))
        : s.in && !s.fold ? h('span', { class: 'g-row' }, card('back', 'sm'), card('back', 'sm'))
          : h('span', { class: 'g-row rest' }, card(null, 'sm'), card(null, 'sm'));
      const word = showCards && num(s.hv, -1) >= 0 ? handName(s.hv) : actWord(s.act);
      const bet = num(s.bet);
      others.append(h('div', { class: cls, 'data-seat': String(i) },
        num(v.btn, -1) === i ? h('span', { class: 'p-btn', text: 'D' }) : null,
        h('span', { text: nameOf(who) }), cards, h('span', { text: '🪙 ' + num(s.stack) }),
        word ? h('span', { class: 'p-word', text: word }) : h('span', { class: 'p-word rest', text: '·' }),
        h('span', { class: 'p-bet' + (bet > 0 ? '' : ' rest'), text: String(bet) })));
    });
    felt.append(others);
    const boardCards = arr(v.board);
    felt.append(h('div', { class: 'p-middle' },
      h('div', { class: 'g-row' }, ...[0, 1, 2, 3, 4].map((i) => card(boardCards[i]))),
      h('div', { class: 'g-row' }, h('span', { class: 'g-chip info', text: gl('P_POT', { n: num(v.pot) }) }),
        h('span', { class: 'g-chip info', text: gl('P_HAND_N', { n: num(v.hand) }) }),
        h('span', { class: 'g-chip info', text: gl('P_BLINDS', { sb: num(v.sb), bb: num(v.bb) }) }))));
    const mine = t.ms >= 0 ? seatsV[t.ms] : null;
    if (mine) {
      const cards = Array.isArray(mine.cards) ? mine.cards : [];
      let line = gl('YOU') + ' · 🪙 ' + num(mine.stack);
      if (num(mine.bet) > 0) line += ' · ' + mine.bet;
      if (num(v.btn, -1) === t.ms) line += ' · D';
      if (num(mine.hv, -1) >= 0) line += ' · ' + handName(mine.hv);
      felt.append(h('div', { class: 'p-mine' }, card(cards[0], 'large'), card(cards[1], 'large'), h('span', { class: 'p-line', text: line })));
    }
    if (phase !== 'play' && arr(v.res).length) {
      for (const r of arr(v.res)) {
        if (!r) continue;
        const names = arr(r.w).map((w) => nameOf(people.list.find((x) => x.at === w))).join(' + ');
        felt.append(h('div', { class: 't-status over p-result', text: num(r.h, -1) >= 0
          ? gl('P_WINS_WITH', { names, n: num(r.amt), hand: handName(r.h) }) : gl('P_WINS', { names, n: num(r.amt) }) }));
      }
    }
    body.append(felt);
    const opt = v.opt && typeof v.opt === 'object' ? v.opt : null;
    if (!mine || t.st !== 1) return;
    body.append(pokerActions(t, v, t.mm && opt ? opt : null));
  }

  // The actions stand in one place for the whole game: off this device's move, and for a raise it
  // may not make, the same controls are laid out unseen, so neither they nor the footer's leave
  // question move when the turn comes round.
  function pokerActions(t, v, opt) {
    const live = opt !== null;
    const o = opt || { chk: 1 };
    const send = (a) => (live ? () => X.act(t.id, a) : null);
    const named = (name) => (live ? { 'data-do': name } : {});
    const row = h('div', { class: 'g-row p-acts' + (live ? '' : ' rest') },
      button(gl('P_FOLD'), send({ k: 'fold' }), 'danger', named('fold')),
      o.chk ? button(gl('P_CHECK'), send({ k: 'check' }), '', named('check'))
        : button(gl('P_CALL', { n: num(o.call) }), send({ k: 'call', amt: num(o.call) }), '', named('call')));
    return h('div', { class: 'p-actions' }, row, raiseControls(t, v, o, live && !!o.raise));
  }

  function raiseControls(t, v, o, live) {
    const rmin = num(o.rmin);
    const rmax = Math.max(rmin, num(o.rmax));
    if (live && !(st.raise >= rmin && st.raise <= rmax)) st.raise = rmin;
    const step = Math.max(1, num(v.bb));
    const cur = num(v.cur);
    const pot = num(v.pot);
    const within = (x) => Math.min(rmax, Math.max(rmin, x));
    const wordFor = (amt) => (amt >= rmax ? gl('P_ALLIN') + ' · ' + rmax : cur > 0 ? gl('P_RAISE', { n: amt }) : gl('P_BET', { n: amt }));
    const amount = live ? st.raise : rmin;
    const raiseBtn = button(wordFor(amount), live ? () => X.act(t.id, { k: 'raise', to: st.raise }) : null, 'go', live ? { 'data-do': 'raise' } : {});
    const slider = h('input', { type: 'range', min: String(rmin), max: String(rmax), step: String(step), value: String(amount), class: 'p-slider',
      disabled: !live });
    slider.value = String(amount);
    const setAmt = (amt, draw) => {
      st.raise = amt;
      slider.value = String(amt);
      raiseBtn.textContent = wordFor(amt);
      if (draw) redraw();
    };
    if (live) slider.addEventListener('input', () => setAmt(within(Number(slider.value)), false));
    const potWord = gl('P_POT', { n: '' }).replace(/\s+/g, ' ').trim();
    const quick = [['½', Math.round(pot / 2)], ['⅔', Math.round((pot * 2) / 3)], ['1×', pot]].map(([k, add]) =>
      button(k + ' ' + potWord, live ? () => setAmt(within(cur + add), true) : null, 'sm', live ? { 'data-quick': k } : {}));
    const all = button(gl('P_ALLIN'), live ? () => setAmt(rmax, true) : null, 'sm', live ? { 'data-quick': 'all' } : {});
    return h('div', { class: 'p-raise' + (live ? '' : ' rest'), 'aria-hidden': live ? null : 'true' }, slider, h('div', { class: 'g-row' }, ...quick, all), raiseBtn);
  }

  // ---- dominoes -------------------------------------------------------------------------------

  const tileOf = (n) => {
    let k = 0;
    for (let a = 0; a <= 6; a++) for (let b = a; b <= 6; b++) if (k++ === n) return [a, b];
    return [0, 0];
  };

  // One arm of the line from x0: along rows, turning down a two-tile column at the edge and back.
  function arm(enter, leave, W, L, x0) {
    const S = L / 2;
    const g = Math.max(1, 0.035 * L);
    const xMin = 0.1 * L;
    const xMax = W - 0.1 * L;
    let dir = 1;
    let y = 0;
    let ax = x0;
    let col = 0;
    let colX = 0;
    let runBottom = 0;
    const out = [];
    for (let i = 0; i < enter.length; i++) {
      const a = enter[i];
      const b = leave[i];
      const dbl = a === b;
      if (col === 0) {
        const w = dbl ? S : L;
        const hh = dbl ? L : S;
        const near = ax + g * dir;
        const far = near + w * dir;
        const fits = dir > 0 ? far + g + S <= xMax : far - g - S >= xMin;
        if (fits) {
          const l = Math.min(near, far);
          const r = Math.max(near, far);
          const box = { l, t: y - hh / 2, r, b: y + hh / 2, stand: dbl };
          if (dbl) {
            box.a = a;
            box.z = b;
            box.out = { l, t: box.t, r, b: box.b };
          } else {
            box.a = dir > 0 ? a : b;
            box.z = dir > 0 ? b : a;
            box.out = dir > 0 ? { l: far - S, t: box.t, r: far, b: box.b } : { l: far, t: box.t, r: far + S, b: box.b };
          }
          out.push(box);
          ax = far;
          continue;
        }
        colX = dir > 0 ? ax + g : ax - g - S;
        runBottom = y - S / 2 - g;
        col = 2;
      }
      const top = runBottom + g;
      const box = { l: colX, t: top, r: colX + S, b: top + L, stand: true, a, z: b };
      box.out = { l: colX, t: top + L - S, r: colX + S, b: top + L };
      out.push(box);
      runBottom = top + L;
      col--;
      if (col === 0) {
        dir = -dir;
        y = box.b - S / 2;
        ax = dir < 0 ? colX : colX + S;
      }
    }
    return out;
  }

  const mirrorBox = (W, x) => ({ l: W - x.r, t: -x.b, r: W - x.l, b: -x.t });

  // Lays the line of play: the root in the middle, the right arm from its right edge and the left
  // arm laid the same way and turned half round.
  function lay(lefts, rights, root, W, L) {
    const n = Math.min(arr(lefts).length, arr(rights).length);
    if (n === 0 || !(W > 0) || !(L > 0)) return { tiles: [], top: -L / 2, bottom: L / 2, ends: null };
    root = Math.min(n - 1, Math.max(0, Math.trunc(root) || 0));
    const S = L / 2;
    const cx = W / 2;
    const tiles = new Array(n);
    const rl = lefts[root];
    const rr = rights[root];
    const rootBox = rl === rr ? { l: cx - S / 2, t: -L / 2, r: cx + S / 2, b: L / 2, stand: true, a: rl, z: rr }
      : { l: cx - L / 2, t: -S / 2, r: cx + L / 2, b: S / 2, stand: false, a: rl, z: rr };
    tiles[root] = rootBox;
    const right = [];
    for (let i = root + 1; i < n; i++) right.push(i);
    arm(right.map((i) => lefts[i]), right.map((i) => rights[i]), W, L, rootBox.r).forEach((box, k) => { tiles[right[k]] = box; });
    const left = [];
    for (let i = root - 1; i >= 0; i--) left.push(i);
    arm(left.map((i) => rights[i]), left.map((i) => lefts[i]), W, L, rootBox.r).forEach((box, k) => {
      tiles[left[k]] = { ...mirrorBox(W, box), stand: box.stand, a: box.z, z: box.a, out: mirrorBox(W, box.out) };
    });
    const half = (x, side) => (x.stand ? { l: x.l, t: x.t, r: x.r, b: x.b }
      : side === 'l' ? { l: x.l, t: x.t, r: x.l + S, b: x.b } : { l: x.r - S, t: x.t, r: x.r, b: x.b });
    let ends;
    if (n === 1) ends = { l: half(rootBox, 'l'), r: half(rootBox, 'r') };
    else {
      ends = {
        l: root === 0 ? half(rootBox, 'l') : { ...tiles[0].out },
        r: root === n - 1 ? half(rootBox, 'r') : { ...tiles[n - 1].out },
      };
    }
    const top = Math.min(...tiles.map((x) => x.t));
    const bottom = Math.max(...tiles.map((x) => x.b));
    return { tiles, top, bottom, ends };
  }

  const LINE_W = 480;
  // The line as drawn: laid again smaller while it stands taller than 1.15 widths, four times at most.
  function layLine(lefts, rights, root) {
    let L = LINE_W / 7.4;
    let laid = lay(lefts, rights, root, LINE_W, L);
    let tries = 0;
    while (laid.tiles.length && laid.bottom - laid.top > 1.15 * LINE_W && tries < 4) {
      L *= 0.86;
      tries++;
      laid = lay(lefts, rights, root, LINE_W, L);
    }
    return { ...laid, L, tries };
  }

  const PIPS = {
    0: [], 1: [[0.5, 0.5]], 2: [[0.27, 0.27], [0.73, 0.73]], 3: [[0.25, 0.25], [0.5, 0.5], [0.75, 0.75]],
    4: [[0.27, 0.27], [0.73, 0.27], [0.27, 0.73], [0.73, 0.73]],
    5: [[0.25, 0.25], [0.75, 0.25], [0.5, 0.5], [0.25, 0.75], [0.75, 0.75]],
    6: [[0.27, 0.2], [0.27, 0.5], [0.27, 0.8], [0.73, 0.2], [0.73, 0.5], [0.73, 0.8]],
  };
  const SVGNS = 'http://www.w3.org/2000/svg';
  function svg(tag, attrs) {
    const el = document.createElementNS(SVGNS, tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
    return el;
  }

  // One tile's drawing in box x as SVG markup: shadow, face, divider and the pips of its two
  // halves. Only numbers of its own go in, so the markup carries nothing from the network; a
  // line of 28 tiles is drawn in one pass this way.
  const f2 = (v) => (Math.round(v * 100) / 100).toString();
  function tileMarkup(x, hi) {
    const w = x.r - x.l;
    const hgt = x.b - x.t;
    const short = Math.min(w, hgt);
    const rx = f2(0.14 * short);
    let out = '<g class="d-face"><rect x="' + f2(x.l + 0.6) + '" y="' + f2(x.t + 1.6) + '" width="' + f2(w) + '" height="' + f2(hgt) +
      '" rx="' + rx + '" fill="rgba(0,0,0,0.35)"/><rect x="' + f2(x.l) + '" y="' + f2(x.t) + '" width="' + f2(w) + '" height="' + f2(hgt) +
      '" rx="' + rx + '" fill="#FFFDF6" stroke="' + (hi ? '#FFD166' : '#C9C2B0') + '" stroke-width="' + (hi ? 2.5 : 1) + '"/>';
    const stand = hgt > w;
    const line = stand ? [x.l + 0.14 * w, x.t + hgt / 2, x.l + 0.86 * w, x.t + hgt / 2] : [x.l + w / 2, x.t + 0.14 * hgt, x.l + w / 2, x.t + 0.86 * hgt];
    out += '<line x1="' + f2(line[0]) + '" y1="' + f2(line[1]) + '" x2="' + f2(line[2]) + '" y2="' + f2(line[3]) + '" stroke="#C9C2B0" stroke-width="1"/>';
    const r = f2(0.075 * short);
    const halves = stand ? [[x.l, x.t, w, hgt / 2, x.a], [x.l, x.t + hgt / 2, w, hgt / 2, x.z]]
      : [[x.l, x.t, w / 2, hgt, x.a], [x.l + w / 2, x.t, w / 2, hgt, x.z]];
    for (const [hx, hy, hw, hh, n] of halves) {
      for (const [fx, fy] of PIPS[n] || []) {
        const [px, py] = stand ? [fx, fy] : [fy, fx];
        out += '<circle cx="' + f2(hx + px * hw) + '" cy="' + f2(hy + py * hh) + '" r="' + r + '" fill="#1E2A33"/>';
      }
    }
    return out + '</g>';
  }
  function tilesSvg(boxes, viewBox, attrs = {}) {
    const s = svg('svg', { viewBox, ...attrs });
    s.innerHTML = boxes.map((x) => tileMarkup(x, false)).join('');
    return s;
  }

  function handTile(n, props) {
    const [a, b] = tileOf(n);
    const s = tilesSvg([{ l: 0.5, t: 0.5, r: 29, b: 58, a, z: b }], '0 0 30 60', { width: 30, height: 60 });
    const el = h('button', { class: 'd-tile' + (props.cls || ''), type: 'button', disabled: !!props.disabled, 'data-tile': String(n), onclick: props.onclick });
    el.append(s);
    return el;
  }

  function dominoes(t, v, people, body) {
    const line = arr(v.line).filter(Array.isArray);
    const laid = layLine(line.map((e) => num(e[1])), line.map((e) => num(e[2])), num(v.root));
    const box = h('div', { class: 'd-line' });
    const top = laid.tiles.length ? laid.top - 8 : -laid.L / 2;
    const bottom = laid.tiles.length ? laid.bottom + 8 : laid.L / 2;
    const pic = tilesSvg(laid.tiles, '0 ' + top + ' ' + LINE_W + ' ' + (bottom - top), { role: 'img' });
    const playTile = (tile, e) => {
      st.dom = -1;
      X.act(t.id, e ? { k: 'play', t: tile, e } : { k: 'play', t: tile });
      redraw();
    };
    if (laid.tiles.length) {
      if (st.dom >= 0 && laid.ends) {
        for (const [side, e] of [['l', laid.ends.l], ['r', laid.ends.r]]) {
          const hit = svg('rect', { x: e.l - 3, y: e.t - 3, width: e.r - e.l + 6, height: e.b - e.t + 6, rx: 4, fill: 'rgba(255,209,102,0.25)',
            stroke: '#FFD166', 'stroke-width': 2.5, class: 'd-end', 'data-end': side });
          hit.addEventListener('click', () => playTile(st.dom, side));
          pic.append(hit);
        }
      }
      box.append(pic);
    } else {
      box.append(h('div', { class: 'g-tip d-empty', text: num(v.lead, -1) >= 0 && t.mm ? gl('D_OPEN_WITH') : '🁫' }));
    }
    body.append(box);
    const chips = h('div', { class: 'g-row' },
      h('span', { class: 'g-chip info', text: gl('R_ROUND', { n: num(v.round) }) + (num(v.target) > 0 ? ' · ' + gl('D_TO', { n: v.target }) : '') }));
    if (v.draw) chips.append(h('span', { class: 'g-chip info', text: gl('D_BONE', { n: num(v.bone) }) }));
    if (v.teams) arr(v.scores).forEach((sc, i) => chips.append(h('span', { class: 'g-chip info', text: gl('D_TEAM', { n: i + 1 }) + ' · ' + gl('SCORE', { n: sc }) })));
    body.append(chips);
    const plays = new Map(arr(v.play).filter(Array.isArray).map((e) => [num(e[0]), num(e[1])]));
    const hand = arr(v.me);
    if (t.ms >= 0 && hand.length) {
      const row = h('div', { class: 'd-hand' });
      for (const n of hand) {
        const ends = t.mm ? plays.get(n) || 0 : 0;
        row.append(handTile(n, { cls: (ends > 0 ? ' glow' : '') + (st.dom === n ? ' picked' : ''), disabled: !t.mm || ends <= 0, onclick: () => {
          if (!line.length) playTile(n, '');
          else if (ends === 3 && num(v.le) !== num(v.re)) {
            st.dom = st.dom === n ? -1 : n;
            redraw();
          } else playTile(n, ends === 2 ? 'r' : 'l');
        } }));
      }
      body.append(row);
    }
    if (st.dom >= 0) {
      body.append(h('div', { class: 'g-row d-which' }, h('span', { text: gl('D_WHICH_END') }),
        button(gl('D_LEFT'), () => playTile(st.dom, 'l'), '', { 'data-end': 'l' }),
        button(gl('D_RIGHT'), () => playTile(st.dom, 'r'), '', { 'data-end': 'r' })));
    }
    if (t.mm) {
      const row = h('div', { class: 'g-row' });
      if (v.canDraw) row.append(button(gl('D_DRAW'), () => X.act(t.id, { k: 'draw' }), '', { 'data-do': 'draw' }));
      if (v.canPass) row.append(h('span', { text: gl('D_NO_FIT') }), button(gl('D_PASS'), () => X.act(t.id, { k: 'pass' }), '', { 'data-do': 'pass' }));
      if (row.childNodes.length) body.append(row);
    }
    const res = v.res && typeof v.res === 'object' ? v.res : null;
    if (res && v.st !== 'play') {
      const who = v.teams ? gl('D_TEAM', { n: num(res.side) + 1 }) : nameOf(people.list.find((x) => x.at === num(res.seat, -1)));
      const text = res.how === 'domino' ? gl('D_DOMINO', { name: who, n: num(res.pts) })
        : res.how === 'blocked' ? gl('D_BLOCKED', { name: who, n: num(res.pts) }) : gl('D_TIE');
      body.append(h('div', { class: 't-status over d-result', text }));
    }
  }

  // ---- rummy ----------------------------------------------------------------------------------

  function rummy(t, v, people, body) {
    const phase = String(v.st ?? '');
    const drawing = t.mm && phase === 'draw';
    const playing = t.mm && phase === 'play';
    const felt = h('div', { class: 'r-felt' });
    const disc = num(v.disc, -1);
    felt.append(h('div', { class: 'r-piles' },
      h('div', { class: 'r-pile' }, card(num(v.stock) > 0 ? 'back' : -1, '', { button: true, disabled: !drawing, 'data-pile': 's',
        onclick: () => X.act(t.id, { k: 'draw', from: 's' }) }), h('span', { text: gl('R_STOCK') })),
      h('div', { class: 'r-pile' }, card(disc, '', { button: true, disabled: !(drawing && disc >= 0), 'data-pile': 'd',
        onclick: () => X.act(t.id, { k: 'draw', from: 'd' }) }), h('span', { text: gl('R_TAKE') }))));
    const melds = h('div', { class: 'r-melds' });
    arr(v.melds).forEach((m, i) => {
      if (!m) return;
      const owner = people.list.find((x) => x.at === num(m.o, -1));
      const glow = playing && st.sel.length === 1;
      const el = h('div', { class: 'r-meld' + (glow ? ' glow' : ''), 'data-meld': String(i), style: 'border-left-color:' + ((owner && owner.color) || '#888'),
        onclick: () => {
          if (!(playing && st.sel.length === 1)) return;
          const c = st.sel[0];
          st.sel = [];
          X.act(t.id, { k: 'lay', c, m: i });
          redraw();
        } }, ...arr(m.c).map((c) => card(c, 'sm')));
      melds.append(el);
    });
    felt.append(melds);
    felt.append(h('div', { class: 'g-row' }, ...people.list.map((x) => h('span', { class: 'g-chip info',
      text: nameOf(x) + ' · ' + gl('SCORE', { n: num(arr(v.scores)[x.at]) }) }))));
    const hand = arr(v.me).slice();
    const suit = (c) => Math.floor(c / 13);
    const rank = (c) => c % 13;
    hand.sort(st.sort === 'rank' ? (a, b) => rank(a) - rank(b) || suit(a) - suit(b) : (a, b) => suit(a) - suit(b) || rank(a) - rank(b));
    if (t.ms >= 0) {
      felt.append(h('div', { class: 'r-hand' }, ...hand.map((c) => card(c, '', { button: true,
        class: (st.sel.includes(c) ? 'up' : '') + (num(v.took, -1) === c ? ' took' : ''),
        onclick: () => {
          st.sel = st.sel.includes(c) ? st.sel.filter((x) => x !== c) : [...st.sel, c];
          redraw();
        } }))));
    }
    body.append(felt);
    if (t.ms >= 0) {
      const row = h('div', { class: 'g-row r-acts' }, button('⇅ ' + gl('R_SORT'), () => {
        st.sort = st.sort === 'suit' ? 'rank' : 'suit';
        redraw();
      }, 'sm', { 'data-do': 'sort' }));
      if (playing) {
        row.append(button(gl('R_MELD'), () => {
          const c = st.sel.slice();
          st.sel = [];
          X.act(t.id, { k: 'meld', c });
          redraw();
        }, 'go', { disabled: st.sel.length < 3, 'data-do': 'meld' }),
        button(gl('R_DISCARD'), () => {
          const c = st.sel[0];
          st.sel = [];
          X.act(t.id, { k: 'discard', c });
          redraw();
        }, '', { disabled: st.sel.length !== 1, 'data-do': 'discard' }));
      }
      body.append(row);
      if (drawing) body.append(h('p', { class: 'g-tip', text: gl('R_DRAW_FIRST') }));
      if (playing) body.append(h('p', { class: 'g-tip', text: gl('R_LAY_HINT') }));
    }
    const res = v.res && typeof v.res === 'object' ? v.res : null;
    if (res && phase !== 'play' && phase !== 'draw') {
      const w = num(res.w, -1);
      const text = w >= 0 ? gl('R_OUT', { name: nameOf(people.list.find((x) => x.at === w)), n: num(res.pts) }) + (res.rummy ? ' · ' + gl('R_RUMMY') : '')
        : gl('R_NOBODY');
      body.append(h('div', { class: 't-status over r-result', text }));
    }
  }

  window.BroxGamesTable = BroxGamesTable;
  window.BroxGamesBoard = { lay, layLine, taken, boardOf, tileOf };
})();
