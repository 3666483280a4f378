// A stand-in for the audio site's widget programming interface, served under the widget host's
// own name by the tests' request interception. Like the published interface it drives the widget
// frame by messages: orders go in, events and answers (the load callback, getPosition,
// getDuration) come back later. It keeps what the page asked (window.__sc.calls: [name, at,
// ...args]) and lets a test make the next load fail to be asked (window.__sc.refuseLoad).
'use strict';

(function fakeWidgetApi() {
  const ORIGIN = 'https://w.soundcloud.com';
  const Events = {
    READY: 'ready', PLAY: 'play', PAUSE: 'pause', FINISH: 'finish', ERROR: 'error',
    PLAY_PROGRESS: 'playProgress', LOAD_PROGRESS: 'loadProgress', SEEK: 'seek',
  };

  class FakeWidget {
    constructor(frame) {
      this.frame = frame;
      this.handlers = new Map();
      this.answers = new Map();
      this.nextId = 1;
      this.calls = [];
      this.refuseLoad = false;
      window.__sc = this;
      window.addEventListener('message', (ev) => this.take(ev));
      // The frame may still be loading: it hears the hello once it is there.
      frame.addEventListener('load', () => this.post({ method: 'hello' }));
      this.post({ method: 'hello' });
    }

    post(o) {
      try {
        this.frame.contentWindow.postMessage(JSON.stringify(o), ORIGIN);
      } catch (e) {
        // A frame between two documents hears the next hello.
      }
    }

    order(method, args, answer) {
      this.calls.push([method, performance.now(), ...args]);
      const id = answer ? this.nextId++ : 0;
      if (answer) this.answers.set(id, answer);
      this.post({ method, args, id });
    }

    take(ev) {
      if (ev.source !== this.frame.contentWindow || ev.origin !== ORIGIN || typeof ev.data !== 'string') return;
      let o;
      try {
        o = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (o.answer) {
        const fn = this.answers.get(o.answer);
        this.answers.delete(o.answer);
        if (typeof fn === 'function') fn(o.value);
        return;
      }
      const fn = this.handlers.get(o.event);
      if (typeof fn === 'function') fn(o.data);
    }

    bind(name, fn) { this.handlers.set(name, fn); }
    unbind(name) { this.handlers.delete(name); }
    load(url, options = {}) {
      if (this.refuseLoad) {
        this.refuseLoad = false;
        throw new Error('the widget could not take the load');
      }
      const { callback, ...rest } = options;
      this.order('load', [url, rest], typeof callback === 'function' ? () => callback() : null);
    }
    play() { this.order('play', []); }
    pause() { this.order('pause', []); }
    seekTo(ms) { this.order('seekTo', [ms]); }
    setVolume(v) { this.order('setVolume', [v]); }
    getPosition(fn) { this.order('getPosition', [], fn); }
    getDuration(fn) { this.order('getDuration', [], fn); }
  }

  function Widget(target) {
    const frame = typeof target === 'string' ? document.getElementById(target) : target;
    if (!frame || frame.tagName !== 'IFRAME') throw new Error('SC.Widget needs the widget\'s iframe');
    return new FakeWidget(frame);
  }
  Widget.Events = Events;
  window.SC = { Widget };
})();
