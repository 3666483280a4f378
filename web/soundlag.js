// How far the sound of the stage page's own media element trails the element's clock on this
// PC. The page's media elements play through one shared output stream, and the element's clock
// counts as played the buffer it has just handed that stream: on a real sound server a click
// sounded 19-20 ms after its place on the element's clock with that buffer at 20.5 ms, and 26 ms
// after with it at 25.6, while nothing the element tells showed it. The platform sizes that
// stream as it sizes an audio context's that is asked for playback, whose base latency is that
// buffer; a context is made for the reading and closed at once, when the page starts, before any
// song plays on it. 0 where the page has no audio context or it tells nothing believable.
'use strict';

const _soundLag = (function soundLag() {
  const MAX_SEC = 0.2;
  let sec = null;

  function read() {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    if (typeof Ctx !== 'function') return 0;
    let c = null;
    try {
      c = new Ctx({ latencyHint: 'playback' });
      const b = c.baseLatency;
      return typeof b === 'number' && b > 0 && b < MAX_SEC ? b : 0;
    } catch (e) {
      return 0;
    } finally {
      try {
        if (c) c.close().catch(() => {});
      } catch (e) {
        // A context that cannot close goes with the page.
      }
    }
  }

  return {
    // The lag in seconds, read the first time it is asked.
    sec() {
      if (sec === null) sec = read();
      return sec;
    },
  };
})();
