/*
 * Checks the text that CommandLine and GameLine build around a game payload, and which inputs give
 * an empty string instead of a line. Each line built is decoded again by Carried, which compares
 * its type and payload with what was put in; the test then reads the recipients or the sender from
 * the decoded object. Limits are tried from both sides, with 12,000 and 12,001 units for payloads
 * and 64 and 65 for senders. The exact text is compared once at the end of each test, where the
 * order of the keys shows.
 */
#include "games/lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "wire/codec.h"

namespace palimbrosa::games {
namespace lines_test {

const std::string kAstral = "\U0001F600";  // two units, four bytes

// A payload {"k":"…"} whose encoding is exactly that many UTF-16 units, one of them the two of
// an astral character, so that counting bytes or characters instead of units comes out wrong.
wire::Object PayloadOfUnits(int units) {
  // The frame {"k":""} takes 8 units and the astral character 2, so 12,000 units need 11,990
  // letters. That text is 12,002 bytes but 11,999 characters. `units` must be at least 10, or the
  // count turns negative and the cast makes it huge.
  const int letters = units - static_cast<int>(std::string(R"({"k":""})").size()) - 2;
  return wire::Object{{"k", std::string(static_cast<size_t>(letters), 'x') + kAstral}};
}

std::vector<std::string> Ids(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i)
    ids.push_back("pc-" + std::to_string(i));
  return ids;
}

// The line decoded, after checking that it is one line of that type carrying g.
wire::Object Carried(const std::string& line, const char* type, const wire::Object& g) {
  auto decoded = wire::Decode(line);
  EXPECT_TRUE(decoded.ok()) << line;
  // EXPECT_TRUE does not stop the test, so this return keeps a failed result from being
  // dereferenced below.
  if (!decoded.ok()) return {};
  EXPECT_EQ(wire::OptString(&*decoded, "type", ""), type);
  const wire::Object* carried = wire::OptObject(&*decoded, "g");
  // A line can run to more than 12,000 units, so only its beginning is printed on failure.
  EXPECT_TRUE(carried != nullptr && *carried == g) << line.substr(0, 200);
  return *decoded;
}

TEST(GameLines, CommandLinesNameAtMostTwelveAndCarrySmallPayloads) {
  using To = std::optional<std::vector<std::string>>;
  const wire::Object small{{"k", "x"}};
  const wire::Object fits = PayloadOfUnits(12000);
  const wire::Object over = PayloadOfUnits(12001);
  struct Case {
    const char* what;
    To to;
    const wire::Object* g;
    bool sent;
    // An absent key addresses everyone, while an empty list names nobody, and the two must stay
    // distinct. Of fifteen recipients the first twelve are kept, in order.
    std::optional<std::vector<std::string>> namedTo;  // nullopt: no "to" key
  };
  const Case cases[] = {
      {"15 recipients", Ids(15), &small, true, Ids(12)},
      {"12 recipients", Ids(12), &small, true, Ids(12)},
      {"everyone", std::nullopt, &small, true, std::nullopt},
      {"an empty list", std::vector<std::string>{}, &small, true, std::vector<std::string>{}},
      {"a payload of 12,000 units", std::nullopt, &fits, true, std::nullopt},
      {"a payload of 12,001 units", std::nullopt, &over, false, std::nullopt},
      {"no payload", Ids(1), nullptr, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = CommandLine(c.to, c.g);
    if (!c.sent) {
      EXPECT_EQ(line, "");
      // The case without a payload ends here, before its null `g` would be dereferenced.
      continue;
    }
    const wire::Object decoded = Carried(line, "cmd_game", *c.g);
    const wire::List* to = wire::OptArray(&decoded, "to");
    ASSERT_EQ(to != nullptr, c.namedTo.has_value());
    if (to == nullptr) continue;
    std::vector<std::string> named;
    for (size_t i = 0; i < to->size(); ++i)
      named.push_back(wire::ArrString(*to, static_cast<int64_t>(i), "?"));
    EXPECT_EQ(named, *c.namedTo);
  }
  EXPECT_EQ(CommandLine(std::vector<std::string>{}, &small),
            R"({"g":{"k":"x"},"to":[],"type":"cmd_game"})");
}

TEST(GameLines, HostLinesKeepTheirKeyOrderAndRefuseUnusableSenders) {
  const wire::Object small{{"k", "x"}};
  const wire::Object fits = PayloadOfUnits(12000);
  const wire::Object over = PayloadOfUnits(12001);
  // 62 letters and one astral character make 64 units, and 63 letters make 65. The second sender
  // has only 64 characters, so counting characters would wrongly let it through.
  const std::string from64 = std::string(62, 'a') + kAstral;
  const std::string from65 = std::string(63, 'a') + kAstral;
  struct Case {
    const char* what;
    std::string from;
    const wire::Object* g;
    bool sent;
  };
  const Case cases[] = {
      {"a 64-unit sender", from64, &small, true},
      {"a 65-unit sender", from65, &small, false},
      {"no sender", "", &small, false},
      {"a payload of 12,000 units", "ab", &fits, true},
      {"a payload of 12,001 units", "ab", &over, false},
      {"no payload", "ab", nullptr, false},
      {"a sender with a quote and a backslash", "a\"b\\c", &small, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = GameLine(c.from, c.g);
    if (!c.sent) {
      EXPECT_EQ(line, "");
      continue;
    }
    const wire::Object decoded = Carried(line, "game", *c.g);
    // For the sender with a quote and a backslash, getting the same text back shows that both were
    // escaped in the line.
    EXPECT_EQ(wire::OptString(&decoded, "from", ""), c.from);
  }
  // Here "type" comes first, unlike in a command line, where the keys stand in alphabetical order.
  EXPECT_EQ(GameLine("ab", &small), R"({"type":"game","from":"ab","g":{"k":"x"}})");
}

}  // namespace lines_test
}  // namespace palimbrosa::games
