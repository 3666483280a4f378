// The live deck's page helpers, run in the page before its scripts: an engine on an offline
// context, tones as buffers, and every word posted to a deck processor and every report back, by
// deck (the first port the engine speaks to is A's).
export function helpers() {
  const ports = [];
  const deckOf = (port) => {
    let i = ports.indexOf(port);
    if (i < 0) i = ports.push(port) - 1;
    return i;
  };
  const words = [];
  const reports = [[], []];
  const post = MessagePort.prototype.postMessage;
  MessagePort.prototype.postMessage = function recorded(w, ...rest) {
    if (w && typeof w.t === 'string' && w.t !== 'ping' && w.t !== 'load') {
      const ts = window.__ctx && w.tag === 'start' ? window.__ctx.getOutputTimestamp() : null;
      words.push({ deck: deckOf(this), at: performance.now(), w: { ...w }, ts, k: window.__k });
    }
    return post.call(this, w, ...rest);
  };
  const desc = Object.getOwnPropertyDescriptor(MessagePort.prototype, 'onmessage');
  Object.defineProperty(MessagePort.prototype, 'onmessage', {
    configurable: true,
    get() { return desc.get.call(this); },
    set(fn) {
      const port = this;
      desc.set.call(this, typeof fn !== 'function' ? fn : (e) => {
        if (e.data && e.data.t === 'rep') {
          const r = reports[deckOf(port)];
          const { f, p, b0, f0, rate, playing } = e.data;
          r.push({ f, p, b0, f0, rate, playing, at: performance.now() });
          if (r.length > 2000) r.splice(0, 1000);
        }
        return fn(e);
      });
    },
  });
  // The page engine's own context, for its output timestamps.
  const AC = window.AudioContext;
  window.AudioContext = class extends AC {
    constructor(...args) {
      super(...args);
      window.__ctx = this;
    }
  };
  window.__dj = {
    words,
    reports,
    async engine(seconds) {
      const c = new OfflineAudioContext(2, Math.round(seconds * 48000), 48000);
      const e = window.BroxDJE.engineOn(c);
      const events = [];
      e.onEvent((x) => events.push(x));
      e.open();
      if (!(await e.init())) throw new Error('the engine did not start: ' + e.state().why);
      return { c, e, events };
    },
    tone(c, seconds, hz, a) {
      const b = new AudioBuffer({ numberOfChannels: 2, length: Math.round(seconds * c.sampleRate), sampleRate: c.sampleRate });
      for (let k = 0; k < 2; k++) {
        const x = b.getChannelData(k);
        for (let i = 0; i < x.length; i++) x[i] = a * Math.sin((2 * Math.PI * hz * i) / c.sampleRate);
      }
      return b;
    },
  };
}
