// Remembered places on a started host with scripted peers: the welcome's "st", putting a fresh
// joiner back at its place 1200 ms after its first tune (or leaving it, with the reason), and the
// together marks of a round this PC heard and of a desk set that held through three looks.
#include <gtest/gtest.h>

#include "host_play_fixture.h"

namespace palimbrosa::party::hosttest {
namespace host_places_test {

using namespace std::chrono_literals;

constexpr const char* kHostId = "pc-00000000000000aa";
constexpr const char* kWhy = "a person left it there on the desk 3 time(s), the last on 5 Mar";

class PlaceRecorder : public PlayListener, public PlaceListener, public HostFineListener {
 public:
  Place PlaceOf(const std::string&) override {
    std::lock_guard lock(mu);
    return place;
  }
  void OnPlaced(const std::string& id, int64_t was, int64_t nu) override {
    add(calls, "OnPlaced " + id + " " + std::to_string(was) + " " + std::to_string(nu));
  }
  void OnTogetherMark(const std::string& id, int64_t rel, int64_t nu, bool ear) override {
    add(marks, id + " " + std::to_string(rel) + " " + std::to_string(nu) + (ear ? " ear" : " mic"));
  }
  int64_t HostOwnNudgeMs() override { return ownNudge.load(); }
  int64_t HostOwnFineMs() override { return ownFine.load(); }

