// The singer's voice through the whole program on three PCs, for its test and its benchmark: a
// host, a member that sings and a member that only listens (the listener), each in a network
// namespace of its own with its real page, on one sound server of the test's own (voice_air.h)
// whose air has two rooms. The host's speaker is "room", the listener's "room2": each PC's own
// voice output and its browser both play there. The singer's page captures the mouth and plays
// aside, out of the air. The mouth and both rooms are recorded on one sample clock, placed on the
// party's, so each sound's way from the mouth to every room is read off the recording.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/karaoke/nativeout.h"
#include "party_sound.h"
#include "voice_air.h"
#include "voiceout/stream.h"

namespace palimbrosa::e2e {

class VoiceTrio {
 public:
  static constexpr int kHost = 0, kSinger = 1, kListener = 2;
  static constexpr const char* kSingerId = "pc-00000000000000aa";

  // `page`: the host and the listener play the voice through their player pages from the start,
  // else through their own outputs.
  VoiceTrio(const std::string& dir, bool page) : air_(dir + "/air", 2) {
    if (!air_.up()) {
      why_ = "the sound server did not start (see " + dir + "/air/pulse.log)";
      return;
    }
    Room r;
    r.shells = true;
    r.server = air_.server();
    r.memberSource = "mouthMic";
    r.listener = true;
    r.hostSink = "room";
    r.memberSink = "aside";
    r.listenerSink = "room2";
    party_.emplace(r);
    if (!party_->ready()) {
      why_ = party_->why();
      return;
    }
    // Each PC's own output opens its own speaker, known by the namespace of the thread that
    // opens it; any other goes aside.
    const std::map<ino_t, std::string> sinks = {
        {nsInode("/run/netns/" + party_->nsOf(kHost)), "room"},
        {nsInode("/run/netns/" + party_->nsOf(kListener)), "room2"}};
    wasOpen_ = app::openNativeOutput;
    app::openNativeOutput = [was = wasOpen_, sinks](voiceout::Config c) {
      const auto it = sinks.find(nsInode("/proc/thread-self/ns/net"));
      const std::string sink = it == sinks.end() ? "aside" : it->second;
      c.open = [sink] { return voiceout::openSink(sink); };
      c.watch = [sink]() -> base::Result<std::string> { return sink; };
      return was(std::move(c));
    };
    swapped_ = true;
    party_->startTasks();
    if (!air_.record()) {
      why_ = "parec did not start";
      return;
    }
    if (page) {
      tell(kHost, R"({"m":"voiceOut","page":true})");
      tell(kListener, R"({"m":"voiceOut","page":true})");
    }
    tell(kHost, R"({"m":"karaokeCmd","cmd":{"on":true}})");
    tell(kHost, std::string(R"({"m":"karaokeCmd","cmd":{"singer":")") + kSingerId + R"("}})");
    ready_ = true;
  }
  ~VoiceTrio() {
    party_.reset();
    if (swapped_) app::openNativeOutput = wasOpen_;
  }
  VoiceTrio(const VoiceTrio&) = delete;
  VoiceTrio& operator=(const VoiceTrio&) = delete;

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  VoiceAir& air() { return air_; }
  SoundParty& party() { return *party_; }

  // A page message to that PC's App, handled on a thread of its namespace as its page's are.
  void tell(int pc, const std::string& msg) {
    app::App& a = pc == kHost     ? party_->hostApp()
                  : pc == kSinger ? party_->memberApp()
                                  : party_->listenerApp();
    NetPair::enter(party_->nsOf(pc), [&] { a.HandleMessage(msg); });
  }

  // The party voice delay in that PC's karaoke state, as its page was told it (0 before any).
  int64_t partyDelay(int pc = kHost) {
    win::testing::Harness& p = pc == kHost     ? party_->hostPage()
                               : pc == kSinger ? party_->memberPage()
                                               : party_->listenerPage();
    return std::atoll(p.ask("broxKar.K.st ? broxKar.K.st.pd : 0", 2000).c_str());
  }

  // Waits up to giveUpMs for the host's party voice delay to pass `above` and then stand
  // unchanged for steadyMs; the delay, or 0 when it did not.
  int64_t settledAbove(int64_t above, int steadyMs, int giveUpMs) {
    int64_t delay = 0;
    auto since = std::chrono::steady_clock::now();
    const auto giveUp = since + std::chrono::milliseconds(giveUpMs);
    while (std::chrono::steady_clock::now() < giveUp) {
      if (const int64_t d = partyDelay(); d != delay) {
        delay = d;
        since = std::chrono::steady_clock::now();
      }
      if (delay > above &&
          std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(steadyMs))
        return delay;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  }

  // Every PC's voice and warning lines, for a failure's message.
  std::string lines() { return party_->bothLines({"🎤", "🔊", "WARN"}); }

 private:
  static ino_t nsInode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  VoiceAir air_;
  std::optional<SoundParty> party_;
  app::nativeOpener wasOpen_;
  bool swapped_ = false;
  std::string why_;
  bool ready_ = false;
};

// What each room heard of one sound sung into the mouth: the lag of its first onset there after
// the mouth's, ms, none where it was not heard before the next sound.
struct Heard {
  int64_t mouth = 0;  // the mouth's onset, a frame of the recording
  std::optional<double> room[2];
};

// Each sound's way from the mouth to both rooms in a recording of VoiceTrio's air: onsets after
// `quietMs` of quiet, a room's taken when it lies within `withinMs` after the mouth's.
inline std::vector<Heard> heardInRooms(const std::vector<int16_t>& rec, int quietMs, int withinMs) {
  const std::vector<int64_t> mouth = onsets(rec, 0, quietMs, 3);
  const std::vector<int64_t> rooms[2] = {onsets(rec, 1, quietMs, 3), onsets(rec, 2, quietMs, 3)};
  std::vector<Heard> out;
  for (int64_t m : mouth) {
    Heard h;
    h.mouth = m;
    for (int i = 0; i < 2; i++) {
      for (int64_t r : rooms[i]) {
        if (r <= m) continue;
        if (r - m < int64_t{withinMs} * kAirRate / 1000)
          h.room[i] = static_cast<double>(r - m) * 1000 / kAirRate;
        break;
      }
    }
    out.push_back(h);
  }
  return out;
}

}  // namespace palimbrosa::e2e
