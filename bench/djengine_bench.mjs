// The console's sound engine in Debian's Chromium.
//
// 1. Its cost: an engine on an offline context renders 60 s at 48 kHz with both decks playing
//    (A at 101 % with key lock, so stretching, and a jump on it every 500 ms; B at 100 %), both
//    effect units on (an echo on A, a reverb on B) and the eight sampler pads fired together
//    every second. The render is suspended every 16 quanta for the jumps and the pads. Each
//    quantum's cost is read on the audio thread itself: it has no clock of its own, so a worker
//    keeps writing performance.now() into memory shared with a worklet at the graph's end, which
//    stamps every quantum (bench/djengine_clock.js; the page is cross-origin isolated for it).
//    The quantum after each suspension is left out, as its stamp holds the round trip through the
//    page. Goal: the p95 of the pooled runs' quanta at most 10 % of real time, 0.27 ms of the
//    2.67 ms a quantum lasts. Told beside it, as read before there was that clock: each 16-quantum
//    stretch's wall time on the page over 16, which the suspension's round trip makes larger,
//    and the same renders suspended only every half second, the round trips spread thin. Told
//    too: a render whose units are turned off after 2 s, from 5 s on, as a console mostly plays.
// 2. Its cost where the console really renders: the same load on a real context, as the console
//    makes it, into the null sink, driven by the page's timers for 20 s a run. A device callback
//    renders its quanta back to back, so the gap between two stamps of one callback is a whole
//    quantum's cost; the first gap of each callback holds the wait for the device and is left out
//    (a gap over half the callback is a wait). Goal: the p95 of the pooled runs' quanta at most
//    10 % of a quantum at the context's rate. Told beside it: a run whose units are turned off
//    after 2 s, from 5 s on, and the graph's own cost, an engine with nothing loaded and both
//    units off (every node still renders: a deck's processor never reports silence, so nothing
//    behind it is skipped), the least any run of this engine can cost.
// 3. Its handovers: the page's engine on a real context into a 50 kHz PulseAudio null sink, its
//    live deck locked to a scripted party timeline, hands the party's song over by the faders
//    20 times (after one that lets the sink's clock settle), A to B and back (the console's glue answering every ask on its bar line). Both
//    tracks click every 100 ms; the room's sound is recorded, and the live deck's clicks before
//    each ask put the party's line in the recording (1.3 to 3.3 s before the bar line: where this
//    sink's output clock wanders meanwhile, the lock follows it and the line moves by a few ms).
//    Goal: the incoming deck's first click past its bar line each within ±5 ms of that line.
//
// It runs itself inside a network namespace of its own (scripts/in-netns.sh), so the page never
// reaches this machine's network:
//   node bench/djengine_bench.mjs [runs of 1 and 2, default 3] [handovers, default 20]
// (needs scripts/setup.sh: Chromium, PulseAudio and the page tests' playwright-core).

import { inOwnNetns } from './netns.mjs';

inOwnNetns(import.meta.url);
const RUNS = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 3;
const HANDOVERS = Number(process.argv[3]) > 0 ? Number(process.argv[3]) : 20;

const { REPO, launch, open, serve } = await import('../tests/web/harness.mjs');
const { join } = await import('node:path');
const { launchStage } = await import('../tests/web/player_site.mjs');
const { RATE, record, startPulse } = await import('../tests/web/pulse.mjs');

const QUANTUM_MS = (128 / 48000) * 1000;
const GOAL_MS = QUANTUM_MS * 0.1;
const pctl = (xs, q) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
let over = false;

// ---- 1. the offline render ----

