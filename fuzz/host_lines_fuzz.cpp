// What a device on the LAN sends the party port, as the host reads it: any bytes through the
// party line's own framing (its reader over a connected socket, as the host's lines read), every
// line it cuts through the host's reading of each type, from the hello on (the hello's fields,
// the sing request, the song-end and unplayable reports, the deck holder's karaoke command and
// every other member line, the deck holder's once a "req_dj" took the open deck), one fresh host
// an input, whose line is among its lines as its door leaves it and ends through the host's own
// close handling. The framing gives the lines a plain splitter of the bytes gives, in their
// order, up to where the host closed the line itself (a refused hello, a member sent away).
#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/party/host_quiet_listener.h"
#include "fuzzing.h"
#include "mono/mono.h"
#include "party/host.h"
#include "party/line.h"
#include "wire/codec.h"

namespace palimbrosa::party {

// The door's last step, without its socket checks: the line goes among the host's lines, where
// the deck, the member list and every broadcast find it.
struct HostProbe {
  static void Admit(Host& host, std::shared_ptr<LineConn> line) {
    std::unique_lock lock(host.connsMu);
    host.conns.push_back(std::move(line));
  }
};

}  // namespace palimbrosa::party

using namespace palimbrosa;

namespace {

// The bytes cut into lines the simplest way there is: the reference for the line's reader.
std::vector<std::string> split(std::string_view bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : bytes) {
    if (c == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The deck holder's karaoke command, as its line hands it to the host: the line without its type.
void karaokeCommand(party::Host& host, const std::string& text) {
  base::Result<wire::Object> line = wire::Decode(text);
  if (!line.ok() || wire::OptString(&*line, "type", "") != "cmd_karaoke") return;
  line->erase("type");
  (void)host.KaraokeCommandWhy(&*line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static_assert(party::kMaxLineBytes > 8192, "the fuzzed inputs never reach the line's cap");
  const std::string_view bytes = fuzz::AsText(data, size);
  static mono::Manual clock(mono::kOffsetMs);
  static party::hosttest::QuietListener quiet;
  const std::vector<std::string> lines = fuzz::Bounded(size, [&] {
    party::HostOptions o;
    o.clock = &clock;
    o.timersByHand = true;
    o.listenIp = "127.0.0.1";
    std::shared_ptr<party::Host> host =
        party::NewHost("pc-00000000000000aa", "Host PC", "192.168.1.10", "Linux PC", &quiet, o);
    std::mutex mu;
    std::vector<std::string> read;
    // The host can close the line from inside its handling of a line, so the close can be seen
    // while the reader is still in that handling: the host is let go only once no handling runs.
    std::mutex handling;
    bool hostGone = false;
    std::promise<void> closed;
    int ends[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    auto line = party::LineConn::NewLineConn(
        ends[0], std::chrono::milliseconds(0),
        [&](party::LineConn& l, const std::string& text) {
          {
            std::lock_guard lock(mu);
            read.push_back(text);
          }
          std::lock_guard hold(handling);
          if (hostGone) return;
          host->onLine(l, text);
          karaokeCommand(*host, text);
          clock.Advance(7);
        },
        [&](party::LineConn& l) {
          host->onClosed(l);
          closed.set_value();
        },
        party::LineOptions{.clock = &clock});
    party::HostProbe::Admit(*host, line);
    line->Start();
    FUZZ_CHECK(send(ends[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()));
    shutdown(ends[1], SHUT_WR);
    // The host's answers, until the line has read the end of the bytes and closed.
    char answers[65536];
    while (recv(ends[1], answers, sizeof answers, 0) > 0) {
    }
    close(ends[1]);
    // The line closes itself at the end of the bytes; its close handling runs on its reader.
    closed.get_future().wait();
    {
      std::lock_guard hold(handling);
      hostGone = true;
    }
    host->Stop();
    host.reset();
    // The line's reader and writer let go of it as they end, and what they hold goes with them:
    // an input ends only once they have, or the leak check would count their buffers.
    const std::weak_ptr<party::LineConn> ending = line;
    line.reset();
    while (!ending.expired()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::lock_guard lock(mu);
    return read;
  });
  const std::vector<std::string> whole = split(bytes);
  FUZZ_CHECK(lines.size() <= whole.size() && std::equal(lines.begin(), lines.end(), whole.begin()));
  return 0;
}
