// Text, the id checks, the address checks and the number bounds. Name lives in guard_name.cpp.
#include "wire/guard.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "jrt/text.h"
#include "jrt/utf8.h"
#include "wire/sites.h"
#include "wire/songid.h"

namespace palimbrosa::wire {
namespace {

// The one rule for a unit of a free text: tab and line feed read as a blank, the other C0
// controls (carriage return included) go; 127 and the C1 range stay, as the phones keep them.
// Returns 0 for a unit that is dropped.
char16_t textUnit(char16_t u) {
  if (u == '\t' || u == '\n') return ' ';
  if (u < 32) return 0;
  return u;
}

bool idChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool allIdChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), idChar);
}

bool scCodeChar(char c) {
  return idChar(c) || c == '%' || c == '.' || c == '~';
}

// An "sc:" id whose link is an https page on one of the audio site's own hosts. The host test
// keeps a peer from making other devices' players load an address of its choosing.
bool okScUrl(std::string_view id) {
  std::string_view code = id.substr(3);
  if (code.empty() || code.size() > 400) return false;
  if (!std::all_of(code.begin(), code.end(), scCodeChar)) return false;
  std::optional<std::string> link = ScDecode(id);
  constexpr std::string_view kHttps = "https://";
  if (!link || !link->starts_with(kHttps)) return false;
  std::string_view rest = std::string_view(*link).substr(kHttps.size());
  std::string host = jrt::ToLower(rest.substr(0, rest.find_first_of("/?#")));
  return std::find(sites::kAudioHosts.begin(), sites::kAudioHosts.end(), host) !=
         sites::kAudioHosts.end();
}

bool privateIp(std::string_view s, bool strict) {
  std::vector<std::string> pieces = jrt::Split(s, '.');
  if (pieces.size() != 4) return false;
  int n[4];
  for (int i = 0; i < 4; ++i) {
    const std::string& p = pieces[i];
    if (p.empty() || p.size() > 3) return false;
    if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    if (strict && p.size() > 1 && p[0] == '0') return false;
    n[i] = std::stoi(p);
    if (n[i] > 255) return false;
  }
  return n[0] == 10 || n[0] == 127 || (n[0] == 172 && n[1] >= 16 && n[1] <= 31) ||
         (n[0] == 192 && n[1] == 168) || (n[0] == 169 && n[1] == 254);
}

// Multiplies by 10, floors, goes up on a half (toward positive infinity) and divides by 10, as the
// phones round the screen-wall figures.
double roundTenth(double x) {
  double t = x * 10;
  double f = std::floor(t);
  if (t - f >= 0.5) f += 1;
  return f / 10;
}

}  // namespace

std::string detail::TextByUnits(std::string_view s, int n) {
  if (n <= 0) return {};
  std::u16string units = jrt::Units(jrt::Trim(s));
  size_t kept = 0;
  for (size_t i = 0; i < units.size() && kept < static_cast<size_t>(n); ++i) {
    if (char16_t u = textUnit(units[i])) units[kept++] = u;
  }
  // A pair cut at the cap: keep neither half.
  if (kept > 0 && jrt::detail::IsHighSurrogate(units[kept - 1])) --kept;
  units.resize(kept);
  std::string out = jrt::FromUnits(units);
  std::string_view trimmed = jrt::Trim(out);
  if (trimmed.size() == out.size()) return out;
  return std::string(trimmed);
}

std::string Text(std::string_view s, int n) {
  if (n <= 0) return {};
  std::string_view t = jrt::Trim(s);
  // ASCII bytes are their own units, so the walk can copy bytes; it hands over to the units
  // path at the first byte that is not ASCII, unless the cap is reached before.
  std::string out;
  out.reserve(std::min(t.size(), static_cast<size_t>(n)));
  for (char c : t) {
    if (out.size() >= static_cast<size_t>(n)) break;
    if (static_cast<unsigned char>(c) >= 0x80) return detail::TextByUnits(s, n);
    if (char16_t u = textUnit(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(u));
  }
  // The text begins with a byte above 32, which is kept, so only its end needs trimming.
  out.resize(jrt::Trim(out).size());
  return out;
}

bool OkVideoId(std::string_view id) {
  if (id.starts_with("sc:")) return okScUrl(id);
  if (id.starts_with("u:")) return OkFilmId(id);
  return OkYtId(id);
}

bool OkYtId(std::string_view id) {
  return id.size() == 11 && allIdChars(id);
}

bool OkFileId(std::string_view id) {
  return !id.empty() && id.size() <= 64 && allIdChars(id);
}

bool PrivateIp(std::string_view s) {
  return privateIp(s, true);
}

bool PrivateIpJava(std::string_view s) {
  return privateIp(s, false);
}

bool LanIp(std::string_view s) {
  return PrivateIp(s) && !s.starts_with("127.") && !s.starts_with("169.254.");
}

int64_t ClampMs(int64_t ms) {
  return std::clamp<int64_t>(ms, -20000, 20000);
}

std::string Clip(std::string_view s, int n) {
  return jrt::Truncate(s, n);
}

double Scale(double x) {
  if (std::isnan(x)) return 100;
  return roundTenth(std::clamp(x, 80.0, 140.0));
}

double Trim(double x) {
  if (std::isnan(x)) return 0;
  return roundTenth(std::clamp(x, -400.0, 400.0));
}

}  // namespace palimbrosa::wire
