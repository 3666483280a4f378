// The default output over the PulseAudio client API. Each call makes a private main loop and
// connection on the calling thread and takes them down before returning, so calls share no state
// and may run on any thread at once.
#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "audioout/audioout.h"

namespace palimbrosa::audioout {

namespace {

// One limit for the whole session, not for each step: when connecting takes 3 s, the two questions
// share the remaining 2.
constexpr int kAnswerSeconds = 5;

base::Error failure(std::string_view step, int error) {
  return base::Fail(fmt::format("audioout: {}: {}", step, pa_strerror(error)));
}

// Owns the loop, the deadline timer and the connection for one read. The constructor reports
// nothing: a step that failed leaves its pointer null, and read turns that into an error.
class Session {
 public:
  Session() : loop_(pa_mainloop_new()) {
    if (!loop_) return;
    pa_mainloop_api* api = pa_mainloop_get_api(loop_);
    timeval deadline{};
    pa_timeval_add(pa_gettimeofday(&deadline), pa_usec_t{kAnswerSeconds} * PA_USEC_PER_SEC);
    // The timer also wakes a blocked pa_mainloop_iterate, so runUntil gets to see late_ even when
    // the server stays silent.
    timer_ = api->time_new(
        api, &deadline,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
          static_cast<Session*>(self)->late_ = true;
        },
        this);
    context_ = pa_context_new(api, "Palimbrosa");
  }
  ~Session() {
    // The context and the timer both work through the loop's api, so the loop is freed last.
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (timer_) pa_mainloop_get_api(loop_)->time_free(timer_);
    if (loop_) pa_mainloop_free(loop_);
  }
  // A copy would free the same handles twice, and the timer holds this object's address.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects, asks for the default sink's name, then asks about that sink. Call it once per
  // Session, since a context can be connected only once.
  base::Result<Output> read() {
    if (!loop_ || !context_) return base::Fail("audioout: pa_context_new: out of memory");
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return failure("pa_context_connect", pa_context_errno(context_));
    }
    // Settled means ready or broken; the check after the wait tells the two apart.
    auto settled = [this] {
      pa_context_state_t s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    };
    if (!runUntil(settled)) return late("connecting");
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return failure("connecting to the sound server", pa_context_errno(context_));
    }

    // Stays unset when the callback never ran, and is empty when it ran without a sink name. The
    // first is an error, the second a blank Output.
    std::optional<std::string> sinkName;
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* out) {
          auto* name = static_cast<std::optional<std::string>*>(out);
          name->emplace(info && info->default_sink_name ? info->default_sink_name : "");
        },
        &sinkName);
    if (!finish(op)) return late("pa_context_get_server_info");
    if (!sinkName) return failure("pa_context_get_server_info", pa_context_errno(context_));
    if (sinkName->empty()) return Output{};

    struct SinkAnswer {
      bool failed = false;
      std::optional<Output> out;
    } answer;
    op = pa_context_get_sink_info_by_name(
        context_, sinkName->c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* a = static_cast<SinkAnswer*>(data);
          // The callback runs once per sink and once more to end the list: eol is positive at a
          // normal end and negative on an error.
          if (eol != 0) {
            a->failed = eol < 0;
            return;
          }
          if (!info || a->out) return;
          const char* ff = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_FORM_FACTOR);
          const char* bus = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_BUS);
          // The strings in info belong to the library and last only for this callback, so they are
          // copied into the Output.
          Output o;
          o.Id = info->name ? info->name : "";
          o.Name = info->description ? info->description : "";
          // The "" stands in for null because a string_view must not be built from a null pointer.
          o.FormFactor = detail::formFactorOf(
              ff ? ff : "",
              info->active_port && info->active_port->name ? info->active_port->name : "");
          o.Enumerator = detail::enumeratorOf(bus ? bus : "");
          o.Bus = std::string(std::string_view(bus ? bus : "").substr(0, 64));
          o.OK = true;
          a->out = std::move(o);
        },
        &answer);
    if (!finish(op)) return late("pa_context_get_sink_info_by_name");
    if (answer.out) return *answer.out;
    // The default sink went away between the two questions: there is no output now.
    if (answer.failed && pa_context_errno(context_) == PA_ERR_NOENTITY) return Output{};
    return failure("pa_context_get_sink_info_by_name", pa_context_errno(context_));
  }

 private:
  // Runs the loop until done() holds; false when the server took too long or the loop failed.
  bool runUntil(const std::function<bool()>& done) {
    // done() is asked before late_, so an answer that arrives together with the deadline still
    // counts.
    while (!done()) {
      if (late_) return false;
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return false;
    }
    return true;
  }

  // True means only that the wait is over, not that the server gave an answer; the caller must
  // look at what its callback stored.
  bool finish(pa_operation* op) {
    if (!op) return true;  // refused at once: the caller reads the context's error
    bool ok = runUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // A cancelled operation no longer calls back, so nothing writes into read's locals after it
    // has returned.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  base::Error late(std::string_view step) {
    return base::Fail(
        fmt::format("audioout: {}: the sound server did not answer in {} s", step, kAnswerSeconds));
  }

  pa_mainloop* loop_ = nullptr;
  pa_time_event* timer_ = nullptr;
  pa_context* context_ = nullptr;
  bool late_ = false;
};

}  // namespace

// A successful Result may hold a blank Output, when there is no default sink; test its OK field
// too.
base::Result<Output> Default() {
  Session s;
  return s.read();
}

}  // namespace palimbrosa::audioout
