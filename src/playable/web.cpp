/*
 * Runs HTTP and HTTPS requests through libcurl under a config's own time and size limits, and
 * returns the answer or a readable error. Client::Do parses the address, takes an idle handle or
 * makes one, sets its options and gives curl a transfer record on its own stack. The body and
 * header callbacks fill that record, while the socket and progress callbacks use it to time each
 * phase and stop a slow one. Afterwards the handle returns to the pool if there is room. The proxy
 * comes from the config's rule or, without one, from the environment through EnvProxyFor.
 */
#include "playable/web.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <fmt/format.h>

namespace palimbrosa::playable {

base::Cell<std::string> TrustedCAs{""};
base::Cell<std::vector<std::string>> ConnectTo;

namespace {

// Unlike std::tolower this does not depend on the locale, and bytes outside A to Z pass unchanged.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// The first match wins when a header is repeated, and a missing header reads the same as an empty
// one.
std::string findHeader(const Headers& hs, std::string_view name) {
  for (const auto& [k, v] : hs)
    if (sameName(k, name)) return v;
  return "";
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                        s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The reason phrases an HTTP/2 answer leaves out, so that errors read the same on both.
std::string_view reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::optional<std::string> getenvOpt(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<uint32_t> ipv4(const std::string& s) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  // Host byte order puts the first octet in the top bits, where the prefix mask expects it.
  return ntohl(a.s_addr);
}

// curl's no_proxy match for one host.
bool noProxyMatches(std::string host, std::string_view list) {
  list = trimBlanks(list);
  if (list.empty()) return false;
  // The star means every host only when it is the whole list; inside a longer list it is compared
  // like a name.
  if (list == "*") return true;
  while (!host.empty() && host.back() == '.') host.pop_back();
  host = lower(host);
  const auto hostIp = ipv4(host);
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || list[i] == ' ' || list[i] == '\t')) i++;
    size_t start = i;
    while (i < list.size() && list[i] != ',' && list[i] != ' ' && list[i] != '\t') i++;
    std::string token = lower(list.substr(start, i - start));
    if (token.empty()) continue;
    // A numeric host is compared with addresses and prefixes only, so the name rules below do not
    // apply to it.
    if (hostIp) {
      std::string net = token;
      int bits = 32;
      if (size_t slash = token.find('/'); slash != std::string::npos) {
        net = token.substr(0, slash);
        bits = std::atoi(token.c_str() + slash + 1);
        if (bits < 0 || bits > 32) continue;
      }
      auto netIp = ipv4(net);
      if (!netIp) continue;
      // Shifting a 32-bit value by 32 is undefined, so a prefix of 0 gets its mask directly. For
      // /16 the shift is 16 and the mask 0xFFFF0000, which compares the first two octets.
      uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
      if ((*netIp & mask) == (*hostIp & mask)) return true;
      continue;
    }
    // Dropping the leading dot makes ".example.org" match example.org itself as well as its
    // subdomains.
    if (token.front() == '.') token.erase(0, 1);
    while (!token.empty() && token.back() == '.') token.pop_back();
    if (token.empty()) continue;
    if (token == host) return true;
    if (token.size() < host.size() && host.compare(host.size() - token.size(), token.size(),
                                                   token) == 0 &&
        host[host.size() - token.size() - 1] == '.')
      return true;
  }
  return false;
}

void curlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The steady clock does not jump when the system time is set, so differences between two readings
// are real waiting times.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What one request collects while curl runs it.
struct transfer {
  const ClientConfig* config;
  bool https = false;
  size_t maxBody = 0;
  int64_t started = 0;
  bool gotHeader = false;
  int socket = -1;            // the newest socket curl made for this request
  int64_t tcpAt = 0;          // when that socket was seen connected; 0 not yet
  bool capped = false;
  std::string stopped;  // why our own limit ended the request
  Response response;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const size_t len = size * n;
  if (t->maxBody == 0) {
    t->response.body.append(data, len);
    return len;
  }
  // This cannot wrap: a call that returns normally leaves the body shorter than maxBody, and the
  // call that fills it ends the transfer.
  const size_t room = t->maxBody - t->response.body.size();
  if (len < room) {
    t->response.body.append(data, len);
    return len;
  }
  // With a limit of 8192 and 8000 bytes held, a chunk of 500 adds its first 192. A chunk that fits
  // exactly ends the transfer too.
  t->response.body.append(data, room);
  t->capped = true;
  return 0;  // the rest stays unread: curl ends the transfer here
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const size_t len = size * n;
  std::string_view line = trimBlanks(std::string_view(data, len));
  // From the first header line on, the progress callback no longer watches the phases; what
  // remains is bounded by wholeMs alone.
  t->gotHeader = true;
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a redirect or an interim 1xx): its headers replace the last one's.
    t->response.headers.clear();
    // For "HTTP/2 404" the rest is "404" with no reason, so reasonOf supplies one and the status
    // line becomes "404 Not Found".
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : trimBlanks(line.substr(sp + 1));
    int status = std::atoi(std::string(rest.substr(0, 3)).c_str());
    t->response.status = status;
    std::string_view reason = rest.size() > 3 ? trimBlanks(rest.substr(3)) : "";
    if (reason.empty()) reason = reasonOf(status);
    t->response.statusLine = reason.empty() ? std::to_string(status)
                                            : fmt::format("{} {}", status, reason);
    return len;
  }
  // The split is at the first colon, so a value may contain more of them. The blank line that ends
  // the headers has none and is skipped.
  if (size_t colon = line.find(':'); colon != std::string_view::npos)
    t->response.headers.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                                     std::string(trimBlanks(line.substr(colon + 1))));
  return len;
}

// Whole seconds lose the decimal: 6000 gives "6 s" and 3500 gives "3.5 s".
std::string seconds(int64_t ms) {
  return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{:.1f} s", ms / 1000.0);
}

struct progressCtx {
  transfer* t;
  CURL* h;
};

// curl has no limit of its own for the TLS handshake or the wait for the headers: they are
// watched here, on every turn of the transfer.
int onProgressCtx(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* c = static_cast<progressCtx*>(user);
  transfer* t = c->t;
  if (t->gotHeader) return 0;
  const ClientConfig& cfg = *t->config;
  const int64_t elapsed = nowMs() - t->started;
  curl_off_t pre = 0;
  // This time stays 0 until the connection, including any TLS handshake, is ready for the request,
  // so it tells the two waiting phases apart.
  curl_easy_getinfo(c->h, CURLINFO_PRETRANSFER_TIME_T, &pre);
  if (pre > 0) {
    // pre is in microseconds. With 5000 ms elapsed and pre at 1200000, the wait so far is 3800 ms,
    // which is over a limit of 3500.
    if (cfg.headerMs > 0 && elapsed - pre / 1000 > cfg.headerMs)
      t->stopped = fmt::format("no answer within {} of the request", seconds(cfg.headerMs));
    return t->stopped.empty() ? 0 : 1;
  }
  // curl's own connect time includes the TLS handshake: the TCP connection is told by the
  // socket itself.
  if (t->tcpAt == 0 && t->socket >= 0) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // getpeername fails until the socket is connected. The time noted is that of the turn that
    // first sees the connection, so the handshake limit counts from there.
    if (getpeername(t->socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0) t->tcpAt = nowMs();
  }
  if (t->tcpAt == 0) {
    if (cfg.connectMs > 0 && elapsed > cfg.connectMs)
      t->stopped = fmt::format("could not connect within {}", seconds(cfg.connectMs));
  } else if (t->https) {
    // For an https address behind a proxy, the CONNECT exchange falls into this span as well,
    // because the TCP connection is the one to the proxy.
    if (cfg.tlsMs > 0 && nowMs() - t->tcpAt > cfg.tlsMs)
      t->stopped = fmt::format("the TLS handshake took longer than {}", seconds(cfg.tlsMs));
  }
  // A non-zero return makes curl abort the transfer; Do then reports the text in stopped instead
  // of curl's own message.
  return t->stopped.empty() ? 0 : 1;
}

int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  // A reused connection makes no new socket, so the field then stays at -1.
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<transfer*>(user)->socket = fd;
  return CURL_SOCKOPT_OK;
}

}  // namespace

