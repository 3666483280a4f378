// The member lists under racing changes: the application and every phone get them newest last
// and never one older after a newer one, joiners' welcomes included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../race_wait.h"
#include "host_peers.h"

namespace palimbrosa::party {
namespace host_members_race_test {

using namespace hosttest;
using racing::Deadlock;
using racing::kDeadlockAfter;
using ::testing::IsEmpty;

#if defined(__SANITIZE_THREAD__)
// The thread checker makes every list many times dearer to build, send and read; this many still
// race the two threads on each other thousands of times, in seconds rather than a minute.
constexpr int kChanges = 3000;
#else
constexpr int kChanges = 10000;
#endif
// Each changing thread lets the phones catch up this often, so no line's queue of 512 fills and
// drops a list: a dropped list is no list out of order, and would hide the last one.
constexpr int kCatchUpEvery = 64;
constexpr int kPhones = 3;
constexpr int kLateJoiners = 2;
const std::string kRenamed = PhoneId(0);
constexpr auto kPingEvery = std::chrono::seconds(2);
constexpr int64_t kLastPing = 42;

// The numbers the two changing threads last put in a list: the host's name "H-<n>" and the first
// phone's name "P-<n>"; 0 before any.
struct Numbers {
  int host = 0;
  int phone = 0;
};

int NumberAfter(const std::string& name, std::string_view mark) {
  return name.starts_with(mark) ? std::stoi(name.substr(mark.size())) : 0;
}

Numbers NumbersOf(const std::vector<wire::Member>& list) {
  Numbers n;
  n.host = NumberAfter(list.at(0).Name, "H-");
  for (const wire::Member& m : list)
    if (m.Id == kRenamed) n.phone = NumberAfter(m.Name, "P-");
  return n;
}

// The lists one receiver got, followed in the order it got them.
struct ListOrder {
  std::vector<wire::Member> last;
  Numbers newest;
  int lists = 0;
  std::vector<std::string> backs;  // the first lists that came older than one before them

  void Take(std::vector<wire::Member> list) {
    const Numbers n = NumbersOf(list);
    if ((n.host < newest.host || n.phone < newest.phone) && backs.size() < 5) {
      backs.push_back("list " + std::to_string(lists + 1) + " has H" + std::to_string(n.host) +
                      " P" + std::to_string(n.phone) + " after H" + std::to_string(newest.host) +
                      " P" + std::to_string(newest.phone));
    }
    newest.host = std::max(newest.host, n.host);
    newest.phone = std::max(newest.phone, n.phone);
    last = std::move(list);
    ++lists;
  }
};

class OrderListener : public NotingListener {
 public:
  void OnMembersChanged(const std::vector<wire::Member>& list) override {
    std::lock_guard lock(mu);
    order.Take(list);
  }
  ListOrder order;
};

// A scripted phone read all along on a thread of its own, which also pings as a phone does, so
// that the host does not close its line as silent however long the changes take. Its lists count
// from its welcome on, as a phone's client takes them; what came before tells only how far it has
// read.
class ReadPhone {
 public:
  ReadPhone(std::unique_ptr<Peer> peer, bool welcomed)
      : peer_(std::move(peer)), welcomed_(welcomed), reader_([this] { read(); }) {}
  ~ReadPhone() {
    stop_.store(true);
    reader_.join();
  }

  // The last ping: its pong follows every list the host queued on the line before it.
  void PingLast() { pingLast_.store(true); }
  // Whether the line has been read up to a list with these numbers, welcomed or not.
  bool ReadUpTo(const Numbers& n) const {
    return readHost_.load() >= n.host && readPhone_.load() >= n.phone;
  }
  bool Ponged() const { return ponged_.load(); }
  // Once Ponged, or once the reader is stopped.
  const ListOrder& Order() const { return order_; }

 private:
  void read() {
    auto pingedAt = std::chrono::steady_clock::now();
    bool pingedLast = false;
    while (!stop_.load() && !ponged_.load()) {
      if (pingLast_.load() && !pingedLast) {
        peer_->Say(wire::Object{{"type", "ping"}, {"t0", kLastPing}});
        pingedLast = true;
      } else if (std::chrono::steady_clock::now() - pingedAt > kPingEvery) {
        peer_->Say(wire::Object{{"type", "ping"}, {"t0", 1}});
        pingedAt = std::chrono::steady_clock::now();
      }
      std::optional<std::string> text = peer_->Next(std::chrono::milliseconds(50));
      if (!text) continue;
      const base::Result<wire::Object> line = wire::Decode(*text);
      if (!line.ok()) continue;
      const std::string type = wire::OptString(&line.value(), "type", "");
      if (type == "pong" && wire::OptInt64(&line.value(), "t0", 0) == kLastPing)
        ponged_.store(true);
      const char* key = type == "members" ? "list" : type == "welcome" ? "members" : nullptr;
      if (!key) continue;
      std::vector<wire::Member> list = wire::MembersFromJSON(wire::OptArray(&line.value(), key));
      if (list.empty()) continue;
      const Numbers n = NumbersOf(list);
      readHost_.store(std::max(readHost_.load(), n.host));
      readPhone_.store(std::max(readPhone_.load(), n.phone));
      if (type == "welcome") welcomed_ = true;
      if (welcomed_) order_.Take(std::move(list));
    }
  }

