// A PC whose sound server is real: a private PulseAudio server with a laptop's built-in speakers
// and a Bluetooth headset as null sinks, the App started on it (its work queue runs), and the
// default sink moved by pactl as a person would.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "../loopback/pulse_server.h"
#include "app/timing/timing.h"
#include "peer.h"
#include "power/power.h"
#include "volume_fixture.h"

namespace palimbrosa::app::soundtest {

inline constexpr const char* kSpeakers = "alsa_output.pci-0000_00_1f.3.analog-stereo";
inline constexpr const char* kHeadset = "bluez_sink.00_1B_66_A1_B2_C3.a2dp_sink";

// Sets how often the watch reads for one test.
class WatchEvery {
 public:
  explicit WatchEvery(int64_t ms) : old_(outEveryMs.exchange(ms)) {}
  ~WatchEvery() { outEveryMs.store(old_); }

 private:
  int64_t old_;
};

// A laptop: it has a battery, so its built-in speakers count as its own.
class OnALaptop {
 public:
  OnALaptop() : old_(power::Read) {
    power::Read = [] {
      power::Status s;
      s.Known = true;
      s.HasBattery = true;
      return s;
    };
  }
  ~OnALaptop() { power::Read = old_; }

 private:
  std::function<power::Status()> old_;
};

struct SoundRig {
  SoundRig() {
    EXPECT_TRUE(server.Ready()) << "the sound server did not start";
    pactl({"load-module", "module-null-sink", std::string("sink_name=") + kSpeakers,
           "rate=50000",
           "sink_properties=\"device.description='Built-in Speakers' device.form_factor=internal "
           "device.bus=pci\""});
    pactl({"load-module", "module-null-sink", std::string("sink_name=") + kHeadset, "rate=50000",
           "sink_properties=\"device.description='Travel Headset' device.form_factor=headset "
           "device.bus=bluetooth\""});
    use(kSpeakers);
  }
  // Runs pactl against the private server; fails the test when it fails.
  void pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    const pid_t pid = loopback::testing::Spawn(args, server.Env());
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "pactl " << args[1] << " failed";
  }
  // The default output becomes that sink.
  void use(const std::string& sink) { pactl({"set-default-sink", sink}); }

  loopback::testing::PulseServer server;
  loopback::testing::ScopedEnv env{server.Env()};
  OnALaptop laptop;
};

// The first note on that channel that starts with prefix, or "".
inline std::string noteStarting(const testing::Peer& p, const std::string& channel,
                                const std::string& prefix) {
  const std::vector<std::string> found = p.notesStarting(channel, prefix);
  return found.empty() ? "" : found.front();
}

using testing::nudgeOf;

// Whether the party view shows this PC's tune held by hand.
inline bool tuneHeld(testing::Peer& p) {
  const wire::Object view = p.lastParty();
  return wire::OptBool(&view, "tuneLocked", false);
}

inline std::vector<RouteTune> routesOf(const Settings& s) {
  std::vector<RouteTune> out;
  s.Read([&](const SettingsFields& f) { out = f.RouteNudge; });
  return out;
}

inline std::string routesText(const std::vector<RouteTune>& list) {
  std::string out;
  for (const RouteTune& t : list)
    out += t.id + "=" + std::to_string(t.ms) + ";";
  return out;
}

// A reader the test answers: each read waits until the test lets it go, when gated.
class ScriptedReader {
 public:
  // The reader as the App calls it; it keeps the script alive while a read runs.
  static outProbe probe(const std::shared_ptr<ScriptedReader>& r) {
    return [r]() -> base::Result<audioout::Output> {
      std::unique_lock lock(r->mu_);
      r->reads_++;
      const audioout::Output answer = r->next_;
      r->cv_.notify_all();
      r->cv_.wait(lock, [&] { return !r->gated_; });
      return answer;
    };
  }
  void answer(audioout::Output o) {
    std::lock_guard lock(mu_);
    next_ = std::move(o);
  }
  void gate(bool on) {
    std::lock_guard lock(mu_);
    gated_ = on;
    cv_.notify_all();
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  audioout::Output next_;
  bool gated_ = false;
  int reads_ = 0;
};

inline audioout::Output output(const std::string& id, const std::string& name, int ff,
                        const std::string& bus) {
  return {id, name, ff, bus, true, ""};
}
inline const audioout::Output kSpeakersOut = output(kSpeakers, "Built-in Speakers", 1, "HDAUDIO");
inline const audioout::Output kHeadsetOut = output(kHeadset, "Travel Headset", 5, "BTHENUM");

// A PC started on a reader of the test's own, starting on the built-in speakers; the watch
// reads only when asked.
struct ScriptedPC : testing::Peer {
  ScriptedPC() : Peer(volumetest::kMe, "Alice") {
    app->timing().setOutProbe(ScriptedReader::probe(reader));
    reader->answer(kSpeakersOut);
    app->Start();
    // The one reading of the app's start, outside any party.
    EXPECT_TRUE(testing::eventually([&] { return reader->reads() == 1; }));
  }
  ~ScriptedPC() { reader->gate(false); }
  // Asks for one read as the page does, and waits until its reading was handled.
  void readNow() {
    const int before = reader->reads();
    app->HandleMessage(R"({"m":"audioDevices"})");
    EXPECT_TRUE(testing::eventually(
        [&] { return reader->reads() > before && !app->timing().outReadInFlight(); }));
    EXPECT_TRUE(testing::drained(*app));
  }
  WatchEvery every{3600000};
  std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>();
};

}  // namespace palimbrosa::app::soundtest
