// A person at the hosting PC puts music on from its real page in a real browser, with the outside
// sites answered by the loopback fake: a pasted link, words searched, a search that could not be
// made and its retry, one that finds nothing, two searches in quick succession, a film and a
// recent song all end in the host's "queue" line a phone of the party hears. The transport row's
// reaction taps reach the phone as the host's "react" line, the auto-DJ switch follows the native
// side, and the dancers' listen switch is still on after the program starts again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../app/peer.h"
#include "../app/phone.h"
#include "../app/sites_fake.h"
#include "app/core/settings.h"
#include "frame_party.h"

namespace palimbrosa::e2e {
namespace addmusic_test {

using app::testing::FakeAnswer;
using app::testing::FakeRequest;
using app::testing::FakeSites;
using app::testing::Phone;
using win::testing::Harness;

constexpr const char* kPlaying = "pLaYiNg0001";
constexpr const char* kPasted = "pAsTeD00001";

FakeAnswer json(const std::string& body, int status = 200) {
  FakeAnswer a;
  a.status = status;
  a.reason = status == 200 ? "OK" : "Service Unavailable";
  a.headers = {{"Content-Type", "application/json"}};
  a.body = body;
  return a;
}

// One result block as the site writes it.
std::string block(const std::string& id, const std::string& title, const std::string& channel) {
  return R"("videoRenderer":{"videoId":")" + id + R"(","title":{"simpleText":")" + title +
         R"("},"lengthText":{"simpleText":"3:45"},"ownerText":{"runs":[{"text":")" + channel +
         R"("}]}})";
}

// The site as the test wants it: titles for the pasted link, hits by the words searched, down
// while `down` holds, and slow for the first of two quick searches.
struct Site {
  std::atomic<bool> down{false};

  FakeAnswer answer(const FakeRequest& r) {
    if (r.target.rfind("/oembed?", 0) == 0 && r.target.find(kPasted) != std::string::npos)
      return json(R"({"title":"Pasted Song"})");
    const bool search = r.target.rfind("/youtubei/v1/search", 0) == 0;
    if (!search && r.target.rfind("/results?", 0) != 0) return json("{}", 404);
    if (down.load()) return json("", 503);
    auto asks = [&](const char* q) {
      return r.body.find(std::string(R"("query":")") + q + "\"") != std::string::npos ||
             r.target.find(std::string("search_query=") + q) != std::string::npos;
    };
    if (asks("lamp+songs") || asks("lamp songs"))
      return json("{" + block("hItLaMp0001", "Lamp Light", "Glow") + "," +
                  block("hItLaMp0002", "Lamp Dark", "Glow") + "}");
    if (asks("slow+words") || asks("slow words")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return json("{" + block("sLoWwOrD001", "Slow Hit", "Late") + "}");
    }
    if (asks("quick+words") || asks("quick words"))
      return json("{" + block("qUiCkWoRd01", "Quick Hit", "Soon") + "}");
    if (asks("retry+words") || asks("retry words"))
      return json("{" + block("rEtRyHiT001", "Second Try", "Again") + "}");
    return json("{}");
  }
};

