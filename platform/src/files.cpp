#include "platform/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/log.h"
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

bool read_up_to(int fd, std::string& out, size_t limit, const struct stat* given) {
  // Straight into the string, sized from the file (one byte more, so that
  // the end is seen without a second buffer), growing if the file does.
  struct stat st {};
  const bool known = given != nullptr ? (st = *given, true) : ::fstat(fd, &st) == 0;
  // A regular file gives less than asked only at its end: no further read
  // is needed to see it.
  const bool regular = known && S_ISREG(st.st_mode);
  const size_t room = (known && st.st_size > 0) ? static_cast<size_t>(st.st_size) + 1 : 4096;
  out.resize(std::min(room, limit));
  size_t used = 0;
  while (used < limit) {
    if (used == out.size()) out.resize(out.size() <= limit / 2 ? out.size() * 2 : limit);
    const size_t asked = out.size() - used;
    const ssize_t n = ::read(fd, out.data() + used, asked);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return false;
    }
    used += static_cast<size_t>(n);
    if (regular && static_cast<size_t>(n) < asked) break;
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
  return FileIdentity{st.st_dev,
                      st.st_ino,
                      st.st_size,
                      static_cast<long>(st.st_mtim.tv_sec),
                      static_cast<long>(st.st_mtim.tv_nsec),
                      static_cast<long>(st.st_ctim.tv_sec),
                      static_cast<long>(st.st_ctim.tv_nsec)};
}

namespace {
std::uint64_t g_requests = 0;  // requests opened so far
std::uint64_t g_serving = 0;   // the one being served, or 0
}  // namespace

std::uint64_t served_request() { return g_serving; }
void begin_served_request() { g_serving = ++g_requests; }
void end_served_request() { g_serving = 0; }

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

