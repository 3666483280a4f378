// Two PCs play chess on their real pages: each in a namespace of its own with its App, its page
// host and an X screen for the pictures, and a scripted phone beside them watching the table.
// The host opens the table from its games column, the member's games button pings and the
// member sits from the lobby, and the fool's mate is clicked square by square on both pages. Then
// poker, dominoes and rummy, each with a bot seated beside the two people, are played to their
// end by clicking both pages, and both must tell the same end and hold the same scoreboard.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// One move of this PC's person when the table waits for it, made by clicking the page as a person
// would: poker goes all in (else calls or checks), dominoes lays the first tile that fits (else
// draws or passes), rummy takes the discard when it makes a set or run or fits one on the table,
// else draws from the stock, then lays down a set or run or a card that fits one, else discards
// the card that least helps a later set or run.
// A view that has not moved on within a second and a half of a click is taken as a refusal, and
// the plainer move is clicked instead.
const char* const kPersonMoves = R"((() => {
  const t = window.BroxGames.state.pic && window.BroxGames.state.pic.table;
  if (!t || t.st !== 1 || !t.mm || !t.v) return '';
  const last = window.__moved || {};
  const now = performance.now();
  if (last.vr === t.vr && now - last.at < 1500) return '';
  const plain = last.vr === t.vr;
  window.__moved = { vr: t.vr, at: now };
  const q = (s) => document.querySelector('#gamesDock ' + s);
  const press = (s) => { const el = q(s); if (!el || el.disabled) return false; el.click(); return true; };
  const v = t.v;
  if (t.g === 'poker') {
    if (!plain && press('[data-quick="all"]') && press('[data-do="raise"]')) return 'all in';
    return press('[data-do="check"]') || press('[data-do="call"]') || press('[data-do="fold"]') ? 'call' : '';
  }
  if (t.g === 'dominoes') {
    if (!plain && press('.d-hand .d-tile:not(:disabled)')) { press('button[data-end="l"]'); return 'play'; }
    return press('[data-do="draw"]') || press('[data-do="pass"]') ? 'draw' : '';
  }
  const rank = (c) => c % 13;
  const suit = (c) => Math.floor(c / 13);
  const meldIn = (cards) => {
    const sorted = cards.slice().sort((a, b) => a - b);
    for (let r = 0; r < 13; r++) {
      const set = sorted.filter((c) => rank(c) === r);
      if (set.length >= 3) return set;
    }
    for (const c of sorted) {
      const run = [c];
      while (sorted.includes(run[run.length - 1] + 1) && suit(run[run.length - 1] + 1) === suit(c)) run.push(run[run.length - 1] + 1);
      if (run.length >= 3) return run;
    }
    return [];
  };
  const fits = (c, m) => {
    const cs = (m && m.c) || [];
    if (!cs.length) return false;
    if (cs.every((x) => rank(x) === rank(cs[0]))) return rank(c) === rank(cs[0]);
    const lo = Math.min(...cs);
    const hi = Math.max(...cs);
    return (c === lo - 1 && suit(c) === suit(lo)) || (c === hi + 1 && suit(c) === suit(hi));
  };
  const melds = v.melds || [];
  const hand = v.me || [];
  if (v.st === 'draw') {
    const d = v.disc;
    const wanted = d >= 0 && (melds.some((m) => fits(d, m)) || meldIn([...hand, d]).includes(d));
    return !plain && wanted && press('[data-pile="d"]') ? 'take' : press('[data-pile="s"]') ? 'draw' : '';
  }
  const pick = (c) => press('.r-hand [data-card="' + c + '"]');
  if (!plain) {
    const meld = meldIn(hand);
    if (meld.length >= 3) {
      meld.forEach(pick);
      if (press('[data-do="meld"]')) return 'meld';
    }
    for (const c of hand) {
      const m = melds.findIndex((x) => fits(c, x));
      if (m >= 0 && pick(c) && press('.r-meld[data-meld="' + m + '"]')) return 'lay off';
    }
  }
  // The card that least helps a later set or run goes.
  const kin = (c) => hand.filter((x) => x !== c && (rank(x) === rank(c) || (suit(x) === suit(c) && Math.abs(x - c) <= 2))).length;
  const out = hand.filter((c) => c !== v.took).sort((a, b) => kin(a) - kin(b) || rank(b) - rank(a))[0];
  return pick(out) && press('[data-do="discard"]') ? 'discard' : '';
})())";

