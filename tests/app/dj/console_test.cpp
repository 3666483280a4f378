// The DJ console's native side: what each page message does to the party, what the page hears
// back and what the log says of it, on a hosting PC and on a member holding the deck, and the
// watch that tells the page when the deck changed hands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/settings.h"
#include "app/dj/dj.h"
#include "console_fixture.h"
#include "phone.h"
#include "play_fixture.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace console_test {

using djtest::ConsolePc;
using testing::eventually;
using wire::Object;

// The console's messages to the page, in this order when several came.
const std::vector<std::string> kAnswers = {"djc", "djcHead", "djcLive", "djcNo"};

// How many of each of the console's messages the page has heard.
using Heard = std::map<std::string, size_t>;

// Makes an entry for each name in kAnswers, zero included, so answersSince can look a name up with
// at() and never meet a missing key.
Heard heardNow(const testing::PageLog& page) {
  Heard h;
  for (const std::string& name : kAnswers) h[name] = page.count(name);
  return h;
}

// The count taken earlier serves as the index of the first new message, which needs a page log
// that only grows. The result is grouped by message name in the order of kAnswers, not by arrival:
// a djc heard after a djcNo still comes first, and the expected lists must be written that way.
std::vector<Object> answersSince(const testing::PageLog& page, const Heard& before) {
  std::vector<Object> out;
  for (const std::string& name : kAnswers) {
    const std::vector<Object> all = page.named(name);
    for (size_t i = before.at(name); i < all.size(); i++) out.push_back(all[i]);
  }
  return out;
}

// Whether text is pattern, each "*" in the pattern standing for any run of characters.
bool matches(const std::string& text, const std::string& pattern) {
  // Splits at the first "*" only; the recursion below deals with any later ones. With the pattern
  // "in * ms" and the text "in 4990 ms", the head is "in ", the rest is " ms", and the rest first
  // fits at index 7.
  const size_t star = pattern.find('*');
  if (star == std::string::npos) return text == pattern;
  const std::string head = pattern.substr(0, star);
  // compare() on a text shorter than the head compares what is there and reports a difference, so
  // a short text fails here without a length check of its own.
  if (text.compare(0, head.size(), head) != 0) return false;
  const std::string rest = pattern.substr(star + 1);
  // The bound includes text.size(), so the star may swallow everything and leave an empty
  // remainder. "a*" against "abc" matches only there, since the empty rest equals nothing but the
  // empty text.
  for (size_t at = head.size(); at <= text.size(); at++)
    if (matches(text.substr(at), rest)) return true;
  return false;
}

// The whole djc message expected on a hosting PC. Since tests compare complete objects, a field
// added to the real message must be added here too. "deck" follows from the reason: it is false
// only when why is "deck", that is, when the deck is held elsewhere.
Object consoleWord(bool open, const std::string& why) {
  return {{"m", "djc"},   {"open", open},    {"host", true},   {"deck", why != "deck"},
          {"inParty", true}, {"floor", ""}, {"why", why},    {"midiOn", false},
          {"midi", false}};
}

