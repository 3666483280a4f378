// The capture on the PulseAudio client API: one private main loop and connection on the
// capture's own thread; one record stream per playback stream of this program's process tree,
// bound to that stream alone with pa_stream_set_monitor_stream.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "loopback/loopback.h"
#include "mono/mono.h"

namespace palimbrosa::loopback {

namespace {
constexpr int64_t kHeartbeatMs = 200;
constexpr int64_t kStartWaitMs = 5000;
constexpr int64_t kStopWaitMs = 1000;
constexpr size_t kSecond = kRate;
}  // namespace

// Shared by the caller's Capture and the detached capture thread, and freed when the last of them
// lets go. callback is set before the thread starts and then just read, so it needs no lock.
struct State {
  ChunkFn callback;
  std::atomic<bool> stopReq{false};
  std::atomic<int64_t> chunks{0}, frames{0}, silent{0}, glitches{0}, heartbeats{0}, panics{0},
      streams{0};

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable cv;
  bool done = false;
  std::string err;
  std::string info;
  pa_mainloop* loop = nullptr;       // for waking it; only while the thread runs
  std::optional<std::string> ready;  // "" = started, else why not

  // The first answer stands: an error after a successful start leaves ready at "" and reaches the
  // caller through err.
  void offerReady(const std::string& why) {
    std::lock_guard lock(mu);
    if (!ready) ready = why;
    cv.notify_all();
  }
  // Only the first error counts, and none caused by a stop.
  void fail(const std::string& why) {
    std::lock_guard lock(mu);
    if (err.empty() && !stopReq) err = why;
  }
  // Session's destructor clears loop under the same mutex before freeing it, so a wake from
  // another thread cannot touch a freed loop.
  void wake() {
    std::lock_guard lock(mu);
    if (loop) pa_mainloop_wakeup(loop);
  }
};

namespace {

// One record stream on one of our playback streams.
struct Rec {
  uint32_t sink = PA_INVALID_INDEX;
  pa_stream* stream = nullptr;
  std::vector<float> fifo;
  bool dead = false;
};

// Owns the connection and its streams, and lives wholly on the capture thread. libpulse runs the
// callbacks inside pa_mainloop_dispatch, so the maps and flags here need no lock; what other
// threads see sits in State. The server's events lead through scan, askInputs and settle to the
// set of recorded streams, while sound goes from take into each fifo and from there through mix
// and deliver to the callback.
class Session {
 public:
  explicit Session(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Streams go before their context, and the context before the loop whose API it uses.
  ~Session() {
    for (auto& [idx, r] : recs_)
      drop(r);
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) {
      std::lock_guard lock(s_->mu);
      s_->loop = nullptr;
      pa_mainloop_free(loop_);
    }
  }

  void run() {
    const int64_t began = mono::NowMs();
    if (std::string why = open(); !why.empty()) {
      s_->offerReady(why);
      return;
    }
    if (s_->stopReq) {
      s_->offerReady("loopback: the sound server did not start the capture in time");
      return;
    }
    {
      std::lock_guard lock(s_->mu);
      s_->info = fmt::format(
          "PulseAudio monitor of this app's own process tree (pid {}) on {}: {} Hz float mono, "
          "streams recorded one by one; opened in {} ms",
          ::getpid(),
          pa_context_get_server(ctx_) ? pa_context_get_server(ctx_) : "the default server", kRate,
          mono::NowMs() - began);
    }
    s_->offerReady("");
    if (std::string why = loop(); !why.empty()) s_->fail(why);
  }

