// Song lengths and the song's end in the page engine, driven by a hand-moved clock: when a length
// is believed, a live stream, the past-end rule read twice, the write guard, the hold and the
// end said once.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { SongLengths } = require('../../../web/stage/songlength.js');

const L = 200000;
const VID = 'dQw4w9WgXcQ';

// A book with a clock, the party's place, and a record of what it asked of the engine.
function rig() {
  const r = { t: 10000, place: 0, lines: [], holds: 0, ended: [], pauses: 0, reapplied: 0 };
  r.book = new SongLengths({
    now: () => r.t,
    log: (line) => r.lines.push(line),
    place: () => r.place,
    onHold: () => r.holds++,
    onTrackEnded: (seq, vid, len) => r.ended.push([seq, vid, len]),
  });
  r.player = { playing: true, ended: false, loadPending: false, lastLengthMs: L, pause: () => r.pauses++, reapply: () => r.reapplied++ };
  r.tick = () => r.book.tick(r.state, r.player);
  r.state = { videoId: VID, seq: 4, playing: true };
  return r;
}

// A rig whose song's length is believed: read twice 3 s apart.
function believed() {
  const r = rig();
  r.book.noteDuration(VID, L);
  r.t += 3000;
  r.book.noteDuration(VID, L);
  return r;
}

describe('the durations book', () => {
  test('a length is believed once read over 3000 ms', () => {
    for (const [span, want] of [[2999, 0], [3000, L], [4000, L]]) {
      const r = rig();
      r.book.noteDuration(VID, L);
      r.t += span;
      r.book.noteDuration(VID, L);
      assert.equal(r.book.durFor(VID), want, 'read over ' + span + ' ms');
      assert.equal(r.book.lenFor(VID), L, 'the priming takes the length as read');
    }
  });

  test('a length that grows by over 2000 ms is a live stream, said once, with no end', () => {
    const r = rig();
    r.book.noteDuration(VID, 60000);
    r.t += 1000;
    r.book.noteDuration(VID, 62000);
    assert.equal(r.lines.length, 0, '2000 ms of growth is still one length');
    r.t += 4000;
    r.book.noteDuration(VID, 62001);
    r.book.noteDuration(VID, 70000);
    assert.deepEqual(r.lines, ['📡 dQw4w9WgXcQ is a live stream (its length grows as it plays): it has no end to be past']);
    assert.equal(r.book.durFor(VID), 0);
    assert.equal(r.book.lenFor(VID), 0);
    assert.equal(r.book.maySeek(r.state, 10 * L), true);
  });

  test('no length, nothing kept; the audio-site page lends its own length to the song loaded', () => {
    const r = rig();
    r.book.noteDuration(VID, 0);
    r.book.noteDuration('', 5000);
    assert.equal(r.book.lenFor(VID), 0);
    const audio = { scPage: true, loadedId: 'sc:42', lengthMs: 180000 };
    assert.equal(r.book.lenFor('sc:42', audio), 180000);
    assert.equal(r.book.lenFor('sc:43', audio), 0);
    assert.equal(r.book.lenFor('sc:42', { ...audio, scPage: false }), 0);
  });

  test('the 33rd video forgets the first', () => {
    const r = rig();
    for (let i = 0; i <= 32; i++) r.book.noteDuration('video' + i, 1000 + i);
    assert.equal(r.book.lenFor('video0'), 0);
    assert.equal(r.book.lenFor('video1'), 1001);
    assert.equal(r.book.lenFor('video32'), 1032);
  });
});

