// The host's position books and its solve: where every device's player stands on the party's
// timeline, the party's place among them, each device's grade, and the small moves that bring
// stray devices back. Reports come from member lines and the host's own position round; the
// solve runs on that round's task.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "engine/playerclock.h"
#include "party/appversion.h"
#include "party/host.h"
#include "party/timing_lines.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace {

constexpr int64_t kMaxSpreadMs = 220;
constexpr int64_t kPastMs = 86400000;
constexpr int64_t kFutureMs = 60000;
// A report this close to the one held at a tune move means the player has not landed it yet.
constexpr int64_t kLandedMs = 30;
// A reference that knows its own place less well than this is not anchored on.
constexpr int64_t kRefSpreadMs = 59;
// Phones from this app version on report positions for music files too.
constexpr const char* kFilePosFrom = "6.62";

bool fresh(const posReport& r, int64_t seq, int64_t now) {
  return r.seq == seq && now - r.at <= kPosFreshMs;
}

bool moveCounts(const tuneMove& m, int64_t now) {
  return now - m.at >= 0 && now - m.at < kTuneMoveMs;
}

// Whether a report agrees with an earlier one of the same device: a jump of its t0, or a
// widening of its spread, beyond what the earlier one's own spread allows says its estimate
// jumped.
bool agrees(int64_t t0, int64_t spread, int64_t earlierT0, int64_t earlierSpread) {
  const int64_t within = std::max(earlierSpread, kSteadyWithinMs);
  return std::llabs(t0 - earlierT0) <= within && spread - earlierSpread <= within;
}

// Why the reference cannot anchor the party's place, with its short name; empty when it can.
struct refVerdict {
  std::string why;
  std::string shortName;
};

refVerdict judgeRef(const std::vector<wireReading>& readings, const std::string& ref,
                    const IdSet& quiet, const IdSet& jumped) {
  if (jumped.contains(ref)) return {"its last report jumped", "jumped"};
  auto it = std::find_if(readings.begin(), readings.end(),
                         [&](const wireReading& r) { return r.id == ref; });
  if (it == readings.end()) return {"it has no fresh report", "none"};
  if (quiet.contains(ref)) return {"it is in its own transient", "quiet"};
  if (it->spread > kRefSpreadMs) {
    return {"its own reading is ±" + std::to_string(it->spread) +
                " ms (it knows its place less well than the smallest trim)",
            "spread"};
  }
  return {};
}

std::vector<int64_t> weighted(const std::vector<wireReading>& readings) {
  std::vector<int64_t> t0s, spreads;
  for (const wireReading& r : readings) {
    t0s.push_back(r.t0);
    spreads.push_back(r.spread);
  }
  return engine::CorrectionsWeighted(t0s, spreads);
}

// Each reading's correction against the party's place, and whether the reference anchored it.
// The others overrule the reference when at least two of them agree within 60 ms by their own
// median; otherwise the reference stays where it is and everyone is measured against it.
std::pair<std::vector<int64_t>, bool> placeOf(const std::vector<wireReading>& readings,
                                              const std::string& ref, bool refUsable) {
  if (!refUsable) return {weighted(readings), false};
  std::vector<wireReading> others;
  int64_t refT0 = 0;
  for (const wireReading& r : readings) {
    if (r.id == ref) {
      refT0 = r.t0;
    } else {
      others.push_back(r);
    }
  }
  if (others.size() >= 2) {
    const std::vector<int64_t> own = weighted(others);
    const auto close = std::count_if(own.begin(), own.end(),
                                     [](int64_t e) { return std::llabs(e) < kMoveFromMs; });
    if (close >= 2) return {weighted(readings), false};
  }
  std::vector<int64_t> corr;
  for (const wireReading& r : readings) corr.push_back(r.t0 - refT0);
  return {corr, true};
}

}  // namespace

