// The listening round's opening and its envelopes: "listen" to every line, the envelopes that
// come back as "env" (and this PC's own), and the books kept straight when the music moves.
#include <algorithm>
#include <cmath>
#include <thread>

#include "livesync/envelope.h"
#include "party/host.h"
#include "party/timing_lines.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace {

constexpr int64_t kDefaultLeadMs = 900;
constexpr int64_t kMaxLeadMs = 15000;
constexpr int32_t kDefaultWindowMs = 10000;
constexpr int32_t kMaxWindowMs = 20000;
constexpr int32_t kDefaultLagMs = 600;
constexpr int32_t kMaxLagMs = 2000;
// Envelopes still on their way when the window closes get this long.
constexpr int64_t kSolveGraceMs = 2500;

// live.mu held: this envelope completes the round and no other has started its solve. An
// envelope replaced, or this PC's own coming last, finds the round complete once more.
bool solveDueLocked(liveRound& live, size_t expected) {
  if (live.envs.size() < expected || live.solveStarted) return false;
  live.solveStarted = true;
  return true;
}

}  // namespace

bool Host::hostEar() const {
  auto* ear = companion<HostEarListener>();
  return ear == nullptr || ear->HostHasEar();
}

bool Host::HostLiveStart(const std::string& ref, bool quiet, int32_t ms, int32_t lag,
                         int64_t lead) {
  if (stageRefuses()) return false;
  return liveStartIf(ref, quiet, ms, lag, lead, false, true);
}

bool Host::HostLiveStartIdle(const std::string& ref, bool quiet, int32_t ms, int32_t lag,
                             int64_t lead) {
  if (stageRefuses()) return false;
  return liveStartIf(ref, quiet, ms, lag, lead, true, true);
}

bool Host::stageRefuses() {
  const std::shared_ptr<const wire::KarStage> call = kstage.cur.load();
  if (!call || now() >= call->EndHostMs) {
    stageNoRoundSaid.store(false);
    return false;
  }
  if (!stageNoRoundSaid.exchange(true)) hostNote("🎤 no round while a stage call counts down");
  return true;
}

bool Host::liveStartIf(std::string ref, bool quiet, int32_t ms, int32_t lag, int64_t lead,
                       bool idleOnly, bool ours) {
  if (ref.empty() || !running.load() || partyOver.load()) return false;
  if (InEarphones(ref)) {
    const std::string choice = refForRound(ref, hostEar()).first;
    const std::string pair = ref + "→" + choice;
    if (eaRefSaid.Exchange(pair) != pair) {
      hostNote(choice.empty()
                   ? "🎧 no round: " + listedName(ref) +
                         " is in earphones and no other device can be the reference"
                   : "🎧 " + listedName(ref) + " is in earphones: the rounds are lined up to " +
                         listedName(choice));
    }
    if (choice.empty()) return false;
    ref = choice;
  }
  const int64_t askSeq = State().Seq;
  IdSet newcomers = newcomersLeftOutNow(ref);
  int64_t t0 = 0;
  int32_t windowMs = 0;
  {
    std::lock_guard lock(live.mu);
    // Asked again under the round's lock: a Stop between the first look and here has already
    // cleared the round, and a round opened after it would stay in flight for ever.
    if (!running.load() || partyOver.load()) return false;
    if (idleOnly && live.t0 != 0) return false;
    if (!quiet) live.moves.Unlock();
    live.envs.clear();
    live.solveStarted = false;
    live.leftOut = std::move(newcomers);
    lead = lead <= 0 ? kDefaultLeadMs : std::min(lead, kMaxLeadMs);
    t0 = now() + lead;
    live.t0 = t0;
    live.askSeq = askSeq;
    live.refId = ref;
    live.quiet = quiet;
    live.ours = ours;
    live.windowMs = windowMs = ms > 0 ? std::min(ms, kMaxWindowMs) : kDefaultWindowMs;
    live.maxLagMs = lag > 0 ? std::min(lag, kMaxLagMs) : kDefaultLagMs;
    // A replaced round's timer and late envelopes meet another t0 and change nothing.
    if (live.timer) live.timer->Stop();
    live.timer = timers.After(lead + windowMs + kSolveGraceMs, [self = weak_from_this(), t0] {
      enter(self, [t0](Host& host) { host.liveSolve(t0); });
    });
  }
  broadcast(wire::Object{
      {"type", "listen"}, {"t0", t0}, {"ms", windowMs}, {"ref", ref}, {"quiet", quiet}});
  listener->OnListenWindow(t0, windowMs, ref, quiet);
  return true;
}

