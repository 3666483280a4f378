// Asks and their reminders: who may answer what, the flashes and reminders, the answers carried
// to the host over real party lines, and the locks under load.
#include <future>
#include <optional>

#include "app/party/party.h"
#include "peer.h"

namespace palimbrosa::app {
namespace asks_test {

using testing::eventually;
using testing::Peer;

// Kinds in these tests: 0 is a karaoke request, 1 an ask for the deck, 2 the host's offer to make
// the deck's holder the master. The result points into the list passed in, so keep that list in a
// variable if the pointer is used past the same expression. An entry that is no object is skipped,
// one without "k" reads as -1, and no match gives nullptr.
const wire::Object* askIn(const wire::List& asks, int k, const std::string& id) {
  for (const wire::Value& v : asks) {
    const wire::Object* o = v.ifObject();
    if (o && wire::OptInt(o, "k", -1) == k && wire::OptString(o, "id", "") == id) return o;
  }
  return nullptr;
}

wire::KaraokeState singing(const std::string& singer, std::vector<wire::KaraokeRequest> requests) {
  wire::KaraokeState k;
  k.On = true;
  k.SingerId = singer;
  k.Requests = std::move(requests);
  return k;
}

TEST(Asks, RightsOfTheHostTheDeckHolderAndAPlainMember) {
  // What the viewer's page must say of one ask. The "waits" value is compared for kind 0 alone.
  struct Row {
    int k;
    std::string id;
    bool answer, decline, mine, waits;
  };
  struct Viewer {
    std::string who;
    std::vector<Row> rows;
    bool flashed;
  };
  const std::string me = "pc-00000000000000aa";
  // Cleo asks to sing while Dan sings (she waits); Dan asks too (he is the singer, no wait); Eve
  // asks to give a speech; Bob and this PC ask for the deck.
  const std::vector<Viewer> viewers = {
      {"host",
       {{0, "pc-cleo", true, true, false, true},
        {0, "pc-dan", true, true, false, false},
        {1, "pc-bob", true, true, false, false},
        {1, me, true, true, true, false}},
       true},
      {"deck holder",
       {{0, "pc-cleo", true, true, false, true},
        {0, "pc-dan", true, true, false, false},
        {1, "pc-bob", true, false, false, false},
        {1, me, true, false, true, false}},
       true},
      {"plain member",
       {{0, "pc-cleo", false, false, false, true},
        {0, "pc-dan", false, false, false, false},
        {1, "pc-bob", false, false, false, false},
        {1, me, false, false, true, false}},
       false},
  };
  // Each viewer gets a fresh Peer, so flashes and asks of one case do not count in the next.
  for (const Viewer& v : viewers) {
    Peer p(me, "Alice");
    if (v.who == "host") {
      ASSERT_GT(p.host(true), 0);
    } else {
      // No host answers on this port, so the asks reach these viewers through the callbacks called
      // below.
      p.join(testing::deadPort());
      if (v.who == "deck holder") p.app->OnDjChanged(me);
    }
    // The karaoke record is taken on the karaoke work queue.
    p.app->Start();
    p.app->OnKaraoke(singing(
        "pc-dan", {{"pc-cleo", "Cleo", false}, {"pc-dan", "Dan", false}, {"pc-eve", "Eve", true}}));
    // The karaoke requests must be through the queue before the list is read, or the count of five
    // would depend on timing.
    ASSERT_TRUE(testing::drained(*p.app));
    p.app->OnDeckAsk("pc-bob", "Bob", true, "");
    p.app->OnDeckAsk(me, "Alice", true, "");

    const wire::List asks = p.asks();
    // Three karaoke requests and two deck asks. Eve's has no row in the table and is checked after
    // the loop.
    ASSERT_EQ(asks.size(), 5u) << v.who;
    for (const Row& r : v.rows) {
      const wire::Object* o = askIn(asks, r.k, r.id);
      ASSERT_NE(o, nullptr) << v.who << " " << r.id;
      // The default is the opposite of the expected value, so a missing key fails as well: with
      // true expected, an absent "answer" reads as false.
      EXPECT_EQ(wire::OptBool(o, "answer", !r.answer), r.answer) << v.who << " " << r.id;
      EXPECT_EQ(wire::OptBool(o, "decline", !r.decline), r.decline) << v.who << " " << r.id;
      EXPECT_EQ(wire::OptBool(o, "mine", !r.mine), r.mine) << v.who << " " << r.id;
      if (r.k == 0) {
        EXPECT_EQ(wire::OptBool(o, "waits", !r.waits), r.waits) << v.who << " " << r.id;
      }
    }
    const wire::Object* eve = askIn(asks, 0, "pc-eve");
    EXPECT_TRUE(wire::OptBool(eve, "sp", false)) << v.who;
    EXPECT_FALSE(wire::OptBool(eve, "spk", true)) << v.who;
    // The window flashes for a viewer who can answer something; the plain member can answer
    // nothing, so its window stays still.
    EXPECT_EQ(p.window->flashes > 0, v.flashed) << v.who;
  }
}

TEST(Asks, AnUnansweredDeckAskFlashesThreeTimesAndANewAskStartsAgain) {
  Peer h("pc-00000000000000aa", "Hana");
  ASSERT_GT(h.host(true), 0);
  struct Step {
    const char* asker;  // a new deck ask, or nullptr
    int64_t wait;       // then the clock moves by this
    int flashes, reminds;
  };
  // The counts are running totals. Bob's ask flashes at 0 ms, then with a reminder at 45000 and at
  // 90000, which makes 3 flashes and 2 reminders; 135000 and 180000 add nothing. Cleo's ask then
  // flashes at once (4) and brings two more reminders (5 and 3, then 6 and 4) before it falls
  // quiet too, although Bob's is still unanswered.
  const std::vector<Step> steps = {
      {"pc-bob", 0, 1, 0},    {nullptr, 44999, 1, 0}, {nullptr, 1, 2, 1},   {nullptr, 45000, 3, 2},
      {nullptr, 45000, 3, 2}, {nullptr, 45000, 3, 2}, {"pc-cleo", 0, 4, 2}, {nullptr, 45000, 5, 3},
      {nullptr, 45000, 6, 4}, {nullptr, 45000, 6, 4},
  };
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& s = steps[i];
    if (s.asker) h.app->OnDeckAsk(s.asker, s.asker, true, "");
    h.after(s.wait);
    EXPECT_EQ(h.window->flashes, s.flashes) << "step " << i;
    EXPECT_EQ(h.page->count("askRemind"), static_cast<size_t>(s.reminds)) << "step " << i;
  }
}

TEST(Asks, AnAskThisPCJustAnsweredDoesNotFlashWhenAStateListsItAgain) {
  Peer h("pc-00000000000000aa", "Hana");
  ASSERT_GT(h.host(true), 0);
  h.app->OnDeckAsk("pc-bob", "Bob", true, "");
  ASSERT_EQ(h.window->flashes, 1);
  h.app->askAnswer(1, "pc-bob", false);
  EXPECT_EQ(h.linesWith("🙋 not now to Bob (the deck)"), 1);

  // A late list brings the ask back: quiet within 5 s of the answer, an ask again after.
  for (auto [wait, flashes] : std::vector<std::pair<int64_t, int>>{{1000, 1}, {5000, 2}}) {
    // The waits add up: the ask comes back 1 s after the answer, then 6 s after it.
    h.after(wait);
    // Taking the ask off first makes the next call a new ask and not a repeat of one still listed.
    h.app->OnDeckAsk("pc-bob", "Bob", false, "lapsed");
    h.app->OnDeckAsk("pc-bob", "Bob", true, "");
    EXPECT_EQ(h.window->flashes, flashes) << wait;
  }
}

TEST(Asks, AReminderOfAnEarlierPartyIsIgnored) {
  Peer h("pc-00000000000000aa", "Hana");
  ASSERT_GT(h.host(true), 0);  // the first party's generation is 1
  h.app->OnDeckAsk("pc-bob", "Bob", true, "");
  h.app->leaveParty("again");  // 2
  ASSERT_GT(h.host(true), 0);  // 3
  h.app->OnDeckAsk("pc-cleo", "Cleo", true, "");
  // Read after Cleo's ask, so her own flash is in the baseline and a further one could come only
  // from the stale reminders.
  const int flashes = h.window->flashes;
  h.app->partyFacet().askRemindFire(1);
  h.app->partyFacet().askRemindFire(2);
  EXPECT_EQ(h.page->count("askRemind"), 0u);
  EXPECT_EQ(h.window->flashes, flashes);
  // The present party's reminder still fires, and once: the two stale calls neither used it up nor
  // added to it.
  h.after(45000);
  EXPECT_EQ(h.page->count("askRemind"), 1u);
}

// ---- over real party lines ----

bool connectedWith(Peer& p, size_t members) {
  // The member count includes the PC itself, so a host with one guest gives 2.
  return p.viewBecomes([&](const wire::Object& v) {
    return wire::OptBool(&v, "connected", false) && v.at("members").list().size() == members;
  });
}
bool deckWith(Peer& p, const std::string& id) {
  return p.viewBecomes(
      [&](const wire::Object& v) { return wire::OptString(&v, "djId", "") == id; });
}
bool asksFor(Peer& p, int k, const std::string& id) {
  return p.viewBecomes([&](const wire::Object& v) { return askIn(v.at("asks").list(), k, id); });
}

TEST(AsksOverLines, TheHostsNoToAMembersAskShowsTheMemberItsToast) {
  Peer h("pc-00000000000000aa", "Hana");
  Peer c("pc-00000000000000cc", "Cleo");
  const int port = h.host(true);
  ASSERT_GT(port, 0);
  c.join(port);
  ASSERT_TRUE(connectedWith(c, 2));
  c.app->reqDj();
  // Both ends must list the ask first: the host has to hold it to answer it, and Cleo's PC has to
  // have shown it before it can log that it is gone.
  ASSERT_TRUE(asksFor(h, 1, c.me));
  ASSERT_TRUE(asksFor(c, 1, c.me));
  h.app->askAnswer(1, c.me, false);
  ASSERT_TRUE(eventually([&] { return c.page->count("toastKey") == 1; }));
  EXPECT_EQ(wire::OptString(&c.page->named("toastKey")[0], "key", ""), "ASK_DECK_NO");
  EXPECT_EQ(c.linesWith("🙋 Cleo no longer asks for the deck (declined)"), 1);
}

TEST(AsksOverLines, AMemberMasterHandsTheDeckOnButMayNotRefuse) {
  Peer h("pc-00000000000000aa", "Hana");
  Peer m("pc-00000000000000bb", "Milo");
  Peer c("pc-00000000000000cc", "Cleo");
  const int port = h.host(true);
  ASSERT_GT(port, 0);
  // The joins go one at a time, so that the counts 2 and 3 each stand for a known member.
  m.join(port);
  ASSERT_TRUE(connectedWith(m, 2));
  c.join(port);
  ASSERT_TRUE(connectedWith(c, 3));

  m.app->reqDj();
  ASSERT_TRUE(asksFor(h, 1, m.me));
  h.app->askAnswer(1, m.me, true);
  ASSERT_TRUE(deckWith(m, m.me));

  c.app->reqDj();
  ASSERT_TRUE(asksFor(m, 1, c.me));
  // Held in a variable because the pointer found in it is used on the lines after.
  const wire::List asks = m.asks();
  const wire::Object* ask = askIn(asks, 1, c.me);
  EXPECT_TRUE(wire::OptBool(ask, "answer", false));
  EXPECT_FALSE(wire::OptBool(ask, "decline", true));
  EXPECT_GT(m.window->flashes, 0);

  // A "no" from a member master is dropped without a log line, and the ask stays open, so the
  // "yes" below still finds it.
  m.app->askAnswer(1, c.me, false);
  EXPECT_EQ(m.linesWith("🙋 not now to"), 0);
  m.app->askAnswer(1, c.me, true);  // "set_master" to the host
  EXPECT_EQ(m.linesWith("🙋 yes to Cleo (the deck)"), 1);
  // The host's view is checked as well as Cleo's, since the change goes through the host.
  EXPECT_TRUE(deckWith(h, c.me));
  EXPECT_TRUE(deckWith(c, c.me));
}

TEST(AsksOverLines, TheMasterOfferFlashesOnceAndAYesLocksTheDeck) {
  Peer h("pc-00000000000000aa", "Hana");
  Peer m("pc-00000000000000bb", "Milo");
  const int port = h.host(false);
  ASSERT_GT(port, 0);
  m.join(port);
  ASSERT_TRUE(connectedWith(m, 2));
  m.app->reqDj();  // the open deck: taken at once
  ASSERT_TRUE(asksFor(h, 2, m.me));
  EXPECT_EQ(h.linesWith("🔓 the deck is open: Milo may not end the party for everyone — this PC "
                        "offers 🔒 to make them the party's master"),
            1);
  const wire::List offered = h.asks();
  EXPECT_TRUE(wire::OptBool(askIn(offered, 2, m.me), "answer", false));
  // Three reminder periods pass. A deck ask would have reached 3 flashes by now, while the offer
  // stays at its first one.
  for (int i = 0; i < 3; i++)
    h.after(45000);
  EXPECT_EQ(h.window->flashes, 1);
  EXPECT_EQ(h.page->count("askRemind"), 0u);

  h.app->askAnswer(2, m.me, true);
  EXPECT_EQ(h.linesWith("🔒 make Milo the party's master (the deck locked to them)"), 1);
  EXPECT_EQ(h.linesWith("🔒 Milo is the party's master"), 1);
  EXPECT_TRUE(
      m.viewBecomes([](const wire::Object& v) { return wire::OptBool(&v, "locked", false); }));
  EXPECT_EQ(h.asks().size(), 0u);
}

// Hana hosts with the deck open; Milo and Cleo are in.
struct OpenDeckParty {
  // Members are destroyed in reverse order, so both guests go before the host they are connected
  // to.
  Peer h{"pc-00000000000000aa", "Hana"};
  Peer m{"pc-00000000000000bb", "Milo"};
  Peer c{"pc-00000000000000cc", "Cleo"};
  // Returns a bool because a gtest ASSERT can only leave a function that returns void; the test
  // asserts on the result.
  bool in() {
    const int port = h.host(false);
    if (port <= 0) return false;
    m.join(port);
    if (!connectedWith(m, 2)) return false;
    c.join(port);
    return connectedWith(c, 3);
  }
};

TEST(AsksOverLines, KeepingTheDeckOpenEndsTheOffersOfThisPartyOnly) {
  OpenDeckParty p;
  ASSERT_TRUE(p.in());
  Peer &h = p.h, &m = p.m, &c = p.c;
  m.app->reqDj();
  ASSERT_TRUE(asksFor(h, 2, m.me));
  // Waiting until Cleo's PC knows of the new deck holder gives the next two checks meaning: before
  // that, a missing offer would prove nothing.
  EXPECT_TRUE(deckWith(c, m.me));
  EXPECT_EQ(askIn(c.asks(), 2, m.me), nullptr) << "a member PC never offers";
  EXPECT_EQ(c.linesWith("🔓"), 0);

  h.app->askAnswer(2, c.me, false);  // names someone else: nothing changes
  EXPECT_NE(askIn(h.asks(), 2, m.me), nullptr);
  EXPECT_EQ(h.linesWith("🔓 keep the deck open"), 0);

  h.app->askAnswer(2, m.me, false);
  EXPECT_EQ(h.linesWith("🔓 keep the deck open — no more offers to make a master in this party"), 1);
  EXPECT_EQ(askIn(h.asks(), 2, m.me), nullptr);
  c.app->reqDj();  // the open deck passes to Cleo
  ASSERT_TRUE(deckWith(h, c.me));
  EXPECT_EQ(h.linesWith("🔓 the deck is open: Cleo may not end the party for everyone — the "
                        "person keeps it open this party (🔒 makes them the master)"),
            1);
  EXPECT_EQ(askIn(h.asks(), 2, c.me), nullptr);

  // A new party offers again.
  h.app->leaveParty("again");
  // The port is read again, since the new party need not get the old one. Cleo does not rejoin,
  // hence 2 members below.
  const int again = h.host(false);
  ASSERT_GT(again, 0);
  m.join(again);
  ASSERT_TRUE(connectedWith(m, 2));
  m.app->reqDj();
  EXPECT_TRUE(asksFor(h, 2, m.me));
}

TEST(AsksOverLines, TheOfferFollowsTheDeckAndGoesWithItsMember) {
  OpenDeckParty p;
  ASSERT_TRUE(p.in());
  Peer &h = p.h, &m = p.m, &c = p.c;
  m.app->reqDj();
  ASSERT_TRUE(asksFor(h, 2, m.me));
  c.app->reqDj();
  ASSERT_TRUE(asksFor(h, 2, c.me));
  EXPECT_EQ(askIn(h.asks(), 2, m.me), nullptr) << "the offer moved with the deck";
  c.app->leaveParty("bye");
  // Both conditions must hold in one view: the offer to Cleo is gone and only Hana and Milo are
  // left.
  EXPECT_TRUE(h.viewBecomes([&](const wire::Object& v) {
    return v.at("asks").list().empty() && v.at("members").list().size() == 2;
  }));
}

// Asks, answers, pushes, karaoke moves and reminders from many tasks at once: the reminders take
// mu after nt's lock is let go, so none of them waits on another for good.
TEST(AsksStress, ManyTasksAtOnceNeverDeadlock) {
  Peer h("pc-00000000000000aa", "Hana");
  ASSERT_GT(h.host(true), 0);
  constexpr int kRounds = 150;
  // Twenty ids shared by the tasks make them meet on the same asks. The answers step by 7, which
  // has no common factor with 20, so they still reach every id but in another order than the asks.
  auto id = [](int i) { return "pc-" + std::to_string(i % 20); };
  std::vector<std::thread> tasks;
  tasks.emplace_back([&] {
    // Every third call, beginning with the first, takes an ask off instead of adding one.
    for (int i = 0; i < kRounds; i++)
      h.app->OnDeckAsk(id(i), "Guest", i % 3 != 0, "lapsed");
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < kRounds; i++)
      h.app->askAnswer(i % 3, id(i * 7), i % 2 == 0);
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < kRounds; i++)
      h.app->partyFacet().pushParty();
  });
  tasks.emplace_back([&] {
    // Each step is a full reminder period, so reminders can fall due while the other tasks run.
    for (int i = 0; i < kRounds; i++)
      h.after(45000);
  });
  tasks.emplace_back([&] {
    // Empty in the first round, so the first move is from no state at all. Afterwards it keeps the
    // previous state alive while the raw pointer to it is in use.
    std::shared_ptr<const wire::KaraokeState> old;
    for (int i = 0; i < kRounds; i++) {
      auto next = std::make_shared<const wire::KaraokeState>(
          singing(id(i), {{id(i + 1), "Guest", i % 2 == 0}}));
      h.app->OnKaraoke(*next);
      h.app->partyFacet().netKaraokeMoved(old.get(), next.get());
      old = next;
    }
  });
  // The joins run in a task of their own because std::thread::join has no time limit, while a
  // future can be waited on with one.
  auto all = std::async(std::launch::async, [&] {
    for (std::thread& t : tasks)
      t.join();
  });
  if (all.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the asks' tasks still wait on each other after 120 s";
    // A normal return would hang: the destructor of a future from std::async waits for its task,
    // which is itself waiting on the stuck threads. _Exit runs no destructors.
    std::_Exit(1);  // the stuck tasks cannot be joined
  }
  // Shows that asks did get through, so the run was not idle.
  EXPECT_GT(h.window->flashes, 0);
}

}  // namespace asks_test
}  // namespace palimbrosa::app
