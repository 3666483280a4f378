// The title and artist of a music file, from its ID3v2 tag (through TagLib) or else from the
// name it was picked under. The input is that name up to its first line feed, then the file's
// bytes, written to a file in memory that the reader opens by its path. What is read is fit to
// show: within its length in characters, without control characters, and unchanged by the
// cleaning the reader applies.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "filesrv/tags.h"
#include "fuzzing.h"

using namespace palimbrosa;

namespace {

// The characters of valid UTF-8, which is all the cleaning leaves.
size_t characters(std::string_view s) {
  size_t n = 0;
  for (const char c : s)
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool fitToShow(const std::string& text, int max) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return characters(text) <= size_t(max) && filesrv::clean(text, max) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("tags_fuzz", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  FUZZ_CHECK(fd >= 0);
  const std::string_view input = fuzz::AsText(data, size);
  const size_t end = input.find('\n');
  const std::string_view name = end == std::string_view::npos ? input : input.substr(0, end);
  const std::string_view file =
      end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, file.data(), file.size(), 0) == ssize_t(file.size()));

  const filesrv::Titles t = fuzz::Bounded(size, [&] { return filesrv::ReadTags(path, name); });
  FUZZ_CHECK(fitToShow(t.title, 120) && fitToShow(t.artist, 80));
  return 0;
}
