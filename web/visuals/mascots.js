// Tiko and Nuna, the flat pair: a fixed routine of 120 beats danced on a small canvas stage.
//
// The first half of this file is the routine itself (poses, moves, the set list) and uses no
// page facility, so the worker of the three-dimensional pair imports it too and both pairs dance
// the same steps. The second half is the page's pair: the clock that moves through the routine
// (free at 520 ms, locked to the party clock, or on the heard beat), the drawing, the hellos and
// reactions, and window.__broxMascots through which the page drives it.
'use strict';

(function mascotsModule(root) {
  // ---- poses ----

  const BEAT = 520; // ms per beat without heard music
  const XF = 0.8; // beats of cross-fade into each move
  const JUMP_MS = 800; // cross-fade after the clock jumps the routine
  const KEYS = ['x', 'y', 'lean', 'hip', 'sx', 'sy', 'roll', 'face', 'hr', 'hx', 'hy', 'mouth', 'sqL', 'sqR',
    'blush', 'stiff', 'la', 'le', 'ra', 're', 'lx', 'ly', 'lf', 'rx', 'ry', 'rf', 'tail'];
  const K = Object.fromEntries(KEYS.map((k, i) => [k, i]));
  const REST = { sx: 1, sy: 1, face: 1, la: 14, ra: 14, le: 12, re: 12 };
  // Mirroring swaps these pairs and negates the sideways values.
  const SWAPS = [['sqL', 'sqR'], ['la', 'ra'], ['le', 're'], ['lx', 'rx'], ['ly', 'ry'], ['lf', 'rf']].map(([a, b]) => [K[a], K[b]]);
  const SIDEWAYS = ['x', 'lean', 'hip', 'roll', 'hr', 'hx', 'tail'].map((k) => K[k]);
  const ARM = 18; // upper and lower arm
  const LEG = 17; // thigh and shin
  const SHOULDER = [25, -28]; // from the hips' middle, body frame
  const HIP_W = 5.5; // half the distance between the hips
  const HIP_H = 32; // hip height standing

  function pose(o) {
    const p = new Array(KEYS.length);
    for (let i = 0; i < KEYS.length; i++) {
      const k = KEYS[i];
      p[i] = o && typeof o[k] === 'number' ? o[k] : (REST[k] || 0);
    }
    return p;
  }
  function mix(a, b, w) {
    if (w <= 0) return a.slice();
    if (w >= 1) return b.slice();
    return a.map((v, i) => v + (b[i] - v) * w);
  }
  function mirror(p) {
    const q = p.slice();
    for (const [a, b] of SWAPS) { q[a] = p[b]; q[b] = p[a]; }
    for (const i of SIDEWAYS) q[i] = -q[i];
    return q;
  }
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const smooth = (e0, e1, x) => { const t = clamp((x - e0) / (e1 - e0), 0, 1); return t * t * (3 - 2 * t); };
  const frac = (x) => x - Math.floor(x);
  const S = Math.sin;
  const PI = Math.PI;
  const deg = 180 / PI;
  // A bump over [a, b] with the sin² shape, 0 outside: continuous, so moves never snap.
  const bump = (x, a, b) => (x <= a || x >= b ? 0 : Math.pow(S(PI * (x - a) / (b - a)), 2));
  // 1 on the beat, 0 between (the dip every move bobs with).
  const onBeat = (u) => Math.pow(Math.cos(PI * u), 4);

  // Two-bone reach: the shoulder (or hip) angle from straight down (outward positive) and the bend.
  function reach(dx, dy, l1, l2) {
    const d = clamp(Math.hypot(dx, dy), Math.abs(l1 - l2) + 0.01, l1 + l2 - 0.01);
    const toward = Math.atan2(dx, dy) * deg;
    const a = Math.acos(clamp((l1 * l1 + d * d - l2 * l2) / (2 * l1 * d), -1, 1)) * deg;
    const b = Math.acos(clamp((l1 * l1 + l2 * l2 - d * d) / (2 * l1 * l2), -1, 1)) * deg;
    return [toward + a, 180 - b];
  }
  // Arm angles that put the paw at (x, y) in the body frame (y up negative); side -1 left, 1 right.
  function paw(side, x, y) {
    const [a, b] = reach(side * (x - side * SHOULDER[0]), y - SHOULDER[1], ARM, ARM);
    return [a, b];
  }
  function arms(o, left, right) {
    if (left) [o.la, o.le] = paw(-1, left[0], left[1]);
    if (right) [o.ra, o.re] = paw(1, right[0], right[1]);
    return o;
  }
  // The bob and squash on the beat, added to a move's own values.
  function bob(o, u, depth = 4) {
    const d = onBeat(u);
    o.y = (o.y || 0) - depth * d;
    o.sy = (o.sy || 1) - 0.06 * d;
    o.sx = (o.sx || 1) + 0.05 * d;
    return o;
  }

  // ---- the moves: each a continuous function of its own beat count u ----

  const moves = {
    groove(u) {
      const s = S(PI * u);
      return bob({ x: 7 * s, lean: 5 * s, hr: 6 * s, hip: 3 * s, lx: 3 + 3 * s, rx: 3 - 3 * s,
        ly: 5 * Math.max(0, s), ry: 5 * Math.max(0, -s), la: 22 + 12 * s, ra: 22 - 12 * s, le: 40, re: 40,
        mouth: 0.3, tail: s }, u);
    },
    griddy(u) {
      const s = S(PI * u);
      const eyes = smooth(5.5, 6, u);
      const o = { x: 2 * s, lean: -4 + 3 * s, lf: 22 * Math.max(0, s), rf: 22 * Math.max(0, -s),
        ly: 3 * Math.max(0, s), ry: 3 * Math.max(0, -s), lx: 4, rx: 4, mouth: 0.5, tail: s,
        la: 35 + 25 * S(2 * PI * u), ra: 35 - 25 * S(2 * PI * u), le: 70, re: 70 };
      if (eyes > 0) {
        const up = arms({}, [-10, -62], [10, -62]);
        for (const k of ['la', 'le', 'ra', 're']) o[k] += (up[k] - o[k]) * eyes;
        o.sqL = o.sqR = 0.6 * eyes;
      }
      return bob(o, u, 5);
    },
    boots(u) {
      const ph = u % 4;
      const step = S(PI * u);
      const fan = bump(ph, 1.8, 3.2);
      const stomp = bump(ph, 3.1, 4);
      return bob({ x: 4 * step, lx: 5 + 4 * step, rx: 5 - 4 * step, ly: 4 * Math.max(0, step),
        ry: 4 * Math.max(0, -step) + 10 * stomp, la: 25 + 60 * fan, le: 20 + 40 * fan, ra: 30, re: 60,
        lean: -6 * fan + 4 * stomp, mouth: 0.2 + 0.5 * stomp, tail: step }, u, 3 + 4 * stomp);
    },
    mirror(u) {
      const ph = u % 8;
      const point = smooth(3.8, 4.3, ph) * (1 - smooth(5.6, 6.1, ph));
      const clap = smooth(5.6, 6.1, ph) * (1 - smooth(7.6, 8, ph));
      const o = { la: 150 + 10 * S(4 * PI * u), le: 20, ra: 150 - 10 * S(4 * PI * u), re: 20, hr: 5 * S(2 * PI * u),
        mouth: 0.6, x: 3 * S(PI * u), tail: S(2 * PI * u), lean: 6 * point };
      const gap = 4 + 10 * Math.abs(S(PI * u));
      const toward = (to, w) => { for (const k of ['la', 'le', 'ra', 're']) o[k] += (to[k] - o[k]) * w; };
      toward({ la: 30, le: 40, ra: 95, re: 0 }, point);
      toward(arms({}, [-gap / 2, -40], [gap / 2, -40]), clap);
      return bob(o, u);
    },
    spin(u) {
      const ph = u % 4;
      const crouch = bump(ph, -0.6, 1.1) + bump(ph, 3.3, 5);
      const air = bump(ph, 0.9, 2.1);
      const turn = 2 * PI * smooth(0.9, 2.1, ph);
      const freeze = smooth(2.1, 2.3, ph) * (1 - smooth(3.3, 3.9, ph));
      const c = Math.cos(turn);
      return { y: -9 * crouch + 34 * air, sx: 1 + 0.1 * crouch - 0.75 * (1 - Math.abs(c)) * air,
        sy: 1 - 0.1 * crouch + 0.06 * air, face: c >= 0 ? 1 : -1, la: 14 + 150 * air + 100 * freeze,
        le: 12 + 30 * freeze, ra: 14 + 150 * air + 30 * freeze, re: 12 + 80 * freeze,
        lean: 8 * freeze, lx: 3 + 6 * crouch + 8 * freeze, rx: 3 + 6 * crouch, ly: 6 * air, ry: 10 * air,
        mouth: 0.3 + 0.6 * air, sqL: 0.5 * crouch, sqR: 0.5 * crouch, stiff: 0, tail: 2 * air };
    },
    moonwalk(u) {
      const out = smooth(0, 5, u % 8) * (1 - smooth(5, 8, u % 8));
      const s = S(PI * u);
      return bob({ x: -34 * out, lean: 7 * out, ly: 5 * Math.max(0, s), ry: 5 * Math.max(0, -s),
        lf: 15 * Math.max(0, s), rf: 15 * Math.max(0, -s), la: 20 + 8 * s, ra: 20 - 8 * s, le: 50, re: 50,
        hr: 4, mouth: 0.2, tail: s }, u, 2);
    },
    runningman(u) {
      const s = S(PI * u);
      return bob({ ly: 14 * Math.max(0, s), ry: 14 * Math.max(0, -s), lx: 2 - 5 * s, rx: 2 + 5 * s,
        la: 40 + 40 * s, ra: 40 - 40 * s, le: 90, re: 90, lean: -4, mouth: 0.4, tail: s }, u, 6);
    },
    kickline(u) {
      const s = S(PI * u);
      const kl = Math.pow(Math.max(0, s), 3);
      const kr = Math.pow(Math.max(0, -s), 3);
      return bob({ x: 30, ly: 26 * kl, lx: -2 + 12 * kl, ry: 26 * kr, rx: 12 * kr, ra: 100, re: 10,
        la: 40, le: 70, lean: 3 * (kr - kl), mouth: 0.6, tail: s }, u, 3);
    },
    floss(u) {
      const s = S(PI * u);
      return bob({ hip: 9 * s, x: 3 * s, la: 30 + 25 * s, ra: 30 - 25 * s, le: 0, re: 0, lean: -4 * s,
        hr: -5 * s, mouth: 0.5, tail: s }, u, 3);
    },
    robot(u) {
      const P = [[90, 90, 14, 12], [90, 90, 90, 90], [14, 12, 90, 90], [160, 0, 14, 12], [14, 12, 160, 0],
        [90, 0, 90, 0], [45, 90, 45, 90], [150, 40, 150, 40]];
      const i = Math.floor(u);
      const n = Math.floor(u + 1);
      const w = smooth(0.75, 0.9, frac(u));
      const a = P[((i % 8) + 8) % 8];
      const b = P[((n % 8) + 8) % 8];
      const v = a.map((x, k) => x + (b[k] - x) * w);
      return { la: v[0], le: v[1], ra: v[2], re: v[3], stiff: 1, hr: 10 * Math.cos(PI * (i + w)),
        y: -2 * onBeat(u), mouth: 0.1 };
    },
    dai(u) {
      const s = S(PI * u);
      return bob({ hip: 10 * s, x: 4 * s, la: 160 + 6 * s, ra: 160 - 6 * s, le: 25 + 15 * s, re: 25 - 15 * s,
        hr: 8 * s, mouth: 0.5, blush: 0.5, tail: s }, u, 3);
    },
    woah(u) {
      const ph = u % 4;
      const hold = smooth(2.8, 3, ph) * (1 - smooth(3.6, 4, ph));
      const wind = 1 - hold;
      const a = 2 * PI * u / 1.5;
      return { y: -6 * hold - 2 * onBeat(u) * wind, lean: 12 * hold, la: (70 + 50 * S(a)) * wind + 40 * hold,
        le: 40 * wind + 90 * hold, ra: (70 - 50 * S(a)) * wind + 130 * hold, re: 40 * wind + 10 * hold,
        lx: 3 + 6 * hold, rx: 3 + 6 * hold, hr: -12 * hold, mouth: 0.3 + 0.5 * hold, sqL: 0.7 * hold,
        sx: 1 + 0.04 * hold, sy: 1 - 0.05 * hold, tail: wind * S(a) };
    },
    finale(u) {
      const build = smooth(0, 3.8, u) * (1 - smooth(3.8, 4, u));
      const hit = bump(u, 3.9, 5.1);
      const hype = smooth(5, 5.3, u) * (1 - smooth(7.6, 8, u));
      const bump8 = bump(u, 7.8, 10);
      const back = bump(u, 9.8, 13.2);
      const up = smooth(12.8, 13.4, u);
      const s = S(PI * u);
      const o = { y: -8 * build + 30 * hit + 6 * hype * Math.abs(s), x: 36 * bump8 + 18 * back,
        face: back > 0.5 ? -1 : 1, lean: 6 * S(8 * PI * u) * build - 8 * back,
        la: 14 + 20 * build + 140 * hit + 60 * hype + 150 * up, le: 12 + 40 * build,
        ra: 14 + 20 * build + 140 * hit + (90 + 40 * s) * hype + 150 * up, re: 12 + 40 * build + 30 * hype,
        lx: 3 + 14 * hit + 4 * build, rx: 3 + 14 * hit + 4 * build, ly: 8 * hit, ry: 8 * hit,
        mouth: 0.3 + 0.7 * hit + 0.4 * hype, sqL: 0.6 * build, sqR: 0.6 * build, blush: hype, tail: 2 * s };
      if (bump8 > 0) {
        const pb = arms({}, null, [36, -44]);
        o.ra += (pb.ra - o.ra) * bump8;
        o.re += (pb.re - o.re) * bump8;
      }
      return u < 5.2 ? o : bob(o, u, 3);
    },
    disco(u) {
      const ph = u % 8;
      const alt = Math.cos(PI * u);
      const both = smooth(3.6, 4.2, ph) * (1 - smooth(7.5, 8, ph));
      const o = { ra: 95 + 70 * alt, re: 10, la: 30, le: 110, hip: 6 * alt, lean: -5 * alt, mouth: 0.5,
        lx: 4, rx: 4, tail: alt };
      o.la += (160 - o.la) * both;
      o.le += (10 - o.le) * both;
      o.ra += (160 - o.ra) * both;
      o.re += (10 - o.re) * both;
      return bob(o, u);
    },
  };

  // The set list: move, Nuna's delay in beats, whether Nuna mirrors Tiko, length, trails.
  const set = [
    ['groove', 0, false, 8, false], ['griddy', 0.5, false, 8, false], ['boots', 0, false, 8, false],
    ['mirror', 0, true, 8, false], ['spin', 0, false, 8, true], ['moonwalk', 0, true, 8, false],
    ['runningman', 1, false, 8, false], ['kickline', 0, true, 8, true], ['floss', 0, true, 8, true],
    ['robot', 0, false, 8, false], ['dai', 0, true, 8, false], ['woah', 0, false, 8, false],
    ['finale', 0, true, 16, true], ['disco', 0, true, 8, false],
  ].map(([move, delay, mir, beats, trails]) => ({ move, delay, mirror: mir, beats, trails }));
  const starts = [];
  let total = 0;
  for (const m of set) { starts.push(total); total += m.beats; }

  // Which move routine beat b falls in, and the move's own count u there.
  function slot(b) {
    const r = ((b % total) + total) % total;
    let i = set.length - 1;
    while (i > 0 && starts[i] > r) i--;
    return { i, u: r - starts[i] };
  }

  function movePose(i, u, who) {
    const m = set[i];
    const p = pose(moves[m.move](u));
    return who === 1 && m.mirror ? mirror(p) : p;
  }

  // Dancer `who` (0 Tiko, 1 Nuna) at routine beat b: Nuna later by her delay, and each move
  // cross-faded from the previous move's continuation over its first XF beats.
  function dancerPose(who, b) {
    const { i, u } = slot(b);
    const delay = (k) => (who === 1 ? set[k].delay : 0);
    const prev = (i + set.length - 1) % set.length;
    // the dancer's own count in the previous move, continued past its end
    const inPrev = u + set[prev].beats - delay(prev);
    const own = u - delay(i);
    if (own < 0) return movePose(prev, inPrev, who);
    const cur = movePose(i, own, who);
    if (own >= XF) return cur;
    return mix(movePose(prev, inPrev, who), cur, smooth(0, 1, own / XF));
  }

  const routine = { BEAT, XF, KEYS, REST, pose, mix, mirror, moves, set, starts, total, slot, dancerPose, reach,
    ARM, LEG, SHOULDER, HIP_W, HIP_H, smooth, bump, clamp, frac };
  root.__broxMascotsRoutine = routine;
  if (typeof document === 'undefined') return; // the worker takes only the routine

  // ---- the page's pair ----

  const CAST = [
    { name: 'Tiko', kind: 'dog', at: 0.34, size: 1, body: '#FFB86B', shade: '#E9A25A', belly: '#FFD9AE', key: 'mascot.tiko', hello: "Hi, I'm Tiko!", wag: 9 },
    { name: 'Nuna', kind: 'cat', at: 0.66, size: 0.93, body: '#B39DFF', shade: '#9A82E6', belly: '#E6DDFF', key: 'mascot.nuna', hello: "Hi, I'm Nuna!", wag: 4.5 },
  ];
  const STILL_BEAT = 132.5;
  const SHOW = { beatMs: 450, beats: 8 };
  const WASH = [['#ff7eb6', '#6b8cff'], ['#ffb86b', '#b39dff'], ['#5be0c8', '#ff7eb6'], ['#b39dff', '#ffd36b']];

  const canvas = document.getElementById('mascots');
  if (!canvas || typeof canvas.getContext !== 'function') {
    const noop = () => {};
    root.__broxMascots = { ok: false, start: noop, stop: noop, fit: noop, greet: noop, seek: noop, say: noop };
    return;
  }
  const ctx = canvas.getContext('2d');
  // The layer for translucent dancers: an offscreen canvas handing over its bitmap costs the
  // page far less each frame than copying between two canvases.
  const layer = typeof OffscreenCanvas === 'function' ? new OffscreenCanvas(340, 212) : document.createElement('canvas');
  const lctx = layer.getContext('2d');

  const i18n = (key, dflt) => {
    const t = root.BROX_I18N && root.BROX_I18N[key];
    return typeof t === 'string' && t !== '' ? t : dflt;
  };
  const cut80 = (text) => Array.from(String(text).replace(/\s+/g, ' ').trim()).slice(0, 80).join('');
  const reducedQuery = root.matchMedia ? root.matchMedia('(prefers-reduced-motion: reduce)') : null;

  const st = {
    running: false, raf: 0, w: 340, h: 212, dpr: 1, scale: 1, floor: 182,
    // the routine clock; it survives stops
    count: 0, per: BEAT, last: null, seekOff: 0, tempoPer: 0, tempoAt: NaN, jump: null,
    clock: null, override: null,
    lines: [CAST[0].hello, CAST[1].hello], hellos: [null, null], lastGreet: [-1e9, -1e9],
    moods: { dj: false, sing: false, speech: false },
    parts: [], notes: [], rings: [], flash: 0, lastWhole: null, lastB: null, confettiPasses: new Set(),
    ears: [0, 0], lastY: [0, 0], blink: [{ next: 0, until: 0 }, { next: 0, until: 0 }], lastPaw: [[0, 0], [0, 0]],
    drawn: [null, null], // where each dancer was last drawn: {x, top, bottom, half}
    show: null, cleanOn: false, clean: 0, lastFrame: null, reduced: !!(reducedQuery && reducedQuery.matches),
    wakeUntil: 0, stillAt: null, glow: new Map(), pending: [],
    // Whether the party's music plays, as the page tells it; a page that never tells (the pair
    // on a page of its own) keeps them dancing.
    music: true,
  };
  st.lines = [i18n(CAST[0].key, CAST[0].hello), i18n(CAST[1].key, CAST[1].hello)];

  // The routine clock (once per frame): see the notes at the top of this file.
  function beats(now) {
    if (typeof st.override === 'number' && Number.isFinite(st.override)) return st.override;
    const first = st.last === null;
    let dt = first ? 0 : now - st.last;
    if (!(dt >= 0 && dt <= 250)) dt = 16.7;
    st.last = now;
    const target = st.tempoPer > 0 ? st.tempoPer : BEAT;
    st.per += (target - st.per) * Math.min(1, dt / 600);
    st.count += dt / st.per;
    const cur = st.count + st.seekOff;
    if (st.tempoPer > 0) {
      const want = frac((now - st.tempoAt) / st.tempoPer);
      let e = frac(cur) - want;
      if (e > 0.5) e -= 1;
      else if (e <= -0.5) e += 1;
      st.count -= e * Math.min(1, dt / 400);
    } else if (typeof st.clock === 'function') {
      let abs = NaN;
      try { abs = Number(st.clock()) / BEAT; } catch (e) { abs = NaN; }
      if (Number.isFinite(abs)) {
        if (Math.abs(cur - abs) > 0.5) {
          st.count += abs - cur;
          // nothing was drawn before the first reading: no place to fade from
          st.jump = first ? null : { by: abs - cur, at: now };
        } else {
          st.count -= (cur - abs) * Math.min(1, dt / 400);
        }
      }
    }
    return st.count + st.seekOff;
  }

  function tempo(period, beatAt) {
    if (typeof period === 'number' && period >= 250 && period <= 1500 && typeof beatAt === 'number' && Number.isFinite(beatAt)) {
      st.tempoPer = period;
      st.tempoAt = beatAt;
    } else {
      st.tempoPer = 0;
      st.tempoAt = NaN;
    }
  }

  // ---- sizes and sprites ----

  function fit() {
    const r = canvas.getBoundingClientRect();
    st.w = Math.round(r.width) || 340;
    st.h = Math.round(r.height) || 212;
    st.dpr = Math.min(2, root.devicePixelRatio || 1);
    st.scale = st.h / 212;
    st.floor = st.h - 30;
    canvas.width = Math.round(st.w * st.dpr);
    canvas.height = Math.round(st.h * st.dpr);
    layer.width = canvas.width;
    layer.height = canvas.height;
    if (st.running) paint(performance.now());
  }

  // A soft round glow, drawn once per colour and size and reused.
  function glow(color, r) {
    const key = color + '/' + Math.round(r);
    let g = st.glow.get(key);
    if (g) return g;
    g = document.createElement('canvas');
    g.width = g.height = Math.max(2, Math.round(2 * r));
    const c = g.getContext('2d');
    const grad = c.createRadialGradient(r, r, 0, r, r, r);
    grad.addColorStop(0, color);
    grad.addColorStop(1, 'rgba(0,0,0,0)');
    c.fillStyle = grad;
    c.fillRect(0, 0, g.width, g.height);
    st.glow.set(key, g);
    return g;
  }

  // ---- drawing a dancer ----

  function ellipse(c, x, y, rx, ry, fill) {
    c.beginPath();
    c.ellipse(x, y, Math.max(0.1, rx), Math.max(0.1, ry), 0, 0, 2 * PI);
    c.fillStyle = fill;
    c.fill();
  }
  function limb(c, x0, y0, a1, a2, l1, l2, side, width, color) {
    // angles from straight down, outward positive; side -1 is the dancer's left on screen
    const ex = x0 + side * S(a1 / deg) * l1;
    const ey = y0 + Math.cos(a1 / deg) * l1;
    const hx = ex + side * S(a2 / deg) * l2;
    const hy = ey + Math.cos(a2 / deg) * l2;
    c.beginPath();
    c.moveTo(x0, y0);
    c.lineTo(ex, ey);
    c.lineTo(hx, hy);
    c.strokeStyle = color;
    c.lineWidth = width;
    c.lineCap = 'round';
    c.lineJoin = 'round';
    c.stroke();
    return [hx, hy];
  }

  // Draws dancer `who` with pose p, feet at (0, 0) in dancer units.
  function dancer(c, who, p, t, extra) {
    const cast = CAST[who];
    const g = (k) => p[K[k]];
    const lift = Math.max(0, HIP_H + g('y') - (2 * LEG - 0.5));
    const hipY = -(HIP_H + g('y'));
    const bx = g('x');
    // legs, from the hips to the feet by two-bone reach
    for (const side of [-1, 1]) {
      const [fx, fy, tilt] = side < 0 ? [g('lx'), g('ly'), g('lf')] : [g('rx'), g('ry'), g('rf')];
      const hx = bx + g('hip') + side * HIP_W;
      const footX = bx + side * (7 + fx);
      const footY = -fy - lift;
      const [a1, bend] = reach(side * (footX - hx), footY - hipY, LEG, LEG);
      // the knees bend outward, the shins come back in
      const a2 = a1 - bend;
      const end = limb(c, hx, hipY, a1, a2, LEG, LEG, side, 9, cast.shade);
      c.save();
      c.translate(end[0], end[1]);
      c.rotate(-side * tilt / deg);
      ellipse(c, side * 3, 1, 8, 4.5, cast.shade);
      c.restore();
    }
    // tail behind the body
    c.save();
    c.translate(bx + g('hip'), hipY - 6);
    const wag = S(t / 1000 * cast.wag * (g('stiff') > 0.5 ? 0 : 1)) * 14 + g('tail') * 10;
    c.rotate((cast.kind === 'dog' ? 20 : -10) / deg + wag / deg);
    c.beginPath();
    c.moveTo(0, 0);
    if (cast.kind === 'dog') c.quadraticCurveTo(22, -6, 26, -22);
    else c.bezierCurveTo(24, 0, 30, -30, 18, -40);
    c.strokeStyle = cast.shade;
    c.lineWidth = cast.kind === 'dog' ? 7 : 5;
    c.stroke();
    c.restore();
    // body frame: from the hips, leaning and squashed
    c.save();
    c.translate(bx + g('hip'), hipY);
    c.rotate((g('lean') + g('roll')) / deg);
    c.scale(g('sx'), g('sy'));
    const back = g('face') < 0;
    ellipse(c, 0, -24, 26, 28, cast.body);
    if (!back) ellipse(c, 0, -18, 16, 17, cast.belly);
    // arms from the shoulders
    for (const side of [-1, 1]) {
      const [a, e] = side < 0 ? [g('la'), g('le')] : [g('ra'), g('re')];
      const end = limb(c, side * SHOULDER[0], SHOULDER[1], a, a - e, ARM, ARM, side, 8, cast.body);
      ellipse(c, end[0], end[1], 5, 5, cast.belly);
    }
    // head
    c.save();
    c.translate(g('hx'), -52 + g('hy'));
    c.rotate(g('hr') / deg);
    const ear = st.ears[who];
    if (cast.kind === 'dog') {
      for (const side of [-1, 1]) {
        c.save();
        c.translate(side * 19, -12);
        c.rotate((side * (18 + ear * (g('stiff') > 0.5 ? 0 : 1))) / deg);
        ellipse(c, 0, 10, 8, 15, cast.shade);
        c.restore();
      }
    } else {
      for (const side of [-1, 1]) {
        c.beginPath();
        c.moveTo(side * 8, -20);
        c.lineTo(side * 19, -40 - ear * 0.2);
        c.lineTo(side * 23, -10);
        c.fillStyle = cast.shade;
        c.fill();
      }
    }
    ellipse(c, 0, -6, 24 * (cast.kind === 'cat' ? 0.96 : 1), 22, cast.body);
    if (!back) {
      ellipse(c, 0, 4, 12, 8, cast.belly);
      const blink = st.blink[who].until > t ? 0.15 : 1;
      for (const side of [-1, 1]) {
        const sq = side < 0 ? g('sqL') : g('sqR');
        ellipse(c, side * 9, -8, 3, Math.max(0.4, 3.4 * (1 - clamp(sq, 0, 1)) * blink), '#1b1b24');
      }
      if (g('blush') > 0.05) {
        c.globalAlpha *= clamp(g('blush'), 0, 1) * 0.6;
        ellipse(c, -15, 2, 4, 2.5, '#ff7eb6');
        ellipse(c, 15, 2, 4, 2.5, '#ff7eb6');
        c.globalAlpha /= clamp(g('blush'), 0, 1) * 0.6;
      }
      ellipse(c, 0, 0, 3.5, 2.5, '#1b1b24');
      ellipse(c, 0, 7, 5, 1 + 5 * clamp(g('mouth'), 0, 1), '#5a2233');
      if (extra && extra.tongue) ellipse(c, 2, 11, 3, 3, '#ff7eb6');
    }
    if (st.moods.dj && !st.moods.sing) {
      c.beginPath();
      c.arc(0, -6, 26, PI * 1.05, PI * 1.95);
      c.strokeStyle = '#2b2b38';
      c.lineWidth = 4;
      c.stroke();
      ellipse(c, -25, -4, 5, 8, '#2b2b38');
      ellipse(c, 25, -4, 5, 8, '#2b2b38');
    }
    c.restore();
    c.restore();
  }

  // ---- particles: confetti, dust, sparks, shock rings and notes ----

  function burst(kind, x, y, n, life) {
    const colors = ['#ffb86b', '#b39dff', '#ff7eb6', '#5be0c8', '#ffd36b'];
    for (let i = 0; i < n; i++) {
      const a = Math.random() * 2 * PI;
      const v = kind === 'confetti' ? 80 + Math.random() * 140 : kind === 'spark' ? 40 + Math.random() * 60 : 20 + Math.random() * 30;
      st.parts.push({ kind, x, y, vx: Math.cos(a) * v, vy: kind === 'dust' ? -Math.abs(S(a) * v) * 0.5 : S(a) * v - (kind === 'confetti' ? 120 : 0),
        life, age: 0, color: colors[i % colors.length], spin: Math.random() * 10 });
    }
  }
  function ring(x, y) {
    st.rings.push({ x, y, age: 0, life: 0.7 });
  }
  function dancerX(who) {
    return CAST[who].at * st.w;
  }

  // The moments of the routine, each once when the clock passes it.
  function moments(prevB, b, now) {
    if (prevB === null || b < prevB || b - prevB > 1 || st.show) return;
    const crossed = (at) => {
      const base = Math.floor(prevB / total) * total;
      for (const off of [base, base + total]) if (prevB < off + at && b >= off + at) return off + at;
      return null;
    };
    const finale = starts[set.findIndex((m) => m.move === 'finale')];
    const spin = starts[set.findIndex((m) => m.move === 'spin')];
    const hitAt = crossed(finale + 4);
    if (hitAt !== null) {
      const pass = Math.floor(hitAt / total);
      st.flash = Math.max(st.flash, st.reduced ? 0.25 : 1);
      if (!st.reduced && !st.confettiPasses.has(pass)) {
        st.confettiPasses.add(pass);
        if (st.confettiPasses.size > 8) st.confettiPasses.delete(st.confettiPasses.values().next().value);
        burst('confetti', st.w / 2, st.floor - 90 * st.scale, 46, 2.2);
        st.confettiBursts = (st.confettiBursts || 0) + 1;
      }
      ring(st.w / 2, st.floor);
      for (const who of [0, 1]) burst('dust', dancerX(who), st.floor, 6, 0.6);
    }
    if (crossed(finale + 8.7) !== null) {
      st.flash = Math.max(st.flash, st.reduced ? 0.12 : 0.3);
      burst('spark', st.w / 2, st.floor - 44 * st.scale, 10, 0.6);
    }
    for (const land of [2.1, 6.1]) {
      if (crossed(spin + land) !== null) for (const who of [0, 1]) burst('dust', dancerX(who), st.floor, 6, 0.6);
    }
    // a note on every new whole beat, from the dancer whose turn it is
    const whole = Math.floor(b);
    if (whole !== Math.floor(prevB) && !st.moods.speech && st.clean < 0.5) {
      const who = ((whole % 2) + 2) % 2;
      const glyph = st.moods.sing ? (whole % 4 === 0 ? '🎤' : '♪') : st.moods.dj ? (whole % 4 === 0 ? '🎧' : '♫') : whole % 4 === 0 ? '♫' : '♪';
      if (st.notes.length >= 6) st.notes.shift();
      st.notes.push({ who, glyph, born: b, x: dancerX(who) + (who ? 30 : -30) * st.scale });
    }
  }

  // ---- hellos and the opening's routine ----

  function helloProgress(h, now) {
    return h && h.start !== null ? (now - h.start) / (h.per || BEAT) : 0;
  }
  function greet(who, text, life) {
    who = who === 1 ? 1 : 0;
    const now = performance.now();
    if (now - st.lastGreet[who] < st.per) return false;
    st.lastGreet[who] = now;
    const l = typeof life === 'number' && Number.isFinite(life) ? clamp(life, 1.6, 4.3) : 4.3;
    st.hellos[who] = { text: typeof text === 'string' && text.trim() !== '' ? cut80(text) : st.lines[who], life: l, start: null, per: st.per };
    burstLater('spark', who);
    wake();
    return true;
  }
  function burstLater(kind, who) {
    st.pending.push(() => burst(kind, dancerX(who), st.floor - 100 * st.scale * CAST[who].size, 6, 0.5));
  }
  // The signature pose of a hello, over the dance.
  function helloPose(who, p, h, hb) {
    const end = Math.min(h.life, 4.2);
    const w = smooth(0, 0.5, hb) * (1 - smooth(end - 0.6, end, hb));
    if (w <= 0) return p;
    const o = who === 0
      ? { ...Object.fromEntries(KEYS.map((k, i) => [k, p[i]])), ra: 160 + 18 * S(PI * hb * 2), re: 20 + 25 * S(PI * hb * 2), mouth: 0.8, tail: 2 * S(PI * hb * 4), lean: -4 }
      : { ...Object.fromEntries(KEYS.map((k, i) => [k, p[i]])), hip: 10, lean: 6, sqR: hb % 2 < 0.5 ? 1 : 0, blush: 0.8,
        ...arms({}, null, [14, -58]) };
    return mix(p, pose(o), w);
  }

  function showPose(who, sb, danceP) {
    // both as one, Nuna mirrored; x is toward the wings before the hop
    const wings = 150;
    const hop = smooth(0.6, 1.3, sb);
    const air = bump(sb, 0.6, 1.3);
    const crouch = bump(sb, 3.4, 4.5);
    const star = bump(sb, 4.4, 5.4);
    const end = smooth(5.4, 5.6, sb) * (1 - smooth(6.8, 7.3, sb));
    const clap = bump(sb, 1.8, 2.3);
    const o = { x: -wings * (1 - hop), y: 26 * air + 30 * star - 10 * crouch, la: 14 + 150 * star + 150 * end,
      le: 12, ra: 14 + 150 * star + (70 + 30 * S(PI * sb * 4)) * end, re: 12 + 60 * end, lx: 3 + 12 * star,
      rx: 3 + 12 * star, ly: 6 * air, ry: 6 * air, mouth: 0.4 + 0.5 * star, sy: 1 - 0.08 * crouch, sx: 1 + 0.06 * crouch };
    if (clap > 0) {
      const cl = arms({}, [-3, -40], [3, -40]);
      for (const k of ['la', 'le', 'ra', 're']) o[k] += (cl[k] - o[k]) * clap;
    }
    let p = pose(o);
    if (who === 1) p = mirror(p);
    return mix(p, danceP, smooth(SHOW.beats - 0.7, SHOW.beats, sb));
  }

  function showBeat(now) {
    const s = st.show;
    if (!s) return null;
    if (s.t0 === null) s.t0 = now - s.from * SHOW.beatMs;
    return (now - s.t0) / SHOW.beatMs;
  }

  function showTick(sb, now) {
    const s = st.show;
    const at = (x) => s.prev < x && sb >= x;
    if (at(1.3)) for (const who of [0, 1]) burst('dust', dancerX(who), st.floor, 6, 0.6);
    if (at(1.45)) startHello(0, st.lines[0], 4.15 - 1.45, now);
    if (at(1.75)) startHello(1, st.lines[1], 4.15 - 1.75, now);
    if (at(2)) for (const who of [0, 1]) burst('spark', dancerX(who), st.floor - 62 * st.scale, 6, 0.5);
    if (at(5.4)) {
      ring(st.w / 2, st.floor);
      for (const who of [0, 1]) burst('dust', dancerX(who), st.floor, 6, 0.6);
      call(s.cb, 'land');
    }
    s.prev = sb;
    if (sb >= SHOW.beats) {
      st.show = null;
      call(s.cb, 'end');
    }
  }
  function startHello(who, text, lifeBeats, now) {
    st.hellos[who] = { text, life: lifeBeats * SHOW.beatMs / BEAT, start: now, per: BEAT };
  }
  function call(cb, what) {
    if (typeof cb !== 'function') return;
    try { cb(what); } catch (e) { /* the opening's callback is not ours to fail */ }
  }

  // ---- a frame ----

  function poses(b, now) {
    const ps = [0, 1].map((who) => dancerPose(who, b));
    const j = st.jump;
    if (j) {
      const w = (now - j.at) / JUMP_MS;
      if (w >= 1) st.jump = null;
      else for (const who of [0, 1]) ps[who] = mix(dancerPose(who, b - j.by), ps[who], smooth(0, 1, w));
    }
    return ps;
  }

  // With motion reduced, or with no music playing, the pair is a still picture that comes alive
  // only while something happens on it. Redrawn 30 times a second, the pair alone made an idle
  // page cost about a third of a core on a PC that draws in software.
  const still = () => st.reduced || !st.music;
  const cleanTarget = () => (st.show || st.cleanOn ? 1 : 0);

  function paint(now) {
    const dt = st.lastFrame === null ? 0 : Math.min(50, Math.max(0, now - st.lastFrame)) / 1000;
    st.lastFrame = now;
    const stillNow = still() && !(st.wakeUntil > now || st.hellos.some((h) => h));
    let b;
    if (still()) {
      // the still picture comes alive from its own beat for as long as something moves
      if (stillNow) st.stillAt = null;
      else if (st.stillAt === null) st.stillAt = now;
      b = typeof st.override === 'number' ? st.override : STILL_BEAT + (st.stillAt === null ? 0 : (now - st.stillAt) / BEAT);
    } else {
      b = beats(now);
    }
    const sb = st.show ? showBeat(now) : null;
    for (const fn of st.pending.splice(0)) fn();
    if (!still()) moments(st.lastB, b, now);
    if (st.show) showTick(sb, now);
    st.lastB = b;
    st.clean = st.reduced ? cleanTarget() : st.clean + clamp(cleanTarget() - st.clean, -dt / 0.45, dt / 0.45);
    draw(b, now, dt, sb);
  }

  function draw(b, now, dt = 0, sb = null) {
    const c = ctx;
    c.setTransform(st.dpr, 0, 0, st.dpr, 0, 0);
    c.clearRect(0, 0, st.w, st.h);
    const W = st.w;
    const H = st.h;
    const F = st.floor;
    const bar = Math.floor(b / 4);
    const pulse = Math.pow(1 - frac(b), 2);
    // back washes
    const pair = WASH[((bar % WASH.length) + WASH.length) % WASH.length];
    c.fillStyle = '#141420';
    c.fillRect(0, 0, W, H);
    for (const [i, col] of pair.entries()) {
      c.globalAlpha = 0.28 + 0.22 * pulse;
      const gl = glow(col, 160);
      c.drawImage(gl, (i ? 0.75 : 0.25) * W - 160, F - 200, 320, 320);
    }
    c.globalAlpha = 1;
    const dim = 1 - 0.55 * st.clean;
    if (st.clean < 1) {
      // the disco ball and its beams
      c.globalAlpha = 1 - st.clean;
      const bx = W / 2;
      const by = 16 * st.scale;
      for (let i = 0; i < 5; i++) {
        const a = now / 1400 + i * 2 * PI / 5;
        c.beginPath();
        c.moveTo(bx, by);
        c.lineTo(bx + Math.cos(a) * W, by + Math.abs(S(a)) * H + 40);
        c.lineTo(bx + Math.cos(a + 0.08) * W, by + Math.abs(S(a + 0.08)) * H + 40);
        c.fillStyle = 'rgba(255,255,255,0.05)';
        c.fill();
      }
      ellipse(c, bx, by, 9 * st.scale, 9 * st.scale, '#d8d8e8');
      c.globalAlpha = 1;
    }
    // the floor: three rings of twelve tiles lit in a chase
    const lit = ((Math.floor(b) % 12) + 12) % 12;
    for (let r = 0; r < 3; r++) {
      for (let i = 0; i < 12; i++) {
        const a0 = (i / 12) * 2 * PI;
        const rx = (0.2 + 0.13 * r) * W;
        const ry = (8 + 6 * r) * st.scale;
        c.beginPath();
        c.ellipse(W / 2, F, rx, ry, 0, a0, a0 + 2 * PI / 12 - 0.04);
        c.strokeStyle = (i + r * 4) % 12 === lit ? 'rgba(255,211,107,' + (0.5 + 0.4 * pulse) * dim + ')' : 'rgba(179,157,255,' + 0.18 * dim + ')';
        c.lineWidth = 4 * st.scale;
        c.stroke();
      }
    }
    if (st.clean < 1) {
      // two phones at the floor's edges, each pushing out a ring every 520 ms
      c.globalAlpha = 1 - st.clean;
      for (const px of [0.06 * W, 0.94 * W]) {
        const ph = frac(now / BEAT);
        c.beginPath();
        c.arc(px, F - 8 * st.scale, (4 + 22 * ph) * st.scale, 0, 2 * PI);
        c.strokeStyle = 'rgba(91,224,200,' + (1 - ph) * 0.6 + ')';
        c.lineWidth = 2;
        c.stroke();
        c.fillStyle = '#2b2b38';
        c.fillRect(px - 4 * st.scale, F - 16 * st.scale, 8 * st.scale, 14 * st.scale);
      }
      c.globalAlpha = 1;
    }
    // the dancers, with reflections and trails
    const ps = poses(b, now);
    const slotNow = slot(b);
    const trails = set[slotNow.i].trails && !st.reduced && sb === null;
    const finalPoses = [];
    for (const who of [0, 1]) {
      let p = ps[who];
      const h = st.hellos[who];
      if (h && h.start === null) h.start = now;
      const hb = helloProgress(h, now);
      if (h && hb >= Math.max(h.life, 4.2)) st.hellos[who] = null;
      else if (h) p = helloPose(who, p, h, hb);
      if (sb !== null) p = showPose(who, sb, p);
      finalPoses.push(p);
    }
    const lanes = [0, 1].map((who) => ({ x: dancerX(who), s: st.scale * CAST[who].size }));
    // out in the wings before the opening's hop they are drawn dimmer
    const wingAlpha = sb !== null && sb < 1.3 ? 0.45 + 0.55 * smooth(0.6, 1.3, sb) : 1;
    for (const who of [0, 1]) {
      const p = finalPoses[who];
      const { x, s } = lanes[who];
      // ears flop with vertical speed
      const y = p[K.y];
      const vy = dt > 0 ? (y - st.lastY[who]) / dt : 0;
      st.lastY[who] = y;
      st.ears[who] += (clamp(-vy * 0.4, -26, 26) - st.ears[who]) * Math.min(1, dt * 12);
      const bl = st.blink[who];
      if (now >= bl.next) { bl.until = now + 140; bl.next = now + 2600 + Math.random() * 3000; }
      // shadow, tighter as they leave the floor
      const up = Math.max(0, y);
      c.globalAlpha = 0.35 * dim * (1 - Math.min(0.7, up / 60));
      ellipse(c, x + p[K.x] * s, F + 2, 30 * s * (1 - Math.min(0.5, up / 80)), 5 * s, '#000');
      c.globalAlpha = 1;
    }
    // both dancers' copies at one opacity share one layer
    onLayer([0, 1].map((who) => [(lc) => dancer(lc, who, finalPoses[who], now), lanes[who]]), F, 0.13 * dim * wingAlpha, true);
    if (trails) {
      for (const [lag, a] of [[0.11, 0.16], [0.22, 0.08]]) {
        onLayer([0, 1].map((who) => [(lc) => dancer(lc, who, dancerPose(who, b - lag), now), lanes[who]]), F, a, false);
      }
    }
    for (const who of [0, 1]) {
      const p = finalPoses[who];
      const { x, s } = lanes[who];
      const hb = helloProgress(st.hellos[who], now);
      const paintIt = (lc) => dancer(lc, who, p, now, { tongue: who === 0 && st.hellos[0] && hb < 4.2 });
      if (wingAlpha < 1) onLayer([[paintIt, lanes[who]]], F, wingAlpha, false);
      else {
        c.save();
        c.translate(x, F);
        c.scale(s, s);
        paintIt(c);
        c.restore();
      }
      const top = F - (HIP_H + p[K.y] + 110) * s;
      st.drawn[who] = { x: x + p[K.x] * s, top, bottom: F + 8 * s, half: 52 * s };
      // a dust puff when a raised paw comes down
      for (const [i, k] of [[0, K.ly], [1, K.ry]]) {
        const prev = st.lastPaw[who][i];
        if (prev > 9 && p[k] <= 3) burst('dust', x + p[K.x] * s, F, 4, 0.5);
        st.lastPaw[who][i] = p[k];
      }
    }
    // notes
    c.font = Math.max(10, 14 * st.scale) + 'px sans-serif';
    c.textAlign = 'center';
    st.notes = st.notes.filter((n) => b - n.born < 2 && b >= n.born);
    for (const n of st.notes) {
      const k = (b - n.born) / 2;
      c.globalAlpha = 1 - k;
      c.fillStyle = CAST[n.who].body;
      c.fillText(n.glyph, n.x, F - (110 + 60 * k) * st.scale);
    }
    c.globalAlpha = 1;
    // particles
    st.parts = st.parts.filter((q) => (q.age += dt) < q.life);
    for (const q of st.parts) {
      q.x += q.vx * dt;
      q.y += q.vy * dt;
      q.vy += (q.kind === 'confetti' ? 260 : q.kind === 'dust' ? -10 : 60) * dt;
      c.globalAlpha = 1 - q.age / q.life;
      if (q.kind === 'confetti') {
        c.save();
        c.translate(q.x, q.y);
        c.rotate(q.spin * q.age);
        c.fillStyle = q.color;
        c.fillRect(-3, -1.5, 6, 3);
        c.restore();
      } else if (q.kind === 'spark') {
        c.drawImage(glow('#fff3c4', 6), q.x - 6, q.y - 6, 12, 12);
      } else {
        ellipse(c, q.x, q.y, 4 + 8 * q.age, 3 + 5 * q.age, 'rgba(220,210,200,0.5)');
      }
    }
    st.rings = st.rings.filter((r) => (r.age += dt) < r.life);
    for (const r of st.rings) {
      c.globalAlpha = 1 - r.age / r.life;
      c.beginPath();
      c.ellipse(r.x, r.y, (20 + 260 * r.age) * st.scale, (4 + 30 * r.age) * st.scale, 0, 0, 2 * PI);
      c.strokeStyle = '#fff3c4';
      c.lineWidth = 2;
      c.stroke();
    }
    c.globalAlpha = 1;
    // hello bubbles
    for (const who of [0, 1]) bubble(who, now);
    // the flash: one soft veil that decays, never a strobe
    st.flash *= Math.pow(0.0025, dt);
    if (st.flash > 0.01) {
      c.fillStyle = 'rgba(255,248,235,' + 0.42 * st.flash + ')';
      c.fillRect(0, 0, W, H);
    }
  }

  // A translucent dancer is drawn whole on a layer first, so limbs never show through; only the
  // dancers' own stretch of the layer is cleared and copied. `items`: [paint, {x, s}] each.
  function onLayer(items, F, alpha, flip) {
    const d = st.dpr;
    const left = Math.min(...items.map(([, l]) => l.x - 90 * l.s));
    const right = Math.max(...items.map(([, l]) => l.x + 90 * l.s));
    const s = Math.max(...items.map(([, l]) => l.s));
    const rx = Math.max(0, Math.floor(left * d));
    const rw = Math.min(layer.width - rx, Math.ceil((right - left) * d));
    const ry = Math.max(0, Math.floor((flip ? F : F - 190 * s) * d));
    const rh = Math.min(layer.height - ry, Math.ceil(200 * s * d));
    if (rw <= 0 || rh <= 0) return;
    lctx.setTransform(1, 0, 0, 1, 0, 0);
    lctx.clearRect(rx, ry, rw, rh);
    for (const [paintFn, l] of items) {
      lctx.setTransform(d * l.s, 0, 0, d * l.s * (flip ? -1 : 1), d * l.x, d * (flip ? F + 4 : F));
      paintFn(lctx);
    }
    const img = typeof layer.transferToImageBitmap === 'function' ? layer.transferToImageBitmap() : layer;
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = alpha;
    ctx.drawImage(img, rx, ry, rw, rh, rx, ry, rw, rh);
    ctx.restore();
    if (img !== layer) img.close();
  }

  function bubble(who, now) {
    const h = st.hellos[who];
    const d = st.drawn[who];
    if (!h || !d || h.start === null) return;
    const hb = helloProgress(h, now);
    const a = smooth(0, 0.35, hb) * (1 - smooth(h.life - 0.5, h.life, hb));
    if (a <= 0) return;
    const c = ctx;
    const px = Math.max(10, 12 * st.scale);
    c.font = '600 ' + px + 'px sans-serif';
    const tw = c.measureText(h.text).width;
    const bw = Math.min(st.w - 8, tw + 16);
    const bh = px + 12;
    const bx = clamp(d.x - bw / 2, 4, st.w - bw - 4);
    const by = Math.max(4, d.top - bh - 6);
    c.globalAlpha = a;
    c.beginPath();
    c.roundRect ? c.roundRect(bx, by, bw, bh, 8) : c.rect(bx, by, bw, bh);
    c.fillStyle = 'rgba(20,20,32,0.92)';
    c.fill();
    c.strokeStyle = CAST[who].body;
    c.lineWidth = 2;
    c.stroke();
    c.fillStyle = '#fff';
    c.textAlign = 'center';
    c.textBaseline = 'middle';
    c.fillText(h.text, bx + bw / 2, by + bh / 2, bw - 12);
    c.globalAlpha = 1;
    c.textBaseline = 'alphabetic';
  }

  // ---- the loop ----

  function needFrames(now) {
    if (!st.running) return false;
    if (!still()) return true;
    if (st.wakeUntil > now || st.hellos.some((h) => h) || !!st.show) return true;
    // without music, until what a reaction set moving has settled and the clean stage has faded
    return !st.reduced && (st.parts.length > 0 || st.rings.length > 0 || st.flash > 0.01 || st.clean !== cleanTarget());
  }
  // A box this size moves smoothly at 30 drawings a second; the screen's refreshes in between
  // draw nothing, which halves what the pair costs the page (and the software renderer) on a
  // 60 Hz screen. The few milliseconds of slack keep a refresh that comes early from being skipped.
  const FRAME_MS = 1000 / 30;
  const FRAME_SLACK_MS = 4;
  function frame() {
    st.raf = 0;
    const now = performance.now();
    const more = needFrames(now);
    // the last frame before the picture stands still is always drawn: it is the one that stays
    if (!more || st.lastFrame === null || now - st.lastFrame >= FRAME_MS - FRAME_SLACK_MS) paint(now);
    if (more) st.raf = requestAnimationFrame(frame);
  }
  function kick() {
    if (st.running && !st.raf && needFrames(performance.now())) st.raf = requestAnimationFrame(frame);
  }
  function wake() {
    if (still()) st.wakeUntil = performance.now() + 1500;
    kick();
  }
  function start() {
    if (st.running) return;
    st.running = true;
    st.lastFrame = null;
    if (still()) paint(performance.now());
    kick();
  }
  function music(on) {
    on = !!on;
    if (on === st.music) return;
    st.music = on;
    st.stillAt = null;
    // The music starts: they take up the routine where the clock stands, without a fade from
    // wherever the count stood when they last danced.
    if (on) st.last = null;
    // The music stops: the frame already asked for draws the still picture and the loop ends.
    kick();
  }
  function stop() {
    st.running = false;
    if (st.raf) cancelAnimationFrame(st.raf);
    st.raf = 0;
  }
  if (reducedQuery && typeof reducedQuery.addEventListener === 'function') {
    reducedQuery.addEventListener('change', () => {
      st.reduced = reducedQuery.matches;
      st.stillAt = null;
      if (st.running) { paint(performance.now()); kick(); }
    });
  }

  // ---- reactions, moods, the opening ----

  function react(kind, o = {}) {
    if (!st.running) return false;
    o = o && typeof o === 'object' ? o : {};
    const text = (k) => (typeof o[k] === 'string' && o[k].trim() !== '' ? o[k] : undefined);
    switch (kind) {
      case 'tada':
        if (st.reduced) burst('spark', st.w / 2, st.floor - 60 * st.scale, 8, 0.5);
        else {
          st.flash = Math.max(st.flash, 0.45);
          burst('confetti', st.w / 2, st.floor - 90 * st.scale, 46, 2.2);
          ring(st.w / 2, st.floor);
          for (const who of [0, 1]) burst('dust', dancerX(who), st.floor, 6, 0.6);
        }
        if (text('text')) greet(0, text('text'));
        break;
      case 'wave':
        greet(0, text('text0'));
        setTimeout(() => greet(1, text('text1')), 350);
        break;
      case 'clap':
        for (const who of [0, 1]) burst('spark', dancerX(who), st.floor - 62 * st.scale * CAST[who].size, 8, 0.5);
        break;
      case 'hello':
        greet(o.who === 1 ? 1 : 0, text('text'));
        break;
      default:
        return false;
    }
    wake();
    return true;
  }

  function mood(kind, on) {
    if (kind in st.moods) st.moods[kind] = !!on;
  }

  function show(on, cb, from) {
    if (on) {
      const f = typeof from === 'number' && from > 0 && from < SHOW.beats ? from : 0;
      st.show = { t0: null, from: f, prev: f, cb };
      st.hellos = [null, null];
      st.cleanOn = true;
      kick();
    } else {
      st.show = null;
      st.cleanOn = false;
      if (st.reduced) st.clean = 0;
    }
  }

  // ---- pointing and keys ----

  function whoAt(ev) {
    const r = canvas.getBoundingClientRect();
    const x = ev.clientX - r.left;
    const y = ev.clientY - r.top;
    for (const who of [0, 1]) {
      const d = st.drawn[who];
      if (d && Math.abs(x - d.x) <= d.half * CAST[who].size && y >= d.top && y <= d.bottom) return who;
    }
    return -1;
  }
  canvas.addEventListener('click', (ev) => {
    if (st.show) return;
    const who = whoAt(ev);
    if (who >= 0) greet(who);
  });
  canvas.addEventListener('mousemove', (ev) => {
    canvas.style.cursor = !st.show && whoAt(ev) >= 0 ? 'pointer' : '';
  });
  canvas.addEventListener('keydown', (ev) => {
    if (st.show || (ev.key !== 'Enter' && ev.key !== ' ')) return;
    greet(st.hellos[0] ? 1 : 0);
    ev.preventDefault();
  });
  root.addEventListener('resize', () => { if (st.running) fit(); });

  root.__broxMascots = {
    ok: true,
    start,
    stop,
    fit,
    get clock() { return st.clock; },
    set clock(fn) { st.clock = typeof fn === 'function' ? fn : null; },
    tempo,
    tempoNow: () => st.tempoPer,
    music,
    seek(n) { st.seekOff = typeof n === 'number' && Number.isFinite(n) ? n : 0; },
    say(tiko, nuna) {
      if (typeof tiko === 'string' && tiko !== '') st.lines[0] = cut80(tiko);
      if (typeof nuna === 'string' && nuna !== '') st.lines[1] = cut80(nuna);
    },
    greet,
    react,
    mood,
    show,
    clean(on) { st.cleanOn = !!on; if (st.reduced) st.clean = on ? 1 : 0; },
    showing() {
      if (!st.show) return null;
      const sb = st.show.t0 === null ? st.show.from : (performance.now() - st.show.t0) / SHOW.beatMs;
      return Math.round(sb * 100) / 100;
    },
    isRunning: () => st.running,
    get override() { return st.override; },
    set override(b) { st.override = typeof b === 'number' && Number.isFinite(b) ? b : null; if (st.running) paint(performance.now()); },
    set,
    moves,
    draw: (b, now = performance.now()) => draw(b, now),
    pose: dancerPose,
    beats,
    slot,
    starts,
    total,
    // What the drawing holds now: for the wrapper and for checks of the moments.
    fx: () => ({ flash: st.flash, confetti: st.parts.filter((q) => q.kind === 'confetti').length,
      confettiBursts: st.confettiBursts || 0, jump: st.jump ? { by: st.jump.by, at: st.jump.at } : null,
      per: st.per, count: st.count, hellos: st.hellos.map((h) => h && { text: h.text, life: h.life }),
      notes: st.notes.length, reduced: st.reduced, still: STILL_BEAT, music: st.music }),
  };
})(typeof window !== 'undefined' ? window : globalThis);
