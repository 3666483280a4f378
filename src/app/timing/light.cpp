// The sync light and the de-sync log. The host evaluates the light from its position books at
// most every 3 s and broadcasts it; a member takes the host's. The person holding the deck may
// contest a green light, which opens a relock window. The de-sync log notes each device whose
// verdict changed and gives the sync pulse its summary.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "app/app.h"
#include "app/timing/timing.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace {

// The ordinary bound, which also needs no silent member. The wider one below applies while the ear
// is trusted and ignores silence.
constexpr int64_t kGreenSpanMs = 40;
constexpr int64_t kEarGreenSpanMs = 80;
constexpr int64_t kContestRunMs = 12000;
constexpr size_t kIdShown = 8;

// Entries that are not objects are skipped. Missing fields become an empty id, 0 ms and a verdict
// of -1, which reads as no reading.
std::vector<desyncEntry> entriesOf(const wire::List& list) {
  std::vector<desyncEntry> out;
  for (const wire::Value& v : list) {
    const wire::Object* e = v.ifObject();
    if (e == nullptr) continue;
    out.push_back(desyncEntry{wire::OptString(e, "id", ""), wire::OptInt64(e, "ms", 0),
                              wire::OptInt(e, "lv", -1)});
  }
  return out;
}

const char* lightWord(int32_t s) {
  return s == 1 ? "working" : s == 2 ? "in step" : "idle";
}

// The page's light: its state and the span, null while not measured.
wire::Object lightMessage(int32_t s, int64_t span) {
  return {{"m", "sync"}, {"s", s}, {"span", span == kNoMs ? wire::Value() : wire::Value(span)}};
}

}  // namespace

// Tries the object form first and falls through to the bare list when there is no list under "v".
// An empty list is still a good message, meaning no devices, and differs from text that cannot be
// read.
std::pair<std::vector<desyncEntry>, bool> parseDesync(const std::string& text) {
  if (base::Result<wire::Object> o = wire::Decode(text); o.ok()) {
    if (const wire::List* v = wire::OptArray(&o.value(), "v")) return {entriesOf(*v), true};
  }
  if (base::Result<wire::List> l = wire::DecodeArray(text); l.ok())
    return {entriesOf(l.value()), true};
  return {{}, false};
}

const char* verdictWord(int lv) {
  switch (lv) {
    case 0:
      return "ok";
    case 1:
      return "drifting";
    case 2:
      return "FAR OUT";
    default:
      return "no reading";
  }
}

// Publishes a light only when its state or span changed, so green going from 10 to 12 ms is sent
// again but an equal pair is not. A host broadcasts it; in any other role only the page hears.
// Both happen after app.mu is released.
void Timing::setLight(int32_t s, int64_t span) {
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    if (s == app.syncState && span == app.syncSpan) return;
    app.syncState = s;
    app.syncSpan = span;
    h = app.role == 1 ? app.host : nullptr;
  }
  if (h) h->BroadcastSyncState(s, span);
  app.emit(lightMessage(s, span));
}

int64_t Timing::relockMusicAtSafe() {
  std::lock_guard lock(app.mu);
  return clk.relockMusicAt;
}

// Decides idle, in step or working from one snapshot of the party. Only a host gets past the
// snapshot.
void Timing::maybeEvalLight() {
  std::shared_ptr<party::Host> h;
  wire::PlaybackState st;
  size_t count = 0;
  int64_t t = 0, relockUntil = 0, earTrustUntil = 0;
  {
    std::lock_guard lock(app.mu);
    t = app.now();
    if (t - ps.lastLightEval < kLightEveryMs) return;
    // Stamped in the same locked step as the check, so two callers at once cannot both evaluate.
    ps.lastLightEval = t;
    st = app.state;
    count = app.members.size();
    relockUntil = clk.relockUntil;
    earTrustUntil = clk.earTrustUntil;
    h = app.role == 1 ? app.host : nullptr;
  }
  if (!h) return;
  // With fewer than two members there is nothing to compare, so the light is idle rather than
  // green.
  if (!st.HasMedia() || !st.Playing || count < 2) {
    setLight(0, kNoMs);
    return;
  }
  const int64_t span = h->PosSpanMs();
  // Right after the music was due, members that have not reported yet are not silent.
  const int silent = t - relockMusicAtSafe() > kSilentAfterMs ? h->PosSilentCount() : 0;
  // While a relock window is open both ways to green are skipped: contested at 50000, the light
  // stays at working until 62000.
  if (t >= relockUntil) {
    const bool earTrusts = earTrustUntil != 0 && t < earTrustUntil;
    // A span of 60 ms is green while the ear is trusted and working otherwise. An unmeasured span
    // passes here too, but never in the ordinary check below.
    if (earTrusts && (span == kNoMs || std::llabs(span) <= kEarGreenSpanMs)) {
      setLight(2, span);
      return;
    }
    if (span != kNoMs && std::llabs(span) <= kGreenSpanMs && silent == 0) {
      setLight(2, span);
      return;
    }
  }
  setLight(1, span);
}

