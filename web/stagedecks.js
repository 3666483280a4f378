// The file player's DJ parts: which element plays the party's file (the direct element "vplayer"
// or a deck of the effects engine, stagefx.js), and the move of a playing file onto a deck without
// a gap when its first effect comes on. A routed element runs L (the route's latency) ahead of the
// party, so the page engine, which reads positions through the file player, never sees the route.
// Used by VideoEngine (videoengine.js), loaded after stagefx.js.
'use strict';

const _DECK_MOVE_OFF_S = 0.04; // a deck this far from its place seeks again
const _DECK_MOVE_SEEKS = 2;
const _DECK_MOVE_GIVE_UP_MS = 4000; // of party play
const _DECK_STEP_MS = 10;
const _BRAKE_STEP_MS = 30;
const _BRAKE_MIN_RATE = 0.07;

// api: vplayer() (the direct element), playing() (the held file plays now), url(), id(),
// placeSec() (the party's place now), listen(el) (the player's own element events), log(line),
// take(el, deck) (the deck becomes the playing element), element() (the playing element),
// volume() (this PC's volume, 0..1), rate() (the engine's rate).
window.StageDecks = function StageDecks(api) {
  const fx = () => (typeof _fx === 'object' ? _fx : null);
  const guard = (fn) => {
    try {
      return fn();
    } catch (e) {
      return undefined;
    }
  };
  const refused = new Set(); // files a deck could not play: they stay on "vplayer"
  const listened = new Set();
  let routed = ''; // the song that plays through the effects, from its first effect to its end
  let hand = null; // a move in progress: {el, deck, id, url, seeks, partyMs, lastAt, timer}
  let pre = null; // the queue's next file waiting paused on a deck: {deck, el, id, url, ready}
  let playingDeck = -1; // the deck that plays the held file, -1 for "vplayer"

  const usable = () => fx() !== null && fx().usable() === true;
  const busy = (i) => (hand && hand.deck === i) || i === playingDeck;

  // The deck for a file's load: where it waits as the next song, else a free deck (A before B)
  // that holds no waiting song, else any free deck.
  function deckFor(id) {
    if (pre && pre.id === id && !(hand && hand.deck === pre.deck)) return pre.deck;
    for (const i of [0, 1]) if (!(hand && hand.deck === i) && !(pre && pre.deck === i)) return i;
    for (const i of [0, 1]) if (!(hand && hand.deck === i)) return i;
    return -1;
  }

  function dropPre() {
    if (!pre) return;
    const p = pre;
    pre = null;
    if (p.deck === playingDeck) return;
    guard(() => p.el.pause());
    guard(() => {
      p.el.removeAttribute('src');
      p.el.load();
    });
  }

  // The queue's next file, loaded paused on a free deck so that its load later starts at once.
  function next(fileId, url, bpm) {
    const id = typeof fileId === 'string' ? fileId.replace(/^f:/, '') : '';
    if (!usable() || !/^[A-Za-z0-9_-]{1,64}$/.test(id) || typeof url !== 'string' || url === '') {
      dropPre();
      return;
    }
    const key = 'f:' + id;
    // A file that plays now is not "next".
    if (api.id() === key) {
      dropPre();
      return;
    }
    if (pre && pre.id === key && pre.url === url) return;
    const deck = pre && !busy(pre.deck) ? pre.deck : [0, 1].find((i) => !busy(i));
    if (deck === undefined) return;
    dropPre();
    const el = deckEl(deck);
    if (!el) return;
    const p = { deck, el, id: key, url, bpm, ready: false };
    pre = p;
    guard(() => {
      el.pause();
      el.playbackRate = 1;
      el.preservesPitch = true;
    });
    el.addEventListener('loadedmetadata', () => {
      if (pre !== p) return;
      guard(() => {
        el.currentTime = 0;
      });
      p.ready = true;
    }, { once: true });
    el.addEventListener('error', () => pre === p && dropPre(), { once: true });
    el.src = url;
    guard(() => el.load());
  }

  function deckEl(i) {
    const el = i >= 0 ? guard(() => fx().deck(i)) : null;
    if (el && !listened.has(el)) {
      listened.add(el);
      api.listen(el);
      el.addEventListener('error', () => onDeckError(el));
    }
    return el || null;
  }

  function onDeckError(el) {
    if (hand && hand.el === el) {
      const id = hand.id;
      end('the deck failed');
      if (guard(() => fx().failed('error ' + (el.error ? el.error.code : 0))) === true) refused.add(id);
    }
  }

  // Cancels a move; the file plays on as before.
  function end(why) {
    if (!hand) return;
    const h = hand;
    hand = null;
    clearInterval(h.timer);
    guard(() => fx().hold(false));
    guard(() => h.el.pause());
    guard(() => {
      h.el.removeAttribute('src');
      h.el.load();
    });
    if (why) api.log('🎚 the file stays off the effects (' + why + ')');
  }

  // Swaps the playing file onto the deck: the route opens, "vplayer" steps down and lets go.
  function swap() {
    const h = hand;
    hand = null;
    clearInterval(h.timer);
    const v = api.vplayer();
    routed = h.id;
    playingDeck = h.deck;
    api.take(h.el, h.deck);
    guard(() => fx().activate(h.deck));
    guard(() => fx().hold(false));
    guard(() => fx().played(h.id));
    const vol = v.volume;
    let step = 0;
    const down = setInterval(() => {
      step++;
      guard(() => {
        v.volume = (vol * Math.max(0, 3 - step)) / 3;
      });
      if (step < 3) return;
      clearInterval(down);
      guard(() => v.pause());
      guard(() => {
        v.removeAttribute('src');
        v.load();
        v.volume = vol;
      });
    }, _DECK_STEP_MS);
  }

  // Each play, seek or can-play of the moving deck: in place, it takes over; off, it seeks again.
  function check() {
    const h = hand;
    if (!h || h.el.paused || h.el.readyState < 3) return;
    const want = api.placeSec() + fx().latSec();
    if (Math.abs(h.el.currentTime - want) > _DECK_MOVE_OFF_S && h.seeks < _DECK_MOVE_SEEKS) {
      h.seeks++;
      guard(() => {
        h.el.currentTime = api.placeSec() + fx().latSec();
      });
      return;
    }
    swap();
  }

  function handBegin() {
    const deck = deckFor(api.id());
    const el = deckEl(deck);
    if (!el) return;
    const v = api.vplayer();
    hand = { el, deck, id: api.id(), url: api.url(), seeks: 0, partyMs: 0, lastAt: performance.now(), timer: 0 };
    const h = hand;
    guard(() => fx().wake());
    guard(() => fx().hold(true));
    el.muted = v.muted;
    el.volume = v.volume;
    el.playbackRate = v.playbackRate;
    el.preservesPitch = true;
    const onMeta = () => {
      if (hand !== h) return;
      guard(() => {
        h.el.currentTime = api.placeSec() + fx().latSec();
      });
      const p = guard(() => h.el.play());
      if (p && typeof p.catch === 'function') p.catch(() => {});
    };
    for (const type of ['playing', 'seeked', 'canplay']) el.addEventListener(type, () => hand === h && check());
    el.addEventListener('loadedmetadata', onMeta, { once: true });
    // Only time while the party plays counts towards giving up.
    h.timer = setInterval(() => {
      const now = performance.now();
      if (api.playing()) h.partyMs += now - h.lastAt;
      h.lastAt = now;
      if (h.partyMs >= _DECK_MOVE_GIVE_UP_MS && hand === h) end('the deck did not play within 4 s');
    }, 100);
    el.src = h.url;
    guard(() => el.load());
  }

  // The brake: over 600 + 1400v ms the playing element's rate falls to a stop (pitch not kept) and
  // its volume follows from 37.5 % of the way, so the slowing is heard before it fades.
  let braking = null; // {el, timer}
  function brakeOff() {
    if (!braking) return;
    clearInterval(braking.timer);
    const el = api.element();
    for (const e of new Set([braking.el, el])) {
      guard(() => {
        e.preservesPitch = true;
        e.playbackRate = api.rate();
        e.volume = api.volume();
      });
    }
    braking = null;
  }
  function brake(on, v) {
    if (!on) {
      brakeOff();
      return;
    }
    const el = api.element();
    if (braking || !api.playing() || !el) return;
    const D = 600 + 1400 * Math.min(1, Math.max(0, Number.isFinite(v) ? v : 0));
    const r0 = el.playbackRate;
    const vol = api.volume();
    const t0 = performance.now();
    el.preservesPitch = false;
    braking = { el, timer: 0 };
    const b = braking;
    const step = () => {
      const f = Math.min(1, (performance.now() - t0) / D);
      guard(() => {
        b.el.playbackRate = Math.max(_BRAKE_MIN_RATE, r0 * (1 - f));
        b.el.volume = f >= 1 ? 0 : vol * Math.min(1, 1.6 * (1 - f));
      });
      if (f >= 1) clearInterval(b.timer);
    };
    b.timer = setInterval(step, _BRAKE_STEP_MS);
    step();
  }

  return {
    brake,
    braking: () => braking !== null,
    next,
    // The deck a file's load takes, or -1 for "vplayer".
    make(id) {
      playingDeck = -1;
      if (!id.startsWith('f:') || !usable() || refused.has(id)) return -1;
      if (routed !== id && fx().wants() !== true) return -1;
      end('a new load');
      playingDeck = deckFor(id);
      return playingDeck;
    },
    // Whether the load of this file and address takes the file waiting on that deck as it is.
    preTake(deck, id, url) {
      if (!pre || pre.deck !== deck || pre.id !== id || pre.url !== url) return false;
      pre = null;
      return true;
    },
    deckEl,
    routedNow: (id) => routed !== '' && routed === id,
    // A new song lets the routed mark go unless it is this one.
    loaded(id) {
      if (routed !== id) routed = '';
      if (hand && hand.id !== id) end('a new load');
    },
    // An effect came on: the playing file moves onto a deck. On a paused or loading file, its next
    // start is on a deck.
    toFx(onDeck) {
      const id = api.id();
      if (!id.startsWith('f:') || !api.url() || onDeck || hand || refused.has(id) || !usable()) return false;
      if (!api.playing()) {
        routed = id;
        return true;
      }
      handBegin();
      return false;
    },
    // A deck that failed to play the file before the route ever played: it plays on "vplayer".
    failed(id, el) {
      if (guard(() => fx().failed('error ' + (el.error ? el.error.code : 0))) !== true) return false;
      refused.add(id);
      routed = '';
      return true;
    },
    end,
  };
};