// One page message on a hosting PC that holds the deck: the console's answers the page hears,
// the HUMAN lines written, and what became of the party.
TEST(DjConsolePage, EachMessageAnswersAndSaysWhatItDid) {
  // One row of the table. The message and the answers are functions rather than values because
  // some of them depend on the running fixture: an expected answer may hold the Seq or Qid that
  // exists only once the message was handled.
  struct pageCase {
    const char* name;
    std::function<void(ConsolePc&)> before;  // none: nothing first
    std::function<Object(ConsolePc&)> message;
    std::function<std::vector<Object>(ConsolePc&)> answers;  // read after the message
    std::vector<std::string> human;                          // the new HUMAN lines, "*" any run
    std::function<void(ConsolePc&, const wire::PlaybackState& was)> party;  // none: no check
  };
  // Takes a wire::Value rather than an integer, so the same helper can send the text "x" where a
  // number belongs.
  const auto seek = [](wire::Value ms) {
    return [ms](ConsolePc&) { return Object{{"m", "djcSeek"}, {"ms", ms}}; };
  };
  const auto none = [](ConsolePc&) { return std::vector<Object>{}; };
  // An equal Seq is taken to mean that no new playback state was issued, which covers song,
  // position and play state in one comparison.
  const auto untouched = [](ConsolePc& c, const wire::PlaybackState& was) {
    EXPECT_EQ(c.state().Seq, was.Seq);
  };
  const auto open = [](ConsolePc& c) { c.say({{"m", "djcOpen"}, {"on", true}}); };
  const auto playSong = [](ConsolePc& c) { c.playSong(); };
  // Waits until the host itself reports the floor as taken; a handover sent earlier could be
  // judged on a free floor. A failed ASSERT here leaves only this lambda, not the test that called
  // it.
  const auto speech = [](ConsolePc& c) {
    c.say({{"m", "karaokeCmd"}, {"cmd", Object{{"speech", true}}}});
    ASSERT_TRUE(eventually([&] { return c.host()->MixFloorWhy() == "speech"; }));
  };
  // Builds the expected answer when it is called, after the handover, so "seq" is that of the
  // state the handover produced. c.at is compared here with the answer's moment and in
  // songOnAirFrom with the party's anchor, which ties page and party to the same instant.
  const auto tookLive = [](const std::string& deck, int64_t posMs) {
    // Captured by value: deck is a reference parameter and the returned function runs long after
    // tookLive has ended.
    return [deck, posMs](ConsolePc& c) {
      return std::vector<Object>{{{"m", "djcLive"},
                                  {"deck", deck},
                                  {"fileId", "song"},
                                  {"seq", c.state().Seq},
                                  {"posMs", posMs},
                                  {"at", c.at}}};
    };
  };
  // The party side of an accepted handover: the right file, the position asked for and the anchor
  // at c.at. A position before the start must arrive as 0, as the case with posMs -5 shows.
  const auto songOnAirFrom = [](int64_t posMs) {
    return [posMs](ConsolePc& c, const wire::PlaybackState&) {
      const wire::PlaybackState st = c.state();
      EXPECT_EQ(st.FileId, "song");
      EXPECT_EQ(st.PosMs, posMs);
      EXPECT_EQ(st.AnchorMs, c.at);
    };
  };
  // Each row runs on a ConsolePc of its own, so rows may be added or reordered freely. An empty
  // human list is a check too: it demands that the message writes no HUMAN line.
  const std::vector<pageCase> cases = {
      {"a seek to the last ms the party takes", playSong, seek(21600000), none, {},
       [](ConsolePc& c, const wire::PlaybackState&) {
         // 21600000 ms is six hours (6 × 3600 × 1000) and still accepted; the next row sends one
         // more and expects no change. Polled, so the seek may reach the state a little after the
         // message was handled.
         EXPECT_TRUE(eventually([&] { return c.state().PosMs == 21600000; }));
       }},
      {"a seek one ms further", playSong, seek(21600001), none, {}, untouched},
      {"a seek before the start", playSong, seek(-1), none, {}, untouched},
      {"a seek to no number", playSong, seek("x"), none, {}, untouched},
      {"play with a word that is no bool",
       playSong,
       [](ConsolePc&) { return Object{{"m", "djcPlay"}, {"on", "yes"}}; },
       none,
       {},
       [](ConsolePc& c, const wire::PlaybackState&) {
         // A word that is no bool is not dropped: it ends like "on": false, with the song paused.
         EXPECT_TRUE(eventually([&] { return !c.state().Playing; }));
       }},
      {"opening the console",
       nullptr,
       [](ConsolePc&) { return Object{{"m", "djcOpen"}, {"on", true}}; },
       [](ConsolePc&) { return std::vector<Object>{consoleWord(true, "")}; },
       {"🎛 the DJ console opened on this PC — it drives the party: the live deck is the party's "
        "song"},
       nullptr},
      {"opening an open console",
       open,
       [](ConsolePc&) { return Object{{"m", "djcOpen"}, {"on", true}}; },
       [](ConsolePc&) { return std::vector<Object>{consoleWord(true, "")}; },
       {},
       nullptr},
      {"closing a closed console",
       nullptr,
       [](ConsolePc&) { return Object{{"m", "djcOpen"}, {"on", false}}; },
       [](ConsolePc&) { return std::vector<Object>{consoleWord(false, "")}; },
       {},
       nullptr},
      {"a handover from before the start",
       nullptr,
       [](ConsolePc& c) { return c.handover("B", "song", 5000, {{"posMs", -5}}); },
       tookLive("B", 0),
       {"🎛 the handover: deck B takes the party — Ann – Song from 0:00 in * ms; the PCs cut on "
        "the moment as the phones do"},
       songOnAirFrom(0)},
      {"a forced handover with a blend",
       nullptr,
       [](ConsolePc& c) {
         // 65400 ms is 65.4 s, which the log gives as 1:05, whole seconds only. The page's answer
         // and the party's state keep the full 65400.
         return c.handover("B", "song", 2000,
                           {{"posMs", 65400}, {"force", true}, {"style", "fade"}, {"beats", 8}});
       },
       tookLive("B", 65400),
       {"🎛 the handover: deck B takes the party — Ann – Song from 1:05 in * ms; the PCs blend "
        "(fade over 8 beats), the phones cut on the moment — forced: a phone still copying it "
        "starts when it has it"},
       songOnAirFrom(65400)},
      {"a handover with no moment",
       nullptr,
       [](ConsolePc&) { return Object{{"m", "djcLive"}, {"deck", "B"}, {"fileId", "song"}}; },
       [](ConsolePc&) {
         // The message has no "atHost", the field that names the moment. That is answered as a
         // late handover, not as a malformed one, and the log gives the least lead accepted, 1050
         // ms.
         return std::vector<Object>{{{"m", "djcNo"}, {"what", "live"}, {"why", "late"}}};
       },
       {"🎛 the handover to deck B refused: its moment left the phones less than 1050 ms"},
       untouched},
      {"a handover while the phones copy a 3 MB file",
       nullptr,
       [](ConsolePc& c) { return c.handover("A", "big", 2000); },
       [](ConsolePc&) {
         // Here the wait is the full 6000 ms, said as 6.0 s in the log. The load of the same file
         // further down allows for a few milliseconds already gone.
         return std::vector<Object>{
             {{"m", "djcNo"}, {"what", "live"}, {"why", "wait"}, {"inMs", 6000}}};
       },
       {"🎛 the handover to deck A refused: the phones may still be copying it (6.0 s more)"},
       untouched},
      {"a handover while a speech has the floor",
       speech,
       [](ConsolePc& c) { return c.handover("A", "song", 5000); },
       [](ConsolePc&) {
         // This refusal carries one field more than the others, naming what holds the floor.
         return std::vector<Object>{
             {{"m", "djcNo"}, {"what", "live"}, {"why", "floor"}, {"floor", "speech"}}};
       },
       {"🎛 the handover to deck A refused: a speech has the floor"},
       untouched},
      {"a crate track whose file is gone, loaded",
       nullptr,
       [](ConsolePc&) { return Object{{"m", "djcLoad"}, {"deck", "B"}, {"fileId", "gone"}}; },
       [](ConsolePc&) {
         // The refusal must come before the queue is touched: no item for the missing file may be
         // left as the party's next song.
         return std::vector<Object>{{{"m", "djcNo"}, {"what", "load"}, {"why", "file"}}};
       },
       {},
       [](ConsolePc& c, const wire::PlaybackState&) { EXPECT_TRUE(c.host()->Queue().empty()); }},
      {"a crate track whose file is gone, handed over",
       nullptr,
       [](ConsolePc& c) { return c.handover("B", "gone", 5000); },
       [](ConsolePc&) {
         // Unlike the late, wait and floor refusals, a missing file writes no HUMAN line, so the
         // list below stays empty.
         return std::vector<Object>{{{"m", "djcNo"}, {"what", "live"}, {"why", "file"}}};
       },
       {},
       untouched},
      {"a 3 MB file loaded",
       nullptr,
       [](ConsolePc&) { return Object{{"m", "djcLoad"}, {"deck", "a"}, {"fileId", "big"}}; },
       [](ConsolePc& c) {
         // The queue item's Qid is known only once the load has run, so the expected answer takes
         // it from the host's queue.
         const std::vector<wire::QueueItem> q = c.host()->Queue();
         const std::vector<Object> heard = c.pc.page->named("djcHead");
         // The head was renewed a moment before the host measured what is left of its copy.
         const int64_t inMs = heard.empty() ? 0 : wire::OptInt64(&heard.back(), "inMs", 0);
         // The time left depends on how fast the test runs, so the heard value is put into the
         // expected answer within limits. 5980 is expected back as 5980; 6100 would be cut to 6000
         // below and fail the comparison; a head never heard gives 0 and fails here.
         EXPECT_GT(inMs, 5900);
         // The message named the deck "a", yet the answer says "A": the deck letter is accepted in
         // either case and told in capitals.
         return std::vector<Object>{{{"m", "djcHead"},
                                     {"deck", "A"},
                                     {"fileId", "big"},
                                     {"qid", q.empty() ? "" : q.front().Qid},
                                     {"inMs", std::min<int64_t>(inMs, 6000)}}};
       },
       {"🎛 deck A: Ben – Big is the party's next song (the phones copy it: ready to hand over "
        "in 6.0 s)"},
       [](ConsolePc& c, const wire::PlaybackState&) {
         // An ASSERT, because front() on an empty queue is undefined.
         ASSERT_EQ(c.host()->Queue().size(), 1u);
         EXPECT_EQ(c.host()->Queue().front().FileId, "big");
       }},
      {"the song on air loaded",
       playSong,
       [](ConsolePc&) { return Object{{"m", "djcLoad"}, {"deck", "B"}, {"fileId", "song"}}; },
       [](ConsolePc&) {
         // The song already playing is refused as the next one with the reason "live", and the
         // playback state keeps its Seq.
         return std::vector<Object>{{{"m", "djcNo"}, {"what", "load"}, {"why", "live"}}};
       },
       {},
       untouched},
  };
  for (const pageCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConsolePc c;
    if (tc.before) tc.before(c);
    // The state and both counts are taken after tc.before, so whatever the preparation caused is
    // left out. In "opening an open console" the first opening writes its HUMAN line before this
    // point, and the second must add none.
    const wire::PlaybackState was = c.state();
    const Heard heard = heardNow(*c.pc.page);
    const size_t humans = c.pc.notes("HUMAN").size();
    c.say(tc.message(c));
    EXPECT_EQ(answersSince(*c.pc.page, heard), tc.answers(c));
    const std::vector<std::string> all = c.pc.notes("HUMAN");
    // Only the lines past the earlier count are new ones; like answersSince, this relies on notes
    // being appended and kept.
    const std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(humans),
                                         all.end());
    // Must stop the test on a mismatch, since the loop below uses the index of fresh for tc.human
    // as well. The last new line is printed to show what was unexpected.
    ASSERT_EQ(fresh.size(), tc.human.size()) << (fresh.empty() ? "" : fresh.back());
    for (size_t i = 0; i < fresh.size(); i++)
      EXPECT_TRUE(matches(fresh[i], tc.human[i])) << fresh[i];
    if (tc.party) tc.party(c, was);
  }
}

