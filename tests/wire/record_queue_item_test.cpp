/*
 * Checks queue items: the limits applied on reading, the written text, votes, play order, late
 * titles, validity and the drawing of qids. Read decodes one object and expects an item; lists go
 * through QueueFromJSON. The With methods return a changed item and leave their source as it was,
 * and WithVoteToggled and FillTitles add a bool that tells whether anything changed. An item built
 * or read without a qid gets a random one, so expected values have to take it from the item
 * itself.
 */
#include "wire/queue_item.h"

#include <gtest/gtest.h>

#include "empties.h"
#include "wire/codec.h"

namespace palimbrosa::wire {
namespace record_queue_item_test {

constexpr const char* kSong = "abcDEF123-_";

QueueItem Read(std::string_view json) {
  base::Result<Object> o = Decode(json);
  EXPECT_TRUE(o.ok()) << json;
  std::optional<QueueItem> q = QueueItemFromJSON(o.ok() ? &*o : nullptr);
  EXPECT_TRUE(q.has_value());
  return q.value_or(QueueItem{});
}

// A fresh qid is random, so only its form can be checked: twelve characters out of 36 lower-case
// letters and digits.
bool IsFreshQid(const std::string& qid) {
  return qid.size() == 12 &&
         qid.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
}

TEST(QueueItemRecord, ReadingAppliesTheLimits) {
  struct Case {
    const char* json;
    int64_t fileSize;
  };
  // The largest size kept is 80 * 1024 * 1024 = 83886080. One byte more reads as 0 and is not
  // lowered to the limit, as a negative size does too; a number sent as text is accepted.
  for (Case c : {Case{R"({"fileSize":83886080})", 83886080}, Case{R"({"fileSize":83886081})", 0},
                 Case{R"({"fileSize":-1})", 0}, Case{R"({"fileSize":"77"})", 77}}) {
    EXPECT_EQ(Read(c.json).FileSize, c.fileSize) << c.json;
  }

  // The blank entry counts as empty, the number 3 becomes the text "3", and the voters stay in the
  // order of their first appearance.
  EXPECT_EQ(Read(R"({"voters":["a","a"," ","a","b",3]})").Voters,
            (std::vector<std::string>{"a", "b", "3"}))
      << "empty voters and repeats are skipped";
  // Lists v0 to v69; the first 64 are kept, so the last one left is v63.
  std::string seventy = R"({"voters":[)";
  for (int i = 0; i < 70; ++i)
    seventy += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
  const QueueItem many = Read(seventy + "]}");
  ASSERT_EQ(many.Voters.size(), 64u);
  EXPECT_EQ(many.Voters.back(), "v63");

  EXPECT_EQ(Read(R"({"qid":")" + std::string(50, 'q') + R"("})").Qid, std::string(40, 'q'));
  const QueueItem bare = Read("{}");
  EXPECT_TRUE(IsFreshQid(bare.Qid)) << bare.Qid;
  EXPECT_EQ(bare.Source, "yt");
  EXPECT_EQ(Read(R"({"at":-5})").At, 0);

  // The address is one step outside the private range 192.168.x.x, so it is refused, and the dots
  // rule out the video id. The name is cut from 30 to 24 characters instead.
  const QueueItem guarded =
      Read(R"({"videoId":"no.dots.here","fileId":"","srvIp":"192.169.1.1","addedBy":")" +
           std::string(30, 'n') + R"(","by":"m1","title":"Song","srvPort":70000})");
  EXPECT_EQ(guarded.VideoId, "");
  EXPECT_EQ(guarded.SrvIp, "");
  EXPECT_EQ(guarded.AddedBy, std::string(24, 'n'));
  EXPECT_EQ(guarded.ById, "m1");
  EXPECT_EQ(guarded.Title, "Song");
  EXPECT_EQ(guarded.SrvPort, 70000) << "no range check on the port";

  // Null gives no item at all, whereas "{}" above gives an item with defaults.
  EXPECT_FALSE(QueueItemFromJSON(nullptr).has_value());
}

