// What an English page shows for a toast or a note the native side sends: the PC string its "key"
// names, from the translation sources in tools/strings, with the "vars" filled in as the page
// fills them; a message without a key shows its "text". Tests keep asserting the words a person
// reads while the native side sends keys.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "wire/codec.h"

namespace palimbrosa::pagewords {

// Every PC string's English text, by key: pc.json and the features' pc.<feature>.json.
inline const std::map<std::string, std::string>& pcEnglish() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> out;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(REPO_ROOT) / "tools/strings")) {
      const std::string file = entry.path().filename().string();
      if (file.rfind("pc", 0) != 0 || entry.path().extension() != ".json") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      base::Result<wire::Object> source = wire::Decode(text.str());
      if (!source.ok()) continue;
      const wire::Object* strings = wire::OptObject(&*source, "strings");
      if (!strings) continue;
      for (const auto& [key, texts] : *strings)
        out[key] = wire::OptString(texts.ifObject(), "en", "");
    }
    return out;
  }();
  return table;
}

// The English words of one "toast" or "note"; "<no string KEY>" when the table lacks the key.
inline std::string shown(const wire::Object& m) {
  const std::string key = wire::OptString(&m, "key", "");
  if (key.empty()) return wire::OptString(&m, "text", "");
  const auto it = pcEnglish().find(key);
  if (it == pcEnglish().end()) return "<no string " + key + ">";
  // One pass over the English text, as the page's fill: a {name} without a value stays.
  const wire::Object* vars = wire::OptObject(&m, "vars");
  const std::string& english = it->second;
  std::string out;
  size_t from = 0;
  for (size_t open = english.find('{'); open != std::string::npos; open = english.find('{', from)) {
    const size_t close = english.find('}', open);
    if (close == std::string::npos) break;
    out += english.substr(from, open - from);
    const std::string name = english.substr(open + 1, close - open - 1);
    const bool given = vars && vars->count(name) != 0;
    out += given ? wire::toString(vars->find(name)->second).value_or("")
                 : english.substr(open, close - open + 1);
    from = close + 1;
  }
  return out + english.substr(from);
}

}  // namespace palimbrosa::pagewords