// What both pages must agree on once a game is over: the result line, the result in the view and
// the scoreboard (without the row each page marks as its own).
const std::string kScores =
    "(window.BroxGames.state.pic.board || []).map((r) => [r.n, r.w, r.d, r.gp, r.pts])";
const std::string kOutcome =
    "JSON.stringify({line: (document.querySelector('#gamesDock .t-status.over') || "
    "{}).textContent, win: " +
    kBoard + ".v.win, res: " + kBoard + ".v.res, board: " + kScores + "})";

TEST_F(GamesPages, TwoPcsAndABotPlayPokerDominoesAndRummyToTheEndAndAgreeOnTheScores) {
  NEED_LAB(lab);
  ASSERT_TRUE(start()) << why;
  struct Game {
    const char* name;
    std::vector<std::pair<const char*, const char*>> options;
  };
  const Game games[] = {
      {"poker", {{"stack", "500"}}},
      {"dominoes", {{"teams", "0"}, {"to", "0"}}},
      {"rummy", {{"to", "0"}}},
  };
  std::string scores = "'[]'";
  for (const Game& g : games) {
    SCOPED_TRACE(g.name);
    for (int i = 0; i < kPcs; i++)
      ask(i, "window.BroxGames.toggle(true)");
    const std::string tile = std::string(".g-tile[data-game=\"") + g.name + "\"]";
    ASSERT_TRUE(until(0, "document.querySelector('#gamesDock " + tile + "')"));
    ASSERT_TRUE(click(0, tile));
    for (const auto& [key, value] : g.options)
      ASSERT_TRUE(click(0, std::string("[data-opt=\"") + key + "\"] [data-v=\"" + value + "\"]"))
          << key;
    ASSERT_TRUE(click(0, "[data-do=\"open\"]"));
    ASSERT_TRUE(
        until(0, kBoard + " && " + kBoard + ".st === 0 && " + kBoard + ".g === '" + g.name + "'"));
    const std::string my = ask(0, "window.BroxGames.state.pic.my");
    const std::string join = ".g-table-row[data-id=" + my + "] [data-do=\"join\"]";
    ASSERT_TRUE(until(1, "document.querySelector('#gamesDock " + join + "')"));
    ASSERT_TRUE(click(1, join));
    ASSERT_TRUE(until(0, kBoard + ".s.filter(Boolean).length === 2"));
    ASSERT_TRUE(click(0, ".t-seat.free"));
    ASSERT_TRUE(until(0, kBoard + ".s.some((s) => s && s.bot)"));
    ASSERT_TRUE(click(0, "[data-do=\"start\"]"));
    ASSERT_TRUE(until(1, kBoard + " && " + kBoard + ".st === 1"));

    const std::string over = kBoard + " && " + kBoard + ".st === 2 && " + kBoard + ".v";
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (!(ask(0, "!!(" + over + ")") == "true" && ask(1, "!!(" + over + ")") == "true")) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << ask(0, "JSON.stringify(" + kBoard + ")");
      for (int i = 0; i < kPcs; i++)
        ask(i, kPersonMoves);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // The game's score reaches both scoreboards, and both pages tell the same end.
    ASSERT_TRUE(until(0, "JSON.stringify(" + kScores + ") !== " + scores));
    const std::string outcome = ask(0, kOutcome);
    EXPECT_TRUE(until(1, kOutcome + " === " + outcome)) << outcome << "\n" << ask(1, kOutcome);
    EXPECT_NE(outcome.find("\\\"line\\\":\\\""), std::string::npos) << outcome;
    scores = ask(0, "JSON.stringify(" + kScores + ")");
    ASSERT_TRUE(click(0, "[data-do=\"close\"]"));
    for (int i = 0; i < kPcs; i++)
      ASSERT_TRUE(until(i, "!window.BroxGames.state.pic.table"));
  }
}

}  // namespace games_pages_test
}  // namespace palimbrosa::e2e
