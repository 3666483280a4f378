// The record stream on the PulseAudio client API (also served by PipeWire's pulse server): the
// asynchronous API driven by hand on the capture task's thread, so that every wait is bounded and
// sees the stop flag.
#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "earcap/cutter.h"
#include "earcap/errors.h"
#include "earcap/stamps.h"
#include "earcap/stream.h"
#include "jrt/text.h"
#include "mono/mono.h"

namespace palimbrosa::earcap::detail {

namespace {

constexpr int kWakeUs = 10'000;         // the longest sleep between two drains
constexpr size_t kMaxDrain = 64;        // fragments drained per wake
constexpr int64_t kBufferMs = 500;      // the first try's server-side buffer
constexpr int64_t kHoldMs = 200;        // how long a fragment waits for a report that covers it
constexpr int kDeviceUnits = 256;

int64_t wallNow100ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 10'000'000 + ts.tv_nsec / 100;
}

}  // namespace

int streamFormat(int sourceFormat) {
  switch (sourceFormat) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S32LE:
      return sourceFormat;
    default:
      return PA_SAMPLE_FLOAT32LE;
  }
}

std::vector<uint8_t> streamBlock(int format, int rate, int channels) {
  switch (format) {
    case PA_SAMPLE_S16LE:
      return formatBlock(kTagPCM, channels, rate, 16);
    case PA_SAMPLE_S24LE:
      return formatBlock(kTagPCM, channels, rate, 24);
    case PA_SAMPLE_S32LE:
      return formatBlock(kTagPCM, channels, rate, 32);
    default:
      return formatBlock(kTagFloat, channels, rate, 32);
  }
}

struct stream::impl {
  pa_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  pa_stream* rec = nullptr;

  // The source.
  std::string name, description;
  bool monitor = false;
  pa_sample_spec sourceFormat{};
  pa_channel_map map{};
  mixFormat mix;
  int64_t bytesPerSecond = 0;
  int64_t latency = 0;  // 100-ns units
  std::string line;     // the description line

  // The newest timing report, its moment on the monotonic 100-ns scale, and its number.
  bool asking = false;   // one request in flight
  int64_t askedAt = 0;   // NowQPC100ns of the last request
  int64_t nextTick = 0;  // NowQPC100ns of the listening loop's next wake
  bool reportFailed = false;
  bool haveReport = false;
  pa_timing_info report{};
  int64_t reportMoment = 0;
  uint64_t reportNumber = 0;

  bool overflowed = false;
  bool corkFailed = false;

  // Drained fragments waiting for a report, and their samples: both reused for every wake.
  struct fragment {
    int64_t index, bytes;
    int frames;
    size_t offset, count;
    uint32_t flags;
    int64_t drainedAt;  // NowMs
  };
  std::vector<fragment> waiting;
  std::vector<int16_t> samples;
  std::vector<packet> batch;
  int64_t readIndex = 0;  // bytes taken from the stream so far, holes included

  ~impl() {
    if (rec) {
      pa_stream_set_overflow_callback(rec, nullptr, nullptr);
      pa_stream_disconnect(rec);
      pa_stream_unref(rec);
    }
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (loop) pa_mainloop_free(loop);
  }

  std::string failure(const std::string& op) const { return classify({op, pa_context_errno(ctx)}); }

  // One turn of the main loop, sleeping at most kWakeUs.
  bool iterate() {
    return pa_mainloop_prepare(loop, kWakeUs) >= 0 && pa_mainloop_poll(loop) >= 0 &&
           pa_mainloop_dispatch(loop) >= 0;
  }

