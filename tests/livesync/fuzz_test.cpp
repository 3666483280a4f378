// Bounded random runs over every reader of stored and received text: the anchor's and the
// brain's stored forms, the value readers, envelope texts and report headers. Nothing may
// crash or trip the sanitizers, and what is read must be usable and settle after one round.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "../mutate.h"
#include "jrt/text.h"
#include "livesync/anchor.h"
#include "livesync/brain.h"
#include "livesync/envelope.h"
#include "livesync/facts.h"
#include "livesync/jsem.h"
#include "livesync/jsonvalue.h"
#include "livesync/livesync.h"
#include "wire/codec.h"

namespace palimbrosa::livesync {
namespace fuzz_test {

// The starting texts pair well-formed input with awkward forms of it: numbers and booleans as
// strings, numbers out of range, signs and spaces in a header, base64 broken by line ends and
// foreign characters.
const char* const kSeeds[] = {
    R"j({"set":true,"ms":35,"n":2,"t":"y:dQw4w9WgXcQ","p":"Speakers (Realtek)"})j",
    R"({"set":"TRUE","ms":"-900","n":1e400,"t":"\ud83c\udfb5\t\u0007x","p":null})",
    R"({"v":3,"g":[0.6,1.2,2.0,3.0,3.6],"b":[3.4,2.8,2.0,1.0,0.4]})",
    R"({"v":"3","g":["1e3",0.01,"NaN",-0.0,4294967297],"b":[1,2,3,4,5]})",
    "\x02"
    "3,1,42,1,1,57,1\nKitchen: correction +60 ms",
    "\x02"
    " +5 ,-0,9223372036854775808\n",
    "AAEC+vv8/Q==\r\nTWFu-_",
};

// Fragments handed to Mutate. They include syntax of the formats read here, and bytes that are not
// whole UTF-8, such as the first three bytes of a four-byte character.
const char* const kPieces[] = {"{",          "}",       "[",     "]",     ",",
                               ":",          "\"",      "\\u",   "\n",    "\x02",
                               "\x01",       "true",    "null",  "1e400", "-",
                               "4294967297", "=",       "+",     "\xff",  "\xf0\x9f\x98",
                               "\"set\":",   "\"ms\":", "0.005", "9",     "NaN",
                               "\"g\":[",    "==",      "\t"};

// An anchor that reads as unset has nothing to bound. Otherwise the limits must hold whatever the
// text said, and the stored form must be a fixed point: the input itself may be irregular, so the
// comparison is between the first and second writing.
void CheckAnchor(const std::string& text) {
  const SyncAnchor a = SyncAnchorFromJSON(text);
  if (!a.IsSet()) return;
  ASSERT_LE(labs(a.Ms()), 900) << text;
  ASSERT_GE(a.Confirms(), 1);
  ASSERT_LE(a.Confirms(), 99);
  ASSERT_LE(jrt::Len(a.Track()), 64);
  ASSERT_LE(jrt::Len(a.Path()), 48);
  const std::string stored = a.ToJSON();
  ASSERT_EQ(SyncAnchorFromJSON(stored).ToJSON(), stored) << text;
}

// Unlike an anchor, a brain has no unset state to skip, so even unreadable text must give five
// usable bands. A NaN fails these comparisons too.
void CheckBrain(const std::string& text) {
  const SyncBrain b = SyncBrainFromJSON(text);
  for (size_t band = 0; band < 5; ++band) {
    ASSERT_GE(b.good[band], 0.01) << text;
    ASSERT_LE(b.bad[band], 1000) << text;
  }
  const std::string stored = b.ToJSON();
  ASSERT_EQ(SyncBrainFromJSON(stored).ToJSON(), stored) << text;
}

// The values are thrown away because random text has no expected answer; the calls are there for
// crashes and sanitizer reports.
void CheckReaders(const std::string& text) {
  const auto o = wire::Decode(text);
  if (!o.ok()) return;
  for (const auto& [key, v] : *o) {
    (void)optBool(&v);
    (void)optLong(&v);
    (void)optInt(&v);
    (void)optDouble(&v, 0);
    if (const auto s = optString(&v)) (void)guardText(*s, 64);
    if (const wire::List* l = v.ifList()) {
      for (const wire::Value& e : *l)
        (void)optDouble(&e, 1);
    }
  }
}

// A short header comes back in the long form, so "2,1,30\nx" is rewritten as "2,1,30,1,0,30\nx",
// and the values filled in on the first reading must survive the second.
void CheckFacts(const std::string& text) {
  const SyncFacts f = ParseSyncFacts(text);
  if (f.heard == -1) return;
  // A readable header settles: written again and read back, it gives the same facts.
  const SyncFacts again = ParseSyncFacts(
      SyncFactsLineV(f.heard, f.moved, f.gap, f.held, f.inPlace, f.residual, f.voided) + f.text);
  ASSERT_EQ(again.heard, f.heard);
  ASSERT_EQ(again.held, f.held);
  ASSERT_EQ(again.residual, f.residual);
  ASSERT_EQ(again.voided, f.voided);
  ASSERT_EQ(again.text, f.text);
  (void)f.Next(1, 1, 1);
}

void CheckEnvelopeText(const std::string& text, RoundSolver& solver, const Envelopes& room) {
  const std::vector<uint8_t> bytes = Decode(text);
  // Each base64 character carries six bits, so four characters hold at most three bytes; the bound
  // here allows 4 * 6 / 8 + 1 = 4.
  ASSERT_LE(bytes.size(), static_cast<size_t>(jrt::Len(text)) * 6 / 8 + 1);
  // The room is copied so that one text's envelope does not stay for the next, while the solver is
  // shared and meets each input after the earlier ones.
  Envelopes envs = room;
  envs["sent"] = Dequantise(bytes);
  const std::vector<Reading>& readings = solver.Solve(envs, "ref", true, 150, 0);
  // Even a text that decodes to nothing adds an entry, so with "ref" there must still be two
  // readings.
  ASSERT_EQ(readings.size(), envs.size());
  for (const Reading& r : readings)
    ASSERT_FALSE(std::isnan(r.LagMs));
}

TEST(Fuzz, StoredAndReceivedTexts) {
  // The fixed seed makes a failing run repeat exactly.
  std::mt19937 rng(3125);
  RoundSolver solver;
  Envelopes room;
  std::vector<float> ref(300);
  for (size_t i = 0; i < ref.size(); ++i)
    ref[i] = static_cast<float>(i % 17) / 17;
  room["ref"] = ref;
  const auto check = [&](const std::string& text) {
    CheckAnchor(text);
    CheckBrain(text);
    CheckReaders(text);
    CheckFacts(text);
  };
  for (const char* seed : kSeeds)
    check(seed);
  // A failed ASSERT in a helper returns only from that helper, so the loop has to ask for fatal
  // failures itself or it would go on to the next text.
  for (int i = 0; i < 20000 && !HasFatalFailure(); ++i) {
    std::string text;
    // One text in five is raw bytes, 0 to 47 long; the others are mutated seeds.
    if (i % 5 == 4) {
      text.resize(rng() % 48);
      for (char& c : text)
        c = static_cast<char>(rng());
    } else {
      text = palimbrosa::testing::Mutate(kSeeds[rng() % std::size(kSeeds)], rng, kPieces);
    }
    check(text);
    // Solving is done for only 400 of the 20000 texts. A multiple of 50 is also a multiple of 5,
    // so these start from a mutated seed and not from raw bytes.
    if (i % 50 == 0) {
      // Long enough for a real solve now and then: a few hundred base64 characters.
      std::string envelope = text;
      while (envelope.size() < 200)
        envelope +=
            palimbrosa::testing::Mutate("AAEC+vv8/Q==TWFuIGlzIGRpc3Rpbmd1aXNoZWQ", rng, kPieces);
      CheckEnvelopeText(envelope, solver, room);
    }
  }
}

}  // namespace fuzz_test
}  // namespace palimbrosa::livesync
