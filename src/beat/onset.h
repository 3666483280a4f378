// The onset detector: four band-pass filters, the rise of each band's log energy from one 10 ms
// frame to the next, weighted and summed, less the mean of the previous 16 sums.
#pragma once

#include <array>
#include <cmath>

namespace palimbrosa::beat::detail {

// Band-pass, transposed direct form II; b1 = 0 and b2 = -b0 are not stored.
struct Biquad {
  double b0 = 0, a1 = 0, a2 = 0;
  double z1 = 0, z2 = 0;
};

// The audio-EQ cookbook's constant-peak-gain band-pass, normalised by a0; the edges are pulled
// under 0.45 fs so the low rates still get four working bands.
Biquad BandPass(double fs, double lo, double hi);

inline constexpr int kBands = 4;
inline constexpr std::array<double, kBands> kBandLo = {40, 150, 600, 2500};
inline constexpr std::array<double, kBands> kBandHi = {150, 600, 2500, 8000};
inline constexpr std::array<double, kBands> kBandWeight = {1.0, 0.4, 0.3, 0.23};

struct Frame {
  double strength;
  double meanSquare;
};

struct Onset {
  Onset(int rate, int hop);
  void Reset();

  // Feeds n samples; sink(Frame) is called for every frame as it completes. The filter states
  // live in locals for the whole chunk.
  template <typename Sink>
  void Feed(const float* xs, size_t n, Sink&& sink);

  // Ends the current frame with what it holds.
  Frame Finish();

  int hop;
  std::array<Biquad, kBands> filt;
  std::array<double, kBands> energy{};
  double sq = 0;
  int inFrame = 0;
  std::array<double, kBands> prev{}, prev2{};
  std::array<double, 16> ma{};
  double maSum = 0;
  int maPos = 0;
};

template <typename Sink>
void Onset::Feed(const float* xs, size_t n, Sink&& sink) {
  double z1[kBands], z2[kBands], e[kBands], b0[kBands], a1[kBands], a2[kBands];
  for (int i = 0; i < kBands; i++) {
    z1[i] = filt[i].z1, z2[i] = filt[i].z2, e[i] = energy[i];
    b0[i] = filt[i].b0, a1[i] = filt[i].a1, a2[i] = filt[i].a2;
  }
  double s = sq;
  int in = inFrame;
  for (size_t k = 0; k < n; k++) {
    double x = xs[k];
    if (std::isnan(x))
      x = 0;
    else if (x > 8)
      x = 8;
    else if (x < -8)
      x = -8;
    for (int i = 0; i < kBands; i++) {
      double y = b0[i] * x + z1[i];
      z1[i] = z2[i] - a1[i] * y;
      z2[i] = -b0[i] * x - a2[i] * y;
      e[i] += y * y;
    }
    s += x * x;
    if (++in == hop) {
      for (int i = 0; i < kBands; i++)
        energy[i] = e[i];
      sq = s;
      inFrame = in;
      sink(Finish());
      // Denormals in a decaying filter cost a hundred times a normal multiply.
      for (int i = 0; i < kBands; i++) {
        if (std::fabs(z1[i]) < 1e-25) z1[i] = 0;
        if (std::fabs(z2[i]) < 1e-25) z2[i] = 0;
        e[i] = 0;
      }
      s = 0;
      in = 0;
    }
  }
  for (int i = 0; i < kBands; i++)
    filt[i].z1 = z1[i], filt[i].z2 = z2[i], energy[i] = e[i];
  sq = s;
  inFrame = in;
}

}  // namespace palimbrosa::beat::detail
