// The party clock that the stage frame keeps, read in a real page host beside the native party
// clock of a member in a real party: the frame's mapping of its own clock through the probes and
// the host offset must land within a few milliseconds of the member's own reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/party/party.h"
#include "app/timing/timing.h"
#include "frame_party.h"

namespace palimbrosa::e2e {
namespace stage_clock_test {

using win::testing::Harness;

TEST(StageClock, TheFramesPartyClockReadsTheMembersOwn) {
  std::unique_ptr<app::App> host = FramePc("pc-00000000000000bb", "Bob");
  const int port = HostOnFreePort(*host);
  ASSERT_GT(port, 0);

  std::unique_ptr<app::App> member = FramePc("pc-00000000000000aa", "Alice");
  // Each frame reading is kept with the member's party clock at the moment it arrived.
  std::mutex mu;
  std::vector<int64_t> apart;
  app::App* m = member.get();
  Harness h([&](win::Options& o) {
    o.WebRoot = std::string(REPO_ROOT) + "/web";
    auto record = o.OnMessage;
    o.OnMessage = [record, m, &mu, &apart](const std::string& text) {
      const int64_t native = m->timing().hostNowMs();
      auto msg = wire::Decode(text);
      if (msg.ok() && wire::OptString(&*msg, "m", "") == "partyNow") {
        std::lock_guard lock(mu);
        apart.push_back(wire::OptInt64(&*msg, "t", 0) - native);
        return;
      }
      record(text);
      m->HandleMessage(text);
    };
  });
  // Both leave before the window goes, also when an assertion ends the test early.
  struct Leave {
    app::App& a;
    ~Leave() { a.leaveParty("the test is over"); }
  } leaveMember{*member}, leaveHost{*host};
  ASSERT_TRUE(h.window());
  member->Attach(std::make_shared<ToWindow>(h), nullptr);
  member->partyFacet().dialPartyVia("127.0.0.1", port, false, false);
  ASSERT_TRUE(h.waitUntil([&] { return member->clockReady(); }, 20000));

  ASSERT_TRUE(WaitFrameMapped(h))
      << "the frame never mapped its clock: "
      << h.ask(
             "[document.getElementById('stage').src, typeof brox.get('stage'), "
             "document.getElementById('stage').contentWindow.location.href, typeof "
             "document.getElementById('stage').contentWindow.PlayerController].join(' ')");

  for (int i = 0; i < 15; i++) {
    h.window()->Eval(
        "window.chrome.webview.postMessage(JSON.stringify({m: 'partyNow', t: Math.floor(" +
        std::string(kFramePartyNow) + ")}))");
    ASSERT_TRUE(h.waitUntil(
        [&] {
          std::lock_guard lock(mu);
          return static_cast<int>(apart.size()) > i;
        },
        10000));
  }
  std::vector<int64_t> sorted;
  {
    std::lock_guard lock(mu);
    sorted = apart;
  }
  std::sort(sorted.begin(), sorted.end());
  // The reading travels to the native side before it is compared, so the frame is behind by
  // that trip at most. On a busy machine a single trip can take tens of milliseconds; the
  // mapping's own accuracy is a benchmark's figure, this only shows the two clocks are one.
  EXPECT_LE(std::abs(sorted[sorted.size() / 2]), 10) << "median";
  for (int64_t d : sorted)
    EXPECT_LE(std::abs(d), 60);
  RecordProperty("median_ms", static_cast<int>(sorted[sorted.size() / 2]));
}

}  // namespace stage_clock_test
}  // namespace palimbrosa::e2e
