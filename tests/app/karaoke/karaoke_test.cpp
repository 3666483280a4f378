// This PC's karaoke side through the real App: as a member of a host the test plays line by line,
// as a host with phones on real loopback lines, and through the page's karaoke messages. Each
// test looks at what the person is shown (toasts, the karaoke view, notes), the log, and what
// reaches the host or the phones.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "phone.h"
#include "play_fixture.h"
#include "wire/codec.h"

namespace palimbrosa::app::playtest {
namespace karaoke_test {

using testing::Phone;
using wire::Object;

// Feeds karaoke lines and page messages into a running App and compares the toasts, views, log
// lines and outgoing commands that follow. Member tests write the host's lines through bob and
// read back what this PC sends him; Hosting tests run the party on this PC and can ask partyHost
// for its state. Most checks take a mark, the count of toasts or log lines so far, then act, and
// look only at what came after. The app works on its own threads, so a test waits for a condition
// or for drained before it reads a result.
constexpr const char* kHostPc = "pc-00000000000000bb";

// A text that does not decode fails the test with the text shown, then gives an empty object, so
// the caller can go on without reading a missing result.
Object parse(const std::string& json) {
  base::Result<Object> o = wire::Decode(json);
  EXPECT_TRUE(o.ok()) << json;
  return o.ok() ? *o : Object{};
}

// The karaoke toasts since mark, as "KEY" or "KEY name".
std::vector<std::string> toastsSince(testing::Peer& pc, size_t mark) {
  // The mark counts karToast messages alone, as page->count("karToast") gives it, so it serves
  // directly as the first index. A toast with key KAR_HAS_MIC and name B becomes "KAR_HAS_MIC B";
  // one without a name stays the bare key.
  std::vector<std::string> out;
  const std::vector<Object> all = pc.page->named("karToast");
  for (size_t i = mark; i < all.size(); i++) {
    std::string t = wire::OptString(&all[i], "key", "");
    if (std::string name = wire::OptString(&all[i], "name", ""); !name.empty()) t += " " + name;
    out.push_back(t);
  }
  return out;
}

// The mark is cut to the list's size, so one past the end gives an empty list and not an iterator
// out of range.
std::vector<std::string> since(const std::vector<std::string>& all, size_t mark) {
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
}

// The last karaoke view the page was given.
Object lastView(testing::Peer& pc) {
  std::vector<Object> views = pc.page->named("karaoke");
  // Empty before the first view, so a polling test may call this at any time.
  return views.empty() ? Object{} : views.back();
}
Object lastMe(testing::Peer& pc) {
  // The view is held in a local because OptObject gives a pointer into it; the copy is made before
  // it goes away.
  const Object v = lastView(pc);
  const Object* me = wire::OptObject(&v, "me");
  return me ? *me : Object{};
}
// A missing flag reads as false, and so does a page with no view yet. A test that expects false
// should therefore make sure a view has arrived first.
bool meSays(testing::Peer& pc, const char* key) {
  const Object me = lastMe(pc);
  return wire::OptBool(&me, key, false);
}
// How many log lines on the channel say exactly the line.
int said(const testing::Peer& pc, const std::string& channel, const std::string& line) {
  int n = 0;
  // Whole lines are compared, so a changed number or word in the log text counts as not said.
  for (const std::string& l : pc.notes(channel)) n += l == line ? 1 : 0;
  return n;
}

// A member PC (Alice) whose host is played by the test.
struct Member : Joined {
  // The host's karaoke line, once the karaoke side has taken it.
  void karaoke(const std::string& json) {
    Object line = parse(json);
    // The expected state goes through the same parse and ToJSON as the app's own, so fields left
    // out of the short test line take the same form on both sides. "type" is added afterwards, as
    // it belongs to the line and not to the state.
    const Object shown = wire::KaraokeStateFromJSON(&line).ToJSON();
    line["type"] = "karaoke";
    bob.write(line);
    // Waits for the exact state, not just for a new view. A line that leaves the shown state as it
    // was meets this at once, so give a line that changes something when its arrival matters.
    EXPECT_TRUE(eventually([&] {
      const Object v = lastView(alice);
      const Object* st = wire::OptObject(&v, "state");
      return st && *st == shown;
    })) << json;
    // The view can show the state before the rest of the work is done; draining lets toasts and
    // log lines land before the caller counts them.
    EXPECT_TRUE(drained(*alice.app));
  }
  // The host's member list, the host at that app version ("" none), and the deck with Alice.
  void hostAt(const std::string& version) {
    Object host{{"id", kHostPc}, {"name", "Bob"}, {"isHost", true}};
    // With "" the key is left out altogether, which is how a host that tells no version looks.
    if (!version.empty()) host["av"] = version;
    bob.write({{"type", "members"},
               {"list", wire::List{host, Object{{"id", kAlice}, {"name", "Alice"}}}}});
    bob.write({{"type", "set_dj"}, {"djId", kAlice}});
    // Both lines are taken in the app's own time. Waiting for the deck and for the two members
    // keeps a following page command from being judged by the old party.
    EXPECT_TRUE(eventually([&] { return alice.app->karSnap().isDeck; }));
    EXPECT_TRUE(eventually([&] { return alice.app->karSnap().memberCount == 2; }));
  }
  // Drained on return, so callers can read toasts and log lines straight away.
  void page(const std::string& json) {
    alice.app->HandleMessage(json);
    EXPECT_TRUE(drained(*alice.app));
  }
};

TEST(KaraokeOnAMember, EachChangeGivesItsToastsAndLines) {
  // "old" is the state before the change; "toasts" and "party" are what going from it to "now"
  // must add, in that order and nothing else.
  struct Case {
    const char* what;
    const char* old;
    const char* now;
    std::vector<std::string> toasts;
    std::vector<std::string> party;
  };
  const Case cases[] = {
      {"karaoke on",
       R"({"kw":2})",
       R"({"on":true,"kw":2})",
       {"KAR_ON"},
       {"🎤 karaoke ON for the party"}},
      {"the ask goes because this PC sings",
       R"({"on":true,"kw":2,"requests":[{"id":"pc-00000000000000aa","name":"Alice"}]})",
       R"({"on":true,"kw":2,"singer":"pc-00000000000000aa","singerName":"Alice"})",
       {"KAR_YOU_SING"},
       {"🎤 Alice has the mic",
        "🎤 the voice starts at -2.0 dB: 0 phone(s) and 2 laptop(s) play it (more speakers in "
        "the loop: lower, so the room does not ring)",
        "🎤 this PC is the microphone: its own music is muted while it sings"}},
      {"the ask goes because karaoke is off",
       R"({"on":true,"kw":2,"requests":[{"id":"pc-00000000000000aa","name":"Alice"}]})",
       R"({"kw":2})",
       {"KAR_OFF"},
       {"🎤 karaoke OFF for the party"}},
      {"the ask goes because this PC was denied",
       R"({"on":true,"kw":2,"requests":[{"id":"pc-00000000000000aa","name":"Alice"}]})",
       R"({"on":true,"kw":2,"denied":["pc-00000000000000aa"]})",
       {"KAR_DENIED"},
       {}},
      {"the ask goes otherwise",
       R"({"on":true,"kw":2,"requests":[{"id":"pc-00000000000000aa","name":"Alice"}]})",
       R"({"on":true,"kw":2})",
       {"KAR_DECLINED"},
       {}},
      {"karaoke and speech at once",
       R"({"kw":2})",
       R"({"on":true,"sp":1,"kw":2})",
       {"KAR_SPEECH_ON"},
       {"🎙 speech mode ON for the party — the music paused, the phones are the speaker's "
        "speakers"}},
      {"the mic from A to B",
       R"({"on":true,"kw":2,"singer":"ph-a","singerName":"A"})",
       R"({"on":true,"kw":2,"singer":"ph-b","singerName":"B"})",
       {"KAR_HAS_MIC B"},
       {"🎤 B has the mic"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Member m;
    // Applied before the marks are taken, so the toasts and lines of reaching the old state are
    // not counted.
    m.karaoke(c.old);
    const size_t toasts = m.alice.page->count("karToast");
    const size_t party = m.alice.notes("PARTY").size();
    const size_t speech = m.alice.page->count("speech");
    m.karaoke(c.now);
    EXPECT_EQ(toastsSince(m.alice, toasts), c.toasts);
    std::vector<std::string> lines = since(m.alice.notes("PARTY"), party);
    // The PARTY channel may carry other lines as well; only those that begin with the microphone
    // signs are compared.
    std::erase_if(lines,
                  [](const std::string& l) { return !l.starts_with("🎤") && !l.starts_with("🎙"); });
    EXPECT_EQ(lines, c.party);
    const Object sent = parse(c.now);
    EXPECT_EQ(lastView(m.alice).at("state").object(), wire::KaraokeStateFromJSON(&sent).ToJSON());
    const std::vector<Object> said = m.alice.page->named("speech");
    // Only the change that turns speech on sends the page a "speech" message; the other cases must
    // add none.
    if (std::string(c.what) == "karaoke and speech at once") {
      ASSERT_EQ(said.size(), speech + 1);
      EXPECT_EQ(said.back(), (Object{{"m", "speech"}, {"on", true}}));
    } else {
      EXPECT_EQ(said.size(), speech);
    }
  }
}

// A line without "kw" counts as wire 0. The flag goes up even while karaoke is off, but the
// warning waits until it is on; a line with kw 2 takes the flag down again.
TEST(KaraokeOnAMember, AHostWithoutTheVoicesGenerationIsOutdated) {
  Member m;
  const auto warned = [&] { return m.alice.notesStarting("WARN", "🎤"); };
  m.karaoke(R"({"lyrics":true})");
  EXPECT_TRUE(meSays(m.alice, "hostOutdated"));
  EXPECT_TRUE(warned().empty());
  m.karaoke(R"({"on":true})");
  EXPECT_TRUE(meSays(m.alice, "hostOutdated"));
  EXPECT_EQ(warned(),
            std::vector<std::string>{"🎤 the host speaks karaoke wire 0, this PC 2 — it can neither "
                                     "sing nor hear a singer here"});
  m.karaoke(R"({"on":true,"kw":2})");
  EXPECT_FALSE(meSays(m.alice, "hostOutdated"));
}

TEST(KaraokeOnAMember, ARecordOutsideAPartyChangesNothing) {
  testing::Peer pc(kAlice, "Alice");
  pc.app->Start();
  wire::KaraokeState st;
  st.On = true;
  st.SingerId = "ph-x";
  pc.app->OnKaraoke(st);
  // The checks below expect nothing to have happened, which would prove little if the record were
  // still waiting to be handled.
  ASSERT_TRUE(drained(*pc.app));
  EXPECT_FALSE(pc.app->karSinging());
  EXPECT_EQ(pc.page->count("karaoke"), 0u);
  EXPECT_EQ(pc.page->count("karToast"), 0u);
  pc.app->Stop();
}

TEST(SpeechCountIn, ShownOnThePartyClockWhenItIsACountIn) {
  Hosting pc;
  struct Case {
    int64_t left;  // from now on this PC's party clock
    int64_t spIn;
    const char* channel;
    const char* line;
  };
  // A count-in 2960 ms ahead is shown as it is. One 6000 ms ahead is refused with a warning, and
  // one that ended 250 ms ago is over; both give spIn 0, so the microphone opens at once.
  const Case cases[] = {
      {2960, 2960, "PARTY", "🎙 the speech's countdown: 2960 ms"},
      {6000, 0, "WARN",
       "🎙 a speech's countdown ending 6000 ms from now — not a countdown (the clock?); the "
       "microphone opens at once"},
      {-250, 0, "PARTY", "🎙 a speech's countdown already over (250 ms ago) — the microphone opens "
                         "at once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    wire::KaraokeState st;
    st.On = st.Speech = true;
    st.Wire = 2;
    st.SingerId = "ph-x";
    st.SingerName = "X";
    st.SpeakAt = pc.clock.NowMs() + c.left;
    pc.app->OnKaraoke(st);
    ASSERT_TRUE(drained(*pc.app));
    const Object me = lastMe(pc);
    EXPECT_EQ(wire::OptInt64(&me, "spIn", -1), c.spIn);
    // spSq is the count-in's end time itself, or 0 when none is shown. The default of -1 makes a
    // missing field fail in either case.
    EXPECT_EQ(wire::OptInt64(&me, "spSq", -1), c.spIn > 0 ? st.SpeakAt : 0);
    EXPECT_EQ(pc.count(c.channel, c.line), 1);
    // Gives every case its own end time: counted from the start these are 2960, then 10000 + 6000
    // = 16000, then 20000 - 250 = 19750.
    pc.clock.Advance(10000);
  }
}

TEST(KaraokePage, SpeechOkFollowsTheHostsVersion) {
  {
    Hosting pc;
    // Any change makes the page get a view; lyrics is used here and leaves speech alone.
    pc.say(R"({"m":"karaokeCmd","cmd":{"lyrics":true}})");
    ASSERT_TRUE(eventually([&] { return pc.page->count("karaoke") > 0; }));
    EXPECT_TRUE(meSays(pc, "speechOk"));
    EXPECT_EQ(lastView(pc).at("state").object(), pc.partyHost()->KaraokeState().ToJSON());
  }
  // 6.61.2 is the lowest version that passes, and an untold version counts as too old. The state
  // line is the same in each case, so only the version decides.
  const std::pair<const char*, bool> cases[] = {{"6.61.1", false}, {"", false}, {"6.61.2", true}};
  for (const auto& [version, ok] : cases) {
    SCOPED_TRACE(version);
    Member m;
    m.hostAt(version);
    m.karaoke(R"({"kw":2,"spr":1})");
    EXPECT_EQ(meSays(m.alice, "speechOk"), ok);
  }
}

// This PC refuses by itself, from the host's version, even though the host's line carries "spr":1.
TEST(KaraokePage, ASpeechUnderAnOldHostIsNotAsked) {
  Member m;
  m.hostAt("6.61.1");
  m.karaoke(R"({"kw":2,"spr":1})");
  const size_t toasts = m.alice.page->count("karToast");
  m.page(R"({"m":"karaokeCmd","cmd":{"speech":true}})");
  EXPECT_EQ(toastsSince(m.alice, toasts), std::vector<std::string>{"KAR_SPEECH_HOST_OLD"});
  EXPECT_EQ(said(m.alice, "PARTY", "🎙 no speech asked: the party's host needs Palimbrosa 6.61.2 "
                                   "or later"),
            1);
  // Nothing went to the host: the next command it reads is the one after.
  m.page(R"({"m":"karaokeCmd","cmd":{"lyrics":true}})");
  auto cmd = m.bob.next("cmd_karaoke");
  ASSERT_TRUE(cmd);
  EXPECT_FALSE(wire::Has(&*cmd, "speech"));
}

// The command carries only the id "ph-x". The name Xena in the log comes from the request in the
// host's state, as the member list does not hold her.
TEST(KaraokePage, TheMastersYesToAnAskToSpeak) {
  Member m;
  m.hostAt("6.61.2");
  m.karaoke(R"({"kw":2,"spr":1,"requests":[{"id":"ph-x","name":"Xena","sp":1}]})");
  m.page(R"({"m":"karaokeCmd","cmd":{"speech":true,"spk":"ph-x"}})");
  EXPECT_EQ(said(m.alice, "PARTY", "🎙 the master's yes to a speech — the host is asked to begin "
                                   "it with Xena speaking"),
            1);
  auto cmd = m.bob.next("cmd_karaoke");
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(wire::OptBool(&*cmd, "speech", false));
  EXPECT_EQ(wire::OptString(&*cmd, "spk", ""), "ph-x");
}

TEST(KaraokePage, AnAskToSpeakToAHostThatFilesNoneAsksToSing) {
  Member m;
  // No "spr" in this line, unlike in the tests above: that is what turns the ask to speak into a
  // plain ask to sing.
  m.karaoke(R"({"kw":2})");
  m.page(R"({"m":"singRequest","sp":1})");
  EXPECT_EQ(said(m.alice, "PARTY", "🎙 the party's host files no ask to give a speech — this PC "
                                   "asks for the mic as that host knows it"),
            1);
  auto ask = m.bob.next("sing_request");
  ASSERT_TRUE(ask);
  // Compared whole, so an "sp" left in the ask would fail.
  EXPECT_EQ(*ask, (Object{{"type", "sing_request"}, {"kw", 2}}));
}

TEST(KaraokePage, AskingTwiceAsksOnce) {
  Hosting pc;
  pc.say(R"({"m":"singRequest"})");
  ASSERT_TRUE(eventually([&] { return pc.partyHost()->KaraokeState().HasRequest(kAlice); }));
  // The request can be filed before the first ask's work is done; draining keeps its toast in
  // front of the mark.
  ASSERT_TRUE(drained(*pc.app));
  const size_t toasts = pc.page->count("karToast");
  pc.say(R"({"m":"singRequest"})");
  EXPECT_EQ(toastsSince(pc, toasts), std::vector<std::string>{"KAR_ASKED"});
  EXPECT_EQ(pc.partyHost()->KaraokeState().Requests.size(), 1u);
}

// Records each SetMicAllowed call in order. The lock is there because the app may call from
// another thread than the one the test reads on.
class MicWindow : public testing::NullShell {
 public:
  void SetMicAllowed(bool on) override {
    std::lock_guard lock(mu);
    allowed.push_back(on);
  }
  std::mutex mu;
  std::vector<bool> allowed;
};

TEST(KaraokePage, AMicThatFailsWhileNotSinging) {
  Hosting pc;
  auto window = std::make_shared<MicWindow>();
  // The same page is attached again with the new shell, so the toast counts go on from where they
  // were.
  pc.app->Attach(pc.page, window);
  pc.settings->Set([](SettingsFields& s) { s.MicEnabled = true; });
  const size_t toasts = pc.page->count("karToast");
  pc.say(R"({"m":"micFailed","why":"the device is busy"})");
  EXPECT_EQ(pc.count("WARN", "🎤 this PC's microphone did not open: the device is busy"), 1);
  EXPECT_EQ(toastsSince(pc, toasts), std::vector<std::string>{"KAR_MIC_FAIL"});
  EXPECT_EQ(testing::noteTexts(pc).back(), "🎤 the device is busy");
  std::lock_guard lock(window->mu);
  // One call with true in the whole test and none with false: the failed microphone does not take
  // the permission back.
  EXPECT_EQ(window->allowed, std::vector<bool>{true});
}

TEST(KaraokePage, TheVoiceTrimStepsAndIsSavedOnce) {
  Hosting pc;
  // The page sends a level, not a step: -2 after a saved 3 gives -3. A level goes to the nearest
  // multiple of 3 and is held between -12 and 6, so 2 becomes 3, 1 becomes 0 and 100 becomes 6.
  const std::pair<int, int> cases[] = {{2, 3}, {-2, -3}, {1, 0}, {100, 6}, {-100, -12}, {4, 3}};
  for (const auto& [asked, trim] : cases) {
    SCOPED_TRACE(asked);
    pc.say(fmt::format(R"({{"m":"voiceTrim","db":{}}})", asked));
    // A value no trim can have, so a read that did not happen would show.
    int saved = 99;
    pc.settings->Read([&](const SettingsFields& s) { saved = s.VoiceTrimDb; });
    EXPECT_EQ(saved, trim);
    EXPECT_EQ(pc.page->named("voiceTrim").back(), (Object{{"m", "voiceTrim"}, {"db", trim}}));
  }
  // Twice, from the first case (2) and the last (4), both of which land on 3.
  EXPECT_EQ(pc.count("HUMAN", "🎤 my voice: +3 dB"), 2);
  const size_t human = pc.notes("HUMAN").size();
  const size_t told = pc.page->count("voiceTrim");
  // The trim is 3 already, so nothing is logged again, but the page still gets its answer.
  pc.say(R"({"m":"voiceTrim","db":3})");
  EXPECT_EQ(pc.notes("HUMAN").size(), human);
  EXPECT_EQ(pc.page->count("voiceTrim"), told + 1);
}

TEST(KaraokeRoad, ATurnFromTheMastersPageToTheSingersHandBack) {
  Hosting pc;
  Phone a(pc.port, "ph-ann", "Ann");
  Phone b(pc.port, "ph-ben", "Ben");
  ASSERT_TRUE(a.next("welcome"));
  ASSERT_TRUE(b.next("welcome"));
  // This PC and the two phones make three.
  ASSERT_TRUE(eventually([&] { return pc.app->karSnap().memberCount == 3; }));

  pc.say(R"({"m":"karaokeCmd","cmd":{"on":true}})");
  for (Phone* p : {&a, &b}) {
    auto line = p->next("karaoke");
    ASSERT_TRUE(line);
    EXPECT_TRUE(wire::OptBool(&*line, "on", false));
    EXPECT_EQ(wire::OptInt(&*line, "kw", 0), 2);
    EXPECT_EQ(wire::OptInt(&*line, "spr", 0), 1);
  }

  b.say({{"type", "sing_request"}, {"kw", 2}});
  // Waits for the ask to reach the master's own view, as the approval below is given from that
  // page.
  ASSERT_TRUE(eventually([&] {
    const Object v = lastView(pc);
    const Object* st = wire::OptObject(&v, "state");
    const wire::List* asks = wire::OptArray(st, "requests");
    return asks && asks->size() == 1 && wire::OptString(asks->at(0).ifObject(), "id", "") == "ph-ben";
  }));

  const size_t toasts = pc.page->count("karToast");
  pc.say(R"({"m":"karaokeCmd","cmd":{"approve":"ph-ben"}})");
  // Skips earlier karaoke lines, which do not name Ben as the singer.
  ASSERT_TRUE(b.next("karaoke", [](const Object& l) {
    return wire::OptString(&l, "singer", "") == "ph-ben";
  }));
  // Ben's phone can have the line before this PC's page has its toast.
  ASSERT_TRUE(drained(*pc.app));
  EXPECT_EQ(toastsSince(pc, toasts), std::vector<std::string>{"KAR_HAS_MIC Ben"});

  b.say({{"type", "sing_request"}, {"done", true}, {"hb", 1}});
  for (Phone* p : {&a, &b}) {
    // Ann's phone has not read the lines sent since karaoke went on, so they are skipped here. The
    // default of true keeps a line without "on" from passing as off.
    ASSERT_TRUE(p->next("karaoke", [](const Object& l) { return !wire::OptBool(&l, "on", true); }));
  }
  EXPECT_TRUE(pc.logged("PARTY", "🎤 karaoke OFF for the party"));
}

}  // namespace karaoke_test
}  // namespace palimbrosa::app::playtest
