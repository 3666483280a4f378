// The page host over DevTools: finding and setting up the page, the bridge in both directions
// with its origin check, renderer failures, and the calls that touch the page.
#include <unistd.h>

#include <cmath>

#include "mono/mono.h"
#include "win/browser.h"
#include "win/devtools.h"
#include "win/fetch.h"
#include "win/window.h"
#include "wire/codec.h"

namespace palimbrosa::win {
namespace {

// Run in every document of the page before its own scripts: the page posts its messages
// through window.chrome.webview.postMessage (texts only) and our binding carries them. Without
// the debug switch the browser's own menus and keys stay out of the person's way.
std::string pageShim(bool debug) {
  std::string s =
      "(() => {\n"
      "  const post = (t) => { if (typeof t === 'string') globalThis." +
      std::string(kBindingName) +
      "(t); };\n"
      "  const c = window.chrome || (window.chrome = {});\n"
      "  if (!c.webview) Object.defineProperty(c, 'webview', {value: Object.freeze({postMessage: "
      "post})});\n";
  if (!debug) {
    s += "  window.addEventListener('contextmenu', (e) => e.preventDefault(), true);\n"
         "  window.addEventListener('keydown', (e) => {\n"
         "    const k = e.key, ctl = e.ctrlKey || e.metaKey;\n"
         "    const browserKey = k === 'F5' || k === 'F12' || k === 'F3' || k === 'F7' ||\n"
         "      (ctl && ['r','R','u','U','p','P','f','F','g','G','s','S','o','O','+','-','=','0']"
         ".includes(k)) ||\n"
         "      (ctl && e.shiftKey && ['I','J','C','i','j','c'].includes(k));\n"
         "    if (browserKey) e.preventDefault();\n"
         "  }, true);\n";
  }
  s += "})();\n";
  return s;
}

void safely(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    // A callback's failure must not end the UI thread.
  }
}

}  // namespace

int64_t Window::call(std::string_view method, wire::Object params, bool onPage,
                     std::function<void(const Message&)> onReply) {
  if (onPage && session_.empty()) return 0;
  int64_t id = pipe_->Send(method, std::move(params), onPage ? session_ : std::string());
  if (onReply) pending_.emplace(id, std::move(onReply));
  return id;
}

void Window::onMessage(Message& m) {
  if (m.id > 0) {
    auto it = pending_.find(m.id);
    if (it == pending_.end()) return;
    std::function<void(const Message&)> fn = std::move(it->second);
    pending_.erase(it);
    fn(m);
    return;
  }
  const wire::Object& p = m.params;
  const std::string& e = m.method;
  if (e == "Fetch.requestPaused") {
    if (!closing_) fetcher_->Take(p);
  } else if (e == "Runtime.bindingCalled") {
    onBinding(m);
  } else if (e == "Runtime.executionContextCreated") {
    const wire::Object* ctx = wire::OptObject(&p, "context");
    origins_[{m.sessionId, wire::OptInt64(ctx, "id", 0)}] = {wire::OptString(ctx, "uniqueId", ""),
                                                             wire::OptString(ctx, "origin", "")};
  } else if (e == "Runtime.executionContextDestroyed") {
    // Context ids are reused by the next document, whose creation may be told first: only the
    // context with the same unique id goes.
    auto it = origins_.find({m.sessionId, wire::OptInt64(&p, "executionContextId", 0)});
    const std::string unique = wire::OptString(&p, "executionContextUniqueId", "");
    if (it != origins_.end() && (unique.empty() || unique == it->second.uniqueId)) {
      origins_.erase(it);
    }
  } else if (e == "Runtime.executionContextsCleared") {
    std::erase_if(origins_, [&](const auto& kv) { return kv.first.first == m.sessionId; });
  } else if (e == "Target.targetCreated" || e == "Target.targetInfoChanged") {
    if (const wire::Object* info = wire::OptObject(&p, "targetInfo")) onTargetCreated(*info);
  } else if (e == "Target.attachedToTarget") {
    const wire::Object* info = wire::OptObject(&p, "targetInfo");
    if (session_.empty() && wire::OptString(info, "targetId", "") == pageTarget_) {
      setUpPage(wire::OptString(&p, "sessionId", ""));
    }
  } else if (e == "Target.targetDestroyed") {
    const std::string id = wire::OptString(&p, "targetId", "");
    targetTypes_.erase(id);
    // The person closed the window (the page's target goes before the browser ends).
    if (!id.empty() && id == pageTarget_) beginClose();
  } else if (e == "Target.targetCrashed") {
    onCrashed(wire::OptString(&p, "targetId", ""));
  } else if (e == "Page.frameStartedLoading" && m.sessionId == session_) {
    // A beat sent while the page navigates waits for the new document, which on a busy machine
    // may take longer than a hang does: the watch starts again once that document is up.
    if (wire::OptString(&p, "frameId", "") == pageTarget_) pageUp_ = false;
  } else if (e == "Page.domContentEventFired" && m.sessionId == session_) {
    pageUp_ = true;
    reloadWanted_ = false;
    heartbeat_.Reset(mono::NowMs());
  } else if (e == "Page.loadEventFired" && m.sessionId == session_) {
    // The page's own <title> replaced ours on loading.
    call("Runtime.evaluate",
         wire::Object{{"expression", "document.title = " + wire::Quote(title_)}}, true);
  } else if (e == "Page.frameResized") {
    lastPoll_ = 0;  // the window changed size: look at its bounds at the next tick
  }
}

