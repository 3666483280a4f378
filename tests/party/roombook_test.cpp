// The room book: which spans a voice, a stage call or the DJ's effects leave, and which
// listening windows they spoil.
#include "party/roombook.h"

#include <gtest/gtest.h>

namespace palimbrosa::party {
namespace roombook_test {

TEST(RoomBook, VoicesStageCallsAndEffectsLeaveTheirSpans) {
  roomBook book;
  book.noteVoice(true, false, 1000);
  book.noteVoice(true, true, 2000);  // speech after a singer, the voice never off: one span
  book.noteVoice(false, true, 5000);
  wire::KarStage call;
  call.Seq = 7;
  call.EndHostMs = 10000;
  call.SayHostMs = 9000;
  book.noteStage(8000, call);
  call.EndHostMs = 13000;
  book.noteStage(8500, call);  // the same call again, ending later
  book.noteFx("brake", 5000, 500, false, 4000);
  book.noteFx("filter", 20000, 0, true, 20100);
  book.noteFx("filter", 21000, 0, false, 21000);
  EXPECT_EQ(book.Spans(), (std::vector<roomSpan>{
                              {1000, 6000, kRoomSinger},
                              {8000, 14000, kRoomStage},
                              {4000, 9500, kRoomFx},
                              {20000, 23500, kRoomFx},
                          }));

  roomBook fresh;
  fresh.noteStage(8000, [] {
    wire::KarStage c;
    c.Seq = 1;
    c.EndHostMs = 10000;
    c.SayHostMs = 9000;
    return c;
  }());
  EXPECT_EQ(fresh.Spans().front().to, 12800);
}

TEST(RoomBook, AWindowIsDirtyWhenASpanReachesIntoIt) {
  struct Row {
    roomSpan span;
    bool dirty;
  } rows[] = {
      {{29999, 31000, kRoomSinger}, true}, {{10000, 20000, kRoomSinger}, false},
      {{10000, 20001, kRoomSinger}, true}, {{30000, 0, kRoomSinger}, false},
      {{29999, 0, kRoomSinger}, true},
  };
  for (const Row& row : rows) {
    roomBook book;
    book.noteVoice(true, false, row.span.from);
    if (row.span.to != 0) book.noteVoice(false, false, row.span.to - 1000);
    EXPECT_EQ(book.dirtyWhy(20000, 10000), row.dirty ? kRoomSinger : "") << row.span.from;
  }

  // Effects left on with no word that they ended: the span closes at the window's start.
  roomBook fx;
  fx.noteFx("echo", 1000, 0, true, 1000);
  EXPECT_EQ(fx.dirtyWhy(20000, 10000), kRoomFx);
  fx.fxGone(20000);
  EXPECT_EQ(fx.dirtyWhy(20000, 10000), "");
}

TEST(RoomBook, KeepsTheNewestSixteenSpans) {
  roomBook book;
  for (int i = 0; i < 17; ++i)
    book.noteFx("brake", i * 100000, 0, false, i * 100000);
  const std::vector<roomSpan> spans = book.Spans();
  ASSERT_EQ(spans.size(), 16u);
  EXPECT_EQ(spans.front().from, 100000);
  EXPECT_EQ(spans.back().from, 1600000);
}

}  // namespace roombook_test
}  // namespace palimbrosa::party
