// Which voice pieces this PC runs, through the real App hosting a party on the voice's own port,
// and the small readers and writers of the voice's page messages and log lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../../loopback/pulse_server.h"
#include "app/karaoke/karaoke.h"
#include "app/karaoke/karrun.h"
#include "app/karaoke/nativeout.h"
#include "app/timing/timing.h"
#include "livesync/envelope.h"
#include "phone.h"
#include "play_fixture.h"
#include "stage_fixture.h"
#include "voice/frame.h"
#include "voice/hash.h"
#include "wire/codec.h"

namespace palimbrosa::app::playtest {
namespace voicewiring_test {

using wire::Object;

TEST(VoiceWiring, TheRelayAddressOfAHostAddress) {
  EXPECT_EQ(relayAddr("10.0.0.5"), "10.0.0.5:42903");
  // An IPv6 address goes in brackets, or its own colons would run into the one before the port.
  EXPECT_EQ(relayAddr("fe80::1"), "[fe80::1]:42903");
  // No host gives no address, not a bare ":42903".
  EXPECT_EQ(relayAddr(""), "");
}

// Two ids that really share a hash are needed to pin down the tie rule, so the test finds a pair
// by trying numbered ids until a hash comes up twice. With 32-bit hashes that spread well, this
// takes tens of thousands of ids, not billions.
TEST(VoiceWiring, TheNeediestDeviceIsNamedByItsVoiceHash) {
  // Two ids of one voice hash, found by a birthday search.
  std::unordered_map<int32_t, int> seen;
  std::string first, second;
  // The map keeps the first number seen for each hash. When emplace finds the hash already there,
  // the old number and the new one make the pair, and filling first ends the loop.
  for (int i = 0; first.empty(); i++) {
    auto [it, fresh] = seen.emplace(voice::HashID("ph-" + std::to_string(i)), i);
    if (!fresh) {
      // Ordered as strings, not as numbers: "ph-10" comes before "ph-9". This is the order the tie
      // rule goes by.
      first = std::min("ph-" + std::to_string(it->second), "ph-" + std::to_string(i));
      second = std::max("ph-" + std::to_string(it->second), "ph-" + std::to_string(i));
    }
  }
  // The later of the two ids stands first in the list, so picking the first match found would name
  // Zed and fail.
  const std::vector<wire::Member> members = {
      {.Id = second, .Name = "Zed"}, {.Id = first, .Name = "Ann"}, {.Id = "pc-1", .Name = "Bo"}};
  // -1 stands for this PC and 0 for no device, so neither is looked up as a member's hash.
  EXPECT_EQ(neediestOf(members, -1), ", this PC's");
  EXPECT_EQ(neediestOf(members, 0), "");
  // A long id is cut to its first four characters, so "ph-12345" would show as "ph-1"; "pc-1" has
  // just four and stays whole.
  EXPECT_EQ(neediestOf(members, voice::HashID(first)), ", Ann's [" + first.substr(0, 4) + "]")
      << "the first in byte order of two that hash alike";
  EXPECT_EQ(neediestOf(members, voice::HashID("pc-1")), ", Bo's [pc-1]") << "a short id whole";
  EXPECT_EQ(neediestOf(members, voice::HashID("nobody")), "");
}

TEST(VoiceWiring, TheStartCountsLeaveOutThisPCAndWhoeverSteppedOut) {
  // pc-me is this PC and ph-out has stepped out. Four members remain but the two counts add up to
  // 3, so one of those four is left out as well.
  const std::vector<wire::Member> members = {
      {.Id = "pc-me"}, {.Id = "pc-2"}, {.Id = "ph-a"}, {.Id = "x"}, {.Id = "ph-out", .Out = true},
      {.Id = ""}};
  EXPECT_EQ(startCountsOf(members, "pc-me"), (std::pair<int, int>{2, 1}));
}

std::string b64(const std::vector<uint8_t>& bytes) {
  return livesync::Encode(bytes);
}

TEST(VoiceWiring, AMicrophoneBlockIsTakenByTheTable) {
  const int64_t none = voice::Sender::kNoCaptureTime;
  // Samples are 16-bit with the low byte first: 01 80 is 0x8001, which is 32769 - 65536 = -32767,
  // and ff 7f is 0x7fff = 32767.
  const std::string two = b64({0x01, 0x80, 0xff, 0x7f});  // -32767, 32767
  struct Case {
    const char* what;
    Object m;
    // False means micBlockOf returns nothing; the row's samples and stamp are then not looked at.
    bool taken;
    std::vector<int16_t> samples;
    int64_t stamp;
  };
  const std::vector<Case> cases = {
      {"no rate is 16 kHz",
       Object{{"pcm", two}, {"at", int64_t{1234}}},
       true,
       {-32767, 32767},
       1234},
      {"a fraction of a ms is cut off",
       Object{{"pcm", two}, {"at", 1234.56}, {"rate", 16000}},
       true,
       {-32767, 32767},
       1234},
      {"48 kHz is dropped", Object{{"pcm", two}, {"rate", 48000}}, false, {}, 0},
      {"null is no stamp", Object{{"pcm", two}, {"at", nullptr}}, true, {-32767, 32767}, none},
      {"0 is no stamp", Object{{"pcm", two}, {"at", 0}}, true, {-32767, 32767}, none},
      {"below 0 is no stamp", Object{{"pcm", two}, {"at", -5}}, true, {-32767, 32767}, none},
      {"an odd last byte is left", Object{{"pcm", b64({0x02, 0x00, 0x09})}}, true, {2}, none},
      {"one byte is dropped", Object{{"pcm", b64({0x02})}}, false, {}, 0},
      {"64002 bytes are dropped",
       Object{{"pcm", b64(std::vector<uint8_t>(64002, 1))}},
       false,
       {},
       0},
      {"no pcm is dropped", Object{{"at", int64_t{5}}}, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<micBlock> b = micBlockOf(c.m);
    ASSERT_EQ(b.has_value(), c.taken);
    if (!b) continue;
    EXPECT_EQ(b->samples, c.samples);
    EXPECT_EQ(b->stamp, c.stamp);
  }
  // The largest block taken: 64000 bytes are 32000 samples, two seconds at 16 kHz. One sample
  // more, the 64002 bytes in the table, is refused whole and not cut short.
  EXPECT_EQ(micBlockOf(Object{{"pcm", b64(std::vector<uint8_t>(64000, 1))}})->samples.size(),
            32000u);
}

// The stamp travels under a key that also tells what the chunk is: "st" for real voice, "cc" for a
// concealed gap, and neither when there is no voice.
TEST(VoiceWiring, AChunkForThePageCarriesItsStampOnlyWithRealVoice) {
  voice::Chunk c;
  c.Seq = 7;
  c.Samples = 2;
  c.PCM = {1, -1};
  c.Stamp = 99;
  struct Case {
    const char* what;
    bool voice;
    bool concealed;
    bool pcm;
    const char* key;  // "st", "cc" or none
  };
  for (const Case& k :
       {Case{"voice", true, false, true, "st"}, Case{"concealed", true, true, true, "cc"},
        Case{"no voice", false, false, false, nullptr}}) {
    SCOPED_TRACE(k.what);
    // The samples in c.PCM stay the same for the three rows, so the empty pcm of the last row
    // comes from the Voice flag and not from a lack of samples.
    c.Voice = k.voice;
    c.Concealed = k.concealed;
    const Object m = karChunkMessage(c);
    EXPECT_EQ(wire::OptString(&m, "pcm", "").empty(), !k.pcm);
    EXPECT_EQ(m.contains("st"), k.key && std::string(k.key) == "st");
    EXPECT_EQ(m.contains("cc"), k.key && std::string(k.key) == "cc");
    if (m.contains("st")) {
      EXPECT_EQ(wire::OptInt(&m, "st", 0), 99);
    }
    // voiceChunkMessage uses the key "stamp"; this message must not carry it.
    EXPECT_FALSE(m.contains("stamp"));
  }
}

TEST(VoiceWiring, TheBurstLineNamesTheDeviceThatBurst) {
  // Ms is told in whole seconds, so 2499 shows as 2 s.
  const voice::PartyBurst b{.NeedMs = 310, .NeedHash = 7, .Ms = 2499, .DelayMs = 120, .Count = 3};
  EXPECT_EQ(partyBurstLine(b, ", Ann's [ph-a]"),
            "🎤 a burst: a need of up to 310 ms, Ann's [ph-a] fell back within 2 s — taken as a "
            "loss on that device; the party's voice delay stays 120 ms (3 so far)");
  EXPECT_EQ(partyBurstLine(b, ""),
            "🎤 a burst: a need of up to 310 ms fell back within 2 s — taken as a loss on that "
            "device; the party's voice delay stays 120 ms (3 so far)");
}

TEST(VoiceWiring, ThePartyDelayLineSaysWhyByTheTable) {
  struct Case {
    voice::PartyDelayChange c;
    // What neediestOf returns, with its own leading comma and space. An empty string therefore
    // leaves a sentence that still reads well, as three of the rows show.
    std::string words;
    std::string line;
  };
  // One row for each reason a delay can change. Fresh has no earlier delay, so "(was ...)" and the
  // words about the next pause are left out. Repeat and Confirmed are the two kinds of raise. The
  // last row sets none of these flags and is a lowering, its dwell cut to whole seconds: 16999 ms
  // reads 16 s.
  const std::vector<Case> cases = {
      {{.DelayMs = 110,
        .NeedMs = 100,
        .Listeners = 2,
        .Local = true,
        .NeedHash = -1,
        .Fresh = true},
       ", this PC's",
       "🎤 party voice delay 110 ms — the largest need among 2 listening device(s) and this PC "
       "is 100 ms, this PC's; the voice has just started flowing: every need followed at once"},
      {{.DelayMs = 180, .WasMs = 110, .NeedMs = 170, .Listeners = 1, .Repeat = true},
       "",
       "🎤 party voice delay 180 ms (was 110) — the largest need among 1 listening device(s) is "
       "170 ms; raised at once: burst 3 in a row, each within 10 s of the last (bursts that "
       "repeat are the link); every device switches at the singer's next pause"},
      {{.DelayMs = 180, .WasMs = 110, .NeedMs = 170, .Listeners = 1, .Confirmed = true},
       "",
       "🎤 party voice delay 180 ms (was 110) — the largest need among 1 listening device(s) is "
       "170 ms; raised because a need far over the delay held 8 s (to the least of it) — the "
       "link got worse, it was not a burst; every device switches at the singer's next pause"},
      {{.DelayMs = 90, .WasMs = 180, .NeedMs = 80, .Listeners = 3, .DwellMs = 16999},
       "",
       "🎤 party voice delay 90 ms (was 180) — the largest need among 3 listening device(s) is "
       "80 ms; lowered after 16 s with room to spare; every device switches at the singer's "
       "next pause"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(partyDelayLine(k.c, k.words), k.line);
}

// ---- through the App hosting a party ----

int said(const testing::Peer& pc, const std::string& channel, const std::string& line) {
  // Compares whole lines and counts them, so a test can show that something was told exactly once,
  // not merely told.
  int n = 0;
  for (const std::string& l : pc.notes(channel))
    n += l == line ? 1 : 0;
  return n;
}

// The page gets a whole karaoke view at a time; "me" is the part of the newest one about this PC.
// With no view yet the result is an empty object, so meBool answers false and meInt -1 instead of
// failing.
Object lastMe(testing::Peer& pc) {
  const std::vector<Object> views = pc.page->named("karaoke");
  if (views.empty()) return {};
  const Object* me = wire::OptObject(&views.back(), "me");
  // me points into the local list of views, so the object is copied out before that list goes.
  return me ? *me : Object{};
}

bool meBool(testing::Peer& pc, const char* key) {
  const Object me = lastMe(pc);
  return wire::OptBool(&me, key, false);
}
int meInt(testing::Peer& pc, const char* key) {
  const Object me = lastMe(pc);
  return wire::OptInt(&me, key, -1);
}

// Whether the voice port is bound on this host.
bool voicePortTaken() {
  // Tries to bind the port itself: a bind that fails is read as taken. The socket is closed again
  // at once, so the probe does not keep the port from a relay that starts later.
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Zeroed, the address is the IPv6 wildcard, so the probe asks for the port on all interfaces and
  // not on loopback alone.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(42903);
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return taken;
}

struct Karaoking : Hosting {
  // Gives the command to the party host directly. An empty answer means it was accepted, so a
  // refused command shows here and not at some later check. The drains let this PC work off the
  // change before the test reads its state.
  void cmd(const Object& c) {
    EXPECT_EQ(partyHost()->KaraokeCommandWhy(&c), "");
    EXPECT_TRUE(eventually([&] { return app->karSnap().inParty; }));
    EXPECT_TRUE(drained(*app));
    EXPECT_TRUE(drained(*app));
  }
  // This PC's microphone opens when the stage call that gave it the mic has counted down.
  void sing() {
    cmd({{"singer", kAlice}});
    // The host's stage call comes on a task of its own.
    EXPECT_TRUE(eventually(
        [&] { return linesWith("🎤 the microphone opens when the countdown ends, in ") > 0; }));
    // The clock moves in steps of one second with a drain after each, so a task that falls due in
    // one step can run, and set its next one, before the time goes on. A single jump of 15 s would
    // not give it that chance.
    for (int s = 0; s < 15; s++) {  // the countdown may be carried on: at most 8 s more
      after(1000);
      EXPECT_TRUE(drained(*app));
    }
  }
};

// One whole turn at the host: karaoke on opens the relay but no microphone, the mic given to this
// PC makes a sender, and karaoke off takes both away. The port and the page's messages are looked
// at after each step.
TEST(VoiceWiring, TheHostRunsTheRelayAndSingsThroughIt) {
  Karaoking pc;
  pc.cmd({{"on", true}});
  EXPECT_TRUE(voicePortTaken()) << "the relay listens on the voice port with the mic free";
  EXPECT_FALSE(meBool(pc, "micOn"));
  EXPECT_FALSE(meBool(pc, "listening"));
  EXPECT_EQ(pc.page->count("voiceMic"), 0u);

  pc.sing();
  // The sender is made off the karaoke queue: its "voiceMic" may follow the drained queue.
  ASSERT_TRUE(eventually([&] { return pc.page->count("voiceMic") == 1; }));
  const std::vector<Object> mic = pc.page->named("voiceMic");
  EXPECT_TRUE(wire::OptBool(&mic[0], "on", false));
  EXPECT_TRUE(meBool(pc, "micOn"));
  EXPECT_EQ(said(pc, "PARTY",
                 "🎤 this PC is the microphone: its own music is muted while it sings (NOT "
                 "muted: nobody else is here to be the speaker)"),
            1);

  pc.cmd({{"on", false}});
  EXPECT_FALSE(voicePortTaken()) << "karaoke off: the relay is gone";
  ASSERT_TRUE(eventually([&] { return pc.page->count("voiceMic") >= 2; }));
  // The default is true, so a message that lacks "on" fails here just as one that still says on.
  EXPECT_FALSE(wire::OptBool(&pc.page->named("voiceMic").back(), "on", true));
  EXPECT_FALSE(meBool(pc, "micOn"));
}

TEST(VoiceWiring, AHostWhosePortIsTakenCannotSing) {
  // The test takes the port before the App exists, on the same kind of wildcard address that
  // voicePortTaken probes, so the relay's own bind is the one that fails.
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(42903);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  {
    // Lives in a block of its own, so the App is gone before the port is freed and no late try of
    // its relay can succeed.
    Karaoking pc;
    pc.cmd({{"on", true}});
    int warned = 0;
    // Only the head is compared, as the words after the colon tell why the bind failed.
    for (const std::string& l : pc.notes("WARN"))
      warned += l.starts_with("🎤 the voice relay could not open port 42903: ") ? 1 : 0;
    EXPECT_EQ(warned, 1);
    pc.sing();
    EXPECT_EQ(said(pc, "WARN",
                   "🎤 the host's voice relay is not running (port 42903 refused) — the host "
                   "cannot sing"),
              1);
    bool failToast = false;
    // The owner must learn of it on the page as well, not just in the record, while the page gets
    // no voiceMic that would open its microphone.
    for (const Object& t : pc.page->named("karToast"))
      failToast |= wire::OptString(&t, "key", "") == "KAR_MIC_FAIL";
    EXPECT_TRUE(failToast);
    EXPECT_EQ(pc.page->count("voiceMic"), 0u);
  }
  close(fd);
}

// Values outside 0 to 2 are pulled to the nearest step: 5 becomes 2 and -1 becomes 0.
TEST(VoiceWiring, TheOwnersHereLevelIsKeptWithinItsThreeSteps) {
  Karaoking pc;
  pc.cmd({{"on", true}});
  struct Case {
    int v;
    int level;
    const char* words;  // nullptr: nothing written
  };
  // The rows build on one another in the same App. The second 5 finds the level already at 2 and
  // must write nothing, and the last row leaves it at half, which the new singer further down
  // needs.
  for (const Case& c : {Case{5, 2, "OFF (this PC plays the music only)"}, Case{5, 2, nullptr},
                        Case{-1, 0, "whole"}, Case{1, 1, "half"}}) {
    SCOPED_TRACE(c.v);
    // The number of lines so far; what comes after it is what this step wrote.
    const size_t lines = pc.notes("PARTY").size();
    pc.say(R"({"m":"voiceLevel","v":)" + std::to_string(c.v) + "}");
    EXPECT_EQ(meInt(pc, "voiceLevel"), c.level);
    const std::vector<std::string> after = pc.notes("PARTY");
    std::vector<std::string> fresh(after.begin() + static_cast<std::ptrdiff_t>(lines), after.end());
    if (!c.words) {
      EXPECT_TRUE(fresh.empty());
      continue;
    }
    EXPECT_EQ(
        fresh,
        (std::vector<std::string>{std::string("🔉 the singer's voice on this PC set to ") + c.words +
                                  " by its owner (the quiet zone round the singer)"}));
  }
  // Half, and a new singer: whole again, said once.
  pc.sing();
  EXPECT_EQ(said(pc, "PARTY", "🔉 a new singer: the voice on this PC is whole again"), 1);
  EXPECT_EQ(meInt(pc, "voiceLevel"), 0);
}

// A member whose host the test plays, line by line.
struct Member : Joined {};

// This PC steps out before the record names it as singer. It must answer its host with a
// sing_request marked done and make no sender, or the party would wait for a singer who is not
// there.
TEST(VoiceWiring, AMicGivenWhileSteppedOutGoesStraightBack) {
  Member m;
  m.karaoke({{"on", true}, {"kw", 2}});
  m.alice.app->stepOut(true);
  ASSERT_TRUE(drained(*m.alice.app));
  m.karaoke({{"on", true}, {"kw", 2}, {"singer", kAlice}, {"singerName", "Alice"}});
  const std::optional<Object> done = m.bob.next("sing_request");
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(wire::OptBool(&*done, "done", false));
  EXPECT_FALSE(done->contains("hb")) << "not handed back: it goes straight back";
  EXPECT_EQ(
      said(m.alice, "PARTY", "🔇 this PC stepped out: the mic it was given goes straight back"), 1);
  EXPECT_EQ(m.alice.page->count("voiceMic"), 0u) << "no sender";

  // Stepped out, the music is ducked to nothing, told once.
  const std::vector<Object> ducks = m.alice.page->named("duck");
  // Stepping out and being given the mic both ask for silence, yet there is one message: a duck
  // equal to the last one is held back. The record naming ph-x asks for the same again and adds
  // none.
  ASSERT_EQ(ducks.size(), 1u);
  EXPECT_EQ(wire::OptInt(&ducks[0], "pct", -1), 0);
  m.karaoke({{"on", true}, {"kw", 2}, {"singer", "ph-x"}, {"singerName", "X"}});
  EXPECT_EQ(m.alice.page->count("duck"), 1u) << "the same duck is not sent again";
}

TEST(VoiceWiring, AMemberListensWhileSomebodyElseSings) {
  Member m;
  m.karaoke({{"on", true}, {"kw", 2}, {"singer", "ph-x"}, {"singerName", "X"}});
  EXPECT_TRUE(meBool(m.alice, "listening")) << "somebody else sings: this PC listens";
  m.karaoke({{"on", true}, {"kw", 2}});
  EXPECT_FALSE(meBool(m.alice, "listening")) << "the mic is free: the listener stopped";
  // At least one, since the test does not pin how many steps tell the page to stop.
  EXPECT_GE(m.alice.page->count("voiceStop"), 1u);
}

// The delay in the host's record has to reach two places: the playout of the listener while
// somebody else sings, and the echo search of the sender while this PC sings. Both are made with a
// delay of 0 first, so the later values must reach an object that already exists.
TEST(VoiceWiring, AMemberFollowsThePartysVoiceDelayThroughEveryRaiseAndLowering) {
  Member m;
  const auto record = [&](const std::string& singer, int64_t pd) {
    m.karaoke({{"on", true}, {"kw", 2}, {"singer", singer}, {"singerName", singer}, {"pd", pd}});
  };
  // The delay the listener's playout holds, as the level loop tells the page.
  const auto heard = [&] {
    // Counted before the clock moves, so the message read afterwards is one sent since the record
    // and not an older one with the old delay. The level loop sends it as the two seconds pass.
    const size_t before = m.alice.page->count("voiceParts");
    m.alice.after(2000);
    EXPECT_TRUE(eventually([&] { return m.alice.page->count("voiceParts") > before; }));
    return wire::OptInt64(&m.alice.page->named("voiceParts").back(), "party", -1);
  };
  const auto loop = [&] {
    // -1 keeps "no sender yet" apart from a sender whose delay is 0, which the wait below depends
    // on.
    int ms = -1;  // no sender
    m.alice.app->withKar([&](karRun& k) {
      if (std::shared_ptr<voice::Sender> s = k.sender.Load()) ms = s->LoopDelayMs();
    });
    return ms;
  };
  // The first singer's listener is made before the relay has decided any delay.
  for (int64_t pd : {0, 110, 150, 90}) {
    SCOPED_TRACE(pd);
    record("ph-x", pd);
    EXPECT_EQ(heard(), pd);
  }
  // Karaoke ends and starts anew before Alice sings, so the second half does not build on the
  // listener of the first.
  m.karaoke({{"on", false}, {"kw", 2}});
  m.karaoke({{"on", true}, {"kw", 2}});
  record(kAlice, 0);
  // The sender is made off the karaoke queue, so the test waits for it before it sends any delay.
  ASSERT_TRUE(eventually([&] { return loop() >= 0; }));
  for (int64_t pd : {120, 200, 100}) {
    SCOPED_TRACE(pd);
    record(kAlice, pd);
    // Read without polling: the record must have been applied to the running sender by the time
    // karaoke() returns.
    EXPECT_EQ(loop(), pd) << "the howl guard looks for the room's echo at the party's delay";
  }
}

// No new record arrives here. Stepping out or in must by itself set the duck again, send the page
// a new view and tell the running listener whether it counts for the party's delay.
TEST(VoiceWiring, SteppingOutOrBackInDuringATurnReappliesTheVoiceAndTheDuckHere) {
  Member m;
  m.karaoke({{"on", true}, {"kw", 2}, {"singer", "ph-x"}, {"singerName", "X"}, {"pd", 120}});
  ASSERT_TRUE(meBool(m.alice, "listening"));
  const auto parts = [&] {
    // As above, the count makes sure that the parts read are newer than the step just taken.
    const size_t before = m.alice.page->count("voiceParts");
    m.alice.after(2000);
    EXPECT_TRUE(eventually([&] { return m.alice.page->count("voiceParts") > before; }));
    return m.alice.page->named("voiceParts").back();
  };
  const auto duck = [&] {
    const std::vector<Object> d = m.alice.page->named("duck");
    // -1 when no duck was sent at all, which matches neither 0 nor 100.
    return d.empty() ? -1 : wire::OptInt(&d.back(), "pct", -1);
  };
  for (const bool out : {true, false}) {
    SCOPED_TRACE(out ? "stepped out" : "back in");
    const size_t views = m.alice.page->count("karaoke");
    m.alice.app->stepOut(out);
    ASSERT_TRUE(drained(*m.alice.app));
    // Back in, the music is at 100 although ph-x has the mic: no voice is sent in this test, and
    // the mic alone does not duck the music.
    EXPECT_EQ(duck(), out ? 0 : 100);
    EXPECT_GT(m.alice.page->count("karaoke"), views);
    const Object p = parts();
    // The default is the wrong answer on purpose: stepped out, false is expected and a missing key
    // would read true; back in, it is the other way round.
    EXPECT_EQ(wire::OptBool(&p, "counted", out), !out) << "its need no longer sets the delay";
  }
}

// One thread sits inside withTiming and holds its lock while another asks for voiceNow. The answer
// must come all the same, because audio threads ask for this time and must not wait.
TEST(VoiceWiring, TheVoicesClockWaitsOnNoTaskHoldingTheMainLock) {
  Member m;
  // Taken while the lock is free. The fixture's clock stands still, so the reading made under the
  // lock must be the very same number.
  const int64_t free = m.alice.app->karaoke().voiceNow();
  std::promise<void> held, release;
  std::future<void> isHeld = held.get_future();
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    m.alice.app->timing().withTiming([&](clockRun&) {
      held.set_value();
      released.wait();
    });
  });
  // Without this wait voiceNow could run before the holder has the lock, and the test would prove
  // nothing.
  isHeld.wait();
  // launch::async forces a thread of its own. Left to choose, the library may defer the call until
  // get(), and the wait below would then not find it ready.
  std::future<int64_t> read =
      std::async(std::launch::async, [&] { return m.alice.app->karaoke().voiceNow(); });
  const bool answered = read.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // Released before the result is checked and before join and get: a voiceNow that did wait for
  // the lock would otherwise hang the test instead of failing it.
  release.set_value();
  holder.join();
  EXPECT_TRUE(answered) << "an audio thread would have waited for the lock";
  EXPECT_EQ(read.get(), free) << "the estimate it last found, on a clock that stood still";
}

TEST(VoiceWiring, AMemberWithoutAHostAddressWarnsOnEveryStepAndHearsNobody) {
  Member m;
  m.alice.app->setHostIp("");
  const std::string warning = "🎤 no host address to hear the singer from";
  int steps = 0;
  for (const char* singer : {"ph-x", "ph-y"}) {
    SCOPED_TRACE(singer);
    m.karaoke({{"on", true}, {"kw", 2}, {"singer", singer}, {"singerName", singer}});
    // said counts the lines since the start, so the expected number goes from 1 to 2: the second
    // singer must bring a warning of its own.
    EXPECT_EQ(said(m.alice, "WARN", warning), ++steps);
    EXPECT_FALSE(meBool(m.alice, "listening"));
  }
}

// The level goes back to whole with a new singer, and the line tells of a change, not of a singer.
// So ph-x and ph-z, who find the level at 0, add nothing, and ph-y, who finds it at 1, adds one
// line.
TEST(VoiceWiring, ANewSingerBringsTheVoiceBackWholeOnlyFromBelowWhole) {
  Member m;
  const std::string line = "🔉 a new singer: the voice on this PC is whole again";
  const auto sings = [&](const char* id) {
    m.karaoke({{"on", true}, {"kw", 2}, {"singer", id}, {"singerName", id}});
  };
  sings("ph-x");
  EXPECT_EQ(said(m.alice, "PARTY", line), 0) << "the voice was whole already";
  m.alice.app->HandleMessage(R"({"m":"voiceLevel","v":1})");
  ASSERT_TRUE(drained(*m.alice.app));
  sings("ph-y");
  EXPECT_EQ(said(m.alice, "PARTY", line), 1);
  EXPECT_EQ(meInt(m.alice, "voiceLevel"), 0);
  sings("ph-z");
  EXPECT_EQ(said(m.alice, "PARTY", line), 1) << "whole again: nothing more to say";
}

// ---- this PC's own voice output ----

// An output the test holds in its hand: whether a source is attached, how often it was stopped.
class heldOutput : public nativeOutput {
 public:
  // A null source reads as detached.
  void Attach(std::shared_ptr<voice::Source> s) override { attached.store(s != nullptr); }
  voiceout::Format Format() const override { return {.Rate = 48000, .Channels = 2}; }
  void OnChunk(const voice::Chunk&) override {}
  int64_t PartyNow() const override { return 0; }
  voiceout::RendererStats Stats() const override { return {}; }
  void Stop() override { stops.fetch_add(1); }
  std::atomic<bool> attached{false};
  // A count and not a flag, so a second stop would show up as 2.
  std::atomic<int> stops{0};
};

// The own output allowed on this PC and opened through open, every open counted. Made after the
// PC's fixture, which says there is none; the opener outlives a late open task.
class OwnOutput {
 public:
  // The real output.
  OwnOutput() : OwnOutput(openNativeOutput) {}
  // Wraps the given opener in one that counts, and swaps it in for the global. In the plain
  // constructor open is a copy taken before the swap, so the wrapper calls the real opener and not
  // itself.
  explicit OwnOutput(nativeOpener open)
      : wasSupported(std::exchange(nativeOutSupported, [] { return true; })),
        wasOpen(std::exchange(openNativeOutput,
                              [n = calls, open = std::move(open)](voiceout::Config c) {
                                n->fetch_add(1);
                                return open(std::move(c));
                              })) {}
  // Puts both globals back. The tests create this after the Member, so it goes first, while the
  // App still lives: an open begun from then on meets the fixture's answer that there is no
  // output.
  ~OwnOutput() {
    nativeOutSupported = wasSupported;
    openNativeOutput = wasOpen;
  }
  int opens() const { return calls->load(); }

 private:
  // Must stay the first field: fields are set up in the order they are declared, and the opener's
  // lambda copies this pointer while wasOpen is being set. It is shared so that an open task that
  // runs late still has a counter to add to.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::function<bool()> wasSupported;
  nativeOpener wasOpen;
};

// Like said, for lines whose end differs from run to run, such as a reason or the device's
// figures.
int startingWith(const testing::Peer& pc, const std::string& channel, const std::string& head) {
  int n = 0;
  for (const std::string& l : pc.notes(channel))
    n += l.starts_with(head) ? 1 : 0;
  return n;
}

const char* const kCouldNotOpen = "🔊 this PC's own output could not open (";

// The opener fails each time, so the number of opens shows when the App tries again. One failure
// shuts the output for the rest of this karaoke, a new karaoke gives it one more try, and after
// the second failure the owner's choice alone brings it back, with the count begun anew.
TEST(VoiceWiring, TwoCountedFailuresKeepTheOwnOutputShutUntilItsOwnerChoosesItAgain) {
  Member m;
  OwnOutput own([](voiceout::Config) -> base::Result<std::shared_ptr<nativeOutput>> {
    return base::Fail("voiceout: no sink to play on");
  });
  const Object on{{"on", true}, {"kw", 2}, {"singer", "ph-x"}, {"singerName", "X"}};
  const Object off{{"kw", 2}};
  struct Step {
    const char* what;
    std::function<void()> act;
    // A running total since the start, not the opens of this step. As no open succeeds, it is also
    // the number of warnings.
    int opens;
  };
  const std::vector<Step> steps = {
      {"karaoke on: opened, failed", [&] { m.karaoke(on); }, 1},
      {"the next step: given up", [&] { m.karaoke(on); }, 1},
      {"karaoke off and on: one more try", [&] { m.karaoke(off), m.karaoke(on); }, 2},
      {"after two failures: not again", [&] { m.karaoke(off), m.karaoke(on); }, 2},
      {"the owner chooses it again",
       [&] { m.alice.app->HandleMessage(R"({"m":"voiceOut","page":false})"); }, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    // Waits for the warning and for an empty queue, so that an open too many would have been
    // counted before the total is compared.
    ASSERT_TRUE(eventually([&] {
      return startingWith(m.alice, "WARN", kCouldNotOpen) == s.opens && drained(*m.alice.app);
    }));
    EXPECT_EQ(own.opens(), s.opens);
    EXPECT_TRUE(meBool(m.alice, "listening")) << "the voice plays through the page meanwhile";
    EXPECT_FALSE(meBool(m.alice, "native"));
  }
  EXPECT_EQ(said(m.alice, "PARTY", "🔊 this PC's own output: trying it again, as its owner asked"),
            1);
  EXPECT_EQ(said(m.alice, "WARN",
                 "🔊 this PC's own output could not open (voiceout: no sink to play on) — the "
                 "voice plays through the page"),
            3);
}

// The opener is held at a gate, which gives the test time to change things while the output is
// still opening. Once let through, the finished output must be stopped once and never be given a
// source, whether karaoke has ended or the output has already failed.
TEST(VoiceWiring, AnOpenThatDoesNotBecomeCurrentIsStoppedAndPlaysNothing) {
  struct Case {
    const char* what;
    bool failsFirst;  // the output reports a failure before its open is taken
    int warned;       // a failed open is told and counted; a stale one is not
  };
  for (const Case& c : {Case{"karaoke ended while it opened", false, 0},
                        Case{"it failed before it was taken", true, 1}}) {
    SCOPED_TRACE(c.what);
    Member m;
    auto out = std::make_shared<heldOutput>();
    // The opener holds the future but not the promise. Should the test return early, the promise
    // goes and the future becomes ready, so the waiting open task is not left hanging.
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    // Captures by value, since the task that opens may still be running when this round of the
    // loop ends.
    OwnOutput own(
        [out, opened, c](voiceout::Config cfg) -> base::Result<std::shared_ptr<nativeOutput>> {
          opened.wait();
          if (c.failsFirst) cfg.OnFailed("voiceout: the sink vanished");
          return std::shared_ptr<nativeOutput>(out);
        });
    m.karaoke({{"on", true}, {"kw", 2}, {"singer", "ph-x"}, {"singerName", "X"}});
    // OwnOutput counts before it calls the opener, so 1 means the open has begun and is at the
    // gate or just about to be.
    ASSERT_TRUE(eventually([&] { return own.opens() == 1; }));
    EXPECT_FALSE(meBool(m.alice, "listening")) << "no page listener while the output opens";
    if (!c.failsFirst) m.karaoke({{"kw", 2}});
    gate->set_value();
    ASSERT_TRUE(eventually([&] { return out->stops.load() == 1; }));
    ASSERT_TRUE(drained(*m.alice.app));
    // Never attached, so nothing of the singer's voice was played by an output that was not wanted
    // any more.
    EXPECT_FALSE(out->attached.load());
    EXPECT_FALSE(meBool(m.alice, "native"));
    EXPECT_EQ(said(m.alice, "WARN",
                   "🔊 this PC's own output could not open (voiceout: the sink vanished) — the "
                   "voice plays through the page"),
              c.warned);
    if (c.failsFirst) {
      EXPECT_TRUE(meBool(m.alice, "listening")) << "the page plays the voice";
    }
  }
}

TEST(VoiceWiring, ThePagesLatencyReachesOnlyAListenerItRendersAndUnknownStaysUnknown) {
  struct Case {
    const char* what;
    bool own;  // this PC's own output renders the voice
    std::vector<const char*> reports;
    int64_t lead;  // the listener's lead after them
  };
  // With the page rendering, the lead is its latency plus 10 ms of look-ahead: 70 + 10 = 80. A
  // report of 1.5 ms counts as not known, so the assumed 40 returns: 40 + 10 = 50. With the own
  // output the lead stays 40, and the page's 300 must leave no trace.
  const std::vector<Case> cases = {
      {"the page renders: its latency and the look-ahead", false,
       {R"({"m":"voiceOutLatency","ms":70})"}, 80},
      {"the page can no longer say: 40 assumed again", false,
       {R"({"m":"voiceOutLatency","ms":70})", R"({"m":"voiceOutLatency","ms":1.5})"}, 50},
      {"this PC's own output renders: a page's report is not its lead", true,
       {R"({"m":"voiceOutLatency","ms":300})"}, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Member m;
    auto out = std::make_shared<heldOutput>();
    // Filled in just for the row that needs it; the others keep the fixture's answer that this PC
    // has no output of its own.
    std::optional<OwnOutput> own;
    if (c.own)
      own.emplace([out](voiceout::Config) -> base::Result<std::shared_ptr<nativeOutput>> {
        return std::shared_ptr<nativeOutput>(out);
      });
    m.karaoke({{"on", true}, {"kw", 2}, {"singer", "ph-x"}, {"singerName", "X"}});
    // In the page's rows nothing opens the held output, so attached stays false, which equals own
    // there too.
    ASSERT_TRUE(eventually([&] { return meBool(m.alice, "listening") && out->attached == c.own; }));
    for (const char* r : c.reports)
      m.alice.app->HandleMessage(r);
    ASSERT_TRUE(drained(*m.alice.app));
    const size_t before = m.alice.page->count("voiceParts");
    m.alice.after(2000);
    ASSERT_TRUE(eventually([&] { return m.alice.page->count("voiceParts") > before; }));
    EXPECT_EQ(wire::OptInt64(&m.alice.page->named("voiceParts").back(), "out", -1), c.lead);
  }
}

// A shell command's standard output; this process's environment names the sound server.
std::string run(const std::string& cmd) {
  std::string out;
  // A command that cannot be started gives an empty string, the same as one that prints nothing.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p))
      out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The member's PC with a real sound server: its own output on the server's 50 kHz null sink.
struct Sounding : Member {
  // The voice keeps time by the real clock, as the output does.
  Sounding() {
    EXPECT_TRUE(server.Ready());
    alice.app->setClock(nullptr);
  }
  // The streams playing on the server now.
  int streams() {
    // pactl prints one line for each playing stream, so the newlines are the count. Its errors are
    // thrown away, and a failed call reads as 0 streams.
    const std::string out = run("pactl list short sink-inputs 2>/dev/null");
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  }
  // The order of these fields matters: env is made from the running server's variables, so the
  // server comes first. On the way out the opener is put back, then the environment, and then the
  // server ends.
  loopback::testing::PulseServer server;
  loopback::testing::ScopedEnv env{server.Env()};
  OwnOutput own;
};

const Object kXSings{{"on", true}, {"kw", 2}, {"singer", "ph-x"}, {"singerName", "X"}};

TEST(VoiceWiring, TheSingerPlaysThroughThisPCsOwnOutputUntilItsOwnerChoosesThePage) {
  Sounding m;
  // The sound path's last reading of the default output names the device the output opens on.
  m.alice.app->timing().setOutProbe([]() -> base::Result<audioout::Output> {
    audioout::Output o;
    o.Id = "room";
    o.Name = "Kitchen shelf";
    o.OK = true;
    return o;
  });
  m.alice.app->timing().outReadNow();
  // The reading reaches the karaoke side some time after outReadNow. Karaoke must not start before
  // that, or the output could open without a name to tell.
  ASSERT_TRUE(eventually([&] {
    std::shared_ptr<const audioout::Output> read;
    m.alice.app->withKar([&](karRun& k) { read = k.lastOut.load(); });
    return read && read->Name == "Kitchen shelf";
  }));
  m.karaoke(kXSings);
  ASSERT_TRUE(eventually([&] { return meBool(m.alice, "native"); }));
  EXPECT_TRUE(eventually([&] {
    return startingWith(m.alice, "PARTY",
                        "🔊 voice out on: this PC's own output — “Kitchen shelf”: ") == 1;
  }));
  EXPECT_TRUE(meBool(m.alice, "listening"));
  EXPECT_EQ(m.streams(), 1);
  EXPECT_EQ(m.alice.page->count("voiceChunk"), 0u) << "the output pulls the voice itself";

  m.alice.app->HandleMessage(R"({"m":"voiceOut","page":true})");
  // Both must hold: the page is told that the own output is off, and the server has really lost
  // the stream. Otherwise the voice could sound twice.
  ASSERT_TRUE(eventually([&] { return !meBool(m.alice, "native") && m.streams() == 0; }));
  EXPECT_TRUE(meBool(m.alice, "listening")) << "a listener for the page in its place";
  EXPECT_TRUE(eventually([&] { return m.alice.page->count("voiceChunk") > 0; }));
  EXPECT_EQ(said(m.alice, "PARTY",
                 "🔊 the singer's voice on this PC goes through the player page — set by its owner"),
            1);
  // Changing over to the page does not open the own output another time.
  EXPECT_EQ(m.own.opens(), 1);
}

TEST(VoiceWiring, ASinkOfAnotherRateMovesTheOwnOutputWithoutCountingAFailure) {
  Sounding m;
  m.karaoke(kXSings);
  ASSERT_TRUE(eventually([&] { return meBool(m.alice, "native"); }));
  // The new sink becomes the default while the output is playing, and runs at a rate other than
  // the one the output was opened with. The second command runs only if the first one worked.
  run("pactl load-module module-null-sink sink_name=cd rate=44100 >/dev/null && "
      "pactl set-default-sink cd");
  // Counted, the failure would keep the output shut for the rest of karaoke.
  ASSERT_TRUE(eventually([&] { return m.own.opens() == 2 && meBool(m.alice, "native"); }));
  EXPECT_EQ(startingWith(m.alice, "WARN", kCouldNotOpen), 0);
  // One stream, so the output on the old sink was closed when the new one opened.
  EXPECT_EQ(m.streams(), 1);
}

// ---- the duck and the party voice delay with a voice that really flows ----

// Another singer of the party: a relay of the test's own on the voice port, as the host runs
// it, and the singer's sender pushing a 440 Hz tone through it in 20 ms blocks.
class LiveVoice {
 public:
  explicit LiveVoice(const std::string& singer) {
    voice::RelayConfig rc;
    rc.Addr = "127.0.0.1:42903";
    relay = voice::NewRelay(rc);
    EXPECT_TRUE(relay->Start().ok());
    relay->SetSinger(singer);
    voice::SenderConfig sc;
    sc.SingerID = singer;
    sc.RelayAddr = "127.0.0.1:42903";
    base::Result<std::shared_ptr<voice::Sender>> made = voice::NewSender(sc);
    EXPECT_TRUE(made.ok());
    // With no sender there is no pusher either; the destructor copes with both being empty.
    if (!made) return;
    sender = *made;
    pusher = std::jthread([s = sender](std::stop_token stop) { sing(stop, s); });
  }
  ~LiveVoice() {
    // Assigning an empty jthread asks the old one to stop and joins it, so no block is pushed into
    // a stopped sender. The relay goes last, as the sender sends to it.
    pusher = {};
    if (sender) sender->Stop();
    relay->Stop();
  }
  // The page's microphone, as it sends: 320 samples every 20 ms until stop, 600 ms of a quiet
  // room (the voice gate learns its floor) and then the tone.
  static void sing(std::stop_token stop, const std::function<void(std::vector<int16_t>)>& push) {
    std::vector<int16_t> block(320);
    // n runs on across the blocks, so the tone keeps its phase and does not click every 20 ms. The
    // quiet part is 0.6 * 16000 = 9600 samples, exactly 30 blocks.
    for (int64_t n = 0; !stop.stop_requested();) {
      for (int16_t& v : block) {
        const double t = static_cast<double>(n++) / 16000;
        v = static_cast<int16_t>(t < 0.6 ? 0 : 8000 * std::sin(2 * M_PI * 440 * t));
      }
      push(block);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static void sing(std::stop_token stop, const std::shared_ptr<voice::Sender>& s) {
    // The blocks carry no capture time, as from a page that cannot tell when it recorded them.
    sing(stop, [&](std::vector<int16_t> b) { (void)s->Push(b, voice::Sender::kNoCaptureTime); });
  }

 private:
  std::shared_ptr<voice::Relay> relay;
  std::shared_ptr<voice::Sender> sender;
  std::jthread pusher;
};

struct duckSent {
  int pct;
  // Whether the page is to change the volume at once instead of gliding to it.
  bool now;
};
// Nothing at all when no duck was sent, so a test can tell that apart from a duck that has no pct,
// which reads -1.
std::optional<duckSent> lastDuck(testing::Peer& pc) {
  const std::vector<Object> ducks = pc.page->named("duck");
  if (ducks.empty()) return std::nullopt;
  return duckSent{static_cast<int>(wire::OptInt(&ducks.back(), "pct", -1)),
                  wire::OptBool(&ducks.back(), "now", false)};
}

// The three steps run in one App and each starts from the one before. 70 needs a voice that is
// really heard, which is why a live relay and singer run beside it; the record alone would leave
// the music at 100.
TEST(VoiceWiring, TheMusicDucksUnderAVoiceHereAndGoesQuietForThisPCsOwn) {
  Member m;
  m.alice.app->setClock(nullptr);  // the voice flows in real time
  LiveVoice x("ph-x");
  struct Step {
    const char* what;
    Object line;
    int pct;
    bool now;
  };
  const std::vector<Step> steps = {
      {"X's voice plays here", kXSings, 70, false},
      // Bob hears this PC's music: it is the singer's own choice, unread yet: muted at once.
      {"this PC gets the mic while X's voice played",
       {{"on", true}, {"kw", 2}, {"singer", kAlice}, {"singerName", "Alice"}},
       0,
       true},
      {"the mic is free", {{"on", true}, {"kw", 2}}, 100, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    m.karaoke(s.line);
    // The duck may follow the record by some time, since the voice must first get through the
    // relay. The wait is on pct; "now" is then read from the same newest message.
    ASSERT_TRUE(eventually([&] {
      const std::optional<duckSent> d = lastDuck(m.alice);
      return d && d->pct == s.pct;
    }));
    EXPECT_EQ(lastDuck(m.alice)->now, s.now);
  }
}

// Pins both edges of the duck to the millisecond: nothing 1 ms before the line starts, 40 at its
// start, and back to 100 once the line's end has been told.
TEST(VoiceWiring, AStageCallHoldsTheMusicAtMost40WhileItsLineSounds) {
  StageHosting pc;
  takeCall(pc, stageCallOf(pc, wire::kStageIn, 1, 5000, "ph-bo", 1200));
  ASSERT_TRUE(eventually([&] { return pc.sounds->last(stagevoice::kLineClip).has_value(); }));
  // The output is handed the line before its start and its end are set on the clock, in the same
  // job of the work queue: that job ends before the clock moves, or the start is set late by it.
  ASSERT_TRUE(drained(*pc.app));
  const stageSounds::played line = *pc.sounds->last(stagevoice::kLineClip);
  // How long until the line starts, by the App's own clock. It must be worked out before the clock
  // is moved.
  const int64_t until = int64_t(line.atMs) - pc.app->now();
  EXPECT_EQ(until, 1200);
  pc.after(until - 1);
  ASSERT_TRUE(drained(*pc.app));
  EXPECT_FALSE(lastDuck(pc).has_value()) << "held down before the line sounds";
  pc.after(1);
  ASSERT_TRUE(drained(*pc.app));
  ASSERT_TRUE(lastDuck(pc).has_value());
  EXPECT_EQ(lastDuck(pc)->pct, 40);
  // The line's end is told 150 ms after its last sample.
  pc.after(line.ms + 150);
  ASSERT_TRUE(drained(*pc.app));
  EXPECT_EQ(lastDuck(pc)->pct, 100);
  // One message down and one up; the steps in between send no repeats.
  EXPECT_EQ(pc.page->count("duck"), 2u);
}

// A full round with real datagrams: a phone listens at the host's relay, this PC sings, and the
// delay the relay settles on is followed from the log line to the record the phone gets.
TEST(VoiceWiring, TheHostSetsThePartyVoiceDelayALivePhoneNeedsAndSaysWhy) {
  Karaoking pc;
  pc.cmd({{"on", true}});
  testing::Phone lee(pc.port, "ph-l", "Lee");
  ASSERT_TRUE(lee.next("welcome").has_value());
  // The phone's listener, hearing the host's relay as the phone app does.
  voice::ListenerConfig lc;
  lc.MyID = "ph-l";
  lc.RelayAddr = "127.0.0.1:42903";
  std::shared_ptr<voice::Listener> ear = voice::NewListener(lc);
  ASSERT_TRUE(ear->Start().ok());
  pc.sing();
  ASSERT_TRUE(eventually([&] { return meBool(pc, "micOn"); }));
  // From the phone's own address, hellos that claim the host's id with a need no cap holds back:
  // the relay takes a hash only from the member it names.
  const int forger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::vector<uint8_t> claim = voice::Hello(voice::HashID(kAlice), 400);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(voice::VoicePort);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Plays the page's microphone: each 20 ms block goes to the App as a voiceIn message, with one
  // of the claiming hellos sent just before it, so both reach the host all through the test.
  std::jthread page([&](std::stop_token stop) {
    std::vector<uint8_t> bytes;
    LiveVoice::sing(stop, [&](std::vector<int16_t> block) {
      (void)sendto(forger, claim.data(), claim.size(), 0, reinterpret_cast<sockaddr*>(&relay),
                   sizeof relay);
      bytes.clear();
      for (int16_t v : block) {
        // Low byte first, as micBlockOf reads it: -2 becomes FE FF.
        bytes.push_back(static_cast<uint8_t>(v & 0xff));
        bytes.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
      }
      pc.app->HandleMessage(R"({"m":"voiceIn","rate":16000,"pcm":")" + b64(bytes) + "\"}");
    });
  });
  std::string line;
  // The loop keeps overwriting line, so the newest delay line is the one looked at below.
  ASSERT_TRUE(eventually([&] {
    for (const std::string& l : pc.notes("PARTY"))
      if (l.starts_with("🎤 party voice delay ")) line = l;
    return !line.empty();
  }));
  // Stops and joins the thread before the socket is closed, or a last block could still be sent on
  // a closed descriptor.
  page = {};
  close(forger);
  ear->Stop();
  // stoi reads the digits and stops at the blank before "ms": "110 ms" gives 110.
  const int delay = std::stoi(line.substr(std::string("🎤 party voice delay ").size()));
  // 400 is the need in the claiming hellos, so a delay below it shows that they did not set it.
  EXPECT_LT(delay, 400) << line;
  EXPECT_GT(delay, 0);
  EXPECT_NE(line.find(" — the largest need among 1 listening device(s) is "), std::string::npos)
      << line;
  EXPECT_NE(line.find(" ms, Lee's [ph-l]; the voice has just started flowing: every need "
                      "followed at once"),
            std::string::npos)
      << line;
  // Every device is told the delay in the party's karaoke record.
  EXPECT_TRUE(
      lee.next("karaoke", [&](const Object& k) { return wire::OptInt(&k, "pd", 0) == delay; })
          .has_value());
}

// Here the host listens and a member sings. The voice comes in at the relay by UDP and goes from
// there to the host's listener without a socket, which the count of listening devices in the delay
// line gives away.
TEST(VoiceWiring, AMembersVoiceReachesTheHostsOwnListenerInsideTheProcess) {
  Karaoking pc;
  pc.app->setClock(nullptr);  // the voice flows in real time
  pc.cmd({{"on", true}});
  testing::Phone lee(pc.port, "ph-l", "Lee");
  ASSERT_TRUE(lee.next("welcome").has_value());
  pc.cmd({{"singer", "ph-l"}});
  EXPECT_TRUE(meBool(pc, "listening"));
  EXPECT_FALSE(meBool(pc, "micOn"));
  // Lee's phone sings to the host's relay from the address of its party line.
  voice::SenderConfig sc;
  sc.SingerID = "ph-l";
  sc.RelayAddr = "127.0.0.1:42903";
  base::Result<std::shared_ptr<voice::Sender>> made = voice::NewSender(sc);
  ASSERT_TRUE(made.ok());
  std::jthread phone([s = *made](std::stop_token stop) { LiveVoice::sing(stop, s); });
  // A chunk without voice has an empty pcm, so the first one that is not empty shows that Lee's
  // voice came through.
  EXPECT_TRUE(eventually([&] {
    for (const Object& c : pc.page->named("voiceChunk"))
      if (!wire::OptString(&c, "pcm", "").empty()) return true;
    return false;
  })) << "the voice reaches the host's page";
  // Heard in-process only: no listener record at the relay, this PC's need its own.
  std::string line;
  EXPECT_TRUE(eventually([&] {
    for (const std::string& l : pc.notes("PARTY"))
      if (l.starts_with("🎤 party voice delay ")) line = l;
    return !line.empty();
  }));
  EXPECT_NE(line.find(" — the largest need among 0 listening device(s) and this PC is "),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(" ms, this PC's"), std::string::npos) << line;
  // The thread is stopped and joined first, so nothing is pushed after Stop.
  phone = {};
  (*made)->Stop();
}

// Calls the function the App would hand to its relay, so the figures are the test's own and the
// wording can be checked to the letter, with no voice flowing.
TEST(VoiceWiring, EachNewPartyVoiceDelayIsWrittenAndSetInTheRecordByTheTable) {
  Karaoking pc;
  pc.cmd({{"on", true}});
  testing::Phone lee(pc.port, "ph-l", "Lee");
  ASSERT_TRUE(lee.next("welcome").has_value());
  // The lines name a listening device from this PC's member list, which the host's change
  // reaches on a task of its own after the phone's welcome.
  ASSERT_TRUE(pc.viewBecomes([](const wire::Object& v) {
    const wire::List* members = wire::OptArray(&v, "members");
    return members && members->size() == 2;
  }));
  // The relay's report reaches the karaoke side as the relay's own would.
  const voice::RelayConfig relay = pc.app->karaoke().voiceRelayConfig(pc.partyHost());
  ASSERT_TRUE(relay.OnPartyDelay);
  struct Case {
    const char* what;
    voice::PartyDelayChange c;
    std::string line;
  };
  // The rows follow on from one another as real changes would: 110, then 150 (was 110), then 60
  // (was 150).
  const std::vector<Case> cases = {
      {"this PC's need, the voice just started",
       {.DelayMs = 110,
        .NeedMs = 100,
        .Listeners = 2,
        .Local = true,
        .NeedHash = -1,
        .Fresh = true},
       "🎤 party voice delay 110 ms — the largest need among 2 listening device(s) and this PC "
       "is 100 ms, this PC's; the voice has just started flowing: every need followed at once"},
      {"a phone's need, raised",
       {.DelayMs = 150,
        .WasMs = 110,
        .NeedMs = 140,
        .Listeners = 1,
        .NeedHash = voice::HashID("ph-l"),
        .Confirmed = true},
       "🎤 party voice delay 150 ms (was 110) — the largest need among 1 listening device(s) is "
       "140 ms, Lee's [ph-l]; raised because a need far over the delay held 8 s (to the least "
       "of it) — the link got worse, it was not a burst; every device switches at the singer's "
       "next pause"},
      {"nobody listening, lowered",
       {.DelayMs = 60, .WasMs = 150, .NeedMs = 0, .Listeners = 0, .DwellMs = 16000},
       "🎤 party voice delay 60 ms (was 150) — the largest need among 0 listening device(s) is 0 "
       "ms; lowered after 16 s with room to spare; every device switches at the singer's next "
       "pause"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    relay.OnPartyDelay(k.c);
    // The report is worked off on the App's queue, so the line is there only once the queue is
    // empty.
    ASSERT_TRUE(drained(*pc.app));
    EXPECT_EQ(said(pc, "PARTY", k.line), 1);
    EXPECT_TRUE(lee.next("karaoke", [&](const Object& r) {
                     return wire::OptInt(&r, "pd", 0) == k.c.DelayMs;
                   }).has_value())
        << "every device is told the delay";
  }
}

// A UDP socket on the voice port that takes whatever a member's sender sends its host.
class RelaySink {
 public:
  // Holds the port without ever reading from it: the sender has somewhere to send to, and what it
  // sends is of no interest here.
  RelaySink() : fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(42903);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RelaySink() { close(fd); }
  // A copy would close the same descriptor a second time.
  RelaySink(const RelaySink&) = delete;
  RelaySink& operator=(const RelaySink&) = delete;

 private:
  int fd;
};

// Blocks from the page are tried in three states: with no sender, at the wrong rate and at the
// right one. The sender's count of frames shows which of them got through.
TEST(VoiceWiring, OnlyTheSendersOwnRateReachesItAndOnlyWhileItSings) {
  Member m;
  RelaySink host;
  const auto frames = [&] {
    int64_t n = -1;
    m.alice.app->withKar([&](karRun& k) {
      if (std::shared_ptr<voice::Sender> s = k.sender.Load()) n = s->FramesSent();
    });
    return n;  // -1: no sender
  };
  const auto blocks = [&](int rate) {
    const std::string block = R"({"m":"voiceIn","rate":)" + std::to_string(rate) +
                              R"(,"pcm":")" + b64(std::vector<uint8_t>(640, 3)) + "\"}";
    // 640 bytes are 320 samples, 20 ms at 16 kHz, so the 20 blocks make 400 ms of sound.
    for (int i = 0; i < 20; i++)
      m.alice.app->HandleMessage(block);
  };
  m.karaoke({{"on", true}, {"kw", 2}});
  blocks(16000);
  EXPECT_EQ(frames(), -1) << "no sender: the blocks are dropped";

  m.karaoke({{"on", true}, {"kw", 2}, {"singer", kAlice}, {"singerName", "Alice"}});
  ASSERT_TRUE(eventually([&] { return frames() >= 0; }));
  // The blocks sent while the mic was free were thrown away and not kept for the new sender.
  EXPECT_EQ(frames(), 0) << "nothing from before the mic was given";
  blocks(48000);
  EXPECT_EQ(frames(), 0) << "48 kHz: none accepted";
  blocks(16000);
  // Read without polling, so HandleMessage must have passed the blocks on by the time it returns.
  EXPECT_GT(frames(), 0);
}

}  // namespace voicewiring_test
}  // namespace palimbrosa::app::playtest
