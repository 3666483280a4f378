// The guard's spectrum against numpy's FFT of the same Hann-windowed frames (a fixture made by
// fixtures/make_fft.py), the transform's round trip, and the sizes it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "voice/fft.h"
#include "voice/guard.h"

namespace palimbrosa::voice {
namespace fft_test {

// Checks the spectrum code in two ways. Recorded samples go through the guard frame by frame, and
// its power, decibel and interpolated peak values are compared with those read from a text
// fixture. The transform alone is then run forward and back on made-up complex input. Frame
// numbers start at 1 and key the expected values, which cover only some of the frames.
struct Spectra {
  std::vector<int16_t> samples;
  std::map<int, std::vector<double>> power, db;
  std::map<int, std::vector<std::pair<int, double>>> peaks;  // bin, Hz
};

Spectra readFixture() {
  Spectra out;
  std::ifstream f(std::string(TEST_SOURCE_DIR) + "/fixtures/fft_spectra.txt");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string word, kind;
    int frame = 0;
    in >> word;
    // A samples line has no frame number or kind; on other lines the first word is read and
    // dropped.
    if (word == "samples") {
      int v;
      while (in >> v)
        out.samples.push_back(static_cast<int16_t>(v));
      continue;
    }
    in >> frame >> kind;
    if (kind == "interp") {
      int k;
      double hz;
      while (in >> k >> hz)
        out.peaks[frame].push_back({k, hz});
      continue;
    }
    double v;
    auto& into = kind == "power" ? out.power[frame] : out.db[frame];
    while (in >> v)
      into.push_back(v);
  }
  return out;
}

void expectNear(double got, double want, const std::string& what) {
  // Relative above magnitude 1, absolute below: a want of 5000 allows 5e-6, a want of 0.2 allows
  // 1e-9.
  EXPECT_LE(std::abs(got - want), 1e-9 * std::max(1.0, std::abs(want)))
      << what << ": " << got << " against numpy's " << want;
}

TEST(GuardSpectrum, MatchesNumpyOnHannWindowedFrames) {
  const Spectra want = readFixture();
  // A fixture that can't be opened reads as empty and stops here, before frame 8 takes samples
  // 1120 to 1279.
  ASSERT_EQ(want.samples.size(), 8u * 160);
  ASSERT_EQ(want.power.size(), 3u);
  NotchBank bank;
  Level level;
  FeedbackGuard guard(16000, bank, level);
  for (int frame = 1; frame <= 8; ++frame) {
    guard.Analyze(&want.samples[(frame - 1) * 160], 160, false, frame * 10, 1, 0);
    // Frames without expected values are still analyzed, so the guard hears the samples without
    // gaps.
    if (!want.power.count(frame)) continue;
    const std::vector<double>& power = want.power.at(frame);
    const std::vector<double>& db = want.db.at(frame);
    ASSERT_EQ(power.size(), 257u);
    for (int k = 0; k < 257; ++k) {
      const std::string at = "frame " + std::to_string(frame) + " bin " + std::to_string(k);
      expectNear(guard.Power()[k], power[k], "power, " + at);
      expectNear(guard.SpectrumDb()[k], db[k], "dB, " + at);
    }
    ASSERT_GT(want.peaks.at(frame).size(), 10u);
    for (auto [k, hz] : want.peaks.at(frame))
      expectNear(detail::interp(guard.SpectrumDb(), k, 16000), hz,
                 "interp, frame " + std::to_string(frame) + " bin " + std::to_string(k));
  }
}

TEST(Fft, InverseOfForwardGivesNTimesTheInput) {
  for (int n : {2, 8, 512}) {
    Fft fft = NewFft(n);
    std::vector<double> re(n), im(n), re0(n), im0(n);
    for (int i = 0; i < n; ++i) {
      // The transform overwrites its arrays, so re0 and im0 keep the input for comparison.
      re0[i] = re[i] = std::sin(i * 1.7) * 100 + i;
      im0[i] = im[i] = std::cos(i * 0.3) * 7;
    }
    fft.transform(re.data(), im.data(), false);
    // Bin 0 of the forward transform is the plain sum.
    double sum = 0;
    for (double v : re0)
      sum += v;
    EXPECT_NEAR(re[0], sum, 1e-9 * n * 100) << n;
    fft.transform(re.data(), im.data(), true);
    for (int i = 0; i < n; ++i) {
      // The inverse doesn't divide by n: at n = 8, im0[0] = 7 comes back as 56.
      EXPECT_NEAR(re[i], n * re0[i], 1e-9 * n * 100) << n << " at " << i;
      EXPECT_NEAR(im[i], n * im0[i], 1e-9 * n * 100) << n << " at " << i;
    }
  }
}

TEST(FftDeathTest, RefusesSizesThatAreNotPowersOfTwo) {
  // 1 is refused although it is two to the power 0.
  for (int n : {0, 1, 3, 384, -512})
    EXPECT_DEATH(NewFft(n), "voice: fft size must be a power of two") << n;
}

}  // namespace fft_test
}  // namespace palimbrosa::voice
