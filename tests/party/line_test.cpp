#include "party/line.h"

#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "loopback.h"
#include "party/timers.h"

namespace palimbrosa::party {
namespace {

using namespace palimbrosa::party::testing;
using std::chrono::milliseconds;

// A line of 189,000 bytes (63,000 units): far more than two shrunken socket buffers hold.
std::string BigLine() {
  std::string big;
  for (int i = 0; i < 63000; ++i)
    big += "\xe2\x82\xac";  // U+20AC, 3 bytes, 1 unit
  return big;
}

// One started line over a loopback pair, with the test playing the peer.
class LineTest : public ::testing::Test {
 protected:
  void Open(milliseconds readTimeout = 0ms, LineOptions options = {}, PairOptions pair = {}) {
    SocketPair p = TcpPair(pair);
    ASSERT_GE(p.line, 0);
    peer_ = p.peer;
    line_ = LineConn::NewLineConn(p.line, readTimeout, inbox_.OnLine(), inbox_.OnClosed(), options);
    line_->Start();
  }
  void TearDown() override {
    EXPECT_TRUE(CloseAndForget(line_));
    if (peer_ >= 0) close(peer_);
  }

  Inbox inbox_;
  std::shared_ptr<LineConn> line_;
  int peer_ = -1;
};

TEST_F(LineTest, LinesArriveWithoutTheirBreaksAndTheLastUnendedLineCounts) {
  Open();
  PeerWrite(peer_, "a\rb\nx\r\n\n\r\ntwo words\nabc");
  shutdown(peer_, SHUT_WR);
  ASSERT_TRUE(inbox_.WaitClosed());
  EXPECT_EQ(inbox_.Lines(), (std::vector<std::string>{"ab", "x", "two words", "abc"}));
  EXPECT_EQ(line_->CloseWhy(), "the far side closed it");
  EXPECT_TRUE(line_->Spoke());
  EXPECT_EQ(inbox_.Closes(), 1);
}

TEST_F(LineTest, LineCapCountsBytesWithoutCarriageReturns) {
  struct Case {
    size_t bytes;
    bool delivered;
  };
  for (Case c : {Case{kMaxLineBytes, true}, Case{kMaxLineBytes + 1, false}}) {
    SCOPED_TRACE(c.bytes);
    Inbox inbox;
    SocketPair p = TcpPair();
    auto line = LineConn::NewLineConn(p.line, 0ms, inbox.OnLine(), inbox.OnClosed());
    line->Start();
    std::string text(c.bytes, 'x');
    // Carriage returns inside the line are dropped and do not count towards the cap.
    for (size_t at : {size_t{0}, size_t{1000}, c.bytes / 2})
      text.insert(at, "\r");
    std::jthread writer([&] { PeerWrite(p.peer, text + "\nnext\n"); });
    if (c.delivered) {
      ASSERT_TRUE(inbox.WaitLines(2));
      EXPECT_EQ(inbox.Lines()[0], std::string(c.bytes, 'x'));
      EXPECT_FALSE(line->IsClosed());
    } else {
      ASSERT_TRUE(inbox.WaitClosed());
      EXPECT_EQ(line->CloseWhy(), "a line too long");
      EXPECT_TRUE(inbox.Lines().empty()) << "no part of a long line may reach the owner";
    }
    EXPECT_TRUE(CloseAndForget(line));
    writer.join();
    close(p.peer);
  }
}

TEST_F(LineTest, EmptyLineIsLifeButNotDelivered) {
  mono::Manual clock(5000);
  LineOptions options;
  options.clock = &clock;
  Open(0ms, options);
  EXPECT_EQ(line_->LastRxMs(), 5000);
  EXPECT_FALSE(line_->Spoke());
  clock.Advance(1234);
  PeerWrite(peer_, "\r\n");
  ASSERT_TRUE(Eventually([&] { return line_->Spoke(); }, 5s));
  EXPECT_EQ(line_->LastRxMs(), 6234);
  PeerWrite(peer_, "then\n");
  ASSERT_TRUE(inbox_.WaitLines(1));
  EXPECT_EQ(inbox_.Lines(), std::vector<std::string>{"then"});
}

TEST_F(LineTest, ReadDeadlineBoundsTheSilenceBeforeEachLineNotTheLineLife) {
  Open(600ms);
  // Empty lines every 150 ms keep the line alive well past one time-out...
  auto lastWrite = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    PeerWrite(peer_, "\n");
    lastWrite = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_FALSE(line_->IsClosed());
  // ...and silence ends it.
  ASSERT_TRUE(inbox_.WaitClosed());
  EXPECT_EQ(inbox_.Why(), "silent past its read timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - lastWrite, 600ms);
}

TEST_F(LineTest, StalledPeerFillsTheQueueThenTheWriteDeadlineEndsTheLine) {
  LineOptions options;
  options.writeTimeout = 300ms;
  Open(0ms, options, PairOptions{.peerRcvBuf = 4096, .lineSndBuf = 4096});
  // One line far larger than both socket buffers: the writer takes it and stalls on it.
  line_->Send(BigLine());
  ASSERT_TRUE(Eventually(
      [&] {
        int pending = 0;
        return ioctl(peer_, FIONREAD, &pending) == 0 && pending > 0;
      },
      5s));
  for (int i = 0; i < 600; ++i)
    line_->Send("x" + std::to_string(i));
  // The stuck line plus 512 waiting; the 513th offer and all after it were dropped.
  EXPECT_EQ(line_->Queued(), 1 + 512);
  EXPECT_EQ(line_->Written(), 0);
  ASSERT_TRUE(inbox_.WaitClosed());
  EXPECT_EQ(inbox_.Why(), "it broke (a write failed)");
}

TEST(LineSend, TextsAreCappedInUtf16Units) {
  const std::string emoji = "\xf0\x9f\x98\x80";  // U+1F600: 2 units
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += s;
    return out;
  };
  struct Case {
    const char* what;
    std::string text;
    bool queued;
  };
  const Case cases[] = {
      {"65,535 ASCII units", std::string(65535, 'a'), true},
      {"65,536 ASCII units", std::string(65536, 'a'), false},
      {"32,767 emoji and a letter", repeat(emoji, 32767) + "a", true},
      {"32,768 emoji", repeat(emoji, 32768), false},
      {"65,535 bytes of broken UTF-8, one unit each", std::string(65535, '\xff'), true},
      {"65,536 bytes of broken UTF-8", std::string(65536, '\xff'), false},
      {"an empty text", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair p = TcpPair();
    // Not started: nothing takes the text off the queue, so Queued shows the decision alone.
    auto line = LineConn::NewLineConn(p.line, 0ms, nullptr, nullptr);
    line->Send(c.text);
    EXPECT_EQ(line->Queued(), c.queued ? 1 : 0);
    line->Close();
    close(p.peer);
  }
}

TEST_F(LineTest, LinesReachThePeerWholeAndInOrder) {
  // Two lines back to back: sizes that cross the writer's buffer in every way.
  SocketPair p = TcpPair();
  Inbox far;
  auto farLine = LineConn::NewLineConn(p.peer, 0ms, far.OnLine(), far.OnClosed());
  farLine->Start();
  auto line = LineConn::NewLineConn(p.line, 0ms, nullptr, nullptr);
  line->Start();
  std::vector<std::string> sent;
  for (int i = 0; i < 400; ++i) {
    sent.push_back(std::to_string(i) + ":" + std::string((i * 997) % 9000, 'a' + i % 26));
  }
  sent.push_back(std::string(65535, 'z'));
  for (const std::string& s : sent)
    line->Send(s);
  ASSERT_TRUE(far.WaitLines(sent.size()));
  EXPECT_EQ(far.Lines(), sent);
  EXPECT_TRUE(Eventually([&] { return line->Written() == line->Queued(); }, 5s));
  EXPECT_EQ(line->Queued(), static_cast<int64_t>(sent.size()));
  EXPECT_TRUE(CloseAndForget(line));
  ASSERT_TRUE(far.WaitClosed());
  EXPECT_EQ(far.Why(), "the far side closed it");
  EXPECT_TRUE(CloseAndForget(farLine));
}

TEST_F(LineTest, OwnersReasonWinsAndCloseIsFinal) {
  Open();
  line_->SetCloseWhy("");
  EXPECT_EQ(line_->CloseWhy(), "") << "an empty reason is never recorded";
  line_->SetCloseWhy("removed by the master");
  line_->SetCloseWhy("a later reason");
  line_->Close();
  line_->Close();
  EXPECT_TRUE(line_->IsClosed());
  EXPECT_EQ(line_->CloseWhy(), "removed by the master");
  EXPECT_EQ(inbox_.Closes(), 1);
  EXPECT_EQ(inbox_.Why(), "removed by the master");
  line_->Send("too late");
  EXPECT_EQ(line_->Queued(), 0);
  char byte;
  EXPECT_EQ(recv(peer_, &byte, 1, 0), 0) << "the peer sees the stream end";

  Inbox plain;
  SocketPair p = TcpPair();
  auto other = LineConn::NewLineConn(p.line, 0ms, nullptr, plain.OnClosed());
  other->Start();
  other->Close();
  EXPECT_EQ(plain.Why(), "this side closed it");
  EXPECT_TRUE(CloseAndForget(other));
  close(p.peer);
}

TEST(LineClose, RacingClosesCallOnClosedOnce) {
  for (int round = 0; round < 100; ++round) {
    SocketPair p = TcpPair();
    ASSERT_GE(p.line, 0);
    std::atomic<int> closes{0};
    auto line = LineConn::NewLineConn(p.line, 0ms, nullptr, [&](LineConn&) { ++closes; });
    line->Start();
    std::latch go(5);
    std::vector<std::jthread> racers;
    for (int i = 0; i < 3; ++i) {
      racers.emplace_back([&] {
        go.arrive_and_wait();
        line->Close();
      });
    }
    // The peer goes away (the reader closes) while lines are still being sent (the writer
    // may close).
    racers.emplace_back([&] {
      go.arrive_and_wait();
      close(p.peer);
    });
    racers.emplace_back([&] {
      go.arrive_and_wait();
      for (int i = 0; i < 50; ++i)
        line->Send("ping");
    });
    racers.clear();
    EXPECT_TRUE(CloseAndForget(line));
    EXPECT_EQ(closes.load(), 1) << "round " << round;
  }
}

// An owner that closes a line counts on its close handling being done when Close returns. The
// reader and writer wake on that close and call Close too; they must not take the callback from
// the owner and run it later on their own threads.
TEST(LineClose, OwnersCloseRunsOnClosedOnItsOwnThreadBeforeReturning) {
  for (int round = 0; round < 200; ++round) {
    SocketPair p = TcpPair();
    ASSERT_GE(p.line, 0);
    std::atomic<int> closes{0};
    std::atomic<std::thread::id> ranOn{};
    auto line = LineConn::NewLineConn(p.line, 0ms, nullptr, [&](LineConn&) {
      ranOn = std::this_thread::get_id();
      ++closes;
    });
    line->Start();
    line->Send("ping");  // a writer that is busy, or just woke, when the close comes
    line->Close();
    EXPECT_EQ(closes.load(), 1) << "round " << round;
    EXPECT_EQ(ranOn.load(), std::this_thread::get_id()) << "round " << round;
    EXPECT_TRUE(CloseAndForget(line));
    EXPECT_EQ(closes.load(), 1) << "round " << round;
    close(p.peer);
  }
}

TEST(LineClose, OwnerMayDropItsLastReferenceInsideOnClosed) {
  for (bool started : {true, false}) {
    SocketPair p = TcpPair();
    std::shared_ptr<LineConn> owner;
    std::atomic<bool> gone{false};
    owner = LineConn::NewLineConn(p.line, 0ms, nullptr, [&](LineConn&) {
      owner.reset();
      gone = true;
    });
    std::weak_ptr<LineConn> watch = owner;
    if (started) {
      owner->Start();
      close(p.peer);  // the reader closes the line and the owner lets go on that thread
      EXPECT_TRUE(Eventually([&] { return gone.load(); }, 5s));
    } else {
      owner->Close();  // on this thread, with no other holder at all
      close(p.peer);
    }
    EXPECT_TRUE(Eventually([&] { return watch.expired(); }, 5s));
  }
}

TEST(LineHandlers, FailuresEndNeitherTheLineNorTheThreads) {
  SocketPair p = TcpPair();
  Inbox inbox;
  auto onLine = inbox.OnLine();
  auto line = LineConn::NewLineConn(
      p.line, 0ms,
      [&](LineConn& l, const std::string& text) {
        if (text == "boom") throw std::runtime_error("bad line");
        onLine(l, text);
      },
      [](LineConn&) { throw 42; });
  line->Start();
  PeerWrite(p.peer, "boom\nafter\n");
  ASSERT_TRUE(inbox.WaitLines(1));
  EXPECT_EQ(inbox.Lines(), std::vector<std::string>{"after"});
  EXPECT_FALSE(line->IsClosed());
  line->Close();  // onClosed throws; Close still returns
  EXPECT_TRUE(CloseAndForget(line));
  close(p.peer);
}

TEST(LineSocket, TcpLineIsTunedAndKnowsItsPeer) {
  SocketPair p = TcpPair();
  auto line = LineConn::NewLineConn(p.line, kReadTimeout, nullptr, nullptr);
  auto opt = [&](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(p.line, level, name, &v, &len);
    return v;
  };
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(line->PeerIp(), "127.0.0.1");
  line->Close();
  close(p.peer);

  SocketPair v6 = TcpPair(PairOptions{.family = AF_INET6});
  if (v6.line >= 0) {
    auto line6 = LineConn::NewLineConn(v6.line, 0ms, nullptr, nullptr);
    EXPECT_EQ(line6->PeerIp(), "::1");
    close(v6.peer);
  }

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto local = LineConn::NewLineConn(fds[0], 0ms, nullptr, nullptr);
  EXPECT_EQ(local->PeerIp(), "") << "no TCP peer";
  close(fds[1]);
}

TEST(LineTag, KeepsTheOwnersRecordAndHelloWait) {
  SocketPair p = TcpPair();
  auto line = LineConn::NewLineConn(p.line, 0ms, nullptr, nullptr);
  EXPECT_FALSE(line->HasTag());
  EXPECT_EQ(line->Tag<std::string>(), nullptr);
  line->SetTag(std::make_shared<std::string>("member"));
  EXPECT_TRUE(line->HasTag());
  ASSERT_NE(line->Tag<std::string>(), nullptr);
  EXPECT_EQ(*line->Tag<std::string>(), "member");
  EXPECT_EQ(line->Tag<int>(), nullptr) << "a tag of another type is no tag";

  auto wait = std::make_shared<Timer>();
  line->SetHelloWait(wait);
  EXPECT_EQ(line->TakeHelloWait(), wait);
  EXPECT_EQ(line->TakeHelloWait(), nullptr) << "only one taker gets the timer";
  close(p.peer);
}

// The owners' real deadlines, on two lines at once so that the test takes one read time-out.
TEST(LineRealDeadlines, WriteFailsAtTenSecondsSilenceAtTwelve) {
  Inbox silentInbox, stalledInbox;
  SocketPair silent = TcpPair();
  SocketPair stalled = TcpPair(PairOptions{.peerRcvBuf = 4096, .lineSndBuf = 4096});
  auto silentLine =
      LineConn::NewLineConn(silent.line, kReadTimeout, nullptr, silentInbox.OnClosed());
  auto stalledLine =
      LineConn::NewLineConn(stalled.line, kReadTimeout, nullptr, stalledInbox.OnClosed());
  const auto start = std::chrono::steady_clock::now();
  silentLine->Start();
  stalledLine->Start();
  stalledLine->Send(BigLine());
  auto closedAfter = [&](Inbox& inbox) {
    EXPECT_TRUE(inbox.WaitClosed(20s));
    return std::chrono::steady_clock::now() - start;
  };
  const auto writeEnd = closedAfter(stalledInbox);
  EXPECT_EQ(stalledInbox.Why(), "it broke (a write failed)");
  EXPECT_GE(writeEnd, 10s);
  EXPECT_LT(writeEnd, 12s);
  const auto readEnd = closedAfter(silentInbox);
  EXPECT_EQ(silentInbox.Why(), "silent past its read timeout");
  EXPECT_GE(readEnd, 12s);
  EXPECT_LT(readEnd, 14s);
  EXPECT_TRUE(CloseAndForget(silentLine));
  EXPECT_TRUE(CloseAndForget(stalledLine));
  close(silent.peer);
  close(stalled.peer);
}

}  // namespace
}  // namespace palimbrosa::party
