// One stage call: a singer called in or out with a countdown, sent by the host as the "kstage"
// line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wire/value.h"

namespace palimbrosa::wire {

inline constexpr int32_t kStageIn = 1;
inline constexpr int32_t kStageOut = 2;

// Every field has an initializer so that a call can be written with only the fields it sets.
struct KarStage {
  int32_t Kind = kStageIn;  // written "in" or "out"
  int64_t Seq = 0;
  std::string SingerId{};
  std::string SingerName{};
  int64_t EndHostMs = 0;   // host-clock ms at which the countdown ends; above 0
  int64_t SayHostMs = 0;   // host-clock ms at which the spoken line starts; 0 for none
  bool Switching = false;  // part of a change from one singer to the next

  // The whole "kstage" line.
  Object ToJSON() const;
  KarStage EndingAt(int64_t t) const;

  friend bool operator==(const KarStage&, const KarStage&) = default;
};

// nullopt unless it is a "kstage" line with a known kind and a countdown end above 0.
std::optional<KarStage> KarStageFromJSON(const Object* o);

}  // namespace palimbrosa::wire
