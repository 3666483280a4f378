// Newcomers on the host: a member that has just joined is often not heard in the room yet (it
// loads, or stays silent until it is in step), so a listening round leaves it out and its report
// says so, until a round has heard it, its hello is three minutes old, or the health book hears
// it. A fresh join also clears what the brain and the rounds remembered of the id.
#include <algorithm>

#include "party/host.h"

namespace palimbrosa::party {
namespace {

// A member counts as a newcomer this long after its hello at most.
constexpr int64_t kNewcomerMs = 180'000;

}  // namespace

std::shared_ptr<remote> Host::remoteById(const std::string& id) const {
  if (id.empty()) return nullptr;
  for (const std::shared_ptr<remote>& m : remotes())
    if (m->id == id) return m;
  return nullptr;
}

bool Host::newcomerUnheard(const remote* r) {
  if (r == nullptr || r->roundHeard.load() || now() - r->helloAt.load() > kNewcomerMs)
    return false;
  return !NetHeard(r->id);
}

bool Host::NewcomerLeftOut(const std::string& id) {
  if (id.empty() || id == hostId) return false;
  return newcomerUnheard(remoteById(id).get());
}

IdSet Host::newcomersLeftOutNow(const std::string& ref) {
  IdSet out;
  for (const std::shared_ptr<remote>& m : remotes())
    if (m->id != ref && newcomerUnheard(m.get())) out.insert(m->id);
  return out;
}

std::string Host::newcomerLinesLocked() {
  if (live.leftOut.empty()) return "";
  const std::vector<wire::Member> list = buildMembers();
  std::string out;
  // The set keeps its ids in byte order.
  for (const std::string& id : live.leftOut) {
    std::string name = id;
    for (const wire::Member& m : list) {
      if (m.Id == id) {
        name = m.Name;
        break;
      }
    }
    out += "\n" + name +
           ": just joined — the room does not hear it yet (silent until it is in step, or not "
           "playing), not measured 🔇";
  }
  return out;
}

void Host::roundHeardThese(const std::vector<std::string>& ids) {
  for (const std::shared_ptr<remote>& m : remotes())
    if (std::find(ids.begin(), ids.end(), m->id) != ids.end()) m->roundHeard.store(true);
}

void Host::forgetAtFreshJoin(const std::string& id) {
  if (const std::shared_ptr<Brain> br = brain.Load())
    br->Use([&](livesync::SyncBrain& sb) { sb.Forget(id); });
  std::lock_guard lock(live.mu);
  live.moves.ForgetId(id);
}

IdSet Host::LiveLastMeasured() {
  std::lock_guard lock(live.mu);
  return live.lastMeasured;
}

}  // namespace palimbrosa::party
