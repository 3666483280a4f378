/*
 * Converts single effect events and the kept effect state to JSON objects and back. A single event
 * is refused when its name, a needed length or its transition data is unusable, while other
 * numbers out of range fall back to a bound, to 0 or to the present instant. Writers leave out a
 * length or tempo of 0, because a missing key reads as 0 again.
 */
#include "wire/djfx.h"

#include <algorithm>
#include <cmath>

#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::wire {
namespace {

constexpr int64_t kFxPastMs = 2000;
constexpr int64_t kFxAheadMs = 10000;
constexpr int64_t kFxMaxRampMs = 10000;
constexpr double kFxMinBpm = 40;
constexpr double kFxMaxBpm = 250;
constexpr double kFxMinDiv = 1.0 / 16;
constexpr double kFxMaxDiv = 4;
constexpr int kFxByUnits = 64;

// Every number of an event goes through its reader as the phones write it: an unreadable one
// counts as 0 and then meets the bounds.
double fxNumber(const Object& m, std::string_view key) {
  const double v = OptFloat(&m, key, 0);
  // A NaN would pass through std::clamp unchanged, so it has to become 0 before fxAmount sees it.
  return std::isfinite(v) ? v : 0;
}

// Out of range means not given, not the nearest bound: 300 becomes 0, not 250.
double fxBpm(double bpm) {
  return bpm >= kFxMinBpm && bpm <= kFxMaxBpm ? bpm : 0;
}
double fxDiv(double div) {
  return div >= kFxMinDiv && div <= kFxMaxDiv ? div : 0;
}
double fxAmount(double v) {
  return std::clamp(v, 0.0, 1.0);
}

// Written to a fixed number of decimals, halves away from zero.
double fxThousandths(double x) {
  // The shortest length, 0.0625, goes out as 0.063, which is still within the bounds when read
  // back.
  return std::round(x * 1000) / 1000;
}
double fxTenths(double x) {
  return std::round(x * 10) / 10;
}

bool fxRollDiv(double div) {
  // Exact comparison works because these lengths are powers of two, which both a double and the
  // three written decimals hold exactly.
  return div == 0.25 || div == 0.5 || div == 1 || div == 2 || div == 4;
}
bool fxBarsDiv(double div) {
  return div == 4 || div == 8 || div == 16;
}

}  // namespace

int DjFxIndex(std::string_view name) {
  for (size_t i = 0; i < kDjFxNames.size(); i++)
    if (kDjFxNames[i] == name) return static_cast<int>(i);
  return -1;
}

bool DjFxMoment(std::string_view name) {
  return name == "brake" || name == "roll" || name == "spin" || name == "riser" || name == "xfade";
}

bool DjFxStyle(std::string_view style) {
  return std::find(kDjFxStyles.begin(), kDjFxStyles.end(), style) != kDjFxStyles.end();
}

std::optional<DjFx> DjFxFromJSON(const Object& m, int64_t nowMs) {
  DjFx fx;
  fx.Fx = OptString(&m, "fx", "");
  if (DjFxIndex(fx.Fx) < 0) return std::nullopt;
  fx.V = fxAmount(fxNumber(m, "v"));
  fx.On = OptBool(&m, "on", false);
  fx.At = OptInt64(&m, "at", 0);
  // An instant outside the window is replaced, not refused: with nowMs at 50000, 47999 becomes
  // 50000 while 48000 and 60000 stay.
  if (fx.At < nowMs - kFxPastMs || fx.At > nowMs + kFxAheadMs) fx.At = nowMs;
  fx.Ramp = std::clamp<int64_t>(OptInt64(&m, "ramp", 0), 0, kFxMaxRampMs);
  fx.Bpm = fxBpm(fxNumber(m, "bpm"));
  fx.Div = fxDiv(fxNumber(m, "div"));
  if (fx.Fx == "roll" && !fxRollDiv(fx.Div)) {
    // Going off needs no length, so that event passes with 0; only coming on is refused.
    if (fx.On) return std::nullopt;
    fx.Div = 0;
  }
  // A riser's and a transition's lengths are whole bars, beyond the beat-length bounds.
  if (fx.Fx == "riser" || fx.Fx == "xfade") {
    // Read again from the message, since fxDiv above has already turned 8 and 16 into 0.
    fx.Div = fxNumber(m, "div");
    if (!fxBarsDiv(fx.Div)) {
      if (fx.On) return std::nullopt;
      fx.Div = 0;
    }
  }
  if (fx.Fx == "xfade") {
    fx.Obpm = fxBpm(fxNumber(m, "obpm"));
    fx.From = OptString(&m, "from", "");
    fx.Style = OptString(&m, "style", "");
    // Only a transition that comes on, of a known style, from a music file, is one.
    if (!fx.On || !DjFxStyle(fx.Style) || !OkFileId(fx.From)) return std::nullopt;
  }
  fx.By = Text(OptString(&m, "by", ""), kFxByUnits);
  fx.Seq = OptInt64(&m, "seq", 0);
  return fx;
}

Object DjFx::ToJSON(std::string_view type) const {
  Object o{{"type", type}, {"fx", Fx}, {"v", fxThousandths(V)},
           {"on", On},     {"at", At}, {"ramp", Ramp}};
  if (Bpm > 0) o["bpm"] = fxTenths(Bpm);
  if (Div > 0) o["div"] = fxThousandths(Div);
  if (Fx == "xfade") {
    if (Obpm > 0) o["obpm"] = fxTenths(Obpm);
    o["from"] = From;
    o["style"] = Style;
  }
  // Only the host stamps who and which state.
  if (type == "djfx") {
    o["by"] = By;
    o["seq"] = Seq;
  }
  return o;
}

Object DjFxAllJSON(int64_t seq, const DjFxMap& fx) {
  Object kept;
  for (const auto& [name, val] : fx) {
    if (DjFxIndex(name) < 0 || DjFxMoment(name)) continue;
    Object e{{"v", fxThousandths(val.V)}, {"on", val.On}};
    // A stored length or tempo outside the bounds is left out, so the reader takes it as not
    // given.
    if (fxDiv(val.Div) > 0) e["div"] = fxThousandths(val.Div);
    if (fxBpm(val.Bpm) > 0) e["bpm"] = fxTenths(val.Bpm);
    kept.emplace(name, std::move(e));
  }
  return Object{{"type", "djfx_all"}, {"seq", seq}, {"fx", std::move(kept)}};
}

std::pair<int64_t, DjFxMap> DjFxAllFromJSON(const Object& m) {
  const int64_t seq = OptInt64(&m, "seq", 0);
  DjFxMap out;
  const Object* fx = OptObject(&m, "fx");
  if (fx == nullptr) return {seq, out};
  // Walking the known names instead of the received keys ignores unknown entries and bounds the
  // size of the map.
  for (std::string_view name : kDjFxNames) {
    if (DjFxMoment(name)) continue;
    const Object* e = OptObject(fx, name);
    if (e == nullptr) continue;
    out.emplace(std::string(name), DjFxVal{fxAmount(fxNumber(*e, "v")), OptBool(e, "on", false),
                                           fxDiv(fxNumber(*e, "div")), fxBpm(fxNumber(*e, "bpm"))});
  }
  return {seq, out};
}

}  // namespace palimbrosa::wire
