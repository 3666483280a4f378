// The member's reading of the host's timing and tuning lines: tunes, beeps, listening windows,
// calibration rounds, drift and de-sync reports.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "jrt/numbers.h"
#include "jrt/text.h"
#include "party/client.h"
#include "party/client_read.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace {

using detail::TextOf;
using wire::Object;

constexpr size_t kMaxTuneEntries = 25;
// A listening window may be announced at most this far ahead of the party's time.
constexpr int64_t kListenAheadMs = 60000;
constexpr int64_t kMaxSpanMs = 20000;
constexpr int kMaxReportUnits = 600;
constexpr int kMaxDesyncUnits = 65536;

// Member id to milliseconds from the object under "adj"; nullopt when there is none.
std::optional<MsById> adjOf(const Object& m) {
  const Object* adj = wire::OptObject(&m, "adj");
  if (adj == nullptr) return std::nullopt;
  MsById byId;
  for (const auto& [id, v] : *adj)
    byId[id] = wire::toInt64(v).value_or(0);
  return byId;
}

}  // namespace

std::optional<int64_t> ProposalOf(const Object& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  const wire::Value& v = it->second;
  int64_t ms = 0;
  switch (v.kind()) {
    case wire::Value::Kind::Int:
      ms = v.asInt();
      break;
    case wire::Value::Kind::Uint:
      return std::nullopt;  // beyond the signed range, so beyond any tune
    case wire::Value::Kind::Double:
    case wire::Value::Kind::Float: {
      const double d = v.kind() == wire::Value::Kind::Double ? v.asDouble() : v.asFloat();
      if (!std::isfinite(d)) return std::nullopt;
      ms = jrt::D2L(d);
      break;
    }
    default:
      return std::nullopt;
  }
  if (ms < -kMaxTuneMs || ms > kMaxTuneMs) return std::nullopt;
  return ms;
}

void Client::onTunes(const Object& m) {
  const wire::List* entries = wire::OptArray(&m, "t");
  if (entries == nullptr) return;
  TunesById tunes;
  MsById fines;
  MsById proposals;
  const size_t n = std::min(entries->size(), kMaxTuneEntries);
  for (size_t i = 0; i < n; ++i) {
    const Object* e = (*entries)[i].ifObject();
    if (e == nullptr) continue;
    std::string id = TextOf(*e, "id", 64);
    if (id.empty()) continue;
    const int64_t nu = wire::OptInt64(e, "nu", 0);
    if (nu < -kMaxTuneMs || nu > kMaxTuneMs) continue;
    tunes[id] = {nu, wire::OptBool(e, "lk", false) ? 1 : 0};
    if (const int64_t fine = RoundFine(wire::OptInt64(e, "fn", 0)); fine != 0) fines[id] = fine;
    if (const std::optional<int64_t> p = ProposalOf(*e, "pp")) proposals[id] = *p;
  }
  listener_->OnTunes(tunes);
  if (auto* l = dynamic_cast<TuneFinesListener*>(listener_)) l->OnTuneFines(fines);
  if (auto* l = dynamic_cast<TuneProposalsListener*>(listener_)) l->OnTuneProposals(proposals);
}

void Client::onSetTune(const Object& m) {
  const int64_t nu = wire::OptInt64(&m, "nu", 0);
  if (nu < -kMaxTuneMs || nu > kMaxTuneMs) return;
  listener_->OnSetOwnTune(nu, wire::OptBool(&m, "lk", false));
}

void Client::onSynced(const Object& m) {
  int64_t span = std::numeric_limits<int64_t>::min();
  if (wire::Has(&m, "span"))
    span = std::clamp(wire::OptInt64(&m, "span", 0), -kMaxSpanMs, kMaxSpanMs);
  listener_->OnSyncState(wire::OptInt(&m, "s", 0), span);
}

void Client::onBeep(const Object& m) {
  listener_->OnBeep(wire::OptBool(&m, "on", false), wire::OptInt64(&m, "t0", 0));
}

void Client::onListen(const Object& m) {
  const int64_t t0 = wire::OptInt64(&m, "t0", 0);
  const int32_t ms = std::clamp(wire::OptInt(&m, "ms", 10000), 200, 20000);
  // A window that already began is still worth its remaining part.
  int64_t ahead = 0;
  if (t0 < 1 || __builtin_sub_overflow(t0, partyNow(), &ahead) || ahead > kListenAheadMs) return;
  listener_->OnListenWindow(t0, ms, wire::OptString(&m, "ref", ""),
                            wire::OptBool(&m, "quiet", false));
}

void Client::onCalStart(const Object& m) {
  const int64_t t0 = wire::OptInt64(&m, "t0", 0);
  const int64_t slotMs = std::clamp<int64_t>(wire::OptInt64(&m, "slotMs", 1500), 200, 10000);
  std::vector<std::string> slots;
  if (const wire::List* list = wire::OptArray(&m, "slots")) {
    for (const wire::Value& v : *list)
      slots.push_back(v.kind() == wire::Value::Kind::Text ? v.text() : std::string());
  }
  if (t0 <= 0 || slots.size() < 2 || slots.size() > 12) return;
  listener_->OnCalStart(t0, slotMs, wire::OptString(&m, "measurerId", ""), slots);
}

void Client::onCalAdj(const Object& m) {
  const std::optional<MsById> adj = adjOf(m);
  if (!adj) return;
  const std::string report = jrt::Truncate(wire::OptString(&m, "report", ""), kMaxReportUnits);
  listener_->OnCalAdj(*adj);
  if (!report.empty()) listener_->OnLiveReport(report);
}

void Client::onDrift(const Object& m) {
  if (const std::optional<MsById> adj = adjOf(m)) listener_->OnDriftAdj(*adj);
}

void Client::onDesync(const Object& m) {
  const wire::List* v = wire::OptArray(&m, "v");
  if (v == nullptr) return;
  listener_->OnDesync(jrt::Truncate(wire::Encode(Object{{"v", *v}}), kMaxDesyncUnits));
}

}  // namespace palimbrosa::party
