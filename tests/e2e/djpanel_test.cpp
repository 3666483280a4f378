// The DJ panel on the hosting PC's real page in a real browser, the host in one network namespace
// and a phone of the party in another (a party file's address is the host's LAN address, never
// loopback): two crate files, then the panel's buttons end in the lines the phone hears.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../app/phone.h"
#include "../party_e2e/lab.h"
#include "dj_page.h"

namespace palimbrosa::e2e {
namespace djpanel_test {

using app::testing::Phone;

TEST(DjPanelOnPage, ThePanelsButtonsReachThePhone) {
  Lab lab(2);
  NEED_LAB(lab);
  DataHome home;
  // 30 s each: 1.3 MB, more than the page takes in one range of the media host.
  const std::vector<std::string> tones = toneFiles(home.dir, 30);
  ASSERT_EQ(tones.size(), 2u) << "sox could not make the files";
  PageHost host(lab.ns(1), home);
  ASSERT_TRUE(host.ok()) << "the party told no port, or the page host did not start";
  win::testing::Harness& h = *host.page;
  ASSERT_TRUE(host.ready()) << "the page never said it was ready";
  const int port = host.port;

  std::optional<Phone> phoneAt;
  palimbrosa::testing::RunInNetns(
      lab.ns(2), [&] { phoneAt.emplace(port, "phone-1", "Ann", wire::Object{}, Lab::ip(1)); });
  Phone& phone = *phoneAt;
  ASSERT_TRUE(phone.next("members", [](const wire::Object& m) {
    return wire::Encode(m).find("phone-1") != std::string::npos;
  })) << "the phone never got in";
  ASSERT_TRUE(waitPage(h, "brox.state.party && brox.state.party.members.length === 2"));

  host.app->djFacet().djAddPaths(tones);
  clickOn(h, "#btnDjMode");
  ASSERT_TRUE(waitPage(h, "document.querySelectorAll('.dj-row').length === 2"))
      << "the panel never showed the two crate files";
  const std::string first = h.ask("document.querySelectorAll('.dj-row')[0].dataset.id");
  const std::string second = h.ask("document.querySelectorAll('.dj-row')[1].dataset.id");
  const std::string firstId = first.substr(1, first.size() - 2);
  const std::string secondId = second.substr(1, second.size() - 2);

  // ▶ Play now: the phone's state plays that file from this PC's file server.
  clickOn(h, ".dj-row .dj-play");
  auto playing = phone.next("state", [&](const wire::Object& l) {
    return wire::OptString(stateIn(l), "fileId", "") == firstId;
  });
  ASSERT_TRUE(playing) << "the phone never heard the file play";
  EXPECT_EQ(wire::OptString(stateIn(*playing), "srvIp", ""), Lab::ip(1));

  // ＋ Queue: the phone's queue holds the second file.
  h.window()->Eval("document.querySelectorAll('.dj-row .dj-queue')[1].click()");
  EXPECT_TRUE(phone.next("queue", [&](const wire::Object& l) {
    return wire::Encode(l).find("\"fileId\":\"" + secondId + "\"") != std::string::npos;
  })) << "the phone's queue never held the second file";

  // The set, unfolded: "Echo ½" reaches the phone as the party's echo on half beats.
  ASSERT_TRUE(waitPage(h, "!!document.querySelector('.dj-set-head')")) << "the set never came";
  h.window()->Eval(
      "if (!BroxDJ.setOpen) document.querySelector('.dj-set-head').click();"
      "document.querySelector('.dj-tab[data-tab=\"fx\"]').click()");
  clickOn(h, ".dj-fx-echo");
  auto echo = phone.next(
      "djfx", [](const wire::Object& l) { return wire::OptString(&l, "fx", "") == "echo"; });
  ASSERT_TRUE(echo) << "the phone never heard the echo";
  EXPECT_TRUE(wire::OptBool(&*echo, "on", false));
  EXPECT_DOUBLE_EQ(wire::OptFloat(&*echo, "div", 0), 0.5);

  // A hot cue set, then tapped: the party moves there.
  h.window()->Eval("document.querySelector('.dj-tab[data-tab=\"deck\"]').click()");
  clickOn(h, ".dj-cue");
  ASSERT_TRUE(waitPage(h, "BroxDJ.cuesOf(BroxDJ.lastSong)[0] !== null"));
  const int64_t cue = std::stoll(h.ask("BroxDJ.cuesOf(BroxDJ.lastSong)[0]"));
  clickOn(h, ".dj-cue");
  EXPECT_TRUE(phone.next("state",
                         [&](const wire::Object& l) {
                           const wire::Object* s = stateIn(l);
                           return wire::OptString(s, "fileId", "") == firstId &&
                                  wire::OptInt64(s, "posMs", -1) == cue;
                         }))
      << "the phone never heard the party move to the cue at " << cue << " ms";

  // Behind the panel the page measured the crate's files from the media folder, each whole
  // across the ranges it asked for, and told the program.
  EXPECT_TRUE(h.waitNamed("djScan", 2, 60000)) << "the page never reported both measures";
  for (const wire::Object& scan : h.named("djScan")) {
    EXPECT_NEAR(wire::OptInt64(&scan, "durMs", 0), 30000, 100) << wire::OptString(&scan, "id", "");
  }
}

}  // namespace djpanel_test
}  // namespace palimbrosa::e2e
