// Stage calls through the real App: a hosting PC with two phones on real loopback lines (Ben's
// app plays stage calls, "kl" in its hello; Cat's does not) and the way back to the song; each
// call as this PC shows, says and ends it, through the test's engine and outputs; and a
// speaker's count-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/karaoke/karaoke.h"
#include "app/karaoke/stagecalls.h"
#include "phone.h"
#include "play_fixture.h"
#include "stage_fixture.h"
#include "wire/codec.h"

namespace palimbrosa::app::playtest {
namespace stagecalls_test {

using testing::Phone;
using wire::Object;

// The next "kstage" line of that kind for that singer.
std::optional<Object> callFor(Phone& p, const std::string& k, const std::string& id) {
  // A line that lacks either key reads as an empty string, so it cannot match a kind or singer
  // that is not empty.
  return p.next("kstage", [&](const Object& l) {
    return wire::OptString(&l, "k", "") == k && wire::OptString(&l, "id", "") == id;
  });
}

TEST(StageCallsHosting, EveryPhoneReadsTheCallsAndTheWayBackIsLogged) {
  Hosting pc;
  Phone ben(pc.port, "ph-ben", "Ben");
  Phone cat(pc.port, "ph-cat", "Cat", {{"kl", nullptr}});
  ASSERT_TRUE(ben.next("welcome"));
  ASSERT_TRUE(cat.next("welcome"));
  // Three members are the hosting PC and both phones. The song is loaded after that, so both
  // phones are in the party for all that follows.
  ASSERT_TRUE(eventually([&] { return pc.app->karSnap().memberCount == 3; }));
  pc.load("thesong0001", "The Song");
  // The request reaches the host over the phone's own line, so the test waits until the karaoke
  // state holds it before approving it by the phone's id. For an id of ph-ben the pieces join into
  // {"m":"karaokeCmd","cmd":{"approve":"ph-ben"}}.
  const auto approve = [&](Phone& p) {
    p.say({{"type", "sing_request"}, {"kw", 2}});
    ASSERT_TRUE(eventually([&] { return pc.partyHost()->KaraokeState().HasRequest(p.id); }));
    pc.say(R"({"m":"karaokeCmd","cmd":{"approve":")" + p.id + R"("}})");
  };

  approve(ben);
  // Both phones must read the same call, Cat's too, although her hello lacks "kl". The defaults of
  // 0 and "" make a missing field fail the check.
  for (Phone* p : {&ben, &cat}) {
    const std::optional<Object> call = callFor(*p, "in", "ph-ben");
    ASSERT_TRUE(call);
    EXPECT_EQ(wire::OptString(&*call, "n", ""), "Ben");
    EXPECT_GT(wire::OptInt64(&*call, "say", 0), 0);
    EXPECT_EQ(wire::OptInt(&*call, "sw", 0), 1);
  }
  approve(cat);
  for (Phone* p : {&ben, &cat}) {
    const std::optional<Object> call = callFor(*p, "in", "ph-cat");
    ASSERT_TRUE(call);
    // The check is for the key itself: a "say" of 0 would fail here too, while Ben's call had to
    // carry a positive one.
    EXPECT_FALSE(wire::Has(&*call, "say"));
  }

  // The next song has a version known: it plays in its place, and nobody hears it before the end.
  pc.partyHost()->SetKaraokeVersion("othersong01", "otherkar001", "Other (Karaoke)");
  // The song is asked for by its own id, but the state must come to hold the id of the version set
  // above. Waiting for that makes sure karaoke is switched off while the version is the video in
  // place.
  pc.app->loadYt("othersong01", "Other");
  ASSERT_TRUE(eventually([&] { return pc.state().VideoId == "otherkar001"; }));
  pc.say(R"({"m":"karaokeCmd","cmd":{"on":false}})");
  for (Phone* p : {&ben, &cat}) {
    // The way out names Cat, the singer approved last, and it goes to Ben's phone as well.
    const std::optional<Object> call = callFor(*p, "out", "ph-cat");
    ASSERT_TRUE(call);
    EXPECT_EQ(wire::OptInt(&*call, "sw", 0), 1);
  }
  EXPECT_TRUE(pc.logged("PARTY",
                        "🎵 karaoke mode ended — the song itself (othersong01) plays "
                        "from the top (nobody had heard the version yet), in place of "
                        "its karaoke version"));
  EXPECT_EQ(pc.state().VideoId, "othersong01");
}

// Calls the handler directly, with no karaoke turn before it, to check the wording. The last
// argument picks between playing on and waiting paused, and the position is written as minutes and
// seconds: 75'400 ms is 75 whole seconds, so 1:15.
TEST(StageCallsHosting, TheWayBackLineTellsWhereTheSongGoesOn) {
  Hosting pc;
  pc.app->OnBackToSong("thesong0001", 75'400, true);
  pc.app->OnBackToSong("thesong0001", 165'000, false);
  EXPECT_TRUE(pc.logged("PARTY",
                        "🎵 karaoke mode ended — the song itself (thesong0001) plays on "
                        "from 1:15, in place of its karaoke version"));
  EXPECT_TRUE(pc.logged("PARTY",
                        "🎵 karaoke mode ended — the song itself (thesong0001) waits, "
                        "paused, at 2:45, in place of its karaoke version"));
  // The edges of the format: part of a second is dropped (125'999 ms is 2:05, not 2:06), a
  // negative position reads 0:00, and an hour stays in minutes as 60:00.
  for (const auto& [ms, want] : std::vector<std::pair<int64_t, std::string>>{
           {125'999, "2:05"}, {-5, "0:00"}, {3'600'000, "60:00"}})
    EXPECT_EQ(Karaoke::mmss(ms), want) << ms;
}

// Counts Warm calls on both sides of the party: on a host, none before hosting and one after; on a
// member, one for each welcome. The second welcome must also clear the call still showing from the
// first.
TEST(StageCallsHosting, TheSpeechEngineStartsWithThePartyAndAgainAtEveryWelcome) {
  {
    Hosting pc(false);
    auto engine = std::make_shared<countingEngine>();
    // The hook has to be set before host(), since the stage voice is made when the party begins
    // and takes its engine then.
    stageEngineHook = [engine](auto) { return engine; };
    ASSERT_TRUE(drained(*pc.app));
    EXPECT_EQ(engine->warms, 0);
    EXPECT_GT(pc.host(false), 0);
    ASSERT_TRUE(drained(*pc.app));
    EXPECT_EQ(engine->warms, 1) << "warmed as the party begins";
  }
  StageJoined m;
  ASSERT_TRUE(drained(*m.alice.app));
  EXPECT_EQ(m.engine->warms, 1) << "warmed at the welcome";
  // A sayIn of 0 leaves the call without a spoken line, so what is tested here is the band on the
  // page alone.
  takeCall(m.alice, stageCallOf(m.alice, wire::kStageIn, 4, 5000, "ph-bo", 0));
  ASSERT_EQ(m.alice.page->count("kstage"), 1u);
  // The host's line starts over: the calls of the party before are over.
  m.bob.write(
      {{"type", "welcome"},
       {"hostName", "Bob"},
       {"djId", "pc-00000000000000bb"},
       {"members",
        wire::List{wire::Object{{"id", "pc-00000000000000bb"}, {"name", "Bob"}, {"isHost", true}},
                   wire::Object{{"id", kAlice}, {"name", "Alice"}}}}});
  // The second warming is the sign that the new welcome was taken; the page is read after that.
  ASSERT_TRUE(eventually([&] { return m.engine->warms == 2; }));
  ASSERT_TRUE(drained(*m.alice.app));
  const std::vector<Object> offs = m.alice.page->named("kstageOff");
  ASSERT_EQ(offs.size(), 1u);
  EXPECT_FALSE(offs[0].contains("sq")) << "a teardown, not a call called off";
  // A resend would bring back a call the app still held, so a count that stays at 1 shows the call
  // was dropped and not just hidden.
  m.alice.app->karaoke().karResend();
  ASSERT_TRUE(drained(*m.alice.app));
  EXPECT_EQ(m.alice.page->count("kstage"), 1u) << "the old call is not shown again";
}

// How many notes of the channel are exactly line.
int noted(const Hosting& pc, const std::string& channel, const std::string& line) {
  // The whole line is compared, so a note whose number differs by one millisecond does not count.
  const std::vector<std::string> n = pc.notes(channel);
  return int(std::count(n.begin(), n.end(), line));
}

// Tries both sides of the limit: 24001 ms is refused with a warning, and 24000 ms is still shown.
// Each case has a fresh PC, so the number of bands belongs to that case's call.
TEST(StageCallsOnThisPC, ACountdownFurtherThan24sAheadIsNotShown) {
  for (auto [endsIn, shown] :
       std::vector<std::pair<int64_t, bool>>{{24001, false}, {24000, true}}) {
    Hosting pc;
    takeCall(pc, stageCallOf(pc, wire::kStageIn, 1, endsIn, "ph-bo", 0));
    EXPECT_EQ(noted(pc, "WARN",
                    "🎤 a stage call ending 24001 ms from now — not a countdown (the "
                    "clock?); ignored"),
              shown ? 0 : 1);
    const std::vector<Object> bands = pc.page->named("kstage");
    ASSERT_EQ(bands.size(), shown ? 1u : 0u) << endsIn;
    if (shown) {
      EXPECT_EQ(wire::OptInt64(&bands[0], "ms", 0), 24000);
    }
  }
}

// Both calls carry number 7 and differ in their end alone, which makes the second a continuation.
// It must send a second band with the new end, yet not ask the engine again.
TEST(StageCallsOnThisPC, TheSameCallEndingLaterMovesTheBandAndSaysNoSecondLine) {
  StageHosting pc;
  takeCall(pc, stageCallOf(pc, wire::kStageIn, 7, 5000, "ph-bo", 4000));
  // The first call's line must have reached the engine before the second call comes; otherwise the
  // final count of 1 could not tell whose line it was.
  ASSERT_TRUE(eventually([&] { return pc.engine->lines == 1; }));
  takeCall(pc, stageCallOf(pc, wire::kStageIn, 7, 7000, "ph-bo", 4000));
  const std::vector<Object> bands = pc.page->named("kstage");
  ASSERT_EQ(bands.size(), 2u);
  // Each default is the opposite of the wanted value, so a band without "later" fails in both
  // checks.
  EXPECT_FALSE(wire::OptBool(&bands[0], "later", true));
  EXPECT_TRUE(wire::OptBool(&bands[1], "later", false));
  EXPECT_EQ(wire::OptInt64(&bands[1], "ms", 0), 7000);
  EXPECT_EQ(noted(pc, "PARTY",
                  "🎤 stage call #7: entering karaoke mode — Bo — the countdown now "
                  "ends in 7000 ms"),
            1);
  EXPECT_TRUE(drained(*pc.app));
  EXPECT_EQ(pc.engine->lines, 1) << "the carried-on call said its line again";
}

// An engine whose line is not back before the test lets it go.
class slowEngine : public stagevoice::Engine {
 public:
  std::promise<void> release;
  // Members are initialized in the order they are declared, so release must stay above gate. The
  // future is shared so that more than one Speak call can wait on it.
  std::shared_future<void> gate = release.get_future().share();
  void Close() override {}
  void Warm() override {}
  base::Result<stagevoice::Speech> Speak(const std::string&, const std::string&,
                                         const std::string&) override {
    gate.wait();
    return base::Fail(std::string(stagevoice::kNotReady));
  }
};

// Whether a stage line was said (played into the output) after the stage call noted with mark.
bool saidAfter(const Hosting& pc, const std::string& mark) {
  // If no note matches the mark, the search ends at n.end() and the range looked through below is
  // empty, so the answer is false.
  const std::vector<std::string> n = pc.notes("PARTY");
  const auto call = std::find_if(n.begin(), n.end(), [&](const std::string& l) {
    return l.starts_with("🎤 stage call #") && l.find(mark) != std::string::npos;
  });
  return std::any_of(call, n.end(), [](const std::string& l) {
    return l.starts_with("🎤 stage voice: the line is said");
  });
}

// Finds the expected opening instant for each case, then steps the clock to the countdown's end,
// to 1 ms before that instant and onto it. With no answer from the engine the instant is the
// countdown's end plus 4000 ms; with a long line it is the line's end.
TEST(StageCallsOnThisPC, TheSingersMicrophoneOpensOnceItsLineIsSaidAtMost4sAfterTheCountdown) {
  struct Case {
    const char* what;
    int64_t lineMs;  // 0: the engine does not answer
  };
  for (const Case& c : {Case{"a line that never comes back", 0},
                        Case{"a 6 s line, said 1.2 s into a 5 s countdown", 6000}}) {
    SCOPED_TRACE(c.what);
    // Made in both cases, though the second does not speak through it, so the release at the end
    // of the loop needs no condition.
    auto slow = std::make_shared<slowEngine>();
    StageHosting pc(c.lineMs > 0 ? std::shared_ptr<stagevoice::Engine>(
                                       std::make_shared<countingEngine>(c.lineMs))
                                 : slow);
    pc.cmd({{"on", true}});
    // The singer is this PC, so it is its own microphone that has to wait.
    pc.cmd({{"singer", kAlice}});
    // The host's stage call comes on a task of its own.
    ASSERT_TRUE(eventually(
        [&] { return pc.linesWith("🎤 the microphone opens when the countdown ends, in ") > 0; }));
    const std::vector<std::string> waits =
        pc.notesStarting("PARTY", "🎤 the microphone opens when the countdown ends, in ");
    ASSERT_EQ(waits.size(), 1u) << ::testing::PrintToString(pc.notes("PARTY"));
    // Skips the five characters of ", in " to reach the digits; stoll stops at the space before
    // "ms".
    const int64_t left = std::stoll(waits[0].substr(waits[0].find(", in ") + 5));
    int64_t opens = left + 4000;
    if (c.lineMs > 0) {
      // Putting karaoke on made a call with a line of its own, which the singer's call replaces:
      // the singer's line is the one said after the singer's call.
      ASSERT_TRUE(eventually([&] { return saidAfter(pc, "(this PC)"); }))
          << ::testing::PrintToString(pc.notes("PARTY"));
      const stageSounds::played line = *pc.sounds->last(stagevoice::kLineClip);
      // The line's end is told 150 ms after its last sample.
      opens = int64_t(line.atMs) + line.ms + 150 - pc.app->now();
      // The line's own end must fall strictly between the countdown's end and the limit, or the
      // case would test one of those instead. For example, with 5000 ms left and a 6000 ms line
      // starting 1200 ms from now, it opens at 1200 + 6000 + 150 = 7350, between 5000 and 9000.
      ASSERT_GT(opens, left);
      ASSERT_LT(opens, left + 4000);
    }
    pc.after(left);
    EXPECT_TRUE(drained(*pc.app));
    EXPECT_EQ(pc.page->count("voiceMic"), 0u) << "the line is not over yet: the microphone waits";
    EXPECT_EQ(
        pc.notesStarting("PARTY", "🎤 …and once this PC's own line has been said (at most 4000 ms")
            .size(),
        1u);
    // Together with the step of left before it, this brings the clock to opens - 1, the last
    // millisecond at which the microphone must still be shut.
    pc.after(opens - left - 1);
    EXPECT_TRUE(drained(*pc.app));
    EXPECT_EQ(pc.page->count("voiceMic"), 0u);
    pc.after(1);
    EXPECT_TRUE(drained(*pc.app));
    EXPECT_TRUE(eventually([&] { return pc.page->count("voiceMic") == 1; }))
        << "the microphone still waits " << opens << " ms after the call";
    // Lets a Speak call that is still waiting at the gate return before this case's PC is torn
    // down at the end of the loop body.
    slow->release.set_value();
  }
}

// The name is Alice for any singer that is not empty, "ph-bo" too, so the cases differ by SingerId
// and not by name.
wire::KaraokeState karaokeWith(const std::string& singer, bool on, bool speech,
                               int64_t speakAt = 0) {
  wire::KaraokeState k;
  k.On = on;
  k.SingerId = singer;
  k.SingerName = singer.empty() ? "" : "Alice";
  k.Speech = speech;
  k.SpeakAt = speakAt;
  return k;
}

// A call to enter stands while the record still gives its singer the microphone, and a call to
// leave stands when karaoke goes off. A record that contradicts the call takes down the band and
// removes the line from the output.
TEST(StageCallsOnThisPC, ACallWhoseTurnIsNotThePartysAnyMoreIsCalledOff) {
  struct Case {
    const char* what;
    int32_t kind;
    wire::KaraokeState next;
    bool off;
  };
  const std::vector<Case> cases = {
      {"Bo's call, and this PC has the mic", wire::kStageIn, karaokeWith(kAlice, true, false),
       true},
      {"Bo's call, and Bo has the mic", wire::kStageIn, karaokeWith("ph-bo", true, false), false},
      {"Bo's call, and karaoke goes off", wire::kStageIn, karaokeWith("", false, false), true},
      {"Bo's leaving, and speech mode", wire::kStageOut, karaokeWith(kAlice, true, true), true},
      {"Bo's leaving, and karaoke goes off", wire::kStageOut, karaokeWith("", false, false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StageHosting pc;
    takeCall(pc, stageCallOf(pc, c.kind, 3, 5000, "ph-bo", 1200));
    // The clip must already be in the output when the record comes; otherwise there would be
    // nothing to remove and the count below would prove little.
    ASSERT_TRUE(eventually([&] { return pc.sounds->last(stagevoice::kLineClip).has_value(); }));
    pc.app->OnKaraoke(c.next);
    ASSERT_TRUE(drained(*pc.app));
    const std::vector<Object> offs = pc.page->named("kstageOff");
    ASSERT_EQ(offs.size(), c.off ? 1u : 0u);
    EXPECT_EQ(noted(pc, "PARTY",
                    "🎤 stage call #3 called off — the turn it announced is not the party's any "
                    "more"),
              c.off ? 1 : 0);
    EXPECT_EQ(pc.sounds->removals(stagevoice::kLineClip), c.off ? 1 : 0) << "the line";
    if (c.off) {
      EXPECT_EQ(wire::OptInt64(&offs[0], "sq", 0), 3);
    }
  }
}

TEST(StageCallsOnThisPC, ASteppedOutPCShowsTheCallAndSaysNothing) {
  StageHosting pc;
  pc.app->stepOut(true);
  takeCall(pc, stageCallOf(pc, wire::kStageIn, 2, 5000, "ph-bo", 1200));
  ASSERT_EQ(pc.page->count("kstage"), 1u);
  EXPECT_EQ(noted(pc, "PARTY",
                  "🎤 stage call #2: entering karaoke mode — Bo — the countdown ends in 5000 ms; "
                  "this PC stepped out: the line is not said here"),
            1);
  // Moves to the instant the line was due, so that the zeros below mean silence and not a line
  // still to come.
  pc.after(1200);
  ASSERT_TRUE(drained(*pc.app));
  EXPECT_EQ(pc.engine->lines, 0);
  EXPECT_EQ(pc.sounds->opens, 0);
}

// The riser must fill the time from the late load to the video's start. Too little or too much
// time, or a PC that stepped out, must leave the output unopened.
TEST(StageCallsOnThisPC, ALateLoadRisesOnlyWhenItsVideoStarts300msTo6sAhead) {
  struct Case {
    const char* what;
    int64_t ahead;  // ms from the late load to the video's start
    bool out;       // this PC stepped out
    bool rises;
  };
  for (const Case& c :
       {Case{"250 ms ahead", 250, false, false}, Case{"3 s ahead", 3000, false, true},
        Case{"7 s ahead", 7000, false, false}, Case{"3 s ahead, stepped out", 3000, true, false}}) {
    SCOPED_TRACE(c.what);
    StageJoined m;
    if (c.out) m.alice.app->stepOut(true);
    const int64_t anchor = m.alice.app->karaoke().voiceNow() + c.ahead;
    m.bob.write(wire::YtState("thesong0001", "", true, 0, anchor, 9).ToJSON());
    // The late load names state number 9, so that state has to be in place before the message is
    // handled.
    ASSERT_TRUE(eventually([&] { return m.alice.app->karSnap().state.Seq == 9; }));
    m.alice.app->HandleMessage(R"({"m":"lateLoad","seq":9})");
    ASSERT_TRUE(drained(*m.alice.app));
    if (!c.rises) {
      EXPECT_EQ(m.sounds->opens, 0);
      continue;
    }
    ASSERT_TRUE(eventually([&] { return m.sounds->last(stagevoice::kRiserClip).has_value(); }));
    const stageSounds::played r = *m.sounds->last(stagevoice::kRiserClip);
    // Start plus length gives the riser's end. For 3000 ms ahead at the output's 48000 samples a
    // second, that is 144000 samples, which the book records as 3000 ms.
    EXPECT_NEAR(r.atMs + double(r.ms), double(anchor), 1.0) << "it ends as the video starts";
    EXPECT_NEAR(double(r.ms), double(c.ahead), 1.0);
  }
}

// Runs the same teardown twice, by leaving and by stopping. Both must remove the line, close the
// output and clear the page; the engine's Close count tells them apart.
TEST(StageCallsOnThisPC, ATeardownStopsTheSoundsAndOnlyAStoppingAppEndsTheEngine) {
  for (const bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "the App stops" : "this PC leaves the party");
    StageHosting pc;
    takeCall(pc, stageCallOf(pc, wire::kStageIn, 5, 5000, "ph-bo", 1200));
    ASSERT_TRUE(eventually([&] { return pc.sounds->last(stagevoice::kLineClip).has_value(); }));
    if (stopping)
      pc.app->Stop();
    else
      pc.app->leaveParty("the test leaves");
    EXPECT_EQ(pc.sounds->removals(stagevoice::kLineClip), 1);
    // The removal above is checked at once, but the output's stop is waited for, as it need not
    // have happened by the time the teardown call returns.
    EXPECT_TRUE(eventually([&] { return pc.sounds->stops == 1; })) << "the output is closed";
    const std::vector<Object> offs = pc.page->named("kstageOff");
    ASSERT_FALSE(offs.empty());
    EXPECT_FALSE(offs.back().contains("sq"));
    EXPECT_EQ(pc.engine->closes, stopping ? 1 : 0);
    if (stopping) continue;
    // The engine stays for the next party's lines.
    EXPECT_GT(pc.host(false), 0);
    // Number 1 is lower than the 5 of the party before, yet the call must be taken: a new party's
    // numbers start over. The engine's second line is this one, the first being from before the
    // leave.
    takeCall(pc, stageCallOf(pc, wire::kStageIn, 1, 5000, "ph-bo", 1200));
    EXPECT_TRUE(eventually([&] { return pc.engine->lines == 2; }));
  }
}

// ---- the speaker's count-in ----

// A speech of this PC's that starts speakIn ms from now on the party clock.
wire::KaraokeState speechIn(Hosting& pc, int64_t speakIn) {
  // SpeakAt is an instant, not a length, so the result depends on when this is called: the same
  // speakIn after the clock has moved gives a different record.
  return karaokeWith(kAlice, true, true, pc.app->now() + speakIn);
}

// The count-in as the latest karaoke view shows it to this PC, or -1 if there is no view, no "me"
// in it or no "spIn" in that.
int64_t spIn(Hosting& pc) {
  const std::vector<Object> views = pc.page->named("karaoke");
  if (views.empty()) return -1;
  const Object* me = wire::OptObject(&views.back(), "me");
  return me ? wire::OptInt64(me, "spIn", -1) : -1;
}

// A believable count-in holds the microphone shut until its last millisecond. One too far away is
// noted as a warning, shows 0 on the page and opens the microphone without the clock being moved.
TEST(StageCallsOnThisPC, TheSpeakersMicrophoneOpensAtTheCountInsEnd) {
  struct Case {
    const char* what;
    int64_t speakIn;
    int64_t opens;  // ms after the record
    const char* channel;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"3000 ms, come 40 ms late", 2960, 2960, "PARTY",
       "🎙 this PC speaks: its microphone opens at the count-in's end, in 2960 ms"},
      {"6000 ms away", 6000, 0, "WARN",
       "🎙 a speech's countdown ending 6000 ms from now — not a countdown (the clock?); the "
       "microphone opens at once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StageHosting pc;
    pc.app->OnKaraoke(speechIn(pc, c.speakIn));
    ASSERT_TRUE(drained(*pc.app));
    EXPECT_EQ(noted(pc, c.channel, c.line), 1);
    EXPECT_EQ(spIn(pc), c.opens);
    if (c.opens > 0) {
      pc.after(c.opens - 1);
      ASSERT_TRUE(drained(*pc.app));
      EXPECT_EQ(pc.page->count("voiceMic"), 0u);
      pc.after(1);
      ASSERT_TRUE(drained(*pc.app));
    }
    EXPECT_TRUE(eventually([&] { return pc.page->count("voiceMic") == 1; }));
  }
}

// A repeated record must leave the wait as it is, a new instant must replace it, and the end of
// the speech must cancel it.
TEST(StageCallsOnThisPC, ARecordComingWhileTheSpeakerWaitsMovesTheMicrophoneOnlyWhenItIsNew) {
  struct Case {
    const char* what;
    std::function<wire::KaraokeState(Hosting&)> next;  // 1000 ms into a 2960 ms count-in
    int64_t opens;                                     // ms after it; 0: never
    int lines;                                         // "🎙 this PC speaks: …" lines
  };
  const std::vector<Case> cases = {
      {"the same record", [](Hosting& pc) { return speechIn(pc, 1960); }, 1960, 1},
      {"a new count-in", [](Hosting& pc) { return speechIn(pc, 2500); }, 2500, 2},
      {"the speech over, the mic free", [](Hosting&) { return karaokeWith("", true, false); }, 0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StageHosting pc;
    pc.app->OnKaraoke(speechIn(pc, 2960));
    ASSERT_TRUE(drained(*pc.app));
    pc.after(1000);
    // The record is built here, after the clock has moved, which is why the cases hold functions
    // and not finished records.
    pc.app->OnKaraoke(c.next(pc));
    ASSERT_TRUE(drained(*pc.app));
    // With no opening expected, 5000 ms goes well past the 1960 ms that were left, so a wait that
    // was not cancelled would show. The new count-in's 2500 ms passes the old instant in the same
    // way.
    const int64_t ahead = c.opens > 0 ? c.opens : 5000;
    pc.after(ahead - 1);
    ASSERT_TRUE(drained(*pc.app));
    EXPECT_EQ(pc.page->count("voiceMic"), 0u);
    pc.after(1);
    ASSERT_TRUE(drained(*pc.app));
    if (c.opens > 0) {
      EXPECT_TRUE(eventually([&] { return pc.page->count("voiceMic") == 1; }));
    } else {
      EXPECT_EQ(pc.page->count("voiceMic"), 0u);
    }
    // The first record's own line is in the count, so 1 means that the second record announced
    // nothing.
    EXPECT_EQ(pc.notesStarting("PARTY",
                               "🎙 this PC speaks: its microphone opens at the "
                               "count-in's end, in ")
                  .size(),
              size_t(c.lines));
  }
}

}  // namespace stagecalls_test
}  // namespace palimbrosa::app::playtest
