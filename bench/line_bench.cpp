// Lines per second through one party line on loopback, and the CPU the whole process spends per
// line (both line threads at each end, the sender and the receiving handler).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>

#include "party/line.h"

namespace palimbrosa::party {
namespace {

using namespace std::chrono_literals;

// A connected loopback TCP pair: {one end, other end}.
std::pair<int, int> TcpPair() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), len);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int a = socket(AF_INET, SOCK_STREAM, 0);
  connect(a, reinterpret_cast<sockaddr*>(&addr), len);
  const int b = accept(listener, nullptr, nullptr);
  close(listener);
  return {a, b};
}

double ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Lines of the argument's length (a ping is about 80 bytes, a state line about 400), sent in
// bursts of 256.
void BM_LineThroughput(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  constexpr int kBurst = 256;
  auto [a, b] = TcpPair();
  std::atomic<int64_t> received{0};
  auto sender = LineConn::NewLineConn(a, kReadTimeout, nullptr, nullptr);
  auto receiver = LineConn::NewLineConn(
      b, kReadTimeout,
      [&](LineConn&, const std::string&) {
        received.fetch_add(1);
        received.notify_one();
      },
      nullptr);
  sender->Start();
  receiver->Start();

  int64_t target = 0;
  const double cpuStart = ProcessCpuNs();
  for (auto _ : state) {
    // A burst fits the send queue, and the next one starts when it has all arrived, so no line
    // is dropped and the waiting costs no CPU.
    for (int i = 0; i < kBurst; ++i)
      sender->Send(text);
    target += kBurst;
    for (int64_t now = received.load(); now < target; now = received.load())
      received.wait(now);
  }
  const double cpuNs = ProcessCpuNs() - cpuStart;

  const auto lines = static_cast<double>(target);
  state.counters["lines/s"] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
  state.counters["cpu_ns/line"] = cpuNs / lines;
  state.SetBytesProcessed(static_cast<int64_t>(lines) * (state.range(0) + 1));
  sender->Close();
  receiver->Close();
}
BENCHMARK(BM_LineThroughput)
    ->Arg(80)
    ->Arg(400)
    ->Arg(4096)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palimbrosa::party
