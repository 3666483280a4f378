// This PC's karaoke side: its copy of the party's karaoke record and what it made of it. Every
// field is touched only on the karaoke work queue (App::karQ), except the atomics, which tasks off
// the queue read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "audioout/audioout.h"
#include "base/cell.h"
#include "base/slot.h"
#include "karaoke/lyrics.h"
#include "party/timers.h"
#include "power/power.h"
#include "voice/ceiling.h"
#include "voice/listener.h"
#include "voice/chunk.h"
#include "voice/micverdict.h"
#include "voice/relay.h"
#include "voice/sender.h"
#include "wire/karaoke_state.h"
#include "wire/member.h"
#include "voiceout/renderer.h"
#include "wire/value.h"

namespace palimbrosa::app {

struct nativeHolder;  // app/karaoke/nativeout.h

// The singer's early music: what this PC's song is led by, the output it plays through and the
// singer's answers for it. On the karaoke work queue, except the three atomics, which the output
// poll and its read use.
struct leadRun {
  int64_t applied = 0;  // the lead on this PC's song now, 0..800 ms
  int pd = 0;           // the voice delay the last lead above 0 came from, for its 10 ms dead band
  audioout::Output out;  // the last output reading; empty without a good one
  bool outOK = false;
  bool answerSet = false;  // the singer said what the output is
  int answer = -1;         // 1 headphones, 0 a speaker, -1 none
  std::string answerKey;   // the output Id the answer belongs to; empty without a good reading
  std::shared_ptr<std::stop_source> pollStop;  // while the output poll runs
  int lastRoute = -1;                          // the route last logged while singing
  int errRun = 0;                              // failed reads in a row; kept by reset
  int speakerPct = 20;   // the song on the own speakers, chosen in turn speakerTurn
  bool speakerSet = false;
  uint64_t speakerTurn = 0;
  bool othersWere = false;  // another member was audible at the last look
  std::atomic<bool> reading{false};  // a read is out
  std::atomic<bool> again{false};    // and another was asked for meanwhile
  std::atomic<bool> forced{false};   // the next reading reruns the duck step even unchanged

  // Back to the start; closes the poll.
  void reset();
};

// The one-tap mic check: a local take judged by its own MicVerdict, or the singer's live
// microphone. On the karaoke work queue only.
struct micTestRun {
  bool on = false;
  bool live = false;
  int64_t gen = 0;  // each open and close adds one: older ticks are ignored
  std::shared_ptr<voice::MicVerdict> v;
  std::string phase;
  int64_t startedAt = 0;
  int frames = 0;
  int takeN = 0;
  bool playing = false;  // the page plays the take back
  int64_t playDue = 0;   // the playback is over by then at the latest; 0 none
  double ceil = 0;       // dB, the ceiling the verdicts are measured against
  int result = -1;       // the take's verdict
  std::shared_ptr<std::stop_source> stopCh;  // ends the ticker
};

struct karRun {
  // The party's karaoke record as this PC last received it.
  wire::KaraokeState state;
  // Karaoke is on and some device holds the mic; read by page handlers, the radio, the DJ and
  // the listening rounds.
  std::atomic<bool> singing{false};
  // Local time at which the current stage call's countdown ends; 0 none. Kept by reset.
  std::atomic<int64_t> stageEnd{0};
  // This PC's microphone failed in this turn: no new voice until the turn ends.
  bool micFailed = false;
  bool closer = false;        // the voice asks the singer to come closer
  bool feedbackSaid = false;  // the feedback-cut toast was shown in this turn
  bool voiceHere = false;     // the singer's voice is heard on this PC now
  int duck = 100;             // the song's volume on this PC as the page was last told, %
  int hereLevel = 0;          // the singer's voice here: 0 whole, 1 half, 2 off
  std::string hereSinger;     // the singer hereLevel was last set for
  // The page's voice output latency, ms; -1 unknown. Kept by reset.
  std::atomic<int64_t> outLatency{-1};
  // The current song's length as the page reported it, ms; 0 unknown.
  int64_t durationMs = 0;
  // The last playback state taken: its number (-1 none) and its track key.
  int64_t lastSeq = -1;
  std::string lastTrackKey;
  // Song video id to the karaoke version that plays for it; an empty id: the song itself plays.
  std::map<std::string, std::string> versionCache;
  // The songs whose look-up runs now.
  std::set<std::string> versionLooking;
  // The lyrics key of the last fetch started, and the lyrics shown now with their key.
  std::string lyricsLookedFor;
  karaoke::Lines lyrics;
  std::string lyricsKey;
  // On the host: nothing was found for lyricsKey because the lyrics service never answered.
  bool lyricsUnreached = false;
  // The one pending settle timer, or none.
  std::shared_ptr<party::Timer> settle;
  // Raised by every reset: answers of look-ups and fetches begun before it are dropped.
  int64_t gen = 0;
  int startPhones = -1;
  int startLaptops = -1;
  // The speech count-in end the speaker's microphone timer is armed for; 0 none.
  int64_t spMicAt = 0;
  // Cancels that timer; empty when none is armed. Kept by reset.
  std::function<void()> spMicStop;
  // This PC's voice sender while it holds the mic. Written on the queue; the page pump reads it
  // for each microphone block, and keeps the sender it took while it pushes.
  base::Cell<std::shared_ptr<voice::Sender>> sender;
  // The party's start ceilings across singers: each sender learns from it and teaches it back.
  // Kept by reset.
  std::shared_ptr<voice::CeilingMemory> ceiling = std::make_shared<voice::CeilingMemory>();
  // This PC's own voice output, all kept by reset. The open one as the queue sees it, and the
  // same for readers off the queue; only the open's and the failure's steps change them.
  std::shared_ptr<nativeHolder> outH;
  base::Cell<std::shared_ptr<nativeHolder>> outShared;
  bool outOpening = false;  // an open runs on its task now
  // The latest open: an older one's result is stopped unused. The outputs' lane reads it.
  std::atomic<int64_t> outGen{0};
  // A counted failure while karaoke was on: not opened again until karaoke goes off, the party
  // ends or the owner chooses the own output again.
  bool outGaveUp = false;
  int nativeFails = 0;  // counted failures
  // The listener plays through the own output (not the page); the voice levels read it.
  std::atomic<bool> native{false};
  // The last good reading of this PC's default output: the own output names its device by it.
  // Any task reads it. Kept by reset.
  base::Slot<audioout::Output> lastOut;
  // The singer's early music and the mic check; neither is touched by reset (the teardown
  // resets the lead and closes the check itself).
  leadRun lead;
  micTestRun mt;

