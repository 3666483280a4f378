// The decoding guard's native list: the page's decodes followed, a page that died decoding a file
// logged on the next load, and every later page told which files it must not decode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/timing/timing.h"
#include "dj_fixture.h"
#include "wire/playback_state.h"

namespace palimbrosa::app::djtest {
namespace decodeguard_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct GuardPc : CratePc {
  void decoding(const std::string& id, bool on) {
    say({{"m", "djDecode"}, {"fileId", id}, {"on", on}});
  }
  void reload() { pc.app->onPageReady(); }
  // The ids of each "djDecodeNo" the pages were sent, in order.
  std::vector<std::vector<std::string>> refusals() {
    std::vector<std::vector<std::string>> out;
    for (const wire::Object& m : pc.page->named("djDecodeNo")) {
      std::vector<std::string> ids;
      if (const wire::List* l = wire::OptArray(&m, "ids"))
        for (size_t i = 0; i < l->size(); i++)
          ids.push_back(wire::ArrString(*l, static_cast<int64_t>(i), "?"));
      out.push_back(ids);
    }
    return out;
  }
  std::vector<std::string> died() { return pc.notesStarting("WARN", "🛡 the page closed"); }
};

TEST(DecodeGuard, APageThatDiesDecodingAFileHasItRefusedByEveryLaterPage) {
  GuardPc g;
  g.reload();
  EXPECT_THAT(g.refusals(), IsEmpty()) << "nothing is refused before a page died";

  // A phone's file id, which is no content id, is followed as any other.
  g.decoding("ph-0042_x", true);
  g.reload();
  g.reload();
  EXPECT_THAT(g.refusals(), ElementsAre(ElementsAre("ph-0042_x"), ElementsAre("ph-0042_x")));
  EXPECT_THAT(
      g.died(),
      ElementsAre("🛡 the page closed while it decoded the music file ph-0042_x — it is "
                  "not decoded again this session (a file too big to decode, or one its "
                  "decoder cannot take)"))
      << "logged once, at the load after the page died";
}

TEST(DecodeGuard, FollowsAtMostEightDecodesAndOnlyItsOwnEnds) {
  GuardPc g;
  for (int i = 0; i < 9; i++)
    g.decoding("f" + std::to_string(i), true);
  g.decoding("f0", true);          // already followed: stays once
  g.decoding("elsewhere", false);  // never followed: changes nothing
  g.decoding("f1", false);         // ended well
  g.say({{"m", "djDecode"}, {"fileId", "bad id"}, {"on", true}});
  g.say({{"m", "djDecode"}, {"fileId", std::string(65, 'a')}, {"on", true}});
  g.say({{"m", "djDecode"}, {"fileId", "f2"}, {"on", "yes"}});  // not a boolean: an end
  g.reload();
  EXPECT_THAT(g.refusals(), ElementsAre(ElementsAre("f0", "f3", "f4", "f5", "f6", "f7")))
      << "the ninth (f8) came with eight in flight";
  EXPECT_EQ(g.died().size(), 6u);
}

TEST(DecodeGuard, NamesAFileByItsCrateTrackThenThePartySongThenItsId) {
  GuardPc g;
  testing::writeFile(
      g.crateFile(),
      crateJson({R"({"id":"c1","title":"Tune","artist":"Band","ext":"wav","size":1})",
                 R"({"id":"c2","title":")" + std::string(90, 'x') + R"(","ext":"wav","size":1})"}));
  g.pc.app->timing().applyIncoming(
      wire::FileState("Party Song", "p1", 1000, "127.0.0.1", 1, true, 0, g.pc.clock.NowMs(), 2));

  struct Case {
    std::string id;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"c1", "“Band – Tune” (c1)"},
      {"c2", "“" + std::string(80, 'x') + "” (c2)"},
      {"p1", "“Party Song” (p1)"},
      {"zz", "zz"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(g.dj().decodeName(c.id), c.name) << c.id;
}

}  // namespace decodeguard_test
}  // namespace palimbrosa::app::djtest
