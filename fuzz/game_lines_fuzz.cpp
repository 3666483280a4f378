// The party's game lines, which carry the hubs' payloads unread: the host's checks of a member's
// "cmd_game" (whom it names; the raw text of its payload, found in the line as the codec reads
// it; whether that text may be carried) and the member's reading of the host's "game". A
// payload the host carries reads, in the line the host relays, as the object the host read
// from the member's line, from the member that sent it.
#include "jrt/text.h"
#include "lines.h"
#include "party/games.h"

using namespace palimbrosa;

namespace {

void checkTargets(const wire::Object& line) {
  const auto [targets, usable] = party::gameTargets(line);
  if (!targets) return;
  FUZZ_CHECK(usable && !targets->empty() && targets->size() <= 12);
  const wire::List* to = wire::OptArray(&line, "to");
  FUZZ_CHECK(to != nullptr);
  for (size_t i = 0; i < targets->size(); ++i) {
    const std::string& id = (*targets)[i];
    FUZZ_CHECK(jrt::Len(id) >= 1 && jrt::Len(id) <= 64);
    for (size_t j = 0; j < i; ++j)
      FUZZ_CHECK((*targets)[j] != id);
  }
}

void checkCarried(std::string_view text, const wire::Object& line) {
  const wire::Object* g = wire::OptObject(&line, "g");
  const auto [raw, found] = party::rawValue(text, "g");
  // The relay finds the payload wherever the codec found it.
  FUZZ_CHECK(found || !wire::Has(&line, "g"));
  if (!found) return;
  const auto as = wire::DecodeArray("[" + std::string(raw) + "]");
  FUZZ_CHECK(as.ok() && as->size() == 1 && (*as)[0] == line.at("g"));
  if (g == nullptr) return;

  const auto [payload, why] = party::gameText(raw);
  if (why != nullptr) return;
  FUZZ_CHECK(jrt::Len(payload) <= 12000);
  const std::string relayed = party::gameRelayLine("ph-1", payload);
  const base::Result<wire::Object> back = wire::Decode(relayed);
  FUZZ_CHECK(back.ok());
  const std::optional<party::GameLine> read = party::readGameLine(*back);
  FUZZ_CHECK(read && read->from == "ph-1" && *read->g == *g);
}

void checkGame(const wire::Object& line) {
  const std::optional<party::GameLine> read = party::readGameLine(line);
  if (!read) return;
  FUZZ_CHECK(jrt::Len(read->from) >= 1 && jrt::Len(read->from) <= 64);
  FUZZ_CHECK(read->g == wire::OptObject(&line, "g") && read->g != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<wire::Object> line = fuzz::Received(data, size);
  if (!line) return 0;
  fuzz::Bounded(size, [&] {
    checkTargets(*line);
    checkCarried(fuzz::AsText(data, size), *line);
    checkGame(*line);
    return 0;
  });
  return 0;
}
