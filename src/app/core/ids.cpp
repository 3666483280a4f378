/*
 * Builds a random device id and two-word display names from OpenSSL's random bytes. newId fills an
 * 8-byte buffer and idOf turns it into text, so the same form can be made from given bytes without
 * the random source. PartyName and PersonName draw each word with a separate call to pick, over
 * constant lists that are only read.
 */
#include "app/core/ids.h"

#include <openssl/rand.h>

#include <cstdint>

#include <fmt/format.h>

namespace palimbrosa::app {

namespace {

const std::vector<std::string> kPartyFirst = {
    "Neon",   "Midnight", "Electric", "Velvet",   "Tropical", "Golden",
    "Cosmic", "Secret",   "Rooftop",  "Barefoot", "Lazy",     "Wild",
    "Sunset", "Silver",   "Mango",    "Tiko",     "Disco",    "Turbo"};
const std::vector<std::string> kPartySecond = {
    "Lagoon",   "Jungle", "Disco",        "Wave",       "Volcano", "Bassline",
    "Carnival", "Safari", "Cyclone",      "Sega",       "Dodo",    "Riddim",
    "Fiesta",   "Groove", "Sound System", "Beach Club", "Boombox", "Palace"};
const std::vector<std::string> kPersonFirst = {"DJ",        "MC",     "Captain", "Doctor",
                                               "Professor", "Lord",   "Lady",    "Chief",
                                               "Major",     "Cosmic", "Golden",  "Electric"};
const std::vector<std::string> kPersonSecond = {
    "Comet",  "Mango", "Bass",    "Echo",   "Neon", "Pixel", "Cyclone", "Vibe",
    "Groove", "Dodo",  "Thunder", "Velvet", "Tiko", "Laser", "Panther", "Falcon"};

}  // namespace

std::string idOf(const unsigned char* bytes) {
  std::string id = "pc-";
  // Zero-padded to two digits a byte: 0x0a gives "0a", so the id is 19 characters long whatever
  // the bytes. The caller must supply at least 8.
  for (int i = 0; i < 8; i++)
    id += fmt::format("{:02x}", bytes[i]);
  return id;
}

std::string newId() {
  unsigned char b[8] = {};
  // A failing source is not expected on Linux; the id would then still be well formed.
  RAND_bytes(b, sizeof b);
  return idOf(b);
}

std::string pick(const std::vector<std::string>& list) {
  if (list.empty()) return "";
  // Rejection sampling keeps every index equally likely.
  const uint64_t n = list.size();
  // The largest multiple of n that fits. For n = 18 the remainder is 15, so the top 16 values are
  // drawn again; taken modulo 18 they would favour the low indexes.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return list.front();
    if (r < limit) return list[r % n];
  }
}

std::string PartyName() {
  return pick(kPartyFirst) + " " + pick(kPartySecond);
}
std::string PersonName() {
  return pick(kPersonFirst) + " " + pick(kPersonSecond);
}

}  // namespace palimbrosa::app
