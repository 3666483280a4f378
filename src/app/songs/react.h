// What the stage report reads of the karaoke voice sender: its voice frames (10 ms each) and the
// feedback whistles it caught. The voice sender implements it; Songs::useVoiceSender hands the one
// in use to the reactions' side.
#pragma once

#include <cstdint>

namespace palimbrosa::app {

class stageVoiceCounters {
 public:
  virtual ~stageVoiceCounters() = default;
  // Both count up from the sender's start; any thread.
  virtual int64_t VoiceFrames() const = 0;
  virtual int64_t FeedbackProofs() const = 0;
};

// A voice frame is 10 ms of voice.
inline constexpr int64_t kVoiceFrameMs = 10;
// Songs sung for less than this get no stage report.
inline constexpr int64_t kStageReportMs = 15000;

}  // namespace palimbrosa::app
