// Three small books beside a join: the token that marks the hellos of a join the person chose,
// the party's one volume level and how each change of it moves this PC's own level, and the
// deck's moves in the party's log.
#include <algorithm>
#include <cstdio>

#include "app/app.h"
#include "partyvol/partyvol.h"
#include "wire/guard.h"

namespace palimbrosa::app {
namespace {

// The party echoing this PC's own level back within this time is this PC's own word, not a move.
constexpr int64_t kEchoMs = 10000;

}  // namespace

void App::freshJoinBegin(const std::string& ip, int port) {
  std::string how;
  {
    std::lock_guard lock(mu);
    how = std::exchange(joinHow, "");
  }
  {
    std::lock_guard lock(nt.mu);
    nt.fj = std::make_shared<party::FreshJoin>();
  }
  rec->Note("HUMAN", "📨 joining the party at " + ip + ":" + std::to_string(port) +
                         " (this PC's person chose it — " +
                         (how.empty() ? "from the first screen" : how) + ")");
}

std::shared_ptr<party::FreshJoin> App::freshJoinToken() {
  std::lock_guard lock(nt.mu);
  return nt.fj;
}

void App::onPartyVolume(int pct) {
  int64_t gen = 0;
  {
    std::lock_guard lock(nt.mu);
    gen = nt.volGen;
  }
  post([this, pct, gen] { partyVolumeHeard(pct, gen); });
}

void App::partyVolumeHeard(int pct, int64_t gen) {
  if (pct < 0 || pct > 100) return;
  int partyRole = 0;
  {
    std::lock_guard lock(mu);
    partyRole = role;
  }
  const int64_t t = now();
  int prev = -1;
  bool echo = false;
  {
    std::lock_guard lock(nt.mu);
    if ((partyRole != 1 && partyRole != 2) || gen != nt.volGen) return;
    prev = std::exchange(nt.partyVol, pct);
    echo = nt.ownSetAt != 0 && t - nt.ownSetAt < kEchoMs && pct == nt.ownSetPct;
    if (echo) nt.ownSetAt = 0;
  }
  int vol = 0;
  settings->Read([&](const SettingsFields& s) { vol = s.Volume; });
  const int own = vol <= 0 ? 0 : std::min(vol + std::max(rb.told, 0), 100);
  const int next = echo ? vol : static_cast<int>(partyvol::ApplyPC(prev, pct, own));
  settings->Set([&](SettingsFields& s) { s.Volume = next; });

  const bool lifted = rb.setTo >= 0 || rb.told != 0;
  char head[160];
  char from[24] = "";
  if (prev >= 0) std::snprintf(from, sizeof from, "%d → ", prev);
  std::snprintf(head, sizeof head, "🔊 the party's volume %s%d %%: this PC %d → %d", from, pct,
                own, next);
  std::string line = head;
  if (echo) {
    line += " (its own level was made the party's)";
  } else if (prev >= 0 && pct > 0 && pct != prev) {
    char db[80];
    std::snprintf(db, sizeof db, " (%+.1f dB: %.0f dB a %d %% step)", (pct - prev) * 3.0 / 7.0,
                  3.0, 7);
    line += db;
  }
  if (lifted) line += " — the rest's lift ends: what the party set is what plays until nobody rests";
  rec->Note("PARTY", line);
  if (lifted) restForget();
  rb.optOut = true;
  emit({{"m", "volume"}, {"pct", next}, {"party", pct}});
  syncRestBoost();
  // The party view shows the party's volume too.
  pushParty();
}

void App::partyVolumeWelcome(const std::shared_ptr<party::Client>& c) {
  if (!c) return;
  const int vol = c->WelcomeVolume();
  int64_t gen = 0;
  {
    std::lock_guard lock(nt.mu);
    gen = nt.volGen;
  }
  post([this, vol, gen] {
    bool adopted = false;
    {
      std::lock_guard lock(nt.mu);
      if (gen != nt.volGen || vol < 0 || vol > 100 || vol == nt.partyVol) return;
      if (nt.partyVol < 0) {
        nt.partyVol = vol;
        adopted = true;
      }
    }
    if (!adopted) {
      partyVolumeHeard(vol, gen);
      return;
    }
    int own = 0;
    settings->Read([&](const SettingsFields& s) { own = s.Volume; });
    char line[200];
    std::snprintf(line, sizeof line,
                  "🔊 the party's volume is %d %% — this PC keeps its own level (%d); the master's "
                  "presses move it from there",
                  vol, own);
    rec->Note("PARTY", line);
    emit({{"m", "volume"}, {"pct", own}, {"party", vol}});
  });
}

int App::partyVolumeNow() {
  std::lock_guard lock(nt.mu);
  return nt.partyVol;
}

void App::seedHostVolume(const std::shared_ptr<party::Host>& h) {
  const int v = partyVolumeNow();
  if (h && v >= 0) h->SeedVolume(v);
}

void App::noteDeckMove(const std::string& from, const std::string& to) {
  if (to.empty() || to == from) return;
  // This PC by those words even where the member list names it.
  std::string name = to == ownId() ? "this PC" : "";
  if (name.empty()) {
    std::lock_guard lock(mu);
    for (const wire::Member& m : members)
      if (m.Id == to && !m.Name.empty()) {
        name = m.Name;
        break;
      }
  }
  if (name.empty()) name = wire::Text(to, 24);
  rec->Note("PARTY", "🎛 the deck went to " + name);
}

}  // namespace palimbrosa::app
