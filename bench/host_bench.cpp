// The host under a full party: 24 members on loopback, each spending its whole command budget
// (12 lines at once, then one every 300 ms) and pinging once a second, while the host commits a
// new playback state 20 times a second through its one commit point. The first commit comes once
// the members' opening burst has been handled and read. Reports the broadcast latency from the
// start of the commit to the read of the last member (median, 99th percentile and how many
// commits took over 2 ms and over 5 ms), the lines lost, and the host's CPU. Its second argument
// has the members also report their network as phones do (a full report every 10 s, a flip every
// 3 s, and the host's views back to each), against none. Its third has that many members play a
// game at the same time: each sends a game line of 1,000 units to two others 20 times a second (the
// whole ration of a line to one or two), which the host relays; the commit latency must not move.
//
// The members run in a child process, so that the CPU this process spends is the host's alone,
// and on two threads (one epoll thread reads every line), so that they take little of the
// machine; both processes stamp times on the same monotonic clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/party/host_net_reports.h"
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

// ---- the members' side, in the child process: one thread reads, one sends ----

struct MemberRun {
  int fd = -1;
  std::string buf;              // bytes read after the last line feed
  std::vector<int64_t> readAt;  // by seq: when this member read that state; 0 when it did not
  int64_t pings = 0;            // touched by the sending side only
  std::atomic<int64_t> pongs{0};
  std::mutex sayMu;  // two threads speak for a member: its budget and its game lines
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

// Once the party plays, a member's lines come from two threads; each line must reach the host
// whole.
void say(MemberRun& m, const std::string& line) {
  std::lock_guard hold(m.sayMu);
  say(m.fd, line);
}

void ping(MemberRun& m) {
  say(m, R"({"type":"ping","t0":1})");
  ++m.pings;
}

// Takes every whole line out of the member's buffer. Only states and pongs are decoded: the
// member lists that the renames bring are most of the bytes, and decoding them would make the
// members, not the host, the slow part.
void takeLines(MemberRun& m, int64_t at, int64_t maxSeq) {
  size_t start = 0;
  for (size_t nl; (nl = m.buf.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string_view line(m.buf.data() + start, nl - start);
    const bool isState = line.find(R"("type":"state")") != std::string_view::npos;
    if (!isState && line.find(R"("type":"pong")") == std::string_view::npos) continue;
    base::Result<wire::Object> o = wire::Decode(line);
    if (!o.ok()) continue;
    const std::string type = wire::OptString(&o.value(), "type", "");
    if (type == "pong") m.pongs.fetch_add(1);
    if (type != "state") continue;
    const int64_t seq = wire::OptInt64(&o.value(), "seq", -1);
    if (seq >= 0 && seq < maxSeq && m.readAt[static_cast<size_t>(seq)] == 0)
      m.readAt[static_cast<size_t>(seq)] = at;
  }
  m.buf.erase(0, start);
}

// Reads every member's line on one thread; lastByteAt is when bytes last came in. Every ready
// line is read and stamped before any is decoded, so that a member's time is when its bytes came.
void readMembers(std::vector<MemberRun>& members, const std::atomic<bool>& stop,
                 std::atomic<int64_t>& lastByteAt, int64_t maxSeq) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < members.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, members[i].fd, &ev);
  }
  std::vector<epoll_event> ready(members.size());
  std::vector<int64_t> readAt(members.size(), 0);
  char chunk[65536];
  while (!stop.load()) {
    const int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 50);
    for (int k = 0; k < n; ++k) {
      const size_t i = ready[static_cast<size_t>(k)].data.u64;
      MemberRun& m = members[i];
      readAt[i] = 0;
      const ssize_t got = recv(m.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EINTR))
          epoll_ctl(ep, EPOLL_CTL_DEL, m.fd, nullptr);
        continue;
      }
      readAt[i] = monoNs();
      lastByteAt.store(readAt[i]);
      m.buf.append(chunk, static_cast<size_t>(got));
    }
    for (int k = 0; k < n; ++k) {
      const size_t i = ready[static_cast<size_t>(k)].data.u64;
      if (readAt[i] != 0) takeLines(members[i], readAt[i], maxSeq);
    }
  }
  close(ep);
}

