// The singer's side on this PC: the lead on the singer's song by route, trim, delay and the room;
// the output's readings as the poll takes them; the singer's answers and trims; the voice's
// level in the room; the one-tap mic check on a hand clock; the start ceilings; and the voice
// level loop's and voice parts' rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/karaoke/karaoke.h"
#include "app/karaoke/karrun.h"
#include "app/timing/timing.h"
#include "livesync/envelope.h"
#include "play_fixture.h"
#include "power/power.h"
#include "soundpath_fixture.h"
#include "voice/guard.h"
#include "wire/codec.h"

namespace palimbrosa::app::playtest {
namespace singer_test {

using wire::Object;

// This PC's default output as the test says it is at each read, a failed read too.
class OutputScript {
 public:
  // The lambda holds its own share of the state, so a read still under way stays valid when this
  // object is already gone. In Singer that can happen, since its members are destroyed before its
  // Joined base.
  outProbe probe() {
    return [self = state]() -> base::Result<audioout::Output> {
      std::lock_guard lock(self->mu);
      self->reads++;
      return self->next;
    };
  }
  // The answer stands for every read from now on until the next call. A read already past the lock
  // keeps the old one, so tests wait for a fresh read after changing it.
  void answer(base::Result<audioout::Output> r) {
    std::lock_guard lock(state->mu);
    state->next = std::move(r);
  }
  int reads() {
    std::lock_guard lock(state->mu);
    return state->reads;
  }

 private:
  // The mutex guards both the answer and the count, because a probe may run on another thread than
  // the test. Until a test scripts something, a read succeeds with an empty output.
  struct shared {
    std::mutex mu;
    base::Result<audioout::Output> next = audioout::Output{};
    int reads = 0;
  };
  std::shared_ptr<shared> state = std::make_shared<shared>();
};

audioout::Output out(const std::string& id, int ff, const std::string& bus) {
  return {id, id + " name", ff, bus, true, "pci"};
}
// The number and the bus together decide the route: 5 is wired earphones on HDAUDIO but a
// Bluetooth headset on BTHENUM. The outputs marked as not said need the singer's answer before
// they give a lead.
const audioout::Output kWired = out("wired", 5, "HDAUDIO");
const audioout::Output kOwnSpeakers = out("speakers", 1, "HDAUDIO");
const audioout::Output kUsbPhones = out("usb-dac", 3, "USB");  // raw 4: not said
const audioout::Output kBtHeadset = out("bt", 5, "BTHENUM");   // raw 3: not said

constexpr const char* kBob = "pc-00000000000000bb";

// The host's welcome has been taken: its member list stands until the test changes it.
void welcomed(Joined& j) {
  // Waiting for the member count and then emptying the queue matters for what follows: a welcome
  // handled later would overwrite the member list a test has just set.
  EXPECT_TRUE(eventually([&] { return j.alice.app->karSnap().memberCount >= 2; }));
  EXPECT_TRUE(drained(*j.alice.app));
}

// A member PC on a laptop whose default output the test scripts; the host's karaoke line makes
// it the singer.
struct Singer : soundtest::OnALaptop, Joined {
  // The bases and the members are ready before this body runs, so the reader exists when its probe
  // is installed. The probe goes in before the first karaoke line, so the first read is already a
  // scripted one.
  Singer() {
    alice.app->timing().setOutProbe(reader.probe());
    welcomed(*this);
  }

  // The mic is this PC's with that party voice delay: its output is read at once.
  void sing(int pd, bool speech = false) {
    Object line{{"on", true}, {"kw", 2}, {"singer", kAlice}, {"singerName", "Alice"}, {"pd", pd}};
    if (speech) line["sp"] = 1;
    // The count is taken before the line is sent; taken after, it could already include the read
    // that the line caused, and landed() would wait for another that does not come.
    const int before = reader.reads();
    karaoke(line);
    // Only the first call waits for a read, the one made when the mic becomes this PC's. Later
    // calls just change the delay or the speech flag of a turn that is already running, and
    // waiting there would time out.
    if (!first) return;
    first = false;
    landed(before);
  }
  // The poll's next read, handled.
  void poll() {
    const int before = reader.reads();
    alice.after(1000);
    landed(before);
  }
  // Waits until a read newer than before has been taken and handled. Both conditions are needed:
  // the count rises as soon as the probe is called, before the app has used the result, and the
  // flag alone is also false before the read has begun. The final drain lets the work that the
  // result queued reach the page.
  void landed(int before) {
    EXPECT_TRUE(eventually([&] {
      // Starts as true so that the wait goes on unless the app's own state says that no read is
      // under way.
      bool reading = true;
      alice.app->withKar([&](karRun& k) { reading = k.lead.reading.load(); });
      return reader.reads() > before && !reading;
    }));
    EXPECT_TRUE(drained(*alice.app));
  }
  void say(const std::string& json) {
    alice.app->HandleMessage(json);
    EXPECT_TRUE(drained(*alice.app));
  }
  // The list given to the app is the whole party, so this PC is put in front and the callers name
  // only the others.
  void members(std::vector<wire::Member> others) {
    others.insert(others.begin(), wire::Member{.Id = kAlice});
    alice.app->OnMembersChanged(others);
    EXPECT_TRUE(drained(*alice.app));
  }
  void setting(const std::function<void(SettingsFields&)>& fn) { alice.settings->Set(fn); }
  // The last lead told the page; -1 none.
  int64_t lead() {
    // A message without its ms gives -2, which keeps a malformed lead apart from -1, no lead told
    // at all, and from 0, a lead taken back.
    const std::vector<Object> leads = alice.page->named("voiceLead");
    return leads.empty() ? -1 : wire::OptInt64(&leads.back(), "ms", -2);
  }
  // The singer's part of the newest karaoke view, or an empty object when there is no view yet or
  // the view has no such part.
  Object me() {
    const std::vector<Object> views = alice.page->named("karaoke");
    const Object* m = views.empty() ? nullptr : wire::OptObject(&views.back(), "me");
    return m ? *m : Object{};
  }
  // A missing key gives -99, which no test expects, because -1 is a real value here: ears is -1
  // while the singer has not answered.
  int64_t meInt(const char* key) {
    const Object m = me();
    return wire::OptInt64(&m, key, -99);
  }
  // These are the route, trim and lead notes together in the order they were written, so the first
  // is the route and the last is the newest change.
  std::vector<std::string> leadLines() { return alice.notesStarting("PARTY", "🎧"); }
  // The lead of was ms is gone, and said so.
  void backInStep(int64_t was) {
    // A lead that is withdrawn is told to the page as 0, not left unsaid, and the note gives the
    // old figure so that the log shows how far the music moved.
    EXPECT_EQ(lead(), 0);
    EXPECT_EQ(leadLines().back(), "🎧 the singer's music is back in step with the party (it was " +
                                      std::to_string(was) + " ms early)");
  }
  std::optional<Object> lastDuck() {
    const std::vector<Object> d = alice.page->named("duck");
    if (d.empty()) return std::nullopt;
    return d.back();
  }

