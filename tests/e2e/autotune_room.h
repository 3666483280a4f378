// An auto-tune round and the test beeps heard in the sound party's room, for the auto-tune
// benchmark: the member's wire read by tcpdump (the round's start, the corrections, the beeps
// it is sent), the host's page asked for a round it measures itself through the room's
// microphone, and the room's recording read by numpy (tests/e2e/chirps.py) for where each
// device's burst and beeps really sounded.
#pragma once

#include <sys/types.h>

#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/timing/timing.h"
#include "liveroom.h"
#include "party_sound.h"

namespace palimbrosa::e2e {

inline constexpr const char* kMemberPc = "pc-00000000000000aa";
inline constexpr int64_t kCalSlotMs = 1500;
// How far one chirp of a burst the room heard may lie from where the whole burst puts it.
inline constexpr double kWholeBurstMs = 1;

// The room of an auto-tune round: the member's speaker `lateMs` behind through the delay line,
// the host's browser recording the whole room.
inline Room lateRoom(int lateMs) {
  Room r;
  r.memberLateMs = lateMs;
  r.hostHearsRoom = true;
  return r;
}

// The host's lines to the member, captured in the member's namespace while it lives.
class TuneTap {
 public:
  explicit TuneTap(SoundParty& party)
      : dir_(makeDir()), line_(party.net().ns(1), party.port(), dir_ + "/wire.txt") {}
  ~TuneTap() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool running() const { return line_.running(); }

  // The t0 of every "cal_start" so far.
  std::vector<int64_t> calStarts() const {
    return line_.numbers(R"re("slots":\[[^\]]*\],"t0":(\d+),"type":"cal_start")re");
  }
  // The member's own entry of every auto-tune "cal_adj" so far (a listening round's carries a
  // report and is not one of them).
  std::vector<int64_t> memberAdj() const {
    return line_.numbers(std::string(R"re(\{"adj":\{[^{}]*")re") + kMemberPc +
                         R"re(":(-?\d+)[^{}]*\},"type":"cal_adj"\})re");
  }
  // The t0 of every "beep" that switched the beeps on.
  std::vector<int64_t> beepStarts() const {
    return line_.numbers(R"re(\{"on":true,"t0":(\d+),"type":"beep"\})re");
  }

 private:
  static std::string makeDir() {
    char tmpl[] = "/tmp/palimbrosa-tunetap-XXXXXX";
    return mkdtemp(tmpl);
  }
  std::string dir_;  // before line_: the capture's files live in it
  HostLine line_;
};

// Runs chirps.py over the recording from host instant `from` to `to`; its JSON, or why not.
inline std::optional<wire::Object> readRoom(SoundParty& party, const char* what, int64_t from,
                                            int64_t to, std::string& text) {
  const int64_t zero = party.recordingZero();
  if (zero == 0) {
    text = "the recording's clock was not tracked (trackRecording)";
    return std::nullopt;
  }
  const double fromSec = static_cast<double>(from - zero) / 1000.0;
  const double sec = static_cast<double>(to - from) / 1000.0;
  party.waitRecorded(fromSec + sec);
  std::ostringstream cmd;
  cmd << "/usr/bin/python3 " << REPO_ROOT << "/tests/e2e/chirps.py " << what << ' '
      << party.recording() << ' ' << kRoomRate << ' ' << fromSec << ' ' << sec;
  text = win::testing::shellOutput(cmd.str());
  base::Result<wire::Object> o = wire::Decode(text);
  if (!o.ok()) return std::nullopt;
  return *o;
}

// One auto-tune round as the room heard it.
struct Round {
  bool measured = false;
  int64_t t0 = 0;         // the round's start, host clock
  int64_t sent = 0;       // the member's correction on its wire
  double heard = NAN;     // the member's burst after the host's, less the slot, in the room (ms)
  double hostSlot = NAN;  // each burst against its slot, ms late on the host's clock
  double memberSlot = NAN;
  int64_t memberBefore = 0;  // the member's tune before the round
  // The room heard both bursts whole: their places are readings.
  bool clear = false;
  // The page's recording had no hole, the room heard both bursts whole, within the page's
  // search of their slots, and the member within the page's 150 ms reach: the machine's load
  // spoiled nothing, so the round must measure the member.
  bool clean = false;
  std::string story;
};

