/*
 * Finds a song to follow when the queue has run dry, either at a song's end or ahead of it while
 * the song still plays. Both ways go through start(), which runs the search in a task of its own
 * and posts the result to landed(). pick_ marks the running search, pending_ a song end that waits
 * for it, and ahead_ a choice kept for the coming end. These fields have no lock, so the methods
 * must run on the work queue. Conditions are checked again when a result lands, since the party
 * may have moved on.
 */
#include "app/songs/radio.h"

#include <algorithm>
#include <cstdio>

#include "app/songs/links.h"
#include "jrt/text.h"
#include "wire/guard.h"

namespace palimbrosa::app {

namespace {

constexpr int64_t kShortestSec = 70;
constexpr int64_t kLongestSec = 720;
constexpr int kProbesAtOnce = 3;
constexpr int kMostProbes = 15;
constexpr int64_t kProbeWaitMs = 4000;

// The first playable of the candidates, or -1.
int firstPlayable(const std::vector<Hit>& candidates, const std::shared_ptr<playable::Probe>& probe,
                  const std::shared_ptr<playable::Book>& book) {
  if (candidates.empty()) return -1;
  // The ids keep the order of the candidates, so the index that comes back fits both lists. Of 40
  // candidates at most 15 are tried; of 6, all may be.
  std::vector<std::string> ids;
  for (const Hit& h : candidates)
    ids.push_back(h.VideoId);
  const int most = std::min<int>(static_cast<int>(ids.size()), kMostProbes);
  return playable::FirstPlayable(ids, probe, book, kProbesAtOnce, most, kProbeWaitMs);
}

// The hit's title for the log: its id when the site gave none.
std::string shownTitle(const Hit& hit) {
  const std::string_view t = jrt::Trim(hit.Title);
  return t.empty() || t == hit.VideoId ? hit.VideoId : hit.Title;
}

}  // namespace

// The lister is asked once and both passes work on its hits. The second pass, which admits hits
// without a length, runs only when the first found nothing playable. This blocks while it probes,
// so it belongs in the spawned task.
radioPickResult autoDjPick(const std::function<hitList(const std::string&)>& lister,
                           std::shared_ptr<playable::Probe> probe,
                           std::shared_ptr<playable::Book> book, const std::string& seed,
                           const std::unordered_set<std::string>& heard) {
  const hitList lists = lister(seed);
  for (const bool lengthFree : {false, true}) {
    const std::vector<Hit> candidates =
        songCandidates(lists.hits, seed, heard, kShortestSec, kLongestSec, lengthFree);
    const int at = firstPlayable(candidates, probe, book);
    if (at >= 0)
      return {candidates[static_cast<size_t>(at)],
              lengthFree ? lists.from + ", its length not given" : lists.from, true};
  }
  return {{}, lists.from, false};
}

// The keys must match those handed to seams_.tell in maybeAutoDj and landed; any other key gives
// an empty text.
std::string radioSaid(const std::string& key) {
  if (key == "RADIO_YT_ONLY")
    return "📻 The auto-DJ follows YouTube songs only, so nothing comes after this one: add music "
           "to keep the party going.";
  if (key == "RADIO_FOUND_NOTHING")
    return "📻 The auto-DJ found nothing to follow this song: add music to keep the party going.";
  return "";
}

// Judges the same id that later serves as the seed, SongVideoId(), not VideoId.
bool radioFollows(const wire::PlaybackState& s) {
  return s.HasMedia() && !s.IsFile() && wire::OkYtId(s.SongVideoId());
}

void radioRun::maybeAutoDj(bool queueWasEmpty, int64_t seq, const wire::PlaybackState& ended) {
  const radioFacts facts = seams_.facts();
  if (!queueWasEmpty || !facts.hosting) return;
  // Asked before the radio switch, so a loop can take the turn even with the radio off.
  if (seams_.loopNext(seq, ended)) return;
  const std::string seed = ended.SongVideoId();
  const std::string name = songName(ended);
  if (!seams_.radioOn()) {
    seams_.log("📻 the auto-DJ is switched off: nothing is queued after " + name +
               ", so the party waits for a song");
    return;
  }
  if (!radioFollows(ended)) {
    seams_.log("📻 the auto-DJ follows YouTube songs only: nothing is queued after " + name +
               ", so the party waits for a song");
    // With the radio on, a person expects it to go on: the silence is explained on the page.
    seams_.tell("RADIO_YT_ONLY");
    return;
  }
  if (seams_.karaokeOn()) {
    seams_.log("📻 the auto-DJ stands aside while karaoke is on: nothing is queued after " + name);
    return;
  }
  std::unordered_set<std::string> heard = seams_.heard();
  // The early choice is taken out whether it fits or not: one made for another seed, or heard
  // since, is thrown away here.
  std::optional<radioChoice> ready = std::exchange(ahead_, std::nullopt);
  if (ready && ready->seed == seed && !heard.contains(ready->hit.VideoId)) {
    queueHit(ready->hit, facts, seed, ready->from + ", chosen before the song ended");
    return;
  }
  // If a search is already running, no second one starts; landed() finds this end and serves it. A
  // later end replaces one still waiting.
  pending_ = songEnd{seed, seq};
  if (!pick_) start(seed, std::move(heard), false);
}

void radioRun::maybeAutoDjAhead() {
  const radioFacts facts = seams_.facts();
  if (!facts.hosting || pick_ || !seams_.radioOn()) return;
  const wire::PlaybackState& s = facts.state;
  if (!radioFollows(s) || !facts.queueEmpty) return;
  const std::string seed = s.SongVideoId();
  // One early search per Seq: a search that found nothing is not repeated on the next call.
  if (seams_.karaokeOn() || aheadSeq_ == s.Seq || (ahead_ && ahead_->seed == seed)) return;
  const int64_t durationMs = seams_.durationMs(s.VideoId);
  if (durationMs <= 0) return;
  int64_t pos = s.PosMs;
  // PosMs is the position at AnchorMs, so a playing song adds the time since then, and a negative
  // difference counts as 0. With a length of 200000, PosMs 30000 and an anchor 100000 ms ago,
  // 70000 ms are left.
  if (s.Playing) pos += std::max<int64_t>(0, seams_.partyNowMs() - s.AnchorMs);
  const int64_t left = durationMs - pos;
  if (left < kAheadLeastMs || left > kAheadFromMs) return;
  aheadSeq_ = s.Seq;
  start(seed, seams_.heard(), true);
}

void radioRun::queueChanged(bool notEmpty) {
  // Lets landed() see that the queue held a song during a search, even if it is empty again by
  // then.
  if (notEmpty) queueGen_++;
  if (ahead_) {
    ahead_.reset();
    seams_.log("📻 auto-DJ let its next song go: the queue has a song now");
  }
}

void radioRun::reset() {
  // Makes searches still under way stale, which is why queueGen_ can go back to 0 below.
  gen_++;
  pick_.reset();
  pending_.reset();
  ahead_.reset();
  aheadSeq_ = -1;
  queueGen_ = 0;
}

// Replaces pick_, so callers make sure that no search is running. The radio must be owned by a
// shared_ptr, or the weak pointer below stays empty and every answer is lost.
void radioRun::start(const std::string& seed, std::unordered_set<std::string> heard, bool ahead) {
  auto pick = std::make_shared<pickRun>(pickRun{gen_, queueGen_, seed, ahead});
  pick_ = pick;
  // The task holds its own copies and reaches the radio only through the work queue, where a
  // radio that is gone or a newer generation drops the answer before anything is touched.
  std::weak_ptr<radioRun> self = weak_from_this();
  auto post = seams_.post;
  seams_.spawn([self, post, pick, lister = seams_.lister, probe = seams_.probe(),
                book = seams_.book(), heard = std::move(heard)] {
    radioPickResult got;
    try {
      got = autoDjPick(lister, probe, book, pick->seed, heard);
    } catch (...) {
      // A failed search still posts its answer: otherwise pick_ would stay set and block further
      // searches until a reset.
      got.ok = false;
    }
    post([self, pick, got = std::move(got)] {
      if (auto radio = self.lock()) radio->landed(pick, got);
    });
  });
}

void radioRun::landed(const std::shared_ptr<pickRun>& pick, radioPickResult got) {
  if (pick != pick_ || pick->gen != gen_) return;
  pick_.reset();
  const radioFacts facts = seams_.facts();
  // A waiting end comes first. A search begun ahead for the same seed serves it directly, without
  // passing through ahead_.
  if (std::optional<songEnd> end = std::exchange(pending_, std::nullopt)) {
    if (end->seed == pick->seed) {
      if (!got.ok) {
        seams_.log("📻 auto-DJ found nothing to follow " + pick->seed);
        if (stillSilent(*end, facts)) seams_.tell("RADIO_FOUND_NOTHING");
        return;
      }
      if (stillSilent(*end, facts)) queueHit(got.hit, facts, pick->seed, got.from);
      return;
    }
    // The search was for another song: the end that waits needs a search of its own.
    if (stillSilent(*end, facts)) {
      // The exchange above emptied pending_, so the end is put back before its own search starts.
      pending_ = end;
      start(end->seed, seams_.heard(), false);
    }
    return;
  }
  if (pick->ahead && got.ok && pick->queueGen == queueGen_ && facts.queueEmpty) {
    ahead_ = radioChoice{got.hit, pick->seed, got.from};
    seams_.log("📻 auto-DJ has the next song ready: " + wire::Text(shownTitle(got.hit), 160));
  }
}

// An unchanged Seq shows that nothing has happened to the playback since that end; the switches
// are read afresh because they may have been flipped during the search.
bool radioRun::stillSilent(const songEnd& end, const radioFacts& facts) {
  if (!facts.hosting || !seams_.radioOn() || seams_.karaokeOn()) return false;
  return !facts.state.Playing && facts.state.Seq == end.seq && facts.queueEmpty;
}

void radioRun::queueHit(const Hit& hit, const radioFacts& facts, const std::string& seed,
                        const std::string& from) {
  if (!facts.hosting) return;
  std::string title = wire::Text(hit.Title, 160);
  // A title that is only the id counts as none, in the log and in the queue item.
  if (title.empty() || jrt::Trim(title) == hit.VideoId) title.clear();
  std::string length;
  if (hit.DurationSec > 0) {
    char mss[32];
    // 245 seconds read as 4:05. Minutes do not roll over into hours, so 3725 would read as 62:05.
    std::snprintf(mss, sizeof mss, ", %lld:%02lld", static_cast<long long>(hit.DurationSec / 60),
                  static_cast<long long>(hit.DurationSec % 60));
    length = mss;
    seams_.noteDurationMs(hit.VideoId, hit.DurationSec * 1000);
  }
  seams_.log("📻 auto-DJ: " + (title.empty() ? std::string("(title not given)") : title) + " [" +
             hit.VideoId + "] follows " + seed + " (from " + from + length + ")");
  seams_.queue(wire::YtQueueItem(hit.VideoId, title));
}

}  // namespace palimbrosa::app
