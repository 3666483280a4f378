// The listening round's solve: the envelopes lined up against the reference's, every device
// judged against the fines by ear, the move policy (with the party's brain when it has one), the
// corrections with the report as "cal_adj", and afterwards what each member really did and what
// a moved sound path does to the books.
#include <algorithm>
#include <cmath>

#include "livesync/eartune.h"
#include "livesync/facts.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace {

using livesync::kNone;
using livesync::Reading;

// Judged offsets beyond this are no offset of the device's: it is judged out.
constexpr int64_t kJudgedOutMs = 500;
// A member's answer to its correction counts only this soon after it was sent.
constexpr int64_t kAnswerWithinMs = 4000;
// The brain's trust in a device from the variance of its track.
constexpr double kTrustVar = 3600;
constexpr int64_t kFileFloorMs = 12;
constexpr int64_t kSongFloorMs = 35;

constexpr const char* kPathMovedVoid =
    "The sound moved while the phones listened — listening again.";

// The reference is left out because the other offsets are taken against it. The judging and the
// count of heard devices share this test, so they agree on what a reading is.
bool measured(const Reading& r, const std::string& ref) {
  return r.ID != ref && r.Usable && r.AdjMs != kNone;
}

}  // namespace

int64_t Host::roundFloor(const wire::PlaybackState& st) {
  // A shared file plays from one copy on every device, so a smaller miss is worth a move.
  return st.IsFile() ? kFileFloorMs : kSongFloorMs;
}

// The host's own fine is passed in because it comes from the listener, which must not be called
// under live.mu. An empty id, or one without a line, counts as 0.
int64_t Host::fineOf(const std::string& id, int64_t ownFine) const {
  if (id.empty()) return 0;
  if (id == hostId) return ownFine;
  const std::shared_ptr<remote> m = lineFor(id).second;
  return m ? m->fineMs.load() : 0;
}

// Lines that carry no remote yet are skipped. The shared pointers keep each member alive while the
// caller works through the list, even if its line closes.
std::vector<std::shared_ptr<remote>> Host::remotes() const {
  std::vector<std::shared_ptr<remote>> list;
  for (const std::shared_ptr<LineConn>& line : snapshotConns())
    if (std::shared_ptr<remote> m = line->Tag<remote>()) list.push_back(std::move(m));
  return list;
}

// Needs live.mu. The result is live.judged itself, refilled on each call, so the reference may be
// used only until the lock is released.
const std::vector<Reading>& Host::combinedReadingsLocked(std::span<const Reading> readings,
                                                         const std::string& ref, int64_t deadband,
                                                         int64_t ownFine) {
  std::vector<Reading>& out = live.judged;
  out.assign(readings.begin(), readings.end());
  const int64_t refFine = fineOf(ref, ownFine);
  for (Reading& r : out) {
    if (!measured(r, ref)) continue;
    const int64_t m = livesync::EarTuneJudge(r.AdjMs, fineOf(r.ID, ownFine), refFine);
    // These figures described the raw measurement; they are set to -1 because the judged offset
    // takes its place.
    r.Liveliness = r.Flatness = r.SpreadMs = -1;
    // Exactly 500 ms still counts. At -620 the reading becomes unusable, so it is not counted as
    // heard and liveReport says the music couldn't be picked out.
    if (std::llabs(m) > kJudgedOutMs) {
      r.Usable = false;
      r.AdjMs = kNone;
      continue;
    }
    const int64_t one[] = {m};
    r.AdjMs = livesync::Combine(one, deadband);
    // Kept equal to the judged offset, since liveSolve takes the round's residual from LagMs.
    r.LagMs = static_cast<double>(r.AdjMs);
  }
  return out;
}

