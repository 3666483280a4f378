// Speech mode on the host: somebody speaks through every device while the music waits. Its start
// pauses the music and sets the asks to sing aside; every song start during it is held paused;
// its end brings the asks back, puts karaoke back as it was (or off) and plays the music again
// with a lead that fits whether it had started on the devices. Everything runs under the stage
// lock except speechHold, mediaStarted and speechColdCued, which run on whoever commits or asks.
// The speech lock (sp.mu) is a leaf: nothing else is taken while it is held, and it is never
// held together with karaokeMu or while a state is read.
#include <algorithm>

#include "party/host.h"

namespace palimbrosa::party {
namespace {

constexpr int64_t kSpeechResumeLeadMs = 900;

bool among(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The same media paused at pos, at t, under the number n.
wire::PlaybackState heldAt(const wire::PlaybackState& st, int64_t pos, int64_t t, int64_t n) {
  wire::PlaybackState next = st.Derive(false, std::max<int64_t>(0, pos), t, n);
  if (next.Source.empty()) next.Source = "yt";
  return next;
}

}  // namespace

bool Host::mediaStarted(int64_t t, const wire::PlaybackState& st) {
  if (st.IsFile()) return st.Playing ? st.AnchorMs < t : st.PosMs > 0;
  return !st.VideoId.empty() && playedVid.Load() == st.VideoId;
}

std::vector<std::string> Host::memberIdsNow() const {
  std::vector<std::string> ids{hostId};
  for (const std::shared_ptr<remote>& r : remotes()) ids.push_back(r->id);
  return ids;
}

bool Host::speechColdCued() {
  if (!sp.on.load()) return false;
  std::lock_guard lock(sp.mu);
  return sp.want && sp.cold;
}

void Host::speechStartLocked(const std::string& speakerId) {
  if (sp.on.load()) return;
  const std::string speakerName = speakerId.empty() ? "" : listedName(speakerId);
  {
    std::lock_guard lock(sp.mu);
    sp.want = false;
    sp.cold = false;
  }
  sp.on.store(true);

  if (speechPauseSeam) speechPauseSeam();
  // Read inside the commit: a seek or a new song the deck holder committed a moment ago is what
  // pauses, not the state as it was before it.
  int64_t pos = 0;
  const bool paused = commitNext(
      [&](const wire::PlaybackState& cur, int64_t n) -> std::optional<wire::PlaybackState> {
        if (!cur.HasMedia() || !cur.Playing) return std::nullopt;
        const int64_t t = now();
        const bool started = mediaStarted(t, cur);
        pos = std::max<int64_t>(0, cur.PosMs + std::max<int64_t>(0, t - cur.AnchorMs));
        {
          std::lock_guard lock(sp.mu);
          sp.want = true;
          sp.cold = !started;
        }
        return heldAt(cur, pos, t, n);
      });
  if (paused) {
    listener->OnSongStartLine("🎙 the speech pauses the music at " + mmssOf(pos) +
                              " — it plays again when the speech ends");
  }

  if (kstage.cur.load()) {
    stageCallOffLocked();
    listener->OnSongStartLine("🎙 the stage call running is called off — a speech has no countdown");
  }

  bool wasOn = false;
  bool gotMic = false;
  std::string holder;
  std::vector<wire::KaraokeRequest> toSing;
  size_t kept = 0;
  {
    std::lock_guard lock(karaokeMu);
    wasOn = karaoke.On;
    std::vector<wire::KaraokeRequest> toSpeak;
    for (const wire::KaraokeRequest& r : karaoke.Requests)
      (r.Speech ? toSpeak : toSing).push_back(r);
    karaoke.Requests = std::move(toSpeak);
    karaoke.On = true;
    karaoke.Speech = true;
    // Approve withdraws the speaker's own ask; a denied speaker leaves the mic as it is.
    if (!speakerId.empty()) gotMic = karaoke.Approve(speakerId, speakerName);
    holder = karaoke.SingerName.empty() ? karaoke.SingerId : karaoke.SingerName;
    kept = karaoke.Requests.size();
  }
  {
    std::lock_guard lock(sp.mu);
    sp.over = wasOn;
    sp.aside = toSing;
  }
  const std::string who = gotMic             ? speakerName + " speaks"
                          : !holder.empty() ? holder + " keeps the mic"
                                            : std::string("the mic free");
  listener->OnSongStartLine("🎙 speech mode on (" + who + "; karaoke was " +
                            (wasOn ? "on" : "off") + "; " + std::to_string(toSing.size()) +
                            " request(s) to sing set aside; " + std::to_string(kept) +
                            " ask(s) to speak kept)");
  broadcastKaraokeLocked();
}

std::string Host::speechHold(const wire::PlaybackState& cur, wire::PlaybackState& next) {
  if (!sp.on.load() || !next.Playing || !next.HasMedia()) return "";
  const int64_t t = now();
  const bool same = next.VideoId == cur.VideoId && next.FileId == cur.FileId;
  const bool notStarted = !same || !mediaStarted(t, cur);
  bool cold = false;
  {
    std::lock_guard lock(sp.mu);
    // A start already held keeps its need of a song's lead.
    cold = notStarted || (sp.want && sp.cold);
    sp.want = true;
    sp.cold = cold;
  }
  const int64_t pos = std::max<int64_t>(0, next.PosMs);
  if (next.Source.empty()) next.Source = "yt";
  next.Playing = false;
  next.PosMs = pos;
  next.AnchorMs = t;
  next.KeepPlaying = false;
  return "🎙 a start during the speech is held paused at " + mmssOf(pos) +
         " — it plays when the speech ends" + (cold ? " (with a song's lead)" : "");
}

Host::FollowUp Host::speechEndLocked(bool karaokeOffToo) {
  if (!sp.on.load()) return {};
  const std::vector<std::string> present = memberIdsNow();
  sp.on.store(false);
  bool over = false;
  bool want = false;
  bool cold = false;
  std::vector<wire::KaraokeRequest> aside;
  {
    std::lock_guard lock(sp.mu);
    over = std::exchange(sp.over, false);
    want = std::exchange(sp.want, false);
    cold = std::exchange(sp.cold, false);
    aside = std::exchange(sp.aside, {});
  }

  const bool offWithIt = over && karaokeOffToo;
  std::string text;
  size_t back = 0;
  size_t kept = 0;
  {
    std::lock_guard lock(karaokeMu);
    const auto here = [&](const std::string& id) {
      return among(present, id) && !karaoke.Denied.contains(id);
    };
    std::vector<wire::KaraokeRequest> toSpeak;
    std::vector<wire::KaraokeRequest> next;
    for (const wire::KaraokeRequest& r : karaoke.Requests)
      if (r.Speech && here(r.Id)) toSpeak.push_back(r);
    for (const wire::KaraokeRequest& r : aside) {
      const bool speaks = std::any_of(toSpeak.begin(), toSpeak.end(),
                                      [&](const wire::KaraokeRequest& s) { return s.Id == r.Id; });
      if (here(r.Id) && !speaks) next.push_back(r);
    }
    next.insert(next.end(), toSpeak.begin(), toSpeak.end());
    if (next.size() > wire::kMaxKaraokeRequests) next.resize(wire::kMaxKaraokeRequests);

    if (over && !karaokeOffToo) {
      karaoke.Speech = false;
      karaoke.ClearSinger();
      karaoke.Requests = std::move(next);
      text = "back in karaoke, the mic free";
    } else if (offWithIt) {
      // Every ask to speak stays as it was; the asks to sing set aside go with karaoke.
      karaoke.AllOff();
      text = "karaoke off with it";
    } else {
      karaoke.AllOff();
      karaoke.Requests = std::move(next);
      text = "karaoke off";
    }
    for (const wire::KaraokeRequest& r : karaoke.Requests) (r.Speech ? kept : back)++;
  }
  if (offWithIt) back = 0;
  listener->OnSongStartLine("🎙 speech mode off (" + text + "; " + std::to_string(back) +
                            " request(s) to sing back; " + std::to_string(kept) +
                            " ask(s) to speak kept)");
  broadcastKaraokeLocked();

  FollowUp then;
  if (offWithIt) then = backToSongLocked(false).then;
  if (want) speechMusicBackLocked(cold);
  return then;
}

void Host::speechMusicBackLocked(bool cold) {
  bool songLead = false;
  int64_t lead = 0;
  int64_t pos = 0;
  endedFlag.store(false);
  const bool committed =
      commitNext([&](const wire::PlaybackState& cur, int64_t n) -> std::optional<wire::PlaybackState> {
        if (!cur.HasMedia() || cur.Playing) return std::nullopt;
        songLead = coldCued.exchange(false) || cold;
        if (!songLead)
          lead = kSpeechResumeLeadMs;
        else if (cur.IsFile())
          lead = fileLeadMs(cur.FileSize);
        else
          lead = midLead(n, cur.PosMs);
        pos = cur.PosMs;
        wire::PlaybackState next = cur.Derive(true, cur.PosMs, now() + lead, n);
        if (next.Source.empty()) next.Source = "yt";
        return next;
      });
  if (!committed) return;
  listener->OnSongStartLine("🎙 the music the speech paused plays again from " + mmssOf(pos) +
                            " (a " + (songLead ? "song's" : "resume's") + " lead, " +
                            std::to_string(lead) + " ms)");
}

Host::FollowUp Host::speakerDoneLocked(const std::string& id, bool handBack) {
  const std::vector<std::string> out = outIds();
  bool held = false;
  bool nobodyWaits = false;
  {
    std::lock_guard lock(karaokeMu);
    held = !id.empty() && id == karaoke.SingerId;
    if (held) {
      karaoke.ClearSinger();
      nobodyWaits = handBack && std::all_of(karaoke.Requests.begin(), karaoke.Requests.end(),
                                            [&](const wire::KaraokeRequest& r) {
                                              return among(out, r.Id);
                                            });
    }
  }
  if (!held) return {};
  if (nobodyWaits) return speechEndLocked(false);
  listener->OnSongStartLine("🎙 the speaker gave the mic back — the speech stays, the mic free");
  broadcastKaraokeLocked();
  return {};
}

}  // namespace palimbrosa::party