// In the page: one run, answering each stretch's cost per quantum (ms), each quantum's own cost
// read on the audio thread (ms), and the share of deck A's reports that said it stretched. With
// `empty`, the same suspensions of a context with nothing in it: what the measuring itself costs.
// With `offAt`, both units are turned off at that second and only the quanta after `offAt` + 3 s
// are kept: what the effects cost once they are off and their tails have rung out.
// With `live`, the same on a real context driven by timers (part 2), answering its quanta and
// the device's waits left out; with `bare` as well, the engine started with nothing loaded and
// its units left off.
async function render([seconds, empty, CHUNK, offAt, live, bare]) {
  const c = live ? new AudioContext({ latencyHint: 'interactive' }) : new OfflineAudioContext(2, seconds * 48000, 48000);
  const sr = c.sampleRate;
  const now = new SharedArrayBuffer(8);
  // A real context's frames count from its making: the stamps reach over the setup too.
  const stamps = new Float64Array(new SharedArrayBuffer(8 * Math.ceil(((seconds + (live ? 60 : 0)) * sr) / 128)));
  const clock = new Worker('/bench-clock.js');
  await new Promise((ok) => {
    clock.onmessage = ok;
    clock.postMessage(now);
  });
  let reps = 0;
  let stretched = 0;
  let e = null;
  const first = window.__ports.length;
  if (!empty) {
    e = window.BroxDJE.engineOn(c);
    e.open();
    if (!(await e.init())) throw new Error('the engine did not start: ' + e.state().why);
  }
  if (e && !bare) {
    // A chord with a beat of noise on it, 90 s: the stretcher searches real material.
    const track = (root) => {
      const b = new AudioBuffer({ numberOfChannels: 2, length: 90 * sr, sampleRate: sr });
      const x = b.getChannelData(0);
      let seed = root;
      for (let i = 0; i < x.length; i++) {
        const t = i / sr;
        seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
        x[i] = 0.15 * Math.sin(2 * Math.PI * root * t) + 0.1 * Math.sin(2 * Math.PI * root * 1.26 * t) +
          (t % 0.5 < 0.03 ? 0.3 * (seed / 2 ** 32 - 0.5) : 0);
      }
      b.getChannelData(1).set(x);
      return b;
    };
    await e.load('A', { buffer: track(220), fileId: 'a', grid: { firstMs: 0, per: 500 } });
    await e.load('B', { buffer: track(330), fileId: 'b', grid: { firstMs: 0, per: 500 } });
    // Deck A's reports, to see it stretch.
    const port = window.__ports[first];
    port.addEventListener('message', (m) => {
      if (m.data && m.data.t === 'rep') {
        reps++;
        if (m.data.ws) stretched++;
      }
    });
    e.keyLock('A', true);
    e.tempo('A', 1);
    e.fx(0, { type: 'echo', assign: 'A', beats: 0.5, wet: 0.5, on: true });
    e.fx(1, { type: 'reverb', assign: 'B', beats: 1, wet: 0.5, on: true });
    e.xfader(0.5);
    e.play('A', true);
    e.play('B', true);
    await e.barrier();
  }
  // The stamps come last: the destination takes its inputs in the order they were joined.
  await c.audioWorklet.addModule('/bench-clock.js');
  new AudioWorkletNode(c, 'bench-clock', {
    numberOfInputs: 0,
    outputChannelCount: [2],
    processorOptions: { now, stamps: stamps.buffer },
  }).connect(c.destination);
  // On a real context: the jumps and pads by timers for `seconds`, then each quantum's cost
  // from the stamps of its callback.
  async function renderLive() {
    const quantum = () => Math.round((c.currentTime * sr) / 128);
    const from = quantum() + 2;
    let jumps = 0;
    const timers = bare ? [] : [
      setInterval(() => e.seek('A', 5000 + (jumps++ % 40) * 550), 500),
      setInterval(() => { for (let k = 0; k < 8; k++) e.sample(k); }, 1000),
    ];
    if (offAt) timers.push(setTimeout(() => { for (const u of [0, 1]) e.fx(u, { on: false }); }, offAt * 1000));
    await new Promise((ok) => setTimeout(ok, seconds * 1000));
    for (const t of timers) clearInterval(t);
    const to = Math.min(stamps.length, quantum() - 2);
    clock.terminate();
    const wait = Math.max(1, (c.baseLatency * 1000) / 2);
    const keepFrom = offAt ? from + Math.ceil(((offAt + 3) * sr) / 128) : from;
    // A clock that stood still shares its stretch's time evenly, as offline; a stretch that holds
    // a wait is left out whole.
    const each = [];
    let waits = 0;
    let at = from;
    for (let q = from + 1; q < to; q++) {
      if (!(stamps[at] > 0) || !(stamps[q] > 0)) {
        at = q;
        continue;
      }
      if (stamps[q] === stamps[at]) continue;
      const d = (stamps[q] - stamps[at]) / (q - at);
      if (stamps[q] - stamps[at] > wait) waits++;
      else if (at >= keepFrom) for (let k = at; k < q; k++) each.push(d);
      at = q;
    }
    const callback = Math.round(c.baseLatency * sr);
    e.shutdown('the benchmark ended');
    await c.close();
    return { per: [], each, waits, callback, sr, stretched: reps ? stretched / reps : 0, jumps };
  }
  if (live) return renderLive();
  const per = [];
  const frames = CHUNK * 128;
  const n = Math.floor(c.length / frames);
  let last = 0;
  let jumps = 0;
  for (let i = 1; i < n; i++) {
    c.suspend((i * frames) / sr).then(() => {
      if (last) per.push((performance.now() - last) / CHUNK);
      const t = (i * frames) / sr;
      const was = ((i - 1) * frames) / sr;
      if (e && Math.floor(t / 0.5) !== Math.floor(was / 0.5)) {
        // Back and forth within the track's first half minute.
        e.seek('A', 5000 + (jumps++ % 40) * 550);
      }
      if (e && Math.floor(t) !== Math.floor(was)) for (let k = 0; k < 8; k++) e.sample(k);
      if (e && offAt && t >= offAt && was < offAt) for (const u of [0, 1]) e.fx(u, { on: false });
      last = performance.now();
      c.resume();
    });
  }
  await c.startRendering();
  clock.terminate();
  // A clock that stood still (its worker off the processor) gives quanta of 0 ms and then one
  // that holds them all: such a run of quanta shares its whole time evenly, and one still
  // standing at its stretch's end is told as unknown.
  const each = [];
  let unknown = 0;
  let from = 1;
  for (let q = 2; q < stamps.length; q++) {
    if (q % CHUNK === 0 || !(stamps[from] > 0) || !(stamps[q] > 0)) {
      from = q;
      continue;
    }
    if (stamps[q] === stamps[q - 1]) {
      if (q + 1 < stamps.length && (q + 1) % CHUNK !== 0) continue;
      unknown += q - from;
      from = q;
      continue;
    }
    for (let k = from + 1; k <= q; k++) each.push((stamps[q] - stamps[from]) / (q - from));
    from = q;
  }
  const kept = offAt ? each.slice(Math.floor((each.length * (offAt + 3)) / seconds)) : each;
  return { per, each: kept, unknown, stretched: reps ? stretched / reps : 0, jumps };
}