bool waitPage(Harness& h, const std::string& cond, int tries = 100) {
  for (int i = 0; i < tries; i++) {
    if (h.ask(cond) == "true") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string key(const std::string& k, bool ctrl = false) {
  return std::string("window.dispatchEvent(new KeyboardEvent('keydown', {key: '") + k +
         "', ctrlKey: " + (ctrl ? "true" : "false") + ", bubbles: true, cancelable: true}))";
}

// Types the text into the sheet's field and presses its button, as Enter does.
std::string submit(const std::string& text) {
  return "(() => { const f = document.querySelector('.add-field'); f.value = " +
         wire::Quote(text) + "; document.querySelector('.add-form').requestSubmit(); })()";
}

constexpr const char* kSheetOpen =
    "!!document.querySelector('.add-field') && !document.querySelector('.sheet-back.closing')";
constexpr const char* kStatus = "document.querySelector('.add-status').textContent";
constexpr const char* kHits =
    "JSON.stringify([...document.querySelectorAll('.add-hit .add-title')].map((e) => "
    "e.textContent))";

// Whether a "queue" line's list holds the song with that title.
Phone::Match queueHolds(const std::string& id, const std::string& title) {
  return [id, title](const wire::Object& line) {
    const wire::List* list = wire::OptArray(&line, "list");
    if (!list) return false;
    for (const wire::Value& v : *list) {
      if (!v.isObject()) continue;
      const wire::Object& item = v.object();
      if (wire::OptString(&item, "videoId", "") == id && wire::OptString(&item, "title", "") == title)
        return true;
    }
    return false;
  };
}

std::shared_ptr<app::Settings> onboarded(const std::string& path) {
  auto settings = path.empty() ? std::make_shared<app::Settings>() : app::LoadSettings(path);
  settings->Set([](app::SettingsFields& s) {
    s.Id = "pc-00000000000000bb";
    s.Name = "Bob";
    // The first launch's tour would take the keys for itself.
    s.Onboarded = true;
    s.TourSeen = true;
  });
  return settings;
}

// The hosting PC's window: its page's messages go to whichever application runs now.
struct HostWindow {
  // The program the page's messages go to. A message being handed over holds the lock, so that
  // a program let go is never reached by a message already on its way.
  std::mutex mu;
  app::App* pc = nullptr;
  Harness h{[this](win::Options& o) {
    o.WebRoot = std::string(REPO_ROOT) + "/web";
    auto record = o.OnMessage;
    o.OnMessage = [record, this](const std::string& text) {
      record(text);
      std::lock_guard lock(mu);
      if (pc) pc->HandleMessage(text);
    };
  }};

  void handTo(app::App* a) {
    std::lock_guard lock(mu);
    pc = a;
  }
  // Attaches the application and has the page start over with it, as a page that loads does.
  bool attach(app::App& a) {
    handTo(&a);
    a.Attach(std::make_shared<ToWindow>(h), nullptr);
    h.window()->Eval("brox.send({m: 'ready'})");
    return waitPage(h, "!!brox.state.myId && !opening.on && !tour.on");
  }
};

// Stops the program at the end of a test, also when an assertion ends it early.
struct Stopping {
  std::unique_ptr<app::App>& app;
  ~Stopping() {
    if (app) app->Stop();
  }
};

// Hosts a party on a free port, shows the host's page in the window and lets a phone in; false,
// with the step that failed said, when one did not come about.
bool hostWithPhone(app::App& host, HostWindow& w, std::optional<Phone>& phone) {
  app::testing::advertiseOnLoopback(0);
  const int port = HostOnFreePort(host);
  if (port <= 0) {
    ADD_FAILURE() << "the party told no port";
    return false;
  }
  if (!w.h.window() || !w.h.waitNamed("ready", 1, 20000)) {
    ADD_FAILURE() << "the page never said it was ready";
    return false;
  }
  if (!w.attach(host)) {
    ADD_FAILURE() << "the page never took the program's init";
    return false;
  }
  // The reactions, the recent songs and the radio run on the program's work queue.
  host.Start();
  phone.emplace(port, "phone-1", "Ann");
  if (!phone->next("members", [](const wire::Object& m) {
        return wire::Encode(m).find("phone-1") != std::string::npos;
      })) {
    ADD_FAILURE() << "the phone never got in";
    return false;
  }
  if (!waitPage(w.h, "brox.state.party && brox.state.party.members.length === 2")) {
    ADD_FAILURE() << "the page never showed the phone in the party";
    return false;
  }
  return true;
}

TEST(AddMusicOnPage, LinksWordsRetriesFilmsAndRecentsEndInTheHostsQueue) {
  Site site;
  FakeSites fake([&](const FakeRequest& r) { return site.answer(r); });
  std::unique_ptr<app::App> host =
      app::App::New(onboarded(""), app::Recorder::NewRecorder("", 1000), "6.65.1", "test");
  HostWindow w;
  Stopping stop{host};
  std::optional<Phone> phoneAt;
  ASSERT_TRUE(hostWithPhone(*host, w, phoneAt));
  Phone& phone = *phoneAt;
  Harness& h = w.h;
  // A song plays, so that every song added waits in the queue.
  host->loadYt(kPlaying, "Playing Now");
  ASSERT_TRUE(phone.next("state", [](const wire::Object& s) {
    return wire::OptString(&s, "videoId", "") == kPlaying;
  }));

  // Ctrl+L opens the sheet and Escape closes it.
  h.window()->Eval(key("l", true));
  ASSERT_TRUE(waitPage(h, kSheetOpen));
  h.window()->Eval(key("Escape"));
  ASSERT_TRUE(waitPage(h, "!document.querySelector('.add-field')"));
  h.window()->Eval("document.getElementById('btnAdd').click()");
  ASSERT_TRUE(waitPage(h, kSheetOpen));

  // A pasted link: resolved with its title from the site, queued under it.
  h.window()->Eval(submit(std::string("https://www.youtube.com/watch?v=") + kPasted));
  EXPECT_TRUE(phone.next("queue", queueHolds(kPasted, "Pasted Song")))
      << "the pasted link never reached the queue";

  // Words: the site's hits as rows, one click queues one.
  h.window()->Eval(submit("lamp songs"));
  ASSERT_TRUE(waitPage(h, std::string(kHits) + " === '[\"Lamp Light\",\"Lamp Dark\"]'"))
      << h.ask(kStatus);
  EXPECT_EQ(h.ask("document.querySelector('.add-hit .add-sub').textContent"), "\"Glow · 3:45\"");
  h.window()->Eval("document.querySelectorAll('.add-hit .add-queue')[1].click()");
  EXPECT_TRUE(phone.next("queue", queueHolds("hItLaMp0002", "Lamp Dark")));

  // Two searches in quick succession: only the second's hits are shown, whatever comes late.
  h.window()->Eval(submit("slow words"));
  h.window()->Eval(submit("quick words"));
  ASSERT_TRUE(waitPage(h, std::string(kHits) + " === '[\"Quick Hit\"]'")) << h.ask(kStatus);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(h.ask(kHits), "\"[\\\"Quick Hit\\\"]\"");

  // The site down: the sheet says the search could not be made; its retry, once the site is
  // back, finds and queues.
  site.down = true;
  h.window()->Eval(submit("retry words"));
  ASSERT_TRUE(waitPage(h, "!!document.querySelector('.add-retry')")) << h.ask(kStatus);
  site.down = false;
  h.window()->Eval("document.querySelector('.add-retry').click()");
  ASSERT_TRUE(waitPage(h, std::string(kHits) + " === '[\"Second Try\"]'")) << h.ask(kStatus);
  h.window()->Eval("document.querySelector('.add-hit .add-queue').click()");
  EXPECT_TRUE(phone.next("queue", queueHolds("rEtRyHiT001", "Second Try")));

  // An empty answer says nothing was found.
  h.window()->Eval(submit("nothing at all"));
  ASSERT_TRUE(waitPage(h, std::string(kStatus) + " === 'Nothing found for “nothing at all”.'"))
      << h.ask(kStatus);

  // A film, queued as its "u:" id.
  ASSERT_TRUE(waitPage(h, "document.querySelectorAll('.add-film').length === 23"));
  const std::string film = h.ask(
      "(() => { const b = document.querySelectorAll('.add-film .add-queue')[14]; b.click();"
      " return b.closest('.add-film').querySelector('.add-title').textContent; })()");
  EXPECT_EQ(film, "\"Big Buck Bunny\"");
  EXPECT_TRUE(phone.next("queue", [](const wire::Object& line) {
    const std::string text = wire::Encode(line);
    return text.find("\"videoId\":\"u:https%3A%2F%2F") != std::string::npos &&
           text.find("Big Buck Bunny") != std::string::npos;
  })) << "the film never reached the queue";

  // The song playing is a recent song by now: one click queues it again.
  ASSERT_TRUE(waitPage(h,
                       "[...document.querySelectorAll('.add-recent .add-title')].some((e) => "
                       "e.textContent === 'Playing Now')"));
  h.window()->Eval(
      "[...document.querySelectorAll('.add-recent')].find((r) => "
      "r.querySelector('.add-title').textContent === 'Playing Now').querySelector('.add-queue')"
      ".click()");
  EXPECT_TRUE(phone.next("queue", queueHolds(kPlaying, "Playing Now")));
  EXPECT_EQ(h.ask(kSheetOpen), "true") << "the sheet stays open for the next song";
}

TEST(AddMusicOnPage, ReactionsReachThePhoneAndTheSwitchesFollowTheProgram) {
  const std::string dir = std::filesystem::temp_directory_path() /
                          ("palimbrosa-addmusic-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Remove {
    std::string dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{dir};
  const std::string settingsPath = dir + "/settings.json";

  auto settings = onboarded(settingsPath);
  std::unique_ptr<app::App> host =
      app::App::New(settings, app::Recorder::NewRecorder("", 1000), "6.65.1", "test");
  HostWindow w;
  Stopping stop{host};
  std::optional<Phone> phoneAt;
  ASSERT_TRUE(hostWithPhone(*host, w, phoneAt));
  Phone& phone = *phoneAt;
  Harness& h = w.h;

  // A tap on the third face: the room hears it from the host, under this PC's name.
  h.window()->Eval("document.querySelector('.react-tap[data-e=\"2\"]').click()");
  std::optional<wire::Object> react = phone.next("react");
  ASSERT_TRUE(react) << "the phone never heard the reaction";
  EXPECT_EQ(wire::EncodeValue(react->at("c")).value_or(""), "[0,0,1,0,0]");
  EXPECT_EQ(wire::OptString(&*react, "by", ""), "Bob");

  // The auto-DJ switch: off through the program, and the page follows what it says.
  const char* radioPressed = "document.querySelector('.radio-switch').getAttribute('aria-pressed')";
  EXPECT_EQ(h.ask(radioPressed), "\"true\"");
  h.window()->Eval("document.querySelector('.radio-switch').click()");
  ASSERT_TRUE(waitPage(h, std::string(radioPressed) + " === 'false'"));
  bool radioOff = false;
  settings->Read([&](const app::SettingsFields& s) { radioOff = s.RadioOff; });
  EXPECT_TRUE(radioOff);

  // The listen switch: on, and still on once the program has stopped and started again.
  const char* listenPressed = "document.querySelector('.listen-switch').getAttribute('aria-pressed')";
  EXPECT_EQ(h.ask(listenPressed), "\"false\"");
  h.window()->Eval("document.querySelector('.listen-switch').click()");
  ASSERT_TRUE(waitPage(h, std::string(listenPressed) + " === 'true'"));
  w.handTo(nullptr);
  host->Stop();
  host.reset();
  h.window()->Eval("brox.rx({m: 'beatListen', on: false})");
  ASSERT_TRUE(waitPage(h, std::string(listenPressed) + " === 'false'"));

  std::unique_ptr<app::App> again = app::App::New(
      app::LoadSettings(settingsPath), app::Recorder::NewRecorder("", 1000), "6.65.1", "test");
  Stopping stopAgain{again};
  ASSERT_TRUE(w.attach(*again));
  EXPECT_TRUE(waitPage(h, std::string(listenPressed) + " === 'true'"));
  EXPECT_TRUE(waitPage(h, std::string(radioPressed) + " === 'false'"));
}

}  // namespace addmusic_test
}  // namespace palimbrosa::e2e
