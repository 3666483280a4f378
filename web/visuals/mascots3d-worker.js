// The three-dimensional Tiko and Nuna, drawn in this worker on the canvas the page handed over.
// They dance the flat pair's routine (mascots.js, imported for its poses) on rounded shapes; the
// page talks to this worker only through the messages handled below (see mascots3d.js).
import * as THREE from '../three/three.module.js';
import './mascots.js';

const R = globalThis.__broxMascotsRoutine;
const BEAT = R.BEAT;
const SOFT = /swiftshader|llvmpipe|softpipe|software|basic render/i;
const LEVELS = [0.5, 0.75, 1]; // share of the pixel ratio drawn at each quality level
const SLOW_FPS = 8; // below this at the lowest level, three windows in a row: give up
const STILL_BEAT = 132.5;
const CAST = [
  { at: -0.32, size: 1, body: 0xffb86b, shade: 0xe9a25a, belly: 0xffd9ae, dog: true },
  { at: 0.32, size: 0.93, body: 0xb39dff, shade: 0x9a82e6, belly: 0xe6ddff, dog: false },
];

const s = {
  renderer: null, scene: null, camera: null, gl: null, dancers: [], lights: [], floor: null,
  w: 340, h: 212, dpr: 1, level: 2, calm: false, music: false, run: false, raf: 0,
  tempo: null, clock: null, bpm: null, dance: 'groove', pendingDance: null, cheer: null,
  count: 0, per: BEAT, last: null, moods: { dj: false, sing: false, speech: false }, boost: 1,
  acts: [], hellos: [null, null], frames: 0, windowAt: 0, slowWindows: 0, dead: false, lastB: 0,
};

const now = () => performance.timeOrigin + performance.now();
const say = (m) => postMessage(m);

function fail(why) {
  if (s.dead) return;
  s.dead = true;
  stopLoop();
  say({ t: 'fail', why: String(why) });
}

// ---- the scene ----

function mat(color) {
  return new THREE.MeshStandardMaterial({ color, roughness: 0.55, metalness: 0.05 });
}
function ball(r, color, sx = 1, sy = 1, sz = 1) {
  const m = new THREE.Mesh(new THREE.SphereGeometry(r, 20, 14), mat(color));
  m.scale.set(sx, sy, sz);
  return m;
}
function bone(len, r, color) {
  // a capsule hanging down from its pivot
  const g = new THREE.CapsuleGeometry(r, len - 2 * r, 4, 10);
  g.translate(0, -len / 2, 0);
  return new THREE.Mesh(g, mat(color));
}
function limb(parent, x, y, l1, l2, r, color) {
  const root = new THREE.Group();
  root.position.set(x, y, 0);
  const upper = bone(l1, r, color);
  const joint = new THREE.Group();
  joint.position.y = -l1;
  const lower = bone(l2, r, color);
  joint.add(lower);
  upper.add(joint);
  root.add(upper);
  parent.add(root);
  return { root, upper, joint, lower };
}

function makeDancer(c) {
  const g = new THREE.Group();
  const hips = new THREE.Group();
  g.add(hips);
  const body = new THREE.Group();
  hips.add(body);
  body.add(ball(26, c.body, 1, 1.07, 0.9).translateY(24));
  body.add(ball(16, c.belly, 1, 1.05, 0.5).translateY(18).translateZ(15));
  const head = new THREE.Group();
  head.position.y = 58;
  body.add(head);
  head.add(ball(23, c.body, 1, 0.95, 0.95).translateY(6));
  head.add(ball(11, c.belly, 1.1, 0.7, 0.6).translateY(-2).translateZ(16));
  for (const side of [-1, 1]) {
    head.add(ball(3, 0x1b1b24).translateX(side * 9).translateY(8).translateZ(20));
    if (c.dog) {
      const ear = ball(8, c.shade, 1, 1.9, 0.5);
      ear.position.set(side * 20, 8, 0);
      ear.rotation.z = side * 0.35;
      head.add(ear);
    } else {
      const ear = new THREE.Mesh(new THREE.ConeGeometry(8, 18, 10), mat(c.shade));
      ear.position.set(side * 14, 30, 0);
      ear.rotation.z = -side * 0.3;
      head.add(ear);
    }
  }
  head.add(ball(3.5, 0x1b1b24).translateY(0).translateZ(23));
  const phones = new THREE.Mesh(new THREE.TorusGeometry(25, 2.5, 8, 24, Math.PI), mat(0x2b2b38));
  phones.position.y = 6;
  phones.visible = false;
  head.add(phones);
  const arms = [-1, 1].map((side) => limb(body, side * R.SHOULDER[0], -R.SHOULDER[1], R.ARM, R.ARM, 4.5, c.body));
  const legs = [-1, 1].map((side) => limb(hips, side * R.HIP_W, 0, R.LEG, R.LEG, 5, c.shade));
  const tail = bone(c.dog ? 22 : 30, c.dog ? 3.5 : 2.5, c.shade);
  tail.position.set(0, 8, -20);
  hips.add(tail);
  g.scale.setScalar(c.size);
  g.position.x = c.at * 340;
  return { g, hips, body, head, arms, legs, tail, phones, c };
}

