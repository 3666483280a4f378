/*
 * Turns each frame into a Hann-windowed spectrum, keeps recent spectra in rings, and searches them
 * for one tone that may be a howl. Analyze fills the newest ring slot first, because the searches
 * read back from it. A candidate is either a loud tone holding much of the frame's power or a
 * narrow line that grows steadily; maybeStart hands it to startTest, and while a test runs
 * followTest gets the frames instead. The level and shape functions at the end average the last m
 * frames, for a tone and for the sound around it.
 */
#include "voice/guard.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "jrt/numbers.h"
#include "jrt/voicemath.h"

namespace palimbrosa::voice {

namespace {
// Power of one bin relative to a full-scale sine at a bin centre of the Hann-windowed frame.
const double kPowerScale = std::ldexp(1.0, -44);
// Added to powers before a logarithm, so an empty bin reads -150 dB instead of minus infinity.
constexpr double kTiny = 1e-15;
// A loud tone that went unheard for longer than this is a new one.
constexpr int64_t kLoudGapMs = 150;
// The shape of the rest of the sound starts at 312.5 Hz at 16 kHz.
constexpr double kShapeLoHz = 312.5;
// The duck moves 3 dB a frame.
const double kDuckStep = std::pow(10.0, 0.15);

int clampInt(int v, int lo, int hi) {
  return std::max(lo, std::min(hi, v));
}
}  // namespace

namespace detail {
// Lays a parabola through the dB values of bin k and its two neighbours and takes its top as the
// frequency. Values -20, -10, -14 give a = -14 and an offset of 0.214 bin upward. A straight line
// has no top and keeps the bin centre; the clamp keeps the answer inside bin k.
double interp(const double* y, int k, int rate) {
  double a = y[k - 1] - 2 * y[k] + y[k + 1];
  double offset = a == 0 ? 0 : (y[k - 1] - y[k + 1]) * 0.5 / a;
  offset = std::clamp(offset, -0.5, 0.5);
  return (k + offset) * rate / FeedbackGuard::kFftSize;
}
}  // namespace detail

// Endings with a zero count are left out, so counts of 2 and 1 begin with "tests 3:" and list two
// names.
std::string GuardCounts::EndingsLine() const {
  int sum = 0;
  for (int n : Endings)
    sum += n;
  if (sum == 0) return "";
  // Built by appending: GCC 12 warns of an overlapping copy, wrongly, on the + of these pieces.
  std::string out = "tests ";
  out += std::to_string(sum);
  out += ':';
  bool first = true;
  for (int i = 0; i < kGuardEndings; ++i) {
    if (Endings[i] == 0) continue;
    out += first ? " " : ", ";
    out += kGuardEndingNames[i];
    out += ' ';
    out += std::to_string(Endings[i]);
    first = false;
  }
  return out;
}

// A laptop weighs as much as 3.2 phones. Up to a weight of 4 the ceiling is 0 dB; 8 phones give
// about -3 dB, and 5 laptops weigh 16, whose -6.02 dB is held at -6.
double StartCeilingDb(int phones, int laptops) {
  double x = std::max(0, phones) + 3.2 * std::max(0, laptops);
  if (x <= 4) return 0;
  return std::max(-6.0, -10 * jrt::jlog10(x / 4));
}

std::string StartCeilingNote(int phones, int laptops, double db) {
  std::string out = "🎤 the voice starts at " + jrt::jfmt(1, true, db) +
                    " dB: " + std::to_string(phones) + " phone(s) and " + std::to_string(laptops) +
                    " laptop(s) play it";
  if (db < 0) out += " (more speakers in the loop: lower, so the room does not ring)";
  return out;
}

FeedbackGuard::FeedbackGuard(int rate, NotchBank& bank, Level& level)
    : rate(rate),
      bank(bank),
      level(level),
      fft(NewFft(kFftSize)),
      win(kFftSize),
      hann(kFftSize),
      re(kFftSize),
      im(kFftSize),
      pw(kBins),
      hist(kHistory * kBins),
      fHist(kHistory * kBins),
      histTotal(kHistory),
      histSent(kHistory),
      loudBin(kHistory, -1),
      gainRing(kGainFrames),
      track(kBins),
      trackPrev(kBins),
      sourceUntil(kBins),
      shape0(kBins),
      shapeNow(kBins) {
  for (int i = 0; i < kFftSize; ++i)
    hann[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (kFftSize - 1));
  kLo = static_cast<int>(jrt::RoundD(700.0 * kFftSize / rate));
  // The bound of kBins - 10 matters at low sample rates, where 7000 Hz may lie past the last bin:
  // searches read bins above k, such as pw[k + 2], without a check.
  kHi = std::min(kBins - 10, static_cast<int>(jrt::RoundD(7000.0 * kFftSize / rate)));
  shapeLo = static_cast<int>(jrt::RoundD(kShapeLoHz * kFftSize / rate));
}

void FeedbackGuard::Analyze(const int16_t* samples, int n, bool voiced, int64_t now, double gain,
                            double floorRms) {
  // 1. The window takes the newest samples at its end.
  if (n >= kFftSize) {
    for (int i = 0; i < kFftSize; ++i)
      win[i] = samples[n - kFftSize + i];
  } else if (n > 0) {
    // The older samples move to the front by n places before the new ones fill the end; a forward
    // copy is right because the destination starts before the source.
    std::copy(win.begin() + n, win.end(), win.begin());
    for (int i = 0; i < n; ++i)
      win[kFftSize - n + i] = samples[i];
  }
  // 2.
  head = (head + 1) % kHistory;
  // Counts the rows written so far; the candidate searches compare it with their window before
  // looking back.
  filled = std::min(filled + 1, kHistory);
  // 3. The spectrum.
  for (int i = 0; i < kFftSize; ++i) {
    re[i] = hann[i] * win[i];
    im[i] = 0;
  }
  fft.transform(re.data(), im.data(), false);
  double* db = histRow(0);
  double* lines = &fHist[head * kBins];
  double total = 0;
  for (int k = 0; k < kBins; ++k) {
    pw[k] = (re[k] * re[k] + im[k] * im[k]) * kPowerScale;
    db[k] = 10 * jrt::jlog10(kTiny + pw[k]);
    // The slot still holds line frequencies from a full ring ago. findLines writes only where it
    // finds a line, and holdsFrequency reads 0 as no line.
    lines[k] = 0;
    if (k >= 1) total += pw[k];
  }
  histTotal[head] = total;
  histSent[head] = voiced;
  // 4. The gain history, the gain and the floor in dB.
  gainHead = (gainHead + 1) % kGainFrames;
  gainFilled = std::min(gainFilled + 1, kGainFrames);
  gainRing[gainHead] = gain;
  double gainDb = 20 * jrt::jlog10(std::max(1e-6, gain));
  // The 3.01 dB turns an RMS into the spectrum's scale, where a full-scale sine is 0 dB: an RMS of
  // 327.68 gives -40 + 3.01 = -36.99 dB before the margin.
  double floorDb = 20 * jrt::jlog10(std::max(1.0, floorRms) / 32768) + 3.01 + T.FloorMarginDb;
  // 5..8.
  findLoudBin(total);
  // Needs the loudBin entry that findLoudBin has just written for this frame.
  followLoudTone(now);
  findLines();
  stepDuck();
  // 9.
  if (testing) {
    followTest(voiced, now);
    return;
  }
  // 10.
  maybeStart(voiced, now, gainDb, floorDb);
}

// Compares sums of five bins, since the window spreads one tone over several, and accepts the best
// only if it holds the LoudShare part of the frame's power.
void FeedbackGuard::findLoudBin(double total) {
  int best = -1;
  double bestSum = 0;
  for (int k = kLo; k <= kHi; ++k) {
    double sum = pw[k - 2] + pw[k - 1] + pw[k] + pw[k + 1] + pw[k + 2];
    if (best < 0 || sum > bestSum) {
      best = k;
      bestSum = sum;
    }
  }
  loudBin[head] = -1;
  if (best < 0 || !(total > 0) || bestSum < T.LoudShare * total) return;
  int peak = best;
  // The middle of the best five need not be the strongest bin, so the answer moves to the one that
  // is.
  for (int k : {best - 2, best - 1, best + 1, best + 2})
    if (pw[k] > pw[peak]) peak = k;
  loudBin[head] = peak;
}

void FeedbackGuard::followLoudTone(int64_t now) {
  int bin = loudBin[head];
  if (bin < 0) return;
  double f = double(bin) * rate / kFftSize;
  double halfBin = 0.5 * rate / kFftSize;
  // loudSinceHz stays at the frequency where the tone began, so a slow drift past the tolerance
  // also starts a new tone. Frames without a loud bin return earlier and change nothing, which
  // lets a tone outlast short gaps.
  if (loudSince < 0 || std::abs(f - loudSinceHz) > halfBin + T.LoudFreqHz ||
      now - loudLastAt > kLoudGapMs) {
    loudSince = now;
    loudSinceHz = f;
  }
  loudLastAt = now;
}

void FeedbackGuard::findLines() {
  // Last frame's counts move to trackPrev and the new ones start at 0, so a line missing for one
  // frame loses its age.
  std::swap(track, trackPrev);
  std::fill(track.begin(), track.end(), 0);
  const double* db = histRow(0);
  double* lines = &fHist[head * kBins];
  for (int k = kLo; k <= kHi; ++k) {
    if (pw[k] < pw[k - 1] || pw[k] < pw[k + 1] || db[k] < T.LineMinDb) continue;
    double sum = 0;
    int count = 0;
    // The surroundings are the bins 4 to 8 away on both sides; nearer ones are skipped because the
    // peak's own power spills into them.
    for (int j = 4; j <= 8; ++j) {
      if (k - j > 0) {
        sum += pw[k - j];
        ++count;
      }
      if (k + j < kBins) {
        sum += pw[k + j];
        ++count;
      }
    }
    double mean = count > 0 ? sum / count : 0;
    if (10 * jrt::jlog10((pw[k] + kTiny) / (mean + kTiny)) < T.PnprDb) continue;
    // A line may wander one bin a frame and keep its age: peaks at bins 100, 101, 100 count 1, 2,
    // 3.
    track[k] = 1 + std::max({trackPrev[k - 1], trackPrev[k], trackPrev[k + 1]});
    lines[k] = detail::interp(db, k, rate);
  }
}

void FeedbackGuard::stepDuck() {
  // Exact equality works because both branches below set duck to the target itself on arrival.
  if (duck == duckTarget) return;
  if (duck > duckTarget) {
    duck /= kDuckStep;
    // Within rounding of the target counts as there: two 3 dB steps make the 6 dB duck.
    if (duck <= duckTarget * (1 + 1e-9)) duck = duckTarget;
  } else {
    duck *= kDuckStep;
    if (duck >= duckTarget * (1 - 1e-9)) duck = duckTarget;
  }
}

void FeedbackGuard::maybeStart(bool voiced, int64_t now, double gainDb, double floorDb) {
  if (firstAt < 0) firstAt = now;
  if (!voiced || now - lastTestAt < 100 || now - firstAt < T.WarmupMs) return;
  // The loud tone is asked for first; a growing line is considered only when there is none.
  int loud = loudCandidate(now, gainDb, floorDb);
  if (loud >= 0) {
    startTest(loud, true, now);
    return;
  }
  int grow = growCandidate(now, floorDb);
  if (grow >= 0) startTest(grow, false, now);
}

int FeedbackGuard::loudCandidate(int64_t now, double gainDb, double floorDb) const {
  int cbin = loudBin[head];
  if (cbin < 0) return -1;
  const double* db = histRow(0);
  double hz = detail::interp(db, cbin, rate);
  double binHz = double(rate) / kFftSize;
  if (keptCutNear(hz, 2)) return -1;
  // The loudness limit applies to the level with the gain added, the floor to the measured level
  // alone.
  if (db[cbin] + gainDb < T.LoudDb || db[cbin] < floorDb || now < sourceUntil[cbin]) return -1;
  int w = clampInt(T.LoudWindowMs / 10, 1, 62);
  if (filled < w) return -1;
  int same = 0;
  for (int back = 0; back < w; ++back) {
    int s = slot(back);
    if (!histSent[s]) return -1;
    if (loudBin[s] >= 0 &&
        std::abs(double(loudBin[s]) * rate / kFftSize - hz) <= 0.5 * binHz + T.LoudFreqHz)
      ++same;
  }
  // One unvoiced frame has already rejected the window, but a few frames may miss the tone: a duty
  // of 0.8 over 20 frames would ask for 16.
  if (same < T.LoudDuty * w) return -1;
  bool old = loudSince >= 0 && now - loudSince >= T.OldLoudMs;
  if (old) return cbin;
  // A young loud tone must have swelled out of the sound as feedback does, and stand alone as a
  // howl does: a sung vowel has harmonics.
  if (!emerged(cbin) || !harmonicFree(cbin)) return -1;
  return cbin;
}

// Smooths the level around the bin with a trailing mean of five frames, oldest first. The newest
// mean must stand EmergeDb over the lowest, and no rise over ten frames may exceed StepDb, so a
// tone that starts abruptly is turned down.
bool FeedbackGuard::emerged(int bin) const {
  if (filled < 20) return false;
  int lo = std::max(0, bin - 3);
  int hi = std::min(kBins - 1, bin + 3);
  for (int i = 0; i < filled; ++i) {
    const double* row = histRow(filled - 1 - i);
    double v = row[lo];
    for (int k = lo + 1; k <= hi; ++k)
      v = std::max(v, row[k]);
    scratchLevel[i] = v;
    double sum = 0;
    int from = std::max(0, i - 4);
    for (int j = from; j <= i; ++j)
      sum += scratchLevel[j];
    scratchMean[i] = sum / (i - from + 1);
  }
  double lowest = scratchMean[4];
  for (int i = 5; i < filled; ++i)
    lowest = std::min(lowest, scratchMean[i]);
  if (scratchMean[filled - 1] < lowest + T.EmergeDb) return false;
  // Starts at 14 because index 4 is the first mean with five full frames behind it.
  for (int i = 14; i < filled; ++i)
    if (scratchMean[i] > scratchMean[i - 10] + T.StepDb) return false;
  return true;
}

// Compares the tone with its double and half frequency, bins 200 and 50 for bin 100; each must lie
// LoudPhprDb below it. A neighbour outside the usable spectrum is not asked about.
bool FeedbackGuard::harmonicFree(int bin) const {
  auto standsOver = [&](int around) {
    double other = std::max({pw[around - 1], pw[around], pw[around + 1]});
    return 10 * jrt::jlog10((pw[bin] + kTiny) / (other + kTiny)) >= T.LoudPhprDb;
  };
  if (2 * bin + 2 < kBins && !standsOver(2 * bin)) return false;
  if (bin / 2 > 1 && !standsOver(bin / 2)) return false;
  return true;
}

int FeedbackGuard::growCandidate(int64_t now, double floorDb) const {
  int w = clampInt(T.GrowWindowMs / 10, 2, 62);
  if (filled <= w + 1) return -1;
  for (int back = 0; back < w; ++back)
    if (!histSent[slot(back)]) return -1;
  // The line must have lasted through the growth window and for EstablishMs before it.
  int need = w + std::max(1, T.EstablishMs / 10);
  const double* db = histRow(0);
  const double* lines = fRow(0);
  int best = -1;
  for (int k = kLo; k <= kHi; ++k) {
    if (track[k] < need || db[k] < floorDb || now < sourceUntil[k]) continue;
    if (keptCutNear(lines[k], 1.5)) continue;
    // Skips quieter lines before the costlier window tests; the loudest line that passes them
    // wins.
    if (best >= 0 && db[k] <= db[best]) continue;
    if (!holdsFrequency(k, w) || !growsSteadily(k, w)) continue;
    best = k;
  }
  return best;
}

bool FeedbackGuard::holdsFrequency(int bin, int w) const {
  double lo = std::numeric_limits<double>::infinity();
  double hi = 0;
  for (int back = 0; back < w; ++back) {
    const double* f = fRow(back);
    double v = std::max({f[bin - 1], f[bin], f[bin + 1]});
    if (!(v > 0)) return false;  // a frame without the line
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return hi - lo <= T.FreqHoldHz;
}

// The fitted rise over the window must reach GrowDb and the scatter around the line stay within
// FitDb.
bool FeedbackGuard::growsSteadily(int bin, int w) const {
  // y_0 (oldest) .. y_w (newest), fitted by a straight line.
  auto y = [&](int i) {
    const double* row = histRow(w - i);
    return std::max({row[bin - 1], row[bin], row[bin + 1]});
  };
  int n = w + 1;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int i = 0; i < n; ++i) {
    double v = y(i);
    sx += i;
    sy += v;
    sxx += double(i) * i;
    sxy += i * v;
  }
  double den = n * sxx - sx * sx;
  double slope = den == 0 ? 0 : (n * sxy - sx * sy) / den;
  double icept = (sy - slope * sx) / n;
  if (slope * w < T.GrowDb) return false;
  double res = 0;
  for (int i = 0; i < n; ++i) {
    double r = y(i) - (icept + slope * i);
    res += r * r;
  }
  if (std::sqrt(res / n) > T.FitDb) return false;
  double y0 = y(0), yw = y(w), ymid = y(w / 2);
  double h = (yw - y0) / 3;
  // Each half must bring at least a third of the rise: of 9 dB, 3 dB or more in each, so one jump
  // does not pass as growth.
  return ymid - y0 >= h && yw - ymid >= h;
}

bool FeedbackGuard::keptCutNear(double hz, double bins) const {
  return bank.KeptWithin(hz, bins * rate / kFftSize);
}

// Averages dB values, not powers. m must be at least 1, and b needs a neighbour on both sides.
double FeedbackGuard::lineLevel(int b, int m) const {
  double sum = 0;
  for (int back = 0; back < m; ++back) {
    const double* row = histRow(back);
    sum += std::max({row[b - 1], row[b], row[b + 1]});
  }
  return sum / m;
}

double FeedbackGuard::regionLevel(int b, int m) const {
  int lo = std::max(0, b - 3);
  int hi = std::min(kBins - 1, b + 3);
  double sum = 0;
  for (int back = 0; back < m; ++back) {
    const double* row = histRow(back);
    double v = row[lo];
    for (int k = lo + 1; k <= hi; ++k)
      v = std::max(v, row[k]);
    sum += v;
  }
  return sum / m;
}

double FeedbackGuard::restLevel(int b, int m) const {
  int lo = std::max(0, b - 8);
  int hi = std::min(kBins - 1, b + 8);
  double sum = 0;
  for (int back = 0; back < m; ++back) {
    const double* row = histRow(back);
    double near = 0;
    for (int k = lo; k <= hi; ++k)
      near += std::pow(10.0, row[k] / 10);
    // The nearby power is rebuilt from dB values with kTiny in them, so the difference can fall to
    // zero or below; the lower bound keeps the logarithm finite.
    sum += 10 * jrt::jlog10(std::max(kTiny, histTotal[slot(back)] - near));
  }
  return sum / m;
}

// NaN marks the bins outside the shape, among them the 8 on either side of the tone, so the tone's
// own change does not count in shapeFlux.
void FeedbackGuard::restShape(int b, int m, std::vector<double>& shape) const {
  const double empty = std::numeric_limits<double>::quiet_NaN();
  std::fill(shape.begin(), shape.end(), empty);
  for (int k = shapeLo; k <= kHi; ++k) {
    double sum = 0;
    for (int back = 0; back < m; ++back)
      sum += histRow(back)[k];
    shape[k] = sum / m;
  }
  for (int k = std::max(0, b - 8); k <= std::min(kBins - 1, b + 8); ++k)
    shape[k] = empty;
}

// The mean dB change per bin between two shapes. Only s0 is tested for NaN, so both must be taken
// around the same b.
double FeedbackGuard::shapeFlux(const std::vector<double>& s0,
                                const std::vector<double>& s1) const {
  double top = -std::numeric_limits<double>::infinity();
  for (int j = shapeLo; j <= kHi; ++j)
    if (!std::isnan(s0[j])) top = std::max(top, std::max(s0[j], s1[j]));
  // Levels over 40 dB below the top count as the bottom. With a top of -20, -70 against -50 counts
  // 10 dB, while -70 against -65 is skipped.
  double bottom = top - 40;
  double sum = 0;
  int count = 0;
  for (int j = shapeLo; j <= kHi; ++j) {
    if (std::isnan(s0[j])) continue;
    double a = std::max(bottom, s0[j]);
    double b = std::max(bottom, s1[j]);
    if (a == bottom && b == bottom) continue;
    sum += std::abs(a - b);
    ++count;
  }
  return count == 0 ? 0 : sum / count;
}

}  // namespace palimbrosa::voice
