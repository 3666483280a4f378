// This PC's end of a party that another device hosts. The client dials the host's party line
// (or takes over a line the host dialled back), introduces the PC with a "hello", keeps the
// estimate of the host's clock fed with pings, sends the member's commands and reports, hands
// every line from the host to the application through ClientListener, and reports the end of
// the line once. One client per dial: a reconnection is a new client.
//
// Threads: Connect and ConnectOn run the dial and the hello on a task of their own; the line
// has its reader and writer tasks and the pings one more. Every other method may be called from
// any thread at any time; the senders never wait. The client lives while any of its tasks runs,
// so an owner that lets go of it must Close it first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clock/sync.h"
#include "engine/songstart.h"
#include "mono/mono.h"
#include "base/cell.h"
#include "party/client_listener.h"
#include "party/line.h"
#include "wire/queue_item.h"
#include "wire/value.h"

namespace palimbrosa::party {

inline constexpr std::chrono::milliseconds kDialTimeout{5000};

// A device's tune, and a tune proposed for it, lies within -800..800 ms.
inline constexpr int64_t kMaxTuneMs = 800;

// A fine tune to the nearest 5 ms, held within -20 to 20: -2 to 2 give 0, 3 to 7 give 5.
int64_t RoundFine(int64_t ms);

// A proposed tune under key: only a JSON number within -800..800 counts, a float cut toward
// zero; none for anything else.
std::optional<int64_t> ProposalOf(const wire::Object& o, std::string_view key);

// A join the person chose just now, shared by the clients of that join: the first hello says so
// ("fj"), and the welcome that answers it spends the token.
struct FreshJoin {
  std::atomic<bool> said{false};
  std::atomic<bool> spent{false};
  bool Said() const { return said.load(); }
  bool Spent() const { return spent.load(); }
};

struct ClientOptions {
  std::string myId;    // "pc-" and 16 hexadecimal digits
  std::string myName;  // the person's display name in the party
  std::string myIp;    // this PC's address as the application found it; may be empty
  std::string device;  // a description of this PC for the member list; may be empty
  std::string hostIp;
  int32_t port = 0;
  // Both must stay valid until Close has returned.
  ClientListener* listener = nullptr;
  const mono::Clock* clock = nullptr;  // nullptr: the monotonic clock
  std::shared_ptr<FreshJoin> freshTok;
  std::chrono::milliseconds dialTimeout = kDialTimeout;
  // How the pings wait between sends. Empty: on real time, cut short by Close. Tests that drive
  // the clock by hand wait here instead.
  std::function<void(int64_t ms)> pingWait;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> NewClient(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set-up, before Connect or ConnectOn.
  void SetAppVersion(std::string version);
  void SetStageAware(bool on);
  // Before the welcome, take only "welcome", "deny" and "pong".
  void SetWelcomeFirst(bool on);

  // Dials the host and runs the line, on a task of its own. Only the first of Connect and
  // ConnectOn does anything.
  void Connect();
  // Runs the line over a connected socket the host dialled; the client owns fd from now on.
  void ConnectOn(int fd);
  // Nothing more is reported or sent, and the line closes; no OnDisconnected follows. When it
  // returns, no listener method is running any more, except one that called Close itself, and
  // the pings have stopped, so the listener and the clock may go. It waits for a listener call
  // under way on another task: do not call it while holding a lock that a listener method
  // takes.
  void Close();

  // Queues the object as one line on the current line without waiting. Dropped when there is
  // no open line, the client is closed, the object cannot be encoded (a NaN anywhere), the text
  // is 65,536 UTF-16 units or longer, or the line's queue is full. True when the line took it.
  bool send(wire::Object o);
  void sendSimple(std::string_view type);

  // The member's reports and commands that have their own senders.
  // report: the network report as its own encoder gives it, "type" "net" included.
  void SendNet(wire::Object report);
  void SendLabel(const std::string& id, const std::string& name);
  void SendKaraoke(const wire::Object& command);
  void SendSingRequestKind(bool speech);
  void SendSingDone(bool handBack);
  void SendCmdLive(bool quiet, int64_t windowMs, int64_t lagMs, bool beep, int64_t leadMs);
  // This PC's envelope of the window announced at t0: data in base64, c0 its first sample on
  // the party clock.
  void SendEnv(const std::string& id, int64_t t0, const std::string& data, int64_t c0);
  void SendSongStart(const engine::SongStart& report);
  void SendTunePM(int64_t tuneMs, bool locked, int64_t fineMs, bool ca, bool pm);
  // The same line with the pending proposal as "pp", when there is one within -800..800.
  void SendTuneAll(int64_t tuneMs, bool locked, int64_t fineMs, bool ca, bool pm,
                   int64_t proposalMs, bool hasProposal);
  void SendSongEnd(int64_t seq, const std::string& videoId, int64_t lenMs);
  void SendCmdLoadFile(const std::string& fileId, const std::string& fileName, int64_t fileSize,
                       const std::string& srvIp, int32_t srvPort, bool preloaded);
  // The deck holder's effect, for the host to publish.
  void SendCmdDjFx(const wire::DjFx& fx);
  // True when the line took the command; a song it refused is the caller's to keep.
  bool SendQueueAdd(const wire::QueueItem& item);
  // Nothing is sent without at; a NaN travels as null.
  void SendHeard(const std::optional<std::vector<double>>& at,
                 const std::optional<std::vector<double>>& sc);
  void SendCmdCalAdj(const MsById& adj);
  // The screen wall: a wall raised, changed or split, with its cells only when both lists are
  // given and its fill percentage only when filling; and this screen's size in announced
  // pixels, each optional figure written only within its range.
  void SendMerge(bool on, const std::vector<std::string>& ids,
                 const std::optional<std::vector<int32_t>>& gx,
                 const std::optional<std::vector<int32_t>>& gy, int32_t seam, bool fill,
                 int32_t fillPct);
  void SendMdim(int32_t w, int32_t h, int32_t r, int32_t ra, int32_t rs, int32_t um);
  // A ready "cmd_game" line, unless the line is too far behind: false when it was left out. An
  // empty line, or no open line, sends nothing and answers true (games.cpp).
  bool SendGame(const std::string& line);
  // Waits at most d for the current line to write what was queued; true without a line.
  bool DrainLine(std::chrono::milliseconds d);

  bool LineOpen() const;
  const std::string& HostIp() const { return o_.hostIp; }
  int HostPort() const { return o_.port; }
  int32_t Port() const { return o_.port; }
  // This PC's IPv4 address on the current line; "" until the hello is built.
  std::string LocalIp() const { return localIp_.Load(); }
  bool NoRoute() const { return noRoute_.load(); }
  // At least one line from the host has been decoded.
  bool Heard() const { return heard_.load(); }
  bool HostCanEnd() const { return hostEnds_.load(); }
  bool HostCarriesGames() const { return hostGames_.load(); }
  bool HostWallsForAll() const { return hostWalls_.load(); }
  // 0 not said, 1 the host runs listening rounds, 2 it runs none.
  int32_t HostRounds() const { return hostRounds_.load(); }
  // 0 not resting, 1 rested by a person, 2 rested automatically.
  int32_t WelcomeRest() const { return welcomeRest_.load(); }
  // The welcome's party volume 0 to 100, or -1 when it had none.
  int32_t WelcomeVolume() const { return welcomeVol1_.load() - 1; }
  // The estimate of the host's clock: party time = own time + Clock().OffsetMs().
  clock::Sync& Clock() { return clock_; }

 private:
  struct Key {};

 public:
  // Use NewClient.
  Client(Key, ClientOptions options);

 private:
  friend struct ClientLineReader;  // fuzz/member_lines_fuzz.cpp reads the host's lines through it
  class Callout;
  using Handler = void (Client::*)(const wire::Object&);

  int64_t now() const { return o_.clock ? o_.clock->NowMs() : mono::NowMs(); }
  // Own time plus the clock's offset, saturated: the offset comes from the host's numbers.
  int64_t partyNow();
  void start(std::function<void(Client&)> task);
  void runOn(int fd);
  wire::Object hello(const std::string& ownIp);
  void pingLoop();
  void pingWait(int64_t ms);
  void wakePings();
  void notifyDisconnected(const std::string& why, EndKind kind);
  void onLine(const std::string& text);
  void onClosed();

  // Host lines by type, in the order of the catalogue.
  static Handler handlerFor(std::string_view type);
  void onWelcome(const wire::Object& m);
  void onDeny(const wire::Object& m);
  void onPong(const wire::Object& m);
  void onKicked(const wire::Object& m);
  void onEnded(const wire::Object& m);
  void onState(const wire::Object& m);
  void onQueue(const wire::Object& m);
  void onMembers(const wire::Object& m);
  void onSetDj(const wire::Object& m);
  void onSetLock(const wire::Object& m);
  void parseAsk(const wire::Object& m);
  void onVolume(const wire::Object& m);
  void onSaid(const wire::Object& m);
  void onReact(const wire::Object& m);
  void onProfile(const wire::Object& m);
  void switchResetDropped(const wire::Object& m);
  // Timing and tuning.
  void onTunes(const wire::Object& m);
  void onSetTune(const wire::Object& m);
  void onSynced(const wire::Object& m);
  void onBeep(const wire::Object& m);
  void onListen(const wire::Object& m);
  void onCalStart(const wire::Object& m);
  void onCalAdj(const wire::Object& m);
  void onDrift(const wire::Object& m);
  void onDesync(const wire::Object& m);
  // Network health, karaoke, DJ effects and games.
  void parseNet(const wire::Object& m);
  void onStageAll(const wire::Object& m);
  void onKaraoke(const wire::Object& m);
  void onKStage(const wire::Object& m);
  void onLyrics(const wire::Object& m);
  void parseDjFx(const wire::Object& m);
  void onGameLine(const wire::Object& m);
  // The screen wall.
  void parseMerge(const wire::Object& m);
  void parseWprep(const wire::Object& m);
  void onMergeAsk(const wire::Object& m);
  void onMdim(const wire::Object& m);
  void onWcal(const wire::Object& m);
  void onWvis(const wire::Object& m);
  void onGuides(const wire::Object& m);
  void onFullscreen(const wire::Object& m);

  const ClientOptions o_;
  ClientListener* const listener_;
  clock::Sync clock_;
  std::atomic<std::shared_ptr<LineConn>> conn_;

  // Close against listener calls: a call starts only while not stopped, and Close waits for
  // the calls under way.
  std::mutex calloutMu_;
  std::condition_variable calloutDone_;
  int callouts_ = 0;                  // under calloutMu_
  std::atomic<bool> stopped_{false};  // set under calloutMu_

  // Wakes the dial and the pings when the client closes or the line ends.
  int wakeFd_ = -1;
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  std::atomic<bool> lineEnded_{false};

  std::atomic<bool> started_{false};
  std::atomic<bool> disconnectNotified_{false};
  std::atomic<bool> hostEnds_{false};
  std::atomic<bool> hostGames_{false};
  std::atomic<bool> hostWalls_{false};
  std::atomic<int32_t> hostRounds_{0};
  std::atomic<bool> goodbye_{false};
  std::atomic<bool> heard_{false};
  std::atomic<bool> noRoute_{false};
  base::Cell<std::string> appVersion_;
  std::atomic<bool> stageAware_{false};
  std::atomic<int32_t> welcomeRest_{0};
  base::Cell<std::string> localIp_;
  std::atomic<bool> welcomed_{false};
  std::atomic<int32_t> welcomeVol1_{0};
  std::atomic<bool> saidFj_{false};
  std::atomic<bool> welcomeFirst_{false};
  std::atomic<bool> resetSaid_{false};

  std::jthread task_;  // the dial and the hello
  std::mutex pingerMu_;
  std::jthread pinger_;  // started by the task, taken and joined by Close; under pingerMu_
};

}  // namespace palimbrosa::party
