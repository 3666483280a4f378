// One song waiting in the party's queue: an id song or a music file served by a PC of the party,
// with who added it and who voted for it. The host broadcasts the queue as the "queue" line and
// members send one item in "cmd_queue_add". A value: every change makes a new item.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/value.h"

namespace palimbrosa::wire {

// The most voters an item keeps.
inline constexpr size_t kMaxVoters = 64;
// The largest file size a received item may claim (80 MiB); larger or negative reads as 0.
inline constexpr int64_t kMaxQueueFileSize = 83886080;

struct QueueItem {
  std::string Qid;            // 12 characters from NewQid unless given
  std::string Source = "yt";  // "yt" for an id song, "file" for a music file
  std::string VideoId;
  std::string Title;
  std::string FileId;
  int64_t FileSize = 0;
  std::string SrvIp;
  int32_t SrvPort = 0;
  std::string AddedBy;  // display name of the person who added it
  std::string ById;     // member id of the person who added it
  int64_t At = 0;       // the host's add counter when it entered the queue; never negative
  std::vector<std::string> Voters;

  QueueItem WithAddedBy(std::string name) const;
  // What the host stamps on an item it accepts: who, when, and no votes yet.
  QueueItem WithOrigin(std::string byId, int64_t at) const;
  QueueItem WithTitle(std::string title) const;
  QueueItem WithVideoId(std::string id) const;

  size_t Votes() const { return Voters.size(); }
  // Nobody votes for a song they added.
  bool CanVote(std::string_view id) const { return !id.empty() && id != ById; }
  // Adds the id's vote, or takes it back when it is there. changed is false when the id may not
  // vote or the item already holds 64 voters.
  std::pair<QueueItem, bool> WithVoteToggled(std::string_view id) const;
  bool IsFileItem() const { return Source == "file" && !FileId.empty(); }
  // A file item needs its server; any other item its song id.
  bool Valid() const;

  Object ToJSON() const;

  friend bool operator==(const QueueItem&, const QueueItem&) = default;
};

// An empty qid becomes a fresh one, an empty source "yt", a negative at 0.
QueueItem NewQueueItem(std::string qid, std::string source, std::string videoId, std::string title,
                       std::string fileId, int64_t fileSize, std::string srvIp, int32_t srvPort,
                       std::string addedBy, std::string byId, int64_t at,
                       std::vector<std::string> voters);
QueueItem YtQueueItem(std::string videoId, std::string title);
QueueItem FileQueueItem(std::string fileId, int64_t fileSize, std::string srvIp, int32_t srvPort,
                        std::string title);

List QueueToJSON(const std::vector<QueueItem>& items);
// nullopt only when the object is missing; fields that fail their guards read empty.
std::optional<QueueItem> QueueItemFromJSON(const Object* o);
// The most items a party's queue holds; a received queue keeps no more.
inline constexpr size_t kMaxQueueItems = 80;

// The items of a received list in order, the first kMaxQueueItems at most; elements that are not
// objects are skipped, and a missing list gives none.
std::vector<QueueItem> QueueFromJSON(const List* list);

// Gives a title that arrived late to every id-song item of that id still without one. The
// input is never changed; changed says whether the returned list differs.
std::pair<std::vector<QueueItem>, bool> FillTitles(const std::vector<QueueItem>& items,
                                                   std::string_view videoId,
                                                   std::string_view title);

// Orders a queue for playing, in place: more votes first, then earlier adds; ties keep order.
void SortForPlay(std::vector<QueueItem>& items);

// A fresh queue id: 12 lower-case letters and digits from the cryptographic random source.
std::string NewQid();

namespace detail {
// NewQid over a given byte source (it fills the buffer and says whether it could).
std::string QidFrom(const std::function<bool(unsigned char*, size_t)>& random);
}  // namespace detail

}  // namespace palimbrosa::wire
