// The search for the party on a new network: another party of the same name is refused at its
// welcome and the next one dialled, a party seen twice is dialled once, the old network coming
// back ends the search and redials the old address, a welcome lets a later move search again,
// and the search's end by its clock.
#include <gtest/gtest.h>

#include <utility>

#include "lostparty.h"

namespace palimbrosa::app {
namespace move_test {

using namespace lostparty;

using Found = std::function<void(const std::string&, const std::string&, int)>;

// A member that lost its host while its interface moved to 10.43.0.7; the scan is the test's.
struct Moved : Lost {
  Moved() {
    onSubnet = false;
  }
  bool inParty() {
    return welcomed({listed(kHostId, "Bob", "", true), listed(kMe, "Alice", "10.42.0.3")});
  }
  // Loses the line and waits for the search to begin; the scan's report of a party, or none.
  Found searching() {
    if (!lost()) return nullptr;
    return search(1);
  }
  // Moves the clock on until the n-th search of this party begins; its scan's report, or none.
  Found search(int n) {
    if (!stepUntil([&] { return linesWith("🧭 this PC is on another network now") >= n; }, 500,
                   40))
      return nullptr;
    begun = clock.NowMs();
    // The scan starts just after the search's line; each scan's report is taken once.
    Found f;
    eventually([&] {
      std::lock_guard lock(mu);
      f = std::exchange(found, nullptr);
      return f != nullptr;
    });
    return f;
  }
  // The scan reports a party named "Fun" at h, which takes this PC's dial and welcomes it.
  bool dialledAndWelcomed(const Found& seen, ScriptedHost& h, const std::string& hostId) {
    seen("Fun", "127.0.0.1", h.port());
    if (!h.accept()) return false;
    welcomeAs(h, hostId);
    return true;
  }
  void welcomeAs(ScriptedHost& h, const std::string& hostId) {
    h.write({{"type", "welcome"},
             {"hostName", "Fun"},
             {"djId", ""},
             {"members", wire::List{listed(hostId, "Host", "", true), listed(kMe, "Alice", "")}}});
  }
  int64_t begun = 0;
  Found found;
  std::atomic<int> stops{0};
  Restore<std::function<std::string(const std::string&)>> newAddr{
      seamIfaceAddr, [](const std::string&) { return std::string("10.43.0.7"); }};
  Restore<std::function<std::function<void()>(Found)>> scan{
      seamMoveScan, [this](Found f) {
        std::lock_guard lock(mu);
        found = std::move(f);
        return std::function<void()>([this] { stops++; });
      }};
};

TEST(Move, AnotherPartyIsLeftAtOnceAndTheSameHostIsBackIn) {
  Moved f;
  ASSERT_TRUE(f.inParty());
  Found seen = f.searching();
  ASSERT_TRUE(seen) << f.dump();
  EXPECT_EQ(f.linesWith("🧭 this PC is on another network now (10.43.0.7; the party's host was "
                        "127.0.0.1) — no ladder from here: looking for \"Fun\" there (its host " +
                        std::string(kHostId) + "), one scan (8 s)"),
            1);
  EXPECT_EQ(std::ranges::count(f.toastKeys(), "NET_MOVED_LOOK_PC"), 1);
  ScriptedHost other, same;
  const std::string otherAt = "127.0.0.1:" + std::to_string(other.port());
  seen("Fun", "127.0.0.1", other.port());
  seen("Fun", "127.0.0.1", same.port());
  seen("Fun", "127.0.0.1", other.port());
  seen("Sofa", "127.0.0.1", 1);
  ASSERT_TRUE(other.accept());
  f.welcomeAs(other, "pc-00000000000000dd");
  ASSERT_TRUE(f.logs("🧭 \"Fun\" at " + otherAt + " is another party: its host is "
                     "pc-00000000000000dd, not " + kHostId + " — left at once, nothing of it taken"));
  ASSERT_TRUE(same.accept());
  f.welcomeAs(same, kHostId);
  ASSERT_TRUE(f.logs("🧭 found the party on this PC's new network: \"Fun\" at 127.0.0.1:" +
                     std::to_string(same.port()) + " — its host is the same device (" + kHostId +
                     "): back in"));
  ASSERT_TRUE(f.logs("welcome to \"Fun\"", 2));
  EXPECT_EQ(f.linesWith("welcome to \"Fun\""), 2) << "the other party's welcome was not taken";
  EXPECT_EQ(f.linesWith("🧭 on this network: \"Sofa\" at 127.0.0.1:1 — not the party's name, left "
                        "alone"),
            1);
  EXPECT_EQ(f.linesWith("🧭 \"Fun\" is on this network at " + otherAt), 1) << "seen twice, dialled once";
  EXPECT_FALSE(other.accept(300));
  EXPECT_EQ(f.stops.load(), 1);
}

// The other party's host id is its own to choose: a line break or a control character in it
// stays inside the one line that says the party was left.
TEST(Move, AnotherPartysHostIdIsGuardedInItsLine) {
  struct Case {
    const char* what;
    std::string id;
    std::string shown;
  };
  const Case cases[] = {
      {"a line break that would start a line of its own",
       "pc-dd\n00:01.0  WARN  \x1b[31mforged\x01\t!", "pc-dd 00:01.0  WARN  [31mforged !"},
      {"nothing but controls", "\r\n\x02", "a host that names none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Moved f;
    ASSERT_TRUE(f.inParty());
    Found seen = f.searching();
    ASSERT_TRUE(seen) << f.dump();
    ScriptedHost other;
    ASSERT_TRUE(f.dialledAndWelcomed(seen, other, c.id));
    ASSERT_TRUE(f.logs("is another party: its host is ")) << f.dump();
    EXPECT_EQ(f.notesStarting("NET", "🧭 \"Fun\" at 127.0.0.1:" + std::to_string(other.port()) +
                                         " is another party"),
              std::vector<std::string>{"🧭 \"Fun\" at 127.0.0.1:" + std::to_string(other.port()) +
                                       " is another party: its host is " + c.shown + ", not " +
                                       kHostId + " — left at once, nothing of it taken"});
  }
}

// The mark of the one search a hold may make goes with the welcome it led to: moved on again in
// the same party, this PC searches again and is back in, rather than holding until it gives up.
TEST(Move, AfterTheWelcomeASecondMoveSearchesAgain) {
  Moved f;
  ASSERT_TRUE(f.inParty());
  Found seen = f.searching();
  ASSERT_TRUE(seen) << f.dump();
  ScriptedHost there;
  ASSERT_TRUE(f.dialledAndWelcomed(seen, there, kHostId));
  ASSERT_TRUE(f.logs("welcome to \"Fun\"", 2)) << f.dump();

  there.refuse();
  there.drop();
  Found again = f.search(2);
  ASSERT_TRUE(again) << f.dump();
  ScriptedHost next;
  ASSERT_TRUE(f.dialledAndWelcomed(again, next, kHostId));
  EXPECT_TRUE(f.logs("🧭 found the party on this PC's new network: \"Fun\" at 127.0.0.1:" +
                     std::to_string(next.port()) + " — its host is the same device (" + kHostId +
                     "): back in"))
      << f.dump();
  EXPECT_TRUE(f.logs("welcome to \"Fun\"", 3)) << f.dump();
  EXPECT_EQ(std::ranges::count(f.toastKeys(), "NET_MOVED_LOOK_PC"), 2);
  EXPECT_EQ(f.linesWith("left: "), 0);
}

// The old network comes back: the search ends and the old address is dialled again; in that
// hold a later move may search again.
TEST(Move, TheOldNetworkBackEndsTheSearchAndRedialsTheOldAddress) {
  Moved f;
  ASSERT_TRUE(f.inParty());
  ASSERT_TRUE(f.searching());
  ScriptedHost back(f.host.port());
  f.onSubnet = true;
  ASSERT_TRUE(f.stepUntil([&] { return f.linesWith("the search on the other one ends") > 0; }));
  EXPECT_EQ(f.linesWith("🧭 the party's network is back on this PC (127.0.0.1's) — the search on "
                        "the other one ends"),
            1);
  ASSERT_TRUE(f.stepUntil([&] { return f.linesWith("dialling the party at 127.0.0.1") > 0; }));
  ASSERT_TRUE(back.accept());
  f.onSubnet = false;
  back.drop();
  ASSERT_TRUE(f.stepUntil([&] { return f.linesWith("🧭 this PC is on another network now") == 2; },
                          500, 40));
}

// The search gives up after its scan when idle, but not while a candidate's line is open: then
// at 30 s.
TEST(Move, TheSearchEndsAfterItsScanOrAt30sWithALineOpen) {
  struct Case {
    const char* what;
    bool candidate;
    int64_t atLeast, atMost;
  };
  const Case cases[] = {
      {"nothing found", false, 8000, 9000},
      {"a candidate that never welcomes", true, 30000, 31000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Moved f;
    ASSERT_TRUE(f.inParty());
    Found seen = f.searching();
    ASSERT_TRUE(seen);
    ScriptedHost silent;
    if (c.candidate) {
      seen("Fun", "127.0.0.1", silent.port());
      ASSERT_TRUE(silent.accept());
    }
    // A tenth of a second each 30 ms: the program may lag 300 ms of real time behind the clock
    // before the bound below would count the lag against it.
    ASSERT_TRUE(f.stepUntil([&] { return f.linesWith("left: ") > 0; }, 100, 400, 30));
    const int64_t took = f.clock.NowMs() - f.begun;
    // The search began at most one step before the test saw its line.
    EXPECT_GE(took, c.atLeast - 500);
    EXPECT_LE(took, c.atMost);
    EXPECT_EQ(f.linesWith("🧭 this PC moved to another network (10.43.0.7) and the party \"Fun\" is "
                          "not on it — back to the first screen"),
              1);
    EXPECT_EQ(f.linesWith("left: the party is not on this PC's new network"), 1);
    EXPECT_EQ(std::ranges::count(f.toastKeys(), "NET_MOVED_GONE_PC"), 1);
    EXPECT_EQ(f.stops.load(), 1);
  }
}

}  // namespace move_test
}  // namespace palimbrosa::app