// The host's page asks for a round with this PC listening (its microphone switched on and let
// through to the page first); the round as the host's page, the member's wire and the room's
// recording tell it.
inline Round autoTune(SoundParty& party, const TuneTap& tap) {
  app::App& host = party.hostApp();
  win::testing::Harness& page = party.hostPage();
  const int64_t hostNudge = host.timing().nudgeMs();
  const int64_t memberNudge = party.memberApp().timing().nudgeMs();
  page.window()->SetMicAllowed(true);
  host.setMicEnabled(true);
  const size_t starts = tap.calStarts().size();
  const size_t adjs = tap.memberAdj().size();
  const size_t adjHad = page.named("calAdj").size();
  const size_t failHad = page.named("calFail").size();
  host.HandleMessage(R"({"m":"cal"})");
  Round r;
  auto hostLog = [&] {
    std::string out;
    for (const std::string& l : host.recorderRef().Tail(4000))
      if (l.find("🎤") != std::string::npos) out += "  " + l + "\n";
    return out;
  };
  if (!waitFor([&] { return tap.calStarts().size() > starts; }, 10000)) {
    r.story = "the member was never sent the round's start\n" + hostLog();
    return r;
  }
  r.t0 = tap.calStarts().back();
  // The ear records 3.4 s past the last slot, then reads the recording.
  const bool answered = waitFor(
      [&] { return page.named("calAdj").size() + page.named("calFail").size() > adjHad + failHad; },
      40000);
  std::string text;
  const std::optional<wire::Object> room =
      readRoom(party, "burst", r.t0 - 1000, r.t0 + 2 * kCalSlotMs + 1000, text);
  const wire::Object* h = room ? wire::OptObject(&*room, "host") : nullptr;
  const wire::Object* m = room ? wire::OptObject(&*room, "member") : nullptr;
  const double hostAt = wire::OptFloat(h, "at", NAN) * 1000;
  const double memberAt = wire::OptFloat(m, "at", NAN) * 1000;
  const double zero = static_cast<double>(party.recordingZero());
  r.hostSlot = hostAt + zero - static_cast<double>(r.t0 - hostNudge);
  r.memberSlot = memberAt + zero - static_cast<double>(r.t0 + kCalSlotMs - memberNudge);
  r.heard = memberAt - hostAt - kCalSlotMs;
  // A whole burst matches its waveform at 0.9 and more; under about that a dropout cut into it.
  // A speaker's output that jumped by a few milliseconds inside the burst moves its later chirps
  // and leaves the burst's place no reading, as it does the page's.
  r.clear = wire::OptFloat(h, "score", 0) >= 0.85 && wire::OptFloat(m, "score", 0) >= 0.85 &&
            wire::OptFloat(h, "spread", 99) <= kWholeBurstMs &&
            wire::OptFloat(m, "spread", 99) <= kWholeBurstMs;
  const std::vector<wire::Object> rows = page.named("calHeard");
  // What the page said of its recording's holes, -1 when it said nothing.
  int64_t hole = -1;
  for (auto [kind, had] : {std::pair{"calAdj", adjHad}, {"calFail", failHad}}) {
    const std::vector<wire::Object> said = page.named(kind);
    for (size_t i = had; i < said.size(); i++)
      hole = std::max(hole, wire::OptInt64(&said[i], "hole", 0));
  }
  r.memberBefore = memberNudge;
  r.clean = r.clear && hole == 0 && std::abs(r.hostSlot) < 250 && std::abs(r.memberSlot) < 250 &&
            std::abs(r.heard) < 140;
  std::ostringstream s;
  s << "room: member heard " << r.heard << " ms late; bursts " << r.hostSlot << " (host) and "
    << r.memberSlot << " (member) ms after their slots: " << text << "\npage's rows: "
    << (rows.empty() ? "none" : wire::Encode(rows.back())) << "; the page's recording lost "
    << hole << " ms\n" << hostLog();
  if (!answered) {
    r.story = "the host's page never answered the round\n" + s.str();
    return r;
  }
  // The page's own answer names the member when it measured it; only then is a line due.
  const std::vector<wire::Object> told = page.named("calAdj");
  const wire::Object* adj = told.size() > adjHad ? wire::OptObject(&told.back(), "adj") : nullptr;
  if (!adj || !adj->count(kMemberPc) ||
      !waitFor([&] { return tap.memberAdj().size() > adjs; }, 5000)) {
    r.story = "the member was never sent its correction\n" + s.str();
    return r;
  }
  r.sent = tap.memberAdj().back();
  r.measured = r.clear && !std::isnan(r.heard);
  r.story = "member sent " + std::to_string(r.sent) + " ms; " + s.str();
  return r;
}

// The beeps one speaker sounded: their starts (host clock, ms), lengths (ms) and pitches (Hz).
struct Beeps {
  std::vector<double> on, len, hz;
  // Those that started in [from, to).
  Beeps between(double from, double to) const {
    Beeps b;
    for (size_t i = 0; i < on.size(); i++) {
      if (on[i] < from || on[i] >= to) continue;
      b.on.push_back(on[i]);
      b.len.push_back(len[i]);
      b.hz.push_back(hz[i]);
    }
    return b;
  }
};
struct BeepsHeard {
  bool ok = false;
  Beeps host, member;
  std::string text;
};

inline BeepsHeard beepsBetween(SoundParty& party, int64_t from, int64_t to) {
  BeepsHeard b;
  const std::optional<wire::Object> room = readRoom(party, "beeps", from, to, b.text);
  if (!room) return b;
  const double zero = static_cast<double>(party.recordingZero());
  for (bool isHost : {true, false}) {
    const wire::Object* o = wire::OptObject(&*room, isHost ? "host" : "member");
    Beeps& into = isHost ? b.host : b.member;
    for (auto [key, list] : {std::pair{"on", &into.on}, {"len", &into.len}, {"hz", &into.hz}}) {
      const wire::List* l = o ? wire::OptArray(o, key) : nullptr;
      if (!l) return b;
      for (const wire::Value& v : *l) list->push_back(wire::toFloat(v).value_or(NAN));
    }
    for (double& at : into.on) at = at * 1000 + zero;
  }
  b.ok = true;
  return b;
}

// How far the instant `at` lies from the nearest beat of the 500 ms grid through `grid`.
inline double gridMiss(double at, double grid) {
  double d = std::fmod(at - grid, 500.0);
  if (d > 250) d -= 500;
  if (d <= -250) d += 500;
  return d;
}

}  // namespace palimbrosa::e2e
