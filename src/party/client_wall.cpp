// The member's side of the screen wall's lines: its requests to the host (a wall raised, changed
// or split, and this screen's size), and its reading of the host's lines: a wall raised, changed
// or split, a wall about to form, and each screen's size, trims and colours.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/wallcells.h"
#include "party/client.h"
#include "party/client_read.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

using detail::NameOf;
using detail::TextOf;
using wire::Object;

constexpr int32_t kDefaultSeam = 24;
// A wall forms at most this far ahead of the party's time.
constexpr int64_t kPrepAheadMs = 15000;

// 2 to 4 ids, none empty after the guard and none twice.
std::optional<std::vector<std::string>> panelsOf(const Object& m) {
  const wire::List* list = wire::OptArray(&m, "ids");
  if (list == nullptr || list->size() < 2 || list->size() > 4) return std::nullopt;
  std::vector<std::string> ids;
  for (size_t i = 0; i < list->size(); ++i) {
    std::string id = wire::Text(wire::ArrString(*list, static_cast<int64_t>(i), ""), 64);
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) return std::nullopt;
    ids.push_back(std::move(id));
  }
  return ids;
}

using Cells = std::vector<int32_t>;

// The panels' columns and rows; a layout that is not sound (a list unusable, or two panels in
// one cell) becomes one row, so a member never refuses a wall for its layout.
std::pair<Cells, Cells> layoutOf(const Object& m, size_t n) {
  auto gx = engine::ParseCells(wire::OptArray(&m, "gx"), static_cast<int64_t>(n));
  auto gy = engine::ParseCells(wire::OptArray(&m, "gy"), static_cast<int64_t>(n));
  if (engine::Sane(gx, gy)) return {std::move(*gx), std::move(*gy)};
  Cells row(n);
  for (size_t i = 0; i < n; ++i)
    row[i] = static_cast<int32_t>(i);
  return {row, Cells(n, 0)};
}

// One word per panel from "ro" and "rx"; 2 for every panel when ro is unusable.
Cells rolesOf(const Object& m, size_t n) {
  return engine::RoCombine(wire::OptArray(&m, "ro"), wire::OptArray(&m, "rx"),
                           static_cast<int64_t>(n))
      .value_or(Cells(n, 2));
}

}  // namespace

void Client::SendMerge(bool on, const std::vector<std::string>& ids, const std::optional<Cells>& gx,
                       const std::optional<Cells>& gy, int32_t seam, bool fill, int32_t fillPct) {
  auto list = [](const auto& xs) { return wire::List(xs.begin(), xs.end()); };
  Object line{{"type", "cmd_merge"}, {"on", on}, {"ids", list(ids)}, {"seam", seam}};
  if (gx && gy) {
    line["gx"] = list(*gx);
    line["gy"] = list(*gy);
  }
  if (fill) {
    line["fill"] = true;
    line["fillp"] = fillPct;
  }
  send(std::move(line));
}

void Client::SendMdim(int32_t w, int32_t h, int32_t r, int32_t ra, int32_t rs, int32_t um) {
  Object line{{"type", "cmd_mdim"}, {"w", w}, {"h", h}};
  if (r >= 0 && r <= 3) line["r"] = r;
  if ((rs == 0 || rs == 1) && ra >= 0 && ra <= 359) {
    line["ra"] = ra;
    line["rs"] = rs;
  }
  if (um >= 60 && um <= 500) line["um"] = um;
  send(std::move(line));
}

void Client::parseMerge(const Object& m) {
  const bool on = wire::OptBool(&m, "on", false);
  const int32_t seam = std::clamp(wire::OptInt(&m, "seam", kDefaultSeam), 0, 200);
  std::vector<std::string> ids;
  Cells gx;
  Cells gy;
  if (on) {
    std::optional<std::vector<std::string>> panels = panelsOf(m);
    if (!panels) return;
    ids = std::move(*panels);
    std::tie(gx, gy) = layoutOf(m, ids.size());
  }
  const bool fill = wire::OptBool(&m, "fill", false);
  const int32_t fillPct = std::clamp(wire::OptInt(&m, "fillp", 100), 0, 100);
  listener_->OnMergeSet(on, ids, gx, gy, seam, TextOf(m, "by", 64), fill, fillPct);
}

void Client::parseWprep(const Object& m) {
  const std::optional<std::vector<std::string>> ids = panelsOf(m);
  if (!ids) return;
  const auto [gx, gy] = layoutOf(m, ids->size());
  const int64_t t0 = wire::OptInt64(&m, "t0", 0);
  int64_t ahead = 0;
  if (__builtin_sub_overflow(t0, partyNow(), &ahead) || ahead < 1 || ahead > kPrepAheadMs) return;
  listener_->OnWallPrep(*ids, gx, gy, rolesOf(m, ids->size()), t0);
}

void Client::onMergeAsk(const Object& m) {
  const std::string id = TextOf(m, "id", 64);
  if (!id.empty()) listener_->OnMergeAsk(id, NameOf(m, "name", 24));
}

void Client::onMdim(const Object& m) {
  const std::string id = TextOf(m, "id", 64);
  const int32_t w = wire::OptInt(&m, "w", 0);
  const int32_t h = wire::OptInt(&m, "h", 0);
  if (id.empty() || w < 100 || w > 1600 || h < 100 || h > 1600) return;
  int32_t r = wire::OptInt(&m, "r", -1);
  if (r < 0 || r > 3) r = -1;
  int32_t rs = wire::OptInt(&m, "rs", -1);
  int32_t ra = -1;
  if (rs == 0 || rs == 1) {
    ra = wire::OptInt(&m, "ra", -1);
    if (ra < 0 || ra > 359) ra = rs = -1;
  } else {
    rs = -1;
  }
  int32_t um = wire::OptInt(&m, "um", 0);
  if (um < 60 || um > 500) um = 0;
  listener_->OnMergeDim(id, w, h, r, ra, rs, um);
}

void Client::onWcal(const Object& m) {
  // Trim and Scale take a NaN reading to their defaults as well.
  listener_->OnWallCal(TextOf(m, "id", 64), wire::Trim(wire::OptFloat(&m, "vo", 0)),
                       wire::Trim(wire::OptFloat(&m, "ho", 0)),
                       wire::Scale(wire::OptFloat(&m, "sc", 100)));
}

void Client::onWvis(const Object& m) {
  const std::string by = NameOf(m, "by", 64);
  if (wire::OptInt(&m, "st", 0) == 1) {
    int32_t w = wire::OptInt(&m, "w", -1);
    if (w < -1 || w > 1) w = -1;
    listener_->OnWallState(w, by);
  } else {
    listener_->OnWallVisuals(wire::OptBool(&m, "on", false), by);
  }
}

void Client::onGuides(const Object& m) {
  listener_->OnWallGuides(wire::OptBool(&m, "on", false));
}

void Client::onFullscreen(const Object& m) {
  listener_->OnFullscreenAsked(wire::OptBool(&m, "on", true));
}

}  // namespace palimbrosa::party
