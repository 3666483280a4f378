/*
 * Writes the member list to JSON and reads it back in the same order. Optional keys are left out
 * when empty, unset or unknown, and the reader turns a missing key into that same resting value. A
 * field that fails its check costs only that field, not the member.
 */
#include "wire/member.h"

#include "jrt/text.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::wire {

// Only the three-way answer is kept, so a device that sent 3 is passed on by Wire as 1.
WallCap WallCapFromWire(int32_t n) {
  if (n < 0) return WallCap::Unknown;
  return n == 0 ? WallCap::Cannot : WallCap::Can;
}

std::optional<int32_t> Wire(WallCap cap) {
  switch (cap) {
    case WallCap::Cannot:
      return 0;
    case WallCap::Can:
      return 1;
    case WallCap::Unknown:
      break;
  }
  return std::nullopt;
}

// Checks characters, not form: "1.12.3" and ".." both pass, while "1.2b" gives an empty text.
std::string AppVersion(std::string_view text) {
  const int len = jrt::Len(text);
  if (len < 1 || len > 12) return "";
  for (char c : text) {
    if (c != '.' && (c < '0' || c > '9')) return "";
  }
  return std::string(text);
}

std::string nameOr(std::string_view name, std::string_view fallback) {
  return std::string(name.empty() ? fallback : name);
}

List MembersToJSON(const std::vector<Member>& members) {
  List list;
  list.reserve(members.size());
  for (const Member& m : members) {
    Object o{
        {"id", m.Id},     {"name", m.Name},       {"isHost", m.IsHost},
        {"isDj", m.IsDj}, {"ip", nullable(m.Ip)},
    };
    if (!m.Device.empty()) o.emplace("dev", m.Device);
    if (std::optional<int32_t> wl = Wire(m.Wall)) o.emplace("wl", *wl);
    // Flags travel as the number 1, and only when set.
    if (m.Out) o.emplace("out", 1);
    if (m.Rest) o.emplace("rs", 1);
    if (m.CanRest) o.emplace("nr", 1);
    if (!m.AppVer.empty()) o.emplace("av", m.AppVer);
    list.emplace_back(std::move(o));
  }
  return list;
}

WallCap ReadWall(const Object* o) {
  if (!Has(o, "wl")) return WallCap::Unknown;
  return WallCapFromWire(OptInt(o, "wl", -1));
}

std::vector<Member> MembersFromJSON(const List* list) {
  std::vector<Member> members;
  if (list == nullptr) return members;
  for (const Value& v : *list) {
    // Counts the members kept, so skipped elements take no place.
    if (members.size() >= kMaxListedMembers) break;
    const Object* o = v.ifObject();
    if (o == nullptr) continue;
    Member m;
    // An address that PrivateIp refuses leaves Ip empty, and the member stays in the list.
    if (!IsNull(o, "ip")) {
      std::string ip = OptString(o, "ip", "");
      if (PrivateIp(ip)) m.Ip = std::move(ip);
    }
    m.Id = jrt::Truncate(OptString(o, "id", "?"), 64);
    // The fallback is needed twice: for a missing key, and for a name that comes back empty from
    // wire::Name.
    m.Name = nameOr(wire::Name(OptString(o, "name", "Phone"), 24), "Phone");
    m.IsHost = OptBool(o, "isHost", false);
    m.IsDj = OptBool(o, "isDj", false);
    m.Device = wire::Name(OptString(o, "dev", ""), 40);
    m.Wall = ReadWall(o);
    // Only 1 sets a flag; a 2 reads as off.
    m.Out = OptInt(o, "out", 0) == 1;
    m.Rest = OptInt(o, "rs", 0) == 1;
    m.CanRest = OptInt(o, "nr", 0) == 1;
    m.AppVer = AppVersion(OptString(o, "av", ""));
    members.push_back(std::move(m));
  }
  return members;
}

}  // namespace palimbrosa::wire