// A page reload takes an open console with it: closed, said once, the planner asked to look.
TEST(DjConsolePage, APageReloadClosesAnOpenConsole) {
  ConsolePc c;
  c.say({{"m", "djcOpen"}, {"on", true}});
  ASSERT_TRUE(c.dj().djcIsOpen());
  // Atomic so that the hook may count from whichever thread gives the kick. It is declared before
  // kickSeen and therefore outlives the guard that holds the hook referring to it.
  std::atomic<int> kicks{0};
  const testing::Restore<std::function<void(int64_t, const std::string&)>> kickSeen{
      djKickSeen, [&](int64_t ms, const std::string& why) {
        // Counts only the kick with this delay and reason; a kick given for something else does
        // not disturb the total.
        if (ms == 150 && why == "the DJ console") kicks++;
      }};
  c.pc.app->onPageReady();
  EXPECT_FALSE(c.dj().djcIsOpen());
  EXPECT_TRUE(c.logged("HUMAN", "🎛 the page reloaded — the DJ console closed with it"));
  EXPECT_EQ(kicks.load(), 1);
  // A closed console reloaded again says nothing more.
  c.pc.app->onPageReady();
  EXPECT_EQ(c.pc.notesStarting("HUMAN", "🎛 the page reloaded").size(), 1u);
  EXPECT_EQ(kicks.load(), 1);
}

