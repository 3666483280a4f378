// Sharing crate tracks with the party and copying party files to this PC. As the sharer, a crate
// track is registered with this PC's file server and played or queued with the server's address
// and port, the same way whether this PC hosts or is a member. As a receiver, whatever the role,
// this PC copies the song that plays and the queue's next two file songs into its media folder
// and tells the page where each is. Skip the silence and loop the crate act on the party here.
#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "app/app.h"
#include "app/dj/dj.h"
#include "app/party/party.h"
#include "app/songs/playrun.h"
#include "app/songs/songs.h"
#include "app/staying/staying.h"
#include "app/timing/timing.h"
#include "wire/guard.h"

namespace palimbrosa::app {

namespace {

// The failures no retry in this party mends.
bool permanent(filesrv::Fault f) {
  // A kind not listed here, one added later included, falls to the default and is tried again
  // after the retry gap. A listed one goes into permFail, which stops further copies of that id.
  switch (f) {
    case filesrv::Fault::kNotMusic:
    case filesrv::Fault::kTooBig:
    case filesrv::Fault::kGone:
    case filesrv::Fault::kEmpty:
    case filesrv::Fault::kBadId:
    case filesrv::Fault::kBadAddress:
    case filesrv::Fault::kBadPort:
      return true;
    default:
      return false;
  }
}

std::mt19937_64& djRandom() {
  // Each thread has an engine of its own, seeded at its first use there, so shuffles on different
  // tasks need no lock.
  thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

// The party's file ids: the state's when it is a file song, then the queue's file items'.
std::vector<std::string> partyFiles(const wire::PlaybackState& s,
                                    const std::vector<wire::QueueItem>& q) {
  // An id can come twice, when the song that plays is also queued; both callers cope with that.
  std::vector<std::string> ids;
  if (s.IsFile()) ids.push_back(s.FileId);
  for (const wire::QueueItem& it : q)
    if (it.IsFileItem()) ids.push_back(it.FileId);
  return ids;
}

}  // namespace

// ---- the sharer's side ----

std::string Dj::djAddr() {
  // An address from djShareAddr goes ahead of every other and is not checked here; djShare still
  // refuses it when it is not a LAN one.
  if (std::string a = djShareAddr(); !a.empty()) return a;
  const karSnapshot p = app.karSnap();
  // In the order of how surely the party reaches it.
  std::vector<std::string> candidates;
  // Role 2 is a member, whose own end of the line to the host is tried first; role 1 is the host,
  // whose address counts only when it is private.
  if (p.role == 2 && p.client) candidates.push_back(p.client->LocalIp());
  if (p.role == 1 && wire::PrivateIp(p.hostIp)) candidates.push_back(p.hostIp);
  candidates.push_back(app.partyFacet().localIpCached());
  return djShareAddrOf(candidates);
}

// Two passes: the first LAN address wins wherever it stands, else the first that is not empty.
// From {"", A, B} with only B on a LAN the answer is B; without B it is A, which djShare then
// refuses but names in its log line.
std::string djShareAddrOf(const std::vector<std::string>& candidates) {
  for (const std::string& ip : candidates)
    if (wire::LanIp(ip)) return ip;
  for (const std::string& ip : candidates)
    if (!ip.empty()) return ip;
  return "";
}

// Each way to fail shows its own toast before returning nullopt, so callers just stop and need not
// tell the user again.
std::optional<Dj::shared> Dj::djShare(const djTrack& t) {
  djRun& r = djInit();
  std::optional<filesrv::Stored> file = r.cache->Path(t.Id);
  if (!file) {
    app.toastKey("DJ_GONE", {{"n", 0}, {"name", t.Title}});
    return std::nullopt;
  }
  const std::string ip = djAddr();
  // The copies on every device take only LAN addresses: a song shared on another one would play
  // here and fail for good everywhere else.
  const bool lan = wire::LanIp(ip);
  base::Result<int> port = base::Fail("not started");
  {
    // Under the lifecycle lock a leaving cannot put a fresh server in place between the start
    // and the registration.
    std::lock_guard lock(r.srvMu);
    // Start is called for every share, which is also how the fresh server left by djPartyLeft gets
    // going. Without a LAN address nothing is registered, since the share is refused below.
    port = r.srv->Start();
    if (port.ok() && lan) r.srv->Register(t.Id, file->path);
  }
  if (!port.ok()) {
    app.rec->Note("WARN", "🎧 this PC's file server could not start: " + port.error());
    app.toastKey("DJ_NO_SERVER", {{"n", 0}, {"name", ""}});
    return std::nullopt;
  }
  if (!lan) {
    app.rec->Note("WARN", "🎧 no address on the party's network to share from: " + ip);
    app.toastKey("DJ_NO_ADDR", {{"n", 0}, {"name", ""}});
    return std::nullopt;
  }
  // Reached only by a share that succeeded; a refused one leaves the copy's last use as it was.
  r.cache->Touch(t.Id);
  return shared{ip, *port, file->kind};
}

void Dj::djPlayId(const std::string& id) {
  std::optional<djTrack> t = djTrackOf(id);
  if (!t) return;
  {
    // The lock covers the role check alone. djPlayTrack starts the server and emits to the page,
    // and runs without app.mu.
    std::lock_guard lock(app.mu);
    if (app.role == 0) return;
  }
  djPlayTrack("▶ play now", *t);
}

// True means the track was shared and the command handed on, not that the party has begun to play
// it.
bool Dj::djPlayTrack(const std::string& reason, const djTrack& t) {
  std::optional<shared> s = djShare(t);
  if (!s) return false;
  const std::string title = wire::Text(djTrackName(t), 160);
  app.rec->Note("PARTY", fmt::format("🎧 {}: {} from this PC ({}:{})", reason, wire::Text(title, 80),
                                     s->ip, s->port));
  // The page learns the local URL before the load command goes out, so it can already find the
  // file when the party's state names it.
  djEmitUrl(t.Id, s->kind);
  const karSnapshot p = app.karSnap();
  app.partyFacet().dj(
      [&] {
        if (p.host) p.host->DjLoadFile(t.Id, title, t.Size, s->ip, s->port, false);
      },
      [&] {
        if (p.client) p.client->SendCmdLoadFile(t.Id, title, t.Size, s->ip, s->port, false);
      });
  return true;
}

// An id no longer in the crate is skipped, but a failed share ends the whole run, as the next
// track would likely meet the same server or address trouble. Tracks queued before that stay
// queued.
void Dj::djQueueIds(const std::vector<std::string>& ids) {
  {
    std::lock_guard lock(app.mu);
    if (app.role == 0) return;
  }
  std::string myName, myId;
  // Read once for the whole run; only the host's own QueueAdd needs them, since a member sends the
  // item alone.
  app.settings->Read([&](const SettingsFields& f) {
    myName = f.Name;
    myId = f.Id;
  });
  int counted = 0;
  for (const std::string& id : ids) {
    std::optional<djTrack> t = djTrackOf(id);
    if (!t) continue;
    std::optional<shared> s = djShare(*t);
    if (!s) return;
    wire::QueueItem item = wire::NewQueueItem("", "file", "", wire::Text(djTrackName(*t), 160),
                                              t->Id, t->Size, s->ip, s->port, "", "", 0, {});
    djEmitUrl(t->Id, s->kind);
    // True means the item was taken over there and must not be sent here as well; it still counts
    // as queued.
    if (!app.staying().holdQueueAdd(item)) {
      const karSnapshot p = app.karSnap();
      app.partyFacet().dj(
          [&] {
            if (p.host) (void)p.host->QueueAdd(myName, myId, item);
          },
          [&] {
            if (p.client) p.client->SendQueueAdd(item);
          });
    }
    counted++;
  }
  if (counted >= 2)
    app.rec->Note("PARTY", fmt::format("🎧 {} crate tracks queued from this PC", counted));
}

// Queues what the crate holds beyond the party's present songs: ids that play or are queued
// already are left out, then the rest is cut to the room in the queue.
void Dj::djQueueAll() {
  const karSnapshot p = app.karSnap();
  const std::vector<std::string> inParty = partyFiles(p.state, p.queue);
  djRun& r = djInit();
  std::vector<std::string> ids;
  bool shuffle = false;
  {
    std::lock_guard lock(r.mu);
    for (const djTrack& t : r.crate)
      if (std::find(inParty.begin(), inParty.end(), t.Id) == inParty.end()) ids.push_back(t.Id);
    shuffle = r.opts.Shuffle;
  }
  // The shuffle comes before the cut, so the draw is from the whole crate. With 100 tracks and
  // room for 10, cutting first would give the same first ten each time.
  if (shuffle) std::shuffle(ids.begin(), ids.end(), djRandom());
  // A queue of 78 leaves room for 2 and one of 85 leaves 0. The test comes first because the
  // subtraction is unsigned and would wrap to a huge number.
  const size_t room = p.queue.size() >= 80 ? 0 : 80 - p.queue.size();
  if (ids.size() > room) ids.resize(room);
  djQueueIds(ids);
}

// ---- the receiver's side ----

void Dj::djEmitUrl(const std::string& id, const std::string& kind) {
  // The page gets two messages for one file: fileUrl says where it is, and djFile sets its copy to
  // ready. Elsewhere a fileUrl with an empty url says there is no file to play.
  const std::string url = djMediaUrl(id, kind);
  app.emit({{"m", "fileUrl"}, {"fileId", id}, {"url", url}});
  app.emit({{"m", "djFile"}, {"fileId", id}, {"st", "ready"}, {"pct", 100}, {"url", url}});
}

void Dj::djOnState(const wire::PlaybackState& s) {
  djAutoKickIn(150, "the party's state");
  if (s.IsFile()) djEnsure(s.FileId, s.SrvIp, s.SrvPort, true);
}

// A file already here is answered at once, on the caller's task. Only a song that is neither in
// the folder nor in the crate is copied from the sharer.
void Dj::djEnsure(const std::string& id, const std::string& ip, int port, bool now) {
  djRun& r = djInit();
  if (std::optional<filesrv::Stored> f = r.cache->Path(id)) {
    r.cache->Touch(id);
    djEmitUrl(id, f->kind);
    return;
  }
  // A crate song counts as this PC's own, so its missing file is not asked of the network; the
  // empty url tells the page there is nothing to play.
  if (djTrackOf(id)) {
    app.rec->Note("WARN", "🎧 a crate song is missing from this PC's media folder: " + id);
    app.emit({{"m", "fileUrl"}, {"fileId", id}, {"url", ""}});
    return;
  }
  // The copy can take long, so it gets a task of its own, and the strings are captured by value
  // because the caller's references end before it does.
  app.task("a party song's copy", [this, id, ip, port, now] { djFetchWait(id, ip, port, now); });
}

void Dj::djOnQueue(const std::vector<wire::QueueItem>& q) {
  djAutoKickIn(150, "the queue");
  std::vector<wire::QueueItem> next;
  for (const wire::QueueItem& it : q) {
    if (!it.IsFileItem()) continue;
    next.push_back(it);
    if (next.size() == 2) break;
  }
  if (next.empty()) return;
  djRun& r = djInit();
  {
    std::lock_guard lock(r.mu);
    // One prefetch runs at a time. A queue change that comes meanwhile starts none, and the
    // running one goes on with the items it took.
    if (r.prefetch) return;
    r.prefetch = true;
  }
  app.task("the DJ queue's copies", [this, &r, next] {
    // A destructor clears the flag so that the early return below does so too; a flag left set
    // would stop every later prefetch.
    struct clear {
      djRun& r;
      ~clear() {
        std::lock_guard lock(r.mu);
        r.prefetch = false;
      }
    } clearOnEnd{r};
    for (const wire::QueueItem& it : next) {
      if (djPartyCtx()->ended()) return;
      djFetchWait(it.FileId, it.SrvIp, it.SrvPort, false);
    }
  });
}

// Copies one song and returns when it is done or given up. With now set the song is the one that
// plays, so a refusal is told to the page and, where it can pass, tried again; a queued song is
// turned away silently.
void Dj::djFetchWait(const std::string& id, const std::string& ip, int port, bool now) {
  djRun& r = djInit();
  if (std::optional<filesrv::Stored> f = r.cache->Path(id)) {
    if (now) djEmitUrl(id, f->kind);
    return;
  }
  bool perm = false, running = false;
  std::optional<int64_t> failed;
  std::shared_ptr<djContext> ctx;
  {
    // One lock gives a matching view of the id's failures and running copy. The context is the
    // present party's, so leaving that party stops this copy through its token.
    std::lock_guard lock(r.mu);
    perm = r.permFail.contains(id);
    running = r.fetching.contains(id);
    if (auto it = r.failedAt.find(id); it != r.failedAt.end()) failed = it->second;
    ctx = r.pctx;
  }
  const wire::Object noUrl{{"m", "fileUrl"}, {"fileId", id}, {"url", ""}};
  if (perm) {
    if (now) app.emit(noUrl);
    return;
  }
  // The copy already running tells the page itself when it ends.
  if (running) return;
  const int64_t gap = djRetryGapMs.load();
  // With a gap of 10000 ms and a failure 4000 ms ago, the retry is booked 10000 - 4000 = 6000 ms
  // ahead.
  if (failed && app.now() - *failed < gap) {
    if (now) {
      app.emit(noUrl);
      djRetryLater(id, ip, port, gap + *failed - app.now());
    }
    return;
  }
  bool full = false;
  {
    std::lock_guard lock(r.mu);
    full = r.fetching.size() >= kDjCopiesAtOnce;
    // The lock was let go since the first look, so another task may have begun the same id; insert
    // then says false and this one withdraws. Counting and inserting under one lock keeps the
    // number of copies within the limit.
    if (!full && !r.fetching.insert(id).second) return;
  }
  if (full) {
    // A queued song waits for its turn at the queue's next change; the song that plays asks
    // again soon.
    if (now) {
      app.emit(noUrl);
      djRetryLater(id, ip, port, kDjCopyWaitMs);
    }
    return;
  }
  // Frees the slot on every way out. The id is held by reference, which is sound because the
  // parameter outlives this object.
  struct unmark {
    djRun& r;
    const std::string& id;
    ~unmark() {
      std::lock_guard lock(r.mu);
      r.fetching.erase(id);
    }
  } unmarkOnEnd{r, id};

  const int64_t start = app.now();
  app.emit({{"m", "djFile"}, {"fileId", id}, {"st", "fetching"}, {"pct", 0}});
  // Blocks until the copy is complete, fails or is stopped by the party's token; the progress goes
  // to the page for queued songs as well.
  filesrv::Outcome<filesrv::Stored> got =
      r.cache->Fetch(ctx->src.get_token(), ip, port, id, [this, &id](int pct) {
        app.emit({{"m", "djFile"}, {"fileId", id}, {"st", "fetching"}, {"pct", pct}});
      });
  if (got.ok()) {
    app.rec->Note(
        "NET", fmt::format("🎧 the party's song {} copied from {}:{} — {} KB in {} ms ({})", id, ip,
                           port, got->size / 1024, app.now() - start, got->kind));
    djEmitUrl(id, got->kind);
    // Runs while the id is still marked in fetching, so the copy just made is among those djEvict
    // keeps.
    djEvict();
    return;
  }
  const bool forGood = permanent(got.fault());
  {
    std::lock_guard lock(r.mu);
    if (forGood) {
      // permOrder holds the ids in the order they failed, so the oldest is forgotten first. Adding
      // only on a true insert keeps each id there once, in step with the set.
      if (r.permFail.insert(id).second) r.permOrder.push_back(id);
      if (r.permOrder.size() > kDjFailuresKept) {
        r.permFail.erase(r.permOrder.front());
        r.permOrder.pop_front();
      }
    } else {
      // A repeated failure overwrites its time, so the gap counts from the latest one. Past the
      // limit the entry with the oldest time goes.
      r.failedAt[id] = app.now();
      if (r.failedAt.size() > kDjFailuresKept) {
        r.failedAt.erase(std::min_element(r.failedAt.begin(), r.failedAt.end(),
                                          [](const auto& a, const auto& b) {
                                            return a.second < b.second;
                                          }));
      }
    }
  }
  // A copy cut short by leaving the party stays silent.
  if (ctx->ended()) return;
  app.rec->Note("NET", fmt::format("🎧 the party's song {} could not be copied from {}:{}: {}", id,
                                   ip, port, got.error()));
  app.emit(
      {{"m", "djFile"}, {"fileId", id}, {"st", "failed"}, {"why", wire::Text(got.error(), 160)}});
  // The party's state is asked here rather than now: a prefetched song may have started to play
  // during the copy, and one that was playing may be over.
  if (djStateNames(id)) {
    app.emit(noUrl);
    if (!forGood) djRetryLater(id, ip, port, gap);
  }
}

// The shared pointer keeps a context usable for whoever holds it after djPartyLeft has put another
// in its place.
std::shared_ptr<djContext> Dj::djPartyCtx() {
  djRun& r = djInit();
  std::lock_guard lock(r.mu);
  return r.pctx;
}

bool Dj::djStateNames(const std::string& id) {
  std::lock_guard lock(app.mu);
  return app.state.IsFile() && app.state.FileId == id;
}

void Dj::djRetryLater(const std::string& id, const std::string& ip, int port, int64_t delayMs) {
  djRun& r = djInit();
  std::shared_ptr<djContext> ctx;
  {
    std::lock_guard lock(r.mu);
    // Each id has at most one retry waiting; a further request is dropped, even with a shorter
    // delay.
    if (!r.retrying.insert(id).second) return;
    ctx = r.pctx;
  }
  // The extra 50 ms lets the timer fire after the gap is over; on the exact edge djFetchWait could
  // find the gap still running and only book again. A delay below zero becomes 50.
  app.timers().After(delayMs < 0 ? 50 : delayMs + 50, [this, &r, ctx, id, ip, port] {
    {
      // The mark goes before the copy is tried, or that attempt could not book the next retry.
      std::lock_guard lock(r.mu);
      r.retrying.erase(id);
    }
    // The context dates from the booking, so a retry from a party since left does nothing, nor
    // does one for a song no longer playing.
    if (ctx->ended() || !djStateNames(id)) return;
    // A copy may take minutes: it runs on a task of its own, not on the timers' task.
    app.task("a party song's copy, again",
             [this, id, ip, port] { djFetchWait(id, ip, port, true); });
  });
}

// Gathers what must stay before the cache makes room: the song that plays, the next two file
// songs, the crate, the copies under way and what the server offers.
void Dj::djEvict() {
  const karSnapshot p = app.karSnap();
  std::set<std::string> keep;
  if (p.state.IsFile()) keep.insert(p.state.FileId);
  int items = 0;
  for (const wire::QueueItem& it : p.queue) {
    if (!it.IsFileItem()) continue;
    keep.insert(it.FileId);
    // Items are counted, not different ids, as djOnQueue does, so both look at the same two
    // entries.
    if (++items == 2) break;
  }
  djRun& r = djInit();
  {
    std::lock_guard lock(r.mu);
    for (const djTrack& t : r.crate)
      keep.insert(t.Id);
    keep.insert(r.fetching.begin(), r.fetching.end());
  }
  std::shared_ptr<filesrv::Server> srv;
  {
    // The pointer is copied so that the check below asks one and the same server even if
    // djPartyLeft swaps it meanwhile.
    std::lock_guard lock(r.srvMu);
    srv = r.srv;
  }
  // What this PC's server still serves stays too: a track taken out of the crate while the
  // party has it queued is still copied by every device.
  const int gone =
      r.cache->Evict([&](const std::string& id) { return keep.contains(id) || srv->Has(id); });
  if (gone > 0)
    app.rec->Note("PARTY", fmt::format("🎧 the media folder made room: {} old cop{} of the party's "
                                       "songs removed",
                                       gone, gone == 1 ? "y" : "ies"));
}

// Tells a page that has just loaded where the party's files are. It only reports copies already in
// the folder and starts none.
void Dj::djPageReady() {
  const karSnapshot p = app.karSnap();
  const std::vector<std::string> ids = partyFiles(p.state, p.queue);
  if (ids.empty()) return;
  djRun& r = djInit();
  for (const std::string& id : ids)
    if (std::optional<filesrv::Stored> f = r.cache->Path(id)) djEmitUrl(id, f->kind);
}

// ---- skip the silence and loop the crate ----

int64_t Dj::djFileStart(const std::string& id) {
  djRun& r = djInit();
  std::lock_guard lock(r.mu);
  if (!r.opts.Skip) return 0;
  const djTrack* t = r.trackLocked(id);
  // A silence under 250 ms is not worth a skip, and a first sound at or past the end is not
  // believed. A FirstMs of 1800 in a 200000 ms track gives 1800; one of 200 gives 0.
  return t && t->FirstMs >= 250 && t->FirstMs < t->DurMs ? t->FirstMs : 0;
}

void Dj::djTick() {
  wire::PlaybackState s;
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    // Only the hosting PC ends songs, and only a file that plays. State and host are copied
    // together, and app.mu is released before r.mu is taken.
    if (app.role != 1 || !app.host || !app.state.IsFile() || !app.state.Playing) return;
    s = app.state;
    h = app.host;
  }
  djRun& r = djInit();
  bool skip = false;
  int64_t last = 0, dur = 0;
  {
    std::lock_guard lock(r.mu);
    skip = r.opts.Skip;
    if (const djTrack* t = r.trackLocked(s.FileId)) {
      last = t->LastMs;
      dur = t->DurMs;
    }
    // A track not in the crate leaves last at 0 and stops here. So does a short tail: of 240000 ms
    // with the last sound at 239000 only 1000 remain, under the 1500 asked for.
    if (!skip || r.endedSeq == s.Seq || last <= 0 || dur - last < 1500) return;
  }
  // PosMs holds for the moment AnchorMs: 60000 at anchor 1000 is 64000 when the host's clock says
  // 5000. The max keeps an anchor still ahead from moving the position back.
  const int64_t pos = s.PosMs + std::max<int64_t>(0, app.timing().hostNowMs() - s.AnchorMs);
  if (pos < last + 150) return;
  {
    std::lock_guard lock(r.mu);
    // Checked again because the lock was free in between; a Seq is thus ended once, however often
    // the tick runs.
    if (r.endedSeq == s.Seq) return;
    r.endedSeq = s.Seq;
  }
  app.rec->Note("PARTY",
                fmt::format("🎧 skip the silence: {} ends at its last sound ({} s, of {} s)",
                            wire::Text(s.Title, 60), last / 1000, dur / 1000));
  app.post([this, h, seq = s.Seq] { app.songs().radioNotifyEndedSeq(h, seq); });
}

// Starts the crate's next track after the one that ended. False means nothing was started, either
// because the loop does not apply or because the share failed.
bool Dj::djLoopNext(int64_t seq, const wire::PlaybackState& ended) {
  djRun& r = djInit();
  std::vector<djTrack> crate;
  bool loop = false, shuffle = false;
  {
    std::lock_guard lock(r.mu);
    crate = r.crate;
    loop = r.opts.Loop;
    shuffle = r.opts.Shuffle;
  }
  if (!loop || !ended.IsFile() || crate.empty()) return false;
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
  }
  // A different Seq means the party has moved on since that song ended, and the loop must not
  // replace what came after it.
  if (!h || h->State().Seq != seq) return false;
  std::shared_ptr<const wire::KaraokeState> k = app.karShared.load();
  // Karaoke goes first: the loop waits while it is on, a singer is named or someone sings.
  if ((k && (k->On || !k->SingerId.empty())) || app.kar.singing.load()) return false;
  auto at = std::find_if(crate.begin(), crate.end(),
                         [&](const djTrack& t) { return t.Id == ended.FileId; });
  if (at == crate.end()) return false;
  // The remainder wraps the last track to the first: index 4 of 5 gives (4 + 1) % 5 = 0. A crate
  // of one gives the same track again. The pointer is into the local copy, which lives until the
  // return.
  const djTrack* next = &crate[(static_cast<size_t>(at - crate.begin()) + 1) % crate.size()];
  if (shuffle && crate.size() > 1) {
    // crate.json keeps duplicate ids: the draw is among the other ids, and with none the song
    // plays again.
    std::vector<const djTrack*> others;
    for (const djTrack& t : crate)
      if (t.Id != ended.FileId) others.push_back(&t);
    if (others.empty()) {
      next = &*at;
    } else {
      // Both ends of the range are included, hence the - 1; the branch above has ruled out an
      // empty list, for which it would wrap.
      std::uniform_int_distribution<size_t> pick(0, others.size() - 1);
      next = others[pick(djRandom())];
    }
  }
  return djPlayTrack("🔁 loop the crate", *next);
}

