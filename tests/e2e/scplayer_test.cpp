// An audio-site song between whole programs, heard: a host and a member, each in its own network
// namespace with its own headless page host on its own speaker, play a film, then an "sc:" song,
// then the film again. The audio site's widget is the fake one, answered under the widget host's
// own name from a folder, playing a noise track so that the recording can be matched. Each swap
// must put the other stage page in both frames (a fresh page each time), and each song must sound
// where the party clock has it, the two speakers in step. The audio-site page has no speed
// control: seeks alone keep it in step, so its bound is looser than the film's. Time bounds are
// loose: the machine is shared.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "party_sound.h"
#include "wire/songid.h"

namespace palimbrosa::e2e {
namespace {

constexpr int kMatchMs = 1000;
constexpr int kSearchMs = 1500;
// How far from the party clock a speaker may sound, and how far apart the two may be.
constexpr double kFilmLateMs = 150;
constexpr double kScLateMs = 400;
constexpr double kScApartMs = 150;
const std::string kFrame = "document.getElementById('stage')";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fake widget under the widget host: its page set to play the noise track beside it.
std::string layOutWidget(const std::string& dir) {
  const std::string fakes = std::string(REPO_ROOT) + "/tests/web/fakewidget/";
  std::filesystem::create_directories(dir + "/player");
  std::string page = slurp(fakes + "widget.html");
  const size_t at = page.find("/*FAKE*/");
  if (at == std::string::npos) return "widget.html has no /*FAKE*/ switch";
  page.insert(at + 8, "{ ready: true, hold: false, src: '/track.wav' } || ");
  std::ofstream(dir + "/player/index.html") << page;
  std::ofstream(dir + "/player/api.js") << slurp(fakes + "api.js");
  const std::string cmd = "sox -n -r 48000 -c 1 -b 16 -t wav '" + dir +
                          "/track.wav' synth 120 whitenoise vol 0.5 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "sox could not make the widget's noise track";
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

struct Heard {
  bool found = false;
  double hostLate = 0;  // ms later than the party clock has it
  double memberLate = 0;
  std::string text;
};

// What both speakers sounded over a second from `at` (host clock), against `track` ("" for the
// film), for a song that started at 0 at `anchor`.
Heard heard(SoundParty& party, int64_t at, int64_t anchor, const std::string& track = "") {
  party.waitHostClock(at + kMatchMs);
  const int64_t due = at - anchor;
  const SoundParty::Places p =
      party.placesAt(at, kMatchMs, std::max<int64_t>(0, due - kSearchMs), due + kSearchMs, track);
  return {p.found, static_cast<double>(due) - p.hostMs, static_cast<double>(due) - p.memberMs,
          p.text};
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
  ASSERT_TRUE(first.found) << first.text << party.describe();

  mark(party);
  const int64_t sc =
      party.loadSong(wire::ScEncode("https://soundcloud.com/some-artist/some-track"));
  ASSERT_GT(sc, 0) << party.why();
  ASSERT_TRUE(bothHold(party, "scplayer.html"));
  const std::string track = party.widgetDir() + "/track.wav";
  // Seeks alone place it; give the drift loop time to read the widget's coarse reports.
  const Heard song = heard(party, sc + 12000, sc, track);
  ASSERT_TRUE(song.found) << song.text << party.describe();
  EXPECT_LE(std::abs(song.hostLate), kScLateMs) << song.text;
  EXPECT_LE(std::abs(song.memberLate), kScLateMs) << song.text;
  const Offset apart = party.offsetAfter(sc + 13000, 3000);
  ASSERT_TRUE(apart.found) << apart.text;
  EXPECT_LE(std::abs(apart.ms), kScApartMs) << apart.text;
  std::printf("audio-site song: host %.0f ms, member %.0f ms late; %.1f ms apart\n", song.hostLate,
              song.memberLate, apart.ms);

  mark(party);
  const int64_t back = party.loadFilm();
  ASSERT_GT(back, 0) << party.why();
  ASSERT_TRUE(bothHold(party, "player.html"));
  const Heard again = heard(party, back + 6000, back);
  ASSERT_TRUE(again.found) << again.text << party.describe();
  EXPECT_LE(std::abs(again.hostLate - first.hostLate), kFilmLateMs) << again.text;
  EXPECT_LE(std::abs(again.memberLate - first.memberLate), kFilmLateMs) << again.text;
  std::printf("the film again: host %.0f ms, member %.0f ms late (first %.0f, %.0f)\n",
              again.hostLate, again.memberLate, first.hostLate, first.memberLate);
}

}  // namespace
}  // namespace palimbrosa::e2e
