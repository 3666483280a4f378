// This PC's file server: answers "GET " + id + line feed with the size on a line and the file's
// bytes, for the files registered in its table, to peers on the party's private networks only.
//
// Threads: Start, Stop, Register and the readers may be called from any thread. The server runs
// one accept thread per listening socket and one thread per connection; none of them holds the
// lock across network or file I/O.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace palimbrosa::filesrv {

// Opens the listening socket: a bound, listening TCP socket, or the failure.
using ListenFn = std::function<base::Result<int>()>;

// The program's listener: TCP over IPv4 on every interface, on a port the system picks.
base::Result<int> ListenAnyIpv4();

// Where the bytes of a request line that came so far leave it: more may come, the line is whole
// (its line feed came), or it ran past 512 bytes.
enum class LineTake { kMore, kWhole, kTooLong };
// Takes the bytes that came into line, up to the line feed, with carriage returns dropped.
LineTake TakeLineBytes(std::string& line, std::string_view bytes);
// The file id a request line asks for: "GET " and an id that passes OkId, blanks around the id
// trimmed; empty for any other line.
std::string_view RequestedId(std::string_view line);

class Server {
 public:
  explicit Server(ListenFn listen = ListenAnyIpv4);
  // Stops, cuts the connections still being served (a peer that reads slowly could otherwise
  // hold this for hours), then waits for every thread of the server to end (they use it).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The listening port: the present one, or a new listener's.
  base::Result<int> Start();
  // Stops listening and waits at most 2 s for the threads to end; transfers are not cut.
  void Stop();

  // False, changing nothing, for an id that fails OkId or an empty path.
  bool Register(std::string_view id, std::string path);
  void Unregister(std::string_view id);
  void UnregisterAll();
  bool Has(std::string_view id) const;

  int Port() const;  // 0 when not listening
  int64_t Served() const { return served_.load(); }
  int64_t Refused() const { return refused_.load(); }

 private:
  // Closes the listener and marks the server stopped; waits for nothing.
  void stopListening();
  void acceptLoop(int fd);
  void waitForSlot(int fd);
  void serve(int fd);
  std::string pathOf(std::string_view id) const;
  // A running thread of the server begins and ends (the accept thread and each connection's).
  void taskBegan();
  void taskEnded();

  ListenFn listen_;
  mutable std::mutex mu_;  // guards ln_, port_, files_, stopped_
  int ln_ = -1;
  int port_ = 0;
  std::map<std::string, std::string, std::less<>> files_;
  bool stopped_ = false;

  std::atomic<int32_t> live_{0};
  std::atomic<int32_t> waiting_{0};
  std::atomic<int64_t> served_{0};
  std::atomic<int64_t> refused_{0};

  std::mutex tasksMu_;  // guards tasks_, conns_ and going_
  std::condition_variable tasksDone_;
  int tasks_ = 0;
  std::set<int> conns_;  // the connections being served, until just before each is closed
  bool going_ = false;   // the server is being destroyed: a connection served from now is cut
};

}  // namespace palimbrosa::filesrv
