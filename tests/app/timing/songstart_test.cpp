// A song-start report on its whole road: the member PC's page tells how the song began, the
// member sends it to the host, and the hosting PC logs the device's line and sizes the next
// song's lead from it.
#include <fmt/format.h>

#include "peer.h"

namespace palimbrosa::app {
namespace songstart_test {

using testing::eventually;
using testing::Peer;

bool logged(const Peer& pc, const std::string& line) {
  return eventually([&] {
    for (const std::string& n : pc.notes("SYNC"))
      if (n == line) return true;
    return false;
  });
}

TEST(SongStartRoad, AMembersReportReachesTheHostsLogAndMovesTheNextLead) {
  Peer alice("pc-00000000000000aa", "Alice"), bob("pc-00000000000000bb", "Bob");
  const int port = alice.host(false);
  ASSERT_GT(port, 0);
  bob.join(port);
  ASSERT_TRUE(alice.viewBecomes([](const wire::Object& v) {
    const wire::List* members = wire::OptArray(&v, "members");
    return members && members->size() == 2;
  }));
  alice.app->HandleMessage(R"({"m":"loadYt","videoId":"dQw4w9WgXcQ","title":"Song"})");
  // The song's state as the member's page got it (after the welcome's empty one).
  int64_t seq = -1;
  ASSERT_TRUE(eventually([&] {
    for (const wire::Object& shown : bob.page->named("state")) {
      const wire::Object* state = wire::OptObject(&shown, "state");
      if (state && wire::OptString(state, "videoId", "") == "dQw4w9WgXcQ")
        seq = wire::OptInt64(state, "seq", -1);
    }
    return seq > 0;
  }));

  // Primed with 200 ms to spare of the 4500 the host gave: the next song needs 800 ms more.
  const std::string report = fmt::format(
      R"({{"m":"songStart","nl":120,"st":1,"seq":{},"ld":4500,"pr":4300,"sl":200,"lu":120,"la":0,"lk":3100,"hs":-40,"tn":0}})",
      seq);
  bob.app->HandleMessage(report);
  const std::string described =
      "song start: primed in 4300 ms of 4500 (200 ms to spare) · on schedule · locked in 3.1 s · "
      "handset -40 ms, trim now 0";
  EXPECT_TRUE(logged(bob, "🎵 " + described));
  EXPECT_TRUE(logged(alice, "🎵 Bob: " + described));
  EXPECT_TRUE(logged(
      alice, "🎵 lead for the next song: 5300 ms (was 4500) — slowest Bob had 200 ms to spare"));

  // The hosting PC's own report is noted as its own device's, under its own name.
  alice.app->HandleMessage(fmt::format(R"({{"m":"songStart","st":0,"seq":{}}})", seq));
  EXPECT_TRUE(logged(alice, "🎵 Alice: song start: player never moved, buffer never hot · "
                            "handset 0 ms, trim now 0"));
}

}  // namespace songstart_test
}  // namespace palimbrosa::app
