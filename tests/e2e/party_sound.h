// A party heard through speakers, for the test of the main road and its benchmark: a PulseAudio
// server of its own with one stereo null sink (the room) and two mono speakers remapped onto its
// left (the host) and right (the member) channels; the room recorded from the first moment on one
// sample clock; a host and a member application, each in a network namespace of its own with its
// own headless page host whose sound goes to its own speaker; the catalogue film's real address
// answered from a local folder holding a noise track made by sox. The offset between the two
// speakers is measured by the cross-correlation in offset.py (numpy).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../win/harness.h"
#include "app/app.h"
#include "frame_party.h"
#include "wire/songid.h"

extern char** environ;

namespace palimbrosa::e2e {

inline constexpr int kRoomRate = 50000;

// A child process with the given environment added to ours; its output to a file when given.
inline pid_t spawnWith(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& outFile = "") {
  std::vector<std::string> all(env);
  for (char** e = environ; *e; ++e)
    all.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : all)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> av;
  for (std::string& a : args)
    av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const std::string sink = outFile.empty() ? "/dev/null" : outFile;
  posix_spawn_file_actions_addopen(&files, 1, sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, av[0], &files, nullptr, av.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

inline void endChild(pid_t& pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  kill(pid, sig);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// The PulseAudio server and the room's recording.
class SoundRoom {
 public:
  explicit SoundRoom(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ + "/config/pulse");
    std::filesystem::create_directories(dir_ + "/run");
    chmod((dir_ + "/run").c_str(), 0700);
    // At 50 kHz a null sink keeps true time, and nothing is resampled.
    std::ofstream(dir_ + "/config/pulse/daemon.conf")
        << "default-sample-rate = 50000\ndefault-sample-format = s16le\n";
    server_ = "unix:" + dir_ + "/native";
    const std::vector<std::string> env = {"HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config",
                                          "XDG_RUNTIME_DIR=" + dir_ + "/run"};
    pid_ = spawnWith(
        {"pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
         "--disallow-exit", "--use-pid-file=no", "--log-target=file:" + dir_ + "/pulse.log",
         "--load=module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1",
         "--load=module-null-sink sink_name=room rate=50000 channels=2",
         "--load=module-remap-sink sink_name=host master=room channels=1 "
         "master_channel_map=front-left channel_map=mono remix=no",
         "--load=module-remap-sink sink_name=member master=room channels=1 "
         "master_channel_map=front-right channel_map=mono remix=no"},
        env);
    for (int i = 0; i < 100 && !up(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~SoundRoom() {
    endChild(rec_, SIGINT);
    endChild(pid_);
  }

  const std::string& server() const { return server_; }
  bool up() const {
    return pid_ > 0 &&
           std::system(("PULSE_SERVER=" + server_ + " pactl info >/dev/null 2>&1").c_str()) == 0;
  }

  // Starts recording the room; `at` is the clock's reading when it began.
  bool record(int64_t at) {
    recStart_ = at;
    rec_ = spawnWith({"parec", "--device=room.monitor", "--rate=50000", "--channels=2",
                      "--format=s16le", "--latency-msec=1"},
                     {"PULSE_SERVER=" + server_}, recording());
    return rec_ > 0;
  }
  std::string recording() const { return dir_ + "/room.raw"; }
  int64_t recStart() const { return recStart_; }

 private:
  std::string dir_;
  std::string server_;
  pid_t pid_ = -1;
  pid_t rec_ = -1;
  int64_t recStart_ = 0;
};

// Two network namespaces joined by a veth pair: the host at 10.43.0.1, the member at 10.43.0.2.
// Names carry the pid, so parallel runs do not meet; both go with the object.
class NetPair {
 public:
  NetPair() : prefix_("ps" + std::to_string(getpid())) {
    const std::string h = ns(0), m = ns(1), a = prefix_ + "a", b = prefix_ + "b";
    ok_ = run("ip netns add " + h) && run("ip netns add " + m) &&
          run("ip link add " + a + " type veth peer name " + b) &&
          run("ip link set " + a + " netns " + h) && run("ip link set " + b + " netns " + m) &&
          run("ip -n " + h + " addr add " + ip(0) + "/24 dev " + a) &&
          run("ip -n " + m + " addr add " + ip(1) + "/24 dev " + b) &&
          run("ip -n " + h + " link set " + a + " up") &&
          run("ip -n " + m + " link set " + b + " up") && run("ip -n " + h + " link set lo up") &&
          run("ip -n " + m + " link set lo up");
  }
  ~NetPair() {
    run("ip netns del " + ns(0));
    run("ip netns del " + ns(1));
  }
  bool ok() const { return ok_; }
  std::string ns(int i) const { return prefix_ + (i == 0 ? "h" : "m"); }
  static std::string ip(int i) { return i == 0 ? "10.43.0.1" : "10.43.0.2"; }

  // Runs fn on a thread that entered namespace i first: every socket it opens, every thread and
  // process it starts, lives there. False when the namespace could not be entered.
  bool in(int i, const std::function<void()>& fn) const {
    bool entered = false;
    std::thread inside([&] {
      const int fd = open(("/run/netns/" + ns(i)).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (entered) fn();
    });
    inside.join();
    return entered;
  }

 private:
  static bool run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string prefix_;
  bool ok_ = false;
};

struct Offset {
  bool found = false;
  double ms = 0;  // over 0: the host's speaker sounds later than the member's
  std::string text;
};

// One party of two PCs, each in its own network namespace, heard in the room.
class SoundParty {
 public:
  SoundParty() {
    char tmpl[] = "/tmp/palimbrosa-sound-XXXXXX";
    dir_ = mkdtemp(tmpl);
    room_ = std::make_unique<SoundRoom>(dir_);
    if (!room_->up()) {
      why_ = "the sound server did not start (see " + dir_ + "/pulse.log)";
      return;
    }
    film_ = wire::FilmAt(1);
    if (!layOutFilm()) return;
    win::testing::goHeadless();
    setenv("PULSE_SERVER", room_->server().c_str(), 1);

    if (!net_.ok()) {
      why_ = "the network namespaces could not be made (the test runs as root)";
      return;
    }
    int port = 0;
    net_.in(0, [&] {
      host_ = FramePc("pc-00000000000000bb", "Bob");
      port = HostOnFreePort(*host_);
      hostPage_ = window(*host_, "host", hostSent_);
    });
    if (!hostPage_) return;
    if (port <= 0) {
      why_ = "the host's party has no port";
      return;
    }
    net_.in(1, [&] {
      member_ = FramePc("pc-00000000000000aa", "Alice");
      memberPage_ = window(*member_, "member", memberSent_);
      if (memberPage_) member_->dialPartyVia(NetPair::ip(0), port, false, false);
    });
    if (!memberPage_) return;
    if (!memberPage_->waitUntil([&] { return member_->clockReady(); }, 30000)) {
      why_ = "the member's party clock never became ready";
      return;
    }
    if (!WaitFrameMapped(*hostPage_) || !WaitFrameMapped(*memberPage_)) {
      why_ = "a stage frame never mapped its party clock";
      return;
    }
    if (!room_->record(host_->hostNowMs())) {
      why_ = "parec did not start";
      return;
    }
    ready_ = true;
  }
  ~SoundParty() {
    if (member_) member_->leaveParty("the test is over");
    if (host_) host_->leaveParty("the test is over");
    memberPage_.reset();
    hostPage_.reset();
    room_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }

  // The host plays the film; the anchor of its state on the host's clock, or 0.
  int64_t loadFilm() {
    return hostOrders(R"({"m":"loadYt","videoId":")" + film_.id + R"(","title":"Film"})", true);
  }
  int64_t pause() { return hostOrders(R"({"m":"pause"})", false); }
  int64_t resume() { return hostOrders(R"({"m":"play"})", true); }

  // What each stage frame's engine and element are doing, for a failure's message.
  std::string describe() {
    const std::string expr =
        "(() => { const f = document.getElementById('stage').contentWindow; const e = "
        "f.broxPlayer.engine; const v = f.document.getElementById('vplayer'); return "
        "JSON.stringify({code: e.playerStateCode, priming: e.priming, loaded: e.loadedVideoId, "
        "pos: e.currentPosMs(), t: v && v.currentTime, paused: v && v.paused, muted: v && "
        "v.muted, vol: v && v.volume, status: e.status}); })()";
    return "host " + hostPage_->ask(expr) + "\nmember " + memberPage_->ask(expr);
  }

  // Both pages named the film playing.
  bool bothPlaying() {
    for (auto* p : {hostPage_.get(), memberPage_.get()}) {
      if (!p->waitNamed("playerPlaying", 1, 30000)) {
        why_ = std::string(p == hostPage_.get() ? "the host's" : "the member's") +
               " page never played the film";
        return false;
      }
    }
    return true;
  }

  // The offset between the speakers over `ms` from 300 ms after the instant `at` (host clock).
  Offset offsetAfter(int64_t at, int ms) { return analyse("offset", at + 300, ms); }
  // Both speakers quiet over `ms` from `at`.
  bool silentAfter(int64_t at, int ms) { return analyse("silent", at, ms).found; }

 private:
  // A sender that hands the application's messages to its window and keeps its playback states.
  class ToWindow final : public app::Sender {
   public:
    ToWindow(win::testing::Harness& h, std::vector<wire::Object>& states, std::mutex& mu)
        : h_(h), states_(states), mu_(mu) {}
    void Send(const std::string& json) override {
      if (json.find("\"m\":\"state\"") != std::string::npos) {
        auto m = wire::Decode(json);
        if (m.ok()) {
          std::lock_guard lock(mu_);
          states_.push_back(*m);
        }
      }
      if (auto w = h_.window()) w->Eval("window.brox && brox.rx(" + json + ")");
    }

   private:
    win::testing::Harness& h_;
    std::vector<wire::Object>& states_;
    std::mutex& mu_;
  };

  // The film's address answered from a folder: its host is the page host's media host here.
  bool layOutFilm() {
    const std::string prefix = "https://archive.org";
    if (film_.link.rfind(prefix, 0) != 0) {
      why_ = "the film is not on the archive: " + film_.link;
      return false;
    }
    const std::string file = dir_ + "/films" + film_.link.substr(prefix.size());
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    // Noise: its cross-correlation has one sharp peak, where a click track repeats.
    const std::string cmd = "sox -n -r 48000 -c 1 -b 16 -t wav '" + file +
                            "' synth 120 whitenoise vol 0.5 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why_ = "sox could not make the noise track";
      return false;
    }
    return true;
  }

  std::unique_ptr<win::testing::Harness> window(app::App& a, const char* speaker,
                                                std::vector<wire::Object>& states) {
    setenv("PULSE_SINK", speaker, 1);
    app::App* ap = &a;
    auto h = std::make_unique<win::testing::Harness>([&](win::Options& o) {
      o.WebRoot = std::string(REPO_ROOT) + "/web";
      o.MediaRoot = dir_ + "/films";
      o.MediaHost = "archive.org";
      auto record = o.OnMessage;
      o.OnMessage = [record, ap](const std::string& text) {
        record(text);
        ap->HandleMessage(text);
      };
    });
    if (!h->window()) {
      why_ = std::string("the ") + speaker + "'s page host did not start";
      return nullptr;
    }
    a.Attach(std::make_shared<ToWindow>(*h, states, mu_), nullptr);
    return h;
  }

  // Sends the host a page message and waits for both PCs to hold the state it made; the
  // state's anchor (host clock), or 0.
  int64_t hostOrders(const std::string& msg, bool playing) {
    size_t hostHad, memberHad;
    {
      std::lock_guard lock(mu_);
      hostHad = hostSent_.size();
      memberHad = memberSent_.size();
    }
    host_->HandleMessage(msg);
    int64_t anchor = 0;
    const bool both = hostPage_->waitUntil(
        [&] {
          std::lock_guard lock(mu_);
          auto made = [&](const std::vector<wire::Object>& v, size_t from) -> const wire::Object* {
            for (size_t i = from; i < v.size(); i++) {
              const wire::Object* st = wire::OptObject(&v[i], "state");
              if (st && wire::OptBool(st, "playing", !playing) == playing) return st;
            }
            return nullptr;
          };
          const wire::Object* h = made(hostSent_, hostHad);
          const wire::Object* m = made(memberSent_, memberHad);
          if (h) anchor = wire::OptInt64(h, "anchorMs", 0);
          return h && m;
        },
        30000);
    if (!both) why_ = "the state of " + msg + " did not reach both PCs";
    return both ? anchor : 0;
  }

  Offset analyse(const char* what, int64_t from, int ms) {
    // Wait until the recording holds the window: the recorder writes behind the room, the more
    // so on a busy machine.
    const double fromSec = static_cast<double>(from - room_->recStart()) / 1000.0;
    const auto need = static_cast<uintmax_t>((fromSec + ms / 1000.0) * kRoomRate) * 4;
    for (int waited = 0; waited < 30000; waited += 50) {
      std::error_code ec;
      if (std::filesystem::file_size(room_->recording(), ec) >= need && !ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ostringstream cmd;
    cmd << "/usr/bin/python3 " << REPO_ROOT << "/tests/e2e/offset.py " << what << ' '
        << room_->recording() << ' ' << kRoomRate << ' ' << fromSec << ' ' << ms / 1000.0;
    std::string out = win::testing::shellOutput(cmd.str());
    Offset r;
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(room_->recording(), ec);
    r.text = out + " (window from " + std::to_string(fromSec) + " s; " +
             std::to_string(ec ? 0 : bytes / 4 / (kRoomRate / 1000)) + " ms recorded)\n";
    double value = 0, quality = 0;
    if (std::sscanf(out.c_str(), "%lf %lf", &value, &quality) == 2) {
      r.ms = value;
      r.found = std::string(what) == "offset" ? quality >= 0.3 : quality > 0;
    }
    return r;
  }

  std::string dir_;
  std::string why_;
  bool ready_ = false;
  NetPair net_;
  wire::Film film_;
  std::unique_ptr<SoundRoom> room_;
  std::unique_ptr<app::App> host_;
  std::unique_ptr<app::App> member_;
  std::unique_ptr<win::testing::Harness> hostPage_;
  std::unique_ptr<win::testing::Harness> memberPage_;
  std::mutex mu_;
  std::vector<wire::Object> hostSent_;
  std::vector<wire::Object> memberSent_;
};

}  // namespace palimbrosa::e2e
