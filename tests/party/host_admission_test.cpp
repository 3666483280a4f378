// Admission: what a hello is answered with, ghost lines, ids already in the party, the welcome
// and what follows it, the member list and stepping out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../race_wait.h"
#include "host_peers.h"

namespace palimbrosa::party {
namespace host_admission_test {

using namespace hosttest;
using racing::Deadlock;
using racing::kDeadlockAfter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kHostId = "pc-00000000000000aa";

TEST(HostAdmission, AnotherWireVersionIsToldThenWelcomedWithTheWholeParty) {
  HostFixture f;
  f.host->SetPartyName("Friday");
  Peer peer("127.0.0.60", f.port);
  peer.Say(wire::Object{{"type", "hello"}, {"id", "phone-1"}, {"name", "Ann"}, {"ver", 43}});

  auto deny = peer.Next();
  ASSERT_TRUE(deny);
  EXPECT_EQ(*deny,
            wire::Encode({{"type", "deny"},
                          {"reason",
                           "⚠ This phone runs a different Palimbrosa version than the host — "
                           "install the same (newest) APK on every phone for perfect sync."}}));

  auto text = peer.Next();
  ASSERT_TRUE(text);
  const wire::Object welcome = wire::Decode(*text).value();
  EXPECT_EQ(wire::OptString(&welcome, "type", ""), "welcome");
  EXPECT_EQ(wire::OptString(&welcome, "hostName", ""), "Friday");
  EXPECT_EQ(wire::OptString(&welcome, "djId", ""), kHostId);
  EXPECT_EQ(wire::StateFromJSON(wire::OptObject(&welcome, "state")), wire::EmptyState());
  EXPECT_EQ(wire::OptString(wire::OptObject(&welcome, "state"), "type", ""), "state");
  const auto members = wire::MembersFromJSON(wire::OptArray(&welcome, "members"));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].Id, kHostId);
  EXPECT_EQ(members[1].Id, "phone-1");
  EXPECT_EQ(members[1].Name, "Ann");
  ASSERT_TRUE(wire::OptArray(&welcome, "queue"));
  EXPECT_TRUE(wire::OptArray(&welcome, "queue")->empty());
  EXPECT_EQ(welcome.at("locked"), wire::Value(true));
  for (const char* key : {"en", "lr", "gm", "wa"})
    EXPECT_EQ(wire::OptInt(&welcome, key, 0), 1) << key;
  EXPECT_EQ(wire::KaraokeStateFromJSON(wire::OptObject(&welcome, "karaoke")).Wire, 2);
  EXPECT_FALSE(wire::Has(&welcome, "vol"));
  EXPECT_FALSE(wire::Has(&welcome, "rt"));

  EXPECT_EQ(peer.Next(), wire::Encode({{"type", "ask"}, {"k", "deck"}, {"all", wire::List{}}}));
  auto list = peer.Next();
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, HasSubstr("\"type\":\"members\""));

  EXPECT_TRUE(f.events.WaitFor(f.events.notes,
                               "⚠ Ann (from 127.0.0.60) runs another version of the app (wire 43, "
                               "this host 44) — told to install the same one; it is in the party "
                               "all the same"));
  EXPECT_THAT(f.events.Copy(f.events.errors),
              ElementsAre("⚠ Ann runs a different Palimbrosa version — update all phones to the "
                          "same APK."));
  EXPECT_TRUE(f.events.WaitFor(f.events.notes,
                               "👋 Ann joined from 127.0.0.60 (a line back after a drop, or an "
                               "older app)"));

  // The person is warned at most once in 5 s.
  Peer second("127.0.0.61", f.port);
  second.Hello("phone-2", {{"ver", 43}});
  ASSERT_TRUE(second.NextOf("welcome"));
  f.clock.Advance(5001);
  Peer third("127.0.0.62", f.port);
  third.Hello("phone-3", {{"ver", 42}});
  ASSERT_TRUE(third.NextOf("welcome"));
  EXPECT_EQ(f.events.Copy(f.events.errors).size(), 2u);
}

TEST(HostAdmission, JoinNoteTellsTheAppAndHowTheMemberCame) {
  HostFixture f;
  ASSERT_TRUE(f.Join("127.0.0.63", "phone-1",
                     {{"name", "Bo"}, {"fj", 1}, {"av", "6.65.1"}, {"avn", "Brox"}, {"gm", 1}}));
  EXPECT_TRUE(f.events.WaitFor(f.events.notes,
                               "👋 Bo joined from 127.0.0.63 (its person chose the party) · app "
                               "Brox, Palimbrosa 6.65.1 on the wire, plays games"));
}

