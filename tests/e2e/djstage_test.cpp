// The stage page's DJ sound and the decoding guard across whole programs: a host and a member,
// each in its own network namespace with its own headless page host on its own speaker of a
// recorded room (party_sound.h).
#include <gtest/gtest.h>

#include <string>

#include "party_sound.h"

namespace palimbrosa::e2e {
namespace djstage_test {

// A phone's file id, which is no content id: the page reports and refuses it all the same.
const std::string kPhoneFile = "ph-0042_x";

TEST(DjStageParty, APageReloadedWhileItDecodesAFileRefusesItFromThenOn) {
  SoundParty party;
  ASSERT_TRUE(party.ready()) << party.why();
  win::testing::Harness& page = party.memberPage();
  const std::string refused = "window.BroxDecodeNo && BroxDecodeNo['" + kPhoneFile + "'] === 1";
  ASSERT_EQ(page.ask(refused), "false");

  // The page starts decoding the file and goes before it ends: the program heard the start
  // before the new page's ready, on the one page-message task.
  page.window()->Eval("BroxDecodeHook('" + kPhoneFile + "', true)");
  ASSERT_TRUE(page.waitNamed("djDecode", 1, 10000)) << "the page never said it decodes";
  page.window()->Eval("location.reload()");

  const std::string warn = "🛡 the page closed while it decoded the music file " + kPhoneFile +
                           " — it is not decoded again this session";
  auto warned = [&] {
    int n = 0;
    for (const std::string& l : party.memberApp().recorderRef().Tail(1000))
      if (l.find("  WARN  ") != std::string::npos && l.find(warn) != std::string::npos) n++;
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return page.ask(refused) == "true"; }, 30000))
      << "the reloaded page was never told to refuse " << kPhoneFile;
  EXPECT_EQ(warned(), 1);

  // Every later page of this run is told again; the line is not written twice.
  page.window()->Eval("location.reload()");
  ASSERT_TRUE(waitFor([&] { return page.ask(refused) == "true"; }, 30000))
      << "the page after that was not told";
  EXPECT_EQ(warned(), 1);
  // The host's page never decoded it and refuses nothing.
  EXPECT_EQ(party.hostPage().ask(refused), "false");
}

}  // namespace djstage_test
}  // namespace palimbrosa::e2e
