// The aim's moves on a playing player: a changed tune, fine-tune or singer's lead is made at once
// (a glide when small, else a seek inside a fade), owed to a load in flight until the new video
// plays, and told to the silence rule as the PC's own move so its own gap is not read as a fall
// out of step. A lead or full-screen change holds the timeline report back until the player has
// landed on the new aim. The wall's rescue seek lives here too. One per engine; it acts on the
// engine it is given. Loaded as a plain script before engine.js (window.Palimbrosa) and by node's
// tests (module.exports).
'use strict';

(function (root) {
  const mod = typeof module === 'object' && module.exports;
  const { publish } = mod ? require('./songstart.js') : root.Palimbrosa;
  const { ownBand, movePlan, Landing } = mod ? require('./offset.js') : root.Palimbrosa;

  const PLAYING = 1;

  const MOVE = Object.freeze({
    OWN_APPLY_WAIT_MS: 1200,
    OWN_MOVE_GLIDE_MS: 2000,
    OWN_MOVE_RESCUE_MS: 4000,
    RESCUE_BAND_MS: 1000,
    RESCUE_SETTLE_MS: 1400,
    LEAD_SETTLE_CAP_MS: 6000,
    LEAD_DUE_UNMOVED_MS: 400,
    LAYOUT_SETTLE_CAP_MS: 4000,
    LAYOUT_SETTLE_MIN_MS: 600,
    LEAD_GLIDE_MAX_MS: 25,
  });

  // A film or a party file plays on the video element, whose small glides bend the pitch.
  const bendsPitch = (s) => /^[uf]:/.test(s.pageId() || '');

  const OWED_LINE = '🎬 a timing move waits for the load in flight — made once the new video plays';
  const OWED_MADE_LINE = '🎬 the timing move that waited for the load is made now';
  const RESCUE_LINE = 'merge rescue: seek to schedule — tight start re-armed';

  class AimMoves {
    constructor(engine) {
      this.e = engine;
      this.putAtAim = null; // the aim where the player was last put on the schedule: own moves move from it
      this.applyWaitUntil = null; // a moved target waits for its apply until then
      this.owed = false; // a move refused for a load in flight
      this.owedOwn = false;
      this.owedLead = false; // the owed move carries a change of the singer's lead
      this.lead = new Landing(MOVE.LEAD_SETTLE_CAP_MS);
      this.layout = new Landing(MOVE.LAYOUT_SETTLE_CAP_MS, MOVE.LAYOUT_SETTLE_MIN_MS);
    }

    _aim() {
      return this.e.offsetMs();
    }

    _band(own) {
      return own ? ownBand(this._aim(), this.putAtAim) : 0;
    }

    // The measurements taken against the old aim tell two stories: the drift loop's learners (the
    // nudge grade's ticket, the rate line, the breaker's chain) and, for a tune, fine-tune or lead
    // (fine), the fine estimate; a trim keeps the estimate.
    voidReadings(fine) {
      this.e._voidLearners();
      if (fine) this.e._resetFine();
    }

    // A tune or fine-tune moved by this PC: its apply follows the bridge's short wait.
    ownTargetMoved(now) {
      this.voidReadings(true);
      this.applyWaitUntil = now + MOVE.OWN_APPLY_WAIT_MS;
      if (this.putAtAim !== null) this.e._ownMove(now, this.applyWaitUntil, this._band(true));
    }

    // A trim from the wire is never the PC's own: its gap is one the room hears. The drift loop
    // moves the player onto it.
    trimAdded() {
      this.putAtAim = this._aim();
      this.voidReadings(false);
    }

    // The singer's lead moved (already set on the aim): made at once; the reports wait for it to
    // land. Where it lands is checked as a press's landing is, and made up on either side: the
    // deadband would otherwise keep a glide that fell short or ran past, or a seek's latency, in
    // what the singer hears as early. On a player that bends (a film or party file), a move
    // larger than the glides it bends is a seek in a fade: a glide that kept the pitch just after
    // bent ones left the sound up to 11 ms ahead of the player's own clock, which every reading
    // after it trusts (recorded: 60 ms glided, the clock moved 56.8, the sound 67.7; a seek puts
    // the sound back on that clock within 1.5 ms), and the room heard the singer's lead 10 to 16 ms
    // further ahead than told. The video site's player never bends, and its glides after one
    // another kept the sound on its clock within about a millisecond, so it glides as before.
    leadChanged(now) {
      this.voidReadings(true);
      this.e.lastCorrectionAt = now;
      const settleAt = this.apply(now, true, 'the singer\'s lead');
      this.lead.begin(now, settleAt ?? now + MOVE.LEAD_DUE_UNMOVED_MS);
    }

    layoutJolted(now) {
      this.layout.begin(now);
    }

    // A load or a priming on its way: a move now would be undone by it.
    _loadBusy() {
      const e = this.e;
      return e.loadPending || e.loadInFlight() || e.priming;
    }

    _canMove(s) {
      const e = this.e;
      return e.pageReady && e.playerStateCode === PLAYING && e.hostNow() >= s.anchorMs;
    }

    // Moves a playing player onto the aim. Answers when the move settles, or null when none went out.
    // landed: the words for a move whose landing is checked (the singer's lead, see leadChanged).
    apply(now, own, landed = null) {
      const e = this.e;
      if (!own) this.putAtAim = this._aim();
      const s = e.state;
      if (!s || !s.playing || s.pageId() === null) return null;
      if (e.pageReady && this._loadBusy()) {
        if (!this.owed) e._say(OWED_LINE);
        this.owed = true;
        this.owedOwn = this.owedOwn || own;
        this.owedLead = this.owedLead || landed !== null;
        return null;
      }
      if (!this._canMove(s)) return null;
      return this._move(now, s, own, landed);
    }

    // lead: the move carries a change of the singer's lead (its landing checked or not).
    _move(now, s, own, landed, lead = landed !== null) {
      const e = this.e;
      e.driftStrikes = 0;
      const aim = this._aim();
      const placeNow = s.posAt(e.hostNow()) + aim;
      const delta = placeNow - e.currentPosMs();
      const band = this._band(own);
      this.applyWaitUntil = null;
      // Already there: a glide of nothing would only wait for a done report that says nothing.
      if (delta === 0) return null;
      const glideMax = lead && bendsPitch(s) ? MOVE.LEAD_GLIDE_MAX_MS : undefined;
      const plan = movePlan(delta, e.scPage, e.rateCapable !== false, glideMax);
      const seekLead = plan.glide ? 0 : e._seekLeadNowMs();
      const to = placeNow + seekLead;
      // A seek past the song's end would end the song early here and tell the party it ended.
      if (!plan.glide && !e._pastEndGuard(s, to)) return null;
      e._voidLearners();
      if (plan.glide) {
        // A glide cut short by this one delivered what nobody knows: the place is read anew.
        if (e.nudgeDonePending) e.slip.rebase();
        else e.slip.moved(delta, aim);
        e._call('rateNudge', delta, e.noteNudgeFlight(delta));
      } else {
        e.pendingSeekTargetMs = to;
        e.seekIssuedAt = now;
        e._fadeSeek(to);
        if (landed) {
          e.seekLanding = true;
          e.landingLeadMs = seekLead;
          e.heardLanding(seekLead);
        }
      }
      if (landed) e.checkLanding(landed);
      e.suppressUntil = now + plan.settleMs;
      if (own) e._ownMove(now, e.suppressUntil + MOVE.OWN_MOVE_GLIDE_MS, band);
      return e.suppressUntil;
    }

    // The tick, once the new video plays and nothing settles: true when the owed move went out.
    makeOwed(now) {
      const e = this.e;
      if (!this.owed || this._loadBusy()) return false;
      const s = e.state;
      if (!s || !s.playing || !this._canMove(s)) return false;
      const own = this.owedOwn;
      const lead = this.owedLead;
      this.owed = false;
      this.owedOwn = false;
      this.owedLead = false;
      e._say(OWED_MADE_LINE);
      this._move(now, s, own, null, lead);
      return true;
    }

    // A new schedule is laid with the aim as it stands: nothing is owed any more.
    scheduled() {
      const s = this.e.state;
      this.owed = false;
      this.owedOwn = false;
      this.owedLead = false;
      this.applyWaitUntil = null;
      this.putAtAim = s && s.playing ? this._aim() : null;
    }

    // A settled reading of the player on its schedule: own moves move from here on, unless a
    // moved target still waits for its apply.
    onSchedule(now) {
      if (this.applyWaitUntil !== null && now <= this.applyWaitUntil) return;
      this.applyWaitUntil = null;
      this.putAtAim = this._aim();
    }

    // The wall's rescue after a layout change: straight back onto the schedule, the tight start again.
    rescueSeek(now) {
      const e = this.e;
      const s = e.state;
      if (e.scPage || !s || !s.playing || s.pageId() === null || !e.pageReady || !e.clockReady()) return false;
      const hostNow = e.hostNow();
      if (hostNow < s.anchorMs) return false;
      const to = s.posAt(hostNow) + this._aim();
      if (!e._pastEndGuard(s, to)) return false;
      e._voidLearners();
      e.driftStrikes = 0;
      e._fadeSeek(to);
      e.trackStartedAt = now;
      e.suppressUntil = now + MOVE.RESCUE_SETTLE_MS;
      e.lastLayoutJoltAt = now;
      e._ownMove(now, now + MOVE.OWN_MOVE_RESCUE_MS, MOVE.RESCUE_BAND_MS);
      this.putAtAim = this._aim();
      this.applyWaitUntil = null;
      e._say(RESCUE_LINE);
      return true;
    }

    // The landings, at the tick: true when one landed now (the next reports are the landed player's alone).
    land(now, measure, settling) {
      const lead = this.lead.check(now, measure, settling);
      const layout = this.layout.check(now, measure, false);
      return lead || layout;
    }

    reportsHeld() {
      return this.lead.running() || this.layout.running();
    }
  }

  const api = { AimMoves, AIM_MOVE: MOVE };
  publish(api);
  if (mod) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
