#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>

#include "loopback/loopback.h"

namespace palimbrosa::loopback::detail {

namespace {

// The parent's id from /proc/<pid>/stat: the fourth field, counted after the command name's
// closing parenthesis (a name may itself hold blanks and parentheses).
// Read with plain read(2): a process that ends between the listing and the read makes the read
// fail (ESRCH), which a file stream turns into an exception; here it is only a process gone.
int parentOf(const std::string& statPath) {
  const int fd = ::open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string text;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return -1;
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
  if (std::unique_ptr<DIR, int (*)(DIR*)> d{::opendir(proc.c_str()), ::closedir}; d) {
    while (const dirent* e = ::readdir(d.get())) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid <= 0) continue;
      const int parent = parentOf(proc + "/" + e->d_name + "/stat");
      if (parent > 0 && parent != pid) children.emplace(parent, static_cast<int>(pid));
    }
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
