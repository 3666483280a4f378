// After a lost line, against a host the test plays on loopback: the fresh-join mark on the
// hellos, the knocks after a refusal or a silent host, the quick redial and the last call to a
// lost host, the redials while this PC has no route, and the clock offset kept for one host.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/core/seams.h"
#include "app/staying/staying.h"
#include "app/timing/timing.h"
#include "restore.h"
#include "volume_fixture.h"

namespace palimbrosa::app {
namespace rejoin_test {

using testing::eventually;
using testing::Restore;
using volumetest::kMe;
using volumetest::ScriptedHost;

const char* const kNoPhone = "That phone is already in the party.";

// A member PC whose host the test plays; the neighbour entry is unreadable and the hello cannot
// go out (so a chosen join dials at once), and the host's address is on this PC's network
// unless the test says not.
struct Member : testing::Peer {
  Member() : Peer(kMe, "Alice") {}
  std::string port() const { return std::to_string(host.port()); }
  // Lets the App's waits see the clock where it is now before a test says nothing happened.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }
  // Waits until part is in n log lines; then lets the step that logged it finish, so that a
  // wait it starts counts from the clock as it is.
  bool logs(const std::string& part, int n = 1) {
    if (!eventually([&] { return linesWith(part) == n; })) return false;
    settle();
    return true;
  }
  std::string lastToast() const {
    auto toasts = page->named("toast");
    return toasts.empty() ? "" : pagewords::shown(toasts.back());
  }
  // The key of the last toast the page words from its own table; "" without one.
  std::string lastToastKey() const {
    auto keyed = page->named("toastKey");
    return keyed.empty() ? "" : wire::OptString(&keyed.back(), "key", "");
  }
  int redials() const { return linesWith("joining 127.0.0.1:" + port() + " (reconnect)"); }
  // The host refuses the line it holds with kNoPhone, and this PC has heard it.
  bool deny() {
    const int was = linesWith(std::string("denied: ") + kNoPhone);
    host.write({{"type", "deny"}, {"reason", kNoPhone}});
    return logs(std::string("denied: ") + kNoPhone, was + 1);
  }
  bool connected() {
    return viewBecomes([](const wire::Object& v) { return v.at("connected").asBool(); });
  }
  // Dialled and welcomed, with the deck in this PC's hands.
  bool welcomed() {
    join(host.port());
    return host.welcome(kMe) && connected();
  }

