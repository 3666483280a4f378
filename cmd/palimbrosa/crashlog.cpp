#include "crashlog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>

#include "app/core/recorder.h"
#include "app/core/threadstacks.h"

namespace palimbrosa::entry {
namespace {

// On a fatal signal: the stacks of every thread to standard error (the crash log), then the
// signal's own ending. A second thread failing meanwhile waits for the first one's dump, which
// ends the process.
void onFatalSignal(int sig) {
  if (!app::writeFatalStacks(2, sig)) {
    for (;;)
      pause();
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// The abort that follows writes every stack.
void onTerminate() {
  std::string what = "an unknown failure";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  std::fprintf(stderr, "\nterminate: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

int openCrashLog(const std::string& dataDir, std::string_view version) {
  const std::string dir = dataDir + "/logs";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int fd = open((dir + "/crash.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::string head = "\n==== Palimbrosa " + std::string(version) + " started " +
                           app::detail::rfc3339(std::time(nullptr)) + " ====\n";
  if (write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) {
    close(fd);
    return -1;
  }
  std::fflush(stderr);
  dup2(fd, 2);
  app::prepareThreadStacks();
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigaction(sig, &sa, nullptr);
  }
  std::set_terminate(onTerminate);
  return fd;
}

void closeCrashLog(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace palimbrosa::entry