void Host::liveSolve(int64_t t0) {
  if (t0 == 0) return;
  const bool ownLocked = listener->HostOwnTuneLocked();
  auto* fineListener = companion<HostFineListener>();
  const int64_t ownFine = livesync::EarTuneClamp(fineListener ? fineListener->HostOwnFineMs() : 0);
  const bool ear = hostEar();
  const std::shared_ptr<Brain> br = brain.Load();
  const wire::PlaybackState st = State();
  const bool fxOn = !DjFxNow().empty();

  std::unique_lock lk(live.mu);
  if (live.t0 == 0 || t0 != live.t0) return;
  // Clearing t0 under the lock claims the round: from here on liveEnvelope and LiveLocalEnvelope
  // turn away its late envelopes.
  live.t0 = 0;
  if (live.timer) live.timer->Stop();
  live.timer = nullptr;
  livesync::Envelopes envs;
  envs.swap(live.envs);

  // pathMovedWork marked this window because the reference's sound moved during it, so no offset
  // in it holds. The members still get a "cal_adj" with the report, but with no moves.
  if (t0 == live.voidT0) {
    live.voidT0 = 0;
    lk.unlock();
    listener->OnSongStartLine(
        "🧠 the listening window recorded across the master's sound-path move is dropped");
    const std::string report = livesync::SyncFactsVoidedLine() + kPathMovedVoid;
    liveCalAdj({}, report, nullptr);
    listener->OnLiveReport(report);
    return;
  }
  if (const std::string why = roomDirtyWhyLocked(t0, fxOn, st); !why.empty()) {
    roomDropLocked(lk, why);
    return;
  }
  // Marks of this round remove the device's envelope, and marks up to this round are used up. With
  // t0 5000, a mark of 5000 drops the envelope and goes, one of 4000 just goes, and one of 9000
  // stays.
  for (auto it = live.voidIds.begin(); it != live.voidIds.end();) {
    if (it->second == t0) envs.erase(it->first);
    it = it->second <= t0 ? live.voidIds.erase(it) : std::next(it);
  }
  // Comes after the marked envelopes are erased, so a window recorded across a path move does not
  // enter these books.
  noteEarsLocked(envs, t0);
  const std::string ref = live.refId;
  live.lastRef = ref;
  const auto refEnv = envs.find(ref);
  live.lastRefHeard = refEnv != envs.end() && !refEnv->second.empty();

  const int64_t floor = roundFloor(st);
  const std::vector<Reading>& raw =
      live.solver.Solve(envs, ref, !live.moves.Locked, live.maxLagMs, 0);
  // With a brain the deadband is 0, so the floor is applied only through DecideDesk; without one
  // it is used in both places.
  const std::vector<Reading>& judged = combinedReadingsLocked(raw, ref, br ? 0 : floor, ownFine);

  const std::vector<std::shared_ptr<remote>> members = remotes();
  livesync::IdMap<bool> locked;
  if (ownLocked) locked[hostId] = true;
  for (const std::shared_ptr<remote>& m : members)
    if (m->tuneLocked.load()) locked[m->id] = true;
  const int64_t t = now();
  const livesync::RoundMoves::NameOf nameOf = [this](std::string_view id) {
    return listedName(std::string(id));
  };
  const bool notAudioSite = !st.VideoId.starts_with("sc:");
  MsById moves;
  livesync::IdMap<double> trust;
  if (br) {
    // The brain's lock is taken inside live.mu, the order the locks must keep. The tracks are read
    // in the same hold, so the trust belongs to the decision just made.
    br->Use([&](livesync::SyncBrain& sb) {
      moves = live.moves.DecideDesk(judged, ref, &sb, floor, t, nameOf, locked, notAudioSite);
      for (const auto& [id, ms] : moves) {
        const livesync::Track* track = sb.TrackOf(id);
        const double p = track ? track->P : 0;
        // Trust falls as the variance grows: 0 gives 1, 3600 gives 0.5 and 10800 gives 0.25. An id
        // without a track is treated as variance 0.
        trust[id] = std::clamp(kTrustVar / (p + kTrustVar), 0.0, 1.0);
      }
    });
    // Each correction is stored before it is broadcast, with the tune the member has now, so that
    // reconcileCorrection can work out what the member did. A member without a move loses its old
    // entry, or a later answer would be matched to a stale correction.
    for (const std::shared_ptr<remote>& m : members) {
      const auto mv = moves.find(m->id);
      if (mv == moves.end()) {
        live.corr.erase(m->id);
        continue;
      }
      live.corr[m->id] = sentCorr{mv->second,   m->nudgeMs.load(), t,  m->tuneKnown.load(),
                                  trust[m->id], live.ours,         ref};
    }
  } else {
    moves = live.moves.DecideDesk(judged, ref, nullptr, floor, t, nameOf, locked, notAudioSite);
  }

  std::string text;
  // A note from the brain replaces the line-by-line report; members who were not measured are then
  // added by their own helpers.
  if (!live.moves.BrainNote.empty()) {
    text = brainHeader(judged, ref) + "\n" + live.moves.BrainNote + steppedOutLines() +
           newcomerLinesLocked();
  } else {
    livesync::IdMap<bool> held;
    for (const auto& [id, h] : live.moves.Held)
      if (h) held[id] = true;
    text = liveReport(judged, envs, ref, held, ear);
  }
  std::vector<std::string> heard;
  double residual = 0;
  for (const Reading& r : judged) {
    if (!measured(r, ref)) continue;
    heard.push_back(r.ID);
    // The largest miss in either direction: -30 and 18 give 30.
    residual = std::max(residual, std::fabs(r.LagMs));
  }
  live.lastMeasured = IdSet(heard.begin(), heard.end());
  const int32_t nMoves = static_cast<int32_t>(moves.size());
  const std::string report =
      livesync::SyncFactsLineV(static_cast<int32_t>(heard.size()), nMoves, live.moves.BrainWorstEst,
                               std::max(0, live.moves.BrainMoved - nMoves) + live.moves.BrainHeld,
                               live.moves.BrainInPlace, std::llround(residual), false) +
      text;
  std::vector<std::string> inPlace;
  if (ref == hostId)
    for (const auto& [id, in] : live.moves.InPlace)
      if (in) inPlace.push_back(id);
  // What follows broadcasts or calls the listener, which must not happen under live.mu, so it
  // works on local copies only.
  lk.unlock();

  roundHeardThese(heard);
  placeMicMarks(inPlace);
  liveCalAdj(moves, report, br);
  listener->OnLiveReport(report);
}

