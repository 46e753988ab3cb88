/*
 * Appends many generated messages to a user's folder in one pass. Each message text is written to
 * tmp/ and renamed into new/, and its index entry is gathered into chunks written straight to
 * their place in the folder's index file while that file is exclusively locked. Only after new/
 * and the entries are synced is the header rewritten with the added counts, so the header never
 * counts entries that are not on disk. If a step fails before the header is written, WrittenFiles
 * removes the files already moved into new/, and entries written past the old record count stay
 * outside what the header counts; the folder list's counters are then set from the new header.
 */
#include "bulk_mail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/be_record.h"
#include "platform/charset.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/mail_format.h"
#include "platform/mbx.h"
#include "platform/session.h"

namespace admin {
namespace {

namespace fmt = platform::mailfmt;
namespace be = platform::be;
using H = fmt::IndexHeader;
using Header = be::Bytes<H::kSize>;

// Entries written per positioned write.
constexpr uint32_t kChunk = 4096;

// O_EXCL makes an existing name fail instead of overwriting another message.
bool write_file(const std::string& path, std::string_view text) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  return fd.valid() && platform::write_all(fd.get(), text);
}

// Syncing the directory makes the renames into it durable.
bool sync_path(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

// Cuts a text on a character boundary of its charset so that it fits a
// field of `width` bytes with its terminator.
std::string fit(std::string_view text, int charset, size_t width) {
  // Text that fits with its terminator and holds no NUL is returned as is; otherwise MLC_Text2UEnc
  // re-encodes within the same charset into width bytes from at most four input bytes per byte of
  // room, and a non-positive result leaves an empty text.
  if (text.size() < width && text.find('\0') == std::string_view::npos) return std::string(text);
  std::string buf(width, '\0');
  const int n = MLC_Text2UEnc(text.substr(0, std::min(text.size(), width * 4)), buf, charset, charset);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// Removes the message files of a failed run.
class WrittenFiles {
 public:
  explicit WrittenFiles(std::string dir) : dir_(std::move(dir)) {}
  // Unless keep() was called, unlinks every added name from new/.
  ~WrittenFiles() {
    if (keep_) return;
    for (const auto& name : names_) ::unlink((dir_ + "/new/" + name).c_str());
  }
  WrittenFiles(const WrittenFiles&) = delete;
  WrittenFiles& operator=(const WrittenFiles&) = delete;
  void add(std::string name) { names_.push_back(std::move(name)); }
  void keep() { keep_ = true; }

 private:
  std::string dir_;
  std::vector<std::string> names_;
  bool keep_ = false;
};

}  // namespace

// Opens the folder for reading only to get its record count; a nonzero open status is returned as
// is.
long folder_records(std::string_view user_id, std::string_view folder_id) {
  MBX_Handle handle;
  const int rc = MBX_Open(handle, user_id, folder_id, MBX_READ);
  if (rc != 0) return rc;
  const long records = handle.records;
  MBX_Close(handle);
  return records;
}

int bulk_append(std::string_view user_id, std::string_view folder_id, uint32_t count,
                const std::function<void(uint32_t, BulkMessage&)>& make) {
  const std::string dir = platform::folder_dir(user_id, folder_id);
  // -1 when no folder directory can be named, -2 when the folder does not exist; a zero count
  // returns before anything is created or locked.
  if (dir.empty()) return -1;
  if (!platform::folder_exists(user_id, folder_id)) return -2;
  if (count == 0) return 0;
  for (const char* sub : {"/cur", "/new", "/tmp"})
    if (platform::make_dirs(dir + sub, 0700) != 0) return -4;

  const std::string path = dir + "/" + std::string(fmt::kIndexName);
  platform::UniqueFd fd;
  // Any failure to open or create the index or to lock it gives -4.
  if (!platform::open_file(path, O_RDWR | O_CREAT, fd).ok() || MFILE_Lock(fd.get(), MFILE_LOCK_EXCLUSIVE) != 0)
    return -4;
  // The lock goes with the descriptor; released explicitly on every return.
  struct Unlock {
    int fd;
    // Declared after fd, so it is destroyed first and the lock is released while the descriptor is
    // still open.
    ~Unlock() { MFILE_Lock(fd, MFILE_LOCK_RELEASE); }
  } unlock{fd.get()};

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -4;
  Header h = fmt::index_new_header();
  // An empty file gets a fresh header; an existing one must have a readable header consistent with
  // its size, else -3.
  if (st.st_size > 0 && (!platform::pread_full(fd.get(), h.data(), h.size(), 0) ||
                         !fmt::index_header_ok(h, static_cast<uint64_t>(st.st_size))))
    return -3;
  const uint32_t records = be::get<H::Records>(h);
  const uint32_t first_uid = be::get<H::NextUid>(h);
  // Keeps records + count and first_uid + count below UINT32_MAX; e.g. with 10 records and next
  // uid 20, count may be at most UINT32_MAX - 21.
  if (count > UINT32_MAX - 1 - std::max(records, first_uid)) return -4;

  // Unique among this run and any delivery: process, random part, number.
  const std::string stem = "." + std::to_string(::getpid()) + "S" + platform::random_hex(4) + "N";
  WrittenFiles written(dir);
  std::vector<MBX_IdxEntry> chunk;
  chunk.reserve(std::min(count, kChunk));
  uint32_t unread = 0;
  uint64_t bytes = be::get<H::Bytes>(h);
  uint64_t last_arrival = be::get<H::LastArrival>(h);
  BulkMessage m;
  for (uint32_t i = 0; i < count; ++i) {
    // Reset so any field make leaves alone keeps its default.
    m = BulkMessage{};
    make(i, m);
    // The name is arrival, ".", pid, "S", random hex, "N", i, ".demo-seed"; i keeps names apart
    // within one run.
    const std::string name = std::to_string(m.arrival) + stem + std::to_string(i) + ".demo-seed";
    const std::string tmp = dir + "/tmp/" + name;
    // The tmp file is removed here; files already in new/ are removed by written's destructor on
    // return.
    if (!write_file(tmp, m.text)) {
      ::unlink(tmp.c_str());
      return -4;
    }
    if (::rename(tmp.c_str(), (dir + "/new/" + name).c_str()) != 0) {
      ::unlink(tmp.c_str());
      return -4;
    }
    written.add(name);

    const auto size = static_cast<uint32_t>(std::min<uint64_t>(m.text.size(), UINT32_MAX));
    // An unknown charset value is replaced by UTF-8, which is then used both in the entry and to
    // cut the subject.
    const int charset = MLC_CharsetValueToName(m.subject_charset).empty() ? MLC_UTF8 : m.subject_charset;
    MBX_IdxEntry& e = chunk.emplace_back();
    be::put<fmt::Entry::Uid>(e.raw, first_uid + i);
    // Unseen messages are flagged fresh and counted into both Unread and Fresh of the header.
    be::put<fmt::Entry::Flags>(e.raw, m.seen ? fmt::kSeen : fmt::kFresh);
    be::put<fmt::Entry::Size>(e.raw, size);
    be::put<fmt::Entry::SubjectCharset>(e.raw, static_cast<uint8_t>(charset));
    be::put<fmt::Entry::Arrival>(e.raw, m.arrival);
    be::put_text<fmt::Entry::FileName>(e.raw, name);
    be::put_text<fmt::Entry::From>(e.raw, fit(m.from, MLC_UTF8, fmt::Entry::From::width));
    be::put_text<fmt::Entry::Subject>(e.raw, fit(m.subject, charset, fmt::Entry::Subject::width));
    if (!m.seen) ++unread;
    bytes += size;
    last_arrival = std::max(last_arrival, m.arrival);

    // Flushes when the chunk is full or at the last message.
    if (chunk.size() == kChunk || i + 1 == count) {
      // Index of the chunk's first entry; e.g. with 100 records and 5000 messages, the first flush
      // at i = 4095 writes at 100 and the second, at i = 4999 with 904 entries, at 100 + 5000 -
      // 904 = 4196.
      const uint64_t at = records + i + 1 - chunk.size();
      if (!platform::pwrite_full(fd.get(), chunk.data(), chunk.size() * sizeof(MBX_IdxEntry), fmt::index_entry_offset(at)))
        return -4;
      chunk.clear();
    }
  }
  // Files and entries reach the disk before the header that counts them.
  if (!sync_path(dir + "/new") || ::fdatasync(fd.get()) != 0) return -4;
  be::put<H::Records>(h, records + count);
  be::put<H::Messages>(h, be::get<H::Messages>(h) + count);
  be::put<H::Unread>(h, be::get<H::Unread>(h) + unread);
  be::put<H::Fresh>(h, be::get<H::Fresh>(h) + unread);
  be::put<H::Bytes>(h, bytes);
  be::put<H::NextUid>(h, first_uid + count);
  be::put<H::LastArrival>(h, last_arrival);
  // Only once the header is written and synced are the message files kept.
  if (!platform::pwrite_full(fd.get(), h.data(), h.size(), 0) || ::fdatasync(fd.get()) != 0) return -4;
  written.keep();

  // Any failure of folder_counters_store is ignored; the append has already succeeded.
  platform::FolderCounters counters;
  counters.messages = be::get<H::Messages>(h);
  counters.unread = be::get<H::Unread>(h);
  counters.fresh = be::get<H::Fresh>(h);
  counters.bytes = bytes;
  counters.last_arrival = last_arrival;
  // The index is the truth; the list's copy is set right by the next change.
  platform::folder_counters_store(user_id, folder_id, counters);
  return 0;
}

}  // namespace admin
