// This PC's network side: the report loop's cadence, flips and kept totals as the host's end of
// the line receives them, the host's network lines as this PC takes them, and the master's
// network tools as lines to the host or the host's own answer.
#include "app/nethealth/net.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "app/nethealth/nethealth.h"
#include "phone.h"
#include "restore.h"
#include "volume_fixture.h"

namespace palimbrosa::app {
namespace net_test {

using testing::Restore;
using volumetest::kMe;
using volumetest::ScriptedHost;
using volumetest::Welcomed;

using ProbeMaker = std::function<std::function<netprobe::Link(const std::string&)>()>;

// The link every report of these tests reads: Wi-Fi at -70 dBm, 54 Mbps, 5 GHz.
ProbeMaker wifiProbe() {
  return [] {
    return std::function<netprobe::Link(const std::string&)>([](const std::string&) {
      netprobe::Link l;
      l.Transport = 1;
      l.Rssi = -70;
      l.LinkMbps = 54;
      l.FreqMhz = 5180;
      return l;
    });
  };
}

// stops, stall ms, silent ms, playing, silent now, drift, not playing ms, read at
std::vector<int64_t> totals(int64_t playing, int64_t notPlaying, int64_t readAt = 500000) {
  return {2, 1500, 300, playing, 0, 12, playing ? -1 : notPlaying, readAt};
}

struct Loop : ::testing::Test {
  Restore<ProbeMaker> probe{seamNetProbe, wifiProbe()};
  Welcomed pc;

  void SetUp() override {
    ASSERT_TRUE(pc.welcomed);
    ASSERT_TRUE(pc.viewBecomes(
        [](const wire::Object& v) { return wire::OptBool(&v, "connected", false); }));
  }
  // Waits for the report's next question to the page and answers it with t (none: stays
  // silent).
  void answer(const std::optional<std::vector<int64_t>>& t) {
    ASSERT_TRUE(testing::eventually([&] { return pc.page->count("netTotals?") > asked_; }))
        << "the report never asked the page";
    asked_ = pc.page->count("netTotals?");
    if (t) pc.app->netFrameTotals(t);
  }
  std::optional<wire::Object> net(int waitMs = 5000) { return pc.host.next("net", waitMs); }
  size_t asked_ = 0;
};

TEST_F(Loop, FirstAfterThreeSecondsThenEveryTen) {
  pc.after(2999);
  EXPECT_FALSE(net(300));
  pc.after(1);
  answer(totals(1, 0));
  std::optional<wire::Object> r = net();
  ASSERT_TRUE(r);
  for (auto [key, want] : {std::pair{"tr", 1},
                           {"rs", -70},
                           {"ls", 54},
                           {"fq", 5180},
                           {"pl", 1},
                           {"sc", 2},
                           {"sm", 1500},
                           {"qm", 300},
                           {"dr", 12}})
    EXPECT_EQ(wire::OptInt(&*r, key, -999), want) << key;
  EXPECT_FALSE(wire::Has(&*r, "fl"));
  pc.after(9999);
  EXPECT_FALSE(net(300));
  pc.after(1);
  answer(totals(1, 0));
  EXPECT_TRUE(net());
  // A new welcome's start puts the first report 3 s off again; the old chain is retired.
  pc.after(5000);
  pc.app->netHealth().netStart();
  pc.after(5000);
  EXPECT_FALSE(net(300));
  pc.after(2999);
  EXPECT_FALSE(net(300));
  pc.after(1);
  answer(totals(1, 0));
  EXPECT_TRUE(net());
  EXPECT_EQ(pc.page->count("netTotals?"), 3u);
}

TEST_F(Loop, FlipsAtMostOneASecond) {
  pc.app->netFrameFlip(totals(0, 0));
  std::optional<wire::Object> first = net();
  ASSERT_TRUE(first);
  EXPECT_EQ(wire::OptInt(&*first, "fl", 0), 1);
  EXPECT_EQ(wire::OptInt(&*first, "pl", -1), 0);
  EXPECT_FALSE(wire::Has(&*first, "sc"));  // a flip carries no totals
  pc.after(300);
  pc.app->netFrameFlip(totals(1, 0));
  pc.app->netFrameFlip(totals(0, 0, 600000));  // a new stop replaces the held one
  pc.after(699);
  EXPECT_FALSE(net(300));
  pc.after(1);
  std::optional<wire::Object> held = net();
  ASSERT_TRUE(held);
  EXPECT_EQ(wire::OptInt(&*held, "fl", 0), 1);
  EXPECT_EQ(wire::OptInt(&*held, "np", -1), 700);  // the newest totals, aged since they came
  // The full report resets the marks: a flip that repeats it sends nothing.
  pc.after(2000);
  answer(totals(1, 0));
  ASSERT_TRUE(net());
  pc.after(2000);
  pc.app->netFrameFlip(totals(1, 0));
  EXPECT_FALSE(net(500));
  pc.app->netFrameFlip(totals(0, 40));
  EXPECT_TRUE(net());
}

TEST_F(Loop, KeptTotalsAgeThenLapse) {
  pc.after(3000);
  answer(totals(0, 5000));
  std::optional<wire::Object> r = net();
  ASSERT_TRUE(r);
  EXPECT_EQ(wire::OptInt(&*r, "np", -1), 5000);
  pc.after(10000);
  answer(std::nullopt);  // the page stays silent: 1.2 s, then the totals of 10 s ago
  r = net();
  ASSERT_TRUE(r);
  EXPECT_EQ(wire::OptInt(&*r, "np", -1), 15000);
  pc.after(10000);
  answer(std::nullopt);
  r = net();
  ASSERT_TRUE(r);
  EXPECT_EQ(wire::OptInt(&*r, "np", -1), 25000);
  EXPECT_EQ(wire::OptInt(&*r, "sc", -1), 2);
  pc.after(10000);  // 30 s: too old to stand in
  answer(std::nullopt);
  r = net();
  ASSERT_TRUE(r);
  EXPECT_FALSE(wire::Has(&*r, "sc"));
  EXPECT_FALSE(wire::Has(&*r, "np"));
  EXPECT_EQ(wire::OptInt(&*r, "tr", -1), 1);
}

TEST_F(Loop, LeavingReleasesAWaitingReport) {
  pc.after(3000);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::eventually([&] { return pc.page->count("netTotals?") == 1; }));
  pc.app->leaveParty("test");
  EXPECT_FALSE(net(500));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1150));
}

