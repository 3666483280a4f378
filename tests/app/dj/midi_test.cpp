// The console's MIDI inputs on a fake MIDI system whose rings the tests fill by hand, the pump's
// ticks handed out one at a time on a clock moved by hand: what the page and the log hear of a
// flood, of too many controllers, of one plugged in or freed, of the switch and of the map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/core/settings.h"
#include "app/dj/midi.h"
#include "dj_fixture.h"
#include "midi/ring.h"
#include "midi_fake.h"
#include "restore.h"

namespace palimbrosa::app {
namespace midi_test {

using djtest::FakeMidi;
using testing::eventually;
using wire::List;
using wire::Object;

// A PC whose console's MIDI runs on a fake system and a pump that ticks only when told.
struct MidiPc : djtest::CratePc {
  MidiPc() { pc.app->Start(); }
  ~MidiPc() { pc.app->Stop(); }

  // The console opens and the person switches MIDI on; returns once the pump waits for its
  // first tick.
  void on() {
    say({{"m", "djcOpen"}, {"on", true}});
    say({{"m", "midiOpen"}, {"on", true}});
    gate.tick(0);
  }
  // n ticks of the pump, each 4 ms later on the App's clock; before(i) runs ahead of tick i.
  void ticks(int n, const std::function<void(int)>& before = {}) {
    for (int i = 0; i < n; i++) {
      if (before) before(i);
      pc.clock.Advance(kMidiTickMs);
      gate.tick(1);
    }
  }
  Object lastDevs() { return pc.page->named("midiDevs").back(); }
  bool midiSwitch() {
    bool on = false;
    pc.settings->Read([&](const SettingsFields& f) { on = f.DjcMidiOn; });
    return on;
  }
  std::string savedMap() {
    std::string map;
    pc.settings->Read([&](const SettingsFields& f) { map = f.DjcMidi; });
    return map;
  }
  std::vector<List> events() {
    std::vector<List> out;
    for (const Object& m : pc.page->named("midi"))
      for (const wire::Value& e : m.at("ev").list())
        out.push_back(e.list());
    return out;
  }

  std::shared_ptr<FakeMidi> sys = std::make_shared<FakeMidi>();
  testing::TickGate gate;
  testing::Restore<std::shared_ptr<midi::midiSystem>> seamed{midiSysSeam, sys};
  testing::Restore<std::function<bool(std::stop_token, int64_t)>> paced{midiPace, gate.pace()};
};

Object device(int id, const std::string& name, std::optional<int> slot,
              const std::string& err = "") {
  Object d{{"id", id}, {"name", name}, {"open", slot.has_value()}};
  if (slot) d["slot"] = *slot;
  if (!err.empty()) d["err"] = err;
  return d;
}

uint32_t message(int status, int data1, int data2) {
  return static_cast<uint32_t>(status | data1 << 8 | data2 << 16);
}

// Two (and three) controllers at 3,000 messages a second each for 10 s: the page gets what the
// bucket allows (full at 200, one a millisecond), the inputs served in turn so that none is
// always first, at most one page message a tick; the WARN line counts the ticks that held
// messages back and the messages lost to full rings, and every message sent is passed, lost or
// still waiting.
TEST(MidiPump, FloodedInputsShareTheRateAndTheWarningCountsWhatWasHeldAndLost) {
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"Left", "Right"}, std::vector<std::string>{"L", "M", "R"}}) {
    SCOPED_TRACE(names.size());
    MidiPc p;
    p.sys->plug(names);
    p.on();
    const int64_t opened = p.pc.clock.NowMs();
    std::vector<std::shared_ptr<midi::Ring>> rings;
    for (size_t i = 0; i < names.size(); i++)
      rings.push_back(p.sys->ring(static_cast<int>(i)));
    int64_t sent = 0;
    p.ticks(2500, [&](int i) {
      for (int k = 0; k < 12; k++) {
        const auto ms = static_cast<uint32_t>(i * 4 + k / 3);
        rings[0]->Put(midi::MakeEntry(ms, message(0x90, 60, 100)));
        for (size_t r = 1; r < rings.size(); r++)
          rings[r]->Put(midi::MakeEntry(ms, message(0xB0, static_cast<int>(r), k)));
        sent += static_cast<int64_t>(rings.size());
      }
    });

    const std::vector<Object> pageMessages = p.pc.page->named("midi");
    EXPECT_LE(pageMessages.size(), 2500u);
    int64_t passed = 0;
    std::vector<int64_t> bySlot(names.size(), 0);
    for (const Object& m : pageMessages) {
      const List& ev = m.at("ev").list();
      for (size_t i = 0; i < ev.size(); i++) {
        const int64_t slot = wire::ArrInt64(ev[i].list(), 0, -1);
        ASSERT_TRUE(slot >= 0 && slot < static_cast<int64_t>(names.size()));
        if (i > 0) {
          EXPECT_NE(slot, wire::ArrInt64(ev[i - 1].list(), 0, -1)) << "event " << i;
        }
        bySlot[slot]++;
      }
      passed += static_cast<int64_t>(ev.size());
    }
    EXPECT_LE(passed, 10200);
    EXPECT_GE(passed, 10000);
    EXPECT_LE(*std::max_element(bySlot.begin(), bySlot.end()) -
                  *std::min_element(bySlot.begin(), bySlot.end()),
              4);
    EXPECT_EQ(p.events().front(), (List{0, 0x90, 60, 100, opened}));

    const std::vector<std::string> warned = p.pc.notesStarting("WARN", "🎹 MIDI: ");
    ASSERT_EQ(warned.size(), 1u);
    std::smatch got;
    ASSERT_TRUE(std::regex_match(
        warned[0], got,
        std::regex("🎹 MIDI: more than 1000 messages a second in the last 10 s — held back a "
                   "moment (\\d+) time\\(s\\); (\\d+) lost with an input's ring full; (\\d+) "
                   "passed")))
        << warned[0];
    EXPECT_GT(std::stoll(got[1]), 0);
    const int64_t lost = std::stoll(got[2]);
    EXPECT_GT(lost, 0);
    EXPECT_EQ(std::stoll(got[3]), passed);
    int64_t waiting = 0;
    for (const std::shared_ptr<midi::Ring>& r : rings)
      waiting += static_cast<int64_t>(r->Len());
    EXPECT_EQ(sent, passed + lost + waiting);
  }
}

