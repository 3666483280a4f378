// The DJ set's effects, mixes on the beat and beat jumps as this PC's page asks for them ("djFx",
// "djMix", "djJump"), and what the party publishes of them back to the page ("djfx", "djfxAll",
// "djMix"). A member holding the deck plays its own effects at once and watches whether its host
// passes them on; a host that does not is found out by the relay probe below, and the page is
// told to play them on this PC only ("djfxLocal").
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace palimbrosa::party {
class Client;
class Timer;
}  // namespace palimbrosa::party

namespace palimbrosa::app {

// How long an own effect may take to come back from the host before the host counts as one
// that does not pass effects on.
inline constexpr int64_t kDjFxProbeMs = 1500;

// The effects-relay probe of one party line.
struct djFxRelay {
  std::mutex mu;
  std::shared_ptr<party::Client> c;  // the line the probe is about; another line resets it
  int state = 0;                     // 0 not known yet, 1 the host relays, -1 it does not
  std::shared_ptr<party::Timer> t;   // the armed probe
};

}  // namespace palimbrosa::app
