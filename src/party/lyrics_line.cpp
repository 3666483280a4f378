// The playing song's lyrics to the whole party: one "lyrics" line, sent even when the list is
// empty, which tells the members that the song has none.
#include "party/host.h"

namespace palimbrosa::party {

void Host::BroadcastLyrics(const std::string& key, const wire::List& lines) {
  broadcast(wire::Object{{"type", "lyrics"}, {"k", key}, {"lines", lines}});
}

}  // namespace palimbrosa::party
