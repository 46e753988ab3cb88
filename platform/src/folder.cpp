#include "platform/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/charset.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/login_record.h"
#include "platform/users.h"

namespace fmt = platform::mailfmt;
namespace be = platform::be;

namespace {

constexpr std::string_view kErrorLog = "/webmail/log/error.log";
constexpr size_t kMaxFolderId = 63;

struct SystemFolder {
  std::string_view id;
  std::string_view title;
};
constexpr SystemFolder kSystem[] = {
    {"@", "Inbox"}, {"@.sent", "Sent"}, {"@.draft", "Drafts"}, {"@.trash", "Trash"}, {"@.spam", "Spam"},
};
static_assert(std::size(kSystem) == std::size(kSystemFolders));
constexpr size_t kFirst = std::size(kSystem);

// The place of a system folder in kSystemFolders, -1 for any other id: a
// look at the id's length and at most two comparisons, for the readers that
// ask it of every folder of a list.
constexpr int system_index(std::string_view id) {
  switch (id.size()) {
    case 1: return id == "@" ? 0 : -1;
    case 6: return id == "@.sent" ? 1 : id == "@.spam" ? 4 : -1;
    case 7: return id == "@.draft" ? 2 : id == "@.trash" ? 3 : -1;
    default: return -1;
  }
}
constexpr bool system_index_matches() {
  for (size_t k = 0; k < kFirst; ++k)
    if (system_index(kSystemFolders[k]) != static_cast<int>(k) || system_index(kSystem[k].id) != static_cast<int>(k))
      return false;
  return true;
}
static_assert(system_index_matches());

FolderRecord system_record(const SystemFolder& f) {
  FolderRecord r;
  be::put_text<fmt::Folder::Id>(r.raw, f.id);
  be::put_text<fmt::Folder::Title>(r.raw, f.title);
  be::put<fmt::Folder::Kind>(r.raw, 1);
  be::put<fmt::Folder::TitleCharset>(r.raw, static_cast<uint8_t>(MLC_UTF8));
  return r;
}

std::string list_path(const platform::MailHome& home) {
  return home.home.empty() ? std::string() : home.home + "/" + std::string(fmt::kFolderListName);
}

std::string list_path(std::string_view user_id) { return list_path(platform::mail_home(user_id)); }

be::Bytes<fmt::FolderListHeader::kSize> list_header(uint32_t count) {
  be::Bytes<fmt::FolderListHeader::kSize> h{};
  be::put_raw<fmt::FolderListHeader::Magic>(h, fmt::FolderListHeader::kMagic);
  be::put<fmt::FolderListHeader::Version>(h, fmt::FolderListHeader::kVersion);
  be::put<fmt::FolderListHeader::RecordSize>(h, fmt::Folder::kSize);
  be::put<fmt::FolderListHeader::Count>(h, count);
  return h;
}

// The ids kept so far: open addressing in a table sized for all of them.
class IdSet {
 public:
  explicit IdSet(size_t count) : slots_(std::bit_ceil(count * 2 + 2)) {}
  // False when the id is there already.
  bool insert(std::string_view id) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(id) & mask;; i = (i + 1) & mask) {
      if (slots_[i].data() == nullptr) {
        slots_[i] = id;
        return true;
      }
      if (slots_[i] == id) return false;
    }
  }

 private:
  static size_t hash(std::string_view s) {
    uint64_t h = 14695981039346656037ull;
    for (const char c : s) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
    return static_cast<size_t>(h);
  }
  std::vector<std::string_view> slots_;  // empty: a default view
};

