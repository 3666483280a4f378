// Scripted peers and a recording listener for the host's tests. A peer is a raw TCP socket bound
// to its own 127.0.0.x source address before it connects, so the host's per-address books see
// different devices; it writes lines and reads the host's lines with deadlines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "../pagewords.h"
#include "../race_wait.h"
#include "host_quiet_listener.h"
#include "loopback.h"
#include "mono/mono.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party {

// The tests' way to the host's fields that only the ending of a party sets.
struct HostProbe {
  static void SetPartyOver(Host& host) { host.partyOver.store(true); }
  static void SetEndedLine(Host& host, std::string text) { host.endedLine.Store(std::move(text)); }
  // The lines' lock, for a test that holds it as a flood of sends would; the hellos in hand.
  static std::shared_mutex& ConnsMu(Host& host) { return host.connsMu; }
  static size_t HellosInHand(Host& host) {
    std::lock_guard lock(host.helloMu);
    return host.hellosInHand.size();
  }
  // The karaoke record and its lock, for a test that puts the record where a later feature would.
  static std::mutex& KaraokeMu(Host& host) { return host.karaokeMu; }
  static wire::KaraokeState& Karaoke(Host& host) { return host.karaoke; }
  // The health book and its lock, for a test that puts song windows and starts where the songs
  // and the devices' reports would; the seam runs in every tick before the book's verdict.
  static std::mutex& NetMu(Host& host) { return host.netMu; }
  static netbook::Health& Health(Host& host) { return host.health; }
  static void SetNetTickSeam(Host& host, std::function<void()> seam) {
    host.netTickSeam = std::move(seam);
  }
  // The listening round's books, and the stage call a stage path would set.
  static liveRound& Live(Host& host) { return host.live; }
  // The adaptive start lead, as the members' start reports would move it.
  static void SetNextLead(Host& host, int64_t ms) {
    std::lock_guard lock(host.leadMu);
    host.nextLeadMs = ms;
  }
  static void SetStageCall(Host& host, std::optional<wire::KarStage> call) {
    host.kstage.cur.store(call ? std::make_shared<const wire::KarStage>(*call) : nullptr);
  }
  // The guest whose counted start raised the standing wall.
  static std::string WallStartBy(Host& host) {
    std::lock_guard lock(host.wallDoor);
    return host.door.startBy;
  }
  // The call-back book, with its test settings (the loopback allowance and the dial).
  static dialBackState& DialBack(Host& host) { return *host.db; }
  static std::optional<quietMark> WireQuiet(Host& host, const std::string& id) {
    std::lock_guard lock(host.wb.posMu);
    const auto it = host.wb.wdev.find(id);
    if (it == host.wb.wdev.end() || it->second.quietAt == 0) return std::nullopt;
    return quietMark{it->second.quietAt, it->second.quietWhy, it->second.stallAt};
  }
  static std::optional<wireDev> WireDev(Host& host, const std::string& id) {
    std::lock_guard lock(host.wb.posMu);
    const auto it = host.wb.wdev.find(id);
    return it == host.wb.wdev.end() ? std::nullopt : std::optional<wireDev>(it->second);
  }
  static leashExit& Leash(Host& host) { return host.lx; }
  // The screen wall's narrower in-step band, as a wall that forms would set it.
  static void SetWallOn(Host& host, bool on) { host.wb.wallOn.store(on); }
  // The host's wall record, its books and the grading's band, as one copy.
  struct WallSeen {
    bool on = false;
    wallIdSet ids;
    std::string by;
    wallLayout last;
    int vis = -1;
    std::string visBy;
    wallTimes visSq, left;
    std::vector<std::string> mdims;  // the devices whose last size is remembered
    bool band = false;
  };
  static WallSeen Wall(Host& host) {
    WallSeen w;
    {
      std::lock_guard lock(host.wallMu);
      w = WallSeen{host.wallOn,  host.wallIds,         host.wallBy,    host.wallLast,
                   host.wallVis, host.wallVisBy,       host.wallVisSq, host.wallLeft,
                   {},           host.wb.wallOn.load()};
    }
    std::lock_guard lock(host.mdimMu);
    for (const auto& [id, seen] : host.mdimLast)
      w.mdims.push_back(id);
    return w;
  }
};

