// The member's reading of every host line type: scripted host lines over a real loopback line,
// and the listener calls they make.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_peer.h"
#include "mono/mono.h"

namespace palimbrosa::party {
namespace client_lines_test {

using clienttest::Connected;
using clienttest::Recording;
using clienttest::RecordingAll;

// The member's own clock; with no pong yet, party time is the same.
constexpr int64_t kNow = 1000000;

// Serves twice: as a case of its own in TheWelcome, and as the greeting RunCase sends ahead of
// other cases. Its seq 7, two members and one queued song come back as numbers in the OnWelcome
// call, so a change here changes that expectation too.
const char* const kWelcome =
    R"({"type":"welcome","hostName":"Kim's party","djId":"pc-00000000000000aa",)"
    R"("state":{"type":"state","source":"yt","videoId":"dQw4w9WgXcQ","playing":true,"seq":7},)"
    R"("members":[{"id":"pc-00000000000000aa","name":"Kim"},{"id":"pc-00000000000000bb","name":"Bo"}],)"
    R"("queue":[{"qid":"q1","source":"yt","videoId":"9bZkp7q19f0","title":"G"}],"locked":true,)"
    R"("en":1,"lr":1,"gm":1,"wa":1,"karaoke":{"on":true,"singer":"pc-00000000000000bb"},"vol":40})";

// The member's options, on the member's own clock.
ClientOptions OnClock(Recording& rec, const mono::Clock& clock) {
  ClientOptions o = clienttest::Options(&rec);
  // Only the address is kept, so the clock must outlive the client. The callers declare clock and
  // recorder before the line, which makes them go last.
  o.clock = &clock;
  return o;
}

// One scripted exchange. The two flags are set by position: a lone trailing false means no welcome
// goes first, and "true, true" means a welcome goes first to a listener without companions.
struct LineCase {
  const char* name;
  std::vector<std::string> lines;
  // Compared whole and in order, without the closing OnDisconnected, so an empty list claims that
  // the lines cause no call at all.
  std::vector<std::string> want;
  bool welcomed = true;  // a welcome goes first; its own calls are not counted
  bool bare = false;     // the listener has none of the optional companions
};

// Sends the lines, ends the host's side and returns the calls made before the line closed.
std::vector<std::string> RunCase(const LineCase& c, bool welcomeFirst = false) {
  // The clock stays at kNow for the whole case, which is why the cases can name exact offsets and
  // test time limits to the millisecond.
  mono::Manual clock(kNow);
  RecordingAll all;
  Recording bare;
  // The reference has the plain type, but the object behind it is still a whole RecordingAll
  // unless the case is bare.
  Recording& rec = c.bare ? bare : static_cast<Recording&>(all);
  clienttest::Line line = Connected(
      OnClock(rec, clock), [&](Client& client) { client.SetWelcomeFirst(welcomeFirst); });
  // The wait is for the last call a welcome makes: OnDeckAsksReset, or OnKaraoke when the listener
  // has no ask companion. Waiting for an earlier one would let the rest arrive after Clear and be
  // counted as the case's own.
  if (c.welcomed) {
    line.host->Write(kWelcome);
    EXPECT_TRUE(rec.WaitFor(c.bare ? "OnKaraoke" : "OnDeckAsksReset"));
    rec.Clear();
  }
  for (const std::string& l : c.lines)
    line.host->Write(l);
  // Ending the host's side marks the end of the script. The member reads what was sent before it
  // sees the close, so OnDisconnected tells that every line has been handled, and cases that
  // expect silence need no sleep.
  line.host->EndWrites();
  EXPECT_TRUE(rec.WaitFor("OnDisconnected"));
  std::vector<std::string> calls = rec.Calls();
  // The close must come last, also after a kick or an ended party. It is then taken off, so that
  // the cases list only what their lines caused.
  EXPECT_EQ(calls.back(), "OnDisconnected(connection closed,closed)");
  calls.pop_back();
  return calls;
}

// Each case gets its own line, clock and recorder, so no case depends on the one before it. A
// failed case is named by the trace and the others still run.
void RunAll(const std::vector<LineCase>& cases) {
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunCase(c), c.want);
  }
}

