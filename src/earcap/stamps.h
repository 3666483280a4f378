// Capture times for the fragments of one record stream. Each timing report of the sound server
// dates the fragments it covers, but every report carries the jitter of the moment it was taken
// (a source that hands data over in blocks looks up to a block late between its blocks), and
// fragments dated from different reports would land a few slots apart in the window: holes and
// overlaps that are not in the sound. The stream's bytes are contiguous on the source's own clock,
// so its fragments are dated on one line, time = offset + index / bytes per second: until the
// window begins the offset is the median of the reports seen, and from then on it holds, so that
// consecutive fragments fall on consecutive slots. Reports more than kJump away from the line
// on kStrays reports in a row mean the stream really jumped (data lost in the server): the line
// moves to their median. A lone stray report (the server busy between its measure and its
// answer) moves nothing.
//
// Pure: no device, no clock; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace palimbrosa::earcap::detail {

class stampLine {
 public:
  static constexpr int64_t kJump = 200'000;  // 20 ms in 100-ns units
  static constexpr size_t kStrays = 3;

  // bytesPerSecond: of the stream; t0q: the window's start, 100-ns units.
  stampLine(int64_t bytesPerSecond, int64_t t0q) : bps_(bytesPerSecond), t0q_(t0q) {}

  // The time (100-ns units) of the fragment starting at byte index and lasting bytes, given raw,
  // its time by the report numbered report (numbers grow with each new report).
  int64_t stamp(int64_t index, int64_t bytes, int64_t raw, uint64_t report);

  bool holding() const { return holding_; }

 private:
  double at(int64_t index) const;

  int64_t bps_, t0q_;
  std::vector<double> offsets_;  // one per report, while the line is learnt
  std::vector<double> strays_;   // the reports in a row that disagree with the held line
  double offset_ = 0;
  bool started_ = false, holding_ = false;
  uint64_t lastReport_ = 0;
};

}  // namespace palimbrosa::earcap::detail
