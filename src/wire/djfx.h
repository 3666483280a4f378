// The DJ's effect events: one record that names an effect, its amount, whether it comes on or
// goes off and the party instant at which the change takes hold, in its three party-line forms:
// "cmd_djfx" (the deck holder asks the host), "djfx" (the host publishes one event to everyone)
// and "djfx_all" (the host hands a newcomer the kept effects of the song that plays). Every
// instant is host milliseconds on the party clock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wire/value.h"

namespace palimbrosa::wire {

// The effect names in their fixed order: the host keeps one coalescing slot per position.
inline constexpr std::array<std::string_view, 16> kDjFxNames = {
    "lpf",  "hpf",  "echo",  "rev",  "flange", "crush", "gate",  "brake",
    "roll", "eqlo", "eqmid", "eqhi", "phaser", "spin",  "riser", "xfade"};
inline constexpr size_t kDjFxCount = kDjFxNames.size();
// The transition styles of a mix, in their order.
inline constexpr std::array<std::string_view, 4> kDjFxStyles = {"cut", "fade", "bass", "echo"};

// The position of the name in kDjFxNames; -1 for any other text (case counts).
int DjFxIndex(std::string_view name);
// The five moments ("brake", "roll", "spin", "riser", "xfade") are never kept as state.
bool DjFxMoment(std::string_view name);
bool DjFxStyle(std::string_view style);

// One effect event.
struct DjFx {
  std::string Fx;     // one of kDjFxNames
  double V = 0;       // amount, 0..1
  bool On = false;    // comes on (or changes), or goes off
  int64_t At = 0;     // host ms at which the change takes hold
  int64_t Ramp = 0;   // ms over which the amount glides to V, 0..10000
  double Bpm = 0;     // the song's tempo for beat-locked effects, 40..250; 0 not given
  double Div = 0;     // a length in beats; 0 not given
  std::string By;     // who turned it; set by the host
  int64_t Seq = 0;    // the playback state it belongs to; set by the host
  double Obpm = 0;    // "xfade": the outgoing song's tempo
  std::string From;   // "xfade": the outgoing song's file id
  std::string Style;  // "xfade": the transition's style

  // The line of this event under type "djfx" (with "by" and "seq") or "cmd_djfx" (without).
  Object ToJSON(std::string_view type) const;

  friend bool operator==(const DjFx&, const DjFx&) = default;
};

// The current value of one kept effect.
struct DjFxVal {
  double V = 0;
  bool On = false;
  double Div = 0;
  double Bpm = 0;

  friend bool operator==(const DjFxVal&, const DjFxVal&) = default;
};

// Effect name to its value.
using DjFxMap = std::map<std::string, DjFxVal>;

// Reads a received line or page object into a clamped event; nowMs is the reader's reading of
// the host clock, against which "at" is judged. nullopt when the event is refused.
std::optional<DjFx> DjFxFromJSON(const Object& m, int64_t nowMs);
// The "djfx_all" line: the kept effects of the map (moments and unknown names are left out).
Object DjFxAllJSON(int64_t seq, const DjFxMap& fx);
// Reads a "djfx_all" line: its seq and its kept effects.
std::pair<int64_t, DjFxMap> DjFxAllFromJSON(const Object& m);

}  // namespace palimbrosa::wire
