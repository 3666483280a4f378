// The party's karaoke record on the host: the deck holder's karaoke commands, the members' asks to
// sing or to speak, the end of a turn and a member who leaves. Every change runs under the stage
// lock and goes out as one "karaoke" line to every member and to this PC's own karaoke side, in
// the order of the changes. The record itself is read and written under karaokeMu, only for a
// moment and never while anything is sent.
#include <algorithm>

#include "party/host.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

constexpr int kIdUnits = 64;
constexpr size_t kAllowLooked = 64;
constexpr int64_t kCountInMs = 3000;

constexpr const char* kCannotSpeak =
    "That phone can't speak right now — it stepped out, is not allowed the mic, or left.";
constexpr const char* kNeedsUpdate =
    "This phone needs the Palimbrosa update to sing (the karaoke voice changed in v6.46).";
constexpr const char* kDeniedHere = "The party master has switched karaoke off for this phone.";

// Present and not null.
bool given(const wire::Object& o, std::string_view key) {
  return wire::Has(&o, key) && !wire::IsNull(&o, key);
}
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

wire::KaraokeState Host::KaraokeState() const {
  std::lock_guard lock(karaokeMu);
  return karaoke.Copy();
}

void Host::stageStep(const std::function<void()>& fn) {
  std::lock_guard lock(kstage.mu);
  fn();
}

std::string Host::KaraokeCommandWhy(const wire::Object* command) {
  if (command == nullptr) return "";
  FollowUp then;
  std::string why;
  stageStep([&] { std::tie(then, why) = karaokeCommandLocked(*command); });
  if (then) then();
  return why;
}