// Opens a 12 s window in which maybeEvalLight cannot return to green. The last span is dropped so
// that an old reading is not shown with a later light, and the time the music was due moves to
// now, which restarts the wait before silence counts.
void Timing::contestGreen() {
  {
    const int64_t t = app.now();
    std::lock_guard lock(app.mu);
    clk.lastPosSpan = kNoMs;
    clk.relockUntil = t + kContestRunMs;
    clk.relockFrom = t;
    clk.relockMusicAt = t;
    clk.relockOpen = true;
    clk.relockWhy = "contested";
  }
  app.rec->Note("HUMAN", "the person contested the green light — looking again");
  setLight(1, kNoMs);
}

// Takes over the host's light as it is and tells the page each time, without setLight's check for
// a change and without sending anything on.
void Timing::OnSyncState(int32_t s, int64_t span) {
  {
    std::lock_guard lock(app.mu);
    app.syncState = s;
    app.syncSpan = span;
  }
  app.emit(lightMessage(s, span));
}

// Says nothing unless music is playing. desyncNow is called after the lock is released because it
// takes both app.mu and the log's lock in turn.
void Timing::syncPulse() {
  int32_t s = 0;
  int64_t span = kNoMs;
  {
    std::lock_guard lock(app.mu);
    if (!app.state.HasMedia() || !app.state.Playing) return;
    s = app.syncState;
    span = app.syncSpan;
  }
  const std::string spanText = span == kNoMs ? "not measured" : fmt::format("{} ms", span);
  app.rec->Note("DRIFT", fmt::format("📏 sync now: the light {}, the players' timelines {} apart on "
                                     "the wire (not what the room hears); {}",
                                     lightWord(s), spanText, desyncNow()));
}

// Copies the names under app.mu into the returned function, which then needs no lock. That lets
// noteDesync call it while holding the log's lock, which must not be held together with app.mu.
std::function<std::string(const std::string&)> Timing::whoIs() {
  const std::string me = app.ownId();
  std::map<std::string, std::string, std::less<>> names;
  {
    std::lock_guard lock(app.mu);
    for (const wire::Member& m : app.members)
      names[m.Id] = m.Name;
  }
  return [me, names = std::move(names)](const std::string& id) -> std::string {
    // An id "a1b2c3d4e5" named Desk shows as "Desk (a1b2c3d4)", and without a name as "a1b2c3d4".
    if (id == me) return "this PC";
    const std::string shortId = id.substr(0, kIdShown);
    auto it = names.find(id);
    if (it == names.end() || it->second.empty()) return shortId;
    return it->second + " (" + shortId + ")";
  };
}

void Timing::noteDesync(const std::string& text) {
  const auto [entries, ok] = parseDesync(text);
  if (!ok) return;
  const auto who = whoIs();
  std::vector<std::string> lines;
  {
    std::lock_guard lock(dsl.mu);
    // The memory is rebuilt from each message, so a device missing from it is forgotten and is
    // noted as new, with a dash, when it returns.
    std::map<std::string, desyncSeen, std::less<>> next;
    for (const desyncEntry& e : entries) {
      if (e.id.empty()) continue;
      if (next.size() >= kMaxDesyncIds) break;
      // Stored before the comparison, so the ms stays current even when the verdict is the same.
      // Going from 30 to 45 ms while drifting adds no line; turning far out does.
      next[e.id] = desyncSeen{e.ms, e.lv};
      auto old = dsl.seen.find(e.id);
      if (old != dsl.seen.end() && old->second.lv == e.lv) continue;
      lines.push_back(fmt::format("{} {} → {} ({:+d} ms)", who(e.id),
                                  old == dsl.seen.end() ? "—" : verdictWord(old->second.lv),
                                  verdictWord(e.lv), e.ms));
    }
    dsl.seen = std::move(next);
  }
  if (lines.empty()) return;
  std::string joined;
  for (const std::string& l : lines)
    joined += (joined.empty() ? "" : "; ") + l;
  app.rec->Note("DRIFT", "📏 de-sync: " + joined);
}

// Lists the logged verdicts. A host replaces each stored ms with the current one from its seats
// where it has one, while the word remains that of the last message.
std::string Timing::desyncNow() {
  const auto who = whoIs();
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    h = app.role == 1 ? app.host : nullptr;
  }
  // Fetched before the log's lock is taken, as are the names above.
  const party::MsById seats = h ? h->SeatsNow() : party::MsById{};
  std::vector<std::pair<std::string, std::string>> rows;  // display name, row
  {
    std::lock_guard lock(dsl.mu);
    if (dsl.seen.empty()) return "no verdicts yet";
    for (const auto& [id, v] : dsl.seen) {
      const auto seat = seats.find(id);
      const int64_t ms = seat != seats.end() ? seat->second : v.ms;
      const std::string name = who(id);
      rows.emplace_back(name, fmt::format("{} {} ({:+d} ms)", name, verdictWord(v.lv), ms));
    }
  }
  // This PC comes first, the others by display name; rows with equal names keep the order of their
  // ids.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    const bool ea = a.first == "this PC", eb = b.first == "this PC";
    if (ea != eb) return ea;
    return a.first < b.first;
  });
  std::string out;
  for (const auto& row : rows)
    out += (out.empty() ? "" : " · ") + row.second;
  if (!h) out += " (each as of its last change of verdict)";
  return out;
}

void Timing::OnDesync(const std::string& text) {
  // The raw text goes on to the page even when it could not be read for the log.
  noteDesync(text);
  app.emit({{"m", "desync"}, {"v", text}});
}

}  // namespace palimbrosa::app
