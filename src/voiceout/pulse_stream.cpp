// The render stream on the PulseAudio client API (PipeWire's pulse server answers it too): a
// playback stream on the default sink (or one named by the caller) at exactly the sink's own
// rate and channels (the server never resamples it), driven through a threaded main loop whose
// write requests wake the audio thread through an eventfd. DONT_MOVE makes a vanished sink fail
// the stream instead of moving it: following the default output is the watch loop's job, which
// opens a new stream.
#include <poll.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audioout/audioout.h"
#include "mono/mono.h"
#include "voiceout/reportclock.h"
#include "voiceout/stream.h"

namespace palimbrosa::voiceout {

base::Error streamError(const std::string& call, int code) {
  return base::Fail("voiceout: " + call + ": " + pa_strerror(code));
}

int goneStreamCode() {
  return PA_ERR_KILLED;
}
int goneContextCode() {
  return PA_ERR_CONNECTIONTERMINATED;
}
int goneSinkCode() {
  return PA_ERR_NOENTITY;
}

bool DeviceGone(const std::string& err) {
  if (err.rfind("voiceout: ", 0) != 0) return false;
  for (int code : {goneStreamCode(), goneContextCode(), goneSinkCode()}) {
    const std::string tail = std::string(": ") + pa_strerror(code);
    if (err.size() > tail.size() && err.compare(err.size() - tail.size(), tail.size(), tail) == 0)
      return true;
  }
  return false;
}

bool Supported() {
  return true;
}

namespace {

constexpr int64_t kAskedUs = 40'000;  // the buffer asked for

int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

// The stream's sample format for a sink of the given one: its own when the renderer can write
// it, else float32.
pa_sample_format_t renderFormat(pa_sample_format_t sink) {
  switch (sink) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_FLOAT32LE:
      return sink;
    default:
      return PA_SAMPLE_FLOAT32LE;
  }
}

// The stream's sample format as a WAVEFORMATEX block, so that parseWaveFormat decides it.
std::vector<uint8_t> waveBlock(const pa_sample_spec& spec) {
  const uint16_t tag = spec.format == PA_SAMPLE_FLOAT32LE ? 3 : 1;
  const uint16_t bits = static_cast<uint16_t>(pa_sample_size(&spec) * 8);
  const uint16_t block = static_cast<uint16_t>(pa_frame_size(&spec));
  const uint32_t words[] = {static_cast<uint32_t>(tag) | static_cast<uint32_t>(spec.channels) << 16,
                            spec.rate, spec.rate * block,
                            static_cast<uint32_t>(block) | static_cast<uint32_t>(bits) << 16};
  std::vector<uint8_t> b(18, 0);
  for (size_t i = 0; i < 16; i++)
    b[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
  return b;
}

class pulseStream final : public Stream {
 public:
  ~pulseStream() override { Close(); }

  // sinkName empty: the server's default sink.
  base::Status open(const std::string& sinkName);

  int BufferFrames() const override { return bufferFrames; }
  voiceout::Format Format() const override { return fmt; }
  int64_t Now100ns() const override { return mono::NowQPC100ns(); }
  int PeriodFrames() const override { return periodFrames; }
  int64_t StreamLatency100ns() const override { return streamLat; }
  std::string ID() const override { return id; }
  std::string Info() const override { return info; }

  // What was written and not yet heard: written less what the device clock played. The
  // server's own queues (the stream's, the sink input's, the sink's) are all one buffer here: the
  // device clock already counts what lies between them and the speaker, and the server moves
  // frames between them ahead of need, so no one of them says whether the sound ran dry. (The
  // buffer less the writable size reads the stream's queue alone, and late: the server asks for
  // frames several ms before it takes them.) That is only the answer before the first timing
  // report.
  base::Result<int> Padding() override {
    locked l(ml);
    if (base::Status st = alive("pa_stream_get_time"); !st) return base::Fail(st.error());
    if (started && ranDry()) return 0;
    double played = 0;
    if (started && playedNow(played)) {
      const double queued = static_cast<double>(written) - played;
      return std::clamp(static_cast<int>(std::floor(queued)), 0, bufferFrames);
    }
    const size_t n = pa_stream_writable_size(s);
    if (n == static_cast<size_t>(-1))
      return streamError("pa_stream_writable_size", pa_context_errno(ctx));
    const int writable = static_cast<int>(n / static_cast<size_t>(fmt.FrameBytes));
    return std::clamp(bufferFrames - writable, 0, bufferFrames);
  }

  // No reading while the device's place is unknown: before the first timing report, and from
  // when it stopped until a report says it plays again.
  DevicePosition Position() override {
    locked l(ml);
    if (!s || !started) return {};
    const int64_t at = Now100ns();
    double played = 0;
    if (!playedNow(played) || !clock.Known()) return {};
    return {played, at, true};
  }

  base::Status Write(std::span<const float> samples) override {
    if (samples.empty()) return {};
    locked l(ml);
    if (base::Status st = alive("pa_stream_write"); !st) return st;
    const bool silent =
        std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.0f; });
    if (silent) {
      base::Status z = writeZeros(samples.size());
      askTimingAfterDry();
      return z;
    }
    size_t done = 0;
    while (done < samples.size()) {
      void* data = nullptr;
      size_t bytes = (samples.size() - done) * static_cast<size_t>(fmt.FrameBytes);
      if (pa_stream_begin_write(s, &data, &bytes) < 0 || !data)
        return streamError("pa_stream_begin_write", pa_context_errno(ctx));
      const size_t frames =
          std::min(bytes / static_cast<size_t>(fmt.FrameBytes), samples.size() - done);
      if (frames == 0) {
        pa_stream_cancel_write(s);
        return streamError("pa_stream_begin_write", PA_ERR_TOOLARGE);
      }
      fillFrames(samples.subspan(done, frames), fmt, static_cast<uint8_t*>(data));
      if (pa_stream_write(s, data, frames * static_cast<size_t>(fmt.FrameBytes), nullptr, 0,
                          PA_SEEK_RELATIVE) < 0)
        return streamError("pa_stream_write", pa_context_errno(ctx));
      done += frames;
      written += static_cast<int64_t>(frames);
    }
    askTimingAfterDry();
    return {};
  }

