#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../race_wait.h"
#include "midi/midi.h"
#include "midi/platform.h"

namespace palimbrosa::midi {
namespace ring_race_test {

constexpr int kMessages = 16000;  // within the 14 bits of two data bytes

// Each opened input calls back from a thread of its own, counting 0, 1, 2, ... in its two data
// bytes, as many times as its device id asks (0: until closed). Close joins the thread, as
// RtMidi's does.
class ThreadedPlatform : public detail::Platform {
 public:
  struct Input : detail::Handle {
    std::jthread sender;
    explicit Input(uint64_t instance, int count)
        : sender([instance, count](std::stop_token stop) {
            for (int i = 0; (count == 0 || i < count) && !stop.stop_requested(); ++i) {
              const unsigned char m[3] = {0x90, uint8_t(i & 0x7F), uint8_t((i >> 7) & 0x7F)};
              Deliver(instance, m, 3);
              if (count == 0) std::this_thread::yield();
            }
          }) {}
    base::Status Close() override {
      sender.request_stop();
      sender.join();
      return base::Status::Ok();
    }
  };
  base::Result<std::vector<Device>> List() override { return std::vector<Device>{}; }
  base::Result<std::unique_ptr<detail::Handle>> Open(const Device& dev,
                                                     uint64_t instance) override {
    return std::unique_ptr<detail::Handle>(
        std::make_unique<Input>(instance, dev.Id < 10 ? kMessages : 0));
  }
  bool Supported() override { return true; }
};

int sequenceOf(uint64_t e) {
  return EntryData1(e) | (EntryData2(e) << 7);
}

// Two inputs flood their rings while the pump's thread takes from both and a third input is
// opened and closed over and over in the slots beside them: every message is taken once, in
// order, or counted as dropped, and the checker sees no race.
TEST(MidiRace, CallbacksWhileThePumpTakesAndSlotsTurnOver) {
  ThreadedPlatform platform;
  detail::Platform* old = detail::SetPlatform(&platform);
  std::vector<std::shared_ptr<Ring>> rings = {std::make_shared<Ring>(), std::make_shared<Ring>()};
  std::atomic<bool> churnDone{false};
  std::string churnError;
  std::thread churn([&] {
    for (int i = 0; i < 200; ++i) {
      auto ring = std::make_shared<Ring>();
      auto p = Open(Device{10, "churn"}, ring);
      if (!p.ok()) {
        churnError = p.error();
        break;
      }
      std::this_thread::yield();
      (void)(*p)->Close();
      uint64_t e = 0;
      while (ring->Take(e)) {
      }
    }
    churnDone = true;
  });
  auto a = Open(Device{0, "a"}, rings[0]);
  auto b = Open(Device{1, "b"}, rings[1]);
  ASSERT_TRUE(a.ok() && b.ok());

  int taken[2] = {0, 0}, last[2] = {-1, -1};
  bool inOrder = true;
  const auto until = std::chrono::steady_clock::now() + racing::kDeadlockAfter;
  while (taken[0] + int(rings[0]->Dropped()) < kMessages ||
         taken[1] + int(rings[1]->Dropped()) < kMessages) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << racing::Deadlock("every message");
    for (int r = 0; r < 2; ++r) {
      uint64_t e = 0;
      while (rings[r]->Take(e)) {
        const int seq = sequenceOf(e);
        inOrder = inOrder && seq > last[r];
        last[r] = seq;
        ++taken[r];
      }
    }
    std::this_thread::yield();
  }
  churn.join();
  EXPECT_TRUE(churnError.empty()) << churnError;
  EXPECT_TRUE(churnDone);
  EXPECT_TRUE(inOrder);
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(taken[r] + int(rings[r]->Dropped()), kMessages) << r;
    EXPECT_EQ(rings[r]->Len(), 0u) << r;
  }
  EXPECT_TRUE((*a)->Close().ok());
  EXPECT_TRUE((*b)->Close().ok());
  detail::SetPlatform(old);
}

}  // namespace ring_race_test
}  // namespace palimbrosa::midi
