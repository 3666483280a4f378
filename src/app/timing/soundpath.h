// The sound path: the default output this PC plays through, watched while it is in a party, and
// the records that keep this PC's timing per output and across a singer's turn.
//
// Threads: outRun's fields are under its own mu, which is taken after App::mu, never before it;
// reading, again and probe are atomics. karTurn lives under App::mu.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/settings.h"
#include "audioout/audioout.h"
#include "base/result.h"
#include "livesync/anchor.h"
#include "party/timers.h"

namespace palimbrosa::app {

// The watch reads the output this often while a party runs.
inline std::atomic<int64_t> outEveryMs{3000};
// A member puts its timing back this long after a singer leaves.
inline constexpr int64_t kKarRestoreMs = 3000;
// Route tunes kept in the settings, and the bound on each.
inline constexpr size_t kRouteTunesKept = 16;
inline constexpr int64_t kRouteTuneMaxMs = 900;
// What Bluetooth is assumed to add on an output never measured.
inline constexpr int64_t kBluetoothSeedMs = 220;

using outProbe = std::function<base::Result<audioout::Output>()>;

// Stops one watch: closed once, waking its task at once.
class watchStop {
 public:
  void close();
  // Waits ms or until closed or stop; true when the wait ran out.
  bool wait(int64_t ms, std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;
};

struct outRun {
  std::mutex mu;
  int64_t gen = 0;
  std::shared_ptr<watchStop> stop;
  bool watching = false;
  audioout::Output cur;
  bool known = false;
  // Holds by hand left behind on another output; none while no watch runs.
  std::optional<std::map<std::string, int64_t>> routeHold;
  bool pmTell = false;
  std::string movedKey;
  bool earHeld = false;

  std::atomic<bool> reading{false};
  std::atomic<bool> again{false};
  // The reader in use; none reads the sound server's default output.
  std::atomic<std::shared_ptr<const outProbe>> probe;

  // mu held: closes the running watch and begins the record of next, or of no watch when next
  // is null; a reading still out then lands on an older generation.
  void renewLocked(std::shared_ptr<watchStop> next);
};

// The timing this PC had when a singer came on, put back when the turn is over.
struct karTurn {
  std::optional<livesync::AnchorSnap> snap;
  int64_t nudge = 0;
  int64_t fine = 0;
  std::string path;
  bool pending = false;
  bool deskBack = false;
  int64_t beforeDesk = std::numeric_limits<int64_t>::min();
  std::shared_ptr<party::Timer> timer;
  int64_t gen = 0;
};

// Files ms as the tune of path id: its older entry goes, the newest 16 stay.
void fileRouteTune(std::vector<RouteTune>& list, const std::string& id, int64_t ms);
// The remembered tune of path id.
std::optional<int64_t> routeTuneOf(const std::vector<RouteTune>& list, const std::string& id);

// A short name of a path for the log: the first 8 hex digits of a Windows endpoint's GUID, else
// the first 14 characters; "?" for none.
std::string shortRoute(std::string_view id);
// The output's name for people, else its form factor's name.
std::string endpointLabel(const audioout::Output& o);
// " (Speakers on HDAUDIO)".
std::string outputFactsOf(const audioout::Output& o);

}  // namespace palimbrosa::app
