// The host's voice relay: while this PC hosts a party with karaoke on, one relay receives the
// singer's voice frames on the voice port and forwards each to every listening device, and
// decides the party voice delay from the needs the listeners report in their hellos. The host's
// own listener gets the frames in-process; when the host itself sings, its sender hands frames
// in-process too. Only the current singer's frames pass, and only from the singer's own address
// when the karaoke side names it; hellos count only from the party's members when it names them.
// Once a second the relay gathers the needs, applies the legacy cap and the trust rules, offers
// them to its PartyDelay and reports each change and each burst taken as a loss.
//
// Threads: the receive task and the poll task; OfferFromSinger on the host's sender's thread;
// the karaoke side's queue for the rest. Three locks, never nested: the listeners lock (the
// records), the delay lock (the rule and the flow), the lateness lock (the stats line's sums).
// Datagrams are sent outside every lock; callbacks run outside every lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "base/slot.h"
#include "voice/frame.h"
#include "voice/listener.h"
#include "voice/needfloor.h"
#include "voice/partydelay.h"
#include "voice/udp.h"

namespace palimbrosa::voice {

struct PartyDelayChange {
  int64_t DelayMs = 0;   // the new party voice delay
  int64_t AtMs = 0;      // the party time from which it applies; 0 = at once
  int64_t WasMs = 0;     // the delay before; 0 = none
  int64_t NeedMs = 0;    // the largest need offered in this poll
  int Listeners = 0;     // live listener records, the in-process listener not included
  bool Local = false;    // the host's own listener runs
  int32_t NeedHash = 0;  // the neediest listener; -1 this PC's own; 0 nobody
  bool Confirmed = false;
  bool Repeat = false;
  bool Fresh = false;  // within the first 10 s of the singer's flow
  int64_t DwellMs = 0;
};

struct PartyBurst {
  int64_t NeedMs = 0;
  int32_t NeedHash = 0;
  int64_t Ms = 0;  // how long the need stayed over the delay
  int64_t DelayMs = 0;
  int64_t Count = 0;  // bursts taken as a loss so far
};

struct RelayConfig {
  std::string Addr;  // the address to bind; empty = the voice port on every interface
  Clock Mono;        // every time of the relay; MonoMs when empty (the host gives party time)
  std::function<void(const std::string&)> OnLine;
  std::function<void(const PartyDelayChange&)> OnPartyDelay;  // absent: a line of its own
  bool DelayRuleWorst = false;
  bool DelayRuleSteady = false;
  std::function<std::vector<std::string>()> Trusted;  // ids whose need counts at once
  std::function<std::vector<std::string>()> Capped;   // ids exempt from the legacy cap
  int64_t LegacyCapMs = 0;                            // 0 or less: no cap
  std::function<void(const PartyBurst&)> OnBurst;     // absent: a line of its own
  int PollMs = 0;                                     // 0 = 1000; negative = no poll task
  // Whether a member of the party whose device hash is hash has the IPv4 address ip
  // ("a.b.c.d"): a hello counts only from the member it names. Absent: anyone's hello counts.
  std::function<bool(const std::string& ip, int32_t hash)> Member;
};

// The needs of the live listeners after the cap: the counted group's largest and the others'.
struct CappedNeeds {
  int64_t NeedMs = 0;
  int32_t Hash = 0;
  int64_t OtherNeedMs = 0;
  int32_t OtherHash = 0;
};

struct RelayCounts {
  int64_t Relayed = 0;
  int64_t Dropped = 0;
  int64_t OtherVersion = 0;
  int64_t Refused = 0;  // frames with the singer's hash from another address
};

class Relay {
 public:
  static constexpr int kMaxListeners = 64;
  // Listener records one address may hold: a few devices behind one address, never the room's.
  static constexpr int kMaxPerAddress = 4;
  static constexpr int64_t kListenerLifeMs = 6500;
  static constexpr int64_t kStatsEveryMs = 5000;
  static constexpr int64_t kFlowGoneMs = 3000;
  static constexpr int64_t kFreshMs = 10000;

  explicit Relay(RelayConfig cfg);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // "voice: relay already running" when running; else the bind error, with its line.
  base::Status Start();
  // A second call does nothing; Start may follow.
  void Stop();
  bool IsRunning() const { return running.load(); }
  // The bound address, "ip:port"; empty while not running.
  std::string LocalAddr() const;

  // The singer by device id; empty = nobody. Frames over the network pass from any address.
  void SetSinger(const std::string& id);
  // The singer and its party-line IPv4 address: its frames pass only from that address (any
  // port). An empty address is the host's own singer, whose frames come only in-process.
  void SetSinger(const std::string& id, const std::string& ip);
  // The host's own sender hands a frame, forwarded like a received one. Sender's thread.
  void OfferFromSinger(std::span<const uint8_t> frame);
  // The host's own listener, offered every forwarded frame; nullptr while this PC sings.
  void SetLocalListener(std::shared_ptr<Listener> l);

  int64_t PartyDelayMs() const;
  // Listener records heard from within the last 6500 ms.
  int ListenerCount() const;
  // One poll of the party voice delay; 0 when not running.
  int64_t PollPartyDelay();
  CappedNeeds PartyNeedsCapped(const std::unordered_set<int32_t>& trusted, int64_t freshMs,
                               const std::unordered_set<int32_t>& capped, int64_t capMs) const;
  RelayCounts Counts() const;

 private:
  struct Record {
    int64_t lastHello = 0;
    int32_t hash = 0;
    int64_t need = 0;
    int64_t firstNeedAt = 0;  // 0 = no run of needs
    NeedFloor floor;
  };
  struct LocalEar {
    std::shared_ptr<Listener> l;
  };

  void receiveTask(std::shared_ptr<const detail::UdpSocket> s);
  void pollTask();
  void hello(const HelloFields& h, const detail::UdpAddr& from, int64_t now);
  // from: the network sender; none for the host's own sender.
  void forward(std::span<const uint8_t> frame, int64_t now,
               const std::optional<detail::UdpAddr>& from);
  void afterDatagram(int64_t now);
  std::string statsLine(int records);
  void line(const std::string& text) const;

  RelayConfig cfg;
  Clock clock;

  std::atomic<bool> running{false};
  base::Slot<detail::UdpSocket> sock;
  base::Slot<LocalEar> local;
  // The singer's hash (low 32 bits) and where its frames may come from (high 32 bits): an IPv4
  // address, kFromAnywhere or kInProcessOnly.
  std::atomic<uint64_t> singer{0};
  std::unique_ptr<detail::StopSignal> stop;
  std::jthread receiver, poller;

  mutable std::mutex listenersMu;
  std::map<detail::UdpAddr, Record> records;  // under listenersMu

  mutable std::mutex delayMu;
  PartyDelay rule;               // under delayMu
  int64_t flowStart = 0;         // under delayMu
  int32_t flowSinger = 0;        // under delayMu
  int32_t pendingBurstHash = 0;  // under delayMu

  std::mutex lateMu;
  int64_t lateSum = 0, lateCount = 0, lateMax = 0;  // under lateMu
  bool lateMaxSet = false;                          // under lateMu

  std::atomic<int64_t> lastFrameAt{0};
  std::atomic<int64_t> relayed{0}, dropped{0}, otherVersion{0}, refused{0};
  // The receive task's own times.
  int64_t lastSweep = 0;
  int64_t lastStats = 0;
};

// An idle relay of the config.
std::shared_ptr<Relay> NewRelay(RelayConfig cfg);

}  // namespace palimbrosa::voice
