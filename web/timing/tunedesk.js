// The tuning desk: one row per device with its tune and hold, for the deck holder to move by
// hand. The native side owns every tune; the desk shows what it was told and sends "deskTune".
// Most of the care here is about taps: a run of changes can be undone for 3 minutes, a tap on a
// slider's track is not a move, a held −25 / +25 travels further and sends once, and a device
// catching up after a stall or the device the rounds measure against asks before it moves.
'use strict';

(function tuneDeskSection() {
  const b = window.brox;
  const S = b.state;

  const SPAN = 800;
  const STEP = 25;
  const UNDO_KEEP_MS = 180000;
  const RUN_GAP_MS = 15000;
  const TAP_PX = 4;
  const SENT_BELIEVED_MS = 3000;
  const HOLD_AFTER_MS = 450;
  const HOLD_EVERY_MS = 150;
  const HOLD_CLICK_MS = 600;
  const TOGETHER_MIN_MS = 40;
  const MARKS_MAX = 64;
  const MODEL_MAX = 24;

  // The desk's words, in the person's language at the moment they are shown.
  const TEXT_KEYS = {
    title: 'DESK_TITLE',
    sub: 'DESK_SUB',
    thisPc: 'DESK_THIS_PC',
    thisPcNote: 'DESK_THIS_PC_NOTE',
    held: 'DESK_HELD',
    auto: 'DESK_AUTO',
    holdTip: 'DESK_HOLD_TIP',
    undoTip: 'DESK_UNDO_TIP',
    stepTip: 'DESK_STEP_TIP',
    resting: 'DESK_RESTING',
    quiet: 'DESK_QUIET',
    restWhy: 'DESK_REST_WHY',
    quietWhy: 'DESK_QUIET_WHY',
    tap: 'DESK_TAP',
    back: 'DESK_BACK',
    offer: 'DESK_OFFER',
    badge: 'DESK_BADGE',
    badgeTip: 'DESK_BADGE_TIP',
    cuTitle: 'DESK_CU_TITLE',
    cuBody: 'DESK_CU_BODY',
    cuGo: 'DESK_CU_GO',
    cuWait: 'DESK_CU_WAIT',
    refTitle: 'DESK_REF_TITLE',
    refBody: 'DESK_REF_BODY',
    refGo: 'DESK_REF_GO',
    refCancel: 'DESK_REF_CANCEL',
  };
  const TEXT = {};
  for (const [name, key] of Object.entries(TEXT_KEYS)) Object.defineProperty(TEXT, name, { get: () => b.w(key) });

  // What the native side told the desk.
  const told = {
    tunes: new Map(), // id -> {ms, held}
    ownHeld: false,
    fines: new Map(), // id -> ms
    offers: new Map(), // id -> ms
    together: new Map(), // id -> ms
    verdicts: new Map(), // id -> {lv, cu}
    ref: '', // named by "deskRef"; else the host's or the deck holder's row
  };

  // What the desk keeps for one party.
  const desk = {
    undo: new Map(), // id -> {was, held, at}
    sent: new Map(), // id -> {ms, lk, at}
    tap: null, // {id, x, y, moved, before, used}
    dragging: '', // the device whose row a finger is on
    hold: null, // {id, dir, base, amount, steps, timer, btn}
    holdEndedAt: -Infinity,
    question: null, // {kind: 'cu' | 'ref', move: {id, ms, lk, exact}}
    refAnswered: false,
    cuAnswered: new Set(),
    box: null,
    rows: new Map(), // id -> the row's live elements, for in-place updates
  };

  const now = () => performance.now();
  const inSpan = (v) => typeof v === 'number' && Number.isFinite(v) && v >= -SPAN && v <= SPAN;

  function log(line) {
    b.send({ m: 'log', ch: 'HUMAN', line: cutUnits(line, 300) });
  }

  // ---- the rows' facts ----

  function members() {
    return S.party && Array.isArray(S.party.members) ? S.party.members : [];
  }

  function shown() {
    return withOthers() && isDj();
  }

  function member(id) {
    return members().find((m) => m.id === id) || null;
  }

  function netRow(id) {
    const rows = S.party && S.party.nets && Array.isArray(S.party.nets.m) ? S.party.nets.m : [];
    return rows.find((r) => r && r.id === id) || null;
  }

  function tuneOf(id) {
    if (id === ownId()) return { ms: clamp(Math.round(num(S.nudge, 0)), -SPAN, SPAN), held: told.ownHeld };
    return told.tunes.get(id) || { ms: 0, held: false };
  }

  // The value a move starts from: this row's last sent value while it is believed, else its tune.
  function current(id) {
    const s = desk.sent.get(id);
    if (s && now() - s.at < SENT_BELIEVED_MS) return { ms: s.ms, held: s.lk };
    return tuneOf(id);
  }

  // Why a device cannot be moved now, or '' when it can.
  function waitWhy(id) {
    const m = member(id);
    const net = netRow(id);
    if ((m && m.rs) || (net && net.rt === 1)) return 'rest';
    if (net && net.qn === 1) return 'quiet';
    return '';
  }

  function catchingUp(id) {
    const v = told.verdicts.get(id);
    return !!v && v.cu && (v.lv === 1 || v.lv === 2);
  }

  function reference() {
    if (told.ref) return told.ref;
    const host = members().find((m) => m.isHost);
    if (host) return host.id;
    return S.party ? S.party.djId : '';
  }

  function displayName(m) {
    if (m.id === ownId()) return TEXT.thisPcNote;
    const name = memberName(m);
    const twin = members().some((o) => o !== m && memberName(o).toLowerCase() === name.toLowerCase());
    return twin && m.dev ? name + ' (' + clip(m.dev, MODEL_MAX) + ')' : name;
  }

  function nameOf(id) {
    const m = member(id);
    return m ? displayName(m) : id;
  }

  function refuseWaiting(id) {
    const why = waitWhy(id);
    if (!why) return false;
    b.toast(nameOf(id) + ' — ' + (why === 'rest' ? TEXT.restWhy : TEXT.quietWhy));
    return true;
  }

  // ---- moves ----

  // Every desk move goes through here. Options: exact (an offer or a together mark, taken as it
  // is), undo (puts a record back; never asks and never opens a record).
  function sendMove(id, ms, lk, opts = {}) {
    const v = clamp(opts.exact ? Math.round(ms) : Math.round(ms / 5) * 5, -SPAN, SPAN);
    const before = current(id);
    const changes = v !== before.ms;
    if (changes && !opts.undo) {
      if (catchingUp(id) && !desk.cuAnswered.has(id)) {
        ask('cu', { id, ms: v, lk, exact: true });
        return false;
      }
      if (id === reference() && !desk.refAnswered) {
        ask('ref', { id, ms: v, lk, exact: true });
        return false;
      }
    }
    b.send({ m: 'deskTune', id, ms: v, lk: !!lk });
    const t = now();
    desk.sent.set(id, { ms: v, lk: !!lk, at: t });
    if (!opts.undo && (changes || !!lk !== before.held)) {
      const rec = desk.undo.get(id);
      if (!rec || t - rec.at >= RUN_GAP_MS) desk.undo.set(id, { was: before.ms, held: before.held, at: t });
      else rec.at = t;
    }
    render();
    return true;
  }

  function undo(id) {
    const rec = desk.undo.get(id);
    if (!rec || refuseWaiting(id)) return;
    desk.undo.delete(id);
    sendMove(id, rec.was, rec.held, { undo: true, exact: true });
    b.toast(fill(TEXT.back, { name: nameOf(id) }));
  }

  // ---- the questions ----

  function ask(kind, move) {
    desk.question = { kind, move };
    render();
    const quiet = desk.box && desk.box.querySelector('.desk-q .desk-q-stay');
    if (quiet) quiet.focus();
  }

  function closeQuestion() {
    if (!desk.question) return false;
    desk.question = null;
    render();
    return true;
  }

  function answer() {
    const q = desk.question;
    if (!q) return;
    desk.question = null;
    const { id, ms, lk } = q.move;
    if (q.kind === 'cu') {
      desk.cuAnswered.add(id);
      if (id === reference()) desk.refAnswered = true;
      log('🎚 desk: ' + nameOf(id) + ' tuned while catching up after a stall (asked, and tuned anyway)');
    } else {
      desk.refAnswered = true;
    }
    sendMove(id, ms, lk, { exact: true });
  }

  function questionBox(id) {
    const q = desk.question;
    if (!q || q.move.id !== id) return null;
    const isRef = id === reference();
    const title = q.kind === 'cu' ? fill(TEXT.cuTitle, { name: nameOf(id) }) : TEXT.refTitle;
    const body = q.kind === 'cu' ? TEXT.cuBody + (isRef ? ' ' + TEXT.refBody : '') : TEXT.refBody;
    const go = q.kind === 'cu' ? TEXT.cuGo + ' · ' + signedMs(q.move.ms) : TEXT.refGo;
    return h('div', { class: 'desk-q', role: 'alertdialog' },
      h('p', { class: 'desk-q-title', text: title }),
      h('p', { class: 'desk-q-body tip', text: body }),
      h('div', { class: 'desk-q-buttons' },
        h('button', { class: 'btn small desk-q-go', type: 'button', text: go, onclick: answer }),
        h('button', { class: 'btn small primary desk-q-stay', type: 'button', text: q.kind === 'cu' ? TEXT.cuWait : TEXT.refCancel,
          onclick: closeQuestion })));
  }

  // ---- the slider: a move only when let go, and a tap on its track is none ----

  function sliderDown(id, e, slider) {
    desk.tap = { id, slider, x: e.clientX, y: e.clientY, moved: 0, before: Number(slider.value), used: false };
    desk.dragging = id;
  }

  function pointerMoved(e) {
    const tap = desk.tap;
    if (!tap || tap.used) return;
    tap.moved = Math.max(tap.moved, Math.hypot(e.clientX - tap.x, e.clientY - tap.y));
  }

  function pointerUp() {
    if (desk.hold) {
      endHold(true);
      return;
    }
    const tap = desk.tap;
    if (!desk.dragging || !tap || tap.used) return;
    // A slider let go where it went down gets no "change" to end its drag; the rows catch up on
    // what came meanwhile.
    if (Number(tap.slider.value) === tap.before) {
      tap.used = true;
      desk.dragging = '';
      render();
    }
  }

  function sliderInput(id, slider) {
    const row = desk.rows.get(id);
    if (row) row.value.textContent = signedMs(Number(slider.value));
  }

  function sliderChange(id, slider) {
    const tap = desk.tap && desk.tap.id === id && !desk.tap.used ? desk.tap : null;
    if (tap) tap.used = true;
    desk.dragging = '';
    const before = tap ? tap.before : current(id).ms;
    const v = Number(slider.value);
    if (refuseWaiting(id)) {
      slider.value = String(before);
      render();
      return;
    }
    if (tap && tap.moved <= TAP_PX && v !== before) {
      slider.value = String(before);
      b.toast(TEXT.tap);
      log('🎚 desk: a tap on ' + nameOf(id) + '\'s slider was not taken as a move');
      render();
      return;
    }
    sendMove(id, v, current(id).held);
  }

  // ---- the steps: a click moves 25 ms; held, it travels further and sends once ----

  // Where a held step stands now.
  const holdValue = (hold) => hold.base + hold.dir * hold.amount;

  function holdStep(n) {
    if (n <= 4) return STEP;
    if (n <= 8) return 2 * STEP;
    return 4 * STEP;
  }

  function startHold(id, dir, btn) {
    endHold(false);
    if (waitWhy(id)) return;
    const base = current(id).ms;
    desk.dragging = id;
    const hold = { id, dir, base, amount: 0, steps: 0, timer: 0, btn };
    desk.hold = hold;
    hold.timer = setTimeout(function grow() {
      if (desk.hold !== hold) return;
      if (!btn.isConnected || btn.disabled) {
        endHold(false);
        return;
      }
      hold.steps++;
      hold.amount = Math.min(hold.amount + holdStep(hold.steps), dir > 0 ? SPAN - base : SPAN + base);
      const row = desk.rows.get(id);
      if (row) row.value.textContent = signedMs(holdValue(hold));
      hold.timer = setTimeout(grow, HOLD_EVERY_MS);
    }, HOLD_AFTER_MS);
  }

  // Let go: a hold that grew sends where it landed; one that did not is left to the click.
  function endHold(send) {
    const hold = desk.hold;
    if (!hold) return;
    desk.hold = null;
    desk.dragging = '';
    clearTimeout(hold.timer);
    if (hold.steps === 0) return;
    desk.holdEndedAt = now();
    if (send) sendMove(hold.id, holdValue(hold), current(hold.id).held);
    else render();
  }

  function stepClick(id, dir) {
    if (now() - desk.holdEndedAt < HOLD_CLICK_MS) return;
    if (refuseWaiting(id)) return;
    const c = current(id);
    sendMove(id, c.ms + dir * STEP, c.held);
  }

  function stepButton(id, dir, off) {
    const btn = h('button', { class: 'btn small desk-step', type: 'button', text: dir > 0 ? '+25' : '−25',
      title: TEXT.stepTip, 'aria-disabled': off ? 'true' : null });
    btn.addEventListener('pointerdown', (e) => {
      if (e.button === 0) startHold(id, dir, btn);
    });
    btn.addEventListener('pointerleave', () => endHold(false));
    btn.addEventListener('pointercancel', () => endHold(false));
    btn.addEventListener('click', () => stepClick(id, dir));
    return btn;
  }

  // ---- the chips ----

  function offerChip(id, tune, why) {
    const offer = told.offers.get(id);
    if (offer == null || tune.held || offer === tune.ms) return null;
    return h('button', { class: 'btn small desk-offer', type: 'button', text: fill(TEXT.offer, { ms: offer }),
      onclick: () => {
        const o = told.offers.get(id);
        const t = tuneOf(id);
        if (o == null || t.held || why) {
          if (why) refuseWaiting(id);
          return;
        }
        log('🎛 desk: ' + nameOf(id) + ' set where the rounds hear it (' + o + ' ms, was ' + t.ms + ')');
        sendMove(id, o, false, { exact: true });
      } });
  }

  function togetherChip(id, tune, why) {
    const mark = told.together.get(id);
    if (mark == null || id === ownId() || tune.held || Math.abs(mark - tune.ms) < TOGETHER_MIN_MS) return null;
    const offer = told.offers.get(id);
    if (offer != null && Math.abs(mark - offer) < TOGETHER_MIN_MS) return null;
    return h('button', { class: 'btn small desk-together', type: 'button', text: w('DESK_TOGETHER_PC', { ms: mark }),
      title: w('DESK_TOGETHER_TIP_PC'),
      onclick: () => {
        if (refuseWaiting(id)) return;
        log('🎯 desk: ' + nameOf(id) + ' put back where it last played together (' + mark + ' ms, was ' + tuneOf(id).ms + ')');
        sendMove(id, mark, false, { exact: true });
      } });
  }

  // ---- drawing ----

  function valueText(id) {
    const why = waitWhy(id);
    if (why === 'rest') return TEXT.resting;
    if (why === 'quiet') return TEXT.quiet;
    const hold = desk.hold && desk.hold.id === id ? desk.hold : null;
    return signedMs(hold ? holdValue(hold) : current(id).ms);
  }

  function row(m) {
    const id = m.id;
    const mine = id === ownId();
    const tune = tuneOf(id);
    const c = current(id);
    const why = waitWhy(id);
    const off = why ? 'true' : null;
    const fine = mine ? num(S.party.fine, 0) : told.fines.get(id) || 0;
    const value = h('span', { class: 'desk-value' + (c.held ? ' held' : ''), text: valueText(id) });
    const slider = h('input', { class: 'desk-slider', type: 'range', min: String(-SPAN), max: String(SPAN), step: '5',
      value: String(c.ms), 'aria-label': displayName(m), 'aria-disabled': off });
    slider.value = String(c.ms);
    slider.addEventListener('pointerdown', (e) => sliderDown(id, e, slider));
    slider.addEventListener('keydown', () => { desk.tap = null; });
    slider.addEventListener('input', () => sliderInput(id, slider));
    slider.addEventListener('change', () => sliderChange(id, slider));
    const rec = desk.undo.get(id);
    const undoOn = !!rec && now() - rec.at < UNDO_KEEP_MS;
    const badge = catchingUp(id)
      ? h('span', { class: 'desk-badge', text: TEXT.badge, title: TEXT.badgeTip + '\n' + TEXT.cuBody })
      : null;
    const el = h('div', { class: 'desk-row' + (why ? ' waits' : ''), 'data-id': id },
      h('div', { class: 'desk-line' },
        h('span', { class: 'desk-name', text: (m.out ? '🔇 ' : '') + (mine ? TEXT.thisPc : displayName(m)) }),
        fine ? h('span', { class: 'desk-fine', text: '🎧 ' + signedMs(fine) }) : null,
        value,
        h('button', { class: 'btn small desk-hold' + (c.held ? ' held' : ''), type: 'button',
          text: c.held ? TEXT.held : TEXT.auto, 'data-alt': c.held ? TEXT.auto : TEXT.held, title: TEXT.holdTip,
          'aria-disabled': off,
          onclick: () => {
            if (refuseWaiting(id)) return;
            const at = desk.rows.get(id);
            const v = at ? Number(at.slider.value) : current(id).ms;
            sendMove(id, v, !current(id).held);
          } }),
        // The undo's place is kept while there is nothing to undo, so the value and the hold do
        // not slide aside when a move brings it.
        undoOn
          ? h('button', { class: 'btn small desk-undo', type: 'button', text: '↶', title: TEXT.undoTip,
            'aria-label': TEXT.undoTip, disabled: !!why, onclick: () => undo(id) })
          : h('span', { class: 'desk-undo-place', 'aria-hidden': 'true' })),
      h('div', { class: 'desk-line desk-move' }, stepButton(id, -1, off), slider, stepButton(id, 1, off)),
      h('div', { class: 'desk-line desk-chips' }, offerChip(id, tune, why), togetherChip(id, tune, why), badge),
      questionBox(id));
    desk.rows.set(id, { value, slider });
    return el;
  }

  function ensureBox() {
    if (desk.box && desk.box.isConnected) return desk.box;
    const slot = document.getElementById('desk');
    if (!slot) return null;
    desk.box = slot;
    desk.box.classList.add('card', 'tune-desk');
    return desk.box;
  }

  // While a finger is on a row only the other rows' numbers change, so a drag is never broken.
  function renderInPlace() {
    for (const [id, r] of desk.rows) {
      if (id === desk.dragging) continue;
      r.value.textContent = valueText(id);
      r.slider.value = String(current(id).ms);
    }
  }

  function render() {
    const box = ensureBox();
    if (!box) return;
    if (!shown()) {
      box.hidden = true;
      box.replaceChildren();
      desk.rows.clear();
      desk.question = null;
      return;
    }
    if (desk.dragging) {
      renderInPlace();
      return;
    }
    box.hidden = false;
    desk.rows.clear();
    const list = members().filter((m) => m.id);
    // A question whose device left goes with it: it must not hold the keys from an empty place.
    if (desk.question && !list.some((m) => m.id === desk.question.move.id)) desk.question = null;
    const focused = document.activeElement;
    const refocus = focused && box.contains(focused) && focused.closest('.desk-q') ? focused.className : '';
    box.replaceChildren(
      h('h3', { class: 'desk-title', text: TEXT.title }),
      h('p', { class: 'desk-sub tip', text: TEXT.sub }),
      ...list.map(row));
    if (refocus) box.querySelector('.desk-q [class="' + refocus + '"]')?.focus();
  }

  // ---- what the native side tells ----

  // A table of id -> ms from outside: at most 64 ids, values within the span, rounded.
  function readMarks(o) {
    const out = new Map();
    if (!o || typeof o !== 'object' || Array.isArray(o)) return out;
    for (const [id, v] of Object.entries(o)) {
      if (out.size >= MARKS_MAX) break;
      if (id && inSpan(v)) out.set(id, Math.round(v));
    }
    return out;
  }

  function readTunes(t) {
    if (!t || typeof t !== 'object' || Array.isArray(t)) return;
    const tunes = new Map();
    for (const [id, pair] of Object.entries(t)) {
      if (!id || !Array.isArray(pair) || !inSpan(pair[0])) continue;
      tunes.set(id, { ms: Math.round(pair[0]), held: pair[1] === 1 });
    }
    told.tunes = tunes;
    const own = tunes.get(ownId());
    if (own) told.ownHeld = own.held;
    // An echo of what this desk sent ends the wait for it.
    for (const [id, s] of desk.sent) {
      const echo = tunes.get(id);
      if (echo && echo.ms === s.ms && echo.held === s.lk) desk.sent.delete(id);
    }
  }

  function readVerdicts(v) {
    let list = null;
    try {
      const parsed = typeof v === 'string' ? JSON.parse(v) : v;
      list = Array.isArray(parsed) ? parsed : parsed && Array.isArray(parsed.v) ? parsed.v : null;
    } catch (e) {
      list = null;
    }
    if (!list) return;
    const verdicts = new Map();
    for (const e of list) {
      if (!e || typeof e !== 'object' || typeof e.id !== 'string' || !e.id) continue;
      verdicts.set(e.id, { lv: Number.isInteger(e.lv) ? e.lv : -1, cu: e.cu === 1 });
    }
    told.verdicts = verdicts;
    // A device that stopped catching up asks again the next time it does.
    for (const id of [...desk.cuAnswered]) if (!catchingUp(id)) desk.cuAnswered.delete(id);
  }

  // The party was left: nothing of the desk carries into the next one.
  function forgetParty() {
    endHold(false);
    desk.undo.clear();
    desk.sent.clear();
    desk.tap = null;
    desk.dragging = '';
    desk.question = null;
    desk.refAnswered = false;
    desk.cuAnswered.clear();
    told.ref = '';
  }

  b.on('tunes', (o) => {
    readTunes(o.t);
    if (o.f !== undefined) told.fines = readMarks(o.f);
    if (o.p !== undefined) told.offers = readMarks(o.p);
    render();
  });
  b.on('deskProps', (o) => {
    told.offers = readMarks(o.p);
    render();
  });
  b.on('deskTogether', (o) => {
    told.together = readMarks(o.g);
    render();
  });
  b.on('deskRef', (o) => {
    told.ref = typeof o.id === 'string' ? cutUnits(o.id, 64) : '';
    render();
  });
  b.on('desync', (o) => {
    readVerdicts(o.v);
    render();
  });
  // The host moved a device itself: one tap on ↶ puts it back.
  b.on('deskAuto', (o) => {
    if (typeof o.id !== 'string' || !o.id || typeof o.was !== 'number' || !Number.isFinite(o.was)) return;
    desk.undo.set(o.id, { was: clamp(Math.round(o.was), -SPAN, SPAN), held: false, at: now() });
    render();
  });
  b.on('party', (o) => {
    if (!inParty()) forgetParty();
    if (o.tunes !== undefined) readTunes(o.tunes);
    if (o.fines && typeof o.fines === 'object') told.fines = readMarks(o.fines);
    told.ownHeld = o.tuneLocked === true;
    render();
  });
  b.on('nudge', () => render());

  window.addEventListener('pointermove', pointerMoved, true);
  window.addEventListener('pointerup', pointerUp, true);

  b.section('desk', {
    render,
    applyStrings: render,
    questionUp: () => !!desk.question && shown(),
    closeQuestion,
    // Undo records go once 3 minutes old.
    tick(t) {
      let dropped = false;
      for (const [id, rec] of desk.undo) {
        if (t - rec.at >= UNDO_KEEP_MS) {
          desk.undo.delete(id);
          dropped = true;
        }
      }
      if (dropped) render();
    },
  });
})();
