// The host under a full party: 24 members on loopback, each spending its whole command budget
// (12 lines at once, then one every 300 ms) and pinging once a second, while the host commits a
// new playback state 20 times a second. Reports the broadcast latency from the host's commit to
// the read of the last member (median and 99th percentile), the lines lost, and the host's CPU.
//
// The members run in a child process, so that the CPU this process spends is the host's alone;
// both processes stamp times on the same monotonic clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/party/host_quiet_listener.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace {

using namespace std::chrono_literals;

constexpr int kMembers = 24;
constexpr auto kCommitEvery = 50ms;

int64_t monoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

bool writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// ---- the members' side, in the child process ----

struct MemberRun {
  int fd = -1;
  std::vector<int64_t> readAt;  // by seq: when this member read that state; 0 when it did not
  int64_t pings = 0;
  int64_t pongs = 0;
};

int dial(int i, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(0x7F000000u + 101 + static_cast<uint32_t>(i));
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void say(int fd, const std::string& line) {
  const std::string bytes = line + "\n";
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void readLines(MemberRun& m, const std::atomic<bool>& stop, int64_t maxSeq) {
  std::string buf;
  char chunk[65536];
  while (!stop.load()) {
    pollfd p{m.fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(m.fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    const int64_t at = monoNs();
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line(buf.data() + start, nl - start);
      base::Result<wire::Object> o = wire::Decode(line);
      if (!o.ok()) continue;
      const std::string type = wire::OptString(&o.value(), "type", "");
      if (type == "pong") ++m.pongs;
      if (type != "state") continue;
      const int64_t seq = wire::OptInt64(&o.value(), "seq", -1);
      if (seq >= 0 && seq < maxSeq && m.readAt[static_cast<size_t>(seq)] == 0)
        m.readAt[static_cast<size_t>(seq)] = at;
    }
    buf.erase(0, start);
  }
}

void spendBudget(MemberRun& m, int i, const std::atomic<bool>& stop) {
  auto rename = [&, k = 0]() mutable {
    say(m.fd, R"({"type":"rename","name":"Member )" + std::to_string(i) + "-" +
                  std::to_string(k++ % 2) + "\"}");
  };
  for (int b = 0; b < wire::Amp::kCap; ++b)
    rename();
  auto nextPing = std::chrono::steady_clock::now();
  while (!stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wire::Amp::kPeriodMs));
    rename();
    if (std::chrono::steady_clock::now() >= nextPing) {
      say(m.fd, R"({"type":"ping","t0":1})");
      ++m.pings;
      nextPing += 1s;
    }
  }
}

// Joins, plays the members until the parent says stop, then reports: per seq the latest read
// time over all members (0 when some member missed it), the lines lost, pings and pongs.
[[noreturn]] void runMembers(int fromHost, int toHost, int64_t maxSeq) {
  int port = 0;
  if (!readAll(fromHost, &port, sizeof port)) _exit(1);
  std::vector<MemberRun> members(kMembers);
  for (int i = 0; i < kMembers; ++i) {
    members[i].fd = dial(i, port);
    if (members[i].fd < 0) _exit(2);
    members[i].readAt.assign(static_cast<size_t>(maxSeq), 0);
    say(members[i].fd, R"({"type":"hello","id":"phone-)" + std::to_string(i) +
                           R"(","ver":44,"av":"6.65.1","en":1})");
  }
  std::atomic<bool> stopReading{false};
  std::atomic<bool> stopSending{false};
  std::vector<std::thread> tasks;
  for (int i = 0; i < kMembers; ++i) {
    tasks.emplace_back([&, i] { readLines(members[i], stopReading, maxSeq); });
    tasks.emplace_back([&, i] { spendBudget(members[i], i, stopSending); });
  }
  const char ready = 1;
  writeAll(toHost, &ready, 1);

  int64_t lastSeq = 0;
  readAll(fromHost, &lastSeq, sizeof lastSeq);
  stopSending.store(true);
  std::this_thread::sleep_for(1500ms);  // the last states and pongs on their way
  stopReading.store(true);
  for (std::thread& t : tasks)
    t.join();

  std::vector<int64_t> lastRead(static_cast<size_t>(lastSeq + 1), 0);
  int64_t lost = 0;
  for (int64_t s = 1; s <= lastSeq; ++s) {
    int64_t latest = 0;
    bool all = true;
    for (const MemberRun& m : members) {
      const int64_t at = m.readAt[static_cast<size_t>(s)];
      if (at == 0) {
        ++lost;
        all = false;
      }
      latest = std::max(latest, at);
    }
    lastRead[static_cast<size_t>(s)] = all ? latest : 0;
  }
  int64_t pings = 0;
  int64_t pongs = 0;
  for (const MemberRun& m : members) {
    pings += m.pings;
    pongs += m.pongs;
  }
  writeAll(toHost, lastRead.data(), lastRead.size() * sizeof(int64_t));
  writeAll(toHost, &lost, sizeof lost);
  writeAll(toHost, &pings, sizeof pings);
  writeAll(toHost, &pongs, sizeof pongs);
  _exit(0);
}

