// What a process that dies of a fatal signal leaves in its crash log: the stack of every thread,
// the failing one first. Each case dies in a child process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "../win/shared.h"
#include "crashlog.h"

namespace palimbrosa::entry {
namespace crashlog_test {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using win::testing::readWhole;

void name(const char* n) {
  pthread_setname_np(pthread_self(), n);
}

// In the child: the crash log opened as the program opens it, a thread parked asleep in the
// kernel, then the death.
[[noreturn]] void dieWithAParkedThread(const std::string& dataDir, void (*die)()) {
  if (openCrashLog(dataDir, "6.65.1") < 0) _exit(3);
  std::mutex m;
  std::condition_variable cv;
  pid_t parked = 0;
  std::thread([&] {
    name("parked");
    {
      std::lock_guard lock(m);
      parked = gettid();
    }
    cv.notify_all();
    for (;;)
      pause();
  }).detach();
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return parked != 0; });
  }
  // Until pause puts it to sleep, the thread still runs.
  const std::string stat = "/proc/self/task/" + std::to_string(parked) + "/stat";
  for (int i = 0; i < 5000; ++i) {
    const std::string text = readWhole(stat);
    const size_t close = text.rfind(')');
    if (close != std::string::npos && text.compare(close, 4, ") S ") == 0) break;
    usleep(1000);
  }
  die();
  _exit(4);
}

TEST(CrashLog, AFatalSignalWritesTheStackOfEveryThreadTheFailingOneFirst) {
  struct Case {
    const char* what;
    int sig;
    const char* abbrev;
    const char* said;  // what the crash log says before the stacks
    void (*die)();
  };
  const Case cases[] = {
      {"a segmentation fault", SIGSEGV, "SEGV", "",
       [] {
         name("dying");
         raise(SIGSEGV);
       }},
      {"an abort", SIGABRT, "ABRT", "",
       [] {
         name("dying");
         std::abort();
       }},
      {"a failure no task caught", SIGABRT, "ABRT", "\nterminate: the queue broke\n",
       [] {
         std::thread([] {
           name("dying");
           throw std::runtime_error("the queue broke");
         }).join();
       }},
  };
  for (const Case& c : cases) {
    char tmpl[] = "/tmp/palimbrosa-crash-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) dieWithAParkedThread(dir, c.die);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << c.what << ": " << status;

    const std::string log = readWhole(dir + "/logs/crash.log");
    std::filesystem::remove_all(dir);
    const std::string head = "\n==== FATAL SIGNAL " + std::to_string(c.sig) + " (SIG" + c.abbrev +
                             "): the stacks of every thread ====\nthread ";
    const size_t at = log.find(head);
    ASSERT_NE(at, std::string::npos) << c.what << "\n" << log;
    EXPECT_THAT(log.substr(0, at), EndsWith(c.said)) << c.what;
    // The failing thread's block comes first, with its frames.
    const size_t from = at + head.size();
    const std::string first = log.substr(from, log.find("\n\n", from) - from);
    EXPECT_THAT(first, HasSubstr("\"dying\" (")) << c.what;
    EXPECT_THAT(first, HasSubstr(" — the thread that failed\n  ")) << c.what;
    // The parked thread answered with its own frames, down in the kernel's wait.
    const size_t parked = log.find("\"parked\" (S)\n  ", at);
    ASSERT_NE(parked, std::string::npos) << c.what << "\n" << log;
    EXPECT_THAT(log.substr(parked, log.find("\n\n", parked) - parked), HasSubstr("libc.so"));
    EXPECT_THAT(log, EndsWith("\n==== END FATAL DUMP ====\n")) << c.what;
  }
}

}  // namespace crashlog_test
}  // namespace palimbrosa::entry
