// Remembered places on the host: where a member's tune sat when it played together with this PC.
// The application keeps the memory (PlaceListener); the host offers a fresh joiner its place in
// the welcome, puts it back there a little after its first tune, and tells the application when
// a member was found in place by a round this PC heard or by a person's desk set that held.
#include <algorithm>
#include <cstdlib>

#include "livesync/roundmoves.h"
#include "party/client.h"
#include "party/host.h"

namespace palimbrosa::party {
namespace {

// Within this a joiner already sits at its place; beyond kPlaceFarMs it is not the same place.
constexpr int64_t kPlaceNearMs = 40;
constexpr int64_t kPlaceFarMs = 350;
// A round mark needs a tune that stood this long.
constexpr int64_t kTuneStoodMs = 15000;
// In step by its seat: a reading this fresh, this close.
constexpr int64_t kSeatFreshMs = 9000;
constexpr int64_t kSeatInStepMs = 40;
constexpr int kEarLooks = 3;

}  // namespace

int64_t Host::hostTuneTotal() {
  auto* fine = companion<HostFineListener>();
  return listener->HostOwnNudgeMs() + (fine ? RoundFine(fine->HostOwnFineMs()) : 0);
}

bool Host::placeRunsRounds() {
  const std::string dj = djId.Load();
  if (dj.empty()) return false;
  if (dj == hostId) return true;
  const std::shared_ptr<remote> m = lineFor(dj).second;
  return m && (m->out.load() || m->rest.load() || m->ea.load());
}

void Host::placeWelcome(const remote& member, wire::Object& welcome) {
  auto* pl = companion<PlaceListener>();
  if (!pl || !member.freshJoin || !placeRunsRounds()) return;
  const Place p = pl->PlaceOf(member.id);
  if (!p.known) return;
  // Its fine tune is not known yet, so it is not taken off.
  welcome["st"] = std::clamp(p.ms + hostTuneTotal(), -kMaxTuneMs, kMaxTuneMs);
}

void Host::placeNewcomer(const std::shared_ptr<remote>& member) {
  auto* pl = companion<PlaceListener>();
  if (!pl || !member || !member->freshJoin || !pl->PlaceOf(member->id).known) return;
  const int64_t seen = member->deskSeq.load();
  timers.After(placeNewcomerMs.load(),
               [self = weak_from_this(), weak = std::weak_ptr<remote>(member), seen] {
                 enter(self, [&](Host& host) {
                   if (const std::shared_ptr<remote> m = weak.lock()) host.placeNewcomerNow(m, seen);
                 });
               });
}

std::string Host::placeBlock(const remote& member) {
  if (!placeRunsRounds()) return "the deck's holder runs the rounds";
  if (djId.Load() == member.id) return "it holds the deck";
  if (member.tuneLocked.load()) return "it is held";
  if (member.ea.load()) return "its sound is in earphones or on Bluetooth";
  if (member.out.load() || member.rest.load()) return "it stepped out or rests";
  {
    std::lock_guard lock(karaokeMu);
    if (karaoke.On && karaoke.SingerId == member.id) return "it sings";
  }
  if (sp.on.load()) return "a speech is on";
  return "";
}

void Host::placeNewcomerNow(const std::shared_ptr<remote>& member, int64_t deskSeq) {
  auto* pl = companion<PlaceListener>();
  if (!pl || !running.load() || partyOver.load() || lineFor(member->id).second != member) return;
  const Place p = pl->PlaceOf(member->id);
  if (!p.known) return;
  const std::string name = listedName(member->id);
  std::string line;
  int64_t was = 0, target = 0;
  bool placed = false;
  {
    std::lock_guard lock(deskMu);
    // Somebody used the desk on it meanwhile: the person's word stands.
    if (member->deskSeq.load() != deskSeq) return;
    const std::string why = placeBlock(*member);
    if (!why.empty()) {
      line = "🎯 " + name + " joined — this PC remembers its place, and leaves it: " + why;
    } else {
      was = member->nudgeMs.load();
      target = std::clamp(hostTuneTotal() + p.ms - member->fineMs.load(), -kMaxTuneMs, kMaxTuneMs);
      const int64_t d = std::llabs(target - was);
      if (d < kPlaceNearMs) {
        line = "🎯 " + name + " joined at " + livesync::signedText(was) + " ms — " + std::to_string(d) +
               " ms from where it played together with this PC (" + p.why + "): left there";
      } else if (d <= kPlaceFarMs) {
        deskTune(member->id, target, false);
        placed = true;
        line = "🎯 " + name + " starts at " + livesync::signedText(target) + " ms (it joined at " +
               livesync::signedText(was) + "): where it played together with this PC — " + p.why +
               "; one desk tap (↶) undoes it";
      } else {
        line = "🎯 " + name + " joined at " + livesync::signedText(was) + " ms — " + std::to_string(d) +
               " ms from where this PC remembers it (" + livesync::signedText(target) + " ms: " + p.why +
               "): too far to be the same place, left to the rounds";
      }
    }
  }
  listener->OnSongStartLine(line);
  if (placed) pl->OnPlaced(member->id, was, target);
}

bool Host::placeWireInStep(const std::string& id) {
  const wire::PlaybackState st = State();
  const int64_t t = now();
  {
    std::lock_guard lock(wb.posMu);
    const auto it = wb.posReports.find(id);
    if (it == wb.posReports.end() || it->second.seq != st.Seq) return false;
    // Where a device passes while it catches up after a stall is not where it plays.
    if (const auto d = wb.wdev.find(id); d != wb.wdev.end() && d->second.cu) return false;
  }
  std::lock_guard lock(wb.seatsMu);
  const auto it = wb.seats.find(id);
  if (it == wb.seats.end()) return false;
  const engine::Seat& seat = it->second;
  return seat.LastAt != 0 && t - seat.LastAt <= kSeatFreshMs &&
         std::llabs(seat.LastMs) <= kSeatInStepMs;
}

void Host::placeMicMarks(const std::vector<std::string>& ids) {
  auto* pl = companion<PlaceListener>();
  if (!pl || ids.empty()) return;
  const int64_t t = now();
  const int64_t total = hostTuneTotal();
  for (const std::string& id : ids) {
    const std::shared_ptr<remote> m = lineFor(id).second;
    if (!m || !m->tuneKnown.load() || m->ea.load() || IsOut(id)) continue;
    // A tune that just moved was not what the round heard.
    if (t - m->tuneAt.load() < kTuneStoodMs || !placeWireInStep(id)) continue;
    const int64_t nu = m->nudgeMs.load();
    pl->OnTogetherMark(id, nu + m->fineMs.load() - total, nu, false);
  }
}

void Host::placeEarArm(const std::string& id, int64_t nu) {
  if (!companion<PlaceListener>() || id.empty() || id == hostId) return;
  const std::shared_ptr<remote> m = lineFor(id).second;
  if (!m) return;
  const int64_t seqNow = m->earSeq.fetch_add(1) + 1;
  placeEarLook(m, seqNow, nu, hostTuneTotal(), 0);
}

void Host::placeEarLook(const std::shared_ptr<remote>& m, int64_t earSeq, int64_t nu,
                        int64_t total, int look) {
  if (look > 0) {
    if (!running.load() || lineFor(m->id).second != m || m->earSeq.load() != earSeq ||
        m->nudgeMs.load() != nu || m->ea.load() || IsOut(m->id) || hostTuneTotal() != total) {
      return;
    }
    const wire::PlaybackState st = State();
    if (!st.Playing || !st.HasMedia() || sp.on.load()) return;
    {
      std::lock_guard lock(karaokeMu);
      if (karaoke.On && !karaoke.SingerId.empty()) return;
    }
    if (!placeWireInStep(m->id)) return;
    if (look == kEarLooks) {
      if (auto* pl = companion<PlaceListener>())
        pl->OnTogetherMark(m->id, nu + m->fineMs.load() - total, nu, true);
      return;
    }
  }
  timers.After(placeEarLookMs.load() / kEarLooks,
               [self = weak_from_this(), weak = std::weak_ptr<remote>(m), earSeq, nu, total, look] {
                 enter(self, [&](Host& host) {
                   if (const std::shared_ptr<remote> r = weak.lock())
                     host.placeEarLook(r, earSeq, nu, total, look + 1);
                 });
               });
}

}  // namespace palimbrosa::party