  ScriptedHost host;
  std::atomic<bool> onSubnet{true};
  std::atomic<bool> noRoute{false};
  Restore<std::function<bool(const std::string&)>> subnet{
      seamOnSubnet, [this](const std::string&) { return onSubnet.load(); }};
  // Asked once a failed dial is logged, just before its redial is scheduled.
  std::atomic<int> routeAsks{0};
  Restore<std::function<bool(const std::shared_ptr<party::Client>&)>> route{
      seamNoRoute, [this](const std::shared_ptr<party::Client>&) {
        routeAsks++;
        return noRoute.load();
      }};
  Restore<std::function<netprobe::Neighbor(const std::string&)>> neighbor{
      seamNeighbor, [](const std::string&) { return netprobe::Neighbor{}; }};
  // The join's hellos cannot go out, so that none waits for an answer when the test ends.
  Restore<std::function<std::optional<discovery::HelloCall>(const std::string&, int)>> hello{
      seamSayHello, [](const std::string&, int) { return std::optional<discovery::HelloCall>{}; }};
};

int64_t fj(const wire::Object& hello) {
  return wire::OptInt(&hello, "fj", 0);
}

TEST(FreshJoin, TheHellosOfAChosenJoinSayFjUntilItsFirstWelcomeOnly) {
  Member f;
  f.app->joinParty("127.0.0.1", f.host.port());
  ASSERT_TRUE(f.host.accept());
  EXPECT_EQ(f.linesWith("📨 joining the party at 127.0.0.1:" + f.port() +
                        " (this PC's person chose it — from the first screen)"),
            1);
  // Refused and closed before any welcome: the knock's line is still the person's join.
  ASSERT_TRUE(f.deny());
  f.host.drop();
  ASSERT_TRUE(f.logs("🔁 the host answered but closed the line without a welcome — knocking "
                     "again (1 of 4)"));
  f.clock.Advance(1500);
  ASSERT_TRUE(f.host.welcome(kMe));
  ASSERT_TRUE(f.connected());
  // A lost welcomed line comes back without the mark.
  f.host.drop();
  ASSERT_TRUE(eventually([&] { return testing::noteTexts(f).size() == 1; }));
  Member::settle();
  f.clock.Advance(1200);
  ASSERT_TRUE(f.host.accept());
  // The person chooses a party again: a new token.
  f.app->joinParty("127.0.0.1", f.host.port());
  ASSERT_TRUE(f.host.accept());

  std::vector<int64_t> marks;
  for (const wire::Object& h : f.host.hellos) marks.push_back(fj(h));
  EXPECT_EQ(marks, (std::vector<int64_t>{1, 1, 0, 1}));
}

// The host refuses this PC on a line it keeps open: the knock 3.5 s later and its redial 1.5 s
// after; the fifth refusal leaves with the host's words.
TEST(Knocks, ARefusalOnAnOpenLineKnocksLaterAndTheFifthLeaves) {
  Member f;
  f.join(f.host.port());
  ASSERT_TRUE(f.host.accept());
  for (int knock = 1; knock <= 4; ++knock) {
    SCOPED_TRACE(knock);
    ASSERT_TRUE(f.deny());
    const std::string line = "🔁 the host refused this PC (" + std::string(kNoPhone) +
                             ") — knocking again (" + std::to_string(knock) + " of 4)";
    f.clock.Advance(3499);
    Member::settle();
    EXPECT_EQ(f.linesWith(line), 0);
    f.clock.Advance(1);
    ASSERT_TRUE(f.logs(line));
    const int dials = f.redials();
    f.clock.Advance(1499);
    Member::settle();
    EXPECT_EQ(f.redials(), dials);
    f.clock.Advance(1);
    ASSERT_TRUE(f.host.accept());
    EXPECT_EQ(f.redials(), dials + 1);
  }
  ASSERT_TRUE(f.deny());
  f.clock.Advance(3500);
  ASSERT_TRUE(f.logs("🔁 the host refused this PC 4 times (" + std::string(kNoPhone) +
                     ") — leaving"));
  EXPECT_TRUE(f.logs("left: not welcomed back"));
  EXPECT_EQ(f.lastToast(), "Couldn't get into the party — the host said: " + std::string(kNoPhone));
}

// Refused and then closed: the knock comes at once and redials 1.5 s later; the knock the
// refusal scheduled finds its line replaced and does nothing.
TEST(Knocks, ARefusalThenACloseKnocksAtOnce) {
  Member f;
  f.join(f.host.port());
  ASSERT_TRUE(f.host.accept());
  ASSERT_TRUE(f.deny());
  f.host.drop();
  ASSERT_TRUE(f.logs("🔁 the host answered but closed the line without a welcome — knocking "
                     "again (1 of 4)"));
  f.clock.Advance(1499);
  Member::settle();
  EXPECT_EQ(f.redials(), 0);
  f.clock.Advance(1);
  ASSERT_TRUE(f.host.accept());
  f.clock.Advance(2000);
  Member::settle();
  EXPECT_EQ(f.linesWith("🔁 the host refused this PC ("), 0);
  EXPECT_EQ(f.linesWith("knocking again (2 of 4)"), 0);
  EXPECT_EQ(f.redials(), 1);
}

// A host that answers but never welcomes: the welcome watch knocks after 8 s; without a refusal
// the fifth time leaves with the host still counting this PC as inside.
TEST(Knocks, AHostThatSpeaksButNeverWelcomesIsLeftAfterFourKnocks) {
  Member f;
  f.join(f.host.port());
  for (int knock = 1; knock <= 5; ++knock) {
    SCOPED_TRACE(knock);
    ASSERT_TRUE(f.host.accept());
    std::shared_ptr<party::Client> c = f.app->clientNow();
    ASSERT_TRUE(c);
    f.host.write({{"type", "hush"}});
    ASSERT_TRUE(eventually([&] { return c->Heard(); }));
    f.clock.Advance(7999);
    Member::settle();
    EXPECT_EQ(f.linesWith("did not welcome this PC in 8 s"), knock - 1);
    f.clock.Advance(1);
    if (knock == 5) break;
    ASSERT_TRUE(f.logs("🔁 the host answered but did not welcome this PC in 8 s — knocking again (" +
                       std::to_string(knock) + " of 4)"));
    f.clock.Advance(1500);
  }
  ASSERT_TRUE(f.logs("🔁 the host still counts this PC as inside after 4 knocks — leaving"));
  EXPECT_TRUE(f.logs("left: not welcomed back"));
  EXPECT_EQ(f.lastToast(),
            "Couldn't get back into the party — the host still counts this PC as inside.");
}

// Holds the first task that reaches it until the test opens it; opens by itself at its end,
// so that a failed assertion leaves no task waiting.
class Gate {
 public:
  ~Gate() { open(); }
  void pass() {
    if (used_.exchange(true)) return;
    reached_.set_value();
    opened_.get_future().wait();
  }
  bool reached() { return reachedF_.wait_for(testing::kWait) == std::future_status::ready; }
  void open() {
    if (!open_.exchange(true)) opened_.set_value();
  }

