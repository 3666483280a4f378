// A loopback HTTPS server standing in for the outside sites, with a certificate of a test
// authority made by openssl when the tests first need it; the clients are handed that
// authority as their CA file, so verification stays on. Also: tinyproxy on loopback, with its
// log, for the proxy tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace palimbrosa::testing {

// A file that cannot be opened yields an empty string, not an error, so a log that has not been
// written yet simply reads as empty.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the six X in place, so it needs a writable buffer of its own and not a
    // string literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "palimbrosa-web-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    // The error_code overload reports a failed removal in ec instead of throwing, since an
    // exception leaving a destructor would end the test process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Plain joining with one slash: an empty name gives the folder itself with a trailing slash,
  // which TestCA uses for its cd.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The test authority and the server's certificate (for 127.0.0.1 and localhost), made once per
// test process.
class TestCA {
 public:
  // The local static is built on the first call, even with several threads calling, so openssl
  // runs once; its folder goes when the process exits.
  static const TestCA& get() {
    static TestCA ca;
    return ca;
  }
  std::string caFile() const { return dir_ / "ca.pem"; }
  std::string certFile() const { return dir_ / "server.pem"; }
  std::string keyFile() const { return dir_ / "server.key"; }
  bool ok() const { return ok_; }

 private:
  TestCA() {
    const std::string d = dir_ / "";
    // Three openssl steps chained by &&, so a failure in one stops the rest and leaves ok_ false:
    // a self-signed authority, a key with a signing request for the server, and the server's
    // certificate signed by the authority. The host names go through the ext file because clients
    // match a host against subjectAltName. The doubled backslashes leave \n for the shell's printf
    // to expand.
    const std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj '/CN=Palimbrosa test authority' -keyout ca.key -out ca.pem 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-subj '/CN=127.0.0.1' -keyout server.key -out server.csr 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:soundcloud.com,DNS:*.soundcloud.com,DNS:spotify.link,DNS:*.spotify.com,DNS:*.youtube.com,DNS:elsewhere.test\\nbasicConstraints=CA:FALSE\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext -out server.pem 2>/dev/null";
    ok_ = std::system(script.c_str()) == 0;
  }
  ScratchDir dir_;
  bool ok_ = false;
};

struct FakeRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names compare without regard to case, and the first match wins. An absent header and an empty
  // one both give "".
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "";
  }
};

// What a handler returns; the defaults make an empty 200. Content-Length is added by
// HttpsFake::serve from the body's size, so a handler leaves it out of headers.
struct FakeAnswer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// How a connection is treated: answered, left hanging before the TLS handshake, or left
// hanging after the request was read.
enum class Stall { None, Handshake, Headers };

// One thread accepts and each connection gets a worker of its own, which serves requests until the
// peer or stop() ends it. The handler runs on those workers without mu_ held, so a handler with
// state of its own must allow for several connections calling it at once.
class HttpsFake {
 public:
  using Handler = std::function<FakeAnswer(const FakeRequest&)>;

