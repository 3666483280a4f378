// The deck holder, the asks for the deck and the master lock on a started host: asks under the
// lock and their lapse, taking the open deck, hand-overs and the lock they set, and the master.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../race_wait.h"
#include "host_play_fixture.h"

namespace palimbrosa::party::hosttest {
namespace host_deck_test {

// Puts a real host through deck moves: scripted members ask, join or leave, the test makes the
// host person's choices by direct calls, and the checks compare messages, host state and recorded
// events. A fresh host starts locked with the deck at home, so a test of the open deck unlocks
// first. Asks are recorded in order, which is why tests let one step finish before starting the
// next. The last test does the opposite and runs a deck move against a member's close on two
// threads.
class DeckListener : public PlayListener, public DeckAskListener {
 public:
  void OnDeckAsk(const std::string& id, const std::string& name, bool on,
                 const std::string& why) override {
    // The reason is written only for a closing ask, as in "phone-1 Ann off lapsed"; an opening one
    // ends in "on".
    add(asks, id + " " + name + " " + (on ? "on" : "off " + why));
  }
  void OnLockChanged(bool locked) override {
    add(calls, "OnLockChanged " + std::to_string(locked));
  }
  // Kept apart from the other recorded calls so that a test can compare the whole list, order
  // included.
  std::vector<std::string> asks;
};

class DeckFixture : public PlayFixtureOf<DeckListener> {
 public:
  std::unique_ptr<Peer> JoinNamed(const std::string& ip, const std::string& id,
                                  const std::string& name,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return Join(ip, id, wire::Object{{"name", name}}, limit);
  }
};

// A missing key reads as empty text, so a comparison with a real value fails instead of crashing.
std::string Str(const wire::Object& o, const char* key) {
  return wire::OptString(&o, key, "");
}

TEST(HostDeck, AnAskUnderTheLockLapses180sAfterItsLastRenewal) {
  DeckFixture f;
  auto asker = f.JoinNamed("127.0.0.140", "phone-1", "Ann");
  auto other = f.JoinNamed("127.0.0.141", "phone-2", "Bo");
  ASSERT_TRUE(asker && other);

  asker->Say(R"({"type":"req_dj"})");
  ASSERT_TRUE(asker->NextOf("deny"));
  std::optional<wire::Object> open = other->NextOf("ask");
  ASSERT_TRUE(open);
  EXPECT_EQ(Str(*open, "id"), "phone-1");
  EXPECT_EQ(Str(*open, "name"), "Ann");
  EXPECT_TRUE(wire::OptBool(&*open, "on", false));
  EXPECT_EQ(f.host->DjId(), f.host->HostId()) << "the lock keeps the deck where it is";

  f.Advance(100'000);
  // The renewal at 100 s restarts the 180 s without opening a second ask, so the count stays at
  // one.
  ASSERT_TRUE(PlayFixture::Handled(*asker, wire::Object{{"type", "req_dj"}}));
  EXPECT_EQ(f.host->DeckAsksNow().size(), 1u);
  f.Advance(80'000 + 1);  // 180 s after the first ask, 80 s after the renewal
  EXPECT_EQ(f.host->DeckAsksNow().size(), 1u);
  // Now 280.001 s after the first ask and 180.001 s after the renewal, which is past the limit.
  f.Advance(100'000);
  EXPECT_TRUE(f.host->DeckAsksNow().empty());
  // This is the next "ask" the other member gets after the opening one, so the renewal was not
  // announced. The default of true below makes a message without "on" fail.
  std::optional<wire::Object> closed = other->NextOf("ask");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(wire::OptBool(&*closed, "on", true));
  EXPECT_EQ(Str(*closed, "why"), "lapsed");
  EXPECT_EQ(f.events.Copy(f.events.asks),
            (std::vector<std::string>{"phone-1 Ann on", "phone-1 Ann off lapsed"}));
}

TEST(HostDeck, AnOpenDeckIsTakenAtOnceWithNoAsk) {
  DeckFixture f;
  auto asker = f.JoinNamed("127.0.0.142", "phone-1", "Ann");
  ASSERT_TRUE(asker);
  f.host->SetMasterLocked(false);
  asker->Say(R"({"type":"req_dj"})");
  std::optional<wire::Object> set = asker->NextOf("set_dj");
  ASSERT_TRUE(set);
  EXPECT_EQ(Str(*set, "djId"), "phone-1");
  EXPECT_TRUE(f.host->HoldsOpenDeck("phone-1"));
  EXPECT_TRUE(f.events.Copy(f.events.asks).empty());
}

TEST(HostDeck, AHandOverLocksTheOpenDeckUntilItComesHome) {
  DeckFixture f;
  auto member = f.JoinNamed("127.0.0.143", "phone-1", "Ann");
  ASSERT_TRUE(member);
  f.host->SetMasterLocked(false);
  // Takes the unlock's message off the queue, so that the next "set_lock" read is the one the
  // hand-over causes.
  ASSERT_TRUE(member->NextOf("set_lock"));

  // An id that is not in the party is refused, and the hand-over after it still works.
  EXPECT_FALSE(f.host->HostHandDeck("phone-gone"));
  ASSERT_TRUE(f.host->HostHandDeck("phone-1"));
  std::optional<wire::Object> lock = member->NextOf("set_lock");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(wire::OptBool(&*lock, "locked", false));
  EXPECT_EQ(f.events.Count(f.events.notes, "🔒 Ann was handed the deck by this host's person"), 1);
  EXPECT_TRUE(f.host->HandLocked());

  // The hand-over set this lock, so bringing the deck home releases it, unlike a lock that was
  // already on.
  f.host->setDj(f.host->HostId());
  lock = member->NextOf("set_lock");
  ASSERT_TRUE(lock);
  EXPECT_FALSE(wire::OptBool(&*lock, "locked", true));
  EXPECT_FALSE(f.host->MasterLocked());
  EXPECT_EQ(f.events.Count(f.events.notes, "🔓 the deck is back with this host"), 1);
}

TEST(HostDeck, ALockThePersonSetStaysWhenTheDeckComesHome) {
  DeckFixture f;
  auto member = f.JoinNamed("127.0.0.144", "phone-1", "Ann");
  ASSERT_TRUE(member);
  member->Say(R"({"type":"req_dj"})");
  // Reads the opening message first; the next "ask" is then the closing one with its reason.
  ASSERT_TRUE(member->NextOf("ask"));

  ASSERT_TRUE(f.host->HostHandDeck("phone-1"));  // the yes to the ask
  std::optional<wire::Object> closed = member->NextOf("ask");
  ASSERT_TRUE(closed);
  EXPECT_EQ(Str(*closed, "why"), "given");
  f.host->setDj(f.host->HostId());
  EXPECT_TRUE(f.host->MasterLocked());
  // The deck was already locked, so the hand-over set no lock of its own: there is none to
  // announce here and none to release on the way home.
  EXPECT_EQ(f.events.Count(f.events.notes, "🔒"), 0);
  EXPECT_EQ(f.events.Count(f.events.notes, "🔓"), 0);
}

TEST(HostDeck, AsksCloseOnUnlockAndLeavingAndAreToldToNewcomers) {
  DeckFixture f;
  auto a = f.JoinNamed("127.0.0.145", "phone-a", "Ann");
  auto b = f.JoinNamed("127.0.0.146", "phone-b", "Bo");
  auto c = f.JoinNamed("127.0.0.147", "phone-c", "Cy");
  ASSERT_TRUE(a && b && c);
  // Handled one after another, so the asks are recorded as a, b, c, the order the final list
  // expects.
  for (Peer* p : {a.get(), b.get(), c.get()})
    ASSERT_TRUE(PlayFixture::Handled(*p, wire::Object{{"type", "req_dj"}}));
  // Getting the deck closes the member's own ask as "given" and leaves the other two open, even
  // while the lock is on.
  f.host->setDj("phone-c");

  Peer late("127.0.0.148", f.port);
  late.Hello("phone-d");
  ASSERT_TRUE(late.NextOf("welcome"));
  // A newcomer gets the open asks together in one message, under "all".
  std::optional<wire::Object> all = late.NextOf("ask");
  ASSERT_TRUE(all);
  const wire::List* list = wire::OptArray(&*all, "all");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u) << "phone-c's ask closed as given";

  c->Close();
  // Waits until the deck is home before the next member leaves. Cy's ask was closed earlier, so
  // this departure adds no second "off" entry.
  ASSERT_TRUE(f.events.WaitFor(f.events.djChanges, f.host->HostId()));
  a->Close();
  // The unlock below closes the asks still open, so Ann's departure must be recorded first or hers
  // could close as "unlocked".
  ASSERT_TRUE(f.events.WaitFor(f.events.asks, "phone-a Ann off left"));
  f.host->SetMasterLocked(false);
  EXPECT_EQ(f.events.Copy(f.events.asks),
            (std::vector<std::string>{"phone-a Ann on", "phone-b Bo on", "phone-c Cy on",
                                      "phone-c Cy off given", "phone-a Ann off left",
                                      "phone-b Bo off unlocked"}));
}

TEST(HostDeck, OnlyTheHolderOfTheOpenDeckCanBeChosenMaster) {
  DeckFixture f;
  auto holder = f.JoinNamed("127.0.0.149", "phone-1", "Ann");
  auto other = f.JoinNamed("127.0.0.150", "phone-2", "Bo");
  ASSERT_TRUE(holder && other);
  EXPECT_FALSE(f.host->HostChooseMaster("phone-1")) << "the lock is on";
  f.host->SetMasterLocked(false);
  f.host->setDj("phone-1");
  // The deck is open now, but phone-2 does not hold it, so the choice is refused and leaves no
  // lock note.
  EXPECT_FALSE(f.host->HostChooseMaster("phone-2"));
  EXPECT_EQ(f.events.Count(f.events.notes, "🔒"), 0);

  ASSERT_TRUE(f.host->HostChooseMaster("phone-1"));
  EXPECT_TRUE(f.host->MasterLocked());
  EXPECT_EQ(f.events.Count(f.events.notes, "🔒 Ann is the party's master"), 1);

  holder->Close();
  // The host handles the closed line in its own time, so the note is awaited before the lock and
  // the deck are read.
  ASSERT_TRUE(f.events.WaitFor(f.events.notes, "🔓 the deck is back with this host"));
  EXPECT_FALSE(f.host->MasterLocked());
  EXPECT_EQ(f.host->DjId(), f.host->HostId());
}

TEST(HostDeck, AFullListOfAsksTakesNoMore) {
  DeckFixture f;
  // One address each: the door takes only four lines from one address.
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 24; ++i) {
    auto p = f.JoinNamed("127.0.1." + std::to_string(10 + i), "phone-" + std::to_string(i), "P");
    ASSERT_TRUE(p) << i;
    peers.push_back(std::move(p));
  }
  for (auto& p : peers)
    ASSERT_TRUE(PlayFixture::Handled(*p, wire::Object{{"type", "req_dj"}}));
  EXPECT_EQ(f.host->DeckAsksNow().size(), 24u);
  // Calls the host directly, so the limit is tested without a 25th member: the list stays at 24.
  f.host->openDeckAsk("phone-extra", "X");
  EXPECT_EQ(f.host->DeckAsksNow().size(), 24u);
}

TEST(HostDeck, ADeckMoveRacingTheMembersCloseLeavesTheDeckWithTheHost) {
  struct Move {
    const char* name;
    void (*to)(Host& host, const std::string& id);
  };
  const Move moves[] = {
      {"taking the open deck", [](Host& h, const std::string& id) { h.takeOpenDeck(id); }},
      {"a hand-over", [](Host& h, const std::string& id) { h.HostHandDeck(id); }},
      {"the master's choice", [](Host& h, const std::string& id) { h.setDjIfMember(id); }},
  };
  for (const Move& move : moves) {
    SCOPED_TRACE(move.name);
    DeckFixture f;
    // Done once per kind of move: the twenty rounds share this host, and a lock left by one round
    // would spoil the next.
    f.host->SetMasterLocked(false);
    for (int i = 0; i < 20; ++i) {
      const std::string id = "phone-" + std::to_string(i);
      auto peer =
          f.JoinNamed("127.0.4." + std::to_string(10 + i), id, "Ann", racing::kDeadlockAfter);
      ASSERT_TRUE(peer) << racing::Deadlock(id + "'s welcome");
      // Taken before the race so that this test holds the line itself, whatever the host drops
      // while the member leaves.
      const std::shared_ptr<LineConn> line = f.host->lineFor(id).first;
      ASSERT_TRUE(line);
      // Both start together; the move sets out a little later each round, so that it lands
      // before, inside and after the close handling.
      std::atomic<int> ready{0};
      // A meeting point for two threads: each counts itself in and yields until both have arrived,
      // so neither gets a head start.
      auto together = [&] {
        ready.fetch_add(1);
        while (ready.load() < 2)
          std::this_thread::yield();
      };
      std::jthread mover([&] {
        together();
        // The delay grows from 0 to 57 microseconds over the rounds. The loop spins because a
        // sleep is too coarse for such short steps.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3 * i);
        while (std::chrono::steady_clock::now() < until) {
        }
        // The result is ignored, since the move may succeed or be refused depending on which side
        // wins; only the state afterwards matters.
        move.to(*f.host, id);
      });
      together();
      line->Close();  // its close handling runs here
      // The move may still be running after the close returns, so the deck is read only once both
      // are done.
      mover.join();
      ASSERT_EQ(f.host->DjId(), f.host->HostId()) << "the deck stayed with " << id << ", who left";
      EXPECT_FALSE(f.host->MasterLocked()) << "a hand-over's lock outlived the member";
    }
  }
}

}  // namespace host_deck_test
}  // namespace palimbrosa::party::hosttest
