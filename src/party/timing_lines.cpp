// The typed readers of the timing lines: tunes, a member's tune, listening windows, round
// corrections, drift, position reports and envelopes.
#include "party/timing_lines.h"

#include <algorithm>
#include <cmath>

#include "jrt/numbers.h"
#include "jrt/text.h"
#include "livesync/envelope.h"
#include "party/caladj.h"
#include "party/client.h"
#include "party/liveround.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

constexpr size_t kMaxTuneEntries = 25;
constexpr int kMaxReportUnits = 600;
constexpr size_t kMaxAdjEntries = 12;
// One envelope value spans 220 samples at 44.1 kHz.
constexpr double kEnvelopeStepMs = 220.0 / 44.1;
// How far the recording's start may lie from the window's.
constexpr int64_t kAlignEarlyMs = -5;
constexpr int64_t kAlignLateMs = 500;
constexpr int64_t kMaxAdjMs = 800;

}  // namespace

// Rounds to the nearest 5 ms, then limits to 20 ms either way. Division cuts towards zero, so the
// 2 added takes the sign of ms: 7 gives 9 / 5 * 5 = 5, 8 gives 10, -8 gives -10, and 23 gives 25,
// cut to 20. The first clamp keeps that addition from overflowing on extreme input.
int64_t RoundFine(int64_t ms) {
  ms = std::clamp<int64_t>(ms, -1000, 1000);
  const int64_t stepped = (ms + (ms >= 0 ? 2 : -2)) / 5 * 5;
  return std::clamp<int64_t>(stepped, -20, 20);
}

