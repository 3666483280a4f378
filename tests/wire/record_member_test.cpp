/*
 * Checks the JSON form of member records both ways: the exact text written, the guard each field
 * passes on reading, and the limit on a list's length. ReadList decodes an array text and hands it
 * to MembersFromJSON; ReadOne puts brackets around one object so that it takes the same path.
 * Expected records name only the fields that matter to a case, so a field left out must hold its
 * default.
 */
#include "wire/member.h"

#include <gtest/gtest.h>

#include "empties.h"
#include "wire/codec.h"

namespace palimbrosa::wire {
namespace record_member_test {

// A text that does not decode is reported and then read as a null list, so a failed result is not
// dereferenced and the caller's own check still runs.
std::vector<Member> ReadList(std::string_view json) {
  base::Result<List> l = DecodeArray(json);
  EXPECT_TRUE(l.ok()) << json;
  return MembersFromJSON(l.ok() ? &*l : nullptr);
}

Member ReadOne(std::string_view object) {
  std::vector<Member> m = ReadList("[" + std::string(object) + "]");
  EXPECT_EQ(m.size(), 1u);
  return m.empty() ? Member{} : m[0];
}

TEST(MemberRecord, WritesOptionalKeysOnlyWhenSet) {
  Member plain{.Id = "pc-0123456789abcdef", .Name = "Desk"};
  Member full{.Id = "p2",
              .Name = "Phone 2",
              .IsHost = true,
              .IsDj = true,
              .Ip = "192.168.1.7",
              .Device = "Pixel",
              .Wall = WallCap::Cannot,
              .Out = true,
              .Rest = true,
              .AppVer = "6.65.1",
              .CanRest = true};
  Member can{.Id = "p3", .Name = "T", .Wall = WallCap::Can};
  // An empty Ip is written as null, while av, dev, nr, out, rs and wl are left out when unset.
  // Cannot is sent as wl 0, which therefore has to stay distinct from a missing key.
  EXPECT_EQ(EncodeValue(MembersToJSON({plain, full, can})).value(),
            R"([{"id":"pc-0123456789abcdef","ip":null,"isDj":false,"isHost":false,"name":"Desk"},)"
            R"({"av":"6.65.1","dev":"Pixel","id":"p2","ip":"192.168.1.7","isDj":true,)"
            R"("isHost":true,"name":"Phone 2","nr":1,"out":1,"rs":1,"wl":0},)"
            R"({"id":"p3","ip":null,"isDj":false,"isHost":false,"name":"T","wl":1}])");
  for (const Member& m : {plain, full, can}) {
    EXPECT_EQ(ReadList(EncodeValue(MembersToJSON({m})).value()), std::vector<Member>{m});
  }
}

TEST(MemberRecord, ReadsEachFieldWithItsGuard) {
  struct Case {
    const char* json;
    Member want;
  };
  const Case cases[] = {
      {R"({"id":"a","name":"N","ip":"8.8.8.8"})", {.Id = "a", .Name = "N"}},
      {R"({"id":"a","name":"N","ip":null})", {.Id = "a", .Name = "N"}},
      {R"({"id":"a","name":"N","ip":"10.0.0.4"})", {.Id = "a", .Name = "N", .Ip = "10.0.0.4"}},
      {R"({"name":"N"})", {.Id = "?", .Name = "N"}},
      {R"({"id":"a","name":"\u200b\ufeff "})", {.Id = "a", .Name = "Phone"}},
      {R"({"id":"a"})", {.Id = "a", .Name = "Phone"}},
      {R"({"id":"a","name":"N","av":"6.65.1"})", {.Id = "a", .Name = "N", .AppVer = "6.65.1"}},
      {R"({"id":"a","name":"N","av":"6.65.1-beta"})", {.Id = "a", .Name = "N"}},
      {R"({"id":"a","name":"N","av":"1.2.3.4.5.678"})", {.Id = "a", .Name = "N"}},
      {R"({"id":"a","name":"N","av":"1.2.3.4.5.67"})",
       {.Id = "a", .Name = "N", .AppVer = "1.2.3.4.5.67"}},
      {R"({"id":"a","name":"N","wl":0})", {.Id = "a", .Name = "N", .Wall = WallCap::Cannot}},
      {R"({"id":"a","name":"N","wl":3})", {.Id = "a", .Name = "N", .Wall = WallCap::Can}},
      {R"({"id":"a","name":"N","wl":-1})", {.Id = "a", .Name = "N"}},
      {R"({"id":"a","name":"N","wl":"abc"})", {.Id = "a", .Name = "N"}},
      {R"({"id":"a","name":"N","wl":null})", {.Id = "a", .Name = "N"}},
      // Switches are booleans (or their texts); flags are the number 1 and nothing else.
      {R"({"id":"a","name":"N","isHost":"true","isDj":1})",
       {.Id = "a", .Name = "N", .IsHost = true}},
      {R"({"id":"a","name":"N","out":true,"rs":"1","nr":1})",
       {.Id = "a", .Name = "N", .Rest = true, .CanRest = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ReadOne(c.json), c.want);
  }
  // Overlong text is cut, not refused: 70 characters of id become 64, and 50 of dev become 40.
  EXPECT_EQ(ReadOne(R"({"id":")" + std::string(70, 'i') + R"("})").Id, std::string(64, 'i'));
  EXPECT_EQ(ReadOne(R"({"id":"a","dev":")" + std::string(50, 'd') + R"("})").Device,
            std::string(40, 'd'));
}

TEST(MemberRecord, ListSkipsWhatIsNotAMember) {
  EXPECT_EQ(ReadList(R"([1,null,{"id":"a","name":"N"},"x"])").size(), 1u);
  base::Result<Object> notAList = Decode(R"({"list":{"id":"a"}})");
  ASSERT_TRUE(notAList.ok());
  EXPECT_TRUE(MembersFromJSON(OptArray(&*notAList, "list")).empty());
}

TEST(MemberRecord, AListKeepsItsFirst64Members) {
  base::Result<Object> m =
      Decode(testing::EmptiesLine("members", R"({"id":"first"})", testing::kLineOfEmpties));
  ASSERT_TRUE(m.ok());
  const std::vector<Member> members = MembersFromJSON(OptArray(&*m, "list"));
  ASSERT_EQ(members.size(), kMaxListedMembers);
  EXPECT_EQ(members[0].Id, "first");
  EXPECT_EQ(members[63].Id, "?");
  // Entries that are not members do not count toward the 64.
  std::string mixed = "[1";
  // Builds 1, null, m0, null, m1 and so on up to m69. Counting raw entries would end the list at
  // m30; counting members ends it at m63.
  for (int i = 0; i < 70; i++)
    mixed += R"(,null,{"id":"m)" + std::to_string(i) + R"("})";
  EXPECT_EQ(ReadList(mixed + "]").back().Id, "m63");
}

}  // namespace record_member_test
}  // namespace palimbrosa::wire
