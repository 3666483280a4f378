// Newcomers on the PC that hosts and runs the rounds: each member that joins during a song is
// followed until a round has heard it. Once the room can hear it a campaign is started for it;
// after five campaigns or three minutes without a round measuring it, it is left to the regular
// checks. Also the note that no other device plays aloud, so no round can run.
#include <algorithm>

#include "app/app.h"
#include "app/listening/listening.h"

namespace palimbrosa::app {
namespace {

// An awaited member is given up after this many campaigns or this long.
constexpr int kNewcomerChecks = 5;
constexpr int64_t kNewcomerWaitMs = 180'000;

}  // namespace

// Gives false when this PC does not host. It takes app.mu, so a caller must not hold that lock
// already.
bool Listening::newcomerLeftOut(const std::string& id) {
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
  }
  return h && h->NewcomerLeftOut(id);
}

// The caller must hold lv.mu.
bool Listening::newcomersWaitingLocked() {
  return !lv.newcomers.empty();
}

// The caller must hold lv.mu, as liveReset does. Clearing fewSaid also lets hearableSay give its
// note again in the next party.
void Listening::newcomersResetLocked() {
  lv.newcomers.clear();
  if (lv.newTimer) lv.newTimer->Stop();
  lv.newTimer = nullptr;
  lv.fewSaid = false;
}

// Keeps at most one newcomer timer: a pending one is stopped and replaced. With nobody awaited no
// timer is armed. The generation goes along so that a check from before a reset does nothing.
void Listening::newcomersRearm(int64_t ms) {
  std::lock_guard lock(lv.mu);
  if (lv.newcomers.empty()) return;
  if (lv.newTimer) lv.newTimer->Stop();
  const int64_t gen = lv.gen;
  lv.newTimer = app.timers().After(ms, [this, gen] { newcomerCheck(gen); });
}

void Listening::newcomersJoined(const std::vector<std::string>& ids) {
  int64_t t = 0;
  {
    std::lock_guard lock(app.mu);
    t = app.now();
    // Followed while hosting a song that is playing; a join during a pause or without media is not
    // recorded here.
    if (app.role != 1 || !app.state.HasMedia() || !app.state.Playing || ids.empty()) return;
  }
  {
    std::lock_guard lock(lv.mu);
    // A member that joins again overwrites its old entry, so both its checks and its waiting time
    // start from zero.
    for (const std::string& id : ids) lv.newcomers[id] = newcomerWait{0, t};
  }
  newcomersRearm(lv.newcomerFirstMs.load());
}

