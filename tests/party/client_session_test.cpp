// The member's client as a whole: its hello, its pings, its senders, how its line ends and how a
// dial fails.
#include "party/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "client_peer.h"
#include "mono/mono.h"
#include "party/dial.h"
#include "party/noroute.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace client_session_test {

using clienttest::CloseAndForget;
using clienttest::Connected;
using clienttest::HostEnd;
using clienttest::Options;
using clienttest::Recording;
using clienttest::RecordingAll;
using namespace std::chrono_literals;

using Listener = testing::LoopbackListener;

// A host that never answers: a listener whose queue is full drops new connection attempts
// without a word.
struct SilentHost {
  // The listener has to be declared before port, since members are initialised in that order and
  // port is read from it.
  Listener listener{AF_INET, 0};
  int port = listener.port;
  std::vector<int> waiting;
  // The sockets do not block, so attempts that get no answer cannot hold up the constructor. The
  // results of connect are not looked at: an attempt still under way reports an error too. The
  // descriptors stay open in waiting, which keeps the queue full for as long as the object lives.
  SilentHost() {
    for (int i = 0; i < 4; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(fd, listener.Addr(), listener.len);
      waiting.push_back(fd);
    }
  }
  ~SilentHost() {
    for (int fd : waiting)
      close(fd);
  }
};

// ---- the hello ----

TEST(ClientHelloTest, SaysWhoItIsAndWhatItUnderstands) {
  Recording rec;
  ClientOptions o = Options(&rec);
  o.device = "Linux PC";
  // Version and stage flag are set in the setUp step, before the line is handed over, so that they
  // are in the hello.
  clienttest::Line line = Connected(o, [](Client& c) {
    c.SetAppVersion("6.65.1");
    c.SetStageAware(true);
  });
  // ReadLine rather than ReadType: the hello has to be the very first line, ahead of any ping. The
  // text is then compared whole, so a field added to the hello shows up here.
  std::optional<std::string> hello = line.host->ReadLine();
  ASSERT_TRUE(hello);
  // On a loopback line the connection's own address is no use to others: myIp goes instead.
  EXPECT_EQ(*hello,
            R"({"av":"6.65.1","dev":"Linux PC","en":1,"gm":1,"id":"pc-0123456789abcdef",)"
            R"("ip":"192.168.1.20","kl":1,"name":"Ana","nr":1,"type":"hello","vb":1,"vc":1,)"
            R"("ver":44,"wl":1})");
  // On loopback the client keeps no address of its own, which is why the hello above fell back to
  // myIp.
  EXPECT_EQ(line.client->LocalIp(), "");
}

