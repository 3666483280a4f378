// The page files built into the program (the folder web/ at build time) and their content tag.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace palimbrosa::ui {

struct File {
  std::string_view path;   // "web/app/app.js", "web/brand/logo.svg"
  std::string_view bytes;  // lives as long as the program
};

// Every file, in the order of a depth-first walk that visits each folder's entries in byte order
// of their names (the order the content tag is computed in).
std::span<const File> Tree();

// The file at "web/" + rel, or nullptr.
const File* FindFile(std::string_view rel);

// The first 12 lower-case hex digits of SHA-256 over every file's path, a zero byte and its
// bytes, in walk order. A new build of the pages gets a new tag, so it never shows old pages.
const std::string& ContentTag();

namespace detail {
extern const File kFiles[];
extern const size_t kFileCount;
// The tag of any list of files already in walk order (for tests).
std::string TagOf(std::span<const File> files);
// Puts files into walk order.
void SortForWalk(std::span<File> files);
}  // namespace detail

}  // namespace palimbrosa::ui
