// A PC whose games task runs without ticks, for the games facet's tests: steps run on the task
// and waited for, and the pictures the page got.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include "../../games/hub_probe.h"
#include "app/games/games.h"
#include "peer.h"

namespace palimbrosa::app::testing {

constexpr const char* kMe = "pc-00000000000000aa";

struct GamesPc {
  explicit GamesPc(bool run = true, const std::string& settingsAt = "")
      : p(kMe, "Alice", settingsAt) {
    games().setPace([](std::stop_token st, int64_t) {
      std::promise<void> never;
      std::stop_callback wake(st, [&] { never.set_value(); });
      never.get_future().wait();
      return false;
    });
    if (!run) return;
    games().start();
    settle();
  }
  Games& games() { return p.app->games(); }
  // Runs fn on the games task and waits for it.
  void onTask(const std::function<void()>& fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    ASSERT_TRUE(games().post([fn, done] {
      fn();
      done->set_value();
    }));
    ASSERT_EQ(ran.wait_for(kWait), std::future_status::ready) << "the games task is stuck";
  }
  // Every step posted so far has run, and the look at the picture after it too.
  void settle() {
    for (int round = 0; round < 2; round++) {
      // The look at the picture runs after the step's body: wait until the step is counted.
      std::atomic<int64_t> before{-1};
      onTask([&] { before.store(games().Served()); });
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (games().Served() <= before.load()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the games task is stuck";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  std::vector<wire::Object> pictures() { return p.page->named("games"); }
  games::Hub& hub() { return *games().hub(); }

  Peer p;
};

}  // namespace palimbrosa::app::testing
