// The screen wall on real screens: a party's host shows its real pages in a window on an X
// server of the test's own (with openbox), with Chromium drawing at a device scale of 1.25, and
// a member beside it makes a wall of two. What the stage tells the wall of its screen, what the
// wall makes of the screen's diagonal, a window resized under a standing wall, and the host's
// full-screen ask. Then three PCs, each in a namespace of its own with its own X screen, show one
// picture: a pattern of the test's own drawn in every stage's wall element, read back from the
// screens' pictures and stitched with the seam between.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../netns_thread.h"
#include "../party/client_peer.h"
#include "../party_e2e/lab.h"
#include "../win/xserver.h"
#include "frame_party.h"
#include "mono/mono.h"
#include "page_picture.h"
#include "party/client.h"
#include "party_sound.h"
#include "wire/codec.h"
#include "wire/songid.h"

namespace palimbrosa::e2e {
namespace wall_screens_test {

using win::testing::Harness;
using win::testing::XServer;

constexpr int kScreenW = 1600;
constexpr int kScreenH = 1000;
constexpr double kDpr = 1.25;
constexpr const char* kHostId = "pc-00000000000000a1";
constexpr const char* kMemberId = "pc-00000000000000b2";

// Hands an App's page messages to its window, when it has one, and keeps the wall's ("wall" and
// "wallView"). The window is let go before it closes: the App may still be sending.
class Keeper final : public app::Sender {
 public:
  explicit Keeper(Harness* h = nullptr) : h_(h) {}
  void Send(const std::string& json) override {
    std::lock_guard lock(mu_);
    if (json.find("\"m\":\"wall") != std::string::npos) {
      auto m = wire::Decode(json);
      if (m.ok()) kept_.push_back(*m);
    }
    if (h_)
      if (auto w = h_->window()) w->Eval("window.brox && brox.rx(" + json + ")");
  }
  // The newest kept message named m; empty when none came.
  wire::Object last(const std::string& m) {
    std::lock_guard lock(mu_);
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it)
      if (wire::OptString(&*it, "m", "") == m) return *it;
    return {};
  }
  void letGo() {
    std::lock_guard lock(mu_);
    h_ = nullptr;
  }

