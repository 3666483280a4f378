// The video element engine of the stage page: open films from the catalogue ("u:" ids) and the
// party's music files ("f:" ids) play in the page's own video element, behind the same operations,
// state codes and error words as the video site's player, so the facade, its sound controls and
// the page engine drive either one unchanged. It retries a film or a file that fails to open, and
// a load that lands after the party's anchor starts where the party is then. Needs films.js.
'use strict';

const _vFiles = new Map(); // party file id -> its address on this PC ('' = it cannot get it)
const _vPlayed = new Set(); // ids that played on this page at least once
const _V_RETRY_MS = [2500, 8000, 20000];
const _V_RATES = [0.25, 0.5, 0.75, 0.8, 0.85, 0.9, 0.95, 1, 1.05, 1.1, 1.15, 1.2, 1.25, 1.5, 1.75, 2];
const _V_FILM_ID_MAX = 400;
const _V_FILE_ID = /^[A-Za-z0-9_-]{1,64}$/;
// A planned start's told places against the party's: read every tick from the settle on, within
// the landing's window, and believed once MIN of them are in.
const _V_TOLD_SETTLE_MS = 120;
const _V_TOLD_TICK_MS = 10;
const _V_TOLD_READS_MIN = 20;
const _V_TOLD_WINDOW_MS = 3000;
// The direct element's silence: a level no output can sound (-120 dB), never 0 (see hear()).
const _V_UNHEARD = 1e-6;

// A film's address: only for an id of the catalogue, decoded, and an https address.
function _vFilmAddress(id) {
  if (id.length > _V_FILM_ID_MAX || !_FILMS.includes(id)) return '';
  let address;
  try {
    address = decodeURIComponent(id.slice(2));
  } catch (e) {
    return '';
  }
  return address.startsWith('https://') ? address : '';
}

const _vIsFile = (id) => id.startsWith('f:') && _V_FILE_ID.test(id.slice(2));

