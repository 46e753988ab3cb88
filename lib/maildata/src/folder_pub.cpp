/*
 * Reads and writes a folder's publication state: the cache file and the per-folder .mfp files
 * under the user's folder_pub directory. A single-folder caller runs MFP_InitHandle and then
 * MFP_IsBlog, which tries the cache first and falls back to the .mfp header and mode.
 * MFP_PublishedFolders answers a whole folder list through Candidates, which joins the cache with
 * one directory listing so that most folders need no file access. folder_publish holds an
 * exclusive lock on ".lock" and rewrites the .mfp file and then the cache, each written whole
 * through write_whole. Open errors other than a missing file are logged to the error log.
 */
#include "maildata/folder_pub.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/text_hash.h"
#include "platform/users.h"

namespace fp = maildata::folderpub;
namespace be = platform::be;

namespace {

constexpr std::string_view kErrorLog = "/webmail/log/error.log";
constexpr std::string_view kLockName = ".lock";

std::string pub_dir(const std::string& home) { return home + "/" + std::string(fp::kDirName); }

std::string mfp_path(const std::string& home, std::string_view folder) {
  return pub_dir(home) + "/" + std::string(folder) + std::string(fp::kSuffix);
}

// Keeps at most 15 characters: a 20-character id keeps its first 15, and a shorter id stays whole.
std::string_view cut(std::string_view folder) { return folder.substr(0, std::min(folder.size(), fp::kMaxFolder)); }

bool folder_dir_exists(const std::string& home, std::string_view folder) {
  // An invalid id is turned away before it is joined into a path. The "<id>.DIR" entry must exist
  // and must be a directory.
  if (!platform::valid_folder_id(folder)) return false;
  struct stat st {};
  const std::string dir = home + "/" + std::string(folder) + std::string(platform::mailfmt::kFolderDirSuffix);
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads the header of an .mfp file, zero-filled, and the file's mode. 0,
// -5 (missing: not logged) or -1.
int read_header(const std::string& path, MFP_Header& header, mode_t* mode) {
  // The header is zeroed first, so every return leaves no stale bytes, and a short file leaves the
  // remaining bytes at zero.
  header.fill(0);
  platform::UniqueFd fd;
  if (const platform::Status opened = platform::open_file(path, O_RDONLY, fd); !opened.ok()) {
    // A missing file is the ordinary "never published" case and is not logged.
    if (opened.code() != ENOENT) LOG_FileLine(kErrorLog, "MFP_GetHeader - open failed(%s)", path.c_str());
    return fp::kOpenFailed;
  }
  std::string data;
  // At most the header's 1024 bytes are read, and only the bytes actually read are copied.
  if (!platform::read_up_to(fd.get(), data, header.size())) return fp::kReadFailed;
  std::memcpy(header.data(), data.data(), data.size());
  // The mode is taken from the same open descriptor, so it belongs to the file whose header was
  // just read.
  if (mode) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fp::kReadFailed;
    *mode = st.st_mode;
  }
  return fp::kOk;
}

// The file test: published by the .mfp header's flag, with all owner bits
// of the file's mode set.
int file_says_published(const std::string& path) {
  MFP_Header header{};
  mode_t mode = 0;
  // Any open or read failure counts as not published.
  if (read_header(path, header, &mode) != fp::kOk) return 0;
  // Both tests must pass. For example, flag 1 with mode 0700 gives 1, flag 1 with mode 0600 gives
  // 0, and flag 0 with mode 0700 gives 0.
  return be::get<fp::Header::Published>(header) != 0 && (mode & 0700) == 0700 ? 1 : 0;
}

// The folder ids of the .mfp files in the folder_pub directory.
std::vector<std::string> mfp_folders(const std::string& home) {
  std::vector<std::string> folders;
  // closedir runs when the pointer goes out of scope. A missing folder_pub directory yields an
  // empty list, so only the cache can then mark folders.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(pub_dir(home).c_str()), ::closedir);
  if (!dir) return folders;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    // The name must be longer than ".mfp", so a bare ".mfp" is skipped. "abc.mfp" yields "abc",
    // while "." and ".." never match.
    if (name.size() > fp::kSuffix.size() && name.ends_with(fp::kSuffix))
      folders.emplace_back(name.substr(0, name.size() - fp::kSuffix.size()));
  }
  return folders;
}

