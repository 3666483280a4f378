/*
 * Turns 16-bit audio into a smoothed loudness curve, packs such a curve into bytes and base64 and
 * back, and grades its shape. Both envelope makers average absolute samples bin by bin and finish
 * with smooth3. Quantise divides by the curve's own maximum, so after Dequantise the shape is back
 * in 0..1 but the original level is gone. No function here keeps state between calls.
 */
#include "livesync/envelope.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "jrt/text.h"
#include "livesync/jsem.h"

namespace palimbrosa::livesync {
namespace {

constexpr int kPhoneRate = 44100;
constexpr int kPhoneBin = 220;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each inner bin with half the weight of its own value and a quarter of each neighbour's, all
// taken from before smoothing.
void smooth3(std::vector<float>& e) {
  if (e.size() <= 2) return;
  // prev holds the old value of the bin just overwritten; reading e[i - 1] would feed smoothed
  // values forward. {0, 4, 0} becomes {0, 2, 0}, and the two end bins stay as they are.
  float prev = e[0];
  for (size_t i = 1; i + 1 < e.size(); ++i) {
    const float cur = e[i];
    e[i] = (prev + 2.0f * cur + e[i + 1]) * 0.25f;
    prev = cur;
  }
}

int alphabetIndex(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::vector<float> Envelope(std::span<const int16_t> pcm, int rate) {
  if (pcm.empty() || rate < 1) return {};
  // Integer division gives 220 samples at 44100, and rates under 200 fall back to one sample per
  // bin. Samples that do not fill a last bin are dropped.
  const size_t bin = static_cast<size_t>(std::max(rate / 200, 1));
  std::vector<float> e(pcm.size() / bin);
  for (size_t i = 0; i < e.size(); ++i) {
    int64_t sum = 0;
    for (size_t j = i * bin; j < i * bin + bin; ++j)
      sum += std::abs(static_cast<int64_t>(pcm[j]));
    e[i] = static_cast<float>(static_cast<double>(sum) / static_cast<double>(bin));
  }
  smooth3(e);
  return e;
}

std::vector<float> EnvelopeOnPhoneGrid(std::span<const int16_t> pcm, int rate) {
  if (rate == kPhoneRate) return Envelope(pcm, rate);
  if (pcm.empty() || rate <= 0) return {};
  // The width stays fractional: at 48000 it is about 239.46 samples, where Envelope would take 240
  // and drift along the recording.
  const double b = static_cast<double>(rate) * kPhoneBin / kPhoneRate;
  if (b < 1) return {};
  const auto len = static_cast<int64_t>(pcm.size());
  std::vector<float> e(static_cast<size_t>(d2l(static_cast<double>(len) / b)));
  for (size_t i = 0; i < e.size(); ++i) {
    const double c = static_cast<double>(i) * b;
    const double end = c + b;
    double sum = 0;
    // Runs from the sample holding c to the one holding end. When end is a whole number that last
    // sample overlaps by 0 and adds nothing; j < len stops a rounded-up end from reading past the
    // audio.
    for (int64_t j = d2l(c); j <= d2l(end) && j < len; ++j) {
      const double overlap =
          std::min(end, static_cast<double>(j + 1)) - std::max(c, static_cast<double>(j));
      if (overlap > 0) sum += overlap * std::abs(static_cast<double>(pcm[static_cast<size_t>(j)]));
    }
    e[i] = static_cast<float>(sum / b);
  }
  smooth3(e);
  return e;
}

std::vector<uint8_t> Quantise(std::span<const float> env) {
  std::vector<uint8_t> out(env.size(), 0);
  float m = 0;
  for (float v : env)
    m = v > m ? v : m;
  // A silent or empty envelope has no maximum to divide by and stays all zero bytes.
  if (m <= 0) return out;
  for (size_t i = 0; i < env.size(); ++i) {
    // The added 0.5 makes the truncating cast round to nearest: a bin at half the maximum gives
    // 127.5 + 0.5, so 128.
    const float scaled = env[i] / m * 255.0f + 0.5f;
    out[i] = static_cast<uint8_t>(std::clamp(d2i(static_cast<double>(scaled)), 0, 255));
  }
  return out;
}

std::vector<float> Dequantise(std::span<const uint8_t> bytes) {
  std::vector<float> e(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i)
    e[i] = static_cast<float>(bytes[i]) / 255.0f;
  return e;
}

std::string Encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6)
      out += kAlphabet[(v >> shift) & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // One byte left over gives two characters and "==", two bytes give three characters and "=".
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::vector<uint8_t> Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=')
    text.remove_suffix(1);
  // Sized as the phones size it, by UTF-16 units, so skipped characters leave room unused
  // rather than letting more bytes through.
  const size_t room = static_cast<size_t>(jrt::Len(text)) * 6 / 8;
  std::vector<uint8_t> out;
  out.reserve(room);
  uint32_t acc = 0;
  int pending = 0;
  for (char ch : text) {
    const int v = alphabetIndex(static_cast<unsigned char>(ch));
    if (v < 0) continue;
    // Older bits fall off the top of acc harmlessly, as only the lowest pending bits are still
    // owed. Fewer than 8 bits left at the end are dropped.
    acc = acc << 6 | static_cast<uint32_t>(v);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      if (out.size() < room) out.push_back(static_cast<uint8_t>(acc >> pending));
    }
  }
  return out;
}

double Liveliness(std::span<const float> env) {
  const size_t n = env.size();
  if (n < 8) return 0;
  double sum = 0;
  for (float v : env)
    sum += static_cast<double>(v);
  const double mean = sum / static_cast<double>(n);
  if (mean <= 1e-6) return 0;
  double steps = 0;
  for (size_t i = 1; i < n; ++i)
    steps += static_cast<double>(abs32(env[i] - env[i - 1]));
  // Mean step between neighbours over the mean level. Bins alternating between 0 and 2 step by 2
  // around a mean of 1, and the cap brings that to 1.
  return std::min(steps / static_cast<double>(n - 1) / mean, 1.0);
}

double Flatness(std::span<const float> env) {
  const size_t n = env.size();
  if (n < 8) return 1;
  double sum = 0;
  double logSum = 0;
  for (float v : env) {
    // The floor keeps the logarithm finite, since log(0) would pull the whole geometric mean to 0.
    const double a = std::max(static_cast<double>(v), 1e-6);
    sum += a;
    logSum += std::log(a);
  }
  if (sum <= 0) return 1;
  const double count = static_cast<double>(n);
  return std::clamp(std::exp(logSum / count) / (sum / count), 0.0, 1.0);
}

}  // namespace palimbrosa::livesync
