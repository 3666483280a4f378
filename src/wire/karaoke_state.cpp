/*
 * Turns the karaoke state into its JSON object and back, and applies changes of singer, requests
 * and denied members to it. Writing leaves out optional keys at their resting value, and reading
 * cuts, clamps or resets what is out of bounds, so a received state and a Copy obey the same
 * limits. The changing methods build on one another: Allow goes through Forget, Forget through
 * Withdraw and ClearSinger, and AllOff refills Requests from SpeechAsks. Nothing here locks, so a
 * caller that shares a state between threads has to guard it.
 */
#include "wire/karaoke_state.h"

#include <algorithm>

#include "wire/codec.h"
#include "wire/guard.h"
#include "wire/playback_state.h"

namespace palimbrosa::wire {

Object KaraokeState::ToJSON() const {
  List denied;
  for (const std::string& id : DeniedIds())
    denied.emplace_back(id);
  List requests;
  for (const KaraokeRequest& r : Requests) {
    Object req{{"id", r.Id}, {"name", r.Name}};
    if (r.Speech) req.emplace("sp", 1);
    requests.emplace_back(std::move(req));
  }
  Object o{
      {"on", On},
      {"lyrics", Lyrics},
      {"singer", SingerId},
      {"singerName", SingerName},
      {"vof", VersionOf},
      {"vid", VersionId},
      {"denied", std::move(denied)},
      {"requests", std::move(requests)},
      {"fade", Fade},
  };
  if (!VersionTitle.empty()) o.emplace("vt", VersionTitle);
  if (!Looking.empty()) o.emplace("lk", Looking);
  if (PartyDelay > 0) o.emplace("pd", PartyDelay);
  // The time is sent only beside a delay, and the reader ignores it without one.
  if (PartyDelay > 0 && PartyDelayAt > 0) o.emplace("pda", PartyDelayAt);
  if (Wire > 0) o.emplace("kw", Wire);
  // Speech counts only while On, and the reader applies the same rule, so a leftover Speech or
  // SpeakAt does not travel.
  if (On && Speech) {
    o.emplace("sp", 1);
    if (SpeakAt > 0) o.emplace("spAt", SpeakAt);
  }
  if (SpeechReqs) o.emplace("spr", 1);
  return o;
}

KaraokeState KaraokeStateFromJSON(const Object* o) {
  KaraokeState k;
  if (o == nullptr) return k;
  k.On = OptBool(o, "on", false);
  k.Lyrics = OptBool(o, "lyrics", false);
  k.SingerId = Text(OptString(o, "singer", ""), 64);
  k.SingerName = Text(OptString(o, "singerName", ""), 24);
  if (const List* denied = OptArray(o, "denied")) {
    // This limit counts the entries looked at, so blank or repeated ids use up places; the request
    // loop below counts only the entries it keeps.
    const size_t n = std::min(denied->size(), kMaxDenied);
    for (size_t i = 0; i < n; ++i) {
      std::string id = Text(ArrString(*denied, static_cast<int64_t>(i), ""), 64);
      if (!id.empty()) k.Denied.insert(std::move(id));
    }
  }
  if (const List* requests = OptArray(o, "requests")) {
    for (const Value& v : *requests) {
      if (k.Requests.size() >= kMaxKaraokeRequests) break;
      const Object* r = v.ifObject();
      if (r == nullptr) continue;
      std::string id = Text(OptString(r, "id", ""), 64);
      if (id.empty()) continue;
      k.Requests.push_back(
          {std::move(id), Text(OptString(r, "name", ""), 24), OptInt(r, "sp", 0) == 1});
    }
  }
  k.VersionOf = guardedString(o, "vof", OkVideoId);
  k.VersionId = guardedString(o, "vid", OkVideoId);
  k.Looking = guardedString(o, "lk", OkVideoId);
  // A version id that fails its check takes its title with it.
  if (!k.VersionId.empty()) k.VersionTitle = Text(OptString(o, "vt", ""), 160);
  // A delay out of range moves to the nearest end, 1500 to 1000 and -5 to 0. The values kw and
  // fade below fall back to 0 instead, so a fade of 5 reads as 0, not 3.
  k.PartyDelay = std::clamp(OptInt(o, "pd", 0), 0, 1000);
  if (k.PartyDelay > 0) k.PartyDelayAt = std::max<int64_t>(OptInt64(o, "pda", 0), 0);
  const int32_t kw = OptInt(o, "kw", 0);
  k.Wire = kw >= 0 && kw <= 255 ? kw : 0;
  const int32_t fade = OptInt(o, "fade", 0);
  k.Fade = fade >= 0 && fade <= 3 ? fade : 0;
  // Needs On to be read already, since Speech cannot outlive it.
  k.Speech = k.On && OptInt(o, "sp", 0) == 1;
  if (k.Speech) k.SpeakAt = std::max<int64_t>(OptInt64(o, "spAt", 0), 0);
  k.SpeechReqs = OptInt(o, "spr", 0) == 1;
  return k;
}

// The copy can differ from its source: a title without a VersionId is dropped, and of more than 64
// denied ids only the first 64 in byte order stay.
KaraokeState KaraokeState::Copy() const {
  const Object o = ToJSON();
  return KaraokeStateFromJSON(&o);
}

std::vector<std::string> KaraokeState::DeniedIds() const {
  return std::vector<std::string>(Denied.begin(), Denied.end());
}

bool KaraokeState::Allowed(std::string_view id) const {
  return !id.empty() && Denied.find(id) == Denied.end();
}

bool KaraokeState::HasRequest(std::string_view id) const {
  return std::any_of(Requests.begin(), Requests.end(),
                     [&](const KaraokeRequest& r) { return r.Id == id; });
}

bool KaraokeState::HasSpeechRequest(std::string_view id) const {
  auto it = std::find_if(Requests.begin(), Requests.end(),
                         [&](const KaraokeRequest& r) { return r.Id == id; });
  return it != Requests.end() && it->Speech;
}

std::vector<KaraokeRequest> KaraokeState::SpeechAsks() const {
  std::vector<KaraokeRequest> asks;
  for (const KaraokeRequest& r : Requests) {
    if (r.Speech) asks.push_back(r);
  }
  return asks;
}

// An empty or denied id and the current singer are refused before the list is searched.
bool KaraokeState::RequestKind(std::string_view id, std::string_view name, bool speech) {
  if (!Allowed(id) || id == SingerId) return false;
  auto it = std::find_if(Requests.begin(), Requests.end(),
                         [&](const KaraokeRequest& r) { return r.Id == id; });
  // Checked before the limit, so a member who already waits can change from singing to speaking
  // even when 32 requests are held, and keeps its place in the order.
  if (it != Requests.end()) {
    // The same kind again changes nothing, even under another name.
    if (it->Speech == speech) return false;
    *it = {std::string(id), std::string(name), speech};
    return true;
  }
  if (Requests.size() >= kMaxKaraokeRequests) return false;
  Requests.push_back({std::string(id), std::string(name), speech});
  return true;
}

bool KaraokeState::Withdraw(std::string_view id) {
  auto it = std::find_if(Requests.begin(), Requests.end(),
                         [&](const KaraokeRequest& r) { return r.Id == id; });
  if (it == Requests.end()) return false;
  Requests.erase(it);
  return true;
}

void KaraokeState::Forget(std::string_view id) {
  Withdraw(id);
  if (id == SingerId) ClearSinger();
}

void KaraokeState::ClearSinger() {
  SingerId.clear();
  SingerName.clear();
}

void KaraokeState::AllOff() {
  On = false;
  ClearSinger();
  VersionOf.clear();
  VersionId.clear();
  VersionTitle.clear();
  Looking.clear();
  PartyDelay = 0;
  PartyDelayAt = 0;
  Lyrics = false;
  Fade = 0;
  Speech = false;
  SpeakAt = 0;
  // SpeechAsks builds a new list before the old one is replaced. With a singing, a speaking and
  // another singing request waiting, only the speaking one stays.
  Requests = SpeechAsks();
}

// Replaces any current singer and leaves On and Speech alone. The id and name must not be views
// into Requests, because Withdraw erases the entry before they are copied.
bool KaraokeState::Approve(std::string_view id, std::string_view name) {
  if (Denied.find(id) != Denied.end()) return false;
  Withdraw(id);
  SingerId = std::string(id);
  SingerName = std::string(name);
  return true;
}

void KaraokeState::Allow(std::string_view id, bool on) {
  if (on) {
    auto it = Denied.find(id);
    // Erased through the iterator, as the set can look up a string_view but its erase by key wants
    // a std::string.
    if (it != Denied.end()) Denied.erase(it);
    return;
  }
  Denied.emplace(id);
  Forget(id);
}

}  // namespace palimbrosa::wire
