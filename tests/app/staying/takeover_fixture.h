// A member whose host is lost and who is the successor: the take-over's tests and its race
// tests. Every call of the take-over is recorded, and the take-over can be held at one of them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/staying/staying.h"
#include "app/staying/takeover.h"
#include "lostparty.h"

namespace palimbrosa::app::lostparty {

// The welcome of a redial to where the party went on, as "Den" under another host.
inline wire::Object denWelcome() {
  return {{"type", "welcome"},
          {"hostName", "Den"},
          {"djId", ""},
          {"members", wire::List{listed("pc-00000000000000cc", "Cal", "127.0.0.1", true),
                                 listed(kMe, "Alice", "10.42.0.3")}}};
}

// Two in the party, "Fun", a song playing: the host's device refuses once it is lost, so this
// PC takes over, on a party port and a hello port of the test's own.
struct Successor : Lost {
  Successor() {
    verdicts = {1, 1, 0, 0};
    testing::advertiseOnLoopback(helloPort);
  }
  ~Successor() {
    release();
    testing::advertiseOnLoopback(0);
  }
  bool inParty() {
    return welcomed({listed(kHostId, "Bob", "10.42.0.1", true), listed(kMe, "Alice", "10.42.0.3")},
                    wire::Object{{"videoId", "abcdefghijk"}, {"title", "Song"}, {"playing", true},
                                 {"posMs", 1000}, {"anchorMs", 1}, {"seq", 9}});
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(tr->mu);
    return tr->called;
  }
  // Loses the host and holds the take-over just before the step named; true once one is held
  // there.
  bool lostAndHeld(const std::string& at = "karTeardown") {
    {
      std::lock_guard lock(tr->mu);
      tr->holdAt = at;
    }
    if (!inParty() || !lost()) return false;
    clock.Advance(1200);
    return tr->reached.get_future().wait_for(testing::kWait) == std::future_status::ready;
  }
  void release() {
    std::lock_guard lock(tr->mu);
    if (!std::exchange(tr->freed, true)) tr->released.set_value();
  }
  // Whether something takes lines on the party port.
  bool listening() const {
    return discovery::Knock("127.0.0.1", partyPort, 1000) == discovery::kOpen;
  }
  // Whether an advertiser holds the hello port.
  bool announcing() const {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(helloPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(fd);
    return taken;
  }
  // Den's host lets the line in, then is lost in turn, refusing like the first: true once this
  // PC has taken Den over.
  bool denLost(volumetest::ScriptedHost& den) {
    den.refuse();
    const int was = linesWith("disconnected: ");
    den.drop();
    if (!logs("disconnected: ", was + 1)) return false;
    settle();
    return stepUntil([&] { return linesWith("took over \"Den\"") > 0; });
  }
  int role() {
    const wire::Object v = lastParty();
    return wire::OptInt(&v, "role", -1);
  }

  const int partyPort = testing::deadPort();
  const int helloPort = testing::freePort(SOCK_DGRAM);
  Restore<int> port{seamPartyPort, partyPort};
  // Shared with the take-over's tasks, which may outlive the test's object.
  struct trail {
    std::mutex mu;
    std::vector<std::string> called;
    std::string holdAt;
    bool freed = false;
    std::promise<void> reached, released;
    std::shared_future<void> go = released.get_future().share();
  };
  std::shared_ptr<trail> tr = std::make_shared<trail>();
  Restore<std::function<void(std::string_view)>> trace{
      seamTakeoverStep, [tr = tr](std::string_view s) {
        std::shared_future<void> go;
        {
          std::lock_guard lock(tr->mu);
          tr->called.emplace_back(s);
          if (tr->holdAt.empty() || s != tr->holdAt) return;
          tr->holdAt.clear();
          tr->reached.set_value();
          go = tr->go;
        }
        go.wait_for(std::chrono::seconds(10));
      }};
};

}  // namespace palimbrosa::app::lostparty
