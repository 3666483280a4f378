/*
 * Answers paused browser requests from local files. Take turns an event into a Job and queues it,
 * and the worker thread picks an answer by the host in the address: page file, media file or
 * refusal. Paths are unescaped and cleaned before they are joined to a folder, and media reads
 * also go through ParseRange, which decides between the whole file, one piece or a 416. The result
 * returns through the Pipe as a command carrying the request's id. mu_ guards only the queue and
 * the stop flag; hosts_ is const and read without it.
 */
#include "win/fetch.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "win/devtools.h"
#include "wire/codec.h"

namespace palimbrosa::win {
namespace {

// EVP_EncodeBlock writes a zero byte after the text but does not count it, hence the one extra
// byte. For 5 bytes the buffer is 4 * 2 + 1 = 9, and the result is cut to 8.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The whole text must be the number: "12x" fails because p stops before the end, and a value too
// large for int64_t fails through ec. from_chars accepts a minus sign, so negatives are refused
// separately. out may have been overwritten even when this returns false.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Percent escapes undone; nullopt for a bad escape or a zero byte.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the percent sign: in "a%4" i is 1 and the size 3, so the escape
      // is refused before from_chars could read past the end.
      if (i + 2 >= s.size()) return std::nullopt;
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // "%4g" parses as 4 but leaves p one short, so it counts as a bad escape.
      if (ec != std::errc() || p != s.data() + i + 3) return std::nullopt;
      c = static_cast<char>(v);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

// A regular file read whole or in part; nullopt when it is not there.
std::optional<std::string> readPart(const std::string& path, int64_t first, int64_t count) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(static_cast<size_t>(count), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = pread(fd, out.data() + got, out.size() - got, first + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the loop without failing: the caller gets the bytes read so
    // far, which can be fewer than count if the file shrank after its size was taken.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(got);
  return out;
}

// Folders and devices count as absent, just like a path that stat cannot reach.
std::optional<int64_t> regularFileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

std::string mediaType(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // The dot must belong to the last path part: in "/a.b/clip" the dot is at 2 and the last slash
  // at 4, so there is no extension and ui::MimeType decides.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".mp3", "audio/mpeg"},  {".m4a", "audio/mp4"}, {".aac", "audio/aac"},
        {".flac", "audio/flac"}, {".ogg", "audio/ogg"}, {".oga", "audio/ogg"},
        {".opus", "audio/ogg"},  {".wav", "audio/wav"}, {".mp4", "video/mp4"},
        {".webm", "video/webm"},
    };
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return std::string(type);
    }
  }
  return ui::MimeType(path);
}

// Files of the laid-out folder are answered as a folder mapping would answer them; the page's
// documents carry their own policy. Files from the embedded tree get the policy as a header.
void pageHeaders(Answer& a, const std::string& type, bool withPolicy) {
  a.headers = {
      {"Content-Type", type}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  if (withPolicy) a.headers.emplace_back("Content-Security-Policy", PagePolicy());
}

Answer mediaNotFound() {
  Answer a;
  a.status = 404;
  a.headers = {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}};
  return a;
}

