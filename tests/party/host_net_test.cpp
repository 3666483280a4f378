// The host's network-health service end to end: a host on loopback with a hand-moved clock whose
// 2 s tick runs only when a test moves the clock, scripted phones on their own 127.0.0.x
// addresses, and a listener that records the network events, the views and the warnings. Song
// windows and starts go into the book through the host's lock where a row needs the book in a
// given state; the song windows of real commits and the automatic rest go through the lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>

#include "host_net_reports.h"
#include "host_peers.h"
#include "netbook/view.h"
#include "party/host.h"
#include "wire/amp.h"
#include "wire/codec.h"

namespace palimbrosa::party::hosttest {
namespace host_net_test {

// The host has its own entry in the book under this id, so tests pass it wherever a phone's id
// goes: as a starter in a song window, as the target of keep, show yourself and rename, and as the
// deck holder.
constexpr const char* kHostId = "pc-00000000000000aa";
// Two different videos are needed because loading the same one again need not open a song window;
// tests that want a window per load alternate between them.
constexpr const char* kVideo = "dQw4w9WgXcQ";
constexpr const char* kVideo2 = "9bZkp7q19f0";
// The end of each closed window's text. It states the thresholds that the test numbers are chosen
// around: starts of 600, 700 and 900 ms are late, 0 ms is in time.
constexpr const char* kWindowTail = " · late ≥ 500 ms or ≥ 1 s stalled in its first 30 s";

struct NetEvent {
  int32_t ev = 0;
  std::string id, name, by, text;
};

// Plays three listener roles in one object, so a test can compare what the page's listener got
// with what the phones got on their lines. The callbacks append under the lock, and the Take
// methods empty what they return, so a test calls them once before an action to discard earlier
// traffic and once after it to see that action's effect.
class NetRecorder : public NotingListener, public NetListener, public HostWarnListener {
 public:
  void OnHostNetEvent(int32_t ev, const std::string& id, const std::string& name,
                      const std::string& by, const std::string& text) override {
    std::lock_guard lock(mu);
    events.push_back({ev, id, name, by, text});
  }
  void OnIdent(const std::string& by) override { add(idents, by); }
  void OnNets(const netbook::View& view) override {
    std::lock_guard lock(mu);
    ++views;
    lastView = view;
  }
  void OnRenamed(const std::string& name, const std::string& by) override {
    add(renames, name + " by " + by);
  }
  void OnHostWarn(const std::string& text) override { add(warns, text); }

  // The events recorded since the last call.
  std::vector<NetEvent> TakeEvents() {
    std::lock_guard lock(mu);
    std::vector<NetEvent> out;
    // Swapping with an empty vector hands the events over and clears the record in one step under
    // the lock, so an event that arrives meanwhile lands in the next call rather than being lost
    // or returned twice.
    out.swap(events);
    return out;
  }
  int TakeViews() {
    std::lock_guard lock(mu);
    // Gives the count and sets it back to zero; lastView stays, so the newest view can still be
    // examined after the count is taken.
    return std::exchange(views, 0);
  }

  std::vector<NetEvent> events;
  int views = 0;
  netbook::View lastView;
  std::vector<std::string> idents;
  std::vector<std::string> renames;
  std::vector<std::string> warns;
};

using Fixture = HostFixtureOf<NetRecorder>;

// Every line the peer got before the answer to a ping: a peer's lines are handled in order, and
// what the test did on the host before was queued ahead of the pong.
std::vector<wire::Object> Drain(Peer& p) {
  // Draining also serves as a barrier. Once the pong is back, the host has handled what this peer
  // said earlier, so a test may then read the host's state directly. It says nothing about lines
  // that another peer has sent, which is why a test drains the commanding peer first and the
  // onlookers after it.
  p.Say(R"({"type":"ping","t0":1})");
  std::vector<wire::Object> got;
  for (;;) {
    std::optional<std::string> line = p.Next();
    // Without a further line the test is marked failed, but the lines collected so far are still
    // returned, so the caller's own checks can show how far things got.
    if (!line) {
      ADD_FAILURE() << "no pong";
      return got;
    }
    base::Result<wire::Object> o = wire::Decode(*line);
    // A line that cannot be decoded is skipped without failing the test, so a check on the
    // returned lines does not notice it.
    if (!o.ok()) continue;
    if (wire::OptString(&*o, "type", "") == "pong") return got;
    got.push_back(*o);
  }
}

std::string Type(const wire::Object& o) {
  return wire::OptString(&o, "type", "");
}
// Views and events share the type "nets". The member "m" tells them apart: a line that has it is a
// view, one without it carries an event number in "ev".
bool IsView(const wire::Object& o) {
  return Type(o) == "nets" && o.contains("m");
}
int Views(const std::vector<wire::Object>& lines) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), IsView));
}
// For "nets" this returns the events and leaves the views out, so a view that happens to go out
// alongside an event does not upset a test's count of events. Views are counted with Views
// instead.
std::vector<wire::Object> Of(const std::vector<wire::Object>& lines, std::string_view type) {
  std::vector<wire::Object> out;
  for (const wire::Object& o : lines)
    if (Type(o) == type && !(type == "nets" && o.contains("m"))) out.push_back(o);
  return out;
}
std::vector<std::string> Said(const std::vector<wire::Object>& lines) {
  std::vector<std::string> out;
  for (const wire::Object& o : Of(lines, "said"))
    out.push_back(wire::OptString(&o, "text", ""));
  return out;
}
std::vector<std::string> Texts(const std::vector<NetEvent>& events, int32_t ev) {
  std::vector<std::string> out;
  for (const NetEvent& e : events)
    if (e.ev == ev) out.push_back(e.text);
  return out;
}

wire::Object Cmd(std::string_view type, wire::Object fields) {
  fields.emplace("type", std::string(type));
  return fields;
}

// Gives the member that goes with the id's current line. Callers dereference the result at once,
// so they use it for devices that are joined at that moment.
std::shared_ptr<remote> Member(Host& host, const std::string& id) {
  return host.lineFor(id).second;
}

// Reads of the book under the host's lock.
template <typename Fn>
auto Book(Host& host, Fn&& fn) {
  // The return type is a plain auto, so what fn returns is copied out before the lock is released.
  // A callback that returns h.songs therefore yields a snapshot that can be read without the lock;
  // one that returned a pointer into the book would not have that protection.
  std::lock_guard lock(HostProbe::NetMu(host));
  return fn(HostProbe::Health(host));
}

// A song window due 1 s from now, with one start per listed device (late ones 600 ms late), then
// 22 ticks: the window closes 42 s after it was due.
void Window(Fixture& f, int64_t seq, const std::vector<std::string>& well,
            const std::vector<std::string>& late) {
  // The window and its starts are entered under one hold of the lock, so a tick cannot see the
  // song without its starts.
  Book(*f.host, [&](netbook::Health& h) {
    h.Song(seq, f.clock.NowMs() + 1000);
    for (const std::string& id : well)
      h.Start(id, seq, 0, true, false);
    for (const std::string& id : late)
      h.Start(id, seq, 600, true, false);
  });
  // The window is due at 1 s and closes 42 s later, at 43 s. Tick 21 comes at 42 s, too early, and
  // tick 22 at 44 s closes it. Fewer ticks would leave the window open and the expected texts
  // missing.
  for (int i = 0; i < 22; ++i)
    f.Advance(2000);
}

// ---- views ----

TEST(HostNetTest, ViewsGoAfterTheWelcomeEveryTenSecondsAfterAFlipAndAfterANewSequence) {
  // Checks the four occasions for a view in turn on one running clock, so each step depends on
  // when the previous view went out. Adding or removing a tick in an early step shifts the later
  // expectations.
  Fixture f;
  auto bob = f.Join("127.0.0.2", "ph-bob", {{"name", "Bob"}, {"nr", 1}});
  ASSERT_TRUE(bob) << "the view comes right after the welcome and the member list";

  f.Advance(2000);  // no view was broadcast yet
  EXPECT_EQ(Views(Drain(*bob)), 1);
  // The last view went out on the tick before this loop, so these four ticks fall 2, 4, 6 and 8 s
  // after it. The tick after the loop is the one at 10 s, where the period is up.
  for (int i = 0; i < 4; ++i) {
    f.Advance(2000);
    EXPECT_EQ(Views(Drain(*bob)), 0) << "8 s or less after the last view, tick " << i;
  }
  f.Advance(2000);
  EXPECT_EQ(Views(Drain(*bob)), 1) << "10 s after the last view";

  bob->Say(NetLine(true));
  Drain(*bob);
  f.Advance(2000);
  Drain(*bob);  // the full report may change the room's picture: its view is owed here
  f.Advance(2000);
  EXPECT_EQ(Views(Drain(*bob)), 0) << "nothing changed";
  // The playing value goes from true to false, which is what makes the flip count. The tick that
  // follows comes 6 s after the last periodic view, before the 10 s are up, so the view seen there
  // must come from the flip.
  bob->Say(NetLine(false, /*flip=*/true));
  Drain(*bob);
  f.Advance(2000);
  EXPECT_EQ(Views(Drain(*bob)), 1) << "a flip that changed playing";

  // Clears the views counted so far, so the count of one at the end belongs to the load alone. No
  // tick runs between the load and the check: the view must come from the commit itself.
  f.events.TakeViews();
  f.host->DjLoad(kVideo, "Song");
  const std::vector<wire::Object> lines = Drain(*bob);
  const auto state = std::find_if(lines.begin(), lines.end(),
                                  [](const wire::Object& o) { return Type(o) == "state"; });
  const auto view = std::find_if(lines.begin(), lines.end(), IsView);
  ASSERT_NE(state, lines.end());
  ASSERT_NE(view, lines.end()) << "a new playing sequence sends the view";
  // A phone should know the new playing sequence before it reads a view about it, so the positions
  // of the two lines in the order received are compared, not just their presence.
  EXPECT_LT(state - lines.begin(), view - lines.begin()) << "the state first";
  EXPECT_EQ(f.events.TakeViews(), 1) << "this PC's page reads the same view";
}

