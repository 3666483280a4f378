/*
 * Starts programs through posix_spawnp, in two ways kept behind replaceable function variables.
 * launchReal returns at once and leaves a thread to collect the exit status; runReal reads the
 * output through a pipe to its end, then waits for the exit code. Both share spawn, which sets up
 * the child's streams and signal mask.
 */
#include "win/launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace palimbrosa::win {
namespace {

// The pointers borrow from argv, which must outlive the result; the closing null marks the list's
// end.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv)
    out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts the program; stdoutFd (or /dev/null when -1) becomes its standard output.
pid_t spawn(const std::vector<std::string>& argv, int stdoutFd, bool ownSession) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    // The copy made by dup2 loses close-on-exec, so it survives into the program while the pipe's
    // own ends do not.
    posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A child would otherwise inherit the calling thread's blocked signals.
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  // A link opened in the person's browser must outlive us.
  if (ownSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> args = cArgs(argv);
  pid_t pid = -1;
  int r = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return r == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool launchReal(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, -1, true);
  if (pid < 0) return false;
  std::thread([pid] { waitFor(pid); }).detach();  // reaped, never waited for
  return true;
}

Ran runReal(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = spawn(argv, fds[1], false);
  // With our write end left open, the read below would never see the end of the output.
  close(fds[1]);
  Ran ran;
  if (pid < 0) {
    close(fds[0]);
    return ran;
  }
  char buf[4096];
  while (true) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ran.out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Waited for only after the output ends: a program blocked on a full pipe would never exit.
  ran.exitCode = waitFor(pid);
  return ran;
}

}  // namespace

std::function<bool(const std::vector<std::string>&)> launchSeam = launchReal;
std::function<Ran(const std::vector<std::string>&)> runSeam = runReal;

}  // namespace palimbrosa::win