function build(canvas, w, h, dpr) {
  s.renderer = new THREE.WebGLRenderer({ canvas, antialias: true, alpha: true, powerPreference: 'low-power' });
  s.gl = s.renderer.getContext();
  s.scene = new THREE.Scene();
  s.camera = new THREE.PerspectiveCamera(30, w / h, 10, 2000);
  s.camera.position.set(0, 90, 520);
  s.camera.lookAt(0, 62, 0);
  s.scene.add(new THREE.HemisphereLight(0xfff3e0, 0x2b2140, 1.6));
  const key = new THREE.DirectionalLight(0xffffff, 1.6);
  key.position.set(120, 300, 260);
  s.scene.add(key);
  for (const [x, color] of [[-200, 0xff7eb6], [200, 0x6b8cff]]) {
    const l = new THREE.PointLight(color, 0, 600, 1.2);
    l.position.set(x, 140, 120);
    s.scene.add(l);
    s.lights.push(l);
  }
  s.floor = new THREE.Mesh(new THREE.CylinderGeometry(210, 210, 6, 48), mat(0x2b2140));
  s.floor.position.y = -3;
  s.scene.add(s.floor);
  s.dancers = CAST.map(makeDancer);
  for (const d of s.dancers) s.scene.add(d.g);
  resize(w, h, dpr);
}

function resize(w, h, dpr) {
  if (!(w >= 2 && h >= 2)) return;
  s.w = w;
  s.h = h;
  s.dpr = Math.min(2, dpr || 1);
  s.renderer.setPixelRatio(s.dpr * LEVELS[s.level]);
  s.renderer.setSize(w, h, false);
  s.camera.aspect = w / h;
  s.camera.updateProjectionMatrix();
}

// ---- the beat ----

function beatNow(t) {
  let dt = s.last === null ? 0 : t - s.last;
  if (!(dt >= 0 && dt <= 250)) dt = 16.7;
  s.last = t;
  const target = s.tempo ? s.tempo.per : BEAT;
  s.per += (target - s.per) * Math.min(1, dt / 600);
  s.count += dt / s.per;
  if (s.tempo) {
    let e = R.frac(s.count) - R.frac((t - s.tempo.T) / s.tempo.per);
    if (e > 0.5) e -= 1;
    else if (e <= -0.5) e += 1;
    s.count -= e * Math.min(1, dt / 400);
  } else if (s.clock) {
    const abs = s.clock.u + (t - s.clock.T) / BEAT;
    if (Math.abs(s.count - abs) > 0.5) s.count = abs;
    else s.count -= (s.count - abs) * Math.min(1, dt / 400);
  }
  return s.count;
}

// The dance by the heard tempo: a ballad below 88 BPM, the fast dance from 126, the routine
// between, with 3 BPM of hysteresis; changes wait for the start of a bar.
function danceFor(bpm, cur) {
  if (!(bpm > 0)) return 'groove';
  if (cur === 'ballad') return bpm >= 91 ? (bpm >= 126 ? 'fast' : 'groove') : 'ballad';
  if (cur === 'fast') return bpm < 123 ? (bpm < 88 ? 'ballad' : 'groove') : 'fast';
  return bpm < 85 ? 'ballad' : bpm >= 129 ? 'fast' : 'groove';
}

