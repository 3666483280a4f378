// What the page's messages reach. The dispatcher reads each message's fields, caps and defaults
// them, picks the route (inline, the karaoke work queue, a task of its own, or the party through
// dj) and calls one of these. App implements them. The handlers of the features that are built
// are pure, so that App cannot leave one out and a page message silently reach nothing; only a
// feature still to come keeps an empty default here, until it is built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/recorder.h"
#include "app/core/settings.h"
#include "app/core/shell.h"
#include "engine/songstart.h"
#include "wire/value.h"

namespace palimbrosa::app {

using Cells = std::optional<std::vector<int>>;
using Totals = std::optional<std::vector<int64_t>>;

class PageHandlers {
 public:
  virtual ~PageHandlers() = default;

  // ---- what every route needs ----
  virtual Settings& settingsRef() = 0;
  virtual Recorder& recorderRef() = 0;
  // The attached window, or nullptr before Attach.
  virtual std::shared_ptr<Shell> sh() = 0;
  virtual int64_t now() = 0;
  virtual void emit(const wire::Object& m) = 0;
  // Runs fn on the karaoke work queue, after what is queued there.
  virtual void post(std::function<void()> fn) = 0;
  // Runs fn on a task of its own, guarded under name.
  virtual void task(const std::string& name, std::function<void()> fn) = 0;
  // A party command: onHost when this PC hosts, onMember when it is a member with a line,
  // nothing in no party.
  virtual void dj(std::function<void()> onHost, std::function<void()> onMember) = 0;

  // ---- the host's operations, for dj on the hosting PC ----
  virtual void hostKick(const std::string& id, const std::string& by) = 0;
  virtual void hostPlay() = 0;
  virtual void hostPause() = 0;
  virtual void hostSeek(int64_t ms) = 0;
  virtual void hostQueueJump(const std::string& qid) = 0;
  virtual void hostQueueNext() = 0;
  virtual void hostQueueRemove(const std::string& qid) = 0;
  // by votes for the item qid, or takes its vote back.
  virtual void hostQueueVote(const std::string& by, const std::string& qid) = 0;
  virtual void hostHandDeck(const std::string& id) = 0;
  virtual void hostVolume(int pct) = 0;
  // This PC's own song-start report, as the host takes its members' reports.
  virtual void hostNoteSongStart(const engine::SongStart& report) = 0;
  virtual void hostFullscreen(bool on) = 0;
  // The host's operations of features still to come.
  virtual void hostBeep(bool on) {}
  virtual void hostCalStartBy(const std::string& measurer) {}
  virtual void hostTune(const std::string& id, int64_t ms, bool lk) {}
  // ---- a member's lines to its host, for dj on a member ----
  virtual void sendToHost(const wire::Object& line) = 0;
  virtual void sendSongStart(const engine::SongStart& report) = 0;

  // ---- this PC in a party, the page frame, logs ----
  virtual void saveAllLogs() = 0;
  virtual void askAnswer(int k, const std::string& id, bool yes) = 0;
  virtual void createParty(const std::string& partyName, bool lock) = 0;
  virtual void endParty() = 0;
  virtual void idleList() = 0;
  virtual void invitePhone(const std::string& ip, int port, const std::string& nonce,
                           const std::string& name, const std::string& model) = 0;
  virtual void inviteAnswer(const std::string& id, bool yes) = 0;
  virtual void joinParty(const std::string& ip, int port) = 0;
  virtual void leaveParty(const std::string& why) = 0;
  virtual void loadYt(const std::string& videoId, const std::string& title) = 0;
  // Whether the page may open the link in the system's browser.
  virtual bool externalAllowed(const std::string& url) = 0;
  virtual void queueAdd(const std::string& videoId, const std::string& title) = 0;
  virtual void onPageReady() = 0;
  virtual void reqDj() = 0;
  virtual void setLock(bool on) = 0;
  virtual void rename(const std::string& name) = 0;
  virtual void setVolKeys(bool on) = 0;
  virtual void restVolumeMoved(int pct) = 0;
  virtual void setStageAll(bool on) = 0;
  virtual void stepOut(bool on) = 0;
  virtual void volSliderSent(int pct) = 0;
  virtual void volumeStep(int dir) = 0;
  virtual void volumeTo(int pct) = 0;

  // ---- device timing and playback sync ----
  virtual void noteAudioPath(int64_t ms, const std::string& why) {}
  virtual void micCalAdj(const wire::Object& m) {}
  virtual void micCalFail(const std::string& error, int heard, double score, double self) {}
  virtual void micCalHeard(const wire::Object& m) {}
  virtual int64_t hostOffset() = 0;
  virtual int clockQuality() = 0;
  virtual bool clockReady() = 0;
  virtual void contestGreen() = 0;
  virtual void deskOwnTune(int64_t ms, bool lk, bool fromOwnRow) {}
  // Whether the setting took a hold off that device.
  virtual bool noteDeskTune(const std::string& id, int64_t ms, bool lk) { return false; }
  virtual void relookAfterUnlock() {}
  virtual void setFine(int64_t ms) {}
  virtual void holdByEar() {}
  virtual void setTuneLocked(bool on) {}
  virtual void resyncEveryone() = 0;
  virtual void restoreByEar() {}
  virtual void setMicEnabled(bool on) {}
  virtual void keepStartLead(const wire::Object& m) = 0;
  virtual void anchorSongStart(const engine::SongStart& report) {}
  // The page's estimate of the song's timeline; t0 is kUnknown when there is none.
  virtual void setTimeline(int64_t t0, int64_t spread, int64_t trim, int64_t lead) = 0;
  virtual void applyTune(int64_t ms, bool byHand, const std::string& why, bool save) {}
  virtual void noteHome(const std::string& why) {}

