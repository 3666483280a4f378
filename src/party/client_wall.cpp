// The member's side of the screen wall's lines: its requests to the host (a wall raised, changed
// or split, and this screen's size), and its reading of the host's lines: a wall raised, changed
// or split, a wall about to form, and each screen's size, trims and colours (through the wall's
// line readers, wall_lines.h).
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "party/client.h"
#include "party/client_read.h"
#include "party/wall_lines.h"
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

using Cells = std::vector<int32_t>;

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
  send(wallDimLine("cmd_mdim", wallDim{w, h, r, ra, rs, um}));
}

void Client::parseMerge(const Object& m) {
  const bool on = wire::OptBool(&m, "on", false);
  const int32_t seam = std::clamp(wire::OptInt(&m, "seam", kDefaultSeam), 0, 200);
  std::vector<std::string> ids;
  Cells gx;
  Cells gy;
  if (on) {
    std::optional<std::vector<std::string>> panels = wallPanelIds(m);
    if (!panels) return;
    ids = std::move(*panels);
    std::tie(gx, gy) = wallLayoutOf(m, ids.size());
  }
  const bool fill = wire::OptBool(&m, "fill", false);
  const int32_t fillPct = std::clamp(wire::OptInt(&m, "fillp", 100), 0, 100);
  listener_->OnMergeSet(on, ids, gx, gy, seam, TextOf(m, "by", 64), fill, fillPct);
}

void Client::parseWprep(const Object& m) {
  const std::optional<std::vector<std::string>> ids = wallPanelIds(m);
  if (!ids) return;
  const auto [gx, gy] = wallLayoutOf(m, ids->size());
  const int64_t t0 = wire::OptInt64(&m, "t0", 0);
  int64_t ahead = 0;
  if (__builtin_sub_overflow(t0, partyNow(), &ahead) || ahead < 1 || ahead > kPrepAheadMs) return;
  listener_->OnWallPrep(*ids, gx, gy, wallRolesOf(m, ids->size()), t0);
}

void Client::onMergeAsk(const Object& m) {
  const std::string id = TextOf(m, "id", 64);
  if (!id.empty()) listener_->OnMergeAsk(id, NameOf(m, "name", 24));
}

void Client::onMdim(const Object& m) {
  const std::string id = TextOf(m, "id", 64);
  const std::optional<wallDim> d = wallDimOf(m);
  if (!id.empty() && d) listener_->OnMergeDim(id, d->w, d->h, d->r, d->ra, d->rs, d->um);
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