// hooks: element() (the page's video element), plays() (this engine is the one that plays),
// state(code) and error(code, id) (the page's shared path), rate(r), log(line) (a record line),
// engine() (the page engine, for the party's place now).
window.VideoEngine = function VideoEngine(hooks) {
  const guard = (fn) => {
    try {
      return fn();
    } catch (e) {
      return undefined;
    }
  };

  const s = {
    id: '',
    url: '',
    st: -1,
    startSec: 0,
    want: false,
    meta: false,
    seekInit: false,
    startPending: false,
    vol: 100,
    muted: false,
    rateWant: 1,
    mem: null,
    deck: -1, // the effects' deck that plays the file, or -1 for the direct element
    ahead: 0, // how much earlier (s) the page engine presses the start it laid last
    parked: -1, // the place (s) of a paused element parked that much behind it, or -1
    grid: null, // a routed start planned on the route's render buffers (stagefx.js gridPlan)
    onGrid: false, // the last start was pressed in the buffer its plan chose
    told: null, // that start's told places less the party's since its press: {reads, aim, t0, timer}
  };
  let retryTimer = 0;
  let gridTimer = 0; // a planned start waiting for its buffer
  let retryMem = null;
  let el = null;

  // The DJ parts (stagedecks.js): a file may play on a deck of the effects engine instead.
  const decks = typeof window.StageDecks === 'function' ? window.StageDecks({
    vplayer,
    playing: () => s.want && s.st === 1,
    url: () => s.url,
    id: () => s.id,
    placeSec: () => placeSec(s.startSec),
    partySec: () => placeSec(NaN),
    listen,
    log: (line) => guard(() => hooks.log(line)),
    take(_el, deck) {
      s.deck = deck;
    },
    element,
    volume: () => s.vol / 100,
    rate: () => s.rateWant,
    meta: () => s.meta,
    muted: () => s.muted,
    wallSilent: () => guard(() => hooks.wallSilent()) === true,
    // A load that waited for a deck still fading a mix's tail out: it starts now, if it is still
    // this player's song.
    resume(id) {
      if (s.id === id && s.url === '' && guard(() => hooks.plays()) === true) start(s.want ? placeSec(s.startSec) : s.startSec);
    },
  }) : null;
  // A routed element runs the route's latency ahead of the party, the direct element the lag of
  // its sound behind its clock; positions are told without it.
  const directLag = typeof _soundLag === 'object' ? guard(() => _soundLag.sec()) || 0 : 0;
  const lat = () => (s.deck >= 0 && typeof _fx === 'object' ? guard(() => _fx.latSec(s.deck)) || 0 : directLag);
  // Where a paused element waits for place sec: a press that comes s.ahead early finds it that
  // much behind, so the place itself, not the route's latency past it, plays at the moment asked.
  // On the route's grid it starts the plan's rest before its place, or, too near the song's
  // start for that, at the start with its deck's pad taking the rest (stagefx.js gridPlace).
  function park(sec) {
    s.parked = s.ahead > 0 ? sec : -1;
    const g = s.grid;
    if (!g) return Math.max(0, sec + lat() - s.ahead);
    return _fx.gridPlace(g, sec, s.deck);
  }

  // Tells element v this player's mute and volume. The direct element is never muted nor set to
  // 0: so silenced, the browser plays it on a stand-in output with no latency, and its clock
  // jumps by the speaker's output latency (25 ms here) at the mute and back by 15-20 ms at the
  // unmute. Every reading taken while it primed or stood silent out of step then placed a sound
  // that came in that far off them: a seek's first second heard up to 20 ms from the party, a
  // stall's return 13-22 ms. Kept at a level under anything its output can sound, it stays on
  // the speaker's output and its clock on the sound. A deck's element feeds the effects route,
  // whose context keeps the time: it is muted as it always was.
  function hear(v) {
    v.muted = false;
    v.volume = s.muted ? _V_UNHEARD : Math.max(_V_UNHEARD, s.vol / 100);
  }
  const direct = (v) => v === vplayer();

  // The element that plays now: a deck, or the direct element.
  function element() {
    return (s.deck >= 0 && decks && decks.deckEl(s.deck)) || vplayer();
  }

  function vplayer() {
    if (el) return el;
    el = guard(() => hooks.element()) || null;
    if (!el) {
      el = document.createElement('video');
      el.id = 'vplayer';
      (document.getElementById('wall') || document.body).appendChild(el);
    }
    el.playsInline = true;
    el.preload = 'auto';
    el.controls = false;
    el.disablePictureInPicture = true;
    listen(el);
    return el;
  }

  const newMem = (id, seq) => ({ id, seq, played: false, miss: false, tries: 0, told: new Set(), silent: false, noFile: false });
  const what = () => (s.id.startsWith('u:') ? 'the film' : 'the file');
  const live = () => s.url !== '' && guard(() => hooks.plays()) === true;

  function raise(code) {
    s.st = code;
    guard(() => hooks.state(code));
  }

  // Each word once per memory, and nothing after 100.
  function tellWord(word) {
    const m = s.mem;
    if (!m || m.told.has(100) || m.told.has(word)) return;
    m.told.add(word);
    guard(() => hooks.error(word, s.id));
  }

  function cancelRetry() {
    if (retryTimer) clearTimeout(retryTimer);
    retryTimer = 0;
    retryMem = null;
  }

  // The element paused and emptied; the id stays.
  function letGo(keepElement) {
    cancelRetry();
    s.url = '';
    s.meta = false;
    s.seekInit = false;
    s.startPending = false;
    s.parked = -1;
    // A mix's tail keeps sounding on the element it played on.
    if (keepElement) return;
    const v = element();
    guard(() => v.pause());
    guard(() => {
      v.removeAttribute('src');
      v.load();
    });
  }

  // The party's place now in seconds, or the fallback while the party plays nothing there yet.
  function placeSec(fallback) {
    const engine = guard(() => hooks.engine());
    const ms = engine ? guard(() => engine.partyPlaceMs()) : undefined;
    return typeof ms === 'number' && ms > -9007199254740991 ? Math.max(0, ms / 1000) : fallback;
  }

  function missing(reason) {
    letGo();
    s.mem.silent = true;
    guard(() => hooks.log('🎬 ' + what() + ' cannot be opened here (' + reason + ') — silent for it'));
    raise(-1);
    tellWord(100);
  }

  function start(sec) {
    // A load that waits for a deck (a mix's tail fading out on it) takes no element yet.
    let waits = false;
    if (decks) {
      decks.loaded(s.id);
      s.deck = decks.make(s.id);
      waits = decks.waits(s.id);
      // A file on the direct element leaves the effects' route with nothing to play: it may sleep.
      if (s.deck < 0 && !waits) decks.vplayerNeeded();
      if (s.deck < 0 && !waits && typeof _fx === 'object') guard(() => _fx.idle());
      decks.loadEnd(s.deck);
    }
    s.startSec = Math.max(0, sec);
    s.startPending = true;
    s.meta = false;
    s.seekInit = false;
    let address = '';
    if (s.id.startsWith('u:')) {
      address = _vFilmAddress(s.id);
      if (!address) {
        missing('not one of the catalogue\'s own films');
        return;
      }
    } else if (_vIsFile(s.id)) {
      address = _vFiles.get(s.id.slice(2)) || '';
      if (!address && _vFiles.get(s.id.slice(2)) === '') {
        s.mem.noFile = true;
        missing('this PC could not get it');
        return;
      }
    }
    if (address && !waits) {
      s.url = address;
      const v = element();
      // The queue's next file already waits on this deck: taken as it is, no new load.
      const waiting = s.deck >= 0 && decks.preTake(s.deck, s.id, address);
      guard(() => {
        if (direct(v)) hear(v);
        else {
          v.muted = s.muted;
          v.volume = s.vol / 100;
        }
        if (!waiting) {
          v.src = address;
          v.load();
        }
        v.playbackRate = s.rateWant;
      });
      if (waiting && v.readyState >= 1) guard(onMeta);
    }
    // Without an address yet, the file loads when "fileUrl" brings one.
    raise(-1);
    if (s.want) raise(3);
  }

  // A start planned on the route's grid is pressed while the context's next buffer is the
  // planned one (its timer comes a little before; a busy page that comes after it presses at
  // once, a buffer or more late, which the landing's reading makes up).
  function playNow() {
    const g = s.grid;
    s.grid = null;
    clearTimeout(gridTimer);
    gridTimer = 0;
    if (g && s.deck >= 0 && typeof _fx === 'object') {
      const id = s.id;
      let early = false;
      const wait = () => {
        if (s.id !== id || !s.want) return;
        if (guard(() => _fx.gridAt(g)) === -1 && element().paused) {
          early = true;
          gridTimer = setTimeout(wait, 1);
          return;
        }
        gridTimer = 0;
        // Pressed within a poll of its buffer's turn, it is in; found already in it, the press may
        // have come too near its end (a busy page) and missed it by a buffer: that start's
        // landing is read as any other's.
        s.onGrid = early && guard(() => _fx.gridAt(g)) === 0;
        playNow();
        if (s.onGrid) toldWatch();
      };
      wait();
      return;
    }
    const v = element();
    guard(() => {
      const p = v.play();
      // A refused play is the page engine's watchdog's matter.
      if (p && typeof p.catch === 'function') p.catch(() => {});
    });
  }

  // A planned start comes in 2 to 5 ms off the party either way now and then (the route's stamp
  // stood within a ms of its recent median as the plan read it), and the song stays there into
  // the next mix's cut, which is heard as far off as the two landings lie apart. The median of its
  // told places from its settle on, every 10 ms, put each landing where the room heard it to about
  // a millisecond, where a single one wobbles several. Spoilt by a change of the aim while they
  // are read (a trim moves the party's line, not the sound).
  function toldWatch() {
    toldEnd();
    const engine = guard(() => hooks.engine());
    const aim = () => (engine ? guard(() => engine.offsetMs()) : undefined);
    const w = { reads: [], aim: aim(), t0: performance.now(), timer: 0 };
    s.told = w;
    w.timer = setInterval(() => {
      const since = performance.now() - w.t0;
      if (since > _V_TOLD_WINDOW_MS || aim() !== w.aim) {
        if (since <= _V_TOLD_WINDOW_MS) w.reads = null;
        clearInterval(w.timer);
        return;
      }
      const v = element();
      if (since < _V_TOLD_SETTLE_MS || v.paused) return;
      const party = placeSec(NaN);
      const told = guard(() => _fx.heardSec(v.currentTime, s.deck));
      if (finite(party) && finite(told)) w.reads.push((told - party) * 1000);
    }, _V_TOLD_TICK_MS);
  }
  function toldEnd() {
    if (s.told) clearInterval(s.told.timer);
    s.told = null;
  }

  function onMeta() {
    s.meta = true;
    if (s.want) s.startSec = placeSec(s.startSec);
    const v = element();
    const to = s.want ? s.startSec + lat() : park(s.startSec);
    if (to > 0.05) {
      s.seekInit = true;
      guard(() => {
        v.currentTime = to;
      });
    } else {
      s.startPending = false;
    }
    if (s.want) playNow();
    else if (!s.seekInit) raise(s.st === 2 ? 2 : 5); // a play withdrawn while loading is paused, not cued
  }

  function onSeeked() {
    const v = element();
    if (s.seekInit) {
      s.seekInit = false;
      s.startPending = false;
      if (!s.want) raise(s.st === 2 ? 2 : 5);
      return;
    }
    if (v.paused) raise(2);
    else if (v.readyState >= 3) raise(1);
  }

  function onMediaError() {
    const v = element();
    // A deck that fails before the route ever played: this file plays on the direct element.
    if (s.deck >= 0 && decks && decks.failed(s.id, v)) {
      letGo();
      s.deck = -1;
      start(placeSec(s.startSec));
      return;
    }
    const code = v.error ? v.error.code : 0;
    const word = code === 4 ? 100 : 5;
    const m = s.mem;
    const spent = m.tries >= _V_RETRY_MS.length;
    const neverHere = !_vPlayed.has(s.id);
    if (word === 100 && !m.played && (spent || (neverHere && m.miss))) {
      missing(spent ? 'not found after 3 tries' : 'not found twice in this state');
      return;
    }
    if (word === 100 && !m.played && neverHere) m.miss = true;
    tellWord(5);
    letGo();
    raise(-1);
    if (!s.want) return; // paused: the party's next play is a new state
    if (spent) {
      guard(() => hooks.log('🎬 ' + what() + ' failed again (error ' + word + ') after 3 tries — left to the player\'s watchdog'));
      return;
    }
    const wait = _V_RETRY_MS[m.tries];
    m.tries++;
    guard(() => hooks.log('🎬 ' + what() + (word === 100 ? ': not found' : ' failed (error ' + word + ')')
      + ' — loading it again in ' + wait / 1000 + ' s at the party\'s place'));
    retryMem = m;
    retryTimer = setTimeout(() => {
      retryTimer = 0;
      retryMem = null;
      if (s.mem !== m || m.silent || !s.want || guard(() => hooks.plays()) !== true) return;
      start(placeSec(s.startSec));
    }, wait);
  }

  function listen(v) {
    const on = (type, fn) => v.addEventListener(type, () => {
      if (live() && v === element()) guard(fn);
    });
    on('loadedmetadata', onMeta);
    on('playing', () => {
      if (s.mem) s.mem.played = true;
      _vPlayed.add(s.id);
      if (s.deck >= 0) guard(() => _fx.played(s.id));
      raise(1);
    });
    on('pause', () => {
      // Before the metadata a pause is the last load's, told already.
      if (!v.ended && !s.seekInit && s.meta) raise(2);
    });
    on('waiting', () => {
      if (!v.paused) raise(3);
    });
    on('seeking', () => {
      if (!v.paused && !s.seekInit) raise(3);
    });
    on('seeked', onSeeked);
    on('ended', () => raise(0));
    on('error', onMediaError);
    on('ratechange', () => hooks.rate(v.playbackRate));
  }

  const finite = (x) => typeof x === 'number' && Number.isFinite(x);
  // The song plays on an effects deck (routed), and is playing there now.
  const routedNow = () => s.deck >= 0 && s.url !== '';
  const routedPlaying = () => routedNow() && s.st === 1;

  return {
    load(id, pos, autoplay, seq) {
      s.ahead = 0;
      s.grid = null;
      s.onGrid = false;
      toldEnd();
      const key = String(id ?? '');
      const hasSeq = finite(seq);
      if (!s.mem || s.mem.id !== key || (hasSeq && seq !== s.mem.seq)) s.mem = newMem(key, hasSeq ? seq : null);
      s.want = autoplay === true;
      const at = finite(pos) ? Math.max(0, pos) : 0;
      if (retryTimer && retryMem === s.mem && s.id === key) {
        // The retry loads where the party is when it runs.
        s.startSec = at;
        return;
      }
      const toTail = decks !== null && decks.loadBegin(key, s.want, hasSeq ? seq : null);
      letGo(toTail);
      if (toTail) s.deck = -1;
      s.id = key;
      if (s.mem.silent) {
        raise(-1);
        return;
      }
      start(at);
    },

    fileUrl(fileId, url) {
      if (typeof fileId !== 'string' || !_V_FILE_ID.test(fileId)) return;
      const address = typeof url === 'string' ? url : '';
      _vFiles.set(fileId, address);
      if (s.id !== 'f:' + fileId || s.url || retryTimer || guard(() => hooks.plays()) !== true) return;
      const m = s.mem;
      // Silent stays silent, unless only because the file was not here and now it is.
      if (m.silent && !(m.noFile && address)) return;
      if (!address) {
        m.noFile = true;
        missing('this PC could not get it');
        return;
      }
      m.silent = false;
      m.noFile = false;
      start(s.want ? placeSec(s.startSec) : s.startSec);
    },

    release() {
      if (decks) decks.stop('another source');
      letGo();
      if (decks) decks.loaded('');
      if (typeof _fx === 'object') guard(() => _fx.idle());
      s.id = '';
      s.st = -1;
    },

    show(on) {
      guard(() => vplayer().classList.toggle('on', !!on));
    },

    playVideo() {
      s.want = true;
      s.ahead = 0;
      if (s.meta) playNow();
    },

    pauseVideo() {
      s.want = false;
      const v = element();
      if (s.url && !v.paused) guard(() => v.pause());
      else if (s.st === 1 || s.st === 3) raise(2);
    },

    stopVideo() {
      s.want = false;
      if (decks) decks.stop('the party stopped');
      letGo();
      if (decks) decks.loaded('');
      if (typeof _fx === 'object') guard(() => _fx.idle());
      s.id = '';
      raise(-1);
    },

    seekTo(sec) {
      const to = finite(sec) && sec >= 0 ? sec : 0;
      if (!s.meta) {
        s.startSec = to;
        return;
      }
      const v = element();
      let at = to + lat();
      if (v.paused) at = park(to);
      else s.parked = -1;
      guard(() => {
        v.currentTime = at;
      });
    },

    getCurrentTime() {
      if (!s.id) return 0;
      if (s.startPending) return s.startSec;
      const v = element();
      // Parked behind its place, it is at its place; once pressed its motion is the party's line.
      if (s.parked >= 0 && v.paused) return s.parked;
      // A playing deck's clock steps with the route's pulls: it is read on the route's own line,
      // or by the route's latency where that line cannot be read.
      const routed = s.deck >= 0 && !v.paused && typeof _fx === 'object';
      const heard = routed ? guard(() => _fx.heardSec(v.currentTime, s.deck)) : null;
      const t = finite(heard) ? heard : v.currentTime - lat();
      return finite(t) ? Math.max(0, t) : 0;
    },

    // The page engine parks a start whose press is upToMs away: a routed element is pressed early
    // by the route's latency (never more than upToMs) and parked behind by as much, so the start's
    // place plays at its moment instead of the place the latency past it. The ms to press early.
    //
    // On the route's grid the press comes two buffers earlier still, to wait there for its
    // buffer; the element is parked by the plan, not by how early the press comes.
    startAhead(upToMs) {
      const routed = s.deck >= 0 && finite(upToMs);
      s.grid = routed && typeof _fx === 'object' ? guard(() => _fx.gridPlan(performance.now() + upToMs)) || null : null;
      s.onGrid = false;
      toldEnd();
      const early = lat() * 1000 + (s.grid ? 2 * s.grid.B * 1000 : 0);
      const ms = routed ? Math.min(Math.max(0, upToMs), Math.round(early)) : 0;
      s.ahead = ms / 1000;
      if (ms === 0) s.grid = null;
      return ms;
    },

    // The song plays on the page's own element, not on an effects deck: its clock keeps time on
    // its sound while it is silent too (hear()).
    direct: () => s.deck < 0 && s.id !== '',

    // Whether the last start was pressed in the render buffer its plan chose: it then landed where
    // the route's own clocks put it, more closely than a reading soon after can tell.
    startPlanned: () => s.onGrid && s.deck >= 0,

    // Where that planned start came in, by the median of its told places since (ms, over 0
    // ahead of the party), once: null while too few were read or the aim moved among them.
    plannedLandingMs() {
      const w = s.told;
      toldEnd();
      if (!(s.onGrid && s.deck >= 0) || !w || !w.reads || w.reads.length < _V_TOLD_READS_MIN) return null;
      const r = w.reads.slice().sort((x, y) => x - y);
      return r[r.length >> 1];
    },

    // The route told a new latency while a routed start waits parked for its press, laid early
    // by the old one: the page engine lays it again, or the start would come in late (or early)
    // by the change.
    relat() {
      if (s.deck < 0 || s.parked < 0 || !s.meta || s.seekInit || !element().paused) return;
      const engine = guard(() => hooks.engine());
      const ahead = engine ? guard(() => engine.routeMoved()) : null;
      if (typeof ahead === 'number') {
        guard(() => hooks.log('🎚 the route\'s latency changed while the next start waited on its deck: its press laid again, '
          + ahead + ' ms early'));
      }
    },

    // For the effects engine: an effect came on, so the file moves onto a deck; on a paused or
    // loading file its next start is there.
    toFx() {
      if (!decks || !decks.toFx(s.deck >= 0) || !s.url) return;
      const at = this.getCurrentTime();
      letGo();
      start(at);
    },
    routedNow,
    // An effects deck sounds the party's song now: the route runs.
    deckWarm: routedPlaying,
    mixArmedInMs: () => (decks ? decks.armedInMs() : null),
    blendMiddleInMs: () => (decks ? decks.blendMiddleInMs(s.id) : null),
    curId: () => s.id,
    // The meters run while a routed song plays.
    metering: () => routedPlaying() || (decks !== null && decks.tailBusy()),
    tailBusy: () => decks !== null && decks.tailBusy(),
    tailMute: () => decks && decks.tailMute(),
    xfade: (o) => decks && decks.xfade(o),
    stateSeen: (st) => decks && decks.stateSeen(st),
    statePre: (st) => decks !== null && decks.statePre(st),
    statePost: () => decks && decks.statePost(),
    brake: (on, v) => decks && decks.brake(on, v),
    next: (fileId, url, bpm) => decks && decks.next(fileId, url, bpm),

    getDuration() {
      const d = s.url ? element().duration : NaN;
      return finite(d) ? d : 0;
    },

    getPlayerState: () => s.st,

    getVideoLoadedFraction() {
      const v = element();
      const d = v.duration;
      if (!s.url || !finite(d) || d <= 0) return 0;
      const at = v.currentTime + 0.5;
      let end = 0;
      const b = v.buffered;
      for (let i = 0; i < b.length; i++) if (b.start(i) <= at) end = Math.max(end, b.end(i));
      return Math.min(1, Math.max(0, end / d));
    },

    setPlaybackRate(r) {
      if (!finite(r)) return;
      s.rateWant = Math.min(2, Math.max(0.25, r));
      // While the brake runs it owns the rate; it gives this one back when let go.
      if (decks && decks.braking()) return;
      guard(() => {
        element().playbackRate = s.rateWant;
      });
    },

    // Whether a speed off 1 keeps the pitch by stretching the sound, or bends it as a record
    // does. Returns whether the element kept it before, or null when it was not asked: while the
    // brake runs it owns the element's pitch.
    setPitchKept(on) {
      if (decks && decks.braking()) return null;
      const was = guard(() => {
        const v = element();
        const kept = v.preservesPitch !== false;
        if (kept !== !!on) v.preservesPitch = !!on;
        return kept;
      });
      return typeof was === 'boolean' ? was : null;
    },

    getPlaybackRate: () => (el ? el.playbackRate : 1),
    getAvailablePlaybackRates: () => _V_RATES.slice(),

    mute() {
      s.muted = true;
      // A mute owner moved (a wall's silent screen among them): the tail's own silence follows.
      if (decks) decks.tailMute();
      if (decks && decks.mixing()) return;
      guard(() => {
        const v = element();
        if (direct(v)) hear(v);
        else v.muted = true;
      });
    },

    unMute() {
      s.muted = false;
      if (decks) decks.tailMute();
      if (decks && decks.mixing()) return;
      guard(() => {
        const v = element();
        if (direct(v)) hear(v);
        else v.muted = false;
      });
    },

    isMuted: () => s.muted,

    setVolume(v) {
      if (!finite(v)) return;
      s.vol = Math.min(100, Math.max(0, Math.round(v)));
      if (decks) decks.tailVolume();
      if (decks && decks.braking()) return;
      guard(() => {
        const v = element();
        if (direct(v)) hear(v);
        else v.volume = s.vol / 100;
      });
    },

    getVolume: () => s.vol,
    getVideoData: () => (s.id ? { video_id: s.id, title: '' } : undefined),
    getPlaybackQuality: () => '',
  };
};
