// The page host against a real headless browser: one browser shared by the cases of PageHost.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>

#include "harness.h"

namespace palimbrosa::win {
namespace pagehost_test {

using testing::Harness;

class PageHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::goHeadless();
    h = new Harness();
    ASSERT_TRUE(h->window()) << h->runError_;
    ASSERT_TRUE(h->waitNamed("ready")) << "the page never said ready";
  }
  static void TearDownTestSuite() {
    delete h;
    h = nullptr;
  }
  static Harness* h;
};
Harness* PageHost::h = nullptr;

TEST_F(PageHost, NativeMessagesReachThePageReceiver) {
  h->window()->Eval(R"(window.brox && brox.rx({"m":"init","n":7}))");
  std::optional<wire::Object> rx = h->waitNamed("rx");
  ASSERT_TRUE(rx);
  EXPECT_EQ(wire::OptInt(wire::OptObject(&*rx, "got"), "n", 0), 7);
}

TEST_F(PageHost, OnlyThePagesOwnOriginIsHeard) {
  // The frame of the media host has posted (both ways) before it tells the page so.
  ASSERT_TRUE(h->waitNamed("frameDone"));
  EXPECT_EQ(h->ask("1"), "1");  // everything sent before this answer has been seen
  EXPECT_TRUE(h->named("fromFrame").empty());
  EXPECT_TRUE(h->named("fromFrameDirect").empty());
  // Only texts travel: anything else posted is not a message.
  EXPECT_EQ(h->ask("(window.chrome.webview.postMessage({m: 'notText'}), 2)"), "2");
  EXPECT_TRUE(h->named("notText").empty());
}

TEST_F(PageHost, FilesAreServedFromTheFoldersWithRanges) {
  EXPECT_EQ(h->ask("fetch('/nothing.html').then((r) => r.status)"), "404");
  EXPECT_EQ(h->ask("fetch('/').then((r) => r.headers.get('content-type'))"),
            R"("text/html; charset=utf-8")");
  // The media folder: a range answered with 206 and exactly its bytes.
  const std::string media = std::string("https://") + testing::kMediaHost + "/bytes.bin";
  EXPECT_EQ(h->ask("fetch('" + media +
                   "', {headers: {Range: 'bytes=300-303'}}).then(async (r) => [r.status, "
                   "r.headers.get('content-range'), [...new Uint8Array(await r.arrayBuffer())]])"),
            R"([206,"bytes 300-303/1024",[44,45,46,47]])");
  EXPECT_EQ(h->ask("fetch('" + media +
                   "').then(async (r) => [r.status, (await r.arrayBuffer())"
                   ".byteLength])"),
            "[200,1024]");
  EXPECT_EQ(
      h->ask("fetch('" + media + "', {headers: {Range: 'bytes=5000-'}}).then((r) => r.status)"),
      "416");
}

TEST_F(PageHost, FullQueueDropsTheOldestAndCountsThem) {
  std::shared_ptr<Window> w = h->window();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocked;
  w->Dispatch([&blocked, released] {
    blocked.set_value();
    released.wait();
  });
  blocked.get_future().wait();

  const int64_t before = w->Dropped();
  std::vector<int> ran;  // written on the UI thread only, read after it is done
  std::atomic<int> count{0};
  for (int i = 0; i < 5000; ++i) {
    w->Dispatch([&ran, &count, i] {
      ran.push_back(i);
      ++count;
    });
  }
  EXPECT_EQ(w->Dropped() - before, 904);

  release.set_value();
  ASSERT_TRUE(h->waitUntil([&] { return count.load() == 4096; }));
  std::promise<void> done;
  w->Dispatch([&done] { done.set_value(); });
  done.get_future().wait();
  ASSERT_EQ(ran.size(), 4096u);
  for (size_t i = 0; i < ran.size(); ++i)
    ASSERT_EQ(ran[i], static_cast<int>(904 + i));
}

TEST_F(PageHost, FailedScriptsAreReportedAtTheFirstAndEvery200th) {
  const size_t before = h->read<size_t>([&] { return h->evalErrors_.size(); });
  for (int i = 0; i < 399; ++i)
    h->window()->Eval("throw new Error('refused')");
  ASSERT_EQ(h->ask("1"), "1");  // answers come in order: every failure has been counted
  std::vector<int64_t> counts = h->read<std::vector<int64_t>>([&] {
    std::vector<int64_t> c;
    for (size_t i = before; i < h->evalErrors_.size(); ++i)
      c.push_back(h->evalErrors_[i].second);
    return c;
  });
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 200}));
  // The success of the ask ends the run (its answer may overtake its reply): the next failure is
  // the first of a new one.
  ASSERT_TRUE(h->waitUntil([&] { return h->window()->EvalFailures() == 0; }));
  h->window()->Eval("throw new Error('again')");
  ASSERT_EQ(h->ask("1"), "1");
  h->read<int>([&] {
    EXPECT_EQ(h->evalErrors_.back().second, 1);
    EXPECT_NE(h->evalErrors_.back().first.find("again"), std::string::npos);
    return 0;
  });
}

