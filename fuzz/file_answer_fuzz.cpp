// The copying side of the file server: the answer a sharing device gives to "GET id", its size
// line and then the bytes, over a connected stream whatever its bytes are. A copy that succeeds
// holds exactly the announced number of bytes, which are the bytes after the size line; one that
// fails leaves neither the file nor its part behind; the progress only climbs and ends at 100.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "filesrv/fetch.h"
#include "fuzzing.h"

using namespace palimbrosa;

namespace {

int answerFd = -1;  // the copy's end of the connection the next dial hands over

const std::string& dest() {
  static const std::string path = [] {
    static char dir[] = "/tmp/palimbrosa-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(dir) != nullptr);
    // Every run makes this folder; it goes at the run's end.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    filesrv::SetAddrRule([](std::string_view) { return true; });
    filesrv::dial = [](std::stop_token, const std::string&, int) -> base::Result<int> {
      return std::exchange(answerFd, -1);
    };
    return std::string(dir) + "/song";
  }();
  return path;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Where the bytes after the size line begin: past its line feed, or after the 64 bytes a size
// line may hold.
size_t bodyAt(std::string_view bytes) {
  const size_t nl = bytes.substr(0, 64).find('\n');
  return nl == std::string_view::npos ? std::min<size_t>(bytes.size(), 64) : nl + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);
  const std::string& path = dest();
  int last = -1;
  bool climbs = true;
  // Each read of the answer has a connection of its own, its bytes waiting and then its end.
  const filesrv::Received got = fuzz::Bounded(size, [&] {
    int ends[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    FUZZ_CHECK(send(ends[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()));
    shutdown(ends[1], SHUT_WR);
    answerFd = ends[0];
    last = -1;
    climbs = true;
    filesrv::Received r = filesrv::fetch(
        std::stop_token{}, "10.0.0.2", 5000, "f1", path,
        [&](int pct) { climbs = climbs && pct > last && pct <= 100, last = pct; },
        [](std::string_view) { return std::optional<filesrv::Failure>(); });
    close(ends[1]);
    if (answerFd >= 0) close(std::exchange(answerFd, -1));
    return r;
  });

  FUZZ_CHECK(climbs);
  FUZZ_CHECK(!exists(path + ".part"));
  if (!got.ok()) {
    FUZZ_CHECK(!exists(path));
    return 0;
  }
  const std::string_view body = bytes.substr(bodyAt(bytes));
  FUZZ_CHECK(got.bytes > 0 && static_cast<size_t>(got.bytes) <= body.size());
  FUZZ_CHECK(contents(path) == body.substr(0, static_cast<size_t>(got.bytes)));
  FUZZ_CHECK(last == 100);
  unlink(path.c_str());
  return 0;
}
