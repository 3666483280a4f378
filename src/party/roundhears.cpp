// Who a listening round hears: devices in earphones are heard by no microphone, so they are
// left out and cannot be the reference; and the room book's verdict on a round's window.
#include "livesync/facts.h"
#include "party/host.h"

namespace palimbrosa::party {
namespace {

constexpr const char* kMusicChanged =
    "the music changed while the phones listened (a pause, a seek or a new song)";

bool hearable(const remote& m) {
  return !m.out.load() && !m.rest.load() && !m.ea.load();
}

}  // namespace

bool Host::InEarphones(const std::string& id) const {
  if (id.empty() || id == hostId) return false;
  const std::shared_ptr<remote> m = lineFor(id).second;
  return m && m->ea.load();
}

int Host::hearableCount() const {
  int n = hostOut.load() ? 0 : 1;
  for (const std::shared_ptr<remote>& m : remotes())
    if (hearable(*m)) ++n;
  return n;
}

bool Host::earphonesLeftOutId(const std::string& id) const {
  if (id.empty() || id == hostId) return false;
  const std::shared_ptr<remote> m = lineFor(id).second;
  // While fewer than two devices can be heard, one in earphones is all the round has.
  return m && m->ea.load() && hearableCount() >= 2;
}

std::pair<std::string, bool> Host::refForRound(const std::string& ref, bool earReady) const {
  if (!InEarphones(ref)) return {ref, false};
  if (!hostOut.load() && earReady) return {hostId, true};
  for (const std::shared_ptr<remote>& m : remotes())
    if (m->id != ref && hearable(*m)) return {m->id, true};
  return {"", true};
}

void Host::roomNoteFx(const wire::DjFx& ev) {
  room.noteFx(ev.Fx, ev.At, ev.Ramp, !DjFxNow().empty(), now());
}

bool Host::StageCountingDown() {
  const std::shared_ptr<const wire::KarStage> call = kstage.cur.load();
  return call && now() < call->EndHostMs;
}

std::string Host::roomDirtyWhyLocked(int64_t t0, bool fxOn, const wire::PlaybackState& st) {
  if (live.askSeq != 0 && st.Seq != live.askSeq) return kMusicChanged;
  if (fxOn) return kRoomFx;
  // An effect that went off unsaid must not spoil this window from its start.
  room.fxGone(t0);
  return room.dirtyWhy(t0, live.windowMs);
}

void Host::roomDropLocked(std::unique_lock<std::mutex>& lk, const std::string& reason) {
  lk.unlock();
  listener->OnSongStartLine("🎧 the listening window is dropped: " + reason +
                            " — it moves nobody and counts nothing");
  std::string sentence = reason;
  if (!sentence.empty() && sentence[0] >= 'a' && sentence[0] <= 'z') sentence[0] -= 'a' - 'A';
  const std::string report = livesync::SyncFactsVoidedLine() + sentence + " — listening again.";
  liveCalAdj({}, report, nullptr);
  listener->OnLiveReport(report);
}

}  // namespace palimbrosa::party
