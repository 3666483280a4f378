// Standing in for the deck holder: when the device holding the deck is a member that cannot run
// the listening rounds (stepped out, resting, or hearing the music in earphones), the host PC
// runs the campaign in its place, with itself as the reference, and hands the rounds back when
// the holder can run them again, the deck moves or the holder asks for a round itself.
#include "app/app.h"
#include "app/listening/listening.h"
#include "wire/guard.h"

namespace palimbrosa::app {

namespace {
// Upper limit handed to wire::Text for a holder's name in the notes here.
constexpr int kHolderNameUnits = 24;
}  // namespace

// Returns an empty standing unless this PC hosts, another listed member holds the deck and one of
// the three reasons below applies. Role, host, holder and members are copied in one locked step,
// so the checks after it work on one consistent picture while app.mu is free.
Listening::standing Listening::standIn() {
  std::shared_ptr<party::Host> h;
  std::string holder;
  std::vector<wire::Member> list;
  {
    std::lock_guard lock(app.mu);
    if (app.role != 1 || !app.host) return {};
    h = app.host;
    holder = app.djId;
    list = app.members;
  }
  if (holder.empty() || holder == app.ownId()) return {};
  for (const wire::Member& m : list) {
    if (m.Id != holder) continue;
    std::string reason;
    // The order picks the reason told: a member that has both stepped out and is resting is
    // reported as "stepped out".
    if (m.Out)
      reason = "stepped out";
    else if (m.Rest)
      reason = "resting";
    else if (h->InEarphones(m.Id))
      reason = "its sound in earphones or on Bluetooth";
    else
      return {};
    return {holder, wire::Text(m.Name.empty() ? holder : m.Name, kHolderNameUnits), reason};
  }
  // The holder is not in the member list, so there is nobody to stand in for.
  return {};
}

bool Listening::runsRounds() {
  return iHoldTheDeck() || !standIn().id.empty();
}

void Listening::standInSay(const std::string& id, const std::string& name,
                           const std::string& reason) {
  // The key joins device and reason, so repeated calls write one note, while a new reason for the
  // same device is told again. standFor is stored each time because standInCheck needs it to word
  // the end.
  const std::string key = id + "|" + reason;
  bool same = false;
  {
    std::lock_guard lock(lv.mu);
    same = key == lv.standSaid;
    lv.standSaid = key;
    lv.standFor = id;
  }
  if (!same)
    app.rec->Note("SYNC", "🎧 sync: " + name + " holds the deck but cannot run the rounds (" +
                              reason + ") — this PC stands in, itself the reference, until " +
                              name + " can");
}

void Listening::standInCheck() {
  bool ran = false;
  std::string standFor, best;
  {
    std::lock_guard lock(lv.mu);
    ran = lv.campaign;
    standFor = lv.standFor;
    best = lv.bestReport;
  }
  if (!iHoldTheDeck()) {
    const standing who = standIn();
    if (who.id.empty()) {
      if (ran) {
        std::string holder;
        {
          std::lock_guard lock(app.mu);
          holder = app.djId;
        }
        const std::string name = holderName(holder);
        // The same holder means it recovered; another one means the deck moved. Standing in for A,
        // the first text is used while A still holds the deck, the second once B does.
        if (!standFor.empty() && standFor == holder)
          endCampaignWhy(false, best,
                         name + " can run the rounds again — this PC hands them back");
        else
          endCampaignWhy(false, best,
                         "the deck went to " + name +
                             " — the rounds are its to run now; this PC's campaign ends");
      } else {
        std::lock_guard lock(lv.mu);
        lv.standSaid.clear();
      }
    } else if (ran) {
      standInSay(who.id, who.name, who.reason);
    }
    return;
  }
  if (standFor.empty()) return;
  {
    std::lock_guard lock(lv.mu);
    lv.standFor.clear();
    lv.standSaid.clear();
  }
  if (ran) app.rec->Note("SYNC", "🎧 sync: the deck is this PC's — its campaign goes on as its own");
}

void Listening::OnDeckRound(const std::string& byId) {
  if (iHoldTheDeck()) return;
  bool ran = false;
  std::string best;
  {
    std::lock_guard lock(lv.mu);
    ran = lv.campaign;
    if (ran) {
      // No round is left and the current one counts as done, and the watchdog is stopped, all in
      // one locked step before endCampaignWhy runs with lv.mu free.
      lv.roundsLeft = 0;
      lv.roundDone = lv.roundSeq;
      if (lv.watchdog) lv.watchdog->Stop();
      lv.watchdog = nullptr;
    }
    best = lv.bestReport;
  }
  if (ran)
    endCampaignWhy(false, best,
                   holderName(byId) +
                       " asked for a round itself — the rounds are its own again; this PC's "
                       "stand-in ends");
}

std::string Listening::holderName(const std::string& id) {
  if (id == app.ownId()) return "this PC";
  return wire::Text(app.memberName(id), kHolderNameUnits);
}

}  // namespace palimbrosa::app