  base::Status Prefill(int frames) override {
    frames = std::min(frames, bufferFrames);
    if (frames <= 0) return {};
    locked l(ml);
    if (base::Status st = alive("pa_stream_write"); !st) return st;
    return writeZeros(static_cast<size_t>(frames));
  }

  base::Status Start() override {
    locked l(ml);
    if (base::Status st = alive("pa_stream_cork"); !st) return st;
    if (!await(pa_stream_cork(s, 0, onDone, this)))
      return streamError("pa_stream_cork", pa_context_errno(ctx));
    // The timing read while corked would be carried on as if the stream had been playing since;
    // the device clock starts from a reading taken now.
    if (!await(pa_stream_update_timing_info(s, onDone, this)))
      return streamError("pa_stream_update_timing_info", pa_context_errno(ctx));
    started = true;
    return {};
  }

  base::Result<bool> Wait(int timeoutMs) override {
    if (efd < 0) return base::Fail("voiceout: the stream has no event");
    pollfd p{efd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) return false;
      return base::Fail(std::string("voiceout: poll: ") + std::strerror(errno));
    }
    if (n == 0) return false;
    uint64_t v = 0;
    [[maybe_unused]] ssize_t got = ::read(efd, &v, sizeof v);
    return true;
  }

  void Close() override {
    if (ml) {
      pa_threaded_mainloop_lock(ml);
      if (s) {
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_set_write_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
        s = nullptr;
      }
      if (ctx) {
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
        ctx = nullptr;
      }
      pa_threaded_mainloop_unlock(ml);
      pa_threaded_mainloop_stop(ml);
      pa_threaded_mainloop_free(ml);
      ml = nullptr;
    }
    if (efd >= 0) ::close(efd);
    efd = -1;
    started = false;
  }

 private:
  struct locked {
    pa_threaded_mainloop* m;
    explicit locked(pa_threaded_mainloop* ml_) : m(ml_) {
      if (m) pa_threaded_mainloop_lock(m);
    }
    ~locked() {
      if (m) pa_threaded_mainloop_unlock(m);
    }
  };

  // Under the loop's lock: the stream and its connection are still there.
  base::Status alive(const char* call) {
    if (!ctx || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)))
      return streamError(call, goneContextCode());
    if (!s || !PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
      return streamError(call, goneStreamCode());
    return {};
  }

  // Under the loop's lock: the server played every frame written and reports the stream stopped.
  // The stream's time stands still while it is reported stopped, so the frames written last
  // would read as still queued; a renderer that keeps no more than that queued would never write
  // again, and the stream would stay stopped and silent.
  bool ranDry() {
    const pa_timing_info* ti = pa_stream_get_timing_info(s);
    if (!ti || ti->playing || ti->read_index_corrupt || ti->write_index_corrupt) return false;
    if (ti->read_index < ti->write_index) return false;
    // The report is from before the frames written since: those start the stream again.
    if (written * fmt.FrameBytes > ti->write_index) return false;
    dry = true;
    stopped();
    return true;
  }

  // Under the loop's lock: the frames the device has played by now. Each timing report of the
  // server gives where the device stood at its instant; with the device's rate that is an offset
  // of its clock against ours, which the reports since the device last stopped give (see
  // ReportClock). The library's interpolated time is not used: after the stream ran dry its
  // smoother takes seconds to find the rate again, running up to 4 ms a second slow, and every
  // frame placed by it is heard that much early. Reports are asked every 100 ms, and at once
  // while the device's place is unknown or in doubt, since every report from before it stopped
  // is stale.
  bool playedNow(double& played) {
    const pa_timing_info* ti = pa_stream_get_timing_info(s);
    if (!ti || ti->read_index_corrupt) return false;
    const int64_t now100 = Now100ns();
    // The report's own stamp is on the wall clock, which a time sync may step: it only tells one
    // report from the next. Its instant on our clock is when it arrived.
    const int64_t reportUs = stampUs(*ti);
    if (reportUs != arrivedUs) {
      arrivedUs = reportUs;
      arrived100 = now100;
    }
    if (!ti->playing) {
      stopped();
      // Frames written since it stopped start it again, before any report says it plays: it
      // stands at least where the report found it.
      stoppedAt = std::clamp(reportAt(*ti), stoppedAt, static_cast<double>(written));
    } else if (reportUs != lastReportUs) {
      lastReportUs = reportUs;
      // A report that reached us late reads as a device behind its place: the clock keeps the
      // highest of the recent ones, the one that came soonest.
      const double at = reportAt(*ti);
      clock.Note(at - static_cast<double>(arrived100) * fmt.Rate / 1e7);
    }
    if (now100 - arrived100 > 1'000'000 || !clock.Known() || clock.Unsure()) askTiming();
    if (!clock.Known()) {
      if (stoppedAt >= 0) {
        played = stoppedAt;
        return true;
      }
      pa_usec_t usec = 0;
      if (pa_stream_get_time(s, &usec) < 0) return false;
      played = std::min(static_cast<double>(usec) * fmt.Rate / 1e6, static_cast<double>(written));
      return true;
    }
    played = std::max(static_cast<double>(now100) * fmt.Rate / 1e7 + clock.Offset(), 0.0);
    if (played >= static_cast<double>(written)) {
      // The device never plays frames it was not given: past them it ran dry and stands still
      // until it is written again, from where on the reports from before are of no use.
      played = static_cast<double>(written);
      stopped();
      askTiming();
    } else {
      stoppedAt = -1;
    }
    return true;
  }

  static int64_t stampUs(const pa_timing_info& ti) {
    return static_cast<int64_t>(ti.timestamp.tv_sec) * 1'000'000 + ti.timestamp.tv_usec;
  }
  // The library calls this on its loop as each timing report arrives.
  static void onLatency(pa_stream* st, void* me) {
    auto* p = static_cast<pulseStream*>(me);
    if (const pa_timing_info* ti = pa_stream_get_timing_info(st); ti && stampUs(*ti) != p->arrivedUs) {
      p->arrivedUs = stampUs(*ti);
      p->arrived100 = p->Now100ns();
    }
  }

  // The frames the device had played at a report's instant.
  double reportAt(const pa_timing_info& ti) const {
    return static_cast<double>(std::max<int64_t>(ti.read_index, 0)) / fmt.FrameBytes -
           static_cast<double>(ti.sink_usec) * fmt.Rate / 1e6;
  }

  // Under the loop's lock: the device stopped with every frame written played.
  void stopped() {
    clock.Restart();
    // A report from before frames written since still reads stopped; the device stopped where
    // the first such reading found it.
    if (stoppedAt < 0) stoppedAt = static_cast<double>(written);
  }

  void askTiming() {
    if (timingAsked) return;
    if (pa_operation* op = pa_stream_update_timing_info(s, onTiming, this)) {
      timingAsked = true;
      pa_operation_unref(op);
    }
  }
  static void onTiming(pa_stream*, int, void* me) {
    static_cast<pulseStream*>(me)->timingAsked = false;
  }

  // Under the loop's lock: the frames written after the stream ran dry start it again; a fresh
  // timing report lets its time run on from then instead of at the next periodic one.
  void askTimingAfterDry() {
    if (!dry) return;
    dry = false;
    if (pa_operation* op = pa_stream_update_timing_info(s, nullptr, nullptr))
      pa_operation_unref(op);
  }

  // Under the loop's lock.
  base::Status writeZeros(size_t frames) {
    size_t left = frames * static_cast<size_t>(fmt.FrameBytes);
    while (left > 0) {
      const size_t n = std::min(left, zeros.size());
      if (pa_stream_write(s, zeros.data(), n, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return streamError("pa_stream_write", pa_context_errno(ctx));
      left -= n;
      written += static_cast<int64_t>(n / static_cast<size_t>(fmt.FrameBytes));
    }
    return {};
  }

  // Under the loop's lock: waits for op to finish; false when there was none.
  bool await(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) break;
      pa_threaded_mainloop_wait(ml);
    }
    const bool ok = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return ok;
  }

  void wake() {
    const uint64_t one = 1;
    if (efd >= 0) [[maybe_unused]]
      ssize_t n = ::write(efd, &one, sizeof one);
  }

  static void onContext(pa_context*, void* me) {
    auto* p = static_cast<pulseStream*>(me);
    p->wake();
    pa_threaded_mainloop_signal(p->ml, 0);
  }
  static void onStream(pa_stream*, void* me) { onContext(nullptr, me); }
  static void onWrite(pa_stream*, size_t, void* me) { static_cast<pulseStream*>(me)->wake(); }
  static void onDone(pa_stream*, int, void* me) {
    pa_threaded_mainloop_signal(static_cast<pulseStream*>(me)->ml, 0);
  }

  // Under the loop's lock: a playback stream on the sink with the buffer asked (tlengthUs, or
  // the server's own size when 0), waited for until ready or failed.
  base::Status connect(const pa_sample_spec& spec, const pa_channel_map& map, uint32_t tlengthUs);

  pa_threaded_mainloop* ml = nullptr;
  pa_context* ctx = nullptr;
  pa_stream* s = nullptr;
  int efd = -1;
  voiceout::Format fmt;
  int bufferFrames = 0;
  int periodFrames = 0;
  int64_t streamLat = 0;
  std::string id;
  std::string info;
  bool started = false;
  ReportClock clock{0};  // device frames less our clock's, from the reports
  int64_t lastReportUs = 0;
  int64_t arrivedUs = 0;   // the stamp of the last report to arrive, which names it
  int64_t arrived100 = 0;  // when it arrived, on our clock
  double stoppedAt = -1;     // frames played when the device was last found stopped; -1: playing
  bool timingAsked = false;  // a timing report asked by playedNow is on its way
  bool dry = false;          // Padding found the stream run dry; the next write asks for new timing
  int64_t written = 0;       // frames handed to the server
  std::vector<uint8_t> zeros;
};

