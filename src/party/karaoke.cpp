// The party's karaoke record on the host: the deck holder's karaoke commands, the members' asks to
// sing or to speak, the end of a turn and a member who leaves. Every change runs under the stage
// lock and goes out as one "karaoke" line to every member and to this PC's own karaoke side, in
// the order of the changes. The record itself is read and written under karaokeMu, only for a
// moment and never while anything is sent.
#include <algorithm>

#include <fmt/format.h>

#include "party/host.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

constexpr int kIdUnits = 64;
constexpr size_t kAllowLooked = 64;
// Added to the host time at which a speaker first gets the mic: given it at 50000, SpeakAt becomes
// 53000.
constexpr int64_t kCountInMs = 3000;

constexpr const char* kCannotSpeak =
    "That phone can't speak right now — it stepped out, is not allowed the mic, or left.";
constexpr const char* kNeedsUpdate =
    "This phone needs the Palimbrosa update to sing (the karaoke voice changed in v6.46).";
constexpr const char* kDeniedHere = "The party master has switched karaoke off for this phone.";

// Present and not null.
bool given(const wire::Object& o, std::string_view key) {
  // speech, approve and deny are tested with this, so a null there counts as missing; on, singer
  // and lyrics are tested for presence alone.
  return wire::Has(&o, key) && !wire::IsNull(&o, key);
}
// Empty both for a missing key and for a value toBool cannot read; the caller picks what that
// means, which is "no" for most switches but "allowed" for an entry of allow.
std::optional<bool> boolOf(const wire::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return wire::toBool(it->second);
}
// An id as a command gives it: any readable text, guarded; the empty text when unreadable.
std::string idOf(const wire::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return "";
  return wire::Text(wire::toString(it->second).value_or(""), kIdUnits);
}
// A missing or unreadable number gives an empty optional, which is unequal to every number, so a
// test such as "kw is not 2" also catches a message without kw.
std::optional<int32_t> intOf(const wire::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return wire::toInt(it->second);
}

// The id, its listed name and whether it stepped out or rests, read before the karaoke lock.
struct micTo {
  std::string id;
  std::string name;
  bool out = false;
};

}  // namespace

// Hands out a copy made under the lock, so the caller can read it at leisure while the record goes
// on changing.
wire::KaraokeState Host::KaraokeState() const {
  std::lock_guard lock(karaokeMu);
  return karaoke.Copy();
}

// Holds the stage lock for the whole of fn, broadcasts included, which is what keeps the karaoke
// lines in the order of the changes. The Locked methods here are meant to run inside it. Lock
// order is the stage lock first, then karaokeMu; work that takes the stage lock itself is handed
// out as a FollowUp and run after this returns.
void Host::stageStep(const std::function<void()>& fn) {
  std::lock_guard lock(kstage.mu);
  fn();
}

// Returns the text to show whoever gave the command, empty when there is nothing to explain. A
// null command does nothing. The follow-up runs only after stageStep has let the stage lock go.
std::string Host::KaraokeCommandWhy(const wire::Object* command) {
  if (command == nullptr) return "";
  FollowUp then;
  std::string why;
  stageStep([&] { std::tie(then, why) = karaokeCommandLocked(*command); });
  if (then) then();
  return why;
}

