// The party's tunes table as this PC sees it, the desk's moves (of this PC's own row, arriving
// from the host, and of other devices, made by this PC's person) and the host's own moves of a
// device.
#include <fmt/format.h>

#include "app/app.h"
#include "app/karaoke/karaoke.h"
#include "app/listening/listening.h"
#include "app/party/party.h"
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

void Timing::OnTunes(const party::TunesById& t) {
  {
    std::lock_guard lock(app.mu);
    app.tunes = t;
  }
  app.emit({{"m", "tunes"}, {"t", tunesObject(t)}});
  app.partyFacet().pushParty();
}

void Timing::OnTunesChanged() {
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
  }
  if (!h) return;
  const std::string me = app.ownId();
  // This PC's own row is read afresh: the host's books know it only from its last tell.
  party::TunesById t = h->Tunes();
  const bool held = app.HostOwnTuneLocked();
  t[me] = {nudgeMs(), held ? 1 : 0};
  party::MsById f = h->Fines();
  if (const int64_t own = fineMs(); own != 0) f[me] = own;
  const party::MsById p = hostDeskProps(h->Proposals());
  {
    std::lock_guard lock(app.mu);
    app.tunes = t;
    app.fines = f;
  }
  app.emit({{"m", "tunes"}, {"t", tunesObject(t)}, {"f", msObject(f)}, {"p", msObject(p)}});
  app.partyFacet().pushParty();
  app.listening().standInCheck();
  app.listening().hearableSay();
}

void Timing::OnSetOwnTune(int64_t ms, bool held) {
  app.karaoke().anchorDeskSet();
  deskOwnTune(ms, held, false);
}

void Timing::OnLeashExit(const std::string& id, int64_t was, int64_t nu) {
  app.emit({{"m", "deskAuto"}, {"id", id}, {"was", was}, {"nu", nu}});
}

void Timing::hostTune(const std::string& id, int64_t ms, bool lk) {
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
  }
  if (h) h->djTune(id, ms, lk);
}

bool Timing::noteDeskTune(const std::string& id, int64_t ms, bool held) {
  wire::PlaybackState s;
  bool holdOff = false;
  {
    std::lock_guard lock(app.mu);
    s = app.state;
    auto row = app.tunes.find(id);
    holdOff = row != app.tunes.end() && row->second.second == 1 && !held && ms == row->second.first;
  }
  const std::string name = app.memberName(id);
  std::string text =
      holdOff ? fmt::format(
                    "🔓 desk: asked to take the hold off {} (at {} ms; its tune says what "
                    "it did)",
                    name, ms)
              : fmt::format("🎚 desk: set {} to {} ms", name, ms);
  if (held) text += " and locked it";
  if (s.HasMedia() && s.Playing) {
    const int64_t party = hostNowMs();
    if (party < s.AnchorMs) {
      text += " (before the song's start)";
    } else {
      // Tenths cut, not rounded: 65.49 s is 65.4 s.
      const int64_t tenths = s.PosAt(party) / 100;
      text += fmt::format(" ({:.1f} s into the song)", static_cast<double>(tenths) / 10);
    }
  }
  app.rec->Note("HUMAN", text);
  return holdOff;
}

}  // namespace palimbrosa::app