// `records` holds room for the system folders' records, then the records
// as stored. Settles them in place and returns the list: the system folders
// first (the first stored record of one, with its counters, in place of its
// default record), then the other valid records in file order, a repeated
// id dropped.
std::span<FolderRecord> settle_records(std::span<FolderRecord> records) {
  // A list written here starts with the system folders in their order; the
  // list then starts at them and no record moves.
  size_t lead = 0;
  while (lead < kFirst && kFirst + lead < records.size() && records[kFirst + lead].id() == kSystemFolders[lead]) ++lead;
  const size_t base = lead == kFirst ? kFirst : 0;
  std::array<bool, kFirst> stored{};
  if (base == kFirst) stored.fill(true);
  else
    for (size_t k = 0; k < kFirst; ++k) records[k] = system_record(kSystem[k]);
  IdSet seen(records.size() - base - kFirst);
  size_t kept = base + kFirst;
  for (size_t i = kept; i < records.size(); ++i) {
    const std::string_view id = records[i].id();
    if (!platform::valid_folder_id(id)) continue;
    if (const int k = system_index(id); k >= 0) {
      if (!stored[static_cast<size_t>(k)]) records[base + static_cast<size_t>(k)] = records[i];
      stored[static_cast<size_t>(k)] = true;
      continue;
    }
    // Ids seen point into records already moved to their place, which stay put.
    if (kept != i) records[kept] = records[i];
    if (seen.insert(kept == i ? id : records[kept].id())) {
      be::put<fmt::Folder::Kind>(records[kept].raw, 0);
      ++kept;
    }
  }
  for (size_t k = 0; k < kFirst; ++k) be::put<fmt::Folder::Kind>(records[base + k].raw, 1);
  return records.subspan(base, kept - base);
}

// A folder list as the process keeps it. The file's records are read into
// storage that is not cleared first (a large account's list is 60 KB) and
// settled where they lie; `records` is the settled list inside the storage.
class KeptList {
 public:
  KeptList() = default;
  // Room for the system folders' default records and `stored` records read
  // from the file, which the caller reads to data() + kFirst.
  explicit KeptList(size_t stored)
      : storage_(static_cast<FolderRecord*>(::operator new((kFirst + stored) * sizeof(FolderRecord)))),
        capacity_(kFirst + stored) {}
  FolderRecord* data() { return storage_.get(); }
  size_t capacity() const { return capacity_; }
  void settle() { list_ = settle_records(std::span<FolderRecord>(storage_.get(), capacity_)); }
  std::span<const FolderRecord> records() const { return list_; }

 private:
  // The records need no destructor: the storage is only given back.
  static_assert(std::is_trivially_destructible_v<FolderRecord> && std::is_trivially_copyable_v<FolderRecord>);
  struct Release {
    void operator()(FolderRecord* p) const { ::operator delete(p); }
  };
  std::unique_ptr<FolderRecord, Release> storage_;
  size_t capacity_ = 0;
  std::span<const FolderRecord> list_;
};

// The list of a user without a readable list file: the system folders.
KeptList system_list() {
  KeptList list(0);
  list.settle();
  return list;
}

// Folder lists read in this process: a page asks for the list once per
// panel and per folder.
platform::FileCache<KeptList>& list_cache() {
  static platform::FileCache<KeptList> cache;
  return cache;
}

// A write of this process makes every cached list stale.
void forget_cached_lists() { list_cache().clear(); }

off_t record_offset(size_t index) {
  return static_cast<off_t>(fmt::FolderListHeader::kSize + index * fmt::Folder::kSize);
}

