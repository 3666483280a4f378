// The songs this PC played lately (recents.json, newest first, for queueing one again) and the
// heard set (every song of the current party), which keeps the radio from following a song with
// one the party has just heard. Fed by every playback state this PC takes, host or member.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "playable/book.h"
#include "wire/karaoke_state.h"
#include "wire/playback_state.h"
#include "wire/queue_item.h"

namespace palimbrosa::app {

inline constexpr size_t kRecentsMax = 24;
inline constexpr size_t kHeardMax = 400;
inline constexpr size_t kRecentsFileMax = 262144;
inline constexpr int kRecentsShown = 5;

// recents.json. load and save may be called from any thread; overlapping saves leave the newest.
class recentsStore {
 public:
  explicit recentsStore(std::string path) : path_(std::move(path)) {}
  std::vector<wire::QueueItem> load() const;
  void save(const std::vector<wire::QueueItem>& list);
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  std::mutex mu_;
  int64_t gen_ = 0;  // the latest save asked for
  std::mutex saveMu_;
  int64_t written_ = 0;  // the latest save that reached the file
};

std::string recentsJSON(const std::vector<wire::QueueItem>& list);
std::vector<wire::QueueItem> recentsFromJSON(std::string_view bytes);
std::optional<wire::QueueItem> recentItem(const std::string& songId, const std::string& title);
bool recentOk(const wire::QueueItem& item);
std::vector<wire::QueueItem> recentsAdd(const std::vector<wire::QueueItem>& list,
                                        const wire::QueueItem& item);
std::vector<wire::QueueItem> dropUnplayable(const std::vector<wire::QueueItem>& list,
                                            playable::Book* book);

// The recent list and the heard set; every call on the karaoke work queue.
class recentSongs {
 public:
  struct seams {
    std::function<std::string()> settingsPath;                     // settings.json, or empty
    std::function<std::string(const std::string&)> rememberedTitle;  // the title memory
    std::function<std::shared_ptr<playable::Book>()> book;
    std::function<wire::KaraokeState()> karaoke;
    std::function<void(const std::string&)> warn;
    std::function<void(const wire::Object&)> emit;  // a page message
  };
  explicit recentSongs(seams s) : seams_(std::move(s)) {}

  void onPlayback(const wire::PlaybackState& s);
  void noteRecent(const wire::PlaybackState& s);
  const std::vector<wire::QueueItem>& recents();
  void setRecents(std::vector<wire::QueueItem> list);
  void emitRecents();
  void onTitle(const std::string& videoId, const std::string& title);
  std::unordered_set<std::string> heardSet();
  // A party reset: the heard set and the last state are forgotten, the list is kept.
  void resetParty();

 private:
  void hear(const std::string& id);

  seams seams_;
  std::vector<wire::QueueItem> recents_;
  bool loaded_ = false;
  std::shared_ptr<recentsStore> store_;
  int64_t lastSeq_ = -1;
  std::string lastKey_;
  std::unordered_set<std::string> heard_;
  std::deque<std::string> heardOrd_;
};

}  // namespace palimbrosa::app
