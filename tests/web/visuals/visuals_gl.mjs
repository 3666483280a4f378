// Chromium with WebGL drawn by SwiftShader (no GPU on the test machines), and a bare page that has
// the visuals' scripts loaded, for the visuals' own tests.
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { join } from 'node:path';
import { chromiumPath, FEATURES_OFF, FIXTURES, serve } from '../harness.mjs';

export const VISUALS_SCRIPTS = ['visuals/visuals_plan.js', 'visuals/visuals_looks.js', 'visuals/visuals_show.js', 'visuals/visuals.js'];

export function launchGL() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: ['--headless=new', '--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
      '--ignore-gpu-blocklist', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', FEATURES_OFF],
  });
}

// One server and one SwiftShader browser for the calling file. bare(opts) opens a page of the
// given size holding a stage element (#stage) with the scripts loaded; `before` runs first.
export function glSuite() {
  let server;
  let browser;
  before(async () => {
    server = await serve({ '/visuals_bare.html': join(FIXTURES, 'visuals_bare.html') });
    browser = await launchGL();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    async bare({ width = 640, height = 360, before: pre, scripts = VISUALS_SCRIPTS } = {}) {
      const context = await browser.newContext({ viewport: { width, height } });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e));
      if (pre) await page.addInitScript(pre);
      await page.goto(server.url + '/visuals_bare.html');
      for (const s of scripts) await page.addScriptTag({ url: server.url + '/' + s });
      return { page, errors, close: () => context.close() };
    },
  };
}

// Puts a fake clock under the visuals (time, animation frames at a chosen rate, timers) and
// records every draw: the look whose program drew and the brightness it was given. In the page:
// __vis.run(ms, hz) moves time on; __vis.draws holds {at, look, fade}; __vis.start(opts) starts
// the visuals in #stage with the page-side options (nowMs defaults to the fake clock + `clock0`).
export function installDriver(page) {
  return page.evaluate(() => {
    const V = window.BroxVisuals;
    const d = {
      now: 1000, hz: 60, frames: [], timers: [], draws: [], nextId: 1, clock0: 2 ** 30, clockShift: 0,
      events: [],
    };
    V.seams.now = () => d.now;
    V.seams.frame = (fn) => {
      const id = d.nextId++;
      d.frames.push({ id, fn });
      return id;
    };
    V.seams.cancelFrame = (id) => { d.frames = d.frames.filter((f) => f.id !== id); };
    V.seams.after = (fn, ms) => {
      const id = d.nextId++;
      d.timers.push({ id, fn, at: d.now + ms });
      return id;
    };
    V.seams.cancelAfter = (id) => { d.timers = d.timers.filter((t) => t.id !== id); };
    // Moves time on by `ms` in display frames of `hz`, firing due timers first.
    d.run = (ms, hz = d.hz) => {
      const end = d.now + ms;
      const step = 1000 / hz;
      while (d.now + step <= end + 1e-9) {
        d.now += step;
        for (const t of d.timers.filter((t) => t.at <= d.now)) {
          d.timers = d.timers.filter((x) => x !== t);
          t.fn();
        }
        const due = d.frames;
        d.frames = [];
        for (const f of due) f.fn(d.now);
      }
      d.now = end;
    };
    d.last = () => d.draws[d.draws.length - 1];
    d.start = (opts = {}) => {
      d.vis = V.start(document.getElementById('stage'), {
        nowMs: () => d.clock0 + d.now + d.clockShift,
        onFailed: (why) => d.events.push(['failed', why]),
        onPicked: (look) => d.events.push(['picked', look]),
        onExit: () => d.events.push(['exit']),
        onShow: (o) => d.events.push(['show', o.look, o.seg, o.bars]),
        onNote: (line) => d.events.push(['note', line]),
        ...opts,
      });
      return d.vis;
    };

    const looks = V.Shaders.looks;
    const G = WebGLRenderingContext.prototype;
    const wrap = (name, fn) => {
      const orig = G[name];
      G[name] = function wrapped(...args) {
        return fn.call(this, orig, ...args);
      };
    };
    wrap('shaderSource', function (orig, sh, src) {
      sh.__look = looks.indexOf(src);
      return orig.call(this, sh, src);
    });
    wrap('attachShader', function (orig, prog, sh) {
      if (sh.__look >= 0) prog.__look = sh.__look;
      return orig.call(this, prog, sh);
    });
    wrap('useProgram', function (orig, prog) {
      this.__look = prog ? prog.__look : -1;
      return orig.call(this, prog);
    });
    wrap('getUniformLocation', function (orig, prog, name) {
      const loc = orig.call(this, prog, name);
      if (loc) loc.__name = name;
      return loc;
    });
    wrap('uniform1f', function (orig, loc, v) {
      if (loc && loc.__name === 'u_fade') this.__fade = v;
      return orig.call(this, loc, v);
    });
    wrap('drawArrays', function (orig, ...args) {
      d.draws.push({ at: d.now, look: this.__look, fade: this.__fade });
      return orig.apply(this, args);
    });
    // The GPU's parallel compile, faked: this PC's looks stay "compiling" while __vis.compiling.
    d.compiling = false;
    const COMPLETION = 0x91b1;
    wrap('getExtension', function (orig, name) {
      if (name === 'KHR_parallel_shader_compile' && d.fakeParallel) return { COMPLETION_STATUS_KHR: COMPLETION };
      return orig.call(this, name);
    });
    wrap('getProgramParameter', function (orig, prog, pname) {
      if (pname === COMPLETION) return !d.compiling;
      return orig.call(this, prog, pname);
    });
    window.__vis = d;
  });
}
