// The pull renderer of one open stream. At every wake-up it works out at which party instant the
// next frame it writes will be heard (the device clock mapped to the party clock, plus the frames
// between the engine and the speaker), asks its source for every chunk up to the end of what it
// is about to write, has the placer put each chunk at the device frame heard at the chunk's
// instant, and writes that stretch of the ring to the device. It measures how far ahead of party
// now it writes (its lead) and tells the source, counts the chunks that came too late, and keeps
// the clock map from which a steady party time is read.
//
// Threads: everything on the audio thread, except PartyNow (any thread: the clock map has its
// own lock and the device's Now100ns is safe anywhere).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.h"
#include "voice/chunk.h"
#include "voiceout/clockmap.h"
#include "voiceout/placer.h"
#include "voiceout/stream.h"
#include "voiceout/tuner.h"

namespace palimbrosa::voiceout {

struct RendererStats {
  int64_t Steps = 0;
  int64_t Underruns = 0;
  double MaxGapMs = 0;  // the longest time between two steps since the stream opened
  double TargetMs = 0;
  double LeadMs = 0;
  double PipelineMs = 0;
  PlacerStats Placer;
};

class Renderer {
 public:
  static constexpr int kPipeRing = 32;
  static constexpr int kPrimeReadings = 64;
  static constexpr int kMoveSteps = 2;  // steps a moved device clock holds before chunks follow

  // cmap: the output's map, kept across its streams; a fresh one when null.
  Renderer(Device& dev, std::function<int64_t()> party, std::shared_ptr<ClockMap> cmap,
           Tuner tuner);

  // Fills the clock map from 64 readings with pause between them; the frames of silence to
  // prefill the device with (the buffer target).
  int Prime(const std::function<void()>& pause);
  // frames were queued outside Step (the prefill).
  void NotePrefill(int frames) { written += frames; }
  // audio thread: the source to pull from (null: silence); the next chunk is placed afresh.
  void Attach(voice::Source* s);
  // audio thread, from inside the source's PumpTo.
  void OnChunk(const voice::Chunk& c);
  // audio thread: one wake-up's work.
  base::Status Step();
  // Any thread: party ms now, from the device clock through the map.
  int64_t PartyNow() const;
  RendererStats Stats() const;
  int64_t Written() const { return written; }
  // The longest gap between two steps since the last call, ms; starts afresh.
  double TakeMaxGap();
  const Tuner& TunerNow() const { return tuner; }

 private:
  void measurePipeline(int64_t now100, int padding);
  double medianPipe() const;
  double pipelineFrames() const;
  double stepPipeline() const;
  void noteLead(double devMs, double leadMs);
  double largestLead() const;

  Device& dev;
  voice::Source* src = nullptr;
  std::function<int64_t()> party;
  std::shared_ptr<ClockMap> cmap;
  Placer placer;
  Tuner tuner;
  int rate;
  int64_t written = 0;
  int64_t stepAt = 0;
  double stepParty = 0;
  std::vector<float> scratch;
  std::array<double, kPipeRing> pipe{};
  mutable std::array<double, kPipeRing> pipeSort{};
  int pipeN = 0;
  int pipeNext = 0;
  double silenceAdj = 0;
  bool frozen = false;
  double frozenVal = 0;
  double rawNow = 0;
  bool haveRaw = false;
  bool posRead = false;   // the last step read the device's position
  bool afterDry = false;  // the queue ran dry and no step has read the position since
  double placedPipe = -1;
  double lastHeard0 = 0;   // device ms at which frame 0 is heard, as the chunks were placed
  double movedHeard0 = 0;  // the same, as the steps since it moved read it
  int heardMoved = 0;      // steps in a row that read it moved
  double heardAtMs = 0;    // device ms of the last step that read it
  bool heardKnown = false;
  double lastStepMs = 0;
  bool stepped = false;
  double gapRecent = 0;
  struct lead {
    double devMs;
    double ms;
  };
  std::vector<lead> leads;
  size_t leadHead = 0;
  int64_t leadSent = -1;
  int64_t lateSent = 0;
  RendererStats st;
};

}  // namespace palimbrosa::voiceout
