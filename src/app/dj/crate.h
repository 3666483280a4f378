// The crate: this PC's own music files that it can put into the party, with what the page
// measured of each, and the DJ options, kept together in crate.json in the data folder. Here are
// its records, the file's reading and writing, and the state the DJ facet keeps for the crate and
// for the copies of party files (djRun).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/seams.h"
#include "base/result.h"
#include "filesrv/cache.h"
#include "filesrv/server.h"

namespace palimbrosa::app {

// The most tracks the crate holds (the "max" the page is told).
inline constexpr size_t kCrateMax = 300;
// Titles and artists as crate.json keeps them, in UTF-16 units.
inline constexpr int kCrateTitleMax = 120;
inline constexpr int kCrateArtistMax = 80;
// A measured length must lie within 1 ms .. six hours.
inline constexpr int64_t kSongLenMaxMs = 21600000;
// The most measures of files outside the crate that are kept.
inline constexpr size_t kGridsMax = 32;
// The host name under which the window serves the media folder to the page.
inline constexpr std::string_view kMediaHost = "media.palimbrosa.invalid";

// The copies of party files that run at once: the song that plays and the queue's next two.
// A host names the ids and the addresses, so it could otherwise make this PC dial without end.
inline constexpr size_t kDjCopiesAtOnce = 3;
// The failed copies remembered in one party, of each kind; the oldest is forgotten first (it
// may then be tried once more).
inline constexpr size_t kDjFailuresKept = 64;
// How soon the song that plays asks again for a copy when kDjCopiesAtOnce were running.
inline constexpr int64_t kDjCopyWaitMs = 1000;

// The media folder's cap; tests lower it to see the trimming at work.
inline std::atomic<int64_t> djCacheCapBytes{1610612736};
// The wall-clock time in Unix milliseconds, stamped on a track when it is added.
extern seam<std::function<int64_t()>> djWallMs;
// The address to share from; the empty text (the default) lets the party's network decide.
inline seam<std::function<std::string()>>& djShareAddr = shareAddrSeam;
// The address to share from among the candidates, best first: the first the copies take (a
// loopback or link-local party line gives way to the next), else the first one there is, for
// the refusal to name.
std::string djShareAddrOf(const std::vector<std::string>& candidates);

// One crate track, an element of crate.json's "tracks". Zero measures are "not measured".
struct djTrack {
  std::string Id;  // the file id: the content id of the file's bytes
  std::string Title;
  std::string Artist;
  std::string Ext;  // the kind: the file's extension in the media folder
  int64_t Size = 0;
  int64_t DurMs = 0;
  double Bpm = 0;  // rounded to 0.1
  int64_t FirstMs = 0;
  int64_t LastMs = 0;
  int64_t Added = 0;  // Unix ms
  bool Grid = false;
  int64_t BeatMs = 0;
  double BeatPer = 0;  // ms per beat, rounded to 0.001
  bool KeyOk = false;
  int Key = 0;  // 0..11 major C..B, 12..23 minor C..B, -1 no key heard
  double KeyConf = 0;

  friend bool operator==(const djTrack&, const djTrack&) = default;
};

// The DJ options. An XStyle or XBeats outside the allowed values stays stored and reads as
// "fade" and 8 wherever a valid one is needed.
struct djOpts {
  bool Shuffle = false;
  bool Loop = false;
  bool Skip = false;
  bool AutoMix = false;
  std::string XStyle;
  int64_t XBeats = 0;

  friend bool operator==(const djOpts&, const djOpts&) = default;
};

// The style and the length as they are used.
std::string styleOrFade(const std::string& style);
int64_t beatsOrEight(int64_t beats);

// The whole of crate.json.
struct djFile {
  djOpts Opts;
  std::vector<djTrack> Tracks;
};

// crate.json's text: compact JSON, keys in the records' order, zero values left out.
std::string encodeCrate(const djFile& f);
// The file as it was written, or why it does not read as one.
base::Result<djFile> decodeCrate(std::string_view text);

// The measures of a party file outside the crate, as the page measured them (never stored).
struct djGrid {
  int64_t durMs = 0;
  int64_t firstMs = 0;
  int64_t lastMs = 0;
  double bpm = 0;
  bool grid = false;
  int64_t beatMs = 0;
  double beatPer = 0;
  bool keyOk = false;
  int key = 0;
  double keyConf = 0;
};

// The data folder joined with "media", made with its parents (owner only) when missing.
std::string MediaDir(const std::string& dataDir);

// A context of copies: ended once its source is stopped. The party's is joined to the main one,
// so ending the main context ends it too.
struct djContext {
  std::stop_source src;
  std::optional<std::stop_callback<std::function<void()>>> link;
  bool ended() const { return src.stop_requested(); }
};

// The crate's state and the copies' bookkeeping. Everything is under mu but addMu and the file
// server's lifecycle (srvMu). Lock order: addMu, then mu; srvMu is never held with mu.
struct djRun {
  std::mutex mu;
  bool inited = false;
  std::string dir;  // the data folder, where crate.json lives
  std::unique_ptr<filesrv::Cache> cache;
  std::vector<djTrack> crate;
  djOpts opts;
  std::map<std::string, djGrid> grids;
  std::deque<std::string> gridOrd;  // the ids of grids in order of first entry
  std::string rowsText;             // the page's rows of the crate, while rowsFresh
  bool rowsFresh = false;

  // ---- the copies of party files ----
  std::set<std::string> fetching;           // ids whose copy runs now (at most kDjCopiesAtOnce)
  std::map<std::string, int64_t> failedAt;  // id: now() of its last failure worth a retry
  std::set<std::string> permFail;           // ids that failed for good in this party
  std::deque<std::string> permOrder;        // permFail's ids, oldest first
  std::set<std::string> retrying;           // ids with a retry pending
  std::stop_source ctx;                     // the main context, ended when the App stops
  std::shared_ptr<djContext> pctx;          // the party's, replaced at every leaving
  int64_t endedSeq = -1;                    // the last song skip the silence ended
  bool prefetch = false;                    // the queue's copy task runs

  std::mutex addMu;  // one batch of adds at a time

  // The file server's lifecycle: a share starts the current server under it, and a leaving
  // puts a fresh server in place under it, so a share after a leaving always ends listening.
  std::mutex srvMu;
  std::shared_ptr<filesrv::Server> srv;  // under srvMu

  // mu held: the first crate entry with this id (crate.json keeps duplicates), or null.
  djTrack* trackLocked(const std::string& id) {
    for (djTrack& t : crate)
      if (t.Id == id) return &t;
    return nullptr;
  }

  // A copy of the options.
  djOpts optsNow() {
    std::lock_guard lock(mu);
    return opts;
  }
};

}  // namespace palimbrosa::app
