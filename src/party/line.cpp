#include "party/line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "base/threads.h"
#include "jrt/text.h"
#include "party/line_waker.h"

namespace palimbrosa::party {
namespace detail {

// A line waiting for the writer: its own bytes (a line feed ends them) or a shared text.
struct Outgoing {
  std::string bytes;
  SharedText shared;
};

// The lines waiting for one line's writer, in a ring of fixed room made with the line, so that
// queueing a line allocates nothing, however many lines a relay reaches.
class Outbox {
 public:
  explicit Outbox(size_t room) : slots_(room) {}

  // False, dropping the item, when the ring is full or closed.
  bool TryPush(Outgoing item) {
    bool wakeDue = false;
    if (!push(std::move(item), wakeDue)) return false;
    cv_.notify_one();
    return true;
  }

  // TryPush that leaves the writer asleep: wakeDue says that it sleeps and waits for Wake. Only
  // the first of several such pushes to a sleeping writer says so.
  bool TryPushLater(Outgoing item, bool& wakeDue) { return push(std::move(item), wakeDue); }

  void Wake() { cv_.notify_one(); }

  // Waits for the next item; nullopt once closed and empty, or on a stop request.
  std::optional<Outgoing> Pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] {
      sleeping_ = !closed_ && count_ == 0;
      return !sleeping_;
    });
    sleeping_ = false;
    return take();
  }

  std::optional<Outgoing> TryPop() {
    std::lock_guard lock(mu_);
    return take();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return count_;
  }

  // No more pushes; what waits may still be taken.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  bool push(Outgoing item, bool& wakeDue) {
    std::lock_guard lock(mu_);
    if (closed_ || count_ == slots_.size()) return false;
    slots_[(head_ + count_) % slots_.size()] = std::move(item);
    ++count_;
    wakeDue = std::exchange(sleeping_, false);
    return true;
  }

  // Under mu_.
  std::optional<Outgoing> take() {
    if (count_ == 0) return std::nullopt;
    Outgoing item = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return item;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Outgoing> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  // The writer waits in Pop and no push has promised it a wake yet.
  bool sleeping_ = false;
};

}  // namespace detail

namespace {

using detail::Outgoing;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr size_t kReadBufferBytes = 16384;
constexpr size_t kWriteBufferBytes = 4096;

std::string errnoText(int err) {
  return std::system_category().message(err);
}

bool isTcp(int fd) {
  int protocol = 0;
  socklen_t len = sizeof protocol;
  return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == IPPROTO_TCP;
}

// Small lines (pings, state changes) must leave at once, and a peer that vanished without a word
// must be noticed even when we have nothing to say.
void tuneTcp(int fd) {
  const int on = 1;
  const int period = static_cast<int>(kKeepAlivePeriod.count());
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}


// Milliseconds left until the deadline for poll, rounded up so that poll never returns a moment
// early and spins; 0 when it has passed.
int msLeft(SteadyTime deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

std::atomic<int64_t> linesTooLong{0};

enum class ReadEnd { kLine, kEnd, kTooLong, kTimeout, kBroken };

// Reads lines from the socket through a buffer of its own. Only the reader thread uses it.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // One line into `line`, without its line feed and without any carriage return. Fails with
  // kTooLong as soon as the line would hold more than cap bytes. At the end of the stream the
  // bytes collected so far are a last line; the next call then answers kEnd.
  ReadEnd ReadLineCapped(std::string& line, size_t cap, std::optional<SteadyTime> deadline,
                         std::string& error) {
    line.clear();
    for (;;) {
      if (pos_ == len_) {
        ReadEnd filled = fill(deadline, error);
        if (filled == ReadEnd::kEnd) return line.empty() ? ReadEnd::kEnd : ReadEnd::kLine;
        if (filled != ReadEnd::kLine) return filled;
      }
      const char* start = buf_.data() + pos_;
      const size_t avail = len_ - pos_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
      const size_t take = nl ? static_cast<size_t>(nl - start) : avail;
      if (!appendWithoutCr(line, start, take, cap)) return ReadEnd::kTooLong;
      pos_ += take;
      if (nl) {
        ++pos_;
        return ReadEnd::kLine;
      }
    }
  }

 private:
  static bool appendWithoutCr(std::string& line, const char* p, size_t n, size_t cap) {
    while (n > 0) {
      const auto* cr = static_cast<const char*>(std::memchr(p, '\r', n));
      const size_t run = cr ? static_cast<size_t>(cr - p) : n;
      if (line.size() + run > cap) return false;
      line.append(p, run);
      if (!cr) break;
      p += run + 1;
      n -= run + 1;
    }
    return true;
  }

  ReadEnd fill(std::optional<SteadyTime> deadline, std::string& error) {
    for (;;) {
      int waitMs = -1;
      if (deadline) {
        waitMs = msLeft(*deadline);
        if (waitMs == 0) return ReadEnd::kTimeout;
      }
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, waitMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        error = "poll: " + errnoText(errno);
        return ReadEnd::kBroken;
      }
      if (ready == 0) continue;  // the deadline check above decides
      const ssize_t got = recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (got > 0) {
        pos_ = 0;
        len_ = static_cast<size_t>(got);
        return ReadEnd::kLine;
      }
      if (got == 0) return ReadEnd::kEnd;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      // Keep-alive giving up is a time-out too: the peer has been silent far too long.
      if (errno == ETIMEDOUT) return ReadEnd::kTimeout;
      error = "read: " + errnoText(errno);
      return ReadEnd::kBroken;
    }
  }

