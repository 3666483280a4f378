// The Book: the playability verdicts of recently seen video ids and where each came from (the
// probe or a player of this party), with the count of the times a player contradicted a probe's
// refusal. Every method takes the Book's lock; reads reorder the use list, so they write too.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace palimbrosa::playable {

// Verdicts.
inline constexpr int kUnknown = 0;
inline constexpr int kPlays = 1;
inline constexpr int kRefused = 2;  // embedding refused: plays only on the video site itself
inline constexpr int kGone = 3;     // removed, private or not found

// Sources of a remembered verdict.
inline constexpr int kFromProbe = 1;
inline constexpr int kFromPlayer = 2;

class Book {
 public:
  static constexpr size_t kMaxRecords = 400;

  void NoteCheck(const std::string& id, int verdict);
  void NotePlayed(const std::string& id);
  // A player's error code in the video site's embed numbering; false when it says nothing.
  bool NoteFailed(const std::string& id, int code);
  int Verdict(const std::string& id);
  int Source(const std::string& id);
  bool Bad(const std::string& id);
  bool Played(const std::string& id);
  bool Known(const std::string& id);
  size_t Size();
  // Forgets every record; the contradictions stay counted.
  void Clear();
  bool OembedTrusted();
  int Contradictions();

 private:
  struct record {
    std::string id;
    int verdict = 0;
    int src = 0;
  };
  // The record of id moved to the most recently used end, or nullptr; mu held.
  record* useLocked(const std::string& id);
  // Sets id's record and uses it, pushing out the least recently used one past the limit.
  void putLocked(const std::string& id, int verdict, int src);

  std::mutex mu;
  std::list<record> order;  // least to most recently used
  std::unordered_map<std::string, std::list<record>::iterator> byId;
  int contradictions = 0;
};

}  // namespace palimbrosa::playable
