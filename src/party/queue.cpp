// The party's queue: members and this PC add songs, vote for them, remove them, jump to one or
// skip to the next, and the queue moves on when the current song ends. Every change reaches
// everyone as the "queue" line; every song the queue starts becomes the party's new state.
#include <algorithm>
#include <optional>

#include "jrt/text.h"
#include "party/host.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

constexpr size_t kMaxQueue = 80;
constexpr int kLongTitleUnits = 60;
constexpr int kShortTitleUnits = 57;
constexpr int kSaidUnits = 160;
constexpr int kTitleUnits = 160;

std::optional<wire::QueueItem> takeFirst(std::vector<wire::QueueItem>& queue,
                                         const std::string& qid) {
  auto it = std::find_if(queue.begin(), queue.end(),
                         [&](const wire::QueueItem& item) { return item.Qid == qid; });
  if (it == queue.end()) return std::nullopt;
  wire::QueueItem item = std::move(*it);
  queue.erase(it);
  return item;
}

std::optional<wire::QueueItem> takeHead(std::vector<wire::QueueItem>& queue) {
  if (queue.empty()) return std::nullopt;
  wire::QueueItem head = std::move(queue.front());
  queue.erase(queue.begin());
  return head;
}

}  // namespace

Host::Added Host::QueueAdd(const std::string& adderName, const std::string& adderId,
                           wire::QueueItem item) {
  {
    std::lock_guard lock(queueMu);
    if (queue.size() >= kMaxQueue) return Added::kQueueFull;
  }
  if (!item.Valid()) return Added::kNotPlayable;
  bool playNow = false;
  {
    std::lock_guard lock(queueMu);
    const wire::PlaybackState cur = State();
    playNow = queue.empty() && (!cur.HasMedia() || endedFlag.load() || !cur.Playing);
    // Racing adds all passed the first look; only the append's own look keeps the queue at 80.
    if (!playNow && queue.size() >= kMaxQueue) return Added::kQueueFull;
    ++queueAtSeq;
    item = item.WithAddedBy(adderName).WithOrigin(adderId, queueAtSeq);
    if (!playNow) {
      queue.push_back(item);
      sortQueueLocked();
    }
  }
  // Announced only once the add is sure to stay, and still ahead of the song or the queue.
  announceAdd(item);
  if (playNow) {
    // The queue did not change: no "queue" line.
    playItem(item);
  } else {
    broadcastQueue();
  }
  return Added::kTaken;
}

void Host::announceAdd(const wire::QueueItem& item) {
  const std::string adder = item.AddedBy.empty() ? "Someone" : item.AddedBy;
  std::string title = item.Title.empty() ? "a song" : item.Title;
  // How long the text is on a phone's screen: in UTF-16 units, as the phones count.
  if (jrt::Len(title) > kLongTitleUnits) title = wire::Text(title, kShortTitleUnits) + "…";
  Announce("🎵 " + adder + " added " + title);
}

void Host::Announce(const std::string& text) {
  const std::string said = TellMembers(text);
  if (!said.empty()) listener->OnAnnounce(said);
}

std::string Host::TellMembers(const std::string& text) {
  const std::string said = wire::Name(text, kSaidUnits);
  if (!said.empty()) broadcast(wire::Object{{"type", "said"}, {"text", said}});
  return said;
}

void Host::QueueVote(const std::string& voterId, const std::string& qid) {
  if (voterId.empty() || qid.empty()) return;
  {
    std::lock_guard lock(queueMu);
    auto it = std::find_if(queue.begin(), queue.end(),
                           [&](const wire::QueueItem& item) { return item.Qid == qid; });
    if (it == queue.end()) return;
    auto [voted, changed] = it->WithVoteToggled(voterId);
    if (!changed) return;
    *it = std::move(voted);
    sortQueueLocked();
  }
  broadcastQueue();
}

void Host::QueueRemove(const std::string& qid) {
  {
    std::lock_guard lock(queueMu);
    if (!takeFirst(queue, qid)) return;
  }
  broadcastQueue();
}

void Host::QueueJump(const std::string& qid) {
  if (qid.empty()) return;
  std::optional<wire::QueueItem> item;
  {
    std::lock_guard lock(queueMu);
    item = takeFirst(queue, qid);
  }
  if (!item) return;
  playItem(*item);
  broadcastQueue();
}

void Host::QueueNext() {
  std::optional<wire::QueueItem> head;
  {
    std::lock_guard lock(queueMu);
    head = takeHead(queue);
  }
  if (!head) return;
  playItem(*head);
  broadcastQueue();
}

