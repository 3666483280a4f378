// A stand-in for the video site's frame API, served under the site's own host name by the tests'
// request interception. Like the published API it drives the player frame by messages and answers
// every getter from a cache that the frame's "infoDelivery" posts refresh, so a getter between two
// posts reads a stale value. It also keeps what the page asked (window.__yt.calls) for the tests.
'use strict';

(function fakeFrameApi() {
  const ORIGIN = 'https://www.youtube.com';

  class Player {
    constructor(target, options) {
      this.frame = typeof target === 'string' ? document.getElementById(target) : target;
      this.events = (options && options.events) || {};
      this.info = {
        currentTime: 0, duration: 0, playerState: -1, playbackRate: 1, volume: 100, muted: false,
        videoLoadedFraction: 0, playbackQuality: '', availablePlaybackRates: [1], videoData: null,
      };
      this.calls = [];
      window.__yt = this;
      window.addEventListener('message', (ev) => this.take(ev));
      this.frame.addEventListener('load', () => this.post({ event: 'listening' }));
      this.post({ event: 'listening' });
    }

    post(o) {
      try {
        this.frame.contentWindow.postMessage(JSON.stringify(o), ORIGIN);
      } catch (e) {
        // A frame between two documents hears the next "listening".
      }
    }

    command(func, ...args) {
      this.calls.push([func, performance.now(), ...args]);
      this.post({ event: 'command', func, args });
    }

    fire(name, data) {
      const fn = this.events[name];
      if (typeof fn === 'function') fn({ target: this, data });
    }

    take(ev) {
      if (ev.source !== this.frame.contentWindow || ev.origin !== ORIGIN || typeof ev.data !== 'string') return;
      let o;
      try {
        o = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      switch (o.event) {
        case 'infoDelivery':
          Object.assign(this.info, o.info);
          break;
        case 'onReady':
          this.fire('onReady');
          break;
        case 'onStateChange':
          this.info.playerState = o.info;
          this.fire('onStateChange', o.info);
          break;
        case 'onPlaybackRateChange':
          this.info.playbackRate = o.info;
          this.fire('onPlaybackRateChange', o.info);
          break;
        case 'onPlaybackQualityChange':
          this.fire('onPlaybackQualityChange', o.info);
          break;
        case 'onError':
          this.fire('onError', o.info);
          break;
      }
    }

    loadVideoById(id, start) { this.command('loadVideoById', id, start || 0); }
    cueVideoById(id, start) { this.command('cueVideoById', id, start || 0); }
    playVideo() { this.command('playVideo'); }
    pauseVideo() { this.command('pauseVideo'); }
    stopVideo() { this.command('stopVideo'); }
    seekTo(sec, ahead) { this.command('seekTo', sec, ahead); }
    setPlaybackRate(r) { this.command('setPlaybackRate', r); }
    mute() { this.command('mute'); }
    unMute() { this.command('unMute'); }
    setVolume(v) { this.command('setVolume', v); }
    getCurrentTime() { return this.info.currentTime; }
    getDuration() { return this.info.duration; }
    getPlayerState() { return this.info.playerState; }
    getVideoLoadedFraction() { return this.info.videoLoadedFraction; }
    getPlaybackRate() { return this.info.playbackRate; }
    getAvailablePlaybackRates() { return this.info.availablePlaybackRates.slice(); }
    isMuted() { return this.info.muted; }
    getVolume() { return this.info.volume; }
    getVideoData() { return this.info.videoData; }
    getPlaybackQuality() { return this.info.playbackQuality; }
  }

  window.YT = { Player, loaded: 1 };
  Promise.resolve().then(() => {
    if (typeof window.onYouTubeIframeAPIReady === 'function') window.onYouTubeIframeAPIReady();
  });
})();