std::string renameLine(int i, int k) {
  return R"({"type":"rename","name":"Member )" + std::to_string(i) + "-" + std::to_string(k % 2) +
         "\"}";
}

// Every member spends its whole budget: one rename each time a token comes back, the members
// spread over the period as phones would be, and a ping a second. Reporting members also send
// their network report (which costs no budget): a full one every 10 s, a flip every 3 s.
void spendBudgets(std::vector<MemberRun>& members, const std::atomic<bool>& stop, bool reports) {
  const auto period = std::chrono::milliseconds(wire::Amp::kPeriodMs);
  const auto step = period / static_cast<int>(members.size());
  const std::string full = wire::Encode(hosttest::NetLine(true));
  const std::string flip = wire::Encode(hosttest::NetLine(true, true));
  auto next = std::chrono::steady_clock::now();
  auto nextPing = next + 1s;
  auto nextReport = next + 10s;
  auto nextFlip = next + 3s;
  for (int k = 0; !stop.load(); ++k) {
    for (size_t i = 0; i < members.size() && !stop.load(); ++i) {
      next += step;
      std::this_thread::sleep_until(next);
      say(members[i], renameLine(static_cast<int>(i), k));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextPing) {
      for (MemberRun& m : members)
        ping(m);
      nextPing += 1s;
    }
    if (reports && now >= nextReport) {
      for (MemberRun& m : members)
        say(m, full);
      nextReport += 10s;
    } else if (reports && now >= nextFlip) {
      for (MemberRun& m : members)
        say(m, flip);
      nextFlip += 3s;
    }
  }
}

std::string memberId(int i) {
  return "phone-" + std::to_string(i);
}

// The first `gamers` members each send a game line of 1,000 units to the next two members, 20
// times a second, spread over the period as players' moves would be: a line to one or two costs
// one token, so this is the whole ration and the host carries every line.
void playGames(std::vector<MemberRun>& members, const std::atomic<bool>& stop, int gamers) {
  if (gamers <= 0) return;
  const auto period = std::chrono::milliseconds(50);
  const auto step = period / gamers;
  std::vector<std::string> lines;
  for (int i = 0; i < gamers; ++i) {
    const int n = static_cast<int>(members.size());
    std::string line = R"({"type":"cmd_game","to":[")" + memberId((i + 1) % n) + R"(",")" +
                       memberId((i + 2) % n) + R"("],"g":{"k":"v","d":")";
    line += std::string(1000 - line.size() - 3, 'x') + R"("}})";
    lines.push_back(std::move(line));
  }
  auto next = std::chrono::steady_clock::now();
  while (!stop.load()) {
    for (int i = 0; i < gamers && !stop.load(); ++i) {
      next += step;
      std::this_thread::sleep_until(next);
      say(members[static_cast<size_t>(i)], lines[static_cast<size_t>(i)]);
    }
  }
}

// Waits until every member has its pong and nothing has come in for a while: the host has
// handled the opening burst and its broadcasts have all been read.
bool waitOpeningDone(const std::vector<MemberRun>& members,
                     const std::atomic<int64_t>& lastByteAt) {
  constexpr int64_t kQuietNs = 250'000'000;
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(10ms);
    const bool allPonged = std::all_of(members.begin(), members.end(),
                                       [](const MemberRun& m) { return m.pongs.load() > 0; });
    if (allPonged && monoNs() - lastByteAt.load() > kQuietNs) return true;
  }
  return false;
}

