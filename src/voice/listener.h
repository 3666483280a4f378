// The voice listener: every device that hears the singer, and is not the singer, runs one. On a
// member it registers with the host's relay by listener hellos and receives the singer's frames
// back on the same socket (only from the relay's address); on the host it has no socket and the
// relay hands it every forwarded frame in-process. Frames go into its playout buffer; for every
// 10 ms of party time it takes one frame's worth out and hands it on as a Chunk at its party
// instant, resampled to the renderer's rate when that is not 16 kHz. It reports its need to the
// relay, measures whether frames arrive in bursts, meters the voice, says when the voice starts
// and stops being heard, and writes a status line every 2 s.
//
// Threads: the receive task accepts frames; the pump task (page renderer) or this PC's own
// output's audio thread (PumpTo) makes chunks; on the host the relay's receive task calls
// OfferLocal; the karaoke side's queue calls the setters, Stats and Stop. Three locks: the shape
// lock, the pump lock and the playout's own; the pump holds its lock while it pulls from and
// ticks the playout, accepting takes the playout's and then the shape lock one after the other.
// Callbacks run after the pump lock is released: voice-active change, chunks, line.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "voice/chunk.h"
#include "voice/frame.h"
#include "voice/playout.h"
#include "voice/resampler.h"
#include "voice/udp.h"

namespace palimbrosa::voice {

struct ListenerConfig {
  std::string MyID;       // this device's id; its HashID names the listener in its hellos
  std::string RelayAddr;  // the host's relay, "ip:42903"; empty on the host (frames in-process)
  std::string LocalIP;    // the address to bind; empty = any
  Clock Party;            // party time; MonoMs when empty
  Clock Mono;             // local time; MonoMs when empty
  int OutRate = 0;        // the renderer's rate; 0 or 16000 keeps 16 kHz
  std::function<void(const Chunk&)> OnChunk;
  std::function<void(const std::string&)> OnLine;
  std::function<void(bool)> OnVoiceActive;
  int PumpMs = 0;            // the pump task's period; 0 = 5 ms; negative = none (PumpTo)
  bool NoLookahead = false;  // the renderer pulls exactly what it needs: no 10 ms look-ahead
};

// How frames have arrived lately, in half-second blocks: the medians of each block's spread and
// floor of lateness. In bursts when frames are held back and then delivered together.
struct Arrivals {
  int Blocks = 0;
  int64_t SpreadMs = 0;
  int64_t FloorMs = 0;
  bool InBursts = false;
};

struct ListenerStats {
  int64_t FramesIn = 0;
  int64_t Chunks = 0;
  bool VoiceActive = false;
  int64_t DelayMs = 0;       // the playout's delay in use
  int64_t PartyDelayMs = 0;  // the party voice delay known to the playout, 0 none
  int64_t NeedMs = 0;
  int64_t LateAvgMs = 0;  // the playout's average lateness; Playout::kUnset while not measured
  int64_t LateMaxMs = 0;  // its worst in 4 s; Playout::kUnset while not measured
  int64_t WantedMs = 0;
  int64_t LeadMs = 0;     // output latency (40 while unknown) + 10 ms look-ahead unless none
  bool LeadKnown = false;  // the output latency was reported
  int64_t NetNeedMs = 0;  // need - lead - 10, at least 0
  bool Counted = true;
  int64_t RendererLate = 0;
  Arrivals Shape;
  PlayoutStats Playout;
};

namespace detail {

// The arrival shape: 20 half-second blocks of lateness, each with its least and most.
class ArrivalShape {
 public:
  static constexpr int kRing = 20;
  static constexpr int64_t kBlockMs = 500;
  void Note(int64_t lateness, int64_t now);
  Arrivals Verdict() const;
  void Clear() { *this = ArrivalShape(); }

