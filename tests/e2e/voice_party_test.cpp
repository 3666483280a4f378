// The singer's voice through the whole program: a host and a member PC, each in its network
// namespace with its real page, both on one sound server of the test's own (voice_air.h).
// Karaoke on, the member is given the mic, and its page captures the server's mouth, into which
// the test sings 440 Hz tone bursts. The host's karaoke side hears them through its relay and
// plays them into the room through this PC's own voice output, or through its player page. Both
// channels are recorded on one sample clock placed on the party's, so each burst's way from the
// mouth to the room is read off the recording (one party voice delay), and the member page's
// stamp of it, which its voice messages carry, beside it. Meanwhile the host's page is told to
// duck its music to 70 and, once the voice has gone quiet, back to 100.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "party_sound.h"
#include "voice_air.h"
#include "voice_trio.h"

namespace palimbrosa::e2e {
namespace voice_party_test {

constexpr const char* kMemberId = "pc-00000000000000aa";
constexpr int kBursts = 4;
constexpr int kToleranceMs = 15;

// The party voice delay in the host's karaoke state, as its page was told it (0 before any).
int64_t partyDelay(SoundParty& party) {
  const std::string pd = party.hostPage().ask("broxKar.K.st ? broxKar.K.st.pd : 0", 2000);
  return std::atoll(pd.c_str());
}

// The duck the host's page was told last (-1 before any).
int64_t lastDuck(SoundParty& party) {
  const std::vector<wire::Object> ducks = party.sentTo(true, "duck");
  return ducks.empty() ? -1 : wire::OptInt64(&ducks.back(), "pct", -1);
}

// Both PCs' voice and warning lines, for a failure's message.
std::string voiceLines(SoundParty& party) { return party.bothLines({"🎤", "🔊", "WARN"}); }

// Where the host hears the singer.
enum class Route { Native, Page };

// What the room heard of each burst, on the party clock against its instant in the mouth.
struct Burst {
  std::optional<double> room;   // room − mouth
  std::optional<double> stamp;  // the member page's stamp − mouth
  int64_t delay = 0;            // the party voice delay as the burst began
};

// One party in which the member sings kBursts tone bursts, heard by the host through `route`:
// each burst as the room heard it, the ducks the host's page was told, and the figures as text.
struct Sung {
  std::vector<Burst> bursts;
  int64_t duckBefore = -1, duckWhile = -1, duckAfter = -1;
  std::string text;
};

// Karaoke on with the member at the mic, heard by the host through `route`; returns once the
// host's relay has kept a party voice delay for 2 s (0 when none came, and the test fails).
int64_t memberAtTheMic(SoundParty& party, Route route) {
  app::App& host = party.hostApp();
  if (route == Route::Page) host.HandleMessage(R"({"m":"voiceOut","page":true})");
  host.HandleMessage(R"({"m":"karaokeCmd","cmd":{"on":true}})");
  host.HandleMessage(std::string(R"({"m":"karaokeCmd","cmd":{"singer":")") + kMemberId + R"("}})");

  // After the count-in the member's page opens its microphone (breathing, never silent), and the
  // host's relay sets a party voice delay as the frames come; it is kept 2 s before the singing.
  int64_t delay = 0;
  auto steadySince = std::chrono::steady_clock::now();
  const auto giveUp = steadySince + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < giveUp) {
    if (const int64_t d = partyDelay(party); d != delay) {
      delay = d;
      steadySince = std::chrono::steady_clock::now();
    }
    if (delay > 0 && std::chrono::steady_clock::now() - steadySince >= std::chrono::seconds(2))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(delay, 0) << "no party voice delay\n" << voiceLines(party);
  return delay;
}

// A room of two PCs on the test's own sound server, the member's microphone hearing the mouth.
Room airRoom(VoiceAir& air) {
  Room r;
  r.shells = true;
  r.server = air.server();
  r.memberSource = "mouthMic";
  return r;
}

// The sound server and the party on it, its tasks started and the air recorded; `why` says what
// did not come up.
struct AirParty {
  explicit AirParty(const std::string& dir) : air(dir + "/air"), party(airRoom(air)) {
    if (!air.up()) {
      why = "the sound server did not start (see " + dir + "/air/pulse.log)";
    } else if (!party.ready()) {
      why = party.why();
    } else {
      party.startTasks();
      if (!air.record()) why = "parec did not start";
    }
  }
  VoiceAir air;
  SoundParty party;
  std::string why;
};

// Fails the calling test (and returns what it has) where the party or the voice did not come up.
void sing(Route route, Sung& out) {
  const TempDir dir("palimbrosa-voiceparty");
  AirParty ap(dir.path);
  ASSERT_EQ(ap.why, "");
  VoiceAir& air = ap.air;
  SoundParty& party = ap.party;
  const int64_t delay = memberAtTheMic(party, route);
  if (delay <= 0) return;
  out.duckBefore = lastDuck(party);

  const std::string burst = dir.path + "/burst.raw";
  ASSERT_TRUE(writeToneBurst(burst, 200, 600));
  std::vector<int64_t> delays;
  for (int i = 0; i < kBursts; i++) {
    delays.push_back(partyDelay(party));
    ASSERT_TRUE(air.sing(burst));
    if (i == kBursts - 1) out.duckWhile = lastDuck(party);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 + delay));
  const std::vector<int16_t> rec = air.recorded();
  // The voice counts as gone 1.5 s after its last sound.
  waitFor([&] { return lastDuck(party) == 100; }, 5000);
  out.duckAfter = lastDuck(party);

  const std::vector<int64_t> mouth = onsets(rec, 0, 300), room = onsets(rec, 1, 300);
  // Each burst as the member's page stamped it, on the party clock, beside the mouth's instant
  // there: how much of the way is the capture's.
  SungStamps stamps;
  for (const wire::Object& m : party.memberPage().named("voiceIn"))
    if (const double at = wire::OptFloat(&m, "at", 0); at > 0) stamps.feed(at, blockSamples(m));
  const double zero = air.zeroPartyMs();
  std::ostringstream seen;
  seen.setf(std::ios::fixed);
  seen.precision(1);
  // Both Apps run in this process: the member's party clock is read against the host's own.
  const int64_t h0 = party.hostApp().timing().hostNowMs();
  const int64_t memberClock = party.memberApp().timing().hostNowMs();
  const int64_t h1 = party.hostApp().timing().hostNowMs();
  seen << (route == Route::Page ? "through the player page" : "through this PC's own output")
       << ": the member's party clock " << static_cast<double>(memberClock) - (h0 + h1) / 2.0
       << " ms off the host's; party voice delay " << delay << " ms (now " << partyDelay(party)
       << "); ducks " << out.duckBefore << ", " << out.duckWhile << " while sung, " << out.duckAfter
       << " after; mouth at";
  for (int64_t m : mouth)
    seen << " " << m * 1000 / kAirRate;
  seen << " ms, room at";
  for (int64_t x : room)
    seen << " " << x * 1000 / kAirRate;
  seen << " ms of the recording\n";
  for (size_t i = 0; i < mouth.size(); i++) {
    Burst b;
    b.delay = i < delays.size() ? delays[i] : delay;
    for (int64_t x : room)
      if (x > mouth[i] && !b.room) b.room = static_cast<double>(x - mouth[i]) * 1000 / kAirRate;
    const double mp = zero + static_cast<double>(mouth[i]) * 1000 / kAirRate;
    for (double st : stamps.onsets())
      if (st > mp - 100 && st < mp + 300 && !b.stamp) b.stamp = st - mp;
    const auto fig = [&](const std::optional<double>& v) {
      if (v) {
        seen << *v;
      } else {
        seen << "none";
      }
    };
    seen << "burst " << i + 1 << " (delay " << b.delay << "): room − mouth ";
    fig(b.room);
    seen << ", stamp − mouth ";
    fig(b.stamp);
    seen << "\n";
    out.bursts.push_back(b);
  }
  out.text = seen.str() + voiceLines(party);
  std::printf("%s", seen.str().c_str());
  ASSERT_EQ(mouth.size(), static_cast<size_t>(kBursts)) << out.text;
}

// Every burst reached the room through the host: after it was sung, and before the next one
// (sung 800 ms later) could have, one party voice delay on.
void eachBurstHeard(const Sung& s) {
  for (const Burst& b : s.bursts) {
    ASSERT_TRUE(b.room) << s.text;
    EXPECT_GT(*b.room, 0) << s.text;
    EXPECT_LT(*b.room, static_cast<double>(b.delay) + 400) << s.text;
  }
}

// The host hears the member's voice through this PC's own output, and ducks its music to 70
// while the voice plays.
TEST(VoiceParty, TheHostsOwnOutputPlaysTheMembersBurstsAndTheHostsPageDucksWhileTheyPlay) {
  Sung s;
  sing(Route::Native, s);
  if (HasFatalFailure()) return;
  eachBurstHeard(s);
  EXPECT_EQ(s.duckBefore, 100) << s.text;
  EXPECT_EQ(s.duckWhile, 70) << s.text;
  EXPECT_EQ(s.duckAfter, 100) << s.text;
}

TEST(VoiceParty, ThePlayerPagePlaysTheMembersBurstsAndDucksWhileTheyPlay) {
  Sung s;
  sing(Route::Page, s);
  if (HasFatalFailure()) return;
  eachBurstHeard(s);
  EXPECT_EQ(s.duckWhile, 70) << s.text;
  EXPECT_EQ(s.duckAfter, 100) << s.text;
}

// The room hears each burst one party voice delay after the sound entered the member's
// microphone: the member page stamps its blocks by the capture instants of the microphone
// track's own frames (0 to 1 ms after the sound, up to 5 on a busy machine), and the sender's
// frames keep to those stamps. The message tells it burst by burst.
TEST(VoiceParty, TheHostsOwnOutputPlaysEachBurstOnePartyVoiceDelayAfterItsCapture) {
  Sung s;
  sing(Route::Native, s);
  if (HasFatalFailure()) return;
  for (const Burst& b : s.bursts) {
    ASSERT_TRUE(b.room) << s.text;
    EXPECT_NEAR(*b.room, static_cast<double>(b.delay), kToleranceMs) << s.text;
  }
}

// The RMS level in dBFS of one channel of the interleaved stereo recording over [from, to) ms
// after its sample `start`.
double levelDbfs(const std::vector<int16_t>& rec, int channel, int64_t start, int fromMs, int toMs) {
  const int64_t a = start + int64_t{fromMs} * kAirRate / 1000, b = start + int64_t{toMs} * kAirRate / 1000;
  double sum = 0;
  int64_t n = 0;
  for (int64_t i = a; i < b && 2 * i + channel < static_cast<int64_t>(rec.size()); i++, n++)
    sum += static_cast<double>(rec[2 * i + channel]) * rec[2 * i + channel];
  return n == 0 ? -200 : 10 * std::log10(std::max(1e-12, sum / n) / (32768.0 * 32768.0));
}

// Writes `seconds` of a 440 Hz tone at `dbfs` RMS, 16 kHz 16-bit mono raw.
bool writeTone(const std::string& file, int seconds, double dbfs) {
  const double amplitude = 32768 * std::pow(10, dbfs / 20) * std::sqrt(2.0);
  std::vector<int16_t> x(static_cast<size_t>(seconds) * 16000);
  for (size_t i = 0; i < x.size(); i++)
    x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000)));
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * 2));
  return static_cast<bool>(out);
}

