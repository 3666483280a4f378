#include "party/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

const mono::Real kMonotonic;

std::string guardedHostName(std::string_view name) {
  return wire::nameOr(wire::Name(name, 24), "Phone");
}

}  // namespace

std::shared_ptr<Host> NewHost(std::string hostId, std::string_view hostName, std::string hostIp,
                              std::string hostDevice, HostListener* listener, HostOptions options) {
  return std::make_shared<Host>(Host::Key{}, std::move(hostId), hostName, std::move(hostIp),
                                std::move(hostDevice), listener, std::move(options));
}

Host::Host(Key, std::string hostId_, std::string_view hostName_, std::string hostIp_,
           std::string hostDevice_, HostListener* listener_, HostOptions options_)
    : hostId(std::move(hostId_)),
      hostName(guardedHostName(hostName_)),
      hostDevice(std::move(hostDevice_)),
      hostIp(std::move(hostIp_)),
      listener(listener_),
      clock(options_.clock ? options_.clock : &kMonotonic),
      options(std::move(options_)),
      timers(*clock, !options.timersByHand),
      djId(hostId) {
  state = wire::EmptyState();
  karaoke.Wire = 2;
  karaoke.SpeechReqs = true;
}

Host::~Host() {
  Stop();
}

void Host::Seed(std::optional<wire::PlaybackState> seeded,
                std::optional<std::vector<wire::QueueItem>> items, const std::string& holder,
                bool locked) {
  if (seeded) {
    std::lock_guard lock(stateMu);
    state = *seeded;
    seq.store(seeded->Seq);
    if (seeded->Playing) netSongVideo.Store(seeded->VideoId);
  }
  if (items) {
    std::lock_guard lock(queueMu);
    queue = std::move(*items);
  }
  if (!holder.empty()) djId.Store(holder);
  masterLocked.store(locked);
  handLocked.store(locked && !holder.empty() && holder != hostId);
}

void Host::SeedDjLine(const std::string& id, const std::string& ip, int64_t waitMs) {
  if (id.empty() || id == hostId || waitMs <= 0) return;
  auto wait = std::make_shared<deckWait>();
  wait->id = id;
  wait->ip = ip;
  wait->until = now() + waitMs;
  std::lock_guard lock(deckMu);
  if (deckWaitNow && deckWaitNow->timer) deckWaitNow->timer->Stop();
  deckWaitNow = wait;
  // Weak on both sides: a stopped timer stays queued until its time and must not keep the host
  // or the wait alive.
  std::weak_ptr<deckWait> mine = wait;
  wait->timer = timers.After(waitMs, [self = weak_from_this(), mine] {
    enter(self, [&](Host& host) {
      if (std::shared_ptr<deckWait> w = mine.lock()) host.deckGone(w);
    });
  });
}

std::shared_ptr<deckWait> Host::endDeckWaitLocked() {
  std::shared_ptr<deckWait> ended = std::move(deckWaitNow);
  deckWaitNow = nullptr;
  if (ended && ended->timer) ended->timer->Stop();
  return ended;
}

std::shared_ptr<deckWait> Host::takeDeckWait(const std::shared_ptr<deckWait>& wait) {
  std::lock_guard lock(deckMu);
  if (wait && wait != deckWaitNow) return nullptr;
  return endDeckWaitLocked();
}

void Host::deckBack(LineConn& line, const std::string& id, const std::string& name) {
  enum class Outcome { kNone, kKept, kHome } outcome = Outcome::kNone;
  {
    std::lock_guard lock(deckMu);
    if (!deckWaitNow || deckWaitNow->id != id) return;
    const std::shared_ptr<deckWait> wait = endDeckWaitLocked();
    if (djId.Load() != id || djConn.Load() != nullptr) return;
    const std::string& peer = line.PeerIp();
    // A line closing meanwhile is not kept: its close handling may have looked for it already.
    if (!peer.empty() && peer == wait->ip && now() < wait->until && !line.IsClosed()) {
      djConn.Store(line.shared_from_this());
      outcome = Outcome::kKept;
    } else {
      storeDjLocked(hostId);
      outcome = Outcome::kHome;
    }
  }
  if (outcome == Outcome::kKept) {
    listener->OnSongStartLine("🎛 " + name +
                              " is back after the take-over — the deck is still theirs");
  } else {
    listener->OnSongStartLine("🎛 " + name +
                              " came back from another address — the deck stays with this host; "
                              "they can ask for it");
    announceDj(hostId);
  }
}

