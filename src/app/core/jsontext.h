// Small rewrites of JSON text shared by the page sender and the settings file.
#pragma once

#include <string>
#include <string_view>

namespace palimbrosa::app {

// <, >, &, U+2028 and U+2029 written as \u escapes, so the text is safe inside a page script.
// These characters only ever occur inside string literals of valid JSON, so the meaning stays.
std::string htmlEscape(std::string_view json);
// Valid compact JSON laid out with two-blank indentation, one member or element a line; empty
// lists and objects stay "[]" and "{}".
std::string indentJSON(std::string_view compact);

}  // namespace palimbrosa::app
