// One party line: the TCP connection between the host and one member, carrying one text per line.
// The same type serves both ends. A line owns a reader and a writer thread so that a slow or
// silent peer never blocks anyone else: Send never waits (it writes at once only what the socket
// takes without waiting and leaves the rest to the writer's bounded queue; a text shared by many
// lines only queues a reference to itself), and a peer that stops reading or writing is cut off by
// deadlines. When the line ends it records why, in words for people, and tells its owner exactly
// once.
//
// The line knows nothing of JSON; its owners encode and decode.
//
// Threads: onLine runs on the reader thread, one line at a time in arrival order; onClosed runs
// on whichever thread called Close first (reader, writer or owner), inside that call, so an owner
// whose Close closed the line has seen its close handling done when Close returns. Every other
// method may be called from any thread at any time. No lock of the line is held while a callback
// runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <typeinfo>

#include "base/cell.h"
#include "mono/mono.h"

namespace palimbrosa::party {

// Both owners read with this time-out: a line on which nothing arrives for 12 s is dead.
inline constexpr std::chrono::milliseconds kReadTimeout{12000};
// A write that cannot reach the socket within this time ends the line.
inline constexpr std::chrono::milliseconds kWriteTimeout{10000};
// TCP keep-alive period (idle time and probe interval).
inline constexpr std::chrono::seconds kKeepAlivePeriod{15};
// The longest line a peer may send, carriage returns not counted.
inline constexpr size_t kMaxLineBytes = 196608;
// A text of this many UTF-16 units or more is never sent.
inline constexpr int kMaxTextUnits = 65536;
// Lines waiting for the writer; more are dropped.
inline constexpr size_t kQueueLines = 512;

// The reasons a line records; the first one wins.
inline constexpr const char* kWhyFarSideClosed = "the far side closed it";
inline constexpr const char* kWhyTooLong = "a line too long";
inline constexpr const char* kWhySilent = "silent past its read timeout";
inline constexpr const char* kWhyWriteFailed = "it broke (a write failed)";
inline constexpr const char* kWhyThisSideClosed = "this side closed it";

// Texts any line of this process refused for their length (kMaxTextUnits or more) since start.
int64_t LinesTooLong();

// The address of the socket's peer ("192.168.1.7", "fe80::1"; an IPv4 peer on a dual-stack
// socket as IPv4), or "" when it has no IP peer.
std::string PeerIpOf(int fd);

class LineConn;
class LineWaker;
class Timer;

// One text for many lines, such as a game line the host relays to every member: made and measured
// once, then read, never changed, by every line's writer; it goes when the last writer is done
// with it.
class SharedLine {
 public:
  explicit SharedLine(std::string text);
  const std::string& text() const { return text_; }
  // Its length in UTF-16 units, as Send measures a text.
  int units() const { return units_; }

 private:
  const std::string text_;
  const int units_;
};
using SharedText = std::shared_ptr<const SharedLine>;
SharedText ShareLine(std::string text);

namespace detail {
struct Outgoing;
class Outbox;
}  // namespace detail

// Tests shorten the write deadline or drive lastRx from a manual clock; owners keep the defaults.
struct LineOptions {
  std::chrono::milliseconds writeTimeout = kWriteTimeout;
  const mono::Clock* clock = nullptr;  // nullptr: the real monotonic clock
};

class LineConn : public std::enable_shared_from_this<LineConn> {
 public:
  using OnLine = std::function<void(LineConn& line, const std::string& text)>;
  using OnClosed = std::function<void(LineConn& line)>;

  // A new line over the connected stream socket fd, which it owns from now on. On a TCP socket it
  // turns Nagle's algorithm off and keep-alive on. readTimeout bounds the silence before each
  // line; zero or less means none. Either callback may be empty. Not started.
  static std::shared_ptr<LineConn> NewLineConn(int fd, std::chrono::milliseconds readTimeout,
                                               OnLine onLine, OnClosed onClosed,
                                               LineOptions options = {});

  // Joins nothing the owner can see: the threads keep the line alive until they end, so the last
  // reference may be dropped anywhere, onClosed included. The descriptor is released here.
  ~LineConn();
  LineConn(const LineConn&) = delete;
  LineConn& operator=(const LineConn&) = delete;

  // Sets lastRx to now and starts the reader and writer threads. Later calls do nothing.
  // A started line lives until it closes, so its owner must Close it when done with it.
  void Start();

  // Sends the text as one line without waiting: on a started line with nothing older waiting it
  // goes to the socket on the caller's thread, and what the socket does not take at once waits
  // for the writer. Dropped silently when the line is closed, the text is empty or 65,536 UTF-16
  // units or longer (counted in LinesTooLong), or 512 lines already wait. True when the line
  // took the text: it went to the socket or waits for the writer.
  bool Send(std::string text);
  // Queues a reference to the shared text for this line's writer and returns: the caller's
  // thread never touches the socket, so one text goes to many lines for the cost of a queued
  // reference each, however slow their peers. Drops the text, and answers, as Send does.
  bool Send(const SharedText& text);
  // Send of a shared text that leaves this line's writer asleep: when it sleeps, the line is
  // added to the waker, whose Kick the caller makes once after sending to all its lines.
  bool SendLater(const SharedText& text, LineWaker& waker);
  // Wakes the writer for lines SendLater queued.
  void WakeWriter();
  // Send, unless max lines or more already wait to be written (read without a hold, so a soft
  // bound): false then, and when the line is closed or the text empty (games.cpp).
  bool SendIfRoom(const std::string& text, size_t max);
  bool SendIfRoom(const SharedText& text, size_t max);
  bool SendIfRoom(const SharedText& text, size_t max, LineWaker& waker);
  // Waits, in steps of 5 ms, until every line queued so far is written: false when the line
  // closes or d runs out first (games.cpp).
  bool Drain(std::chrono::milliseconds d);

