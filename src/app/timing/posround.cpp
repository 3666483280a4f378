// This PC's position rounds and the drift corrections that answer them: where this PC's player
// stands on the party's timeline goes to the host every 1.5 s; the hosting PC closes the relock
// window once the players lock, paces its solve and ends a by-ear hold that drift outlasts; a
// correction meant for this PC goes to the page's engine as a timeline trim.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "app/app.h"
#include "app/core/watchdog.h"
#include "app/listening/listening.h"
#include "app/timing/timing.h"
#include "party/timing_lines.h"

namespace palimbrosa::app {
namespace {

// These two bounds meet in settleMs: the wait grows by 4 ms per ms of correction and reaches the
// cap of 4500 at 475 ms, since 4 * 475 + 2600 = 4500.
constexpr int64_t kSettleBaseMs = 2600;
constexpr int64_t kSettleMaxMs = 4500;
// The relock window counts the players locked within this span.
constexpr int64_t kLockedSpanMs = 40;
// Three spans of a by-ear hold confirm drift when they lie within this time, this far from 0 on
// one side, and this close together.
constexpr int64_t kDriftWithinMs = 16000;
constexpr int64_t kDriftAtLeastMs = 80;
constexpr int64_t kDriftSpreadMs = 45;
// A restart begins this far past where the song is, so that every device is ready for it.
constexpr int64_t kRestartAheadMs = 400;
constexpr int64_t kRestartAskMs = 2500;

// The shape of a reason: its text without the figures that change from round to round.
std::string shapeOf(const std::string& reason) {
  // Dropping signs, points and digits makes "+312 ms from" and "-405 ms from" the same text, so
  // posSilence doesn't note the same cause again each time its figure moves.
  std::string out;
  for (char c : reason)
    if (c != '+' && c != '-' && c != '.' && (c < '0' || c > '9')) out += c;
  return out;
}

std::string seconds1(int64_t ms) {
  return fmt::format("{:.1f}", static_cast<double>(ms) / 1000.0);
}

}  // namespace

// An unknown span gets the base wait. Otherwise the sign is ignored: 100 ms and -100 ms both give
// 4 * 100 + 2600 = 3000. The size is capped before it is multiplied, so a huge input can't
// overflow.
int64_t settleMs(int64_t ms) {
  if (ms == kNoMs) return kSettleBaseMs;
  const int64_t a = std::min<int64_t>(std::llabs(ms), kSettleMaxMs);
  return std::clamp(4 * a + kSettleBaseMs, kSettleBaseMs, kSettleMaxMs);
}

void posRun::resetLocked() {
  posQuietUntil = lastSolveAt = 0;
  posSilentSince = 0;
  posSilentSaid = false;
  posSilentWhy.clear();
  driftRing = {};
  lastLightEval = 0;
}

// fn runs with app.mu held, so the header's rule against calling the host, the client, the page or
// the recorder under that lock binds it too.
void Timing::withPos(const std::function<void(posRun&)>& fn) {
  std::lock_guard lock(app.mu);
  fn(ps);
}

// The caller holds app.mu. The new time replaces the old one outright, so a call can shorten a
// quiet time as well as extend it.
void Timing::quietPosRoundsLocked(int64_t until) {
  ps.posQuietUntil = until;
}

void Timing::posLoop(std::stop_token st) {
  while (detail::waitOrStop(st, 1500))
    posRound();
}

void Timing::posRound() {
  const std::shared_ptr<const clock::Sync> sync = liveSync();
  const std::string me = app.ownId();
  int64_t nudge = 0;
  app.settings->Read([&](const SettingsFields& s) { nudge = s.NudgeMs; });

  wire::PlaybackState st;
  // Copies of the shared pointers keep the host or client alive for the calls made further down,
  // after app.mu has been released.
  std::shared_ptr<party::Host> h;
  std::shared_ptr<party::Client> c;
  int64_t t = 0, reading = kNoMs, lead = 0, quietUntil = 0, spread = 0, trim = 0, fineMs = 0;
  int64_t settleUntil = 0;
  bool tuneMoved = false;
  std::string reason;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 0) return;
    st = app.state;
    h = app.role == 1 ? app.host : nullptr;
    c = app.role == 2 ? app.client : nullptr;
    t = app.now();
    if (t - clk.uiT0At <= kReadingFreshMs) {
      reading = clk.uiT0;
      if (reading == kNoMs) reason = "the player has no timeline reading yet";
    } else {
      reason =
          fmt::format("the player's last timeline reading is {} s old", seconds1(t - clk.uiT0At));
    }
    // With a start lead the music is due ahead: the gate holds from the window's opening on.
    if (clk.relockFrom != 0 && t - clk.relockMusicAt < kRelockHoldMs) {
      reading = kNoMs;
      reason = "the party is re-locking";
    }
    lead = clk.uiLead;
    quietUntil = ps.posQuietUntil;
    spread = clk.uiSpread;
    trim = clk.uiTrim;
    fineMs = app.fine;
    // The first round only records the tune, so starting up doesn't count as a move. A later
    // change opens the 6 s landing time, during which this PC's readings are withheld.
    if (!ps.ownTuneSeen || nudge != ps.ownTuneLast) {
      tuneMoved = ps.ownTuneSeen;
      if (tuneMoved) ps.ownTuneSettleUntil = t + kOwnTuneLandMs;
      ps.ownTuneLast = nudge;
      ps.ownTuneSeen = true;
    }
    settleUntil = ps.ownTuneSettleUntil;
  }
  const bool hosting = h != nullptr;
  const int64_t offset = sync ? sync->OffsetMs() : 0;

  // This comes before the check for playing media, so the light, the auto DJ and the DJ's tick go
  // on while the song is paused or none is loaded.
  if (hosting) {
    if (tuneMoved) h->tuneMoved(me, false);
    maybeEvalLight();
    app.post([this] { app.maybeAutoDjAhead(); });
    app.djTick();
  }
  // The empty reason ends a running silence without a note: a paused player owes no position. The
  // relock and solve steps below are skipped as well.
  if (!st.HasMedia() || !st.Playing) {
    posSilence(t, "", false);
    return;
  }

  // A member counts as silent until its reading passes the checks below. The hosting PC starts as
  // reporting, so posSilence never runs up a silence for it.
  bool ok = hosting;
  // Only a usable reading is replaced here, so an earlier reason, such as a stale reading or a
  // re-lock, is the one that gets noted.
  if (reading != kNoMs && t < settleUntil) {
    reading = kNoMs;
    reason = fmt::format("this PC's own tune moved — its player is still landing it ({} s more)",
                         seconds1(settleUntil - t));
  }
  if (reading != kNoMs && t < quietUntil) {
    reason = fmt::format("a correction is settling ({} s more)", seconds1(quietUntil - t));
  } else if (reading != kNoMs) {
    // Both r and s are song starts in party time. With reading 100000, offset 50 and nudge 20, r
    // is 100070; with t 130000, pos 29980 and no trim, s is 130050 - 29980 = 100070, so the player
    // is on schedule. Only r is reported; s serves as the gate.
    const int64_t pos = st.PosAt(t + offset);
    // The reading with this PC's own aim taken back out: its tune, the singer's lead, the fine
    // tune by ear.
    const int64_t r = reading + offset + nudge + lead + fineMs;
    // The schedule moved by the drift corrections the player took this song.
    const int64_t s = t + offset - pos - trim;
    if (std::llabs(r - s) > kOffScheduleMs) {
      reason = fmt::format(
          "the player's timeline is {:+d} ms from the party's schedule (more than {}: still "
          "getting there)",
          r - s, kOffScheduleMs);
    } else {
      ok = true;
      reason.clear();
      if (hosting) {
        h->notePos(me, r, st.Seq, spread);
      } else if (c) {
        c->send(party::PosLineOf({me, r, st.Seq, spread}));
      }
    }
  }
  posSilence(t, reason, ok);
  if (!hosting) return;

  // ---- the host's part: the relock window and the solve ----
  bool running = false, open = false;
  int64_t musicAt = 0;
  std::string why;
  {
    std::lock_guard lock(app.mu);
    // The two values differ on purpose: running ends with the clock, while open stays set until a
    // round has dealt with the end. Open without running therefore means a window that expired and
    // hasn't been noted yet.
    running = t < clk.relockUntil;
    open = clk.relockOpen;
    musicAt = clk.relockMusicAt;
    why = clk.relockWhy;
  }
  // Phones before 6.62 send no position for a music file: the rounds hear them instead.
  if (open && running && st.IsFile() && t >= musicAt + kRelockHoldMs) {
    const auto [excused, others] = h->PosFileExcused();
    if (excused >= 1 && others <= 1) {
      {
        std::lock_guard lock(app.mu);
        clk.relockOpen = false;
        clk.relockUntil = 0;
      }
      app.rec->Note("SYNC", fmt::format("{} (a music file): the relock window closes — {} phone(s) "
                                        "below Android 6.62 send no position for a music file (the "
                                        "rounds hear them)",
                                        why, excused));
      // The local copies must follow the shared fields, or the next block would note the same
      // window's close a second time. The solve also falls back to its slower pace in this round.
      running = false;
      open = false;
    }
  }
  // Reached once per window, because relockOpen is cleared here. A window that ended early with a
  // lock has the flag cleared already and doesn't come this way.
  if (open && !running) {
    {
      std::lock_guard lock(app.mu);
      clk.relockOpen = false;
    }
    // Solves are paced, so the players may have locked since the last one looked. A fresh span
    // settles whether the window ended with a lock or without.
    const int64_t span = h->PosSpanMs();
    if (span != kNoMs && std::llabs(span) <= kLockedSpanMs) {
      app.rec->Note("SYNC", fmt::format("{}: players locked in {} s (seen at the window's close)",
                                        why, seconds1(t - musicAt)));
    } else {
      const std::string spanText = span == kNoMs ? "unknown" : fmt::format("{} ms", span);
      const int silent = h->PosSilentCount();
      const std::string silence =
          st.FileId.empty()
              ? fmt::format("{} phone(s) silent", silent)
              : fmt::format("{} phone(s) sent no position for this music file", silent);
      app.rec->Note("SYNC", fmt::format("{}: relock window closed {} s after the music was due "
                                        "WITHOUT a lock — span {}, {}",
                                        why, seconds1(t - musicAt), spanText, silence));
    }
  }
  {
    std::lock_guard lock(app.mu);
    // Rounds come about 1.5 s apart, so outside a relock window the 4 s limit is met on every
    // third round, at about 4.5 s. The time is stamped before solving, so a solve that corrects
    // nothing still uses up its turn.
    if (t - ps.lastSolveAt < (running ? kSolveRelockMs : kSolveEveryMs) || t < ps.posQuietUntil)
      return;
    ps.lastSolveAt = t;
  }
  const int64_t span = h->PosSpanMs();
  bool locked = false, holdOver = false, holding = false;
  {
    std::lock_guard lock(app.mu);
    clk.lastPosSpan = span;
    // Clearing both fields ends the window at once. The local running stays true, so this round
    // doesn't treat a by-ear hold as active and goes on to the full solve.
    if (running && span != kNoMs && std::llabs(span) <= kLockedSpanMs) {
      clk.relockUntil = 0;
      clk.relockOpen = false;
      locked = true;
    }
    // Zero means no hold. An expired one is zeroed here, so its end is noted once. While a relock
    // window runs, a hold that is still valid is left alone but not acted on.
    const int64_t hold = clk.earHoldUntil;
    if (hold != 0 && t >= hold) {
      clk.earHoldUntil = 0;
      holdOver = true;
    }
    holding = hold != 0 && t < hold && !running;
  }
  if (locked)
    app.rec->Note("SYNC", fmt::format("{}: players locked in {} s after the music was due", why,
                                      seconds1(t - musicAt)));
  if (holdOver)
    app.rec->Note("SYNC", "the by-ear hold has run its time — the wire is aligning again");
  if (holding) {
    noteDrift(span);
    // Until drift is confirmed the hold stands: the host is asked with false, and no quiet time is
    // set.
    if (!driftConfirmed()) {
      h->SolvePos(false);
      return;
    }
    {
      std::lock_guard lock(app.mu);
      // With the count back at zero, old samples can't help to end a later hold; that one needs
      // three new spans.
      clk.driftSeen = 0;
      clk.earHoldUntil = 0;
    }
    app.rec->Note("SYNC",
                  fmt::format("drift confirmed three times ({} ms) — the by-ear hold ends", span));
  }
  // Only a positive result starts a quiet time. A span of 150 ms gives 3200 ms, in which this PC
  // sends no reading and the host doesn't solve.
  if (h->SolvePos(true) <= 0) return;
  std::lock_guard lock(app.mu);
  ps.posQuietUntil = t + settleMs(span);
}

