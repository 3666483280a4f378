// The built-in table of open films. A film travels as "u:" plus the percent code of its link, so
// the table's links are part of the wire format: every device must hold them byte for byte. The
// rows are generated from the stage page's own table (web/stage/films.js), the one list of films.
#include "wire/songid.h"

#include <utf8proc.h>

#include <iterator>
#include <string>
#include <vector>

#include "wire/films_table.h"

namespace palimbrosa::wire {
namespace {

// The first animated film; the animated ones run to the end of the table.
constexpr int kFirstAnim = 9;

constexpr int kRowCount = static_cast<int>(std::size(detail::kFilmRows));

// The films with their links and ids, built once on first use and only read afterwards.
const std::vector<Film>& films() {
  static const std::vector<Film> all = [] {
    std::vector<Film> v;
    for (int i = 0; i < kRowCount; ++i) {
      const detail::FilmRow& r = detail::kFilmRows[i];
      Film f;
      f.row = i;
      f.title = r.title;
      f.year = r.year;
      f.since = r.since;
      f.link = r.link;
      f.id = FilmEncode(f.link);
      v.push_back(std::move(f));
    }
    return v;
  }();
  return all;
}

// White space by the Unicode White_Space property: the separators and the blank controls.
bool unicodeSpace(utf8proc_int32_t cp) {
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
  utf8proc_category_t cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// The length of the character at s's front when it is white space, else 0.
size_t spaceAtFront(std::string_view s) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &cp);
  return n > 0 && unicodeSpace(cp) ? static_cast<size_t>(n) : 0;
}

// The length of the character at s's end when it is white space, else 0.
size_t spaceAtBack(std::string_view s) {
  size_t start = s.size();
  while (start > 0 && s.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  std::string_view last = s.substr(start);
  return spaceAtFront(last) == last.size() ? last.size() : 0;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (size_t n = spaceAtFront(s))
    s.remove_prefix(n);
  while (size_t n = spaceAtBack(s))
    s.remove_suffix(n);
  return s;
}

const Film* findFilm(std::string_view id) {
  // Ids from peers can be any length; no film id comes near this, so a long one is refused
  // before any comparison.
  if (id.size() > 400 || !id.starts_with("u:")) return nullptr;
  for (const Film& f : films()) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

}  // namespace

int FilmCount() {
  return kRowCount;
}

const Film& FilmAt(int i) {
  return films().at(static_cast<size_t>(i));
}

bool FilmIsAnim(int i) {
  return i >= kFirstAnim && i < kRowCount;
}

bool OkFilmId(std::string_view id) {
  return findFilm(id) != nullptr;
}

std::optional<Film> FilmFor(std::string_view id) {
  if (const Film* f = findFilm(id)) return *f;
  return std::nullopt;
}

std::optional<Film> FilmForURL(std::string_view text) {
  std::string_view link = trimUnicodeSpace(text);
  for (const Film& f : films()) {
    if (f.link == link) return f;
  }
  return std::nullopt;
}

}  // namespace palimbrosa::wire
