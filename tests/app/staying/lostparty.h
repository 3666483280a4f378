// A member PC whose host the test plays on loopback, for what happens once the host is lost:
// the link probe's knocks and hello, the successor and the take-over, the search on a new
// network. Every network fact the ladder reads is the test's: the knocks' verdicts, the hello's
// answer, whether the host's network is this PC's, the interface's address and the scan.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/seams.h"
#include "restore.h"
#include "volume_fixture.h"

namespace palimbrosa::app::lostparty {

using testing::eventually;
using testing::Restore;
using volumetest::kMe;
using volumetest::ScriptedHost;

inline constexpr const char* kHostId = "pc-00000000000000bb";

// One member of the welcome's list.
inline wire::Object listed(const std::string& id, const std::string& name, const std::string& ip,
                           bool host = false, bool deck = false) {
  wire::Object m{{"id", id}, {"name", name}, {"isHost", host}, {"isDj", deck}};
  if (!ip.empty()) m["ip"] = ip;
  return m;
}

struct Lost : testing::Peer {
  Lost() : Peer(kMe, "Alice") {}
  std::string port() const { return std::to_string(host.port()); }
  // Lets the App's waits see the clock where it is now before a test says nothing happened.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

  // Dials the scripted host and is welcomed into "Fun" with that member list and state.
  bool welcomed(const wire::List& list, const wire::Object& state = {}) {
    join(host.port());
    if (!host.accept()) return false;
    wire::Object w{{"type", "welcome"}, {"hostName", "Fun"}, {"djId", ""}, {"members", list}};
    if (!state.empty()) w["state"] = state;
    host.write(w);
    return eventually([&] { return linesWith("welcome to \"Fun\"") > 0; });
  }
  // The host's line ends and nothing answers there any more; the first quick redial is due.
  bool lost() {
    host.refuse();
    const int was = linesWith("disconnected: ");
    host.drop();
    if (!eventually([&] { return linesWith("disconnected: ") > was; })) return false;
    // The step after the loss arms its wait on the clock as it is now.
    settle();
    return true;
  }
  // Moves the clock on in steps of ms, pausing pauseMs of real time before each, until pred
  // holds; false after n steps. The program follows the clock some real time late, so a test that
  // bounds when something happened takes small steps with long pauses.
  bool stepUntil(const std::function<bool()>& pred, int64_t ms = 250, int n = 400,
                 int pauseMs = 15) {
    for (int i = 0; i < n; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      clock.Advance(ms);
    }
    return pred();
  }
  bool logs(const std::string& part, int n = 1) {
    return eventually([&] { return linesWith(part) >= n; });
  }
  std::vector<std::string> toastKeys() const {
    std::vector<std::string> out;
    for (const wire::Object& o : page->named("toastKey"))
      out.push_back(wire::OptString(&o, "key", ""));
    return out;
  }
  std::vector<std::string> toasts() const {
    std::vector<std::string> out;
    for (const wire::Object& o : page->named("toast"))
      out.push_back(pagewords::shown(o));
    return out;
  }
  // The log so far, for a failure's message.
  std::string dump() const {
    std::string all;
    for (const std::string& l : rec->Tail(1000)) all += l + "\n";
    return all;
  }
  int knockCalls() {
    std::lock_guard lock(mu);
    return static_cast<int>(knocked.size());
  }

  ScriptedHost host;
  std::mutex mu;
  // What the knocks answer, and every set of witnesses they were given.
  discovery::KnockVerdicts verdicts;
  std::vector<std::vector<std::string>> knocked;
  std::optional<discovery::HelloAnswer> hello;
  std::function<void()> during;  // runs inside each knock, as long as it likes
  std::atomic<bool> onSubnet{true};

  Restore<std::function<discovery::KnockVerdicts(const std::string&, const std::string&, int,
                                                 const std::vector<std::string>&, int,
                                                 const std::string&, int)>>
      knocks{seamKnockAll, [this](const std::string&, const std::string&, int,
                                  const std::vector<std::string>& others, int, const std::string&,
                                  int) {
               std::function<void()> hold;
               discovery::KnockVerdicts v;
               {
                 std::lock_guard lock(mu);
                 knocked.push_back(others);
                 v = verdicts;
                 hold = during;
               }
               if (hold) hold();
               return v;
             }};
  Restore<std::function<std::optional<discovery::HelloAnswer>(const std::string&, int, int64_t)>>
      hellos{seamHello, [this](const std::string&, int, int64_t) {
               std::lock_guard lock(mu);
               return hello;
             }};
  Restore<std::function<std::string()>> ownIp{seamLinkOwnIp, [] { return std::string("10.42.0.3"); }};
  Restore<std::function<std::string()>> gateway{seamGateway, [] { return std::string(); }};
  Restore<std::function<bool(const std::string&)>> subnet{
      seamOnSubnet, [this](const std::string&) { return onSubnet.load(); }};
  Restore<std::function<bool(const std::shared_ptr<party::Client>&)>> route{
      seamNoRoute, [](const std::shared_ptr<party::Client>&) { return false; }};
  Restore<std::function<netprobe::Neighbor(const std::string&)>> neighbor{
      seamNeighbor, [](const std::string&) { return netprobe::Neighbor{}; }};
  Restore<std::function<std::optional<discovery::HelloCall>(const std::string&, int)>> sayHello{
      seamSayHello, [](const std::string&, int) { return std::optional<discovery::HelloCall>{}; }};
  // No interface address unless a test gives one, so a hold starts no search by itself.
  Restore<std::function<std::string(const std::string&)>> ifaceAddr{
      seamIfaceAddr, [](const std::string&) { return std::string(); }};
};

}  // namespace palimbrosa::app::lostparty
