// The page engine loaded as the stage page loads it (a plain script that sets one global), inside
// node, with hand-driven clocks and timers, a page that records every operation and a listener
// that records every event.

import { readFileSync } from 'node:fs';
import { runInNewContext } from 'node:vm';
import { join } from 'node:path';
import { WEB } from '../harness.mjs';

// The stage page's own order, read from its script tags: the engine's pieces (the pure ones from
// songstart.js on; those before it need a page), then the engine.
export function engineScripts() {
  const tags = [...readFileSync(join(WEB, 'player.html'), 'utf8').matchAll(/<script src="([^"]+)"><\/script>/g)];
  const files = tags.map((m) => m[1]);
  return files.slice(files.indexOf('stage/songstart.js'), files.indexOf('stage/engine.js') + 1);
}

export function loadEngine() {
  const ctx = {};
  for (const file of engineScripts()) {
    runInNewContext(readFileSync(join(WEB, file), 'utf8'), ctx, { filename: file });
  }
  return ctx.Palimbrosa;
}

export const P = loadEngine();

// The song every world plays unless a test names another, and the player's state codes.
export const VID = 'dQw4w9WgXcQ';
// An open film: it plays on the page's video element.
export const FILM = 'u:noise.webm';
export const PLAYING = 1;
export const PAUSED = 2;
export const BUFFERING = 3;

// Timers that run only when the test moves the clock.
export class ManualTimers {
  constructor(clock) {
    this.clock = clock;
    this.list = [];
    this.nextId = 1;
  }
  setTimeout = (fn, ms) => {
    const id = this.nextId++;
    this.list.push({ id, at: this.clock.t + Math.max(0, ms), fn });
    return id;
  };
  clearTimeout = (id) => {
    this.list = this.list.filter((t) => t.id !== id);
  };
  // Moves the clock by ms, running each timer at its own instant.
  advance(ms) {
    const end = this.clock.t + ms;
    for (;;) {
      const due = this.list.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      this.list = this.list.filter((t) => t !== due);
      this.clock.t = Math.max(this.clock.t, due.at);
      due.fn();
    }
    this.clock.t = end;
  }
}

const PAGE_OPS = ['loadVideo', 'cueVideo', 'play', 'pause', 'seekTo', 'seekNew', 'fadeSeek', 'rateNudge', 'muteP',
  'unmuteP', 'quietP', 'stopStream', 'easeQuality', 'setDuck', 'shieldLift'];

// An engine on a page clock of 200000 ms and a party clock `hostAhead` ms ahead of it. `ready`:
// the page said ready; `clockReady`: the party clock is the page's.
export function world({ hostAhead = 5000000, ready = true, clockReady = true, opts = {} } = {}) {
  const clock = { t: 200000 };
  const timers = new ManualTimers(clock);
  const ops = [];
  const events = [];
  const page = {};
  for (const name of PAGE_OPS) page[name] = (...args) => ops.push([name, ...args]);
  const listener = new Proxy({}, { get: (_, name) => (...args) => events.push([name, ...args]) });
  const w = {
    clock,
    timers,
    ops,
    events,
    clockIsReady: clockReady,
    host: () => clock.t + hostAhead,
    engine: null,
    lines: () => events.filter((e) => e[0] === 'onDebugStatus').map((e) => e[1]),
    named: (name) => ops.filter((o) => o[0] === name),
    told: (name) => events.filter((e) => e[0] === name),
    clear: () => {
      ops.length = 0;
      events.length = 0;
    },
    advance: (ms) => timers.advance(ms),
  };
  w.engine = P.create({
    page,
    listener,
    hostNowMs: () => clock.t + hostAhead,
    nowMs: () => clock.t,
    clockReady: () => w.clockIsReady,
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    ...opts,
  });
  if (ready) w.engine.onReady();
  w.clear();
  return w;
}

// The ticks run on their own timers: the instants the engine ticked at, from now on.
export function tickTimes(w) {
  const e = w.engine;
  const times = [];
  const tick = e.tick.bind(e);
  e.tick = () => {
    times.push(w.clock.t);
    tick();
  };
  return times;
}

// Makes the page's recorded operation `name` also do `act` with its arguments (a scripted player).
export function alsoOn(page, name, act) {
  const record = page[name];
  page[name] = (...args) => {
    record(...args);
    act(...args);
  };
}

// A party state on the world's party clock: `at` ms from the party's now.
export function song(w, { id = VID, pos = 0, at = 0, seq = 1, playing = true, ...more } = {}) {
  return { source: 'yt', videoId: id, title: 'Song', playing, posMs: pos, anchorMs: w.host() + at, seq, ...more };
}
