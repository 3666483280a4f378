// Keeping the PC (and its screen) awake during a party, and what is known of its power. On Linux
// staying awake is systemd-logind's inhibitor, asked for over the system bus.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace palimbrosa::power {

// The reason the inhibitors carry ("systemd-inhibit --list" shows it).
inline constexpr const char* kReason = "Palimbrosa: a party is playing";
// The error of a facility this system lacks; callers treat it as no error and say nothing.
inline constexpr const char* kUnsupported = "power: Windows only";

// Brings the inhibitors in line with the two wishes: system keeps the PC from sleeping, display
// keeps the screen from going off when idle. A change that fails is not stored, so the next call
// tries it again. Calls from several threads are applied one after the other.
base::Status Awake(bool system, bool display);

// This process's power throttling: Linux has none to turn off.
base::Status FullSpeed(bool on);

struct Status {
  bool Known = false;       // the power supplies could be read
  bool OnBattery = false;   // a mains supply is reported offline
  bool Saver = false;       // battery saver (no such switch here)
  bool HasBattery = false;  // a system battery is present
  int WifiAC = -1;          // the Wi-Fi adapter's power-saving mode: unknown here
  int WifiDC = -1;
};

// The power facts; replaceable by tests.
extern std::function<Status()> Read;

// Where the power supplies are listed; tests point it at a fixture.
extern std::string sysPowerSupply;

}  // namespace palimbrosa::power
