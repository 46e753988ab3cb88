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
#include <string>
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

// Folder lists read in this process: a page asks for the list once per
// panel and per folder.
platform::FileCache<std::vector<FolderRecord>>& list_cache() {
  static platform::FileCache<std::vector<FolderRecord>> cache;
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

std::string_view FolderRecord::id() const { return be::text<fmt::Folder::Id>(raw); }
std::string_view FolderRecord::title() const { return be::text<fmt::Folder::Title>(raw); }
uint8_t FolderRecord::flag() const { return be::get<fmt::Folder::Flag>(raw); }
uint8_t FolderRecord::title_charset() const { return be::get<fmt::Folder::TitleCharset>(raw); }

namespace platform {

bool valid_folder_id(std::string_view id) {
  if (id == "@") return true;
  if (id.size() < 3 || id.size() > kMaxFolderId || id.substr(0, 2) != "@.") return false;
  const std::string_view name = id.substr(2);
  if (name.front() == '.' || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), id_char);
}

bool is_system_folder(std::string_view id) {
  return std::find(std::begin(kSystemFolders), std::end(kSystemFolders), id) != std::end(kSystemFolders);
}

MailHome mail_home(std::string_view user_id) {
  MailHome out;
  out.home = user_home(user_id);
  if (out.home.empty()) return out;
  struct stat st {};
  out.exists = ::stat((out.home + "/.account").c_str(), &st) == 0;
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

// The count of records a list with header `h` holds in `size` bytes; -1 when
// the header is not a folder list's.
long stored_count(const be::Bytes<fmt::FolderListHeader::kSize>& h, size_t size) {
  if (!std::ranges::equal(be::raw<fmt::FolderListHeader::Magic>(h), fmt::FolderListHeader::kMagic) ||
      be::get<fmt::FolderListHeader::RecordSize>(h) != fmt::Folder::kSize)
    return -1;
  return static_cast<long>(std::min<size_t>(be::get<fmt::FolderListHeader::Count>(h),
                                            (size - h.size()) / fmt::Folder::kSize));
}

// `out` holds the system folders' default records, then the records as
// stored: keeps the valid ones in file order, the stored record of a system
// folder (with its counters) in place of the default one, and drops the
// repeated ones.
void settle_records(std::vector<FolderRecord>& out) {
  constexpr size_t kFirst = std::size(kSystem);
  std::array<bool, kFirst> stored{};
  IdSet seen(out.size());
  size_t kept = kFirst;
  for (size_t i = kFirst; i < out.size(); ++i) {
    const std::string_view id = out[i].id();
    if (!valid_folder_id(id)) continue;
    const auto sys = std::find(std::begin(kSystemFolders), std::end(kSystemFolders), id);
    if (sys != std::end(kSystemFolders)) {
      const auto k = static_cast<size_t>(sys - std::begin(kSystemFolders));
      if (!stored[k]) out[k] = out[i];
      stored[k] = true;
      continue;
    }
    // Ids seen point into records already moved to their place, which stay put.
    if (kept != i) out[kept] = out[i];
    if (seen.insert(out[kept].id())) {
      be::put<fmt::Folder::Kind>(out[kept].raw, 0);
      ++kept;
    }
  }
  out.resize(kept);
  for (size_t i = 0; i < kFirst; ++i) be::put<fmt::Folder::Kind>(out[i].raw, 1);
}

void system_records(std::vector<FolderRecord>& out, size_t stored) {
  out.clear();
  out.reserve(std::size(kSystem) + stored);
  for (const auto& f : kSystem) out.push_back(system_record(f));
}

}  // namespace

int parse_folder_list(std::string_view data, std::vector<FolderRecord>& out) {
  be::Bytes<fmt::FolderListHeader::kSize> h{};
  const long count = be::load(data, 0, h) ? stored_count(h, data.size()) : -1;
  system_records(out, count > 0 ? static_cast<size_t>(count) : 0);
  if (count < 0) return -1;
  out.resize(out.size() + static_cast<size_t>(count));
  for (size_t i = 0; i < static_cast<size_t>(count); ++i)
    be::load(data, static_cast<size_t>(record_offset(i)), out[std::size(kSystem) + i].raw);
  settle_records(out);
  return 0;
}

bool folder_exists(const MailHome& home, std::string_view folder_id) {
  if (!valid_folder_id(folder_id) || !home.exists) return false;
  if (is_system_folder(folder_id)) return true;
  const auto& all = folder_list(home);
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

const std::vector<FolderRecord>& folder_list(std::string_view user_id) { return folder_list(mail_home(user_id)); }

const std::vector<FolderRecord>& folder_list(const MailHome& home) {
  static const std::vector<FolderRecord> kNoFolders;
  if (!home.exists) return kNoFolders;
  const std::string path = list_path(home);
  auto& cache = list_cache();
  if (const auto* kept = cache.find(path)) return *kept;
  // The records are read straight into their place, under a shared lock so
  // that no change is seen half made; a list missing yet is read again next
  // time.
  std::vector<FolderRecord> out;
  struct stat st {};
  UniqueFd fd;
  be::Bytes<fmt::FolderListHeader::kSize> h{};
  if (!open_file(path, O_RDONLY, fd).ok() || MFILE_Lock(fd.get(), MFILE_LOCK_SHARED) != 0 || ::fstat(fd.get(), &st) != 0) {
    system_records(out, 0);
    return cache.store(path, {}, std::move(out));
  }
  const auto size = static_cast<size_t>(st.st_size);
  const long count = (size >= h.size() && pread_full(fd.get(), h.data(), h.size(), 0)) ? stored_count(h, size) : -1;
  system_records(out, count > 0 ? static_cast<size_t>(count) : 0);
  if (count > 0) {
    // A large list's memory is mapped in one call rather than page by page
    // as the records land in it.
    if (const size_t bytes = out.capacity() * sizeof(FolderRecord); bytes >= 32 * 1024) prefault(out.data(), bytes);
    out.resize(out.size() + static_cast<size_t>(count));
    if (!pread_full(fd.get(), out[std::size(kSystem)].raw.data(), static_cast<size_t>(count) * fmt::Folder::kSize,
                    record_offset(0))) {
      LOG_FileLine(kErrorLog, "folder list: cannot read %s", path.c_str());
      system_records(out, 0);
      return cache.store(path, {}, std::move(out));
    }
  }
  MFILE_Lock(fd.get(), MFILE_LOCK_RELEASE);
  if (count < 0 && size > 0) LOG_FileLine(kErrorLog, "folder list: damaged %s", path.c_str());
  settle_records(out);
  return cache.store(path, file_identity(st), std::move(out));
}

}  // namespace platform

std::vector<FolderRecord> folder_load_all(std::string_view user_id, int& count, int, int, int) {
  std::vector<FolderRecord> out = platform::folder_list(user_id);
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

int count_mails2(std::string_view, const FolderRecord& folder, int& messages, int& unread, int& fresh,
                 int& size_kb, long) {
  if (!platform::valid_folder_id(folder.id())) return -1;
  const auto clamp = [](uint64_t v) { return static_cast<int>(std::min<uint64_t>(v, INT32_MAX)); };
  messages = clamp(be::get<fmt::Folder::Messages>(folder.raw));
  unread = clamp(be::get<fmt::Folder::Unread>(folder.raw));
  fresh = clamp(be::get<fmt::Folder::Fresh>(folder.raw));
  size_kb = clamp((be::get<fmt::Folder::Bytes>(folder.raw) + 1023) / 1024);
  return 0;
}
