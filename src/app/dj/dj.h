// This PC as a DJ: the App's DJ facet. It keeps the crate of this PC's music files and the DJ
// options (crate.cpp), puts crate tracks into the party through this PC's file server, copies
// every party file the party plays or is about to play into the media folder, tells the page
// where each file is, and acts on the party for skip the silence and loop the crate
// (sharing.cpp). It takes the page's effects, mixes and beat jumps to the party and the party's
// back to the page (fxmix.cpp), plans mixes by itself while this PC hosts (automix.cpp), and
// is the native side of the two-deck console (console.cpp) and of its MIDI controllers
// (midi.cpp).
//
// Threads: the page's crate messages run on the page message task, djOnState on the task that
// applies party states, djOnQueue on the party listener's task, djTick on the position rounds'
// task, djLoopNext on the karaoke work queue. Adds and copies run on guarded tasks of their own.
// The crate's lock (djr.mu) and app.mu are never held together: the party's view is copied under
// app.mu first. Nothing is emitted, no copy runs and the party is not asked under djr.mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dj/automix.h"
#include "app/dj/console.h"
#include "app/dj/crate.h"
#include "app/dj/decodeguard.h"
#include "app/dj/fxmix.h"
#include "wire/djfx.h"
#include "wire/playback_state.h"
#include "wire/queue_item.h"
#include "wire/value.h"

namespace palimbrosa::app {

class App;

// Every ask of the auto-mix planner to look again (ms, reason), and its forgetting of the song it
// set aside, also show themselves here, to tests.
extern seam<std::function<void(int64_t ms, const std::string& reason)>> djKickSeen;
extern seam<std::function<void()>> djAsideSeen;

// How long a failed copy worth a retry waits before it is tried again.
inline std::atomic<int64_t> djRetryGapMs{20000};

class Dj {
 public:
  explicit Dj(App& app);
  Dj(const Dj&) = delete;
  Dj& operator=(const Dj&) = delete;

  // ---- the crate and the DJ options (crate.cpp) ----
  // The crate's state, started on the first call: crate.json read, the media folder swept.
  djRun& djInit();
  // Writes crate.json; r.mu held.
  void djSaveLocked(djRun& r);
  // The page's crate messages: "djOpen", "djOpts", "djAddFiles", "djRemove", "djScan",
  // "djPlay", "djQueue", "djQueueAll".
  void djMessage(const std::string& name, const wire::Object& m);
  // A copy of the crate track with exactly that id.
  std::optional<djTrack> djTrackOf(const std::string& id);
  // The crate to the page ("dj").
  void djEmit();
  // The page's measures of a party file ("djScan").
  void djScanned(const wire::Object& m);
  // Adds local files to the crate, one batch at a time.
  void djAddPaths(const std::vector<std::string>& paths);
  // A file's measures: its crate track's, else those kept of a file outside the crate.
  std::optional<djGrid> djGridOf(const std::string& id);

  // ---- sharing and copies of party files (sharing.cpp) ----
  // The address this PC shares from.
  std::string djAddr();
  // A crate track made servable: the address, the port and the cached file's kind; none after
  // the toast that says why not.
  struct shared {
    std::string ip;
    int port = 0;
    std::string kind;
  };
  std::optional<shared> djShare(const djTrack& t);
  void djPlayId(const std::string& id);
  bool djPlayTrack(const std::string& reason, const djTrack& t);
  void djQueueIds(const std::vector<std::string>& ids);
  void djQueueAll();
  // Tells the page where the file is ("fileUrl", then "djFile" ready).
  void djEmitUrl(const std::string& id, const std::string& kind);
  void djOnState(const wire::PlaybackState& s);
  void djOnQueue(const std::vector<wire::QueueItem>& q);
  void djEnsure(const std::string& id, const std::string& ip, int port, bool now);
  // One copy attempt, waiting for its end; now: the song that plays now, else a prefetch.
  void djFetchWait(const std::string& id, const std::string& ip, int port, bool now);
  std::shared_ptr<djContext> djPartyCtx();
  // Whether the party's current state is the file song with that id; takes app.mu.
  bool djStateNames(const std::string& id);
  void djRetryLater(const std::string& id, const std::string& ip, int port, int64_t delayMs);
  // Trims the media folder, sparing what the party, the crate and this PC's server need.
  void djEvict();
  void djPageReady();
  // Where a file song starts, in ms: the host's start hook while this PC hosts.
  int64_t djFileStart(const std::string& id);
  // Skip the silence, on every position round while this PC hosts.
  void djTick();
  // Loop the crate, when a song ended with nothing queued; true when a crate track started.
  bool djLoopNext(int64_t seq, const wire::PlaybackState& ended);
  void djPartyLeft();
  void djStop();