TEST_F(PageHost, IdleTouchesAlternateOnePixel) {
  const size_t before = h->named("move").size();
  h->window()->IdleTouch(100, 50);
  ASSERT_TRUE(h->waitNamed("move", before + 1));
  h->window()->IdleTouch(100, 50);
  ASSERT_TRUE(h->waitNamed("move", before + 2));
  std::vector<wire::Object> moves = h->named("move");
  EXPECT_EQ(wire::OptInt(&moves[before], "x", 0), 101);
  EXPECT_EQ(wire::OptInt(&moves[before + 1], "x", 0), 100);
  EXPECT_EQ(wire::OptInt(&moves[before + 1], "y", 0), 50);
  EXPECT_TRUE(wire::OptBool(&moves[before], "trusted", false));
}

TEST_F(PageHost, OnlyTheMicrophoneIsEverGranted) {
  const std::string mic = "navigator.mediaDevices.getUserMedia({audio: true}).then(() => 'ok')";
  const std::string cam = "navigator.mediaDevices.getUserMedia({video: true}).then(() => 'ok')";
  EXPECT_EQ(h->ask(mic), "error:NotAllowedError");
  h->window()->SetMicAllowed(true);
  EXPECT_EQ(h->ask(mic), R"("ok")");
  EXPECT_EQ(h->ask(cam), "error:NotAllowedError");
  EXPECT_EQ(h->ask("navigator.permissions.query({name: 'geolocation'}).then((s) => s.state)"),
            R"("denied")");
  EXPECT_EQ(h->ask("navigator.permissions.query({name: 'notifications'}).then((s) => s.state)"),
            R"("denied")");
  h->window()->SetMicAllowed(false);
  EXPECT_EQ(h->ask(mic), "error:NotAllowedError");
}

// Last: it reloads the page.
TEST_F(PageHost, ACrashedRendererIsReportedAndThePageComesBack) {
  const size_t readies = h->named("ready").size();
  std::vector<pid_t> renderers = h->renderers();
  ASSERT_FALSE(renderers.empty());
  for (pid_t pid : renderers)
    kill(pid, SIGKILL);
  ASSERT_TRUE(h->waitUntil([&] { return !h->gone_.empty(); }));
  EXPECT_EQ(h->read<int>([&] { return h->gone_.front(); }), 1);

  std::promise<std::string> refused;
  h->window()->ReloadPage([&](const std::string& e) { refused.set_value(e); });
  ASSERT_TRUE(h->waitNamed("ready", readies + 1)) << "the page did not load again";
  EXPECT_EQ(h->ask("typeof brox.rx"), R"("function")");
}

// Failures of the browser's processes. The program's player frames come from other sites and
// so run in renderers of their own; here the media host's frame is put in one by isolating its
// origin. The heartbeat is quick, so that a hang is found in seconds.
class PageHostFailure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::goHeadless();
    const HeartbeatTimes saved = heartbeatTimes;
    heartbeatTimes = {500, 3000};
    h = new Harness([](Options&) {
      extraBrowserArgs.push_back(std::string("--isolate-origins=https://") + testing::kMediaHost);
    });
    heartbeatTimes = saved;
    ASSERT_TRUE(h->window()) << h->runError_;
    ASSERT_TRUE(h->waitNamed("frameDone"));
    // Beats are looked for once the page is up; this answer comes after it is.
    ASSERT_EQ(h->ask("new Promise((r) => document.readyState === 'loading' ? "
                     "addEventListener('DOMContentLoaded', () => r(1)) : r(1))"),
              "1");
  }
  static void TearDownTestSuite() {
    delete h;
    h = nullptr;
  }
  size_t told() {
    return h->read<size_t>([&] { return h->gone_.size(); });
  }
  // The kinds told since the count was `from`.
  std::vector<int> toldSince(size_t from) {
    return h->read<std::vector<int>>([&] {
      return std::vector<int>(h->gone_.begin() + static_cast<ptrdiff_t>(from), h->gone_.end());
    });
  }
  static Harness* h;
};
Harness* PageHostFailure::h = nullptr;