TEST(QueueItemRecord, WrittenItemReadsBackTheSame) {
  QueueItem q = NewQueueItem("q1", "file", "", "T", "f_1", 1000, "10.1.2.3", 5000, "Ann", "m-1", 9,
                             {"m-2", "m-3"});
  EXPECT_EQ(Encode(q.ToJSON()),
            R"({"addedBy":"Ann","at":9,"by":"m-1","fileId":"f_1","fileSize":1000,"qid":"q1",)"
            R"("source":"file","srvIp":"10.1.2.3","srvPort":5000,"title":"T","videoId":null,)"
            R"("voters":["m-2","m-3"]})");
  // The qid is drawn when the item is made, so the expected text is put together around y.Qid.
  const QueueItem y = YtQueueItem(kSong, "");
  EXPECT_EQ(Encode(y.ToJSON()),
            R"({"addedBy":"","at":0,"by":"","fileId":null,"fileSize":0,"qid":")" + y.Qid +
                R"(","source":"yt","srvIp":null,"srvPort":0,"title":"","videoId":"abcDEF123-_",)"
                R"("voters":[]})");
  for (const QueueItem& item : {q, y}) {
    base::Result<List> back = DecodeArray(EncodeValue(QueueToJSON({item})).value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(QueueFromJSON(&*back), std::vector<QueueItem>{item});
  }
}

TEST(QueueItemRecord, QueueSkipsWhatIsNotAnItem) {
  base::Result<List> list = DecodeArray(R"([1,{"videoId":"abcDEF123-_"},null,"x",[]])");
  ASSERT_TRUE(list.ok());
  const std::vector<QueueItem> items = QueueFromJSON(&*list);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].VideoId, kSong);
  EXPECT_TRUE(QueueFromJSON(nullptr).empty());
}

TEST(QueueItemRecord, AQueueKeepsItsFirst80Items) {
  const std::string first = R"({"videoId":")" + std::string(kSong) + R"("})";
  base::Result<Object> m = Decode(testing::EmptiesLine("queue", first, testing::kLineOfEmpties));
  ASSERT_TRUE(m.ok());
  const std::vector<QueueItem> items = QueueFromJSON(OptArray(&*m, "list"));
  // Only the first entry is given a song, yet the list fills up to the limit: reading keeps items
  // that Valid would refuse.
  ASSERT_EQ(items.size(), kMaxQueueItems);
  EXPECT_EQ(items[0].VideoId, kSong);
}

TEST(QueueItemRecord, VotesToggleAndStopAtSixtyFour) {
  const QueueItem item = YtQueueItem(kSong, "").WithOrigin("adder", 3);
  auto [byAdder, adderChanged] = item.WithVoteToggled("adder");
  EXPECT_FALSE(adderChanged) << "nobody votes for their own song";
  EXPECT_FALSE(item.WithVoteToggled("").second);

  // Toggling works on a copy with the same Qid. The first call for a voter adds the vote and the
  // second takes it back.
  auto [voted, votedChanged] = item.WithVoteToggled("m1");
  ASSERT_TRUE(votedChanged);
  EXPECT_EQ(voted.Voters, std::vector<std::string>{"m1"});
  EXPECT_EQ(voted.Qid, item.Qid);
  auto [unvoted, unvotedChanged] = voted.WithVoteToggled("m1");
  EXPECT_TRUE(unvotedChanged);
  EXPECT_EQ(unvoted.Votes(), 0u);

  // Each step replaces full with the returned item, because WithVoteToggled leaves the item it is
  // called on as it was.
  QueueItem full = item;
  for (int i = 0; i < 64; ++i)
    full = full.WithVoteToggled("v" + std::to_string(i)).first;
  ASSERT_EQ(full.Votes(), 64u);
  EXPECT_FALSE(full.WithVoteToggled("late").second);
  auto [fewer, fewerChanged] = full.WithVoteToggled("v10");
  EXPECT_TRUE(fewerChanged) << "a voter may still take a vote back";
  EXPECT_EQ(fewer.Votes(), 63u);

  // A new origin starts the item afresh: the 64 votes are gone, and the negative time becomes 0.
  EXPECT_TRUE(full.WithOrigin("host", -4).Voters.empty());
  EXPECT_EQ(full.WithOrigin("host", -4).At, 0);
}

