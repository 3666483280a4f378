// The engine following the party's state under node: new track or new schedule, each kind of state
// laid onto the page, the wait for the party clock, the page's calls and the seek-latency learner.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { P, VID, song, world } from './engine_fixture.mjs';

const OTHER = 'aaaaaaaaaaa';

describe('building the engine', () => {
  test('both clocks are required', () => {
    for (const opts of [{}, { nowMs: () => 1 }, { hostNowMs: () => 1 }]) {
      assert.throws(() => P.create(opts), { message: 'Palimbrosa.create: hostNowMs() and nowMs() are required' });
    }
  });

  test('its clock never starts below 100000 ms, and the shift is kept for the bridge', () => {
    for (const [first, shift] of [[12.7, 99988], [250000.9, 0]]) {
      const e = P.create({ hostNowMs: () => 0, nowMs: () => first });
      assert.equal(e.clockShiftMs(), shift);
      assert.equal(e.now(), Math.trunc(first) + shift);
    }
  });

  test('a clockReady that throws counts as ready', () => {
    const e = P.create({ hostNowMs: () => 0, nowMs: () => 0, clockReady: () => { throw new Error('x'); } });
    assert.equal(e.clockReady(), true);
  });
});

describe('the state as the page sees it', () => {
  for (const [what, msg, pageId] of [
    ['a file state with file id a1', { source: 'file', fileId: 'a1', playing: true }, 'f:a1'],
    ['a file state with a bad file id', { source: 'file', fileId: 'a/1', playing: true }, null],
    ['a file id on a video-site state', { source: 'yt', fileId: 'a1' }, null],
    ['an audio-site id', { videoId: 'sc:abc%2Fdef' }, 'abc%2Fdef'],
  ]) {
    test(what + ' plays as ' + pageId, () => {
      assert.equal(P.PlaybackState.fromMessage(msg).pageId(), pageId);
    });
  }

  test('a stage call\'s switch only on a playing state; the karaoke version only as a non-empty text', () => {
    const s = (o) => P.PlaybackState.fromMessage(o);
    assert.equal(s({ playing: true, kp: 1 }).keepPlaying, true);
    assert.equal(s({ playing: false, kp: true }).keepPlaying, false);
    assert.equal(s({ playing: true, kp: '1' }).keepPlaying, false);
    assert.equal(s({ kv: '' }).karaokeOf, null);
    assert.equal(s({ videoId: VID, seq: 4 }).key(), VID + '#4');
  });

  for (const [id, ok] of [
    [VID, true], ['dQw4w9WgXc', false], ['u:https%3A%2F%2Fa.b', true], ['u:' + 'a'.repeat(399), false],
    ['f:a1', true], ['f:' + 'a'.repeat(65), false], ['sc:abc', false], [5, false],
  ]) {
    test(`a page may name ${String(id).slice(0, 20)}: ${ok}`, () => assert.equal(P.okPageId(id), ok));
  }
});

describe('new track or new schedule', () => {
  // Counts the song-start stories begun: one per new track.
  function counted(w) {
    const e = w.engine;
    let stories = 0;
    const begin = e._storyBegin.bind(e);
    e._storyBegin = (...a) => {
      stories++;
      begin(...a);
    };
    return () => stories;
  }

  for (const [inMs, newTrack] of [[1500, false], [2500, true]]) {
    test(`the same video again at 0 with a new seq while the old state stands ${inMs} ms in: new track ${newTrack}`, () => {
      const w = world();
      const stories = counted(w);
      w.engine.applyState(song(w, { at: -inMs, seq: 1 }));
      w.engine.applyState(song(w, { at: 3000, seq: 2 }));
      assert.equal(stories(), newTrack ? 2 : 1);
    });
  }

  test('a paused state at 0 with a new seq is a new schedule, another video a new track', () => {
    const w = world();
    const stories = counted(w);
    w.engine.applyState(song(w, { at: -9000 }));
    w.engine.applyState(song(w, { seq: 2, playing: false }));
    assert.equal(stories(), 1);
    w.engine.applyState(song(w, { id: OTHER, seq: 3 }));
    assert.equal(stories(), 2);
  });

  test('a stage call\'s switch that lands on the video already playing is kept playing', () => {
    const w = world();
    const e = w.engine;
    const stories = counted(w);
    e.applyState(song(w, { at: -10000, seq: 1 }));
    e.onState(1);
    e.onTime(10, 200);
    e.applyState(song(w, { id: OTHER, at: 2000, seq: 2, kp: 1 }));
    assert.equal(stories(), 2);
    // The host calls the switch off: its own video at the place this player already plays.
    e.onState(1);
    e.onTime(10, 200);
    w.clear();
    e.loadedVideoId = VID;
    e.applyState(song(w, { pos: 10400, at: 400, seq: 3 }));
    assert.equal(stories(), 2);
    assert.equal(e.keptPlayingSeq, 3);
  });
});

