// Making the host, seeding it with a party carried over, opening the party port and stopping:
// the end of every line and task, and the wait for the calls the host's own tasks make into it.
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
  const std::vector<std::shared_ptr<LineConn>> lines = snapshotConns();
  for (const std::shared_ptr<LineConn>& line : lines)
    line->Close();
  {
    std::unique_lock lock(connsMu);
    conns.clear();
  }
  quiet.store(true);
  waitCallsOut();
  // A line's reader stamps each line it reads with the host's clock, which may go with the host:
  // no thread of a line may outlive Stop. Once every call is out, none of them waits on the host.
  for (const std::shared_ptr<LineConn>& line : lines)
    line->WaitEnded();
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

}  // namespace palimbrosa::party