TEST(HostAdmission, ARepeatedIdRetiresOnlyASilentLineFromTheSameAddress) {
  struct Case {
    const char* name;
    int64_t silentMs;
    std::string newIp;
    bool retired;
  };
  const Case cases[] = {
      {"silent 3 s, same address", 3000, "127.0.0.70", true},
      {"silent 2.999 s, same address", 2999, "127.0.0.70", false},
      {"silent 3 s, another address", 3000, "127.0.0.71", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostFixture f;
    auto old = f.Join("127.0.0.70", "phone-1", {{"name", "Ann"}});
    ASSERT_TRUE(old);
    std::shared_ptr<LineConn> oldLine = f.host->lineFor("phone-1").first;
    f.clock.Advance(c.silentMs);

    Peer again(c.newIp, f.port);
    again.Hello("phone-1", {{"name", "Ann"}});
    if (c.retired) {
      EXPECT_TRUE(again.NextOf("welcome"));

      EXPECT_TRUE(old->ClosedByHost());
      const std::string why =
          "this host retired it: silent 3.0 s, the same device knocked again from 127.0.0.70";
      EXPECT_EQ(oldLine->CloseWhy(), why);
      EXPECT_TRUE(f.events.WaitFor(f.events.notes, "👋 Ann"));
      EXPECT_TRUE(f.events.WaitFor(f.events.notes, why));
      EXPECT_EQ(f.events.Count(f.events.syncLines,
                               "🔁 Ann is back after its link broke — its old line (silent 3.0 s) "
                               "is closed"),
                1);
      std::shared_ptr<LineConn> now = f.host->lineFor("phone-1").first;
      ASSERT_TRUE(now);
      EXPECT_EQ(now->PeerIp(), c.newIp);
    } else {
      EXPECT_EQ(again.Next(), wire::Encode({{"type", "deny"},
                                            {"reason", "That phone is already in the party."}}));
      EXPECT_TRUE(f.events.WaitFor(
          f.events.notes, "🚫 refused Ann from " + c.newIp +
                              ": already in the party — the line holding its id comes from "
                              "127.0.0.70 (silent 3.0 s)"));  // 2.999 s shows as 3.0
      EXPECT_FALSE(oldLine->IsClosed());
      EXPECT_EQ(f.host->buildMembers().size(), 2u);
    }
  }
}

TEST(HostAdmission, TheHostsOwnIdIsRefused) {
  HostFixture f;
  Peer peer("127.0.0.72", f.port);
  peer.Hello(kHostId, {{"name", "Mimic"}});
  EXPECT_EQ(peer.Next(),
            wire::Encode({{"type", "deny"}, {"reason", "That phone is already in the party."}}));
  EXPECT_TRUE(f.events.WaitFor(f.events.notes,
                               "🚫 refused Mimic from 127.0.0.72: already in the party — its id is "
                               "this host's own"));
  EXPECT_EQ(f.host->buildMembers().size(), 1u);
}

TEST(HostAdmission, OnlyAPrivateAddressClaimIsKept) {
  HostFixture f;
  const std::pair<std::string, std::string> claims[] = {
      {"8.8.8.8", ""}, {"192.168.001.2", ""}, {"192.168.1.2", "192.168.1.2"}};
  std::vector<std::unique_ptr<Peer>> peers;
  for (const auto& [claim, kept] : claims) {
    const std::string id = "phone-" + std::to_string(peers.size());
    peers.push_back(f.Join("127.0.0." + std::to_string(73 + peers.size()), id, {{"ip", claim}}));
    ASSERT_TRUE(peers.back());
    EXPECT_EQ(f.host->buildMembers().back().Ip, kept) << claim;
  }
}

TEST(HostAdmission, ASecondHelloOnAnAdmittedLineChangesNothing) {
  HostFixture f;
  auto peer = f.Join("127.0.0.77", "phone-1", {{"name", "Ann"}});
  ASSERT_TRUE(peer);
  peer->Hello("phone-9", {{"name", "Eve"}});
  peer->Say(wire::Object{{"type", "ping"}, {"t0", 123}});
  // Lines are handled in order: the pong answers after the second hello was looked at.
  auto pong = peer->NextOf("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(wire::OptInt64(&*pong, "t0", 0), 123);
  EXPECT_EQ(wire::OptInt64(&*pong, "th", 0), f.clock.NowMs());
  const auto members = f.host->buildMembers();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1].Id, "phone-1");
  EXPECT_EQ(members[1].Name, "Ann");
}

