// The host's screen wall on a started host with a hand-driven clock: who may raise, change or
// split a wall under the master lock, the lines each peer is sent and what the host's own
// listener hears; the countdowns, trims, sizes, guides, asks and full screen it relays; the
// colours, the take-over's adoption, forgetting, and a panel taking itself out.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host_peers.h"
#include "party/wall_door.h"

namespace palimbrosa::party::hosttest {
namespace host_wall_test {

using Cells = std::vector<int>;

std::string joined(const std::vector<std::string>& xs) {
  std::string out;
  for (const std::string& x : xs)
    out += (out.empty() ? "" : ",") + x;
  return out;
}
std::string joined(const std::vector<int32_t>& xs) {
  std::vector<std::string> texts;
  for (int32_t x : xs)
    texts.push_back(std::to_string(x));
  return joined(texts);
}

// Records every wall callback as one line of text.
class WallListener : public NotingListener {
 public:
  void OnMergeSet(bool on, const std::vector<std::string>& ids, const std::vector<int32_t>& gx,
                  const std::vector<int32_t>& gy, int32_t seam, const std::string& by, bool fill,
                  int32_t fillPct) override {
    add(calls, fmt::format("OnMergeSet {} [{}] [{}] [{}] {} {} {} {}", on, joined(ids), joined(gx),
                           joined(gy), seam, by, fill, fillPct));
  }
  void OnWallState(int32_t w, const std::string& by) override {
    add(calls, fmt::format("OnWallState {} {}", w, by));
  }
  void OnWallVisuals(bool on, const std::string& by) override {
    add(calls, fmt::format("OnWallVisuals {} {}", on, by));
  }
  void OnWallPrep(const std::vector<std::string>& ids, const std::vector<int32_t>& gx,
                  const std::vector<int32_t>& gy, const std::vector<int32_t>& ro,
                  int64_t t0) override {
    add(calls, fmt::format("OnWallPrep [{}] [{}] [{}] [{}] {}", joined(ids), joined(gx), joined(gy),
                           joined(ro), t0));
  }
  void OnWallCal(const std::string& id, double vo, double ho, double sc) override {
    add(calls, fmt::format("OnWallCal {} {} {} {}", id, vo, ho, sc));
  }
  void OnMergeDim(const std::string& id, int32_t w, int32_t h, int32_t r, int32_t ra, int32_t rs,
                  int32_t um) override {
    add(calls, fmt::format("OnMergeDim {} {} {} {} {} {} {}", id, w, h, r, ra, rs, um));
  }
  void OnWallGuides(bool on) override { add(calls, fmt::format("OnWallGuides {}", on)); }
  void OnMergeAsk(const std::string& id, const std::string& name) override {
    add(calls, fmt::format("OnMergeAsk {} {}", id, name));
  }
  void OnFullscreenAsked(bool on) override { add(calls, fmt::format("OnFullscreenAsked {}", on)); }
  std::vector<std::string> calls;
};

const std::set<std::string, std::less<>> kWallTypes{
    "merge", "merge_ask", "mdim", "wprep", "wcal", "wvis", "guides", "fullscreen", "deny"};

// A party of five phones: Ann, Bob, Cleo, Dev (who holds the deck) and Gus.
struct WallParty : HostFixtureOf<WallListener> {
  WallParty() {
    const std::pair<const char*, const char*> who[] = {
        {"ph-a", "Ann"}, {"ph-b", "Bob"}, {"ph-c", "Cleo"}, {"ph-d", "Dev"}, {"ph-g", "Gus"}};
    for (const auto& [id, name] : who) {
      auto p = Join("127.0.0." + std::to_string(40 + peers.size()), id, {{"name", name}});
      if (!p) {
        ADD_FAILURE() << id << " did not join";
        return;
      }
      peers[id] = std::move(p);
    }
    host->HostHandDeck("ph-d");
    Forget();
  }
  bool ok() const { return peers.size() == 5; }

