// The probe (the video site's oEmbed answer about one id), the verdict an answer means, and
// FirstPlayable, which picks the first playable id of a list while probing a few at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "playable/book.h"
#include "base/cell.h"
#include "playable/web.h"

namespace palimbrosa::playable {

class Probe {
 public:
  virtual ~Probe() = default;
  // A verdict; any task.
  virtual int Check(const std::string& id) = 0;
};

class ProbeFunc : public Probe {
 public:
  explicit ProbeFunc(std::function<int(const std::string&)> fn) : fn_(std::move(fn)) {}
  int Check(const std::string& id) override { return fn_ ? fn_(id) : kUnknown; }

 private:
  std::function<int(const std::string&)> fn_;
};

// The oEmbed probe of one video id: 0 for anything but an 11-character video-site id, and for
// every failure.
int Check(const std::string& id);
// The default probe: Check as a Probe.
std::shared_ptr<Probe> DefaultProbe();

// The verdict an oEmbed answer means.
int VerdictFor(int status, std::string_view body);

// The index of the first playable id, or of the first id no answer could judge, or -1. Probe
// tasks may outlive the call: they share the probe and the Book, never the caller's stack.
int FirstPlayable(const std::vector<std::string>& ids, std::shared_ptr<Probe> probe,
                  std::shared_ptr<Book> book, int parallel, int maxChecks, int64_t waitMs);

struct answer {
  bool done = false;
  int verdict = 0;
};
// Probes ids[indexes[k]] on a task each and waits for them all, or waitMs; answer k belongs to
// indexes[k]. Late answers are dropped.
std::vector<answer> ask(const std::vector<std::string>& ids, const std::vector<int>& indexes,
                        std::shared_ptr<Probe> probe, int64_t waitMs);
// The probe's verdict, 0 when there is no probe or it failed.
int safeCheck(Probe* probe, const std::string& id);

// The video site's oEmbed endpoint and its watch page, whose address the probe asks about.
struct VideoOembed {
  std::string endpoint = "https://www.youtube.com/oembed";
  std::string watch = "https://www.youtube.com/watch";
};
extern base::Cell<VideoOembed> OembedSite;
// The probe's client: the application installs its own at start-up. This package's default
// keeps the probe's limits but adds no user agent and takes only the environment's proxy.
extern base::Cell<std::shared_ptr<const Client>> ProbeClient;
// The probe's limits, without user agent or proxy rule.
ClientConfig ProbeLimits();

}  // namespace palimbrosa::playable
