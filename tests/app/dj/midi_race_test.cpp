// The console's MIDI under load, through the MIDI package itself on a platform of the test's:
// four controllers' callbacks firing from their own threads while the pump drains the rings,
// the device list changes under the relisting, MIDI goes off and on, and the App stops in the
// middle of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../race_wait.h"
#include "app/dj/midi.h"
#include "console_fixture.h"
#include "midi/midi.h"
#include "midi/platform.h"
#include "restore.h"

namespace palimbrosa::app {
namespace midi_race_test {

using testing::eventuallyOrDeadlock;
using wire::Object;

// A platform whose inputs call back from the test's threads. As a real system does, an input's
// close returns only once no callback of it runs, and none runs after.
class ThreadedPlatform : public midi::detail::Platform {
 public:
  struct input {
    std::mutex mu;  // held around each callback and by the close
    bool open = true;
    uint64_t instance = 0;
  };
  class handle : public midi::detail::Handle {
   public:
    explicit handle(std::shared_ptr<input> in) : in_(std::move(in)) {}
    base::Status Close() override {
      std::lock_guard lock(in_->mu);
      in_->open = false;
      return {};
    }

   private:
    std::shared_ptr<input> in_;
  };

  base::Result<std::vector<midi::Device>> List() override {
    std::lock_guard lock(mu_);
    std::vector<midi::Device> out;
    for (int id = 0; id < 4; id++)
      out.push_back({id, "Pad " + std::to_string(id)});
    // A fifth controller comes and goes, so that the relisting opens everything again.
    if (fifth_) out.push_back({4, "Extra"});
    return out;
  }
  base::Result<std::unique_ptr<midi::detail::Handle>> Open(const midi::Device& dev,
                                                           uint64_t instance) override {
    auto in = std::make_shared<input>();
    in->instance = instance;
    std::lock_guard lock(mu_);
    inputs_[dev.Id] = in;
    return std::unique_ptr<midi::detail::Handle>(std::make_unique<handle>(in));
  }
  bool Supported() override { return true; }

  void toggleFifth() {
    std::lock_guard lock(mu_);
    fifth_ = !fifth_;
  }
  // The device's input as last opened.
  std::shared_ptr<input> last(int id) {
    std::lock_guard lock(mu_);
    const auto in = inputs_.find(id);
    return in == inputs_.end() ? nullptr : in->second;
  }

 private:
  std::mutex mu_;
  bool fifth_ = false;
  std::map<int, std::shared_ptr<input>> inputs_;
};

TEST(DjMidiRace, CallbacksThePumpRelistsAndTheSwitchTogether) {
  ThreadedPlatform platform;
  midi::detail::Platform* const was = midi::detail::SetPlatform(&platform);
  {
    djtest::CratePc c;
    const testing::Restore<std::shared_ptr<midi::midiSystem>> os{midiSysSeam, midi::midiOS()};
    c.pc.app->Start();
    c.say({{"m", "djcOpen"}, {"on", true}});
    c.say({{"m", "midiOpen"}, {"on", true}});

    std::atomic<bool> done{false};
    std::vector<std::thread> others;
    // Each controller's callbacks, on a thread of its own as the system's would be.
    for (int id = 0; id < 4; id++) {
      others.emplace_back([&, id] {
        for (int n = 0; !done; n++) {
          if (const std::shared_ptr<ThreadedPlatform::input> in = platform.last(id)) {
            std::lock_guard lock(in->mu);
            const unsigned char note[3] = {0x90, static_cast<unsigned char>(n & 0x7F), 100};
            if (in->open) midi::Deliver(in->instance, note, 3);
          }
          if (n % 32 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    // The App's clock runs fast, so that the pump relists every few real milliseconds.
    others.emplace_back([&] {
      for (int i = 0; !done; i++) {
        c.pc.clock.Advance(100);
        if (i % 30 == 0) platform.toggleFifth();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    EXPECT_TRUE(eventuallyOrDeadlock([&] { return c.pc.page->count("midi") > 0; }))
        << racing::Deadlock("the pump passing the controllers' messages");

    // The page's messages come on one task, as the page's pump brings them.
    const auto pageMessages = [&](int rounds) {
      for (int i = 0; i < rounds && !done; ++i) {
        c.say({{"m", "midiOpen"}, {"on", i % 3 != 2}});
        if (i % 10 == 9) c.say({{"m", "djcOpen"}, {"on", i % 20 != 19}});
        c.say({{"m", "midiMap"}, {"map", Object{{"n0:" + std::to_string(i % 128), "A.play"}}}});
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    };
    pageMessages(200);

    // The App stops while the inputs still call back and the page still switches.
    c.say({{"m", "djcOpen"}, {"on", true}});
    c.say({{"m", "midiOpen"}, {"on", true}});
    EXPECT_TRUE(djtest::stopsWhileTalking(
        *c.pc.app, done, [&] { pageMessages(1000000); }, others))
        << racing::Deadlock("the App's stop");
  }
  midi::detail::SetPlatform(was);
}

}  // namespace midi_race_test
}  // namespace palimbrosa::app