// A member whose host's end the test plays, welcomed as a resting line.
struct HostLines : ::testing::Test {
  testing::Peer pc{kMe, "Alice"};
  ScriptedHost host;

  void SetUp() override {
    pc.join(host.port());
    ASSERT_TRUE(host.accept());
    host.write(
        {{"type", "welcome"},
         {"hostName", "Bob"},
         {"djId", "pc-b"},
         {"rt", 1},
         {"ra", 1},
         {"members", wire::List{wire::Object{{"id", "pc-b"}, {"name", "Bob"}, {"isHost", true}},
                                wire::Object{{"id", kMe}, {"name", "Alice"}}}}});
    ASSERT_TRUE(pc.viewBecomes(
        [](const wire::Object& v) { return wire::OptBool(&v, "connected", false); }));
  }
  wire::Object rest() {
    const wire::Object v = pc.lastParty();
    const wire::Object* r = wire::OptObject(&v, "rest");
    return r ? *r : wire::Object{};
  }
  bool restSays(const char* key) {
    const wire::Object r = rest();
    return wire::OptBool(&r, key, false);
  }
  // Writes the host's line and waits until the log holds the text (or, with no text, a moment).
  void line(const wire::Object& l, const std::string& text) {
    host.write(l);
    if (text.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return;
    }
    EXPECT_TRUE(testing::eventually([&] { return pc.linesWith(text) > 0; })) << text;
  }
};