int Host::QueueSwap(const std::string& from, const std::string& to) {
  if (!wire::OkVideoId(from) || !wire::OkVideoId(to) || from == to) return 0;
  for (const std::string& id : {from, to})
    if (id.starts_with("sc:") || id.starts_with("u:")) return 0;
  int changed = 0;
  {
    std::lock_guard lock(queueMu);
    for (wire::QueueItem& item : queue) {
      if (item.IsFileItem() || item.VideoId != from) continue;
      item = item.WithVideoId(to);
      ++changed;
    }
  }
  if (changed > 0) broadcastQueue();
  return changed;
}

bool Host::QueueHas(const std::string& videoId) const {
  if (videoId.empty()) return false;
  std::lock_guard lock(queueMu);
  return std::any_of(queue.begin(), queue.end(), [&](const wire::QueueItem& item) {
    return !item.IsFileItem() && item.VideoId == videoId;
  });
}

void Host::QueueTitle(const std::string& videoId, const std::string& title) {
  if (!wire::OkVideoId(videoId)) return;
  const std::string guarded = wire::Text(title, kTitleUnits);
  if (guarded.empty()) return;
  {
    std::lock_guard lock(queueMu);
    auto [filled, changed] = wire::FillTitles(queue, videoId, guarded);
    if (!changed) return;
    queue = std::move(filled);
  }
  broadcastQueue();
}

bool Host::NotifyEndedSeq(int64_t seq) {
  return endIf(seq, true);
}

void Host::NotifyEnded() {
  endIf(0, false);
}

bool Host::endIf(int64_t n, bool strict) {
  const wire::PlaybackState cur = State();
  int64_t last = lastEndedSeq.load();
  if (!cur.HasMedia() || cur.Seq == last || endedFlag.load()) return false;
  if (strict && n != cur.Seq) return false;
  // Several reports of one end may race here; only one of them moves on.
  if (!lastEndedSeq.compare_exchange_strong(last, cur.Seq)) return false;
  std::optional<wire::QueueItem> head;
  {
    std::lock_guard lock(queueMu);
    endedFlag.store(true);
    head = takeHead(queue);
  }
  if (head) {
    playItem(*head);
    broadcastQueue();
    return true;
  }
  // Nothing queued: the song stays on screen, paused where it ended, and the mark stays up so
  // that the next add plays at once.
  const int64_t t = now();
  const int64_t pos = cur.Playing ? cur.PosMs + std::max<int64_t>(0, t - cur.AnchorMs) : cur.PosMs;
  commitNext([&](const wire::PlaybackState&, int64_t next) -> std::optional<wire::PlaybackState> {
    wire::PlaybackState paused = cur.Derive(false, pos, t, next);
    if (paused.Source.empty()) paused.Source = "yt";
    return paused;
  });
  return true;
}

void Host::playItem(const wire::QueueItem& item) {
  const int64_t t = now();
  if (item.IsFileItem()) {
    liveForget();
    endedFlag.store(false);
    const int64_t start = fileStartMs(item.FileId);
    const int64_t lead = fileLeadMs(item.FileSize);
    commitNext([&](const wire::PlaybackState&, int64_t n) -> std::optional<wire::PlaybackState> {
      return wire::FileState(item.Title, item.FileId, item.FileSize, item.SrvIp, item.SrvPort, true,
                             start, t + lead, n);
    });
    return;
  }
  // The song's karaoke version may play in its place.
  stageStep([&] {
    if (versionInsteadLocked(item.VideoId, item.Title)) return;
    liveForget();
    endedFlag.store(false);
    commitNext([&](const wire::PlaybackState&, int64_t n) -> std::optional<wire::PlaybackState> {
      const int64_t lead = leadAtLeast(n, 0);
      return wire::YtState(item.VideoId, item.Title, true, 0, t + lead, n);
    });
  });
}

void Host::broadcastQueue() {
  std::vector<wire::QueueItem> q;
  {
    // Copied and sent in one hold, so that racing changes reach every line in the order they
    // were made and a welcome, read under the same hold, is never older than a queue line.
    std::lock_guard lock(queueMu);
    q = queue;
    djSetOnQueue(q);
    broadcast(wire::Object{{"type", "queue"}, {"list", wire::QueueToJSON(q)}});
  }
  listener->OnQueueChanged(q);
}

std::vector<wire::QueueItem> Host::Queue() const {
  std::lock_guard lock(queueMu);
  return queue;
}

}  // namespace palimbrosa::party
