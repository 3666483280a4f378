/*
 * Turns a video title and a song length into timed lines by asking the lyrics service in up to two
 * steps. FetchLyrics first requests the exact record for the title's artist and track; when that
 * yields no lines it runs a free-text search and lyricsPick chooses by length. Both steps go
 * through lyricsGet and lyricsFromRecord, and they share the client held in LyricsClient.
 */
#include "app/karaoke/lyrics.h"

#include <cstdlib>
#include <utility>

#include "app/core/proxy.h"
#include "app/core/web.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {

namespace {

constexpr int kNameUnits = 80;
constexpr size_t kSearchExamined = 30;
// How far in seconds a search result's length may be from the song's; also the distance of a
// result that gives no length.
constexpr int64_t kLengthSlack = 8;

// A missing key and a value that does not convert to text both give an empty string.
std::string textOf(const wire::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return "";
  return wire::toString(it->second).value_or("");
}

}  // namespace

playable::ClientConfig lyricsLimits() {
  playable::ClientConfig c;
  c.name = "lyrics";
  c.wholeMs = 12000;
  c.follow = true;
  c.proxy = proxyForRequest;
  return c;
}

base::Cell<std::shared_ptr<const playable::Client>> LyricsClient{
    std::make_shared<const playable::Client>(lyricsLimits())};

std::optional<std::string> lyricsGet(const std::string& url, bool* answered) {
  if (answered) *answered = false;
  // The loaded pointer keeps this client alive for the whole request, even if LyricsClient is
  // given another one meanwhile.
  std::shared_ptr<const playable::Client> client = LyricsClient.Load();
  if (!client) return std::nullopt;
  playable::Request r;
  r.url = url;
  r.headers = {{"User-Agent", kLyricsUserAgent}, {"Accept", "application/json"}};
  r.maxBody = kLyricsMaxBody;
  base::Result<playable::Response> got = client->Do(r);
  // A 404 still counts as answered; it is a request that failed outright that leaves this false.
  if (answered) *answered = got.ok();
  if (!got.ok() || got->status != 200) return std::nullopt;
  return std::move(got->body);
}

std::optional<LyricsFound> lyricsFromRecord(const wire::Value& record) {
  const wire::Object* o = record.ifObject();
  if (o == nullptr) return std::nullopt;
  LyricsFound f;
  if (auto synced = o->find("syncedLyrics"); synced != o->end() && !synced->second.isNull())
    f.Lines = karaoke::Parse(wire::toString(synced->second).value_or(""));
  if (auto inst = o->find("instrumental"); inst != o->end())
    f.Instrumental = wire::toBool(inst->second).value_or(false);
  // An instrumental record passes without lines, so lyricsPick and FetchLyrics test Lines again
  // themselves.
  if (!karaoke::Usable(f.Lines) && !f.Instrumental) return std::nullopt;
  f.TrackName = wire::Text(textOf(*o, "trackName"), kNameUnits);
  f.ArtistName = wire::Text(textOf(*o, "artistName"), kNameUnits);
  if (auto d = o->find("duration"); d != o->end())
    f.DurationSec = wire::toInt(d->second).value_or(0);
  return f;
}

std::optional<LyricsFound> lyricsPick(const wire::List& records, int64_t durationSec) {
  std::optional<LyricsFound> best;
  int64_t bestDistance = 0;
  // The limit counts records looked at, including those skipped for having no lines.
  for (size_t i = 0; i < records.size() && i < kSearchExamined; i++) {
    std::optional<LyricsFound> f = lyricsFromRecord(records[i]);
    if (!f || f->Lines.empty()) continue;
    if (durationSec <= 0) return f;
    // For a 200 s song, results of 205 s, no length and 199 s get distances 5, 8 and 1, so the
    // last wins. A tie keeps the earlier result.
    const int64_t distance =
        f->DurationSec > 0 ? std::llabs(f->DurationSec - durationSec) : kLengthSlack;
    if (distance > kLengthSlack || (best && distance >= bestDistance)) continue;
    best = std::move(f);
    bestDistance = distance;
  }
  return best;
}

std::optional<LyricsFound> FetchLyrics(std::string_view title, int64_t durationSec,
                                       bool* unreached) {
  if (unreached) *unreached = false;
  const karaoke::Query q = karaoke::QueryFromTitle(title);
  if (q.Track.empty()) return std::nullopt;
  const std::string origin = Sites.Load().lyricsOrigin;
  bool answered = false;
  // The exact request needs an artist; without one, answered stays false and the search alone
  // decides unreached.
  if (!q.Artist.empty()) {
    std::string url = origin + "/api/get?artist_name=" + playable::queryEscape(q.Artist) +
                      "&track_name=" + playable::queryEscape(q.Track);
    if (durationSec > 0) url += "&duration=" + std::to_string(durationSec);
    std::optional<std::string> body = lyricsGet(url, &answered);
    if (body) {
      if (base::Result<wire::Object> record = wire::Decode(*body); record.ok()) {
        std::optional<LyricsFound> f = lyricsFromRecord(wire::Value(std::move(*record)));
        // An instrumental record without lines does not end the look-up; the search may still find
        // lines.
        if (f && !f->Lines.empty()) return f;
      }
    }
  }
  bool searched = false;
  std::optional<std::string> body =
      lyricsGet(origin + "/api/search?q=" + playable::queryEscape(q.FreeText()), &searched);
  if (unreached) *unreached = !answered && !searched;
  if (!body) return std::nullopt;
  base::Result<wire::List> records = wire::DecodeArray(*body);
  if (!records.ok()) return std::nullopt;
  return lyricsPick(*records, durationSec);
}

}  // namespace palimbrosa::app