base::Status pulseStream::connect(const pa_sample_spec& spec, const pa_channel_map& map,
                                  uint32_t tlengthUs) {
  s = pa_stream_new(ctx, "Palimbrosa voice", &spec, &map);
  if (!s) return streamError("pa_stream_new", pa_context_errno(ctx));
  pa_stream_set_state_callback(s, onStream, this);
  pa_stream_set_write_callback(s, onWrite, this);
  pa_stream_set_latency_update_callback(s, onLatency, this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = tlengthUs > 0 ? static_cast<uint32_t>(pa_usec_to_bytes(tlengthUs, &spec))
                               : static_cast<uint32_t>(-1);
  // The renderer keeps far less than the buffer queued: the device plays what it has at once.
  // After running dry it waits for the next frame rather than playing on past the queue (its
  // read position never runs ahead of what was written, so no frame written later is lost).
  attr.prebuf = static_cast<uint32_t>(pa_frame_size(&spec));
  // A write request, which wakes the audio thread, for every period the server takes.
  attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &spec));
  attr.fragsize = static_cast<uint32_t>(-1);
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE | PA_STREAM_NOT_MONOTONIC);
  if (pa_stream_connect_playback(s, id.c_str(), &attr, flags, nullptr, nullptr) < 0)
    return streamError("pa_stream_connect_playback", pa_context_errno(ctx));
  while (pa_stream_get_state(s) == PA_STREAM_CREATING)
    pa_threaded_mainloop_wait(ml);
  if (pa_stream_get_state(s) != PA_STREAM_READY)
    return streamError("pa_stream_connect_playback", pa_context_errno(ctx));
  return {};
}

