// The screen wall on the party screen: the wall panel (pick devices and a shape, raise the wall,
// re-arrange it, set the seam, fill and guides, nudge this panel's slice, give the screen's
// diagonal, split), the join-ask sheets and the prepare note. The page decides nothing about the
// wall: it shows what the native side last sent ("wall", "wallView", "wallPrep", "wallAsk") and
// sends the person's choices back. It comes after app.js, whose helpers it uses.
'use strict';

// The cells of a shape for `count` screens, in panel order.
function wallLayout(kind, count) {
  const gx = [];
  const gy = [];
  const cols = Math.ceil(Math.sqrt(count));
  for (let i = 0; i < count; i++) {
    if (kind === 'stack') {
      gx.push(0);
      gy.push(i);
    } else if (kind === 'grid') {
      gx.push(i % cols);
      gy.push(Math.floor(i / cols));
    } else {
      gx.push(i);
      gy.push(0);
    }
  }
  return { gx, gy };
}

(() => {
  const SCREEN_KEY = 'brox.screenIn';
  const SCREEN_MIN_IN = 5;
  const SCREEN_MAX_IN = 120;
  const SEAM_START = 24;
  const SEAM_MAX = 80;
  const WALL_MAX = 4;
  const NUDGE_PX = 60;
  const PREP_NOTE_MIN_MS = 2500;
  const PREP_NOTE_AFTER_MS = 1200;
  // Below this share of the screen across or down, a panel says the picture leaves it empty.
  const COVER_SAYS = 0.8;
  const SHAPES = [['row', 'WALL_ROW'], ['stack', 'WALL_STACK'], ['grid', 'WALL_GRID']];

  const WALL = {
    msg: null, // the last "wall" as read; null before the first and outside a party
    ticked: new Set(), // candidates ticked for a new wall
    inches: 0, // this screen's diagonal, 0 when not given
    shape: 'row',
    seam: -1, // the seam slider: −1 until the panel is first built with a wall message
    asks: new Map(), // id → its open join-ask sheet
    slice: { idx: -1, sound: true }, // the DJ console's copy of this panel's slice
    trim: { voff: 0, hoff: 0, scale: 100 },
    open: false,
    holding: false, // the person drags a slider of the panel
  };

  const list = (v, fn) => (Array.isArray(v) ? v.map(fn) : []);
  const whole = (v, dflt) => (typeof v === 'number' && Number.isFinite(v) ? Math.trunc(v) : dflt);
  const idOf = (v) => (typeof v === 'string' ? cutUnits(v, 64) : '');

  function readWall(o) {
    return {
      on: o.on === true,
      ids: list(o.ids, idOf),
      gx: list(o.gx, (v) => whole(v, 0)),
      gy: list(o.gy, (v) => whole(v, 0)),
      idx: whole(o.idx, -1),
      n: Array.isArray(o.ids) ? o.ids.length : 0,
      seam: whole(o.seam, SEAM_START),
      fill: o.fill === true,
      fillPct: clamp(whole(o.fillPct, 0), 0, 100),
      sound: o.sound === true,
      soundIdx: whole(o.soundIdx, -1),
      guides: o.guides === true,
      cover: typeof o.cover === 'number' && Number.isFinite(o.cover) ? clamp(o.cover, 0, 1) : 1,
      coverX: typeof o.coverX === 'number' && Number.isFinite(o.coverX) ? clamp(o.coverX, 0, 1) : 1,
      can: list(o.can, idOf).filter(Boolean),
      max: clamp(whole(o.max, WALL_MAX), 2, 16),
      waiting: list(o.waiting, idOf),
    };
  }

  // This PC is a panel of a standing wall.
  function inWall() {
    return !!WALL.msg && WALL.msg.on && WALL.msg.idx >= 0;
  }

  function nameOf(id) {
    const m = S.party && S.party.members.find((x) => x.id === id);
    return (m && m.name) || id;
  }

  // ---- the screen's diagonal ----

  function storedInches() {
    try {
      const v = Number(localStorage.getItem(SCREEN_KEY));
      return v >= SCREEN_MIN_IN && v <= SCREEN_MAX_IN ? v : 0;
    } catch (e) {
      return 0;
    }
  }

  // The text as typed: a comma is a decimal point; nothing above 0 clears it; a value outside
  // 5..120 is no screen's and puts the field back.
  function takeInches(field) {
    // "Done" right after typing comes after the field's own change: the text is taken once.
    if (field.value === field.dataset.taken) return;
    const v = Number(field.value.trim().replace(',', '.'));
    const inches = Number.isFinite(v) && v > 0 ? v : 0;
    if (inches !== 0 && (inches < SCREEN_MIN_IN || inches > SCREEN_MAX_IN)) {
      field.value = field.dataset.taken = WALL.inches ? String(WALL.inches) : '';
      return;
    }
    field.dataset.taken = field.value;
    WALL.inches = inches;
    try {
      if (inches) localStorage.setItem(SCREEN_KEY, String(inches));
      else localStorage.removeItem(SCREEN_KEY);
    } catch (e) {
      // Without storage the diagonal lasts for this page only.
    }
    send({ m: 'wallScreen', inches });
    const about = $('wallInchesAbout');
    if (about) about.textContent = inchesAbout();
  }

  function inchesAbout() {
    return (WALL.inches ? '' : w('WALL_SIZE_UNSET') + ' — ') + w('WALL_SIZE_ABOUT');
  }

  function screenSection() {
    const field = h('input', { id: 'wallInches', type: 'text', maxlength: '5', inputmode: 'decimal', placeholder: '15.6',
      spellcheck: 'false', autocomplete: 'off', style: 'width:5em' });
    field.value = field.dataset.taken = WALL.inches ? String(WALL.inches) : '';
    field.addEventListener('change', () => takeInches(field));
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') takeInches(field);
    });
    return h('div', { class: 'wall-screen', style: 'margin-top:10px' },
      h('h4', { style: 'margin:0 0 4px', text: w('WALL_SIZE') }),
      h('div', { style: 'display:flex;gap:6px;align-items:center' }, field,
        h('button', { class: 'btn small', type: 'button', text: w('WALL_DONE'), onclick: () => takeInches(field) })),
      h('p', { id: 'wallInchesAbout', class: 'tip', text: inchesAbout() }));
  }

  // ---- the controls ----

  // A slider that shows its value as it moves and acts when released.
  function slider(cls, label, min, max, value, show, onRelease, disabled) {
    const input = h('input', { class: cls, type: 'range', min: String(min), max: String(max), step: '1',
      disabled: disabled === true });
    input.value = String(value);
    // "24 px" on one line, however narrow the side column leaves the slider.
    const shown = h('span', { class: cls + '-value', text: show(value), style: 'white-space:nowrap' });
    input.addEventListener('input', () => { shown.textContent = show(Number(input.value)); });
    input.addEventListener('change', () => onRelease(Number(input.value)));
    return h('label', { class: 'wall-slider', style: 'display:flex;gap:8px;align-items:center' },
      h('span', { text: label, style: 'min-width:1.5em' }), input, shown);
  }

  function seamSlider(standing) {
    return slider('wall-seam', w('WALL_SEAM'), 0, SEAM_MAX, clamp(WALL.seam, 0, SEAM_MAX), (v) => v + ' px', (v) => {
      WALL.seam = v;
      if (standing) send({ m: 'wallArrange', gx: WALL.msg.gx, gy: WALL.msg.gy, seam: v });
    }, standing && !inWall());
  }

  // The shape whose cells the standing wall has, whoever arranged it; null for cells of no shape.
  function wallShape(m) {
    const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
    const found = SHAPES.find(([kind]) => {
      const l = wallLayout(kind, m.n);
      return same(l.gx, m.gx) && same(l.gy, m.gy);
    });
    return found ? found[0] : null;
  }

  function shapeRow(count, standing) {
    const current = standing ? wallShape(WALL.msg) : WALL.shape;
    return h('div', { class: 'wall-shapes', style: 'display:flex;gap:6px;margin:6px 0' },
      ...SHAPES.map(([kind, key]) => {
        const b = h('button', { class: 'btn small wall-shape' + (kind === current ? ' primary' : ''), type: 'button',
          'data-shape': kind, text: w(key) });
        b.disabled = (kind === 'grid' && count < 3) || (standing && !inWall());
        b.addEventListener('click', () => {
          WALL.shape = kind;
          if (standing) send({ m: 'wallArrange', ...wallLayout(kind, count), seam: WALL.seam });
          buildWallPanel();
        });
        return b;
      }));
  }

  function toggle(cls, icon, label, on, onclick, disabled) {
    // A bare mark does not say which way the switch stands: the word does.
    const state = on ? '✓ ' + w('WALL_ON') : '— ' + w('WALL_OFF');
    const b = h('button', { class: 'btn wall-toggle ' + cls, type: 'button', 'aria-pressed': String(on),
      text: icon + ' ' + label + ' ' + state, onclick });
    b.disabled = disabled;
    return b;
  }

  // ---- the two views ----

  function noWallView() {
    const m = WALL.msg;
    const p = S.party;
    const parts = [h('p', { class: 'tip', text: w('WALL_ABOUT') })];
    if (!isHost() && p.locked && !isDj() && p.wa !== true) {
      parts.push(h('p', { class: 'wall-locked', text: w('WALL_LOCKED') }));
      return parts;
    }
    if (m.can.length === 0) {
      parts.push(h('p', { class: 'wall-alone', text: w('WALL_NO_OTHERS') }));
      return parts;
    }
    parts.push(h('h4', { style: 'margin:6px 0 4px', text: w('WALL_PICK') }));
    for (const id of m.can) {
      const box = h('input', { type: 'checkbox', class: 'wall-pick', 'data-id': id });
      box.checked = WALL.ticked.has(id);
      box.addEventListener('change', () => {
        // A ticked device that left the party is no longer one of the screens counted.
        const live = WALL.msg.can.filter((c) => WALL.ticked.has(c)).length;
        if (box.checked && live >= m.max - 1) {
          box.checked = false;
          toast(w('WALL_MAX', { n: m.max }));
          return;
        }
        if (box.checked) WALL.ticked.add(id);
        else WALL.ticked.delete(id);
        buildWallPanel();
      });
      parts.push(h('label', { class: 'check', style: 'display:flex;gap:6px' }, box, h('span', { text: nameOf(id) })));
    }
    const ticked = m.can.filter((id) => WALL.ticked.has(id));
    const count = ticked.length + 1;
    parts.push(shapeRow(count, false), seamSlider(false));
    const go = h('button', { class: 'btn primary wall-go', type: 'button', text: w('WALL_GO'), onclick: () => {
      const kind = WALL.shape === 'grid' && count < 3 ? 'row' : WALL.shape;
      send({ m: 'wallStart', ids: [ownId(), ...ticked], ...wallLayout(kind, count), seam: WALL.seam });
    } });
    go.disabled = ticked.length === 0;
    parts.push(go);
    return parts;
  }

  function wallMap(m) {
    const cols = Math.max(1, ...m.gx.map((v) => v + 1));
    const rows = Math.max(1, ...m.gy.map((v) => v + 1));
    const cells = [];
    for (let y = 0; y < rows; y++) {
      for (let x = 0; x < cols; x++) {
        const i = m.ids.findIndex((id, k) => m.gx[k] === x && m.gy[k] === y);
        let style = 'width:46px;height:30px;border-radius:4px;display:flex;align-items:center;justify-content:center;' +
          'font-size:11px;overflow:hidden;background:var(--card2)';
        let text = '';
        if (i < 0) style += ';opacity:0.35';
        else if (i === m.idx) style += ';background:var(--accent);color:#111';
        if (i >= 0 && i === m.soundIdx) style += ';box-shadow:inset 0 0 0 2px #2ecc71';
        if (i >= 0) text = i === m.idx ? w('WALL_YOU') : clip(nameOf(m.ids[i]), 6) || '?';
        cells.push(h('div', { class: 'wall-cell' + (i < 0 ? ' empty' : ''), style, text }));
      }
    }
    return h('div', { class: 'wall-map', style: 'display:grid;grid-template-columns:repeat(' + cols + ',46px);gap:4px;margin:6px 0' },
      ...cells);
  }

  function nudgeSliders(disabled) {
    const t = WALL.trim;
    const px = (v) => (v > 0 ? '+' : '') + Math.round(v) + ' px';
    const cal = (key) => (v) => {
      WALL.trim = { ...WALL.trim, [key]: v };
      send({ m: 'wallCal', id: ownId(), voff: WALL.trim.voff, hoff: WALL.trim.hoff, scale: WALL.trim.scale });
    };
    return h('div', { class: 'wall-nudge' },
      h('h4', { style: 'margin:8px 0 4px', text: w('WALL_NUDGE') }),
      slider('wall-voff', '↕', -NUDGE_PX, NUDGE_PX, clamp(Math.round(t.voff), -NUDGE_PX, NUDGE_PX), px, cal('voff'), disabled),
      slider('wall-hoff', '↔', -NUDGE_PX, NUDGE_PX, clamp(Math.round(t.hoff), -NUDGE_PX, NUDGE_PX), px, cal('hoff'), disabled),
      slider('wall-scale', '⤢', 80, 120, clamp(Math.round(t.scale), 80, 120), (v) => v + ' %', cal('scale'), disabled));
  }

  function standingView() {
    const m = WALL.msg;
    const panel = inWall();
    const parts = [wallMap(m)];
    if (panel) parts.push(h('p', { class: 'wall-panel-of', text: w('WALL_PANEL_OF', { i: m.idx + 1, n: m.n }) }));
    const soundName = m.soundIdx >= 0 && m.soundIdx < m.ids.length ? nameOf(m.ids[m.soundIdx]) : '—';
    parts.push(h('p', { class: 'wall-sound', text: m.sound ? w('WALL_SOUND_HERE') : w('WALL_SOUND_THERE', { name: soundName }) }));
    if (m.waiting.length) parts.push(h('p', { class: 'tip wall-waiting', text: w('WALL_WAITING', { n: m.waiting.length }) }));
    if (S.state && String(S.state.videoId ?? '').startsWith('sc:')) {
      parts.push(h('p', { class: 'tip wall-no-picture', text: w('WALL_NO_PICTURE') }));
    }
    parts.push(shapeRow(m.n, true), seamSlider(true));
    // The fitted picture of screens wider than the picture is tall sits on some of them only:
    // the panel it leaves empty says why, and the way to spread it stands out.
    const empty = panel && !m.fill && (m.cover < COVER_SAYS || m.coverX < COVER_SAYS);
    if (empty) parts.push(h('p', { class: 'tip wall-cover', text: w('WALL_COVER', { p: Math.round(m.cover * m.coverX * 100) }) }));
    const fill = toggle('wall-fill', '🖼', w('WALL_FILL'), m.fill,
      () => send({ m: 'wallFill', on: !m.fill, pct: m.fillPct || 100 }), !panel);
    if (empty) fill.classList.add('primary');
    parts.push(fill);
    if (m.fill) {
      parts.push(slider('wall-fill-pct', '⤢', 0, 100, m.fillPct || 100, (v) => v + ' %',
        (v) => send({ m: 'wallFill', on: true, pct: v }), !panel));
    }
    parts.push(toggle('wall-guides', '📐', w('WALL_GUIDES'), m.guides, () => send({ m: 'wallGuides', on: !m.guides }), !panel));
    parts.push(nudgeSliders(!panel));
    if (!panel && m.ids.length < m.max) {
      parts.push(h('button', { class: 'btn wall-join', type: 'button', text: w('WALL_ASK_JOIN'),
        onclick: () => send({ m: 'wallJoin' }) }));
    }
    parts.push(h('button', { class: 'btn danger wall-split', type: 'button', text: w('WALL_SPLIT'),
      onclick: () => send({ m: 'wallSplit' }) }));
    return parts;
  }

  // ---- the panel ----

  function panelEl() {
    const el = $('wallPanel');
    if (el && !el.firstChild) {
      el.className = 'card wall-panel';
      el.append(
        h('div', { class: 'wall-head', style: 'display:flex;align-items:flex-start;gap:8px' },
          h('div', { style: 'flex:1' }, h('h3', { id: 'wallHead', style: 'margin:0' }), h('p', { id: 'wallSub', class: 'tip' })),
          h('button', { id: 'wallHide', class: 'btn icon small', type: 'button', text: '✕', 'aria-label': w('CLOSE'),
            onclick: () => hidePanel() })),
        h('div', { id: 'wallBody' }));
      // A wall message may come at any moment: the panel is not rebuilt under a dragging hand.
      el.addEventListener('pointerdown', (e) => {
        if (e.target && e.target.type === 'range') WALL.holding = true;
      });
    }
    return el;
  }

  function letGo() {
    if (!WALL.holding) return;
    WALL.holding = false;
    // After the slider's own change has gone out.
    setTimeout(buildWallPanel, 0);
  }
  window.addEventListener('pointerup', letGo, true);
  window.addEventListener('pointercancel', letGo, true);

  function buildWallPanel() {
    const el = panelEl();
    if (!el) return;
    el.hidden = !WALL.open || !inParty();
    if (el.hidden || WALL.holding) return;
    const m = WALL.msg;
    if (m && WALL.seam < 0) WALL.seam = clamp(m.seam, 0, SEAM_MAX);
    $('wallHead').textContent = w('WALL_TITLE');
    $('wallSub').textContent = !m ? '' : m.on ? w('WALL_SUB_ON', { n: m.n }) : w('WALL_SUB_OFF');
    const body = !m ? [h('p', { class: 'tip', text: w('WALL_ABOUT') })] : m.on ? standingView() : noWallView();
    // A diagonal being typed survives a wall message.
    const typing = document.activeElement && document.activeElement.id === 'wallInches' ? document.activeElement.value : null;
    $('wallBody').replaceChildren(...body, screenSection());
    if (typing !== null) {
      $('wallInches').value = typing;
      $('wallInches').focus();
    }
  }

  function showPanel() {
    if (!inParty()) {
      toast(w('WALL_JOIN_FIRST'));
      return;
    }
    WALL.open = true;
    buildWallPanel();
    // The side column may be scrolled to its buttons, far below where the panel opens.
    panelEl()?.scrollIntoView({ block: 'start' });
  }

  function hidePanel() {
    if (!WALL.open) return false;
    WALL.open = false;
    WALL.holding = false;
    buildWallPanel();
    return true;
  }

  // ---- the join asks and the prepare note ----

  function onWallAsk(id, name) {
    if (!id || WALL.asks.has(id)) return;
    const who = name || '?';
    const sheet = openSheet(w('WALL_TITLE'), (body, close) => {
      body.append(
        h('p', { class: 'sheet-text wall-ask', text: w('WALL_ASKS', { name: who }) }),
        h('div', { class: 'sheet-buttons' },
          h('button', { class: 'btn primary wall-let-in', type: 'button', text: w('WALL_LET_IN'),
            onclick: () => { send({ m: 'wallAccept', id }); close(); } }),
          h('button', { class: 'btn wall-not-now', type: 'button', text: w('WALL_NOT_NOW'), onclick: close })));
    }, { onClose: () => WALL.asks.delete(id) });
    WALL.asks.set(id, sheet);
  }

  function onWallPrep(o) {
    sec('visuals', 'end');
    const ms = whole(o.ms, 0);
    note(w('WALL_PREP', { n: ms, x: whole(o.myGx, -1), y: whole(o.myGy, -1) }), Math.max(PREP_NOTE_MIN_MS, ms + PREP_NOTE_AFTER_MS));
  }

  function forget() {
    WALL.msg = null;
    WALL.ticked.clear();
    for (const sheet of [...WALL.asks.values()]) sheet.close();
    WALL.asks.clear();
    WALL.open = false;
    WALL.holding = false;
  }

  // ---- the native side's messages ----

  on('wall', (o) => {
    WALL.msg = readWall(o);
    if (inWall()) sec('visuals', 'end');
    buildWallPanel();
  });

  on('wallView', (o) => {
    WALL.slice = { idx: typeof o.idx === 'number' ? o.idx : -1, sound: !(o.sound === false || o.sound === 0) };
    const n = (v, dflt) => (typeof v === 'number' && Number.isFinite(v) ? v : dflt);
    WALL.trim = { voff: n(o.voff, 0), hoff: n(o.hoff, 0), scale: n(o.scale, 100) };
    // A silent panel's console is silent for the room too: it hears of the slice at once.
    sec('dj', 'onGain', true);
    buildWallPanel();
  });

  on('wallPrep', onWallPrep);
  on('wallAsk', (o) => onWallAsk(idOf(o.id), cleanName(o.name, 24)));
  on('fullscreenAsked', (o) => setFullscreen(o.on === true, true));

  on('init', () => {
    WALL.inches = storedInches();
    if (WALL.inches) send({ m: 'wallScreen', inches: WALL.inches });
  });

  on('party', () => {
    if (!inParty()) forget();
    buildWallPanel();
  });

  $('btnWall')?.addEventListener('click', () => {
    if (WALL.open) hidePanel();
    else showPanel();
  });

  section('wall', {
    panel: inWall,
    open: showPanel,
    escape: hidePanel,
    render: buildWallPanel,
    applyStrings: buildWallPanel,
    slice: () => ({ ...WALL.slice }),
    // This screen is a wall panel that keeps no sound: the DJ console's gain reads it.
    silent: () => WALL.slice.idx >= 0 && !WALL.slice.sound,
  });
})();
