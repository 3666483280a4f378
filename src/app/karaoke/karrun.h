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
#include <string>
#include <utility>
#include <vector>

#include "audioout/audioout.h"
#include "base/cell.h"
#include "base/slot.h"
#include "karaoke/lyrics.h"
#include "party/timers.h"
#include "voice/ceiling.h"
#include "voice/chunk.h"
#include "voice/relay.h"
#include "voice/sender.h"
#include "wire/karaoke_state.h"
#include "wire/member.h"
#include "wire/value.h"

namespace palimbrosa::app {

struct nativeHolder;  // app/karaoke/nativeout.h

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

// The waiting ask of id in the record, or nullptr (also for an empty id).
const wire::KaraokeRequest* askOf(const wire::KaraokeState& st, const std::string& id);

}  // namespace palimbrosa::app
