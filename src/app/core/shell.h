// What the application object asks of the outside: the page sender and the window's operations.
// The process entry implements Sender over the page bridge; the window implements Shell.
#pragma once

#include <string>

namespace palimbrosa::app {

// Hands one encoded message to the page. Called from any thread; never blocks.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual void Send(const std::string& json) = 0;
};

// The window's operations. All may be called from any thread; those that touch the window run
// on the UI thread. None returns a result.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual void Close() = 0;
  virtual void Flash() = 0;
  virtual void IdleTouch(double x, double y) = 0;
  virtual void Minimize() = 0;
  virtual void OpenExternal(const std::string& url) = 0;
  virtual void SetFullscreen(bool on) = 0;
  virtual void SetMicAllowed(bool on) = 0;
  virtual void SetTitle(const std::string& text) = 0;
  virtual void ShowInFolder(const std::string& path) = 0;
};

}  // namespace palimbrosa::app
