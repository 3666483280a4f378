// Words for the person reach the page as a PC string's key with its values, never as English
// text, so the page can show them in the person's language.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "peer.h"

namespace palimbrosa::app {
namespace words_test {

constexpr char kMe[] = "pc-00000000000000c1";

// The toasts and notes the page was given from message number from on.
std::vector<wire::Object> wordsSince(const testing::PageLog& page, size_t toastsFrom,
                                     size_t notesFrom) {
  std::vector<wire::Object> out;
  const std::vector<wire::Object> toasts = page.named("toast"), notes = page.named("note");
  out.insert(out.end(), toasts.begin() + static_cast<ptrdiff_t>(toastsFrom), toasts.end());
  out.insert(out.end(), notes.begin() + static_cast<ptrdiff_t>(notesFrom), notes.end());
  return out;
}

struct Case {
  std::string what;
  std::function<void(testing::Peer&)> act;
  std::string shown;  // the English words the person reads
};

// Each act gives the person exactly one toast or note: sent as a key the table has, with values
// that fill every placeholder, and worded in English as the person has always read it.
void expectWords(testing::Peer& p, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const size_t toasts = p.page->count("toast"), notes = p.page->count("note");
    c.act(p);
    const std::vector<wire::Object> got = wordsSince(*p.page, toasts, notes);
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_FALSE(wire::Has(&got[0], "text")) << c.what << ": " << wire::Encode(got[0]);
    EXPECT_TRUE(pagewords::pcEnglish().count(wire::OptString(&got[0], "key", "")))
        << c.what << ": " << wire::Encode(got[0]);
    EXPECT_EQ(pagewords::shown(got[0]), c.shown) << c.what;
  }
}

void says(testing::Peer& p, const char* message) {
  p.app->HandleMessage(message);
}

TEST(PageWords, OutOfAPartyEveryRefusalIsAKey) {
  testing::Peer p(kMe, "Alice");
  expectWords(
      p, {
             {"an address off the network",
              [](testing::Peer& p) { says(p, R"({"m":"joinParty","ip":"8.8.8.8"})"); },
              "That address is not on this network."},
             {"a song id that is none",
              [](testing::Peer& p) { says(p, R"({"m":"queueAdd","videoId":"not an id"})"); },
              "That is not a YouTube or SoundCloud link."},
             {"holding by ear without a song",
              [](testing::Peer& p) { says(p, R"({"m":"holdByEar"})"); }, "Play something first."},
             {"going back by ear with nothing held",
              [](testing::Peer& p) { says(p, R"({"m":"restoreByEar"})"); },
              "Nothing to go back to yet."},
             {"restarting everyone without the deck",
              [](testing::Peer& p) { says(p, R"({"m":"resync"})"); },
              "Only the master can restart everyone (🎛 Take control first)"},
             {"lining everyone up without the deck",
              [](testing::Peer& p) { says(p, R"({"m":"liveSync"})"); },
              "Only the master can line everyone up (🎛 Take control first)"},
             {"an auto-tune round with this PC's listening off",
              [](testing::Peer& p) { says(p, R"({"m":"cal"})"); },
              "Switch on “listen with this PC” first."},
         });
}

TEST(PageWords, HostingThePartysOwnWordsAreKeys) {
  testing::Peer p(kMe, "Alice");
  expectWords(
      p, {
             {"hosting", [](testing::Peer& p) { ASSERT_GT(p.host(false), 0); }, "🎉 Fun"},
             {"restarting everyone without a song",
              [](testing::Peer& p) { says(p, R"({"m":"resync"})"); }, "Pick a song first"},
             {"lining everyone up without a song",
              [](testing::Peer& p) { says(p, R"({"m":"liveSync"})"); },
              "Play a song first — this round listens to the song itself."},
             // The host's announcements: the words every host of a party says alike become keys;
             // any other is shown as it was said.
             {"a song added",
              [](testing::Peer& p) {
                p.app->netOutNow().host->Announce("🎵 Lady Thunder added His Girl Friday");
              },
              "🎵 Lady Thunder added His Girl Friday"},
             {"an announcement of the host's own",
              [](testing::Peer& p) { p.app->netOutNow().host->Announce("🎈 Cake in the kitchen"); },
              "🎈 Cake in the kitchen"},
         });
  const wire::Object added = p.page->named("note").at(0);
  EXPECT_EQ(
      wire::Encode(added),
      R"({"key":"SAID_ADDED","m":"note","vars":{"name":"Lady Thunder","title":"His Girl Friday"}})");
}

}  // namespace words_test
}  // namespace palimbrosa::app
