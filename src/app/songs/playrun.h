// The play state of songs that will not play: the Book, the vetting of queued songs, the
// players' reports, the rescue's maps, the look-up budget shared with the radio, the film run.
// Every field is touched only on the karaoke work queue (App::karQ); the look-up budget, the
// Book and the probe are also shared by shared_ptr with the look-up tasks, which post their
// answers back and check the generation first, so an answer after the party ended changes
// nothing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/cell.h"
#include "party/client.h"
#include "party/host.h"
#include "party/timers.h"
#include "playable/book.h"
#include "playable/probe.h"
#include "wire/playback_state.h"
#include "wire/queue_item.h"

namespace palimbrosa::app {

// The party facts one step of the work queue starts from, taken at once under the app's lock.
struct karSnapshot {
  int role = 0;  // 0 none, 1 host, 2 member
  std::shared_ptr<party::Host> host;
  std::shared_ptr<party::Client> client;
  std::string myId;
  std::string myName;
  std::string hostIp;
  bool isDeck = false;
  int memberCount = 0;
  wire::PlaybackState state;
  std::vector<wire::QueueItem> queue;
  bool inParty = false;
};

// The budget of rescue and radio look-ups: 24 tokens, two more a second. Lives as long as the
// application; any task.
class lookBudget {
 public:
  static constexpr double kMax = 24;
  explicit lookBudget(std::function<int64_t()> now) : now_(std::move(now)) {}
  // True when a token was taken.
  bool take();

 private:
  std::mutex mu;
  double tokens = kMax;
  int64_t at = 0;  // time of the last take; 0 never
  std::function<int64_t()> now_;
};

// The application's probe behind the look-up budget: no token, no probe (verdict unknown).
class budgetedProbe : public playable::Probe {
 public:
  budgetedProbe(std::shared_ptr<playable::Probe> inner, std::shared_ptr<lookBudget> budget)
      : inner_(std::move(inner)), budget_(std::move(budget)) {}
  int Check(const std::string& id) override;

 private:
  std::shared_ptr<playable::Probe> inner_;
  std::shared_ptr<lookBudget> budget_;
};

// The probe that vetting and look-ups use; nullptr means the oEmbed probe. Tests set their own.
extern base::Cell<std::shared_ptr<playable::Probe>> playProbe;
std::shared_ptr<playable::Probe> appProbe();

// Open-film start tracking on the host.
struct filmRun {
  int64_t failSeq = -1;
  std::string failId;
  int64_t playedSeq = -1;
  std::string playedId;
  std::shared_ptr<party::Timer> timer;  // the host's 10 s watchdog
  void reset();
};

struct playRun {
  playRun() { reset(); }

  std::shared_ptr<playable::Book> book;
  std::set<std::string> vetting;
  std::set<std::string> replacing;
  std::map<std::string, std::string> altOf;
  std::map<std::string, int> rescuesBySong;
  std::map<std::string, std::vector<std::string>> versionRanked;
  std::map<std::string, std::string> versionTitles;
  std::map<std::string, std::set<std::string>> triedBySong;
  std::map<std::string, int64_t> noAltUntil;
  std::string rescuedFor;
  std::set<std::string> reporters;
  int64_t reportsForSeq = -1;
  bool hostOwnFailed = false;
  int64_t sentRefusal = -1;
  int64_t sentUnstarted = -1;
  std::shared_ptr<party::Timer> recheck;
  std::map<std::string, int64_t> unknownUntil;
  double vetTokens = 8;
  int64_t vetTokensAt = 0;
  std::shared_ptr<lookBudget> lookBudget_;
  std::array<int, 5> myPending{};
  int64_t myReactAt = 0, myWinAt = 0;
  int myWinCount = 0;
  int reactsThisSong = 0;
  std::shared_ptr<void> stageMic;  // the karaoke voice sender at the song's start, once one exists
  int64_t stageVoice0 = 0, stageProofs0 = 0;
  int64_t applaudedSeq = -1;
  filmRun film;
  // Raised by every reset: answers of tasks begun before it are dropped.
  int64_t gen = 0;

  void reset();
};

// What plays: "f:" + file id for a music file, else "y:" + the video id that plays (a karaoke
// version too); empty without media.
std::string trackKey(const wire::PlaybackState& s);
// Whose lyrics: as trackKey, but "y:" + the song a karaoke version stands for.
std::string songKey(const wire::PlaybackState& s);
// A song of the video site: media, not a music file, an id that is neither an audio-site track
// nor a film.
bool isPartyYouTube(const wire::PlaybackState& s);
// Words for a Book verdict in log lines.
const char* verdictWords(int verdict);
// The phrase of key in the language lang, English when lang has none, empty for an unknown key.
std::string hostPhrase(const std::string& key, const std::string& lang);

}  // namespace palimbrosa::app
