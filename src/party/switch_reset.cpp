/*
 * Builds, sends and recognises the line that clears the last music file on phones that do not stop
 * it themselves. Host::sendStateChange asks switchResetFor whether one file follows a different
 * one; if not, the new state is simply broadcast. Otherwise broadcastWithReset decides for each
 * connection whether the reset goes in front, and returns the counts in the form switchResetTold
 * takes to report them.
 */
#include "party/switch_reset.h"

#include <string_view>

#include "party/appversion.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace {

// A missing key, a value that cannot be read as text and an empty text all count as no media.
bool emptyOrUnreadable(const wire::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  std::optional<std::string> text = wire::toString(it->second);
  return !text || text->empty();
}

}  // namespace

wire::Object SwitchResetLine(int64_t seq) {
  wire::PlaybackState nothing = wire::EmptyState();
  nothing.Seq = seq;
  wire::Object line = nothing.ToJSON();
  line["rs"] = 1;
  return line;
}

std::optional<wire::Object> switchResetFor(const wire::PlaybackState& old,
                                           const wire::PlaybackState& next) {
  // A new state for the same file, such as a pause, gets no reset, as that would cut off a file
  // that should stay loaded.
  if (!old.IsFile() || !next.IsFile() || old.FileId == next.FileId) return std::nullopt;
  return SwitchResetLine(old.Seq);
}

bool needsSwitchReset(const remote* member) {
  if (!member || member->IsPc()) return false;
  // A version that cannot be read counts as an old one: one reset too many is harmless, a missing
  // one leaves the last file playing over the new one.
  return !AvAtLeast(member->appVer, kStopsFileItselfFrom);
}

bool IsSwitchReset(const wire::Object& o) {
  auto rs = o.find("rs");
  if (rs == o.end()) return false;
  std::optional<int32_t> n = wire::toInt(rs->second);
  // The mark alone is not enough: a line that names a video or a file is still treated as a state.
  return n && *n != 0 && emptyOrUnreadable(o, "videoId") && emptyOrUnreadable(o, "fileId");
}

std::optional<std::pair<int, int>> Host::sendStateChange(const wire::PlaybackState& old,
                                                         const wire::PlaybackState& next) {
  std::optional<wire::Object> reset = switchResetFor(old, next);
  if (!reset) {
    broadcast(next.ToJSON());
    // No value means no reset was due, unlike a pair with n = 0, where one was due but no phone
    // needed it.
    return std::nullopt;
  }
  return broadcastWithReset(*reset, next.ToJSON());
}

std::pair<int, int> Host::broadcastWithReset(const wire::Object& reset, const wire::Object& next) {
  if (partyOver.load()) return {0, 0};
  const std::string state = wire::Encode(next);
  // One entry on the line, so that nothing can come between the reset and its state.
  const std::string both = wire::Encode(reset) + "\n" + state;
  int n = 0;
  int phones = 0;
  for (const std::shared_ptr<LineConn>& line : snapshotConns()) {
    const std::shared_ptr<remote> member = line->Tag<remote>();
    // Counts the phones that get the reset as well, so n is never larger than phones. A line
    // without a member adds to neither.
    if (member && !member->IsPc()) ++phones;
    if (needsSwitchReset(member.get())) {
      line->Send(both);
      ++n;
    } else {
      line->Send(state);
    }
  }
  return {n, phones};
}

void Host::switchResetTold(int64_t oldSeq, int64_t newSeq, int n, int phones) {
  if (n > 0) {
    if (auto* told = companion<HostResetListener>()) told->OnSwitchResetSent(oldSeq, newSeq, n);
    return;
  }
  // The flag is set only once phones are present, so a switch with PCs alone does not use up the
  // one note.
  if (phones > 0 && !resetNoneSaid.exchange(true)) {
    hostNote(
        "🔁 no reset before the next file: every phone says Android 6.61.5 or later (it stops the "
        "last file itself)");
  }
}

}  // namespace palimbrosa::party
