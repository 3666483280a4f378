// What this PC's own network stack knows about one IPv4 address: its neighbour (ARP) entry on the
// interface of the best route to it, and every row for it in the neighbour table, each with a
// one-line description for the log. Read over rtnetlink; plain calls on the caller's thread with
// no shared state, so any thread may call them at any time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace palimbrosa::netprobe {

// Neighbour states as the join code numbers them (the kernel's NUD bits mapped onto them).
inline constexpr int kNudFailed = 0;
inline constexpr int kNudIncomplete = 1;
inline constexpr int kNudProbe = 2;
inline constexpr int kNudDelay = 3;
inline constexpr int kNudStale = 4;
inline constexpr int kNudReachable = 5;
inline constexpr int kNudPermanent = 6;

// "FAILED" … "PERMANENT" as `ip neigh` names them; "state %d" for any other number.
std::string StateName(int state);

struct Neighbor {
  bool Read = false;   // the entry could be asked for (false: see Err)
  bool Found = false;  // the table holds an entry for the address on that interface
  int State = 0;
  std::string MAC;  // "0A-1B-2C-3D-4E-5F"; empty without a link-layer address
  bool Router = false;
  bool Unreachable = false;     // the kernel gave up resolving it (FAILED)
  uint32_t ReachabilityMs = 0;  // since last confirmed reachable, or since it failed
  std::string Err;

  // Reachable or Permanent: the address is known and answers.
  bool reachable() const { return Read && Found && (State == kNudReachable || State == kNudPermanent); }
  std::string Describe() const;
};

struct NeighborRow {
  uint32_t IfIndex = 0;
  Neighbor Entry;
};

struct NeighborTable {
  bool Read = false;
  int Rows = 0;                  // IPv4 rows in the whole table
  std::vector<NeighborRow> For;  // the rows for the address, one per interface, in table order
  std::string Err;

  std::string Describe(const std::string& ip) const;
};

// The entry for ip on the interface of the best route to it. Not an IPv4 address (an
// IPv4-mapped IPv6 one counts), no route, or a failing call: Read false with the words in Err.
Neighbor NeighborOf(const std::string& ip);
// Every row for ip; only the first 4096 rows of the table are searched.
NeighborTable NeighborTableOf(const std::string& ip);

namespace detail {
// The four bytes of an IPv4 address or of an IPv4-mapped IPv6 one.
bool parseV4(const std::string& text, uint8_t out[4]);
// A kernel NUD bit set as a state of the table above; -1 for none.
int stateOfNud(uint16_t nud);
// The interface index of the kernel's route to the address; 0 with err set when there is none.
uint32_t routeIfIndex(const uint8_t dst[4], std::string& err);
}  // namespace detail

}  // namespace palimbrosa::netprobe
