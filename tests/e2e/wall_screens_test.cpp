// The screen wall on real screens: a party's host shows its real pages in a window on an X
// server of the test's own (with openbox), with Chromium drawing at a device scale of 1.25, and
// a member beside it makes a wall of two. What the stage tells the wall of its screen, what the
// wall makes of the screen's diagonal, a window resized under a standing wall, and the host's
// full-screen ask.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../win/xserver.h"
#include "frame_party.h"
#include "wire/codec.h"

namespace palimbrosa::e2e {
namespace wall_screens_test {

using win::testing::Harness;
using win::testing::XServer;

constexpr int kScreenW = 1600;
constexpr int kScreenH = 1000;
constexpr double kDpr = 1.25;
constexpr const char* kHostId = "pc-00000000000000a1";
constexpr const char* kMemberId = "pc-00000000000000b2";

// Hands the host's page messages to its window and keeps the "wall" ones.
class Keeper final : public app::Sender {
 public:
  Keeper(Harness& h, std::mutex& mu, std::vector<wire::Object>& walls)
      : h_(h), mu_(mu), walls_(walls) {}
  void Send(const std::string& json) override {
    if (json.find("\"m\":\"wall\"") != std::string::npos) {
      auto m = wire::Decode(json);
      if (m.ok()) {
        std::lock_guard lock(mu_);
        walls_.push_back(*m);
      }
    }
    if (auto w = h_.window()) w->Eval("window.brox && brox.rx(" + json + ")");
  }

 private:
  Harness& h_;
  std::mutex& mu_;
  std::vector<wire::Object>& walls_;
};

// Keeps a windowless member's "wall" messages.
class WallsOnly final : public app::Sender {
 public:
  void Send(const std::string& json) override {
    if (json.find("\"m\":\"wall\"") == std::string::npos) return;
    auto m = wire::Decode(json);
    std::lock_guard lock(mu);
    if (m.ok()) walls.push_back(*m);
  }
  wire::Object last() {
    std::lock_guard lock(mu);
    return walls.empty() ? wire::Object{} : walls.back();
  }

