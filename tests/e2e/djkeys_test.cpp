// The DJ console driven by a MIDI controller and the keyboard on the hosting PC's real page in a
// real browser, the host in one network namespace and a phone of the party in another. The
// controller is a fake MIDI system behind the app's seam whose input ring the test fills as the
// system's callback would; the learnt map is the one saved in the settings. The person ends the
// console's first tour with Esc; a faulty button that sends ten note-ons in 100 ms pauses the
// party once, and the keyboard's KeyX plays it again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../app/dj/midi_fake.h"
#include "../app/restore.h"
#include "../party_e2e/lab.h"
#include "dj_page.h"
#include "midi/ring.h"
#include "party_sound.h"

namespace palimbrosa::e2e {
namespace djkeys_test {

using win::testing::Harness;

// The page's djcPlay messages from the from-th on, each as its "on".
std::vector<bool> playsAsked(Harness& h, size_t from = 0) {
  std::vector<bool> on;
  const std::vector<wire::Object> all = h.named("djcPlay");
  for (size_t i = from; i < all.size(); i++)
    on.push_back(wire::OptBool(&all[i], "on", false));
  return on;
}

// A key event of that type ("keydown", "keyup") on the page's window, as the keyboard gives it.
void keyEvent(Harness& h, const std::string& type, const std::string& key, const std::string& code,
              bool ctrl = false) {
  h.window()->Eval("window.dispatchEvent(new KeyboardEvent('" + type + "', {key: '" + key +
                   "', code: '" + code + "', ctrlKey: " + (ctrl ? "true" : "false") +
                   ", bubbles: true}))");
}

int mappedNotes(Harness& h) {
  return std::atoi(h.ask("BroxDJC.k.rec.midiMapped || 0").c_str());
}

TEST(DjKeysOnPage, TenNoteOnsPauseThePartyOnceAndKeyXPlaysItAgain) {
  Lab lab(2);
  NEED_LAB(lab);
  DataHome home;
  SoundRoom room(home.dir + "/sound");
  ASSERT_TRUE(room.up()) << "the sound server did not start (see " << home.dir
                         << "/sound/pulse.log)";
  const std::vector<std::string> tones = toneFiles(home.dir, 120);
  ASSERT_EQ(tones.size(), 2u) << "sox could not make the files";

  auto sys = std::make_shared<app::djtest::FakeMidi>();
  sys->plug({"Pads"});
  app::testing::Restore<std::shared_ptr<midi::midiSystem>> seamed{app::midiSysSeam, sys};

  PageHost host(lab.ns(1), home, {"PULSE_SERVER=" + room.server(), "PULSE_SINK=host"});
  ASSERT_TRUE(host.ok()) << "the party told no port, or the page host did not start";
  Harness& h = *host.page;
  ASSERT_TRUE(host.ready()) << "the page never said it was ready";
  // The person switched MIDI on and learnt the pad's note as deck A's PLAY some time before.
  host.app->settingsRef().Set([](app::SettingsFields& s) {
    s.DjcMidiOn = true;
    s.DjcMidi = R"({"n0:60":{"c":"A.play","k":"b"}})";
  });

  PagePhone phone(lab.ns(2), host.port, Lab::ip(1));
  ASSERT_TRUE(phone.in()) << "the phone never got in";
  ASSERT_TRUE(waitPage(h, "brox.state.party && brox.state.party.members.length === 2"));

  host.app->djFacet().djAddPaths({tones[0]});
  clickOn(h, "#btnDjMode");
  ASSERT_TRUE(waitPage(h, "document.querySelectorAll('.dj-row').length === 1"))
      << "the panel never showed the crate file";
  clickOn(h, ".dj-row .dj-play");
  const auto playing = phone.heard(
      "state", [](const wire::Object& l) { return wire::OptBool(stateIn(l), "playing", false); },
      20000);
  ASSERT_TRUE(playing) << "the file never played";
  const int64_t playSeq = wire::OptInt64(stateIn(*playing), "seq", 0);

  // Ctrl+D: the console opens with the party's song live on deck A, and MIDI comes on with it.
  keyEvent(h, "keydown", "d", "KeyD", true);
  ASSERT_TRUE(waitPage(h, "BroxDJC.isOpen()")) << "Ctrl+D did not open the console";
  ASSERT_TRUE(waitPage(h,
                       "BroxDJC.k.party.live === 'A' && !!BroxDJC.k.party.state && "
                       "BroxDJC.k.party.state.playing === true"))
      << "deck A never went live on the playing party" << consoleLines(h);
  // The tour opens by itself at the first open; the person ends it with Esc.
  ASSERT_TRUE(waitPage(h, "BroxDJC.model().tour >= 1")) << "the console's tour never opened";
  keyEvent(h, "keydown", "Escape", "Escape");
  ASSERT_TRUE(waitPage(h, "BroxDJC.model().tour < 0 && BroxDJC.isOpen()"))
      << "Esc did not end the tour alone" << consoleLines(h);
  ASSERT_TRUE(waitPage(h,
                       "(() => { const m = BroxDJC.model().midi; return m.on && "
                       "m.inputs.length === 1 && m.inputs[0].open && "
                       "!!m.map['n0:60'] && m.map['n0:60'].c === 'A.play'; })()"))
      << "the page never showed the input open with the saved map: "
      << h.ask("JSON.stringify(BroxDJC.model().midi)");
  std::shared_ptr<midi::Ring> ring = sys->ring(0);
  ASSERT_TRUE(ring) << "the console's MIDI never opened the controller";

  // Ten note-ons of the pad within 100 ms, stamped by the fake system as the callback stamps
  // them; when the page heard each word of them is kept for a failure's message.
  h.window()->Eval(
      "window.__heard = []; { const rx = BroxDJC.k.midiRx; BroxDJC.k.midiRx = (o) => { if (o.m "
      "=== 'midi') __heard.push([Math.round(performance.now()), o.ev.length]); return rx(o); }; }");
  const size_t asked = playsAsked(h).size();
  const int mapped = mappedNotes(h);
  const auto first = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < 10; i++) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ring->Put(midi::MakeEntry(i * 10, 0x90 | 60 << 8 | 100 << 16));
  }
  const auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - first);
  ASSERT_TRUE(waitPage(h, "BroxDJC.k.rec.midiMapped >= " + std::to_string(mapped + 10), 50))
      << "the page acted on " << mappedNotes(h) - mapped << " of the ten note-ons";

  // Every state the phone hears over the next 3 s: one pause, nothing played.
  std::set<int64_t> pauses;
  int plays = 0;
  phone.heard(
      "state",
      [&](const wire::Object& l) {
        const wire::Object* s = stateIn(l);
        const int64_t seq = wire::OptInt64(s, "seq", 0);
        if (seq <= playSeq) return false;
        if (wire::OptBool(s, "playing", false)) {
          plays++;
        } else {
          pauses.insert(seq);
        }
        return false;
      },
      3000);
  EXPECT_EQ(playsAsked(h, asked), std::vector<bool>{false})
      << "the page's djcPlay after ten note-ons sent " << spread.count()
      << " ms apart in all, heard by the page as [ms, notes] " << h.ask("JSON.stringify(__heard)")
      << consoleLines(h);
  EXPECT_EQ(pauses.size(), 1u) << "the phone heard the party paused that many times";
  EXPECT_EQ(plays, 0) << "the phone heard the party play again";
  ASSERT_FALSE(pauses.empty());

  // KeyX, deck A's PLAY on the keyboard, plays the party again.
  ASSERT_TRUE(waitPage(h, "BroxDJC.k.party.state.playing === false"))
      << "the console never saw the party paused";
  const size_t afterNotes = playsAsked(h).size();
  keyEvent(h, "keydown", "x", "KeyX");
  keyEvent(h, "keyup", "x", "KeyX");
  const int64_t pauseSeq = *pauses.rbegin();
  EXPECT_TRUE(phone.heard(
      "state",
      [&](const wire::Object& l) {
        const wire::Object* s = stateIn(l);
        return wire::OptInt64(s, "seq", 0) > pauseSeq && wire::OptBool(s, "playing", false);
      },
      20000))
      << "KeyX never played the party again" << consoleLines(h);
  EXPECT_EQ(playsAsked(h, afterNotes), std::vector<bool>{true});
}

}  // namespace djkeys_test
}  // namespace palimbrosa::e2e