// What the room hears of a singer, against the voice's level stage: it aims at an RMS of 5200
// (about -16 dBFS) but never raises the voice past its start ceiling, 0 dB in a party of two PCs,
// lest the room whistle. A tone sung at -18 dBFS RMS plays in the room at -18 dBFS. Speech whose
// peaks reach -18.6 dBFS is about 20 dB quieter as RMS: it plays at its own level, and the singer
// is told to come closer.
TEST(VoiceParty, TheRoomHearsTheSingerAsTheLevelStageMakesItUnderItsCeiling) {
  const TempDir dir("palimbrosa-voicelevel");
  const std::string tone = dir.path + "/tone.raw", speech = dir.path + "/speech.raw";
  ASSERT_TRUE(writeTone(tone, 4, -18));
  ASSERT_EQ(std::system(("espeak-ng -v en -s 150 -w '" + dir.path + "/said.wav' 'Tonight we sing together, "
                         "every voice in the room, loud and clear under the lights. Hold the long note, then "
                         "let it go, and sing the chorus once again with me.' && sox '" + dir.path +
                         "/said.wav' -r 16000 -c 1 -b 16 -e signed -t raw '" + speech + "' norm -18.6 trim 0 8")
                            .c_str()),
            0);
  AirParty ap(dir.path);
  ASSERT_EQ(ap.why, "");
  VoiceAir& air = ap.air;
  SoundParty& party = ap.party;
  const int64_t delay = memberAtTheMic(party, Route::Native);
  if (delay <= 0) return;
  const int d = static_cast<int>(delay);

  ASSERT_TRUE(air.sing(tone));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 + delay));
  std::vector<int16_t> rec = air.recorded();
  const std::vector<int64_t> toneAt = onsets(rec, 0, 300);
  ASSERT_FALSE(toneAt.empty()) << voiceLines(party);
  // The level stage has settled after the first second; the room plays one delay after the mouth.
  const double toneSung = levelDbfs(rec, 0, toneAt.back(), 1500, 3500);
  const double toneHeard = levelDbfs(rec, 1, toneAt.back(), 1500 + d, 3500 + d);

  ASSERT_TRUE(air.sing(speech));
  const bool closer = waitFor([&] { return party.memberPage().ask("broxKar.K.me.closer") == "true"; }, 3000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 + delay));
  rec = air.recorded();
  const int64_t speechAt = onsets(rec, 0, 300).back();
  const double speechSung = levelDbfs(rec, 0, speechAt, 0, 8000);
  const double speechHeard = levelDbfs(rec, 1, speechAt, d, 8000 + d);
  std::printf("a tone sung at %.1f dBFS is heard at %.1f dBFS; speech sung at %.1f dBFS RMS is heard at %.1f dBFS%s\n",
              toneSung, toneHeard, speechSung, speechHeard, closer ? ", and the singer is told to come closer" : "");
  EXPECT_NEAR(toneSung, -18, 0.5);
  EXPECT_NEAR(toneHeard, -18, 1) << voiceLines(party);
  EXPECT_LT(speechSung, -30);
  EXPECT_NEAR(speechHeard, speechSung, 1.5) << voiceLines(party);
  EXPECT_TRUE(closer) << voiceLines(party);
}