  // Back to a party-less karaoke side; the fields marked kept stay.
  void reset();
};

// What one karaoke-version look-up found: the version (empty: none), its title, the words for
// the log line, and the versions it ranked with their titles.
struct karLookAnswer {
  std::string id;
  std::string title;
  std::string detail;
  std::vector<std::string> ranked;
  std::vector<std::string> rankedTitles;
};

// The singer's voice trim as kept: -12..+6 dB in steps of 3, a remainder of 1 rounding toward
// 0, of 2 away from it.
int trimStep(int db);

// The relay address of a host address: "ip:42903", "[ipv6]:42903"; empty for an empty address.
std::string relayAddr(const std::string& hostIp);

// The words naming the device whose need set the party voice delay, from its voice hash: -1
// this PC, 0 nobody, else the first member by id (byte order) whose id hashes to it.
std::string neediestOf(std::vector<wire::Member> members, int32_t hash);

// The other members who may hear a singer start, as (phones, laptops): those not stepped out,
// a "pc-" id a laptop, any other a phone; this PC not counted.
std::pair<int, int> startCountsOf(const std::vector<wire::Member>& members, const std::string& me);

// The singer's live microphone as the mic check and the level loop judge it: the verdict (0
// waiting, 2 too quiet for the ceiling, 3 good), the meter on a -60..0 dBFS scale and the ceiling
// in force, from the sender's ceiling, its input RMS and whether its chain hears a voice now.
struct liveMic {
  int verdict = 0;
  double meter = 0;
  double ceilingDb = 0;
};
liveMic liveMicOf(double ceilingDb, double rms, bool voiceNow);
liveMic liveMicReading(const voice::Sender& s);

// What the voice level loop last sent the page: the level, the microphone's meter (-1 none),
// the verdict (-1 none) and when.
struct vlevMemory {
  double v = 0;
  double mic = -1;
  int verdict = -1;
  int64_t at = 0;
};
// The "vlev" message for this reading, or none when the page needs no new word: nothing while
// idle, a steady level again every 500 ms. A sent reading is remembered in last.
std::optional<wire::Object> vlevStep(vlevMemory& last, double v, double mic, int verdict,
                                     double gf, int64_t now);

// Whether this device's need sets the party voice delay: counted, and the party delay above 0
// and at most the need plus 10, rounded up to 10 and kept within 30..400.
bool setsPartyDelay(int64_t needMs, int64_t partyMs, bool counted);

// The page's "voiceParts" for the running listener's stats, the own output's (none when the
// voice does not play through it) and the power facts.
wire::Object voicePartsOf(const voice::ListenerStats& s, bool native,
                          const voiceout::RendererStats* out, const power::Status& p);

// One microphone block of the page ("voiceIn" {at, rate, pcm}) as the sender takes it: its
// samples and its capture stamp (whole party ms; voice::Sender::kNoCaptureTime when the page
// could not say). None for a block of another rate, undecodable, or outside 2..64000 bytes.
struct micBlock {
  std::vector<int16_t> samples;
  int64_t stamp = 0;
};
std::optional<micBlock> micBlockOf(const wire::Object& m);

// The page's "voiceChunk" for one chunk: pcm only with voice and samples; "st" the frame's
// stamp with pcm and not concealed, "cc" with pcm when concealed.
wire::Object karChunkMessage(const voice::Chunk& c);

// The PARTY line of a new party voice delay; words name the device that needed the most.
std::string partyDelayLine(const voice::PartyDelayChange& c, const std::string& words);
// The PARTY line of a burst the relay took as a loss; words name the device that burst.
std::string partyBurstLine(const voice::PartyBurst& b, const std::string& words);

// The waiting ask of id in the record, or nullptr (also for an empty id).
const wire::KaraokeRequest* askOf(const wire::KaraokeState& st, const std::string& id);

}  // namespace palimbrosa::app
