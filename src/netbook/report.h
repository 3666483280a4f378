// A device's network report: its link and its player as it tells the party's host, in full every
// 10 s (the "net" line) and as a short flip between full reports. The host reads every received
// line strictly: a value outside its bounds is unknown, never clamped into them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "netbook/numbers.h"
#include "wire/value.h"

namespace palimbrosa::netbook {

// Every field starts at its unknown value, so Report{} is the unknown report.
struct Report {
  int Transport = 0;           // 0 unknown, TR_WIFI, TR_CELL, TR_ETHERNET
  int Rssi = kUnknownInt;      // Wi-Fi signal, dBm
  int LinkMbps = kUnknownInt;  // link speed
  int FreqMhz = kUnknownInt;   // Wi-Fi channel frequency
  int Metered = kUnknownFlag;  // 1 metered, 0 not
  int Sharing = kUnknownFlag;  // 1 this device is the party's hotspot
  std::string Gateway{};       // a private IPv4 address, empty when unknown
  int OwnData = kUnknownFlag;  // 1 streams on its own mobile data
  int RxKbps = kUnknownInt;    // receive rate
  // The player page's running totals since it started: all known or all unknown.
  int64_t Stalls = kUnknownFlag;
  int64_t StallMs = kUnknownFlag;
  int64_t QuietMs = kUnknownFlag;  // silent out of step
  bool Playing = false;
  bool QuietNow = false;  // silent out of step right now
  int DriftMs = kUnknownInt;
  int64_t NotPlayingMs = kUnknownFlag;  // only when not playing
  bool Flip = false;                    // a flip between full reports

  // The whole "net" line.
  wire::Object ToJSON() const;
  // "2.4 GHz", "5 GHz", "6 GHz" or empty.
  std::string Band() const;
  // One line for the log: "Wi-Fi -70 dBm, 54 Mbps, 5 GHz · downloading 800 kbps · …".
  std::string Describe() const;

  friend bool operator==(const Report&, const Report&) = default;
};

// The Wi-Fi band of a channel frequency in MHz; empty for anything else and for kUnknownInt.
std::string BandOf(int freqMhz);

// The most a running total may say: one year of milliseconds.
inline constexpr int64_t kTotalMax = 31'536'000'000;
// The furthest a player may be from the party's schedule and still be believed.
inline constexpr int kDriftMax = 600'000;

// A received "net" line; a missing map gives the unknown report.
Report ReportFromJSON(const wire::Object* m);
// The key's toInt value when it is present, a number and within lo..hi; else def.
int bounded(const wire::Object* m, std::string_view key, int lo, int hi, int def);
// bounded with kUnknownInt as its default.
int boundedReport(const wire::Object* m, std::string_view key, int lo, int hi);
// The key's toInt64 value when it is present, a number and within 0..kTotalMax; else -1.
int64_t total(const wire::Object* m, std::string_view key);

namespace detail {
// The figures a report and a view row both write, each only when known (0 or more for the
// yes/no ones).
void PutFigures(wire::Object& o, int rssi, int linkMbps, int freqMhz, int rxKbps, int metered,
                int sharing, int ownData, int driftMs);
}  // namespace detail

// A flip report from the page player's totals ([0] stalls, [1] stall ms, [2] silent ms,
// [3] playing, [4] silent now, [5] drift ms, [6] not-playing ms, more not read): the player's
// state only, link facts and totals unknown. nullopt with fewer than 5 totals.
std::optional<Report> FlipOf(std::span<const int64_t> totals);

// Milliseconds as seconds with one decimal, truncated ("4.0", "12.3"), written as the phones
// write a double.
std::string SecondsTenths(int64_t ms);

}  // namespace palimbrosa::netbook
