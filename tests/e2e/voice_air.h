// A sound server of the test's own for the karaoke voice, heard on one sample clock: its stereo
// 50 kHz null sink "air" carries two remapped mono sinks, "mouth" on its left channel and "room"
// on its right (the server's default sink, where this PC's own voice output plays), and
// "mouthMic", the air's left channel as a microphone. With a second room the air has a third
// channel, the centre, under the sink "room2", and sound no room should hear goes to the default
// sink "aside", outside the air. The air is recorded in fragments read as
// they come, so each recorded sample is placed on this process's monotonic clock: the party's
// own where this process hosts.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "livesync/envelope.h"
#include "mono/mono.h"
#include "party_sound.h"
#include "wire/codec.h"

namespace palimbrosa::e2e {

inline constexpr int kAirRate = 50000;

// The server with the air, its two speakers, and the air's recording.
class VoiceAir {
 public:
  // How long the mouth's breath lasts: longer than the longest run.
  static constexpr int kBreathSec = 300;
  explicit VoiceAir(const std::string& dir, int rooms = 1) : dir_(dir), channels_(rooms + 1) {
    std::filesystem::create_directories(dir_ + "/config/pulse");
    std::filesystem::create_directories(dir_ + "/run");
    chmod((dir_ + "/run").c_str(), 0700);
    // At 50 kHz a null sink keeps true time.
    std::ofstream(dir_ + "/config/pulse/daemon.conf")
        << "default-sample-rate = 50000\ndefault-sample-format = s16le\n";
    server_ = "unix:" + dir_ + "/native";
    std::vector<std::string> argv = {
        "pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
        "--disallow-exit", "--use-pid-file=no", "--log-target=file:" + dir_ + "/pulse.log",
        "--load=module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1",
        "--load=module-null-sink sink_name=air rate=50000 channels=" + std::to_string(channels_) +
            " channel_map=" + channelMap(),
        "--load=module-remap-sink sink_name=mouth master=air channels=1 "
        "master_channel_map=front-left channel_map=mono remix=no",
        "--load=module-remap-sink sink_name=room master=air channels=1 "
        "master_channel_map=front-right channel_map=mono remix=no",
        // What the mouth plays, as a microphone: the air's left channel.
        "--load=module-remap-source source_name=mouthMic master=air.monitor "
        "master_channel_map=front-left channel_map=mono remix=no"};
    if (channels_ > 2) {
      argv.push_back(
          "--load=module-remap-sink sink_name=room2 master=air channels=1 "
          "master_channel_map=front-center channel_map=mono remix=no");
      argv.push_back("--load=module-null-sink sink_name=aside rate=50000 channels=1");
    }
    pid_ = spawnWith(argv, {"HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config",
                            "XDG_RUNTIME_DIR=" + dir_ + "/run"});
    for (int i = 0; i < 100 && !pactl("info"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // This PC's own output plays on the server's default sink; with two rooms each PC's output
    // names its own.
    up_ = pactl(channels_ > 2 ? "set-default-sink aside" : "set-default-sink room");
    // A room is never digitally silent, and a microphone that is counts as dead: the mouth
    // breathes a faint noise (about -56 dBFS) all the time.
    std::vector<int16_t> breath(static_cast<size_t>(kBreathSec) * 16000);
    uint32_t x = 7;
    for (int16_t& v : breath) {
      x = x * 1103515245u + 12345u;
      v = static_cast<int16_t>(static_cast<int>((x >> 16) % 101) - 50);
    }
    std::ofstream(dir_ + "/breath.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(breath.data()),
               static_cast<std::streamsize>(breath.size() * 2));
    breath_ = spawnWith({"pacat", "--playback", "--device=mouth", "--rate=16000", "--channels=1",
                         "--format=s16le", dir_ + "/breath.raw"},
                        {"PULSE_SERVER=" + server_});
    up_ = up_ && breath_ > 0;
  }
  ~VoiceAir() {
    endChild(rec_, SIGINT);
    if (reader_.joinable()) reader_.join();
    if (recFd_ >= 0) ::close(recFd_);
    endChild(breath_);
    endChild(pid_);
  }
  bool up() const { return up_; }
  // The recording's channels: the mouth, then each room.
  int channels() const { return channels_; }
  const std::string& server() const { return server_; }

  // Records the air in 0.5 ms fragments, read as they come, so that every sample is also placed
  // on the party clock: no sample reaches the reader before it was played.
  bool record() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    rec_ = spawnWith(
        {"parec", "--device=air.monitor", "--rate=50000", "--channels=" + std::to_string(channels_),
         "--channel-map=" + channelMap(), "--format=s16le", "--latency=100", "--raw"},
        {"PULSE_SERVER=" + server_}, "", fds[1]);
    ::close(fds[1]);
    recFd_ = fds[0];
    reader_ = std::thread([this] { readAir(); });
    return rec_ > 0;
  }
  // The recording so far: interleaved left (mouth), right (room) and, with two rooms, centre
  // (room2) samples.
  std::vector<int16_t> recorded() {
    std::lock_guard lock(recMu_);
    return rec16_;
  }
  // The party ms (fractional) at which the recording's first frame was played.
  double zeroPartyMs() {
    std::lock_guard lock(recMu_);
    return (zero100_ - static_cast<double>(mono::Base100ns())) / 10000.0 + 1073741824.0;
  }

  // Plays a mono 16 kHz 16-bit file into the mouth; false when paplay failed.
  bool sing(const std::string& raw) const {
    const std::string cmd = "PULSE_SERVER=" + server_ +
                            " pacat --playback --device=mouth --rate=16000 --channels=1 "
                            "--format=s16le --latency-msec=10 '" +
                            raw + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

 private:
  void readAir() {
    std::vector<char> buf(1 << 16);
    std::string carry;
    while (true) {
      const ssize_t n = ::read(recFd_, buf.data(), buf.size());
      if (n <= 0) return;
      const int64_t now = mono::NowQPC100ns();
      carry.append(buf.data(), static_cast<size_t>(n));
      const size_t frame = 2 * static_cast<size_t>(channels_);
      const size_t whole = carry.size() / frame * frame;
      std::lock_guard lock(recMu_);
      const size_t at = rec16_.size();
      rec16_.resize(at + whole / 2);
      std::memcpy(rec16_.data() + at, carry.data(), whole);
      carry.erase(0, whole);
      const double zero =
          static_cast<double>(now) -
          static_cast<double>(rec16_.size() / static_cast<size_t>(channels_)) * 1e7 / kAirRate;
      if (zero100_ == 0 || zero < zero100_) zero100_ = zero;
    }
  }
  std::string channelMap() const {
    return channels_ > 2 ? "front-left,front-right,front-center" : "front-left,front-right";
  }
  bool pactl(const std::string& what) const {
    return std::system(
               ("PULSE_SERVER=" + server_ + " pactl " + what + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::string dir_;
  int channels_;
  std::string server_;
  pid_t pid_ = -1;
  pid_t rec_ = -1;
  int recFd_ = -1;
  std::thread reader_;
  std::mutex recMu_;
  std::vector<int16_t> rec16_;
  double zero100_ = 0;
  pid_t breath_ = -1;
  bool up_ = false;
};

// A 440 Hz tone burst of `ms` at 16 kHz, 16-bit mono raw, at -6 dB.
inline bool writeToneBurst(const std::string& file, int ms, int silenceAfterMs = 200) {
  std::vector<int16_t> s(static_cast<size_t>((ms + silenceAfterMs) * 16), 0);
  for (int i = 0; i < ms * 16; i++)
    s[i] = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 440 * i / 16000.0));
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
  return static_cast<bool>(out);
}

// The samples of a page's microphone block ("voiceIn"): its Base64 as 16-bit little-endian.
inline std::vector<int16_t> blockSamples(const wire::Object& m) {
  const std::vector<uint8_t> bytes = livesync::Decode(wire::OptString(&m, "pcm", ""));
  std::vector<int16_t> pcm(bytes.size() / 2);
  for (size_t i = 0; i < pcm.size(); i++)
    pcm[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return pcm;
}

// Where each burst sung into the mouth begins as the singer's page stamped it: fed the page's
// 16 kHz microphone blocks in order with their "at", it keeps the party instant of every sample
// louder than 4000 that follows 300 ms of quieter ones.
class SungStamps {
 public:
  void feed(double at, const std::vector<int16_t>& pcm) {
    for (size_t i = 0; i < pcm.size(); i++) {
      if (std::abs(int{pcm[i]}) > 4000) {
        if (quiet_ >= 16 * 300) onsets_.push_back(at + static_cast<double>(i) / 16);
        quiet_ = 0;
      } else {
        quiet_++;
      }
    }
  }
  const std::vector<double>& onsets() const { return onsets_; }

 private:
  int64_t quiet_ = 1 << 30;
  std::vector<double> onsets_;
};

// The onsets (frame index) of loud stretches in one channel of an interleaved recording of
// `channels`: where the level first passes a quarter of the channel's peak after `quietMs` of
// quiet.
inline std::vector<int64_t> onsets(const std::vector<int16_t>& rec, int channel, int quietMs,
                                   int channels = 2) {
  const size_t step = static_cast<size_t>(channels);
  int peak = 0;
  for (size_t i = channel; i < rec.size(); i += step)
    peak = std::max(peak, std::abs(int{rec[i]}));
  std::vector<int64_t> at;
  if (peak < 1000) return at;
  int64_t quiet = int64_t{quietMs} * kAirRate / 1000;
  int64_t sinceLoud = quiet;
  for (size_t i = channel; i < rec.size(); i += step) {
    if (std::abs(int{rec[i]}) > peak / 4) {
      if (sinceLoud >= quiet) at.push_back(static_cast<int64_t>(i / step));
      sinceLoud = 0;
    } else {
      sinceLoud++;
    }
  }
  return at;
}

}  // namespace palimbrosa::e2e
