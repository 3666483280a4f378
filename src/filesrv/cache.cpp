#include "filesrv/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "filesrv/io.h"

namespace palimbrosa::filesrv {

using detail::SysError;

namespace {

// A descriptor closed on every way out.
struct OwnedFd {
  int fd;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
};

// Reads up to n bytes from the start of fd.
Outcome<std::string> readHead(int fd, size_t n, const std::string& path) {
  std::string head(n, '\0');
  size_t have = 0;
  while (have < n) {
    const ssize_t r = pread(fd, head.data() + have, n - have, static_cast<off_t>(have));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Other(SysError("read " + path, errno));
    if (r == 0) break;
    have += static_cast<size_t>(r);
  }
  head.resize(have);
  return head;
}

// The content id of the file at path, empty when it cannot be read.
std::string contentIdOfFile(const std::string& path) {
  OwnedFd f(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) return "";
  auto digest = ContentId(f.fd);
  return digest ? digest->id : "";
}

// Copies from the start of in to out, at most limit bytes, each piece also given to hash;
// answers the bytes copied.
Outcome<int64_t> copyBytes(int in, int out, int64_t limit, const std::string& from,
                           const std::string& to, ContentHash& hash) {
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  while (total < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), limit - total));
    const ssize_t n = read(in, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Other(SysError("read " + from, errno));
    if (n == 0) break;
    hash.Add(buf.data(), static_cast<size_t>(n));
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Other(SysError("write " + to, errno));
      done += w;
    }
    total += n;
  }
  return total;
}

// Renames a flushed file to its cached name and flushes the folder, so that the name is on the
// disk too before any caller relies on it; the file is removed when that fails.
Outcome<bool> placeFlushed(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    unlink(from.c_str());
    return Other(SysError("rename " + from, err));
  }
  if (const int err = detail::FlushFolderOf(to)) {
    unlink(to.c_str());
    return Other(SysError("flush the media folder for " + to, err));
  }
  return true;
}

bool isKind(std::string_view s) {
  return std::find(kKinds.begin(), kKinds.end(), s) != kKinds.end();
}

}  // namespace

Cache::Cache(std::string dir, int64_t capBytes) : dir_(std::move(dir)), capBytes_(capBytes) {}

std::string Cache::file(std::string_view name) const {
  return dir_ + "/" + std::string(name);
}

std::optional<Stored> Cache::Path(std::string_view id) const {
  if (!OkId(id)) return std::nullopt;
  for (std::string_view kind : kKinds) {
    std::string path = file(std::string(id) + "." + std::string(kind));
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      return Stored{std::string(id), std::move(path), std::string(kind), st.st_size};
    }
  }
  return std::nullopt;
}

void Cache::Touch(std::string_view id) const {
  if (auto s = Path(id)) utimensat(AT_FDCWD, s->path.c_str(), nullptr, 0);
}

