#include <gtest/gtest.h>

#include <algorithm>

#include "app/songs/songs.h"
#include "peer.h"

namespace palimbrosa::app {
namespace radioapp_test {

TEST(SetRadio, StoresAChangeAndAlwaysTellsThePage) {
  testing::Peer p("pc-a", "Ana");
  p.app->radioMessage("setRadio", wire::Object{{"on", false}});
  p.app->radioMessage("setRadio", wire::Object{{"on", "yes"}});  // not a boolean: on
  p.app->radioMessage("setRadio", wire::Object{});
  const auto sent = p.page->named("radio");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[0].at("on").asBool());
  EXPECT_TRUE(sent[1].at("on").asBool());
  EXPECT_TRUE(sent[2].at("on").asBool());
  EXPECT_EQ(p.notes("HUMAN"), (std::vector<std::string>{"📻 the auto-DJ switched off on this PC",
                                                        "📻 the auto-DJ switched on on this PC"}));
  bool off = true;
  p.settings->Read([&](const SettingsFields& f) { off = f.RadioOff; });
  EXPECT_FALSE(off);
}

// The radio decides on the hosting PC's work queue; what it says for the person reaches the
// page as a key that the page words in the person's language.
TEST(MaybeAutoDj, AFilmEndingWithTheRadioOnIsExplainedOnThePage) {
  testing::Peer p("pc-a", "Ana");
  ASSERT_GT(p.host(false), 0);
  wire::PlaybackState film;
  film.VideoId = "u:https%3A%2F%2Fexample.org%2Fa.mp4";
  film.Title = "Old Film";
  film.Seq = 1;
  const size_t before = p.page->count("toast");
  p.app->songs().maybeAutoDj(true, 2, film);
  std::vector<std::string> shown;
  const std::vector<wire::Object> toasts = p.page->named("toast");
  for (size_t i = before; i < toasts.size(); i++)
    shown.push_back(pagewords::shown(toasts[i]));
  EXPECT_EQ(shown, std::vector<std::string>{"📻 The auto-DJ follows YouTube songs only, so nothing "
                                            "comes after this one: add music to keep the party "
                                            "going."});
}

// The silence is the whole party's: a member PC is told why in its person's words, as the host's
// page is.
TEST(MaybeAutoDj, AMemberPcIsToldWhyTheMusicStopped) {
  testing::Peer host("pc-00000000000000aa", "Ana"), guest("pc-00000000000000bb", "Bo");
  const int port = host.host(false);
  ASSERT_GT(port, 0);
  guest.join(port);
  ASSERT_TRUE(host.viewBecomes([](const wire::Object& v) {
    const wire::List* members = wire::OptArray(&v, "members");
    return members && members->size() == 2;
  }));
  wire::PlaybackState film;
  film.VideoId = "u:https%3A%2F%2Fexample.org%2Fa.mp4";
  film.Seq = 1;
  host.app->songs().maybeAutoDj(true, 2, film);
  const std::string words =
      "📻 The auto-DJ follows YouTube songs only, so nothing comes after this one: add music to "
      "keep the party going.";
  ASSERT_TRUE(testing::eventually([&] {
    const std::vector<std::string> notes = testing::noteTexts(guest);
    return std::find(notes.begin(), notes.end(), words) != notes.end();
  }));
  for (const wire::Object& n : guest.page->named("note"))
    if (pagewords::shown(n) == words) {
      EXPECT_EQ(wire::OptString(&n, "key", ""), "RADIO_YT_ONLY");
    }
}

}  // namespace radioapp_test
}  // namespace palimbrosa::app
