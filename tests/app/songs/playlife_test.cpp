// Leaving the party while the recheck, the film watchdog and a rescue look-up are still out:
// their answers come after the party's end and must change nothing, touch nothing freed (the
// sanitizers watch), and not keep the application from going.
#include <thread>

#include "play_fixture.h"
#include "wire/songid.h"

namespace palimbrosa::app::playtest {
namespace playlife_test {

TEST(PlayLifetime, AnswersAfterThePartyEndedChangeNothing) {
  auto pc = std::make_unique<Hosting>();
  pc->search->answer("Blue Morning", {hit("bluelyrics1", "Blue Morning (Lyrics)")});
  pc->search->hold();
  pc->probe->set("bluelyrics1", playable::kPlays);

  const std::string film = wire::FilmAt(0).id;
  pc->load(film, "Tears of Steel");
  pc->say(R"({"m":"playerFailed","code":100})");  // the film watchdog
  const wire::PlaybackState s = pc->load("bluemorning", "Blue Morning");
  pc->clock.Set(s.AnchorMs);
  pc->app->OnUnplayable("pc-00000000000000b1", "10.0.0.7", "bluemorning", 150, s.Seq);  // recheck
  ASSERT_TRUE(drained(*pc->app));
  pc->say(R"({"m":"playerFailed","code":150})");  // the look-up
  ASSERT_TRUE(eventually([&] { return pc->search->anyAsked(); }));

  pc->app->leaveParty("going home");
  pc->search->release();
  pc->after(20'000);
  ASSERT_TRUE(drained(*pc->app));
  EXPECT_EQ(pc->linesWith("plays as"), 0);
  EXPECT_EQ(pc->linesWith("skipped:"), 0);
  EXPECT_EQ(pc->linesWith("will not play in the app"), 1) << "only the rescue before leaving";
  bool clean = false;
  pc->onPlay([&](playRun& p) {
    clean = p.altOf.empty() && p.reporters.empty() && !p.recheck && !p.film.timer &&
            p.rescuedFor.empty();
  });
  EXPECT_TRUE(clean);
}

TEST(PlayLifetime, TheApplicationGoesWhileALookUpIsOut) {
  auto pc = std::make_unique<Hosting>();
  auto search = pc->search;
  search->hold();
  pc->load("bluemorning", "Blue Morning");
  pc->say(R"({"m":"playerFailed","code":150})");
  ASSERT_TRUE(eventually([&] { return search->anyAsked(); }));
  // The answer comes while the application is going: it finds the queue closed or the party
  // gone, and the application waits for the task rather than leaving it a freed object.
  std::thread later([search] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    search->release();
  });
  pc.reset();
  later.join();
}

}  // namespace playlife_test
}  // namespace palimbrosa::app::playtest
