// The device clock of a sound server's stream, from the server's timing reports. Each report
// says where the device stood at its instant, which against our clock is an offset in frames. A
// report is never early: one made while the sink ran behind its own time, or whose way to the
// speaker was read short, puts the device behind where it stood. So the clock is the highest
// offset of the last reports, which no late report pulls down. The device falling behind for
// good (the stream ran dry inside the server, whose device then played on without it) shows as
// reports that all lie lower: once two of them agree on the lower place the clock moves there,
// instead of waiting for the higher ones to age out. Audio thread only (under the stream's
// lock); allocates nothing.
#pragma once

#include <array>

namespace palimbrosa::voiceout {

class ReportClock {
 public:
  static constexpr int kReports = 8;  // the reports the clock is read from

  // near: frames within which two reports agree (two that lie this far apart cannot both be
  // right); a move of the clock below the last reports' highest needs more than twice that.
  explicit ReportClock(double near) : near(near) {}

  // What the reports said no longer holds (the device stopped): the next report starts afresh.
  void Restart() {
    n = 0;
    lowFrom = -1;
    unsure = false;
  }
  // One report's offset, frames (device frames less our clock's).
  void Note(double offset);
  // A report came since the last Restart.
  bool Known() const { return n > 0; }
  // Device frames less our clock's, while Known.
  double Offset() const { return best; }
  // The last report lies well below the clock and waits for a second to say whether the device
  // fell behind, or the clock just moved on two: the next report is worth asking for at once.
  bool Unsure() const { return unsure; }

 private:
  double near;
  std::array<double, kReports> offsets{};  // oldest first
  int n = 0;
  int lowFrom = -1;  // the first of the last reports that all lie well below the clock; -1: none
  double best = 0;
  bool unsure = false;
};

}  // namespace palimbrosa::voiceout
