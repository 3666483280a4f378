// The built-in table of open films. A film travels as "u:" plus the percent code of its link, so
// the table's links are part of the wire format: every device must hold them byte for byte.
#include "wire/songid.h"

#include <utf8proc.h>

#include <iterator>
#include <string>
#include <vector>

#include "wire/sites.h"

namespace palimbrosa::wire {
namespace {

enum class Host { Studio, Archive };

struct Row {
  std::string_view title;
  int year;
  int since;
  Host host;
  std::string_view path;
};

// The first animated film; the animated ones run to the end of the table.
constexpr int kFirstAnim = 9;

constexpr Row kRows[] = {
    {"Tears of Steel", 2012, 66100, Host::Studio,
     "/object-storage/web_videos/8533ea43-4271-4a57-9694-e9d0b35e1aa1-720.mp4"},
    {"His Girl Friday", 1940, 66100, Host::Archive,
     "/download/his_girl_friday/his_girl_friday.mp4"},
    {"Meet John Doe", 1941, 66100, Host::Archive, "/download/meet_john_doe/meet_john_doe.mp4"},
    {"The Stranger", 1946, 66100, Host::Archive, "/download/TheStranger_0/The_Stranger.mp4"},
    {"The Little Shop of Horrors", 1960, 66100, Host::Archive,
     "/download/Little_ShopOf_Horrors.avi/The_Little_Shop_of_Horrors.mp4"},
    {"Carnival of Souls", 1962, 66100, Host::Archive,
     "/download/CarnivalofSouls/CarnivalOfSouls.mp4"},
    {"D.O.A.", 1950, 66100, Host::Archive, "/download/doa_1949/doa_1949.mp4"},
    {"Detour", 1945, 66100, Host::Archive, "/download/Detour/Detour.mp4"},
    {"Kansas City Confidential", 1952, 66100, Host::Archive,
     "/download/Kansas_City_Confidential_1952/Kansas_City_Confidential_1952.mp4"},
    {"Pepper&Carrot: The Secret Ingredients", 2022, 66101, Host::Archive,
     "/download/pepper-carrot-episode-3-the-secret-ingredients-english/"
     "79780d2c-419b-42a3-adb5-85ae2aea4d1e-1080.mp4"},
    {"Morevna: Episode 3", 2016, 66101, Host::Archive,
     "/download/morevna-ep3/morevna-3.0.2-en.mp4"},
    {"Hero", 2018, 66101, Host::Studio,
     "/object-storage/web_videos/6c79205c-bd3a-42b5-a8a2-ce7a2a166154-536.mp4"},
    {"The Daily Dweebs", 2017, 66101, Host::Studio,
     "/object-storage/web_videos/7b2eff2a-35f2-4403-9d88-d0dd6e4b5ba1-720.mp4"},
    {"Caminandes 2: Gran Dillama", 2013, 66101, Host::Studio,
     "/object-storage/web_videos/fb70d459-48d2-4db5-adba-813c84f9200a-720.mp4"},
    {"Big Buck Bunny", 2008, 66100, Host::Studio,
     "/object-storage/web_videos/bf1f3fb5-b119-4f9f-9930-8e20e892b898-720.mp4"},
    {"Sintel", 2010, 66100, Host::Studio,
     "/object-storage/web_videos/0eb052d0-fd51-43e6-aa33-ecdbf77a5d40-720.mp4"},
    {"Spring", 2019, 66100, Host::Studio,
     "/object-storage/web_videos/3d95fb3d-c866-42c8-9db1-fe82f48ccb95-720.mp4"},
    {"Elephants Dream", 2006, 66100, Host::Studio,
     "/object-storage/web_videos/cccc3e60-0291-4ecc-aa56-39b2e2c7d0d5-720.mp4"},
    {"Coffee Run", 2020, 66100, Host::Studio,
     "/object-storage/web_videos/ff8fe61b-026f-4f07-b66b-2a790d6f6ab1-720.mp4"},
    {"Wing It!", 2023, 66100, Host::Studio,
     "/object-storage/web_videos/1be4c93c-1fd2-498d-adc7-50126823033e-480.mp4"},
    {"Caminandes 3: Llamigos", 2016, 66100, Host::Studio,
     "/object-storage/web_videos/23f3ef79-15dc-44c5-aa45-cf92e78a4509-720.mp4"},
    {"Glass Half", 2015, 66100, Host::Studio,
     "/object-storage/web_videos/64222c8a-c4c7-4b3b-9850-7fb2078edcf6-720.mp4"},
    {"Gulliver's Travels", 1939, 66100, Host::Archive,
     "/download/gullivers_travels1939/gullivers_travels1939.mp4"},
};

constexpr int kRowCount = static_cast<int>(std::size(kRows));

// The films with their links and ids, built once on first use and only read afterwards.
const std::vector<Film>& films() {
  static const std::vector<Film> all = [] {
    std::vector<Film> v;
    for (int i = 0; i < kRowCount; ++i) {
      const Row& r = kRows[i];
      Film f;
      f.row = i;
      f.title = r.title;
      f.year = r.year;
      f.since = r.since;
      f.link = "https://";
      f.link.append(r.host == Host::Studio ? sites::kFilmStudioHost : sites::kFilmArchiveHost);
      f.link.append(r.path);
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