// The saved MIDI switch and learnt map reach the page, the map only when the console is said
// in full and only when it reads as JSON; the MIDI inputs follow the console's opening and closing
// and the App's stop.
TEST(DjConsolePage, TheSavedMidiSwitchAndMapReachThePage) {
  // Each row pairs the stored text with the map the page should get; nullopt means that the
  // message has no midiMap field at all, not an empty one.
  const std::pair<const char*, std::optional<wire::Value>> maps[] = {
      {R"({"A.play":[144,36]})", Object{{"A.play", wire::List{144, 36}}}},
      {"{not json", std::nullopt},
  };
  for (const auto& [text, map] : maps) {
    SCOPED_TRACE(text);
    ConsolePc c;
    c.midi->failList(std::nullopt);
    c.midi->plug({"Pads"});
    // Saved before the console opens, because the opening message and the opening of the inputs
    // both depend on these settings. The init-capture gives the lambda a reference of its own,
    // since C++17 does not let a lambda capture a structured binding directly.
    c.pc.settings->Set([&, &text = text](SettingsFields& f) {
      f.DjcMidiOn = true;
      f.DjcMidi = text;
    });
    c.say({{"m", "djcOpen"}, {"on", true}});
    // The complete object is compared, so for the text that is no JSON a midiMap sent anyway would
    // fail the test.
    Object full = consoleWord(true, "");
    full["midiOn"] = true;
    full["midi"] = true;
    if (map) full["midiMap"] = *map;
    EXPECT_EQ(c.pc.page->named("djc").back(), full);
    EXPECT_TRUE(c.logged("HUMAN", "🎹 MIDI on: 1 of 1 input open: Pads"));
    c.say({{"m", "djcOpen"}, {"on", false}});
    c.say({{"m", "djcOpen"}, {"on", true}});
    // The second opening must have happened before Stop(), or there would be no open input for the
    // stop to close and the counts below would fall one short.
    ASSERT_TRUE(eventually([&] { return c.midi->opens() == 2; }));
    c.pc.app->Stop();
    // Both ways of ending are checked by their reason: first the console closing, then the app
    // stopping while the console is open. Two openings must be matched by two closings.
    EXPECT_EQ(c.pc.notesStarting("HUMAN", "🎹 MIDI off"),
              (std::vector<std::string>{"🎹 MIDI off (the console closed)",
                                        "🎹 MIDI off (the app closing)"}));
    EXPECT_EQ(c.midi->closes(), 2);
  }
}