const FAST = ['kickline', 'floss', 'runningman', 'floss'];
function dancePose(who, b, t) {
  if (s.calm) return R.dancerPose(who, STILL_BEAT);
  if (!s.music || s.moods.speech) {
    // idle calmly: a slow breath, no routine
    return R.pose({ y: 1.5 * Math.sin(t / 900 + who), hr: 4 * Math.sin(t / 1700 + who), la: 16, ra: 16 });
  }
  const bar = Math.floor(b / 4);
  const cheering = s.cheer && b >= s.cheer.from && b < s.cheer.from + 8;
  const style = cheering ? 'fast' : s.dance;
  if (style === 'ballad') {
    const p = R.pose(R.moves.groove(b / 2));
    return R.mix(R.pose({}), who ? R.mirror(p) : p, 0.55);
  }
  if (style === 'fast') {
    const m = FAST[((Math.floor(bar / 2) % FAST.length) + FAST.length) % FAST.length];
    const p = R.pose(R.moves[m](b));
    return who && m !== 'runningman' ? R.mirror(p) : p;
  }
  return R.dancerPose(who, b);
}

// Acts layered over the dance: hello (a wave), tada (a star jump), wave, clap, show (the opening).
function actPose(who, p, t) {
  let q = p;
  for (const a of s.acts) {
    if (a.who !== 2 && a.who !== who) continue;
    const k = (t - a.at - (who === 1 ? a.lag * 1000 : 0)) / a.per;
    if (k < 0 || k > a.beats) continue;
    const wgt = R.smooth(0, 0.4, k) * (1 - R.smooth(a.beats - 0.5, a.beats, k));
    let o;
    if (a.kind === 'tada') o = { y: 26 * R.bump(k, 0.2, 1.2), la: 165, ra: 165, le: 0, re: 0, lx: 12, rx: 12, mouth: 1 };
    else if (a.kind === 'clap') {
      const gap = 4 + 10 * Math.abs(Math.sin(Math.PI * k * 2));
      o = {};
      [o.la, o.le] = R.reach(-(-gap / 2 + R.SHOULDER[0]), -40 - R.SHOULDER[1], R.ARM, R.ARM);
      [o.ra, o.re] = R.reach(gap / 2 - R.SHOULDER[0], -40 - R.SHOULDER[1], R.ARM, R.ARM);
    } else if (a.kind === 'show') {
      o = { y: 30 * R.bump(k, 4.4, 5.4) - 10 * R.bump(k, 3.4, 4.5), la: 14 + 150 * R.bump(k, 4.4, 6.8), ra: 14 + 150 * R.bump(k, 4.4, 6.8) };
    } else {
      o = { ra: 160 + 18 * Math.sin(Math.PI * k * 2), re: 20 + 25 * Math.sin(Math.PI * k * 2), mouth: 0.8 };
    }
    const full = Object.fromEntries(R.KEYS.map((key, i) => [key, q[i]]));
    const target = R.pose({ ...full, ...o });
    q = R.mix(q, who === 1 && a.kind !== 'clap' && a.kind !== 'tada' ? mirrorArms(target, q) : target, wgt);
  }
  return q;
}
function mirrorArms(target, base) {
  // Nuna waves with her other paw, towards Tiko
  const t = target.slice();
  const ra = R.KEYS.indexOf('ra');
  const la = R.KEYS.indexOf('la');
  const re = R.KEYS.indexOf('re');
  const le = R.KEYS.indexOf('le');
  [t[la], t[le], t[ra], t[re]] = [target[ra], target[re], base[ra], base[re]];
  return t;
}

function apply(d, p, t) {
  const v = (k) => p[R.KEYS.indexOf(k)];
  const rad = Math.PI / 180;
  const lift = Math.max(0, R.HIP_H + v('y') - (2 * R.LEG - 0.5));
  d.hips.position.set(v('x') + v('hip'), R.HIP_H + v('y'), 0);
  d.hips.rotation.set(0, Math.acos(R.clamp(v('face'), -1, 1)), -(v('lean') + v('roll')) * rad);
  d.body.scale.set(v('sx'), v('sy'), (v('sx') + v('sy')) / 2);
  d.head.position.x = v('hx');
  d.head.position.y = 58 + v('hy');
  d.head.rotation.z = -v('hr') * rad;
  d.phones.visible = s.moods.dj && !s.moods.sing;
  [[v('la'), v('le')], [v('ra'), v('re')]].forEach(([a, e], i) => {
    const side = i ? 1 : -1;
    d.arms[i].upper.rotation.z = side * a * rad;
    d.arms[i].joint.rotation.z = -side * e * rad;
  });
  [[v('lx'), v('ly')], [v('rx'), v('ry')]].forEach(([fx, fy], i) => {
    const side = i ? 1 : -1;
    const hx = side * R.HIP_W;
    const footX = side * (7 + fx) - v('hip');
    const [a1, bend] = R.reach(side * (footX - hx), R.HIP_H + v('y') - fy - lift, R.LEG, R.LEG);
    d.legs[i].upper.rotation.z = side * a1 * rad;
    d.legs[i].joint.rotation.z = -side * bend * rad;
  });
  d.tail.rotation.z = Math.sin(t / (d.c.dog ? 110 : 220)) * 0.5 + v('tail') * 0.3;
}

