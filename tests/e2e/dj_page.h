// What the DJ's whole-program page tests share: a hosting App on its real page in a real headless
// browser inside a network namespace of the lab's (lab.h), its data folder (the crate, the media
// folder) in a folder of the test's own, and the page's conditions and clicks.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../app/phone.h"
#include "../netns_thread.h"
#include "app/core/settings.h"
#include "app/dj/dj.h"
#include "frame_party.h"

namespace palimbrosa::e2e {

// Polls the page's condition every 100 ms, `tries` times at most.
inline bool waitPage(win::testing::Harness& h, const std::string& cond, int tries = 200) {
  for (int i = 0; i < tries; i++) {
    if (h.ask(cond) == "true") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Clicks the first element the selector finds on the page.
inline void clickOn(win::testing::Harness& h, const std::string& selector) {
  h.window()->Eval("document.querySelector(" + wire::Quote(selector) + ").click()");
}

// A party line's playback state, whether it comes wrapped in "state" or bare.
inline const wire::Object* stateIn(const wire::Object& line) {
  const wire::Object* s = wire::OptObject(&line, "state");
  return s ? s : &line;
}

// The console's, its engine's, its tour's and its MIDI's lines in the page's log, for a
// failure's message.
inline std::string consoleLines(win::testing::Harness& h) {
  std::string all;
  for (const wire::Object& l : h.named("log")) {
    const std::string line = wire::OptString(&l, "line", "");
    for (const char* mark : {"🎛", "🧭", "🎹"})
      if (line.rfind(mark, 0) == 0) all += "\n  " + line;
  }
  return all;
}

// A phone of the party, "phone-1", dialled from the network namespace `ns` to the host at
// hostIp; it says something every 2 s, or the host would close its silent line.
struct PagePhone {
  std::optional<app::testing::Phone> line;
  std::jthread pings;

  PagePhone(const std::string& ns, int port, const std::string& hostIp) {
    palimbrosa::testing::RunInNetns(
        ns, [&] { line.emplace(port, "phone-1", "Ann", wire::Object{}, hostIp); });
    pings = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        line->say({{"type", "ping"}, {"t0", 1}});
        for (int i = 0; i < 20 && !stop.stop_requested(); i++)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }

  // The phone's first line of that type that matches within `ms` (the pings' answers keep the
  // reading going); none when the line closed.
  std::optional<wire::Object> heard(const std::string& type,
                                    const std::function<bool(const wire::Object&)>& match, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      std::optional<std::string> text = line->anyLine();
      if (!text) return std::nullopt;
      base::Result<wire::Object> m = wire::Decode(*text);
      if (m.ok() && wire::OptString(&*m, "type", "") == type && match(*m)) return *m;
    }
    return std::nullopt;
  }
  // Whether the party's member list names this phone within 10 s.
  bool in() {
    return heard(
               "members",
               [](const wire::Object& m) {
                 return wire::Encode(m).find("phone-1") != std::string::npos;
               },
               10000)
        .has_value();
  }
};

// Two mono tone files of that many seconds (440 Hz, then 660 Hz) made by sox in `dir`; their
// paths, empty when sox failed.
inline std::vector<std::string> toneFiles(const std::string& dir, int seconds) {
  std::vector<std::string> paths;
  for (const auto& [name, hz] : {std::pair{"one", 440}, std::pair{"two", 660}}) {
    const std::string path = dir + "/" + name + ".wav";
    if (std::system(("sox -n -r 22050 -c 1 '" + path + "' synth " + std::to_string(seconds) +
                     " sine " + std::to_string(hz) + " 2>/dev/null")
                        .c_str()) != 0)
      return {};
    paths.push_back(path);
  }
  return paths;
}

// XDG_DATA_HOME in a folder of the test's own while it runs.
struct DataHome {
  std::string dir;
  std::string was;
  bool had = false;
  DataHome() {
    char tmpl[] = "/tmp/palimbrosa-djpage-XXXXXX";
    dir = mkdtemp(tmpl);
    if (const char* x = std::getenv("XDG_DATA_HOME")) {
      had = true;
      was = x;
    }
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  ~DataHome() {
    if (had) {
      setenv("XDG_DATA_HOME", was.c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string media() const { return dir + "/Palimbrosa/media"; }
};

// The hosting PC: its App with a party on a free port, shown on its real page, both started in
// the network namespace `ns`; `browserEnv` goes to the browser (its sound server and sink).
struct PageHost {
  std::unique_ptr<app::App> app;
  std::unique_ptr<win::testing::Harness> page;
  int port = 0;

  PageHost(const std::string& ns, const DataHome& home,
           const std::vector<std::string>& browserEnv = {}) {
    palimbrosa::testing::RunInNetns(ns, [&] {
      auto settings = std::make_shared<app::Settings>();
      settings->Set([](app::SettingsFields& s) {
        s.Id = "pc-00000000000000dj";
        s.Name = "Bob";
        s.Onboarded = true;
        s.TourSeen = true;
      });
      app = app::App::New(settings, app::Recorder::NewRecorder("", 1000), "6.65.1", "test");
      port = HostOnFreePort(*app);
      app::App* a = app.get();
      page = std::make_unique<win::testing::Harness>([&](win::Options& o) {
        o.WebRoot = std::string(REPO_ROOT) + "/web";
        o.MediaRoot = home.media();
        o.MediaHost = std::string(app::kMediaHost);
        o.BrowserEnv = browserEnv;
        AlsoToApp(o, a);
      });
      if (!page->window()) return;
      app->Attach(std::make_shared<ToWindow>(*page), nullptr);
      app->Start();
    });
  }
  ~PageHost() {
    if (app) app->Stop();
  }
  bool ok() const { return port > 0 && page && page->window(); }

  // Waits for the page's ready and its party screen with nothing over it; false when it never
  // came.
  bool ready() {
    if (!page->waitNamed("ready", 1, 20000)) return false;
    page->window()->Eval("brox.send({m: 'ready'})");
    return waitPage(*page, "!!brox.state.myId && !opening.on && !tour.on");
  }
};

}  // namespace palimbrosa::e2e
