// Making a rename last through a power cut: the folder that holds the new name is flushed too.
#pragma once

#include <functional>
#include <string>

namespace palimbrosa::base {

// fsync's answer as an error number: 0 when the descriptor's data is on the disk.
int FsyncError(int fd);

// Flushes the folder holding path with flush (FsyncError unless a test watches); 0, or the error
// number of the open or the flush.
int FlushFolderOf(const std::string& path, const std::function<int(int fd)>& flush = FsyncError);

}  // namespace palimbrosa::base
