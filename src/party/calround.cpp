// The result of an auto-tune round. A result moves every device's tune, so it is taken only from
// the device the running round waits for (its measurer, which need not hold the deck), only
// while that round runs, and only once: a result with no round, or a second one, is too late.
#include "party/host.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::party {

void Host::armCalWatch(const std::string& measurer, int64_t ms) {
  std::lock_guard lock(calMu);
  if (calTimer) calTimer->Stop();
  calRunning = true;
  calFailed = false;
  calDueAt = now() + ms;
  calMeasurer = measurer;
  calTimer = timers.After(ms, [self = weak_from_this(), measurer] {
    enter(self, [&](Host& host) {
      {
        std::lock_guard lock(host.calMu);
        if (!host.calRunning || host.calMeasurer != measurer) return;
        host.calRunning = false;
        host.calTimer = nullptr;
        // The person already read why this PC could not measure; "never reported back" would
        // contradict it.
        if (host.calFailed) return;
      }
      const std::string name = host.listedName(measurer);
      host.listener->OnHostError("🎤 " + name +
                                     " never reported back — nothing was changed. Try again, or "
                                     "let another device listen.",
                                 "CAL_NO_REPORT", {{"name", name}});
    });
  });
}

void Host::HostCalFailed() {
  std::lock_guard lock(calMu);
  // Only the round this PC measures: the page also says so when just its own chirp could not
  // play, and its ear may still send a result, which is taken as usual.
  if (calRunning && calMeasurer == hostId) calFailed = true;
}

bool Host::isMeasurer(const std::string& id) const {
  std::lock_guard lock(calMu);
  return calRunning && !id.empty() && id == calMeasurer;
}

void Host::calAdj(const MsById& result, const std::string& measurer) {
  if (result.empty()) return;
  bool inTime = false;
  {
    std::lock_guard lock(calMu);
    // Another device's word neither ends the round nor moves anyone.
    if (calRunning && measurer != calMeasurer) return;
    inTime = calRunning && now() <= calDueAt;
    calRunning = false;
    if (calTimer) calTimer->Stop();
    calTimer = nullptr;
  }
  if (!inTime) {
    listener->OnHostError("🎤 a listening result arrived too late to use — nothing was changed.",
                          "CAL_TOO_LATE", {});
    return;
  }
  wire::Object adj;
  for (const auto& [id, ms] : result) {
    adj[id] = ms;
    if (ms != 0 && id != hostId && isMember(id)) tuneMoved(id, false);
  }
  broadcast(wire::Object{{"type", "cal_adj"}, {"adj", std::move(adj)}});
  listener->OnCalAdj(result);
}

}  // namespace palimbrosa::party