// Speech is decided first, and those branches return without reading the rest of the command.
// Otherwise the fields are applied under one karaokeMu lock in a fixed order: on, allow, approve,
// deny, singer, lyrics, so a later field works on what the earlier ones left. The stage call, the
// broadcast and the way back to the song follow once that lock is released.
std::pair<Host::FollowUp, std::string> Host::karaokeCommandLocked(const wire::Object& cmd) {
  if (given(cmd, "speech")) {
    const std::optional<bool> speech = boolOf(cmd, "speech");
    if (!speech.value_or(false)) return {speechEndLocked(false), ""};
    if (!sp.on.load()) return {nullptr, speechForLocked(idOf(cmd, "spk"))};
    return {};
  }
  // While a speech runs, switching karaoke off means ending the speech, so the record is left to
  // speechEndLocked and not changed here.
  if (sp.on.load() && wire::Has(&cmd, "on") && !boolOf(cmd, "on").value_or(false))
    return {speechEndLocked(true), ""};
  const bool speechBefore = sp.on.load();
  // Approving somebody who asked to speak starts a speech instead of a singer's turn. A command
  // that also names a singer, or one that comes during a speech, takes the ordinary path below.
  if (!speechBefore && !wire::Has(&cmd, "singer") && given(cmd, "approve")) {
    const std::string id = idOf(cmd, "approve");
    if (!id.empty() && speechAskLocked(id)) return {nullptr, speechForLocked(id)};
  }

  const auto who = [this](const std::string& id) {
    return micTo{id, id.empty() ? "" : listedName(id), IsOut(id)};
  };
  std::optional<micTo> approve;
  if (given(cmd, "approve")) {
    if (std::string id = idOf(cmd, "approve"); !id.empty()) approve = who(id);
  }
  std::optional<micTo> singer;
  if (wire::Has(&cmd, "singer")) singer = who(idOf(cmd, "singer"));

  // Only a member can be denied: the record stays small enough for every phone to read it whole.
  const wire::Object* allow = wire::OptObject(&cmd, "allow");
  // Collected before karaokeMu is taken, as that lock is held only for a moment, and only when
  // allow is present, the one field that needs it.
  const std::vector<std::string> members = allow ? memberIdsNow() : std::vector<std::string>{};
  const auto isMember = [&](const std::string& id) {
    return std::find(members.begin(), members.end(), id) != members.end();
  };

  bool changed = false;
  bool switchedOff = false;
  std::string singerBefore;
  std::string singerNow;
  bool onBefore = false;
  bool onNow = false;
  {
    std::lock_guard lock(karaokeMu);
    // Both are noted before any field is applied: stageOutLocked needs whoever had the mic before
    // the switch-off, and the stage-in choice compares before with after.
    singerBefore = karaoke.SingerId;
    onBefore = karaoke.On;
    // Giving the mic also switches karaoke on, even when the command has no "on". Nothing changes
    // for a person who is out or whom Approve turns down.
    const auto giveMic = [&](const micTo& to) {
      if (to.out || !karaoke.Approve(to.id, to.name)) return;
      karaoke.On = true;
      changed = true;
    };
    if (wire::Has(&cmd, "on")) {
      const bool on = boolOf(cmd, "on").value_or(false);
      // Repeating the present value is no change, so it causes neither a stage call nor a
      // broadcast.
      if (on != karaoke.On) {
        if (on) {
          karaoke.On = true;
        } else {
          karaoke.AllOff();
          switchedOff = true;
        }
        changed = true;
      }
    }
    if (allow) {
      // The keys come in byte order; skipped ones count towards the limit as well.
      size_t looked = 0;
      for (const auto& [key, value] : *allow) {
        if (looked++ == kAllowLooked) break;
        const std::string id = wire::Text(key, kIdUnits);
        // The host's own id is skipped, so the host cannot be denied through allow.
        if (id.empty() || id == hostId) continue;
        // Only a value that reads as false denies; one that cannot be read counts as allowed.
        if (wire::toBool(value).value_or(true)) {
          changed |= karaoke.Denied.erase(id) > 0;
        } else {
          // An id given the mic by "singer" need not be a member; it still loses the mic.
          changed |= karaoke.HasRequest(id) || id == karaoke.SingerId;
          // Whether the id had a request or the mic is read just before this, because afterwards
          // the record could no longer tell.
          karaoke.Forget(id);
          if (isMember(id)) changed |= karaoke.Denied.insert(id).second;
        }
      }
      // Members who left stay denied should they come back, until their places are needed.
      for (auto it = karaoke.Denied.begin();
           karaoke.Denied.size() > wire::kMaxDenied && it != karaoke.Denied.end();) {
        // Walks from the start and drops denied ids that are not members, stopping as soon as the
        // set fits. Two over the limit with the first three entries member, gone, gone: the first
        // is stepped over, the other two are erased and the loop ends. Present members are never
        // dropped, even if the set then stays above the limit.
        it = isMember(*it) ? std::next(it) : karaoke.Denied.erase(it);
      }
    }
    if (approve) giveMic(*approve);
    if (given(cmd, "deny")) {
      if (const std::string id = idOf(cmd, "deny"); !id.empty()) changed |= karaoke.Withdraw(id);
    }
    if (singer) {
      // An empty singer id takes the mic away without switching karaoke off; it counts as a change
      // only if somebody held it.
      if (singer->id.empty()) {
        changed |= !karaoke.SingerId.empty();
        karaoke.ClearSinger();
      } else {
        giveMic(*singer);
      }
    }
    if (wire::Has(&cmd, "lyrics")) {
      const bool lyrics = boolOf(cmd, "lyrics").value_or(false);
      changed |= lyrics != karaoke.Lyrics;
      karaoke.Lyrics = lyrics;
    }
    singerNow = karaoke.SingerId;
    onNow = karaoke.On;
  }

  if (!speechBefore) {
    // Stage calls are made only if no speech was running when the command came, and before the
    // broadcast below.
    if (switchedOff) {
      stageOutLocked(singerBefore);
    } else if (changed) {
      // A call with a name is made only when the mic reaches somebody new; approving the present
      // singer again makes none. Karaoke coming on with nobody at the mic gets a call with an
      // empty id.
      if (onNow && !singerNow.empty() && singerNow != singerBefore) {
        stageInLocked(singerNow);
      } else if (onNow && !onBefore && singerNow.empty()) {
        stageInLocked("");
      }
    }
  }
  if (changed) broadcastKaraokeLocked();
  // Comes after the record was changed and broadcast, because backToSongLocked does nothing while
  // karaoke is still on.
  if (switchedOff) return {backToSongLocked(false).then, ""};
  return {};
}

