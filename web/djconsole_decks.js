// The console's decks and mixer on this PC's sound engine: loading and clearing a deck, the
// off-air deck's PLAY and CUE, the deck's switches and tempo, the channel strips, the master, the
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
    const arg = { fileId: k.fileId, url: String(K.page('urlOf', k.fileId) || ''), title: k.title, durMs: k.durMs, key: k.key,
      keyConf: k.keyConf, hot };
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

  // ---- the mixer, the headphones and the crossfader ----

  const CH_FIELDS = ['trim', 'eqHi', 'eqMid', 'eqLo', 'killHi', 'killMid', 'killLo', 'filter', 'fader', 'pfl'];
  K.mixSet = (d, field, v) => {
    if (!CH_FIELDS.includes(field)) return;
    C.ch[d][field] = v;
    K.eng('mixer', { ch: d, [field]: v });
  };
  K.sendMixerWhole = () => {
    for (const d of K.DECKS) for (const f of CH_FIELDS) K.eng('mixer', { ch: d, [f]: C.ch[d][f] });
    K.eng('xfader', C.xf);
    K.eng('xfCurve', C.curve, C.rev);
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
    K.eng('xfCurve', C.curve, C.rev);
    K.savePrefs();
  };
  K.revSet = (on) => {
    C.rev = on;
    K.eng('xfCurve', C.curve, C.rev);
  };
  K.sendPhones = () => K.eng('phones', Object.assign({}, C.phones));
  K.phonesSet = (field, v) => {
    C.phones[field] = v;
    if (field === 'mode' && v === 'device') listOutputs();
    K.sendPhones();
  };
  async function listOutputs() {
    let list = [];
    try {
      const all = await navigator.mediaDevices.enumerateDevices();
      list = all.filter((x) => x.kind === 'audiooutput' && x.deviceId !== 'default' && x.deviceId !== 'communications');
    } catch (e) {
      list = [];
    }
    C.outputs = list.map((x, i) => ({ id: x.deviceId, name: x.label || K.w('DJC_PH_OUTPUT', { n: i + 1 }) }));
    const sel = C.phDev;
    if (!sel) return;
    sel.replaceChildren();
    if (!C.outputs.length) sel.append(K.h('option', { value: '', text: K.w('DJC_PH_NONE') }));
    for (const o of C.outputs) sel.append(K.h('option', { value: o.id, text: o.name }));
    K.dirty();
  }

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

  // ---- the library's list: a row per crate file, each loadable on either deck ----

  K.paintLibrary = () => {
    C.lib.dirty = false;
    const list = C.libList;
    if (!list) return;
    const p = K.pw();
    let crate = [];
    try {
      const c = p && p.crate;
      crate = Array.isArray(c) ? c : c && Array.isArray(c.tracks) ? c.tracks : [];
    } catch (e) {
      crate = [];
    }
    const f = C.lib.filter.toLowerCase();
    const rows = [];
    for (const t of crate.slice(0, 2000)) {
      if (!t || typeof t !== 'object' || typeof t.id !== 'string') continue;
      const name = String(K.page('nameOf', t) || t.title || t.id);
      if (f && !name.toLowerCase().includes(f)) continue;
      const row = K.h('div', { class: 'djc-librow', role: 'option', draggable: 'true', tabindex: -1 });
      const on = K.deckWith(t.id);
      row.append(K.h('span', { class: 'djc-libname', text: name }), K.h('span', { class: 'djc-libon', text: on ? '● ' + on : '' }));
      for (const d of K.DECKS) {
        const b = K.h('button', { type: 'button', class: 'djc-btn', text: d, title: K.w('DJC_DECK', { d }) });
        b.addEventListener('click', () => K.loadDeck(d, t.id, 'user'));
        row.append(b);
      }
      row.addEventListener('dragstart', (ev) => ev.dataTransfer.setData('text/x-brox-file', t.id));
      rows.push(row);
    }
    list.replaceChildren(...rows);
  };
})(window);
