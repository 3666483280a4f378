/*
 * Builds the cosine, sine and bit-reversal tables once, then transforms in place: the values are
 * first put in bit-reversed order, after which each pass joins neighbouring half-size transforms
 * into ones twice as long.
 */
#include "voice/fft.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <utility>

namespace palimbrosa::voice {

Fft NewFft(int n) {
  if (n < 2 || (n & (n - 1)) != 0) {
    // Sizes are constants of the program: a wrong one is a fault of the build, not of any input.
    std::fprintf(stderr, "voice: fft size must be a power of two\n");
    std::abort();
  }
  Fft f;
  f.N = n;
  while ((1 << f.log2) < n)
    ++f.log2;
  f.cosT.resize(n / 2);
  f.sinT.resize(n / 2);
  for (int i = 0; i < n / 2; ++i) {
    double a = -2 * std::numbers::pi * i / n;
    f.cosT[i] = std::cos(a);
    f.sinT[i] = std::sin(a);
  }
  f.rev.resize(n);
  for (int i = 0; i < n; ++i) {
    int r = 0;
    for (int b = 0; b < f.log2; ++b)
      r |= ((i >> b) & 1) << (f.log2 - 1 - b);
    f.rev[i] = r;
  }
  return f;
}

void Fft::transform(double* re, double* im, bool inverse) const {
  for (int i = 0; i < N; ++i) {
    int j = rev[i];
    // Swapping only when j > i exchanges each pair once; a second swap would put it back.
    if (j > i) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  const double sign = inverse ? -1 : 1;
  for (int size = 2; size <= N; size <<= 1) {
    int half = size / 2;
    // Shorter passes stride through the same table: with N = 8 and size = 4 the step is 2, so
    // entries 0 and 2 give angles 0 and -90 degrees.
    int step = N / size;
    for (int start = 0; start < N; start += size) {
      for (int j = 0; j < half; ++j) {
        double wr = cosT[j * step];
        double wi = sign * sinT[j * step];
        int a = start + j;
        int b = a + half;
        double tr = re[b] * wr - im[b] * wi;
        double ti = re[b] * wi + im[b] * wr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
}

}  // namespace palimbrosa::voice