  soundtest::WatchEvery every{3600000};
  OutputScript reader;
  // True until the first sing(), which is the call that has to wait for the output to be read.
  bool first = true;
};

// Each case gets a fresh PC, so no lead, trim or answer carries over from the case before it.
TEST(SingerSide, TheLeadByRouteTrimDelayAndRoom) {
  const std::string early = "🎧 the singer hears the music ";
  struct Case {
    const char* what;
    audioout::Output out;
    int answer;  // -1 none, 0 a speaker, 1 headphones
    std::function<void(SettingsFields&)> trim;
    int delay;
    // Members that rest or are out do not count as a room to sing to. On the PC's own speakers
    // this removes the lead, while in wired earphones the lead stays.
    std::vector<wire::Member> others;  // beside this PC
    int64_t lead;                      // -1: none told
    std::string line;                  // the last 🎧 line; "" none beyond the route's
  };
  const std::vector<wire::Member> bob{{.Id = kBob}};
  // The lead is the party's voice delay plus the trim of the current route, at most 800 ms: 150 +
  // 20 = 170, 150 - 20 = 130 with the Bluetooth trim, and 450 + 400 = 850 is cut to 800. On the
  // speakers the earphones' trim of 30 is left out, so the lead stays 150. A delay of 0, an output
  // answered to be a speaker, or early music switched off gives no lead message at all.
  const std::vector<Case> cases = {
      {"wired earphones",
       kWired,
       -1,
       [](SettingsFields& s) { s.LeadTrimMs = 20; },
       150,
       bob,
       170,
       early + "170 ms early in wired earphones (the party's voice delay 150 ms, the singer's "
               "trim +20 ms) so the voice lands on the room's beat"},
      {"the most lead there is",
       kWired,
       -1,
       [](SettingsFields& s) { s.LeadTrimMs = 400; },
       450,
       bob,
       800,
       early + "800 ms early in wired earphones (the party's voice delay 450 ms, the singer's "
               "trim +400 ms) so the voice lands on the room's beat"},
      {"the laptop's own speakers at 20 %",
       kOwnSpeakers,
       -1,
       [](SettingsFields& s) { s.LeadTrimMs = 30; },  // another route's trim
       150,
       bob,
       150,
       early + "150 ms early on the PC's own speakers at 20 % (the party's voice delay 150 ms) so "
               "the voice lands on the room's beat"},
      {"own speakers with everyone else resting or out",
       kOwnSpeakers,
       -1,
       [](SettingsFields&) {},
       150,
       {{.Id = kBob, .Rest = true}, {.Id = "ph-1", .Out = true}},
       -1,
       ""},
      {"wired earphones with everyone else resting or out",
       kWired,
       -1,
       [](SettingsFields&) {},
       150,
       {{.Id = kBob, .Rest = true}, {.Id = "ph-1", .Out = true}},
       150,
       early + "150 ms early in wired earphones (the party's voice delay 150 ms) so the voice "
               "lands on the room's beat"},
      {"a Bluetooth headset said to be earphones, its own trim",
       kBtHeadset,
       1,
       [](SettingsFields& s) { s.LeadTrimBtMs = -20; },
       150,
       bob,
       130,
       early + "130 ms early in Bluetooth earphones (the party's voice delay 150 ms, the singer's "
               "trim -20 ms) so the voice lands on the room's beat"},
      {"headphones said to be a speaker", kUsbPhones, 0, [](SettingsFields&) {}, 150, bob, -1, ""},
      {"early music switched off in earphones",
       kWired,
       -1,
       [](SettingsFields& s) { s.EarsLeadOff = true; },
       150,
       bob,
       -1,
       ""},
      {"no party voice delay yet", kWired, -1, [](SettingsFields&) {}, 0, bob, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Singer pc;
    // Trim, output and members are set before the turn starts, so the first lead is worked out
    // from all of them and no interim lead is told.
    pc.setting(c.trim);
    pc.reader.answer(c.out);
    pc.members(c.others);
    pc.sing(c.delay);
    // The answer has to follow the first read. Given earlier it would be kept under no output and
    // dropped as soon as a good reading named one.
    if (c.answer >= 0)
      pc.say(std::string(R"({"m":"earsAnswer","earphones":)") + (c.answer ? "true" : "false") +
             "}");
    EXPECT_EQ(pc.lead(), c.lead);
    // The page was told nothing where the case says -1, but the view still carries a number, and
    // that is 0.
    EXPECT_EQ(pc.meInt("lead"), std::max<int64_t>(c.lead, 0));
    const std::vector<std::string> lines = pc.leadLines();
    ASSERT_FALSE(lines.empty()) << "the route is said";
    EXPECT_TRUE(lines.front().starts_with("🎧 the singer's PC now plays through ")) << lines.front();
    // Looking for any note with the lead's opening words, not just at the last one, also catches a
    // lead that was told and then withdrawn.
    if (c.line.empty()) {
      EXPECT_EQ(pc.alice.notesStarting("PARTY", early).size(), 0u);
    } else {
      EXPECT_EQ(lines.back(), c.line);
    }
  }
}

TEST(SingerSide, TheRouteLineNamesTheOutputAndItsBusAsTheSoundServerSaysIt) {
  Singer pc;
  // Built by hand instead of with out(), so that the name and the last field differ from the
  // helper's fixed ones and the note can be seen to take both from the output itself.
  pc.reader.answer(audioout::Output{"alsa.usb", "USB Audio", 3, "USB", true, "usb"});
  pc.sing(150);
  EXPECT_EQ(pc.leadLines().front(),
            "🎧 the singer's PC now plays through headphones or a line out (earphones or a speaker: "
            "not said yet) (USB Audio) [Headphones on usb]");
  const Object me = pc.me();
  EXPECT_EQ(wire::OptString(&me, "outName", "?"), "USB Audio");
  // The raw route 4 is what the output says by itself, and ears -1 means that the singer has not
  // answered yet. The two are separate keys, so an answer can settle the route without changing
  // the reading.
  EXPECT_EQ(wire::OptInt(&me, "rawRoute", -1), 4);
  EXPECT_EQ(wire::OptInt(&me, "ears", 9), -1);
}

TEST(SingerSide, ADelayWithin10msOfTheLastKeepsTheLeadAndTheTrimsMoveIt) {
  Singer pc;
  pc.reader.answer(kWired);
  pc.sing(120);
  EXPECT_EQ(pc.lead(), 120);
  // The number of messages is compared, because a repeated lead of 120 would look the same by
  // value.
  const size_t told = pc.alice.page->count("voiceLead");
  pc.sing(128);
  EXPECT_EQ(pc.alice.page->count("voiceLead"), told) << "128 is within the dead band of 120";
  // The dead band ends at a difference of exactly 10: 128 - 120 = 8 keeps the old lead, 130 - 120
  // = 10 replaces it.
  pc.sing(130);
  EXPECT_EQ(pc.lead(), 130);

  // The page's trim steps are clamped to 10 ms each and kept per route.
  pc.say(R"({"m":"leadTrim","d":25})");
  // The step of 25 was cut to 10, so 130 + 10 = 140.
  EXPECT_EQ(pc.lead(), 140);
  EXPECT_EQ(pc.leadLines().back(), "🎧 the singer hears the music 140 ms early in wired earphones "
                                   "(the party's voice delay 130 ms, the singer's trim +10 ms) so "
                                   "the voice lands on the room's beat");
  int64_t kept = 0;
  pc.alice.settings->Read([&](const SettingsFields& s) { kept = s.LeadTrimMs; });
  EXPECT_EQ(kept, 10);

  // A trim of -400 takes all of a 150 ms lead: the song is back in step.
  pc.sing(150);
  // The trim of +10 from the page is still in force: 150 + 10 = 160.
  EXPECT_EQ(pc.lead(), 160);
  // Written straight to the settings, since the page's steps of 10 would need many presses. 150 -
  // 400 is below zero, and the lead then ends at 0 instead of turning into a delay.
  pc.setting([](SettingsFields& s) { s.LeadTrimMs = -400; });
  pc.sing(150);
  pc.backInStep(160);
}

TEST(SingerSide, APageReloadedMidTurnReopensTheMicAndTheLead) {
  // What a reload sends: the mic messages and the leads told since.
  const auto reload = [](Singer& pc) {
    // The page keeps all messages since the start, so the ones from before the reload are counted
    // here and cut off the front afterwards.
    const std::vector<Object> micBefore = pc.alice.page->named("voiceMic");
    const size_t leadsBefore = pc.alice.page->count("voiceLead");
    // Posted so that the resend runs on the app's own queue, and drained before the messages are
    // counted.
    pc.alice.app->post([&] { pc.alice.app->karaoke().karResend(); });
    EXPECT_TRUE(drained(*pc.alice.app));
    std::vector<Object> mic = pc.alice.page->named("voiceMic");
    mic.erase(mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(micBefore.size()));
    return std::pair{mic, pc.alice.page->count("voiceLead") - leadsBefore};
  };
  Singer pc;
  pc.reader.answer(kWired);
  pc.sing(120);
  ASSERT_EQ(pc.lead(), 120);
  const auto [mic, leads] = reload(pc);
  // One mic message and one lead are enough to restore a reloaded page, and the lead repeats its
  // value of 120 although nothing has changed.
  ASSERT_EQ(mic.size(), 1u);
  EXPECT_TRUE(wire::OptBool(&mic[0], "on", false));
  EXPECT_EQ(leads, 1u);
  EXPECT_EQ(pc.lead(), 120);

  // A listener's page is told neither.
  Singer ear;
  // Here a phone is the singer, so this PC has neither an open mic nor a lead to restore.
  ear.karaoke({{"on", true}, {"kw", 2}, {"singer", "ph-x"}, {"singerName", "X"}, {"pd", 120}});
  const auto [earMic, earLeads] = reload(ear);
  EXPECT_TRUE(earMic.empty());
  EXPECT_EQ(earLeads, 0u);
}

TEST(SingerSide, AChoiceThatChangesNothingStillRedrawsTheDock) {
  Singer pc;
  pc.reader.answer(kWired);
  pc.sing(120);
  // Each press asks for the state that already holds or, for the last one, gives an answer that
  // wired earphones do not take. The view must still be sent once for each.
  for (const char* press : {R"({"m":"voiceLevel","v":0})", R"({"m":"voiceOut","page":false})",
                            R"({"m":"earsAnswer","earphones":false})"}) {
    SCOPED_TRACE(press);
    const size_t views = pc.alice.page->count("karaoke");
    pc.say(press);
    EXPECT_EQ(pc.alice.page->count("karaoke"), views + 1) << "the pressed button comes back";
  }
  EXPECT_EQ(pc.lead(), 120) << "wired earphones were not taken for a speaker";
}

TEST(SingerSide, SpeechModeBringsTheSongBackInStep) {
  Singer pc;
  pc.reader.answer(kWired);
  pc.sing(150);
  EXPECT_EQ(pc.lead(), 150);
  // The delay is the same 150 as before, so the speech flag alone is what takes the lead away.
  pc.sing(150, true);
  pc.backInStep(150);
}

TEST(SingerSide, AnUnsaidOutputIsSilentUntilAnsweredAndTheAnswerBelongsToOneOutput) {
  Singer pc;
  pc.reader.answer(kUsbPhones);
  pc.sing(150);
  // Still -1 and not 0: no lead was ever told, so there is none to withdraw.
  EXPECT_EQ(pc.lead(), -1);
  std::optional<Object> duck = pc.lastDuck();
  ASSERT_TRUE(duck);
  // An output that may be a speaker or headphones gets the song at volume 0 until the singer says
  // which it is. The answer below raises it to 100.
  EXPECT_EQ(wire::OptInt(&*duck, "pct", -1), 0);
  EXPECT_TRUE(wire::OptBool(&*duck, "now", false));

  pc.say(R"({"m":"earsAnswer","earphones":true})");
  EXPECT_EQ(pc.lead(), 150);
  duck = pc.lastDuck();
  EXPECT_EQ(wire::OptInt(&*duck, "pct", -1), 100);
  EXPECT_EQ(pc.meInt("route"), 1);
  EXPECT_EQ(pc.meInt("ears"), 1);

  // Another output: the answer is gone with the one it was given for.
  pc.reader.answer(out("usb-dac-2", 3, "USB"));
  pc.poll();
  // The new output has the same number and bus and differs only by id and name, and still the
  // answer does not carry over. The page had a lead of 150, so this time a 0 is sent.
  EXPECT_EQ(pc.meInt("ears"), -1);
  EXPECT_EQ(pc.lead(), 0);

  // With no good reading the answer is kept under no output, until the first good one.
  pc.reader.answer(audioout::Output{});
  // This read succeeds but names no output, which is treated like an output that has not said what
  // it is: raw route 4, open for an answer.
  pc.poll();
  EXPECT_EQ(pc.meInt("rawRoute"), 4);
  pc.say(R"({"m":"earsAnswer","earphones":true})");
  EXPECT_EQ(pc.meInt("ears"), 1);
  EXPECT_EQ(pc.lead(), 150);
  pc.reader.answer(kUsbPhones);
  pc.poll();
  // The answer was given while no output was known, so it cannot be tied to the one that appears
  // now, even though that output was answered for earlier in this test. The singer has to say it
  // again.
  EXPECT_EQ(pc.meInt("ears"), -1);
  EXPECT_EQ(pc.lead(), 0);

  // An answer is only taken for an output that does not say what it is.
  pc.reader.answer(kWired);
  pc.poll();
  const size_t lines = pc.leadLines().size();
  pc.say(R"({"m":"earsAnswer","earphones":false})");
  // The refused answer leaves no note and no change in ears, as wired earphones already say what
  // they are.
  EXPECT_EQ(pc.leadLines().size(), lines);
  EXPECT_EQ(pc.meInt("ears"), -1);
}

TEST(SingerSide, TwoFailedReadsAfterAGoodOneChangeNothingTheThirdEmptiesTheOutput) {
  Singer pc;
  pc.reader.answer(kWired);
  pc.sing(150);
  EXPECT_EQ(pc.lead(), 150);
  pc.reader.answer(base::Fail("no server"));
  // Failures number one and two keep the last good output, so a short gap at the sound server does
  // not move the singer's music. The third poll after the loop gives it up: lead 0, route 4 and an
  // empty name.
  for (int i = 0; i < 2; i++) {
    pc.poll();
    EXPECT_EQ(pc.lead(), 150) << i;
    EXPECT_EQ(pc.meInt("route"), 1) << i;
  }
  pc.poll();
  EXPECT_EQ(pc.lead(), 0);
  EXPECT_EQ(pc.meInt("route"), 4);
  const Object me = pc.me();
  EXPECT_EQ(wire::OptString(&me, "outName", "?"), "");
}

TEST(SingerSide, ADeviceComingOrGoingReadsAtOnceAndAlwaysGivesThePageTheVolume) {
  Singer pc;
  pc.reader.answer(kWired);
  pc.sing(150);
  const size_t ducks = pc.alice.page->count("duck");
  const auto devices = [&] {
    // Counted before the message, for the same reason as in sing().
    const int before = pc.reader.reads();
    pc.alice.app->HandleMessage(R"({"m":"audioDevices"})");
    // The queue has asked for the read before its landing is waited for: the sound path's own
    // read, which the message also asks for, counts among the reads too.
    EXPECT_TRUE(drained(*pc.alice.app));
    pc.landed(before);
  };
  devices();
  // A device change sends the volume once more even when the output is the same as before, so the
  // count must rise by exactly one.
  ASSERT_EQ(pc.alice.page->count("duck"), ducks + 1) << "the same output, told again";
  const Object duck = *pc.lastDuck();
  EXPECT_EQ(wire::OptInt(&duck, "pct", -1), 100);
  EXPECT_TRUE(wire::OptBool(&duck, "now", false));
  // A forced read that fails is no output at once.
  pc.reader.answer(base::Fail("no server"));
  devices();
  // One failure is enough here. The patience for two failed reads belongs to the poll, not to a
  // read forced by a device change.
  EXPECT_EQ(pc.lead(), 0);
  EXPECT_EQ(pc.meInt("route"), 4);
}

TEST(SingerSide, ATrimThatLeavesUnder10msOnTheSpeakersIsRefusedSilently) {
  Singer pc;
  pc.reader.answer(kOwnSpeakers);
  pc.sing(20);
  EXPECT_EQ(pc.lead(), 20);
  pc.say(R"({"m":"leadTrim","d":-10})");
  // 20 - 10 = 10 is the smallest lead allowed on the speakers. One more step would give 0, so it
  // is refused: the lead, the stored trim of -10 and the number of notes all stay as they are.
  EXPECT_EQ(pc.lead(), 10);
  EXPECT_EQ(pc.leadLines().size(), 4u) << "the route, the lead, the trim, the new lead";
  EXPECT_EQ(pc.leadLines()[2], "🎧 the singer trimmed the early music for the speakers to -10 ms");
  pc.say(R"({"m":"leadTrim","d":-10})");
  EXPECT_EQ(pc.lead(), 10);
  EXPECT_EQ(pc.leadLines().size(), 4u);
  int64_t kept = 0;
  pc.alice.settings->Read([&](const SettingsFields& s) { kept = s.LeadTrimSpeakerMs; });
  EXPECT_EQ(kept, -10);

  // The singer turns the speakers off: the song is not heard here, so no lead either.
  pc.say(R"({"m":"singerSpeaker","pct":10})");
  EXPECT_EQ(pc.lead(), 0);
  // The asked 10 % is kept as 0, which is the OFF that the note names.
  EXPECT_EQ(pc.meInt("speakerPct"), 0);
  EXPECT_EQ(pc.alice.notesStarting("PARTY", "🔈").back(),
            "🔈 the singer set the song on this PC's own speakers to OFF (was 20 %)");
  // A message without pct puts the speakers back to 20 %, and the lead returns with the trim still
  // stored: 20 - 10 = 10.
  pc.say(R"({"m":"singerSpeaker"})");
  EXPECT_EQ(pc.meInt("speakerPct"), 20);
  EXPECT_EQ(pc.lead(), 10);
}

TEST(SingerSide, APhoneJoiningWhileThisPCSingsGivesTheSenderANewStartCeiling) {
  Singer pc;
  pc.reader.answer(kWired);
  // Set before the turn begins, so that the start note is written once, for one phone and one
  // laptop, before the list changes.
  pc.members({{.Id = kBob}, {.Id = "ph-1"}});
  pc.sing(150);
  const std::string start = "🎤 the voice starts at";
  ASSERT_EQ(pc.alice.notesStarting("PARTY", start).size(), 1u);
  pc.members({{.Id = kBob}, {.Id = "ph-1"}});
  EXPECT_EQ(pc.alice.notesStarting("PARTY", start).size(), 1u) << "the same counts: no news";
  pc.members({{.Id = kBob}, {.Id = "ph-1"}, {.Id = "ph-2"}});
  const std::vector<std::string> notes = pc.alice.notesStarting("PARTY", start);
  ASSERT_EQ(notes.size(), 2u);
  // The expected text comes from the app's own function, so this checks the counts, 2 phones and 1
  // laptop, and not the wording. Bob's PC is the laptop; the singing PC does not count itself.
  EXPECT_EQ(notes.back(), voice::StartCeilingNote(2, 1, voice::StartCeilingDb(2, 1)));
}

TEST(SingerSide, TheLiveMicCheckReadsTheSenderAndEndsWithTheTurn) {
  Singer pc;
  pc.reader.answer(kWired);
  pc.sing(150);
  pc.say(R"({"m":"micTest","op":"start"})");
  std::vector<Object> sent = pc.alice.page->named("micTest");
  ASSERT_FALSE(sent.empty());
  // While this PC sings, the check listens to the microphone already in use, so it opens in the
  // live phase without a take to record and play back.
  EXPECT_EQ(wire::OptString(&sent.back(), "phase", ""), "live");
  EXPECT_EQ(pc.alice.notesStarting("PARTY", "🎙").back(),
            "🎙 mic check opened (live: this PC is the singer)");
  // A karaoke line that names no singer ends the turn. The check notices this on its own tick,
  // which is why the clock moves on and the result is waited for.
  pc.karaoke({{"on", true}, {"kw", 2}});  // the mic is free
  pc.alice.after(100);
  ASSERT_TRUE(eventually([&] {
    const std::vector<Object> m = pc.alice.page->named("micTest");
    return wire::OptString(&m.back(), "phase", "") == "off";
  }));
  EXPECT_TRUE(drained(*pc.alice.app));
  EXPECT_EQ(pc.alice.notesStarting("PARTY", "🎙 mic check closed").back(),
            "🎙 mic check closed (the singer's turn ended): the singer's live microphone");
}

TEST(SingerSide, TheLevelLoopTellsTheListenersDelayPartsButNotTheSingers) {
  Singer pc;
  // Another device sings, so this PC is a listener and reports the parts of its voice delay.
  pc.karaoke({{"on", true}, {"kw", 2}, {"singer", "ph-x"}, {"singerName", "X"}});
  // The two moves of the clock make 2000 ms, by which one report is due. The drain between them
  // lets the first stretch be handled before the second begins.
  pc.alice.after(1900);
  EXPECT_TRUE(drained(*pc.alice.app));
  pc.alice.after(100);
  ASSERT_TRUE(eventually([&] { return pc.alice.page->count("voiceParts") == 1; }));
  const Object parts = pc.alice.page->named("voiceParts").back();
  EXPECT_EQ(wire::OptInt(&parts, "margin", 0), 10);
  EXPECT_FALSE(wire::OptBool(&parts, "native", true));
  EXPECT_EQ(pc.alice.page->count("vlev"), 0u) << "a voice that is silent here: nothing to tell";

  // Singing: the meter and its verdict come at once, the delay parts no more.
  pc.sing(150);
  pc.alice.after(100);
  ASSERT_TRUE(eventually([&] {
    const std::vector<Object> v = pc.alice.page->named("vlev");
    return !v.empty() && v.back().contains("mic");
  }));
  pc.alice.after(4000);
  // That something is not sent cannot be waited for, so the loop gets some real time in which a
  // wrong second report would show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pc.alice.page->count("voiceParts"), 1u);
}

// ---- the voice's level in the room ----

TEST(SingerVoiceTrim, StepsMoveTheTrimAndThisTurnsLiftUntilNeitherCan) {
  struct Step {
    // Values that are no multiple of 3 are used on purpose, to show how a stored trim is brought
    // onto the steps.
    int stored;  // set before the step; 99 leaves it
    int dir;
    int db;
    double lift;
    bool top;
    std::string human;  // "" nothing said
  };
  // A stored trim is first brought to the nearest step of 3 dB: 7 counts as 6, -13 as -12 and 2 as
  // 3. Then one step is taken, so -12 becomes -9 and 3 goes down to 0. The trim stops at +6 and
  // the lift at 6. A press that can move neither is answered with top and no note; when one of
  // them still moves, as the trim does from -12, top stays false.
  const std::vector<Step> steps = {
      {7, 1, 6, 3, false,
       "🎚 the singer set their voice in the room to +6 dB (was +6); this turn's lift of the start "
       "ceiling 0 → 3 dB"},
      {99, 1, 6, 6, false,
       "🎚 the singer set their voice in the room to +6 dB (was +6); this turn's lift of the start "
       "ceiling 3 → 6 dB"},
      {99, 1, 6, 6, true, ""},
      {-13, 1, -9, 6, false,  // the lift is at its top already, the trim moves
       "🎚 the singer set their voice in the room to -9 dB (was -12); this turn's lift of the "
       "start ceiling 6 → 6 dB"},
      {2, -1, 0, 3, false,
       "🎚 the singer set their voice in the room to +0 dB (was +3); this turn's lift of the start "
       "ceiling 6 → 3 dB"},
      {99, 0, 0, 3, false, ""},  // no direction: nothing at all
  };
  Joined pc;
  // The rows run on one PC and its messages pile up, so these totals show whether a row added one.
  // The lift also carries over from row to row.
  size_t said = 0;
  size_t told = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.stored << " " << s.dir);
    if (s.stored != 99) pc.alice.settings->Set([&](SettingsFields& f) { f.VoiceTrimDb = s.stored; });
    pc.alice.app->HandleMessage(R"({"m":"voiceTrimStep","dir":)" + std::to_string(s.dir) + "}");
    ASSERT_TRUE(drained(*pc.alice.app));
    const std::vector<Object> trims = pc.alice.page->named("voiceTrim");
    // With dir 0 the page gets no message at all, unlike a press at the top, which is answered.
    if (s.dir == 0) {
      EXPECT_EQ(trims.size(), told);
      continue;
    }
    ASSERT_EQ(trims.size(), ++told);
    EXPECT_EQ(wire::OptInt(&trims.back(), "db", 99), s.db);
    EXPECT_EQ(wire::OptFloat(&trims.back(), "lift", -1), s.lift);
    EXPECT_EQ(wire::OptBool(&trims.back(), "top", false), s.top && s.human.empty());
    const std::vector<std::string> human = pc.alice.notesStarting("HUMAN", "🎚");
    if (s.human.empty()) {
      EXPECT_EQ(human.size(), said);
    } else {
      ASSERT_EQ(human.size(), ++said);
      EXPECT_EQ(human.back(), s.human);
    }
  }
}

TEST(SingerVoiceTrim, AProvenRoomKeepsItsCeiling) {
  Joined pc;
  // Marks the ceiling as proven from the app's queue, before the step is handled.
  pc.alice.app->post([&] { pc.alice.app->withKar([](karRun& k) { k.ceiling->NoteProven(); }); });
  pc.alice.app->HandleMessage(R"({"m":"voiceTrimStep","dir":1})");
  ASSERT_TRUE(drained(*pc.alice.app));
  const std::vector<Object> trims = pc.alice.page->named("voiceTrim");
  ASSERT_EQ(trims.size(), 1u);
  EXPECT_EQ(wire::OptInt(&trims.back(), "db", 99), 3);
  // The trim still moves by 3 dB, but the lift stays 0: raising the start ceiling is not allowed
  // in a room that has already howled.
  EXPECT_EQ(wire::OptFloat(&trims.back(), "lift", -1), 0);
  EXPECT_TRUE(wire::OptBool(&trims.back(), "proven", false));
  EXPECT_EQ(pc.alice.notesStarting("HUMAN", "🎚").back(),
            "🎚 the singer set their voice in the room to +3 dB (was +0); this room has proven a "
            "howl: its ceiling stays");
}

// ---- the one-tap mic check on a hand clock ----

// A block of frames of RMS rms as the page sends it.
std::string block(int frames, int rms, int extra = 0) {
  // The samples alternate between +rms and -rms, so their RMS is exactly rms and their mean is 0.
  // A frame is 160 samples of 16 bits, low byte first; extra adds samples that do not fill a
  // frame.
  std::vector<uint8_t> bytes;
  for (int i = 0; i < frames * 160 + extra; i++) {
    const int16_t v = static_cast<int16_t>(i % 2 ? -rms : rms);
    bytes.push_back(static_cast<uint8_t>(v & 0xff));
    bytes.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
  }
  return R"({"m":"micTestIn","pcm":")" + livesync::Encode(bytes) + R"("})";
}

struct MicCheck : Joined {
  // The check does not start outside a party, so the fixture waits until the PC is in one.
  MicCheck() { welcomed(*this); }
  void say(const std::string& json) {
    alice.app->HandleMessage(json);
    EXPECT_TRUE(drained(*alice.app));
  }
  // The clock moves by ms and the check's own ticks for it have run.
  void after(int64_t ms) {
    // The tick needs the number of the check now running, so that number is read on the app's
    // queue first. The drain in between is required: the second task copies gen when it is posted,
    // and without the drain it would copy 0.
    alice.after(ms);
    int64_t gen = 0;
    alice.app->post([&] { alice.app->withKar([&](karRun& k) { gen = k.mt.gen; }); });
    EXPECT_TRUE(drained(*alice.app));
    alice.app->post([this, gen] { alice.app->karaoke().micTestTick(gen); });
    EXPECT_TRUE(drained(*alice.app));
  }
  // Ten frames each 100 ms, as a page streams them.
  void stream(int frames, int rms) {
    // The clock moves 100 ms before each block. 98 frames go as nine blocks of 10 and one of 8,
    // and the short block takes 100 ms as well.
    for (int left = frames; left > 0; left -= 10) {
      after(100);
      say(block(std::min(left, 10), rms));
    }
  }
  Object last() {
    const std::vector<Object> m = alice.page->named("micTest");
    return m.empty() ? Object{} : m.back();
  }
  std::string phase() {
    const Object o = last();
    return wire::OptString(&o, "phase", "");
  }
  int verdict() {
    const Object o = last();
    return static_cast<int>(wire::OptInt(&o, "verdict", -1));
  }
  // Read from the check's own state and not from its messages, so frames that were dropped or
  // ignored can be told from frames that were counted.
  int frames() {
    int n = -1;
    alice.app->post([&] { alice.app->withKar([&](karRun& k) { n = k.mt.frames; }); });
    EXPECT_TRUE(drained(*alice.app));
    return n;
  }
};

// The sample value for -16 dBFS: 32768 × 10^(-0.8) is about 5193.
const int kVoice = static_cast<int>(std::lround(32768 * std::pow(10.0, -16.0 / 20)));

TEST(MicCheck, ALocalTakeRunsItsPhasesOnTheClock) {
  MicCheck pc;
  struct Step {
    const char* what;
    std::function<void(MicCheck&)> act;
    std::string phase;
    int verdict;  // -1 not looked at
    int frames;   // -1 not looked at
  };
  // The frame counts add up along the rows: 2 from the short block, 98 more make the 100 that open
  // the take, and 300 of voice fill it at 400. The silence rule falls between two rows: 2989 ms
  // plus the 10 ms stamp is 2999, and one more millisecond makes the 3000 that turns the verdict
  // to 1. The rows depend on each other and must stay in this order.
  const std::vector<Step> steps = {
      {"start", [](MicCheck& m) { m.say(R"({"m":"micTest","op":"start"})"); }, "ready", 0, 0},
      {"48 kHz is dropped",
       [](MicCheck& m) {
         m.say(R"({"m":"micTestIn","rate":48000,"pcm":"AAAAAA=="})");
       },
       "ready", 0, 0},
      {"330 samples: two frames, the last 10 samples dropped",
       [](MicCheck& m) { m.say(block(2, 0, 10)); }, "ready", 0, 2},
      // The first frame is stamped 10 ms before its arrival: 3 s of silence from it is no sound.
      {"2989 ms on", [](MicCheck& m) { m.after(2989); }, "ready", 0, 2},
      {"2990 ms on", [](MicCheck& m) { m.after(1); }, "ready", 1, 2},
      {"the 100th frame opens the take", [](MicCheck& m) { m.stream(98, 0); }, "recording", -1,
       100},
      {"300 take frames", [](MicCheck& m) { m.stream(300, kVoice); }, "playing", 3, 400},
      {"the page plays it back",
       [](MicCheck& m) { m.say(R"({"m":"micTestPlay","on":true})"); }, "playing", 3, 400},
      {"frames during the playback are ignored", [](MicCheck& m) { m.say(block(10, kVoice)); },
       "playing", 3, 400},
      {"the playback ended", [](MicCheck& m) { m.say(R"({"m":"micTestPlay","on":false})"); },
       "done", 3, 400},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(pc);
    EXPECT_EQ(pc.phase(), s.phase);
    if (s.verdict >= 0) {
      EXPECT_EQ(pc.verdict(), s.verdict);
    }
    if (s.frames >= 0) {
      EXPECT_EQ(pc.frames(), s.frames);
    }
  }
  const Object done = pc.last();
  // When the check is done the meter is set back to 0, although the last frames were voice.
  EXPECT_EQ(wire::OptFloat(&done, "meter", -1), 0);
  const auto [phones, laptops] = pc.alice.app->karaoke().startCounts();
  // The good level is derived from the same start ceiling that the party's current phones and
  // laptops give, so it moves with the room.
  EXPECT_NEAR(wire::OptFloat(&done, "goodFrom", -1),
              voice::GoodFrom(voice::StartCeilingDb(phones, laptops)), 1e-9);
  const std::vector<std::string> said = pc.alice.notesStarting("PARTY", "🎙 mic test: ");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].starts_with("🎙 mic test: good — voiced ")) << said[0];
  // The number of voiced frames over the whole check is left open here; what is fixed is the total
  // of 400, the level, and the 300 voiced frames of the take.
  EXPECT_NE(said[0].find("/400 frames, voice -16.0 dBFS"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("; take: voice -16.0 dBFS over 300 voiced frames"), std::string::npos)
      << said[0];
  // Closed: the ticks say nothing more.
  const size_t sent = pc.alice.page->named("micTest").size();
  // A finished check must not react to a tick, even one that carries its own number.
  pc.after(1000);
  EXPECT_EQ(pc.alice.page->named("micTest").size(), sent);
}

