#include "platform/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/root.h"

namespace platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void LockedFile::unlock() {
  if (!fd_.valid()) return;
  MFILE_Lock(fd_.get(), MFILE_LOCK_RELEASE);
  fd_.reset();
}

namespace {



int lock_fd(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLKW, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    return -1;
  }
}

}  // namespace

bool read_up_to(int fd, std::string& out, size_t limit) {
  // Straight into the string, sized from the file (one byte more, so that
  // the end is seen without a second buffer), growing if the file does.
  struct stat st {};
  const size_t room = (::fstat(fd, &st) == 0 && st.st_size > 0) ? static_cast<size_t>(st.st_size) + 1 : 4096;
  out.resize(std::min(room, limit));
  size_t used = 0;
  while (used < limit) {
    if (used == out.size()) out.resize(out.size() <= limit / 2 ? out.size() * 2 : limit);
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return false;
    }
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return true;
}

bool read_all(int fd, std::string& out) { return read_up_to(fd, out, SIZE_MAX); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

FileIdentity file_identity(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, static_cast<long>(st.st_mtim.tv_sec),
                      static_cast<long>(st.st_mtim.tv_nsec)};
}

void prefault(void* data, size_t size) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

namespace {

// Repeats a positioned transfer until all `size` bytes have gone through;
// on failure errno tells why.
template <typename Byte, typename Transfer>
bool transfer_full(Byte* p, size_t size, off_t offset, Transfer transfer) {
  while (size > 0) {
    const ssize_t n = transfer(p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // no progress: the end of the file, or a full device
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

bool pread_full(int fd, void* data, size_t size, off_t offset) {
  return transfer_full(static_cast<char*>(data), size, offset,
                       [fd](char* p, size_t n, off_t at) { return ::pread(fd, p, n, at); });
}

bool pwrite_full(int fd, const void* data, size_t size, off_t offset) {
  return transfer_full(static_cast<const char*>(data), size, offset,
                       [fd](const char* p, size_t n, off_t at) { return ::pwrite(fd, p, n, at); });
}

int write_file_atomic(std::string_view path, std::string_view content, int mode) {
  const std::string target = resolve_path(path);
  std::string tmp = target + ".tmp." + std::to_string(::getpid());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return -1;
  if (!write_all(fd.get(), content) || ::fsync(fd.get()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  fd.reset();
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

int make_dirs(std::string_view path, int mode) {
  const std::string full = resolve_path(path);
  if (full.empty()) return -1;
  for (size_t pos = 1; pos <= full.size(); ++pos) {
    if (pos != full.size() && full[pos] != '/') continue;
    const std::string part = full.substr(0, pos);
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return -1;
  }
  struct stat st {};
  return (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
}

}  // namespace platform

using platform::resolve_path;
using platform::UniqueFd;

long MFILE_Read(std::string_view path, std::string& buffer, int flag) {
  buffer.clear();
  const std::string full = resolve_path(path);
  UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  if (flag == 1 && platform::lock_fd(fd.get(), F_RDLCK) != 0) return -1;
  if (!platform::read_all(fd.get(), buffer)) {
    buffer.clear();
    return -1;
  }
  return static_cast<long>(buffer.size());
}

int MFILE_Read(std::string_view path, std::string& buffer, long& length, int flag) {
  length = MFILE_Read(path, buffer, flag);
  return length < 0 ? -1 : 0;
}

int MFILE_LockRW(std::string_view path, std::string& buffer, long& length, int /*flag*/) {
  buffer.clear();
  length = 0;
  const std::string full = resolve_path(path);
  UniqueFd fd(::open(full.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return -1;
  if (platform::lock_fd(fd.get(), F_WRLCK) != 0) return -1;
  if (!platform::read_all(fd.get(), buffer)) return -1;
  length = static_cast<long>(buffer.size());
  return fd.release();
}

int MFILE_Lock(int fd, int kind) {
  if (fd < 0) return -1;
  switch (kind) {
    case MFILE_LOCK_SHARED: return platform::lock_fd(fd, F_RDLCK);
    case MFILE_LOCK_EXCLUSIVE: return platform::lock_fd(fd, F_WRLCK);
    case MFILE_LOCK_RELEASE: return platform::lock_fd(fd, F_UNLCK);
    default: return -1;
  }
}

int MFILE_Copy(std::string_view source, std::string_view destination, int flag, int mode) {
  std::string content;
  if (MFILE_Read(source, content, 1) < 0) return -1;
  const std::string target = resolve_path(destination);
  if (flag & MFILE_COPY_REPLACE) return platform::write_file_atomic(target, content, mode);
  // Write beside the target and link it into place: a reader never sees half
  // a copy, and a file that another process created (and perhaps already
  // changed) in the meantime is never overwritten.
  const std::string tmp = target + ".new." + std::to_string(::getpid());
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid() || !platform::write_all(fd.get(), content)) {
      ::unlink(tmp.c_str());
      return -1;
    }
  }
  const int rc = ::link(tmp.c_str(), target.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return 0;
  return err == EEXIST ? 0 : -1;
}
