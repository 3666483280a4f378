// This PC's random device id and the random names a fresh install starts with.
#pragma once

#include <string>
#include <vector>

namespace palimbrosa::app {

// "pc-" and 16 lower-case hexadecimal digits from the cryptographic random source.
std::string newId();
// The id's form: "pc-" and the first 8 bytes as 16 lower-case hexadecimal digits.
std::string idOf(const unsigned char* bytes);
// One entry, chosen uniformly by the cryptographic random source; the first when it fails.
std::string pick(const std::vector<std::string>& list);
// "Neon Lagoon", "DJ Comet".
std::string PartyName();
std::string PersonName();

}  // namespace palimbrosa::app
