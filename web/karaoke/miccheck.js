// Three sections of the karaoke dock that show what the singer's side of this PC decides: the
// one-tap mic check (the native side runs its phases and verdicts; the voice script is its sound
// card), the live level meter while somebody sings, and the singer's timing with its answers.
'use strict';

(function micCheckSection() {
  const b = window.brox;
  const S = b.state;
  const kar = window.broxKar;
  if (!kar) return;

  const CAP_MS = 20000;
  const CAP_WHY = 'no word from the app in 20 s';
  const FRESH_MS = 500;
  const LIVE_FRESH_MS = 600;
  const UP = 0.5;
  const DOWN = 0.15;
  const FRAME_MS = 1000 / 60;
  const FILL_STEPS = 400;
  const PHASES = new Set(['ready', 'recording', 'playing', 'done', 'busy', 'live', 'off']);
  const MOVING = new Set(['start', 'ready', 'recording', 'playing', 'live']);
  const TRIM_STEP = 10;

  const C = {
    open: false, phase: '', meter: 0, meterAt: -Infinity, shown: 0, goodFrom: 0.6, verdict: 0,
    fail: null, stopSent: false, cap: 0,
  };
  const live = { shown: 0 };
  const anim = { raf: 0, last: 0 };

  const voice = (name, ...args) => {
    const v = window.broxVoice;
    if (v && typeof v[name] === 'function') return v[name](...args);
    return undefined;
  };
  const unit = (v) => clamp(v, 0, 1);

  function openCheck() {
    if (!inParty()) {
      toast(b.t('TOAST_JOIN_FIRST'));
      return;
    }
    voice('testClose', 'a fresh test');
    voice('testPlayStop');
    Object.assign(C, { open: true, phase: 'start', fail: null, stopSent: false, meter: 0, meterAt: -Infinity, shown: 0,
      verdict: 0, goodFrom: 0.6 });
    b.send({ m: 'micTest', op: 'start' });
    clearTimeout(C.cap);
    C.cap = setTimeout(() => {
      if (C.open && ['start', 'ready', 'recording', 'playing'].includes(C.phase)) closeCheck(CAP_WHY);
    }, CAP_MS);
    kar.openDock('.kar-check');
    wake();
  }

  function closeCheck(why) {
    if (!C.open) return;
    C.open = false;
    clearTimeout(C.cap);
    C.cap = 0;
    voice('testClose', why);
    voice('testPlayStop');
    if (C.phase !== 'off' && !C.stopSent) {
      C.stopSent = true;
      b.send({ m: 'micTest', op: 'stop' });
    }
    kar.redraw();
  }

  function onMicTest(o) {
    if (!C.open || C.fail) return;
    const phase = o.phase;
    if (!PHASES.has(phase)) return;
    if (typeof o.meter === 'number' && Number.isFinite(o.meter)) {
      C.meter = unit(o.meter);
      C.meterAt = performance.now();
    }
    if (typeof o.goodFrom === 'number' && Number.isFinite(o.goodFrom)) C.goodFrom = unit(o.goodFrom);
    C.verdict = typeof o.verdict === 'number' && Number.isFinite(o.verdict) ? clamp(Math.round(o.verdict), 0, 4) : 0;
    const before = C.phase;
    switch (phase) {
      case 'ready':
      case 'recording':
        voice('testOpen');
        voice('testRecord', phase === 'recording');
        break;
      case 'playing':
        voice('testRecord', false);
        if (before !== 'playing') voice('testPlay');
        break;
      case 'done':
      case 'busy':
        C.meter = 0;
        voice('testClose', 'the check is ' + phase);
        break;
      case 'live':
        voice('testClose', 'the live microphone is the check');
        voice('testPlayStop');
        break;
      case 'off':
        C.meter = 0;
        voice('testClose', 'the app closed the check');
        if ((before === 'done' || before === 'busy') && !kar.me().singer) {
          // The result stays with its button; the native side has stopped already.
          C.stopSent = true;
          return;
        }
        C.phase = 'off';
        closeCheck('the app closed the check');
        return;
    }
    C.phase = phase;
    if (phase !== before) kar.redraw();
    else drawMeters();
    wake();
  }

  b.on('micTest', onMicTest);

  function voiceEvent(e) {
    if (e.type !== 'testFailed' || !C.open) return;
    C.fail = { code: String(e.code || ''), why: String(e.why || '') };
    C.meter = 0;
    voice('testPlayStop');
    if (!C.stopSent) {
      C.stopSent = true;
      b.send({ m: 'micTest', op: 'stop' });
    }
    kar.redraw();
  }

  // ---- the meters ----

  const verdictKey = (v) => (v === 3 ? 'MIC_TEST_GOOD' : v === 4 ? 'MIC_TEST_LOUD' : v === 1 ? 'MIC_TEST_SILENT' : 'MIC_TEST_QUIET');
  const glyph = (v) => (v === 3 ? '✅' : v === 2 ? '🎤' : v === 4 ? '✋' : v === 1 ? '🔇' : '🎙');

  function meter(cls, shown, gf, mark, icon) {
    const pct = Math.round(shown * 100);
    const kids = [h('span', { class: 'kar-meter-glyph', text: icon })];
    const bar = h('div', { class: 'kar-meter-bar', role: 'meter', 'aria-valuemin': '0', 'aria-valuemax': '100',
      'aria-valuenow': String(pct), 'aria-label': b.w('MIC_LEVEL') });
    if (mark) {
      bar.append(h('div', { class: 'kar-meter-zone', style: 'left:' + gf * 100 + '%;width:' + (1 - gf) * 0.92 * 100 + '%' }));
    }
    bar.append(h('div', { class: 'kar-meter-fill', style: 'transform:scaleX(' + shown + ')' }));
    if (mark) bar.append(h('div', { class: 'kar-meter-mark', style: 'left:' + gf * 100 + '%' }));
    kids.push(bar);
    return h('div', { class: 'kar-meter ' + cls }, ...kids);
  }

  function verdictLine() {
    if (C.fail) return b.w('MIC_TEST_BUSY');
    switch (C.phase) {
      case 'recording': return b.w('MIC_TEST_RECORDING');
      case 'playing': return b.w('MIC_TEST_PLAYING');
      case 'done': return b.w(verdictKey(C.verdict));
      case 'busy': return b.w('MIC_TEST_BUSY');
      case 'live': return b.w(C.verdict === 0 ? 'MIC_TEST_SAY' : verdictKey(C.verdict));
      default: return b.w('MIC_TEST_SAY');
    }
  }

  function section() {
    if (!C.open) {
      if (!kar.on()) return null;
      return h('div', { class: 'kar-check' }, kar.btn('micTest', b.w('MIC_TEST'), openCheck));
    }
    const icon = C.fail || C.phase === 'busy' ? '🔇' : glyph(C.phase === 'done' || C.phase === 'live' ? C.verdict : 0);
    const kids = [
      h('div', { class: 'kar-check-head' }, h('h4', { text: b.w('MIC_TEST_TITLE') }),
        h('button', { class: 'btn icon small', type: 'button', 'data-k': 'checkX', text: '✕', 'aria-label': b.w('CLOSE'),
          onclick: () => closeCheck('closed by the person') })),
      meter('check', C.shown, C.goodFrom, true, icon),
      h('p', { class: 'kar-check-verdict', text: verdictLine() }),
    ];
    if (C.fail) kids.push(h('p', { class: 'kar-fail', text: kar.whyWords(C.fail.code, C.fail.why) }));
    if (C.phase === 'live' && !C.fail) kids.push(h('p', { class: 'kar-tip', text: b.w('MIC_TEST_LIVE') }));
    if (C.fail || C.phase === 'done' || C.phase === 'busy') kids.push(kar.btn('micAgain', b.w('MIC_TEST_AGAIN'), openCheck));
    return h('div', { class: 'kar-check open' }, ...kids);
  }

  function liveTarget(now = performance.now()) {
    const v = kar.K.vlev;
    if (now - v.at > LIVE_FRESH_MS) return 0;
    return kar.me().singer ? v.mic : v.v;
  }

  // The live meter's bar: on the singer's PC its own microphone against the room's zone,
  // elsewhere the voice played here. The dock and the bar over the video show the same one.
  function liveBar(cls) {
    const v = kar.K.vlev;
    if (kar.me().singer) return meter(cls, live.shown, v.gf, true, glyph(v.verdict));
    return meter(cls, live.shown, 0, false, live.shown > 0.02 ? '🔊' : '🔈');
  }

  function liveMeter() {
    const v = kar.K.vlev;
    const tip = !kar.me().singer ? 'MIC_LEVEL' : v.verdict === 0 ? 'MIC_TEST_SAY' : verdictKey(v.verdict);
    return h('div', { class: 'kar-live' }, liveBar('live'), h('p', { class: 'kar-tip', text: b.w(tip) }));
  }

  function setMeter(sel, shown) {
    const pct = String(Math.round(shown * 100));
    // The fill moves in steps finer than a pixel of the widest bar: a level that holds still
    // leaves it where it is, where its last creep toward the level cost a frame every tick.
    const fill = 'scaleX(' + Math.round(shown * FILL_STEPS) / FILL_STEPS + ')';
    for (const el of document.querySelectorAll('.kar-meter.' + sel)) {
      const bar = el.querySelector('.kar-meter-bar');
      if (bar.getAttribute('aria-valuenow') !== pct) bar.setAttribute('aria-valuenow', pct);
      const f = el.querySelector('.kar-meter-fill');
      if (f.style.transform !== fill) f.style.transform = fill;
      // A glyph written again, even the same, lays out the whole column: only a change is written.
      const glyph = el.querySelector('.kar-meter-glyph');
      const want = shown > 0.02 ? '🔊' : '🔈';
      if (sel === 'live' && !kar.me().singer && glyph.textContent !== want) glyph.textContent = want;
    }
  }

  function drawMeters() {
    setMeter('check', C.shown);
    setMeter('live', live.shown);
  }

  const toward = (shown, target, steps) => {
    const a = target > shown ? UP : DOWN;
    const next = shown + (target - shown) * (1 - Math.pow(1 - a, steps));
    return next < 0.002 ? 0 : next;
  };

  // The check's meter moves at the display's rate while it is open; the live meter, up for a
  // whole turn, moves by the same rule (at most 6 steps a frame) in the floating mic's frames,
  // ten a second, as often as its levels come.
  function later() {
    if (C.open) anim.raf = requestAnimationFrame(frame);
  }
  function wake() {
    if (anim.raf || !C.open) return;
    anim.last = performance.now();
    later();
  }

  function frame() {
    anim.raf = 0;
    const now = performance.now();
    const steps = Math.min(6, Math.max(0, (now - anim.last) / FRAME_MS));
    anim.last = now;
    step(now, steps);
  }

  function liveTick() {
    if (C.open || anim.raf) return;
    const now = performance.now();
    const steps = Math.min(6, Math.max(0, (now - anim.last) / FRAME_MS));
    anim.last = now;
    step(now, steps);
  }

  function step(now, steps) {
    const docked = kar.dockOpen() && !S.fullscreen;
    let more = false;
    if (C.open && docked) {
      const target = now - C.meterAt < FRESH_MS ? C.meter : 0;
      C.shown = toward(C.shown, target, steps);
      more = C.shown > 0 || target > 0 || MOVING.has(C.phase);
    }
    if (kar.singing() && ((docked && !C.open) || kar.videoShown())) {
      const target = liveTarget(now);
      live.shown = toward(live.shown, target, steps);
      more = more || live.shown > 0 || target > 0;
    } else {
      live.shown = 0;
    }
    drawMeters();
    if (more) later();
  }

  // ---- the singer's timing ----

  function trimRow(m) {
    const tap = (d) => h('button', { class: 'btn small', type: 'button', 'data-k': 'trim' + d,
      'aria-label': b.w('KAR_EARS_MS', { ms: (d > 0 ? '+' : '−') + TRIM_STEP }),
      text: (d > 0 ? '+' : '−') + ' ' + b.w('KAR_EARS_MS', { ms: TRIM_STEP }),
      onclick: () => b.send({ m: 'leadTrim', d }) });
    return h('div', { class: 'kar-row kar-trim-row' }, h('span', { text: b.w('KAR_EARS_TRIM') }), tap(-TRIM_STEP),
      h('span', { class: 'kar-trim-v', text: b.w('KAR_EARS_MS', { ms: (m.trim > 0 ? '+' : '') + m.trim }) }), tap(TRIM_STEP));
  }

  function timing() {
    const m = kar.me();
    const tip = (key, vars) => h('p', { class: 'kar-tip', 'data-key': key, text: b.w(key, vars) });
    const kids = [];
    if (m.delay > 0) kids.push(tip('KAR_LAG', { ms: m.delay }));
    // An output that does not say what it is keeps its answer pair after the answer, so a wrong
    // one can be taken back.
    if (m.rawRoute === 3 || m.rawRoute === 4) {
      if (m.ears === -1) kids.push(tip('KAR_EARS_ASK'));
      if (m.outName) kids.push(h('p', { class: 'kar-out-name', text: '🔈 ' + m.outName }));
      kids.push(h('div', { class: 'kar-row' },
        kar.btn('earsYes', b.w('KAR_EARS_YES'), () => b.send({ m: 'earsAnswer', earphones: true }), { pressed: m.ears === 1 }),
        kar.btn('earsNo', b.w('KAR_EARS_NO'), () => b.send({ m: 'earsAnswer', earphones: false }), { pressed: m.ears === 0 })));
      if (m.ears === -1) return h('div', { class: 'kar-timing' }, ...kids);
    }
    if (m.route === 1 || m.route === 2) {
      kids.push(kar.btn('earsLead', b.w(m.leadOn ? 'KAR_EARS_SWITCH_ON' : 'KAR_EARS_SWITCH_OFF'),
        () => b.send({ m: 'earsLead', on: !m.leadOn }), { pressed: m.leadOn }));
      if (m.leadOn) {
        kids.push(m.lead > 0 ? tip('KAR_EARS_ON', { ms: m.lead }) : tip('KAR_EARS_WAIT'));
        kids.push(trimRow(m));
        if (m.route === 2) kids.push(tip('KAR_EARS_BT_NOTE'));
      }
      return h('div', { class: 'kar-timing' }, ...kids);
    }
    if (m.route !== 0 || !m.ownSpeaker) {
      kids.push(tip('KAR_MONITOR_ROOM'), tip('KAR_EARS_TIP'));
      return h('div', { class: 'kar-timing' }, ...kids);
    }
    if (m.othersPlay && m.speakerPct >= 0) {
      const lvl = m.speakerPct >= 40 ? 40 : m.speakerPct >= 20 ? 20 : 0;
      kids.push(tip('KAR_SPK_CHOICE_PC'), h('div', { class: 'kar-row' },
        kar.btn('spk0', b.w('KAR_SPK_OFF_BTN'), () => b.send({ m: 'singerSpeaker', pct: 0 }), { pressed: lvl === 0 }),
        kar.btn('spk20', '🔈 20 %', () => b.send({ m: 'singerSpeaker', pct: 20 }), { pressed: lvl === 20 }),
        kar.btn('spk40', '🔈 40 %', () => b.send({ m: 'singerSpeaker', pct: 40 }), { pressed: lvl === 40 })));
      if (m.speakerPct > 0) {
        if (m.lead > 0) kids.push(tip('KAR_SPK_ON_PC', { ms: m.lead }));
        else if (m.delay > 0) kids.push(tip('KAR_SPEAKER_OFF_PC'));
        else kids.push(tip('KAR_SPK_WAIT_PC'));
        if (m.lead > 0 || m.delay > 0) kids.push(trimRow(m));
      } else {
        kids.push(tip('KAR_SPEAKER_OFF_PC'));
      }
    }
    kids.push(tip('KAR_EARS_TIP'));
    return h('div', { class: 'kar-timing' }, ...kids);
  }

  kar.check = {
    open: openCheck,
    close: closeCheck,
    isOpen: () => C.open,
    isLive: () => C.open && C.phase === 'live',
    section,
    timing,
    liveMeter,
    videoMeter: () => liveBar('live video'),
    liveTick,
    voiceEvent,
  };
})();