void Host::notePos(const std::string& id, int64_t t0, int64_t seqOf, int64_t spread) {
  if (id.empty() || t0 == kNoValue || spread < 0 || spread > kMaxSpreadMs) return;
  const wire::PlaybackState cur = State();
  const int64_t t = now();
  if (seqOf != cur.Seq || t0 < t - kPastMs || t0 > t + kFutureMs) return;
  if (!cur.VideoId.empty()) playedVid.Store(cur.VideoId);
  std::lock_guard lock(wb.posMu);
  noteSeenLocked(id, seqOf, t);
  if (auto mv = wb.moves.find(id); mv != wb.moves.end() && moveCounts(mv->second, t)) {
    const tuneMove& m = mv->second;
    if (m.seq == seqOf) {
      // The player has not landed the move yet: the reading from before it stays current.
      if (m.has && std::llabs(t0 - m.t0) <= kLandedMs) {
        const posReport before{m.t0, m.placeSeq, m.spread, t};
        wb.posReports[id] = before;
        wb.steadyOf[id] = steadyPlace{before, std::nullopt, std::nullopt};
      }
      return;
    }
    wb.moves.erase(mv);
  }
  // Reports of an older state are dead: a new seq empties the book.
  std::erase_if(wb.posReports, [&](const auto& e) { return e.second.seq != seqOf; });
  std::erase_if(wb.steadyOf, [&](const auto& e) { return !fresh(e.second.steady, seqOf, t); });
  if (!wb.posReports.contains(id) && wb.posReports.size() >= kMaxPosReports) return;
  if (auto last = wb.steadyOf.find(id);
      last != wb.steadyOf.end() && fresh(last->second.steady, seqOf, t)) {
    const posReport& r = last->second.steady;
    std::optional<jumpedReport>& jumped = last->second.jumped;
    const std::optional<int64_t>& unmoved = last->second.unmovedT0;
    const bool steady = agrees(t0, spread, r.t0, r.spread) ||
                        (unmoved && agrees(t0, spread, *unmoved, r.spread));
    const bool withJump = jumped && agrees(t0, spread, jumped->t0, jumped->spread);
    if (!steady && !(withJump && t - jumped->at >= kJumpHoldsMs)) {
      if (!withJump) jumped = jumpedReport{t0, spread, t, false};
      return;
    }
  }
  const posReport filed{t0, seqOf, spread, t};
  wb.posReports[id] = filed;
  wb.steadyOf[id] = steadyPlace{filed, std::nullopt, std::nullopt};
}

void Host::posFrom(const LineCall& call) {
  const std::string& id = call.member->id;
  const PosLine line = ReadPos(call.msg);
  // A member's line speaks for its own member only.
  if (line.id && *line.id != id) return;
  notePos(id, line.t0, line.seq, line.spread);
}

void Host::clearPos() {
  std::lock_guard lock(wb.posMu);
  wb.posReports.clear();
  wb.steadyOf.clear();
}

int64_t Host::PosSpanMs() {
  const int64_t cur = State().Seq;
  const int64_t t = now();
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  int n = 0;
  std::lock_guard lock(wb.posMu);
  for (const auto& [id, r] : wb.posReports) {
    if (!fresh(r, cur, t)) continue;
    lo = std::min(lo, r.t0);
    hi = std::max(hi, r.t0);
    n++;
  }
  return n < 2 ? kNoValue : hi - lo;
}

int Host::PosSilentCount() {
  const wire::PlaybackState cur = State();
  if (!cur.HasMedia() || !cur.Playing) return 0;
  const std::vector<wire::Member> list = buildMembers();
  if (list.size() < 2) return 0;
  const int64_t t = now();
  int silent = 0;
  std::lock_guard lock(wb.posMu);
  for (const wire::Member& m : list) {
    if (m.Rest) continue;
    auto r = wb.posReports.find(m.Id);
    if (r == wb.posReports.end() || !fresh(r->second, cur.Seq, t)) silent++;
  }
  return silent;
}

bool Host::posExcused(const std::string& hostId, const remote& member,
                      const wire::PlaybackState& st) {
  return st.IsFile() && member.id != hostId && !member.IsPc() &&
         !AvAtLeast(member.appVer, kFilePosFrom);
}

