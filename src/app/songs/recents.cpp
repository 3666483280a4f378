/*
 * Remembers what was played: a short list of songs, newest first, kept in a file beside the
 * settings, and the set of ids heard in the current party. A playback state is first checked for
 * being a new play, then traced to the song behind a karaoke version, and then put at the head of
 * the list, which is saved and sent to the page in one step. The list is read from its file at
 * first use. The radio gets both memories merged, and a party reset clears only the party's own.
 */
#include "app/songs/recents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "jrt/text.h"
#include "wire/codec.h"
#include "wire/guard.h"
#include "wire/songid.h"

namespace palimbrosa::app {

namespace {

using wire::QueueItem;

// Indented by one blank per level, as the file was always written.
void indented(std::string& out, const wire::Value& v, int level) {
  const std::string pad(static_cast<size_t>(level) + 1, ' ');
  auto close = [&](char c) {
    out += '\n';
    out.append(static_cast<size_t>(level), ' ');
    out += c;
  };
  // Empty objects and lists fall through to the plain encoder and stay on one line.
  if (const wire::Object* o = v.ifObject(); o && !o->empty()) {
    out += '{';
    bool firstKey = true;
    for (const auto& [k, item] : *o) {
      out += firstKey ? "\n" : ",\n";
      firstKey = false;
      out += pad + wire::Quote(k) + ": ";
      indented(out, item, level + 1);
    }
    close('}');
  } else if (const wire::List* l = v.ifList(); l && !l->empty()) {
    out += '[';
    for (size_t i = 0; i < l->size(); i++) {
      out += i == 0 ? "\n" : ",\n";
      out += pad;
      indented(out, (*l)[i], level + 1);
    }
    close(']');
  } else {
    out += wire::EncodeValue(v).value_or("null");
  }
}

// A title that only repeats the id tells nothing, so callers store it as empty, which lets
// emitRecents look up a remembered one.
bool blankOrId(const std::string& title, const std::string& id) {
  const std::string_view t = jrt::Trim(title);
  return t.empty() || t == id;
}

bool sameSong(const QueueItem& a, const QueueItem& b) {
  if (a.IsFileItem() || b.IsFileItem())
    return a.IsFileItem() && b.IsFileItem() && a.FileId == b.FileId;
  return a.VideoId == b.VideoId;
}

// The prefix keeps a file and a video with the same id apart.
std::string playKey(const wire::PlaybackState& s) {
  return s.IsFile() ? "f:" + s.FileId : "y:" + s.VideoId;
}

}  // namespace

std::vector<QueueItem> recentsStore::load() const {
  if (path_.empty()) return {};
  FILE* f = std::fopen(path_.c_str(), "rb");
  if (!f) return {};
  // One byte more than the cap is asked for, so a file that is too large shows itself by filling
  // it.
  std::string bytes(kRecentsFileMax + 1, '\0');
  const size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  // A file past the cap is not ours to trust; the list starts empty.
  if (failed || n > kRecentsFileMax) return {};
  bytes.resize(n);
  return recentsFromJSON(bytes);
}

// Calls may overlap. Each draws a number first and then waits its turn to write: if save 5 gets
// there before save 4, save 4 sees written_ at 5 and leaves the newer list alone. The bytes go to
// a side file that is renamed over the old one, so a failed write leaves the old list in place.
void recentsStore::save(const std::vector<QueueItem>& list) {
  if (path_.empty()) return;
  const std::string bytes = recentsJSON(list);
  int64_t n;
  {
    // A lock of its own, so drawing a number does not wait for a write in progress.
    std::lock_guard lock(mu_);
    n = ++gen_;
  }
  std::lock_guard lock(saveMu_);
  if (written_ >= n) return;  // a newer list already reached the file
  const std::string tmp = path_ + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);  // a leftover .tmp may carry wider bits
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  // A write error may surface only at close, so its result counts as well.
  const bool closed = ::close(fd) == 0;
  if (done != bytes.size() || !closed) {
    ::unlink(tmp.c_str());
    return;
  }
  // written_ moves only on success, so after a failed rename an older save still waiting may write
  // its list.
  if (::rename(tmp.c_str(), path_.c_str()) == 0) written_ = n;
}

