// The DJ console's two ways into the party: its load puts the off-air deck's song at the head of
// the queue (pinned there while members vote, so every phone copies it ahead), and its handover
// makes the off-air deck's song the party's song at a chosen host moment and place. Every refusal
// answers its word and changes nothing.
#include <algorithm>

#include "party/host.h"
#include "wire/djfx.h"
#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

bool consoleFileItem(const wire::QueueItem& item) {
  return item.IsFileItem() && wire::OkFileId(item.FileId);
}

// The first queued file item of that file; end() when none.
std::vector<wire::QueueItem>::iterator consoleFind(std::vector<wire::QueueItem>& q,
                                                   const std::string& fileId) {
  return std::find_if(q.begin(), q.end(), [&](const wire::QueueItem& queued) {
    return queued.IsFileItem() && queued.FileId == fileId;
  });
}

}  // namespace

wire::QueueItem withSourceOf(const wire::QueueItem& queued, const wire::QueueItem& item) {
  return wire::NewQueueItem(queued.Qid, queued.Source, queued.VideoId,
                            item.Title.empty() ? queued.Title : item.Title, queued.FileId,
                            item.FileSize, item.SrvIp, item.SrvPort, queued.AddedBy, queued.ById,
                            queued.At, queued.Voters);
}

void Host::sortQueueLocked() {
  wire::SortForPlay(queue);
  djcPinLocked();
}

void Host::djcPinLocked() {
  if (djcp.qid.empty()) return;
  // The pin is the host's console's: another member at the deck ends it.
  const std::string dj = djId.Load();
  const auto pinned = std::find_if(queue.begin(), queue.end(),
                                   [&](const wire::QueueItem& q) { return q.Qid == djcp.qid; });
  if ((!dj.empty() && dj != hostId) || pinned == queue.end()) {
    djcp = {};
    return;
  }
  std::rotate(queue.begin(), pinned, pinned + 1);
}

void Host::djcOwnSource(const wire::QueueItem& item) {
  if (!item.Valid()) return;
  for (wire::QueueItem& queued : queue)
    if (queued.IsFileItem() && queued.FileId == item.FileId) queued = withSourceOf(queued, item);
}

ConsoleLoaded Host::DjConsoleLoad(const std::string& name, const wire::QueueItem& item) {
  if (partyOver.load()) return {"", 0, "over"};
  if (const std::string dj = djId.Load(); !dj.empty() && dj != hostId) return {"", 0, "deck"};
  if (!consoleFileItem(item)) return {"", 0, "file"};
  if (const wire::PlaybackState st = State(); st.IsFile() && st.FileId == item.FileId)
    return {"", 0, "live"};
  wire::QueueItem chosen;
  {
    std::lock_guard lock(queueMu);
    djcPinLocked();
    djcOwnSource(item);
    const std::string earlier = djcp.own ? djcp.qid : "";
    bool own = false;
    if (auto found = consoleFind(queue, item.FileId); found != queue.end()) {
      chosen = std::move(*found);
      queue.erase(found);
      own = !earlier.empty() && earlier == chosen.Qid;
    } else {
      if (!item.Valid()) return {"", 0, "file"};
      // The console's earlier addition makes way for this one.
      if (queue.size() - (earlier.empty() ? 0 : 1) >= kConsoleMaxQueue) return {"", 0, "full"};
      ++queueAtSeq;
      chosen = item.WithAddedBy(name).WithOrigin(hostId, queueAtSeq);
      if (chosen.Qid.empty()) chosen.Qid = wire::NewQid();
      own = true;
    }
    if (!earlier.empty() && earlier != chosen.Qid) {
      const auto gone = std::find_if(queue.begin(), queue.end(),
                                     [&](const wire::QueueItem& q) { return q.Qid == earlier; });
      if (gone != queue.end()) queue.erase(gone);
    }
    wire::SortForPlay(queue);
    queue.insert(queue.begin(), chosen);
    djcp = {chosen.Qid, own};
  }
  broadcastQueue();
  const int64_t t = now();
  int64_t from = t;
  {
    std::lock_guard lock(djSet.mu);
    if (djSet.head.qid == chosen.Qid) from = djSet.head.at;
  }
  return {chosen.Qid, std::max<int64_t>(0, from + fileLeadMs(chosen.FileSize) - t), ""};
}

ConsoleLive Host::DjConsoleLive(const wire::QueueItem& item, int64_t posMs, int64_t atHost,
                                bool force, const std::string& style, double beats, double aBpm,
                                double bBpm) {
  if (partyOver.load()) return {0, 0, "over"};
  if (const std::string dj = djId.Load(); !dj.empty() && dj != hostId) return {0, 0, "deck"};
  if (!MixFloorWhy().empty()) return {0, 0, "floor"};
  if (!consoleFileItem(item)) return {0, 0, "file"};
  const int64_t t = now();
  if (atHost < t + kConsoleLeastAheadMs) return {0, 0, "late"};
  if (atHost > t + kConsoleMostAheadMs) return {0, 0, "far"};
  const wire::PlaybackState st = State();
  const bool onAir = st.IsFile() && st.FileId == item.FileId;
  djHead head;
  {
    std::lock_guard lock(djSet.mu);
    head = djSet.head;
  }
  wire::QueueItem chosen;
  bool queued = false;
  {
    std::lock_guard lock(queueMu);
    djcOwnSource(item);
    const auto found = consoleFind(queue, item.FileId);
    queued = found != queue.end();
    if (queued) {
      chosen = *found;
    } else if (onAir) {
      chosen = wire::FileQueueItem(st.FileId, st.FileSize, st.SrvIp, st.SrvPort, st.Title);
    } else {
      chosen = item;
    }
    if (!chosen.Valid()) return {0, 0, "file"};
    // The song on air is on every device already.
    int64_t wait = 0;
    if (!onAir) {
      const bool headSince = found == queue.begin() && queued && head.qid == chosen.Qid;
      const int64_t from = headSince ? head.at : t;
      wait = std::max<int64_t>(0, from + fileLeadMs(chosen.FileSize) - t);
    }
    if (wait > 0 && atHost < t + wait && !force) return {0, wait, "wait"};
    if (queued) {
      queue.erase(found);
      if (chosen.Qid == djcp.qid) djcp = {};
    }
  }
  if (onAir) {
    // The same song from a new place: what the rounds learnt of it holds.
    liveUnlock();
  } else {
    if (MixTransition(style, beats)) {
      djMixRun blend;
      blend.style = style;
      blend.beats = beats;
      blend.aBpm = MixTempo(aBpm);
      blend.bBpm = MixTempo(bBpm);
      blend.barAt = atHost;
      mixXfade(blend, st);
    }
    liveForget();
  }
  endedFlag.store(false);
  int64_t seqNow = 0;
  commitNext([&](const wire::PlaybackState&, int64_t n) -> std::optional<wire::PlaybackState> {
    seqNow = n;
    return wire::FileState(chosen.Title, chosen.FileId, chosen.FileSize, chosen.SrvIp,
                           chosen.SrvPort, true, std::max<int64_t>(0, posMs), atHost, n);
  });
  if (queued) broadcastQueue();
  return {seqNow, 0, ""};
}

}  // namespace palimbrosa::party
