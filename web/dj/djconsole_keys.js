// The console's other ways in beside the mouse: the computer keyboard (by where a key sits, with
// its printed map), MIDI controllers bound control by control by learn (the native side opens the
// inputs and keeps the map), the seven-stop tour and the guide's layer. Every key and note drives
// a registered control through the kernel's press, so it is greyed and refused exactly as a
// click is. Plugs into the kernel of djconsole.js.
//
// Native words are bounded field by field: at most 512 events a word, 16 inputs, a map of 512
// keys and 16384 characters; a burst on a control that reaches the party counts once.
'use strict';

(function djConsoleKeys(root) {
  const api = root.BroxDJC;
  if (!api || !api.k) return;
  const K = api.k;
  const C = K.C;
  const { isNum, clamp, cut, now, h, w } = K;

  const STOPS = 7;
  const MAP_MAX = 16384;
  const MAP_KEYS = 512;
  const EVENTS_MAX = 512;
  const INPUTS_MAX = 16;
  const SWALLOW_MS = 150;
  const COLLECT_MS = 300;
  // What a knob sent while it is learnt: the first values tell its kind, and a controller that
  // never pauses must not grow the list without end.
  const COLLECT_MAX = 64;
  const KINDS = ['b', 'a', 'a14', 'r1', 'r40'];
  const MAP_KEY = /^(?:[nc]\d{1,2}:\d{1,3}|p\d{1,2})$/;
  const CTL_ID = /^[A-Za-z0-9.@]{1,48}$/;

  // ---- the key map, by where a key sits ----

  const DECK_CODES = {
    A: { cue: 'KeyZ', play: 'KeyX', sync: 'KeyC', censor: 'KeyV', tempo: ['KeyA', 'KeyS'], bend: ['KeyD', 'KeyF'],
      pads: ['Digit1', 'Digit2', 'Digit3', 'Digit4', 'KeyQ', 'KeyW', 'KeyE', 'KeyR'], mode: 'KeyG', loop: 'KeyT' },
    B: { cue: 'KeyM', play: 'Comma', sync: 'Period', censor: 'Slash', tempo: ['KeyJ', 'KeyK'], bend: ['KeyL', 'Semicolon'],
      pads: ['Digit7', 'Digit8', 'Digit9', 'Digit0', 'KeyU', 'KeyI', 'KeyO', 'KeyP'], mode: 'KeyH', loop: 'KeyY' },
  };
  // code → {id, step} (a step key), {id} (a press key), {mode: deck}, {lib: step} or {help}.
  const KEYMAP = new Map();
  for (const d of K.DECKS) {
    const k = DECK_CODES[d];
    for (const n of ['cue', 'play', 'sync', 'censor', 'loop']) KEYMAP.set(k[n], { id: d + '.' + n });
    KEYMAP.set(k.tempo[0], { id: d + '.tempo', step: -1 });
    KEYMAP.set(k.tempo[1], { id: d + '.tempo', step: 1 });
    KEYMAP.set(k.bend[0], { id: d + '.bendDn' });
    KEYMAP.set(k.bend[1], { id: d + '.bendUp' });
    k.pads.forEach((code, i) => KEYMAP.set(code, { id: d + '.pad' + (i + 1) }));
    KEYMAP.set(k.mode, { mode: d });
  }
  KEYMAP.set('ArrowLeft', { id: 'xf', step: -1 });
  KEYMAP.set('ArrowRight', { id: 'xf', step: 1 });
  KEYMAP.set('ArrowUp', { lib: -1 });
  KEYMAP.set('ArrowDown', { lib: 1 });
  KEYMAP.set('KeyN', { id: 'ho' });
  KEYMAP.set('KeyB', { id: 'trGo' });
  KEYMAP.set('BracketLeft', { id: 'fx1.on' });
  KEYMAP.set('BracketRight', { id: 'fx2.on' });
  KEYMAP.set('F1', { help: true });

  // The printed map: columns of rows, each row its keys (a key is a code or a combination) and
  // its words.
  const deckRows = (d) => {
    const k = DECK_CODES[d];
    return [[[k.cue], 'DJC_K_CUE'], [[k.play], 'DJC_K_PLAY'], [[k.sync], 'DJC_K_SYNC'], [[k.censor], 'DJC_K_CENSOR'],
      [k.tempo, 'DJC_K_TEMPO'], [k.bend, 'DJC_K_BEND'], [k.pads, 'DJC_K_PADS'], [[k.mode], 'DJC_K_PADMODE'],
      [[k.loop], 'DJC_K_LOOP'], [[['Shift', k.cue]], 'DJC_K_LOAD']];
  };
  const COLUMNS = [
    [() => w('DJC_DECK', { d: 'A' }), deckRows('A')],
    [() => w('DJC_DECK', { d: 'B' }), deckRows('B')],
    [() => w('DJC_K_MIX'), [[['ArrowLeft', 'ArrowRight'], 'DJC_K_XF'], [['KeyN'], 'DJC_K_HANDOVER'], [['KeyB'], 'DJC_K_TRANS'],
      [['BracketLeft', 'BracketRight'], 'DJC_K_FX'], [['ArrowUp', 'ArrowDown'], 'DJC_K_LIB'], [[['Shift', 'Digit1']], 'DJC_K_CLEAR'],
      [[['Shift', 'KeyA']], 'DJC_K_COARSE']]],
    [() => w('DJC_K_CONSOLE'), [[[['Ctrl', 'KeyF']], 'DJC_K_FIND'], [[['Shift', 'Slash']], 'DJC_K_HELP'], [['F1'], 'DJC_K_HELP'],
      [['Escape'], 'DJC_K_ESC'], [[['Ctrl', 'KeyD']], 'DJC_K_CLOSE'], [['Tab'], 'DJC_K_TAB']]],
  ];

  // Labels: this keyboard's own layout when the system gives it, else the US keyboard's.
  const FIXED = { ArrowLeft: '←', ArrowRight: '→', ArrowUp: '↑', ArrowDown: '↓', Escape: 'Esc', Shift: 'Shift', Ctrl: 'Ctrl',
    Tab: 'Tab', F1: 'F1' };
  const PUNCT = { Comma: ',', Period: '.', Slash: '/', Semicolon: ';', BracketLeft: '[', BracketRight: ']' };
  let layout = null;
  function keyLabel(code) {
    if (FIXED[code]) return FIXED[code];
    let m = '';
    try {
      m = layout ? layout.get(code) : '';
    } catch (e) {
      m = '';
    }
    if (typeof m === 'string' && m) return m.toUpperCase();
    if (/^Key[A-Z]$/.test(code)) return code.slice(3);
    if (/^Digit[0-9]$/.test(code)) return code.slice(5);
    return PUNCT[code] || code;
  }
  try {
    const kb = root.navigator && root.navigator.keyboard;
    if (kb && typeof kb.getLayoutMap === 'function') {
      Promise.resolve(kb.getLayoutMap()).then((map) => {
        if (!map || typeof map.get !== 'function') return;
        layout = map;
        if (C.keysOn) labelKeys();
      }, () => {});
    }
  } catch (e) {
    // Without a layout map the US labels stand.
  }

  // ---- the state ----

  const M = {
    on: false, available: true, why: '', inputs: [], map: {}, target: '', collect: null,
    lastDown: new Map(), swallowed: '', note: '',
  };
  C.midi = M;
  K.midiOn = false;
  K.learning = false;
  const held = new Map(); // code → control id
  const midiHeld = new Set();
  const O = {}; // the overlays' elements

  const ctl = (id) => K.ctl.get(id) || null;
  const isButton = (c) => ['held', 'toggle', 'shot', 'choice'].includes(c.kind);
  const isJog = (c) => /^[AB]\.jog$/.test(c.id);
  const isContinuous = (c) => (c.kind === 'knob' || c.kind === 'fader') && !isJog(c);
  function countRec(name) {
    K.rec[name] = (K.rec[name] || 0) + 1;
  }

  // ---- driving a control, as a click, a key or a note does ----

  function ctlDown(c, ev) {
    const e = ev || { shiftKey: false };
    if (c.kind === 'held') {
      if (!K.press(c, () => c.down(e))) return false;
      K.setClass(c.el, 'held', true);
      return true;
    }
    if (c.kind === 'choice') return K.press(c, () => c.group.set(c.value));
    if (typeof c.act === 'function') return K.press(c, () => c.act(e));
    return false;
  }
  function ctlUp(c) {
    if (c.kind !== 'held') return;
    K.setClass(c.el, 'held', false);
    if (typeof c.up === 'function') K.acting_(c.id, () => c.up());
    K.dirty();
  }
  const stepOf = (c) => (isNum(c.step) ? c.step : (c.max - c.min) / 50);
  // A step: the tempo moves by 0.1 % whatever its range; every other slider by its own step.
  function nudge(c, n) {
    if (typeof c.nudge === 'function') {
      K.press(c, () => c.nudge(n));
      return;
    }
    if (/^[AB]\.tempo$/.test(c.id)) {
      const d = c.id[0];
      K.press(c, () => K.call('setTempo', d, C.decks[d].tempo + n * 0.1));
      return;
    }
    if (typeof c.put === 'function' && typeof c.get === 'function') c.put(c.get() + n * stepOf(c));
  }
  function setFraction(c, f) {
    if (typeof c.put === 'function') c.put(c.min + clamp(f, 0, 1) * (c.max - c.min));
  }

  // Every key's and note's hold let go (a lost focus, an overlay, a rebuild, the close).
  K.keysLetGo = () => {
    const ids = new Set([...held.values(), ...midiHeld]);
    held.clear();
    midiHeld.clear();
    for (const id of ids) {
      const c = ctl(id);
      if (c) ctlUp(c);
    }
  };

  // ---- a key-down ----

  const isTyping = (el) => !!el && ((el.tagName === 'INPUT' && el.type !== 'range') || el.tagName === 'TEXTAREA'
    || el.tagName === 'SELECT' || el.isContentEditable === true);
  const inConsole = (el) => !!(el && C.root && C.root.contains(el));
  const ARROWS = new Set(['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End']);

  K.keyDown = (ev) => {
    const code = typeof ev.code === 'string' ? ev.code : '';
    const key = typeof ev.key === 'string' ? ev.key : '';
    const act = document.activeElement;
    const typing = isTyping(act);
    const sys = ev.ctrlKey || ev.metaKey;
    if (key === 'Escape' || code === 'Escape') {
      ev.preventDefault();
      if (typing && inConsole(act)) {
        act.blur();
        focus(C.root);
      } else if (C.guide) guideClose();
      else if (C.tour >= 0) tourEnd('esc');
      else if (C.keysOn) keysClose();
      else if (K.learning) learnSet(false);
      else if (C.midiPanel) panelClose();
      else api.close('Esc');
      K.dirty();
      return;
    }
    if (sys && !ev.altKey && (code === 'KeyD' || key.toLowerCase() === 'd')) {
      ev.preventDefault();
      api.close('Ctrl+D');
      return;
    }
    if (sys && !ev.altKey && (code === 'KeyF' || key.toLowerCase() === 'f')) {
      ev.preventDefault();
      const s = C.root && C.root.querySelector('.djc-search');
      if (s) {
        focus(s);
        s.select();
      }
      return;
    }
    if (key === 'Tab' && !sys && !ev.altKey) {
      tabTrap(ev);
      return;
    }
    if (sys || ev.altKey) return;
    if (C.guide) return;
    if (C.tour >= 0) {
      tourKey(ev, key);
      return;
    }
    if (typing) return;
    if (C.keysOn) {
      if (code === 'F1' || (ev.shiftKey && code === 'Slash')) {
        ev.preventDefault();
        keysClose();
      }
      return;
    }
    if (ARROWS.has(key) && inConsole(act) && act.closest('[role="slider"], [role="radiogroup"], [role="radio"]')) return;
    if (ev.shiftKey && (code === 'KeyZ' || code === 'KeyM')) {
      ev.preventDefault();
      if (ev.repeat) return;
      loadPick(code === 'KeyZ' ? 'A' : 'B');
      countRec('keys');
      return;
    }
    if (ev.shiftKey && code === 'Slash') {
      ev.preventDefault();
      if (!ev.repeat) keysOpen();
      return;
    }
    const m = KEYMAP.get(code);
    if (!m) return;
    ev.preventDefault();
    if (!ev.repeat) countRec('keys');
    if (m.mode) {
      if (!ev.repeat) modeNext(m.mode, ev.shiftKey ? -1 : 1);
      return;
    }
    if (m.lib) {
      K.call('libMove', m.lib);
      return;
    }
    if (m.help) {
      if (!ev.repeat) keysOpen();
      return;
    }
    const c = ctl(m.id);
    if (!c) return;
    if (m.step) {
      const n = m.step * (ev.shiftKey ? (m.id === 'xf' ? 5 : 10) : 1);
      nudge(c, n);
      return;
    }
    if (ev.repeat) return;
    // Only a held button that took the press is let go by the key's release (a pick in learn,
    // a refusal or a toggle has nothing to let go).
    if (ctlDown(c, ev) && c.kind === 'held') held.set(code, c.id);
  };

  K.keyUp = (ev) => {
    const code = ev && typeof ev.code === 'string' ? ev.code : '';
    const id = held.get(code);
    if (!id) return;
    held.delete(code);
    const c = ctl(id);
    if (c) ctlUp(c);
  };

  // The library owns its selection and the refusal when there is none.
  function loadPick(d) {
    K.call('loadPick', d);
  }

  function modeNext(d, dir) {
    const modes = ['hotcue', 'roll', 'jump', 'sampler', 'loop'];
    const i = Math.max(0, modes.indexOf(C.decks[d].padMode));
    const c = ctl(d + '.mode.' + modes[(i + dir + modes.length) % modes.length]);
    if (c) ctlDown(c);
  }

  function focus(el) {
    if (!el || typeof el.focus !== 'function') return;
    try {
      el.focus();
    } catch (e) {
      // An element that takes no focus leaves it where it was.
    }
  }

  // ---- Tab inside the top layer ----

  const FOCUSABLE = 'button, input, select, textarea, [tabindex]';
  function focusables(layer, leaveOut) {
    return [...layer.querySelectorAll(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && !el.disabled
      && !el.closest('[hidden]') && el.getClientRects().length > 0 && !leaveOut.some((o) => o && o.contains(el)));
  }
  function tabTrap(ev) {
    if (!C.root) return;
    const act = document.activeElement;
    let layer = C.root;
    let leaveOut = [O.keys, O.midi, O.tour, O.guide];
    if (C.guide && O.guide) [layer, leaveOut] = [O.guide, []];
    else if (C.tour >= 0 && O.tourCard) [layer, leaveOut] = [O.tourCard, []];
    else if (C.keysOn && O.keys) [layer, leaveOut] = [O.keys, []];
    else if (C.midiPanel && O.midi && O.midi.contains(act)) [layer, leaveOut] = [O.midi, []];
    else if (C.midiPanel) leaveOut = [O.keys, O.tour, O.guide];
    const list = focusables(layer, leaveOut);
    if (!list.length) {
      ev.preventDefault();
      return;
    }
    const i = list.indexOf(act);
    if (ev.shiftKey && i <= 0) {
      ev.preventDefault();
      focus(list[list.length - 1]);
    } else if (!ev.shiftKey && (i < 0 || i === list.length - 1)) {
      ev.preventDefault();
      focus(list[0]);
    }
  }

  // ---- the overlays ----

  K.buildOverlays = () => {
    const dim = (cls, card, onOut) => {
      const el = h('div', { class: 'djk-layer ' + cls, hidden: true }, [card]);
      el.addEventListener('pointerdown', (ev) => {
        if (ev.target === el) onOut();
      });
      return el;
    };
    // The keyboard map.
    const keysTitle = h('h3', { id: 'djkKeysTitle', text: '⌨ ' + w('DJC_KEYS_TITLE') });
    const how = h('div', { class: 'djk-how' }, [h('h4', { text: w('DJC_HOW_TITLE') }),
      h('ul', {}, [1, 2, 3, 4, 5].map((n) => h('li', { text: w('DJC_HOW_' + n) }))), h('p', { text: '📖 ' + w('DJC_HOW_GUIDE') })]);
    const cols = h('div', { class: 'djk-cols' }, COLUMNS.map(([title, rows]) => h('div', { class: 'djk-col' }, [
      h('h4', { text: title() }),
      ...rows.map(([keys, words]) => h('div', { class: 'djk-row' }, [h('span', { class: 'djk-keys' }, keys.map((k) => {
        const parts = Array.isArray(k) ? k : [k];
        const combo = h('span', { class: 'djk-combo' });
        parts.forEach((code, i) => {
          if (i) combo.append('+');
          combo.append(h('kbd', { 'data-code': code }));
        });
        return combo;
      })), h('span', { class: 'djk-words', text: w(words) })])),
    ])));
    const keysCard = h('div', { class: 'djk-card djk-keyscard', tabindex: -1 }, [keysTitle, how, cols,
      h('p', { class: 'djk-note', text: w('DJC_K_NOTE') }),
      K.button('helpClose', { label: w('CLOSE'), tip: w('CLOSE'), act: keysClose }).el]);
    O.keysCard = keysCard;
    O.keys = dim('djk-keys-layer', keysCard, keysClose);
    O.keys.setAttribute('role', 'dialog');
    O.keys.setAttribute('aria-modal', 'true');
    O.keys.setAttribute('aria-labelledby', 'djkKeysTitle');

    // The MIDI panel.
    O.inputs = h('p', { class: 'djk-inputs' });
    O.status = h('p', { class: 'djk-status', role: 'status', 'aria-live': 'polite' });
    const onBtn = K.button('midiOn', { toggle: true, label: () => w(M.on ? 'DJC_MIDI_ON' : 'DJC_MIDI_OFF'), pressed: () => M.on,
      tip: () => w(M.on ? 'DJC_MIDI_ON' : 'DJC_MIDI_OFF'), act: () => K.midiToggle() });
    const learnBtn = K.button('midiLearn', { toggle: true, label: w('DJC_MIDI_LEARN'), tip: w('DJC_MIDI_LEARN_HINT'),
      pressed: () => K.learning, grey: () => (M.on ? null : w('DJC_MIDI_NEED_ON')), act: () => learnSet(!K.learning) });
    const clearBtn = K.button('midiClear', { label: w('DJC_MIDI_CLEAR'), tip: w('DJC_MIDI_CLEAR'),
      grey: () => (Object.keys(M.map).length ? null : w('DJC_MIDI_NOTHING')), act: () => K.midiClear() });
    O.midi = h('div', { class: 'djk-midi', role: 'dialog', 'aria-labelledby': 'djkMidiTitle', hidden: true }, [
      h('h3', { id: 'djkMidiTitle', text: '🎹 ' + w('DJC_MIDI_TITLE') }), h('p', { class: 'djk-sub', text: w('DJC_MIDI_SUB') }),
      h('div', { class: 'djk-btns' }, [onBtn.el, learnBtn.el]), O.inputs, O.status,
      h('div', { class: 'djk-btns' }, [clearBtn.el,
        K.button('midiClose', { label: w('CLOSE'), tip: w('CLOSE'), act: panelClose }).el])]);

    // The tour: its ring and its card.
    O.ring = h('div', { class: 'djk-ring', hidden: true, 'aria-hidden': 'true' });
    O.tourCount = h('span', { class: 'djk-count' });
    O.tourText = h('p', { class: 'djk-say', 'aria-live': 'polite' });
    O.tourMore = h('p', { class: 'djk-more' });
    O.tourNext = K.button('tourNext', { label: () => w(C.tour >= STOPS ? 'TOUR_GO' : 'TOUR_NEXT'), act: () => K.tourStep(1) });
    O.tourBack = K.button('tourBack', { label: w('TOUR_BACK'), act: () => K.tourStep(-1) });
    O.tourCard = h('div', { class: 'djk-card djk-tourcard', role: 'dialog', 'aria-labelledby': 'djkTourTitle' }, [
      h('div', { class: 'djk-tourhead' }, [h('h3', { id: 'djkTourTitle', text: '🧭 ' + w('DJC_TOUR') }), O.tourCount]),
      O.tourText, O.tourMore, h('div', { class: 'djk-btns' }, [
        K.button('tourSkip', { cls: 'quiet', label: w('TOUR_SKIP'), act: () => tourEnd('skip') }).el,
        h('span', { class: 'djc-space' }), O.tourBack.el, O.tourNext.el])]);
    O.tour = h('div', { class: 'djk-tour', hidden: true }, [O.ring, O.tourCard]);

    // The guide's layer; its frame is made at the first opening.
    O.guideCard = h('div', { class: 'djk-card djk-guidecard' }, [h('div', { class: 'djk-guidehead' }, [
      h('h3', { id: 'djkGuideTitle', text: '📖 ' + w('DJC_GUIDE') }),
      K.button('guideClose', { label: '✕', tip: w('CLOSE') + ' (Esc)', name: w('CLOSE'), act: guideClose }).el])]);
    O.frame = null;
    O.guide = dim('djk-guide-layer', O.guideCard, guideClose);
    O.guide.setAttribute('role', 'dialog');
    O.guide.setAttribute('aria-modal', 'true');
    O.guide.setAttribute('aria-labelledby', 'djkGuideTitle');

    hookLearnPresses();
    // A rebuild starts with the tour closed, so its place for the toasts goes with it.
    document.body.classList.remove('djc-tour-low');
    C.overlays = { help: O.keys, midi: O.midi, tour: O.tour, guide: O.guide };
    return [O.keys, O.midi, O.tour, O.guide];
  };

  // While learning, a press anywhere on a control picks it, before the control's own handlers.
  function hookLearnPresses() {
    const el = document.getElementById('djc');
    if (!el || el.djkHooked) return;
    el.djkHooked = true;
    const pick = (ev) => {
      if (!K.learning) return;
      const t = ev.target && ev.target.closest ? ev.target.closest('[data-ctl]') : null;
      if (!t || (O.midi && O.midi.contains(t))) return;
      const id = t.getAttribute('data-ctl');
      if (K.ctl.get(id) && K.ctl.get(id).el === t && !isDoor(id)) {
        ev.preventDefault();
        ev.stopPropagation();
        if (ev.type === 'pointerdown') K.learnPick(id);
      }
    };
    el.addEventListener('pointerdown', pick, true);
    el.addEventListener('click', pick, true);
  }
  const DOORS = ['midi', 'midiOn', 'midiLearn', 'midiClear', 'midiClose', 'keys', 'close', 'helpClose', 'take', 'tour',
    'tourSkip', 'tourBack', 'tourNext', 'guide', 'guideClose'];
  const isDoor = (id) => DOORS.includes(id);

  function labelKeys() {
    if (!O.keys) return;
    for (const kbd of O.keys.querySelectorAll('kbd[data-code]')) K.setText(kbd, keyLabel(kbd.getAttribute('data-code')));
  }

  function keysOpen() {
    if (!C.open || !O.keys) return;
    K.letGo();
    C.keysOn = true;
    labelKeys();
    K.setHidden(O.keys, false);
    focus(O.keysCard);
    K.dirty();
  }
  function keysClose() {
    if (!C.keysOn) return;
    C.keysOn = false;
    K.setHidden(O.keys, true);
    const b = ctl('keys');
    if (C.open && b) focus(b.el);
    K.dirty();
  }
  K.keysToggle = () => (C.keysOn ? keysClose() : keysOpen());

  K.midiPanelToggle = () => {
    if (C.midiPanel) {
      panelClose();
      return;
    }
    K.letGo();
    keysClose();
    C.midiPanel = true;
    K.setHidden(O.midi, false);
    K.dirty();
  };
  function panelClose() {
    C.midiPanel = false;
    if (O.midi) K.setHidden(O.midi, true);
    learnSet(false);
    K.dirty();
  }

  // Everything shut as the console closes.
  K.overlaysShut = () => {
    guideClose();
    K.tourClose('close');
    keysClose();
    learnSet(false);
    C.midiPanel = false;
    if (O.midi) K.setHidden(O.midi, true);
  };

  // ---- MIDI: the switch, the words, the panel ----

  K.midiToggle = () => {
    M.on = !M.on;
    K.midiOn = M.on;
    K.send({ m: 'midiOpen', on: M.on });
    if (!M.on) learnSet(false);
    K.dirty();
  };
  K.midiClear = () => {
    M.map = {};
    K.send({ m: 'midiMap', map: {} });
    K.dirty();
  };
  K.midiNote = (words) => {
    M.note = typeof words === 'string' ? cut(words, 200) : '';
    K.dirty();
  };
  function note(words) {
    K.midiNote(words);
  }

  // A map from the native side: only well-formed entries of its first 512 keys.
  function takeMap(raw) {
    let o = raw;
    if (typeof o === 'string') {
      try {
        o = JSON.parse(o);
      } catch (e) {
        return;
      }
    }
    if (!o || typeof o !== 'object' || Array.isArray(o)) return;
    const out = {};
    for (const key of Object.keys(o).slice(0, MAP_KEYS)) {
      const v = o[key];
      if (!MAP_KEY.test(key) || !v || typeof v !== 'object') continue;
      if (typeof v.c !== 'string' || !CTL_ID.test(v.c) || !KINDS.includes(v.k)) continue;
      out[key] = { c: v.c, k: v.k };
    }
    if (JSON.stringify(out).length > MAP_MAX) return;
    M.map = out;
  }
  K.midiWord = (o) => {
    if ('midiMap' in o && o.midiMap != null) takeMap(o.midiMap);
    if (typeof o.midiOn === 'boolean') {
      M.on = o.midiOn;
      K.midiOn = M.on;
      if (!M.on) learnSet(false);
    }
    if (typeof o.midi === 'boolean') M.available = o.midi;
    K.dirty();
  };
  K.midiRx = (o) => {
    if (o.m === 'midiDevs') {
      M.why = o.why === 'none' || o.why === 'unsupported' ? o.why : '';
      const list = Array.isArray(o.list) ? o.list.filter((x) => x && typeof x === 'object' && !Array.isArray(x)).slice(0, INPUTS_MAX) : [];
      M.inputs = list.map((x) => {
        const name = typeof x.name === 'string' ? cut(x.name, 64) : '';
        return { id: isNum(x.id) ? Math.trunc(x.id) : 0, name: name || 'MIDI', open: x.open === true,
          slot: isNum(x.slot) ? Math.trunc(x.slot) : -1, err: typeof x.err === 'string' ? cut(x.err, 80) : '' };
      });
      K.dirty();
      return;
    }
    if (o.m === 'midi' && Array.isArray(o.ev)) {
      for (const e of o.ev.slice(0, EVENTS_MAX)) {
        if (Array.isArray(e) && e.length >= 4) midiEvent(Number(e[1]), Number(e[2]), Number(e[3]), Number(e[4]));
      }
    }
  };

  // at: the message's time on the native side's clock, when it came with one.
  function midiEvent(s0, a0, b0, at) {
    if (!isNum(s0) || !isNum(a0) || !isNum(b0)) return;
    const status = s0 & 0xff;
    const d1 = a0 & 0x7f;
    const d2 = b0 & 0x7f;
    if (status < 0x80 || status >= 0xf0) return;
    const type = status & 0xf0;
    const ch = status & 0x0f;
    let key;
    if (type === 0x80 || type === 0x90) key = 'n' + ch + ':' + d1;
    else if (type === 0xb0) key = 'c' + ch + ':' + d1;
    else if (type === 0xe0) key = 'p' + ch;
    else return;
    if (K.learning) {
      learnMsg(type, key, d1, d2);
      return;
    }
    if (!C.open) return;
    const entry = Object.prototype.hasOwnProperty.call(M.map, key) ? M.map[key] : null;
    const c = entry ? ctl(entry.c) : null;
    countRec(c ? 'midiMapped' : 'midiNot');
    if (c) drive(c, entry.k, type, d1, d2, at);
  }

  // A press that reaches the party: the live file deck's transport and jumps, and its pads that
  // set or jump the party's place.
  function reachesParty(c) {
    const m = /^([AB])\.(play|cue|jumpBack|jumpFwd|pad[1-8])$/.exec(c.id);
    if (!m) return false;
    const d = m[1];
    if (!K.party || K.party.live !== d || C.decks[d].stream) return false;
    return !m[2].startsWith('pad') || ['hotcue', 'jump'].includes(C.decks[d].padMode);
  }

  function drive(c, kind, type, d1, d2, at) {
    if (kind === 'b') {
      const down = (type === 0x90 && d2 > 0) || (type === 0xb0 && d2 >= 64);
      if (isJog(c)) {
        K.call('jogTouch', c.id[0], down);
        return;
      }
      if (reachesParty(c)) {
        if (down) {
          // A bounce is measured in the controller's time: the time the page hears a note
          // stretches with the page's own stalls, such as the one the party's pause brings.
          const t = isNum(at) ? at : now();
          const last = M.lastDown.get(c.id);
          if (last !== undefined && t - last >= 0 && t - last < SWALLOW_MS) {
            M.swallowed = c.id;
            return;
          }
          M.lastDown.set(c.id, t);
        } else if (M.swallowed === c.id) {
          M.swallowed = '';
          return;
        }
      }
      if (down) {
        if (ctlDown(c) && c.kind === 'held') midiHeld.add(c.id);
      } else if (midiHeld.has(c.id)) {
        midiHeld.delete(c.id);
        ctlUp(c);
      }
      return;
    }
    if (kind === 'a') {
      setFraction(c, d2 / 127);
      return;
    }
    if (kind === 'a14') {
      setFraction(c, (d2 * 128 + d1) / 16383);
      return;
    }
    if (kind === 'r40' || kind === 'r1') {
      const delta = kind === 'r40' ? d2 - 64 : d2 < 64 ? d2 : d2 - 128;
      if (delta === 0) return;
      if (isJog(c)) K.call('jogTurn', c.id[0], delta / 128);
      else nudge(c, delta);
    }
  }

  // ---- learn ----

  function forgetCollect() {
    if (M.collect && M.collect.timer) clearTimeout(M.collect.timer);
    M.collect = null;
  }
  function learnSet(on) {
    const v = !!on && M.on;
    if (v === K.learning && !M.target && !M.collect) return;
    K.learning = v;
    M.target = '';
    forgetCollect();
    K.dirty();
  }
  K.learnPick = (id) => {
    if (!K.learning || !ctl(id)) return;
    M.target = id;
    forgetCollect();
    K.dirty();
  };
  // A control's name: its accessible name or its text, then its id.
  function ctlName(id) {
    const c = ctl(id);
    const el = c && c.el;
    const name = el ? cut(String(el.getAttribute('aria-label') || el.textContent || '').trim(), 40) : '';
    return name ? name + ' (' + id + ')' : id;
  }

  function learnMsg(type, key, d1, d2) {
    const c = M.target ? ctl(M.target) : null;
    if (!c) return;
    if (type === 0x80 || (type === 0x90 && d2 === 0)) return;
    if (type === 0x90) {
      if (isButton(c) || isJog(c)) bind(key, c.id, 'b');
      else if (isContinuous(c)) note(w('DJC_MIDI_NEED_KNOB'));
      return;
    }
    if (type === 0xe0) {
      if (isContinuous(c)) bind(key, c.id, 'a14');
      return;
    }
    if (isButton(c)) {
      if (d2 >= 64) bind(key, c.id, 'b');
      return;
    }
    if (isJog(c)) {
      bind(key, c.id, d2 >= 48 && d2 <= 80 ? 'r40' : 'r1');
      return;
    }
    if (!isContinuous(c)) return;
    if (!M.collect || M.collect.key !== key || M.collect.control !== c.id) {
      forgetCollect();
      M.collect = { key, control: c.id, values: [], timer: 0 };
    }
    const col = M.collect;
    if (col.values.length < COLLECT_MAX) col.values.push(d2);
    if (col.timer) clearTimeout(col.timer);
    col.timer = setTimeout(() => {
      if (M.collect !== col) return;
      M.collect = null;
      bind(col.key, col.control, reading(col.values));
    }, COLLECT_MS);
  }

  // What a knob's values say: the same small step again and again is relative, a sweep absolute.
  function reading(vs) {
    if (vs.length === 1) return vs[0] === 1 || vs[0] === 127 ? 'r1' : 'a';
    const same = vs.every((v) => v === vs[0]);
    const v = vs[0];
    if (same && ((v >= 1 && v <= 15) || (v >= 113 && v <= 127))) return 'r1';
    if (same && ((v >= 49 && v <= 63) || (v >= 65 && v <= 79))) return 'r40';
    return 'a';
  }

  function bind(key, id, kind) {
    if (!ctl(id)) return;
    const map = Object.assign({}, M.map, { [key]: { c: id, k: kind } });
    if (JSON.stringify(map).length > MAP_MAX) {
      note(w('DJC_MIDI_FULL'));
      return;
    }
    M.map = map;
    note(w('DJC_MIDI_LEARNED', { c: ctlName(id), m: key }));
    M.target = '';
    forgetCollect();
    K.log('🎹 MIDI learn: ' + key + ' → ' + id + ' (' + kind + ')');
    K.send({ m: 'midiMap', map });
    K.dirty();
  }

  // ---- the tour ----

  const TOUR = [
    ['DJC_HOW_1', '', () => [deckBox(liveOr())]],
    ['DJC_HOW_2', '', () => [deckBox(K.other(liveOr()))]],
    ['DJC_TOUR_LIB', '', () => [C.root && C.root.querySelector('.djc-lib')]],
    ['DJC_TOUR_JOG', '', () => [ctlEl(liveOr() + '.jog')]],
    ['DJC_HOW_3', '', () => [C.root && C.root.querySelector('.djc-xfrow')]],
    ['DJC_HOW_4', '', () => [C.root && C.root.querySelector('.djc-rack')]],
    ['DJC_HOW_5', 'DJC_HOW_GUIDE', () => [ctlEl('tour'), ctlEl('close')]],
  ];
  const liveOr = () => (K.party && (K.party.live === 'A' || K.party.live === 'B') ? K.party.live : 'A');
  const deckBox = (d) => (C.deckEls && C.deckEls[d] ? C.deckEls[d].box : null);
  const ctlEl = (id) => (ctl(id) ? ctl(id).el : null);

  K.tourOpen = (stop) => {
    if (!C.open || !C.built || !O.tour) return;
    keysClose();
    panelClose();
    guideClose();
    K.letGo();
    const was = C.tour;
    C.tour = clamp(Math.round(isNum(stop) ? stop : 1), 1, STOPS);
    K.setHidden(O.tour, false);
    tourPaint();
    if (was < 0) {
      K.log('🧭 the console\'s tour opened');
      focus(O.tourNext.el);
    }
  };
  K.tourStep = (dir) => {
    if (C.tour < 0) return;
    if (dir > 0 && C.tour >= STOPS) {
      tourEnd('done');
      return;
    }
    const s = clamp(C.tour + dir, 1, STOPS);
    if (s === C.tour) return;
    C.tour = s;
    tourPaint();
  };
  function tourEnd(how) {
    if (C.tour < 0) return;
    const stop = C.tour;
    C.tour = -1;
    try {
      root.localStorage.setItem('djc_tour', '1');
    } catch (e) {
      // A storage that cannot be written asks again at the next page.
    }
    if (O.tour) K.setHidden(O.tour, true);
    document.body.classList.remove('djc-tour-low');
    K.log(how === 'done' ? '🧭 the console\'s tour finished' : '🧭 the console\'s tour closed at stop ' + stop + ' of ' + STOPS);
    if (C.open) focus(ctlEl('tour'));
    K.dirty();
  }
  K.tourClose = (how) => tourEnd(typeof how === 'string' ? how : 'skip');
  K.tourMaybe = () => {
    let seen = true;
    try {
      seen = root.localStorage.getItem('djc_tour') === '1';
    } catch (e) {
      seen = true;
    }
    if (!seen) K.tourOpen(1);
  };

  function tourPaint() {
    const [say, more] = TOUR[C.tour - 1];
    K.setText(O.tourCount, C.tour + ' / ' + STOPS);
    K.setText(O.tourText, w(say));
    K.setText(O.tourMore, more ? '📖 ' + w(more) : '');
    K.setHidden(O.tourMore, !more);
    O.tourBack.el.disabled = C.tour <= 1;
    K.paint();
    K.tourPlace();
  }

  // The ring round the stop's parts, inside the console; the card under the parts when they sit
  // in the upper half, else above them, never over the ring.
  K.tourPlace = () => {
    if (C.tour < 0 || !C.root || !O.tourCard) return;
    const R = C.root.getBoundingClientRect();
    const boxes = TOUR[C.tour - 1][2]().filter(Boolean).map((el) => el.getBoundingClientRect())
      .filter((r) => r.width > 0 && r.height > 0);
    const card = O.tourCard;
    const low = (on) => document.body.classList.toggle('djc-tour-low', on);
    if (!boxes.length) {
      K.setHidden(O.ring, true);
      card.style.left = '';
      card.style.top = '';
      card.classList.add('usual');
      low(true);
      return;
    }
    card.classList.remove('usual');
    const x0 = Math.max(2, Math.min(...boxes.map((r) => r.left)) - R.left - 6);
    const y0 = Math.max(2, Math.min(...boxes.map((r) => r.top)) - R.top - 6);
    const x1 = Math.min(R.width - 4, Math.max(...boxes.map((r) => r.right)) - R.left + 6);
    const y1 = Math.min(R.height - 4, Math.max(...boxes.map((r) => r.bottom)) - R.top + 6);
    K.setHidden(O.ring, false);
    Object.assign(O.ring.style, { left: x0 + 'px', top: y0 + 'px', width: Math.max(0, x1 - x0) + 'px', height: Math.max(0, y1 - y0) + 'px' });
    const cw = card.offsetWidth;
    const ch = card.offsetHeight;
    const mid = (y0 + y1) / 2;
    let under = mid < R.height * 0.52;
    const gap = 8;
    const fitsUnder = y1 + gap + ch <= R.height - 4;
    const fitsAbove = y0 - gap - ch >= 2;
    if (under && !fitsUnder && fitsAbove) under = false;
    else if (!under && !fitsAbove && fitsUnder) under = true;
    let top = under ? y1 + gap : y0 - gap - ch;
    let left = clamp((x0 + x1) / 2 - cw / 2, 8, Math.max(8, R.width - cw - 8));
    if (!fitsUnder && !fitsAbove) {
      // Too tall either way: beside the ring, where there is room.
      top = clamp(mid - ch / 2, 2, Math.max(2, R.height - ch - 4));
      left = x1 + gap + cw <= R.width - 4 ? x1 + gap : Math.max(2, x0 - gap - cw);
    }
    card.style.left = Math.round(left) + 'px';
    card.style.top = Math.round(top) + 'px';
    low(under);
  };

  function tourKey(ev, key) {
    if (ev.repeat) {
      if (['ArrowRight', 'ArrowLeft', 'Enter', ' '].includes(key)) ev.preventDefault();
      return;
    }
    const onTourBtn = !!(O.tourCard && O.tourCard.contains(document.activeElement) && document.activeElement.tagName === 'BUTTON');
    if (key === 'ArrowRight' || ((key === 'Enter' || key === ' ') && !onTourBtn)) {
      ev.preventDefault();
      K.tourStep(1);
    } else if (key === 'ArrowLeft') {
      ev.preventDefault();
      K.tourStep(-1);
    }
  }

  // ---- the guide ----

  K.guideOpen = () => {
    if (!C.open || !C.built || !O.guide || C.guide) return;
    tourEnd('guide');
    keysClose();
    panelClose();
    K.letGo();
    if (!O.frame) {
      O.frame = h('iframe', { class: 'djk-guideframe', src: 'djguide.html', sandbox: 'allow-scripts allow-same-origin',
        title: w('DJC_GUIDE') });
      O.guideCard.append(O.frame);
    }
    C.guide = true;
    K.setHidden(O.guide, false);
    K.log('📖 the console\'s guide opened');
    focus(ctlEl('guideClose'));
    K.dirty();
  };
  function guideClose() {
    if (!C.guide) return;
    C.guide = false;
    if (O.guide) K.setHidden(O.guide, true);
    K.log('📖 the console\'s guide closed');
    if (C.open) focus(ctlEl('guide'));
    K.dirty();
  }
  // The guide's own Esc: only from this page's origin and from the guide's frame itself.
  root.addEventListener('message', (ev) => {
    if (!C.guide || !O.frame || ev.data !== 'brox-djguide-close') return;
    if (ev.origin !== root.location.origin || ev.source !== O.frame.contentWindow) return;
    guideClose();
  });

  // ---- painting ----

  function inputsLine() {
    if (!M.on) return '';
    if (M.why === 'unsupported' || !M.available) return w('DJC_MIDI_UNSUPPORTED');
    const parts = [];
    for (const i of M.inputs) {
      if (i.open) parts.push('🎹 ' + i.name);
      else if (i.err) parts.push('⚠ ' + i.name + ' (' + i.err + ')');
    }
    return parts.length ? parts.join(' · ') : w('DJC_MIDI_NONE');
  }
  function statusLine() {
    let s;
    if (K.learning) s = M.target ? w('DJC_MIDI_MOVE', { c: ctlName(M.target) }) : w('DJC_MIDI_LEARN_HINT');
    else s = w('DJC_MIDI_COUNT', { n: Object.keys(M.map).length });
    return M.note ? M.note + ' · ' + s : s;
  }
  let targetEl = null;
  K.paintKeys = () => {
    if (!C.root || !O.midi) return;
    K.setHidden(O.keys, !C.keysOn);
    K.setHidden(O.midi, !C.midiPanel);
    K.setHidden(O.tour, C.tour < 0);
    K.setHidden(O.guide, !C.guide);
    K.setClass(C.root, 'learning', K.learning);
    const t = K.learning && M.target ? ctlEl(M.target) : null;
    if (targetEl !== t) {
      if (targetEl) targetEl.classList.remove('learn-target');
      if (t) t.classList.add('learn-target');
      targetEl = t;
    }
    if (C.midiPanel) {
      K.setText(O.inputs, inputsLine());
      K.setText(O.status, statusLine());
    }
  };
})(window);
