// The console's decks and mixer on this PC's sound engine: loading and clearing a deck, the
// off-air deck's PLAY and CUE, the deck's switches and tempo, loops, beat jumps and key shifts, the
// jog and its flicks, the pads by mode with their hot cues, the channel strips, the master, the
// headphones, the crossfader, the effect units, the sampler and the transition's Go. The live
// deck's party actions are djconsole_party.js's. Plugs into the kernel of djconsole.js.
'use strict';

(function djConsoleDecks(root) {
  const api = root.BroxDJC;
  if (!api || !api.k) return;
  const K = api.k;
  const C = K.C;
  const { isNum, clamp, cut } = K;
  const P = () => K.party || {};

  // ---- where a file sits, loading and clearing ----

  K.deckWith = (fileId) => {
    if (!fileId) return '';
    const live = P().live;
    if (live && C.decks[live].fileId === fileId && !C.decks[live].stream) return live;
    for (const d of K.DECKS) if (C.decks[d].fileId === fileId && !C.decks[d].stream) return d;
    return '';
  };

  K.clearDeck = (d) => {
    const k = C.decks[d];
    if (k.fileId && !k.stream) K.eng('unload', d);
    const keep = { range: k.range, keyLock: k.keyLock, quant: k.quant, slip: k.slip, vinyl: k.vinyl,
      loopSize: k.loopSize, jumpSize: k.jumpSize, padMode: k.padMode };
    const seq = k.seq + 1;
    Object.assign(k, K.newDeck(d), keep, { seq });
  };

  // A file on a deck, by the person ("user"), the party's own song ("party") or the queue's head
  // at open ("next").
  K.loadDeck = (d, fileId, why) => {
    if (!K.pw() || typeof fileId !== 'string' || !fileId || (d !== 'A' && d !== 'B')) return false;
    const id = cut(fileId, 64);
    const st = K.pstate();
    const hasSong = !!(st && (st.videoId || st.fileId));
    if (why === 'user' && P().live === d && hasSong) {
      K.refuse('load.' + d, 'live deck', K.w('DJC_LIVE_LOAD_NO', { d }));
      return false;
    }
    if (why === 'user' && ((P().pending && P().pending.deck === d) || (P().sw && P().sw.d === d))) {
      K.refuse('load.' + d, 'busy', K.w('DJC_HO_WAIT'));
      return false;
    }
    K.clearDeck(d);
    const k = C.decks[d];
    k.fileId = id;
    const row = K.page('rowOf', id);
    const rowTitle = row && typeof row === 'object' && typeof row.title === 'string' ? row.title : '';
    k.title = cut(rowTitle || (st && st.fileId === id && typeof st.title === 'string' ? st.title : ''), 200);
    k.artist = row && typeof row === 'object' && typeof row.artist === 'string' ? cut(row.artist, 200) : '';
    const dur = K.page('durOf', id);
    k.durMs = isNum(dur) && dur > 0 ? dur : 0;
    k.grid = K.readGrid(id);
    if (!k.grid) K.page('wantScan', id);
    const kk = K.readKey(id);
    k.key = kk ? kk.key : -1;
    k.keyConf = kk ? kk.conf : 0;
    k.cue = k.grid ? Math.max(0, k.grid.first) : 0;
    if (why === 'user' && d !== P().live && K.call('mayHandOver') === true) {
      K.send({ m: 'djcLoad', deck: d, fileId: id });
    }
    K.log('🎛 the console: ' + id + ' on deck ' + d + ' (' + why + ')');
    if (why === 'user') K.rec.loads++;
    const url = K.page('urlOf', id);
    if (typeof url === 'string' && url) K.engLoad(d);
    else k.wantUrl = true;
    C.lib.dirty = true;
    K.dirty();
    return true;
  };

  K.engLoad = (d) => {
    const k = C.decks[d];
    const seq = k.seq;
    k.wantUrl = false;
    if (!K.hasEngine()) {
      k.loading = false;
      k.loaded = false;
      k.fail = 'engine';
      K.dirty();
      return;
    }
    k.loading = true;
    k.loaded = false;
    k.fail = '';
    const cues = K.page('cuesOf', k.fileId);
    const hot = [];
    for (let i = 0; i < 8; i++) hot.push(Array.isArray(cues) && isNum(cues[i]) ? cues[i] : null);
    // The console keeps the key as 0…23, the engine as the Camelot text it shows.
    const cam = k.key >= 0 ? K.page('camelot', k.key) : '';
    const arg = { fileId: k.fileId, url: String(K.page('urlOf', k.fileId) || ''), title: k.title, durMs: k.durMs,
      key: typeof cam === 'string' ? cam : '', keyConf: k.keyConf, hot };
    if (k.grid) arg.grid = { firstMs: k.grid.first, per: k.grid.period };
    const take = (a) => {
      if (k.seq !== seq) return;
      // An object is the answer as it is; anything else is a success unless it is false or nothing.
      let ans = a;
      if (!ans || typeof ans !== 'object') ans = { ok: !(ans === false || ans === undefined || ans === null) };
      k.loading = false;
      k.loaded = ans.ok === true;
      K.setAsk(d, 'loaded', k.loaded);
      k.fail = k.loaded ? '' : (typeof ans.why === 'string' && ans.why ? cut(ans.why, 120) : 'failed');
      if (k.loaded) {
        K.eng('range', d, k.range);
        K.eng('tempo', d, K.lockedHere(d) ? 0 : k.tempo);
        K.eng('keyLock', d, k.keyLock);
        K.eng('keyShift', d, k.keyShift);
        K.eng('quantize', d, k.quant);
        K.eng('vinyl', d, k.vinyl);
        if (P().live !== d) K.eng('slip', d, k.slip);
      } else if (k.fail !== 'superseded') {
        K.toast('🎛 ' + K.w('DJC_LOAD_FAIL', { d, why: k.fail }));
      }
      K.call('judgeMute');
      K.paint();
    };
    const out = K.eng('load', d, arg);
    if (out && typeof out.then === 'function') {
      out.then(take, (e) => take({ ok: false, why: String((e && e.message) || e) }));
    } else take(out);
  };

  // At open, the queue's next file goes on the off-air deck when that deck is empty.
  K.openNext = () => {
    const id = K.nextId();
    if (!id) return;
    const live = P().live;
    const d = live ? K.other(live) : 'B';
    if (C.decks[d].fileId || C.decks[d].stream || K.deckWith(id)) return;
    K.loadDeck(d, id, 'next');
  };

  // ---- the deck's buttons ----

  K.playGrey = (d) => {
    const k = C.decks[d];
    if (!k.fileId && !k.stream) return '';
    if (P().live === d && K.call('mayDrive') !== true) return K.w('DJC_PREVIEW_NO');
    return null;
  };

  K.playPress = (d) => {
    if (P().live === d) {
      K.call('livePlay', d);
      return;
    }
    const k = C.decks[d];
    if (k.stream || (!K.loaded(d) && K.hasEngine())) return;
    const on = !K.playing(d);
    K.setAsk(d, 'play', on);
    K.eng('play', d, on);
  };
  K.cueDown = (d) => {
    if (P().live === d) {
      K.call('liveCue', d);
      return;
    }
    if (C.decks[d].stream) return;
    K.eng('cue', d, true);
  };
  K.cueUp = (d) => {
    if (P().live === d || C.decks[d].stream) return;
    K.eng('cue', d, false);
  };

  K.deckToggle = (d, name) => {
    const k = C.decks[d];
    if (name === 'sync') {
      if (K.lockedHere(d)) {
        K.refuse(d + '.sync', 'locked', K.w('DJC_LOCKED'));
        return;
      }
      k.sync = !k.sync;
      const a = K.eng('sync', d, k.sync);
      if (k.sync && a && typeof a === 'object' && a.ok === false) {
        k.sync = false;
        const why = a.why;
        if (why === 'nogrid') K.refuse(d + '.sync', 'no grid', K.w('DJ_NO_GRID'));
        else if (why === 'nomaster') K.refuse(d + '.sync', 'no grid', K.w('DJC_SYNC_NO_OTHER', { d: K.other(d) }));
        else if (why === 'locked') K.refuse(d + '.sync', 'locked', K.w('DJC_LOCKED'));
        else K.refuse(d + '.sync', 'other', '');
      }
      return;
    }
    const field = { keylock: 'keyLock', quant: 'quant', vinyl: 'vinyl', slip: 'slip' }[name];
    if (!field) return;
    k[field] = !k[field];
    const call = { keyLock: 'keyLock', quant: 'quantize', vinyl: 'vinyl', slip: 'slip' }[field];
    K.eng(call, d, k[field]);
  };

  K.setTempo = (d, pct) => {
    const k = C.decks[d];
    if (K.lockedHere(d)) {
      K.refuse(d + '.tempo', 'locked', K.w('DJC_LOCKED'));
      return;
    }
    if (!k.fileId || k.stream) {
      K.refuse(d + '.tempo', k.stream ? 'stream' : 'no track', K.deckWords(d));
      return;
    }
    const v = Math.round(clamp(isNum(pct) ? pct : 0, -k.range, k.range) * 100) / 100;
    if (v === k.tempo) return;
    k.tempo = v;
    k.sync = false;
    K.eng('tempo', d, v);
  };
  K.rangeNext = (d) => {
    const k = C.decks[d];
    const i = K.TEMPO_RANGES.indexOf(k.range);
    k.range = K.TEMPO_RANGES[(i + 1) % K.TEMPO_RANGES.length];
    const t = Math.round(clamp(k.tempo, -k.range, k.range) * 100) / 100;
    if (t !== k.tempo && !K.lockedHere(d)) {
      k.tempo = t;
      K.eng('tempo', d, t);
    }
    K.eng('range', d, k.range);
  };
  K.bend = (d, amount) => {
    if (amount !== 0 && K.lockedHere(d)) {
      K.refuse(d + '.bend', 'locked', K.w('DJC_LOCKED'));
      return;
    }
    C.decks[d].bend = amount;
    K.eng('bend', d, amount);
  };
  K.censor = (d, on) => K.eng('censor', d, on);

  // ---- loops, beat jumps and key shifts ----

  const sameLen = (a, b) => Math.abs(a - b) < 0.01 * Math.max(b, 1 / 32);
  // The running loop's length in beats, read from the engine's loop and the grid; null when unread.
  K.loopLen = (d) => {
    const e = K.entry(d);
    const g = C.decks[d].grid;
    const lp = e && e.loop;
    if (!g || !lp || typeof lp !== 'object' || !isNum(lp.inMs) || !isNum(lp.outMs) || !(lp.outMs > lp.inMs)) return null;
    return (lp.outMs - lp.inMs) / g.period;
  };
  const loopMove = (d) => {
    const n = K.loopLen(d);
    return n === null ? C.decks[d].loopSize : Math.min(64, Math.round(n * 1000) / 1000);
  };
  const loopOff = (d) => {
    K.setAsk(d, 'loop', false);
    K.eng('loop', d, 'exit');
  };
  const loopAuto = (d, size) => {
    C.decks[d].loopSize = size;
    K.setAsk(d, 'loop', true);
    K.eng('loop', d, { auto: size });
  };
  const sizeStep = (d, dir) => {
    const k = C.decks[d];
    let i = K.LOOP_SIZES.findIndex((s) => Math.abs(s - k.loopSize) < 1e-9);
    if (i < 0) i = K.LOOP_SIZES.indexOf(4);
    const j = i + dir;
    if (j < 0 || j >= K.LOOP_SIZES.length) return;
    k.loopSize = K.LOOP_SIZES[j];
    if (K.looping(d)) K.eng('loop', d, dir < 0 ? 'halve' : 'double');
  };
  const jump = (d, beats) => {
    const why = K.jumpReason(d);
    if (why) {
      K.refuse(K.acting || d + '.jump', 'jump', why);
      return;
    }
    if (P().live === d && !C.decks[d].stream) K.call('liveJump', d, beats);
    else K.eng('beatJump', d, beats);
  };
  const keyShift = (d, dir) => {
    const k = C.decks[d];
    if (K.lockedHere(d)) {
      K.refuse(d + (dir < 0 ? '.keyDn' : '.keyUp'), 'locked', K.w('DJC_LOCKED'));
      return;
    }
    const v = clamp(k.keyShift + dir, -12, 12);
    if (v === k.keyShift) return;
    k.keyShift = v;
    K.eng('keyShift', d, v);
  };

  K.deckShot = (d, name) => {
    const k = C.decks[d];
    switch (name) {
      case 'loopIn': K.eng('loop', d, 'in'); break;
      case 'loopOut': K.eng('loop', d, 'out'); break;
      case 'reloop':
        if (K.looping(d)) loopOff(d);
        else {
          K.setAsk(d, 'loop', true);
          K.eng('loop', d, 'reloop');
        }
        break;
      case 'loopHalf': sizeStep(d, -1); break;
      case 'loopDouble': sizeStep(d, 1); break;
      case 'loop':
        if (!K.loaded(d)) break;
        if (K.looping(d)) loopOff(d);
        else loopAuto(d, k.loopSize);
        break;
      case 'loopBack':
      case 'loopFwd':
        if (!K.looping(d)) {
          K.refuse(d + '.' + name, 'no loop', K.deckWords(d) || K.w('DJC_NO_LOOP', { d }));
          break;
        }
        K.eng('loop', d, { move: (name === 'loopBack' ? -1 : 1) * loopMove(d) });
        break;
      case 'jumpBack': jump(d, -k.jumpSize); break;
      case 'jumpFwd': jump(d, k.jumpSize); break;
      case 'jumpSize': {
        const i = K.JUMP_SIZES.indexOf(k.jumpSize);
        k.jumpSize = K.JUMP_SIZES[(i + 1) % K.JUMP_SIZES.length];
        break;
      }
      case 'keyDn': keyShift(d, -1); break;
      case 'keyUp': keyShift(d, 1); break;
      default: break;
    }
  };

  // ---- the jog ----
  //
  // A hand on the platter is a touch; the wheel, the arrows and a MIDI knob turn it untouched. The
  // live deck takes no nudge, so with VINYL on an untouched turn there becomes a flick: the hand
  // goes down, the turns scratch, and it comes up 220 ms after the last one while the party plays
  // on underneath.

  const FLICK_MS = 220;
  const WHEEL_TURNS = 0.02;
  const jogs = { A: { hand: false, flick: false, flickT: 0 }, B: { hand: false, flick: false, flickT: 0 } };
  K.jogs = jogs;
  const jogSay = (d, touch, turns) => K.eng('jog', d, { touch, deltaTurns: turns, t: K.now() });
  const flickEnd = (d, say) => {
    const J = jogs[d];
    clearTimeout(J.flickT);
    J.flickT = 0;
    if (!J.flick) return;
    J.flick = false;
    if (say) jogSay(d, false, 0);
  };
  const flickArm = (d) => {
    const J = jogs[d];
    clearTimeout(J.flickT);
    J.flickT = setTimeout(() => flickEnd(d, true), FLICK_MS);
  };
  K.jogTouch = (d, on) => {
    const J = jogs[d];
    if (on) {
      // A real hand takes the record from a flick; its own letting go ends it.
      flickEnd(d, false);
      J.hand = true;
      jogSay(d, true, 0);
      return;
    }
    if (!J.hand) return;
    J.hand = false;
    jogSay(d, false, 0);
  };
  K.jogTurn = (d, turns) => {
    if (!isNum(turns) || turns === 0) return;
    const J = jogs[d];
    if (J.flick) {
      jogSay(d, true, turns);
      flickArm(d);
      return;
    }
    const a = jogSay(d, J.hand, turns);
    if (!a || typeof a !== 'object' || a.ok !== false || a.why !== 'locked') return;
    if (!C.decks[d].vinyl || J.hand) {
      K.refuse(d + '.jog', 'locked', K.w('DJC_JOG_LIVE'));
      return;
    }
    J.flick = true;
    jogSay(d, true, 0);
    jogSay(d, true, turns);
    flickArm(d);
  };
  K.jogLetGo = (d) => {
    K.jogTouch(d, false);
    flickEnd(d, true);
  };

  // The jog's control: a slider to assistive technology, a platter to the pointer. `touch`(on) and
  // `turn`(turns) are how keys and MIDI drive it too.
  K.jogControl = (d, o) => {
    const el = K.h('div', { class: 'djc-knob djc-jog', role: 'slider', tabindex: 0, 'aria-valuemin': -1, 'aria-valuemax': 1,
      'aria-valuenow': 0 });
    const c = K.register(Object.assign({ id: d + '.jog', kind: 'jog', el, deck: d }, o));
    c.touch = (on) => {
      if (on) return K.press(c, () => K.jogTouch(d, true));
      K.acting_(c.id, () => K.jogTouch(d, false));
      return true;
    };
    c.turn = (turns) => K.press(c, () => K.jogTurn(d, turns));
    c.release = () => {
      drag = null;
      K.jogLetGo(d);
    };
    let drag = null;
    const angle = (ev) => {
      const r = el.getBoundingClientRect();
      return Math.atan2(ev.clientY - (r.top + r.height / 2), ev.clientX - (r.left + r.width / 2));
    };
    el.addEventListener('pointerdown', (ev) => {
      if (ev.button !== 0) return;
      try {
        el.setPointerCapture(ev.pointerId);
      } catch (e) {
        // Without capture the hand comes up at the platter's edge.
      }
      if (c.touch(true) && jogs[d].hand) drag = { a: angle(ev) };
    });
    el.addEventListener('pointermove', (ev) => {
      if (!drag) return;
      const a = angle(ev);
      // Each move the short way round: clockwise plays forward.
      let da = a - drag.a;
      if (da > Math.PI) da -= 2 * Math.PI;
      else if (da < -Math.PI) da += 2 * Math.PI;
      drag.a = a;
      if (da !== 0) K.jogTurn(d, da / (2 * Math.PI));
    });
    const up = () => {
      if (!drag) return;
      drag = null;
      c.touch(false);
    };
    for (const n of ['pointerup', 'pointercancel', 'lostpointercapture']) el.addEventListener(n, up);
    el.addEventListener('wheel', (ev) => {
      ev.preventDefault();
      if (ev.deltaY !== 0) c.turn(ev.deltaY < 0 ? WHEEL_TURNS : -WHEEL_TURNS);
    }, { passive: false });
    el.addEventListener('keydown', (ev) => {
      const fwd = ev.key === 'ArrowRight' || ev.key === 'ArrowUp';
      if (!fwd && ev.key !== 'ArrowLeft' && ev.key !== 'ArrowDown') return;
      ev.preventDefault();
      ev.stopPropagation();
      const n = ev.shiftKey ? 0.1 : WHEEL_TURNS;
      c.turn(fwd ? n : -n);
    });
    return c;
  };

  // ---- the pads by mode, and hot cues ----

  const mode = (d) => C.decks[d].padMode;
  const cuesOf = (id) => {
    const list = K.page('cuesOf', id);
    const out = [];
    for (let i = 0; i < 8; i++) out.push(Array.isArray(list) && isNum(list[i]) ? list[i] : null);
    return out;
  };
  const cueAt = (d, i) => (C.decks[d].fileId && !C.decks[d].stream ? cuesOf(C.decks[d].fileId)[i] : null);
  const isLive = (d) => P().live === d;
  const rollReason = (d) => {
    const k = C.decks[d];
    if (k.stream || !k.fileId) return '';
    if (!K.loaded(d)) return K.w('DJC_LOADING');
    if (!k.grid) return K.w('DJ_NO_GRID');
    return null;
  };

  K.padGrey = (d, i) => {
    const k = C.decks[d];
    switch (mode(d)) {
      case 'hotcue':
        if (k.stream || !k.fileId) return '';
        if (cueAt(d, i) !== null && isLive(d) && K.call('mayDrive') !== true) return K.w('DJC_PREVIEW_NO');
        return null;
      case 'roll':
      case 'loop':
        return rollReason(d);
      case 'jump':
        return K.jumpReason(d) || null;
      default:
        return null;
    }
  };
  K.padLabel = (d, i) => {
    switch (mode(d)) {
      case 'hotcue': {
        const ms = cueAt(d, i);
        return ms === null ? String(i + 1) : i + 1 + ' · ' + K.fmtTime(ms);
      }
      case 'roll': return '↻ ' + K.fmtBeats(K.ROLL_PADS[i]);
      case 'jump': return (K.JUMP_PADS[i] < 0 ? '◀ ' : '▶ ') + Math.abs(K.JUMP_PADS[i]);
      case 'sampler': return K.SAMPLES[i][1];
      case 'loop': return '⟲ ' + K.fmtBeats(K.LOOP_PADS[i]);
      default: return String(i + 1);
    }
  };
  K.padName = (d, i) => {
    switch (mode(d)) {
      case 'hotcue': return K.w('DJ_CUE_N', { n: i + 1 }) + ' · ' + K.w('DJC_DECK', { d });
      case 'roll': return K.w('DJC_PAD_ROLL_N', { n: K.fmtBeats(K.ROLL_PADS[i]) });
      case 'jump': return K.w(K.JUMP_PADS[i] < 0 ? 'DJC_JUMP_BACK' : 'DJC_JUMP_FWD', { n: Math.abs(K.JUMP_PADS[i]) });
      case 'sampler': return K.w(K.SAMPLES[i][2]);
      case 'loop': return K.w('DJC_LOOP_AUTO', { n: K.fmtBeats(K.LOOP_PADS[i]) });
      default: return '';
    }
  };
  K.padTip = (d, i) => {
    if (mode(d) === 'hotcue') {
      if (cueAt(d, i) === null) return K.w('DJC_HC_SET');
      return K.w(isLive(d) ? 'DJC_HC_GO_LIVE' : 'DJC_HC_GO');
    }
    if (mode(d) === 'roll') return K.w('DJC_PAD_ROLL_HINT');
    return K.padName(d, i);
  };
  K.padLit = (d, i) => {
    const k = C.decks[d];
    switch (mode(d)) {
      case 'hotcue': return cueAt(d, i) !== null;
      case 'roll': {
        const e = K.entry(d);
        const on = e && typeof e.rollOn === 'boolean' ? e.rollOn : k.rollHeld > 0;
        const beats = e && isNum(e.rollBeats) && e.rollBeats > 0 ? e.rollBeats : k.rollHeld;
        return on && Math.abs(beats - K.ROLL_PADS[i]) < 1e-6;
      }
      case 'loop': {
        const n = K.loopLen(d);
        return K.looping(d) && n !== null && sameLen(n, K.LOOP_PADS[i]);
      }
      default: return false;
    }
  };

  // Pad i of deck d as a hot cue: clear it, set it at the place heard now, or go there.
  K.hotcue = (d, i, clear) => {
    const k = C.decks[d];
    if (!k.fileId || k.stream || !K.pw()) return;
    const cues = cuesOf(k.fileId);
    if (clear) {
      if (cues[i] === null) return;
      cues[i] = null;
      K.page('saveCues', k.fileId, cues);
      K.eng('hotcue', d, i, { clear: true });
      return;
    }
    if (cues[i] === null) {
      let at = isLive(d) ? K.partyPlace(P().liveState) : K.place(d);
      const g = k.grid;
      if (k.quant && g) at = Math.max(0, g.first + Math.round((at - g.first) / g.period) * g.period);
      const ms = Math.round(at);
      cues[i] = ms;
      K.page('saveCues', k.fileId, cues);
      K.eng('hotcue', d, i, { set: ms });
      return;
    }
    if (isLive(d)) K.call('liveHotcue', d, i + 1, cues[i]);
    else K.eng('hotcue', d, i, { go: true });
  };

  K.padDown = (d, i, ev) => {
    const k = C.decks[d];
    switch (mode(d)) {
      case 'hotcue':
        K.hotcue(d, i, !!(ev && ev.shiftKey));
        break;
      case 'roll':
        k.rollHeld = K.ROLL_PADS[i];
        K.eng('roll', d, k.rollHeld);
        break;
      case 'jump':
        jump(d, K.JUMP_PADS[i]);
        break;
      case 'sampler':
        K.eng('sample', i);
        break;
      case 'loop': {
        const n = K.loopLen(d);
        if (K.looping(d) && n !== null && sameLen(n, K.LOOP_PADS[i])) loopOff(d);
        else loopAuto(d, K.LOOP_PADS[i]);
        break;
      }
      default: break;
    }
  };
  // A roll is let go by the pad that holds it, whatever the mode has become since.
  K.padUp = (d, i) => {
    const k = C.decks[d];
    if (!(k.rollHeld > 0) || Math.abs(k.rollHeld - K.ROLL_PADS[i]) > 1e-9) return;
    k.rollHeld = 0;
    K.eng('roll', d, 0);
  };
  K.padContext = (d, i) => {
    if (mode(d) === 'hotcue') K.hotcue(d, i, true);
  };

  // ---- the mixer, the headphones and the crossfader ----

  const CH_FIELDS = ['trim', 'eqHi', 'eqMid', 'eqLo', 'killHi', 'killMid', 'killLo', 'filter', 'fader', 'pfl'];
  K.mixSet = (d, field, v) => {
    if (!CH_FIELDS.includes(field)) return;
    C.ch[d][field] = v;
    K.eng('mixer', { ch: d, [field]: v });
  };
  // The console's live deck stands in for the stage on this PC: with the faders at rest it must
  // sound as loud as the stage would, or this PC drops below the rest of the room's speakers when
  // the console opens. The match follows the curve, whose gain at the middle differs.
  const sendCurve = () => {
    K.eng('xfCurve', C.curve, C.rev);
    K.eng('levelMatch', 1 / (K.REST.fader * K.REST.fader * K.xfGains(K.REST.xf, C.curve, false).A));
  };
  K.sendMixerWhole = () => {
    for (const d of K.DECKS) for (const f of CH_FIELDS) K.eng('mixer', { ch: d, [f]: C.ch[d][f] });
    K.eng('xfader', C.xf);
    sendCurve();
    K.eng('master', C.master);
  };
  K.masterSet = (v) => {
    C.master = v;
    K.eng('master', v);
  };
  K.xfSet = (v) => {
    C.xf = clamp(v, 0, 1);
    K.eng('xfader', C.xf);
  };
  K.curveSet = (c) => {
    C.curve = c;
    sendCurve();
    K.savePrefs();
  };
  K.revSet = (on) => {
    C.rev = on;
    sendCurve();
  };
  K.sendPhones = () => K.eng('phones', Object.assign({}, C.phones));
  K.phonesSet = (field, v) => {
    C.phones[field] = v;
    // Another output is asked for only once one is chosen: an empty choice is the system's
    // default output, the room's speakers.
    if (field === 'mode' && v === 'device') {
      listOutputs().then(() => {
        if (C.phones.mode === 'device') K.sendPhones();
      });
      return;
    }
    K.sendPhones();
  };
  async function listOutputs() {
    let list = [];
    try {
      const all = await navigator.mediaDevices.enumerateDevices();
      list = all.filter((x) => x.kind === 'audiooutput' && x.deviceId && x.deviceId !== 'default' && x.deviceId !== 'communications');
    } catch (e) {
      list = [];
    }
    C.outputs = list.map((x, i) => ({ id: x.deviceId, label: x.label }));
    // The output the list shows first is the one chosen, unless an earlier choice is still there.
    if (!C.outputs.some((o) => o.id === C.phones.deviceId)) C.phones.deviceId = C.outputs.length ? C.outputs[0].id : '';
    K.fillOutputs();
  }
  // The list of outputs in the console's words, again after a new language builds it afresh.
  K.fillOutputs = () => {
    const sel = C.phDev;
    if (!sel) return;
    sel.replaceChildren();
    if (!C.outputs.length) sel.append(K.h('option', { value: '', text: K.w('DJC_PH_NONE') }));
    C.outputs.forEach((o, i) => sel.append(K.h('option', { value: o.id, text: o.label || K.w('DJC_PH_OUTPUT', { n: i + 1 }) })));
    sel.value = C.phones.deviceId;
    K.dirty();
  };

  // ---- the effect units, the sampler and the transition ----

  K.sendFx = (i) => K.eng('fx', i, Object.assign({}, C.fx[i]));
  K.fxSet = (i, field, v) => {
    C.fx[i][field] = v;
    K.sendFx(i);
    K.call('fxSoon');
  };
  K.fxBeats = (i, dir) => {
    let j = K.FX_BEATS.findIndex((b) => Math.abs(b - C.fx[i].beats) < 1e-9);
    if (j < 0) j = 4;
    j = clamp(j + dir, 0, K.FX_BEATS.length - 1);
    K.fxSet(i, 'beats', K.FX_BEATS[j]);
  };
  K.trPress = () => {
    if (C.snap && C.snap.transition && typeof C.snap.transition === 'object') {
      K.eng('cancelTransition');
      return;
    }
    const why = K.call('trGrey');
    if (why) {
      K.refuse('trGo', 'transition', why);
      return;
    }
    K.eng('transition', C.tr.style, C.tr.beats);
    K.rec.transitions = (K.rec.transitions || 0) + 1;
    K.log('🎛 the console: transition ' + C.tr.style + ' over ' + C.tr.beats + ' beats');
  };

  // ---- the jump's reason (the party's jump is djconsole_party.js's) ----

  K.jumpReason = (d) => {
    const k = C.decks[d];
    if (k.stream) return K.w('DJC_STREAM_NO');
    if (!k.fileId) return K.w('DJC_NEED_TRACK', { d });
    if (!k.grid) return K.w('DJ_NO_GRID');
    if (P().live === d && K.call('mayDrive') !== true) return K.w('DJC_PREVIEW_NO');
    return '';
  };

})(window);