// A deck ask catch-up with n entries, from pc-100/G0 upward. Asks(30) runs to pc-129/G29, so a
// list cut at 24 must end with pc-123/G23.
std::string Asks(int n) {
  std::string all = R"({"type":"ask","k":"deck","all":[)";
  for (int i = 0; i < n; ++i) {
    // The comma goes before each entry but the first. The std::string in the middle is needed
    // because two plain literals cannot be joined with +.
    all += (i ? "," : "") + std::string(R"({"id":"pc-)") + std::to_string(100 + i) +
           R"(","name":"G)" + std::to_string(i) + R"("})";
  }
  return all + "]}";
}

// A tunes line with n entries, where entry i has the id m(10+i) and nu i. Tunes(30) ends at m39,
// so keeping 25 must end with m34=24.
std::string Tunes(int n) {
  std::string t = R"({"type":"tunes","t":[)";
  for (int i = 0; i < n; ++i)
    t += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(10 + i) + R"(","nu":)" +
         std::to_string(i) + "}";
  return t + "]}";
}

// OnWelcome shows the host's name, the member count, the state's seq, the deck holder, the queue
// length and the lock. OnKaraoke and OnDeckAsksReset follow even when the welcome has nothing for
// them, with false and 0. All cases turn the greeting off, so that the welcome under test is the
// first on its line.
TEST(ClientLinesTest, TheWelcome) {
  RunAll({
      {"a whole welcome",
       {kWelcome},
       {"OnWelcome(Kim's party,2,7,pc-00000000000000aa,1,true)",
        "OnKaraoke(true,pc-00000000000000bb)", "OnDeckAsksReset(0)"},
       false},
      {"nothing but the type: defaults, and the host's name reads Party",
       {R"({"type":"welcome"})"},
       {"OnWelcome(Party,0,0,,0,false)", "OnKaraoke(false,)", "OnDeckAsksReset(0)"},
       false},
      {"an empty host name stays empty; fields of the wrong kind read as absent",
       {R"({"type":"welcome","hostName":"","state":5,"members":{},"queue":"x","locked":"yes",)"
        R"("karaoke":[1]})"},
       {"OnWelcome(,0,0,,0,false)", "OnKaraoke(false,)", "OnDeckAsksReset(0)"},
       false},
      {"without the ask companion",
       {R"({"type":"welcome","hostName":"P"})"},
       {"OnWelcome(P,0,0,,0,false)", "OnKaraoke(false,)"},
       false,
       true},
  });
}

