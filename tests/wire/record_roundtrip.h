// Every record reader run on one received object, with the property that holds for all of them:
// a record read from any received line is written so that reading the written line back gives
// the same record. A reader that keeps what its writer would not send, or a guard that is not
// stable under its own output, breaks it.
#pragma once

#include <gtest/gtest.h>

#include "wire/codec.h"
#include "wire/kar_stage.h"
#include "wire/karaoke_state.h"
#include "wire/member.h"
#include "wire/playback_state.h"
#include "wire/queue_item.h"
#include "wire/react_box.h"

namespace palimbrosa::wire::testing {

// The object that the written text decodes to; fails the test when the text is not JSON.
inline Object Reread(const Object& written) {
  const std::string text = Encode(written);
  EXPECT_NE(text, "{}") << "a record must always encode";
  base::Result<Object> back = Decode(text);
  EXPECT_TRUE(back.ok()) << text;
  return back.ok() ? std::move(*back) : Object{};
}

// Only for trees that came out of Decode, as received lines do: a tree the program builds may
// hold bytes that are not UTF-8, which no line can carry.
inline void ExpectRecordsRoundTrip(const Object& o) {
  const PlaybackState state = StateFromJSON(&o);
  const Object stateBack = Reread(state.ToJSON());
  EXPECT_EQ(StateFromJSON(&stateBack), state) << Encode(o);

  if (std::optional<QueueItem> item = QueueItemFromJSON(&o)) {
    const Object back = Reread(item->ToJSON());
    EXPECT_EQ(QueueItemFromJSON(&back), item) << Encode(o);
  }

  const List one{Value(o)};
  const std::vector<Member> members = MembersFromJSON(&one);
  EXPECT_EQ(members.size(), 1u);
  const Object listed = Reread(Object{{"list", MembersToJSON(members)}});
  EXPECT_EQ(MembersFromJSON(OptArray(&listed, "list")), members) << Encode(o);

  const KaraokeState karaoke = KaraokeStateFromJSON(&o);
  const Object karaokeBack = Reread(karaoke.ToJSON());
  EXPECT_EQ(KaraokeStateFromJSON(&karaokeBack), karaoke) << Encode(o);
  EXPECT_EQ(karaoke.Copy(), karaoke);

  if (std::optional<KarStage> stage = KarStageFromJSON(&o)) {
    EXPECT_GT(stage->EndHostMs, 0);
    const Object back = Reread(stage->ToJSON());
    EXPECT_EQ(KarStageFromJSON(&back), stage) << Encode(o);
  }

  if (std::optional<ReactCounts> counts = ReactParse(&o)) {
    const Object back = Reread(ReactToJSON(*counts, "x"));
    EXPECT_EQ(ReactParse(&back), counts) << Encode(o);
  }

  // Lists of records under "list" are read too, whatever they hold.
  (void)QueueFromJSON(OptArray(&o, "list"));
  (void)MembersFromJSON(OptArray(&o, "list"));
}

// Every reader and writer once, for trees of any origin (NaN, unsigned and single-precision
// numbers, broken UTF-8): nothing may crash or trip the sanitizers.
inline void ReadEveryRecord(const Object& o) {
  (void)Encode(StateFromJSON(&o).ToJSON());
  if (std::optional<QueueItem> item = QueueItemFromJSON(&o)) (void)Encode(item->ToJSON());
  const List one{Value(o)};
  (void)EncodeValue(MembersToJSON(MembersFromJSON(&one)));
  (void)Encode(KaraokeStateFromJSON(&o).Copy().ToJSON());
  if (std::optional<KarStage> stage = KarStageFromJSON(&o)) (void)Encode(stage->ToJSON());
  if (std::optional<ReactCounts> counts = ReactParse(&o)) (void)Encode(ReactToJSON(*counts, ""));
  (void)ReadWall(&o);
  (void)QueueFromJSON(OptArray(&o, "list"));
  (void)MembersFromJSON(OptArray(&o, "list"));
}

}  // namespace palimbrosa::wire::testing
