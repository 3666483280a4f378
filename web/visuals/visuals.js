// The full-screen visuals (window.BroxVisuals): WebGL 1 on one full-screen quad behind the stage
// frame, following a clock the main page gives (the party's in a party) so that every screen
// shows the same frame; on top of the shared shuffle, this PC's own choices (a click pins the next
// look, a long press or a right click goes back to the shuffle, Esc leaves) and the music's own
// show. No brightness ever steps: every change is a slow dip. Nothing throws out of the module: a
// GPU that refuses, a shader that does not build or a lost context end the visuals through one
// asynchronous onFailed.
'use strict';

(function visualsRenderer(root) {
  const V = (root.BroxVisuals = root.BroxVisuals || {});
  const P = V.Plan;
  const f32 = Math.fround;

  const MAX_SIDE_PX = 900;
  const FRAME_MS = 1000 / 60;
  const LONG_PRESS_MS = 500;
  const SLOP_PX = 10;
  const LABEL_TOP_PX = 28;
  const LABEL_GAP_PX = 6;
  const LABEL_HOLD_MS = 1800;
  const HINT_HOLD_MS = 3500;
  const LABEL_FADE_MS = 600;
  const SLEW_PER_MS = (1.1 * 1.5) / 350;
  const WAIT_MAX_MS = 2500;
  const ENERGY_DEPTH = 0.1;
  const ENERGY_TAU_MS = 1500;
  const BEAT_DEPTH = 0.04;
  const BEAT_HALF = 0.5;
  const SWELL_SLEW = 0.0004;
  const GRID_MIN_MS = 240;
  const GRID_MAX_MS = 1500;
  const STALL_MS = 50;
  const ALL = 10;
  const SHUFFLE = -1;
  const HINT = -2;

  const NAMES = [
    ['VIS_PRISM', '🔺 Vodar odivu'], ['VIS_KALEIDO', '❄️ Kaleidoscope'], ['VIS_LIQUID', '🌊 Liquid rainbow'],
    ['VIS_WARP', '🌀 Warp tunnel'], ['VIS_NEBULA', '🌌 Nebula'], ['VIS_WAVES', '〰️ Neon waves'],
    ['VIS_LASER', '✨ Laser fan'], ['VIS_HORIZON', '🌅 Neon horizon'], ['VIS_AURORA', '🌠 Aurora'],
    ['VIS_BOKEH', '💫 Bokeh lights'],
  ];
  const SHUFFLE_WORDS = ['VIS_SHUFFLE', '🎲 Shuffle — the same on every screen'];
  const HINT_WORDS = ['VIS_HINT', 'Click: next effect · Hold: shuffle · Esc: exit'];

  // The browser's timers and frames; tests put clocks of their own here.
  const seams = {
    now: () => performance.now(),
    frame: (fn) => requestAnimationFrame(fn),
    cancelFrame: (id) => cancelAnimationFrame(id),
    after: (fn, ms) => setTimeout(fn, ms),
    cancelAfter: (id) => clearTimeout(id),
  };

  const cut = (s, n) => {
    s = String(s ?? '');
    return s.length > n ? s.slice(0, n) : s;
  };
  const message = (e) => cut(e && e.message !== undefined ? e.message : e, 300);
  const lightMul = (k) => Math.pow(k, 1 / 2.4);

  function lookName(e) {
    return Number.isInteger(e) && e >= 0 && e < ALL ? NAMES[e][1] : '';
  }

  // Whole display frames per drawing, near 60 a second.
  function newPace() {
    return { dt: 0, k: 1, lastTs: null, lastDrawn: null };
  }
  function framePace(pace, ts) {
    if (pace.lastTs !== null) {
      const gap = ts - pace.lastTs;
      if (gap > 0 && gap < STALL_MS) pace.dt = pace.dt > 0 ? pace.dt + 0.1 * (gap - pace.dt) : gap;
    }
    pace.lastTs = ts;
    if (pace.dt > 0) {
      const v = FRAME_MS / pace.dt + 0.4;
      const k = Math.max(1, Math.floor(v));
      if (k !== pace.k && Math.abs(v - Math.round(v)) > 0.05) pace.k = k;
    }
    if (pace.k > 1 && pace.lastDrawn !== null && ts - pace.lastDrawn < (pace.k - 0.5) * pace.dt) return false;
    pace.lastDrawn = ts;
    return true;
  }

  function bufferSize(cssW, cssH, ratio) {
    const dpr = ratio > 0 ? ratio : 1;
    let w = Math.max(1, Math.round(cssW * dpr));
    let h = Math.max(1, Math.round(cssH * dpr));
    const long = Math.max(w, h);
    if (long > MAX_SIDE_PX) {
      const s = f32(MAX_SIDE_PX / long);
      w = Math.max(1, Math.round(f32(w * s)));
      h = Math.max(1, Math.round(f32(h * s)));
    }
    return [w, h];
  }

  function supported() {
    try {
      const c = document.createElement('canvas');
      const gl = c.getContext('webgl');
      if (!gl) return false;
      const lose = gl.getExtension('WEBGL_lose_context');
      if (lose) lose.loseContext();
      return true;
    } catch (e) {
      return false;
    }
  }

  function start(container, opts) {
    opts = opts && typeof opts === 'object' ? opts : {};
    const st = {
      pinned: SHUFFLE, pinnedPrev: 0, pinnedAt: null, shown: 0, cacheBlock: null, cacheLook: 0,
      lastClock: null, lastWall: 0, jumpAt: null, lastLevel: 1, lastFrameAt: null, lastBase: 1,
      baseUpAt: null, baseDipAt: null, breath: 1, swell: 1, press: null, covered: false, stopped: false,
      dead: false, drawn: false, comeBack: false, hold: null, hintPending: true, raf: null, wrapMs: P.WRAP_MS,
      label: { timers: [], code: null },
    };
    const own = new Map(); // look → {prog, fs, state: "compiling" | "ready" | "out", loc}
    const shared = [];
    const listeners = [];
    const pace = newPace();
    let gl = null;
    let canvas = null;
    let label = null;
    let vs = null;
    let quad = null;
    let parallel = null;
    let lose = null;
    let creationError = '';

    function call(name, ...args) {
      const fn = opts[name];
      if (typeof fn !== 'function') return undefined;
      try {
        return fn(...args);
      } catch (e) {
        console.error('visuals: the page\'s ' + name + ' failed', e);
        return undefined;
      }
    }

    function fail(why) {
      if (st.dead || st.stopped) return;
      st.dead = true;
      stopLoop();
      // Never synchronously: the page compares the failure with the visuals it holds, which it has
      // only once start has returned.
      setTimeout(() => call('onFailed', why), 0);
    }

    const words = (pair) => {
      const w = call('t', pair[0]);
      return typeof w === 'string' && w !== '' && w !== pair[0] ? w : pair[1];
    };

    function listen(target, type, fn, options) {
      target.addEventListener(type, fn, options);
      listeners.push([target, type, fn, options]);
    }

    // ----- programs

    function compile(type, text) {
      const s = gl.createShader(type);
      gl.shaderSource(s, text);
      gl.compileShader(s);
      return s;
    }

    function buildShared(look) {
      const fs = compile(gl.FRAGMENT_SHADER, V.Shaders.looks[look]);
      if (!gl.getShaderParameter(fs, gl.COMPILE_STATUS)) {
        throw new Error('compile of look ' + look + ': ' + gl.getShaderInfoLog(fs));
      }
      const prog = gl.createProgram();
      gl.attachShader(prog, vs);
      gl.attachShader(prog, fs);
      gl.linkProgram(prog);
      if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) throw new Error('link of look ' + look + ': ' + gl.getProgramInfoLog(prog));
      const entry = { prog, fs, state: 'ready' };
      if (!locate(entry)) throw new Error('look ' + look + ' has no position attribute');
      return entry;
    }

    function locate(entry) {
      const a = gl.getAttribLocation(entry.prog, 'a');
      if (a < 0) return false;
      entry.loc = {
        a,
        res: gl.getUniformLocation(entry.prog, 'u_res'),
        time: gl.getUniformLocation(entry.prog, 'u_time'),
        fade: gl.getUniformLocation(entry.prog, 'u_fade'),
      };
      return true;
    }

    function startOwn(look) {
      const fs = compile(gl.FRAGMENT_SHADER, V.Shaders.looks[look]);
      const prog = gl.createProgram();
      gl.attachShader(prog, vs);
      gl.attachShader(prog, fs);
      gl.linkProgram(prog);
      own.set(look, { prog, fs, state: 'compiling' });
    }

    // Judges one of this PC's looks; `wait` asks the GPU outright instead of only when it is done.
    function judge(look, wait) {
      const e = own.get(look);
      if (!e || e.state !== 'compiling') return e ? e.state : 'out';
      if (!wait && parallel && !gl.getProgramParameter(e.prog, parallel.COMPLETION_STATUS_KHR)) return 'compiling';
      if (gl.getProgramParameter(e.prog, gl.LINK_STATUS) && locate(e)) {
        e.state = 'ready';
        return 'ready';
      }
      if (gl.isContextLost()) {
        fail('the WebGL context was lost');
        return 'compiling';
      }
      e.state = 'out';
      const why = gl.getShaderInfoLog(e.fs) || gl.getProgramInfoLog(e.prog) || 'no position attribute';
      call('onNote', 'look ' + look + ' (' + lookName(look) + ') would not build on this PC — left out (' + cut(why.trim(), 160) + ')');
      return 'out';
    }

    const stateOf = (look) => (look < P.COUNT ? 'ready' : judge(look, false));
    const usable = (look) => look < P.COUNT || stateOf(look) !== 'out';

    // The looks in their numbers' order after `look`, skipping those left out.
    function usableAfter(look) {
      for (let i = 1; i <= ALL; i++) {
        const n = (look + i) % ALL;
        if (usable(n)) return n;
      }
      return P.PRISM;
    }

    // ----- the show

    const show = V.newShow({
      state: stateOf,
      ask: (look) => judge(look, true),
      usableAfter,
      get wrapMs() {
        return st.wrapMs;
      },
      lastBaseDipAt: () => st.baseDipAt,
      onShow: (o) => call('onShow', o),
    });

    // ----- the label

    function clearLabelTimers() {
      for (const id of st.label.timers) seams.cancelAfter(id);
      st.label.timers = [];
    }

    function hideLabel() {
      clearLabelTimers();
      st.label.code = null;
      if (label) {
        label.hidden = true;
        label.style.opacity = '1';
      }
    }

    // Whether the label stands clear above the player's window.
    function labelClears() {
      if (typeof opts.playerRect !== 'function') return false;
      let r;
      try {
        r = opts.playerRect();
      } catch (e) {
        return false;
      }
      if (r === null || r === undefined) return true;
      if (typeof r.top !== 'number' || !(r.top >= 0)) return false;
      return LABEL_TOP_PX + label.offsetHeight + LABEL_GAP_PX <= r.top;
    }

    function showLabel(code) {
      if (!label || st.stopped) return;
      clearLabelTimers();
      const pair = code === SHUFFLE ? SHUFFLE_WORDS : code === HINT ? HINT_WORDS : NAMES[code];
      label.textContent = words(pair);
      label.style.transition = 'none';
      label.style.opacity = '1';
      label.hidden = false;
      st.label.code = code;
      if (!labelClears()) {
        hideLabel();
        return;
      }
      st.label.timers.push(seams.after(() => {
        label.style.transition = 'opacity ' + LABEL_FADE_MS + 'ms';
        label.style.opacity = '0';
        st.label.timers.push(seams.after(hideLabel, LABEL_FADE_MS));
      }, code === HINT ? HINT_HOLD_MS : LABEL_HOLD_MS));
    }

    function checkLabel() {
      if (st.label.code !== null && !labelClears()) hideLabel();
      if (st.hintPending && container.clientWidth > 0 && container.clientHeight > 0) {
        st.hintPending = false;
        showLabel(HINT);
      }
    }

    // ----- choosing

    function choose(look) {
      const now = Math.floor(seams.now());
      st.pinnedPrev = st.shown;
      st.pinnedAt = now - (st.drawn && st.lastBase < 1 ? P.fallAt(st.lastBase) : 0);
      look = Math.trunc(Number(look));
      st.pinned = !(look >= 0) ? SHUFFLE : look % ALL;
      show.end();
      st.hold = null;
      showLabel(st.pinned);
      call('onPicked', st.pinned);
    }

    const sinceChoice = () => (st.pinnedAt === null ? null : Math.floor(seams.now()) - st.pinnedAt);

    function click() {
      if (!P.tapAccepted(sinceChoice())) return;
      const from = show.state.on ? show.state.look : st.pinned >= 0 ? st.pinned : st.shown;
      choose(usableAfter(from));
    }

    function backToShuffle() {
      if (P.tapAccepted(sinceChoice())) choose(SHUFFLE);
    }

    function endPress() {
      if (st.press && st.press.timer !== null) seams.cancelAfter(st.press.timer);
      st.press = null;
    }

    function onDown(e) {
      if (e.button !== 0) return;
      endPress();
      const press = { id: e.pointerId, x: e.clientX, y: e.clientY, spent: false, timer: null };
      press.timer = seams.after(() => {
        press.timer = null;
        press.spent = true;
        guarded(backToShuffle);
      }, LONG_PRESS_MS);
      st.press = press;
      try {
        canvas.setPointerCapture(e.pointerId);
      } catch (err) {
        // A pointer the browser already let go of needs no capture.
      }
    }
    function onMove(e) {
      const p = st.press;
      if (p && e.pointerId === p.id && (Math.abs(e.clientX - p.x) > SLOP_PX || Math.abs(e.clientY - p.y) > SLOP_PX)) endPress();
    }
    function onUp(e) {
      const p = st.press;
      if (!p || e.pointerId !== p.id) return;
      const spent = p.spent;
      endPress();
      if (!spent) click();
    }
    function onCancel(e) {
      if (st.press && e.pointerId === st.press.id) endPress();
    }
    function onMenu(e) {
      e.preventDefault();
      if (st.press) {
        st.press.spent = true;
        if (st.press.timer !== null) seams.cancelAfter(st.press.timer);
        st.press.timer = null;
      }
      backToShuffle();
    }
    function onKey(e) {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.preventDefault();
      call('onExit');
    }
    function onVisibility() {
      if (document.visibilityState === 'hidden') {
        stopLoop();
      } else {
        st.comeBack = true;
        loop();
      }
    }

    function guarded(fn) {
      try {
        fn();
      } catch (e) {
        fail('draw: ' + message(e));
      }
    }

    // ----- the frame loop

    const running = () => !st.stopped && !st.dead && !st.covered && document.visibilityState !== 'hidden';

    function loop() {
      if (running() && st.raf === null) st.raf = seams.frame(onFrame);
    }
    function stopLoop() {
      if (st.raf !== null) seams.cancelFrame(st.raf);
      st.raf = null;
    }

    function onFrame(ts) {
      st.raf = null;
      if (!running()) return;
      try {
        if (framePace(pace, ts)) frame();
      } catch (e) {
        fail('draw: ' + message(e));
        return;
      }
      loop();
    }

    function relayout() {
      if (!canvas) return;
      const [w, h] = bufferSize(canvas.clientWidth, canvas.clientHeight, window.devicePixelRatio);
      if (canvas.width !== w) canvas.width = w;
      if (canvas.height !== h) canvas.height = h;
      checkLabel();
    }

    function readClock(wall) {
      const c = Number(call('nowMs'));
      return Math.floor(Number.isFinite(c) ? c : wall);
    }

    function frame() {
      const wall = Math.floor(seams.now());
      const clock = readClock(wall);
      const first = st.lastFrameAt === null;
      const dt = first ? 1 : Math.max(1, wall - st.lastFrameAt);
      let jumpNow = false;
      if (st.comeBack && st.drawn) {
        st.jumpAt = wall;
        jumpNow = true;
        st.lastClock = null;
        show.reopen();
      }
      st.comeBack = false;
      if (st.lastClock !== null && P.clockJumped(st.lastClock, st.lastWall, clock, wall)) {
        st.jumpAt = wall;
        jumpNow = true;
      }
      st.lastClock = clock;
      st.lastWall = wall;
      if (st.jumpAt !== null && wall - st.jumpAt >= P.DIP_MS) st.jumpAt = null;

      const inShow = show.state.on;
      if (inShow) show.step(wall, clock, call('beat'));

      // The look.
      let look;
      let dark = false;
      const sinceTap = st.pinnedAt === null ? null : wall - st.pinnedAt;
      const beforeBottom = sinceTap !== null && !P.tapShowsNew(sinceTap);
      if (inShow) {
        look = show.state.look;
      } else if (st.pinned < 0) {
        const b = P.block(clock);
        if (b !== st.cacheBlock) {
          st.cacheLook = P.lookFor(st.cacheLook, st.cacheBlock, b);
          st.cacheBlock = b;
        }
        look = beforeBottom ? st.pinnedPrev : st.cacheLook;
      } else {
        look = beforeBottom ? st.pinnedPrev : st.pinned;
        if (!beforeBottom && look >= P.COUNT) {
          // This PC's own look: the dip's bottom waits, dark, for the GPU.
          for (let i = 0; i < ALL && look >= P.COUNT; i++) {
            let state = judge(look, false);
            if (state === 'compiling') {
              if (st.hold === null) st.hold = wall;
              if (wall - st.hold >= WAIT_MAX_MS) state = judge(look, true);
            }
            if (state === 'compiling') {
              dark = true;
              look = st.pinnedPrev;
              break;
            }
            if (st.hold !== null) {
              // It came: the picture rises from the bottom from now.
              st.hold = null;
              st.pinnedAt = wall - P.DIP_MS / 2;
            }
            if (state === 'ready') break;
            st.pinned = usableAfter(look);
            look = st.pinned;
            st.pinnedAt = Math.min(st.pinnedAt, wall - P.DIP_MS / 2);
          }
        }
      }

      // The base brightness.
      const tapSince = !inShow && st.pinnedAt !== null ? wall - st.pinnedAt : -1;
      const jumpSince = st.jumpAt === null ? -1 : wall - st.jumpAt;
      let base = P.frameFade(clock, st.wrapMs, st.pinned >= 0 || inShow, tapSince, jumpSince);
      const planBase = inShow ? P.frameFade(clock, st.wrapMs, true, -1, jumpSince) : base;
      if (planBase < 0.999) st.baseDipAt = wall;
      if (inShow) base = Math.min(base, show.state.lvl);
      if (dark) base = 0;
      st.lastBase = base;

      // Breathing with the loudness, only for this PC's own pictures.
      const breathes = inShow || st.pinned >= 0;
      let target = 1;
      if (breathes) {
        const e = Number(call('energy'));
        if (Number.isFinite(e)) target = Math.min(1, Math.max(0, e));
      }
      st.breath += (target - st.breath) * (1 - Math.exp(-Math.min(200, first ? 0 : dt) / ENERGY_TAU_MS));
      let level = base * lightMul(1 - ENERGY_DEPTH * (1 - st.breath));

      // The downbeat swell.
      let swellTo = 1;
      const b = show.beat;
      if (inShow && opts.beatBreath === true && show.playing() && b.per > 0) {
        const beats = (b.pos - b.first) / b.per;
        if (beats >= -BEAT_HALF) {
          const d = Math.abs(beats - 4 * Math.floor((beats + BEAT_HALF) / 4));
          const pulse = d < BEAT_HALF ? 0.5 + 0.5 * Math.cos((Math.PI * d) / BEAT_HALF) : 0;
          swellTo = lightMul(1 - BEAT_DEPTH * (1 - pulse));
        }
      }
      const swellStep = SWELL_SLEW * dt;
      st.swell = Math.max(st.swell - swellStep, Math.min(st.swell + swellStep, swellTo));
      level *= st.swell;

      // The slew limit: nothing steps, except the first frame and a jump's black.
      if (!first && !jumpNow) {
        const most = SLEW_PER_MS * dt;
        level = Math.max(st.lastLevel - most, Math.min(st.lastLevel + most, level));
      }
      level = Math.min(1, Math.max(0, level));

      if (inShow) {
        show.after(wall, level);
        look = show.state.look;
      }
      let entry = look < P.COUNT ? shared[look] : own.get(look);
      if (!entry || entry.state !== 'ready') {
        look = st.shown;
        entry = look < P.COUNT ? shared[look] : own.get(look);
        if (!entry || entry.state !== 'ready') {
          look = P.PRISM;
          entry = shared[P.PRISM];
        }
      }
      draw(entry, clock, level);
      st.shown = look;
      st.lastLevel = level;
      st.lastFrameAt = wall;
      st.drawn = true;
      checkLabel();
    }

    // The buffer's size follows the canvas through relayout (the size observer and resizes).
    function draw(entry, clock, level) {
      const w = gl.drawingBufferWidth;
      const h = gl.drawingBufferHeight;
      gl.viewport(0, 0, w, h);
      gl.useProgram(entry.prog);
      gl.bindBuffer(gl.ARRAY_BUFFER, quad);
      gl.enableVertexAttribArray(entry.loc.a);
      gl.vertexAttribPointer(entry.loc.a, 2, gl.FLOAT, false, 0, 0);
      gl.uniform2f(entry.loc.res, w, h);
      gl.uniform1f(entry.loc.time, P.shaderSeconds(clock, st.wrapMs));
      gl.uniform1f(entry.loc.fade, level);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
      // Completed compilations are judged in passing.
      if (parallel) for (let look = P.COUNT; look < ALL; look++) if (own.get(look).state === 'compiling') judge(look, false);
    }

    // ----- start and stop

    function stop() {
      if (st.stopped) return;
      st.stopped = true;
      stopLoop();
      endPress();
      clearLabelTimers();
      for (const [target, type, fn, options] of listeners) target.removeEventListener(type, fn, options);
      listeners.length = 0;
      if (gl) {
        try {
          for (const e of [...shared, ...own.values()]) {
            if (!e) continue;
            gl.deleteProgram(e.prog);
            gl.deleteShader(e.fs);
          }
          if (vs) gl.deleteShader(vs);
          if (quad) gl.deleteBuffer(quad);
          // Given back at once: the browser keeps only a handful of contexts alive.
          if (lose && !gl.isContextLost()) lose.loseContext();
        } catch (e) {
          // A context lost during the stop is no failure.
        }
      }
      canvas?.remove();
      label?.remove();
    }

    function begin() {
      if (!container || typeof container.appendChild !== 'function' || typeof container.insertBefore !== 'function') {
        fail('no stage to draw on');
        return;
      }
      canvas = document.createElement('canvas');
      canvas.className = 'brox-visuals';
      canvas.setAttribute('aria-label', 'visuals');
      canvas.setAttribute('role', 'img');
      Object.assign(canvas.style, {
        position: 'absolute', left: '0', top: '0', width: '100%', height: '100%', display: 'block',
        touchAction: 'none', userSelect: 'none', webkitUserSelect: 'none',
      });
      label = document.createElement('div');
      label.className = 'brox-visuals-label';
      label.setAttribute('role', 'status');
      Object.assign(label.style, {
        position: 'absolute', top: LABEL_TOP_PX + 'px', left: '50%', transform: 'translateX(-50%)',
        maxWidth: 'calc(100% - 24px)', padding: '6px 14px', borderRadius: '999px',
        background: 'rgba(10, 8, 20, 0.72)', color: '#fff', font: '15px/1.35 system-ui, sans-serif',
        whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis', pointerEvents: 'none', boxSizing: 'border-box',
      });
      label.hidden = true;
      container.insertBefore(canvas, container.firstChild);
      container.appendChild(label);

      listen(canvas, 'webglcontextcreationerror', (e) => { creationError = String(e.statusMessage || ''); });
      gl = canvas.getContext('webgl', {
        alpha: false, depth: false, stencil: false, antialias: false, premultipliedAlpha: false,
        preserveDrawingBuffer: false,
      });
      if (!gl) {
        fail('no WebGL on this PC' + (creationError ? ' (' + cut(creationError, 200) + ')' : ''));
        return;
      }
      lose = gl.getExtension('WEBGL_lose_context');
      parallel = gl.getExtension('KHR_parallel_shader_compile');
      const hp = gl.getShaderPrecisionFormat(gl.FRAGMENT_SHADER, gl.HIGH_FLOAT);
      st.wrapMs = hp && hp.precision > 0 ? P.WRAP_MS : P.WRAP_LOW_MS;

      try {
        vs = compile(gl.VERTEX_SHADER, V.Shaders.vertex);
        if (!gl.getShaderParameter(vs, gl.COMPILE_STATUS)) throw new Error('compile of the vertex shader: ' + gl.getShaderInfoLog(vs));
        for (let look = 0; look < P.COUNT; look++) shared.push(buildShared(look));
      } catch (e) {
        fail(gl.isContextLost() ? 'the WebGL context was lost while the visuals were starting' : String(e.message));
        return;
      }
      for (let look = P.COUNT; look < ALL; look++) startOwn(look);
      quad = gl.createBuffer();
      gl.bindBuffer(gl.ARRAY_BUFFER, quad);
      gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);

      listen(canvas, 'webglcontextlost', () => fail('the WebGL context was lost'));
      listen(canvas, 'pointerdown', onDown);
      listen(canvas, 'pointermove', onMove);
      listen(canvas, 'pointerup', onUp);
      listen(canvas, 'pointercancel', onCancel);
      listen(canvas, 'lostpointercapture', onCancel);
      listen(canvas, 'contextmenu', onMenu);
      listen(document, 'keydown', onKey);
      listen(document, 'visibilitychange', onVisibility);
      listen(window, 'resize', relayout);
      if (typeof ResizeObserver === 'function') {
        const ro = new ResizeObserver(() => guarded(relayout));
        ro.observe(container);
        listeners.push([{ removeEventListener: () => ro.disconnect() }, '', null, undefined]);
      }
      relayout();
      loop();
    }

    // Runs a person's operation; a failure inside it ends the visuals with its name.
    const op = (name, fn) => (...args) => {
      if (st.stopped || st.dead) return undefined;
      try {
        return fn(...args);
      } catch (e) {
        fail(name + ': ' + message(e));
        return undefined;
      }
    };

    const visuals = {
      stop: () => {
        try {
          stop();
        } catch (e) {
          console.error('visuals: stop failed', e);
        }
      },
      pin: op('pin', (look) => choose(look)),
      shuffle: op('shuffle', () => choose(SHUFFLE)),
      show: op('show', () => {
        if (show.state.on) return;
        const now = Math.floor(seams.now());
        const tapSince = st.pinnedAt === null ? null : now - st.pinnedAt;
        show.start(now, {
          drawn: st.drawn, look: st.pinned >= 0 && (tapSince === null || tapSince >= 350) ? st.pinned : st.shown,
          prev: st.pinnedPrev, tapSince, base: st.drawn ? st.lastBase : 1,
        });
        st.pinnedAt = null;
        st.hold = null;
      }),
      cover: op('cover', (on) => {
        st.covered = on === true;
        if (st.covered) stopLoop();
        else {
          st.comeBack = true;
          loop();
        }
      }),
      mode: () => (show.state.on ? 'show' : st.pinned >= 0 ? 'pinned' : 'shuffle'),
      looks: () => ALL,
      warm: op('warm', () => {
        let n = 0;
        for (const look of own.keys()) if (judge(look, true) === 'ready') n++;
        return n;
      }),
      effectShown: () => st.shown,
      showState: () => show.copy(),
      relayout: op('relayout', relayout),
    };

    try {
      begin();
    } catch (e) {
      fail('start: ' + message(e));
    }
    return visuals;
  }

  Object.assign(V, {
    MAX_SIDE_PX, FRAME_MS, LONG_PRESS_MS, SLOP_PX, LABEL_TOP_PX, LABEL_GAP_PX, LABEL_HOLD_MS, HINT_HOLD_MS,
    LABEL_FADE_MS, SLEW_PER_MS, WAIT_MAX_MS, ENERGY_DEPTH, ENERGY_TAU_MS, BEAT_DEPTH, BEAT_HALF, SWELL_SLEW,
    GRID_MIN_MS, GRID_MAX_MS, ALL, PRISM: 0, KALEIDO: 1, LIQUID: 2, WARP: 3, NEBULA: 4, WAVES: 5, LASER: 6,
    HORIZON: 7, AURORA: 8, BOKEH: 9, seams, supported, start, framePace, newPace, lightMul, lookName, bufferSize,
  });
})(typeof window !== 'undefined' ? window : globalThis);
