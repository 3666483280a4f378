// The listening rounds' PC as the tests see it: a member holding the deck of a party whose host
// the test plays, with a microphone that answers what the test scripts.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "app/listening/listening.h"
#include "app/timing/timing.h"
#include "livesync/facts.h"
#include "volume_fixture.h"

namespace palimbrosa::app::livetest {

using testing::eventually;

// A microphone that hands out scripted windows in order; with none scripted it holds the window
// until it is stopped.
class FakeEar {
 public:
  earFuncs funcs() {
    return {[] { return true; },
            [this](int64_t t0, int ms, earcap::Options o) -> base::Result<earcap::Window> {
              std::unique_lock lock(mu_);
              calls_++;
              asked_.push_back(t0);
              cv_.notify_all();
              if (!answers_.empty()) {
                base::Result<earcap::Window> r = std::move(answers_.front());
                answers_.pop_front();
                return r;
              }
              cv_.wait(lock, o.Stop, [] { return false; });
              return base::Fail(std::string(earcap::ErrStopped));
            }};
  }
  void answer(base::Result<earcap::Window> r) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(r));
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int64_t lastT0() {
    std::lock_guard lock(mu_);
    return asked_.empty() ? 0 : asked_.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<base::Result<earcap::Window>> answers_;
  std::vector<int64_t> asked_;
  int calls_ = 0;
};

// A window of n samples at 44.1 kHz of a pulsing tone starting startMs after t0.
inline earcap::Window window(int64_t t0, int n, double startMs = 0) {
  earcap::Window w;
  w.Rate = 44100;
  w.StartMs = static_cast<double>(t0) + startMs;
  w.PCM.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    w.PCM[static_cast<size_t>(i)] =
        static_cast<int16_t>((i / 2205) % 3 == 0 ? ((i % 40) < 20 ? 9000 : -9000) : (i % 7) * 50);
  w.Info = "a scripted microphone";
  return w;
}

// The facts of a report with its words.
inline std::string report(int heard, int moved, int64_t gap, int held, const std::string& words,
                          bool voided = false) {
  return livesync::SyncFactsLineV(heard, moved, gap, held, 0, gap, voided) + words;
}

// A member of a party whose host the test plays, holding the deck, its microphone on.
struct Deck : volumetest::Welcomed {
  explicit Deck(const std::string& deck = volumetest::kMe) : Welcomed(deck) {
    settings->Set([](SettingsFields& s) { s.MicEnabled = true; });
    app->listening().setEarFuncs(ear.funcs());
    // The tune this PC sends once it took the welcome: the party view is in place.
    ready = welcomed && host.next("tune") && eventually([&] {
              return app->listening().roundBlock(true) == (deck == volumetest::kMe
                                                               ? "no song is playing"
                                                               : "this PC does not hold the deck");
            });
  }
  // A song starts: a file (which never waits for the wire) or a film.
  void play(bool file) {
    app->timing().applyIncoming(
        file ? wire::FileState("Song", "f-1", 1000, "127.0.0.1", 1, true, 0, clock.NowMs(), 2)
             : wire::YtState("dQw4w9WgXcQ", "Song", true, 0, clock.NowMs(), 2));
  }
  std::vector<std::string> sync() const { return notes("SYNC"); }
  int said(const std::string& text) const {
    int n = 0;
    for (const std::string& s : notes("SYNC"))
      if (s == text) n++;
    return n;
  }
  FakeEar ear;
  bool ready = false;
};

}  // namespace palimbrosa::app::livetest
