/*
 * Plays the voice on the default audio device from a thread of its own and follows that device
 * when it changes or disappears. Start launches audioLoop, waits for the first open, and only then
 * launches watchLoop. The audio loop alone opens, steps and closes the stream; the watch loop just
 * raises moveReq or reports a stuck driver, and other threads leave a new source in srcNext. State
 * read from outside is guarded by mu, the source handover by srcMu, and the end of the audio loop
 * is announced through doneMu.
 */
#include "voiceout/output.h"

#include <execinfo.h>
#include <time.h>

#include <cmath>
#include <exception>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace palimbrosa::voiceout {
namespace {

// reopen compares this text and kOtherRate with the error it gets back, so the errors must carry
// the constants unchanged.
constexpr char kLate[] = "voiceout: the output did not open in time";
constexpr char kOtherRate[] = "voiceout: the new output runs at another rate";
constexpr char kStopped[] = "voiceout: stopped";
constexpr char kStuck[] = "voiceout: the audio driver stopped answering";

std::chrono::milliseconds orDefault(std::chrono::milliseconds v, std::chrono::milliseconds d) {
  // Zero and negative durations both mean "not set".
  return v.count() > 0 ? v : d;
}

// The stack of the calling thread, its frames joined by " | ", at most 12 of them.
std::string outputStack() {
  void* frames[12];
  const int n = ::backtrace(frames, 12);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names && i < n; i++) {
    if (i > 0) out += " | ";
    out += names[i];
  }
  // backtrace_symbols returns one block holding all the strings, so one free releases them.
  std::free(names);
  return out;
}

std::string caughtText(const std::exception_ptr& e) {
  try {
    // Rethrowing is the way to get at the type of a held exception.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an unknown failure";
  }
}

std::string oneDecimal(double v) {
  return fmt::format("{:.1f}", v);
}

// One value handed from a thread to a waiter that may have given up.
template <typename T>
struct handOver {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  // Set under mu by a waiter that gives up, so the giver knows it must dispose of the value
  // itself.
  bool abandoned = false;
};

}  // namespace

int64_t Output::WakeClockNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool Output::DriverStuck(int64_t lastWakeNs, int64_t nowNs) {
  // 0 means that no wake-up has been recorded yet, which must not count as an endless silence.
  return lastWakeNs != 0 && nowNs - lastWakeNs >= std::chrono::nanoseconds(kStuckAfter).count();
}

Output::Output(Config c) : cfg(std::move(c)) {
  if (!cfg.open) cfg.open = openDefault;
  if (!cfg.thread) cfg.thread = comThread;
  // The built-in endpoint check brings its own runner with it and replaces one the caller set; a
  // caller's own check without a runner gets a plain detached thread below.
  if (!cfg.watch) {
    cfg.watch = defaultEndpointID;
    cfg.watchRun = comThreadPlain;
  }
  if (!cfg.watchRun)
    cfg.watchRun = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  cfg.watchEvery = orDefault(cfg.watchEvery, std::chrono::seconds(2));
  cfg.moveGap = orDefault(cfg.moveGap, std::chrono::seconds(10));
  cfg.startWait = orDefault(cfg.startWait, std::chrono::seconds(8));
  cfg.stopWait = orDefault(cfg.stopWait, std::chrono::seconds(3));
  cfg.lineEvery = orDefault(cfg.lineEvery, std::chrono::seconds(10));
}

base::Result<std::shared_ptr<Output>> Start(Config cfg) {
  if (!Supported()) return base::Fail("voiceout: this build has no own voice output on this PC");
  if (!cfg.Party) return base::Fail("voiceout: no party clock");
  auto o = std::make_shared<Output>(std::move(cfg));
  // Shared with the thread because Start may time out and return before the result is delivered.
  auto first = std::make_shared<handOver<base::Status>>();
  // The lambda holds o, so the output lives at least until the audio loop ends, even if the caller
  // drops it.
  o->cfg.thread([o, first] {
    o->audioLoop([first](base::Status s) {
      std::lock_guard lock(first->mu);
      first->value = std::move(s);
      first->cv.notify_all();
    });
  });
  std::unique_lock lock(first->mu);
  if (!first->cv.wait_for(lock, o->cfg.startWait, [&] { return first->value.has_value(); })) {
    // The open may still succeed later; audioLoop then sees this flag and closes the stream
    // instead of playing.
    o->stopReq.store(true);
    return base::Fail(kLate);
  }
  if (!first->value->ok()) return base::Fail(first->value->error());
  lock.unlock();
  o->cfg.watchRun([o] { o->watchLoop(); });
  return o;
}

void Output::say(const std::string& line) const {
  if (cfg.OnLine) cfg.OnLine(line);
}

