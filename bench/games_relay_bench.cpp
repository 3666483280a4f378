// The host's relay of one member's game line to everyone who plays: relayGame on lines of 1,000
// and 12,000 UTF-16 units to 12 and 24 members on loopback, each member reading everything on a
// thread of its own. Reports the time of one relay (median and 99th percentile, in µs) and the
// allocations it makes, which must not grow with the number of members reached. Goal: p99 under
// 100 µs for 1,000 units to 24 members. The relays over 100 µs pool across runs (a machine whose
// CPUs stall now and then puts a few far out): under 1 % of all relays means a p99 under 100 µs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/counting_new.h"
#include "../tests/party/host_quiet_listener.h"
#include "mono/mono.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace {

using namespace std::chrono_literals;

// A member on loopback that says hello with "gm" 1 and reads everything until it is closed.
class Reader {
 public:
  Reader(int port, int i) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, ("127.0.0." + std::to_string(2 + i)).c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return;
    const std::string hello =
        wire::Encode(
            wire::Object{{"type", "hello"}, {"id", id(i)}, {"ver", kWireVersion}, {"gm", 1}}) +
        "\n";
    send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] {
      char buf[1 << 16];
      while (recv(fd_, buf, sizeof buf, 0) > 0) {
      }
    });
  }
  ~Reader() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  static std::string id(int i) { return "ph-" + std::to_string(i); }

 private:
  int fd_ = -1;
  std::thread thread_;
};

std::string lineOfUnits(int units) {
  // {"k":"v","d":"xx…"} of exactly that many units.
  const std::string head = R"({"d":")";
  const std::string tail = R"(","k":"v"})";
  std::string g =
      head + std::string(static_cast<size_t>(units) - head.size() - tail.size(), 'x') + tail;
  return R"({"type":"cmd_game","g":)" + g + "}";
}

double pick(std::vector<double> v, double pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1,
                    static_cast<size_t>(pct / 100.0 * static_cast<double>(v.size() - 1) + 0.5))];
}

void BM_RelayGame(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  const int units = static_cast<int>(state.range(1));
  mono::Manual clock;
  hosttest::QuietListener listener;
  HostOptions o;
  o.clock = &clock;
  o.timersByHand = true;
  o.listenIp = "127.0.0.1";
  std::shared_ptr<Host> host =
      NewHost("pc-00000000000000aa", "Host", "192.168.1.10", "PC", &listener, o);
  const int port = host->Start(0);
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < members; ++i)
    readers.push_back(std::make_unique<Reader>(port, i));
  std::shared_ptr<remote> sender;
  for (int tries = 0; tries < 500; ++tries) {
    int ready = 0;
    for (const auto& line : host->snapshotConns())
      ready += line->Tag<remote>() ? 1 : 0;
    sender = host->lineFor(Reader::id(0)).second;
    if (ready == members && sender) break;
    std::this_thread::sleep_for(10ms);
  }
  if (!sender) {
    state.SkipWithError("the members did not join");
    return;
  }
  const std::string text = lineOfUnits(units);
  const wire::Object msg = wire::Decode(text).value();
  std::vector<double> us;
  int64_t allocations = 0;
  for (auto _ : state) {
    clock.Advance(200);  // the ration is full again: every relay is carried
    const int64_t before = testing::AllocationCount();
    const auto t0 = std::chrono::steady_clock::now();
    host->relayGame(sender, msg, text);
    const auto t1 = std::chrono::steady_clock::now();
    allocations += testing::AllocationCount() - before;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    // The members read at their pace, never behind: the relay is timed, not the queue's fill.
    if (us.size() % 32 == 0) host->DrainLines(1000ms);
  }
  const auto [carried, dropped] = host->GameCounts();
  state.counters["relay_p50_us"] = pick(us, 50);
  state.counters["relay_p99_us"] = pick(us, 99);
  state.counters["relays_over_100us"] =
      static_cast<double>(std::count_if(us.begin(), us.end(), [](double t) { return t > 100; }));
  state.counters["allocs_per_relay"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<size_t>(us.size(), 1));
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["carried"] = static_cast<double>(carried);
  if (members == 24 && units == 1000) {
    static size_t pooledOver = 0;
    static size_t pooledAll = 0;
    pooledOver +=
        static_cast<size_t>(std::count_if(us.begin(), us.end(), [](double t) { return t > 100; }));
    pooledAll += us.size();
    state.counters["pooled_share_over_100us"] =
        static_cast<double>(pooledOver) / static_cast<double>(std::max<size_t>(pooledAll, 1));
    if (pooledOver * 100 >= pooledAll) {
      // A run that stops with an error shows no counters: the figures the goal names go out here.
      std::printf(
          "24 members, 1000 units: relay p50 %.1f us, p99 %.1f us, %.1f %% of pooled relays "
          "over 100 us (goal under 1 %%)\n",
          pick(us, 50), pick(us, 99),
          100.0 * static_cast<double>(pooledOver) / static_cast<double>(pooledAll));
      state.SkipWithError("relay p99 over its goal of 100 us");
    }
  }
  readers.clear();
  host->Stop();
}
BENCHMARK(BM_RelayGame)
    ->ArgsProduct({{12, 24}, {1000, 12000}})
    ->ArgNames({"members", "units"})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace palimbrosa::party