  // ---- the decoding guard (decodeguard.cpp) ----
  // The page's "djDecode": it starts or ends decoding a file.
  void decodeMessage(const wire::Object& m);
  // A page (re)load: the files the last page died decoding are logged and refused from now on,
  // and the new page hears the whole list.
  void decodePageReady();
  // A file's name for the log: the crate track's, the party song's title, or the id alone.
  std::string decodeName(const std::string& id);

  // ---- effects, mixes and beat jumps from this PC's page (fxmix.cpp) ----
  // The page's "djFx", "djMix" and "djJump", on the page message task.
  void djSetMessage(const std::string& name, const wire::Object& m);
  // What the party publishes: an effect (from the host's publishing task or the member's line
  // task), a newcomer's kept effects, and the host's mix armed, fired or let go.
  void OnDjFx(const wire::DjFx& ev);
  void OnDjFxAll(int64_t seq, const wire::DjFxMap& fx);
  void OnDjMix(bool armed, int64_t pubAt, int64_t barAt);
  // This PC left its party: the relay probe starts afresh.
  void djSetPartyLeft();

  // ---- the auto-mix planner (automix.cpp) ----
  // Asks for a run ms from now for the reason; an earlier pending run stands.
  void djAutoKickIn(int64_t ms, const std::string& reason);
  // The auto-mix switch changed: the set-aside song and the message memory are forgotten.
  void asideOff();
  bool djAutoOn();
  // Keeps the planner out of the song (a file id and the host's song-start count).
  void djAutoAside(const std::string& fileId, int64_t plays, const std::string& why);
  // Every report of the host's mix passes here first; whether the mix is the planner's.
  bool djAutoOnMix(bool armed, int64_t pubAt, int64_t barAt);
  // The deck holder changed from previous to now.
  void djDeckMoved(const std::string& previous, const std::string& now);

  // ---- the DJ console's glue (console.cpp) ----
  // The console page's messages: "djc?", "djcOpen", "djcPlay", "djcSeek", "djcLoad", "djcLive",
  // "midiOpen", "midiMap".
  void djcMessage(const std::string& name, const wire::Object& m);
  // Whether the console is open on this PC's page; the planner stands back while it is.
  bool djcIsOpen() const { return djc.open.load(); }
  // The page (re)loaded: a console that was open went with it.
  void djcPageReady();
  // The App stops: the console closes and its watch ends.
  void djcStop();

 private:
  App& app;
  djRun djr;
  decodeRun dec;

  void djSetOpts(const wire::Object& m);
  void djRemove(const wire::Object& m);
  void djAddFiles(const wire::Object& m);
  // Whether the crate state was started; the leaving and the stop touch nothing before that.
  bool djStarted();

