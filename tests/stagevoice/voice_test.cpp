// The stage voice over a fake output, a fake engine, a hand clock and a hand queue: when a line
// is said or dropped, what replaces a sounding line, the rising sound's span, the output's
// failures and the gain.
#include "stagevoice/voice.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace palimbrosa::stagevoice {
namespace voice_test {

using namespace std::chrono_literals;

// What the fake output and the callbacks did, in order.
struct eventLog {
  // Kept in the order of the calls, which the tests compare whole. A line's clip shows as "play 0"
  // and the rising sound's as "play 1".
  std::vector<std::string> events;
  // The latest clip of each kind. Remove erases its entry, so a kind missing here is either not
  // yet played or already taken off.
  std::map<int, Clip> clips;
  void add(const std::string& e) { events.push_back(e); }
  size_t indexOf(const std::string& e) const {
    return size_t(std::find(events.begin(), events.end(), e) - events.begin());
  }
};

class fakeOut : public Out {
 public:
  // Both references point into the rig, so moving the rig's clock moves this output's party time
  // at once.
  fakeOut(eventLog& log, int64_t& clock) : log(log), clock(clock) {}
  bool Alive() override { return true; }
  int64_t PartyNow() override { return clock; }
  void Play(Clip c) override {
    log.add("play " + std::to_string(c.Kind));
    log.clips[c.Kind] = std::move(c);
  }
  int Rate() override { return 22050; }
  void Remove(int kind) override {
    log.add("remove " + std::to_string(kind));
    log.clips.erase(kind);
  }
  void Stop() override {}

 private:
  eventLog& log;
  int64_t& clock;
};

class fakeEngine : public Engine {
 public:
  void Close() override {}
  void Warm() override {}
  base::Result<Speech> Speak(const std::string& text, const std::string&,
                             const std::string& lang) override {
    // Every line is one second long, 22050 samples at 22050 a second, which is where the 1000 ms
    // in the notes and end times comes from. The constant sample value 1000 lets a test read the
    // gain straight from the clip. An empty voice name is noted as "the default voice".
    return Speech{std::vector<int16_t>(22050, int16_t(1000)), 22050, lang,
                  text == "v" ? "Vee" : ""};
  }
};

// The owner's queue and timers, run by the test on its own thread.
struct voiceRig {
  // Guards posted and opens, which the opening and speech threads reach. The timers, the log and
  // the notes are used without it.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> posted;
  struct timer {
    int64_t due;
    std::function<void()> fn;
    // Shared with the cancel function handed out by After. Cancelling only sets the flag; the
    // timer stays in the list and is dropped without running when its time comes.
    std::shared_ptr<bool> cancelled;
  };
  std::vector<timer> timers;
  int64_t clock = 10000;
  eventLog log;
  std::vector<std::string> notes;
  int opens = 0;
  bool openFails = false;
  double gainValue = 1;
  std::shared_ptr<Voice> v;

  voiceRig() {
    Config c;
    c.Engine = std::make_shared<fakeEngine>();
    c.Open = [this]() -> base::Result<std::shared_ptr<Out>> {
      std::lock_guard lk(mu);
      // Counted before the failure check, so opens holds the attempts and not the successes.
      opens++;
      if (openFails) return base::Fail("the sink is gone");
      return std::shared_ptr<Out>(std::make_shared<fakeOut>(log, clock));
    };
    c.Post = [this](std::function<void()> fn) {
      std::lock_guard lk(mu);
      posted.push_back(std::move(fn));
      cv.notify_all();
      return true;
    };
    c.After = [this](int64_t ms, std::function<void()> fn) -> Cancel {
      auto cancelled = std::make_shared<bool>(false);
      timers.push_back({clock + ms, std::move(fn), cancelled});
      return [cancelled] { *cancelled = true; };
    };
    c.Party = [this] { return clock; };
    c.Gain = [this] { return gainValue; };
    c.Note = [this](const std::string& n) { notes.push_back(n); };
    // The callbacks all capture this rig. The voice is declared last and so released first, before
    // the queue, clock and log they use.
    v = Voice::Make(c);
  }