// The folder list opened for a change: the file under an exclusive lock, with
// its records (read as stored, so that a rewrite keeps every byte). A missing
// or empty file is given the system folders first.
class ListWriter {
 public:
  explicit ListWriter(std::string_view user_id) {
    const std::string path = list_path(user_id);
    if (path.empty()) return;
    std::string data;
    long length = 0;
    fd_.reset(MFILE_LockRW(path, data, length, 1));
    if (!fd_.valid()) {
      LOG_FileLine(kErrorLog, "folder list: cannot open %s", path.c_str());
      return;
    }
    if (data.empty()) {
      for (const auto& f : kSystem) records_.push_back(system_record(f));
      const auto h = list_header(static_cast<uint32_t>(records_.size()));
      std::string first(reinterpret_cast<const char*>(h.data()), h.size());
      first.append(reinterpret_cast<const char*>(records_.data()), records_.size() * sizeof(FolderRecord));
      if (!platform::pwrite_full(fd_.get(), first.data(), first.size(), 0) || ::fsync(fd_.get()) != 0) {
        LOG_FileLine(kErrorLog, "folder list: cannot write %s", path.c_str());
        return;
      }
      ok_ = true;
      return;
    }
    be::Bytes<fmt::FolderListHeader::kSize> h{};
    if (!be::load(data, 0, h) || !std::ranges::equal(be::raw<fmt::FolderListHeader::Magic>(h),
                                                     fmt::FolderListHeader::kMagic) ||
        be::get<fmt::FolderListHeader::RecordSize>(h) != fmt::Folder::kSize) {
      // Never rewrite a list we cannot read: the user's folders are in it.
      LOG_FileLine(kErrorLog, "folder list: damaged %s", path.c_str());
      return;
    }
    const size_t count = std::min<size_t>(be::get<fmt::FolderListHeader::Count>(h),
                                          (data.size() - h.size()) / fmt::Folder::kSize);
    records_.resize(count);
    for (size_t i = 0; i < count; ++i)
      be::load(data, static_cast<size_t>(record_offset(i)), records_[i].raw);
    ok_ = true;
  }
  ~ListWriter() {
    if (fd_.valid()) MFILE_Lock(fd_.get(), MFILE_LOCK_RELEASE);
    forget_cached_lists();
  }
  ListWriter(const ListWriter&) = delete;
  ListWriter& operator=(const ListWriter&) = delete;

  bool ok() const { return ok_; }
  std::vector<FolderRecord>& records() { return records_; }

  // Writes record `index` in place.
  bool write_record(size_t index) {
    return platform::pwrite_full(fd_.get(), records_[index].raw.data(), fmt::Folder::kSize, record_offset(index));
  }
  // Appends a record: the record first, then the count that makes it part of
  // the list, so an interrupted append leaves the list as it was.
  bool append(const FolderRecord& r) {
    records_.push_back(r);
    const auto h = list_header(static_cast<uint32_t>(records_.size()));
    return write_record(records_.size() - 1) && ::fdatasync(fd_.get()) == 0 &&
           platform::pwrite_full(fd_.get(), h.data(), h.size(), 0) && ::fdatasync(fd_.get()) == 0;
  }

 private:
  platform::UniqueFd fd_;
  std::vector<FolderRecord> records_;
  bool ok_ = false;
};

constexpr std::array<bool, 256> kIdChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '.' || c == '_' || c == '-' || c == '+';
  return t;
}();

bool id_char(char c) { return kIdChars[static_cast<unsigned char>(c)]; }

}  // namespace