 private:
  std::mutex mu_;
  Harness* h_;
  std::vector<wire::Object> kept_;
};

// A device in the party beside the wall, which hears every size the panels announce and when.
class SizeEar final : public party::clienttest::Recording {
 public:
  struct Heard {
    int64_t at;
    int w, h;
  };
  void OnMergeDim(const std::string& id, int32_t w, int32_t h, int32_t r, int32_t ra, int32_t rs,
                  int32_t um) override {
    Recording::OnMergeDim(id, w, h, r, ra, rs, um);
    std::lock_guard lock(mu_);
    heard_[id].push_back({mono::NowMs(), w, h});
  }
  std::vector<Heard> of(const std::string& id) {
    std::lock_guard lock(mu_);
    return heard_[id];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<Heard>> heard_;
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

// The page's "ready" answered again (it may have come before the App was attached), and the tour
// that somebody new gets first skipped: true once the party screen shows.
bool onPartyScreen(Harness& h, app::App& a) {
  if (!h.waitNamed("ready", 1, 20000)) return false;
  a.HandleMessage(R"({"m":"ready"})");
  std::string screen;
  for (int i = 0; i < 50 && screen != "\"party\""; i++) {
    screen = h.ask(
        "(document.getElementById('tourSkip').click(), new Promise((ok) => setTimeout(() => "
        "ok(document.body.dataset.screen), 200)))");
  }
  return screen == "\"party\"";
}

TEST(WallOnX, TheStageTellsItsScreenAndGoesFullScreenWhenAsked) {
  XServer x(kScreenW, kScreenH);
  if (!x.ok()) GTEST_SKIP() << "Xvfb could not be started";

  std::unique_ptr<app::App> host = FramePc(kHostId, "Wally");
  const int port = HostOnFreePort(*host);
  ASSERT_GT(port, 0);
  app::App* hp = host.get();
  Harness h([&](win::Options& o) {
    o.WebRoot = std::string(REPO_ROOT) + "/web";
    win::extraBrowserArgs.push_back("--force-device-scale-factor=1.25");
    AlsoToApp(o, hp);
  });
  std::unique_ptr<app::App> member = FramePc(kMemberId, "Bea");
  struct Leave {
    app::App& a;
    ~Leave() { a.leaveParty("the test is over"); }
  } leaveMember{*member}, leaveHost{*host};
  ASSERT_TRUE(h.window()) << "no window: " << h.runError_;
  auto hostKept = std::make_shared<Keeper>(&h);
  struct LetGo {
    Keeper& k;
    ~LetGo() { k.letGo(); }
  } letGo{*hostKept};
  host->Attach(hostKept, h.window());
  ASSERT_TRUE(onPartyScreen(h, *host));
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
  auto memberWalls = std::make_shared<Keeper>();
  member->Attach(memberWalls, nullptr);
  member->partyFacet().dialPartyVia("127.0.0.1", port, false, false);
  ASSERT_TRUE(h.waitUntil([&] { return member->clockReady(); }, 20000));
  member->HandleMessage(R"({"m":"vp","w":540,"h":960,"dpr":2,"sw":540,"sh":960})");
  SizeEar ear;
  party::ClientOptions co;
  co.myId = "pc-00000000000000e3";
  co.myName = "Ear";
  co.hostIp = "127.0.0.1";
  co.port = port;
  co.listener = &ear;
  std::shared_ptr<party::Client> earLine = party::Client::NewClient(co);
  struct CloseEar {
    std::shared_ptr<party::Client>& c;
    ~CloseEar() { party::testing::CloseAndForget(c); }
  } closeEar{earLine};
  earLine->Connect();
  ASSERT_TRUE(ear.WaitFor("OnWelcome", std::chrono::seconds(20)));
  h.window()->Eval("brox.send({m: 'wallScreen', inches: 15.6})");
  host->HandleMessage(R"({"m":"wallStart","ids":[")" + std::string(kHostId) + R"(",")" + kMemberId +
                      R"("]})");

  // The density from the diagonal over the screen's css px (the stage is under 1600 css px, so
  // it is announced at its own size).
  const int um =
      static_cast<int>(std::lround(25400 * 15.6 / std::hypot(kScreenW / kDpr, kScreenH / kDpr)));
  auto lastWall = [&] { return hostKept->last("wall"); };
  ASSERT_TRUE(h.waitUntil(
      [&] {
        const wire::Object w = lastWall();
        return wire::OptBool(&w, "on", false) && num(w, "idx") == 0 &&
               num(sub(w, "vp"), "um") == um;
      },
      20000))
      << "the panel never announced " << um << " µm/px: " << wire::Encode(lastWall());

