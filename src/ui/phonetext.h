// The phone app's own words, read from the embedded lang.js, so that native code (the spoken
// stage calls) says what a phone would say in the phone's language.
#pragma once

#include <string>
#include <string_view>

namespace palimbrosa::ui {

// The text for key in language lang (one of the table's codes; English when lang is unknown or
// has no text), with every "{name}" replaced by name. "" for an unknown key, or when lang.js is
// missing or malformed. The table is read once per process.
std::string PhoneText(std::string_view key, std::string_view lang, std::string_view name);

namespace detail {
struct PhoneTable;
// The table parsed from a lang.js text (for tests).
std::string PhoneTextFrom(std::string_view langJs, std::string_view key, std::string_view lang,
                          std::string_view name);
}  // namespace detail

}  // namespace palimbrosa::ui