namespace platform {

bool valid_folder_id(std::string_view id) {
  if (id.size() == 1) return id[0] == '@';
  if (id.size() < 3 || id.size() > kMaxFolderId || id[0] != '@' || id[1] != '.') return false;
  // One pass over the name: id characters only, neither a '.' first nor two
  // in a row (the '.' before the name counts as the one before its first).
  char previous = '.';
  for (size_t i = 2; i < id.size(); ++i) {
    const char c = id[i];
    if (!id_char(c) || (c == '.' && previous == '.')) return false;
    previous = c;
  }
  return true;
}

bool is_system_folder(std::string_view id) { return system_index(id) >= 0; }

MailHome mail_home(std::string_view user_id) {
  MailHome out;
  out.exists = account_home(user_id, out.home);
  return out;
}

std::string folder_dir(const MailHome& home, std::string_view folder_id) {
  if (!valid_folder_id(folder_id) || home.home.empty()) return {};
  return home.home + "/" + std::string(folder_id) + std::string(fmt::kFolderDirSuffix);
}

std::string folder_dir(std::string_view user_id, std::string_view folder_id) {
  return folder_dir(mail_home(user_id), folder_id);
}

namespace {

// The count of records a list with header `h` holds in `size` bytes; -1 when
// the header is not a folder list's.
long stored_count(const be::Bytes<fmt::FolderListHeader::kSize>& h, size_t size) {
  if (!std::ranges::equal(be::raw<fmt::FolderListHeader::Magic>(h), fmt::FolderListHeader::kMagic) ||
      be::get<fmt::FolderListHeader::RecordSize>(h) != fmt::Folder::kSize)
    return -1;
  return static_cast<long>(std::min<size_t>(be::get<fmt::FolderListHeader::Count>(h),
                                            (size - h.size()) / fmt::Folder::kSize));
}

// The list file at `path` opened for reading under a shared lock, its
// status in `st` and the number of records it holds in `count` (-1, logged,
// when a file that is not empty is not a folder list). False when it cannot
// be opened, locked or looked at.
bool open_stored_list(const std::string& path, platform::UniqueFd& fd, struct stat& st, long& count) {
  be::Bytes<fmt::FolderListHeader::kSize> h{};
  if (!platform::open_file(path, O_RDONLY, fd).ok() || MFILE_Lock(fd.get(), MFILE_LOCK_SHARED) != 0 ||
      ::fstat(fd.get(), &st) != 0)
    return false;
  const auto size = static_cast<size_t>(st.st_size);
  count = (size >= h.size() && platform::pread_full(fd.get(), h.data(), h.size(), 0)) ? stored_count(h, size) : -1;
  if (count < 0 && size > 0) LOG_FileLine(kErrorLog, "folder list: damaged %s", path.c_str());
  return true;
}

}  // namespace

int parse_folder_list(std::string_view data, std::vector<FolderRecord>& out) {
  be::Bytes<fmt::FolderListHeader::kSize> h{};
  const long count = be::load(data, 0, h) ? stored_count(h, data.size()) : -1;
  const size_t stored = count > 0 ? static_cast<size_t>(count) : 0;
  out.assign(kFirst + stored, FolderRecord{});
  for (size_t i = 0; i < stored; ++i) be::load(data, static_cast<size_t>(record_offset(i)), out[kFirst + i].raw);
  const std::span<FolderRecord> list = settle_records(out);
  const auto first = list.data() - out.data();
  const size_t size = list.size();
  out.erase(out.begin(), out.begin() + first);
  out.resize(size);
  return count < 0 ? -1 : 0;
}

bool folder_exists(const MailHome& home, std::string_view folder_id) {
  if (!valid_folder_id(folder_id) || !home.exists) return false;
  if (is_system_folder(folder_id)) return true;
  const auto all = folder_list(home);
  return std::any_of(all.begin(), all.end(), [&](const FolderRecord& r) { return r.id() == folder_id; });
}

bool folder_exists(std::string_view user_id, std::string_view folder_id) {
  return folder_exists(mail_home(user_id), folder_id);
}

int folder_add(std::string_view user_id, std::string_view folder_id, std::string_view title, int charset,
               uint8_t flag) {
  if (!valid_folder_id(folder_id) || title.empty() || title.size() >= fmt::Folder::Title::width ||
      title.find('\0') != std::string_view::npos || MLC_CharsetValueToName(charset).empty())
    return -1;
  if (!user_exist(user_id)) return -3;
  ListWriter list(user_id);
  if (!list.ok()) return -4;
  if (is_system_folder(folder_id)) return -2;
  for (const auto& r : list.records())
    if (r.id() == folder_id) return -2;
  FolderRecord r;
  be::put_text<fmt::Folder::Id>(r.raw, folder_id);
  be::put_text<fmt::Folder::Title>(r.raw, title);
  be::put<fmt::Folder::Flag>(r.raw, flag);
  be::put<fmt::Folder::TitleCharset>(r.raw, static_cast<uint8_t>(charset));
  if (!list.append(r)) return -4;
  // The folder's Maildir exists from the start (readers of the store look
  // for it), not only once mail has arrived.
  const std::string dir = folder_dir(user_id, folder_id);
  for (const char* sub : {"/cur", "/new", "/tmp"})
    if (make_dirs(dir + sub, 0700) != 0) LOG_FileLine(kErrorLog, "folder_add: cannot make %s%s", dir.c_str(), sub);
  return 0;
}

int folder_counters_store(std::string_view user_id, std::string_view folder_id,
                          const FolderCounters& counters) {
  if (!valid_folder_id(folder_id)) return -1;
  ListWriter list(user_id);
  if (!list.ok()) return -1;
  auto& records = list.records();
  size_t index = 0;
  while (index < records.size() && records[index].id() != folder_id) ++index;
  if (index == records.size()) {
    if (!is_system_folder(folder_id)) return -1;
    // A list written before this system folder existed.
    const auto* f = std::find_if(std::begin(kSystem), std::end(kSystem),
                                 [&](const SystemFolder& s) { return s.id == folder_id; });
    if (!list.append(system_record(*f))) return -1;
  }
  auto& r = records[index].raw;
  be::put<fmt::Folder::Messages>(r, counters.messages);
  be::put<fmt::Folder::Unread>(r, counters.unread);
  be::put<fmt::Folder::Fresh>(r, counters.fresh);
  be::put<fmt::Folder::Bytes>(r, counters.bytes);
  be::put<fmt::Folder::LastArrival>(r, counters.last_arrival);
  return list.write_record(index) ? 0 : -1;
}

}  // namespace platform