std::pair<Host::FollowUp, std::string> Host::karaokeCommandLocked(const wire::Object& cmd) {
  if (given(cmd, "speech")) {
    const std::optional<bool> speech = boolOf(cmd, "speech");
    if (!speech.value_or(false)) return {speechEndLocked(false), ""};
    if (!sp.on.load()) return {nullptr, speechForLocked(idOf(cmd, "spk"))};
    return {};
  }
  if (sp.on.load() && wire::Has(&cmd, "on") && !boolOf(cmd, "on").value_or(false))
    return {speechEndLocked(true), ""};
  const bool speechBefore = sp.on.load();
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

  bool changed = false;
  bool switchedOff = false;
  std::string singerBefore;
  std::string singerNow;
  bool onBefore = false;
  bool onNow = false;
  {
    std::lock_guard lock(karaokeMu);
    singerBefore = karaoke.SingerId;
    onBefore = karaoke.On;
    const auto giveMic = [&](const micTo& to) {
      if (to.out || !karaoke.Approve(to.id, to.name)) return;
      karaoke.On = true;
      changed = true;
    };
    if (wire::Has(&cmd, "on")) {
      const bool on = boolOf(cmd, "on").value_or(false);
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
    if (const wire::Object* allow = wire::OptObject(&cmd, "allow")) {
      // The keys come in byte order; skipped ones count towards the limit as well.
      size_t looked = 0;
      for (const auto& [key, value] : *allow) {
        if (looked++ == kAllowLooked) break;
        const std::string id = wire::Text(key, kIdUnits);
        if (id.empty() || id == hostId) continue;
        if (wire::toBool(value).value_or(true)) {
          changed |= karaoke.Denied.erase(id) > 0;
        } else {
          changed |= karaoke.Denied.insert(id).second;
          karaoke.Forget(id);
        }
      }
    }
    if (approve) giveMic(*approve);
    if (given(cmd, "deny")) {
      if (const std::string id = idOf(cmd, "deny"); !id.empty()) changed |= karaoke.Withdraw(id);
    }
    if (singer) {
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
    if (switchedOff) {
      stageOutLocked(singerBefore);
    } else if (changed) {
      if (onNow && !singerNow.empty() && singerNow != singerBefore) {
        stageInLocked(singerNow);
      } else if (onNow && !onBefore && singerNow.empty()) {
        stageInLocked("");
      }
    }
  }
  if (changed) broadcastKaraokeLocked();
  if (switchedOff) return {backToSongLocked(false), ""};
  return {};
}

bool Host::SingRequestKind(const std::string& id, const std::string& name, bool speech) {
  bool changed = false;
  {
    std::lock_guard lock(karaokeMu);
    if (karaoke.Denied.contains(id)) return false;
    changed = karaoke.RequestKind(id, name, speech);
  }
  if (changed) stageStep([this] { broadcastKaraokeLocked(); });
  return true;
}

void Host::singRequestFrom(LineConn& line, const remote& member, const wire::Object& msg) {
  if (boolOf(msg, "done").value_or(false)) {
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

Host::FollowUp Host::singerDoneLocked(const std::string& id, bool handBack) {
  const std::vector<std::string> out = outIds();
  if (sp.on.load()) return speakerDoneLocked(id, handBack);
  bool wasSinger = false;
  bool nobodyWaits = false;
  {
    std::lock_guard lock(karaokeMu);
    wasSinger = !id.empty() && id == karaoke.SingerId;
    if (wasSinger) {
      karaoke.ClearSinger();
      if (handBack && karaoke.On) {
        // Asks to speak, and asks of members who are away, do not keep karaoke on.
        nobodyWaits = std::none_of(
            karaoke.Requests.begin(), karaoke.Requests.end(), [&](const wire::KaraokeRequest& r) {
              return !r.Speech && std::find(out.begin(), out.end(), r.Id) == out.end();
            });
        if (nobodyWaits) karaoke.AllOff();
      }
    }
  }
  if (nobodyWaits) stageOutLocked(id);
  if (wasSinger) broadcastKaraokeLocked();
  if (nobodyWaits) return backToSongLocked(false);
  return {};
}

void Host::karaokeForget(const std::string& id) {
  stageStep([&] {
    bool changed = false;
    {
      std::lock_guard lock(karaokeMu);
      changed = karaoke.HasRequest(id) || (!id.empty() && id == karaoke.SingerId);
      karaoke.Forget(id);
    }
    if (changed) broadcastKaraokeLocked();
  });
}

void Host::broadcastKaraokeLocked() {
  wire::KaraokeState copy;
  const int64_t t = now();
  {
    std::lock_guard lock(karaokeMu);
    if (karaoke.On && karaoke.Speech && !karaoke.SingerId.empty()) {
      // The count-in starts once per speaker: broadcasting again keeps it.
      if (karaoke.SingerId != sp.micFor || karaoke.SpeakAt <= 0) {
        karaoke.SpeakAt = t + kCountInMs;
        sp.micFor = karaoke.SingerId;
      }
    } else {
      karaoke.SpeakAt = 0;
      sp.micFor.clear();
    }
    copy = karaoke.Copy();
  }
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
    const std::shared_ptr<remote> member = line->Tag<remote>();
    if (member && (member->out.load() || member->rest.load())) ids.push_back(member->id);
  }
  return ids;
}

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
  if (id.empty() || canSpeakLocked(id)) {
    speechStartLocked(id);
    return "";
  }
  listener->OnSongStartLine("🎙 no speech for " + listedName(id) +
                            " — it stepped out, is not allowed the mic, or left (the master is "
                            "told; nothing changes)");
  return kCannotSpeak;
}

// ---- the steps of features that karaoke asks for, each only noted until it is built ----

std::vector<std::string> Host::KaraokeStepsAsked() const {
  std::lock_guard lock(stepsMu);
  return stepsAsked;
}

namespace {
// The newest steps only: a long party asks for these at every change.
constexpr size_t kStepsKept = 256;

void noteStep(std::mutex& mu, std::vector<std::string>& steps, std::string step) {
  std::lock_guard lock(mu);
  if (steps.size() == kStepsKept) steps.erase(steps.begin());
  steps.push_back(std::move(step));
}
std::string flag(bool b) {
  return b ? "true" : "false";
}
}  // namespace

void Host::stageInLocked(const std::string& id) {
  noteStep(stepsMu, stepsAsked, "stageInLocked(" + id + ")");
}

void Host::stageOutLocked(const std::string& id) {
  noteStep(stepsMu, stepsAsked, "stageOutLocked(" + id + ")");
}

Host::FollowUp Host::backToSongLocked(bool afterTakeOver) {
  noteStep(stepsMu, stepsAsked, "backToSongLocked(" + flag(afterTakeOver) + ")");
  return {};
}

void Host::speechStartLocked(const std::string& id) {
  noteStep(stepsMu, stepsAsked, "speechStartLocked(" + id + ")");
}

Host::FollowUp Host::speechEndLocked(bool karaokeOffToo) {
  noteStep(stepsMu, stepsAsked, "speechEndLocked(" + flag(karaokeOffToo) + ")");
  return {};
}

Host::FollowUp Host::speakerDoneLocked(const std::string& id, bool handBack) {
  noteStep(stepsMu, stepsAsked, "speakerDoneLocked(" + id + "," + flag(handBack) + ")");
  return {};
}

void Host::roomNoteVoice(bool on, bool speech, int64_t) {
  noteStep(stepsMu, stepsAsked, "noteVoice(" + flag(on) + "," + flag(speech) + ")");
}

void Host::djMixFloor() {
  noteStep(stepsMu, stepsAsked, "djMixFloor()");
}

}  // namespace palimbrosa::party
