// The DJ set inside the crate panel: hot cues, beat jumps and rolls on the song's grid, the EQ,
// the filter and the party's effects, the mix of the queue's next file on the beat with its
// transition and the auto-mix switch. It sends the deck holder's words to the native side, takes
// the party's effects and mix back, plays the effects on this PC's stage frame and draws the
// deck and the meters. Its state lives in BroxDJ beside the crate's.
'use strict';

const CUES_N = 8;
const CUES_SONGS = 60;
const FX_SEND_MS = 300;
const DJ_FX_LEAD = 150;
const XF_BEATS = [4, 8, 16];
const JUMPS = [1, 4, 16];
const ROLLS = [0.5, 1, 2, 4];
const FX_MOMENTS = ['brake', 'roll', 'spin', 'riser', 'xfade'];
const FX_EQ = ['eqlo', 'eqmid', 'eqhi'];
const SET_TABS = ['deck', 'fx', 'mix', 'pads'];
const METER_STALE_MS = 600;
const PEAK_HOLD_MS = 1200;
// The effect buttons in their order: the word, its div and its label's key.
const FX_BUTTONS = [
  { fx: 'echo', div: 0.5, label: 'DJ_FX_ECHO_HALF' },
  { fx: 'echo', div: 0.75, label: 'DJ_FX_ECHO_3Q' },
  { fx: 'rev', label: 'DJ_FX_REV' },
  { fx: 'flange', label: 'DJ_FX_FLANGE' },
  { fx: 'crush', label: 'DJ_FX_CRUSH' },
  { fx: 'gate', div: 0.125, label: 'DJ_FX_GATE' },
  { fx: 'phaser', div: 4, label: 'DJ_FX_PHASER' },
];

const r3 = (v) => Math.round(v * 1000) / 1000;
// Writes a text or a title only when it changes: the set redraws its controls four times a
// second, and a rewritten text lays the sheet out again.
const putText = (el, text) => {
  if (el.textContent !== text) el.textContent = text;
};
const putTitle = (el, text) => {
  if (el.title !== text) el.title = text;
};