std::pair<int, int> Host::PosFileExcused() {
  const wire::PlaybackState cur = State();
  if (!cur.IsFile() || !cur.Playing) return {0, 0};
  std::vector<std::pair<std::string, bool>> quietOnes;  // id, its app sends no file positions
  for (const std::shared_ptr<remote>& m : remotes()) {
    // A resting member sends nothing by design: it is neither excused nor missing.
    if (!m->rest.load()) quietOnes.emplace_back(m->id, posExcused(hostId, *m, cur));
  }
  quietOnes.emplace_back(hostId, false);
  const int64_t t = now();
  int excused = 0, others = 0;
  std::lock_guard lock(wb.posMu);
  for (const auto& [id, noFilePos] : quietOnes) {
    auto r = wb.posReports.find(id);
    if (r != wb.posReports.end() && fresh(r->second, cur.Seq, t)) continue;
    (noFilePos ? excused : others)++;
  }
  return {excused, others};
}

void Host::tuneMoved(const std::string& id, bool drop) {
  if (id.empty()) return;
  const int64_t cur = State().Seq;
  const int64_t t = now();
  std::lock_guard lock(wb.posMu);
  std::erase_if(wb.moves, [&](const auto& e) { return !moveCounts(e.second, t); });
  auto mv = wb.moves.find(id);
  if (mv == wb.moves.end() || mv->second.seq != cur) {
    tuneMove m;
    m.seq = cur;
    if (auto r = wb.posReports.find(id); r != wb.posReports.end() && r->second.seq == cur) {
      m.has = true;
      m.t0 = r->second.t0;
      m.spread = r->second.spread;
      m.placeSeq = r->second.seq;
    }
    mv = wb.moves.insert_or_assign(id, m).first;
  }
  mv->second.at = t;
  if (drop) {
    mv->second.has = false;
    wb.posReports.erase(id);
    wb.steadyOf.erase(id);
  }
}

bool Host::TuneSettling(const std::string& id) {
  const int64_t t = now();
  std::lock_guard lock(wb.posMu);
  auto mv = wb.moves.find(id);
  return mv != wb.moves.end() && moveCounts(mv->second, t);
}

std::string Host::wireRef() {
  std::string round;
  {
    std::lock_guard lock(live.mu);
    round = live.refId;
  }
  if (!round.empty() && hasMember(round)) return round;
  const std::string deck = djId.Load();
  if (!deck.empty() && hasMember(deck)) return deck;
  return hostId;
}

