// The page's controller: the frame every feature shares.
//
// The page decides nothing about the party. It shows what the native side tells it (through
// brox.rx) and sends the person's actions back (through send). Each feature keeps its section in
// a script of its own, listed in index.html after this one; it reaches the frame through the
// helpers below (S, send, on, section, w, t, toast, note, openSheet, ...) and registers its
// receivers with on() and its hooks with section(). The boot waits for the document, so every
// section is there by the first render.
'use strict';

// ---------------------------------------------------------------------------------------------
// State

const S = {
  version: '',
  myId: '',
  myName: '',
  device: '',
  nudge: 0,
  partyName: '',
  lockMaster: true,
  onboarded: true,
  tourSeen: 0,
  volume: 100,
  lang: 'en',
  party: null, // the last "party" view, as readParty left it
  state: null, // the last playback state
  clock: null, // {g, off, at}: the native clock and the host offset as last heard, and when
  durMs: 0, // the length of the song `durFor`, as its player measured it
  durFor: '',
  nearby: [],
  scanQuiet: false,
  scanReport: '',
  record: [], // the log view's lines, newest last
  fullscreen: false,
  mics: 0,
  micEnabled: false, // this PC may open its microphone for listening rounds
  wasConnected: false, // the party line was up since this page last was out of a party
};

const RECORD_MAX = 600;
const TOAST_MAX = 3;
const TOAST_MS = 3400;

function role() {
  return S.party ? S.party.role : 0;
}
function inParty() {
  return role() !== 0;
}
function isHost() {
  return role() === 1;
}
// A member whose line has not been welcomed since it joined is joining, not in a party: the
// first screen stays, saying where this PC is joining, until the host's welcome. A line lost
// after a welcome keeps the party screen while it reconnects, and so does a party held off the
// network.
function joining() {
  return role() === 2 && !S.party.connected && !S.wasConnected && !S.party.netHold;
}
function partyScreen() {
  return inParty() && !joining();
}
function ownId() {
  return (S.party && S.party.myId) || S.myId;
}
function isDj() {
  return inParty() && !!S.party.djId && S.party.djId === ownId();
}
// In a party with at least one other device.
function withOthers() {
  return inParty() && Array.isArray(S.party.members) && S.party.members.length >= 2;
}

// ---------------------------------------------------------------------------------------------
// The bridge

// The page host's channel; the substitute bridge serves pages opened by tests.
function post(text) {
  const wv = window.chrome && window.chrome.webview;
  if (wv && typeof wv.postMessage === 'function') wv.postMessage(text);
  else if (typeof window.broxTestBridge === 'function') window.broxTestBridge(text);
}

function send(o) {
  let text;
  try {
    text = JSON.stringify(o);
  } catch (e) {
    return;
  }
  try {
    post(text);
  } catch (e) {
    // A closing window may refuse the post; the page keeps working without it.
  }
}

function logUi(line) {
  send({ m: 'log', ch: 'UI', line: cutUnits(String(line), 300) });
}

const receivers = new Map();

// Adds a receiver for the native messages named `name`; the frame's own come first.
function on(name, fn) {
  if (!receivers.has(name)) receivers.set(name, []);
  receivers.get(name).push(fn);
}

const failedOnce = new Set();

function sayFailure(what, e) {
  if (failedOnce.has(what)) return;
  failedOnce.add(what);
  logUi('⚠ the page\'s ' + what + ' failed: ' + cutUnits(String(e && e.message), 160));
}

function rx(o) {
  if (!o || typeof o !== 'object' || Array.isArray(o)) return;
  const list = receivers.get(o.m);
  if (!list) return;
  for (const fn of list) {
    try {
      fn(o);
    } catch (e) {
      // One failing section must not keep the others from the message.
      sayFailure('receiver of "' + o.m + '"', e);
    }
  }
}

// Sections: each feature registers an object of hooks under its name; the frame calls the hooks
// it knows (open, key, escape, render, tick, ...) when the section is there.
const sections = new Map();

function section(name, hooks) {
  sections.set(name, hooks);
  for (const el of document.querySelectorAll('[data-section="' + name + '"]')) el.disabled = false;
}

function sec(name, hook, ...args) {
  const s = sections.get(name);
  if (!s || typeof s[hook] !== 'function') return undefined;
  try {
    return s[hook](...args);
  } catch (e) {
    sayFailure(name + '.' + hook, e);
    return undefined;
  }
}

function eachSection(hook, ...args) {
  for (const name of sections.keys()) sec(name, hook, ...args);
}

// ---------------------------------------------------------------------------------------------
// Strings

const LANG = window.BROX_LANG || { codes: ['en'], keys: {}, t: [], flag: [], native: [] };
const WINLANG = window.BROX_WINLANG || { codes: ['en'], t: {} };

function langIndex(codes) {
  const i = codes.indexOf(S.lang);
  return i < 0 ? 0 : i;
}

// Fills {name} placeholders; one without a value stays as written.
function fill(text, vars) {
  if (!vars) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (all, name) =>
    Object.prototype.hasOwnProperty.call(vars, name) && vars[name] != null ? String(vars[name]) : all);
}

function pick(row, i) {
  if (!Array.isArray(row)) return '';
  const s = row[i];
  if (typeof s === 'string' && s !== '') return s;
  return typeof row[0] === 'string' ? row[0] : '';
}

function hasT(key) {
  return Object.prototype.hasOwnProperty.call(LANG.keys, key) && Array.isArray(LANG.t[LANG.keys[key]]);
}
function hasW(key) {
  return Object.prototype.hasOwnProperty.call(WINLANG.t, key);
}

// A phone string in the person's language, else English, else the key itself.
function t(key, vars) {
  const text = hasT(key) ? pick(LANG.t[LANG.keys[key]], langIndex(LANG.codes)) : '';
  return fill(text || key, vars);
}
const tn = t;

// A PC string in the person's language, else English, else the key itself.
function w(key, vars) {
  const text = hasW(key) ? pick(WINLANG.t[key], langIndex(WINLANG.codes)) : '';
  return fill(text || key, vars);
}