void Timing::posSilence(int64_t t, const std::string& reason, bool ok) {
  std::string note;
  {
    std::lock_guard lock(app.mu);
    // Playback that stops resets the silence without a word. "Reporting again" is said only when a
    // position got through and the silence had been noted before.
    if (ok || reason.empty()) {
      if (ps.posSilentSince != 0 && ok && ps.posSilentSaid)
        note = fmt::format("🔈 reporting my position again after {:.0f} s",
                           static_cast<double>(t - ps.posSilentSince) / 1000.0);
      ps.posSilentSince = 0;
      ps.posSilentSaid = false;
      ps.posSilentWhy.clear();
    } else {
      if (ps.posSilentSince == 0) ps.posSilentSince = t;
      // The first note waits for 10 s of silence. After that a further one comes only when the
      // reason changes in kind, and the seconds still count from the start of the silence.
      if (t - ps.posSilentSince >= kSilenceSayMs &&
          (!ps.posSilentSaid || shapeOf(reason) != shapeOf(ps.posSilentWhy))) {
        ps.posSilentSaid = true;
        note = fmt::format("🔇 not reporting my position for {:.0f} s: {}",
                           static_cast<double>(t - ps.posSilentSince) / 1000.0, reason);
      }
      ps.posSilentWhy = reason;
    }
  }
  if (!note.empty()) app.rec->Note("SYNC", note);
}

