// Read-change-write of a file replaced by rename, under the update lock of
// "<file>.lock" (files.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/root.h"

namespace platform {

FileUpdate::FileUpdate(std::string_view path) : path_(path) {
  const std::string full = resolve_path(path_);
  if (full.empty()) return;
  const std::string lock_path = full + ".lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid() || MFILE_Lock(lock.get(), MFILE_LOCK_EXCLUSIVE) != 0) return;
  lock_ = LockedFile(lock.release());
  // A regular file only (a link or a pipe in its place is refused, not
  // followed or waited on).
  UniqueFd fd;
  if (const Status opened = open_file(full, O_RDONLY, fd); !opened.ok()) {
    // Missing: the change makes it. Any other failure must not be taken for
    // an empty file, or its content would be lost.
    ok_ = opened.code() == ENOENT;
    return;
  }
  existed_ = true;
  ok_ = read_all(fd.get(), text_);
}

int FileUpdate::commit(std::string_view content, int mode) {
  if (!ok_) return -1;
  return write_file_atomic(path_, content, mode);
}

}  // namespace platform
