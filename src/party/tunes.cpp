// The members' own tunes, stepping out of the sound and the host's beep. A member over its
// command budget still gets its tune and its step stored (they describe the device, and the next
// line would only repeat them); only the broadcast that tells everyone waits a second.
#include "party/client.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace {

constexpr int64_t kBeepStopMs = 8000;
constexpr int64_t kBeepAheadMs = 600;

}  // namespace

void Host::tuneFrom(const LineCall& call) {
  remote& m = *call.member;
  const int64_t nu = wire::OptInt64(&call.msg, "nu", 0);
  if (nu < -kMaxTuneMs || nu > kMaxTuneMs) return;
  const FollowUp step =
      reconcileCorrection(call.member, nu, wire::OptInt(&call.msg, "ca", 0) == 1);
  const bool known = m.tuneKnown.load();
  if (wire::OptInt(&call.msg, "pm", 0) == 1) PathMoved(m.id);
  const int64_t t = now();
  if (known && nu != m.nudgeMs.load()) {
    m.tuneAt.store(t);
    m.earSeq.fetch_add(1);
  }
  m.nudgeMs.store(nu);
  m.tuneLocked.store(wire::OptBool(&call.msg, "lk", false));
  m.tuneKnown.store(true);
  m.ea.store(wire::OptInt(&call.msg, "ea", 0) == 1);
  const int64_t fine = RoundFine(wire::OptInt64(&call.msg, "fn", 0));
  if (fine != m.fineMs.load()) {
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
  entries.push_back(wire::Object{
      {"id", hostId}, {"nu", listener->HostOwnNudgeMs()}, {"lk", listener->HostOwnTuneLocked()}});
  for (const std::shared_ptr<LineConn>& line : snapshotConns()) {
    const std::shared_ptr<remote> m = line->Tag<remote>();
    if (!m || !m->tuneKnown.load()) continue;
    wire::Object e{{"id", m->id}, {"nu", m->nudgeMs.load()}, {"lk", m->tuneLocked.load()}};
    if (const int64_t fine = m->fineMs.load(); fine != 0) e.emplace("fn", fine);
    entries.push_back(std::move(e));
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
