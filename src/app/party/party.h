// This PC in its party, around the party's core view: the App's party facet. It pushes the party
// view to the page and replays it when the page loads, runs the page's party commands (on the
// host when this PC hosts, as a command line to the host when it is a member), ends the party
// for everyone and steps this PC out of the sound. It lists the open asks (to sing or speak, for
// the deck, the master offer) with what this PC may do about them and reminds while nobody
// answers, shows and answers invitations and lists the idle phones a hosting PC may invite, turns
// the volume keys and the slider of the deck holder into the party's one volume and follows that
// volume on this PC's own level, lifts this PC's sound while devices of the party rest, marks the
// join the person chose, and keeps this PC awake while it is in a party. It creates, joins and
// leaves the party: this PC's moves between the three roles (in no party, hosting, member).
//
// The facet is made with its App and lives as long as it. The party's core view (role, host,
// client, members, the deck holder, the state …) stays on the App under app.mu, since every
// facet reads it, and so does app.pushMu, taken before app.mu by every push; the moves between
// the roles set that view, and the App, which implements every listener interface, is the
// listener of the host and the clients they make. The asks, the invitation on show and the party's
// volume are in the App's network record (app.nt), under its own lock, never held together with
// app.mu. The rest lift (rb) is touched only on the karaoke work queue. The reminders run on the
// App's timers. Nothing is sent, flashed or emitted while either lock is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/nowclock.h"
#include "app/finding/callback.h"
#include "app/party/netrec.h"
#include "party/client_listener.h"
#include "party/host_listener.h"
#include "power/stayawake.h"
#include "wire/member.h"
#include "wire/value.h"

namespace palimbrosa::party {
class Client;
class Host;
struct FreshJoin;
}  // namespace palimbrosa::party

namespace palimbrosa::engine {
struct SongStart;
}  // namespace palimbrosa::engine

namespace palimbrosa::wire {
struct KaraokeState;
}  // namespace palimbrosa::wire

namespace palimbrosa::app {

class App;

class Party {
 public:
  explicit Party(App& app);
  Party(const Party&) = delete;
  Party& operator=(const Party&) = delete;

  // ---- moving between the party roles (roles.cpp) ----
  void createParty(const std::string& name, bool locked);
  void joinParty(const std::string& ip, int port);
  void leaveParty(const std::string& reason);
  // Becomes or stays a member of the party at ip:port on a new client; a reconnect keeps the
  // party view while the line comes back.
  // With a call-back line, the client runs on the connection the host opened instead of dialling.
  void dialPartyVia(const std::string& ip, int port, bool reconnect, bool welcomeFirst,
                    std::optional<callBackLine> cb = std::nullopt);
  void partySpeed(bool on);
  void powerSay(bool force);
  // This PC's own IPv4 address, at most 5 s old; empty without a usable network.
  std::string localIpCached();
  // The network record's reset for a new party (raises askGen and volGen); the stop step also
  // drops the fresh-join token (netrec.cpp).
  void netNewParty();
  void netPartyStop();

  // ---- the party view (partyview.cpp) ----
  // The whole party view to the page, one push at a time (app.pushMu); any task, never under
  // app.mu.
  void pushParty();
  void onPageReady();

  // ---- the page's party commands (partycmds.cpp) ----
  void dj(std::function<void()> onHost, std::function<void()> onMember);
  void sendToHost(const wire::Object& line);
  void hostPlay();
  void hostPause();
  void hostSeek(int64_t ms);
  void hostKick(const std::string& id, const std::string& by);
  void hostVolume(int pct);
  void hostHandDeck(const std::string& id);
  void hostQueueJump(const std::string& qid);
  void hostQueueNext();
  void hostQueueRemove(const std::string& qid);
  void hostQueueVote(const std::string& by, const std::string& qid);
  void hostNoteSongStart(const engine::SongStart& report);
  void sendSongStart(const engine::SongStart& report);
  void rename(const std::string& name);
  void setLock(bool on);
  void reqDj();
  void loadYt(const std::string& videoId, const std::string& title);
  void queueAdd(const std::string& videoId, const std::string& title);
  // The page words a full queue in the person's language, whichever host refused the add.
  void sayQueueFull();
  void setStageAll(bool on);
  bool externalAllowed(const std::string& link);

  // ---- ending the party for everyone, stepping out, the answer to a calibration (partyend.cpp)
  void endParty();
  void OnPartyEnded(const std::string& byId, const std::string& byName);
  void stepOut(bool out);
  bool isSteppedOut();
  void OnTuneFines(const party::MsById& f);
  void answerCalAdj();

