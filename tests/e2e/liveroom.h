// A listening campaign heard in the room, for its test and its benchmark: a SoundParty whose
// member sounds late behind the room's delay line, whose film is noise bursts and whose PCs
// listen on their own microphones; the host's line to the member captured by tcpdump in the
// member's namespace (the round's "listen" windows and the "cal_adj" results leading with their
// facts), and both PCs' log lines gathered as they come.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>

#include "app/timing/timing.h"
#include "party_sound.h"

namespace palimbrosa::e2e {

// One "listen" window (host clock) and the facts of one "cal_adj" report.
struct LiveWindow {
  int64_t t0 = 0;
  int ms = 0;
};
struct LiveResult {
  int heard = 0, moved = 0;
  int64_t residual = 0;  // ms, the widest gap the round measured
};

// What the host sends down the member's line, captured from the member's namespace.
class HostLine {
 public:
  HostLine(const std::string& ns, int port, const std::string& file) : file_(file) {
    pid_ = spawnWith({"sh", "-c",
                      "exec ip netns exec " + ns + " tcpdump -i any -U -l -n -A -s 0 'tcp src port " +
                          std::to_string(port) + "' 2>" + file + ".said"},
                     {}, file);
    // tcpdump says "listening on" once it captures.
    waitFor(
        [&] {
          std::ifstream said(file + ".said");
          std::string line;
          while (std::getline(said, line))
            if (line.find("listening on") != std::string::npos) return true;
          return false;
        },
        15000);
  }
  ~HostLine() { endChild(pid_); }
  bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

  // The first group of every match of `pattern` so far, as a number.
  std::vector<int64_t> numbers(const std::string& pattern) const {
    std::vector<int64_t> out;
    each(std::regex(pattern), [&](const std::smatch& m) { out.push_back(std::stoll(m[1])); });
    return out;
  }

  std::vector<LiveWindow> windows() const {
    static const std::regex re(
        R"re("ms":(\d+),"quiet":(?:true|false),"ref":"[^"]*","t0":(\d+),"type":"listen")re");
    std::vector<LiveWindow> out;
    each(re, [&](const std::smatch& m) { out.push_back({std::stoll(m[2]), std::stoi(m[1])}); });
    return out;
  }
  std::vector<LiveResult> results() const {
    static const std::regex re(R"re("report":"\\u0002(\d+),(\d+),-?\d+,\d+,\d+,(\d+))re");
    std::vector<LiveResult> out;
    each(re, [&](const std::smatch& m) {
      out.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoll(m[3])});
    });
    return out;
  }

 private:
  void each(const std::regex& re, const std::function<void(const std::smatch&)>& fn) const {
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line))
      for (auto it = std::sregex_iterator(line.begin(), line.end(), re);
           it != std::sregex_iterator(); ++it)
        fn(*it);
  }
  std::string file_;
  pid_t pid_ = -1;
};

// Every log line of one App seen so far, with the host instant it was first seen: the recorder
// keeps only its newest lines.
class LogWatch {
 public:
  explicit LogWatch(app::App& a) : a_(a) {}
  void gather(int64_t nowMs) {
    for (const std::string& l : a_.recorderRef().Tail(1000)) {
      if (std::find(lines_.begin(), lines_.end(), l) != lines_.end()) continue;
      lines_.push_back(l);
      at_.push_back(nowMs);
    }
  }
  // The first line holding every part, and when it was seen; empty and 0 when none.
  std::pair<std::string, int64_t> find(std::initializer_list<const char*> parts) const {
    for (size_t i = 0; i < lines_.size(); i++)
      if (holds(lines_[i], parts)) return {lines_[i], at_[i]};
    return {"", 0};
  }
  // How many lines hold every part, and the newest of them.
  std::pair<size_t, std::string> newest(std::initializer_list<const char*> parts) const {
    std::pair<size_t, std::string> got{0, ""};
    for (const std::string& l : lines_)
      if (holds(l, parts)) got = {got.first + 1, l};
    return got;
  }
  const std::vector<std::string>& lines() const { return lines_; }
  std::string sync() const {
    std::string out;
    for (const std::string& l : lines_)
      if (l.find("SYNC") != std::string::npos || l.find("WARN") != std::string::npos)
        out += "  " + l + "\n";
    return out;
  }

 private:
  static bool holds(const std::string& line, std::initializer_list<const char*> parts) {
    return std::all_of(parts.begin(), parts.end(),
                       [&](const char* p) { return line.find(p) != std::string::npos; });
  }
  app::App& a_;
  std::vector<std::string> lines_;
  std::vector<int64_t> at_;
};

// The first round's reading beside what the room heard over its window.
struct FirstReading {
  LiveWindow window;
  LiveResult result;
  Offset room;  // over 0: the host's speaker later
};

// The room after the campaign's last round: 2 s windows, at most this many, each of one clear
// peak, two in a row within 3 ms of each other.
inline constexpr int kStillMs = 2000;
inline constexpr int kStillTries = 15;
inline constexpr double kClearPeak = 0.6;
inline constexpr double kStillAgreeMs = 3;
// The host's word that its campaign is over, and how long its last report may trail it.
inline constexpr std::initializer_list<const char*> kTogether = {"SYNC",
                                                                  "🎧 sync: together after "};
