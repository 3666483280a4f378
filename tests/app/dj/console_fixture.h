// A hosting PC with a crate for the DJ console: three tracks, one of them no longer in the media
// folder, and this PC sharing from a LAN address.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "dj_fixture.h"
#include "fileserver_fake.h"
#include "restore.h"
#include "wire/value.h"

namespace palimbrosa::app::djtest {

inline std::string crateTrack(const std::string& id, const std::string& artist,
                              const std::string& title, int64_t size) {
  return R"({"id":")" + id + R"(","artist":")" + artist + R"(","title":")" + title +
         R"(","ext":"wav","size":)" + std::to_string(size) + "}";
}

// A hosting PC sharing from 10.9.0.1 whose crate holds "song" (Ann – Song, 100 bytes), "big"
// (Ben – Big, 3,000,000 bytes) and "gone" (its file no longer in the media folder).
struct ConsolePc : CratePc {
  ConsolePc() {
    std::filesystem::create_directories(dir() + "/media");
    djtest::wav(dir() + "/media/song.wav", 300);
    djtest::wav(dir() + "/media/big.wav", 400);
    testing::writeFile(crateFile(), crateJson({crateTrack("song", "Ann", "Song", 100),
                                               crateTrack("big", "Ben", "Big", 3000000),
                                               crateTrack("gone", "Cy", "Gone", 100)}));
    pc.app->Start();
    port = pc.host(false);
    EXPECT_GT(port, 0);
  }
  ~ConsolePc() {
    pc.app->leaveParty("the test is over");
    pc.app->Stop();
  }
  std::shared_ptr<party::Host> host() { return pc.app->karSnap().host; }
  wire::PlaybackState state() { return host()->State(); }
  // The song plays on the party, from this PC's crate.
  void playSong() {
    say({{"m", "djPlay"}, {"id", "song"}});
    EXPECT_TRUE(eventually([&] { return state().FileId == "song" && state().Playing; }));
  }
  // The page's handover to the file at that many ms ahead on the host's clock; the moment is
  // kept in at.
  wire::Object handover(const std::string& deck, const std::string& fileId, int64_t aheadMs,
                        wire::Object extra = {}) {
    at = host()->now() + aheadMs;
    extra["m"] = "djcLive";
    extra["deck"] = deck;
    extra["fileId"] = fileId;
    extra["atHost"] = at;
    return extra;
  }

  AnyAddress anyAddress;
  testing::Restore<std::function<std::string()>> shareFrom{djShareAddr,
                                                           [] { return std::string("10.9.0.1"); }};
  int port = 0;
  int64_t at = 0;
};

}  // namespace palimbrosa::app::djtest