// Only channel messages become events, stamped on the App's clock from the input's opening; a
// program change and a channel pressure carry their one data byte and a 0.
TEST(MidiPump, OnlyChannelMessagesReachThePage) {
  struct ringCase {
    const char* name;
    std::vector<uint64_t> put;
    std::vector<List> events;  // ms counted from the input's opening
  };
  const std::vector<ringCase> cases = {
      {"clock and active sensing around a note",
       {midi::MakeEntry(1, 0xF8), midi::MakeEntry(2, message(0x91, 60, 100)),
        midi::MakeEntry(3, 0xFE)},
       {{0, 0x91, 60, 100, 2}}},
      {"a program change and a channel pressure",
       {midi::MakeEntry(7, message(0xC3, 5, 9)), midi::MakeEntry(8, message(0xD0, 64, 64))},
       {{0, 0xC3, 5, 0, 7}, {0, 0xD0, 64, 0, 8}}},
  };
  for (const ringCase& c : cases) {
    SCOPED_TRACE(c.name);
    MidiPc p;
    p.sys->plug({"Pads"});
    p.on();
    const int64_t opened = p.pc.clock.NowMs();
    for (uint64_t e : c.put)
      p.sys->ring(0)->Put(e);
    p.ticks(1);
    std::vector<List> want = c.events;
    for (List& e : want)
      e[4] = opened + e[4].asInt();
    EXPECT_EQ(p.events(), want);
  }
}

// Five controllers, one of them busy: the first four that open are open in list order, the
// fifth is listed with why not, and the log says both.
TEST(MidiInputs, AtMostFourOpenAndTheRestAreListedWithWhy) {
  MidiPc p;
  p.sys->plug({"A", "B", "C", "D", "E", "F"});
  p.sys->failOpen(1, "the device is busy");
  p.on();
  EXPECT_TRUE(p.logged("HUMAN",
                       "🎹 MIDI on: 4 of 6 inputs open: A, C, D, E — not open: B (the "
                       "device is busy), F (at most 4 inputs at once)"));
  EXPECT_EQ(
      p.lastDevs(),
      (Object{{"m", "midiDevs"},
              {"on", true},
              {"list", List{device(0, "A", 0), device(1, "B", std::nullopt, "the device is busy"),
                            device(2, "C", 1), device(3, "D", 2), device(4, "E", 3),
                            device(5, "F", std::nullopt, "at most 4 inputs at once")}}}));
}

// While MIDI is on, a controller plugged in is found at the next relisting (2 s), every input
// opened again; one that would not open opens once it is free, the others left as they are.
TEST(MidiInputs, APluggedOrFreedControllerOpensWithinTwoSeconds) {
  struct relistCase {
    const char* name;
    std::vector<std::string> before;
    std::optional<int> busy;  // the device that will not open at first
    std::function<void(FakeMidi&)> then;
    std::string line;
    int opens;  // in all, the first opening included
  };
  const std::vector<relistCase> cases = {
      {"plugged in",
       {"A"},
       std::nullopt,
       [](FakeMidi& s) {
         s.plug({"A", "B"});
       },
       "🎹 the MIDI inputs changed: 2 of 2 inputs open: A, B",
       3},
      {"freed",
       {"A", "B"},
       1,
       [](FakeMidi& s) { s.failOpen(1, std::nullopt); },
       "🎹 MIDI: B opened now (it would not before)",
       3},
  };
  for (const relistCase& c : cases) {
    SCOPED_TRACE(c.name);
    MidiPc p;
    p.sys->plug(c.before);
    if (c.busy) p.sys->failOpen(*c.busy, "the device is in use");
    p.on();
    c.then(*p.sys);
    p.ticks(499);
    EXPECT_EQ(p.pc.notes("HUMAN").back().rfind("🎹 MIDI on: ", 0), 0u);
    p.ticks(1);
    EXPECT_EQ(p.pc.notes("HUMAN").back(), c.line);
    EXPECT_EQ(p.lastDevs().at("list"), (List{device(0, "A", 0), device(1, "B", 1)}));
    EXPECT_EQ(p.sys->opens(), c.opens);
    // The new input's messages reach the page under its slot.
    p.sys->ring(1)->Put(midi::MakeEntry(0, message(0x80, 1, 2)));
    p.ticks(1);
    ASSERT_FALSE(p.events().empty());
    EXPECT_EQ(wire::ArrInt64(p.events().back(), 0, -1), 1);
  }
}

