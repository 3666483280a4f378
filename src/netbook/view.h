// The network's health as every page shows it: the party's grade and one row per device with its
// grade, reasons, link and rest. The host builds it from its book and sends it as the "nets"
// line; every device reads it back into a View. The view also answers, for the room speaker,
// whether the room hears another device and whether this device is the one to play aloud.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "netbook/health.h"
#include "netbook/numbers.h"
#include "wire/member.h"
#include "wire/value.h"

namespace palimbrosa::netbook {

// The most rows a received view holds.
inline constexpr size_t kViewRowsMax = 64;

struct ViewDev {
  std::string Id{};
  int Grade = G_UNKNOWN;
  int Why = 0;  // W_* bits
  int LateStarts = 0;
  int StallDs = 0;  // counted stall, tenths of a second, at most 36,000
  int QuietDs = 0;
  int Transport = 0;
  int Rssi = kUnknownInt;
  int LinkMbps = kUnknownInt;
  int FreqMhz = kUnknownInt;
  int RxKbps = kUnknownInt;
  int Metered = kUnknownFlag;
  int Sharing = kUnknownFlag;
  int OwnData = kUnknownFlag;
  bool Kept = false;
  bool Resting = false;
  bool RestAuto = false;
  bool QuietNow = false;
  bool Playing = true;
  int DriftMs = kUnknownInt;
  bool Reported = false;  // the row carried "pl": the device has sent a report
  bool Heard = true;

  std::string Band() const { return BandOf(FreqMhz); }

  friend bool operator==(const ViewDev&, const ViewDev&) = default;
};

struct View {
  int Party = P_OK;
  int PartyWhy = 0;  // PW_* bits
  std::string Hotspot{};
  bool Auto = true;
  int Active = 0;
  std::string Speaker{};
  std::vector<ViewDev> Devs{};
  std::map<std::string, size_t, std::less<>> byId{};  // id → index in Devs

  // The row of id, or nullptr.
  const ViewDev* Row(std::string_view id) const;
  // The page's copy: the view's keys without "type".
  wire::Object ToJSON() const;

  friend bool operator==(const View&, const View&) = default;
};

// The "nets" line of the book at now, with the room speaker chosen (empty for none).
wire::Object BuildView(const Health& book, int64_t now, std::string_view speaker);
// A received "nets" line; a missing map gives an empty view with Auto on.
View ViewFromJSON(const wire::Object* m);

struct RoomAnswer {
  bool heard = true;   // the room hears some other device
  bool speak = false;  // this device is the room speaker
};

// The room as this device sees it. exceptId is one more id left out of the question (the
// karaoke singer's while karaoke is on); view nullptr when none has come.
RoomAnswer Room(const View* view, const std::vector<wire::Member>& members, std::string_view selfId,
                std::string_view exceptId);

}  // namespace palimbrosa::netbook