// The folders that may be published: those whose first cache record says
// so (decided), and those the cache does not name that have an .mfp file
// (their file decides). Every other folder is not published. A folder list
// asks for each of its folders, so the names are found by their hash.
class Candidates {
 public:
  // files_ takes ownership of the listed names because the entries built below hold views into
  // those strings.
  Candidates(std::span<const MFP_CacheRecord> cache, std::vector<std::string> files) : files_(std::move(files)) {
    std::vector<Entry> named;
    named.reserve(cache.size());
    for (const auto& r : cache) named.push_back({r.folder(), r.published() != 0});
    // Stable: of records naming the same folder, the first stays first.
    std::stable_sort(named.begin(), named.end(), less);
    // After sorting, an entry is the first for its name when i is 0 or it differs from the one
    // before. It is kept only when its flag is non-zero. A name whose first record says 0 is
    // dropped entirely, and because it stays in named, the file loop below skips its .mfp as well.
    // For example, records ("a",0),("a",1) leave "a" out even if a.mfp exists.
    for (size_t i = 0; i < named.size(); ++i)
      if ((i == 0 || named[i].folder != named[i - 1].folder) && named[i].decided) entries_.push_back(named[i]);
    for (const auto& f : files_) {
      // named is sorted with the same less, so a binary search suffices. A file is added,
      // undecided, only when no cache record names it, whatever that record's flag.
      const auto it = std::lower_bound(named.begin(), named.end(), Entry{f, false}, less);
      if (it == named.end() || it->folder != f) entries_.push_back({f, false});
    }
    // The names are distinct: the cache's are taken once each, the files'
    // are a directory's, and a file the cache names is left out.
    if (entries_.empty()) return;
    // The table has four times as many slots as entries, rounded up to a power of two: 3 entries
    // give 12, then 16 slots, with mask 15. At most a quarter of the slots are used, so probing
    // always reaches a free slot, and the mask replaces a modulo.
    slots_.assign(std::bit_ceil(entries_.size() * 4), Slot{});
    const size_t mask = slots_.size() - 1;
    for (size_t e = 0; e < entries_.size(); ++e) {
      const uint64_t h = hash(entries_[e].folder);
      // Linear probing starts at the hash's low bits, and the slot keeps the high 32 bits as its
      // tag.
      size_t i = h & mask;
      while (slots_[i].entry != 0) i = (i + 1) & mask;
      slots_[i] = {static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(e + 1)};
    }
  }
  // Null when the folder is not published; else whether the cache decided.
  const bool* find(std::string_view folder) const {
    // With no entries no table is built, so every folder is reported as not published.
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    const uint64_t h = hash(folder);
    // The walk stops at the first free slot, and the table is never full.
    for (size_t i = h & mask; slots_[i].entry != 0; i = (i + 1) & mask) {
      // A tag mismatch skips the string comparison.
      if (slots_[i].tag != static_cast<uint32_t>(h >> 32)) continue;
      // The returned pointer points into entries_ and is valid as long as this object lives.
      if (const Entry& e = entries_[slots_[i].entry - 1]; e.folder == folder) return &e.decided;
    }
    return nullptr;
  }

 private:
  struct Entry {
    std::string_view folder;
    bool decided;
  };
  // The sort and the lower_bound above must use this same ordering.
  static bool less(const Entry& a, const Entry& b) { return a.folder < b.folder; }
  // Open addressing: a slot holds the upper half of its name's hash, so
  // that most other names are told apart without comparing them.
  struct Slot {
    uint32_t tag = 0;
    uint32_t entry = 0;  // index + 1 into entries_; 0 when free
  };
  static uint64_t hash(std::string_view s) { return platform::text_hash(s); }
  std::vector<std::string> files_;  // the names the entries point into
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
};