  // The wall lines the peer was sent since the last look, read up to the pong of a ping.
  std::vector<std::string> Heard(const std::string& id) {
    Peer& p = *peers.at(id);
    p.Say(R"({"type":"ping","t0":1})");
    std::vector<std::string> got;
    while (std::optional<std::string> line = p.Next()) {
      base::Result<wire::Object> o = wire::Decode(*line);
      const std::string type = o.ok() ? wire::OptString(&o.value(), "type", "") : "";
      if (type == "pong") return got;
      if (kWallTypes.contains(type)) got.push_back(*line);
    }
    ADD_FAILURE() << id << ": no pong";
    return got;
  }
  // Only the types, space-separated.
  std::string HeardTypes(const std::string& id) {
    std::string out;
    for (const std::string& line : Heard(id)) {
      const wire::Object o = wire::Decode(line).value();
      out += (out.empty() ? "" : " ") + wire::OptString(&o, "type", "");
    }
    return out;
  }
  // What the sender's line brought to everyone: sender first, so that its line was handled before
  // the others look.
  std::map<std::string, std::vector<std::string>> Say(const std::string& id,
                                                      const wire::Object& line) {
    peers.at(id)->Say(line);
    std::map<std::string, std::vector<std::string>> heard;
    heard[id] = Heard(id);
    for (const auto& [other, p] : peers)
      if (other != id) heard[other] = Heard(other);
    return heard;
  }
  // Every peer's lines and the listener's calls so far are forgotten.
  void Forget() {
    for (const auto& [id, p] : peers)
      Heard(id);
    Calls();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(events.mu);
    return std::exchange(events.calls, {});
  }
  std::vector<std::string> Notes() {
    std::lock_guard lock(events.mu);
    return std::exchange(events.notes, {});
  }
  // A wall the host PC's person raised for them, by the first of them.
  void Stand(const std::vector<std::string>& ids, Cells gx = {}, Cells gy = {}) {
    if (gx.empty()) {
      gx = wallRow(ids.size());
      gy = Cells(ids.size(), 0);
    }
    host->BroadcastMerge(true, ids, gx, gy, 24, ids[0], false, 50);
    Forget();
  }

