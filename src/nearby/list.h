// The parties this PC's first screen lists, with the two short holds that keep a party that just
// ended off the list: the one this PC was in, and one whose host refused a door knock.
// It lists kMaxRows parties at most. Any device on the LAN can announce made-up parties on mDNS,
// so a new find takes the place of the unconfirmed row found longest ago; a row whose host
// answered a hello, the sweep's dial or a door knock is confirmed and never makes room for
// another.
// No lock of its own: the owner calls everything under its own lock. Times are the owner's
// monotonic milliseconds; a difference is taken as unsigned, so a time in the future counts as
// long past.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace palimbrosa::nearby {

inline constexpr int64_t kHoldMs = 5000;
inline constexpr int kMaxRows = 64;
// The name a host announces when it has none of its own; it never replaces a known name.
inline constexpr const char* kGenericName = "Palimbrosa party";

struct Row {
  std::string IP;
  std::string Name;
  int Port = 0;
  std::string How;     // the road of the last find
  int64_t SeenAt = 0;  // the last find
  int64_t Since = 0;   // when the row was made
  bool Confirmed = false;  // a find of it came from its host itself; it stays so
};

// Verdicts of Seen.
inline constexpr int kNoIp = 0;
inline constexpr int kNew = 1;
inline constexpr int kRefreshed = 2;
inline constexpr int kHeldEnded = 3;
inline constexpr int kHeldRefused = 4;
inline constexpr int kFull = 5;  // not listed: the list is full of confirmed rows

class List {
 public:
  int Seen(const std::string& ip, const std::string& name, int port, const std::string& how,
           int64_t now);
  // Books a refused knock at ip:port and drops the row when the knock is newer than its last
  // find; the dropped row and true, else false.
  std::pair<Row, bool> DoorClosed(const std::string& ip, int port, int64_t at);
  // A knock at ip:port was accepted: the row at that address and port is confirmed.
  void DoorOpen(const std::string& ip, int port);
  bool ClosedRecently(const std::string& ip, int port, int64_t now);
  void PartyEnded(const std::string& ip, int64_t at, int64_t now);
  int Size() const { return static_cast<int>(order.size()); }
  // Empties the rows; the holds stay.
  void Clear();
  // Drops the rows last found more than maxAgeMs before now, keeping the others in order, and
  // forgets the refusals whose hold is over.
  std::vector<Row> DropSilent(int64_t now, int64_t maxAgeMs);
  // How many refused doors are held.
  size_t Refusals() const { return closedAt.size(); }
  // The rows in the order they were first listed.
  std::vector<Row> Rows() const;
  const Row* Find(const std::string& ip) const;

 private:
  void remove(const std::string& ip);
  // Drops the unconfirmed row found longest ago (the first listed of equals); false when every
  // row is confirmed.
  bool makeRoom();
  // A refusal is only looked up again for a party that is found again; the others go once
  // their hold is over, so the book does not grow with every party that ever ended nearby.
  void forgetOldRefusals(int64_t now);

  std::map<std::string, Row> rows;
  std::vector<std::string> order;
  std::string endedIp;
  int64_t endedAt = 0;
  std::map<std::string, int64_t> closedAt;
};

}  // namespace palimbrosa::nearby
