// The window under a real X server and window manager.
#include <gtest/gtest.h>

#include "harness.h"
#include "xserver.h"
// After our headers: Xlib's macros would break them.
#include <X11/Xlib.h>

namespace palimbrosa::win {
namespace window_test {

// What the window manager sends when the person clicks the close button.
void askToClose(unsigned long wid) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = wid;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, wid, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
}

using testing::Harness;
using testing::XServer;

class WindowOnX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { x = new XServer(); }
  static void TearDownTestSuite() {
    delete x;
    x = nullptr;
  }
  void SetUp() override {
    if (!x->ok()) GTEST_SKIP() << "Xvfb could not be started";
  }
  // The last rectangle the window reported (inside waitUntil, which holds the lock).
  static std::optional<Harness::Rect> lastRect(Harness& h) {
    if (h.rects_.empty()) return std::nullopt;
    return h.rects_.back();
  }
  static XServer* x;
};
XServer* WindowOnX::x = nullptr;

TEST_F(WindowOnX, OpensWhereItWasAndFullScreenGivesTheRectangleBack) {
  Harness h([](Options& o) {
    o.X = 120;
    o.Y = 90;
    o.Width = 900;
    o.Height = 640;
    o.MinWidth = 760;
    o.MinHeight = 540;
  });
  ASSERT_TRUE(h.window()) << h.runError_;
  EXPECT_FALSE(h.window()->Headless());
  ASSERT_TRUE(h.waitNamed("ready"));
  ASSERT_TRUE(h.waitUntil([&] { return !h.rects_.empty(); }));
  Harness::Rect before = h.read<Harness::Rect>([&] { return *lastRect(h); });
  EXPECT_EQ(before.w, 900);
  EXPECT_EQ(before.h, 640);
  EXPECT_FALSE(before.max);

  h.window()->SetFullscreen(true);
  // True once the page fills the screen; the ask's own deadline ends the wait otherwise.
  ASSERT_EQ(h.ask("new Promise((r) => { const t = setInterval(() => { if (screen.width === "
                  "innerWidth) { clearInterval(t); r(true); } }, 50); })"),
            "true");
  h.window()->SetFullscreen(false);
  ASSERT_TRUE(h.waitUntil([&] {
    auto r = lastRect(h);
    return r && r->w == before.w && r->h == before.h && r->x == before.x && r->y == before.y;
  })) << "the window did not come back to its rectangle";
}

TEST_F(WindowOnX, ClosingByTheWindowManagerClosesTheWindow) {
  Harness h;
  ASSERT_TRUE(h.window());
  ASSERT_TRUE(h.waitNamed("ready"));
  const std::string wid = XServer::windowId();
  ASSERT_FALSE(wid.empty());
  askToClose(std::stoul(wid));
  ASSERT_TRUE(h.waitUntil([&] { return h.ended_; })) << "the window did not close";
  EXPECT_EQ(h.closes_, 1);
  EXPECT_TRUE(h.gone_.empty()) << "a person's close is no browser failure";
}

}  // namespace window_test
}  // namespace palimbrosa::win
