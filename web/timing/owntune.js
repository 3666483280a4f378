// This PC's own timing in the sync panel: the stepper that tunes it by hand, the hold, the reset
// and the way back to how it sounded; and the ear card's 5 ms clicks. The native side owns the
// values; this only shows what it was told and sends what the person pressed.
'use strict';

(function ownTuneSection() {
  const b = window.brox;
  const S = b.state;
  const TUNE_MAX = 800;
  const FINE_MAX = 20;
  const REPEAT_AFTER_MS = 450;
  const REPEAT_EVERY_MS = 140;
  const AUTO_HOLD_MS = 1200;

  const own = {
    held: false,
    ear: null, // the value last confirmed by ear, or null
    path: null, // this PC's audio path in ms, or null
    fine: 0,
    status: '', // the key of the status line, worded at each render so it follows the language
    autoHold: null,
    repeat: null,
    box: null,
  };

  function headline(ms) {
    const n = Math.abs(ms);
    if (ms > 0) return b.w('TUNE_EARLIER', { n });
    if (ms < 0) return b.w('TUNE_LATER', { n });
    return b.w('TUNE_BY_WIRE');
  }

  function press(step) {
    S.nudge = clamp(Math.round(S.nudge + step), -TUNE_MAX, TUNE_MAX);
    b.send({ m: 'tune', ms: S.nudge, byHand: true });
    clearTimeout(own.autoHold);
    // Once the finger settles on a value with music playing, the auto-tuner is kept away.
    own.autoHold = setTimeout(() => {
      own.autoHold = null;
      if (!hasSong() || own.held) return;
      b.send({ m: 'holdByEar' });
      own.held = true;
      own.status = 'TUNE_HELD';
      render();
    }, AUTO_HOLD_MS);
    render();
  }

  function stopRepeat() {
    clearTimeout(own.repeat);
    clearInterval(own.repeat);
    own.repeat = null;
  }

  // A ±20 button: one step on the press, then a step every 140 ms while it is held down.
  function bigStep(label, step) {
    return h('button', {
      class: 'btn tune-step', type: 'button', text: label,
      onpointerdown: (e) => {
        e.preventDefault();
        stopRepeat();
        press(step);
        own.repeat = setTimeout(() => {
          own.repeat = setInterval(() => press(step), REPEAT_EVERY_MS);
        }, REPEAT_AFTER_MS);
      },
      onpointerup: stopRepeat,
      onpointerleave: stopRepeat,
      onpointercancel: stopRepeat,
      // Keyboard presses arrive as clicks without a pointer.
      onclick: (e) => { if (e.detail === 0) press(step); },
    });
  }

  function setFine(v) {
    if (Math.abs(v) > FINE_MAX) {
      b.toast(b.w('EAR_AS_FAR'));
      return;
    }
    own.fine = clamp(Math.round(v / 5) * 5, -FINE_MAX, FINE_MAX);
    b.rx({ m: 'fine', ms: own.fine }); // the stage frame takes it at once
    b.send({ m: 'fine', ms: own.fine });
  }

  const earChip = (n) => h('button', { class: 'btn ear-chip', type: 'button',
    text: b.w('EAR_BACK', { n }), onclick: () => setFine(0) });

  function earCard() {
    if (!withOthers()) return null;
    return h('div', { class: 'ear-card' },
      h('h3', { text: b.w('EAR_T') }),
      h('p', { class: 'sheet-text', text: b.w('EAR_BODY') }),
      h('div', { class: 'sheet-buttons' },
        h('button', { class: 'btn ear-slow', type: 'button', text: b.w('EAR_SLOW'), onclick: () => setFine(own.fine - 5) }),
        h('button', { class: 'btn ear-catch', type: 'button', text: b.w('EAR_CATCH'), onclick: () => setFine(own.fine + 5) })),
      own.fine !== 0 ? room(earChip(own.fine)) : room(null, earChip(-FINE_MAX)));
  }

  // What comes and goes in this PC's timing keeps its room: a place as tall as the tallest of
  // what it may hold shows `shown` (or nothing) over invisible copies of the rest, so a line
  // that a press brings, or that the native side's answer brings, never slides a button below
  // it away from the pointer.
  function room(shown, ...shapes) {
    return h('div', { class: 'tune-room' }, shown, ...shapes.map(ghost));
  }

  // An invisible copy that only takes up room: out of reach of the pointer, the keyboard and
  // screen readers, and keeping only the classes that give it its shape, so nothing finds it by
  // the name of what it copies.
  const SHAPE_CLASSES = ['btn', 'sheet-text'];
  function ghost(el) {
    for (const e of [el, ...el.querySelectorAll('*')]) {
      e.className = [...e.classList].filter((c) => SHAPE_CLASSES.includes(c)).join(' ');
      e.removeAttribute('role');
    }
    el.classList.add('tune-ghost');
    el.setAttribute('aria-hidden', 'true');
    el.inert = true;
    return el;
  }

  const statusLine = (key) => h('p', { class: 'sheet-text tune-status', role: 'status', text: b.w(key) });

  // While held: the held line, why it matters and the way out. After the automatic hold the held
  // line is itself the answer to the presses, so it is the status line then and is said once.
  function heldBlock() {
    const line = own.status === 'TUNE_HELD'
      ? h('span', { class: 'tune-status', role: 'status', text: b.w('TUNE_HELD') })
      : b.w('TUNE_HELD');
    return h('div', { class: 'tune-held' },
      h('p', { class: 'sheet-text' }, '🔒 ', line),
      h('p', { class: 'sheet-text', text: b.w('TUNE_HELD_WHY') }),
      h('button', { class: 'btn tune-release', type: 'button', text: b.w('TUNE_RELEASE'), onclick: () => {
        b.send({ m: 'lockTune', on: false });
        own.held = false;
        own.status = '';
        render();
      } }));
  }

  const playsOn = () => h('p', { class: 'sheet-text tune-hint', text: b.w('TUNE_PLAYS_ON') });

  const pathLines = (n) => h('div', { class: 'tune-path-lines' },
    h('p', { class: 'sheet-text tune-path', text: b.w('TUNE_PATH', { n }) }),
    h('p', { class: 'sheet-text tune-hint', text: b.w('TUNE_PATH_HINT') }));

  const putBack = (n) => twoLineButton('tune-putback', b.w('TUNE_PUTBACK'), b.w('TUNE_PUTBACK_SUB', { n }),
    () => b.send({ m: 'restoreByEar' }));

  // The statuses that take a line of their own under the buttons; the automatic hold's is the
  // held line.
  const OWN_LINE_STATUSES = ['TUNE_NO_SONG', 'DESK_HOLD_TIP'];

  function timing() {
    return [
      h('h3', { text: b.w('TUNE_T') }),
      // Its words change with every press; the stepper under it stays put all the same.
      room(h('p', { class: 'sheet-text tune-head', text: headline(S.nudge) }),
        ...[TUNE_MAX, 0, -TUNE_MAX].map((ms) => h('p', { class: 'sheet-text', text: headline(ms) }))),
      h('div', { class: 'tune-stepper' },
        bigStep('⏪ −20', -20),
        h('button', { class: 'btn tune-step', type: 'button', text: '−5', onclick: () => press(-5) }),
        h('span', { class: 'tune-value' + (own.held ? ' held' : ''), text: signedMs(S.nudge) }),
        h('button', { class: 'btn tune-step', type: 'button', text: '+5', onclick: () => press(5) }),
        bigStep('+20 ⏩', 20)),
      h('p', { class: 'sheet-text tune-hint', text: b.w('TUNE_PLUS_HINT') }),
      h('button', { class: 'btn tune-right', type: 'button', text: b.w('TUNE_RIGHT'), onclick: () => {
        if (!hasSong()) {
          own.status = 'TUNE_NO_SONG';
        } else {
          b.send({ m: 'holdByEar' });
          own.held = true;
          own.status = 'DESK_HOLD_TIP';
        }
        render();
      } }),
      h('button', { class: 'btn tune-reset', type: 'button', text: b.w('TUNE_RESET'), onclick: () => {
        clearTimeout(own.autoHold);
        S.nudge = 0;
        b.send({ m: 'tune', ms: 0, byHand: true });
        b.send({ m: 'lockTune', on: false });
        own.held = false;
        own.status = '';
        render();
      } }),
      room(OWN_LINE_STATUSES.includes(own.status) ? statusLine(own.status) : null,
        ...OWN_LINE_STATUSES.map(statusLine)),
      own.held ? room(heldBlock(), playsOn()) : room(playsOn(), heldBlock()),
      own.path != null ? room(pathLines(own.path)) : room(null, pathLines(0)),
      own.ear != null ? room(putBack(own.ear)) : room(null, putBack(0)),
    ];
  }

  function render() {
    if (!own.box || !own.box.isConnected) return;
    own.box.replaceChildren(...timing(), earCard() || '');
  }

  // The sync panel is built by the frame; this section joins it whenever it opens. Only the
  // sheets coming and going are watched, not every change on the page.
  new MutationObserver(() => {
    const rows = document.querySelector('.sheet .sync-rows');
    if (!rows || (own.box && own.box.isConnected)) return;
    own.box = h('div', { class: 'own-timing' });
    rows.after(own.box);
    render();
  }).observe(document.getElementById('sheets'), { childList: true });

  b.section('ownTune', { applyStrings: render });
  b.on('nudge', () => render());
  b.on('ear', (o) => {
    if (typeof o.ms === 'number' && Number.isFinite(o.ms)) own.ear = o.ms;
    own.held = o.locked === true || own.held;
    render();
  });
  b.on('audioPath', (o) => {
    own.path = typeof o.ms === 'number' && Number.isFinite(o.ms) ? o.ms : null;
    render();
  });
  b.on('fine', (o) => {
    own.fine = typeof o.ms === 'number' && Number.isFinite(o.ms) ? clamp(o.ms, -FINE_MAX, FINE_MAX) : 0;
    render();
  });
  b.on('party', (o) => {
    if (typeof o.tuneLocked === 'boolean') own.held = o.tuneLocked;
    render();
  });
})();
