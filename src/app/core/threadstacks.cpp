#include "app/core/threadstacks.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "app/core/stack.h"

namespace palimbrosa::app {

namespace {

constexpr int kMaxFrames = 64;
constexpr int64_t kAnswerWaitMs = 200;
// A thread that began its answer only runs backtrace; if even that does not end, the thread is
// stopped by a debugger or worse, and no further thread is asked.
constexpr int64_t kFinishWaitMs = 1000;
constexpr size_t kMaxThreads = 4096;

// A real-time signal that no other part of the program uses.
int dumpSignal() {
  return SIGRTMIN + 4;
}

// One outstanding question. `who` holds the id of the thread asked; the thread swaps in its
// negated id when it begins answering, so an answer that arrives after the asker gave up is
// never mistaken for the next thread's. The stall dump and a fatal dump each have their own, so
// a crash during a stall dump still gets its answers.
struct Ask {
  std::atomic<pid_t> who{0};
  std::atomic<bool> done{false};
  void* frames[kMaxFrames];
  int n = 0;
};
Ask stallAsk;
Ask fatalAsk;
std::mutex dumpMu;  // one stall dump at a time
std::atomic<bool> fatalBegun{false};
pid_t fatalIds[kMaxThreads];  // the fatal dump's own, so that it needs no allocation

pid_t threadId() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

void answer(Ask& a, pid_t me) {
  pid_t expected = me;
  if (a.who.compare_exchange_strong(expected, -me)) {
    a.n = ::backtrace(a.frames, kMaxFrames);
    a.done.store(true);
  }
}

void onDumpSignal(int) {
  const int savedErrno = errno;
  const pid_t me = threadId();
  answer(stallAsk, me);
  answer(fatalAsk, me);
  errno = savedErrno;
}

// Milliseconds of the monotonic clock, and a short sleep: both safe inside a signal handler.
int64_t monoMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}
void sleepOneMs() {
  timespec t{0, 1000000};
  ::nanosleep(&t, nullptr);
}

// Text built in a fixed buffer, cut at its end; nothing here allocates.
class Line {
 public:
  Line(char* buf, size_t cap) : buf_(buf), cap_(cap) {}
  Line& add(const char* s, size_t n) {
    n = std::min(n, cap_ - len_);
    std::memcpy(buf_ + len_, s, n);
    len_ += n;
    return *this;
  }
  Line& add(const char* s) { return add(s, std::strlen(s)); }
  Line& num(int64_t v) {
    char digits[24];
    size_t n = 0;
    const bool negative = v < 0;
    uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (negative) digits[n++] = '-';
    std::reverse(digits, digits + n);
    return add(digits, n);
  }
  const char* data() const { return buf_; }
  size_t size() const { return len_; }

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
};

// The whole small file at path into buf (its length; 0 when it cannot be read).
size_t readSmall(const char* path, char* buf, size_t cap) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t n = 0;
  while (n < cap) {
    const ssize_t got = ::read(fd, buf + n, cap - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  ::close(fd);
  return n;
}

// The ids of this process's threads, ascending; at most cap of them.
size_t listThreads(pid_t* ids, size_t cap) {
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  alignas(dirent64) char buf[2048];
  size_t n = 0;
  for (ssize_t got; (got = ::getdents64(dir, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      int64_t id = 0;
      const char* c = e->d_name;
      for (; *c >= '0' && *c <= '9' && id < INT32_MAX; ++c)
        id = id * 10 + (*c - '0');
      if (*c != '\0' || id <= 0 || id >= INT32_MAX || n == cap) continue;
      ids[n++] = static_cast<pid_t>(id);
    }
  }
  ::close(dir);
  std::sort(ids, ids + n);
  return n;
}

// `thread 12345 "name" (S)`: the id, the thread's name and its scheduler state.
void threadHead(pid_t tid, Line& out) {
  char path[64];
  Line base(path, sizeof path - 8);
  base.add("/proc/self/task/").num(tid);
  const size_t baseLen = base.size();

  char name[64];
  std::memcpy(path + baseLen, "/comm", 6);
  size_t nameLen = readSmall(path, name, sizeof name);
  while (nameLen > 0 && (name[nameLen - 1] == '\n' || name[nameLen - 1] == '\r'))
    nameLen--;

  char stat[512];
  std::memcpy(path + baseLen, "/stat", 6);
  const size_t statLen = readSmall(path, stat, sizeof stat);
  // The name in stat may hold blanks and parentheses: the state follows the last ')'.
  char state = '?';
  for (size_t i = statLen; i-- > 0;) {
    if (stat[i] != ')') continue;
    if (i + 2 < statLen) state = stat[i + 2];
    break;
  }
  out.add("thread ").num(tid).add(" \"").add(name, nameLen).add("\" (").add(&state, 1).add(")");
}

std::string threadHead(pid_t tid) {
  char buf[128];
  Line l(buf, sizeof buf);
  threadHead(tid, l);
  return std::string(l.data(), l.size());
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

Asked askThread(Ask& a, pid_t tid) {
  a.n = 0;
  a.done.store(false);
  a.who.store(tid);
  if (::syscall(SYS_tgkill, ::getpid(), tid, dumpSignal()) != 0) {
    a.who.store(0);
    return Asked::Silent;
  }
  auto waitDone = [&a](int64_t ms) {
    const int64_t until = monoMs() + ms;
    while (!a.done.load()) {
      if (monoMs() >= until) return false;
      sleepOneMs();
    }
    return true;
  };
  if (waitDone(kAnswerWaitMs)) {
    a.who.store(0);
    return Asked::Answered;
  }
  pid_t expected = tid;
  if (a.who.compare_exchange_strong(expected, 0)) return Asked::Silent;
  // It began answering just now.
  if (waitDone(kFinishWaitMs)) {
    a.who.store(0);
    return Asked::Answered;
  }
  return Asked::Stuck;
}

const char* silentText(Asked asked) {
  return asked == Asked::Silent
             ? " — did not answer (signals blocked, or gone)\n"
             : " — began answering and did not finish; no further thread asked\n";
}

void writeAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, s, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    s += put;
    n -= static_cast<size_t>(put);
  }
}
void writeAll(int fd, const Line& l) {
  writeAll(fd, l.data(), l.size());
}

// One frame a line, each indented like the stall dump's.
void writeFrames(int fd, void* const* frames, int n, int skip) {
  for (int i = skip; i < n; i++) {
    writeAll(fd, "  ", 2);
    ::backtrace_symbols_fd(frames + i, 1, fd);
  }
}

}  // namespace

void prepareThreadStacks() {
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

std::string threadStacks(size_t limit) {
  std::lock_guard lock(dumpMu);
  prepareThreadStacks();
  const pid_t self = threadId();
  std::vector<pid_t> ids(kMaxThreads);
  ids.resize(listThreads(ids.data(), ids.size()));
  std::string out;
  bool stuck = false;
  for (pid_t tid : ids) {
    std::string block = threadHead(tid);
    if (tid == self) {
      void* frames[kMaxFrames];
      int n = ::backtrace(frames, kMaxFrames);
      block += " — the thread writing this dump\n" + framesText(frames, n, 1);
    } else if (stuck) {
      block += " — not asked\n";
    } else {
      const Asked asked = askThread(stallAsk, tid);
      // The first frame is the signal handler itself.
      if (asked == Asked::Answered) {
        block += '\n';
        block += framesText(stallAsk.frames, stallAsk.n, 1);
      } else {
        block += silentText(asked);
      }
      stuck = asked == Asked::Stuck;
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

bool writeFatalStacks(int fd, int sig) {
  if (fatalBegun.exchange(true)) return false;
  char buf[256];
  {
    Line l(buf, sizeof buf);
    const char* abbrev = ::sigabbrev_np(sig);
    l.add("\n==== FATAL SIGNAL ").num(sig).add(" (SIG").add(abbrev ? abbrev : "?");
    l.add("): the stacks of every thread ====\n");
    writeAll(fd, l);
  }

  // The failing thread first: its stack is the one that tells what went wrong.
  const pid_t self = threadId();
  {
    Line l(buf, sizeof buf);
    threadHead(self, l);
    l.add(" — the thread that failed\n");
    writeAll(fd, l);
    void* frames[kMaxFrames];
    const int n = ::backtrace(frames, kMaxFrames);
    writeFrames(fd, frames, n, 1);
    writeAll(fd, "\n", 1);
  }

  const size_t count = listThreads(fatalIds, kMaxThreads);
  bool stuck = false;
  for (size_t i = 0; i < count; i++) {
    const pid_t tid = fatalIds[i];
    if (tid == self) continue;
    Line l(buf, sizeof buf);
    threadHead(tid, l);
    if (stuck) {
      l.add(" — not asked\n");
      writeAll(fd, l);
    } else {
      const Asked asked = askThread(fatalAsk, tid);
      if (asked == Asked::Answered) {
        l.add("\n");
        writeAll(fd, l);
        writeFrames(fd, fatalAsk.frames, fatalAsk.n, 1);
      } else {
        l.add(silentText(asked));
        writeAll(fd, l);
      }
      stuck = asked == Asked::Stuck;
    }
    writeAll(fd, "\n", 1);
  }
  const char end[] = "==== END FATAL DUMP ====\n";
  writeAll(fd, end, sizeof end - 1);
  return true;
}

}  // namespace palimbrosa::app
