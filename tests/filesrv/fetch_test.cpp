/*
 * Checks the copying of one song from another device, from the address rules through the size line
 * and the bytes to the progress reports. Where nothing may be dialled, CountedDials replaces the
 * global dial function and counts the attempts. The other copies go over a real loopback socket to
 * a ScriptedPeer, which needs an AnyAddress in scope. Bytes gather in a partial file beside the
 * destination, and a failed copy must leave neither of the two behind.
 */
#include "filesrv/fetch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace palimbrosa::filesrv {
namespace fetch_test {

using testing::AnyAddress;
using testing::Mp3;
using testing::PeerClosed;
using testing::ReadFile;
using testing::ScriptedPeer;
using testing::SendAll;
using testing::TempDir;

const std::string kNotMusic =
    "not a music file every phone can play (MP3, M4A/AAC, FLAC, OGG/Opus or WAV)";

// Counts the copies that got as far as dialling, and dials nothing.
class CountedDials {
 public:
  // Saves the global dial function, which the destructor restores, so the replacement ends with
  // the scope. The replacement holds this object's address and must not outlive it.
  CountedDials() : old_(dial) {
    dial = [this](std::stop_token, const std::string&, int) -> base::Result<int> {
      dials_++;
      return base::Fail("no dialling in this test");
    };
  }
  ~CountedDials() { dial = old_; }
  int dials() const { return dials_; }

 private:
  DialFn old_;
  int dials_ = 0;
};

Received fetchTo(const std::string& ip, int port, const std::string& dest) {
  return fetch({}, ip, port, "song1", dest, nullptr, nullptr);
}

// Holds no AnyAddress, so the normal rules apply. Loopback, link-local and shared addresses are
// refused, and so is a private address in its IPv6-mapped form. Ports 0 and 65536 lie just outside
// the valid range, while 65535 gets through to the dial.
TEST(FileCopy, AddressesAndPortsBeforeAnyDial) {
  TempDir dir;
  const struct {
    std::string ip;
    int port;
    std::string error;
  } cases[] = {
      {"127.0.0.1", 5000, "the song's address is not on a home or party network"},
      {"169.254.1.1", 5000, "the song's address is not on a home or party network"},
      {"100.64.0.1", 5000, "the song's address is not on a home or party network"},
      {"::1", 5000, "the song's address is not on a home or party network"},
      {"::ffff:10.1.2.3", 5000, "the song's address is not on a home or party network"},
      {"10.1.2.3", 0, "the song's port is not one"},
      {"10.1.2.3", 65536, "the song's port is not one"},
  };
  for (const auto& c : cases) {
    CountedDials counted;
    const Received got = fetchTo(c.ip, c.port, dir.at("song"));
    ASSERT_FALSE(got.ok()) << c.ip;
    EXPECT_EQ(got.failure->text, c.error) << c.ip << ":" << c.port;
    EXPECT_EQ(counted.dials(), 0) << c.ip;
  }
  for (const char* ip : {"10.1.2.3", "172.31.0.9", "192.168.1.20"}) {
    CountedDials counted;
    const Received got = fetchTo(ip, 65535, dir.at("song"));
    // The fake dial's own error proves that the address and port were accepted.
    EXPECT_EQ(got.failure->text, "no dialling in this test") << ip;
    EXPECT_EQ(counted.dials(), 1) << ip;
  }
  // "con" is refused as an id although address and port are good, again before any dial.
  CountedDials counted;
  EXPECT_EQ(fetch({}, "10.1.2.3", 1, "con", dir.at("song"), nullptr, nullptr).failure->fault,
            Fault::kBadId);
  EXPECT_EQ(counted.dials(), 0);
}

TEST(FileCopy, WhatTheSharingDeviceAnswers) {
  AnyAddress loopback;
  const std::string six = Mp3(6, 3);
  const std::string half = Mp3(1000000, 4).substr(0, 500000);
  // The size line is read from at most 64 bytes. In the second case "6" and 63 blanks fill them,
  // so the six bytes after them are the song though no line feed came. bytes counts what arrived
  // of the song even when the copy fails: 500000 when closed halfway, and 4096 for the text.
  const struct {
    const char* what;
    std::string reply;
    std::string error;  // empty: the copy holds the bytes after the size line
    int64_t bytes;
  } cases[] = {
      {"blanks and a carriage return", "  1234\r\n" + Mp3(1234), "", 1234},
      {"64 bytes without a line feed", "6" + std::string(63, ' ') + six, "", 6},
      {"70 digits without a line feed", std::string(70, '1'), "the sharing device sent no size",
       0},
      {"no number", "abc\n", "the sharing device sent no size", 0},
      {"gone", "-1\n", "the sharing device no longer has this song", 0},
      {"empty", "0\n", "empty file", 0},
      {"too big", "83886081\n", "that song is too big to share (over 80 MB)", 0},
      {"closed halfway", "1000000\n" + half, "transfer interrupted (500000/1000000 bytes)", 500000},
      {"text", "4096\n" + std::string(4096, 't'), kNotMusic, 4096},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ScriptedPeer peer([&](int fd, const std::string& line) {
      // Any other request gets no answer, so each case also checks the form of the request.
      if (line == "GET song1") SendAll(fd, c.reply);
    });
    const std::string dest = dir.at("song");
    // Sees the first bytes of the song. A failure returned from here ends the copy with that
    // error, and nullopt lets it go on.
    auto sniffed = [](std::string_view first) -> std::optional<Failure> {
      if (Sniff(first).empty()) return Fixed(Fault::kNotMusic);
      return std::nullopt;
    };
    const Received got = fetch({}, "127.0.0.1", peer.port(), "song1", dest, nullptr, sniffed);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.failure->text;
      // The song is the tail of the reply, so cutting off the last c.bytes skips a size line of
      // any length.
      EXPECT_TRUE(ReadFile(dest) == c.reply.substr(c.reply.size() - c.bytes)) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.failure->text, c.error) << c.what;
      EXPECT_FALSE(std::filesystem::exists(dest)) << c.what;
    }
    EXPECT_EQ(got.bytes, c.bytes) << c.what;
    EXPECT_TRUE(dir.partials().empty()) << c.what;
  }
}

