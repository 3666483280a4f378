// The host PC's own play, pause and seek, clicked and keyed on its real page in a real browser,
// reach a phone of its party as "state" lines in the order they were given; a burst faster than
// ten a second ends on its last command, and the log says how many gave way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../app/peer.h"
#include "../app/phone.h"
#include "app/party/party.h"
#include "frame_party.h"

namespace palimbrosa::e2e {
namespace transport_test {

using app::testing::Phone;
using win::testing::Harness;

constexpr const char* kSong = "tRaNsPoRt01";
constexpr const char* kPaceWarning =
    "🛡 the DJ's play, pause and seeks came faster than 10 a second (a controller stuck?) — ";

// The page's own controls, as a hand uses them.
constexpr const char* kClickPlay = "document.getElementById('btnPlay').click()";
std::string key(const std::string& k) {
  return "document.body.dispatchEvent(new KeyboardEvent('keydown', {key: '" + k +
         "', bubbles: true, cancelable: true}))";
}

// Whether the page shows the song, playing or not, with its play button live for this PC; the
// opening and the tour, which take keys for themselves, are over.
std::string pageShows(bool playing, int64_t posMs = -1) {
  return std::string("(() => { const s = brox.state.state;") + " return !!s && s.videoId === '" +
         kSong + "' && s.playing === " + (playing ? "true" : "false") +
         (posMs >= 0 ? " && s.posMs === " + std::to_string(posMs) : "") +
         " && !document.getElementById('btnPlay').disabled && !opening.on && !tour.on; })()";
}

// What the page shows, for a failure's message.
std::string described(Harness& h) {
  return h.ask(
      "JSON.stringify({state: brox.state.state, party: brox.state.party && "
      "{djId: brox.state.party.djId, myId: brox.state.party.myId, role: brox.state.party.role}, "
      "disabled: document.getElementById('btnPlay').disabled, opening: opening.on, tour: "
      "tour.on})");
}

bool waitPage(Harness& h, const std::string& cond) {
  for (int i = 0; i < 100; i++) {
    if (h.ask(cond) == "true") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

Phone::Match playingIs(bool playing) {
  return [playing](const wire::Object& s) {
    return wire::OptBool(&s, "playing", !playing) == playing;
  };
}
int64_t posOf(const wire::Object& s) {
  return wire::OptInt64(&s, "posMs", -1);
}
Phone::Match atPos(int64_t ms) {
  return [ms](const wire::Object& s) { return posOf(s) == ms; };
}

// The pace warnings the log holds: how many gave way in each.
std::vector<int> paceWarnings(const app::Recorder& rec) {
  std::vector<int> out;
  for (const std::string& l : rec.Tail(1000)) {
    const size_t at = l.find(kPaceWarning);
    if (at == std::string::npos || l.find("  WARN  ") == std::string::npos) continue;
    const std::string rest = l.substr(at + std::string(kPaceWarning).size());
    EXPECT_NE(rest.find(" gave way to newer ones; the party heard the last"), std::string::npos)
        << l;
    out.push_back(std::atoi(rest.c_str()));
  }
  return out;
}

TEST(TransportOnPage, PlayPauseAndSeekReachThePhoneInOrderAndABurstEndsOnItsLast) {
  auto settings = std::make_shared<app::Settings>();
  settings->Set([](app::SettingsFields& s) {
    s.Id = "pc-00000000000000bb";
    s.Name = "Bob";
    // The first launch's tour would take the arrow keys for itself.
    s.Onboarded = true;
    s.TourSeen = true;
  });
  std::shared_ptr<app::Recorder> rec = app::Recorder::NewRecorder("", 1000);
  std::unique_ptr<app::App> host = app::App::New(settings, rec, "6.65.1", "test");
  app::testing::advertiseOnLoopback(0);
  const int port = HostOnFreePort(*host);
  ASSERT_GT(port, 0);

  app::App* pc = host.get();
  Harness h([pc](win::Options& o) {
    o.WebRoot = std::string(REPO_ROOT) + "/web";
    AlsoToApp(o, pc);
  });
  // The party ends before the window goes, also when an assertion ends the test early.
  struct Leave {
    app::App& a;
    ~Leave() { a.leaveParty("the test is over"); }
  } leave{*host};
  ASSERT_TRUE(h.window());
  // A state sent before the page's script runs would be lost to it.
  ASSERT_TRUE(h.waitNamed("ready", 1, 20000));
  host->Attach(std::make_shared<ToWindow>(h), nullptr);
  host->partyFacet().pushParty();

  Phone phone(port, "phone-1", "Ann");
  ASSERT_TRUE(phone.next("members", [&](const wire::Object& m) {
    return wire::Encode(m).find("phone-1") != std::string::npos;
  }));
  host->loadYt(kSong, "Song");
  std::optional<wire::Object> s = phone.next("state", playingIs(true));
  ASSERT_TRUE(s) << "the phone never heard the song";
  int64_t seq = wire::OptInt64(&*s, "seq", 0);
  // Each state the phone hears is a newer one than the last.
  auto heard = [&](const Phone::Match& match, const char* what) {
    std::optional<wire::Object> got = phone.next("state", match);
    EXPECT_TRUE(got) << "the phone never heard the " << what;
    if (!got) return wire::Object{};
    EXPECT_GT(wire::OptInt64(&*got, "seq", 0), seq) << what;
    seq = wire::OptInt64(&*got, "seq", 0);
    return *got;
  };

  ASSERT_TRUE(waitPage(h, pageShows(true))) << described(h);
  h.window()->Eval(kClickPlay);
  const int64_t pausedAt = posOf(heard(playingIs(false), "pause"));
  ASSERT_GE(pausedAt, 0);

  ASSERT_TRUE(waitPage(h, pageShows(false, pausedAt))) << described(h);
  h.window()->Eval(kClickPlay);
  heard(playingIs(true), "play");

  ASSERT_TRUE(waitPage(h, pageShows(true))) << described(h);
  h.window()->Eval(kClickPlay);
  const int64_t stoodAt = posOf(heard(playingIs(false), "second pause"));
  ASSERT_GE(stoodAt, 0);
  ASSERT_TRUE(waitPage(h, pageShows(false, stoodAt))) << described(h);
  h.window()->Eval(key("ArrowRight"));
  heard(atPos(stoodAt + 5000), "seek");
  EXPECT_TRUE(paceWarnings(*rec).empty()) << "four commands at a hand's pace must not be held";

  // Twelve in one go, forward: the presses add up, each 5 s on from where the one before aimed,
  // so the last lands 60 s on from where the page stands.
  ASSERT_TRUE(waitPage(h, pageShows(false, stoodAt + 5000))) << described(h);
  std::string burst = key("ArrowRight");
  for (int i = 1; i < 12; i++)
    burst += ";" + key("ArrowRight");
  h.window()->Eval(burst);
  const int64_t landed = stoodAt + 5000 + 12 * 5000;
  const wire::Object last = heard(atPos(landed), "burst's last seek");
  ASSERT_TRUE(h.waitUntil([&] { return !paceWarnings(*rec).empty(); }, 10000))
      << "no pace warning after the burst";
  const std::vector<int> warned = paceWarnings(*rec);
  ASSERT_EQ(warned.size(), 1u);
  // Six at once at most and four waiting: at least two gave way.
  EXPECT_GE(warned[0], 2);
  EXPECT_LE(warned[0], 8);
  // The last of the burst is the party's state now: nothing older came after it.
  const wire::PlaybackState now = host->karSnap().host->State();
  EXPECT_EQ(now.Seq, wire::OptInt64(&last, "seq", 0));
  EXPECT_EQ(now.PosMs, landed);
  EXPECT_FALSE(now.Playing);
  EXPECT_TRUE(waitPage(h, pageShows(false, landed))) << described(h);
}

}  // namespace transport_test
}  // namespace palimbrosa::e2e