  // This PC's side of the party as the page's DJ messages read it, taken under app.mu: its own
  // id, the host while it hosts, the client while it is a member, whether it holds the deck, and
  // its copy of the playback state.
  struct djSetSide {
    std::string me;
    std::shared_ptr<party::Host> h;
    std::shared_ptr<party::Client> c;
    bool deck = false;
    wire::PlaybackState st;
  };
  djSetSide djSetView();
  void djFx(const wire::Object& m);
  void djMix(const wire::Object& m);
  void djJump(const wire::Object& m);
  // An effect to play on this PC: "djfx" with "mine".
  void emitDjFx(bool mine, const wire::DjFx& ev);
  // A member's own effect went to the host on c: the probe waits for it to come back.
  void djFxProbe(const std::shared_ptr<party::Client>& c);
  void djFxRanOut(const std::weak_ptr<party::Client>& line);
  void djFxRelayed(const std::shared_ptr<party::Client>& c);
  djFxRelay fxr;

  // The planner's timer fired for the schedule gen.
  void djAutoFire(int64_t gen, const std::string& reason);
  // One run; only through djAutoKickIn.
  void djAutoPlan(const std::string& reason);
  // Says one message once per song and situation: the PARTY line and "djAuto" to the page.
  void djAutoSay(const std::string& key, const std::string& at, const std::string& line,
                 std::optional<int64_t> inMs = std::nullopt);
  void djAutoSayWith(const std::string& key, const std::string& at, const std::string& line,
                     const wire::Object& extra);
  djAutoRun djAuto;

  // The console's glue (console.cpp).
  djcRoleView djcRole();
  // The role when what may be done from it; else the page hears "djcNo" {what, why} and none.
  // memberMay: a member holding the deck may do it too.
  std::optional<djcRoleView> djcGate(const std::string& what, bool memberMay);
  // The live deck's play, pause or seek: on the host through its transport's bucket, on a
  // member as the command line to the host.
  void djcTransport(const std::string& what, std::function<void(party::Host&)> hostCall,
                    const wire::Object& memberLine);
  // The console's file as a queue item with its title; none when the party cannot have it.
  struct djcFile {
    wire::QueueItem item;
    std::string title;
  };
  std::optional<djcFile> djcItem(const std::string& fileId);
  void djcOpen(bool on);
  void djcSay(bool force);
  void djcWatch();
  void djcUnwatch();
  void djcLoad(const wire::Object& m);
  void djcLive(const wire::Object& m);
  djcRun djc;

  // The console's MIDI inputs (midi.cpp).
  // Switches the inputs on or off for why; save: the person's switch is saved as on.
  void midiSet(bool on, const std::string& why, bool save);
  // Waits at most 2 s in all for the start tasks of every run to end.
  void midiJoin();
  // The learnt map kept in the settings, or refused to the page.
  void midiMapSave(const wire::Value& map);
  // Whether this PC's MIDI system can be used.
  bool midiAvailable();
  // The start task of the run of gen: opens the inputs, says them and pumps until stop.
  void midiStart(int64_t gen, std::shared_ptr<std::stop_source> stop,
                 std::shared_ptr<midiSignal> done);
  // What opening every listed input gave: whether the list was read (else its error), the list
  // and why each device that is not open is not.
  struct midiOpened {
    bool listed = false;
    std::string error;
    std::vector<midi::Device> list;
    std::map<int, std::string> errs;
  };
  // Opens the listed inputs; the run of gen takes them, or they are closed again when the run
  // changed meanwhile.
  midiOpened midiOpenAll(int64_t gen);
  // "midiDevs" to the page while on, or always when forced.
  void midiSay(bool force);
  void midiLoop(int64_t gen, std::stop_token stop);
  // A changed device list opens every input again; an unchanged one retries those that failed.
  void midiRelist(int64_t gen);
  void midiRetry(int64_t gen, const std::vector<midi::Device>& list);
};

// The page address of a media file: the media origin, "/", the id, ".", the kind.
std::string djMediaUrl(const std::string& id, const std::string& kind);
// The party's name of a track: "Artist – Title", or the title alone.
std::string djTrackName(const djTrack& t);
// A page message's field, null when it is absent.
const wire::Value& djField(const wire::Object& m, std::string_view key);

}  // namespace palimbrosa::app
