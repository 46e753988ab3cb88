// Whole-file reads, POSIX record locks and file copies.
//
// Paths beginning with "/webmail" are resolved under the root (root.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/status.h"

namespace platform {

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A file held open under a lock (MFILE_LockRW, MFILE_Lock): the lock is
// released and the file closed when the object goes.
class LockedFile {
 public:
  LockedFile() = default;
  // Takes over a descriptor that holds a lock; a negative one holds nothing.
  explicit LockedFile(int fd) : fd_(fd) {}
  LockedFile(LockedFile&&) noexcept = default;
  LockedFile& operator=(LockedFile&& other) noexcept {
    if (this != &other) {
      unlock();
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  ~LockedFile() { unlock(); }
  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  // Releases the lock and closes the file now.
  void unlock();

 private:
  UniqueFd fd_;
};

// Writes the whole buffer to a new file beside `path`, syncs it, renames it
// into place and syncs the directory, so readers see either the old or the
// new content, and a failed write (a full disk) leaves the old file as it
// was. A symbolic link at `path` is replaced, never followed. 0 or -1.
int write_file_atomic(std::string_view path, std::string_view content, int mode = 0600);

// One read-change-write of a file whose content is replaced by rename
// (settings, preference and account files): the constructor takes the
// exclusive update lock of the file, an open-file lock on "<path>.lock"
// beside it (the file itself is replaced, so it cannot carry the lock), and
// reads the file; the lock is held until the object goes, after commit()
// has renamed the new content into place. Every writer of such a file goes
// through here, so no change is lost to another made at the same time;
// readers need no lock, since they see the old file or the new one whole.
// Never hold two for the same file in one process: the second would wait
// for the first for ever.
class FileUpdate {
 public:
  explicit FileUpdate(std::string_view path);
  // Locked and read; a missing file reads as empty. False when the lock or
  // the read failed: nothing may be written then.
  bool ok() const { return ok_; }
  // Whether the file was there when read.
  bool existed() const { return existed_; }
  const std::string& text() const { return text_; }
  // Writes `content` beside the file, syncs it and renames it into place.
  // 0, or -1 (the file is then unchanged).
  int commit(std::string_view content, int mode = 0600);

 private:
  std::string path_;
  LockedFile lock_;
  std::string text_;
  bool ok_ = false;
  bool existed_ = false;
};

// Opens a file the programs read or change (the files of a user's home
// above all) without trusting what the path names: a symbolic link is never
// followed, only a regular file is taken (a FIFO or a device is refused
// without blocking), and a file opened for writing must be the one the
// path names after the open (a reader keeps the version it opened). The
// descriptor may stay non-blocking, which a regular file ignores. `flags`
// as for open(2), O_RDONLY or O_RDWR with O_CREAT (never O_TRUNC); the
// descriptor closes on exec. On failure `out` holds
// nothing and the code is the errno value: ENOENT for a missing file;
// ELOOP, EINVAL (not a regular file) and ESTALE (replaced meanwhile) for a
// refused one, which is also logged to error.log.
// With `st`, the opened file's status goes there.
Status open_file(std::string_view path, int flags, UniqueFd& out, int mode = 0600, struct stat* st = nullptr);

// Reads a whole file opened as open_file opens it (with `shared_lock`, under
// a shared lock held for the read), with its status (as opened) in `st`
// when given. ENOENT for a missing file, or open_file's and read's codes.
Status read_file(std::string_view path, std::string& out, struct stat* st = nullptr, bool shared_lock = false);

// Creates `path` (it must not exist yet: EEXIST otherwise, and a symbolic
// link there is not followed) with `content`, synced. A file left half
// written is removed again.
Status write_new_file(std::string_view path, std::string_view content, int mode = 0600);

// Replaces the content of the file that `fd` holds under its lock
// (MFILE_LockRW) and `path` names: the new content is written beside it,
// synced and renamed into place, with the old file's mode. When any step
// fails the old file stays as it was. `fd` then still holds the old file:
// the caller releases the lock and closes it as usual, and a waiting
// MFILE_LockRW moves on to the new file.
Status replace_locked_file(int fd, std::string_view path, std::string_view content);

// Which file a path named when it was read: device, inode, size, and the
// modification and change times. Things kept from a file are used again
// only while the file's identity is the same.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtime_sec = 0;
  long mtime_nsec = 0;
  long ctime_sec = 0;
  long ctime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity file_identity(const struct stat& st);

// Requests served by this process are numbered from 1 (serve_cgi and
// serve_in_process open each); 0 while none is being served (the tools,
// delivery). Within one request, what was read from a file that no request
// changes (a template, a home's account file) may be used again without a
// second look at the file: the request then also sees one version of it.
std::uint64_t served_request();
void begin_served_request();  // the next number
void end_served_request();    // back to 0

// Things made from files and kept for the rest of the process, by path; each
// is used again only while the file there keeps the identity it had.
template <typename T>
class FileCache {
 public:
  // The value kept for `path`, or nullptr when there is none or the file
  // has changed since.
  const T* find(const std::string& path) const {
    const auto it = entries_.find(path);
    struct stat st {};
    if (it == entries_.end() || ::stat(path.c_str(), &st) != 0 || !(it->second.file == file_identity(st)))
      return nullptr;
    it->second.checked = served_request();
    return &it->second.value;
  }
  // The same for a caller that has just looked at the file itself.
  const T* find(const std::string& path, const FileIdentity& file) const {
    const auto it = entries_.find(path);
    if (it == entries_.end() || !(it->second.file == file)) return nullptr;
    it->second.checked = served_request();
    return &it->second.value;
  }
  // The value kept for `path` when it was made or found in the request being
  // served, without looking at the file again; nullptr outside a request.
  // Only for files that no request changes (served_request), or whose
  // changes by the process clear the cache.
  const T* find_in_request(const std::string& path) const {
    const std::uint64_t request = served_request();
    if (request == 0) return nullptr;
    const auto it = entries_.find(path);
    return it == entries_.end() || it->second.checked != request ? nullptr : &it->second.value;
  }
  // Keeps `value` for `path`, made from the file of identity `file` (a
  // default identity matches no file: the value is made again next time).
  // The reference stays valid until the path is stored again or cleared.
  const T& store(const std::string& path, const FileIdentity& file, T value) {
    Entry& e = entries_[path];
    e.file = file;
    e.value = std::move(value);
    e.checked = file == FileIdentity{} ? 0 : served_request();
    return e.value;
  }
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    FileIdentity file;
    T value;
    mutable std::uint64_t checked = 0;  // the request that last found the file as kept
  };
  std::unordered_map<std::string, Entry> entries_;
};

// Reads or writes exactly `size` bytes at `offset` (short transfers and
// interrupted calls are continued). False on an error or end of file.
// Reads the rest of the descriptor from its current offset into `out`; at
// most `limit` bytes with read_up_to. False on a read error (`out` empty).
// `known`: the descriptor's status when the caller has it at hand.
bool read_up_to(int fd, std::string& out, size_t limit, const struct stat* known = nullptr);
bool read_all(int fd, std::string& out);

// Writes all of `data` (short writes and interrupted calls are continued).
// False on an error.
bool write_all(int fd, std::string_view data);

bool pread_full(int fd, void* data, size_t size, off_t offset);

// Asks the kernel to map the whole pages inside [data, data + size) at once
// (one call instead of one fault per page; worth it for tens of kilobytes).
// A hint: nothing happens where the kernel cannot do it.
void prefault(void* data, size_t size);
bool pwrite_full(int fd, const void* data, size_t size, off_t offset);

// Creates a directory and its parents (mode 0700 unless given). 0 or -1.
int make_dirs(std::string_view path, int mode = 0700);

}  // namespace platform

// Lock kinds of MFILE_Lock.
inline constexpr int MFILE_LOCK_SHARED = 1;
inline constexpr int MFILE_LOCK_EXCLUSIVE = 2;
inline constexpr int MFILE_LOCK_RELEASE = 8;

// Reads the whole file into `buffer`. Returns the length, or -1 when the file
// is missing or unreadable (buffer then empty); a link, FIFO or device there
// is refused as unreadable (platform::open_file). With flag 1 the read is done
// under a shared lock, so it never sees a half-written locked update.
long MFILE_Read(std::string_view path, std::string& buffer, int flag);
// Overload matching the (path, &buffer, &length, flag) form: length < 1 means
// empty or missing. Returns 0 when read, -1 otherwise.
int MFILE_Read(std::string_view path, std::string& buffer, long& length, int flag);

// Opens (creating with mode 0600 when missing) the file read-write, takes an
// exclusive lock (waits for it), reads it whole and returns the descriptor,
// which stays open and locked; the caller writes through it (or replaces the
// file with platform::replace_locked_file) and releases the lock with
// MFILE_Lock(fd, 8) and closes it. The descriptor always holds the file the
// path names once the lock is taken: when a writer replaced the file while
// this call waited, it starts over on the new one. Negative on failure.
// Files are opened with platform::open_file: a link, FIFO or device there is
// refused.
int MFILE_LockRW(std::string_view path, std::string& buffer, long& length, int flag);

// 1 shared, 2 exclusive (both wait), 8 release. Uses open-file-description
// locks (fcntl F_OFD_SETLKW), which also hold across NFS via the server's lock
// manager. 0 on success, -1 on failure.
int MFILE_Lock(int fd, int kind);

// Copies source to destination, created with `mode`. Without
// MFILE_COPY_REPLACE in flag an existing destination is kept (also one that
// another process creates during the copy), and the result is 0. 0 on
// success, -1 on failure.
inline constexpr int MFILE_COPY_REPLACE = 1;
int MFILE_Copy(std::string_view source, std::string_view destination, int flag, int mode);