// Reports that come too close together are handled as flips even when they are not marked as such:
// the wire's quiet mark still follows them, but the time of the last full report stays put, in the
// member and in the book. The test probes both sides of the 4000 ms limit.
TEST(HostNetTest, AFullReportWithinFourSecondsOfTheLastIsTakenAsAFlip) {
  Fixture f;
  auto bob = f.Join("127.0.0.2", "ph-bob", {{"name", "Bob"}});
  ASSERT_TRUE(bob);
  // Bob's hello has no "nr", so he starts as a device that cannot rest. His first full report is
  // what changes that.
  EXPECT_FALSE(Member(*f.host, "ph-bob")->canRest.load());
  const int64_t first = f.clock.NowMs();
  bob->Say(NetLine(false));
  Drain(*bob);
  EXPECT_TRUE(Member(*f.host, "ph-bob")->canRest.load()) << "set for good by a full report";
  EXPECT_EQ(Member(*f.host, "ph-bob")->lastNetAt.load(), first);

  // One millisecond short of the limit. The report goes from not playing to playing, so the mark
  // gets a new reason and time although lastNetAt and LastAt remain at the first report.
  f.clock.Advance(3999);
  bob->Say(NetLine(true));
  Drain(*bob);
  EXPECT_EQ(Member(*f.host, "ph-bob")->lastNetAt.load(), first) << "a flip";
  EXPECT_EQ(Book(*f.host, [](netbook::Health& h) { return h.Entry("ph-bob")->LastAt; }), first);
  const std::optional<quietMark> mark = HostProbe::WireQuiet(*f.host, "ph-bob");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->reason, "its player plays again");
  EXPECT_EQ(mark->stallAt, f.clock.NowMs());

  // Now exactly 4000 ms have passed since the first report, and that is enough. The distance is
  // measured from the last full report and not from the flip 1 ms ago; otherwise this one would be
  // taken as a flip too.
  f.clock.Advance(1);
  bob->Say(NetLine(true));
  Drain(*bob);
  EXPECT_EQ(Member(*f.host, "ph-bob")->lastNetAt.load(), first + 4000) << "a full report";
  EXPECT_EQ(Book(*f.host, [](netbook::Health& h) { return h.Entry("ph-bob")->LastAt; }),
            first + 4000);
}

// ---- events by audience ----

TEST(HostNetTest, EventsReachEachMemberAsItUnderstandsThem) {
  // Alice and Bob announce "nr" and get events as "nets" lines; Dan and Eve do not and get some of
  // them as plain "said" texts. Each row performs one action and looks at both forms, so a change
  // to one audience's wording or fields shows up apart from the other's.
  Fixture f;
  auto alice = f.Join("127.0.0.2", "ph-alice", {{"name", "Alice"}, {"nr", 1}});
  auto bob = f.Join("127.0.0.3", "ph-bob", {{"name", "Bob"}, {"nr", 1}});
  auto dan = f.Join("127.0.0.4", "ph-dan", {{"name", "Dan"}});
  auto eve = f.Join("127.0.0.5", "ph-eve", {{"name", "Eve"}});
  ASSERT_TRUE(alice && bob && dan && eve);
  // The host obeys these commands from the deck holder's line, so Alice must hold the deck before
  // the rows in which she is the master.
  ASSERT_TRUE(f.host->HostHandDeck("ph-alice"));
  for (Peer* p : {alice.get(), bob.get(), dan.get(), eve.get()})
    Drain(*p);

  struct Row {
    std::string what;
    std::function<void()> act;
    std::vector<std::string> saidToDan;  // Dan takes no part in network health
    wire::Object eventToAlice;           // empty: none
  };
  // The rows run in order on one party and lean on each other: Bob has to be resting before he can
  // be brought back, and kept before he can be let go. Leaving out "on" in the second row means a
  // return. A network action has no "by" in the event line, while the text names the network in
  // its place.
  const std::vector<Row> rows = {
      {"the master rests Bob",
       [&] {
         alice->Say(Cmd("cmd_rest", {{"id", "ph-bob"}, {"on", 1}}));
       },
       {"😴 Bob is resting to give the network room (Alice)"},
       {{"type", "nets"}, {"ev", 1}, {"id", "ph-bob"}, {"name", "Bob"}, {"by", "Alice"}}},
      {"the master brings Bob back",
       [&] {
         alice->Say(Cmd("cmd_rest", {{"id", "ph-bob"}}));
       },
       {"▶ Bob is back in the music (Alice)"},
       {{"type", "nets"}, {"ev", 2}, {"id", "ph-bob"}, {"name", "Bob"}, {"by", "Alice"}}},
      {"the network rests Bob",
       [&] { f.host->restMember("ph-bob", true, true, "", "a verdict"); },
       {"😴 Bob is resting to give the network room (the network)"},
       {{"type", "nets"}, {"ev", 1}, {"id", "ph-bob"}, {"name", "Bob"}}},
      {"the network brings Bob back",
       [&] { f.host->restMember("ph-bob", false, true, "", "a verdict"); },
       {"▶ Bob is back in the music (the network)"},
       {{"type", "nets"}, {"ev", 2}, {"id", "ph-bob"}, {"name", "Bob"}}},
      {"keep",
       [&] {
         alice->Say(Cmd("cmd_rest", {{"id", "ph-bob"}, {"keep", 1}}));
       },
       {},
       {{"type", "nets"}, {"ev", 3}, {"id", "ph-bob"}, {"name", "Bob"}, {"by", "Alice"}}},
      {"let rest",
       [&] {
         alice->Say(Cmd("cmd_rest", {{"id", "ph-bob"}, {"keep", 0}}));
       },
       {},
       {{"type", "nets"}, {"ev", 4}, {"id", "ph-bob"}, {"name", "Bob"}, {"by", "Alice"}}},
      {"automatic rest off",
       [&] {
         // Switching off needs an explicit 0. The next row sends the command without "on" and
         // expects the switch to go on, so the party goes on to the grade checks below with
         // automatic rest enabled.
         alice->Say(Cmd("cmd_autorest", {{"on", 0}}));
       },
       {},
       {{"type", "nets"}, {"ev", 6}, {"by", "Alice"}}},
      {"automatic rest on",
       [&] { alice->Say(Cmd("cmd_autorest", {})); },
       {},
       {{"type", "nets"}, {"ev", 5}, {"by", "Alice"}}},
  };
  for (const Row& row : rows) {
    row.act();
    // Alice is drained before Dan because her pong shows that her command has been handled. With
    // Dan first, his ping could be answered before the command ran, and the text would turn up in
    // the next row's result.
    const std::vector<wire::Object> toAlice = Drain(*alice);
    EXPECT_EQ(Said(Drain(*dan)), row.saidToDan) << row.what;
    const std::vector<wire::Object> events = Of(toAlice, "nets");
    if (row.eventToAlice.empty()) {
      EXPECT_TRUE(events.empty()) << row.what;
    } else {
      ASSERT_EQ(events.size(), 1u) << row.what;
      EXPECT_EQ(events[0], row.eventToAlice) << row.what;
    }
    EXPECT_TRUE(Said(toAlice).empty()) << row.what;
  }

  // The grade goes to overloaded on the host and Dan, neither of which can rest: events 7 and 8,
  // the latter only for the deck holder among those without network health.
  ASSERT_TRUE(f.host->HostHandDeck("ph-dan"));
  for (Peer* p : {alice.get(), bob.get(), dan.get(), eve.get()})
    Drain(*p);
  // Each window has three starters with two of them late, enough to blame the connection. After
  // the first, one of the last songs is bad and no event is expected; the second makes it two and
  // takes the grade to overloaded. Alice is the one starter who could rest, but she started in
  // time.
  Window(f, 101, {"ph-alice"}, {kHostId, "ph-dan"});
  Window(f, 102, {"ph-alice"}, {kHostId, "ph-dan"});
  const std::vector<std::string> overloaded = {
      "📶 The connection is overloaded: too many devices for this network",
      "📶 The connection is overloaded — the master can rest a device"};
  EXPECT_EQ(Said(Drain(*dan)), overloaded);
  // Eve has neither the deck nor network health, so she hears that the party is overloaded but not
  // the hint that the master can rest a device, which she could not act on.
  EXPECT_EQ(Said(Drain(*eve)), std::vector<std::string>{overloaded[0]});
  std::vector<int64_t> evs;
  for (const wire::Object& o : Of(Drain(*alice), "nets"))
    evs.push_back(wire::OptInt64(&o, "ev", 0));
  EXPECT_EQ(evs, (std::vector<int64_t>{7, 8}));
  // Two good windows are needed. After 103 the last three songs are 101, 102 and 103, still two
  // bad ones. After 104 they are 102, 103 and 104 with one bad, and the grade leaves overloaded.
  Window(f, 103, {kHostId, "ph-alice", "ph-dan"}, {});
  Window(f, 104, {kHostId, "ph-alice", "ph-dan"}, {});
  EXPECT_EQ(Said(Drain(*eve)), std::vector<std::string>{"📶 The connection is keeping up again"});

  // After its first full report Dan gets the event lines.
  dan->Say(NetLine(true));
  // Waits until the host has handled the report. If the keep below came first, Dan would still be
  // counted among those without network health and would get no event line.
  Drain(*dan);
  f.host->HostKeep("ph-bob", true);
  const std::vector<wire::Object> toDan = Drain(*dan);
  EXPECT_TRUE(Said(toDan).empty());
  ASSERT_EQ(Of(toDan, "nets").size(), 1u);
  EXPECT_EQ(
      Of(toDan, "nets")[0],
      (wire::Object{
          {"type", "nets"}, {"ev", 3}, {"id", "ph-bob"}, {"name", "Bob"}, {"by", "Host PC"}}));
}

