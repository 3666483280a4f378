// Game lines over the party. Every device runs its own game hub; the hubs talk in game payloads
// that the party line carries unread: a member's "cmd_game" line to the host, which meters it
// and relays it as a "game" line to the members it names (or to every member that plays games)
// and to the host's own hub when addressed. This header holds the host's books for that relay
// and the pieces of it that are worth testing alone, among them the readers of the lines
// (game_lines.cpp); the relay itself is Host::relayGame.
//
// Threads: a relay runs on the sending member's reader task, so relays of different members run
// at once. Each member's bucket has its own lock, the books one lock, the left-out count one more;
// none is held while a note is written or a line is sent.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/value.h"

namespace palimbrosa::party {

// Why a member's game line was not carried, in the order the drop note lists them.
inline constexpr const char* kGameOverRation = "over its sender's ration";
inline constexpr const char* kGameNobody = "its \"to\" named nobody usable";
inline constexpr const char* kGameNotObject = "its \"g\" was not an object";
inline constexpr const char* kGameTooLong = "its \"g\" was longer than 12,000 characters";
inline constexpr const char* kGameTooDeep = "its \"g\" was nested too deep";

// A game line waits behind at most this many lines of a member's queue: a short one (up to
// kGameShortUnits UTF-16 units) behind 200, a longer one behind 40.
inline constexpr size_t kGameRoomShort = 200;
inline constexpr size_t kGameRoomLong = 40;
inline constexpr int kGameShortUnits = 1000;

// One member's ration of game lines: a burst of 60 tokens, one back every 50 ms.
struct gameBucket {
  std::mutex mu;
  bool primed = false;
  int tokens = 0;
  int64_t at = 0;  // host ms up to which refill has been credited

  // Takes cost tokens at host time now; false, taking none, when too few are left.
  bool spend(int64_t now, int cost);
};

// Game lines left out for members that were behind, noted at most once a minute.
struct gameLeft {
  std::mutex mu;
  int n = 0;           // left out since the last note
  int64_t saidAt = 0;  // 0: never noted

  // Adds n; the count to note now (and from then on 0), or 0 while the last note is recent.
  int add(int more, int64_t now);
};

// The host's books of the lines it relayed and refused.
struct gameBooks {
  std::mutex mu;
  int64_t carried = 0;
  bool first = false;                                 // the first relayed line was noted
  std::map<std::string, int64_t, std::less<>> drops;  // by reason, since the last drop note
  int64_t dropped = 0;
  int64_t notedAt = 0;  // 0: never noted
  gameLeft left;
};

// The recipients a "cmd_game" line names: none for everyone, else the usable ids among the first
// 12 of "to" (strings of 1 to 64 UTF-16 units, each once). Not ok when "to" is no list or names
// nobody usable.
std::pair<std::optional<std::vector<std::string>>, bool> gameTargets(const wire::Object& msg);

// The raw text of the last top-level value under key in the JSON object line; not ok when the
// line is no object or the walk fails.
std::pair<std::string_view, bool> rawValue(std::string_view line, std::string_view key);

// The raw payload without blanks outside strings, in one pass, with each bad UTF-8 byte made
// U+FFFD; the reason it cannot be carried, or nullptr.
std::pair<std::string, const char*> gameText(std::string_view raw);

// The "game" line the host relays for a member's payload, as gameText left it.
std::string gameRelayLine(std::string_view from, std::string_view payload);

// A host's "game" line as the member reads it: the sender (1 to 64 UTF-16 units) and the payload,
// which points into the line.
struct GameLine {
  std::string from;
  const wire::Object* g = nullptr;
};
// nullopt when the line names no usable sender or carries no object.
std::optional<GameLine> readGameLine(const wire::Object& m);

// The send limit for a line of that text: how many waiting lines make a game line wait too long.
size_t gameRoomFor(std::string_view line);

}  // namespace palimbrosa::party