void Output::audioLoop(const std::function<void(base::Status)>& started) {
  base::Status end;
  try {
    if (base::Status s = beginOpened(cfg.open, 0); !s) {
      started(s);
      signalDone();
      return;
    }
    // Start may have given up while the device was opening, and then nobody would ever stop this
    // stream.
    if (stopReq.load()) {
      closeStream();
      started(base::Fail(kLate));
      signalDone();
      return;
    }
    lastWake.store(WakeClockNs());
    started({});
    auto lineAt = std::chrono::steady_clock::now();
    while (true) {
      {
        // The new source is taken over here, between steps, so the renderer never has its source
        // swapped while it is working.
        std::lock_guard lock(srcMu);
        if (srcDirty) {
          src = srcNext;
          srcDirty = false;
          if (audioR) {
            audioR->Attach(src.get());
            audioR->TakeMaxGap();
            // The marks are taken anew so that the next status line counts from this source and
            // not from the one before.
            lineFrom = marks(audioR->Stats());
          }
        }
      }
      const auto now = std::chrono::steady_clock::now();
      // The first move happens at once, later ones at least moveGap apart. A request that comes
      // too early stays pending and is looked at again on the next turn.
      if (moveReq.load() && (!moved || now - lastMove >= cfg.moveGap)) {
        moveReq.store(false);
        moved = true;
        lastMove = now;
        say("🔊 voice out: the default output changed — moving the voice to it");
        if (end = reopen("the default output changed", false); !end) break;
      }
      const int rate = stream->Format().Rate;
      // Two periods in milliseconds, at least 10: 480 frames at 48000 Hz give 480 × 2000 / 48000 =
      // 20.
      const int waitMs = rate > 0 ? std::max(10, stream->PeriodFrames() * 2000 / rate) : 10;
      base::Result<bool> woke = stream->Wait(waitMs);
      // Stamped whatever the wait returned, since even a time-out shows that the driver call came
      // back.
      lastWake.store(WakeClockNs());
      if (!woke) {
        end = base::Fail(woke.error());
        break;
      }
      // A wait without the event is only counted; the step below still runs, so a missed event
      // does not leave the buffer unfilled.
      if (!*woke) eventLate++;
      if (stopReq.load()) break;
      base::Status step = audioR->Step();
      if (step) {
        {
          std::lock_guard lock(mu);
          stats = audioR->Stats();
        }
        if (std::chrono::steady_clock::now() - lineAt >= cfg.lineEvery) {
          lineAt = std::chrono::steady_clock::now();
          sayLine();
        }
        continue;
      }
      // Only lost devices use up the kMaxReopens allowance; moves to a new default pass counted as
      // false.
      if (DeviceGone(step.error()) && reopens < kMaxReopens) {
        if (end = reopen("the audio device went away", true); !end) break;
        continue;
      }
      end = step;
      break;
    }
  } catch (...) {
    const std::string what = caughtText(std::current_exception());
    say("🔊 voice out: internal error — " + what + " | " + outputStack());
    end = base::Fail("voiceout: internal error: " + what);
  }
  // The stream is already gone when a reopen failed. Otherwise remember must come first, as it
  // needs the renderer and the stream that closeStream drops.
  if (stream) {
    remember();
    closeStream();
  }
  // A requested stop leaves the loop with end still ok, so nothing is reported for it.
  if (!end) fail(end.error());
  // A source that reaches back to this output (it hands its chunks to OnChunk) must not keep it.
  src.reset();
  {
    std::lock_guard lock(srcMu);
    // A source attached but not yet taken over could hold the same cycle, so it is dropped too.
    srcNext.reset();
    srcDirty = false;
  }
  signalDone();
}

void Output::sayLine() {
  const RendererStats s = audioR->Stats();
  const lineMark now = marks(s);
  // The gap is taken and the marks moved even when no source is attached, so the next line does
  // not cover the idle stretch.
  const double gap = audioR->TakeMaxGap();
  const lineMark was = lineFrom;
  lineFrom = now;
  if (!src) return;
  // The counters run on, so the line shows differences: 7 underruns now against 5 at the last mark
  // reads as 2.
  std::string text = "🔊 voice out (this PC's own): lead " + oneDecimal(s.LeadMs) +
                     " ms = " + oneDecimal(s.TargetMs) + " ms buffered + " +
                     oneDecimal(s.PipelineMs) +
                     " ms to the speaker; since the last line: underruns " +
                     std::to_string(now.underruns - was.underruns) + ", seam trims " +
                     std::to_string(now.trims - was.trims) + ", re-placed " +
                     std::to_string(now.placed - was.placed) + ", late samples " +
                     std::to_string(now.late - was.late);
  if (now.eventLate > was.eventLate)
    text += ", " + std::to_string(now.eventLate - was.eventLate) +
            " wake-ups without the engine's event";
  text += ", longest wait between wake-ups " + oneDecimal(gap) +
          " ms (underruns since the output opened: " + std::to_string(s.Underruns) + ")";
  say(text);
}

