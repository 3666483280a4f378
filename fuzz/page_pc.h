// A hosting PC for the page-message targets: one whole App, started, hosting a party on loopback,
// with a crate of three tracks, whose handlers the targets hand the page's messages. The handlers
// read their fields inside the App's parts, and what they reach (the host, the deck, the crate,
// the game hub) is there only on a PC that hosts.
//
// One App serves every input of a run, as one App serves every message of a page: what an input
// leaves behind (a crate row gone, an option set) is what the next message would meet.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "app/app.h"
#include "app/core/pages.h"
#include "app/core/seams.h"
#include "app/dj/crate.h"
#include "app/finding/advertiser.h"
#include "app/games/games.h"
#include "app/karaoke/stagecalls.h"
#include "fuzzing.h"
#include "shell.h"
#include "mono/mono.h"
#include "wire/codec.h"

namespace palimbrosa::fuzz {

// The page: every message the App sends it must be one the page can read.
class PageCheck : public app::Sender {
 public:
  void Send(const std::string& json) override { FUZZ_CHECK(wire::Decode(json).ok()); }
};

class PagePc {
 public:
  PagePc() {
    char folder[] = "/tmp/palimbrosa-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr) Fail("a data folder of its own", "PagePc");
    folder_ = folder;
    setenv("XDG_DATA_HOME", folder, 1);
    const std::string data = folder_ + "/Palimbrosa";
    std::filesystem::create_directories(data + "/media");
    write(data + "/crate.json",
          R"({"v":1,"opts":{},"tracks":[)"
          R"({"id":"song","artist":"Ann","title":"Song","ext":"wav","size":100},)"
          R"({"id":"big","artist":"Ben","title":"Big","ext":"wav","size":3000000},)"
          R"({"id":"gone","artist":"Cy","title":"Gone","ext":"wav","size":100}]})");
    write(data + "/media/song.wav", std::string(100, '\0'));
    write(data + "/media/big.wav", std::string(100, '\0'));

    app::seamAdvertising.replace([]() -> std::optional<app::Advertising> {
      return app::Advertising{"127.0.0.1:0", false, {{}, true, {}}};
    });
    app::seamPartyPort.replace(0);
    app::djShareAddr.replace([] { return std::string("127.0.0.1"); });
    settings_->Set([](app::SettingsFields& s) {
      s.Id = "pc-00000000000000aa";
      s.Name = "Alice";
    });
    std::future<void> speechReady = noteSpeechReady();
    app_->setClock(&clock_);
    app_->Attach(std::make_shared<PageCheck>(), std::make_shared<CheckedShell>());
    app_->Start();
    app_->createParty("Fun", false);
    // A party's start warms the stage voice's speech engine on a thread of its own, which lists
    // the installed voices from their files: some 30 MB allocated and a tenth of a second of
    // processor time, once. On a busy machine that spreads over the first inputs and counts
    // against their bounds, so the PC is ready only once the engine has said it is ready (or
    // why it will not start). What the App does after it is some 70 KB and 4 ms a second.
    if (speechReady.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      Fail("the stage voice's speech engine ends its start", "PagePc");
    // The run ends with exit(), whose destructors take the App's hooks and tables from under its
    // tasks: the App is stopped and its tasks joined first, as the program's own end does. Its
    // data folder goes with it, once nothing writes there: every run makes one.
    static PagePc* ending = this;
    std::atexit([] {
      ending->app_->Stop();
      ending->app_.reset();
      std::error_code ignored;
      std::filesystem::remove_all(ending->folder_, ignored);
    });
  }

  app::App& app() { return *app_; }

  // Hands the message to the page-message table, which passes it whole to its handler, and
  // waits until what the handler posted to the App's work queue and to the games task has run.
  void Say(const wire::Object& m) {
    app::Dispatch(*app_, m);
    drain([&](std::function<void()> fn) {
      app_->post(std::move(fn));
      return true;
    });
    drain([&](std::function<void()> fn) { return app_->games().post(std::move(fn)); });
  }

 private:
  // The engine's first note ends its start: its voices listed, or why it will not start.
  static std::future<void> noteSpeechReady() {
    auto ready = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    app::stageEngineHook = [make = app::stageEngineHook, ready,
                            once](std::function<void(const std::string&)> note) {
      return make([note = std::move(note), ready, once](const std::string& line) {
        note(line);
        std::call_once(*once, [&] { ready->set_value(); });
      });
    };
    return ready->get_future();
  }

  template <class Post>
  static void drain(Post post) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    if (!post([done] { done->set_value(); })) return;
    ran.wait();
  }

  static void write(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) Fail("the fixture's files are written", "PagePc");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  std::string folder_;
  mono::Manual clock_;
  std::shared_ptr<app::Settings> settings_ = std::make_shared<app::Settings>("");
  std::shared_ptr<app::Recorder> rec_ = app::Recorder::NewRecorder("", 64);
  std::unique_ptr<app::App> app_ = app::App::New(settings_, rec_, "6.65.1", "fuzz");
};

// The run's one hosting PC. It starts before libFuzzer times the first input: the App's start and
// its speech engine's warm-up take seconds on a busy machine, which are no input's time-out.
inline PagePc& ThePc() {
  static PagePc* pc = new PagePc;
  return *pc;
}

// A message's fixed work on this PC, measured on the seeds under the fuzz build: up to 1.5 MB and
// 15 ms (the console opened, its MIDI looked for; the crate's rows made again), and the App's own
// tasks (its log pump, the party's lines, the games task) allocate and run beside it.
inline constexpr Bases PageBases{8 << 20, 200'000};

// The message of an input: its "m" is one of the names the target's handlers take, or, when it
// names none of them, the one the input's length picks, so that every readable object reaches a
// handler.
inline std::optional<wire::Object> PageMessage(const uint8_t* data, size_t size,
                                               std::initializer_list<const char*> names) {
  base::Result<wire::Object> m = wire::Decode(AsText(data, size));
  if (!m.ok()) return std::nullopt;
  const std::string* given = nullptr;
  if (auto it = m->find("m"); it != m->end() && it->second.kind() == wire::Value::Kind::Text)
    given = &it->second.text();
  for (const char* name : names)
    if (given != nullptr && *given == name) return *m;
  (*m)["m"] = std::string(names.begin()[size % names.size()]);
  return *m;
}

// Runs the input's message through the PC within the bounds of its length.
inline void RunPage(PagePc& pc, const uint8_t* data, size_t size,
                    std::initializer_list<const char*> names) {
  std::optional<wire::Object> m = PageMessage(data, size, names);
  if (!m) return;
  Bounded(size, [&] {
    pc.Say(*m);
    return true;
  }, PageBases);
}

}  // namespace palimbrosa::fuzz

// The PC starts before the first input; every page target is the one file that includes this.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)palimbrosa::fuzz::ThePc();
  return 0;
}