// A member: the live deck's transport goes to the host as command lines once it holds the deck;
// the next song and the handover stay the host's.
TEST(DjConsolePage, AMemberDrivesOnlyTheLiveDeck) {
  playtest::Joined j;
  // Sends one page message to alice's app and returns only what her page heard because of it, so
  // each step below stands apart from the ones before.
  const auto heard = [&](const Object& m) {
    const Heard before = heardNow(*j.alice.page);
    j.alice.app->HandleMessage(wire::Encode(m));
    return answersSince(*j.alice.page, before);
  };
  // Without the deck a member's play is refused with "deck"; once she holds it, the refusals that
  // remain say "member".
  EXPECT_EQ(heard({{"m", "djcPlay"}, {"on", true}}),
            (std::vector<Object>{{{"m", "djcNo"}, {"what", "play"}, {"why", "deck"}}}));

  j.bob.write({{"type", "set_dj"}, {"djId", j.alice.me}});
  // The host's word reaches alice over the connection, so her console is asked again and again
  // until it reports the deck as hers. Going on earlier would bring back the "deck" refusal.
  ASSERT_TRUE(eventually([&] {
    const std::vector<Object> said = heard({{"m", "djc?"}});
    return !said.empty() && wire::OptBool(&said.back(), "deck", false);
  }));
  EXPECT_EQ(heard({{"m", "djcLoad"}, {"deck", "B"}, {"fileId", "song"}}),
            (std::vector<Object>{{{"m", "djcNo"}, {"what", "load"}, {"why", "member"}}}));
  EXPECT_EQ(heard({{"m", "djcLive"}, {"deck", "B"}, {"fileId", "song"}, {"atHost", 1}}),
            (std::vector<Object>{{{"m", "djcNo"}, {"what", "live"}, {"why", "member"}}}));
  // An accepted command gives the page no answer at all; the proof that it worked is the line bob
  // receives next.
  EXPECT_EQ(heard({{"m", "djcPlay"}, {"on", true}}), std::vector<Object>{});
  EXPECT_EQ(j.bob.next("cmd_play"), (Object{{"type", "cmd_play"}}));
  heard({{"m", "djcPlay"}, {"on", false}});
  EXPECT_EQ(j.bob.next("cmd_pause"), (Object{{"type", "cmd_pause"}}));
  heard({{"m", "djcSeek"}, {"ms", 5000}});
  // The page's "ms" goes out to the host as "posMs".
  EXPECT_EQ(j.bob.next("cmd_seek"), (Object{{"type", "cmd_seek"}, {"posMs", 5000}}));
  const Object said = heard({{"m", "djc?"}}).back();
  // The fallbacks "?" and true differ from the wanted values, so a field missing from the message
  // fails the check.
  EXPECT_EQ(wire::OptString(&said, "why", "?"), "member");
  EXPECT_FALSE(wire::OptBool(&said, "host", true));
  heard({{"m", "djcOpen"}, {"on", true}});
  EXPECT_EQ(j.alice.notesStarting("HUMAN", "🎛 the DJ console opened"),
            std::vector<std::string>{
                "🎛 the DJ console opened on this PC — this PC holds the deck as a member: the "
                "live deck's play, seek and effects reach the party; the next song and the "
                "handover are the host's"});
}