// ---- grades and song windows ----

TEST(HostNetTest, GradeChangesAndClosedWindowsWriteTheirTexts) {
  // The grade texts name a phone's hotspot when the party runs on one, so the same sequence of
  // windows runs twice and the expected texts differ just by that addition.
  for (const bool hotspot : {false, true}) {
    SCOPED_TRACE(hotspot ? "on a hotspot" : "on a router");
    Fixture f;
    auto bob = f.Join("127.0.0.2", "ph-bob", {{"name", "Bob"}, {"nr", 1}});
    auto cleo = f.Join("127.0.0.3", "ph-cleo", {{"name", "Cleo"}, {"nr", 1}});
    auto dan = f.Join("127.0.0.4", "ph-dan", {{"name", "Dan"}, {"nr", 1}});
    ASSERT_TRUE(bob && cleo && dan);
    if (hotspot) {
      // Dan is the phone that provides the hotspot: his report says Wi-Fi and sets Sharing to 1.
      // In the other run no such report is sent, and the addition stays empty.
      netbook::Report r;
      r.Transport = netbook::TR_WIFI;
      r.Sharing = 1;
      dan->Say(r.ToJSON());
      Drain(*dan);
    }
    // The verdict would rest someone; here only the texts are looked at.
    f.host->InheritNet(false, {});
    f.events.TakeEvents();

    // Two windows close in one tick: ok straight to overloaded.
    Book(*f.host, [&](netbook::Health& h) {
      const int64_t due = f.clock.NowMs() + 1000;
      h.Song(7, due);
      // This window is due 500 ms after the first, so they close at 43 and 43.5 s. Ticks come at
      // 42 and 44 s, and the one at 44 s closes both. A gap above 1000 ms would split them over
      // two ticks, and the grade would no longer go straight from ok to overloaded.
      h.Song(8, due + 500);
      h.Start("ph-bob", 7, 700, true, false);
      h.Start("ph-cleo", 7, 600, true, false);
      h.Start("ph-dan", 7, 0, true, false);
      h.Start(kHostId, 8, 900, true, false);
      // Dan is 0 ms late, yet the text for song 8 lists him as in trouble. The fourth argument is
      // false here and true for the other starts, so a start can count as bad without being late.
      h.Start("ph-dan", 8, 0, false, false);
      h.Start("ph-bob", 8, 0, true, false);
      h.Start("ph-cleo", 8, 0, true, false);
    });
    for (int i = 0; i < 22; ++i)
      f.Advance(2000);
    std::vector<NetEvent> events = f.events.TakeEvents();
    const std::string where = hotspot ? "; on a phone's hotspot" : "";
    EXPECT_EQ(Texts(events, 7),
              std::vector<std::string>{"📶 the party's network: ok → OVERLOADED (2 of the last 3 "
                                       "songs started badly on 2+ devices; 4 playing" +
                                       where + ")"});
    // The texts come in the order of the songs. Song 7 has three starters and song 8 four, because
    // the host started just the second one; the count is of devices that reported a start, not of
    // members in the party.
    const std::vector<std::string> windows = {
        "📶 song #7: trouble on 2 of 3 device(s) (Bob, Cleo) — the CONNECTION (2+ at once)" +
            std::string(kWindowTail),
        "📶 song #8: trouble on 2 of 4 device(s) (Host PC, Dan) — the CONNECTION (2+ at once)" +
            std::string(kWindowTail)};
    EXPECT_EQ(Texts(events, 0), windows);

    // The last three songs are now 7, 8 and 9, two of them bad, so the grade stays where it is.
    Window(f, 9, {kHostId, "ph-bob", "ph-cleo", "ph-dan"}, {});
    events = f.events.TakeEvents();
    EXPECT_EQ(Texts(events, 0), std::vector<std::string>{"📶 song #9: trouble on 0 of 4 device(s)" +
                                                         std::string(kWindowTail)})
        << "no parentheses without anyone in trouble, and no grade change yet";
    // Song 7 has dropped out of the last three. Songs 8, 9 and 10 hold one bad start, so the grade
    // falls by one step to strained. Leaving overloaded has an event number of its own, 9.
    Window(f, 10, {kHostId, "ph-bob", "ph-cleo", "ph-dan"}, {});
    events = f.events.TakeEvents();
    EXPECT_EQ(Texts(events, 9),
              std::vector<std::string>{"📶 the party's network: OVERLOADED → strained (1 of the "
                                       "last 3 songs started badly on 2+ devices; 4 playing" +
                                       where + ")"});
    Window(f, 11, {kHostId, "ph-bob", "ph-cleo", "ph-dan"}, {});
    events = f.events.TakeEvents();
    // Two plain texts are expected from this window: first the line for song 11, then the grade
    // change. Songs 9, 10 and 11 are all good, so the grade returns to ok; that step is written as
    // event 0, not 7 or 9, which the check below confirms.
    ASSERT_EQ(Texts(events, 0).size(), 2u);
    EXPECT_EQ(Texts(events, 0)[1],
              "📶 the party's network: strained → ok (0 of the last 3 songs "
              "started badly on 2+ devices; 4 playing" +
                  where + ")");
    EXPECT_TRUE(Texts(events, 9).empty() && Texts(events, 7).empty());

    // Two heard, both in trouble: too few to blame the connection.
    Window(f, 12, {}, {"ph-bob", "ph-cleo"});
    events = f.events.TakeEvents();
    ASSERT_FALSE(Texts(events, 0).empty());
    // The same two late phones made song 7 a connection problem when Dan was heard as well. With
    // two heard, the rule of two at once is met but the minimum of three heard is not, so the text
    // says that nobody rests for it. The window's line comes first among the plain texts.
    EXPECT_EQ(Texts(events, 0)[0],
              "📶 song #12: trouble on 2 of 2 device(s) (Bob, Cleo) — a slow connection (under 3 "
              "heard: nobody rests on it)" +
                  std::string(kWindowTail));
  }
}

