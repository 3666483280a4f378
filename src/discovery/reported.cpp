#include "discovery/reported.h"

namespace palimbrosa::discovery {

reportedBook::Verdict reportedBook::take(const std::string& ip, bool confirmed) {
  if (auto it = finds_.find(ip); it != finds_.end()) {
    find& f = it->second;
    if (f.confirmed || !confirmed) return Verdict::Known;
    unconfirmed_.erase(f.at);
    f.confirmed = true;
    return Verdict::Confirmed;
  }
  if (finds_.size() >= cap_) {
    // A confirmed newcomer may take an unconfirmed find's place, and so may an unconfirmed one:
    // the oldest of a batch of decoys goes first, and a real party announced after them stays.
    if (unconfirmed_.empty()) return Verdict::Full;
    finds_.erase(unconfirmed_.front());
    unconfirmed_.pop_front();
  }
  find f{confirmed, unconfirmed_.end()};
  if (!confirmed) f.at = unconfirmed_.insert(unconfirmed_.end(), ip);
  finds_.emplace(ip, f);
  return Verdict::New;
}

void reportedBook::clear() {
  finds_.clear();
  unconfirmed_.clear();
}

}  // namespace palimbrosa::discovery