// Resolves the path to a regular file under root, then answers by what ParseRange says. A bad
// path, a missing file and a file that cannot be opened all end in the same 404.
Answer mediaAnswer(const std::string& root, std::string_view rawPath, std::string_view range,
                   std::string_view bareType) {
  Answer a;
  std::optional<std::string> path = unescape(rawPath);
  std::optional<std::string> file;
  if (path) file = ui::CleanPath(*path);
  // Two dots anywhere refuse the path, even inside a name such as "/a..b.mp3". The root itself is
  // refused too, so it never gets the index page added below.
  if (file && (*file == "/" || file->find("..") != std::string::npos)) file.reset();
  // A folder's address answers its index page, as a site's embed pages are addressed.
  if (file && path->ends_with('/')) *file += "/index.html";
  std::optional<int64_t> size;
  const std::string full = file ? root + *file : "";
  // With an empty root, full would be an absolute path from the top of the file system, so nothing
  // is looked up.
  if (file && !root.empty()) size = regularFileSize(full);
  if (!size) return mediaNotFound();
  const std::string leaf = file->substr(file->rfind('/') + 1);
  // bareType applies only to a last part without a dot: "/player/api" gets it, while
  // "/player/api.js" goes by its extension.
  const std::string type = !bareType.empty() && leaf.find('.') == std::string::npos
                               ? std::string(bareType)
                               : mediaType(*file);
  const std::string total = std::to_string(*size);
  ByteRange r;
  switch (ParseRange(range, *size, kMediaChunk, r)) {
    case RangeAsk::Unsatisfiable:
      a.status = 416;
      // The star form tells the client the real size, so it can ask again within it.
      a.headers = {{"Content-Range", "bytes */" + total}, {"Cache-Control", "no-store"}};
      return a;
    case RangeAsk::None: {
      // A whole-file read (a page fetching the file to decode it) gets the whole file.
      std::optional<std::string> bytes = readPart(full, 0, *size);
      if (!bytes) break;
      a.body = std::move(*bytes);
      a.headers = {{"Content-Type", type},
                   {"Accept-Ranges", "bytes"},
                   {"Content-Length", total},
                   {"Cache-Control", "no-store"},
                   {"X-Content-Type-Options", "nosniff"}};
      return a;
    }
    case RangeAsk::Ok: {
      // r.last is inclusive, hence the + 1.
      std::optional<std::string> bytes = readPart(full, r.first, r.last - r.first + 1);
      if (!bytes) break;
      a.status = 206;
      a.body = std::move(*bytes);
      // The range and length are built from the bytes actually read, not from those asked for: 500
      // bytes from 0 of a 1000-byte file give "bytes 0-499/1000".
      a.headers = {
          {"Content-Type", type},
          {"Accept-Ranges", "bytes"},
          {"Content-Range", "bytes " + std::to_string(r.first) + "-" +
                                std::to_string(r.first + static_cast<int64_t>(a.body.size()) - 1) +
                                "/" + total},
          {"Content-Length", std::to_string(a.body.size())},
          {"Cache-Control", "no-store"},
          {"X-Content-Type-Options", "nosniff"}};
      return a;
    }
  }
  return mediaNotFound();
}

}  // namespace

// out is written only for Ok. A missing header or another unit gives None, which leads to a
// whole-file answer; a malformed or unreachable range gives Unsatisfiable.
RangeAsk ParseRange(std::string_view header, int64_t size, int64_t maxBytes, ByteRange& out) {
  header = trim(header);
  if (header.empty()) return RangeAsk::None;
  if (header.substr(0, 6) != "bytes=") return RangeAsk::None;  // a unit we do not know
  std::string_view range = header.substr(6);
  range = trim(range.substr(0, range.find(',')));
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return RangeAsk::Unsatisfiable;
  std::string_view a = trim(range.substr(0, dash));
  std::string_view b = trim(range.substr(dash + 1));
  int64_t first = 0;
  int64_t last = size - 1;
  if (a.empty()) {  // the last n bytes
    int64_t n = 0;
    if (!parseInt(b, n) || n == 0 || size == 0) return RangeAsk::Unsatisfiable;
    // "bytes=-500" of 2000 bytes starts at 1500; asking for more than the file holds starts at 0.
    first = std::max<int64_t>(0, size - n);
  } else {
    if (!parseInt(a, first)) return RangeAsk::Unsatisfiable;
    if (!b.empty()) {
      // The order of the two ends is checked before the cut to the file's end, so "900-5000" of
      // 1000 bytes becomes 900-999 while "900-800" is refused.
      if (!parseInt(b, last) || last < first) return RangeAsk::Unsatisfiable;
      last = std::min(last, size - 1);
    }
    // This also catches an empty file, where even "bytes=0-" has no byte to give.
    if (first >= size) return RangeAsk::Unsatisfiable;
  }
  out.first = first;
  // "bytes=0-" on a file of 10,000,000 bytes with the 4 MiB limit gives 0-4194303, and the client
  // asks again for the rest. The cut keeps the start of the range, for the "last n bytes" form
  // too.
  out.last = std::min(last, first + maxBytes - 1);
  return RangeAsk::Ok;
}

Answer AnswerPage(const Hosts& hosts, std::string_view rawPath) {
  Answer a;
  std::optional<std::string> path = unescape(rawPath);
  std::optional<std::string> file = path ? ui::PagePath(*path) : std::nullopt;
  // The laid-out folder and the embedded tree exclude each other: a file missing from a set
  // webRoot is a 404 and is not looked up through serve.
  if (file && !hosts.webRoot.empty()) {
    std::string full = hosts.webRoot + *file;
    if (std::optional<int64_t> size = regularFileSize(full)) {
      if (std::optional<std::string> bytes = readPart(full, 0, *size)) {
        a.body = std::move(*bytes);
        pageHeaders(a, ui::MimeType(*file), false);
        return a;
      }
    }
  } else if (file && hosts.serve) {
    if (std::optional<ui::Served> s = hosts.serve(*file)) {
      a.body = std::string(s->bytes);
      pageHeaders(a, s->type, true);
      return a;
    }
  }
  a.status = 404;
  pageHeaders(a, "text/plain", hosts.webRoot.empty());
  return a;
}