// The memory a process holds in RAM, in bytes; 0 when it is gone.
int64_t residentBytes(pid_t pid) {
  long long size = 0, resident = 0;
  std::sscanf(testing::readWhole("/proc/" + std::to_string(pid) + "/statm").c_str(), "%lld %lld",
              &size, &resident);
  return resident * sysconf(_SC_PAGESIZE);
}

TEST_F(PageHostFailure, AFrameWhoseRendererDiesIsToldAsAFrame) {
  // The frame's renderer is the one that grows when the frame takes 64 MiB.
  std::vector<pid_t> renderers = h->renderers();
  std::vector<int64_t> before;
  for (pid_t pid : renderers)
    before.push_back(residentBytes(pid));
  h->window()->Eval("document.querySelector('iframe').contentWindow.postMessage('grow', '*')");
  ASSERT_TRUE(h->waitNamed("frameGrown"));
  std::vector<pid_t> grown;
  for (size_t i = 0; i < renderers.size(); ++i) {
    if (residentBytes(renderers[i]) - before[i] > (int64_t{48} << 20))
      grown.push_back(renderers[i]);
  }
  ASSERT_EQ(grown.size(), 1u) << "the frame shares a renderer with the page";

  const size_t from = told();
  kill(grown[0], SIGKILL);
  ASSERT_TRUE(h->waitUntil([&] { return h->gone_.size() > from; }));
  EXPECT_EQ(toldSince(from), std::vector<int>{3});
  EXPECT_EQ(h->ask("1"), "1");  // the page itself goes on
}

// A renderer that stops answering, then dies: the window tells both, and a reload asked for the
// hang, which the dying renderer takes down with it, still brings the page back.
TEST_F(PageHostFailure, AHangIsToldAndACrashAfterItStillGetsThePageBack) {
  const size_t readies = h->named("ready").size();
  const size_t from = told();
  std::vector<pid_t> renderers = h->renderers();
  ASSERT_FALSE(renderers.empty());
  for (pid_t pid : renderers)
    kill(pid, SIGSTOP);
  ASSERT_TRUE(h->waitUntil([&] { return h->gone_.size() > from; })) << "no hang was told";
  EXPECT_EQ(toldSince(from).front(), 2);

  // As the program does for a hang; the renderer, still stopped, cannot take the navigation.
  h->window()->ReloadPage(nullptr);
  for (pid_t pid : renderers)
    kill(pid, SIGKILL);
  ASSERT_TRUE(h->waitUntil([&] {
    return std::find(h->gone_.begin() + static_cast<ptrdiff_t>(from), h->gone_.end(), 1) !=
           h->gone_.end();
  })) << "the crash was not told";
  ASSERT_TRUE(h->waitNamed("ready", readies + 1)) << "the page did not load again";
}

TEST(PageHostStart, AMissingBrowserFailsTheWindow) {
  testing::goHeadless();
  const std::string saved = browserProgram;
  browserProgram = "/nonexistent/chromium";
  Options o;
  base::Status st = win::Run(o);
  browserProgram = saved;
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("install the package chromium"), std::string::npos) << st.error();
}

TEST(PageHostLifecycle, CloseRunsOnCloseOnceAndRefusesLaterCalls) {
  testing::goHeadless();
  Harness h;
  ASSERT_TRUE(h.window());
  std::shared_ptr<Window> w = h.window();
  w->Close();
  w->Close();
  win::RequestClose();
  ASSERT_TRUE(h.waitUntil([&] { return h.ended_; }));
  EXPECT_EQ(h.closes_, 1);
  EXPECT_EQ(h.runError_, "");
  const int64_t dropped = w->Dropped();
  bool ran = false;
  w->Dispatch([&] { ran = true; });
  EXPECT_EQ(w->Dropped(), dropped);
  EXPECT_FALSE(ran);
}

TEST(PageHostLifecycle, ABrowserThatDiesClosesTheWindow) {
  testing::goHeadless();
  Harness h;
  ASSERT_TRUE(h.window());
  ASSERT_TRUE(h.waitNamed("ready"));
  pid_t browser = h.browserPid();
  ASSERT_GT(browser, 0);
  kill(browser, SIGKILL);
  ASSERT_TRUE(h.waitUntil([&] { return h.ended_; }));
  EXPECT_EQ(h.gone_, std::vector<int>{0});
  EXPECT_EQ(h.closes_, 1);
}

}  // namespace pagehost_test
}  // namespace palimbrosa::win
