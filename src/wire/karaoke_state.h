// The party's karaoke mode as it travels: whether it is on, who sings, who asked to sing or to
// speak, which karaoke version plays and the party's voice delay. The host keeps one under its
// karaoke lock, sends it in the welcome and in every "karaoke" line, and hands out copies.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wire/value.h"

namespace palimbrosa::wire {

// Requests that wait at most, and denied ids read at most.
inline constexpr size_t kMaxKaraokeRequests = 32;
inline constexpr size_t kMaxDenied = 64;

struct KaraokeRequest {
  std::string Id;
  std::string Name;
  bool Speech = false;  // asks to speak rather than to sing

  friend bool operator==(const KaraokeRequest&, const KaraokeRequest&) = default;
};

struct KaraokeState {
  bool On = false;
  std::string SingerId;
  std::string SingerName;
  std::set<std::string, std::less<>> Denied;  // members that may not sing; byte order
  std::vector<KaraokeRequest> Requests;       // in the order they came
  std::string VersionOf;                      // the song whose karaoke version is in use
  std::string VersionId;                      // the karaoke version's song id
  std::string VersionTitle;                   // only with a VersionId
  std::string Looking;       // the song for which a karaoke version is being looked for
  int32_t PartyDelay = 0;    // voice delay of the party, 0..1000 ms
  int64_t PartyDelayAt = 0;  // host-clock ms that goes with a non-zero delay
  int32_t Wire = 0;          // karaoke message version the host speaks, 0..255
  bool Lyrics = false;
  int32_t Fade = 0;         // 0..3
  bool Speech = false;      // the person on stage speaks; only while On
  int64_t SpeakAt = 0;      // host-clock ms at which the speaker starts; only with Speech
  bool SpeechReqs = false;  // members may ask to speak

  // The object of the "karaoke" line, without its "type".
  Object ToJSON() const;
  // A deep copy read back through ToJSON, so it always satisfies the reading limits.
  KaraokeState Copy() const;

  std::vector<std::string> DeniedIds() const;
  bool Allowed(std::string_view id) const;
  bool HasRequest(std::string_view id) const;
  bool HasSpeechRequest(std::string_view id) const;
  std::vector<KaraokeRequest> SpeechAsks() const;

  // Each of these reports whether the state changed (Approve: whether it was allowed).
  bool RequestKind(std::string_view id, std::string_view name, bool speech);
  bool Withdraw(std::string_view id);
  // Withdraws the member's request and, when it sings, clears the singer.
  void Forget(std::string_view id);
  void ClearSinger();
  // Karaoke off; only the speech requests, Denied, Wire and SpeechReqs stay.
  void AllOff();
  bool Approve(std::string_view id, std::string_view name);
  // On lets the member sing again; off denies it and forgets it.
  void Allow(std::string_view id, bool on);

  friend bool operator==(const KaraokeState&, const KaraokeState&) = default;
};

// A missing object gives the empty state (everything off, empty, 0).
KaraokeState KaraokeStateFromJSON(const Object* o);

}  // namespace palimbrosa::wire