TEST(MicCheck, TheCheckEndsByItsTimers) {
  struct Case {
    const char* what;
    std::function<void(MicCheck&)> before;  // after the start
    int64_t wait;
    std::string phase;
    std::string line;  // on its channel, "" none
    const char* channel;
  };
  // Each wait is the exact point at which the timer fires. Without any frame it is 4000 ms. After
  // a full take of 400 frames the playback is given 5999 + 1 = 6000 ms to report back. The last
  // case still runs at 120000 ms and closes one millisecond later.
  const std::vector<Case> cases = {
      {"no frame for 4 s", [](MicCheck&) {}, 4000, "busy",
       "🎙 mic check could not open the microphone: no sound reached the app", "WARN"},
      {"a playback never reported",
       [](MicCheck& m) {
         m.stream(400, kVoice);
         m.after(5999);
         EXPECT_EQ(m.phase(), "playing");
       },
       1, "done", "", ""},
      {"two minutes", [](MicCheck& m) { m.say(block(1, 0)); }, 120001, "off",
       "🎙 mic check closed (the test ran its two minutes): voiced 0/1 frames, voice none, level "
       "stage would need none, peak 0",
       "PARTY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MicCheck pc;
    pc.say(R"({"m":"micTest","op":"start"})");
    c.before(pc);
    // One millisecond before the limit the phase must still be another one; the next millisecond
    // brings the change. For the playback case this first move is 0 ms.
    pc.after(c.wait - 1);
    EXPECT_NE(pc.phase(), c.phase);
    pc.after(1);
    EXPECT_EQ(pc.phase(), c.phase);
    if (!c.line.empty()) {
      EXPECT_EQ(pc.alice.notes(c.channel).back(), c.line);
    }
  }
}

TEST(MicCheck, OutsideAPartyNothingStarts) {
  // A peer that is started but has joined no party: the start message is handled without any
  // answer to the page.
  testing::Peer pc(kAlice, "Alice");
  pc.app->Start();
  pc.app->HandleMessage(R"({"m":"micTest","op":"start"})");
  ASSERT_TRUE(drained(*pc.app));
  EXPECT_EQ(pc.page->count("micTest"), 0u);
  pc.app->Stop();
}

TEST(MicCheck, TheLiveMicrophoneIsJudgedByTheSameRule) {
  struct Case {
    double ceil, rms;
    bool voice;
    int verdict;
    double meter;
  };
  // With a ceiling of 0, -22 dBFS is judged 3 and -24 dBFS is judged 2.
  const double at22 = 32768 * std::pow(10.0, -22.0 / 20);
  const double at24 = 32768 * std::pow(10.0, -24.0 / 20);
  // The meter maps -60 to 0 dBFS onto 0 to 1, so -22 gives 38/60 and -24 gives 36/60. An RMS of 1
  // is about -90 dBFS and is held at 0. Without voice the verdict is 0, but the meter still shows
  // the level.
  for (const Case& c : {Case{0, at22, true, 3, 38.0 / 60}, Case{0, at24, true, 2, 36.0 / 60},
                        Case{0, at22, false, 0, 38.0 / 60}, Case{0, 1, true, 0, 0}}) {
    const liveMic r = liveMicOf(c.ceil, c.rms, c.voice);
    EXPECT_EQ(r.verdict, c.verdict) << c.rms;
    EXPECT_NEAR(r.meter, c.meter, 1e-9) << c.rms;
  }
}

// ---- the start ceilings ----

TEST(StartCeilings, CountsAndTheRoomsCeilingBetweenSingers) {
  Joined pc;
  welcomed(pc);
  pc.alice.app->OnMembersChanged({{.Id = kAlice},
                                  {.Id = "ph-1"},
                                  {.Id = "ab"},
                                  {.Id = "ph-3", .Rest = true},
                                  {.Id = "ph-out", .Out = true},
                                  {.Id = "pc-2"}});
  ASSERT_TRUE(drained(*pc.alice.app));
  Karaoke& k = pc.alice.app->karaoke();
  // Six members give 3 phones and 1 laptop, so two of them are left out of the counts. An id such
  // as "ab", with neither prefix, is in the list to show how unusual ids are sorted.
  EXPECT_EQ(k.startCounts(), (std::pair<int, int>{3, 1}));
  // Starts at 1, which none of the checks would accept, so a task that did not run makes the test
  // fail.
  double db = 1;
  pc.alice.app->post([&] { db = k.partyStartCeilingDb(); });
  ASSERT_TRUE(drained(*pc.alice.app));
  EXPECT_NEAR(db, -1.9, 0.05);
  EXPECT_EQ(pc.alice.notesStarting("PARTY", "🎤 the voice starts").back(),
            "🎤 the voice starts at -1.9 dB: 3 phone(s) and 1 laptop(s) play it (more speakers in "
            "the loop: lower, so the room does not ring)");
  // Four phones alone start at 0 dB, while three phones and a laptop, also four devices, start at
  // -1.9: the kind of device matters, not just the number.
  EXPECT_EQ(voice::StartCeilingDb(4, 0), 0);

  struct Case {
    const char* what;
    double learned;
    bool proven;
    double room;
  };
  // The room's ceiling is the lower of the start and what was learned: with a start of -1.9, a
  // learned -4 wins and a learned -1 does not. Once the room is proven its own value holds, even
  // the higher -1.
  for (const Case& c : {Case{"nothing learned", 0, false, db},
                        Case{"learned below the start", -4, false, -4},
                        Case{"learned above the start", -1, false, db},
                        Case{"a proven room's own, even above", -1, true, -1}}) {
    SCOPED_TRACE(c.what);
    double room = 1;
    pc.alice.app->post([&] {
      pc.alice.app->withKar([&](karRun& r) {
        // The rows share one ceiling object, so each begins with a change of singer before it
        // learns anything. A learned value of 0 in the table means that nothing is learned.
        r.ceiling->SingerChanged();
        if (c.learned != 0) r.ceiling->Learn(c.learned);
        if (c.proven) r.ceiling->NoteProven();
      });
      // Read after withKar has returned but in the same task, so nothing else on the queue can
      // change the ceiling in between.
      room = k.roomCeilingDb();
    });
    ASSERT_TRUE(drained(*pc.alice.app));
    EXPECT_NEAR(room, c.room, 1e-9);
  }
}

// ---- the level loop's and the voice parts' rules ----

TEST(VoiceLevels, WhatIsSentOfEachReading) {
  struct Step {
    int64_t at;
    double v, mic;
    int verdict;
    std::optional<double> sent;  // v as sent, none when nothing is
  };
  // A reading is sent when it differs enough from the last one sent or when 500 ms have passed.
  // After 0.5 at 300, the 0.505 at 799 is too close and one millisecond too early; at 800 the
  // steady level is repeated; 0.52 at 900 is a change of 0.02 and goes out at once. 0.004 counts
  // as 0: it is sent once to end a level, and silence after silence is not sent.
  const std::vector<Step> steps = {
      {100, 0, -1, -1, std::nullopt},  // idle: nothing
      {200, 0.004, -1, -1, std::nullopt},
      {300, 0.5, -1, -1, 0.5},
      {400, 0.5, -1, -1, std::nullopt},
      {799, 0.505, -1, -1, std::nullopt},
      {800, 0.5, -1, -1, 0.5},  // a steady level every 500 ms
      {900, 0.52, -1, -1, 0.52},
      {1000, 0.004, -1, -1, 0},  // sent as 0
      {1100, 0, -1, -1, std::nullopt},
  };
  // Holds what was sent last and when. One object must go through all the steps, or each reading
  // would look like the first.
  vlevMemory last;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    const std::optional<Object> m = vlevStep(last, s.v, s.mic, s.verdict, 0, s.at);
    ASSERT_EQ(m.has_value(), s.sent.has_value());
    if (m) {
      EXPECT_EQ(wire::OptFloat(&*m, "v", -1), *s.sent);
      // A mic of -1 means that this PC is not singing, so the key is left out altogether.
      EXPECT_FALSE(m->contains("mic"));
    }
  }

  // While this PC sings the meter and its verdict come along; a new verdict is news.
  vlevMemory singing;
  // The voice itself is 0 here, but the meter alone makes it worth sending. The values go out
  // rounded to three decimals: 0.30049 as 0.3 and 0.6172 as 0.617.
  std::optional<Object> m = vlevStep(singing, 0, 0.30049, 3, 0.6172, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(wire::OptFloat(&*m, "mic", -1), 0.3);
  EXPECT_EQ(wire::OptInt(&*m, "verdict", -1), 3);
  EXPECT_EQ(wire::OptFloat(&*m, "gf", -1), 0.617);
  // The meter moved by 0.005 within 100 ms and the verdict is the same, so nothing is sent. With
  // the same meter, the next call is sent because the verdict fell from 3 to 2.
  EXPECT_FALSE(vlevStep(singing, 0, 0.305, 3, 0.6172, 100));
  EXPECT_TRUE(vlevStep(singing, 0, 0.305, 2, 0.6172, 200));
  EXPECT_TRUE(vlevStep(singing, 0, 0.004, 2, 0.6172, 300)) << "a meter falling to 0 is news";
}

TEST(VoiceLevels, ThePowerFactsAreReadAtMostEvery10s) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  // Swaps the process-wide reader for a fake and keeps the old one. Only the first fake read
  // reports the battery, so OnBattery shows whether an answer is the cached one or a new one.
  const std::function<power::Status()> saved = std::exchange(power::Read, [reads] {
    power::Status st;
    st.Known = true;
    st.OnBattery = reads->fetch_add(1) == 0;
    return st;
  });
  // Puts the real reader back on any way out of the test, a failed assertion included. It is
  // declared before the peer, so the peer is destroyed first and cannot meet the reader while it
  // is being changed back.
  struct back {
    const std::function<power::Status()>& was;
    ~back() { power::Read = was; }
  } restore{saved};
  testing::Peer pc(kAlice, "Alice");
  Karaoke& k = pc.app->karaoke();
  EXPECT_TRUE(k.powerNow().OnBattery);
  pc.after(10000);
  EXPECT_TRUE(k.powerNow().OnBattery) << "10 s old: still fresh";
  EXPECT_EQ(reads->load(), 1);
  // At exactly 10000 ms the cached facts still count; one millisecond more brings the second read.
  pc.after(1);
  EXPECT_FALSE(k.powerNow().OnBattery);
  EXPECT_EQ(reads->load(), 2);
}

