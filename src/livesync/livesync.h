// The lag readings of a listening round: every device's envelope lined up against the
// reference device's, one Reading per device, and the folding of repeated readings of one
// device. Lags in ms, positive when the device sounds later than the reference. The host's
// round logic owns the solver and calls it under its round lock.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palimbrosa::livesync {

// A 64-bit quantity that is absent.
inline constexpr int64_t kNone = std::numeric_limits<int64_t>::min();

struct Reading {
  std::string ID;
  double LagMs = 0;
  double Score = 0;        // correlation peak, -1..1
  int64_t AdjMs = 0;       // the whole-ms adjustment asked for; kNone: none
  bool Usable = false;     // the reading may move the device
  double Liveliness = -1;  // of the device's envelope; -1 not measured
  double Flatness = -1;
  double SpreadMs = -1;  // spread of the three windows' lags; -1 from one window
};

inline Reading NewReading(std::string_view id) {
  Reading r;
  r.ID = std::string(id);
  return r;
}

// Envelopes of one round by device id.
using Envelopes = std::map<std::string, std::vector<float>, std::less<>>;

// The envelope bins that maxLagMs spans, in the phones' 32-bit arithmetic.
int LagBins(int maxLagMs);

// Keeps its working buffers from one solve to the next, so a host that solves every round
// with one solver allocates nothing once the envelopes stop growing.
class RoundSolver {
 public:
  // One reading per device of envs (the reference's among them) in UTF-16 order of the ids;
  // empty when the reference has fewer than 100 bins or is missing. Strict mode prefers a
  // clearly one-sided side peak to a main peak near lag 0. A whole-ms lag inside
  // (-deadbandMs, deadbandMs) asks for 0.
  const std::vector<Reading>& Solve(const Envelopes& envs, std::string_view refId, bool strict,
                                    int maxLagMs, int64_t deadbandMs);

  // The correlation of dev against every shift of ref within maxLagMs, or nullptr when the
  // envelopes are too short or the device window is flat. Index LagBins(maxLagMs) is lag 0.
  const std::vector<double>* lagCurve(std::span<const float> ref, std::span<const float> dev,
                                      int maxLagMs);

  struct Measured {
    bool alternative = false;  // a side peak was taken over the main one
    bool ok = false;
    double lagMs = 0;
    double score = 0;
    double spreadMs = 0;
  };
  // One curve over the whole envelopes.
  Measured measureOne(std::span<const float> ref, std::span<const float> dev, bool strict,
                      int maxLagMs);
  // Over three windows (start, middle, end) when the envelopes are long enough, their median.
  Measured measure(std::span<const float> ref, std::span<const float> dev, bool strict,
                   int maxLagMs);

 private:
  std::vector<float> devWindow_;
  std::vector<float> refWindow_;
  std::vector<double> curve_;
  std::vector<const std::pair<const std::string, std::vector<float>>*> order_;
  std::vector<Reading> readings_;
};

// RoundSolver::Solve with a solver of its own.
std::vector<Reading> SolveDeadband(const Envelopes& envs, std::string_view refId, bool strict,
                                   int maxLagMs, int64_t deadbandMs);

// The median (upper middle) of several whole-ms readings of one device; 0 inside the deadband
// or beyond ±500 ms.
int64_t Combine(std::span<const int64_t> lags, int64_t deadbandMs);
// Three or more readings more than 250 ms apart.
bool TooScattered(std::span<const int64_t> lags);

namespace detail {

// src[start .. start+n) less its mean, scaled to unit energy, into out (grown when short);
// false when the window is outside src or flat.
bool norm(std::vector<float>& out, std::span<const float> src, int64_t start, int64_t n);
// The lag in ms at curve index i (e is lag 0), refined by a parabola through its neighbours.
double msAt(std::span<const double> curve, int64_t i, int64_t e);
// Reads a correlation curve as measureOne does.
RoundSolver::Measured readCurve(std::span<const double> curve, bool strict, int maxLagMs);

}  // namespace detail
}  // namespace palimbrosa::livesync
