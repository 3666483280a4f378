// The media folder: music files stored under their file ids, this PC's own (named by their
// content) and those copied from other devices. One song added twice is stored once.
//
// Threads: any. Only busy_ is shared state; the lock is never held across file or network I/O.
// AddFile has no guard of its own: its caller runs one add at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "filesrv/fetch.h"
#include "filesrv/ids.h"

namespace palimbrosa::filesrv {

// A file of the cache.
struct Stored {
  std::string id;
  std::string path;
  std::string kind;
  int64_t size = 0;
};

class Cache {
 public:
  Cache(std::string dir, int64_t capBytes);

  // The cached file of an id: the first of id.kind, in the kind order, that is a regular file
  // with bytes in it.
  std::optional<Stored> Path(std::string_view id) const;
  // Marks the id's cached file as used now, so eviction spares it longest.
  void Touch(std::string_view id) const;
  // Stores a file of this PC under its content id.
  Outcome<Stored> AddFile(const std::string& path);
  // The cached file of the id, else a copy of it from the device at ip:port. Two calls for one
  // id never copy at once: the second waits for the first, or for its own stop request.
  Outcome<Stored> Fetch(std::stop_token stop, const std::string& ip, int port,
                        const std::string& id, const Progress& progress);
  // Removes the least recently used cached files, sparing those keep answers true for, until
  // the folder is within its cap; answers how many went.
  int Evict(const std::function<bool(const std::string& id)>& keep) const;
  const std::string& Dir() const { return dir_; }

  // Called by AddFile between reading the file's content id and copying it. For tests.
  std::function<void(const std::string& path)> afterDigest;

 private:
  // The end of one copy in flight, which every caller waiting for that id sees.
  struct Signal {
    std::condition_variable_any ended;
    bool fired = false;
  };

  Outcome<Stored> copyIn(std::stop_token stop, const std::string& ip, int port,
                         const std::string& id, const Progress& progress);
  std::string file(std::string_view name) const;

  std::string dir_;
  int64_t capBytes_;
  std::mutex mu_;  // guards busy_
  std::map<std::string, std::shared_ptr<Signal>> busy_;
};

}  // namespace palimbrosa::filesrv
