/*
 * Builds both lines as text, each only after a shared check of the payload's encoded size, so a
 * null or oversized payload gives an empty string.
 */
#include "games/lines.h"

#include <algorithm>

#include "games/text.h"
#include "jrt/text.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace {

// The payload's encoding, or nullopt when it is missing or too big to carry.
std::optional<std::string> carriedPayload(const wire::Object* g) {
  if (g == nullptr) return std::nullopt;
  std::string encoded = wire::Encode(*g);
  // Exactly 12000 units still pass; 12001 do not.
  if (jrt::Len(encoded) > kMaxPayloadUnits) return std::nullopt;
  return encoded;
}

}  // namespace

std::string CommandLine(const std::optional<std::vector<std::string>>& to, const wire::Object* g) {
  if (!carriedPayload(g)) return {};
  wire::Object line{{"type", "cmd_game"}, {"g", *g}};
  if (to) {
    // Of 15 ids the first 12 are kept; an empty list still writes an empty "to".
    wire::List ids(to->begin(), to->begin() + std::min(to->size(), kMaxRecipients));
    line.emplace("to", std::move(ids));
  }
  return wire::Encode(line);
}

std::string GameLine(std::string_view from, const wire::Object* g) {
  if (from.empty() || jrt::Len(from) > kPlayerIdUnits) return {};
  const std::optional<std::string> payload = carriedPayload(g);
  if (!payload) return {};
  // Joined by hand to fix the key order; the payload is already encoded, so only the sender needs
  // quoting.
  std::string line = R"({"type":"game","from":)";
  line += wire::Quote(from);
  line += R"(,"g":)";
  line += *payload;
  line += '}';
  return line;
}

}  // namespace palimbrosa::games
