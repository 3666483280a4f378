// The lengths of the songs this page has played and the song's end. The video site's player,
// sent to a place at or past a video's end, starts it again from 0:00, and a drift loop that then
// seeks after it loops for good; so the engine never sends its player past a known end, and a
// party place past the end is held (paused, its end said once) until the party moves on. One
// reading past the end can be a clock in the middle of a switch (a new host's clock against the
// old host's schedule for one tick), so a place is held past the end only on a second reading on
// a later tick. Time comes from the engine's clock, handed in; nothing here runs a timer. Loaded
// after songstart.js as a plain script (window.Palimbrosa) and by node's tests (module.exports).
'use strict';

(function (root) {
  const { publish } = typeof module === 'object' && module.exports ? require('./songstart.js') : root.Palimbrosa;

  const END_GUARD_MS = 1500; // a target this close to the end counts as past it
  const PAST_END_SAY_MS = 2000; // held this long, the end is said so a hosting PC moves on
  const DUR_BELIEVE_MS = 3000; // a length is believed once read over this span
  const DUR_LIVE_MS = 2000; // a length this far from its first reading is a live stream
  const WRONG_PLACE_CONFIRM_MS = 3000; // a first reading past the end waits this long for its second
  const BOOK_SIZE = 32;
  const LIVE = -1;

  const HOLDING = "past this song's end — holding for the next";
  const READ_AGAIN = "past this song's end? — read again";

  const hasMedia = (st) => !!(st && (st.videoId || st.fileId));
  // Seqs start again in every party, so a key names the video too.
  const keyOf = (st) => (st.videoId || st.fileId || '') + '#' + st.seq;
  const wholeSeconds = (ms) => Math.trunc(ms / 1000);

  class SongLengths {
    // hooks: now() the engine's clock in ms; log(line); place(state) the state's position now
    // plus this PC's aim; onHold(state) ends the priming and its pending start, cancels a
    // scheduled start and pauses the page; onTrackEnded(seq, videoId, lengthMs).
    constructor(hooks) {
      this.h = hooks;
      this.book = new Map(); // video id -> {len, first, firstAt, lastAt}
      this.tickNo = 0;
      this.forget();
    }

    // A party left or ended: no state is held, no first reading waits, no end was said.
    forget() {
      this.pastEndKey = '';
      this.pastEndSince = null;
      this.pastEndSeenAt = null;
      this.pastEndSeenKey = '';
      this.pastEndSeenTick = 0;
      this.endedNotifiedSeq = -1;
    }

    noteDuration(videoId, ms) {
      if (!videoId || !(ms > 0)) return;
      const now = this.h.now();
      const e = this.book.get(videoId);
      if (!e) {
        if (this.book.size >= BOOK_SIZE) this.book.delete(this.book.keys().next().value);
        this.book.set(videoId, { len: ms, first: ms, firstAt: now, lastAt: now });
        return;
      }
      if (e.len === LIVE) return;
      if (Math.abs(ms - e.first) > DUR_LIVE_MS) {
        e.len = LIVE;
        this.h.log('📡 ' + videoId + ' is a live stream (its length grows as it plays): it has no end to be past');
        return;
      }
      e.len = ms;
      e.lastAt = now;
    }

    // The length believed: read over at least 3 s without moving; 0 when not known.
    durFor(videoId) {
      const e = this.book.get(videoId);
      return e && e.len > 0 && e.lastAt - e.firstAt >= DUR_BELIEVE_MS ? e.len : 0;
    }

    // The length the priming checks against: believed, else as last read (0 for a live stream),
    // else on the audio-site page, which names no video, the page's last reported length while
    // that song is the one loaded. audio: {scPage, loadedId, lengthMs}, or nothing.
    lenFor(videoId, audio) {
      const believed = this.durFor(videoId);
      if (believed > 0) return believed;
      const e = this.book.get(videoId);
      if (e) return Math.max(0, e.len);
      if (audio && audio.scPage && audio.loadedId === videoId && audio.lengthMs > 0) return audio.lengthMs;
      return 0;
    }

    lengthOf(st) {
      return st && st.playing ? this.durFor(st.videoId || st.fileId || '') : 0;
    }

    held(st) {
      return this.pastEndKey !== '' && this.pastEndKey === keyOf(st);
    }
    firstReadingWaits(st) {
      return this.pastEndSeenAt !== null && this.pastEndSeenKey === keyOf(st);
    }

    // Is the target past the state's end? A yes refuses the write that asked; a second reading on
    // a later tick also holds the state.
    pastEnd(st, targetMs) {
      const len = this.lengthOf(st);
      if (!(len > 0) || targetMs < len - END_GUARD_MS) return false;
      const now = this.h.now();
      if (!this.held(st)) {
        const waits = this.firstReadingWaits(st);
        if (waits && this.pastEndSeenTick < this.tickNo && now - this.pastEndSeenAt <= WRONG_PLACE_CONFIRM_MS) {
          this.pastEndSeenAt = null;
          this.pastEndSeenKey = '';
          this.pastEndKey = keyOf(st);
          this.pastEndSince = now;
          this.h.log(
            '⏭ the party asks for ' + wholeSeconds(targetMs) + ' s of a ' + wholeSeconds(len) +
              ' s song — it is over here; waiting for the next',
          );
        } else {
          if (!waits || now - this.pastEndSeenAt > WRONG_PLACE_CONFIRM_MS) {
            this.pastEndSeenAt = now;
            this.pastEndSeenKey = keyOf(st);
            this.pastEndSeenTick = this.tickNo;
            this.h.log(
              "⏭ past the song's end? the party asks for " + wholeSeconds(targetMs) + ' s of a ' +
                wholeSeconds(len) + ' s song — read again',
            );
          }
          return true;
        }
      }
      this.h.onHold(st);
      return true;
    }

    pastEndNow(st) {
      const len = this.lengthOf(st);
      return len > 0 && this.h.place(st) >= len - END_GUARD_MS;
    }

    guarded(st) {
      return !!(st && st.playing && hasMedia(st));
    }
    // The write guard: may the page be told to play?
    mayPlay(st) {
      if (!this.guarded(st)) return true;
      return !((this.held(st) || this.firstReadingWaits(st)) && this.pastEndNow(st));
    }
    // The write guard: may the page be sent (a seek or a load) to targetMs?
    maySeek(st, targetMs) {
      if (!this.guarded(st) || !(targetMs >= 0)) return true;
      return !this.pastEnd(st, targetMs);
    }

    saidEnded(st, lastLengthMs) {
      this.endedNotifiedSeq = st.seq;
      this.h.onTrackEnded(st.seq, st.videoId || '', lastLengthMs > 0 ? lastLengthMs : 0);
    }

    // The player ended by itself with no load pending: said once per state. True when said now.
    endedByPlayer(st, lastLengthMs) {
      if (!hasMedia(st) || this.endedNotifiedSeq === st.seq) return false;
      this.saidEnded(st, lastLengthMs);
      return true;
    }

    // The tick's first two steps, before anything else reads the party's place. p: {playing,
    // ended, loadPending, lastLengthMs, pause(), reapply()}. Returns {status} when the tick ends
    // here (status null when there is nothing to show), or null when it goes on.
    tick(st, p) {
      this.tickNo++;
      if (!st || !hasMedia(st)) {
        this.forget();
        return null;
      }
      if (st.playing && this.held(st)) {
        if (this.pastEndNow(st)) {
          if (p.playing) p.pause();
          if (this.h.now() - this.pastEndSince >= PAST_END_SAY_MS && this.endedNotifiedSeq !== st.seq) {
            this.saidEnded(st, p.lastLengthMs);
          }
          return { status: HOLDING };
        }
        this.pastEndKey = '';
        this.pastEndSince = null;
        this.h.log("⏭ the party's place is inside the song again — playing it");
        p.reapply();
        return { status: null };
      }
      if (this.pastEndSeenAt !== null) {
        const endedByItself = p.ended && !p.loadPending;
        if (this.firstReadingWaits(st) && st.playing && this.pastEndNow(st) && !endedByItself) {
          this.pastEnd(st, this.h.place(st));
          return { status: this.held(st) ? HOLDING : READ_AGAIN };
        }
        this.pastEndSeenAt = null;
        this.pastEndSeenKey = '';
      }
      return null;
    }

    // The drift loop's target: at or past the length itself (not the guard: a song's own tail
    // plays out) it asks the rule. stop: the tick ends; clearRate: a first reading, whose sample
    // is no drift.
    driftTarget(st, targetMs) {
      const len = this.lengthOf(st);
      if (!(len > 0) || targetMs < len || !this.pastEnd(st, targetMs)) return { stop: false, clearRate: false };
      return { stop: true, clearRate: !this.held(st) };
    }
  }

  const api = { SongLengths, END_GUARD_MS, PAST_END_SAY_MS, DUR_BELIEVE_MS, DUR_LIVE_MS };
  publish(api);
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
