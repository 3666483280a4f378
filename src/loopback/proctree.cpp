#include <dirent.h>

#include <fstream>
#include <map>
#include <sstream>

#include "loopback/loopback.h"

namespace palimbrosa::loopback::detail {

namespace {

// The parent's id from /proc/<pid>/stat: the fourth field, counted after the command name's
// closing parenthesis (a name may itself hold blanks and parentheses).
int parentOf(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  int ppid = -1;
  rest >> state >> ppid;
  return rest ? ppid : -1;
}

}  // namespace

std::vector<int> ProcessTree(int root, const std::string& proc) {
  std::multimap<int, int> children;
  if (DIR* d = ::opendir(proc.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid <= 0) continue;
      const int parent = parentOf(proc + "/" + e->d_name + "/stat");
      if (parent > 0 && parent != pid) children.emplace(parent, static_cast<int>(pid));
    }
    ::closedir(d);
  }
  std::vector<int> tree{root};
  for (size_t i = 0; i < tree.size(); i++) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it)
      tree.push_back(it->second);
  }
  return tree;
}

}  // namespace palimbrosa::loopback::detail
