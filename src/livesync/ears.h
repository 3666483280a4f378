// How clearly each device's ear hears the music: the liveliness of its last listening windows,
// and the verdict of each ear against the liveliest other, so that the rounds line the party up
// to an ear that hears the beat well. Pure: the callers keep the windows under their own locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace palimbrosa::livesync {

// One listening window of one device.
struct EarWin {
  int64_t At = 0;   // ms on the clock of whoever noted it
  double Live = 0;  // the envelope's liveliness, 0..1
};

struct EarVerdict {
  bool Faint = false;  // hears much less than the best other ear
  double Median = 0;
  int N = 0;
  double Best = 0;     // the best other ear's median; 0 when none
  std::string BestID;  // empty when none
};

using EarBook = std::map<std::string, std::vector<EarWin>, std::less<>>;
using EarVerdicts = std::map<std::string, EarVerdict, std::less<>>;

// Windows kept per device, and how old a window may be and still count.
inline constexpr size_t kEarWinsKept = 5;
inline constexpr int64_t kEarWinLifeMs = 600000;

// The count and median liveliness of the windows that still count at now; (0, 0) for none.
std::pair<int, double> EarMedian(const std::vector<EarWin>& wins, int64_t now);
// Every device's verdict against the best other ear heard within a minute of its own latest.
EarVerdicts EarJudge(const EarBook& ears, int64_t now);
// Appends w and keeps the last kEarWinsKept.
void EarKeep(std::vector<EarWin>& wins, EarWin w);

}  // namespace palimbrosa::livesync
