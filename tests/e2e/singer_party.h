// A sound party whose member sings, for the test of the singer's early music and its benchmark:
// the member's App reads its default output as wired earphones (Room::earphones) and allows its
// page the microphone through its window (Room::shells), the host plays
// the film, turns karaoke on and gives the member the mic. What the member's page is told of the
// lead is kept, and the offset between the two speakers is read off the room's recording (over 0:
// the member's song sounds ahead of the host's).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/timing/timing.h"
#include "party_sound.h"

namespace palimbrosa::e2e {

inline constexpr const char* kSingerId = "pc-00000000000000aa";

class SingerParty {
 public:
  // How long a lead must stand unchanged before the member's song is taken to sit on it: the
  // page's move (a glide of at most some 1.5 s, or a seek) and the drift loop's check after it.
  static constexpr int kLeadStandsMs = 5000;

  SingerParty() : party_(earphones()) {
    if (!party_.ready()) return;
    party_.trackRecording();
    party_.startTasks();
    anchor_ = party_.loadFilm();
    if (anchor_ <= 0 || !party_.bothPlaying()) return;
    // Past the tight start, where the member sounds in step.
    party_.waitHostClock(anchor_ + 8000);
    ready_ = readInStep();
  }

  // Where the member's song sounds against the party clock while in step, the reference of
  // Heard::ahead: read again after each start, whose own landing it depends on. False when no
  // window showed it.
  bool readInStep() {
    inStepLate_ = std::nan("");
    for (int i = 0; i < 3 && std::isnan(inStepLate_); i++)
      inStepLate_ = memberLate(now());
    if (std::isnan(inStepLate_))
      why_ = "; the member's song could not be read in step: " + lateText_;
    return !std::isnan(inStepLate_);
  }

  bool ready() const { return ready_; }
  std::string why() const { return party_.why() + why_; }
  SoundParty& party() { return party_; }
  int64_t now() { return party_.hostApp().timing().hostNowMs(); }

