/*
 * Keeps one row per IP in a map, with a vector of the same IPs for the listing order; both must
 * change together, since rows.at throws on an IP the map lacks. Seen consults the holds set by
 * PartyEnded and DoorClosed before it touches a row, so a held party neither returns nor pushes
 * another out.
 */
#include "nearby/list.h"

#include <algorithm>

#include "discovery/scanner.h"

namespace palimbrosa::nearby {

namespace {

// Under the hold: less than kHoldMs since at, a time ahead of now counting as long past.
bool within(int64_t now, int64_t at) {
  // An age of 4999 is held and 5000 is not; an age of -1 wraps to 2^64-1 and so is not held
  // either.
  return static_cast<uint64_t>(now - at) < static_cast<uint64_t>(kHoldMs);
}

std::string key(const std::string& ip, int port) { return ip + ":" + std::to_string(port); }

// An mDNS answer may name any address; a hello's answer and the sweep's dial came from the host.
bool confirms(const std::string& how) {
  return how == discovery::kByHello || how == discovery::kBySweep;
}

}  // namespace

int List::Seen(const std::string& ip, const std::string& name, int port, const std::string& how,
               int64_t now) {
  if (ip.empty()) return kNoIp;
  if (ip == endedIp && within(now, endedAt)) return kHeldEnded;
  if (ClosedRecently(ip, port, now)) return kHeldRefused;
  // The order of the tests matters: makeRoom drops a row, so it runs only for an unlisted IP when
  // the list is full.
  if (!rows.count(ip) && order.size() >= static_cast<size_t>(kMaxRows) && !makeRoom()) return kFull;
  auto [it, made] = rows.try_emplace(ip);
  Row& r = it->second;
  if (made) {
    r.IP = ip;
    r.Since = now;
    order.push_back(ip);
  }
  if (!(name == kGenericName && !r.Name.empty())) r.Name = name;
  r.Port = port;
  r.How = how;
  r.SeenAt = now;
  r.Confirmed = r.Confirmed || confirms(how);
  return made ? kNew : kRefreshed;
}

bool List::makeRoom() {
  const Row* oldest = nullptr;
  for (const std::string& ip : order) {
    const Row& r = rows.at(ip);
    // Found longest ago rather than listed first: a party each scan finds again stays young,
    // a batch of decoys announced once grows old.
    if (!r.Confirmed && (!oldest || r.SeenAt < oldest->SeenAt)) oldest = &r;
  }
  if (!oldest) return false;
  // The IP is copied because remove still needs it after erasing the row that oldest points to.
  remove(std::string(oldest->IP));
  return true;
}

bool List::ClosedRecently(const std::string& ip, int port, int64_t now) {
  auto it = closedAt.find(key(ip, port));
  if (it == closedAt.end()) return false;
  if (within(now, it->second)) return true;
  closedAt.erase(it);
  return false;
}

void List::PartyEnded(const std::string& ip, int64_t at, int64_t now) {
  // A report whose hold is already over changes nothing, so it cannot replace a newer hold.
  if (ip.empty() || !within(now, at)) return;
  endedIp = ip;
  endedAt = at;
  remove(ip);
}

std::pair<Row, bool> List::DoorClosed(const std::string& ip, int port, int64_t at) {
  if (ip.empty()) return {Row{}, false};
  closedAt[key(ip, port)] = at;
  auto it = rows.find(ip);
  // The refusal stays booked even when the row survives: a knock at 900 spares a row found at
  // 1000, one at 1000 drops it.
  if (it == rows.end() || it->second.Port != port || it->second.SeenAt > at) return {Row{}, false};
  Row gone = it->second;
  remove(ip);
  return {gone, true};
}

void List::DoorOpen(const std::string& ip, int port) {
  auto it = rows.find(ip);
  if (it != rows.end() && it->second.Port == port) it->second.Confirmed = true;
}

void List::Clear() {
  rows.clear();
  order.clear();
}

void List::forgetOldRefusals(int64_t now) {
  std::erase_if(closedAt, [&](const auto& entry) { return !within(now, entry.second); });
}

std::vector<Row> List::DropSilent(int64_t now, int64_t maxAgeMs) {
  forgetOldRefusals(now);
  std::vector<Row> gone;
  std::vector<std::string> kept;
  for (const std::string& ip : order) {
    const Row& r = rows.at(ip);
    if (now - r.SeenAt > maxAgeMs) {
      // Copied before the erase, which leaves r dangling.
      gone.push_back(r);
      rows.erase(ip);
    } else {
      kept.push_back(ip);
    }
  }
  order = std::move(kept);
  return gone;
}

std::vector<Row> List::Rows() const {
  std::vector<Row> out;
  out.reserve(order.size());
  for (const std::string& ip : order) out.push_back(rows.at(ip));
  return out;
}

// The pointer stays good until that row is removed; adding other rows does not move it.
const Row* List::Find(const std::string& ip) const {
  auto it = rows.find(ip);
  return it == rows.end() ? nullptr : &it->second;
}

void List::remove(const std::string& ip) {
  if (rows.erase(ip) == 0) return;
  order.erase(std::remove(order.begin(), order.end(), ip), order.end());
}

}  // namespace palimbrosa::nearby
