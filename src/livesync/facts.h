// The round report's machine header: one line of numbers in front of the per-device lines, so
// that the side receiving a report can act on the round's outcome without reading prose, and
// the verdicts a campaign of rounds takes from it.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace palimbrosa::livesync {

// First byte of a report with the facts header, and of a plain note (progress, not an outcome).
inline constexpr char kFactsByte = '\x02';
inline constexpr char kPlainNoteByte = '\x01';

struct SyncFacts {
  int32_t heard = -1;                                 // devices heard, the reference not counted
  int32_t moved = -1;                                 // devices sent a correction
  int64_t gap = std::numeric_limits<int64_t>::max();  // worst remaining estimate, ms
  int32_t held = 0;  // not moved though wanted, and those the brain kept waiting
  int32_t inPlace = 0;
  int64_t residual = std::numeric_limits<int64_t>::max();  // largest |lag| heard, ms
  std::string text;                                        // the free text after the header
  bool voided = false;                                     // the round was dropped

  bool Heard() const { return heard > 0; }
  bool Converged() const { return heard > 0 && moved == 0 && held == 0 && gap <= 40; }
  // What a campaign does next: 0 settled, 1 another round soon, 2 another round though nothing
  // was heard, 3 stop.
  int Next(int roundsDone, int64_t elapsedMs, int blindRounds) const;
};

// The header line, line feed included: 0x02 then "3,1,42,1,1,57" (",1" more when voided).
std::string SyncFactsLineV(int32_t heard, int32_t moved, int64_t gap, int32_t held, int32_t inPlace,
                           int64_t residual, bool voided);
std::string SyncFactsLine(int32_t heard, int32_t moved, int64_t gap, int32_t held, int32_t inPlace,
                          int64_t residual);
std::string SyncFactsVoidedLine();

// Any report text; one without a readable header gives heard -1.
SyncFacts ParseSyncFacts(std::string_view text);

}  // namespace palimbrosa::livesync
