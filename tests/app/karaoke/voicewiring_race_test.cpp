// The voice wiring under load: karaoke records, the owner's output and level choices, this PC's
// own output failing on its own threads, the page's microphone blocks and its speaker's reports,
// and readers of the open output and the sender off the queue, all at once. The outputs are the
// test's own (the thread checker sees no sound server's threads); each counts whether it is
// still open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../race_wait.h"
#include "app/app.h"
#include "app/karaoke/nativeout.h"
#include "livesync/envelope.h"
#include "peer.h"
#include "play_fixture.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace voicewiring_race_test {

using playtest::Joined;
using racing::kDeadlockAfter;
using testing::eventually;
using wire::Object;

// The outputs opened so far: how many are open now, the most ever open at once, and whether any
// was stopped twice.
struct outputBook {
  std::atomic<int> open{0};
  std::atomic<int> most{0};
  std::atomic<int> opened{0};
  std::atomic<bool> stoppedTwice{false};
  std::mutex mu;
  std::function<void(const std::string&)> lastFailure;  // the newest output's failure report
};

class bookedOutput : public nativeOutput {
 public:
  explicit bookedOutput(std::shared_ptr<outputBook> b) : book(std::move(b)) {
    const int now = book->open.fetch_add(1) + 1;
    for (int most = book->most.load(); now > most && !book->most.compare_exchange_weak(most, now);) {
    }
    book->opened.fetch_add(1);
  }
  void Attach(std::shared_ptr<voice::Source>) override {}
  voiceout::Format Format() const override { return {.Rate = 48000, .Channels = 2}; }
  void OnChunk(const voice::Chunk&) override {}
  int64_t PartyNow() const override { return 0; }
  voiceout::RendererStats Stats() const override { return {}; }
  void Stop() override {
    if (stopped.exchange(true)) {
      book->stoppedTwice.store(true);
      return;
    }
    book->open.fetch_sub(1);
  }

 private:
  std::shared_ptr<outputBook> book;
  std::atomic<bool> stopped{false};
};

TEST(VoiceWiringRace, RecordsChoicesOutputFailuresAndMicBlocksAtOnceKeepOneOutput) {
  auto book = std::make_shared<outputBook>();
  auto m = std::make_unique<Joined>();
  // Put in place after the fixture, which says there is no output, and before karaoke is on.
  nativeOutSupported = [] { return true; };  // the fixture's end puts the real answer back
  const nativeOpener wasOpen = std::exchange(
      openNativeOutput, [book](voiceout::Config c) -> base::Result<std::shared_ptr<nativeOutput>> {
        auto out = std::make_shared<bookedOutput>(book);
        std::lock_guard lock(book->mu);
        book->lastFailure = c.OnFailed;
        return std::shared_ptr<nativeOutput>(out);
      });
  App& app = *m->alice.app;

  std::vector<std::jthread> others;  // ended by the test's end, whatever way it ends
  // The owner flips the output and the level; each flip of the output is saved, so a hundred.
  others.emplace_back([&](std::stop_token st) {
    for (int i = 0; i < 100 && !st.stop_requested(); i++) {
      app.HandleMessage(i % 2 ? R"({"m":"voiceOut","page":true})"
                              : R"({"m":"voiceOut","page":false})");
      app.HandleMessage(R"({"m":"voiceLevel","v":)" + std::to_string(i % 3) + "}");
    }
  });
  // The newest output fails on its own thread, now moved to another rate, now for good.
  others.emplace_back([&](std::stop_token st) {
    for (int i = 0; !st.stop_requested(); i++) {
      std::function<void(const std::string&)> fail;
      {
        std::lock_guard lock(book->mu);
        fail = book->lastFailure;
      }
      if (fail) fail(i % 2 ? kNativeOtherRate : "voiceout: the device vanished");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The page's microphone sends its blocks.
  others.emplace_back([&](std::stop_token st) {
    const std::string block = R"({"m":"voiceIn","rate":16000,"at":5,"pcm":")" +
                              livesync::Encode(std::vector<uint8_t>(640, 3)) + "\"}";
    while (!st.stop_requested())
      app.HandleMessage(block);
  });
  // The page's speaker reports its lead and its late chunks to the listener it renders for.
  others.emplace_back([&](std::stop_token st) {
    for (int i = 0; !st.stop_requested(); i++) {
      app.HandleMessage(R"({"m":"voiceOutLatency","ms":)" + std::to_string(20 + i % 200) + "}");
      app.HandleMessage(R"({"m":"voiceUnderrun","n":1})");
    }
  });
  // A reader off the queue, as the voice level loop reads them: the open output and the sender.
  others.emplace_back([&](std::stop_token st) {
    while (!st.stop_requested()) {
      std::shared_ptr<nativeHolder> out;
      std::shared_ptr<voice::Sender> sender;
      app.withKar([&](karRun& k) {
        out = k.outShared.Load();
        sender = k.sender.Load();
      });
      if (out) (void)out->out->Stats();
      if (sender) (void)sender->OutLevel();
      std::this_thread::yield();
    }
  });
  // The host's records: somebody else sings, this PC sings, the mic is free, karaoke is off.
  const std::vector<Object> records = {
      {{"on", true}, {"kw", 2}, {"singer", "ph-x"}, {"singerName", "X"}},
      {{"on", true}, {"kw", 2}, {"singer", playtest::kAlice}, {"singerName", "Alice"}},
      {{"on", true}, {"kw", 2}},
      {{"kw", 2}},
  };
  for (int i = 0; i < 200; i++) {
    Object line = records[static_cast<size_t>(i) % records.size()];
    line["type"] = "karaoke";
    m->bob.write(line);
  }
  m->bob.write(Object{{"type", "karaoke"}, {"on", true}, {"kw", 2}, {"singer", "ph-last"}});
  // On a starved machine the App works this flood off many seconds late: its waits are a
  // deadlock's, in every build.
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<Object> views = m->alice.page->named("karaoke");
        const Object* st = views.empty() ? nullptr : wire::OptObject(&views.back(), "state");
        return wire::OptString(st, "singer", "") == "ph-last";
      },
      kDeadlockAfter))
      << racing::Deadlock("the last record") << [&] {
           std::string all;
           for (const std::string& l : m->alice.notes("PARTY"))
             all += l + "\n";
           return all;
         }();
  others.clear();  // stops and joins
  app.HandleMessage(R"({"m":"voiceOut","page":false})");
  ASSERT_TRUE(testing::drained(app, kDeadlockAfter)) << racing::Deadlock("the work queue's end");

  // Every output but the one in use is stopped, once, and no two were ever open at once.
  EXPECT_TRUE(eventually([&] { return book->open.load() <= 1; }, kDeadlockAfter))
      << book->open.load() << " outputs open of " << book->opened.load();
  EXPECT_FALSE(book->stoppedTwice.load());
  EXPECT_LE(book->most.load(), 1) << "outputs open at once, of " << book->opened.load();

  m.reset();  // no task of the App opens an output any more
  openNativeOutput = wasOpen;
}

}  // namespace voicewiring_race_test
}  // namespace palimbrosa::app