TEST(FileCopy, StoppedWhileTheDeviceStallsEndsAtOnce) {
  AnyAddress loopback;
  TempDir dir;
  ScriptedPeer peer([](int fd, const std::string&) {
    // Promises 1000000 bytes and sends 1000, after which the connection stays open and silent.
    SendAll(fd, "1000000\n" + Mp3(1000));
    PeerClosed(fd, 60000);
  });
  std::stop_source stop;
  const std::string dest = dir.at("song");
  auto copy = std::async(std::launch::async, [&] {
    return fetch(stop.get_token(), "127.0.0.1", peer.port(), "song1", dest, nullptr, nullptr);
  });
  // The partial file shows that the copy is under way. A stop sent earlier could end it before it
  // had anything to wait for.
  ASSERT_TRUE(testing::Eventually([&] { return std::filesystem::exists(dest + ".part"); }))
      << racing::Deadlock("the part file");
  stop.request_stop();
  const Received got = copy.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.failure->text, Cancelled().text);
  EXPECT_TRUE(dir.partials().empty());
}

// Feeds one ProgressRule a copy arriving in equal pieces and collects what it would report. A
// negative result means no report for this step. The last piece is cut to what is left.
std::vector<int> reports(int64_t size, int64_t piece) {
  ProgressRule rule;
  std::vector<int> out;
  for (int64_t done = 0; done < size;) {
    done = std::min(size, done + piece);
    if (const int pct = rule.Next(done, size); pct >= 0) out.push_back(pct);
  }
  return out;
}

TEST(FileCopy, ProgressSteps) {
  // Fifteen pieces of 65536 make 983040 bytes, or 98 percent, and the sixteenth ends the copy.
  // That 100 is reported although it is just 2 above the last.
  EXPECT_EQ(reports(1000000, 65536),
            (std::vector<int>{6, 13, 19, 26, 32, 39, 45, 52, 58, 65, 72, 78, 85, 91, 98, 100}));
  EXPECT_EQ(reports(1000, 10).front(), 4);
  // Steps of one percent give 4, 9, 14 and so on up to 99, which is twenty reports, and the
  // closing 100 makes 21.
  EXPECT_EQ(reports(1000, 10).size(), 21u);
  EXPECT_EQ(reports(100, 100), (std::vector<int>{100}));
}

TEST(FileCopy, ProgressOverASocketRisesAndEndsAtOneHundredOnce) {
  AnyAddress loopback;
  TempDir dir;
  const std::string song = Mp3(1000000);
  ScriptedPeer peer([&](int fd, const std::string&) {
    SendAll(fd, "1000000\n");
    // Uneven pieces, as a network gives them.
    for (size_t at = 0, n = 1; at < song.size(); at += n, n = n * 7 % 90001 + 1) {
      // The sizes run 1, 8, 57, 400, 2801, 19608 and on, at most 90001. substr shortens the last
      // piece to the end of the song.
      SendAll(fd, song.substr(at, n));
    }
  });
  std::vector<int> seen;
  const Received got = fetch({}, "127.0.0.1", peer.port(), "song1", dir.at("song"),
                             [&](int pct) { seen.push_back(pct); }, nullptr);
  ASSERT_TRUE(got.ok()) << got.failure->text;
  ASSERT_FALSE(seen.empty());
  EXPECT_GE(seen.front(), 4);
  // Only the closing 100 may come less than 5 above the report before it.
  for (size_t i = 1; i + 1 < seen.size(); i++) EXPECT_GE(seen[i] - seen[i - 1], 5) << i;
  EXPECT_EQ(seen.back(), 100);
  // The end of the copy must not report 100 a second time.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 100), 1);
  EXPECT_TRUE(ReadFile(dir.at("song")) == song);
}

}  // namespace fetch_test
}  // namespace palimbrosa::filesrv
