// How far the sound of the stage page's own media element trails the element on this PC. The
// page's media elements play through one shared output stream, and the element's clock counts as
// played the buffer it has just handed that stream: on a real sound server a click sounded 19-20
// ms after its place on the element's clock with that buffer at 20.5 ms, and 26 ms after with it
// at 25.6, while nothing the element tells showed it. A change of the element's volume comes later
// still: the stream takes it up at its next pull of a buffer and sounds it the stream's whole
// latency on (57-76 ms with that latency at 56). The platform sizes that stream as it sizes an
// audio context's that is asked for playback, whose base latency is that buffer and whose output
// latency, once the device has told it, is that stream's: a context is made for the reading when
// the page starts, before any song plays on it, and closed once it has told both. 0 (the lag) or
// null (the volume's delay) where the page has no audio context or it tells nothing believable.
'use strict';

const _soundLag = (function soundLag() {
  const MAX_SEC = 0.2;
  const TOLD_WITHIN_MS = 3000;
  const LOOK_EVERY_MS = 100;
  let sec = null;
  let volumeSec = null;

  const believable = (v) => typeof v === 'number' && v > 0 && v < MAX_SEC;

  function close(c) {
    try {
      c.close().catch(() => {});
    } catch (e) {
      // A context that cannot close goes with the page.
    }
  }

  // The device tells a running context's output latency a little after it starts.
  function awaitTold(c, base) {
    const until = performance.now() + TOLD_WITHIN_MS;
    const look = () => {
      const out = c.outputLatency;
      if (believable(out)) {
        volumeSec = out + base / 2;
        close(c);
      } else if (performance.now() > until) close(c);
      else setTimeout(look, LOOK_EVERY_MS);
    };
    look();
  }

  function read() {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    if (typeof Ctx !== 'function') return 0;
    let c = null;
    try {
      c = new Ctx({ latencyHint: 'playback' });
      const b = c.baseLatency;
      if (!believable(b)) {
        close(c);
        return 0;
      }
      awaitTold(c, b);
      return b;
    } catch (e) {
      if (c) close(c);
      return 0;
    }
  }

  return {
    // The lag in seconds, read the first time it is asked.
    sec() {
      if (sec === null) sec = read();
      return sec;
    },
    // The delay from a volume set on the element to its sound, in seconds, once known.
    volumeSec() {
      this.sec();
      return volumeSec;
    },
  };
})();
