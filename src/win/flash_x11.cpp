// Asking for the person's attention: the X11 urgency hint on the browser's window, cleared
// again once the window has the focus. Without an X display there is nothing to flash.
// Our headers first: Xlib's macros (Status, Bool, None) would break them.
#include "win/window.h"
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

#include <cstdlib>
#include <vector>

namespace palimbrosa::win {
namespace {

std::vector<unsigned long> windowList(Display* d, ::Window root, const char* name) {
  std::vector<unsigned long> out;
  Atom prop = XInternAtom(d, name, True);
  if (prop == None) return out;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, root, prop, 0, 65536, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 32) {
    auto* ids = reinterpret_cast<unsigned long*>(data);
    out.assign(ids, ids + count);
  }
  if (data) XFree(data);
  return out;
}

long windowPid(Display* d, ::Window w) {
  Atom prop = XInternAtom(d, "_NET_WM_PID", True);
  if (prop == None) return -1;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data && count == 1) {
    pid = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return pid;
}

// The top-level windows of the browser: from the window manager's client list, or the root's
// children when there is no window manager.
std::vector<::Window> browserWindows(Display* d, pid_t pid) {
  ::Window root = DefaultRootWindow(d);
  std::vector<unsigned long> all = windowList(d, root, "_NET_CLIENT_LIST");
  if (all.empty()) {
    ::Window r, parent;
    ::Window* kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, root, &r, &parent, &kids, &n)) all.assign(kids, kids + n);
    if (kids) XFree(kids);
  }
  std::vector<::Window> out;
  for (unsigned long w : all) {
    if (windowPid(d, w) == pid) out.push_back(w);
  }
  return out;
}

void setUrgent(Display* d, ::Window w, bool on) {
  XWMHints* hints = XGetWMHints(d, w);
  XWMHints fresh{};
  XWMHints* h = hints ? hints : &fresh;
  if (on) {
    h->flags |= XUrgencyHint;
  } else {
    h->flags &= ~XUrgencyHint;
  }
  XSetWMHints(d, w, h);
  if (hints) XFree(hints);
}

Display* openDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  return XOpenDisplay(name);
}

}  // namespace

void Window::Flash() {
  if (headless_) return;
  Display* d = openDisplay();
  if (!d) return;
  std::vector<::Window> ours = browserWindows(d, browserPid_);
  for (::Window w : ours)
    setUrgent(d, w, true);
  XFlush(d);
  XCloseDisplay(d);
  if (!ours.empty()) flashing_ = true;
}

void Window::flashTick() {
  Display* d = openDisplay();
  if (!d) {
    flashing_ = false;
    return;
  }
  std::vector<::Window> ours = browserWindows(d, browserPid_);
  std::vector<unsigned long> active = windowList(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW");
  bool front = false;
  for (::Window w : ours) {
    if (!active.empty() && active[0] == w) front = true;
  }
  if (front || ours.empty()) {
    for (::Window w : ours)
      setUrgent(d, w, false);
    XFlush(d);
    flashing_ = false;
  }
  XCloseDisplay(d);
}

}  // namespace palimbrosa::win
