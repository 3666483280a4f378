// What the host and the member's client report: each callback changes the party as this PC sees
// it under mu, lets go, and only then tells the page.
#include "app/app.h"
#include "app/core/stack.h"
#include "app/finding/finding.h"
#include "app/karaoke/karaoke.h"
#include "app/listening/listening.h"
#include "app/nethealth/nethealth.h"
#include "app/party/party.h"
#include "app/songs/radio.h"
#include "app/songs/songs.h"
#include "app/staying/staying.h"
#include "app/timing/timing.h"
#include "wire/codec.h"

namespace palimbrosa::app {

int64_t App::HostOwnNudgeMs() {
  int64_t ms = 0;
  settings->Read([&](const SettingsFields& s) { ms = s.NudgeMs; });
  return ms;
}

bool App::HostOwnTuneLocked() {
  std::lock_guard lock(mu);
  return tuneLockedV;
}

void App::OnWelcome(const std::string& name, const std::vector<wire::Member>& list,
                    const wire::PlaybackState& st, const std::string& deck,
                    const std::vector<wire::QueueItem>& items, bool lockOn) {
  if (staying().moveRefuses(list)) return;
  std::shared_ptr<party::Client> c;
  std::shared_ptr<joinEar> ear;
  std::string joinLine;
  bool out = false;
  {
    std::lock_guard lock(mu);
    if (role != 2 || !client) return;
    c = client;
    joinLine = finding().joinWelcomedLocked(ear);
    hostName = name;
    partyName = name;
    members = list;
    djId = deck;
    queue = items;
    locked = lockOn;
    connected = true;
    out = stepped;
    // The ladder starts over with this line.
    Staying& s = staying();
    s.reconnects = 0;
    s.knocks = 0;
    s.knockRefusal.clear();
    s.lk.reset();
    s.rj = {};
    netHold = false;
    s.netHoldSince = 0;
    s.netForgiven = 0;
    std::string hostId;
    for (const wire::Member& m : list)
      if (m.IsHost) {
        hostId = m.Id;
        break;
      }
    s.lineWelcomedLocked(hostId);
  }
  {
    // The join's hellos are answered: later lines come back as reconnects.
    std::lock_guard lock(nt.mu);
    nt.fj.reset();
  }
  netHealth().netWelcome(c);
  if (ear) ear->Stop();
  if (!joinLine.empty()) rec->Note("NET", joinLine);
  rec->Note("PARTY", "welcome to " + wire::Quote(name) + " — " + std::to_string(list.size()) +
                         " in the party, deck " + deck);
  setTitle("Palimbrosa · " + name);
  partyFacet().pushParty();
  OnState(st);
  // The host learns at once that this PC came back silent.
  post([this] { partyFacet().syncRestBoost(); });
  if (out) c->send({{"type", "step"}, {"out", 1}});
  timing().sendOwnTune();
  toast("🎉 " + name);
  staying().flushPendingQueue();
}

void App::OnMembersChanged(const std::vector<wire::Member>& list) {
  size_t oldCount = 0;
  std::vector<std::string> newIds;
  {
    std::lock_guard lock(mu);
    oldCount = members.size();
    for (const wire::Member& m : list)
      if (oldCount != 0 && std::none_of(members.begin(), members.end(),
                                        [&](const wire::Member& o) { return o.Id == m.Id; }))
        newIds.push_back(m.Id);
    members = list;
  }
  const bool someoneNew = !newIds.empty();
  if (oldCount != 0 && oldCount < list.size())
    emit({{"m", "note"}, {"text", "someone joined — now " + std::to_string(list.size())}});
  partyFacet().masterOfferMembers(list);
  listening().placeMembers(list);
  listening().standInCheck();
  if (someoneNew) {
    listening().newcomersJoined(newIds);
    listening().liveOnJoin();
  }
  listening().hearableSay();
  partyFacet().pushParty();
  post([this] { partyFacet().syncRestBoost(); });
}

void App::OnDjChanged(const std::string& id) {
  const std::string myId = ownId();
  std::string old;
  {
    std::lock_guard lock(mu);
    old = djId;
    djId = id;
  }
  const bool mine = !id.empty() && id == myId;
  if (old != id) {
    partyFacet().noteDeckMove(old, id);
    listening().handHoldDeck(old, id);
  }
  if (mine) emit({{"m", "note"}, {"text", "🎛 You have the deck"}});
  listening().standInCheck();
  partyFacet().masterOfferOnDeck(id);
  partyFacet().asksChanged();
}

void App::OnQueueChanged(const std::vector<wire::QueueItem>& items) {
  {
    std::lock_guard lock(mu);
    queue = items;
  }
  partyFacet().pushParty();
  post([this] { songs().vetAhead(karSnap()); });
  post([this, notEmpty = !items.empty()] { songs().radioSide().queueChanged(notEmpty); });
}

void App::OnLockChanged(bool lockOn) {
  {
    std::lock_guard lock(mu);
    locked = lockOn;
  }
  partyFacet().masterOfferClose();
  partyFacet().pushParty();
}

void App::OnAnnounce(const std::string& text) {
  rec->Note("PARTY", text);
  emit({{"m", "note"}, {"text", text}});
}

void App::OnKicked() {
  rec->Note("PARTY", "👢 removed from the party by the master");
  {
    std::lock_guard lock(mu);
    userLeft = true;
  }
  emit({{"m", "kicked"}});
  // Leaving closes the very client whose line task is calling.
  task("leaving the party", [this] { leaveParty("kicked"); });
}

void App::OnHostError(const std::string& text) {
  rec->Note("WARN", text);
  toast(text);
}

void App::OnDjAsked(const std::string& name, const std::string&) {
  rec->Note("PARTY", "asked for the deck: " + name);
}

void App::OnVolume(int32_t pct) {
  partyFacet().onPartyVolume(pct);
}

void App::OnHostNote(const std::string& text) {
  rec->Note("PARTY", text);
}

void App::OnHostWarn(const std::string& text) {
  // Written as a guarded task's failure is, with the stack where the host caught it.
  rec->Note("WARN", text);
  rec->Note("WARN", stackAsOneLine());
}

void App::OnState(const wire::PlaybackState& st) {
  timing().applyIncoming(st);
}

void App::OnClockSync(int64_t, int64_t) {
  std::shared_ptr<const clock::Sync> cs = timing().liveSync();
  if (!cs || !cs->IsReady()) return;
  const int64_t offset = cs->OffsetMs();
  staying().noteGoodOffset(cs, offset);
  timing().clockSay(cs, offset);
  timing().relockWhenClockReady();
}

void App::OnDisconnected(const std::string& why, party::EndKind kind) {
  std::shared_ptr<party::Client> c;
  bool welcomed = false;
  {
    std::lock_guard lock(mu);
    c = client;
    welcomed = connected;
    connected = false;
    // A lost call-back line holds back no redial any more.
    finding().join.cb.line = nullptr;
    auto& rj = staying().rj;
    if (welcomed && role == 2 && rj.lostIp.empty() && !hostIp.empty()) {
      rj.lostIp = hostIp;
      rj.lostPort = hostPort;
      rj.looked = false;
    }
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

// The features below are not built yet; each will take its callback when it comes.
void App::OnFullscreenAsked(bool) {}
void App::OnMergeAsk(const std::string&, const std::string&) {}
void App::OnMergeDim(const std::string&, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void App::OnMergeSet(bool, const std::vector<std::string>&, const std::vector<int32_t>&,
                     const std::vector<int32_t>&, int32_t, const std::string&, bool, int32_t) {}
void App::OnWallCal(const std::string&, double, double, double) {}
void App::OnWallGuides(bool) {}
void App::OnWallPrep(const std::vector<std::string>&, const std::vector<int32_t>&,
                     const std::vector<int32_t>&, const std::vector<int32_t>&, int64_t) {}
void App::OnWallState(int32_t, const std::string&) {}
void App::OnWallVisuals(bool, const std::string&) {}
void App::OnLyrics(const std::string& key, const wire::List& lines) {
  post([this, key, got = karaoke::FromJSON(lines)] { karaoke().karOnLyrics(key, got); });
}

}  // namespace palimbrosa::app
