// The stage frame's playback engine: it follows the party's playback state and drives the stage
// page's player so that the state's position sounds at its anchor instant on the party clock.
// Pure classes with no DOM: the clocks, the timers and the page's operations all come in through
// create(opts), so node's test runner drives minutes of behaviour in milliseconds. One global,
// `Palimbrosa`.
'use strict';

(function enginePackage(root) {
  const MIN = -9007199254740991; // none: no estimate, no time, not measured
  const MAX = 9007199254740991; // cannot tell: no spread

  const C = Object.freeze({
    LOCAL_EPOCH_MIN_MS: 100000,
    OFFSET_APPLY_MS: 420,
    KEPT_ANCHOR_MS: 500,
    KEPT_POS_MS: 2500,
    SAME_MEDIA_AGAIN_MS: 2000,
    MAX_AHEAD_MS: 300000,
    ABSURD_MS: 12 * 3600 * 1000,
    ABSURD_TARGET_MS: -600000,
    COLD_LOAD_EXTRA_MS: 400,
    PRIMED_SETTLE_MS: 900,
    RESTART_SETTLE_MS: 450,
    FINE_DRIFT_SAMPLES: 16,
    LANDING_FINE_SAMPLES: 8, // the fine estimate a press's landing is read by: about 700 ms of readings
    LANDING_FINE_WAIT_MS: 1500,
    SOFT_APPLY_MS: 250,
    SOFT_SETTLE_MS: 500,
    SETTLE_MS: 2200,
    MID_SONG_SETTLE_MS: 2700,
    TIGHT_LEAD_MAX_MS: 30000,
    TICK_MS: 700,
    TIGHT_TICK_MS: 500,
    QUICK_TICK_MS: 250,
    LANDING_READ_MS: 1000,
    TIGHT_START_MS: 15000,
    ESTIMATE_CACHE_MS: 250,
    RUNWAY_FRESH_MS: 4000,
    MOTION_MS: 250,
    MOTION_BACK_MS: 2000,
    SEEK_LEAD_START_MS: 400,
    SEEK_LEAD_MIN_MS: 50,
    SEEK_LEAD_MAX_MS: 1200,
    SEEK_FORGET_MS: 4000,
    SEEK_NEAR_MS: 600,
    SEEK_LATENCY_MAX_MS: 3000,
    WEAK_AFTER: 3,
    JOLT_QUIET_MS: 12000,
    CLOCK_READ_FRESH_MS: 1000, // fine clock reads (onClockRead) this recent stand in for the coarse
    CLOCK_SETTLE_MS: 150,
    START_LEAD_MAX_MS: 700,
    PRIME_NEAR_MS: 600,
  });

  // The engine's pieces load before it: songstart.js, songlength.js, priming.js, offset.js.
  const parts = root.Palimbrosa || {};
  for (const name of ['SongLengths', 'StartPress', 'StartStory', 'PrimeFixer', 'LateLoad', 'PlayerOffset']) {
    if (typeof parts[name] !== 'function') {
      throw new Error('engine.js: ' + name + ' is missing — load songstart.js, songlength.js, priming.js and offset.js before engine.js');
    }
  }
  const {
    SongLengths, StartPress, StartStory, PressLanding, PrimeFixer, LateLoad, PlayerOffset, AIM, UNKNOWN, primeNear,
    primeSafetyDue, startWatchdogDue, addPrime, lateLoadBudget, lateLoadPlan, lateLoadLine,
  } = parts;
  const KG = parts.KeepGoing;
  const { AimMoves, QuietControl } = parts;
  if (!AimMoves || !QuietControl) {
    throw new Error('engine.js: AimMoves or QuietControl is missing — load aimmoves.js and quiet.js before engine.js');
  }
  if (!KG) throw new Error('engine.js: KeepGoing is missing — load keepgoing.js before engine.js');
  const DL = parts.DriftLoop;
  if (!DL) throw new Error('engine.js: DriftLoop is missing — load nudge.js and driftloop.js before engine.js');
  const SR = parts.SilentRun;
  if (!SR) throw new Error('engine.js: SilentRun is missing — load silentrun.js before engine.js');
  const READING = parts.READING; // the silence rule's reading kinds

  const STATE = Object.freeze({ UNSTARTED: -1, ENDED: 0, PLAYING: 1, PAUSED: 2, BUFFERING: 3, CUED: 5 });

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const whole = (v) => (finite(v) ? Math.trunc(v) : 0);
  // A seek's lead kept inside what a seek of any player may cost.
  const seekLeadIn = (ms) => Math.min(C.SEEK_LEAD_MAX_MS, Math.max(C.SEEK_LEAD_MIN_MS, ms));

  // ---- player readings ----

  // The instant the media was at position 0, from many stamped readings. A reading is delivered
  // late or on time, never early, so a low percentile strips the delivery delay.
  class PlayerClock {
    static WINDOW = 64;
    static MAX_AGE_MS = 12000;
    static PERCENTILE = 15;
    static MIN_SAMPLES = 5;
    static MAX_SPREAD_MS = 220;

    constructor() {
      this.reset();
    }

    reset() {
      this.local = new Array(PlayerClock.WINDOW).fill(0);
      this.t0 = new Array(PlayerClock.WINDOW).fill(0);
      this.count = 0;
      this.next = 0;
    }

    add(local, media, rate) {
      if (!(media >= 0)) return;
      const r = rate > 0.05 && rate <= 4 ? rate : 1;
      this.local[this.next] = local;
      this.t0[this.next] = local - media / r;
      this.next = (this.next + 1) % PlayerClock.WINDOW;
      if (this.count < PlayerClock.WINDOW) this.count++;
    }

    // The implied t0 of every reading at most 12 s old, sorted; null when too few.
    fresh(now) {
      if (this.count < PlayerClock.MIN_SAMPLES) return null;
      const out = [];
      for (let i = 0; i < this.count; i++) {
        if (this.local[i] >= now - PlayerClock.MAX_AGE_MS) out.push(this.t0[i]);
      }
      if (out.length < PlayerClock.MIN_SAMPLES) return null;
      return out.sort((a, b) => a - b);
    }

    static pick(sorted, pct) {
      const i = Math.floor((pct / 100) * (sorted.length - 1) + 0.5);
      return sorted[Math.min(sorted.length - 1, Math.max(0, i))];
    }

    estimateT0(now) {
      const f = this.fresh(now);
      if (!f) return MIN;
      const lo = PlayerClock.pick(f, PlayerClock.PERCENTILE);
      return PlayerClock.pick(f, 50) - lo > PlayerClock.MAX_SPREAD_MS ? MIN : lo;
    }

    spreadMs(now) {
      const f = this.fresh(now);
      return f ? PlayerClock.pick(f, 50) - PlayerClock.pick(f, PlayerClock.PERCENTILE) : MAX;
    }
  }

  // Notices when the media clock stood still, and by exactly how long.
  class StallWatch {
    static STALL_MS = 100;
    static JITTER_MS = 30;
    static FIX_MS = 100;
    static MAX_FIX_MS = 15000;
    static SEEK_SLACK_MS = 500;

    constructor() {
      this.totalStalls = 0;
      this.totalStallMs = 0;
      this.resetAll();
    }

    // A timeline reset: what a stall under way cost so far still counts in the total.
    reset() {
      if (this.isStalling) this.totalStallMs += this.deficit;
      this.prevLocal = null;
      this.prevMedia = null;
      this.deficit = 0;
      this.isStalling = false;
      this.endedAt = 0;
    }

    // A new song: its own counts start again; the totals never go back.
    resetAll() {
      this.reset();
      this.songStalls = 0;
      this.songStallMs = 0;
      this.lastStallAt = 0;
    }

    // One stamped reading; true when a stall just ended with a fix ready.
    offer(local, media) {
      const before = this.prevLocal;
      if (this.prevLocal === null) {
        this.prevLocal = local;
        this.prevMedia = media;
        return false;
      }
      const wall = local - this.prevLocal;
      const moved = media - this.prevMedia;
      this.prevLocal = local;
      this.prevMedia = media;
      if (wall <= 0) return false;
      if (moved < 0 || moved > wall + StallWatch.SEEK_SLACK_MS) {
        // A seek, not a stall.
        this.reset();
        this.prevLocal = local;
        this.prevMedia = media;
        return false;
      }
      const behind = wall - moved;
      if (behind > StallWatch.JITTER_MS) {
        this.deficit += behind;
        this.songStallMs += behind;
        if (!this.isStalling && this.deficit > StallWatch.STALL_MS) {
          this.isStalling = true;
          this.songStalls++;
          this.totalStalls++;
          this.lastStallAt = local;
        }
        return false;
      }
      if (!this.isStalling) {
        this.deficit = 0;
        return false;
      }
      this.isStalling = false;
      // The last reading that still found the player stalled: the music came back after it.
      this.endedAt = before;
      this.totalStallMs += this.deficit;
      return this.deficit >= StallWatch.FIX_MS && this.deficit <= StallWatch.MAX_FIX_MS;
    }

    takeFix() {
      const d = this.deficit;
      this.deficit = 0;
      return d >= StallWatch.FIX_MS && d <= StallWatch.MAX_FIX_MS ? d : 0;
    }

    // A stall inside 12 s after a layout jolt is the app's own doing.
    static selfInflicted(now, lastJolt) {
      return lastJolt !== 0 && now >= lastJolt && now - lastJolt < C.JOLT_QUIET_MS;
    }
  }

  // Where the player's own clock has stood against the schedule, to the fraction of a ms, over
  // every reading since it last moved. The page's element's clock runs on between jumps, every 10
  // to 20 ms, to a new level of a spread of some 10 ms, so a reading lags its sound by anything up
  // to that; the fine estimate's low percentile of a few seconds of them strips the lag but for
  // its 15th part, and moved with the few readings it rests on: against the recorded sound it sat
  // 1.1 to 2.5 ms from it and changed by up to a ms at every new start. The mean of twenty seconds
  // of readings put two devices 1.8 ms apart where their recorded sound was 1.9, each a step's
  // half behind it; put on the fine estimate's own line (the step read from the readings' spread,
  // as even lags spread), it says what that estimate says, without the wobble. A reading far from
  // the others is a move nobody said (a stall, a jump): the mean starts again from it.
  class ClockMean {
    static JUMP_MS = 15;
    static LINE = 0.35; // the fine estimate's line above the mean, in steps: 0.5 - 0.15

    constructor() {
      this.reset();
    }

    reset() {
      this.sum = 0;
      this.squares = 0;
      this.count = 0;
      this.since = 0;
      this.aim = null;
    }

    add(local, driftMs, aim) {
      if (this.aim !== aim || (this.count > 0 && Math.abs(driftMs - this.sum / this.count) > ClockMean.JUMP_MS)) {
        this.reset();
      }
      if (this.count === 0) {
        this.since = local;
        this.aim = aim;
      }
      this.sum += driftMs;
      this.squares += driftMs * driftMs;
      this.count++;
    }

    // Where the fine estimate's line stands by the mean once at least `count` readings over
    // `forMs` are in; null before. Even lags over a step T spread by T / sqrt(12).
    meanMs(local, count, forMs) {
      if (this.count < count || local - this.since < forMs) return null;
      const mean = this.sum / this.count;
      const step = Math.sqrt(12 * Math.max(0, this.squares / this.count - mean * mean));
      return mean + ClockMean.LINE * step;
    }
  }

  // What the player's own clock says it lost (or gained) against the schedule since it was last put
  // in place, with no stall anyone saw: under load a player loses a few milliseconds at a time,
  // each too small for the stall watch, and the coarse readings wobble more than that. A reading
  // is delivered late or on time, never early, so the smallest lag behind the schedule of each
  // stretch of readings (0.7 s) is where the media really was; its rise above the reference (the
  // first stretch read once the player was put in place) is time lost. Two stretches in a row must
  // agree before a change is believed.
  class SlipWatch {
    static BUCKET_MS = 700;
    static MIN_READINGS = 5;
    static AGREE_MS = 4;
    static NOISE_MS = 8; // a lag under the reference by less than this refines it

    constructor() {
      this.rebase();
    }

    // The engine moved the player by ms (over 0: further along the song) onto an aim it moved
    // itself: where it meant to put it is the reference now, so what the move did not deliver
    // still shows against it, and what it did deliver is no loss. Kept where it was, the gap a
    // move took out (a player sitting 15 ms ahead inside the deadband, put on its moved aim
    // exactly) read as lost, and making it up put the gap back. An aim moved with no move of the
    // player still shows as lost, for the pull to make. (A move whose landing is checked reads a
    // new reference instead: the check makes its gap up.)
    moved(ms, aim) {
      if (this.ref !== null) {
        this.ref += aim - this.refAim - ms;
        this.refAim = aim;
      }
      this.landed = false;
      this.cut();
    }

    // A checked landing's gap made up by ms: a reference read where the player landed took that
    // gap in and moves with the player, once; from then on it stands where the engine meant the
    // player to be, so the make-up of what the first make-up left already shows against it, and
    // moving it again read that make-up as time lost.
    madeUp(ms, aim) {
      if (this.ref !== null && this.landed) this.moved(ms, aim);
      else this.cut();
    }

    // A new reference from the next full stretch of readings.
    rebase() {
      this.ref = null;
      this.refAim = 0; // the aim the reference was read at
      this.landed = true; // read where the player stands, whatever gap it landed with
      this.cut();
    }

    // Readings that do not count (the player settling, a glide in flight): the stretch under way
    // is dropped, and the next change must be read twice again.
    cut() {
      this.n = 0;
      this.from = 0;
      this.min = 0;
      this.prev = null;
      this.agreedMs = null;
    }

    // One reading: its local time, how far the media stood behind the schedule (ms) and the aim.
    add(local, lagMs, aim = 0) {
      if (this.n > 0 && local - this.from >= SlipWatch.BUCKET_MS) this._close();
      this.aim = aim;
      if (this.n === 0) {
        this.from = local;
        this.min = lagMs;
      } else if (lagMs < this.min) {
        this.min = lagMs;
      }
      this.n++;
    }

    _close() {
      const lo = this.min;
      const enough = this.n >= SlipWatch.MIN_READINGS;
      this.n = 0;
      if (!enough) {
        this.prev = null;
        this.agreedMs = null;
        return;
      }
      if (this.ref === null) {
        this.ref = lo;
        this.refAim = this.aim;
        return;
      }
      // A lag a little under the reference is the same place read better.
      if (lo < this.ref && lo > this.ref - SlipWatch.NOISE_MS) this.ref = lo;
      const change = lo - this.ref;
      const agree = this.prev !== null && Math.abs(change - this.prev) <= SlipWatch.AGREE_MS;
      this.agreedMs = agree ? (Math.abs(change) < Math.abs(this.prev) ? change : this.prev) : null;
      this.prev = change;
    }

    // The change two stretches in a row agree on (over 0: the player lost that much), else null.
    agreed() {
      return this.agreedMs;
    }
  }

  // ---- the party's state ----

  const FILE_ID = /^[A-Za-z0-9_-]{1,64}$/;
  const PAGE_IDS = [/^[A-Za-z0-9_-]{11}$/, /^u:[A-Za-z0-9._~%-]{1,398}$/, /^f:[A-Za-z0-9_-]{1,64}$/];

  // An id the page may name as playing or in an error.
  const okPageId = (id) => typeof id === 'string' && PAGE_IDS.some((re) => re.test(id));

  class PlaybackState {
    constructor(o) {
      const str = (v) => (typeof v === 'string' && v !== '' ? v : null);
      this.source = o.source === 'file' ? 'file' : 'yt';
      this.videoId = str(o.videoId);
      this.title = typeof o.title === 'string' ? o.title : '';
      this.fileId = str(o.fileId);
      this.fileSize = whole(o.fileSize);
      this.srvIp = str(o.srvIp);
      this.srvPort = whole(o.srvPort);
      this.playing = o.playing === true;
      this.posMs = whole(o.posMs);
      this.anchorMs = whole(o.anchorMs);
      this.seq = whole(o.seq);
      this.karaokeOf = str(o.kv);
      this.keepPlaying = this.playing && (o.kp === 1 || o.kp === true);
      Object.freeze(this);
    }

    // The page's view: a party file without a video id plays in the element engine as "f:" + id.
    static fromMessage(o) {
      if (!o || typeof o !== 'object') return null;
      const view = { ...o };
      if (view.source === 'file' && !(typeof view.videoId === 'string' && view.videoId !== '')
          && typeof view.fileId === 'string' && FILE_ID.test(view.fileId)) {
        view.videoId = 'f:' + view.fileId;
      }
      return new PlaybackState(view);
    }

    hasMedia() {
      return this.videoId !== null || this.fileId !== null;
    }

    isFile() {
      return this.source === 'file' && this.fileId !== null;
    }

    // The id the page takes: an audio-site id without its "sc:".
    pageId() {
      return this.videoId !== null && this.videoId.startsWith('sc:') ? this.videoId.slice(3) : this.videoId;
    }

    posAt(hostNow) {
      return this.playing ? this.posMs + Math.max(0, hostNow - this.anchorMs) : this.posMs;
    }

    key() {
      return (this.videoId || this.fileId || '') + '#' + this.seq;
    }
  }

  // ---- the engine ----

  class PlayerController {
    constructor(opts) {
      if (!opts || typeof opts.hostNowMs !== 'function' || typeof opts.nowMs !== 'function') {
        throw new Error('Palimbrosa.create: hostNowMs() and nowMs() are required');
      }
      this.page = opts.page || {};
      this.listener = opts.listener || {};
      this._hostNowFn = opts.hostNowMs;
      this._nowFn = opts.nowMs;
      this._clockReadyFn = opts.clockReady;
      this._setTimeout = opts.setTimeout || ((fn, ms) => setTimeout(fn, ms));
      this._clearTimeout = opts.clearTimeout || ((t) => clearTimeout(t));
      this._wallNow = opts.wallNowMs || (() => Date.now());
      this.memory = opts.memory || null;
      this.restored = opts.restored || null;
      this.scPage = opts.scPage === true;
      // The clocks as handed in, unrounded, for whoever measures the frame's clock itself.
      this.clock = {
        partyNow: () => this._hostNowFn(),
        ready: () => this.clockReady(),
        pageNow: () => this._nowFn(),
      };

      const first = Math.trunc(this._nowFn());
      this.localShiftMs = first < C.LOCAL_EPOCH_MIN_MS ? C.LOCAL_EPOCH_MIN_MS - first : 0;

      // Following the party's state.
      this.state = null;
      this.pageReady = false;
      this.dead = false;
      this.loadedVideoId = null;
      this.loadedKaraokeOf = null;
      this.loadPending = false;
      this.loadIssuedAt = 0;
      this.pagePlayingId = null;
      this.pagePlayingAt = 0;
      this.pageNamesVideo = false;
      this.saidPlayingId = null;
      this.toldDuration = null; // the length last told to the page: {videoId, ms}
      this.seekLeadMs = C.SEEK_LEAD_START_MS;
      this.seekCostKnown = false; // a seek's landing has said what one costs
      this.pressCostMs = null; // the last press cost a start read (the page's own players)
      this.pendingSeekTargetMs = -1;
      this.seekIssuedAt = 0;
      this.suppressUntil = 0;
      this.waitingClock = false;
      this.waitingClockSince = 0;
      this.trackClockOwed = null; // a new song's tight start and story, waiting for the party clock
      this.timelineSeenAtL = 0;
      this.endedNotifiedSeq = -1;
      this.startFailureNotified = false;
      this.standaloneEnded = false;
      this.keptPlayingSeq = -1;
      this.reloadWantsMusic = false;
      this.trackStartedAt = 0;
      this.driftStrikes = 0;
      this.refusedPlays = 0;

      // Readings.
      this.fine = new PlayerClock();
      this.clockMean = new ClockMean();
      this.lastClockReadAt = -Infinity;
      this.stall = new StallWatch();
      this.slip = new SlipWatch();
      this.lastSecondMs = 0;
      this.lastSecondAt = 0;
      this.durationMs = 0;
      this.lastAdvanceMs = 0;
      this.lastAdvanceAt = 0;
      this.loadedFraction = -1;
      this.loadedAt = 0;
      this.lastPosSrc = 0;
      this._t0 = MIN;
      this._spread = MAX;
      this._estimateAt = 0;
      this._estimateVoid = true;
      this.playerStateCode = STATE.UNSTARTED;
      this.lastBufferAt = 0;
      this.weakNoted = false;
      this.lastLayoutJoltAt = 0;

      // The aim's terms.
      this.aim = new PlayerOffset();
      this.lastWireTrimAt = 0;
      this.trimAskedSeq = null; // the schedule the host's last trim was asked on
      this.moves = new AimMoves(this);
      this.quiet = new QuietControl(this);

      // Starting a song.
      this.priming = false;
      this.primePosMs = 0;
      this.primeFor = null;
      this.pendingStartWhenPrimed = false;
      this.startLeadMsV = 0;
      // A start on an effects deck goes into an audio route that already runs, where a start on the
      // page's own players opens an output of its own: pressed the same lead early, a deck's start
      // lands early by the tens of ms between the two. So it learns a lead of its own, this page's
      // only; the other is the one kept, told ("nl") and given back by the native side.
      this.deckLeadMsV = 0;
      // Whether an effects deck sounded the party's song when the state being started came. The
      // first start into a route that carried nothing (the song before on the page's own player,
      // the route just woken) costs tens of ms more than one into a running route, and a deck's
      // lead learnt from it presses every later deck start early by the difference.
      this.deckWarm = false;
      this.aheadFor = null; // the state whose press waits laid early by the route's latency
      this.recentPrimes = [];
      const timers = { now: () => this.now(), setTimeout: this._setTimeout, clearTimeout: this._clearTimeout };
      this.press = new StartPress(timers);
      this.story = new StartStory({ now: () => this.now(), log: (line) => this._say(line) });
      this.pressLanding = new PressLanding({ now: () => this.now(), log: (line) => this._say(line) });
      this.fixer = new PrimeFixer();
      this.lateLoad = new LateLoad(timers);
      this.lateDoneSeq = MIN;
      this.startWatchdogSaid = '';
      this.playedKey = ''; // the state the player last played in
      this.lastCorrectionAt = 0;
      this.duckHeld = 100;

      // The songs' lengths and the song's end.
      this.lengths = new SongLengths({
        now: () => this.now(),
        log: (line) => this._say(line),
        place: (st) => st.posAt(this.hostNow()) + this.offsetMs(),
        onHold: () => this._holdPastEnd(),
        onTrackEnded: (seq, videoId, ms) => {
          this.endedNotifiedSeq = seq;
          this._tell('onTrackEnded', seq, videoId, ms);
        },
      });

      // The tick.
      this.tickNo = 0;
      this.reportReach = 0;
      this.tickTimer = null;
      this.quickTicksUntil = 0; // ticks every 250 ms until then (a silent player getting back)
      this.quickFirstMs = 0; // the first of them, this long after the tick under way (0: as the rest)
      this.status = '';
      DL.init(this);
      this.silentRun = null; // a restart running silent on the schedule until it is placed (silentrun.js)

      this._restore(this.restored);
      KG.init(this, this.restored);
    }

    // ---- clocks and the page ----

    now() {
      return Math.trunc(this._nowFn()) + this.localShiftMs;
    }

    // The engine's clock to the fraction of a ms, for the player's own clock: whole ms on both
    // sides of it left a gap under a millisecond unseen, a reading of it wobbling a ms either way.
    exactNow() {
      return this._nowFn() + this.localShiftMs;
    }

    clockShiftMs() {
      return this.localShiftMs;
    }

    hostNow() {
      return Math.trunc(this._hostNowFn());
    }

    clockReady() {
      if (typeof this._clockReadyFn !== 'function') return true;
      try {
        return this._clockReadyFn() !== false;
      } catch (e) {
        return true;
      }
    }

    _call(name, ...args) {
      if (this.dead || typeof this.page[name] !== 'function') return undefined;
      try {
        return this.page[name](...args);
      } catch (e) {
        return undefined;
      }
    }

    _tell(name, ...args) {
      const fn = this.listener[name];
      if (typeof fn !== 'function') return;
      try {
        fn(...args);
      } catch (e) {
        // A listener's failure never stops the engine.
      }
    }

    _say(line) {
      this.status = line;
      this._tell('onDebugStatus', line);
    }

    _restore(r) {
      if (!r) return;
      if (finite(r.duck)) this.duckHeld = r.duck;
      if (Array.isArray(r.primes)) this.recentPrimes = r.primes.slice(-6);
      if (finite(r.readyWaitMs)) this.pageReadyWaitMs = r.readyWaitMs;
      if (finite(r.reloads)) this.pageReloads = r.reloads;
      if (finite(r.reloadAgoMs)) this.lastPageReloadAt = this.now() - r.reloadAgoMs;
      if (r.freshFromReload) {
        const now = this.now();
        this.lastAdvanceAt = now;
        this.lastLayoutJoltAt = now;
        this.reloadWantsMusic = r.wantMusic === true;
      }
    }

    // ---- readings ----

    currentPosMs() {
      if (this.lastSecondAt > 0 && this.playerStateCode === STATE.PLAYING) {
        return this.lastSecondMs + (this.now() - this.lastSecondAt);
      }
      return this.lastSecondMs;
    }

    runwayMs() {
      if (this.loadedFraction < 0 || this.durationMs <= 0 || this.now() - this.loadedAt > C.RUNWAY_FRESH_MS) return -1;
      return Math.max(0, Math.round(this.loadedFraction * this.durationMs) - this.currentPosMs());
    }

    _estimate() {
      const now = this.now();
      if (this._estimateVoid || now - this._estimateAt >= C.ESTIMATE_CACHE_MS) {
        this._t0 = this.fine.estimateT0(now);
        this._spread = this.fine.spreadMs(now);
        this._estimateAt = now;
        this._estimateVoid = false;
      }
    }

    timelineT0() {
      if (this._reportsHeld()) return MIN;
      this._estimate();
      return this._t0 === MIN ? MIN : Math.round(this._t0);
    }

    // Where the player's own clock puts it against the schedule now (over 0: ahead), from the
    // fine estimate; null while that cannot tell or holds fewer readings than `samples`.
    fineDriftMs(samples = C.FINE_DRIFT_SAMPLES) {
      const ms = this.fineDriftExactMs(samples);
      return ms === null ? null : Math.round(ms);
    }

    // The same to the fraction of a ms: the engine's clock and the party's read at one instant.
    fineDriftExactMs(samples = C.FINE_DRIFT_SAMPLES) {
      this._estimate();
      if (this._t0 === MIN || this.fine.count < samples) return null;
      const place = this.partyPlaceExactMs();
      return place === MIN ? null : this.exactNow() - this._t0 - place;
    }

    // Where the player's own clock has stood against the schedule on average since it last moved
    // (over 0: ahead), to the fraction of a ms; null until `count` readings over `forMs` are in.
    clockMeanMs(count, forMs) {
      return this.clockMean.meanMs(this.exactNow(), count, forMs);
    }

    // The fine estimate's instant the media was at 0 (MIN: it cannot tell), held reports or not.
    fineT0() {
      this._estimate();
      return this._t0;
    }

    timelineSpread() {
      this._estimate();
      return Math.round(this._spread);
    }

    sampleCount() {
      return this.fine.count;
    }

    weakConnection() {
      return this.weakNoted;
    }

    _resetFine() {
      this.fine.reset();
      this.clockMean.reset();
      this._estimateVoid = true;
    }

    // ---- the page's calls ----

    onPos(ms, src) {
      if (this.dead || !this.state || !this.state.playing) return;
      const now = this.now();
      const media = whole(ms);
      const place = this.partyPlaceMs();
      const exact = this.exactNow();
      this.fine.add(exact, finite(ms) ? ms : 0, 1.0);
      if (place !== MIN && finite(ms) && !this.clockReadsFine()) this._clockMeanAdd(exact, ms);
      this.lastPosSrc = whole(src);
      // Only a player at rest on its place says what it lost: not while it settles or glides.
      if (place !== MIN && now > this.suppressUntil && !this.nudgeDonePending
          && this.playerStateCode === STATE.PLAYING) {
        this.slip.add(now, place - media, this.offsetMs());
      } else {
        this.slip.cut();
      }
      if (this.stall.offer(now, media)) this._stallCatchUp();
      // A silent run is read at the reading that completes its estimate, not up to a tick later.
      if (this.silentRun !== null) SR.tick(this, this.state);
    }

    onTime(cur, dur) {
      if (this.dead || !finite(cur)) return;
      const now = this.now();
      const pos = Math.trunc(cur * 1000);
      this.lastSecondMs = pos;
      this.lastSecondAt = now;
      if (pos > this.lastAdvanceMs + C.MOTION_MS || pos < this.lastAdvanceMs - C.MOTION_BACK_MS) {
        this.lastAdvanceMs = pos;
        this.lastAdvanceAt = now;
      }
      if (finite(dur) && dur > 0) {
        this.durationMs = Math.trunc(dur * 1000);
        if (this.playerStateCode === STATE.PLAYING && this.saidPlayingId !== null
            && this.saidPlayingId === this.loadedVideoId) {
          this._noteDuration(this.loadedVideoId, this.durationMs);
        }
      }
      this._learnSeekLatency(now, pos);
      this._primeCheck();
    }

    // The page's own element read every few ms, to the fraction of a ms, for the mean of where its
    // clock stands alone: its readings wobble over some 10 ms from one sound buffer to the next, so
    // the mean of twenty seconds of the coarse position reports (one every 80 ms or so, in whole
    // ms) wandered by 0.2 ms from one make-up to the next, and of these by 0.05.
    onClockRead(ms) {
      if (this.dead || !finite(ms)) return;
      this.lastClockReadAt = this.now();
      this._clockMeanAdd(this.exactNow(), ms);
    }

    clockReadsFine() {
      return this.now() - this.lastClockReadAt < C.CLOCK_READ_FRESH_MS;
    }

    // Against the party's place before its instant too, where a silent run plays ahead of it (and
    // no other move is made); not in the first moments after the player turned to playing: a
    // sought element's clock stands on the seek's target until its sound starts again.
    _clockMeanAdd(exact, ms) {
      const s = this.state;
      if (this.dead || !s || !s.playing || !s.hasMedia() || !this.clockReady()) return;
      if (this.playerStateCode !== STATE.PLAYING || this.nudgeDonePending) return;
      if (this.now() - this.playingAt < C.CLOCK_SETTLE_MS) return;
      const place = s.posMs + (this._hostNowFn() - s.anchorMs) + this.offsetMs();
      this.clockMean.add(exact, ms - place, this.offsetMs());
    }

    onPosReset() {
      if (this.dead) return;
      this._resetFine();
      this.loadedFraction = -1;
      this.stall.reset();
      // The engine's own glide resets the timeline as it starts and ends: the reference stays,
      // and what the glide did not deliver shows against it.
      if (this.nudgeDonePending) this.slip.cut();
      else this.slip.rebase();
    }

    onBuffered(f) {
      if (this.dead || !(finite(f) && f >= 0 && f <= 1)) return;
      this.loadedFraction = f;
      this.loadedAt = this.now();
    }

    onState(code) {
      if (this.dead) return;
      const c = whole(code);
      if (c === STATE.PLAYING && this.playerStateCode !== STATE.PLAYING) this.playingAt = this.now();
      this.playerStateCode = c;
      if (c === STATE.BUFFERING) this.lastBufferAt = this.now();
      if (c === STATE.PLAYING && this.state) this.playedKey = this.state.key();
      this.loadPending = false;
      if (c === STATE.ENDED && !this.state && !this.standaloneEnded) {
        this.standaloneEnded = true;
        this._tell('onTrackEnded');
      }
      this._noteWeakConnection();
      this._primeCheck();
      this._tellQuiet();
    }

    onPlayingId(videoId) {
      if (this.dead || !okPageId(videoId)) return;
      this.pagePlayingId = videoId;
      this.pageNamesVideo = true;
      this.pagePlayingAt = this.now();
      this._primeCheck();
      if (this.saidPlayingId !== videoId) {
        this.saidPlayingId = videoId;
        this._tell('onVideoPlaying', videoId);
      }
    }

    onError(code) {
      this.onErrorFor(code, null);
    }

    onErrorFor(code, videoId) {
      if (this.dead) return;
      const about = okPageId(videoId) ? videoId : this.loadedVideoId;
      if (about !== null && about === this.saidPlayingId) this.saidPlayingId = null;
      this.loadedVideoId = null;
      this.loadedKaraokeOf = null;
      this.priming = false;
      this.primeFor = null;
      this.pendingStartWhenPrimed = false;
      this._tell('onPlayerError', whole(code), about || '');
    }

    // yt false: the page is ready without the video site's player.
    onReady(yt) {
      if (this.dead) return;
      this.pageReady = true;
      KG.ready(this);
      this._tell('onPlayerReady', yt);
      if (this.state) this._applyHeld();
    }

    _noteWeakConnection() {
      if (this.weakNoted || this.stall.songStalls < C.WEAK_AFTER) return;
      if (this.now() - this.lastLayoutJoltAt <= C.JOLT_QUIET_MS) return;
      this.weakNoted = true;
      this._call('easeQuality');
      this._say('weak connection noted — corrections wait for buffer');
    }

    // The seek's latency, learned from the first reading near its target.
    _learnSeekLatency(now, pos) {
      if (this.pendingSeekTargetMs < 0) return;
      if (now - this.seekIssuedAt > C.SEEK_FORGET_MS) {
        this.pendingSeekTargetMs = -1;
        return;
      }
      if (this.playerStateCode !== STATE.PLAYING || Math.abs(pos - this.pendingSeekTargetMs) >= C.SEEK_NEAR_MS) return;
      const latency = now - this.seekIssuedAt;
      if (latency > 0 && latency < C.SEEK_LATENCY_MAX_MS) {
        const next = Math.trunc(0.7 * this.seekLeadMs + 0.3 * latency);
        this.seekLeadMs = seekLeadIn(next);
      }
      this.pendingSeekTargetMs = -1;
    }

    // A seek's landing read where it stood (ms: the lead that would have put it on its place):
    // that is what a seek of this player costs, read once, where the latency above is learned a
    // third at a time from a start of 400 ms (a first seek on a player whose own seeks cost 45 ms
    // landed 346 ms ahead).
    _seekCostRead(leadMs) {
      this.seekLeadMs = seekLeadIn(Math.round(leadMs));
      this.pendingSeekTargetMs = -1;
      this.seekCostKnown = true;
    }

    // The lead of a seek, heard or silent: what a seek of this player cost where one landed;
    // before any has, what a press of it cost at the song's start (the same command-to-motion,
    // where the learned latency starts 400 ms out for a player whose seeks cost 45, and a seek
    // the room heard landed 350 ms ahead); else that.
    _seekLeadNowMs() {
      if (this.seekCostKnown || this.pressCostMs === null) return this.seekLeadMs;
      return seekLeadIn(this.pressCostMs);
    }

    loadInFlight() {
      return !this.scPage && this.pageNamesVideo && this.loadedVideoId !== null
        && this.loadedVideoId !== this.pagePlayingId;
    }

    isPlayingNow() {
      return this.pageReady && this.playerStateCode === STATE.PLAYING;
    }

    getDurationMs() {
      return this.durationMs;
    }

    wantsPlaying() {
      return !this.dead && this.state !== null && this.state.hasMedia() && this.state.playing;
    }

    setScPage(on) {
      this.scPage = on === true;
    }

    // Where the party is now for this player, its aim included; MIN while no state plays, the
    // party clock is not the page's or the anchor is still ahead.
    partyPlaceMs() {
      const s = this.state;
      if (this.dead || !s || !s.playing || !s.hasMedia() || !this.clockReady()) return MIN;
      const h = this.hostNow();
      return h >= s.anchorMs ? s.posAt(h) + this.offsetMs() : MIN;
    }

    // The same to the fraction of a ms, for the player's own clock (MIN where that is).
    partyPlaceExactMs() {
      return this.partyPlaceMs() === MIN ? MIN : this.state.posAt(this._hostNowFn()) + this.offsetMs();
    }

    // ---- following the party's state ----

    applyState(msg) {
      if (this.dead) return;
      const state = PlaybackState.fromMessage(msg);
      const held = this.state;
      const hostNow = this.hostNow();
      const now = this.now();
      let newTrack = false;
      if (state && state.hasMedia()) {
        newTrack = !held || !held.hasMedia() || state.videoId !== held.videoId;
        if (!newTrack && held && state.playing && state.posMs === 0 && state.seq !== held.seq
            && held.posAt(hostNow) > C.SAME_MEDIA_AGAIN_MS) {
          newTrack = true;
        }
        if (newTrack && this._keptPlaying(state, held, hostNow)) {
          newTrack = false;
          this.keptPlayingSeq = state.seq;
        }
      }
      if (newTrack) {
        this._newTrack(state, held, hostNow, now);
      } else if (state && held && state.seq !== held.seq) {
        this.pressLanding.drop();
      }
      if (state && (!held || state.anchorMs !== held.anchorMs)) this.timelineSeenAtL = now;

      this.state = state;
      this._armStartWatchdog();
      if (state && !state.hasMedia()) this._forgetLatches();
      if (state && !state.playing) KG.endReloadWish(this);
      if (!this.pageReady || !state) return;
      this._applyHeld();
    }

    // A stage call's switch called off: the same video plays on where the party already hears it.
    _keptPlaying(state, held, hostNow) {
      if (!held || !held.keepPlaying || !state.playing) return false;
      if (state.pageId() !== this.loadedVideoId || !this.pageReady || this.priming || this.loadPending) return false;
      if (this.playerStateCode !== STATE.PLAYING || this.lastSecondAt <= 0) return false;
      if (state.anchorMs - hostNow > C.KEPT_ANCHOR_MS) return false;
      return Math.abs(state.posAt(hostNow) - this.currentPosMs()) <= C.KEPT_POS_MS;
    }

    _newTrack(state, held, hostNow, now) {
      this.stall.resetAll();
      this.weakNoted = false;
      this.loadedFraction = -1;
      const prevTrim = held && held.hasMedia() ? this.aim.trim : UNKNOWN;
      this._clearSongBooks(held);
      // A frame that has not mapped the party clock yet cannot read the song's lead: the tight
      // start counts from now until the clock is here, and the story begins then.
      this.trackClockOwed = { prevTrim };
      this.trackStartedAt = now;
      if (this.clockReady()) this._beginTrackClock(state, hostNow, now);
    }

    _beginTrackClock(state, hostNow, now) {
      const owed = this.trackClockOwed;
      if (!owed) return;
      this.trackClockOwed = null;
      const lead = state.anchorMs - hostNow;
      this.trackStartedAt = now + (lead < 0 || lead > C.TIGHT_LEAD_MAX_MS ? 0 : lead);
      this._storyBegin(state, hostNow, owed.prevTrim);
    }

    // Holds a playing state until the party clock is the page's; the line once per wait.
    _waitClock(reason) {
      this._waitAsked = true;
      if (this.waitingClock) return;
      this.waitingClock = true;
      this.waitingClockSince = this.now();
      this._say('⏱ waiting for the party clock before playing — ' + reason);
    }

    _applyHeld() {
      const s = this.state;
      if (s.playing && s.hasMedia() && !this.clockReady()) {
        this._waitClock('the party clock is not this player\'s yet');
        return;
      }
      if (this.clockReady()) this._beginTrackClock(s, this.hostNow(), this.now());
      const waited = this.waitingClock;
      this._waitAsked = false;
      this.apply(s);
      if (this._waitAsked) return;
      this.waitingClock = false;
      if (waited) {
        this._say('⏱ the party clock is here after ' + (this.now() - this.waitingClockSince) + ' ms — playing at the party\'s place');
      }
    }

    // Ends every move in flight: the pending seek and any nudge flight.
    _endMoves() {
      this.pendingSeekTargetMs = -1;
      this._endFlight();
    }

    _markLoad() {
      this.pagePlayingId = null;
      this.loadPending = true;
      this.loadIssuedAt = this.now();
    }

    _loaded(state) {
      this.loadedVideoId = state.pageId();
      this.loadedKaraokeOf = state.karaokeOf;
    }

    apply(state) {
      this.deckWarm = this._call('deckWarm') === true;
      const wasPriming = this.priming;
      this._cancelStart();
      SR.cancel(this);
      this.pressLanding.drop();
      this.lateLoad.cancel();
      this.priming = false;
      this.pendingStartWhenPrimed = false;
      this.driftStrikes = 0;
      this.refusedPlays = 0;
      this._applyResets();
      DL.scheduled(this);

      const id = state.pageId();
      if (id === null) {
        this._endMoves();
        this._call(this.scPage ? 'pause' : 'stopStream');
        this.primeFor = null;
        this._silenceEnd();
        this._call('unmuteP');
        this.loadedVideoId = null;
        this.loadedKaraokeOf = null;
        return;
      }
      const changed = id !== this.loadedVideoId;
      const hostNow = this.hostNow();
      const now = this.now();
      const aim = this.offsetMs();

      if (state.playing && state.anchorMs - hostNow > C.MAX_AHEAD_MS) {
        this._waitClock('the song\'s start came out ' + Math.round((state.anchorMs - hostNow) / 60000) + ' min away');
        return;
      }

      if (state.playing && state.anchorMs > hostNow) {
        if (!wasPriming && this._lateLoad(state)) return;
        if (!changed && SR.wanted(this, state, hostNow)) {
          SR.begin(this, state, hostNow);
          return;
        }
        this.priming = true;
        this.primePosMs = state.posMs;
        this._call('muteP');
        this._silenceToPriming();
        if (changed) {
          this.primeFor = this.scPage ? null : id;
          this._endMoves();
          if (!this._pastEndGuard(state, state.posMs)) return;
          this._markLoad();
          this._call('loadVideo', id, state.posMs / 1000, state.seq);
          this._loaded(state);
        } else {
          const named = this.pageNamesVideo && this.pagePlayingId === id;
          this.primeFor = named || this.scPage ? null : id;
          this.pagePlayingAt = 0;
          this._endMoves();
          if (!this._pastEndGuard(state, state.posMs)) return;
          this._call('seekNew', state.posMs / 1000);
          this._play(state);
        }
        const delay = Math.max(0, state.anchorMs - hostNow - aim);
        this._schedulePress(state, delay);
        // A restart's press (a seek) has its landing read at the first tick once it has settled,
        // not up to a cruising tick later: its first second is heard while that gap waits. Its
        // stream and its sound path are running already: read 350 ms after its instant, its
        // readings stand where they stand 1 s on (within their wobble), and a landing read from
        // 900 ms on was still being glided out through the second after the instant.
        const settle = changed ? C.PRIMED_SETTLE_MS : C.RESTART_SETTLE_MS;
        this.suppressUntil = now + delay + settle;
        if (!changed) this._quickTicks(delay + settle + C.LANDING_READ_MS);
        return;
      }

      if (state.playing) {
        const placeNow = state.posAt(hostNow) + aim;
        if (!changed && this.playerStateCode === STATE.PLAYING
            && Math.abs(this.currentPosMs() - placeNow) <= C.SOFT_APPLY_MS) {
          this.suppressUntil = now + C.SOFT_SETTLE_MS;
          if (wasPriming || this._silenceRunning()) this._silenceStart(wasPriming ? 'a re-anchored start' : 'a new schedule');
          return;
        }
        const target = placeNow + this._seekLeadNowMs() + (changed ? C.COLD_LOAD_EXTRA_MS : 0);
        if (target < C.ABSURD_TARGET_MS || hostNow - state.anchorMs > C.ABSURD_MS) {
          this._waitClock('the song\'s place came out as ' + Math.round(target / 1000) + ' s');
          return;
        }
        this._noteReactiveStart(state, hostNow - state.anchorMs);
        this._silenceStart('a mid-song start');
        this._endMoves();
        if (!this._pastEndGuard(state, target)) return;
        if (changed) {
          this._markLoad();
          this._call('loadVideo', id, target / 1000, state.seq);
          this._loaded(state);
        } else {
          this._call('seekNew', target / 1000);
          this._play(state);
        }
        this.pendingSeekTargetMs = target;
        this.seekIssuedAt = now;
        this.suppressUntil = now + C.MID_SONG_SETTLE_MS;
        return;
      }

      this._endMoves();
      if (changed) {
        this._markLoad();
        this._call('cueVideo', id, state.posMs / 1000, state.seq);
        this._loaded(state);
      } else if (this.playerStateCode === STATE.CUED) {
        // A jump would start a cued video.
        this._call('cueVideo', id, state.posMs / 1000, state.seq);
      } else {
        this._call('pause');
        this._call('seekNew', state.posMs / 1000);
      }
      this._silenceEnd();
      this._call('unmuteP');
    }

    // The party is gone.
    reset() {
      if (this.dead) return;
      this._cancelStart();
      SR.cancel(this);
      this.waitingClock = false;
      this._forgetLatches();
      this.state = null;
      this.loadedVideoId = null;
      this.loadedKaraokeOf = null;
      this.priming = false;
      this.primeFor = null;
      this.pendingStartWhenPrimed = false;
      this.pagePlayingId = null;
      this.pagePlayingAt = 0;
      KG.endReloadWish(this);
      this._applyResets();
      DL.scheduled(this);
      if (this.pageReady) this._call('pause');
      this._silenceEnd();
      this._tellQuiet();
    }

    // ---- the aim ----

    offsetMs() {
      return this.aim.offsetMs();
    }

    getNudgeMs() {
      return this.aim.handset;
    }

    getFineMs() {
      return this.aim.fine;
    }

    timelineTrimMs() {
      return this.aim.trim;
    }

    voiceLeadMs() {
      return this.aim.lead;
    }

    // A moved tune or fine-tune voids the readings taken against the old aim.
    setNudgeMs(ms) {
      if (this.aim.setHandset(ms)) this.moves.ownTargetMoved(this.now());
    }

    setFineMs(ms) {
      if (this.aim.setFine(ms)) this.moves.ownTargetMoved(this.now());
    }

    addTimelineTrim(ms) {
      const was = this.aim.trim;
      if (!this.aim.addTrim(ms)) return;
      this.lastWireTrimAt = this.now();
      this.trimAskedSeq = this.state ? this.state.seq : null;
      this.moves.trimAdded();
      DL.landTrim(this, this.aim.trim - was);
    }

    setVoiceLeadMs(ms) {
      if (!this.aim.setLead(ms)) return;
      this.pressLanding.dropForVoiceLead();
      if (this.aim.lead > 0 && this.state) this.story.voiceLeadOn(this.state.seq);
      this.moves.leadChanged(this.now());
    }

    // ---- the start lead ----

    startLeadMs() {
      return this.startLeadMsV;
    }

    setStartLeadMs(ms) {
      this.startLeadMsV = Math.max(0, Math.min(C.START_LEAD_MAX_MS, whole(ms)));
    }

    lateLoadPending() {
      return this.lateLoad.pending();
    }

    // ---- the tick ----

    start() {
      if (this.tickTimer !== null || this.dead) return;
      this.tickTimer = this._setTimeout(() => this._tickAndNext(), C.TICK_MS);
    }

    stop() {
      if (this.tickTimer !== null) this._clearTimeout(this.tickTimer);
      this.tickTimer = null;
      this._cancelStart();
    }

    _tickAndNext() {
      this.tickTimer = null;
      try {
        this.tick();
      } catch (e) {
        // A tick that fails still schedules the next.
      }
      if (this.dead) return;
      const now = this.now();
      const tight = now - this.trackStartedAt < C.TIGHT_START_MS;
      let every = now < this.quickTicksUntil ? C.QUICK_TICK_MS : tight ? C.TIGHT_TICK_MS : C.TICK_MS;
      if (this.quickFirstMs > 0) every = this.quickFirstMs;
      this.quickFirstMs = 0;
      this.tickTimer = this._setTimeout(() => this._tickAndNext(), every);
    }

    // Readings every 250 ms for a while, from now: a silent player that was put back on its
    // place is heard again as soon as two readings find it there, not two cruising ticks later.
    // firstMs: when the first of them comes (a settle that ends sooner is read as it ends, not a
    // quick tick later).
    _quickTicks(forMs, firstMs = C.QUICK_TICK_MS) {
      const now = this.now();
      this.quickTicksUntil = now + forMs;
      this.quickFirstMs = firstMs;
      // Inside a tick (or before the first), the next is laid when this one ends.
      if (this.tickTimer === null || this.dead) return;
      this.quickFirstMs = 0;
      this._clearTimeout(this.tickTimer);
      this.tickTimer = this._setTimeout(() => this._tickAndNext(), firstMs);
    }

    tick() {
      this.tickNo++;
      this._tellQuiet();
      const s = this.state;
      if (this.pageReady && s && !s.hasMedia() && this.playerStateCode === STATE.PLAYING) {
        this._call('pause');
        this._say('🔇 no song in the party, and the player was playing — paused');
      }
      if (!this.pageReady || !s || !s.hasMedia()) {
        this._readyWatchdog();
        this.status = '';
        return;
      }
      if (s.playing && !this.clockReady()) {
        this._waitClock('the party clock is settling');
        this.status = 'holding for the party clock';
        return;
      }
      if (this.waitingClock) {
        this._applyHeld();
        return;
      }
      if (this._pastEndTick(s)) return;
      this._idleGuard();
      this._primeSafety();
      if (this.pressLanding.pending !== null) {
        this.pressLanding.expire({ count: this.fine.count, spread: this.timelineSpread() });
      }
      this._startStory();
      this._startWatchdog();
      if (this._parkedWatchdog()) return;
      if (SR.tick(this, s)) return;
      const hostNow = this.hostNow();
      if (s.playing && hostNow >= s.anchorMs && !this.priming) {
        this._playBook();
        if (this.playerStateCode === STATE.ENDED && !this.loadPending) {
          this.lengths.endedByPlayer(s, this.durationMs);
          this.status = 'ended';
          return;
        }
        const now = this.now();
        const settling = now <= this.suppressUntil;
        const drift = () => this.currentPosMs() - (s.posAt(hostNow) + this.offsetMs());
        if (this.playerStateCode === STATE.PLAYING && settling) {
          this.quietReading(now, s, drift(), READING.SETTLING);
        } else if (this.playerStateCode === STATE.PAUSED && !settling) {
          // A paused player where the party plays: asked again every tick, the refusals counted
          // (a storm holds corrections only, never this).
          this.quietReading(now, s, drift(), READING.PAUSED);
          if (this._refusalLadder()) return;
          this._play(s);
          this.refusedPlays++;
          this.suppressUntil = now + 1200;
        } else if (this.playerStateCode === STATE.PLAYING) {
          if (this._owedMove()) return;
          if (this._driftLoop(s, hostNow)) return;
        } else if (this.playerStateCode === STATE.BUFFERING && !settling && !this.loadPending) {
          // A player standing still for its media while the party plays on: read as a player that
          // does not sound, so that one that has fallen out of step is silent before its media
          // comes back, not a reading after it has played the old place aloud. It stands where
          // it played up to the moment it stopped: a place reported a little before that is not
          // a stall of its own.
          const ranOn = this.lastSecondAt > 0 ? Math.max(0, this.lastBufferAt - this.lastSecondAt) : 0;
          this.quietReading(now, s, drift() + ranOn, READING.PAUSED);
        }
      } else if (!s.playing && !this.priming && this.playerStateCode === STATE.PLAYING) {
        this._call('pause');
      }
      if (this.lastDriftAt > 0) this.status = 'drift ' + this.lastDriftMs + ' ms · lead ' + this.seekLeadMs + ' ms';
      this._landings();
      this.reportReach++;
      if (this.reportReach % 2 === 1) {
        this._tell('onTimelineReport', this.timelineT0(), this.timelineSpread(), this.aim.trim, this.aim.lead);
      }
    }

    // ---- the song's end ----

    // Every play the engine sends passes the write guard: never into a place held past the end.
    _play(state) {
      if (this.lengths.mayPlay(state)) this._call('play');
    }

    // A place past the song's end, read twice: no priming, no start, a paused player.
    _holdPastEnd() {
      this.priming = false;
      this.primeFor = null;
      this.pendingStartWhenPrimed = false;
      this._cancelStart();
      this._call('pause');
    }

    _pastEndTick(state) {
      const r = this.lengths.tick(state, {
        playing: this.playerStateCode === STATE.PLAYING,
        ended: this.playerStateCode === STATE.ENDED,
        loadPending: this.loadPending,
        lastLengthMs: this.durationMs,
        pause: () => this._call('pause'),
        reapply: () => this.apply(state),
      });
      if (r === null) return false;
      this.status = r.status ?? '';
      return true;
    }

    _pastEndGuard(state, targetMs) {
      return this.lengths.maySeek(state, targetMs);
    }
    // The book is read every 100 ms; the page is told a video's length only when it is new or
    // moved by a second or more, which is all its time line needs.
    _noteDuration(videoId, ms) {
      this.lengths.noteDuration(videoId, ms);
      const told = this.toldDuration;
      if (told && told.videoId === videoId && Math.abs(told.ms - ms) < 1000) return;
      this.toldDuration = { videoId, ms };
      this._tell('onDuration', videoId, ms);
    }
    _noteReactiveStart(state, behindMs) {
      this.story.noteReactiveStart(state.seq, this.now(), behindMs);
    }

    // A party left or a state without a song: no end held or said, no switch waiting.
    _forgetLatches() {
      this.lengths.forget();
      this.lateLoad.cancel();
    }

    // ---- starting a song: primed and parked at its place, play pressed early by the learned lead ----

    _storyBegin(state, hostNow, prevTrimMs) {
      this.story.begin(state.seq, state.anchorMs - hostNow, this.aim.lead > 0, prevTrimMs);
      this.fixer.reset();
    }

    _schedulePress(state, delay, routed = false) {
      this.story.scheduled(state.seq, this.now() + delay);
      this.press.lay(delay, this._startLead(routed), {
        priming: () => this.priming,
        play: () => {
          if (this.state === state) this._play(state);
        },
        notePress: (at, late, lead) => this._notePress(state, at, late, lead, routed),
        pending: () => {
          if (this.state === state) this.pendingStartWhenPrimed = true;
        },
      });
    }

    // The lead a start is pressed early by: an effects deck's own, or the page's players'.
    _startLead(routed) {
      return routed ? this.deckLeadMsV : this.startLeadMsV;
    }

    // The parked stretch before a press is neither a stall nor motion.
    _notePress(state, at, late, lead, routed = false) {
      if (this.state !== state) return;
      this.story.noteStartCommand(state.seq, at, late, lead, this.lastSecondMs, this.primePosMs);
      this.pressLanding.pressed(state.seq, at, lead, late, routed, !routed || this.deckWarm);
      this._resetFine();
      this.stall.reset();
    }

    _cancelStart() {
      this.press.cancel();
    }

    // The drift loop's reading of a settled, PLAYING player: where the last press landed, once,
    // by the player's own clock (the fine estimate from the readings since the press) once that
    // can tell, and by the coarse reading only when it has not within 1.5 s. In the first second
    // after a press one coarse reading wobbles up to 10 ms around where the player stands, and
    // glided out as the landing it moved a seek that came in on its place 13 ms out; the fine
    // estimate from the first eight readings (about 700 ms of them) stood within 2 ms of where
    // the room heard each landing. A song's start and a seek's restart are read alike; a start
    // on an effects deck is read by its first reading, as its own lead was measured. The gap the
    // landing was read with (over 0: ahead) when it was read and believed, else null.
    _pressLanded(state, driftMs) {
      const p = this.pressLanding.pending;
      if (p === null) return null;
      const routed = this.pressLanding.routed();
      const fine = routed ? null : this.fineDriftMs(C.LANDING_FINE_SAMPLES);
      if (fine === null && !routed && this.now() - p.at < C.LANDING_FINE_WAIT_MS) return null;
      const gap = fine === null ? driftMs : fine;
      const at = (t) => (t > 0 ? t : null);
      const planned = routed && this._call('startPlanned') === true;
      // A planned start is read by its told places since the press, where they can tell.
      const toldMs = planned ? this._call('plannedLandingMs') : null;
      const told = Number.isFinite(toldMs) ? toldMs : null;
      const r = this.pressLanding.read({
        seq: state.seq,
        driftMs: told ?? gap,
        correctedAt: at(this.lastCorrectionAt),
        seekAt: at(this.seekIssuedAt),
        bufferingAt: at(this.lastBufferAt),
        stalledAt: at(this.stall.lastStallAt),
      }, this._startLead(routed), planned, told !== null);
      this.landedTold = r !== null && told !== null;
      if (r === null) return null;
      if (routed) this.deckLeadMsV = r.leadMs;
      else this.startLeadMsV = r.leadMs;
      if (r.costMs !== null && !this.landedTold) this.story.costRead(state.seq, r.costMs);
      if (r.costMs !== null && !routed) this.pressCostMs = r.costMs;
      return r.costMs !== null ? told ?? gap : null;
    }

    _primeCheck() {
      if (!this.priming || !this.state) return;
      if (this.primeFor !== null && this.pageNamesVideo && this.pagePlayingId !== this.primeFor) return;
      if (this.playerStateCode !== STATE.PLAYING) return;
      const pos = this.currentPosMs();
      const now = this.now();
      const id = this.loadedVideoId;
      const misplaced = this.fixer.check({
        scPage: this.scPage,
        primePosMs: this.primePosMs,
        playerPosMs: pos,
        lenMs: this.lengths.lenFor(id, { scPage: this.scPage, loadedId: id, lengthMs: this.durationMs }),
        namedAt: this.pagePlayingAt > 0 ? this.pagePlayingAt : null,
        now,
      });
      if (misplaced !== null) {
        // The next fix needs a reading after this jump's own start.
        this._call('seekTo', this.primePosMs / 1000);
        this.pagePlayingAt = 0;
        this._say(misplaced);
        return;
      }
      if (!primeNear(pos, this.primePosMs)) return;
      const hotMs = this.story.primeHot();
      if (hotMs !== null) {
        this.recentPrimes = addPrime(this.recentPrimes, hotMs);
        if (this.memory && typeof this.memory.write === 'function') this.memory.write({ primes: this.recentPrimes });
      }
      const s = this.state;
      this.priming = false;
      this.primeFor = null;
      if (this.pendingStartWhenPrimed) {
        this.pendingStartWhenPrimed = false;
        this._startLate(s, 'late for the start', false);
        return;
      }
      this._call('pause');
      this._parkAhead(s);
      this._call('unmuteP');
    }

    // A player that runs ahead of the party (a file on the DJ route) parks behind its place by
    // as much and is pressed that much earlier, so the place itself sounds at its instant rather
    // than being skipped. Asked once the route that plays it has woken for the priming.
    _parkAhead(s) {
      const delay = Math.max(0, s.anchorMs - this.hostNow() - this.offsetMs());
      const ahead = Math.min(delay, Math.max(0, whole(this._call('startAhead', delay))));
      this.aheadFor = ahead > 0 ? s : null;
      if (ahead > 0) this._schedulePress(s, delay - ahead, true);
      this._call('seekTo', this.primePosMs / 1000);
      return ahead;
    }

    // The route that plays the player told a new latency. A press laid early by the old one and
    // still to come is laid again by the new one, and the player parked again, so the start's
    // place still sounds at its instant and none of it is skipped: a page's first route tells
    // its device's latency only after it woke for the priming. The ms the press now comes early,
    // or null when no such press waits.
    routeMoved() {
      const s = this.state;
      if (this.dead || !s || this.aheadFor !== s || this.priming || !this.press.waiting()) return null;
      return this._parkAhead(s);
    }

    // The instant passed before the priming was over: the player jumps to the party's place.
    // A late start lands where its seek takes it, not where a press would: its first reading once
    // heard is glided out as a press's landing is, read every 250 ms from a short settle on when
    // it comes in silent.
    _startLate(s, why, press) {
      let settle = C.SETTLE_MS;
      if (s.playing) {
        this._silenceStart(why);
        const lead = this._seekLeadNowMs();
        const to = s.posAt(this.hostNow()) + this.offsetMs() + lead;
        this._call('seekTo', to / 1000);
        if (press) this._play(s);
        this.pendingSeekTargetMs = to;
        this.seekIssuedAt = this.now();
        this.seekLanding = true;
        this.landingSeeks = 0;
        this.landingLeadMs = lead;
        this.heardLanding(lead);
        if (this._silenceRunning()) {
          settle = parts.DRIFT.SILENT_SEEK_SETTLE_MS;
          this._quickTicks(settle + C.LANDING_READ_MS);
        }
      }
      this._call('unmuteP');
      this.suppressUntil = this.now() + settle;
      this._notePress(s, this.now(), true, 0);
    }

    _primeSafety() {
      if (!primeSafetyDue(this.pendingStartWhenPrimed, this.press.anchorLocal, this.now())) return;
      this.priming = false;
      this.primeFor = null;
      this.pendingStartWhenPrimed = false;
      this._startLate(this.state, 'the priming never finished', true);
    }

    // Every tick while the story's own state plays: the press cost, the progress, the story told.
    _startStory() {
      const s = this.state;
      if (!s.playing || s.seq !== this.story.songSeq) return;
      const playing = this.playerStateCode === STATE.PLAYING;
      const at = (t) => (t > 0 ? t : null);
      this._estimate();
      const fine = { count: this.fine.count, t0: this._t0, spread: this._spread };
      this.story.noteSongProgress({ playing, fine, placeMs: s.posAt(this.hostNow()) + this.offsetMs() });
      const told = this.story.maybeReport({
        playing,
        movedAt: at(this.lastAdvanceAt),
        voiceLeadMs: this.aim.lead,
        handsetMs: this.aim.handset,
        trimNowMs: this.aim.trim,
      });
      // The wire form goes out: its keys, never the record's field names.
      if (told !== null) this._tell('onSongStart', told.toJSON());
    }

    _startWatchdog() {
      const s = this.state;
      if (this.startWatchdogSaid === s.key()) return;
      const now = this.now();
      const due = startWatchdogDue({
        playing: s.playing,
        anchorLocal: now + s.anchorMs - this.hostNow(),
        priming: this.priming,
        // A player that played in this state and went back to UNSTARTED is reloading, not stuck.
        unstarted: this.playerStateCode === STATE.UNSTARTED && this.playedKey !== s.key(),
        said: false,
        loadAt: this.loadPending ? this.loadIssuedAt : null,
        now,
      });
      if (!due) return;
      this.startWatchdogSaid = s.key();
      this.onErrorFor(-1, s.pageId());
    }

    // A stage call's switch keeps the music on until this player's own last moment to load it.
    _lateLoad(state) {
      if (!state.keepPlaying || this.lateDoneSeq === state.seq) return false;
      if (this.scPage || !this.pageReady || this.playerStateCode !== STATE.PLAYING || this.loadPending) return false;
      const loaded = this.loadedVideoId;
      if (loaded === null || this._silenceRunning()) return false;
      let which = null;
      if (state.karaokeOf === loaded) which = 'enter';
      else if (this.loadedKaraokeOf !== null && this.loadedKaraokeOf === state.pageId()) which = 'leave';
      else if (state.pageId() === loaded) which = 'again';
      if (which === null) return false;
      const until = state.anchorMs - this.hostNow() - this.offsetMs();
      const plan = lateLoadPlan(until, this.startLeadMsV, lateLoadBudget(this.recentPrimes));
      if (plan === null) return false;
      this.lateLoad.arm(plan, {
        duckPct: () => this.duckWant,
        volume: (pct) => this._call('setDuck', pct),
        load: () => {
          if (this.state !== state) return;
          this.lateDoneSeq = state.seq;
          const startLocal = this.now() + state.anchorMs - this.hostNow() - this.offsetMs();
          this.apply(state);
          this._tell('onLateLoad', state.seq, startLocal);
        },
        restore: () => this._call('setDuck', this.duckHeld),
      });
      this._say(lateLoadLine(which, plan));
      return true;
    }

    // ---- places the later pieces of the engine fill; each does nothing yet ----

    // A new track: the drift books and the learners start again; the trim was kept as the last
    // song's by the caller.
    _clearSongBooks(held) {
      this.aim.clearTrim();
      DL.clearSong(this);
    }
    _armStartWatchdog() {} // the not-starting watchdog
    // The own-move place and anything owed: a new schedule is laid with the aim as it stands.
    _applyResets() {
      this.moves.scheduled();
      // Each schedule earns its own fixes of a primed place.
      this.fixer.reset();
    }
    // A rate nudge in flight is forgotten, its window torn.
    _endFlight() {
      DL.endFlight(this);
    }
    _silenceStart(why) {
      this.quiet.start(this.now(), why);
    }
    // Paused or stopped; with nothing left to play (or no party) every latch goes too.
    _silenceEnd() {
      if (this.state && this.state.hasMedia()) this.quiet.stop(this.now(), false);
      else this.quiet.forget(this.now());
    }
    _silenceRunning() {
      return this.quiet.running();
    }
    _silenceToPriming() {
      this.quiet.stop(this.now(), true);
    }
    _tellQuiet() {
      this.quiet.tell(this.now());
    }
    // A silent player back from a stall, sought back to where it stood (standMs) and heard once
    // it is there (silentrun.js); false where it cannot be placed so.
    _placeSilently(state, standMs) {
      return SR.afterStall(this, state, standMs);
    }
    _stallCatchUp() {
      DL.stallCatchUp(this, StallWatch.selfInflicted(this.now(), this.lastLayoutJoltAt));
    }
    _readyWatchdog() {
      KG.readyWatchdog(this);
    }
    _idleGuard() {
      KG.idleGuard(this);
    }
    _parkedWatchdog() {
      return KG.parkedWatchdog(this);
    }
    _driftLoop(state, hostNow) {
      return DL.driftLoop(this, state, hostNow);
    }
    _landings() {
      const now = this.now();
      const measure = this.lastDriftAt > 0 ? { at: this.lastDriftAt, driftMs: this.lastDriftMs } : null;
      if (this.moves.land(now, measure, now <= this.suppressUntil)) this._resetFine();
    }
    // A lead's or layout's landing, or a stall's catch-up being put back where the player stood:
    // the timeline reports wait until the player stands where it will stay.
    _reportsHeld() {
      return this.moves.reportsHeld() || DL.stallPlacing(this);
    }
    applyOffsetNow(own = true) {
      this.moves.apply(this.now(), own !== false);
    }
    noteLayoutJolt() {
      this.lastLayoutJoltAt = this.now();
      this.storm.forget();
      this.moves.layoutJolted(this.lastLayoutJoltAt);
    }
    setDuck(pct, now) {
      KG.setDuck(this, pct, now === true);
    }

    // ---- keeping the player going (keepgoing.js) ----

    // Every tick of a playing state past its anchor, no priming.
    _playBook() {
      KG.playBook(this);
    }
    // The paused step calls this before its own play; true ends the tick.
    _refusalLadder() {
      return KG.refusedPlays(this);
    }
    reloadPage(why) {
      KG.reloadPage(this, why);
    }
    duckPct() {
      return this.duckWant;
    }
    onVideoTitle(videoId, title) {
      KG.title(this, videoId, title);
    }
    onQuality(q) {
      KG.quality(this, q);
    }
    onMergeState(s) {
      KG.mergeState(this, s);
    }
    onAutoMuted() {
      if (!this.dead) this._tell('onAutoMuted', true);
    }
    onAutoUnmuted() {
      if (!this.dead) this._tell('onAutoMuted', false);
    }
    onAutoPlaying() {
      if (!this.dead) this._tell('onAutoPlaying');
    }
    setQuietAllowed(on) {
      this.quiet.setAllowed(this.now(), on === true);
    }
    // Every device of a seek runs silent at once, so the room names one of them to speak while it
    // is still being placed: heard then, it sounded before the instant and up to 20 ms off its
    // place. A run hears the player once it is placed; the room's need of this PC waits for that
    // (or for the run to give it up).
    setRoom(heard, speak) {
      this.quiet.setRoom(this.now(), heard !== false, speak === true, SR.placing(this));
    }
    netTotals() {
      return this.quiet.totals(this.now());
    }

    // ---- the aim's moves and the silence (aimmoves.js, quiet.js) ----

    // A reading of the player against the schedule for the silence rule (kind: OutOfStep's
    // SETTLED, SETTLING or PAUSED). A settled one also puts the player on the schedule for own moves.
    // A restart still being placed by its own clock is not in step by coarse readings: within
    // 45 ms of the party, it would be heard up to that far off.
    quietReading(now, state, drift, kind) {
      const placing = SR.placing(this);
      if (kind === READING.SETTLED && placing) kind = READING.SETTLING;
      this.quiet.reading(now, state, drift, kind, placing);
      if (kind === READING.SETTLED) this.moves.onSchedule(now);
    }
    // A move of this PC's own, landing until then: readings within its band are its own doing.
    _ownMove(now, until, band) {
      this.quiet.ownMove(now, until, band);
    }
    // The tick, for a playing player when nothing settles: true when a move owed to a load went out.
    _owedMove() {
      return this.moves.makeOwed(this.now());
    }
    // A seek inside a dip of the volume: the page makes the jump 75 ms after the call, so the call
    // aims that much further on.
    _fadeSeek(toMs) {
      this._call('fadeSeek', (toMs + AIM.SEEK_FADE_AHEAD_MS) / 1000);
    }
    // The stage page after a wall layout change.
    onKickSeek() {
      if (!this.dead) this.moves.rescueSeek(this.now());
    }

    // ---- the drift loop's corrections and the nudge flights (driftloop.js) ----

    // The nudge grade's ticket, the rate line and the overshoot breaker's chain: measured against
    // a target that has just jumped.
    _voidLearners() {
      DL.voidLearners(this);
    }
    // Books a flight for a rate nudge of this command; answers its id for the page.
    noteNudgeFlight(command) {
      return DL.noteNudgeFlight(this, command);
    }

    checkLanding(what) {
      DL.checkLanding(this, what);
    }
    // A seek went out with this lead: its first reading once heard says what it cost.
    heardLanding(leadMs) {
      DL.heardLanding(this, leadMs);
    }
    get rateCapable() {
      return this.verdict.capable;
    }
    rateCorrection(driftMs) {
      return DL.rateCorrection(this, driftMs);
    }
    judgeRateCapability(moved, gaveUp) {
      DL.judgeRateCapability(this, moved, gaveUp);
    }
    maybeRetryRate(now) {
      DL.maybeRetryRate(this, now);
    }
    // The page: a flight is over. moved is the page's "could not read the playhead" when unknown.
    onNudgeDone(deliveredMs, tookMs, gaveUp, flightId, movedMs) {
      if (this.dead) return;
      const moved = finite(movedMs) ? Math.trunc(movedMs) : NaN;
      DL.onNudgeDone(this, whole(deliveredMs), whole(tookMs), whole(gaveUp) === 1, whole(flightId), moved);
    }
    onRateInfo(ladder, fineOk) {
      if (!this.dead) DL.onRateInfo(this, ladder, whole(fineOk));
    }
  }

  function create(opts) {
    return new PlayerController(opts);
  }

  // The page's one global: the engine's pieces loaded before or after it add to it as well.
  const api = {
    create, MIN, MAX, C, STATE, okPageId, PlayerClock, StallWatch, SlipWatch, PlaybackState, PlayerController,
  };
  const ns = root.Palimbrosa && Object.isExtensible(root.Palimbrosa)
    ? root.Palimbrosa
    : (root.Palimbrosa = Object.assign({}, root.Palimbrosa));
  Object.assign(ns, api);
})(typeof window !== 'undefined' ? window : globalThis);
