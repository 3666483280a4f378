// The "party" view the page draws its home and party screens from, and the replay when the
// page (re)loads.
#include "app/party/partyview.h"

#include "app/app.h"
#include "app/core/pkg.h"
#include "app/dj/dj.h"
#include "app/finding/finding.h"
#include "app/karaoke/karaoke.h"
#include "app/party/party.h"
#include "app/staying/staying.h"
#include "app/wall/wall.h"
#include "netbook/view.h"
#include "wire/member.h"

namespace palimbrosa::app {

namespace {

// The version when it is 1..12 UTF-16 units of digits and points, else empty. Such a text is
// ASCII, so bytes count as units.
std::string shownVersion(const std::string& v) {
  if (v.empty() || v.size() > 12) return "";
  for (char ch : v)
    if (!(ch >= '0' && ch <= '9') && ch != '.') return "";
  return v;
}

// The name the party card shows after "Hosted by": the member the list marks as host. The
// welcome names the party, not its host, so the stored name serves only until the list says.
std::string shownHostName(const std::vector<wire::Member>& members, const std::string& stored) {
  for (const wire::Member& m : members)
    if (m.IsHost && !m.Name.empty()) return m.Name;
  return stored;
}

}  // namespace

bool quietAllowed(const std::vector<wire::Member>& members, const std::string& myId, bool resting,
                  const std::string& singer) {
  if (resting || (!singer.empty() && singer == myId)) return false;
  for (const wire::Member& m : members)
    if (!m.Id.empty() && m.Id != myId && !m.Out && !m.Rest && m.Id != singer) return true;
  return false;
}

void Party::pushParty() {
  std::lock_guard push(app.pushMu);
  std::string ip = localIpCached();
  int partyVol = -1;
  bool resting = false;
  wire::Object rest;
  wire::Value nets;  // the host's last health view, for the page
  std::optional<netbook::View> view;  // the same view, for the room's answers
  const Party::asksSeen seen = asksSeenNow();
  {
    std::lock_guard lock(app.nt.mu);
    partyVol = app.nt.partyVol;
    resting = app.nt.resting;
    rest = {{"on", app.nt.resting}, {"auto", app.nt.restAuto}, {"by", app.nt.restBy}};
    if (app.nt.viewJSON) nets = *app.nt.viewJSON;
    view = app.nt.view;
  }
  std::string singer;
  if (std::shared_ptr<const wire::KaraokeState> k = app.karShared.load(); k && k->On)
    singer = k->SingerId;
  wire::Object m;
  bool allowed = false, heard = true, speak = false;
  {
    std::lock_guard lock(app.mu);
    std::string myId;
    bool volKeysOff = false;
    int64_t nudge = 0;
    app.settings->Read([&](const SettingsFields& s) {
      myId = s.Id;
      volKeysOff = s.VolKeysOff;
      nudge = s.NudgeMs;
    });
    const bool inParty = app.role != 0;
    const bool hosting = app.role == 1 && app.host;
    const bool member = app.role == 2 && app.client;
    const bool holdsDeck = !myId.empty() && app.djId == myId;
    const bool hostEnds = member && app.client->HostCanEnd();

    wire::List q;
    for (const wire::QueueItem& item : app.queue)
      q.push_back(item.ToJSON());
    wire::Object t;
    for (const auto& [id, tune] : app.tunes)
      t[id] = wire::List{tune.first, static_cast<int64_t>(tune.second)};
    wire::Value finesV;
    if (app.fines) {
      wire::Object f;
      for (const auto& [id, ms] : *app.fines)
        f[id] = ms;
      finesV = std::move(f);
    }

    m = {{"m", "party"},
         {"role", app.role},
         {"hostName", shownHostName(app.members, app.hostName)},
         {"partyName", app.partyName},
         {"hostIp", app.hostIp},
         {"port", app.hostPort},
         {"members", wire::MembersToJSON(app.members)},
         {"djId", app.djId},
         {"myId", myId},
         {"locked", app.locked},
         {"connected", app.connected},
         {"queue", std::move(q)},
         {"sync", app.syncState},
         {"span", app.syncSpan == party::kNoValue ? wire::Value() : wire::Value(app.syncSpan)},
         {"tunes", std::move(t)},
         {"nudge", nudge},
         {"myIp", app.role == 1 ? app.hostIp : ip},
         {"earSet", false},
         {"earMs", 0},
         {"tuneLocked", app.tuneLockedV},
         {"netHold", app.netHold},
         {"held", static_cast<int64_t>(app.staying().heldCountLocked())},
         {"join", app.finding().joinFieldsLocked()},
         {"canEnd", hosting || (member && holdsDeck && app.locked && hostEnds)},
         {"endNeedsLock", member && holdsDeck && hostEnds && !app.locked},
         {"stepped", inParty && app.stepped},
         {"fines", std::move(finesV)},
         {"fine", app.fine},
         {"wa", hosting || (member && app.client->HostWallsForAll())},
         {"partyVol", partyVol},
         {"nets", inParty ? std::move(nets) : wire::Value()},
         {"rest", inParty ? wire::Value(std::move(rest))
                          : wire::Value(wire::Object{{"on", false}, {"auto", false}, {"by", ""}})},
         {"canNet", inParty && (app.role == 1 || holdsDeck)},
         {"asks", asksJSONLocked(seen, myId)},
         {"volKeys", !volKeysOff},
         {"myAv", shownVersion(app.version)}};
    volGate.store(!volKeysOff && inParty && (app.role == 1 || app.connected) && holdsDeck);

    allowed = inParty && quietAllowed(app.members, myId, resting, singer);
    // The player goes silent out of step only while the room hears someone else; the device the
    // host named to speak for the room must play aloud even then, or nobody would.
    if (inParty) {
      const netbook::RoomAnswer room =
          netbook::Room(view ? &*view : nullptr, app.members, myId, singer);
      heard = room.heard;
      speak = room.speak;
    }
  }
  {
    std::unique_lock lock(quiet.mu);
    const bool now3[3] = {allowed, heard, speak};
    if (!quiet.saidOK || now3[0] != quiet.said[0] || now3[1] != quiet.said[1] ||
        now3[2] != quiet.said[2]) {
      for (int i = 0; i < 3; i++)
        quiet.said[i] = now3[i];
      quiet.saidOK = true;
      lock.unlock();
      app.emit({{"m", "quiet"}, {"allowed", allowed}, {"heard", heard}, {"speak", speak}});
    }
  }
  app.emit(m);
}

void Party::onPageReady() {
  {
    std::lock_guard lock(app.mu);
    app.pageReady = true;
  }
  {
    std::lock_guard lock(quiet.mu);
    quiet.saidOK = false;
  }
  {
    std::lock_guard lock(app.nt.mu);
    app.nt.invShowing.clear();
  }
  const bool store = !PackageFamilyName().empty();
  wire::Object init;
  app.settings->Read([&](const SettingsFields& s) {
    init = {{"m", "init"},
            {"version", app.version},
            {"myId", s.Id},
            {"myName", s.Name},
            {"device", app.device},
            {"lang", s.Lang},
            {"nudge", s.NudgeMs},
            {"partyName", s.PartyName},
            {"lockMaster", s.LockMaster},
            {"keepSync", s.KeepSync},
            {"onboarded", s.Onboarded},
            {"tourSeen", s.TourSeen},
            {"startLead", s.StartLead},
            {"volume", s.Volume},
            {"micEnabled", s.MicEnabled},
            {"audioPath", s.AudioPathMs},
            {"beatListen", s.BeatListen},
            {"voiceTrim", s.VoiceTrimDb},
            {"radio", !s.RadioOff},
            {"store", store}};
  });
  app.emit(init);
  pushParty();
  app.wall().pushWall();
  // A page reloaded in a party starts with an empty frame: it gets the song where the party is,
  // with the clock to place it and the fine tune it plays with, or it stays silent until the
  // host's next state.
  wire::PlaybackState st;
  int64_t f = 0;
  bool inParty = false;
  {
    std::lock_guard lock(app.mu);
    inParty = app.role != 0;
    st = app.state;
    f = app.fine;
  }
  if (inParty) {
    app.emit(clockMessage(app));
    app.emit({{"m", "fine"}, {"ms", f}});
    app.emit({{"m", "state"}, {"state", st.ToJSON()}});
  }
  wire::List lines;
  for (const std::string& l : app.rec->Tail(200))
    lines.push_back(l);
  app.emit({{"m", "record"}, {"lines", std::move(lines)}});
  app.post([this] { restResend(); });
  app.post([this] { app.karaoke().karResend(); });
  app.djFacet().djPageReady();
  app.djFacet().decodePageReady();
  app.djFacet().djcPageReady();
}

}  // namespace palimbrosa::app
