// The host's karaoke record through its commands and the members' lines: a host on loopback with
// two scripted phones, Bob and Cat. Each row does something and then looks at the "karaoke" line
// every phone reads (or that none came), the record the host holds, and the stage calls made and
// the speech steps the host asked for, in order.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "host_peers.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party::hosttest {
namespace host_karaoke_test {

// Sorts before every "ph-" id, since "c" comes before "h"; the row with 70 allow keys counts on
// that.
constexpr const char* kHostId = "pc-00000000000000aa";
constexpr const char* kBob = "ph-bob";
constexpr const char* kCat = "ph-cat";

// Adds the host's announcements and karaoke records to what the base listener notes, so that a row
// can wait for an announced text with WaitFor.
class KaraokeListener : public NotingListener {
 public:
  void OnAnnounce(const std::string& text) override { add(announced, text); }
  void OnKaraoke(const wire::KaraokeState& st) override {
    std::lock_guard lock(mu);
    told.push_back(st);
  }
  std::vector<std::string> announced;
  std::vector<wire::KaraokeState> told;
};

// "z00" to "z68": ids whose byte order is their number's.
std::string numbered(int i) {
  // The zero keeps text order and number order the same: "z07" sorts before "z10", while a plain
  // "z7" would sort after it. This holds for numbers from 0 to 99.
  return (i < 10 ? "z0" : "z") + std::to_string(i);
}

wire::Object parse(const std::string& json) {
  // Bad JSON fails the test, but the caller still gets an empty object and goes on, so a failed
  // result is never dereferenced.
  base::Result<wire::Object> o = wire::Decode(json);
  EXPECT_TRUE(o.ok()) << json;
  return o.ok() ? *o : wire::Object{};
}

// The host with Bob and Cat in it, and the ways a row moves them.
struct Kit {
  // ASSERT macros can't be used in a constructor, so each test checks both pointers itself before
  // it uses them.
  Kit() {
    bob = f.Join("127.0.0.2", kBob, {{"name", "Bob"}});
    cat = f.Join("127.0.0.3", kCat, {{"name", "Cat"}});
  }
  Host& host() { return *f.host; }
  // Lines of one peer are handled in order: once the pong is back, the lines before it were.
  // The karaoke lines read on the way are kept for karaokeLines.
  void sync(Peer& p) {
    p.Say(R"({"type":"ping","t0":1})");
    for (;;) {
      std::optional<std::string> line = p.Next();
      // A failed ASSERT only returns from sync; the row that called it goes on with its remaining
      // checks.
      ASSERT_TRUE(line) << "no pong";
      base::Result<wire::Object> o = wire::Decode(*line);
      if (!o.ok()) continue;
      const std::string type = wire::OptString(&*o, "type", "");
      if (type == "pong") return;
      // If these were dropped here, a row would count too few karaoke lines, because most acts end
      // with a sync that reads past them.
      if (type == "karaoke") seen[&p].push_back(*o);
    }
  }
  // The karaoke lines the peer was sent until it went quiet for a moment.
  std::vector<wire::Object> karaokeLines(Peer& p) {
    // Lines that sync kept come first because they were read earlier, then whatever still arrives.
    std::vector<wire::Object> got = std::move(seen[&p]);
    // A moved-from vector has no promised content, so it is emptied before the next sync adds to
    // it.
    seen[&p].clear();
    // The 150 ms start again after each line, so this returns only after a full quiet gap. A phone
    // that was sent nothing costs one such wait.
    while (std::optional<std::string> line = p.Next(std::chrono::milliseconds(150))) {
      base::Result<wire::Object> o = wire::Decode(*line);
      if (o.ok() && wire::OptString(&*o, "type", "") == "karaoke") got.push_back(*o);
    }
    return got;
  }
  void ask(Peer& p, bool speech) {
    // The ask carries kw 2 because a lower one is refused, as the row with kw 1 shows. Without
    // "sp" it is an ask to sing. The sync in the end means the host has handled the ask when this
    // returns.
    wire::Object line{{"type", "sing_request"}, {"kw", 2}};
    if (speech) line["sp"] = 1;
    p.Say(line);
    sync(p);
  }
  void stepOut(Peer& p) {
    p.Say(R"({"type":"step","out":1})");
    sync(p);
  }
  std::string cmd(const std::string& json) {
    // Goes straight to the host, so no phone has to hold the deck. The text returned is the reason
    // for a refusal, but an empty one doesn't prove a change: approving a denied member also
    // returns "".
    const wire::Object o = parse(json);
    return host().KaraokeCommandWhy(&o);
  }
  // Where the steps and the stage calls stand now.
  std::pair<size_t, size_t> mark() {
    std::lock_guard lock(f.events.mu);
    // First the count of steps, second the count of stage calls; stepsSince reads the pair in that
    // same order.
    return {host().KaraokeStepsAsked().size(), f.events.stages.size()};
  }
  // The stage calls made ("in(id)", "out(id)") and the speech steps asked for since the mark.
  std::vector<std::string> stepsSince(std::pair<size_t, size_t> from) {
    // Stage calls are put first and speech steps after them, so the result keeps the order within
    // each kind but not between the two.
    std::vector<std::string> out;
    {
      std::lock_guard lock(f.events.mu);
      for (size_t i = from.second; i < f.events.stages.size(); i++) {
        const wire::KarStage& c = f.events.stages[i];
        // Any kind other than kStageIn is written as "out". An empty singer id gives "in()", the
        // stage called with no name.
        out.push_back((c.Kind == wire::kStageIn ? "in(" : "out(") + c.SingerId + ")");
      }
    }
    std::vector<std::string> all = host().KaraokeStepsAsked();
    for (size_t i = from.first; i < all.size(); i++) {
      const std::string& s = all[i];
      // The host's other steps are left out, so a row need not list them.
      if (s.starts_with("speech") || s.starts_with("speaker")) out.push_back(s);
    }
    return out;
  }