int Host::SolvePos(bool move) {
  const wire::PlaybackState cur = State();
  if (!cur.HasMedia() || !cur.Playing) return 0;
  const int64_t t = now();
  const std::string ref = wireRef();
  const bool tight = wb.wallOn.load();

  std::vector<wireReading> readings;
  IdSet quiet, jumped;
  std::vector<std::pair<std::string, steadyPlace>> newlyLeftOut;
  {
    std::lock_guard lock(wb.posMu);
    std::erase_if(wb.posReports,
                  [&](const auto& e) { return !fresh(e.second, cur.Seq, t); });
    // A jump is said once, also for a device whose only report since a move jumped.
    for (auto& [id, p] : wb.steadyOf) {
      if (!p.jumped || !fresh(p.steady, cur.Seq, t)) continue;
      jumped.insert(id);
      if (!p.jumped->said) newlyLeftOut.emplace_back(id, p);
      p.jumped->said = true;
    }
    for (auto& [id, r] : wb.posReports) {
      // A device whose tune just moved reports where it was, not where it is going.
      if (auto mv = wb.moves.find(id); mv != wb.moves.end() && moveCounts(mv->second, t))
        continue;
      // Neither graded nor moved on one jumped estimate, nor on the report before it, which
      // may be the one that is wrong: the next reports tell.
      if (jumped.contains(id)) continue;
      readings.push_back(wireReading{id, r.t0, r.spread});
      if (auto d = wb.wdev.find(id); d != wb.wdev.end() && d->second.quietAt != 0 &&
                                     t - d->second.quietAt >= 0 &&
                                     t - d->second.quietAt < kQuietMs)
        quiet.insert(id);
    }
  }
  for (const auto& [id, p] : newlyLeftOut) {
    char holds[32];
    std::snprintf(holds, sizeof holds, "%.1f", static_cast<double>(kJumpHoldsMs) / 1000.0);
    hostNote("🧭 the wire leaves out " + listedName(id) + "'s report: its timeline jumped " +
             signedMs(p.jumped->t0 - p.steady.t0) + " ms (spread ±" +
             std::to_string(p.jumped->spread) + " ms, its last steady report's ±" +
             std::to_string(p.steady.spread) +
             " ms) — it is neither graded nor moved until a later report agrees with the last "
             "steady one, or the reports have agreed with the jump for " +
             holds + " s");
  }
  // The books' map keeps ids in byte order already.
  if (readings.size() < 2) {
    wireCatchUp(nullptr, t);
    return 0;
  }

  const refVerdict verdict = judgeRef(readings, ref, quiet, jumped);
  // A device in its own transient is graded against the place, never one that makes it.
  std::vector<wireReading> steady;
  if (verdict.why.empty()) {
    for (const wireReading& r : readings)
      if (!quiet.contains(r.id)) steady.push_back(r);
  }
  const std::vector<wireReading>& basis = verdict.why.empty() ? steady : readings;
  const auto [corr, refAnchors] = placeOf(basis, ref, verdict.why.empty());
  const int64_t place = basis[0].t0 - corr[0];

  std::map<std::string, int, std::less<>> grades;
  {
    std::lock_guard lock(wb.seatsMu);
    for (const wireReading& r : readings) {
      auto seat = wb.seats.try_emplace(r.id, engine::NewSeat()).first;
      engine::Offer(&seat->second, r.t0 - place, t, tight);
      grades[r.id] = engine::Level(&seat->second, t);
    }
  }
  auto [cu, caught] = wireCatchUp(&grades, t);
  for (const wireCaught& c : caught) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.0f", static_cast<double>(c.age) / 1000.0);
    hostNote("⏳ " + listedName(c.id) + " is catching up (" + signedMs(c.ms) + " ms on the wire; " +
             c.why + " " + secs +
             " s ago) — the desk says so, and asks before a tune there: it would tune a "
             "passing stall");
  }
  sendDesync(t, cu);

  if (!move) return 0;
  if (!verdict.why.empty()) {
    noteWireWaits(readings, place, cur.Seq, ref, verdict.why, verdict.shortName);
    return 0;
  }
  MsById moves;
  size_t inPlace = 0, far = 0, quietOnes = 0;
  for (const wireReading& r : readings) {
    const int64_t e = r.t0 - place;
    const int64_t a = std::llabs(e);
    if (quiet.contains(r.id)) {
      quietOnes++;
      continue;
    }
    if (a < kMoveFromMs) {
      inPlace++;
    } else if (a <= kMoveUpToMs) {
      moves[r.id] = e;
    } else {
      far++;
      const std::string name = listedName(r.id);
      listener->OnHostError("⚠ " + name + " is " + signedMs(e) +
                                " ms out — further than the wire moves anybody in one step",
                            "POS_TOO_FAR", {{"name", name}, {"ms", signedMs(e)}});
    }
  }
  if (inPlace + moves.size() + far + quietOnes != readings.size()) {
    const size_t counted = inPlace + moves.size() + far + quietOnes;
    listener->OnHostError("⚠ the solver accounted for " + std::to_string(counted) + " of " +
                              std::to_string(readings.size()) + " players — please send this log",
                          "POS_SOLVER_COUNT", {{"n", counted}, {"of", readings.size()}});
  }
  if (moves.empty()) return 0;
  {
    // The moved players are on their way to the party's place: their next reports are judged
    // against it, the others' against where they stood.
    std::lock_guard lock(wb.posMu);
    wb.posReports.clear();
    for (const auto& [id, ms] : moves) {
      if (auto p = wb.steadyOf.find(id); p != wb.steadyOf.end()) {
        p->second.unmovedT0 = p->second.steady.t0;
        p->second.steady.t0 -= ms;
        p->second.steady.at = t;
      }
    }
  }
  wire::Object adj;
  std::string moved;
  for (const auto& [id, ms] : moves) {
    adj.emplace(id, ms);
    if (!moved.empty()) moved += " · ";
    moved += listedName(id) + " " + signedMs(ms) + " ms";
  }
  broadcast(wire::Object{{"type", "drift"}, {"adj", std::move(adj)}});
  std::string note = "🧭 the wire moved " + moved +
                     " (their timelines against the party's, as their players report them";
  if (refAnchors)
    note += " — the party's place is " + listedName(ref) +
            "'s, the rounds' reference, which stays where it is";
  note += "; a device whose tune moved in the last 6 s is not among them";
  if (quietOnes > 0)
    note += ", nor " + std::to_string(quietOnes) +
            " in its own transient (it reported again, stalled, caught up, stepped or moved its "
            "sound in the last " +
            std::to_string(kQuietMs / 1000) + " s)";
  if (!jumped.empty())
    note += ", nor " + std::to_string(jumped.size()) + " whose last report jumped";
  note += ")";
  hostNote(note);
  listener->OnDriftAdj(moves);
  return static_cast<int>(moves.size());
}

