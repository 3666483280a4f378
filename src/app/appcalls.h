// The calls that reach the application object from outside it: the page-message table's
// (PageHandlers) and every listener interface of the party's host and client, the scanner and the
// invitations. One object must answer them all, since the host takes one listener and finds the
// optional interfaces on it with dynamic_cast, and the client and the scanner take it by pointer:
// App derives from this class and hands out itself. Here each call is listed with the facet that
// answers it; most are handed to that facet in one line, written beside the facet's making
// (<facet>/<facet>.cpp), and the host's and the line's reports that change the party's core view
// are in callbacks.cpp. App's own services among the page's calls (emit, now, sh, post, task, the
// settings and the recorder, the log bundle, the start lead, the karaoke's small pieces) are
// declared on App itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/core/pages.h"
#include "discovery/scanner.h"
#include "party/client.h"
#include "party/host.h"
#include "wire/karaoke_state.h"

namespace palimbrosa::app {

class App;

class AppCalls : public PageHandlers,
                 public party::HostListener,
                 public party::ClientListener,
                 public party::DeckAskListener,
                 public party::ClientAskListener,
                 public party::PartyEndedListener,
                 public party::MemberEndListener,
                 public party::TuneFinesListener,
                 public party::HostNoteListener,
                 public party::HostWarnListener,
                 public party::HostResetListener,
                 public party::ClientResetListener,
                 public party::HostProposalListener,
                 public party::HostFineListener,
                 public party::HostEarListener,
                 public party::DeckRoundListener,
                 public party::LeashExitListener,
                 public party::PlaceListener,
                 public party::TuneProposalsListener,
                 public party::DurationSource,
                 public party::BackToSongListener,
                 public discovery::FoundListener,
                 public discovery::FoundHowListener,
                 public discovery::InviteListener,
                 public party::NetListener,
                 public party::ClientNetListener,
                 public party::GameListener,
                 public party::HostDjSetListener,
                 public party::ClientDjFxListener,
                 public party::KarStageListener {
 public:
  // ---- the device timing: the timing facet (timing/timing.cpp) ----
  // The page's and the party's calls about the clock, the rounds and the light.
  int64_t hostOffset() override;
  int clockQuality() override;
  bool clockReady() override;
  void setTimeline(int64_t t0, int64_t spread, int64_t trim, int64_t lead) override;
  void resyncEveryone() override;
  void contestGreen() override;
  void OnDriftAdj(const party::MsById& adj) override;
  void OnDesync(const std::string& text) override;
  void OnSyncState(int32_t s, int64_t span) override;
  // The same for this PC's own tune, the route tunes and the tunes table.
  void applyTune(int64_t ms, bool byHand, const std::string& why, bool owned) override;
  party::Proposal HostOwnProposalMs() override;
  void OnTuneProposals(const party::MsById& proposals) override;
  void noteHome(const std::string& why) override;
  void noteAudioPath(int64_t ms, const std::string& why) override;
  void setTuneLocked(bool on) override;
  void holdByEar() override;
  void restoreByEar() override;
  void setFine(int64_t ms) override;
  int64_t HostOwnFineMs() override;
  void anchorSongStart(const engine::SongStart& report) override;
  void deskOwnTune(int64_t ms, bool lk, bool fromOwnRow) override;
  void relookAfterUnlock() override;
  void OnTunes(const party::TunesById& tunes) override;
  void OnTunesChanged() override;
  void OnSetOwnTune(int64_t ms, bool locked) override;
  bool noteDeskTune(const std::string& id, int64_t ms, bool lk) override;
  void hostTune(const std::string& id, int64_t ms, bool lk) override;
  void OnLeashExit(const std::string& id, int64_t was, int64_t nu) override;
  // The same for the sound path and the song-start reports.
  void outReadNow() override;
  void OnSongStartLine(const std::string& text) override;

  // ---- the listening rounds: the listening facet (listening/listening.cpp) ----
  // The host's, the line's and the page's calls about the rounds.
  void liveSyncAsked() override;
  bool HostHasEar() override;
  void OnDeckRound(const std::string& byId) override;
  void setMicEnabled(bool on) override;
  void micCalAdj(const wire::Object& m) override;
  void micCalHeard(const wire::Object& m) override;
  void micCalFail(const std::string& error, int heard, double score, double self) override;
  void hostCalStartBy(const std::string& measurer) override;
  void hostBeep(bool on) override;
  party::Place PlaceOf(const std::string& id) override;
  void OnTogetherMark(const std::string& id, int64_t rel, int64_t nu, bool ear) override;
  void OnPlaced(const std::string& id, int64_t was, int64_t nu) override;
  void OnBeep(bool on, int64_t t0) override;
  void OnCalAdj(const party::MsById& adj) override;
  void OnCalStart(int64_t t0, int64_t slotMs, const std::string& measurerId,
                  const std::vector<std::string>& slots) override;
  void OnListenWindow(int64_t t0, int32_t ms, const std::string& refId, bool quiet) override;
  void OnLiveReport(const std::string& text) override;

  // ---- this PC in a party: the party facet (party/party.cpp) ----
  // Creating, joining and leaving it, the page's party commands and the party view's replay.
  void createParty(const std::string& name, bool locked) override;
  void joinParty(const std::string& ip, int port) override;
  void leaveParty(const std::string& reason) override;
  void onPageReady() override;
  void dj(std::function<void()> onHost, std::function<void()> onMember) override;
  void sendToHost(const wire::Object& line) override;
  void hostPlay() override;
  void hostPause() override;
  void hostSeek(int64_t ms) override;
  void hostKick(const std::string& id, const std::string& by) override;
  void hostVolume(int pct) override;
  void hostHandDeck(const std::string& id) override;
  void hostQueueJump(const std::string& qid) override;
  void hostQueueNext() override;
  void hostQueueRemove(const std::string& qid) override;
  void hostQueueVote(const std::string& by, const std::string& qid) override;
  void hostNoteSongStart(const engine::SongStart& report) override;
  void sendSongStart(const engine::SongStart& report) override;
  void rename(const std::string& name) override;
  void setLock(bool on) override;
  void reqDj() override;
  void loadYt(const std::string& videoId, const std::string& title) override;
  void queueAdd(const std::string& videoId, const std::string& title) override;
  void setStageAll(bool on) override;
  bool externalAllowed(const std::string& link) override;
  void endParty() override;
  void stepOut(bool out) override;
  // The page's, the party's and the scanner's calls about asks, invitations and the volume.
  void askAnswer(int k, const std::string& id, bool yes) override;
  void OnDeckAsk(const std::string& id, const std::string& name, bool on,
                 const std::string& why) override;
  void OnDeckAsksReset(const party::AskPairs& asks) override;
  void idleList() override;
  void invitePhone(const std::string& ip, int port, const std::string& nonce,
                   const std::string& name, const std::string& model) override;
  void OnInvite(const std::string& party, const std::string& host, const std::string& ip,
                int port) override;
  void inviteAnswer(const std::string& id, bool yes) override;
  void joinVia(const std::string& how) override;
  void volumeStep(int dir) override;
  void volumeTo(int pct) override;
  void volSliderSent(int pct) override;
  void setVolKeys(bool on) override;
  void partyVolumeFromRow(int pct) override;
  void restVolumeMoved(int pct) override;
  void OnPartyEnded(const std::string& byId, const std::string& byName) override;
  void OnTuneFines(const party::MsById& fines) override;

  // ---- the first screen's search and the join ladder: the finding facet (finding/finding.cpp)
  void startScan() override;
  void stopScan() override;
  // The scanner's finds and its quiet note, on the scanner's threads.
  void OnFound(const std::string& name, const std::string& ip, int port) override;
  void OnFoundHow(const std::string& name, const std::string& ip, int port,
                  const std::string& how) override;
  void OnScanQuiet() override;
  void hostHere(const std::string& name, bool lock) override;

  // ---- the party's network health: the network-health facet (nethealth/nethealth.cpp) ----
  void netFrameTotals(const Totals& totals) override;
  void netFrameNew() override;
  void netFrameFlip(const Totals& totals) override;
  void OnNets(const netbook::View& view) override;
  void OnNets(const wire::Object& line) override;
  void OnHostNetEvent(int32_t ev, const std::string& id, const std::string& name,
                      const std::string& by, const std::string& line) override;
  void OnNetEvent(int32_t ev, const std::string& id, const std::string& name,
                  const std::string& by) override;
  void OnRest(bool on, bool automatic, const std::string& by) override;
  void OnIdent(const std::string& by) override;
  void OnRenamed(const std::string& name, const std::string& by) override;
  void netRest(const std::string& id, bool on) override;
  void netKeep(const std::string& id, bool keep) override;
  void netAutoRest(bool on) override;
  void netIdent(const std::string& id) override;
  void netLabel(const std::string& id, const std::string& name) override;

  // ---- this PC's karaoke side: the karaoke facet (karaoke/karaoke.cpp) ----
  // The page's karaoke messages, on the karaoke work queue, except the voice trim, on the page's
  // pump; the party's karaoke record; the song itself back in place of its karaoke version (any
  // task).
  void setVoiceTrim(int db) override;
  void karCommand(const wire::Object& cmd) override;
  void karApproveRequest(const std::string& id) override;
  void karRequestMic(bool speech) override;
  void karDoneSinging(bool handBack) override;
  void karMicFailed(const std::string& why) override;
  void karVoiceIn(const wire::Object& m) override;
  void setVoiceHere(int v) override;
  void setVoiceOutPage(bool page) override;
  // The singer's side (karaoke/singer.cpp) and the mic check (karaoke/miccheck.cpp): on the
  // work queue, except micTestIn, on the dispatcher's task.
  void audioDevicesChanged() override;
  void setEarsAnswer(bool earphones) override;
  void setEarsLeadOn(bool on) override;
  void nudgeLeadTrim(int64_t d) override;
  void setSingerSpeakerPct(int pct) override;
  void setSingerMonitor(int level) override;
  void stepSingerTrim(int dir) override;
  void micTestStart() override;
  void micTestClose(const std::string& why, bool tellPage) override;
  void micTestIn(const wire::Object& m) override;
  void micTestPlayed(bool on) override;
  void OnKaraoke(const wire::KaraokeState& state) override;
  void OnBackToSong(const std::string& videoId, int64_t posMs, bool playing) override;
  // A stage call, from the host on the hosting PC or from the host's line; any task.
  void OnKarStage(const wire::KarStage& stage) override;
  void stageLateLoad(int64_t seq) override;

  // ---- this PC as a DJ: the DJ facet (dj/dj.cpp) ----
  // The page's crate messages, on the page's pump.
  void djMessage(const std::string& name, const wire::Object& m) override;
  // The page's effects, mixes and beat jumps, on the page's pump, and the party's effects and
  // mixes as the host or the host's line reports them (dj/fxmix.cpp).
  void djSetMessage(const std::string& name, const wire::Object& m) override;
  void OnDjFx(const wire::DjFx& ev) override;
  void OnDjFxAll(int64_t seq, const std::map<std::string, wire::DjFxVal>& fx) override;
  void OnDjMix(bool armed, int64_t pubAt, int64_t barAt) override;
  // The page's "djDecode", on the page's pump (dj/decodeguard.cpp).
  void decodeMessage(const wire::Object& m) override;
  // The DJ console's page messages, on the page's pump (dj/console.cpp).
  void djcMessage(const std::string& name, const wire::Object& m) override;

  // ---- what a song is and where it comes from: the songs facet (songs/songs.cpp) ----
  void resolve(const std::string& text, const std::string& forTag) override;
  void search(const std::string& q, bool longList, const std::string& forTag) override;
  void notePlayerFailed(int code, const std::string& videoId) override;
  void notePlayerPlaying(const std::string& videoId) override;
  void OnUnplayable(const std::string& id, const std::string& peer, const std::string& videoId,
                    int32_t code, int64_t seq) override;
  void emitFilms() override;
  void radioMessage(const std::string& name, const wire::Object& m) override;
  void songEnded(int64_t seq, const std::string& videoId, int64_t lenMs) override;
  void OnMemberEnded(const std::string& id, const std::string& name, int64_t seq,
                     const std::string& videoId, int64_t lenMs) override;
  void react(int e) override;
  void OnReact(const wire::ReactCounts& counts, const std::string& by) override;
  void OnStageAll(bool on, const std::string& by) override;
  void noteVisuals(bool on, const std::string& why) override;
  void OnSwitchResetIgnored(int64_t seq) override;
  void OnSwitchResetSent(int64_t fromSeq, int64_t toSeq, int n) override;
  void noteSourceTitle(const std::string& videoId, const std::string& title) override;
  void noteDurationOf(const std::string& videoId, int64_t ms) override;
  int64_t DurationOf(const std::string& videoId) override;
  void beatListen(bool on) override;
  void beatSetWant(bool on) override;
  void beatTick() override;

  // ---- the games: the games facet (games/games.cpp) ----
  void OnGame(const std::string& from, const wire::Object& g) override;
  // The page's {m:"games"} commands, on the page's pump (games/page.cpp).
  void gamesPage(const wire::Object& m) override;

  // ---- the screen wall: the wall facet (wall/wall.cpp) ----
  void noteViewport(int w, int h, int sw, int sh, double dpr) override;
  void setWallScreen(double inches) override;
  void startWall(const std::vector<std::string>& ids, const Cells& gx, const Cells& gy,
                 int seam) override;
  void arrangeWall(const Cells& gx, const Cells& gy, int seam, bool seamGiven) override;
  void splitWall() override;
  void setWallFill(bool on, int pct, bool pctGiven) override;
  void setWallGuides(bool on) override;
  void askJoinWall() override;
  void acceptWallJoin(const std::string& id) override;
  void wallCal(const std::string& id, double voff, double hoff, double scale) override;
  void hostFullscreen(bool on) override;
  void OnFullscreenAsked(bool on) override;
  void OnMergeAsk(const std::string& id, const std::string& name) override;
  void OnMergeDim(const std::string& id, int32_t w, int32_t h, int32_t r, int32_t ra, int32_t rs,
                  int32_t um) override;
  void OnMergeSet(bool on, const std::vector<std::string>& ids, const std::vector<int32_t>& gx,
                  const std::vector<int32_t>& gy, int32_t seam, const std::string& by, bool fill,
                  int32_t fillPct) override;
  void OnWallCal(const std::string& id, double vo, double ho, double sc) override;
  void OnWallGuides(bool on) override;
  void OnWallPrep(const std::vector<std::string>& ids, const std::vector<int32_t>& gx,
                  const std::vector<int32_t>& gy, const std::vector<int32_t>& ro,
                  int64_t t0) override;
  void OnWallState(int32_t state, const std::string& by) override;
  void OnWallVisuals(bool on, const std::string& by) override;

  // ---- what the host and the member's client report (callbacks.cpp) ----
  // Each runs on the task of the line or host that calls it; those that end the party leave on
  // a task of their own, since leaving stops the very caller.
  int64_t HostOwnNudgeMs() override;
  bool HostOwnTuneLocked() override;
  void OnAnnounce(const std::string& text) override;
  void OnDjAsked(const std::string& name, const std::string& id) override;
  void OnDjChanged(const std::string& djId) override;
  void OnHostError(const std::string& text, const std::string& key,
                   const wire::Object& vars) override;
  void OnLockChanged(bool locked) override;
  void OnMembersChanged(const std::vector<wire::Member>& members) override;
  void OnQueueChanged(const std::vector<wire::QueueItem>& queue) override;
  void OnState(const wire::PlaybackState& state) override;
  void OnVolume(int32_t pct) override;
  void OnClockSync(int64_t offsetMs, int64_t rttMs) override;
  void OnDenied(const std::string& reason) override;
  void OnDisconnected(const std::string& why, party::EndKind kind) override;
  void OnKicked() override;
  void OnLyrics(const std::string& key, const wire::List& lines) override;
  void OnProfiles(const std::string& tbl) override;
  void OnWelcome(const std::string& hostName, const std::vector<wire::Member>& members,
                 const wire::PlaybackState& state, const std::string& djId,
                 const std::vector<wire::QueueItem>& queue, bool locked) override;
  void OnHostNote(const std::string& text) override;
  void OnHostWarn(const std::string& text) override;

 protected:
  AppCalls() = default;
  // This object as the App it is: the one place a call here reaches the facets and the party's
  // core view.
  App& self();
};

}  // namespace palimbrosa::app
