#include <unistd.h>

#include "entry.h"

namespace palimbrosa::entry {

std::string deviceNameFrom(std::string_view name) {
  const std::string_view space = " \t\n\r\v\f";
  size_t first = name.find_first_not_of(space);
  if (first == std::string_view::npos) return "Linux PC";
  name = name.substr(first, name.find_last_not_of(space) - first + 1);
  if (name.size() <= 40) return std::string(name);
  // Cut before the character that would cross the 40th byte: back over continuation bytes.
  size_t cut = 40;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
    --cut;
  return std::string(name.substr(0, cut));
}

std::string deviceName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "Linux PC";
  return deviceNameFrom(buf);
}

}  // namespace palimbrosa::entry