void Host::noteWireWaits(const std::vector<wireReading>& readings, int64_t place, int64_t seqOf,
                         const std::string& ref, const std::string& why,
                         const std::string& shortName) {
  const auto apart = std::count_if(readings.begin(), readings.end(), [&](const wireReading& r) {
    return r.id != ref && std::llabs(r.t0 - place) >= kMoveFromMs;
  });
  if (apart == 0) return;
  const std::string key = std::to_string(seqOf) + "|" + ref + "|" + shortName;
  {
    std::lock_guard lock(wb.posMu);
    if (wb.wsaid == key) return;
    wb.wsaid = key;
  }
  hostNote("🧭 the wire waits: " + std::to_string(apart) +
           " device(s) read apart, but the party's place is " + listedName(ref) +
           "'s (the rounds' reference) and " + why +
           " — nobody is moved against the others' own median");
}

void Host::sendDesync(int64_t t, const IdSet& cu, bool pageOnly) {
  wire::List v, pageV;
  std::string key;
  bool line = false, page = false;
  {
    std::lock_guard lock(wb.seatsMu);
    for (const auto& [id, seat] : wb.seats) {
      const int lv = engine::Level(&seat, t);
      wire::Object o{{"id", id}, {"ms", seat.LastMs}, {"lv", lv}};
      v.push_back(o);
      // Only the page hears who is catching up: the desk asks before tuning them.
      if (cu.contains(id)) o.emplace("cu", 1);
      pageV.push_back(std::move(o));
      key += id + ":" + std::to_string(lv) + "|";
    }
    std::string pageKey = key + "cu:";
    for (auto it = cu.begin(); it != cu.end(); ++it) pageKey += (it == cu.begin() ? "" : ",") + *it;
    line = !pageOnly && key != wb.lastDesync;
    page = pageKey != wb.lastDesyncPage;
    if (!pageOnly) wb.lastDesync = key;
    wb.lastDesyncPage = pageKey;
  }
  if (line) broadcast(wire::Object{{"type", "desync"}, {"v", std::move(v)}});
  if (page) listener->OnDesync(wire::Encode(wire::Object{{"v", std::move(pageV)}}));
}

MsById Host::SeatsNow() {
  MsById out;
  std::lock_guard lock(wb.seatsMu);
  for (const auto& [id, seat] : wb.seats) out[id] = seat.LastMs;
  return out;
}

void Host::BroadcastSyncState(int32_t s, int64_t span) {
  wire::Object line{{"type", "synced"}, {"s", s}};
  if (span != kNoValue) line.emplace("span", span);
  broadcast(line);
}

void Host::forgetSeat(const std::string& id) {
  {
    std::lock_guard lock(wb.posMu);
    wb.posReports.erase(id);
    wb.steadyOf.erase(id);
    wb.moves.erase(id);
    wb.wdev.erase(id);
  }
  std::lock_guard lock(wb.seatsMu);
  wb.seats.erase(id);
  // The next grades go out whole again.
  wb.lastDesync.clear();
  wb.lastDesyncPage.clear();
}

}  // namespace palimbrosa::party