// False means only that this member is denied. A repeated ask that leaves the record as it was
// still returns true, but is not broadcast.
bool Host::SingRequestKind(const std::string& id, const std::string& name, bool speech) {
  bool changed = false;
  {
    std::lock_guard lock(karaokeMu);
    if (karaoke.Denied.contains(id)) return false;
    changed = karaoke.RequestKind(id, name, speech);
  }
  // karaokeMu must be released before this: elsewhere the stage lock is taken first and karaokeMu
  // inside it, so taking them the other way round could deadlock.
  if (changed) stageStep([this] { broadcastKaraokeLocked(); });
  return true;
}

void Host::singRequestFrom(LineConn& line, const remote& member, const wire::Object& msg) {
  // Handled before the kw test, so a phone that would be refused a new turn can still end one.
  if (boolOf(msg, "done").value_or(false)) {
    // The flag may come as the number 1 or as a boolean; a missing one means no hand-back.
    const bool handBack = intOf(msg, "hb") == 1 || boolOf(msg, "hb") == true;
    SingerDone(member.id, handBack);
    return;
  }
  if (intOf(msg, "kw") != 2) {
    send(line, wire::Object{{"type", "deny"}, {"reason", kNeedsUpdate}});
    listener->OnAnnounce("🎤 " + member.Name() + " needs the Palimbrosa update to sing");
    return;
  }
  const bool speech = intOf(msg, "sp") == 1;
  if (!SingRequestKind(member.id, member.Name(), speech))
    send(line, wire::Object{{"type", "deny"}, {"reason", kDeniedHere}});
}

void Host::SingerDone(const std::string& id, bool handBack) {
  FollowUp then;
  stageStep([&] { then = singerDoneLocked(id, handBack); });
  if (then) then();
}

