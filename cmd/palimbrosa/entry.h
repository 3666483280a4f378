// The process entry's pieces: start-up, the page pump, the window's callbacks and shut-down.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace palimbrosa::entry {

inline constexpr std::string_view kVersion = "6.65.1";
// The two host names that exist only inside the page host: the page's and the media folder's.
inline constexpr std::string_view kPageHost = "palimbrosa.invalid";
inline constexpr std::string_view kMediaHost = "media.palimbrosa.invalid";
// How long the network gets to let go when the program closes.
inline constexpr int64_t kStopLimitMs = 2500;

// The whole program; returns the exit code.
int Main(int argc, char** argv);

// The computer's name as the party shows it: trimmed, "Linux PC" when there is none, cut to
// at most 40 bytes without splitting a character.
std::string deviceNameFrom(std::string_view hostName);
std::string deviceName();

// What a failed page-host process means: the log line and what is loaded again.
enum class Reload { None, Page, Stage };
struct RendererFailure {
  std::string line;  // the WARN line
  Reload reload = Reload::None;
};
// lastReloadMs is 0 before the first reload; a reload within 20 s of the last is skipped.
RendererFailure rendererFailure(int kind, int64_t nowMs, int64_t lastReloadMs);

// The window's rectangle as the settings remember it: a maximised or tiny window keeps the
// earlier normal rectangle.
struct WinRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool max = false;
};
void rememberRect(WinRect& kept, int x, int y, int w, int h, bool maximised);

}  // namespace palimbrosa::entry
