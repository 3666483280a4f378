// What the voice listener hands a renderer: 10 ms of the singer's voice (or of silence) at the
// party instant of its first sample, and the calls by which this PC's own output pulls them.
#pragma once

#include <cstdint>
#include <vector>

namespace palimbrosa::voice {

struct Chunk {
  uint64_t Seq = 0;          // consecutive chunks have consecutive numbers
  bool Restart = false;      // the grid started again here: the renderer places the chunk afresh
  double AtMs = 0;           // party ms at which the first sample is to be heard
  int Rate = 16000;          // samples a second
  int Samples = 0;           // how many samples the chunk stands for
  std::vector<int16_t> PCM;  // mono; empty for a silent chunk, which stands for Samples zeros
  int64_t DelayMs = 0;       // the playout delay the slot was taken with
  uint32_t Stamp = 0;        // the played frame's stamp; 0 when no frame was played
  bool Voice = false;        // the chunk carries sound
  bool Concealed = false;    // the sound was made up to cover a missing frame
};

// What this PC's own voice output pulls chunks from; the listener is one.
class Source {
 public:
  virtual ~Source() = default;
  // audio thread: makes every chunk whose slot starts at or before partyMs.
  virtual void PumpTo(int64_t partyMs) = 0;
  // audio thread: the renderer ran short by n samples.
  virtual void ReportUnderrun(int64_t n) = 0;
  // The renderer's output latency, ms; negative counts as 0.
  virtual void SetOutputLatencyMs(int64_t ms) = 0;
};

}  // namespace palimbrosa::voice
