// The music's own show in Chromium with SwiftShader, on a fake clock: looks change on the bar
// line at a dip's bottom, and seeks, hot cues, pauses and covers never make it cut or strobe.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { glSuite, installDriver } from './visuals_gl.mjs';

const gl = glSuite();
const SLEW = (1.1 * 1.5) / 350;
const PER_128 = 60000 / 128;

// A song played by the fake clock: __song {pos, at, playing, per, first}; seek/pause/play move it.
async function showPage({ pos = 0, per = 0, first = 0, clock0 = 40000 * 30000 + 10000, beatBreath = false } = {}) {
  const p = await gl.bare({ width: 320, height: 180 });
  await installDriver(p.page);
  const ev = (fn, arg) => p.page.evaluate(fn, arg);
  await ev(([pos, per, first, clock0, beatBreath]) => {
    const d = window.__vis;
    d.clock0 = clock0;
    const song = { pos, at: d.now, playing: true, per, first };
    const place = () => (song.playing ? song.pos + (d.now - song.at) : song.pos);
    d.song = {
      place,
      seek: (ms) => Object.assign(song, { pos: ms, at: d.now }),
      pause: () => Object.assign(song, { pos: place(), at: d.now, playing: false }),
      play: () => Object.assign(song, { at: d.now, playing: true }),
    };
    d.start({ beat: () => ({ pos: place(), playing: song.playing, per: song.per, first: song.first }), beatBreath });
    d.vis.show();
    // Every draw also notes where the song was.
    const draws = d.draws;
    const push = draws.push.bind(draws);
    draws.push = (x) => push({ ...x, pos: place() });
  }, [pos, per, first, clock0, beatBreath]);
  return {
    ...p,
    ev,
    run: (ms) => ev((ms) => window.__vis.run(ms), ms),
    song: (what, arg) => ev(([what, arg]) => window.__vis.song[what](arg), [what, arg]),
    draws: (since = 0) => ev((since) => window.__vis.draws.filter((x) => x.at > since), since),
    shows: () => ev(() => window.__vis.events.filter((e) => e[0] === 'show').map((e) => e[1])),
    now: () => ev(() => window.__vis.now),
  };
}

function assertSmooth(draws) {
  for (let i = 1; i < draws.length; i++) {
    const gap = draws[i].at - draws[i - 1].at;
    assert.ok(Math.abs(draws[i].fade - draws[i - 1].fade) <= SLEW * gap + 1e-6, `a step at ${draws[i].at}`);
    if (draws[i].look !== draws[i - 1].look) assert.ok(draws[i].fade < 0.05, `a cut at ${draws[i].at}: ${JSON.stringify(draws[i])}`);
  }
}

test('128 BPM with the first beat at 200 ms: the look changes on the line at 30 200 ms', async () => {
  const p = await showPage({ pos: 27000, per: PER_128, first: 200 });
  await p.run(4500);
  const d = await p.draws();
  assertSmooth(d);
  const change = d.findIndex((x) => x.look !== d[0].look);
  assert.equal(d[0].look, 0);
  assert.equal(d[change].look, 3, 'the second entry of the order');
  assert.ok(Math.abs(d[change].pos - 30200) <= 17, `changed at ${d[change].pos}`);
  const bottom = d.reduce((m, x) => (x.fade < m.fade ? x : m));
  assert.ok(Math.abs(bottom.pos - 30200) <= 17 && bottom.fade < 0.01);
  const at = (pos) => d.find((x) => x.pos >= pos).fade;
  assert.ok(at(29450) > 0.999 && at(30950) > 0.999, 'the dip is 700 ms each side');
  assert.ok(Math.abs(at(29850) - 0.5) < 0.05);
  assert.deepEqual(await p.shows(), [0, 3]);
  await p.close();
});

test('a seek across a line: no dip on it; the change comes after the place settles', async () => {
  const q = await showPage({ pos: 27000, per: PER_128, first: 200 });
  await q.run(1500); // place 28 500, before the line's dip
  const seekAt = await q.now();
  await q.song('seek', 35000);
  await q.run(2000);
  const d = await q.draws(seekAt);
  assertSmooth(d);
  const dipStart = d.find((x) => x.fade < 0.999);
  assert.ok(dipStart.at - seekAt >= 400, `the change's dip waits for the place to settle: ${dipStart.at - seekAt}`);
  const change = d.find((x) => x.look === 3);
  assert.ok(change && change.at - seekAt >= 400 + 300, 'the look changes at the dip\'s bottom');
  await q.close();
});