struct sinkFacts {
  std::string name;
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::string range;  // the engine's range text
  bool found = false;
  bool done = false;
};

base::Status pulseStream::open(const std::string& sinkName) {
  const auto t0 = std::chrono::steady_clock::now();
  efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return base::Fail(std::string("voiceout: eventfd: ") + std::strerror(errno));
  ml = pa_threaded_mainloop_new();
  if (!ml) return base::Fail("voiceout: pa_threaded_mainloop_new failed");
  ctx = pa_context_new(pa_threaded_mainloop_get_api(ml), "Palimbrosa");
  if (!ctx) return base::Fail("voiceout: pa_context_new failed");
  pa_context_set_state_callback(ctx, onContext, this);
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return streamError("pa_context_connect", pa_context_errno(ctx));
  if (pa_threaded_mainloop_start(ml) < 0)
    return base::Fail("voiceout: pa_threaded_mainloop_start failed");
  pa_threaded_mainloop_lock(ml);
  struct unlock {
    pa_threaded_mainloop* m;
    ~unlock() { pa_threaded_mainloop_unlock(m); }
  } unlocking{ml};

  while (pa_context_get_state(ctx) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)))
      return streamError("pa_context_connect", pa_context_errno(ctx));
    pa_threaded_mainloop_wait(ml);
  }

  sinkFacts sink;
  sink.name = sinkName;
  struct ask {
    pulseStream* me;
    sinkFacts* sink;
  } a{this, &sink};
  pa_operation* op = nullptr;
  if (sink.name.empty()) {
    op = pa_context_get_server_info(
        ctx,
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* q = static_cast<ask*>(u);
          if (i && i->default_sink_name) q->sink->name = i->default_sink_name;
          pa_threaded_mainloop_signal(q->me->ml, 0);
        },
        &a);
    if (!await(op)) return streamError("pa_context_get_server_info", pa_context_errno(ctx));
    if (sink.name.empty()) return streamError("pa_context_get_server_info", goneSinkCode());
  }
  op = pa_context_get_sink_info_by_name(
      ctx, sink.name.c_str(),
      [](pa_context*, const pa_sink_info* i, int eol, void* u) {
        auto* q = static_cast<ask*>(u);
        if (i && eol == 0) {
          q->sink->spec = i->sample_spec;
          q->sink->map = i->channel_map;
          q->sink->found = true;
          const char* frag = pa_proplist_gets(i->proplist, PA_PROP_DEVICE_BUFFERING_FRAGMENT_SIZE);
          const char* buf = pa_proplist_gets(i->proplist, PA_PROP_DEVICE_BUFFERING_BUFFER_SIZE);
          const size_t fb = pa_frame_size(&i->sample_spec);
          if (frag && buf && fb > 0 && i->sample_spec.rate > 0) {
            const double lo = std::atof(frag) / fb * 1000.0 / i->sample_spec.rate;
            const double hi = std::atof(buf) / fb * 1000.0 / i->sample_spec.rate;
            if (lo > 0 && hi >= lo)
              q->sink->range = fmt::format("engine could run {:.2f}–{:.2f} ms", lo, hi);
          }
        }
        pa_threaded_mainloop_signal(q->me->ml, 0);
      },
      &a);
  const bool asked = await(op);
  if (!sink.found) {
    const int code = asked ? goneSinkCode() : pa_context_errno(ctx);
    return streamError("pa_context_get_sink_info_by_name", code == 0 ? goneSinkCode() : code);
  }
  id = sink.name;
  const int64_t endpointMs = msSince(t0);
  const auto t1 = std::chrono::steady_clock::now();

  pa_sample_spec spec = sink.spec;
  spec.format = renderFormat(sink.spec.format);
  base::Result<voiceout::Format> parsed = parseWaveFormat(waveBlock(spec));
  if (!parsed) return base::Fail(parsed.error());
  fmt = *parsed;
  clock = ReportClock(fmt.Rate / 4000.0);
  if (sink.range.empty()) sink.range = "engine range unknown";
  const int64_t clientMs = msSince(t1);
  const auto t2 = std::chrono::steady_clock::now();

  bool ownSize = false;
  if (base::Status first = connect(spec, sink.map, kAskedUs); !first) {
    if (s) {
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_set_write_callback(s, nullptr, nullptr);
      pa_stream_unref(s);
      s = nullptr;
    }
    ownSize = true;
    if (base::Status second = connect(spec, sink.map, 0); !second) {
      const std::string firstWhy = first.error().substr(first.error().rfind(": ") + 2);
      return streamError("pa_stream_connect_playback (after " + firstWhy + " for 40 ms)",
                         pa_context_errno(ctx));
    }
  }
  const int64_t initMs = msSince(t2);
  const auto t3 = std::chrono::steady_clock::now();

  const pa_buffer_attr* granted = pa_stream_get_buffer_attr(s);
  if (!granted || granted->tlength == 0)
    return streamError("pa_stream_get_buffer_attr", pa_context_errno(ctx));
  bufferFrames = static_cast<int>(granted->tlength / static_cast<uint32_t>(fmt.FrameBytes));
  periodFrames = fmt.Rate / 100;
  if (periodFrames > bufferFrames) periodFrames = bufferFrames / 2;
  zeros.assign(static_cast<size_t>(bufferFrames) * static_cast<size_t>(fmt.FrameBytes), 0);
  if (await(pa_stream_update_timing_info(s, onDone, this))) {
    pa_usec_t lat = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &lat, &negative) == 0 && !negative)
      streamLat = static_cast<int64_t>(lat) * 10;
  }
  const int64_t restMs = msSince(t3);
  info = fmt::format(
      "PulseAudio, {}, period {:.1f} ms ({}), buffer {:.1f} ms ({}), stream latency {:.1f} ms; "
      "opened in {} ms (endpoint {}, client {}, initialize {}, the rest {})",
      fmt.String(), periodFrames * 1000.0 / fmt.Rate, sink.range, bufferFrames * 1000.0 / fmt.Rate,
      ownSize ? "the engine's own size" : "40 ms asked", static_cast<double>(streamLat) / 10000.0,
      msSince(t0), endpointMs, clientMs, initMs, restMs);
  return {};
}

