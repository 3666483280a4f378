// The karaoke voice's whole road across three network namespaces: a tone burst sung into the
// singer's mouth is captured by the singer's page, sent by the voice sender through the host's
// relay to the listener, and comes out of the room's speaker one party voice delay later, once
// through the listener's page speaker and once through this PC's own voice output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "voice_road.h"

namespace palimbrosa::e2e {
namespace {

constexpr int kBursts = 4;
constexpr int kToleranceMs = 15;

void roomHearsTheMouthOneDelayLater(VoiceRoute route) {
  VoiceRoad road(route);
  ASSERT_TRUE(road.ready()) << road.why();
  // The voice flows and the relay has decided a party voice delay; it keeps it for 2 s.
  int64_t steadySince = 0, delay = 0;
  for (int waited = 0; waited < 40000; waited += 100) {
    const int64_t d = road.partyDelayMs();
    if (d != delay) {
      delay = d;
      steadySince = waited;
    }
    if (delay > 0 && road.framesIn() > 100 && waited - steadySince >= 2000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(delay, 0) << "no party voice delay; pushes " << road.pushes() << ", frames in "
                      << road.framesIn() << "\n"
                      << road.lines() << "\nsinger " << road.singer();
  char tmpl[] = "/tmp/palimbrosa-burst-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string burst = dir + "/burst.raw";
  ASSERT_TRUE(writeToneBurst(burst, 200, 600));
  for (int i = 0; i < kBursts; i++)
    ASSERT_TRUE(road.air().sing(burst));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 + delay));
  const int64_t settled = road.partyDelayMs();
  const std::vector<int16_t> rec = road.air().recorded();
  std::filesystem::remove_all(dir);

  const std::vector<int64_t> mouth = onsets(rec, 0, 300), room = onsets(rec, 1, 300);
  std::ostringstream seen;
  seen << "pushes " << road.pushes() << " (loudest " << road.loudest() << "), party voice delay "
       << delay << " ms (now " << settled << "), lead " << road.leadMs() << " ms; mouth at";
  for (int64_t m : mouth)
    seen << " " << m * 1000 / kAirRate;
  seen << " ms; room at";
  for (int64_t r : room)
    seen << " " << r * 1000 / kAirRate;
  seen << " ms\n" << road.stages() << "speaker " << road.speaker() << "\nsinger " << road.singer() << "\n" << road.lines();
  ASSERT_EQ(mouth.size(), static_cast<size_t>(kBursts)) << seen.str();
  for (int64_t m : mouth) {
    std::optional<double> late;
    for (int64_t r : room) {
      if (r > m && !late) late = static_cast<double>(r - m) * 1000 / kAirRate;
    }
    ASSERT_TRUE(late.has_value()) << seen.str();
    // A delay raised while the voice sounds is taken in its next pause.
    const int64_t inForce = road.delayFor(m);
    EXPECT_NEAR(*late, static_cast<double>(inForce > 0 ? inForce : settled), kToleranceMs)
        << seen.str();
  }
}

// The message shows each burst stage by stage on the party clock: the singer page's stamp
// against the sound in the mouth (within a millisecond, up to 5 ms on a busy machine), the
// listener's chunk (the sender's frame stamp plus the delay it was played with) and the room.
// When the stamps move after their first half second the sender keeps its frames up to 30 ms
// from them (27 ms early in one run of 14). A burst that the page speaker had written before its
// device ran dry is heard late: 17.7 ms after its chunk once, at a load of 30.
// bench/voicepath_bench.cpp measures mouth to room through the whole program on three PCs.
TEST(VoiceRoad, TheRoomHearsTheMouthOnePartyVoiceDelayLaterThroughThePageSpeaker) {
  roomHearsTheMouthOneDelayLater(VoiceRoute::Page);
}

TEST(VoiceRoad, TheRoomHearsTheMouthOnePartyVoiceDelayLaterThroughThisPCsOwnOutput) {
  roomHearsTheMouthOneDelayLater(VoiceRoute::Native);
}

}  // namespace
}  // namespace palimbrosa::e2e
