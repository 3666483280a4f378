// The leash exit: when the rounds keep sending a device the same correction and it keeps doing
// less (its leash or its lock), the host that runs the rounds steps its tune from the desk, by at
// most 150 ms and once per song, so that the device leaves its leash. The book of refusals and
// the blocks that keep a step off live here.
#include <algorithm>

#include "engine/desync.h"
#include "party/client.h"
#include "party/host.h"

namespace palimbrosa::party {
namespace {

int sign(int64_t v) { return (v > 0) - (v < 0); }

std::string plusMs(int64_t v) {
  std::string s = v > 0 ? "+" : "";
  return s += std::to_string(v);
}

}  // namespace

// ---- the book ----

int64_t leashExit::medianSent(const std::vector<leashRefusal>& run) {
  if (run.empty()) return 0;
  std::vector<int64_t> v;
  for (const leashRefusal& r : run) v.push_back(r.sent);
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void leashExit::songLocked(const std::string& key, int64_t s) {
  if (key != song) {
    song = key;
    seq = s;
    for (auto& [id, d] : dev) {
      d.run.clear();
      d.stepped = false;
      d.moved = false;
    }
  } else if (s != seq) {
    seq = s;
    for (auto& [id, d] : dev) d.run.clear();
  }
}

leashDev& leashExit::entryLocked(const std::string& id) {
  if (auto it = dev.find(id); it != dev.end()) return it->second;
  // The deck holder's desk can name any id: ids that never had or no longer have a line go
  // first, so the book stays small. Live lines are far fewer than the bound.
  if (dev.size() >= kLeashMaxDevs && liveFn)
    std::erase_if(dev, [&](const auto& e) { return !liveFn(e.first); });
  return dev[id];
}

leashVerdict leashExit::note(const std::string& id, const std::string& key, int64_t s,
                             int64_t now, int64_t sent, int64_t did, double sure,
                             const std::string& ref) {
  std::lock_guard lock(mu);
  songLocked(key, s);
  leashDev& d = entryLocked(id);
  const bool refusal =
      sent != 0 && std::llabs(did) < std::llabs(sent) && (did == 0 || sign(did) == sign(sent));
  if (!refusal) {
    d.run.clear();
    return {};
  }
  if (!d.run.empty()) {
    const leashRefusal& last = d.run.back();
    const int64_t age = now - last.at;
    if (sign(last.sent) != sign(sent) || age < 0 || age > kLeashChainMs || last.ref != ref)
      d.run.clear();
  }
  d.run.push_back(leashRefusal{now, sent, ref});
  if (d.run.size() > kLeashRunMax) d.run.erase(d.run.begin());
  leashVerdict v;
  v.count = static_cast<int>(d.run.size());
  v.median = medianSent(d.run);
  const bool agree = std::all_of(d.run.begin(), d.run.end(), [&](const leashRefusal& r) {
    return std::llabs(r.sent) >= kLeashMinSentMs && std::llabs(r.sent - v.median) <= kLeashAgreeMs;
  });
  v.due = !d.stepped && !d.moved && now >= d.quietTill && d.run.size() >= kLeashRunMin &&
          d.run.back().at - d.run.front().at >= kLeashSpanMs && agree && sure >= kLeashMinSure;
  return v;
}

void leashExit::spend(const std::string& id) {
  std::lock_guard lock(mu);
  leashDev& d = entryLocked(id);
  d.stepped = true;
  d.run.clear();
}

void leashExit::personMoved(const std::string& id, int64_t now) {
  std::lock_guard lock(mu);
  leashDev& d = entryLocked(id);
  d.run.clear();
  d.quietTill = std::max(d.quietTill, now + kLeashHandMs);
}

void leashExit::forget(const std::string& id) {
  std::lock_guard lock(mu);
  if (auto it = dev.find(id); it != dev.end()) it->second.run.clear();
}

std::string leashExit::stepBlock(const std::string& id, int64_t now) {
  std::lock_guard lock(mu);
  const auto it = dev.find(id);
  if (it == dev.end()) return "";
  if (it->second.moved) return "its sound moved in this song";
  if (now < it->second.quietTill) return "a person's hand on it";
  return "";
}

void leashExit::pathMoved(const std::string& id, const std::string& key, int64_t s) {
  std::lock_guard lock(mu);
  songLocked(key, s);
  leashDev& d = entryLocked(id);
  d.moved = true;
  d.run.clear();
}

size_t leashExit::Size() {
  std::lock_guard lock(mu);
  return dev.size();
}

// ---- the host's side ----

leashWish Host::leashExitNote(const remote& member, const sentCorr& corr, int64_t did) {
  // A round the deck holder asked for is its campaign's business, not this host's.
  if (!corr.ours) {
    lx.forget(member.id);
    return {};
  }
  const wire::PlaybackState st = State();
  const leashVerdict v =
      lx.note(member.id, songKeyOf(st), st.Seq, now(), corr.sent, did, corr.sure, corr.ref);
  if (!v.due || !leashExitBlock(member).empty()) return {};
  lx.spend(member.id);
  return leashWish{v.median, v.count, true};
}

void Host::leashExitPersonMoved(const std::string& id) {
  if (!id.empty()) lx.personMoved(id, now());
}

void Host::leashExitPathMoved(const std::string& id) {
  const wire::PlaybackState st = State();
  lx.pathMoved(id, songKeyOf(st), st.Seq);
}

std::string Host::leashExitWireSays(const std::string& id) {
  if (CatchingUp(id)) return "it is catching up after a stall";
  int lv = -1;
  {
    std::lock_guard lock(wb.seatsMu);
    if (auto s = wb.seats.find(id); s != wb.seats.end()) lv = engine::Level(&s->second, now());
  }
  if (lv == 1) return "the wire reads it drifting";
  if (lv == 2) return "the wire reads it far out";
  return "";
}

std::string Host::leashExitBlock(const remote& member) {
  if (!placeRunsRounds()) return "the deck's holder runs the rounds";
  if (djId.Load() == member.id) return "it holds the deck";
  if (member.tuneLocked.load()) return "it is locked";
  if (member.ea.load()) return "its sound is in earphones or on Bluetooth";
  if (member.out.load() || member.rest.load()) return "it stepped out or rests";
  {
    std::lock_guard lock(karaokeMu);
    if (karaoke.On && karaoke.SingerId == member.id) return "it sings";
  }
  if (sp.on.load()) return "a speech is on";
  if (std::string b = lx.stepBlock(member.id, now()); !b.empty()) return b;
  return leashExitWireSays(member.id);
}

void Host::leashExitStep(const std::shared_ptr<remote>& member, int64_t wish, int agreeing) {
  if (!member) return;
  std::unique_lock lk(deskMu);
  if (const std::string block = leashExitBlock(*member); !block.empty()) {
    lk.unlock();
    listener->OnSongStartLine("🎛 the rounds agreed " + std::to_string(agreeing) + " times on " +
                              listedName(member->id) + " — no auto step: " + block);
    return;
  }
  const int64_t tune = member->nudgeMs.load();
  // The device's own anchor may know better how far: take its proposal when it points the same
  // way.
  if (member->proposalKnown.load()) {
    const int64_t toward = member->proposalMs.load() - tune;
    if (toward != 0 && sign(toward) == sign(wish)) wish = toward;
  }
  const int64_t nu =
      std::clamp(tune + std::clamp(wish, -kLeashStepMs, kLeashStepMs), -kMaxTuneMs, kMaxTuneMs);
  if (nu == tune) return;
  deskTune(member->id, nu, member->tuneLocked.load());
  lk.unlock();
  const std::string dj = djId.Load();
  const std::string why = dj == hostId ? "auto; one desk tap undoes it"
                                       : "auto, this PC standing in for " + listedName(dj) +
                                             "'s rounds; the master's desk sets it back";
  listener->OnSongStartLine("🎛 the rounds agreed " + std::to_string(agreeing) + " times — moved " +
                            listedName(member->id) + " to " + plusMs(nu) + " ms (" + why + ")");
  if (auto* l = companion<LeashExitListener>()) l->OnLeashExit(member->id, tune, nu);
}

}  // namespace palimbrosa::party
