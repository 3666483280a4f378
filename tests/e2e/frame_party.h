// A party of two apps on loopback whose member shows its pages in a real headless browser: what
// the stage frame's clock is read against, by the tests and by the benchmark of its mapping.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../win/harness.h"
#include "app/app.h"
#include "app/core/seams.h"
#include "app/party/party.h"

namespace palimbrosa::e2e {

// Hands the application's page messages to the window's page.
class ToWindow final : public app::Sender {
 public:
  explicit ToWindow(win::testing::Harness& h) : h_(h) {}
  void Send(const std::string& json) override {
    if (auto w = h_.window()) w->Eval("window.brox && brox.rx(" + json + ")");
  }

 private:
  win::testing::Harness& h_;
};

// The page's messages also go to the app, beside the harness's own record of them.
inline void AlsoToApp(win::Options& o, app::App* a) {
  auto record = o.OnMessage;
  o.OnMessage = [record, a](const std::string& text) {
    record(text);
    a->HandleMessage(text);
  };
}

inline std::unique_ptr<app::App> FramePc(const std::string& id, const std::string& name) {
  auto settings = std::make_shared<app::Settings>();
  settings->Set([&](app::SettingsFields& s) {
    s.Id = id;
    s.Name = name;
  });
  return app::App::New(settings, app::Recorder::NewRecorder("", 1000), "6.65.1", "test");
}

// Creates a party on a free port; the port its party view tells, 0 when it tells none.
inline int HostOnFreePort(app::App& host) {
  const int was = app::seamPartyPort.replace(0);
  host.createParty("Fun", false);
  app::seamPartyPort.replace(was);
  struct Catch : app::Sender {
    void Send(const std::string& json) override {
      auto m = wire::Decode(json);
      if (m.ok() && wire::OptString(&*m, "m", "") == "party") port = wire::OptInt(&*m, "port", 0);
    }
    std::atomic<int> port{0};
  };
  auto c = std::make_shared<Catch>();
  host.Attach(c, nullptr);
  host.partyFacet().pushParty();
  return c->port.load();
}

// Puts the stage page in its frame (once the main page is there to do it) and waits, up to
// 20 s, until the frame has mapped its clock from at least 12 probes.
inline bool WaitFrameMapped(win::testing::Harness& h) {
  const std::string mapped =
      "(() => { const s = document.getElementById('stage');"
      " if (!s.getAttribute('src')) brox.get('stage').load();"
      " const f = s.contentWindow;"
      " return !!(f && f.broxClock && f.broxClock.mapped && f.broxClock.ready"
      " && f.broxClock.samples >= 12); })()";
  for (int i = 0; i < 100; i++) {
    if (h.ask(mapped) == "true") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// The stage frame's window, its player's engine and the frame's party clock, as expressions of
// the main page.
inline const std::string kStageFrame = "document.getElementById('stage').contentWindow";
inline const std::string kStageEngine = kStageFrame + ".broxPlayer.engine";
inline const std::string kFramePartyNow = kStageEngine + ".clock.partyNow()";

}  // namespace palimbrosa::e2e