// Returns no value for a missing key, a value that is not a number or one beyond the tune range,
// so that a proposal of 0 stays distinct from no proposal.
std::optional<int64_t> ProposalOf(const wire::Object& o, std::string_view key) {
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
      // Infinity and NaN have no meaning in milliseconds, so they are refused before the
      // conversion to an integer can turn them into one.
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

// An oversized map is refused whole, while a bad entry in an accepted map is dropped alone. The
// result may therefore be empty or hold fewer devices than were sent.
MsById SanitizeAdj(const wire::Object* adj) {
  MsById out;
  // More devices than a round has slots is no result of a round.
  if (!adj || adj->empty() || adj->size() > kMaxAdjEntries) return out;
  for (const auto& [key, value] : *adj) {
    std::string id = wire::Text(key, 64);
    if (id.empty()) continue;
    // A value that cannot be read becomes 0 and passes the range check, so the device stays in the
    // result with no correction.
    const int64_t ms = wire::toInt64(value).value_or(0);
    if (ms < -kMaxAdjMs || ms > kMaxAdjMs) continue;
    out[std::move(id)] = ms;
  }
  return out;
}

// No value means the line has no "t" list; an empty list gives an empty TunesLine instead.
std::optional<TunesLine> ReadTunes(const wire::Object& m) {
  const wire::List* entries = wire::OptArray(&m, "t");
  if (entries == nullptr) return std::nullopt;
  TunesLine line;
  // The limit counts places in the list, not accepted entries: a skipped entry still uses up one
  // of the 25.
  const size_t n = std::min(entries->size(), kMaxTuneEntries);
  for (size_t i = 0; i < n; ++i) {
    const wire::Object* e = (*entries)[i].ifObject();
    if (e == nullptr) continue;
    std::string id = wire::Text(wire::OptString(e, "id", ""), 64);
    if (id.empty()) continue;
    const int64_t nu = wire::OptInt64(e, "nu", 0);
    // A tune out of range drops the whole entry, its fine step and proposal included.
    if (nu < -kMaxTuneMs || nu > kMaxTuneMs) continue;
    line.tunes[id] = {nu, wire::OptBool(e, "lk", false) ? 1 : 0};
    // Zero is not stored, so an id missing from fines means no fine step. A sent 2 also ends here,
    // since it rounds to 0.
    if (const int64_t fine = RoundFine(wire::OptInt64(e, "fn", 0)); fine != 0)
      line.fines[id] = fine;
    if (const std::optional<int64_t> p = ProposalOf(*e, "pp")) line.proposals[id] = *p;
  }
  return line;
}

// A missing "nu" reads as 0 and is accepted; only a tune out of range makes the whole line
// invalid.
std::optional<TuneLine> ReadTune(const wire::Object& m) {
  TuneLine line;
  line.nu = wire::OptInt64(&m, "nu", 0);
  if (line.nu < -kMaxTuneMs || line.nu > kMaxTuneMs) return std::nullopt;
  line.answer = wire::OptInt(&m, "ca", 0) == 1;
  line.pathMoved = wire::OptInt(&m, "pm", 0) == 1;
  line.locked = wire::OptBool(&m, "lk", false);
  line.earphones = wire::OptInt(&m, "ea", 0) == 1;
  line.fine = RoundFine(wire::OptInt64(&m, "fn", 0));
  return line;
}

wire::Object TunesEntryOf(const std::string& id, int64_t tune, bool locked, int64_t fine,
                          std::optional<int64_t> proposal, bool earphones) {
  wire::Object e{{"id", id}, {"nu", tune}, {"lk", locked}};
  // Optional fields are written only when they say something; ReadTunes takes a missing "fn" as 0
  // and a missing "pp" as no proposal.
  if (fine != 0) e.emplace("fn", fine);
  if (proposal) e.emplace("pp", *proposal);
  if (earphones) e.emplace("ea", 1);
  return e;
}

wire::Object TuneLineOf(const TuneLine& tune, std::optional<int64_t> proposal) {
  wire::Object line{{"type", "tune"}, {"nu", tune.nu}, {"lk", tune.locked}};
  if (tune.fine != 0) line["fn"] = tune.fine;
  if (tune.answer) line["ca"] = 1;
  if (tune.pathMoved) line["pm"] = 1;
  if (tune.earphones) line["ea"] = 1;
  // A proposal out of range is left out rather than clamped, so the line never carries a value
  // nobody proposed. ProposalOf would refuse it on reading too.
  if (proposal && *proposal >= -kMaxTuneMs && *proposal <= kMaxTuneMs) line["pp"] = *proposal;
  return line;
}

// A missing length becomes 10 s, and a given one is held between 200 ms and 20 s.
ListenLine ReadListen(const wire::Object& m) {
  return ListenLine{wire::OptInt64(&m, "t0", 0),
                    std::clamp(wire::OptInt(&m, "ms", 10000), 200, 20000),
                    wire::OptString(&m, "ref", ""), wire::OptBool(&m, "quiet", false)};
}

// Takes ids and numbers as they come, with unreadable numbers as 0. The limits on count, id length
// and size are applied in SanitizeAdj.
std::optional<MsById> ReadAdj(const wire::Object& m) {
  const wire::Object* adj = wire::OptObject(&m, "adj");
  if (adj == nullptr) return std::nullopt;
  MsById byId;
  for (const auto& [id, v] : *adj)
    byId[id] = wire::toInt64(v).value_or(0);
  return byId;
}

std::optional<CalAdjLine> ReadCalAdj(const wire::Object& m) {
  std::optional<MsById> adj = ReadAdj(m);
  if (!adj) return std::nullopt;
  return CalAdjLine{std::move(*adj),
                    jrt::Truncate(wire::OptString(&m, "report", ""), kMaxReportUnits)};
}

PosLine ReadPos(const wire::Object& m) {
  PosLine line;
  // The id is set only when the key is there, so a report without an id differs from one with an
  // empty id. PosLineOf keeps that difference when writing.
  if (wire::Has(&m, "id")) line.id = wire::OptString(&m, "id", "");
  line.t0 = wire::OptInt64(&m, "t0", 0);
  line.seq = wire::OptInt64(&m, "seq", -1);
  line.spread = wire::OptInt64(&m, "spread", 0);
  return line;
}

wire::Object PosLineOf(const PosLine& pos) {
  wire::Object line{{"type", "pos"}, {"t0", pos.t0}, {"seq", pos.seq}, {"spread", pos.spread}};
  if (pos.id) line.emplace("id", *pos.id);
  return line;
}

// c0Present records whether "c0" was sent, because 0 is also its default and EnvelopeValues shifts
// the envelope only when it was given.
EnvLine ReadEnv(const wire::Object& m) {
  return EnvLine{wire::OptInt64(&m, "t0", 0), wire::OptString(&m, "data", ""),
                 wire::OptInt64(&m, "c0", 0), wire::Has(&m, "c0")};
}

std::optional<std::vector<float>> EnvelopeValues(const EnvLine& line) {
  // The text length is checked before decoding, so an oversized line costs no decoding work.
  if (line.data.size() > kMaxEnvelopeText) return std::nullopt;
  const std::vector<uint8_t> bytes = livesync::Decode(line.data);
  if (bytes.empty() || bytes.size() > kMaxEnvelopeValues) return std::nullopt;
  std::vector<float> values(bytes.size());
  // Maps each byte 0..255 to 0..1.
  std::transform(bytes.begin(), bytes.end(), values.begin(),
                 [](uint8_t b) { return static_cast<float>(b) / 255.0f; });
  if (!line.c0Present) return values;
  return AlignEnvelope(std::move(values), line.t0, line.c0);
}

// Shifts the values so that they count from the window's start t0 instead of the recording's start
// c0. A late start is padded in front, an early one loses its first values. With c0 100 ms after
// t0, 100 / 4.989 rounds to 20 steps, so 20 values are added.
std::optional<std::vector<float>> AlignEnvelope(std::vector<float> values, int64_t t0, int64_t c0) {
  int64_t d = 0;
  // The checked subtraction comes first: c0 and t0 are read from the line, and a difference that
  // overflows is refused like one out of range.
  if (__builtin_sub_overflow(c0, t0, &d) || d < kAlignEarlyMs || d > kAlignLateMs)
    return std::nullopt;
  const int64_t k = std::llround(static_cast<double>(d) / kEnvelopeStepMs);
  if (k == 0) return values;
  if (k > 0) {
    if (values.empty()) return values;
    const float first = values.front();
    // Repeats the first value rather than adding zeros, so the padding brings no false jump at the
    // point where the recording begins.
    values.insert(values.begin(), static_cast<size_t>(k), first);
    // The padding may push the end past the size limit; the latest values are cut, which leaves
    // the alignment at the front intact.
    if (values.size() > kMaxEnvelopeValues) values.resize(kMaxEnvelopeValues);
    return values;
  }
  // At the early limit, -5 ms, k is -1. An envelope with no more than that one value would have
  // nothing left, so it is refused.
  if (static_cast<size_t>(-k) >= values.size()) return std::nullopt;
  values.erase(values.begin(), values.begin() + (-k));
  return values;
}

}  // namespace palimbrosa::party
