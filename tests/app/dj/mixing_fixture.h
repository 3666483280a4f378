// A hosting PC with a crate of files made by sox, their beat grids as the page reports them
// ("djScan"), the party's songs on its host, and the App's clock moved by hand: set to the
// playing state's anchor, the song's place and every time the App says are exact. The host
// itself runs on the real clock.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../phone.h"
#include "dj_fixture.h"
#include "fileserver_fake.h"

namespace palimbrosa::app::djtest {

// A 120 BPM grid from the first ms, whose last sound is at lastMs.
inline wire::Object grid120(const std::string& id, int64_t lastMs, int64_t firstBeat = 0) {
  return {{"m", "djScan"},    {"id", id},   {"durMs", lastMs + 10000},
          {"lastMs", lastMs}, {"bpm", 120}, {"beatMs", firstBeat},
          {"beatPer", 500}};
}

// A hosting PC sharing from 10.9.0.1, its DJ options as given (auto-mix on unless said); every
// planner ask (ms, reason) kept.
struct MixingPc : CratePc {
  explicit MixingPc(const std::string& opts = R"({"automix":true})") {
    testing::writeFile(crateFile(), crateJson({}, opts));
    pc.app->Start();
    port = pc.host(false);
    EXPECT_GT(port, 0);
    // A phone in the party: the devices are given a phone's time to copy a file.
    phone = std::make_unique<testing::Phone>(port, "phone-1", "Pat");
    EXPECT_TRUE(eventually([&] { return host() && host()->phoneInParty(); }));
  }
  ~MixingPc() {
    pc.app->leaveParty("the test is over");
    pc.app->Stop();
  }
  // A crate file of that tone, named title; its id.
  std::string add(int hz, const std::string& title) {
    dj().djAddPaths({wav(home / (title + ".wav"), hz)});
    const wire::List rows = crateRows();
    return wire::OptString(rows.back().ifObject(), "id", "");
  }
  std::shared_ptr<party::Host> host() { return pc.app->karSnap().host; }
  wire::PlaybackState state() { return pc.app->karSnap().state; }
  // The queue item of the file, once the App has it.
  wire::QueueItem queued(const std::string& id) {
    wire::QueueItem out;
    EXPECT_TRUE(eventually([&] {
      for (const wire::QueueItem& it : pc.app->karSnap().queue)
        if (it.FileId == id) out = it;
      return !out.Qid.empty();
    })) << id;
    return out;
  }
  // Plays the file at posMs, waits until the App applied it, and sets the App's clock to its
  // anchor; the state.
  wire::PlaybackState playAt(const std::string& id, int64_t posMs) {
    if (!(state().IsFile() && state().FileId == id)) {
      say({{"m", "djPlay"}, {"id", id}});
      EXPECT_TRUE(eventually([&] { return state().FileId == id; }));
    }
    host()->DjSeek(posMs);
    EXPECT_TRUE(eventually([&] { return state().FileId == id && state().PosMs == posMs; }));
    const wire::PlaybackState st = state();
    pc.clock.Set(st.AnchorMs);
    return st;
  }
  // Song A plays at 60 s of its 200 s, Song B is queued, both measured at 120 BPM, and the
  // planner has run: their ids.
  std::pair<std::string, std::string> armedAtoB() {
    const std::string a = add(300, "Song A"), b = add(400, "Song B");
    say(grid120(a, 200000));
    say(grid120(b, 200000));
    say({{"m", "djPlay"}, {"id", a}});
    say({{"m", "djQueue"}, {"id", b}});
    queued(b);
    playAt(a, 60000);
    run();
    return {a, b};
  }
  // Lets every pending planner run happen.
  void run() { pc.app->runDueTimers(); }
  void after(int64_t ms) { pc.after(ms); }
  // The "djAuto" words the page heard, in order.
  std::vector<std::string> said() {
    std::vector<std::string> out;
    for (const wire::Object& m : pc.page->named("djAuto"))
      out.push_back(wire::OptString(&m, "at", ""));
    return out;
  }
  wire::Object lastSaid() { return pc.page->named("djAuto").back(); }
  int lines(const std::string& prefix) { return notesStarting("PARTY", prefix); }

  AnyAddress anyAddress;
  testing::Restore<std::function<std::string()>> shareFrom{djShareAddr,
                                                           [] { return std::string("10.9.0.1"); }};
  std::vector<std::string> kicks;
  testing::Restore<std::function<void(int64_t, const std::string&)>> kickSeen{
      djKickSeen, [this](int64_t ms, const std::string& why) {
        std::lock_guard lock(kickMu);
        kicks.push_back(std::to_string(ms) + " " + why);
      }};
  std::mutex kickMu;
  bool kicked(const std::string& k) {
    return eventually([&] {
      std::lock_guard lock(kickMu);
      return std::find(kicks.begin(), kicks.end(), k) != kicks.end();
    });
  }
  int port = 0;
  std::unique_ptr<testing::Phone> phone;
};

}  // namespace palimbrosa::app::djtest
