/*
 * Runs a real Server on loopback and checks what clients get back, byte for byte, and what its
 * Served and Refused counts say. The fixture shares one small song under the id "abc" and starts
 * the server, and ask makes one whole exchange: connect, send, read until the server closes. The
 * tests on slots and limits hold raw connections open instead, since an idle connection takes up
 * room. Two tests at the end build servers of their own, one to time its destruction and one that
 * is never started.
 */
#include "filesrv/server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"

namespace palimbrosa::filesrv {
namespace server_test {

using testing::AnyAddress;
using testing::Connect;
using testing::Mp3;
using testing::PeerClosed;
using testing::ReadAll;
using testing::SendAll;
using testing::TempDir;
using testing::WriteFile;

// Members are built from top to bottom and destroyed in reverse. So the loopback rule is in force
// before the server exists and is put back only after it has gone, the folder outlives the server
// that reads from it, and answer can be made from song.
class FileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir.at("song.mp3"), song);
    ASSERT_TRUE(server.Register("abc", dir.at("song.mp3")));
    auto started = server.Start();
    ASSERT_TRUE(started.ok()) << started.error();
    port = *started;
  }
  // Sends the request, then its sending half is closed when asked; answers all that came back.
  std::string ask(const std::string& request, bool closeSending = false) {
    const int fd = Connect("127.0.0.1", port);
    SendAll(fd, request);
    // Closing only the sending half tells the server that no more of the request will come, while
    // the reply can still be read.
    if (closeSending) shutdown(fd, SHUT_WR);
    std::string got = ReadAll(fd);
    close(fd);
    return got;
  }

  AnyAddress loopback;
  TempDir dir;
  std::string song = Mp3(3000);
  std::string answer = "3000\n" + song;
  Server server;
  int port = 0;
};

