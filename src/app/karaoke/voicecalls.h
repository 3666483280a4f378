// What the karaoke side gives the voice objects it builds: the voice's party clock, the record
// lines of the audio and network threads, the listener's gain by this PC's "here" level, and
// the stage report's view of a voice sender. The relay's and the listener's callbacks are
// Karaoke's own (voicecalls.cpp); this header holds what they share.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "app/karaoke/karactor.h"
#include "app/songs/react.h"
#include "base/cell.h"
#include "base/queue.h"
#include "base/slot.h"
#include "clock/sync.h"
#include "voice/chunk.h"
#include "voice/listener.h"
#include "voice/relay.h"
#include "voice/sender.h"
#include "wire/value.h"

namespace palimbrosa::party {
class Host;
}

namespace palimbrosa::app {

struct nativeHolder;  // app/karaoke/nativeout.h

// Record lines from threads that must never wait for the recorder: the voice's audio and
// network threads. A bounded queue, drained by one task.
class rtLines {
 public:
  static constexpr size_t kCapacity = 256;
  using Write = std::function<void(const std::string& channel, const std::string& line)>;

  // Any thread, never blocks: a line that finds the queue full is dropped and counted.
  void note(std::string channel, std::string line);
  // Writes the waiting lines in order, then how many were dropped since the last report.
  void drain(const Write& write);
  // The drain task, until stop.
  void run(std::stop_token stop, const Write& write);

 private:
  base::BoundedQueue<std::pair<std::string, std::string>> q{kCapacity};
  std::atomic<int64_t> dropped{0};
};

// How loud this PC voices the singer and whether its need counts for the party's delay.
// Speech mode plays the voice 3 dB down.
inline const double kSpeechVoiceFactor = std::pow(10.0, -0.3);
struct hereVoice {
  double gain = 1;
  bool counted = true;
};
// By the "here" level (0 whole, 1 half, 2 off; off also while this PC stepped out), times the
// speech factor while speech mode is on, kept within 0..2; not counted when off.
hereVoice voiceHereGain(int hereLevel, bool steppedOut, bool speech, double speechFactor);

// The page's voice messages: a chunk for the page's speaker, "voiceChunk" {seq, restart, at,
// rate, n, pcm (base64 of 16-bit little-endian samples, empty for a silent chunk), delay,
// stamp}; the singer's microphone opened or closed, "voiceMic" {on}; the listener stopped,
// "voiceStop".
wire::Object voiceChunkMessage(const voice::Chunk& c);
wire::Object voiceMicMessage(bool on);
wire::Object voiceStopMessage();

// The stage report's view of the voice sender in use.
class senderCounters : public stageVoiceCounters {
 public:
  explicit senderCounters(std::shared_ptr<voice::Sender> s) : sender(std::move(s)) {}
  int64_t VoiceFrames() const override { return sender->VoiceFrames(); }
  int64_t FeedbackProofs() const override { return sender->FeedbackProofs(); }

 private:
  std::shared_ptr<voice::Sender> sender;
};

// The karaoke side's voice: its line queue and clock memory, and the objects it built. The
// objects are touched only on the karaoke work queue.
struct karVoiceRun {
  rtLines rt;
  std::once_flag rtStarted;
  // The last offset to the host the member's clock estimate gave while it was ready.
  std::atomic<int64_t> lastGoodOffset{0};
  // The member's clock estimate voiceNow last found; read when the main lock is busy.
  base::Slot<clock::Sync> sync;
  std::shared_ptr<voice::Relay> relay;
  std::shared_ptr<voice::Listener> listener;
  // The same listener for the voice level loop, which runs off the queue.
  base::Cell<std::shared_ptr<voice::Listener>> listenerShared;
  // This PC's own outputs open and stop one at a time, in the order asked, on a task of their
  // own: a new output never opens beside an older one not yet stopped. The output the lane
  // opened last, and for which open, are the lane's own.
  karActor outLane;
  std::once_flag outLaneStarted;
  std::shared_ptr<nativeHolder> laneLast;
  int64_t laneLastGen = 0;
};

}  // namespace palimbrosa::app