void Host::deckGone(const std::shared_ptr<deckWait>& wait) {
  {
    std::lock_guard lock(deckMu);
    if (wait != deckWaitNow || !running.load() || partyOver.load()) return;
    endDeckWaitLocked();
    if (djId.Load() != wait->id || djConn.Load() != nullptr) return;
    storeDjLocked(hostId);
  }
  listener->OnSongStartLine(
      "🎛 the master did not come back within a minute of the take-over — the deck is this "
      "host's; they can ask for it");
  announceDj(hostId);
}

int Host::Start(int port) {
  if (running.load() || stopped.load()) return -1;
  auto fail = [&](const std::string& what, int err) {
    const std::string why = what + " " + options.listenIp + ":" + std::to_string(port) + ": " +
                            std::system_category().message(err);
    listener->OnHostError("Could not open port " + std::to_string(port) + ": " + why,
                          "HOST_PORT_FAILED", {{"n", port}, {"why", why}});
    return -1;
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 || inet_pton(AF_INET, options.listenIp.c_str(), &addr.sin_addr) != 1)
    return fail("listen", EINVAL);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  // A party started again soon after the last one must get the port back, not wait out the old
  // connections' closing.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  {
    std::lock_guard lock(lnMu);
    ln = fd;
    running.store(true);
    acceptTask = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
  }
  netStart();
  return ntohs(addr.sin_port);
}

void Host::closeListener() {
  std::lock_guard lock(lnMu);
  if (ln < 0) return;
  // Shutting a listening socket down wakes the accept call waiting on it.
  ::shutdown(ln, SHUT_RDWR);
  acceptTask.request_stop();
  if (acceptTask.joinable()) acceptTask.join();
  ::close(ln);
  ln = -1;
}

void Host::Stop() {
  if (stopped.exchange(true)) return;
  running.store(false);
  {
    std::lock_guard lock(deckMu);
    endDeckWaitLocked();
  }
  stopBeepTimer();
  stopReacts();
  netStop();
  liveStop();
  stageStop();
  djSetStop();
  clearDeckAsks();
  closeListener();
  for (const std::shared_ptr<LineConn>& line : snapshotConns())
    line->Close();
  {
    std::unique_lock lock(connsMu);
    conns.clear();
  }
  quiet.store(true);
  waitCallsOut();
}

namespace {
// The hosts whose calls through enter this thread is inside, innermost last.
thread_local std::vector<const Host*> callsHere;
}  // namespace

bool Host::enterCall() {
  // Counted before the check, so that Stop, which sets quiet before it counts, never misses a
  // call that got in.
  inCalls.fetch_add(1);
  if (quiet.load()) {
    leaveCall();
    return false;
  }
  callsHere.push_back(this);
  return true;
}

void Host::leaveCall() {
  if (!callsHere.empty() && callsHere.back() == this) callsHere.pop_back();
  inCalls.fetch_sub(1);
  inCalls.notify_all();
}

void Host::waitCallsOut() {
  // A Stop from inside one of the host's own calls waits for the others only.
  const int own = static_cast<int>(std::count(callsHere.begin(), callsHere.end(), this));
  for (int n = inCalls.load(); n > own; n = inCalls.load())
    inCalls.wait(n);
}

wire::PlaybackState Host::State() const {
  std::lock_guard lock(stateMu);
  return state;
}

std::vector<wire::QueueItem> Host::Queue() const {
  std::lock_guard lock(queueMu);
  return queue;
}

void Host::HostRename(std::string_view name) {
  std::string guarded = wire::Name(name, 24);
  if (guarded.empty()) return;
  hostName.Store(std::move(guarded));
  broadcastMembers();
}

void Host::SetHostAppVersion(std::string_view version) {
  // Anything else is no version this PC can show: the old one is no truer.
  hostAppVer.Store(wire::AppVersion(version));
}

void Host::hostNote(const std::string& text) {
  if (auto* notes = companion<HostNoteListener>()) {
    notes->OnHostNote(text);
  } else {
    listener->OnSongStartLine(text);
  }
}

std::string Host::VoicePeerOf(const std::string& id) const {
  for (const std::shared_ptr<LineConn>& line : snapshotConns())
    if (std::shared_ptr<remote> m = line->Tag<remote>(); m && m->id == id) return m->peer;
  return "";
}

std::vector<std::string> Host::VoiceIdsAt(const std::string& ip) const {
  std::vector<std::string> ids;
  for (const std::shared_ptr<LineConn>& line : snapshotConns())
    if (std::shared_ptr<remote> m = line->Tag<remote>(); m && m->peer == ip) ids.push_back(m->id);
  return ids;
}

}  // namespace palimbrosa::party
