// Remembered places on this PC: where each member device's tune sat when it played together with
// this PC, per sound path, kept in the settings ("places"), and this party's together marks for
// the tune desk. The host asks and tells through party::PlaceListener, which App implements.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/core/seams.h"
#include "app/core/settings.h"
#include "party/host_listener.h"

namespace palimbrosa::app {

// This party's together marks, under App's main lock.
struct placeRun {
  std::map<std::string, int64_t, std::less<>> last;  // member id to its desk tune at its last mark
  int64_t winOwn = 0;   // this PC's own tune when the last listening window began
  bool winSet = false;  // a window began since the last reset
};

// Seconds since 1970 (UTC) for the marks' times; tests fix it.
extern seam<std::function<int64_t()>> placeNow;

// Sound path keys are kept and looked up cut to this many units, as loading keeps them.
inline constexpr int kPlacePathUnits = 200;

// The remembered offset of id on path at now (seconds), with where it comes from.
party::Place placeAnswer(const std::vector<PlaceMem>& places, const std::string& id,
                         const std::string& path, int64_t now);
// The middle value, or the two middle ones' sum halved toward zero; 0 for none.
int64_t placeMedian(std::vector<int64_t> values);
// The day of t (seconds since 1970) in the local time zone: "5 Mar".
std::string placeDay(int64_t t);
// The name when it holds more than blanks, else the id through the text guard (24).
std::string placeName(const std::string& name, const std::string& id);
// Adds a mark of (id, path) to the places: the last entry of the pair moves to the end with it.
void placeRecord(std::vector<PlaceMem>& places, const std::string& id, const std::string& path,
                 const std::string& name, PlaceMark mark, bool ear);

}  // namespace palimbrosa::app
