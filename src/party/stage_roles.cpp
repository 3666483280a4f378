/*
 * Turns a list of member ids into band roles with a tilt and a level, and puts the result into
 * wire form and a short readable line. StageAssign picks one phone for the low end, gives the
 * others roles by their place in the list, and fills each part from the role table through
 * partFor. Host::stage3dAssign then lifts the parts not yet lifted and sends them. No state is
 * kept between calls, so the same ids in the same order with the same weights give the same parts.
 */
#include "party/stage_roles.h"

#include <algorithm>

#include "jrt/text.h"

namespace palimbrosa::party {

namespace {

struct roleRow {
  std::array<int32_t, 5> tilt;
  int32_t level;
};

// Indexed by the StageRole value, so the rows must stay in the enum's order.
constexpr std::array<roleRow, 5> kRoles = {{
    {{0, 0, 0, 0, 0}, 0},
    {{0, 30, -10, -40, -50}, 15},
    {{0, 10, 30, 0, -20}, 0},
    {{0, -30, -10, 40, 50}, -10},
    {{0, 0, 20, 10, -10}, 0},
}};
constexpr std::array<int32_t, 5> kLiftTilt = {0, -20, 30, 20, 10};
constexpr int32_t kLiftLevel = 25;
constexpr int32_t kBandLimit = 60;

int32_t clampBand(int32_t v) {
  return std::clamp(v, -kBandLimit, kBandLimit);
}

StagePart partFor(const std::string& id, int32_t role) {
  StagePart p;
  p.Id = id;
  p.Role = role;
  for (size_t b = 0; b < 5; b++)
    p.TiltDb10[b] = clampBand(kRoles[role].tilt[b]);
  p.LevelDb10 = kRoles[role].level;
  return p;
}

}  // namespace

wire::Object StagePart::ToJSON() const {
  wire::List tilt;
  for (int32_t t : TiltDb10)
    tilt.push_back(t);
  return wire::Object{
      {"id", Id}, {"role", Role}, {"tilt", std::move(tilt)}, {"lvl", LevelDb10}, {"lift", Lifted}};
}

std::string_view StageRoleName(int32_t role) {
  static constexpr std::array<std::string_view, 5> kNames = {"full", "low", "mid", "air", "wide"};
  return role >= 0 && role < 5 ? kNames[role] : "?";
}

uint32_t StageTieKey(std::string_view id) {
  uint32_t h = 2166136261u;
  for (char16_t unit : jrt::Units(id)) {
    h ^= unit;
    h *= 16777619u;
  }
  return h;
}

std::vector<StagePart> StageAssign(const std::vector<std::string>& ids,
                                   const std::vector<double>& room) {
  std::vector<StagePart> parts;
  if (ids.empty()) return parts;
  if (ids.size() == 1) {
    parts.push_back(partFor(ids[0], kStageFull));
    return parts;
  }
  auto weight = [&](size_t k) { return k < room.size() ? room[k] : 0.5; };
  size_t best = 0;
  for (size_t i = 1; i < ids.size(); i++) {
    // Both comparisons are strict, so when weight and key are equal the earlier id keeps the role.
    const double vi = weight(i), vb = weight(best);
    // A weight that is not a number compares false both ways and so never wins.
    if (vi > vb || (vi == vb && StageTieKey(ids[i]) > StageTieKey(ids[best]))) best = i;
  }
  const size_t n = ids.size();
  for (size_t i = 0; i < n; i++) {
    int32_t role = kStageAir;
    if (i == best) {
      role = kStageLow;
    } else if (n == 3) {
      // With three phones the one after the low phone, wrapping round, plays mid: if best is 2,
      // phone 0 is mid and phone 1 is air. With two, the other phone keeps air.
      role = i == (best + 1) % 3 ? kStageMid : kStageAir;
    } else if (n >= 4) {
      // Goes by the place in the whole list, low phone included: four phones with best 0 become
      // low, air, wide, mid.
      role = std::array<int32_t, 3>{kStageMid, kStageAir, kStageWide}[i % 3];
    }
    parts.push_back(partFor(ids[i], role));
  }
  return parts;
}

// Adds to what is there, so a second call would lift again; the caller checks Lifted first. One
// lift takes the air role's fourth band from 40 to 60, just at the limit.
void StageLift(StagePart& part) {
  part.Lifted = true;
  for (size_t b = 0; b < 5; b++)
    part.TiltDb10[b] = clampBand(part.TiltDb10[b] + kLiftTilt[b]);
  part.LevelDb10 += kLiftLevel;
}

std::string StageDescribe(const std::vector<StagePart>& parts) {
  if (parts.empty()) return "no stage";
  std::string out;
  for (const StagePart& p : parts) {
    if (!out.empty()) out += " · ";
    out += StageRoleName(p.Role);
  }
  return out;
}

}  // namespace palimbrosa::party
