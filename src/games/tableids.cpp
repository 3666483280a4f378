/*
 * Makes table ids from six random picks and a base-36 count raised before it is written.
 */
#include "games/tableids.h"

#include <algorithm>

namespace palimbrosa::games {
namespace {

constexpr char kIdAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr int kIdRandomChars = 6;

// Digits come out lowest first: 36 gives "01", turned round to "10".
std::string base36(int64_t n) {
  std::string digits;
  do {
    digits += kIdAlphabet[n % 36];
    n /= 36;
  } while (n > 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

std::string TableIds::newID() {
  std::string id;
  for (int i = 0; i < kIdRandomChars; ++i)
    id += kIdAlphabet[rand_.NextIntN(36)];
  return id + base36(++made_);
}

}  // namespace palimbrosa::games
