// The party voice delay under its three rules as one table of offer scripts on hand-moved times,
// each ending in the exact decision and reports; the need floor as another; and a minute of
// bursts and lowerings that allocates nothing.
#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "../allocation_count.h"
#include "voice/needfloor.h"
#include "voice/partydelay.h"

namespace palimbrosa::voice {
namespace partydelay_test {

constexpr int64_t kUnset = PartyDelay::kUnset;
constexpr int kWorst = PartyDelay::kRuleWorst;
constexpr int kSteady = PartyDelay::kRuleSteady;
constexpr int kEcho = PartyDelay::kRuleEcho;

// Relay time as MonoMs reads it (never 0 or small), n seconds on.
constexpr int64_t S(int64_t n) {
  return (int64_t{1} << 30) + 1000 * n;
}

// One poll of the relay: the trusted and the raw need at a time. Worst and steady are offered
// the raw need alone.
struct Poll {
  int64_t at;
  int64_t trusted;
  int64_t raw;
};
using Script = std::vector<Poll>;

Script once(int64_t at, int64_t trusted, int64_t raw) {
  return {{at, trusted, raw}};
}
// A poll every second from second from to second to, both included.
Script each(int64_t from, int64_t to, int64_t trusted, int64_t raw) {
  Script s;
  for (int64_t n = from; n <= to; ++n)
    s.push_back({S(n), trusted, raw});
  return s;
}
// Raw needs one a second from second from.
Script raws(int64_t from, std::initializer_list<int64_t> needs) {
  Script s;
  for (int64_t n : needs)
    s.push_back({S(from++), 0, n});
  return s;
}
Script then(std::initializer_list<Script> parts) {
  Script all;
  for (const Script& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The delay 110 over a calm raw 95, then two bursts of raw 200 over a calm 90, each a second
// long and a second apart; the second ends at second 4.
Script twoBursts() {
  return then({once(S(0), 0, 95), raws(1, {200, 90, 200, 90})});
}

// The delay 200 (from a trusted 185 with a calm raw 80), then bursts of raw 150 at the seconds
// given and raw 80 at the other seconds, up to second 17.
Script burstsUnder200(std::initializer_list<int64_t> burstAt) {
  Script s = once(S(0), 185, 80);
  for (int64_t n = 1; n <= 17; ++n) {
    bool burst = false;
    for (int64_t b : burstAt)
      burst = burst || b == n;
    s.push_back({S(n), 0, burst ? 150 : 80});
  }
  return s;
}

// Everything the relay reads, and the lowering window.
struct Seen {
  int64_t delay = 0;
  int64_t effectiveAt = 0;
  int64_t changes = 0;
  int64_t belowSince = kUnset;
  int64_t confirmed = 0;
  bool repeat = false;
  int64_t ignored = 0;
  int64_t burstNeed = 0;
  int64_t burstMs = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Seen& s) {
  auto t = [](int64_t at) {
    return at == kUnset ? std::string("unset")
           : at == 0    ? std::string("0")
                        : "S+" + std::to_string(at - S(0));
  };
  return o << "{delay " << s.delay << " at " << t(s.effectiveAt) << ", changes " << s.changes
           << ", below since " << t(s.belowSince) << ", confirmed " << s.confirmed << ", repeat "
           << s.repeat << ", ignored " << s.ignored << " (need " << s.burstNeed << ", " << s.burstMs
           << " ms)}";
}

Seen seen(const PartyDelay& d) {
  return {d.DelayMs(),       d.EffectiveAt(),     d.Changes(),
          d.BelowSince(),    d.ConfirmedRaises(), d.LastRaiseRepeat(),
          d.BurstsIgnored(), d.LastBurstNeed(),   d.LastBurstMs()};
}

// Runs the script; every offer's answer must agree with the change count.
Seen run(PartyDelay& d, const Script& script, int rule) {
  for (const Poll& p : script) {
    const int64_t before = d.Changes();
    const bool changed =
        rule == kEcho ? d.OfferTrusted(p.trusted, p.raw, p.at) : d.Offer(p.raw, p.at);
    EXPECT_EQ(changed, d.Changes() != before) << "at S+" << p.at - S(0);
  }
  return seen(d);
}

// A chain's third burst at second n: raised at once to its target, confirmed and repeat, after
// the two bursts before it were taken as losses.
Seen raisedByThirdBurst(int64_t n) {
  return {.delay = 210,
          .effectiveAt = S(n) + 300,
          .changes = 2,
          .confirmed = 1,
          .repeat = true,
          .ignored = 2,
          .burstNeed = 200,
          .burstMs = 1000};
}

struct Case {
  const char* name;
  int rule;
  Script script;
  Seen want;
};

TEST(PartyDelay, DecidesAsTheRoomNeeds) {
  const Case cases[] = {
      // Targets: the need plus 10 rounded up to 10 ms, at least 30, at most 400. Each is a
      // first offer, which applies at once (effective 0).
      {"target of 5", kEcho, once(S(0), 0, 5), {.delay = 30, .changes = 1}},
      {"target of 15", kEcho, once(S(0), 0, 15), {.delay = 30, .changes = 1}},
      {"target of 21", kEcho, once(S(0), 0, 21), {.delay = 40, .changes = 1}},
      {"target of 95, the echo's first offer",
       kEcho,
       once(S(0), 0, 95),
       {.delay = 110, .effectiveAt = 0, .changes = 1}},
      {"target of 391 (410 capped)", kEcho, once(S(0), 0, 391), {.delay = 400, .changes = 1}},
      {"no need: no delay", kEcho, once(S(0), 0, 0), {}},

      {"echo: a trusted need raises 300 ms after the offer",
       kEcho,
       then({once(S(0), 0, 95), once(S(1), 150, 95)}),
       {.delay = 160, .effectiveAt = S(1) + 300, .changes = 2}},
      {"echo: a raw need 20 over is near, taken at once, unconfirmed",
       kEcho,
       then({once(S(0), 0, 95), once(S(1), 0, 115)}),
       {.delay = 130, .effectiveAt = S(1) + 300, .changes = 2}},
      {"echo: raw 200 for 3 s then back is a loss",
       kEcho,
       then({once(S(0), 0, 95), each(1, 3, 0, 200), once(S(4), 0, 90)}),
       {.delay = 110, .changes = 1, .ignored = 1, .burstNeed = 200, .burstMs = 3000}},
      {"echo: raw 180..220 for 7 s is still pending",
       kEcho,
       then({once(S(0), 0, 95), raws(1, {200, 180, 220, 190, 210, 185, 215, 200})}),
       {.delay = 110, .changes = 1}},
      {"echo: raw 180..220 for 8 s raises to the least, confirmed",
       kEcho,
       then({once(S(0), 0, 95), raws(1, {200, 180, 220, 190, 210, 185, 215, 200, 195})}),
       {.delay = 190, .effectiveAt = S(9) + 300, .changes = 2, .confirmed = 1}},
      {"echo: the third burst of a chain raises at once", kEcho,
       then({twoBursts(), once(S(5), 0, 200)}), raisedByThirdBurst(5)},
      {"echo: a third burst 10 s after the second ended still repeats", kEcho,
       then({twoBursts(), each(5, 13, 0, 90), once(S(14), 0, 200)}), raisedByThirdBurst(14)},
      {"echo: a third burst 11 s after the second ended starts a new chain",
       kEcho,
       then({twoBursts(), each(5, 14, 0, 90), once(S(15), 0, 200)}),
       {.delay = 110, .changes = 1, .ignored = 2, .burstNeed = 200, .burstMs = 1000}},

      {"echo: needs down to 80 hold the delay for 16 s",
       kEcho,
       then({once(S(0), 0, 185), each(1, 16, 0, 80)}),
       {.delay = 200, .changes = 1, .belowSince = S(1)}},
      {"echo: then the largest target of the last 5 s, 300 ms later",
       kEcho,
       then({once(S(0), 0, 185), each(1, 17, 0, 80)}),
       {.delay = 90, .effectiveAt = S(17) + 300, .changes = 2}},
      {"echo: a burst still being judged does not hold a lowering up",
       kEcho,
       then({once(S(0), 0, 185), each(1, 16, 0, 80), once(S(17), 0, 300)}),
       {.delay = 90, .effectiveAt = S(17) + 300, .changes = 2}},
      {"echo: an active chain holds the lowering at its peak's target",
       kEcho,
       burstsUnder200({2, 4, 6}),
       {.delay = 160, .effectiveAt = S(17) + 300, .changes = 2}},
      {"echo: a chain whose last burst ended 11 s ago holds nothing",
       kEcho,
       burstsUnder200({1, 3, 5}),
       {.delay = 90, .effectiveAt = S(17) + 300, .changes = 2}},

      {"steady: a raise applies 300 ms after the offer",
       kSteady,
       then({once(S(0), 0, 185), once(S(1), 0, 250)}),
       {.delay = 260, .effectiveAt = S(1) + 300, .changes = 2}},
      {"steady: need 185 under 200 opens no lowering window",
       kSteady,
       then({once(S(0), 0, 185), each(1, 40, 0, 185)}),
       {.delay = 200, .changes = 1}},
      {"steady: a lower need then dwells 30 s from its own start",
       kSteady,
       then({once(S(0), 0, 185), each(1, 40, 0, 185), each(41, 70, 0, 100)}),
       {.delay = 200, .changes = 1, .belowSince = S(41)}},
      {"steady: and lowers after it",
       kSteady,
       then({once(S(0), 0, 185), each(1, 40, 0, 185), each(41, 71, 0, 100)}),
       {.delay = 110, .effectiveAt = S(71) + 300, .changes = 2}},

      // Worst: changes apply at once; 300 stays in the last two buckets until second 4.
      {"worst: 300 held while in the last two buckets",
       kWorst,
       then({once(S(0), 0, 300), each(1, 3, 0, 100)}),
       {.delay = 300, .changes = 1}},
      {"worst: 50 down at a bucket's start",
       kWorst,
       then({once(S(0), 0, 300), each(1, 4, 0, 100)}),
       {.delay = 250, .changes = 2}},
      {"worst: and 50 again 1000 ms into it",
       kWorst,
       then({once(S(0), 0, 300), each(1, 5, 0, 100)}),
       {.delay = 200, .changes = 3}},
      {"worst: down to the need plus 10 and no further",
       kWorst,
       then({once(S(0), 0, 300), each(1, 12, 0, 100)}),
       {.delay = 110, .changes = 5}},
      {"worst: 1199 ms into a bucket still lowers",
       kWorst,
       then(
           {once(S(0), 0, 300), once(S(2), 0, 100), once(S(4), 0, 100), once(S(4) + 1199, 0, 100)}),
       {.delay = 200, .changes = 3}},
      {"worst: 1200 ms into a bucket leaves it",
       kWorst,
       then(
           {once(S(0), 0, 300), once(S(2), 0, 100), once(S(4), 0, 100), once(S(4) + 1200, 0, 100)}),
       {.delay = 250, .changes = 2}},
      {"worst: a larger need at once",
       kWorst,
       then({once(S(0), 0, 300), once(S(1), 0, 350)}),
       {.delay = 350, .changes = 2}},
  };
  for (const Case& c : cases) {
    PartyDelay d = NewPartyDelay(c.rule);
    EXPECT_EQ(run(d, c.script, c.rule), c.want) << c.name;
  }
}

// Rules 0 and 1 stay, anything else is echo, which lowers after 16 s instead of 30.
TEST(PartyDelay, RuleAndDwell) {
  const struct {
    int rule;
    int64_t dwell;
  } cases[] = {{kWorst, 30000}, {kSteady, 30000}, {kEcho, 16000}, {3, 16000}, {-1, 16000}};
  for (const auto& c : cases)
    EXPECT_EQ(NewPartyDelay(c.rule).DwellMs(), c.dwell) << c.rule;
  // An unknown rule weighs a raw burst as echo does instead of raising at once.
  PartyDelay d = NewPartyDelay(7);
  run(d, then({once(S(0), 0, 95), once(S(1), 0, 200)}), kEcho);
  EXPECT_EQ(d.DelayMs(), 110);
}

// The relay's stop: the delay, the chain and the reports are forgotten, the rule stays. A burst
// after the reset is a chain's first, though two bursts ended a second before it.
TEST(PartyDelay, ResetForgetsTheChain) {
  PartyDelay d = NewPartyDelay(kSteady);
  run(d, then({once(S(0), 0, 185), each(1, 3, 0, 80)}), kSteady);
  d.Reset();
  EXPECT_EQ(seen(d), Seen{});
  EXPECT_EQ(d.DwellMs(), 30000);

  PartyDelay e = NewPartyDelay(kEcho);
  run(e, twoBursts(), kEcho);
  e.Reset();
  EXPECT_EQ(seen(e), Seen{});
  EXPECT_EQ(run(e, then({once(S(5), 0, 95), once(S(6), 0, 200)}), kEcho),
            (Seen{.delay = 110, .changes = 1}));
}

// A minute of bursts, raises and lowerings allocates nothing (every allocation of this test
// binary is counted).
TEST(PartyDelay, AllocatesNothing) {
  const Script script =
      then({twoBursts(), each(5, 13, 0, 90), raws(14, {200, 90, 200, 90}), each(18, 60, 0, 40)});
  PartyDelay d = NewPartyDelay(kEcho);
  NeedFloor floor;
  const long before = palimbrosa::testing::AllocationCount();
  for (const Poll& p : script) {
    d.OfferTrusted(p.trusted, p.raw, p.at);
    floor.Note(p.raw, p.at);
  }
  const long after = palimbrosa::testing::AllocationCount();
  EXPECT_EQ(after - before, 0);
  EXPECT_EQ(d.Changes(), 3);  // the first offer, the chain's raise, the lowering to 50
  EXPECT_EQ(d.DelayMs(), 50);
}

struct Note {
  int64_t at;
  int64_t need;
};

TEST(NeedFloor, LeastOfTheLastTwoBuckets) {
  const std::vector<Note> five = {{S(0), 120}, {S(1), 90}, {S(2), 150}, {S(3), 100}, {S(4), 130}};
  auto with = [&](std::initializer_list<Note> more) {
    std::vector<Note> all = five;
    all.insert(all.end(), more);
    return all;
  };
  const struct {
    const char* name;
    std::vector<Note> notes;
    int64_t floor;
  } cases[] = {
      {"nothing noted", {}, -1},
      {"four notes", {five.begin(), five.begin() + 4}, -1},
      {"the fifth gives the least", five, 90},
      {"needs of 0 or less are not noted",
       {{S(0), 120}, {S(1), 0}, {S(2), 150}, {S(3), -5}, {S(4), 100}, {S(5), 130}},
       -1},
      {"the previous bucket still counts", with({{S(31), 130}}), 90},
      {"the one before it no longer", with({{S(31), 130}, {S(61), 140}}), 130},
      {"59 s after the bucket began it goes on", with({{S(59), 200}}), 90},
      {"60 s after the bucket began (56 s silent) it starts over", with({{S(60), 200}}), -1},
      {"61 s silent: count 1", with({{S(65), 200}}), -1},
      {"and four more give their own least",
       with({{S(65), 200}, {S(66), 210}, {S(67), 220}, {S(68), 230}, {S(69), 240}}), 200},
      {"a clock that went back starts over", with({{S(0) - 1, 200}}), -1},
  };
  for (const auto& c : cases) {
    NeedFloor f;
    for (const Note& n : c.notes)
      f.Note(n.need, n.at);
    EXPECT_EQ(f.Floor(), c.floor) << c.name;
  }
  NeedFloor f;
  for (const Note& n : five)
    f.Note(n.need, n.at);
  f.Reset();
  EXPECT_EQ(f.Floor(), -1);
}

}  // namespace partydelay_test
}  // namespace palimbrosa::voice
