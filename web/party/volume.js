// The volume: while this PC holds the deck, its volume keys, arrow keys and slider move the
// party's volume in whole steps; the 📢/💻 switch gives them back to this PC's own level. While
// some devices rest the native side asks for a lift on top of this PC's level, which only the
// player hears.
// It comes after app.js, whose helpers it uses.
'use strict';

const VOL = {
  stepMs: 150, // at most one step out in this time
  waitMax: 8, // steps waiting at most
  sameKeyMs: 250, // the window's report of a key the page saw itself within this time is the same press
  wordMs: 10000, // this PC's own unechoed word counts this long
  grid: 7, // the slider moves the party's volume by whole steps of this many points
  letGo: 4, // on release, one more move when the hand is this far from the last one
};

const volume = {
  waiting: [], // directions of the steps not sent yet
  sentAt: -Infinity,
  timer: 0,
  seen: { 1: -Infinity, [-1]: -Infinity }, // when the page itself saw each key
  word: -1, // the last party volume this page sent and has not seen come back
  wordAt: 0,
  lift: 0, // points the native side adds while some rest; never shown or saved
  played: -1, // the volume last handed to the player
  drag: null, // {party, last, at}: the slider's hand while it is down
  el: null, // {slot, keys, slider}

  // The page's copy of the native side's gate.
  could() {
    return inParty() && (isHost() || S.party.connected) && isDj();
  },
  gate() {
    return this.could() && S.party.volKeys !== false;
  },
  partyVol() {
    const v = S.party ? num(S.party.partyVol, -1) : -1;
    return v >= 0 && v <= 100 ? Math.round(v) : -1;
  },

  // Where the next step starts from: this page's own word while it waits for its echo, else the
  // party's volume, else this PC's own level.
  base() {
    const party = this.partyVol();
    const base = party >= 0 ? party : S.volume;
    if (this.word >= 0 && this.word === base) this.word = -1;
    if (this.word >= 0 && performance.now() - this.wordAt < VOL.wordMs) return this.word;
    return base;
  },

  // A volume key or an arrow key; true when the party's volume takes it.
  key(dir, e) {
    if (!this.gate()) return false;
    const now = performance.now();
    if (e && VOLUME_KEYS[e.key]) this.seen[dir] = now;
    if (e && e.repeat && (this.waiting.length > 0 || now - this.sentAt < VOL.stepMs)) return true;
    if (this.waiting.length < VOL.waitMax) this.waiting.push(dir);
    this.pump();
    return true;
  },

  fromWindow(o) {
    const dir = o.dir === 1 || o.dir === -1 ? o.dir : 0;
    if (!dir || performance.now() - this.seen[dir] < VOL.sameKeyMs) return;
    this.key(dir, null);
  },

  pump() {
    if (this.timer || this.waiting.length === 0) return;
    const wait = this.sentAt + VOL.stepMs - performance.now();
    if (wait > 0) {
      this.timer = setTimeout(() => {
        this.timer = 0;
        this.pump();
      }, wait);
      return;
    }
    const dir = this.waiting.shift();
    if (!this.gate()) {
      this.waiting = [];
      return;
    }
    const next = clamp(this.base() + 5 * dir, 0, 100);
    this.word = next;
    this.wordAt = this.sentAt = performance.now();
    send({ m: 'volumeStep', dir });
    toast(w('VOL_PARTY', { n: next }), VOLUME_TOAST_MS, 'volume');
    this.render();
    this.pump();
  },

  // The slider's hand moved (input) or let go (change).
  slid(v, done) {
    const now = performance.now();
    if (!this.drag) this.drag = { party: this.gate() && this.partyVol() >= 0, last: this.base(), at: -Infinity };
    const d = this.drag;
    if (done) this.drag = null;
    if (!d.party) {
      if (!this.gate()) {
        setOwnVolume(v);
        return;
      }
      // The party has no volume yet: this PC's level, made the party's first when let go.
      showOwnVolume(v);
      if (done) {
        clearTimeout(volumeSaveTimer);
        send({ m: 'setVolume', pct: v });
        send({ m: 'volume', pct: v });
      }
      return;
    }
    const end = (v === 0 || v === 100) && v !== d.last;
    let to = -1;
    if (end) to = v;
    else if (done && Math.abs(v - d.last) >= VOL.letGo) to = v;
    else if (!done && Math.abs(v - d.last) >= VOL.grid && now - d.at >= VOL.stepMs) {
      to = d.last + VOL.grid * Math.trunc((v - d.last) / VOL.grid);
    }
    if (to < 0) return;
    d.last = to;
    d.at = now;
    this.word = to;
    this.wordAt = now;
    send({ m: 'volumeTo', pct: to });
    toast(w('VOL_PARTY', { n: to }), VOLUME_TOAST_MS, 'volume');
  },

  // The person moved this PC's own level: the lift goes at once.
  ownChanged() {
    this.lift = 0;
    this.apply();
    this.render();
  },

  setLift(o) {
    if (typeof o.pct !== 'number' || !Number.isInteger(o.pct) || o.pct < 0 || o.pct > 100) return;
    this.lift = o.pct;
    this.apply();
  },

  // What the player plays at: this PC's level plus the lift, at most 100; silence stays silence.
  playerVolume() {
    return S.volume <= 0 ? 0 : Math.min(100, S.volume + this.lift);
  },
  apply() {
    const v = this.playerVolume();
    if (v === this.played) return;
    this.played = v;
    toFrame({ m: 'volume', pct: v });
  },

  build() {
    const slot = $('volumeSlot');
    if (!slot || this.el) return;
    const keys = h('button', { class: 'btn icon vol-keys', type: 'button', onclick: () => {
      send({ m: 'setVolKeys', on: !(S.party && S.party.volKeys !== false) });
    } });
    const slider = h('input', { class: 'vol-slider', type: 'range', min: '0', max: '100', step: '1' });
    slider.addEventListener('input', () => this.slid(Number(slider.value), false));
    slider.addEventListener('change', () => this.slid(Number(slider.value), true));
    slot.append(keys, slider);
    this.el = { keys, slider };
  },

  render() {
    this.build();
    if (!this.el) return;
    const { keys, slider } = this.el;
    const partyKeys = !S.party || S.party.volKeys !== false;
    keys.hidden = !this.could();
    keys.textContent = partyKeys ? '📢' : '💻';
    keys.title = w(partyKeys ? 'VOL_KEYS_PARTY' : 'VOL_KEYS_OWN');
    keys.setAttribute('aria-label', keys.title);
    slider.title = w('VOL_SLIDER');
    slider.setAttribute('aria-label', slider.title);
    if (this.drag) return;
    const party = this.gate() && this.partyVol() >= 0;
    slider.value = String(party ? this.base() : S.volume);
    slider.classList.toggle('party', party);
  },
};

section('volume', {
  render: () => volume.render(),
  key: (dir, e) => volume.key(dir, e),
  ownChanged: (v) => volume.ownChanged(v),
  playerVolume: () => volume.playerVolume(),
  applyStrings: () => volume.render(),
});
on('volKey', (o) => volume.fromWindow(o));
on('restLift', (o) => volume.setLift(o));
on('init', () => volume.apply());
on('party', () => {
  if (!volume.gate()) volume.waiting = [];
});
