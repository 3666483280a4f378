// The long-lived loops that Start launches, and the small pieces of the features' state that
// the page-message table reaches in this object. Each loop runs until the object's stop signal.
#include "app/app.h"
#include "app/core/seams.h"
#include "app/core/watchdog.h"
#include "app/games/games.h"
#include "app/karaoke/karaoke.h"
#include "app/party/party.h"
#include "app/timing/timing.h"

namespace palimbrosa::app {

void App::clockLoop(std::stop_token st) {
  auto pace = [&] { return clockPace ? clockPace(st, 500) : detail::waitOrStop(st, 500); };
  for (int64_t tick = 1; pace(); tick++) {
    bool ready = false;
    bool inParty = false;
    {
      std::lock_guard lock(mu);
      ready = pageReady;
      inParty = role != 0;
    }
    // Every 10 s: a laptop pulled off or put on its charger during a party is told.
    if (inParty && tick % 20 == 0) partyFacet().powerSay(false);
    if (inParty && tick % 120 == 0) timing().syncPulse();
    if (ready) {
      emit(clockMessage(*this));
    }
    guarded("the dancers' beat", [this] { beatTick(); });
  }
}

void App::voiceLevelLoop(std::stop_token st) {
  karaoke().voiceLevelLoop(st);
}

void App::gamesStart() {
  games().start();
}

// ---- device timing ----

void App::keepStartLead(const wire::Object& m) {
  auto it = m.find("nl");
  // The page sends whole numbers, which decode as integers; anything else is not a lead.
  if (it == m.end() || it->second.kind() != wire::Value::Kind::Int) return;
  int64_t nl = it->second.asInt();
  if (nl < 0 || nl > 700) return;
  bool changed = false;
  settings->Set([&](SettingsFields& s) {
    changed = s.StartLead != nl;
    s.StartLead = nl;
  });
  if (changed) settings->Save();
}

// ---- karaoke ----

void App::setKarDuration(int64_t ms) {
  kar.durationMs = ms;
}

bool App::karSinging() {
  return kar.singing.load();
}

void App::setVoiceOutLatency(int ms) {
  kar.outLatency.store(ms);
  karaoke().voicePageLatency(ms);
}

void App::addRendererLate(int n) {
  karaoke().voicePageLate(n);
}

}  // namespace palimbrosa::app
