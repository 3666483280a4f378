// The band roles of the phones when 3D sound is on: which phone plays the low end, the mids, the
// air or the width, each with a fixed five-band tilt and a level. Pure functions of the member
// ids; nothing here knows where the phones stand, so the low role goes to a fixed pick.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/value.h"

namespace palimbrosa::party {

// 0 full, 1 low, 2 mid, 3 air, 4 wide.
enum StageRole : int32_t {
  kStageFull = 0,
  kStageLow = 1,
  kStageMid = 2,
  kStageAir = 3,
  kStageWide = 4
};

struct StagePart {
  std::string Id;
  int32_t Role = kStageFull;
  std::array<int32_t, 5> TiltDb10{};  // each band within -60..60 tenths of a dB
  int32_t LevelDb10 = 0;
  bool Lifted = false;  // the host's lift has been added

  // {"id", "role", "tilt", "lvl", "lift"}, as the "stage" line carries it.
  wire::Object ToJSON() const;
  friend bool operator==(const StagePart&, const StagePart&) = default;
};

// "full", "low", "mid", "air", "wide"; "?" for any other number.
std::string_view StageRoleName(int32_t role);

// FNV-1a (32 bits) over the id's UTF-16 code units, each unit XORed in whole.
uint32_t StageTieKey(std::string_view id);

// One part per id, in the ids' order. room holds a weight per id (0.5 for those it lacks); the
// largest weight plays low, ties going to the largest StageTieKey and then to the first.
std::vector<StagePart> StageAssign(const std::vector<std::string>& ids,
                                   const std::vector<double>& room = {});

// The host adds this once to every part: a brighter tilt and 2.5 dB more level.
void StageLift(StagePart& part);

// The role names joined by " · ", or "no stage".
std::string StageDescribe(const std::vector<StagePart>& parts);

}  // namespace palimbrosa::party