// These fields cause no listener call of their own; they are read back through the client's
// getters.
TEST(ClientLinesTest, TheWelcomesFlags) {
  struct Case {
    const char* fields;
    // A volume of -1 means that the welcome gave no usable one; 0 is a real volume.
    int volume, rounds, rest;
    bool ends, games, walls;
  };
  // The volume loses its fraction, so 50.9 gives 50 and -0.5 gives 0, while 101 and the text "50"
  // give -1. 4294967336 is 2^32 + 40 and gives 40. For lr, 0 gives 2 rounds, 1 gives 1, and 2 or
  // no field gives 0; here the text "0" does count as 0. WelcomeRest needs rt: with it, ra 0 gives
  // 1 and ra 1 gives 2, but ra alone gives 0. An en of 2 is not taken as yes, though a gm of 2 is.
  const Case cases[] = {
      {R"("vol":50.9)", 50, 0, 0, false, false, false},
      {R"("vol":101)", -1, 0, 0, false, false, false},
      {R"("vol":"50")", -1, 0, 0, false, false, false},
      {R"("vol":0,"lr":0)", 0, 2, 0, false, false, false},
      {R"("vol":100,"lr":1,"rt":1,"ra":0)", 100, 1, 1, false, false, false},
      {R"("vol":-0.5,"lr":2,"rt":1,"ra":1)", 0, 0, 2, false, false, false},
      {R"("vol":4294967336,"lr":"0","ra":1)", 40, 2, 0, false, false, false},
      {R"("en":1,"gm":2,"wa":1)", -1, 0, 0, true, true, true},
      {R"("en":2,"gm":0,"wa":-1)", -1, 0, 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    mono::Manual clock(kNow);
    RecordingAll rec;
    // A new client for each row, so that no value is left over from the row before.
    clienttest::Line line = Connected(OnClock(rec, clock));
    line.host->Write(std::string(R"({"type":"welcome",)") + c.fields + "}");
    // This is the welcome's last call, so the getters below are read once the line has been
    // handled.
    ASSERT_TRUE(rec.WaitFor("OnDeckAsksReset"));
    Client& client = *line.client;
    EXPECT_EQ(client.WelcomeVolume(), c.volume);
    EXPECT_EQ(client.HostRounds(), c.rounds);
    EXPECT_EQ(client.WelcomeRest(), c.rest);
    EXPECT_EQ(client.HostCanEnd(), c.ends);
    EXPECT_EQ(client.HostCarriesGames(), c.games);
    EXPECT_EQ(client.HostWallsForAll(), c.walls);
  }
}

// State lines are not filtered by seq here: after the greeting's 7, an unreadable seq still
// arrives as 0. A switch reset is dropped only when it names no song, so the one with a videoId
// passes as seq 9. Texts are tidied: " Not\tnow " becomes "Not now" and a zero-width space after
// Kim goes. A reaction always reaches the listener as five counts, with 300 lowered to 192 and the
// missing fifth as 0; all zeros make no call.
TEST(ClientLinesTest, ThePartysOwnLines) {
  // The host's time is taken as read halfway through the trip: sent at 999960, back at 1000000, so
  // the middle is 999980. The kicked case sends it again to show that even a pong is no longer
  // read.
  const std::string pong = R"({"type":"pong","t0":999960,"th":5000000})";
  RunAll({
      {"deny", {R"({"type":"deny","reason":" Not\tnow "})"}, {"OnDenied(Not now)"}},
      {"deny without a reason", {R"({"type":"deny","reason":null})"}, {"OnDenied(Not allowed.)"}},
      {"pong feeds the clock: rtt 40, offset 5000000 - 999980",
       {pong},
       {"OnClockSync(4000020,40)"}},
      {"pong without t0: a round trip far too long is ignored",
       {R"({"type":"pong","th":5})"},
       {"OnClockSync(0,-1)"}},
      {"kicked, and nothing after it",
       {R"({"type":"kicked"})", R"({"type":"state","seq":9})", pong},
       {"OnKicked()"}},
      {"ended, and nothing after it",
       {R"({"type":"ended","by":"Kim\u200b","byId":"pc-00000000000000aa"})",
        R"({"type":"state","seq":9})"},
       {"OnPartyEnded(pc-00000000000000aa,Kim)"}},
      {"ended without the companion is a kick",
       {R"({"type":"ended","by":7})"},
       {"OnKicked()"},
       true,
       true},
      {"state",
       {R"({"type":"state","source":"yt","videoId":"dQw4w9WgXcQ","playing":true,"seq":8})"},
       {"OnState(8,yt,dQw4w9WgXcQ,,true)"}},
      {"state with a sequence number that is no number",
       {R"({"type":"state","videoId":"dQw4w9WgXcQ","seq":"x"})"},
       {"OnState(0,yt,dQw4w9WgXcQ,,false)"}},
      {"switch resets are dropped, the first one said once",
       {R"({"type":"state","source":"yt","videoId":null,"fileId":null,"seq":7,"rs":1})",
        R"({"type":"state","source":"yt","videoId":null,"fileId":null,"seq":8,"rs":1})",
        R"({"type":"state","videoId":"dQw4w9WgXcQ","seq":9,"rs":1})"},
       {"OnSwitchResetIgnored(7)", "OnState(9,yt,dQw4w9WgXcQ,,false)"}},
      {"a switch reset without the companion passes silently",
       {R"({"type":"state","seq":7,"rs":1})"},
       {},
       true,
       true},
      {"queue",
       {R"({"type":"queue","list":[{"qid":"q2","videoId":"9bZkp7q19f0"},3]})"},
       {"OnQueueChanged([q2:9bZkp7q19f0])"}},
      {"queue without a list", {R"({"type":"queue","list":{"qid":"q2"}})"}, {"OnQueueChanged([])"}},
      {"members",
       {R"({"type":"members","list":[{"id":"pc-00000000000000aa","name":"Kim"}]})"},
       {"OnMembersChanged([pc-00000000000000aa])"}},
      {"members without a list", {R"({"type":"members"})"}, {"OnMembersChanged([])"}},
      {"set_dj",
       {R"({"type":"set_dj","djId":"pc-00000000000000bb"})"},
       {"OnDjChanged(pc-00000000000000bb)"}},
      {"set_dj with no id", {R"({"type":"set_dj","djId":null})"}, {"OnDjChanged()"}},
      {"set_lock", {R"({"type":"set_lock","locked":true})"}, {"OnLockChanged(true)"}},
      {"set_lock with a word", {R"({"type":"set_lock","locked":"yes"})"}, {"OnLockChanged(false)"}},
      {"volume after the welcome", {R"({"type":"volume","pct":40,"press":2})"}, {"OnVolume(40)"}},
      {"volume out of range or unreadable",
       {R"({"type":"volume","pct":101})", R"({"type":"volume","pct":"loud"})",
        R"({"type":"volume"})"},
       {}},
      {"volume before any welcome", {R"({"type":"volume","pct":40})"}, {}, false},
      {"said",
       {R"({"type":"said","text":"\ud83c\udfb5 Kim added a song"})"},
       {"OnAnnounce(\xf0\x9f\x8e\xb5 Kim added a song)"}},
      {"said with nothing visible", {R"({"type":"said","text":" \u200b "})"}, {}},
      {"react", {R"({"type":"react","c":[1,0,2,300],"by":"Bo"})"}, {"OnReact([1,0,2,192,0],Bo)"}},
      {"react without counts", {R"({"type":"react","c":[0,0],"by":"Bo"})"}, {}},
      {"profile", {R"({"type":"profile","tbl":"a=1"})"}, {"OnProfiles(a=1)"}},
      {"profile empty", {R"({"type":"profile","tbl":""})"}, {}},
  });
}

// An ask with an id opens or closes that one ask. An ask with "all" replaces the whole list, shown
// as its count with the first and last entry, and must come through even when empty so that old
// asks go away. An entry needs an id but not a name.
TEST(ClientLinesTest, DeckAsks) {
  RunAll({
      {"opening",
       {R"({"type":"ask","k":"deck","id":"pc-b","name":"Bo","on":true})"},
       {"OnDeckAsk(pc-b,Bo,true,)"}},
      {"closing",
       {R"({"type":"ask","k":"deck","id":"pc-b","name":"Bo","on":false,"why":"declined"})"},
       {"OnDeckAsk(pc-b,Bo,false,declined)"}},
      {"another kind, or no id",
       {R"({"type":"ask","k":"mic","id":"pc-b","on":true})",
        R"({"type":"ask","k":"deck","on":true})"},
       {}},
      {"a catch-up of 30 gives 24", {Asks(30)}, {"OnDeckAsksReset(24:pc-100/G0..pc-123/G23)"}},
      {"a catch-up skips broken entries, and an empty one still resets",
       {R"({"type":"ask","k":"deck","all":[1,{"id":""},{"id":"pc-c"}]})",
        R"({"type":"ask","k":"deck","all":[]})"},
       {"OnDeckAsksReset(1:pc-c/..pc-c/)", "OnDeckAsksReset(0)"}},
      {"without the companion",
       {R"({"type":"ask","k":"deck","id":"pc-b","on":true})"},
       {},
       true,
       true},
  });
}

// A nu beyond 800 either way drops its whole entry, so b's fine is lost too. Of the fines, 3
// becomes 5, 2 is left out and -23 becomes -20. A proposal must be a number, though nu may be the
// text "7". In synced, a missing span reads as none but a null one as 0, and 30000 is cut to
// 20000. Listen and calibration lengths of 50 ms rise to 200. A calibration with 1 or 13 slots is
// ignored; a slot that is no text stays as an empty one, so the others keep their turn.
TEST(ClientLinesTest, TimingAndTuning) {
  RunAll({
      {"tunes: 30 entries give 25",
       {Tunes(30)},
       {"OnTunes(25: m10=0/0 m11=1/0 m12=2/0 m13=3/0 m14=4/0 m15=5/0 m16=6/0 m17=7/0 m18=8/0 "
        "m19=9/0 m20=10/0 m21=11/0 m22=12/0 m23=13/0 m24=14/0 m25=15/0 m26=16/0 m27=17/0 "
        "m28=18/0 m29=19/0 m30=20/0 m31=21/0 m32=22/0 m33=23/0 m34=24/0)",
        "OnTuneFines({})", "OnTuneProposals({})"}},
      {"tunes: fines, proposals and entries out of range",
       {R"({"type":"tunes","t":[{"id":"a","nu":-800,"lk":true,"fn":3,"pp":12.7},)"
        R"({"id":"b","nu":801,"fn":10,"pp":5},{"id":"c","nu":5,"fn":2,"pp":"5"},)"
        R"({"id":"d","nu":"7","fn":-23,"pp":-801},{"nu":1},"e"]})"},
       {"OnTunes(3: a=-800/1 c=5/0 d=7/0)", "OnTuneFines({a:5,d:-20})", "OnTuneProposals({a:12})"}},
      {"tunes without a list", {R"({"type":"tunes","t":{}})"}, {}},
      {"tunes without the companions",
       {R"({"type":"tunes","t":[{"id":"a","nu":1,"fn":5}]})"},
       {"OnTunes(1: a=1/0)"},
       true,
       true},
      {"set_tune",
       {R"({"type":"set_tune","nu":-800,"lk":true})", R"({"type":"set_tune","nu":801})"},
       {"OnSetOwnTune(-800,true)"}},
      {"synced",
       {R"({"type":"synced","s":2})", R"({"type":"synced","s":"x","span":30000})",
        R"({"type":"synced","span":null})"},
       {"OnSyncState(2,none)", "OnSyncState(0,20000)", "OnSyncState(0,0)"}},
      {"beep",
       {R"({"type":"beep","on":true,"t0":1005000})", R"({"type":"beep","t0":"soon"})"},
       {"OnBeep(true,1005000)", "OnBeep(false,0)"}},
      {"listen: 61 s ahead ignored, 60 s taken, 5 s past taken, no start ignored",
       {R"({"type":"listen","t0":1061000,"ms":3000})",
        R"({"type":"listen","t0":1060000,"ms":3000,"ref":" r\t1 ","quiet":true})",
        R"({"type":"listen","t0":995000,"ms":50})", R"({"type":"listen","t0":0})"},
       {"OnListenWindow(1060000,3000, r\t1 ,true)", "OnListenWindow(995000,200,,false)"}},
      {"listen with an unreadable length",
       {R"({"type":"listen","t0":1000001,"ms":"x"})"},
       {"OnListenWindow(1000001,10000,,false)"}},
      {"cal_start",
       {R"({"type":"cal_start","t0":1003000,"slotMs":50,"measurerId":"pc-a","slots":["pc-a",7,"pc-b"]})",
        R"({"type":"cal_start","t0":1003000,"slots":["pc-a"]})",
        R"({"type":"cal_start","t0":1003000,"slots":["1","2","3","4","5","6","7","8","9","10","11","12","13"]})",
        R"({"type":"cal_start","slots":["a","b"]})"},
       {"OnCalStart(1003000,200,pc-a,[pc-a,,pc-b])"}},
      {"cal_adj",
       {R"({"type":"cal_adj","adj":{"pc-a":-35,"pc-b":"x"},"report":"moved pc-a"})",
        R"({"type":"cal_adj","adj":[1]})"},
       {"OnCalAdj({pc-a:-35,pc-b:0})", "OnLiveReport(moved pc-a)"}},
      {"cal_adj without a report", {R"({"type":"cal_adj","adj":{}})"}, {"OnCalAdj({})"}},
      {"drift",
       {R"({"type":"drift","adj":{"pc-a":12}})", R"({"type":"drift","adj":"x"})"},
       {"OnDriftAdj({pc-a:12})"}},
      {"desync",
       {R"({"type":"desync","v":[{"id":"pc-a","ms":3}],"x":1})", R"({"type":"desync","v":{}})"},
       {R"(OnDesync({"v":[{"id":"pc-a","ms":3}]}))"}},
  });
}

// One nets line can make two calls: ev gives the event, and a list in m passes the whole object on
// as the view. For rest only the number 1 means on, so a plain true reads as off, the opposite of
// set_lock. A blank new name is ignored.
TEST(ClientLinesTest, NetworkHealth) {
  RunAll({
      {"an event and a view on one line",
       {R"({"type":"nets","ev":3,"id":"pc-b","name":"Bo","by":"Kim","m":[]})"},
       {"OnNetEvent(3,pc-b,Bo,Kim)",
        R"(OnNets({"by":"Kim","ev":3,"id":"pc-b","m":[],"name":"Bo","type":"nets"}))"}},
      {"an event out of range", {R"({"type":"nets","ev":100,"id":"pc-b"})"}, {}},
      {"rest",
       {R"({"type":"rest","on":1,"auto":1,"by":"Kim"})", R"({"type":"rest","on":true})"},
       {"OnRest(true,true,Kim)", "OnRest(false,false,)"}},
      {"ident", {R"({"type":"ident","by":"Kim"})"}, {"OnIdent(Kim)"}},
      {"renamed",
       {R"({"type":"renamed","name":"Bo2","by":"Kim"})", R"({"type":"renamed","name":" "})"},
       {"OnRenamed(Bo2,Kim)"}},
      {"without the companion", {R"({"type":"ident","by":"Kim"})"}, {}, true, true},
  });
}

// Defaults differ by type: stage_all without "on" means on, by "DJ", while a karaoke "on" of 3
// means off. An effect's start that has passed moves up to the present, so 997000 becomes 1000000,
// while 1000500 stays. "LPF" and "roll" are left out. A game line needs an object in g and a text
// in from; an empty one, a number or 65 characters drop the line.
TEST(ClientLinesTest, SongsKaraokeDjAndGames) {
  RunAll({
      {"stage_all",
       {R"({"type":"stage_all","on":false,"by":"Kim"})", R"({"type":"stage_all"})"},
       {"OnStageAll(false,Kim)", "OnStageAll(true,DJ)"}},
      {"karaoke",
       {R"({"type":"karaoke","on":true,"singer":"pc-b"})", R"({"type":"karaoke","on":3})"},
       {"OnKaraoke(true,pc-b)", "OnKaraoke(false,)"}},
      {"kstage",
       {R"({"type":"kstage","k":"in","sq":4,"id":"pc-b","n":"Bo","end":1009000})",
        R"({"type":"kstage","k":"sideways","end":1009000})"},
       {"OnKarStage(1,4,pc-b)"}},
      {"kstage without the companion",
       {R"({"type":"kstage","k":"in","sq":4,"id":"pc-b","end":1009000})"},
       {},
       true,
       true},
      {"lyrics",
       {R"({"type":"lyrics","k":"abc","lines":[{"t":1,"x":"a"},{"t":2,"x":"b"}]})",
        R"({"type":"lyrics","k":5,"lines":"x"})"},
       {"OnLyrics(abc,2)", "OnLyrics(5,0)"}},
      {"djfx is read at the party time",
       {R"({"type":"djfx","fx":"echo","at":1000500})", R"({"type":"djfx","fx":"echo","at":997000})",
        R"({"type":"djfx","fx":"LPF","at":1000500})",
        R"({"type":"djfx_all","seq":8,"fx":{"eqlo":{"v":0.5,"on":true},"roll":{"on":true}}})"},
       {"OnDjFx(echo,1000500)", "OnDjFx(echo,1000000)", "OnDjFxAll(8:eqlo)"}},
      {"djfx without the companion", {R"({"type":"djfx","fx":"echo"})"}, {}, true, true},
      {"game",
       {R"({"type":"game","from":"pc-b","g":{"t":"move"}})", R"({"type":"game","from":"","g":{}})",
        R"({"type":"game","from":"pc-b","g":[1]})", R"({"type":"game","g":{}})",
        R"({"type":"game","from":")" + std::string(65, 'x') + R"(","g":{}})",
        R"({"type":"game","from":12345,"g":{"t":"move"}})"},
       {R"(OnGame(pc-b,{"t":"move"}))"}},
  });
}

// Without a usable layout the panels stand in one row, gx 0, 1 and so on. The seam is 24 by
// default and 500 is cut to 200. In wprep each panel's word adds 1 where ro is 1 and 2 where rx is
// 0 or absent, so ro 1 with rx 0 gives 3. Its start must lie after now and at most 15000 ms ahead.
// Halves round up, so -12.25 gives -12.2. An mdim without an id is dropped, but a wcal without one
// is passed on. A wvis with st reports a state, one without it the visuals.
TEST(ClientLinesTest, TheScreenWall) {
  RunAll({
      {"merge on with the defaults",
       {R"({"type":"merge","on":true,"ids":["pc-a","pc-b"],"by":"pc-a"})"},
       {"OnMergeSet(true,[pc-a,pc-b],[0,1],[0,0],24,pc-a,false,100)"}},
      {"merge with a layout, a seam and a fill",
       {R"({"type":"merge","on":true,"ids":["pc-a","pc-b","pc-c"],"gx":[0,1,0],"gy":[0,0,1],)"
        R"("seam":500,"fill":true,"fillp":-4})"},
       {"OnMergeSet(true,[pc-a,pc-b,pc-c],[0,1,0],[0,0,1],200,,true,0)"}},
      {"merge with a fill above 100 or below 0",
       {R"({"type":"merge","on":false,"fill":true,"fillp":250})",
        R"({"type":"merge","on":false,"fill":true,"fillp":-5})"},
       {"OnMergeSet(false,[],[],[],24,,true,100)", "OnMergeSet(false,[],[],[],24,,true,0)"}},
      {"merge whose panels share a cell gets a row",
       {R"({"type":"merge","on":true,"ids":["pc-a","pc-b"],"gx":[1,1],"gy":[0,0]})"},
       {"OnMergeSet(true,[pc-a,pc-b],[0,1],[0,0],24,,false,100)"}},
      {"merge with a bad panel list is ignored",
       {R"({"type":"merge","on":true,"ids":["pc-a"]})",
        R"({"type":"merge","on":true,"ids":["pc-a","pc-a"]})",
        R"({"type":"merge","on":true,"ids":["pc-a",""]})",
        R"({"type":"merge","on":true,"ids":["pc-a","pc-b","pc-c","pc-d","pc-e"]})",
        R"({"type":"merge","on":true,"ids":["pc-a","   "]})"},
       {}},
      {"merge off",
       {R"({"type":"merge","on":false,"ids":["pc-a"],"gx":[0]})"},
       {"OnMergeSet(false,[],[],[],24,,false,100)"}},
      {"wprep within 15 s",
       {R"({"type":"wprep","ids":["pc-a","pc-b"],"t0":1005000,"ro":[1,2],"rx":[0,1]})",
        R"({"type":"wprep","ids":["pc-a","pc-b"],"gx":[0,1],"gy":[1,1],"t0":1015000})"},
       {"OnWallPrep([pc-a,pc-b],[0,1],[0,0],[3,0],1005000)",
        "OnWallPrep([pc-a,pc-b],[0,1],[1,1],[2,2],1015000)"}},
      {"wprep: a panel's word has bit 1 only where rx says 0",
       {R"({"type":"wprep","ids":["pc-a","pc-b"],"t0":1000001,"ro":[1,0],"rx":[0,2]})"},
       {"OnWallPrep([pc-a,pc-b],[0,1],[0,0],[3,0],1000001)"}},
      {"wprep now, past, beyond 15 s or with a bad panel list",
       {R"({"type":"wprep","ids":["pc-a","pc-b"],"t0":1000000})",
        R"({"type":"wprep","ids":["pc-a","pc-b"],"t0":1015001})",
        R"({"type":"wprep","ids":["pc-a"],"t0":1005000})"},
       {}},
      {"merge_ask",
       {R"({"type":"merge_ask","id":"pc-c","name":"Cy"})", R"({"type":"merge_ask","name":"Cy"})"},
       {"OnMergeAsk(pc-c,Cy)"}},
      {"mdim",
       {R"({"type":"mdim","id":"pc-a","w":800,"h":600,"r":1,"rs":1,"ra":90,"um":120})",
        R"({"type":"mdim","id":"pc-a","w":99,"h":600})",
        R"({"type":"mdim","id":"pc-a","w":800,"h":600,"r":4,"rs":2,"ra":90,"um":501})",
        R"({"type":"mdim","id":"pc-a","w":800,"h":600,"rs":0,"ra":360})",
        R"({"type":"mdim","w":800,"h":600})"},
       {"OnMergeDim(pc-a,[800,600,1,90,1,120])", "OnMergeDim(pc-a,[800,600,-1,-1,-1,0])",
        "OnMergeDim(pc-a,[800,600,-1,-1,-1,0])"}},
      {"wcal",
       {R"({"type":"wcal","id":"pc-a","vo":401,"ho":12.34,"sc":79})",
        R"({"type":"wcal","vo":"x","ho":-12.35})"},
       {"OnWallCal(pc-a,400,12.3,80)", "OnWallCal(,0,-12.3,100)"}},
      {"wcal rounds halves up to one decimal",
       {R"({"type":"wcal","id":"pc-a","vo":12.25,"ho":-12.25,"sc":79.96})",
        R"({"type":"wcal","id":"pc-a","vo":-0.05,"ho":399.96,"sc":"abc"})"},
       {"OnWallCal(pc-a,12.3,-12.2,80)", "OnWallCal(pc-a,0,400,100)"}},
      {"wvis",
       {R"({"type":"wvis","st":1,"w":5,"by":"Kim"})", R"({"type":"wvis","st":1,"w":0})",
        R"({"type":"wvis","st":1,"w":2})", R"({"type":"wvis","on":true,"w":1,"by":"Bo"})"},
       {"OnWallState(-1,Kim)", "OnWallState(0,)", "OnWallState(-1,)", "OnWallVisuals(true,Bo)"}},
      {"guides",
       {R"({"type":"guides","on":true})", R"({"type":"guides","on":"x"})"},
       {"OnWallGuides(true)", "OnWallGuides(false)"}},
      {"fullscreen",
       {R"({"type":"fullscreen"})", R"({"type":"fullscreen","on":false})"},
       {"OnFullscreenAsked(true)", "OnFullscreenAsked(false)"}},
  });
}

// All seven go over one line after a normal welcome. None may cause a call, and none may end the
// line before the host does.
TEST(ClientLinesTest, LinesThatAreNotTaken) {
  RunAll({
      {"not an object, no type, unknown, too short, too long, the phones' band roles",
       {"[1,2]", "not json", R"({"text":"x"})", R"({"type":"ok"})", R"({"type":"fullscreens"})",
        R"({"type":"stage","roles":[]})", R"({"type":7})"},
       {}},
  });
}

// What comes too early is dropped, not kept for later: after the welcome only the state with seq 4
// is heard, never seq 3 or the "hi". A deny does not stop the reading, so the welcome behind it
// still counts.
TEST(ClientLinesTest, WelcomeFirstTakesOnlyTheWelcomeDenyAndPong) {
  // The pong's offset is 2000000 - 999980 = 1000020, with the same round trip of 40.
  const LineCase c{"before the welcome",
                   {R"({"type":"state","seq":3})", R"({"type":"pong","t0":999960,"th":2000000})",
                    R"({"type":"deny","reason":"Full"})", R"({"type":"said","text":"hi"})",
                    R"({"type":"welcome","hostName":"P"})", R"({"type":"state","seq":4})"},
                   {"OnClockSync(1000020,40)", "OnDenied(Full)", "OnWelcome(P,0,0,,0,false)",
                    "OnKaraoke(false,)", "OnDeckAsksReset(0)", "OnState(4,yt,,,false)"},
                   false};
  EXPECT_EQ(RunCase(c, /*welcomeFirst=*/true), c.want);
}

// Unlike RunCase, this test never ends the host's side, so an open line at the end shows that
// "ended" stops the reading without closing the connection.
TEST(ClientLinesTest, HeardIsSetByAnyDecodedLineEvenAfterTheEnd) {
  mono::Manual clock(kNow);
  RecordingAll rec;
  clienttest::Line line = Connected(OnClock(rec, clock));
  // This text is no JSON, and the member must get past it to the next line.
  line.host->Write("garbage");
  line.host->Write(R"({"type":"ended","by":"Kim"})");
  ASSERT_TRUE(rec.WaitFor("OnPartyEnded"));
  EXPECT_TRUE(line.client->Heard());
  EXPECT_TRUE(line.client->LineOpen()) << "the line stays up until one side closes it";
}

}  // namespace client_lines_test
}  // namespace palimbrosa::party
