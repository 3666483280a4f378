/*
 * Makes, alters, orders and converts queued songs. The factories and the JSON reader both end in
 * NewQueueItem, so the defaults and the fresh id are decided in one place, while a With method
 * copies the whole item and keeps its id. QueueItemFromJSON runs received fields through readers
 * and guards but does not ask Valid, so a caller that needs a complete item must ask it.
 */
#include "wire/queue_item.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "wire/codec.h"
#include "wire/guard.h"
#include "wire/playback_state.h"

namespace palimbrosa::wire {
namespace {

// getrandom may return fewer bytes than asked, so the loop asks for the rest from where the last
// call stopped. A call interrupted by a signal (EINTR) is retried; any other error gives false,
// and buf may then be partly filled.
bool fillFromKernel(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

namespace detail {

// Each byte that passes picks a character by its remainder: 37 gives 1, so 'b', and 251 gives 35,
// so '9'. When too many of the 32 bytes are skipped to fill 12 places, the loop draws again. If
// the source fails, the fixed twelve zeros come back, even when some characters were already
// picked.
std::string QidFrom(const std::function<bool(unsigned char*, size_t)>& random) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr size_t kLen = 12;
  std::string qid;
  std::array<unsigned char, 32> bytes{};
  while (qid.size() < kLen) {
    if (!random(bytes.data(), bytes.size())) return "000000000000";
    for (unsigned char b : bytes) {
      // 252 is 7 x 36: skipping the bytes above it keeps every character equally likely.
      if (b >= 252) continue;
      qid.push_back(kAlphabet[b % kAlphabet.size()]);
      if (qid.size() == kLen) break;
    }
  }
  return qid;
}

}  // namespace detail

std::string NewQid() {
  return detail::QidFrom(fillFromKernel);
}

QueueItem NewQueueItem(std::string qid, std::string source, std::string videoId, std::string title,
                       std::string fileId, int64_t fileSize, std::string srvIp, int32_t srvPort,
                       std::string addedBy, std::string byId, int64_t at,
                       std::vector<std::string> voters) {
  QueueItem q;
  q.Qid = qid.empty() ? NewQid() : std::move(qid);
  q.Source = source.empty() ? "yt" : std::move(source);
  q.VideoId = std::move(videoId);
  q.Title = std::move(title);
  q.FileId = std::move(fileId);
  q.FileSize = fileSize;
  q.SrvIp = std::move(srvIp);
  q.SrvPort = srvPort;
  q.AddedBy = std::move(addedBy);
  q.ById = std::move(byId);
  q.At = at < 0 ? 0 : at;
  q.Voters = std::move(voters);
  return q;
}

QueueItem YtQueueItem(std::string videoId, std::string title) {
  return NewQueueItem("", "yt", std::move(videoId), std::move(title), "", 0, "", 0, "", "", 0, {});
}

QueueItem FileQueueItem(std::string fileId, int64_t fileSize, std::string srvIp, int32_t srvPort,
                        std::string title) {
  return NewQueueItem("", "file", "", std::move(title), std::move(fileId), fileSize,
                      std::move(srvIp), srvPort, "", "", 0, {});
}

QueueItem QueueItem::WithAddedBy(std::string name) const {
  QueueItem q = *this;
  q.AddedBy = std::move(name);
  return q;
}

QueueItem QueueItem::WithOrigin(std::string byId, int64_t at) const {
  QueueItem q = *this;
  q.ById = std::move(byId);
  q.At = at < 0 ? 0 : at;
  // CanVote checks an id against ById, so voters gathered under another adder could include the
  // new one.
  q.Voters.clear();
  return q;
}

QueueItem QueueItem::WithTitle(std::string title) const {
  QueueItem q = *this;
  q.Title = std::move(title);
  return q;
}

QueueItem QueueItem::WithVideoId(std::string id) const {
  QueueItem q = *this;
  q.VideoId = std::move(id);
  return q;
}

std::pair<QueueItem, bool> QueueItem::WithVoteToggled(std::string_view id) const {
  if (!CanVote(id)) return {*this, false};
  std::vector<std::string> voters;
  voters.reserve(Voters.size() + 1);
  bool found = false;
  for (const std::string& v : Voters) {
    if (!found && v == id) {
      found = true;
      continue;
    }
    voters.push_back(v);
  }
  if (!found) {
    // The limit matters only when an id is to be added: at 64 voters a present id can still be
    // taken back, leaving 63, while a new one is refused.
    if (voters.size() >= kMaxVoters) return {*this, false};
    voters.emplace_back(id);
  }
  QueueItem q = *this;
  q.Voters = std::move(voters);
  return {std::move(q), true};
}

bool QueueItem::Valid() const {
  // An item with source "file" but no FileId is not a file item, so it is judged by its VideoId.
  if (IsFileItem()) return !SrvIp.empty() && SrvPort > 0;
  return !VideoId.empty();
}

Object QueueItem::ToJSON() const {
  List voters(Voters.begin(), Voters.end());
  return Object{
      {"qid", Qid},
      {"source", Source},
      {"videoId", nullable(VideoId)},
      {"title", Title},
      {"fileId", nullable(FileId)},
      {"fileSize", FileSize},
      {"srvIp", nullable(SrvIp)},
      {"srvPort", SrvPort},
      {"addedBy", AddedBy},
      {"by", ById},
      {"at", At},
      {"voters", std::move(voters)},
  };
}

List QueueToJSON(const std::vector<QueueItem>& items) {
  List list;
  list.reserve(items.size());
  for (const QueueItem& q : items)
    list.emplace_back(q.ToJSON());
  return list;
}

std::optional<QueueItem> QueueItemFromJSON(const Object* o) {
  if (o == nullptr) return std::nullopt;
  int64_t fileSize = OptInt64(o, "fileSize", 0);
  if (fileSize < 0 || fileSize > kMaxQueueFileSize) fileSize = 0;
  std::vector<std::string> voters;
  if (const List* list = OptArray(o, "voters")) {
    // The limit counts kept voters, not entries read, so empty or repeated ones take no place.
    // Repeats are dropped because WithVoteToggled removes just one match: a doubled voter would
    // still count after taking the vote back.
    for (size_t i = 0; i < list->size() && voters.size() < kMaxVoters; ++i) {
      std::string v = Text(ArrString(*list, static_cast<int64_t>(i), ""), 64);
      if (v.empty() || std::find(voters.begin(), voters.end(), v) != voters.end()) continue;
      voters.push_back(std::move(v));
    }
  }
  return NewQueueItem(Text(OptString(o, "qid", ""), 40), OptString(o, "source", ""),
                      guardedString(o, "videoId", OkVideoId), Text(OptString(o, "title", ""), 160),
                      guardedString(o, "fileId", OkFileId), fileSize,
                      guardedString(o, "srvIp", PrivateIp), OptInt(o, "srvPort", 0),
                      Text(OptString(o, "addedBy", ""), 24), Text(OptString(o, "by", ""), 64),
                      OptInt64(o, "at", 0), std::move(voters));
}

std::vector<QueueItem> QueueFromJSON(const List* list) {
  std::vector<QueueItem> items;
  if (list == nullptr) return items;
  for (const Value& v : *list) {
    // Counts kept items, so skipped elements do not use up the limit.
    if (items.size() >= kMaxQueueItems) break;
    if (std::optional<QueueItem> q = QueueItemFromJSON(v.ifObject())) items.push_back(*q);
  }
  return items;
}

std::pair<std::vector<QueueItem>, bool> FillTitles(const std::vector<QueueItem>& items,
                                                   std::string_view videoId,
                                                   std::string_view title) {
  // An empty title has to stop here: it would match untitled items and report a change though
  // nothing differed.
  if (items.empty() || videoId.empty() || title.empty()) return {items, false};
  std::vector<QueueItem> out = items;
  bool changed = false;
  for (QueueItem& q : out) {
    if (q.IsFileItem() || !q.Title.empty() || q.VideoId != videoId) continue;
    q = q.WithTitle(std::string(title));
    changed = true;
  }
  return {std::move(out), changed};
}

void SortForPlay(std::vector<QueueItem>& items) {
  // For example, items with (votes, At) of (2, 9), (0, 1), (2, 4) become (2, 4), (2, 9), (0, 1).
  // Items straight from YtQueueItem or FileQueueItem share At 0, so only a stable sort keeps their
  // order.
  std::stable_sort(items.begin(), items.end(), [](const QueueItem& a, const QueueItem& b) {
    if (a.Votes() != b.Votes()) return a.Votes() > b.Votes();
    return a.At < b.At;
  });
}

}  // namespace palimbrosa::wire