  // The window made smaller through the window layer: the stage tells its new size, and the
  // panel announces it to the party at once and again 700 ms later, when a settling window has
  // come to rest. (A full-screen window keeps its size, so this comes before the full-screen
  // ask.)
  const std::string window = XServer::windowId();
  ASSERT_FALSE(window.empty());
  const wire::Object wide = h.named("vp").back();
  const size_t heardBefore = ear.of(kHostId).size();
  h.window()->Resize(1100, 700);
  ASSERT_TRUE(h.waitUntil(
      [&] {
        const wire::Object last = lastVpLocked(h);
        return std::abs(num(last, "w") - num(wide, "w")) > 50 ||
               std::abs(num(last, "h") - num(wide, "h")) > 50;
      },
      5000))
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
  EXPECT_TRUE(h.waitUntil([&] { return announced(memberWalls->last("wall"), kHostId); }, 10000))
      << "the member never heard the host's new size " << wire::Encode(h.named("vp").back()) << ": "
      << wire::Encode(memberWalls->last("wall"));
  // The first announcement of the new size and the one after it, 700 ms on (the margin is for a
  // busy machine; a second announcement that never comes, or comes at once, fails).
  const wire::Object told = h.named("vp").back();
  auto newSize = [&]() -> std::vector<SizeEar::Heard> {
    std::vector<SizeEar::Heard> got;
    const std::vector<SizeEar::Heard> all = ear.of(kHostId);
    for (size_t i = heardBefore; i < all.size(); i++)
      if (all[i].w == static_cast<int>(num(told, "w")) &&
          all[i].h == static_cast<int>(num(told, "h")))
        got.push_back(all[i]);
    return got;
  };
  EXPECT_TRUE(h.waitUntil([&] { return newSize().size() >= 2; }, 5000))
      << "the host announced " << wire::Encode(told) << " " << newSize().size()
      << " time(s), not twice";
  if (const std::vector<SizeEar::Heard> got = newSize(); got.size() >= 2) {
    EXPECT_GE(got[1].at - got[0].at, 600) << "announced again too soon";
    EXPECT_LE(got[1].at - got[0].at, 1500) << "announced again too late";
  }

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

// ---- three PCs side by side ----

constexpr int kPcs = 3;
constexpr int kSeam = 24;
constexpr int kLines = 32;  // the pattern has a line every 1/32 of the picture, both ways
const char* const kIds[kPcs] = {"pc-00000000000000c1", "pc-00000000000000c2",
                                "pc-00000000000000c3"};

// The test's own picture in each stage's wall element, in the element's own coordinates: red
// rises across it, green down it, and a blue line 2 px wide every 1/32 of it both ways.
const std::string kDrawPattern = R"JS((() => {
  const d = document.getElementById('stage').contentDocument;
  const el = d.getElementById('wall');
  let c = d.getElementById('wallPattern');
  if (!c) {
    c = d.createElement('canvas');
    c.id = 'wallPattern';
    c.style.cssText = 'position:absolute;left:0;top:0;width:100%;height:100%;z-index:7;pointer-events:none';
    el.appendChild(c);
  }
  const w = el.offsetWidth, h = el.offsetHeight;
  c.width = w;
  c.height = h;
  const g = c.getContext('2d');
  const img = g.createImageData(w, h);
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const i = 4 * (y * w + x);
      img.data[i] = Math.round((255 * x) / (w - 1));
      img.data[i + 1] = Math.round((255 * y) / (h - 1));
      img.data[i + 3] = 255;
    }
  g.putImageData(img, 0, 0);
  g.fillStyle = '#0000ff';
  for (let k = 1; k < 32; k++) {
    g.fillRect((k * w) / 32 - 1, 0, 2, h);
    g.fillRect(0, (k * h) / 32 - 1, w, 2);
  }
  return new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => ok([w, h]))));
})())JS";

// The stage is still and clear: no formation sweep crossing it, no transform easing, and no
// loading veil over it.
const std::string kStageStill =
    "(() => { const d = document.getElementById('stage').contentDocument; const el = "
    "d.getElementById('wall'); return !d.querySelector('.wall-sweep') && "
    "el.getAnimations().length === 0 && !document.querySelector('.stage-veil:not([hidden])'); "
    "})()";

// One PC of the wall: its X screen, its App in a namespace of the lab, its page host.
struct Screen {
  std::unique_ptr<XServer> x;
  std::string display;
  std::string window;
  std::unique_ptr<app::App> app;
  std::unique_ptr<Harness> page;
  std::shared_ptr<Keeper> kept;
  int stageX = 0, stageY = 0, stageW = 0, stageH = 0;  // the stage frame in the window, device px
};

// What one stage shows of the pattern, in device px of the stage.
struct Seen {
  std::vector<double> across;       // centres of the vertical lines
  std::vector<double> down;         // centres of the horizontal lines
  double redAt0 = 0, redSlope = 0;  // the red ramp fitted across the stage
  double greenAt0 = 0, greenSlope = 0;
  std::vector<double> cyanRows;  // centres of the cyan guides
  std::string text;              // what it saw, for a failure's message
};

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The centres of the runs of `profile` above `over` that lie wholly inside it, each weighted by
// how far above nothing it stands.
std::vector<double> centres(const std::vector<double>& profile, double over) {
  std::vector<double> out;
  for (size_t i = 0; i < profile.size();) {
    if (!(profile[i] > over)) {
      i++;
      continue;
    }
    size_t j = i;
    double sum = 0, moment = 0;
    for (; j < profile.size() && profile[j] > over; j++) {
      sum += profile[j];
      moment += profile[j] * static_cast<double>(j);
    }
    if (i > 0 && j < profile.size()) out.push_back(moment / sum);
    i = j;
  }
  return out;
}

