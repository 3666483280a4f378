// The DevTools connection to the browser: one pipe each way, every message a JSON text ended by
// a zero byte. Writing happens on a thread of its own so that no caller ever waits for the
// browser; reading is done by the UI thread, which owns every event.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wire/value.h"

namespace palimbrosa::win {

// One message from the browser: a reply (id > 0) or an event (method set).
struct Message {
  int64_t id = 0;
  std::string method;
  std::string sessionId;
  wire::Object params;  // an event's params, or a reply's result
  bool failed = false;  // a reply that carries an error
  std::string error;    // its message
};

class Pipe {
 public:
  // Takes ownership of both descriptors.
  Pipe(int toBrowser, int fromBrowser);
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Queues one command and returns its id. Any thread; never blocks. A command sent after the
  // browser went away is dropped.
  int64_t Send(std::string_view method, wire::Object params, std::string_view sessionId = {});

  // The descriptor to poll for incoming messages.
  int readFd() const { return fromBrowser_; }

  // Reads what has arrived without waiting and appends every complete message. False once the
  // browser closed its end (or the pipe failed); messages read before that are still appended.
  bool Read(std::vector<Message>& out);

  // Stops the writer after what is queued has been written (or the browser went away).
  void Close();

 private:
  void writeLoop();

  int toBrowser_;
  int fromBrowser_;
  std::string inbox_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> outbox_;
  int64_t nextId_ = 0;
  bool closing_ = false;
  bool broken_ = false;
  std::thread writer_;
};

// Parses one message text; false when it is not a usable DevTools message.
bool ParseMessage(std::string_view text, Message& out);

}  // namespace palimbrosa::win
