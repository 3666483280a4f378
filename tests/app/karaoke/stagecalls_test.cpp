// Stage calls and the way back to the song through the real App hosting a party, with two phones
// on real loopback lines: Ben's app plays stage calls ("kl" in its hello), Cat's does not.
#include <gtest/gtest.h>

#include "app/karaoke/karaoke.h"
#include "phone.h"
#include "play_fixture.h"
#include "wire/codec.h"

namespace palimbrosa::app::playtest {
namespace stagecalls_test {

using testing::Phone;
using wire::Object;

// The next "kstage" line of that kind for that singer.
std::optional<Object> callFor(Phone& p, const std::string& k, const std::string& id) {
  return p.next("kstage", [&](const Object& l) {
    return wire::OptString(&l, "k", "") == k && wire::OptString(&l, "id", "") == id;
  });
}

TEST(StageCallsHosting, EveryPhoneReadsTheCallsAndTheWayBackIsLogged) {
  Hosting pc;
  Phone ben(pc.port, "ph-ben", "Ben");
  Phone cat(pc.port, "ph-cat", "Cat", {{"kl", nullptr}});
  ASSERT_TRUE(ben.next("welcome"));
  ASSERT_TRUE(cat.next("welcome"));
  ASSERT_TRUE(eventually([&] { return pc.app->karSnap().memberCount == 3; }));
  pc.load("thesong0001", "The Song");
  const auto approve = [&](Phone& p) {
    p.say({{"type", "sing_request"}, {"kw", 2}});
    ASSERT_TRUE(eventually([&] { return pc.partyHost()->KaraokeState().HasRequest(p.id); }));
    pc.say(R"({"m":"karaokeCmd","cmd":{"approve":")" + p.id + R"("}})");
  };

  approve(ben);
  for (Phone* p : {&ben, &cat}) {
    const std::optional<Object> call = callFor(*p, "in", "ph-ben");
    ASSERT_TRUE(call);
    EXPECT_EQ(wire::OptString(&*call, "n", ""), "Ben");
    EXPECT_GT(wire::OptInt64(&*call, "say", 0), 0);
    EXPECT_EQ(wire::OptInt(&*call, "sw", 0), 1);
  }
  approve(cat);
  for (Phone* p : {&ben, &cat}) {
    const std::optional<Object> call = callFor(*p, "in", "ph-cat");
    ASSERT_TRUE(call);
    EXPECT_FALSE(wire::Has(&*call, "say"));
  }

  // The next song has a version known: it plays in its place, and nobody hears it before the end.
  pc.partyHost()->SetKaraokeVersion("othersong01", "otherkar001", "Other (Karaoke)");
  pc.app->loadYt("othersong01", "Other");
  ASSERT_TRUE(eventually([&] { return pc.state().VideoId == "otherkar001"; }));
  pc.say(R"({"m":"karaokeCmd","cmd":{"on":false}})");
  for (Phone* p : {&ben, &cat}) {
    const std::optional<Object> call = callFor(*p, "out", "ph-cat");
    ASSERT_TRUE(call);
    EXPECT_EQ(wire::OptInt(&*call, "sw", 0), 1);
  }
  EXPECT_TRUE(pc.logged("PARTY",
                        "🎵 karaoke mode ended — the song itself (othersong01) plays "
                        "from the top (nobody had heard the version yet), in place of "
                        "its karaoke version"));
  EXPECT_EQ(pc.state().VideoId, "othersong01");
}

TEST(StageCallsHosting, TheWayBackLineTellsWhereTheSongGoesOn) {
  Hosting pc;
  pc.app->OnBackToSong("thesong0001", 75'400, true);
  pc.app->OnBackToSong("thesong0001", 165'000, false);
  EXPECT_TRUE(pc.logged("PARTY",
                        "🎵 karaoke mode ended — the song itself (thesong0001) plays on "
                        "from 1:15, in place of its karaoke version"));
  EXPECT_TRUE(pc.logged("PARTY",
                        "🎵 karaoke mode ended — the song itself (thesong0001) waits, "
                        "paused, at 2:45, in place of its karaoke version"));
  for (const auto& [ms, want] : std::vector<std::pair<int64_t, std::string>>{
           {125'999, "2:05"}, {-5, "0:00"}, {3'600'000, "60:00"}})
    EXPECT_EQ(Karaoke::mmss(ms), want) << ms;
}

}  // namespace stagecalls_test
}  // namespace palimbrosa::app::playtest
