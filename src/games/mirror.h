// Mirrored tables: the copy every hub keeps of each table another device hosts, built only from
// what that host says (its announcements, closings, views and refusals), and this device's own
// place at a table. The code is Hub's (mirror.cpp); these are the bounds it keeps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace palimbrosa::games {

// No new mirror is made while this many tables (hosted here or mirrored) are known.
inline constexpr size_t kMirrorMaxTables = 24;
// The note "table" for a new open table: at most this many per host in this long.
inline constexpr int kMirrorTableNotes = 2;
inline constexpr int64_t kMirrorTableNotesMs = 20000;
// A "stand" for a table left, or a hello for a view of a table not known: once per host in this.
inline constexpr int64_t kMirrorAnswerMs = 15000;

}  // namespace palimbrosa::games
