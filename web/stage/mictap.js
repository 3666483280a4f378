// The ear's capture tap on the audio thread: ships the microphone's samples in chunks of at most
// 8192 frames, each with the context frame it starts at, so that a gap stays a gap.
'use strict';

class BroxMicTap extends AudioWorkletProcessor {
  constructor() {
    super();
    this.buf = new Float32Array(8192);
    this.n = 0;
    this.start = 0;
  }
  process(inputs) {
    const ch = inputs[0] && inputs[0][0];
    if (!ch) return true;
    if (this.n === 0) this.start = currentFrame;
    // A block that does not follow the last one sends what came before it first.
    if (this.n > 0 && currentFrame !== this.start + this.n) this.flush();
    if (this.n === 0) this.start = currentFrame;
    if (this.n + ch.length > this.buf.length) this.flush();
    if (this.n === 0) this.start = currentFrame;
    this.buf.set(ch, this.n);
    this.n += ch.length;
    if (this.n === this.buf.length) this.flush();
    return true;
  }
  flush() {
    if (this.n === 0) return;
    this.port.postMessage({ samples: this.buf.slice(0, this.n), frame: this.start });
    this.n = 0;
  }
}

registerProcessor('brox-mic-tap', BroxMicTap);