describe('laying a state onto the page', () => {
  test('a state anchored 6 minutes ahead waits for the clock and loads nothing', () => {
    const w = world();
    w.engine.applyState(song(w, { at: 6 * 60000 }));
    assert.deepEqual(w.named('loadVideo'), []);
    assert.deepEqual(w.lines(), ['⏱ waiting for the party clock before playing — the song\'s start came out 6 min away']);
    assert.equal(w.engine.waitingClock, true);
  });

  test('a mid-song start on a changed video targets now + aim + seekLeadMs + 400', () => {
    const w = world();
    const e = w.engine;
    e.setNudgeMs(30);
    e.setFineMs(7);
    e.applyState(song(w, { pos: 60000, at: -2000 }));
    assert.deepEqual(w.named('loadVideo'), [['loadVideo', VID, (62000 + 35 + 400 + 400) / 1000, 1]]);
    assert.equal(e.loadPending, true);
    // The same video again, at a place out of step: a jump without the cold load's extra.
    e.onState(1);
    e.onTime(10, 300);
    w.clear();
    e.applyState(song(w, { pos: 60000, at: -2000, seq: 2 }));
    // Silence not allowed: a priming's mute would be released first.
    assert.deepEqual(w.ops, [['unmuteP'], ['seekNew', (62000 + 35 + 400) / 1000], ['play']]);
  });

  test('a playing state already in step is left alone', () => {
    const w = world();
    const e = w.engine;
    e.applyState(song(w, { pos: 0, at: -10000 }));
    e.onState(1);
    e.onTime(10.2, 300);
    w.clear();
    e.applyState(song(w, { pos: 0, at: -10000, seq: 2 }));
    assert.deepEqual(w.ops, []);
  });

  test('a paused state for the video already cued is cued again, never sought', () => {
    const w = world();
    const e = w.engine;
    e.applyState(song(w, { pos: 5000, playing: false }));
    assert.deepEqual(w.named('cueVideo'), [['cueVideo', VID, 5, 1]]);
    e.onState(5);
    w.clear();
    e.applyState(song(w, { pos: 8000, playing: false, seq: 2 }));
    assert.deepEqual(w.ops, [['cueVideo', VID, 8, 2], ['unmuteP']]);
    // Paused after playing: a pause and a jump.
    e.onState(2);
    w.clear();
    e.applyState(song(w, { pos: 9000, playing: false, seq: 3 }));
    assert.deepEqual(w.ops, [['pause'], ['seekNew', 9], ['unmuteP']]);
  });

  test('an empty state stops the stream (pauses on the seek-only page) and forgets the video', () => {
    for (const [sc, stop] of [[false, 'stopStream'], [true, 'pause']]) {
      const w = world({ opts: { scPage: sc } });
      const e = w.engine;
      e.applyState(song(w, { at: -1000 }));
      w.clear();
      e.applyState({ seq: 2, playing: false });
      assert.deepEqual(w.ops, [[stop], ['unmuteP']]);
      assert.equal(e.loadedVideoId, null);
      assert.equal(e.wantsPlaying(), false);
    }
  });

  test('the tick pauses a player found playing while the party has no song', () => {
    const w = world();
    const e = w.engine;
    e.applyState({ seq: 2 });
    e.onState(1);
    w.clear();
    e.tick();
    assert.deepEqual(w.ops, [['pause']]);
    assert.deepEqual(w.lines(), ['🔇 no song in the party, and the player was playing — paused']);
  });

  test('a scheduled start loads muted at the position, parks when it plays and presses play at the instant', () => {
    const w = world();
    const e = w.engine;
    e.setNudgeMs(100);
    e.onPlayingId(OTHER); // the page named a video before: the priming waits for this one's name
    w.clear();
    e.applyState(song(w, { pos: 30000, at: 3000 }));
    assert.deepEqual(w.ops, [['muteP'], ['loadVideo', VID, 30, 1]]);
    assert.equal(e.wantsPlaying(), true);
    // The page plays muted; it names its video and reaches the primed place.
    w.advance(800);
    e.onState(1);
    e.onTime(30.1, 300);
    assert.equal(e.priming, true, 'waits for the page to name the video');
    e.onPlayingId(VID);
    assert.equal(e.priming, false);
    assert.deepEqual(w.ops.slice(2), [['pause'], ['seekTo', 30], ['unmuteP']]);
    // Pressed at the anchor less the aim.
    w.clear();
    w.advance(3000 - 100 - 800 - 1);
    assert.deepEqual(w.ops, []);
    w.advance(1);
    assert.deepEqual(w.ops, [['play']]);
  });

  test('a start instant that passes while priming starts at the party\'s place once the buffer is hot', () => {
    const w = world();
    const e = w.engine;
    e.applyState(song(w, { pos: 0, at: 1000 }));
    w.advance(1500);
    e.onPlayingId(VID);
    e.onState(1);
    e.onTime(0.2, 300);
    assert.deepEqual(w.ops.slice(2), [['unmuteP'], ['seekTo', (500 + 400) / 1000], ['unmuteP']]);
    assert.equal(e.pendingSeekTargetMs, 900);
  });

  test('a reset pauses a ready page and forgets the party', () => {
    const w = world();
    const e = w.engine;
    e.applyState(song(w, { at: 5000 }));
    w.clear();
    e.reset();
    assert.deepEqual(w.ops, [['pause']]);
    assert.equal(e.state, null);
    assert.equal(e.loadedVideoId, null);
    w.advance(6000);
    assert.deepEqual(w.ops, [['pause']], 'the scheduled press went with it');
  });
});

