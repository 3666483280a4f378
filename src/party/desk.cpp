// The desk's settings of a device's tune and the host's tunes table as the host's own page reads
// it. A setting from a member's desk comes as "cmd_tune", taken only from the deck holder's line
// (the catalogue's sender rule); the host's own page calls djTune directly.
#include <algorithm>

#include "party/client.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party {

void Host::noteProposal(remote& member, const wire::Object& line) {
  const std::optional<int64_t> p = ProposalOf(line, "pp");
  member.proposalMs.store(p.value_or(0));
  member.proposalKnown.store(p.has_value());
}

void Host::djTune(const std::string& id, int64_t ms, bool locked) {
  if (id.empty()) return;
  ms = std::clamp(ms, -kMaxTuneMs, kMaxTuneMs);
  bool onlyUnlock = false;
  {
    std::lock_guard lock(deskMu);
    // A person's hand, whatever the id: the leash exit keeps off it for a while.
    leashExitPersonMoved(id);
    if (const std::shared_ptr<remote> m = lineFor(id).second)
      onlyUnlock = m->tuneKnown.load() && m->tuneLocked.load() && !locked && ms == m->nudgeMs.load();
    deskTune(id, ms, locked);
  }
  // A person's set that holds becomes the member's place; taking a hold off in place is no set.
  if (!onlyUnlock) placeEarArm(id, ms);
}

void Host::deskTune(const std::string& id, int64_t ms, bool locked) {
  if (id.empty()) return;
  ms = std::clamp(ms, -kMaxTuneMs, kMaxTuneMs);
  if (id == hostId) {
    if (!(listener->HostOwnTuneLocked() && !locked && ms == listener->HostOwnNudgeMs()))
      personSet(id);
    listener->OnSetOwnTune(ms, locked);
    return;
  }
  const auto [line, m] = lineFor(id);
  if (!line || !m) return;
  const bool known = m->tuneKnown.load();
  // A tap that only takes the hold off keeps what the device proposed.
  const bool onlyUnlock = known && m->tuneLocked.load() && !locked && ms == m->nudgeMs.load();
  if (!onlyUnlock) {
    personSet(id);
    m->proposalKnown.store(false);
  }
  m->deskSeq.fetch_add(1);
  if (!known || ms != m->nudgeMs.load()) {
    const int64_t t = now();
    tuneMoved(id, false);
    m->deskNu.store(ms);
    m->deskAt.store(t);
    m->tuneAt.store(t);
    m->earSeq.fetch_add(1);
  }
  // Stored before the member hears of it: its answer may come back at once, and must meet the
  // tune it answers, not the one before (nor be overwritten by it).
  m->nudgeMs.store(ms);
  m->tuneLocked.store(locked);
  m->tuneKnown.store(true);
  send(*line, wire::Object{{"type", "set_tune"}, {"nu", ms}, {"lk", locked}});
  BroadcastTunes();
}

void Host::personSet(const std::string& id) {
  // The deck holder's own device is set by its own person: the brain keeps what it measured.
  if (id.empty() || id == djId.Load()) return;
  const std::shared_ptr<Brain> br = brain.Load();
  const int64_t t = now();
  std::lock_guard lock(live.mu);
  if (br) br->Use([&](livesync::SyncBrain& sb) { sb.PersonSet(id, t); });
  live.moves.ForgetId(id);
}

std::optional<int64_t> Host::hostOwnProposal() {
  auto* l = companion<HostProposalListener>();
  if (l == nullptr) return std::nullopt;
  const Proposal p = l->HostOwnProposalMs();
  if (!p.known || p.ms < -kMaxTuneMs || p.ms > kMaxTuneMs) return std::nullopt;
  return p.ms;
}

TunesById Host::Tunes() const {
  TunesById out;
  for (const std::shared_ptr<LineConn>& line : snapshotConns()) {
    const std::shared_ptr<remote> m = line->Tag<remote>();
    if (m && m->tuneKnown.load()) out[m->id] = {m->nudgeMs.load(), m->tuneLocked.load() ? 1 : 0};
  }
  return out;
}

MsById Host::Fines() const {
  MsById out;
  for (const std::shared_ptr<LineConn>& line : snapshotConns()) {
    const std::shared_ptr<remote> m = line->Tag<remote>();
    if (m && m->tuneKnown.load() && m->fineMs.load() != 0) out[m->id] = m->fineMs.load();
  }
  return out;
}

MsById Host::Proposals() const {
  MsById out;
  for (const std::shared_ptr<LineConn>& line : snapshotConns()) {
    const std::shared_ptr<remote> m = line->Tag<remote>();
    if (m && m->tuneKnown.load() && m->proposalKnown.load()) out[m->id] = m->proposalMs.load();
  }
  return out;
}

}  // namespace palimbrosa::party
