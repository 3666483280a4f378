// The call and its capture task: the caller only waits, for the first of the window, its stop
// token and the deadline; the task records on a thread of its own and hands its one result to a
// slot that it shares with the caller, so that it can always finish, even for a caller gone.
#include "earcap/earcap.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "earcap/cutter.h"
#include "earcap/stream.h"
#include "mono/mono.h"

namespace palimbrosa::earcap {

bool Is(const std::string& err, std::string_view kind) {
  return !kind.empty() && err.rfind(kind, 0) == 0;
}

bool Supported() { return true; }

double Window::EndMs() const {
  return Rate > 0 ? StartMs + static_cast<double>(PCM.size()) * 1000.0 / Rate : StartMs;
}

namespace detail {

int64_t leadMs(std::chrono::nanoseconds lead) {
  if (lead.count() == 0) return 300;
  const auto clamped = std::clamp<std::chrono::nanoseconds>(lead, std::chrono::milliseconds(50),
                                                            std::chrono::milliseconds(1000));
  return std::chrono::duration_cast<std::chrono::milliseconds>(clamped).count();
}

base::Result<plan> newPlan(int64_t t0, int ms, const Options& opts, int64_t now) {
  if (ms < 1 || ms > kMaxWindowMs)
    return base::Fail(
        fmt::format("earcap: a window of {} ms (it must be 1 to {})", ms, kMaxWindowMs));
  if (t0 <= now) return base::Fail(fmt::format("{} ({} ms ago)", ErrT0Passed, now - t0));
  if (t0 - now > kMaxAheadMs)
    return base::Fail(
        fmt::format("earcap: t0 is {} ms away (at most {}): is it on this PC's clock?", t0 - now,
                    kMaxAheadMs));
  const int64_t lead = leadMs(opts.Lead);
  plan p;
  p.t0 = t0;
  p.ms = ms;
  p.openAt = t0 - lead - 1000;
  p.startAt = t0 - lead;
  p.endAt = t0 + ms;
  p.giveUpAt = t0 + ms + 1000;
  p.deadline = t0 + ms + 3000;
  return p;
}

}  // namespace detail

namespace {

using detail::plan;

// What the call and its task share: the one result and the flag that tells the task to give up.
struct shared {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<base::Result<Window>> result;  // guarded by mu
  std::atomic<bool> stop{false};

  // Never blocks the task: the first result stays, whoever reads it.
  void put(base::Result<Window> r) {
    std::lock_guard lock(mu);
    if (!result) result.emplace(std::move(r));
    cv.notify_all();
  }
};

// Sleeps until the NowMs time at, 100 ms at a time, giving up when the flag is set.
base::Status waitUntil(int64_t at, const std::atomic<bool>& stop) {
  for (;;) {
    if (stop) return base::Fail(std::string(ErrTooSlow));
    const int64_t now = mono::NowMs();
    if (now >= at) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(at - now, 100)));
  }
}

base::Result<Window> capture(const plan& p, bool noRaw, const std::string& source,
                             const std::atomic<bool>& stop) {
  if (auto s = waitUntil(p.openAt, stop); !s) return base::Fail(s.error());
  const int64_t began = mono::NowMs();
  detail::stream st;  // closed when the task ends, whatever happened
  if (auto s = st.open(noRaw, source, stop); !s) return base::Fail(s.error());
  const int64_t openMs = mono::NowMs() - began;

  if (auto s = waitUntil(p.startAt, stop); !s) return base::Fail(s.error());
  const int64_t startedAt = mono::NowMs();
  if (startedAt >= p.endAt)
    return base::Fail(fmt::format("{}: the microphone took {} ms to open, and the window was over",
                                  ErrT0Passed, openMs));
  if (auto s = st.start(); !s) return base::Fail(s.error());

  const int rate = st.format().rate;
  const int64_t t0q = (p.t0 - mono::kOffsetMs) * 10'000 + mono::Base100ns();
  detail::cutter cut(t0q, rate, int64_t{p.ms} * rate * 10'000, st.latency());
  if (auto s = st.listen(cut, p, stop); !s) return base::Fail(s.error());

  if (!cut.anchored()) {
    if (cut.seen() && cut.firstPosition() >= cut.W())
      return base::Fail(
          fmt::format("{}: the stream's first packet came after the window (opened in {} ms)",
                      ErrT0Passed, openMs));
    return base::Fail(std::string(ErrNothingHeard));
  }
  Window w;
  w.Rate = rate;
  w.StartMs = static_cast<double>(p.t0) + static_cast<double>(cut.phase()) / (10'000.0 * rate);
  w.Holes = static_cast<int>(cut.size() - cut.filled());
  w.EstimatedSamples = static_cast<int>(cut.estimatedCount());
  w.Estimated = w.EstimatedSamples > 0;
  w.Raw = false;
  w.Device = st.device();
  w.Silent = static_cast<int>(cut.silent());
  w.Glitches = static_cast<int>(cut.glitches());
  w.Overlap = static_cast<int>(cut.overlap());
  w.Packets = static_cast<int>(cut.packets());
  w.PCM = cut.takeSlots();
  w.Info = st.describe() + "; opened in " + std::to_string(openMs) + " ms, started " +
           (startedAt <= p.t0
                ? std::to_string(p.t0 - startedAt) + " ms before t0"
                : std::to_string(startedAt - p.t0) + " ms AFTER t0 (the window's start is holes)");
  return w;
}

void run(const std::shared_ptr<shared>& sh, const plan& p, bool noRaw, const std::string& source) {
  base::Result<Window> r = base::Fail("");
  try {
    r = capture(p, noRaw, source, sh->stop);
  } catch (const std::exception& e) {
    r = base::Fail(fmt::format("earcap: internal error: {}", e.what()));
  } catch (...) {
    r = base::Fail("earcap: internal error: unknown");
  }
  sh->put(std::move(r));
}

}  // namespace

base::Result<Window> Record(int64_t t0, int ms, Options opts) {
  auto p = detail::newPlan(t0, ms, opts, mono::NowMs());
  if (!p) return base::Fail(p.error());
  const plan pl = *p;
  auto sh = std::make_shared<shared>();
  try {
    // The task shares the slot and the flag, and owns its stream: it ends by itself.
    std::thread([sh, pl, noRaw = opts.NoRaw, source = opts.Source] {
      run(sh, pl, noRaw, source);
    }).detach();
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("earcap: internal error: {}", e.what()));
  }
  std::unique_lock lock(sh->mu);
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(std::max<int64_t>(0, pl.deadline - mono::NowMs()));
  if (sh->cv.wait_until(lock, opts.Stop, until, [&] { return sh->result.has_value(); }))
    return std::move(*sh->result);
  sh->stop = true;
  if (opts.Stop.stop_requested()) return base::Fail(std::string(ErrStopped));
  return base::Fail(std::string(ErrTooSlow));
}

}  // namespace palimbrosa::earcap
