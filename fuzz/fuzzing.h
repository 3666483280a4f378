// What every fuzz target shares: the checks that turn a broken promise of a reader into a finding
// libFuzzer keeps, and the bound on the work a reader may do for the bytes it is given.
//
// A reader of outside data may refuse anything, but what it does for a refusal or an answer must
// grow with its input at most by a fixed factor: the memory it takes is counted through the
// sanitizer allocator's hooks (every malloc and operator new of the run), the time it takes is
// bounded by libFuzzer's per-input timeout (fuzz/run.sh).
#pragma once

#include <sanitizer/allocator_interface.h>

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

}  // namespace detail

// Runs read() and fails when it allocated more than the bound for an input of inputSize bytes.
// What a reader makes once and keeps (its compiled patterns, its tables) is made on the run that
// first needs it, so a run over the bound is repeated, and only a repeat over it fails. The
// targets run one input at a time on one thread, so a plain counter serves.
template <class Read>
auto Bounded(size_t inputSize, Read&& read) {
  (void)detail::hooksInstalled;
  const size_t limit = kAllocationBase + kAllocationPerByte * inputSize;
  auto metered = [&] {
    detail::allocated = 0;
    detail::metering = true;
    auto result = read();
    detail::metering = false;
    return result;
  };
  auto result = metered();
  if (detail::allocated > limit) {
    (void)metered();
    if (detail::allocated > limit) {
      std::fprintf(stderr, "\n== %zu bytes allocated for %zu input bytes (bound %zu)\n",
                   detail::allocated, inputSize, limit);
      Fail("the reader's allocations stay within the bound per input byte", "Bounded");
    }
  }
  return result;
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace palimbrosa::fuzz
