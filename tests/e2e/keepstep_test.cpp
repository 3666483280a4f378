// A real stall between whole programs, heard: a host and a member, each in its own network
// namespace with its own headless page host on its own speaker, play a film (a noise track).
// The member's page host answers nothing past the film's first range: its player plays out what
// it has and runs dry while the host's plays on; 2 s later the rest comes. The member's engine
// must measure what the stall cost ("… after a … ms stall"), get back in step on the recording,
// be silent before its media comes back (the old place is never heard late) and be heard again
// about a second after it. The party's position rounds are left off, so that only the member's
// own engine moves it. The bounds are what five runs in a row held on two cores with a four-job
// build beside on the same two, with some room.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>

#include "app/timing/timing.h"
#include "party_sound.h"

namespace palimbrosa::e2e {
namespace keepstep_test {

constexpr int kMatchMs = 1000;
constexpr int kSearchMs = 1500;
constexpr int kHoldMs = 2000;
// The media host's first answer is 4 MB, some 43 s of the track: the member runs dry by then.
constexpr int kDryByMs = 60000;
// Stretches of the member's channel read for sound that is out of step.
constexpr int kPieceMs = 250;
constexpr int kOutSearchMs = 4000;
// How long it may sound out of step once its media comes back: silenced while it stood still, it
// sounds none; one piece is left for a busy machine's recording that smears a piece's edge.
constexpr int kOutLimitMs = kPieceMs;
// How soon after its media is let go it is heard again: the media host's answer, the catch-up's
// seek and its landing sought again: 0.75 to 1.00 s in those runs, read in the pieces below
// (250 ms each), so one piece of room.
constexpr int kHeardWithinMs = 1250;
// Back in step: how close to where it sounded before the stall, and how soon after the media.
// The catch-up lands within some 15 ms of where the player stood and moves back what it reads of
// the rest: in those runs -8 to +15 ms from where it sounded before at the first reading, within
// 4 ms at the next one heard, and two readings in a row within 15 ms by 0.3 to 3.1 s after the
// media came back (at 3.1 s after a reading that found the member silent, a starved recording's
// drop-out: the member's log said nothing of it).
constexpr int kBackWithinMs = 15;
constexpr int kBackByMs = 5000;
// What the catch-up says it made up against how long the player stood: 8 to 60 ms apart.
constexpr int kStallToldWithinMs = 100;

struct Heard {
  bool sounded = false;
  double late = 0;  // ms later than the party clock has it
};

class Song {
 public:
  explicit Song(SoundParty& party) : party_(party) {}

  // The host's newest state: its anchor and the song position at it.
  void follow(int64_t anchor) {
    anchor_ = anchor;
    pos_ = party_.statePos();
  }

  int64_t now() { return party_.hostApp().timing().hostNowMs(); }
  void waitUntil(int64_t at) { party_.waitHostClock(at); }

  // What the member's speaker sounded over `ms` from the host instant `at`.
  Heard member(int64_t at, int ms, int searchMs) {
    waitUntil(at + ms);
    const SoundParty::Lates l = party_.latesAt(at, ms, anchor_, pos_, searchMs);
    last_ = l.text;
    return std::isnan(l.member) ? Heard{} : Heard{true, l.member};
  }

  int64_t anchor() const { return anchor_; }
  const std::string& last() const { return last_; }

