/*
 * Turns a window of onset values into a held beat period and a beat time. Autocorrelate fills the
 * correlation table that scoring, refinement and clarity read, so it has to succeed for the window
 * before they mean anything. BestLag's lag and score, with a clarity, then go into Follow, which
 * changes the held period only after repeated agreement. Phase comes last, since it divides by
 * that period, and clearing phaseSet is how Follow makes it place the beat anew.
 */
#include "beat/tempo.h"

#include <algorithm>
#include <cmath>

namespace palimbrosa::beat::detail {

// fmod keeps the sign of its dividend, hence the added p for negative results. Wrap(7, 10) takes
// fmod(12, 10) = 2 and gives -3.
double Wrap(double d, double p) {
  double r = std::fmod(d + p / 2, p);
  if (r < 0) r += p;
  return r - p / 2;
}

// Offset of the vertex through three neighbouring values, b in the middle. For 1, 3, 2 the
// curvature d is -3 and the result 1/6, towards the larger neighbour. Without a downward curve
// there is no peak, so the offset is 0.
double Parabola(double a, double b, double c) {
  const double d = a - 2 * b + c;
  if (d >= 0) return 0;
  return std::clamp(0.5 * (a - c) / d, -0.5, 0.5);
}

// Linear between 0.13 and 0.45: a clarity of 0.29 gives 0.5.
double Confidence(double clarity) {
  return std::clamp((clarity - 0.13) / 0.32, 0.0, 1.0);
}

TempoState::TempoState(int ringLen, double fps_) : fps(fps_) {
  // At 50 fps this gives 13 frames between analyses, 150 first frames and lags 16 to 43.
  analyseEvery = std::max(1, static_cast<int>(std::round(fps * 250 / 1000)));
  firstFrames = static_cast<int>(std::round(3 * fps));
  lagMin = static_cast<int>(std::floor(60 * fps / 180));
  lagMax = static_cast<int>(std::ceil(60 * fps / 70));
  prior.assign(lagMax + 2, 0);
  for (int i = 1; i < lagMax + 2; i++)
    prior[i] = PriorAt(i);
  x.assign(ringLen, 0);
  counted.assign(ringLen, 0);
  // Score reads up to 2 * lagMax + 1; the one entry beyond lets ScoreAt interpolate there too.
  ac.assign(2 * lagMax + 3, 0);
  comb.assign(2 * lagMax + 4, 0);
}

void TempoState::Clear() {
  have = false;
  period = pending = chal = conf = beatAt = jumpAt = 0;
  pendingN = chalN = octN = jumpN = steady = lost = 0;
  ok = phaseSet = false;
}

// A bell curve over octaves: 1 at 120 BPM, about 0.61 at 60 or 240. The lag must be above 0.
double TempoState::PriorAt(double lag) const {
  const double l = std::log2(60 * fps / lag / 120);
  return std::exp(-0.5 * l * l);
}

bool TempoState::Autocorrelate(int count_, int n) {
  count = count_;
  double energy = 0;
  for (int i = 0; i < count; i++)
    energy += x[i] * x[i];
  // The threshold grows with n, the number of counted frames. On false, ac and power still hold
  // the previous window's values.
  if (n < 1 || energy <= 1e-12 * n) return false;
  power = energy / n;
  masked = n < count;
  std::fill(ac.begin(), ac.end(), 0.0);
  ac[0] = 1;
  // Starts one below lagMin because BestLag reads both neighbours of its peak. Lags the window
  // cannot hold stay 0.
  for (int lag = lagMin - 1; lag < static_cast<int>(ac.size()) && lag < count; lag++)
    ac[lag] = LagCorr(lag);
  return true;
}

double TempoState::LagCorr(int lag) const {
  if (lag <= 0 || lag >= count || power <= 0) return 0;
  const int m = count - lag;
  double sum = 0, norm = 0;
  for (int i = 0; i < m; i++)
    sum += x[i] * x[i + lag];
  if (!masked) {
    norm = m;
  } else {
    for (int i = 0; i < m; i++)
      norm += counted[i] * counted[i + lag];
  }
  // Too few counted pairs across long silences would make a false peak.
  if (norm < firstFrames / 4) return 0;
  return sum / norm / power;
}

double TempoState::AcAt(int index) const {
  if (index >= lagMin - 1 && index < static_cast<int>(ac.size())) return ac[index];
  return LagCorr(index);
}

double TempoState::AcInterp(double t) const {
  const double fl = std::floor(t);
  const double f = t - fl;
  const int i = static_cast<int>(fl);
  return AcAt(i) * (1 - f) + AcAt(i + 1) * f;
}

// The double of a rounded lag can be one frame off: a true 20.5 scored as 20 has its double at 41,
// which 2 * lag + 1 still reaches.
double TempoState::Score(int lag) const {
  const double twice = std::max({ac[2 * lag - 1], ac[2 * lag], ac[2 * lag + 1]});
  return (std::max(ac[lag], 0.0) + 0.5 * std::max(twice, 0.0)) * prior[lag];
}

// Score for a fractional lag, equal to it at whole lags in range. Reads outside the table count as
// 0 instead of being computed afresh, so the two stay comparable in Follow.
double TempoState::ScoreAt(double t) const {
  const auto strict = [&](int i) {
    if (i < lagMin - 1 || i + 1 >= static_cast<int>(ac.size())) return 0.0;
    return ac[i];
  };
  const auto read = [&](double p) {
    const double fl = std::floor(p);
    const double f = p - fl;
    const int i = static_cast<int>(fl);
    return strict(i) * (1 - f) + strict(i + 1) * f;
  };
  const double twice = std::max({read(2 * t - 1), read(2 * t), read(2 * t + 1)});
  return (std::max(read(t), 0.0) + 0.5 * std::max(twice, 0.0)) * PriorAt(t);
}

std::pair<double, double> TempoState::BestLag() const {
  int best = lagMin;
  double bestScore = Score(lagMin);
  for (int lag = lagMin + 1; lag <= lagMax; lag++) {
    const double s = Score(lag);
    // A tie keeps the shorter lag, the faster tempo.
    if (s > bestScore) best = lag, bestScore = s;
  }
  const double at = best + Parabola(ac[best - 1], ac[best], ac[best + 1]);
  return {Refine(at), bestScore};
}

// Averages the lag with the peaks near its multiples, where an error of one frame is divided by h:
// a peak at 82 for h = 4 says 20.5. Adding l * p to s and h * p to total weighs l / h by h * p, so
// distant strong peaks count most.
double TempoState::Refine(double lag) const {
  const double w = std::max(AcAt(static_cast<int>(std::round(lag))), 0.0);
  double s = w * lag, total = w;
  for (int h = 2; h <= 4; h++) {
    const int g = static_cast<int>(std::round(h * lag));
    // Multiples must lie in the first half of the window, where at least half the frames still
    // form pairs.
    if (count / 2 < g + 3) break;
    double v[5];
    for (int i = 0; i < 5; i++)
      v[i] = AcAt(g - 2 + i);
    // Only the middle three may win, so the parabola has a neighbour on both sides.
    int pi = 1;
    if (v[2] > v[pi]) pi = 2;
    if (v[3] > v[pi]) pi = 3;
    const double p = v[pi];
    if (p <= 0) continue;
    const double l = g + (pi - 2) + Parabola(v[pi - 1], v[pi], v[pi + 1]);
    if (std::fabs(l / h - lag) <= 0.5) s += l * p, total += h * p;
  }
  return total > 0 ? s / total : lag;
}

double TempoState::Clarity(double lag) const {
  double sum = 0;
  int terms = 0;
  for (int k = 1; k <= 4; k++) {
    // The first multiple is exempt, so terms is never 0.
    if (k >= 2 && count / 2 < static_cast<int>(std::floor(k * lag)) + 2) break;
    sum += AcInterp(k * lag);
    terms++;
  }
  return sum / terms;
}

void TempoState::Follow(double l, double s, double c) {
  if (!have) {
    if (c < 0.3) {
      pending = 0, pendingN = 0;
      return;
    }
    if (pendingN >= 1 && (Near(l, pending) || Near(l, 2 * pending) || Near(l, pending / 2))) {
      // Into the candidate's octave first, so 50, 100, 50 still agree.
      if (Near(pending, 2 * l))
        pending /= 2;
      else if (Near(pending, l / 2))
        pending *= 2;
      pendingN++;
      pending += (l - pending) / pendingN;
    } else {
      pending = l, pendingN = 1;
    }
    // Three agreeing lags in a row make a period. It ends up in the octave of the last one, and
    // the phase must be found again.
    if (pendingN == 3) {
      have = true;
      period = pending;
      pending = chal = 0;
      pendingN = chalN = octN = 0;
      phaseSet = false;
      jumpN = 0;
      conf = c;
    }
    return;
  }
  const double p = period;
  if (Near(l, p) || Near(l, 2 * p) || Near(l, p / 2)) {
    chal = 0, chalN = 0;
    // Folded into the held octave before the period moves a quarter of the way: with 40 held, both
    // 41 and 20.5 give 40.25.
    const double l2 = Near(l, 2 * p) ? l / 2 : Near(l, p / 2) ? 2 * l : l;
    period = p + 0.25 * (l2 - p);
    if (!Near(l, p) && c >= 0.3 && s >= 1.15 * ScoreAt(period)) {
      // The octave changes only after eight such detections in a row; one that is weak or in the
      // held octave starts the count again.
      if (++octN == 8) {
        if (Near(period, 2 * l))
          period /= 2;
        else if (Near(period, l / 2))
          period *= 2;
        octN = 0;
      }
    } else {
      octN = 0;
    }
    return;
  }
  octN = 0;
  // A challenger must beat the held period's own score by a tenth, three times running, to replace
  // it.
  if (c < 0.3 || s < 1.1 * ScoreAt(p)) {
    chal = 0, chalN = 0;
    return;
  }
  if (chalN > 0 && Near(l, chal)) {
    chalN++;
    chal += (l - chal) / chalN;
  } else {
    chal = l, chalN = 1;
  }
  if (chalN == 3) {
    period = chal;
    chal = 0, chalN = 0;
    phaseSet = false;
    jumpN = 0;
  }
}

void TempoState::Phase(double now) {
  const double p = period;
  const int n = count;
  // Whole beats that fit in the window, at most 8: 200 frames at a period of 50 hold 3.
  const int beats = static_cast<int>(std::min(std::floor((n - 1) / p), 8.0));
  if (beats < 1) return;
  const auto xt = [&](double t) {
    const double fl = std::floor(t);
    if (fl < 0 || fl >= n) return 0.0;
    const int i = static_cast<int>(fl);
    if (i == n - 1) return x[n - 1];
    const double f = t - fl;
    return x[i] * (1 - f) + x[i + 1] * f;
  };
  // Offsets g = 0, 0.5, 1, ... frames before the newest; recent beats weigh most.
  int entries = 0;
  int best = 0;
  // The size check bounds the table when the period is longer than it covers.
  for (double g = 0; g < p && entries < static_cast<int>(comb.size()); g += 0.5, entries++) {
    double sum = 0, w = 1;
    for (int j = 0; j < beats; j++, w *= 0.9)
      sum += w * xt((n - 1) - g - j * p);
    comb[entries] = sum;
    if (sum > comb[best]) best = entries;
  }
  double g = best * 0.5;
  const double cmax = comb[best];
  if (phaseSet && cmax > 0) {
    // A detection near the held grid that is nearly as strong keeps the dancers from flipping.
    const double q = now - (std::floor((now - beatAt) / p) * p + beatAt);
    int near = -1;
    for (int i = 0; i < entries; i++) {
      if (std::fabs(Wrap(i * 0.5 - q, p)) > 0.25 * p) continue;
      if (near < 0 || comb[i] > comb[near]) near = i;
    }
    if (near >= 0 && comb[near] >= 0.85 * cmax) g = near * 0.5;
  }
  const double t = now - g;
  if (!phaseSet) {
    beatAt = t;
    phaseSet = true;
    jumpN = steady = lost = 0;
    return;
  }
  // The grid beat nearest the detection. With beatAt 100, period 50 and t 207, e is 200 and err 7,
  // so beatAt becomes 202.45 below.
  const double e = std::round((t - beatAt) / p) * p + beatAt;
  const double err = t - e;
  // A strong half-beat pulse makes off-beat detections acceptable.
  const double u =
      AcAt(static_cast<int>(std::round(p / 2))) >= 0.5 * AcAt(static_cast<int>(std::round(p)))
          ? p / 2
          : p;
  if (std::fabs(Wrap(err, u)) <= 0.25 * u) {
    steady++;
    lost = 0;
  } else {
    steady = 0;
    lost++;
  }
  if (std::fabs(err) <= 0.25 * p) {
    beatAt = e + 0.35 * err;
    jumpN = 0;
    return;
  }
  // The grid moves to a distant phase only when three detections agree within an eighth of a
  // period; until then it runs on unchanged.
  if (jumpN > 0 && std::fabs(Wrap(t - jumpAt, p)) <= 0.125 * p)
    jumpN++;
  else
    jumpN = 1;
  jumpAt = t;
  if (jumpN < 3) {
    beatAt = e;
    return;
  }
  beatAt = t;
  jumpN = 0;
}

}  // namespace palimbrosa::beat::detail