  // Declared before the phones, and so destroyed after them: both peers are gone before the host's
  // fixture goes.
  HostFixtureOf<KaraokeListener> f;
  // Keyed by the peer's address, which stays the same while bob and cat own their peers.
  std::map<Peer*, std::vector<wire::Object>> seen;
  std::unique_ptr<Peer> bob;
  std::unique_ptr<Peer> cat;
};

// Gives the asks in the order the record holds them, with their kind, so one comparison checks who
// asks, for what and in which place.
std::vector<std::string> idsOf(const wire::KaraokeState& st) {
  std::vector<std::string> out;
  for (const wire::KaraokeRequest& r : st.Requests)
    out.push_back(r.Id + (r.Speech ? ":speak" : ":sing"));
  return out;
}

// One case of the table. What "before" causes is not counted; only the lines, stage calls and
// speech steps that come after it are compared. "before" and "also" may be null.
struct Row {
  const char* what;
  std::function<void(Kit&)> before;
  std::function<void(Kit&)> act;
  // The record every phone reads after the act; none when no line may come.
  std::function<void(const wire::KaraokeState&)> line;
  // Compared in full with stepsSince, so an empty list means that no stage call and no speech step
  // may be made.
  std::vector<std::string> steps;
  // Runs after the lines and steps were compared, so what it sends doesn't count against the row.
  std::function<void(Kit&)> also = nullptr;
};

// Leaves Bob at the mic with karaoke on. No "on" command is needed: rows that start here still
// find the record on after the mic is freed.
void approveBob(Kit& k) {
  k.ask(*k.bob, false);
  k.cmd(R"({"approve":"ph-bob"})");
}

std::vector<Row> rows() {
  return {
      {"on with nobody at the mic calls the stage with no name", nullptr,
       [](Kit& k) { EXPECT_EQ(k.cmd(R"({"on":true})"), ""); },
       [](const wire::KaraokeState& st) {
         EXPECT_TRUE(st.On);
         EXPECT_EQ(st.SingerId, "");
         EXPECT_EQ(st.Wire, 2);
         EXPECT_TRUE(st.SpeechReqs);
       },
       {"in()"}},
      {"on with an approve calls the stage for that singer only",
       [](Kit& k) { k.ask(*k.bob, false); },
       [](Kit& k) { k.cmd(R"({"on":true,"approve":"ph-bob"})"); },
       [](const wire::KaraokeState& st) {
         // Both keys in one command must give one line and one stage call. Handled as two changes,
         // they would show "in()" before "in(ph-bob)" and a second line.
         EXPECT_EQ(st.SingerId, kBob);
         EXPECT_EQ(st.SingerName, "Bob");
         EXPECT_TRUE(st.Requests.empty());
       },
       {"in(ph-bob)"}},
      {"approve of the singer sends again and calls no stage", approveBob,
       [](Kit& k) { k.cmd(R"({"approve":"ph-bob"})"); },
       [](const wire::KaraokeState& st) { EXPECT_EQ(st.SingerId, kBob); }, {}},
      {"approve of a denied member changes nothing",
       [](Kit& k) { k.cmd(R"({"allow":{"ph-bob":false}})"); },
       [](Kit& k) { EXPECT_EQ(k.cmd(R"({"approve":"ph-bob"})"), ""); }, nullptr, {}},
      {"approve of a member who stepped out changes nothing",
       [](Kit& k) {
         // Bob asks while he is still in, so it is his stepping out, not a missing ask, that
         // leaves the approve without effect.
         k.ask(*k.bob, false);
         k.stepOut(*k.bob);
       },
       [](Kit& k) { k.cmd(R"({"approve":"ph-bob"})"); }, nullptr, {}},
      {"allow false for the singer: denied, mic free, asks gone, no stage call",
       [](Kit& k) {
         // One command then hits both cases at once: Bob loses the mic and Cat loses a waiting
         // ask.
         approveBob(k);
         k.ask(*k.cat, false);
       },
       [](Kit& k) { k.cmd(R"({"allow":{"ph-bob":false,"ph-cat":false}})"); },
       [](const wire::KaraokeState& st) {
         EXPECT_TRUE(st.On);
         EXPECT_EQ(st.SingerId, "");
         EXPECT_TRUE(st.Requests.empty());
         EXPECT_EQ(st.DeniedIds(), (std::vector<std::string>{kBob, kCat}));
       },
       {}},
      {"allow with 70 keys looks at the first 64 in byte order, never the host's own id", nullptr,
       [](Kit& k) {
         // The host's id, 62 made-up ids, Bob: 64 keys; Cat is the 65th.
         wire::Object allow{{kHostId, false}, {kBob, false}, {kCat, false}};
         // "ph-b10" to "ph-b71" sort after the host's id and before "ph-bob", because digits come
         // before letters. The host is key 1, these are keys 2 to 63, Bob is 64 and Cat 65.
         for (int i = 0; i < 62; i++)
           allow["ph-b" + std::to_string(10 + i)] = false;
         // "z00" to "z04" sort last and bring the keys to 70.
         for (int i = 0; i < 5; i++)
           allow[numbered(i)] = false;
         const wire::Object c{{"allow", allow}};
         k.host().KaraokeCommandWhy(&c);
       },
       [](const wire::KaraokeState& st) {
         // Only Bob is left of the first 64: the host's id used up a place without being denied,
         // and the 62 made-up ids belong to no member. Cat lies past the cut.
         EXPECT_EQ(st.DeniedIds(), std::vector<std::string>{kBob});
       },
       {}},
      {"deny declines the ask and the member may ask again",
       [](Kit& k) { k.ask(*k.bob, false); },
       [](Kit& k) { k.cmd(R"({"deny":"ph-bob"})"); },
       [](const wire::KaraokeState& st) {
         EXPECT_TRUE(st.Requests.empty());
         // A declined ask is not a ban: Denied stays empty, which is why the second ask below is
         // filed.
         EXPECT_TRUE(st.Denied.empty());
       },
       {},
       [](Kit& k) {
         k.ask(*k.bob, false);
         EXPECT_TRUE(k.host().KaraokeState().HasRequest(kBob));
       }},
      {"off ends the turn, keeps the asks to speak and brings the song back",
       [](Kit& k) {
         approveBob(k);
         k.ask(*k.cat, true);
       },
       [](Kit& k) { k.cmd(R"({"on":false})"); },
       [](const wire::KaraokeState& st) {
         EXPECT_FALSE(st.On);
         EXPECT_EQ(st.SingerId, "");
         EXPECT_EQ(idsOf(st), (std::vector<std::string>{"ph-cat:speak"}));
       },
       {"out(ph-bob)"}},
      {"a speech for a member who stepped out is refused and changes nothing",
       [](Kit& k) { k.stepOut(*k.bob); },
       [](Kit& k) {
         EXPECT_EQ(k.cmd(R"({"speech":true,"spk":"ph-bob"})"),
                   "That phone can't speak right now — it stepped out, is not allowed the mic, or "
                   "left.");
         EXPECT_TRUE(k.f.events.WaitFor(k.f.events.syncLines,
                                        "🎙 no speech for Bob — it stepped out, is not allowed "
                                        "the mic, or left (the master is told; nothing changes)"));
       },
       nullptr, {}},
      {"approve of an ask to speak starts the speech, not a turn",
       [](Kit& k) { k.ask(*k.cat, true); },
       [](Kit& k) { k.cmd(R"({"approve":"ph-cat"})"); },
       [](const wire::KaraokeState& st) {
         // The empty step list also matters here: the approve makes no stage call, unlike one for
         // an ask to sing.
         EXPECT_TRUE(st.On && st.Speech);
         EXPECT_EQ(st.SingerId, kCat);
         EXPECT_TRUE(st.Requests.empty());
       },
       {}},
      {"the same ask twice files it once, with no deny",
       [](Kit& k) { k.ask(*k.bob, false); },
       [](Kit& k) { k.ask(*k.bob, false); }, nullptr, {}},
      {"an ask to sing that becomes one to speak keeps its place",
       [](Kit& k) {
         k.ask(*k.bob, false);
         k.ask(*k.cat, false);
       },
       [](Kit& k) { k.ask(*k.bob, true); },
       [](const wire::KaraokeState& st) {
         // Bob asked first and must stay first. Had the new ask been removed and added again, the
         // list would read Cat, then Bob.
         EXPECT_EQ(idsOf(st), (std::vector<std::string>{"ph-bob:speak", "ph-cat:sing"}));
       },
       {}},
      {"done needs no kw; with somebody else asking it only frees the mic",
       [](Kit& k) {
         approveBob(k);
         k.ask(*k.cat, false);
       },
       [](Kit& k) {
         k.bob->Say(R"({"type":"sing_request","done":true,"hb":1})");
         k.sync(*k.bob);
       },
       [](const wire::KaraokeState& st) {
         // Karaoke stays on because Cat is present and still asks to sing, so there is no "out"
         // call either. The next row has the same asks with Cat away and ends the other way.
         EXPECT_TRUE(st.On);
         EXPECT_EQ(st.SingerId, "");
         EXPECT_EQ(idsOf(st), (std::vector<std::string>{"ph-cat:sing"}));
       },
       {}},
      {"handing back with only asks to speak and asks of the away ends karaoke",
       [](Kit& k) {
         approveBob(k);
         k.ask(*k.cat, false);
         // Cat's ask was filed, but she is away, so nobody is left who could take the mic.
         k.stepOut(*k.cat);
       },
       [](Kit& k) {
         k.bob->Say(R"({"type":"sing_request","done":true,"hb":true})");
         k.sync(*k.bob);
       },
       [](const wire::KaraokeState& st) {
         // With no singer to wait for, the hand-back switches karaoke off, clears Cat's ask and
         // takes Bob off the stage.
         EXPECT_FALSE(st.On);
         EXPECT_TRUE(st.Requests.empty());
       },
       {"out(ph-bob)"}},
      {"the end of a turn from one who does not sing changes nothing", approveBob,
       [](Kit& k) {
         k.cat->Say(R"({"type":"sing_request","done":true,"hb":1})");
         k.sync(*k.cat);
       },
       nullptr, {}},
      {"an ask without the karaoke voice's generation is refused with the update text", nullptr,
       [](Kit& k) {
         k.bob->Say(R"({"type":"sing_request","kw":1})");
         auto deny = k.bob->NextOf("deny");
         // This leaves only the lambda when it fails; the test still compares the row's lines and
         // steps.
         ASSERT_TRUE(deny);
         EXPECT_EQ(wire::OptString(&*deny, "reason", ""),
                   "This phone needs the Palimbrosa update to sing (the karaoke voice changed in "
                   "v6.46).");
         EXPECT_TRUE(k.f.events.WaitFor(k.f.events.announced,
                                        "🎤 Bob needs the Palimbrosa update to sing"));
       },
       nullptr, {}},
      {"a denied member's ask is refused",
       [](Kit& k) { k.cmd(R"({"allow":{"ph-bob":false}})"); },
       [](Kit& k) {
         // With kw 2 the ask passes the check on the voice's generation, so the refusal can only
         // come from the allow command.
         k.bob->Say(R"({"type":"sing_request","kw":2})");
         auto deny = k.bob->NextOf("deny");
         ASSERT_TRUE(deny);
         EXPECT_EQ(wire::OptString(&*deny, "reason", ""),
                   "The party master has switched karaoke off for this phone.");
       },
       nullptr, {}},
      {"the singer's line closing frees the mic and leaves karaoke on", approveBob,
       [](Kit& k) {
         k.bob->Close();
         // A closed line can't answer a ping, so the record is polled instead of using sync.
         EXPECT_TRUE(Eventually([&] { return k.host().KaraokeState().SingerId.empty(); }));
       },
       [](const wire::KaraokeState& st) {
         EXPECT_TRUE(st.On);
         EXPECT_EQ(st.SingerId, "");
       },
       {}},
  };
}

// Every row gets its own host and phones, so no row depends on the one before it. Each phone must
// read exactly one line equal to the record held, or none at all when the row has no line check.
TEST(HostKaraoke, EachCommandAndAskGivesItsLineAndItsSteps) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    Kit k;
    ASSERT_TRUE(k.bob && k.cat);
    if (row.before) row.before(k);
    // Throws away the lines from joining and from "before"; otherwise they would be counted as the
    // act's.
    k.karaokeLines(*k.bob);
    k.karaokeLines(*k.cat);
    const std::pair<size_t, size_t> mark = k.mark();
    row.act(k);
    const wire::KaraokeState held = k.host().KaraokeState();
    for (Peer* p : {k.bob.get(), k.cat.get()}) {
      // Only the row that closes Bob's line gets here with him gone; Cat's reading then stands for
      // the phones that remain.
      if (p == k.bob.get() && !k.bob->ok()) continue;
      const std::vector<wire::Object> lines = k.karaokeLines(*p);
      if (!row.line) {
        // The message is built only when the check fails, so front() is never called on an empty
        // list.
        EXPECT_TRUE(lines.empty()) << wire::Encode(lines.front());
        continue;
      }
      // Two lines are a failure too, even when the last is right: one act must be told once.
      if (lines.size() != 1u) {
        ADD_FAILURE() << (p == k.bob.get() ? "Bob" : "Cat") << " read " << lines.size()
                      << " karaoke lines, not one";
        continue;
      }
      const wire::KaraokeState read = wire::KaraokeStateFromJSON(&lines[0]);
      EXPECT_EQ(wire::Encode(read.ToJSON()), wire::Encode(held.ToJSON()));
      row.line(read);
    }
    // Read after the quiet waits above, so a stage call that comes a little late is still counted.
    EXPECT_EQ(k.stepsSince(mark), row.steps);
    if (row.also) row.also(k);
  }
}

