// The page's microphone in a real headless browser, with the application behind the page: the
// microphone opens only after the page's "setMic" on, and closes again with "setMic" off.
#include <gtest/gtest.h>

#include <memory>

#include "../win/harness.h"
#include "app/app.h"

namespace palimbrosa::app {
namespace pagemic_test {

using win::testing::Harness;

// The application's messages to the page are not what this test watches.
class NoPage : public Sender {
 public:
  void Send(const std::string&) override {}
};

class PageMic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { win::testing::goHeadless(); }

  void SetUp() override {
    settings->Set([](SettingsFields& s) { s.Id = "pc-00000000000000aa"; });
    h = std::make_unique<Harness>([this](win::Options& o) {
      o.WebRoot = std::string(REPO_ROOT) + "/tests/win/pages";
      o.MediaRoot = std::string(REPO_ROOT) + "/tests/win/media";
      auto record = o.OnMessage;
      o.OnMessage = [this, record](const std::string& text) {
        record(text);
        app->HandleMessage(text);
      };
    });
    ASSERT_TRUE(h->window()) << "the page host did not start";
    app->Attach(std::make_shared<NoPage>(), h->window());
  }
  void TearDown() override { h.reset(); }

  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  std::unique_ptr<App> app = App::New(settings, Recorder::NewRecorder("", 100), "6.65.1", "test");
  std::unique_ptr<Harness> h;
};

// The page's answer to expr once it is want; the grant travels on its own, beside the page.
bool becomes(Harness& h, const std::string& expr, const std::string& want) {
  for (int i = 0; i < 100; i++) {
    if (h.ask(expr) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(PageMic, TheMicrophoneOpensOnlyAfterSetMicOn) {
  const std::string open =
      "navigator.mediaDevices.getUserMedia({audio: true}).then((s) => { "
      "s.getTracks().forEach((t) => t.stop()); return 'open'; })";
  const std::string say = "window.chrome.webview.postMessage(JSON.stringify({m: 'setMic', on: ";
  EXPECT_EQ(h->ask(open), "error:NotAllowedError");
  h->ask(say + "true}))");
  EXPECT_TRUE(becomes(*h, open, R"("open")"));
  h->ask(say + "false}))");
  EXPECT_TRUE(becomes(*h, open, "error:NotAllowedError"));
}

}  // namespace pagemic_test
}  // namespace palimbrosa::app