// A straight line fitted through (x, y) by least squares: {y at 0, slope, worst distance}.
struct Fit {
  double at0 = 0, slope = 0, worst = 0;
};
Fit fit(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); i++) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  Fit f;
  f.slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  f.at0 = (sy - f.slope * sx) / n;
  for (size_t i = 0; i < x.size(); i++)
    f.worst = std::max(f.worst, std::abs(y[i] - (f.at0 + f.slope * x[i])));
  return f;
}

// A guide hides what is under it, and its soft edges look like neither a guide nor the ramp:
// the profile reads nothing within 3 px of a guide, and no line or guide is clean within 2 px.
void widen(std::vector<double>& profile, std::vector<bool>& clean, const std::vector<bool>& guide,
           int from, int to) {
  std::vector<bool> c(clean);
  for (int i = from; i < to; i++) {
    for (int d = -3; d <= 3; d++) {
      const int j = i + d;
      if (j < from || j >= to) continue;
      if (guide[i]) profile[j] = 0;
      if ((!clean[i] && std::abs(d) <= 2) || guide[i]) c[j] = false;
    }
  }
  clean = c;
}

// Reads the pattern off one stage's part of a window picture. The corners (rounded) and the
// top and bottom bands (the page's notes and chips over the stage) are left out.
Seen look(const WindowPicture& pic, const Screen& s) {
  const int w = s.stageW, h = s.stageH;
  auto px = [&](int x, int y) { return pic.at(s.stageX + x, s.stageY + y); };
  auto red = [&](int x, int y) { return static_cast<double>(px(x, y) >> 16 & 255); };
  auto green = [&](int x, int y) { return static_cast<double>(px(x, y) >> 8 & 255); };
  // The ramps hold no blue: only the lines (and the guides and captions over them) do.
  auto blueness = [&](int x, int y) { return static_cast<double>(px(x, y) & 255); };
  auto cyan = [&](int x, int y) {
    const uint32_t p = px(x, y);
    return (p >> 16 & 255) < 100 && (p >> 8 & 255) > 180 && (p & 255) > 180;
  };
  auto magenta = [&](int x, int y) {
    const uint32_t p = px(x, y);
    return (p >> 16 & 255) > 180 && (p >> 8 & 255) < 100 && (p & 255) > 180;
  };
  const int x0 = 12, x1 = w - 12, y0 = h / 10, y1 = h * 8 / 10;
  Seen seen;
  // Rows: on a horizontal line or a guide, or clean.
  std::vector<double> rowBlue(h, 0);
  std::vector<bool> cleanRow(h, false), rowGuide(h, false);
  for (int y = y0; y < y1; y++) {
    std::vector<double> b;
    int cy = 0;
    for (int x = x0; x < x1; x++) {
      b.push_back(blueness(x, y));
      cy += cyan(x, y);
    }
    rowGuide[y] = cy > (x1 - x0) / 5;
    rowBlue[y] = median(b);
    cleanRow[y] = rowBlue[y] < 20 && !rowGuide[y];
  }
  widen(rowBlue, cleanRow, rowGuide, y0, y1);
  std::vector<double> colBlue(w, 0);
  std::vector<bool> cleanCol(w, false), colGuide(w, false);
  for (int x = x0; x < x1; x++) {
    std::vector<double> b;
    int mg = 0;
    for (int y = y0; y < y1; y++) {
      if (!cleanRow[y]) continue;
      b.push_back(blueness(x, y));
      mg += magenta(x, y);
    }
    colGuide[x] = mg > static_cast<int>(b.size()) / 5;
    colBlue[x] = median(b);
    cleanCol[x] = colBlue[x] < 20 && !colGuide[x];
  }
  widen(colBlue, cleanCol, colGuide, x0, x1);
  seen.across = centres(colBlue, 40);
  seen.down = centres(rowBlue, 40);
  // The ramps, each column's red and each row's green as most of it shows, away from the
  // guides' captions (white, in a dark shadow up to 8 px wide).
  std::vector<bool> rampRow(cleanRow);
  for (int y = y0; y < y1; y++) {
    int lit = 0, n = 0;
    for (int x = x0; x < x1; x++)
      if (cleanCol[x]) {
        n++;
        lit += blueness(x, y) > 60;
      }
    if (lit * 50 > n)
      for (int d = -10; d <= 10; d++)
        if (y + d >= y0 && y + d < y1) rampRow[y + d] = false;
  }
  // One ramp fitted: at every clean place along one axis, the median over the other.
  auto ramp = [&](int a0, int a1, const std::vector<bool>& along, int b0, int b1,
                  const std::vector<bool>& over, const std::function<double(int, int)>& value) {
    std::vector<double> at, v;
    for (int a = a0; a < a1; a++) {
      if (!along[a]) continue;
      std::vector<double> m;
      for (int b = b0; b < b1; b++)
        if (over[b]) m.push_back(value(a, b));
      at.push_back(a);
      v.push_back(median(m));
    }
    return fit(at, v);
  };
  const Fit r = ramp(x0, x1, cleanCol, y0, y1, rampRow, red);
  const Fit g = ramp(y0, y1, rampRow, x0, x1, cleanCol, [&](int y, int x) { return green(x, y); });
  seen.redAt0 = r.at0;
  seen.redSlope = r.slope;
  seen.greenAt0 = g.at0;
  seen.greenSlope = g.slope;
  // The cyan guides: rows cyan across most of the stage.
  std::vector<double> cyanCount(h, 0);
  for (int y = 12; y < h - 12; y++) {
    int n = 0;
    for (int x = x0; x < x1; x++)
      n += cyan(x, y);
    cyanCount[y] = n > (x1 - x0) / 2 ? n : 0;
  }
  seen.cyanRows = centres(cyanCount, 0);
  std::ostringstream t;
  t << "lines across";
  for (double c : seen.across)
    t << ' ' << std::round(c * 10) / 10;
  t << "; down";
  for (double c : seen.down)
    t << ' ' << std::round(c * 10) / 10;
  t << "; red " << r.at0 << " + " << r.slope << "/px (worst " << r.worst << "), green " << g.at0
    << " + " << g.slope << "/px (worst " << g.worst << "); cyan rows";
  for (double c : seen.cyanRows)
    t << ' ' << c;
  seen.text = t.str();
  return seen;
}