TEST(HostAdmission, SteppingOutAndLeavingAreShownInTheMemberList) {
  HostFixture f;
  auto peer = f.Join("127.0.0.79", "phone-1", {{"name", "Ann"}});
  ASSERT_TRUE(peer);
  EXPECT_FALSE(f.host->IsOut(kHostId));
  EXPECT_FALSE(f.host->IsOut("phone-1"));
  EXPECT_FALSE(f.host->IsOut(""));
  EXPECT_FALSE(f.host->IsOut("nobody"));

  f.host->SetHostOut(true);
  EXPECT_TRUE(f.host->IsOut(kHostId));
  auto members = peer->NextOf("members");
  while (members && !wire::MembersFromJSON(wire::OptArray(&*members, "list"))[0].Out)
    members = peer->NextOf("members");
  ASSERT_TRUE(members);

  // The same value again tells nobody.
  auto lists = [&] {
    std::lock_guard lock(f.events.mu);
    return f.events.memberLists;
  };
  const int before = lists();
  f.host->SetHostOut(true);
  EXPECT_EQ(lists(), before);

  auto other = f.Join("127.0.0.80", "phone-2");
  ASSERT_TRUE(other);
  peer->Close();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(f.events.mu);
    return f.events.members.size() == 2 && f.events.members[1].Id == "phone-2";
  }));
}

TEST(HostAdmission, HelloFieldsThatAreNoTextsAreNotTakenForTexts) {
  HostFixture f;
  struct Case {
    const char* name;
    wire::Object hello;
    bool admitted;
    std::string shown;
  };
  const Case cases[] = {
      {"a number for the id", {{"id", 12345}}, false, ""},
      {"a switch for the id", {{"id", true}}, false, ""},
      {"a number for the name", {{"id", "phone-n"}, {"name", 42}}, true, "Phone"},
      {"a switch for the name", {{"id", "phone-b"}, {"name", false}}, true, "Phone"},
      {"texts", {{"id", "phone-t"}, {"name", "Ann"}}, true, "Ann"},
  };
  int ip = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer("127.0.2." + std::to_string(ip++), f.port);
    wire::Object hello = c.hello;
    hello["type"] = "hello";
    hello["ver"] = kWireVersion;
    peer.Say(hello);
    peer.Say(R"({"type":"ping"})");
    // Lines are handled in order: a welcome would come before the pong.
    bool welcomed = false;
    for (std::optional<wire::Object> o; !o || wire::OptString(&*o, "type", "") != "pong";) {
      std::optional<std::string> line = peer.Next();
      ASSERT_TRUE(line) << "no pong";
      o = wire::Decode(*line).value();
      welcomed = welcomed || wire::OptString(&*o, "type", "") == "welcome";
    }
    EXPECT_EQ(welcomed, c.admitted);
    if (c.admitted) {
      EXPECT_EQ(f.host->buildMembers().back().Name, c.shown);
    } else {
      EXPECT_FALSE(f.host->lineFor("12345").first);
      EXPECT_FALSE(f.host->lineFor("true").first);
    }
  }
}

// The newest add a queue list holds; 0 for none.
int64_t NewestAdd(const wire::List* list) {
  int64_t newest = 0;
  for (const wire::QueueItem& item : wire::QueueFromJSON(list))
    newest = std::max(newest, item.At);
  return newest;
}

