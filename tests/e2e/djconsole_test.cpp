// The DJ console on the hosting PC's real page in a real browser, its own sound engine playing
// into a 50 kHz null sink of a sound server of the test's own (party_sound.h), the host in one
// network namespace and a phone of the party in another: the person plays one crate file (a
// tone with a beat, dj_mix.h) and queues the other from the DJ panel, opens the console with
// Ctrl+D, plays deck B and pushes the crossfader over, and the phone hears the handover the
// engine asked for, on a bar line of deck A at least 1200 ms ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../app/phone.h"
#include "../party_e2e/lab.h"
#include "dj_mix.h"
#include "dj_page.h"

namespace palimbrosa::e2e {
namespace djconsole_test {

using win::testing::Harness;

std::string unquoted(const std::string& json) {
  return json.size() >= 2 ? json.substr(1, json.size() - 2) : json;
}

// The engine's word on deck i (0 is A), as an expression of the page.
std::string deckSays(int i, const std::string& what) {
  return "(() => { const d = BroxDJE.state().decks[" + std::to_string(i) + "]; return !!d && " +
         what + "; })()";
}

const std::string kShadowOn =
    "🎛 the DJ console plays the party's song on this PC — the stage player goes on silent";
const std::string kShadowOff = "🎛 the stage player is heard again";

TEST(DjConsoleOnPage, TheCrossfaderHandsTheQueuedFileToThePhoneOnTheEnginesBarLine) {
  Lab lab(2);
  NEED_LAB(lab);
  DataHome home;
  SoundRoom room(home.dir + "/sound");
  ASSERT_TRUE(room.up()) << "the sound server did not start (see " << home.dir
                         << "/sound/pulse.log)";
  // Songs with a beat the page measures, so the engine's handover goes on a bar line of deck A;
  // long enough that the first never ends while the test runs.
  std::vector<std::string> tones;
  for (const MixTrack& t : {MixTrack{440, 4000, 0, home.dir + "/one.wav", ""},
                            MixTrack{660, 6000, 250, home.dir + "/two.wav", ""}}) {
    ASSERT_TRUE(makeMixTrack(t, 120)) << "sox could not make " << t.path;
    tones.push_back(t.path);
  }
  PageHost host(lab.ns(1), home, {"PULSE_SERVER=" + room.server(), "PULSE_SINK=host"});
  ASSERT_TRUE(host.ok()) << "the party told no port, or the page host did not start";
  Harness& h = *host.page;
  ASSERT_TRUE(host.ready()) << "the page never said it was ready";

  PagePhone phone(lab.ns(2), host.port, Lab::ip(1));
  ASSERT_TRUE(phone.in()) << "the phone never got in";
  ASSERT_TRUE(waitPage(h, "brox.state.party && brox.state.party.members.length === 2"));

  // The engine's asks, with the party clock when each came.
  h.window()->Eval(
      "window.__asks = []; BroxDJE.onEvent((e) => { if (e && e.type === 'handover') "
      "__asks.push({to: e.to, fileId: e.fileId, hostAt: e.hostAt, posMs: e.posMs, by: e.by, "
      "now: BroxDJ.forConsole.hostNow(), live: BroxDJC.k.party.liveState, "
      "grid: BroxDJE.state().decks[0].grid}); })");

  // From the DJ panel: the first file plays, the second is queued.
  host.app->djFacet().djAddPaths(tones);
  clickOn(h, "#btnDjMode");
  ASSERT_TRUE(waitPage(h, "document.querySelectorAll('.dj-row').length === 2"))
      << "the panel never showed the two crate files";
  const std::string first = unquoted(h.ask("document.querySelectorAll('.dj-row')[0].dataset.id"));
  const std::string second = unquoted(h.ask("document.querySelectorAll('.dj-row')[1].dataset.id"));
  const auto playsFile = [](const std::string& id) {
    return [id](const wire::Object& l) {
      const wire::Object* s = stateIn(l);
      return wire::OptString(s, "fileId", "") == id && wire::OptBool(s, "playing", false);
    };
  };
  clickOn(h, ".dj-row .dj-play");
  ASSERT_TRUE(phone.heard("state", playsFile(first), 20000)) << "the first file never played";
  h.window()->Eval("document.querySelectorAll('.dj-row .dj-queue')[1].click()");
  ASSERT_TRUE(phone.heard(
      "queue",
      [&](const wire::Object& l) {
        return wire::Encode(l).find("\"fileId\":\"" + second + "\"") != std::string::npos;
      },
      20000))
      << "the phone's queue never held the second file";
  ASSERT_TRUE(waitPage(h, "(BroxDJ.nextFile() || {}).id === '" + second + "'"))
      << "the page's queue never showed the second file";

  ASSERT_TRUE(h.waitNamed("djScan", 2, 60000)) << "the page never measured both files";

  // Ctrl+D: the console opens with the party's song live on deck A and the queued file on deck
  // B as the next.
  h.window()->Eval(
      "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'd', ctrlKey: true, bubbles: "
      "true}))");
  ASSERT_TRUE(waitPage(h, "BroxDJC.isOpen()")) << "Ctrl+D did not open the console";
  EXPECT_TRUE(waitPage(h, "BroxDJC.model().decks.B.fileId === '" + second +
                              "' && document.querySelector('.djc-deck.B .djc-air')"
                              ".classList.contains('next')"))
      << "deck B does not hold the queued file as the next: "
      << h.ask(
             "[BroxDJC.model().decks.B.fileId, "
             "document.querySelector('.djc-deck.B .djc-air').textContent]")
      << consoleLines(h);
  ASSERT_TRUE(waitPage(h, deckSays(0, "d.fileId === '" + first + "' && d.liveReady"), 300))
      << "the engine's deck A never played on the party's line: "
      << h.ask("JSON.stringify(BroxDJE.state().decks[0])") << consoleLines(h);
  ASSERT_TRUE(waitPage(h, deckSays(1, "d.fileId === '" + second + "' && d.loaded"), 300))
      << "the engine never loaded deck B: " << h.ask("JSON.stringify(BroxDJE.state().decks[1])");

  // B played, and the crossfader pushed over to it from the keyboard.
  clickOn(h, "[data-ctl=\"B.play\"]");
  ASSERT_TRUE(waitPage(h, deckSays(1, "d.playing"))) << "deck B does not play";
  h.window()->Eval(
      "(() => { const x = document.querySelector('[data-ctl=\"xf\"]'); x.focus(); "
      "x.dispatchEvent(new KeyboardEvent('keydown', {key: 'End', bubbles: true})); })()");

  auto taken = phone.heard("state", playsFile(second), 30000);
  ASSERT_TRUE(taken) << "the phone never heard the handover; the engine asked "
                     << h.ask("JSON.stringify(__asks)");
  const int64_t anchor = wire::OptInt64(stateIn(*taken), "anchorMs", 0);
  const int64_t pos = wire::OptInt64(stateIn(*taken), "posMs", -1);
  const auto asks = wire::Decode(h.ask("({asks: __asks})"));
  ASSERT_TRUE(asks.ok());
  const wire::List* list = wire::OptArray(&*asks, "asks");
  ASSERT_TRUE(list && !list->empty()) << "the engine never asked for the handover";
  std::optional<wire::Object> ask;
  for (const wire::Value& v : *list) {
    const wire::Object* a = v.ifObject();
    if (a && wire::OptString(a, "to", "") == "B" && wire::OptString(a, "fileId", "") == second &&
        std::llround(wire::OptFloat(a, "hostAt", 0)) == anchor)
      ask = *a;
  }
  ASSERT_TRUE(ask) << "no ask of the engine's is on the phone's anchor " << anchor << ": "
                   << wire::Encode(*asks);
  EXPECT_EQ(wire::OptString(&*ask, "by", ""), "faders");
  // The moment is on a bar line of deck A's grid as the party plays deck A's song.
  const wire::Object* grid = wire::OptObject(&*ask, "grid");
  const wire::Object* live = wire::OptObject(&*ask, "live");
  ASSERT_TRUE(grid && live) << "deck A had no grid, or the console no live state: "
                            << wire::Encode(*ask);
  const double bar = 4 * wire::OptFloat(grid, "per", 0);
  const double place = wire::OptFloat(live, "posMs", 0) +
                       (wire::OptFloat(&*ask, "hostAt", 0) - wire::OptFloat(live, "anchorMs", 0));
  const double phase = std::fmod(place - wire::OptFloat(grid, "firstMs", 0), bar);
  EXPECT_LE(std::min(phase, bar - phase), 5.0) << "off deck A's bar line: " << wire::Encode(*ask);
  EXPECT_EQ(pos, std::max<int64_t>(0, std::llround(wire::OptFloat(&*ask, "posMs", -1))));
  // The listener reads the party clock a moment after the engine did.
  EXPECT_GE(wire::OptFloat(&*ask, "hostAt", 0) - wire::OptFloat(&*ask, "now", 0), 1199.0)
      << "the bar line was less than 1200 ms ahead: " << wire::Encode(*ask);
  RecordProperty("handover", wire::Encode(*ask));

  // On its bar line deck B is the party's song on the console, the engine plays it on the
  // party's line, and the stage under the console is silent.
  EXPECT_TRUE(waitPage(h, "BroxDJC.k.party.live === 'B'", 100))
      << "deck B never went live on the console";
  EXPECT_TRUE(waitPage(h, deckSays(1, "d.liveReady"), 100))
      << "the engine's deck B never played on the party's line: "
      << h.ask("JSON.stringify(BroxDJE.state().decks[1])");
  const auto shadowLast = [&] {
    std::string last;
    for (const wire::Object& l : h.named("log")) {
      const std::string line = wire::OptString(&l, "line", "");
      if (line.rfind(kShadowOn, 0) == 0 || line.rfind(kShadowOff, 0) == 0) last = line;
    }
    return last;
  };
  EXPECT_TRUE(waitFor([&] { return shadowLast().rfind(kShadowOn, 0) == 0; }, 10000))
      << "the stage frame was not told to go silent under the console; its last word: "
      << shadowLast();
}

}  // namespace djconsole_test
}  // namespace palimbrosa::e2e