  // A failed step returns early with port_ still 0 and no acceptor running. SIGPIPE is ignored for
  // the whole process, because writing to a connection the client has already closed would
  // otherwise kill the tests instead of failing the write.
  explicit HttpsFake(Handler handler, Stall stall = Stall::None)
      : handler_(std::move(handler)), stall_(stall) {
    ::signal(SIGPIPE, SIG_IGN);
    const TestCA& ca = TestCA::get();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ca.ok() || SSL_CTX_use_certificate_file(ctx_, ca.certFile().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, ca.keyFile().c_str(), SSL_FILETYPE_PEM) != 1)
      return;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 64) != 0) return;
    // The port was left 0 for bind, which lets the kernel choose a free one; getsockname reads
    // back which it was.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The socket already listens here, so a client may connect as soon as the constructor returns;
    // the kernel queues it until the first accept.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~HttpsFake() { stop(); }

  // Stops answering: the port then refuses connections.
  void stop() {
    // Only the first call does the work, so a test may stop the server itself and the destructor's
    // call then does nothing.
    if (stopped_.exchange(true)) return;
    // Shutting the listener down wakes the blocked accept4, so the join can finish. After that
    // join nobody adds to conns_ or workers_.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mu_);
      // This wakes workers blocked in a read. The lock is dropped before they are joined, since a
      // worker may need mu_ to record its request.
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    // Closed only after the workers are gone, so a descriptor number cannot be reused while a
    // worker still reads from it. The context likewise outlives each SSL made from it.
    for (int c : conns_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }

  int port() const { return port_; }
  // "https://127.0.0.1:port", or with another host name of the certificate.
  std::string origin(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_);
  }
  std::vector<FakeRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t count() const { return seen().size(); }

 private:
  void acceptLoop() {
    while (!stopped_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // EINVAL is what accept gives on a listener that was shut down. Other errors, such as a
        // connection aborted in the queue, concern one client only, and the loop goes on.
        if (stopped_ || errno == EINVAL || errno == EBADF) return;
        continue;
      }
      std::lock_guard lock(mu_);
      if (stopped_) {
        ::close(c);
        return;
      }
      // Registered under the same lock as its worker, so stop() finds either both or neither.
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  // Waits until the peer goes away or the server stops.
  void hang(int c) {
    char b[256];
    while (!stopped_ && ::recv(c, b, sizeof b, 0) > 0) {
    }
  }

  // Serves requests on one connection until a read or write fails. The descriptor stays open when
  // this returns, as SSL_free does not close one given by SSL_set_fd; stop() closes it.
  void serve(int c) {
    if (stall_ == Stall::Handshake) {
      hang(c);
      return;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      // Lives across requests: bytes read beyond one request are the start of the next.
      std::string buf;
      while (!stopped_) {
        FakeRequest req;
        if (!readRequest(ssl, buf, req)) break;
        {
          std::lock_guard lock(mu_);
          // Recorded before the stall and before the handler runs, so a test whose client gave up
          // waiting still sees the request.
          seen_.push_back(req);
        }
        if (stall_ == Stall::Headers) {
          hang(c);
          break;
        }
        FakeAnswer ans = handler_(req);
        std::string out = "HTTP/1.1 " + std::to_string(ans.status) + " " + ans.reason + "\r\n";
        for (const auto& [k, v] : ans.headers) out += k + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(ans.body.size()) + "\r\n\r\n" + ans.body;
        if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) break;
      }
    }
    SSL_free(ssl);
  }

  // Reads one request and removes it from buf. For "GET /a HTTP/1.1\r\nHost: x\r\n\r\n" the blank
  // line is found at end = 24, the head is the first 24 bytes, and 28 are erased. Returns false
  // when the connection ends before the request is complete.
  static bool readRequest(SSL* ssl, std::string& buf, FakeRequest& req) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      char b[4096];
      int n = SSL_read(ssl, b, sizeof b);
      if (n <= 0) return false;
      buf.append(b, static_cast<size_t>(n));
    }
    std::istringstream head(buf.substr(0, end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> req.method >> req.target;
    size_t length = 0;
    while (std::getline(head, line)) {
      // getline splits at \n, so a line keeps its \r, except the last one, whose \r\n was cut off
      // with the blank line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), v);
      if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0)
        length = std::stoul(v);
    }
    buf.erase(0, end + 4);
    // Part or all of the body may have arrived with the head. Without a Content-Length the length
    // is 0 and the body stays empty.
    while (buf.size() < length) {
      char b[4096];
      int n = SSL_read(ssl, b, sizeof b);
      if (n <= 0) return false;
      buf.append(b, static_cast<size_t>(n));
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
  }

  Handler handler_;
  Stall stall_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread acceptor_;
  // Guards conns_, workers_ and seen_; mutable so that the const seen() can lock it.
  mutable std::mutex mu_;
  std::vector<int> conns_;
  std::list<std::thread> workers_;
  std::vector<FakeRequest> seen_;
};

// A port on loopback that nothing listens on.
inline int closedPort() {
  // Bound but never put to listen, then closed, so a connection to it is refused. Nothing holds
  // the port afterwards, which lets TinyProxy bind it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// tinyproxy on 127.0.0.1, started for one test; its log says which requests passed.
class TinyProxy {
 public:
  TinyProxy() {
    port_ = closedPort();
    // The temporary stream closes at the end of the statement, so the configuration is complete on
    // disk before the fork.
    std::ofstream(dir_ / "tinyproxy.conf")
        << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
        << "LogFile \"" << (dir_ / "tinyproxy.log") << "\"\nLogLevel Connect\n"
        << "MaxClients 20\nPidFile \"" << (dir_ / "tinyproxy.pid") << "\"\n";
    // With -d tinyproxy stays in the foreground, so pid_ is the proxy itself. If exec fails the
    // child leaves by _exit, which skips the parent's exit handlers and static destructors; ok()
    // then stays false after about 5 s of tries (500 times 10 ms).
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("tinyproxy", "tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 500 && !accepting(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~TinyProxy() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
    // The wait reaps the proxy before dir_, destroyed after this body, removes its files.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return accepting(); }
  int port() const { return port_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return readAll(dir_ / "tinyproxy.log"); }
  // How many CONNECT tunnels the proxy opened to that port.
  int tunnelsTo(int port) const {
    const std::string text = log();
    const std::string mark = "CONNECT 127.0.0.1:" + std::to_string(port);
    int n = 0;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) n++;
    return n;
  }

 private:
  // Makes a real connection each time, so ok() tells the present state and not that of the start.
  bool accepting() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  ScratchDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace palimbrosa::testing
