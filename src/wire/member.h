// One device of the party as every member sees it in the member list. The host builds the list
// (itself first) and sends it in the welcome and every "members" line under "list"; members read
// it back with MembersFromJSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/value.h"

namespace palimbrosa::wire {

// Whether a device can be part of a screen wall. Devices that said nothing are Unknown.
enum class WallCap : int8_t { Unknown = 0, Cannot = 1, Can = 2 };

// The number a device sends: 0 cannot, 1 or more can, negative unknown.
WallCap WallCapFromWire(int32_t n);
// The number to send: 0 for Cannot, 1 for Can, none for Unknown (the key is left out).
std::optional<int32_t> Wire(WallCap cap);

// Every field has an initializer so that a member can be written with only the fields it sets.
struct Member {
  std::string Id{};  // a PC's is "pc-" and 16 hexadecimal digits
  std::string Name{};
  bool IsHost = false;
  bool IsDj = false;  // holds the deck
  std::string Ip{};   // its own local-network address, empty when unknown
  std::string Device{};
  WallCap Wall = WallCap::Unknown;
  bool Out = false;   // stepped out of the party's sound, still a member
  bool Rest = false;  // rested by the host for a struggling network
  std::string AppVer{};
  bool CanRest = false;  // sends network reports, so the host may rest it

  friend bool operator==(const Member&, const Member&) = default;
};

// The text when it is 1 to 12 UTF-16 units of digits and full stops, else empty.
std::string AppVersion(std::string_view text);
// The name, or the fallback when the name is empty.
std::string nameOr(std::string_view name, std::string_view fallback);

// The members a received list keeps at most: far more than a party holds, and a host that sends
// a line of thousands of empty objects cannot make this PC build (and show) thousands of members.
inline constexpr size_t kMaxListedMembers = 64;

List MembersToJSON(const std::vector<Member>& members);
// Elements that are not objects are skipped; a missing list gives none; at most
// kMaxListedMembers are kept, the first ones.
std::vector<Member> MembersFromJSON(const List* list);
// The wall ability under "wl": Unknown when the key is absent or not a number.
WallCap ReadWall(const Object* o);

}  // namespace palimbrosa::wire
