// Holding the party while this PC is off its network: the hold, the held songs, the watch that
// redials once the network is back or gives up after ten minutes, and the flaps it forgives.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/core/seams.h"
#include "restore.h"
#include "volume_fixture.h"

namespace palimbrosa::app {
namespace netheld_test {

using testing::eventually;
using testing::Restore;
using volumetest::ScriptedHost;

// Eleven characters: a song id the queue takes.
std::string song(int i) {
  std::string id = "song" + std::to_string(1000000 + i);
  return id.substr(0, 11);
}

// A welcomed member of a party whose host the test plays, on a network the test switches.
struct Held : testing::Peer {
  Held() : Peer(volumetest::kMe, "Alice") {
    join(host.port());
    welcomed = host.welcome("pc-00000000000000bb");
  }
  int toasts(const std::string& key) const {
    int n = 0;
    for (const wire::Object& o : page->named("toastKey"))
      if (wire::OptString(&o, "key", "") == key) n++;
    return n;
  }
  std::vector<int64_t> sentCounts() const {
    std::vector<int64_t> out;
    for (const wire::Object& o : page->named("toastKey"))
      if (wire::OptString(&o, "key", "") == "QUEUE_SENT") out.push_back(wire::OptInt(&o, "n", -1));
    return out;
  }
  int64_t viewInt(const char* key) {
    const wire::Object v = lastParty();
    return wire::OptInt(&v, key, -1);
  }
  bool viewHeld() {
    const wire::Object v = lastParty();
    return v.at("netHold").asBool();
  }
  // The line drops while this PC has no address on the party's network.
  bool loseTheNetwork() {
    onSubnet = false;
    host.drop();
    return eventually([&] { return toasts("NET_LEFT_PARTY") == 1; });
  }
  // The network is back: the watch's next tick sees it and the redial follows 0.9 s later;
  // false when either does not come.
  bool networkBack() {
    onSubnet = true;
    const int back = toasts("NET_BACK");
    const int dials = linesWith("dialling the party at 127.0.0.1");
    if (!eventually([&] {
          clock.Advance(2000);
          return toasts("NET_BACK") > back;
        }))
      return false;
    return eventually([&] {
      clock.Advance(100);
      return linesWith("dialling the party at 127.0.0.1") > dials;
    });
  }
  // The song ids of the next n "cmd_queue_add" lines, each within waitMs.
  std::vector<std::string> songsSent(int n, int waitMs = 10000) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      std::optional<wire::Object> m = host.next("cmd_queue_add", waitMs);
      if (!m) break;
      const wire::Object* item = &m->at("item").object();
      ids.push_back(wire::OptString(item, "videoId", ""));
    }
    return ids;
  }

  ScriptedHost host;
  bool welcomed = false;
  std::atomic<bool> onSubnet{true};
  Restore<std::function<bool(const std::string&)>> subnet{
      seamOnSubnet, [this](const std::string&) { return onSubnet.load(); }};
};

TEST(NetHeld, SongsWaitForTheNetworkAndGoAtTheNextWelcomeEightAtOnce) {
  Held f;
  ASSERT_TRUE(f.welcomed);
  ASSERT_TRUE(f.loseTheNetwork());
  EXPECT_TRUE(f.viewHeld());
  EXPECT_EQ(f.linesWith("🧭 this PC is not on the party's network — holding the party open until "
                        "it is back"),
            1);
  for (int i = 0; i < 21; ++i)
    f.app->queueAdd(song(i), "Song " + std::to_string(i));
  EXPECT_EQ(f.toasts("QUEUE_HELD"), 20);
  EXPECT_EQ(f.toasts("QUEUE_HELD_FULL"), 1) << "the 21st is one too many";
  EXPECT_EQ(f.viewInt("held"), 20);
  EXPECT_EQ(f.linesWith("🎵 queued locally while the wire is down: 20 waiting"), 1);

  ASSERT_TRUE(f.networkBack());
  EXPECT_EQ(f.linesWith("🧭 the network is back — dialling the party again"), 1);
  EXPECT_FALSE(f.viewHeld());
  ASSERT_TRUE(f.host.welcome("pc-00000000000000bb"));
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i)
    want.push_back(song(i));
  std::vector<std::string> got = f.songsSent(8);
  EXPECT_TRUE(f.songsSent(1, 300).empty()) << "the ninth waits 350 ms";
  while (got.size() < 20) {
    f.clock.Advance(350);
    std::vector<std::string> more = f.songsSent(1, 300);
    got.insert(got.end(), more.begin(), more.end());
    if (f.clock.NowMs() > mono::kOffsetMs + 60000) break;
  }
  EXPECT_EQ(got, want) << "in the order added";
  ASSERT_TRUE(eventually([&] {
    f.clock.Advance(350);
    return !f.sentCounts().empty();
  }));
  EXPECT_EQ(f.sentCounts(), std::vector<int64_t>{20});
  EXPECT_EQ(f.viewInt("held"), 0);
  EXPECT_EQ(f.toasts("NET_LEFT_PARTY"), 1);
}

