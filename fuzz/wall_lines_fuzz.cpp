// The screen wall's lines on both sides: the host's reading of a member's "cmd_merge" or
// "cmd_wprep" (the seam and fill, the panels and their cells) and the member's reading of the
// host's "merge" or "wprep" (the panels, the cells, the roles), and a screen's size in
// "cmd_mdim" and "mdim". Every layout read is one a wall can stand on; a request the host takes
// reads as the same wall on the member's side; a size read is the size the program writes for
// it reads again.
#include <algorithm>

#include "engine/wallcells.h"
#include "lines.h"
#include "party/wall_lines.h"

using namespace palimbrosa;

namespace {

void checkPanels(const wire::Object& line) {
  const std::optional<std::vector<std::string>> ids = party::wallPanelIds(line);
  party::wallAsk ask = party::wallAskOf(line);
  FUZZ_CHECK(ask.seam >= 0 && ask.seam <= 200 && ask.fillPct >= 0 && ask.fillPct <= 100);
  const bool taken = party::wallPanelsOf(line, ask);
  FUZZ_CHECK(!taken || ids);
  if (!ids) return;
  FUZZ_CHECK(ids->size() >= 2 && ids->size() <= 4);
  for (size_t i = 0; i < ids->size(); ++i)
    FUZZ_CHECK(!(*ids)[i].empty() && std::count(ids->begin(), ids->end(), (*ids)[i]) == 1);

  const auto [gx, gy] = party::wallLayoutOf(line, ids->size());
  FUZZ_CHECK(gx.size() == ids->size() && engine::Sane(gx, gy));
  const std::vector<int> roles = party::wallRolesOf(line, ids->size());
  FUZZ_CHECK(roles.size() == ids->size());
  for (const int r : roles)
    FUZZ_CHECK(r >= 0 && r <= 3);
  if (!taken) return;
  FUZZ_CHECK(ask.ids == *ids && ask.gx == gx && ask.gy == gy);
}

void checkDim(const wire::Object& line) {
  const std::optional<party::wallDim> d = party::wallDimOf(line);
  if (!d) return;
  FUZZ_CHECK(d->w >= 100 && d->w <= 1600 && d->h >= 100 && d->h <= 1600);
  FUZZ_CHECK(d->r >= -1 && d->r <= 3 && (d->rs == -1) == (d->ra == -1));
  FUZZ_CHECK(d->um == 0 || (d->um >= 60 && d->um <= 500));
  for (const char* type : {"cmd_mdim", "mdim"})
    FUZZ_CHECK(party::wallDimOf(fuzz::Reread(party::wallDimLine(type, *d))) == d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<wire::Object> line = fuzz::Received(data, size);
  if (!line) return 0;
  fuzz::Bounded(size, [&] {
    checkPanels(*line);
    checkDim(*line);
    return 0;
  });
  return 0;
}