void Dj::djPartyLeft() {
  if (!djStarted()) return;
  djRun& r = djInit();
  {
    std::lock_guard lock(r.mu);
    // Ends the copies and waiting retries that hold the old context; the one made next is for the
    // party to come.
    r.pctx->src.request_stop();
    auto fresh = std::make_shared<djContext>();
    // Stopping the whole run also stops this party's source. The lambda takes src and not fresh
    // itself, since a context owning a pointer to itself would not be freed.
    fresh->link.emplace(r.ctx.get_token(), [src = fresh->src]() mutable { src.request_stop(); });
    r.pctx = std::move(fresh);
    // Failures belong to the party that is over: the next one may have the same song from another
    // PC, so its copies start without them.
    r.failedAt.clear();
    r.permFail.clear();
    r.permOrder.clear();
    r.retrying.clear();
  }
  std::shared_ptr<filesrv::Server> old;
  {
    std::lock_guard lock(r.srvMu);
    old = std::exchange(r.srv, std::make_shared<filesrv::Server>());
  }
  // The songs are withdrawn here at once, while the slower stop goes on in its own task.
  old->UnregisterAll();
  // Its stop waits up to 2 s for the transfers it ends; the next share starts the fresh server.
  app.task("the file server's stop", [old] { old->Stop(); });
}

void Dj::djStop() {
  if (!djStarted()) return;
  djRun& r = djInit();
  // Reaches the present party's copies through the link of its context.
  r.ctx.request_stop();
  std::shared_ptr<filesrv::Server> srv;
  {
    std::lock_guard lock(r.srvMu);
    srv = r.srv;
  }
  // Unlike in djPartyLeft the stop runs on the caller's task, which waits for it; the lock is
  // already free by then.
  srv->Stop();
}

}  // namespace palimbrosa::app
