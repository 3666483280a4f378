// The party's network on this page: the member chips under the player, the banner, this PC's
// rest card, the party panel with its map and the master's network tools, the host's network
// events, and the flash when the master asks this PC to show itself. It decides nothing the host
// decides: it bounds every figure it is given, and checks the host's refusals of a rest in
// advance so that it can say why instead of sending. It comes after app.js, whose helpers it uses.
'use strict';

(() => {
  const COLORS = { good: '#6EE7A8', weak: '#FFD166', poor: '#FF6B6B', unknown: '#7D8494', resting: '#5A6070' };
  const GRADE_CLASS = ['good', 'weak', 'poor'];
  const FLASH = { steps: 12, stepMs: 500, colors: ['#FFFFFF', '#B39DFF'], beeps: [0, 1, 2] };

  const N = {
    view: null, // the page's copy of the host's view, as readView left it
    rest: { on: false, auto: false, by: '' },
    canNet: false,
    restShown: null, // the rest last seen, for the toast when it turns
    lineWasUp: false, // this PC's line to its host was up at the last party view
    singer: '', // the karaoke singer while karaoke is on
    open: false,
    editing: '', // the id whose name is being typed
    flash: null,
  };

  // A figure read bounded: absent, not a finite number or out of range gives the default.
  function bnum(o, key, lo, hi, dflt) {
    if (!o || !Object.prototype.hasOwnProperty.call(o, key)) return dflt;
    let v = o[key];
    if (v === true) v = 1;
    else if (v === false) v = 0;
    if (typeof v !== 'number' || !Number.isFinite(v)) return dflt;
    v = Math.trunc(v);
    return v < lo || v > hi ? dflt : v;
  }
  const idOf = (v) => (typeof v === 'string' ? cutUnits(v, 64) : '');

  function readRow(r) {
    const rt = bnum(r, 'rt', 0, 1, 0);
    return {
      g: bnum(r, 'g', -1, 2, -1), w: bnum(r, 'w', 0, 65535, 0), lt: bnum(r, 'lt', 0, 100, 0),
      sd: bnum(r, 'sd', 0, 36000, 0), qd: bnum(r, 'qd', 0, 36000, 0), kp: bnum(r, 'kp', 0, 1, 0),
      rt, ra: rt ? bnum(r, 'ra', 0, 1, 0) : 0, tr: bnum(r, 'tr', 0, 3, 0),
      rs: bnum(r, 'rs', -127, 0, null), ls: bnum(r, 'ls', 1, 100000, null), fq: bnum(r, 'fq', 2400, 7200, null),
      rx: bnum(r, 'rx', 0, 10000000, null), me: bnum(r, 'me', 0, 1, -1), ap: bnum(r, 'ap', 0, 1, -1),
      od: bnum(r, 'od', 0, 1, -1), qn: bnum(r, 'qn', 0, 1, 0), pl: bnum(r, 'pl', 0, 1, 1),
      dr: bnum(r, 'dr', -600000, 600000, null), hd: bnum(r, 'hd', -1000000, 1000000, 1) !== 0,
    };
  }

  function readView(o) {
    if (!o || typeof o !== 'object' || Array.isArray(o)) return null;
    const v = {
      ps: bnum(o, 'ps', 0, 2, 0), pw: bnum(o, 'pw', 0, 65535, 0), hs: idOf(o.hs), ar: bnum(o, 'ar', 0, 1, 1),
      n: bnum(o, 'n', 0, 1000, 0), sp: idOf(o.sp), rows: new Map(),
    };
    for (const r of Array.isArray(o.m) ? o.m : []) {
      if (v.rows.size >= 64) break;
      if (!r || typeof r !== 'object') continue;
      const id = idOf(r.id);
      if (!id || v.rows.has(id)) continue;
      v.rows.set(id, readRow(r));
    }
    return v;
  }

  // ---- words ----

  function band(mhz) {
    if (mhz == null) return '';
    if (mhz >= 5925) return '6 GHz';
    if (mhz >= 4900) return '5 GHz';
    if (mhz >= 2400 && mhz <= 2499) return '2.4 GHz';
    return '';
  }

  function linkWords(r) {
    if (!r) return '';
    const parts = [];
    if (r.ap === 1) {
      parts.push('📡 ' + w('NET_SHARES'));
    } else if (r.tr === 1) {
      let s = 'Wi\u2011Fi';
      if (r.rs != null) s += ' ' + r.rs + ' dBm';
      if (r.ls != null) s += ' · ' + r.ls + ' Mbps';
      if (band(r.fq)) s += ' · ' + band(r.fq);
      parts.push(s);
    } else if (r.tr === 2) {
      parts.push(w('NET_DATA'));
    } else if (r.tr === 3) {
      parts.push(w('NET_ETHERNET'));
    }
    if (r.od === 1) parts.push('📱 ' + w('NET_OWN_DATA_SHORT'));
    if (r.rx != null) parts.push('⬇ ' + (r.rx >= 1000 ? (Math.floor(r.rx / 100) / 10).toFixed(1) + ' Mbps' : r.rx + ' kbps'));
    return parts.join(' · ');
  }

  function healthWords(r) {
    if (!r) return w('NET_NO_REPORT');
    let s = w('NET_HEALTH_LINE', { late: r.lt, stall: Math.floor(r.sd / 10), quiet: Math.floor(r.qd / 10) });
    if (r.g >= 0) s += ' — ' + w(['NET_GRADE_GOOD', 'NET_GRADE_WEAK', 'NET_GRADE_POOR'][r.g]);
    for (const [bit, key] of [[8, 'NET_WHY_SIGNAL'], [16, 'NET_WHY_LINK'], [32, 'NET_WHY_SILENT']]) {
      if (r.w & bit) s += ' · ' + w(key);
    }
    if (r.kp) s += ' · 📌 ' + w('NET_KEPT');
    return s;
  }

  // ---- members ----

  const members = () => (S.party ? S.party.members : []);
  const rowOf = (id) => (N.view ? N.view.rows.get(id) : undefined);
  const rests = (m) => m.rs || !!(rowOf(m.id) && rowOf(m.id).rt);
  const canRest = (m) => m.nr === 1 || m.nr === true;
  const masterName = (by) => by || w('NET_THE_MASTER');

  function versionParts(v) {
    if (typeof v !== 'string' || !/^[0-9.]+$/.test(v)) return null;
    return v.split('.').map((x) => Number(x) || 0);
  }
  function older(a, b) {
    for (let i = 0; i < Math.max(a.length, b.length); i++) {
      const x = a[i] || 0;
      const y = b[i] || 0;
      if (x !== y) return x < y;
    }
    return false;
  }
  function oldApp(m) {
    if (m.id === ownId()) return false;
    const mine = versionParts(S.party && S.party.myAv);
    const theirs = versionParts(m.av);
    if (theirs) return !!mine && older(theirs, mine);
    return !!N.view && !canRest(m) && !m.isHost;
  }

  function hotspotId() {
    if (!N.view) return '';
    if (N.view.hs) return N.view.hs;
    const m = members().find((x) => rowOf(x.id) && rowOf(x.id).ap === 1);
    return m ? m.id : '';
  }

  function dotClass(m) {
    if (rests(m)) return 'resting';
    const r = rowOf(m.id);
    return r && r.g >= 0 ? GRADE_CLASS[r.g] : 'unknown';
  }

  function badges(m) {
    const r = rowOf(m.id);
    let s = '';
    if (S.party && m.id === S.party.djId) s += ' 👑';
    s += sec('karaoke', 'memberMark', m.id) || '';
    if ((N.view && hotspotId() === m.id) || (r && r.ap === 1)) s += ' 📡';
    if (r && r.od === 1) s += ' 📱';
    if (rests(m)) s += ' 😴';
    else if (m.out || (r && r.qn)) s += ' 🔇';
    if (oldApp(m)) s += ' ⚠';
    return s;
  }

  function dot(m) {
    return h('span', { class: 'net-dot ' + dotClass(m), style: 'background:' + COLORS[dotClass(m)] });
  }

  // ---- the strip, the banner and the rest card ----

  function renderStrip() {
    const strip = $('membersStrip');
    if (!strip) return;
    strip.replaceChildren(...(inParty() ? members() : []).map((m) =>
      h('button', { class: 'member-chip', 'data-id': m.id, onclick: () => openPanel() }, dot(m), m.name, badges(m))));
  }

  function renderBanner() {
    const el = $('netBanner');
    if (!el) return;
    let lines = [];
    if (inParty() && N.view && !N.rest.on) {
      if (N.view.ps === 2) {
        lines = [w('NET_BANNER_OVERLOADED_PC')];
        const resting = members().filter(rests).length;
        if (resting > 0) lines.push(w('NET_BANNER_RESTING', { n: resting }));
      } else if (N.view.ps === 1 && N.canNet) {
        lines = [w('NET_BANNER_STRAINED_PC')];
      }
    }
    el.replaceChildren(...lines.map((text) => h('div', { text })));
    el.hidden = lines.length === 0;
    el.onclick = () => openPanel();
  }

  function renderRestCard() {
    let card = $('restCard');
    if (!card) {
      const side = $('sideCol');
      if (!side) return;
      card = h('div', { id: 'restCard', class: 'rest-card', hidden: true });
      side.prepend(card);
    }
    const on = inParty() && N.rest.on;
    card.hidden = !on;
    card.textContent = !on ? '' : N.rest.auto ? w('REST_CARD_AUTO_PC') : w('REST_CARD_MASTER_PC', { name: masterName(N.rest.by) });
  }

  // ---- the party panel ----

  function verdictLines() {
    const v = N.view;
    const lines = [];
    if (!v) lines.push(w('NET_VERDICT_MEASURING'));
    else lines.push(w(['NET_VERDICT_OK', 'NET_VERDICT_STRAINED', 'NET_VERDICT_OVERLOADED'][v.ps]));
    if (v && v.pw & 4) {
      const hs = members().find((m) => m.id === hotspotId());
      lines.push(w('NET_HOTSPOT_LINE') + (hs ? ' — ' + hs.name + ' 📡' : ''));
    }
    // The host counts the machines that play: one that reaches it over two lines counts once,
    // and a stepped-out one not at all. Before its first view there is no count to give.
    if (v) {
      const resting = members().filter(rests).length;
      let count = w('NET_PLAYING_COUNT', { n: v.n });
      if (resting > 0) count += ' · ' + w('NET_RESTING_COUNT', { n: resting });
      lines.push(count);
    }
    return lines;
  }

  const SVG = 'http://www.w3.org/2000/svg';
  function svg(tag, attrs, text) {
    const el = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
    if (text != null) el.textContent = text;
    return el;
  }

  // Where a signal puts a member on the map, as a fraction of the radius; null at the rim.
  function fractionOf(rs) {
    if (rs == null) return null;
    return clamp((-45 - rs) / 45, 0.18, 1);
  }

  // A map label of at most `room` characters; a longer one keeps one less and "…".
  function shortLabel(s, room = 18) {
    return clip(s, room) === s ? s : clip(s, room - 1) + '…';
  }

  // The middle of the map: the hotspot device, else what the others reach it over. A party whose
  // devices report a cable and none Wi-Fi is not on Wi-Fi, whatever the map is usually drawn round.
  function centreLabel(centre, ring) {
    if (centre) return '📡 ' + shortLabel(centre.name, 16);
    const kinds = ring.map((m) => (rowOf(m.id) ? rowOf(m.id).tr : 0));
    return kinds.includes(3) && !kinds.includes(1) ? w('NET_ETHERNET') : '📶 Wi\u2011Fi';
  }

  const MAP = { w: 320, h: 264, r: 100, dot: 7 };

  function renderMap() {
    const cx = MAP.w / 2;
    const cy = MAP.h / 2;
    const R = MAP.r;
    const map = svg('svg', { class: 'net-map', viewBox: '0 0 ' + MAP.w + ' ' + MAP.h });
    for (const dbm of [-60, -70, -80]) {
      const r = R * fractionOf(dbm);
      map.append(svg('circle', { cx, cy, r, fill: 'none', stroke: '#3A3F4B', 'data-ring': dbm }));
      // The rings' marks stand at the top, where no member ever stands: members begin half a
      // step round from it.
      map.append(svg('text', { class: 'net-ring-mark', x: cx, y: cy - r - 3, 'text-anchor': 'middle' }, dbm + ' dBm'));
    }
    const centre = members().find((m) => m.id === hotspotId());
    const ring = members().filter((m) => m !== centre);
    map.append(svg('circle', { cx, cy, r: 4, fill: '#7D8494' }));
    map.append(svg('text', { class: 'net-centre', x: cx, y: cy + 18, 'text-anchor': 'middle' }, centreLabel(centre, ring)));
    ring.forEach((m, k) => {
      const r = rowOf(m.id);
      const f = fractionOf(r ? r.rs : null);
      const at = f == null ? 1 : f;
      const angle = ((-90 + (360 * (k + 0.5)) / ring.length) * Math.PI) / 180;
      const x = cx + R * at * Math.cos(angle);
      const y = cy + R * at * Math.sin(angle);
      const g = svg('g', { class: 'net-member', 'data-id': m.id, 'data-f': at.toFixed(2), 'data-angle': angle.toFixed(4) });
      const colour = COLORS[dotClass(m)];
      const dotEl = svg('circle', { class: 'net-member-dot', cx: x, cy: y, r: MAP.dot, fill: colour });
      if (f == null) {
        dotEl.setAttribute('opacity', '0.45');
        dotEl.setAttribute('stroke', colour);
        dotEl.setAttribute('stroke-dasharray', '2 2');
      }
      g.append(dotEl);
      if (m.id === ownId()) g.append(svg('circle', { cx: x, cy: y, r: MAP.dot + 4, fill: 'none', stroke: '#FFFFFF' }));
      // The name gives way to the marks, so a long name on a cable still shows its plug.
      const before = rests(m) ? '😴 ' : '';
      const after = f == null ? (r && r.tr === 3 ? ' 🔌' : ' ?') : '';
      const label = before + shortLabel(m.name, 18 - (before ? 2 : 0) - (after ? 2 : 0)) + after;
      g.append(svg('text', { class: 'net-map-label', x, y: y + 20, 'text-anchor': 'middle' }, label));
      map.append(g);
    });
    return map;
  }

  // Labels go where they cover no other label, mark or dot, inside the map: beside their dot on
  // the side away from the middle first, else below, above, right or left of it, then the same
  // a line or two higher or lower. Only a map too crowded for every label gives one the place it
  // overlaps least. It measures the drawn text, so the map must be on the page.
  function placeLabels(map) {
    if (!map.isConnected) return;
    const boxes = []; // what a label must not cover: {x, y, w, h}
    const inMap = (b) => ({ ...b, x: clamp(b.x, 2, MAP.w - 2 - b.w), y: clamp(b.y, 2, MAP.h - 2 - b.h) });
    const overlap = (a, b) => Math.max(0, Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x)) *
      Math.max(0, Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y));
    const covered = (b) => boxes.reduce((sum, o) => sum + overlap(b, o), 0);
    const boxOf = (text) => {
      const b = text.getBBox();
      return { x: b.x, y: b.y, w: b.width, h: b.height };
    };
    // Puts a text's box at b, whatever its anchor and baseline.
    const moveTo = (text, from, b) => {
      text.setAttribute('x', String(Number(text.getAttribute('x')) + b.x - from.x));
      text.setAttribute('y', String(Number(text.getAttribute('y')) + b.y - from.y));
    };
    for (const text of map.querySelectorAll('.net-ring-mark, .net-centre')) boxes.push(boxOf(text));
    for (const d of map.querySelectorAll('.net-member-dot')) {
      const x = Number(d.getAttribute('cx'));
      const y = Number(d.getAttribute('cy'));
      boxes.push({ x: x - MAP.dot - 1, y: y - MAP.dot - 1, w: 2 * MAP.dot + 2, h: 2 * MAP.dot + 2 });
    }
    const gap = MAP.dot + 4;
    for (const g of map.querySelectorAll('.net-member')) {
      const text = g.querySelector('.net-map-label');
      const dot = g.querySelector('.net-member-dot');
      const x = Number(dot.getAttribute('cx'));
      const y = Number(dot.getAttribute('cy'));
      const angle = Number(g.dataset.angle);
      const from = boxOf(text);
      const { w: bw, h: bh } = from;
      const sides = {
        right: { x: x + gap, y: y - bh / 2, w: bw, h: bh },
        left: { x: x - gap - bw, y: y - bh / 2, w: bw, h: bh },
        below: { x: x - bw / 2, y: y + gap, w: bw, h: bh },
        above: { x: x - bw / 2, y: y - gap - bh, w: bw, h: bh },
      };
      const c = Math.cos(angle);
      const away = c > 0.35 ? 'right' : c < -0.35 ? 'left' : Math.sin(angle) > 0 ? 'below' : 'above';
      const order = [away, ...['below', 'above', 'right', 'left'].filter((k) => k !== away)];
      let best = null;
      let least = Infinity;
      for (const shift of [0, -bh, bh, -2 * bh, 2 * bh]) {
        for (const k of order) {
          const b = inMap({ ...sides[k], y: sides[k].y + shift });
          const covers = covered(b);
          if (covers < least) {
            best = b;
            least = covers;
          }
        }
        if (least === 0) break;
      }
      moveTo(text, from, best);
      boxes.push(best);
    }
  }

  function askRest(m) {
    const r = rowOf(m.id);
    let key = '';
    if (S.party && m.id === S.party.djId) key = 'NET_REST_REFUSED_MASTER';
    else if (N.singer && m.id === N.singer) key = 'NET_REST_REFUSED_SINGER';
    else if (r && r.kp) key = 'NET_REST_REFUSED_KEPT';
    else if (!canRest(m)) key = 'NET_REST_REFUSED_OLD';
    if (key) {
      onToastKeyText(key, m.name);
      return;
    }
    send({ m: 'netRest', id: m.id, on: true });
  }

  function onToastKeyText(key, name) {
    const text = toastKeyText(key, { name });
    if (text != null) toast(text, 5000);
  }

  function nameEditor(m) {
    // A length cap on the field would count UTF-16 units, and a name of emoji would stop at half.
    const input = h('input', { type: 'text', value: m.name, class: 'net-name-edit' });
    input.addEventListener('input', () => {
      const cut = clip(input.value, 24);
      if (cut !== input.value) input.value = cut;
    });
    const save = () => {
      const name = cleanName(input.value, 24);
      N.editing = '';
      if (name && name !== m.name) {
        if (m.id === ownId()) send({ m: 'setName', name });
        else send({ m: 'netLabel', id: m.id, name });
      }
      render();
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') save();
      else if (e.key === 'Escape') {
        N.editing = '';
        render();
        e.stopPropagation();
      }
    });
    setTimeout(() => input.focus(), 0);
    return h('span', { class: 'net-editor' }, input, h('button', { class: 'btn small', onclick: save, text: w('MEMBER_SAVE') }));
  }

  function memberRow(m) {
    const me = m.id === ownId();
    const r = rowOf(m.id);
    const asks = Array.isArray(S.party && S.party.asks) && S.party.asks.some((a) => a && a.id === m.id && !a.mine);
    const head = h('div', { class: 'net-row-head' }, dot(m),
      h('span', { class: 'net-row-name', text: (asks ? '🙋 ' : '') + m.name + (me ? ' (' + w('MEMBER_YOU') + ')' : '') }),
      h('span', { class: 'net-row-badges', text: badges(m) }));
    const about = h('div', { class: 'net-row-about',
      text: [m.dev, typeof m.av === 'string' && m.av ? w('MEMBER_APP', { v: cutUnits(m.av, 16) }) : w('MEMBER_OLD_APP')]
        .filter(Boolean).join(' · ') });
    const link = h('div', { class: 'net-row-link', text: linkWords(r) });
    const state = h('div', { class: 'net-row-state',
      text: rests(m) ? '😴 ' + w('MEMBER_RESTING') : m.out ? '🔇 ' + w('MEMBER_OUT') : healthWords(r) });
    const tools = h('div', { class: 'net-row-tools' });
    if (N.canNet && N.view) {
      const reachable = canRest(m) || m.isHost;
      if (!me && reachable) {
        tools.append(h('button', { class: 'btn small net-find', text: '🔦 ' + w('MEMBER_FIND'), onclick: () => {
          send({ m: 'netIdent', id: m.id });
          toast(w('MEMBER_FLASHING', { name: m.name }));
        } }));
      }
      if (!me && !m.isHost) {
        tools.append(rests(m)
          ? h('button', { class: 'btn small net-back', text: '▶ ' + w('MEMBER_BACK'), onclick: () => send({ m: 'netRest', id: m.id, on: false }) })
          : h('button', { class: 'btn small net-rest', text: '😴 ' + w('MEMBER_REST'), onclick: () => askRest(m) }));
        const kept = !!(r && r.kp);
        tools.append(h('button', { class: 'btn small net-keep', text: '📌 ' + w(kept ? 'MEMBER_UNKEEP' : 'MEMBER_KEEP'),
          onclick: () => send({ m: 'netKeep', id: m.id, keep: !kept }) }));
      }
      if (me || reachable) {
        tools.append(N.editing === m.id ? nameEditor(m) : h('button', { class: 'btn small net-label', text: '✏', onclick: () => {
          N.editing = m.id;
          render(true);
        } }));
      }
    }
    return h('div', { class: 'net-row', 'data-id': m.id }, head, about, link, state, tools);
  }

  function renderPanel(force) {
    const panel = $('partyPanel');
    if (!panel) return;
    panel.hidden = !N.open || !inParty();
    if (panel.hidden || (N.editing && !force)) return;
    const verdict = h('div', { class: 'net-verdict' }, ...verdictLines().map((text) => h('div', { text })));
    const parts = [verdict, renderMap()];
    if (N.canNet && N.view) {
      const box = h('input', { type: 'checkbox', class: 'net-auto' });
      box.checked = N.view.ar === 1;
      box.addEventListener('change', () => send({ m: 'netAutoRest', on: box.checked }));
      parts.push(h('label', { class: 'net-auto-row' }, box, h('span', { text: w('NET_AUTO_REST') })));
    }
    parts.push(h('div', { class: 'net-rows' }, ...members().map(memberRow)));
    panel.replaceChildren(...parts);
    placeLabels(parts[1]);
  }

  // The panel comes under the party card in the side column, which may be scrolled down to the
  // queue or the desk: opening it scrolls its top into sight.
  function bringIntoView(el) {
    for (let box = el.parentElement; box; box = box.parentElement) {
      const flow = getComputedStyle(box).overflowY;
      if ((flow !== 'auto' && flow !== 'scroll') || box.scrollHeight <= box.clientHeight) continue;
      const top = el.getBoundingClientRect().top - box.getBoundingClientRect().top;
      const bottom = top + el.offsetHeight;
      if (top < 0 || el.offsetHeight > box.clientHeight) box.scrollTop += top - 8;
      else if (bottom > box.clientHeight) box.scrollTop += bottom - box.clientHeight + 8;
      return;
    }
  }

  function openPanel() {
    if (!inParty()) return;
    N.open = true;
    renderPanel();
    bringIntoView($('partyPanel'));
  }

  function render(force) {
    renderStrip();
    renderBanner();
    renderRestCard();
    renderPanel(force);
  }

  // ---- the party view, the host's words ----

  on('party', (o) => {
    N.view = inParty() ? readView(o.nets) : null;
    const r = o.rest && typeof o.rest === 'object' ? o.rest : {};
    const rest = { on: r.on === true || r.on === 1, auto: r.auto === true || r.auto === 1, by: cleanName(r.by, 24) };
    N.canNet = typeof o.canNet === 'boolean' ? o.canNet : isDj() || isHost();
    // A rest that turns while the line comes up is the host's welcome, not news. A PC that took
    // the party over hosts, and plays again whatever its old line did.
    const lineUp = role() === 2 && o.connected === true;
    const settled = isHost() || (lineUp && N.lineWasUp);
    if (N.restShown !== null && rest.on !== N.restShown && settled) {
      toast(w(rest.on ? 'REST_TOAST_PC' : 'BACK_TOAST_PC'));
    }
    N.restShown = inParty() ? rest.on : null;
    N.lineWasUp = lineUp;
    N.rest = rest;
    if (!inParty()) {
      N.open = false;
      N.editing = '';
    }
    render();
  });

  on('karaoke', (o) => {
    const k = o.state && typeof o.state === 'object' ? o.state : {};
    N.singer = k.on === true && typeof k.singer === 'string' ? k.singer : '';
  });

  const EVENT_KEYS = { 7: 'NET_EV_OVERLOADED_PC', 9: 'NET_EV_RECOVERED_PC' };
  on('netEvent', (o) => {
    const k = bnum(o, 'k', 0, 99, 0);
    const id = idOf(o.id);
    const name = cleanName(o.name, 24) || w('NET_A_DEVICE');
    const by = cleanName(o.by, 24);
    if ((k === 1 || k === 2) && id && id === ownId()) return;
    let text = '';
    if (k === 1) text = w('NET_EV_REST', { name }) + ' — ' + (by || w('NET_EV_OVERLOADED_BY'));
    else if (k === 2) text = w('NET_EV_BACK', { name });
    else if (EVENT_KEYS[k]) text = w(EVENT_KEYS[k]);
    else if (k === 8 && N.canNet) text = w('NET_EV_CANT_REST_PC');
    if (text) toast(text, clamp(55 * text.length, 3400, 8000));
    render();
  });

  on('renamed', (o) => {
    toast(w('RENAMED_TOAST_PC', { by: masterName(cleanName(o.by, 24)), name: cleanName(o.name, 24) || '?' }), 5000);
  });

  // ---- showing itself ----

  function beep(ctx, at) {
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = 'sine';
    osc.frequency.value = 880;
    const t0 = ctx.currentTime + at;
    gain.gain.setValueAtTime(0, t0);
    gain.gain.linearRampToValueAtTime(0.2, t0 + 0.015);
    gain.gain.linearRampToValueAtTime(0, t0 + 0.2);
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start(t0);
    osc.stop(t0 + 0.2);
  }

  // Four panels round the player's rectangle, or the whole window when no player shows.
  function flashPanels() {
    const W = window.innerWidth;
    const H = window.innerHeight;
    const stage = $('stageWrap');
    const r = stage && !$('party').hidden ? stage.getBoundingClientRect() : null;
    if (!r || r.width <= 0 || r.height <= 0) return [{ x: 0, y: 0, w: W, h: H }];
    return [
      { x: 0, y: 0, w: W, h: Math.max(0, r.top) },
      { x: 0, y: r.bottom, w: W, h: Math.max(0, H - r.bottom) },
      { x: 0, y: r.top, w: Math.max(0, r.left), h: r.height },
      { x: r.right, y: r.top, w: Math.max(0, W - r.right), h: r.height },
    ];
  }

  function myName() {
    const me = members().find((m) => m.id === ownId());
    return (me && me.name) || S.myName || '💻';
  }

  function endFlash() {
    const f = N.flash;
    if (!f) return false;
    N.flash = null;
    clearInterval(f.timer);
    for (const el of f.panels) el.remove();
    try {
      if (f.ctx) f.ctx.close();
    } catch (e) {
      // A context that cannot close ends with the page.
    }
    return true;
  }

  on('ident', (o) => {
    if (N.flash) return;
    const by = cleanName(o.by, 24);
    logUi('🔦 ' + (by || 'the master') + ' asked this PC to show itself');
    const rects = flashPanels();
    let largest = 0;
    rects.forEach((r, i) => { if (r.w * r.h > rects[largest].w * rects[largest].h) largest = i; });
    const panels = rects.map((r, i) => {
      const el = h('div', { class: 'name-flash', style: 'position:fixed;z-index:9999;left:' + r.x + 'px;top:' + r.y +
        'px;width:' + r.w + 'px;height:' + r.h + 'px;background:' + FLASH.colors[0] +
        ';display:flex;flex-direction:column;align-items:center;justify-content:center;overflow:hidden;color:#111' });
      if (i === largest) {
        const px = clamp(Math.floor(Math.min(r.h / 3, (r.w / Math.max(1, myName().length)) * 1.4)), 14, 110);
        el.append(h('div', { class: 'name-flash-name', style: 'font-size:' + px + 'px;font-weight:700', text: myName() }));
        if (r.h >= px + 60) {
          el.append(h('div', { text: w('IDENT_SUB_PC', { name: masterName(by) }) }));
          el.append(h('div', { text: w('IDENT_CLOSE') }));
        }
      }
      el.addEventListener('click', endFlash);
      document.body.append(el);
      return el;
    });
    let ctx = null;
    try {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      ctx = Ctx ? new Ctx() : null;
      if (ctx) for (const at of FLASH.beeps) beep(ctx, at);
    } catch (e) {
      ctx = null;
    }
    let step = 0;
    const f = { panels, ctx, step: 0, timer: 0 };
    f.timer = setInterval(() => {
      step++;
      f.step = step;
      if (step >= FLASH.steps) {
        endFlash();
        return;
      }
      for (const el of panels) el.style.background = FLASH.colors[step % 2];
    }, FLASH.stepMs);
    N.flash = f;
  });

  section('nameFlash', {
    isUp: () => !!N.flash,
    close: () => endFlash(),
  });

  section('partyPanel', {
    toggle() {
      if (!N.open) {
        openPanel();
        return;
      }
      N.open = false;
      N.editing = '';
      renderPanel();
    },
    open: openPanel,
    escape() {
      if (!N.open) return false;
      N.open = false;
      N.editing = '';
      renderPanel();
      return true;
    },
    render: () => render(),
    applyStrings: () => render(),
  });
})();