TEST(ClientHelloTest, OptionalFields) {
  struct Case {
    const char* name;
    std::string version;
    std::string myIp;
    bool stageAware;
    const char* want;  // the hello without its fixed fields
  };
  // An unsuitable version is left out of the hello, not cut: the hyphen, the letter and the 13th
  // character each cost the whole "av" field, while 12 characters pass. An empty myIp on a
  // loopback line leaves out "ip", and "kl" appears only for a client that is stage aware.
  const Case cases[] = {
      {"a version with a hyphen", "6.65.1-beta", "10.0.0.2", false, R"("ip":"10.0.0.2")"},
      {"a version with a letter", "6.65a", "", false, ""},
      {"12 units of version", "1.2.3.4.5.67", "", false, R"("av":"1.2.3.4.5.67")"},
      {"13 units of version", "1.2.3.4.5.678", "", true, R"("kl":1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording rec;
    ClientOptions o = Options(&rec);
    o.myIp = c.myIp;
    clienttest::Line line = Connected(o, [&](Client& client) {
      client.SetAppVersion(c.version);
      client.SetStageAware(c.stageAware);
    });
    std::optional<wire::Object> hello = line.host->ReadType("hello");
    ASSERT_TRUE(hello);
    // Taking the fixed fields out leaves only what each case varies. Erasing does not show that
    // they were there; the test above, which compares the whole line, does that.
    for (const char* fixed : {"type", "id", "name", "ver", "en", "wl", "vb", "vc", "gm", "nr"})
      hello->erase(fixed);
    std::string rest = wire::Encode(*hello);
    EXPECT_EQ(rest, "{" + std::string(c.want) + "}");
  }
}

TEST(ClientHelloTest, AFreshJoinIsSaidUntilAWelcomeAnswersIt) {
  // Both clients share this one token through the options, which is how the second learns what
  // became of the first one's hello.
  auto token = std::make_shared<FreshJoin>();
  RecordingAll rec;
  ClientOptions o = Options(&rec);
  o.freshTok = token;
  {
    // The inner block ends the first client, through the destructor of Line, before the second one
    // connects.
    clienttest::Line first = Connected(o);
    std::optional<wire::Object> hello = first.host->ReadType("hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(wire::OptInt(&*hello, "fj", 0), 1);
    EXPECT_TRUE(token->Said());
    // Saying the fresh join does not use it up. Until a welcome comes, another hello with this
    // token may still say it.
    EXPECT_FALSE(token->Spent());
    first.host->Write(R"({"type":"welcome"})");
    // The welcome is handled on the client's own thread, so the test waits for this call, which
    // the welcome brings about, before it looks at the token.
    ASSERT_TRUE(rec.WaitFor("OnDeckAsksReset"));
    EXPECT_TRUE(token->Spent());
  }
  clienttest::Line second = Connected(o);
  std::optional<wire::Object> hello = second.host->ReadType("hello");
  ASSERT_TRUE(hello);
  // The field is absent altogether, not sent as 0.
  EXPECT_FALSE(wire::Has(&*hello, "fj"));
}

TEST(ClientHelloTest, AWelcomeDoesNotSpendATokenThisClientNeverSaid) {
  auto token = std::make_shared<FreshJoin>();
  token->spent.store(true);  // an earlier client's welcome
  RecordingAll rec;
  ClientOptions o = Options(&rec);
  o.freshTok = token;
  clienttest::Line line = Connected(o);
  line.host->Write(R"({"type":"welcome"})");
  // Waiting for this call makes sure the welcome has been handled before the token is checked.
  ASSERT_TRUE(rec.WaitFor("OnDeckAsksReset"));
  EXPECT_FALSE(token->Said());
}

// ---- the pings ----

// The pings' wait, driven by the test: each wait is recorded and lasts until the test lets it
// go, and then moves the member's clock by its length.
class StepWait {
 public:
  // The clock is kept by reference and moved by Wait, so it must outlive this object.
  explicit StepWait(mono::Manual& clock) : clock_(clock) {}
  void Wait(int64_t ms) {
    std::unique_lock lock(mu_);
    asked_.push_back(ms);
    cv_.notify_all();
    // Releases are counted, not just signalled, so one that comes early is not lost. The first
    // wait makes asked_ one long and needs one release, the second needs two. After Stop, each
    // wait returns at once.
    cv_.wait(lock, [&] { return released_ >= asked_.size() || stop_; });
    // The clock moves only once the wait is let go, so until then the test sees the time at which
    // the ping was sent.
    clock_.Advance(ms);
  }
  // The length of wait number n (from 0), once the pings ask for it.
  std::optional<int64_t> Asked(size_t n) {
    // Past waits are kept, so it does not matter whether the pings or the test gets here first. If
    // wait n has not been asked for within 5 s the result is nullopt, which equals no wanted
    // length.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [&] { return asked_.size() > n; })) return std::nullopt;
    return asked_[n];
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  mono::Manual& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> asked_;
  size_t released_ = 0;
  bool stop_ = false;
};

TEST(ClientPingTest, EightQuickPingsThenOneASecondAndMoreOftenOnATroubledLink) {
  // Clock and wait are declared before the line and so are destroyed after it; the client holds
  // references to both through its options.
  mono::Manual clock(mono::kOffsetMs);
  StepWait wait(clock);
  RecordingAll rec;
  ClientOptions o = Options(&rec);
  o.clock = &clock;
  o.pingWait = [&](int64_t ms) { wait.Wait(ms); };
  clienttest::Line line = Connected(o);
  ASSERT_TRUE(line.host->ReadType("hello"));

  struct Answer {
    int64_t rtt;
    int64_t offset;
  };
  // Ping k (from 1) is answered as given.
  const std::map<int, Answer> answers = {
      {10, {130, 5000}}, {11, {130, 5000}}, {12, {130, 5000}}, {13, {20, 5000}},
      {14, {20, 5000}},  {15, {10, 5060}},  {16, {10, 5060}},
  };
  // Waits 1 to 7 are the quick ones. The answers to pings 10 to 12 take 130 ms, so waits 11 to 13
  // drop to 400. Answers 13 and 14 take 20 ms, and waits 14 and 15 are back at 1000. Answer 15 is
  // quick but its offset is 60 ms away from the 5000 so far, which makes wait 16 400 again.
  const std::vector<int64_t> wantWaits = {150,  150,  150, 150, 150, 150,  150,  1000,
                                          1000, 1000, 400, 400, 400, 1000, 1000, 400};
  std::vector<int64_t> t0s;
  // The number of pongs written so far; OnClockSync must have been called just as often.
  int pongs = 0;
  for (size_t k = 1; k <= wantWaits.size(); ++k) {
    std::optional<wire::Object> ping = line.host->ReadType("ping");
    ASSERT_TRUE(ping) << "ping " << k;
    const int64_t t0 = wire::OptInt64(&*ping, "t0", 0);
    // The clock moves only when the test or a released wait advances it, and the pings are held in
    // Wait here, so the two times must match exactly.
    EXPECT_EQ(t0, clock.NowMs());
    t0s.push_back(t0);
    // The wait is chosen right after the ping leaves; only then does its pong come back, so
    // that the choice after ping k+1 is the first to know it.
    EXPECT_EQ(wait.Asked(k - 1), wantWaits[k - 1]) << "the wait after ping " << k;
    if (const auto a = answers.find(static_cast<int>(k)); a != answers.end()) {
      // The clock moves by the round trip before the pong is written, so the client measures
      // exactly rtt. The host time "th" assumes the halfway point: for 130 and 5000 it is t0 + 65
      // + 5000, which works out to an offset of 5000.
      clock.Advance(a->second.rtt);
      line.host->Write(wire::Object{
          {"type", "pong"}, {"t0", t0}, {"th", t0 + a->second.rtt / 2 + a->second.offset}});
      ++pongs;
      // The pong must be taken in before the wait is released. Otherwise the clock could jump
      // first, and answer 10 would measure 130 + 1000 ms instead of 130.
      ASSERT_TRUE(clienttest::Eventually([&] { return rec.Count("OnClockSync") == pongs; }, 5s));
    }
    wait.Release();
  }
  // Seven waits of 150 ms lie between the first and the eighth ping. The clock is not moved for
  // answers before ping 10, so nothing else adds to the sum.
  EXPECT_EQ(t0s[7] - t0s[0], 1050) << "8 pings within 1,050 ms of the first";
  // The two last answers said 5060, yet the offset in use is still 5000: two answers that differ
  // are not enough to move it here.
  EXPECT_EQ(line.client->Clock().OffsetMs(), 5000);
  // The pings are standing in their next wait by now or will soon ask for one. Stop lets them
  // through, so that the client can be closed when line goes.
  wait.Stop();
}

TEST(ClientPingTest, PingsStopWhenTheLineEnds) {
  Recording rec;
  clienttest::Line line = Connected(Options(&rec));
  // Seeing a ping first shows that the pings were running before the line ended.
  ASSERT_TRUE(line.host->ReadType("ping"));
  line.host->EndWrites();
  ASSERT_TRUE(rec.WaitFor("OnDisconnected"));
  std::weak_ptr<Client> gone = line.client;
  // With the test's reference gone, only the client's own tasks can still keep it alive, so the
  // weak pointer expires once they have all ended.
  line.client.reset();
  // Nobody closed the client: its tasks end by themselves and let go of it.
  EXPECT_TRUE(clienttest::Eventually([&] { return gone.expired(); }, 5s));
}

// ---- the senders ----

TEST(ClientSendTest, EachSenderWritesItsLine) {
  struct Case {
    const char* name;
    std::function<void(Client&)> send;
    const char* want;  // "" when nothing is sent
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  engine::SongStart start;
  // The fields not set here go out as 0: hs, la, lu and tn in the wanted line.
  start.seq = 12;
  start.started = true;
  start.lead = 700;
  // The object brings a "type" of its own, which the sender must replace in the line it writes
  // without touching this object; the check after the loop covers the second half.
  wire::Object karaoke{{"on", true}, {"type", "x"}};
  // Wanted texts are whole lines with their keys in sorted order. In the tune cases the fine is
  // rounded first and left out when that gives 0. In the screen size cases each figure outside its
  // range is dropped on its own, except that ra and rs go together: an rs of 2 also takes a valid
  // ra of 90 with it.
  const Case cases[] = {
      {"tune: fine 2 is no fine", [](Client& c) { c.SendTunePM(-35, true, 2, false, false); },
       R"({"lk":true,"nu":-35,"type":"tune"})"},
      {"tune: fine 3 is 5, with both marks",
       [](Client& c) { c.SendTunePM(0, false, 3, true, true); },
       R"({"ca":1,"fn":5,"lk":false,"nu":0,"pm":1,"type":"tune"})"},
      {"tune: fine -23 is -20", [](Client& c) { c.SendTunePM(10, false, -23, false, false); },
       R"({"fn":-20,"lk":false,"nu":10,"type":"tune"})"},
      {"load file without a name",
       [](Client& c) { c.SendCmdLoadFile("f1", "", 1234, "192.168.1.20", 42911, false); },
       R"({"fileId":"f1","fileName":"Song","fileSize":1234,"srvIp":"192.168.1.20","srvPort":42911,"type":"cmd_load_file"})"},
      {"load file pre-loaded",
       [](Client& c) { c.SendCmdLoadFile("f1", "a.mp3", 1, "10.0.0.2", 1, true); },
       R"({"fileId":"f1","fileName":"a.mp3","fileSize":1,"pre":true,"srvIp":"10.0.0.2","srvPort":1,"type":"cmd_load_file"})"},
      {"heard without at", [](Client& c) { c.SendHeard(std::nullopt, std::vector<double>{1}); },
       ""},
      {"heard with a NaN",
       [&](Client& c) {
         // JSON has no NaN, so this sender writes null in its place and keeps the positions of the
         // other values. The last case shows the contrast: a bare object with a NaN is not sent at
         // all.
         c.SendHeard(std::vector<double>{1.5, nan}, std::nullopt);
       },
       R"({"at":[1.5,null],"type":"heard"})"},
      {"heard with scores",
       [](Client& c) { c.SendHeard(std::vector<double>{}, std::vector<double>{0.25}); },
       R"({"at":[],"sc":[0.25],"type":"heard"})"},
      {"label: the name guarded and cut to 24",
       [](Client& c) { c.SendLabel("pc-b", "  Bo\tthe 123456789012345678901234 "); },
       R"({"id":"pc-b","name":"Bo the 12345678901234567","type":"cmd_label"})"},
      {"karaoke command", [&](Client& c) { c.SendKaraoke(karaoke); },
       R"({"on":true,"type":"cmd_karaoke"})"},
      {"sing request to sing", [](Client& c) { c.SendSingRequestKind(false); },
       R"({"kw":2,"type":"sing_request"})"},
      {"sing request to speak", [](Client& c) { c.SendSingRequestKind(true); },
       R"({"kw":2,"sp":1,"type":"sing_request"})"},
      {"sing done", [](Client& c) { c.SendSingDone(false); },
       R"({"done":true,"type":"sing_request"})"},
      {"sing done handing back", [](Client& c) { c.SendSingDone(true); },
       R"({"done":true,"hb":1,"type":"sing_request"})"},
      {"live, all given", [](Client& c) { c.SendCmdLive(true, 3000, 40, true, 250); },
       R"({"beep":true,"lag":40,"lead":250,"ms":3000,"quiet":true,"type":"cmd_live"})"},
      {"live, none above 0", [](Client& c) { c.SendCmdLive(false, 0, -1, false, 0); },
       R"({"quiet":false,"type":"cmd_live"})"},
      {"song start", [&](Client& c) { c.SendSongStart(start); },
       R"({"hs":0,"la":0,"ld":700,"lu":0,"seq":12,"st":1,"tn":0,"type":"songstart"})"},
      {"song end", [](Client& c) { c.SendSongEnd(9, "dQw4w9WgXcQ", 212000); },
       R"({"len":212000,"seq":9,"type":"song_end","vid":"dQw4w9WgXcQ"})"},
      {"cal adj",
       [](Client& c) {
         c.SendCmdCalAdj({{"pc-b", -20}, {"pc-a", 15}});
       },
       R"({"adj":{"pc-a":15,"pc-b":-20},"type":"cmd_cal_adj"})"},
      {"net report",
       [](Client& c) {
         c.SendNet(wire::Object{{"tr", 1}, {"pl", 1}});
       },
       R"({"pl":1,"tr":1,"type":"net"})"},
      {"wall off",
       [](Client& c) { c.SendMerge(false, {}, std::nullopt, std::nullopt, 24, false, 50); },
       R"({"ids":[],"on":false,"seam":24,"type":"cmd_merge"})"},
      {"wall with its cells and a fill",
       [](Client& c) {
         c.SendMerge(true, {"pc-b", "pc-a"}, {{1, 0}}, {{0, 0}}, 30, true, 70);
       },
       R"({"fill":true,"fillp":70,"gx":[1,0],"gy":[0,0],"ids":["pc-b","pc-a"],"on":true,"seam":30,"type":"cmd_merge"})"},
      {"wall with one cell list alone: neither",
       [](Client& c) {
         // Columns without rows cannot place a screen, so gx is left out along with the missing
         // gy.
         c.SendMerge(true, {"pc-a", "pc-b"}, {{0, 1}}, std::nullopt, 0, false, 70);
       },
       R"({"ids":["pc-a","pc-b"],"on":true,"seam":0,"type":"cmd_merge"})"},
      {"screen size: this PC's", [](Client& c) { c.SendMdim(800, 600, -1, -1, -1, 170); },
       R"({"h":600,"type":"cmd_mdim","um":170,"w":800})"},
      {"screen size: each figure at its edge",
       [](Client& c) { c.SendMdim(800, 600, 3, 359, 0, 500); },
       R"({"h":600,"r":3,"ra":359,"rs":0,"type":"cmd_mdim","um":500,"w":800})"},
      {"screen size: each figure just outside",
       [](Client& c) { c.SendMdim(800, 600, 4, 360, 1, 59); },
       R"({"h":600,"type":"cmd_mdim","w":800})"},
      {"screen size: ra and rs left out when rs is 2",
       [](Client& c) { c.SendMdim(100, 1600, 0, 90, 2, 501); },
       R"({"h":1600,"r":0,"type":"cmd_mdim","w":100})"},
      {"a bare type", [](Client& c) { c.sendSimple("cmd_play"); }, R"({"type":"cmd_play"})"},
      {"an object that cannot be encoded",
       [&](Client& c) {
         c.send(wire::Object{{"type", "x"}, {"v", nan}});
       },
       ""},
  };
  Recording rec;
  clienttest::Line line = Connected(Options(&rec));
  // The hello has to be read away first, or the first case would take it for its own line.
  ASSERT_TRUE(line.host->ReadType("hello"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send(*line.client);
    // The marker follows every send on the same line. When a case sends nothing, the marker is the
    // next thing to arrive, so silence is shown without waiting for a timeout.
    line.client->sendSimple("marker");
    std::optional<std::string> got;
    // Pings may fall between any two lines. They are known by their start: keys are sorted, and
    // "t0" comes before "type".
    do {
      got = line.host->ReadLine();
    } while (got && got->rfind(R"({"t0":)", 0) == 0);  // a ping in between
    ASSERT_TRUE(got);
    // Here the marker has already been read as the answer, so the read of it at the end of the
    // loop is skipped.
    if (*c.want == '\0') {
      EXPECT_EQ(*got, R"({"type":"marker"})");
      continue;
    }
    EXPECT_EQ(*got, c.want);
    // Takes the marker off the line, so the next case starts with its own text.
    std::optional<wire::Object> marker = line.host->ReadType("marker");
    ASSERT_TRUE(marker);
  }
  EXPECT_EQ(wire::Encode(karaoke), R"({"on":true,"type":"x"})") << "the command is copied";
}

TEST(ClientSendTest, RoundFine) {
  // The result is the nearest multiple of 5, held between -20 and 20: 7 goes down to 5, 8 goes up
  // to 10, and 99 stops at 20. Negative values mirror this, so -7 gives -5. The two int64_t
  // extremes check that the rounding does not overflow, as negating the lowest value would.
  const std::pair<int64_t, int64_t> cases[] = {{-2, 0},
                                               {2, 0},
                                               {3, 5},
                                               {7, 5},
                                               {8, 10},
                                               {17, 15},
                                               {18, 20},
                                               {99, 20},
                                               {-3, -5},
                                               {-7, -5},
                                               {-18, -20},
                                               {-23, -20},
                                               {std::numeric_limits<int64_t>::max(), 20},
                                               {std::numeric_limits<int64_t>::min(), -20}};
  for (const auto& [in, want] : cases)
    EXPECT_EQ(RoundFine(in), want) << in;
}

TEST(ClientSendTest, NothingIsSentAfterClose) {
  Recording rec;
  clienttest::Line line = Connected(Options(&rec));
  ASSERT_TRUE(line.host->ReadType("hello"));
  // Close comes from the test and not from the host, so the next call meets a client that is
  // closed while its peer is still there.
  line.client->Close();
  line.client->sendSimple("cmd_play");
  EXPECT_FALSE(line.client->LineOpen());
  // The host's end sees the line close without any further line but pings.
  while (std::optional<std::string> l = line.host->ReadLine(2s))
    EXPECT_EQ(l->find("cmd_play"), std::string::npos);
}

// ---- the end of the line ----

TEST(ClientEndTest, TheEndIsReportedOnce) {
  Recording rec;
  clienttest::Line line = Connected(Options(&rec));
  ASSERT_TRUE(line.host->ReadType("hello"));
  line.host->EndWrites();
  ASSERT_TRUE(rec.WaitFor("OnDisconnected"));
  // The line already counts as closed by the time the listener hears of its end.
  EXPECT_FALSE(line.client->LineOpen());
  // Closing after the end must not bring a second report, so the calls are compared only after
  // this.
  CloseAndForget(line.client);
  EXPECT_EQ(rec.Calls(), std::vector<std::string>{"OnDisconnected(connection closed,closed)"});
}

TEST(ClientEndTest, NothingIsReportedAfterClose) {
  Recording rec;
  clienttest::Line line = Connected(Options(&rec));
  ASSERT_TRUE(line.host->ReadType("hello"));
  line.client->Close();
  // Written after Close: neither this denial nor the end of the line below may reach the listener.
  line.host->Write(R"({"type":"deny","reason":"late"})");
  line.host->EndWrites();
  while (line.host->ReadLine(2s)) {
  }  // up to the end the closed client gives its line
  // The calls are compared only once the client has been closed and let go, so that a late one
  // would still be caught.
  CloseAndForget(line.client);
  EXPECT_EQ(rec.Calls(), std::vector<std::string>{});
}

// Closes its own client from inside a listener method, as the application does on a kick.
class ClosingListener : public Recording {
 public:
  std::shared_ptr<Client> client;
  void OnKicked() override {
    // Recorded before the Close, so that the test's WaitFor sees the call even though the line is
    // still open at that moment.
    Recording::OnKicked();
    // This runs inside a listener call. Close otherwise waits for a call under way, so here it
    // must not wait for the very call it is made from.
    client->Close();
  }
};

TEST(ClientEndTest, AListenerMayCloseItsOwnClient) {
  ClosingListener rec;
  // The reference is set before the line is handed over, so OnKicked cannot run while it is still
  // null.
  clienttest::Line line =
      Connected(Options(&rec), [&](Client& c) { rec.client = c.shared_from_this(); });
  line.host->Write(R"({"type":"kicked"})");
  ASSERT_TRUE(rec.WaitFor("OnKicked"));
  // OnKicked is recorded just before it calls Close, so the line may still be open when WaitFor
  // returns; hence the polling.
  ASSERT_TRUE(clienttest::Eventually([&] { return !line.client->LineOpen(); }, 5s));
  // The listener's reference goes first, so that line.client is the last one the test holds.
  rec.client.reset();
  CloseAndForget(line.client);
  EXPECT_EQ(rec.Calls(), std::vector<std::string>{"OnKicked()"});
}

// Holds OnState until the test lets it go.
class SlowListener : public Recording {
 public:
  // A promise can be set only once, so this listener is good for a single OnState; a second would
  // throw.
  std::promise<void> entered;
  std::shared_future<void> go;
  void OnState(const wire::PlaybackState& s) override {
    entered.set_value();
    go.wait();
    // Recorded only after the hold, so the text appears in Calls once the test has let go.
    Recording::OnState(s);
  }
};

TEST(ClientEndTest, CloseWaitsForAListenerCallUnderWay) {
  SlowListener rec;
  std::promise<void> go;
  rec.go = go.get_future().share();
  clienttest::Line line = Connected(Options(&rec));
  line.host->Write(R"({"type":"state","seq":1})");
  // Close must start while the listener is inside OnState; without this wait it could get in ahead
  // of the call and find nothing to wait for.
  rec.entered.get_future().wait();
  std::atomic<bool> closed{false};
  // Close runs on a thread of its own because it blocks until go is set, and it is the test's
  // thread that sets it.
  std::thread closer([&] {
    line.client->Close();
    closed.store(true);
  });
  std::this_thread::sleep_for(20ms);  // time enough for a Close that does not wait to return
  EXPECT_FALSE(closed.load());
  go.set_value();
  closer.join();
  EXPECT_TRUE(closed.load());
  // The line gave only "seq", so the rest are defaults: source "yt", both ids empty and not
  // playing. The call that was under way when Close began is still completed and recorded.
  EXPECT_EQ(rec.Calls(), std::vector<std::string>{"OnState(1,yt,,,false)"});
}

// ---- dialling ----

TEST(ClientDialTest, DialsAndSaysHello) {
  Listener host;
  ASSERT_GE(host.fd, 0);
  RecordingAll rec;
  ClientOptions o = Options(&rec);
  o.port = host.port;
  std::shared_ptr<Client> client = Client::NewClient(o);
  client->Connect();
  HostEnd end(host.Accept());
  std::optional<wire::Object> hello = end.ReadType("hello");
  ASSERT_TRUE(hello);
  // The dial went over loopback, so the hello gives myIp and not the connection's own address.
  EXPECT_EQ(wire::OptString(&*hello, "ip", ""), "192.168.1.20");
  EXPECT_TRUE(client->LineOpen());
  EXPECT_EQ(client->HostIp(), "127.0.0.1");
  EXPECT_EQ(client->Port(), host.port);
  EXPECT_TRUE(CloseAndForget(client));
  // The host sent nothing, and an end that the client itself brings about is not reported.
  EXPECT_EQ(rec.Calls(), std::vector<std::string>{});
}

TEST(ClientDialTest, DialsAnIpv6Host) {
  Listener host(AF_INET6);
  if (host.fd < 0) GTEST_SKIP() << "no IPv6 loopback here";
  Recording rec;
  ClientOptions o = Options(&rec);
  o.hostIp = "::1";
  o.port = host.port;
  std::shared_ptr<Client> client = Client::NewClient(o);
  client->Connect();
  HostEnd end(host.Accept());
  EXPECT_TRUE(end.ReadType("hello"));
  EXPECT_TRUE(CloseAndForget(client));
}

TEST(ClientDialTest, Addresses) {
  EXPECT_EQ(DialAddress("192.168.1.7", 42901), "192.168.1.7:42901");
  // An IPv6 address is put in brackets, as its own colons would otherwise run into the one before
  // the port.
  EXPECT_EQ(DialAddress("fe80::1", 42901), "[fe80::1]:42901");
}

TEST(ClientDialTest, NoRouteErrors) {
  for (int err : {ENETDOWN, ENETUNREACH, EHOSTUNREACH})
    EXPECT_TRUE(noRouteErr(err)) << err;
  // These do not mean a missing route: a refusal or a reset, for one, is an answer from the other
  // side.
  for (int err : {0, ECONNREFUSED, ETIMEDOUT, ECONNRESET})
    EXPECT_FALSE(noRouteErr(err)) << err;
}

std::string DialAndWait(ClientOptions o, Recording& rec, Client** out = nullptr) {
  std::shared_ptr<Client> client = Client::NewClient(std::move(o));
  client->Connect();
  // The limit is longer than the 5 s that a dial lasts by default, so a slow failure is still seen
  // here.
  EXPECT_TRUE(rec.WaitFor("OnDisconnected", 10s));
  // Copied before the client is closed, so the text returned is what the failed dial itself
  // reported.
  const std::vector<std::string> calls = rec.Calls();
  EXPECT_FALSE(client->NoRoute());
  EXPECT_FALSE(client->LineOpen());
  EXPECT_TRUE(CloseAndForget(client));
  return calls.empty() ? "" : calls.front();
}

TEST(ClientDialTest, NothingListening) {
  int port = 0;
  {
    // The listener is there only to be given a port number. Once the block ends nothing listens on
    // it, so a dial is refused at once.
    Listener gone;
    port = gone.port;
  }
  Recording rec;
  ClientOptions o = Options(&rec);
  o.port = port;
  EXPECT_EQ(DialAndWait(o, rec),
            "OnDisconnected(connect failed: dial tcp 127.0.0.1:" + std::to_string(port) +
                ": connect: connection refused,refused)");
}

TEST(ClientDialTest, AHostThatNeverAnswersTimesOut) {
  SilentHost full;
  ASSERT_GT(full.port, 0);
  Recording rec;
  ClientOptions o = Options(&rec);
  o.port = full.port;
  // Keeps the test short; the default dial would take 5 s to give up.
  o.dialTimeout = 300ms;
  EXPECT_EQ(DialAndWait(o, rec), "OnDisconnected(connect failed: dial tcp 127.0.0.1:" +
                                     std::to_string(full.port) + ": i/o timeout,timeout)");
}

TEST(ClientDialTest, NotAnAddress) {
  Recording rec;
  ClientOptions o = Options(&rec);
  // A host name is not looked up: the dial takes numeric addresses only and fails with its own
  // text.
  o.hostIp = "party.local";
  const std::string got = DialAndWait(o, rec);
  // Only the start and, below, the end of the text are checked, so whatever stands between them
  // may vary. The last seven characters, "failed)", are the kind and the closing bracket.
  EXPECT_EQ(
      got.rfind("OnDisconnected(connect failed: dial tcp party.local:42901: not an address", 0), 0u)
      << got;
  EXPECT_EQ(got.substr(got.size() - 7), "failed)");
}

TEST(ClientDialTest, CloseCutsADialShortWithoutAWord) {
  SilentHost full;
  ASSERT_GT(full.port, 0);
  Recording rec;
  ClientOptions o = Options(&rec);
  o.port = full.port;  // a 5 s dial
  std::shared_ptr<Client> client = Client::NewClient(o);
  client->Connect();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(CloseAndForget(client));
  // Well below the 5 s dial, so a Close that merely sat out the timeout would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(rec.Calls(), std::vector<std::string>{});
}

// A closed client is never seen with an open line, not even while a late line is being ended:
// the join's redials stand down while the member's line is open.
TEST(ClientDialTest, ALineThatArrivesAfterCloseIsClosedWithoutAHello) {
  // The thread below looks for a state that might last only a moment, so one pass could miss it;
  // the rounds give it more chances.
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    Recording rec;
    std::shared_ptr<Client> client = Client::NewClient(Options(&rec));
    // The client is closed before it ever has a line, so the ConnectOn below stands for a dial
    // that succeeds too late.
    client->Close();
    testing::SocketPair pair = testing::TcpPair();
    HostEnd end(pair.peer);
    std::atomic<bool> done{false};
    std::atomic<int> seenOpen{0};
    // Started before the late line is handed over, so that it is looking at LineOpen while the
    // client takes the line and ends it.
    std::thread look([&] {
      while (!done.load())
        if (client->LineOpen()) seenOpen++;
    });
    client->ConnectOn(pair.line);
    EXPECT_FALSE(end.ReadLine(5s).has_value()) << "the line closes at once, with nothing on it";
    done = true;
    // The thread uses client and the two atomics by reference, so it must have ended before the
    // count is checked and the round's variables go.
    look.join();
    EXPECT_EQ(seenOpen.load(), 0) << "a closed client's line looked open";
    EXPECT_TRUE(CloseAndForget(client));
    EXPECT_EQ(rec.Calls(), std::vector<std::string>{});
  }
}

}  // namespace client_session_test
}  // namespace palimbrosa::party
