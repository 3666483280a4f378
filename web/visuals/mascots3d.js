// Tiko and Nuna in three dimensions: a thin wrapper on the page's main thread around a worker
// (mascots3d-worker.js) that draws the pair on an offscreen canvas. The main thread keeps the
// music in time, so it only sends the worker short messages and shows the speech bubbles. The
// wrapper takes over window.__broxMascots with the flat pair's members, so the page drives
// either pair the same way; whenever the three-dimensional pair cannot be drawn the flat pair
// takes over until the page is loaded again (swapping back and forth would be worse than either).
'use strict';

(function mascots3dModule(root) {
  const flat = root.__broxMascots;
  const flatCanvas = document.getElementById('mascots');
  if (!flat || !flat.ok || !flatCanvas) return; // no stage: the stub stays
  const box = flatCanvas.parentElement;

  const HANDOVER_MS = 1000;
  const READY_LIMIT_MS = 20000;
  const FLAT_TAIL_MS = 420;
  const BUBBLE = { min: 1200, max: 4000, showMin: 450, words: 2500 };
  const GAPS = { join: 4000, together: 25000, bye: 8000, clap: 6000 };
  const HIT_LAPSE_MS = 600;
  const HOVER_EVERY_MS = 120;
  const READY_KEY = 'm3d_ready_ms';
  const BEAT = 520;

  const i18n = (key, dflt) => {
    const t = root.BROX_I18N && root.BROX_I18N[key];
    return typeof t === 'string' && t !== '' ? t : dflt;
  };
  const oneLine = (text) => Array.from(String(text).replace(/\s+/g, ' ').trim()).slice(0, 80).join('');
  const absNow = () => performance.timeOrigin + performance.now();
  const reduced = () => !!(root.matchMedia && root.matchMedia('(prefers-reduced-motion: reduce)').matches);

  const w = {
    state: '2d', why: '', worker: null, canvas: null, bootAt: 0, readyTimer: 0, flatTimer: 0, handTimer: 0,
    want: false, visible: document.visibilityState !== 'hidden', inView: true, running: false,
    tempo: null, clock: null, music: false, bpm: null, level: 0, ready: null,
    lines: [i18n('mascot.tiko', "Hi, I'm Tiko!"), i18n('mascot.nuna', "Hi, I'm Nuna!")],
    moods: { dj: false, sing: false, speech: false }, shown: {}, joinNext: 0, words: [null, null],
    owed: false, listeners: [], pair: null, bubbles: [null, null], size: null, timers: new Set(),
    hits: new Map(), hitSeq: 0, hoverAt: -1e9, hovering: false,
    op: { waiters: [], show: false, music: false, three: false, cb: null, startedAt: 0 },
  };

  function later(fn, ms) {
    const id = setTimeout(() => { w.timers.delete(id); fn(); }, ms);
    w.timers.add(id);
    return id;
  }

  const possible = () => typeof root.Worker === 'function' && typeof root.OffscreenCanvas === 'function' &&
    typeof HTMLCanvasElement.prototype.transferControlToOffscreen === 'function';
  const coming = () => w.state === '2d' || w.state === 'boot';
  const inOpening = () => !!box.closest('#opening');
  const seen3d = () => w.state === '3d' && (!inOpening() || w.op.show);

  function post(msg, transfer) {
    if (!w.worker) return;
    try {
      w.worker.postMessage(msg, transfer || []);
    } catch (e) {
      giveUp('post: ' + (e && e.message));
    }
  }

  function tell(o) {
    w.pair = o;
    for (const cb of w.listeners.slice()) {
      try { cb(o); } catch (e) { /* a listener's fault stays its own */ }
    }
  }

  function settleWaiters(v) {
    for (const x of w.op.waiters.splice(0)) {
      clearTimeout(x.timer);
      try { x.cb(v); } catch (e) { /* the opening's callback is not ours to fail */ }
    }
  }

  // ---- starting ----

  function tempoMsg() {
    return w.tempo ? { per: w.tempo.per, T: w.tempo.T } : { per: 0, T: 0 };
  }
  function clockMsg() {
    let u = null;
    try { u = w.clock ? Number(w.clock()) / BEAT : null; } catch (e) { u = null; }
    return Number.isFinite(u) ? { u, T: absNow() } : { u: null, T: 0 };
  }
  function measure() {
    const r = box.getBoundingClientRect();
    return { w: Math.round(r.width) || 340, h: Math.round(r.height) || 212, dpr: Math.min(2, root.devicePixelRatio || 1) };
  }

  function boot() {
    if (!possible()) {
      giveUp('no Worker or OffscreenCanvas here');
      return;
    }
    const c = document.createElement('canvas');
    c.id = 'mascots3d';
    c.className = 'm3d-canvas';
    c.setAttribute('role', 'img');
    c.setAttribute('aria-label', flatCanvas.getAttribute('aria-label') || 'Tiko and Nuna');
    c.setAttribute('aria-hidden', 'true');
    Object.assign(c.style, { position: 'absolute', inset: '0', width: '100%', height: '100%', opacity: '0',
      transition: 'opacity 0.42s', pointerEvents: 'none' });
    box.appendChild(c);
    w.canvas = c;
    w.state = 'boot';
    box.classList.add('m3d-wait');
    let off;
    try {
      off = c.transferControlToOffscreen();
    } catch (e) {
      giveUp('no OffscreenCanvas: ' + (e && e.message));
      return;
    }
    try {
      w.worker = new Worker(new URL('/visuals/mascots3d-worker.js', location.href), { type: 'module' });
    } catch (e) {
      giveUp('no worker: ' + (e && e.message));
      return;
    }
    w.worker.addEventListener('error', (e) => {
      e.preventDefault();
      giveUp('worker error: ' + ((e && e.message) || 'failed to load'));
    });
    w.worker.addEventListener('messageerror', () => giveUp('worker message error'));
    w.worker.addEventListener('message', (e) => fromWorker(e.data));
    w.bootAt = performance.now();
    w.size = measure();
    post({ t: 'init', canvas: off, w: w.size.w, h: w.size.h, dpr: w.size.dpr, calm: reduced(), music: w.music || w.op.music,
      allowSoft: root.__broxMascots3dAllowSoft === true, tempo: w.tempo ? tempoMsg() : null,
      clock: w.clock ? clockMsg() : null, bpm: w.bpm }, [off]);
    w.readyTimer = later(() => giveUp('it did not start within ' + READY_LIMIT_MS / 1000 + ' s'), READY_LIMIT_MS);
  }

  function fromWorker(m) {
    if (!m || typeof m !== 'object' || w.state === 'off') return;
    switch (m.t) {
      case 'ready': return ready(m);
      case 'q': if (typeof m.level === 'number') w.level = m.level; return;
      case 'fail': return giveUp('the 3D pair failed: ' + String(m.why));
      case 'soft': return giveUp('a software renderer here (' + String(m.renderer) + '): the 2D pair costs the CPU far less');
      case 'lost': return giveUp('the 3D pair lost its WebGL context');
      case 'slow': return giveUp('too slow for 3D here (' + m.fps + ' frames a second at the lowest quality)');
      case 'bubble': return bubble(m);
      case 'show': if (w.op.cb && typeof m.at === 'string') call(w.op.cb, m.at); return;
      case 'hit': return hitAnswer(m);
    }
  }

  function ready(m) {
    if (w.state !== 'boot') return;
    clearTimeout(w.readyTimer);
    w.timers.delete(w.readyTimer);
    w.state = '3d';
    const ms = Math.round(performance.now() - w.bootAt);
    try { localStorage.setItem(READY_KEY, String(ms)); } catch (e) { /* a refused store costs the next opening a guess */ }
    w.level = typeof m.level === 'number' ? m.level : 0;
    w.ready = { ms, firstMs: m.firstMs, level: w.level, soft: !!m.soft, renderer: String(m.renderer || '').slice(0, 120) };
    tell({ pair: '3d', ...w.ready });
    if (w.moods.dj || w.moods.sing || w.moods.speech) post({ t: 'mood', ...w.moods });
    box.classList.remove('m3d-wait');
    if (!inOpening() || w.op.show) reveal();
    if (w.owed && !inOpening()) entrance();
    settleWaiters(true);
    decide();
  }

  function reveal() {
    box.classList.add('m3d');
    w.canvas.style.opacity = '1';
    w.canvas.setAttribute('aria-hidden', 'false');
    w.canvas.style.pointerEvents = 'auto';
    flatCanvas.style.transition = 'opacity 0.42s';
    flatCanvas.style.opacity = '0';
    clearTimeout(w.flatTimer);
    w.flatTimer = later(() => flat.stop(), FLAT_TAIL_MS);
  }

  function giveUp(reason) {
    if (w.state === 'off') return;
    const was = w.state;
    const wasReady = was === '3d';
    w.state = 'off';
    w.why = reason;
    for (const id of w.timers) clearTimeout(id);
    w.timers.clear();
    clearInterval(w.handTimer);
    w.handTimer = 0;
    w.running = false;
    if (w.worker) {
      try { w.worker.terminate(); } catch (e) { /* already gone */ }
    }
    w.worker = null;
    if (w.canvas) w.canvas.remove();
    w.canvas = null;
    for (const b of w.bubbles) if (b) b.el.remove();
    w.bubbles = [null, null];
    box.classList.remove('m3d-wait', 'm3d');
    flatCanvas.style.opacity = '';
    tell({ pair: '2d', why: reason, was });
    if (w.want && (wasReady || !inOpening())) {
      // during the opening's routine the flat pair carries on from the beat it had reached
      if (wasReady && w.op.three && w.op.cb) {
        const from = (performance.now() - w.op.startedAt) / 450;
        if (from < 8) flat.show(true, w.op.cb, from);
        else flat.clean(true);
      }
      flat.fit();
      flat.start();
    }
    settleWaiters(false);
    try { console.info('Palimbrosa: Tiko & Nuna in 2D — ' + reason); } catch (e) { /* no console */ }
  }

  // ---- running ----

  function decide() {
    const run = w.state === '3d' && w.want && w.visible && w.inView && (!inOpening() || w.op.show);
    if (run !== w.running) {
      w.running = run;
      post({ t: 'run', on: run });
    }
    handOver();
  }

  function handOver() {
    const on = w.running && !!w.clock;
    if (on && !w.handTimer) {
      post({ t: 'clock', ...clockMsg() });
      w.handTimer = setInterval(() => post({ t: 'clock', ...clockMsg() }), HANDOVER_MS);
    } else if (!on && w.handTimer) {
      clearInterval(w.handTimer);
      w.handTimer = 0;
    }
  }

  document.addEventListener('visibilitychange', () => {
    w.visible = document.visibilityState !== 'hidden';
    decide();
  });
  if (typeof root.IntersectionObserver === 'function') {
    new IntersectionObserver((entries) => {
      for (const e of entries) w.inView = e.isIntersecting;
      decide();
    }).observe(box);
  }

  // ---- bubbles ----

  function bubble(m) {
    if (w.state !== '3d') return;
    const who = m.who === 1 ? 1 : 0;
    const now = performance.now();
    const words = w.words[who] && now - w.words[who].at <= BUBBLE.words ? w.words[who].text : w.lines[who];
    let life = (typeof m.beats === 'number' ? m.beats : 4.4) * (typeof m.per === 'number' ? m.per : BEAT);
    if (m.act === 'show') {
      if (!(life >= BUBBLE.showMin)) return;
      life = Math.min(life, BUBBLE.max);
    } else {
      life = Math.min(BUBBLE.max, Math.max(BUBBLE.min, life || 0));
    }
    const old = w.bubbles[who];
    if (old) { clearTimeout(old.timer); old.el.remove(); }
    const el = document.createElement('div');
    el.className = 'm3d-bubble ' + (who ? 'nuna' : 'tiko');
    el.textContent = words;
    const bw = box.clientWidth;
    const x = Math.min(bw - 8, Math.max(8, Number(m.x) || 0));
    const y = Math.max(4, Number(m.y) || 0);
    Object.assign(el.style, { position: 'absolute', left: x + 'px', top: y + 'px', transform: 'translate(-50%, -100%)',
      background: 'rgba(20,20,32,0.92)', color: '#fff', border: '2px solid ' + (who ? '#B39DFF' : '#FFB86B'),
      borderRadius: '8px', padding: '3px 8px', font: '600 12px sans-serif', whiteSpace: 'nowrap', pointerEvents: 'none',
      transition: 'opacity 0.2s' });
    box.appendChild(el);
    // pushed back inside the box when the text runs over an edge
    const r = el.getBoundingClientRect();
    const br = box.getBoundingClientRect();
    if (r.left < br.left) el.style.left = x + (br.left - r.left) + 2 + 'px';
    else if (r.right > br.right) el.style.left = x - (r.right - br.right) - 2 + 'px';
    if (r.top < br.top) el.style.top = y + (br.top - r.top) + 2 + 'px';
    const entry = { el, timer: 0 };
    entry.timer = later(() => {
      el.classList.add('leaving');
      el.style.opacity = '0';
      later(() => { el.remove(); if (w.bubbles[who] === entry) w.bubbles[who] = null; }, 50);
    }, life);
    w.bubbles[who] = entry;
  }

  // ---- pointing ----

  function ask(ev, hover) {
    if (!w.canvas || inOpening()) return;
    const r = w.canvas.getBoundingClientRect();
    const id = ++w.hitSeq;
    const lapse = later(() => w.hits.delete(id), HIT_LAPSE_MS);
    w.hits.set(id, { hover, lapse });
    post({ t: 'hit', id, x: Math.round((ev.clientX - r.left) * 10) / 10, y: Math.round((ev.clientY - r.top) * 10) / 10 });
  }
  function hitAnswer(m) {
    const q = w.hits.get(m.id);
    if (!q) return;
    w.hits.delete(m.id);
    clearTimeout(q.lapse);
    const who = m.who === 0 || m.who === 1 ? m.who : -1;
    if (q.hover) {
      if (w.canvas) w.canvas.style.cursor = who >= 0 ? 'pointer' : '';
    } else if (who >= 0) {
      api.greet(who);
    }
  }
  function wirePointing() {
    box.addEventListener('click', (ev) => { if (ev.target === w.canvas) ask(ev, false); });
    box.addEventListener('mousemove', (ev) => {
      if (ev.target !== w.canvas) return;
      const now = performance.now();
      const busy = [...w.hits.values()].some((q) => q.hover);
      if (busy || now - w.hoverAt < HOVER_EVERY_MS) return;
      w.hoverAt = now;
      ask(ev, true);
    });
  }

  // ---- reactions ----

  function pairRunning() {
    return w.state === '3d' ? w.running : flat.isRunning();
  }
  function act(kind, who, say, lag) {
    post({ t: 'act', kind, who, say: !!say, lag: lag || 0 });
  }
  function react(kind, o) {
    o = o && typeof o === 'object' ? o : {};
    if (kind === 'dj' || kind === 'sing' || kind === 'speech') {
      const on = o.on === true;
      if (w.moods[kind] === on) return true;
      w.moods[kind] = on;
      if (w.state === '3d') post({ t: 'mood', ...w.moods });
      flat.mood(kind, on);
      if (kind === 'speech' && !on) react('clap');
      return true;
    }
    if (!(kind in GAPS)) return false;
    const now = performance.now();
    if (now - (w.shown[kind] ?? -Infinity) < GAPS[kind] || !pairRunning()) return false;
    w.shown[kind] = now;
    const text = (k) => (typeof o[k] === 'string' && o[k].trim() !== '' ? oneLine(o[k]) : '');
    const three = seen3d();
    const words = (who, t) => { if (t) w.words[who] = { text: t, at: now }; };
    switch (kind) {
      case 'join': {
        const who = w.joinNext;
        w.joinNext = 1 - who;
        if (three) { words(who, text('text')); post({ t: 'hello', who }); }
        else flat.greet(who, text('text') || undefined);
        break;
      }
      case 'together':
        if (three) { words(0, text('text')); act('tada', 2, true, 0.12); }
        else flat.react('tada', { text: text('text') });
        break;
      case 'bye':
        if (three) {
          words(0, text('text0'));
          act('wave', 0, true);
          later(() => { words(1, text('text1')); act('wave', 1, true); }, 350);
        } else {
          flat.react('wave', { text0: text('text0'), text1: text('text1') });
        }
        break;
      case 'clap':
        if (three) act('clap', 2, false, 0.08);
        else flat.react('clap');
        break;
    }
    return true;
  }

  // ---- the entrance and the opening ----

  function entrance() {
    w.owed = false;
    later(() => {
      if (!w.running || reduced() || w.music || inOpening()) return;
      act('tada', 2, true, 0.12);
      later(() => post({ t: 'hello', who: 1 }), 1900);
    }, 700);
  }
  function call(cb, v) {
    try { return cb(v); } catch (e) { return undefined; }
  }

  const opening = {
    waitMs() {
      if (w.state === '3d' || w.state === 'off' || !possible()) return 0;
      let last = NaN;
      try { last = parseFloat(localStorage.getItem(READY_KEY)); } catch (e) { last = NaN; }
      if (!Number.isFinite(last)) return 3500;
      return Math.min(4500, Math.max(1500, Math.round(last * 1.5 + 400)));
    },
    wait(ms, cb) {
      if (typeof cb !== 'function') return;
      if (w.state === '3d') return void call(cb, true);
      if (w.state === 'off') return void call(cb, false);
      const x = { cb, timer: 0 };
      x.timer = setTimeout(() => {
        const i = w.op.waiters.indexOf(x);
        if (i >= 0) { w.op.waiters.splice(i, 1); call(cb, 'late'); }
      }, Math.max(0, Number(ms) || 0));
      w.op.waiters.push(x);
    },
    show(on) {
      w.op.show = !!on && w.state === '3d';
      if (w.op.show) reveal();
      decide();
    },
    act(kind, who) {
      if (seen3d()) act(kind, who, true);
      else flat.react(kind === 'show' ? 'hello' : kind, { who });
    },
    routine(three, cb) {
      w.op.cb = typeof cb === 'function' ? cb : null;
      if (three && w.state === '3d' && !reduced() && !w.running && (!inOpening() || w.op.show)) {
        w.op.three = true;
        w.op.startedAt = performance.now();
        post({ t: 'boost', k: 2.2 });
        act('show', 2, true);
        return '3d';
      }
      w.op.three = false;
      flat.show(true, cb);
      return '2d';
    },
    music(on) {
      w.op.music = !!on;
      post({ t: 'music', on: w.music || w.op.music });
    },
    done(owed) {
      settleWaiters('late');
      if (owed) {
        w.owed = true;
        if (w.state === '3d') entrance();
      }
      w.op.music = false;
      w.op.three = false;
      w.op.cb = null;
      w.op.show = false;
      post({ t: 'music', on: w.music });
      post({ t: 'boost', k: 1 });
      flat.show(false);
    },
    mode: () => w.state,
  };

  // ---- the wrapped object ----

  const api = Object.create(flat);
  Object.assign(api, {
    ok: true,
    start() {
      w.want = true;
      if (coming()) flat.stop();
      else if (w.state === 'off') { flat.fit(); flat.start(); }
      decide();
    },
    stop() {
      w.want = false;
      flat.stop();
      decide();
    },
    fit() {
      flat.fit();
      if (w.state !== '3d') return;
      const s = measure();
      if (s.w < 2 || s.h < 2) return;
      if (!w.size || s.w !== w.size.w || s.h !== w.size.h || s.dpr !== w.size.dpr) {
        w.size = s;
        post({ t: 'size', ...s });
      }
    },
    greet(who, text, life) {
      if (!seen3d()) return flat.greet(who, text, life);
      who = who === 1 ? 1 : 0;
      if (typeof text === 'string' && text.trim() !== '') w.words[who] = { text: oneLine(text), at: performance.now() };
      post({ t: 'hello', who });
      return true;
    },
    say(tiko, nuna) {
      if (typeof tiko === 'string' && tiko !== '') w.lines[0] = oneLine(tiko);
      if (typeof nuna === 'string' && nuna !== '') w.lines[1] = oneLine(nuna);
      flat.say(tiko, nuna);
    },
    tempo(period, beatAt) {
      flat.tempo(period, beatAt);
      const ok = typeof period === 'number' && period >= 250 && period <= 1500 && typeof beatAt === 'number' && Number.isFinite(beatAt);
      w.tempo = ok ? { per: period, T: performance.timeOrigin + beatAt } : null;
      post({ t: 'tempo', ...tempoMsg() });
    },
    music(on) {
      on = !!on;
      flat.music(on); // the flat pair stands still without music, whether it is seen now or later
      if (on === w.music) return;
      w.music = on;
      post({ t: 'music', on: w.music || w.op.music });
    },
    setHeardBpm(bpm) {
      const v = typeof bpm === 'number' && bpm > 0 && bpm < 1000 ? Math.round(bpm * 10) / 10 : null;
      if (v === w.bpm) return;
      w.bpm = v;
      post({ t: 'bpm', bpm: v });
    },
    cheer() {
      post({ t: 'cheer', T: absNow() });
    },
    react,
    moods: () => ({ ...w.moods }),
    mode: () => w.state,
    why: () => w.why,
    onPair(cb) {
      if (typeof cb !== 'function') return;
      w.listeners.push(cb);
      if (w.pair) call(cb, w.pair);
    },
    coming,
    opening,
  });
  Object.defineProperty(api, 'clock', {
    get: () => w.clock,
    set(fn) {
      const had = !!w.clock;
      w.clock = typeof fn === 'function' ? fn : null;
      flat.clock = w.clock;
      clearInterval(w.handTimer);
      w.handTimer = 0;
      // a running pair hears the new clock from the hand-over, which starts with it at once
      if (w.clock && !w.running) post({ t: 'clock', ...clockMsg() });
      else if (!w.clock && had) post({ t: 'clock', u: null, T: 0 });
      handOver();
    },
  });
  Object.defineProperty(api, 'override', { get: () => flat.override, set: (b) => { flat.override = b; } });
  root.__broxMascots = api;

  if (root.matchMedia) {
    const q = root.matchMedia('(prefers-reduced-motion: reduce)');
    if (typeof q.addEventListener === 'function') q.addEventListener('change', () => post({ t: 'calm', on: q.matches }));
  }
  root.addEventListener('resize', () => { if (w.state === '3d') api.fit(); });
  wirePointing();
  boot();
})(window);
