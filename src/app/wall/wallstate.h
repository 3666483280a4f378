// This PC's screen-wall record: what the host last said of the wall, every panel's announced
// size, this PC's own stage and screen, and the render's bookkeeping. Plain data under the App's
// mu; the Wall facet alone writes it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palimbrosa::app {

// The most screens one wall joins.
constexpr int kWallMaxPanels = 4;

// The size this PC would announce for its stage, and whether it fits the wire.
struct wireSize {
  int w = 0;
  int h = 0;
  int um = 0;
  bool ok = false;
  double scale = 1;
};

struct wallState {
  bool on = false;
  std::vector<std::string> ids;  // panels in order
  std::vector<int> gx, gy;       // canonical cells
  int seam = 0;
  bool fill = false;
  int fillPct = 0;
  std::string initiator;
  // Made with the defaults below on the first touch: see defaults().
  std::optional<std::map<std::string, std::pair<int, int>>> dims;
  std::map<std::string, int> um;  // µm per announced px, only where known
  int vpW = 0, vpH = 0;
  double dpr = 0;
  int scrW = 0, scrH = 0;
  double screenIn = 0;
  int annW = 0, annH = 0, annUm = 0;  // annW 0: nothing announced since the last reset
  double scale = 0;
  int64_t holdUntil = 0;  // non-zero while the forming hold stands
  int holdGen = 0;
  bool forcePending = false;
  int64_t lastArrangeAt = 0;
  bool annFailNoted = false;
  std::string soundKey;
  int soundIdx = 0;
  // The sound panel is chosen no earlier than this (local ms), when every panel has had the
  // same time to settle and announce; until then every panel sounds agreedSound().
  int64_t soundFrom = 0;
  int soundGen = 0;
  bool soundProvisional = false;
  std::string noteKey;
  int lastIdx = 0;
  std::array<int, 6> view{};  // panels, dx, dy, picture width, seam, sound here
  std::string lastView;
  bool mmTrue = false, mmNoted = false;
  double cover = 0, coverX = 0;
  bool guides = false;
  std::array<double, 3> cal{};  // vertical and horizontal offset (css px), size (%)
  bool visSaid = false, visOn = false;
  std::string visBy;
  // When a wall's rise last stirred the party's sync (relock, quiet rounds, a listening round),
  // local ms; kept across walls. stirred: whether the last rise or fall did.
  std::optional<int64_t> stirredAt;
  bool stirred = false;
  // The party changed hands: the panels whose lines are still to come back to the new host, and
  // until when (local ms; 0: no take-over awaited).
  std::vector<std::string> awaited;
  int64_t awaitUntil = 0;

  // The lazy defaults, once: every wall operation calls it before it reads the record.
  void defaults();
  // Back to "no wall", keeping the seam, the stage, the screen and the last view.
  void clear();
  // The id's panel index; -1 with no wall, an empty id or an id that is no panel.
  int indexOf(const std::string& id) const;
  // -1 when nobody has said, else 1 for the colours on and 0 for off.
  int visWord() const;
  // The panel that sounds until the sound panel is chosen: the one these cells give with alike
  // screens in them. Every panel works it out from the same merge line, at once.
  int agreedSound() const;
  // µm per css px: from the diagonal the person gave, else 170.
  double baseUm() const;
  // The stage brought within the wire's 100..1600 px by one factor, with its density.
  wireSize wireDims() const;
};

}  // namespace palimbrosa::app