// The ids the host holds denied, read under its lock: a copy would be cut to what a phone reads.
std::vector<std::string> deniedHeld(Host& host) {
  std::lock_guard lock(HostProbe::KaraokeMu(host));
  // The probe reaches the host's own record, so the lock has to last until the ids are copied out.
  return HostProbe::Karaoke(host).DeniedIds();
}

// The denied ids of the last karaoke line each phone read.
std::vector<std::vector<std::string>> deniedRead(Kit& k) {
  std::vector<std::vector<std::string>> out;
  for (Peer* p : {k.bob.get(), k.cat.get()}) {
    const std::vector<wire::Object> lines = k.karaokeLines(*p);
    // "no line" can't equal a list of real ids, so a phone that read nothing shows up as a plain
    // mismatch.
    out.push_back(lines.empty() ? std::vector<std::string>{"no line"}
                                : wire::KaraokeStateFromJSON(&lines.back()).DeniedIds());
  }
  return out;
}

TEST(HostKaraoke, OnlyMembersAreDeniedAndEveryPhoneReadsEachOfThem) {
  Kit k;
  ASSERT_TRUE(k.bob && k.cat);
  k.cmd(R"({"allow":{"ph-bob":false}})");
  // Made-up ids that sort before the members: kept, they would push Bob off every line.
  constexpr int kMadeUp = 10000;
  // At most 64 keys of a command are looked at, so the ids go in batches: 156 full commands and a
  // last one with 16.
  for (int sent = 0; sent < kMadeUp;) {
    wire::Object allow;
    for (int i = 0; i < 64 && sent < kMadeUp; i++, sent++)
      allow["a" + std::to_string(100000 + sent)] = false;
    const wire::Object c{{"allow", allow}};
    k.host().KaraokeCommandWhy(&c);
  }
  // Sent after the flood, to show that a member can still be denied and that this one line brings
  // both ids to the phones.
  k.cmd(R"({"allow":{"ph-cat":false}})");
  const std::vector<std::string> both{kBob, kCat};
  EXPECT_EQ(deniedHeld(k.host()), both);
  EXPECT_EQ(deniedRead(k), (std::vector<std::vector<std::string>>{both, both}));
}

