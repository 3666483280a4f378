// The ears' note: once a song, on the hosting PC only, 45 s after the song was first seen, it
// tells how clearly each ear hears the music (the medians of the host's book, filled by real
// rounds that phones answer); it waits while fewer than two ears have three windows.
#include <gtest/gtest.h>

#include <vector>

#include "app/listening/listening.h"
#include "live_fixture.h"
#include "livesync/envelope.h"
#include "phone.h"
#include "play_fixture.h"

namespace palimbrosa::app::playtest {
namespace earsnote_test {

using testing::Phone;

constexpr const char* kNote =
    "🎧 the ears this song (the medians of their last windows; faint = under half the liveliest "
    "other): ";

// An envelope of 2004 values stepping between hi and lo every two values: its liveliness is
// (hi - lo) / (hi + lo), short of it by one step in 2003.
std::string envelope(uint8_t hi, uint8_t lo) {
  std::vector<uint8_t> q(2004);
  for (size_t i = 0; i < q.size(); ++i) q[i] = (i / 2) % 2 == 0 ? hi : lo;
  return livesync::Encode(q);
}

int notesWritten(const Hosting& pc) {
  int n = 0;
  for (const std::string& s : pc.notes("SYNC"))
    if (s.rfind(kNote, 0) == 0) n++;
  return n;
}

struct Room {
  Room() {
    for (Phone* p : {&b, &c, &d})
      EXPECT_TRUE(p->next("welcome"));
    EXPECT_TRUE(eventually([&] { return pc.app->karSnap().memberCount == 4; }));
    // B holds the deck and runs its own rounds: the hosting PC runs none that would cross them.
    pc.say(R"({"m":"setMaster","id":"ph-b"})");
    EXPECT_TRUE(b.next("set_dj"));
    EXPECT_TRUE(eventually([&] { return !pc.app->listening().iHoldTheDeck(); }));
  }
  // B's rounds, each heard by the three phones with these envelopes; done once every phone has
  // its report, so the host's book holds the windows.
  void rounds(int n) {
    for (int i = 0; i < n; i++) {
      b.say({{"type", "cmd_live"}, {"quiet", false}});
      int64_t t0 = 0;
      for (Phone* p : {&b, &c, &d}) {
        std::optional<wire::Object> listen = p->next("listen");
        ASSERT_TRUE(listen);
        t0 = wire::OptInt64(&*listen, "t0", 0);
      }
      b.say({{"type", "env"}, {"id", b.id}, {"t0", t0}, {"data", envelope(200, 50)}});  // 0.60
      c.say({{"type", "env"}, {"id", c.id}, {"t0", t0}, {"data", envelope(150, 50)}});  // 0.50
      d.say({{"type", "env"}, {"id", d.id}, {"t0", t0}, {"data", envelope(60, 40)}});   // 0.20
      for (Phone* p : {&b, &c, &d})
        ASSERT_TRUE(p->next("cal_adj"));
    }
  }
  // The reference choice of a campaign, which writes the note when it is due.
  void choose() { pc.app->listening().liveRef(); }

  Hosting pc;
  // Names in the opposite order of the ids: the note goes by id.
  Phone b{pc.port, "ph-b", "Zed"};
  Phone c{pc.port, "ph-c", "Amy"};
  Phone d{pc.port, "ph-d", "Max"};
};

TEST(EarsNote, OnceASongOnTheHostFortyFiveSecondsAfterItWasFirstSeen) {
  Room r;
  r.pc.load("dQw4w9WgXcQ", "Song");
  r.choose();
  ASSERT_NO_FATAL_FAILURE(r.rounds(3));
  // This PC's own windows, taken before the test moves its clock: the host's book runs on the
  // real one, and ears are compared only within a minute of each other.
  for (int i = 0; i < 3; i++)
    r.pc.app->listening().anchorNoteEar(0.35);

  r.pc.after(44999);
  r.choose();
  EXPECT_EQ(notesWritten(r.pc), 0);
  r.pc.after(1);
  r.choose();
  r.choose();
  EXPECT_EQ(r.pc.count("SYNC", std::string(kNote) +
                                   "this PC 0.35 (3) · Zed 0.60 (3) · Amy 0.50 (3) · Max 0.20 "
                                   "(3) faint"),
            1);
  EXPECT_EQ(notesWritten(r.pc), 1);

  // The next song has a note of its own, 45 s after it was first seen; a call that finds fewer
  // than two ears with three windows leaves it due.
  r.pc.load("9bZkp7q19f0", "Next");
  r.choose();
  r.pc.after(45000);
  livesync::EarVerdicts one;
  one[kAlice] = {false, 0.35, 3, 0, ""};
  one["ph-b"] = {false, 0.6, 2, 0, ""};
  r.pc.app->listening().earsSaid(kAlice, one);
  EXPECT_EQ(notesWritten(r.pc), 1);
  r.choose();
  EXPECT_EQ(r.pc.count("SYNC", std::string(kNote) +
                                   "this PC 0.35 (3) · Zed 0.60 (3) · Amy 0.50 (3) · Max 0.20 "
                                   "(3) faint"),
            2);
}

TEST(EarsNote, NeverOnAMember) {
  livetest::Deck pc;
  ASSERT_TRUE(pc.ready);
  pc.play(false);
  ASSERT_TRUE(eventually([&] { return !pc.app->karSnap().state.VideoId.empty(); }));
  livesync::EarVerdicts v;
  v[volumetest::kMe] = {false, 0.5, 3, 0.6, "ph-b"};
  v["ph-b"] = {false, 0.6, 3, 0.5, volumetest::kMe};
  pc.app->listening().earsSaid(volumetest::kMe, v);
  pc.after(45000);
  pc.app->listening().earsSaid(volumetest::kMe, v);
  pc.after(600000);
  pc.app->listening().earsSaid(volumetest::kMe, v);
  for (const std::string& s : pc.sync()) EXPECT_EQ(s.rfind(kNote, 0), std::string::npos) << s;
}

}  // namespace earsnote_test
}  // namespace palimbrosa::app::playtest
