// Position rounds between whole programs: a host and a member, each in its own network namespace
// with its own headless page host, play a film. The member's "pos" lines are read off its wire by
// tcpdump; the host's log tells the new song and its lock; the light must turn green. Then the
// member's stage frame is handed a tune its native side does not know, so its player drifts 200 ms
// from where the host expects it: the host's solve must move it and go quiet for the settling.
// Last, a scripted phone in the host's namespace speaks for the member and asks for a seek without
// the deck; the host must take neither. Time bounds are loose: the machine is shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "../app/phone.h"
#include "app/timing/timing.h"
#include "party_sound.h"

namespace palimbrosa::e2e {
namespace posrounds_test {

constexpr const char* kMemberId = "pc-00000000000000aa";

struct PosLine {
  double at = 0;  // seconds, the capture's clock
  std::string id;
  int64_t t0 = 0;
  int64_t seq = 0;
};

// The member's wire, captured from its namespace while the test runs.
class WireTap {
 public:
  WireTap(const std::string& ns, int port, const std::string& file) : file_(file) {
    pid_ = spawnWith({"ip", "netns", "exec", ns, "tcpdump", "-i", "any", "-U", "-l", "-n", "-tt",
                      "-A", "tcp dst port " + std::to_string(port)},
                     {}, file);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  ~WireTap() { endChild(pid_); }
  bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

  // Every "pos" line seen so far, with its packet's time.
  std::vector<PosLine> posLines() const {
    static const std::regex header(R"(^(\d+\.\d+) )");
    static const std::regex pos(
        R"re(\{"id":"([^"]*)","seq":(\d+),"spread":\d+,"t0":(\d+),"type":"pos"\})re");
    std::vector<PosLine> out;
    std::ifstream in(file_);
    std::string line;
    double at = 0;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, header)) at = std::stod(m[1]);
      for (auto it = std::sregex_iterator(line.begin(), line.end(), pos);
           it != std::sregex_iterator(); ++it)
        out.push_back({at, (*it)[1], std::stoll((*it)[3]), std::stoll((*it)[2])});
    }
    return out;
  }

 private:
  std::string file_;
  pid_t pid_ = -1;
};

std::vector<std::string> logOf(app::App& a) { return a.recorderRef().Tail(4000); }

// The index of the first log line holding every part, or -1.
int findLine(const std::vector<std::string>& lines, std::initializer_list<const char*> parts,
             int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); i++)
    if (std::all_of(parts.begin(), parts.end(),
                    [&](const char* p) { return lines[i].find(p) != std::string::npos; }))
      return i;
  return -1;
}

// The timing notes of both PCs and the lights they were sent, for a failure's message.
std::string story(SoundParty& party) {
  std::string out;
  for (bool host : {true, false}) {
    out += host ? "host:\n" : "member:\n";
    for (const std::string& l : logOf(host ? party.hostApp() : party.memberApp()))
      if (l.find("SYNC") != std::string::npos || l.find("DRIFT") != std::string::npos ||
          l.find("WARN") != std::string::npos)
        out += "  " + l + "\n";
    for (const wire::Object& m : party.sentTo(host, "sync")) out += "  page " + wire::Encode(m) + "\n";
  }
  return out + party.describe();
}

bool shows(SoundParty& party, bool host, int light) {
  for (const wire::Object& m : party.sentTo(host, "sync"))
    if (wire::OptInt(&m, "s", -1) == light) return true;
  return false;
}

