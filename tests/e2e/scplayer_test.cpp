// An audio-site song between whole programs, heard: a host and a member, each in its own network
// namespace with its own headless page host on its own speaker, play a film, then an "sc:" song,
// then the film again. The audio site's widget is the fake one, answered under the widget host's
// own name from a folder, playing a noise track so that the recording can be matched. Each swap
// must put the other stage page in both frames (a fresh page each time), and each song must sound
// where the party clock has it, the two speakers in step. The audio-site page has no speed
// control: seeks alone keep it in step, so its bound is looser than the film's. Time bounds are
// loose: the machine is shared.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "party_sound.h"
#include "wire/songid.h"

namespace palimbrosa::e2e {
namespace scplayer_test {

constexpr int kMatchMs = 1000;
constexpr int kSearchMs = 1500;
// How far from the party clock a speaker may sound, and how far apart the two may be.
constexpr double kFilmLateMs = 150;
constexpr double kScLateMs = 400;
constexpr double kScApartMs = 150;
const std::string kFrame = "document.getElementById('stage')";

// The fake widget under the widget host: its page set to play the noise track beside it.
std::string layOutWidget(const std::string& dir) {
  const std::string fakes = std::string(REPO_ROOT) + "/tests/web/fakewidget/";
  std::filesystem::create_directories(dir + "/player");
  std::string page = win::testing::readWhole(fakes + "widget.html");
  const size_t at = page.find("/*FAKE*/");
  if (at == std::string::npos) return "widget.html has no /*FAKE*/ switch";
  page.insert(at + 8, "{ ready: true, hold: false, src: '/track.wav' } || ");
  std::ofstream(dir + "/player/index.html") << page;
  std::ofstream(dir + "/player/api.js") << win::testing::readWhole(fakes + "api.js");
  if (!makeNoiseTrack(dir + "/track.wav")) return "sox could not make the widget's noise track";
  return "";
}

// Both stage frames hold `page`, a fresh one since mark(), and play.
::testing::AssertionResult bothHold(SoundParty& party, const std::string& page) {
  for (auto* p : {&party.hostPage(), &party.memberPage()}) {
    const char* who = p == &party.hostPage() ? "the host's" : "the member's";
    const bool held = waitFor(
        [&] {
          return p->ask(kFrame + ".getAttribute('src') + ':' + !" + kFrame +
                        ".contentWindow.__before + ':' + !!" + kFrame +
                        ".contentWindow.broxPlayer?.engine?.isPlayingNow()") ==
                 "\"" + page + ":true:true\"";
        },
        30000);
    if (!held)
      return ::testing::AssertionFailure() << who << " frame never played a fresh " << page << ": "
                                           << p->ask(kFrame + ".getAttribute('src')") << "\n"
                                           << party.describe();
  }
  return ::testing::AssertionSuccess();
}

void mark(SoundParty& party) {
  for (auto* p : {&party.hostPage(), &party.memberPage()})
    p->ask(kFrame + ".contentWindow.__before = true");
}

using Heard = SoundParty::Lates;

// How much later than the party clock has it both speakers sounded over a second from `at` (host
// clock), against `track` ("" for the film), for a song that started at 0 at `anchor`; a window
// the recording does not show clearly is read again a second on.
Heard heard(SoundParty& party, int64_t at, int64_t anchor, const std::string& track = "") {
  return party.latesFrom(at, kMatchMs, anchor, 0, 3, kSearchMs, track);
}

TEST(ScPlayerParty, AnAudioSiteSongPlaysInStepAndTheSwapsReloadTheFrame) {
  SoundParty party;
  ASSERT_TRUE(party.ready()) << party.why();
  const std::string why = layOutWidget(party.widgetDir());
  ASSERT_EQ(why, "");
  party.trackRecording();

  const int64_t film = party.loadFilm();
  ASSERT_GT(film, 0) << party.why();
  ASSERT_TRUE(bothHold(party, "player.html"));
  const Heard first = heard(party, film + 6000, film);
  ASSERT_TRUE(first.both()) << first.text << party.describe();

  mark(party);
  const int64_t sc =
      party.loadSong(wire::ScEncode("https://soundcloud.com/some-artist/some-track"));
  ASSERT_GT(sc, 0) << party.why();
  ASSERT_TRUE(bothHold(party, "scplayer.html"));
  const std::string track = party.widgetDir() + "/track.wav";
  // Seeks alone place it; give the drift loop time to read the widget's coarse reports.
  const Heard song = heard(party, sc + 12000, sc, track);
  ASSERT_TRUE(song.both()) << song.text << party.describe();
  EXPECT_LE(std::abs(song.host), kScLateMs) << song.text;
  EXPECT_LE(std::abs(song.member), kScLateMs) << song.text;
  const Offset apart = party.settledOffset(sc + 13000);
  ASSERT_TRUE(apart.found) << apart.text;
  EXPECT_LE(std::abs(apart.ms), kScApartMs) << apart.text;
  std::printf("audio-site song: host %.0f ms, member %.0f ms late; %.1f ms apart\n", song.host,
              song.member, apart.ms);

  mark(party);
  const int64_t back = party.loadFilm();
  ASSERT_GT(back, 0) << party.why();
  ASSERT_TRUE(bothHold(party, "player.html"));
  const Heard again = heard(party, back + 6000, back);
  ASSERT_TRUE(again.both()) << again.text << party.describe();
  EXPECT_LE(std::abs(again.host - first.host), kFilmLateMs) << again.text;
  EXPECT_LE(std::abs(again.member - first.member), kFilmLateMs) << again.text;
  std::printf("the film again: host %.0f ms, member %.0f ms late (first %.0f, %.0f)\n",
              again.host, again.member, first.host, first.member);
}

}  // namespace scplayer_test
}  // namespace palimbrosa::e2e