// When the devices that play are silent, the book picks one to speak for the room, and a text is
// written when that begins and when it ends. The test calls broadcastNets directly, so the choice
// is made at once without waiting for a tick.
TEST(HostNetTest, TheRoomSpeakerIsNamedWhenNobodyIsHeardAndUnnamedWhenTheRoomHearsAgain) {
  Fixture f;
  auto bob = f.Join("127.0.0.2", "ph-bob", {{"name", "Bob"}, {"nr", 1}});
  ASSERT_TRUE(bob);
  netbook::Report silent;
  silent.Playing = true;
  silent.QuietNow = true;
  // The host is 900 ms off the schedule and Bob, using the same report with the drift changed
  // below, 40 ms. Both are silent and playing, so drift decides and Bob is picked.
  silent.DriftMs = 900;
  f.host->HostNet(silent);
  silent.DriftMs = 40;
  bob->Say(silent.ToJSON());
  Drain(*bob);
  f.events.TakeEvents();
  f.host->broadcastNets(f.clock.NowMs());
  EXPECT_EQ(Texts(f.events.TakeEvents(), 0),
            std::vector<std::string>{
                "👥 nobody the room could hear is heard (silent out of step, or playing nothing) — "
                "Bob speaks for the room (silent, playing, the nearest the schedule)"});
  EXPECT_EQ(f.events.lastView.Speaker, "ph-bob");

  // Waits out the 4 s within which a second report would be taken as a flip, so Bob's report of
  // playing aloud enters the book as a full one.
  f.clock.Advance(4000);
  bob->Say(NetLine(true));
  Drain(*bob);
  f.host->broadcastNets(f.clock.NowMs());
  EXPECT_EQ(
      Texts(f.events.TakeEvents(), 0),
      std::vector<std::string>{"👥 the room hears a device again — nobody needs to speak for it"});
}

// ---- rest ----

TEST(HostNetTest, RestIsRefusedOrDoneAsTheMemberAndTheBookAllow) {
  // Refusals come as a code with a text: 1 for an app that cannot rest, 2 for the deck holder, 3
  // for the singer, 4 for a kept device. Code 0 with an empty text covers a completed rest and
  // also cases where there was nothing to do, so 0 alone does not prove that the device rests.
  Fixture f;
  auto alice = f.Join("127.0.0.2", "ph-alice", {{"name", "Alice"}, {"nr", 1}});
  auto bob = f.Join("127.0.0.3", "ph-bob", {{"name", "Bob"}, {"nr", 1}});
  auto old = f.Join("127.0.0.4", "ph-old", {{"name", "Olga"}, {"av", "6.50"}});
  auto win = f.Join("127.0.0.5", "pc-win", {{"name", "Wim"}});
  ASSERT_TRUE(alice && bob && old && win);
  Host& host = *f.host;

  struct Row {
    std::string what;
    std::function<void()> before;
    std::string id;
    int code;
    std::string text;
  };
  // Karaoke has a lock of its own, apart from the book's, and both fields are set under one hold
  // of it so that a reader does not see the new switch with the old singer.
  auto singer = [&](bool on, const std::string& id) {
    std::lock_guard lock(HostProbe::KaraokeMu(host));
    HostProbe::Karaoke(host).On = on;
    HostProbe::Karaoke(host).SingerId = id;
  };
  // Each row starts from the state its predecessors left. Wim holds the deck and also cannot rest,
  // and gets code 1, so ability is checked before the deck. Later karaoke is switched off with Bob
  // still named as singer, and his rest goes through: the name counts just while karaoke is on.
  const std::vector<Row> rows = {
      {"an app that cannot rest, with its version", nullptr, "ph-old", 1,
       "Olga cannot rest: its app is older than 6.56 (6.50) — remove it, or ask its owner to "
       "step out"},
      {"an app that cannot rest holds the deck", [&] { ASSERT_TRUE(host.HostHandDeck("pc-win")); },
       "pc-win", 1,
       "Wim cannot rest: its app is older than 6.56 (or it is an older Windows app) — remove it, "
       "or ask its owner to step out"},
      {"the deck holder", [&] { ASSERT_TRUE(host.HostHandDeck("ph-bob")); }, "ph-bob", 2,
       "Bob holds the deck — a master never rests"},
      {"the singer with karaoke on",
       [&] {
         ASSERT_TRUE(host.HostHandDeck(kHostId));
         singer(true, "ph-bob");
       },
       "ph-bob", 3, "Bob has the mic — it rests after singing"},
      {"a kept one",
       [&] {
         singer(false, "ph-bob");
         host.HostKeep("ph-alice", true);
       },
       "ph-alice", 4, "Alice is kept playing — un-keep it first"},
      {"the named singer with karaoke off", nullptr, "ph-bob", 0, ""},
      {"a device without a line", nullptr, "ph-nobody", 0, ""},
      {"the host itself", nullptr, kHostId, 0, ""},
  };
  for (const Row& row : rows) {
    if (row.before) row.before();
    // Comes after the row's preparation because that can write events itself, as HostKeep does.
    // What is left afterwards belongs to the rest alone.
    f.events.TakeEvents();
    const auto [code, text] = host.HostRestWhy(row.id, true);
    EXPECT_EQ(code, row.code) << row.what;
    EXPECT_EQ(text, row.text) << row.what;
    const std::vector<NetEvent> events = f.events.TakeEvents();
    if (row.code != 0) {
      ASSERT_EQ(events.size(), 1u) << row.what;
      EXPECT_EQ(events[0].ev, 0);
      // A refusal is also shown on the host, as one plain text with the sleeping face in front.
      // Bob is excluded from the branch below because his rest is a real one and does write an
      // event.
      EXPECT_EQ(events[0].text, "😴 " + row.text) << row.what;
    } else if (row.id != "ph-bob") {
      EXPECT_TRUE(events.empty()) << row.what;
    }
  }
  ASSERT_TRUE(Member(host, "ph-bob")->rest.load());

  // Resting again: nothing goes out, the rest is renewed and becomes the master's.
  host.restMember("ph-bob", false, false, "Host PC", "");
  // Bob was brought back on the line above, so this is a new rest with the network as its owner. A
  // master's rest on top of it must change the owner without telling anyone, since Bob's silence
  // does not change.
  host.restMember("ph-bob", true, true, "", "a verdict");
  ASSERT_TRUE(Member(host, "ph-bob")->restAuto.load());
  Drain(*bob);
  f.events.TakeEvents();
  f.events.TakeViews();
  // Moves the clock so that a renewed RestAt can be told from the old one: the book must show the
  // present time, 5 s after the automatic rest began.
  f.clock.Advance(5000);
  EXPECT_EQ(host.HostRestWhy("ph-bob", true), (std::pair<int, std::string>{0, ""}));
  EXPECT_TRUE(Drain(*bob).empty()) << "no rest line, event or view";
  EXPECT_TRUE(f.events.TakeEvents().empty());
  EXPECT_EQ(f.events.TakeViews(), 0);
  EXPECT_FALSE(Member(host, "ph-bob")->restAuto.load());
  Book(host, [&](netbook::Health& h) {
    EXPECT_EQ(h.Entry("ph-bob")->RestAt, f.clock.NowMs());
    EXPECT_FALSE(h.Entry("ph-bob")->RestedAuto);
  });

  // A return without a line still ends the book's rest; no event.
  Book(host, [&](netbook::Health& h) {
    // Enters a device straight into the book without a line. That reaches the case where the host
    // finds no member for the id but the book still holds a rest, which would otherwise come back
    // with the device's next hello.
    netbook::Dev& gone =
        h.MemberJoin("ph-gone", "Gus", "", false, false, true, f.clock.NowMs(), false);
    gone.Resting = true;
    gone.NoReturn = true;
  });
  EXPECT_EQ(host.HostRestWhy("ph-gone", false), (std::pair<int, std::string>{0, ""}));
  Book(host, [&](netbook::Health& h) {
    EXPECT_FALSE(h.Entry("ph-gone")->Resting);
    EXPECT_FALSE(h.Entry("ph-gone")->NoReturn);
  });
  EXPECT_TRUE(f.events.TakeEvents().empty());

  // An automatic rest while automatic rest is off does nothing.
  host.InheritNet(false, {});
  // Alice was kept by an earlier row. Un-keeping her leaves the switch as the reason why the
  // automatic rest below does nothing, so the check cannot pass because of the keep.
  host.HostKeep("ph-alice", false);
  f.events.TakeEvents();
  EXPECT_EQ(host.restMember("ph-alice", true, true, "", "a verdict"),
            (std::pair<int, std::string>{0, ""}));
  EXPECT_FALSE(Member(host, "ph-alice")->rest.load());
  EXPECT_TRUE(f.events.TakeEvents().empty());

  // Only the deck holder's line is listened to, and a refusal is answered to it.
  Drain(*alice);
  // The host holds the deck since the karaoke row, so Alice is an ordinary member here. Her four
  // commands must leave no trace: no answer, no event and no new name for Bob.
  alice->Say(Cmd("cmd_rest", {{"id", "ph-old"}, {"on", 1}}));
  alice->Say(Cmd("cmd_label", {{"id", "ph-bob"}, {"name", "Bobby"}}));
  alice->Say(Cmd("cmd_ident", {{"id", "ph-bob"}}));
  alice->Say(Cmd("cmd_autorest", {{"on", 1}}));
  EXPECT_TRUE(Drain(*alice).empty()) << "not even an answer";
  EXPECT_TRUE(f.events.TakeEvents().empty());
  EXPECT_EQ(Member(host, "ph-bob")->Name(), "Bob");
  // The same command from the same phone, now with the deck. It is still refused, but this time
  // she is told why in a "deny" line that carries the text HostRestWhy returned for Olga.
  ASSERT_TRUE(host.HostHandDeck("ph-alice"));
  Drain(*alice);
  alice->Say(Cmd("cmd_rest", {{"id", "ph-old"}, {"on", 1}}));
  const std::vector<wire::Object> denied = Of(Drain(*alice), "deny");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(wire::OptString(&denied[0], "reason", ""),
            "😴 Olga cannot rest: its app is older than 6.56 (6.50) — remove it, or ask its owner "
            "to step out");
}

