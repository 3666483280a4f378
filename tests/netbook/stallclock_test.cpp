// The stall clock: one stall at a time, owing at most 3 s, paid back by play.
#include <gtest/gtest.h>

#include "netbook/stallclock.h"

namespace palimbrosa::netbook {
namespace stallclock_test {

struct Word {
  bool playing;
  int64_t at;
  bool changed;
  int64_t since;
  int64_t owed;
};

void Replay(StallClock& c, std::initializer_list<Word> words, int64_t timelineAt = kNever) {
  for (const Word& w : words) {
    SCOPED_TRACE(::testing::Message() << (w.playing ? "plays" : "stops") << " at " << w.at);
    EXPECT_EQ(c.Note(w.playing, w.at, timelineAt), w.changed);
    EXPECT_EQ(c.Since(), w.since);
    EXPECT_EQ(c.Owed(), w.owed);
  }
}

TEST(StallClock, StallsOweAndPlayPaysBack) {
  StallClock c;
  EXPECT_EQ(c.Since(), kNever) << "a zero-valued clock knows no stall";
  Replay(c, {
                {false, 0, true, 0, 0},  // first word: a stall of unknown start
                {false, 500, false, 0, 0},
                {true, 1000, true, 0, 1000},
                // Played longer than owed, but the first word's stall is never carried on.
                {false, 9000, true, 9000, 0},
                {true, 10'000, true, 9000, 1000},
                {false, 10'400, true, 9000, 600},    // the same stall
                {true, 11'000, true, 9000, 1200},    // owes min(600 + 600, 3000)
                {false, 12'500, true, 12'500, 0},    // paid in full: a fresh stall
                {true, 20'000, true, 12'500, 3000},  // at most 3 s owed
                {false, 22'000, true, 12'500, 1000},
            });
}

TEST(StallClock, APlayingFirstWordStartsNoStall) {
  StallClock c;
  Replay(c, {{true, 100, true, kNever, 0}, {true, 200, false, kNever, 0}});
  // Its first stop has no play start to pay from: a fresh stall.
  Replay(c, {{false, 300, true, 300, 0}});
}

TEST(StallClock, AStallOlderThanANewTimelineStartsAfresh) {
  StallClock c;
  Replay(c, {
                {false, 0, true, 0, 0},
                {true, 1000, true, 0, 1000},
                {false, 9000, true, 9000, 0},
                {true, 10'000, true, 9000, 1000},
            });
  // A short play across a new timeline mark at 9500: the old stall is not carried on.
  Replay(c, {{false, 10'100, true, 10'100, 0}}, 9500);
  // Under the same mark, the next short play continues the new stall.
  Replay(c, {{true, 11'000, true, 10'100, 900}, {false, 11'100, true, 10'100, 800}}, 9500);
}

TEST(StallClock, ResetForgetsEverything) {
  StallClock c;
  c.Note(false, 10, kNever);
  c.Reset();
  EXPECT_FALSE(c.Known());
  EXPECT_EQ(c.Since(), kNever);
  EXPECT_TRUE(c.Note(true, 20, kNever)) << "after a reset the next word is a first word";
}

}  // namespace stallclock_test
}  // namespace palimbrosa::netbook