void Timing::noteDrift(int64_t span) {
  if (span == kNoMs) return;
  const int64_t t = app.now();
  std::lock_guard lock(app.mu);
  // The count picks the slot, so the ninth sample overwrites the first. It must be raised after
  // the write, because driftConfirmed takes count - 1 as the newest.
  ps.driftRing[static_cast<size_t>(clk.driftSeen) % ps.driftRing.size()] = {span, t};
  clk.driftSeen++;
}

// Spans of 95, 110 and 120 ms within 16 s confirm drift: each is at least 80 from zero, all lie on
// one side, and they differ by 25. A newest span of 60 would fail, as would 95, 110 and 150, which
// lie 55 apart.
bool Timing::driftConfirmed() {
  std::lock_guard lock(app.mu);
  if (clk.driftSeen < 3) return false;
  const size_t n = ps.driftRing.size();
  const size_t seen = static_cast<size_t>(clk.driftSeen);
  const driftSample& oldest = ps.driftRing[(seen - 3) % n];
  const driftSample& middle = ps.driftRing[(seen - 2) % n];
  const driftSample& newest = ps.driftRing[(seen - 1) % n];
  if (newest.at - oldest.at > kDriftWithinMs) return false;
  const int64_t lo = std::min({oldest.span, middle.span, newest.span});
  const int64_t hi = std::max({oldest.span, middle.span, newest.span});
  for (const driftSample* d : {&oldest, &middle, &newest})
    if (std::llabs(d->span) < kDriftAtLeastMs) return false;
  return ((lo > 0) == (hi > 0)) && hi - lo <= kDriftSpreadMs;
}

