// The singer's voice sender: while this PC is the party's microphone, it takes the page's blocks
// of microphone samples stamped with their party capture time, cuts them into 10 ms blocks, runs
// each through the capture chain and sends every voice or silence frame to the host's relay, by
// UDP to the host's voice port, or in-process to the host's own relay when this PC hosts. It
// carries the ceiling settings to the chain, feeds what the room teaches into the party's
// CeilingMemory, and turns the chain's events into callbacks that run after its lock is released.
//
// Threads: Push on the page-message thread; the setters, views and Stop on the karaoke side's
// queue (the singer's trim also from the page-message thread); the meters from the level loop
// without the lock. mu serialises the chain, the pending samples and the queued events; the
// CeilingMemory's own lock is taken inside mu, never the other way about. Callbacks never run
// under mu.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "voice/ceiling.h"
#include "voice/frame.h"
#include "voice/micchain.h"
#include "voice/relay.h"
#include "voice/udp.h"

namespace palimbrosa::voice {

struct SenderConfig {
  std::string SingerID;   // this device's id; its HashID names the singer in every frame
  std::string RelayAddr;  // the host's relay, "ip:42903", when another device hosts
  std::string LocalIP;    // the address to send from; empty = any
  std::shared_ptr<Relay> LocalRelay;  // the host's own relay when this PC hosts: no socket
  int CaptureRate = 16000;
  std::shared_ptr<CeilingMemory> Ceiling;  // the party's; a fresh one when absent
  Clock Party;                             // MonoMs when empty
  Clock Mono;                              // MonoMs when empty
  std::function<void(const std::string&)> OnLine;
  std::function<void(const std::string&)> OnFailed;  // the microphone failed: the sender stopped
  std::function<void(bool)> OnCloser;                // come closer (true), or no longer (false)
  std::function<void(int)> OnFeedbackCut;            // a howl was proven and cut, Hz
};

class Sender {
 public:
  // A push's capture time when the page could not say.
  static constexpr int64_t kNoCaptureTime = std::numeric_limits<int64_t>::min();

  // Samples at the capture rate, the first captured at party time captureTime (or
  // kNoCaptureTime). "voice: sender stopped" once stopped, and when this push found the
  // microphone dead.
  base::Status Push(std::span<const int16_t> samples, int64_t captureTime);
  // A second call does nothing.
  void Stop();

  // The party voice delay, the howl guard's loop delay.
  void SetLoopDelayMs(int ms);
  int LoopDelayMs() const;  // 0 until one is set
  void SetTrimDb(int db);
  void SetStartDb(double db);
  void SetLiftDb(double db);  // within 0..6, NaN as 0
  double CeilingDb() const;
  double CeilingInForceDb() const;
  bool ProvenRoom() const;
  bool LouderBlocked() const;

  // The chain's meters and counts; any thread, without the lock.
  double InputRms() const { return chain.InputRms(); }
  float OutLevel() const { return chain.OutLevel(); }
  bool VoiceNow() const { return chain.VoiceNow(); }
  int64_t FramesSent() const { return chain.FramesSent(); }
  int64_t VoiceFrames() const { return chain.FramesVoice(); }
  int64_t FeedbackProofs() const { return chain.Proofs(); }

 private:
  friend base::Result<std::shared_ptr<Sender>> NewSender(SenderConfig cfg);
  using Event = std::function<void()>;

  Sender(SenderConfig cfg, std::shared_ptr<const detail::UdpSocket> conn, detail::UdpAddr relay);
  // Each runs under mu.
  base::Status pushLocked(std::span<const int16_t> samples, int64_t captureTime);
  void send(const MicFrame& f);
  void stopLocked();
  void queueLine(std::string text);
  // Takes the queued events under mu and runs them after it.
  void runEvents();

  SenderConfig cfg;
  Clock party, mono;
  std::shared_ptr<const detail::UdpSocket> conn;  // under mu; none with a local relay
  detail::UdpAddr relay;
  std::shared_ptr<CeilingMemory> mem;

  mutable std::mutex mu;
  MicChain chain;
  bool stopped = false;
  int64_t lastLine = 0;
  std::vector<int16_t> pending;
  std::optional<int64_t> pendingAt;
  bool closer = false;
  std::vector<MicFrame> frames;  // reused for every block
  std::vector<Event> events;
};

// A sender, its socket open unless it has a local relay; the error of resolving RelayAddr or of
// opening the socket. Writes the "mic on" line.
base::Result<std::shared_ptr<Sender>> NewSender(SenderConfig cfg);

}  // namespace palimbrosa::voice