// The line refuses a song (closed, full): the song stays held at the head instead of being
// counted as sent, and goes with the rest at the next welcome.
TEST(NetHeld, ASongTheLineRefusesStaysHeldForTheNextWelcome) {
  Held f;
  ASSERT_TRUE(f.welcomed);
  ASSERT_TRUE(f.loseTheNetwork());
  for (int i = 0; i < 12; ++i)
    f.app->queueAdd(song(i), "");
  ASSERT_TRUE(f.networkBack());
  ASSERT_TRUE(f.host.welcome("pc-00000000000000bb"));
  EXPECT_EQ(f.songsSent(8).size(), 8u);
  // In the pause after the eighth the line goes, without a word to the ladder yet.
  std::shared_ptr<party::Client> c = f.app->clientNow();
  ASSERT_TRUE(c);
  c->Close();
  ASSERT_TRUE(eventually([&] {
    f.clock.Advance(350);
    return !f.sentCounts().empty();
  }));
  EXPECT_EQ(f.sentCounts(), std::vector<int64_t>{8});
  EXPECT_EQ(f.viewInt("held"), 4);

  // The ladder hears of the lost line, redials, and the next welcome takes the four.
  const int lost = f.linesWith("disconnected: the test closed it");
  f.app->OnDisconnected("the test closed it", party::EndKind::Closed);
  EXPECT_EQ(f.linesWith("disconnected: the test closed it"), lost + 1);
  EXPECT_EQ(noteTexts(f), std::vector<std::string>{"📡 reconnecting…"});
  f.clock.Advance(1200);
  ASSERT_TRUE(f.host.welcome("pc-00000000000000bb"));
  EXPECT_EQ(f.songsSent(4), (std::vector<std::string>{song(8), song(9), song(10), song(11)}));
  ASSERT_TRUE(eventually([&] { return f.sentCounts().size() == 2; }));
  EXPECT_EQ(f.sentCounts().back(), 4);
  EXPECT_EQ(f.viewInt("held"), 0);
}

TEST(NetHeld, TenMinutesFromTheFirstHoldAndThePartyIsLeft) {
  Held f;
  ASSERT_TRUE(f.welcomed);
  ASSERT_TRUE(f.loseTheNetwork());
  f.app->queueAdd(song(1), "");
  f.clock.Advance(600000);
  EXPECT_EQ(f.toasts("NET_GAVE_UP"), 0) << "not before more than 600 s";
  ASSERT_TRUE(eventually([&] {
    f.clock.Advance(2000);
    return f.toasts("NET_GAVE_UP") == 1;
  }));
  EXPECT_TRUE(eventually([&] { return f.linesWith("left: the party's network never came back") == 1; }));
  EXPECT_EQ(f.linesWith("🧭 the party's network never came back — leaving"), 1);
  EXPECT_EQ(f.viewInt("held"), 0) << "leaving drops the held songs";
  EXPECT_EQ(f.viewInt("role"), 0);
}

// Each time the network comes back the ladder starts over with its quick redial, but only three
// times per welcome: a network that keeps flapping goes on to the ladder's end.
TEST(NetHeld, FourFlapsStartTheLadderOverOnlyThreeTimes) {
  Held f;
  ASSERT_TRUE(f.welcomed);
  f.host.refuse();
  ASSERT_TRUE(f.loseTheNetwork());
  for (int flap = 1; flap <= 4; ++flap) {
    SCOPED_TRACE(flap);
    // The redial after the network is refused; a reset ladder redials once more after 1.2 s,
    // by which time the network is gone again.
    ASSERT_TRUE(f.networkBack());
    if (flap == 4) break;
    ASSERT_TRUE(eventually([&] { return (int)noteTexts(f).size() == flap; }));
    f.onSubnet = false;
    // The redial's wait is armed just after the note, on the clock as it is then: the clock
    // moves on in steps until the redial has found the network gone.
    ASSERT_TRUE(eventually([&] {
      f.clock.Advance(100);
      return f.toasts("NET_LEFT_PARTY") == flap + 1;
    }));
  }
  // The fourth time nothing was reset: the ladder goes on to its last call and its end.
  ASSERT_TRUE(eventually([&] { return f.linesWith("left: host gone") == 1; }));
  EXPECT_EQ(noteTexts(f), std::vector<std::string>(3, "📡 reconnecting…"));
  EXPECT_EQ(f.linesWith("🛜 before the party ends here: one more call to the host this PC lost, "
                        "at 127.0.0.1"),
            1);
  EXPECT_EQ(pagewords::shown(f.page->named("toast").back()), "Lost the party connection.");
}

}  // namespace netheld_test
}  // namespace palimbrosa::app