 private:
  SoundParty& party_;
  int64_t anchor_ = 0;
  int64_t pos_ = 0;
  std::string last_;
};

// Every record line of the page since `from`, one a line.
std::string linesSince(win::testing::Harness& page, size_t from) {
  const std::vector<wire::Object> logs = page.named("log");
  std::string all;
  for (size_t i = from; i < logs.size(); i++)
    all += wire::OptString(&logs[i], "line", "") + "\n";
  return all;
}

TEST(KeepStepParty, AStallFromHeldBackMediaIsMadeUpSilently) {
  SoundParty party;
  ASSERT_TRUE(party.ready()) << party.why();
  party.trackRecording();
  party.holdMedia(true, true);
  Song song(party);
  song.follow(party.loadFilm());
  ASSERT_GT(song.anchor(), 0) << party.why();
  ASSERT_TRUE(party.bothPlaying()) << party.why();
  song.waitUntil(song.anchor() + 20000);
  const Heard before = song.member(song.now(), kMatchMs, kSearchMs);
  ASSERT_TRUE(before.sounded) << song.last() << party.describe();
  const size_t logsBefore = party.memberPage().named("log").size();

  // The member plays out what it has; its player stands still once that is gone.
  const int64_t dryAt = party.memberRanDry(song.anchor() + kDryByMs);
  ASSERT_NE(dryAt, 0) << "the member's player never ran dry\n" << party.describe();
  song.waitUntil(dryAt + kHoldMs);
  party.holdMedia(true, false);
  const int64_t released = song.now();

  // The stall measured: caught up at once, or, with the buffer read while it stood still
  // showing no runway, left to the drift loop. A busy machine can make short stalls of its own
  // before this one: the longest noted is the held-back media's.
  const std::regex stallLine(R"((caught up|stall:) (-?\d+) ms (behind )?after a (\d+) ms stall)");
  std::string said;
  bool caughtUp = false;
  int delta = 0, stall = 0;
  while (song.now() < released + 15000 && stall < kHoldMs - 300) {
    const std::vector<wire::Object> logs = party.memberPage().named("log");
    for (size_t i = logsBefore; i < logs.size(); i++) {
      const std::string line = wire::OptString(&logs[i], "line", "");
      std::smatch lm;
      if (!std::regex_search(line, lm, stallLine) || std::stoi(lm[4]) <= stall) continue;
      said = line;
      caughtUp = lm[1] == "caught up";
      delta = std::stoi(lm[2]);
      stall = std::stoi(lm[4]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(said.empty()) << "no stall noted 15 s after it; the member said:\n"
                             << linesSince(party.memberPage(), logsBefore) << party.describe();
  // Held back 2 s: a stall of at least that, and about as much music owed.
  EXPECT_GE(stall, kHoldMs - 300) << linesSince(party.memberPage(), logsBefore);
  EXPECT_NEAR(delta, stall, kStallToldWithinMs) << said;
  std::printf("%s\n", said.c_str());

  // Back in step on the recording: two readings in a row near where it was before. The catch-up's
  // seek lands where its own latency takes it, and the gap it read is sought again while the
  // member is silent and glided out once it is heard.
  const int within = kBackWithinMs;
  int inStep = 0;
  Heard late;
  int64_t backAt = 0;
  std::string readings;
  while (song.now() < released + kBackByMs && inStep < 2) {
    const int64_t at = song.now();
    late = song.member(at, kMatchMs, kSearchMs);
    readings += " " + std::to_string((at - released) / 100 / 10.0).substr(0, 4) + " s: " +
                (late.sounded ? std::to_string(std::lround(late.late - before.late)) + " ms;"
                              : std::string("silent;"));
    inStep = late.sounded && std::abs(late.late - before.late) <= within ? inStep + 1 : 0;
    if (inStep == 1) backAt = at;
  }
  ASSERT_EQ(inStep, 2) << kBackByMs / 1000
                       << " s after the stall: " << (late.sounded ? late.late - before.late : NAN)
                       << " ms\n"
                       << song.last() << party.describe();

  std::printf("back within %d ms %.1f s after the media came back (%s); off by%s\n", within,
              static_cast<double>(backAt - released) / 1000.0,
              caughtUp ? "caught up at once" : "left to the drift loop", readings.c_str());
  std::printf("the member said:\n%s", linesSince(party.memberPage(), logsBefore).c_str());

  // From before the stall until it was back, it never sounded out of step: the readings while it
  // stood still for its media silenced it before the media came back.
  int sounded = 0, outMs = 0;
  int64_t heardAt = 0;
  std::string out;
  // (backAt is where the first of the two readings in step begins: it was heard by the second's
  // end. Caught up at once, the first can begin before it is heard and end as it is.)
  for (int64_t at = dryAt - 1000; at + kPieceMs <= backAt + 2 * kMatchMs; at += kPieceMs) {
    const Heard h = song.member(at, kPieceMs, kOutSearchMs);
    if (!h.sounded) continue;
    sounded++;
    if (heardAt == 0 && at >= released) heardAt = at;
    if (std::abs(h.late - before.late) <= 300) continue;
    outMs += kPieceMs;
    out += std::to_string(at - dryAt) +
           " ms after it ran dry: " + std::to_string(h.late - before.late) + " ms out\n";
  }
  EXPECT_LE(outMs, kOutLimitMs) << out;
  // Heard again soon after its media came back, not left silent for seconds.
  EXPECT_GT(heardAt, 0) << "never heard again before it was back in step";
  EXPECT_LE(heardAt - released, kHeardWithinMs) << linesSince(party.memberPage(), logsBefore);
  std::printf("heard again %.2f s after its media was let go\n",
              static_cast<double>(heardAt - released) / 1000.0);
  std::printf("%d of the %d ms pieces around the stall sounded, %d ms of them out of step\n%s",
              sounded, kPieceMs, outMs, out.c_str());
}

}  // namespace keepstep_test
}  // namespace palimbrosa::e2e