  std::map<std::string, std::unique_ptr<Peer>> peers;
};

wire::Object merge(bool on, const std::vector<std::string>& ids, wire::Object extra = {}) {
  extra["type"] = "cmd_merge";
  extra["on"] = on;
  extra["ids"] = wire::List(ids.begin(), ids.end());
  return extra;
}

std::vector<std::string> typesOf(const std::vector<std::string>& lines) {
  std::vector<std::string> types;
  for (const std::string& line : lines) {
    const wire::Object o = wire::Decode(line).value();
    types.push_back(wire::OptString(&o, "type", ""));
  }
  return types;
}

// Who may raise, change or split a wall, row by row; a guest's request goes through the door,
// whose books start empty in each row. The standing wall is Ann's and Bob's, raised by Ann.
TEST(HostWall, WhoMayRaiseChangeOrSplitAWall) {
  const std::vector<std::string> kTaken{"merge", "wvis"};
  const std::vector<std::string> kSplit{"merge"};
  const std::vector<std::string> kNone{};
  const std::string kSet = "OnMergeSet";
  struct Row {
    const char* what;
    bool locked, standing;
    std::string sender;
    wire::Object line;
    std::vector<std::string> toSender, toOthers;
    int calls;  // OnMergeSet, and OnWallState when on
  };
  const Row rows[] = {
      {"unlocked: a member raises a wall", false, false, "ph-g", merge(true, {"ph-g", "ph-b"}),
       kTaken, kTaken, 2},
      {"unlocked: a member changes the standing wall", false, true, "ph-g",
       merge(true, {"ph-g", "ph-a"}), kTaken, kTaken, 2},
      {"unlocked: a member splits a wall it is not part of", false, true, "ph-g", merge(false, {}),
       kSplit, kSplit, 1},
      {"unlocked: a wall without its sender", false, false, "ph-g", merge(true, {"ph-a", "ph-b"}),
       kNone, kNone, 0},
      {"locked: the deck holder raises", true, false, "ph-d", merge(true, {"ph-d", "ph-b"}), kTaken,
       kTaken, 2},
      {"locked: the deck holder changes", true, true, "ph-d", merge(true, {"ph-d", "ph-a", "ph-b"}),
       kTaken, kTaken, 2},
      {"locked: the deck holder splits", true, true, "ph-d", merge(false, {}), kSplit, kSplit, 1},
      {"locked: the raiser changes its wall", true, true, "ph-a",
       merge(true, {"ph-a", "ph-b"}, {{"seam", 30}}), kTaken, kTaken, 2},
      {"locked: the raiser splits", true, true, "ph-a", merge(false, {}), kSplit, kSplit, 1},
      {"locked: another panel changes the wall",
       true,
       true,
       "ph-b",
       merge(true, {"ph-a", "ph-b"}, {{"seam", 30}}),
       {"deny"},
       kNone,
       0},
      {"locked: another panel splits", true, true, "ph-b", merge(false, {}), kSplit, kSplit, 1},
      {"locked: a guest raises a wall", true, false, "ph-g", merge(true, {"ph-g", "ph-b"}), kTaken,
       kTaken, 2},
      {"locked: a guest asks into the standing wall",
       true,
       true,
       "ph-g",
       merge(true, {"ph-g", "ph-a"}),
       {"deny", "merge"},
       kNone,
       0},
      {"locked: a guest splits", true, true, "ph-g", merge(false, {}), kNone, kNone, 0},
      {"locked: a guest's off with no wall",
       true,
       false,
       "ph-g",
       merge(false, {}),
       {"merge"},
       kNone,
       0},
      {"locked: a wall of a device not in the party", true, true, "ph-g",
       merge(true, {"ph-g", "ph-nobody"}), kNone, kNone, 0},
      {"unlocked: a wall of a device not in the party", false, false, "ph-g",
       merge(true, {"ph-g", "ph-nobody"}), kNone, kNone, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    WallParty f;
    ASSERT_TRUE(f.ok());
    f.host->SetMasterLocked(r.locked);
    if (r.standing) f.Stand({"ph-a", "ph-b"});
    const auto heard = f.Say(r.sender, r.line);
    for (const auto& [id, lines] : heard)
      EXPECT_EQ(typesOf(lines), id == r.sender ? r.toSender : r.toOthers) << id;
    const std::vector<std::string> calls = f.Calls();
    EXPECT_EQ(calls.size(), static_cast<size_t>(r.calls)) << joined(calls);
    if (!calls.empty()) {
      EXPECT_TRUE(calls[0].starts_with(kSet));
    }
  }
}

// Both lock refusals word for word; the second comes with the standing wall, to that line only.
TEST(HostWall, TheLockRefusalsAreExactAndAGuestIsShownTheStandingWall) {
  WallParty f;
  ASSERT_TRUE(f.ok());
  f.host->BroadcastMerge(true, {"ph-a", "ph-b"}, Cells{0, 0}, Cells{3, 1}, 24, "ph-a", true, 70);
  f.Forget();
  EXPECT_EQ(f.Say("ph-b", merge(true, {"ph-b", "ph-a"}))["ph-b"],
            std::vector<std::string>{
                R"({"reason":"🔒 The phone that raised this wall, or the master, changes it — ⏏ )"
                R"(Split takes this phone out of it.","type":"deny"})"});
  const auto heard = f.Say("ph-g", merge(true, {"ph-g", "ph-a"}));
  EXPECT_EQ(
      heard.at("ph-g"),
      (std::vector<std::string>{
          R"({"reason":"🔒 A wall already stands in this party — the phone that raised it, or )"
          R"(the master, changes it. Tap 🧲 to ask to join.","type":"deny"})",
          R"({"by":"ph-a","fill":true,"fillp":70,"gx":[0,0],"gy":[3,1],"ids":["ph-a","ph-b"],)"
          R"("on":true,"seam":24,"type":"merge"})"}));
  EXPECT_TRUE(heard.at("ph-a").empty());

  // With no wall, a guest's "off" is answered to it alone with its own seam.
  f.host->BroadcastMerge(false, {}, std::nullopt, std::nullopt, 24, "pc-00000000000000aa", false,
                         50);
  f.Forget();
  const auto off = f.Say("ph-g", merge(false, {"ph-a"}, {{"seam", 30}}));
  EXPECT_EQ(off.at("ph-g"),
            std::vector<std::string>{R"({"ids":[],"on":false,"seam":30,"type":"merge"})"});
  EXPECT_TRUE(off.at("ph-a").empty());
}