Answer AnswerMedia(const Hosts& hosts, std::string_view rawPath, std::string_view range) {
  return AnswerMedia(hosts, rawPath, range, hosts.mediaRoot);
}

Answer AnswerMedia(const Hosts& hosts, std::string_view rawPath, std::string_view range,
                   const std::string& root, std::string_view bareType) {
  // The headers below are added whatever the status, so the page can see a 404 or 416 as such and
  // not as a cross-origin failure.
  Answer a = mediaAnswer(root, rawPath, range, bareType);
  // The page (another origin) reads these files, ranges and all.
  a.headers.emplace_back("Access-Control-Allow-Origin", "https://" + hosts.page);
  // Scripts can read only a few headers of a cross-origin answer unless they are named here, and
  // Content-Range is not among those few.
  a.headers.emplace_back("Access-Control-Expose-Headers",
                         "Content-Range, Accept-Ranges, Content-Length");
  return a;
}

std::string HttpsHost(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return "";
  std::string head(url.substr(0, kScheme.size()));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (head != kScheme) return "";
  std::string_view rest = url.substr(kScheme.size());
  std::string host(rest.substr(0, rest.find_first_of("/?#")));
  if (size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  if (size_t colon = host.find(':'); colon != std::string::npos) host.erase(colon);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host;
}

std::string UrlPath(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  size_t slash = rest.find('/');
  size_t end = rest.find_first_of("?#");
  if (slash == std::string_view::npos || (end != std::string_view::npos && end < slash)) return "/";
  std::string_view path = rest.substr(slash, end == std::string_view::npos ? end : end - slash);
  return std::string(path);
}

// pipe is held by reference and used from the worker, so it must outlive this object.
Fetcher::Fetcher(Pipe& pipe, Hosts hosts) : pipe_(pipe), hosts_(std::move(hosts)) {
  worker_ = std::thread([this] { loop(); });
}

Fetcher::~Fetcher() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, or the worker could test the old value, miss the notification and sleep
    // on while the join waits.
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void Fetcher::Take(const wire::Object& params) {
  Job job;
  job.requestId = wire::OptString(&params, "requestId", "");
  const wire::Object* request = wire::OptObject(&params, "request");
  job.url = wire::OptString(request, "url", "");
  if (const wire::Object* headers = wire::OptObject(request, "headers")) {
    for (const auto& [name, value] : *headers) {
      // Matches "Range" and "range" and no other spelling; without a match the job asks for the
      // whole file.
      if (name.size() == 5 && (name[0] == 'R' || name[0] == 'r') && name.substr(1) == "ange") {
        job.range = wire::toString(value).value_or("");
      }
    }
  }
  // Without an id no answer could be matched to the request.
  if (job.requestId.empty()) return;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void Fetcher::loop() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Checked before the queue, so jobs still waiting at shutdown are dropped unanswered.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so Take can queue more while a file is being read.
    answer(job);
  }
}

// Sends exactly one command per job, either fulfilling or failing the request.
void Fetcher::answer(const Job& job) {
  const std::string host = HttpsHost(job.url);
  Answer a;
  // HttpsHost gives "" for any address that is not https. Without the test for empty, such an
  // address would match a host left unset.
  if (!host.empty() && host == hosts_.page) {
    a = AnswerPage(hosts_, UrlPath(job.url));
  } else if (!host.empty() && host == hosts_.media) {
    // Runs on the worker, so any wait in it also delays the jobs queued behind this one.
    if (hosts_.beforeMedia) hosts_.beforeMedia(job.range);
    a = AnswerMedia(hosts_, UrlPath(job.url), job.range);
  } else if (auto site = std::find_if(hosts_.moreMedia.begin(), hosts_.moreMedia.end(),
                                      [&](const MediaSite& m) { return m.host == host; });
             !host.empty() && site != hosts_.moreMedia.end()) {
    a = AnswerMedia(hosts_, UrlPath(job.url), job.range, site->root, site->bareType);
  } else {
    pipe_.Send("Fetch.failRequest",
               wire::Object{{"requestId", job.requestId}, {"errorReason", "BlockedByClient"}});
    return;
  }
  wire::List headers;
  for (auto& [name, value] : a.headers) {
    headers.push_back(wire::Object{{"name", name}, {"value", value}});
  }
  // The body goes inside a JSON message, and base64 lets any file bytes travel there as text.
  pipe_.Send("Fetch.fulfillRequest", wire::Object{{"requestId", job.requestId},
                                                  {"responseCode", a.status},
                                                  {"responseHeaders", std::move(headers)},
                                                  {"body", base64(a.body)}});
}

}  // namespace palimbrosa::win
