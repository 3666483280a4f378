// What the host and the member's client report: each callback changes the party as this PC sees
// it under mu, lets go, and only then tells the page.
#include <re2/re2.h>

#include "app/app.h"
#include "app/core/stack.h"
#include "app/dj/dj.h"
#include "app/finding/finding.h"
#include "app/games/games.h"
#include "app/karaoke/karaoke.h"
#include "app/listening/listening.h"
#include "app/nethealth/nethealth.h"
#include "app/party/party.h"
#include "app/songs/radio.h"
#include "app/songs/songs.h"
#include "app/staying/staying.h"
#include "app/timing/timing.h"
#include "app/wall/wall.h"
#include "wire/codec.h"

namespace palimbrosa::app {

namespace {

// The host's announcements are its own words, the same on every device of the party. Those the
// party's hosts word alike (a phone's or a PC's) are shown in the person's language; any other
// is shown as the host said it.
std::pair<std::string, wire::Object> saidWords(const std::string& text) {
  static const RE2 added("🎵 (.+?) added (.+)");
  static const RE2 update("🎤 (.+) needs the Palimbrosa update to sing");
  std::string name, title;
  if (RE2::FullMatch(text, added, &name, &title))
    return {"SAID_ADDED", {{"name", name}, {"title", title}}};
  if (RE2::FullMatch(text, update, &name)) return {"SAID_NEEDS_UPDATE", {{"name", name}}};
  for (const char* key : {"RADIO_YT_ONLY", "RADIO_FOUND_NOTHING"})
    if (text == radioSaid(key)) return {key, {}};
  return {"SAID", {{"text", text}}};
}

}  // namespace

int64_t AppCalls::HostOwnNudgeMs() {
  App& app = self();
  int64_t ms = 0;
  app.settings->Read([&](const SettingsFields& s) { ms = s.NudgeMs; });
  return ms;
}

bool AppCalls::HostOwnTuneLocked() {
  App& app = self();
  std::lock_guard lock(app.mu);
  return app.tuneLockedV;
}

void AppCalls::OnWelcome(const std::string& name, const std::vector<wire::Member>& list,
                         const wire::PlaybackState& st, const std::string& deck,
                         const std::vector<wire::QueueItem>& items, bool lockOn) {
  App& app = self();
  if (app.staying().moveRefuses(list)) return;
  std::shared_ptr<party::Client> c;
  std::shared_ptr<joinEar> ear;
  std::string joinLine;
  bool out = false;
  {
    std::lock_guard lock(app.mu);
    if (app.role != 2 || !app.client) return;
    c = app.client;
    joinLine = app.finding().joinWelcomedLocked(ear);
    app.hostName = name;
    app.partyName = name;
    app.members = list;
    app.djId = deck;
    app.queue = items;
    app.locked = lockOn;
    app.connected = true;
    out = app.stepped;
    // The ladder starts over with this line.
    Staying& s = app.staying();
    s.welcomeResetLocked();
    app.netHold = false;
    std::string hostId;
    for (const wire::Member& m : list)
      if (m.IsHost) {
        hostId = m.Id;
        break;
      }
    s.lineWelcomedLocked(hostId);
  }
  // Queued before anything the new line brings, so no call of the last party outlives it.
  post([this] { self().karaoke().stageWelcome(); });
  {
    // The join's hellos are answered: later lines come back as reconnects.
    std::lock_guard lock(app.nt.mu);
    app.nt.fj.reset();
  }
  app.netHealth().netWelcome(c);
  if (ear) ear->Stop();
  if (!joinLine.empty()) app.rec->Note("NET", joinLine);
  app.rec->Note("PARTY", "welcome to " + wire::Quote(name) + " — " + std::to_string(list.size()) +
                             " in the party, deck " + deck);
  app.setTitle("Palimbrosa · " + name);
  app.partyFacet().pushParty();
  OnState(st);
  app.djFacet().djOnQueue(items);
  // The host learns at once that this PC came back silent.
  post([this] { self().partyFacet().syncRestBoost(); });
  post([this] { self().karaoke().singerMembersMoved(); });
  if (out) c->send({{"type", "step"}, {"out", 1}});
  app.timing().sendOwnTune();
  app.toastKey("PARTY_WELCOME", {{"name", name}});
  app.staying().flushPendingQueue();
  app.games().on(c->HostCarriesGames());
}

void AppCalls::OnMembersChanged(const std::vector<wire::Member>& list) {
  App& app = self();
  size_t oldCount = 0;
  std::vector<std::string> newIds;
  {
    std::lock_guard lock(app.mu);
    oldCount = app.members.size();
    for (const wire::Member& m : list)
      if (oldCount != 0 && std::none_of(app.members.begin(), app.members.end(),
                                        [&](const wire::Member& o) { return o.Id == m.Id; }))
        newIds.push_back(m.Id);
    app.members = list;
  }
  const bool someoneNew = !newIds.empty();
  if (oldCount != 0 && oldCount < list.size())
    app.noteKey("PARTY_SOMEONE_JOINED", {{"n", list.size()}});
  app.partyFacet().masterOfferMembers(list);
  app.listening().placeMembers(list);
  app.listening().standInCheck();
  if (someoneNew) {
    app.listening().newcomersJoined(newIds);
    app.listening().liveOnJoin();
  }
  app.listening().hearableSay();
  app.wall().wallNeedsAllPanels(list);
  app.partyFacet().pushParty();
  app.wall().pushWall();
  post([this] { self().partyFacet().syncRestBoost(); });
  post([this] { self().karaoke().singerMembersMoved(); });
  app.games().rosterNow();
}

void AppCalls::OnDjChanged(const std::string& id) {
  App& app = self();
  const std::string myId = app.ownId();
  std::string old;
  {
    std::lock_guard lock(app.mu);
    old = app.djId;
    app.djId = id;
  }
  const bool mine = !id.empty() && id == myId;
  if (old != id) {
    app.partyFacet().noteDeckMove(old, id);
    app.listening().handHoldDeck(old, id);
    app.djFacet().djDeckMoved(old, id);
  }
  if (mine) app.noteKey("DECK_YOURS");
  app.listening().standInCheck();
  app.partyFacet().masterOfferOnDeck(id);
  app.partyFacet().asksChanged();
}

void AppCalls::OnQueueChanged(const std::vector<wire::QueueItem>& items) {
  App& app = self();
  {
    std::lock_guard lock(app.mu);
    app.queue = items;
  }
  app.partyFacet().pushParty();
  app.djFacet().djOnQueue(items);
  post([this] { self().songs().vetAhead(self().karSnap()); });
  post([this, notEmpty = !items.empty()] { self().songs().radioSide().queueChanged(notEmpty); });
}

void AppCalls::OnLockChanged(bool lockOn) {
  App& app = self();
  {
    std::lock_guard lock(app.mu);
    app.locked = lockOn;
  }
  app.partyFacet().masterOfferClose();
  app.partyFacet().pushParty();
}

void AppCalls::OnAnnounce(const std::string& text) {
  App& app = self();
  app.rec->Note("PARTY", text);
  auto [key, vars] = saidWords(text);
  app.noteKey(key, std::move(vars));
}

void AppCalls::OnKicked() {
  App& app = self();
  app.rec->Note("PARTY", "👢 removed from the party by the master");
  {
    std::lock_guard lock(app.mu);
    app.userLeft = true;
  }
  emit({{"m", "kicked"}});
  // Leaving closes the very client whose line task is calling.
  task("leaving the party", [this] { leaveParty("kicked"); });
}

void AppCalls::OnHostError(const std::string& text, const std::string& key,
                           const wire::Object& vars) {
  App& app = self();
  app.rec->Note("WARN", text);
  app.toastKey(key, vars);
}

void AppCalls::OnDjAsked(const std::string& name, const std::string&) {
  self().rec->Note("PARTY", "asked for the deck: " + name);
}

void AppCalls::OnVolume(int32_t pct) {
  self().partyFacet().onPartyVolume(pct);
}

void AppCalls::OnHostNote(const std::string& text) {
  self().rec->Note("PARTY", text);
}

void AppCalls::OnHostWarn(const std::string& text) {
  App& app = self();
  // Written as a guarded task's failure is, with the stack where the host caught it.
  app.rec->Note("WARN", text);
  app.rec->Note("WARN", stackAsOneLine());
}

void AppCalls::OnState(const wire::PlaybackState& st) {
  self().timing().applyIncoming(st);
}

void AppCalls::OnClockSync(int64_t, int64_t) {
  App& app = self();
  std::shared_ptr<const clock::Sync> cs = app.timing().liveSync();
  if (!cs || !cs->IsReady()) return;
  const int64_t offset = cs->OffsetMs();
  app.staying().noteGoodOffset(cs, offset);
  app.timing().clockSay(cs, offset);
  app.timing().relockWhenClockReady();
}

void AppCalls::OnDisconnected(const std::string& why, party::EndKind kind) {
  self().lineEnded(nullptr, why, kind);
}

void App::lineEnded(const std::shared_ptr<party::Client>& line, const std::string& why,
                    party::EndKind kind) {
  std::shared_ptr<party::Client> c;
  bool welcomed = false;
  {
    std::lock_guard lock(mu);
    // A line this PC ended itself may have been replaced since (a join the person started):
    // the new line is not the one that ended.
    if (line && client != line) return;
    c = client;
    welcomed = connected;
    connected = false;
    // A lost call-back line holds back no redial any more.
    finding().callBackLineLostLocked();
    if (welcomed && role == 2) staying().lineLostLocked(hostIp, hostPort);
    if (role != 2 || userLeft || !c) return;
  }
  rec->Note("NET", "disconnected: " + why);
  partyFacet().pushParty();
  if (welcomed) {
    staying().migrationOrReconnect();
    return;
  }
  if (staying().moveLineFailed(c, why)) return;
  if (c->Heard()) {
    staying().knockAgain(c, "the host answered but closed the line without a welcome");
    return;
  }
  if (finding().joinDialFailed(c, why, kind)) return;
  if (staying().noRouteRedial(c)) return;
  staying().migrationOrReconnect();
}

void AppCalls::OnDenied(const std::string& reason) {
  App& app = self();
  app.rec->Note("PARTY", "denied: " + reason);
  // Said after the welcome only, and no answer to a round: the page words it itself.
  if (reason == party::kQueueFullReason) return app.partyFacet().sayQueueFull();
  // The next knock's wait counts from the refusal: it is set before the page hears of it.
  std::shared_ptr<party::Client> c;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 2 && !app.connected) {
      app.staying().noteRefusalLocked(reason);
      c = app.client;
    }
  }
  if (c) app.staying().knockSoon(c, reason);
  // An older host refusing a round nobody asked for is no news for the person.
  const auto [roundPending, personAsked] = app.listening().liveRoundRefused();
  if (!roundPending || personAsked) emit({{"m", "denied"}, {"reason", reason}});
}

void AppCalls::OnProfiles(const std::string&) {
  // The phones' profiles table is theirs; this PC shows nothing of it.
}

void AppCalls::OnLyrics(const std::string& key, const wire::List& lines) {
  App& app = self();
  karaoke::Lines got = karaoke::FromJSON(lines);
  // The record's generation lives on the work queue, out of this line task's reach. Queued
  // under mu while this PC is still a member on a line, the lyrics run before the teardown that
  // a leaving or a take-over queues once it has changed those under mu, so they never reach the
  // record made after it. The queue's own lock, taken here under mu, is never held while a step
  // runs.
  std::lock_guard lock(app.mu);
  if (app.role != 2 || app.userLeft || !app.client) return;
  post([this, key, got = std::move(got)] { self().karaoke().karOnLyrics(key, got); });
}

}  // namespace palimbrosa::app
