// The arithmetic of the rest lift: how much sound a room lost when some of its devices went
// quiet, and how many 5-point steps of this PC's own level make up for it without overshooting.
// Pure functions; any thread.
#pragma once

#include <vector>

namespace palimbrosa::app {

// The level in dB of each 5-point step from a starting volume up to 100.
struct restTable {
  std::vector<double> db;  // db[i]: 20·log10(min(v + 5i, 100) / 100); n + 1 entries
  int n = 0;               // the number of 5-point steps up to 100
};

// The loss in dB of a room that had total devices playing and now has playing: 10·log10(total /
// playing). NaN when either count is 0 or below, or playing exceeds total.
double restNeedDb(int total, int playing);

// The steps above volume v (below 0 counts as 0).
restTable restVolumeTable(int v);

// The gain in dB of going from step from to step to. Without a table each step counts 3 dB. NaN
// when from is negative, to lies past the table, or either entry is not finite.
double restGainDb(const restTable* table, int from, int to);

// How many steps (0, 1 or 2) above step from, and at most up to step last, make up for need dB:
// never more than 3.25 dB nor more than 2.5 dB past the need; the first count that reaches within
// 0.5 dB of it wins, else the largest that stays below.
int restSteps(const restTable* table, int from, int last, double need);

}  // namespace palimbrosa::app