std::string recentsJSON(const std::vector<QueueItem>& list) {
  wire::List items;
  for (size_t i = 0; i < list.size() && i < kRecentsMax; i++)
    if (recentOk(list[i])) items.emplace_back(list[i].ToJSON());
  std::string out;
  indented(out, wire::Value(std::move(items)), 0);
  return out;
}

// Bytes that are no JSON array give an empty list, and a bad entry costs only itself. Of two
// entries for the same song the first, newer one stays.
std::vector<QueueItem> recentsFromJSON(std::string_view bytes) {
  std::vector<QueueItem> out;
  auto list = wire::DecodeArray(bytes);
  if (!list.ok()) return out;
  for (const wire::Value& v : *list) {
    if (out.size() >= kRecentsMax) break;
    auto item = wire::QueueItemFromJSON(v.ifObject());
    if (!item || !recentOk(*item)) continue;
    bool kept = false;
    for (const QueueItem& k : out)
      kept = kept || sameSong(k, *item);
    if (kept) continue;
    // Built anew from id and title, so any other field in the file is left behind.
    if (auto fresh = recentItem(item->VideoId, item->Title)) out.push_back(std::move(*fresh));
  }
  return out;
}

std::optional<QueueItem> recentItem(const std::string& songId, const std::string& title) {
  if (!wire::OkVideoId(songId)) return std::nullopt;
  std::string t = wire::Text(title, 160);
  if (blankOrId(t, songId)) t.clear();
  return wire::YtQueueItem(songId, std::move(t));
}

bool recentOk(const QueueItem& item) {
  return item.Source != "file" && wire::OkVideoId(item.VideoId);
}

// A song played again moves to the front instead of appearing twice: B added to A, B, C gives B,
// A, C. An item that may not be listed leaves the list as it was, cut to the cap.
std::vector<QueueItem> recentsAdd(const std::vector<QueueItem>& list, const QueueItem& item) {
  std::vector<QueueItem> out;
  if (!recentOk(item)) {
    out.assign(list.begin(), list.begin() + static_cast<long>(std::min(list.size(), kRecentsMax)));
    return out;
  }
  out.push_back(item);
  for (const QueueItem& old : list) {
    if (out.size() >= kRecentsMax) break;
    if (recentOk(old) && !sameSong(old, item)) out.push_back(old);
  }
  return out;
}

std::vector<QueueItem> dropUnplayable(const std::vector<QueueItem>& list, playable::Book* book) {
  if (!book) return list;
  std::vector<QueueItem> out;
  for (const QueueItem& item : list) {
    // The Book judges the video site's songs only; audio-site tracks and films stay.
    if (!wire::NonYtId(item.VideoId) && book->Bad(item.VideoId)) continue;
    out.push_back(item);
  }
  return out;
}

// States with the Seq already seen are ignored. Under a new Seq, the same song counts again only
// when it plays from 0, so a change in mid-song is not taken for another play.
void recentSongs::onPlayback(const wire::PlaybackState& s) {
  if (s.VideoId.empty() && s.FileId.empty()) return;
  if (s.Seq == lastSeq_) return;
  lastSeq_ = s.Seq;
  const std::string key = playKey(s);
  const bool afresh = s.PosMs == 0 && s.Playing;
  const bool changed = key != lastKey_;
  lastKey_ = key;
  if (changed || afresh) noteRecent(s);
}