// The switch: refused while the console is closed and then nothing saved; on and off by the
// person, saved; a system whose list cannot be read leaves MIDI off and says why, the switch kept.
TEST(MidiInputs, TheSwitchIsSavedAndSaysWhatBecameOfTheInputs) {
  {
    MidiPc p;
    p.sys->plug({"A"});
    p.say({{"m", "midiOpen"}, {"on", true}});
    EXPECT_EQ(p.pc.page->named("djcNo"),
              (std::vector<Object>{{{"m", "djcNo"}, {"what", "midi"}, {"why", "console"}}}));
    EXPECT_FALSE(p.midiSwitch());
    EXPECT_EQ(p.sys->opens(), 0);
  }
  {
    MidiPc p;
    p.sys->plug({"A"});
    p.on();
    EXPECT_TRUE(p.midiSwitch());
    EXPECT_TRUE(p.logged("HUMAN", "🎹 MIDI on: 1 of 1 input open: A"));
    p.say({{"m", "midiOpen"}, {"on", false}});
    EXPECT_FALSE(p.midiSwitch());
    EXPECT_EQ(p.pc.notes("HUMAN").back(), "🎹 MIDI off (the person)");
    EXPECT_EQ(p.lastDevs(), (Object{{"m", "midiDevs"}, {"on", false}, {"list", List{}}}));
    EXPECT_EQ(p.sys->closes(), 1);
  }
  {
    MidiPc p;
    p.sys->failList("the sequencer did not open");
    p.say({{"m", "djcOpen"}, {"on", true}});
    p.say({{"m", "midiOpen"}, {"on", true}});
    EXPECT_TRUE(
        p.logged("HUMAN", "🎹 MIDI is not available on this PC (the sequencer did not open)"));
    EXPECT_EQ(p.lastDevs(),
              (Object{{"m", "midiDevs"}, {"on", false}, {"list", List{}}, {"why", "unsupported"}}));
    EXPECT_TRUE(p.midiSwitch());
    // The run ended: switching on again tries the system afresh.
    p.sys->failList(std::nullopt);
    p.sys->plug({"A"});
    p.say({{"m", "midiOpen"}, {"on", true}});
    EXPECT_TRUE(p.logged("HUMAN", "🎹 MIDI on: 1 of 1 input open: A"));
  }
}

// The learnt map: kept as its JSON when it is an object of at most 16,384 bytes, else refused
// with the saved one left as it was; the log notes a save at most once in 30 s.
TEST(MidiMap, IsKeptWhenItFitsAndNotedAtMostEveryThirtySeconds) {
  MidiPc p;
  const Object small{{"map", List{1, 2, 3}}, {"v", 1}};
  p.say({{"m", "midiMap"}, {"map", small}});
  EXPECT_EQ(p.savedMap(), wire::Encode(small));
  struct refusedCase {
    const char* name;
    wire::Value map;
    Object no;
  };
  const std::vector<refusedCase> cases = {
      {"a list", List{1, 2}, {{"m", "djcNo"}, {"what", "midi"}, {"why", "map"}}},
      {"20,000 bytes",
       Object{{"x", std::string(20000, 'a')}},
       {{"m", "djcNo"}, {"what", "midi"}, {"why", "big"}, {"max", 16384}}},
  };
  for (const refusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    p.say({{"m", "midiMap"}, {"map", c.map}});
    EXPECT_EQ(p.pc.page->named("djcNo").back(), c.no);
    EXPECT_EQ(p.savedMap(), wire::Encode(small));
  }
  const Object keys{{"n0:60", Object{{"c", "A.play"}}}, {"n0:61", Object{{"c", "B.play"}}}};
  p.pc.clock.Advance(29999);
  p.say({{"m", "midiMap"}, {"map", keys}});
  EXPECT_EQ(p.savedMap(), wire::Encode(keys));
  p.pc.clock.Advance(1);
  p.say({{"m", "midiMap"}, {"map", keys}});
  EXPECT_EQ(p.pc.notesStarting("HUMAN", "🎹 the console's MIDI map saved"),
            (std::vector<std::string>{"🎹 the console's MIDI map saved (3 controls, 0.0 KB)",
                                      "🎹 the console's MIDI map saved (2 controls, 0.0 KB)"}));
}

}  // namespace midi_test
}  // namespace palimbrosa::app
