// Answers the browser's requests for our made-up https hosts: the page's files (from the
// laid-out folder, or from the embedded tree when there is none) and the media folder, whose
// files are answered in ranges so that players can seek. Files are read and encoded on a worker
// thread of their own, so a large answer never holds up the UI thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ui/serve.h"
#include "wire/value.h"

namespace palimbrosa::win {

class Pipe;

// The byte range asked for by a Range header, against a file of the given size.
struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;  // inclusive
};
enum class RangeAsk { None, Ok, Unsatisfiable };
// Reads "bytes=a-b", "bytes=a-" and "bytes=-n" (one range only; a list is read as its first);
// the answer is cut to maxBytes.
RangeAsk ParseRange(std::string_view header, int64_t size, int64_t maxBytes, ByteRange& out);

// The largest piece of a media file answered at once.
inline constexpr int64_t kMediaChunk = 4 << 20;

// An answer, as Fetch.fulfillRequest takes it (without the request id).
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A further host answered from a folder as the media folder is (no hold before its answers).
struct MediaSite {
  std::string host;
  std::string root;
  // The type of a file addressed without an extension, as a site's script at a bare address is
  // ("" for the usual reading of the name).
  std::string bareType;
};

struct Hosts {
  std::string page;     // host name of the page, "palimbrosa.invalid"
  std::string webRoot;  // the laid-out folder, or "" to serve from `serve`
  std::function<std::optional<ui::Served>(std::string_view)> serve;
  std::string media;  // host name of the media folder
  std::string mediaRoot;
  std::function<void(std::string_view range)> beforeMedia;  // see Options::BeforeMedia
  std::vector<MediaSite> moreMedia;
};

// The answer for a page file; path is the address path without query.
Answer AnswerPage(const Hosts& hosts, std::string_view path);
// The answer for a media file; range is the request's Range header ("" when none).
Answer AnswerMedia(const Hosts& hosts, std::string_view path, std::string_view range);
// The same from another folder (a further media host's).
Answer AnswerMedia(const Hosts& hosts, std::string_view path, std::string_view range,
                   const std::string& root, std::string_view bareType = "");

// The Content-Security-Policy of page files answered from the embedded tree.
const std::string& PagePolicy();

class Fetcher {
 public:
  Fetcher(Pipe& pipe, Hosts hosts);
  ~Fetcher();  // stops after the answer in hand
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // One Fetch.requestPaused event (its params). Any request not for our hosts is refused.
  void Take(const wire::Object& params);

 private:
  struct Job {
    std::string requestId;
    std::string url;
    std::string range;
  };
  void loop();
  void answer(const Job& job);

  Pipe& pipe_;
  const Hosts hosts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

// The host name of an https address, lower-cased ("" when it is not https), and its path
// (from the first "/" after the host, "/" when none, cut at "?" or "#").
std::string HttpsHost(std::string_view url);
std::string UrlPath(std::string_view url);

}  // namespace palimbrosa::win
