// Two PCs play chess on their real pages: each in a namespace of its own with its App, its page
// host and an X screen for the pictures, and a scripted phone beside them watching the table.
// The host opens the table from its games column, the member's games button pings and the
// member sits from the lobby, and the fool's mate is clicked square by square on both pages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "../netns_thread.h"
#include "../party_e2e/gamephone.h"
#include "../party_e2e/lab.h"
#include "../win/xserver.h"
#include "frame_party.h"
#include "page_picture.h"
#include "wire/codec.h"

namespace palimbrosa::e2e {
namespace games_pages_test {

using win::testing::Harness;
using win::testing::XServer;

constexpr int kPcs = 2;
constexpr const char* kIds[kPcs] = {"pc-00000000000000a1", "pc-00000000000000b2"};
constexpr const char* kNames[kPcs] = {"Ada", "Ben"};

struct Pc {
  std::unique_ptr<XServer> x;
  std::string display;
  std::unique_ptr<app::App> app;
  std::unique_ptr<Harness> page;
};

class GamesPages : public ::testing::Test {
 protected:
  ~GamesPages() override {
    for (Pc& p : pcs)
      if (p.app) p.app->leaveParty("the test is over");
    for (Pc& p : pcs)
      if (p.app) p.app->Stop();
    for (Pc& p : pcs)
      p.page.reset();
    for (Pc& p : pcs)
      p.app.reset();
    for (Pc& p : pcs)
      p.x.reset();
  }

  // Both PCs on the party screen, the first hosting; false (with `why`) when one did not come up.
  bool start() {
    for (int i = 0; i < kPcs; i++) {
      Pc& s = pcs[i];
      s.x = std::make_unique<XServer>(1280, 800);
      if (!s.x->ok()) return fail("Xvfb could not be started");
      s.display = std::getenv("DISPLAY");
      palimbrosa::testing::RunInNetns(lab.ns(i + 1), [&] {
        s.app = FramePc(kIds[i], kNames[i]);
        // The games run on the App's own tasks.
        s.app->Start();
        if (i == 0) port = HostOnFreePort(*s.app);
        app::App* a = s.app.get();
        s.page = std::make_unique<Harness>([&](win::Options& o) {
          o.WebRoot = std::string(REPO_ROOT) + "/web";
          o.Width = 1180;
          o.Height = 780;
          o.BrowserEnv = {"DISPLAY=" + s.display};
          AlsoToApp(o, a);
        });
        if (!s.page->window()) return;
        s.app->Attach(std::make_shared<ToWindow>(*s.page), s.page->window());
        if (i > 0) s.app->partyFacet().dialPartyVia(Lab::ip(1), port, false, false);
      });
      if (i == 0 && port <= 0) return fail("the host's party has no port");
      if (!s.page || !s.page->window()) return fail("a page host did not start");
    }
    if (!pcs[1].page->waitUntil([&] { return pcs[1].app->clockReady(); }, 30000))
      return fail("the member's party clock never became ready");
    for (Pc& s : pcs)
      if (!onPartyScreen(s)) return fail("a page never showed the party screen");
    return true;
  }

  bool fail(const std::string& what) {
    why = what;
    return false;
  }

  // The page's "ready" answered again (it may have come before the App was attached), and the
  // tour that somebody new gets first skipped.
  static bool onPartyScreen(Pc& s) {
    if (!s.page->waitNamed("ready", 1, 20000)) return false;
    s.app->HandleMessage(R"({"m":"ready"})");
    for (int i = 0; i < 50; i++) {
      if (s.page->ask("(document.getElementById('tourSkip').click(), new Promise((ok) => "
                      "setTimeout(() => ok(document.body.dataset.screen), 200)))") == "\"party\"")
        return true;
    }
    return false;
  }

  std::string ask(int i, const std::string& js) { return pcs[i].page->ask(js); }
  // Waits until js holds on PC i's page.
  bool until(int i, const std::string& js, int ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (ask(i, "!!(" + js + ")") == "true") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return false;
  }
  // Clicks the element of PC i's games column that sel names; false when there is none.
  bool click(int i, const std::string& sel) {
    return ask(i, "(() => { const el = document.querySelector('#gamesDock " + sel +
                      "'); if (!el || el.disabled) return false; el.click(); return true; })()") ==
           "true";
  }
  void picture(int i, const std::string& name) {
    if (!pictureOn(pcs[i].display, name))
      ADD_FAILURE() << "no picture of " << name << " (the pictures need xdotool, xwd and netpbm)";
  }

