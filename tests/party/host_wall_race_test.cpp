// The screen wall under load, on the real clock: twelve phones send merges, leaves, countdowns,
// sizes, colours, trims, guides and join asks, two of them drop their lines and come back, and
// this PC raises and splits walls and flips the master lock, while its listener sends its own
// size from inside OnMergeSet and forgets the wall of a panel that left from OnMembersChanged.
// Made for the thread checker: it must find no race, nothing may deadlock, and afterwards every
// phone's last "merge" is the wall the host keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "../race_wait.h"
#include "host_peers.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party::hosttest {
namespace host_wall_race_test {

using namespace std::chrono_literals;
using racing::Deadlock;
using racing::kDeadlockAfter;

constexpr int kPhones = 12;
constexpr int kComeAndGo = 2;  // the last two phones drop their lines and come back
constexpr auto kRunFor = 3000ms;

// What the application does with the host's wall: its own size at every wall change, and the
// wall forgotten when a panel is no longer in the member list.
class WallApp : public RecordingListener {
 public:
  void OnMergeSet(bool, const std::vector<std::string>&, const std::vector<int32_t>&,
                  const std::vector<int32_t>&, int32_t, const std::string&, bool,
                  int32_t) override {
    if (Host* h = host.load()) h->BroadcastMdim(h->HostId(), 1280, 720, -1, -1, -1, 0);
  }
  void OnMembersChanged(const std::vector<wire::Member>& list) override {
    RecordingListener::OnMembersChanged(list);
    Host* h = host.load();
    if (h == nullptr) return;
    std::set<std::string> here;
    for (const wire::Member& m : list)
      here.insert(m.Id);
    for (int i = 0; i < kPhones; ++i)
      if (!here.contains(PhoneId(i))) h->ForgetWallIfHas(PhoneId(i));
  }
  std::atomic<Host*> host{nullptr};
};

wire::List idsOf(std::initializer_list<int> phones) {
  wire::List ids;
  for (int i : phones)
    ids.push_back(PhoneId(i));
  return ids;
}

// One phone's wall line by turn n.
wire::Object wallLine(Host& host, int i, int n) {
  const int a = (i + 1) % kPhones;
  const int b = (i + 2) % kPhones;
  switch (n % 9) {
    case 0:
      return {{"type", "cmd_merge"}, {"on", true}, {"ids", idsOf({i, a, b})}, {"seam", n % 40}};
    case 1:
      return {{"type", "cmd_merge"}, {"on", false}};
    case 2:
      // Taking itself out of a wall of three, when it is one.
      return {{"type", "cmd_merge"}, {"on", true}, {"ids", idsOf({a, b})}};
    case 3:
      return {{"type", "cmd_wprep"},
              {"ids", idsOf({i, a})},
              {"t0", host.now() + 2000 + n % 7000},
              {"ro", wire::List{1, 0}}};
    case 4:
      return {{"type", "cmd_mdim"}, {"w", 400 + n % 3}, {"h", 700}, {"um", 170}};
    case 5:
      return {{"type", "cmd_wvis"}, {"on", n % 2 == 0}, {"sq", n}};
    case 6:
      return {{"type", "cmd_merge_ask"}};
    case 7:
      return {{"type", "cmd_wcal"}, {"id", PhoneId(n % 2 == 0 ? i : a)}, {"vo", n % 50}};
    default:
      return {{"type", n % 2 == 0 ? "cmd_guides" : "cmd_fullscreen"}, {"on", n % 4 == 0}};
  }
}

// The last "merge" a phone was sent, read up to the pong of a ping.
std::optional<std::string> LastMerge(Peer& p, const std::string& who) {
  p.Say(R"({"type":"ping","t0":1})");
  std::optional<std::string> last;
  while (std::optional<std::string> line = p.Next(kDeadlockAfter)) {
    base::Result<wire::Object> o = wire::Decode(*line);
    const std::string type = o.ok() ? wire::OptString(&o.value(), "type", "") : "";
    if (type == "pong") return last;
    if (type == "merge") last = *line;
  }
  ADD_FAILURE() << who << ": " << Deadlock("the pong");
  return last;
}

TEST(HostWallRace, MergesLeavesSizesAndClosingLinesNeitherRaceNorDeadlock) {
  WallApp app;
  int port = -1;
  std::shared_ptr<Host> host = RealClockHost(&app, &port);
  ASSERT_GT(port, 0);
  app.host.store(host.get());

  std::vector<std::unique_ptr<Peer>> phones = PhonesIn(port, kPhones);
  ASSERT_EQ(phones.size(), static_cast<size_t>(kPhones));
  ASSERT_TRUE(host->HostHandDeck(PhoneId(0)));

  std::atomic<bool> stop{false};
  std::vector<std::thread> tasks;
  for (int i = 0; i < kPhones; ++i) {
    tasks.emplace_back([&, i] {
      std::unique_ptr<Peer>& p = phones[i];
      for (int n = i; !stop.load(); ++n) {
        if (i >= kPhones - kComeAndGo && n % 40 == 39) {
          p = std::make_unique<Peer>(PhoneIp(i), port);
          p->Hello(PhoneId(i), {{"name", "P" + std::to_string(i)}});
        }
        p->Say(wallLine(*host, i, n));
        Skim(*p);
        std::this_thread::sleep_for(8ms);
      }
    });
  }
  tasks.emplace_back([&] {
    const std::string me = host->HostId();
    for (int n = 0; !stop.load(); ++n) {
      const std::string a = PhoneId(n % kPhones);
      const std::string b = PhoneId((n + 5) % kPhones);
      switch (n % 6) {
        case 0:
          host->BroadcastMerge(true, {me, a, b}, std::nullopt, std::nullopt, 24, me, n % 4 == 0,
                               60);
          break;
        case 1:
          host->BroadcastMerge(false, {}, std::nullopt, std::nullopt, 24, me, false, 50);
          break;
        case 2:
          host->HostWallCal(a, n % 30, 0, 100);
          host->BroadcastGuides(n % 4 == 0);
          break;
        case 3:
          host->BroadcastMergeAsk(a, "P");
          host->BroadcastWallVisuals(true, me, n);
          break;
        case 4:
          host->SetMasterLocked(n % 4 == 0);
          break;
        default:
          host->BroadcastFullscreen(n % 4 == 1);
          break;
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  std::this_thread::sleep_for(kRunFor);
  stop.store(true);
  for (std::thread& t : tasks)
    t.join();

  // One last wall, asked by a phone that stayed: every phone that stayed was last sent it, and it
  // is the wall the host keeps.
  host->SetMasterLocked(false);
  std::this_thread::sleep_for(300ms);  // the budget spent in the storm comes back
  Peer& first = *phones[0];
  first.Say(wire::Object{{"type", "cmd_merge"}, {"on", true}, {"ids", idsOf({0, 1})}});
  ASSERT_TRUE(LastMerge(first, PhoneId(0)));
  const HostProbe::WallSeen w = HostProbe::Wall(*host);
  ASSERT_TRUE(w.on);
  wire::Object kept{{"type", "merge"},
                    {"on", true},
                    {"ids", wire::List(w.last.ids.begin(), w.last.ids.end())},
                    {"gx", wire::List(w.last.gx.begin(), w.last.gx.end())},
                    {"gy", wire::List(w.last.gy.begin(), w.last.gy.end())},
                    {"seam", w.last.seam},
                    {"by", w.last.by}};
  EXPECT_EQ(w.last.by, PhoneId(0));
  for (int i = 1; i < kPhones - kComeAndGo; ++i)
    EXPECT_EQ(LastMerge(*phones[i], PhoneId(i)), wire::Encode(kept)) << i;

  app.host.store(nullptr);
  phones.clear();
  StopAndForget(host);
}

}  // namespace host_wall_race_test
}  // namespace palimbrosa::party::hosttest
