// How a member's client reports the host's lines to the application object: ClientListener,
// which the application always implements, and the optional companions, each used only when
// the listener also derives from it (the client asks with dynamic_cast at each use and skips the
// call, or falls back where a method says so). GameListener, KarStageListener and
// PartyEndedListener serve both ends and live with the host's listeners.
//
// Threads: every method runs on the reader task of the client's line, one line at a time in the
// order the host sent them, except OnDisconnected, which runs on whichever task saw the end.
// Implementations must not block for long: the line's reader waits for them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "party/host_listener.h"
#include "wire/djfx.h"
#include "wire/karaoke_state.h"
#include "wire/member.h"
#include "wire/playback_state.h"
#include "wire/queue_item.h"
#include "wire/react_box.h"
#include "wire/value.h"

namespace palimbrosa::party {

// How a client's line ended; the words that go with it are in OnDisconnected's text.
enum class EndKind {
  Closed,   // the line was up and closed: "connection closed"
  Timeout,  // the dial found nobody within its time: "connect failed: … i/o timeout"
  Refused,  // nothing listens at the host's port
  NoRoute,  // this PC's network offered no way to the host (down, or no route)
  Failed,   // any other dial failure
};

// Member id to (tune ms, locked 0 or 1).
using TunesById = std::map<std::string, std::pair<int64_t, int32_t>, std::less<>>;

class ClientListener {
 public:
  virtual ~ClientListener() = default;

  virtual void OnAnnounce(const std::string& text) = 0;
  virtual void OnBeep(bool on, int64_t t0) = 0;
  virtual void OnCalAdj(const MsById& adj) = 0;
  virtual void OnCalStart(int64_t t0, int64_t slotMs, const std::string& measurerId,
                          const std::vector<std::string>& slots) = 0;
  virtual void OnClockSync(int64_t offsetMs, int64_t rttMs) = 0;
  virtual void OnDenied(const std::string& reason) = 0;
  virtual void OnDesync(const std::string& text) = 0;
  // At most once per client, and never after the application closed it.
  virtual void OnDisconnected(const std::string& why, EndKind kind) = 0;
  virtual void OnDjChanged(const std::string& djId) = 0;
  virtual void OnDriftAdj(const MsById& adj) = 0;
  virtual void OnFullscreenAsked(bool on) = 0;
  virtual void OnKaraoke(const wire::KaraokeState& state) = 0;
  virtual void OnKicked() = 0;
  virtual void OnListenWindow(int64_t t0, int32_t ms, const std::string& ref, bool quiet) = 0;
  virtual void OnLiveReport(const std::string& text) = 0;
  virtual void OnLockChanged(bool locked) = 0;
  // The lyric lines as the host sent them under "lines" (empty when that was not a list); the
  // karaoke side reads them with its own reader.
  virtual void OnLyrics(const std::string& key, const wire::List& lines) = 0;
  virtual void OnMembersChanged(const std::vector<wire::Member>& members) = 0;
  virtual void OnMergeAsk(const std::string& id, const std::string& name) = 0;
  virtual void OnMergeDim(const std::string& id, int32_t w, int32_t h, int32_t r, int32_t ra,
                          int32_t rs, int32_t um) = 0;
  virtual void OnMergeSet(bool on, const std::vector<std::string>& ids,
                          const std::vector<int32_t>& gx, const std::vector<int32_t>& gy,
                          int32_t seam, const std::string& by, bool fill, int32_t fillPct) = 0;
  virtual void OnProfiles(const std::string& tbl) = 0;
  virtual void OnQueueChanged(const std::vector<wire::QueueItem>& items) = 0;
  virtual void OnReact(const wire::ReactCounts& counts, const std::string& by) = 0;
  virtual void OnSetOwnTune(int64_t nu, bool lk) = 0;
  virtual void OnStageAll(bool on, const std::string& by) = 0;
  virtual void OnState(const wire::PlaybackState& state) = 0;
  // span is the smallest 64-bit value when the line carried none.
  virtual void OnSyncState(int32_t s, int64_t span) = 0;
  virtual void OnTunes(const TunesById& tunes) = 0;
  virtual void OnVolume(int32_t pct) = 0;
  virtual void OnWallCal(const std::string& id, double vo, double ho, double sc) = 0;
  virtual void OnWallGuides(bool on) = 0;
  virtual void OnWallPrep(const std::vector<std::string>& ids, const std::vector<int32_t>& gx,
                          const std::vector<int32_t>& gy, const std::vector<int32_t>& ro,
                          int64_t t0) = 0;
  virtual void OnWallState(int32_t w, const std::string& by) = 0;
  virtual void OnWallVisuals(bool on, const std::string& by) = 0;
  virtual void OnWelcome(const std::string& hostName, const std::vector<wire::Member>& members,
                         const wire::PlaybackState& state, const std::string& djId,
                         const std::vector<wire::QueueItem>& queue, bool locked) = 0;
};

// The optional companions.

using AskPairs = std::vector<std::pair<std::string, std::string>>;  // (id, name)

class ClientAskListener {
 public:
  virtual ~ClientAskListener() = default;
  virtual void OnDeckAsk(const std::string& id, const std::string& name, bool on,
                         const std::string& why) = 0;
  // The open asks, replacing whatever was known; empty right after every welcome.
  virtual void OnDeckAsksReset(const AskPairs& asks) = 0;
};

// The DJ's effects: each "djfx" read at the member's reading of the party clock (an "at" too far
// off it arrives as that now), and the kept effects a newcomer gets with their state's seq.
class ClientDjFxListener {
 public:
  virtual ~ClientDjFxListener() = default;
  virtual void OnDjFx(const wire::DjFx& fx) = 0;
  virtual void OnDjFxAll(int64_t seq, const std::map<std::string, wire::DjFxVal>& fx) = 0;
};

class ClientNetListener {
 public:
  virtual ~ClientNetListener() = default;
  virtual void OnIdent(const std::string& by) = 0;
  virtual void OnNetEvent(int32_t ev, const std::string& id, const std::string& name,
                          const std::string& by) = 0;
  // The whole "nets" line that carries a view ("m"); the network-health side reads the view.
  virtual void OnNets(const wire::Object& line) = 0;
  virtual void OnRenamed(const std::string& name, const std::string& by) = 0;
  virtual void OnRest(bool on, bool automatic, const std::string& by) = 0;
};

class ClientResetListener {
 public:
  virtual ~ClientResetListener() = default;
  // The first switch-reset line this client dropped, with its "seq"; later ones pass silently.
  virtual void OnSwitchResetIgnored(int64_t seq) = 0;
};

class TuneFinesListener {
 public:
  virtual ~TuneFinesListener() = default;
  virtual void OnTuneFines(const MsById& fines) = 0;
};

class TuneProposalsListener {
 public:
  virtual ~TuneProposalsListener() = default;
  virtual void OnTuneProposals(const MsById& proposals) = 0;
};

}  // namespace palimbrosa::party