Output::lineMark Output::marks(const RendererStats& s) const {
  // The order must match the fields of lineMark: wake-ups without an event, underruns, trims,
  // re-placings, late samples.
  return {eventLate, s.Underruns, s.Placer.Repeats + s.Placer.Drops,
          s.Placer.Placed + s.Placer.Behind + s.Placer.Steps, s.Placer.LateSamples};
}

base::Status Output::beginOpened(const Opener& opener, int expectRate) {
  try {
    base::Result<std::unique_ptr<Stream>> opened = opener();
    if (!opened) return base::Fail(opened.error());
    stream = std::move(*opened);
    // The first open passes 0 and accepts any rate; reopen passes the old stream's rate and
    // refuses another.
    if (expectRate > 0 && stream->Format().Rate != expectRate) {
      closeStream();
      return base::Fail(kOtherRate);
    }
    return begin();
  } catch (...) {
    const std::string what = caughtText(std::current_exception());
    // The failure may have come after the stream was stored, so it is closed here before the error
    // is returned.
    if (stream) closeStream();
    say("🔊 voice out: internal error — " + what + " | " + outputStack());
    return base::Fail("voiceout: internal error: " + what);
  }
}

base::Status Output::begin() {
  const std::string endpoint = stream->ID();
  // 0 stands for an endpoint with nothing learned, and the line written below then calls it new.
  const double learned = cfg.Learned ? cfg.Learned(endpoint) : 0;
  const voiceout::Format f = stream->Format();
  auto renderer = std::make_shared<Renderer>(
      *stream, cfg.Party, cmap,
      Tuner(f.Rate, stream->PeriodFrames(), stream->BufferFrames(), learned));
  Stream* s = stream.get();
  // The default pause spins on the stream's own clock for 5000 units of 100 ns, which is 0.5 ms.
  const std::function<void()> pause = cfg.pause ? cfg.pause : [s] {
    const int64_t until = s->Now100ns() + 5000;
    while (s->Now100ns() < until) {
    }
  };
  const int prefill = renderer->Prime(pause);
  // The buffer is filled before the stream starts, so the device has something to play from its
  // first period. The renderer is told of the prefill only once it has succeeded.
  base::Status st = stream->Prefill(prefill);
  if (st) {
    renderer->NotePrefill(prefill);
    st = stream->Start();
  }
  if (!st) {
    closeStream();
    return st;
  }
  renderer->Attach(src.get());
  {
    // Published only after the stream has started, so PartyNow never reaches a renderer whose
    // start failed.
    std::lock_guard lock(mu);
    format = f;
    id = endpoint;
    r = renderer;
  }
  audioR = renderer;
  // eventLate belongs to the output and runs on across reopens, so its present value is the base
  // for the new stream.
  lineFrom = lineMark{eventLate};
  const std::string label = cfg.Name ? cfg.Name(endpoint) : "";
  say("🔊 voice out on: this PC's own output — " +
      (label.empty() ? std::string() : "“" + label + "”: ") + stream->Info() + "; keeps " +
      oneDecimal(renderer->TunerNow().TargetMs()) + " ms in the buffer (" +
      (learned > 0 ? "learned " + oneDecimal(learned) + " ms here before" : "a new endpoint") +
      ")");
  return {};
}

void Output::remember() {
  if (!audioR || !cfg.OnLearned || !stream) return;
  const std::string endpoint = stream->ID();
  // Without an endpoint id there is no key to store the learned buffer length under.
  if (endpoint.empty()) return;
  cfg.OnLearned(endpoint, audioR->TunerNow().TargetMs());
}

void Output::closeStream() {
  if (stream) stream->Close();
  {
    // PartyNow uses r while holding mu, so this waits for a call in progress before letting the
    // renderer go.
    std::lock_guard lock(mu);
    r.reset();
  }
  audioR.reset();
  // Destroyed last, because the renderer was built on this stream.
  stream.reset();
}

base::Status Output::reopen(const std::string& reason, bool counted) {
  reopening.store(true);
  // Clears the flag on whichever return is taken, so the watch loop cannot be left skipping its
  // checks.
  struct clearing {
    std::atomic<bool>& flag;
    ~clearing() { flag.store(false); }
  } clear{reopening};
  if (counted) reopens++;
  // Read now, because closeStream leaves no stream to ask.
  const int rate = stream->Format().Rate;
  remember();
  closeStream();
  say("🔊 voice out: " + reason + " — opening the default output again");
  base::Status last;
  for (int attempt = 0; attempt < 3; attempt++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (stopReq.load()) return base::Fail(kStopped);
    // The open runs on another thread under a time limit, so a hanging driver holds this thread
    // for startWait at most.
    last = beginOpened([this] { return boundedOpen(); }, rate);
    if (last) {
      // Reopening may have taken longer than the stuck limit. The fresh stamp is set before the
      // flag clears, so the watch loop does not judge the new stream by the old wake-up.
      lastWake.store(WakeClockNs());
      return last;
    }
    // Neither of these is tried again: each late attempt would cost a whole startWait, 8 seconds
    // by default.
    if (last.error() == kOtherRate || last.error() == kLate) return last;
  }
  return last;
}

