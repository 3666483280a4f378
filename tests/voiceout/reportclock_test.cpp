// The device clock read off a sound server's timing reports: late reports never pull it down,
// the device falling behind does once two reports agree on it, and a stopped device starts it
// afresh.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "voiceout/reportclock.h"

namespace palimbrosa::voiceout {
namespace reportclock_test {

constexpr double kNear = 12.5;  // 0.25 ms at 50 kHz
constexpr double kRestart = NAN;

struct clockCase {
  const char* name;
  std::vector<double> reports;  // offsets in frames; kRestart: the device stopped
  double want;
  bool unsure;
};

TEST(VoiceOutReportClock, ReadsTheReportsByTheTable) {
  const std::vector<clockCase> cases = {
      {"late reports leave the highest", {100, 40, 100.5, -200, 99}, 100.5, false},
      {"one report well below waits for a second", {100, 101, -250}, 101, true},
      {"two below that agree move it down at once", {100, 101, -250, -241}, -241, true},
      {"the report after the move settles it", {100, 101, -250, -241, -245}, -241, false},
      {"two below that disagree move nothing", {100, 101, -250, -150}, 101, true},
      {"two below that agree with a later one between", {100, 101, -250, -400, -241}, -241, true},
      {"one above between them keeps the clock", {100, 101, -250, 100, -241}, 101, true},
      {"a report above moves it up at once", {100, 101, 140}, 140, false},
      {"after a stop only the reports since count", {100, 101, kRestart, -300, -310}, -300, false},
  };
  for (const clockCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReportClock clock(kNear);
    for (double r : c.reports) {
      if (std::isnan(r))
        clock.Restart();
      else
        clock.Note(r);
    }
    ASSERT_TRUE(clock.Known());
    EXPECT_DOUBLE_EQ(clock.Offset(), c.want);
    EXPECT_EQ(clock.Unsure(), c.unsure);
  }
  ReportClock stopped(kNear);
  stopped.Note(100);
  stopped.Restart();
  EXPECT_FALSE(stopped.Known());
}

}  // namespace reportclock_test
}  // namespace palimbrosa::voiceout