// Call it without live.mu. The voided round passes no moves and no brain, which sends the report
// alone.
void Host::liveCalAdj(const MsById& moves, const std::string& report,
                      const std::shared_ptr<Brain>& withBrain) {
  wire::Object adj;
  for (const auto& [id, ms] : moves) {
    // Only a real move of a present member is noted as a tune change; zero moves still go out in
    // the line.
    if (ms != 0 && id != hostId && hasMember(id)) tuneMoved(id, false);
    adj.emplace(id, ms);
  }
  wire::Object line{{"type", "cal_adj"}, {"adj", std::move(adj)}};
  if (!report.empty()) line.emplace("report", report);
  broadcast(line);
  // The host's tune is read on both sides of OnCalAdj, and the difference is what this PC really
  // did. Sent 40 with a change of 25, the brain is told 25 of 40.
  const int64_t before = listener->HostOwnNudgeMs();
  listener->OnCalAdj(moves);
  const auto own = moves.find(hostId);
  if (own == moves.end() || own->second == 0 || !withBrain) return;
  const int64_t b = own->second;
  const int64_t did = listener->HostOwnNudgeMs() - before;
  if (did == b) return;
  withBrain->Use([&](livesync::SyncBrain& sb) { sb.Applied(hostId, did, b); });
  listener->OnSongStartLine("🎚 this PC was sent " + livesync::signedText(b) + " ms and did " +
                            livesync::signedText(did) +
                            " ms (its leash or lock) — the brain follows what was done");
}