FolderRecord folder_get(std::string_view user_id, std::string_view folder_id) {
  for (const auto& r : platform::folder_list(user_id))
    if (r.id() == folder_id) return r;
  FolderRecord none;
  if (platform::valid_folder_id(folder_id)) be::put_text<fmt::Folder::Id>(none.raw, folder_id);
  return none;
}

namespace platform {

std::span<const FolderRecord> folder_list(std::string_view user_id) { return folder_list(mail_home(user_id)); }

std::string folder_list_path(std::string_view user_id) { return list_path(user_id); }

std::span<const FolderRecord> folder_list(const MailHome& home) {
  if (!home.exists) return {};
  const std::string path = list_path(home);
  auto& cache = list_cache();
  // Within a request the list is looked at once: the request's own changes
  // (ListWriter) drop what is kept.
  if (const auto* kept = cache.find_in_request(path)) return kept->records();
  if (const auto* kept = cache.find(path)) return kept->records();
  // The records are read straight into their place, under a shared lock so
  // that no change is seen half made; a list missing yet is read again next
  // time.
  struct stat st {};
  UniqueFd fd;
  long count = -1;
  if (!open_stored_list(path, fd, st, count)) return cache.store(path, {}, system_list()).records();
  KeptList list(count > 0 ? static_cast<size_t>(count) : 0);
  if (count > 0) {
    // A large list's memory is mapped in one call rather than page by page
    // as the records land in it.
    if (const size_t bytes = list.capacity() * sizeof(FolderRecord); bytes >= 32 * 1024) prefault(list.data(), bytes);
    if (!pread_full(fd.get(), list.data() + kFirst, static_cast<size_t>(count) * fmt::Folder::kSize, record_offset(0))) {
      LOG_FileLine(kErrorLog, "folder list: cannot read %s", path.c_str());
      return cache.store(path, {}, system_list()).records();
    }
  }
  MFILE_Lock(fd.get(), MFILE_LOCK_RELEASE);
  list.settle();
  return cache.store(path, file_identity(st), std::move(list)).records();
}

int64_t listed_mail_kb(const MailHome& home) {
  if (!home.exists) return 0;
  const auto counted = [](const FolderRecord& r) -> int64_t { return (r.flag() & 1) ? 0 : folder_counts(r).size_kb; };
  const std::string path = list_path(home);
  int64_t total = 0;
  const auto* kept = list_cache().find_in_request(path);
  if (kept == nullptr) kept = list_cache().find(path);
  if (kept != nullptr) {
    for (const FolderRecord& r : kept->records()) total += counted(r);
    return total;
  }
  // As folder_list reads it, under a shared lock, but a few pages at a time:
  // the first record of each valid id counts. A list that cannot be read is
  // the system folders alone, which hold nothing yet.
  struct stat st {};
  UniqueFd fd;
  long count = -1;
  if (!open_stored_list(path, fd, st, count) || count <= 0) return 0;
  const auto stored = static_cast<size_t>(count);
  // The ids counted so far, copied out of the piece they were read in.
  const std::unique_ptr<char[]> ids(new char[stored * fmt::Folder::Id::width]);
  size_t ids_used = 0;
  IdSet seen(stored);
  std::array<FolderRecord, 28> piece;  // 8 KB
  for (size_t at = 0; at < stored; at += piece.size()) {
    const size_t n = std::min(piece.size(), stored - at);
    if (!pread_full(fd.get(), piece.data(), n * fmt::Folder::kSize, record_offset(at))) {
      LOG_FileLine(kErrorLog, "folder list: cannot read %s", path.c_str());
      return 0;
    }
    for (size_t i = 0; i < n; ++i) {
      const std::string_view id = piece[i].id();
      if (!valid_folder_id(id)) continue;
      char* copy = ids.get() + ids_used;
      std::memcpy(copy, id.data(), id.size());
      if (!seen.insert(std::string_view(copy, id.size()))) continue;
      ids_used += id.size();
      total += counted(piece[i]);
    }
  }
  MFILE_Lock(fd.get(), MFILE_LOCK_RELEASE);
  return total;
}

}  // namespace platform

