/*
 * Turns each microphone block into packed 10 ms frames, with state that carries over from block to
 * block. Chunk estimates when the block was captured, lets the anchor correct the stamp of the
 * samples left in fifo, appends the new samples at 16 kHz, then cuts off 160 at a time. Each cut
 * lands in pcm, which frame judges, changes in place and packs. Blocks must arrive in capture
 * order, because the gate, guard, level stage, ADPCM state and sequence number all continue from
 * the frame before.
 */
#include "voice/micchain.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "jrt/numbers.h"
#include "jrt/voicemath.h"
#include "voice/hash.h"

namespace palimbrosa::voice {

namespace {
constexpr int kDeadBlocks = 300;           // 3 s of 10 ms blocks of exact digital silence
constexpr int64_t kAssumedLatencyMs = 25;  // an unmeasured block: captured this long before its end
constexpr int64_t kBlockMs = 10;           // what the sender hands: taken off a measured latency
constexpr int64_t kLatencyRangeMs = 1000;  // a measured latency beyond this is not believed
constexpr int64_t kAnchorToleranceMs = 30;
constexpr int kLongestLoopMs = 400;  // the guard waits at most this long for a howl's fall
constexpr int64_t kHintMs = 2000;    // the come-closer hint changes after this long
constexpr int kFrameMs = 10;

// x times factor, kept in 16 bits and truncated toward zero.
int16_t scaled(int16_t x, double factor) {
  // The clamp comes before the cast because converting a double outside the 16-bit range is
  // undefined.
  return static_cast<int16_t>(std::clamp(x * factor, -32768.0, 32767.0));
}

// A move of the stamps in whole 10 ms frames, halves away from zero: 5 gives 10, 4 gives 0.
int64_t wholeFrames(int64_t ms) {
  int64_t frames = (std::abs(ms) + kFrameMs / 2) / kFrameMs;
  return (ms < 0 ? -frames : frames) * kFrameMs;
}
}  // namespace

MicChain::MicChain(std::string_view singerId, int captureRate, double ceilingDb)
    : captureRate(captureRate > 0 ? captureRate : kRate), hash(HashID(singerId)) {
  // The parameter hides the member here: a captureRate of 0 has already become 16000 in the
  // member, so no converter is built for it.
  if (this->captureRate != kRate) {
    down.emplace(this->captureRate, kRate);
    resampleDelayMs = jrt::RoundD(down->DelayOutSamples() * 1000.0 / kRate);
  }
  // The lambda looks OnGuardLine up at each call, so the owner may set it after construction. It
  // holds this, so the chain must stay at its address.
  guard.OnLine = [this](const std::string& line) {
    if (OnGuardLine) OnGuardLine(line);
  };
  StartCeilings(ceiling, level, ceilingDb);
}

bool MicChain::Chunk(std::span<const int16_t> samples, int64_t monoEnd, int64_t partyEnd,
                     int64_t capturedAt, std::vector<MicFrame>& frames) {
  frames.clear();
  if (silenced) return false;
  // An empty block also counts as silent, since all_of is true for no samples; a single nonzero
  // sample restarts the count.
  bool silent = std::all_of(samples.begin(), samples.end(), [](int16_t x) { return x == 0; });
  silentChunks = silent ? silentChunks + 1 : 0;
  if (silentChunks >= kDeadBlocks) {
    silenced = true;
    return false;
  }

  // d is the age of the block's first sample at the block's end. With partyEnd 5000 and capturedAt
  // 4970 it is 30, and the reported input latency is 20 once the block's own 10 ms are taken off.
  int64_t d = kAssumedLatencyMs;
  if (capturedAt == kNoCaptureTime) {
    inputLatencyMs = -1;
  } else {
    int64_t measured = partyEnd - capturedAt;
    if (measured >= 0 && measured <= kLatencyRangeMs) d = measured;
    inputLatencyMs = d - kBlockMs;
  }
  int64_t estimate = partyEnd - d + resampleDelayMs;
  // Must run before the new samples are appended: fifoLen still counts only the leftovers, and the
  // estimate belongs to the sample about to land at that index.
  reanchor(stampAnchor.Next(anchored, fifoStamp, fifoLen, estimate, monoEnd, kAnchorToleranceMs));

  // Fewer than 160 samples are ever left over, so at least 1121 places are free; what a longer
  // block brings beyond them is dropped.
  const int room = kFifoSamples - fifoLen;
  int kept;
  if (down) {
    kept = std::min(down->Process(samples, fifo, fifoLen), room);
  } else {
    kept = int(std::min<size_t>(samples.size(), size_t(room)));
    std::copy_n(samples.begin(), kept, fifo.begin() + fifoLen);
  }
  fifoLen += kept;

  // Counted before the loop shrinks fifoLen, so the last frame gets monoEnd and earlier ones step
  // back 10 ms: three frames ending at 1000 get 980, 990 and 1000.
  const int whole = fifoLen / kFrameSamples;
  for (int i = 0; fifoLen >= kFrameSamples; ++i) {
    std::copy_n(fifo.begin(), kFrameSamples, pcm.begin());
    fifoLen -= kFrameSamples;
    std::memmove(fifo.data(), fifo.data() + kFrameSamples, sizeof(int16_t) * size_t(fifoLen));
    int64_t stamp = fifoStamp;
    fifoStamp += kFrameMs;
    frames.push_back(frame(stamp, monoEnd - kFrameMs * (whole - 1 - i)));
  }
  return true;
}

// The first stamp is taken exactly; later corrections move by whole frames, so stamps stay on the
// 10 ms grid it set. A disagreement of 34 moves 30 and leaves 4.
void MicChain::reanchor(int64_t stamp) {
  if (!anchored) {
    fifoStamp = stamp;
    anchored = true;
    return;
  }
  if (stamp == fifoStamp) return;
  // Set before the callback, so ReanchorWhy already gives this move's reason inside OnReanchor.
  reanchorWhy = stampAnchor.Kind();
  int64_t disagreement = stamp - fifoStamp;
  int64_t move = wholeFrames(disagreement);
  if (move == 0) return;
  fifoStamp += move;
  ++reanchors;
  if (OnReanchor) OnReanchor(disagreement, move);
}

MicFrame MicChain::frame(int64_t stamp, int64_t at) {
  const bool open = gate.Judge(pcm, at);
  const bool voiced = open || wasVoice;  // the edge frame after the gate shuts still carries voice
  if (loopDelayMs > 0) guard.SetLoopDelayMs(std::min(loopDelayMs, kLongestLoopMs));
  // The guard hears the room as captured, before any gain of ours.
  guard.Analyze(pcm.data(), kFrameSamples, voiced, at, level.Gain(), gate.FloorRms());

  if (voiced) {
    // Only an open frame goes through Process and refreshes levelLimitedNow; the edge frame after
    // the gate shuts just gets Apply.
    if (open) {
      level.Process(pcm.data(), kFrameSamples, at);
      ceiling.levelLimitedNow = level.Limited();
    } else {
      level.Apply(pcm.data(), kFrameSamples);
    }
    cuts.Apply(pcm.data(), kFrameSamples);
    // ducks counts frames, not separate ducks: one lasting 200 ms adds 20.
    if (double duck = guard.Duck(); duck < 1) {
      for (int16_t& x : pcm)
        x = scaled(x, duck);
      ++ducks;
    }
    // 159 rather than 160, so the ramps reach exactly 0 and 1 at their ends: in a fade-in, a
    // sample of 1000 at index 53 becomes 333.
    const double last = kFrameSamples - 1;
    if (open && !wasVoice) {
      for (int i = 0; i < kFrameSamples; ++i)
        pcm[i] = scaled(pcm[i], i / last);
    } else if (!open) {
      for (int i = 0; i < kFrameSamples; ++i)
        pcm[i] = scaled(pcm[i], 1 - i / last);
    }
  }

  inRms.store(gate.LevelRms());
  voiceNow.store(open);
  outLevel.store(screenLevel(pcm.data(), kFrameSamples, voiced, outLevel.load()));

  const GuardCounts& counts = guard.Counts();
  if (NoteProofs(ceiling, level, counts.Confirms) && OnFeedbackCut)
    OnFeedbackCut(int(jrt::RoundD(counts.LastConfirmHz)));

  if (open) hint(at);

  MicFrame f;
  // PackFrame carries st from frame to frame, so frames must be packed once each and in order.
  f.Bytes = PackFrame(seq, stamp, hash, voiced, pcm, st);
  f.Seq = seq;
  f.Stamp = stamp;
  f.At = at;
  f.Voice = open;
  f.Sent = voiced;
  f.Limited = level.Limited();
  seq = (seq + 1) % 65536;
  wasVoice = open;
  return f;
}

// A -1 means no run is under way. Far under from 1000 on, the hint comes at 3000; one open frame
// that is not far under ends the run.
void MicChain::hint(int64_t at) {
  if (level.FarUnder()) {
    unlimitedSince = -1;
    if (limitedSince < 0) limitedSince = at;
    if (at - limitedSince >= kHintMs && !limited) {
      limited = true;
      if (OnHint) OnHint(true);
    }
  } else {
    limitedSince = -1;
    if (unlimitedSince < 0) unlimitedSince = at;
    if (at - unlimitedSince >= kHintMs && limited) {
      limited = false;
      if (OnHint) OnHint(false);
    }
  }
}

std::string MicChain::Line() const {
  // Gain is floored at 0.001, so a gain of zero prints as -60 dB instead of taking the logarithm
  // of zero. The gate, level and guard are read without atomics, so this needs the owner's lock.
  std::string s =
      "🎤 mic: " + std::to_string(framesVoice.load()) + "/" + std::to_string(framesSent.load()) +
      " frames voice, floor " + std::to_string(jrt::D2L(gate.FloorRms())) + ", level " +
      std::to_string(jrt::D2L(gate.LevelRms())) + ", gate " + (gate.IsOpen() ? "open" : "shut") +
      ", level gain " + jrt::jfmt(1, false, 20 * jrt::jlog10(std::max(0.001, level.Gain()))) +
      " dB, input latency " +
      (inputLatencyMs < 0 ? "unmeasured" : std::to_string(inputLatencyMs) + " ms");
  if (ducks > 0) s += ", howl ducks " + std::to_string(ducks);
  if (std::string endings = guard.Counts().EndingsLine(); !endings.empty())
    s += ", howl " + endings;
  if (reanchors > 0) s += ", stamps re-anchored " + std::to_string(reanchors) + "x";
  s += ", stamps vs capture " + std::to_string(stampAnchor.LastMin()) + "/" +
       std::to_string(stampAnchor.LastMed()) + "/" + std::to_string(stampAnchor.LastMax()) + " ms";
  return s;
}

// Each case returns a string literal, so the view stays valid after the chain is gone.
std::string_view MicChain::ReanchorWhy() const {
  switch (reanchorWhy) {
    case MicAnchor::kClockStep:
      return "the party's clock stepped (three chunks agree)";
    case MicAnchor::kFirstSettling:
      return "the first anchor settled on the median of its first half second";
    case MicAnchor::kHeld:
      return "the disagreement held: the median of the last half second stayed past 30 ms for "
             "200 ms";
    default:
      return "the measurement";
  }
}

}  // namespace palimbrosa::voice
