// The console's page tests' common ground: the main page with a scripted console window
// (fixtures/djc-page.js) and, unless a test asks for the real one or none, the recording stand-in
// of the sound engine (fixtures/djengine-rec.js), opened in a party on the stopped clock.
import { readFileSync } from 'node:fs';
import { FIXTURES, INIT, pageSuite, party } from '../harness.mjs';

const WINDOW = readFileSync(FIXTURES + 'djc-page.js', 'utf8');
// No engine at all: the script that would make one finds its name taken.
const NO_ENGINE = 'Object.defineProperty(window, "BroxDJE", { get: () => undefined, set: () => {} });';

export const STAND_IN = { '/dj/djengine.js': FIXTURES + 'djengine-rec.js' };

// The host time in the scripted window when a test's page is set up; the stopped clock moves it
// only when the test runs it.
export const HOST0 = 100000;

// The console's tour counts as seen unless a test asks for a first visit.
const TOUR_SEEN = 'try { localStorage.setItem("djc_tour", "1"); } catch (e) {}';

// `setup` is merged into window.__fc before anything is opened; `engine` false takes the engine
// away; `before` runs ahead of the page's scripts; `tour` true leaves the console's tour unseen.
export function consoleSuite(overrides = STAND_IN) {
  const suite = pageSuite(overrides);
  return {
    async page(setup = {}, { engine = true, partyOver = {}, view, clock = true, before = '', tour = false } = {}) {
      const p = await suite.open({ clock, before: WINDOW + (engine ? '' : NO_ENGINE) + (tour ? '' : TOUR_SEEN) + before });
      if (view) await p.page.setViewportSize(view);
      await p.page.evaluate(([o, h0]) => Object.assign(window.__fc, { clockOff: h0 - performance.now() }, o), [setup, HOST0]);
      for (const msg of [INIT, party(partyOver)]) await p.rx(msg);
      await p.clearSent();
      Object.assign(p, helpers(p));
      return p;
    },
  };
}

function helpers(p) {
  const ev = (fn, arg) => p.page.evaluate(fn, arg);
  return {
    openConsole: () => ev(() => window.BroxDJC.open()),
    fc: (o) => ev((x) => Object.assign(window.__fc, x), o),
    sentDjc: (name) => ev((n) => window.__fc.sent.filter((m) => !n || m.m === n), name),
    logs: () => ev(() => window.__fc.logs),
    engCalls: (name) => ev((n) => window.__eng.named(n), name),
    snap: (o) => ev((x) => {
      Object.assign(window.__eng.snap, x);
      window.__eng.push();
    }, o),
    deckEntry: (i, o) => ev(([k, x]) => {
      window.__eng.snap.decks[k] = Object.assign({}, window.__eng.snap.decks[k], x);
      window.__eng.push();
    }, [i, o]),
    emit: (e) => ev((x) => window.__eng.emit(x), e),
    run: (ms) => p.page.clock.runFor(ms),
    ctl: (id) => p.page.locator('[data-ctl="' + id + '"]'),
    press: (id) => p.page.locator('[data-ctl="' + id + '"]').click(),
    host: () => ev(() => window.__fc.clockOff + performance.now()),
    consoleToasts: async () => (await p.toasts()).filter((t) => t.startsWith('🎛')),
  };
}

// A file song as the party's state.
export const fileSong = (fileId, over = {}) => ({ fileId, title: 'Song ' + fileId, playing: true, posMs: 0, anchorMs: HOST0 - 5000, seq: 4, ...over });
