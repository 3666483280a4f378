// How the host reports to the application object: HostListener, which the application always
// implements, and the optional companions, each used only when the listener also derives from it
// (the host asks with dynamic_cast at each use and skips the call when it does not).
//
// Threads: the host calls these from its own tasks (line readers, the accept task, timers) and
// from whoever called the host, never with a lock of the host held, unless a method says
// otherwise. Implementations must not block for long: a reader task waits for them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wire/kar_stage.h"
#include "wire/karaoke_state.h"
#include "wire/member.h"
#include "wire/playback_state.h"
#include "wire/queue_item.h"
#include "wire/react_box.h"
#include "wire/value.h"

namespace palimbrosa::wire {
struct DjFx;  // a DJ effect, with the DJ set's records
}
namespace palimbrosa::netbook {
struct View;  // the network view, with the network-health book
}

namespace palimbrosa::party {

// Member id to milliseconds.
using MsById = std::map<std::string, int64_t, std::less<>>;

class HostListener {
 public:
  virtual ~HostListener() = default;

  virtual int64_t HostOwnNudgeMs() = 0;
  virtual bool HostOwnTuneLocked() = 0;
  virtual void OnAnnounce(const std::string& text) = 0;
  virtual void OnBeep(bool on, int64_t t0) = 0;
  virtual void OnCalAdj(const MsById& adj) = 0;
  virtual void OnCalStart(int64_t t0, int64_t slotMs, const std::string& measurerId,
                          const std::vector<std::string>& slots) = 0;
  virtual void OnDesync(const std::string& text) = 0;
  virtual void OnDjAsked(const std::string& name, const std::string& id) = 0;
  virtual void OnDjChanged(const std::string& djId) = 0;
  virtual void OnDriftAdj(const MsById& adj) = 0;
  virtual void OnFullscreenAsked(bool on) = 0;
  // A failure the person at the hosting PC is told of: text for the log, and the same sentence as
  // a PC string's key with its values, which the page words in the person's language.
  virtual void OnHostError(const std::string& text, const std::string& key,
                           const wire::Object& vars) = 0;
  virtual void OnKaraoke(const wire::KaraokeState& state) = 0;
  virtual void OnListenWindow(int64_t t0, int32_t ms, const std::string& refId, bool quiet) = 0;
  virtual void OnLiveReport(const std::string& text) = 0;
  virtual void OnLockChanged(bool locked) = 0;
  virtual void OnMembersChanged(const std::vector<wire::Member>& members) = 0;
  virtual void OnMergeAsk(const std::string& id, const std::string& name) = 0;
  virtual void OnMergeDim(const std::string& id, int32_t w, int32_t h, int32_t r, int32_t ra,
                          int32_t rs, int32_t um) = 0;
  virtual void OnMergeSet(bool on, const std::vector<std::string>& ids,
                          const std::vector<int32_t>& gx, const std::vector<int32_t>& gy,
                          int32_t seam, const std::string& by, bool fill, int32_t fillPct) = 0;
  virtual void OnQueueChanged(const std::vector<wire::QueueItem>& queue) = 0;
  virtual void OnReact(const wire::ReactCounts& counts, const std::string& by) = 0;
  virtual void OnSetOwnTune(int64_t ms, bool locked) = 0;
  virtual void OnSongStartLine(const std::string& text) = 0;
  virtual void OnStageAll(bool on, const std::string& by) = 0;
  virtual void OnState(const wire::PlaybackState& state) = 0;
  virtual void OnTunesChanged() = 0;
  virtual void OnUnplayable(const std::string& id, const std::string& peer,
                            const std::string& videoId, int32_t code, int64_t seq) = 0;
  virtual void OnVolume(int32_t pct) = 0;
  virtual void OnWallCal(const std::string& id, double vo, double ho, double sc) = 0;
  virtual void OnWallGuides(bool on) = 0;
  virtual void OnWallPrep(const std::vector<std::string>& ids, const std::vector<int32_t>& gx,
                          const std::vector<int32_t>& gy, const std::vector<int32_t>& ro,
                          int64_t t0) = 0;
  virtual void OnWallState(int32_t state, const std::string& by) = 0;
  virtual void OnWallVisuals(bool on, const std::string& by) = 0;
};

// The optional companions, in the order the host's documentation lists them.

class BackToSongListener {
 public:
  virtual ~BackToSongListener() = default;
  virtual void OnBackToSong(const std::string& videoId, int64_t posMs, bool playing) = 0;
};

class DeckAskListener {
 public:
  virtual ~DeckAskListener() = default;
  virtual void OnDeckAsk(const std::string& id, const std::string& name, bool on,
                         const std::string& why) = 0;
};

class DeckRoundListener {
 public:
  virtual ~DeckRoundListener() = default;
  virtual void OnDeckRound(const std::string& byId) = 0;
};

class DurationSource {
 public:
  virtual ~DurationSource() = default;
  // The song's length in ms; 0 or less when unknown.
  virtual int64_t DurationOf(const std::string& videoId) = 0;
};

// Serves the member's client as well.
class GameListener {
 public:
  virtual ~GameListener() = default;
  virtual void OnGame(const std::string& from, const wire::Object& g) = 0;
};

class HostEarListener {
 public:
  virtual ~HostEarListener() = default;
  virtual bool HostHasEar() = 0;
};

class HostFineListener {
 public:
  virtual ~HostFineListener() = default;
  virtual int64_t HostOwnFineMs() = 0;
};

// Where the host's log lines go; without it they go to OnSongStartLine.
class HostNoteListener {
 public:
  virtual ~HostNoteListener() = default;
  virtual void OnHostNote(const std::string& text) = 0;
};

struct Proposal {
  int64_t ms = 0;
  bool known = false;
};

class HostProposalListener {
 public:
  virtual ~HostProposalListener() = default;
  virtual Proposal HostOwnProposalMs() = 0;
};

class HostResetListener {
 public:
  virtual ~HostResetListener() = default;
  // n lines got the reset before the state of newSeq.
  virtual void OnSwitchResetSent(int64_t oldSeq, int64_t newSeq, int n) = 0;
};

// Serves the member's client as well.
class KarStageListener {
 public:
  virtual ~KarStageListener() = default;
  virtual void OnKarStage(const wire::KarStage& stage) = 0;
};

class LeashExitListener {
 public:
  virtual ~LeashExitListener() = default;
  virtual void OnLeashExit(const std::string& id, int64_t was, int64_t nu) = 0;
};

class MemberEndListener {
 public:
  virtual ~MemberEndListener() = default;
  virtual void OnMemberEnded(const std::string& id, const std::string& name, int64_t seq,
                             const std::string& videoId, int64_t lenMs) = 0;
};

// Serves the member's client as well.
class PartyEndedListener {
 public:
  virtual ~PartyEndedListener() = default;
  virtual void OnPartyEnded(const std::string& byId, const std::string& byName) = 0;
};

class HostDjSetListener {
 public:
  virtual ~HostDjSetListener() = default;
  virtual void OnDjFx(const wire::DjFx& fx) = 0;
  virtual void OnDjMix(bool armed, int64_t pubAt, int64_t barAt) = 0;
};

struct Place {
  int64_t ms = 0;
  std::string why;
  bool known = false;
};

class PlaceListener {
 public:
  virtual ~PlaceListener() = default;
  virtual void OnPlaced(const std::string& id, int64_t was, int64_t nu) = 0;
  virtual void OnTogetherMark(const std::string& id, int64_t rel, int64_t nu, bool force) = 0;
  virtual Place PlaceOf(const std::string& id) = 0;
};

// The network-health service on the host: its events, its views for this PC's page, and the
// master's asks that concern this PC itself.
class NetListener {
 public:
  virtual ~NetListener() = default;
  virtual void OnHostNetEvent(int32_t ev, const std::string& id, const std::string& name,
                              const std::string& by, const std::string& line) = 0;
  // The master (by) asks this PC to show itself.
  virtual void OnIdent(const std::string& by) = 0;
  virtual void OnNets(const netbook::View& view) = 0;
  // The master (by) gave this PC a new name.
  virtual void OnRenamed(const std::string& name, const std::string& by) = 0;
};

// Failures of the host's own tasks that the person need not see: written to the log as warnings,
// never shown as a toast (OnHostError is the one that shows).
class HostWarnListener {
 public:
  virtual ~HostWarnListener() = default;
  virtual void OnHostWarn(const std::string& text) = 0;
};

}  // namespace palimbrosa::party
