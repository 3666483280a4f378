// What the application object asks of the outside: the page sender and the window's operations.
// The process entry implements Sender over the page bridge; the window implements Shell.
#pragma once

#include <functional>
#include <string>
#include <vector>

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

// What the music file dialog answers besides the paths: nothing (msg empty), or why no paths.
struct PickError {
  std::string msg;
  bool busy = false;     // a file dialog is open already
  bool tooMany = false;  // the choice did not fit the dialog's buffer
  bool failed() const { return !msg.empty(); }
  const std::string& Error() const { return msg; }
  bool PickerBusy() const { return busy; }
  bool TooMany() const { return tooMany; }
};
using PickDone = std::function<void(std::vector<std::string> paths, PickError error)>;

// A window that offers the multi-select dialog for music files; found on the Shell with a
// dynamic_cast, since not every window has one.
class DjPicker {
 public:
  virtual ~DjPicker() = default;
  // done is called exactly once, on a task of its own (at once on the caller's when a dialog
  // is already open); a cancelled dialog gives no paths and no error.
  virtual void PickAudioFiles(const std::string& title, PickDone done) = 0;
};

}  // namespace palimbrosa::app
