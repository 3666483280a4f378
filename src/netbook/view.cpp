/*
 * Builds the "nets" map from the host's book, reads a received one into a View, writes a View out
 * again for the page, and answers what the room hears. BuildRow and View::ToJSON leave out hd, kp,
 * rt, ra and qn when they hold the value ReadRow assumes for a missing key, so these three must
 * change together. A view's rows live in Devs in the order received, and byId finds them by index.
 */
#include "netbook/view.h"

#include <algorithm>

#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::netbook {
namespace {

constexpr int kIdMaxUnits = 64;
constexpr int kDsMax = 36'000;
constexpr int kBitsMax = 65'535;
constexpr int kActiveMax = 1000;
constexpr int kLateStartsMax = 100;

int Deciseconds(int64_t ms) {
  // The cap is applied in 64 bits, before the cast, so a long stall cannot overflow int. 3,650 ms
  // gives 36, and an hour or more gives 36,000, the largest figure ReadRow accepts; a larger one
  // would read back as 0.
  return static_cast<int>(std::min<int64_t>(ms / 100, kDsMax));
}

// A text key through the guard; empty when it cannot be read.
std::string TextOf(const wire::Object* m, std::string_view key) {
  return wire::Text(wire::OptString(m, key, ""), kIdMaxUnits);
}

// A yes/no key the row defaults to yes when it is missing or not a number.
bool YesUnlessSaid(const wire::Object* m, std::string_view key, bool (*said)(int32_t)) {
  const auto it = m->find(key);
  if (it == m->end()) return true;
  const std::optional<int32_t> n = wire::toInt(it->second);
  // Only a real number can say no. What counts as yes is the caller's choice: exactly 1 for pl and
  // ar, anything but 0 for hd.
  return !n || said(*n);
}

wire::Object BuildRow(const Health& book, const Dev& d, int64_t now) {
  wire::Object row{
      {"id", d.Id},
      {"g", book.Grade(d, now)},
      {"w", book.Reasons(d, now)},
      {"lt", d.LateStarts()},
      {"sd", Deciseconds(d.StallMsIn(now))},
      {"qd", Deciseconds(d.QuietMsIn(now))},
  };
  if (!book.Heard(d, now)) row.emplace("hd", 0);
  if (d.Kept) row.emplace("kp", 1);
  if (d.Resting) {
    row.emplace("rt", 1);
    if (d.RestedAuto) row.emplace("ra", 1);
  }
  // Without a last report the row carries neither tr nor pl, and ReadRow takes the missing pl to
  // mean that no report has come.
  if (d.Last) {
    const Report& r = *d.Last;
    row.emplace("tr", r.Transport);
    detail::PutFigures(row, r.Rssi, r.LinkMbps, r.FreqMhz, r.RxKbps, r.Metered, r.Sharing,
                       r.OwnData, r.DriftMs);
    if (r.QuietNow) row.emplace("qn", 1);
    row.emplace("pl", r.Playing ? 1 : 0);
  }
  return row;
}

ViewDev ReadRow(const wire::Object* m, std::string id) {
  ViewDev v;
  v.Id = std::move(id);
  v.Grade = bounded(m, "g", G_UNKNOWN, G_POOR, G_UNKNOWN);
  v.Why = bounded(m, "w", 0, kBitsMax, 0);
  v.LateStarts = bounded(m, "lt", 0, kLateStartsMax, 0);
  v.StallDs = bounded(m, "sd", 0, kDsMax, 0);
  v.QuietDs = bounded(m, "qd", 0, kDsMax, 0);
  v.Kept = wire::OptInt(m, "kp", 0) == 1;
  v.Resting = wire::OptInt(m, "rt", 0) == 1;
  // ra has no meaning by itself: without rt it is ignored, just as the writers put it only on a
  // resting row.
  v.RestAuto = v.Resting && wire::OptInt(m, "ra", 0) == 1;
  // The link figures and the player's state read exactly as a report reads them.
  const Report r = ReportFromJSON(m);
  v.Transport = r.Transport;
  v.Rssi = r.Rssi;
  v.LinkMbps = r.LinkMbps;
  v.FreqMhz = r.FreqMhz;
  v.RxKbps = r.RxKbps;
  v.DriftMs = r.DriftMs;
  v.Metered = r.Metered;
  v.Sharing = r.Sharing;
  v.OwnData = r.OwnData;
  v.QuietNow = r.QuietNow;
  v.Reported = m->contains("pl");
  // Not taken from r, because the two defaults differ: a report reads a missing pl as not playing,
  // a row reads it as playing.
  v.Playing = YesUnlessSaid(m, "pl", [](int32_t n) { return n == 1; });
  v.Heard = YesUnlessSaid(m, "hd", [](int32_t n) { return n != 0; });
  return v;
}

}  // namespace

