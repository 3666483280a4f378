// A member's player failure between whole programs: a host and a member, each in its own network
// namespace with its own headless page host, the video site answered by its stand-ins (the frame
// API and the embedded player of the page tests) under the site's own host name. The member's
// player refuses the song (error 150); the host's never starts it. The refusal must travel from
// the member's stage frame through its main page and application to the host as the member's
// report; the host must leave the song alone until 8 s past its start (a refusal on one device
// alone does not end a song that may still play), then rescue it, and with the site's search
// failing, skip it to the next queued song, which both then play. The outside sites are one
// loopback fake in the host's namespace that answers every request with 503. Time bounds are
// loose: the machine is shared.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "../app/sites_fake.h"
#include "app/timing/timing.h"
#include "party_sound.h"
#include "wire/songid.h"

namespace palimbrosa::e2e {
namespace playerfail_test {

const std::string kSong = "n0tInApps01";
// How long past the anchor the host waits for its own player before believing a member alone.
constexpr int64_t kBelieveMs = 8000;

// The video site's stand-ins in `dir`: the frame API at its bare address, and the embedded
// player at its folder address with the switches `fake` (see tests/web/fakesite/embed.html).
std::string layOutSite(const std::string& dir, const std::string& fake) {
  const std::string fakes = std::string(REPO_ROOT) + "/tests/web/fakesite/";
  std::filesystem::create_directories(dir + "/embed");
  std::string page = win::testing::readWhole(fakes + "embed.html");
  const size_t at = page.find("/*FAKE*/");
  if (at == std::string::npos) return "embed.html has no /*FAKE*/ switch";
  page.insert(at + 8, fake + " || ");
  std::ofstream(dir + "/embed/index.html") << page;
  std::ofstream(dir + "/iframe_api") << win::testing::readWhole(fakes + "iframe_api.js");
  return "";
}

// The first log line of `a` holding `part`, or "".
std::string lineWith(app::App& a, const std::string& part) {
  for (const std::string& l : a.recorderRef().Tail(2000))
    if (l.find(part) != std::string::npos) return l;
  return "";
}
bool waitLine(app::App& a, const std::string& part, int ms) {
  return waitFor([&] { return !lineWith(a, part).empty(); }, ms);
}
std::string partyLines(app::App& a) {
  std::string out;
  for (const std::string& l : a.recorderRef().Tail(2000))
    if (l.find("▶") != std::string::npos || l.find("⏭") != std::string::npos)
      out += "  " + l + "\n";
  return out;
}

// Whether that page's player named the video playing.
bool played(win::testing::Harness& page, const std::string& id) {
  for (const wire::Object& m : page.named("playerPlaying"))
    if (wire::OptString(&m, "videoId", "") == id) return true;
  return false;
}

TEST(PlayerFailParty, AMembersRefusalReachesTheHostWhichRescuesThenSkipsTheSong) {
  Room room;
  room.videoSite = [](const std::string& host, const std::string& member) {
    const std::string why = layOutSite(host, "{ ready: true, fine: true, hold: true }");
    return why.empty() ? layOutSite(member, "{ ready: true, fine: true, fail: 150 }") : why;
  };
  SoundParty party(room);
  ASSERT_TRUE(party.ready()) << party.why();
  app::App& host = party.hostApp();
  app::App& member = party.memberApp();
  // Both stage frames have the site's player, not the "ready without it" page.
  for (auto* p : {&party.hostPage(), &party.memberPage()})
    ASSERT_TRUE(waitFor([&] { return p->ask(kStageFrame + ".broxStage.ytReady()") == "true"; },
                        20000))
        << "a stage frame never had the stand-in of the site's player";

  std::atomic<int> searches{0};
  std::unique_ptr<app::testing::FakeSites> sites;
  party.net().in(0, [&] {
    sites = std::make_unique<app::testing::FakeSites>([&](const app::testing::FakeRequest& r) {
      if (r.target.find("search") != std::string::npos || r.target.find("results") != std::string::npos)
        searches++;
      app::testing::FakeAnswer a;
      a.status = 503;
      a.reason = "Service Unavailable";
      return a;
    });
  });
  party.startTasks();

  const int64_t anchor = party.loadSong(kSong);
  ASSERT_GT(anchor, 0) << party.why();
  // Queued once the song plays: added to an idle party, it would play at once.
  const std::string film = wire::FilmAt(1).id;
  host.HandleMessage(R"({"m":"queueAdd","videoId":")" + film + R"(","title":"Film"})");

  // The member's frame said it; its main page handed it to the native side, which noted it.
  const std::optional<wire::Object> failed = party.memberPage().waitNamed("playerFailed", 1, 20000);
  ASSERT_TRUE(failed.has_value()) << "the member's page never sent playerFailed\n" << party.describe();
  EXPECT_EQ(wire::OptInt(&*failed, "code", 0), 150);
  EXPECT_EQ(wire::OptString(&*failed, "videoId", ""), kSong);
  EXPECT_TRUE(waitLine(member, "▶ this PC's player refused " + kSong + " (IFrame error 150)", 10000))
      << partyLines(member);

  // The host heard it as the member's.
  EXPECT_TRUE(waitLine(host, "▶ Alice's player refused " + kSong + " (IFrame error 150)", 10000))
      << partyLines(host);

  // Not before 8 s past the start: read only while the host's clock is short of it.
  const std::string rescue = "▶ " + kSong + " will not play in the app (";
  party.waitHostClock(anchor + kBelieveMs - 2000);
  const bool early = !lineWith(host, rescue).empty();
  if (host.timing().hostNowMs() < anchor + kBelieveMs) {
    EXPECT_FALSE(early) << "rescued before the host's own player had its 8 s\n" << partyLines(host);
  }

  ASSERT_TRUE(waitLine(host, rescue, 20000)) << partyLines(host) << party.describe();
  EXPECT_NE(lineWith(host, rescue).find(
                "(1 device(s) cannot play it and this one has not played it) — finding Song "
                "another way (1/4)"),
            std::string::npos)
      << lineWith(host, rescue);
  ASSERT_TRUE(waitLine(host, "⏭ Song skipped: the search failed: ", 20000)) << partyLines(host);
  EXPECT_GT(searches.load(), 0) << "the rescue never asked the site's search";

  // The party moved on to the queued film, on both PCs.
  for (auto* p : {&party.hostPage(), &party.memberPage()})
    EXPECT_TRUE(waitFor([&] { return played(*p, film); }, 30000))
        << (p == &party.hostPage() ? "the host's" : "the member's")
        << " page never played the next song\n" << party.describe();
  // One rescue for the one song.
  int rescues = 0;
  for (const std::string& l : host.recorderRef().Tail(2000))
    rescues += l.find(rescue) != std::string::npos ? 1 : 0;
  EXPECT_EQ(rescues, 1) << partyLines(host);
}

}  // namespace playerfail_test
}  // namespace palimbrosa::e2e