// Follows one rest through the places where it appears: Bob's own line, the member list, IsOut,
// the event text and the view. Then it drops Bob's line twice, once with an app that can rest and
// once with one that cannot.
TEST(HostNetTest, ARestShowsEverywhereAndOutlivesADroppedLine) {
  Fixture f;
  auto alice = f.Join("127.0.0.2", "ph-alice", {{"name", "Alice"}, {"nr", 1}});
  auto bob = f.Join("127.0.0.3", "ph-bob", {{"name", "Bob"}, {"nr", 1}});
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(f.host->HostHandDeck("ph-alice"));
  Drain(*bob);
  Drain(*alice);
  f.events.TakeEvents();

  alice->Say(Cmd("cmd_rest", {{"id", "ph-bob"}, {"on", 1}}));
  Drain(*alice);
  const std::vector<wire::Object> toBob = Drain(*bob);
  ASSERT_EQ(Of(toBob, "rest").size(), 1u);
  EXPECT_EQ(Of(toBob, "rest")[0],
            (wire::Object{{"type", "rest"}, {"on", 1}, {"auto", 0}, {"by", "Alice"}}));
  // Several member lists may have gone out, so the last one is taken as the state after the rest.
  const std::vector<wire::Object> lists = Of(toBob, "members");
  ASSERT_FALSE(lists.empty());
  const std::vector<wire::Member> members =
      wire::MembersFromJSON(wire::OptArray(&lists.back(), "list"));
  const auto listed = std::find_if(members.begin(), members.end(),
                                   [](const wire::Member& m) { return m.Id == "ph-bob"; });
  ASSERT_NE(listed, members.end());
  EXPECT_TRUE(listed->Rest);
  EXPECT_TRUE(f.host->IsOut("ph-bob"));
  const std::vector<NetEvent> events = f.events.TakeEvents();
  EXPECT_EQ(Texts(events, 1),
            std::vector<std::string>{
                "😴 Bob RESTS (its stream stops; it stays in the party) — by the master Alice"});
  const netbook::ViewDev* row = f.events.lastView.Row("ph-bob");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->Resting);
  EXPECT_FALSE(row->RestAuto);

  // Bob's line drops and it dials again.
  auto redial = [&](wire::Object hello) {
    // The old line must be gone from the host before the new hello goes out. Otherwise the hello
    // could meet the line it is meant to replace, and the test would no longer be about a dropped
    // line.
    bob->Close();
    Eventually([&] { return f.host->lineFor("ph-bob").first == nullptr; });
    bob = std::make_unique<Peer>("127.0.0.3", f.port);
    bob->Hello("ph-bob", std::move(hello));
    return bob->NextOf("welcome");
  };
  f.events.TakeEvents();
  std::optional<wire::Object> welcome = redial({{"name", "Bob"}, {"nr", 1}});
  ASSERT_TRUE(welcome);
  EXPECT_EQ(wire::OptInt(&*welcome, "rt", 0), 1);
  // The default of -1 makes a missing "ra" fail. With a default of 0, a welcome that left the
  // field out would look like one reporting a master's rest.
  EXPECT_EQ(wire::OptInt(&*welcome, "ra", -1), 0);
  EXPECT_EQ(Texts(f.events.TakeEvents(), 0),
            std::vector<std::string>{"😴 Bob is back on a new line and still RESTS (a dropped "
                                     "line is no way out of a rest)"});

  // This hello has no "nr". An app that does not know how to rest could not follow the order, so
  // the host ends the rest in the member and in the book, and the welcome leaves "rt" out.
  welcome = redial({{"name", "Bob"}});
  ASSERT_TRUE(welcome);
  EXPECT_FALSE(welcome->contains("rt")) << "an app that cannot rest is let go of its rest";
  EXPECT_FALSE(f.host->IsOut("ph-bob"));
  EXPECT_FALSE(Book(*f.host, [](netbook::Health& h) { return h.Entry("ph-bob")->Resting; }));
  for (const NetEvent& e : f.events.TakeEvents())
    EXPECT_EQ(e.text.find("RESTS"), std::string::npos) << e.text;
}

// ---- keep, the switch, show yourself and names ----

TEST(HostNetTest, KeepSwitchShowAndNameActAsTheMasterAsks) {
  Fixture f;
  auto alice = f.Join("127.0.0.2", "ph-alice", {{"name", "Alice"}, {"nr", 1}});
  auto bob = f.Join("127.0.0.3", "ph-bob", {{"name", "Bob"}, {"nr", 1}});
  auto cleo = f.Join("127.0.0.4", "ph-cleo", {{"name", "Cleo"}, {"nr", 1}});
  auto olga = f.Join("127.0.0.5", "ph-olga", {{"name", "Olga"}});
  ASSERT_TRUE(alice && bob && cleo && olga);
  ASSERT_TRUE(f.host->HostHandDeck("ph-alice"));
  Drain(*alice);
  f.events.TakeEvents();

  // Keeping the host's own id names the host; "keep" as a text un-keeps.
  alice->Say(Cmd("cmd_rest", {{"id", kHostId}, {"keep", 1}}));
  Drain(*alice);
  std::vector<NetEvent> events = f.events.TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ev, 3);
  EXPECT_EQ(events[0].text,
            "📶 Host PC is KEPT playing whatever the network does — by the master Alice");
  EXPECT_TRUE(Book(*f.host, [](netbook::Health& h) { return h.Entry(kHostId)->Kept; }));
  // The presence of "keep" makes this a keep command rather than a rest, and a value that is no
  // integer counts as 0. That is the opposite of the "on" in cmd_autorest, where such a value
  // switches on.
  alice->Say(Cmd("cmd_rest", {{"id", kHostId}, {"keep", "x"}}));
  Drain(*alice);
  EXPECT_EQ(Texts(f.events.TakeEvents(), 4),
            std::vector<std::string>{
                "📶 Host PC may rest again if the network needs it — by the master Alice"});
  EXPECT_FALSE(Book(*f.host, [](netbook::Health& h) { return h.Entry(kHostId)->Kept; }));
  alice->Say(Cmd("cmd_rest", {{"id", "ph-nobody"}, {"keep", 1}}));
  Drain(*alice);
  EXPECT_TRUE(f.events.TakeEvents().empty()) << "neither a line nor the host";

  // Off with two automatic rests: event 6, both back as by the master, and the view last.
  f.host->restMember("ph-bob", true, true, "", "a verdict");
  f.host->restMember("ph-cleo", true, true, "", "a verdict");
  // Removes the two rest events and their views, so exactly three events remain to be counted: the
  // switch and the two returns. Their order is checked as well, since the switch has to be off
  // before the returns are announced.
  f.events.TakeEvents();
  f.events.TakeViews();
  alice->Say(Cmd("cmd_autorest", {{"on", 0}}));
  Drain(*alice);
  events = f.events.TakeEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].ev, 6);
  EXPECT_EQ(events[0].text, "📶 resting devices automatically: OFF — by the master Alice");
  EXPECT_EQ(events[1].text, "▶ Bob is BACK (it plays again) — by the master Alice");
  EXPECT_EQ(events[2].text, "▶ Cleo is BACK (it plays again) — by the master Alice");
  EXPECT_GE(f.events.TakeViews(), 1);
  EXPECT_FALSE(f.events.lastView.Auto) << "the last view shows the switch off";
  EXPECT_FALSE(f.host->IsOut("ph-bob") || f.host->IsOut("ph-cleo"));
  alice->Say(Cmd("cmd_autorest", {{"on", "no"}}));
  Drain(*alice);
  EXPECT_EQ(Texts(f.events.TakeEvents(), 5),
            std::vector<std::string>{"📶 resting devices automatically: ON — by the master Alice"})
      << "an \"on\" that is no integer switches it on";

  // Show yourself.
  Drain(*bob);
  alice->Say(Cmd("cmd_ident", {{"id", "ph-bob"}}));
  // The host has no line to send to, so showing itself goes to the listener's OnIdent, while Bob
  // gets an "ident" line.
  alice->Say(Cmd("cmd_ident", {{"id", kHostId}}));
  Drain(*alice);
  EXPECT_EQ(Of(Drain(*bob), "ident"),
            (std::vector<wire::Object>{{{"type", "ident"}, {"by", "Alice"}}}));
  EXPECT_EQ(f.events.Copy(f.events.idents), std::vector<std::string>{"Alice"});

  // Names.
  alice->Say(Cmd("cmd_label", {{"id", "ph-olga"}, {"name", "Oli"}}));
  // Olga's app has not shown that it knows network health, so the rename is refused with a "deny"
  // to the master, the same way a refused rest is answered.
  const std::vector<wire::Object> denied = Of(Drain(*alice), "deny");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(wire::OptString(&denied[0], "reason", ""),
            "✏ Olga keeps its own name: its app is older than 6.56");
  alice->Say(Cmd("cmd_label", {{"id", "ph-bob"}, {"name", "  Bobby\n"}}));
  Drain(*alice);
  // The spaces in front and the line break at the end are gone before the name is stored and sent,
  // so the phone, the member and the event text show the same name.
  EXPECT_EQ(Of(Drain(*bob), "renamed"),
            (std::vector<wire::Object>{{{"type", "renamed"}, {"name", "Bobby"}, {"by", "Alice"}}}));
  EXPECT_EQ(Member(*f.host, "ph-bob")->Name(), "Bobby");
  EXPECT_EQ(Texts(f.events.TakeEvents(), 0),
            std::vector<std::string>{"✏ Bob is now called Bobby — by the master Alice"});
  alice->Say(Cmd("cmd_label", {{"id", "ph-bob"}, {"name", 5}}));
  Drain(*alice);
  EXPECT_EQ(Member(*f.host, "ph-bob")->Name(), "Bobby") << "a name that is no text does nothing";
  // An empty result means that the rename was done. The host's own new name is reported through
  // OnRenamed, as no line leads to it.
  EXPECT_EQ(f.host->HostLabel(kHostId, "Party PC"), "");
  EXPECT_EQ(f.host->HostName(), "Party PC");
  EXPECT_EQ(f.events.Copy(f.events.renames), std::vector<std::string>{"Party PC by Host PC"});
}