test('a seek back during a change\'s dip on its way down turns it on the old look', async () => {
  const p = await showPage({ pos: 27000, per: PER_128, first: 200 });
  await p.run(500);
  await p.song('seek', 35000);
  await p.run(400 + 100 + 17); // the change's dip started, 100 ms down
  const t0 = await p.now();
  await p.song('seek', 28000);
  await p.run(1200);
  const d = await p.draws(t0);
  assertSmooth(d);
  assert.ok(d.every((x) => x.look === 0), 'the old look stays');
  assert.ok(Math.min(...d.map((x) => x.fade)) > 0.5, 'turned before its bottom');
  assert.ok(d.at(-1).fade > 0.999);
  await p.close();
});

test('hot cues every 300 ms change nothing until the place rests 400 ms', async () => {
  const p = await showPage({ pos: 5000, per: PER_128, first: 200 });
  await p.run(500);
  for (let i = 0; i < 10; i++) {
    await p.song('seek', i % 2 ? 40000 : 70000);
    await p.run(300);
  }
  let d = await p.draws();
  assert.ok(d.every((x) => x.look === 0 && x.fade > 0.999), 'no dip while the place jumps');
  const rest = await p.now();
  await p.run(1500);
  d = await p.draws(rest);
  assertSmooth(d);
  const dip = d.find((x) => x.fade < 0.999);
  assert.ok(dip.at - (rest - 300) >= 400, 'after the place rested 400 ms');
  assert.equal(d.at(-1).look, 3);
  await p.close();
});

test('paused 200 ms before a line the dip stands, rises after 1500 ms; played on, a change\'s dip', async () => {
  const p = await showPage({ pos: 27000, per: PER_128, first: 200 });
  await p.run(3000); // place 30 000, 200 ms before the line
  await p.song('pause');
  const t0 = await p.now();
  await p.run(1400);
  let d = await p.draws(t0);
  const standing = d[0].fade;
  assert.ok(standing < 0.35 && standing > 0.1, String(standing));
  assert.ok(d.every((x) => Math.abs(x.fade - standing) < 1e-6), 'the dip stands while paused');
  await p.run(600);
  assert.ok((await p.draws(t0 + 1900)).at(-1).fade > 0.999, 'it rose after 1500 ms paused');
  await p.song('play');
  const t1 = await p.now();
  await p.run(1500);
  d = await p.draws(t1);
  assertSmooth(d);
  const atLine = d.find((x) => x.pos >= 30200);
  assert.ok(atLine.fade > 0.9, 'no dip on the line itself');
  const change = d.find((x) => x.look === 3);
  assert.ok(change && change.pos > 30200 + 300, 'the new look comes with a change\'s dip');
  await p.close();
});

test('started two minutes into a song with no grid it opens on the kaleidoscope at full brightness', async () => {
  const p = await showPage({ pos: 120000 });
  await p.run(300);
  const d = await p.draws();
  assert.ok(d.every((x) => x.look === 1 && x.fade > 0.999), JSON.stringify(d[0]));
  assert.deepEqual(await p.shows(), [1]);
  assert.equal(await p.ev(() => window.__vis.vis.mode()), 'show');

  await p.ev(() => window.__vis.vis.cover(true));
  const n = (await p.draws()).length;
  await p.run(1000);
  assert.equal((await p.draws()).length, n, 'nothing drawn while covered');
  await p.song('seek', 165000);
  const t0 = await p.now();
  await p.ev(() => window.__vis.vis.cover(false));
  await p.run(500);
  const back = await p.draws(t0);
  assert.equal(back[0].fade, 0, 'reopens from black');
  assert.ok(back.every((x) => x.look === 5), 'on its phrase\'s look (phrase 4: the neon waves)');
  assert.ok(back.at(-1).fade > 0.99);
  await p.close();
});

test('the downbeat swell: full on each bar\'s first beat, 4 % of the light below elsewhere, never a step', async () => {
  const p = await showPage({ pos: 5000, per: 500, first: 0, beatBreath: true });
  await p.run(4000);
  const d = (await p.draws()).filter((x) => x.pos >= 6000);
  for (let i = 1; i < d.length; i++) assert.ok(Math.abs(d[i].fade - d[i - 1].fade) <= 0.0004 * (d[i].at - d[i - 1].at) + 1e-6);
  const near = (pos) => d.reduce((m, x) => (Math.abs(x.pos - pos) < Math.abs(m.pos - pos) ? x : m)).fade;
  assert.ok(near(8000) > 0.995 && near(6000) > 0.995, 'full on the bar line');
  const low = Math.pow(0.96, 1 / 2.4);
  assert.ok(Math.abs(near(7000) - low) < 0.002, `mid-bar ${near(7000)}`);
  await p.close();
});
