// Runs the application object with the page bridge on standard input and output: one page
// message per input line in, every message to the page as one output line out. The window's
// operations come out as lines too, {"m":"@shell","op":...}, so tests can see them. The end of
// input stops the object the way closing the window does.
//
// Usage: palimbrosa_driver DATA_FOLDER [NAME] [--TUNABLE=MS ...] [--takeoverHoldMs=MS]
// where TUNABLE is one of the application's waits (joinGiveUpMs, doorEveryMs, ...), and
// takeoverHoldMs keeps a take-over that long at its karaoke step, as a karaoke side slow to end
// does, so a test can act while it waits.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/core/seams.h"
#include "app/core/settings.h"
#include "app/staying/takeover.h"
#include "wire/codec.h"

namespace {

using namespace palimbrosa;

std::mutex outMu;

void writeLine(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class StdoutSender : public app::Sender {
 public:
  void Send(const std::string& json) override { writeLine(json); }
};

// The music file dialog: asking for it prints {"m":"@shell","op":"pick"}, and the test answers
// with the input line {"m":"@pick","paths":[...]}.
class StdoutShell : public app::Shell, public app::DjPicker {
 public:
  void Close() override { op("close", ""); }
  void Flash() override { op("flash", ""); }
  void IdleTouch(double, double) override {}
  void Minimize() override { op("minimize", ""); }
  void OpenExternal(const std::string& url) override { op("open", url); }
  void SetFullscreen(bool on) override { op("fullscreen", on ? "on" : "off"); }
  void SetMicAllowed(bool on) override { op("mic", on ? "on" : "off"); }
  void SetTitle(const std::string& text) override { op("title", text); }
  void ShowInFolder(const std::string& path) override { op("folder", path); }
  void PickAudioFiles(const std::string& title, app::PickDone done) override {
    {
      std::lock_guard lock(pickMu_);
      if (pick_) {
        app::PickError busy;
        busy.msg = "the file dialog is already open";
        busy.busy = true;
        done({}, busy);
        return;
      }
      pick_ = std::move(done);
    }
    op("pick", title);
  }
  // The test's answer to the open dialog; false when none is open.
  bool answerPick(const wire::Object& m) {
    app::PickDone done;
    {
      std::lock_guard lock(pickMu_);
      done = std::move(pick_);
      pick_ = nullptr;
    }
    if (!done) return false;
    std::vector<std::string> paths;
    if (const wire::List* l = wire::OptArray(&m, "paths"))
      for (int64_t i = 0; i < static_cast<int64_t>(l->size()); i++)
        paths.push_back(wire::ArrString(*l, i, ""));
    done(std::move(paths), {});
    return true;
  }

 private:
  std::mutex pickMu_;
  app::PickDone pick_;  // the open dialog's, under pickMu_

  static void op(const std::string& name, const std::string& text) {
    writeLine(wire::Encode(wire::Object{{"m", "@shell"}, {"op", name}, {"text", text}}));
  }
};

struct tunable {
  const char* name;
  std::atomic<int64_t>* value;
};

const tunable kTunables[] = {
    {"joinGiveUpMs", &app::joinGiveUpMs},   {"joinNeighborEveryMs", &app::joinNeighborEveryMs},
    {"welcomeWaitMs", &app::welcomeWaitMs}, {"knockAgainMs", &app::knockAgainMs},
    {"refusalWaitMs", &app::refusalWaitMs}, {"doorEveryMs", &app::doorEveryMs},
    {"moveScanMs", &app::moveScanMs},
};

// The milliseconds after the '=' at eq in arg, when they are a whole number of none or more.
std::optional<int64_t> wholeMs(const std::string& arg, size_t eq) {
  const std::string ms = eq == std::string::npos ? "" : arg.substr(eq + 1);
  try {
    size_t used = 0;
    const long long v = std::stoll(ms, &used);
    if (used == ms.size() && v >= 0) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// "--name=ms": sets that wait; false with the reason on stderr for anything else.
bool setTunable(const std::string& arg) {
  const size_t eq = arg.find('=');
  const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  for (const tunable& t : kTunables) {
    if (name != t.name) continue;
    if (std::optional<int64_t> v = wholeMs(arg, eq)) {
      t.value->store(*v);
      return true;
    }
    std::fprintf(stderr, "%s wants a whole number of milliseconds: %s\n", t.name, arg.c_str());
    return false;
  }
  std::fprintf(stderr, "no tunable named %s (give --joinGiveUpMs=14000 and the like)\n",
               name.c_str());
  return false;
}

// "--takeoverHoldMs=ms": true once the take-over's karaoke step is held that long.
bool holdTakeover(const std::string& arg) {
  std::optional<int64_t> v = wholeMs(arg, arg.find('='));
  if (!v) {
    std::fprintf(stderr, "takeoverHoldMs wants a whole number of milliseconds: %s\n", arg.c_str());
    return false;
  }
  app::seamTakeoverStep.replace([ms = *v](std::string_view step) {
    if (step == "karTeardown") std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER [NAME]\n", argv[0]);
    return 2;
  }
  std::string name;
  bool named = false;
  for (int i = 2; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg.rfind("--takeoverHoldMs=", 0) == 0) {
      if (!holdTakeover(arg)) return 2;
    } else if (arg.rfind("--", 0) == 0) {
      if (!setTunable(arg)) return 2;
    } else if (!named) {
      name = arg;
      named = true;
    }
  }
  const std::string dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot make the data folder %s: %s\n", dir.c_str(), ec.message().c_str());
    return 2;
  }
  std::shared_ptr<app::Settings> settings = app::LoadSettings(dir + "/settings.json");
  if (named) settings->Update([&](app::SettingsFields& s) { s.Name = name; });
  std::shared_ptr<app::Recorder> rec = app::Recorder::NewRecorder(dir + "/logs", 2000);
  std::unique_ptr<app::App> a = app::App::New(settings, rec, "1.0.0", "driver");
  auto shell = std::make_shared<StdoutShell>();
  a->Attach(std::make_shared<StdoutSender>(), shell);
  a->Start();
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    if (line.find("\"@pick\"") != std::string::npos) {
      base::Result<wire::Object> m = wire::Decode(line);
      if (m.ok() && wire::OptString(&*m, "m", "") == "@pick") {
        shell->answerPick(*m);
        continue;
      }
    }
    a->HandleMessage(line);
  }
  a->Stop();
  writeLine(R"({"m":"@stopped"})");
  return 0;
}