// Writes a file whole with exactly `mode`: beside it, synced, renamed into place.
bool write_whole(const std::string& path, std::string_view content, mode_t mode) {
  // The process id keeps concurrent writers off the same temporary name. The temporary file sits
  // in the same directory, so the rename stays on one filesystem.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  // fchmod sets the exact mode, which open's mode argument cannot do under a umask. fsync comes
  // before rename so the replacing file already holds its content. On any failure the temporary
  // file is removed and the old file stays as it was.
  if (::fchmod(fd.get(), mode) != 0 || !platform::write_all(fd.get(), content) || ::fsync(fd.get()) != 0 ||
      ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// A file's content, "" when it does not exist; false when it cannot be read.
bool read_existing(const std::string& path, std::string& out) {
  out.clear();
  platform::UniqueFd fd;
  if (const platform::Status opened = platform::open_file(path, O_RDONLY, fd); !opened.ok())
    return opened.code() == ENOENT;
  return platform::read_all(fd.get(), out);
}

}  // namespace

std::string_view MFP_CacheRecord::folder() const { return be::text<fp::CacheRecord::Folder>(raw); }
uint32_t MFP_CacheRecord::published() const { return be::get<fp::CacheRecord::Published>(raw); }

std::vector<MFP_CacheRecord> MFP_ParseFolderCache(std::string_view data) {
  // The record count is the whole-record count: 600 bytes give 2 records, and the trailing 48
  // bytes are ignored.
  std::vector<MFP_CacheRecord> records(data.size() / fp::CacheRecord::kSize);
  for (size_t i = 0; i < records.size(); ++i) be::load(data, i * fp::CacheRecord::kSize, records[i].raw);
  return records;
}

bool MFP_HeaderPublished(std::string_view data) {
  MFP_Header header{};
  // At most 1024 bytes are copied, so short or empty data leaves the flag bytes zero, which reads
  // as unpublished.
  std::memcpy(header.data(), data.data(), std::min(data.size(), header.size()));
  return be::get<fp::Header::Published>(header) != 0;
}

int MFP_GetFolderCache(std::string_view user_id, std::vector<MFP_CacheRecord>& list) {
  // The list is cleared first, so every early return leaves it empty.
  list.clear();
  if (user_id.empty()) return fp::kMissingArgument;
  if (!user_exist(user_id)) return fp::kNoUser;
  const std::string path = pub_dir(user_home(user_id)) + "/" + std::string(fp::kCacheName);
  platform::UniqueFd fd;
  struct stat st {};  // as the open found it
  if (const platform::Status opened = platform::open_file(path, O_RDONLY, fd, 0600, &st); !opened.ok()) {
    if (opened.code() != ENOENT) LOG_FileLine(kErrorLog, "MFP_GetFolderCache - open failed(%s)", path.c_str());
    return fp::kOpenFailed;
  }
  // The list is sized from the file size seen at open: 1000 bytes give 3 records, so 828 bytes are
  // requested.
  list.resize(static_cast<size_t>(st.st_size) / fp::CacheRecord::kSize);
  std::string data;
  // A short read counts as a failure too. The records are loaded from whatever arrived before -1
  // is returned.
  if (!platform::read_up_to(fd.get(), data, list.size() * fp::CacheRecord::kSize, &st) ||
      data.size() < list.size() * fp::CacheRecord::kSize) {
    for (size_t i = 0; i < list.size(); ++i) be::load(data, i * fp::CacheRecord::kSize, list[i].raw);
    LOG_FileLine(kErrorLog, "MFP_GetFolderCache - read file failed(%s)", path.c_str());
    return fp::kReadFailed;
  }
  for (size_t i = 0; i < list.size(); ++i) be::load(data, i * fp::CacheRecord::kSize, list[i].raw);
  return fp::kOk;
}

int MFP_InitHandle(MFP_Handle* handle, const MFP_Session& session, std::string_view user_id,
                   std::string_view folder_id, std::optional<std::string_view> message_id) {
  // A null handle is never written, and without a user id the handle is left untouched. After that
  // point the handle is reset, so each later failure leaves valid false.
  if (!handle || user_id.empty()) return fp::kMissingArgument;
  *handle = MFP_Handle{};
  if (!user_exist(user_id)) {
    LOG_FileLine(kErrorLog, "MFP_InitHandle - initialize failed(%.*s)", static_cast<int>(user_id.size()),
                 user_id.data());
    return fp::kNoUser;
  }
  if (folder_id.empty()) return fp::kNoFolder;
  // System folders are refused before any id normalisation or directory look.
  if (platform::is_system_folder(folder_id)) return fp::kExcluded;
  std::string user;
  // The home comes from the normalised id. A failed normalisation and a missing folder directory
  // both give -4.
  if (MUSER_IDNormalize(user_id, session.domain, user) != 0 || !folder_dir_exists(user_home(user), folder_id)) {
    LOG_FileLine(kErrorLog, "MFP_InitHandle - initialize failed(%.*s)", static_cast<int>(folder_id.size()),
                 folder_id.data());
    return fp::kNoFolder;
  }
  handle->user = std::move(user);
  // Only the cut name is stored, so the .mfp path and cache lookups use 15 characters, while the
  // directory check above used the full id.
  handle->folder = std::string(cut(folder_id));
  if (message_id) {
    MBX_MsgRef ref;
    // An unparsable message id leaves message empty but still yields a valid handle.
    if (MBX_MsgIDParse(*message_id, 0, ref) == 0) handle->message = ref;
  }
  // Access 4 requires the normalised user to equal the session user's text exactly. Any other
  // signed-in reader gets 1, and a reader with no session user keeps 0.
  if (!session.user.empty()) handle->access = handle->user == session.user ? 4 : 1;
  handle->valid = true;
  return fp::kOk;
}

int MFP_GetMFPPath(const MFP_Handle* handle, std::string& path) {
  path.clear();
  if (!handle || handle->user.empty()) return fp::kMissingArgument;
  // The stored folder id is checked again before it becomes part of a path.
  if (!handle->valid || !platform::valid_folder_id(handle->folder)) return fp::kInvalidHandle;
  const std::string home = user_home(handle->user);
  // An empty home yields -2 rather than a path rooted at "/folder_pub".
  if (home.empty()) return fp::kMissingArgument;
  path = mfp_path(home, handle->folder);
  return fp::kOk;
}

int MFP_GetHeader(const MFP_Handle* handle, MFP_Header& header) {
  header.fill(0);
  if (!handle) return fp::kMissingArgument;
  if (!handle->valid) return fp::kInvalidHandle;
  std::string path;
  if (const int rc = MFP_GetMFPPath(handle, path); rc != fp::kOk) return rc;
  return read_header(path, header, nullptr);
}

int MFP_IsBlog(const MFP_Handle* handle, std::span<const MFP_CacheRecord> cache) {
  if (!handle || !handle->valid) return 0;
  // The first record naming the folder decides either way. A flag of 0 returns 0 without the .mfp
  // file being consulted.
  for (const auto& r : cache)
    if (r.folder() == handle->folder) return r.published() != 0 ? 1 : 0;
  std::string path;
  if (MFP_GetMFPPath(handle, path) != fp::kOk) return 0;
  return file_says_published(path);
}

// The answers match MFP_IsBlog's for the same handles, but come from one user lookup and one
// directory listing.
std::vector<uint8_t> MFP_PublishedFolders(const MFP_Session& session, std::string_view user_id,
                                          std::span<const FolderRecord> folders,
                                          std::span<const MFP_CacheRecord> cache,
                                          std::vector<std::string>* read) {
  // There is one answer per folder, defaulting to 0, so every early return means none are
  // published.
  std::vector<uint8_t> out(folders.size(), 0);
  if (folders.empty() || user_id.empty()) return out;
  if (!user_exist(user_id)) {
    LOG_FileLine(kErrorLog, "MFP_InitHandle - initialize failed(%.*s)", static_cast<int>(user_id.size()),
                 user_id.data());
    return out;
  }
  std::string user;
  if (MUSER_IDNormalize(user_id, session.domain, user) != 0) return out;
  const std::string home = user_home(user);
  // Only folders the cache or an existing .mfp file may publish become candidates.
  const Candidates candidates(cache, mfp_folders(home));
  for (size_t i = 0; i < folders.size(); ++i) {
    const std::string_view id = folders[i].id();
    // The lookup uses the cut name, as handle->folder does. The system-folder and directory checks
    // use the full id, as MFP_InitHandle does.
    const std::string_view name = cut(id);
    const bool* decided = candidates.find(name);
    // The candidate test comes first, so a folder that cannot be published costs no filesystem
    // access.
    if (!decided || id.empty() || platform::is_system_folder(id)) continue;
    // Only now can the answer be yes: the folder needs its directory.
    if (!folder_dir_exists(home, id)) {
      LOG_FileLine(kErrorLog, "MFP_InitHandle - initialize failed(%.*s)", static_cast<int>(id.size()), id.data());
      continue;
    }
    // A cache decision answers 1 without reading the .mfp file, as MFP_IsBlog does.
    if (*decided) {
      out[i] = 1;
      continue;
    }
    // Only folders the cache does not name get here. Their .mfp file decides, and its path is
    // reported as read.
    std::string path = mfp_path(home, name);
    out[i] = static_cast<uint8_t>(file_says_published(path));
    if (read) read->push_back(std::move(path));
  }
  return out;
}

namespace maildata {

std::vector<std::string> publication_inputs(const MFP_Session& session, std::string_view user_id) {
  std::string user;
  if (user_id.empty() || MUSER_IDNormalize(user_id, session.domain, user) != 0) return {};
  std::string home = user_home(user);
  // The cache lies under the home of the id as given, as in MFP_GetFolderCache. The folder_pub
  // directory and the folder home come from the normalised id, as in MFP_PublishedFolders.
  const std::string own_home = user_home(user_id);
  if (home.empty() || own_home.empty()) return {};
  std::string cache = pub_dir(own_home) + "/" + std::string(fp::kCacheName);
  return {std::move(cache), pub_dir(home), std::move(home)};
}

platform::Status folder_publish(std::string_view user_id, std::string_view folder_id, bool on) {
  using platform::Status;
  // Every refusal happens before any directory, lock or file is made.
  if (!user_exist(user_id)) return Status::Error(fp::kNoUser, "no such user: " + std::string(user_id));
  if (platform::is_system_folder(folder_id))
    return Status::Error(fp::kExcluded, "a system folder is never published: " + std::string(folder_id));
  if (!platform::folder_exists(user_id, folder_id))
    return Status::Error(fp::kNoFolder, "no such folder: " + std::string(folder_id));
  const std::string home = user_home(user_id);
  const std::string dir = pub_dir(home);
  // The directory must exist before the lock file can be created in it.
  if (platform::make_dirs(dir, 0700) != 0) return Status::Error(fp::kOpenFailed, "cannot make " + dir);
  const std::string lock_path = dir + "/" + std::string(kLockName);
  platform::UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock_fd.valid() || MFILE_Lock(lock_fd.get(), MFILE_LOCK_EXCLUSIVE) != 0)
    return Status::Error(fp::kOpenFailed, "cannot lock " + lock_path);
  // The locked descriptor is handed over for the rest of the function, so both writes below happen
  // under the exclusive lock.
  const platform::LockedFile lock(lock_fd.release());

  const std::string_view name = cut(folder_id);
  const std::string mfp = mfp_path(home, name);
  std::string text;
  if (!read_existing(mfp, text)) return Status::Error(fp::kReadFailed, "cannot read " + mfp);
  // A missing or short file is padded to 1024 zero bytes. In a longer file, everything past the
  // header, such as the category records, is kept as it is.
  if (text.size() < fp::Header::kSize) text.resize(fp::Header::kSize, '\0');
  MFP_Header header{};
  be::load(text, 0, header);
  be::put<fp::Header::Published>(header, on ? 1 : 0);
  std::memcpy(text.data(), header.data(), header.size());
  // Mode 0700 when on and 0600 when off pairs with file_says_published's owner-bits test.
  if (!write_whole(mfp, text, on ? 0700 : 0600)) return Status::Error(fp::kOpenFailed, "cannot write " + mfp);

  // The .mfp file is already replaced when the cache is read, so a failure from here returns an
  // error with the new .mfp file in place.
  const std::string cache_path = dir + "/" + std::string(fp::kCacheName);
  if (!read_existing(cache_path, text)) return Status::Error(fp::kReadFailed, "cannot read " + cache_path);
  std::vector<MFP_CacheRecord> records = MFP_ParseFolderCache(text);
  // The first record naming the folder gets the flag, the same record readers consult; later
  // duplicates are left unchanged.
  auto it = std::find_if(records.begin(), records.end(), [name](const MFP_CacheRecord& r) { return r.folder() == name; });
  if (it == records.end()) {
    // A new record is zero apart from its name and, set below, its flag.
    records.emplace_back();
    be::put_text<fp::CacheRecord::Folder>(records.back().raw, name);
    it = records.end() - 1;
  }
  be::put<fp::CacheRecord::Published>(it->raw, on ? 1 : 0);
  // The cache is rebuilt from the parsed records only, so trailing bytes after the last whole
  // record of the old file are not written back.
  text.assign(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(MFP_CacheRecord));
  if (!write_whole(cache_path, text, 0600)) return Status::Error(fp::kOpenFailed, "cannot write " + cache_path);
  return Status::Ok();
}

}  // namespace maildata