void Host::liveCmdFrom(const LineCall& call) {
  const bool quiet = wire::OptBool(&call.msg, "quiet", false);
  const int32_t ms = std::min(wire::OptInt(&call.msg, "ms", 0), kMaxWindowMs);
  const int32_t lag = std::min(wire::OptInt(&call.msg, "lag", 0), kMaxLagMs);
  const int64_t lead = std::min(wire::OptInt64(&call.msg, "lead", 0), kMaxLeadMs);
  // The deck holder's own round: a stage call counting down does not keep it off.
  if (!liveStartIf(call.member->id, quiet, ms, lag, lead, false, false)) return;
  if (auto* deck = companion<DeckRoundListener>()) deck->OnDeckRound(call.member->id);
}

int64_t Host::LiveRoundInFlight() {
  std::lock_guard lock(live.mu);
  return live.t0;
}

std::pair<std::string, bool> Host::LiveLastRef() {
  std::lock_guard lock(live.mu);
  return {live.lastRef, live.lastRefHeard};
}

void Host::liveEnvFrom(const LineCall& call) {
  const EnvLine line = ReadEnv(call.msg);
  std::optional<std::vector<float>> values = EnvelopeValues(line);
  if (!values) return;
  liveEnvelope(call.member->id, line.t0, std::move(*values));
}

size_t Host::liveMemberCount(bool earReady) {
  size_t n = !hostOut.load() && earReady ? 1 : 0;
  const bool earsLeftOut = hearableCount() >= 2;
  for (const std::shared_ptr<remote>& m : remotes()) {
    if (m->out.load() || m->rest.load() || (m->ea.load() && earsLeftOut)) continue;
    if (!live.leftOut.contains(m->id)) ++n;
  }
  return n;
}

void Host::liveSolveSoon(int64_t t0) {
  std::function<void(int64_t)> seam;
  {
    std::lock_guard lock(live.mu);
    seam = live.solveTaskSeam;
  }
  // The line's reader that brought the last envelope must not wait for the solve.
  std::thread([self = weak_from_this(), t0, seam = std::move(seam)] {
    enter(self, [&](Host& host) {
      if (seam) seam(t0);
      host.liveSolve(t0);
    });
  }).detach();
}

void Host::liveEnvelope(const std::string& sender, int64_t t0, std::vector<float> values) {
  if (IsOut(sender) || earphonesLeftOutId(sender)) return;
  const bool ear = hostEar();
  {
    std::lock_guard lock(live.mu);
    if (live.t0 == 0 || t0 != live.t0) return;
    auto it = live.envs.find(sender);
    if (it == live.envs.end() && live.envs.size() >= kMaxRoundEnvelopes) return;
    if (live.leftOut.contains(sender)) return;
    live.envs.insert_or_assign(sender, std::move(values));
    if (!solveDueLocked(live, liveMemberCount(ear))) return;
  }
  liveSolveSoon(t0);
}

void Host::LiveLocalEnvelope(int64_t t0, std::vector<float> values) {
  if (values.empty() || values.size() > kMaxEnvelopeValues || hostOut.load()) return;
  const bool ear = hostEar();
  {
    std::lock_guard lock(live.mu);
    if (live.t0 == 0 || t0 != live.t0) return;
    live.envs.insert_or_assign(hostId, std::move(values));
    if (!solveDueLocked(live, liveMemberCount(ear))) return;
  }
  liveSolveSoon(t0);
}

void Host::liveUnlock() {
  std::lock_guard lock(live.mu);
  live.moves.Unlock();
}

void Host::liveForget() {
  djSet.plays.fetch_add(1);
  std::lock_guard lock(live.mu);
  live.moves.Forget();
}

void Host::liveStop() {
  std::lock_guard lock(live.mu);
  live.t0 = 0;
  if (live.timer) live.timer->Stop();
  live.timer = nullptr;
  live.envs.clear();
  live.voidT0 = 0;
  live.voidIds.clear();
  live.moves.Unlock();
}

}  // namespace palimbrosa::party