// Three PCs: the member that sings is heard on the host's own output and on the listening
// member's, each one party voice delay after the sound entered the singer's microphone. The
// listener then turns to its player page, whose later sound raises the party's delay, and both
// rooms keep to the raised one: the listener follows the host's word for it. The rooms sound
// within 5 ms of each other. Each lies within 15 ms of the delay after the capture: the singer's
// stamps lie on the capture instants (the sender's within a ms of the page's, the page's within
// 0.3 ms of the sound), but a listener plays 10 ms slots on whole 10 ms of party time, and once
// the delay rose each slot plays the frame stamped up to 9 ms after the slot less the delay. So
// every room sounds early by as many ms as the singer's stamps lie past a whole 10 ms of party
// time (0 to 9.8 ms in eight runs, within a ms or two of that in each): each room is held within
// 5 ms of the delay less that offset.
TEST(VoiceParty, EveryRoomPlaysTheSingerOnePartyVoiceDelayAfterItsCaptureThroughARaise) {
  constexpr int kApartMs = 5;
  constexpr int kWithinMs = 15;
  const TempDir dir("palimbrosa-voicetrio");
  VoiceTrio trio(dir.path, false);
  ASSERT_TRUE(trio.ready()) << trio.why();
  const int64_t first = trio.settledAbove(0, 2000, 40000);
  ASSERT_GT(first, 0) << "no party voice delay\n" << trio.lines();
  const std::string burst = dir.path + "/burst.raw";
  ASSERT_TRUE(writeToneBurst(burst, 200, 600));
  std::vector<int64_t> delays;
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(trio.air().sing(burst));
    delays.push_back(first);
  }
  trio.tell(VoiceTrio::kListener, R"({"m":"voiceOut","page":true})");
  const int64_t raised = trio.settledAbove(first, 2000, 30000);
  ASSERT_GT(raised, first) << "the page's lead raised no delay from " << first << " ms\n"
                           << trio.lines();
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(trio.air().sing(burst));
    delays.push_back(raised);
  }
  std::vector<Heard> heard;
  const auto allHeard = [&] {
    heard = heardInRooms(trio.air().recorded(), 300, 700);
    int both = 0;
    for (const Heard& h : heard)
      both += h.room[0] && h.room[1] ? 1 : 0;
    return both >= static_cast<int>(delays.size());
  };
  waitFor(allHeard, 3000);

  std::ostringstream seen;
  seen.setf(std::ios::fixed);
  seen.precision(1);
  seen << "party voice delay " << first << " ms, then " << raised << " ms (the listener's page "
       << trio.partyDelay(VoiceTrio::kListener) << ")\n";
  // Where the singer's page stamped each burst against the mouth: how much of any miss is the
  // capture's.
  SungStamps stamps;
  double past10 = -1;  // how far the stamps lie past a whole 10 ms: what each room plays early
  for (const wire::Object& m : trio.party().memberPage().named("voiceIn")) {
    if (const double at = wire::OptFloat(&m, "at", 0); at > 0) {
      stamps.feed(at, blockSamples(m));
      past10 = std::fmod(at, 10);
    }
  }
  seen << "the singer's stamps lie " << past10 << " ms past a whole 10 ms of party time\n";
  const double zero = trio.air().zeroPartyMs();
  for (const Heard& h : heard) {
    const double mouthMs = static_cast<double>(h.mouth) * 1000 / kAirRate;
    seen << "mouth at " << mouthMs << " ms: host +" << (h.room[0] ? *h.room[0] : -1)
         << ", listener +" << (h.room[1] ? *h.room[1] : -1);
    for (double st : stamps.onsets())
      if (st > zero + mouthMs - 100 && st < zero + mouthMs + 300) {
        seen << ", stamped " << st - zero - mouthMs;
        break;
      }
    seen << "\n";
  }
  std::printf("%s", seen.str().c_str());
  seen << trio.lines();
  ASSERT_EQ(heard.size(), delays.size()) << seen.str();
  for (size_t i = 0; i < heard.size(); i++) {
    if (heard[i].room[0] && heard[i].room[1]) {
      EXPECT_NEAR(*heard[i].room[0], *heard[i].room[1], kApartMs) << "burst " << i + 1 << "\n"
                                                                  << seen.str();
    }
    for (const std::optional<double>& room : heard[i].room) {
      ASSERT_TRUE(room) << "burst " << i + 1 << "\n" << seen.str();
      EXPECT_NEAR(*room, static_cast<double>(delays[i]), kWithinMs) << "burst " << i + 1 << "\n"
                                                                    << seen.str();
      if (past10 >= 0) {
        // Stamps that lie near the end of a slot wobble across it (a few tenths of a ms): those
        // past it are played a slot later, on the delay itself, rather than early by the offset.
        double expected = static_cast<double>(delays[i]) - past10;
        if (past10 > 7.5 && std::abs(*room - (expected + 10)) < std::abs(*room - expected))
          expected += 10;
        EXPECT_NEAR(*room, expected, kApartMs)
            << "burst " << i + 1 << ": the delay less the stamps' offset (a slot later past a "
            << "slot's end)\n"
            << seen.str();
      }
    }
  }
}

}  // namespace voice_party_test
}  // namespace palimbrosa::e2e
