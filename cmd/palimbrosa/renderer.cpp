#include "entry.h"

namespace palimbrosa::entry {

RendererFailure rendererFailure(int kind, int64_t nowMs, int64_t lastReloadMs) {
  std::string reason;
  Reload reload = Reload::None;
  std::string reloadText;
  switch (kind) {
    case 0:
      reason = "the browser process exited";
      break;
    case 1:
      reason = "this page's renderer exited";
      reload = Reload::Page;
      reloadText = "the page is loaded again";
      break;
    case 2:
      reason = "this page's renderer stopped answering";
      reload = Reload::Page;
      reloadText = "the page is loaded again";
      break;
    case 3:
      reason = "a frame's renderer exited";
      reload = Reload::Stage;
      reloadText = "the player's page is loaded again";
      break;
    case 4:
      reason = "a utility process exited";
      break;
    case 5:
      reason = "the sandbox helper exited";
      break;
    case 6:
      reason = "the GPU process exited";
      break;
    default:
      reason = "an unknown process exited";
      break;
  }
  // A renderer that keeps failing must not be reloaded in a loop.
  if (reload != Reload::None && lastReloadMs != 0 && nowMs - lastReloadMs < 20000) {
    reload = Reload::None;
  }
  RendererFailure f;
  f.line = "the browser failed: " + reason + " (kind " + std::to_string(kind) + ")";
  if (reload != Reload::None) f.line += " — " + reloadText;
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
