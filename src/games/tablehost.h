// The table host: what the hub that opened a table does for it. It judges every request to sit,
// stand, watch and act (the sender of a request is the id the party line gave with it, the
// hub's own id for its own person), runs the game through the table's rule book, sends every
// seated person and every watcher a view made for them, takes players who left the party out of
// the game, drives the rule book's timers and ends games. The code is Hub's (tablehost.cpp);
// these are the limits it keeps.
#pragma once

#include <cstdint>

namespace palimbrosa::games {

// A table's watchers; the next one is refused "full".
inline constexpr int kHostMaxWatchers = 8;
// A player missing from the roster this long is taken out of the game.
inline constexpr int64_t kHostGoneMs = 60000;
// Views go out again this often while a game plays, and twice more this far apart after it ends.
inline constexpr int64_t kHostViewsEveryMs = 5000;
// A mirrored table whose host has been missing from the roster this long is dropped.
inline constexpr int64_t kHostMirrorGoneMs = 45000;

}  // namespace palimbrosa::games
