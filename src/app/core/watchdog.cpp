/*
 * Tick queues a beat for the UI thread, then asks UIWatch how old the last beat that ran there is.
 * UIWatch only compares times and keeps the state between ticks; Watchdog turns its verdict into a
 * log note and, when a stall begins, a stack dump. Within UIWatch the two threads share only the
 * atomic lastBeat.
 */
#include "app/core/watchdog.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "app/app.h"
#include "app/core/threadstacks.h"

namespace palimbrosa::app {

namespace {

// A tick more than this after the previous one means the whole process stood still.
constexpr int64_t kStandStillMs = 3000;
// The UI thread counts as answering while its last beat is at most this old.
constexpr int64_t kAnswerMs = 4000;
// A modal wait is excused for at most this long.
constexpr int64_t kModalExcuseMs = 60000;
constexpr size_t kDumpLimit = size_t{1} << 20;

void writeText(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to tell about a crash log that cannot be written
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int64_t BootClock::NowMs() const {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// The order of the checks matters: a standstill comes first, since it ages the last beat just as a
// stall does, then a modal wait's excuse and end, then the stall itself.
UIWatch::Answer UIWatch::TickModal(int64_t now, int64_t modalStart) {
  const int64_t gap = now - lastTick;
  lastTick = now;
  if (gap > kStandStillMs) {
    // The UI thread's age starts again from zero after the pause; a stall open at this point is
    // dropped without a StallEnded.
    lastBeat.store(now);
    stalling = false;
    modalFrom = 0;
    fresh = 0;
    return {StoodStill, gap};
  }
  // The end of an excused wait counts as a beat; otherwise the old age could be reported as a
  // stall before the queued beats have run.
  const int64_t seen = std::max(lastBeat.load(), fresh);
  const int64_t age = now - seen;
  // With the last beat at 9800 and the modal wait from 10000, a tick at 14000 finds an age of 4200
  // and excuses it; at 70001 the wait is 60001 ms old and the stall is reported.
  if (modalStart != 0 && !stalling && age > kAnswerMs && now - modalStart <= kModalExcuseMs) {
    if (modalFrom == 0) modalFrom = seen;
    return {Nothing, age};
  }
  if (modalStart == 0 && modalFrom != 0 && !stalling) {
    const int64_t from = modalFrom;
    modalFrom = 0;
    fresh = now;
    return {ModalEnded, now - from};
  }
  if (age > kAnswerMs) {
    if (stalling) return {Nothing, age};
    stalling = true;
    stalledAt = now;
    // Cleared so that the end of this stall is not followed by a ModalEnded for the same wait.
    modalFrom = 0;
    return {StallBegins, age};
  }
  if (stalling) {
    stalling = false;
    // Counted from the report, so the silence before it is not included.
    return {StallEnded, now - stalledAt};
  }
  return {Nothing, age};
}

Watchdog::Watchdog(WatchdogInputs in) : in_(std::move(in)) {
  // Static, because beats still queued on the UI thread may read the clock after the watchdog is
  // gone.
  static const BootClock boot;
  clock_ = in_.clock ? in_.clock : &boot;
  if (!in_.stacks) in_.stacks = [] { return threadStacks(kDumpLimit); };
  watch_ = std::make_shared<UIWatch>(clock_->NowMs());
}

bool Watchdog::Tick() {
  if (in_.closing && in_.closing()) return false;
  const int64_t now = clock_->NowMs();
  std::shared_ptr<UIThread> ui = in_.window ? in_.window() : nullptr;
  if (!ui) {
    // Nothing can be stalled before the window exists.
    watch_->lastBeat.store(now);
    (void)watch_->TickModal(now, 0);
    return true;
  }
  // The beat holds the watch and the clock rather than this, so it may run after the Watchdog is
  // destroyed. It stores the time at which it runs, not the time it was queued.
  ui->Dispatch([watch = watch_, clock = clock_] { watch->Beat(clock->NowMs()); });
  const int64_t modalStart = ui->ModalSince();
  const UIWatch::Answer a = watch_->TickModal(now, modalStart);
  switch (a.verdict) {
    case UIWatch::StallBegins:
      stallBegins(a.ms, now, modalStart);
      break;
    case UIWatch::StallEnded:
      in_.rec->Note("WARN", fmt::format("the window started answering again after {} ms — the "
                                        "stack dump is in crash.log",
                                        a.ms));
      break;
    case UIWatch::StoodStill:
      in_.rec->Note("UI", fmt::format("⏸ the whole app stood still for {} s (the PC asleep?) — "
                                      "not a stall",
                                      a.ms / 1000));
      if (in_.app) in_.app->wokeAt.store(in_.app->now());
      break;
    case UIWatch::ModalEnded:
      in_.rec->Note("UI", fmt::format("🪟 the window waited {} ms inside Windows' own loop (a "
                                      "title-bar button held, the window moved or sized, or a "
                                      "menu open) — not a stall",
                                      a.ms));
      break;
    case UIWatch::Nothing:
      break;
  }
  return true;
}

void Watchdog::stallBegins(int64_t ms, int64_t now, int64_t modalStart) {
  std::string modal;
  // A stall that begins during a modal wait has outlasted the excuse, so this figure is at least
  // 60.
  if (modalStart != 0) {
    modal = fmt::format(", {} s of it inside Windows' own modal loop", (now - modalStart) / 1000);
  }
  in_.rec->Note("WARN", fmt::format("the window has not answered for {} ms{} — writing every "
                                    "stack to the crash log now",
                                    ms, modal));
  dump(ms);
}

void Watchdog::dump(int64_t ms) {
  // The log's newest lines reach the disk first, so the two files tell one story.
  in_.rec->Flush();
  const int fd = in_.crashLog >= 0 ? in_.crashLog : STDERR_FILENO;
  std::string stacks = in_.stacks();
  // A stacks function from the inputs is not told the limit, so it is applied here too.
  if (stacks.size() > kDumpLimit) stacks.resize(kDumpLimit);
  writeText(fd, fmt::format("\n==== UI THREAD STALLED {} ms at {} ====\n", ms,
                           detail::rfc3339(std::time(nullptr))));
  writeText(fd, stacks);
  writeText(fd, "\n==== END STALL DUMP ====\n");
  if (in_.crashLog >= 0) ::fsync(in_.crashLog);
}

void Watchdog::Run(std::stop_token stop) {
  try {
    while (Tick()) {
      if (!detail::waitOrStop(stop, 1000)) return;
    }
  } catch (...) {
    // A watchdog that failed must not take the program with it; the window goes on unwatched.
  }
}

namespace detail {

bool waitOrStop(std::stop_token stop, int64_t ms) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is always false and nobody notifies, so only the timeout or the stop token ends
  // the wait.
  cv.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; });
  return !stop.stop_requested();
}

}  // namespace detail

}  // namespace palimbrosa::app