  Lab lab{kPcs + 1};
  Pc pcs[kPcs];
  int port = 0;
  std::string why;
};

const std::string kBoard = "window.BroxGames.state.pic && window.BroxGames.state.pic.table";

TEST_F(GamesPages, TwoPcsOpenAChessTableFromTheirPagesAndPlayTheFoolsMateSquareBySquare) {
  NEED_LAB(lab);
  ASSERT_TRUE(start()) << why;
  GamePhone phone(lab.ns(3), Lab::ip(1), port, "ph-watch", "Pia", true);
  ASSERT_TRUE(phone.ok());
  ASSERT_TRUE(phone.next("welcome"));

  // The host presses G: the column opens on the lobby; the chess tile, then OPEN.
  // A first key may only end the opening's scene.
  const std::string pressG =
      "(document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'g', bubbles: true})), "
      "!document.getElementById('gamesDock').hidden)";
  for (int i = 0; i < 5 && ask(0, pressG) != "true"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(until(0, "document.querySelector('#gamesDock .g-tile[data-game=\"chess\"]')"))
      << ask(0,
             "JSON.stringify({dock: document.getElementById('gamesDock').hidden, role: "
             "brox.state.party && brox.state.party.role, pic: !!BroxGames.state.pic, on: "
             "BroxGames.state.pic && BroxGames.state.pic.on, screen: document.body.dataset.screen, "
             "sheets: document.getElementById('sheets').children.length})");
  ASSERT_TRUE(click(0, ".g-tile[data-game=\"chess\"]"));
  ASSERT_TRUE(click(0, "[data-do=\"open\"]"));
  ASSERT_TRUE(until(0, kBoard + " && " + kBoard + ".st === 0"));
  const std::string table = ask(0, "window.BroxGames.state.pic.my");
  ASSERT_GT(table.size(), 2u) << table;

  // The member's button pings with one table it could join; the member sits from the lobby.
  ASSERT_TRUE(until(1, "window.BroxGames.fab().badge === '1' && window.BroxGames.fab().pings >= 1"))
      << ask(1, "JSON.stringify(window.BroxGames.fab())");
  ask(1, "window.BroxGames.toggle(true)");
  ASSERT_TRUE(until(1, "document.querySelector('#gamesDock .g-table-row [data-do=\"join\"]')"));
  ASSERT_TRUE(click(1, ".g-table-row [data-do=\"join\"]"));
  ASSERT_TRUE(until(0, "document.querySelector('#gamesDock [data-do=\"start\"]:not(:disabled)')"));
  ASSERT_TRUE(click(0, "[data-do=\"start\"]"));
  ASSERT_TRUE(until(0, kBoard + ".st === 1 && " + kBoard + ".v"));
  ASSERT_TRUE(until(1, kBoard + " && " + kBoard + ".st === 1 && " + kBoard + ".v"));
  const std::string tableId = table.substr(1, table.size() - 2);
  phone.say({{"type", "cmd_game"},
             {"to", wire::List{kIds[0]}},
             {"g", wire::Object{{"k", "watch"}, {"tb", tableId}}}});

  const int white = ask(0, kBoard + ".ms") == "0" ? 0 : 1;
  for (int i = 0; i < kPcs; i++)
    ask(i,
        "(() => { window.__confetti = []; const c = window.brox.games.confetti; "
        "window.brox.games.confetti = (n) => { window.__confetti.push(n); c(n); }; })()");
  const char* moves[] = {"f2f3", "e7e5", "g2g4", "d8h4"};
  for (int m = 0; m < 4; m++) {
    const int mover = m % 2 == 0 ? white : 1 - white;
    const std::string u = moves[m];
    ASSERT_TRUE(until(mover, kBoard + ".mm && (" + kBoard + ".legal || []).includes('" + u + "')"))
        << u;
    ASSERT_TRUE(click(mover, "[data-sq=\"" + u.substr(0, 2) + "\"]")) << u;
    ASSERT_TRUE(click(mover, "[data-sq=\"" + u.substr(2, 2) + "\"]")) << u;
    phone.ping();
  }

  // Black mated White: both pages say so, naming Black, and only Black's page throws confetti.
  const std::string black = kNames[1 - white];
  for (int i = 0; i < kPcs; i++) {
    EXPECT_TRUE(until(i,
                      "(document.querySelector('#gamesDock .t-status.over') || {}).textContent === "
                      "window.BroxGames.gl('C_MATE', {name: '" +
                          black + "'})"))
        << i << ": " << ask(i, "JSON.stringify([" + kBoard + ".st, " + kBoard + ".v])");
  }
  EXPECT_EQ(ask(1 - white, "window.__confetti"), "[70]");
  EXPECT_EQ(ask(white, "window.__confetti"), "[]");
  // The watching phone's last view is of the finished table.
  auto over = phone.next("game", [&](const wire::Object& m) {
    const wire::Object* g = wire::OptObject(&m, "g");
    return wire::OptString(&m, "from", "") == kIds[0] && wire::OptString(g, "k", "") == "v" &&
           wire::OptString(g, "tb", "") == tableId && wire::OptInt(g, "ts", 0) == 2;
  });
  EXPECT_TRUE(over) << "the phone saw no view of the finished table";
  picture(0, "games-pages-host");
  picture(1, "games-pages-member");
}

}  // namespace games_pages_test
}  // namespace palimbrosa::e2e