  // Once every kWakeUs: sleeps until the next tick, then handles everything that came meanwhile.
  // Waking for each block the server sends would cost a wake per block of a source that sends
  // them a few ms apart.
  bool tick() {
    nextTick += kWakeUs * 10;
    const int64_t now = mono::NowQPC100ns();
    if (nextTick <= now) {
      nextTick = now;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds((nextTick - now) / 10));
    }
    for (int i = 0; i < 1000; i++) {
      const int n = pa_mainloop_iterate(loop, 0, nullptr);
      if (n < 0) return false;
      if (n == 0) break;
    }
    return true;
  }

  // Turns the loop until done() holds; op names the step in errors.
  base::Status waitFor(const std::function<bool()>& done, const std::string& op,
                       const std::atomic<bool>& stop) {
    for (;;) {
      if (done()) return {};
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) return base::Fail(failure(op));
      if (stop) return base::Fail(std::string(ErrTooSlow));
      if (!iterate()) return base::Fail(failure(op + " (main loop)"));
    }
  }

  base::Status connect(const std::atomic<bool>& stop) {
    loop = pa_mainloop_new();
    if (!loop) return base::Fail("earcap: pa_mainloop_new: out of memory");
    ctx = pa_context_new(pa_mainloop_get_api(loop), "Palimbrosa microphone window");
    if (!ctx) return base::Fail("earcap: pa_context_new: out of memory");
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return base::Fail(failure("pa_context_connect"));
    return waitFor([&] { return pa_context_get_state(ctx) == PA_CONTEXT_READY; },
                   "pa_context_connect", stop);
  }

  // The source asked for, else the one PULSE_SOURCE names, else the server's default; its
  // description and sample format.
  base::Status findSource(const std::string& source, const std::atomic<bool>& stop) {
    const char* named = std::getenv("PULSE_SOURCE");
    if (!source.empty()) {
      name = source;
    } else if (named && *named) {
      name = named;
    } else {
      bool answered = false;
      struct ask {
        impl* me;
        bool* answered;
      } a{this, &answered};
      pa_operation* op = pa_context_get_server_info(
          ctx,
          [](pa_context*, const pa_server_info* i, void* data) {
            auto* a = static_cast<ask*>(data);
            if (i && i->default_source_name) a->me->name = i->default_source_name;
            *a->answered = true;
          },
          &a);
      if (!op) return base::Fail(failure("pa_context_get_server_info"));
      pa_operation_unref(op);
      if (auto s = waitFor([&] { return answered; }, "pa_context_get_server_info", stop); !s)
        return s;
      if (name.empty())
        return base::Fail(classify({"pa_context_get_server_info (the default source)",
                                    PA_ERR_NOENTITY}));
    }
    int eol = 0;  // 1 when found, -1 when refused
    struct ask {
      impl* me;
      int* eol;
    } a{this, &eol};
    pa_operation* op = pa_context_get_source_info_by_name(
        ctx, name.c_str(),
        [](pa_context*, const pa_source_info* i, int end, void* data) {
          auto* a = static_cast<ask*>(data);
          if (end < 0) {
            *a->eol = -1;
          } else if (i) {
            a->me->description = jrt::Truncate(i->description ? i->description : "", kDeviceUnits);
            a->me->sourceFormat = i->sample_spec;
            a->me->map = i->channel_map;
            a->me->monitor = i->monitor_of_sink != PA_INVALID_INDEX;
            *a->eol = 1;
          } else if (*a->eol == 0) {
            *a->eol = -1;  // the list ended without the source
          }
        },
        &a);
    const std::string what = "pa_context_get_source_info_by_name(" + name + ")";
    if (!op) return base::Fail(failure(what));
    pa_operation_unref(op);
    if (auto s = waitFor([&] { return eol != 0; }, what, stop); !s) return s;
    if (eol < 0) {
      const int code = pa_context_errno(ctx);
      return base::Fail(classify({what, code == PA_OK ? PA_ERR_NOENTITY : code}));
    }
    return {};
  }

  // Opens the record stream, corked, in the source's own rate and channels. Tries a 500 ms
  // buffer with small fragments (a monitor hands data out up to a sink block early), then the
  // server's own buffer.
  base::Status openStream(const std::atomic<bool>& stop) {
    const pa_sample_format_t format =
        static_cast<pa_sample_format_t>(streamFormat(sourceFormat.format));
    const std::vector<uint8_t> block =
        streamBlock(format, static_cast<int>(sourceFormat.rate), sourceFormat.channels);
    auto parsed = parseMixFormat(block);
    if (!parsed) return base::Fail(parsed.error());
    mix = *parsed;
    bytesPerSecond = int64_t{mix.rate} * mix.block;
    const pa_sample_spec ss{format, sourceFormat.rate, sourceFormat.channels};

    std::string last;
    for (int attempt = 0; attempt < 2; attempt++) {
      pa_buffer_attr attr{};
      const bool small = attempt == 0;
      attr.maxlength = static_cast<uint32_t>(bytesPerSecond * kBufferMs / 1000);
      attr.fragsize = static_cast<uint32_t>(std::max(1, mix.rate / 2000) * mix.block);  // 0.5 ms
      attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
      rec = pa_stream_new(ctx, "Palimbrosa microphone window", &ss,
                          pa_channel_map_valid(&map) && map.channels == ss.channels ? &map : nullptr);
      const std::string what =
          small ? fmt::format("pa_stream_connect_record ({} ms buffer, 0.5 ms fragments, {})",
                              kBufferMs, mix.String())
                : fmt::format("pa_stream_connect_record (the server's buffer, {})", mix.String());
      if (!rec) return base::Fail(failure("pa_stream_new"));
      pa_stream_set_overflow_callback(
          rec, [](pa_stream*, void* self) { static_cast<impl*>(self)->overflowed = true; }, this);
      const auto flags = static_cast<pa_stream_flags_t>(
          PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | (small ? PA_STREAM_ADJUST_LATENCY : 0));
      int code = PA_OK;
      if (pa_stream_connect_record(rec, name.c_str(), small ? &attr : nullptr, flags) < 0) {
        code = pa_context_errno(ctx);
      } else {
        auto s = waitFor(
            [&] {
              const pa_stream_state_t st = pa_stream_get_state(rec);
              return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
            },
            what, stop);
        if (!s) return s;
        if (pa_stream_get_state(rec) == PA_STREAM_READY) return {};
        code = pa_context_errno(ctx);
      }
      last = classify({what, code});
      pa_stream_set_overflow_callback(rec, nullptr, nullptr);
      pa_stream_disconnect(rec);
      pa_stream_unref(rec);
      rec = nullptr;
      if (final(last, code)) break;
    }
    return base::Fail(last);
  }

  // Asks for a timing report unless one is on its way or the last was asked for less than a
  // wake ago: answered at once, asking each time would spin the loop at the server's pace.
  void askReport() {
    const int64_t now = mono::NowQPC100ns();
    if (asking || !rec || now - askedAt < kWakeUs * 10) return;
    askedAt = now;
    pa_operation* op = pa_stream_update_timing_info(
        rec,
        [](pa_stream* s, int success, void* self) {
          auto* me = static_cast<impl*>(self);
          me->asking = false;
          const pa_timing_info* t = success ? pa_stream_get_timing_info(s) : nullptr;
          if (!t || t->write_index_corrupt) {
            me->reportFailed = true;
            return;
          }
          // The report's time stamp is wall time: both clocks read together map it.
          const int64_t w1 = wallNow100ns();
          const int64_t m = mono::NowQPC100ns();
          const int64_t w2 = wallNow100ns();
          me->report = *t;
          me->reportMoment = int64_t{t->timestamp.tv_sec} * 10'000'000 +
                             int64_t{t->timestamp.tv_usec} * 10 + (m - (w1 + w2) / 2);
          me->reportNumber++;
          me->haveReport = true;
          me->reportFailed = false;
        },
        this);
    if (op) {
      asking = true;
      pa_operation_unref(op);
    } else {
      reportFailed = true;
    }
  }

  // The capture time of the first frame of the fragment at byte index, by the newest report.
  int64_t reportTime(int64_t index) const {
    int64_t t = reportMoment - static_cast<int64_t>(report.source_usec) * 10;
    if (monitor) t += static_cast<int64_t>(report.sink_usec) * 10;
    const double bytes = static_cast<double>(index - report.write_index);
    return t + std::llround(bytes * 1e7 / static_cast<double>(bytesPerSecond));
  }

  int64_t streamLatency() const {
    pa_usec_t usec = 0;
    int negative = 0;
    if (!rec || pa_stream_get_latency(rec, &usec, &negative) < 0 || negative) return 0;
    return static_cast<int64_t>(usec) * 10;
  }

  // Takes at most kMaxDrain fragments from the stream into waiting and samples.
  base::Status drain() {
    for (size_t n = 0; n < kMaxDrain; n++) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(rec, &data, &bytes) < 0) return base::Fail(failure("pa_stream_peek"));
      if (bytes == 0) break;
      fragment f{readIndex, static_cast<int64_t>(bytes),
                 static_cast<int>(bytes / static_cast<size_t>(mix.block)), samples.size(), 0, 0,
                 mono::NowMs()};
      if (data)  // else a hole: a packet without samples
        appendMono(samples, {static_cast<const uint8_t*>(data), bytes}, mix);
      f.count = samples.size() - f.offset;
      if (overflowed) {
        f.flags |= kDiscontinuity;
        overflowed = false;
      }
      waiting.push_back(f);
      readIndex += static_cast<int64_t>(bytes);
      if (pa_stream_drop(rec) < 0) return base::Fail(failure("pa_stream_drop"));
    }
    return {};
  }

  // Dates the waiting fragments that a report covers, in order, and hands them to the cutter;
  // a fragment no report covers in time goes with the time-stamp error flag.
  void deliver(cutter& cut, stampLine& line) {
    batch.clear();
    size_t ready = 0;
    const int64_t now = mono::NowMs();
    for (; ready < waiting.size(); ready++) {
      fragment& f = waiting[ready];
      packet p{0, f.flags, f.frames, {}};
      if (haveReport && report.write_index >= f.index + f.bytes) {
        p.qpc = line.stamp(f.index, f.bytes, reportTime(f.index), reportNumber);
      } else if ((reportFailed && !asking) || now - f.drainedAt > kHoldMs) {
        p.flags |= kTimestampError;
      } else {
        break;  // held for a later report
      }
      batch.push_back(p);
    }
    if (ready == 0) return;
    for (size_t i = 0; i < ready; i++)
      batch[i].samples = {samples.data() + waiting[i].offset, waiting[i].count};
    cut.setLatency(streamLatency());
    cut.add(mono::NowQPC100ns(), batch);
    const size_t used = ready < waiting.size() ? waiting[ready].offset : samples.size();
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(used));
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(ready));
    for (fragment& f : waiting)
      f.offset -= used;
  }

  std::string describeLine(bool noRaw) const {
    const pa_buffer_attr* a = pa_stream_get_buffer_attr(rec);
    const double fragMs = a ? a->fragsize * 1000.0 / bytesPerSecond : 0;
    const double bufferMs = a ? a->maxlength * 1000.0 / bytesPerSecond : 0;
    const double sourceMs = haveReport ? report.source_usec / 1000.0 : 0;
    return fmt::format(
        "PulseAudio capture{}: {}, the sound server's default processing ({}), fragment {:.1f} ms, "
        "buffer {:.1f} ms, source latency {:.1f} ms",
        description.empty() ? "" : fmt::format(" of {:?}", description), mix.String(),
        noRaw ? "asked for" : "the source offers no raw mode", fragMs, bufferMs, sourceMs);
  }
};