 private:
  bool open = false;
  int64_t start = 0, least = 0, most = 0;
  std::array<int64_t, kRing> spreads{}, floors{};
  int slot = 0, count = 0;
};

}  // namespace detail

class Listener : public Source {
 public:
  static constexpr int64_t kVoiceActiveMs = 1500;
  static constexpr int64_t kHelloEveryMs = 2000;
  static constexpr int64_t kLineEveryMs = 2000;
  static constexpr int64_t kAssumedLatencyMs = 40;

  explicit Listener(ListenerConfig cfg);
  ~Listener() override;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // "voice: listener already running" when running, else the address or socket error.
  base::Status Start();
  // A second call does nothing.
  void Stop();
  bool IsRunning() const { return running.load(); }
  // The socket's address, "ip:port"; empty on the host or while not running.
  std::string LocalAddr() const;

  // The relay's in-process hand-over (relay's receive task); taken when running and a frame.
  void OfferLocal(std::span<const uint8_t> frame);

  // Source. audio thread: short locks, no allocation but a voiced chunk's samples.
  void PumpTo(int64_t partyMs) override;
  void ReportUnderrun(int64_t n) override;
  void SetOutputLatencyMs(int64_t ms) override;
  // The page renderer's report of its output latency; a negative one is a page that cannot say,
  // and the lead is assumed again.
  void SetPageLatencyMs(int64_t ms);
  // One pump as the pump task makes it: up to party now + the output lead.
  void Pump();

  // The karaoke side's settings: the gain (0..2, NaN as 0), counted (an uncounted listener asks
  // the relay for no delay), the party voice delay from its party time.
  void SetGain(double g);
  void SetCounted(bool counted);
  void SetPartyDelayAt(int64_t ms, int64_t atPartyMs);

  // The meter, 0..1.
  float Level() const { return level.load(); }
  // 0 while uncounted or before the playout measured a frame, else its need.
  int64_t CountedNeedMs() const;
  Arrivals ArrivalsNow() const;
  ListenerStats Stats() const;
  // The output latency plus the look-ahead: how far ahead of party now chunks are made.
  int64_t LeadMs() const;

 private:
  void receiveTask(std::shared_ptr<const detail::UdpSocket> sock, detail::UdpAddr relay);
  void pumpTask();
  void accept(std::span<const uint8_t> frame);
  void pump(std::optional<int64_t> target);
  // Under pumpMu: the chunk of slot s into out.
  void makeChunk(int64_t s, int64_t monoNow, double gain, Chunk& out);
  std::string statusLine(int64_t lead) const;
  void line(const std::string& text) const;

  ListenerConfig cfg;
  Clock party, mono;
  int32_t myHash;
  std::unique_ptr<Playout> playout;
  bool resampling;

  std::atomic<bool> running{false};
  std::shared_ptr<const detail::UdpSocket> sock;  // karaoke side's thread only (Start, Stop)
  std::unique_ptr<detail::StopSignal> stop;
  std::jthread receiver, pumper;

  std::atomic<int64_t> framesIn{0};
  std::atomic<int64_t> outLatency{-1};
  std::atomic<double> gain{1.0};
  std::atomic<int64_t> rendererLate{0};
  std::atomic<float> level{0};
  std::atomic<bool> uncounted{false};

  mutable std::mutex shapeMu;
  detail::ArrivalShape shape;  // under shapeMu
  int32_t shapeSinger = 0;     // under shapeMu

  // Under pumpMu.
  mutable std::mutex pumpMu;
  bool started = false;
  int64_t nextSlot = 0;
  uint64_t seq = 0;
  std::optional<Resampler> resampler;
  std::vector<int16_t> resampled;
  int64_t produced = 0;
  int64_t gridStart = 0;
  std::array<int16_t, kFrameSamples> work{};
  int64_t lastVoiced = 0;
  bool voiceActive = false;
  int64_t lastTick = 0;
  int64_t lastLine = 0;
  int64_t framesAtLine = 0;
  int64_t chunks = 0;
  bool restart = false;
  std::vector<Chunk> made;  // the chunks of one pump, handed on after the lock
};

// A listener of the config, not started.
std::shared_ptr<Listener> NewListener(ListenerConfig cfg);

}  // namespace palimbrosa::voice
