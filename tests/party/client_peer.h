// A recording listener and a scripted host end for the member client's tests. The listener
// writes every call it gets as one text ("OnVolume(40)"), so a test compares lists of texts;
// the host end is the far side of a loopback TCP pair that the test writes host lines to and
// reads the member's lines from.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "loopback.h"
#include "party/client.h"
#include "party/client_listener.h"
#include "wire/codec.h"

namespace palimbrosa::party::clienttest {

using namespace std::chrono_literals;
using testing::CloseAndForget;
using testing::Eventually;

inline std::string Num(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", x);
  return text;
}

// Elements go through operator<<, so strings and integers both work: {1,0} gives "[1,0]" and an
// empty list "[]". Strings are neither quoted nor escaped, so an id with a comma in it would read
// like two ids.
template <typename T>
std::string Join(const std::vector<T>& xs) {
  std::ostringstream s;
  s << "[";
  for (size_t i = 0; i < xs.size(); ++i)
    s << (i ? "," : "") << xs[i];
  s << "]";
  return s.str();
}

// Pairs come in the iteration order of MsById, as in "{pc-a:15,pc-b:-20}"; an empty map gives
// "{}".
inline std::string Map(const MsById& m) {
  std::ostringstream s;
  s << "{";
  bool first = true;
  for (const auto& [id, ms] : m) {
    s << (first ? "" : ",") << id << ":" << ms;
    first = false;
  }
  s << "}";
  return s.str();
}

// This returns a plain char pointer, and two of those cannot be added. That is why callers with
// nothing but a literal in front of it wrap the literal in std::string first.
inline const char* Bool(bool b) {
  return b ? "true" : "false";
}

// The word returned here ends each OnDisconnected text, and tests compare those texts in full, so
// changing a word changes what they must expect. The switch has no default, which lets a compiler
// warn about an enumerator without a case; the "?" covers a value outside the enum.
inline const char* KindName(EndKind k) {
  switch (k) {
    case EndKind::Closed:
      return "closed";
    case EndKind::Timeout:
      return "timeout";
    case EndKind::Refused:
      return "refused";
    case EndKind::NoRoute:
      return "no route";
    case EndKind::Failed:
      return "failed";
  }
  return "?";
}

// Every ClientListener call as a text, in arrival order.
class Recording : public ClientListener {
 public:
  // Returns a copy made under the lock, so a test can compare it while the client's threads are
  // still adding calls.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // WaitFor and Count look through everything recorded so far, so an older call satisfies them too
  // unless it is cleared first.
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Waits until a call starts with the prefix; false when none came within the limit.
  bool WaitFor(std::string_view prefix, std::chrono::milliseconds limit = 5s) {
    // The condition is checked once before any waiting, so a call that came in before WaitFor
    // counts as well. A prefix is not a whole name: "OnDeckAsk" also matches "OnDeckAsksReset(0)";
    // add the bracket to tell them apart.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const std::string& c : calls_)
        if (c.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  int Count(std::string_view prefix) {
    std::lock_guard lock(mu_);
    int n = 0;
    // rfind with position 0 can match only at the very start of the text, so this is a prefix
    // test; its bool adds 1 or 0 to the count.
    for (const std::string& c : calls_)
      n += c.rfind(prefix, 0) == 0;
    return n;
  }

  void OnAnnounce(const std::string& text) override { Add("OnAnnounce(" + text + ")"); }
  void OnBeep(bool on, int64_t t0) override {
    Add(std::string("OnBeep(") + Bool(on) + "," + std::to_string(t0) + ")");
  }
  void OnCalAdj(const MsById& adj) override { Add("OnCalAdj(" + Map(adj) + ")"); }
  void OnCalStart(int64_t t0, int64_t slotMs, const std::string& measurerId,
                  const std::vector<std::string>& slots) override {
    Add("OnCalStart(" + std::to_string(t0) + "," + std::to_string(slotMs) + "," + measurerId + "," +
        Join(slots) + ")");
  }
  void OnClockSync(int64_t offsetMs, int64_t rttMs) override {
    Add("OnClockSync(" + std::to_string(offsetMs) + "," + std::to_string(rttMs) + ")");
  }
  void OnDenied(const std::string& reason) override { Add("OnDenied(" + reason + ")"); }
  void OnDesync(const std::string& text) override { Add("OnDesync(" + text + ")"); }
  void OnDisconnected(const std::string& why, EndKind kind) override {
    Add("OnDisconnected(" + why + "," + KindName(kind) + ")");
  }
  void OnDjChanged(const std::string& djId) override { Add("OnDjChanged(" + djId + ")"); }
  void OnDriftAdj(const MsById& adj) override { Add("OnDriftAdj(" + Map(adj) + ")"); }
  void OnFullscreenAsked(bool on) override {
    Add(std::string("OnFullscreenAsked(") + Bool(on) + ")");
  }
  void OnKaraoke(const wire::KaraokeState& k) override {
    Add(std::string("OnKaraoke(") + Bool(k.On) + "," + k.SingerId + ")");
  }
  void OnKicked() override { Add("OnKicked()"); }
  void OnListenWindow(int64_t t0, int32_t ms, const std::string& ref, bool quiet) override {
    Add("OnListenWindow(" + std::to_string(t0) + "," + std::to_string(ms) + "," + ref + "," +
        Bool(quiet) + ")");
  }
  void OnLiveReport(const std::string& text) override { Add("OnLiveReport(" + text + ")"); }
  void OnLockChanged(bool locked) override {
    Add(std::string("OnLockChanged(") + Bool(locked) + ")");
  }
  // Only the number of lines is recorded, so a test of the words themselves needs a listener of
  // its own.
  void OnLyrics(const std::string& key, const wire::List& lines) override {
    Add("OnLyrics(" + key + "," + std::to_string(lines.size()) + ")");
  }
  void OnMembersChanged(const std::vector<wire::Member>& members) override {
    std::vector<std::string> ids;
    for (const wire::Member& m : members)
      ids.push_back(m.Id);
    Add("OnMembersChanged(" + Join(ids) + ")");
  }
  void OnMergeAsk(const std::string& id, const std::string& name) override {
    Add("OnMergeAsk(" + id + "," + name + ")");
  }
  // The six figures share one pair of brackets in parameter order, for example
  // "OnMergeDim(pc-a,[800,600,0,0,0,170])".
  void OnMergeDim(const std::string& id, int32_t w, int32_t h, int32_t r, int32_t ra, int32_t rs,
                  int32_t um) override {
    Add("OnMergeDim(" + id + "," + Join(std::vector<int32_t>{w, h, r, ra, rs, um}) + ")");
  }
  void OnMergeSet(bool on, const std::vector<std::string>& ids, const std::vector<int32_t>& gx,
                  const std::vector<int32_t>& gy, int32_t seam, const std::string& by, bool fill,
                  int32_t fillPct) override {
    Add(std::string("OnMergeSet(") + Bool(on) + "," + Join(ids) + "," + Join(gx) + "," + Join(gy) +
        "," + std::to_string(seam) + "," + by + "," + Bool(fill) + "," + std::to_string(fillPct) +
        ")");
  }
  void OnProfiles(const std::string& tbl) override { Add("OnProfiles(" + tbl + ")"); }
  // Each item is written as its Qid and VideoId with a colon between, so both the order of the
  // queue and the identity of its entries can be compared.
  void OnQueueChanged(const std::vector<wire::QueueItem>& items) override {
    std::vector<std::string> ids;
    for (const wire::QueueItem& i : items)
      ids.push_back(i.Qid + ":" + i.VideoId);
    Add("OnQueueChanged(" + Join(ids) + ")");
  }
  void OnReact(const wire::ReactCounts& counts, const std::string& by) override {
    Add("OnReact(" + Join(std::vector<int32_t>(counts.begin(), counts.end())) + "," + by + ")");
  }
  void OnSetOwnTune(int64_t nu, bool lk) override {
    Add("OnSetOwnTune(" + std::to_string(nu) + "," + Bool(lk) + ")");
  }
  void OnStageAll(bool on, const std::string& by) override {
    Add(std::string("OnStageAll(") + Bool(on) + "," + by + ")");
  }
  // Empty fields leave their commas standing: a state with Seq 1, source "yt", no ids and not
  // playing reads "OnState(1,yt,,,false)".
  void OnState(const wire::PlaybackState& s) override {
    Add("OnState(" + std::to_string(s.Seq) + "," + s.Source + "," + s.VideoId + "," + s.FileId +
        "," + Bool(s.Playing) + ")");
  }
  // The lowest int64_t is written as "none", so that a test need not spell out that number; other
  // spans, 0 and negative ones included, are written as they are.
  void OnSyncState(int32_t s, int64_t span) override {
    Add("OnSyncState(" + std::to_string(s) + "," +
        (span == std::numeric_limits<int64_t>::min() ? "none" : std::to_string(span)) + ")");
  }
  // The count comes first and each tune follows after a space, as in "OnTunes(1: pc-a=10/0)"; with
  // no tunes the text is "OnTunes(0:)".
  void OnTunes(const TunesById& tunes) override {
    std::ostringstream s;
    s << "OnTunes(" << tunes.size() << ":";
    for (const auto& [id, t] : tunes)
      s << " " << id << "=" << t.first << "/" << t.second;
    s << ")";
    Add(s.str());
  }
  void OnVolume(int32_t pct) override { Add("OnVolume(" + std::to_string(pct) + ")"); }
  void OnWallCal(const std::string& id, double vo, double ho, double sc) override {
    Add("OnWallCal(" + id + "," + Num(vo) + "," + Num(ho) + "," + Num(sc) + ")");
  }
  void OnWallGuides(bool on) override { Add(std::string("OnWallGuides(") + Bool(on) + ")"); }
  void OnWallPrep(const std::vector<std::string>& ids, const std::vector<int32_t>& gx,
                  const std::vector<int32_t>& gy, const std::vector<int32_t>& ro,
                  int64_t t0) override {
    Add("OnWallPrep(" + Join(ids) + "," + Join(gx) + "," + Join(gy) + "," + Join(ro) + "," +
        std::to_string(t0) + ")");
  }
  void OnWallState(int32_t w, const std::string& by) override {
    Add("OnWallState(" + std::to_string(w) + "," + by + ")");
  }
  void OnWallVisuals(bool on, const std::string& by) override {
    Add(std::string("OnWallVisuals(") + Bool(on) + "," + by + ")");
  }
  // Members and queue are given by their counts and the state by its Seq alone. A test that needs
  // their contents has to look at the calls which carry them.
  void OnWelcome(const std::string& hostName, const std::vector<wire::Member>& members,
                 const wire::PlaybackState& state, const std::string& djId,
                 const std::vector<wire::QueueItem>& queue, bool locked) override {
    Add("OnWelcome(" + hostName + "," + std::to_string(members.size()) + "," +
        std::to_string(state.Seq) + "," + djId + "," + std::to_string(queue.size()) + "," +
        Bool(locked) + ")");
  }

 protected:
  // Every recorded call passes through here, from whichever thread the client uses. The text is
  // built before the lock is taken, and waiters are woken on each call, since any new text may be
  // the one they want. A subclass that overrides a listener method must call the base method or
  // Add, or the call is not recorded.
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

 private:
  // Guards calls_, and is the mutex that cv_ waits with.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// The same with every optional companion.
class RecordingAll : public Recording,
                     public ClientAskListener,
                     public ClientDjFxListener,
                     public ClientNetListener,
                     public ClientResetListener,
                     public TuneFinesListener,
                     public TuneProposalsListener,
                     public KarStageListener,
                     public PartyEndedListener,
                     public GameListener {
 public:
  void OnDeckAsk(const std::string& id, const std::string& name, bool on,
                 const std::string& why) override {
    Add("OnDeckAsk(" + id + "," + name + "," + Bool(on) + "," + why + ")");
  }
  // Gives the number of asks, then only the first and last pair: two asks read
  // "OnDeckAsksReset(2:a/Al..b/Bo)", and a single ask shows its pair twice. An empty list gives
  // "OnDeckAsksReset(0)", because front and back must not be called on it.
  void OnDeckAsksReset(const AskPairs& asks) override {
    std::string s = "OnDeckAsksReset(" + std::to_string(asks.size());
    if (!asks.empty())
      s += ":" + asks.front().first + "/" + asks.front().second + ".." + asks.back().first + "/" +
           asks.back().second;
    Add(s + ")");
  }
  // "OnDjFx(name,at)"; "OnDjFxAll(seq:name,name…)".
  void OnDjFx(const wire::DjFx& fx) override {
    Add("OnDjFx(" + fx.Fx + "," + std::to_string(fx.At) + ")");
  }
  void OnDjFxAll(int64_t seq, const std::map<std::string, wire::DjFxVal>& fx) override {
    std::string names;
    // A std::map is walked in key order, so the names come out sorted whatever order they arrived
    // in. The values are left out.
    for (const auto& [name, val] : fx)
      names += (names.empty() ? "" : ",") + name;
    Add("OnDjFxAll(" + std::to_string(seq) + ":" + names + ")");
  }
  void OnIdent(const std::string& by) override { Add("OnIdent(" + by + ")"); }
  void OnNetEvent(int32_t ev, const std::string& id, const std::string& name,
                  const std::string& by) override {
    Add("OnNetEvent(" + std::to_string(ev) + "," + id + "," + name + "," + by + ")");
  }
  // The whole object is written out as JSON, so the wanted text has to hold all its fields.
  void OnNets(const wire::Object& line) override { Add("OnNets(" + wire::Encode(line) + ")"); }
  void OnRenamed(const std::string& name, const std::string& by) override {
    Add("OnRenamed(" + name + "," + by + ")");
  }
  void OnRest(bool on, bool automatic, const std::string& by) override {
    Add(std::string("OnRest(") + Bool(on) + "," + Bool(automatic) + "," + by + ")");
  }
  void OnSwitchResetIgnored(int64_t seq) override {
    Add("OnSwitchResetIgnored(" + std::to_string(seq) + ")");
  }
  void OnTuneFines(const MsById& fines) override { Add("OnTuneFines(" + Map(fines) + ")"); }
  void OnTuneProposals(const MsById& p) override { Add("OnTuneProposals(" + Map(p) + ")"); }
  void OnKarStage(const wire::KarStage& s) override {
    Add("OnKarStage(" + std::to_string(s.Kind) + "," + std::to_string(s.Seq) + "," + s.SingerId +
        ")");
  }
  void OnPartyEnded(const std::string& byId, const std::string& byName) override {
    Add("OnPartyEnded(" + byId + "," + byName + ")");
  }
  void OnGame(const std::string& from, const wire::Object& g) override {
    Add("OnGame(" + from + "," + wire::Encode(g) + ")");
  }
};

// The host's end of a member's line: the test writes host lines and reads the member's.
class HostEnd {
 public:
  // Takes over the descriptor and closes it at the end, so the caller must not close it. A
  // negative one, from a failed accept, is kept but not closed; poll ignores it, so reads then run
  // to their limit and give nullopt.
  explicit HostEnd(int fd) : fd_(fd) {}
  ~HostEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had gone to
  // another socket.
  HostEnd(const HostEnd&) = delete;
  HostEnd& operator=(const HostEnd&) = delete;

  // The newline is what ends a message, and it is added here, so the given text must not contain
  // one. Line and newline go out in one PeerWrite.
  void Write(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    testing::PeerWrite(fd_, text);
  }
  void Write(const wire::Object& o) { Write(wire::Encode(o)); }
  // No more host lines: the member reads to the end and then sees its line close.
  void EndWrites() { ::shutdown(fd_, SHUT_WR); }

  // The member's next line, or nullopt when none came in time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = 5s) {
    // The deadline is fixed once, so a line that arrives in pieces does not get a fresh limit with
    // each piece.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is searched before the socket is touched. If one recv brought "a\nb\n", this
      // call returns "a" and the next returns "b" without polling. It also means a line already
      // received is returned even when the limit is 0.
      if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // Both a timeout (0) and an interrupted poll (-1) go round again; the deadline check above
      // then decides whether to give up.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      // 0 means the member closed its side and a negative value is an error. Either way an
      // unfinished line stays in buf_ and is not returned. The caller gets the same nullopt as for
      // a timeout and cannot tell the two apart.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The member's next line of the given type, skipping others (pings, for one).
  std::optional<wire::Object> ReadType(std::string_view type,
                                       std::chrono::milliseconds limit = 5s) {
    // One deadline covers all the lines read below, and each ReadLine gets only what is left of
    // it. Otherwise a member that keeps sending pings could hold this loop for ever.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::optional<std::string> line =
          ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
              end - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      base::Result<wire::Object> o = wire::Decode(*line);
      // A line that does not decode is passed over just like one of another type. Skipped lines
      // are gone for later reads.
      if (o.ok() && wire::OptString(&*o, "type", "") == type) return *o;
    }
    return std::nullopt;
  }

 private:
  int fd_;
  // Bytes received after the last line handed out. They stay between calls, so ReadLine and
  // ReadType can be mixed without losing anything.
  std::string buf_;
};

// The options of the member Ana, who dials the host at hostIp and port and reports to the
// listener.
inline ClientOptions Options(ClientListener* listener, std::string hostIp = "127.0.0.1",
                             int32_t port = 42901) {
  // The listener is a plain pointer that the options do not own, so it must outlive the client:
  // tests declare it before the client or Line. myIp is not a loopback address, so a hello that
  // falls back to it can be told from one that gives the line's own address.
  ClientOptions o;
  o.myId = "pc-0123456789abcdef";
  o.myName = "Ana";
  o.myIp = "192.168.1.20";
  o.hostIp = std::move(hostIp);
  o.port = port;
  o.listener = listener;
  return o;
}

// A client on one end of a loopback pair, with the test holding the host's end.
struct Line {
  std::shared_ptr<Client> client;
  std::unique_ptr<HostEnd> host;

  // The destructor would suppress the implicit move and the move constructor the implicit default
  // one, so both are spelled out. A moved-from Line has a null client. The destructor body closes
  // the client while host is still held, so the end of the line comes from the client's side.
  Line() = default;
  Line(Line&&) = default;
  ~Line() { CloseAndForget(client); }
};

// setUp runs before ConnectOn because the hello goes out as soon as the client has its line; a
// version or flag set later would be missing from it. The two descriptors part ways here:
// pair.peer goes to the HostEnd, pair.line to the client.
inline Line Connected(ClientOptions o, const std::function<void(Client&)>& setUp = nullptr) {
  testing::SocketPair pair = testing::TcpPair();
  Line line;
  line.client = Client::NewClient(std::move(o));
  if (setUp) setUp(*line.client);
  line.host = std::make_unique<HostEnd>(pair.peer);
  line.client->ConnectOn(pair.line);
  return line;
}

}  // namespace palimbrosa::party::clienttest
