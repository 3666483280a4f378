// The window's own operations: its bounds and their reports, full screen, minimising, the
// title, and coming to the front. The browser's window is driven with the Browser domain.
#include <poll.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "mono/mono.h"
#include "win/devtools.h"
#include "win/window.h"
#include "wire/codec.h"

namespace palimbrosa::win {
namespace {

// How long a closing window waits to learn where it stands.
constexpr int64_t kFinalBoundsMs = 1000;

// The bounds in an answer to Browser.getWindowBounds.
template <typename B>
std::optional<B> boundsIn(const Message& m) {
  const wire::Object* b = m.failed ? nullptr : wire::OptObject(&m.params, "bounds");
  if (!b) return std::nullopt;
  B got;
  got.left = wire::OptInt(b, "left", 0);
  got.top = wire::OptInt(b, "top", 0);
  got.width = wire::OptInt(b, "width", 0);
  got.height = wire::OptInt(b, "height", 0);
  got.state = wire::OptString(b, "windowState", "normal");
  return got;
}

}  // namespace

void Window::pollBounds() {
  if (windowId_ == 0) return;
  call("Browser.getWindowBounds", wire::Object{{"windowId", windowId_}}, false,
       [this](const Message& m) {
         if (std::optional<Bounds> got = boundsIn<Bounds>(m)) applyBounds(*got);
       });
}

void Window::readFinalBounds() {
  // Moves have no event and are looked at once a second: ask where the window is now, so that
  // a window moved just before it closed is remembered where it was left. Only answers are
  // taken here; the browser's events no longer matter to a closing window.
  if (headless_ || windowId_ == 0 || browserGone_ || fullscr_ || !pipe_) return;
  auto answered = std::make_shared<bool>(false);
  call("Browser.getWindowBounds", wire::Object{{"windowId", windowId_}}, false,
       [this, answered](const Message& m) {
         *answered = true;
         std::optional<Bounds> got = boundsIn<Bounds>(m);
         if (got && got->state != "fullscreen") lastBounds_ = *got;
       });
  const int64_t end = mono::NowMs() + kFinalBoundsMs;
  std::vector<Message> messages;
  for (int64_t now = mono::NowMs(); !*answered && now < end; now = mono::NowMs()) {
    pollfd fd = {pipe_->readFd(), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(end - now)) <= 0) continue;
    messages.clear();
    const bool open = pipe_->Read(messages);
    for (Message& m : messages) {
      if (m.id > 0) onMessage(m);
    }
    if (!open) {
      browserGone_ = true;
      return;
    }
  }
}

void Window::applyBounds(const Bounds& b) {
  if (closing_ || fullscr_ || b.state == "fullscreen") return;
  lastBounds_ = b;
  // The window manager may let the person make the window smaller than the page can use.
  if (b.state == "normal" && b.width > 0 && b.height > 0 &&
      (b.width < opts_.MinWidth || b.height < opts_.MinHeight)) {
    Bounds fixed = b;
    fixed.width = std::max(b.width, opts_.MinWidth);
    fixed.height = std::max(b.height, opts_.MinHeight);
    setWindowRect(fixed);
  }
  if (lastReported_ != b) reportRect();
}

void Window::reportRect() {
  if (!opts_.OnRect || fullscr_ || !lastBounds_) return;
  const Bounds& b = *lastBounds_;
  lastReported_ = b;
  try {
    opts_.OnRect(b.left, b.top, b.width, b.height, b.state == "maximized");
  } catch (...) {
  }
}

void Window::setWindowState(const std::string& state) {
  if (windowId_ == 0) return;
  call("Browser.setWindowBounds",
       wire::Object{{"windowId", windowId_}, {"bounds", wire::Object{{"windowState", state}}}},
       false);
}

void Window::setWindowRect(const Bounds& b) {
  if (windowId_ == 0) return;
  call("Browser.setWindowBounds",
       wire::Object{
           {"windowId", windowId_},
           {"bounds",
            wire::Object{
                {"left", b.left}, {"top", b.top}, {"width", b.width}, {"height", b.height}}}},
       false);
}

void Window::SetFullscreen(bool on) {
  Dispatch([this, on] {
    if (on == fullscr_ || windowId_ == 0 || closing_) return;
    if (on) {
      fullscr_ = true;
      // Remember where the window was, as the window manager has it now.
      call("Browser.getWindowBounds", wire::Object{{"windowId", windowId_}}, false,
           [this](const Message& m) {
             if (std::optional<Bounds> got = boundsIn<Bounds>(m)) {
               preFull_ = *got;
             } else if (lastBounds_) {
               preFull_ = *lastBounds_;
             }
             if (fullscr_) setWindowState("fullscreen");
           });
      return;
    }
    fullscr_ = false;
    setWindowState("normal");
    if (preFull_.state == "maximized") {
      setWindowState("maximized");
    } else if (preFull_.width > 0 && preFull_.height > 0) {
      setWindowRect(preFull_);
    }
    lastPoll_ = 0;
  });
}

void Window::Resize(int width, int height) {
  Dispatch([this, width, height] {
    if (closing_ || fullscr_ || windowId_ == 0 || width < 1 || height < 1) return;
    // The browser takes no geometry for a maximised window.
    if (lastBounds_ && lastBounds_->state == "maximized") setWindowState("normal");
    call("Browser.setWindowBounds",
         wire::Object{{"windowId", windowId_},
                      {"bounds", wire::Object{{"width", std::max(width, opts_.MinWidth)},
                                              {"height", std::max(height, opts_.MinHeight)}}}},
         false);
  });
}

void Window::Minimize() {
  Dispatch([this] {
    if (!closing_) setWindowState("minimized");
  });
}

void Window::SetTitle(const std::string& text) {
  Dispatch([this, text] {
    title_ = text;
    if (closing_) return;
    call("Runtime.evaluate", wire::Object{{"expression", "document.title = " + wire::Quote(text)}},
         true);
  });
}

void Window::BringToFront() {
  Dispatch([this] {
    if (closing_ || session_.empty()) return;
    if (windowId_ == 0) {
      call("Page.bringToFront", wire::Object{}, true);
      return;
    }
    call("Browser.getWindowBounds", wire::Object{{"windowId", windowId_}}, false,
         [this](const Message& m) {
           const wire::Object* b = wire::OptObject(&m.params, "bounds");
           if (wire::OptString(b, "windowState", "") == "minimized") setWindowState("normal");
           // Without this the page loses the keyboard after a restore.
           call("Page.bringToFront", wire::Object{}, true);
         });
  });
}

}  // namespace palimbrosa::win