// Ends the turn only if id really holds the mic; a late or repeated "done" from anyone else
// changes nothing and sends nothing. Without handBack karaoke stays on with the mic free. With it,
// karaoke goes off when nobody is left waiting to sing, and the party goes back to the song.
Host::FollowUp Host::singerDoneLocked(const std::string& id, bool handBack) {
  const std::vector<std::string> out = outIds();
  if (sp.on.load()) return speakerDoneLocked(id, handBack);
  bool wasSinger = false;
  bool nobodyWaits = false;
  {
    std::lock_guard lock(karaokeMu);
    // The empty test matters: with the mic free, SingerId is empty too, and an empty id would pass
    // for the singer.
    wasSinger = !id.empty() && id == karaoke.SingerId;
    if (wasSinger) {
      karaoke.ClearSinger();
      if (handBack && karaoke.On) {
        // Asks to speak, and asks of members who are away, do not keep karaoke on.
        nobodyWaits = std::none_of(
            karaoke.Requests.begin(), karaoke.Requests.end(), [&](const wire::KaraokeRequest& r) {
              return !r.Speech && std::find(out.begin(), out.end(), r.Id) == out.end();
            });
        // With one ask to speak and one ask to sing from a member who is out, nobody counts as
        // waiting and karaoke goes off; were that member present, it would stay on.
        if (nobodyWaits) karaoke.AllOff();
      }
    }
  }
  if (nobodyWaits) stageOutLocked(id);
  if (wasSinger) broadcastKaraokeLocked();
  if (nobodyWaits) return backToSongLocked(false).then;
  return {};
}

void Host::karaokeForget(const std::string& id) {
  stageStep([&] {
    bool changed = false;
    {
      std::lock_guard lock(karaokeMu);
      // Read before Forget, which removes what is being tested. A member with neither a request
      // nor the mic leaves without a broadcast.
      changed = karaoke.HasRequest(id) || (!id.empty() && id == karaoke.SingerId);
      karaoke.Forget(id);
    }
    if (changed) broadcastKaraokeLocked();
  });
}

// Brings the count-in up to date and copies the record under karaokeMu, then sends that copy with
// the lock released. The caller must hold the stage lock, which also guards the order of the
// lines, and must not hold karaokeMu.
void Host::broadcastKaraokeLocked() {
  wire::KaraokeState copy;
  const int64_t t = now();
  {
    std::lock_guard lock(karaokeMu);
    if (karaoke.On && karaoke.Speech && !karaoke.SingerId.empty()) {
      // The count-in starts once per speaker: broadcasting again keeps it.
      if (karaoke.SingerId != sp.micFor || karaoke.SpeakAt <= 0) {
        // Speaker A gets the mic at 50000, so SpeakAt is 53000; a broadcast at 51000 leaves it
        // there because micFor is still A. When B takes over at 60000 it becomes 63000.
        karaoke.SpeakAt = t + kCountInMs;
        sp.micFor = karaoke.SingerId;
      }
    } else {
      karaoke.SpeakAt = 0;
      sp.micFor.clear();
    }
    copy = karaoke.Copy();
  }
  // A speech counts as voice from its start, even before a speaker is chosen; singing counts only
  // once somebody has the mic.
  roomNoteVoice(copy.On && (copy.Speech || !copy.SingerId.empty()), copy.Speech, t);
  wire::Object line = copy.ToJSON();
  line["type"] = "karaoke";
  broadcast(line);
  listener->OnKaraoke(copy);
  djMixFloor();
}

std::vector<std::string> Host::outIds() const {
  std::vector<std::string> ids;
  if (hostOut.load()) ids.push_back(hostId);
  for (const std::shared_ptr<LineConn>& line : snapshotConns()) {
    // A line with no member attached is skipped. Only connected members are listed, so absence
    // from this list does not prove that somebody is still here.
    const std::shared_ptr<remote> member = line->Tag<remote>();
    if (member && (member->out.load() || member->rest.load())) ids.push_back(member->id);
  }
  return ids;
}

// Takes karaokeMu itself, so it must not be called with that lock held. The host is not looked up
// among the lines; anybody else without one has left.
bool Host::canSpeakLocked(const std::string& id) {
  if (id.empty()) return false;
  if (id != hostId && lineFor(id).first == nullptr) return false;
  const std::vector<std::string> out = outIds();
  if (std::find(out.begin(), out.end(), id) != out.end()) return false;
  std::lock_guard lock(karaokeMu);
  return !karaoke.Denied.contains(id);
}

bool Host::speechAskLocked(const std::string& id) {
  std::lock_guard lock(karaokeMu);
  return karaoke.HasSpeechRequest(id);
}

