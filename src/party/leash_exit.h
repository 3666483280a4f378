// The leash exit's book: a device that keeps stopping short of the same correction, round after
// round, is stepped out of its leash from the desk, once per song at most. The book holds each
// device's run of such refusals and the marks that block a step. One per Host, behind its own
// lock; every operation holds it for its whole work and calls nothing outside the book.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace palimbrosa::party {

// A run needs this many refusals, spanning at least this long; refusals further apart than
// kLeashChainMs do not chain.
inline constexpr size_t kLeashRunMin = 3;
inline constexpr size_t kLeashRunMax = 6;
inline constexpr int64_t kLeashSpanMs = 25000;
inline constexpr int64_t kLeashChainMs = 60000;
// Every refusal at least this large and this close to the run's median.
inline constexpr int64_t kLeashMinSentMs = 20;
inline constexpr int64_t kLeashAgreeMs = 20;
inline constexpr double kLeashMinSure = 0.25;
// A person's hand on a tune blocks a step for this long.
inline constexpr int64_t kLeashHandMs = 60000;
// One step moves a tune this far at most.
inline constexpr int64_t kLeashStepMs = 150;
// The book keeps this many devices at most; past it, devices without a live line go first.
inline constexpr size_t kLeashMaxDevs = 64;

struct leashRefusal {
  int64_t at = 0;
  int64_t sent = 0;
  std::string ref;
};

struct leashDev {
  std::vector<leashRefusal> run;  // oldest first
  bool stepped = false;           // this song's step is spent
  bool moved = false;             // its sound path moved in this song
  int64_t quietTill = 0;          // a person's hand is on its tune until then
};

// What note makes of one answer.
struct leashVerdict {
  bool due = false;
  int count = 0;
  int64_t median = 0;
};

class leashExit {
 public:
  // live(id) says whether a device still has a line; it is asked, under the book's lock, only
  // when the book is full and a new device comes. It must not call back into the book.
  using LiveFn = std::function<bool(const std::string&)>;
  explicit leashExit(LiveFn live = {}) : liveFn(std::move(live)) {}

  leashVerdict note(const std::string& id, const std::string& song, int64_t seq, int64_t now,
                    int64_t sent, int64_t did, double sure, const std::string& ref);
  void spend(const std::string& id);
  void personMoved(const std::string& id, int64_t now);
  void forget(const std::string& id);
  // "its sound moved in this song" or "a person's hand on it" for a known device; else empty.
  std::string stepBlock(const std::string& id, int64_t now);
  void pathMoved(const std::string& id, const std::string& song, int64_t seq);

  // The median of the refusals' corrections; an even count averages the middle two.
  static int64_t medianSent(const std::vector<leashRefusal>& run);

  size_t Size();

 private:
  void songLocked(const std::string& song, int64_t seq);
  leashDev& entryLocked(const std::string& id);

  std::mutex mu;
  std::string song;
  int64_t seq = 0;
  std::map<std::string, leashDev, std::less<>> dev;
  const LiveFn liveFn;
};

}  // namespace palimbrosa::party
