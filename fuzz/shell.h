// The window the page-message targets give the App: it does nothing, and checks what the page's
// messages may ask of it.
#pragma once

#include <string>

#include "app/core/shell.h"
#include "fuzzing.h"

namespace palimbrosa::fuzz {

class CheckedShell : public app::Shell {
 public:
  void Close() override {}
  void Flash() override {}
  void IdleTouch(double x, double y) override {
    FUZZ_CHECK(x >= 0 && x < 20000 && y >= 0 && y < 20000);
  }
  void Minimize() override {}
  void OpenExternal(const std::string&) override {}
  void SetFullscreen(bool) override {}
  void SetMicAllowed(bool) override {}
  void SetTitle(const std::string&) override {}
  void ShowInFolder(const std::string&) override {}
};

}  // namespace palimbrosa::fuzz