inline constexpr int kLastReportMs = 5000;

// The campaign's last report beside what the room heard after its window.
struct LastReading {
  LiveWindow window;
  LiveResult result;
  Offset room;  // over 0: the host's speaker later
};

class LiveRoom {
 public:
  explicit LiveRoom(int lateMs) : party_(heard(lateMs)) {}
  ~LiveRoom() {
    line_.reset();
    if (!tapDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tapDir_, ec);
    }
  }

  // The party up, the member's line tapped and the film playing on both; the film's anchor
  // (host clock), or 0 with why().
  int64_t begin() {
    if (!party_.ready()) return fail(party_.why());
    party_.trackRecording();
    party_.startTasks();
    char tmpl[] = "/tmp/palimbrosa-liveroom-XXXXXX";
    tapDir_ = mkdtemp(tmpl);
    line_ = std::make_unique<HostLine>(party_.net().ns(1), party_.port(), tapDir_ + "/line.txt");
    if (!line_->running()) return fail("tcpdump did not start in the member's namespace");
    hostLog_.emplace(party_.hostApp());
    memberLog_.emplace(party_.memberApp());
    const int64_t anchor = party_.loadFilm();
    if (anchor <= 0 || !party_.bothPlaying()) return fail(party_.why());
    return anchor;
  }

  // The first line of the host's (or member's) log holding every part, waited for up to ms;
  // its text and the host instant it was seen, or empty and 0.
  std::pair<std::string, int64_t> said(bool host, std::initializer_list<const char*> parts,
                                       int ms) {
    std::pair<std::string, int64_t> got;
    waitFor(
        [&] {
          gather();
          got = (host ? *hostLog_ : *memberLog_).find(parts);
          return got.second != 0;
        },
        ms);
    return got;
  }

  // The first report the member was sent over a window in which the room held still (waited
  // for up to ms), with the room's lateness over that window; the reports of windows in which
  // a player stalled or glided (a busy machine's) are passed over, as many as `skip`. A campaign
  // that ends before the room held still in any of its windows is followed by one the person
  // asks for on the host, whose windows are read on. With why() when there is none.
  std::optional<FirstReading> firstReading(int ms, size_t skip = 3) {
    std::string seen;
    for (size_t i = 0; i <= skip; i++) {
      const auto reported = [&] { return line_->results().size() > i; };
      // A campaign that said it is together may still have its last report on the way.
      const auto ended = [&] {
        gather();
        return !askedAgain_ && togetherLines() > togetherBefore_;
      };
      const bool got = waitFor([&] { return reported() || ended(); }, ms) &&
                       (reported() || waitFor(reported, kLastReportMs) ||
                        (askAgain() && waitFor(reported, ms)));
      if (!got) {
        fail("no \"cal_adj\" report reached the member" +
             (seen.empty() ? std::string() : "; the room moved in every window before: " + seen));
        return std::nullopt;
      }
      const std::vector<LiveWindow> w = line_->windows();
      if (w.size() <= i) {
        fail("no \"listen\" window reached the member");
        return std::nullopt;
      }
      FirstReading r{w[i], line_->results()[i], {}};
      r.room = stillOver(r.window.t0, r.window.ms);
      if (r.room.found) return r;
      seen += r.room.text;
    }
    fail("the room moved in every window of the first rounds: " + seen);
    return std::nullopt;
  }

  // The passes the host's campaign took to say the party is together (waited for up to ms), or
  // 0 when it never did.
  int together(int ms) {
    std::string l;
    waitFor(
        [&] {
          gather();
          const auto [n, newest] = hostLog_->newest(kTogether);
          l = n > togetherBefore_ ? newest : "";
          return !l.empty();
        },
        ms);
    int passes = 0;
    if (!l.empty())
      std::sscanf(l.c_str() + l.find("together after "), "together after %d", &passes);
    return passes;
  }

  // The last report the member was sent once it has had `rounds` of them (waited for up to ms):
  // the host logs "together" before its last report has come through the capture. With the room
  // as the recording heard it from the end of that report's window on: a round that moves
  // nobody leaves the speakers where it heard them, so the first two windows in a row with one
  // clear, matching peak are what the party sounds like together. A player stalling or gliding
  // on a busy machine smears a window (its peak falls to 0.1-0.6 where a still one shows
  // 0.7-0.99) and may still show a lag that is neither its before nor its after; such a window
  // is no reading, and the next pair is read.
  std::optional<LastReading> lastReading(size_t rounds, int ms) {
    waitFor([&] { return line_->results().size() >= resultsBefore_ + rounds; }, ms);
    const std::vector<LiveResult> r = line_->results();
    const std::vector<LiveWindow> w = line_->windows();
    if (r.empty() || w.empty()) {
      fail("no \"cal_adj\" report or \"listen\" window reached the member");
      return std::nullopt;
    }
    LastReading last{w.back(), r.back(), {}};
    const int64_t from = last.window.t0 + last.window.ms;
    std::string seen;
    std::optional<Offset> before;
    for (int i = 0; i < kStillTries && !last.room.found; i++) {
      Offset o = party_.offsetAfter(from + i * kStillMs - 300, kStillMs);
      seen += o.text;
      o.found = clear(o);
      if (o.found && before && std::fabs(o.ms - before->ms) <= kStillAgreeMs) last.room = *before;
      before = o.found ? std::optional<Offset>(o) : std::nullopt;
    }
    if (!last.room.found) {
      last.room.text = seen;
      fail("the room's recording never held still after the last round: " + seen);
    }
    return last;
  }

  std::string story() {
    gather();
    return "host:\n" + hostLog_->sync() + "member:\n" + memberLog_->sync() + party_.describe();
  }
  const std::string& why() const { return why_; }
  SoundParty& party() { return party_; }

  // TRACE: every log line of both PCs, the rounds on the member's line and the room's offset
  // in 2 s windows from 6 s before the first round's window until now, relative to `anchor`.
  void trace(FILE* out, int64_t anchor) {
    gather();
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const int64_t now = party_.hostApp().timing().hostNowMs();
    std::fprintf(out, "TRACE anchor %lld host-now %lld wall-ms %lld (host = wall %+lld)\n",
                 static_cast<long long>(anchor), static_cast<long long>(now),
                 static_cast<long long>(wall % 86400000),
                 static_cast<long long>(now - wall % 86400000));
    for (const char* who : {"host", "member"})
      for (const std::string& l : (std::string(who) == "host" ? *hostLog_ : *memberLog_).lines())
        std::fprintf(out, "TRACE %s| %s\n", who, l.c_str());
    const std::vector<LiveWindow> w = line_->windows();
    const std::vector<LiveResult> r = line_->results();
    for (size_t i = 0; i < w.size(); i++)
      std::fprintf(out, "TRACE round %zu t0 %+lld ms %d -> %s\n", i,
                   static_cast<long long>(w[i].t0 - anchor), w[i].ms,
                   i < r.size()
                       ? ("heard " + std::to_string(r[i].heard) + " moved " +
                          std::to_string(r[i].moved) + " residual " + std::to_string(r[i].residual))
                             .c_str()
                       : "-");
    if (w.empty()) return;
    for (int64_t t = w.front().t0 - 6000; t + 2000 < now; t += 2000) {
      const Offset o = party_.offsetAfter(t - 300, 2000);
      const SoundParty::Lates l = party_.latesAt(t, 2000, anchor, 0);
      std::fprintf(out, "TRACE room %+lld lates host %.1f member %.1f (%s) offset %s",
                   static_cast<long long>(t - anchor), l.host, l.member, l.text.c_str(),
                   o.text.c_str());
    }
  }

 private:
  static Room heard(int lateMs) {
    Room r;
    r.memberLateMs = lateMs;
    r.bursts = true;
    r.ears = true;
    return r;
  }
  int64_t fail(const std::string& why) {
    why_ = why;
    return 0;
  }
  size_t togetherLines() { return hostLog_->newest(kTogether).first; }
  // Asks the host, as its person would, to line everyone up again: once, and only after the
  // first campaign has ended (every one of its reports is in). The later campaign's passes and
  // last report are the ones read from then on.
  bool askAgain() {
    if (askedAgain_) return false;
    askedAgain_ = true;
    togetherBefore_ = togetherLines();
    resultsBefore_ = line_->results().size();
    party_.hostApp().listening().liveSyncAsked();
    return true;
  }
  void gather() {
    const int64_t now = party_.hostApp().timing().hostNowMs();
    hostLog_->gather(now);
    memberLog_->gather(now);
  }

  // The speakers' offset over `ms` of the room from `at`, found only when every 2 s of it shows
  // one clear peak within 3 ms of the others (nothing moved inside it).
  Offset stillOver(int64_t at, int ms) {
    Offset whole = party_.offsetAfter(at - 300, ms);
    bool still = clear(whole);
    for (int64_t t = at; still && t + kStillMs <= at + ms; t += kStillMs) {
      Offset part = party_.offsetAfter(t - 300, kStillMs);
      still = clear(part) && std::fabs(part.ms - whole.ms) <= kStillAgreeMs;
      if (!still) whole.text += "  (a 2 s part: " + part.text + ")";
    }
    whole.found = still;
    return whole;
  }
  static bool clear(const Offset& o) { return o.found && o.peak >= kClearPeak; }

  SoundParty party_;
  std::string tapDir_;
  std::string why_;
  bool askedAgain_ = false;
  size_t togetherBefore_ = 0;  // the host's "together" lines before the campaign asked again
  size_t resultsBefore_ = 0;   // the member's reports before it
  std::unique_ptr<HostLine> line_;
  std::optional<LogWatch> hostLog_, memberLog_;
};

}  // namespace palimbrosa::e2e