  // ---- songs, players and beat ----
  virtual void beatListen(bool on) {}
  virtual void noteDurationOf(const std::string& videoId, int64_t ms) {}
  // The karaoke side's length of the current song; runs on the karaoke work queue.
  virtual void setKarDuration(int64_t ms) = 0;
  virtual void songEnded(int64_t seq, const std::string& videoId, int64_t lenMs) {}
  virtual void beatSetWant(bool on) {}
  virtual void beatTick() {}
  virtual void notePlayerFailed(int code, const std::string& videoId) {}
  virtual void notePlayerPlaying(const std::string& videoId) {}
  virtual void react(int e) {}
  virtual void radioMessage(const std::string& name, const wire::Object& m) {}
  virtual void resolve(const std::string& text, const std::string& forTag) {}
  virtual void search(const std::string& q, bool longList, const std::string& forTag) {}
  virtual void noteSourceTitle(const std::string& videoId, const std::string& title) {}
  virtual void noteVisuals(bool on, const std::string& why) {}
  virtual void emitFilms() {}

  // ---- finding and joining a party ----
  virtual void hostHere(const std::string& partyName, bool lock) {}
  virtual void startScan() {}
  virtual void stopScan() {}
  virtual void joinVia(const std::string& how) {}
  // This PC's own level was made the party's volume.
  virtual void partyVolumeFromRow(int pct) {}

  // ---- listening rounds ----
  virtual void liveSyncAsked() {}

  // ---- network health ----
  virtual void netAutoRest(bool on) {}
  virtual void netFrameFlip(const Totals& totals) {}
  virtual void netFrameNew() {}
  virtual void netFrameTotals(const Totals& totals) {}
  virtual void netIdent(const std::string& id) {}
  virtual void netKeep(const std::string& id, bool keep) {}
  virtual void netLabel(const std::string& id, const std::string& name) {}
  virtual void netRest(const std::string& id, bool on) {}

  // ---- karaoke and stage calls ----
  // Somebody sings now.
  virtual bool karSinging() = 0;
  virtual void audioDevicesChanged() {}
  virtual void outReadNow() {}
  virtual void setEarsAnswer(bool earphones) {}
  virtual void setEarsLeadOn(bool on) {}
  virtual void karCommand(const wire::Object& cmd) = 0;
  // The answering master's yes to a request to sing or to speak; on the karaoke work queue.
  virtual void karApproveRequest(const std::string& id) {}
  virtual void stageLateLoad(int64_t seq) {}
  virtual void nudgeLeadTrim(int64_t d) {}
  virtual void karMicFailed(const std::string& why) = 0;
  virtual void micTestStart() {}
  virtual void micTestClose(const std::string& why, bool tellPage) {}
  virtual void micTestIn(const wire::Object& m) {}
  virtual void micTestPlayed(bool on) {}
  virtual void karDoneSinging(bool handBack) = 0;
  virtual void karRequestMic(bool speech) = 0;
  virtual void setSingerMonitor(int level) {}
  virtual void setSingerSpeakerPct(int pct) {}
  virtual void karVoiceIn(const wire::Object& m) {}
  virtual void setVoiceHere(int v) {}
  virtual void setVoiceOutPage(bool page) {}
  virtual void setVoiceTrim(int db) = 0;
  virtual void stepSingerTrim(int dir) {}

  // ---- karaoke voice ----
  // The page's voice output latency, 0..2000 ms; -1 when the page does not know it.
  virtual void setVoiceOutLatency(int ms) = 0;
  // Late renders the page's voice output reported, n >= 1.
  virtual void addRendererLate(int n) {}

  // ---- DJ ----
  virtual void djMessage(const std::string& name, const wire::Object& m) {}
  virtual void djSetMessage(const std::string& name, const wire::Object& m) {}
  virtual void djcMessage(const std::string& name, const wire::Object& m) {}
  virtual void decodeMessage(const wire::Object& m) {}

  // ---- screen wall ----
  virtual void noteViewport(int w, int h, int sw, int sh, double dpr) = 0;
  virtual void acceptWallJoin(const std::string& id) = 0;
  virtual void arrangeWall(const Cells& gx, const Cells& gy, int seam, bool seamGiven) = 0;
  virtual void wallCal(const std::string& id, double voff, double hoff, double scale) = 0;
  virtual void setWallFill(bool on, int pct, bool pctGiven) = 0;
  virtual void setWallGuides(bool on) = 0;
  virtual void askJoinWall() = 0;
  virtual void setWallScreen(double inches) = 0;
  virtual void splitWall() = 0;
  virtual void startWall(const std::vector<std::string>& ids, const Cells& gx, const Cells& gy,
                         int seam) = 0;

  // ---- games ----
  virtual void gamesPage(const wire::Object& m) = 0;
};

// Reads one page message and hands it on by the table. A name that is not in the table is
// ignored without a word.
void Dispatch(PageHandlers& h, const wire::Object& m);

// The names the table knows, for tests and tools.
std::vector<std::string> PageMessageNames();

// The page's clock message: this PC's time and how its clock stands against the host's.
wire::Object clockMessage(PageHandlers& h);

// The page's player totals: exactly 8 usable integers, else none; a drift outside ±600000 becomes
// unknown and a negative not-playing time -1.
Totals frameTotals(const wire::List& list);
// The non-empty texts of a list, each cut to 64 UTF-16 units.
std::vector<std::string> idList(const wire::List& list);

// The page's song-end report: the sequence number (kUnknown when absent), the song's id (empty
// unless it is a valid id) and its length (0 unless 0..21600000 ms).
struct EndedReport {
  int64_t seq = engine::kUnknown;
  std::string videoId;
  int64_t lenMs = 0;
};
EndedReport endedFromPage(const wire::Object& m);

}  // namespace palimbrosa::app