// "GET abc" is 7 bytes, so 505 blanks make a line of 512 and 506 make 513. The longest accepted
// line is thus tested beside the first one refused, which gets no reply, not even "-1".
TEST_F(FileServer, RequestLines) {
  const struct {
    const char* what;
    std::string request;
    bool closeSending;
    std::string reply;
  } cases[] = {
      {"plain", "GET abc\n", false, answer},
      {"a line of 512 bytes", "GET abc" + std::string(505, ' ') + "\n", false, answer},
      {"a line of 513 bytes", "GET abc" + std::string(506, ' ') + "\n", false, ""},
      {"carriage returns not counted", "GET abc" + std::string(505, ' ') + "\r\r\n", false, answer},
      {"blanks around the id", "GET  abc  \n", false, answer},
      {"lower case", "get abc\n", false, "-1\n"},
      {"HEAD", "HEAD abc\n", false, "-1\n"},
      {"a path for an id", "GET ../x\n", false, "-1\n"},
      {"an id not shared", "GET abd\n", false, "-1\n"},
      {"no line feed, then the end", "GET abc", true, answer},
      {"nothing, then the end", "", true, ""},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(ask(c.request, c.closeSending) == c.reply) << c.what;
  // Five rows expect the song; the "-1" replies and the empty ones do not count as served.
  EXPECT_EQ(server.Served(), 5);
}

// The client is told the file is gone, yet the id stays registered: the size is looked at when the
// request comes, not only when the file was shared.
TEST_F(FileServer, AFileEmptiedSinceItWasSharedIsGone) {
  WriteFile(dir.at("song.mp3"), "");
  EXPECT_EQ(ask("GET abc\n"), "-1\n");
  EXPECT_TRUE(server.Has("abc"));
}

TEST_F(FileServer, PeersOffThePartysNetworksGetNothing) {
  // This swaps out the allow-everything rule that the fixture set and keeps it in any, to be put
  // back below. A refused peer gets an empty reply rather than "-1", and is counted as refused,
  // not served.
  const AddrRule any = SetAddrRule(nullptr);
  EXPECT_EQ(ask("GET abc\n"), "");
  SetAddrRule(any);
  EXPECT_EQ(server.Refused(), 1);
  EXPECT_EQ(server.Served(), 0);
}

TEST_F(FileServer, TheThirtyThirdWaitsForASlot) {
  std::vector<int> slow;
  // These 32 connections send nothing, so each holds a slot while the server waits for its request
  // line. Closing one of them frees the slot that next needs. Waiting for a slot is not a refusal,
  // so the count stays 0.
  for (int i = 0; i < 32; i++)
    slow.push_back(Connect("127.0.0.1", port));
  const int next = Connect("127.0.0.1", port);
  SendAll(next, "GET abc\n");
  EXPECT_FALSE(PeerClosed(next, 300)) << "answered while every slot was taken";
  close(slow[0]);
  EXPECT_TRUE(ReadAll(next) == answer);
  close(next);
  for (size_t i = 1; i < slow.size(); i++)
    close(slow[i]);
  EXPECT_EQ(server.Refused(), 0);
}

TEST_F(FileServer, TheSixtyFifthIsTurnedAwayAtOnce) {
  std::vector<int> held;
  // Idle connections fill both the slots and the room for those waiting, so one more is closed
  // without a reply.
  for (int i = 0; i < 64; i++)
    held.push_back(Connect("127.0.0.1", port));
  const int extra = Connect("127.0.0.1", port);
  SendAll(extra, "GET abc\n");
  // A waiting connection would hold on for 15 s.
  EXPECT_TRUE(PeerClosed(extra, 5000));
  EXPECT_EQ(ReadAll(extra), "");
  EXPECT_EQ(server.Refused(), 1);
  close(extra);
  for (int fd : held)
    close(fd);
}

TEST_F(FileServer, StopThenStartListensOnANewPort) {
  server.Stop();
  EXPECT_EQ(server.Port(), 0);
  EXPECT_LT(Connect("127.0.0.1", port), 0);
  auto again = server.Start();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(*again, port);
  port = *again;
  // Nothing registers "abc" again, so this also shows that Stop keeps the table of shared files.
  EXPECT_TRUE(ask("GET abc\n") == answer);
}

// A server that goes away (after a leaving) must not wait out the deadlines of its peers: a
// phone that reads slowly could hold it, and the thread that drops it, for hours.
TEST(FileServerGoingAway, CutsThePeersStillHoldingIt) {
  // As in the program: a cut connection fails the server's write instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  AnyAddress loopback;
  TempDir dir;
  WriteFile(dir.at("big.mp3"), Mp3(8 * 1048576));
  auto server = std::make_unique<Server>();
  ASSERT_TRUE(server->Register("big", dir.at("big.mp3")));
  auto port = server->Start();
  ASSERT_TRUE(port.ok()) << port.error();
  const int reader = Connect("127.0.0.1", *port);  // takes a few bytes, then reads no more
  SendAll(reader, "GET big\n");
  char first[16];
  // Bytes must have arrived before the server is dropped, so that the destructor meets a transfer
  // under way. The reader takes at most 16 bytes and leaves the rest of the 8 MiB unread.
  ASSERT_GT(recv(reader, first, sizeof first, 0), 0);
  const int silent = Connect("127.0.0.1", *port);  // never sends its request line
  const auto start = std::chrono::steady_clock::now();
  // The destructor runs here, with one peer in the middle of its reply and another that has not
  // asked for anything.
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
      << "the server waited for its peers' deadlines (15 s)";
  EXPECT_TRUE(PeerClosed(silent, 1000));
  close(reader);
  close(silent);
}

TEST(FileServerTable, RegisterTakesOnlyUsableIds) {
  Server server;
  EXPECT_FALSE(server.Register("con", "/tmp/x"));
  EXPECT_FALSE(server.Register("abc", ""));
  EXPECT_FALSE(server.Has("con"));
  // The test never creates /tmp/x, so Register must take a path without needing the file to exist
  // yet.
  EXPECT_TRUE(server.Register("abc", "/tmp/x"));
  server.UnregisterAll();
  EXPECT_FALSE(server.Has("abc"));
}

}  // namespace server_test
}  // namespace palimbrosa::filesrv