  // Runs posted work until n items have run (the speech and the opening answer from threads).
  void runPosted(int n) {
    // A failed wait leaves this function but not the test that called it, so the test goes on to
    // its own checks.
    for (int i = 0; i < n; i++) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !posted.empty(); })) << "nothing came back";
        fn = std::move(posted.front());
        posted.pop_front();
      }
      // Run after the lock is released, because the work may post again and Post takes the same
      // mutex, which would deadlock.
      fn();
    }
  }
  // Moves the clock to t, running each timer due by then.
  void advanceTo(int64_t t) {
    for (;;) {
      auto next = std::min_element(timers.begin(), timers.end(),
                                   [](const timer& a, const timer& b) { return a.due < b.due; });
      if (next == timers.end() || next->due > t) break;
      // Taken out of the list before it runs: fn may call After, which grows the vector and would
      // leave the iterator dangling.
      timer tm = std::move(*next);
      timers.erase(next);
      // Each timer sees its own due time as now. Going from 10000 to 11000 with a timer due at
      // 10500 runs it at 10500. The max keeps an overdue timer from turning the clock back.
      clock = std::max(clock, tm.due);
      if (!*tm.cancelled) tm.fn();
    }
    clock = t;
  }
  std::function<void()> mark(const std::string& e) {
    return [this, e] { log.add(e); };
  }
  bool noted(const std::string& part) const {
    return std::any_of(notes.begin(), notes.end(),
                       [&](const std::string& n) { return n.find(part) != n.npos; });
  }
};

// The limit is inclusive: 400 ms late is said, 401 is not. Every accepted line starts at its
// instant or 120 ms from now, whichever is later. With the clock at 10000 and the instant at 9600,
// it starts at 10120, hence the 520 ms in the note.
TEST(StageVoice, ALateLineIsSaidWholeUpTo400MsAfterItsInstant) {
  struct Case {
    int64_t lateMs;
    bool said;
    std::string note;
  };
  const std::vector<Case> cases = {
      {400, true,
       "🎤 stage voice: the line is said 520 ms after its instant (ready late, said whole) — en, "
       "the "
       "default voice, 1000 ms (ready -400 ms before its instant)"},
      {401, false,
       "🎤 stage voice: the line was ready 401 ms after its instant — not said (a late voice is an "
       "echo)"},
      {-2000, true,
       "🎤 stage voice: the line is said — en, the default voice, 1000 ms (ready 2000 ms before its "
       "instant)"},
  };
  for (const Case& c : cases) {
    voiceRig rig;
    const int64_t at = rig.clock - c.lateMs;
    rig.v->SayAt("Welcome", "", "en", at, rig.mark("start"), rig.mark("end"));
    rig.runPosted(2);  // the opening and the speech
    EXPECT_TRUE(rig.noted(c.note)) << c.lateMs << ": " << ::testing::PrintToString(rig.notes);
    if (!c.said) {
      // A dropped line still reports its end, with no start before it, so an owner waiting for the
      // end is released.
      EXPECT_EQ(rig.log.events, std::vector<std::string>{"end"}) << c.lateMs;
      continue;
    }
    ASSERT_EQ(rig.log.clips.count(kLineClip), 1u) << c.lateMs;
    const int64_t start = std::max(at, rig.clock + 120);
    EXPECT_EQ(rig.log.clips[kLineClip].AtMs, double(start)) << c.lateMs;
    rig.advanceTo(start);
    EXPECT_EQ(rig.log.events.back(), "start") << c.lateMs;
    // The line lasts 1000 ms, and its clip must be removed and its end reported within 150 ms
    // after that, in this order.
    rig.advanceTo(start + 1000 + 150);
    EXPECT_EQ(rig.log.events, (std::vector<std::string>{"play 0", "start", "remove 0", "end"}))
        << c.lateMs;
  }
}

TEST(StageVoice, ANewLineEndsTheSoundingOneFirst) {
  voiceRig rig;
  rig.v->SayAt("one", "", "en", rig.clock + 500, rig.mark("start 1"), rig.mark("end 1"));
  rig.runPosted(2);
  rig.advanceTo(rig.clock + 600);
  ASSERT_EQ(rig.log.events, (std::vector<std::string>{"play 0", "start 1"}));
  // The first line sounds from 10500 to 11500 and the clock stands at 10600. It is ended inside
  // this call, before the new speech is even ready, so the owner hears "end 1" before anything of
  // line two.
  rig.v->SayAt("two", "", "en", rig.clock + 1000, rig.mark("start 2"), rig.mark("end 2"));
  EXPECT_EQ(rig.log.events, (std::vector<std::string>{"play 0", "start 1", "remove 0", "end 1"}));
  // One item only, the speech, because the output is already open.
  rig.runPosted(1);
  EXPECT_EQ(rig.log.events.back(), "play 0");
  rig.advanceTo(rig.clock + 5000);
  // The first line's own end timer falls due in this stretch and must not report its end a second
  // time.
  EXPECT_EQ(std::count(rig.log.events.begin(), rig.log.events.end(), "end 1"), 1);
  EXPECT_EQ(rig.log.events.back(), "end 2");
}

