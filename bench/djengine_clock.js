// The offline render's clock on the audio thread, for bench/djengine_bench.mjs: the audio thread has
// none of its own. As a worker it writes performance.now() into the shared buffer it is given, over
// and over; as an audio worklet, processor 'bench-clock' stamps each quantum from that buffer as
// it comes to it, after the engine's nodes (it is the destination's last input).
'use strict';

if (typeof registerProcessor === 'function') {
  registerProcessor('bench-clock', class extends AudioWorkletProcessor {
    constructor(o) {
      super();
      this.now = new Float64Array(o.processorOptions.now);
      this.stamps = new Float64Array(o.processorOptions.stamps);
    }

    process() {
      const q = Math.round(currentFrame / 128);
      if (q < this.stamps.length) this.stamps[q] = this.now[0];
      return true;
    }
  });
} else {
  onmessage = (e) => {
    const now = new Float64Array(e.data);
    postMessage('ticking');
    for (;;) now[0] = performance.now();
  };
}