TEST_F(HostLines, RestEventsIdentAndLabel) {
  EXPECT_EQ(pc.linesWith("😴 the host says this PC still rests (its line dropped and came back) — "
                         "its stream stays stopped"),
            1);
  EXPECT_TRUE(restSays("on"));
  EXPECT_TRUE(restSays("auto"));

  line({{"type", "rest"}, {"on", 0}, {"auto", 0}, {"by", "Alice"}},
       "▶ this PC is BACK — by the master Alice");
  line({{"type", "rest"}, {"on", 1}, {"auto", 0}, {"by", "Alice"}},
       "😴 this PC RESTS — by the master Alice: its stream stops, it stays in the party and "
       "keeps its clock");
  const wire::Object want{{"on", true}, {"auto", false}, {"by", "Alice"}};
  EXPECT_EQ(rest(), want);
  line({{"type", "rest"}, {"on", 1}, {"auto", 0}, {"by", "Alice"}}, "");
  EXPECT_EQ(pc.linesWith("😴 this PC RESTS"), 1);

  // The host's books say otherwise: the view puts it right, either way.
  line({{"type", "nets"}, {"m", wire::List{wire::Object{{"id", kMe}, {"g", 0}}}}},
       "📶 the host's books say this PC plays — put right (the line lost the host's word)");
  EXPECT_FALSE(restSays("on"));
  line({{"type", "nets"}, {"m", wire::List{wire::Object{{"id", kMe}, {"g", 0}, {"rt", 1}}}}},
       "📶 the host's books say this PC RESTS — put right (the line lost the host's word)");
  EXPECT_EQ(pc.linesWith("😴 this PC RESTS — by the master : its stream stops"), 1);
  EXPECT_TRUE(restSays("on"));
  const wire::Object v = pc.lastParty();
  const wire::Object* nets = wire::OptObject(&v, "nets");
  ASSERT_NE(nets, nullptr) << wire::Encode(v);
  EXPECT_TRUE(wire::Has(nets, "m"));

  line({{"type", "nets"}, {"ev", 1}}, "📶 the host says: a device rests (the network's verdict)");
  ASSERT_TRUE(testing::eventually([&] { return pc.page->count("netEvent") == 1; }));
  const wire::Object ev = pc.page->named("netEvent").back();
  EXPECT_EQ(wire::OptInt(&ev, "k", 0), 1);
  line({{"type", "nets"}, {"ev", 2}, {"id", kMe}, {"name", "Alice"}, {"by", "Bob"}},
       "📶 the host says: Alice is back (by Bob)");
  EXPECT_EQ(pc.page->count("netEvent"), 1u);  // this PC's own: only its party view

  line({{"type", "ident"}, {"by", "Alice"}}, "🔦 the master (Alice) asked this PC to show itself");
  EXPECT_EQ(pc.window->flashes, 1);
  EXPECT_EQ(pc.page->count("ident"), 1u);

  line({{"type", "renamed"}, {"name", "Kitchen"}, {"by", "Alice"}},
       "✏ the master (Alice) named this PC “Kitchen” for this party");
  EXPECT_EQ(pc.app->netHealth().myPartyName(), "Kitchen");

  // Taking the party over ends the rest: a host never rests.
  ASSERT_TRUE(restSays("on"));
  pc.app->netHealth().netTookOver();
  EXPECT_EQ(pc.linesWith("▶ this PC took the party over — a host never rests: it plays again"), 1);
  EXPECT_FALSE(restSays("on"));
  pc.app->leaveParty("test");
  EXPECT_EQ(pc.app->netHealth().myPartyName(), "Alice");
}

TEST(NetTools, DeckHoldersRestGoesToTheHost) {
  Welcomed deck;
  ASSERT_TRUE(deck.welcomed);
  ASSERT_TRUE(deck.viewBecomes(
      [](const wire::Object& v) { return wire::OptBool(&v, "connected", false); }));
  deck.app->netRest("B", true);
  std::optional<wire::Object> l = deck.host.next("cmd_rest");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (wire::Object{{"type", "cmd_rest"}, {"id", "B"}, {"on", 1}}));

  Welcomed other("pc-00000000000000cc");
  ASSERT_TRUE(other.welcomed);
  ASSERT_TRUE(other.viewBecomes(
      [](const wire::Object& v) { return wire::OptBool(&v, "connected", false); }));
  other.app->netRest("B", true);
  other.app->netIdent("B");
  EXPECT_FALSE(other.host.next("cmd_rest", 300));
  EXPECT_FALSE(other.host.next("cmd_ident", 300));
}

