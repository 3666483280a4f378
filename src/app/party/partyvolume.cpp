// Three small books beside a join: the token that marks the hellos of a join the person chose,
// the party's one volume level and how each change of it moves this PC's own level, and the
// deck's moves in the party's log.
#include <algorithm>
#include <cstdio>

#include "app/app.h"
#include "app/party/party.h"
#include "partyvol/partyvol.h"
#include "wire/guard.h"

namespace palimbrosa::app {
namespace {

// The party echoing this PC's own level back within this time is this PC's own word, not a move.
constexpr int64_t kEchoMs = 10000;

}  // namespace

void Party::freshJoinBegin(const std::string& ip, int port) {
  std::string how;
  {
    std::lock_guard lock(app.mu);
    // Taken and emptied in one step, so a later join cannot log this one's reason.
    how = std::exchange(joinHow, "");
  }
  {
    std::lock_guard lock(app.nt.mu);
    // A new token for each chosen join; whoever still holds the earlier one keeps that object,
    // unchanged by this join.
    app.nt.fj = std::make_shared<party::FreshJoin>();
  }
  app.rec->Note("HUMAN", "📨 joining the party at " + ip + ":" + std::to_string(port) +
                             " (this PC's person chose it — " +
                             (how.empty() ? "from the first screen" : how) + ")");
}

// May be null, when no join was begun or the party's stop dropped the token.
std::shared_ptr<party::FreshJoin> Party::freshJoinToken() {
  std::lock_guard lock(app.nt.mu);
  return app.nt.fj;
}

// The generation is read now, not when the task runs: a change still queued when a new party
// raises volGen is then dropped instead of moving the level there.
void Party::onPartyVolume(int pct) {
  int64_t gen = 0;
  {
    std::lock_guard lock(app.nt.mu);
    gen = app.nt.volGen;
  }
  app.post([this, pct, gen] { partyVolumeHeard(pct, gen); });
}

void Party::partyVolumeHeard(int pct, int64_t gen) {
  if (pct < 0 || pct > 100) return;
  int partyRole = 0;
  {
    std::lock_guard lock(app.mu);
    partyRole = app.role;
  }
  const int64_t t = app.now();
  int prev = -1;
  bool echo = false;
  {
    std::lock_guard lock(app.nt.mu);
    if ((partyRole != 1 && partyRole != 2) || gen != app.nt.volGen) return;
    // Even an echo is stored, so the next change is measured from the level the party really has.
    prev = std::exchange(app.nt.partyVol, pct);
    // With 40 set here at 5000 ms, a 40 heard at 9000 ms is an echo; a 45, or a 40 heard at 15000
    // ms, is a move.
    echo = app.nt.ownSetAt != 0 && t - app.nt.ownSetAt < kEchoMs && pct == app.nt.ownSetPct;
    // One setting excuses one echo; the same level heard again is treated as a move.
    if (echo) app.nt.ownSetAt = 0;
  }
  int vol = 0;
  app.settings->Read([&](const SettingsFields& s) { vol = s.Volume; });
  // The change starts from the level including the rest lift: 60 with 15 told gives 75, and 95
  // with 15 stops at 100. A PC at 0 stays at 0, whatever the lift.
  const int own = vol <= 0 ? 0 : std::min(vol + std::max(rb.told, 0), 100);
  const int next = echo ? vol : static_cast<int>(partyvol::ApplyPC(prev, pct, own));
  app.settings->Set([&](SettingsFields& s) { s.Volume = next; });

  const bool lifted = rb.setTo >= 0 || rb.told != 0;
  char head[160];
  char from[24] = "";
  if (prev >= 0) std::snprintf(from, sizeof from, "%d → ", prev);
  std::snprintf(head, sizeof head, "🔊 the party's volume %s%d %%: this PC %d → %d", from, pct, own,
                next);
  std::string line = head;
  if (echo) {
    line += " (its own level was made the party's)";
  } else if (prev >= 0 && pct > 0 && pct != prev) {
    char db[80];
    // Seven points count as 3 dB, so 40 → 54 logs +6.0 dB. A move to 0 has no such figure and is
    // left out above.
    std::snprintf(db, sizeof db, " (%+.1f dB: %.0f dB a %d %% step)", (pct - prev) * 3.0 / 7.0, 3.0,
                  7);
    line += db;
  }
  if (lifted)
    line += " — the rest's lift ends: what the party set is what plays until nobody rests";
  app.rec->Note("PARTY", line);
  if (lifted) restForget();
  // Set on every accepted volume, lifted or not, and before syncRestBoost runs below, so that step
  // already sees it.
  rb.optOut = true;
  app.emit({{"m", "volume"}, {"pct", next}, {"party", pct}});
  syncRestBoost();
  // The party view shows the party's volume too.
  pushParty();
}

void Party::partyVolumeWelcome(const std::shared_ptr<party::Client>& c) {
  if (!c) return;
  const int vol = c->WelcomeVolume();
  int64_t gen = 0;
  {
    std::lock_guard lock(app.nt.mu);
    gen = app.nt.volGen;
  }
  app.post([this, vol, gen] {
    bool adopted = false;
    {
      std::lock_guard lock(app.nt.mu);
      // Dropped when a new party has begun since, when the welcome carried no usable level, or
      // when the level is already known.
      if (gen != app.nt.volGen || vol < 0 || vol > 100 || vol == app.nt.partyVol) return;
      // The first level heard is only a starting point: a PC at 70 joining a party at 40 stays at
      // 70, and later changes count from 40.
      if (app.nt.partyVol < 0) {
        app.nt.partyVol = vol;
        adopted = true;
      }
    }
    if (!adopted) {
      // A level that differs from the known one, as after a reconnect, is a missed change and
      // moves this PC. Called with nt's lock released, since it takes that lock itself.
      partyVolumeHeard(vol, gen);
      return;
    }
    int own = 0;
    app.settings->Read([&](const SettingsFields& s) { own = s.Volume; });
    char line[200];
    std::snprintf(line, sizeof line,
                  "🔊 the party's volume is %d %% — this PC keeps its own level (%d); the master's "
                  "presses move it from there",
                  vol, own);
    app.rec->Note("PARTY", line);
    app.emit({{"m", "volume"}, {"pct", own}, {"party", vol}});
  });
}

// Negative while no party volume is known.
int Party::partyVolumeNow() {
  std::lock_guard lock(app.nt.mu);
  return app.nt.partyVol;
}

void Party::seedHostVolume(const std::shared_ptr<party::Host>& h) {
  const int v = partyVolumeNow();
  // An unknown volume is not seeded, so the host keeps the level it starts with.
  if (h && v >= 0) h->SeedVolume(v);
}

void Party::noteDeckMove(const std::string& from, const std::string& to) {
  if (to.empty() || to == from) return;
  // This PC by those words even where the member list names it.
  std::string name = to == app.ownId() ? "this PC" : "";
  if (name.empty()) {
    std::lock_guard lock(app.mu);
    for (const wire::Member& m : app.members)
      if (m.Id == to && !m.Name.empty()) {
        name = m.Name;
        break;
      }
  }
  // With no name in the list, the log falls back on the id.
  if (name.empty()) name = wire::Text(to, 24);
  app.rec->Note("PARTY", "🎛 the deck went to " + name);
}

}  // namespace palimbrosa::app