  std::unique_ptr<Peer> peer_;
  bool welcomed_;
  ListOrder order_;
  std::atomic<int> readHost_{0};
  std::atomic<int> readPhone_{0};
  std::atomic<bool> pingLast_{false};
  std::atomic<bool> ponged_{false};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Two threads change the members at once, as a welcome or a leave on one line's task and a rest
// or a rename on another do: the host's own renames on one, the master renaming a phone on the
// other, each numbered so that an older list shows. Phones join midway, so welcomes race too.
TEST(HostAdmission, RacingMemberListsReachTheAppAndEveryPhoneNewestLast) {
  HostFixtureOf<OrderListener> f;
  std::vector<std::unique_ptr<ReadPhone>> phones;
  for (int i = 0; i < kPhones; ++i) {
    std::unique_ptr<Peer> peer =
        f.Join("127.0.4." + std::to_string(10 + i), PhoneId(i), wire::Object{{"nr", 1}});
    ASSERT_TRUE(peer) << PhoneId(i) << " was not admitted";
    phones.push_back(std::make_unique<ReadPhone>(std::move(peer), /*welcomed=*/true));
  }
  std::mutex phonesMu;  // the late joiners are added while the threads wait on the phones
  auto caughtUp = [&](const Numbers& n) {
    return Eventually(
        [&] {
          std::lock_guard lock(phonesMu);
          return std::all_of(phones.begin(), phones.end(),
                             [&](const auto& p) { return p->ReadUpTo(n); });
        },
        kDeadlockAfter);
  };
  std::atomic<int> hostNumber{0};
  std::atomic<bool> stalled{false};
  // A failed assertion below stops them too: they are asked to stop as they go out of scope.
  std::jthread renames([&](std::stop_token stop) {
    for (int i = 1; i <= kChanges && !stalled.load() && !stop.stop_requested(); ++i) {
      f.host->HostRename("H-" + std::to_string(i));
      hostNumber.store(i);
      if (i % kCatchUpEvery == 0 && !caughtUp({.host = i})) stalled.store(true);
    }
  });
  std::jthread labels([&](std::stop_token stop) {
    for (int i = 1; i <= kChanges && !stalled.load() && !stop.stop_requested(); ++i) {
      f.host->labelMember(kRenamed, "P-" + std::to_string(i), "Host PC");
      if (i % kCatchUpEvery == 0 && !caughtUp({.phone = i})) stalled.store(true);
    }
  });

  for (int i = 0; i < kLateJoiners; ++i) {
    const int at = kChanges * (i + 1) / (kLateJoiners + 1);
    ASSERT_TRUE(
        Eventually([&] { return hostNumber.load() >= at || stalled.load(); }, kDeadlockAfter));
    auto peer = std::make_unique<Peer>("127.0.4." + std::to_string(50 + i), f.port);
    peer->Hello(PhoneId(kPhones + i));
    std::lock_guard lock(phonesMu);
    phones.push_back(std::make_unique<ReadPhone>(std::move(peer), /*welcomed=*/false));
  }
  renames.join();
  labels.join();
  ASSERT_FALSE(stalled.load()) << Deadlock("the phones reading the member lists");

  for (const auto& p : phones)
    p->PingLast();
  ASSERT_TRUE(Eventually(
      [&] {
        return std::all_of(phones.begin(), phones.end(), [](auto& p) { return p->Ponged(); });
      },
      kDeadlockAfter))
      << Deadlock("a pong after the member lists");

  const std::vector<wire::Member> now = f.host->buildMembers();
  ASSERT_EQ(now.size(), static_cast<size_t>(1 + kPhones + kLateJoiners));
  ASSERT_EQ(NumbersOf(now).host, kChanges);
  ASSERT_EQ(NumbersOf(now).phone, kChanges);
  for (size_t i = 0; i < phones.size(); ++i) {
    const ListOrder& got = phones[i]->Order();
    EXPECT_THAT(got.backs, IsEmpty()) << PhoneId(static_cast<int>(i)) << " got an older list late";
    EXPECT_EQ(got.last, now) << PhoneId(static_cast<int>(i)) << " was left with an older list";
  }
  std::lock_guard lock(f.events.mu);
  EXPECT_THAT(f.events.order.backs, IsEmpty()) << "the application got an older list late";
  EXPECT_EQ(f.events.order.last, now) << "the application was left with an older list";
}

}  // namespace host_members_race_test
}  // namespace palimbrosa::party
