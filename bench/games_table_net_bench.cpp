// The table host across namespaces: a hosting program in one namespace, four seated and eight
// watching scripted phones in theirs, at one poker table. For each action a seated phone sends
// ("a", checking or calling), the time from its line leaving the phone to that action's view
// arriving at each of the 12 phones. Reports the median and 99th percentile over every view (in
// ms), their count and whether the goal is met: p99 under 50 ms. A view that has not come within
// 2 s is counted as never come, and named in the result's label. With --benchmark_repetitions,
// each run is a lab of its own and the pooled figures cover every run so far.
//
// The host's own turns are played from its page and not timed; between hands and streets the
// rule book's pauses (1.4 s to 7.5 s) pass untimed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lab_bench.h"
#include "party_e2e/gamephone.h"

namespace palimbrosa::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using wire::Object;

constexpr int kSeated = 4;
constexpr int kPhones = 12;
constexpr int kActions = 100;  // timed phone actions per run
constexpr int kPartyPort = 42901;
constexpr double kGoalMs = 50;
constexpr std::chrono::seconds kPingEvery{3};

// Every phone's views of the table, each read on a thread of its own so that an arrival is
// stamped when it comes, not when a reader gets round to it; the thread also keeps its phone's
// line alive.
class ViewReaders {
 public:
  ViewReaders(std::vector<std::unique_ptr<GamePhone>>& phones, const std::string& host,
              const std::string& table)
      : seen_(phones.size()) {
    for (size_t i = 0; i < phones.size(); ++i)
      threads_.emplace_back([this, i, &phones, host, table] { read(i, *phones[i], host, table); });
  }
  ~ViewReaders() {
    stop_ = true;
    for (std::thread& t : threads_)
      t.join();
  }

  // Each phone's first view past revision rv and when it came, waiting up to the limit for all;
  // a phone none came to within it has no arrival.
  std::vector<std::optional<Clock::time_point>> arrivals(int64_t rv, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    std::vector<std::optional<Clock::time_point>> at(seen_.size());
    const auto fill = [&] {
      bool all = true;
      for (size_t i = 0; i < seen_.size(); ++i) {
        for (size_t k = 0; !at[i] && k < seen_[i].at.size(); ++k)
          if (seen_[i].rv[k] > rv) at[i] = seen_[i].at[k];
        all = all && at[i].has_value();
      }
      return all;
    };
    cv_.wait_for(lock, limit, fill);
    return at;
  }
  // Once every seated phone's latest view is of one revision and matches: that view.
  std::optional<Object> settled(size_t seated, const std::function<bool(const Object&)>& match,
                                std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    std::optional<Object> found;
    cv_.wait_for(lock, limit, [&] {
      const int64_t rv = wire::OptInt64(&seen_[0].last, "rv", -1);
      for (size_t i = 0; i < seated; ++i)
        if (seen_[i].at.empty() || wire::OptInt64(&seen_[i].last, "rv", -1) != rv) return false;
      if (!match(seen_[0].last)) return false;
      found = seen_[0].last;
      return true;
    });
    return found;
  }

 private:
  struct Seen {
    std::vector<Clock::time_point> at;
    std::vector<int64_t> rv;  // each view's revision
    Object last;
  };