// The engine's deck ports, in the order the engine speaks to them first.
function portsKept() {
  window.__ports = [];
  const post = MessagePort.prototype.postMessage;
  MessagePort.prototype.postMessage = function kept(...args) {
    if (!window.__ports.includes(this)) window.__ports.push(this);
    return post.apply(this, args);
  };
}

{
  const server = await serve({ '/bench-clock.js': join(REPO, 'bench/djengine_clock.js') });
  const browser = await launch();
  // A page of its own for each run: an engine stays open in its page after its render.
  const run = async (empty, chunk, offAt) => {
    const p = await open(browser, server.url, { before: portsKept, isolated: true });
    try {
      return await p.page.evaluate(render, [60, empty, chunk, offAt || 0]);
    } finally {
      await p.close();
    }
  };
  const empty = await run(true, 16);
  const each = [];
  const per = [];
  const pace = [];
  let unknown = 0;
  const mean = (xs) => xs.reduce((s, v) => s + v, 0) / xs.length;
  for (let r = 0; r < RUNS; r++) {
    const got = await run(false, 16);
    each.push(...got.each);
    unknown += got.unknown;
    per.push(...got.per);
    pace.push(...(await run(false, 187)).per);
    console.log(`run ${r + 1}: each quantum p50 ${pctl(got.each, 0.5).toFixed(3)} ms, p95 ${pctl(got.each, 0.95).toFixed(3)} ms, ` +
      `max ${Math.max(...got.each).toFixed(3)} ms; 16-quantum stretches p50 ${pctl(got.per, 0.5).toFixed(3)} ms, ` +
      `p95 ${pctl(got.per, 0.95).toFixed(3)} ms a quantum; ${got.jumps} jumps, A stretching in ${(got.stretched * 100).toFixed(0)} % of its reports`);
  }
  const off = (await run(false, 16, 2)).each;
  const p95 = pctl(each, 0.95);
  if (!(p95 <= GOAL_MS)) over = true;
  console.log(`offline render of 60 s, ${RUNS} runs pooled, ${each.length} quanta read on the audio thread (${unknown} unknown): ` +
    `p50 ${pctl(each, 0.5).toFixed(3)} ms, mean ${mean(each).toFixed(3)} ms, p95 ${p95.toFixed(3)} ms a quantum ` +
    `(${((p95 / QUANTUM_MS) * 100).toFixed(1)} % of real time; goal ≤ ${GOAL_MS.toFixed(2)} ms) ${p95 <= GOAL_MS ? 'ok' : 'OVER'}` +
    ` — a context with nothing in it: p95 ${pctl(empty.each, 0.95).toFixed(3)} ms`);
  console.log(`read on the page: 16-quantum stretches p95 ${pctl(per, 0.95).toFixed(3)} ms a quantum (the suspensions` +
    ` alone: p95 ${pctl(empty.per, 0.95).toFixed(3)} ms); suspended only every half second (the render's own pace,`+
    ` the round trips spread thin): p50 ${pctl(pace, 0.5).toFixed(3)} ms, p95 ${pctl(pace, 0.95).toFixed(3)} ms a quantum`);
  console.log(`both units turned off after 2 s, from 5 s on: p50 ${pctl(off, 0.5).toFixed(3)} ms, p95 ${pctl(off, 0.95).toFixed(3)} ms a quantum`);
  await browser.close();
  await server.close();
}