void recentSongs::noteRecent(const wire::PlaybackState& s) {
  if (s.IsFile()) return;
  std::string songId = s.KaraokeOf.empty() ? s.VideoId : s.KaraokeOf;
  std::string title = s.Title.empty() ? seams_.rememberedTitle(songId) : s.Title;
  // The state may lack the link to the song, so the karaoke state is asked whether this id is a
  // version of one.
  if (s.KaraokeOf.empty()) {
    const wire::KaraokeState k = seams_.karaoke();
    if (!songId.empty() && songId == k.VersionId && !k.VersionOf.empty()) {
      seams_.warn("🎤 the state named the karaoke version " + songId +
                  " with no song beside it; remembered as its song " + k.VersionOf);
      songId = k.VersionOf;
      // Without a remembered title the version's own title stays.
      if (std::string remembered = seams_.rememberedTitle(songId); !remembered.empty())
        title = remembered;
    }
  }
  if (blankOrId(title, songId)) title.clear();
  // Both ids are marked as heard, so neither the song nor its karaoke version comes back through
  // the radio.
  hear(songId);
  hear(s.VideoId);
  if (auto item = recentItem(songId, title)) {
    const std::shared_ptr<playable::Book> book = seams_.book ? seams_.book() : nullptr;
    setRecents(dropUnplayable(recentsAdd(recents(), *item), book.get()));
  }
}

// heard_ answers look-ups and heardOrd_ holds the same ids by age, so the two must change
// together. Past kHeardMax the oldest id is forgotten; hearing an id again does not renew its
// place.
void recentSongs::hear(const std::string& id) {
  if (id.empty() || !heard_.insert(id).second) return;
  heardOrd_.push_back(id);
  while (heardOrd_.size() > kHeardMax) {
    heard_.erase(heardOrd_.front());
    heardOrd_.pop_front();
  }
}

const std::vector<QueueItem>& recentSongs::recents() {
  if (!loaded_) {
    // Set before the read, so the file is tried once only. With no settings path there is no
    // store, and the list lives in memory alone.
    loaded_ = true;
    if (!store_) {
      const std::string settings = seams_.settingsPath ? seams_.settingsPath() : "";
      if (!settings.empty())
        store_ = std::make_shared<recentsStore>(
            (std::filesystem::path(settings).parent_path() / "recents.json").string());
    }
    if (store_) recents_ = store_->load();
  }
  return recents_;
}

void recentSongs::setRecents(std::vector<QueueItem> list) {
  // Called for its first-use work: it makes the store that the save needs, and without it a later
  // first read would overwrite the new list with the file's.
  recents();
  recents_ = std::move(list);
  if (store_) store_->save(recents_);
  emitRecents();
}

void recentSongs::emitRecents() {
  wire::List rows;
  for (const QueueItem& item : recents()) {
    const std::string title =
        item.Title.empty() ? seams_.rememberedTitle(item.VideoId) : item.Title;
    rows.emplace_back(wire::Object{{"videoId", item.VideoId}, {"title", title}});
  }
  seams_.emit(wire::Object{{"m", "recents"}, {"list", std::move(rows)}, {"shown", kRecentsShown}});
}

void recentSongs::onTitle(const std::string& videoId, const std::string& title) {
  auto [filled, changed] = wire::FillTitles(recents(), videoId, title);
  // Saves and sends only when a title was really filled in.
  if (changed) setRecents(std::move(filled));
}

// Returns a copy, so a search on another task can hold it while the sets here change.
std::unordered_set<std::string> recentSongs::heardSet() {
  std::unordered_set<std::string> out(heard_.size() + kRecentsMax);
  out.insert(heard_.begin(), heard_.end());
  for (const QueueItem& item : recents())
    out.insert(item.VideoId);
  return out;
}

// The list of recent songs stays. With the last Seq and key gone, the next party's first song
// counts even if it repeats both.
void recentSongs::resetParty() {
  lastSeq_ = -1;
  lastKey_.clear();
  heard_.clear();
  heardOrd_.clear();
}

}  // namespace palimbrosa::app