std::string Request::header(std::string_view name) const { return findHeader(headers, name); }
std::string Response::header(std::string_view name) const { return findHeader(headers, name); }

// ok turns true only at the very end. On an early return the parts read so far stay filled in, so
// callers have to check ok before using them.
UrlParts ParseUrl(std::string_view url) {
  UrlParts p;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return p;
  p.scheme = lower(url.substr(0, sep));
  for (char c : p.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return p;
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  p.rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  // The last "@" divides the authority, so one inside the user part does not end up in the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    p.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view hostPart = authority;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return p;
    // A bracketed IPv6 host is stored without its brackets, and only a colon and a port may follow
    // them.
    p.host = lower(authority.substr(1, close - 1));
    hostPart = authority.substr(close + 1);
    if (!hostPart.empty()) {
      if (hostPart.front() != ':') return p;
      p.port = std::string(hostPart.substr(1));
    }
  } else {
    size_t colon = authority.rfind(':');
    p.host = lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) p.port = std::string(authority.substr(colon + 1));
  }
  // The port may be empty, as in "host:", but otherwise has to be digits; its range is not
  // checked.
  for (char c : p.port)
    if (c < '0' || c > '9') return p;
  for (char c : p.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') return p;
  p.ok = true;
  return p;
}

namespace {

// A blank as "+", the bytes kept marks unchanged, every other byte %XX.
std::string formCode(std::string_view text, std::string_view kept) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127: 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    if (c == ' ') {
      out += '+';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// The two encoders differ in two marks: this one keeps "*" and escapes "~", while queryEscape does
// the reverse.
std::string urlEncode(std::string_view text) { return formCode(text, "*-._"); }
std::string queryEscape(std::string_view text) { return formCode(text, "-._~"); }

std::string EnvProxyFor(std::string_view url) {
  UrlParts u = ParseUrl(url);
  if (!u.ok) return "";
  // A variable that is set but empty still counts as set, so an empty no_proxy hides NO_PROXY.
  auto noProxy = getenvOpt("no_proxy");
  if (!noProxy) noProxy = getenvOpt("NO_PROXY");
  if (noProxy && noProxyMatches(u.host, *noProxy)) return "";
  const std::string name = u.scheme + "_proxy";
  auto proxy = getenvOpt(name.c_str());
  // Upper-case HTTP_PROXY is never read: under CGI a client's "Proxy:" header lands there.
  if (!proxy && name != "http_proxy") {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    proxy = getenvOpt(upper.c_str());
  }
  // The general variables apply only if the scheme's own is unset. An empty https_proxy therefore
  // means a direct connection even when all_proxy names a proxy.
  if (!proxy) proxy = getenvOpt("all_proxy");
  if (!proxy) proxy = getenvOpt("ALL_PROXY");
  return proxy ? std::string(trimBlanks(*proxy)) : "";
}

// Idle easy handles, each keeping at most one live connection: the pool's size is the number
// of idle connections kept in all.
struct Client::Pool {
  // Guards idle only. A handle in use has been taken off the list and belongs to one Do call, so
  // requests run without the lock.
  std::mutex mu;
  std::vector<CURL*> idle;
};

Client::Client(ClientConfig config) : config_(std::move(config)), pool_(std::make_unique<Pool>()) {
  curlOnce();
}

Client::~Client() {
  // Handles in use are not in the list, so the client must outlive its running requests.
  for (CURL* h : pool_->idle) curl_easy_cleanup(h);
}

base::Result<Response> Client::Do(const Request& request) const {
  UrlParts u = ParseUrl(request.url);
  if (!u.ok || (u.scheme != "https" && u.scheme != "http"))
    return base::Fail(fmt::format("the {} client cannot request \"{}\"", config_.name, request.url));
  CURL* h = nullptr;
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->idle.empty()) {
      // The handle returned last is taken first, as its connection is the likeliest to be still
      // open.
      h = pool_->idle.back();
      pool_->idle.pop_back();
    }
  }
  if (h) {
    // The reset clears every option, including pointers into an earlier call's stack, but keeps
    // the live connection and the DNS cache.
    curl_easy_reset(h);
  } else {
    h = curl_easy_init();
    if (!h) return base::Fail(fmt::format("the {} client could not start a request", config_.name));
  }

