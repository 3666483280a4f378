// Music files as the party names and recognises them: the file id rule, the seven kinds read from
// a file's first bytes, the content id that names a file added on this PC, and the fixed failures
// that callers tell apart by their code.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace palimbrosa::filesrv {

// The largest music file that is added or copied: 80 MB.
constexpr int64_t kMaxFileBytes = 80 * 1048576;
// How many first bytes tell a file's kind.
constexpr size_t kSniffBytes = 4096;

// The kinds in the order in which a cached file's extension is tried.
constexpr std::array<std::string_view, 7> kKinds = {"mp3", "m4a",  "aac", "flac",
                                                    "ogg", "opus", "wav"};

// 1 to 64 of A-Z, a-z, 0-9, '-' and '_', never a Windows device name, so that an id is always
// usable as a file name.
bool OkId(std::string_view id);

// Whether an id has the form of a content id: 16 lower-case hexadecimal digits. Another device
// that shares a file under such an id names it by its bytes, so a copy can be checked.
bool IsContentId(std::string_view id);

// The kind of a file from its first bytes (at most kSniffBytes are looked at); empty when it is
// no music file every phone plays.
std::string Sniff(std::string_view first);

// The failures that decide what a caller does next: the final ones keep their own code, so a
// caller compares codes, never texts. kOther is any failure made where it happened.
enum class Fault {
  kNotMusic,
  kTooBig,
  kEmpty,
  kBadId,
  kBadAddress,
  kBadPort,
  kGone,
  kNoSize,
  kOther,
};

// The fixed words of a code (empty for kOther).
std::string_view FaultText(Fault fault);

struct Failure {
  Fault fault = Fault::kOther;
  std::string text;
};

// A failure with its fixed words.
Failure Fixed(Fault fault);
// A failure made where it happened, saying what went wrong.
Failure Other(std::string text);

// A value, or the failure that stood in its way.
template <typename T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::move(value)) {}            // NOLINT(google-explicit-constructor)
  Outcome(Failure failure) : v_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Only when ok().
  const T& value() const { return std::get<0>(v_); }
  const T* operator->() const { return &value(); }
  // Only when !ok().
  const Failure& failure() const { return std::get<1>(v_); }
  Fault fault() const { return failure().fault; }
  const std::string& error() const { return failure().text; }

 private:
  std::variant<T, Failure> v_;
};

struct Digest {
  std::string id;  // the first 16 hexadecimal digits of the SHA-1 of every byte
  int64_t bytes = 0;
};

// The content id of everything the descriptor reads from where it stands to its end.
Outcome<Digest> ContentId(int fd);

// The content id of bytes given piece by piece, for a copy that is checked as it is written.
class ContentHash {
 public:
  ContentHash();
  ~ContentHash();
  ContentHash(const ContentHash&) = delete;
  ContentHash& operator=(const ContentHash&) = delete;
  void Add(const char* bytes, size_t n);
  // The id of every byte added; empty when the digest could not start.
  std::string Id();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace palimbrosa::filesrv
