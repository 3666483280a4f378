// The anchor: the tune value known to be right, and the leash that holds every automatic
// correction near it. Agreeing wishes to go past the leash move the anchor; one a person set
// moves only after such a wish has stood unattended for a while. Times are the app's monotonic
// milliseconds, given by the caller. No lock of its own: the owner (the App lock) serialises.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace palimbrosa::livesync {

// The anchor's state kept across a karaoke turn.
struct AnchorSnap {
  bool set = false;
  bool human = false;
  bool carried = false;
  int64_t ms = 0;
  int64_t atMs = 0;
  std::string track;
  std::string path;
  int32_t confirms = 0;
  int32_t clampedStreak = 0;
  int64_t clampedWantMs = 0;
  int64_t lastClampedAt = 0;

  bool IsSet() const { return set; }
  int64_t Ms() const { return ms; }
};

// The stored form of a sound-path name.
std::string AnchorPathKey(std::string_view p);

class SyncAnchor;
// The stored form back; anything unreadable gives an unset anchor. A person's anchor comes
// back carried: it is from an earlier party until a person confirms it in this one.
SyncAnchor SyncAnchorFromJSON(std::string_view text);

class SyncAnchor {
 public:
  int64_t LeashMs = 90;
  // How long a proposal about a person's anchor must stand before the anchor steps by itself;
  // 0 or less: no proposals, a person's anchor steps like any other.
  int64_t UnattendedStepMs = 30000;

  bool IsSet() const { return set; }
  bool IsHuman() const { return human; }
  int64_t Ms() const { return ms; }
  const std::string& Path() const { return path; }
  const std::string& Track() const { return track; }
  bool IsCarried() const { return carried; }
  int32_t Confirms() const { return confirms; }
  int64_t ProposalMs() const { return proposalMs; }
  int64_t ProposalAtMs() const { return proposalAt; }
  // A proposal made within the last ten minutes is live.
  bool HasProposal(int64_t now) const;

  // The part of a requested tune change delta (from the tune current) that the leash allows.
  int64_t Allow(int64_t current, int64_t delta) const;
  // A wish for the tune want beyond the leash; true when the anchor stepped to it.
  bool NoteClamped(int64_t want, int64_t now, std::string_view track);
  // The tune is inside the leash again.
  void NoteInside();
  void ForgetEvidence();
  // A person moved the tune to ms.
  void FollowManual(int64_t ms, int64_t now, std::string_view track);
  // A person said the tune ms sounds right.
  void Confirm(int64_t ms, int64_t now, std::string_view track);
  // Rounds ended in step at ms: taken unless a person's anchor is there.
  void Propose(int64_t ms, int64_t now, std::string_view track);
  void SetPath(std::string_view p) { path = std::string(p); }
  void Clear();
  // A person's anchor is kept, marked carried; any other is cleared.
  void NewParty();
  // A carried person's anchor that was not confirmed becomes the app's own; true when it did.
  bool DemoteCarried();

  AnchorSnap Snapshot() const;
  bool Same(const AnchorSnap& snap) const;
  void Restore(const AnchorSnap& snap);

  // {"set":true,"ms":35,"n":2,"t":"","p":""}; only a person's anchor is stored as set.
  std::string ToJSON() const;

 private:
  friend SyncAnchor SyncAnchorFromJSON(std::string_view text);

  // The anchor becomes value, a person's or not; any evidence against the old one goes.
  void take(int64_t value, int64_t now, bool byPerson);

  void endProposal() {
    proposed = false;
    proposalSince = 0;
  }

  bool proposed = false;
  int64_t proposalMs = 0;
  int64_t proposalAt = 0;
  int64_t proposalSince = 0;  // 0: no proposal
  int64_t proposalOrigin = 0;
  int64_t lastClampedAt = 0;
  bool set = false;
  bool human = false;
  bool carried = false;
  int64_t ms = 0;
  int64_t atMs = 0;
  std::string track;  // at most 64 UTF-16 units
  std::string path;   // at most 48 UTF-16 units
  int32_t confirms = 0;
  int64_t clampedWantMs = 0;
  int32_t clampedStreak = 0;
};

inline SyncAnchor NewSyncAnchor() {
  return SyncAnchor{};
}

}  // namespace palimbrosa::livesync
