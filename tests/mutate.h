// The edits of the bounded random runs: a text a peer could send, bent by one to four random
// edits (a byte changed, a piece inserted, bytes dropped, a run repeated, the tail cut), mostly
// one, so that many mutants still parse and the deeper steps are reached too.
#pragma once

#include <random>
#include <span>
#include <string>

namespace palimbrosa::testing {

inline std::string Mutate(std::string s, std::mt19937& rng, std::span<const char* const> pieces) {
  const int edits = rng() % 4 == 0 ? 2 + static_cast<int>(rng() % 3) : 1;
  for (int e = 0; e < edits; ++e) {
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(at, pieces[rng() % pieces.size()]);
        break;
      case 2:
        s.erase(at, rng() % 8);
        break;
      case 3:
        if (at < s.size()) s.insert(at, s.substr(at, rng() % 40));
        break;
      default:
        s.resize(at);
    }
  }
  return s;
}

}  // namespace palimbrosa::testing