void BM_HostLoad(benchmark::State& state) {
  const auto runFor = std::chrono::seconds(state.range(0));
  const int64_t maxSeq = runFor / kCommitEvery + 100;
  for (auto _ : state) {
    int down[2];
    int up[2];
    if (pipe(down) != 0 || pipe(up) != 0) {
      state.SkipWithError("no pipes");
      return;
    }
    // Before the host starts any thread.
    const pid_t child = fork();
    if (child == 0) {
      close(down[1]);
      close(up[0]);
      runMembers(down[0], up[1], maxSeq);
    }
    close(down[0]);
    close(up[1]);

    hosttest::QuietListener quiet;  // the host's reports are not what is measured
    HostOptions options;
    options.listenIp = "127.0.0.1";
    auto host = NewHost("pc-00000000000000aa", "Bench", "", "", &quiet, options);
    const int port = host->Start(0);
    char ready = 0;
    if (port <= 0 || !writeAll(down[1], &port, sizeof port) || !readAll(up[0], &ready, 1)) {
      state.SkipWithError("the members did not join");
      return;
    }

    std::vector<int64_t> committedAt(static_cast<size_t>(maxSeq), 0);
    const double cpu0 = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    wire::PlaybackState prev = host->State();
    int64_t seq = 0;
    for (auto next = start; std::chrono::steady_clock::now() - start < runFor && seq + 1 < maxSeq;
         next += kCommitEvery) {
      std::this_thread::sleep_until(next);
      ++seq;
      wire::PlaybackState now =
          wire::YtState(seq % 2 ? "dQw4w9WgXcQ" : "9bZkp7q19f0", "Song", true, 0, 0, seq);
      committedAt[static_cast<size_t>(seq)] = monoNs();
      host->broadcastStateChange(prev, now);
      prev = now;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpu0;

    writeAll(down[1], &seq, sizeof seq);
    std::vector<int64_t> lastRead(static_cast<size_t>(seq + 1), 0);
    int64_t lost = 0;
    int64_t pings = 0;
    int64_t pongs = 0;
    readAll(up[0], lastRead.data(), lastRead.size() * sizeof(int64_t));
    readAll(up[0], &lost, sizeof lost);
    readAll(up[0], &pings, sizeof pings);
    readAll(up[0], &pongs, sizeof pongs);
    waitpid(child, nullptr, 0);
    host->Stop();
    close(down[1]);
    close(up[0]);

    std::vector<double> latencyUs;
    for (int64_t s = 1; s <= seq; ++s) {
      if (lastRead[static_cast<size_t>(s)] == 0) continue;
      latencyUs.push_back(static_cast<double>(lastRead[static_cast<size_t>(s)] -
                                              committedAt[static_cast<size_t>(s)]) /
                          1000.0);
    }
    std::sort(latencyUs.begin(), latencyUs.end());
    auto at = [&](double q) {
      if (latencyUs.empty()) return 0.0;
      return latencyUs[std::min(latencyUs.size() - 1, static_cast<size_t>(q * latencyUs.size()))];
    };
    state.counters["commits"] = static_cast<double>(seq);
    state.counters["latency_median_us"] = at(0.5);
    state.counters["latency_p99_us"] = at(0.99);
    state.counters["states_lost"] = static_cast<double>(lost);
    state.counters["pongs_lost"] = static_cast<double>(pings - pongs);
    state.counters["host_cpu_pct"] = 100.0 * cpu / wall;
  }
}

BENCHMARK(BM_HostLoad)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace palimbrosa::party
