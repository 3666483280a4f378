// Where each chunk of voice goes in the one-second ring of frames the renderer writes from. A
// chunk that follows the last one is laid end to end with it; the seam's drift from where the
// party clock says the chunk belongs is absorbed one sample a chunk (a sample played twice, or
// one dropped), and a chunk is placed afresh at its own instant after a restart, a gap, a seam
// fallen behind the written frames, or a drift beyond 40 ms. Audio thread only; allocates only
// when made.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace palimbrosa::voiceout {

struct PlacerStats {
  int64_t Placed = 0;   // placed afresh: a restart, a gap in the numbers, or no seam yet
  int64_t Behind = 0;   // placed afresh: the seam had fallen behind the written frames
  int64_t Steps = 0;    // placed afresh: the drift was a step
  int64_t Repeats = 0;  // seams trimmed by a sample played twice
  int64_t Drops = 0;    // seams trimmed by a sample dropped
  int64_t LateSamples = 0;
  int64_t LateChunks = 0;
};

class Placer {
 public:
  static constexpr int kWindow = 9;  // drift values kept

  explicit Placer(int rate);

  // A chunk of n samples (pcm's, or `samples` zeros when pcm is empty) whose first sample
  // belongs at device frame `at`; nothing is written below `floor` (the frames already written)
  // nor a second or more beyond it.
  void Place(std::span<const int16_t> pcm, int samples, bool restart, uint64_t seq, int64_t floor,
             double at);
  // The next chunk is placed afresh.
  void Forget();
  // The frame at device position pos, and its slot made silent for the next lap.
  float Take(int64_t pos);
  const PlacerStats& Stats() const { return st; }
  int64_t Cursor() const { return cursor; }

 private:
  double median();

  int rate;
  std::vector<float> ring;
  int64_t cursor = -1;
  uint64_t last = 0;
  std::array<double, kWindow> win{};
  int winN = 0;
  std::array<double, kWindow> scr{};
  PlacerStats st;
};

}  // namespace palimbrosa::voiceout