// ---- 2. the render on a real context ----

{
  const pulse = startPulse(['room']);
  const server = await serve({ '/bench-clock.js': join(REPO, 'bench/djengine_clock.js') });
  const browser = await launchStage({ ...pulse.env, PULSE_SINK: 'room' });
  const run = async (seconds, offAt, bare) => {
    const p = await open(browser, server.url, { before: portsKept, isolated: true });
    try {
      return await p.page.evaluate(render, [seconds, false, 0, offAt || 0, true, !!bare]);
    } finally {
      await p.close();
    }
  };
  const each = [];
  let waits = 0;
  let got = null;
  for (let r = 0; r < RUNS; r++) {
    got = await run(20);
    each.push(...got.each);
    waits += got.waits;
    console.log(`real context, run ${r + 1}: each quantum p50 ${pctl(got.each, 0.5).toFixed(3)} ms, p95 ${pctl(got.each, 0.95).toFixed(3)} ms, ` +
      `max ${Math.max(...got.each).toFixed(3)} ms; ${got.jumps} jumps, A stretching in ${(got.stretched * 100).toFixed(0)} % of its reports`);
  }
  const off = (await run(15, 2)).each;
  const bare = (await run(10, 0, true)).each;
  await browser.close();
  await server.close();
  pulse.stop();
  const quantumMs = (128 / got.sr) * 1000;
  const goal = quantumMs * 0.1;
  const p95 = pctl(each, 0.95);
  if (!(p95 <= goal)) over = true;
  const mean = each.reduce((s, v) => s + v, 0) / each.length;
  console.log(`the console's own render, a real context into the null sink at ${got.sr} Hz (callbacks of ${got.callback} frames), ` +
    `${RUNS} runs of 20 s pooled, ${each.length} quanta read on the audio thread (${waits} device waits left out): ` +
    `p50 ${pctl(each, 0.5).toFixed(3)} ms, mean ${mean.toFixed(3)} ms, p95 ${p95.toFixed(3)} ms a quantum ` +
    `(${((p95 / quantumMs) * 100).toFixed(1)} % of real time; goal ≤ ${goal.toFixed(3)} ms) ${p95 <= goal ? 'ok' : 'OVER'}`);
  const told = (xs) => `p50 ${pctl(xs, 0.5).toFixed(3)} ms, p95 ${pctl(xs, 0.95).toFixed(3)} ms a quantum ` +
    `(${((pctl(xs, 0.95) / quantumMs) * 100).toFixed(1)} %)`;
  console.log(`real context, both units turned off after 2 s, from 5 s on: ${told(off)}`);
  console.log(`real context, the graph alone (nothing loaded, both units off): ${told(bare)}`);
}

