// The microphone switch and the page's answers of an auto-tune round: what is noted, what the
// page is told, and what goes to the party (a member's lines to a scripted host, the hosting
// PC's result to its own host's round).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/listening/miccal.h"
#include "peer.h"
#include "phone.h"
#include "volume_fixture.h"

namespace palimbrosa::app {
namespace miccal_test {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::noteTexts;
using volumetest::kMe;

constexpr const char* kBob = "pc-00000000000000bb";

// The page's messages as a sequence of their names ("micEnabled" with its switch).
class PageOrder : public Sender {
 public:
  void Send(const std::string& json) override {
    auto m = wire::Decode(json);
    if (!m.ok()) return;
    std::string name = wire::OptString(&*m, "m", "");
    if (name == "micEnabled") name += wire::OptBool(&*m, "on", false) ? " on" : " off";
    std::lock_guard lock(mu);
    names.push_back(name);
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu);
    return names;
  }
  std::mutex mu;
  std::vector<std::string> names;
};

class MicShell : public testing::NullShell {
 public:
  void SetMicAllowed(bool on) override {
    std::lock_guard lock(mu);
    allowed.push_back(on);
  }
  std::vector<bool> got() {
    std::lock_guard lock(mu);
    return allowed;
  }
  std::mutex mu;
  std::vector<bool> allowed;
};

TEST(MicSwitch, FollowsTheSwitchOnceAndSaysStopBeforeOff) {
  testing::Peer p(kMe, "Alice");
  auto shell = std::make_shared<MicShell>();
  auto page = std::make_shared<PageOrder>();
  p.app->Attach(page, shell);
  p.app->HandleMessage(R"({"m":"setMic","on":true})");
  p.app->HandleMessage(R"({"m":"setMic","on":true})");  // the same position does nothing
  p.app->HandleMessage(R"({"m":"setMic","on":false})");
  EXPECT_EQ(shell->got(), (std::vector<bool>{true, false}));
  bool stored = true;
  p.settings->Read([&](const SettingsFields& s) { stored = s.MicEnabled; });
  EXPECT_FALSE(stored);
  EXPECT_THAT(p.notes("HUMAN"), ElementsAre("🎤 this PC will listen for auto-tune rounds",
                                            "🎤 this PC will not open its microphone"));
  std::vector<std::string> seq;
  for (const std::string& m : page->got())
    if (m.rfind("mic", 0) == 0) seq.push_back(m);
  EXPECT_EQ(seq, (std::vector<std::string>{"micEnabled on", "micStop", "micEnabled off"}));
}

TEST(MicRound, TheStartNamesTheSlotsAndOnlyTheMeasurerWithItsSwitchOnListens) {
  testing::Peer p(kMe, "Alice");
  p.settings->Set([](SettingsFields& s) {
    s.MicEnabled = true;
    s.NudgeMs = 35;
  });
  const std::vector<std::string> slots = {"pc-host", kMe};
  p.app->OnCalStart(5000, 1500, kMe, slots);
  p.app->OnCalStart(9000, 1500, "pc-host", slots);
  p.app->OnCalStart(9000, 1500, kMe, {"pc-host", kBob});  // in no slot
  std::vector<wire::Object> starts = p.page->named("calStart");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(wire::Encode(starts[0]),
            R"({"m":"calStart","measurer":"pc-00000000000000aa","mic":true,"n":2,)"
            R"("names":{"pc-00000000000000aa":"Alice"},"nudge":35,"slot":1,"slotMs":1500,)"
            R"("slots":["pc-host","pc-00000000000000aa"],"t0":5000})");
  EXPECT_FALSE(wire::OptBool(&starts[1], "mic", true));
  EXPECT_EQ(wire::OptInt(&starts[2], "slot", 0), -1);
  EXPECT_FALSE(wire::OptBool(&starts[2], "mic", true));
  EXPECT_THAT(p.notes("SYNC"),
              ::testing::IsSupersetOf({"🎤 auto-tune round: 2 slots, my slot 1, measured by "
                                       "pc-00000000000000aa",
                                       "🎤 this PC is the ear — listening to the whole round",
                                       "🎤 auto-tune round: 2 slots, my slot -1, measured by "
                                       "pc-00000000000000aa"}));
  EXPECT_EQ(p.linesWith("this PC is the ear"), 1);

  p.app->OnBeep(true, 7000);
  EXPECT_EQ(wire::Encode(p.page->named("beep").back()),
            R"({"m":"beep","nudge":35,"on":true,"t0":7000})");
}

TEST(MicRound, CorrectionsAreSanitisedNotedAndSentByAMember) {
  volumetest::Welcomed m;
  ASSERT_TRUE(m.welcomed);

  m.app->HandleMessage(
      R"({"m":"calAdj","adj":{"pc-far":900,"pc-near":12,"":5},"heard":2,"n":3,"score":0.994,)"
      R"("self":0.456,"lead":240,"rate":48000,"hole":0,"report":"  first line \n\n second\n"})");
  std::optional<wire::Object> line = m.host.next("cmd_cal_adj");
  ASSERT_TRUE(line);
  EXPECT_EQ(wire::Encode(*line), R"({"adj":{"pc-near":12},"type":"cmd_cal_adj"})");
  EXPECT_THAT(noteTexts(m), Contains("🎤 Heard 2 of 3 — moving 1 device(s) into line."));
  EXPECT_THAT(m.notes("SYNC"),
              ::testing::IsSupersetOf(
                  {"🎤 this PC measured the room: heard 2 of 3, own chirp 46%, best 99% — 1 "
                   "corrections out",
                   "🎤 the ear opened 240 ms before the round, at 48000 Hz, and dropped 0 ms",
                   "🎤 first line", "🎤 second"}));

  // Where the bursts landed: numbers as they are, anything else as null; more than 12 or none
  // is not sent.
  m.app->HandleMessage(R"({"m":"calHeard","at":[0.5,"x",2],"sc":[1,null]})");
  m.app->HandleMessage(R"({"m":"calHeard","at":[1,2,3,4,5,6,7,8,9,10,11,12,13]})");
  m.app->HandleMessage(R"({"m":"calHeard","at":[7]})");
  line = m.host.next("heard");
  ASSERT_TRUE(line);
  EXPECT_EQ(wire::Encode(*line), R"({"at":[0.5,null,2],"sc":[1,null],"type":"heard"})");
  line = m.host.next("heard");
  ASSERT_TRUE(line);
  EXPECT_EQ(wire::Encode(*line), R"({"at":[7],"type":"heard"})");
}

TEST(MicRound, EmptyAnswersAndFailuresSayWhy) {
  testing::Peer p(kMe, "Alice");
  p.app->HandleMessage(R"({"m":"calAdj","adj":{},"heard":0,"n":3})");
  // Thirteen entries are dropped whole: heard something, so everybody is in step.
  std::string many;
  for (int i = 0; i < 13; i++)
    many += (i ? "," : "") + std::string("\"pc-") + std::to_string(i) + "\":20";
  p.app->HandleMessage(R"({"m":"calAdj","adj":{)" + many + R"(},"heard":2,"n":3})");
  p.app->HandleMessage(R"({"m":"calFail","error":"","heard":1,"score":0.25,"self":0.994})");
  p.app->HandleMessage(R"({"m":"calFail","error":"the microphone is busy"})");
  EXPECT_EQ(noteTexts(p),
            (std::vector<std::string>{
                "🎤 Nothing was heard — try again with the volume up a little.",
                "🎤 Heard 2 of 3 — everybody is already in step.",
                "🎤 this PC heard nothing it could measure", "🎤 the microphone is busy"}));
  EXPECT_THAT(p.notes("SYNC"),
              ::testing::IsSupersetOf({"🎤 the round finished without hearing anything (0 of 3)",
                                       "🎤 heard 2 of 3 and everybody is already in step"}));
  EXPECT_THAT(p.notes("WARN"),
              ::testing::IsSupersetOf({"🎤 auto-tune heard 1, best 25%, own chirp 99% — this PC "
                                       "heard nothing it could measure",
                                       "🎤 auto-tune heard 0, best 0%, own chirp 0% — the "
                                       "microphone is busy"}));
}

TEST(MicRound, TheHostingPCsPageStartsRoundsAndBeepsOnItsHost) {
  testing::Peer p(kMe, "Alice");
  p.settings->Set([](SettingsFields& s) { s.MicEnabled = true; });
  ASSERT_GT(p.host(false), 0);
  p.app->HandleMessage(R"({"m":"beep","on":true})");
  EXPECT_TRUE(testing::eventually([&] { return p.page->count("beep") == 1; }));
  EXPECT_TRUE(wire::OptBool(&p.page->named("beep")[0], "on", false));
  // Alone in the party: the host's refusal comes back as a warning.
  p.app->HandleMessage(R"({"m":"cal"})");
  EXPECT_TRUE(testing::eventually([&] {
    for (const std::string& n : p.notes("WARN"))
      if (n == "Auto-tune needs somebody else in the party to listen to.") return true;
    return false;
  }));
}

// The hosting PC measures its own round and its page reports that it could not: the log says
// why, and the round's end does not call this PC silent.
TEST(MicRound, TheHostingPCsOwnFailureIsWhatTheLogSays) {
  testing::Peer p(kMe, "Alice");
  p.settings->Set([](SettingsFields& s) { s.MicEnabled = true; });
  const int port = p.host(false);
  ASSERT_GT(port, 0);
  testing::Phone phone(port, "phone-b", "Bea");
  ASSERT_TRUE(phone.next("welcome"));
  ASSERT_TRUE(testing::eventually([&] { return p.lastParty().at("members").list().size() == 2u; }));
  p.app->HandleMessage(R"({"m":"cal"})");
  ASSERT_TRUE(phone.next("cal_start"));
  const std::shared_ptr<party::Host> h = p.app->karSnap().host;
  ASSERT_TRUE(h && h->isMeasurer(kMe));
  p.app->HandleMessage(R"({"m":"calFail","error":"the microphone is busy"})");
  // The round's watch runs on the host's own clock: two slots take 11 s.
  ASSERT_TRUE(testing::eventually([&] { return !h->isMeasurer(kMe); }) ||
              testing::eventually([&] { return !h->isMeasurer(kMe); }));
  EXPECT_THAT(p.notes("WARN"),
              Contains("🎤 auto-tune heard 0, best 0%, own chirp 0% — the microphone is busy"));
  EXPECT_EQ(p.linesWith("never reported back"), 0);
}

// A round is measured by the PC that asks for it: with its "listen with this PC" switch off it
// would hear nothing, and the party would wait out the round's whole watch for a result that
// never comes. The page is told why at once and no round goes to the party, hosting or not.
TEST(MicRound, APCThatCannotListenAsksForNoRound) {
  const auto toldWhy = [](testing::Peer& pc) {
    return testing::eventually([&] {
      for (const wire::Object& t : pc.page->named("toast"))
        if (pagewords::shown(t) == "Switch on “listen with this PC” first.")
          return true;
      return false;
    });
  };
  testing::Peer host(kMe, "Alice");
  const int port = host.host(false);
  ASSERT_GT(port, 0);
  testing::Phone phone(port, "phone-b", "Bea");
  ASSERT_TRUE(phone.next("welcome"));
  ASSERT_TRUE(
      testing::eventually([&] { return host.lastParty().at("members").list().size() == 2u; }));
  host.app->HandleMessage(R"({"m":"cal"})");
  EXPECT_TRUE(toldWhy(host));
  // The beep goes out after whatever the ask sent: no round was started before it.
  host.app->HandleMessage(R"({"m":"beep","on":true})");
  std::vector<std::string> types;
  while (std::optional<std::string> text = phone.anyLine()) {
    base::Result<wire::Object> line = wire::Decode(*text);
    if (!line.ok()) continue;
    types.push_back(wire::OptString(&*line, "type", ""));
    if (types.back() == "beep") break;
  }
  EXPECT_THAT(types, Contains("beep"));
  EXPECT_THAT(types, ::testing::Not(Contains("cal_start")));
  const std::shared_ptr<party::Host> h = host.app->karSnap().host;
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->isMeasurer(kMe));

  volumetest::Welcomed member;
  ASSERT_TRUE(member.welcomed);
  member.app->HandleMessage(R"({"m":"cal"})");
  EXPECT_TRUE(toldWhy(member));
}

TEST(MicRound, SanitizeAdjKeepsGuardedIdsWithinTheTunesRange) {
  auto adj = [](const std::string& json) {
    auto m = wire::Decode(json);
    return sanitizeAdj(m.ok() ? &*m : nullptr);
  };
  EXPECT_TRUE(adj("{}").empty());
  EXPECT_EQ(adj(R"({"a":-800,"b":800,"c":801,"d":"x","e":12.7})"),
            (party::MsById{{"a", -800}, {"b", 800}, {"d", 0}, {"e", 12}}));
  EXPECT_EQ(adj(R"({")" + std::string(70, 'z') + R"(":5})").begin()->first.size(), 64u);
}

}  // namespace miccal_test
}  // namespace palimbrosa::app
