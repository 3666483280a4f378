// A mix's tail kept on the party's line until its bar line: the file player's DJ parts on a clock
// moved by hand, the tail's element a fake one that plays at its rate and pays no stretch's cost.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { WEB } from '../harness.mjs';

const LAT_S = 0.05; // the route's latency: the tail plays that far ahead of the party
const BAR_MS = 1500; // the mix's incoming state comes this long before its bar line

// The tail standing offMs ahead of the party's line (behind below 0) as its incoming state comes.
function mixOn(offMs, pitchKept = true) {
  let now = 10000;
  let seq = 0;
  const timers = new Map();
  const later = (fn, ms, every) => {
    timers.set(++seq, { at: now + Math.max(0, ms), fn, every });
    return seq;
  };
  // What the tail's element did: every change of its rate, with the pitch as it was set.
  const moves = [];
  const el = {
    pos: 60 + LAT_S + offMs / 1000,
    from: now,
    rate: 1,
    preservesPitch: pitchKept,
    muted: false,
    volume: 1,
    paused: false,
    get currentTime() {
      return this.pos + ((now - this.from) / 1000) * this.rate;
    },
    get playbackRate() {
      return this.rate;
    },
    set playbackRate(r) {
      this.pos = this.currentTime;
      this.from = now;
      this.rate = r;
      moves.push({ at: now, r, kept: this.preservesPitch });
    },
    pause() {
      this.paused = true;
    },
    removeAttribute() {},
    load() {},
    addEventListener() {},
  };
  let playing = el; // the player's element: the incoming song's deck once the tail forms
  const partyAt = now;
  const partySec = () => 60 + (now - partyAt) / 1000;
  const fx = {
    usable: () => true,
    wants: () => true,
    activate() {},
    holdLat() {},
    newSong() {},
    shadowed: () => false,
    latSec: () => LAT_S,
    barIn: (B) => B - now,
  };
  const page = {
    performance: { now: () => now },
    setTimeout: (fn, ms) => later(fn, ms, 0),
    setInterval: (fn, ms) => later(fn, ms, ms),
    clearTimeout: (id) => timers.delete(id),
    clearInterval: (id) => timers.delete(id),
    console,
  };
  page.window = page;
  page._fx = fx;
  vm.createContext(page);
  vm.runInContext(readFileSync(join(WEB, 'stage/stagedecks.js'), 'utf8'), page);
  const log = [];
  const decks = page.StageDecks({
    id: () => 'f:a',
    url: () => '/media/a.wav',
    meta: () => true,
    element: () => playing,
    vplayer: () => ({}),
    partySec,
    volume: () => 1,
    muted: () => false,
    wallSilent: () => false,
    rate: () => 1,
    log: (line) => log.push(line),
  });
  assert.equal(decks.make('f:a'), 0, 'song a plays on deck A');
  decks.xfade({ on: true, from: 'a', bpm: 120, obpm: 120, inMs: BAR_MS, style: 'fade', div: 8 });
  const state = { source: 'file', fileId: 'b', playing: true, seq: 7 };
  decks.statePre(state);
  assert.equal(decks.loadBegin('f:b', true, 7), true, 'song a sounds on as the tail');
  playing = { muted: false };
  decks.statePost();
  const bar = now + BAR_MS;
  // The clock runs on to ms, each timer at its own instant.
  const due = () => [...timers].sort((a, b) => a[1].at - b[1].at)[0];
  const runTo = (ms) => {
    for (let d = due(); d && d[1].at <= ms; d = due()) {
      const [id, t] = d;
      now = t.at;
      if (t.every) t.at += t.every;
      else timers.delete(id);
      t.fn();
    }
    now = ms;
  };
  runTo(bar - 1);
  // Where the tail stands against the party's line just before its bar line, in ms.
  const stands = (el.currentTime - LAT_S - partySec()) * 1000;
  return { moves, stands, log, el, decks, runOn: (ms) => runTo(now + ms) };
}

// A gap a bend of at most 3 % makes up before the bar line is bent, pitch let go, and the sound
// moves just what the speed gained: a stretch's start would have cost it some 20 ms more. A tail
// close to its line plays on at 1; a larger gap is stretched, pitch kept, its start paid for.
test('a tail off the party\'s line is bent back onto it by its bar line when a bend of 3 % makes it up, else stretched', () => {
  for (const [offMs, how] of [[14, 'bend'], [-14, 'bend'], [-25, 'bend'], [3, 'none'], [-40, 'stretch']]) {
    const { moves, stands, log } = mixOn(offMs);
    const at = `${offMs} ms off: ${log.join(' | ')}`;
    // The tail leaves the player at rate 1; then the keeper's own moves.
    const keep = moves.slice(1);
    if (how === 'none') {
      assert.deepEqual(keep, [], at);
      continue;
    }
    const [go, back] = keep;
    assert.ok(back && back.r === 1, at);
    if (how === 'stretch') {
      assert.equal(go.kept, true, at);
      assert.ok(Math.abs(go.r - 1) >= 0.05 && go.r > 1 === offMs < 0, at);
      continue;
    }
    assert.equal(go.kept, false, `the pitch bends: ${at}`);
    assert.ok(Math.abs(go.r - 1) <= 0.03 && go.r > 1 === offMs < 0, `${go.r}: ${at}`);
    const held = back.at - go.at;
    assert.ok(Math.abs(held - Math.abs(offMs) / Math.abs(go.r - 1)) < 1, `held ${held} ms: ${at}`);
    assert.ok(Math.abs(stands) < 1, `the tail ${stands.toFixed(1)} ms off its line at its bar line: ${at}`);
  }
});

// The pitch a bend let go is put back as it was once the tail is silent (a song the drift loop
// left bending had let it go already), never at 1 while it sounds.
test('a bent tail\'s pitch is put back as it was once the tail has ended', () => {
  for (const kept of [true, false]) {
    const { el, decks, moves, runOn } = mixOn(14, kept);
    assert.equal(moves.at(-1).r, 1);
    assert.equal(el.preservesPitch, false, 'the tail sounds on at 1 with its pitch let go');
    decks.stop('the party stopped');
    runOn(100);
    assert.deepEqual([el.paused, el.preservesPitch], [true, kept]);
  }
});
