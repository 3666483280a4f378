// A party heard through speakers, for the test of the main road and its benchmark: a PulseAudio
// server of its own with one stereo null sink (the room) and two mono speakers remapped onto its
// left (the host) and right (the member) channels; the room recorded from the first moment on one
// sample clock; a host and a member application, each in a network namespace of its own with its
// own headless page host whose sound goes to its own speaker; the catalogue film's real address
// answered from a local folder holding a noise track made by sox. The offset between the two
// speakers is measured by the cross-correlation in offset.py (numpy).
//
// The room also has ears for the listening rounds: a delay line "memberLate" (swh-plugins'
// LADSPA delay, exact to the sample where a loopback module drifts) in front of the member's
// speaker, which a party made with `Room::memberLateMs` plays the member's browser into, and
// two microphones "hostMic" and "memberMic" on the room's left and right channels, which each
// App records its listening windows from (its `earFuncs` name the source).
//
// With `Room::earphones` the server's default sink, the one each App reads as its output, is a
// null sink outside the room that says it is a wired headset: a PC sounds what it plays through
// its own speaker as ever, while its App takes its output for earphones, and sound sent to the
// default sink (the App's own voice output, a spoken stage line) stays out of the recording.
//
// With `Room::stageOwn` each App's stage output (the spoken lines, the rising sound) plays on
// that PC's own speaker beside its browser, as on a PC whose one output is its speaker.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../netpair.h"
#include "../win/harness.h"
#include "../win/xserver.h"
#include "app/app.h"
#include "app/dj/crate.h"
#include "app/karaoke/karaoke.h"
#include "app/listening/listening.h"
#include "app/party/party.h"
#include "app/timing/timing.h"
#include "earcap/earcap.h"
#include "frame_party.h"
#include "stagevoice/voice.h"
#include "wire/songid.h"

extern char** environ;

