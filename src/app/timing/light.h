// The party's sync light and the de-sync log: the host decides the light from the position
// readings and broadcasts it, members take it from the host; every de-sync message's changed
// verdicts are noted, and a summary goes into the sync pulse. App holds one desyncLog; the
// methods live in light.cpp.
//
// Threads: the light's fields are under App::mu. The log has its own lock, never held together
// with App::mu (the display names are taken under App::mu first).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace palimbrosa::app {

// The host evaluates the light at most this often.
inline constexpr int64_t kLightEveryMs = 3000;
// A member silent for longer than this after the music was due counts against green.
inline constexpr int64_t kSilentAfterMs = 9000;
// The de-sync log remembers at most this many devices.
inline constexpr size_t kMaxDesyncIds = 64;

// One device's verdict in a de-sync message: lv 0 ok, 1 drifting, 2 far out, else no reading.
struct desyncEntry {
  std::string id;
  int64_t ms = 0;
  int lv = -1;
};

// {"v": [entries]} or a bare list of entries; not ok for anything else.
std::pair<std::vector<desyncEntry>, bool> parseDesync(const std::string& text);

// "ok", "drifting", "FAR OUT" or "no reading".
const char* verdictWord(int lv);

struct desyncSeen {
  int64_t ms = 0;
  int lv = -1;
};

struct desyncLog {
  std::mutex mu;
  std::map<std::string, desyncSeen, std::less<>> seen;  // each device's last verdict
};

}  // namespace palimbrosa::app