// While the console is open the watch tells the page of the deck's move within one tick, once,
// and says nothing while nothing changes.
TEST(DjConsoleWatch, TellsOfTheDeckPassedToAPhoneOnce) {
  ConsolePc c;
  testing::Phone ann(c.port, "ph-aaaaaaaaaaaa", "Ann");
  // The deck is handed over by the phone's id, so the test waits until the app knows this phone by
  // name.
  ASSERT_TRUE(eventually([&] { return c.pc.app->memberName(ann.id) == "Ann"; }));
  c.say({{"m", "djcOpen"}, {"on", true}});
  // Each round moves the app's clock by one tick of 500 ms, then sleeps 60 real milliseconds,
  // because a thread waiting on that clock still needs real time to wake and act.
  const auto ticks = [&](int n) {
    for (int i = 0; i < n; i++) {
      c.pc.clock.Advance(500);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
  };
  const size_t opened = c.pc.page->count("djc");
  ticks(4);
  EXPECT_EQ(c.pc.page->count("djc"), opened);

  ASSERT_TRUE(c.host()->HostHandDeck(ann.id));
  // A single tick: the news must come within it. The four further ticks after the check would show
  // a repeated message.
  c.pc.clock.Advance(500);
  ASSERT_TRUE(eventually([&] { return c.pc.page->count("djc") == opened + 1; }));
  EXPECT_EQ(c.pc.page->named("djc").back(), consoleWord(true, "deck"));
  ticks(4);
  EXPECT_EQ(c.pc.page->count("djc"), opened + 1);

  // Closed, the console's watch is gone: the deck coming home is not told.
  c.say({{"m", "djcOpen"}, {"on", false}});
  // Counted after the closing, since closing is itself answered with a djc message.
  const size_t closed = c.pc.page->count("djc");
  ASSERT_TRUE(c.host()->HostHandDeck(c.pc.me));
  ticks(3);
  EXPECT_EQ(c.pc.page->count("djc"), closed);
}

}  // namespace console_test
}  // namespace palimbrosa::app
