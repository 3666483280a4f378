// Open films: the catalogue the page gets, and the host's 10 s watchdog for a film its own
// player cannot open, against a film that starts after all or played before, and a member that
// stays silent.
#include "app/songs/songs.h"
#include "play_fixture.h"
#include "wire/guard.h"
#include "wire/songid.h"

namespace palimbrosa::app::playtest {
namespace films_test {

// The page's ready message brings exactly one films message with 23 rows. Rows 0 to 8 are expected
// without an anim key and rows 9 to 22 with it, so the order of the catalogue matters to this
// test.
TEST(Films, TheCatalogueGoesToThePageOnReady) {
  testing::Peer pc(kAlice, "Alice");
  pc.app->HandleMessage(R"({"m":"ready"})");
  ASSERT_EQ(pc.page->count("films"), 1u);
  const wire::Object films = pc.page->named("films")[0];
  const wire::List* list = wire::OptArray(&films, "list");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 23u);
  for (size_t i = 0; i < list->size(); i++) {
    const wire::Object& row = (*list)[i].object();
    // Below row 9 the key must be absent, not sent as false: count gives 0 there and 1 from row 9
    // on.
    EXPECT_EQ(row.count("anim") == 1, i >= 9) << i;
    if (i >= 9) {
      EXPECT_TRUE(wire::OptBool(&row, "anim", false));
    }
    EXPECT_TRUE(wire::OkVideoId(wire::OptString(&row, "id", ""))) << i;
    EXPECT_FALSE(wire::OptString(&row, "title", "").empty());
    const int since = wire::OptInt(&row, "since", 0);
    EXPECT_TRUE(since == 66100 || since == 66101) << i;
  }
  EXPECT_EQ(wire::OptString(&(*list)[0].object(), "title", ""), "Tears of Steel");
}

const char* const kCouldNot =
    "🎬 this PC's player could not open the film Tears of Steel (its file did not open — missing, "
    "or its source not answering) — skipped in 10 s if it still cannot";
const char* const kSkipped =
    "⏭ Tears of Steel skipped: this PC's player could not open the film in 10 s";

TEST(Films, TheHostSkipsAFilmItsPlayerCannotOpenFor10Seconds) {
  enum Then { kNothing, kPlaysInTime, kPlayedBefore };
  // Each of the three endings gets a fresh host, so no watchdog or log line carries over from one
  // run to the next.
  for (Then then : {kNothing, kPlaysInTime, kPlayedBefore}) {
    Hosting pc;
    const std::string film = wire::FilmAt(0).id;
    pc.load(film, "Tears of Steel");
    const std::string failed = R"({"m":"playerFailed","code":100,"videoId":")" + film + R"("})";
    const std::string playing = R"({"m":"playerPlaying","videoId":")" + film + R"("})";
    if (then == kPlayedBefore) pc.say(playing);
    pc.say(failed);
    // The same failure is told twice on purpose: the second must add neither a log line nor
    // another watchdog.
    pc.say(failed);
    if (then == kPlayedBefore) {
      EXPECT_TRUE(pc.logged("PARTY", "🎬 this PC's player lost the film Tears of Steel (its "
                                     "file did not open — missing, or its source not answering) "
                                     "after playing it — its page loads it again"));
    } else {
      EXPECT_EQ(pc.count("PARTY", kCouldNot), 1) << "one line and one watchdog";
    }
    if (then == kPlaysInTime) {
      // The film starts 9 s after the failure, inside the 10 s. With the wait below, 19.001 s have
      // passed, so a watchdog still running would have written its line by then.
      pc.after(9'000);
      pc.say(playing);
    }
    // One millisecond past the limit, so the result does not hang on how an exact 10 s is treated.
    pc.after(10'001);
    // The count below is read after the app's work has drained, or a skip still waiting there
    // would be missed.
    ASSERT_TRUE(drained(*pc.app));
    EXPECT_EQ(pc.count("WARN", kSkipped), then == kNothing ? 1 : 0) << then;
  }
}

TEST(Films, OtherCodesAndOtherFilmsAreOnlyLogged) {
  Hosting pc;
  const std::string film = wire::FilmAt(0).id;
  pc.load(film, "Tears of Steel");
  // Without a videoId the error is put down to the film that is loaded.
  pc.say(R"({"m":"playerFailed","code":5})");
  EXPECT_TRUE(pc.logged("PARTY", "🎬 this PC's player: the film Tears of Steel (error 5) — its "
                                 "page loads it again"));
  pc.say(R"({"m":"playerFailed","code":100,"videoId":")" + wire::FilmAt(1).id + R"("})");
  EXPECT_TRUE(pc.logged("PARTY", "🎬 a late player error 100 about another film (the party now "
                                 "plays Tears of Steel) — ignored"));
  // Waiting out the full limit shows that neither of the two errors above started a watchdog.
  pc.after(10'001);
  ASSERT_TRUE(drained(*pc.app));
  EXPECT_EQ(pc.linesWith("skipped:"), 0);
}

TEST(Films, AMemberThatCannotOpenAFilmStaysSilent) {
  Joined pc;
  auto& [bob, alice] = pc;
  pc.play(wire::FilmAt(7).id, 3);
  alice.app->HandleMessage(R"({"m":"playerFailed","code":100})");
  EXPECT_TRUE(eventually([&] {
    return alice.linesWith("could not open the film ") == 1 &&
           alice.linesWith("— silent for it") == 1;
  }));
  // The next thing the host hears is about the next song, not the film.
  pc.play("nextsong001", 4);
  alice.app->HandleMessage(R"({"m":"playerFailed","code":150})");
  auto sent = bob.next("cmd_unplayable");
  ASSERT_TRUE(sent);
  EXPECT_EQ(wire::OptString(&*sent, "vid", ""), "nextsong001");
}

TEST(Films, ANameFromTheCatalogueTheTitleOrNothing) {
  testing::Peer pc(kAlice, "Alice");
  // The state's own title is deliberately different from the catalogue's, so the expected name can
  // come only from the catalogue. The next steps take away the listed id, then the title.
  wire::PlaybackState s = wire::YtState(wire::FilmAt(14).id, "Ignored", true, 0, 0, 1);
  EXPECT_EQ(pc.app->songs().filmName(s), "the film Big Buck Bunny");
  s.VideoId = "u:https%3A%2F%2Fexample.org%2Fnot-listed.mp4";
  EXPECT_EQ(pc.app->songs().filmName(s), "the film Ignored");
  s.Title.clear();
  EXPECT_EQ(pc.app->songs().filmName(s), "the film");
}

}  // namespace films_test
}  // namespace palimbrosa::app::playtest
