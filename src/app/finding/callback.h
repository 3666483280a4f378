// Call-back joins, the member's side: when its dials to the host keep timing out while the host
// is plainly there, this PC opens a TCP port of its own and asks the host, on the discovery
// port, to dial it there; the connection the host opens becomes this PC's party line.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "app/core/seams.h"

namespace palimbrosa::app {

// The listener the host is to call. Closing it does not wake an accept blocked on the socket
// on Linux, so its accept task polls the socket together with a stop event that Close signals.
// The socket itself goes with the last owner, so no task ever polls a number reused meanwhile.
class callBackPort {
 public:
  // Takes the listener; false from ok() when the stop event could not be made.
  explicit callBackPort(TcpListener listener);
  ~callBackPort();
  callBackPort(const callBackPort&) = delete;
  callBackPort& operator=(const callBackPort&) = delete;

  bool ok() const { return ev_ >= 0; }
  int port() const { return ln_.port(); }
  // Stops listening at once and wakes the accept task; any thread, any number of times.
  void Close();
  bool closed() const { return closed_.load(); }
  // The next connection and its peer's IPv4 address; fd -1 once closed (or failing).
  struct call {
    int fd = -1;
    std::string peer;
  };
  call Accept();

 private:
  TcpListener ln_;
  int ev_ = -1;
  std::atomic<bool> closed_{false};
};

// The listener's timer: it waits on the App's clock and is stopped by a flag.
struct callBackTimer {
  std::atomic<bool> stopped{false};
};

// A connection the host opened to this PC's call-back port, for the join of gen. The fd is
// owned by whoever holds the value and is handed on with it.
struct callBackLine {
  int fd = -1;
  int64_t gen = 0;
};

// The call number after last: 1, 2, ..., 1000, then 1 again.
inline int nextCallNumber(int last) { return last % 1000 + 1; }

// The host's log of call-back requests it did not dial: when each asker was last noted.
struct callBackNotes {
  std::map<std::string, int64_t> at;
};

}  // namespace palimbrosa::app