describe('the wait for the party clock', () => {
  test('a playing state waits, said once; the tick applies it once the clock is ready', () => {
    const w = world({ clockReady: false });
    const e = w.engine;
    e.start();
    e.applyState(song(w, { pos: 1000, at: -500 }));
    w.advance(1400); // ticks at 700 and 1200
    assert.deepEqual(w.named('loadVideo'), []);
    assert.deepEqual(w.lines(), ['⏱ waiting for the party clock before playing — the party clock is not this player\'s yet']);
    w.clockIsReady = true;
    w.advance(500);
    assert.equal(w.named('loadVideo').length, 1);
    assert.deepEqual(w.lines().slice(1), ['⏱ the party clock is here after 1700 ms — playing at the party\'s place']);
  });

  test('a paused state and an empty one never wait', () => {
    const w = world({ clockReady: false });
    w.engine.applyState(song(w, { playing: false }));
    assert.equal(w.named('cueVideo').length, 1);
    assert.deepEqual(w.lines(), []);
  });

  test('a place that is still absurd when the clock comes waits again without a second line', () => {
    const w = world();
    const e = w.engine;
    e.applyState(song(w, { pos: 0, at: -13 * 3600 * 1000 }));
    assert.deepEqual(w.lines(), ['⏱ waiting for the party clock before playing — the song\'s place came out as 46801 s']);
    e.tick();
    e.tick();
    assert.equal(w.lines().length, 1);
    assert.deepEqual(w.named('loadVideo'), []);
  });

  test('states wait for the page too, and a page that says ready gets the held state at once', () => {
    const w = world({ ready: false });
    const e = w.engine;
    e.applyState(song(w, { at: -1000 }));
    assert.deepEqual(w.ops, []);
    e.onReady(false);
    assert.equal(w.named('loadVideo').length, 1);
    assert.deepEqual(w.events[0], ['onPlayerReady', false]);
  });
});

