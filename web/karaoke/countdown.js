// The countdown bands over the stage: the stage call's band ("kstage", one instant of the party
// clock on every device, here as ms left on this PC's clock) and the speaker's count-in of a
// speech, drawn from the karaoke view's "me".
'use strict';

(function countdownSection() {
  const b = window.brox;
  const S = b.state;
  const kar = window.broxKar;
  if (!kar) return;

  const MAX_MS = 24000;
  const FADE_IN_MS = 250;
  const FADE_OUT_MS = 450;
  const BECKON_AFTER_MS = 150;
  const BECKON_MS = 8000;
  const FLOOR_AFTER_MS = 50;
  const SPEECH_MAX_MS = 5000;
  const TICK_MS = 100;

  // The band's call: {k, sq, id, name, me, sw, end (page ms)}; fading: the fade-out has begun;
  // clicked: the call number the person hid.
  const band = { call: null, fading: false, clicked: null, gone: 0, timer: 0, after: [], el: null };
  // The speech count-in: {sq, end}; shown while its conditions hold.
  const spIn = { sq: 0, end: 0, el: null, fading: false, gone: 0 };

  function box(cls) {
    const el = h('div', { class: 'kar-band ' + cls, role: 'status' },
      h('div', { class: 'kar-band-ring' }, h('span', { class: 'kar-band-n' })),
      h('div', { class: 'kar-band-words' }, h('div', { class: 'kar-band-title' }), h('div', { class: 'kar-band-who' }),
        h('div', { class: 'kar-band-status' })));
    el.hidden = true;
    const over = $('stageOverlays');
    (over || document.body).append(el);
    return el;
  }

  const secondsLeft = (end) => {
    const left = end - performance.now();
    return left > 0 ? String(Math.ceil(left / 1000)) : '▶';
  };

  // Drawn ten times a second: a text written again, even the same, lays the stage out again, so
  // only what changed is written; the ring alone moves each tick.
  const put = (el, sel, text) => {
    const t = el.querySelector(sel);
    if (t.textContent !== text) t.textContent = text;
  };
  function fill(el, title, who, status, end, total) {
    put(el, '.kar-band-n', secondsLeft(end));
    put(el, '.kar-band-title', title);
    put(el, '.kar-band-who', who);
    put(el, '.kar-band-status', status);
    const left = Math.max(0, end - performance.now());
    el.style.setProperty('--left', total > 0 ? String(clamp(left / total, 0, 1)) : '0');
  }

  function fadeIn(el) {
    el.hidden = false;
    el.classList.remove('fading');
    el.style.transition = 'opacity ' + FADE_IN_MS + 'ms';
    el.style.opacity = '0';
    void el.offsetWidth;
    el.style.opacity = '1';
  }

  function fadeOut(el) {
    el.classList.add('fading');
    el.style.transition = 'opacity ' + FADE_OUT_MS + 'ms';
    el.style.opacity = '0';
  }

  // ---- the stage call's band ----

  function onStage(o) {
    if (o.k !== 'in' && o.k !== 'out') return;
    const ms = clamp(Math.round(num(o.ms, 0)), 0, MAX_MS);
    const call = {
      k: o.k, sq: num(o.sq, 0), id: typeof o.id === 'string' ? o.id : '', name: cleanName(o.name, 40),
      me: o.me === true, sw: o.sw === true, end: performance.now() + ms,
    };
    band.el ??= box('stage');
    const c = band.call;
    const showing = !!c && !band.el.hidden;
    if (c && c.sq === call.sq && c.k === call.k && c.id === call.id) {
      // The same call carried on: its end only moves later, and one fading comes back.
      if (call.end > c.end) {
        c.end = call.end;
        c.total = Math.max(c.total, call.end - performance.now());
      }
      Object.assign(c, { name: call.name || c.name, me: call.me, sw: call.sw });
      if (band.fading && band.clicked !== c.sq) {
        band.fading = false;
        clearTimeout(band.gone);
        band.el.hidden = false;
        band.el.classList.remove('fading');
        band.el.style.transition = 'none';
        band.el.style.opacity = '1';
      }
    } else {
      const wasFading = band.fading;
      band.call = { ...call, total: ms };
      band.fading = false;
      band.clicked = null;
      clearTimeout(band.gone);
      if (!showing || wasFading) fadeIn(band.el);
      else {
        band.el.hidden = false;
        band.el.style.opacity = '1';
      }
    }
    armAfter();
    draw();
    run();
  }

  function armAfter() {
    for (const t of band.after) clearTimeout(t);
    band.after = [];
    const c = band.call;
    if (!c) return;
    const left = Math.max(0, c.end - performance.now());
    band.after.push(setTimeout(() => sec('dj', 'floor'), left + FLOOR_AFTER_MS));
    if (c.k === 'in') band.after.push(setTimeout(() => kar.fmicBeckon(BECKON_MS), left + BECKON_AFTER_MS));
  }

  function endBand() {
    if (!band.call || band.fading) return;
    band.fading = true;
    fadeOut(band.el);
    clearTimeout(band.gone);
    band.gone = setTimeout(() => {
      band.el.hidden = true;
    }, FADE_OUT_MS);
  }

  function status(c) {
    if (c.sw) {
      const veil = document.querySelector('.stage-veil');
      const loading = !!veil && !veil.hidden;
      if (c.k === 'in') return b.w(loading ? 'STAGE_LOADING' : 'STAGE_PLAYS_ON');
      return b.w(loading ? 'STAGE_LOADING_BACK' : 'STAGE_BACK_PLAYS_ON');
    }
    if (c.k === 'in') return b.w(c.me ? 'STAGE_MIC_OPENS' : 'STAGE_PLAIN_IN');
    return b.w('STAGE_OUT_PLAIN');
  }

  function who(c) {
    if (c.k === 'in') {
      if (c.me) return b.w('STAGE_IN_YOU');
      return c.name ? b.w('STAGE_IN_WHO', { name: c.name }) : b.w('STAGE_IN_NOBODY');
    }
    return c.name ? b.w('STAGE_OUT_WHO', { name: c.name }) : b.w('STAGE_OUT_NOBODY');
  }

  function draw() {
    const c = band.call;
    if (c && band.el && !band.el.hidden) {
      fill(band.el, b.w(c.k === 'in' ? 'STAGE_IN_TITLE' : 'STAGE_OUT_TITLE'), who(c), status(c), c.end, c.total);
      if (c.end <= performance.now()) endBand();
    }
    drawSpeech();
  }

  // One timer for both bands while either is up; a running countdown re-checks the DJ floor.
  function run() {
    if (band.timer) return;
    band.timer = setInterval(() => {
      const stageUp = !!band.call && !!band.el && !band.el.hidden;
      const speechUp = !!spIn.el && !spIn.el.hidden;
      if (!stageUp && !speechUp) {
        clearInterval(band.timer);
        band.timer = 0;
        return;
      }
      if (stageUp && !band.fading) sec('dj', 'floor');
      draw();
    }, TICK_MS);
  }

  b.on('kstage', onStage);
  b.on('kstageOff', (o) => {
    const c = band.call;
    if (!c) return;
    if (o.sq !== undefined && num(o.sq, NaN) !== c.sq) return;
    for (const t of band.after) clearTimeout(t);
    band.after = [];
    endBand();
  });

  // ---- the speech count-in ----

  function speechWanted() {
    const m = kar.me();
    return inParty() && kar.speech() && kar.K.st.singer !== '' && m.spIn > 0 && m.spIn <= SPEECH_MAX_MS && m.spSq > 0;
  }

  function drawSpeech() {
    const want = speechWanted();
    if (want) {
      const m = kar.me();
      if (m.spSq !== spIn.sq) {
        // A count-in with the same number is never restarted.
        spIn.sq = m.spSq;
        spIn.end = performance.now() + m.spIn;
        spIn.total = m.spIn;
        spIn.el ??= box('speech');
        spIn.fading = false;
        clearTimeout(spIn.gone);
        fadeIn(spIn.el);
        run();
      }
    }
    const el = spIn.el;
    if (!el || el.hidden) return;
    const K = kar.K;
    const name = K.st ? K.st.singerName : '';
    fill(el, b.w('KAR_SPEECH_T'), kar.me().singer ? b.w('STAGE_IN_YOU') : name, b.w('KAR_SPEECH_NOTE'), spIn.end, spIn.total);
    if ((!want || spIn.end <= performance.now()) && !spIn.fading) {
      spIn.fading = true;
      fadeOut(el);
      spIn.gone = setTimeout(() => {
        el.hidden = true;
      }, FADE_OUT_MS);
    }
  }

  function hideClicked(e) {
    const el = e.target.closest && e.target.closest('.kar-band');
    if (!el) return;
    if (el === band.el && band.call) {
      band.clicked = band.call.sq;
      band.fading = true;
      el.hidden = true;
    } else if (el === spIn.el) {
      spIn.fading = true;
      el.hidden = true;
    }
  }
  document.addEventListener('click', hideClicked, true);

  kar.band = {
    render: () => drawSpeech(),
    reset() {
      for (const t of band.after) clearTimeout(t);
      Object.assign(band, { call: null, fading: false, clicked: null, after: [] });
      if (band.el) band.el.hidden = true;
      spIn.sq = 0;
      if (spIn.el) spIn.el.hidden = true;
    },
  };
})();