TEST(HostKaraoke, DeniedMembersWhoLeftMakeRoomForAMemberDeniedNow) {
  Kit k;
  ASSERT_TRUE(k.bob && k.cat);
  {
    // A long party: the record is full of members denied before they left, all before Bob.
    std::lock_guard lock(HostProbe::KaraokeMu(k.host()));
    // Put in through the probe, because an allow command would not keep ids that are no members.
    // "a100" to "a163" fill all 64 places.
    for (int i = 0; i < 64; i++)
      HostProbe::Karaoke(k.host()).Denied.insert("a" + std::to_string(100 + i));
  }
  k.cmd(R"({"allow":{"ph-bob":false}})");
  const std::vector<std::string> held = deniedHeld(k.host());
  // Bob would be the 65th, so one of those who left has to go. The size stays 64 and the phones
  // read exactly the list that is held.
  EXPECT_EQ(held.size(), 64u);
  EXPECT_NE(std::find(held.begin(), held.end(), kBob), held.end());
  EXPECT_EQ(deniedRead(k), (std::vector<std::vector<std::string>>{held, held}));
}

TEST(HostKaraoke, CommandLinesComeOnlyFromTheDeckHolder) {
  Kit k;
  ASSERT_TRUE(k.bob && k.cat);
  k.bob->Say(R"({"type":"cmd_karaoke","on":true})");
  auto deny = k.bob->NextOf("deny");
  ASSERT_TRUE(deny);
  EXPECT_EQ(wire::OptString(&*deny, "reason", ""), "Only the party master controls karaoke.");
  // The deny has already come back, so the command was handled and the record can be read without
  // a wait.
  EXPECT_FALSE(k.host().KaraokeState().On);

  ASSERT_TRUE(k.host().HostHandDeck(kBob));
  // Holding the deck is not enough: with Cat away, Bob's next command gets past the first refusal
  // and meets the one about the speaker.
  k.stepOut(*k.cat);
  k.bob->Say(R"({"type":"cmd_karaoke","speech":true,"spk":"ph-cat"})");
  deny = k.bob->NextOf("deny");
  ASSERT_TRUE(deny);
  EXPECT_EQ(wire::OptString(&*deny, "reason", ""),
            "That phone can't speak right now — it stepped out, is not allowed the mic, or left.");

  k.bob->Say(R"({"type":"cmd_karaoke","on":true})");
  // Read from Cat's phone, not from Bob's, to show that the change reaches the others and not just
  // the sender.
  auto line = k.cat->NextOf("karaoke");
  ASSERT_TRUE(line);
  EXPECT_TRUE(wire::OptBool(&*line, "on", false));
}