Object.assign(BroxDJ, {
  cues: {},
  roll: { on: false, n: 0, id: '', seq: 0, at: 0, startMs: 0, lenMs: 0 },
  mix: { armed: false, pubAt: 0, barAt: 0, auto: false, style: null, beats: null },
  fx: {},
  fxSent: {},
  fxOk: true,
  fxWhy: '',
  fxLocal: false,
  amt: 0.6,
  filt: 0,
  eq: { eqlo: 0.5, eqmid: 0.5, eqhi: 0.5 },
  kill: {},
  jump: 4,
  riser: null,
  spinUntil: 0,
  xfade: null,
  braked: false,
  brakeFor: 0,
  mixWait: null,
  auto: null,
  meterV: null,
  padVol: 0.5,
  setOpen: false,
  tab: 'deck',

  lastSeq: null,
  knobT: {}, // kind → pending timer of the knobs' sends
  meterOnSent: null,
  set: null, // the built set: its elements
  loopId: 0,
  frameN: 0,

  // ---- what this page keeps ----

  loadSetStore() {
    try {
      const raw = JSON.parse(localStorage.getItem('dj_cues') || '{}');
      this.cues = raw && typeof raw === 'object' && !Array.isArray(raw) ? raw : {};
    } catch (e) {
      this.cues = {};
    }
    this.setOpen = readStore('dj_set_open', ['1', '0'], '0') === '1';
    this.tab = readStore('dj_tab', SET_TABS, 'deck');
    this.jump = Number(readStore('dj_jump', ['1', '4', '16'], '4'));
  },

  cuesOf(id) {
    const got = Array.isArray(this.cues[id]) ? this.cues[id] : [];
    const list = [];
    for (let i = 0; i < CUES_N; i++) list.push(typeof got[i] === 'number' && Number.isFinite(got[i]) && got[i] >= 0 ? got[i] : null);
    return list;
  },

  saveCues(id, list) {
    if (typeof id !== 'string' || !id) return;
    const given = Array.isArray(list) ? list : [];
    const clean = [];
    for (let i = 0; i < CUES_N; i++) clean.push(typeof given[i] === 'number' && Number.isFinite(given[i]) && given[i] >= 0 ? given[i] : null);
    // The song saved last is the newest: the oldest are dropped past CUES_SONGS.
    delete this.cues[id];
    this.cues[id] = clean;
    const ids = Object.keys(this.cues);
    for (const old of ids.slice(0, Math.max(0, ids.length - CUES_SONGS))) delete this.cues[old];
    writeStore('dj_cues', JSON.stringify(this.cues));
  },

  // ---- the party's state ----

  setOnState(st, fresh, prev) {
    const seq = st ? st.seq : null;
    if (fresh) {
      for (const band of FX_EQ) this.eq[band] = 0.5;
      Object.assign(this, { fx: {}, fxSent: {}, filt: 0, kill: {}, riser: null, spinUntil: 0, auto: null,
        mixWait: null, braked: false });
      this.roll = { on: false, n: 0, id: '', seq: 0, at: 0, startMs: 0, lenMs: 0 };
      this.mix = { armed: false, pubAt: 0, barAt: 0, auto: false, style: null, beats: null };
      clearTimeout(this.brakeFor);
      this.brakeFor = 0;
      for (const k of Object.keys(this.knobT)) clearTimeout(this.knobT[k]);
      this.knobT = {};
      // A transition leading into the new song stays drawn while it sounds.
      if (this.xfade && !(prev && (this.xfade.from === prev || this.xfade.from === 'f:' + prev))) this.xfade = null;
      toFrame({ m: 'djfxReset' });
      if (this.setOpen && this.panelUp() && this.playingFile()) toFrame({ m: 'djfxPrep', on: true });
      this.knobsShow();
    } else if (seq !== this.lastSeq) {
      if (this.roll.on) {
        this.roll = { ...this.roll, on: false };
        toFrame({ m: 'djfx', fx: 'roll', on: false, v: 0, inMs: 0, ramp: 10, bpm: 0, div: 0 });
      }
      if (this.braked && st && st.playing) {
        this.braked = false;
        toFrame({ m: 'djfx', fx: 'brake', on: false, v: 0, inMs: 0 });
      }
    }
    this.lastSeq = seq;
    this.renderSet();
  },

  // ---- sending ----

  handOk() {
    if (this.canDeck()) return true;
    toast('🎛 ' + w('DJ_DJ_ONLY'));
    return false;
  },

  fxSend(fx, on, v, opt = {}) {
    if (!this.canDeck()) {
      toast('🎛 ' + w('DJ_DJ_ONLY'));
      return false;
    }
    const ramp = fx === 'lpf' || fx === 'hpf' ? 120 : fx === 'roll' ? 10 : FX_EQ.includes(fx) ? 40 : 60;
    const msg = { m: 'djFx', fx, on: on === true, v: r3(clamp(num(v, 0), 0, 1)), ramp };
    const grid = this.gridOf(this.playingFile());
    if (grid) msg.bpm = Math.round(grid.bpm * 100) / 100;
    if (opt.div !== undefined) msg.div = opt.div;
    if (num(opt.at, 0) > 0) msg.at = Math.round(opt.at);
    send(msg);
    if (!FX_MOMENTS.includes(fx)) this.fxSent[fx] = { on: msg.on, v: msg.v, div: opt.div };
    return true;
  },

  // At most one word per knob kind in FX_SEND_MS, always with the knob's last place.
  knobSoon(kind, fn) {
    if (this.knobT[kind]) return;
    this.knobT[kind] = setTimeout(() => {
      delete this.knobT[kind];
      fn();
    }, FX_SEND_MS);
  },

  eqWord(band) {
    if (this.kill[band]) return { on: true, v: 0 };
    const v = this.eq[band];
    return Math.abs(v - 0.5) > 0.01 ? { on: true, v: r3(v) } : { on: false, v: 0.5 };
  },

  eqFlush(band) {
    const want = this.eqWord(band);
    const was = this.fxSent[band] || { on: false, v: 0.5 };
    if (was.on === want.on && (!want.on || was.v === want.v)) return true;
    return this.fxSend(band, want.on, want.v);
  },

  setEq(band, v) {
    if (!this.handOk()) return;
    this.eq[band] = clamp(num(v, 0.5), 0, 1);
    this.knobSoon('eq', () => {
      for (const b of FX_EQ) if (!this.kill[b]) this.eqFlush(b);
    });
  },

  setKill(band) {
    if (!this.handOk()) return;
    this.kill[band] = !this.kill[band];
    if (!this.eqFlush(band)) this.kill[band] = !this.kill[band];
    this.renderSet(true);
  },

  filterWords(f) {
    if (f < -0.04) return { lpf: { on: true, v: r3((-f - 0.04) / 0.96) }, hpf: { on: false } };
    if (f > 0.04) return { lpf: { on: false }, hpf: { on: true, v: r3((f - 0.04) / 0.96) } };
    return { lpf: { on: false }, hpf: { on: false } };
  },

  setFilter(f) {
    if (!this.handOk()) return;
    this.filt = clamp(num(f, 0), -1, 1);
    this.knobSoon('filt', () => {
      const want = this.filterWords(this.filt);
      for (const name of ['lpf', 'hpf']) {
        const was = this.fxSent[name];
        const wd = want[name];
        if (wd.on) {
          if (!was || !was.on || was.v !== wd.v) this.fxSend(name, true, wd.v);
        } else if (was && was.on) {
          this.fxSend(name, false, 0);
        }
      }
    });
  },

  setAmount(v) {
    if (!this.handOk()) return;
    this.amt = clamp(num(v, 0.6), 0, 1);
    this.knobSoon('amt', () => {
      for (const [name, e] of Object.entries(this.fx)) {
        if (!e.on || ['lpf', 'hpf', 'roll', ...FX_EQ].includes(name) || FX_MOMENTS.includes(name)) continue;
        this.fxSend(name, true, this.amt, { div: e.div });
      }
    });
  },

  fxIsOn(fx, div) {
    const e = this.fx[fx];
    if (!e || !e.on) return false;
    if (fx === 'echo') return (e.div > 0 ? e.div : 0.75) === div;
    return true;
  },

  fxToggle(fx, div) {
    const on = !this.fxIsOn(fx, div);
    const opt = div !== undefined ? { div } : {};
    this.fxSend(fx, on, on ? this.amt : 0, opt);
  },

  brake() {
    if (!this.fxSend('brake', true, this.amt)) return;
    const st = S.state;
    const id = this.playingFile();
    const seq = st && st.seq;
    clearTimeout(this.brakeFor);
    this.brakeFor = setTimeout(() => {
      this.brakeFor = 0;
      const now = S.state;
      if (this.playingFile() === id && now && now.seq === seq && this.canDeck() && now.playing) send({ m: 'pause' });
    }, 600 + 1400 * this.amt + DJ_FX_LEAD);
  },

  spin() {
    if (!this.fxSend('spin', true, this.amt)) return;
    this.spinUntil = performance.now() + DJ_FX_LEAD + 500 + 1500 * this.amt;
    this.renderSet(true);
  },

  riserTap(n) {
    const id = this.playingFile();
    if (!id || !S.state.playing) return;
    if (!this.handOk()) return;
    const now = hostNow();
    if (this.riser && this.riser.n === n && this.riser.until > now) {
      if (this.fxSend('riser', false, 0, { div: n })) this.riser = null;
      this.renderSet(true);
      return;
    }
    const grid = this.gridOf(id);
    const at = grid ? beatFrom(grid, S.state, now + DJ_FX_LEAD) : Math.round(now + DJ_FX_LEAD);
    if (this.fxSend('riser', true, this.amt, { div: n, at })) {
      this.riser = { n, at, until: at + n * (grid ? grid.per : 500) };
    }
    this.renderSet(true);
  },

  rollTap(n) {
    const id = this.playingFile();
    const grid = this.gridOf(id);
    if (!this.handOk() || !grid || !S.state.playing) return;
    if (this.roll.on && this.roll.n === n) {
      if (this.fxSend('roll', false, 0, { div: n })) this.roll = { ...this.roll, on: false };
      this.renderSet(true);
      return;
    }
    const at = beatFrom(grid, S.state, hostNow() + DJ_FX_LEAD);
    if (this.fxSend('roll', true, 1, { div: n, at })) {
      const len = n * grid.per;
      this.roll = { on: true, n, id, seq: S.state.seq, at, startMs: Math.max(0, posAt(S.state, at) - len), lenMs: len };
    }
    this.renderSet(true);
  },

  cueTap(i) {
    const id = this.playingFile();
    if (!id) return;
    const list = this.cuesOf(id);
    if (list[i] == null) {
      let ms = posAt(S.state, hostNow());
      const grid = this.gridOf(id);
      if (grid) ms = this.nearestBeat(grid, ms);
      ms = Math.round(ms);
      list[i] = ms;
      this.saveCues(id, list);
      toast('🎛 ' + w('DJ_CUE_AT', { n: i + 1, t: fmtTime(ms) }));
    } else if (this.canDeck()) {
      send({ m: 'seek', ms: list[i] });
      logUi('🎛 hot cue ' + (i + 1) + ' → ' + fmtTime(list[i]));
    }
    this.renderSet(true);
  },

  cuesClear() {
    const id = this.playingFile();
    if (!id) return;
    this.saveCues(id, Array(CUES_N).fill(null));
    this.renderSet(true);
  },

  jumpTap(dir) {
    const id = this.playingFile();
    const grid = this.gridOf(id);
    if (!this.handOk() || !grid) return;
    send({ m: 'djJump', beats: dir * this.jump, first: Math.round(grid.first), per: grid.per, dur: this.durOf(id) || 0 });
  },

  // ---- the mix ----

  mixWhy() {
    if (!isHost()) return w('DJ_MIX_HOST');
    const floor = this.floorNow();
    if (floor) return this.floorWord(floor);
    const id = this.playingFile();
    if (!this.gridOf(id)) return w('DJ_NO_GRID');
    if (!S.state || !S.state.playing) return w('DJ_PAUSED');
    const nf = this.nextFile();
    if (!nf) return w('DJ_MIX_NONEXT');
    if (!this.gridOf(nf.id)) {
      if (this.urlOf(nf.id)) this.wantScan(nf.id, SCAN_NEXT);
      return w('DJ_MIX_UNMEASURED');
    }
    const mw = this.mixWait;
    if (mw && mw.qid === nf.qid && mw.until > hostNow()) {
      return w('DJ_MIX_WAIT', { s: Math.ceil((mw.until - hostNow()) / 1000) });
    }
    return '';
  },

  mixTap() {
    if (this.mix.armed) {
      send({ m: 'djMix', cancel: true });
      return;
    }
    if (!isHost()) {
      toast('🎛 ' + w('DJ_MIX_HOST'));
      return;
    }
    if (this.mixWhy()) return;
    const id = this.playingFile();
    const ga = this.gridOf(id);
    const nf = this.nextFile();
    const gb = this.gridOf(nf.id);
    send({ m: 'djMix', aFirst: Math.round(ga.first), aBpm: ga.bpm, aDur: this.durOf(id) || 0,
      bFirst: Math.round(gb.first), bBpm: Math.round(this.bpmOf(nf.id) * 100) / 100,
      style: this.opts.xstyle, beats: this.opts.xbeats });
  },

  mixLabel() {
    if (this.mix.armed) {
      const s = Math.max(0, (this.mix.pubAt - hostNow()) / 1000).toFixed(1);
      return (this.mix.auto ? '🤖 ' : '') + w('DJ_MIXING_IN', { s });
    }
    return w('DJ_MIX_NEXT');
  },

  onMix(o) {
    const was = this.mix.armed;
    this.mix = {
      armed: o.armed === true, pubAt: num(o.pubAt, 0), barAt: num(o.barAt, 0), auto: o.auto === true,
      style: XSTYLES.includes(o.style) ? o.style : null, beats: XF_BEATS.includes(o.beats) ? o.beats : null,
    };
    if (o.why === 'host') toast('🎛 ' + w('DJ_MIX_HOST'));
    if (o.why === 'floor') toast('🎤 ' + this.floorWord(o.floor));
    if (o.why === 'wait' && num(o.inMs, 0) > 0) {
      this.mixWait = { qid: typeof o.qid === 'string' ? o.qid : '', until: hostNow() + o.inMs };
      toast('⏳ ' + w('DJ_MIX_WAIT_TOAST', { s: Math.ceil(o.inMs / 1000) }));
    }
    if (was && !this.mix.armed && this.mix.barAt > 0) toast('🎛 ' + w('DJ_MIXED'));
    this.renderSet(true);
  },

  xfadePick(style, beats) {
    if (!this.handOk()) return;
    this.opts = { ...this.opts, xstyle: style, xbeats: beats };
    send({ m: 'djOpts', xstyle: style, xbeats: beats });
    this.renderSet(true);
  },

  autoSet(on) {
    if (!isHost()) {
      toast('🎛 ' + w('DJ_MIX_HOST'));
      return;
    }
    this.opts = { ...this.opts, automix: on === true };
    send({ m: 'djOpts', automix: on === true });
    this.partyLook();
    this.renderOpts();
    this.renderSet(true);
  },

  autoWord() {
    if (!this.opts.automix || !isHost()) return '';
    if (this.mix.armed && this.mix.auto) {
      return '🤖 ' + w('DJ_AUTO_IN', { t: fmtTime(Math.max(0, this.mix.pubAt - hostNow())) });
    }
    const a = this.auto;
    const at = a && a.at;
    if (at === 'grids') return '🤖 ' + w('DJ_AUTO_GRIDS');
    if (at === 'wait') {
      const s = Math.max(0, Math.ceil((num(a.inMs, 0) - (hostNow() - a.t)) / 1000));
      return '🤖 ' + w('DJ_AUTO_WAIT', { s });
    }
    if (at === 'late') return '🤖 ' + w('DJ_AUTO_LATE');
    if (at === 'aside') return '🤖 ' + w('DJ_AUTO_ASIDE');
    if (at === 'in') return '🤖 ' + w('DJ_AUTO_MIXED');
    const floor = this.floorNow();
    if (at === 'floor' && floor) return '🤖 ' + this.floorWord(floor);
    if (at === 'deck' && !isDj()) return '🤖 ' + w('DJ_AUTO_DECK');
    if (!this.nextFile()) return '🤖 ' + w('DJ_AUTO_NOHEAD');
    return '';
  },

  // ---- the party's effects as they come back ----

  setRx(o) {
    switch (o.m) {
      case 'djfx':
        this.onFx(o);
        break;
      case 'djfxAll':
        this.onFxAll(o);
        break;
      case 'djMix':
        this.onMix(o);
        break;
      case 'djfxNo':
        toast('🎛 ' + (o.why === 'file' || o.why === 'refused' ? w('DJ_FX_FILES_ONLY') : w('DJ_DJ_ONLY')));
        break;
      case 'djfxLocal':
        this.fxLocal = o.local === true;
        this.renderSet(true);
        break;
      case 'djAuto':
        this.auto = { at: typeof o.at === 'string' ? o.at : '', inMs: num(o.inMs, 0), t: hostNow(),
          floor: typeof o.floor === 'string' ? o.floor : '' };
        this.renderSet(true);
        break;
    }
  },

  onFx(o) {
    const fx = typeof o.fx === 'string' ? o.fx : '';
    if (!fx) return;
    const on = o.on === true;
    const v = clamp(num(o.v, 0), 0, 1);
    const now = hostNow();
    const id = this.playingFile();
    const grid = this.gridOf(id);
    if (fx === 'roll') {
      if (on && grid && S.state) {
        const n = num(o.div, 0) > 0 ? o.div : 1;
        const at = num(o.at, 0) > 0 ? o.at : now;
        const len = n * grid.per;
        this.roll = { on: true, n, id, seq: S.state.seq, at, startMs: Math.max(0, posAt(S.state, at) - len), lenMs: len };
      } else {
        this.roll = { ...this.roll, on: false };
      }
    } else if (fx === 'riser') {
      if (on) {
        const n = num(o.div, 0) > 0 ? o.div : 8;
        const per = grid ? grid.per : num(o.bpm, 0) > 0 ? 60000 / o.bpm : 500;
        const at = num(o.at, 0) > 0 ? o.at : now;
        this.riser = { n, at, until: at + n * per };
      } else {
        this.riser = null;
      }
    } else if (fx === 'spin') {
      if (on) this.spinUntil = performance.now() + Math.max(0, num(o.at, 0) - now) + 500 + 1500 * v;
    } else if (fx === 'xfade') {
      this.xfade = { at: num(o.at, now), div: num(o.div, 0), bpm: num(o.bpm, 0), style: typeof o.style === 'string' ? o.style : '',
        from: typeof o.from === 'string' ? o.from : '' };
    } else if (!FX_MOMENTS.includes(fx)) {
      if (on) this.fx[fx] = { on: true, v, div: o.div, bpm: o.bpm };
      else delete this.fx[fx];
    }
    if (FX_EQ.includes(fx) && o.mine !== true) {
      this.eq[fx] = on ? v : 0.5;
      this.kill[fx] = false;
      this.fxSent[fx] = { on, v: on ? r3(v) : 0.5 };
      this.knobsShow();
    }
    this.playFx(o);
    this.renderSet(true);
  },

  onFxAll(o) {
    const all = o.fx && typeof o.fx === 'object' ? o.fx : {};
    for (const [fx, e] of Object.entries(all)) {
      if (!e || e.on !== true || FX_MOMENTS.includes(fx)) continue;
      this.onFx({ m: 'djfx', fx, on: true, v: e.v, div: e.div, bpm: e.bpm, mine: false });
    }
  },

  // Plays a party word on this PC's stage frame.
  playFx(o, ramp) {
    const fx = o.fx;
    const now = S.clock ? hostNow() : 0;
    const max = fx === 'xfade' ? 10000 : 2000;
    const inMs = now && num(o.at, 0) > 0 ? Math.round(clamp(o.at - now, 0, max)) : 0;
    const msg = { m: 'djfx', fx, on: o.on === true, v: num(o.v, 0), inMs, ramp: ramp ?? num(o.ramp, 60),
      bpm: num(o.bpm, 0), div: num(o.div, 0) };
    if (fx === 'xfade') {
      msg.obpm = num(o.obpm, 0);
      msg.from = typeof o.from === 'string' ? o.from : '';
      msg.style = typeof o.style === 'string' ? o.style : '';
    }
    const grid = this.gridOf(this.playingFile());
    if (grid && S.state && S.state.playing && now) {
      msg.beatIn = ['roll', 'riser', 'xfade'].includes(fx) ? inMs
        : Math.max(0, Math.round(beatFrom(grid, S.state, now + inMs) - now));
      if (!(msg.bpm > 0) && fx !== 'xfade') msg.bpm = Math.round(grid.bpm * 100) / 100;
    }
    if (fx === 'brake') this.braked = msg.on;
    toFrame(msg);
  },

  // ---- the stage frame ----

  setFrameReady() {
    this.prepRoute();
    this.meterTell(true);
    if (!this.playingFile()) return;
    for (const [fx, e] of Object.entries(this.fx)) {
      if (e.on && !FX_MOMENTS.includes(fx)) this.playFx({ fx, on: true, v: e.v, div: e.div, bpm: e.bpm }, 0);
    }
  },

  prepRoute() {
    toFrame({ m: 'djfxPrep', on: this.setOpen && this.panelUp() && !!this.playingFile() });
  },

  meterTell(always) {
    const on = this.setOpen && this.panelUp();
    if (!always && on === this.meterOnSent) return;
    this.meterOnSent = on;
    toFrame({ m: 'djfxMeter', on });
  },

  fxState(o) {
    this.fxOk = o.ok === true;
    this.fxWhy = typeof o.why === 'string' ? o.why : '';
    if (typeof o.lat === 'number' && Number.isFinite(o.lat)) {
      logUi('🎛 the effects route this PC\'s file through WebAudio (its output latency ' + Math.round(o.lat) + ' ms)');
    }
    this.renderSet(true);
  },

  meter(o) {
    const c = (v) => clamp(num(v, 0), 0, 1);
    const now = performance.now();
    const peak = c(o.peak);
    const held = this.meterV && now - this.meterV.peakAt < PEAK_HOLD_MS && this.meterV.peak > peak;
    this.meterV = { l: c(o.l), r: c(o.r), bands: (Array.isArray(o.bands) ? o.bands : []).slice(0, 8).map(c), at: now,
      peak: held ? this.meterV.peak : peak, peakAt: held ? this.meterV.peakAt : now };
  },

  // ---- the panel's life ----

  setOpened() {
    this.set = null;
    this.renderSet(true);
    this.prepRoute();
    this.meterTell(false);
  },

  setClosed() {
    this.set = null;
    cancelAnimationFrame(this.loopId);
    this.loopId = 0;
    if (typeof this.padsClose === 'function') this.padsClose();
    this.meterTell(false);
  },

  setForget() {
    this.set = null;
  },

  reasonLine() {
    if (!this.canDeck()) return w('DJ_DJ_ONLY');
    if (!this.fxOk) return w('DJ_FX_NOROUTE');
    if (this.fxLocal) return w('DJ_FX_LOCAL');
    return w('DJ_FX_SUB');
  },

  // ---- drawing ----

  knobsShow() {
    const s = this.set;
    if (!s) return;
    for (const band of FX_EQ) s.knobs[band].value = String(Math.round(this.eq[band] * 100));
    s.knobs.filt.value = String(Math.round(this.filt * 100));
    s.knobs.amt.value = String(Math.round(this.amt * 100));
  },

  buildSet() {
    const box = this.setBox;
    if (!box) return null;
    const btn = (cls, text, onclick) => h('button', { class: 'btn small ' + cls, type: 'button', text, onclick });
    const s = { knobs: {}, cues: [], rolls: [], fxBtns: [], risers: [], jumps: [], tabs: {}, pages: {}, xs: {}, xb: {} };
    s.head = h('button', { class: 'dj-set-head', type: 'button', 'aria-expanded': String(this.setOpen), onclick: () => {
      this.setOpen = !this.setOpen;
      writeStore('dj_set_open', this.setOpen ? '1' : '0');
      this.prepRoute();
      this.meterTell(false);
      this.renderSet(true);
    } });
    s.readout = h('span', { class: 'dj-set-readout' });
    s.head.append(h('span', { class: 'dj-set-title', text: '🎛 ' + w('DJ_SET') }), s.readout);
    s.meters = h('canvas', { class: 'dj-meters', width: '148', height: '26' });
    s.deck = h('canvas', { class: 'dj-deck', width: '760', height: '72' });
    const tabRow = h('div', { class: 'dj-tabs', role: 'tablist' });
    tabRow.addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
      const i = SET_TABS.indexOf(this.tab) + (e.key === 'ArrowRight' ? 1 : -1);
      this.tabPick(SET_TABS[(i + SET_TABS.length) % SET_TABS.length]);
      s.tabs[this.tab].focus();
      e.preventDefault();
      e.stopPropagation();
    });
    for (const name of SET_TABS) {
      s.tabs[name] = h('button', { class: 'btn small dj-tab', type: 'button', role: 'tab', 'data-tab': name,
        text: w({ deck: 'DJ_TAB_DECK', fx: 'DJ_TAB_FX', mix: 'DJ_TAB_MIX', pads: 'DJ_TAB_PADS' }[name]),
        onclick: () => this.tabPick(name) });
      tabRow.append(s.tabs[name]);
    }
    // The deck page: cues, beat jump, rolls.
    for (let i = 0; i < CUES_N; i++) {
      const b = btn('dj-cue', String(i + 1), () => this.cueTap(i));
      b.style.setProperty('--cue', DJ_CUE_COLOURS[i]);
      s.cues.push(b);
    }
    s.jumps = [btn('dj-jump-back', '⏪', () => this.jumpTap(-1)), btn('dj-jump-fwd', '⏩', () => this.jumpTap(1))];
    s.jumpSizes = JUMPS.map((n) => btn('dj-jump-size', String(n), () => {
      this.jump = n;
      writeStore('dj_jump', String(n));
      this.renderSet(true);
    }));
    s.rolls = ROLLS.map((n) => btn('dj-roll', '🌀 ' + (n === 0.5 ? '½' : String(n)), () => this.rollTap(n)));
    s.pages.deck = h('div', { class: 'dj-page dj-page-deck' },
      h('div', { class: 'dj-row-ctl' }, h('span', { class: 'dj-lbl', text: w('DJ_CUES') }), ...s.cues,
        btn('dj-cue-clear', '✕ ' + w('DJ_CLEAR'), () => this.cuesClear())),
      h('div', { class: 'dj-row-ctl' }, h('span', { class: 'dj-lbl', text: w('DJ_JUMP') }), s.jumps[0], ...s.jumpSizes, s.jumps[1]),
      h('div', { class: 'dj-row-ctl' }, h('span', { class: 'dj-lbl', text: w('DJ_ROLL_LBL') }), ...s.rolls));
    // The EQ and effects page.
    const knob = (key, min, max, label, oninput, flat) => {
      const k = h('input', { class: 'dj-knob dj-knob-' + key, type: 'range', min: String(min), max: String(max), step: '1',
        'aria-label': label });
      k.addEventListener('input', () => oninput(Number(k.value)));
      k.addEventListener('dblclick', () => {
        k.value = String(flat);
        oninput(flat);
      });
      s.knobs[key] = k;
      return h('label', { class: 'dj-knob-box' }, h('span', { text: label }), k);
    };
    s.kills = {};
    const eqBox = (band, key) => {
      s.kills[band] = btn('dj-kill dj-kill-' + band, 'KILL', () => this.setKill(band));
      s.kills[band].title = w('DJ_KILL_HINT');
      return h('div', { class: 'dj-eq' }, knob(band, 0, 100, w(key), (v) => this.setEq(band, v / 100), 50), s.kills[band]);
    };
    s.fxBtns = FX_BUTTONS.map((b) => ({ ...b, el: btn('dj-fx dj-fx-' + b.fx, w(b.label), () => this.fxToggle(b.fx, b.div)) }));
    s.spin = btn('dj-fx dj-fx-spin', w('DJ_FX_SPIN'), () => this.spin());
    s.risers = [4, 8, 16].map((n) => ({ n, el: btn('dj-fx dj-fx-riser', w('DJ_FX_RISER', { n }), () => this.riserTap(n)) }));
    s.brake = btn('dj-fx dj-fx-brake', w('DJ_FX_BRAKE'), () => this.brake());
    s.pages.fx = h('div', { class: 'dj-page dj-page-fx' },
      h('div', { class: 'dj-row-ctl' }, eqBox('eqlo', 'DJ_EQ_LO'), eqBox('eqmid', 'DJ_EQ_MID'), eqBox('eqhi', 'DJ_EQ_HI'),
        knob('filt', -100, 100, w('DJ_FILTER'), (v) => this.setFilter(v / 100), 0),
        knob('amt', 0, 100, w('DJ_AMOUNT'), (v) => this.setAmount(v / 100), 60)),
      h('div', { class: 'dj-row-ctl dj-fx-row' }, ...s.fxBtns.map((b) => b.el), s.spin, ...s.risers.map((r) => r.el), s.brake));
    // The mix page.
    s.deckB = h('div', { class: 'dj-deckb' });
    s.waveB = h('canvas', { class: 'dj-waveb', width: '760', height: '34' });
    for (const st of XSTYLES) {
      s.xs[st] = btn('dj-xs', w({ cut: 'DJ_XF_CUT', fade: 'DJ_XF_FADE', bass: 'DJ_XF_BASS', echo: 'DJ_XF_ECHO' }[st]),
        () => this.xfadePick(st, this.opts.xbeats));
    }
    for (const n of XF_BEATS) s.xb[n] = btn('dj-xb', w('DJ_XF_BEATS', { n }), () => this.xfadePick(this.opts.xstyle, n));
    s.mixBtn = h('button', { class: 'btn primary dj-mix', type: 'button', onclick: () => this.mixTap() });
    s.mixWhy = h('span', { class: 'tip dj-mix-why' });
    s.autoBtn = btn('dj-auto', '', () => this.autoSet(!this.opts.automix));
    s.autoWord = h('span', { class: 'tip dj-auto-word' });
    s.pages.mix = h('div', { class: 'dj-page dj-page-mix' }, s.deckB, s.waveB,
      h('div', { class: 'dj-row-ctl' }, h('span', { class: 'dj-lbl', text: w('DJ_XF') }), ...XSTYLES.map((x) => s.xs[x])),
      h('div', { class: 'dj-row-ctl' }, h('span', { class: 'dj-lbl', text: w('DJ_XF_LEN') }), ...XF_BEATS.map((n) => s.xb[n])),
      h('div', { class: 'dj-row-ctl' }, s.mixBtn, s.mixWhy),
      h('div', { class: 'dj-row-ctl' }, s.autoBtn, s.autoWord));
    // The pads page.
    s.pads = (typeof DJ_PADS !== 'undefined' ? DJ_PADS : []).map((p) =>
      h('button', { class: 'btn dj-pad dj-pad-' + p.name, type: 'button', onclick: () => this.pad(p.name) },
        h('span', { class: 'dj-pad-icon', text: p.icon }), h('span', { text: w(p.label) })));
    s.pages.pads = h('div', { class: 'dj-page dj-page-pads' }, h('div', { class: 'dj-pads' }, ...s.pads),
      h('p', { class: 'tip', text: w('DJ_PADS_SUB') }));
    s.reason = h('p', { class: 'tip dj-reason' });
    s.body = h('div', { class: 'dj-set-body' }, s.deck, tabRow, ...SET_TABS.map((n) => s.pages[n]), s.reason);
    s.root = h('div', { class: 'dj-set' }, h('div', { class: 'dj-set-top' }, s.head, s.meters), s.body);
    box.replaceChildren(s.root);
    this.set = s;
    this.knobsShow();
    return s;
  },

  tabPick(name) {
    if (!SET_TABS.includes(name)) return;
    this.tab = name;
    writeStore('dj_tab', name);
    this.renderSet(true);
  },

  readoutText() {
    const id = this.playingFile();
    const dur = this.durOf(id);
    const pos = S.state ? posAt(S.state, hostNow()) : 0;
    const parts = [(dur > 0 ? fmtTime(Math.min(pos, dur)) : fmtTime(pos)) + ' / ' + (dur > 0 ? fmtTime(dur) : UNKNOWN_TIME)];
    const sc = this.scans.get(id);
    const grid = this.gridOf(id);
    if (grid) parts.push(grid.bpm.toFixed(1) + ' BPM');
    else if (sc && sc.bpm > 0) parts.push(Math.round(sc.bpm) + ' BPM');
    else if (!sc) parts.push(w('DJ_MEASURING'));
    const key = this.keyOf(id);
    if (key) parts.push(this.keyLabel(key));
    return parts.join(' · ');
  },

  deckBText() {
    const nf = this.nextFile();
    if (!nf) return w('DJ_DECKB_EMPTY');
    const row = this.rowOf(nf.id);
    const parts = ['⏭ ' + ((row && this.nameOf(row)) || cleanName(nf.title, 160) || w('DJ_FILE_SUB'))];
    const bpm = this.bpmOf(nf.id);
    const mine = this.bpmOf(this.playingFile());
    let clash = false;
    if (bpm > 0) {
      let t = bpm.toFixed(1) + ' BPM';
      if (mine > 0) {
        const d = Math.round((bpm - mine) * 10) / 10;
        t += ' (' + (d < 0 ? '−' : '+') + Math.abs(d).toFixed(1) + ')';
      }
      parts.push(t);
    }
    const kb = this.keyOf(nf.id);
    const ka = this.keyOf(this.playingFile());
    if (kb) {
      const fit = ka ? harmonyOf(ka, kb) : null;
      parts.push(this.keyLabel(kb) + (fit ? ' ' + (fit.ok ? '✓ ' : '✗ ') + w(fit.why) : ''));
      clash = !!fit && !fit.ok;
    }
    const grid = this.gridOf(this.playingFile());
    if (this.mix.armed && grid) {
      const bar = Math.round((posAt(S.state, this.mix.barAt) - grid.first) / (4 * grid.per)) + 1;
      parts.push(w('DJ_MIX_COMES', { n: bar, t: fmtTime(Math.max(0, this.mix.barAt - hostNow())) }));
    } else if (this.copy.has(nf.id)) {
      parts.push(w('DJ_COPYING', { n: Math.round(this.copy.get(nf.id)) }));
    } else if (!this.scans.has(nf.id) && !this.gridOf(nf.id)) {
      parts.push(w('DJ_MEASURING'));
    }
    return { text: parts.join(' · '), clash };
  },

  // Redraws the set; `now` asks the controls at once, else the frame loop brings them.
  renderSet(now) {
    const id = this.playingFile();
    if (!this.panelUp() || !id || !this.setBox) return;
    if (!this.set || !this.setBox.contains(this.set.root)) this.buildSet();
    const s = this.set;
    if (!s) return;
    if (now !== false) this.controls();
    if (!this.loopId) this.loopId = requestAnimationFrame(() => this.deckLoop());
  },

  controls() {
    const s = this.set;
    if (!s) return;
    const id = this.playingFile();
    const hand = this.canDeck();
    const grid = this.gridOf(id);
    const playing = !!(S.state && S.state.playing);
    s.head.setAttribute('aria-expanded', String(this.setOpen));
    s.root.classList.toggle('open', this.setOpen);
    if (this.nowBox) this.nowBox.classList.toggle('small', this.setOpen);
    s.body.hidden = !this.setOpen;
    s.meters.hidden = !this.setOpen;
    putText(s.readout, ' ' + this.readoutText());
    for (const name of SET_TABS) {
      s.tabs[name].classList.toggle('on', name === this.tab);
      s.tabs[name].setAttribute('aria-selected', String(name === this.tab));
      s.pages[name].hidden = name !== this.tab;
    }
    const cues = this.cuesOf(id);
    s.cues.forEach((b, i) => {
      const set = cues[i] != null;
      b.classList.toggle('set', set);
      b.disabled = set && !hand;
      putTitle(b, set ? w('DJ_CUE_N', { n: i + 1 }) + ' · ' + fmtTime(cues[i]) : w('DJ_CUE_N', { n: i + 1 }));
    });
    const noGrid = w('DJ_NO_GRID');
    for (const b of s.jumps) {
      b.disabled = !hand || !grid;
      putTitle(b, grid ? '' : noGrid);
    }
    s.jumpSizes.forEach((b, i) => b.classList.toggle('on', JUMPS[i] === this.jump));
    s.rolls.forEach((b, i) => {
      b.disabled = !hand || !grid || !playing;
      putTitle(b, !grid ? noGrid : !playing ? w('DJ_PAUSED') : '');
      b.classList.toggle('on', this.roll.on && this.roll.n === ROLLS[i]);
    });
    for (const band of FX_EQ) {
      s.knobs[band].disabled = !hand;
      s.kills[band].disabled = !hand;
      s.kills[band].classList.toggle('on', !!this.kill[band]);
    }
    s.knobs.filt.disabled = s.knobs.amt.disabled = !hand;
    for (const b of s.fxBtns) {
      b.el.disabled = !hand;
      b.el.classList.toggle('on', this.fxIsOn(b.fx, b.div));
    }
    s.spin.disabled = s.brake.disabled = !hand;
    s.spin.classList.toggle('on', this.spinUntil > performance.now());
    s.brake.classList.toggle('on', this.braked);
    for (const r of s.risers) {
      r.el.disabled = !hand || !playing;
      r.el.classList.toggle('on', !!this.riser && this.riser.n === r.n && this.riser.until > hostNow());
    }
    const b = this.deckBText();
    putText(s.deckB, typeof b === 'string' ? b : b.text);
    s.deckB.classList.toggle('clash', typeof b !== 'string' && b.clash);
    for (const x of XSTYLES) s.xs[x].classList.toggle('on', this.opts.xstyle === x);
    for (const n of XF_BEATS) {
      s.xb[n].classList.toggle('on', this.opts.xbeats === n);
      s.xb[n].disabled = this.opts.xstyle === 'cut';
    }
    const why = this.mix.armed ? '' : this.mixWhy();
    putText(s.mixBtn, this.mixLabel());
    s.mixBtn.disabled = !!why && isHost();
    putText(s.mixWhy, why);
    putText(s.autoBtn, (this.opts.automix ? '☑ ' : '☐ ') + w('DJ_OPT_AUTOMIX'));
    s.autoBtn.disabled = !isHost();
    putTitle(s.autoBtn, isHost() ? w('DJ_AUTOMIX_HINT') : w('DJ_ONLY_HOST'));
    putText(s.autoWord, this.autoWord());
    putText(s.reason, this.reasonLine());
  },

  deckLoop() {
    this.loopId = 0;
    const s = this.set;
    if (!s || !this.panelUp() || !this.playingFile()) return;
    this.frameN++;
    if (this.frameN % 15 === 0) {
      this.controls();
    } else if (!s.mixBtn.hidden) {
      putText(s.mixBtn, this.mixLabel());
    }
    if (this.setOpen) {
      this.drawDeck(s.deck);
      this.drawMeters(s.meters);
      if (this.tab === 'mix') this.drawDeckB(s.waveB);
    }
    this.loopId = requestAnimationFrame(() => this.deckLoop());
  },

  drawDeck(canvas) {
    const g = canvas.getContext('2d');
    if (!g) return;
    const W = canvas.width;
    const H = canvas.height;
    g.clearRect(0, 0, W, H);
    const id = this.playingFile();
    const st = S.state;
    const grid = this.gridOf(id);
    const pos = posAt(st, hostNow());
    const span = grid ? 16 * grid.per : 8000;
    const from = pos - span / 2;
    const x = (ms) => ((ms - from) / span) * W;
    const per = grid ? grid.per : 500;
    if (this.roll.on && this.roll.id === id) {
      g.fillStyle = 'rgba(94,224,138,0.35)';
      g.fillRect(x(this.roll.startMs), 0, (this.roll.lenMs / span) * W, H);
    }
    if (this.xfade && this.xfade.at > 0) {
      const xp = this.xfade.bpm > 0 ? 60000 / this.xfade.bpm : per;
      const start = posAt(st, this.xfade.at);
      const len = Math.max(1, this.xfade.div) * xp;
      if (this.xfade.at + len > hostNow()) {
        g.fillStyle = 'rgba(255,61,242,0.25)';
        g.fillRect(x(start), 0, (len / span) * W, H);
      }
    }
    if (this.riser && this.riser.until > hostNow()) {
      const a = x(posAt(st, this.riser.at));
      const b = x(posAt(st, this.riser.until));
      const grad = g.createLinearGradient(a, 0, Math.max(a + 1, b), 0);
      grad.addColorStop(0, 'rgba(255,184,77,0)');
      grad.addColorStop(1, 'rgba(255,184,77,0.5)');
      g.fillStyle = grad;
      g.fillRect(a, 0, b - a, H);
    }
    const sc = this.scans.get(id);
    if (sc && sc.env.length && sc.envMs > 0) {
      const step = sc.envMs;
      for (let t = Math.max(0, Math.floor(from / step) * step); t < from + span; t += step) {
        const v = sc.env[Math.floor(t / step)] || 0;
        const bh = (v / 255) * (H - 16);
        g.fillStyle = t < pos ? '#ffb84d' : 'rgba(255,255,255,0.4)';
        g.fillRect(x(t), H - 4 - bh, Math.max(1, (step / span) * W - 1), bh);
      }
    }
    if (grid) {
      const k0 = Math.ceil((from - grid.first) / grid.per);
      for (let k = Math.max(0, k0); grid.first + k * grid.per < from + span; k++) {
        const bx = x(grid.first + k * grid.per);
        const bar = k % 4 === 0;
        g.fillStyle = bar ? 'rgba(255,255,255,0.75)' : 'rgba(255,255,255,0.3)';
        g.fillRect(bx, 0, bar ? 1.5 : 1, bar ? H : 8);
        if (bar) {
          g.font = '10px sans-serif';
          g.fillText(String(k / 4 + 1), bx + 3, 10);
        }
      }
    }
    if (this.mix.armed && this.mix.barAt > 0) {
      const mx = x(posAt(st, this.mix.barAt));
      const beats = this.mix.style === 'cut' ? 0 : this.mix.beats || this.opts.xbeats;
      g.fillStyle = 'rgba(255,61,242,0.2)';
      g.fillRect(mx, 0, (beats * per / span) * W, H);
      g.fillStyle = '#ff3df2';
      g.fillRect(mx - 1, 0, 2, H);
      g.font = '12px sans-serif';
      g.fillText((this.mix.auto ? '🤖' : '') + '⏭', mx + 4, H - 6);
    }
    this.cuesOf(id).forEach((c, i) => {
      if (c == null) return;
      g.fillStyle = DJ_CUE_COLOURS[i];
      g.fillRect(x(c) - 1, 0, 2, H);
    });
    g.fillStyle = '#fff';
    g.fillRect(W / 2 - 1, 0, 2, H);
  },

  drawMeters(canvas) {
    const g = canvas.getContext('2d');
    if (!g) return;
    const W = canvas.width;
    const H = canvas.height;
    g.clearRect(0, 0, W, H);
    const m = this.meterV;
    if (!m || performance.now() - m.at > METER_STALE_MS) return;
    const colour = (v) => (v > 0.9 ? '#ff5c5c' : v > 0.75 ? '#ffb84d' : '#5ee08a');
    const lw = 90;
    [m.l, m.r].forEach((v, i) => {
      g.fillStyle = colour(v);
      g.fillRect(0, 3 + i * 11, v * lw, 8);
    });
    const db = m.peak > 0 ? 20 * Math.log10(m.peak) : -60;
    g.fillStyle = '#fff';
    g.fillRect(clamp((db + 60) / 60, 0, 1) * lw, 1, 2, H - 2);
    const bw = (W - lw - 8) / 8;
    m.bands.forEach((v, i) => {
      g.fillStyle = '#b39dff';
      g.fillRect(lw + 8 + i * bw, H - v * H, bw - 1, v * H);
    });
  },

  drawDeckB(canvas) {
    const g = canvas.getContext('2d');
    if (!g) return;
    const W = canvas.width;
    const H = canvas.height;
    g.clearRect(0, 0, W, H);
    const nf = this.nextFile();
    const sc = nf && this.scans.get(nf.id);
    if (!sc || !sc.peaks.length) return;
    const n = sc.peaks.length;
    for (let i = 0; i < n; i++) {
      const bh = Math.max(1, (sc.peaks[i] / 255) * (H - 2));
      g.fillStyle = 'rgba(255,255,255,0.45)';
      g.fillRect((i / n) * W, (H - bh) / 2, Math.max(1, W / n - 0.3), bh);
    }
    const grid = this.gridOf(nf.id);
    const dur = this.durOf(nf.id);
    if (grid && dur > 0) {
      const beats = this.opts.xstyle === 'cut' ? 0 : this.opts.xbeats;
      g.fillStyle = 'rgba(255,61,242,0.35)';
      g.fillRect((grid.first / dur) * W, 0, ((beats * grid.per) / dur) * W, H);
      g.fillStyle = '#ff3df2';
      g.fillRect((grid.first / dur) * W - 1, 0, 2, H);
    }
  },
});

BroxDJ.loadSetStore();
