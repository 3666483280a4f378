// Mixes on the beat: the bar plan, arming a mix of the queue's head file, its fire on the bar
// line and every way it lets go; and beat jumps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_dj_kit.h"

namespace palimbrosa::party {
namespace host_djmix_test {

using namespace hosttest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the arithmetic of mixes and beat jumps on plain numbers, then the same rules on a running
// host. Arming a mix fixes two moments: pubAt, when the host publishes the change, and barAt, the
// bar line on which the next file starts. The time between them is a whole number of beats. A mix
// that lets go leaves the playing file and the queue's head as they were. The host's timers run as
// Advance moves the clock, so a test can stop one millisecond short of a moment and see that
// nothing has happened yet.
wire::PlaybackState playing(int64_t posMs, int64_t anchorMs) {
  return wire::FileState("A", "fileA", 1000, kDjSrv, kDjPort, true, posMs, anchorMs, 5);
}

TEST(HostDjMix, TheBarPlan) {
  struct Case {
    const char* what;
    // The first beat's place in the file and the file's length, both in ms. A length of 0 sets no
    // end, so only the two cases that give one test the 50 ms limit.
    double aFirst, aDur;
    int64_t now, lead;
    // An atPos of 0 asks for the next bar that can be reached; another value asks for the bar
    // nearest to it.
    double atPos, aBpm;
    wire::PlaybackState st;
    MixTimes want;
  };
  const wire::PlaybackState atZero = playing(0, 100000);
  // At 5000 ms when the clock read 90000, so it stands at 15000 ms at the cases' now of 100000.
  const wire::PlaybackState worked = playing(5000, 90000);
  wire::PlaybackState paused = worked;
  paused.Playing = false;
  // The lead is the fewest whole beats that reach 1200 ms, and the bar must lie at least 150 ms
  // plus that lead ahead. Worked example: 15000 + 150 + 1500 = 16650. Bars of four 500 ms beats
  // fall at 200, 2200 and so on, so the next is 18200, 3200 ms away: barAt 103200 and pubAt 1500
  // before it. An atPos of 20900 goes to bar 20200 and 21300 to 22200. 16200 lies before 16650 and
  // is refused, not moved to a later bar.
  const Case cases[] = {
      {"120 BPM: a lead of 1500", 0, 0, 100000, 1200, 0, 120, atZero, {100500, 102000, true}},
      {"40 BPM: one beat, 1500", 0, 0, 100000, 1200, 0, 40, atZero, {104500, 106000, true}},
      {"250 BPM: five beats, 1200", 0, 0, 100000, 1200, 0, 250, atZero, {100720, 101920, true}},
      {"the worked example", 200, 0, 100000, 1200, 0, 120, worked, {101700, 103200, true}},
      {"a bar 50 ms before the end",
       200,
       18250,
       100000,
       1200,
       0,
       120,
       worked,
       {101700, 103200, true}},
      {"a bar 49 ms before the end", 200, 18249, 100000, 1200, 0, 120, worked, {}},
      {"a bar too close to reach", 200, 0, 100000, 1200, 16200, 120, worked, {}},
      {"between bars: the nearer, below",
       200,
       0,
       100000,
       1200,
       20900,
       120,
       worked,
       {103700, 105200, true}},
      {"between bars: the nearer, above",
       200,
       0,
       100000,
       1200,
       21300,
       120,
       worked,
       {105700, 107200, true}},
      {"paused", 200, 0, 100000, 1200, 0, 120, paused, {}},
      {"a tempo below 40", 200, 0, 100000, 1200, 0, 39.9, worked, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MixTimes got = MixPlanAt(c.aFirst, c.aDur, c.now, c.lead, c.atPos, c.aBpm, c.st);
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.pubAt, c.want.pubAt);
    EXPECT_EQ(got.barAt, c.want.barAt);
  }
}

// A host playing file A from 0 (at now + 1200 ms, 120 BPM, first beat 0), with a phone and file
// B, queued by it, at the head of the queue.
struct Mix {
  // The clock is not moved here, so file B has only just reached the head. A test that wants to
  // arm must first advance past B's copy wait.
  explicit Mix(int64_t sizeB = 1000) {
    phone = f.Join("127.0.0.150", "ph-1");
    EXPECT_TRUE(phone);
    f.PlayFile("fileA");
    f.host->QueueAdd("Bo", "ph-1", wire::FileQueueItem("fileB", sizeB, kDjSrv, kDjPort, "B"));
    qid = f.host->Queue().at(0).Qid;
  }
  // File A has its first beat at 0 and runs at 120 BPM; file B has its first beat at 250 ms and
  // runs at 126. The fire test finds these numbers again in the published transition and state.
  MixArm arm(const std::string& style = "", double beats = 0, double atPos = 0) {
    return f.host->DjMixNextWith(0, 120, 0, 250, 126, style, beats, atPos);
  }