TEST(QueueItemRecord, SortForPlayPutsVotesFirstThenEarlierAdds) {
  auto item = [](const char* qid, int votes, int64_t at) {
    std::vector<std::string> voters;
    for (int i = 0; i < votes; ++i)
      voters.push_back("v" + std::to_string(i));
    return NewQueueItem(qid, "yt", kSong, "", "", 0, "", 0, "", "", at, voters);
  };
  // Both b and c have two votes, so the earlier time puts c (7) before b (9). Items a and d tie on
  // votes and time, so they must keep their input order, which needs a stable sort.
  std::vector<QueueItem> q = {item("a", 0, 5), item("b", 2, 9), item("c", 2, 7), item("d", 0, 5)};
  SortForPlay(q);
  std::vector<std::string> order;
  for (const QueueItem& i : q)
    order.push_back(i.Qid);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a", "d"}));
}

TEST(QueueItemRecord, FillTitlesOnlyGivesIdSongsWithoutTitle) {
  // The last item is a file that also carries the matching video id, so the case fails if titles
  // are matched by id alone.
  const std::vector<QueueItem> items = {
      YtQueueItem(kSong, ""),
      YtQueueItem(kSong, "Kept"),
      YtQueueItem("zyxWVU987_-", ""),
      FileQueueItem("f1", 1, "10.0.0.1", 80, "").WithVideoId(kSong),
  };
  auto [same, unchanged] = FillTitles(items, kSong, "");
  EXPECT_FALSE(unchanged);
  EXPECT_EQ(same, items);

  auto [filled, changed] = FillTitles(items, kSong, "Late");
  EXPECT_TRUE(changed);
  EXPECT_EQ(filled[0].Title, "Late");
  EXPECT_EQ(filled[1].Title, "Kept");
  EXPECT_EQ(filled[2].Title, "");
  EXPECT_EQ(filled[3].Title, "") << "a file item never takes a song's title";
  EXPECT_EQ(items[0].Title, "") << "the input is not changed";
  EXPECT_FALSE(FillTitles(items, "nothing-her", "T").second);
}

// A title is not needed in either kind. A file item needs both an address and a port other than 0.
TEST(QueueItemRecord, ValidNeedsTheSongOrTheServer) {
  EXPECT_TRUE(YtQueueItem(kSong, "").Valid());
  EXPECT_FALSE(YtQueueItem("", "t").Valid());
  EXPECT_TRUE(FileQueueItem("f1", 1, "10.0.0.1", 80, "").Valid());
  EXPECT_FALSE(FileQueueItem("f1", 1, "10.0.0.1", 0, "").Valid());
  EXPECT_FALSE(FileQueueItem("f1", 1, "", 80, "").Valid());
}

TEST(QueueItemRecord, QidsAreEvenlyDrawnLettersAndDigits) {
  // Bytes of 252 and above are skipped; the rest map onto the alphabet modulo 36.
  auto source = [](std::vector<unsigned char> first) {
    // The first call gives the listed bytes and pads with 255, which is skipped; later calls give
    // 0, 1, 2 and so on. The count lives inside the callable, so one draw has to keep calling the
    // same object.
    return [first, calls = 0](unsigned char* buf, size_t n) mutable {
      for (size_t i = 0; i < n; ++i)
        buf[i] = calls == 0 && i < first.size() ? first[i] : 255;
      if (calls++ == 0) return true;
      for (size_t i = 0; i < n; ++i)
        buf[i] = static_cast<unsigned char>(i);
      return true;
    };
  };
  // Traced: 0, 25, 26 and 35 give a, z, 0 and 9; 36 wraps to a; 251 is 6 * 36 + 35, so 9; 252 and
  // 255 are skipped; 71 gives 9, 72 gives a, and 1 to 4 give b to e. Since 252 is 7 * 36, keeping
  // the bytes above it would favour the first four letters.
  EXPECT_EQ(detail::QidFrom(source({0, 25, 26, 35, 36, 251, 252, 255, 71, 72, 1, 2, 3, 4})),
            "az09a99abcde");
  // When the 32 bytes run out, 32 more are drawn.
  EXPECT_EQ(detail::QidFrom(source({0})), "aabcdefghijk");
  // A source that fails must end the draw with a fixed text, not leave it waiting for usable
  // bytes.
  EXPECT_EQ(detail::QidFrom([](unsigned char*, size_t) { return false; }), "000000000000");
  const std::string a = NewQid(), b = NewQid();
  EXPECT_TRUE(IsFreshQid(a)) << a;
  EXPECT_NE(a, b);
}

}  // namespace record_queue_item_test
}  // namespace palimbrosa::wire
