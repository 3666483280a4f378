#include "win/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace palimbrosa::win {

std::string browserProgram = "/usr/lib/chromium/chromium";
std::vector<std::string> extraBrowserArgs;

base::Result<BrowserProcess> LaunchBrowser(const BrowserLaunch& launch) {
  if (access(launch.program.c_str(), X_OK) != 0) {
    return base::Fail("the browser " + launch.program + " cannot be run (" + std::strerror(errno) +
                      "); install the package chromium");
  }
  int cmd[2];  // we write cmd[1], the browser reads fd 3
  int rep[2];  // the browser writes fd 4, we read rep[0]
  if (pipe2(cmd, O_CLOEXEC) != 0) return base::Fail(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(rep, O_CLOEXEC) != 0) {
    int e = errno;
    close(cmd[0]);
    close(cmd[1]);
    return base::Fail(std::string("pipe: ") + std::strerror(e));
  }
  int logFd = open(launch.logPath.empty() ? "/dev/null" : launch.logPath.c_str(),
                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

  // Everything the child needs is made before the fork: after it only async-signal-safe calls.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const std::string& a : launch.args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Built before the fork: the child may not allocate.
  std::vector<std::string> extra = launch.env;
  std::vector<char*> envp;
  for (char** e = environ; *e; e++) {
    const std::string_view entry(*e);
    const auto named = [&](const std::string& x) {
      const size_t eq = x.find('=');
      return eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1);
    };
    if (std::none_of(extra.begin(), extra.end(), named)) envp.push_back(*e);
  }
  for (std::string& x : extra)
    envp.push_back(x.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {cmd[0], cmd[1], rep[0], rep[1], logFd}) {
      if (fd >= 0) close(fd);
    }
    return base::Fail(std::string("fork: ") + std::strerror(e));
  }
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // The pipe ends may sit on 3 or 4 already: move them out of the way first.
    int in = fcntl(cmd[0], F_DUPFD, 10);
    int out = fcntl(rep[1], F_DUPFD, 10);
    if (in < 0 || out < 0 || dup2(in, 3) < 0 || dup2(out, 4) < 0) _exit(127);
    if (logFd >= 0) {
      dup2(logFd, 1);
      dup2(logFd, 2);
    }
    close_range(5, ~0U, 0);  // nothing of ours leaks into the browser
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so the group exists before we could signal it
  close(cmd[0]);
  close(rep[1]);
  if (logFd >= 0) close(logFd);
  return BrowserProcess{pid, cmd[1], rep[0]};
}

void EndBrowser(pid_t pid, int graceMs) {
  if (pid <= 0) return;
  for (int waited = 0;; waited += 10) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) break;
    if (waited >= graceMs) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    timespec ts{0, 10'000'000};
    nanosleep(&ts, nullptr);
  }
  // The browser's helpers (zygotes, renderers) share its group and end with it.
  kill(-pid, SIGKILL);
}

}  // namespace palimbrosa::win
