/*
 * Checks how effect events and snapshots are read from JSON and written back. Single events go
 * through DjFxFromJSON with a fixed clock and out through ToJSON, so one expected string covers
 * both clamping on reading and rounding on writing. Snapshots are tested one direction at a time,
 * with DjFxAllJSON writing a map and DjFxAllFromJSON reading one. The expected strings list their
 * keys in byte order, as Encode writes them.
 */
#include "wire/djfx.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/codec.h"

namespace palimbrosa::wire {
namespace djfx_test {

// The time window in the cases is counted from here: an "at" of 998000 is exactly 2000 ms back.
constexpr int64_t kNow = 1'000'000;

Object parsed(const std::string& json) {
  base::Result<Object> o = Decode(json);
  // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value. After
  // a failure the test goes on with an empty object.
  EXPECT_TRUE(o.ok()) << json;
  return o.ok() ? *o : Object{};
}

// The event read at kNow, as the host would publish it; "refused" when it is not an event.
std::string readAt(const std::string& json) {
  const std::optional<DjFx> fx = DjFxFromJSON(parsed(json), kNow);
  // Optional fields that were dropped on reading simply don't appear in this text.
  return fx ? Encode(fx->ToJSON("djfx")) : "refused";
}

TEST(DjFxCodec, ReadsClampsAndWritesEvents) {
  struct Case {
    const char* what;
    std::string json;
    std::string want;
  };
  const std::string from65(65, 'a');
  // Out-of-range fields are treated in three ways. ramp and v are clamped, so 25000 becomes 10000
  // and 1.7 becomes 1. An "at" outside the window is replaced by the current time. bpm and div are
  // dropped, so a bpm of 39.9 leaves no key. A div that doesn't suit the effect refuses the whole
  // event when it comes on, as with a roll of 3 beats, but is only dropped when the roll goes off.
  // On writing, v and div keep three decimals: 0.0625 becomes 0.063.
  const Case cases[] = {
      {"no at: now", R"({"fx":"lpf","v":0.5,"on":true})",
       R"({"at":1000000,"by":"","fx":"lpf","on":true,"ramp":0,"seq":0,"type":"djfx","v":0.5})"},
      {"2000 ms back is kept", R"({"fx":"lpf","at":998000})",
       R"({"at":998000,"by":"","fx":"lpf","on":false,"ramp":0,"seq":0,"type":"djfx","v":0})"},
      {"2001 ms back: now", R"({"fx":"lpf","at":997999})",
       R"({"at":1000000,"by":"","fx":"lpf","on":false,"ramp":0,"seq":0,"type":"djfx","v":0})"},
      {"10000 ms ahead is kept", R"({"fx":"lpf","at":1010000})",
       R"({"at":1010000,"by":"","fx":"lpf","on":false,"ramp":0,"seq":0,"type":"djfx","v":0})"},
      {"10001 ms ahead: now", R"({"fx":"lpf","at":1010001})",
       R"({"at":1000000,"by":"","fx":"lpf","on":false,"ramp":0,"seq":0,"type":"djfx","v":0})"},
      {"ramp above 10000 and v above 1", R"({"fx":"hpf","ramp":25000,"v":1.7,"on":"TRUE"})",
       R"({"at":1000000,"by":"","fx":"hpf","on":true,"ramp":10000,"seq":0,"type":"djfx","v":1})"},
      {"ramp and v below 0", R"({"fx":"hpf","ramp":-5,"v":-0.2,"on":1})",
       R"({"at":1000000,"by":"","fx":"hpf","on":false,"ramp":0,"seq":0,"type":"djfx","v":0})"},
      {"bpm and div just outside their bounds", R"({"fx":"echo","bpm":39.9,"div":0.05})",
       R"({"at":1000000,"by":"","fx":"echo","on":false,"ramp":0,"seq":0,"type":"djfx","v":0})"},
      {"bpm and div just above them", R"({"fx":"echo","bpm":250.1,"div":4.5})",
       R"({"at":1000000,"by":"","fx":"echo","on":false,"ramp":0,"seq":0,"type":"djfx","v":0})"},
      {"written rounded, halves away from zero",
       R"({"fx":"gate","v":0.12345,"bpm":127.96,"div":0.0625,"on":true,"by":" pc-a ","seq":"7"})",
       R"({"at":1000000,"bpm":128,"by":"pc-a","div":0.063,"fx":"gate","on":true,"ramp":0,)"
       R"("seq":7,"type":"djfx","v":0.123})"},
      {"a roll of 3 beats that comes on", R"({"fx":"roll","div":3,"on":true})", "refused"},
      {"a roll of 3 beats that goes off", R"({"fx":"roll","div":3,"on":false})",
       R"({"at":1000000,"by":"","fx":"roll","on":false,"ramp":0,"seq":0,"type":"djfx","v":0})"},
      {"a roll of a quarter beat", R"({"fx":"roll","div":0.25,"on":true})",
       R"({"at":1000000,"by":"","div":0.25,"fx":"roll","on":true,"ramp":0,"seq":0,)"
       R"("type":"djfx","v":0})"},
      {"a riser of 2 beats", R"({"fx":"riser","div":2,"on":true})", "refused"},
      {"a riser of 16 beats", R"({"fx":"riser","div":16,"on":true})",
       R"({"at":1000000,"by":"","div":16,"fx":"riser","on":true,"ramp":0,"seq":0,)"
       R"("type":"djfx","v":0})"},
      {"a transition", R"({"fx":"xfade","div":8,"on":true,"obpm":124,"from":"f-1","style":"bass"})",
       R"({"at":1000000,"by":"","div":8,"from":"f-1","fx":"xfade","obpm":124,"on":true,)"
       R"("ramp":0,"seq":0,"style":"bass","type":"djfx","v":0})"},
      {"a transition that goes off", R"({"fx":"xfade","div":8,"from":"f-1","style":"cut"})",
       "refused"},
      {"a transition of an unknown style",
       R"({"fx":"xfade","div":8,"on":true,"from":"f-1","style":"slow"})", "refused"},
      {"a transition from no file", R"({"fx":"xfade","div":8,"on":true,"from":"","style":"cut"})",
       "refused"},
      {"a transition from a 65-character id",
       R"({"fx":"xfade","div":8,"on":true,"from":")" + from65 + R"(","style":"cut"})", "refused"},
      {"a name in capitals", R"({"fx":"LPF","on":true})", "refused"},
      {"an unknown name", R"({"fx":"delay","on":true})", "refused"},
  };
  for (const Case& c : cases) {
    // Adds the case's description to any failure below, including one raised inside parsed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readAt(c.json), c.want);
  }
}

TEST(DjFxCodec, TheCommandNeverCarriesAuthorOrState) {
  DjFx fx;
  fx.Fx = "lpf";
  fx.V = 0.5;
  fx.On = true;
  fx.At = 42;
  fx.By = "pc-a";
  fx.Seq = 9;
  // By and Seq are set above so that their absence here proves the type given to ToJSON decides
  // whether they are written.
  EXPECT_EQ(Encode(fx.ToJSON("cmd_djfx")),
            R"({"at":42,"fx":"lpf","on":true,"ramp":0,"type":"cmd_djfx","v":0.5})");
}

TEST(DjFxCodec, SnapshotsKeepOnlyKeptEffects) {
  // The values of an entry are v, on, div and bpm, in that order. The div of 9 and bpm of 300 on
  // "eqlo" are out of bounds and left out of the output; "roll", "spin" and "delay" are left out
  // entirely.
  const DjFxMap written{{"echo", {0.12345, true, 0.0625, 127.96}},
                        {"eqlo", {0.5, true, 9, 300}},
                        {"roll", {1, true, 1, 120}},
                        {"spin", {1, true, 0, 0}},
                        {"delay", {1, true, 0, 0}}};
  EXPECT_EQ(Encode(DjFxAllJSON(12, written)),
            R"({"fx":{"echo":{"bpm":128,"div":0.063,"on":true,"v":0.123},)"
            R"("eqlo":{"on":true,"v":0.5}},"seq":12,"type":"djfx_all"})");

  struct Case {
    const char* what;
    const char* json;
    int64_t seq;
    DjFxMap want;
  };
  // In the first case the lpf entry has its v of 1.5 clamped to 1 and its bpm of 300 read as 0,
  // while the div of 2 stays. The gate entry has no "on" and reads as off. A seq that is no number
  // gives 0, and an fx that is no object gives an empty map.
  const Case cases[] = {
      {"entries clamped; moments, numbers and unknown names skipped",
       R"({"seq":"5","fx":{"lpf":{"v":1.5,"on":true,"div":2,"bpm":300},"roll":{"v":1,"on":true},)"
       R"("spin":{"on":true},"hpf":0.5,"delay":{"on":true},"gate":{"v":-1,"div":0.25,"bpm":90}}})",
       5,
       {{"lpf", {1, true, 2, 0}}, {"gate", {0, false, 0.25, 90}}}},
      {"no fx", R"({"seq":3})", 3, {}},
      {"fx that is no object", R"({"seq":"x","fx":[1]})", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [seq, fx] = DjFxAllFromJSON(parsed(c.json));
    EXPECT_EQ(seq, c.seq);
    // The whole map is compared, so an entry that should have been skipped fails the case just as
    // a missing one does.
    EXPECT_EQ(fx, c.want);
  }
}

}  // namespace djfx_test
}  // namespace palimbrosa::wire
