// The members' own tunes, stepping out of the sound and the host's beep. A member over its
// command budget still gets its tune and its step stored (they describe the device, and the next
// line would only repeat them); only the broadcast that tells everyone waits a second.
#include <cinttypes>
#include <cstdio>

#include "party/client.h"
#include "party/host.h"
#include "party/timing_lines.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace {

constexpr int64_t kBeepStopMs = 8000;
constexpr int64_t kBeepAheadMs = 600;
// A member's own moves are noted at most this often.
constexpr int64_t kOwnSaidEveryMs = 5000;
// The own-move note recalls a desk move this recent.
constexpr int64_t kDeskRecentMs = 30000;

}  // namespace

void Host::tuneFrom(const LineCall& call) {
  remote& m = *call.member;
  const std::optional<TuneLine> line = ReadTune(call.msg);
  if (!line) return;
  const int64_t nu = line->nu;
  const bool answer = line->answer;
  const FollowUp step = reconcileCorrection(call.member, nu, answer);
  const bool known = m.tuneKnown.load();
  const bool pathMoved = line->pathMoved;
  if (pathMoved) PathMoved(m.id);
  const int64_t t = now();
  if (const int64_t was = m.nudgeMs.load(); known && nu != was) {
    // A move that answers a correction, or lands one still settling, keeps the reading from
    // before it; the device's own move makes that reading stale at once.
    tuneMoved(m.id, /*drop=*/!(answer || TuneSettling(m.id)));
    m.tuneAt.store(t);
    m.earSeq.fetch_add(1);
    if (!answer) {
      ownMoveSaid(m, was, nu, pathMoved);
      leashExitPersonMoved(m.id);
    }
  }
  m.nudgeMs.store(nu);
  m.tuneLocked.store(line->locked);
  m.tuneKnown.store(true);
  m.ea.store(line->earphones);
  const int64_t fine = line->fine;
  if (fine != m.fineMs.load()) {
    leashExitPersonMoved(m.id);
    m.tuneAt.store(t);
    m.earSeq.fetch_add(1);
  }
  if (!known) m.tuneAt.store(t);
  m.fineMs.store(fine);
  noteProposal(m, call.msg);
  if (!known) placeNewcomer(call.member);
  if (call.overBudget) {
    later(tunesLater, [this] { BroadcastTunes(); });
  } else {
    BroadcastTunes();
  }
  if (step) step();
}

void Host::ownMoveSaid(remote& member, int64_t was, int64_t nu, bool pathMoved) {
  const int64_t t = now();
  if (const int64_t said = member.ownSaidAt.load(); t - said >= 0 && t - said < kOwnSaidEveryMs)
    return;
  member.ownSaidAt.store(t);
  std::string suffix = pathMoved ? "; its sound path moved" : "";
  if (const int64_t at = member.deskAt.load(); at != 0 && t - at >= 0 && t - at < kDeskRecentMs) {
    char ago[32];
    std::snprintf(ago, sizeof ago, "%.1f", static_cast<double>(t - at) / 1000.0);
    suffix += "; the desk set it to " + signedMs(member.deskNu.load()) + " ms " + ago + " s ago";
  }
  hostNote("🎚 " + listedName(member.id) + " says its tune is " + signedMs(nu) +
           " ms (this host had " + signedMs(was) + suffix + ") — the desk shows what it says");
}

void Host::stepFrom(const LineCall& call) {
  const bool out = wire::OptInt(&call.msg, "out", 0) == 1;
  if (call.member->out.exchange(out) == out) return;
  netStepped(call.member->id, out);
  if (call.overBudget) {
    later(membersLater, [this] { broadcastMembers(); });
  } else {
    broadcastMembers();
  }
}

void Host::BroadcastTunes() {
  wire::List entries;
  auto* f = companion<HostFineListener>();
  entries.push_back(TunesEntryOf(hostId, listener->HostOwnNudgeMs(), listener->HostOwnTuneLocked(),
                                 f ? RoundFine(f->HostOwnFineMs()) : 0, hostOwnProposal(), false));
  for (const std::shared_ptr<LineConn>& line : snapshotConns()) {
    const std::shared_ptr<remote> m = line->Tag<remote>();
    if (!m || !m->tuneKnown.load()) continue;
    entries.push_back(TunesEntryOf(
        m->id, m->nudgeMs.load(), m->tuneLocked.load(), m->fineMs.load(),
        m->proposalKnown.load() ? std::optional<int64_t>(m->proposalMs.load()) : std::nullopt,
        m->ea.load()));
  }
  broadcast(wire::Object{{"type", "tunes"}, {"t", std::move(entries)}});
  listener->OnTunesChanged();
}

void Host::HostBeep(bool on) {
  const int64_t t0 = now() + kBeepAheadMs;
  broadcast(wire::Object{{"type", "beep"}, {"on", on}, {"t0", t0}});
  listener->OnBeep(on, t0);
}

void Host::beepFrom(bool on) {
  HostBeep(on);
  // A beep left on by a phone that went away must not sound forever.
  std::lock_guard lock(beepMu);
  if (beepTimer) beepTimer->Stop();
  beepTimer = nullptr;
  if (!on) return;
  beepTimer = timers.After(kBeepStopMs, [self = weak_from_this()] {
    enter(self, [](Host& host) { host.HostBeep(false); });
  });
}

void Host::stopBeepTimer() {
  std::lock_guard lock(beepMu);
  if (beepTimer) beepTimer->Stop();
  beepTimer = nullptr;
}

}  // namespace palimbrosa::party