// Asks rtkit for real-time scheduling of the calling thread, else the scheduler itself; quietly
// goes on without either.
void askRealtime() {
  constexpr int kPriority = 10;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) >= 0) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));
    const int r =
        sd_bus_call_method(bus, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                           "org.freedesktop.RealtimeKit1", "MakeThreadRealtime", &err, nullptr,
                           "tu", tid, static_cast<uint32_t>(kPriority));
    sd_bus_error_free(&err);
    sd_bus_unref(bus);
    if (r >= 0) return;
  }
  sched_param p{};
  p.sched_priority = kPriority;
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &p);
}

}  // namespace

base::Result<std::unique_ptr<Stream>> openDefault() {
  return openSink("");
}

base::Result<std::unique_ptr<Stream>> openSink(const std::string& name) {
  auto st = std::make_unique<pulseStream>();
  if (base::Status s = st->open(name); !s) {
    st->Close();
    return base::Fail(s.error());
  }
  return std::unique_ptr<Stream>(std::move(st));
}

void comThread(std::function<void()> work) {
  std::thread([w = std::move(work)] {
    askRealtime();
    w();
  }).detach();
}

void comThreadPlain(std::function<void()> work) {
  std::thread(std::move(work)).detach();
}

base::Result<std::string> defaultEndpointID() {
  base::Result<audioout::Output> out = audioout::Default();
  if (!out) return base::Fail(out.error());
  return out->OK ? out->Id : std::string();
}

}  // namespace palimbrosa::voiceout