// The cells as the host reads them; every wall that is on is followed by its colours.
TEST(HostWall, CellsAndFillAreReadAsTheMembersWriteThem) {
  WallParty f;
  ASSERT_TRUE(f.ok());
  f.host->SetMasterLocked(false);
  struct Case {
    const char* what;
    wire::Object line;
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {"a column list for too few panels: a row",
       merge(true, {"ph-a", "ph-b", "ph-c"}, {{"gx", wire::List{0, 1}}, {"gy", wire::List{0, 0}}}),
       {R"({"by":"ph-a","gx":[0,1,2],"gy":[0,0,0],"ids":["ph-a","ph-b","ph-c"],"on":true,)"
        R"("seam":24,"type":"merge"})",
        R"({"on":false,"st":1,"type":"wvis","w":-1})"}},
      {"two panels in one cell: ignored",
       merge(true, {"ph-a", "ph-b"}, {{"gx", wire::List{0, 0}}, {"gy", wire::List{1, 1}}}),
       {}},
      {"fill without its percentage: 50, seam clamped",
       merge(true, {"ph-a", "ph-b"}, {{"fill", true}, {"seam", 900}}),
       {R"({"by":"ph-a","fill":true,"fillp":50,"gx":[0,1],"gy":[0,0],"ids":["ph-a","ph-b"],)"
        R"("on":true,"seam":200,"type":"merge"})",
        R"({"on":false,"st":1,"type":"wvis","w":-1})"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(f.Say("ph-a", c.line).at("ph-c"), c.heard) << c.what;
  EXPECT_EQ(
      f.Calls(),
      (std::vector<std::string>{
          "OnMergeSet true [ph-a,ph-b,ph-c] [0,1,2] [0,0,0] 24 ph-a false 50", "OnWallState -1 ",
          "OnMergeSet true [ph-a,ph-b] [0,1] [0,0] 200 ph-a true 50", "OnWallState -1 "}));
  const HostProbe::WallSeen w = HostProbe::Wall(*f.host);
  EXPECT_TRUE(w.on);
  EXPECT_TRUE(w.band) << "the grading's band follows the wall";
  f.host->BroadcastMerge(false, {}, std::nullopt, std::nullopt, 24, "ph-a", false, 50);
  EXPECT_FALSE(HostProbe::Wall(*f.host).band);
}

// A guest refused by the door twice, 10 s apart: told both times, noted once.
TEST(HostWall, ADoorRefusalIsToldEachTimeAndNotedOnceIn30s) {
  WallParty f;
  ASSERT_TRUE(f.ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(typesOf(f.Say("ph-b", merge(true, {"ph-b", "ph-g"}))["ph-b"]),
              (std::vector<std::string>{"merge", "wvis"}))
        << i;
    ASSERT_EQ(typesOf(f.Say("ph-b", merge(false, {}))["ph-b"]), std::vector<std::string>{"merge"});
  }
  f.Notes();
  const auto first = f.Say("ph-b", merge(true, {"ph-b", "ph-g"}));
  f.Advance(10'000);
  const auto second = f.Say("ph-b", merge(true, {"ph-b", "ph-g"}));
  EXPECT_EQ(first.at("ph-b"),
            std::vector<std::string>{R"({"reason":"🔒 Give the party a moment — this phone can )"
                                     R"(start its next wall in 30 s.","type":"deny"})"});
  EXPECT_EQ(second.at("ph-b"),
            std::vector<std::string>{R"({"reason":"🔒 Give the party a moment — this phone can )"
                                     R"(start its next wall in 20 s.","type":"deny"})"});
  EXPECT_TRUE(first.at("ph-g").empty());
  EXPECT_EQ(f.Notes(), std::vector<std::string>{
                           "🧲 Bob's wall waits: its walls are spent for now (the next in 30 s) "
                           "— told so"});
}

// A guest's wall split by the deck holder: the guest's starts are spent, so its next wall waits
// the full 30 s, as if it had raised three; a split by the guest itself costs only the one start.
TEST(HostWall, AGuestsWallSplitBySomeoneElseLeavesItsNextStartAFullWaitAway) {
  WallParty f;
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(typesOf(f.Say("ph-b", merge(true, {"ph-b", "ph-g"}))["ph-b"]),
            (std::vector<std::string>{"merge", "wvis"}));
  EXPECT_EQ(HostProbe::WallStartBy(*f.host), "ph-b");
  f.Advance(10'000);
  ASSERT_EQ(typesOf(f.Say("ph-d", merge(false, {}))["ph-b"]), std::vector<std::string>{"merge"});
  EXPECT_EQ(HostProbe::WallStartBy(*f.host), "");
  EXPECT_EQ(f.Say("ph-b", merge(true, {"ph-b", "ph-g"}))["ph-b"],
            std::vector<std::string>{R"({"reason":"🔒 Give the party a moment — this phone can )"
                                     R"(start its next wall in 30 s.","type":"deny"})"});
  f.Advance(29'999);
  EXPECT_EQ(typesOf(f.Say("ph-b", merge(true, {"ph-b", "ph-g"}))["ph-b"]),
            std::vector<std::string>{"deny"});
  f.Advance(1);
  EXPECT_EQ(typesOf(f.Say("ph-b", merge(true, {"ph-b", "ph-g"}))["ph-b"]),
            (std::vector<std::string>{"merge", "wvis"}));
  EXPECT_EQ(HostProbe::WallStartBy(*f.host), "ph-b");
}

// Countdowns: at most 15 s ahead, a guest's at most 8 s and unanswered beyond; the cells the
// phones add are relayed only as cells of the panels.
TEST(HostWall, CountdownsAreRelayedWithinTheirWindowAndOnlyWithTheirCells) {
  WallParty f;
  ASSERT_TRUE(f.ok());
  auto prep = [&](int64_t ahead, wire::Object extra = {}) {
    extra["type"] = "cmd_wprep";
    extra["ids"] = wire::List{"ph-g", "ph-d"};
    extra["t0"] = f.host->now() + ahead;
    return extra;
  };
  EXPECT_EQ(f.HeardTypes("ph-a"), "");
  EXPECT_TRUE(f.Say("ph-d", prep(15'001)).at("ph-a").empty());
  EXPECT_TRUE(f.Say("ph-d", prep(0)).at("ph-a").empty());
  wire::Object stranger = prep(5'000);
  stranger["ids"] = wire::List{"ph-d", "ph-nobody"};
  EXPECT_TRUE(f.Say("ph-d", stranger).at("ph-a").empty()) << "a device not in the party";
  const auto guest = f.Say("ph-g", prep(9'000));
  EXPECT_TRUE(guest.at("ph-g").empty()) << "a guest's countdown too far ahead gets no reply";
  EXPECT_TRUE(guest.at("ph-a").empty());
  EXPECT_TRUE(f.Calls().empty());

  std::string longList = "[";
  for (int i = 0; i < 5000; ++i)
    longList += i == 0 ? "0" : ",0";
  longList += "]";
  const int64_t t0 = f.host->now() + 9'000;
  struct Case {
    std::string line;
    std::string relayed;  // the keys "ro" and "rx" as they go out
    std::string words;
  };
  const std::string head =
      R"({"type":"cmd_wprep","ids":["ph-g","ph-d"],"t0":)" + std::to_string(t0);
  const Case cases[] = {
      {head + R"(,"ro":[1,"0"],"rx":)" + longList + "}", R"("ro":[1,0],)", "3,2"},
      {head + R"(,"ro":[1,"0"],"rx":{"a":1}})", R"("ro":[1,0],)", "3,2"},
      {head + R"(,"ro":{"x":[1,2]},"rx":[0,1]})", R"("rx":[0,1],)", ""},
      {head + R"(,"ro":[1,0],"rx":[0,1]})", R"("ro":[1,0],"rx":[0,1],)", "3,0"},
  };
  for (const Case& c : cases) {
    f.peers.at("ph-d")->Say(c.line);
    EXPECT_EQ(f.Heard("ph-d"),
              std::vector<std::string>{R"({"by":"ph-d","gx":[0,1],"gy":[0,0],"ids":["ph-g",)"
                                       R"("ph-d"],)" +
                                       c.relayed + R"("seam":24,"t0":)" + std::to_string(t0) +
                                       R"(,"type":"wprep"})"})
        << c.line.substr(0, 120);
    EXPECT_EQ(f.Calls(), std::vector<std::string>{"OnWallPrep [ph-g,ph-d] [0,1] [0,0] [" + c.words +
                                                  "] " + std::to_string(t0)});
  }
}

// The relays of sizes, trims, guides, asks and full screen, and who they are taken from.
TEST(HostWall, SizesTrimsGuidesAsksAndFullScreenComeOnlyFromThoseWhoMay) {
  WallParty f;
  ASSERT_TRUE(f.ok());
  const wire::Object mdim{{"type", "cmd_mdim"}, {"w", 400}, {"h", 700}, {"um", 170}};
  EXPECT_EQ(f.Say("ph-a", mdim).at("ph-g"),
            std::vector<std::string>{R"({"h":700,"id":"ph-a","type":"mdim","um":170,"w":400})"});
  f.Advance(300);
  EXPECT_TRUE(f.Say("ph-a", mdim).at("ph-g").empty()) << "the same size 300 ms later";
  EXPECT_EQ(f.Calls(), std::vector<std::string>{"OnMergeDim ph-a 400 700 -1 -1 -1 170"});
  f.Stand({"ph-a", "ph-b"});
  EXPECT_EQ(f.Say("ph-a", mdim).at("ph-g").size(), 1u) << "after a merge it goes out again";
  f.Calls();

  f.host->SetMasterLocked(true);
  const auto trim = [](const char* id) {
    return wire::Object{{"type", "cmd_wcal"}, {"id", id}, {"vo", 12.25}, {"ho", 500}, {"sc", "x"}};
  };
  EXPECT_TRUE(f.Say("ph-b", trim("ph-a")).at("ph-g").empty()) << "a locked guest trims another";
  EXPECT_EQ(f.Say("ph-b", trim("ph-b")).at("ph-g"),
            std::vector<std::string>{R"({"ho":400,"id":"ph-b","sc":100,"type":"wcal","vo":12.3})"});
  EXPECT_EQ(f.Say("ph-a", trim("ph-b")).at("ph-g").size(), 1u) << "the raiser trims another";
  EXPECT_TRUE(f.Say("ph-g", trim("ph-g")).at("ph-a").empty()) << "not a panel";

  const wire::Object ask{{"type", "cmd_merge_ask"}};
  const wire::Object guides{{"type", "cmd_guides"}, {"on", true}};
  const wire::Object full{{"type", "cmd_fullscreen"}};
  EXPECT_TRUE(f.Say("ph-a", ask).at("ph-g").empty()) << "a panel asks to join";
  EXPECT_EQ(f.Say("ph-g", ask).at("ph-a"),
            std::vector<std::string>{R"({"id":"ph-g","name":"Gus","type":"merge_ask"})"});
  EXPECT_TRUE(f.Say("ph-g", guides).at("ph-a").empty()) << "guides from no panel";
  EXPECT_EQ(f.Say("ph-b", guides).at("ph-a"),
            std::vector<std::string>{R"({"on":true,"type":"guides"})"});
  EXPECT_TRUE(f.Say("ph-g", full).at("ph-a").empty()) << "full screen off the deck";
  EXPECT_EQ(f.Say("ph-d", full).at("ph-a"),
            std::vector<std::string>{R"({"on":true,"type":"fullscreen"})"});
  EXPECT_EQ(f.Calls(), (std::vector<std::string>{
                           "OnWallCal ph-b 12.3 400 100", "OnWallCal ph-b 12.3 400 100",
                           "OnMergeAsk ph-g Gus", "OnWallGuides true", "OnFullscreenAsked true"}));

  f.Stand({"ph-a", "ph-b", "ph-c", "ph-d"});
  EXPECT_TRUE(f.Say("ph-g", ask).at("ph-a").empty()) << "four panels already";
  f.host->BroadcastMerge(false, {}, std::nullopt, std::nullopt, 24, "ph-a", false, 50);
  f.Forget();
  EXPECT_TRUE(f.Say("ph-g", ask).at("ph-a").empty()) << "no wall";
}

// The colours: a sequence number not above the sender's last is dropped, 0 never is; they are
// kept while a panel stays in the next wall and start afresh when none does.
TEST(HostWall, TheColoursFollowTheirSendersAndThePanelsThatStay) {
  WallParty f;
  ASSERT_TRUE(f.ok());
  f.host->SetMasterLocked(false);
  f.Stand({"ph-a", "ph-b"});
  const auto vis = [](int sq) {
    return wire::Object{{"type", "cmd_wvis"}, {"on", true}, {"sq", sq}};
  };
  const std::vector<std::string> line{R"({"by":"ph-a","on":true,"type":"wvis","w":1})"};
  EXPECT_EQ(f.Say("ph-a", vis(5)).at("ph-g"), line);
  EXPECT_TRUE(f.Say("ph-a", vis(5)).at("ph-g").empty());
  EXPECT_EQ(f.Say("ph-a", vis(0)).at("ph-g"), line);
  EXPECT_EQ(f.Say("ph-a", vis(0)).at("ph-g"), line);
  EXPECT_TRUE(f.Say("ph-g", vis(9)).at("ph-a").empty()) << "not a panel";
  f.Calls();

  EXPECT_EQ(f.Say("ph-b", merge(true, {"ph-b", "ph-c"})).at("ph-g")[1],
            R"({"by":"ph-a","on":true,"st":1,"type":"wvis","w":1})");
  EXPECT_EQ(f.Say("ph-b", merge(true, {"ph-d", "ph-g", "ph-b"})).at("ph-g")[1],
            R"({"by":"ph-a","on":true,"st":1,"type":"wvis","w":1})");
  EXPECT_EQ(f.Say("ph-g", merge(true, {"ph-g", "ph-a"})).at("ph-b")[1],
            R"({"by":"ph-a","on":true,"st":1,"type":"wvis","w":1})");
  EXPECT_EQ(f.Say("ph-c", merge(true, {"ph-c", "ph-b"})).at("ph-g")[1],
            R"({"on":false,"st":1,"type":"wvis","w":-1})");
  const std::vector<std::string> calls = f.Calls();
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[1], "OnWallState 1 ph-a");
  EXPECT_EQ(calls[7], "OnWallState -1 ");

  // Only 24 senders' counts are kept: a 25th is never stale.
  for (int i = 0; i < 24; ++i)
    f.host->BroadcastWallVisuals(true, "ph-" + std::to_string(100 + i), 1);
  f.host->BroadcastWallVisuals(true, "ph-late", 5);
  f.host->BroadcastWallVisuals(true, "ph-late", 5);
  EXPECT_EQ(f.Heard("ph-a").size(), 26u);
  EXPECT_EQ(HostProbe::Wall(*f.host).visSq.size(), 24u);
}

// Cleo leaves Ann's wall of three: the two stay in their cells, made canonical; Cleo's own
// "off" soon after is answered to it alone. Ann leaving instead makes Bob the raiser.
TEST(HostWall, APanelTakesItselfOutAndTheOthersStay) {
  WallParty f;
  ASSERT_TRUE(f.ok());
  f.Stand({"ph-a", "ph-b", "ph-c"}, Cells{0, 2, 3}, Cells{1, 1, 0});
  f.Notes();
  const auto left = f.Say("ph-c", merge(true, {"ph-a", "ph-b"}));
  EXPECT_EQ(left.at("ph-g")[0],
            R"({"by":"ph-a","gx":[0,1],"gy":[0,0],"ids":["ph-a","ph-b"],"on":true,"seam":24,)"
            R"("type":"merge"})");
  EXPECT_EQ(HostProbe::Wall(*f.host).by, "ph-a");
  EXPECT_EQ(f.Notes(),
            std::vector<std::string>{"🧲 Cleo takes itself out of the wall: 2 panels stay"});
  f.Advance(14'000);
  const auto off = f.Say("ph-c", merge(false, {}));
  EXPECT_EQ(off.at("ph-c"),
            std::vector<std::string>{R"({"ids":[],"on":false,"seam":24,"type":"merge"})"});
  EXPECT_TRUE(off.at("ph-a").empty());
  EXPECT_EQ(f.Notes(),
            std::vector<std::string>{"🧲 Cleo's own \"off\" after leaving the wall: answered to "
                                     "it alone — the wall stays"});
  EXPECT_TRUE(HostProbe::Wall(*f.host).on);

  f.Stand({"ph-a", "ph-b", "ph-c"});
  f.Notes();
  EXPECT_EQ(f.Say("ph-a", merge(true, {"ph-b", "ph-c"})).at("ph-g")[0],
            R"({"by":"ph-b","gx":[0,1],"gy":[0,0],"ids":["ph-b","ph-c"],"on":true,"seam":24,)"
            R"("type":"merge"})");
  EXPECT_EQ(f.Notes(), std::vector<std::string>{"🧲 Ann takes itself out of the wall it raised: "
                                                "2 panels stay — the wall is Bob's now"});
  // Bob may not pull Ann back in for 30 s, unless she asks to join.
  f.host->SetMasterLocked(true);
  EXPECT_EQ(typesOf(f.Say("ph-b", merge(true, {"ph-b", "ph-c", "ph-a"})).at("ph-b")),
            std::vector<std::string>{"deny"});

  // Of two panels, one cannot leave the other standing alone.
  f.Stand({"ph-a", "ph-b"});
  EXPECT_TRUE(f.Say("ph-a", merge(true, {"ph-b"})).at("ph-g").empty());
}

// A leaver's "off" counts as its own screen going dark for 15 s; after that it is judged, here
// as a split of the wall; and the leave book stays small however many leave.
TEST(HostWall, ALeaversOffIsItsOwnFor15sOnly) {
  for (const int64_t after : {14'000, 15'000, 16'000}) {
    SCOPED_TRACE(after);
    WallParty f;
    ASSERT_TRUE(f.ok());
    f.host->SetMasterLocked(false);
    f.Stand({"ph-a", "ph-b", "ph-c"});
    ASSERT_EQ(f.Say("ph-c", merge(true, {"ph-a", "ph-b"})).at("ph-g").size(), 2u);
    f.Advance(after);
    const auto off = f.Say("ph-c", merge(false, {}));
    EXPECT_EQ(off.at("ph-g").size(), after <= 15'000 ? 0u : 1u);
    EXPECT_EQ(HostProbe::Wall(*f.host).on, after <= 15'000);
  }

  wallTimes book;
  for (int i = 0; i < 100; ++i) {
    wallLeftNote(book, "ph-" + std::to_string(i), 200 * i);
    ASSERT_LE(book.size(), 64u) << i;
  }
  EXPECT_TRUE(wallLeftAt(book, "ph-99", 19'800));
  EXPECT_FALSE(wallLeftAt(book, "ph-20", 19'800)) << "older than 15 s";
}

// The take-over's adoption and forgetting: nothing is broadcast, and the band follows.
TEST(HostWall, AnAdoptedWallIsKeptQuietlyAndForgottenOnlyAsAWhole) {
  WallParty f;
  ASSERT_TRUE(f.ok());
  f.host->SeedWall(true, {"ph-a"}, "ph-a");
  EXPECT_FALSE(HostProbe::Wall(*f.host).on) << "one panel is no wall";
  f.host->SeedWallVisuals(1, "ph-a");
  EXPECT_EQ(HostProbe::Wall(*f.host).vis, -1) << "no colours without a wall";

  f.host->SeedWall(true, {"ph-a", "ph-b", "ph-c"}, "ph-zz");
  HostProbe::WallSeen w = HostProbe::Wall(*f.host);
  EXPECT_TRUE(w.on);
  EXPECT_TRUE(w.band);
  EXPECT_EQ(w.by, "ph-a");
  EXPECT_EQ(w.last.ids, (std::vector<std::string>{"ph-a", "ph-b", "ph-c"}));
  for (const int bad : {-1, 2})
    f.host->SeedWallVisuals(bad, "ph-b");
  EXPECT_EQ(HostProbe::Wall(*f.host).vis, -1);
  f.host->SeedWallVisuals(0, "ph-b");
  EXPECT_EQ(HostProbe::Wall(*f.host).vis, 0);
  for (const auto& [id, p] : f.peers)
    EXPECT_TRUE(f.Heard(id).empty()) << id;
  EXPECT_TRUE(f.Calls().empty());

  EXPECT_FALSE(f.host->ForgetWallIfIs({"ph-a", "ph-b"}));
  EXPECT_FALSE(f.host->ForgetWallIfHas("ph-g"));
  EXPECT_TRUE(HostProbe::Wall(*f.host).on);
  EXPECT_TRUE(f.host->ForgetWallIfIs({"ph-c", "ph-b", "ph-a"}));
  w = HostProbe::Wall(*f.host);
  EXPECT_FALSE(w.on);
  EXPECT_FALSE(w.band);
  EXPECT_TRUE(w.ids.empty() && w.last.ids.empty() && w.by.empty());
  EXPECT_EQ(w.vis, -1);
  for (const auto& [id, p] : f.peers)
    EXPECT_TRUE(f.Heard(id).empty()) << id;

  f.Stand({"ph-a", "ph-b"});
  EXPECT_TRUE(f.host->ForgetWallIfHas("ph-b"));
  EXPECT_FALSE(HostProbe::Wall(*f.host).band);
}

// A panel's line closing forgets its size and its colour count, and leaves the wall to the
// member list that follows.
TEST(HostWall, AClosedLineTakesItsSizeAndColourCountOnly) {
  WallParty f;
  ASSERT_TRUE(f.ok());
  f.Stand({"ph-a", "ph-b"});
  for (const char* id : {"ph-a", "ph-b"}) {
    f.Say(id, wire::Object{{"type", "cmd_mdim"}, {"w", 400}, {"h", 700}});
    f.Say(id, wire::Object{{"type", "cmd_wvis"}, {"on", true}, {"sq", 3}});
  }
  const int lists = [&] {
    std::lock_guard lock(f.events.mu);
    return f.events.memberLists;
  }();
  f.peers.at("ph-a")->Close();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(f.events.mu);
    return f.events.memberLists > lists;
  }));
  const HostProbe::WallSeen w = HostProbe::Wall(*f.host);
  EXPECT_EQ(w.mdims, std::vector<std::string>{"ph-b"});
  EXPECT_EQ(w.visSq, (wallTimes{{"ph-b", 3}}));
  EXPECT_TRUE(w.on);
  EXPECT_EQ(w.ids, (wallIdSet{"ph-a", "ph-b"}));
}

}  // namespace host_wall_test
}  // namespace palimbrosa::party::hosttest
