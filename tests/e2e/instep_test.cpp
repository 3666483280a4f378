// Keeping in step between whole programs, heard: a host and a member, each in its own network
// namespace with its own headless page host on its own speaker, play a film (a noise track);
// where each speaker is in the song is read off the room's recording by matching it against the
// track. The member's media element is moved 150 ms ahead behind its engine's back: the engine
// must bring it back within 15 ms of where it sounded before, in a few ticks. Then its frame is
// handed a "drift" of 40 ms: the player must move by 40 ms (earlier: over 0 is a device
// sounding late), and stay there. The party's position rounds are left off, so that only the
// member's own engine moves it. The bounds are what five runs in a row beside a four-core build
// held, with some room; how close the devices keep is the benchmark's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/timing/timing.h"
#include "party_sound.h"

namespace palimbrosa::e2e {
namespace instep_test {

constexpr int kMatchMs = 1000;
// Back from the 150 ms move: how close to where it sounded before, two readings in a row.
constexpr int kBackWithinMs = 15;
// The 40 ms trim: its three readings' median within this of it, and each one within the next.
constexpr double kTrimWithinMs = 5;
constexpr double kTrimEachWithinMs = 15;

class InStep {
 public:
  explicit InStep(SoundParty& party) : party_(party) {}

  bool start() {
    anchor_ = party_.loadFilm();
    pos_ = party_.statePos();
    return anchor_ > 0 && party_.bothPlaying();
  }

  int64_t now() { return party_.hostApp().timing().hostNowMs(); }
  void waitUntil(int64_t at) { party_.waitHostClock(at); }

  // How much later than the party clock has it the member sounded over `ms` from `at`; NaN when
  // the recording does not show the track there in any of `tries` windows one after the other.
  double memberLate(int64_t at, int ms = kMatchMs, int tries = 1) {
    const SoundParty::Lates late = party_.latesFrom(at, ms, anchor_, pos_, tries);
    last_ = late.text;
    return late.both() ? late.member : std::nan("");
  }
  // The same, read now.
  double memberLateNow(int tries = 1) { return memberLate(now(), kMatchMs, tries); }

  int64_t anchor() const { return anchor_; }
  const std::string& last() const { return last_; }