  Place place{0, kWhy, true};
  std::atomic<int64_t> ownNudge{0};
  std::atomic<int64_t> ownFine{0};
  std::vector<std::string> marks;
};

class PlaceFixture : public PlayFixtureOf<PlaceRecorder> {
 public:
  // A fresh joiner from 127.0.0.150 with its welcome; nullptr when it was not admitted.
  std::unique_ptr<Peer> JoinFresh(const std::string& id, wire::Object* welcome = nullptr) {
    auto peer = std::make_unique<Peer>("127.0.0.150", port);
    peer->Hello(id, wire::Object{{"name", id}, {"fj", 1}});
    std::optional<wire::Object> w = peer->NextOf("welcome");
    if (!w || !peer->NextOf("nets")) return nullptr;
    if (welcome) *welcome = *w;
    return peer;
  }
  void SetPlace(int64_t ms, bool known = true) {
    std::lock_guard lock(events.mu);
    events.place = Place{ms, kWhy, known};
  }
  // Both devices report the same start of the song that plays, and the solve grades them.
  void InStep(const std::string& id) { ReadsOff(id, 0); }
  // This PC reports the song's start and id reports it off ms later; the solve grades them.
  void ReadsOff(const std::string& id, int64_t off) {
    const wire::PlaybackState st = host->State();
    host->notePos(kHostId, st.AnchorMs, st.Seq, 0);
    host->notePos(id, st.AnchorMs + off, st.Seq, 0);
    host->SolvePos(false);
  }
  std::vector<std::string> Marks() { return events.Copy(events.marks); }
};

TEST(HostPlaces, AFreshJoinerIsPutBackWithin40To350Ms) {
  struct Case {
    int64_t place;
    bool moved;
    const char* line;
  };
  const Case cases[] = {
      {39, false,
       "🎯 B joined at 0 ms — 39 ms from where it played together with this PC (a person left it "
       "there on the desk 3 time(s), the last on 5 Mar): left there"},
      {40, true,
       "🎯 B starts at +40 ms (it joined at 0): where it played together with this PC — a person "
       "left it there on the desk 3 time(s), the last on 5 Mar; one desk tap (↶) undoes it"},
      {-350, true, "🎯 B starts at -350 ms (it joined at 0)"},
      {351, false,
       "🎯 B joined at 0 ms — 351 ms from where this PC remembers it (+351 ms: a person left it "
       "there on the desk 3 time(s), the last on 5 Mar): too far to be the same place, left to "
       "the rounds"},
  };
  for (const Case& c : cases) {
    PlaceFixture f;
    f.SetPlace(c.place);
    wire::Object welcome;
    std::unique_ptr<Peer> b = f.JoinFresh("B", &welcome);
    ASSERT_TRUE(b);
    EXPECT_EQ(wire::OptInt64(&welcome, "st", -9999), c.place);
    ASSERT_TRUE(PlayFixtureOf<PlaceRecorder>::Handled(*b, wire::Decode(R"({"type":"tune","nu":0})").value()));
    f.Advance(1199);
    EXPECT_TRUE(f.events.Copy(f.events.syncLines).empty());
    f.Advance(1);
    ASSERT_TRUE(f.events.WaitFor(f.events.syncLines, c.line)) << c.place;
    std::optional<wire::Object> set = b->NextOf("set_tune", c.moved ? 5s : 300ms);
    EXPECT_EQ(set.has_value(), c.moved) << c.place;
    if (c.moved) {
      EXPECT_EQ(wire::Encode(*set), R"({"lk":false,"nu":)" + std::to_string(c.place) +
                                        R"(,"type":"set_tune"})");
      EXPECT_EQ(f.events.Count(f.events.calls, "OnPlaced B 0 " + std::to_string(c.place)), 1);
    }
    EXPECT_EQ(f.events.Copy(f.events.syncLines).size(), 1u);
  }
}

TEST(HostPlaces, TheTargetCountsBothTunesAndTheWelcomeOnlyForFreshJoiners) {
  PlaceFixture f;
  f.SetPlace(100);
  f.events.ownNudge = 30;
  f.events.ownFine = 7;  // counts as 5
  wire::Object welcome;
  std::unique_ptr<Peer> b = f.JoinFresh("B", &welcome);
  ASSERT_TRUE(b);
  EXPECT_EQ(wire::OptInt64(&welcome, "st", 0), 135);
  // Its own fine tune of 10 is taken off: 30 + 5 + 100 - 10.
  ASSERT_TRUE(PlayFixtureOf<PlaceRecorder>::Handled(
      *b, wire::Decode(R"({"type":"tune","nu":-20,"fn":10})").value()));
  f.Advance(1200);
  std::optional<wire::Object> set = b->NextOf("set_tune");
  ASSERT_TRUE(set);
  EXPECT_EQ(wire::OptInt64(&*set, "nu", 0), 125);

  std::unique_ptr<Peer> c = f.Join("127.0.0.151", "C");  // chose no party itself
  ASSERT_TRUE(c);
  ASSERT_TRUE(f.host->HostHandDeck("C"));  // a holder that can listen runs the rounds
  auto raw = std::make_unique<Peer>("127.0.0.152", f.port);
  raw->Hello("D", wire::Object{{"fj", 1}});
  std::optional<wire::Object> w = raw->NextOf("welcome");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->contains("st"));
}

TEST(HostPlaces, EachBlockGivesOneLineWithItsReasonAndNoMove) {
  using Setup = std::function<std::unique_ptr<Peer>(PlaceFixture&, Peer&)>;
  const Setup none = [](PlaceFixture&, Peer&) { return nullptr; };
  struct Case {
    const char* what;
    Setup setup;
    const char* tune;
    const char* reason;
  };
  const Case cases[] = {
      {"another holder",
       [](PlaceFixture& f, Peer&) {
         std::unique_ptr<Peer> c = f.Join("127.0.0.151", "C");
         if (!c || !f.host->HostHandDeck("C")) ADD_FAILURE() << "C holds no deck";
         return c;
       },
       R"({"type":"tune","nu":0})", "the deck's holder runs the rounds"},
      {"it holds the deck",
       [](PlaceFixture& f, Peer&) {
         if (!f.host->HostHandDeck("B")) ADD_FAILURE() << "B holds no deck";
         return nullptr;
       },
       R"({"type":"tune","nu":0,"ea":1})", "it holds the deck"},
      {"held", none, R"({"type":"tune","nu":0,"lk":true})", "it is held"},
      {"earphones", none, R"({"type":"tune","nu":0,"ea":1})",
       "its sound is in earphones or on Bluetooth"},
      {"stepped out",
       [](PlaceFixture&, Peer& b) {
         PlayFixtureOf<PlaceRecorder>::Handled(b, wire::Decode(R"({"type":"step","out":1})").value());
         return nullptr;
       },
       R"({"type":"tune","nu":0})", "it stepped out or rests"},
      {"sings",
       [](PlaceFixture& f, Peer&) {
         std::lock_guard lock(HostProbe::KaraokeMu(*f.host));
         HostProbe::Karaoke(*f.host).On = true;
         HostProbe::Karaoke(*f.host).SingerId = "B";
         return nullptr;
       },
       R"({"type":"tune","nu":0})", "it sings"},
  };
  for (const Case& c : cases) {
    PlaceFixture f;
    f.SetPlace(100);
    std::unique_ptr<Peer> b = f.JoinFresh("B");
    ASSERT_TRUE(b) << c.what;
    std::unique_ptr<Peer> other = c.setup(f, *b);
    ASSERT_TRUE(PlayFixtureOf<PlaceRecorder>::Handled(*b, wire::Decode(c.tune).value()));
    f.Advance(1200);
    ASSERT_TRUE(f.events.WaitFor(
        f.events.syncLines,
        "🎯 B joined — this PC remembers its place, and leaves it: " + std::string(c.reason)))
        << c.what;
    EXPECT_EQ(f.events.Copy(f.events.syncLines).size(), 1u) << c.what;
    EXPECT_FALSE(b->NextOf("set_tune", 200ms)) << c.what;
  }
}

TEST(HostPlaces, ADeskSetBeforeThePlacingWins) {
  PlaceFixture f;
  f.SetPlace(100);
  std::unique_ptr<Peer> b = f.JoinFresh("B");
  ASSERT_TRUE(b);
  ASSERT_TRUE(PlayFixtureOf<PlaceRecorder>::Handled(*b, wire::Decode(R"({"type":"tune","nu":0})").value()));
  f.host->djTune("B", 10, false);
  ASSERT_TRUE(b->NextOf("set_tune"));
  f.Advance(1200);
  EXPECT_FALSE(b->NextOf("set_tune", 300ms));
  EXPECT_TRUE(f.events.Copy(f.events.syncLines).empty());
}

TEST(HostPlaces, ARoundMarkNeedsATuneThatStood15SecondsAndAMemberInStep) {
  PlaceFixture f;
  f.events.ownNudge = 10;
  std::unique_ptr<Peer> b = f.Join("127.0.0.150", "B");
  ASSERT_TRUE(b);
  f.host->DjLoad("dQw4w9WgXcQ", "Song");
  ASSERT_TRUE(PlayFixtureOf<PlaceRecorder>::Handled(
      *b, wire::Decode(R"({"type":"tune","nu":50,"fn":-4})").value()));
  f.Advance(14999);
  f.InStep("B");
  f.host->placeMicMarks({"B", "gone"});
  EXPECT_TRUE(f.Marks().empty());
  f.Advance(1);
  f.host->placeMicMarks({"B"});  // its seat was graded 1 ms ago
  EXPECT_EQ(f.Marks(), (std::vector<std::string>{"B 35 50 mic"}));  // 50 - 5 - 10
  f.Advance(9001);  // the seat's reading is too old
  f.host->placeMicMarks({"B"});
  EXPECT_EQ(f.Marks().size(), 1u);
}

// In step by the wire means all of it: a report of the state that plays, a fresh seat reading
// within 40 ms, and not catching up after a stall, where a device merely passes by.
TEST(HostPlaces, ARoundMarkNeedsTheMemberInStepByTheWire) {
  struct Case {
    const char* what;
    std::function<void(PlaceFixture&)> wire;
    bool marked;
  };
  const std::vector<Case> cases = {
      {"in step", [](PlaceFixture& f) { f.InStep("B"); }, true},
      {"no report of its own", [](PlaceFixture&) {}, false},
      {"its report is of the state before",
       [](PlaceFixture& f) {
         f.InStep("B");
         f.host->DjPause();
         f.host->DjPlay();
       },
       false},
      {"its seat reads 41 ms off", [](PlaceFixture& f) { f.ReadsOff("B", 41); }, false},
      {"its seat's reading is 9001 ms old",
       [](PlaceFixture& f) {
         f.InStep("B");
         f.Advance(9001);
       },
       false},
      {"catching up after a stall, 38 ms off",
       [](PlaceFixture& f) {
         // The wall's narrower band grades 38 ms as off, so the stall makes it catching up.
         HostProbe::SetWallOn(*f.host, true);
         f.host->wireQuiet("B", "its player stopped (a stall)", true);
         for (int i = 0; i < 3; i++) {
           f.Advance(1000);
           f.ReadsOff("B", 38);
         }
         EXPECT_TRUE(f.host->CatchingUp("B"));
       },
       false},
  };
  for (const Case& c : cases) {
    PlaceFixture f;
    f.events.ownNudge = 10;
    std::unique_ptr<Peer> b = f.Join("127.0.0.150", "B");
    ASSERT_TRUE(b) << c.what;
    f.host->DjLoad("dQw4w9WgXcQ", "Song");
    ASSERT_TRUE(PlayFixtureOf<PlaceRecorder>::Handled(
        *b, wire::Decode(R"({"type":"tune","nu":50,"fn":-4})").value()));
    f.Advance(15000);
    c.wire(f);
    f.host->placeMicMarks({"B"});
    EXPECT_EQ(f.Marks(),
              c.marked ? std::vector<std::string>{"B 35 50 mic"} : std::vector<std::string>{})
        << c.what;
  }
}

TEST(HostPlaces, ADeskSetThatHeldThroughThreeLooksIsMarked) {
  PlaceFixture f;
  f.events.ownNudge = -10;
  std::unique_ptr<Peer> b = f.Join("127.0.0.150", "B");
  ASSERT_TRUE(b);
  f.host->DjLoad("dQw4w9WgXcQ", "Song");
  ASSERT_TRUE(PlayFixtureOf<PlaceRecorder>::Handled(*b, wire::Decode(R"({"type":"tune","nu":0})").value()));
  auto look = [&] {
    f.clock.Advance(19999);
    f.InStep("B");
    f.Advance(1);
  };
  // A second set 30 s after the first takes the first's looks away.
  f.host->djTune("B", 40, false);
  look();
  f.clock.Advance(10000);
  f.host->djTune("B", 60, false);
  look();  // the first's second look finds a newer set; the second's first look
  look();
  EXPECT_TRUE(f.Marks().empty());
  look();  // the second's third look
  look();
  EXPECT_EQ(f.Marks(), (std::vector<std::string>{"B 70 60 ear"}));  // 60 + 0 - (-10)

  // Out of step at one look: nothing.
  f.host->djTune("B", 80, false);
  look();
  f.Advance(20000);
  look();
  EXPECT_EQ(f.Marks().size(), 1u);
}

}  // namespace host_places_test
}  // namespace palimbrosa::party::hosttest