// The three stages' pictures stitched in their cells (gx, gy) with the seam between, every
// stage the same size: the lines run on across every seam within one device pixel, the ramps
// jump at each seam by exactly the seam, and every stage shows some of both.
void expectOnePicture(const std::vector<Seen>& seen, const std::vector<int>& gx,
                      const std::vector<int>& gy, int w, int h, const std::string& what) {
  std::string all;
  for (size_t i = 0; i < seen.size(); i++)
    all += "\n  stage " + std::to_string(i) + " at (" + std::to_string(gx[i]) + "," +
           std::to_string(gy[i]) + "): " + seen[i].text;
  for (const bool across : {true, false}) {
    // Each line's place in the stitched picture, and which of the 31 it is by the ramp there.
    std::vector<double> ks, places;
    for (size_t i = 0; i < seen.size(); i++) {
      const std::vector<double>& lines = across ? seen[i].across : seen[i].down;
      EXPECT_FALSE(lines.empty()) << what << ": stage " << i << " shows no "
                                  << (across ? "vertical" : "horizontal") << " line" << all;
      const double at0 = across ? seen[i].redAt0 : seen[i].greenAt0;
      const double slope = across ? seen[i].redSlope : seen[i].greenSlope;
      const double offset = across ? gx[i] * (w + kSeam) : gy[i] * (h + kSeam);
      for (double c : lines) {
        ks.push_back(std::round((at0 + slope * c) / 255 * kLines));
        places.push_back(offset + c);
      }
    }
    if (ks.size() < 3) continue;
    const Fit lattice = fit(ks, places);
    EXPECT_LE(lattice.worst, 1.0) << what << ": the " << (across ? "vertical" : "horizontal")
                                  << " lines do not run on across the seams (every "
                                  << lattice.slope << " px)" << all;
    // Neighbours across a seam: the ramp's value where the next stage begins jumps by the seam.
    for (size_t i = 0; i < seen.size(); i++)
      for (size_t j = 0; j < seen.size(); j++) {
        const bool next =
            across ? gy[i] == gy[j] && gx[j] == gx[i] + 1 : gx[i] == gx[j] && gy[j] == gy[i] + 1;
        if (!next) continue;
        const int edge = across ? w : h;
        const double slope = across ? seen[i].redSlope : seen[i].greenSlope;
        const double last = (across ? seen[i].redAt0 : seen[i].greenAt0) + slope * (edge - 1);
        const double first = across ? seen[j].redAt0 : seen[j].greenAt0;
        EXPECT_NEAR(first - last, slope * (kSeam + 1), 0.5)
            << what << ": the " << (across ? "red" : "green") << " ramp from stage " << i
            << " to stage " << j << " jumps by " << (first - last) / slope - 1
            << " px, not the seam" << all;
      }
  }
}