void Window::onTargetCreated(const wire::Object& info) {
  const std::string id = wire::OptString(&info, "targetId", "");
  const std::string type = wire::OptString(&info, "type", "");
  if (id.empty()) return;
  targetTypes_[id] = type;
  if (type != "page" || !pageTarget_.empty()) return;
  pageTarget_ = id;
  call("Target.attachToTarget", wire::Object{{"targetId", id}, {"flatten", true}}, false,
       [this](const Message& m) {
         if (m.failed) embedFailed("the page could not be reached", m.error);
       });
}

void Window::setUpPage(const std::string& sessionId) {
  session_ = sessionId;
  // The bridge must be in place before the page's first document starts: the page is loaded
  // only once every step here has been answered.
  auto pending = std::make_shared<int>(4);
  auto step = [this, pending](const char* what, bool essential) {
    return [this, pending, what, essential](const Message& m) {
      if (m.failed && essential) embedFailed(what, m.error);
      if (--*pending == 0) pageReady();
    };
  };
  call("Runtime.addBinding", wire::Object{{"name", std::string(kBindingName)}}, true,
       step("the page's messages could not be received", true));
  call("Page.addScriptToEvaluateOnNewDocument", wire::Object{{"source", pageShim(opts_.Debug)}},
       true, step("the page's bridge could not be set up", true));
  call("Page.enable", wire::Object{}, true, step("the page could not be watched", true));
  call("Runtime.enable", wire::Object{}, true, step("the page could not be watched", true));
  call("Browser.getWindowForTarget", wire::Object{{"targetId", pageTarget_}}, false,
       [this](const Message& m) {
         windowId_ = wire::OptInt64(&m.params, "windowId", 0);
         lastPoll_ = 0;
       });
}

void Window::pageReady() {
  if (ended_) return;
  if (ReadyHook) safely([this] { ReadyHook(shared_from_this()); });
  if (ended_) return;
  navigateToStart(nullptr);
  call("Page.bringToFront", wire::Object{}, true);
}

void Window::onBinding(const Message& m) {
  if (closing_) return;
  if (wire::OptString(&m.params, "name", "") != kBindingName) return;
  auto it = origins_.find({m.sessionId, wire::OptInt64(&m.params, "executionContextId", 0)});
  // Only the page's own documents may speak for the person: frames of other origins (even
  // our own other hosts) see the binding too, and are not listened to.
  if (it == origins_.end() || it->second.origin != "https://" + pageHost_) return;
  if (!opts_.OnMessage) return;
  const std::string text = wire::OptString(&m.params, "payload", "");
  safely([&] { opts_.OnMessage(text); });
}

void Window::onCrashed(const std::string& targetId) {
  if (!targetId.empty() && targetId == pageTarget_) {
    pageUp_ = false;
    if (opts_.OnRendererGone) safely([&] { opts_.OnRendererGone(1); });
    // A reload sent before the browser had seen the renderer die went down with it (the browser
    // drops a navigation whose renderer is gone), and the page would stay blank: ask once more,
    // now that the browser knows.
    if (reloadWanted_ && !closing_) {
      reloadWanted_ = false;
      navigateToStart(reloadOnErr_);
    }
    return;
  }
  auto it = targetTypes_.find(targetId);
  if (it != targetTypes_.end() && it->second == "iframe" && opts_.OnRendererGone) {
    safely([&] { opts_.OnRendererGone(3); });
  }
}