  // ---- asks and their reminders (asks.cpp) ----
  // The open asks, kind 0 (to sing or speak), 1 (for the deck), 2 (the master offer); mu held.
  struct askRef {
    int kind = 0;
    std::string id;
    std::string name;
  };
  struct askRights {
    bool answer = false;
    bool decline = false;
    bool waits = false;
  };
  // The deck asks and the master offer as the network record holds them. Taken under nt's lock
  // before mu, so that the two locks are never held together.
  struct asksSeen {
    std::vector<deckSeen> deck;
    std::optional<deckSeen> master;
  };
  asksSeen asksSeenNow();
  // kar is the karaoke state as last heard and me this PC's id, each taken once by the caller.
  std::vector<askRef> asksNowLocked(const asksSeen& seen, const wire::KaraokeState* kar);
  askRights askRightsLocked(int kind, const std::string& id, const std::string& me,
                            const wire::KaraokeState* kar);
  wire::List asksJSONLocked(const asksSeen& seen, const std::string& me);
  void askAnswer(int k, const std::string& id, bool yes);
  void OnDeckAsk(const std::string& id, const std::string& name, bool on, const std::string& why);
  void OnDeckAsksReset(const party::AskPairs& asks);
  void asksChanged();
  void netKaraokeMoved(const wire::KaraokeState* old, const wire::KaraokeState* now);
  void speechBackAlerted(const wire::KaraokeState* state);
  void syncAskReminder(bool again);
  void askRemindFire(int64_t gen);
  // The host's offer of the master role to the holder of an open deck.
  void masterOfferOnDeck(const std::string& id);
  void masterOfferClose();
  void masterOfferMembers(const std::vector<wire::Member>& list);
  void masterAnswer(const std::string& id, bool yes);

  // ---- idle phones and invitations (invites.cpp) ----
  void idleList();
  void invitePhone(const std::string& ip, int port, const std::string& nonce,
                   const std::string& name, const std::string& model);
  void OnInvite(const std::string& party, const std::string& host, const std::string& ip, int port);
  void inviteAnswer(const std::string& id, bool yes);
  void netInviteGone();
  void joinVia(const std::string& how);

  // ---- volume keys, the deck holder's volume and the rest lift (volume.cpp, restlift.cpp) ----
  // The window's volume key; true when it moves the party's volume (the key is taken).
  bool VolumeKey(bool up);
  void volumeStep(int dir);
  void volumeTo(int pct);
  void volSliderSent(int pct);
  void setVolKeys(bool on);
  void partyVolumeStart(const std::shared_ptr<party::Host>& h);
  void partyVolumeFromRow(int pct);
  void restVolumeMoved(int pct);
  // The rest lift's four steps run on the karaoke work queue only.
  void syncRestBoost();
  void restForget();
  void restResend();
  // The way this PC's move of the party's volume goes: to its own host or to the host's line;
  // neither when the gate is closed (no party, line down, deck elsewhere, keys off).
  struct volumeRoute;
  volumeRoute volumeGate();
  void sendPartyVolume(const volumeRoute& r, int pct);
  void sendRestLift(int pct);

  // ---- fresh joins, the party's volume book and the deck's moves (partyvolume.cpp) ----
  // The person's own join begins: its hellos say "fj" until the first welcome.
  void freshJoinBegin(const std::string& ip, int port);
  std::shared_ptr<party::FreshJoin> freshJoinToken();
  // The party's volume changed; handed to the karaoke work queue with the book's generation.
  void onPartyVolume(int pct);
  // On the karaoke work queue: moves this PC's own level by the change along the curve.
  void partyVolumeHeard(int pct, int64_t gen);
  // The welcome's party volume (the client holds it); on the karaoke work queue.
  void partyVolumeWelcome(const std::shared_ptr<party::Client>& c);
  int partyVolumeNow();
  // A host this PC starts by take-over begins at the last party volume.
  void seedHostVolume(const std::shared_ptr<party::Host>& h);
  void noteDeckMove(const std::string& from, const std::string& to);

  // ---- staying awake (awake.cpp) ----
  // Keeps this PC awake while it is in a party, and its screen on while a song plays and for a
  // while after; any task. Called by the party's moves and by every new playback state.
  void awakeSync();

 private:
  App& app;

  // Empties what this PC shows of a party: members, queue, playback, tunes, sync, deck, lock;
  // app.mu held.
  void resetPartyViewLocked();

  // ---- the moves between roles: the party's full speed as last asked for, the battery's last
  // verdict, and this PC's address as last read ----
  std::atomic<bool> fullSpeed{false};
  std::atomic<int32_t> powerSaid{0};
  struct {
    std::mutex mu;
    std::string text;
    int64_t at = 0;  // now() when read; 0 never
  } localIp;

  // The rest lift; touched only on the karaoke work queue, so it needs no lock.
  struct {
    int steps = 0;
    int base = -1;
    int setTo = -1;
    bool optOut = false;
    int told = 0;
  } rb;

  // ---- staying awake ----
  power::StayAwake::Hooks awakeHooks();
  nowClock awakeClock{app};
  power::StayAwake awake{awakeHooks()};  // reads awakeClock

  std::string joinHow;  // how the next join came about, for its log line; under app.mu

  // ---- the party view: whether the volume keys move the party's volume, as the last push found,
  // and what the player page was last told about going quiet ----
  std::atomic<bool> volGate{false};
  struct {
    std::mutex mu;
    bool said[3] = {false, false, false};
    bool saidOK = false;
  } quiet;
};

}  // namespace palimbrosa::app
