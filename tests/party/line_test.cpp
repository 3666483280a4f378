#include "party/line.h"

#include <netinet/tcp.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <string_view>
#include <thread>

#include "../race_wait.h"
#include "loopback.h"
#include "party/line_waker.h"
#include "party/timers.h"

namespace palimbrosa::party {
namespace line_test {

using namespace palimbrosa::party::testing;
using racing::Deadlock;
using racing::kDeadlockAfter;
using std::chrono::milliseconds;

// A line of 189,000 bytes (63,000 units): far more than two shrunken socket buffers hold.
std::string BigLine() {
  std::string big;
  for (int i = 0; i < 63000; ++i)
    big += "\xe2\x82\xac";  // U+20AC, 3 bytes, 1 unit
  return big;
}

// Reads n lines as a slow peer does, in small pieces; fewer when the stream ends or stays silent
// for 5 s.
std::vector<std::string> ReadLinesSlowly(int fd, size_t n,
                                         milliseconds quiet = milliseconds(5000)) {
  std::vector<std::string> lines;
  std::string partial;
  char chunk[997];
  while (lines.size() < n) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(quiet.count())) <= 0) break;
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    for (const char c : std::string_view(chunk, static_cast<size_t>(got))) {
      if (c != '\n') {
        partial.push_back(c);
        continue;
      }
      lines.push_back(std::move(partial));
      partial.clear();
    }
    std::this_thread::yield();
  }
  return lines;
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
  // Stamped before each write: the line can read the byte before a busy machine lets the
  // write call return, so a stamp after it could start the silence late.
  auto lastWrite = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    lastWrite = std::chrono::steady_clock::now();
    PeerWrite(peer_, "\n");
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
  // The writer's deadline starts when it takes the line, which is after this.
  const auto start = std::chrono::steady_clock::now();
  Open(0ms, options, PairOptions{.peerRcvBuf = 4096, .lineSndBuf = 4096});
  // One line far larger than both socket buffers: the socket takes a part at once, the writer
  // takes the rest and stalls on it.
  line_->Send(BigLine());
  ASSERT_EQ(line_->Written(), 0);
  // The stuck line plus 512 waiting once the writer has it; every further offer is dropped.
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < 600; ++i)
      line_->Send("x" + std::to_string(i));
    return line_->Queued() == 1 + 512;
  }));
  // The owner hears of every drop: a command it cannot resend later is not lost in silence.
  for (int i = 0; i < 100; ++i)
    EXPECT_FALSE(line_->Send("dropped"));
  EXPECT_EQ(line_->Queued(), 1 + 512);
  EXPECT_EQ(line_->Written(), 0);
  ASSERT_TRUE(inbox_.WaitClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, options.writeTimeout);
  EXPECT_EQ(inbox_.Why(), "it broke (a write failed)");
}

