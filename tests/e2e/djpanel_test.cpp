// The DJ panel on the hosting PC's real page in a real browser, the host in one network namespace
// and a phone of the party in another (a party file's address is the host's LAN address, never
// loopback): two crate files, then the panel's buttons end in the lines the phone hears.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../app/phone.h"
#include "../netns_thread.h"
#include "../party_e2e/lab.h"
#include "app/core/settings.h"
#include "app/dj/dj.h"
#include "frame_party.h"

namespace palimbrosa::e2e {
namespace djpanel_test {

using app::testing::Phone;
using win::testing::Harness;

bool waitPage(Harness& h, const std::string& cond, int tries = 200) {
  for (int i = 0; i < tries; i++) {
    if (h.ask(cond) == "true") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Clicks the first element the selector finds on the page.
void click(Harness& h, const std::string& selector) {
  h.window()->Eval("document.querySelector(" + wire::Quote(selector) + ").click()");
}

// The data folder (the crate, the media folder) in a folder of the test's own while it runs.
struct DataHome {
  std::string dir;
  std::string was;
  bool had = false;
  DataHome() {
    char tmpl[] = "/tmp/palimbrosa-djpanel-XXXXXX";
    dir = mkdtemp(tmpl);
    if (const char* x = std::getenv("XDG_DATA_HOME")) {
      had = true;
      was = x;
    }
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  ~DataHome() {
    if (had) {
      setenv("XDG_DATA_HOME", was.c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::shared_ptr<app::Settings> onboarded() {
  auto settings = std::make_shared<app::Settings>();
  settings->Set([](app::SettingsFields& s) {
    s.Id = "pc-00000000000000dj";
    s.Name = "Bob";
    s.Onboarded = true;
    s.TourSeen = true;
  });
  return settings;
}

const wire::Object* stateOf(const wire::Object& line) {
  const wire::Object* s = wire::OptObject(&line, "state");
  return s ? s : &line;
}

TEST(DjPanelOnPage, ThePanelsButtonsReachThePhone) {
  Lab lab(2);
  NEED_LAB(lab);
  DataHome home;
  const std::string one = home.dir + "/one.wav", two = home.dir + "/two.wav";
  for (const auto& [path, hz] : {std::pair{one, 440}, std::pair{two, 660}})
    ASSERT_EQ(std::system(("sox -n -r 22050 -c 1 '" + path + "' synth 20 sine " + std::to_string(hz) +
                           " 2>/dev/null")
                              .c_str()),
              0);

  std::unique_ptr<app::App> host;
  std::unique_ptr<Harness> page;
  int port = 0;
  palimbrosa::testing::RunInNetns(lab.ns(1), [&] {
    host = app::App::New(onboarded(), app::Recorder::NewRecorder("", 1000), "6.65.1", "test");
    port = HostOnFreePort(*host);
    app::App* a = host.get();
    page = std::make_unique<Harness>([&](win::Options& o) {
      o.WebRoot = std::string(REPO_ROOT) + "/web";
      o.MediaRoot = home.dir + "/Palimbrosa/media";
      o.MediaHost = std::string(app::kMediaHost);
      AlsoToApp(o, a);
    });
    if (!page->window()) return;
    host->Attach(std::make_shared<ToWindow>(*page), nullptr);
    host->Start();
  });
  struct Stop {
    std::unique_ptr<app::App>& app;
    ~Stop() {
      if (app) app->Stop();
    }
  } stop{host};
  ASSERT_GT(port, 0) << "the party told no port";
  ASSERT_TRUE(page && page->window()) << "the page host did not start";
  Harness& h = *page;
  ASSERT_TRUE(h.waitNamed("ready", 1, 20000)) << "the page never said it was ready";
  h.window()->Eval("brox.send({m: 'ready'})");
  ASSERT_TRUE(waitPage(h, "!!brox.state.myId && !opening.on && !tour.on"));

  std::optional<Phone> phoneAt;
  palimbrosa::testing::RunInNetns(lab.ns(2), [&] { phoneAt.emplace(port, "phone-1", "Ann", wire::Object{}, Lab::ip(1)); });
  Phone& phone = *phoneAt;
  ASSERT_TRUE(phone.next("members", [](const wire::Object& m) {
    return wire::Encode(m).find("phone-1") != std::string::npos;
  })) << "the phone never got in";
  ASSERT_TRUE(waitPage(h, "brox.state.party && brox.state.party.members.length === 2"));

  host->djFacet().djAddPaths({one, two});
  click(h, "#btnDjMode");
  ASSERT_TRUE(waitPage(h, "document.querySelectorAll('.dj-row').length === 2"))
      << "the panel never showed the two crate files";
  const std::string first = h.ask("document.querySelectorAll('.dj-row')[0].dataset.id");
  const std::string second = h.ask("document.querySelectorAll('.dj-row')[1].dataset.id");
  const std::string firstId = first.substr(1, first.size() - 2);
  const std::string secondId = second.substr(1, second.size() - 2);

  // ▶ Play now: the phone's state plays that file from this PC's file server.
  click(h, ".dj-row .dj-play");
  auto playing = phone.next("state", [&](const wire::Object& l) {
    return wire::OptString(stateOf(l), "fileId", "") == firstId;
  });
  ASSERT_TRUE(playing) << "the phone never heard the file play";
  EXPECT_EQ(wire::OptString(stateOf(*playing), "srvIp", ""), Lab::ip(1));

  // ＋ Queue: the phone's queue holds the second file.
  h.window()->Eval("document.querySelectorAll('.dj-row .dj-queue')[1].click()");
  EXPECT_TRUE(phone.next("queue", [&](const wire::Object& l) {
    return wire::Encode(l).find("\"fileId\":\"" + secondId + "\"") != std::string::npos;
  })) << "the phone's queue never held the second file";

  // The set, unfolded: "Echo ½" reaches the phone as the party's echo on half beats.
  ASSERT_TRUE(waitPage(h, "!!document.querySelector('.dj-set-head')")) << "the set never came";
  h.window()->Eval(
      "if (!BroxDJ.setOpen) document.querySelector('.dj-set-head').click();"
      "document.querySelector('.dj-tab[data-tab=\"fx\"]').click()");
  click(h, ".dj-fx-echo");
  auto echo = phone.next("djfx", [](const wire::Object& l) { return wire::OptString(&l, "fx", "") == "echo"; });
  ASSERT_TRUE(echo) << "the phone never heard the echo";
  EXPECT_TRUE(wire::OptBool(&*echo, "on", false));
  EXPECT_DOUBLE_EQ(wire::OptFloat(&*echo, "div", 0), 0.5);

  // A hot cue set, then tapped: the party moves there.
  h.window()->Eval("document.querySelector('.dj-tab[data-tab=\"deck\"]').click()");
  click(h, ".dj-cue");
  ASSERT_TRUE(waitPage(h, "BroxDJ.cuesOf(BroxDJ.lastSong)[0] !== null"));
  const int64_t cue = std::stoll(h.ask("BroxDJ.cuesOf(BroxDJ.lastSong)[0]"));
  click(h, ".dj-cue");
  EXPECT_TRUE(phone.next("state", [&](const wire::Object& l) {
    const wire::Object* s = stateOf(l);
    return wire::OptString(s, "fileId", "") == firstId && wire::OptInt64(s, "posMs", -1) == cue;
  })) << "the phone never heard the party move to the cue at " << cue << " ms";

  // Behind the panel the page measured the crate's files from the media folder and told the
  // program.
  EXPECT_TRUE(h.waitNamed("djScan", 2, 60000)) << "the page never reported both measures";
}

}  // namespace djpanel_test
}  // namespace palimbrosa::e2e
