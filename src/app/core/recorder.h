// The flight recorder: the program's one log. Every line is stamped with the time since the
// recorder was made, kept in a ring in memory for the page's log view, appended to the day's file
// in the logs folder and handed to a sink (the page's log feed).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mono/mono.h"

namespace palimbrosa::app {

class Recorder {
 public:
  using Sink = std::function<void(const std::string& line)>;

  // A recorder on dir keeping the newest max lines. An empty dir keeps lines in memory only. It
  // never fails: without a file the lines still reach memory and the sink. The clock counts the
  // time since start; nullptr is the real monotonic clock.
  static std::shared_ptr<Recorder> NewRecorder(const std::string& dir, int max,
                                               const mono::Clock* clock = nullptr);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Any thread, any time (also after Close). Never touches the disk beyond the 4096-byte buffer.
  void Note(std::string_view channel, std::string_view text);
  // The newest min(n, count) lines, oldest first.
  std::vector<std::string> Tail(int n) const;
  void Flush();
  // Flushes and closes the file; later lines stay in memory and reach the sink.
  void Close();
  void SetSink(Sink fn);
  const std::string& Dir() const { return dir_; }

 private:
  Recorder(std::string dir, int max, const mono::Clock* clock);
  void open();
  void flusher(std::stop_token stop);
  std::string stamp(std::string_view channel, std::string_view text) const;

  const std::string dir_;
  const mono::Clock* const clock_;
  const int64_t t0_;

  mutable std::mutex mu_;
  std::condition_variable_any tick_;
  std::vector<std::string> ring_;  // max_ slots; the oldest line at head_ once full
  size_t head_ = 0;
  size_t count_ = 0;
  const size_t max_;
  std::FILE* file_ = nullptr;  // buffered by stdio with a 4096-byte buffer
  Sink sink_;
  std::jthread flusher_;
};

// Removes palimbrosa-*.log files in dir last modified more than days calendar days ago.
void prune(const std::string& dir, int days);

namespace detail {
// "%02d:%02d.%d": minutes (unbounded), seconds and tenths of ms.
std::string sinceStart(int64_t ms);
// Unicode white space removed at both ends; UTF-8 in, UTF-8 out.
std::string_view trimSpace(std::string_view s);
// The local time as "2026-12-13T19:22:47+01:00" ("Z" for a zero offset).
std::string rfc3339(std::time_t t);
}  // namespace detail

}  // namespace palimbrosa::app
