/*
 * Keeps two bounded, locked lookups from a video id, one to its title and one to its length, and
 * feeds them with what is learned about songs. Each pairs a map with a deque that decides which id
 * is dropped when the book is full. A title that arrives here also fills untitled queue entries,
 * through the host directly or by a command from a member, and is then passed on to the radio.
 * Invalid ids and empty titles change nothing.
 */
#include "app/songs/titles.h"

#include <algorithm>

#include "app/app.h"
#include "app/songs/songs.h"
#include "wire/guard.h"

namespace palimbrosa::app {

std::string titleBook::get(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = m.find(id);
  return it == m.end() ? "" : it->second;
}

bool titleBook::put(const std::string& id, const std::string& title) {
  if (!wire::OkVideoId(id)) return false;
  std::string t = wire::Text(title, 160);
  if (t.empty()) return false;
  std::lock_guard lock(mu);
  auto it = m.find(id);
  if (it != m.end()) {
    if (it->second == t) return false;
    // The old place has to go before the id is appended again; a leftover entry would later reach
    // the front and erase the fresh title from the map.
    order.erase(std::find(order.begin(), order.end(), id));
  }
  m[id] = std::move(t);
  order.push_back(id);
  while (order.size() > kMax) {
    m.erase(order.front());
    order.pop_front();
  }
  return true;
}

void durationBook::note(const std::string& id, int64_t ms) {
  if (!wire::OkVideoId(id) || ms <= 0 || ms > kMaxMs) return;
  std::lock_guard lock(dursMu);
  // A full book drops the id noted first, even if its length was updated a moment ago: the 65th id
  // pushes out the first.
  if (!durs.count(id)) {
    durOrd.push_back(id);
    if (durOrd.size() > kMax) {
      durs.erase(durOrd.front());
      durOrd.pop_front();
    }
  }
  durs[id] = ms;
}

int64_t durationBook::of(const std::string& id) {
  std::lock_guard lock(dursMu);
  auto it = durs.find(id);
  return it == durs.end() ? 0 : it->second;
}

void Songs::noteSourceTitle(const std::string& videoId, const std::string& title) {
  if (!wire::OkVideoId(videoId)) return;
  const std::string t = wire::Text(title, 160);
  if (t.empty()) return;
  const bool isNew = app.titles.put(videoId, t);
  bool untitled = false;
  int r = 0;
  std::shared_ptr<party::Host> h;
  std::shared_ptr<party::Client> c;
  {
    // The queue is only read under the lock; the decision is carried out in locals so that the
    // sending below happens without app.mu.
    std::lock_guard lock(app.mu);
    for (const wire::QueueItem& it : app.queue)
      if (!it.IsFileItem() && it.Title.empty() && it.VideoId == videoId) untitled = true;
    r = app.role;
    h = app.host;
    c = app.client;
  }
  if (untitled) {
    if (r == 1 && h)
      h->QueueTitle(videoId, t);
    else if (r == 2 && c)
      c->send({{"type", "cmd_queue_title"}, {"videoId", videoId}, {"title", t}});
  }
  if (isNew)
    app.rec->Note("PARTY", "🏷 title from the source for " + videoId + ": " + wire::Text(t, 60));
  app.post([this, videoId, t] { radioTitle(videoId, t); });
}

void Songs::noteDurationOf(const std::string& videoId, int64_t ms) {
  durations.note(videoId, ms);
}

int64_t Songs::DurationOf(const std::string& videoId) {
  return durations.of(videoId);
}

}  // namespace palimbrosa::app
