// Two devices in network namespaces of their own, joined by a veth pair: one shares a song, the
// other copies it into its media folder, as PCs and phones of a party do.
#include <gtest/gtest.h>

#include <string>

#include "../netns_thread.h"
#include "../netpair.h"
#include "filesrv/cache.h"
#include "filesrv/server.h"
#include "fixture.h"

namespace palimbrosa::filesrv {
namespace netns_test {

using palimbrosa::testing::NetPair;
using palimbrosa::testing::RunInNetns;
using testing::Connect;
using testing::Mp3;
using testing::ReadAll;
using testing::ReadFile;
using testing::SendAll;
using testing::TempDir;
using testing::WriteFile;

TEST(FileCopyAcrossDevices, EightyMegabytesArriveByteForByte) {
  const NetPair net("fs", "10.44.0");
  ASSERT_TRUE(net.ok()) << "the namespaces and their veth pair";
  TempDir sharer, media;
  const std::string song = Mp3(83886080);
  WriteFile(sharer.at("big.mp3"), song);
  Server server;
  int port = 0;
  RunInNetns(net.ns(0), [&] {
    ASSERT_TRUE(server.Register("big1", sharer.at("big.mp3")));
    auto started = server.Start();
    ASSERT_TRUE(started.ok()) << started.error();
    port = *started;
  });
  ASSERT_GT(port, 0);
  RunInNetns(net.ns(1), [&] {
    Cache cache(media.path(), 1610612736);
    const auto got = cache.Fetch({}, net.ip(0), port, "big1", nullptr);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->kind, "mp3");
    EXPECT_EQ(got->size, 83886080);
    const auto found = cache.Path("big1");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, media.at("big1.mp3"));
    EXPECT_TRUE(ReadFile(found->path) == song);

    // A phone asks with the same line.
    const int fd = Connect(net.ip(0), port);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET big1\n");
    EXPECT_TRUE(ReadAll(fd) == "83886080\n" + song);
    close(fd);
  });
  EXPECT_EQ(server.Served(), 2);
  EXPECT_EQ(server.Refused(), 0);
}

}  // namespace netns_test
}  // namespace palimbrosa::filesrv
