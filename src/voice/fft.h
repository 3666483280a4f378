// A radix-2 fast Fourier transform with its tables made once, for the howl guard's spectrum of
// every 10 ms frame.
//
// Threads: a transform only reads the tables, so one Fft may serve any thread; the arrays it
// transforms belong to the caller. No allocation after construction.
#pragma once

#include <vector>

namespace palimbrosa::voice {

class Fft {
 public:
  int N = 0;
  int log2 = 0;
  std::vector<double> cosT;  // N / 2: cos(-2 pi i / N)
  std::vector<double> sinT;  // N / 2: sin(-2 pi i / N)
  std::vector<int> rev;      // N: each index with its log2 bits reversed

  // In place over re and im (N values each), unscaled; forward with the tables as they are,
  // inverse with the sines negated.
  void transform(double* re, double* im, bool inverse) const;
};

// A transform of n points. n must be a power of two and at least 2: any other size is a fault of
// the caller, which stops the program with "voice: fft size must be a power of two".
Fft NewFft(int n);

}  // namespace palimbrosa::voice
