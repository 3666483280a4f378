// The console's party side: who may drive, the party's song on the decks, the live deck's
// transport, every handover (the engine's asks, the faders' crossing, ⇄), the party's effects,
// the stage's mute under the console, the live lock, the stage offset, the party's gain on the
// room sound, and the native words "djc", "djcHead", "djcLive" and "djcNo". Plugs into the kernel
// of djconsole.js.
//
// The party hears only what this PC may drive, every wait is bounded, and the stage is muted only
// while the console's live deck is on the party's line with its engine alive.
'use strict';

(function djConsoleParty(root) {
  const api = root.BroxDJC;
  if (!api || !api.k) return;
  const K = api.k;
  const C = K.C;
  const { isNum, clamp, cut, now, other, secs } = K;

  const MIX_LEAD_MS = 1200;
  const FADER_EDGE = 0.08;
  const GIVE_UP_MS = 2500;
  const FX_EVERY_MS = 300;
  const OFF_LINE_MS = 3000;
  const STALE_MS = 3000;
  const REP_STALE_MS = 1500;
  const DEAD_AFTER_MS = 300;
  const COPY_CAP_MS = 120000;
  const WHYS = ['party', 'deck', 'member', 'floor'];
  const FLOORS = ['karaoke', 'speech', 'stage'];
  const BLEND = { blend: 'fade', filter: 'fade', bass: 'bass', echo: 'echo' };
  const MOMENTS = new Set(['roll', 'spin', 'brake', 'riser']);
  const SELF_ENDING = new Set(['spin', 'brake', 'riser']);

  const P = {
    state: null, liveState: null, tlState: null, live: '', engLive: '', held: '', heldSaid: '', trWas: false,
    muted: null, pending: null, sw: null, swT: 0, latch: true, locked: null, H: 0,
    fxSent: {}, fxSong: '', fxT: 0, fxAt: -1e9, deadSince: 0, offSince: 0, everReady: false,
    preview: null, gain: null, word: null, lastWhy: '',
  };
  K.party = P;

  const page = K.page;
  const w = K.w;
  const hasSong = (st) => !!(st && (st.videoId || st.fileId));
  const isFile = (st) => !!(st && typeof st.fileId === 'string' && st.fileId && page('isFileSong', st) !== false);
  const djId = () => String(page('djId') || '');
  const floorWord = (f) => {
    const s = page('floorWord', FLOORS.includes(f) ? f : 'karaoke');
    return typeof s === 'string' ? s : '';
  };

  // ---- who may drive ----

  const wordNow = () => (P.word && P.word.holder === djId() ? P.word : null);
  K.mayDrive = () => {
    if (!K.pw() || !K.inParty()) return false;
    const wd = wordNow();
    if (wd) return wd.deck;
    return page('isDj') === true;
  };
  K.mayHandOver = () => {
    if (!K.mayDrive()) return false;
    const wd = wordNow();
    if (wd) return wd.host && wd.why !== 'member';
    return page('isHost') === true;
  };
  const member = () => K.mayDrive() && !K.mayHandOver();
  const floorNow = () => {
    const wd = wordNow();
    if (wd && wd.floor) return wd.floor;
    const f = page('floorNow');
    return typeof f === 'string' && FLOORS.includes(f) ? f : '';
  };
  // A party press checks driving first.
  function driveOk() {
    if (K.mayDrive()) return true;
    const id = K.acting || 'drive';
    if (K.inParty()) K.refuse(id, 'preview', w('DJC_PREVIEW_NO'));
    else K.refuse(id, 'no party', w('DJC_NO_PARTY'));
    return false;
  }

  K.paintHead = () => {
    if (!C.pill) return;
    let text;
    let cls;
    const inParty = K.inParty();
    const drive = K.mayDrive();
    if (!inParty) [text, cls] = [w('DJC_NO_PARTY'), 'none'];
    else if (!drive) [text, cls] = [w('DJC_PREVIEW'), 'preview'];
    else if (member()) [text, cls] = [w('DJC_MODE_MEMBER'), 'member'];
    else if (P.live) {
      text = C.decks[P.live].stream ? w('DJC_ON_AIR_STREAM', { d: P.live }) : w('DJC_ON_AIR', { d: P.live });
      cls = 'air';
    } else [text, cls] = [w('DJC_ON_AIR_NONE'), 'idle'];
    K.setText(C.pill, text);
    for (const c of ['none', 'preview', 'member', 'air', 'idle']) K.setClass(C.pill, c, c === cls);
    K.setHidden(C.take, !(inParty && !drive));
    const f = floorNow();
    if (C.floorChip) {
      K.setHidden(C.floorChip, !f);
      if (f) K.setText(C.floorChip, '🎤 ' + floorWord(f));
    }
    K.setHidden(C.engChip, K.hasEngine());
    // Where the console's sound goes: with a phone in the party, what only the PCs play; in a party
    // of PCs alone, that the live deck's effects reach every one of them.
    if (C.hereChip) {
      const phones = K.call('phoneIn') === true;
      K.setHidden(C.hereChip, !(inParty && drive));
      K.setText(C.hereChip, w(phones ? 'DJC_HERE_CHIP' : 'DJC_HERE_CHIP_PCS'));
      K.setAttr(C.hereChip, 'title', w(phones ? 'DJC_HERE_ONLY' : 'DJC_HERE_PCS'));
    }
  };

  // ---- the timeline given to the engine ----

  const TL = {
    hostNow: () => K.hostNow(),
    posAt: (t) => {
      const s = P.tlState;
      if (!s) return 0;
      const v = page('posAt', s, isNum(t) ? t : K.hostNow());
      return isNum(v) ? v : 0;
    },
    offsetMs: () => P.H,
    playing: () => !!(P.tlState && P.tlState.playing === true),
    anchorMs: () => (P.tlState && isNum(P.tlState.anchorMs) ? P.tlState.anchorMs : 0),
    fileId: () => (P.tlState && typeof P.tlState.fileId === 'string' ? P.tlState.fileId : ''),
  };
  K.giveTimeline = () => K.eng('setTimeline', TL);
  function setTl(st) {
    P.tlState = st;
    K.giveTimeline();
  }

  // ---- the engine's live deck and the screen's ----

  function engLiveSet(d, at) {
    if (P.engLive === d) return false;
    P.engLive = d;
    if (isNum(at)) K.eng('live', d, at);
    else K.eng('live', d);
    return true;
  }
  // The engine's live deck told again, after an engine that was not ready when first told.
  K.liveAgain = () => {
    const d = P.engLive;
    P.engLive = '';
    if (!engLiveSet(d)) K.giveTimeline();
    K.judgeMute(true);
  };
  function setLive(d) {
    P.live = d;
    const e = d && !C.decks[d].stream ? d : '';
    K.call('noteAir');
    if (!engLiveSet(e)) K.giveTimeline();
    K.judgeMute();
    K.fxSoon();
    K.dirty();
  }
  function stopDeck(d) {
    if (P.engLive === d) engLiveSet('');
    if (K.playing(d)) K.eng('play', d, false);
  }
  function dropSwitch() {
    clearTimeout(P.swT);
    P.swT = 0;
    P.sw = null;
  }

  // The party's song on the decks, at open and at every party state while open.
  K.partySync = () => {
    const st = P.state;
    if (P.pending && st && typeof st.fileId === 'string' && st.fileId === P.pending.fileId) P.pending = null;
    if (!hasSong(st)) {
      dropSwitch();
      setTl(null);
      if (P.live) {
        const d = P.live;
        P.liveState = null;
        P.live = '';
        if (C.decks[d].stream) K.clearDeck(d);
        else stopDeck(d);
      }
      if (!P.live && P.engLive) engLiveSet('');
      K.judgeMute();
      K.dirty();
      return;
    }
    if (!isFile(st)) {
      const d = P.live || (C.decks.A.fileId && !C.decks.B.fileId ? 'B' : 'A');
      dropSwitch();
      if (P.engLive && P.engLive !== d) engLiveSet('');
      const k = C.decks[d];
      if (!k.stream) {
        stopDeck(d);
        K.clearDeck(d);
        k.stream = true;
      }
      k.title = typeof st.title === 'string' && st.title ? cut(st.title, 200) : w('DJC_STREAM');
      P.liveState = st;
      setTl(st);
      setLive(d);
      return;
    }
    const holder = K.deckWith(st.fileId);
    if (holder && holder === P.live) {
      dropSwitch();
      P.liveState = st;
      P.tlState = st;
      if (P.engLive !== holder) engLiveSet(holder);
      else K.giveTimeline();
      K.judgeMute();
      K.dirty();
      return;
    }
    if (holder) {
      const anchor = isNum(st.anchorMs) ? st.anchorMs : 0;
      const ahead = st.playing === true && anchor > K.hostNow() + 4;
      schedule(holder, st, ahead ? anchor : 0);
      return;
    }
    const A = C.decks.A;
    const B = C.decks.B;
    let target = P.live;
    if (!target) {
      if (!A.fileId && !A.stream) target = 'A';
      else if (!B.fileId && !B.stream) target = 'B';
      else target = K.playing('A') && !K.playing('B') ? 'B' : 'A';
    }
    dropSwitch();
    if (P.engLive && P.engLive !== target) engLiveSet('');
    P.liveState = st;
    P.tlState = st;
    K.loadDeck(target, st.fileId, 'party');
    setLive(target);
  };

  function schedule(d, st, at) {
    dropSwitch();
    P.sw = { d, state: st, at };
    P.tlState = st;
    if (engOnAir()) {
      P.engLive = d;
      K.eng('live', d, isNum(st.anchorMs) ? st.anchorMs : 0);
    } else K.giveTimeline();
    const left = at - K.hostNow();
    if (at === 0 || left <= 4) {
      applySwitch();
      return;
    }
    P.swT = setTimeout(() => {
      P.swT = 0;
      if (P.sw) applySwitch();
    }, Math.max(0, left - 2));
    K.dirty();
  }

  function applySwitch() {
    const sw = P.sw;
    if (!sw) return;
    dropSwitch();
    const old = P.live;
    P.liveState = sw.state;
    P.tlState = sw.state;
    if (old && old !== sw.d && C.decks[old].stream) K.clearDeck(old);
    const k = C.decks[sw.d];
    if (k.sync) {
      k.sync = false;
      K.eng('sync', sw.d, false);
    }
    if (P.locked === true && k.tempo !== 0) {
      k.tempo = 0;
      K.eng('tempo', sw.d, 0);
    }
    setLive(sw.d);
    if (old && old !== sw.d) {
      K.toast('🎛 ' + w('DJC_HO_DONE', { d: sw.d }));
      K.rec.landed++;
    }
    K.log('🎛 the console: deck ' + sw.d + ' is the party\'s song' + (old && old !== sw.d ? ' (deck ' + old + ' off air)' : ''));
  }

  K.onPartyState = (st) => {
    if (st && typeof st === 'object' && 'rs' in st) return;
    P.state = st && typeof st === 'object' ? st : null;
    if (C.open) K.partySync();
  };

  // ---- the live deck's transport ----

  K.livePlay = (d) => {
    if (!driveOk()) return;
    const st = P.state;
    if (!hasSong(st)) return;
    const on = st.playing !== true;
    K.send({ m: 'djcPlay', on });
    K.log(on ? '🎛 the console: the party plays on (deck ' + d + ', live)' : '🎛 the console: the party paused (deck ' + d + ', live)');
  };
  K.liveCue = (d) => {
    if (!driveOk()) return;
    const st = P.state;
    if (!hasSong(st)) return;
    const k = C.decks[d];
    if (st.playing === true) {
      const ms = Math.round(k.cue);
      K.send({ m: 'djcPlay', on: false });
      K.send({ m: 'djcSeek', ms });
      K.log('🎛 the console: CUE — the party paused at the cue point ' + ms + ' ms');
      return;
    }
    let p = K.partyPlace(st);
    if (Math.abs(p - k.cue) <= 30) return;
    if (k.quant && !k.stream && k.grid) p = Math.max(0, k.grid.first + Math.round((p - k.grid.first) / k.grid.period) * k.grid.period);
    k.cue = p;
  };
  K.liveHotcue = (d, n, ms) => {
    if (!driveOk()) return;
    K.send({ m: 'djcSeek', ms: Math.round(ms) });
    K.log('🎛 the console: hot cue ' + n + ' — the party to ' + Math.round(ms) + ' ms');
  };
  K.liveJump = (d, beats) => {
    if (!driveOk()) return;
    const k = C.decks[d];
    if (!k.grid) return;
    K.send({ m: 'djJump', beats, first: Math.round(k.grid.first), per: k.grid.period, dur: Math.round(K.dur(d)) });
    K.log('🎛 the console: beat jump ' + (beats > 0 ? '+' + beats : String(beats)) + ' on the live deck ' + d + ' (the party\'s)');
  };

  // ---- the crossfader's gains ----

  function xfGains(x0, curve, rev) {
    const x = rev ? 1 - x0 : x0;
    if (curve === 'cut') {
      return { A: x <= 0.9 ? 1 : clamp((0.93 - x) / 0.03, 0, 1), B: x >= 0.1 ? 1 : clamp((x - 0.07) / 0.03, 0, 1) };
    }
    if (curve === 'scratch') {
      return { A: x <= 0.985 ? 1 : clamp((1 - x) / 0.015, 0, 1), B: x >= 0.015 ? 1 : clamp(x / 0.015, 0, 1) };
    }
    return { A: Math.cos((x * Math.PI) / 2), B: Math.sin((x * Math.PI) / 2) };
  }
  K.xfGains = xfGains;
  const gainOf = (d) => {
    const e = K.entry(d, true);
    if (e && isNum(e.gain)) return e.gain;
    const f = C.ch[d].fader;
    return f * f * xfGains(C.xf, C.curve, C.rev)[d];
  };
  K.gainOf = gainOf;

  K.partyFrame = () => {
    const s = C.snap;
    const running = !!(s && s.transition && typeof s.transition === 'object');
    if ((running || P.trWas) && s && isNum(s.xf)) {
      const x = clamp(s.xf, 0, 1);
      const gap = Math.abs(x - C.xf);
      if ((running && gap > 0.0001) || (!running && gap > 0)) {
        C.xf = x;
        K.dirty();
      }
    }
    P.trWas = running;
  };

  // ---- handovers ----

  const onItsWay = () => !!(P.pending || P.sw);
  // The engine has a file on air: it asks for the handovers itself, on its own bar line.
  const engOnAir = () => !!P.engLive && K.loaded(P.engLive);
  function offAir() {
    if (P.live) return other(P.live);
    const pa = K.playing('A');
    const pb = K.playing('B');
    if (pa && pb) return gainOf('B') > gainOf('A') ? 'B' : 'A';
    if (pa) return 'A';
    if (pb) return 'B';
    return '';
  }
  K.offAir = offAir;
  const hoDeck = () => offAir() || (P.live ? other(P.live) : C.decks.A.fileId ? 'A' : 'B');
  const copyLeft = (d) => {
    const u = C.decks[d].copyUntil;
    return u > 0 ? Math.max(0, (u - K.hostNow()) / 1000) : 0;
  };

  function hoCheck(d, asked) {
    const k = C.decks[d];
    if (!K.inParty()) return 'party';
    if (!K.mayDrive()) return 'preview';
    if (!K.mayHandOver()) return 'member';
    if (floorNow()) return 'floor';
    if (!K.hasEngine()) return 'engine';
    if (onItsWay()) return 'busy';
    if (!k.fileId || k.stream) return 'load';
    if (!asked && !K.loaded(d)) return 'loading';
    if (!asked && !K.playing(d)) return 'play';
    if (copyLeft(d) > 0.05) return 'wait';
    return '';
  }
  function hoWords(code, d) {
    switch (code) {
      case 'party': return w('DJC_NO_PARTY');
      case 'preview': return w('DJC_HO_PREVIEW');
      case 'member': return w('DJC_NO_MEMBER');
      case 'floor': return floorWord(floorNow());
      case 'engine': return w('DJC_NO_ENGINE');
      case 'busy': return w('DJC_HO_WAIT');
      case 'load': return w('DJC_HO_LOAD', { d });
      case 'loading': return w('DJC_LOADING');
      case 'play': return w('DJC_HO_PLAY', { d });
      case 'wait': return w('DJC_NO_WAIT', { s: secs(copyLeft(d)) });
      default: return '';
    }
  }

  K.hoLabel = () => {
    if (onItsWay()) {
      const d = P.pending ? P.pending.deck : P.sw.d;
      const at = P.pending ? P.pending.atHost : P.sw.at;
      return '⇄ ' + w('DJC_HO_PENDING', { d, s: Math.max(0, (at - K.hostNow()) / 1000).toFixed(1) });
    }
    return '⇄ ' + w('DJC_HO_BTN', { d: hoDeck() });
  };
  K.hoGrey = () => {
    if (onItsWay()) return null;
    const code = hoCheck(hoDeck(), false);
    return code ? hoWords(code, hoDeck()) : null;
  };
  K.hoTip = () => K.hoGrey() || w('DJC_HO_HINT');
  K.hoPress = () => {
    const d = hoDeck();
    if (onItsWay()) {
      K.refuse('ho', 'busy', w('DJC_HO_WAIT'));
      return;
    }
    const code = hoCheck(d, false);
    if (code) {
      K.refuse('ho', code, hoWords(code, d));
      return;
    }
    P.latch = false;
    if (engOnAir()) {
      const a = K.eng('askHandover', d);
      if (!a || (typeof a === 'object' && a.ok === false)) {
        const why = a && typeof a.why === 'string' ? a.why : '';
        K.toast('🎛 ' + (why === 'busy' ? w('DJC_HO_WAIT') : w('DJC_HO_NONE', { d })));
        K.log('🎛 the console: the engine did not ask for deck ' + d + ' (' + cut(why, 20) + ')');
      }
      return;
    }
    ownAsk(d, 'a hand');
  };

  K.armLatch = () => {
    const off = offAir();
    const gL = P.live && K.playing(P.live) ? gainOf(P.live) : 0;
    P.latch = !(off && K.playing(off) && gainOf(off) - gL > FADER_EDGE);
  };

  function latchTick() {
    if (P.latch || onItsWay()) return;
    const off = offAir();
    if (!off) {
      P.latch = true;
      return;
    }
    const gO = K.playing(off) && !C.decks[off].stream ? gainOf(off) : 0;
    const gL = P.live && K.playing(P.live) ? gainOf(P.live) : 0;
    if (gO - gL < -FADER_EDGE || gO === 0) P.latch = true;
  }

  function fadersAsk() {
    if (onItsWay() || engOnAir() || !P.latch) return;
    const off = offAir();
    if (!off) return;
    const gO = K.playing(off) && !C.decks[off].stream ? gainOf(off) : 0;
    const gL = P.live && K.playing(P.live) ? gainOf(P.live) : 0;
    if (gO - gL <= FADER_EDGE) {
      P.held = '';
      return;
    }
    const code = hoCheck(off, false);
    if (code === 'wait') {
      const f = C.decks[off].fileId;
      P.held = f;
      if (P.heldSaid !== f) {
        P.heldSaid = f;
        K.toast('🎛 ' + hoWords('wait', off));
      }
      return;
    }
    if (code) {
      P.held = '';
      P.latch = false;
      if (K.inParty()) K.toast('🎛 ' + hoWords(code, off));
      return;
    }
    P.latch = false;
    ownAsk(off, 'the crossfader');
  }

  function sendHandover(d, posMs, atHost, blend, by) {
    const at = Math.round(atHost);
    const pos = Math.max(0, Math.round(posMs));
    const fileId = C.decks[d].fileId;
    P.pending = { deck: d, fileId, atHost: at, by };
    K.rec.asked++;
    const msg = { m: 'djcLive', deck: d, fileId, posMs: pos, atHost: at };
    if (blend) Object.assign(msg, blend);
    K.send(msg);
    K.log('🎛 the console: hand over to deck ' + d + ' (' + by + ') — its file at ' + pos + ' ms on the bar line at host ' + at + ' (' +
      (at - Math.round(K.hostNow())) + ' ms ahead)' + (blend ? '; the other PCs blend: ' + blend.style + ' over ' + blend.beats + ' beats' : ''));
    K.dirty();
  }

  // The console's own ask, when the engine has no file on air to ask from.
  function ownAsk(d, by) {
    const hn = K.hostNow();
    let at = hn + MIX_LEAD_MS;
    const ls = P.liveState;
    const lk = P.live ? C.decks[P.live] : null;
    if (lk && !lk.stream && lk.fileId && ls && ls.playing === true && lk.grid) {
      const anchor = isNum(ls.anchorMs) ? ls.anchorMs : 0;
      const t = hn + MIX_LEAD_MS < anchor ? anchor : hn + MIX_LEAD_MS;
      const pv = page('posAt', ls, t);
      const p = isNum(pv) ? pv : 0;
      const bar = 4 * lk.grid.period;
      const k = Math.ceil((p - lk.grid.first) / bar - 0.000001);
      at = Math.round(t + Math.max(0, lk.grid.first + k * bar - p));
    }
    const age = K.playing(d) ? now() - C.snapAt : 0;
    const L = C.snap && isNum(C.snap.latMs) ? Math.max(0, C.snap.latMs) : 0;
    const pos = Math.max(0, Math.round(K.base(d) + (age + (at - hn) - L - P.H) * K.rate(d)));
    sendHandover(d, pos, at, null, by);
  }

  function dropAsk(by) {
    if (by === 'transition') K.eng('cancelTransition', 'refused');
    else K.eng('dropHandover');
  }

  function deckBpm(d) {
    const b = K.bpm(d);
    return b > 0 ? Math.round(b * 100) / 100 : 0;
  }

  function engineAsk(ev) {
    const d = ev.to === 'A' || ev.to === 'B' ? ev.to : '';
    const by = ev.by === 'transition' || ev.by === 'hand' ? ev.by : 'faders';
    if (!K.pw() || !d || !P.live || d === P.live || C.decks[P.live].stream) {
      dropAsk(by);
      return;
    }
    if (by === 'faders' && !P.latch) {
      dropAsk(by);
      return;
    }
    let code = hoCheck(d, true);
    let words = code ? hoWords(code, d) : '';
    const hostAt = isNum(ev.hostAt) ? Math.round(ev.hostAt) : NaN;
    const posMs = isNum(ev.posMs) ? Math.round(ev.posMs) : NaN;
    if (!code && cut(ev.fileId, 64) !== C.decks[d].fileId) {
      code = 'load';
      words = w('DJC_HO_LOAD', { d });
    } else if (!code && (!isNum(hostAt) || !isNum(posMs))) {
      code = 'none';
      words = w('DJC_HO_NONE', { d });
    }
    if (code) {
      const f = C.decks[d].fileId;
      if (!(code === 'wait' && P.held === f)) K.toast('🎛 ' + words);
      if (by === 'faders' && code !== 'wait') P.latch = false;
      P.held = code === 'wait' ? f : '';
      dropAsk(by);
      K.log('🎛 the console: the engine asked for deck ' + d + ' (' + by + ') — not now: ' + words);
      return;
    }
    P.latch = false;
    P.held = '';
    let blend = null;
    if (by === 'transition') {
      const style = BLEND[ev.style] || '';
      const tail = isNum(ev.tail) ? ev.tail : 0;
      const beats = tail >= 16 ? 16 : tail >= 8 ? 8 : tail >= 4 ? 4 : 0;
      if (style && beats) blend = { style, beats, aBpm: deckBpm(P.live), bBpm: deckBpm(d) };
    }
    sendHandover(d, Math.max(0, posMs), hostAt, blend, by);
  }

  K.engEvent = (ev) => {
    switch (ev.type) {
      case 'handover':
        engineAsk(ev);
        return;
      case 'handoverLapsed':
        K.log('🎛 the console: the engine\'s ask for deck ' + String(ev.to || '').slice(0, 1) + ' lapsed (no state by its bar line)');
        return;
      case 'log': {
        const line = cut(ev.line, 300);
        if (!line || line.startsWith('🎛 the handover is asked') || line.startsWith('🎛 the handover was not taken')) return;
        K.log(line);
        return;
      }
      case 'transition':
      case 'transitionEnd':
        K.dirty();
        return;
      default:
    }
  };

  // ---- the transition's reason ----

  K.trGrey = () => {
    const drive = K.mayDrive();
    if (floorNow() && drive) return floorWord(floorNow());
    if (!K.hasEngine()) return w('DJC_NO_ENGINE');
    if (engOnAir() && K.inParty() && !drive) return w('DJC_HO_PREVIEW');
    if (engOnAir() && member()) return w('DJC_NO_MEMBER');
    const off = offAir() || (P.live ? other(P.live) : '');
    if (!off || !K.loaded(off)) return w('DJC_HO_LOAD', { d: off || 'B' });
    if (engOnAir() && copyLeft(off) > 0.05) return w('DJC_NO_WAIT', { s: secs(copyLeft(off)) });
    return '';
  };

  // ---- the native words ----

  function refusalWords(why, o) {
    switch (why) {
      case 'floor': return floorWord(typeof o.floor === 'string' ? o.floor : '');
      case 'deck': return w('DJC_HO_PREVIEW');
      case 'party': return w('DJC_NO_PARTY');
      case 'member': return w('DJC_NO_MEMBER');
      case 'late': return w('DJC_NO_LATE');
      case 'far': return w('DJC_NO_FAR');
      case 'wait': return w('DJC_NO_WAIT', { s: secs(Math.max(0, (isNum(o.inMs) ? o.inMs : 0) / 1000)) });
      case 'file': return w('DJC_NO_FILE');
      case 'live': return w('DJC_NO_LIVE');
      case 'full': return w('DJC_NO_FULL');
      case 'over': return w('DJC_NO_OVER');
      case 'map': return w('DJC_MIDI_BADMAP');
      case 'big': return w('DJC_MIDI_FULL');
      default: return w('DJC_REFUSED', { why: why || '?' });
    }
  }

  K.partyRx = (o) => {
    if (o.m === 'djc') {
      let why = cut(typeof o.why === 'string' ? o.why : '', 16);
      if (!WHYS.includes(why)) why = '';
      const floor = FLOORS.includes(o.floor) ? o.floor : '';
      const before = P.word;
      P.word = { host: o.host === true, deck: o.deck === true, floor, why, holder: djId() };
      if ('midiMap' in o || 'midiOn' in o || 'midi' in o) K.call('midiWord', o);
      if (why && before && why !== before.why && C.open) {
        if (why !== 'member') P.pending = null;
        if (why === 'floor') K.toast('🎛 ' + floorWord(floor));
        else if (why === 'deck') K.toast('🎛 ' + w('DJC_HO_PREVIEW'));
        else if (why === 'party') K.toast('🎛 ' + w('DJC_NO_PARTY'));
      }
      if (C.open) {
        K.judgePreview();
        K.fxSoon();
      }
      K.dirty();
      return;
    }
    if (o.m === 'djcHead') {
      const d = o.deck === 'B' ? 'B' : 'A';
      const k = C.decks[d];
      if (k.fileId && k.fileId === cut(o.fileId, 64)) {
        k.copyUntil = isNum(o.inMs) && o.inMs > 0 ? K.hostNow() + Math.min(o.inMs, COPY_CAP_MS) : 0;
      }
      K.dirty();
      return;
    }
    if (o.m === 'djcLive') {
      const d = o.deck === 'B' ? 'B' : 'A';
      const seq = isNum(o.seq) ? Math.round(o.seq) : 0;
      const at = isNum(o.at) ? Math.round(o.at) : 0;
      K.log('🎛 the console: the party took deck ' + d + ' (state ' + seq + ', at host ' + at + ')');
      return;
    }
    if (o.m !== 'djcNo') return;
    const what = cut(typeof o.what === 'string' ? o.what : '', 8);
    const why = cut(typeof o.why === 'string' ? o.why : '', 16);
    K.log('🎛 the console: ' + (what || 'a word') + ' refused (' + why + ')');
    const words = refusalWords(why, o);
    if (what === 'live') {
      const pend = P.pending;
      P.pending = null;
      P.latch = why === 'wait' || why === 'late';
      dropAsk(pend ? pend.by : '');
      if (why === 'wait' && pend && C.decks[pend.deck].fileId === pend.fileId) {
        C.decks[pend.deck].copyUntil = K.hostNow() + Math.min(isNum(o.inMs) ? Math.max(0, o.inMs) : 0, COPY_CAP_MS);
        P.held = pend.fileId;
      }
    } else if (what === 'midi') {
      K.call('midiNote', words);
      K.dirty();
      return;
    } else if (what === 'load' && why === 'live') {
      return;
    }
    if (C.open) K.toast('🎛 ' + words);
    K.dirty();
  };

  // ---- the party's effects ----

  function partyDiv(name, beats) {
    const near = (list) => list.reduce((a, b) => (Math.abs(b - beats) < Math.abs(a - beats) ? b : a));
    if (!isNum(beats)) return 0;
    if (name === 'roll') return near([0.25, 0.5, 1, 2, 4]);
    if (name === 'riser') return near([4, 8, 16]);
    if (name === 'echo' || name === 'gate' || name === 'phaser') return clamp(beats, 1 / 16, 4);
    return 0;
  }
  const partyName = (type) => {
    const t = K.FX_TYPES.find(([v]) => v === type);
    return t ? t[2] : '';
  };
  K.fxParty = (i) => {
    const u = C.fx[i];
    return !!partyName(u.type) && (u.assign === 'M' || (!!P.live && u.assign === P.live));
  };

  K.fxSoon = () => {
    if (!C.open || P.fxT) return;
    const wait = Math.max(0, P.fxAt + FX_EVERY_MS - now());
    P.fxT = setTimeout(() => {
      P.fxT = 0;
      if (C.open) runFx();
    }, wait);
  };

  function sendFx(name, on, v, div) {
    const msg = { m: 'djFx', fx: name, on, v: Math.round(clamp(v, 0, 1) * 1000) / 1000, ramp: name === 'roll' ? 10 : 60 };
    const lk = P.live ? C.decks[P.live] : null;
    if (lk && lk.grid) msg.bpm = Math.round((60000 / lk.grid.period) * 100) / 100;
    if (div) msg.div = div;
    const st = P.state;
    if (on && (name === 'roll' || name === 'riser') && st && st.playing === true) {
      const grid = lk && lk.grid ? { first: lk.grid.first, per: lk.grid.period } : null;
      const at = page('beatFrom', grid, st, K.hostNow() + 150);
      if (isNum(at)) msg.at = Math.round(at);
    }
    K.send(msg);
  }

  function allOff(why) {
    for (const name of Object.keys(P.fxSent)) {
      if (SELF_ENDING.has(name)) continue;
      sendFx(name, false, 0, 0);
      K.log('🎛 the console: the party\'s ' + name + ' off (' + why + ')');
    }
    P.fxSent = {};
  }

  function runFx() {
    P.fxAt = now();
    if (!K.mayDrive()) {
      allOff('this PC no longer drives');
      return;
    }
    const want = {};
    const ls = P.liveState;
    if (P.live && !C.decks[P.live].stream && isFile(ls)) {
      for (const u of C.fx) {
        const name = partyName(u.type);
        if (!u.on || !name || !(u.assign === 'M' || u.assign === P.live)) continue;
        const v = Math.round(clamp(isNum(u.wet) ? u.wet : 0, 0, 1) * 1000) / 1000;
        const prev = want[name];
        want[name] = { v: prev ? Math.max(prev.v, v) : v, div: partyDiv(name, u.beats) };
      }
    }
    const song = ls && typeof ls.fileId === 'string' ? ls.fileId : '';
    if (song !== P.fxSong) {
      P.fxSong = song;
      P.fxSent = {};
    }
    for (const [name, x] of Object.entries(want)) {
      const sent = P.fxSent[name];
      if (MOMENTS.has(name)) {
        if (sent) continue;
      } else if (sent && Math.abs(sent.v - x.v) <= 0.01 && sent.div === x.div) continue;
      P.fxSent[name] = { on: true, v: x.v, div: x.div };
      sendFx(name, true, x.v, x.div);
    }
    for (const name of Object.keys(P.fxSent)) {
      if (want[name]) continue;
      delete P.fxSent[name];
      if (!SELF_ENDING.has(name)) sendFx(name, false, 0, 0);
    }
  }

  // ---- the stage under the console ----

  function aliveNow() {
    const s = C.snap;
    if (!s || now() - C.snapAt > STALE_MS || s.ready === false) return false;
    if (typeof s.ctx === 'string' && s.ctx && s.ctx !== 'running') return false;
    const e = P.live ? K.entry(P.live) : null;
    if (e && isNum(e.repAgeMs) && e.repAgeMs >= 0 && e.repAgeMs > REP_STALE_MS) return false;
    return true;
  }
  function alive() {
    if (aliveNow()) {
      P.deadSince = 0;
      return true;
    }
    if (!P.deadSince) P.deadSince = now();
    return now() - P.deadSince < DEAD_AFTER_MS;
  }
  function wantMute() {
    if (!C.open || !K.hasEngine() || !P.live || !K.mayDrive() || !alive()) return false;
    if (P.sw) return P.muted === true;
    const k = C.decks[P.live];
    const ls = P.liveState;
    if (k.stream || !k.fileId || !K.loaded(P.live) || !ls || ls.fileId !== k.fileId) return false;
    const e = K.entry(P.live);
    if (e && e.liveReady === true) {
      P.everReady = true;
      P.offSince = 0;
      return true;
    }
    if (P.muted === true && P.everReady) {
      if (!P.offSince) P.offSince = now();
      return now() - P.offSince < OFF_LINE_MS;
    }
    return false;
  }
  K.judgePreview = (force) => {
    if (!K.hasEngine()) return;
    const want = !K.mayDrive();
    if (want === P.preview && force !== true) return;
    P.preview = want;
    K.eng('liveSilent', want);
    K.fxSoon();
  };
  K.judgeMute = (force) => {
    K.judgePreview();
    const want = wantMute();
    if (want === P.muted && force !== true) return;
    P.muted = want;
    page('shadow', want);
    K.log(want ? '🎛 the stage muted: the console\'s live deck plays the party\'s song' : '🎛 the stage heard again');
  };

  // ---- the live lock, the offset and the party's gain ----

  K.judgeLock = (force) => {
    const locked = K.inParty();
    if (locked === P.locked && force !== true) return;
    const was = P.locked;
    P.locked = locked;
    K.eng('setLiveLocked', locked);
    if (locked && was !== true && P.live && !C.decks[P.live].stream && C.decks[P.live].tempo !== 0) {
      C.decks[P.live].tempo = 0;
      K.eng('tempo', P.live, 0);
    }
    K.dirty();
  };
  K.readOffset = () => {
    const v = page('stageOffsetMs');
    if (isNum(v)) P.H = v;
  };
  K.giveGain = (at) => {
    const g = page('musicGain');
    let v = 1;
    if (g && typeof g === 'object') {
      if (g.silent === true) v = 0;
      else v = (isNum(g.vol) ? clamp(g.vol, 0, 100) : 100) / 100 * ((isNum(g.duck) ? clamp(g.duck, 0, 100) : 100) / 100);
    }
    if (v === P.gain && at !== true) return;
    const first = P.gain === null;
    P.gain = v;
    K.eng('partyGain', v, at === true || first || v === 0);
  };

  // ---- the tick, open and close ----

  K.partyTick = () => {
    if (P.sw && P.sw.at > 0 && K.hostNow() >= P.sw.at - 2) applySwitch();
    if (P.pending && K.hostNow() > P.pending.atHost + GIVE_UP_MS) {
      const pd = P.pending;
      P.pending = null;
      K.toast('🎛 ' + w('DJC_HO_NONE', { d: pd.deck }));
      K.log('🎛 the console: the party did not take deck ' + pd.deck + ' (no state for ' + pd.fileId + ')');
      K.dirty();
    }
    K.judgeLock();
    K.judgeMute();
    K.giveGain(false);
    latchTick();
    fadersAsk();
  };

  K.partyOpen = () => {
    const st = K.pstate();
    if (st && !('rs' in st)) P.state = st;
    P.muted = null;
  };

  K.partyClose = () => {
    page('shadow', false);
    P.muted = null;
    P.pending = null;
    dropSwitch();
    clearTimeout(P.fxT);
    P.fxT = 0;
    allOff('the console closed');
    P.preview = null;
  };
})(window);