TEST(HostAdmission, ANewcomerNeverSeesTheStateOrTheQueueGoBack) {
  HostFixture f;
  f.host->DjLoad("dQw4w9WgXcQ", "Song");
  for (int n = 0; n < 10; ++n) {
    SCOPED_TRACE(n);
    const std::string ip = "127.0.3." + std::to_string(10 + n);
    Peer peer(ip, f.port);
    // adopted: broadcasts reach it before its welcome
    ASSERT_TRUE(f.LineFrom(ip, kDeadlockAfter)) << Deadlock("the adoption of the newcomer's line");
    // The party moves on while the newcomer is admitted: new states, and the queue taking a song
    // and letting the one before go.
    std::jthread moves([&] {
      std::string before;
      for (int i = 0; i < 120; ++i) {
        f.host->DjSeek(i * 100);
        if (i % 4 != 0) continue;
        const wire::QueueItem item = wire::YtQueueItem("abcdefghijk", "Next");
        f.host->QueueAdd("Ann", "phone-x", item);
        f.host->QueueRemove(before);
        before = item.Qid;
      }
    });
    peer.Hello("phone-" + std::to_string(n));
    moves.join();
    const int64_t lastSeq = f.host->State().Seq;
    const wire::List queueNow = wire::QueueToJSON(f.host->Queue());
    const int64_t lastAdd = NewestAdd(&queueNow);

    int64_t seq = -1;
    int64_t add = -1;
    bool welcomed = false;
    while (!welcomed || seq < lastSeq || add < lastAdd) {
      std::optional<std::string> text = peer.Next(kDeadlockAfter);
      ASSERT_TRUE(text) << Deadlock("the welcome or the last change");
      const wire::Object o = wire::Decode(*text).value();
      const std::string type = wire::OptString(&o, "type", "");
      const wire::Object* state = nullptr;
      const wire::List* queue = nullptr;
      if (type == "state") {
        state = &o;
      } else if (type == "queue") {
        queue = wire::OptArray(&o, "list");
      } else if (type == "welcome") {
        welcomed = true;
        state = wire::OptObject(&o, "state");
        queue = wire::OptArray(&o, "queue");
      }
      if (state) {
        const int64_t s = wire::OptInt64(state, "seq", -1);
        ASSERT_GE(s, seq) << type << ": the newcomer saw the party go back";
        seq = s;
      }
      if (queue) {
        const int64_t a = NewestAdd(queue);
        ASSERT_GE(a, add) << type << ": the newcomer saw an older queue after a newer one";
        add = a;
      }
    }
  }
}

// Keeps every member list the host tells, in the order told.
class ListsListener : public NotingListener {
 public:
  void OnMembersChanged(const std::vector<wire::Member>& list) override {
    NotingListener::OnMembersChanged(list);
    std::lock_guard lock(mu);
    lists.push_back(list);
  }
  std::vector<std::vector<wire::Member>> lists;
};

// The number a rename below gave the host's name (the list's first member); 0 before any.
int RenameNumber(const std::vector<wire::Member>& list) {
  const std::string& name = list.at(0).Name;
  return name.starts_with("Rename ") ? std::stoi(name.substr(7)) : 0;
}

// Lists go back when an older one arrives after a newer one: the rename numbers must only grow.
std::vector<int> BackSteps(const std::vector<std::vector<wire::Member>>& lists) {
  std::vector<int> back;
  int newest = 0;
  for (const std::vector<wire::Member>& list : lists) {
    const int n = RenameNumber(list);
    if (n < newest) back.push_back(n);
    newest = std::max(newest, n);
  }
  return back;
}

// Two threads change the members at once, as a welcome on one line's task and a close or a rest
// on another do: numbered renames on one, stepping out and in on the other. The application and
// the phone must get the lists in the order they were made, and be left with the members as
// they are.
TEST(HostAdmission, RacingMemberChangesArriveInTheOrderMadeAndLeaveTheNewestLast) {
  HostFixtureOf<ListsListener> f;
  std::unique_ptr<Peer> phone = f.Join("127.0.3.60", "phone-1", {}, kDeadlockAfter);
  ASSERT_TRUE(phone) << Deadlock("the phone's welcome");
  constexpr int kChanges = 300;
  std::atomic<int> changing{2};
  std::jthread renames([&] {
    for (int i = 1; i <= kChanges; ++i)
      f.host->HostRename("Rename " + std::to_string(i));
    changing.fetch_sub(1);
  });
  std::jthread steps([&] {
    for (int i = 1; i <= kChanges; ++i)
      f.host->SetHostOut(i % 2 == 1);
    changing.fetch_sub(1);
  });

  // The phone reads all along, so its line never fills and drops a list.
  std::vector<std::vector<wire::Member>> phoneLists;
  auto take = [&](const std::string& text) {
    const wire::Object o = wire::Decode(text).value();
    if (wire::OptString(&o, "type", "") == "members")
      phoneLists.push_back(wire::MembersFromJSON(wire::OptArray(&o, "list")));
  };
  while (changing.load() > 0)
    if (std::optional<std::string> text = phone->Next(10ms)) take(*text);
  renames.join();
  steps.join();
  const std::vector<wire::Member> now = f.host->buildMembers();
  // The newest list comes however long the host takes to write it; a list older than it that
  // came later still would show in a short quiet after it.
  const auto end = std::chrono::steady_clock::now() + kDeadlockAfter;
  while ((phoneLists.empty() || phoneLists.back() != now) && std::chrono::steady_clock::now() < end)
    if (std::optional<std::string> text = phone->Next(10ms)) take(*text);
  while (std::optional<std::string> text = phone->Next(500ms))
    take(*text);

  ASSERT_EQ(RenameNumber(now), kChanges);
  ASSERT_FALSE(phoneLists.empty());
  EXPECT_THAT(BackSteps(phoneLists), ::testing::IsEmpty()) << "the phone got an older list late";
  EXPECT_EQ(phoneLists.back(), now) << "the phone was left with an older list";
  std::lock_guard lock(f.events.mu);
  EXPECT_THAT(BackSteps(f.events.lists), ::testing::IsEmpty())
      << "the application got an older list late";
  EXPECT_EQ(f.events.lists.back(), now) << "the application was left with an older list";
}