TEST(VoiceLevels, ThePartsOfTheDelayAndWhoSetsIt) {
  struct Case {
    int64_t need, party;
    bool counted, sets;
  };
  // A need of 75 sets a party delay of 90 but not one of 100, and a PC that is not counted sets
  // nothing. At the ends, a need of 0 can still set a delay of 30 but not a delay of 0, and a need
  // of 500 sets 400 although it asks for more.
  for (const Case& c : {Case{75, 90, true, true}, Case{75, 100, true, false},
                        Case{75, 90, false, false}, Case{0, 30, true, true},
                        Case{0, 0, true, false}, Case{500, 400, true, true}}) {
    EXPECT_EQ(setsPartyDelay(c.need, c.party, c.counted), c.sets) << c.need << " " << c.party;
  }

  // The power keys from the kernel's list of supplies: on battery, no saver, no Wi-Fi mode.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("psu-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "AC");
  std::filesystem::create_directories(root / "BAT0");
  std::ofstream(root / "AC" / "type") << "Mains\n";
  std::ofstream(root / "AC" / "online") << "0\n";
  std::ofstream(root / "BAT0" / "type") << "Battery\n";
  std::ofstream(root / "BAT0" / "present") << "1\n";
  const std::string saved = power::sysPowerSupply;
  // The path is process-wide, so it is changed for this one read and put back before any check can
  // fail.
  power::sysPowerSupply = root.string();
  const power::Status p = power::Read();
  power::sysPowerSupply = saved;
  std::filesystem::remove_all(root);

  voice::ListenerStats s;
  s.DelayMs = 120;
  s.NeedMs = 75;
  s.PartyDelayMs = 90;
  // 8 blocks are enough to describe how the voice arrives. With 7, further down, bursty, floor and
  // spread are left out.
  s.Shape.Blocks = 8;
  s.Shape.InBursts = true;
  voiceout::RendererStats r;
  r.TargetMs = 12.375;
  r.PipelineMs = 20.04;
  const Object m = voicePartsOf(s, true, &r, p);
  EXPECT_TRUE(wire::OptBool(&m, "sets", false));
  EXPECT_TRUE(wire::OptBool(&m, "bursty", false));
  // Buffer and device times are rounded to one decimal: 12.375 becomes 12.4 and 20.04 becomes
  // 20.0.
  EXPECT_EQ(wire::OptFloat(&m, "buffer", -1), 12.4);
  EXPECT_EQ(wire::OptFloat(&m, "device", -1), 20.0);
  EXPECT_TRUE(wire::OptBool(&m, "battery", false));
  // The default of true makes this prove that the key is present and false. The Wi-Fi mode, which
  // is not known here, is left out instead of being sent as false.
  EXPECT_FALSE(wire::OptBool(&m, "saver", true));
  EXPECT_FALSE(m.contains("wifiSave"));

  s.Shape.Blocks = 7;
  // Without a renderer there is no buffer or device time, and a power status that is not known
  // gives no battery or saver key. The margin of 10 is sent in both cases.
  const Object bare = voicePartsOf(s, false, nullptr, power::Status{});
  for (const char* key : {"bursty", "floor", "spread", "buffer", "device", "battery", "saver"})
    EXPECT_FALSE(bare.contains(key)) << key;
  EXPECT_EQ(wire::OptInt(&bare, "margin", 0), 10);
}

}  // namespace singer_test
}  // namespace palimbrosa::app::playtest