// ---- 3. the handovers on the null sink ----

// In the page: the engine open on its own context, a click track (a 1 ms burst every 100 ms) on
// each deck, A live and locked to the scripted party, B playing silent; every "handover" event
// kept, and the party's state in window.__party.
async function console_() {
  const e = window.BroxDJE;
  const events = [];
  e.onEvent((x) => events.push(x));
  e.open();
  if (!(await e.init())) throw new Error('the engine did not start: ' + e.state().why);
  const sr = e.state().sr;
  const clicks = (id) => {
    const b = new AudioBuffer({ numberOfChannels: 2, length: 40 * sr, sampleRate: sr });
    for (let k = 0; k < 2; k++) {
      const x = b.getChannelData(k);
      for (let at = 0; at < x.length; at += sr / 10)
        for (let i = 0; i < sr / 1000; i++) x[at + i] = 0.5 * Math.sin((2 * Math.PI * 2000 * i) / sr);
    }
    return e.load(id, { buffer: b, fileId: id.toLowerCase(), grid: { firstMs: 0, per: 500 } });
  };
  await clicks('A');
  await clicks('B');
  const st = { playing: true, anchor: performance.now(), pos: 1000, file: 'a' };
  window.__party = st;
  window.__events = events;
  e.setTimeline({
    hostNow: () => performance.now(),
    posAt: (h) => (st.playing && h >= st.anchor ? st.pos + (h - st.anchor) : st.pos),
    offsetMs: () => 0,
    playing: () => st.playing,
    anchorMs: () => st.anchor,
    fileId: () => st.file,
  });
  e.live('A');
  e.setLiveLocked(true);
  e.xfader(0.5);
  e.mixer({ ch: 'A', fader: 1 });
  e.mixer({ ch: 'B', fader: 0 });
  e.seek('B', 2000);
  e.play('B', true);
  return sr;
}

// In the page: one handover from the live deck X to Y by the faders, answered on its bar line as
// the console's glue does; resolves once a second of Y on the party's line has played.
async function handover([X, Y]) {
  const e = window.BroxDJE;
  const st = window.__party;
  const before = { anchor: st.anchor, pos: st.pos };
  const asked = window.__events.length;
  const movedAt = performance.now();
  e.mixer({ ch: Y, fader: 1 });
  e.mixer({ ch: X, fader: 0 });
  let ask = null;
  for (let i = 0; i < 100 && !ask; i++) {
    await new Promise((ok) => setTimeout(ok, 20));
    ask = window.__events.slice(asked).find((x) => x.type === 'handover');
  }
  if (!ask) return { error: 'no ask: ' + JSON.stringify(e.state().handover) };
  const took = e.live(Y, ask.hostAt);
  Object.assign(st, { playing: true, anchor: ask.hostAt, pos: ask.posMs, file: Y.toLowerCase() });
  while (performance.now() < ask.hostAt + 1000) await new Promise((ok) => setTimeout(ok, 50));
  // Off air, the outgoing deck goes back near its start for its next turn.
  e.seek(X, 2000);
  return { before, movedAt, hostAt: ask.hostAt, posMs: ask.posMs, by: ask.by, took: took.ok, live: e.state().live };
}

// Each click's onset in ms of the recording, the loud ones only.
function onsets(x) {
  let loud = 0;
  for (const v of x) loud = Math.max(loud, Math.abs(v));
  const found = [];
  for (let i = 0; i < x.length; i++) {
    if (Math.abs(x[i]) < loud * 0.2) continue;
    found.push((i * 1000) / RATE);
    i += RATE * 0.06;
  }
  return found;
}
const fold = (v) => ((((v + 50) % 100) + 100) % 100) - 50;

