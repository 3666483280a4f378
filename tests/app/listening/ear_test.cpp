// This PC's ear in a round, on a member whose host the test plays: which recordings are sent as
// "env", which are refused and why, the capture's failures that turn the ear off, and the
// microphone switched off in the middle of a window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/listening/listening.h"
#include "live_fixture.h"
#include "livesync/envelope.h"

namespace palimbrosa::app::livetest {
namespace ear_test {

constexpr int kSamples = 44100;

// Announces a window and waits until the ear is free again.
void listen(Deck& d, int64_t t0) {
  d.app->OnListenWindow(t0, 1000, "", false);
  ASSERT_TRUE(eventually([&] { return !d.app->listening().earRecording(); }));
}

int misses(Deck& d) {
  int n = 0;
  d.app->listening().withLive([&](liveRun& lv) { n = lv.earMiss; });
  return n;
}

TEST(Ear, WhatIsSentAndWhatIsRefused) {
  struct Case {
    const char* name;
    int holes = 0;
    int silent = 0;
    bool estimated = false;
    double startMs = 0;
    std::string refusal;  // the SYNC line, empty when sent
    int64_t c0 = 0;       // from t0, when sent
  };
  const Case cases[] = {
      {"5 % holes", kSamples * 5 / 100, 0, false, 2.5, "", 3},
      {"one hole more", kSamples * 5 / 100 + 1, 0, false, 0,
       "🎧 this PC's recording had 5% of the window missing (a driver glitch) — not sent"},
      {"95 % silence", 0, kSamples * 95 / 100, false, 0,
       "🎧 this PC's microphone heard silence (muted, or blocked) — not sent"},
      // c0 is a time on the clock, far from zero: its half goes up.
      {"just under 95 % silence", 0, kSamples * 95 / 100 - 1, false, -2.5, "", -2},
      {"no capture times", 0, 0, true, 0,
       "🎧 this PC's recording came without capture times (a scripted microphone) — it sits this "
       "round out rather than send a guess"},
  };
  Deck d;
  ASSERT_TRUE(d.ready);
  int64_t t0 = 5'000'000;
  for (const Case& c : cases) {
    t0 += 20000;
    earcap::Window w = window(t0, kSamples, c.startMs);
    w.Holes = c.holes;
    w.Silent = c.silent;
    w.Estimated = c.estimated;
    d.ear.answer(w);
    listen(d, t0);
    if (c.refusal.empty()) {
      std::optional<wire::Object> env = d.host.next("env");
      ASSERT_TRUE(env) << c.name;
      EXPECT_EQ(wire::OptInt64(&*env, "t0", 0), t0) << c.name;
      EXPECT_EQ(wire::OptInt64(&*env, "c0", 0) - t0, c.c0) << c.name;
      EXPECT_EQ(wire::OptString(&*env, "id", ""), volumetest::kMe);
      EXPECT_EQ(misses(d), 0) << c.name;
    } else {
      EXPECT_EQ(d.said(c.refusal), 1) << c.name;
      EXPECT_EQ(misses(d), 1) << c.name;
      d.app->listening().withLive([](liveRun& lv) { lv.earMiss = 0; });
    }
  }
  EXPECT_EQ(d.said("🎧 this PC listened: 1.0 s at 44100 Hz (the sound server's default "
                   "processing), first sample +2.50 ms from the window, liveliness " +
                   fmt::format("{:.2f}", livesync::Liveliness(livesync::EnvelopeOnPhoneGrid(
                                             window(0, kSamples).PCM, 44100))) +
                   " — answered"),
            1);
  EXPECT_FALSE(d.host.next("env", 200));
}

TEST(Ear, TwoWindowsThatSentNothingMakeThisPCNoReference) {
  Deck d;
  ASSERT_TRUE(d.ready);
  d.play(true);
  earcap::Window w = window(7'000'000, kSamples);
  w.Silent = kSamples;
  d.ear.answer(w);
  listen(d, 7'000'000);
  EXPECT_EQ(d.app->listening().roundBlock(true), "");
  d.ear.answer(w);
  listen(d, 7'020'000);
  EXPECT_EQ(d.app->listening().roundBlock(true), "no ear answers to line the party up to");
  // A window that answers makes it one again.
  d.ear.answer(window(7'040'000, kSamples));
  listen(d, 7'040'000);
  EXPECT_EQ(d.app->listening().roundBlock(true), "");
}

TEST(Ear, NoMicrophoneTurnsTheEarOffOnceUntilTheSwitchMoves) {
  Deck d;
  ASSERT_TRUE(d.ready);
  d.ear.answer(base::Fail(std::string(earcap::ErrNoMicrophone) +
                          ": pa_context_get_server_info (the default source): No such entity"));
  const std::string noMic =
      "🎤 No microphone found on this PC — it is not measured in the party's rounds.";
  auto toasts = [&] {
    int n = 0;
    for (const wire::Object& t : d.page->named("toast"))
      if (pagewords::shown(t) == noMic) n++;
    return n;
  };
  listen(d, 8'000'000);
  EXPECT_EQ(d.app->HostHasEar(), false);
  EXPECT_THAT(d.notes("WARN"), ::testing::Contains("🎧 this PC's ear is off for now: this PC has "
                                                   "no microphone"));
  EXPECT_EQ(toasts(), 1);
  EXPECT_EQ(misses(d), 0);
  // Off: the windows are sat out with one note, and the capture is not asked.
  const int calls = d.ear.calls();
  d.app->OnListenWindow(8'020'000, 1000, "", false);
  d.app->OnListenWindow(8'040'000, 1000, "", false);
  EXPECT_EQ(d.ear.calls(), calls);
  EXPECT_EQ(d.said("🎧 the party listens to the room every so often — this PC is not measured: "
                   "this PC has no microphone"),
            1);
  EXPECT_EQ(toasts(), 1);
  // The switch moves: the ear is back.
  d.app->setMicEnabled(false);
  d.app->setMicEnabled(true);
  EXPECT_TRUE(d.app->HostHasEar());
}

TEST(Ear, SwitchedOffMidWindowSendsNothingAndCountsNoMiss) {
  Deck d;
  ASSERT_TRUE(d.ready);
  d.app->OnListenWindow(9'000'000, 10000, "", false);
  ASSERT_TRUE(eventually([&] { return d.ear.calls() == 1; }));
  // One window at a time: another announced now is ignored.
  d.app->OnListenWindow(9'020'000, 10000, "", false);
  d.app->setMicEnabled(false);
  ASSERT_TRUE(eventually([&] { return !d.app->listening().earRecording(); }));
  EXPECT_EQ(d.said("🎧 this PC stopped listening mid-round (its microphone was switched off, or "
                   "the party ended) — nothing sent"),
            1);
  EXPECT_EQ(d.ear.calls(), 1);
  EXPECT_EQ(misses(d), 0);
  EXPECT_FALSE(d.host.next("env", 200));
}

}  // namespace ear_test
}  // namespace palimbrosa::app::livetest
