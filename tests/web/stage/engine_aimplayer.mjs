// A scripted player for the aim's and the silence's tests: it plays at the party's place plus
// `shift` ms, whatever the engine's aim says, until the engine moves it: a seek lands it on the
// target plus `landOff` (a load after `loadMs`); a rate nudge moves it by its command after a
// flight of |command| x 4 ms (nothing unless it `honours` speed), resets the timeline as it ends
// and reports done. It reports its place every 100 ms as the stage page does.

import { PLAYING, alsoOn, song, world } from './engine_fixture.mjs';

export function scriptedPlayer(w) {
  const e = w.engine;
  const p = { shift: 0, landOff: 0, loadMs: 1, honours: true };
  p.place = () => e.state.posAt(w.host()) + p.shift;
  // Off the engine's target by ms.
  p.at = (ms) => {
    p.shift = e.offsetMs() + ms;
  };
  p.drift = () => p.shift - e.offsetMs();
  const land = () => p.at(p.landOff);
  const wrap = (name, act) => alsoOn(e.page, name, act);
  wrap('loadVideo', (id) => w.timers.setTimeout(() => {
    land();
    e.onState(PLAYING);
    e.onPlayingId(id);
  }, p.loadMs));
  for (const name of ['seekNew', 'seekTo', 'fadeSeek']) wrap(name, land);
  // The page resets the timeline as a flight ends (the readings of the flight are gone with it).
  // A landing asked to bend moves 3 ms a 100 ms, as a film's bend does.
  wrap('rateNudge', (command, id, landing) => {
    const took = Math.abs(command) * (landing === true ? 100 / 3 : 4);
    w.timers.setTimeout(() => {
      const moved = p.honours ? command : 0;
      p.shift += moved;
      e.onPosReset();
      e.onNudgeDone(Math.abs(moved), took, 0, id, Math.abs(moved));
    }, took);
  });
  const report = () => {
    if (e.state && e.playerStateCode === PLAYING) {
      const at = p.place();
      e.onTime(at / 1000, 600);
      e.onPos(at, 1);
    }
    w.timers.setTimeout(report, 100);
  };
  w.timers.setTimeout(report, 100);
  return p;
}

// An engine with its tick running, given a song that began `sinceMs` ago: already playing on the
// schedule, its settling and tight start over, or (settle false) just come, its ops and lines kept.
// `before(e)` runs before the song comes (silence allowed, the room).
export function playingWorld({ sinceMs = 60000, settle = true, before, id } = {}) {
  const w = world();
  const e = w.engine;
  const p = scriptedPlayer(w);
  before?.(e);
  e.start();
  w.clear();
  e.applyState(song(w, { at: -sinceMs, id }));
  if (settle) {
    w.advance(16000);
    w.clear();
  }
  return { w, e, p };
}

// The engine's lines since the last clear that start with `prefix`.
export const linesFrom = (w, prefix) => w.lines().filter((l) => l.startsWith(prefix));
