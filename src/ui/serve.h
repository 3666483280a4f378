// Single page files answered by their address path, from the embedded tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palimbrosa::ui {

struct Served {
  std::string_view bytes;
  std::string type;  // MIME type
};

// The file for an address path ("", "/", "/app/app.js", "player", ...); nullopt when not found.
std::optional<Served> Serve(std::string_view path);

// The tree path ("/index.html") that an address path names: cleaned against the root, with the
// page's short names ("/", "/player", "/scplayer") filled in; nullopt when it still holds "..".
std::optional<std::string> PagePath(std::string_view path);

// "/" + path with repeated slashes folded and "." and ".." resolved; ".." never climbs above
// the root.
std::string CleanPath(std::string_view path);

// The MIME type by the lower-cased extension after the last "." of the last path element.
std::string MimeType(std::string_view path);

}  // namespace palimbrosa::ui
