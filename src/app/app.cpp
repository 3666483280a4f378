/*
 * Builds the application object and its facets, starts and ends its tasks, and carries messages to
 * and from the page. New, Attach, Start and Stop come in that order, and the destructor joins the
 * tasks still left. Tasks started through go share one stop signal and have their failures logged;
 * log lines reach the page by a bounded queue and a pump task.
 */
#include "app/app.h"

#include <algorithm>

#include "app/core/jsontext.h"
#include "app/core/pkg.h"
#include "app/core/stack.h"
#include "app/core/watchdog.h"
#include "app/core/web.h"
#include "app/core/words.h"
#include "app/dj/dj.h"
#include "app/finding/finding.h"
#include "app/games/games.h"
#include "app/karaoke/karaoke.h"
#include "app/listening/listening.h"
#include "app/nethealth/nethealth.h"
#include "app/party/party.h"
#include "app/songs/songs.h"
#include "app/staying/staying.h"
#include "app/timing/timing.h"
#include "app/wall/wall.h"
#include "discovery/localnet.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace {

constexpr int64_t kWaitUntilStepMs = 25;

}  // namespace

std::unique_ptr<App> App::New(std::shared_ptr<Settings> settings, std::shared_ptr<Recorder> rec,
                              std::string version, std::string device) {
  std::unique_ptr<App> app(
      new App(std::move(settings), std::move(rec), std::move(version), std::move(device)));
  app->timing().anchorInit();
  app->listening_->ear = {
      [] { return earcap::Supported(); },
      [](int64_t t0, int ms, earcap::Options o) { return earcap::Record(t0, ms, o); }};
  return app;
}

// The facets receive a reference to an object still being built: members declared after them, such
// as karQ, play and the timers, do not exist yet, so a facet's constructor must not touch those.
App::App(std::shared_ptr<Settings> settings, std::shared_ptr<Recorder> rec, std::string version,
         std::string device)
    : settings(std::move(settings)),
      rec(std::move(rec)),
      version(std::move(version)),
      device(std::move(device)),
      finding_(std::make_unique<Finding>(*this)),
      staying_(std::make_unique<Staying>(*this)),
      netHealth_(std::make_unique<NetHealth>(*this)),
      songs_(std::make_unique<Songs>(*this)),
      karaoke_(std::make_unique<Karaoke>(*this)),
      listening_(std::make_unique<Listening>(*this)),
      partyFacet_(std::make_unique<Party>(*this)),
      timing_(std::make_unique<Timing>(*this)),
      dj_(std::make_unique<Dj>(*this)),
      games_(std::make_unique<Games>(*this)),
      wall_(std::make_unique<Wall>(*this)) {}

App::~App() {
  // The stage voice's detached threads may still be opening the speech engine or an output.
  karaoke_->stageGone();
  // The recorder outlives this object: its lines must no longer come here.
  rec->SetSink(nullptr);
  // The tasks watch this object's token, not their jthread's own, so without this request the join
  // below could wait forever if Stop never ran. After Stop it has no further effect.
  stop.request_stop();
  std::list<Task> ending;
  {
    // The list is swapped out so that joining happens without tasksMu; a task that calls go while
    // ending would otherwise wait for the lock its joiner holds. With closing set, that call
    // returns without starting anything.
    std::lock_guard lock(tasksMu);
    closing = true;
    ending.swap(tasks);
  }
  ending.clear();  // joins
}

void App::Attach(std::shared_ptr<Sender> sender, std::shared_ptr<Shell> shell) {
  {
    std::lock_guard lock(uiMu);
    ui = std::move(sender);
    this->shell = std::move(shell);
  }
  bool mic = false;
  settings->Read([&](const SettingsFields& s) { mic = s.MicEnabled; });
  if (auto window = sh(); window && mic) window->SetMicAllowed(true);
}

void App::Start() {
  installProbeClient();  // before any probe runs
  go("the log pump", [this](std::stop_token st) { logPump(st); });
  rec->SetSink([this](const std::string& line) { logToPage(line); });
  go("position rounds", [this](std::stop_token st) { timing().posLoop(st); });
  go("the clock", [this](std::stop_token st) { clockLoop(st); });
  go("discovery", [this](std::stop_token st) { finding().nearbyLoop(st); });
  go("karaoke", [this](std::stop_token st) {
    karQ.run(st, [this](std::exception_ptr failure) { karPanic(failure); });
  });
  go("the voice's level", [this](std::stop_token st) { voiceLevelLoop(st); });
  gamesStart();
  go("the first screen's door knocks", [this](std::stop_token st) { finding().doorLoop(st); });
  timing().outProbeFix();
  go("the sound path", [this](std::stop_token st) { timing().outAppStart(st); });
  rec->Note("UI", "Palimbrosa for Linux " + version + " started on " + device);
  if (std::string note = storeNote(); !note.empty()) rec->Note("UI", note);
}

void App::Stop() {
  {
    // Of two callers only one gets past this block, and mu is released before the party is left,
    // since the host and client must not be called under it.
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    stop.request_stop();
  }
  leaveParty("app closing");
  songs().beatStop();
  djFacet().djcStop();
  djFacet().djStop();
  stopScan();
  settings->Save();
  rec->Close();
}