{
  const pulse = startPulse(['room']);
  const server = await serve();
  const browser = await launchStage({ ...pulse.env, PULSE_SINK: 'room' });
  const p = await open(browser, server.url);
  const stop = record(pulse, 'room');
  const recEpoch = Date.now();
  await p.page.evaluate(console_);
  // The sink's first seconds are no clock: its timestamps run off by tens of ms while its stream
  // starts, and the live deck's lock follows them. A handover first, not counted, lets it settle.
  await p.page.waitForTimeout(5000);
  const pageEpoch = await p.page.evaluate(() => performance.timeOrigin);
  const turns = [];
  for (let i = 0; i <= HANDOVERS; i++) {
    await p.page.waitForTimeout(1500);
    const pair = i % 2 === 0 ? ['A', 'B'] : ['B', 'A'];
    const got = await p.page.evaluate(handover, pair);
    if (got.error || !got.took || got.live !== pair[1]) {
      console.log(`handover ${i}: ${JSON.stringify(got)}`);
      over = true;
      break;
    }
    if (i > 0) turns.push(got);
  }
  // The recorder hands over its last blocks a little late.
  await p.page.waitForTimeout(1000);
  const x = await stop();
  await p.close();
  await browser.close();
  await server.close();
  pulse.stop();

  // Page milliseconds to the recording's, roughly (the recorder's start is not exact): only to
  // choose which clicks to read; their phase against the party's line is what is measured.
  const toRec = (ms) => ms + pageEpoch - recEpoch;
  const cs = onsets(x);
  const circ = (vs) => {
    const a = vs.map((v) => (v / 100) * 2 * Math.PI);
    return (Math.atan2(a.reduce((s, v) => s + Math.sin(v), 0), a.reduce((s, v) => s + Math.cos(v), 0)) / (2 * Math.PI)) * 100;
  };
  const errs = [];
  turns.forEach((t, i) => {
    // The outgoing deck on the party's line before the ask: its clicks are at places that are
    // whole tenths of a second, heard at anchor + (place − pos).
    const ref = cs.filter((r) => r > toRec(t.movedAt - 1200) && r < toRec(t.movedAt - 100));
    const phase = circ(ref.map((r) => r - t.before.anchor + t.before.pos));
    // The incoming deck's first clicks past its bar line, against the same line moved to posMs
    // at hostAt.
    const after = cs.filter((r) => r > toRec(t.hostAt) + 5 && r < toRec(t.hostAt) + 505);
    const off = after.map((r) => fold(r - t.hostAt + t.posMs - phase));
    if (ref.length < 5 || off.length < 3) {
      console.log(`handover ${i + 1}: too few clicks (${ref.length} before, ${off.length} after)`);
      over = true;
      return;
    }
    if (Math.abs(off[0]) > 5) {
      const refOff = ref.map((r) => fold(r - t.before.anchor + t.before.pos - phase).toFixed(1));
      console.log(`handover ${i + 1}: the outgoing deck's clicks before the ask ${refOff.join(' ')}; the incoming deck's after its bar line ${off.map((v) => v.toFixed(1)).join(' ')} (phase ${phase.toFixed(1)} ms)`);
    }
    errs.push({ first: off[0], worst: off.reduce((m, v) => (Math.abs(v) > Math.abs(m) ? v : m), 0) });
  });
  const worst = errs.reduce((m, e) => Math.max(m, Math.abs(e.first)), 0);
  const ok = errs.length === HANDOVERS && worst <= 5;
  if (!ok) over = true;
  console.log(`${errs.length} of ${HANDOVERS} handovers by the faders read; the incoming deck's first click past its bar line: ` +
    errs.map((e) => e.first.toFixed(1)).join(' ') + ' ms');
  console.log(`handovers on the null sink: worst ${worst.toFixed(1)} ms off the bar line, ` +
    `worst of the five clicks after it ${errs.reduce((m, e) => Math.max(m, Math.abs(e.worst)), 0).toFixed(1)} ms (goal ±5 ms) ${ok ? 'ok' : 'OVER'}`);
}

process.exit(over ? 1 : 0);