std::string Host::speechForLocked(const std::string& id) {
  // An empty id starts a speech with no speaker chosen yet; it has to be let through here because
  // canSpeakLocked refuses it.
  if (id.empty() || canSpeakLocked(id)) {
    speechStartLocked(id);
    return "";
  }
  listener->OnSongStartLine("🎙 no speech for " + listedName(id) +
                            " — it stepped out, is not allowed the mic, or left (the master is "
                            "told; nothing changes)");
  return kCannotSpeak;
}

// A listening window that hears a singer or a speaker measures the voice, not the devices: the
// room book keeps the span so the round that meets it is dropped.
void Host::roomNoteVoice(bool on, bool speech, int64_t at) {
  room.noteVoice(on, speech, at);
}

// ---- the steps of features that karaoke asks for, each only noted until it is built ----

std::vector<std::string> Host::KaraokeStepsAsked() const {
  std::lock_guard lock(stepsMu);
  return stepsAsked;
}

// ---- karaoke versions in place of their songs, and the way back to the song ----

namespace {

constexpr int kVersionTitleUnits = 160;
constexpr int64_t kMaxPartyDelayMs = 1000;
// A version put on a stage call's countdown needs at least this long to load everywhere.
constexpr int64_t kOnStageLeadMs = 3200;
constexpr int64_t kMidSongLeadMs = 5000;
// Coming back inside the song's last seconds is not worth it: the party moves on instead.
constexpr int64_t kLastSecondsMs = 10000;

}  // namespace

void Host::SetKaraokeVersion(const std::string& song, const std::string& version,
                             const std::string& versionTitle) {
  if (!wire::OkVideoId(song)) return;
  const std::string v = wire::OkVideoId(version) ? version : "";
  stageStep([&] {
    {
      std::lock_guard lock(versionsMu);
      // An unusable version is stored as empty text, replacing an earlier find; karaokeVersionFor
      // then answers as if the song had no entry.
      karaokeVersions[song] = v;
      if (!v.empty()) karaokeTitles[v] = wire::Text(versionTitle, kVersionTitleUnits);
    }
    bool lookCleared = false;
    bool onNoSpeech = false;
    {
      std::lock_guard lock(karaokeMu);
      // The mark goes only if it is for this song, so a result that comes late does not clear the
      // search for another.
      if (karaoke.Looking == song) {
        karaoke.Looking.clear();
        lookCleared = true;
      }
      onNoSpeech = karaoke.On && !karaoke.Speech;
    }
    if (v.empty()) {
      if (lookCleared) broadcastKaraokeLocked();
      return;
    }
    // Only the song that plays now switches at once; any other waits for its next start.
    const wire::PlaybackState st = State();
    // An empty KaraokeOf means the song itself is playing and not already a version of it.
    if (onNoSpeech && st.HasMedia() && !st.IsFile() && st.KaraokeOf.empty() && st.Playing &&
        st.VideoId == song)
      loadKaraokeVersionLocked(song, v, st.Title);
  });
}

// Unlike SetKaraokeVersion, it loads the version without checking what is playing; it asks only
// that karaoke is on and that the two ids are usable and different.
void Host::SwapKaraokeVersion(const std::string& song, const std::string& version,
                              const std::string& versionTitle, const std::string& stateTitle) {
  if (!wire::OkVideoId(song) || !wire::OkVideoId(version) || song == version) return;
  stageStep([&] {
    {
      std::lock_guard lock(karaokeMu);
      if (!karaoke.On) return;
    }
    {
      // Stored before the load, because noteVersionPlayingLocked looks the version's title up
      // here.
      std::lock_guard lock(versionsMu);
      karaokeVersions[song] = version;
      karaokeTitles[version] = wire::Text(versionTitle, kVersionTitleUnits);
    }
    loadKaraokeVersionLocked(song, version, stateTitle);
  });
}