class WallScreens : public ::testing::Test {
 protected:
  void TearDown() override {
    // Members leave first, then the host; the pages stop reaching the Apps before they go.
    for (int i = kPcs - 1; i >= 0; i--)
      if (pcs[i].app) pcs[i].app->leaveParty("the test is over");
    for (Screen& s : pcs)
      if (s.kept) s.kept->letGo();
    for (Screen& s : pcs)
      s.page.reset();
    for (Screen& s : pcs)
      s.app.reset();
    for (Screen& s : pcs)
      s.x.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // The three PCs up, each on the party screen with its stage frame's clock mapped; the first
  // hosts, the others joined it. False (with `why`) when something did not come up.
  bool start() {
    char tmpl[] = "/tmp/palimbrosa-wall-XXXXXX";
    dir = mkdtemp(tmpl);
    const wire::Film& film = wire::FilmAt(1);
    filmId = film.id;
    const std::string track = dir + "/films" + film.link.substr(kFilmSite.size());
    std::filesystem::create_directories(std::filesystem::path(track).parent_path());
    if (std::system(("sox -n -r 48000 -c 1 -b 16 -t wav '" + track +
                     "' synth 60 whitenoise vol 0.3 >/dev/null 2>&1")
                        .c_str()) != 0)
      return fail("sox could not make the film's track");
    int port = 0;
    for (int i = 0; i < kPcs; i++) {
      Screen& s = pcs[i];
      s.x = std::make_unique<XServer>(1280, 800);
      if (!s.x->ok()) return fail("Xvfb could not be started");
      s.display = std::getenv("DISPLAY");
      palimbrosa::testing::RunInNetns(lab.ns(i + 1), [&] {
        s.app = FramePc(kIds[i], "Wall " + std::to_string(i + 1));
        if (i == 0) port = HostOnFreePort(*s.app);
        app::App* a = s.app.get();
        s.page = std::make_unique<Harness>([&](win::Options& o) {
          o.WebRoot = std::string(REPO_ROOT) + "/web";
          o.MediaRoot = dir + "/films";
          o.MediaHost = "archive.org";
          o.Width = 1200;
          o.Height = 760;
          o.BrowserEnv = {"DISPLAY=" + s.display};
          AlsoToApp(o, a);
        });
        if (!s.page->window()) return;
        s.kept = std::make_shared<Keeper>(s.page.get());
        s.app->Attach(s.kept, s.page->window());
        if (i > 0) s.app->partyFacet().dialPartyVia(Lab::ip(1), port, false, false);
      });
      if (i == 0 && port <= 0) return fail("the host's party has no port");
      if (!s.page || !s.page->window()) return fail("a page host did not start");
    }
    for (int i = 1; i < kPcs; i++)
      if (!pcs[i].page->waitUntil([&] { return pcs[i].app->clockReady(); }, 30000))
        return fail("a member's party clock never became ready");
    for (Screen& s : pcs) {
      if (!onPartyScreen(*s.page, *s.app)) return fail("a page never showed the party screen");
      if (!WaitFrameMapped(*s.page)) return fail("a stage frame never came up");
      s.window = shell("DISPLAY=" + s.display +
                       " xdotool search --onlyvisible --class Palimbrosa | tail -1");
      while (!s.window.empty() && s.window.back() == '\n')
        s.window.pop_back();
      const std::string rect = s.page->ask(
          "(() => { const r = document.getElementById('stage').getBoundingClientRect(); const d = "
          "devicePixelRatio; return [r.left * d, r.top * d, r.width * d, r.height * d].map("
          "Math.round).join(' '); })()");
      if (std::sscanf(rect.c_str(), "\"%d %d %d %d\"", &s.stageX, &s.stageY, &s.stageW,
                      &s.stageH) != 4)
        return fail("the stage frame's place: " + rect);
    }
    return true;
  }

  bool fail(const std::string& what) {
    why = what;
    return false;
  }

  // Sends a page message from the host's page.
  void fromHostPage(const std::string& msg) {
    pcs[0].page->window()->Eval("brox.send(" + msg + ")");
  }

  // Waits until every stage's newest "wallView" passes `ok` (given its index).
  bool viewsAre(const std::function<bool(int, const wire::Object&)>& ok) {
    return waitFor(
        [&] {
          for (int i = 0; i < kPcs; i++)
            if (!ok(i, pcs[i].kept->last("wallView"))) return false;
          return true;
        },
        30000);
  }
  std::string views() {
    std::string out;
    for (Screen& s : pcs)
      out += "\n  " + wire::Encode(s.kept->last("wallView"));
    return out;
  }

  // Every stage still, the pattern drawn in it and its picture taken and read.
  std::vector<Seen> lookAtAll(const std::string& name) {
    std::vector<Seen> seen;
    // A new wall's sweep starts 900 ms after it forms.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (Screen& s : pcs)
      EXPECT_TRUE(waitFor([&] { return s.page->ask(kStageStill) == "true"; }, 30000))
          << "a stage never stood still";
    for (Screen& s : pcs)
      EXPECT_NE(s.page->ask(kDrawPattern).find('['), std::string::npos);
    for (int i = 0; i < kPcs; i++) {
      const WindowPicture pic =
          takeWindowPicture(pcs[i].window, name + "-" + std::to_string(i + 1), pcs[i].display);
      if (pic.width < pcs[i].stageX + pcs[i].stageW || pic.height < pcs[i].stageY + pcs[i].stageH) {
        ADD_FAILURE() << "no picture of window " << pcs[i].window << " (the pictures need xwd and "
                      << "netpbm: scripts/setup.sh)";
        return {};
      }
      seen.push_back(look(pic, pcs[i]));
    }
    return seen;
  }

  Lab lab{kPcs};
  Screen pcs[kPcs];
  std::string dir;
  std::string filmId;
  std::string why;
};

TEST_F(WallScreens, ThreePcsShowOneContinuousPictureInARowAndInAnL) {
  NEED_LAB(lab);
  ASSERT_TRUE(start()) << why;
  for (const Screen& s : pcs)
    ASSERT_TRUE(s.stageW == pcs[0].stageW && s.stageH == pcs[0].stageH)
        << "the stages differ in size: " << s.stageW << "x" << s.stageH << " and " << pcs[0].stageW
        << "x" << pcs[0].stageH;
  const int w = pcs[0].stageW, h = pcs[0].stageH;

  // The film plays on all three.
  pcs[0].app->HandleMessage(R"({"m":"loadYt","videoId":")" + filmId + R"(","title":"Film"})");
  for (Screen& s : pcs)
    ASSERT_TRUE(s.page->waitNamed("playerPlaying", 1, 30000)) << "a page never played the film";

  // The host raises a row of all three, fills it and shows the guides.
  fromHostPage(std::string(R"({m: 'wallStart', ids: [')") + kIds[0] + "', '" + kIds[1] + "', '" +
               kIds[2] + "'], gx: [0, 1, 2], gy: [0, 0, 0], seam: " + std::to_string(kSeam) + "}");
  ASSERT_TRUE(viewsAre([](int i, const wire::Object& v) {
    return num(v, "idx") == i && num(v, "n") == kPcs;
  })) << "the row never formed:"
      << views();
  fromHostPage("{m: 'wallFill', on: true, pct: 100}");
  fromHostPage("{m: 'wallGuides', on: true}");
  ASSERT_TRUE(waitFor(
      [&] {
        const wire::Object wall = pcs[0].kept->last("wall");
        return wire::OptBool(&wall, "fill", false) && num(wall, "fillPct") == 100;
      },
      30000))
      << "the wall never filled: " << wire::Encode(pcs[0].kept->last("wall"));
  ASSERT_TRUE(viewsAre([](int, const wire::Object& v) {
    return wire::OptBool(&v, "guides", false);
  })) << "the guides never came:"
      << views();

  const std::vector<Seen> row = lookAtAll("wall-row");
  ASSERT_EQ(row.size(), size_t{kPcs});
  expectOnePicture(row, {0, 1, 2}, {0, 0, 0}, w, h, "in a row");
  for (int i = 1; i < kPcs; i++) {
    ASSERT_EQ(row[i].cyanRows.size(), row[0].cyanRows.size())
        << "the cyan guides: " << row[0].text << "\n"
        << row[i].text;
    for (size_t k = 0; k < row[0].cyanRows.size(); k++)
      EXPECT_NEAR(row[i].cyanRows[k], row[0].cyanRows[k], 1.0)
          << "the cyan guides lie on other rows: " << row[0].text << "\n"
          << row[i].text;
  }
  EXPECT_FALSE(row[0].cyanRows.empty()) << "no cyan guide shows: " << row[0].text;
  // Only the middle PC plays the sound, once the panels have chosen it from the sizes they all
  // hold. A silent stage keeps its element at a level no output sounds rather than muted.
  const auto silences = [&] {
    std::string out;
    for (int i = 0; i < kPcs; i++)
      out += pcs[i].page->ask("(v => v.muted || v.volume <= 1e-6)(" + kStageFrame +
                              ".document.getElementById('vplayer'))") +
             " ";
    return out;
  };
  EXPECT_TRUE(waitFor([&] { return silences() == "true false true "; }, 5000))
      << "the stages' silences: " << silences();

  // Re-arranged into an L: the first stage with the second to its right and the third below it.
  fromHostPage("{m: 'wallArrange', gx: [0, 1, 0], gy: [0, 0, 1], seam: " + std::to_string(kSeam) +
               "}");
  ASSERT_TRUE(viewsAre([&](int i, const wire::Object& v) {
    return i != 2 || num(v, "dy") != num(pcs[0].kept->last("wallView"), "dy");
  })) << "the L never formed:"
      << views();
  const std::vector<Seen> ell = lookAtAll("wall-l");
  ASSERT_EQ(ell.size(), size_t{kPcs});
  expectOnePicture(ell, {0, 1, 0}, {0, 0, 1}, w, h, "in an L");

  // Split: every stage shows the whole picture again.
  fromHostPage("{m: 'wallSplit'}");
  ASSERT_TRUE(viewsAre([](int, const wire::Object& v) { return num(v, "idx") == -1; }))
      << "the wall never split:" << views();
  const std::vector<Seen> apart = lookAtAll("wall-split");
  ASSERT_EQ(apart.size(), size_t{kPcs});
  for (int i = 0; i < kPcs; i++) {
    EXPECT_EQ(apart[i].across.size(), size_t{kLines - 1})
        << "stage " << i << " does not show the whole picture: " << apart[i].text;
    EXPECT_EQ(pcs[i].page->ask(
                  "(() => { const d = document.getElementById('stage').contentDocument; const r = "
                  "d.getElementById('wall').getBoundingClientRect(); const W = "
                  "d.documentElement.clientWidth, H = d.documentElement.clientHeight; return "
                  "r.left >= -1 && r.top >= -1 && r.right <= W + 1 && r.bottom <= H + 1; })()"),
              "true")
        << "stage " << i << "'s picture reaches past it";
  }
}

}  // namespace wall_screens_test
}  // namespace palimbrosa::e2e
