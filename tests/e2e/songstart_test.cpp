// A song's start story between whole programs: a host and a member, each in its own network
// namespace with its own headless page host on its own speaker, play a film. The member's stage
// frame tells its start story, which must reach the host's log under the member's name; a phone
// that started late says so, and the host must lead the next song by what that report asks for.
// Then the member's main page reloads its stage frame: the fresh frame must press its first
// primed start early by the lead the last frame learned. Time bounds are loose: the machine is
// shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "../app/phone.h"
#include "app/timing/timing.h"
#include "party_sound.h"

namespace palimbrosa::e2e {
namespace songstart_test {

// The last line of the log holding `part`, or "".
std::string lastLine(app::App& a, const std::string& part) {
  const std::vector<std::string> lines = a.recorderRef().Tail(1000);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->find(part) != std::string::npos) return *it;
  return "";
}

// The host's start stories and its lead changes, for a failure's message.
std::string storyLines(app::App& a) {
  std::string out;
  for (const std::string& l : a.recorderRef().Tail(1000))
    if (l.find("🎵") != std::string::npos) out += "  " + l + "\n";
  return out;
}

// The seq of the state the host made last.
int64_t lastSeq(SoundParty& party) {
  const wire::Object st = party.lastState();
  return wire::OptInt64(&st, "seq", -1);
}

// The member's frame's story of that song, as its page sent it to the native side.
std::optional<wire::Object> memberStory(SoundParty& party, int64_t seq, int ms) {
  std::optional<wire::Object> found;
  waitFor(
      [&] {
        for (const wire::Object& m : party.memberPage().named("songStart"))
          if (wire::OptInt64(&m, "seq", -2) == seq) found = m;
        return found.has_value();
      },
      ms);
  return found;
}

TEST(SongStartParty, TheStoryReachesTheHostWhoseNextLeadFollowsItAndAReloadedFrameKeepsItsLead) {
  SoundParty party;
  ASSERT_TRUE(party.ready()) << party.why();
  app::App& host = party.hostApp();

  ASSERT_GT(party.loadFilm(), 0) << party.why();
  ASSERT_TRUE(party.bothPlaying()) << party.why();
  const int64_t first = lastSeq(party);

  // A phone that was 600 ms late for this song says so.
  std::unique_ptr<app::testing::Phone> phone;
  ASSERT_TRUE(party.net().in(0, [&] {
    phone = std::make_unique<app::testing::Phone>(party.port(), "phone-carol", "Carol");
  }));
  ASSERT_TRUE(phone->next("welcome")) << "the phone was not welcomed";
  phone->say({{"type", "songstart"},
              {"seq", first},
              {"st", 1},
              {"ld", 4500},
              {"sl", -600},
              {"la", 600},
              {"lu", 0},
              {"hs", 0},
              {"tn", 0}});

  // The member's story reaches the host under its name.
  ASSERT_TRUE(waitFor([&] { return !lastLine(host, "🎵 Alice: song start: ").empty(); }, 30000))
      << "the host never logged the member's start story\n"
      << party.describe();
  EXPECT_TRUE(waitFor([&] { return !lastLine(host, "🎵 Carol: song start: ").empty(); }, 5000));

  // The late phone raised the next song's lead by what it asks for; the next song is led by the
  // lead the host holds when it is ordered (the member's own story may have moved it again).
  std::smatch m;
  const std::regex changed(R"(next song: (\d+) ms \(was (\d+)\))");
  std::string said;
  ASSERT_TRUE(waitFor(
      [&] { return !(said = lastLine(host, "— slowest Carol was 600 ms late")).empty(); }, 5000))
      << "the host never changed its lead after the phone's late report\n"
      << storyLines(host);
  ASSERT_TRUE(std::regex_search(said, m, changed)) << said;
  EXPECT_EQ(std::stoll(m[1]), std::max<int64_t>(std::stoll(m[2]), 4500) + 1600) << said;
  said = lastLine(host, "🎵 lead for the next song: ");
  ASSERT_TRUE(std::regex_search(said, m, changed)) << said;
  const int64_t lead = std::stoll(m[1]);
  const int64_t ordered = host.timing().hostNowMs();
  const int64_t anchor = party.loadFilm();
  ASSERT_GT(anchor, 0) << party.why();
  EXPECT_GE(anchor - ordered, lead);
  EXPECT_LE(anchor - ordered, lead + 1500) << "the host took long to make the state";
  phone.reset();

  // The frame learns a press-early lead from this start; a reloaded frame is handed it.
  const std::optional<wire::Object> story = memberStory(party, lastSeq(party), 30000);
  ASSERT_TRUE(story) << "the member's frame told no story of the second song\n"
                     << party.describe();
  const int64_t kept = wire::OptInt64(&*story, "nl", -1);
  ASSERT_GT(kept, 0) << "the member's frame learned no lead from two starts: "
                     << wire::Encode(*story);
  // Reloaded between songs, the fresh frame is handed the lead before its first song.
  ASSERT_GT(party.pause(), 0) << party.why();
  EXPECT_EQ(party.memberPage().ask("window.brox.get('stage').load(), true"), "true");
  ASSERT_TRUE(waitFor(
      [&] { return party.memberPage().ask(kStageEngine + ".startLeadMs()") ==
                   std::to_string(kept); },
      20000))
      << "the reloaded frame was not handed the lead " << kept;
  ASSERT_TRUE(WaitFrameMapped(party.memberPage())) << "the reloaded frame mapped no clock";
  // Its first press on time is early by that lead (a late start presses at once, and a
  // cold first load on a busy machine can be late: the next song is tried then).
  std::optional<wire::Object> onTime;
  for (int song = 0; song < 2 && !onTime; song++) {
    ASSERT_GT(party.loadFilm(), 0) << party.why();
    const std::optional<wire::Object> fresh = memberStory(party, lastSeq(party), 30000);
    ASSERT_TRUE(fresh) << "the reloaded frame told no story\n" << party.describe();
    if (wire::OptInt64(&*fresh, "la", 0) == 0) onTime = fresh;
  }
  ASSERT_TRUE(onTime) << "the reloaded frame started no song on time\n" << storyLines(host);
  EXPECT_EQ(wire::OptInt64(&*onTime, "lu", -1), kept) << wire::Encode(*onTime);
  std::printf("the host's start stories:\n%s", storyLines(host).c_str());
}

}  // namespace songstart_test
}  // namespace palimbrosa::e2e