 private:
  std::string open() {
    loop_ = pa_mainloop_new();
    if (!loop_) return "loopback: pa_mainloop_new: out of memory";
    {
      std::lock_guard lock(s_->mu);
      s_->loop = loop_;
    }
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "Palimbrosa own sound");
    if (!ctx_) return "loopback: pa_context_new: out of memory";
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return unavailable();
    // Start waits half a second longer than this, which leaves time for the reason found here to
    // reach its caller.
    const int64_t deadline = mono::NowMs() + kStartWaitMs;
    for (;;) {
      const pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) return unavailable();
      if (s_->stopReq || mono::NowMs() > deadline)
        return "loopback: the sound server did not start the capture in time";
      // Never blocks past the deadline, even on a server that never answers.
      if (pa_mainloop_prepare(loop_, 100000) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0)
        return unavailable();
    }
    pa_context_set_subscribe_callback(
        ctx_,
        [](pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
          static_cast<Session*>(self)->scan();
        },
        this);
    pa_operation* op =
        pa_context_subscribe(ctx_,
                             static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                                 PA_SUBSCRIPTION_MASK_SINK),
                             nullptr, nullptr);
    if (!op)
      return fmt::format("loopback: subscribing to the sound server's streams: {}",
                         pa_strerror(pa_context_errno(ctx_)));
    pa_operation_unref(op);
    // The subscription tells of changes only, so streams that already play have to be found by
    // this first scan.
    scan();
    return "";
  }

  std::string unavailable() const {
    return fmt::format(
        "{}: no sound server answered ({}); is PulseAudio (or PipeWire's pulse server) running?",
        kErrUnavailable, pa_strerror(pa_context_errno(ctx_)));
  }

  // Asks for the sinks (their monitors) and then the playback streams; one scan at a time, and a
  // scan asked for meanwhile runs when this one ends.
  void scan() {
    if (scanning_) {
      again_ = true;
      return;
    }
    scanning_ = true;
    monitors_.clear();
    inputs_.clear();
    // The callback runs once per sink with eol 0, then with eol nonzero at the end of the list or
    // on failure. The playback streams are asked for from there because settle needs monitors_
    // filled first.
    pa_operation* op = pa_context_get_sink_info_list(
        ctx_,
        [](pa_context*, const pa_sink_info* i, int eol, void* self) {
          auto* me = static_cast<Session*>(self);
          if (eol == 0 && i) me->monitors_[i->index] = i->monitor_source;
          if (eol != 0) me->askInputs();
        },
        this);
    if (op)
      pa_operation_unref(op);
    else
      scanning_ = false;
  }

  void askInputs() {
    pa_operation* op = pa_context_get_sink_input_info_list(
        ctx_,
        [](pa_context*, const pa_sink_input_info* i, int eol, void* self) {
          auto* me = static_cast<Session*>(self);
          if (eol == 0 && i) {
            // The process id is a property the playing client gives; a stream without it is passed
            // over. i and its strings last only for this callback, hence the copied numbers.
            const char* pid = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
            if (pid) me->inputs_.push_back({i->index, i->sink, std::atoi(pid)});
          }
          if (eol != 0) me->settle();
        },
        this);
    if (op)
      pa_operation_unref(op);
    else
      scanning_ = false;
  }

  struct Input {
    uint32_t index, sink;
    int pid;
  };

  // Records every stream of ours not yet recorded (or moved to another sink), lets go of the rest.
  void settle() {
    const std::vector<int> tree = detail::ProcessTree(::getpid());
    const std::set<int> ours(tree.begin(), tree.end());
    std::set<uint32_t> keep;
    for (const Input& in : inputs_) {
      if (!ours.count(in.pid)) continue;
      auto m = monitors_.find(in.sink);
      if (m == monitors_.end()) continue;
      keep.insert(in.index);
      auto it = recs_.find(in.index);
      // A stream moved to another sink needs a new recording, since ours is tied to the old sink's
      // monitor by PA_STREAM_DONT_MOVE. A dead one is tried again here.
      if (it != recs_.end() && it->second.sink == in.sink && !it->second.dead) continue;
      // Rec has no destructor, so overwriting the entry without this would leak the stream and
      // leave its callbacks set.
      if (it != recs_.end()) drop(it->second);
      recs_[in.index] = record(in.index, in.sink, m->second);
    }
    for (auto it = recs_.begin(); it != recs_.end();) {
      if (keep.count(it->first)) {
        ++it;
        continue;
      }
      drop(it->second);
      it = recs_.erase(it);
    }
    s_->streams = static_cast<int64_t>(recs_.size());
    scanning_ = false;
    // However many events came during the scan, one more scan covers them. The flag is cleared
    // first, or each scan would ask for another without end.
    if (again_) {
      again_ = false;
      scan();
    }
  }

  // The server is asked for mono at kRate and does the converting, so the fifos can be added
  // sample by sample. On failure the returned Rec is dead but still enters recs_, where a later
  // scan finds and replaces it.
  Rec record(uint32_t input, uint32_t sink, uint32_t monitor) {
    Rec r;
    r.sink = sink;
    const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, kRate, 1};
    r.stream = pa_stream_new(ctx_, "Palimbrosa own sound", &format, nullptr);
    if (!r.stream) {
      r.dead = true;
      return r;
    }
    // Has to come before the connect; it narrows the sink's monitor to this one playback stream.
    pa_stream_set_monitor_stream(r.stream, input);
    pa_stream_set_read_callback(
        r.stream, [](pa_stream* st, size_t, void* self) { static_cast<Session*>(self)->take(st); },
        this);
    pa_stream_set_overflow_callback(
        r.stream, [](pa_stream*, void* self) { static_cast<Session*>(self)->s_->glitches++; },
        this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // 441 samples of 4 bytes make 1764 bytes per fragment; PA_STREAM_ADJUST_LATENCY lets the
    // server fit its own latency to that.
    attr.fragsize = kRate / 100 * sizeof(float);  // 10 ms
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    const std::string dev = std::to_string(monitor);
    if (pa_stream_connect_record(
            r.stream, dev.c_str(), &attr,
            static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY)) < 0)
      r.dead = true;
    return r;
  }

  // Callbacks go first, so libpulse cannot call back for a stream being taken down. The null at
  // the end makes a second drop do nothing.
  void drop(Rec& r) {
    if (!r.stream) return;
    pa_stream_set_read_callback(r.stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(r.stream, nullptr, nullptr);
    pa_stream_disconnect(r.stream);
    pa_stream_unref(r.stream);
    r.stream = nullptr;
  }

  void take(pa_stream* st) {
    Rec* r = nullptr;
    for (auto& [idx, rec] : recs_)
      if (rec.stream == st) r = &rec;
    if (!r) return;
    const void* data = nullptr;
    size_t bytes = 0;
    // At most a second per delivery; the rest waits in the server for the next one.
    while (pa_stream_readable_size(st) > 0 && r->fifo.size() < kSecond) {
      if (pa_stream_peek(st, &data, &bytes) < 0 || bytes == 0) break;
      const size_t n = bytes / sizeof(float);
      if (!data) {
        // A hole in the stream: silence, never whatever lies behind a null pointer.
        r->fifo.insert(r->fifo.end(), n, 0.0f);
        s_->silent += static_cast<int64_t>(n);
      } else {
        const float* f = static_cast<const float*>(data);
        r->fifo.insert(r->fifo.end(), f, f + n);
      }
      // Counted per stream, holes included: two streams bringing 441 samples each add 882 here,
      // though the mix is 441 long.
      s_->frames += static_cast<int64_t>(n);
      pa_stream_drop(st);
    }
  }

  // Mixes what every stream brought since the last delivery into one mono chunk.
  void mix() {
    // The longest fifo sets the length, and shorter ones leave silence at their end: with 441 and
    // 300 samples the last 141 come from the first alone. Sums are not clipped, so 0.8 and 0.7
    // give 1.5.
    size_t n = 0;
    for (auto& [idx, r] : recs_)
      n = std::max(n, r.fifo.size());
    out_.assign(n, 0.0f);
    for (auto& [idx, r] : recs_) {
      for (size_t i = 0; i < r.fifo.size(); i++)
        out_[i] += r.fifo[i];
      r.fifo.clear();
    }
  }

  void deliver(int64_t at) {
    try {
      s_->callback(std::span<const float>(out_.data(), out_.size()), kRate, at);
    } catch (...) {
      s_->panics++;
    }
  }

  std::string loop() {
    out_.reserve(48510);
    int64_t period = mono::NowMs();
    for (;;) {
      if (s_->stopReq) return "";
      // A last delivery at 1000 and a clock at 1050 leave 150 ms, given to pa_mainloop_prepare as
      // 150000 microseconds. Without this limit a silent program would get no heartbeat.
      const int64_t wait = std::max<int64_t>(0, period + kHeartbeatMs - mono::NowMs());
      if (pa_mainloop_prepare(loop_, static_cast<int>(wait * 1000)) < 0 ||
          pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
        return "loopback: the sound server's main loop failed";
      // Asked again after the wait, so a stop that came meanwhile is not followed by another
      // delivery.
      if (s_->stopReq) return "";
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)))
        return fmt::format("loopback: the sound server went away ({})",
                           pa_strerror(pa_context_errno(ctx_)));
      // Marked only: what its fifo already holds is still mixed, and a later scan replaces the
      // stream.
      for (auto& [idx, r] : recs_)
        if (r.stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(r.stream))) r.dead = true;
      mix();
      const int64_t now = mono::NowMs();
      if (!out_.empty()) {
        s_->chunks++;
        deliver(now);
        period = now;
      } else if (now - period >= kHeartbeatMs) {
        s_->heartbeats++;
        deliver(now);
        period = now;
      }
    }
  }

  std::shared_ptr<State> s_;
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::map<uint32_t, Rec> recs_;
  std::map<uint32_t, uint32_t> monitors_;  // sink -> its monitor source
  std::vector<Input> inputs_;
  bool scanning_ = false, again_ = false;
  std::vector<float> out_;
};

