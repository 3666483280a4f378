// The stage frame's bridge under node, on a hand-driven page clock: the party clock's probes and
// the record lines it passes to the main page.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { runInNewContext } from 'node:vm';
import { WEB } from '../harness.mjs';
import { ManualTimers, engineScripts } from './engine_fixture.mjs';

// The engine and the bridge loaded as the stage page loads them, in a window whose parent keeps
// every message the frame sends the main page.
function frame() {
  const clock = { t: 1000 };
  const timers = new ManualTimers(clock);
  const sent = [];
  const ctx = {
    performance: { now: () => clock.t },
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    setInterval: () => 0,
    document: { documentElement: { clientWidth: 800, clientHeight: 600 } },
    addEventListener() {},
    parent: { broxFromPlayer: (m) => sent.push(m), brox: { send: (m) => sent.push(m) } },
  };
  ctx.window = ctx;
  for (const file of [...engineScripts(), 'stage/bridge.js']) {
    runInNewContext(readFileSync(join(WEB, file), 'utf8'), ctx, { filename: file });
  }
  const probes = () => sent.filter((m) => m.m === 'clockProbe');
  // Answers the next probe after rttMs with the party clock reading g.
  const answer = (rttMs, g) => {
    const n = probes().length;
    while (probes().length === n) timers.advance(10);
    const { p } = probes().at(-1);
    timers.advance(p + rttMs - clock.t);
    ctx.broxPlayer.handle({ m: 'clock', p, g, off: 0, q: 1, ready: true });
  };
  return { clock, timers, sent, answer, clockOf: () => ctx.broxClock, engine: ctx.broxPlayer.engine };
}

// Each threshold read on both sides of its edge: `run(x)` answers what the bridge did with x.
const rows = [
  ['a probe answered within 200 ms maps the clock; at 200 ms it is too late', (rtt) => {
    const f = frame();
    f.answer(rtt, 5e6);
    return f.clockOf().mapped;
  }, [[199.9, true], [200, false]]],
  ['a mapping 0.5 ms worse wins once about 45 answers passed over aged the best round trip', (passedOver) => {
    const f = frame();
    f.answer(50, 5e6);
    for (let i = 0; i < passedOver; i++) f.answer(50.5, 5e6);
    const was = f.clockOf().pageToGo;
    f.answer(50.5, 6e6); // a mapping of its own: taken or passed over
    return f.clockOf().pageToGo !== was;
  }, [[46, true], [44, false]]],
  ['the same record line is passed on once in 4 s', (againMs) => {
    const f = frame();
    const lines = () => f.sent.filter((m) => m.m === 'log' && m.line.startsWith('🎚 rates')).length;
    f.engine.onRateInfo('1', 1);
    f.timers.advance(againMs);
    f.engine.onRateInfo('1', 1);
    return lines();
  }, [[4000, 2], [3999, 1]]],
];

for (const [what, run, cases] of rows) {
  test(what, () => {
    for (const [x, want] of cases) assert.equal(run(x), want, `${what}: at ${x}`);
  });
}

test('a playing video\'s length reaches the main page once, and again only when it moves by a second', () => {
  const f = frame();
  const vid = 'dQw4w9WgXcQ';
  const told = () => f.sent.filter((m) => m.m === 'duration').map((m) => ({ ...m }));
  f.engine.loadedVideoId = vid;
  f.engine.onState(1);
  f.engine.onPlayingId(vid);
  for (const [sec, dur] of [[10, 200], [10.1, 200], [10.2, 200.5], [10.3, 201.2]]) {
    f.timers.advance(100);
    f.engine.onTime(sec, dur);
  }
  assert.deepEqual(told(), [{ m: 'duration', videoId: vid, ms: 200000 }, { m: 'duration', videoId: vid, ms: 201200 }]);
});