// Joins, spends the opening burst, tells the parent when the party has settled, plays the
// members until the parent says stop, then reports: per seq the latest read time over all
// members (0 when some member missed it), the states lost, pings and pongs.
[[noreturn]] void runMembers(int fromHost, int toHost, int64_t maxSeq, bool reports, int gamers) {
  int port = 0;
  if (!readAll(fromHost, &port, sizeof port)) _exit(1);
  std::vector<MemberRun> members(kMembers);
  for (int i = 0; i < kMembers; ++i) {
    members[i].fd = dial(i, port);
    if (members[i].fd < 0) _exit(2);
    members[i].readAt.assign(static_cast<size_t>(maxSeq), 0);
  }
  std::atomic<bool> stopReading{false};
  std::atomic<bool> stopSending{false};
  std::atomic<int64_t> lastByteAt{monoNs()};
  std::thread reader([&] { readMembers(members, stopReading, lastByteAt, maxSeq); });
  for (int i = 0; i < kMembers; ++i) {
    MemberRun& m = members[i];
    say(m.fd, R"({"type":"hello","id":")" + memberId(i) + R"(","ver":44,"av":"6.65.1","en":1)" +
                  (reports ? R"(,"nr":1)" : "") + (gamers > 0 ? R"(,"gm":1})" : "}"));
    for (int b = 0; b < wire::Amp::kCap; ++b)
      say(m.fd, renameLine(i, b));
    // Answered after the burst: the host handles a member's lines in order.
    ping(m);
  }
  if (!waitOpeningDone(members, lastByteAt)) _exit(3);
  std::thread sender([&] { spendBudgets(members, stopSending, reports); });
  std::thread player([&] { playGames(members, stopSending, gamers); });
  const char ready = 1;
  writeAll(toHost, &ready, 1);

  int64_t lastSeq = 0;
  readAll(fromHost, &lastSeq, sizeof lastSeq);
  stopSending.store(true);
  sender.join();
  player.join();
  std::this_thread::sleep_for(1500ms);  // the last states and pongs on their way
  stopReading.store(true);
  reader.join();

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
    pongs += m.pongs.load();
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
  const bool reports = state.range(1) != 0;
  const int gamers = static_cast<int>(state.range(2));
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
      runMembers(down[0], up[1], maxSeq, reports, gamers);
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
    // The idle host is at seq 0 and nothing else commits here, so the commits are seqs 1 to seq.
    int64_t seq = 0;
    for (auto next = start; std::chrono::steady_clock::now() - start < runFor && seq + 1 < maxSeq;
         next += kCommitEvery) {
      std::this_thread::sleep_until(next);
      const int64_t at = monoNs();
      int64_t took = 0;
      host->commitNext([&](const wire::PlaybackState&, int64_t n) {
        took = n;
        return std::optional(
            wire::YtState(n % 2 ? "dQw4w9WgXcQ" : "9bZkp7q19f0", "Song", true, 0, 0, n));
      });
      if (took != seq + 1) {
        state.SkipWithError("a commit took an unexpected seq");
        break;
      }
      seq = took;
      committedAt[static_cast<size_t>(seq)] = at;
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
    const auto [gameCarried, gameDropped] = host->GameCounts();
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
    // A stall of the machine shows as a few commits far out; a slow fan-out as many. The count
    // over 2 ms pools across runs: under 1 % of the commits means a p99 under 2 ms.
    auto over = [&](double us) {
      return static_cast<double>(latencyUs.end() -
                                 std::upper_bound(latencyUs.begin(), latencyUs.end(), us));
    };
    state.counters["commits_over_2ms"] = over(2000);
    state.counters["commits_over_5ms"] = over(5000);
    state.counters["states_lost"] = static_cast<double>(lost);
    state.counters["pongs_lost"] = static_cast<double>(pings - pongs);
    state.counters["host_cpu_pct"] = 100.0 * cpu / wall;
    state.counters["game_lines_carried"] = static_cast<double>(gameCarried);
    state.counters["game_lines_dropped"] = static_cast<double>(gameDropped);
  }
}

BENCHMARK(BM_HostLoad)
    ->ArgNames({"seconds", "netReports", "gamers"})
    ->Args({60, 0, 0})
    ->Args({60, 1, 0})
    ->Args({60, 0, 12})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace palimbrosa::party
