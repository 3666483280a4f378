// The host's open lines, in the order accepted: every feature finds a member's line here, by its
// id, or takes a copy of them all to send on without holding their lock.
#include "party/host.h"

namespace palimbrosa::party {

std::vector<std::shared_ptr<LineConn>> Host::snapshotConns() const {
  std::shared_lock lock(connsMu);
  return conns;
}

std::pair<std::shared_ptr<LineConn>, std::shared_ptr<remote>> Host::lineFor(
    std::string_view id) const {
  std::shared_lock lock(connsMu);
  for (const std::shared_ptr<LineConn>& line : conns) {
    std::shared_ptr<remote> member = line->Tag<remote>();
    if (member && member->id == id) return {line, std::move(member)};
  }
  return {};
}

void Host::dropConn(const LineConn& line) {
  std::unique_lock lock(connsMu);
  std::erase_if(conns, [&](const std::shared_ptr<LineConn>& c) { return c.get() == &line; });
}

}  // namespace palimbrosa::party