  const int fd_;
  std::array<char, kReadBufferBytes> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

std::string readWhy(ReadEnd end, const std::string& error) {
  switch (end) {
    case ReadEnd::kLine:
    case ReadEnd::kEnd:
      return kWhyFarSideClosed;
    case ReadEnd::kTooLong:
      return kWhyTooLong;
    case ReadEnd::kTimeout:
      return kWhySilent;
    case ReadEnd::kBroken:
      break;
  }
  return "it broke (" + error + ")";
}

// Gathers lines into one buffer so that a burst reaches the socket in a few large writes. Only
// the writer thread uses it. Every call fails once the deadline has passed with bytes unsent.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) { buf_.reserve(kWriteBufferBytes * 2); }

  // A line with its line feed, the rest of one that Send began, or a shared text and its feed.
  bool Write(const Outgoing& item, SteadyTime deadline) {
    if (item.shared) {
      buf_.append(item.shared->text());
      buf_.push_back('\n');
    } else {
      buf_.append(item.bytes);
    }
    return buf_.size() < kWriteBufferBytes || Flush(deadline);
  }

  bool Flush(SteadyTime deadline) {
    size_t off = 0;
    while (off < buf_.size()) {
      const ssize_t n =
          send(fd_, buf_.data() + off, buf_.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      const int waitMs = msLeft(deadline);
      if (waitMs == 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, waitMs) < 0 && errno != EINTR) return false;
    }
    buf_.clear();
    return true;
  }

 private:
  const int fd_;
  std::string buf_;
};

}  // namespace

SharedLine::SharedLine(std::string text) : text_(std::move(text)), units_(jrt::Len(text_)) {}

SharedText ShareLine(std::string text) {
  return std::make_shared<const SharedLine>(std::move(text));
}

std::shared_ptr<LineConn> LineConn::NewLineConn(int fd, std::chrono::milliseconds readTimeout,
                                                OnLine onLine, OnClosed onClosed,
                                                LineOptions options) {
  return std::make_shared<LineConn>(Key{}, fd, readTimeout, std::move(onLine), std::move(onClosed),
                                    options);
}

LineConn::LineConn(Key, int fd, std::chrono::milliseconds readTimeout, OnLine onLine,
                   OnClosed onClosed, LineOptions options)
    : fd_(fd),
      onLine_(std::move(onLine)),
      onClosed_(std::move(onClosed)),
      outQ_(std::make_unique<detail::Outbox>(kQueueLines)),
      timeout_(readTimeout),
      writeTimeout_(options.writeTimeout),
      clock_(options.clock) {
  if (isTcp(fd_)) {
    tuneTcp(fd_);
    // Read once: after the close the descriptor may not be asked any more.
    peerIp_ = PeerIpOf(fd_);
  }
}

LineConn::~LineConn() {
  // The threads hold the line until they end, so this runs on one of them or after both; a
  // thread cannot join itself.
  base::JoinUnlessSelf(reader_);
  base::JoinUnlessSelf(writer_);
  // Released only now: a Close racing with the threads' end could otherwise shut down a
  // descriptor number that the system has already handed to another socket.
  if (fd_ >= 0) ::close(fd_);
  delete why_.load();
}

int64_t LinesTooLong() {
  return linesTooLong.load(std::memory_order_relaxed);
}

int64_t LineConn::now() const {
  return clock_ ? clock_->NowMs() : mono::NowMs();
}

void LineConn::Start() {
  if (started_.exchange(true)) return;
  lastRx_.store(now());
  std::shared_ptr<LineConn> self = shared_from_this();
  reader_ = std::jthread([self] { self->readLoop(); });
  writer_ = std::jthread([self] { self->writeLoop(); });
}

