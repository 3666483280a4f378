/*
 * Carries DevTools messages between this process and the browser. Send encodes a command and
 * queues it, and a writer thread puts the queued texts on the pipe one after the other. Read
 * drains the other pipe into inbox_, cuts it at zero bytes and has ParseMessage turn each piece
 * into a Message. mu_ guards the queue, the ids and the two flags; inbox_ has no lock, so Read
 * must stay on one thread.
 */
#include "win/devtools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "wire/codec.h"

namespace palimbrosa::win {

Pipe::Pipe(int toBrowser, int fromBrowser) : toBrowser_(toBrowser), fromBrowser_(fromBrowser) {
  // Read stops at EAGAIN, so this end may not block. The write end is left as it came.
  fcntl(fromBrowser_, F_SETFL, fcntl(fromBrowser_, F_GETFL) | O_NONBLOCK);
  writer_ = std::thread([this] { writeLoop(); });
}

Pipe::~Pipe() {
  Close();
  // Joined before the descriptors close, or writeLoop could write to a number already reused.
  if (writer_.joinable()) writer_.join();
  if (toBrowser_ >= 0) close(toBrowser_);
  if (fromBrowser_ >= 0) close(fromBrowser_);
}

int64_t Pipe::Send(std::string_view method, wire::Object params, std::string_view sessionId) {
  wire::Object msg;
  msg.emplace("method", std::string(method));
  msg.emplace("params", std::move(params));
  if (!sessionId.empty()) msg.emplace("sessionId", std::string(sessionId));
  std::lock_guard lock(mu_);
  int64_t id = ++nextId_;
  // A dropped command still gets an id, but no reply will ever carry it.
  if (closing_ || broken_) return id;
  msg.emplace("id", id);
  std::string text = wire::Encode(msg);
  text.push_back('\0');
  outbox_.push_back(std::move(text));
  cv_.notify_one();
  return id;
}

void Pipe::writeLoop() {
  while (true) {
    std::string text;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closing_ || !outbox_.empty(); });
      // Reached with an empty queue only when closing; texts still queued are written first.
      if (outbox_.empty()) return;
      text = std::move(outbox_.front());
      outbox_.pop_front();
    }
    // Written without the lock, so Send need not wait for a slow pipe. One write may take only
    // part of the text.
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = write(toBrowser_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::lock_guard lock(mu_);
        broken_ = true;
        outbox_.clear();
        return;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
}

void Pipe::Close() {
  std::lock_guard lock(mu_);
  closing_ = true;
  cv_.notify_all();
}

bool Pipe::Read(std::vector<Message>& out) {
  char buf[65536];
  bool open = true;
  while (true) {
    ssize_t n = read(fromBrowser_, buf, sizeof buf);
    if (n > 0) {
      inbox_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    open = false;  // end of file or a failed pipe: the browser is gone
    break;
  }
  size_t start = 0;
  while (true) {
    size_t end = inbox_.find('\0', start);
    if (end == std::string::npos) break;
    Message m;
    if (ParseMessage(std::string_view(inbox_).substr(start, end - start), m)) {
      out.push_back(std::move(m));
    }
    start = end + 1;
  }
  // An unfinished message stays for the next Read.
  inbox_.erase(0, start);
  return open;
}

bool ParseMessage(std::string_view text, Message& out) {
  base::Result<wire::Object> parsed = wire::Decode(text);
  if (!parsed.ok()) return false;
  wire::Object& o = parsed.value();
  out.id = wire::OptInt64(&o, "id", 0);
  out.method = wire::OptString(&o, "method", "");
  out.sessionId = wire::OptString(&o, "sessionId", "");
  // Events carry no id and so read as 0.
  const char* body = out.id > 0 ? "result" : "params";
  if (auto it = o.find(body); it != o.end() && it->second.isObject()) {
    out.params = std::move(it->second.object());
  }
  if (const wire::Object* err = wire::OptObject(&o, "error")) {
    out.failed = true;
    out.error = wire::OptString(err, "message", "an error without a message");
  }
  return out.id > 0 || !out.method.empty();
}

}  // namespace palimbrosa::win
