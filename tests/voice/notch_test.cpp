// The notch bank: its cuts against sox's peaking equaliser on the same input, the 6 dB steps in
// and out, and a bank with no cut leaving the voice exactly as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "voice/notch.h"

namespace palimbrosa::voice {
namespace notch_test {

constexpr int kRate = 16000;
constexpr int kFrame = 160;

// Seeded noise under a tone at hz: a second at 16 kHz, loud enough to use most of the 16 bits
// and quiet enough that no cut's ringing clips.
std::vector<int16_t> noiseAndTone(double hz, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-6000, 6000);
  std::vector<int16_t> out(kRate);
  for (int i = 0; i < kRate; ++i) {
    double tone = 5000 * std::sin(2 * std::numbers::pi * hz * i / kRate);
    out[i] = static_cast<int16_t>(std::lround(tone) + noise(rng));
  }
  return out;
}

// sox's output for the input through the effects, read back as 16-bit samples; empty when sox
// failed. -D: no dither, so sox only rounds.
std::vector<int16_t> sox(const std::vector<int16_t>& in, const std::string& effects) {
  const std::string path = ::testing::TempDir() + "notch-in-" + std::to_string(::getpid()) + ".raw";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(in.data()), in.size() * sizeof(int16_t));
  }
  const std::string raw = "-t raw -r 16000 -e signed-integer -b 16 -c 1";
  const std::string cmd = "sox -D " + raw + " " + path + " " + raw + " - " + effects;
  std::vector<int16_t> out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    int16_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, sizeof(int16_t), 4096, p)) > 0)
      out.insert(out.end(), buf, buf + n);
    if (::pclose(p) != 0) out.clear();
  }
  std::remove(path.c_str());
  return out;
}

// A bank's cuts reach their full depth in two voiced frames; frames of zeros take them there
// and leave their filters at rest, as sox's start.
void settle(NotchBank& bank) {
  int16_t zeros[kFrame] = {};
  bank.Apply(zeros, kFrame);
  bank.Apply(zeros, kFrame);
}

TEST(NotchBank, CutsAsSoxEqualizerWithinOneStep) {
  struct Case {
    std::vector<double> hz;
  };
  const Case cases[] = {{{150}}, {{1000}}, {{3137.5}}, {{7000}}, {{500, 2000}}, {{1000, 1040}}};
  uint32_t seed = 1;
  for (const Case& c : cases) {
    std::string effects;
    NotchBank bank;
    for (double hz : c.hz) {
      effects += " equalizer " + std::to_string(hz) + " 16q -12";
      ASSERT_GE(bank.Add(hz, -12, 16), 0);
    }
    const std::vector<int16_t> in = noiseAndTone(c.hz[0], seed++);
    const std::vector<int16_t> want = sox(in, effects);
    ASSERT_EQ(want.size(), in.size()) << "sox" << effects << " gave no output";
    settle(bank);
    std::vector<int16_t> got = in;
    for (size_t at = 0; at < got.size(); at += kFrame)
      bank.Apply(got.data() + at, kFrame);
    int worst = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      int d = std::abs(got[i] - want[i]);
      if (d > worst) worst = d, worstAt = i;
    }
    EXPECT_LE(worst, 1) << effects << ": sample " << worstAt << " is " << got[worstAt]
                        << ", sox gives " << want[worstAt];
    // The cut did cut: the tone under the noise lost power.
    double inPower = 0, outPower = 0;
    for (size_t i = 0; i < got.size(); ++i)
      inPower += double(in[i]) * in[i], outPower += double(got[i]) * got[i];
    EXPECT_LT(outPower, inPower) << effects;
  }
}

// The cut at 1 kHz in one call of half a second of a 1 kHz tone, measured over its second half,
// where the filter has settled, in dB.
double toneCutDb(NotchBank& bank) {
  std::vector<int16_t> tone(kRate / 2);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<int16_t>(std::lround(10000 * std::sin(2 * std::numbers::pi * i / 16)));
  std::vector<int16_t> out = tone;
  bank.Apply(out.data(), static_cast<int>(out.size()));
  double in = 0, cut = 0;
  for (size_t i = tone.size() / 2; i < tone.size(); ++i)
    in += double(tone[i]) * tone[i], cut += double(out[i]) * out[i];
  return 10 * std::log10(cut / in);
}

