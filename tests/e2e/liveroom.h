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
    pid_ = spawnWith({"ip", "netns", "exec", ns, "tcpdump", "-i", "any", "-U", "-l", "-n", "-A",
                      "-s", "0", "tcp src port " + std::to_string(port)},
                     {}, file);
    // tcpdump says nothing when it is listening; a second is what it takes here.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  ~HostLine() { endChild(pid_); }
  bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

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
      if (std::all_of(parts.begin(), parts.end(),
                      [&](const char* p) { return lines_[i].find(p) != std::string::npos; }))
        return {lines_[i], at_[i]};
    return {"", 0};
  }
  std::string sync() const {
    std::string out;
    for (const std::string& l : lines_)
      if (l.find("SYNC") != std::string::npos || l.find("WARN") != std::string::npos)
        out += "  " + l + "\n";
    return out;
  }

 private:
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

  // The first report the member was sent, waited for up to ms, with the room's lateness over
  // its window.
  // With why() when there is none.
  std::optional<FirstReading> firstReading(int ms) {
    if (!waitFor([&] { return !line_->results().empty(); }, ms)) {
      fail("no \"cal_adj\" report reached the member");
      return std::nullopt;
    }
    const std::vector<LiveWindow> w = line_->windows();
    if (w.empty()) {
      fail("no \"listen\" window reached the member");
      return std::nullopt;
    }
    FirstReading r{w.front(), line_->results().front(), {}};
    r.room = party_.offsetAfter(r.window.t0 - 300, r.window.ms);
    if (!r.room.found) fail("the room's recording shows no clear offset: " + r.room.text);
    return r;
  }

  // The passes the host's campaign took to say the party is together (waited for up to ms), or
  // 0 when it never did.
  int together(int ms) {
    const std::string l = said(true, {"SYNC", "🎧 sync: together after "}, ms).first;
    int passes = 0;
    if (!l.empty())
      std::sscanf(l.c_str() + l.find("together after "), "together after %d", &passes);
    return passes;
  }

  // The last report the member was sent once it has had `rounds` of them (waited for up to ms):
  // the host logs "together" before its last report has come through the capture.
  std::optional<LiveResult> lastResult(size_t rounds, int ms) {
    waitFor([&] { return line_->results().size() >= rounds; }, ms);
    const std::vector<LiveResult> r = line_->results();
    if (r.empty()) return std::nullopt;
    return r.back();
  }

  std::string story() {
    gather();
    return "host:\n" + hostLog_->sync() + "member:\n" + memberLog_->sync() + party_.describe();
  }
  const std::string& why() const { return why_; }
  SoundParty& party() { return party_; }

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
  void gather() {
    const int64_t now = party_.hostApp().hostNowMs();
    hostLog_->gather(now);
    memberLog_->gather(now);
  }

  SoundParty party_;
  std::string tapDir_;
  std::string why_;
  std::unique_ptr<HostLine> line_;
  std::optional<LogWatch> hostLog_, memberLog_;
};

}  // namespace palimbrosa::e2e
