// Envelopes, their byte and text forms and their two measures, against hand-worked cases and
// the numpy float32 re-computation.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "livesync/envelope.h"
#include "numpy_cases.h"

namespace palimbrosa::livesync {
namespace envelope_test {

TEST(Envelope, BinsAndSmoothing) {
  std::vector<int16_t> pcm(441, 100);
  pcm[300] = -32768;
  const auto e = Envelope(pcm, 44100);
  ASSERT_EQ(e.size(), 2u);  // 220-sample bins, the partial third dropped, too few to smooth
  EXPECT_EQ(e[0], 100.0f);
  EXPECT_EQ(e[1], static_cast<float>((219 * 100 + 32768) / 220.0));

  EXPECT_EQ(Envelope(std::vector<int16_t>(960, 7), 48000).size(), 4u);  // 240-sample bins
  EXPECT_EQ(Envelope(std::vector<int16_t>(10, 7), 100).size(), 10u);    // at least 1 sample a bin
  EXPECT_TRUE(Envelope({}, 44100).empty());
  EXPECT_TRUE(Envelope(std::vector<int16_t>(10, 7), 0).empty());

  // Smoothing takes each inner bin's neighbours from before smoothing.
  std::vector<int16_t> steps;
  for (int16_t level : {0, 400, 0, 800})
    steps.insert(steps.end(), 220, level);
  EXPECT_EQ(Envelope(steps, 44100), (std::vector<float>{0, 200, 300, 800}));
}

TEST(Envelope, PhoneGridWeighsEdgeSamplesByOverlap) {
  // At 48 kHz a bin is 239.46 samples: sample 239 lies partly in the first bin, partly in the
  // second.
  std::vector<int16_t> pcm(480, 0);
  pcm[239] = 1000;
  const auto e = EnvelopeOnPhoneGrid(pcm, 48000);
  ASSERT_EQ(e.size(), 2u);
  const double bin = 48000.0 * 220 / 44100;
  EXPECT_EQ(e[0], static_cast<float>((bin - 239) * 1000 / bin));
  EXPECT_EQ(e[1], static_cast<float>((240 - bin) * 1000 / bin));
  EXPECT_EQ(EnvelopeOnPhoneGrid(pcm, 44100), Envelope(pcm, 44100));
  EXPECT_TRUE(EnvelopeOnPhoneGrid(pcm, 200).empty());  // under one sample a bin
}

TEST(Envelope, QuantiseAndDequantise) {
  EXPECT_EQ(Quantise(std::vector<float>{0, 0, 0}), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(Quantise(std::vector<float>{0.5f, 1, 0.25f, -1}),
            (std::vector<uint8_t>{128, 255, 64, 0}));
  EXPECT_TRUE(Quantise({}).empty());
  EXPECT_EQ(Dequantise(std::vector<uint8_t>{0, 255, 51}), (std::vector<float>{0, 1, 0.2f}));
}

TEST(Envelope, Base64) {
  const std::vector<uint8_t> bytes = {0, 1, 2, 250, 251, 252, 253};
  const std::string text = Encode(bytes);
  EXPECT_EQ(text, "AAEC+vv8/Q==");
  EXPECT_EQ(Decode(text), bytes);
  EXPECT_EQ(Decode("AAEC\n+vv8\r\n/Q"), bytes);
  EXPECT_EQ(Encode(std::vector<uint8_t>{'M', 'a'}), "TWE=");
  EXPECT_TRUE(Encode({}).empty());
  // '-' and '_' (the URL alphabet) and non-ASCII characters are skipped, not read.
  EXPECT_EQ(Decode("TW-_Fu"), Decode("TWFu"));
  EXPECT_EQ(Decode("TWFu"), (std::vector<uint8_t>{'M', 'a', 'n'}));
  // Room is counted in UTF-16 units, so a skipped character past the alphabet adds room too,
  // but never more bytes than the valid characters carry.
  EXPECT_EQ(Decode("T\xC3\xA9WFu"), (std::vector<uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(Decode("TWF-"), (std::vector<uint8_t>{'M', 'a'}));
  EXPECT_TRUE(Decode("====").empty());
  EXPECT_TRUE(Decode("").empty());
}

TEST(Envelope, Measures) {
  const std::vector<float> flat(20, 0.5f);
  EXPECT_EQ(Liveliness(flat), 0);
  EXPECT_DOUBLE_EQ(Flatness(flat), 1);
  std::vector<float> pulse(20, 0);
  for (size_t i = 0; i < pulse.size(); i += 4)
    pulse[i] = 1;
  EXPECT_DOUBLE_EQ(Liveliness(pulse), 1);  // capped
  EXPECT_LT(Flatness(pulse), 0.01);
  EXPECT_EQ(Liveliness(std::vector<float>(7, 1)), 0);  // too short to tell
  EXPECT_EQ(Flatness(std::vector<float>(7, 1)), 1);
  EXPECT_EQ(Liveliness(std::vector<float>(10, 0)), 0);
}

TEST(Envelope, MatchesTheNumpyReference) {
  using testing::Floats;
  for (const wire::Object& c : testing::NumpyCases("envelope", 3123)) {
    std::vector<int16_t> pcm;
    for (const wire::Value& s : c.at("pcm").list())
      pcm.push_back(static_cast<int16_t>(s.asInt()));
    const int rate = static_cast<int>(c.at("rate").asInt());
    const std::string where = std::to_string(pcm.size()) + " samples at " + std::to_string(rate);
    const auto bits = [](const std::vector<float>& v) {
      std::vector<uint32_t> out;
      for (float f : v)
        out.push_back(std::bit_cast<uint32_t>(f));
      return out;
    };
    EXPECT_EQ(bits(Envelope(pcm, rate)), bits(Floats(c.at("env")))) << where;
    const auto grid = EnvelopeOnPhoneGrid(pcm, rate);
    ASSERT_EQ(bits(grid), bits(Floats(c.at("grid")))) << where;
    std::vector<uint8_t> q;
    for (const wire::Value& b : c.at("q").list())
      q.push_back(static_cast<uint8_t>(b.asInt()));
    EXPECT_EQ(Quantise(grid), q) << where;
    EXPECT_EQ(Decode(Encode(q)), q);
    EXPECT_EQ(std::bit_cast<uint64_t>(Liveliness(grid)), testing::HexBits(c.at("live"))) << where;
    EXPECT_EQ(std::bit_cast<uint64_t>(Flatness(grid)), testing::HexBits(c.at("flat"))) << where;
  }
}

}  // namespace envelope_test
}  // namespace palimbrosa::livesync
