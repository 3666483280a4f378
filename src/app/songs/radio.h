// The radio: when the host's queue runs dry at the end of a video-site song, it queues what the
// site itself would play next (the Mix, else watch-next), skipping what the party has heard and
// what is not one song, and in the last 45 s of a song it finds that follow-up ahead of time.
// Its state is touched on the karaoke work queue only; the search runs on a task of its own and
// reports back through the work queue, where a generation check drops an answer that outlived
// its party.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "app/songs/radiolists.h"
#include "playable/book.h"
#include "playable/probe.h"
#include "wire/playback_state.h"
#include "wire/queue_item.h"

namespace palimbrosa::app {

inline constexpr const char* kAutoDjName = "📻 Auto-DJ";
inline constexpr int64_t kAheadFromMs = 45000;
inline constexpr int64_t kAheadLeastMs = 3001;

// The party facts one radio step starts from, taken at once.
struct radioFacts {
  bool hosting = false;  // this PC hosts a party
  wire::PlaybackState state;
  bool queueEmpty = true;
};

// The host's words to its members for why the music stopped with the radio on, by PC string
// key: the English of that key, which a member PC words again in its person's language and a
// phone shows as it stands. Empty for any other key.
std::string radioSaid(const std::string& key);

// What the radio needs of the application.
struct radioSeams {
  std::function<radioFacts()> facts;
  std::function<bool(int64_t seq, const wire::PlaybackState& ended)> loopNext;  // the DJ's crate
  std::function<bool()> radioOn;
  std::function<bool()> karaokeOn;  // karaoke on, or somebody singing
  std::function<int64_t(const std::string&)> durationMs;
  std::function<void(const std::string&, int64_t)> noteDurationMs;
  std::function<int64_t()> partyNowMs;
  std::function<std::unordered_set<std::string>()> heard;
  std::function<void(std::function<void()>)> post;   // onto the work queue
  std::function<void(std::function<void()>)> spawn;  // a task of its own
  std::function<void(const std::string&)> log;       // the PARTY channel
  // Words for the party, by PC string key: why the music stopped with the radio on.
  std::function<void(const std::string& key)> tell;
  // Adds the item to the host's queue under the radio's name, then asks for the next song.
  std::function<void(wire::QueueItem)> queue;
  std::function<hitList(const std::string& seed)> lister;
  std::function<std::shared_ptr<playable::Probe>()> probe;  // behind the look-up budget
  std::function<std::shared_ptr<playable::Book>()> book;
};

// A follow-up picked by a search.
struct radioChoice {
  Hit hit;
  std::string seed;
  std::string from;
};

struct radioPickResult {
  Hit hit;
  std::string from;
  bool ok = false;
};

// The first playable candidate of the lists: songs of 70 to 720 s, then songs whose length the
// site does not give.
radioPickResult autoDjPick(const std::function<hitList(const std::string&)>& lister,
                           std::shared_ptr<playable::Probe> probe,
                           std::shared_ptr<playable::Book> book, const std::string& seed,
                           const std::unordered_set<std::string>& heard);

// A song of the video site: media, not a music file, its song id an 11-character site id.
bool radioFollows(const wire::PlaybackState& s);

class radioRun : public std::enable_shared_from_this<radioRun> {
 public:
  explicit radioRun(radioSeams seams) : seams_(std::move(seams)) {}

  void maybeAutoDj(bool queueWasEmpty, int64_t seq, const wire::PlaybackState& ended);
  void maybeAutoDjAhead();
  void queueChanged(bool notEmpty);
  // A party reset: searches in flight are dropped when they land.
  void reset();

  bool searching() const { return pick_ != nullptr; }
  const std::optional<radioChoice>& ahead() const { return ahead_; }

 private:
  struct pickRun {
    int64_t gen, queueGen;
    std::string seed;
    bool ahead;
  };
  struct songEnd {
    std::string seed;
    int64_t seq;
  };

  void start(const std::string& seed, std::unordered_set<std::string> heard, bool ahead);
  void landed(const std::shared_ptr<pickRun>& pick, radioPickResult got);
  bool stillSilent(const songEnd& end, const radioFacts& facts);
  void queueHit(const Hit& hit, const radioFacts& facts, const std::string& seed,
                const std::string& from);

  radioSeams seams_;
  int64_t gen_ = 0;
  std::shared_ptr<pickRun> pick_;
  std::optional<songEnd> pending_;
  std::optional<radioChoice> ahead_;
  int64_t aheadSeq_ = -1;
  int64_t queueGen_ = 0;
};

}  // namespace palimbrosa::app
