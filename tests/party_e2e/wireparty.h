// The position wire between a hosting driver and scripted phones: a phone's party line made in
// its own network namespace, which reports where its player stands every 1.5 s as the phone app
// does (the song's timeline from the last "state", shifted by an offset the test sets) and takes
// its own entry of a "drift" as its player would; and the driver page's stage frame, which tells
// the driver where the PC's player stands.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <stop_token>

#include "../netns_thread.h"
#include "lab.h"
#include "wire/playback_state.h"

namespace palimbrosa::e2e {

// Where position 0 of the song plays on the party clock, from a "state" object; nullopt unless
// it plays.
inline std::optional<wire::PlaybackState> playingState(const wire::Object* st) {
  if (st == nullptr) return std::nullopt;
  wire::PlaybackState s = wire::StateFromJSON(st);
  if (!s.HasMedia() || !s.Playing) return std::nullopt;
  return s;
}

// Alice, hosting the party "Fun" on namespace 1 with the deck, and no listening rounds: the wire
// anchors on her PC. Null when she did not host.
inline Peer* hostWithoutRounds(Lab& lab) {
  const std::string dir = lab.nextDataDir("Alice");
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/settings.json") << R"({"keepSync":false})";
  Peer& a = lab.start(1, "Alice");
  a.send({{"m", "ready"}});
  a.send({{"m", "createParty"}, {"partyName", "Fun"}});
  return a.waitLog("party created: \"Fun\" on " + Lab::ip(1) + ":42901") ? &a : nullptr;
}

inline constexpr int64_t kReportEveryMs = 1500;
// The readings' own uncertainty, as a player that knows its place well gives it.
inline constexpr int64_t kSpreadMs = 10;

class WirePhone {
 public:
  WirePhone(const std::string& ns, const std::string& hostIp, std::string id,
            const std::string& name)
      : id(std::move(id)) {
    testing::RunInNetns(ns, [&] {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(42901);
      inet_pton(AF_INET, hostIp.c_str(), &a.sin_addr);
      ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    });
    if (!ok_) return;
    say({{"type", "hello"},
         {"id", this->id},
         {"name", name},
         {"ver", 44},
         {"av", "6.65.1"},
         {"en", 1},
         {"kl", 1}});
    reader_ = std::jthread([this](std::stop_token) { readLoop(); });
    reporter_ = std::jthread([this](std::stop_token st) { reportLoop(st); });
  }
  ~WirePhone() {
    reporter_.request_stop();
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    if (reporter_.joinable()) reporter_.join();
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

  bool say(const wire::Object& line) {
    const std::string text = wire::Encode(line) + "\n";
    std::lock_guard lock(sendMu_);
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
  }
  // Where its player stands against the party's timeline, in ms (later is positive).
  void offset(int64_t ms) { offset_.store(ms); }
  int64_t offset() const { return offset_.load(); }
  // Reports on or off; on at once sends a report without waiting for the next tick.
  void reporting(bool on) {
    reporting_.store(on);
    if (on) report();
  }
  // A step out of the sound or back in, with a report right behind it when it comes back in.
  void step(bool out) {
    if (out) reporting_.store(false);
    say({{"type", "step"}, {"out", out ? 1 : 0}});
    if (!out) reporting(true);
  }

  // The first line of that type from index `from` on that matches; nullopt after wait.
  std::optional<wire::Object> waitLine(
      const std::string& type, const std::function<bool(const wire::Object&)>& match = nullptr,
      size_t from = 0, std::chrono::seconds wait = kWait) {
    std::unique_lock lock(mu_);
    std::optional<wire::Object> found;
    cv_.wait_for(lock, wait, [&] {
      for (size_t i = from; i < got_.size(); i++)
        if (Peer::text(got_[i], "type") == type && (!match || match(got_[i]))) {
          found = got_[i];
          return true;
        }
      return eof_;
    });
    return found;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  // Every line of that type so far.
  std::vector<wire::Object> linesOf(const std::string& type) {
    std::lock_guard lock(mu_);
    std::vector<wire::Object> out;
    for (const wire::Object& o : got_)
      if (Peer::text(o, "type") == type) out.push_back(o);
    return out;
  }

  const std::string id;

 private:
  void report() {
    std::optional<wire::PlaybackState> st;
    {
      std::lock_guard lock(mu_);
      st = state_;
    }
    if (!st || !reporting_.load()) return;
    say({{"type", "pos"},
         {"id", id},
         {"t0", st->AnchorMs - st->PosMs + offset_.load()},
         {"seq", st->Seq},
         {"spread", kSpreadMs}});
  }

  void reportLoop(std::stop_token st) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, st, std::chrono::milliseconds(kReportEveryMs),
                         [] { return false; }) ||
            st.stop_requested())
          return;
      }
      report();
    }
  }

  void take(const wire::Object& line) {
    const std::string type = Peer::text(line, "type");
    if (type == "state") {
      state_ = playingState(&line);
    } else if (type == "drift") {
      // The player moves by its own entry: it was that much late.
      const auto adj = line.find("adj");
      if (adj != line.end())
        if (const wire::Object* o = adj->second.ifObject(); o && o->count(id))
          offset_.fetch_sub(wire::OptInt64(o, id, 0));
    }
  }

  void readLoop() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        base::Result<wire::Object> m = wire::Decode(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        if (!m.ok()) continue;
        std::lock_guard lock(mu_);
        take(*m);
        got_.push_back(std::move(*m));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  int fd_ = -1;
  bool ok_ = false;
  std::atomic<int64_t> offset_{0};
  std::atomic<bool> reporting_{false};
  std::mutex sendMu_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<wire::Object> got_;                // under mu_
  std::optional<wire::PlaybackState> state_;     // under mu_: the song playing, if one does
  bool eof_ = false;                             // under mu_
  std::jthread reader_;
  std::jthread reporter_;
};

// The stage frame of a driver's page, as far as the wire needs it: every 500 ms it tells the
// driver where the PC's player stands ("timeline"), exactly on the song's schedule.
class StageFrame {
 public:
  explicit StageFrame(Peer& page)
      : page_(page), loop_([this](std::stop_token st) { run(st); }) {}

 private:
  void run(std::stop_token st) {
    size_t seen = 0;
    std::optional<wire::PlaybackState> playing;
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
      for (const wire::Object& o : page_.since(seen)) {
        seen++;
        if (Peer::text(o, "m") != "state") continue;
        const auto it = o.find("state");
        playing = it == o.end() ? std::nullopt : playingState(it->second.ifObject());
      }
      if (playing)
        page_.send({{"m", "timeline"},
                    {"t0", playing->AnchorMs - playing->PosMs},
                    {"spread", kSpreadMs},
                    {"trim", 0},
                    {"lead", 0}});
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, st, std::chrono::milliseconds(500), [] { return false; }) ||
          st.stop_requested())
        return;
    }
  }

  Peer& page_;
  std::jthread loop_;
};

}  // namespace palimbrosa::e2e
