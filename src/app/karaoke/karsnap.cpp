// The karaoke work queue as the other features meet it: the party snapshot a step starts from,
// waiting for a step, and the karaoke toast.
#include <future>

#include "app/app.h"

namespace palimbrosa::app {

karSnapshot App::karSnap() {
  karSnapshot s;
  settings->Read([&](const SettingsFields& f) { s.myId = f.Id; });
  std::lock_guard lock(mu);
  s.role = role;
  s.host = host;
  s.client = client;
  for (const wire::Member& m : members)
    if (m.Id == s.myId) s.myName = m.Name;
  s.hostIp = hostIp;
  s.isDeck = !s.myId.empty() && djId == s.myId;
  s.memberCount = static_cast<int>(members.size());
  s.state = state;
  s.queue = queue;
  s.inParty = role != 0;
  return s;
}

void App::karDoWait(std::function<void()> fn) {
  // Where the queue does not run the work, it is done here, and fails as it would there.
  const auto here = [this](const std::function<void()>& work) {
    try {
      work();
    } catch (...) {
      karPanic(std::current_exception());
    }
  };
  if (!karQ.started()) {
    here(fn);
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  const bool queued = karQ.post([shared, done] {
    // The waiter hears of the end on every way out, a failure too.
    struct signal {
      std::shared_ptr<std::promise<void>> p;
      ~signal() { p->set_value(); }
    } s{done};
    (*shared)();
  });
  if (!queued) {
    here(*shared);
    return;
  }
  if (finished.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
    rec->Note("WARN", "🎤 the karaoke side did not answer in 3 s — carrying on");
}

void App::karToast(const std::string& key, const std::string& name) {
  wire::Object m{{"m", "karToast"}, {"key", key}};
  if (!name.empty()) m["name"] = name;
  emit(m);
}

}  // namespace palimbrosa::app
