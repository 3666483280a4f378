// Runs the application object with the page bridge on standard input and output: one page
// message per input line in, every message to the page as one output line out. The window's
// operations come out as lines too, {"m":"@shell","op":...}, so tests can see them. The end of
// input stops the object the way closing the window does.
//
// Usage: palimbrosa_driver DATA_FOLDER [NAME] [--TUNABLE=MS ...]
// where TUNABLE is one of the application's waits (joinGiveUpMs, doorEveryMs, ...).
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"
#include "app/seams.h"
#include "app/settings.h"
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

class StdoutShell : public app::Shell {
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

 private:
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

// "--name=ms": sets that wait; false with the reason on stderr for anything else.
bool setTunable(const std::string& arg) {
  const size_t eq = arg.find('=');
  const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  for (const tunable& t : kTunables) {
    if (name != t.name) continue;
    try {
      size_t used = 0;
      const std::string ms = eq == std::string::npos ? "" : arg.substr(eq + 1);
      const long long v = std::stoll(ms, &used);
      if (used == ms.size() && v >= 0) {
        t.value->store(v);
        return true;
      }
    } catch (const std::exception&) {
    }
    std::fprintf(stderr, "%s wants a whole number of milliseconds: %s\n", t.name, arg.c_str());
    return false;
  }
  std::fprintf(stderr, "no tunable named %s (give --joinGiveUpMs=14000 and the like)\n",
               name.c_str());
  return false;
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
    if (arg.rfind("--", 0) == 0) {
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
  a->Attach(std::make_shared<StdoutSender>(), std::make_shared<StdoutShell>());
  a->Start();
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty()) a->HandleMessage(line);
  }
  a->Stop();
  writeLine(R"({"m":"@stopped"})");
  return 0;
}