TEST(HostKaraoke, TheSpeakersCountInStartsOncePerSpeaker) {
  // Speech mode itself comes with its own feature; here the record is put in speech as it would.
  Kit k;
  ASSERT_TRUE(k.bob && k.cat);
  const auto speakWith = [&](const std::string& id) {
    // Only On, Speech and SingerId are set here; SpeakAt is left to the host, and that is what the
    // test looks at. The inner block lets go of the karaoke lock before the broadcast.
    k.host().stageStep([&] {
      {
        std::lock_guard lock(HostProbe::KaraokeMu(k.host()));
        wire::KaraokeState& st = HostProbe::Karaoke(k.host());
        st.On = st.Speech = true;
        st.SingerId = id;
      }
      k.host().broadcastKaraokeLocked();
    });
    return k.host().KaraokeState().SpeakAt;
  };
  const int64_t first = speakWith(kBob);
  EXPECT_EQ(first, k.f.clock.NowMs() + 3000);
  k.f.clock.Advance(1000);
  // The same speaker is sent again one second later. A count-in that started afresh would give
  // first + 1000.
  EXPECT_EQ(speakWith(kBob), first);
  // A new speaker gets a full three seconds from the present time, which is first + 1000.
  EXPECT_EQ(speakWith(kCat), k.f.clock.NowMs() + 3000);
}

}  // namespace host_karaoke_test
}  // namespace palimbrosa::party::hosttest
