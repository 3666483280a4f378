/*
 * Answers address paths from memory. Serve passes the path to PagePath, which normalises it with
 * CleanPath and expands the short names, then looks up the result in the tree and adds a type
 * chosen by extension. The bytes handed out are a view of the embedded file, not a copy.
 */
#include "ui/serve.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "ui/tree.h"

namespace palimbrosa::ui {
// Uses parts as a stack: "/a//b/../c" pushes a and b, pops b, pushes c and gives "/a/c".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // At the last part j is path.size(), so i becomes one more and the loop ends.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> PagePath(std::string_view path) {
  std::string p = CleanPath(path);
  if (p == "/") p = "/index.html";
  if (p == "/player") p = "/player.html";
  if (p == "/scplayer") p = "/scplayer.html";
  // CleanPath has resolved whole ".." parts, so this refuses names that contain two dots, such as
  // "/a..b.js".
  if (p.find("..") != std::string::npos) return std::nullopt;
  return p;
}

std::string MimeType(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".wav", "audio/wav"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<Served> Serve(std::string_view path) {
  std::optional<std::string> p = PagePath(path);
  if (!p) return std::nullopt;
  // The cleaned path starts with "/", which FindFile does not expect.
  const File* f = FindFile(std::string_view(*p).substr(1));
  if (!f) return std::nullopt;
  return Served{f->bytes, MimeType(*p)};
}

}  // namespace palimbrosa::ui