namespace hosttest {

using namespace std::chrono_literals;

using testing::Eventually;

class Peer {
 public:
  // Connects from srcIp to the host on 127.0.0.1:port. rcvBuf > 0 shrinks the receive buffer
  // first, for a peer that is to stop reading.
  Peer(const std::string& srcIp, int port, int rcvBuf = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvBuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, srcIp.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Say(std::string_view line) {
    std::string bytes(line);
    bytes.push_back('\n');
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Say(const wire::Object& o) { Say(wire::Encode(o)); }

  // A hello with the id, the current wire version and the extra fields.
  void Hello(const std::string& id, wire::Object extra = {}) {
    extra.emplace("type", "hello");
    extra.emplace("id", id);
    extra.emplace("ver", kWireVersion);
    Say(extra);
  }

  // The next line, or nullopt at the deadline or at the end of the stream.
  std::optional<std::string> Next(std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_ || !fill(end)) return std::nullopt;
    }
  }
  // The next line that decodes with this "type", skipping the others.
  std::optional<wire::Object> NextOf(std::string_view type, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      std::optional<std::string> line = Next(std::max(left, 0ms));
      if (!line) return std::nullopt;
      base::Result<wire::Object> o = wire::Decode(*line);
      if (o.ok() && wire::OptString(&o.value(), "type", "") == type) return o.value();
    }
  }
  // Whether the host closed the line by the deadline (lines before the end are read and dropped).
  bool ClosedByHost(std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!eof_) {
      buf_.clear();
      if (!fill(end)) return eof_;
    }
    return true;
  }
  // Whether any byte is waiting, after the given grace time.
  bool Quiet(std::chrono::milliseconds grace = 100ms) {
    if (!buf_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(grace.count())) == 0;
  }
  // Drops the lines that are here already, reading only what waits in the socket now. Reading
  // on until a quiet millisecond instead kept a peer from its next line for as long as the host
  // kept writing, and on a starved machine the host cut that silent peer off after its read
  // timeout.
  void DropWaiting() {
    int waiting = 0;
    if (ioctl(fd_, FIONREAD, &waiting) == 0) {
      char chunk[65536];
      while (waiting > 0) {
        const ssize_t n = recv(fd_, chunk, std::min(sizeof chunk, static_cast<size_t>(waiting)),
                               MSG_DONTWAIT);
        if (n <= 0) break;
        buf_.append(chunk, static_cast<size_t>(n));
        waiting -= static_cast<int>(n);
      }
    }
    if (const size_t nl = buf_.rfind('\n'); nl != std::string::npos) buf_.erase(0, nl + 1);
  }
  int fd() const { return fd_; }

 private:
  // Reads what arrives before the deadline; false at the deadline or the end of the stream.
  bool fill(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// The race tests' phones: an id by number, and a read that drops whatever came without waiting.
inline std::string PhoneId(int i) {
  return "ph-" + std::to_string(i);
}
inline void Skim(Peer& p) {
  p.DropWaiting();
}
// The address race phone i dials from: four phones to an address, so the door lets them all in.
inline std::string PhoneIp(int i) {
  return "127.0.0." + std::to_string(2 + i / 4);
}
// Race phones 0..n-1 in the party, each said hello as "Pi" and welcomed; fewer when a welcome
// did not come in a deadlock's time.
inline std::vector<std::unique_ptr<Peer>> PhonesIn(int port, int n) {
  std::vector<std::unique_ptr<Peer>> phones;
  for (int i = 0; i < n; ++i) {
    auto p = std::make_unique<Peer>(PhoneIp(i), port);
    p->Hello(PhoneId(i), {{"name", "P" + std::to_string(i)}});
    if (!p->NextOf("welcome", racing::kDeadlockAfter)) {
      ADD_FAILURE() << i << ": " << racing::Deadlock("the welcome");
      break;
    }
    phones.push_back(std::move(p));
  }
  return phones;
}

// A host started on loopback and the real clock, its port in *port (-1 when it did not start).
inline std::shared_ptr<Host> RealClockHost(HostListener* listener, int* port) {
  HostOptions o;
  o.listenIp = "127.0.0.1";
  std::shared_ptr<Host> host =
      NewHost("pc-00000000000000aa", "Host PC", "192.168.1.10", "Linux PC", listener, o);
  *port = host->Start(0);
  return host;
}

// Records what the host reports. The host notes come as OnSongStartLine here; NotingListener
// below takes them through the note companion. Song lengths are answered from durations.
class RecordingListener : public QuietListener,
                          public DurationSource,
                          public KarStageListener,
                          public BackToSongListener {
 public:
  int64_t DurationOf(const std::string& videoId) override {
    std::lock_guard lock(mu);
    const auto it = durations.find(videoId);
    return it == durations.end() ? 0 : it->second;
  }
  void OnKarStage(const wire::KarStage& call) override {
    std::lock_guard lock(mu);
    stages.push_back(call);
  }
  // "song pos playing" or "song pos paused".
  void OnBackToSong(const std::string& videoId, int64_t posMs, bool playing) override {
    add(backs, videoId + " " + std::to_string(posMs) + (playing ? " playing" : " paused"));
  }
  void SetDuration(const std::string& videoId, int64_t ms) {
    std::lock_guard lock(mu);
    durations[videoId] = ms;
  }

  void OnDjChanged(const std::string& djId) override { add(djChanges, djId); }
  // The page's English words of an error are the log's.
  void OnHostError(const std::string& text, const std::string& key,
                   const wire::Object& vars) override {
    EXPECT_EQ(pagewords::shown({{"key", key}, {"vars", vars}}), text);
    add(errors, text);
  }
  void OnMembersChanged(const std::vector<wire::Member>& list) override {
    std::lock_guard lock(mu);
    members = list;
    ++memberLists;
    cv.notify_all();
  }
  void OnSongStartLine(const std::string& text) override { add(syncLines, text); }

  // Waits for a recorded text that contains the piece.
  bool WaitFor(std::vector<std::string>& texts, std::string_view piece,
               std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return countLocked(texts, piece) > 0; });
  }
  int Count(std::vector<std::string>& texts, std::string_view piece) {
    std::lock_guard lock(mu);
    return countLocked(texts, piece);
  }
  std::vector<std::string> Copy(std::vector<std::string>& texts) {
    std::lock_guard lock(mu);
    return texts;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> syncLines;
  std::vector<std::string> errors;
  std::vector<std::string> djChanges;
  std::map<std::string, int64_t> durations;
  std::vector<wire::KarStage> stages;
  std::vector<std::string> backs;
  std::vector<wire::Member> members;
  int memberLists = 0;

 protected:
  void add(std::vector<std::string>& texts, const std::string& text) {
    std::lock_guard lock(mu);
    texts.push_back(text);
    cv.notify_all();
  }

 private:
  static int countLocked(const std::vector<std::string>& texts, std::string_view piece) {
    int n = 0;
    for (const std::string& t : texts)
      n += t.find(piece) != std::string::npos ? 1 : 0;
    return n;
  }
};