// The rows show how "on" is read: as an integer with 1 as the default, and just 1 switches on. So
// 2 and -1 switch off, 0.5 is cut to 0 and switches off, and the texts "0" and " 0" are read as
// numbers. What gives no integer, such as true, false, null, "no", a list or a missing member,
// falls back to 1; false therefore switches automatic rest on.
TEST(HostNetTest, TheAutomaticRestSwitchReadsOnAsAnInteger) {
  Fixture f;
  auto alice = f.Join("127.0.0.2", "ph-alice", {{"name", "Alice"}, {"nr", 1}});
  ASSERT_TRUE(alice);
  ASSERT_TRUE(f.host->HostHandDeck("ph-alice"));
  Drain(*alice);
  // The raw lines: a float 0.0 built as a value would go out as the integer 0.
  const struct {
    const char* on;  // the "on" member as the line carries it; empty: no "on"
    bool autoRest;
  } rows[] = {
      {"1", true},       {"0", false},    {"2", false},      {"-1", false},
      {"true", true},    {"false", true}, {R"("0")", false}, {R"("1")", true},
      {"0.0", false},    {"1.0", true},   {"0.5", false},    {"null", true},
      {R"("no")", true}, {"", true},      {"[0]", true},     {R"(" 0")", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.on[0] ? row.on : "(no on)");
    // Sets the switch to the opposite of what the row expects, so a command that was dropped or
    // ignored fails the row and cannot pass on an old value.
    f.host->HostAutoRest(!row.autoRest);
    f.clock.Advance(wire::Amp::kPeriodMs);  // each command earns its own token back
    const std::string on = row.on[0] ? std::string(R"(,"on":)") + row.on : "";
    alice->Say(R"({"type":"cmd_autorest")" + on + "}");
    Drain(*alice);
    EXPECT_EQ(Book(*f.host, [](netbook::Health& h) { return h.autoRest; }), row.autoRest);
  }
}

TEST(HostNetTest, TheHostAppVersionIsKeptOnlyWhenItIsDigitsAndPoints) {
  Fixture f;
  // A refused version replaces the earlier one with an empty text: the row with "6.61-beta"
  // follows an accepted one and must leave nothing behind. Length matters too. The version of 12
  // characters is kept, while the one of 13 is refused although it consists of digits and a point.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"6.61.2", "6.61.2"},  {"6.61-beta", ""},    {"6.61.2.3.4.5", "6.61.2.3.4.5"},
      {"1234567890.12", ""}, {"6.61.2", "6.61.2"}, {"", ""}};
  for (const auto& [given, kept] : rows) {
    f.host->SetHostAppVersion(given);
    // The host is the first entry of the member list.
    EXPECT_EQ(f.host->buildMembers()[0].AppVer, kept) << "\"" << given << "\"";
  }
}

// ---- song windows ----

wire::PlaybackState Playing(const std::string& video, int64_t pos, int64_t anchor, int64_t seq) {
  // The state says that the video is at pos when the clock reads anchor. An anchor ahead of now is
  // a start still to come; one in the past tells how long it has been playing.
  return wire::YtState(video, "Song", true, pos, anchor, seq);
}

