/*
 * Writes and reads the numeric header line of a round report, and decides from its numbers whether
 * a campaign goes on. The three writers share SyncFactsLineV, and ParseSyncFacts reverses it, also
 * taking a shorter form of three fields. A header that cannot be read leaves the defaults, heard
 * -1 among them, which Next treats as nothing heard.
 */
#include "livesync/facts.h"

#include <algorithm>
#include <vector>

#include "livesync/jsem.h"

namespace palimbrosa::livesync {
namespace {

constexpr int kMaxRounds = 30;
constexpr int64_t kMaxCampaignMs = 300000;
constexpr int kMaxBlindRounds = 8;

}  // namespace

int SyncFacts::Next(int roundsDone, int64_t elapsedMs, int blindRounds) const {
  // Tested before the limits, so a campaign that settles in its last round still reports 0 rather
  // than 3.
  if (Converged()) return 0;
  if (roundsDone >= kMaxRounds || elapsedMs >= kMaxCampaignMs) return 3;
  if (Heard()) return 1;
  return blindRounds >= kMaxBlindRounds ? 3 : 2;
}

std::string SyncFactsLineV(int32_t heard, int32_t moved, int64_t gap, int32_t held, int32_t inPlace,
                           int64_t residual, bool voided) {
  std::string out(1, kFactsByte);
  out += std::to_string(heard) + ',' + std::to_string(moved) + ',' + std::to_string(gap) + ',' +
         std::to_string(held) + ',' + std::to_string(inPlace) + ',' + std::to_string(residual);
  if (voided) out += ",1";
  out += '\n';
  return out;
}

std::string SyncFactsLine(int32_t heard, int32_t moved, int64_t gap, int32_t held, int32_t inPlace,
                          int64_t residual) {
  return SyncFactsLineV(heard, moved, gap, held, inPlace, residual, false);
}

std::string SyncFactsVoidedLine() {
  return SyncFactsLineV(0, 0, 0, 0, 0, 0, true);
}

SyncFacts ParseSyncFacts(std::string_view text) {
  SyncFacts f;
  f.text = std::string(text);
  if (text.size() < 2 || text[0] != kFactsByte) return f;
  const size_t lineEnd = text.find('\n');
  // With no line feed, or nothing before it, only the marker byte is cut and the rest is kept as
  // text.
  if (lineEnd == std::string_view::npos || lineEnd == 1) {
    f.text = std::string(text.substr(1));
    return f;
  }
  const SyncFacts unreadable = [&] {
    SyncFacts d;
    d.text = std::string(text.substr(lineEnd + 1));
    return d;
  }();
  const std::vector<std::string> fields = jsplit(text.substr(1, lineEnd - 1), ',');
  if (fields.size() < 3) return unreadable;
  auto read = [&](size_t i, int bits) { return jparse(jtrim(fields[i]), bits); };
  const auto heard = read(0, 32);
  const auto moved = read(1, 32);
  const auto gap = read(2, 64);
  if (!heard || !moved || !gap) return unreadable;
  SyncFacts out = unreadable;
  out.heard = static_cast<int32_t>(*heard);
  out.moved = static_cast<int32_t>(*moved);
  out.gap = *gap;
  if (fields.size() < 6) {
    // An older header: whatever was heard and not moved was held.
    const auto notMoved =
        static_cast<int32_t>(static_cast<uint32_t>(out.heard) - static_cast<uint32_t>(out.moved));
    // 3 heard and 1 moved give 2 held; more moved than heard gives 0. The unsigned subtraction
    // wraps where a signed one could overflow.
    out.held = std::max(0, notMoved);
    out.residual = out.gap;
    return out;
  }
  const auto held = read(3, 32);
  const auto inPlace = read(4, 32);
  const auto residual = read(5, 64);
  // Returning unreadable instead of out discards the three numbers already stored, so a bad later
  // field voids them too.
  if (!held || !inPlace || !residual) return unreadable;
  out.held = static_cast<int32_t>(*held);
  out.inPlace = static_cast<int32_t>(*inPlace);
  out.residual = *residual;
  out.voided = fields.size() >= 7 && jtrim(fields[6]) == "1";
  return out;
}

}  // namespace palimbrosa::livesync