// A span of 300 to 6000 ms is played, both limits included. The values just outside are refused
// before the output is opened, hence no opens.
TEST(StageVoice, TheRiserSpansUpToSixSecondsAndEndsOnItsInstant) {
  for (int64_t ahead : {299, 6001, 6000, 300}) {
    voiceRig rig;
    const int64_t end = rig.clock + ahead;
    rig.v->RiserUntil(end);
    const bool plays = ahead >= 300 && ahead <= 6000;
    if (plays) rig.runPosted(1);
    ASSERT_EQ(rig.log.clips.count(kRiserClip), plays ? 1u : 0u) << ahead;
    if (!plays) {
      EXPECT_EQ(rig.opens, 0) << ahead;
      continue;
    }
    // Refers into the map, whose entry goes when the riser is removed, so c must not be used after
    // the clock is advanced below.
    const Clip& c = rig.log.clips[kRiserClip];
    // 300 ms gives 6615 samples and 6000 ms gives 132300, both whole, so the clip can end exactly
    // on the instant.
    EXPECT_EQ(c.PCM.size(), size_t(22050 * ahead / 1000)) << ahead;
    const double lastEnds = c.AtMs + double(c.PCM.size()) * 1000 / 22050;
    EXPECT_NEAR(lastEnds, double(end), 1e-6)
        << "its last sample does not end on the instant: " << ahead;
    rig.advanceTo(end + 200);
    EXPECT_EQ(rig.log.clips.count(kRiserClip), 0u) << "the riser outlived its instant: " << ahead;
  }
}

// Each of the first two lines posts two items, its speech and a failed opening. After the second
// failure the output is not tried again, yet every line still reports its end, three in all.
TEST(StageVoice, ASecondFailedOpenGivesUpTheOutputForTheSession) {
  voiceRig rig;
  rig.openFails = true;
  for (int i = 0; i < 2; i++) {
    rig.v->SayAt("line", "", "en", rig.clock + 3000, nullptr, rig.mark("end"));
    rig.runPosted(2);
  }
  EXPECT_TRUE(rig.noted("🎤 stage voice: this PC's own output did not open (the sink is gone)"));
  EXPECT_TRUE(
      rig.noted("🎤 stage voice: this PC's own output did not open (the sink is gone) — no "
                "line or riser for the rest of this session"));
  // Cleared so that the check below sees only what the third line noted.
  rig.notes.clear();
  rig.v->SayAt("line", "", "en", rig.clock + 3000, nullptr, rig.mark("end"));
  rig.runPosted(1);  // only the speech: no third open
  EXPECT_EQ(rig.opens, 2);
  EXPECT_EQ(std::count(rig.log.events.begin(), rig.log.events.end(), "end"), 3);
  EXPECT_TRUE(
      rig.noted("🎤 stage voice: this PC's own output is not open (this PC's own output is "
                "not available) — the line is not said"));
}

TEST(StageVoice, AGainOutsideZeroToOneIsHeldThere) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN counts as 0, since it compares false with both limits and must not reach the samples. With
  // samples of 1000, a gain of 1.7 is held at 1 and leaves them alone, and 0.5 gives 500. At gain
  // 0 the clip is still played, as silence.
  for (auto [gain, want] :
       std::vector<std::pair<double, int16_t>>{{nan, 0}, {-0.5, 0}, {1.7, 1000}, {0.5, 500}}) {
    voiceRig rig;
    rig.gainValue = gain;
    rig.v->SayAt("line", "", "en", rig.clock + 3000, nullptr, nullptr);
    rig.runPosted(2);
    ASSERT_EQ(rig.log.clips.count(kLineClip), 1u) << gain;
    const std::vector<int16_t>& pcm = rig.log.clips[kLineClip].PCM;
    EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [&](int16_t s) { return s == want; })) << gain;
  }
}

// The line ends at 12000. At 15999 the output must still be open, so the riser plays within the
// call with nothing posted. A minute later it must have closed, and the next riser opens it again.
// The exact idle time between the two is not fixed here.
TEST(StageVoice, TheOutputClosesWhenIdleAfterTheLastSound) {
  voiceRig rig;
  rig.v->SayAt("line", "", "en", rig.clock + 1000, nullptr, nullptr);
  rig.runPosted(2);
  const int64_t lineEnd = rig.clock + 1000 + 1000;
  rig.advanceTo(lineEnd + 3999);
  rig.v->RiserUntil(rig.clock + 1000);  // the output is open: no new opening
  EXPECT_EQ(rig.opens, 1);
  EXPECT_EQ(rig.log.events.back(), "play 1");
  rig.advanceTo(rig.clock + 60000);
  rig.v->RiserUntil(rig.clock + 1000);
  rig.runPosted(1);
  EXPECT_EQ(rig.opens, 2) << "the output was kept open long after its last sound";
}

}  // namespace voice_test
}  // namespace palimbrosa::stagevoice