void runCapture(std::shared_ptr<State> s) {
  try {
    // The temporary Session is destroyed at the end of this line, so by the time done is set the
    // connection and its loop are gone.
    Session(s).run();
  } catch (const std::exception& e) {
    const std::string why = std::string("loopback: internal error: ") + e.what();
    // Both are called because the error may come before or after the start was answered: Start
    // returns the first, Err shows the second.
    s->offerReady(why);
    s->fail(why);
  } catch (...) {
    s->offerReady("loopback: internal error: unknown");
    s->fail("loopback: internal error: unknown");
  }
  std::lock_guard lock(s->mu);
  s->done = true;
  s->cv.notify_all();
}

}  // namespace

bool IsUnavailable(const std::string& err) {
  // rfind from position 0 looks only at the beginning, where unavailable() puts the marker text.
  return err.rfind(kErrUnavailable, 0) == 0;
}

bool Supported() {
  return true;
}

base::Result<std::shared_ptr<Capture>> Start(ChunkFn callback) {
  if (!callback) return base::Fail("loopback: Start needs a chunk callback");
  auto s = std::make_shared<State>();
  s->callback = std::move(callback);
  // The thread owns the state with us: a Stop that gave up waiting leaves nothing dangling.
  std::thread(runCapture, s).detach();
  std::unique_lock lock(s->mu);
  const bool answered = s->cv.wait_for(lock, std::chrono::milliseconds(kStartWaitMs + 500),
                                       [&] { return s->ready.has_value(); });
  if (!answered) {
    s->stopReq = true;
    // Not s->wake(): it would lock mu, which this thread already holds.
    if (s->loop) pa_mainloop_wakeup(s->loop);
    return base::Fail("loopback: the sound server did not start the capture in time");
  }
  if (!s->ready->empty()) {
    const std::string why = *s->ready;
    s->stopReq = true;
    s->cv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [&] { return s->done; });
    return base::Fail(why);
  }
  lock.unlock();
  return std::make_shared<Capture>(s);
}

void Capture::Stop() {
  if (!s_) return;
  // Set before the wake, or the loop could wake, see no stop and sleep again.
  s_->stopReq = true;
  s_->wake();
  WaitDone(kStopWaitMs);
}

bool Capture::Done() const {
  if (!s_) return true;
  std::lock_guard lock(s_->mu);
  return s_->done;
}

bool Capture::WaitDone(int64_t ms) const {
  if (!s_) return true;
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s_->done; });
}

std::string Capture::Err() const {
  if (!s_) return "";
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::string Capture::Info() const {
  if (!s_) return "";
  std::lock_guard lock(s_->mu);
  return s_->info;
}

Capture::Stats Capture::Counts() const {
  if (!s_) return {};
  // The order has to match the fields of Stats. Each counter is read by itself, so while the
  // capture runs the set is not a picture of one moment.
  return {s_->chunks,     s_->frames, s_->silent, s_->glitches,
          s_->heartbeats, s_->panics, s_->streams};
}

}  // namespace palimbrosa::loopback