std::vector<FolderRecord> folder_load_all(std::string_view user_id, int& count, int, int, int) {
  const auto list = platform::folder_list(user_id);
  std::vector<FolderRecord> out(list.begin(), list.end());
  count = static_cast<int>(out.size());
  return out;
}

void folder_unload_all(std::vector<FolderRecord>& folders) {
  folders.clear();
  folders.shrink_to_fit();
}

long getlast_login(std::string_view user_id) {
  // The newest web sign-in is the last of the first half; the one before it
  // is the previous sign-in.
  const std::string home = user_home(user_id);
  if (home.empty()) return 0;
  std::vector<platform::LoginRecord> records;
  constexpr size_t kPrevious = platform::loginlog::kHalf - 2;
  if (platform::login_record_read(home, records) != 0 || records.size() <= kPrevious) return 0;
  return records[kPrevious].type == 0 ? 0 : static_cast<long>(records[kPrevious].time);
}

namespace platform {

FolderCounts folder_counts(const FolderRecord& folder) {
  const auto clamp = [](uint64_t v) { return static_cast<int>(std::min<uint64_t>(v, INT32_MAX)); };
  FolderCounts c;
  c.messages = clamp(be::get<fmt::Folder::Messages>(folder.raw));
  c.unread = clamp(be::get<fmt::Folder::Unread>(folder.raw));
  c.fresh = clamp(be::get<fmt::Folder::Fresh>(folder.raw));
  // Rounded up without adding first, which would wrap near the top.
  const uint64_t bytes = be::get<fmt::Folder::Bytes>(folder.raw);
  c.size_kb = clamp(bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0));
  return c;
}

}  // namespace platform

int count_mails2(std::string_view, const FolderRecord& folder, int& messages, int& unread, int& fresh,
                 int& size_kb, long) {
  if (!platform::valid_folder_id(folder.id())) return -1;
  const platform::FolderCounts c = platform::folder_counts(folder);
  messages = c.messages;
  unread = c.unread;
  fresh = c.fresh;
  size_kb = c.size_kb;
  return 0;
}