void Host::loadKaraokeVersionLocked(const std::string& song, const std::string& version,
                                    const std::string& title) {
  liveForget();
  const std::string guarded = wire::Text(title, kVersionTitleUnits);
  endedFlag.store(false);
  const int64_t t = now();
  // Read before the commit: a call that brings a singer on and switches puts the version on
  // its countdown.
  const std::shared_ptr<const wire::KarStage> call = stageNow();
  const bool onStage = call && call->Kind == wire::kStageIn && call->Switching;
  const bool late = onStage && allLateLoaders();
  const bool turn = onStage && turnCurrent(*call);
  std::optional<wire::KarStage> carried;
  int64_t lead = 0;
  // The marks go out first: a member reads which version plays before the state that starts it.
  noteVersionPlayingLocked(song, version);
  commitNext([&](const wire::PlaybackState& cur, int64_t n) -> std::optional<wire::PlaybackState> {
    // Keeps the state of the still playing song, so that backToSongLocked can let it run on if the
    // turn ends before the version starts. Replacing one version of the song by another keeps the
    // earlier state while it still holds; in other cases it is dropped, so no stale place is
    // returned to.
    if (cur.KaraokeOf.empty() && cur.VideoId == song && cur.Playing) {
      kstage.versionFrom = cur;
    } else if (cur.KaraokeOf != song || !versionFromNowLocked(cur, t)) {
      kstage.versionFrom.reset();
    }
    kstage.versionFromSeq = n;
    wire::PlaybackState next;
    if (onStage) {
      kstage.versionSeq = call->Seq;
      lead = late ? kOnStageLeadMs : std::max(leadAtLeast(n, kOnStageLeadMs), kOnStageLeadMs);
      // The version never starts before the countdown's end, nor before the devices have had the
      // lead. With t 10000 and a lead of 3200, a call ending at 15000 gives 15000; one ending at
      // 12000 gives 13200, and if the turn is still current the call's end is moved there too.
      const int64_t anchor = std::max(call->EndHostMs, t + lead);
      if (anchor > call->EndHostMs && turn) carried = call->EndingAt(anchor);
      next = wire::YtState(version, guarded, true, 0, anchor, n).WithKeepPlaying(true);
    } else {
      next = wire::YtState(version, guarded, true, 0, t + leadAtLeast(n, 0), n);
    }
    // The state names the song it stands in for; backToSongLocked reads its way back from this.
    return next.WithKaraokeOf(song);
  });
  if (carried) {
    kstage.cur.store(std::make_shared<const wire::KarStage>(*carried));
    broadcastStageLocked(*carried);
    listener->OnSongStartLine(
        fmt::format("🎤 stage call #{}: the karaoke version found {} ms before the countdown's "
                    "end starts {} ms after it — the first instant every device can load it "
                    "(lead {} ms); the countdown is carried on",
                    carried->Seq, call->EndHostMs - t, carried->EndHostMs - call->EndHostMs, lead));
  }
}

// An empty version clears all three marks. The title is fetched under versionsMu before karaokeMu
// is taken, so the two locks are never held together, and members hear of it only if a mark
// changed.
void Host::noteVersionPlayingLocked(const std::string& song, const std::string& version) {
  std::string title;
  if (!version.empty()) {
    std::lock_guard lock(versionsMu);
    if (auto it = karaokeTitles.find(version); it != karaokeTitles.end()) title = it->second;
  }
  const std::string of = version.empty() ? "" : song;
  bool changed = false;
  {
    std::lock_guard lock(karaokeMu);
    changed =
        karaoke.VersionOf != of || karaoke.VersionId != version || karaoke.VersionTitle != title;
    karaoke.VersionOf = of;
    karaoke.VersionId = version;
    karaoke.VersionTitle = title;
  }
  if (changed) broadcastKaraokeLocked();
}

// An unusable id, or any id during a speech, clears the mark.
void Host::SetKaraokeLooking(const std::string& song) {
  const std::string mark = wire::OkVideoId(song) && !sp.on.load() ? song : "";
  bool changed = false;
  {
    std::lock_guard lock(karaokeMu);
    changed = karaoke.Looking != mark;
    karaoke.Looking = mark;
  }
  if (changed) stageStep([this] { broadcastKaraokeLocked(); });
}

