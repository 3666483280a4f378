// The member's reading of the host's timing and tuning lines: tunes, beeps, listening windows,
// calibration rounds, drift and de-sync reports.
#include <algorithm>
#include <limits>
#include <optional>

#include "jrt/text.h"
#include "party/client.h"
#include "party/timing_lines.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace {

using wire::Object;

// A listening window may be announced at most this far ahead of the party's time.
constexpr int64_t kListenAheadMs = 60000;
constexpr int64_t kMaxSpanMs = 20000;
constexpr int kMaxDesyncUnits = 65536;

}  // namespace

void Client::onTunes(const Object& m) {
  // The whole line is read before the first call, so one that ReadTunes turns down changes none of
  // the three tables.
  const std::optional<TunesLine> line = ReadTunes(m);
  if (!line) return;
  listener_->OnTunes(line->tunes);
  if (auto* l = dynamic_cast<TuneFinesListener*>(listener_)) l->OnTuneFines(line->fines);
  if (auto* l = dynamic_cast<TuneProposalsListener*>(listener_))
    l->OnTuneProposals(line->proposals);
}

void Client::onSetTune(const Object& m) {
  const int64_t nu = wire::OptInt64(&m, "nu", 0);
  // An out-of-range tune drops the line instead of being clamped; a missing "nu" reads as 0 and
  // passes.
  if (nu < -kMaxTuneMs || nu > kMaxTuneMs) return;
  listener_->OnSetOwnTune(nu, wire::OptBool(&m, "lk", false));
}

void Client::onSynced(const Object& m) {
  int64_t span = std::numeric_limits<int64_t>::min();
  // The clamp also keeps a sent span apart from the no-span mark: 50000 arrives as 20000, never as
  // the smallest 64-bit value.
  if (wire::Has(&m, "span"))
    span = std::clamp(wire::OptInt64(&m, "span", 0), -kMaxSpanMs, kMaxSpanMs);
  listener_->OnSyncState(wire::OptInt(&m, "s", 0), span);
}

void Client::onBeep(const Object& m) {
  listener_->OnBeep(wire::OptBool(&m, "on", false), wire::OptInt64(&m, "t0", 0));
}

void Client::onListen(const Object& m) {
  const ListenLine line = ReadListen(m);
  // A window that already began is still worth its remaining part.
  int64_t ahead = 0;
  // The subtraction is checked because t0 is the host's number and signed overflow is undefined. A
  // start 60000 ms ahead passes, 60001 is dropped, and a negative difference passes.
  if (line.t0 < 1 || __builtin_sub_overflow(line.t0, partyNow(), &ahead) || ahead > kListenAheadMs)
    return;
  listener_->OnListenWindow(line.t0, line.ms, line.ref, line.quiet);
}

void Client::onCalStart(const Object& m) {
  const int64_t t0 = wire::OptInt64(&m, "t0", 0);
  const int64_t slotMs = std::clamp<int64_t>(wire::OptInt64(&m, "slotMs", 1500), 200, 10000);
  std::vector<std::string> slots;
  if (const wire::List* list = wire::OptArray(&m, "slots")) {
    // An entry that is not text becomes an empty slot rather than being skipped, so later slots
    // keep their positions: "a", 5, "b" gives "a", "", "b".
    for (const wire::Value& v : *list)
      slots.push_back(v.kind() == wire::Value::Kind::Text ? v.text() : std::string());
  }
  // A missing list leaves slots empty and fails here too; empty slots count towards the 2 to 12.
  if (t0 <= 0 || slots.size() < 2 || slots.size() > 12) return;
  listener_->OnCalStart(t0, slotMs, wire::OptString(&m, "measurerId", ""), slots);
}

void Client::onCalAdj(const Object& m) {
  const std::optional<CalAdjLine> line = ReadCalAdj(m);
  if (!line) return;
  listener_->OnCalAdj(line->adj);
  if (!line->report.empty()) listener_->OnLiveReport(line->report);
}

void Client::onDrift(const Object& m) {
  // Only a failed read is silent: an empty map still reaches the listener.
  if (const std::optional<MsById> adj = ReadAdj(m)) listener_->OnDriftAdj(*adj);
}

void Client::onDesync(const Object& m) {
  const wire::List* v = wire::OptArray(&m, "v");
  if (v == nullptr) return;
  // Only "v" is encoded again, without the line's other fields; a text cut at the limit may end in
  // the middle of a value.
  listener_->OnDesync(jrt::Truncate(wire::Encode(Object{{"v", *v}}), kMaxDesyncUnits));
}

}  // namespace palimbrosa::party