  DjFixture f;
  std::unique_ptr<Peer> phone;
  std::string qid;
};

TEST(HostDjMix, AFreshNextFileWaitsForItsCopy) {
  struct Case {
    int64_t size;
    int64_t sinceHead;
    int64_t wait;
  };
  // The wait left is the copy time less the time spent at the head: 20000 - 5000 = 15000 for the
  // 30 MB file, and the whole 6000 for the 3 MB one.
  for (const Case& c : {Case{30'000'000, 5000, 15000}, Case{3'000'000, 0, 6000}}) {
    SCOPED_TRACE(c.size);
    Mix m(c.size);
    m.f.Advance(c.sinceHead);
    const MixArm got = m.arm();
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.waitMs, c.wait);
    // A refusal must leave nothing armed that could fire later by itself.
    EXPECT_FALSE(m.f.host->MixArmed().armed);
    // Once the wait is over the same mix arms.
    m.f.Advance(c.wait);
    EXPECT_TRUE(m.arm().ok);
  }
}

TEST(HostDjMix, TheFirePlaysTheNextFilesFirstBeatOnTheBarLine) {
  Mix m;
  m.f.Advance(6000);  // file B is on every device by now; A plays at 4800 ms
  const int64_t plays = m.f.host->DjPlays();
  const int64_t seq = m.f.host->State().Seq;
  const MixArm arm = m.arm("cut", 8);
  ASSERT_TRUE(arm.ok);
  // At 4800 ms plus 150 and a lead of 1500 the next bar is at 8000 ms, 3200 ms from now.
  const int64_t now = m.f.clock.NowMs();
  EXPECT_EQ(arm.barAt, now + 3200);
  EXPECT_EQ(arm.pubAt, now + 1700);
  EXPECT_EQ(m.f.host->MixArmedXfade(), std::make_pair(std::string("cut"), 8.0));
  // Reads away what the phone was sent so far, so that the next call returns just the lines of the
  // fire.
  DjFixture::LinesAfter(*m.phone);

  // One millisecond short of pubAt the state must be untouched; the next one fires the mix.
  m.f.Advance(1699);
  EXPECT_EQ(m.f.host->State().Seq, seq);
  m.f.Advance(1);
  const std::vector<wire::Object> lines = DjFixture::LinesAfter(*m.phone);
  std::vector<std::string> types;
  for (const wire::Object& o : lines) {
    // The phones' reset between music files goes ahead of the state; it is the reset's own.
    const std::string type = wire::OptString(&o, "type", "");
    if (type != "nets" && !wire::Has(&o, "rs")) types.push_back(type);
  }
  ASSERT_THAT(types, ElementsAre("djfx", "state", "queue"));
  // This looks at the unfiltered lines, so the transition must be the very first line sent, ahead
  // of the reset too. It carries the old state's seq, as it goes out before the state that follows
  // it.
  EXPECT_EQ(wire::Encode(lines.at(0)),
            R"({"at":)" + std::to_string(arm.barAt) +
                R"(,"bpm":126,"by":"pc-00000000000000aa","div":8,"from":"fileA","fx":"xfade",)"
                R"("obpm":120,"on":true,"ramp":0,"seq":)" +
                std::to_string(seq) + R"(,"style":"cut","type":"djfx","v":1})");
  // The state is published 1500 ms early, but its anchor is the bar line, so B's first beat at 250
  // ms sounds exactly there.
  const wire::PlaybackState st = m.f.host->State();
  EXPECT_EQ(st.FileId, "fileB");
  EXPECT_EQ(st.PosMs, 250);
  EXPECT_EQ(st.AnchorMs, arm.barAt);
  EXPECT_EQ(st.Seq, seq + 1);
  EXPECT_THAT(m.f.host->Queue(), IsEmpty());
  EXPECT_EQ(m.f.host->DjPlays(), plays + 1);
  // A mix that fired reports "off" with its own two times; one that let go reports "off 0 0".
  EXPECT_THAT(m.f.events.mixes,
              ElementsAre("armed " + std::to_string(arm.pubAt) + " " + std::to_string(arm.barAt),
                          "off " + std::to_string(arm.pubAt) + " " + std::to_string(arm.barAt)));
}

TEST(HostDjMix, AStyleNeedsItsLengthOrTheMixIsAPlainCut) {
  Mix m;
  m.f.Advance(6000);
  // A fade of 6 beats does not refuse the mix. It is armed without a style or length, and so
  // publishes no transition when it fires.
  ASSERT_TRUE(m.arm("fade", 6).ok);
  EXPECT_EQ(m.f.host->MixArmedXfade(), std::make_pair(std::string(), 0.0));
  m.f.Advance(3200);
  EXPECT_EQ(m.f.host->State().FileId, "fileB");
  EXPECT_THAT(m.f.events.Fxs(), IsEmpty());
}

TEST(HostDjMix, AnArmedMixLetsGoWhenThePartyMovesUnderIt) {
  struct Case {
    const char* what;
    std::function<void(Mix&)> move;
  };
  const Case cases[] = {
      {"a seek", [](Mix& m) { m.f.host->DjSeek(20000); }},
      {"karaoke",
       [](Mix& m) {
         const wire::Object on{{"on", true}};
         EXPECT_EQ(m.f.host->KaraokeCommandWhy(&on), "");
         EXPECT_FALSE(m.f.host->MixArmed().armed) << "at once";
       }},
      {"a cancel", [](Mix& m) { m.f.host->DjMixCancel(); }},
      // The state moves between the mix's checks and its commit: the transition it publishes
      // first is the moment.
      {"a state that moved before the fire",
       [](Mix& m) {
         // The listener calls this with its lock released and while the mix is firing, so the seek
         // lands after the transition went out but before the new state is set. The host has to
         // notice that and keep file A.
         m.f.events.onFx = [host = m.f.host.get()](const wire::DjFx&) { host->DjSeek(30000); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mix m;
    m.f.Advance(6000);
    ASSERT_TRUE(m.arm("echo", 4).ok);
    c.move(m);
    // The bar was 3200 ms away, so 4000 would have been enough for the mix to fire had it still
    // been armed.
    m.f.Advance(4000);
    EXPECT_EQ(m.f.host->State().FileId, "fileA");
    EXPECT_FALSE(m.f.host->MixArmed().armed);
    ASSERT_EQ(m.f.host->Queue().size(), 1u);
    EXPECT_EQ(m.f.host->Queue()[0].Qid, m.qid) << "the item stays at the head";
    ASSERT_EQ(m.f.events.mixes.size(), 2u);
    EXPECT_EQ(m.f.events.mixes[1], "off 0 0");
  }
}

TEST(HostDjMix, BeatJumpTargets) {
  struct Case {
    const char* what;
    int64_t pos, n;
    double first, dur, beat;
    BeatJump want;
  };
  // A jump keeps the place within the beat and is cut to the beats there are. From 1850 with the
  // first beat at 100, three beats back give 350, and a fourth would pass the first beat. Going
  // on, a whole beat must remain: 13000 - 500 = 12500 is the last place, five beats from 10000,
  // and 12600 is already past it. Three beats of 333.3333 make 999.9999, which rounds to 1000.
  const Case cases[] = {
      {"8 back from 3.5 beats in: 3", 1850, -8, 100, 0, 500, {350, -3}},
      {"16 on near the end: one beat is left", 10000, 16, 0, 13000, 500, {12500, 5}},
      {"no whole beat left", 12600, 4, 0, 13000, 500, {12600, 0}},
      {"before the first beat", 200, -2, 300, 0, 500, {200, 0}},
      {"no beats", 5000, 0, 0, 0, 500, {5000, 0}},
      {"a fractional beat rounds", 1000, 3, 0, 0, 333.3333, {2000, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BeatJump got = BeatJumpTarget(c.pos, c.n, c.first, c.dur, c.beat);
    EXPECT_EQ(got.target, c.want.target);
    EXPECT_EQ(got.moved, c.want.moved);
  }
}

TEST(HostDjMix, AJumpMovesTheFileByWholeBeatsFromWhereItWillBe) {
  DjFixture f;
  f.PlayFile("fileA");
  f.Advance(1200 + 4000);  // at 4000 ms
  const int64_t seq = f.host->State().Seq;
  const BeatJumped back = f.host->DjBeatJump(-4, 0, 0, 500);
  ASSERT_TRUE(back.ok);
  // It takes hold 900 ms from now, at 4900 ms: four beats back is 2900.
  EXPECT_EQ(back.target, 2900);
  EXPECT_EQ(back.moved, -4);
  EXPECT_EQ(f.host->State().PosMs, 2900);
  EXPECT_EQ(f.host->State().AnchorMs, f.clock.NowMs() + 900);
  EXPECT_EQ(f.host->State().Seq, seq + 1);

  // With the file ending at 3500 the last place is 3000. The song will be at 2900 when a jump
  // takes hold, and one beat on is 3400, so the jump is refused.
  EXPECT_FALSE(f.host->DjBeatJump(4, 0, 3500, 500).ok) << "no beat would be left";
  EXPECT_EQ(f.host->State().Seq, seq + 1) << "nothing moved, nothing went out";

  f.host->DjPause();
  const int64_t at = f.host->State().PosMs;
  // Paused, there is no running song to meet: the place moves by two beats at once, anchored at
  // now without the 900 ms, and the song stays paused.
  ASSERT_TRUE(f.host->DjBeatJump(2, 0, 0, 500).ok);
  EXPECT_FALSE(f.host->State().Playing);
  EXPECT_EQ(f.host->State().PosMs, at + 1000);
  EXPECT_EQ(f.host->State().AnchorMs, f.clock.NowMs());
}

}  // namespace host_djmix_test
}  // namespace palimbrosa::party