void Window::confirmHang() {
  const int64_t beat = beatId_;
  // A renderer that crashed leaves its beat unanswered too, and must be told as a crash (and
  // reloaded as one). The answer to this round trip comes after every event the browser sent
  // before it, so a crash it already knew of, or a late answer to the beat, is seen first.
  call("Target.getTargetInfo", wire::Object{{"targetId", pageTarget_}}, false,
       [this, beat](const Message&) {
         if (beat != beatId_ || closing_ || !pageUp_ || !heartbeat_.StillHung()) return;
         if (opts_.OnRendererGone) safely([&] { opts_.OnRendererGone(2); });
       });
}

void Window::navigateToStart(std::function<void(const std::string&)> onErr) {
  pageUp_ = false;
  const int64_t seq = ++navSeq_;
  call("Page.navigate", wire::Object{{"url", opts_.StartURL}}, true,
       [this, seq, onErr = std::move(onErr)](const Message& m) {
         std::string error = m.failed ? m.error : wire::OptString(&m.params, "errorText", "");
         // A navigation replaced by a later one failed for that reason alone.
         if (error.empty() || seq != navSeq_ || !onErr) return;
         safely([&] { onErr(error); });
       });
}

void Window::embedFailed(const std::string& what, const std::string& error) {
  if (opts_.OnEmbedError) safely([&] { opts_.OnEmbedError(what + ": " + error); });
  EndBrowser(browserPid_, 0);
  _exit(1);
}

void Window::Eval(std::string script) {
  Dispatch([this, s = std::move(script)] { evalScript(s); });
}

void Window::evalScript(const std::string& script) {
  if (closing_ || session_.empty()) return;
  call("Runtime.evaluate", wire::Object{{"expression", script}}, true, [this](const Message& m) {
    std::string error = m.error;
    if (!m.failed) {
      const wire::Object* ex = wire::OptObject(&m.params, "exceptionDetails");
      if (!ex) {
        evalFail_ = 0;
        return;
      }
      const wire::Object* exception = wire::OptObject(ex, "exception");
      error =
          wire::OptString(exception, "description", wire::OptString(ex, "text", "an exception"));
    }
    const int64_t n = ++evalFail_;
    if ((n == 1 || n % 200 == 0) && opts_.OnEvalError) {
      safely([&] { opts_.OnEvalError(error, n); });
    }
  });
}

void Window::ReloadPage(std::function<void(const std::string&)> onErr) {
  Dispatch([this, onErr = std::move(onErr)] {
    if (closing_ || session_.empty()) return;
    reloadWanted_ = true;
    reloadOnErr_ = onErr;
    navigateToStart(onErr);
  });
}

void Window::SetMicAllowed(bool on) {
  Dispatch([this, on] {
    if (session_.empty() || on == micAllowed_) return;
    micAllowed_ = on;
    wire::List granted;
    if (on) granted.push_back("audioCapture");
    // Granting for the page's origin refuses every other permission there, as before.
    call("Browser.grantPermissions",
         wire::Object{{"origin", "https://" + pageHost_}, {"permissions", std::move(granted)}},
         false);
  });
}

void Window::IdleTouch(double x, double y) {
  Dispatch([this, x, y] {
    if (closing_ || session_.empty()) return;
    // Alternate one pixel so that two touches at one point are still two moves.
    static std::atomic<int64_t> touches{0};
    const int64_t n = ++touches;
    const double sx = std::round((x + static_cast<double>(n % 2)) * 10) / 10;
    const double sy = std::round(y * 10) / 10;
    call("Input.dispatchMouseEvent",
         wire::Object{{"type", "mouseMoved"},
                      {"x", sx},
                      {"y", sy},
                      {"modifiers", 0},
                      {"pointerType", "mouse"}},
         true, [this](const Message& m) {
           if (m.failed && opts_.OnEvalError) {
             safely([&] { opts_.OnEvalError("idle guard: DevTools call refused: " + m.error, 1); });
           }
         });
  });
}

}  // namespace palimbrosa::win
