/*
 * Carries a device's start report between its wire form and a struct, words it for the log, and
 * works out the lead for the next song. Reading and writing use the same keys, and a value that is
 * unknown on one side is a missing key on the other. The log line tests for unknown values before
 * it prints them. The next lead is computed from plain figures the caller has gathered, not from a
 * report.
 */
#include "engine/songstart.h"

#include <algorithm>

#include "jrt/numbers.h"
#include "wire/codec.h"

namespace palimbrosa::engine {

namespace {

// A missing or unreadable value stays unknown; anything else is clamped into lo..hi.
int64_t bounded(const wire::Object* m, std::string_view key, int64_t lo, int64_t hi) {
  int64_t v = wire::OptInt64(m, key, kUnknown);
  // Tested before the clamp, which would turn the marker into lo: a missing "ld" would read as a
  // lead of 0 ms.
  if (v == kUnknown) return kUnknown;
  return std::clamp(v, lo, hi);
}

int64_t boundedOr(const wire::Object* m, std::string_view key, int64_t lo, int64_t hi,
                  int64_t def) {
  int64_t v = bounded(m, key, lo, hi);
  return v == kUnknown ? def : v;
}

std::string signedText(int64_t n) {
  std::string s = n > 0 ? "+" : "";
  return s += std::to_string(n);
}

std::string seconds(int64_t ms) {
  // Cut to tenths, not rounded: 2389 ms becomes 23, then 2.3.
  return jrt::DoubleString(static_cast<double>(ms / 100) / 10);
}

}  // namespace

std::pair<SongStart, bool> SongStartFromJSON(const wire::Object* m) {
  SongStart s;
  if (!m) {
    // All zeros, not the struct's own defaults: lead is 0 here rather than kUnknown and seq 0
    // rather than -1, so only the false tells this from a real report.
    return {SongStart{0, 0, 0, 0, 0, 0, 0, 0, false, false, 0, 0, 0, 0}, false};
  }
  s.lead = bounded(m, "ld", 0, 60000);
  s.prime = bounded(m, "pr", 0, 120000);
  s.slack = bounded(m, "sl", -120000, 60000);
  s.cost = bounded(m, "co", -1000, 10000);
  s.leadUsed = std::clamp<int64_t>(wire::OptInt64(m, "lu", 0), 0, 5000);
  s.late = std::clamp<int64_t>(wire::OptInt64(m, "la", 0), 0, 120000);
  s.lock = bounded(m, "lk", 0, 600000);
  s.firstDrift = bounded(m, "fd", -600000, 600000);
  s.started = wire::OptInt(m, "st", 0) == 1;
  s.reactive = wire::OptInt(m, "re", 0) == 1;
  // Taken as sent, without a clamp.
  s.seq = wire::OptInt64(m, "seq", -1);
  s.handset = boundedOr(m, "hs", -800, 800, 0);
  s.prevTrim = bounded(m, "pt", -700, 700);
  s.trimNow = boundedOr(m, "tn", -700, 700, 0);
  return {s, true};
}

wire::Object SongStart::ToJSON() const {
  wire::Object o;
  o["seq"] = seq;
  o["lu"] = leadUsed;
  o["la"] = late;
  o["hs"] = handset;
  o["tn"] = trimNow;
  o["st"] = started ? 1 : 0;
  // Left out when false, since the reader takes a missing "re" as 0.
  if (reactive) o["re"] = 1;
  auto known = [&](const char* key, int64_t v) {
    if (v != kUnknown) o[key] = v;
  };
  known("ld", lead);
  known("pr", prime);
  known("sl", slack);
  known("co", cost);
  known("lk", lock);
  known("fd", firstDrift);
  known("pt", prevTrim);
  return o;
}

std::string SongStart::Describe() const {
  std::string s = "song start: ";
  // Tested first, so a mid-song join whose player did not move is reported here and not as
  // reactive.
  if (!started) {
    s += "player never moved";
    if (!reactive && prime == kUnknown) s += ", buffer never hot";
    if (lead != kUnknown) s += " (lead " + std::to_string(lead) + " ms)";
  } else if (reactive) {
    s += "mid-song (no lead to prime with)";
    if (firstDrift != kUnknown) s += " · first drift " + std::to_string(firstDrift) + " ms";
    if (lock != kUnknown) s += " · locked in " + seconds(lock) + " s";
  } else {
    if (prime != kUnknown) {
      s += "primed in " + std::to_string(prime) + " ms";
      if (lead != kUnknown) s += " of " + std::to_string(lead);
      if (slack != kUnknown) {
        // The words carry the sign: slack -250 prints as "(250 ms TOO LATE)".
        s += slack >= 0 ? " (" + std::to_string(slack) + " ms to spare)"
                        : " (" + std::to_string(-slack) + " ms TOO LATE)";
      }
    } else {
      s += "not primed by the start";
      if (lead != kUnknown) s += " (lead " + std::to_string(lead) + " ms)";
    }
    if (late > 0) {
      s += " · began " + std::to_string(late) + " ms late";
    } else {
      s += " · on schedule";
      if (cost != kUnknown) {
        s += ", play→motion " + std::to_string(cost) + " ms (lead applied " +
             std::to_string(leadUsed) + ")";
      }
    }
    if (firstDrift != kUnknown) s += " · first drift " + std::to_string(firstDrift) + " ms";
    s += lock != kUnknown ? " · locked in " + seconds(lock) + " s" : " · NOT locked by the report";
  }
  s += " · handset " + signedText(handset) + " ms, trim now " + signedText(trimNow);
  if (prevTrim != kUnknown) s += ", last song ended at " + signedText(prevTrim);
  return s;
}

int64_t NextLeadMs(int64_t leadUsedMs, int64_t minSlackMs, bool anyLate) {
  int64_t lead = std::max<int64_t>(leadUsedMs, 4500);
  int64_t slack = minSlackMs;
  // A late start outweighs a slack that is unknown or looks sufficient; -500 then adds 1500 ms
  // below. A negative slack already says how much was lacking and is kept.
  if (anyLate && (slack == kUnknown || slack >= 0)) slack = -500;
  if (slack != kUnknown) {
    // The lead grows by the whole shortfall at once but shrinks by 500 ms a song: from 4500, slack
    // 300 gives 5200. Slack from 1000 to 2500 leaves it alone.
    if (slack < 1000) {
      lead += 1000 - slack;
    } else if (slack > 2500) {
      lead -= 500;
    }
  }
  // Clamped last, so a large shortfall stops at 8000: 4500 with slack -3000 would be 8500.
  return std::clamp<int64_t>(lead, 4500, 8000);
}

}  // namespace palimbrosa::engine
