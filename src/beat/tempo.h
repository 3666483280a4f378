// The tempo of the onset envelope: autocorrelation over the lags of 70..180 BPM, each lag scored
// with its double and a preference for 120 BPM, refined by its multiples; and the follower that
// decides what the tracker believes (the held period, its octave, the beat phase). Periods and
// times are in frames; the owner (the tracker) serialises every call.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace palimbrosa::beat::detail {

// d folded into [-p/2, p/2).
double Wrap(double d, double p);
// |a - b| within 4 % of b.
inline bool Near(double a, double b) {
  return (a > b ? a - b : b - a) <= 0.04 * b;
}
double Parabola(double a, double b, double c);
double Confidence(double clarity);

struct TempoState {
  TempoState(int ringLen, double fps);

  // The tracking fields (have .. lost) back to nothing held.
  void Clear();
  double PriorAt(double lag) const;

  // The window's correlation: false when it holds no energy. x holds count values, counted says
  // which frames take part.
  bool Autocorrelate(int count, int n);
  double LagCorr(int lag) const;
  double AcAt(int index) const;  // precomputed where it can, else afresh
  double AcInterp(double t) const;
  double Score(int lag) const;
  double ScoreAt(double t) const;
  std::pair<double, double> BestLag() const;  // (refined lag, score)
  double Refine(double lag) const;
  double Clarity(double lag) const;

  void Follow(double lag, double s, double c);
  void Phase(double now);

  double fps;
  int analyseEvery;
  int firstFrames;
  int lagMin;
  int lagMax;
  std::vector<double> prior;
  std::vector<double> x;
  std::vector<double> counted;
  std::vector<double> ac;
  std::vector<double> comb;
  double power = 0;
  bool masked = false;
  int count = 0;  // frames in the current analysis window

  bool have = false;
  double period = 0;
  double pending = 0;
  int pendingN = 0;
  double chal = 0;
  int chalN = 0;
  int octN = 0;
  double conf = 0;
  bool ok = false;
  bool phaseSet = false;
  double beatAt = 0;
  double jumpAt = 0;
  int jumpN = 0;
  int steady = 0;
  int lost = 0;
};

}  // namespace palimbrosa::beat::detail
