// The rest lift: while some devices of the party rest, the room misses their sound, and this PC
// plays a step or two louder on its own speakers to make up for it. The lift is only ever added
// on the page, on top of this PC's own level; the level the person set is never changed.
//
// Everything here runs on the karaoke work queue, which alone touches rb.
#include <algorithm>
#include <cstdio>

#include "app/app.h"
#include "app/party/party.h"
#include "app/party/restmath.h"
#include "app/timing/timing.h"

namespace palimbrosa::app {

namespace {

constexpr int kLiftStep = 5;

}  // namespace

void Party::sendRestLift(int pct) {
  app.emit({{"m", "restLift"}, {"pct", pct}});
}

void Party::syncRestBoost() {
  std::string myId;
  int c = 0;
  app.settings->Read([&](const SettingsFields& s) {
    myId = s.Id;
    c = s.Volume;
  });
  bool out = false;
  int partyRole = 0;
  std::vector<wire::Member> list;
  {
    std::lock_guard lock(app.mu);
    out = app.role != 0 && app.stepped;
    partyRole = app.role;
    list = app.members;
  }
  bool rests = false;
  {
    std::lock_guard lock(app.nt.mu);
    rests = app.nt.resting;
  }

  const bool inParty = partyRole != 0 && list.size() > 1;
  int active = 0, playing = 0;
  for (const wire::Member& m : list) {
    const bool me = !myId.empty() && m.Id == myId;
    if (me ? out : m.Out) continue;
    active++;
    if (!(me ? rests : m.Rest)) playing++;
  }
  const std::shared_ptr<const wire::KaraokeState> karaoke = app.karShared.load();
  const bool sings = karaoke && karaoke->On && !karaoke->SingerId.empty();
  const bool off = !inParty || sings;
  const double need = off || out || rests ? 0 : restNeedDb(active, playing);
  if (!inParty || active - playing < 1) rb.optOut = false;

  // Asking for the sound output may wait on the sound server, so it is asked only when it counts.
  int speakers = -1;
  auto onOwnSpeakers = [&] {
    if (speakers < 0) speakers = app.timing().ownSpeakersNow() ? 1 : 0;
    return speakers == 1;
  };

  int steps = 0;
  if (!off && !out && !rests && !rb.optOut && c >= 1 && need >= 0.5 && onOwnSpeakers()) {
    const restTable table = restVolumeTable(c);
    steps = restSteps(&table, 0, table.n, need);
  }

  if (steps == rb.steps) {
    if (steps > 0 && c == rb.base) return;
    if (steps == 0) {
      if (rb.told != 0) {
        rb.told = 0;
        sendRestLift(0);
      }
      return;
    }
  }
  if (steps > 0) {
    const int to = std::min(c + kLiftStep * steps, 100);
    char text[240];
    std::snprintf(text, sizeof text,
                  "🔊 louder while %d of %d rest: +%d step(s) of this PC's volume (%d → %d of 100; "
                  "the room lost %.1f dB)",
                  active - playing, active, steps, c, to, need);
    app.rec->Note("PARTY", text);
    rb.steps = steps;
    rb.base = c;
    rb.setTo = to;
    if (rb.told != to - c) {
      rb.told = to - c;
      sendRestLift(rb.told);
    }
    return;
  }
  const char* why = out || rests      ? "this PC rests or stepped out"
                    : sings           ? "somebody sings"
                    : !inParty        ? "out of the party"
                    : onOwnSpeakers() ? "nobody rests now"
                                      : "the sound left this PC's own speakers";
  char text[200];
  std::snprintf(text, sizeof text, "🔊 the volume goes back to %d of 100 (%s)", c, why);
  app.rec->Note("PARTY", text);
  restForget();
}

void Party::restVolumeMoved(int pct) {
  if (rb.setTo < 0) return;
  char text[200];
  std::snprintf(
      text, sizeof text,
      "🔊 the volume was moved (%d → %d): the rest's lift is forgotten, this volume stands",
      rb.setTo, pct);
  app.rec->Note("PARTY", text);
  restForget();
  rb.optOut = true;
}

void Party::restForget() {
  rb.steps = 0;
  rb.base = -1;
  rb.setTo = -1;
  if (rb.told != 0) {
    rb.told = 0;
    sendRestLift(0);
  }
}

void Party::restResend() {
  if (rb.told != 0) sendRestLift(rb.told);
}

}  // namespace palimbrosa::app
