// The least need one listener reported lately: the smallest of its needs over the current and
// the previous 30 s bucket, known once five needs were noted. The relay lets a listener whose
// need is capped ask for more when its own floor shows the cap is too tight.
//
// Pure on the times it is given. Threads: not safe for concurrent use; the relay calls each
// listener's floor only under its listeners lock.
#pragma once

#include <cstdint>
#include <limits>

namespace palimbrosa::voice {

class NeedFloor {
 public:
  static constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();

  void Reset();
  // A need the listener reported at now (ms); needs of 0 or less say nothing and are ignored.
  // After a minute without a new bucket (or a clock that went back) it starts over.
  void Note(int64_t need, int64_t now);
  // The least need of the current and the previous bucket once five needs were noted; -1 before.
  int64_t Floor() const;

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  static constexpr int64_t kBucketMs = 30000;

  int64_t least = kNone;      // of the current bucket
  int64_t prevLeast = kNone;  // of the previous bucket
  int64_t bucketAt = kUnset;
  int64_t count = 0;  // needs noted, saturating
};

}  // namespace palimbrosa::voice
