// The HTTPS clients that reach the outside sites, on libcurl. A client keeps its idle
// connections between requests, enforces its own time limits per phase (connect, TLS handshake,
// waiting for the answer's headers, the whole request) and asks its proxy function which proxy
// each request takes, so that one rule decides and curl never reads the environment behind it.
//
// Any task may use a client at any time; requests run on the caller's task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/cell.h"

namespace palimbrosa::playable {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // The body is read up to this many bytes and the rest is left unread; 0 reads it all.
  size_t maxBody = 0;

  // The value of the first header of that name (any case), or empty.
  std::string header(std::string_view name) const;
};

struct Response {
  int status = 0;
  // The status code and its reason, "503 Service Unavailable".
  std::string statusLine;
  Headers headers;  // of the last answer when redirects were followed
  std::string body;

  std::string header(std::string_view name) const;
};

// The proxy a request takes: an address such as "http://127.0.0.1:8888", or "" to connect
// directly.
using ProxyFunc = std::function<std::string(const Request&)>;

struct ClientConfig {
  std::string name;        // "lookup", "probe": names the client in its errors
  int64_t wholeMs = 0;     // connect, send, read the body; 0 no limit
  int64_t connectMs = 0;   // the TCP connection; 0 no limit of its own
  int64_t tlsMs = 0;       // the TLS handshake; 0 no limit of its own
  int64_t headerMs = 0;    // from the request sent to the answer's first header; 0 no limit
  int maxIdle = 4;         // idle connections kept, in all
  int64_t idleSec = 30;    // an idle connection is closed after this long
  bool follow = false;     // follow redirects (at most 10) or hand them back as the answer
  std::string userAgent;   // added to a request that has no "User-Agent" of its own; "" none
  ProxyFunc proxy;         // unset: the environment's proxy (EnvProxyFor)
};

class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request; an error when it could not be sent or its answer not read in time. Any status
  // is an answer.
  base::Result<Response> Do(const Request& request) const;
  const ClientConfig& config() const { return config_; }

 private:
  struct Pool;
  ClientConfig config_;
  std::unique_ptr<Pool> pool_;
};

// The proxy the standard proxy environment variables name for this address, read the way
// curl reads them (<scheme>_proxy, the upper-case form except for http, then all_proxy; no_proxy
// with names, suffixes, "*" and IPv4 ranges); "" when none or when no_proxy exempts the host.
std::string EnvProxyFor(std::string_view url);

// The parts of an absolute address, lower-cased scheme and host. ok is false when it does not
// parse, and then the parts read before the fault may be filled: only an ok result is used.
struct UrlParts {
  std::string scheme;
  std::string userinfo;
  std::string host;  // without brackets for IPv6
  std::string port;  // as written, "" when none
  std::string rest;  // path, query and fragment
  bool ok = false;
};
UrlParts ParseUrl(std::string_view url);

// The query-component coding of the Java platform's URLEncoder with UTF-8: a blank becomes "+",
// A-Z, a-z, 0-9, "*", "-", "." and "_" stay, every other byte "%" and two upper-case hex digits.
std::string urlEncode(std::string_view text);

// Query-component coding: a blank becomes "+", A-Z, a-z, 0-9, "-", ".", "_" and "~" stay,
// every other byte "%" and two upper-case hex digits.
std::string queryEscape(std::string_view text);

// The certificates every client trusts: a PEM file, or "" for the system's own store. Tests
// hand in their own test authority here; verification itself is never switched off.
extern base::Cell<std::string> TrustedCAs;
// Connections to a named host and port made to another instead ("host:443:127.0.0.1:8443"), as
// curl's connect-to: tests send the sites' real names to a local fake. Empty in the program.
extern base::Cell<std::vector<std::string>> ConnectTo;

}  // namespace palimbrosa::playable