TEST(HostNetTest, BookSongOpensAWindowOnlyForANewStartAhead) {
  constexpr int64_t now = 1'000'000;
  const wire::PlaybackState idle = wire::EmptyState();
  // Played for 10,001 ms, 1 ms more than the limit, while the state below has played for exactly
  // 10,000 and does not qualify. The two differ in nothing else, so the rows that use them pin the
  // limit down.
  const wire::PlaybackState played = Playing(kVideo, 0, now - 10'001, 3);  // past 10 s of play
  const wire::PlaybackState justPlayed = Playing(kVideo, 0, now - 10'000, 3);
  struct Row {
    std::string what;
    std::string last;
    wire::PlaybackState prev, next;
    bool booked;
  };
  // A window needs a new sequence that plays and starts after now; an anchor equal to now has
  // already passed. With the same video as before, the position decides: 2500 ms is near enough to
  // the top to be the song again, 3000 ms is a seek. The last row has that same 3000 ms position
  // but is booked, because the last booked video was another one.
  const std::vector<Row> rows = {
      {"a new video ahead", "", idle, Playing(kVideo, 0, now + 4500, 4), true},
      {"a start already passed", "", idle, Playing(kVideo, 0, now, 4), false},
      {"the same sequence", "", played, Playing(kVideo, 0, now + 900, 3), false},
      {"paused", "", idle, wire::YtState(kVideo, "Song", false, 0, now + 900, 4), false},
      {"another video", kVideo, played, Playing(kVideo2, 0, now + 4500, 4), true},
      {"restarted near the top", kVideo, played, Playing(kVideo, 2500, now + 900, 4), true},
      {"a seek to 3 s", kVideo, played, Playing(kVideo, 3000, now + 900, 4), false},
      {"near the top after only 10 s", kVideo, justPlayed, Playing(kVideo, 2500, now + 900, 4),
       false},
      {"a last booked video of its own", kVideo2, played, Playing(kVideo, 3000, now + 900, 4),
       true},
  };
  for (const Row& row : rows)
    EXPECT_EQ(bookSong(row.last, now, row.prev, row.next), row.booked) << row.what;
}

TEST(HostNetTest, CommitsOpenEndAndDropSongWindowsAndMoveTheTimeline) {
  Fixture f;
  Host& host = *f.host;
  // Each call takes a fresh copy of the windows under the lock, so the checks after a command see
  // its effect and not an earlier list.
  auto songs = [&] { return Book(host, [](netbook::Health& h) { return h.songs; }); };
  auto timeline = [&] {
    return Book(host, [](netbook::Health& h) {
      return std::pair<int64_t, int64_t>{h.timelineAt, h.timelineSetAt};
    });
  };

  host.DjLoad(kVideo, "Song");
  const wire::PlaybackState first = host.State();
  ASSERT_EQ(songs().size(), 1u);
  EXPECT_EQ(songs()[0].Seq, first.Seq);
  EXPECT_EQ(songs()[0].DueAt, first.AnchorMs);
  EXPECT_EQ(timeline(), (std::pair<int64_t, int64_t>{first.AnchorMs, f.clock.NowMs()}));

  // A pause 1 s before the start drops the window.
  f.clock.Advance(first.AnchorMs - f.clock.NowMs() - 1000);
  host.DjPause();
  EXPECT_TRUE(songs().empty());

  // After the start: a seek ends the due window once, moves the timeline and books nothing.
  host.DjLoad(kVideo2, "Song 2");
  const wire::PlaybackState second = host.State();
  // Goes to 20 s after the start, so the window is due but well before its close at 42 s. Ending
  // it early is then the work of the seek that follows and not of time running out.
  f.clock.Advance(second.AnchorMs - f.clock.NowMs() + 20'000);
  const int64_t seekAt = f.clock.NowMs();
  host.DjSeek(60'000);
  ASSERT_EQ(songs().size(), 1u);
  EXPECT_EQ(songs()[0].EndedAt, seekAt);
  EXPECT_EQ(timeline().first, host.State().AnchorMs);
  f.clock.Advance(2000);
  // A position of 1 s is within the top of the song and the song stood around one minute before,
  // so the rule for a restart applies and a second window opens. The first was already ended by
  // the previous seek and must keep that time.
  host.DjSeek(1000);  // near the top after far more than 10 s: the song again
  ASSERT_EQ(songs().size(), 2u);
  EXPECT_EQ(songs()[0].EndedAt, seekAt) << "an earlier end stays";
  f.clock.Advance(host.State().AnchorMs - f.clock.NowMs() + 5000);
  const int64_t pauseAt = f.clock.NowMs();
  host.DjPause();
  EXPECT_EQ(songs()[1].EndedAt, pauseAt) << "a pause after the start ends the window";

  // The ninth window drops the oldest.
  for (int i = 0; i < 8; ++i)
    host.DjLoad(i % 2 == 0 ? kVideo : kVideo2, "Song");
  // Each load in the loop changes the video, so each opens a window. Eight new ones on top of the
  // two already there would make ten; the cap of eight pushes out the two oldest, and the window
  // of the second song is one of them.
  ASSERT_EQ(songs().size(), 8u);
  EXPECT_EQ(songs().back().Seq, host.State().Seq);
  EXPECT_NE(songs().front().Seq, second.Seq);
}

// Without evidence a device counts as heard: one that is not in the book or has not reported yet
// gives true. newcomerUnheard needs more than that, namely a member who joined recently and whose
// reports show that it is not heard.
TEST(HostNetTest, NetHeardFollowsTheBooksHeardRule) {
  Fixture f;
  auto bob = f.Join("127.0.0.2", "ph-bob", {{"name", "Bob"}, {"nr", 1}});
  ASSERT_TRUE(bob);
  EXPECT_TRUE(f.host->NetHeard("ph-unknown")) << "not in the book";
  EXPECT_TRUE(f.host->NetHeard("ph-bob")) << "no report yet";
  EXPECT_FALSE(f.host->newcomerUnheard(nullptr));
  EXPECT_FALSE(f.host->newcomerUnheard(Member(*f.host, "ph-bob").get()));

  bob->Say(NetLine(true, false, /*quiet=*/true));
  Drain(*bob);
  EXPECT_FALSE(f.host->NetHeard("ph-bob")) << "silent out of step";
  EXPECT_TRUE(f.host->newcomerUnheard(Member(*f.host, "ph-bob").get()));
  // As elsewhere, 4 s pass between reports so that each enters the book as a full one and not as a
  // flip.
  f.clock.Advance(4000);
  bob->Say(NetLine(true));
  Drain(*bob);
  EXPECT_TRUE(f.host->NetHeard("ph-bob")) << "playing";
  f.clock.Advance(4000);
  bob->Say(NetLine(false));
  Drain(*bob);
  EXPECT_TRUE(f.host->NetHeard("ph-bob")) << "stopped less than 3 s ago";
  // The stop was reported exactly 3000 ms ago, and that is already too long: the grace period
  // covers less than 3 s.
  f.clock.Advance(3000);
  EXPECT_FALSE(f.host->NetHeard("ph-bob")) << "no timeline yet and stopped for 3 s";
  // Bob is still unheard but has now been in the party for over three minutes, so he no longer
  // counts as a newcomer. The two answers are independent, and this step separates them.
  f.clock.Advance(180'000);
  EXPECT_FALSE(f.host->newcomerUnheard(Member(*f.host, "ph-bob").get())) << "no newcomer now";
}

// ---- stepping out and the wire book ----

TEST(HostNetTest, SteppingOutAndReportsThatChangeThePlayMarkTheWireQuiet) {
  Fixture f;
  auto bob = f.Join("127.0.0.2", "ph-bob", {{"name", "Bob"}, {"nr", 1}});
  ASSERT_TRUE(bob);
  auto out = [&] {
    return Book(*f.host, [](netbook::Health& h) { return h.Entry("ph-bob")->Out; });
  };
  bob->Say(R"({"type":"step","out":1})");
  Drain(*bob);
  EXPECT_TRUE(out());
  std::optional<quietMark> mark = HostProbe::WireQuiet(*f.host, "ph-bob");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->reason, "it stepped out");
  // Stepping out is wanted silence, so the mark has a reason but a stall time of 0. Coming back
  // sets the stall time to the present, since the player has to start again.
  EXPECT_EQ(mark->stallAt, 0) << "no stall mark";
  f.clock.Advance(1000);
  bob->Say(R"({"type":"step","out":0})");
  Drain(*bob);
  EXPECT_FALSE(out());
  mark = HostProbe::WireQuiet(*f.host, "ph-bob");
  EXPECT_EQ(mark->reason, "it came back in");
  EXPECT_EQ(mark->stallAt, f.clock.NowMs());
  EXPECT_NE(Book(*f.host, [](netbook::Health& h) { return h.Entry("ph-bob")->retFrom; }), 0)
      << "its excuse window opened";
  f.host->SetHostOut(true);
  EXPECT_TRUE(Book(*f.host, [](netbook::Health& h) { return h.Entry(kHostId)->Out; }));

  auto report = [](bool playing, bool quiet, int64_t stalls, int64_t stallMs, bool flip) {
    netbook::Report r;
    r.Playing = playing;
    r.QuietNow = quiet;
    r.Stalls = stalls;
    r.StallMs = stallMs;
    // A report with -1 for its stalls also gets -1 for its silent time, which stands for a player
    // that gives no totals.
    r.QuietMs = stalls < 0 ? -1 : 0;
    r.Flip = flip;
    return r;
  };
  struct Row {
    netbook::Report prev, next;
    std::string reason;  // empty: no new mark
  };
  // A change of state gives a reason even without new stalls, and a rise in the totals gives one
  // even without a change of state. Totals that fall, here from 2 stalls to 0, mean a new player
  // and not a negative number of stalls. From -1 to 3 there is no earlier total to compare with,
  // so nothing is marked.
  const std::vector<Row> rows = {
      {report(true, false, 0, 0, false), report(false, false, 0, 0, true),
       "its player stopped (a stall)"},
      {report(false, false, 0, 0, false), report(true, false, 0, 0, true),
       "its player plays again"},
      {report(true, false, 0, 0, false), report(true, true, 0, 0, true),
       "it went silent out of step (catching up)"},
      {report(true, true, 0, 0, false), report(true, false, 0, 0, true), "it is back in step"},
      {report(true, false, 1, 900, false), report(true, false, 2, 1500, false), "it stalled"},
      {report(true, false, 2, 1500, false), report(true, false, 2, 1500, true), ""},
      {report(true, false, 2, 1500, false), report(true, false, 0, 200, false), "a new player"},
      {report(true, false, -1, -1, false), report(true, false, 3, 100, false), ""},
  };
  for (const Row& row : rows) {
    // A mark stays after its row, so its presence proves nothing. The 10 ms give each row its own
    // time, and a mark counts as new when it carries that time.
    f.clock.Advance(10);
    f.host->wireNet("ph-cleo", row.prev, row.next);
    const std::optional<quietMark> got = HostProbe::WireQuiet(*f.host, "ph-cleo");
    const bool fresh = got && got->at == f.clock.NowMs();
    EXPECT_EQ(fresh ? got->reason : "", row.reason);
  }
  // With no earlier report there is nothing to compare, so even a report of a stopped player
  // leaves no mark.
  f.host->wireNet("ph-dora", std::nullopt, report(false, false, 0, 0, true));
  EXPECT_FALSE(HostProbe::WireQuiet(*f.host, "ph-dora")) << "no earlier report";
}

// ---- automatic rest ----

// Five phones that report every 10 s and start songs that the host loads, the clock moving in
// ticks; every "rest" line a phone gets is kept.
struct AutoParty {
  // Joins ph-a to ph-e on addresses ending in 2 to 6. A failed join leaves an empty entry in
  // peers, so the test checks each peer before it calls Song or Seconds, which use them without
  // looking.
  AutoParty() {
    for (int i = 0; i < 5; ++i) {
      ids.push_back("ph-" + std::string(1, static_cast<char>('a' + i)));
      peers.push_back(f.Join("127.0.0." + std::to_string(2 + i), ids.back(),
                             {{"name", "P" + std::to_string(i)}, {"nr", 1}}));
    }
  }
  // Loads a new song; the listed phones start it 600 ms late, the others in time.
  void Song(const std::vector<std::string>& late) {
    f.host->DjLoad(songs++ % 2 == 0 ? kVideo : kVideo2, "Song");
    // The start reports must carry the sequence that the load has just made, or they would not
    // belong to the window it opened. They are sent without waiting; the next drain in Seconds
    // picks up whatever came of them.
    const int64_t seq = f.host->State().Seq;
    for (size_t i = 0; i < peers.size(); ++i) {
      const bool bad = std::find(late.begin(), late.end(), ids[i]) != late.end();
      peers[i]->Say(wire::Object{
          {"type", "songstart"}, {"seq", seq}, {"la", bad ? 600 : 0}, {"st", 1}, {"ld", 4500}});
    }
  }
  // Moves the clock in ticks; each phone reports at every whole 10 s.
  void Seconds(int s) {
    // Takes half as many ticks as seconds, so s should be even: an odd second at the end is cut
    // off.
    for (int i = 0; i < s / 2; ++i) {
      f.Advance(2000);
      // The elapsed time runs on from one call to the next, so the phones keep to a common 10 s
      // rhythm however the test divides its waits. Reporting this seldom also keeps each report a
      // full one.
      if ((elapsed += 2) % 10 != 0) continue;
      for (size_t p = 0; p < peers.size(); ++p) {
        peers[p]->Say(NetLine(true));
        for (const wire::Object& o : Drain(*peers[p]))
          if (Type(o) == "rest") rests.emplace_back(ids[p], o);
      }
    }
  }

  // Declared before the peers so that it is destroyed after them: the phones hang up while the
  // host is still there.
  Fixture f;
  std::vector<std::string> ids;
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::pair<std::string, wire::Object>> rests;
  int songs = 0;
  int elapsed = 0;
};

TEST(HostNetTest, AutomaticRestRestsTheWorstAndBringsItBackOneAtATime) {
  // The second run covers a verdict that cannot be carried out. The rest is refused, and the book
  // must not go on believing that the device rests, or no later window would decide again.
  for (const bool refusedFirst : {false, true}) {
    SCOPED_TRACE(refusedFirst ? "the first rest is refused" : "rested at once");
    AutoParty p;
    for (const auto& peer : p.peers)
      ASSERT_TRUE(peer);
    p.Seconds(10);
    const std::vector<std::string> bad = {"ph-b", "ph-d"};
    if (refusedFirst) {
      // The worst takes the mic just before the verdict: the rest is refused and undone.
      Host& host = *p.f.host;
      // The hook runs inside the tick and asks the book which device it thinks worst, the one the
      // verdict would pick, then hands that device the mic. Without a worst device karaoke stays
      // off, so the earlier ticks run undisturbed.
      HostProbe::SetNetTickSeam(host, [&host, &p] {
        netbook::Health& h = HostProbe::Health(host);
        const netbook::Dev* worst = h.worst(p.f.clock.NowMs(), h.hotspotId());
        std::lock_guard lock(HostProbe::KaraokeMu(host));
        HostProbe::Karaoke(host).On = worst != nullptr;
        HostProbe::Karaoke(host).SingerId = worst != nullptr ? worst->Id : "";
      });
    }
    p.Song(bad);
    p.Seconds(50);
    p.Song(bad);
    p.Seconds(50);  // 42 s after the second window was due, and a little more
    if (refusedFirst) {
      EXPECT_TRUE(p.rests.empty());
      const std::vector<std::string> refusals = Texts(p.f.events.TakeEvents(), 0);
      // One refusal is expected over the whole run: after it the verdict waits for the next closed
      // window and is not repeated on each tick.
      EXPECT_EQ(std::count_if(refusals.begin(), refusals.end(),
                              [](const std::string& t) {
                                return t.find(" has the mic — it rests after singing") !=
                                       std::string::npos;
                              }),
                1);
      // The hook has to go before karaoke is switched off, since the next tick would otherwise
      // hand out the mic again and the retry would be refused as well.
      HostProbe::SetNetTickSeam(*p.f.host, nullptr);
      {
        std::lock_guard lock(HostProbe::KaraokeMu(*p.f.host));
        HostProbe::Karaoke(*p.f.host).On = false;
      }
      p.Song(bad);
      p.Seconds(50);  // the next window decides again
    }
    ASSERT_EQ(p.rests.size(), 1u);
    // Both late phones are 600 ms late both times, so the test accepts either one and follows
    // whichever was picked through to its return.
    const std::string rested = p.rests[0].first;
    EXPECT_TRUE(rested == "ph-b" || rested == "ph-d") << rested;
    EXPECT_EQ(p.rests[0].second, (wire::Object{{"type", "rest"}, {"on", 1}, {"auto", 1}}));
    EXPECT_TRUE(p.f.host->IsOut(rested));
    std::vector<std::string> restTexts = Texts(p.f.events.TakeEvents(), 1);
    // The text counts the songs judged so far, two of two. In the run with the refusal a third bad
    // song has been added by now, so this exact wording is checked for the direct case alone.
    if (!refusedFirst) {
      ASSERT_EQ(restTexts.size(), 1u);
      EXPECT_NE(restTexts[0].find(" RESTS (its stream stops; it stays in the party) — the "
                                  "network's verdict: 2 of the last 2 songs started badly on 2+ "
                                  "devices at once — the connection is overloaded; "),
                std::string::npos)
          << restTexts[0];
    }

    // Three clean windows, the third closing 240 s or more after the rest: the device comes back.
    for (int i = 0; i < 3; ++i) {
      // The rest must still hold when each new song is loaded. The third is loaded 200 s into this
      // loop and its window closes at least 42 s later, so more than 240 s have passed since the
      // rest. With shorter waits the three clean windows would be there but the time would not.
      EXPECT_EQ(p.rests.size(), 1u) << "not before three clean windows, " << i;
      p.Song({});
      p.Seconds(i < 2 ? 100 : 50);
    }
    ASSERT_EQ(p.rests.size(), 2u);
    EXPECT_EQ(p.rests[1].first, rested);
    // The return is marked automatic like the rest was, and carries no name, as no master asked
    // for it.
    EXPECT_EQ(p.rests[1].second, (wire::Object{{"type", "rest"}, {"on", 0}, {"auto", 1}}));
    const std::vector<std::string> backTexts = Texts(p.f.events.TakeEvents(), 2);
    ASSERT_EQ(backTexts.size(), 1u);
    EXPECT_NE(backTexts[0].find("comes back (one at a time)"), std::string::npos) << backTexts[0];
    EXPECT_FALSE(p.f.host->IsOut(rested));
  }
}

// ---- the tick's failures ----

TEST(HostNetTest, AFailingTickIsLoggedOnceAMinuteAndTheViewsGoOn) {
  Fixture f;
  auto bob = f.Join("127.0.0.2", "ph-bob", {{"name", "Bob"}, {"nr", 1}});
  ASSERT_TRUE(bob);
  // From here each tick fails at the hook. The failure must stay inside the network tick, so that
  // the views still go out and the log is not filled.
  HostProbe::SetNetTickSeam(*f.host, [] { throw std::runtime_error("the book broke"); });
  Drain(*bob);
  f.Advance(2000);
  EXPECT_EQ(f.events.Copy(f.events.warns),
            std::vector<std::string>{"internal error in the network tick: the book broke"});
  EXPECT_EQ(Views(Drain(*bob)), 1);
  std::vector<int> viewTicks;
  // The first view came with tick 1. Five ticks make 10 s, which gives ticks 6, 11, 16, 21 and 26;
  // the next would be 31, after this loop.
  for (int tick = 2; tick <= 30; ++tick) {
    f.Advance(2000);
    if (Views(Drain(*bob)) > 0) viewTicks.push_back(tick);
  }
  EXPECT_EQ(viewTicks, (std::vector<int>{6, 11, 16, 21, 26})) << "every 10 s";
  EXPECT_EQ(f.events.Copy(f.events.warns).size(), 1u) << "58 s on, still one line";
  f.Advance(2000);
  const std::vector<std::string> warns = f.events.Copy(f.events.warns);
  // Tick 31 comes 60 s after the first failure, so a line may be written again. It stands for the
  // failures of ticks 2 to 31, which are 30, its own included.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[1],
            "internal error in the network tick: the book broke (this line stands for 30 failures "
            "since the last one)");

  HostProbe::SetNetTickSeam(*f.host, nullptr);
  // Forty ticks are 80 s, longer than the minute between lines, so a failure still waiting to be
  // reported would have had time to show.
  for (int i = 0; i < 40; ++i)
    f.Advance(2000);
  EXPECT_EQ(f.events.Copy(f.events.warns).size(), 2u) << "good ticks write nothing";
}

}  // namespace host_net_test
}  // namespace palimbrosa::party::hosttest
