// The file chooser for music, one at a time in the process: the desktop's chooser through
// zenity, run on a thread of its own.
#include <atomic>
#include <thread>

#include "win/launch.h"
#include "win/window.h"

namespace palimbrosa::win {
namespace {

std::atomic<bool> pickerOpen{false};

std::vector<std::string> splitLines(const std::string& out) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) paths.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

}  // namespace

void Window::PickAudioFiles(const std::string& title, PickDone done) {
  if (pickerOpen.exchange(true)) {
    done({}, PickError{"the file dialog is already open", true, false});
    return;
  }
  std::thread([title, done = std::move(done)] {
    const std::vector<std::string> argv = {
        "zenity",
        "--file-selection",
        "--multiple",
        "--separator=\n",
        "--title=" + title,
        "--file-filter=Music (MP3, M4A, AAC, FLAC, OGG, Opus, WAV) | *.mp3 *.m4a *.aac *.flac "
        "*.ogg *.oga *.opus *.wav",
    };
    Ran ran = runSeam(argv);
    std::vector<std::string> paths;
    PickError error;
    switch (ran.exitCode) {
      case 0:
        paths = splitLines(ran.out);
        break;
      case 1:  // cancelled (or closed): no paths and no error
        break;
      case -1:
        error.msg = "the file dialog could not be opened: the program zenity is missing";
        break;
      default:
        error.msg = "the file dialog failed";
        break;
    }
    try {
      done(std::move(paths), std::move(error));
    } catch (...) {
    }
    pickerOpen = false;
  }).detach();
}

}  // namespace palimbrosa::win
