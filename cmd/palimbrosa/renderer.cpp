#include "entry.h"

#include <iterator>

namespace palimbrosa::entry {

namespace {

// What each kind of failed process means, by kind: the reason and what is loaded again.
struct Kind {
  const char* reason;
  Reload reload;
  const char* reloadText;
};
constexpr Kind kKinds[] = {
    {"the browser process exited", Reload::None, ""},
    {"this page's renderer exited", Reload::Page, "the page is loaded again"},
    {"this page's renderer stopped answering", Reload::Page, "the page is loaded again"},
    {"a frame's renderer exited", Reload::Stage, "the player's page is loaded again"},
    {"a utility process exited", Reload::None, ""},
    {"the sandbox helper exited", Reload::None, ""},
    {"the GPU process exited", Reload::None, ""},
};
constexpr Kind kUnknown = {"an unknown process exited", Reload::None, ""};

}  // namespace

RendererFailure rendererFailure(int kind, int64_t nowMs, int64_t lastReloadMs) {
  const Kind& k = kind >= 0 && kind < static_cast<int>(std::size(kKinds)) ? kKinds[kind] : kUnknown;
  Reload reload = k.reload;
  // A renderer that keeps failing must not be reloaded in a loop.
  if (reload != Reload::None && lastReloadMs != 0 && nowMs - lastReloadMs < 20000) {
    reload = Reload::None;
  }
  RendererFailure f;
  f.line = std::string("the browser failed: ") + k.reason + " (kind " + std::to_string(kind) + ")";
  if (reload != Reload::None) f.line += std::string(" — ") + k.reloadText;
  f.reload = reload;
  return f;
}

void rememberRect(WinRect& kept, int x, int y, int w, int h, bool maximised) {
  if (!maximised && w > 200 && h > 200) {
    kept.x = x;
    kept.y = y;
    kept.w = w;
    kept.h = h;
  }
  kept.max = maximised;
}

}  // namespace palimbrosa::entry
