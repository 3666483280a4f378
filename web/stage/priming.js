// Starting a song on time: the press laid early by this player's learned start lead, the primed
// video put back in place, the press-to-motion cost and the lead it teaches, the song-start story
// told eight seconds in, the not-starting watchdog, and the late load of a stage call's switch
// with its fade. Each piece takes the engine's clock (and its timers, where it waits) as given, so
// node's tests drive whole starts in microseconds. Loaded as a plain script (window.Palimbrosa)
// and by node's tests (module.exports).
'use strict';

(function (root) {
  const { SongStart, UNKNOWN, publish } =
    typeof module === 'object' && module.exports ? require('./songstart.js') : root.Palimbrosa;

  const START_LEAD_MAX_MS = 700;
  const PRIME_FIXES_MAX = 2;
  const PRIME_FAR_MS = 3000;
  const PRIME_END_MS = 1000; // a primed place this near the video's end is not put back
  const PRIME_READ_AFTER_NAMED_MS = 700;
  const PRIME_NEAR_MS = 600;
  const PRIME_SAFETY_MS = 5000;
  const START_COST_WINDOW_MS = 3000;
  // Motion cannot come before the press: a cost under 0 is a reading that went wrong.
  const COST_MIN_MS = 0;
  const COST_MAX_MS = 2500;
  const COST_BUFFERING_AFTER_MS = 600;
  const FINE_MIN_SAMPLES = 8;
  const FINE_MAX_SPREAD_MS = 100;
  const TIGHT_LIMIT_MS = 22;
  const SONG_START_REPORT_AFTER_MS = 8000;
  const START_WATCHDOG_MS = 8000;
  const PRIME_KEEP_MAX_MS = 60000;
  const StageCall = Object.freeze({
    FADE_MS: 400,
    FADE_STEP_MS: 100,
    DEFER_MIN_MS: 600,
    BUDGET_MIN_MS: 2500,
    BUDGET_MAX_MS: 4500,
    BUDGET_MIN_LOADS: 2,
    RECENT_LOADS: 6,
  });

  const set = (v) => v !== null && v !== undefined;
  const clampLead = (ms) => Math.max(0, Math.min(START_LEAD_MAX_MS, Math.trunc(ms) || 0));
  const oneDecimal = (ms) => (ms / 1000).toFixed(1);

  // The press's timers: the first fires the start lead before the instant; when the player still
  // primes then, a second waits for the instant itself. ops: priming(), play(), notePress(at,
  // late, lead), pending() (the instant passed while priming: the completion starts the song).
  class StartPress {
    constructor(clock) {
      this.c = clock; // now(), setTimeout(fn, ms), clearTimeout(id)
      this.timer = null;
      this.anchorLocal = null;
    }
    // delay: the start instant (aim included) from now, in ms; lead: the learned start lead.
    lay(delay, startLeadMs, ops) {
      this.cancel();
      delay = Math.max(0, delay);
      const lead = Math.min(startLeadMs, delay);
      this.anchorLocal = this.c.now() + delay;
      this.timer = this.c.setTimeout(() => {
        this.timer = null;
        if (!ops.priming()) {
          ops.play();
          ops.notePress(this.c.now(), false, lead);
          return;
        }
        const rest = this.anchorLocal - this.c.now();
        if (rest > 0 && lead > 0) {
          this.timer = this.c.setTimeout(() => {
            this.timer = null;
            if (ops.priming()) {
              ops.pending();
              return;
            }
            ops.play();
            ops.notePress(this.c.now(), false, 0);
          }, rest);
          return;
        }
        ops.pending();
      }, delay - lead);
      return { anchorLocal: this.anchorLocal, lead };
    }
    cancel() {
      if (this.timer !== null) this.c.clearTimeout(this.timer);
      this.timer = null;
    }
    waiting() {
      return this.timer !== null;
    }
  }

  // A primed video that plays far from the place it was asked for (the player took a load's
  // start as 0:00) is put there, at most twice a schedule.
  class PrimeFixer {
    constructor() {
      this.fixes = 0;
    }
    reset() {
      this.fixes = 0;
    }
    // p: {scPage, primePosMs, playerPosMs, lenMs, namedAt, now}. The line to write when the page
    // is to jump to the primed place, else null.
    check(p) {
      if (p.scPage || this.fixes >= PRIME_FIXES_MAX) return null;
      if (p.primePosMs < PRIME_FAR_MS || p.playerPosMs > p.primePosMs - PRIME_FAR_MS) return null;
      if (p.lenMs > 0 && Math.abs(p.lenMs - p.primePosMs) <= PRIME_END_MS) return null;
      if (!set(p.namedAt) || p.now - p.namedAt < PRIME_READ_AFTER_NAMED_MS) return null;
      this.fixes++;
      return (
        '🎯 the primed video plays at ' + oneDecimal(p.playerPosMs) + ' s, asked for ' + oneDecimal(p.primePosMs) +
        ' s — put there (' + this.fixes + ' of ' + PRIME_FIXES_MAX + ')'
      );
    }
  }

  // The player is near enough the primed place (or past it) for the priming to complete.
  const primeNear = (playerPosMs, primePosMs) => playerPosMs >= primePosMs - PRIME_NEAR_MS;

  // A start left pending this long past its instant gives up on the priming.
  const primeSafetyDue = (pendingStart, anchorLocal, now) =>
    !!pendingStart && set(anchorLocal) && now - anchorLocal > PRIME_SAFETY_MS;

  // The not-starting watchdog. w: {playing, anchorLocal, priming, unstarted, said, loadAt (null:
  // no load pending), now}.
  function startWatchdogDue(w) {
    if (!w.playing || w.priming || !w.unstarted || w.said) return false;
    if (w.now - w.anchorLocal < START_WATCHDOG_MS) return false;
    return !set(w.loadAt) || w.now - w.loadAt >= START_WATCHDOG_MS;
  }

  // The last priming times, a new one kept when over 0 and at most 60 s.
  function addPrime(recent, ms) {
    const kept = (recent || []).slice();
    if (ms > 0 && ms <= PRIME_KEEP_MAX_MS) kept.push(Math.round(ms));
    return kept.slice(-StageCall.RECENT_LOADS);
  }

  const believable = (costMs) => costMs >= COST_MIN_MS && costMs <= COST_MAX_MS;
  const refused = (leadMs, costMs) =>
    ({ leadMs, learned: false, line: 'song start: play→motion read ' + costMs + ' ms — outside belief, not learned' });

  // The press cost teaches the next start lead of the page's own players: the first clean cost,
  // then a running blend. A page's own player costs the same on its first start as after (43-75 ms
  // a press here, the first ones among them), so half the first one pressed the next start half
  // its cost late, and the blend left the two after it 20 and 10 ms late still. {leadMs, line}; a
  // reading outside belief leaves the lead as it was.
  function learnStartLead(leadMs, costMs, leadUsedMs) {
    if (!believable(costMs)) return refused(leadMs, costMs);
    const clean = Math.max(0, costMs);
    const next = clampLead(leadMs === 0 ? clean : Math.round(0.6 * leadMs + 0.4 * clean));
    return learnt('start lead', leadMs, costMs, leadUsedMs, next);
  }

  function learnt(what, leadMs, costMs, leadUsedMs, next) {
    const line = 'song start: play→motion ' + costMs + ' ms (lead applied ' + leadUsedMs + ') · next ' + what + ' ' + next;
    return { leadMs: next, learned: true, line: next !== leadMs ? line + ' (was ' + leadMs + ')' : line };
  }

  // A start on an effects deck goes into a route that already runs: its cost is a few ms, and a
  // busy page thread now and then reads one tens of ms high. Its lead is the median of the last
  // three clean costs (half the first one, the lower of the first two), so a stray cost moves no
  // later start while a lasting change is followed from its second start on. {leadMs, line}.
  const DECK_COSTS = 3;
  function learnDeckLead(costs, leadMs, costMs, leadUsedMs) {
    if (!believable(costMs)) return refused(leadMs, costMs);
    costs.push(costMs);
    if (costs.length > DECK_COSTS) costs.shift();
    const sorted = costs.slice().sort((x, y) => x - y);
    const next = clampLead(sorted.length === 1 ? sorted[0] / 2 : sorted[sorted.length === 2 ? 0 : 1]);
    return learnt('deck start lead', leadMs, costMs, leadUsedMs, next);
  }

  const settled = (f) => f.count >= FINE_MIN_SAMPLES && f.t0 !== UNKNOWN && f.spread <= FINE_MAX_SPREAD_MS;

  // Where each press on time landed: a song's start and every restart of a schedule (a seek) alike.
  // The readings in the first moments after a press run ahead of the sound (the player's clock
  // counts its output's buffer as played while the sound server fills it), so a cost read there
  // leaves part of the press's real cost out and every start lands that much late. The drift
  // loop's first reading once the start has settled (the player's own clock where it can tell)
  // says where the player really came in: the press's cost is the lead it was given less that
  // drift, and the next press takes it.
  // hooks: now(), log(line).
  class PressLanding {
    constructor(hooks) {
      this.h = hooks;
      this.pending = null; // {seq, at, leadMs, routed}
      this.deckCosts = []; // the last clean costs of starts on an effects deck, ms
    }

    // A press of this schedule went out early by leadMs (on an effects deck when routed); a late
    // one (the priming overran) is read by the seek that placed it, not here. A press that
    // `teaches` nothing is read and told, its cost kept from the lead.
    pressed(seq, at, leadMs, late, routed = false, teaches = true) {
      this.pending = late ? null : { seq, at, leadMs, routed, teaches };
    }

    // The press waiting to be read went out on an effects deck.
    routed() {
      return this.pending !== null && this.pending.routed === true;
    }

    drop() {
      this.pending = null;
    }

    // The singer's lead moved the player before its landing was read.
    dropForVoiceLead() {
      if (this.pending === null) return;
      this.pending = null;
      this.h.log("song start: play→motion not read — the singer's lead moved the player");
    }

    // Every tick: a press whose landing was not read inside 3 s is let go with a word. fine:
    // {count, spread} of the fine clock.
    expire(fine) {
      const p = this.pending;
      if (p === null || this.h.now() - p.at <= START_COST_WINDOW_MS) return;
      this.pending = null;
      this.h.log(
        'song start: play→motion not read — no settled timeline inside ' + START_COST_WINDOW_MS + ' ms (' +
          fine.count + ' samples, spread ' + fine.spread + ')',
      );
    }

    // The drift loop's reading of a PLAYING player with nothing settling. r: {seq, driftMs,
    // correctedAt, seekAt, bufferingAt, stalledAt}; the start lead now. Null while nothing is read,
    // else {leadMs, costMs (null when refused)}. A press that a correction, a seek, a stall or a
    // buffering more than 600 ms after it disturbed teaches nothing. leadMs is the lead of the
    // press's kind (routed or not).
    //
    // A deck start planned on its route's render buffers (`planned`) came in where the route's
    // own clocks put it, within a ms or two as the room heard it, while this one reading of its
    // position, soon after, put such starts 2 to 13 ms off either way: made up on it, the song
    // was moved off the party as much and carried there into the next mix's cut. It is told, and
    // neither makes up nor teaches anything. Read instead by the median of its told places since
    // the press (`told`), it is made up by that, and still teaches nothing.
    read(r, leadMs, planned = false, told = false) {
      const p = this.pending;
      if (p === null) return null;
      if (r.seq !== p.seq || this.h.now() - p.at > START_COST_WINDOW_MS) return null;
      this.pending = null;
      const after = (t, by = 0) => set(t) && t > p.at + by;
      if (after(r.correctedAt) || after(r.seekAt) || after(r.stalledAt)
          || after(r.bufferingAt, COST_BUFFERING_AFTER_MS)) return null;
      const cost = p.leadMs - Math.round(r.driftMs);
      if (planned && told) {
        this.h.log('song start: an effects deck pressed in the render buffer its plan chose came in ' + Math.round(r.driftMs)
          + ' ms off the party by its told places — made up by them where worth a pull, not learned');
        return { leadMs, costMs: cost };
      }
      if (planned) {
        this.h.log('song start: play→motion read ' + cost + ' ms (lead applied ' + p.leadMs + ') on an effects deck pressed '
          + 'in the render buffer its plan chose — where it landed is the plan\'s, not made up or learned');
        return { leadMs, costMs: null };
      }
      // Its landing is still made up: left as it came in (8 ms late once), it stayed so into the
      // next mix's cut.
      if (p.teaches === false) {
        this.h.log('song start: play→motion ' + cost + ' ms (lead applied ' + p.leadMs + ') on an effects deck whose route '
          + 'carried no song when the start was asked — made up, not learned: the deck\'s lead is for a route already running');
        return { leadMs, costMs: cost };
      }
      const next = p.routed === true ? learnDeckLead(this.deckCosts, leadMs, cost, p.leadMs)
        : learnStartLead(leadMs, cost, p.leadMs);
      this.h.log(next.line);
      return { leadMs: next.leadMs, costMs: next.learned ? cost : null };
    }
  }

  // One song's start as it happened on this player, told once about eight seconds in. Times are
  // on the engine's clock; null is "not yet".
  class StartStory {
    constructor(hooks) {
      this.h = hooks; // now(), log(line)
      this.begin(-1, 0, false, UNKNOWN);
    }

    // A new track: seq the state's, lead its anchor minus the party's now, the singer's lead on or
    // not, and the trim the previous song ended with (UNKNOWN when it had no media).
    begin(seq, leadMs, voiceLeadOn, prevTrimMs) {
      this.songSeq = seq;
      this.voiceLeadSeq = voiceLeadOn ? seq : null;
      this.songStateAt = this.h.now();
      this.songLeadMs = Math.max(0, leadMs);
      this.scheduledAnchorLocal = null;
      this.primeStartedAt = null;
      this.primeHotAt = null;
      this.startCmdAt = null;
      this.startCmdPosMs = 0;
      this.startLateByMs = 0;
      this.startCostMs = UNKNOWN;
      this.startLeadUsedMs = 0;
      this.firstDriftMs = UNKNOWN;
      this.lockAt = null;
      this.songStartReported = false;
      this.lastSongTrimMs = prevTrimMs;
    }

    voiceLeadOn(seq) {
      if (seq === this.songSeq) this.voiceLeadSeq = seq;
    }

    // A scheduled start of the story's state: the priming start is stamped once.
    scheduled(seq, anchorLocal) {
      if (seq !== this.songSeq) return;
      if (this.primeStartedAt === null) this.primeStartedAt = this.h.now();
      this.scheduledAnchorLocal = anchorLocal;
    }

    // The priming's buffer went hot: the first time, its priming time (for the recent loads), else
    // null.
    primeHot() {
      if (this.primeHotAt !== null || this.primeStartedAt === null) return null;
      this.primeHotAt = this.h.now();
      return this.primeHotAt - this.primeStartedAt;
    }

    // The press went out: once per story. pos: the player's last reported position and the
    // primed one, in ms.
    noteStartCommand(seq, at, late, lead, playerPosMs, primePosMs) {
      if (seq !== this.songSeq || this.startCmdAt !== null) return;
      this.startCmdAt = at;
      this.startCmdPosMs = Math.abs(playerPosMs - primePosMs) <= 1500 ? playerPosMs : primePosMs;
      this.startLeadUsedMs = lead;
      if (late) this.startLateByMs = Math.max(1, at - (this.scheduledAnchorLocal ?? at));
    }

    // A mid-song start, with no priming: behind is the time since the anchor.
    noteReactiveStart(seq, at, behindMs) {
      if (seq !== this.songSeq || this.startCmdAt !== null) return;
      this.startCmdAt = at;
      this.startCmdPosMs = 0;
      if (this.songLeadMs > 0) this.startLateByMs = Math.max(1, behindMs);
    }

    // The press cost read where the song's own first press landed (PressLanding).
    costRead(seq, costMs) {
      if (seq === this.songSeq && this.startCostMs === UNKNOWN) this.startCostMs = costMs;
    }

    // Every tick while the story's state plays. p: {playing, fine, placeMs (the state's position
    // now plus the aim)}.
    noteSongProgress(p) {
      const now = this.h.now();
      if (this.startCmdAt === null || !p.playing || !settled(p.fine)) return;
      if (this.scheduledAnchorLocal !== null && now < this.scheduledAnchorLocal) return;
      const fine = Math.round(now - p.placeMs - p.fine.t0);
      if (this.firstDriftMs === UNKNOWN) this.firstDriftMs = fine;
      if (this.lockAt === null && Math.abs(fine) <= TIGHT_LIMIT_MS) this.lockAt = now;
    }

    // Every tick while the story's state plays: once, eight seconds after the press (else the
    // instant, else the state's arrival), the story as a SongStart; null until then, and for a
    // song the singer's lead touched. r: {playing, movedAt (the player's last forward motion),
    // voiceLeadMs (now), handsetMs, trimNowMs}.
    maybeReport(r) {
      if (this.songStartReported) return null;
      if (r.voiceLeadMs > 0 || this.voiceLeadSeq === this.songSeq) {
        this.songStartReported = true;
        // The host sizes the next start lead from the slowest story; a lead-moved one misleads it.
        this.h.log(
          "song start not reported: the singer's lead moved this song on this PC" +
            (r.voiceLeadMs > 0 ? ' (' + r.voiceLeadMs + ' ms early now)' : ' (in step again now)'),
        );
        return null;
      }
      const from = this.startCmdAt ?? this.scheduledAnchorLocal ?? this.songStateAt;
      if (this.h.now() - from < SONG_START_REPORT_AFTER_MS) return null;
      this.songStartReported = true;
      const s = new SongStart();
      s.seq = this.songSeq;
      s.started = (set(r.movedAt) && r.movedAt > from) || (this.startCmdAt !== null && r.playing);
      s.reactive = this.primeStartedAt === null && this.songLeadMs === 0;
      s.leadMs = this.songLeadMs;
      if (this.primeStartedAt !== null && this.primeHotAt !== null) {
        s.primeMs = this.primeHotAt - this.primeStartedAt;
        if (this.scheduledAnchorLocal !== null) s.slackMs = this.scheduledAnchorLocal - this.primeHotAt;
      }
      s.costMs = this.startCostMs;
      s.leadUsedMs = this.startLeadUsedMs;
      s.lateMs = this.startLateByMs;
      s.firstDriftMs = this.firstDriftMs;
      if (this.lockAt !== null && this.scheduledAnchorLocal !== null) s.lockMs = this.lockAt - this.scheduledAnchorLocal;
      s.handsetMs = r.handsetMs;
      s.trimNowMs = r.trimNowMs;
      s.prevTrimMs = this.lastSongTrimMs;
      return s;
    }
  }

  // What a stage call's switch may wait for: this player's loads' median times 1.6 plus 700 ms,
  // held within 2.5..4.5 s; -1 with fewer than two loads known.
  function lateLoadBudget(recent) {
    const v = (recent || []).filter((ms) => ms > 0 && ms < PRIME_KEEP_MAX_MS).sort((a, b) => a - b);
    if (v.length < StageCall.BUDGET_MIN_LOADS) return -1;
    const mid = v.length >> 1;
    const median = v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
    return Math.max(StageCall.BUDGET_MIN_MS, Math.min(StageCall.BUDGET_MAX_MS, Math.round(median * 1.6) + 700));
  }

  // untilMs: the start instant (aim included) from now. Null: load at once as usual; else when the
  // load goes out (waitMs from now) and when its fade begins.
  function lateLoadPlan(untilMs, startLeadMs, budgetMs) {
    const pressIn = untilMs - Math.min(startLeadMs, Math.max(0, untilMs));
    if (budgetMs < 0) return null;
    const waitMs = pressIn - budgetMs;
    if (waitMs < StageCall.DEFER_MIN_MS) return null;
    return { pressIn, waitMs, budgetMs, fadeFromMs: Math.max(0, waitMs - StageCall.FADE_MS) };
  }

  const LATE_LOAD_WHAT = { enter: 'the karaoke version', leave: 'the video playing', again: 'the song' };

  function lateLoadLine(which, plan) {
    return (
      '🎤 ' + LATE_LOAD_WHAT[which] + " is loaded at this PC's own last moment: the music plays on " + plan.waitMs +
      " ms more (its loads' budget " + plan.budgetMs + ' ms; the start in ' + plan.pressIn + ' ms)'
    );
  }

  // The switch's wait and its fade: the volume steps down to 3/4, 2/4, 1/4 and 0 of the duck
  // asked, 100 ms apart, ending as the load goes out. ops: duckPct(), volume(pct), load() (the
  // state applied: it primes and loads muted), restore() (the duck back to the page).
  class LateLoad {
    constructor(clock) {
      this.c = clock; // setTimeout(fn, ms), clearTimeout(id)
      this.wait = null;
      this.fade = null;
      this.fading = false;
      this.ops = null;
    }
    pending() {
      return this.wait !== null;
    }
    arm(plan, ops) {
      this.cancel();
      this.ops = ops;
      this.wait = this.c.setTimeout(() => {
        this.wait = null;
        this.stopFade();
        ops.load();
        ops.restore();
      }, plan.waitMs);
      const stepTo = (quarters) => () => {
        if (!this.fading) {
          this.fading = true;
          this.duck = ops.duckPct();
        }
        ops.volume(Math.round((this.duck * quarters) / 4));
        this.fade = quarters > 0 ? this.c.setTimeout(stepTo(quarters - 1), StageCall.FADE_STEP_MS) : null;
      };
      this.fade = this.c.setTimeout(stepTo(3), plan.fadeFromMs);
    }
    stopFade() {
      if (this.fade !== null) this.c.clearTimeout(this.fade);
      this.fade = null;
      this.fading = false;
    }
    // A new schedule, a reset or an apply: the wait ends unrun and the duck is the page's again.
    cancel() {
      const was = this.wait !== null || this.fading;
      if (this.wait !== null) this.c.clearTimeout(this.wait);
      this.wait = null;
      this.stopFade();
      if (was && this.ops) this.ops.restore();
    }
  }

  const api = {
    START_LEAD_MAX_MS,
    StageCall,
    StartPress,
    PrimeFixer,
    primeNear,
    primeSafetyDue,
    startWatchdogDue,
    addPrime,
    learnStartLead,
    StartStory,
    PressLanding,
    lateLoadBudget,
    lateLoadPlan,
    lateLoadLine,
    LateLoad,
  };
  publish(api);
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