  // Closes the line for good: records "this side closed it" unless a reason is recorded, wakes
  // the writer, shuts the socket down (which wakes the reader) and calls onClosed before it
  // returns. Only the first call does any of that; later calls, from any thread, return at once,
  // possibly while the first one is still inside onClosed.
  void Close();

  // Waits until the line's reader and writer have ended, which they do soon after a Close; on one
  // of them, waits for the other only. For an owner whose clock the line reads, which must not
  // go while a thread of the line may still read it. Not to be called from two threads at once.
  void WaitEnded();

  // The peer's address ("192.168.1.7", "fe80::1"), or "" when the socket has no TCP peer.
  const std::string& PeerIp() const { return peerIp_; }
  // Why the line closed, or "" while no reason is recorded.
  std::string CloseWhy() const;
  // Records the reason unless one is recorded already; an empty text is never recorded.
  void SetCloseWhy(const std::string& why);
  bool IsClosed() const { return closed_.load(); }
  // NowMs when the last line (empty lines included) arrived, or when the line started.
  int64_t LastRxMs() const { return lastRx_.load(); }
  // At least one line, empty or not, has arrived.
  bool Spoke() const { return spoke_.load(); }

  // Lines accepted into the queue and lines written and flushed to the socket, since the start.
  // Both only grow; an owner that waits for Written to reach Queued knows its lines left.
  int64_t Queued() const { return queued_.load(); }
  int64_t Written() const { return written_.load(); }

  // The owner's per-line record. The host keeps a member's record here once its hello is
  // accepted, so a line without a tag is one whose hello has not been accepted.
  template <typename T>
  void SetTag(std::shared_ptr<T> tag) {
    tag_.Store(TagSlot{std::move(tag), &typeid(T)});
  }
  // The tag when one of type T is set, else nullptr.
  template <typename T>
  std::shared_ptr<T> Tag() const {
    const TagSlot slot = tag_.Load();
    if (slot.type == nullptr || *slot.type != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(slot.tag);
  }
  bool HasTag() const { return tag_.Load().type != nullptr; }

  // The timer the owner arms while it waits for the peer's first line (the host's hello
  // time-out). The line only keeps it for the owner and never touches it.
  void SetHelloWait(std::shared_ptr<Timer> timer) { helloWait_.Store(std::move(timer)); }
  // The timer, leaving none behind, so that only one taker stops it.
  std::shared_ptr<Timer> TakeHelloWait() { return helloWait_.Exchange(nullptr); }

 private:
  struct Key {};
  // The owner's record and its type. Reading it copies a pointer: a relay reads every member's
  // tag, and a copied std::any would put the record's pointer on the heap each time.
  struct TagSlot {
    std::shared_ptr<void> tag;
    const std::type_info* type = nullptr;  // nullptr: no tag set
  };

 public:
  // Use NewLineConn; the key keeps construction in its hands.
  LineConn(Key, int fd, std::chrono::milliseconds readTimeout, OnLine onLine, OnClosed onClosed,
           LineOptions options);

 private:
  void readLoop();
  void writeLoop();
  // Sends what the socket takes without waiting; how many bytes it took.
  size_t sendNow(const std::string& bytes);
  // False, counting it in LinesTooLong, for a text of kMaxTextUnits or more.
  static bool shortEnough(int units);
  // Under sendMu_: counts the line as queued and hands it to the writer; false when its queue is
  // full or closed.
  bool enqueue(detail::Outgoing item);
  // Open, and fewer than max lines wait to be written.
  bool hasRoom(size_t max) const;
  int64_t now() const;

  const int fd_;
  const OnLine onLine_;
  const OnClosed onClosed_;
  // Lines with their line feeds, or the rest of a line that Send began to write, or shared texts
  // (the writer adds their line feeds).
  const std::unique_ptr<detail::Outbox> outQ_;
  std::mutex sendMu_;                // Send's hold from its check to its push
  std::stop_source done_;            // fired once, never reset
  std::atomic<bool> closed_{false};  // the one caller that turns it tells the owner
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds writeTimeout_;
  const mono::Clock* const clock_;
  std::mutex closeMu_;
  // Behind a small lock of their own rather than in atomic shared pointers, whose lock-bit scheme
  // in the standard library race checkers take for a data race. The lock is held only for a copy.
  base::Cell<TagSlot> tag_;
  base::Cell<std::shared_ptr<Timer>> helloWait_;
  std::atomic<int64_t> queued_{0};
  std::atomic<int64_t> written_{0};
  std::atomic<int64_t> lastRx_{0};
  std::atomic<bool> spoke_{false};
  std::atomic<const std::string*> why_{nullptr};
  std::string peerIp_;
  std::atomic<bool> started_{false};
  std::jthread reader_;
  std::jthread writer_;
};

}  // namespace palimbrosa::party