bool Timing::ownTuneLanding() {
  int64_t nudge = 0;
  app.settings->Read([&](const SettingsFields& s) { nudge = s.NudgeMs; });
  const int64_t t = app.now();
  std::lock_guard lock(app.mu);
  // The second test catches a tune changed since the last round, which posRound hasn't yet turned
  // into a landing time.
  return t < ps.ownTuneSettleUntil || (ps.ownTuneSeen && nudge != ps.ownTuneLast);
}

bool Timing::refuseDriftWhileLanding(int64_t ms) {
  if (!ownTuneLanding()) return false;
  app.rec->Note("DRIFT",
                fmt::format("🧭 a timeline move of {:+d} ms not taken: this PC's own tune "
                            "just moved and its player is still landing it — the report the "
                            "move answers was not where this PC is going",
                            ms));
  return true;
}

void Timing::OnDriftAdj(const party::MsById& adj) {
  const auto mine = adj.find(app.ownId());
  if (mine == adj.end()) return;
  const int64_t a = mine->second;
  if (a == 0) return;
  // A move of 260 ms is still taken, 261 is not. Refused moves return before the quiet time is
  // set, so they don't hold up the next report.
  if (a == kNoMs || std::llabs(a) > kMaxDriftMs) {
    app.rec->Note("WARN", fmt::format("refused a {:+d} ms timeline move — further than any host "
                                      "should ask for",
                                      a));
    return;
  }
  if (refuseDriftWhileLanding(a)) return;
  int64_t span = kNoMs;
  {
    std::lock_guard lock(app.mu);
    span = clk.lastPosSpan;
    // The quiet time is set before the page hears of the move, so no round can report a reading
    // taken halfway through it.
    ps.posQuietUntil = app.now() + settleMs(a);
  }
  app.rec->Note("DRIFT", fmt::format("timeline {:+d} ms (span {})", a,
                                     span == kNoMs ? std::string("?") : std::to_string(span)));
  app.emit({{"m", "drift"}, {"ms", a}});
}

void Timing::resyncEveryone() {
  const std::string me = app.ownId();
  wire::PlaybackState st;
  bool mine = false;
  {
    std::lock_guard lock(app.mu);
    mine = app.role != 0 && !me.empty() && app.djId == me;
    st = app.state;
  }
  if (!mine) {
    app.toastKey("RESTART_MASTER_ONLY");
    return;
  }
  if (!st.HasMedia()) {
    app.toastKey("RESTART_PICK_SONG");
    return;
  }
  if (!st.Playing) {
    app.toastKey("RESTART_PLAY_FIRST");
    return;
  }
  // The target is worked out once, in host time, and both routes below carry it: a song at 61000
  // ms restarts from 61400.
  const int64_t pos = st.PosAt(hostNowMs()) + kRestartAheadMs;
  app.dj([this, pos] { app.hostSeek(pos); },
         [this, pos] {
           app.sendToHost({{"type", "cmd_seek"}, {"posMs", pos}});
         });
  app.rec->Note("HUMAN", fmt::format("restart everyone from {} ms", pos));
  app.toastKey("RESTART_GOING");
  app.timers().After(kRestartAskMs, [this] { app.listening().liveAsked(false, 0); });
}

}  // namespace palimbrosa::app