void Host::SetKaraokeDelayAt(int64_t delayMs, int64_t fromMs) {
  const int64_t d = std::clamp<int64_t>(delayMs, 0, kMaxPartyDelayMs);
  bool changed = false;
  {
    std::lock_guard lock(karaokeMu);
    changed = karaoke.PartyDelay != d;
    karaoke.PartyDelay = static_cast<decltype(karaoke.PartyDelay)>(d);
    // Zero when there is no delay or no start time was given, so a time never stands without a
    // delay.
    karaoke.PartyDelayAt = d != 0 && fromMs > 0 ? fromMs : 0;
  }
  // A new start time alone goes out with the next change.
  if (changed) stageStep([this] { broadcastKaraokeLocked(); });
}

std::string Host::karaokeVersionFor(const std::string& song) {
  {
    std::lock_guard lock(karaokeMu);
    if (!karaoke.On || karaoke.Speech) return "";
  }
  std::lock_guard lock(versionsMu);
  const auto it = karaokeVersions.find(song);
  return it == karaokeVersions.end() ? "" : it->second;
}

// True means the version has been put on in the song's place, so the caller must not start the
// song as well. False means the version marks were cleared and the song may start as itself.
bool Host::versionInsteadLocked(const std::string& song, const std::string& title) {
  const std::string version = karaokeVersionFor(song);
  if (!version.empty()) {
    loadKaraokeVersionLocked(song, version, title);
    return true;
  }
  noteVersionPlayingLocked(song, "");
  return false;
}

// Files the verdict together with the number of the state it was made for. It has to run before
// backToSongLocked, which uses it once and only if that state is still current.
void Host::judgeLastSecondsLocked(bool afterTakeOver) {
  const wire::PlaybackState st = State();
  kstage.outOver = st.Playing && pastSongEnd(now(), afterTakeOver, st);
  kstage.outOverSeq = st.Seq;
}

