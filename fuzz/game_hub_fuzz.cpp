// The game hub's reading of other devices' game payloads. Each input is a story told to a fresh
// hub with no outlets: its first byte picks the table this device opens first (none, or one of
// the four games, alone or with its team's bots), and each line after it is one payload from a
// member of the party (the line's first byte picks which of three) a quarter second after the
// one before, with the hub's tick between them when it wants one. Whatever it is told, the hub
// keeps within its bounds: at most its limit of tables, its own among them, each table of a
// game it offers with that game's seats, and this device's table one it knows.
#include <memory>
#include <string>
#include <vector>

#include "fuzzing.h"
#include "games/hub.h"
#include "games/mirror.h"
#include "games/rand.h"
#include "wire/codec.h"

using namespace palimbrosa;

namespace {

constexpr const char* kGames[] = {"chess", "poker", "dominoes", "rummy"};

void checkHub(const games::Hub& hub) {
  const std::vector<const games::Table*> tables = hub.Tables();
  FUZZ_CHECK(tables.size() <= games::kMirrorMaxTables);
  for (const games::Table* t : tables) {
    FUZZ_CHECK(games::Known(t->Game) && hub.Offers(t->Game));
    FUZZ_CHECK(t->Seats.size() == size_t(games::MaxSeats(t->Game)));
    FUZZ_CHECK(t->Status >= 0 && t->Status <= 2);
  }
  FUZZ_CHECK(hub.MyTable().empty() || hub.Table(hub.MyTable()) != nullptr);
}

void tell(std::string_view story) {
  auto hub = games::NewHub("pc-me", "Me",
                           std::make_unique<games::JavaRand>(games::NewJavaRand(1)), true);
  hub->Attach(nullptr, nullptr);
  hub->Start(true);
  const std::vector<std::string> ids{"pc-me", "pc-a", "pc-b", "pc-c"};
  hub->OnRoster(ids, {"Me", "Ann", "Bob", "Cy"}, 0);
  const unsigned pick = static_cast<unsigned char>(story[0]) % 9;
  if (pick >= 1 && pick <= 4) hub->OpenTable(kGames[pick - 1], nullptr);
  if (pick >= 5) hub->OpenWithTeam(kGames[pick - 5], nullptr, 0);
  story.remove_prefix(1);

  int64_t now = 0;
  while (!story.empty()) {
    const size_t end = std::min(story.find('\n'), story.size());
    const std::string_view line = story.substr(0, end);
    story.remove_prefix(std::min(end + 1, story.size()));
    if (line.empty()) continue;
    const std::string& from = ids[1 + static_cast<unsigned char>(line[0]) % 3];
    now += 250;
    if (const base::Result<wire::Object> g = wire::Decode(line.substr(1)); g.ok())
      hub->OnMessage(from, *g, now);
    if (hub->WantsTick()) hub->Tick(now);
  }
  checkHub(*hub);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::Bounded(size, [&] {
    tell(fuzz::AsText(data, size));
    return 0;
  });
  return 0;
}