// Works in steps so that the host is asked without a lock: copy the party, copy the awaited ids,
// ask the host, sort the ids under lv.mu, then note and start a campaign after releasing it.
void Listening::newcomerCheck(int64_t gen) {
  int64_t t = 0;
  std::shared_ptr<party::Host> h;
  std::vector<wire::Member> list;
  {
    std::lock_guard lock(app.mu);
    t = app.now();
    if (app.role == 1) h = app.host;
    list = app.members;
  }
  std::vector<std::string> ids;
  {
    std::lock_guard lock(lv.mu);
    if (gen != lv.gen || !h) return;
    // This timer has just fired, so the handle is dropped before any return that would leave it
    // behind.
    lv.newTimer = nullptr;
    // The campaign under way arms the next check when it ends.
    if (lv.campaign) return;
    for (const auto& [id, w] : lv.newcomers) ids.push_back(id);
  }
  std::map<std::string, std::pair<bool, bool>, std::less<>> asked;  // earphones, unheard
  // The answers are gathered before lv.mu is taken again. Meanwhile a reset or a finished round
  // may have changed the list, which is why the generation and each entry are looked up once more
  // below.
  for (const std::string& id : ids) asked[id] = {h->InEarphones(id), h->NewcomerLeftOut(id)};

  std::vector<std::string> givenUp, candidates, names;
  bool waiting = false;
  {
    std::lock_guard lock(lv.mu);
    if (gen != lv.gen) return;
    for (const std::string& id : ids) {
      const auto w = lv.newcomers.find(id);
      if (w == lv.newcomers.end()) continue;
      const auto m = std::find_if(list.begin(), list.end(),
                                  [&](const wire::Member& x) { return x.Id == id; });
      const auto [ea, unheard] = asked[id];
      // Gone, out, resting or in earphones: no round can be expected to measure it, so it is
      // dropped without a note.
      if (m == list.end() || m->Out || m->Rest || ea) {
        lv.newcomers.erase(w);
        continue;
      }
      const int64_t waited = t - w->second.since;
      // Either limit is enough. A wait of exactly 180000 ms still passes, 180001 does not; after 2
      // checks and 181500 ms the note reads "2 checks, 181 s".
      if (w->second.checks >= kNewcomerChecks || waited > kNewcomerWaitMs) {
        givenUp.push_back(m->Name + " (" + std::to_string(w->second.checks) + " checks, " +
                          std::to_string(waited / 1000) + " s)");
        lv.newcomers.erase(w);
      } else if (unheard) {
        // The host still leaves it out of the rounds, so it keeps its place and is looked at again
        // without a check being counted.
        waiting = true;
      } else {
        candidates.push_back(id);
        names.push_back(m->Name);
      }
    }
  }
  if (!givenUp.empty()) {
    std::string line;
    for (const std::string& g : givenUp) line += (line.empty() ? "" : ", ") + g;
    app.rec->Note("SYNC",
                  "🎧 sync: joined, and no round has heard it — left to the regular checks (is its "
                  "sound on?): " +
                      line);
  }
  if (!candidates.empty()) {
    if (runsRounds()) {
      std::string who;
      for (const std::string& n : names) who += (who.empty() ? "" : ", ") + n;
      // Called without lv.mu. It may start nothing, which is read back from lv.campaign below.
      startCampaign(false, false, 0, who + " joined and no round has heard it yet");
      bool refused = false;
      {
        std::lock_guard lock(lv.mu);
        // A check is charged to each candidate once a campaign is really running in the same
        // generation, and to those still awaited.
        if (lv.campaign && gen == lv.gen) {
          for (const std::string& id : candidates)
            if (auto w = lv.newcomers.find(id); w != lv.newcomers.end()) w->second.checks++;
        }
        refused = !lv.campaign;
      }
      // A refused start counts nothing against them: another look later.
      if (refused) newcomersRearm(lv.newcomerNextMs.load());
    } else {
      std::lock_guard lock(lv.mu);
      // Another device runs the rounds, so following newcomers here ends; the generation keeps a
      // newer party's list untouched.
      if (gen == lv.gen) lv.newcomers.clear();
    }
    return;
  }
  // Reached with no candidate left. Without this timer, a member the host still leaves out would
  // not be looked at again from here.
  if (waiting) newcomersRearm(lv.newcomerFirstMs.load());
}

// Strikes off whoever the last round measured. The list is first checked for being empty, which
// spares asking the host, and the host is asked with lv.mu released.
void Listening::newcomersHeard() {
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
  }
  if (!h) return;
  {
    std::lock_guard lock(lv.mu);
    if (lv.newcomers.empty()) return;
  }
  const party::IdSet measured = h->LiveLastMeasured();
  std::lock_guard lock(lv.mu);
  for (const std::string& id : measured) lv.newcomers.erase(id);
}

void Listening::hearableSay() {
  std::shared_ptr<party::Host> h;
  std::vector<wire::Member> list;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
    list = app.members;
  }
  if (!h || list.size() <= 1 || !runsRounds()) return;
  int inEarphones = 0;
  for (const wire::Member& m : list)
    if (h->InEarphones(m.Id)) inEarphones++;
  // Needs at least one device in earphones, so a small party without any does not set off the
  // note.
  const bool nobodyAloud = inEarphones > 0 && membersIn() < 2;
  bool changed = false;
  {
    std::lock_guard lock(lv.mu);
    // Remembers what was last said, so repeated calls log a line on a change and stay quiet
    // otherwise. A reset sets it to false, so the "plays aloud again" line needs the first note
    // before it.
    changed = lv.fewSaid != nobodyAloud;
    lv.fewSaid = nobodyAloud;
  }
  if (!changed) return;
  app.rec->Note("SYNC", nobodyAloud
                            ? "🎧 sync: every other device plays in earphones or on Bluetooth (or "
                              "stepped out) — no microphone hears them, so no round runs: their "
                              "timing is their person's ear, or their own Bluetooth check"
                            : "🎧 sync: a device plays aloud again — the rounds go on");
}

}  // namespace palimbrosa::app