class NotingListener : public RecordingListener, public HostNoteListener, public HostResetListener {
 public:
  void OnHostNote(const std::string& text) override { add(notes, text); }
  void OnSwitchResetSent(int64_t oldSeq, int64_t newSeq, int n) override {
    std::lock_guard lock(mu);
    resets.emplace_back(oldSeq, newSeq, n);
  }

  std::vector<std::string> notes;
  std::vector<std::tuple<int64_t, int64_t, int>> resets;
};

// Stops the host and waits until it and its last lines are gone: their threads use the clock
// and the listener, which may go once this returns, so it waits as long as a deadlock takes.
inline void StopAndForget(std::shared_ptr<Host>& host) {
  std::vector<std::weak_ptr<LineConn>> lines;
  for (const auto& line : host->snapshotConns())
    lines.push_back(line);
  host->Stop();
  std::weak_ptr<Host> gone = host;
  host.reset();
  const bool ended = Eventually(
      [&] {
        for (const auto& line : lines)
          if (!line.expired()) return false;
        return gone.expired();
      },
      racing::kDeadlockAfter);
  if (!ended) ADD_FAILURE() << racing::Deadlock("the end of the stopped host's threads");
}

// A started host on loopback with a hand-driven clock from startMs, reporting to a listener of
// type L, and peers that join it.
template <typename L>
class HostFixtureOf {
 public:
  explicit HostFixtureOf(const LineTypes* lineTypes = nullptr, int64_t startMs = mono::kOffsetMs)
      : clock(startMs) {
    HostOptions o;
    o.clock = &clock;
    o.timersByHand = true;
    o.listenIp = "127.0.0.1";
    o.lineTypes = lineTypes;
    host = NewHost("pc-00000000000000aa", "Host PC", "192.168.1.10", "Linux PC", &events, o);
    port = host->Start(0);
  }
  ~HostFixtureOf() { StopAndForget(host); }

  // A peer from srcIp that has said hello and read its welcome, the member list after it and the
  // network view, the last line of its admission; nullptr when they did not come.
  std::unique_ptr<Peer> Join(const std::string& srcIp, const std::string& id,
                             wire::Object extra = {}, std::chrono::milliseconds limit = 5s) {
    auto peer = std::make_unique<Peer>(srcIp, port);
    peer->Hello(id, std::move(extra));
    if (!peer->NextOf("welcome", limit) || !peer->NextOf("members", limit) ||
        !peer->NextOf("nets", limit))
      return nullptr;
    return peer;
  }
  // Moves the clock and runs the timers that came due.
  void Advance(int64_t ms) {
    clock.Advance(ms);
    host->RunDueTimers();
  }
  // The host's line from that peer address, once the door has adopted it.
  std::shared_ptr<LineConn> LineFrom(const std::string& ip, std::chrono::milliseconds limit = 5s) {
    std::shared_ptr<LineConn> found;
    Eventually(
        [&] {
          for (const auto& line : host->snapshotConns())
            if (line->PeerIp() == ip) found = line;
          return found != nullptr;
        },
        limit);
    return found;
  }

  mono::Manual clock;
  L events;
  std::shared_ptr<Host> host;
  int port = -1;
};

using HostFixture = HostFixtureOf<NotingListener>;

}  // namespace hosttest
}  // namespace palimbrosa::party