// Goes from a karaoke version back to its song, in one of three ways: the song never stopped and
// plays on, the song is over and the party moves on or cues it, or the song is loaded at the
// matching place. Does nothing if no version is on, the state has ended, or karaoke is on. A
// returned "then" must run after the stage lock is released.
Host::backResult Host::backToSongLocked(bool afterTakeOver) {
  const wire::PlaybackState st = State();
  const std::string song = st.KaraokeOf;
  if (!st.HasMedia() || st.IsFile() || !wire::OkVideoId(song) || endedFlag.load()) return {};
  {
    std::lock_guard lock(karaokeMu);
    if (karaoke.On) return {};
  }
  const int64_t t = now();
  const bool judged = kstage.outOver && kstage.outOverSeq == st.Seq;
  kstage.outOver = false;

  // The turn ended before its version started: the devices never left the song.
  if (const std::optional<wire::PlaybackState> from = versionFromNowLocked(st, t)) {
    // From 30000 ms anchored at 100000, at t 104500 the song stands at 34500. An anchor still
    // ahead of t counts as no time passed.
    const int64_t pos =
        std::max<int64_t>(0, from->PosMs + std::max<int64_t>(0, t - from->AnchorMs));
    endedFlag.store(false);
    noteVersionPlayingLocked(song, "");
    kstage.versionFrom.reset();
    commitNext([&](const wire::PlaybackState&, int64_t n) -> std::optional<wire::PlaybackState> {
      return wire::YtState(song, from->Title, true, pos, t, n);
    });
    listener->OnSongStartLine(
        "🎤 the turn ended before its karaoke version started — the song "
        "never stopped: it plays on where it is (" +
        mmssOf(pos) + "), nothing to load");
    if (auto* back = companion<BackToSongListener>()) back->OnBackToSong(song, pos, true);
    return {true, pos, nullptr};
  }

  const std::shared_ptr<const wire::KarStage> call = stageNow();
  const bool onCall = call && call->Kind == wire::kStageOut && call->Switching && st.Playing;
  const int64_t anchor = onCall ? backAnchor(t, call->EndHostMs) : t;
  const int64_t pos = backPos(anchor, afterTakeOver, st);
  const int64_t len = durationOf(song);

  // For a 200000 ms song, a paused version at 190000 counts as over; a playing one needs the
  // earlier verdict or a place of 200000 or more. A length of 0 is unknown and decides nothing.
  const bool over =
      st.Playing ? judged || (len > 0 && pos >= len) : len > 0 && pos >= len - kLastSecondsMs;
  if (over) {
    listener->OnSongStartLine(
        pos >= len - kLastSecondsMs
            ? fmt::format("🎵 back to the song: {} s of a {} s song is its end — the song is "
                          "over, the party moves on",
                          pos / 1000, len / 1000)
            : fmt::format("🎵 back to the song: the version at {} s of a {} s song would bring "
                          "it back inside its last {} s — the song is over, the party moves on",
                          pos / 1000, len / 1000, kLastSecondsMs / 1000));
    noteVersionPlayingLocked(song, "");
    if (st.Playing && !Queue().empty()) {
      // The next song starts once the stage lock is let go: its start takes the lock itself.
      return {false, pos, [this, n = st.Seq] { endIf(n, true); }};
    }
    // Paused, or with an empty queue, there is nothing to move on to, so the song is left standing
    // at its beginning.
    endedFlag.store(false);
    commitNext([&](const wire::PlaybackState&, int64_t n) -> std::optional<wire::PlaybackState> {
      return wire::YtState(song, st.Title, false, 0, t, n);
    });
    coldCued.store(true);
    return {false, pos, nullptr};
  }

  endedFlag.store(false);
  noteVersionPlayingLocked(song, "");
  // The song cannot start by the countdown's end, so the countdown is stretched to the song's
  // anchor and sent before the new state.
  if (onCall && call->EndHostMs < anchor) {
    const wire::KarStage carried = call->EndingAt(anchor);
    kstage.cur.store(std::make_shared<const wire::KarStage>(carried));
    broadcastStageLocked(carried);
  }
  commitNext([&](const wire::PlaybackState&, int64_t n) -> std::optional<wire::PlaybackState> {
    if (onCall) {
      leadAtLeast(n, kMidSongLeadMs);  // marks the start as one with a raised lead
      return wire::YtState(song, st.Title, true, pos, anchor, n).WithKeepPlaying(true);
    }
    // pos is the place for now while the start lies a lead later, so the song resumes from pos and
    // loading skips none of it.
    if (st.Playing) return wire::YtState(song, st.Title, true, pos, t + midLead(n, pos), n);
    return wire::YtState(song, st.Title, false, pos, t, n);
  });
  if (!st.Playing) coldCued.store(true);
  if (auto* back = companion<BackToSongListener>()) back->OnBackToSong(song, pos, st.Playing);
  return {true, pos, nullptr};
}

// The verdict and the return run in one stage step, so no other stage change can come between
// them; the follow-up waits until the lock is free.
std::pair<bool, int64_t> Host::BackToSongAfterTakeOver() {
  backResult r;
  stageStep([&] {
    judgeLastSecondsLocked(true);
    r = backToSongLocked(true);
  });
  if (r.then) r.then();
  return {r.wentBack, r.posMs};
}

// Only a start inside the song asks for the longer lead; from 0 no minimum is asked.
int64_t Host::midLead(int64_t n, int64_t posMs) {
  return leadAtLeast(n, posMs > 0 ? kMidSongLeadMs : 0);
}

// 0 stands for unknown: no id, no source, or a negative answer. Callers must test for it before
// comparing places with it.
int64_t Host::durationOf(const std::string& videoId) {
  if (videoId.empty()) return 0;
  auto* source = companion<DurationSource>();
  if (source == nullptr) return 0;
  return std::max<int64_t>(0, source->DurationOf(videoId));
}

// Rounds down to whole seconds: 125999 gives 2:05, and a negative time gives 0:00.
std::string Host::mmssOf(int64_t ms) {
  const int64_t s = std::max<int64_t>(0, ms) / 1000;
  return fmt::format("{}:{:02d}", s / 60, s % 60);
}

}  // namespace palimbrosa::party
