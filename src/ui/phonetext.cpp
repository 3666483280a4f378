/*
 * Finds a phrase in the table that lang.js assigns to a window variable. parseTable cuts the
 * object out of the script and decodes it; lookUp goes from the key to a row, from the language to
 * a column, and then fills in the name. PhoneText keeps its parsed table for later calls, while
 * PhoneTextFrom parses on each call. Malformed input leads to an empty table or row, and so to ""
 * and not to an error.
 */
#include "ui/phonetext.h"

#include <map>
#include <vector>

#include "ui/serve.h"
#include "wire/codec.h"

namespace palimbrosa::ui {
namespace detail {

// codes[i] is the language of column i in each row of t, and keys gives a phrase's row number,
// stored as read and range-checked in lookUp. std::less<> lets find take a string_view.
struct PhoneTable {
  std::vector<std::string> codes;
  std::map<std::string, int64_t, std::less<>> keys;
  std::vector<std::vector<std::string>> t;
};

namespace {

PhoneTable parseTable(std::string_view js) {
  PhoneTable table;
  constexpr std::string_view kOpen = "window.BROX_LANG = ";
  size_t start = js.find(kOpen);
  // The last semicolon is taken, since the texts may hold semicolons too.
  size_t end = js.rfind(';');
  if (start == std::string_view::npos || end == std::string_view::npos ||
      end < start + kOpen.size()) {
    return table;
  }
  std::string_view body = js.substr(start + kOpen.size(), end - start - kOpen.size());
  base::Result<wire::Object> parsed = wire::Decode(body);
  if (!parsed.ok()) return table;
  const wire::Object* o = &parsed.value();
  if (const wire::List* codes = wire::OptArray(o, "codes")) {
    for (size_t i = 0; i < codes->size(); ++i)
      table.codes.push_back(wire::ArrString(*codes, i, ""));
  }
  if (const wire::Object* keys = wire::OptObject(o, "keys")) {
    for (const auto& [k, v] : *keys) {
      if (std::optional<int64_t> row = wire::toInt64(v)) table.keys.emplace(k, *row);
    }
  }
  if (const wire::List* rows = wire::OptArray(o, "t")) {
    for (const wire::Value& row : *rows) {
      std::vector<std::string> texts;
      if (const wire::List* l = row.ifList()) {
        for (size_t i = 0; i < l->size(); ++i)
          texts.push_back(wire::ArrString(*l, i, ""));
      }
      // A row that is not a list is still added, empty, so that the row numbers after it stay
      // right.
      table.t.push_back(std::move(texts));
    }
  }
  return table;
}

std::string lookUp(const PhoneTable& table, std::string_view key, std::string_view lang,
                   std::string_view name) {
  auto k = table.keys.find(key);
  if (k == table.keys.end() || k->second < 0 || k->second >= static_cast<int64_t>(table.t.size())) {
    return "";
  }
  const std::vector<std::string>& row = table.t[static_cast<size_t>(k->second)];
  if (row.empty()) return "";
  // Column 0 is the fallback. With codes en, de and a row holding only "Hi", de is column 1, past
  // the row's end, so "Hi" stays.
  std::string text = row[0];
  for (size_t i = 0; i < table.codes.size(); ++i) {
    if (table.codes[i] == lang) {
      if (i < row.size() && !row[i].empty()) text = row[i];
      break;
    }
  }
  constexpr std::string_view kName = "{name}";
  // The search resumes after the inserted name; a name that itself holds "{name}" would otherwise
  // be expanded without end.
  for (size_t at = text.find(kName); at != std::string::npos;
       at = text.find(kName, at + name.size())) {
    text.replace(at, kName.size(), name);
  }
  return text;
}

}  // namespace

std::string PhoneTextFrom(std::string_view langJs, std::string_view key, std::string_view lang,
                          std::string_view name) {
  return lookUp(parseTable(langJs), key, lang, name);
}

}  // namespace detail

std::string PhoneText(std::string_view key, std::string_view lang, std::string_view name) {
  // A missing lang.js leaves an empty table for the rest of the process.
  static const detail::PhoneTable table = [] {
    std::optional<Served> js = Serve("/strings/lang.js");
    return js ? detail::parseTable(js->bytes) : detail::PhoneTable{};
  }();
  return detail::lookUp(table, key, lang, name);
}

}  // namespace palimbrosa::ui
