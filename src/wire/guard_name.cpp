// Name: the guard for the names of people, devices and parties. Names are shown large on every
// screen, so beyond what Text does they lose invisible characters, fold every kind of blank into
// one space and keep at most a few marks on each letter, so no name can stack marks into a tower
// or pass for empty while holding invisible text.
#include "wire/guard.h"

#include <utf8proc.h>

#include <algorithm>
#include <string>

#include "jrt/text.h"
#include "jrt/utf8.h"

namespace palimbrosa::wire {
namespace {

constexpr char16_t kSpace = 0x20;
constexpr char16_t kZwnj = 0x200C;
constexpr char16_t kZwj = 0x200D;
constexpr char32_t kWavingBlackFlag = 0x1F3F4;
constexpr int kMaxMarks = 4;

// Everything that reads as a blank in a name, folded into U+0020.
bool nameSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0x2800:  // braille blank
    case 0x3164:  // Hangul filler
      return true;
  }
  return cp >= 0x2000 && cp <= 0x200A;
}

bool isJoiner(char32_t cp) {
  return cp == kZwnj || cp == kZwj;
}

bool nameInvisible(char32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) return true;  // only an unpaired one gets here
  utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  if (cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF) return true;
  switch (cp) {
    case 0x061C:
    case 0x200B:
    case 0x200E:
    case 0x200F:
    case 0xFEFF:
    case 0x00AD:
    case 0x034F:
    case 0x115F:
    case 0x1160:
    case 0x17B4:
    case 0x17B5:
    case 0x180E:
    case 0xFFA0:
    case 0x16FE4:
    case 0x1D159:
      return true;
  }
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) ||
         (cp >= 0xFFF0 && cp <= 0xFFFB) || (cp >= 0xFDD0 && cp <= 0xFDEF) ||
         (cp >= 0xE0000 && cp <= 0xE0FFF && !(cp >= 0xE0100 && cp <= 0xE01EF)) ||
         (cp & 0xFFFE) == 0xFFFE;
}

bool nameSelector(char32_t cp) {
  return (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF);
}

bool nameMark(char32_t cp) {
  utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME) {
    return true;
  }
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0x180B && cp <= 0x180D) || cp == 0x180F ||
         nameSelector(cp);
}

// Nothing a joiner or a mark could attach to: the start, a blank or another joiner.
bool afterNothing(const std::u16string& out) {
  return out.empty() || out.back() == kSpace || out.back() == kZwnj || out.back() == kZwj;
}

void dropJoiners(std::u16string& out) {
  while (!out.empty() && (out.back() == kZwnj || out.back() == kZwj))
    out.pop_back();
}

// Do the units from i spell the tags of England, Scotland or Wales and the cancel tag? Each tag
// is U+E0000 plus a letter: the pair DB40, DC00 + letter.
bool subdivisionTagsAt(const std::u16string& u, size_t i) {
  constexpr std::string_view kRegions[] = {"gbeng", "gbsct", "gbwls"};
  if (u.size() < i + 12) return false;
  for (std::string_view region : kRegions) {
    bool match = u[i + 10] == 0xDB40 && u[i + 11] == 0xDC7F;
    for (size_t k = 0; k < region.size() && match; ++k) {
      match = u[i + 2 * k] == 0xDB40 && u[i + 2 * k + 1] == 0xDC00 + region[k];
    }
    if (match) return true;
  }
  return false;
}

// Does the UTF-8 text end in a tag character U+E0020..U+E007E (F3 A0 80 A0 .. F3 A0 81 BE)?
bool endsInTag(std::string_view v) {
  if (v.size() < 4) return false;
  auto b = [&](size_t k) { return static_cast<unsigned char>(v[v.size() - 4 + k]); };
  if (b(0) != 0xF3 || b(1) != 0xA0) return false;
  return (b(2) == 0x80 && b(3) >= 0xA0 && b(3) <= 0xBF) || (b(2) == 0x81 && b(3) <= 0xBE);
}

bool endsInJoiner(std::string_view v) {
  return v.ends_with("\xE2\x80\x8C") || v.ends_with("\xE2\x80\x8D");
}

// The cap may cut a name just after a joiner or inside a flag's tags; neither may dangle at the
// end. Works on the UTF-8 text: Text's output is valid UTF-8, so its bytes end where its units do.
std::string dropTail(std::string r) {
  int units = jrt::Len(r);
  std::string_view v = r;
  bool removed = false;
  while (units >= 2) {
    bool any = false;
    while (endsInJoiner(v)) {
      v.remove_suffix(3);
      units -= 1;
      any = true;
    }
    if (endsInTag(v)) {
      v.remove_suffix(4);
      units -= 2;
      any = true;
    }
    if (!any) break;
    removed = true;
  }
  if (!removed) return r;
  return std::string(jrt::Trim(v));
}

}  // namespace

std::string detail::NameByUnits(std::string_view s, int n) {
  std::u16string u = jrt::Units(s);
  std::u16string out;
  out.reserve(u.size());
  int marks = 0;  // marks appended since the last base character
  for (size_t i = 0; i < u.size();) {
    size_t start = i;
    char32_t cp = u[i++];
    if (jrt::detail::IsHighSurrogate(u[start]) && i < u.size() &&
        jrt::detail::IsLowSurrogate(u[i])) {
      cp = jrt::detail::FromSurrogates(u[start], u[i]);
      ++i;
    }
    if (cp == kWavingBlackFlag && subdivisionTagsAt(u, i)) {
      out.append(u, start, 14);
      i += 12;
      marks = 0;
    } else if (nameSpace(cp)) {
      dropJoiners(out);
      if (!out.empty() && out.back() != kSpace) {
        out.push_back(kSpace);
        marks = 0;
      }
    } else if (isJoiner(cp)) {
      if (!afterNothing(out)) {
        out.push_back(static_cast<char16_t>(cp));
        marks = 0;
      }
    } else if (nameInvisible(cp)) {
      // dropped
    } else if (nameMark(cp)) {
      // A selector only counts directly after its base, where it picks the base's look.
      bool room = marks < kMaxMarks && !(nameSelector(cp) && marks > 0);
      if (!afterNothing(out) && room) {
        out.append(u, start, i - start);
        ++marks;
      }
    } else {
      out.append(u, start, i - start);
      marks = 0;
    }
  }
  dropJoiners(out);
  return dropTail(Text(jrt::FromUnits(out), n));
}

std::string Name(std::string_view s, int n) {
  if (n <= 0) return {};
  // For ASCII the walk comes down to: controls go, blanks fold into one space, never a leading
  // one. The output's first n bytes never change once written, so the walk stops at the cap.
  std::string out;
  out.reserve(std::min(s.size(), static_cast<size_t>(n)));
  for (char c : s) {
    if (out.size() >= static_cast<size_t>(n)) break;
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return detail::NameByUnits(s, n);
    if (b == '\t' || b == '\n' || b == '\r' || b == ' ') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else if (b >= 32 && b != 127) {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

}  // namespace palimbrosa::wire
