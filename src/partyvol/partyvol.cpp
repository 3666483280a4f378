#include "partyvol/partyvol.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace palimbrosa::partyvol {
namespace {

// The phones compute in Java's int, which wraps; so do these.
int32_t Mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
int32_t Add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t Sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// A silent own level still has a place on the decibel curve: 1.5 dB under 1 %.
const double kSilentFloor = std::pow(10.0, -0.15);

}  // namespace

int32_t Apply(int32_t from, int32_t to, int32_t own, int32_t max) {
  if (max <= 0 || to <= 0) return 0;
  if (from < 0 || own < 0) {
    float g = static_cast<float>(Mul(to, max)) / 100.0f;
    double floor = std::floor(static_cast<double>(g));
    double h = floor;
    if (static_cast<double>(g) - floor >= 0.5) h += 1;
    h = std::clamp(h, static_cast<double>(std::numeric_limits<int32_t>::min()),
                   static_cast<double>(std::numeric_limits<int32_t>::max()));
    return std::max<int32_t>(0, std::min(max, static_cast<int32_t>(h)));
  }
  if (to == from) return std::min(own, max);
  double scaled = static_cast<double>(Mul(Sub(to, from), max)) / 100.0;
  // Half up as the phones round: from the floor, so that a value just under .5 stays down.
  double rounded = std::floor(scaled);
  if (scaled - rounded >= 0.5) rounded += 1;
  auto d64 = static_cast<int64_t>(rounded);  // |scaled| <= 2^31 / 100: always in range
  auto d = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(d64)));
  if (d == 0) d = to > from ? 1 : -1;
  return std::max<int32_t>(0, std::min(max, Add(own, d)));
}

int64_t ApplyPC(int64_t from, int64_t to, int64_t own) {
  if (to <= 0 || from < 0 || own < 0 || to == from) {
    return Apply(static_cast<int32_t>(from), static_cast<int32_t>(to),
                 static_cast<int32_t>(own), 100);
  }
  double x = static_cast<double>(std::min<int64_t>(own, 100));
  if (x <= 0) x = kSilentFloor;
  double db = static_cast<double>(to - from) * 3.0 / 7.0;
  x *= std::pow(10.0, db / 20.0);
  // Clamped before the cast: a huge change makes x infinite or zero.
  int64_t e = x >= 100 ? 100 : static_cast<int64_t>(std::round(x));
  if (e != own) return e;
  return to > from ? std::min<int64_t>(own + 1, 100) : std::max<int64_t>(own - 1, 0);
}

}  // namespace palimbrosa::partyvol