// Hands back the leash step instead of running it, so the caller chooses when it runs. An empty
// result means nothing is to follow.
Host::FollowUp Host::reconcileCorrection(const std::shared_ptr<remote>& member, int64_t nu,
                                         bool answer) {
  if (!answer || !member) return {};
  sentCorr c;
  {
    std::lock_guard lock(live.mu);
    const auto it = live.corr.find(member->id);
    if (it == live.corr.end()) return {};
    c = std::move(it->second);
    // Taken out before the checks below, so a correction is matched with one answer at most, even
    // if that answer is then turned down.
    live.corr.erase(it);
  }
  // Without a known starting tune the difference means nothing, and a late answer may include
  // other changes. Exactly 4000 ms still counts.
  if (c.sent == 0 || !c.baseKnown || now() - c.at > kAnswerWithinMs) return {};
  const int64_t did = nu - c.nuBefore;
  // Runs before the equality test, so answers that followed the correction in full reach the
  // leash's books too.
  const leashWish wish = leashExitNote(*member, c, did);
  if (did == c.sent) return {};
  if (const std::shared_ptr<Brain> br = brain.Load())
    br->Use([&](livesync::SyncBrain& sb) { sb.Applied(member->id, did, c.sent); });
  listener->OnSongStartLine("🎚 " + listedName(member->id) + " was sent " +
                            livesync::signedText(c.sent) + " ms and did " +
                            livesync::signedText(did) +
                            " ms (its leash or lock) — the brain follows what was done");
  if (!wish.due) return {};
  // The captured pointer keeps the member alive, but the host is held by plain this, so the step
  // must not outlive it.
  return [this, member, wish] { leashExitStep(member, wish.wish, wish.agreeing); };
}

void Host::PathMoved(const std::string& id) {
  if (id.empty()) return;
  wireQuiet(id, "its sound moved", false);
  leashExitPathMoved(id);
  int64_t a = 0;
  {
    std::lock_guard lock(live.mu);
    a = live.t0;
  }
  pathMovedWork(id, a);
}

// The argument a is the round PathMoved saw in flight, or 0. The lock was released in between, so
// another round may have opened since.
void Host::pathMovedWork(const std::string& id, int64_t a) {
  const bool holds = DjId() == id;
  const std::shared_ptr<Brain> br = brain.Load();
  bool isRef = false;
  bool current = false;
  {
    std::lock_guard lock(live.mu);
    // Before any round has named a reference, the deck holder stands in for it.
    isRef = live.refId.empty() ? holds : id == live.refId;
    // False only when a different round is now in flight. With a at 5000 and live.t0 at 9000, the
    // new window is not marked.
    current = live.t0 == 0 || live.t0 == a;
    if (isRef) {
      // Every reading so far was taken against the old sound: nothing of it holds.
      if (br) br->Use([](livesync::SyncBrain& sb) { sb.ForgetAll(); });
      live.moves.Forget();
      if (current && a != 0) live.voidT0 = a;
    } else {
      // Only this device's history goes, and only its envelope is dropped from the window; the
      // others' readings still hold against the unchanged reference.
      if (br) br->Use([&](livesync::SyncBrain& sb) { sb.Forget(id); });
      live.moves.ForgetId(id);
      if (current && a != 0) live.voidIds[id] = a;
    }
  }
  const std::string name = id == hostId ? "this PC" : listedName(id);
  if (!isRef) {
    listener->OnSongStartLine("🧠 " + name +
                              "'s sound path moved — the brain and the rounds forget it, and "
                              "believe its next readings");
    return;
  }
  std::string line = "🧠 " + name + "'s sound path moved — it is " +
                     (holds ? "the master (the rounds' reference)" : "the rounds' reference") +
                     ": the brain and the rounds start over";
  if (!current) {
    line += "; its own re-measure is the first reading";
  } else if (a != 0) {
    line += ", the window in the air is dropped";
  }
  listener->OnSongStartLine(line);
}

}  // namespace palimbrosa::party
