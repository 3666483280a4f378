// The wire's marks on each device: when it went quiet (its own transient, whose readings are
// graded but never moved), when it stalled and why, when it was last seen reporting, and whether
// it is catching up after a stall, which the desk shows and the leash exit respects.
#include <algorithm>

#include "party/host.h"

namespace palimbrosa::party {
namespace {

// A report after a longer gap than this is a device coming back: its first readings are quiet.
constexpr int64_t kSeenGapMs = 9000;
// The song's first reports this long after its start from the top are expected, not a return.
constexpr int64_t kStartGraceMs = 12000;
// Entries seen longer ago than this go once the book is full.
constexpr int64_t kSeenStaleMs = 90000;
// A device reading off within this long of its stall is catching up rather than drifting.
constexpr int64_t kCatchUpMs = 15000;

}  // namespace

std::string songKeyOf(const wire::PlaybackState& st) {
  return st.IsFile() ? "f:" + st.FileId : st.VideoId;
}

wireDev& Host::wireDevLocked(const std::string& id, int64_t t) {
  if (auto it = wb.wdev.find(id); it != wb.wdev.end()) return it->second;
  if (wb.wdev.size() > kMaxWireDevs) {
    std::erase_if(wb.wdev, [&](const auto& e) {
      return !e.second.seen || t - e.second.seenAt > kSeenStaleMs;
    });
  }
  return wb.wdev[id];
}

void Host::quietLocked(wireDev& d, int64_t t, const std::string& why, bool stall) {
  d.quietAt = t;
  d.quietWhy = why;
  if (stall) {
    d.stallAt = t;
    d.stallWhy = why;
  }
}

void Host::noteSeenLocked(const std::string& id, int64_t seqOf, int64_t t) {
  wireDev& d = wireDevLocked(id, t);
  if (d.seen && d.seenSeq == seqOf && t - d.seenAt >= 0 && t - d.seenAt < kSeenGapMs) {
    d.seenAt = t;
    return;
  }
  const wireStart& st = wb.wstart;
  const bool songsFirst =
      st.on && seqOf == st.seq && seqOf != d.seenSeq && t <= st.due + kStartGraceMs;
  // A device that comes back after a gap reads where its player lands, not where it stays.
  if (!songsFirst) quietLocked(d, t, "it reported again", false);
  d.seen = true;
  d.seenAt = t;
  d.seenSeq = seqOf;
}

void Host::wireQuiet(const std::string& id, const std::string& reason, bool stall) {
  if (id.empty()) return;
  const int64_t t = now();
  std::lock_guard lock(wb.posMu);
  quietLocked(wireDevLocked(id, t), t, reason, stall);
}

void Host::wireCuOff(const std::string& id) {
  bool was = false;
  {
    std::lock_guard lock(wb.posMu);
    if (auto it = wb.wdev.find(id); it != wb.wdev.end()) was = std::exchange(it->second.cu, false);
  }
  if (was) refreshDesyncPage();
}

bool Host::CatchingUp(const std::string& id) {
  std::lock_guard lock(wb.posMu);
  const auto it = wb.wdev.find(id);
  return it != wb.wdev.end() && it->second.cu;
}

void Host::wireOnState(const wire::PlaybackState& old, const wire::PlaybackState& next) {
  const bool newSong = next.HasMedia() && songKeyOf(next) != songKeyOf(old);
  bool cleared = false;
  {
    std::lock_guard lock(wb.posMu);
    if (next.Seq != old.Seq) {
      wb.wstart = {};
      if (next.HasMedia() && next.Playing && next.PosMs == 0)
        wb.wstart = wireStart{next.Seq, next.AnchorMs, true};
    }
    if (newSong) {
      for (auto& [id, d] : wb.wdev) {
        cleared = cleared || d.cu;
        d.cu = false;
        d.stallAt = 0;
        d.stallWhy.clear();
      }
    }
  }
  if (cleared) refreshDesyncPage();
}

std::pair<IdSet, std::vector<wireCaught>> Host::wireCatchUp(
    const std::map<std::string, int, std::less<>>* grades, int64_t t) {
  std::map<std::string, int64_t, std::less<>> lastMs;
  if (grades != nullptr) {
    std::lock_guard lock(wb.seatsMu);
    for (const auto& [id, lv] : *grades)
      if (auto s = wb.seats.find(id); s != wb.seats.end()) lastMs[id] = s->second.LastMs;
  }
  IdSet out;
  if (grades != nullptr)
    for (const auto& [id, lv] : *grades)
      if (IsOut(id)) out.insert(id);

  IdSet cu;
  std::vector<wireCaught> caught;
  bool cleared = false;
  {
    std::lock_guard lock(wb.posMu);
    for (auto& [id, d] : wb.wdev) {
      int lv = -1;
      if (grades != nullptr)
        if (const auto g = grades->find(id); g != grades->end()) lv = g->second;
      const bool off = (lv == 1 || lv == 2) && !out.contains(id);
      if (!off) {
        cleared = cleared || d.cu;
        d.cu = false;
        continue;
      }
      if (!d.cu && d.stallAt != 0 && t - d.stallAt >= 0 && t - d.stallAt <= kCatchUpMs) {
        d.cu = true;
        caught.push_back(wireCaught{id, lastMs[id], t - d.stallAt, d.stallWhy});
      }
      if (d.cu) cu.insert(id);
    }
  }
  if (grades == nullptr && cleared) refreshDesyncPage();
  return {std::move(cu), std::move(caught)};
}

void Host::refreshDesyncPage() {
  IdSet cu;
  {
    std::lock_guard lock(wb.posMu);
    for (const auto& [id, d] : wb.wdev)
      if (d.cu) cu.insert(id);
  }
  sendDesync(now(), cu, /*pageOnly=*/true);
}

}  // namespace palimbrosa::party