 private:
  SoundParty& party_;
  int64_t anchor_ = 0;
  int64_t pos_ = 0;
  std::string last_;
};

// The member's engine's own lines on keeping in step, for a failure's message.
std::string engineLines(app::App& a) {
  std::string out;
  for (const std::string& l : a.recorderRef().Tail(300))
    for (const char* mark : {"drift", "nudge", "⚖", "🎯", "⏩", "⏱", "seek"})
      if (l.find(mark) != std::string::npos) {
        out += "  " + l + "\n";
        break;
      }
  return out;
}

TEST(InStepParty, AMemberMovedBehindItsEnginesBackIsBroughtBackAndADriftMovesIt) {
  SoundParty party;
  ASSERT_TRUE(party.ready()) << party.why();
  party.trackRecording();
  InStep song(party);
  ASSERT_TRUE(song.start()) << party.why();
  // Past the tight start, in step.
  song.waitUntil(song.anchor() + 16000);
  // A busy machine's dropout leaves a window unclear: the next one is read in its place.
  const double before = song.memberLateNow(3);
  ASSERT_FALSE(std::isnan(before)) << song.last() << party.describe();

  // 150 ms ahead, behind the engine's back.
  const int64_t moved = song.now();
  EXPECT_EQ(party.memberPage().ask("(() => { const v = " + kStageFrame +
                                   ".document.getElementById('vplayer'); v.currentTime += 0.15;"
                                   " return true; })()"),
            "true");
  // Read at once, before the engine's first ticks bring it back; an unclear window, just after.
  const double off = song.memberLate(moved + 100, 300, 2);
  ASSERT_FALSE(std::isnan(off)) << song.last();
  // A seek of a playing element loses the time the seek takes, so less than 150 ms is heard.
  EXPECT_LT(off - before, -50) << "the element did not move: " << before << " -> " << off << "\n"
                               << engineLines(party.memberApp());
  // Back within 15 ms, held for two readings in a row, inside 5 s: in five runs in a row beside a
  // four-core build, 1 to 7 ms from where it sounded before, by 1.7 to 2.2 s.
  int inStep = 0;
  int64_t backAt = 0;
  std::string readings;
  while (song.now() < moved + 5000 && inStep < 2) {
    const int64_t at = song.now();
    const double late = song.memberLate(at);
    readings += " " + std::to_string((at - moved) / 100 / 10.0).substr(0, 4) +
                " s: " + std::to_string(std::lround(late - before)) + " ms;";
    inStep = !std::isnan(late) && std::abs(late - before) <= kBackWithinMs ? inStep + 1 : 0;
    if (inStep == 1) backAt = at;
  }
  ASSERT_EQ(inStep, 2) << "not back within " << kBackWithinMs << " ms 5 s after the move; off by"
                       << readings << "\n"
                       << engineLines(party.memberApp()) << party.describe();
  std::printf("moved 150 ms ahead: read %+.1f ms, back within %d ms in %.1f s; off by%s\n",
              off - before, kBackWithinMs, static_cast<double>(backAt - moved) / 1000.0,
              readings.c_str());

  // A timeline trim of 40 ms from the host: the player plays 40 ms further along. Measured from
  // a player at rest: the glide that brought it back may still be landing its last milliseconds.
  // At rest is two readings in a row that agree; the reference is their mean.
  double settled = song.memberLateNow();
  for (double next = std::nan(""); song.now() < backAt + 12000; settled = next) {
    next = song.memberLateNow();
    if (std::abs(next - settled) <= 3) {
      settled = (settled + next) / 2;
      break;
    }
  }
  ASSERT_FALSE(std::isnan(settled)) << song.last();
  EXPECT_EQ(party.memberPage().ask(kStageFrame + ".broxPlayer.handle({m: 'drift', ms: 40}), true"),
            "true");
  const int64_t handed = song.now();
  // The trim is made in one move at once, and the host keeps it: the move is still there 13 s on,
  // past the time a small trim once walked home. A window the recording does not match clearly
  // (a busy machine's glitch) is read again 1 s on.
  const double a = song.memberLate(handed + 3500, kMatchMs, 2);
  const double b = song.memberLate(handed + 5000, kMatchMs, 2);
  const double kept = song.memberLate(handed + 13000, kMatchMs, 2);
  ASSERT_FALSE(std::isnan(a) || std::isnan(b) || std::isnan(kept)) << song.last();
  const double heard[] = {a - settled, b - settled, kept - settled};
  double sorted[] = {heard[0], heard[1], heard[2]};
  std::sort(sorted, sorted + 3);
  const double median = sorted[1];
  char trimRead[96];
  std::snprintf(trimRead, sizeof trimRead, "moved %+.1f and %+.1f ms, kept %+.1f ms 13 s on\n",
                heard[0], heard[1], heard[2]);
  std::printf("drift 40: %s", trimRead);
  // The glide is commanded as asked (the page's engine tests hold its size) and bent, so it moves
  // what it asks: in those five runs it was heard as 39.7 to 40.3 ms at 3.5, 5 and 13 s alike.
  // One reading may stray further (a glitch in the recording, or a glide that fell short and is
  // still being made up at 3.5 s), so the three are judged by their median, each within 15 ms of
  // the trim. A trim swallowed by the deadband reads near 0 throughout, one walked home near 0 at
  // 13 s, and a make-up the wrong way round undid most of it.
  EXPECT_TRUE(median <= -40 + kTrimWithinMs && median >= -40 - kTrimWithinMs)
      << trimRead << engineLines(party.memberApp()) << party.describe();
  EXPECT_LE(heard[2], -40 + kTrimWithinMs)
      << "walked home: " << trimRead << engineLines(party.memberApp());
  for (const double h : heard)
    EXPECT_GE(h, -40 - kTrimEachWithinMs)
        << "far past the trim: " << trimRead << engineLines(party.memberApp());
}

}  // namespace instep_test
}  // namespace palimbrosa::e2e