wire::Object BuildView(const Health& book, int64_t now, std::string_view speaker) {
  wire::List rows;
  for (const std::string& id : book.order) {
    // An id in the order that has no entry is passed over, so m can hold fewer rows than the order
    // has ids.
    if (const Dev* d = book.Entry(id)) rows.emplace_back(BuildRow(book, *d, now));
  }
  wire::Object o{
      {"type", "nets"},
      {"ps", book.Party(now)},
      {"pw", book.PartyReasons(now)},
      {"ar", book.autoRest ? 1 : 0},
      {"n", book.Active()},
      {"m", std::move(rows)},
  };
  if (!speaker.empty()) o.emplace("sp", speaker);
  if (const optId hs = book.hotspotId(); hs.ok) o.emplace("hs", hs.id);
  return o;
}

View ViewFromJSON(const wire::Object* m) {
  View v;
  if (m == nullptr) return v;
  v.Party = bounded(m, "ps", P_OK, P_OVERLOADED, P_OK);
  v.PartyWhy = bounded(m, "pw", 0, kBitsMax, 0);
  v.Active = bounded(m, "n", 0, kActiveMax, 0);
  v.Hotspot = TextOf(m, "hs");
  v.Speaker = TextOf(m, "sp");
  v.Auto = YesUnlessSaid(m, "ar", [](int32_t n) { return n == 1; });
  const wire::List* rows = wire::OptArray(m, "m");
  // The party's figures read above stand even when the row list is missing.
  if (rows == nullptr) return v;
  for (const wire::Value& entry : *rows) {
    if (v.Devs.size() >= kViewRowsMax) break;
    const wire::Object* row = entry.ifObject();
    if (row == nullptr) continue;
    std::string id = TextOf(row, "id");
    // Broken rows and repeated ids are dropped without counting towards the limit.
    if (id.empty() || v.byId.contains(id)) continue;
    // The size before the push is the index the new row will get. The map copies id here and the
    // next line moves it away, so these two lines cannot be swapped.
    v.byId.emplace(id, v.Devs.size());
    v.Devs.push_back(ReadRow(row, std::move(id)));
  }
  return v;
}

// The pointer leads into Devs, so adding rows to the view can leave it dangling.
const ViewDev* View::Row(std::string_view id) const {
  const auto it = byId.find(id);
  return it == byId.end() ? nullptr : &Devs[it->second];
}

wire::Object View::ToJSON() const {
  wire::List rows;
  for (const ViewDev& d : Devs) {
    wire::Object row{
        {"id", d.Id},         {"g", d.Grade},    {"w", d.Why},
        {"lt", d.LateStarts}, {"sd", d.StallDs}, {"qd", d.QuietDs},
    };
    if (!d.Heard) row.emplace("hd", 0);
    if (d.Kept) row.emplace("kp", 1);
    if (d.Resting) {
      row.emplace("rt", 1);
      if (d.RestAuto) row.emplace("ra", 1);
    }
    // A reported device writes tr even when it is 0, as BuildRow does; a row without a report
    // writes it only when the transport is known.
    if (d.Transport != 0 || d.Reported) row.emplace("tr", d.Transport);
    detail::PutFigures(row, d.Rssi, d.LinkMbps, d.FreqMhz, d.RxKbps, d.Metered, d.Sharing,
                       d.OwnData, d.DriftMs);
    if (d.QuietNow) row.emplace("qn", 1);
    if (d.Reported) row.emplace("pl", d.Playing ? 1 : 0);
    rows.emplace_back(std::move(row));
  }
  wire::Object o{
      {"ps", Party}, {"pw", PartyWhy}, {"n", Active}, {"ar", Auto ? 1 : 0}, {"m", std::move(rows)},
  };
  if (!Speaker.empty()) o.emplace("sp", Speaker);
  if (!Hotspot.empty()) o.emplace("hs", Hotspot);
  return o;
}

RoomAnswer Room(const View* view, const std::vector<wire::Member>& members, std::string_view selfId,
                std::string_view exceptId) {
  // With no view yet, others are taken as heard, so this device is not named the speaker.
  if (view == nullptr) return {true, false};
  for (const wire::Member& m : members) {
    if (m.Out || m.Rest) continue;
    // The empty test keeps an unset selfId from matching a member whose id is empty; exceptId is
    // treated the same way.
    if (!selfId.empty() && m.Id == selfId) continue;
    if (!exceptId.empty() && m.Id == exceptId) continue;
    const ViewDev* row = view->Row(m.Id);
    // A member the view misses counts as heard.
    if (row == nullptr || row->Heard) return {true, false};
  }
  // Reached when each member still in question has a row with Heard false, or when no such member
  // is left. The empty test matters here too: an unset selfId would equal a view's empty Speaker.
  return {false, !selfId.empty() && selfId == view->Speaker};
}

}  // namespace palimbrosa::netbook