TEST(NetTools, HostRefusesToRestAnOldPhone) {
  testing::Peer pc(kMe, "Alice");
  const int port = pc.host(false);
  ASSERT_GT(port, 0);
  testing::Phone phone(port, "ph-1", "Bob");
  ASSERT_TRUE(phone.next("welcome"));
  ASSERT_TRUE(pc.viewBecomes([](const wire::Object& v) {
    const wire::List* m = wire::OptArray(&v, "members");
    return m && m->size() == 2;
  }));
  pc.app->netRest("ph-1", true);
  ASSERT_EQ(pc.page->count("toastKey"), 1u);
  EXPECT_EQ(pc.page->named("toastKey").back(),
            (wire::Object{{"m", "toastKey"}, {"key", "NET_REST_REFUSED_OLD"}, {"name", "Bob"}}));
}

// A song the video site cannot play here: the site's player never loaded on the hosting PC's
// stage, and its page says so with each start report of a player that never moved. Those starts
// are the site's doing, not the network's: song after song, the health view the phones get
// gives the PC no late start and no "struggling" grade.
TEST(NetBooks, StartsWithoutTheSitesPlayerAreNotTheNetworksFault) {
  testing::Peer pc(kMe, "Alice");
  const int port = pc.host(false);
  ASSERT_GT(port, 0);
  testing::Phone ann(port, "ph-ann", "Ann"), ben(port, "ph-ben", "Ben");
  ASSERT_TRUE(ann.next("welcome"));
  ASSERT_TRUE(ben.next("welcome"));
  ASSERT_TRUE(pc.viewBecomes([](const wire::Object& v) {
    const wire::List* m = wire::OptArray(&v, "members");
    return m && m->size() == 3;
  }));
  // Each song's state as Ann gets it; its sequence number.
  const auto play = [&](const std::string& id) -> int64_t {
    pc.app->HandleMessage(R"({"m":"loadYt","videoId":")" + id + R"(","title":"Song"})");
    std::optional<wire::Object> line = ann.next(
        "state", [&](const wire::Object& l) { return wire::OptString(&l, "videoId", "") == id; });
    return line ? wire::OptInt64(&*line, "seq", -1) : -1;
  };
  for (const std::string id : {"dQw4w9WgXcQ", "9bZkp7q19f0"}) {
    const int64_t seq = play(id);
    ASSERT_GT(seq, 0) << id;
    pc.app->HandleMessage(R"({"m":"songStart","st":0,"noSite":true,"seq":)" + std::to_string(seq) +
                          "}");
  }
  ASSERT_GT(play("kJQP7kiw5Fk"), 0);
  // The view the host builds from here on: the PC's row.
  std::optional<wire::Object> nets =
      ann.next("nets", [](const wire::Object& l) { return wire::OptArray(&l, "m") != nullptr; });
  ASSERT_TRUE(nets);
  const wire::Object* mine = nullptr;
  for (const wire::Value& row : *wire::OptArray(&*nets, "m"))
    if (row.isObject() && wire::OptString(&row.object(), "id", "") == kMe) mine = &row.object();
  ASSERT_NE(mine, nullptr) << wire::Encode(*nets);
  EXPECT_EQ(wire::OptInt(mine, "lt", -1), 0) << wire::Encode(*mine);
  EXPECT_NE(wire::OptInt(mine, "g", -1), 2) << wire::Encode(*mine);
  EXPECT_EQ(pc.linesWith("🎵 Alice: song start"), 0);
  EXPECT_EQ(pc.linesWith("the video site's player never loaded on this PC, so the host's network "
                         "books are not told"),
            2);
}

}  // namespace net_test
}  // namespace palimbrosa::app
