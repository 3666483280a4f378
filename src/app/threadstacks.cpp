#include "app/threadstacks.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/stack.h"

namespace palimbrosa::app {

namespace {

constexpr int kMaxFrames = 64;
constexpr auto kAnswerWait = std::chrono::milliseconds(200);
// A thread that began its answer only runs backtrace; if even that does not end, the thread is
// stopped by a debugger or worse, and no further thread is asked.
constexpr auto kFinishWait = std::chrono::seconds(1);

// A real-time signal that no other part of the program uses.
int dumpSignal() {
  return SIGRTMIN + 4;
}

// The one outstanding question. `who` holds the id of the thread asked; the thread swaps in its
// negated id when it begins answering, so an answer that arrives after the asker gave up is
// never mistaken for the next thread's.
struct Ask {
  std::atomic<pid_t> who{0};
  std::atomic<bool> done{false};
  void* frames[kMaxFrames];
  int n = 0;
};
Ask ask;
std::mutex dumpMu;  // one dump at a time

void onDumpSignal(int) {
  const int savedErrno = errno;
  const pid_t me = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t expected = me;
  if (ask.who.compare_exchange_strong(expected, -me)) {
    ask.n = ::backtrace(ask.frames, kMaxFrames);
    ask.done.store(true);
  }
  errno = savedErrno;
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace loads the unwinder, which allocates: never inside the handler.
    void* warm[1];
    ::backtrace(warm, 1);
    struct sigaction sa {};
    sa.sa_handler = onDumpSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(dumpSignal(), &sa, nullptr);
  });
}

std::vector<pid_t> threadIds() {
  std::vector<pid_t> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return ids;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long id = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && id > 0) ids.push_back(static_cast<pid_t>(id));
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string readSmall(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "12345 \"name\" (S)": the id, the thread's name and its scheduler state.
std::string threadHead(pid_t tid) {
  const std::string base = "/proc/self/task/" + std::to_string(tid);
  std::string name = readSmall(base + "/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
    name.pop_back();
  std::string stat = readSmall(base + "/stat");
  std::string state = "?";
  // The name in stat may hold blanks and parentheses: the state follows the last ')'.
  if (size_t close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) {
    state = stat.substr(close + 2, 1);
  }
  return fmt::format("thread {} \"{}\" ({})", tid, name, state);
}

std::string framesText(void* const* frames, int n, int skip) {
  std::string out;
  if (n <= skip) return out;
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames + skip, n - skip),
                                                       &std::free);
  for (int i = 0; i < n - skip; i++) {
    out += "  ";
    out += symbols ? readableFrame(symbols.get()[i]) : fmt::format("{}", frames[skip + i]);
    out += '\n';
  }
  return out;
}

enum class Asked { Answered, Silent, Stuck };

Asked askThread(pid_t tid) {
  ask.n = 0;
  ask.done.store(false);
  ask.who.store(tid);
  if (::syscall(SYS_tgkill, ::getpid(), tid, dumpSignal()) != 0) {
    ask.who.store(0);
    return Asked::Silent;
  }
  auto waitDone = [](auto limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ask.done.load()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  if (waitDone(kAnswerWait)) {
    ask.who.store(0);
    return Asked::Answered;
  }
  pid_t expected = tid;
  if (ask.who.compare_exchange_strong(expected, 0)) return Asked::Silent;
  // It began answering just now.
  if (waitDone(kFinishWait)) {
    ask.who.store(0);
    return Asked::Answered;
  }
  return Asked::Stuck;
}

}  // namespace

std::string threadStacks(size_t limit) {
  std::lock_guard lock(dumpMu);
  install();
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::string out;
  bool stuck = false;
  for (pid_t tid : threadIds()) {
    std::string block = threadHead(tid);
    if (tid == self) {
      void* frames[kMaxFrames];
      int n = ::backtrace(frames, kMaxFrames);
      block += " — the thread writing this dump\n" + framesText(frames, n, 1);
    } else if (stuck) {
      block += " — not asked\n";
    } else {
      switch (askThread(tid)) {
        case Asked::Answered:
          // The first frame is the signal handler itself.
          block += "\n" + framesText(ask.frames, ask.n, 1);
          break;
        case Asked::Silent:
          block += " — did not answer (signals blocked, or gone)\n";
          break;
        case Asked::Stuck:
          block += " — began answering and did not finish; no further thread asked\n";
          stuck = true;
          break;
      }
    }
    block += '\n';
    out += block;
    if (out.size() >= limit) break;
  }
  if (out.size() > limit) {
    const std::string cut = "… (cut here: the dump is limited)\n";
    out.resize(limit > cut.size() ? limit - cut.size() : 0);
    out += cut.substr(0, std::min(cut.size(), limit));
  }
  return out;
}

}  // namespace palimbrosa::app