// Writes every marked text of the document in the current language.
function applyStrings(root = document) {
  for (const el of root.querySelectorAll('[data-w]')) el.textContent = w(el.dataset.w);
  for (const el of root.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  for (const el of root.querySelectorAll('[data-w-title]')) {
    el.title = w(el.dataset.wTitle);
    el.setAttribute('aria-label', el.title);
  }
  for (const el of root.querySelectorAll('[data-w-ph]')) el.placeholder = w(el.dataset.wPh);
  const i = langIndex(LANG.codes);
  $('btnLang').textContent = (LANG.flag[i] || '') + ' ' + (LANG.native[i] || S.lang);
}

// The language last shown is kept in the page's storage, so that the next boot speaks it from
// its first frame, before "init" says it again.
const LANG_KEPT = 'brox.lang';

function keptLang() {
  try {
    const code = localStorage.getItem(LANG_KEPT);
    return LANG.codes.includes(code) ? code : '';
  } catch (e) {
    return '';
  }
}

function setLang(code, tell) {
  if (!LANG.codes.includes(code)) return;
  const changed = code !== S.lang;
  S.lang = code;
  try {
    localStorage.setItem(LANG_KEPT, code);
  } catch (e) {
    // A page without storage starts in English until "init" comes.
  }
  document.documentElement.lang = code;
  applyStrings();
  renderAll();
  if (changed) eachSection('applyStrings');
  if (tell) send({ m: 'setLang', code });
}

// ---------------------------------------------------------------------------------------------
// Small helpers

function $(id) {
  return document.getElementById(id);
}

// Builds an element; children are nodes or texts, and texts are always set as text.
function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v == null || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) {
    if (c == null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

// A full-width button of two lines: what it does, and below it, dimmer, what that means.
function twoLineButton(cls, title, sub, onclick) {
  return h('button', { class: 'btn ' + cls, type: 'button', style: 'display:block;width:100%;text-align:left;white-space:normal',
    onclick },
  h('span', { class: cls + '-title', style: 'display:block', text: title }),
  h('span', { class: cls + '-sub', style: 'display:block;font-size:12px;opacity:0.7', text: sub }));
}

// Cuts a text to at most n UTF-16 units without splitting a surrogate pair.
function cutUnits(s, n) {
  if (s.length <= n) return s;
  let end = n;
  const c = s.charCodeAt(end - 1);
  if (c >= 0xd800 && c <= 0xdbff) end--;
  return s.slice(0, end);
}

const graphemes = Intl.Segmenter ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;

// Cuts a text to at most n characters as a person counts them, never half of one.
function clip(s, n) {
  if (!graphemes) return Array.from(s).slice(0, n).join('');
  let out = '';
  let count = 0;
  for (const g of graphemes.segment(s)) {
    if (count === n) break;
    out += g.segment;
    count++;
  }
  return out;
}

// A name from the network: no control characters, no direction overrides, at most n characters.
function cleanName(v, n) {
  if (typeof v !== 'string') return '';
  return clip(v.replace(/[\p{Cc}\u200E\u200F\u061C\u202A-\u202E\u2066-\u2069]/gu, '').trim(), n).trimEnd();
}

function clamp(v, lo, hi) {
  return Math.min(hi, Math.max(lo, v));
}

function num(v, dflt) {
  return typeof v === 'number' && Number.isFinite(v) ? v : dflt;
}

// A timing as the tuning controls show it: "+25 ms", "0 ms", "-40 ms".
function signedMs(ms) {
  return (ms > 0 ? '+' : '') + ms + ' ms';
}

function reducedMotion() {
  return !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
}

// Song times: m:ss, or h:mm:ss from an hour; positions past 99:59:59 are unknown.
const UNKNOWN_TIME = '–:––';
function fmtTime(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < 0 || ms > 359999000) return UNKNOWN_TIME;
  const total = Math.floor(ms / 1000);
  const hours = Math.floor(total / 3600);
  const mins = Math.floor((total % 3600) / 60);
  const secs = String(total % 60).padStart(2, '0');
  return hours > 0 ? hours + ':' + String(mins).padStart(2, '0') + ':' + secs : mins + ':' + secs;
}

// Sizes of saved files: MB with one decimal from 1 MiB up, else whole KB, never below 1 KB.
function fmtSize(bytes) {
  const b = num(bytes, 0);
  if (b >= 1048576) return (b / 1048576).toFixed(1) + ' MB';
  return Math.max(1, Math.round(b / 1024)) + ' KB';
}

function randomIndex(n) {
  const a = new Uint32Array(1);
  crypto.getRandomValues(a);
  return a[0] % n;
}

// The same word lists the native side draws fresh names from.
const NAME_WORDS = {
  partyFirst: ['Neon', 'Midnight', 'Electric', 'Velvet', 'Tropical', 'Golden', 'Cosmic', 'Secret', 'Rooftop',
    'Barefoot', 'Lazy', 'Wild', 'Sunset', 'Silver', 'Mango', 'Tiko', 'Disco', 'Turbo'],
  partySecond: ['Lagoon', 'Jungle', 'Disco', 'Wave', 'Volcano', 'Bassline', 'Carnival', 'Safari', 'Cyclone', 'Sega',
    'Dodo', 'Riddim', 'Fiesta', 'Groove', 'Sound System', 'Beach Club', 'Boombox', 'Palace'],
  personFirst: ['DJ', 'MC', 'Captain', 'Doctor', 'Professor', 'Lord', 'Lady', 'Chief', 'Major', 'Cosmic', 'Golden',
    'Electric'],
  personSecond: ['Comet', 'Mango', 'Bass', 'Echo', 'Neon', 'Pixel', 'Cyclone', 'Vibe', 'Groove', 'Dodo', 'Thunder',
    'Velvet', 'Tiko', 'Laser', 'Panther', 'Falcon'],
};

function randomName(first, second) {
  return first[randomIndex(first.length)] + ' ' + second[randomIndex(second.length)];
}
function randomPartyName() {
  return randomName(NAME_WORDS.partyFirst, NAME_WORDS.partySecond);
}
function randomPersonName() {
  return randomName(NAME_WORDS.personFirst, NAME_WORDS.personSecond);
}

// ---------------------------------------------------------------------------------------------
// The party clock and the song's position

// The party clock in host ms, from the last "clock" advanced by the page's own clock; 0 before.
function hostNow() {
  if (!S.clock) return 0;
  return S.clock.g + S.clock.off + (performance.now() - S.clock.at);
}

function posAt(state, hostT) {
  if (!state) return 0;
  const pos = num(state.posMs, 0);
  if (!state.playing) return pos;
  return Math.max(pos, pos + hostT - num(state.anchorMs, 0));
}

// The host time of the song's first beat at or after hostT as the party will play it: while a
// playing state's anchor is still ahead, counted from the anchor.
function beatFrom(grid, state, hostT) {
  const t = state && state.playing ? Math.max(hostT, num(state.anchorMs, 0)) : hostT;
  if (!grid || !(grid.per > 0) || !state) return Math.round(t);
  const pos = posAt(state, t);
  // A hair under a whole beat counts as on it: the position is a sum of floating readings.
  const k = Math.max(0, Math.ceil((pos - grid.first) / grid.per - 1e-6));
  return Math.round(t + grid.first + k * grid.per - pos);
}

function hasSong(st = S.state) {
  return !!(st && (st.videoId || st.fileId));
}

// The position of the party's song now, or null when it cannot be known yet.
function currentPos() {
  if (!hasSong()) return null;
  if (S.state.playing && !S.clock) return null;
  return posAt(S.state, hostNow());
}

// ---------------------------------------------------------------------------------------------
// The stage frame

function stageFrame() {
  return $('stage');
}

// Hands a message to the stage frame's player when it is loaded.
function toFrame(msg) {
  try {
    const win = stageFrame().contentWindow;
    const player = win && win.broxPlayer;
    if (player && typeof player.handle === 'function') player.handle(msg);
  } catch (e) {
    // A frame between two pages has no player; its "playerReady" hands it the state again.
  }
}

let idleTouches = 0;

// The stage frame's messages: the stage's section takes its own first; the rest go on to the
// native side as they are.
window.broxFromPlayer = function broxFromPlayer(o) {
  if (!o || typeof o !== 'object' || Array.isArray(o)) return;
  if (sec('stage', 'fromPlayer', o) === true) return;
  switch (o.m) {
    case 'log':
      send({ m: 'log', ch: typeof o.ch === 'string' && o.ch ? o.ch : 'SYNC', line: cutUnits(String(o.line ?? ''), 300) });
      return;
    case 'idleTouch': {
      const r = stageFrame().getBoundingClientRect();
      if (r.width <= 0 || r.height <= 0) {
        logUi('🫳 idle guard: touch #' + o.n + ' asked, but the stage has no size');
        return;
      }
      // One pixel apart from the previous touch, so that the page sees a real move.
      const shift = idleTouches++ % 2;
      const x = Math.round(r.left + r.width / 2) + shift;
      const y = Math.round(r.top + r.height / 2) + shift;
      send({ m: 'idleTouch', n: o.n, x, y });
      return;
    }
    case 'songStart':
      // A start that never moved because the site's player did not load here is no news of the
      // network: the native side keeps it from the host's books.
      if (o.st !== 1 && notPlayingHere()) o = { ...o, noSite: true };
      break;
    case 'duration':
      if (typeof o.ms === 'number' && o.ms > 0) {
        S.durMs = o.ms;
        S.durFor = String(o.videoId ?? '');
        renderTime();
      }
      break;
  }
  send(o);
};

// ---------------------------------------------------------------------------------------------
// Toasts and the note line

const toasts = []; // {el, text, id, timer}, oldest first

function dropToast(entry) {
  const i = toasts.indexOf(entry);
  if (i >= 0) toasts.splice(i, 1);
  clearTimeout(entry.timer);
  entry.el.classList.add('leaving');
  setTimeout(() => entry.el.remove(), 190);
}

// A short message beside the stage. The same text already on screen only stays longer; a toast
// with an id (the volume's) is one toast updated in place.
function toast(text, ms = TOAST_MS, id = '') {
  text = String(text ?? '');
  if (!text) return;
  let entry = toasts.find((x) => (id ? x.id === id : !x.id && x.text === text));
  if (entry) {
    entry.text = text;
    entry.el.textContent = text;
    clearTimeout(entry.timer);
  } else {
    while (toasts.length >= TOAST_MAX) dropToast(toasts[0]);
    entry = { el: h('div', { class: 'toast', role: 'status', text }), text, id, timer: 0 };
    toasts.push(entry);
    $('toasts').append(entry.el);
    placeToasts();
  }
  entry.timer = setTimeout(() => dropToast(entry), ms);
}

// Keeps toasts off a playing video: beside the stage they stand in the side column; while the
// video floats over the visuals they keep to the half it leaves free.
function placeToasts() {
  const box = $('toasts');
  box.style.left = box.style.width = '';
  box.classList.remove('aside');
  if (!inParty() || $('party').hidden) return;
  if (document.body.classList.contains('video-floats')) {
    box.classList.add('aside');
    box.style.left = window.innerWidth / 2 + 'px';
    box.style.width = window.innerWidth / 2 + 'px';
    return;
  }
  const side = $('sideCol').getBoundingClientRect();
  const stage = $('stageWrap').getBoundingClientRect();
  if (side.width > 0 && side.left >= stage.right - 1) {
    box.classList.add('aside');
    box.style.left = side.left + 'px';
    box.style.width = side.width + 'px';
  }
}

let noteTimer = 0;

// The one note line on the stage: for ms, else 60 ms a character within 2.6 to 7 s.
function note(text, ms) {
  text = String(text ?? '');
  if (!text) return;
  const el = $('noteLine');
  el.textContent = text;
  el.hidden = false;
  clearTimeout(noteTimer);
  noteTimer = setTimeout(() => { el.hidden = true; }, typeof ms === 'number' && ms > 0 ? ms : clamp(60 * text.length, 2600, 7000));
}

// Toasts the native side asks the page to word: PC strings qualify by their prefix, phone
// strings by name.
const TOAST_PREFIXES = ['NET_', 'QUEUE_', 'LIVE_', 'SOUND_', 'HOLD_', 'DJ_', 'WALL_'];
const PHONE_TOAST_KEYS = new Set(['ASK_DECK_NO', 'MEMBER_NAME_REFUSED_OLD', 'NET_REST_REFUSED_MASTER',
  'NET_REST_REFUSED_SINGER', 'NET_REST_REFUSED_KEPT', 'NET_REST_REFUSED_OLD', 'NET_EV_CANT_REST',
  'NET_EV_OVERLOADED', 'NET_EV_RECOVERED']);
const PHONE_TOAST_MS = 5000;
const LONG_TOASTS = { LIVE_EAR_HINT: 9000 };

function toastKeyText(key, vars) {
  if (typeof key !== 'string') return null;
  if (PHONE_TOAST_KEYS.has(key) && hasT(key)) return t(key, { name: vars.name ?? '' });
  if (TOAST_PREFIXES.some((p) => key.startsWith(p)) && hasW(key)) return w(key, vars);
  return null;
}

function onToastKey(o) {
  const vars = {};
  if (Number.isInteger(o.n) && o.n >= 0) vars.n = o.n;
  if (typeof o.name === 'string') vars.name = cleanName(o.name, 60);
  const parts = [];
  const keys = [o.key, ...(Array.isArray(o.more) ? o.more.slice(0, 4) : [])];
  for (const key of keys) {
    const text = toastKeyText(key, vars);
    if (text == null) logUi('⚠ a toast key the page does not show: ' + cutUnits(String(key), 80));
    else parts.push(text);
    if (text == null && key === o.key) return;
  }
  const ms = LONG_TOASTS[o.key] || (PHONE_TOAST_KEYS.has(o.key) ? PHONE_TOAST_MS : TOAST_MS);
  toast(parts.join(' '), ms);
}

// ---------------------------------------------------------------------------------------------
// Sheets

const sheets = []; // open sheets, topmost last

// A panel over a dimmed backdrop; build(body, close) fills it. Options: wide; modal (a click on
// the backdrop does not close it); onClose.
function openSheet(title, build, options = {}) {
  const back = h('div', { class: 'sheet-back' });
  const closeBtn = h('button', { class: 'sheet-x', type: 'button', text: '✕', 'aria-label': w('CLOSE') });
  const body = h('div', { class: 'sheet-body' });
  const panel = h('div', { class: 'sheet' + (options.wide ? ' wide' : ''), role: 'dialog', 'aria-modal': 'true',
    tabindex: '-1' }, h('div', { class: 'sheet-head' }, h('h2', { text: title }), closeBtn), body);
  back.append(panel);
  const entry = { back, panel, body, closed: false, options, focusBack: document.activeElement };
  const close = () => closeSheet(entry);
  entry.close = close;
  closeBtn.addEventListener('click', close);
  back.addEventListener('click', (e) => {
    if (e.target === back && !options.modal) close();
  });
  sheets.push(entry);
  $('sheets').append(back);
  build(body, close);
  // Keys go to the sheet, not to the control that opened it; a text field gets them shortly.
  panel.focus();
  setTimeout(() => {
    const field = panel.querySelector('input[type=text], input:not([type]), textarea');
    if (field && !entry.closed) field.focus();
  }, 60);
  return entry;
}

function closeSheet(entry) {
  if (entry.closed) return;
  entry.closed = true;
  const i = sheets.indexOf(entry);
  if (i >= 0) sheets.splice(i, 1);
  entry.back.classList.add('closing');
  setTimeout(() => entry.back.remove(), 190);
  const back = entry.focusBack;
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
  if (typeof entry.options.onClose === 'function') entry.options.onClose();
}

function closeTopSheet() {
  const top = sheets[sheets.length - 1];
  if (!top) return false;
  closeSheet(top);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Screens and rendering

function showScreen(name) {
  $('home').hidden = name !== 'home';
  $('party').hidden = name !== 'party';
  document.body.dataset.screen = name;
  placeToasts();
}

function renderAll() {
  renderStatus();
  renderHome();
  renderParty();
  renderTransport();
  eachSection('render');
}

function upperFirst(s) {
  const first = Array.from(s)[0] || '';
  return first.toLocaleUpperCase(S.lang) + s.slice(first.length);
}

function renderStatus() {
  const el = $('status');
  const p = S.party;
  let text;
  let mark = '';
  if (!inParty()) {
    text = w('STATUS_HOME');
  } else if (p.role === 1) {
    text = t('STATUS_HOSTING') + ' · ' + p.members.length + ' ' + t('IN_PARTY');
    mark = 'live';
  } else if (p.connected) {
    text = upperFirst(t('IN_PARTY')) + ' · ' + p.members.length;
    mark = 'live';
  } else {
    text = p.netHold ? t('NET_HOLD_STATUS') : S.wasConnected ? t('RECONNECTING') : t('STATUS_CONNECTING');
    mark = 'busy';
  }
  el.textContent = text;
  el.className = 'status' + (mark ? ' ' + mark : '');
  $('btnLeave').hidden = !inParty();
}

function renderHome() {
  const name = $('myName');
  if (document.activeElement !== name) name.value = S.myName;
  const party = $('partyName');
  if (document.activeElement !== party) party.value = S.partyName;
  $('lockMaster').checked = S.lockMaster;
  renderJoining();
  renderNearby();
}

function renderNearby() {
  const list = [...S.nearby].sort((a, b) => a.name.localeCompare(b.name, S.lang));
  const title = $('nearbyTitle');
  if (list.length === 1) title.textContent = w('HOME_NEARBY_ONE');
  else if (list.length > 1) title.textContent = w('HOME_NEARBY_MANY', { n: list.length });
  else if (S.scanQuiet) title.textContent = w('HOME_NEARBY_NONE');
  else title.textContent = w('HOME_NEARBY_SEARCHING');
  $('nearbyDot').hidden = list.length > 0 || S.scanQuiet;
  $('nearbyList').replaceChildren(
    ...list.map((p) =>
      h('li', { class: 'nearby-row' },
        h('span', { class: 'nearby-name', text: '🎉 ' + p.name }),
        h('span', { class: 'nearby-addr', text: p.ip + ':' + p.port }),
        h('button', { class: 'btn small', type: 'button', text: w('HOME_JOIN'),
          onclick: () => send({ m: 'joinParty', via: 'list', ip: p.ip, port: p.port }) }))));
}

// A member's name as shown; one left without a name by the guards is named in the person's language.
function memberName(m) {
  return m.name || w('PARTY_NAMELESS');
}

// The card of a join whose dials time out while its host is there: shown to a member not yet
// welcomed; rebuilt only when the language, the failures, the offer or the call-back change.
let joinCardKey = '';
function renderJoinCard() {
  let card = $('joinCard');
  if (!card) {
    card = h('div', { id: 'joinCard', class: 'card join-card' });
    card.hidden = true;
  }
  if (card.parentNode !== joiningBox()) joiningBox().append(card);
  const p = S.party;
  const j = p && p.join;
  const show = !!(p && p.role === 2 && !p.connected && j && j.seen && j.fails > 0);
  card.hidden = !show;
  if (!show) return;
  const key = [S.lang, j.fails, j.offer, j.cb > 0].join('|');
  if (key === joinCardKey) return;
  joinCardKey = key;
  // replaceChildren writes a null child out as the word "null": the lines not due are left out.
  card.replaceChildren(...[
    h('p', { class: 'join-title', text: w('JOIN_CANT_REACH_PC') }),
    h('p', { class: 'tip', text: w('JOIN_CANT_REACH_SUB_PC', { n: j.fails }) }),
    j.cb > 0 ? h('p', { class: 'tip', text: w('JOIN_CALLBACK_PC') }) : null,
    j.offer ? h('button', { id: 'btnHostHere', class: 'btn primary', type: 'button', text: w('JOIN_HOST_HERE_PC'), onclick: hostHere }) : null,
    j.offer ? h('p', { class: 'tip', text: w('JOIN_HOST_HERE_SUB_PC') }) : null,
  ].filter(Boolean));
}

// The first screen's word while this PC is joining: where, and, below it, the card of a join that
// cannot reach its host.
function joiningBox() {
  let box = $('joiningCard');
  if (!box) {
    box = h('div', { id: 'joiningCard', class: 'joining-card', role: 'status',
      style: 'margin:0 0 16px;padding:12px 14px;border-radius:var(--radius);background:var(--card2);border:1px solid var(--busy)' },
    h('p', { style: 'display:flex;align-items:center;gap:10px;margin:0;font-weight:600' },
      h('span', { class: 'pulse', 'aria-hidden': 'true', style: 'background:var(--busy);flex:none' }),
      h('span', { class: 'joining-where' })));
    box.hidden = true;
    document.querySelector('#home .start').prepend(box);
  }
  return box;
}

function renderJoining() {
  const box = joiningBox();
  box.hidden = !joining();
  if (box.hidden) return;
  const p = S.party;
  box.querySelector('.joining-where').textContent = w('HOME_JOINING_PC', { addr: cutUnits(p.hostIp + ':' + p.port, 60) });
}

function hostHere() {
  const name = cleanName($('partyName').value, 32) || S.partyName || randomPartyName();
  logUi('host from this PC (the join could not reach its host)');
  send({ m: 'hostHere', partyName: name, lock: $('lockMaster').checked });
}

function readJoin(j) {
  if (!j || typeof j !== 'object' || Array.isArray(j)) return null;
  const count = (v) => clamp(Math.trunc(num(v, 0)), 0, 999);
  return {
    on: j.on === true, fails: count(j.fails), seen: j.seen === true, offer: j.offer === true,
    ip: typeof j.ip === 'string' ? j.ip.slice(0, 40) : '', port: num(j.port, 0), cb: count(j.cb),
  };
}

function renderParty() {
  renderJoinCard();
  // Outside a party the tour may still show this screen: without the party's own controls.
  for (const id of ['btnAskDeck', 'btnLockDeck', 'btnLeave2']) $(id).hidden = !inParty();
  if (!inParty()) return;
  const p = S.party;
  $('partyTitle').textContent = p.partyName || '—';
  $('partyHost').textContent = w('PARTY_HOSTED_BY', { name: p.hostName || '—', addr: p.hostIp + ':' + p.port });
  $('memberList').replaceChildren(
    ...p.members.map((m) =>
      h('li', { class: 'member' + (m.out || m.rs ? ' away' : '') },
        h('span', { class: 'member-name', text: memberName(m) + (m.isHost ? ' 🏠' : '') + (m.isDj ? ' 🎛' : '') +
          (sec('karaoke', 'memberMark', m.id) || '') }),
        h('span', { class: 'member-dev', text: m.dev + (m.id === ownId() ? ' · ' + w('PARTY_YOU') : '') }))));
  $('queueList').replaceChildren(
    ...(p.queue.length === 0
      ? [h('li', { class: 'queue-empty', text: w('PARTY_QUEUE_EMPTY') })]
      : p.queue.map((it) =>
        h('li', { class: 'queue-row' },
          h('span', { class: 'queue-title', text: it.title || it.videoId || '—' }),
          it.addedBy ? h('span', { class: 'queue-by', text: it.addedBy }) : null))));
  $('btnAskDeck').hidden = isDj();
  $('btnLockDeck').hidden = !(isHost() || isDj());
  $('btnLockDeck').textContent = p.locked ? w('PARTY_UNLOCK_DECK') : w('PARTY_LOCK_DECK');
}

function renderTransport() {
  const st = S.state;
  const song = hasSong(st);
  $('songTitle').textContent = song ? st.title || st.videoId || '—' : w('PARTY_NOTHING');
  const play = $('btnPlay');
  play.textContent = song && st.playing ? '⏸' : '▶';
  play.disabled = !(song && isDj());
  $('btnNext').disabled = !(isDj() && (song || (S.party && S.party.queue.length > 0)));
  renderTime();
  sec('crate', 'afterTransport');
}

// A song of an outside site wanted here while the site's player did not load on this PC's stage:
// nothing sounds, so the now-playing row says so instead of running a clock over the silence.
function notPlayingHere() {
  const st = S.state;
  return hasSong(st) && st.playing === true && st.source !== 'file' && !/^[uf]:/.test(String(st.videoId ?? '')) &&
    sec('stage', 'ytFailed') === true;
}

// The song's length: as its player reported it, else, for a music file, as the crate measured it
// (the stage's file player reports none).
function songLengthMs(st) {
  if (S.durMs > 0 && S.durFor === (st.videoId || st.fileId)) return S.durMs;
  if (st.source !== 'file' || !st.fileId) return 0;
  const measured = sec('crate', 'durOf', st.fileId);
  return typeof measured === 'number' && measured > 0 ? measured : 0;
}

function renderTime() {
  if (!hasSong()) {
    $('timeLine').textContent = '0:00 / 0:00';
    $('progressFill').style.width = '0%';
    return;
  }
  if (notPlayingHere()) {
    $('timeLine').textContent = w('NOW_NOT_HERE');
    $('progressFill').style.width = '0%';
    return;
  }
  const pos = currentPos();
  const dur = songLengthMs(S.state);
  $('timeLine').textContent = fmtTime(pos) + ' / ' + (dur > 0 ? fmtTime(dur) : UNKNOWN_TIME);
  const frac = pos != null && dur > 0 ? clamp(pos / dur, 0, 1) : 0;
  $('progressFill').style.width = (frac * 100).toFixed(2) + '%';
}

// ---------------------------------------------------------------------------------------------
// Native messages of the frame

function readParty(o) {
  const list = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);
  const text = (v) => (typeof v === 'string' ? v : '');
  return {
    ...o,
    role: o.role === 1 || o.role === 2 ? o.role : 0,
    hostName: cleanName(o.hostName, 24),
    partyName: cleanName(o.partyName, 32),
    hostIp: text(o.hostIp),
    port: num(o.port, 0),
    djId: text(o.djId),
    myId: text(o.myId),
    locked: o.locked === true,
    connected: o.connected === true,
    netHold: o.netHold === true,
    join: readJoin(o.join),
    members: list(o.members).map((m) => ({
      ...m, id: text(m.id), name: cleanName(m.name, 24), dev: cleanName(m.dev, 40),
      isHost: m.isHost === true, isDj: m.isDj === true, out: m.out === 1, rs: m.rs === 1,
    })),
    queue: list(o.queue).map((it) => ({
      ...it, qid: text(it.qid), title: cleanName(it.title, 160), videoId: text(it.videoId),
      addedBy: cleanName(it.addedBy, 24),
    })),
  };
}

function startScan() {
  S.scanQuiet = false;
  S.scanReport = '';
  send({ m: 'scan', on: true });
}

on('init', (o) => {
  S.version = typeof o.version === 'string' ? o.version : '';
  S.myId = typeof o.myId === 'string' ? o.myId : '';
  S.myName = cleanName(o.myName, 24);
  S.device = cleanName(o.device, 40);
  S.nudge = num(o.nudge, 0);
  S.partyName = cleanName(o.partyName, 32) || randomPartyName();
  S.lockMaster = o.lockMaster !== false;
  S.onboarded = o.onboarded === true;
  S.tourSeen = num(o.tourSeen, 0);
  S.volume = clamp(Math.round(num(o.volume, 100)), 0, 100);
  setLang(LANG.codes.includes(o.lang) ? o.lang : S.lang, false);
  if (!inParty()) startScan();
  if (!S.onboarded) tourWhenOpeningEnds();
  renderAll();
});

// This PC's own tune moved; the frame and the tuning controls read it from here.
on('nudge', (o) => {
  if (typeof o.ms === 'number' && Number.isFinite(o.ms)) S.nudge = clamp(Math.round(o.ms), -800, 800);
});

on('party', (o) => {
  const before = role();
  S.party = readParty(o);
  const now = S.party.role;
  if (now === 2 && S.party.connected) S.wasConnected = true;
  if (now !== 0) {
    if (before === 0) send({ m: 'scan', on: false });
    endOpening();
  } else {
    S.wasConnected = false;
    if (before !== 0) {
      toVoice('stopAll');
      sec('visuals', 'end');
      // Back on the home screen the nearby list must fill again.
      startScan();
    }
  }
  if (!tour.on) showScreen(partyScreen() ? 'party' : 'home');
  renderAll();
});

on('state', (o) => {
  S.state = o.state && typeof o.state === 'object' ? o.state : null;
  // The last press has come round: the state says where the song is from here on.
  if (seekAim && S.state && S.state.posMs === seekAim.state.posMs) seekAim = null;
  renderTransport();
});

on('clock', (o) => {
  if (typeof o.g === 'number' && typeof o.off === 'number') S.clock = { g: o.g, off: o.off, at: performance.now() };
  // The voice module's probes come back marked with v; the regular clock brings only the offset.
  if (typeof o.v === 'number' && o.v !== 0) toVoice('onClock', o);
  else toVoice('noteOff', o.off);
});

// The karaoke voice (voice.js) plays and captures what the native side hands it here.
function toVoice(name, ...args) {
  const v = window.broxVoice;
  if (v && typeof v[name] === 'function') v[name](...args);
}
on('voiceChunk', (o) => toVoice('chunk', o));

on('nearby', (o) => {
  S.nearby = (Array.isArray(o.list) ? o.list : [])
    .filter((p) => p && typeof p.ip === 'string')
    .map((p) => ({ name: cleanName(p.name, 32) || p.ip, ip: p.ip, port: num(p.port, 42901) }));
  renderNearby();
});

on('scanQuiet', (o) => {
  S.scanQuiet = true;
  S.scanReport = typeof o.report === 'string' ? o.report : '';
  renderNearby();
});

on('log', (o) => {
  if (typeof o.line !== 'string') return;
  S.record.push(o.line);
  if (S.record.length > RECORD_MAX) S.record.splice(0, S.record.length - RECORD_MAX);
  recorderView.show(false);
});

on('record', (o) => {
  S.record = (Array.isArray(o.lines) ? o.lines.filter((l) => typeof l === 'string') : []).slice(-RECORD_MAX);
  recorderView.show(true);
});

// The native side's words for the person: a PC string's key, worded in the person's language
// with its values (texts cleaned and cut, whole numbers as they are), or a text as it came. A key
// the table does not have shows nothing and is logged.
function nativeWords(o) {
  if (typeof o.key !== 'string') return typeof o.text === 'string' ? o.text : '';
  if (!hasW(o.key)) {
    logUi('⚠ a text key the page does not have: ' + cutUnits(o.key, 80));
    return '';
  }
  const vars = {};
  for (const [name, v] of Object.entries(o.vars && typeof o.vars === 'object' ? o.vars : {})) {
    if (Number.isInteger(v)) vars[name] = v;
    else if (typeof v === 'string') vars[name] = cleanName(v, 600);
  }
  return w(o.key, vars);
}
on('toast', (o) => {
  const text = nativeWords(o);
  if (text) toast(text);
});
on('note', (o) => {
  const text = nativeWords(o);
  if (text) note(text);
});
on('toastKey', onToastKey);
// The host's refusal, worded by the host: shown as text, whatever it holds.
on('denied', (o) => {
  if (typeof o.reason !== 'string' || !o.reason) return;
  const reason = cutUnits(o.reason, 600);
  if (sec('asks', 'denied', reason) === true) return;
  toast(reason.startsWith('🚫') ? reason : '🚫 ' + reason);
});
on('allLogs', (o) => allLogs.answer(o));

// ---------------------------------------------------------------------------------------------
// The home screen's controls

function wireHome() {
  const nameField = (id, max, key, msg) => {
    const input = $(id);
    const commit = () => {
      const v = cleanName(input.value, max);
      if (!v || v === S[key]) {
        input.value = S[key];
        return;
      }
      S[key] = v;
      input.value = v;
      send({ m: msg, name: v });
    };
    input.addEventListener('change', commit);
    return commit;
  };
  const commitName = nameField('myName', 24, 'myName', 'setName');
  const commitParty = nameField('partyName', 32, 'partyName', 'setPartyName');
  $('diceName').addEventListener('click', () => {
    $('myName').value = randomPersonName();
    commitName();
  });
  $('diceParty').addEventListener('click', () => {
    $('partyName').value = randomPartyName();
    commitParty();
  });
  $('lockMaster').addEventListener('change', (e) => {
    S.lockMaster = e.target.checked;
    send({ m: 'setLock', on: S.lockMaster });
  });
  $('btnCreate').addEventListener('click', () => {
    commitParty();
    send({ m: 'createParty', partyName: S.partyName, lock: S.lockMaster });
  });
  $('joinForm').addEventListener('submit', (e) => {
    e.preventDefault();
    const addr = parseAddress($('joinAddr').value);
    if (addr) send({ m: 'joinParty', via: 'address', ip: addr.ip, port: addr.port });
    else toast(w('HOME_ADDR_BAD'));
  });
  $('btnTour').addEventListener('click', () => startTour());
  for (const btn of document.querySelectorAll('[data-place]')) {
    btn.addEventListener('click', () => openPlace(btn.dataset.place));
  }
}

// "192.168.1.20" or "192.168.1.20:42901".
function parseAddress(text) {
  const m = /^\s*(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?::(\d{1,5}))?\s*$/.exec(text);
  if (!m) return null;
  const parts = m.slice(1, 5).map(Number);
  const port = m[5] ? Number(m[5]) : 42901;
  if (parts.some((p) => p > 255) || port < 1 || port > 65535) return null;
  return { ip: parts.join('.'), port };
}

const PLACES = [
  { id: 'site', emoji: '🌐', label: 'PLACE_SITE', url: 'https://palimbrosa.app/' },
  { id: 'facebook', emoji: '📘', name: 'Facebook', url: 'https://www.facebook.com/palimbrosa' },
  { id: 'instagram', emoji: '📸', name: 'Instagram', url: 'https://www.instagram.com/palimbrosa' },
  { id: 'tiktok', emoji: '🎵', name: 'TikTok', url: 'https://www.tiktok.com/@palimbrosa' },
  { id: 'youtube', emoji: '▶️', name: 'YouTube', url: 'https://www.youtube.com/@palimbrosa' },
];

function openPlace(id) {
  const place = PLACES.find((p) => p.id === id);
  if (place) send({ m: 'openExternal', url: place.url });
}

// ---------------------------------------------------------------------------------------------
// The party screen's frame controls

function wireParty() {
  const leave = () => send({ m: 'leaveParty' });
  $('btnLeave').addEventListener('click', leave);
  $('btnLeave2').addEventListener('click', leave);
  $('btnPlay').addEventListener('click', togglePlay);
  $('btnNext').addEventListener('click', nextSong);
  $('btnAskDeck').addEventListener('click', () => send({ m: 'reqDj' }));
  $('btnLockDeck').addEventListener('click', () => send({ m: 'setLock', on: !(S.party && S.party.locked) }));
  $('btnParty').addEventListener('click', () => sec('partyPanel', 'open'));
  $('btnSync').addEventListener('click', () => sec('sync', 'toggle'));
  $('btnAdd').addEventListener('click', () => sec('add', 'open'));
}

// A song the party left paused at its end would resume where nothing is left to play: ▶ takes
// it back to its start first, and says so.
const AT_END_MS = 1000;

function togglePlay() {
  if (!isDj() || !hasSong()) return;
  const st = S.state;
  const len = st.playing ? 0 : songLengthMs(st);
  if (len > 0 && st.posMs >= len - AT_END_MS) {
    toast(w('PLAY_FROM_START'));
    send({ m: 'seek', ms: 0 });
  }
  send({ m: st.playing ? 'pause' : 'play' });
}

function nextSong() {
  if (!isDj()) return;
  // The host skips only to a queued song; with none it leaves the music as it is, so the person
  // is told why nothing changed.
  if (!(S.party && S.party.queue.length > 0)) toast(w('NEXT_NOTHING_QUEUED'));
  send({ m: 'queueNext' });
}

// Quick presses of ← and → add up. The party's state comes back only once a seek has gone round
// the host, so until it shows where the last press aimed, the next press counts from that aim
// (moving on with the song while it plays), not from a state that is about to be replaced.
const SEEK_AIM_KEEP_MS = 2000;
let seekAim = null; // {song, state: where the last press aimed, as a state, until: page ms}

const songOf = (st) => (st ? String(st.videoId || st.fileId || '') : '');

function seekBy(ms) {
  const pos = isDj() ? currentPos() : null;
  if (pos == null) return;
  const now = performance.now();
  const aimed = seekAim && now < seekAim.until && seekAim.song === songOf(S.state);
  const to = Math.max(0, Math.round((aimed ? posAt(seekAim.state, hostNow()) : pos) + ms));
  seekAim = { song: songOf(S.state), state: { posMs: to, anchorMs: hostNow(), playing: S.state.playing },
    until: now + SEEK_AIM_KEEP_MS };
  send({ m: 'seek', ms: to });
}

// This PC's window in or out of full screen; while it holds the deck the party is told so that a
// wall follows, unless only this PC's own full screen is meant (the visuals', or the host's ask).
function setFullscreen(on, ownOnly = false) {
  S.fullscreen = on;
  document.body.classList.toggle('fullscreen', on);
  send({ m: 'window', op: 'fullscreen', on });
  if (isDj() && !ownOnly) send({ m: 'fullscreen', on });
  sec('stage', 'fullscreen', on);
  sec('visuals', 'fullscreen', on);
  sec('karaoke', 'fullscreen', on);
  sec('games', 'follow');
}

const VOLUME_TOAST_MS = 1600;
let volumeSaveTimer = 0;

// This PC's own level as the person moves it: shown in the volume toast and handed to the player.
function showOwnVolume(pct) {
  S.volume = clamp(Math.round(pct), 0, 100);
  toast('🔊 ' + S.volume, VOLUME_TOAST_MS, 'volume');
  sec('volume', 'ownChanged', S.volume);
  sec('dj', 'onGain', false);
}

// This PC's own level from the keyboard, saved once the keys rest.
function setOwnVolume(pct) {
  showOwnVolume(pct);
  clearTimeout(volumeSaveTimer);
  volumeSaveTimer = setTimeout(() => send({ m: 'setVolume', pct: S.volume }), 300);
}

// ---------------------------------------------------------------------------------------------
// The flight recorder's view and "All logs"

const recorderView = {
  sheet: null,
  box: null,

  open() {
    if (this.sheet && !this.sheet.closed) return;
    this.sheet = openSheet(w('REC_T'), (body, close) => {
      this.box = h('pre', { class: 'rec-box', tabindex: '0' });
      body.append(
        h('p', { class: 'sheet-text', text: w('REC_ABOUT') }),
        this.box,
        h('div', { class: 'sheet-buttons' },
          allLogs.button(),
          h('button', { class: 'btn', type: 'button', text: w('REC_COPY'), onclick: copyRecord }),
          h('button', { class: 'btn primary', type: 'button', text: w('CLOSE'), onclick: close })));
      this.show(true);
    }, { wide: true, onClose: () => { this.box = null; } });
    send({ m: 'record' });
  },

  // Shows S.record; stays at the bottom when it was there (or when told to go there).
  show(toBottom) {
    const box = this.box;
    if (!box) return;
    const wasAtBottom = box.scrollHeight - box.scrollTop - box.clientHeight < 4;
    box.textContent = S.record.join('\n');
    if (toBottom || wasAtBottom) box.scrollTop = box.scrollHeight;
  },
};

async function copyRecord() {
  const text = S.record.join('\n');
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    const area = h('textarea', { class: 'offscreen' });
    area.value = text;
    document.body.append(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
  toast(w('REC_COPIED'));
}

// The "All logs" buttons (the home screen's and the log view's) share one export at a time.
const allLogs = {
  busy: false,

  button() {
    const b = h('button', { class: 'btn btn-all-logs', type: 'button', text: w('LOGS_ALL'), onclick: () => this.press() });
    b.disabled = this.busy;
    return b;
  },

  setBusy(on) {
    this.busy = on;
    for (const b of document.querySelectorAll('.btn-all-logs')) b.disabled = on;
  },

  press() {
    if (this.busy) return;
    this.setBusy(true);
    $('allLogsTip').textContent = w('LOGS_SAVING');
    send({ m: 'allLogs' });
  },

  answer(o) {
    this.setBusy(false);
    const text = o.ok === true
      ? w('LOGS_SAVED', { where: String(o.where ?? ''), name: String(o.name ?? ''), size: fmtSize(o.bytes) })
      : w('LOGS_FAILED', { why: cutUnits(String(o.why ?? ''), 200) });
    $('allLogsTip').textContent = text;
    toast(text);
  },
};

// ---------------------------------------------------------------------------------------------
// Language and help

function openLanguages() {
  openSheet(w('LANG_T'), (body, close) => {
    body.append(h('div', { class: 'lang-grid' },
      ...LANG.codes.map((code, i) =>
        h('button', { class: 'btn lang' + (code === S.lang ? ' current' : ''), type: 'button', lang: code,
          onclick: () => { close(); setLang(code, true); } },
          h('span', { class: 'flag', text: LANG.flag[i] || '' }), ' ', LANG.native[i] || code))));
  });
}

function openHelp() {
  openSheet(w('HELP_T'), (body, close) => {
    const paras = (text) => text.split('\n').filter(Boolean).map((p) => h('p', { class: 'sheet-text', text: p }));
    body.append(
      ...paras(w('HELP_PC')),
      ...paras(w('HELP_PARTY_PC')),
      h('h3', { text: w('PLACES_T') }),
      h('div', { class: 'places' },
        ...PLACES.map((p) => h('button', { class: 'btn place', type: 'button', onclick: () => openPlace(p.id) },
          p.emoji + ' ' + (p.label ? w(p.label) : p.name)))),
      h('p', { class: 'small', text: t('HELP_ALWAYS') }),
      h('p', { class: 'small', text: 'Palimbrosa for Linux ' + S.version + ' · ' + S.device }),
      h('div', { class: 'sheet-buttons' },
        h('button', { class: 'btn', type: 'button', text: w('HELP_TOUR'), onclick: () => { close(); startTour(); } }),
        h('button', { class: 'btn', type: 'button', text: w('LANG_T'), onclick: () => { close(); openLanguages(); } }),
        h('button', { class: 'btn primary', type: 'button', text: w('CLOSE'), onclick: close })));
  }, { wide: true });
}

// ---------------------------------------------------------------------------------------------
// The keyboard

const VOLUME_KEYS = { AudioVolumeUp: 1, VolumeUp: 1, AudioVolumeDown: -1, VolumeDown: -1 };

function typingIn(el) {
  if (!el || !el.tagName) return false;
  if (el.isContentEditable || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') return true;
  return el.tagName === 'INPUT' && !['checkbox', 'radio', 'button', 'range', 'submit'].includes(el.type);
}

// Controls whose own Space and Enter the party keys leave alone.
const OWN_KEY_AREAS = '#micFab, #partyPanel, #deckRequests, #membersStrip, #desk, #netBanner, #gamesDock, #gamesFab';

function escapeChain() {
  if (sec('nameFlash', 'close') === true) return true;
  if (closeTopSheet()) return true;
  if (sec('visuals', 'escape') === true) return true;
  if (S.fullscreen) {
    setFullscreen(false);
    return true;
  }
  return ['partyPanel', 'wall', 'karaoke', 'sync'].some((name) => sec(name, 'escape') === true);
}

function onKey(e) {
  if (e.defaultPrevented) return;
  if (opening.on) {
    endOpening();
    e.preventDefault();
    return;
  }
  const k = e.key;
  const ctrl = e.ctrlKey || e.metaKey;

  // While the desk asks, its question holds every key of the page's own but Escape.
  if (sec('desk', 'questionUp') === true) {
    if (k === 'Escape') {
      sec('desk', 'closeQuestion');
      e.preventDefault();
    }
    return;
  }
  if (VOLUME_KEYS[k]) {
    if (sec('volume', 'key', VOLUME_KEYS[k], e) === true) e.preventDefault();
    return;
  }
  if (!tour.on && sec('nameFlash', 'isUp') !== true && sec('dj', 'isOpen') === true) {
    if (sheets.length) {
      if (k === 'Escape') closeTopSheet();
      e.preventDefault();
    } else {
      sec('dj', 'key', e);
    }
    return;
  }
  if (ctrl && !e.altKey && k.toLowerCase() === 'd') {
    e.preventDefault();
    if (!tour.on) sec('dj', 'open');
    return;
  }
  if (tour.on) {
    if (k === 'Escape') tourEnd();
    else if (k === 'ArrowRight' || k === 'Enter') tourStep(tour.i + 1);
    else if (k === 'ArrowLeft') tourStep(tour.i - 1);
    else return;
    e.preventDefault();
    return;
  }
  if (k === 'Escape') {
    if (escapeChain()) e.preventDefault();
    return;
  }
  if (ctrl && !e.altKey && k.toLowerCase() === 'l') {
    e.preventDefault();
    if (inParty()) sec('add', 'open');
    return;
  }
  if (ctrl || e.altKey) return;
  if (typingIn(e.target) || sheets.length || !inParty()) return;
  if ((k === ' ' || k === 'Enter') && e.target.closest && e.target.closest(OWN_KEY_AREAS)) return;

  switch (k.length === 1 ? k.toLowerCase() : k) {
    case ' ':
      togglePlay();
      break;
    case 'f':
      setFullscreen(!S.fullscreen);
      break;
    case 'ArrowRight':
      seekBy(5000);
      break;
    case 'ArrowLeft':
      seekBy(-5000);
      break;
    case 'ArrowUp':
    case 'ArrowDown': {
      const dir = k === 'ArrowUp' ? 1 : -1;
      if (sec('volume', 'key', dir, e) !== true) setOwnVolume(S.volume + 5 * dir);
      break;
    }
    case 'n':
      nextSong();
      break;
    case 'm':
      setOwnVolume(S.volume === 0 ? 100 : 0);
      break;
    case 'p':
      // Shift+P is no shortcut of the panel's: only the plain key is.
      if (e.shiftKey) return;
      if (S.fullscreen) setFullscreen(false);
      sec('partyPanel', 'toggle');
      break;
    case 'g':
      if (S.fullscreen) setFullscreen(false);
      sec('games', 'open');
      break;
    default:
      return;
  }
  e.preventDefault();
}

// ---------------------------------------------------------------------------------------------
// The opening: Tiko and Nuna bring the brand in

const OPENING = { lightsMs: 320, pairMs: 900, pairReducedMin: 500, pairReducedMax: 2000, beatMs: 450,
  landBeats: 5.4, afterLandMs: 850, capMs: 6000 };

const opening = { on: false, timers: [], then: [], owed: false };

function openingLater(fn, ms) {
  opening.timers.push(setTimeout(fn, ms));
}

function startOpening() {
  const el = $('opening');
  opening.on = true;
  el.hidden = false;
  el.style.setProperty('--beat', OPENING.beatMs + 'ms');
  const reduced = reducedMotion();
  openingLater(() => el.classList.add('lights'), 0);
  sec('mascots', 'openingEnter');

  // The routine waits for the three-dimensional pair to wake, at least as long as the lights
  // need to come up; with reduced motion never longer than 2 s.
  const minWait = Math.max(OPENING.lightsMs, reduced ? OPENING.pairReducedMin : OPENING.pairMs);
  const maxWait = reduced ? OPENING.pairReducedMax : OPENING.capMs;
  let heard = null;
  let waited = false;
  const dance = () => {
    if (heard === null || !waited || el.classList.contains('dance')) return;
    el.classList.add('dance');
    // A pair still on its way when the routine starts greets once it comes.
    opening.owed = heard === 'late';
    sec('mascots', 'openingDance', heard === true);
    openingLater(() => el.classList.add('landed'), OPENING.beatMs * OPENING.landBeats);
    openingLater(endOpening, OPENING.beatMs * OPENING.landBeats + OPENING.afterLandMs);
  };
  const pairMs = Math.min(maxWait, Math.max(minWait, sec('mascots', 'openingWaitMs') ?? 0));
  const answer = (v) => {
    if (heard !== null || !opening.on) return;
    heard = v;
    dance();
  };
  // Without a mascots section there is no pair to wait for.
  if (!sections.has('mascots')) heard = false;
  else sec('mascots', 'openingWait', pairMs, answer);
  openingLater(() => { waited = true; dance(); }, minWait);
  openingLater(endOpening, OPENING.capMs);
}

function endOpening() {
  if (!opening.on) return;
  opening.on = false;
  for (const id of opening.timers) clearTimeout(id);
  opening.timers = [];
  const el = $('opening');
  el.classList.add('gone');
  sec('mascots', 'openingDone', opening.owed === true);
  setTimeout(() => { el.hidden = true; }, 300);
  for (const fn of opening.then.splice(0)) fn();
}

function tourWhenOpeningEnds() {
  if (tour.autoDone) return;
  tour.autoDone = true;
  if (opening.on) opening.then.push(startTour);
  else startTour();
}

// ---------------------------------------------------------------------------------------------
// The tour

const TOUR_STEPS = [
  { target: null, screen: null },
  { target: 'btnCreate', screen: 'home' },
  { target: 'syncLight', screen: 'party' },
  { target: 'btnSync', screen: 'party' },
  { target: 'btnAdd', screen: 'party' },
  { target: null, screen: null },
];

const tour = { on: false, i: 0, startScreen: 'home', wasOnboarded: true, sent: false, autoDone: false };

function startTour() {
  if (tour.on) return;
  endOpening();
  while (closeTopSheet());
  tour.on = true;
  tour.startScreen = inParty() ? 'party' : 'home';
  tour.wasOnboarded = S.onboarded;
  $('tour').hidden = false;
  sec('mascots', 'tourEnter');
  tourStep(0);
}

function tourStep(i) {
  if (!tour.on) return;
  if (i >= TOUR_STEPS.length) {
    tourEnd();
    return;
  }
  tour.i = clamp(i, 0, TOUR_STEPS.length - 1);
  const step = TOUR_STEPS[tour.i];
  // Outside a party each step shows the screen it speaks of.
  if (!inParty()) showScreen(step.screen || tour.startScreen);
  const n = tour.i + 1;
  $('tourTitle').textContent = w('TOUR_T' + n);
  $('tourText').textContent = w('TOUR_B' + n);
  $('tourCount').textContent = n + ' / ' + TOUR_STEPS.length;
  $('tourBack').hidden = tour.i === 0;
  $('tourNext').textContent = tour.i === TOUR_STEPS.length - 1 ? w('TOUR_GO') : w('TOUR_NEXT');
  placeSpotlight();
}

// The spotlight: a hole cut 8 px around the step's element, when that element is on screen.
function placeSpotlight() {
  if (!tour.on) return;
  const spot = $('tourSpot');
  const card = $('tourCard');
  const target = TOUR_STEPS[tour.i].target;
  const el = target && $(target);
  const r = el && el.getClientRects().length ? el.getBoundingClientRect() : null;
  const visible = !!r && r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 &&
    r.top < window.innerHeight && r.left < window.innerWidth;
  $('tour').classList.toggle('dim', !visible);
  spot.hidden = !visible;
  card.classList.toggle('centred', !visible);
  card.style.left = card.style.top = '';
  if (!visible) return;
  const pad = 8;
  Object.assign(spot.style, { left: r.left - pad + 'px', top: r.top - pad + 'px',
    width: r.width + 2 * pad + 'px', height: r.height + 2 * pad + 'px' });
  // The card stands below the spotlight when there is room, else above it.
  const cw = card.offsetWidth;
  const ch = card.offsetHeight;
  const below = r.bottom + pad + 14;
  card.style.left = clamp(r.left + r.width / 2 - cw / 2, 12, window.innerWidth - cw - 12) + 'px';
  card.style.top = (below + ch < window.innerHeight - 12 ? below : Math.max(12, r.top - pad - 14 - ch)) + 'px';
}

function tourEnd() {
  if (!tour.on) return;
  tour.on = false;
  $('tour').hidden = true;
  sec('mascots', 'tourLeave');
  showScreen(partyScreen() ? 'party' : tour.startScreen);
  if (!tour.wasOnboarded && !tour.sent) {
    tour.sent = true;
    S.onboarded = true;
    send({ m: 'onboarded' });
  }
  renderAll();
}

function wireTour() {
  $('tourBack').addEventListener('click', () => tourStep(tour.i - 1));
  $('tourNext').addEventListener('click', () => tourStep(tour.i + 1));
  $('tourSkip').addEventListener('click', tourEnd);
}

// ---------------------------------------------------------------------------------------------
// The tick and the boot

const TICK_MS = 250;

function tick() {
  // Only a playing song's time moves; a state or a length that changes renders it at once.
  if (S.state && S.state.playing) renderTime();
  eachSection('tick', performance.now());
}

function lookForMicrophones() {
  const md = navigator.mediaDevices;
  if (!md || typeof md.enumerateDevices !== 'function') return;
  const count = () =>
    md.enumerateDevices().then((list) => {
      S.mics = list.filter((d) => d.kind === 'audioinput').length;
      eachSection('mics', S.mics);
    }, () => {});
  count();
  md.addEventListener('devicechange', count);
}

function boot() {
  wireHome();
  wireParty();
  wireTour();
  $('btnLang').addEventListener('click', openLanguages);
  $('btnRec').addEventListener('click', () => recorderView.open());
  $('btnHelp').addEventListener('click', openHelp);
  $('btnAllLogs').addEventListener('click', () => allLogs.press());
  $('opening').addEventListener('click', endOpening);
  window.addEventListener('keydown', onKey, true);
  document.addEventListener('contextmenu', (e) => {
    if (!typingIn(e.target)) e.preventDefault();
  });
  window.addEventListener('resize', () => {
    placeToasts();
    placeSpotlight();
  });
  // The side column's bottom bar moves as the column scrolls: the microphone and the games
  // button keep above it.
  let replacing = 0;
  $('sideCol').addEventListener('scroll', () => {
    if (replacing) return;
    replacing = requestAnimationFrame(() => {
      replacing = 0;
      sec('karaoke', 'place');
      if (window.BroxGames) window.BroxGames.follow();
    });
  }, { passive: true });
  S.lang = keptLang() || S.lang;
  document.documentElement.lang = S.lang;
  applyStrings();
  showScreen('home');
  renderAll();
  startOpening();
  lookForMicrophones();
  setInterval(tick, TICK_MS);
  send({ m: 'ready' });
}

// ---------------------------------------------------------------------------------------------
// The room's reactions, the singer's applause and who switched 3D sound. Every name comes from
// another device, so it only ever lands in the page as text.
const REACT_FACES = ['❤️', '🔥', '😂', '👏', '🎉'];
const REACT_SHOWN_MS = 2400;

on('react', (o) => {
  const box = $('reactions');
  if (!box || !Array.isArray(o.c)) return;
  const faces = o.c.slice(0, REACT_FACES.length)
    .map((n, i) => REACT_FACES[i].repeat(clamp(Math.trunc(Number(n)) || 0, 0, 5))).join('');
  if (!faces) return;
  const row = h('div', { class: 'reaction' }, h('span', { class: 'reaction-faces', text: faces }),
    o.mine ? null : h('span', { class: 'reaction-by', text: String(o.by ?? '') }));
  box.append(row);
  setTimeout(() => row.remove(), REACT_SHOWN_MS);
});
on('applause', (o) => note(o.me ? w('APPLAUSE_YOU') : w('APPLAUSE_FOR', { name: String(o.name ?? '') })));
on('stageReport', (o) => note(w('SANG_REPORT', { sec: Number(o.sec) || 0, reacts: Number(o.reacts) || 0,
  whistles: Number(o.whistles) || 0 })));
on('stageAll', (o) => note(w(o.on ? 'SOUND3D_ALL_ON' : 'SOUND3D_ALL_OFF', { by: String(o.by || 'DJ') })));

// Confetti over the page, n pieces falling from the top for two seconds; none with motion reduced.
function confetti(n) {
  if (reducedMotion()) return;
  const colors = ['#FF7EB6', '#B39DFF', '#FFD166', '#5CE6B0', '#6CC4FF', '#FF9F68'];
  let layer = $('confetti');
  if (!layer) {
    layer = h('div', { id: 'confetti', class: 'confetti', 'aria-hidden': 'true' });
    document.body.append(layer);
  }
  for (let i = 0; i < n; i++) {
    const bit = h('i', { class: 'confetti-bit', style: 'left:' + (Math.random() * 100).toFixed(1) + '%;background:' +
      colors[i % colors.length] + ';animation-delay:' + Math.round(Math.random() * 400) + 'ms;--drift:' +
      Math.round(Math.random() * 160 - 80) + 'px' });
    layer.append(bit);
    setTimeout(() => bit.remove(), 2600);
  }
}

// The floating microphone's box as karaoke places it; before karaoke has drawn it, its resting
// place: bottom right, 16 px inset, shown on the party screen outside full screen.
const MIC_SIZE = 96;
const MIC_INSET = 16;
function micBox() {
  const W = window.innerWidth;
  const H = window.innerHeight;
  const rest = { shown: partyScreen() && !$('party').hidden && !S.fullscreen, away: false, dragging: false,
    x: W - MIC_INSET - MIC_SIZE, y: H - MIC_INSET - MIC_SIZE, size: MIC_SIZE, inset: MIC_INSET };
  const placed = sec('karaoke', 'micBox');
  const box = placed && typeof placed === 'object' ? { ...rest, ...placed } : rest;
  return { ...box, limits: micLimits(box.x < W / 2) };
}

// Where the microphone may rest: below the header and, on the right, above the side column's
// bottom bar, so that neither it nor the games button under it ever covers Leave.
function micLimits(onLeft) {
  const H = window.innerHeight;
  const top = Math.max(MIC_INSET, $('hdr') ? $('hdr').getBoundingClientRect().bottom : 0);
  let bottom = H - MIC_INSET - MIC_SIZE;
  const bar = onLeft ? null : document.querySelector('#sideCol .deck-buttons');
  const barR = bar ? bar.getBoundingClientRect() : null;
  if (barR && barR.height > 0 && barR.top > top + MIC_SIZE) bottom = Math.min(bottom, barR.top - MIC_SIZE);
  return { top, bottom, floor: H - MIC_SIZE };
}

// What the games' screens borrow of the frame.
const gamesLend = {
  lang: () => langIndex(LANG.codes),
  toast: (text, ms) => toast(text, ms),
  stage: () => $('stageWrap').getBoundingClientRect(),
  party: () => partyScreen(),
  full: () => S.fullscreen,
  confetti,
  mic: () => micBox(),
  replaceMic: () => sec('karaoke', 'place'),
};

window.brox = { rx, state: S, send, t, tn, w, on, section, get: (name) => sections.get(name), toast, note, openSheet,
  hostNow, setFullscreen, posAt, beatFrom, h, games: gamesLend };

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
else boot();