describe('past the end', () => {
  test('a seek inside the guard is refused, one just before it is sent', () => {
    const r = believed();
    r.tick();
    assert.equal(r.book.maySeek(r.state, L - 1501), true);
    assert.equal(r.book.maySeek(r.state, L - 1499), false);
    assert.equal(r.book.maySeek({ ...r.state, playing: false }, L), true, 'a paused state holds nothing');
  });

  test('a first reading refuses but holds nothing; the next tick within 3 s holds and pauses', () => {
    const r = believed();
    r.place = L + 5000;
    r.tick();
    assert.equal(r.book.maySeek(r.state, L + 5000), false);
    assert.equal(r.holds, 0);
    assert.deepEqual(r.lines, ["⏭ past the song's end? the party asks for 205 s of a 200 s song — read again"]);
    assert.equal(r.book.maySeek(r.state, L + 5100), false, 'a second reading on the same tick');
    assert.equal(r.holds, 0);
    assert.equal(r.lines.length, 1);
    assert.equal(r.book.mayPlay(r.state), false, 'no play while a first reading waits');

    r.t += 700;
    assert.deepEqual(r.tick(), { status: "past this song's end — holding for the next" });
    assert.equal(r.holds, 1);
    assert.equal(r.lines[1], '⏭ the party asks for 205 s of a 200 s song — it is over here; waiting for the next');
    assert.equal(r.book.mayPlay(r.state), false);
  });

  test('a first reading older than 3 s is read again rather than held', () => {
    const r = believed();
    r.tick();
    r.book.maySeek(r.state, L);
    r.place = 1000;
    r.t += 3001;
    r.tick();
    r.place = L;
    assert.equal(r.book.maySeek(r.state, L), false);
    assert.equal(r.holds, 0);
    assert.equal(r.lines.length, 2, 'a fresh first reading');
  });

  test('held, the end is said once after 2000 ms; a corrected clock plays again at once', () => {
    const r = believed();
    r.place = L;
    r.tick();
    r.book.driftTarget(r.state, L);
    r.t += 500;
    r.tick();
    assert.equal(r.holds, 1);
    r.t += 1999;
    r.tick();
    assert.equal(r.pauses, 1, 'the player still played');
    assert.deepEqual(r.ended, []);
    r.t += 1;
    r.tick();
    r.t += 500;
    r.tick();
    assert.deepEqual(r.ended, [[4, VID, L]]);

    r.place = 60000;
    assert.deepEqual(r.tick(), { status: null });
    assert.equal(r.reapplied, 1);
    assert.equal(r.lines.at(-1), "⏭ the party's place is inside the song again — playing it");
    assert.equal(r.book.mayPlay(r.state), true);
    assert.equal(r.tick(), null);
  });

  test('a first reading is forgotten on a natural end, another state, or a party left', () => {
    const cases = [
      ['the player ended by itself', (r) => (r.player.ended = true)],
      ['another state', (r) => (r.state = { ...r.state, seq: 5 })],
      ['a state with no media', (r) => (r.state = { seq: 6, playing: false })],
    ];
    for (const [why, change] of cases) {
      const r = believed();
      r.place = L;
      r.tick();
      r.book.maySeek(r.state, L);
      change(r);
      r.t += 500;
      r.tick();
      r.state = { videoId: VID, seq: 4, playing: true };
      r.player.ended = false;
      r.t += 500;
      r.tick();
      assert.equal(r.holds, 0, why);
    }
  });

  test('the drift loop asks only at the length itself; its first reading clears the rate line', () => {
    const r = believed();
    r.place = L;
    r.tick();
    assert.deepEqual(r.book.driftTarget(r.state, L - 1), { stop: false, clearRate: false });
    assert.equal(r.lines.length, 0, 'the song plays out its own tail');
    assert.deepEqual(r.book.driftTarget(r.state, L), { stop: true, clearRate: true });
    r.t += 100;
    r.tick();
    assert.deepEqual(r.book.driftTarget(r.state, L + 100), { stop: true, clearRate: false });
  });

  test('a player that ended is said once per state', () => {
    const r = believed();
    assert.equal(r.book.endedByPlayer(r.state, 0), true);
    assert.equal(r.book.endedByPlayer(r.state, 0), false);
    assert.deepEqual(r.ended, [[4, VID, 0]]);
  });
});
