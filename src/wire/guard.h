// The guards every text, id and address from a peer or the page passes before it is kept, shown
// or sent on. Limits count UTF-16 units, as the phones count text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace palimbrosa::wire {

// A free text (title, id, reason): trimmed, tabs and line feeds to blanks, other controls
// dropped, at most n units, never ending in half a surrogate pair.
std::string Text(std::string_view s, int n);
// A display name: as Text, and also Unicode spaces folded, invisible characters dropped, marks
// bounded; empty when nothing visible is left.
std::string Name(std::string_view s, int n);
// May the id travel as a song id (video-site id, "sc:" code, "u:" film id)?
bool OkVideoId(std::string_view id);
// A video-site id: 11 of A-Z, a-z, 0-9, '-' and '_'.
bool OkYtId(std::string_view id);
// May the id travel as a file id?
bool OkFileId(std::string_view id);
// A strictly written private IPv4 address (10/8, 127/8, 172.16/12, 192.168/16, 169.254/16).
bool PrivateIp(std::string_view s);
// The same with leading zeros allowed, as the phone app checks.
bool PrivateIpJava(std::string_view s);
// A private address that is neither loopback nor link-local.
bool LanIp(std::string_view s);
// Bounded to -20000..20000.
int64_t ClampMs(int64_t ms);
// Truncate to n units without any cleaning.
std::string Clip(std::string_view s, int n);
// A screen-wall scale in percent: NaN gives 100; 80..140; one decimal place, halves up.
double Scale(double x);
// A screen-wall offset: NaN gives 0; -400..400; one decimal place, halves up.
double Trim(double x);

namespace detail {
// Text and Name by way of UTF-16 units, for any input. Text and Name take a byte-wise path for
// ASCII instead, so that short ASCII texts need no heap; tests hold that path to these.
std::string TextByUnits(std::string_view s, int n);
std::string NameByUnits(std::string_view s, int n);
}  // namespace detail

}  // namespace palimbrosa::wire