bool LineConn::shortEnough(int units) {
  if (units < kMaxTextUnits) return true;
  linesTooLong.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool LineConn::enqueue(Outgoing item) {
  // Counted before the push so that Queued never trails a line the writer already wrote.
  queued_.fetch_add(1);
  if (outQ_->TryPush(std::move(item))) return true;
  queued_.fetch_sub(1);
  return false;
}

bool LineConn::Send(std::string text) {
  if (closed_.load() || text.empty() || !shortEnough(jrt::Len(text))) return false;
  text.push_back('\n');
  // One hold from the check to the push, so that no line slips in between a line that goes at
  // once and its rest; nothing under it waits.
  std::lock_guard hold(sendMu_);
  size_t sent = 0;
  // With nothing older queued or in the writer's hands the line may leave on this thread: a
  // broadcast then reaches every member without waiting for one writer per line to wake.
  if (started_.load() && !closed_.load() && queued_.load() == written_.load()) sent = sendNow(text);
  if (sent == text.size()) {
    queued_.fetch_add(1);
    written_.fetch_add(1);
    return true;
  }
  // The rest, or all of it when the socket was full or broken, goes to the writer, whose deadline
  // and failure end a line that will not take it.
  text.erase(0, sent);
  return enqueue(Outgoing{std::move(text), nullptr});
}

bool LineConn::Send(const SharedText& text) {
  if (!text || closed_.load() || text->text().empty() || !shortEnough(text->units())) return false;
  // Behind any line that the caller's-thread path is writing, never into its middle.
  std::lock_guard hold(sendMu_);
  return enqueue(Outgoing{std::string(), text});
}

bool LineConn::SendLater(const SharedText& text, LineWaker& waker) {
  if (!text || closed_.load() || text->text().empty() || !shortEnough(text->units())) return false;
  std::lock_guard hold(sendMu_);
  queued_.fetch_add(1);
  bool wakeDue = false;
  if (!outQ_->TryPushLater(Outgoing{std::string(), text}, wakeDue)) {
    queued_.fetch_sub(1);
    return false;
  }
  if (wakeDue) waker.Add(shared_from_this());
  return true;
}

void LineConn::WakeWriter() {
  outQ_->Wake();
}

bool LineConn::hasRoom(size_t max) const {
  // Lines the writer took out of the queue but has not flushed still wait for the peer.
  const int64_t waiting = queued_.load() - written_.load();
  return !closed_.load() && waiting < static_cast<int64_t>(max);
}

size_t LineConn::sendNow(const std::string& bytes) {
  for (;;) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

void LineConn::Close() {
  SetCloseWhy(kWhyThisSideClosed);
  // Only the caller that closes the line tells the owner, inside this call. The reader and writer
  // wake on the close and call Close too; were they able to take the callback, an owner's Close
  // could return before the line's close handling had run.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(closeMu_);
    done_.request_stop();
  }
  outQ_->Close();
  ::shutdown(fd_, SHUT_RDWR);
  if (!onClosed_) return;
  // The owner may drop its last reference inside onClosed; the line must outlive the call.
  const std::shared_ptr<LineConn> keep = weak_from_this().lock();
  try {
    onClosed_(*this);
  } catch (...) {
    // The owner's failure must not end the thread that happened to close the line.
  }
}

void LineConn::WaitEnded() {
  base::JoinUnlessSelf(reader_);
  base::JoinUnlessSelf(writer_);
}

std::string LineConn::CloseWhy() const {
  const std::string* why = why_.load();
  return why ? *why : std::string();
}

void LineConn::SetCloseWhy(const std::string& why) {
  if (why.empty() || why_.load() != nullptr) return;
  auto* fresh = new std::string(why);
  const std::string* expected = nullptr;
  if (!why_.compare_exchange_strong(expected, fresh)) delete fresh;
}

void LineConn::readLoop() {
  LineReader reader(fd_);
  std::string line;
  std::string error;
  while (!closed_.load()) {
    std::optional<SteadyTime> deadline;
    // Set afresh for every line: it bounds the silence before each line, not the line's life.
    if (timeout_.count() > 0) deadline = std::chrono::steady_clock::now() + timeout_;
    const ReadEnd end = reader.ReadLineCapped(line, kMaxLineBytes, deadline, error);
    if (end != ReadEnd::kLine) {
      SetCloseWhy(readWhy(end, error));
      break;
    }
    lastRx_.store(now());
    spoke_.store(true);
    if (line.empty() || !onLine_) continue;
    try {
      onLine_(*this, line);
    } catch (...) {
      // One bad line from a peer must not end the party line.
    }
  }
  Close();
}

void LineConn::writeLoop() {
  LineWriter writer(fd_);
  const std::stop_token done = done_.get_token();
  for (;;) {
    std::optional<Outgoing> item = outQ_->Pop(done);
    if (!item || done.stop_requested()) break;
    const SteadyTime deadline = std::chrono::steady_clock::now() + writeTimeout_;
    // The batch takes only what waits now: a steady stream of sends must not stretch one batch
    // past its deadline while the peer reads well.
    const size_t waiting = outQ_->size();
    int64_t batch = 1;
    bool ok = writer.Write(*item, deadline);
    for (size_t i = 0; ok && i < waiting; ++i) {
      std::optional<Outgoing> more = outQ_->TryPop();
      if (!more) break;
      ok = writer.Write(*more, deadline);
      ++batch;
    }
    if (!ok || !writer.Flush(deadline)) break;
    written_.fetch_add(batch);
  }
  // When the line was closed first, its reason is recorded already and stays.
  SetCloseWhy(kWhyWriteFailed);
  Close();
}

std::string PeerIpOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    return inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) ? text : "";
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    // An IPv4 peer on a dual-stack socket is still an IPv4 peer to the people reading notes.
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
      return inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof text) ? text : "";
    return inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) ? text : "";
  }
  return "";
}

}  // namespace palimbrosa::party
