// What every fuzz target shares: the checks that turn a broken promise of a reader into a finding
// libFuzzer keeps, and the bound on the work a reader may do for the bytes it is given.
//
// A reader of outside data may refuse anything, but what it does for a refusal or an answer must
// grow with its input at most by a fixed factor: the memory it takes is counted through the
// sanitizer allocator's hooks (every malloc and operator new of the run), the time it takes on
// the processor is read from the process's own clock (the threads of a party line's reader
// included), so a busy machine that leaves the run waiting does not count against it. A reader quadratic in its input passes the time bound on
// small inputs and fails it on long ones, as one that keeps what it reads fails the memory bound.
#pragma once

#include <sanitizer/allocator_interface.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace palimbrosa::fuzz {

// What any reader may allocate in all, whatever it is given, and on top of it per input byte.
// A decoded JSON object costs about a hundred bytes per key of a few bytes (its map node, its
// value, the key's text), and a vector that grows by doubling has allocated twice its end size.
inline constexpr size_t kAllocationBase = 256 * 1024;
inline constexpr size_t kAllocationPerByte = 1024;
// The processor time any reader may take, and on top of it per input byte, under the sanitizers
// and the fuzzer's counters: the slowest linear reader here (the host's lines, each answered and
// logged, and the game hub's story of payloads) take about two microseconds a byte, so a reader
// quadratic in its input fails from a few kilobytes on (at 8 KiB, one that spends 2 ns on each
// pair of bytes). What a reader makes once (a compiled pattern) fits in the base.
inline constexpr int64_t kMicrosBase = 50'000;
inline constexpr int64_t kMicrosPerByte = 10;
// A run so far over its bound that no warming-up explains it is stopped at once, by the
// process's processor timer, rather than left to finish.
inline constexpr int64_t kStopAfterBounds = 4;

[[noreturn]] inline void Fail(const char* what, const char* where) {
  std::fprintf(stderr, "\n== fuzz check failed at %s: %s\n", where, what);
  std::abort();
}

#define FUZZ_STR2(x) #x
#define FUZZ_STR(x) FUZZ_STR2(x)
// Stops the run with the check's text when cond does not hold; the input is kept as a finding.
#define FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::palimbrosa::fuzz::Fail(#cond, __FILE__ ":" FUZZ_STR(__LINE__)))

namespace detail {

inline size_t allocated = 0;
inline bool metering = false;

inline void onMalloc(const volatile void*, size_t size) {
  if (metering) allocated += size;
}
inline void onFree(const volatile void*) {}

inline const bool hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;

inline int64_t processMicros() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1'000'000 + t.tv_nsec / 1000;
}

inline void overTime(int) {
  static constexpr char kWhy[] =
      "\n== fuzz check failed at Bounded: the reader's time stays within the bound per input byte "
      "(stopped at four times it)\n";
  (void)!write(2, kWhy, sizeof kWhy - 1);
  std::abort();
}

// The processor timer that stops a run past kStopAfterBounds times its bound; 0 disarms it.
inline void stopAfter(int64_t micros) {
  static const bool handled = std::signal(SIGPROF, overTime) != SIG_ERR;
  (void)handled;
  itimerval t{};
  t.it_value.tv_sec = micros / 1'000'000;
  t.it_value.tv_usec = micros % 1'000'000;
  setitimer(ITIMER_PROF, &t, nullptr);
}

// The seam that shows the time bound at work: with PALIMBROSA_FUZZ_QUADRATIC set, every target's
// reader reads its input once for each of its bytes, so its time grows with the square of the
// input. fuzz/run.sh --smoke runs a target so and expects it to fail.
inline const bool quadraticSeam = std::getenv("PALIMBROSA_FUZZ_QUADRATIC") != nullptr;

}  // namespace detail

// What a reader may take whatever its input; a reader that answers through a whole App (a page
// message's handler: a crate saved, its rows and their tags read again, a log line) does a fixed
// amount of work of its own on every message, which a bound of its own covers. The part per input
// byte is the same for every reader.
struct Bases {
  size_t allocation = kAllocationBase;
  int64_t micros = kMicrosBase;
};

inline int64_t TimeBoundMicros(size_t inputSize, const Bases& bases = {}) {
  return bases.micros + kMicrosPerByte * static_cast<int64_t>(inputSize);
}

// Runs read() and fails when it allocated more memory or took more processor time than the
// bounds for an input of inputSize bytes. What a reader makes once and keeps (its compiled
// patterns, its tables) is made on the run that first needs it, and a virtual processor stalls
// at times, so a run over a bound is repeated, and only a repeat over it fails. The targets run
// one input at a time on one thread, so plain counters serve.
template <class Read>
auto Bounded(size_t inputSize, Read&& read, const Bases& bases = {}) {
  (void)detail::hooksInstalled;
  const size_t limit = bases.allocation + kAllocationPerByte * inputSize;
  const int64_t micros = TimeBoundMicros(inputSize, bases);
  const size_t reads = detail::quadraticSeam ? std::max<size_t>(inputSize, 1) : 1;
  int64_t took = 0;
  auto metered = [&] {
    detail::stopAfter(kStopAfterBounds * micros);
    const int64_t start = detail::processMicros();
    detail::allocated = 0;
    detail::metering = true;
    auto result = read();
    size_t most = detail::allocated;
    for (size_t i = 1; i < reads; ++i) {
      detail::allocated = 0;
      result = read();
      most = std::max(most, detail::allocated);
    }
    detail::metering = false;
    detail::allocated = most;
    took = detail::processMicros() - start;
    detail::stopAfter(0);
    return result;
  };
  auto result = metered();
  if (detail::allocated > limit || took > micros) {
    (void)metered();
    if (detail::allocated > limit) {
      std::fprintf(stderr, "\n== %zu bytes allocated for %zu input bytes (bound %zu)\n",
                   detail::allocated, inputSize, limit);
      Fail("the reader's allocations stay within the bound per input byte", "Bounded");
    }
    if (took > micros) {
      std::fprintf(stderr, "\n== %lld us of processor time for %zu input bytes (bound %lld us)\n",
                   static_cast<long long>(took), inputSize, static_cast<long long>(micros));
      Fail("the reader's time stays within the bound per input byte", "Bounded");
    }
  }
  return result;
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace palimbrosa::fuzz
