// Bounded random runs of the record readers: random trees with the records' keys, and damaged
// texts of real record lines through the decoder. Each run takes a few seconds at most.
#include <gtest/gtest.h>

#include "random_json.h"
#include "record_roundtrip.h"

namespace palimbrosa::wire {
namespace record_fuzz_test {

using testing::ExpectRecordsRoundTrip;
using testing::RandomJson;
using testing::ReadEveryRecord;

TEST(RecordFuzz, RandomTreesReadAndRoundTrip) {
  RandomJson rnd(20240611);
  int received = 0;
  for (int i = 0; i < 1000 && !::testing::Test::HasFailure(); ++i) {
    const Object tree = rnd.RecordLike();
    ReadEveryRecord(tree);
    // The same tree as a peer would send it.
    if (base::Result<Object> line = Decode(Encode(tree)); line.ok() && !line->empty()) {
      ++received;
      ExpectRecordsRoundTrip(*line);
    }
  }
  EXPECT_GT(received, 300);
}

TEST(RecordFuzz, DamagedRecordLinesNeverCrashTheReaders) {
  RandomJson rnd(7);
  const std::string lines[] = {
      Encode(YtState("abcDEF123-_", "Song", true, 1, 2, 3).WithKaraokeOf("zyxWVU987_-").ToJSON()),
      Encode(FileQueueItem("f1", 10, "10.0.0.2", 80, "F").WithVoteToggled("m").first.ToJSON()),
      EncodeValue(MembersToJSON({Member{.Id = "a", .Name = "N", .Ip = "10.0.0.3"}})).value(),
      Encode(KarStage{.Kind = kStageOut, .EndHostMs = 5, .SayHostMs = 4}.ToJSON()),
      Encode(ReactToJSON(std::vector<int32_t>{1, 2, 3, 4, 5}, "Bo")),
  };
  int decoded = 0;
  for (int i = 0; i < 2000 && !::testing::Test::HasFailure(); ++i) {
    const std::string text = rnd.Mutate(lines[rnd.Below(std::size(lines))]);
    if (base::Result<Object> o = Decode(text); o.ok()) {
      ++decoded;
      ExpectRecordsRoundTrip(*o);
    }
    if (base::Result<List> l = DecodeArray(text); l.ok()) {
      (void)QueueFromJSON(&*l);
      (void)MembersFromJSON(&*l);
    }
  }
  EXPECT_GT(decoded, 50) << "the run should reach the readers, not only the decoder";
}

}  // namespace record_fuzz_test
}  // namespace palimbrosa::wire
