// Remembered places: the answer from the memory (medians, the 90-day window, the fall-back to the
// rounds' marks), the day it names, and a hosting PC that records marks per sound path, tells
// its page, and finds them again after a restart even on a sink with a very long name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "app/listening/listening.h"
#include "app/listening/places.h"
#include "phone.h"
#include "soundpath_fixture.h"
#include "tempdir.h"

namespace palimbrosa::app {
namespace places_test {

using soundtest::kSpeakers;
using soundtest::ScriptedPC;

// Stands in for the present, in seconds, so the age of a mark never depends on the day the tests
// run.
constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kDay = 86400;

// Builds what is remembered of B on the path `out`: `ear` holds the desk marks, `mic` the rounds'
// marks. Each mark is a value in ms and the second it was made.
PlaceMem mem(std::vector<PlaceMark> ear, std::vector<PlaceMark> mic, std::string out = "") {
  return PlaceMem{"B", std::move(out), "Bea", std::move(ear), std::move(mic)};
}

TEST(PlaceAnswer, MediansWindowAndTheRoundsFallBack) {
  // One second past the 90-day window; the case at exactly 90 days holds the other side of that
  // edge.
  const int64_t old = kNow - 90 * kDay - 1;
  struct Case {
    const char* what;
    PlaceMem m;
    bool known;
    int64_t ms;
    const char* whyStart;
  };
  // In the first case the list's order picks the last three marks: 500 drops out and 10, 20, 40
  // give 20, where all four would give 30. Two marks are averaged and cut to whole ms: (10 + 15) /
  // 2 = 12. The rounds' marks answer only when no desk mark is inside the window, and then at
  // least two are needed.
  const Case cases[] = {
      {"the last three desk marks", mem({{500, kNow}, {10, kNow}, {20, kNow}, {40, kNow - 5}}, {}),
       true, 20, "a person left it there on the desk 3 time(s), the last on "},
      {"two desk marks", mem({{10, kNow}, {15, kNow}}, {}), true, 12,
       "a person left it there on the desk 2 time(s)"},
      {"two round marks", mem({}, {{10, kNow}, {15, kNow}}), true, 12,
       "the rounds found it in place there 2 times, the last on "},
      {"desk marks past 90 days fall back", mem({{300, old}}, {{-7, kNow}, {-9, kNow}, {-8, kNow}}),
       true, -8, "the rounds found it in place there 3 times"},
      {"one round mark is not enough", mem({{300, old}}, {{-7, kNow}}), false, 0, ""},
      {"exactly 90 days still counts", mem({{33, kNow - 90 * kDay}}, {}), true, 33, ""},
      {"a day ahead counts, more is hidden", mem({{1, kNow + kDay}, {2, kNow + kDay + 1}}, {}),
       true, 1, "a person left it there on the desk 1 time(s)"},
      {"another path", mem({{1, kNow}}, {}, "alsa_output.usb"), false, 0, ""},
  };
  for (const Case& c : cases) {
    // The question is always for the empty path, so the case stored under "alsa_output.usb" must
    // stay unknown.
    const party::Place p = placeAnswer({c.m}, "B", "", kNow);
    EXPECT_EQ(p.known, c.known) << c.what;
    EXPECT_EQ(p.ms, c.ms) << c.what;
    // Only the start of the sentence is compared, as the day that follows has its own test; an
    // empty `whyStart` accepts any words.
    EXPECT_EQ(p.why.rfind(c.whyStart, 0), 0u) << c.what << ": " << p.why;
  }
  // -25 / 2 is -12 in C++ integer division; rounding down would give -13.
  EXPECT_EQ(placeMedian({-15, -10}), -12);  // halved toward zero
}

TEST(PlaceAnswer, TheDayIsTheMarksLocalDate) {
  const char* was = std::getenv("TZ");
  // Copied at once, because the setenv calls below may overwrite the text getenv points to.
  const std::string saved = was ? was : "";
  // POSIX counts these offsets westward: "XST-13" is 13 hours ahead of UTC and "YST11" is 11 hours
  // behind.
  for (const char* tz : {"UTC0", "XST-13", "YST11"}) {
    setenv("TZ", tz, 1);
    tzset();
    // Midnight and noon UTC on 5 March 2024, and the last second of that year. The first is still
    // 4 March in YST11, the second already 6 March in XST-13, and the third already 1 January
    // there, so a day taken in UTC would fail.
    for (int64_t t : {int64_t{1709596800}, int64_t{1709640000}, int64_t{1735689599}}) {
      // The system's date command gives the expected text independently; LC_ALL=C keeps its month
      // names English, and %-d drops the leading zero.
      const std::string cmd =
          "LC_ALL=C TZ=" + std::string(tz) + " date -d @" + std::to_string(t) + " '+%-d %b'";
      FILE* f = popen(cmd.c_str(), "r");
      ASSERT_TRUE(f);
      char buf[64] = {};
      const bool read = fgets(buf, sizeof buf, f) != nullptr;
      pclose(f);
      ASSERT_TRUE(read);
      std::string want(buf);
      while (!want.empty() && want.back() == '\n') want.pop_back();
      EXPECT_EQ(placeDay(t), want) << tz << " " << t;
    }
  }
  if (was) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

struct PlacePC : ScriptedPC {
  PlacePC() {
    // The replacement reads this object's `now`, so the destructor must put the old clock back
    // before that member is gone.
    oldNow = placeNow.replace([this] { return now.load(); });
    EXPECT_GT(host(false), 0);
    readNow();  // hosting, the sound path is watched
    app->OnMembersChanged({testing::member(me), bea()});
  }
  ~PlacePC() { placeNow.replace(oldNow); }
  static wire::Member bea() {
    wire::Member b = testing::member("B");
    b.Name = "Bea";
    return b;
  }
  std::vector<PlaceMem> places() {
    std::vector<PlaceMem> out;
    settings->Read([&](const SettingsFields& s) { out = s.Places; });
    return out;
  }
  // Every "deskTogether" message so far, oldest first. Each carries the whole map of ids, not a
  // change to it, which is why "{}" means nobody is left.
  std::vector<std::string> together() {
    std::vector<std::string> out;
    for (const wire::Object& m : page->named("deskTogether"))
      out.push_back(wire::Encode(*wire::OptObject(&m, "g")));
    return out;
  }
  std::atomic<int64_t> now{kNow};
  std::function<int64_t()> oldNow;
};

TEST(PlaceMarks, DeskAndRoundMarksAreRecordedAndTold) {
  PlacePC p;
  // The second argument is the value remembered, the third is what the page shows, and `true`
  // marks a desk mark, `false` a round mark.
  p.app->OnTogetherMark("B", -40, 40, true);
  p.app->OnTogetherMark("B", -40, 40, true);  // the same tune: the page has it already
  p.app->OnTogetherMark("B", 901, 40, true);  // no place
  p.app->OnTogetherMark("", 0, 0, true);
  EXPECT_THAT(p.notes("BRAIN"),
              ::testing::Contains("🎯 Bea plays together with this PC at +40 ms (this PC +40 ms "
                                  "from it) — a person left it there on the desk: remembered "
                                  "for its next join"));
  EXPECT_EQ(p.together(), (std::vector<std::string>{R"({"B":40})"}));

  // A round mark counts only against the tune this PC had when the window began.
  p.app->OnTogetherMark("B", 5, 45, false);
  p.app->listening().placeWindow();
  // The tune now differs from the one the window began with, so the next mark is dropped too; only
  // a new window lets the third one count.
  p.settings->Set([](SettingsFields& s) { s.NudgeMs += 10; });
  p.app->OnTogetherMark("B", 5, 45, false);
  p.app->listening().placeWindow();
  p.app->OnTogetherMark("B", 5, 45, false);
  ASSERT_EQ(p.places().size(), 1u);
  const PlaceMem m = p.places()[0];
  EXPECT_EQ(m.out, kSpeakers);
  EXPECT_EQ(m.n, "Bea");
  // The repeated desk mark is stored although the page was told once; 901 and the empty id left
  // nothing.
  ASSERT_EQ(m.ear.size(), 2u);
  EXPECT_EQ(m.ear[0].r, -40);
  EXPECT_EQ(m.ear[0].t, kNow);
  ASSERT_EQ(m.mic.size(), 1u);
  EXPECT_EQ(m.mic[0].r, 5);
  EXPECT_EQ(p.together(), (std::vector<std::string>{R"({"B":40})", R"({"B":45})"}));

  const party::Place answer = p.app->PlaceOf("B");
  // The two desk marks decide (-40); the round mark of 5 has no say beside them.
  EXPECT_TRUE(answer.known);
  EXPECT_EQ(answer.ms, -40);

  // B leaves: its together value goes; a reset with nothing left tells nothing.
  p.app->OnMembersChanged({testing::member(p.me)});
  p.app->listening().placeReset();
  EXPECT_EQ(p.together().back(), "{}");
  EXPECT_EQ(p.together().size(), 3u);

  p.app->OnPlaced("B", 0, 40);
  EXPECT_EQ(wire::Encode(p.page->named("deskAuto").back()),
            R"({"id":"B","m":"deskAuto","nu":40,"was":0})");
  EXPECT_EQ(wire::Encode(p.page->named("toastKey").back()),
            R"({"key":"LIVE_PLACED_PC","m":"toastKey","name":"B"})");
}

TEST(PlaceMarks, EachSinkHasItsPlacesAndALongSinkNameSurvivesARestart) {
  PlacePC p;
  p.app->OnTogetherMark("B", -40, 40, true);
  const std::string longSink = "alsa_output." + std::string(238, 'x');  // 250 units
  p.reader->answer(soundtest::output(longSink, "Long", 1, "USB"));
  // The app takes in the new sink only at this reading; until then marks and answers belong to the
  // speakers.
  p.readNow();
  EXPECT_FALSE(p.app->PlaceOf("B").known) << "another sink, another place";
  p.app->OnTogetherMark("B", -70, 70, true);
  EXPECT_EQ(p.app->PlaceOf("B").ms, -70);
  ASSERT_EQ(p.places().size(), 2u);

  // Saved and loaded again, as at the next start.
  testing::TempDir dir;
  SettingsFields f;
  p.settings->Read([&](const SettingsFields& s) { f = s; });
  // Goes through the real encoding and a real file, so a sink name shortened on the way would no
  // longer match the path in use, and the lookup below would fail.
  testing::writeFile(dir / "settings.json", *encodeSettings(f));
  const std::vector<PlaceMem> loaded = [&] {
    std::vector<PlaceMem> out;
    LoadSettings(dir / "settings.json")->Read([&](const SettingsFields& s) { out = s.Places; });
    return out;
  }();
  ASSERT_EQ(loaded.size(), 2u);
  p.settings->Set([&](SettingsFields& s) { s.Places = loaded; });
  EXPECT_EQ(p.app->PlaceOf("B").ms, -70);
  p.reader->answer(soundtest::kSpeakersOut);
  p.readNow();
  EXPECT_EQ(p.app->PlaceOf("B").ms, -40);
}

TEST(PlaceMarks, AFreshPhoneIsOfferedItsPlaceAndPutBackThereAfterItsFirstTune) {
  // No sound path is known here: the places are kept under the empty key.
  testing::Peer p(volumetest::kMe, "Alice");
  const std::function<int64_t()> oldNow = placeNow.replace([] { return kNow; });
  p.settings->Set([](SettingsFields& s) {
    s.Places = {PlaceMem{"phone-b", "", "Bea", {{60, kNow - kDay}, {40, kNow - 100}}, {}}};
  });
  const int port = p.host(false);
  ASSERT_GT(port, 0);
  testing::Phone phone(port, "phone-b", "Bea", wire::Object{{"fj", 1}});
  std::optional<wire::Object> welcome = phone.next("welcome");
  ASSERT_TRUE(welcome);
  // The median of the two desk marks: (60 + 40) / 2 = 50.
  EXPECT_EQ(wire::OptInt64(&*welcome, "st", 0), 50);
  phone.say({{"type", "tune"}, {"nu", 0}});
  const auto sent = std::chrono::steady_clock::now();
  std::optional<wire::Object> set = phone.next("set_tune");
  ASSERT_TRUE(set);
  // The correction must not follow the phone's first tune at once. `sent` is read after the send,
  // so a slow send can only shorten the measured time.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1150));
  EXPECT_EQ(wire::OptInt64(&*set, "nu", 0), 50);
  EXPECT_TRUE(testing::eventually([&] { return p.page->count("deskAuto") == 1; }));
  EXPECT_EQ(wire::Encode(p.page->named("deskAuto")[0]),
            R"({"id":"phone-b","m":"deskAuto","nu":50,"was":0})");
  EXPECT_TRUE(testing::eventually([&] {
    for (const std::string& n : p.notes("SYNC"))
      if (n.rfind("🎯 Bea starts at +50 ms (it joined at 0): where it played together", 0) == 0)
        return true;
    return false;
  }));
  placeNow.replace(oldNow);
}

TEST(PlaceMarks, ARoundMarkNeedsThisPCToHost) {
  ScriptedPC p;
  // With a window begun, its absence cannot be why the round mark is refused; the desk mark is
  // refused here as well.
  p.app->listening().placeWindow();
  p.app->OnTogetherMark("B", -40, 40, true);
  p.app->OnTogetherMark("B", -40, 40, false);
  bool none = false;
  p.settings->Read([&](const SettingsFields& s) { none = s.Places.empty(); });
  EXPECT_TRUE(none);
}

// Whatever else holds the settings' lock a moment, the places wait for it without the App's lock
// in hand, so everything that needs only the App's lock goes on meanwhile.
TEST(PlaceMarks, TheirSettingsAreReadWithoutHoldingTheAppsLock) {
  testing::Peer p(volumetest::kMe, "Alice");
  ASSERT_GT(p.host(false), 0);
  // Gives the round mark below a window to be held against.
  p.app->listening().placeWindow();
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"a listening window begins", [&] { p.app->listening().placeWindow(); }},
      {"a round mark", [&] { p.app->OnTogetherMark("B", 5, 45, false); }},
  };
  for (const Step& s : steps) {
    // `held` tells that the holder is inside the settings' lock, `release` lets it go. Both are
    // declared before the threads, so they outlive them.
    std::promise<void> held, release;
    std::shared_future<void> released = release.get_future().share();
    std::jthread holder([&] {
      p.settings->Read([&](const SettingsFields&) {
        held.set_value();
        released.wait();
      });
    });
    held.get_future().wait();
    std::atomic<bool> started{false};
    std::jthread step([&] {
      started = true;
      s.run();
    });
    // `started` says only that the thread runs, not that it has reached the settings.
    while (!started)
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a head start into its wait
    // Asked on a thread of its own, so that a blocked App's lock shows as a timeout instead of
    // hanging the test.
    std::future<std::string> other =
        std::async(std::launch::async, [&] { return p.app->memberName("B"); });
    const bool went = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Must come before the scope ends whatever the outcome: the jthreads and the async future wait
    // for their work when destroyed, and that work waits for this.
    release.set_value();
    EXPECT_TRUE(went) << s.what << ": the App's lock was held while the settings were awaited";
  }
}

}  // namespace places_test
}  // namespace palimbrosa::app
