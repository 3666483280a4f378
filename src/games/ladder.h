// This device's ladder level, 1 to 12, and the small file that keeps it across runs: one line of
// ASCII, "palimbrosa-ladder ", the level in decimal and a line feed. Winning a challenge against
// the bot of exactly this device's level opens the next one (scoring.cpp).
//
// Thread: the games task only; nothing else reads or writes the file.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace palimbrosa::games {

inline constexpr int kLadderTop = 12;

class Ladder {
 public:
  // path: the file; "" keeps the level in memory only.
  explicit Ladder(std::string path, int level = 1) : path_(std::move(path)), level_(level) {}

  // The level from the file: 1 when the path is empty, not a regular file, unreadable, larger
  // than 64 bytes or not in the ladder's form, or when its number is outside 1..12.
  void load();
  // Writes the level through "<path>.tmp" (0600, flushed to the disk) renamed over the file,
  // making the folder (0700) when missing. "" when it was kept (or there is no path), else why
  // not; the old file is then as it was and the temporary file gone when this made it.
  std::string save() const;

  int Level() const { return level_; }
  void SetLevel(int level) { level_ = level; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int level_;
};

// The level a ladder file's bytes hold; 1 when they hold none.
int LadderLevelOf(std::string_view text);

}  // namespace palimbrosa::games
