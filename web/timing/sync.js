// The sync light: the party's one verdict on being in step (2), getting there (1) or idle (0),
// with its caption. The sync panel repeats it at its head; the deck holder may contest a green
// light there when the ears disagree. The panel's other rows restart everyone together, let this
// PC's microphone listen, start an auto-tune round and the test beeps.
// It comes after app.js, whose helpers it uses.
'use strict';

const SYNC_COLOURS = { 1: '#f0a030', 2: '#2ecc71' };

const syncLight = {
  s: 0,
  span: null, // ms apart on the wire, or null when not measured
  sheet: null,
  head: null,
  rows: null,
  settings: null, // the rows that set how this PC and the party keep in step
  beepsUntil: 0, // test beeps run until this page time, or told to stop
  beepsTimer: 0,

  caption() {
    const waiting = w('SYNC_WAITING');
    if (!withOthers()) return waiting;
    if (this.s === 2) return w('SYNC_GREEN');
    const working = this.span != null ? w('SYNC_LINING', { n: Math.abs(this.span) }) : w('SYNC_WORKING');
    if (this.s === 1) return working;
    return hasSong() && S.state.playing ? working : waiting;
  },

  render() {
    const dot = $('syncLight');
    dot.style.background = SYNC_COLOURS[this.s] || '';
    dot.title = this.caption();
    if (!this.isOpen()) return;
    this.head.textContent = this.caption();
    this.head.style.borderColor = SYNC_COLOURS[this.s] || '';
    this.rows.replaceChildren();
    if (isDj() && this.s === 2) {
      this.rows.append(this.row(w('SYNC_CONTEST'), w('SYNC_CONTEST_SUB'), () => send({ m: 'contestGreen' })));
    }
    if (isDj() && withOthers()) {
      const live = this.row(w('SYNC_LIVE'), w('SYNC_LIVE_SUB'), () => send({ m: 'liveSync' }));
      live.classList.add('sync-live');
      live.disabled = !(hasSong() && S.state.playing);
      this.rows.append(live);
    }
    this.settings.replaceChildren();
    if (isDj()) {
      const restart = this.row(w('SYNC_RESTART'), w('SYNC_RESTART_SUB'), () => send({ m: 'resync' }));
      restart.classList.add('sync-restart');
      restart.disabled = !(hasSong() && S.state.playing);
      this.settings.append(restart);
    }
    const noMic = S.mics === 0;
    const micSub = noMic ? 'SYNC_MIC_NONE' : S.micEnabled ? 'SYNC_MIC_ON_SUB' : 'SYNC_MIC_OFF_SUB';
    const mic = this.row(w('SYNC_MIC'), w(micSub), () => send({ m: 'setMic', on: !S.micEnabled }));
    mic.classList.add('sync-mic');
    mic.disabled = noMic;
    this.settings.append(mic);
    if (withOthers() && (isDj() || isHost())) {
      // The round is measured by this PC's microphone: one it cannot hear would pause every
      // device's music for nothing, so the row says why instead of starting it.
      const deaf = noMic ? 'SYNC_MIC_NONE' : S.micEnabled ? '' : 'LIVE_NOEAR';
      const tune = this.row(w('SYNC_AUTOTUNE'), w(deaf || 'SYNC_AUTOTUNE_SUB'), () => autoTune());
      tune.classList.add('sync-autotune');
      tune.disabled = deaf !== '';
      this.settings.append(tune);
    }
    const beeping = this.beepsUntil > performance.now();
    if (inParty()) {
      const beeps = this.row(w('SYNC_BEEP_TEST'), w('SYNC_BEEP_TEST_SUB'), () => send({ m: 'beep', on: !beeping }));
      beeps.classList.add('sync-beep');
      beeps.setAttribute('aria-pressed', String(beeping));
      this.settings.append(beeps);
    }
    if (beeping) this.settings.append(h('p', { class: 'sheet-text sync-beeps', text: w('SYNC_BEEPS') }));
  },

  row(title, sub, onclick) {
    return twoLineButton('sync-row', title, sub, onclick);
  },

  isOpen() {
    return !!this.sheet && !this.sheet.closed;
  },

  open() {
    if (this.isOpen()) return;
    this.sheet = openSheet(w('PARTY_SYNC'), (body) => {
      this.head = h('p', { class: 'sheet-text sync-head', role: 'status' });
      this.rows = h('div', { class: 'sync-rows' });
      this.settings = h('div', { class: 'sync-settings' });
      body.append(this.head, this.rows, this.settings);
    }, { onClose: () => { this.sheet = null; } });
    this.render();
  },
};

on('sync', (o) => {
  const was = syncLight.s;
  syncLight.s = o.s === 1 || o.s === 2 ? o.s : 0;
  syncLight.span = typeof o.span === 'number' && Number.isFinite(o.span) ? o.span : null;
  if (syncLight.s === 2 && was !== 2 && inParty()) {
    note(w('SYNC_IN_STEP'));
    sec('mascots', 'react', 'together', { text: w('MASCOT_TOGETHER') });
  }
  syncLight.render();
});
on('party', () => syncLight.render());
on('state', () => syncLight.render());

// The microphone switch and the listening rounds: the stage frame does the measuring.
const BEEPS_MAX_MS = 30500;
on('init', (o) => {
  S.micEnabled = o.micEnabled === true;
  syncLight.render();
});
on('micEnabled', (o) => {
  S.micEnabled = o.on === true;
  toast(w(S.micEnabled ? 'MIC_LISTENS' : 'MIC_OFF'));
  syncLight.render();
});
on('micStop', (o) => toFrame(o));
// An auto-tune round needs a quiet room: a song that plays is paused first and, when it is still
// paused once the round is over and this PC still holds the deck, played again.
const CAL_AFTER_PAUSE_MS = 800;
function autoTune() {
  if (!(hasSong() && S.state.playing)) {
    send({ m: 'cal' });
    return;
  }
  note(w('SYNC_AUTOTUNE_PAUSE'));
  send({ m: 'pause' });
  const slots = (S.party && Array.isArray(S.party.members) ? S.party.members.length : 0) + 1;
  setTimeout(() => {
    send({ m: 'cal' });
    setTimeout(() => {
      if (hasSong() && !S.state.playing && isDj()) send({ m: 'play' });
    }, 3000 + slots * 1500 + 4500);
  }, CAL_AFTER_PAUSE_MS);
}
on('calStart', (o) => {
  note(w('MIC_ROUND'), Math.max(3000, num(o.n, 0) * num(o.slotMs, 0)));
  toFrame(o);
});
on('beep', (o) => {
  clearTimeout(syncLight.beepsTimer);
  syncLight.beepsUntil = o.on === true ? performance.now() + BEEPS_MAX_MS : 0;
  if (syncLight.beepsUntil) syncLight.beepsTimer = setTimeout(() => syncLight.render(), BEEPS_MAX_MS);
  syncLight.render();
  toFrame(o);
});

section('sync', {
  // The panel offers its microphone row only when this PC has a microphone.
  mics() {
    syncLight.render();
  },
  toggle() {
    if (syncLight.isOpen()) syncLight.sheet.close();
    else syncLight.open();
  },
  escape() {
    if (!syncLight.isOpen()) return false;
    syncLight.sheet.close();
    return true;
  },
});