Outcome<Stored> Cache::AddFile(const std::string& path) {
  // Non-blocking, so that a pipe or device picked by mistake answers at once instead of
  // waiting for a writer; only a regular file is ever read.
  OwnedFd src(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (src.fd < 0) return Other(SysError("open " + path, errno));
  struct stat st {};
  if (fstat(src.fd, &st) != 0) return Other(SysError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Other("not a file");
  if (st.st_size == 0) return Fixed(Fault::kEmpty);
  if (st.st_size > kMaxFileBytes) return Fixed(Fault::kTooBig);

  auto head = readHead(src.fd, kSniffBytes, path);
  if (!head) return head.failure();
  const std::string kind = Sniff(head.value());
  if (kind.empty()) return Fixed(Fault::kNotMusic);

  if (lseek(src.fd, 0, SEEK_SET) != 0) return Other(SysError("rewind " + path, errno));
  auto digest = ContentId(src.fd);
  if (!digest) return digest.failure();
  const std::string& id = digest->id;
  if (afterDigest) afterDigest(path);

  // A copy that another device served under this id may hold other bytes; only one whose own
  // content id matches stands for this file, else this file's bytes replace it.
  const auto cached = Path(id);
  if (cached && contentIdOfFile(cached->path) == id) {
    Touch(id);
    return *cached;
  }

  if (lseek(src.fd, 0, SEEK_SET) != 0) return Other(SysError("rewind " + path, errno));
  const std::string dest = file(id + "." + kind);
  const std::string part = dest + ".part";
  const int out = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return Other(SysError("create " + part, errno));
  ContentHash written;
  auto copied = copyBytes(src.fd, out, kMaxFileBytes + 1, path, part, written);
  std::optional<Failure> failure;
  if (!copied) {
    failure = copied.failure();
  } else if (copied.value() != st.st_size || written.Id() != id) {
    // Bytes changed in place after the digest keep the size but not the id.
    failure = Other("the file changed while it was copied (" + std::to_string(copied.value()) +
                    " of " + std::to_string(st.st_size) + " bytes)");
  } else if (const int err = detail::flush(out)) {
    // The crate names the song as soon as this answers: its bytes must outlast a power cut.
    failure = Other(SysError("flush " + part, err));
  }
  const int closed = close(out) == 0 ? 0 : errno;
  if (!failure && closed != 0) failure = Other(SysError("close " + part, closed));
  if (failure) {
    unlink(part.c_str());
    return *failure;
  }
  if (auto placed = placeFlushed(part, dest); !placed) return placed.failure();
  // The replaced copy may have had another kind; it must not stand for this id any more.
  if (cached && cached->path != dest) unlink(cached->path.c_str());
  return Stored{id, dest, kind, copied.value()};
}

Outcome<Stored> Cache::Fetch(std::stop_token stop, const std::string& ip, int port,
                             const std::string& id, const Progress& progress) {
  if (!OkId(id)) return Fixed(Fault::kBadId);
  if (auto s = Path(id)) return *s;
  std::shared_ptr<Signal> signal;
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = busy_.find(id); it != busy_.end()) {
      signal = it->second;
    } else {
      // The copy in flight may have ended between the look above and the lock.
      if (auto s = Path(id)) return *s;
      signal = std::make_shared<Signal>();
      busy_.emplace(id, signal);
      mine = true;
    }
  }
  if (!mine) {
    std::unique_lock lock(mu_);
    if (!signal->ended.wait(lock, stop, [&] { return signal->fired; })) return Cancelled();
    lock.unlock();
    if (auto s = Path(id)) return *s;
    return Other("the copy in flight did not finish");
  }
  auto got = copyIn(stop, ip, port, id, progress);
  std::lock_guard lock(mu_);
  signal->fired = true;
  busy_.erase(id);
  signal->ended.notify_all();
  return got;
}

Outcome<Stored> Cache::copyIn(std::stop_token stop, const std::string& ip, int port,
                              const std::string& id, const Progress& progress) {
  const std::string dl = file(id + ".dl");
  std::string kind;
  auto check = [&kind](std::string_view first) -> std::optional<Failure> {
    kind = Sniff(first);
    if (kind.empty()) return Fixed(Fault::kNotMusic);
    return std::nullopt;
  };
  const Received got = fetch(stop, ip, port, id, dl, progress, check);
  if (!got.ok()) {
    unlink(dl.c_str());
    unlink((dl + ".part").c_str());
    return *got.failure;
  }
  if (kind.empty()) {
    unlink(dl.c_str());
    return Fixed(Fault::kNotMusic);
  }
  // A device that names a file by its bytes must have sent those bytes: other bytes under the
  // id would be shared on from here and kept until eviction.
  if (IsContentId(id) && contentIdOfFile(dl) != id) {
    unlink(dl.c_str());
    return Other("the copy's bytes are not the song's (its content id differs)");
  }
  std::string dest = file(id + "." + kind);
  if (auto placed = placeFlushed(dl, dest); !placed) return placed.failure();
  return Stored{id, std::move(dest), kind, got.bytes};
}

int Cache::Evict(const std::function<bool(const std::string& id)>& keep) const {
  struct Entry {
    std::string path;
    std::string id;
    int64_t size;
    timespec mod;
  };
  DIR* d = opendir(dir_.c_str());
  if (!d) return 0;
  std::vector<Entry> files;
  int64_t total = 0;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    const std::string_view id = name.substr(0, dot);
    if (!OkId(id) || !isKind(name.substr(dot + 1))) continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    files.push_back({file(name), std::string(id), st.st_size, st.st_mtim});
    total += st.st_size;
  }
  closedir(d);
  if (total <= capBytes_) return 0;
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    return a.mod.tv_sec != b.mod.tv_sec ? a.mod.tv_sec < b.mod.tv_sec
                                        : a.mod.tv_nsec < b.mod.tv_nsec;
  });
  int removed = 0;
  for (const Entry& f : files) {
    if (total <= capBytes_) break;
    if (keep && keep(f.id)) continue;
    if (unlink(f.path.c_str()) == 0) {
      removed++;
      total -= f.size;
    }
  }
  return removed;
}

}  // namespace palimbrosa::filesrv