  // Karaoke on and the mic the member's: true once its page was told a lead above 0.
  bool sing() {
    host(R"({"m":"karaokeCmd","cmd":{"on":true}})");
    return giveMic();
  }
  // The mic the member's again, karaoke on: after speech() or freeMic().
  bool giveMic() {
    host(std::string(R"({"m":"karaokeCmd","cmd":{"singer":")") + kSingerId + R"("}})");
    return waitLead([](int64_t ms) { return ms > 0; }, "the member's page was never told a lead");
  }
  // Nobody holds the mic: true once the member's page was told the lead is 0.
  bool freeMic() {
    host(R"({"m":"karaokeCmd","cmd":{"singer":""}})");
    return waitLead([](int64_t ms) { return ms == 0; }, "the lead stayed when the mic went");
  }
  // Speech mode for the member: true once its page was told the lead is 0.
  bool speech() {
    host(std::string(R"({"m":"karaokeCmd","cmd":{"speech":true,"spk":")") + kSingerId + R"("}})");
    return waitLead([](int64_t ms) { return ms == 0; }, "speech mode left the lead on");
  }
  bool speechOff() {
    host(R"({"m":"karaokeCmd","cmd":{"speech":false}})");
    return true;
  }
  // The singer trims the lead by d ms on the member's page.
  void trim(int d) {
    party_.memberApp().HandleMessage(R"({"m":"leadTrim","d":)" + std::to_string(d) + "}");
  }

  // The lead the member's page was last told (-1 none).
  int64_t lead() {
    const std::vector<wire::Object> leads = party_.sentTo(false, "voiceLead");
    return leads.empty() ? -1 : wire::OptInt64(&leads.back(), "ms", -1);
  }
  // The lead once it has stood unchanged for kLeadStandsMs (a minute at most): the party voice
  // delay it follows may still move early in a turn.
  int64_t leadSettled() {
    size_t seen = told();
    auto since = std::chrono::steady_clock::now();
    const auto giveUp = since + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (const size_t n = told(); n != seen) {
        seen = n;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >=
                 std::chrono::milliseconds(kLeadStandsMs)) {
        return lead();
      }
    }
    why_ += "; the lead never stood still for " + std::to_string(kLeadStandsMs) + " ms";
    return lead();
  }

  // The lead told and the offset between the speakers over a 3 s window once it has stood
  // still, in a window the lead did not change in and that shows one clear peak (up to five
  // tries: the party voice delay the lead follows moves as the singer's capture settles).
  // Beside the offset, for the failure's message: how much earlier than before it sang the
  // member's song sounds against the party clock (`ahead`, NaN when not read; it takes in where
  // the member's player sat in its deadband before, which the lead's move takes out), and where
  // each media element's own clock stood against its engine's aim over the window (the sound
  // follows that clock by a constant, so these say which player a miss came from).
  struct Heard {
    int64_t lead = -1;
    Offset offset;
    double ahead = std::nan("");
    double hostOffAim = std::nan("");
    double memberOffAim = std::nan("");
    std::string text;
  };
  Heard heard() {
    Heard h;
    for (int i = 0; i < 5; i++) {
      h.lead = leadSettled();
      const size_t before = told();
      const int64_t at = now() + 300;
      offAim(at + kWindowMs, h);
      h.offset = party_.offsetAfter(at - 300, kWindowMs);
      const double late = memberLate(at);
      h.ahead = inStepLate_ - late;
      char aims[96];
      std::snprintf(aims, sizeof aims, "; off their aims: the host %+.1f, the member %+.1f ms\n",
                    h.hostOffAim, h.memberOffAim);
      h.text = h.offset.text + lateText_ + aims;
      // A peak under 0.7 is a window in which a player moved (a glide still landing).
      if (h.offset.found && h.offset.peak >= 0.7 && !std::isnan(late) && told() == before) return h;
      h.offset.found = false;
    }
    return h;
  }
  // The last line saying how early the singer hears the music.
  std::string earlyLine() {
    std::string last;
    for (const std::string& l : party_.memberApp().recorderRef().Tail(300))
      if (l.find("🎧 the singer hears the music") != std::string::npos) last = l;
    return last;
  }
  // The host's newest state plays from after `after` (host clock): the anchor, or 0 within 60 s.
  int64_t playingAfter(int64_t after) {
    for (int i = 0; i < 600; i++) {
      const wire::Object st = party_.lastState();
      const int64_t anchor = wire::OptInt64(&st, "anchorMs", 0);
      if (wire::OptBool(&st, "playing", false) && anchor > after) return anchor;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  }

  // The member's lines on its lead and its engine's moves, for a failure's message.
  std::string engineLines() {
    std::string out;
    for (const std::string& l : party_.memberApp().recorderRef().Tail(300))
      for (const char* mark : {"🎧", "early", "drift", "nudge", "⏩", "seek", "🎤"})
        if (l.find(mark) != std::string::npos) {
          out += "  " + l + "\n";
          break;
        }
    return out + party_.describe();
  }
  // Both PCs' party and warning lines, for a failure's message.
  std::string partyLines() { return party_.bothLines({"PARTY", "WARN"}, 200); }

 private:
  static Room earphones() {
    Room r;
    r.earphones = true;
    r.shells = true;
    return r;
  }
  size_t told() { return party_.sentTo(false, "voiceLead").size(); }
  // How far that PC's media element stands from its engine's aim right now (ms, over 0: ahead),
  // by the element's own clock; NaN while its engine has no place for it.
  double elementOffAim(bool member) {
    const std::string expr =
        "(() => { const f = " + kStageFrame + "; const e = f.broxPlayer.engine; const v = "
        "f.document.getElementById('vplayer'); const aim = e.partyPlaceMs(); "
        "if (!v || aim <= -Number.MAX_SAFE_INTEGER) return null; "
        "return v.currentTime * 1000 - aim; })()";
    const std::string v = (member ? party_.memberPage() : party_.hostPage()).ask(expr);
    char* end = nullptr;
    const double ms = std::strtod(v.c_str(), &end);
    return end == v.c_str() ? std::nan("") : ms;
  }
  // Each element against its aim every 100 ms until the host instant `until`: the means.
  void offAim(int64_t until, Heard& h) {
    double host = 0, member = 0;
    int n = 0;
    for (; now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      const double a = elementOffAim(false), b = elementOffAim(true);
      if (std::isnan(a) || std::isnan(b)) continue;
      host += a;
      member += b;
      n++;
    }
    if (n > 0) {
      h.hostOffAim = host / n;
      h.memberOffAim = member / n;
    }
  }
  // How much later than the party clock has it the member sounds over the window from `at`, the
  // host's newest state giving where the song is; NaN when the window shows no clear match.
  double memberLate(int64_t at) {
    const wire::Object st = party_.lastState();
    const SoundParty::Lates l = party_.latesFrom(at, kWindowMs, wire::OptInt64(&st, "anchorMs", 0),
                                                 wire::OptInt64(&st, "posMs", 0), 1);
    lateText_ = l.text;
    return l.member;
  }
  void host(const std::string& msg) { party_.hostApp().HandleMessage(msg); }
  // Waits up to 60 s (the stage call's count-in comes first) for the lead to satisfy ok.
  template <class Ok>
  bool waitLead(Ok ok, const char* fail) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
      if (const int64_t ms = lead(); ms >= 0 && ok(ms)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why_ += std::string("; ") + fail + " (last " + std::to_string(lead()) + ")";
    return false;
  }

  static constexpr int kWindowMs = 3000;
  SoundParty party_;
  bool ready_ = false;
  double inStepLate_ = std::nan("");
  std::string lateText_;
  int64_t anchor_ = 0;
  std::string why_;
};

}  // namespace palimbrosa::e2e
