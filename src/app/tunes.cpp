// The party's tunes table as this PC sees it, the desk's moves (of this PC's own row, arriving
// from the host, and of other devices, made by this PC's person), the host's own moves of a
// device, and the small party callbacks of this part: a refusal, the volume, the profiles.
#include <fmt/format.h>

#include "app/app.h"
#include "app/karaoke/karaoke.h"
#include "app/listening/listening.h"
#include "app/staying/staying.h"
#include "app/timing/timing.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace {

wire::Object tunesObject(const party::TunesById& t) {
  wire::Object out;
  for (const auto& [id, tune] : t)
    out[id] = wire::List{tune.first, static_cast<int64_t>(tune.second)};
  return out;
}

}  // namespace

wire::Object msObject(const party::MsById& m) {
  wire::Object out;
  for (const auto& [id, ms] : m)
    out[id] = ms;
  return out;
}

void App::OnTunes(const party::TunesById& t) {
  {
    std::lock_guard lock(mu);
    tunes = t;
  }
  emit({{"m", "tunes"}, {"t", tunesObject(t)}});
  pushParty();
}

void App::OnTunesChanged() {
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(mu);
    if (role == 1) h = host;
  }
  if (!h) return;
  const std::string me = ownId();
  // This PC's own row is read afresh: the host's books know it only from its last tell.
  party::TunesById t = h->Tunes();
  const bool held = HostOwnTuneLocked();
  t[me] = {nudgeMs(), held ? 1 : 0};
  party::MsById f = h->Fines();
  if (const int64_t own = fineMs(); own != 0) f[me] = own;
  const party::MsById p = hostDeskProps(h->Proposals());
  {
    std::lock_guard lock(mu);
    tunes = t;
    fines = f;
  }
  emit({{"m", "tunes"}, {"t", tunesObject(t)}, {"f", msObject(f)}, {"p", msObject(p)}});
  pushParty();
  listening().standInCheck();
  listening().hearableSay();
}

void App::OnSetOwnTune(int64_t ms, bool held) {
  karaoke().anchorDeskSet();
  deskOwnTune(ms, held, false);
}

void App::OnLeashExit(const std::string& id, int64_t was, int64_t nu) {
  emit({{"m", "deskAuto"}, {"id", id}, {"was", was}, {"nu", nu}});
}

void App::hostTune(const std::string& id, int64_t ms, bool lk) {
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(mu);
    if (role == 1) h = host;
  }
  if (h) h->djTune(id, ms, lk);
}

bool App::noteDeskTune(const std::string& id, int64_t ms, bool held) {
  wire::PlaybackState s;
  bool holdOff = false;
  {
    std::lock_guard lock(mu);
    s = state;
    auto row = tunes.find(id);
    holdOff = row != tunes.end() && row->second.second == 1 && !held && ms == row->second.first;
  }
  const std::string name = memberName(id);
  std::string text =
      holdOff ? fmt::format(
                    "🔓 desk: asked to take the hold off {} (at {} ms; its tune says what "
                    "it did)",
                    name, ms)
              : fmt::format("🎚 desk: set {} to {} ms", name, ms);
  if (held) text += " and locked it";
  if (s.HasMedia() && s.Playing) {
    const int64_t party = timing().hostNowMs();
    if (party < s.AnchorMs) {
      text += " (before the song's start)";
    } else {
      // Tenths cut, not rounded: 65.49 s is 65.4 s.
      const int64_t tenths = s.PosAt(party) / 100;
      text += fmt::format(" ({:.1f} s into the song)", static_cast<double>(tenths) / 10);
    }
  }
  rec->Note("HUMAN", text);
  return holdOff;
}

void App::OnDenied(const std::string& reason) {
  rec->Note("PARTY", "denied: " + reason);
  // An older host refusing a round nobody asked for is no news for the person.
  const auto [roundPending, personAsked] = listening().liveRoundRefused();
  if (!roundPending || personAsked) emit({{"m", "denied"}, {"reason", reason}});
  std::shared_ptr<party::Client> c;
  {
    std::lock_guard lock(mu);
    if (role == 2 && !connected) {
      staying().knockRefusal = reason;
      c = client;
    }
  }
  if (c) staying().knockSoon(c, reason);
}

void App::OnProfiles(const std::string&) {
  // The phones' profiles table is theirs; this PC shows nothing of it.
}

}  // namespace palimbrosa::app
