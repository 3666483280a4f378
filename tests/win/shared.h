// What the browser tests and the whole-program tests share: how long they wait, whole files
// (also a process's files under /proc) and a shell command's output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace palimbrosa::win::testing {

// How long a test waits for anything the browser (or the program) does. Generous: on a loaded
// machine a browser takes many seconds to start, and every wait ends as soon as its event is
// there.
inline constexpr int kEventMs = 60000;

// A whole file, or what could be read of it: a process's files under /proc vanish with it, and
// a stream would throw at that.
inline std::string readWhole(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// A shell command's output (for xdotool, xprop and the shell's own tools).
inline std::string shellOutput(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p))
      out += buf;
    pclose(p);
  }
  return out;
}

}  // namespace palimbrosa::win::testing