// ---- the loop ----

function frame() {
  s.raf = 0;
  if (!s.run || s.dead) return;
  const t = now();
  const b = beatNow(t);
  // the dance changes only at the start of a bar
  const want = danceFor(s.bpm, s.dance);
  if (want !== s.dance && Math.floor(b / 4) !== Math.floor(s.lastB / 4)) s.dance = want;
  if (s.cheer && s.cheer.from === null) {
    const next = (Math.floor(b / 4) + 1) * 4;
    if ((next - b) * s.per > 4000 || t - s.cheer.at > 4000) s.cheer = null;
    else s.cheer.from = next;
  }
  if (s.cheer && s.cheer.from !== null && b >= s.cheer.from + 8) s.cheer = null;
  s.lastB = b;
  s.acts = s.acts.filter((a) => (t - a.at) / a.per <= a.beats + 1);
  const pulse = Math.pow(1 - R.frac(b), 2);
  for (const [i, l] of s.lights.entries()) l.intensity = (s.music ? 0.6 + 1.6 * pulse : 0.3) * s.boost * (i === Math.floor(b / 4) % 2 ? 1.3 : 0.8);
  for (const [who, d] of s.dancers.entries()) apply(d, actPose(who, dancePose(who, b, t), t), t);
  s.renderer.render(s.scene, s.camera);
  measureSpeed(t);
  loop();
}
function loop() {
  if (s.raf || !s.run || s.dead) return;
  if (s.calm && !s.acts.length) {
    // a still picture: one frame, then nothing until something moves
    s.raf = setTimeout(() => { s.raf = 0; if (s.acts.length) frame(); }, 250);
    return;
  }
  s.raf = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(frame) : setTimeout(frame, 16);
}
function stopLoop() {
  if (!s.raf) return;
  if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(s.raf);
  clearTimeout(s.raf);
  s.raf = 0;
}

function measureSpeed(t) {
  s.frames++;
  if (!s.windowAt) s.windowAt = t;
  const span = t - s.windowAt;
  if (span < 2000) return;
  const fps = Math.round((s.frames * 1000) / span);
  s.frames = 0;
  s.windowAt = t;
  if (s.calm) return;
  if (fps < 24 && s.level > 0) {
    s.level--;
    resize(s.w, s.h, s.dpr);
    say({ t: 'q', level: s.level });
  } else if (fps < SLOW_FPS) {
    if (++s.slowWindows >= 3) {
      s.dead = true;
      stopLoop();
      say({ t: 'slow', fps });
    }
  } else {
    s.slowWindows = 0;
  }
}

// Where a dancer's head stands in the box, in CSS pixels.
function headAt(who) {
  const v = new THREE.Vector3();
  s.dancers[who].head.getWorldPosition(v);
  v.y += 34;
  v.project(s.camera);
  return { x: Math.round(((v.x + 1) / 2) * s.w), y: Math.round(((1 - v.y) / 2) * s.h) };
}
function whoAt(x, y) {
  for (const who of [0, 1]) {
    const d = s.dancers[who];
    const top = new THREE.Vector3();
    d.head.getWorldPosition(top);
    top.y += 34;
    const foot = d.g.position.clone();
    foot.y -= 8;
    const a = top.project(s.camera);
    const f = foot.project(s.camera);
    const cx = ((a.x + 1) / 2) * s.w;
    const half = (52 * d.c.size * s.h) / 212 / 1.3;
    if (Math.abs(x - cx) <= half && y >= ((1 - a.y) / 2) * s.h && y <= ((1 - f.y) / 2) * s.h) return who;
  }
  return -1;
}

function bubbleFor(who, act, beats, per) {
  const h = headAt(who);
  say({ t: 'bubble', who, x: h.x, y: h.y, act, beats, per });
}

function addAct(kind, who, lag, beats, per) {
  s.acts.push({ kind, who, lag: lag || 0, beats, per, at: now() });
  if (s.run && !s.raf) frame();
}

// ---- messages from the page ----