base::Result<std::unique_ptr<Stream>> Output::boundedOpen() {
  using opened = base::Result<std::unique_ptr<Stream>>;
  auto slot = std::make_shared<handOver<opened>>();
  // The lambda copies the opener and shares the slot but does not capture this, so it may finish
  // long after the output has gone.
  cfg.thread([slot, open = cfg.open] {
    opened res = base::Fail("voiceout: internal error: the opener gave nothing");
    try {
      res = open();
    } catch (...) {
      res = base::Fail("voiceout: internal error: " + caughtText(std::current_exception()));
    }
    std::unique_lock lock(slot->mu);
    // value and abandoned are both decided under the slot's lock, so a stream is either handed
    // over or closed here, never both or neither.
    if (slot->abandoned) {
      lock.unlock();
      // Nobody waits for it any more: a stream that opened too late is let go at once.
      if (res) (*res)->Close();
      return;
    }
    slot->value = std::move(res);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, cfg.startWait, [&] { return slot->value.has_value(); })) {
    slot->abandoned = true;
    return base::Fail(kLate);
  }
  return std::move(*slot->value);
}

void Output::watchLoop() {
  // Doubles as the sleep between checks and ends the loop as soon as the audio loop signals that
  // it is done.
  while (!waitDone(cfg.watchEvery)) {
    // During a reopen the wake stamp is old and the endpoint id may still be the former one, so
    // both checks would mislead.
    if (reopening.load()) continue;
    if (DriverStuck(lastWake.load(), WakeClockNs())) {
      fail(kStuck);
      // The loop goes on until the audio thread ends; fail reports only once, so repeating it is
      // harmless.
      continue;
    }
    base::Result<std::string> now = cfg.watch();
    // A failed or empty reading is no evidence of a change. The flag only asks; the audio thread
    // does the move.
    if (now && !now->empty() && *now != EndpointID()) moveReq.store(true);
  }
}

void Output::fail(const std::string& err) {
  if (stopReq.load() || !cfg.OnFailed) return;
  // The audio and watch threads can both get here, and the exchange lets only the first one
  // report.
  if (failOnce.exchange(true)) return;
  say("🔊 voice out: this PC's own output stopped (" + err + ") — the voice goes back to the page");
  cfg.OnFailed(err);
}

void Output::signalDone() {
  std::lock_guard lock(doneMu);
  done = true;
  doneCv.notify_all();
}

bool Output::waitDone(std::chrono::milliseconds d) {
  std::unique_lock lock(doneMu);
  return doneCv.wait_for(lock, d, [&] { return done; });
}

void Output::Stop() {
  stopReq.store(true);
  // done is set only as the audio loop ends, so a call made on the audio thread, for instance from
  // OnFailed, waits out the whole stopWait. On a time-out the thread keeps its own hold on the
  // output.
  if (!waitDone(cfg.stopWait))
    say("🔊 voice out: the audio driver did not let go of the stream in time — carrying on "
        "without it");
}

voiceout::Format Output::Format() const {
  std::lock_guard lock(mu);
  return format;
}

std::string Output::EndpointID() const {
  std::lock_guard lock(mu);
  return id;
}

void Output::Attach(std::shared_ptr<voice::Source> s) {
  std::lock_guard lock(srcMu);
  srcNext = std::move(s);
  // Needed because srcNext may be null on purpose: the flag tells "detach the source" from
  // "nothing new".
  srcDirty = true;
}

void Output::OnChunk(const voice::Chunk& c) {
  // audioR is read without a lock and replaced by the audio thread, so chunks have to arrive on
  // that thread.
  if (audioR) audioR->OnChunk(c);
}

int64_t Output::PartyNow() const {
  {
    // Under mu: the renderer reads the stream's clock, and the stream is closed only after the
    // renderer is dropped under mu.
    std::lock_guard lock(mu);
    if (r) return r->PartyNow();
  }
  // With no stream open, before the start or during a reopen, the party clock is read directly.
  return cfg.Party();
}

RendererStats Output::Stats() const {
  std::lock_guard lock(mu);
  // A copy made after the last successful step, so it stays readable once the stream is closed.
  return stats;
}

}  // namespace palimbrosa::voiceout