 private:
  std::atomic<bool> used_{false}, open_{false};
  std::promise<void> reached_, opened_;
  std::future<void> reachedF_ = reached_.get_future();
};

// The welcome watch ends a silent line; a join the person starts before the watch hands that
// line on is a line of its own, neither knocked on nor taken for a failed dial.
TEST(KnocksRace, AJoinStartedAsTheWatchEndsASilentLineGoesOnToItsWelcome) {
  Member f;
  Gate gate;
  Restore<std::function<void()>> hook{seamSilentLineHook, [&] { gate.pass(); }};
  f.join(f.host.port());
  ASSERT_TRUE(f.host.accept());
  f.clock.Advance(8000);
  ASSERT_TRUE(gate.reached()) << "the watch never found the line silent";

  f.app->joinParty("127.0.0.1", f.host.port());
  ASSERT_TRUE(f.host.accept());
  std::shared_ptr<party::Client> fresh = f.app->clientNow();
  ASSERT_TRUE(fresh);
  f.host.write({{"type", "hush"}});
  ASSERT_TRUE(eventually([&] { return fresh->Heard(); }));
  gate.open();
  Member::settle();

  EXPECT_EQ(f.app->clientNow(), fresh);
  EXPECT_TRUE(fresh->LineOpen());
  EXPECT_EQ(f.linesWith("disconnected: "), 0);
  EXPECT_EQ(f.linesWith("knocking again"), 0);
  f.host.write(
      {{"type", "welcome"},
       {"hostName", "Bob"},
       {"djId", kMe},
       {"members",
        wire::List{wire::Object{{"id", "pc-00000000000000bb"}, {"name", "Bob"}, {"isHost", true}},
                   wire::Object{{"id", kMe}, {"name", "Alice"}}}}});
  EXPECT_TRUE(f.connected());
}

// A welcomed line lost with nobody to take over: one quick redial, one last call, then home.
TEST(LostLine, TheLostHostGetsOneQuickRedialAndOneLastCall) {
  Member f;
  ASSERT_TRUE(f.welcomed());
  f.host.refuse();
  f.host.drop();
  ASSERT_TRUE(f.logs("disconnected: "));
  ASSERT_TRUE(eventually([&] { return testing::noteTexts(f).size() == 1; }));
  EXPECT_EQ(testing::noteTexts(f).front(), "📡 reconnecting…");
  Member::settle();
  f.clock.Advance(1199);
  Member::settle();
  EXPECT_EQ(f.linesWith("dialling the host once more at 127.0.0.1"), 0);
  f.clock.Advance(1);
  ASSERT_TRUE(f.logs("dialling the host once more at 127.0.0.1"));
  ASSERT_TRUE(f.logs("left: host gone"));
  EXPECT_EQ(f.linesWith("🛜 before the party ends here: one more call to the host this PC lost, "
                        "at 127.0.0.1"),
            1);
  EXPECT_EQ(f.linesWith("dialling the host this PC lost, a last time at 127.0.0.1"), 1);
  EXPECT_EQ(f.lastToast(), "Lost the party connection.");
  EXPECT_EQ(testing::noteTexts(f).size(), 1u);
}

// A dial without a route redials every 1.5 s, saying so once; 45 s on the ladder takes over.
TEST(LostLine, NoRouteRedialsFor45sAndThenTheLadderRuns) {
  Member f;
  ASSERT_TRUE(f.welcomed());
  f.host.refuse();
  f.noRoute = true;
  f.host.drop();
  ASSERT_TRUE(f.logs("disconnected: "));
  f.clock.Advance(1200);
  ASSERT_TRUE(f.logs("🛜 no route from this PC to 127.0.0.1: its own network is not back (after "
                     "a sleep?) — not the host's answer; dialling again every 1.5 s, 45 s at the "
                     "most"));
  // Each failed redial schedules the next 1.5 s on. The clock moves in 250 ms steps up to the
  // time a redial is due, and stands still from then until that redial's failure is handled:
  // a busy machine that wakes the redial late then delays nothing on the App's clock.
  std::vector<int64_t> gaps;
  int64_t last = f.clock.NowMs();
  const auto over = [&] { return f.linesWith("🛜 still no route") > 0; };
  while (!over() && gaps.size() < 40) {
    const int asked = f.routeAsks.load();
    const auto handled = [&] { return f.routeAsks.load() > asked || over(); };
    for (int i = 0; i < 40 && !handled(); ++i) {
      f.clock.Advance(250);
      if (f.clock.NowMs() - last >= 1500) {
        eventually(handled);
      } else {
        // A redial sooner than 1.5 s shows as a short gap.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // The failure at the 45 s mark is logged before its line saying so, and no redial follows.
    if (over()) break;
    ASSERT_TRUE(handled());
    gaps.push_back(f.clock.NowMs() - last);
    last = f.clock.NowMs();
  }
  const int redials = f.linesWith("dialling the party again (this PC had no route) at 127.0.0.1");
  // Every 1.5 s from the first failure without a route, up to the dial at the 45 s mark.
  EXPECT_GE(redials, 14);
  EXPECT_LE(redials, 30);
  ASSERT_GE(static_cast<int>(gaps.size()), redials - 1);
  for (int i = 0; i < redials - 1; ++i) {
    EXPECT_GE(gaps[i], 1500) << i;
    EXPECT_LE(gaps[i], 3000) << i;
  }
  ASSERT_TRUE(f.logs("left: host gone"));
  // Once at the 45 s mark, and once more when the last call to the lost host fails the same way.
  const std::vector<std::string> still = f.notesStarting("NET", "🛜 still no route");
  ASSERT_EQ(still.size(), 2u);
  EXPECT_EQ(still[0].substr(0, still[0].find(" after ")), "🛜 still no route from this PC to the party");
  EXPECT_TRUE(still[0].ends_with(" s — the ladder as before"));
  const int secs = std::stoi(still[0].substr(still[0].find(" after ") + 7));
  EXPECT_GE(secs, 45);
  EXPECT_LE(secs, 47);
  EXPECT_EQ(f.linesWith("🛜 no route from this PC to"), 1) << "said once";
  EXPECT_EQ(f.lastToast(), "Lost the party connection.");
}

// The clock offset kept for a take-over belongs to one host: a line of the same host keeps it,
// a welcome from another host drops it, and a stale line's estimate never writes it.
TEST(LostLine, TheKeptOffsetBelongsToTheHostThatWelcomed) {
  Member f;
  ASSERT_TRUE(f.welcomed());
  std::shared_ptr<const clock::Sync> first = f.app->timing().liveSync();
  f.app->staying().noteGoodOffset(first, 250);
  EXPECT_EQ(f.app->staying().keptOffset(), (std::pair<int64_t, bool>{250, true}));

  f.host.drop();
  ASSERT_TRUE(f.logs("disconnected: "));
  f.clock.Advance(1200);
  ASSERT_TRUE(f.host.welcome(kMe));
  ASSERT_TRUE(eventually([&] { return f.linesWith("welcome to") == 2; }));
  EXPECT_EQ(f.app->staying().keptOffset(), (std::pair<int64_t, bool>{250, true}))
      << "the same host";
  f.app->staying().noteGoodOffset(first, 999);
  EXPECT_EQ(f.app->staying().keptOffset().first, 250)
      << "the lost line's estimate is not this line's";

  f.host.drop();
  ASSERT_TRUE(f.logs("disconnected: ", 2));
  f.clock.Advance(1200);
  ASSERT_TRUE(f.host.welcome(kMe, -1, "pc-00000000000000cc"));
  ASSERT_TRUE(eventually([&] { return f.linesWith("welcome to") == 3; }));
  EXPECT_EQ(f.app->staying().keptOffset(), (std::pair<int64_t, bool>{0, false})) << "another host";
}

// No dead ends: what a new user may meet ends within the ladder's waits, at home with a toast or
// back in the party, never on "Connecting…" for ever.
struct EndsAtHome : Member {
  // Moves the clock on in steps until this PC is in no party; false after 60 s of it.
  bool home() {
    for (int i = 0; i < 120; ++i) {
      if (viewInt("role") == 0 && linesWith("left: ") > 0) return true;
      settle();
      clock.Advance(500);
    }
    return false;
  }
  int64_t viewInt(const char* key) {
    const wire::Object v = lastParty();
    return wire::OptInt(&v, key, -1);
  }
};

TEST(NoDeadEnd, ATypedAddressWhereNothingListensEndsAtHomeWithAToast) {
  EndsAtHome f;
  f.host.refuse();
  f.app->joinParty("127.0.0.1", f.host.port());
  ASSERT_TRUE(f.home());
  // Nothing was ever joined, so nothing was lost: the join failed, and says so.
  EXPECT_EQ(f.linesWith("left: can't reach the host from this PC"), 1);
  EXPECT_EQ(f.lastToastKey(), "NET_JOIN_GAVE_UP_PC");
  EXPECT_EQ(f.lastToast(), "");
}

// No route to the typed address: redials every 1.5 s, and the host that comes back on the same
// address is found again.
TEST(NoDeadEnd, NoRouteRedialsUntilTheHostIsBackOnItsAddress) {
  EndsAtHome f;
  const int port = f.host.port();
  f.host.refuse();
  f.noRoute = true;
  f.app->joinParty("127.0.0.1", port);
  ASSERT_TRUE(f.logs("🛜 no route from this PC to 127.0.0.1"));
  for (int i = 1; i <= 3; ++i) {
    const int lost = f.linesWith("disconnected: ");
    f.clock.Advance(1500);
    ASSERT_TRUE(f.logs("disconnected: ", lost + 1)) << i;
  }
  ScriptedHost back(port);
  f.noRoute = false;
  f.clock.Advance(1500);
  ASSERT_TRUE(back.welcome(kMe));
  EXPECT_TRUE(f.connected());
}

// A host that opens the line and writes only blank lines: each keeps the line open, nothing is
// ever heard; the welcome watch ends the line and the ladder goes on to its end.
TEST(NoDeadEnd, AHostThatWritesOnlyBlankLinesIsGivenUp) {
  EndsAtHome f;
  f.app->joinParty("127.0.0.1", f.host.port());
  ASSERT_TRUE(f.host.accept());
  f.host.writeRaw("\n\n\n");
  f.clock.Advance(8000);
  ASSERT_TRUE(f.logs("disconnected: the host said nothing on the line in 8 s"));
  ASSERT_TRUE(eventually([&] { return testing::noteTexts(f).size() == 1; }));
  f.clock.Advance(1200);
  ASSERT_TRUE(f.host.accept());
  f.host.writeRaw("\n");
  f.clock.Advance(8000);
  ASSERT_TRUE(f.home());
  EXPECT_EQ(f.linesWith("disconnected: the host said nothing on the line in 8 s"), 2);
  EXPECT_EQ(f.lastToastKey(), "NET_JOIN_GAVE_UP_PC");
  EXPECT_EQ(f.lastToast(), "");
}

// The host PC's person leaves its own party while this PC is in it.
TEST(NoDeadEnd, TheHostPcLeavingItsPartySendsTheMemberHome) {
  testing::Peer hostPc("pc-00000000000000bb", "Bob");
  const int port = hostPc.host(false);
  ASSERT_GT(port, 0);
  EndsAtHome f;
  f.join(port);
  ASSERT_TRUE(f.connected());
  hostPc.app->leaveParty("the person left");
  ASSERT_TRUE(f.home());
  EXPECT_EQ(f.linesWith("🛜 before the party ends here: one more call to the host this PC lost"), 1);
  EXPECT_EQ(f.lastToast(), "Lost the party connection.");
}

}  // namespace rejoin_test
}  // namespace palimbrosa::app