namespace {

constexpr std::string_view kErrorLog = "/webmail/log/error.log";

// A missing file is the common failure (optional files such as a user's
// preferences): its text is written here, so that the C library's message
// tables are not paged in by every request that meets one.
std::string errno_text(int err) { return err == ENOENT ? std::string("No such file or directory") : std::strerror(err); }

// A failed call on `path`: `err` is the errno value it left.
Status failure(int err, std::string_view what, const std::string& path) {
  return Status::Error(err, std::string(what) + " " + path + ": " + errno_text(err));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Status refuse(const std::string& path, int code, std::string_view why) {
  LOG_FileLine(kErrorLog, "file refused: %s %.*s", path.c_str(), static_cast<int>(why.size()), why.data());
  return Status::Error(code, path + " " + std::string(why));
}

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Makes a rename or a new name in the directory last across a crash. A file
// system that cannot sync a directory (EINVAL) keeps its names its own way.
Status sync_dir(const std::string& path) {
  const std::string dir = dir_of(path);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return failure(errno, "cannot open", dir);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return failure(errno, "cannot sync", dir);
  return Status::Ok();
}

// open_file and write_new_file for a path already resolved under the root.
Status open_full(const std::string& full, int flags, UniqueFd& out, int mode, struct stat* st = nullptr) {
  out.reset();
  // A writer may rename a new version into place between the open and the
  // look at the name; then the name is opened again, a few times at most.
  constexpr int kRounds = 16;
  for (int round = 0;; ++round) {
    // Not blocking: opening a FIFO must not wait for a writer.
    UniqueFd fd(::open(full.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd.valid()) {
      if (errno == ELOOP) return refuse(full, ELOOP, "is a symbolic link; not followed");
      return failure(errno, "cannot open", full);
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return failure(errno, "cannot stat", full);
    if (!S_ISREG(opened.st_mode)) return refuse(full, EINVAL, "is not a regular file");
    // A reader takes the file it opened, whatever replaced it since (a
    // writer's rename leaves it a whole older version). A writer must hold
    // the file the path names, or its change would be lost.
    if ((flags & O_ACCMODE) != O_RDONLY) {
      struct stat named {};
      const bool named_ok = ::lstat(full.c_str(), &named) == 0;
      if (!named_ok || !same_file(opened, named)) {
        const bool moved_on = named_ok ? S_ISREG(named.st_mode) : errno == ENOENT;
        if (moved_on && round + 1 < kRounds) continue;
        return refuse(full, ESTALE, "was replaced while it was opened");
      }
    }
    // O_NONBLOCK stays: it changes nothing for a regular file's reads,
    // writes and locks.
    if (st != nullptr) *st = opened;
    out = std::move(fd);
    return Status::Ok();
  }
}

Status create_full(const std::string& full, std::string_view content, int mode) {
  UniqueFd fd(::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return failure(errno, "cannot create", full);
  if (!write_all(fd.get(), content) || ::fsync(fd.get()) != 0) {
    const int err = errno;
    ::unlink(full.c_str());
    return failure(err, "cannot write", full);
  }
  return Status::Ok();
}

// A name beside `target` that no other writer uses at the same time.
std::string beside_name(const std::string& target, std::string_view tag) {
  static std::atomic<unsigned> counter{0};
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return target + "." + std::string(tag) + "." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1)) + "." + std::to_string(ts.tv_nsec);
}

// Writes `content` into a new file beside `target`; its name, or the status
// of the failure (nothing is left behind then).
Status write_beside(const std::string& target, std::string_view content, int mode, std::string& tmp) {
  for (int attempt = 0;; ++attempt) {
    tmp = beside_name(target, "tmp");
    Status st = create_full(tmp, content, mode);
    if (st.ok() || st.code() != EEXIST || attempt >= 8) return st;
  }
}

// Renames the written file `tmp` over `target` and makes the new name last.
Status rename_into_place(const std::string& tmp, const std::string& target) {
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return failure(err, "cannot rename into place", target);
  }
  return sync_dir(target);
}

}  // namespace

Status open_file(std::string_view path, int flags, UniqueFd& out, int mode, struct stat* st) {
  return open_full(resolve_path(path), flags, out, mode, st);
}

Status read_file(std::string_view path, std::string& out, struct stat* st, bool shared_lock) {
  out.clear();
  UniqueFd fd;
  struct stat opened {};
  if (Status s = open_full(resolve_path(path), O_RDONLY, fd, 0, &opened); !s.ok()) return s;
  if (shared_lock && lock_fd(fd.get(), F_RDLCK) != 0) return failure(errno, "cannot lock", std::string(path));
  // Sized from the status taken at the open; a file that changed before
  // the lock is still read to its end.
  if (!read_up_to(fd.get(), out, SIZE_MAX, &opened)) return failure(errno, "cannot read", std::string(path));
  if (st != nullptr) *st = opened;
  return Status::Ok();
}

Status write_new_file(std::string_view path, std::string_view content, int mode) {
  return create_full(resolve_path(path), content, mode);
}

Status replace_locked_file(int fd, std::string_view path, std::string_view content) {
  const std::string target = resolve_path(path);
  struct stat held {};
  struct stat named {};
  if (fd < 0 || ::fstat(fd, &held) != 0) return Status::Error(EBADF, "no file held for " + target);
  // Only the file in force is replaced: a descriptor left on a file that
  // another writer already replaced would undo that writer's change.
  if (::lstat(target.c_str(), &named) != 0 || !same_file(held, named))
    return Status::Error(ESTALE, target + " is no longer the file held");
  std::string tmp;
  if (Status st = write_beside(target, content, static_cast<int>(held.st_mode & 07777), tmp); !st.ok()) return st;
  return rename_into_place(tmp, target);
}

int write_file_atomic(std::string_view path, std::string_view content, int mode) {
  const std::string target = resolve_path(path);
  std::string tmp;
  if (!write_beside(target, content, mode, tmp).ok()) return -1;
  return rename_into_place(tmp, target).ok() ? 0 : -1;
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
  if (!platform::read_file(path, buffer, nullptr, flag == 1).ok()) {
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
  // Each round that finds the file replaced follows one finished change of
  // another writer; this many means something keeps swapping the file.
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    UniqueFd fd;
    if (!platform::open_full(full, O_RDWR | O_CREAT, fd, 0600).ok()) return -1;
    if (platform::lock_fd(fd.get(), F_WRLCK) != 0) return -1;
    // A writer that replaced the file (write beside, rename) while this one
    // waited left this descriptor on the old file: its content is stale.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return -1;
    if (::lstat(full.c_str(), &named) != 0 || !platform::same_file(held, named)) continue;
    if (!platform::read_all(fd.get(), buffer)) return -1;
    length = static_cast<long>(buffer.size());
    return fd.release();
  }
  LOG_FileLine(platform::kErrorLog, "file %s kept being replaced; not locked", full.c_str());
  return -1;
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
  // changed) in the meantime is never overwritten; nor is a link there
  // followed.
  std::string tmp;
  if (!platform::write_beside(target, content, mode, tmp).ok()) return -1;
  const int rc = ::link(tmp.c_str(), target.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) return err == EEXIST ? 0 : -1;
  return platform::sync_dir(target).ok() ? 0 : -1;
}
