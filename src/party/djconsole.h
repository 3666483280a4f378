// The DJ console on the host: its load (the off-air deck's song goes to the head of the queue,
// so that every phone copies it ahead) and its handover (the off-air deck's song becomes the
// party's song at a chosen host moment and place), with the queue order that keeps the loaded
// song first while members vote. The operations are the Host's, in djconsole.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/queue_item.h"

namespace palimbrosa::party {

// The most songs the queue holds once the console put one at its head.
inline constexpr size_t kConsoleMaxQueue = 80;
// A handover needs this long to reach every device, and is not planned further ahead.
inline constexpr int64_t kConsoleLeastAheadMs = 1050;
inline constexpr int64_t kConsoleMostAheadMs = 10000;

// The song the console put at the head of the queue, under queueMu; an empty qid is no pin.
// own: the console added it (it was not queued), so it leaves when the console pins another.
struct djcPin {
  std::string qid;
  bool own = false;
};

// The console's load: the head's queue id and the ms its file still needs to reach the phones,
// or the refusal word ("over", "deck", "file", "live", "full").
struct ConsoleLoaded {
  std::string qid;
  int64_t inMs = 0;
  std::string why;
};

// The console's handover: the new state's seq, or the refusal word ("over", "deck", "floor",
// "file", "late", "far", "wait") with, for "wait", the ms the phones may still be copying.
struct ConsoleLive {
  int64_t seq = 0;
  int64_t waitMs = 0;
  std::string why;
};

// The queued item with item's server, size and (when it has one) title: once this PC's console
// offers a file from its own server, the queue fetches it from here.
wire::QueueItem withSourceOf(const wire::QueueItem& queued, const wire::QueueItem& item);

}  // namespace palimbrosa::party