stream::stream() : m_(std::make_unique<impl>()) {}
stream::~stream() = default;

base::Status stream::open(bool noRaw, const std::string& source,
                          const std::atomic<bool>& stop) {
  if (auto s = m_->connect(stop); !s) return s;
  if (auto s = m_->findSource(source, stop); !s) return s;
  if (auto s = m_->openStream(stop); !s) return s;
  // One report while corked, for the source's latency in the description.
  m_->askReport();
  if (auto s = m_->waitFor([&] { return !m_->asking; }, "pa_stream_update_timing_info", stop); !s)
    return s;
  m_->latency = m_->streamLatency();
  m_->line = m_->describeLine(noRaw);
  return {};
}

base::Status stream::start() {
  pa_operation* op = pa_stream_cork(
      m_->rec, 0,
      [](pa_stream*, int success, void* self) {
        if (!success) static_cast<impl*>(self)->corkFailed = true;
      },
      m_.get());
  if (!op) return base::Fail(m_->failure("pa_stream_cork"));
  pa_operation_unref(op);
  return {};
}

base::Status stream::listen(cutter& cut, const plan& p, const std::atomic<bool>& stop) {
  impl& m = *m_;
  m.samples.reserve(static_cast<size_t>(m.mix.rate / 10) + static_cast<size_t>(m.bytesPerSecond * kBufferMs / 1000 / m.mix.block));
  m.waiting.reserve(4 * kMaxDrain);
  m.batch.reserve(4 * kMaxDrain);
  const int64_t t0q = (p.t0 - mono::kOffsetMs) * 10'000 + mono::Base100ns();
  stampLine line(m.bytesPerSecond, t0q);
  for (;;) {
    if (!m.tick()) return base::Fail(m.failure("the sound server's main loop"));
    if (m.corkFailed) return base::Fail(m.failure("pa_stream_cork"));
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m.ctx)) ||
        pa_stream_get_state(m.rec) != PA_STREAM_READY)
      return base::Fail(fmt::format("{}: {}", ErrMicGone,
                                    comError{"the record stream", pa_context_errno(m.ctx)}.Error()));
    if (auto s = m.drain(); !s) return s;
    m.askReport();
    m.deliver(cut, line);
    if (cut.seen() && cut.reach() >= cut.W()) return {};
    if (stop) return base::Fail(std::string(ErrTooSlow));
    if (mono::NowMs() >= p.giveUpAt) return {};
  }
}

const mixFormat& stream::format() const { return m_->mix; }
int64_t stream::latency() const { return m_->latency; }
const std::string& stream::device() const { return m_->description; }
const std::string& stream::describe() const { return m_->line; }

}  // namespace palimbrosa::earcap::detail
