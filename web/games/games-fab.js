// The games button's pixels, drawn in a worker of the page on the canvas games.js hands over.
// A frame drawn here goes to the compositor on its own; drawn in the page, each one cost the page
// a whole frame (style, paint, commit) thirty times a second while the rings turn.
// Messages: {canvas} once, then the button's look: {shown, sig, open, calm, pressed} and the
// ages (ms) of its pop, ping and press, which this worker turns into times on its own clock.

'use strict';

const FAB = 64;
const CANVAS = 96;
const POP_MS = 420;
const PING_MS = 4200;
const RING_MS = 1500;
const PRESS_MS = 120;
// The rings' step while only they turn: each step is a whole frame for the compositor, which on a
// PC without a usable graphics driver composites the window in software; at 33 ms this device's
// move alone took an eighth of a core. Ten steps a second still turn them smoothly.
const RINGS_MS = 100;
const LOOKS = [['#FFB35C', '#FF6F91'], ['#8C7BFF', '#4F7CFF'], ['#5CE6B0', '#22B89A'], ['#FF5FA8', '#FF8A5C']];

let canvas = null;
let look = null;
let at = { pop: -1e9, ping: -1e9, press: -1e9 };
let frame = 0;
let iv = 0;
const nextFrame = typeof requestAnimationFrame === 'function' ? (f) => requestAnimationFrame(f) : (f) => setTimeout(f, 16);

onmessage = (e) => {
  const m = e.data || {};
  if (m.canvas) canvas = m.canvas;
  else {
    const now = performance.now();
    look = m;
    at = { pop: now - m.pop, ping: now - m.ping, press: now - m.press };
  }
  run();
};

// Every frame while something moves, 100 ms steps while only the rings turn, else one drawing.
function run() {
  if (!canvas || !look) return;
  const now = performance.now();
  const calm = !!look.calm;
  let mode = 'idle';
  if (!look.shown) mode = 'off';
  else if (!calm && (now - at.pop < POP_MS || now - at.ping < PING_MS || now - at.press < PRESS_MS)) mode = 'frames';
  else if (!calm && (look.sig === 2 || look.sig === 3)) mode = 'rings';
  if (mode !== 'rings' && iv) {
    clearInterval(iv);
    iv = 0;
  }
  if (mode === 'rings' && !iv) iv = setInterval(() => { draw(performance.now()); run(); }, RINGS_MS);
  if (mode === 'frames' && !frame) {
    frame = 1;
    nextFrame(() => {
      frame = 0;
      draw(performance.now());
      run();
    });
  }
  if (mode === 'idle') draw(now);
}

function ringColor(now) {
  if (look.sig === 3) return '#FF5FA8';
  if (now - at.ping < PING_MS) return '#FFB35C';
  if (look.sig === 2) return '#5CE6B0';
  return '';
}

function draw(now) {
  const c = canvas.getContext('2d');
  if (!c) return;
  const calm = !!look.calm;
  c.clearRect(0, 0, CANVAS, CANVAS);
  const cx = CANVAS / 2;
  let cy = CANVAS / 2;
  let scale = 1;
  if (!calm) {
    const u = (now - at.pop) / POP_MS;
    if (u < 1) {
      const k = 2.2;
      const v = u - 1;
      scale = Math.max(0, v * v * ((k + 1) * v + k) + 1);
    }
    const pu = (now - at.ping) / PING_MS;
    if (pu >= 0 && pu < 1) cy -= 7 * (1 - pu) * Math.abs(Math.sin(pu * Math.PI * 6));
    if (look.sig === 2) scale *= 1 + 0.04 * Math.sin((2 * Math.PI * now) / 1300);
  }
  const pu = Math.min(1, Math.max(0, (now - at.press) / PRESS_MS));
  const pressK = look.pressed ? pu : 1 - pu;
  scale *= 1 - 0.08 * pressK;
  const r = (FAB / 2) * scale;
  const ring = calm ? '' : ringColor(now);
  if (ring) {
    for (const phase of [0, 0.5]) {
      const t = (((now / RING_MS) + phase) % 1 + 1) % 1;
      c.beginPath();
      c.arc(cx, cy, r + t * 15, 0, Math.PI * 2);
      c.strokeStyle = ring;
      c.globalAlpha = 1 - t;
      c.lineWidth = 2.5;
      c.stroke();
    }
    c.globalAlpha = 1;
  }
  const size = CANVAS * scale;
  c.drawImage(face(), cx - size / 2, cy - size / 2, size, size);
}

// The disc with its glow, dice and foot bar, drawn once per look: the rings' frames only place it.
const faceCache = { key: '', canvas: null };
function face() {
  const key = look.sig + '|' + !!look.open;
  if (faceCache.key === key && faceCache.canvas) return faceCache.canvas;
  const canvasEl = new OffscreenCanvas(CANVAS, CANVAS);
  const c = canvasEl.getContext('2d');
  const cx = CANVAS / 2;
  const cy = CANVAS / 2;
  const r = FAB / 2;
  const colors = LOOKS[look.sig] || LOOKS[0];
  c.clearRect(0, 0, CANVAS, CANVAS);
  const grad = c.createLinearGradient(cx - r, cy - r, cx + r, cy + r);
  grad.addColorStop(0, colors[0]);
  grad.addColorStop(1, colors[1]);
  c.save();
  c.shadowColor = colors[0];
  c.shadowBlur = 12;
  c.beginPath();
  c.arc(cx, cy, r - 2, 0, Math.PI * 2);
  c.fillStyle = grad;
  c.fill();
  c.restore();
  if (look.sig === 2) {
    c.beginPath();
    c.arc(cx, cy, r - 3, 0, Math.PI * 2);
    c.strokeStyle = '#CFFFEF';
    c.lineWidth = 2;
    c.stroke();
  }
  die(c, cx - 6, cy - 5, 17, -0.25, '#D9CCFF', 3);
  die(c, cx + 5, cy + 3, 19, 0.2, '#FFFFFF', 5);
  if (look.open) {
    c.fillStyle = '#FFFFFF';
    c.fillRect(cx - 9, cy + r - 7, 18, 3);
  }
  faceCache.key = key;
  if (faceCache.canvas && faceCache.canvas.close) faceCache.canvas.close();
  faceCache.canvas = canvasEl.transferToImageBitmap();
  return faceCache.canvas;
}

function die(c, x, y, s, turn, color, n) {
  c.save();
  c.translate(x, y);
  c.rotate(turn);
  c.fillStyle = color;
  c.beginPath();
  if (c.roundRect) c.roundRect(-s / 2, -s / 2, s, s, s * 0.22);
  else c.rect(-s / 2, -s / 2, s, s);
  c.fill();
  c.fillStyle = '#2A2140';
  const spots = n === 3 ? [[-1, -1], [0, 0], [1, 1]] : [[-1, -1], [1, -1], [0, 0], [-1, 1], [1, 1]];
  for (const [a, d] of spots) {
    c.beginPath();
    c.arc(a * s * 0.27, d * s * 0.27, s * 0.09, 0, Math.PI * 2);
    c.fill();
  }
  c.restore();
}
