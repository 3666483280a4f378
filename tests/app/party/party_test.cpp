// This PC's part in a party, as far as it shows without a network: the view and its quiet rule,
// the callbacks' notes, stepping out, the end's naming, the join's and the power's log lines and
// the link allow-list. The moves over real lines are in the whole-program tests (party_e2e).
#include <gtest/gtest.h>

#include "app/party/party.h"
#include "app/party/partyview.h"
#include "peer.h"
#include "power/power.h"
#include "volume_fixture.h"

namespace palimbrosa::app {
namespace party_test {

using testing::member;
using testing::PageLog;

constexpr const char* kMe = "pc-00000000000000aa";
constexpr const char* kOther = "pc-00000000000000bb";

struct Fixture : testing::Peer {
  Fixture() : Peer(kMe, "Alice") {}
};

std::vector<wire::Member> membersOf(int n) {
  std::vector<wire::Member> list;
  for (int i = 0; i < n; i++)
    list.push_back(member("pc-" + std::to_string(i)));
  return list;
}

TEST(PartyView, InNoPartyEveryKeyHasItsEmptyForm) {
  Fixture f;
  f.app->partyFacet().pushParty();
  f.app->partyFacet().pushParty();
  auto views = f.page->named("party");
  ASSERT_EQ(views.size(), 2u);
  const wire::Object& v = views[0];
  EXPECT_EQ(wire::OptInt(&v, "role", -1), 0);
  EXPECT_TRUE(v.at("members").isList() && v.at("members").list().empty());
  EXPECT_TRUE(v.at("queue").isList() && v.at("queue").list().empty());
  EXPECT_TRUE(v.at("span").isNull());
  EXPECT_TRUE(v.at("nets").isNull());
  EXPECT_FALSE(v.at("canEnd").asBool());
  EXPECT_FALSE(v.at("rest").object().at("on").asBool());
  EXPECT_EQ(wire::OptString(&v, "myAv", "?"), "6.65.1");
  EXPECT_EQ(wire::OptString(&v, "myId", ""), kMe);

  // "quiet" goes out once for two equal pushes, and again after the page reloads.
  auto quiet = f.page->named("quiet");
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_FALSE(quiet[0].at("allowed").asBool());
  EXPECT_TRUE(quiet[0].at("heard").asBool());
  EXPECT_FALSE(quiet[0].at("speak").asBool());
  f.app->onPageReady();
  EXPECT_EQ(f.page->named("quiet").size(), 2u);
  EXPECT_EQ(f.page->named("init").size(), 1u);
  EXPECT_EQ(f.page->named("record").size(), 1u);
}

TEST(PartyView, VersionShownOnlyWhenShortDigitsAndPoints) {
  for (auto [version, shown] : std::vector<std::pair<std::string, std::string>>{
           {"6.65.1", "6.65.1"}, {"6.65.1b", ""}, {"1234567890.12", ""}, {"", ""}}) {
    auto settings = std::make_shared<Settings>();
    auto page = std::make_shared<PageLog>();
    auto app = App::New(settings, Recorder::NewRecorder("", 10), version, "test");
    app->Attach(page, nullptr);
    app->partyFacet().pushParty();
    EXPECT_EQ(wire::OptString(&page->named("party").at(0), "myAv", "?"), shown) << version;
  }
}

TEST(PartyView, QuietOnlyWhileThisPCNeitherRestsNorSingsAndSomeoneElsePlaysAloud) {
  struct Case {
    const char* what;
    std::vector<wire::Member> members;
    bool resting;
    std::string singer;
    bool allowed;
  };
  const wire::Member me = member(kMe), other = member(kOther);
  const Case cases[] = {
      {"alone", {me}, false, "", false},
      {"another plays", {me, other}, false, "", true},
      {"this PC rests", {me, other}, true, "", false},
      {"this PC sings", {me, other}, false, kMe, false},
      {"the other sings", {me, other}, false, kOther, false},
      {"a third plays while the other sings", {me, other, member("pc-3")}, false, kOther, true},
      {"the other stepped out", {me, member(kOther, false, true)}, false, "", false},
      {"the other rests", {me, member(kOther, true)}, false, "", false},
      {"a member without an id", {me, member("")}, false, "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quietAllowed(c.members, kMe, c.resting, c.singer), c.allowed) << c.what;
}

TEST(PartyView, TheQuietRuleFollowsTheSinger) {
  Fixture f;
  ASSERT_GT(f.host(false), 0);
  f.app->OnMembersChanged({member(kMe), member(kOther)});
  auto allowed = [&] {
    f.app->partyFacet().pushParty();
    return f.page->named("quiet").back().at("allowed").asBool();
  };
  EXPECT_TRUE(allowed());
  // The karaoke record is taken on the karaoke work queue.
  f.app->Start();
  wire::KaraokeState k;
  k.On = true;
  for (const char* singer : {kMe, kOther}) {
    k.SingerId = singer;
    f.app->OnKaraoke(k);
    ASSERT_TRUE(testing::drained(*f.app));
    EXPECT_FALSE(allowed()) << singer << " sings";
  }
  k.On = false;  // karaoke off: a singer left in the state sings no more
  f.app->OnKaraoke(k);
  ASSERT_TRUE(testing::drained(*f.app));
  EXPECT_TRUE(allowed());
}

// The room as the host's last view has it, as the page's "quiet" carries it: the device named to
// speak for the room is told so, and so is every device that nobody else can be heard beside.
TEST(PartyView, TheQuietMessageCarriesTheRoomOfTheHostsView) {
  // A member, so that only the views handed in here reach it (a host would send its own).
  volumetest::Welcomed f;
  ASSERT_TRUE(f.welcomed);
  f.app->Start();
  // Rows of the host's view: a device the room hears, and one it does not.
  auto heard = [](const std::string& id) {
    return wire::Value(wire::Object{{"id", id}, {"pl", 1}});
  };
  auto silent = [](const std::string& id) {
    return wire::Value(wire::Object{{"id", id}, {"pl", 1}, {"hd", 0}});
  };
  struct Case {
    const char* what;
    std::vector<wire::Member> members;
    wire::List rows;
    std::string speaker;  // named by the view; empty for none
    std::string singer;   // empty while karaoke is off
    netbook::RoomAnswer want;
  };
  const std::string a = kMe, b = kOther, x = "pc-3";
  const wire::Member me = member(a), other = member(b), third = member(x);
  const Case cases[] = {
      {"the other heard", {me, other}, {silent(a), heard(b)}, a, "", {true, false}},
      {"none heard, this PC named", {me, other}, {silent(a), silent(b)}, a, "", {false, true}},
      {"none heard, the other named", {me, other}, {silent(a), silent(b)}, b, "", {false, false}},
      {"none heard, nobody named", {me, other}, {silent(a), silent(b)}, "", "", {false, false}},
      {"the view misses the other", {me, other}, {silent(a)}, a, "", {true, false}},
      {"the other rests", {me, member(b, true)}, {silent(a), heard(b)}, a, "", {false, true}},
      {"the other out", {me, member(b, false, true)}, {heard(a), heard(b)}, "", "", {false, false}},
      {"only the singer beside", {me, other}, {silent(a), heard(b)}, a, b, {false, true}},
      {"third, singer", {me, other, third}, {silent(a), heard(b), heard(x)}, a, b, {true, false}},
  };
  for (const Case& c : cases) {
    wire::KaraokeState k;
    k.On = !c.singer.empty();
    k.SingerId = c.singer;
    f.app->OnKaraoke(k);
    ASSERT_TRUE(testing::drained(*f.app));
    f.app->OnMembersChanged(c.members);
    wire::Object nets{{"type", "nets"}, {"m", c.rows}};
    if (!c.speaker.empty()) nets["sp"] = c.speaker;
    f.app->OnNets(nets);
    f.app->partyFacet().pushParty();
    const wire::Object quiet = f.page->named("quiet").back();
    EXPECT_EQ(quiet.at("heard").asBool(), c.want.heard) << c.what;
    EXPECT_EQ(quiet.at("speak").asBool(), c.want.speak) << c.what;
  }

  // Until the host's first view comes, the room is taken to hear someone else.
  volumetest::Welcomed fresh;
  ASSERT_TRUE(fresh.welcomed);
  fresh.app->OnMembersChanged({me, other});
  fresh.app->partyFacet().pushParty();
  const wire::Object quiet = fresh.page->named("quiet").back();
  EXPECT_TRUE(quiet.at("heard").asBool());
  EXPECT_FALSE(quiet.at("speak").asBool());
}

TEST(PartyView, AMembersCardNamesTheHostNotTheParty) {
  testing::Peer h(kOther, "Hana");
  Fixture m;
  const int port = h.host(false);
  ASSERT_GT(port, 0);
  m.join(port);
  ASSERT_TRUE(m.viewBecomes([](const wire::Object& v) {
    return wire::OptBool(&v, "connected", false) && v.at("members").list().size() == 2;
  }));
  const wire::Object v = m.lastParty();
  EXPECT_EQ(wire::OptString(&v, "hostName", ""), "Hana");
  EXPECT_EQ(wire::OptString(&v, "partyName", ""), "Fun");
  // The log still says whose party this PC entered by the party's name.
  EXPECT_EQ(m.linesWith("welcome to \"Fun\""), 1);
}

TEST(PartyCallbacks, SomeoneJoinedOnlyWhenTheListGrowsAfterTheFirst) {
  Fixture f;
  struct Step {
    int count;
    const char* note;  // nullptr: no note
  };
  // The first list greets nobody; growth by one or two says the new count once; shrinking is
  // silent.
  for (Step s : {Step{3, nullptr}, Step{4, "someone joined — now 4"}, Step{3, nullptr},
                 Step{5, "someone joined — now 5"}}) {
    size_t before = f.page->named("note").size();
    f.app->OnMembersChanged(membersOf(s.count));
    auto notes = f.page->named("note");
    if (!s.note) {
      EXPECT_EQ(notes.size(), before) << s.count;
    } else {
      ASSERT_EQ(notes.size(), before + 1) << s.count;
      EXPECT_EQ(pagewords::shown(notes.back()), s.note);
    }
  }
}

TEST(PartyCallbacks, TheDeckComingHereIsNotedMovingAwayIsNot) {
  Fixture f;
  f.app->OnDjChanged(kMe);
  f.app->OnDjChanged("pc-other");
  auto notes = f.page->named("note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(pagewords::shown(notes[0]), "🎛 You have the deck");
}

TEST(PartyEnd, TheEnderIsNamedByNameIdOrThisPC) {
  struct Case {
    std::string byId, byName, who;
    bool me;
  };
  for (const Case& c :
       {Case{"pc-1234567890abcdef", "", "pc-12345", false}, Case{"abc", "", "abc", false},
        Case{"pc-x", "Bob", "Bob", false}, Case{kMe, "Alice", "this PC", true}}) {
    Fixture f;
    f.app->OnPartyEnded(c.byId, c.byName);
    EXPECT_EQ(f.linesWith("🏁 the party ended for everyone (ended by " + c.who + ")"), 1) << c.byId;
    auto ended = f.page->named("partyEnded");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].at("me").asBool(), c.me);
    EXPECT_EQ(wire::OptString(&ended[0], "byId", ""), c.byId);
  }
}

TEST(PartyEnd, SteppingOutTwiceSaysItOnceAndCountsOnlyInAParty) {
  Fixture f;
  f.app->stepOut(true);
  f.app->stepOut(true);
  EXPECT_EQ(f.linesWith("🔇 this PC stepped out — silent, still in sync"), 1);
  EXPECT_FALSE(f.app->partyFacet().isSteppedOut());  // in no party
  f.app->stepOut(false);
  EXPECT_EQ(f.linesWith("🔊 this PC is back in"), 1);
}

TEST(PartyEnd, EndingWithoutAPartyOnlyWarns) {
  Fixture f;
  f.app->endParty();
  EXPECT_EQ(f.linesWith("🏁 this PC cannot end this party (not its master, or the host is too old)"),
            1);
}

TEST(PartyMoves, LeavingInNoPartyDoesNothing) {
  Fixture f;
  f.app->leaveParty("left the party");
  f.app->leaveParty("left the party");
  EXPECT_EQ(f.linesWith("left: "), 0);
  EXPECT_TRUE(f.page->named("state").empty());
}

TEST(PartyMoves, AJoinOffThisNetworkIsOnlyAToast) {
  Fixture f;
  for (const char* ip : {"8.8.8.8", "example.com", "10.0.0", ""}) {
    f.app->joinParty(ip, 42901);
  }
  auto toasts = f.page->named("toast");
  ASSERT_EQ(toasts.size(), 4u);
  for (const wire::Object& t : toasts)
    EXPECT_EQ(pagewords::shown(t), "That address is not on this network.");
  EXPECT_EQ(f.linesWith("joining "), 0);
}

// The PARTY lines of the dials.
std::vector<std::string> joinings(const Fixture& f) {
  std::vector<std::string> out;
  for (const std::string& n : f.notes("PARTY"))
    if (n.starts_with("joining ")) out.push_back(n);
  return out;
}

TEST(PartyMoves, AJoinSaysHowItCameAboutOnItsOwnLine) {
  const int port = testing::deadPort();
  const std::string where = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string via;  // the page's "via"; none when empty
    std::string how;
  };
  for (const Case& c :
       {Case{"list", "from the first screen's list"}, Case{"address", "an address typed in"},
        Case{"", "from the first screen"}}) {
    Fixture f;
    wire::Object m{{"m", "joinParty"}, {"ip", "127.0.0.1"}, {"port", port}};
    if (!c.via.empty()) m["via"] = c.via;
    f.app->HandleMessage(wire::Encode(m));
    EXPECT_EQ(f.notes("HUMAN"),
              std::vector<std::string>{"📨 joining the party at " + where +
                                       " (this PC's person chose it — " + c.how + ")"})
        << c.via;
    EXPECT_EQ(joinings(f), std::vector<std::string>{"joining " + where}) << c.via;

    // A redial of the same party is no choice of the person's.
    f.app->partyFacet().dialPartyVia("127.0.0.1", port, true, false);
    EXPECT_EQ(f.notes("HUMAN").size(), 1u);
    EXPECT_EQ(joinings(f).back(), "joining " + where + " (reconnect)");
  }
}

// The power facts a test sets, put back when it ends.
struct PowerFacts {
  PowerFacts() {
    power::Read = [this] { return st; };
  }
  ~PowerFacts() { power::Read = saved; }
  power::Status st;
  std::function<power::Status()> saved = power::Read;
};

TEST(PartyMoves, ThePowerLineComesWithThePartyAndOnEveryTwentiethTickOfTheClock) {
  PowerFacts power;
  power.st = {.Known = true, .OnBattery = true, .HasBattery = true, .WifiDC = 2};
  testing::TickGate gate;
  Fixture f;
  f.app->setClockPace(gate.pace());
  f.app->Start();
  gate.tick(20);  // in no party the clock says nothing of the power
  EXPECT_EQ(f.linesWith("🔋"), 0);

  // This system has no speed switch to ask; the party still hears of the battery.
  ASSERT_GT(f.host(false), 0);
  EXPECT_EQ(f.linesWith("🔋 this laptop is on battery"), 1);
  power.st.OnBattery = false;
  gate.tick(19);
  EXPECT_EQ(f.linesWith("🔋 this laptop is plugged in"), 0);
  gate.tick(1);
  EXPECT_EQ(f.linesWith("🔋 this laptop is plugged in (Wi‑Fi power saving now: not said)"), 1);
  gate.tick(40);  // no change, nothing more
  EXPECT_EQ(f.linesWith("🔋"), 2);

  f.app->leaveParty("left the party");
  power.st.OnBattery = true;
  gate.tick(40);
  EXPECT_EQ(f.linesWith("🔋"), 2);
  EXPECT_EQ(f.linesWith("⚡"), 0);  // no speed switch, so no word of one either way
}

TEST(PartyMoves, PowerIsSaidOnChangeOrWhenForcedAndNeverWithoutABattery) {
  PowerFacts power;
  power::Status& st = power.st;
  st = {.Known = true, .OnBattery = true, .HasBattery = true, .WifiDC = 2};
  Fixture f;
  const std::string battery =
      "🔋 this laptop is on battery — plug in for the party (Linux may let the Wi‑Fi sleep on "
      "battery) (Wi‑Fi power saving now: Medium Power Saving)";
  f.app->partyFacet().powerSay(false);
  f.app->partyFacet().powerSay(false);
  EXPECT_EQ(f.linesWith(battery), 1);
  f.app->partyFacet().powerSay(true);
  EXPECT_EQ(f.linesWith(battery), 2);
  st.OnBattery = false;
  f.app->partyFacet().powerSay(false);
  EXPECT_EQ(f.linesWith("🔋 this laptop is plugged in (Wi‑Fi power saving now: not said)"), 1);
  st.HasBattery = false;
  f.app->partyFacet().powerSay(true);
  EXPECT_EQ(f.linesWith("🔋"), 3);
}

TEST(PartyCommands, ExternalLinksOnlyToTheAllowedHosts) {
  Fixture f;
  struct Case {
    const char* link;
    bool allowed;
  };
  for (Case c :
       {Case{"https://palimbrosa.app/", true}, Case{"https://www.facebook.com/palimbrosa", true},
        Case{"https://www.instagram.com/palimbrosa", true},
        Case{"https://www.tiktok.com/@palimbrosa", true},
        Case{"https://www.youtube.com/@palimbrosa", true}, Case{"https://WWW.YouTube.com/x", true},
        Case{"https://palimbrosa.app", true}, Case{"http://palimbrosa.app/", false},
        Case{"https://palimbrosa.app:8443/", false}, Case{"https://evilpalimbrosa.app/", false},
        Case{"https://palimbrosa.app.evil.example/", false},
        Case{"https://user@palimbrosa.app/", false}, Case{"https://example.com/", false},
        Case{"palimbrosa.app", false}}) {
    EXPECT_EQ(f.app->externalAllowed(c.link), c.allowed) << c.link;
  }
}

TEST(PartyCommands, RenameIgnoresEmptyAndStoresTheRest) {
  Fixture f;
  f.app->rename("");
  f.app->rename("Zoe");
  std::string name;
  f.settings->Read([&](const SettingsFields& s) { name = s.Name; });
  EXPECT_EQ(name, "Zoe");
  EXPECT_EQ(f.page->named("party").size(), 1u);
}

}  // namespace party_test
}  // namespace palimbrosa::app
