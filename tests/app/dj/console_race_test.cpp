// The DJ console under load: its watch ticking while the page's console messages come one after
// another, the deck moves between the host and a phone, and the App stops in the middle of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../race_wait.h"
#include "console_fixture.h"
#include "phone.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace console_race_test {

using djtest::ConsolePc;
using testing::eventuallyOrDeadlock;
using wire::Object;

TEST(DjConsoleRace, TheWatchPageMessagesAndTheStopTogether) {
  ConsolePc c;
  testing::Phone ann(c.port, "ph-aaaaaaaaaaaa", "Ann");
  ASSERT_TRUE(eventuallyOrDeadlock([&] { return c.pc.app->memberName(ann.id) == "Ann"; }))
      << racing::Deadlock("the phone in the party");
  const std::shared_ptr<party::Host> h = c.host();

  std::atomic<bool> done{false};
  std::vector<std::thread> others;
  // The deck between the host and the phone, and the watch's ticks.
  others.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      if (i % 4 == 0) h->HostHandDeck(i % 8 ? ann.id : c.pc.me);
      c.pc.clock.Advance(250);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The page's messages come on one task, as the page's pump brings them.
  const auto pageMessages = [&](int rounds) {
    for (int i = 0; i < rounds && !done; ++i) {
      c.say({{"m", "djcOpen"}, {"on", i % 40 != 39}});
      c.say({{"m", "djc?"}});
      c.say({{"m", "djcPlay"}, {"on", i % 2 == 0}});
      c.say({{"m", "djcSeek"}, {"ms", 1000 * (i % 7)}});
      c.say({{"m", "djcLoad"}, {"deck", "B"}, {"fileId", i % 2 ? "song" : "big"}});
      c.say({{"m", "djcLive"},
             {"deck", "B"},
             {"fileId", "song"},
             {"atHost", h->now() + 2000 + 100 * (i % 30)},
             {"force", i % 3 == 0}});
      c.say({{"m", "midiOpen"}, {"on", i % 2 == 0}});
    }
  };
  pageMessages(150);

  // The App stops while the page still talks to an open console.
  c.say({{"m", "djcOpen"}, {"on", true}});
  ASSERT_TRUE(djtest::stopsWhileTalking(*c.pc.app, done, [&] { pageMessages(1000000); }, others))
      << racing::Deadlock("the App's stop");
}

}  // namespace console_race_test
}  // namespace palimbrosa::app
