/*
 * Asks the video site's oEmbed endpoint about single ids and uses the answers to choose from a
 * list. FirstPlayable takes what the Book already knows, sends the unknown ids in batches to ask,
 * and writes the verdicts back. ask runs each check on a detached thread through safeCheck, so a
 * failure or a late answer counts as unknown instead of stopping the choice.
 */
#include "playable/probe.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "jrt/text.h"
#include "wire/guard.h"

namespace palimbrosa::playable {

ClientConfig ProbeLimits() {
  ClientConfig c;
  c.name = "probe";
  c.wholeMs = 6000;
  c.connectMs = 2500;
  c.tlsMs = 3500;
  c.headerMs = 3500;
  c.maxIdle = 4;
  c.idleSec = 30;
  // A redirect comes back as its own 3xx status, which VerdictFor judges as unknown.
  c.follow = false;
  return c;
}

base::Cell<VideoOembed> OembedSite{VideoOembed{}};
base::Cell<std::shared_ptr<const Client>> ProbeClient{std::make_shared<const Client>(ProbeLimits())};

int VerdictFor(int status, std::string_view body) {
  std::string_view b = jrt::Trim(body);
  if (status == 200)
    return b.find("\"html\"") != std::string_view::npos &&
                   b.find("YouTube") != std::string_view::npos
               ? kPlays
               : kUnknown;
  const int len = jrt::Len(b);
  // Refusals are recognised only in short bodies of 1 to 200 characters, so a long error page with
  // the same status judges nothing.
  if (len < 1 || len > 200) return kUnknown;
  const std::string low = jrt::ToLower(b);
  auto has = [&](std::string_view w) { return low.find(w) != std::string::npos; };
  if (status == 401 && has("unauthorized")) return kRefused;
  if (status == 404 && has("not found")) return kGone;
  if (status == 400 && has("bad request")) return kGone;
  return kUnknown;
}

int Check(const std::string& id) {
  try {
    if (id.size() != 11 || !wire::OkYtId(id) || !wire::OkVideoId(id)) return kUnknown;
    std::shared_ptr<const Client> client = ProbeClient.Load();
    if (!client) return kUnknown;
    const VideoOembed site = OembedSite.Load();
    Request r;
    // The inner address is encoded whole: its "?v=" becomes "%3Fv%3D" and stays inside the url
    // parameter.
    r.url = site.endpoint + "?format=json&url=" + urlEncode(site.watch + "?v=" + id);
    r.headers = {{"Accept", "application/json"}};
    // A longer body is cut here and still counts as an answer, so VerdictFor sees at most the
    // first 8192 bytes.
    r.maxBody = 8192;
    auto got = client->Do(r);
    if (!got.ok()) return kUnknown;
    return VerdictFor(got->status, jrt::DecodeUTF8(got->body));
  } catch (...) {
    return kUnknown;
  }
}

std::shared_ptr<Probe> DefaultProbe() {
  return std::make_shared<ProbeFunc>([](const std::string& id) { return Check(id); });
}

int safeCheck(Probe* probe, const std::string& id) {
  if (!probe) return kUnknown;
  try {
    return probe->Check(id);
  } catch (...) {
    return kUnknown;
  }
}

namespace {

// What the probe tasks of one ask share with it. Every task holds it (and the probe), so an
// answer that comes after the wait lands in memory that still lives, and nobody reads it.
struct askSlots {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<answer> slots;
  size_t signalled = 0;
};

}  // namespace

std::vector<answer> ask(const std::vector<std::string>& ids, const std::vector<int>& indexes,
                        std::shared_ptr<Probe> probe, int64_t waitMs) {
  auto shared = std::make_shared<askSlots>();
  shared->slots.resize(indexes.size());
  for (size_t k = 0; k < indexes.size(); k++) {
    // The id is copied for the thread, which may still run after the caller's list is gone.
    std::string id = ids[static_cast<size_t>(indexes[k])];
    std::thread([shared, probe, k, id = std::move(id)] {
      const int v = safeCheck(probe.get(), id);
      std::lock_guard lock(shared->mu);
      shared->slots[k] = answer{true, v};
      shared->signalled++;
      shared->cv.notify_all();
    }).detach();
  }
  std::unique_lock lock(shared->mu);
  // The count is checked under the same mutex that guards the slots. A wait of zero or less
  // becomes 1 ms.
  shared->cv.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(waitMs, 1)),
                      [&] { return shared->signalled == indexes.size(); });
  // Copied while the lock is still held, so a late thread cannot write into the slots meanwhile.
  // Unanswered ones keep done false.
  return shared->slots;
}

int FirstPlayable(const std::vector<std::string>& ids, std::shared_ptr<Probe> probe,
                  std::shared_ptr<Book> book, int parallel, int maxChecks, int64_t waitMs) {
  if (ids.empty()) return -1;
  if (parallel < 1) parallel = 1;
  const int n = static_cast<int>(ids.size());
  int i = 0, checks = 0, fallback = -1;
  auto standing = [&](const std::string& id) {
    // An empty id counts as refused, so it is neither probed nor taken as the fallback.
    if (id.empty()) return kRefused;
    if (!book) return kUnknown;
    const int v = book->Verdict(id);
    // Once the probe has been contradicted twice, its remembered refusals count as unknown and the
    // id is probed again. A player's refusal still stands.
    if ((v == kRefused || v == kGone) && book->Source(id) == kFromProbe && !book->OembedTrusted())
      return kUnknown;
    return v;
  };
  while (i < n && checks < maxChecks) {
    std::vector<int> batch;
    int known = -1;
    while (i < n && static_cast<int>(batch.size()) < parallel && checks < maxChecks) {
      const int s = standing(ids[static_cast<size_t>(i)]);
      const int at = i++;
      if (s == kPlays) {
        // The batch ends at an id known to play, but the unknown ids before it are probed first
        // because they come earlier. With id 0 unknown and id 1 known, 0 wins if its probe says it
        // plays, otherwise 1.
        known = at;
        break;
      }
      if (s == kRefused || s == kGone) continue;
      batch.push_back(at);
      checks++;
    }
    if (batch.empty()) {
      if (known >= 0) return known;
      continue;
    }
    const std::vector<answer> got = ask(ids, batch, probe, waitMs);
    int first = -1;
    bool anyVerdict = false;
    for (size_t k = 0; k < batch.size(); k++) {
      const std::string& id = ids[static_cast<size_t>(batch[k])];
      const int v = got[k].done ? got[k].verdict : kUnknown;
      if (v != kUnknown) anyVerdict = true;
      if (book && v != kUnknown) book->NoteCheck(id, v);
      int effect = v;
      // The Book still gets the refusal as given; only the choice treats it as unknown, which lets
      // the id become the fallback.
      if (book && (v == kRefused || v == kGone) && !book->OembedTrusted()) effect = kUnknown;
      if (effect == kPlays && first < 0) first = batch[k];
      if (effect == kUnknown && fallback < 0) fallback = batch[k];
    }
    if (first >= 0) return first;
    if (known >= 0) return known;
    // When a whole batch brings no verdict, further batches would likely only cost more waiting,
    // so probing stops.
    if (!anyVerdict) break;
  }
  if (book) {
    // Ids left over after the check limit or a silent batch can still win, but only on a
    // remembered verdict.
    for (int j = i; j < n; j++) {
      const std::string& id = ids[static_cast<size_t>(j)];
      if (!id.empty() && book->Verdict(id) == kPlays) return j;
    }
  }
  return fallback;
}

}  // namespace palimbrosa::playable
