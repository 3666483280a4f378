// Starting an auto-tune round on a started host with scripted peers: the refusals, the slots and
// the watch, the deck holder's "cmd_cal", and how a measurer's "cmd_cal_adj" is cleaned.
#include <gtest/gtest.h>

#include "host_play_fixture.h"

namespace palimbrosa::party::hosttest {
namespace host_calstart_test {

using namespace std::chrono_literals;

// Plays tuning rounds from both ends: a test calls the host or sends a peer's line, then reads the
// messages the peers received and the errors and calls the listener recorded. Time comes from the
// fixture's clock, which stands still until a test advances it, so start times and watch limits
// are checked to the millisecond. A check that nothing was sent waits 300 ms, since silence can
// only be shown by waiting it out.
constexpr const char* kHostId = "pc-00000000000000aa";

class CalListener : public PlayListener {
 public:
  void OnCalStart(int64_t t0, int64_t slotMs, const std::string& measurer,
                  const std::vector<std::string>& slots) override {
    // Flattens the round into one string so that a single count checks all the arguments. When the
    // host measures, its id appears twice: first as the measurer, then as a slot.
    std::string text = "OnCalStart " + std::to_string(t0) + " " + std::to_string(slotMs) + " " +
                       measurer;
    for (const std::string& s : slots) text += " " + s;
    add(calls, text);
  }
};

using CalFixture = PlayFixtureOf<CalListener>;

wire::Object line(const std::string& json) {
  return wire::Decode(json).value();
}

// Joins the ids with single spaces and shows an entry that is not a string as "?". The array
// pointer is used unchecked, so the message must carry "slots".
std::string slotsOf(const wire::Object& start) {
  std::string out;
  for (const wire::Value& v : *wire::OptArray(&start, "slots"))
    out += (out.empty() ? "" : " ") + wire::toString(v).value_or("?");
  return out;
}

TEST(HostCalStart, RefusalsTheTwoSlotRoundAndItsWatch) {
  CalFixture f;
  // Nobody has joined yet, so this start gives the first of the two errors compared below; the
  // start during the song gives the second.
  f.host->HostCalStartBy("");
  std::unique_ptr<Peer> ann = f.Join("127.0.0.150", "phone-1", wire::Object{{"name", "Ann"}});
  ASSERT_TRUE(ann);
  f.host->DjLoad("dQw4w9WgXcQ", "Song");
  ASSERT_TRUE(f.host->State().Playing);
  f.host->HostCalStartBy("phone-1");
  EXPECT_FALSE(ann->NextOf("cal_start", 300ms));
  EXPECT_EQ(f.events.Copy(f.events.errors),
            (std::vector<std::string>{"Auto-tune needs somebody else in the party to listen to.",
                                      "Pause the music first — auto-tune needs a quiet room."}));

  f.host->DjPause();
  // Read before the start, with no advance in between, so that t0 can be compared exactly with
  // this moment plus 3000 ms.
  const int64_t now = f.clock.NowMs();
  f.host->HostCalStartBy("nobody-here");  // not a member: the host listens itself
  std::optional<wire::Object> start = ann->NextOf("cal_start");
  ASSERT_TRUE(start);
  EXPECT_EQ(wire::OptInt64(&*start, "t0", 0), now + 3000);
  EXPECT_EQ(wire::OptInt64(&*start, "slotMs", 0), 1500);
  EXPECT_EQ(wire::OptString(&*start, "measurerId", ""), kHostId);
  // The host heads the list as a party device and is not added again for being the measurer.
  EXPECT_EQ(slotsOf(*start), std::string(kHostId) + " phone-1");
  EXPECT_EQ(f.events.Count(f.events.calls, "OnCalStart " + std::to_string(now + 3000) + " 1500 " +
                                               kHostId + " " + kHostId + " phone-1"),
            1);
  // Two slots, and the 3.4 s a PC's ear records past the last one before it reads them.
  f.Advance(10999);
  EXPECT_EQ(f.events.Copy(f.events.errors).size(), 2u);
  // This completes 11000 ms since the start. The count was still two a millisecond earlier, so the
  // third error pins the exact limit.
  f.Advance(1);
  EXPECT_EQ(f.events.Copy(f.events.errors).back(),
            "🎤 Host PC never reported back — nothing was changed. Try again, or let another "
            "device listen.");
}

// The host PC's page said it could not measure: its watch must not then call it silent, unless
// another device measures, whose silence is still news; a result that still comes is taken.
TEST(HostCalStart, TheOwnPagesFailureEndsItsWatchWithoutNeverReportedBack) {
  const std::string silent =
      "🎤 Ann never reported back — nothing was changed. Try again, or let another device listen.";
  struct Case {
    const char* what;
    const char* measurer;  // "" for this PC
    bool result;           // this PC's result follows its failure
    std::vector<std::string> errors;
  };
  // The failure silences the watch only when this PC is the measurer. With Ann measuring, her
  // silence is still reported under the name she joined with.
  const Case cases[] = {
      {"this PC measures", "", false, {}},
      {"Ann measures; only this PC's chirp failed", "phone-1", false, {silent}},
      {"this PC's ear still sends its result", "", true, {}},
  };
  for (const Case& c : cases) {
    // A fresh host for each case, because the whole error list is compared and a round left over
    // would add to it.
    CalFixture f;
    std::unique_ptr<Peer> ann = f.Join("127.0.0.150", "phone-1", wire::Object{{"name", "Ann"}});
    ASSERT_TRUE(ann) << c.what;
    f.host->HostCalStartBy(c.measurer);
    ASSERT_TRUE(ann->NextOf("cal_start")) << c.what;
    f.host->HostCalFailed();
    if (c.result) {
      // The failure must not end the round: if it did, this result would find no round and Ann
      // would get no "cal_adj".
      f.host->HostCalAdj(MsById{{"phone-1", 30}});
      std::optional<wire::Object> adj = ann->NextOf("cal_adj");
      ASSERT_TRUE(adj) << c.what;
      EXPECT_EQ(wire::Encode(*wire::OptObject(&*adj, "adj")), R"({"phone-1":30})") << c.what;
    }
    f.Advance(11000);
    EXPECT_EQ(f.events.Copy(f.events.errors), c.errors) << c.what;
  }
}

TEST(HostCalStart, TwelveSlotsAtMostAndAnOutsideMeasurerTakesTheLast) {
  CalFixture f;
  std::vector<std::unique_ptr<Peer>> peers;
  // Each peer has its own address, .160 to .173, because the host accepts only four lines from one
  // address.
  for (int i = 0; i < 14; i++) {
    peers.push_back(f.Join("127.0.0." + std::to_string(160 + i), "m" + std::to_string(i)));
    ASSERT_TRUE(peers.back()) << i;
  }
  // The count in the name is of members: with the host in front and m0 to m10 behind, the string
  // holds twelve ids. The other three members get no slot.
  std::string first11 = kHostId;
  for (int i = 0; i < 11; i++) first11 += " m" + std::to_string(i);
  f.host->HostCalStartBy("");
  std::optional<wire::Object> start = peers[0]->NextOf("cal_start");
  ASSERT_TRUE(start);
  EXPECT_EQ(slotsOf(*start), first11);

  // The first round is still running, as the clock has not moved; a new start replaces it and
  // makes m13 the measurer.
  f.host->HostCalStartBy("m13");
  start = peers[0]->NextOf("cal_start");
  ASSERT_TRUE(start);
  // Cutting at the last space removes " m10", so the expected list is the host, m0 to m9 and then
  // m13, still twelve.
  EXPECT_EQ(slotsOf(*start), first11.substr(0, first11.rfind(' ')) + " m13");
  EXPECT_EQ(wire::OptString(&*start, "measurerId", ""), "m13");
  EXPECT_TRUE(f.host->isMeasurer("m13"));
}

TEST(HostCalStart, CmdCalCountsOnlyFromTheDeckHolderWhoMeasures) {
  CalFixture f;
  std::unique_ptr<Peer> ann = f.Join("127.0.0.150", "phone-1");
  std::unique_ptr<Peer> bo = f.Join("127.0.0.151", "phone-2");
  ASSERT_TRUE(ann && bo && f.host->HostHandDeck("phone-1"));
  // Handled is true here although the command has no effect, so the refusal has to be shown by the
  // missing "cal_start" and the unchanged measurer.
  ASSERT_TRUE(PlayFixtureOf<CalListener>::Handled(*bo, line(R"({"type":"cmd_cal"})")));
  EXPECT_FALSE(ann->NextOf("cal_start", 300ms));
  EXPECT_FALSE(f.host->isMeasurer("phone-2"));

  ASSERT_TRUE(PlayFixtureOf<CalListener>::Handled(*ann, line(R"({"type":"cmd_cal"})")));
  std::optional<wire::Object> start = bo->NextOf("cal_start");
  ASSERT_TRUE(start);
  EXPECT_EQ(wire::OptString(&*start, "measurerId", ""), "phone-1");
  EXPECT_TRUE(f.host->isMeasurer("phone-1"));
}

TEST(HostCalStart, AMeasurersResultIsCleanedBeforeItMovesAnyone) {
  std::string thirteen, twelve;
  for (int i = 0; i < 13; i++) {
    thirteen += (i ? "," : "") + std::string("\"d") + std::to_string(i) + "\":20";
    if (i < 12) twelve += (i ? "," : "") + std::string("\"d") + std::to_string(i) + "\":20";
  }
  struct Case {
    std::string adj;
    const char* want;  // the "adj" broadcast, or nullptr for none
  };
  // Thirteen entries void the whole result, while twelve pass. An offset beyond 800 either way is
  // dropped, not clamped: 801 goes and 800 stays. An empty id is dropped too, text counts as 0,
  // and 12.7 is cut to 12. If no entry is left, nothing is broadcast.
  const Case cases[] = {
      {"{" + thirteen + "}", nullptr},
      {"{" + twelve + "}",
       R"({"d0":20,"d1":20,"d10":20,"d11":20,"d2":20,"d3":20,"d4":20,"d5":20,"d6":20,"d7":20,"d8":20,"d9":20})"},
      {R"({"a":801,"b":-801,"c":-800,"d":800})", R"({"c":-800,"d":800})"},
      {R"({"":5,"phone-1":30})", R"({"phone-1":30})"},
      {R"({"phone-1":"x","b":12.7})", R"({"b":12,"phone-1":0})"},
      {R"({"a":900})", nullptr},
      {R"("not an object")", nullptr},
  };
  CalFixture f;
  std::unique_ptr<Peer> ann = f.Join("127.0.0.150", "phone-1");
  std::unique_ptr<Peer> bo = f.Join("127.0.0.151", "phone-2");
  ASSERT_TRUE(ann && bo);
  for (const Case& c : cases) {
    // Armed anew for each case, because an accepted result ends the round and the next one would
    // then be ignored.
    f.host->armCalWatch("phone-2", 7900);
    ASSERT_TRUE(PlayFixtureOf<CalListener>::Handled(
        *bo, line(R"({"type":"cmd_cal_adj","adj":)" + c.adj + "}")));
    std::optional<wire::Object> got = ann->NextOf("cal_adj", c.want ? 5s : 300ms);
    if (!c.want) {
      EXPECT_FALSE(got) << c.adj;
      EXPECT_TRUE(f.host->isMeasurer("phone-2")) << "an empty result ends no round: " << c.adj;
      continue;
    }
    ASSERT_TRUE(got) << c.adj;
    EXPECT_EQ(wire::Encode(*wire::OptObject(&*got, "adj")), c.want) << c.adj;
  }
}

}  // namespace host_calstart_test
}  // namespace palimbrosa::party::hosttest
