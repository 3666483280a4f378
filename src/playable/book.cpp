/*
 * Remembers verdicts by video id in a list kept in order of use, with a map from id to list node
 * for direct lookup. Probe answers enter through NoteCheck, player results through NotePlayed and
 * NoteFailed, and a player's word outranks the probe's. Where a player plays what the probe
 * refused, a counter rises, and at two OembedTrusted turns false.
 */
#include "playable/book.h"

namespace palimbrosa::playable {

Book::record* Book::useLocked(const std::string& id) {
  auto it = byId.find(id);
  if (it == byId.end()) return nullptr;
  // splice relinks the node without copying it, so the iterator stored in byId stays valid.
  order.splice(order.end(), order, it->second);
  return &*it->second;
}

void Book::putLocked(const std::string& id, int verdict, int src) {
  if (record* r = useLocked(id)) {
    r->verdict = verdict;
    r->src = src;
    return;
  }
  order.push_back(record{id, verdict, src});
  byId[id] = std::prev(order.end());
  if (order.size() > kMaxRecords) {
    // The 401st record pushes out the front one. Its map entry goes first, while the id can still
    // be read from the node.
    byId.erase(order.front().id);
    order.pop_front();
  }
}

void Book::NoteCheck(const std::string& id, int verdict) {
  if (id.empty() || verdict == kUnknown) return;
  std::lock_guard lock(mu);
  // A player's verdict is not overwritten here: a probe that refuses what a player has played only
  // raises the count.
  if (record* r = useLocked(id); r && r->src == kFromPlayer) {
    if ((verdict == kRefused || verdict == kGone) && r->verdict == kPlays) contradictions++;
    return;
  }
  putLocked(id, verdict, kFromProbe);
}

void Book::NotePlayed(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lock(mu);
  if (record* r = useLocked(id);
      r && r->src == kFromProbe && (r->verdict == kRefused || r->verdict == kGone))
    contradictions++;
  // The source becomes the player, so playing the same id again does not count the same
  // contradiction twice.
  putLocked(id, kPlays, kFromPlayer);
}

bool Book::NoteFailed(const std::string& id, int code) {
  int verdict = code == 100 ? kGone : code == 101 || code == 150 ? kRefused : kUnknown;
  if (id.empty() || verdict == kUnknown) return false;
  std::lock_guard lock(mu);
  putLocked(id, verdict, kFromPlayer);
  return true;
}

int Book::Verdict(const std::string& id) {
  std::lock_guard lock(mu);
  record* r = useLocked(id);
  return r ? r->verdict : kUnknown;
}

int Book::Source(const std::string& id) {
  std::lock_guard lock(mu);
  record* r = useLocked(id);
  return r ? r->src : 0;
}

bool Book::Bad(const std::string& id) {
  std::lock_guard lock(mu);
  record* r = useLocked(id);
  return r && (r->verdict == kRefused || r->verdict == kGone);
}

bool Book::Played(const std::string& id) {
  std::lock_guard lock(mu);
  record* r = useLocked(id);
  return r && r->src == kFromPlayer && r->verdict == kPlays;
}

bool Book::Known(const std::string& id) {
  std::lock_guard lock(mu);
  record* r = useLocked(id);
  return r && r->verdict != kUnknown;
}

size_t Book::Size() {
  std::lock_guard lock(mu);
  return order.size();
}

void Book::Clear() {
  std::lock_guard lock(mu);
  order.clear();
  byId.clear();
}

bool Book::OembedTrusted() {
  std::lock_guard lock(mu);
  return contradictions < 2;
}

int Book::Contradictions() {
  std::lock_guard lock(mu);
  return contradictions;
}

}  // namespace palimbrosa::playable
