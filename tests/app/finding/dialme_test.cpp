// A hosting PC's handler of call-back requests: what reaches the host's decision, and which of
// its answers reach the log (every dial, refusals once per 10 s per asker, at most 64 askers).
#include <gtest/gtest.h>

#include "app/finding/finding.h"
#include "discovery/datagrams.h"
#include "peer.h"
#include "restore.h"

namespace palimbrosa::app {
namespace dialme_test {

using testing::Restore;

using DialBackFn = std::function<std::pair<int, std::string>(
    const std::shared_ptr<party::Host>&, const std::string&, int, const std::string&, int,
    const std::string&)>;

// One call into the replaced decision, copied so the test can check it after the handler returns.
// host keeps only whether a party was passed, so a record does not hold the party alive.
struct Asked {
  std::string id, fromIp, toHost;
  int n = 0, port = 0;
  bool host = false;
};

struct DialMeFixture : testing::Peer {
  DialMeFixture() : Peer("pc-00000000000000aa", "Hana") {}
  // Only pc-1 carries a name, so its log line reads "Ann (pc-1)" while the other askers appear by
  // id alone.
  discovery::DialMe ask(const std::string& id, int n) {
    discovery::DialMe d;
    d.Id = id;
    d.Name = id == "pc-1" ? "Ann" : "";
    d.To = "10.42.0.1:42901";
    d.Port = 40001;
    d.N = n;
    return d;
  }
  // The first number picks the logging rule: with 0 both requests below are logged, with 2 repeats
  // are rationed.
  std::pair<int, std::string> answer{0, "dialling 10.42.0.2:40001"};
  std::vector<Asked> asked;
  // Declared after answer and asked, so it is destroyed before them: its lambda reaches both
  // through this.
  Restore<DialBackFn> decide{
      seamDialBack, [this](const std::shared_ptr<party::Host>& h, const std::string& id, int n,
                           const std::string& from, int port, const std::string& to) {
        asked.push_back({id, from, to, n, port, h != nullptr});
        return answer;
      }};
};

TEST(OnDialMe, DialsAreAlwaysLoggedRefusalsRationedPerAsker) {
  DialMeFixture h;
  ASSERT_GT(h.host(true), 0);
  h.app->finding().onDialMe(h.ask("pc-1", 1), "10.42.0.2");
  h.app->finding().onDialMe(h.ask("pc-1", 2), "10.42.0.2");
  ASSERT_EQ(h.asked.size(), 2u);
  EXPECT_EQ(h.asked[0].id, "pc-1");
  EXPECT_EQ(h.asked[0].fromIp, "10.42.0.2");
  EXPECT_EQ(h.asked[0].toHost, "10.42.0.1");
  EXPECT_EQ(h.asked[0].port, 40001);
  EXPECT_TRUE(h.asked[0].host);
  EXPECT_EQ(h.linesWith("📞 Ann (pc-1) at 10.42.0.2 cannot reach this PC's party and asks to be "
                        "called back (its call #1): dialling 10.42.0.2:40001"),
            1);
  // The shared wording counts both calls, #1 and #2, made with no clock step between them.
  EXPECT_EQ(h.linesWith("cannot reach this PC's party"), 2);

  h.answer = {2, "dialled 5 ms ago"};
  const std::string refused =
      "📞 pc-2 at 10.42.0.3 asks to be called back (its call #3) — not dialled: dialled 5 ms ago";
  h.app->finding().onDialMe(h.ask("pc-2", 3), "10.42.0.3");
  // At 9999 ms the repeat is dropped; 1 ms later it is logged, so the dropped one did not restart
  // the 10 s.
  h.after(9999);
  h.app->finding().onDialMe(h.ask("pc-2", 3), "10.42.0.3");
  EXPECT_EQ(h.linesWith(refused), 1);
  h.after(1);
  h.app->finding().onDialMe(h.ask("pc-2", 3), "10.42.0.3");
  EXPECT_EQ(h.linesWith(refused), 2);

  // 64 askers are held; a 65th is never noted, while the held ones still are.
  for (int i = 0; i < 63; i++)
    h.app->finding().onDialMe(h.ask("pc-x" + std::to_string(i), 1), "10.42.0.9");
  // pc-2 and the 63 pc-x askers fill the 64 places.
  h.app->finding().onDialMe(h.ask("pc-late", 1), "10.42.0.9");
  EXPECT_EQ(h.linesWith("📞 pc-late at"), 0);
  // Ten seconds let pc-2 be logged a third time but free no place for pc-late.
  h.after(10000);
  h.app->finding().onDialMe(h.ask("pc-late", 1), "10.42.0.9");
  h.app->finding().onDialMe(h.ask("pc-2", 3), "10.42.0.3");
  EXPECT_EQ(h.linesWith("📞 pc-late at"), 0);
  EXPECT_EQ(h.linesWith(refused), 3);

  // A new party starts the book afresh.
  h.app->leaveParty("again");
  ASSERT_GT(h.host(true), 0);
  // The answer is still the refusal set above, so this line shows pc-late now has a place.
  h.app->finding().onDialMe(h.ask("pc-late", 1), "10.42.0.9");
  EXPECT_EQ(h.linesWith("📞 pc-late at"), 1);
}

TEST(OnDialMe, AMemberPCDecidesNothing) {
  DialMeFixture m;
  m.join(testing::deadPort());
  m.app->finding().onDialMe(m.ask("pc-1", 1), "10.42.0.2");
  // The request stops before the decision, not merely before the log.
  EXPECT_TRUE(m.asked.empty());
  EXPECT_EQ(m.linesWith("📞"), 0);
}

}  // namespace dialme_test
}  // namespace palimbrosa::app
