// A karaoke turn on both PCs' real pages, clicked as people click it: the host's dock switches
// karaoke on, the member asks on the big step under the video and the host lets it in from its
// dock. Both pages count the singer in, the member's floating microphone goes live while its
// page captures Chromium's fake microphone (a WAV of tone bursts), the host's dock says the
// singer's voice comes out of this PC while it plays, and karaoke off from the dock ends it all.
// What each page shows is read from its DOM; pictures of both windows at each step are left in
// the tests' output folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "dj_page.h"
#include "page_picture.h"
#include "party_sound.h"

namespace palimbrosa::e2e {
namespace karaoke_page_test {

using win::testing::Harness;

constexpr const char* kMemberId = "pc-00000000000000aa";
const std::string kVoiceHere = "🔊 The singer's voice is coming out of this PC";

// The words of each stage call's band the page showed, in order, kept by the page itself every
// 50 ms: a count-in lasts a few seconds, which a poll from here could miss on a busy machine.
const std::string kWatchBands =
    "(() => { window.__bands = []; setInterval(() => { const el = "
    "document.querySelector('.kar-band.stage'); if (!el || el.hidden) return; const who = "
    "el.querySelector('.kar-band-who').textContent; if (__bands[__bands.length - 1] !== who) "
    "__bands.push(who); }, 50); return true; })()";

// Waits up to `ms` for the page's condition; a page that does not answer within a second counts
// as a no, so that a hung page fails the test in its time rather than in a minute per poll.
bool until(Harness& h, const std::string& cond, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    if (h.ask("!!(" + cond + ")", 1000) == "true") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// What a page shows of karaoke, for a failure's message.
std::string shows(Harness& h) {
  return h.ask(
      "JSON.stringify({fab: (document.getElementById('micFab') || {dataset: {}}).dataset.mode, "
      "big: [...document.querySelectorAll('#karBig button')].map((b) => b.dataset.k), dock: "
      "(document.getElementById('karaokeDock') || {}).innerText, mic: window.broxVoice && "
      "broxVoice.micState, bands: window.__bands})",
      3000);
}

TEST(KaraokePageParty, TheHostsDockLetsTheMembersAskInBothPagesShowTheTurnAndKaraokeOffEndsIt) {
  const TempDir dir("palimbrosa-karpage");
  // The singer's voice: 300 ms of 440 Hz every half second, looped by the fake microphone; the
  // gaps keep it from reading as one steady tone taking over the sound.
  const std::string voice = dir.path + "/voice.wav";
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 -b 16 '" + voice +
                         "' synth 0.3 sine 440 vol 0.5 pad 0 0.2 repeat 9 >/dev/null 2>&1")
                            .c_str()),
            0)
      << "sox could not make the voice";
  Room r;
  r.shells = true;
  r.memberMic = voice;
  r.screens = true;
  SoundParty party(r);
  ASSERT_TRUE(party.ready()) << party.why();
  party.startTasks();
  Harness& host = party.hostPage();
  Harness& member = party.memberPage();
  const auto pictures = [&](const std::string& name) {
    EXPECT_TRUE(pictureOn(party.display(false), "karaoke-" + name + "-host") &&
                pictureOn(party.display(true), "karaoke-" + name + "-member"))
        << "no picture of " << name << " (the pictures need xdotool, xwd and netpbm)";
  };
  for (Harness* h : {&host, &member}) {
    h->window()->Eval("document.getElementById('tourSkip') && tourSkip.click()");
    ASSERT_TRUE(until(*h,
                      "!!brox.state.myId && brox.state.party && "
                      "brox.state.party.members.length === 2"))
        << "a page never showed the party of two";
    ASSERT_EQ(h->ask(kWatchBands), "true");
  }
  ASSERT_GT(party.loadFilm(), 0) << party.why();

  // Karaoke on from the host's dock, which its floating microphone opens.
  clickOn(host, "#micFab");
  ASSERT_TRUE(until(host, "!document.getElementById('karaokeDock').hidden"))
      << "the floating microphone did not open the dock: " << shows(host);
  clickOn(host, "#karaokeDock [data-k=\"all\"]");
  ASSERT_TRUE(until(member, "!!document.querySelector('#karBig [data-k=\"big-ask\"]')"))
      << "the member's page never offered to sing: " << shows(member);
  EXPECT_EQ(member.ask("document.getElementById('micFab').dataset.mode"), "\"on\"");
  pictures("on");

  // The member asks on the big step; the host lets it in from the dock.
  clickOn(member, "#karBig [data-k=\"big-ask\"]");
  const std::string yes = std::string("#karaokeDock [data-k=\"yes:") + kMemberId + "\"]";
  ASSERT_TRUE(until(host, "!!document.querySelector('" + yes + ":not([disabled])')"))
      << "the host's dock never listed the member's ask: " << shows(host);
  EXPECT_TRUE(until(member, "!!document.querySelector('#karBig [data-k=\"asked\"]')"))
      << shows(member);
  pictures("asked");
  clickOn(host, yes);

  // Both pages count the singer in (karaoke on had a call of its own: who sings first).
  EXPECT_TRUE(until(host, "__bands.includes('Next up: Alice')", 15000))
      << "no band for the singer: " << shows(host);
  EXPECT_TRUE(until(
      member, "__bands.includes(" + wire::Quote("You're up — get ready to sing!") + ")", 15000))
      << "no band for the singer: " << shows(member);
  pictures("band");

  // The member sings: its mic is live and the host's dock says the voice plays here.
  EXPECT_TRUE(until(member, "document.getElementById('micFab').dataset.mode === 'live'"))
      << shows(member);
  EXPECT_TRUE(until(member, "broxVoice.micState.live && broxVoice._test.mic().sent > 50", 30000))
      << "the member's page never sent its microphone: " << shows(member);
  const std::string here = "#karaokeDock .kar-here";
  EXPECT_TRUE(until(
      host,
      "(document.querySelector('" + here + "') || {}).textContent === " + wire::Quote(kVoiceHere),
      30000))
      << "the host's dock never said the voice plays here: " << shows(host);
  // The film has no karaoke version to look for.
  EXPECT_EQ(host.ask("document.querySelectorAll('#karaokeDock .kar-ver').length"), "0")
      << shows(host);
  pictures("singing");

  // Karaoke off from the host's dock ends the turn on both pages.
  clickOn(host, "#karaokeDock [data-k=\"all\"]");
  for (Harness* h : {&host, &member}) {
    EXPECT_TRUE(until(*h,
                      "document.getElementById('micFab').dataset.mode === 'idle' && "
                      "document.getElementById('karBig').hidden"))
        << shows(*h);
  }
  EXPECT_TRUE(until(member, "!broxVoice.micState.on")) << shows(member);
  EXPECT_TRUE(until(host, "!document.querySelector('" + here + "')")) << shows(host);
  pictures("off");
}

}  // namespace karaoke_page_test
}  // namespace palimbrosa::e2e