TEST(NotchBank, MovesSixDecibelsAVoicedFrame) {
  // Before each voiced frame: 'a' adds a cut at 1 kHz of depth arg, 'k' keeps it at arg, 'r'
  // releases it, '-' does nothing. Then the cut that frame makes, and whether the slot is used.
  struct Step {
    char op;
    double arg;
    double wantDb;
    bool wantUsed;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a -12 dB cut: 6 dB in its first frame, 12 from the next",
       {{'a', -12, -6, true}, {'-', 0, -12, true}, {'-', 0, -12, true}}},
      {"a released cut: 6 dB in the next frame, gone and freed in the one after",
       {{'a', -12, -6, true},
        {'-', 0, -12, true},
        {'r', 0, -6, true},
        {'-', 0, 0, false},
        {'-', 0, 0, false}}},
      {"released before it got deep", {{'a', -12, -6, true}, {'r', 0, 0, false}}},
      {"kept deeper", {{'a', -6, -6, true}, {'k', -18, -12, true}, {'-', 0, -18, true}}},
      {"kept shallower",
       {{'a', -12, -6, true}, {'-', 0, -12, true}, {'k', -3, -6, true}, {'-', 0, -3, true}}},
      {"a kept cut is not released",
       {{'a', -12, -6, true}, {'k', -12, -12, true}, {'-', 0, -12, true}}},
      {"a positive depth is no cut", {{'a', 6, 0, true}, {'-', 0, 0, true}}},
  };
  for (const Case& c : cases) {
    NotchBank bank;
    int slot = -1;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.op == 'a') slot = bank.Add(1000, s.arg, 16);
      if (s.op == 'k') bank.Keep(slot, s.arg);
      if (s.op == 'r') bank.Release(slot);
      EXPECT_NEAR(toneCutDb(bank), s.wantDb, 0.05) << c.name << ", frame " << i + 1;
      EXPECT_EQ(bank.IsUsed(slot), s.wantUsed) << c.name << ", frame " << i + 1;
    }
  }
}

TEST(NotchBank, AFrameWithNoUsedSlotPassesBitForBit) {
  std::vector<int16_t> in = noiseAndTone(440, 7);
  in[0] = -32768, in[1] = 32767, in[2] = -1, in[3] = 1;
  NotchBank fresh;
  // A cut released until its slot is freed: the freeing frame is already untouched.
  NotchBank freed;
  int slot = freed.Add(440, -12, 16);
  std::vector<int16_t> scratch = in;
  freed.Apply(scratch.data(), kFrame);
  freed.Release(slot);
  for (NotchBank* bank : {&fresh, &freed}) {
    std::vector<int16_t> out = in;
    for (size_t at = 0; at < out.size(); at += kFrame)
      bank->Apply(out.data() + at, kFrame);
    EXPECT_EQ(out, in) << (bank == &fresh ? "fresh bank" : "bank whose cut was freed");
  }
  EXPECT_FALSE(freed.IsUsed(slot));
}

TEST(NotchBank, ANinthCutIsRefusedAndKeptCutsGoOldestFirst) {
  NotchBank bank, twin;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(bank.Add(300 + 500 * i, -12, 16), i);
    twin.Add(300 + 500 * i, -12, 16);
  }
  EXPECT_EQ(bank.Add(5000, -12, 16), -1);
  // Refused means untouched: the bank cuts exactly as its twin that was never asked.
  std::vector<int16_t> a = noiseAndTone(5000, 3), b = a;
  for (size_t at = 0; at < a.size(); at += kFrame) {
    bank.Apply(a.data() + at, kFrame);
    twin.Apply(b.data() + at, kFrame);
  }
  EXPECT_EQ(a, b);

  // Slot 0 freed and filled again is the newest cut, though its slot comes first.
  bank.Release(0);
  int16_t frame[kFrame] = {};
  bank.Apply(frame, kFrame);
  bank.Apply(frame, kFrame);
  ASSERT_FALSE(bank.IsUsed(0));
  EXPECT_EQ(bank.Add(5000, -12, 16), 0);
  EXPECT_EQ(bank.OldestKept(), -1);
  EXPECT_EQ(bank.KeptCount(), 0);
  bank.Keep(0, -12);
  bank.Keep(5, -12);
  EXPECT_EQ(bank.OldestKept(), 5);
  EXPECT_EQ(bank.KeptCount(), 2);
  bank.Release(5);
  EXPECT_EQ(bank.OldestKept(), 0);
  EXPECT_EQ(bank.KeptCount(), 1);
  // Slots that are not used, or do not exist, take no orders.
  bank.Keep(-1, -12);
  bank.Keep(8, -12);
  bank.Release(99);
  EXPECT_FALSE(bank.IsUsed(8));
  EXPECT_EQ(bank.KeptCount(), 1);
}

}  // namespace notch_test
}  // namespace palimbrosa::voice