TEST(PosRounds, MemberReportsTheHostLocksAndMovesADriftedPlayerAndAPhoneCannotSpeakForOthers) {
  SoundParty party;
  ASSERT_TRUE(party.ready()) << party.why();
  party.startTasks();
  char tmpl[] = "/tmp/palimbrosa-tap-XXXXXX";
  const std::string tapDir = mkdtemp(tmpl);
  WireTap tap(party.net().ns(1), party.port(), tapDir + "/wire.txt");
  ASSERT_TRUE(tap.running()) << "tcpdump did not start in the member's namespace";

  ASSERT_GT(party.loadFilm(), 0) << party.why();
  ASSERT_TRUE(party.bothPlaying()) << party.why();

  // The host names the new song, then sees the players lock; both lights turn green.
  app::App& host = party.hostApp();
  app::App& member = party.memberApp();
  ASSERT_TRUE(waitFor([&] { return shows(party, true, 2) && shows(party, false, 2); }, 40000))
      << story(party) << "\n" << tap.posLines().size() << " pos lines on the member's wire";
  const std::vector<std::string> hostLog = logOf(host);
  const int named = findLine(hostLog, {"SYNC", "new song: Film"});
  ASSERT_GE(named, 0) << "the host never noted the new song";
  // A solve notes the lock "after the music was due"; on a busy machine the window may close
  // before a solve comes round, and the close notes it "seen at the window's close". Either says
  // the players locked.
  const int locked = findLine(hostLog, {"SYNC", "new song: players locked in "}, named);
  EXPECT_GT(locked, named) << "the host never noted the lock after the new song";

  // The member reports every 1.5 s under its own id.
  ASSERT_TRUE(waitFor([&] { return tap.posLines().size() >= 6; }, 15000))
      << "the member sent " << tap.posLines().size() << " \"pos\" lines";
  {
    const std::vector<PosLine> lines = tap.posLines();
    std::vector<double> gaps;
    for (size_t i = 1; i < lines.size(); i++) {
      EXPECT_EQ(lines[i].id, kMemberId);
      gaps.push_back(lines[i].at - lines[i - 1].at);
    }
    std::sort(gaps.begin(), gaps.end());
    const double median = gaps[gaps.size() / 2];
    EXPECT_GT(median, 1.2);
    EXPECT_LT(median, 1.9);
  }

  // A phone in the host's namespace speaks for the member and seeks without the deck.
  std::unique_ptr<app::testing::Phone> phone;
  ASSERT_TRUE(party.net().in(0, [&] {
    phone = std::make_unique<app::testing::Phone>(party.port(), "phone-carol", "Carol");
  }));
  ASSERT_TRUE(phone->next("welcome")) << "the phone was not welcomed";
  const PosLine last = tap.posLines().back();
  const size_t statesBefore = party.sentTo(true, "state").size();
  phone->say({{"type", "cmd_seek"}, {"posMs", 60000}});
  std::atomic<bool> done{false};
  std::thread liar([&] {
    while (!done) {
      phone->say({{"type", "pos"},
                  {"id", kMemberId},
                  {"t0", last.t0 + 200},
                  {"seq", last.seq},
                  {"spread", 0}});
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // Filed under the member, a report 200 ms off would come back to the member as a move. The
  // host solves every 1.5 to 4 s; three of its solves at most are waited for.
  const size_t movesBefore = party.sentTo(false, "drift").size();
  std::optional<wire::Object> moveOfMember;
  waitFor(
      [&] {
        const std::vector<wire::Object> moves = party.sentTo(false, "drift");
        for (size_t i = movesBefore; i < moves.size(); i++)
          if (std::llabs(wire::OptInt64(&moves[i], "ms", 0)) >= 150) moveOfMember = moves[i];
        return moveOfMember.has_value();
      },
      12000);
  done = true;
  liar.join();
  EXPECT_FALSE(moveOfMember) << "the host took the phone's report for the member: "
                             << wire::Encode(*moveOfMember);
  const std::vector<wire::Object> states = party.sentTo(true, "state");
  for (size_t i = statesBefore; i < states.size(); i++) {
    const wire::Object* st = wire::OptObject(&states[i], "state");
    EXPECT_GT(std::llabs((st ? wire::OptInt64(st, "posMs", 0) : 0) - 60000), 3000)
        << "a seek without the deck moved the party: " << wire::Encode(states[i]);
  }
  phone.reset();

  // The member's frame aims 200 ms off where its native side thinks: the host must move the two
  // apart again. It moves the member, unless the listening rounds made the member the wire's
  // reference: the reference stays, and the host moves its own player after it.
  const size_t driftsBefore = party.sentTo(false, "drift").size();
  const size_t hostDriftsBefore = party.sentTo(true, "drift").size();
  int64_t quietBefore = 0;
  host.timing().withPos([&](app::posRun& p) { quietBefore = p.posQuietUntil; });
  const int64_t t0Before = tap.posLines().back().t0;
  EXPECT_EQ(party.memberPage().ask(kStageFrame + ".broxPlayer.handle({m: 'nudge', ms: 200}), true"),
            "true");
  ASSERT_TRUE(waitFor([&] { return std::llabs(tap.posLines().back().t0 - t0Before) >= 100; },
                      15000))
      << "the member's page engine did not move its playing player onto the new tune, so its "
         "wire shows no drift for the host to correct\n"
      << story(party);
  int64_t quiet = 0, span = app::kNoMs;
  bool movedHost = false;
  ASSERT_TRUE(waitFor(
      [&] {
        // The first quiet time seen is the solve's, and no solve changes the span inside it.
        if (quiet == 0) {
          host.timing().withPos([&](app::posRun& p) {
            if (p.posQuietUntil != quietBefore) quiet = p.posQuietUntil - p.lastSolveAt;
          });
          if (quiet == 0) return false;
          host.timing().withTiming([&](app::clockRun& c) { span = c.lastPosSpan; });
        }
        if (party.sentTo(false, "drift").size() > driftsBefore) return true;
        movedHost = party.sentTo(true, "drift").size() > hostDriftsBefore;
        return movedHost;
      },
      45000))
      << "no drift correction reached either player\n"
      << story(party);
  const std::vector<wire::Object> drifts = party.sentTo(movedHost, "drift");
  const int64_t moved =
      wire::OptInt64(&drifts[movedHost ? hostDriftsBefore : driftsBefore], "ms", 0);
  EXPECT_GE(std::llabs(moved), 60);
  EXPECT_LE(std::llabs(moved), 260);
  // The host settles for 4 x the span it measured + 2600 ms (3400 for a span of 200): what part
  // of the 200 ms the span shows depends on where the rounds caught the member's player. Moving
  // itself, the host settles for its own move from the moment it took it.
  EXPECT_GE(std::llabs(span), 60) << "the host measured no drift near the 200 ms given";
  EXPECT_LE(std::llabs(span), 260) << "the host measured no drift near the 200 ms given";
  if (movedHost && quiet != app::settleMs(span)) {
    EXPECT_GE(quiet, app::settleMs(moved)) << "span " << span << ", moved " << moved;
    EXPECT_LE(quiet, app::settleMs(moved) + 1000) << "span " << span << ", moved " << moved;
  } else {
    EXPECT_EQ(quiet, app::settleMs(span)) << "span " << span;
  }
  const std::vector<std::string> movedLog = logOf(movedHost ? host : member);
  const std::string said = "timeline " + std::string(moved > 0 ? "+" : "") +
                           std::to_string(moved) + " ms (span ";
  EXPECT_GE(findLine(movedLog, {"DRIFT", said.c_str()}), 0) << "no DRIFT note \"" << said << "\"";

  std::error_code ec;
  std::filesystem::remove_all(tapDir, ec);
}

}  // namespace posrounds_test
}  // namespace palimbrosa::e2e
