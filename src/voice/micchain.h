// The singer's capture chain: microphone blocks of any length at the capture rate, stamped with
// the party time of their capture, become a steady stream of 10 ms voice frames at 16 kHz whose
// stamps advance by exactly 10 ms each. On the way every frame is judged by the noise-floor gate,
// analysed by the howl guard on the samples as captured, levelled under the room's ceiling, cut by
// the guard's notches, ducked during a guard test, faded in and out at the gate's edges, metered
// for the screen and packed. The chain also keeps its stamps honest against the measured capture
// times, notices a dead microphone, and words a status line for the sender.
//
// Times are ms: party time is the host's clock as this PC knows it, mono time this PC's own; both
// come from the voice sender. Samples are 16-bit, levels RMS in sample units.
//
// Threads: the chain takes no lock of its own. Its owner, the voice sender, calls everything under
// its lock, and the callbacks run inside Chunk under that lock, so they only queue work. The
// atomics below are read by the karaoke side's level loop without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voice/adpcm.h"
#include "voice/anchor.h"
#include "voice/ceiling.h"
#include "voice/frame.h"
#include "voice/gate.h"
#include "voice/guard.h"
#include "voice/level.h"
#include "voice/notch.h"
#include "voice/resampler.h"

namespace palimbrosa::voice {

// One packed frame as Chunk hands it out.
struct MicFrame {
  std::vector<uint8_t> Bytes;  // a 97-byte voice frame or a 17-byte silence frame
  int Seq = 0;
  int64_t Stamp = 0;     // party time of its first sample
  int64_t At = 0;        // the mono time given to it
  bool Voice = false;    // the gate was open in this frame
  bool Sent = false;     // it carries voice: the gate was open in it or in the frame before
  bool Limited = false;  // the level stage wanted more gain than its ceiling
};

class MicChain {
 public:
  static constexpr int kRate = 16000;
  static constexpr int kFifoSamples = 1280;  // 80 ms at 16 kHz
  // A block's capture time when the page measured none.
  static constexpr int64_t kNoCaptureTime = std::numeric_limits<int64_t>::min();

  // The chain of the singer's device, for blocks at captureRate (16000 when 0 or less), under
  // the ceiling this room has taught (dB, kept within -20..0).
  MicChain(std::string_view singerId, int captureRate, double ceilingDb);
  MicChain(const MicChain&) = delete;
  MicChain& operator=(const MicChain&) = delete;

  // One block of samples at the capture rate that ended at monoEnd and partyEnd, its first sample
  // captured at capturedAt (party time, or kNoCaptureTime). frames is emptied and receives the
  // frames this block completed, in order; its room is reused, so a caller that keeps the vector
  // allocates nothing but each frame's bytes. Returns false, with no frames, once the microphone
  // is found dead (300 blocks of exact digital silence in a row), and on every call after that.
  // voice path (the sender's thread, under its lock): takes no lock; allocates only the frames'
  // bytes.
  bool Chunk(std::span<const int16_t> samples, int64_t monoEnd, int64_t partyEnd,
             int64_t capturedAt, std::vector<MicFrame>& frames);

  // The status line the sender writes every two seconds: "🎤 mic: 12/40 frames voice, ...".
  std::string Line() const;
  // Why the stamps moved last, in words for the sender's line about the move.
  std::string_view ReanchorWhy() const;

  // The ceilings, each kept within its range; the level stage takes the result at once.
  void SetTrimDb(int db) { voice::SetTrimDb(ceiling, level, db); }
  void SetStartDb(double db) { voice::SetStartDb(ceiling, level, db); }
  void SetLiftDb(double db) { voice::SetLiftDb(ceiling, level, db); }
  void SetRoomProven(bool proven) { voice::SetRoomProven(ceiling, level, proven); }
  // The party voice delay; the howl guard expects a howl's fall after it, at most 400 ms.
  void SetLoopDelayMs(int ms) { loopDelayMs = ms; }
  int LoopDelayMs() const { return loopDelayMs; }

  int CaptureRate() const { return captureRate; }
  double InputRms() const { return inRms.load(); }
  float OutLevel() const { return outLevel.load(); }
  bool VoiceNow() const { return voiceNow.load(); }
  int64_t FramesSent() const { return framesSent.load(); }
  int64_t FramesVoice() const { return framesVoice.load(); }
  int64_t Proofs() const { return ceiling.proofs.load(); }
  double CeilingDb() const { return ceiling.ceilingDb; }
  double CeilingInForceDb() const { return ceiling.inForceDb; }
  bool ProvenRoom() const { return voice::ProvenRoom(ceiling); }
  bool LouderBlocked() const { return voice::LouderBlocked(ceiling); }

  // The sender counts every frame it handed over or sent, and one with voice apart.
  void NoteSent(bool voice) {
    framesSent.fetch_add(1);
    if (voice) framesVoice.fetch_add(1);
  }
  // The sender stopped: the meters fall quiet.
  void QuietMeters() {
    outLevel.store(0);
    inRms.store(0);
    voiceNow.store(false);
  }

  // Told of every move of the stamps: the disagreement and the move, ms.
  std::function<void(int64_t disagreementMs, int64_t movedMs)> OnReanchor;
  // The come-closer hint: true when the singer has been far too quiet for this room for 2 s,
  // false once that has passed for 2 s.
  std::function<void(bool comeCloser)> OnHint;
  // A howl was proven and cut at this frequency (whole Hz).
  std::function<void(int hz)> OnFeedbackCut;
  // The howl guard's lines (a proof, a loud tone left alone).
  std::function<void(const std::string&)> OnGuardLine;

 private:
  // Moves the stamps to what the anchor asked, in whole frames.
  void reanchor(int64_t stamp);
  // The 160 samples in pcm, stamped and timed, through the gate, the guard, the level stage, the
  // cuts, the duck and the fades into a packed frame.
  MicFrame frame(int64_t stamp, int64_t at);
  // The come-closer hint, in frames where the gate is open.
  void hint(int64_t at);

  int captureRate;
  std::optional<Resampler> down;  // only when the capture rate is not 16000
  std::array<int16_t, kFifoSamples> fifo{};
  int fifoLen = 0;
  int64_t fifoStamp = 0;  // the party time of fifo[0]
  bool anchored = false;
  int64_t reanchors = 0;
  MicAnchor stampAnchor;
  int reanchorWhy = MicAnchor::kNothing;
  int64_t resampleDelayMs = 0;  // the converter's delay, whole ms of 16 kHz output
  std::array<int16_t, kFrameSamples> pcm{};

  Gate gate;
  Level level;
  NotchBank cuts{kRate};
  FeedbackGuard guard{kRate, cuts, level};

  AdpcmState st;
  int seq = 0;
  int32_t hash;
  bool wasVoice = false;
  int silentChunks = 0;
  bool silenced = false;
  int64_t inputLatencyMs = -1;  // -1 while not measured
  int loopDelayMs = 0;          // 0 = none yet
  int64_t limitedSince = -1;
  int64_t unlimitedSince = -1;
  bool limited = false;
  CeilingState ceiling;
  int64_t ducks = 0;

  std::atomic<int64_t> framesSent{0};
  std::atomic<int64_t> framesVoice{0};
  std::atomic<float> outLevel{0};
  std::atomic<double> inRms{0};
  std::atomic<bool> voiceNow{false};
};

// The chain of the singer's device; see MicChain.
inline MicChain NewMicChain(std::string_view singerId, int captureRate, double ceilingDb) {
  return MicChain(singerId, captureRate, ceilingDb);
}

}  // namespace palimbrosa::voice