 private:
  std::mutex mu;
  std::vector<wire::Object> walls;
};

double num(const wire::Object& o, const std::string& key) {
  return wire::OptFloat(&o, key, -1);
}

wire::Object sub(const wire::Object& o, const std::string& key) {
  auto it = o.find(key);
  return it != o.end() && it->second.isObject() ? it->second.object() : wire::Object{};
}

std::string shell(const std::string& cmd) {
  return win::testing::shellOutput(cmd);
}

// The last "vp" the page sent; for a wait's condition, which runs under the harness's lock.
wire::Object lastVpLocked(Harness& h) {
  wire::Object last;
  for (const std::string& t : h.messages_) {
    if (t.find("\"m\":\"vp\"") == std::string::npos) continue;
    auto o = wire::Decode(t);
    if (o.ok()) last = *o;
  }
  return last;
}

TEST(WallOnX, TheStageTellsItsScreenAndGoesFullScreenWhenAsked) {
  XServer x(kScreenW, kScreenH);
  if (!x.ok()) GTEST_SKIP() << "Xvfb could not be started";

  // Declared first, so that they outlive the party's last messages at the end.
  std::mutex mu;
  std::vector<wire::Object> walls;
  std::unique_ptr<app::App> host = FramePc(kHostId, "Wally");
  const int port = HostOnFreePort(*host);
  ASSERT_GT(port, 0);
  app::App* hp = host.get();
  Harness h([&](win::Options& o) {
    o.WebRoot = std::string(REPO_ROOT) + "/web";
    win::extraBrowserArgs.push_back("--force-device-scale-factor=1.25");
    auto record = o.OnMessage;
    o.OnMessage = [record, hp](const std::string& text) {
      record(text);
      hp->HandleMessage(text);
    };
  });
  std::unique_ptr<app::App> member = FramePc(kMemberId, "Bea");
  struct Leave {
    app::App& a;
    ~Leave() { a.leaveParty("the test is over"); }
  } leaveMember{*member}, leaveHost{*host};
  ASSERT_TRUE(h.window());
  host->Attach(std::make_shared<Keeper>(h, mu, walls), h.window());
  // The page's "ready" may have come before the App was attached: it is answered again.
  ASSERT_TRUE(h.waitNamed("ready", 1, 20000));
  host->HandleMessage(R"({"m":"ready"})");
  // Somebody new gets the tour first; the party screen comes after it.
  std::string screen;
  for (int i = 0; i < 50 && screen != "\"party\""; i++) {
    screen = h.ask(
        "(document.getElementById('tourSkip').click(), new Promise((ok) => setTimeout(() => "
        "ok(document.body.dataset.screen), 200)))");
  }
  ASSERT_EQ(screen, "\"party\"");
  ASSERT_TRUE(WaitFrameMapped(h)) << "the stage frame never came up";

  // The stage's viewport in css px, the ratio, and the screen in css px.
  auto vp = h.waitNamed("vp", 1, 20000);
  ASSERT_TRUE(vp)
      << "the stage never told its viewport: "
      << h.ask(
             "JSON.stringify([document.body.dataset.screen, window.innerWidth, "
             "document.getElementById('stage').getBoundingClientRect().width, "
             "JSON.stringify(brox.state.party && brox.state.party.role), "
             "document.getElementById('stage').contentDocument.documentElement.clientWidth, " +
             kStageFrame + ".devicePixelRatio])");
  EXPECT_DOUBLE_EQ(num(*vp, "dpr"), kDpr);
  EXPECT_EQ(num(*vp, "sw"), kScreenW / kDpr);
  EXPECT_EQ(num(*vp, "sh"), kScreenH / kDpr);

  // A wall of two with a member whose stage is a phone's.
  auto memberWalls = std::make_shared<WallsOnly>();
  member->Attach(memberWalls, nullptr);
  member->partyFacet().dialPartyVia("127.0.0.1", port, false, false);
  ASSERT_TRUE(h.waitUntil([&] { return member->clockReady(); }, 20000));
  member->HandleMessage(R"({"m":"vp","w":540,"h":960,"dpr":2,"sw":540,"sh":960})");
  h.window()->Eval("brox.send({m: 'wallScreen', inches: 15.6})");
  host->HandleMessage(R"({"m":"wallStart","ids":[")" + std::string(kHostId) + R"(",")" + kMemberId +
                      R"("]})");

  // The density from the diagonal over the screen's css px (the stage is under 1600 css px, so
  // it is announced at its own size).
  const int um =
      static_cast<int>(std::lround(25400 * 15.6 / std::hypot(kScreenW / kDpr, kScreenH / kDpr)));
  auto lastWall = [&] {
    std::lock_guard lock(mu);
    return walls.empty() ? wire::Object{} : walls.back();
  };
  ASSERT_TRUE(h.waitUntil(
      [&] {
        const wire::Object w = lastWall();
        return wire::OptBool(&w, "on", false) && num(w, "idx") == 0 &&
               num(sub(w, "vp"), "um") == um;
      },
      20000))
      << "the panel never announced " << um << " µm/px: " << wire::Encode(lastWall());

  // The window made smaller by the window manager: the stage tells its new size, and the panel
  // announces it to the party. (The window manager ignores sizes asked of a full-screen window,
  // so this comes before the full-screen ask.)
  const std::string window = XServer::windowId();
  ASSERT_FALSE(window.empty());
  const wire::Object wide = h.named("vp").back();
  shell("xdotool windowsize " + window + " 1100 700");
  ASSERT_TRUE(h.waitUntil(
      [&] {
        const wire::Object last = lastVpLocked(h);
        return std::abs(num(last, "w") - num(wide, "w")) > 50 ||
               std::abs(num(last, "h") - num(wide, "h")) > 50;
      },
      10000))
      << "the stage never told a size more than 50 px from " << wire::Encode(wide)
      << "; the window " << shell("xwininfo -id " + window + " | grep -E 'Width|Height'");
  // The panel's announced size is the stage's size as the page told it last (under 1600 css px
  // the stage is announced at its own size).
  auto announced = [&](const wire::Object& w, const std::string& id) {
    const wire::Object told = lastVpLocked(h);
    const wire::Object dims = sub(w, "dims");
    auto it = dims.find(id);
    return it != dims.end() && wire::EncodeValue(it->second).value_or("") ==
                                   "[" + std::to_string(static_cast<int>(num(told, "w"))) + "," +
                                       std::to_string(static_cast<int>(num(told, "h"))) + "]";
  };
  EXPECT_TRUE(h.waitUntil([&] { return announced(lastWall(), kHostId); }, 10000))
      << "the host's wall never took its stage's new size " << wire::Encode(h.named("vp").back())
      << ": " << wire::Encode(lastWall());
  EXPECT_TRUE(h.waitUntil([&] { return announced(memberWalls->last(), kHostId); }, 10000))
      << "the member never heard the host's new size " << wire::Encode(h.named("vp").back()) << ": "
      << wire::Encode(memberWalls->last());

  // The host's ask for full screen: the window full screen under openbox, and the stage's new
  // viewport told.
  const wire::Object before = h.named("vp").back();
  h.window()->Eval("brox.rx({m: 'fullscreenAsked', on: true})");
  bool full = false;
  for (int i = 0; i < 100 && !full; i++) {
    full = shell("xprop -id " + window + " _NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN") !=
           std::string::npos;
    if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(full) << "the window is not full screen";
  EXPECT_TRUE(h.waitUntil(
      [&] {
        const wire::Object last = lastVpLocked(h);
        return num(last, "w") > num(before, "w") && num(last, "h") > num(before, "h");
      },
      10000))
      << "no larger viewport once full screen: " << wire::Encode(h.named("vp").back());
}

}  // namespace wall_screens_test
}  // namespace palimbrosa::e2e