namespace palimbrosa::e2e {

using palimbrosa::testing::NetBranch;
using palimbrosa::testing::NetPair;

inline constexpr int kRoomRate = 50000;
// The room's recording holds 16-bit stereo frames.
inline constexpr int kRoomFrameBytes = 4;
// How many milliseconds of the room `bytes` of its recording hold.
inline int64_t recordedMs(uintmax_t bytes) {
  return static_cast<int64_t>(bytes / kRoomFrameBytes / (kRoomRate / 1000));
}
inline const std::string kFilmSite = "https://archive.org";
// The audio site's widget host: its files, when a test lays them out, come from widgetDir().
inline const std::string kWidgetHost = "w.soundcloud.com";
// The video site's host: its stand-ins, when a Room lays them out, come from videoSiteDir().
inline const std::string kVideoHost = "www.youtube.com";

// A child process with the given environment added to ours; its output to a file, or to the
// descriptor outFd, when given.
inline pid_t spawnWith(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& outFile = "", int outFd = -1) {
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
  if (outFd >= 0)
    posix_spawn_file_actions_adddup2(&files, outFd, 1);
  else
    posix_spawn_file_actions_addopen(&files, 1, sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, av[0], &files, nullptr, av.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// A folder of the test's own under /tmp whose name begins with `prefix`, removed with
// everything in it however the test ends.
struct TempDir {
  std::string path;
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Polls cond every 100 ms for up to ms; its last answer.
inline bool waitFor(const std::function<bool()>& cond, int ms) {
  for (int waited = 0; waited < ms; waited += 100) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

// Asks a child to end with `sig`; one still there after 5 s is killed, so that a sound server
// stuck on a busy machine cannot hold the test past its time-out.
inline void endChild(pid_t& pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  kill(pid, sig);
  for (int waited = 0; waitpid(pid, nullptr, WNOHANG) == 0; waited += 20) {
    if (waited >= 5000) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid = -1;
}

// A two-minute noise track (16-bit mono WAV) made by sox: its cross-correlation has one sharp
// peak, where a click track repeats. False when sox failed.
inline bool makeNoiseTrack(const std::string& file) {
  const std::string cmd = "sox -n -r 48000 -c 1 -b 16 -t wav '" + file +
                          "' synth 120 whitenoise vol 0.5 >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A two-minute track of white-noise bursts (sox, repeatable) of irregular lengths (80-700 ms)
// and gaps (40-450 ms) drawn from `seed`: its loudness envelope has one clear match at the true
// lag, where steady noise is flat and a click track repeats. False when sox failed.
inline bool makeBurstTrack(const std::string& file, uint32_t seed = 51) {
  const std::string raw = file + ".noise.raw";
  const std::string make = "sox -R -n -r 48000 -c 1 -b 16 -e signed -t raw '" + raw +
                           "' synth 120 whitenoise vol 0.5 >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) return false;
  std::vector<int16_t> pcm;
  {
    std::ifstream in(raw, std::ios::binary);
    pcm.resize(120 * 48000);
    in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    pcm.resize(static_cast<size_t>(in.gcount()) / 2);
  }
  // A small fixed generator (not std's distributions, whose output differs between libraries).
  uint32_t x = seed ? seed : 1;
  auto next = [&x](int lo, int hi) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return lo + static_cast<int>(x % static_cast<uint32_t>(hi - lo + 1));
  };
  for (size_t i = 0; i < pcm.size();) {
    i += static_cast<size_t>(next(80, 700)) * 48;  // a burst sounds
    const size_t gap = static_cast<size_t>(next(40, 450)) * 48;
    for (size_t j = i; j < std::min(pcm.size(), i + gap); j++) pcm[j] = 0;
    i += gap;
  }
  {
    std::ofstream out(raw, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(pcm.data()),
              static_cast<std::streamsize>(pcm.size() * 2));
  }
  const std::string wav = "sox -r 48000 -c 1 -b 16 -e signed -t raw '" + raw + "' -t wav '" +
                          file + "' >/dev/null 2>&1";
  const bool ok = std::system(wav.c_str()) == 0;
  std::filesystem::remove(raw);
  return ok;
}

// The PulseAudio server and the room's recording. `memberLateMs`: the delay line's lateness.
class SoundRoom {
 public:
  explicit SoundRoom(const std::string& dir, int memberLateMs = 40, bool earphones = false)
      : dir_(dir) {
    std::filesystem::create_directories(dir_ + "/config/pulse");
    std::filesystem::create_directories(dir_ + "/run");
    chmod((dir_ + "/run").c_str(), 0700);
    // At 50 kHz a null sink keeps true time, and nothing is resampled.
    std::ofstream(dir_ + "/config/pulse/daemon.conf")
        << "default-sample-rate = 50000\ndefault-sample-format = s16le\n";
    server_ = "unix:" + dir_ + "/native";
    const std::vector<std::string> env = {"HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config",
                                          "XDG_RUNTIME_DIR=" + dir_ + "/run"};
    std::vector<std::string> argv = {
        "pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
        "--disallow-exit", "--use-pid-file=no", "--log-target=file:" + dir_ + "/pulse.log",
        "--load=module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1",
        "--load=module-null-sink sink_name=room rate=50000 channels=2",
        "--load=module-remap-sink sink_name=host master=room channels=1 "
        "master_channel_map=front-left channel_map=mono remix=no",
        "--load=module-remap-sink sink_name=member master=room channels=1 "
        "master_channel_map=front-right channel_map=mono remix=no",
        "--load=module-ladspa-sink sink_name=memberLate sink_master=member plugin=delay_1898 "
        "label=delay_n control=0.5," +
            std::to_string(memberLateMs / 1000.0),
        "--load=module-remap-source source_name=hostMic master=room.monitor "
        "master_channel_map=front-left channel_map=mono remix=no",
        "--load=module-remap-source source_name=memberMic master=room.monitor "
        "master_channel_map=front-right channel_map=mono remix=no"};
    if (earphones)
      argv.push_back("--load=module-null-sink sink_name=earphones rate=50000 "
                     "sink_properties='device.description=Earphones device.form_factor=headset "
                     "device.bus=pci'");
    pid_ = spawnWith(argv, env);
    for (int i = 0; i < 100 && !up(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string useEarphones =
        "PULSE_SERVER=" + server_ + " pactl set-default-sink earphones >/dev/null 2>&1";
    if (earphones && up() && std::system(useEarphones.c_str()) != 0) endChild(pid_);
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

struct Offset {
  bool found = false;
  double ms = 0;  // over 0: the host's speaker sounds later than the member's
  double peak = 0;  // the correlation's peak: 0.7-0.99 where nothing moved inside the window
  std::string text;
};

// How a party's room is laid out.
struct Room {
  // Both PCs in the host's namespace, the member dialling it on loopback.
  bool oneNamespace = false;
  // Over 0: the member's browser plays into "memberLate", this many ms behind its speaker.
  int memberLateMs = 0;
  // The film is noise bursts (makeBurstTrack) rather than steady noise: what an ear's envelope
  // needs.
  bool bursts = false;
  // Both PCs' microphones are switched on, so the listening rounds run.
  bool ears = false;
  // The host's browser records the whole room through a real microphone: the auto-tune round's
  // measurer.
  bool hostHearsRoom = false;
  // Lays out the video site's stand-ins before the pages first ask for it, in the folder each
  // PC's page host answers the site from (the host's, then the member's); "" or why it failed.
  std::function<std::string(const std::string& host, const std::string& member)> videoSite = {};
  // Each PC keeps a data folder of its own (crate.json and the media folder: two Apps of one
  // process would otherwise share the one under XDG_DATA_HOME), and its page host answers the
  // music files' host from that media folder.
  bool files = false;
  // The default sink is the wired headset outside the room (see the top of this file).
  bool earphones = false;
  // Each App has its window as its shell, as the program does: the page's microphone is allowed
  // through it while that PC sings.
  bool shells = false;
  // Each App's stage output plays on the sink its browser plays into, not on the default sink.
  bool stageOwn = false;
  // A WAV file that the member's browser's fake microphone plays over and over in place of
  // Chromium's own beep.
  std::string memberMic;
  // A sound server of the test's own (its "unix:" address) that both PCs, their own outputs and
  // their browsers use in place of the room's, which then hears nothing of the party.
  std::string server;
  // A source of that server that the member's browser captures, in place of Chromium's fake
  // microphone.
  std::string memberSource;
  // Each PC's page is shown on an X screen of its own (Xvfb) rather than headless, so that
  // pictures of its window can be taken (display()).
  bool screens = false;
  // A third PC, a member that only listens, in a namespace of its own on a link of its own to
  // the host's (not with `oneNamespace` or `screens`).
  bool listener = false;
  // On a server of the test's own: the sink each PC's browser plays into (host, member,
  // listener), the server's default where empty.
  std::string hostSink, memberSink, listenerSink;
};

// One party of two PCs, each in its own network namespace, heard in the room; with
// `oneNamespace` both in the host's, the member dialling it on loopback. Each App's ear records
// its own microphone ("hostMic", "memberMic"); whether it is switched on is the Room's.
class SoundParty {
 public:
  explicit SoundParty(bool oneNamespace = false) : SoundParty(inOne(oneNamespace)) {}
  explicit SoundParty(const Room& room) : memberNs_(room.oneNamespace ? 0 : 1), layout_(room) {
    char tmpl[] = "/tmp/palimbrosa-sound-XXXXXX";
    dir_ = mkdtemp(tmpl);
    room_ = std::make_unique<SoundRoom>(dir_, room.memberLateMs > 0 ? room.memberLateMs : 40,
                                        room.earphones);
    if (!room_->up()) {
      why_ = "the sound server did not start (see " + dir_ + "/pulse.log)";
      return;
    }
    film_ = wire::FilmAt(1);
    if (!layOutFilm()) return;
    if (room.videoSite) {
      why_ = room.videoSite(videoSiteDir(false), videoSiteDir(true));
      if (!why_.empty()) return;
    }
    win::testing::goHeadless();
    setenv("PULSE_SERVER", (room.server.empty() ? room_->server() : room.server).c_str(), 1);
    if (room.screens) {
      for (int i = 0; i < 2; i++) {
        Screen& s = screens_[i];
        s.x = std::make_unique<win::testing::XServer>(1280, 800);
        if (!s.x->ok()) {
          why_ = "Xvfb could not be started";
          return;
        }
        s.display = std::getenv("DISPLAY");
      }
    }

    if (!net_.ok()) {
      why_ = "the network namespaces could not be made (the test runs as root)";
      return;
    }
    int& port = port_;
    net_.in(0, [&] {
      host_ = pcOf("pc-00000000000000bb", "Bob", "host");
      hearOn(*host_, "hostMic");
      if (room.stageOwn) stageOn(*host_, "host");
      port = HostOnFreePort(*host_);
      hostPage_ = window(*host_, "host", hostSent_);
    });
    if (!hostPage_) return;
    if (port <= 0) {
      why_ = "the host's party has no port";
      return;
    }
    net_.in(memberNs_, [&] {
      member_ = pcOf("pc-00000000000000aa", "Alice", "member");
      hearOn(*member_, "memberMic");
      if (room.stageOwn) stageOn(*member_, room.memberLateMs > 0 ? "memberLate" : "member");
      memberPage_ = window(*member_, "member", memberSent_);
      if (memberPage_)
        member_->partyFacet().dialPartyVia(memberNs_ == 0 ? "127.0.0.1" : net_.ip(0), port, false,
                                           false);
    });
    if (!memberPage_) return;
    if (room.listener && !joinListener()) return;
    if (!memberPage_->waitUntil([&] { return member_->clockReady(); }, 30000) ||
        (listener_ && !listenerPage_->waitUntil([&] { return listener_->clockReady(); }, 30000))) {
      why_ = "a member's party clock never became ready";
      return;
    }
    if (!WaitFrameMapped(*hostPage_) || !WaitFrameMapped(*memberPage_) ||
        (listenerPage_ && !WaitFrameMapped(*listenerPage_))) {
      why_ = "a stage frame never mapped its party clock";
      return;
    }
    if (!room_->record(host_->timing().hostNowMs())) {
      why_ = "parec did not start";
      return;
    }
    ready_ = true;
  }
  ~SoundParty() {
    if (sampler_.joinable()) {
      sampler_.request_stop();
      sampler_.join();
    }
    // A held answer would keep its page host from closing.
    hostHold_->store(false);
    memberHold_->store(false);
    if (listener_) listener_->leaveParty("the test is over");
    if (member_) member_->leaveParty("the test is over");
    if (host_) host_->leaveParty("the test is over");
    // The applications' tasks send to the pages until they are joined, so they go first; the
    // pages' messages stop reaching them before that.
    for (auto& door : doors_) {
      std::lock_guard lock(door->mu);
      door->app = nullptr;
    }
    listener_.reset();
    member_.reset();
    host_.reset();
    listenerPage_.reset();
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
  // The host plays any song by its id; the anchor as loadFilm's.
  int64_t loadSong(const std::string& id) {
    return hostOrders(R"({"m":"loadYt","videoId":")" + id + R"(","title":"Song"})", true);
  }
  // The folder the widget host is answered from (empty until a test lays it out).
  std::string widgetDir() const { return dir_ + "/widget"; }
  // The folder one PC's page host answers the video site from, when the Room lays it out.
  std::string videoSiteDir(bool member) const { return dir_ + (member ? "/site-member" : "/site-host"); }
  // The host plays a file of its crate by its id, asked in the host's namespace, where the file
  // server that shares it runs; the anchor as loadFilm's.
  int64_t playCrateFile(const std::string& id) {
    return hostOrders(R"({"m":"djPlay","id":")" + id + R"("})", true, true);
  }
  int64_t pause() { return hostOrders(R"({"m":"pause"})", false); }
  int64_t resume() { return hostOrders(R"({"m":"play"})", true); }
  int64_t seek(int64_t posMs) {
    return hostOrders(R"({"m":"seek","ms":)" + std::to_string(posMs) + "}", true);
  }

  // Both PCs' newest log lines that hold any of the marks, for a failure's message.
  std::string bothLines(std::initializer_list<const char*> marks, size_t newest = 300) {
    std::string out;
    for (app::App* a : {host_.get(), member_.get(), listener_.get()}) {
      if (!a) continue;
      out += a == host_.get() ? "host:\n" : a == member_.get() ? "member:\n" : "listener:\n";
      for (const std::string& l : a->recorderRef().Tail(newest))
        for (const char* mark : marks)
          if (l.find(mark) != std::string::npos) {
            out += "  " + l + "\n";
            break;
          }
    }
    return out;
  }

  // What each stage frame's engine and element are doing, for a failure's message.
  std::string describe() {
    const std::string expr =
        "(() => { const f = " + kStageFrame + "; const e = "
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
  // The offset over the first of `tries` 3 s windows from `at` that shows one clear peak: a
  // player the drift loop nudges or seeks inside a window smears the peak, and so does a busy
  // machine's dropout; neither is a reading.
  Offset settledOffset(int64_t at, int tries = 3) {
    Offset o;
    for (int i = 0; i < tries && !o.found; i++) o = offsetAfter(at + i * 3000, 3000);
    return o;
  }
  // Starts both applications' long-lived tasks (the position rounds, the clock loop and the
  // rest), each in its own namespace so that whatever they open lives there.
  void startTasks() {
    net_.in(0, [&] { host_->Start(); });
    net_.in(memberNs_, [&] { member_->Start(); });
    if (branch_) branch_->in([&] { listener_->Start(); });
  }

  // The parts, for tests that look inside one of them.
  app::App& hostApp() { return *host_; }
  // The host's data folder (Room::files).
  std::string hostDataDir() const { return dataDir("host"); }
  app::App& memberApp() { return *member_; }
  // The third PC (Room::listener).
  app::App& listenerApp() { return *listener_; }
  win::testing::Harness& listenerPage() { return *listenerPage_; }
  // The namespace each PC runs in: 0 the host, 1 the member, 2 the listener.
  std::string nsOf(int pc) const {
    return pc == 2 ? (branch_ ? branch_->ns() : "") : net_.ns(pc == 0 ? 0 : memberNs_);
  }
  win::testing::Harness& hostPage() { return *hostPage_; }
  win::testing::Harness& memberPage() { return *memberPage_; }
  const NetPair& net() const { return net_; }
  // Waits until the recording holds its first `sec` seconds: the recorder writes behind the
  // room, the more so on a busy machine.
  void waitRecorded(double sec) {
    const auto need = static_cast<uintmax_t>(sec * kRoomRate) * kRoomFrameBytes;
    for (int waited = 0; waited < 30000; waited += 50) {
      std::error_code ec;
      if (std::filesystem::file_size(room_->recording(), ec) >= need && !ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  int port() const { return port_; }
  // The room's recording (16-bit stereo at kRoomRate: left the host, right the member).
  std::string recording() const { return room_->recording(); }
  // Where the recording's sample 0 lies on the host's clock (trackRecording), 0 before known.
  int64_t recordingZero() {
    std::lock_guard lock(mu_);
    return recZero_;
  }
  // The page messages of that kind ("state", "sync", "drift", "voiceLead" or "duck") one PC was
  // sent so far.
  std::vector<wire::Object> sentTo(bool toHost, const std::string& kind) {
    std::lock_guard lock(mu_);
    std::vector<wire::Object> out;
    for (const wire::Object& m : toHost ? hostSent_ : memberSent_)
      if (wire::OptString(&m, "m", "") == kind) out.push_back(m);
    return out;
  }

  // Where the recording's sample 0 lies on the host's clock, read as the recording grows: the
  // file never holds a sample before it sounded, so the earliest it is seen ahead bounds it.
  // recStart() is taken before the recorder even started, which is tens of milliseconds off.
  void trackRecording() {
    sampler_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(room_->recording(), ec);
        const int64_t now = host_->timing().hostNowMs();
        if (!ec && bytes > 0) {
          const int64_t zero = now - recordedMs(bytes);
          std::lock_guard lock(mu_);
          if (recZero_ == 0 || zero < recZero_) recZero_ = zero;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  // The playback state the host was sent last, empty before any.
  wire::Object lastState() {
    const std::vector<wire::Object> states = sentTo(true, "state");
    const wire::Object* st = states.empty() ? nullptr : wire::OptObject(&states.back(), "state");
    return st ? *st : wire::Object{};
  }
  // Waits until the host's clock reads `at`. A clock that has not got there 60 s after it was due
  // fails the test with what it read (gtest reports the exception and the party is torn down),
  // rather than leaving it to the time-out in silence.
  void waitHostClock(int64_t at) {
    const int64_t first = host_->timing().hostNowMs();
    const auto giveUp = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::max<int64_t>(0, at - first) + 60000);
    for (int64_t now = first; now < at; now = host_->timing().hostNowMs()) {
      if (std::chrono::steady_clock::now() > giveUp)
        throw std::runtime_error("the host's clock read " + std::to_string(now) + ", from " +
                                 std::to_string(first) + ", and never reached " +
                                 std::to_string(at));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The song position each speaker sounded at the host instant `at`, matched over `ms` of the
  // recording against the film's own track (searched from `searchFromMs` to `searchToMs`).
  struct Places {
    bool hostFound = false;  // that speaker sounded the track
    bool memberFound = false;
    double hostMs = 0;
    double memberMs = 0;
    std::string text;
  };
  // `track`: the file matched against, when not the film's.
  Places placesAt(int64_t at, int ms, int64_t searchFromMs, int64_t searchToMs,
                  const std::string& track = "") {
    int64_t zero = 0;
    {
      std::lock_guard lock(mu_);
      zero = recZero_;
    }
    Places r;
    if (zero == 0) {
      r.text = "the recording's clock was not tracked (trackRecording)";
      return r;
    }
    const double fromSec = static_cast<double>(at - zero) / 1000.0;
    waitRecorded(fromSec + ms / 1000.0);
    std::ostringstream cmd;
    cmd << "/usr/bin/python3 " << REPO_ROOT << "/tests/e2e/startat.py " << room_->recording() << ' '
        << kRoomRate << " '" << (track.empty() ? filmFile() : track) << "' " << fromSec << ' '
        << ms / 1000.0 << ' ' << searchFromMs / 1000.0 << ' ' << searchToMs / 1000.0;
    r.text = win::testing::shellOutput(cmd.str());
    double h = 0, hp = 0, m = 0, mp = 0;
    if (std::sscanf(r.text.c_str(), "%lf %lf %lf %lf", &h, &hp, &m, &mp) == 4) {
      r.hostMs = h;
      r.memberMs = m;
      r.hostFound = hp >= 0.3;
      r.memberFound = mp >= 0.3;
    }
    return r;
  }

  // The song position of the newest state the host was sent (0 when none).
  int64_t statePos() {
    const wire::Object st = lastState();
    return wire::OptInt64(&st, "posMs", 0);
  }
  // How much later than the party clock has it each speaker sounded over `ms` from the host
  // instant `at` (over 0: late), the song having been at `pos` at `anchor`; searched `searchMs`
  // either side of where the party clock has the song, in `track` when not the film's. Each is
  // NaN where its channel did not sound the track.
  struct Lates {
    double host = NAN;
    double member = NAN;
    std::string text;
    bool both() const { return !std::isnan(host) && !std::isnan(member); }
  };
  Lates latesAt(int64_t at, int ms, int64_t anchor, int64_t pos, int searchMs = 1500,
                const std::string& track = "") {
    const int64_t due = at - anchor + pos;
    const Places p = placesAt(at, ms, std::max<int64_t>(0, due - searchMs), due + searchMs, track);
    Lates r;
    r.text = p.text;
    if (p.hostFound) r.host = static_cast<double>(due) - p.hostMs;
    if (p.memberFound) r.member = static_cast<double>(due) - p.memberMs;
    return r;
  }

  // latesAt over `ms` from `at` once the host's clock is past it; a window in which a speaker
  // does not show the track clearly (a busy machine's dropout) is no reading, and the next
  // window is read in its place, `tries` windows in all.
  Lates latesFrom(int64_t at, int ms, int64_t anchor, int64_t pos, int tries = 3,
                  int searchMs = 1500, const std::string& track = "") {
    Lates r;
    for (int i = 0; i < tries && !r.both(); i++) {
      const int64_t from = at + static_cast<int64_t>(i) * ms;
      waitHostClock(from + ms);
      r = latesAt(from, ms, anchor, pos, searchMs, track);
    }
    return r;
  }

  // The film's track as the media host answers it.
  std::string filmFile() const { return dir_ + "/films" + film_.link.substr(kFilmSite.size()); }

  // While held, that PC's page host answers no media range past the film's first answer (a
  // stalled media server): its player plays what it has, then runs dry until released.
  void holdMedia(bool member, bool held) { (member ? memberHold_ : hostHold_)->store(held); }

  // The host instant at which the member's media element was seen standing still while playing
  // (polled every 300 ms), or 0 when it kept going until the host instant `until`.
  int64_t memberRanDry(int64_t until) {
    const std::string expr = kStageFrame + ".document.getElementById('vplayer').currentTime";
    double last = -1;
    while (host_->timing().hostNowMs() < until) {
      const double t = std::atof(memberPage_->ask(expr).c_str());
      if (t == last && t > 0) return host_->timing().hostNowMs();
      last = t;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return 0;
  }

  // Both speakers quiet over `ms` from `at`.
  bool silentAfter(int64_t at, int ms) { return analyse("silent", at, ms).found; }

  // The X display one PC's page is shown on (Room::screens), "" when headless.
  const std::string& display(bool member) const { return screens_[member ? 1 : 0].display; }

 private:
  // A sender that hands the application's messages to its window and keeps its playback states.
  class ToWindow final : public app::Sender {
   public:
    ToWindow(win::testing::Harness& h, std::vector<wire::Object>& states, std::mutex& mu)
        : h_(h), states_(states), mu_(mu) {}
    void Send(const std::string& json) override {
      // Where a music file is reaches the stage frame through the page's own DJ panel.
      // The states, the light and drift messages the position-round test reads, the singer's
      // lead, the music's duck and the DJ's effects.
      if (json.find("\"m\":\"state\"") != std::string::npos ||
          json.find("\"m\":\"djfx\"") != std::string::npos ||
          json.find("\"m\":\"duck\"") != std::string::npos ||
          json.find("\"m\":\"sync\"") != std::string::npos ||
          json.find("\"m\":\"drift\"") != std::string::npos ||
          json.find("\"m\":\"voiceLead\"") != std::string::npos) {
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

  // A page's way to its application, closed before the application goes.
  struct AppDoor {
    std::mutex mu;
    app::App* app = nullptr;
  };

  // The listener joins the host's party over its own link; false (why_ says why) when it could
  // not.
  bool joinListener() {
    branch_ = std::make_unique<NetBranch>(net_, "pl", "10.44.0");
    if (!branch_->ok()) {
      why_ = "the listener's network namespace could not be made";
      return false;
    }
    branch_->in([&] {
      listener_ = pcOf("pc-00000000000000cc", "Carol", "listener");
      listenerPage_ = window(*listener_, "listener", listenerSent_);
      if (listenerPage_)
        listener_->partyFacet().dialPartyVia(branch_->hostIp(), port_, false, false);
    });
    return listenerPage_ != nullptr;
  }

  static Room inOne(bool oneNamespace) {
    Room r;
    r.oneNamespace = oneNamespace;
    return r;
  }

  // An App for the party; with Room::files its data folder is dataDir(who).
  std::unique_ptr<app::App> pcOf(const std::string& id, const std::string& name,
                                 const std::string& who) {
    if (!layout_.files) return FramePc(id, name);
    std::filesystem::create_directories(dataDir(who));
    auto settings = std::make_shared<app::Settings>(dataDir(who) + "/settings.json");
    settings->Set([&](app::SettingsFields& s) {
      s.Id = id;
      s.Name = name;
    });
    return app::App::New(settings, app::Recorder::NewRecorder("", 1000), "6.65.1", "test");
  }
  std::string dataDir(const std::string& who) const { return dir_ + "/data-" + who; }

  // The App's ear records the given microphone of the room; on when the Room says so.
  void hearOn(app::App& a, const std::string& mic) {
    a.listening().setEarFuncs({[] { return earcap::Supported(); },
                               [mic](int64_t t0, int ms, earcap::Options o) {
                                 o.Source = mic;
                                 return earcap::Record(t0, ms, o);
                               }});
    if (layout_.ears) a.setMicEnabled(true);
  }

  // The App's stage output on that sink.
  static void stageOn(app::App& a, const std::string& sink) {
    a.karaoke().setStageOut(
        [sink](std::function<int64_t()> party, std::function<void(const std::string&)> note) {
          return stagevoice::OpenNative(std::move(party), std::move(note), sink);
        });
  }

  // The film's address answered from a folder: its host is the page host's media host here.
  bool layOutFilm() {
    if (film_.link.rfind(kFilmSite, 0) != 0) {
      why_ = "the film is not on the archive: " + film_.link;
      return false;
    }
    const std::string file = filmFile();
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    if (!(layout_.bursts ? makeBurstTrack(file) : makeNoiseTrack(file))) {
      why_ = "sox could not make the noise track";
      return false;
    }
    return true;
  }

  std::unique_ptr<win::testing::Harness> window(app::App& a, const char* speaker,
                                                std::vector<wire::Object>& states) {
    auto door = doors_.emplace_back(std::make_shared<AppDoor>());
    door->app = &a;
    auto h = std::make_unique<win::testing::Harness>([&](win::Options& o) {
      // A benchmark compares two versions of the pages on one binary by naming the other's folder.
      const char* web = std::getenv("PALIMBROSA_PARTY_WEB");
      o.WebRoot = web && *web ? std::string(web) : std::string(REPO_ROOT) + "/web";
      o.MediaRoot = dir_ + "/films";
      o.MediaHost = "archive.org";
      o.MoreMedia = {{kWidgetHost, widgetDir(), ""}};
      if (layout_.files)
        o.MoreMedia.push_back({std::string(app::kMediaHost), app::MediaDir(dataDir(speaker)), ""});
      // The site's frame API is addressed without an extension.
      if (layout_.videoSite)
        o.MoreMedia.push_back({kVideoHost, videoSiteDir(std::string(speaker) == "member"),
                               "text/javascript; charset=utf-8"});
      const bool member = std::string(speaker) == "member";
      const bool late = member && layout_.memberLateMs > 0;
      // A server of the test's own has no speakers: the browser plays on the sink the Room
      // names, else on its default sink.
      const std::string& sinkThere = std::string(speaker) == "host"     ? layout_.hostSink
                                     : std::string(speaker) == "member" ? layout_.memberSink
                                                                        : layout_.listenerSink;
      if (layout_.server.empty())
        o.BrowserEnv = {std::string("PULSE_SINK=") + (late ? "memberLate" : speaker)};
      else if (!sinkThere.empty())
        o.BrowserEnv = {"PULSE_SINK=" + sinkThere};
      if (member && !layout_.memberMic.empty())
        win::extraBrowserArgs.push_back("--use-file-for-fake-audio-capture=" + layout_.memberMic);
      if (member && !layout_.memberSource.empty()) {
        o.BrowserEnv.push_back("PULSE_SOURCE=" + layout_.memberSource);
        win::extraBrowserArgs.clear();
      }
      if (layout_.screens) {
        o.Width = 1180;
        o.Height = 780;
        o.BrowserEnv.push_back("DISPLAY=" + screens_[member ? 1 : 0].display);
      }
      if (std::string(speaker) == "host" && layout_.hostHearsRoom) {
        o.BrowserEnv.push_back("PULSE_SOURCE=room.monitor");
        // Chromium's fake capture device would stand in for the room.
        win::extraBrowserArgs.clear();
      }
      o.BeforeMedia = [hold = std::string(speaker) == "member" ? memberHold_ : hostHold_](
                          std::string_view range) {
        if (range.empty() || range.starts_with("bytes=0-")) return;
        while (hold->load())
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      };
      auto record = o.OnMessage;
      o.OnMessage = [record, door](const std::string& text) {
        record(text);
        std::lock_guard lock(door->mu);
        if (door->app) door->app->HandleMessage(text);
      };
    });
    if (!h->window()) {
      why_ = std::string("the ") + speaker + "'s page host did not start";
      return nullptr;
    }
    a.Attach(std::make_shared<ToWindow>(*h, states, mu_),
             layout_.shells ? h->window() : nullptr);
    return h;
  }

  // Sends the host a page message and waits for both PCs to hold the state it made; the
  // state's anchor (host clock), or 0.
  int64_t hostOrders(const std::string& msg, bool playing, bool inHostNs = false) {
    size_t hostHad, memberHad;
    {
      std::lock_guard lock(mu_);
      hostHad = hostSent_.size();
      memberHad = memberSent_.size();
    }
    if (inHostNs)
      net_.in(0, [&] { host_->HandleMessage(msg); });
    else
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
    // recStart() is read before parec even starts, which a busy machine delays by seconds: the
    // window would then lie that much later in the room than asked. The tracked zero does not.
    const int64_t zero = recordingZero();
    const double fromSec =
        static_cast<double>(from - (zero != 0 ? zero : room_->recStart())) / 1000.0;
    waitRecorded(fromSec + ms / 1000.0);
    std::ostringstream cmd;
    cmd << "/usr/bin/python3 " << REPO_ROOT << "/tests/e2e/offset.py " << what << ' '
        << room_->recording() << ' ' << kRoomRate << ' ' << fromSec << ' ' << ms / 1000.0;
    std::string out = win::testing::shellOutput(cmd.str());
    Offset r;
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(room_->recording(), ec);
    r.text = out + " (window from " + std::to_string(fromSec) + " s; " +
             std::to_string(ec ? 0 : recordedMs(bytes)) + " ms recorded)\n";
    double value = 0, quality = 0;
    if (std::sscanf(out.c_str(), "%lf %lf", &value, &quality) == 2) {
      r.ms = value;
      r.peak = quality;
      r.found = std::string(what) == "offset" ? quality >= 0.3 : quality > 0;
    }
    return r;
  }

  // An X screen a PC's page is shown on (Room::screens).
  struct Screen {
    std::unique_ptr<win::testing::XServer> x;
    std::string display;
  };

  std::string dir_;
  std::string why_;
  bool ready_ = false;
  Screen screens_[2];
  NetPair net_;
  std::unique_ptr<NetBranch> branch_;  // the listener's link (Room::listener)
  int memberNs_ = 1;
  Room layout_;
  int port_ = 0;
  wire::Film film_;
  std::unique_ptr<SoundRoom> room_;
  std::vector<std::shared_ptr<AppDoor>> doors_;
  std::unique_ptr<app::App> host_;
  std::unique_ptr<app::App> member_;
  std::unique_ptr<app::App> listener_;
  std::unique_ptr<win::testing::Harness> hostPage_;
  std::unique_ptr<win::testing::Harness> memberPage_;
  std::unique_ptr<win::testing::Harness> listenerPage_;
  std::mutex mu_;
  std::vector<wire::Object> hostSent_;
  std::vector<wire::Object> memberSent_;
  std::vector<wire::Object> listenerSent_;
  int64_t recZero_ = 0;  // under mu_
  std::shared_ptr<std::atomic<bool>> hostHold_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> memberHold_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread sampler_;
};

}  // namespace palimbrosa::e2e