void App::HandleMessage(std::string_view text) {
  base::Result<wire::Object> m = wire::Decode(text);
  if (!m.ok()) return;
  Dispatch(*this, *m);
}

void App::emit(const wire::Object& m) {
  std::shared_ptr<Sender> s = sender();
  if (!s) return;
  std::string json = wire::Encode(m);
  if (json == "{}" && !m.empty()) return;  // could not be encoded
  s->Send(htmlEscape(json));
}

void App::toastKey(const std::string& key, wire::Object vars) {
  emit(toastWords(key, std::move(vars)));
}

void App::noteKey(const std::string& key, wire::Object vars) {
  emit(noteWords(key, std::move(vars)));
}

std::shared_ptr<Sender> App::sender() {
  std::lock_guard lock(uiMu);
  return ui;
}

std::shared_ptr<Shell> App::sh() {
  std::lock_guard lock(uiMu);
  return shell;
}

int64_t App::now() {
  // Loaded once, so that setClock(nullptr) between the test and the call cannot lead to a null
  // clock.
  const mono::Clock* c = clock.load();
  return c ? c->NowMs() : mono::NowMs();
}

int64_t nowClock::NowMs() const {
  return app_.now();
}

party::Timers& App::timers() {
  // The mode is fixed at the first call: a clock set by hand later changes what now() returns but
  // not how the timers are run.
  std::call_once(timersOnce, [this] {
    timersMade = std::make_unique<party::Timers>(timerClock, clock.load() == nullptr);
  });
  return *timersMade;
}

int App::runDueTimers() {
  return timers().RunDue();
}

void App::noteFailure(const std::string& name, const std::string& what) {
  rec->Note("WARN", "internal error in " + name + ": " + what);
  rec->Note("WARN", stackAsOneLine());
}

void App::guarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    noteFailure(name, failureText(std::current_exception()));
  }
}

void App::go(const std::string& name, std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(tasksMu);
  if (closing) return;
  // Finished tasks are let go here, so the list holds only the running ones.
  tasks.remove_if([](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::stop_token st = stop.get_token();
  tasks.push_back(Task{std::jthread([this, name, fn = std::move(fn), st, done] {
                         guarded(name, [&] { fn(st); });
                         // Set last, so that a later go joins this thread only when its work is
                         // over; a task calling go itself still has false here and is not made to
                         // join itself.
                         done->store(true);
                       }),
                       done});
}

// A stop already requested wins: the result is then false even if at has passed.
bool App::waitUntil(std::stop_token st, int64_t at) {
  // Short steps, so that a clock moved by hand is followed as closely as the real one.
  while (!st.stop_requested()) {
    const int64_t left = at - now();
    if (left <= 0) return true;
    // With 60 ms left this waits 25, 25 and 10 ms if the clock keeps pace, asking now() anew each
    // time.
    if (!detail::waitOrStop(st, std::min(left, kWaitUntilStepMs))) return false;
  }
  return false;
}

void App::task(const std::string& name, std::function<void()> fn) {
  // fn gets no stop token, so the destructor waits until it has run to its end.
  go(name, [fn = std::move(fn)](std::stop_token) { fn(); });
}

void App::post(std::function<void()> fn) {
  karQ.post(std::move(fn));
}

void App::karPanic(std::exception_ptr failure) {
  noteFailure("karaoke", failureText(failure));
}

void App::logToPage(const std::string& line) {
  // A line that does not fit is dropped and counted, so that whoever writes to the recorder is not
  // held up by the page.
  if (!logQ.TryPush(line)) logLost.fetch_add(1);
}

void App::logPump(std::stop_token st) {
  for (;;) {
    std::optional<std::string> line = logQ.Pop(st);
    if (!line) return;
    // The count is taken and reset in one step, so a line lost meanwhile is kept for a later
    // count.
    std::optional<std::string> out =
        logWin.pass(*line, now(), [this] { return logLost.exchange(0); });
    if (out) emit({{"m", "log"}, {"line", *out}});
  }
}

std::string App::storeNote() {
  return app::storeNote(settings->path());
}

// ---- what every facet reads of this PC and the party's core view ----

std::string App::ownIpNow() {
  std::optional<discovery::Net> net = discovery::LocalNet();
  return net ? discovery::IPText(net->OwnIP) : "";
}

std::string App::ownId() {
  std::string id;
  settings->Read([&](const SettingsFields& s) { id = s.Id; });
  return id;
}

App::netOut App::netOutNow() {
  std::lock_guard lock(mu);
  // Copied under one lock so that the role and the pointers belong together; the shared pointers
  // keep the host and client alive after it.
  return {role, host, client, hostIp};
}

std::string App::memberName(const std::string& id) {
  std::lock_guard lock(mu);
  for (const wire::Member& m : members)
    if (m.Id == id && !m.Name.empty()) return m.Name;
  // Also reached for a listed member whose name is empty.
  return id;
}

void App::setTitle(const std::string& title) {
  if (auto window = sh()) window->SetTitle(title);
}

std::shared_ptr<party::Client> App::clientNow() {
  std::lock_guard lock(mu);
  return client;
}

}  // namespace palimbrosa::app