// Small lines fill the socket between lines as often as within one: the line the socket no longer
// takes goes to the writer, whose deadline ends the line. What reached the peer is whole lines in
// the order sent, each once; those offered to a full queue are missing.
TEST(LineStall, PeerThatStopsReadingIsCutOffWhileSmallLinesKeepComing) {
  Inbox inbox;
  SocketPair p = TcpPair(PairOptions{.peerRcvBuf = 4096, .lineSndBuf = 4096});
  auto line = LineConn::NewLineConn(p.line, 0ms, nullptr, inbox.OnClosed(),
                                    LineOptions{.writeTimeout = 300ms});
  line->Start();
  std::vector<std::string> sent;
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (!line->IsClosed() && std::chrono::steady_clock::now() < giveUp) {
    for (int i = 0; i < 20; ++i) {
      sent.push_back("small " + std::to_string(sent.size()));
      line->Send(sent.back());
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(inbox.WaitClosed());
  EXPECT_EQ(inbox.Why(), "it broke (a write failed)");
  // The line is closed: the peer reads to the end of the stream.
  const std::vector<std::string> lines = ReadLinesSlowly(p.peer, SIZE_MAX);
  auto next = sent.begin();
  for (const std::string& got : lines) {
    next = std::find(next, sent.end(), got);
    ASSERT_NE(next, sent.end()) << got << " was not sent, or not in this order";
    ++next;
  }
  EXPECT_FALSE(lines.empty());
  EXPECT_TRUE(CloseAndForget(line));
  close(p.peer);
}

// On an idle line the caller's thread writes the line itself; once the socket is full the rest
// and every later line wait for the writer, and when it has caught up lines go at once again. A
// peer that reads only after the socket filled, and then in small pieces, makes the two take
// turns: every line must still arrive once, whole and in order.
TEST(LineOrder, LinesKeepTheirOrderWhenTheSocketFillsAndDrains) {
  SocketPair p = TcpPair(PairOptions{.peerRcvBuf = 4096, .lineSndBuf = 4096});
  auto line = LineConn::NewLineConn(p.line, 0ms, nullptr, nullptr);
  line->Start();
  std::vector<std::string> sent;
  auto sendNext = [&] {
    const size_t i = sent.size();
    // Every third line is larger than both socket buffers, so the writer always has a part.
    const size_t size = i % 3 == 2 ? 9000 : 10 + (i * 37) % 700;
    sent.push_back(std::to_string(i) + ":" + std::string(size, static_cast<char>('a' + i % 26)));
    line->Send(sent.back());
  };

  sendNext();
  EXPECT_EQ(line->Written(), 1) << "an idle line writes on the caller's thread";
  while (sent.size() < 120)
    sendNext();
  EXPECT_LT(line->Written(), line->Queued()) << "unread, the socket must have filled";

  constexpr size_t kLines = 1000;
  std::vector<std::string> lines;
  std::jthread reader([&] { lines = ReadLinesSlowly(p.peer, kLines, kDeadlockAfter); });
  while (sent.size() < kLines) {
    // Before each large line the writer catches up, so that the line goes out on this thread
    // again; the small lines after it come one by one while the writer still has its rest and
    // the socket takes bytes again.
    if (sent.size() % 3 == 2) {
      ASSERT_TRUE(Eventually([&] { return line->Written() == line->Queued(); }, kDeadlockAfter))
          << Deadlock("the writer's catching up");
    }
    sendNext();
    std::this_thread::sleep_for(100us);
  }
  reader.join();
  EXPECT_EQ(lines.size(), kLines);
  EXPECT_TRUE(lines == sent) << "lines lost, doubled or out of order";
  EXPECT_TRUE(Eventually([&] { return line->Written() == line->Queued(); }, kDeadlockAfter))
      << Deadlock("the writer's catching up");
  EXPECT_FALSE(line->IsClosed());
  EXPECT_TRUE(CloseAndForget(line, kDeadlockAfter))
      << Deadlock("the end of the closed line's threads");
  close(p.peer);
}

// Owners send to one line from many threads at once (broadcasts, replies, timers, and relays that
// share one text among many lines): no line may cut into another, and each thread's lines keep
// their order. A shared text only queues behind the others, while a line of the caller's own may
// go to the socket on its thread and leave its rest to the writer.
TEST(LineOrder, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 120;  // all of them fit the queue even if none is written yet
  auto text = [](int t, int i) {
    const size_t size = i % 2 == 1 ? 9000 : 10 + (i * 37) % 700;
    return std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(size, 'a' + t);
  };
  // A few rounds: lines cut into each other only when two senders meet at a full socket. In the
  // later ones the odd threads send shared texts, in the last ones leaving the writer's wake to
  // a waker: a wake it loses stalls the reader.
  for (int round = 0; round < 9; ++round) {
    SCOPED_TRACE(round);
    const bool sharing = round >= 3;
    const bool later = round >= 6;
    LineWaker waker;
    SocketPair p = TcpPair(PairOptions{.peerRcvBuf = 4096, .lineSndBuf = 4096});
    auto line = LineConn::NewLineConn(p.line, 0ms, nullptr, nullptr);
    line->Start();
    std::vector<std::string> lines;
    std::jthread reader([&] { lines = ReadLinesSlowly(p.peer, kThreads * kEach, kDeadlockAfter); });
    {
      std::latch go(kThreads);
      std::vector<std::jthread> senders;
      for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
          go.arrive_and_wait();
          for (int i = 0; i < kEach; ++i) {
            if (later && t % 2 == 1) {
              line->SendLater(ShareLine(text(t, i)), waker);
              waker.Kick();
            } else if (sharing && t % 2 == 1) {
              line->Send(ShareLine(text(t, i)));
            } else {
              line->Send(text(t, i));
            }
          }
        });
      }
    }
    reader.join();
    ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
    std::vector<int> next(kThreads, 0);
    for (const std::string& got : lines) {
      const int t = got[0] - '0';
      ASSERT_TRUE(t >= 0 && t < kThreads && next[t] < kEach) << got.substr(0, 20);
      ASSERT_EQ(got, text(t, next[t])) << "a line cut into another, or came out of its order";
      ++next[t];
    }
    EXPECT_TRUE(CloseAndForget(line, kDeadlockAfter))
        << Deadlock("the end of the closed line's threads");
    close(p.peer);
  }
}

