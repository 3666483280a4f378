// The voice's rate converter: when its outputs come, how many, and that a tone passes with its
// frequency and level; a rate below 1 stops the program.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "voice/resampler.h"

namespace palimbrosa::voice {
namespace resampler_test {

// How many outputs a fresh converter has made after each of n single inputs, fed one at a time.
std::vector<int> madeAfterEach(int inRate, int outRate, int n) {
  Resampler r(inRate, outRate);
  std::vector<int> made;
  int total = 0;
  std::vector<int16_t> out(8);
  for (int i = 0; i < n; ++i) {
    int16_t x = 1000;
    total += r.Process({&x, 1}, out, 0);
    made.push_back(total);
  }
  return made;
}

// The index of the input (1-based) after which output number k (1-based) came.
int inputOfOutput(const std::vector<int>& made, int k) {
  for (size_t i = 0; i < made.size(); ++i)
    if (made[i] >= k) return int(i) + 1;
  return -1;
}

// A second of a 440 Hz sine of amplitude 10000 at inRate, converted to outRate.
std::vector<int16_t> toneThrough(int inRate, int outRate) {
  std::vector<int16_t> in(static_cast<size_t>(inRate));
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = int16_t(std::lround(10000 * std::sin(2 * std::numbers::pi * 440 * double(i) / inRate)));
  Resampler r(inRate, outRate);
  std::vector<int16_t> out(size_t(outRate) + 64);
  out.resize(size_t(r.Process(in, out, 0)));
  return out;
}

// The frequency of a tone from its rising zero crossings, placed between samples, after the first
// 100 ms.
double frequencyOf(const std::vector<int16_t>& y, int rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = size_t(rate / 10); i + 1 < y.size(); ++i) {
    if (y[i] < 0 && y[i + 1] >= 0) {
      double at = double(i) + double(-y[i]) / (y[i + 1] - y[i]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  return (crossings - 1) * rate / (last - first);
}

// The tone's level against the input's (amplitude 10000), dB, after the first 100 ms.
double levelDbOf(const std::vector<int16_t>& y, int rate) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = size_t(rate / 10); i < y.size(); ++i, ++n)
    sum += double(y[i]) * y[i];
  return 20 * std::log10(std::sqrt(sum / double(n)) / (10000 / std::sqrt(2.0)));
}

// Outputs made for 48 inputs at 48 kHz into room for 2, and how many of the room were written.
double madeBeyondRoom() {
  Resampler r(48000, 16000);
  std::vector<int16_t> in(48, 1000), out(2, -7);
  int made = r.Process(in, out, 0);
  return made * 10 + (out[0] != -7) + (out[1] != -7);
}

// The input after which the first output comes once more, after 20 inputs and a reset.
double firstAfterReset() {
  Resampler r(48000, 16000);
  std::vector<int16_t> in(20, 1000), out(16);
  r.Process(in, out, 0);
  r.Reset();
  for (int i = 1; i <= 20; ++i) {
    int16_t x = 1000;
    if (r.Process({&x, 1}, out, 0) > 0) return i;
  }
  return -1;
}

// The level of a steady DC input after the filter has filled: the kernel has unit gain.
double steadyDc() {
  Resampler r(44100, 16000);
  std::vector<int16_t> in(441, 12345), out(200);
  int made = r.Process(in, out, 0);
  return out[size_t(made - 1)];
}

TEST(Resampler, Table) {
  const std::vector<int> down = madeAfterEach(48000, 16000, 60);
  const std::vector<int> up = madeAfterEach(16000, 48000, 1015);
  struct Row {
    const char* what;
    std::function<double()> got;
    double want;
    double tolerance;
  };
  const Row rows[] = {
      {"48000 -> 16000: nothing after 14 inputs", [&] { return down[13]; }, 0, 0},
      {"... the first output after the 15th", [&] { return inputOfOutput(down, 1); }, 15, 0},
      {"... the second after the 18th", [&] { return inputOfOutput(down, 2); }, 18, 0},
      {"... the fifteenth after the 57th: one per three", [&] { return inputOfOutput(down, 15); },
       57, 0},
      {"16000 -> 48000: three outputs per input after the first 15",
       [&] { return (up.back() - up[14]) / 1000.0; }, 3, 0.002},
      {"48000 -> 16000: a 440 Hz tone keeps its frequency",
       [] { return frequencyOf(toneThrough(48000, 16000), 16000); }, 440, 0.5},
      {"... and its level, dB", [] { return levelDbOf(toneThrough(48000, 16000), 16000); }, 0, 0.1},
      {"16000 -> 48000: frequency", [] { return frequencyOf(toneThrough(16000, 48000), 48000); },
       440, 0.5},
      {"... level, dB", [] { return levelDbOf(toneThrough(16000, 48000), 48000); }, 0, 0.1},
      {"44100 -> 16000: frequency", [] { return frequencyOf(toneThrough(44100, 16000), 16000); },
       440, 0.5},
      {"... level, dB", [] { return levelDbOf(toneThrough(44100, 16000), 16000); }, 0, 0.1},
      {"a steady input passes at its own level", steadyDc, 12345, 0},
      {"outputs beyond the room are counted, not written (12 made, 2 written)", madeBeyondRoom, 122,
       0},
      {"after Reset the first output comes after the 15th input again", firstAfterReset, 15, 0},
  };
  for (const Row& row : rows)
    EXPECT_NEAR(row.got(), row.want, row.tolerance) << row.what;
}

TEST(ResamplerDeathTest, RatesBelowOneStopTheProgram) {
  EXPECT_DEATH(NewResampler(0, 16000), "voice: resampler rates must be positive");
  EXPECT_DEATH(NewResampler(16000, -1), "voice: resampler rates must be positive");
}

}  // namespace resampler_test
}  // namespace palimbrosa::voice