  // The callbacks get pointers to t and pc, which may live on this stack because they run only
  // inside curl_easy_perform.
  transfer t;
  t.config = &config_;
  t.https = u.scheme == "https";
  t.maxBody = request.maxBody;
  progressCtx pc{&t, h};
  char errbuf[CURL_ERROR_SIZE] = {0};

  const std::string proxy = config_.proxy ? config_.proxy(request) : EnvProxyFor(request.url);
  const std::string cas = TrustedCAs.Load();
  curl_slist* hs = nullptr;
  bool hasAgent = false;
  for (const auto& [k, v] : request.headers) {
    if (sameName(k, "User-Agent")) hasAgent = true;
    hs = curl_slist_append(hs, fmt::format("{}: {}", k, v).c_str());
  }
  if (!hasAgent && !config_.userAgent.empty())
    hs = curl_slist_append(hs, fmt::format("User-Agent: {}", config_.userAgent).c_str());
  // curl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
  hs = curl_slist_append(hs, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Without this curl may use signals for its timeouts, which does not work reliably with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  // Our rule has decided already: curl must not apply no_proxy from the environment on top.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // A proxy's answer to CONNECT is not the site's: its headers must not count as the answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!cas.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, cas.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
  curl_slist* connectTo = nullptr;
  for (const std::string& c : ConnectTo.Load()) connectTo = curl_slist_append(connectTo, c.c_str());
  if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // The default would let each handle keep several connections; one per handle makes maxIdle the
  // limit for the whole pool.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(config_.idleSec));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, config_.follow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  if (config_.wholeMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.wholeMs));
  // curl's own connect limit covers the TCP connection and the TLS handshake together; the
  // parts are told apart in the progress callback.
  if (config_.connectMs > 0 || config_.tlsMs > 0) {
    // The probe's 2500 and 3500 give 6000 ms here. With tlsMs alone curl's own default stays in
    // force, and with connectMs alone that limit covers the handshake too.
    const int64_t all = config_.connectMs > 0 && config_.tlsMs > 0 ? config_.connectMs + config_.tlsMs
                        : config_.tlsMs > 0                        ? 0
                                                                   : config_.connectMs;
    if (all > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(all));
  }
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl does not copy the body, so the request must stay unchanged until the transfer ends. The
    // explicit size below lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    // Only the method name is set here; a body in the request is not sent.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // curl calls the progress callback only with this set to 0; without it the separate connect, TLS
  // and header limits would not work.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgressCtx);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &pc);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);

  t.started = nowMs();
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(hs);
  curl_slist_free_all(connectTo);
  // errbuf ends with this call while the handle may live on in the pool, so the pointer is taken
  // out first.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  {
    std::lock_guard lock(pool_->mu);
    // The handle goes back after a failed request too, as the next use resets its options.
    if (static_cast<int>(pool_->idle.size()) < config_.maxIdle) {
      pool_->idle.push_back(h);
      h = nullptr;
    }
  }
  // With the pool full the handle is closed outside the lock, so closing its connection does not
  // hold up other requests.
  if (h) curl_easy_cleanup(h);

  // Reaching maxBody is a success with a shortened body; a write error for another reason stays an
  // error.
  if (rc == CURLE_WRITE_ERROR && t.capped) rc = CURLE_OK;
  // An HTTP error status such as 404 does not come here: it is returned as a normal Response.
  if (rc != CURLE_OK) {
    std::string why = !t.stopped.empty() ? t.stopped
                      : errbuf[0]        ? std::string(trimBlanks(errbuf))
                                         : curl_easy_strerror(rc);
    // The message names scheme, host and port but leaves out the path, the query and any user part
    // of the address.
    return base::Fail(fmt::format("{} {}: {}", request.method, u.scheme + "://" + u.host +
                                                                   (u.port.empty() ? "" : ":" + u.port),
                                  why));
  }
  return std::move(t.response);
}

}  // namespace palimbrosa::playable
