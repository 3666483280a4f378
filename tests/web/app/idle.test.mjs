// The real page while nothing plays: every drawing it asks for costs the processor a frame of the
// whole window, so once it has settled it asks for none (no animation frame in the page or its
// stage, no endless CSS animation) on the first screen, hosting, as a member and after a song;
// the dancing pair comes alive while a song plays.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, SONG, pageSuite, party } from '../harness.mjs';

const pages = pageSuite();

// Counts the animation frames asked for in this document (the page and each of its frames), also
// once Playwright's clock has put its own requestAnimationFrame in place.
function countFrames() {
  window.__frames = 0;
  let inner = window.requestAnimationFrame;
  const counted = (fn) => { window.__frames++; return inner.call(window, fn); };
  Object.defineProperty(window, 'requestAnimationFrame', { configurable: true, get: () => counted, set: (v) => { inner = v; } });
}

async function framesAsked(p) {
  let n = 0;
  for (const f of p.page.frames()) n += await f.evaluate(() => window.__frames || 0).catch(() => 0);
  return n;
}

// What the page asks for over `ms` of its clock, after `settleMs` for what a change set moving.
async function askedWhileIdle(p, settleMs = 3000, ms = 5000) {
  await p.page.clock.runFor(settleMs);
  const before = await framesAsked(p);
  await p.page.clock.runFor(ms);
  const endless = await p.page.evaluate(() => document.getAnimations()
    .filter((a) => a.playState === 'running' && a.effect.getComputedTiming().iterations === Infinity)
    .map((a) => a.animationName + ' on ' + (a.effect.target.id || a.effect.target.className)));
  return { frames: (await framesAsked(p)) - before, endless };
}

const NOTHING = { frames: 0, endless: [] };

test('an idle page asks for no drawing: first screen, hosting, a member, after a song', async () => {
  const p = await pages.open({ clock: true, stage: true, before: countFrames });
  await p.rx(INIT);
  await p.rx(party({ role: 0, members: [], nets: null }));
  await p.rx({ m: 'nearby', list: [] });
  await p.rx({ m: 'scanQuiet' });
  assert.deepEqual(await askedWhileIdle(p), NOTHING, 'the first screen once the search went quiet');

  const hosting = party();
  await p.rx(hosting);
  await p.rx({ m: 'clock', g: 100000, off: 0, q: 0, ready: true });
  await p.rx({ m: 'sync', s: 0, span: null });
  assert.deepEqual(await askedWhileIdle(p), NOTHING, 'hosting, nothing played yet');

  await p.rx(party({
    role: 2, hostName: 'Lady Echo', hostIp: '192.168.1.31', djId: 'a1b2c3',
    members: hosting.members.map((m) => ({ ...m, isHost: m.id === 'a1b2c3', isDj: m.id === 'a1b2c3' })),
  }));
  assert.deepEqual(await askedWhileIdle(p), NOTHING, 'a member, nothing playing');

  await p.rx(hosting);
  await p.rx({ m: 'state', state: SONG });
  const playing = await askedWhileIdle(p, 1000, 1000);
  assert.ok(playing.frames > 10, 'the pair dances while a song plays: ' + playing.frames + ' frames');
  await p.rx({ m: 'state', state: { ...SONG, playing: false, seq: SONG.seq + 1 } });
  assert.deepEqual(await askedWhileIdle(p), NOTHING, 'hosting, after the song');
  await p.close();
});
