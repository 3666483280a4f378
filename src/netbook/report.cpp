/*
 * Reads and writes the map form of a device's report, and words it for the log. Reading goes key
 * by key through bounded, boundedReport and total, which give an unknown value for a missing or
 * out-of-range figure; writing leaves unknown figures out, so the absent keys read back as the
 * same unknowns. FlipOf builds a smaller report straight from a list of totals. View rows use
 * bounded, ReportFromJSON and PutFigures too, so a changed key or range here changes them as well.
 */
#include "netbook/report.h"

#include "jrt/numbers.h"
#include "jrt/text.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::netbook {
namespace {

// The bounds of the link figures a received report may hold.
constexpr int kRssiMin = -127;
constexpr int kRssiMax = 0;
constexpr int kLinkMaxMbps = 100'000;
constexpr int kFreqMinMhz = 2400;
constexpr int kFreqMaxMhz = 7200;
constexpr int kRxMaxKbps = 10'000'000;

constexpr int kGatewayMaxUnits = 15;  // "255.255.255.255"

// A null map and a missing key look alike to the callers. The pointer leads into the map and lasts
// no longer than the entry does.
const wire::Value* Find(const wire::Object* m, std::string_view key) {
  if (m == nullptr) return nullptr;
  const auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

// A private IPv4 gateway as the phones write it, else empty.
std::string Gateway(const wire::Object* m) {
  const wire::Value* v = Find(m, "gw");
  if (v == nullptr) return "";
  std::optional<std::string> s = wire::toString(*v);
  if (!s) return "";
  const int units = jrt::Len(*s);
  if (units < 1 || units > kGatewayMaxUnits || !wire::PrivateIpJava(*s)) return "";
  return *s;
}

}  // namespace

int bounded(const wire::Object* m, std::string_view key, int lo, int hi, int def) {
  const wire::Value* v = Find(m, key);
  if (v == nullptr) return def;
  const std::optional<int32_t> n = wire::toInt(*v);
  // Both ends belong to the range: with lo 0 and hi 3, a 3 is returned and a 4 gives def.
  if (!n || *n < lo || *n > hi) return def;
  return *n;
}

int boundedReport(const wire::Object* m, std::string_view key, int lo, int hi) {
  return bounded(m, key, lo, hi, kUnknownInt);
}

int64_t total(const wire::Object* m, std::string_view key) {
  const wire::Value* v = Find(m, key);
  if (v == nullptr) return kUnknownFlag;
  // kTotalMax does not fit in 32 bits, hence toInt64 where bounded uses toInt.
  const std::optional<int64_t> n = wire::toInt64(*v);
  if (!n || *n < 0 || *n > kTotalMax) return kUnknownFlag;
  return *n;
}

Report ReportFromJSON(const wire::Object* m) {
  Report r;
  if (m == nullptr) return r;
  r.Transport = bounded(m, "tr", 0, TR_ETHERNET, 0);
  r.Rssi = boundedReport(m, "rs", kRssiMin, kRssiMax);
  r.LinkMbps = boundedReport(m, "ls", 1, kLinkMaxMbps);
  r.FreqMhz = boundedReport(m, "fq", kFreqMinMhz, kFreqMaxMhz);
  r.Metered = bounded(m, "me", 0, 1, kUnknownFlag);
  r.Sharing = bounded(m, "ap", 0, 1, kUnknownFlag);
  r.Gateway = Gateway(m);
  r.RxKbps = boundedReport(m, "rx", 0, kRxMaxKbps);
  r.OwnData = bounded(m, "od", 0, 1, kUnknownFlag);
  r.Stalls = total(m, "sc");
  r.StallMs = total(m, "sm");
  r.QuietMs = total(m, "qm");
  // One bad total makes all three unknown, so a reader may test Stalls alone, as Describe does.
  // With sc 2, sm 5000 and no qm, all three become -1.
  if (r.Stalls < 0 || r.StallMs < 0 || r.QuietMs < 0) {
    r.Stalls = r.StallMs = r.QuietMs = kUnknownFlag;
  }
  r.Playing = wire::OptInt(m, "pl", 0) == 1;
  r.QuietNow = wire::OptInt(m, "qn", 0) == 1;
  r.DriftMs = boundedReport(m, "dr", -kDriftMax, kDriftMax);
  // Needs Playing, so it comes after pl is read; a playing device's np is dropped even when it is
  // in range.
  r.NotPlayingMs = r.Playing ? kUnknownFlag : total(m, "np");
  r.Flip = wire::OptInt(m, "fl", 0) == 1;
  return r;
}

void detail::PutFigures(wire::Object& o, int rssi, int linkMbps, int freqMhz, int rxKbps,
                        int metered, int sharing, int ownData, int driftMs) {
  // Measured figures are compared with kUnknownInt because a negative one can be real, such as -70
  // dBm or a drift of -200 ms. The yes/no figures can use a plain sign test.
  if (Known(rssi)) o.emplace("rs", rssi);
  if (Known(linkMbps)) o.emplace("ls", linkMbps);
  if (Known(freqMhz)) o.emplace("fq", freqMhz);
  if (Known(rxKbps)) o.emplace("rx", rxKbps);
  if (metered >= 0) o.emplace("me", metered);
  if (sharing >= 0) o.emplace("ap", sharing);
  if (ownData >= 0) o.emplace("od", ownData);
  if (Known(driftMs)) o.emplace("dr", driftMs);
}

wire::Object Report::ToJSON() const {
  // tr and pl go out even at their defaults, so the unknown report becomes just type, tr 0 and pl
  // 0.
  wire::Object o{{"type", "net"}, {"tr", Transport}, {"pl", Playing ? 1 : 0}};
  detail::PutFigures(o, Rssi, LinkMbps, FreqMhz, RxKbps, Metered, Sharing, OwnData, DriftMs);
  if (!Gateway.empty()) o.emplace("gw", Gateway);
  if (Stalls >= 0 && StallMs >= 0 && QuietMs >= 0) {
    o.emplace("sc", Stalls);
    o.emplace("sm", StallMs);
    o.emplace("qm", QuietMs);
  }
  if (QuietNow) o.emplace("qn", 1);
  if (!Playing && NotPlayingMs >= 0) o.emplace("np", NotPlayingMs);
  if (Flip) o.emplace("fl", 1);
  return o;
}

std::string BandOf(int freqMhz) {
  // Tested from the top down: 5180 fails the first test and passes the second. 2500 to 4899
  // belongs to no band, and kUnknownInt, being negative, fails all three tests.
  if (freqMhz >= 5925) return "6 GHz";
  if (freqMhz >= 4900) return "5 GHz";
  if (freqMhz >= 2400 && freqMhz <= 2499) return "2.4 GHz";
  return "";
}

std::string Report::Band() const {
  return BandOf(FreqMhz);
}

std::string SecondsTenths(int64_t ms) {
  // The integer division cuts the hundredths off before the value becomes a double: 12,399 ms
  // gives 123 tenths, then 12.3.
  return jrt::DoubleString(static_cast<double>(ms / 100) / 10.0);
}

std::string Report::Describe() const {
  std::string s;
  switch (Transport) {
    case TR_WIFI:
      s = "Wi-Fi";
      break;
    case TR_CELL:
      s = "mobile data";
      break;
    case TR_ETHERNET:
      s = "Ethernet";
      break;
    default:
      s = "link unknown";
  }
  if (Known(Rssi)) s += " " + std::to_string(Rssi) + " dBm";
  if (Known(LinkMbps)) s += ", " + std::to_string(LinkMbps) + " Mbps";
  if (const std::string band = Band(); !band.empty()) s += ", " + band;
  if (Metered == 1) s += ", metered";
  if (Sharing == 1) s += ", SHARES its connection (the hotspot)";
  if (OwnData == 1) s += ", streams on its OWN mobile data";
  if (Known(RxKbps)) s += " · downloading " + std::to_string(RxKbps) + " kbps";
  if (Stalls < 0) {
    s += " · the player's totals unknown (no screen)";
  } else {
    s += " · " + std::to_string(Stalls) + (Stalls == 1 ? " stall, " : " stalls, ") +
         SecondsTenths(StallMs) + " s stalled, " + SecondsTenths(QuietMs) +
         " s silent out of step so far";
  }
  return s;
}

std::optional<Report> FlipOf(std::span<const int64_t> totals) {
  // The first three totals count towards the length but are not copied. Five entries give the two
  // states, a sixth adds the drift and a seventh the time not playing.
  if (totals.size() < 5) return std::nullopt;
  Report r;
  r.Flip = true;
  r.Playing = totals[3] == 1;
  r.QuietNow = totals[4] == 1;
  // The page writes the smallest 64-bit integer for "no drift"; the range test leaves it out.
  if (totals.size() >= 6 && totals[5] >= -kDriftMax && totals[5] <= kDriftMax) {
    r.DriftMs = static_cast<int>(totals[5]);
  }
  if (!r.Playing && totals.size() >= 7 && totals[6] >= 0 && totals[6] <= kTotalMax) {
    r.NotPlayingMs = totals[6];
  }
  return r;
}

}  // namespace palimbrosa::netbook