  void read(size_t i, GamePhone& phone, const std::string& host, const std::string& table) {
    const auto view = [&](const Object& m) {
      const Object* g = wire::OptObject(&m, "g");
      return wire::OptString(&m, "from", "") == host && wire::OptString(g, "k", "") == "v" &&
             wire::OptString(g, "tb", "") == table;
    };
    // A phone app pings every few seconds; a watcher says nothing else, and a seated phone may
    // wait longer than the host's 12 s for its turn.
    auto pinged = Clock::now();
    while (!stop_) {
      const auto asked = Clock::now();
      if (asked - pinged >= kPingEvery) {
        phone.ping();
        pinged = asked;
      }
      std::optional<Object> m = phone.next("game", view, std::chrono::milliseconds(200));
      if (!m) {
        // A closed line answers at once: do not spin on it.
        if (Clock::now() - asked < std::chrono::milliseconds(100))
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      const auto at = Clock::now();
      std::lock_guard lock(mu_);
      seen_[i].at.push_back(at);
      seen_[i].rv.push_back(wire::OptInt64(wire::OptObject(&*m, "g"), "rv", -1));
      seen_[i].last = *wire::OptObject(&*m, "g");
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;  // under mu_
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The poker view's seat that is to act, -1 when nobody is (between streets and hands).
int toAct(const Object& view) {
  return static_cast<int>(wire::OptInt64(wire::OptObject(&view, "g"), "toAct", -1));
}

// What the seat to act can always do: check when it owes nothing, call otherwise.
std::string checkOrCall(const Object& view, int seat) {
  const Object* g = wire::OptObject(&view, "g");
  const wire::List* seats = wire::OptArray(g, "seats");
  const Object* s = seats != nullptr && seat < static_cast<int>(seats->size())
                        ? (*seats)[static_cast<size_t>(seat)].ifObject()
                        : nullptr;
  return wire::OptInt64(g, "cur", 0) > wire::OptInt64(s, "bet", 0) ? "call" : "check";
}

std::string playerAt(const Object& view, int seat) {
  const wire::List* p = wire::OptArray(&view, "p");
  if (p == nullptr || seat < 0 || seat >= static_cast<int>(p->size())) return "";
  return (*p)[static_cast<size_t>(seat)].kind() == wire::Value::Kind::Text
             ? (*p)[static_cast<size_t>(seat)].text()
             : "";
}

int phonesSeated(const Object& picture) {
  const wire::List* seats = wire::OptArray(wire::OptObject(&picture, "table"), "s");
  int n = 0;
  if (seats != nullptr)
    for (const wire::Value& s : *seats)
      if (wire::OptString(s.ifObject(), "i", "").rfind("ph-s", 0) == 0) ++n;
  return n;
}

// The ms from each timed phone action to its view at each phone, or why the lab could not run.
std::vector<double> viewTimes(std::string& why) {
  Lab lab(1 + kPhones);
  if (!lab.ok()) {
    why = "no network namespaces (root and ip(8) are needed)";
    return {};
  }
  Peer& host = lab.start(1, "Host");
  const std::string hostId = readyId(host);
  host.send({{"m", "createParty"}, {"partyName", "Bench"}});
  if (hostId.empty() || !host.waitLog("party created")) {
    why = "the party did not start";
    return {};
  }
  host.send({{"m", "games"}, {"do", "open"}, {"game", "poker"}});
  auto opened = host.waitMsg("games", [](const Object& o) { return !Peer::text(o, "my").empty(); });
  if (!opened) {
    why = "the poker table did not open";
    return {};
  }
  const std::string table = Peer::text(*opened, "my");

  std::vector<std::unique_ptr<GamePhone>> phones;
  for (int i = 0; i < kPhones; ++i) {
    const bool seated = i < kSeated;
    const std::string n = std::to_string(seated ? i + 1 : i + 1 - kSeated);
    phones.push_back(std::make_unique<GamePhone>(lab.ns(2 + i), Lab::ip(1), kPartyPort,
                                                 (seated ? "ph-s" : "ph-w") + n,
                                                 (seated ? "Seat " : "Watcher ") + n, true));
    GamePhone& p = *phones.back();
    if (!p.ok() || !p.next("welcome")) {
      why = "phone " + p.id + " did not join the party";
      return {};
    }
    // The phone's games say hello as the app's do; the host's table announcement answers it.
    p.say({{"type", "cmd_game"}, {"g", Object{{"k", "hi"}, {"gv", 1}, {"nm", p.id}, {"sb", 1}}}});
    if (!p.gameFrom(hostId, "tb", false)) {
      why = "phone " + p.id + " did not join the party's games";
      return {};
    }
    const Object g = seated ? Object{{"k", "sit"}, {"tb", table}, {"s", -1}}
                            : Object{{"k", "watch"}, {"tb", table}};
    p.say({{"type", "cmd_game"}, {"to", wire::List{hostId}}, {"g", g}});
  }
  if (!host.waitMsg("games", [](const Object& o) { return phonesSeated(o) == kSeated; })) {
    why = "the phones did not all sit";
    return {};
  }

  ViewReaders readers(phones, hostId, table);
  host.send({{"m", "games"}, {"do", "start"}, {"id", table}});
  std::vector<double> times;
  int hostTurns = 0;
  int actions = 0;
  int lost = 0;
  while (actions < kActions) {
    // Street and hand pauses last up to 7.5 s; a game that ends is played again.
    auto view = readers.settled(
        kSeated,
        [](const Object& v) { return wire::OptInt(&v, "ts", 0) == 2 || toAct(v) >= 0; },
        std::chrono::seconds(30));
    if (!view) {
      why = "the table stopped: no phone's turn and no end";
      return {};
    }
    if (wire::OptInt(&*view, "ts", 0) == 2) {
      host.send({{"m", "games"}, {"do", "again"}, {"id", table}});
      if (!readers.settled(kSeated, [](const Object& v) { return wire::OptInt(&v, "ts", 0) == 1; },
                           std::chrono::seconds(30))) {
        why = "the game did not start again";
        return {};
      }
      continue;
    }
    const int seat = toAct(*view);
    const Object a{{"k", checkOrCall(*view, seat)}};
    const int64_t rv = wire::OptInt64(&*view, "rv", -1);
    const std::string who = playerAt(*view, seat);
    if (who == hostId) {
      ++hostTurns;
      host.send({{"m", "games"}, {"do", "act"}, {"id", table}, {"a", a}});
      // A page action the host refused (its own state moved on) changes nothing: look again.
      readers.settled(
          kSeated, [&](const Object& v) { return wire::OptInt64(&v, "rv", -1) != rv; },
          std::chrono::seconds(3));
      continue;
    }
    GamePhone* actor = nullptr;
    for (auto& p : phones)
      if (p->id == who) actor = p.get();
    if (actor == nullptr) {
      why = "seat " + std::to_string(seat) + " is held by " + who + ", not a phone";
      return {};
    }
    const auto sent = Clock::now();
    actor->say({{"type", "cmd_game"},
                {"to", wire::List{hostId}},
                {"g", Object{{"k", "a"}, {"tb", table}, {"a", a}, {"rv", rv}}}});
    ++actions;
    for (const auto& at : readers.arrivals(rv, std::chrono::seconds(2))) {
      if (at)
        times.push_back(std::chrono::duration<double, std::milli>(*at - sent).count());
      else
        ++lost;
    }
  }
  std::printf("  %d phone actions, %d views that never came; the host played %d turns of its own "
              "from its page, untimed\n",
              actions, lost, hostTurns);
  if (lost > 0) why = std::to_string(lost) + " views never came";
  return times;
}

void BM_PhoneActionToEveryPhonesView(benchmark::State& state) {
  static std::vector<double> pooled;
  std::vector<double> times;
  std::string why;
  for (auto _ : state) {
    times = viewTimes(why);
    if (times.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
  if (!why.empty()) state.SetLabel(why);
  pooled.insert(pooled.end(), times.begin(), times.end());
  const double p99 = percentile(times, 0.99);
  const double pooledP99 = percentile(pooled, 0.99);
  state.counters["views"] = static_cast<double>(times.size());
  state.counters["p50_ms"] = percentile(times, 0.5);
  state.counters["p99_ms"] = p99;
  state.counters["max_ms"] = percentile(times, 1);
  state.counters["pooled_views"] = static_cast<double>(pooled.size());
  state.counters["pooled_p50_ms"] = percentile(pooled, 0.5);
  state.counters["pooled_p99_ms"] = pooledP99;
  std::printf("  %zu views: p50 %.2f ms, p99 %.2f ms (goal under %.0f ms: %s); pooled %zu views: "
              "p50 %.2f ms, p99 %.2f ms (%s)\n",
              times.size(), percentile(times, 0.5), p99, kGoalMs, p99 < kGoalMs ? "met" : "missed",
              pooled.size(), percentile(pooled, 0.5), pooledP99,
              pooledP99 < kGoalMs ? "met" : "missed");
}
BENCHMARK(BM_PhoneActionToEveryPhonesView)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palimbrosa::e2e
