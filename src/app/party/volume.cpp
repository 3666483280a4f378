// The party's volume from this PC: while it holds the deck its volume keys, arrow keys and slider
// move every device's volume in whole steps instead of its own level; a hosting PC gives the
// party its own level as the first volume.
#include <algorithm>
#include <cstdio>

#include "app/app.h"
#include "app/party/party.h"

namespace palimbrosa::app {

namespace {

// A move that follows the previous one within this time belongs to the same burst: one log line.
constexpr int64_t kBurstMs = 3000;
// This PC's own word on the volume stands until the party's echo, at most this long.
constexpr int64_t kUnechoedMs = 10000;
constexpr int kVolumeStep = 5;

std::string percentLine(const char* format, int pct) {
  char text[200];
  std::snprintf(text, sizeof text, format, pct);
  return text;
}

}  // namespace

// Where the party's volume goes from this PC: to its host, or on the line to the host. Empty
// when the gate is closed.
struct Party::volumeRoute {
  std::shared_ptr<party::Host> host;
  std::shared_ptr<party::Client> client;
  int ownLevel = 100;
  explicit operator bool() const { return host || client; }
};

Party::volumeRoute Party::volumeGate() {
  bool keysOff = false;
  std::string myId;
  volumeRoute r;
  app.settings->Read([&](const SettingsFields& s) {
    keysOff = s.VolKeysOff;
    r.ownLevel = s.Volume;
    myId = s.Id;
  });
  std::lock_guard lock(app.mu);
  const bool holdsDeck = !myId.empty() && app.djId == myId;
  if (keysOff || app.role == 0 || !(app.role == 1 || app.connected) || !holdsDeck) return {};
  if (app.role == 1) r.host = app.host;
  if (app.role == 2) r.client = app.client;
  return r;
}

void Party::sendPartyVolume(const volumeRoute& r, int pct) {
  if (r.host) {
    r.host->DjVolume(pct);
  } else if (r.client) {
    r.client->send({{"type", "cmd_volume"}, {"pct", pct}});
  }
}

bool Party::VolumeKey(bool up) {
  if (!volGate.load()) return false;
  app.emit({{"m", "volKey"}, {"dir", up ? 1 : -1}});
  return true;
}

void Party::volumeStep(int dir) {
  if (dir != 1 && dir != -1) return;
  const volumeRoute r = volumeGate();
  if (!r) return;
  const int64_t t = app.now();
  int base = 0, next = 0;
  int64_t lastRun = 0;
  {
    std::lock_guard lock(app.nt.mu);
    base = app.nt.partyVol >= 0 ? app.nt.partyVol : r.ownLevel;
    if (app.nt.volLastSent >= 0 && app.nt.volLastSent == base) app.nt.volLastSent = -1;
    // Presses faster than the party's echo build on this PC's own last word.
    if (app.nt.volLastSent >= 0 && t - app.nt.volLastSentAt < kUnechoedMs)
      base = app.nt.volLastSent;
    lastRun = app.nt.volRunAt;
    app.nt.volRunAt = t;
    next = std::clamp(base + kVolumeStep * dir, 0, 100);
    app.nt.volLastSent = next;
    app.nt.volLastSentAt = t;
  }
  if (t - lastRun > kBurstMs)
    app.rec->Note(
        "HUMAN",
        percentLine("🔊 the master's volume keys move the party's volume (from %d %%)", base));
  sendPartyVolume(r, next);
}

void Party::volumeTo(int pct) {
  if (pct < 0 || pct > 100) return;
  const volumeRoute r = volumeGate();
  if (!r) return;
  const int64_t t = app.now();
  int64_t lastRun = 0;
  int partyVol = -1;
  {
    std::lock_guard lock(app.nt.mu);
    lastRun = app.nt.volRunAt;
    partyVol = app.nt.partyVol;
    app.nt.volRunAt = t;
    app.nt.volLastSent = pct;
    app.nt.volLastSentAt = t;
  }
  if (partyVol < 0) {
    partyVolumeFromRow(pct);
  } else if (t - lastRun > kBurstMs) {
    app.rec->Note(
        "HUMAN",
        percentLine("🔊 this PC's volume control moves the party's volume (from %d %%)", partyVol));
  }
  sendPartyVolume(r, pct);
}

void Party::volSliderSent(int pct) {
  const int64_t t = app.now();
  std::lock_guard lock(app.nt.mu);
  app.nt.volLastSent = pct;
  app.nt.volLastSentAt = t;
}

void Party::setVolKeys(bool on) {
  app.settings->Update([&](SettingsFields& s) { s.VolKeysOff = !on; });
  app.rec->Note("HUMAN", std::string("🔊 the volume keys ") +
                             (on ? "move the party's volume" : "are this PC's own"));
  pushParty();
}

void Party::partyVolumeStart(const std::shared_ptr<party::Host>& h) {
  if (!h) return;
  int v = 100;
  app.settings->Read([&](const SettingsFields& s) { v = std::clamp(s.Volume, 0, 100); });
  {
    std::lock_guard lock(app.nt.mu);
    app.nt.partyVol = v;
  }
  h->SeedVolume(v);
  app.rec->Note("PARTY",
                percentLine("🔊 the party's volume starts at this PC's own level, %d %% — a "
                            "device that joins keeps its own level, and the deck holder's "
                            "volume control moves every device from where it is",
                            v));
}

void Party::partyVolumeFromRow(int pct) {
  {
    std::lock_guard lock(app.mu);
    if (app.role == 0) return;
  }
  const int64_t t = app.now();
  {
    std::lock_guard lock(app.nt.mu);
    app.nt.ownSetPct = pct;
    app.nt.ownSetAt = t;
  }
  app.rec->Note("HUMAN",
                percentLine("🔊 this PC's volume made the party's: %d %% (every device moves "
                            "by the change)",
                            pct));
}

}  // namespace palimbrosa::app