// Texts queued for a sleeping writer reach the peer once the waker is kicked, or once it goes
// without a kick, in the order they were queued.
TEST(LineWake, QueuedLinesLeaveOnTheKickOrWhenTheWakerGoes) {
  for (const bool kick : {true, false}) {
    SCOPED_TRACE(kick);
    SocketPair p = TcpPair();
    auto line = LineConn::NewLineConn(p.line, 0ms, nullptr, nullptr);
    line->Start();
    // The writer writes this one and goes back to sleep.
    ASSERT_TRUE(line->Send(ShareLine("zero")));
    ASSERT_EQ(ReadLinesSlowly(p.peer, 1), std::vector<std::string>{"zero"});
    const std::vector<std::string> sent = {"one", "two", "three"};
    std::vector<std::string> got;
    {
      LineWaker waker;
      waker.Kick();
      for (const std::string& s : sent)
        ASSERT_TRUE(line->SendLater(ShareLine(s), waker));
      EXPECT_EQ(line->Queued(), 4);
      if (kick) {
        waker.Kick();
        got = ReadLinesSlowly(p.peer, sent.size());
      }
    }
    if (!kick) got = ReadLinesSlowly(p.peer, sent.size());
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(CloseAndForget(line));
    close(p.peer);
  }
}

TEST(LineSend, TextsAreCappedInUtf16UnitsAndSendSaysWhatItTook) {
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
    bool tooLong;  // counted in LinesTooLong
  };
  const Case cases[] = {
      {"65,535 ASCII units", std::string(65535, 'a'), true, false},
      {"65,536 ASCII units", std::string(65536, 'a'), false, true},
      {"32,767 emoji and a letter", repeat(emoji, 32767) + "a", true, false},
      {"32,768 emoji", repeat(emoji, 32768), false, true},
      {"65,535 bytes of broken UTF-8, one unit each", std::string(65535, '\xff'), true, false},
      {"65,536 bytes of broken UTF-8", std::string(65536, '\xff'), false, true},
      {"an empty text", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair p = TcpPair();
    // Not started: nothing takes the text off the queue, so Queued shows the decision alone.
    auto line = LineConn::NewLineConn(p.line, 0ms, nullptr, nullptr);
    const int64_t tooLongBefore = LinesTooLong();
    EXPECT_EQ(line->Send(c.text), c.queued);
    EXPECT_EQ(line->Queued(), c.queued ? 1 : 0);
    EXPECT_EQ(LinesTooLong() - tooLongBefore, c.tooLong ? 1 : 0);
    // A text shared among lines is measured by the same rule.
    EXPECT_EQ(line->Send(ShareLine(c.text)), c.queued);
    EXPECT_EQ(line->Queued(), c.queued ? 2 : 0);
    EXPECT_EQ(LinesTooLong() - tooLongBefore, c.tooLong ? 2 : 0);
    line->Close();
    EXPECT_FALSE(line->Send("after the close"));
    EXPECT_FALSE(line->Send(ShareLine("after the close")));
    close(p.peer);
  }
  // A full queue refuses a shared text as it refuses a line of the caller's own.
  SocketPair p = TcpPair();
  auto line = LineConn::NewLineConn(p.line, 0ms, nullptr, nullptr);
  for (size_t i = 0; i < kQueueLines; ++i)
    ASSERT_TRUE(line->Send(ShareLine("waits")));
  EXPECT_FALSE(line->Send(ShareLine("one too many")));
  EXPECT_FALSE(line->Send("one too many"));
  EXPECT_EQ(line->Queued(), static_cast<int64_t>(kQueueLines));
  line->Close();
  close(p.peer);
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

}  // namespace line_test
}  // namespace palimbrosa::party