// The first answer that settles a hello: "welcome" or "deny"; empty when none came.
std::string HelloAnswer(Peer& peer) {
  const auto end = std::chrono::steady_clock::now() + kDeadlockAfter;
  while (std::chrono::steady_clock::now() < end) {
    std::optional<std::string> text = peer.Next(100ms);
    if (!text) continue;
    const base::Result<wire::Object> line = wire::Decode(*text);
    const std::string type = line.ok() ? wire::OptString(&line.value(), "type", "") : "";
    if (type == "welcome" || type == "deny") return type;
  }
  return "";
}

// Two lines say hello with one id at once, the first a fresh join, the second a line back after
// a drop. Whichever gets the id, the brain's track of it is as that line's hello makes it: a
// fresh join's refused hello must not wipe the track of the member that holds the id. Holding
// the rounds' lock stops the fresh join's hello in the middle of its forgetting, just after the
// brain forgot, while the other hello comes.
TEST(HostAdmission, RacingJoinsOnlyTheFreshOneThatGetsItsIdMakesTheBrainForgetIt) {
  HostFixture f;
  auto br = std::make_shared<Brain>();
  f.host->SetBrain(br);
  br->Use([](livesync::SyncBrain& sb) { sb.tracks["phone-1"].X = 80; });
  auto tracked = [&] {
    bool known = false;
    br->Use([&](livesync::SyncBrain& sb) { known = sb.TrackOf("phone-1") != nullptr; });
    return known;
  };

  std::unique_lock rounds(HostProbe::Live(*f.host).mu);
  Peer fresh("127.0.0.61", f.port);
  fresh.Hello("phone-1", {{"fj", 1}});
  ASSERT_TRUE(Eventually([&] { return !tracked(); }, kDeadlockAfter))
      << Deadlock("the fresh join's forgetting");
  Peer back("127.0.0.62", f.port);
  back.Hello("phone-1");
  // Let the fresh join go on once the second hello is decided: its admission may want the lock.
  const bool decided = Eventually(
      [&] {
        const std::shared_ptr<LineConn> holder = f.host->lineFor("phone-1").first;
        return (holder && holder->PeerIp() == "127.0.0.62") ||
               f.events.Count(f.events.notes, "🚫 refused") > 0;
      },
      kDeadlockAfter);
  rounds.unlock();
  ASSERT_TRUE(decided) << Deadlock("the second hello's admission or refusal");

  const std::string freshAnswer = HelloAnswer(fresh);
  const std::string backAnswer = HelloAnswer(back);
  ASSERT_THAT(std::vector<std::string>({freshAnswer, backAnswer}),
              ::testing::UnorderedElementsAre("welcome", "deny"));
  const std::shared_ptr<remote> holder = f.host->lineFor("phone-1").second;
  ASSERT_TRUE(holder);
  if (holder->freshJoin) {
    EXPECT_FALSE(tracked()) << "the fresh join that got the id kept the old track";
  } else {
    EXPECT_TRUE(tracked()) << "a refused fresh join wiped the brain track of the member that "
                              "holds its id";
  }
}

}  // namespace host_admission_test
}  // namespace palimbrosa::party
