// The audio-site stage page's differences from the stage frame's glue (bridge.js, which reads
// them as window.broxGlue): the engine runs seek-only; the widget has no automatic play of its
// own, no stream, no title, no idle touch and no picture for the wall, so none of those messages
// go out or are taken; fewer status lines reach the record.
'use strict';

(function scGlue() {
  const RECORD_LINES = ['🔇', '🎚 sound on', '🎚 silence over', '🎯', '🎬'];
  const NO_WALL = '🧲 this track has no picture — the wall does nothing on SoundCloud';
  const nothing = () => {};
  let wallSaid = false;

  window.broxGlue = {
    scPage: true,
    channelOf: (s) => (RECORD_LINES.some((p) => s.startsWith(p)) ? 'SYNC' : ''),
    listener: ({ send }) => ({
      onPlayerReady: () => send({ m: 'playerReady' }),
      // Without `nl`: a seek-only start teaches the next frame no start lead.
      onSongStart: (s) => send({ m: 'songStart', ...s }),
      onAutoMuted: nothing,
      onAutoPlaying: nothing,
      onLateLoad: nothing,
      onReloadStage: nothing,
      onIdleTouch: nothing,
      onVideoTitle: nothing,
      onVideoPlaying: nothing,
    }),
    handlers: ({ send, ops }) => ({
      volume: (msg) => ops().setVolumeP?.(msg.pct),
      // Every panel keeps its own sound; the wall is told once that it has nothing to slice.
      wallView(msg) {
        const idx = typeof msg.idx === 'number' ? msg.idx : -1;
        if (idx < 0) {
          wallSaid = false;
          return;
        }
        if (wallSaid) return;
        wallSaid = true;
        send({ m: 'log', ch: 'PARTY', line: NO_WALL });
      },
      fileUrl: null,
      djNext: null,
      djfx: null,
      djfxReset: null,
      djfxPrep: null,
      djfxMeter: null,
      djcShadow: null,
      startLead: null,
      standalone: null,
      sc: null,
    }),
    player: ({ ops }) => ({
      playingFile: null,
      unmuteNow: () => ops().applyMutes?.(),
      duckReadback: () => '',
    }),
  };
})();
