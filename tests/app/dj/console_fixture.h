// A hosting PC with a crate for the DJ console: three tracks, one of them no longer in the media
// folder, and this PC sharing from a LAN address.
#pragma once

#include <filesystem>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>
#include <memory>
#include <string>

#include "../../race_wait.h"
#include "../phone.h"
#include "dj_fixture.h"
#include "fileserver_fake.h"
#include "midi_fake.h"
#include "restore.h"
#include "wire/value.h"

namespace palimbrosa::app::djtest {

inline std::string crateTrack(const std::string& id, const std::string& artist,
                              const std::string& title, int64_t size) {
  return R"({"id":")" + id + R"(","artist":")" + artist + R"(","title":")" + title +
         R"(","ext":"wav","size":)" + std::to_string(size) + "}";
}

// A hosting PC without MIDI sharing from 10.9.0.1 whose crate holds "song" (Ann – Song, 100 bytes), "big"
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
    // A phone in the party: the devices are given a phone's time to copy a file.
    phone = std::make_unique<testing::Phone>(port, "phone-1", "Pat");
    EXPECT_TRUE(eventually([&] { return host() && host()->phoneInParty(); }));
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

  // This PC has no MIDI system unless a test gives it controllers.
  std::shared_ptr<FakeMidi> midi = [] {
    auto m = std::make_shared<FakeMidi>();
    m->failList("no MIDI system on this test PC");
    return m;
  }();
  testing::Restore<std::shared_ptr<midi::midiSystem>> midiSeamed{midiSysSeam, midi};
  AnyAddress anyAddress;
  testing::Restore<std::function<std::string()>> shareFrom{djShareAddr,
                                                           [] { return std::string("10.9.0.1"); }};
  int port = 0;
  std::unique_ptr<testing::Phone> phone;
  int64_t at = 0;
};

// Stops the App while talk keeps the page talking on a thread of its own; then done is set and
// that thread and the others are joined. Whether the stop returned before a deadlock's time.
inline bool stopsWhileTalking(App& app, std::atomic<bool>& done, const std::function<void()>& talk,
                              std::vector<std::thread>& others) {
  std::thread talker(talk);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto stopped = std::async(std::launch::async, [&] { app.Stop(); });
  const bool returned = stopped.wait_for(racing::kDeadlockAfter) == std::future_status::ready;
  done = true;
  talker.join();
  for (std::thread& t : others) t.join();
  return returned;
}

}  // namespace palimbrosa::app::djtest
