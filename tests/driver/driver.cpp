// Runs the application object with the page bridge on standard input and output: one page
// message per input line in, every message to the page as one output line out. The window's
// operations come out as lines too, {"m":"@shell","op":...}, so tests can see them. The end of
// input stops the object the way closing the window does.
//
// Usage: palimbrosa_driver DATA_FOLDER [NAME]
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER [NAME]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot make the data folder %s: %s\n", dir.c_str(), ec.message().c_str());
    return 2;
  }
  std::shared_ptr<app::Settings> settings = app::LoadSettings(dir + "/settings.json");
  if (argc > 2) settings->Update([&](app::SettingsFields& s) { s.Name = argv[2]; });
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