function init(m) {
  s.calm = !!m.calm;
  s.music = !!m.music;
  if (m.tempo && m.tempo.per > 0) s.tempo = { per: m.tempo.per, T: m.tempo.T };
  if (m.clock && typeof m.clock.u === 'number') s.clock = { u: m.clock.u, T: m.clock.T };
  s.bpm = typeof m.bpm === 'number' ? m.bpm : null;
  const started = performance.now();
  try {
    build(m.canvas, m.w, m.h, m.dpr);
  } catch (e) {
    fail('no WebGL here: ' + (e && e.message));
    return;
  }
  let renderer = '';
  try {
    const info = s.gl.getExtension('WEBGL_debug_renderer_info');
    renderer = String(s.gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : s.gl.RENDERER) || '');
  } catch (e) {
    renderer = '';
  }
  const soft = SOFT.test(renderer);
  if (soft && m.allowSoft !== true) {
    s.dead = true;
    say({ t: 'soft', renderer: renderer.slice(0, 120) });
    return;
  }
  m.canvas.addEventListener('webglcontextlost', (e) => {
    e.preventDefault();
    if (s.dead) return;
    s.dead = true;
    stopLoop();
    say({ t: 'lost' });
  });
  if (soft) s.level = 0;
  resize(m.w, m.h, m.dpr);
  apply(s.dancers[0], dancePose(0, 0, now()), now());
  apply(s.dancers[1], dancePose(1, 0, now()), now());
  s.renderer.render(s.scene, s.camera);
  say({ t: 'ready', level: s.level, soft, firstMs: Math.round(performance.now() - started), renderer: renderer.slice(0, 120) });
}

const handlers = {
  init,
  run(m) { s.run = !!m.on; s.last = null; if (s.run) frame(); else stopLoop(); },
  size(m) { if (s.renderer) resize(m.w, m.h, m.dpr); },
  clock(m) { s.clock = typeof m.u === 'number' && Number.isFinite(m.u) ? { u: m.u, T: m.T } : null; },
  tempo(m) { s.tempo = m.per > 0 && Number.isFinite(m.T) && m.T !== 0 ? { per: m.per, T: m.T } : null; },
  bpm(m) { s.bpm = typeof m.bpm === 'number' ? m.bpm : null; },
  music(m) { s.music = !!m.on; },
  cheer(m) { s.cheer = { at: typeof m.T === 'number' ? m.T : now(), from: null }; },
  mood(m) { s.moods = { dj: !!m.dj, sing: !!m.sing, speech: !!m.speech }; },
  hello(m) {
    const who = m.who === 1 ? 1 : 0;
    addAct('hello', who, 0, 4.2, s.per);
    bubbleFor(who, 'hello', 4.4, s.per);
  },
  act(m) {
    const who = m.who === 0 || m.who === 1 ? m.who : 2;
    const kind = ['tada', 'wave', 'clap', 'show'].includes(m.kind) ? m.kind : 'wave';
    const per = kind === 'show' ? 450 : s.per;
    const beats = kind === 'show' ? 8 : kind === 'tada' ? 1.6 : 3;
    addAct(kind, who, m.lag, beats, per);
    if (m.say) {
      for (const w of who === 2 ? [0, 1] : [who]) {
        const lag = w === 1 ? (m.lag || 0) * 1000 : 0;
        const go = () => bubbleFor(w, kind, kind === 'show' ? 4.15 - (w ? 1.75 : 1.45) : 4.4, per);
        if (kind === 'show') setTimeout(go, (w ? 1.75 : 1.45) * per);
        else if (lag > 0) setTimeout(go, lag);
        else go();
      }
    }
    if (kind === 'show') setTimeout(() => say({ t: 'show', at: 'land' }), 5.4 * per);
  },
  hit(m) { say({ t: 'hit', id: m.id, who: s.dancers.length ? whoAt(Number(m.x), Number(m.y)) : -1 }); },
  boost(m) { s.boost = typeof m.k === 'number' && m.k > 0 ? m.k : 1; },
  calm(m) { s.calm = !!m.on; stopLoop(); if (s.run) frame(); },
};

self.onmessage = (e) => {
  const m = e.data;
  if (!m || typeof m !== 'object' || s.dead && m.t !== 'hit') return;
  const fn = handlers[m.t];
  if (!fn) return;
  try {
    fn(m);
  } catch (err) {
    fail(m.t + ': ' + (err && err.message));
  }
};