describe('the page\'s calls', () => {
  test('an error naming another video is pinned on it; one without a valid name on the video loaded', () => {
    const w = world();
    const e = w.engine;
    e.applyState(song(w, { at: -1000 }));
    e.onErrorFor(150, OTHER);
    e.applyState(song(w, { at: -1000, seq: 2 }));
    e.onErrorFor(100.7, 'not an id');
    e.onError(5);
    assert.deepEqual(w.told('onPlayerError'),
      [['onPlayerError', 150, OTHER], ['onPlayerError', 100, VID], ['onPlayerError', 5, '']]);
  });

  test('the video playing is told once, again after an error about it', () => {
    const w = world();
    const e = w.engine;
    e.onPlayingId(VID);
    e.onPlayingId(VID);
    e.onPlayingId('bad');
    e.onErrorFor(5, VID);
    e.onPlayingId(VID);
    assert.deepEqual(w.told('onVideoPlaying').length, 2);
  });

  test('a video played alone that ends is said once per engine, with no arguments', () => {
    const w = world();
    w.engine.onState(0);
    w.engine.onState(0);
    assert.deepEqual(w.told('onTrackEnded'), [['onTrackEnded']]);
  });

  test('a load is in flight until the page names the video loaded', () => {
    const w = world();
    const e = w.engine;
    e.onPlayingId(OTHER);
    e.applyState(song(w, { at: -1000 }));
    assert.equal(e.loadInFlight(), true);
    e.onState(3);
    assert.equal(e.loadPending, false);
    e.onPlayingId(VID);
    assert.equal(e.loadInFlight(), false);
  });

  test('operations the page lacks or that throw are skipped; the engine goes on', () => {
    const w = world();
    w.engine.page = { loadVideo: () => { throw new Error('gone'); } };
    w.engine.applyState(song(w, { at: -1000 }));
    assert.equal(w.engine.loadedVideoId, VID);
  });
});

describe('the seek-latency learner', () => {
  // A mid-song start (target remembered), then a reading at `after` ms that is `off` ms from it.
  for (const [what, after, off, state, lead] of [
    ['a landing 200 ms later', 200, 100, 1, Math.trunc(0.7 * 400 + 0.3 * 200)],
    ['a reading 600 ms off', 200, 600, 1, 400],
    ['a reading while buffering', 200, 0, 3, 400],
    ['a seek older than 4 s', 4001, 0, 1, 400],
    ['a latency of 3000 ms or more', 3000, 0, 1, 400],
  ]) {
    test(what + ' leaves the lead at ' + lead, () => {
      const w = world();
      const e = w.engine;
      e.applyState(song(w, { pos: 0, at: -1000 }));
      const target = e.pendingSeekTargetMs;
      e.onState(state);
      w.advance(after);
      e.onTime((target + off) / 1000, 300);
      assert.equal(e.seekLeadMs, lead);
    });
  }

  test('the lead stays within 50..1200', () => {
    const w = world();
    const e = w.engine;
    e.seekLeadMs = 1200;
    e.applyState(song(w, { pos: 0, at: -1000 }));
    e.onState(1);
    w.advance(2999);
    e.onTime(e.pendingSeekTargetMs / 1000, 300);
    assert.equal(e.seekLeadMs, 1200);
  });
});

describe('the aim\'s terms', () => {
  test('the tune holds ±800, the fine tune 5 ms steps within ±20, the lead 0..800', () => {
    const e = world().engine;
    const cases = [
      [() => e.setNudgeMs(900), () => e.getNudgeMs(), 800],
      [() => e.setNudgeMs(-950), () => e.getNudgeMs(), -800],
      [() => e.setFineMs(7), () => e.getFineMs(), 5],
      [() => e.setFineMs(8), () => e.getFineMs(), 10],
      [() => e.setFineMs(-3), () => e.getFineMs(), -5],
      [() => e.setFineMs(2), () => e.getFineMs(), 0],
      [() => e.setFineMs(30), () => e.getFineMs(), 20],
      [() => e.setFineMs('x'), () => e.getFineMs(), 0],
      [() => e.setVoiceLeadMs(900.4), () => e.voiceLeadMs(), 800],
      [() => e.addTimelineTrim(650), () => e.timelineTrimMs(), 650],
      [() => e.addTimelineTrim(100), () => e.timelineTrimMs(), 700],
    ];
    for (const [set, get, want] of cases) {
      set();
      assert.equal(get(), want);
    }
    assert.equal(e.offsetMs(), -800 + 0 + 800 + 700);
  });
});
