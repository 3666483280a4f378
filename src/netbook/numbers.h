// The network-health numbers the book, the view and the page share, and the unknown values every
// reader and writer of a report keeps to.
#pragma once

#include <cstdint>
#include <limits>

namespace palimbrosa::netbook {

// A measured figure nobody knows (signal, speed, frequency, rate, drift).
inline constexpr int kUnknownInt = std::numeric_limits<int32_t>::min();
inline constexpr bool Known(int figure) {
  return figure != kUnknownInt;
}
// A yes/no figure or a running total nobody knows.
inline constexpr int kUnknownFlag = -1;
// "Never" for times: −2^62, so that now − kNever cannot overflow.
inline constexpr int64_t kNever = -(int64_t{1} << 62);
// settledAt before the device has played in step since it entered or came back: 2^61 − 1.
inline constexpr int64_t kNotSettled = (int64_t{1} << 61) - 1;

// Device grades.
inline constexpr int G_UNKNOWN = -1;
inline constexpr int G_GOOD = 0;
inline constexpr int G_WEAK = 1;
inline constexpr int G_POOR = 2;

// Party grades.
inline constexpr int P_OK = 0;
inline constexpr int P_STRAINED = 1;
inline constexpr int P_OVERLOADED = 2;

// Link kinds; 0 is unknown.
inline constexpr int TR_WIFI = 1;
inline constexpr int TR_CELL = 2;
inline constexpr int TR_ETHERNET = 3;

// A device's reason bits.
inline constexpr int W_LATE = 1;
inline constexpr int W_STALL = 2;
inline constexpr int W_QUIET = 4;
inline constexpr int W_SIGNAL = 8;
inline constexpr int W_LINK = 16;
inline constexpr int W_SILENT = 32;

// The party's reason bits.
inline constexpr int PW_SHARED = 1;
inline constexpr int PW_POOR = 2;
inline constexpr int PW_HOTSPOT = 4;

// The marks remembered for a device that left.
inline constexpr int64_t kGoneResting = 1;
inline constexpr int64_t kGoneRestedAuto = 2;
inline constexpr int64_t kGoneNoReturn = 4;
inline constexpr int64_t kGoneKept = 8;

}  // namespace palimbrosa::netbook
