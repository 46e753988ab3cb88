#include "platform/mbx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/charset.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/log.h"
#include "platform/session.h"
#include "platform/users.h"

namespace fmt = platform::mailfmt;
namespace be = platform::be;

namespace {

constexpr std::string_view kErrorLog = "/webmail/log/error.log";
using Header = be::Bytes<fmt::IndexHeader::kSize>;

// Reads positions first..last (already clamped to the records) of `records`
// entries through `read` (which reads a byte range at an offset).
template <class Read>
bool read_entries(uint32_t records, uint64_t first, uint64_t last, int order, Read read,
                  std::vector<MBX_IdxEntry>& out) {
  const uint64_t n = last - first + 1;
  // Newest first: position p is record records-1-p.
  const uint64_t start = order == 1 ? records - 1 - last : first;
  out.resize(static_cast<size_t>(n));
  if (!read(out.data(), static_cast<size_t>(n) * fmt::Entry::kSize, fmt::index_entry_offset(start))) {
    out.clear();
    return false;
  }
  if (order == 1) std::reverse(out.begin(), out.end());
  return true;
}

std::string host_part() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0 || host[0] == '\0') return "localhost";
  std::string out;
  for (const char* p = host.data(); *p && out.size() < 32; ++p) {
    if (*p == '/') out += "\\057";
    else if (*p == ':') out += "\\072";
    else if (static_cast<unsigned char>(*p) > 0x20 && static_cast<unsigned char>(*p) < 0x7f) out += *p;
  }
  return out.empty() ? std::string("localhost") : out;
}

// The Maildir file names of one batch: the time the batch started, its
// microseconds, the process, a random number counted up by the message's
// position in the batch, then the host. Unique within the batch by
// construction and among other deliveries by time, process and random part;
// a batch of one gets the name a single delivery always had.
class BatchNames {
 public:
  BatchNames() : pid_(::getpid()), host_(host_part()) {
    ::gettimeofday(&started_, nullptr);
    const std::string hex = platform::random_hex(sizeof random_);
    std::from_chars(hex.data(), hex.data() + hex.size(), random_, 16);
  }
  uint64_t seconds() const { return static_cast<uint64_t>(started_.tv_sec); }
  std::string operator()(uint32_t position) const {
    std::array<char, 80> head{};
    std::snprintf(head.data(), head.size(), "%lld.M%06ldP%ldR%016llx.", static_cast<long long>(started_.tv_sec),
                  static_cast<long>(started_.tv_usec), static_cast<long>(pid_),
                  static_cast<unsigned long long>(random_ + position));
    std::string name = head.data() + host_;
    if (name.size() >= fmt::Entry::FileName::width) name.resize(fmt::Entry::FileName::width - 1);
    return name;
  }

 private:
  struct timeval started_ {};
  pid_t pid_;
  uint64_t random_ = 0;
  std::string host_;
};

bool sync_dir(const std::string& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

// Writes a message file (synced when asked). False on failure, with nothing
// left at `path`.
bool write_message(const std::string& path, std::string_view message, bool sync) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  if (!platform::write_all(fd.get(), message) || (sync && ::fsync(fd.get()) != 0)) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

// The text cut on a character boundary of its charset so that it fits a
// field of `width` bytes with its terminator.
std::string fit(std::string_view text, int charset, size_t width) {
  // A text that fits and holds no terminator is kept byte for byte.
  if (text.size() < width && text.find('\0') == std::string_view::npos) return std::string(text);
  std::string buf(width, '\0');
  const int n = MLC_Text2UEnc(text.substr(0, std::min(text.size(), width * 4)), buf, charset, charset);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

}  // namespace

uint32_t MBX_IdxEntry::uid() const { return be::get<fmt::Entry::Uid>(raw); }
uint32_t MBX_IdxEntry::flags() const { return be::get<fmt::Entry::Flags>(raw); }
uint32_t MBX_IdxEntry::size() const { return be::get<fmt::Entry::Size>(raw); }
uint8_t MBX_IdxEntry::subject_charset() const { return be::get<fmt::Entry::SubjectCharset>(raw); }
uint64_t MBX_IdxEntry::arrival() const { return be::get<fmt::Entry::Arrival>(raw); }
std::string_view MBX_IdxEntry::file_name() const { return be::text<fmt::Entry::FileName>(raw); }
std::string_view MBX_IdxEntry::from() const { return be::text<fmt::Entry::From>(raw); }
std::string_view MBX_IdxEntry::subject() const { return be::text<fmt::Entry::Subject>(raw); }

int MBX_Open(MBX_Handle& handle, std::string_view user_id, std::string_view folder_id, int mode) {
  MBX_Close(handle);
  if (mode != MBX_READ || !platform::valid_folder_id(folder_id)) return -1;
  // The home is worked out once for the folder's directory and the check
  // that the user has the folder.
  const platform::MailHome home = platform::mail_home(user_id);
  const std::string dir = platform::folder_dir(home, folder_id);
  if (dir.empty()) return -1;
  if (!platform::folder_exists(home, folder_id)) return -2;
  handle.folder = std::string(folder_id);
  handle.dir = dir;
  const std::string path = dir + "/" + std::string(fmt::kIndexName);
  platform::UniqueFd fd;
  if (const platform::Status opened = platform::open_file(path, O_RDONLY, fd); !opened.ok()) {
    if (opened.code() != ENOENT) return -4;
    handle.open = true;  // no mail yet
    return 0;
  }
  // The header is read under a shared lock so it is never seen half
  // written; the entries it counts are never rewritten, so they need none.
  if (MFILE_Lock(fd.get(), MFILE_LOCK_SHARED) != 0) return -4;
  Header h{};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    MFILE_Lock(fd.get(), MFILE_LOCK_RELEASE);
    return -4;
  }
  if (st.st_size == 0) {  // made by a delivery that failed before its header
    MFILE_Lock(fd.get(), MFILE_LOCK_RELEASE);
    handle.open = true;
    return 0;
  }
  const bool read = platform::pread_full(fd.get(), h.data(), h.size(), 0);
  MFILE_Lock(fd.get(), MFILE_LOCK_RELEASE);
  if (!read && st.st_size >= static_cast<off_t>(h.size())) {
    LOG_FileLine(kErrorLog, "MBX_Open: cannot read %s", path.c_str());
    return -4;
  }
  if (!read || !fmt::index_header_ok(h, static_cast<uint64_t>(st.st_size))) {
    LOG_FileLine(kErrorLog, "MBX_Open: damaged index %s", path.c_str());
    return -3;
  }
  handle.records = be::get<fmt::IndexHeader::Records>(h);
  handle.fd = std::move(fd);
  handle.open = true;
  return 0;
}

int MBX_IdxListGet(MBX_Handle& handle, long first, long last, int order, std::vector<MBX_IdxEntry>& list,
                   int& count) {
  list.clear();
  count = 0;
  if (!handle.open || first < 0 || (order != 0 && order != 1)) return -1;
  if (last < first || handle.records == 0 || static_cast<uint64_t>(first) >= handle.records) return 0;
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(last), handle.records - 1ULL);
  const int fd = handle.fd.get();
  const auto read = [fd](void* data, size_t size, off_t offset) { return platform::pread_full(fd, data, size, offset); };
  if (!read_entries(handle.records, static_cast<uint64_t>(first), end, order, read, list)) return -4;
  count = static_cast<int>(std::min<size_t>(list.size(), INT32_MAX));
  return 0;
}

int MBX_Close(MBX_Handle& handle) {
  handle.fd.reset();
  handle.folder.clear();
  handle.dir.clear();
  handle.records = 0;
  handle.open = false;
  return 0;
}

int MBX_MsgIDGen(const MBX_IdxEntry& entry, std::span<char> out) {
  constexpr size_t kLength = 16;
  if (out.size() <= kLength) {
    if (!out.empty()) out[0] = '\0';
    return -1;
  }
  // Upper-case hex, eight digits each: the arrival time's low 32 bits, then the uid.
  static constexpr char kHex[] = "0123456789ABCDEF";
  const uint64_t value = (entry.arrival() & 0xffffffffU) << 32 | entry.uid();
  for (size_t i = 0; i < kLength; ++i) out[i] = kHex[(value >> (4 * (kLength - 1 - i))) & 15U];
  out[kLength] = '\0';
  return static_cast<int>(kLength);
}

int MBX_MsgIDParse(std::string_view id, int, MBX_MsgRef& out) {
  if (id.size() != 16) return -1;
  uint64_t v = 0;
  for (const char c : id) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0) return -1;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  out.arrival = static_cast<uint32_t>(v >> 32);
  out.uid = static_cast<uint32_t>(v & 0xffffffffU);
  return out.uid == 0 ? -1 : 0;
}

namespace {

// Entries written with one positioned write; the files of the first run of
// them are written before the folder's lock is taken.
constexpr uint32_t kRun = 4096;
// Batches up to this size sync each message file as it is written; larger
// ones sync the file system once before their header is written
// (MBX_SYNC_ALL).
constexpr uint32_t kSyncEachUpTo = 16;

// The entry of a message (all but its uid).
MBX_IdxEntry new_entry(const MBX_BatchMessage& m, const std::string& name, uint64_t now) {
  const auto size = static_cast<uint32_t>(std::min<uint64_t>(m.text.size(), UINT32_MAX));
  const int charset =
      MLC_CharsetValueToName(m.info.subject_charset).empty() ? MLC_UTF8 : m.info.subject_charset;
  MBX_IdxEntry e;
  be::put<fmt::Entry::Flags>(e.raw, m.seen ? fmt::kSeen : fmt::kFresh);
  be::put<fmt::Entry::Size>(e.raw, size);
  be::put<fmt::Entry::SubjectCharset>(e.raw, static_cast<uint8_t>(charset));
  be::put<fmt::Entry::Arrival>(e.raw, m.arrival != 0 ? m.arrival : now);
  be::put_text<fmt::Entry::FileName>(e.raw, name);
  be::put_text<fmt::Entry::From>(e.raw, fit(m.info.from, MLC_UTF8, fmt::Entry::From::width));
  be::put_text<fmt::Entry::Subject>(e.raw, fit(m.info.subject, charset, fmt::Entry::Subject::width));
  return e;
}

// What a batch has written so far, removed again unless it is kept: the
// files of the messages made (in tmp/ or new/) and the index's growth.
class BatchUndo {
 public:
  BatchUndo(const std::string& dir, const BatchNames& names) : dir_(dir), names_(names) {}
  BatchUndo(const BatchUndo&) = delete;
  BatchUndo& operator=(const BatchUndo&) = delete;
  ~BatchUndo() {
    if (kept_) return;
    for (uint32_t i = 0; i < made_; ++i) {
      const std::string name = names_(i);
      ::unlink((dir_ + "/tmp/" + name).c_str());
      ::unlink((dir_ + "/new/" + name).c_str());
    }
    if (index_fd_ >= 0 && ::ftruncate(index_fd_, index_size_) != 0)
      LOG_FileLine(kErrorLog, "MBX_MsgAppendBatch: cannot cut the index of %s back", dir_.c_str());
  }
  void made(uint32_t count) { made_ = count; }
  // Entries may be written into the index, which had `size` bytes.
  void index(int fd, off_t size) {
    index_fd_ = fd;
    index_size_ = size;
  }
  void keep() { kept_ = true; }

 private:
  const std::string& dir_;
  const BatchNames& names_;
  uint32_t made_ = 0;
  int index_fd_ = -1;
  off_t index_size_ = 0;
  bool kept_ = false;
};

}  // namespace

int MBX_MsgAppendBatch(std::string_view user_id, std::string_view folder_id, uint32_t count,
                       const MBX_MakeMessage& make, MBX_IdxEntry* last, int sync) {
  using H = fmt::IndexHeader;
  const std::string dir = platform::folder_dir(user_id, folder_id);
  if (dir.empty()) return -1;
  if (!platform::folder_exists(user_id, folder_id)) return -2;
  if (count == 0) return 0;
  if (!make || (sync != MBX_SYNC_ALL && sync != MBX_SYNC_INDEX)) return -1;
  for (const char* sub : {"/cur", "/new", "/tmp"}) {
    if (platform::make_dirs(dir + sub, 0700) != 0) {
      LOG_FileLine(kErrorLog, "MBX_MsgAppendBatch: cannot make %s%s", dir.c_str(), sub);
      return -4;
    }
  }
  const std::string path = dir + "/" + std::string(fmt::kIndexName);
  const BatchNames names;
  const uint64_t now = names.seconds();
  const bool sync_each = sync == MBX_SYNC_ALL && count <= kSyncEachUpTo;

  // Declared after the index descriptor: what was written is undone while
  // the folder is still locked.
  platform::UniqueFd fd;
  BatchUndo undo(dir, names);
  const auto fail = [&](int status, const char* what, const std::string& where) {
    LOG_FileLine(kErrorLog, "MBX_MsgAppendBatch: %s %s", what, where.c_str());
    return status;
  };

  Header h{};
  uint32_t records = 0;
  uint32_t first_uid = 0;
  uint32_t unread = 0;
  uint64_t bytes = 0;
  uint64_t last_arrival = 0;
  std::vector<MBX_IdxEntry> run;
  run.reserve(std::min(count, kRun));
  MBX_BatchMessage m;
  for (uint32_t start = 0; start < count; start += kRun) {
    const uint32_t end = start + std::min(kRun, count - start);
    run.clear();
    for (uint32_t i = start; i < end; ++i) {
      m = MBX_BatchMessage{};
      make(i, m);
      const std::string name = names(i);
      undo.made(i + 1);
      if (!write_message(dir + "/tmp/" + name, m.text, sync_each))
        return fail(-4, "cannot write", dir + "/tmp/" + name);
      run.push_back(new_entry(m, name, now));
      if (!m.seen) ++unread;
      bytes += be::get<fmt::Entry::Size>(run.back().raw);
      last_arrival = std::max(last_arrival, be::get<fmt::Entry::Arrival>(run.back().raw));
    }

    if (!fd.valid()) {
      // No link followed, no FIFO waited on: only the folder's own index.
      if (!platform::open_file(path, O_RDWR | O_CREAT, fd).ok() || MFILE_Lock(fd.get(), MFILE_LOCK_EXCLUSIVE) != 0) {
        fd.reset();
        return fail(-4, "cannot lock", path);
      }
      // From here on the folder is ours until the descriptor closes.
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return fail(-4, "cannot read", path);
      h = fmt::index_new_header();
      if (st.st_size > 0 && (!platform::pread_full(fd.get(), h.data(), h.size(), 0) ||
                             !fmt::index_header_ok(h, static_cast<uint64_t>(st.st_size))))
        return fail(-3, "damaged index", path);
      records = be::get<H::Records>(h);
      first_uid = be::get<H::NextUid>(h);
      if (count > UINT32_MAX - std::max(records, first_uid)) return fail(-4, "index full", path);
      undo.index(fd.get(), st.st_size);
    }
    for (uint32_t i = start; i < end; ++i) {
      MBX_IdxEntry& e = run[i - start];
      be::put<fmt::Entry::Uid>(e.raw, first_uid + i);
      const std::string name(e.file_name());
      if (::rename((dir + "/tmp/" + name).c_str(), (dir + "/new/" + name).c_str()) != 0)
        return fail(-4, "cannot move the message into new/ for", path);
    }
    if (!platform::pwrite_full(fd.get(), run.data(), run.size() * sizeof(MBX_IdxEntry),
                               fmt::index_entry_offset(uint64_t{records} + start)))
      return fail(-4, "cannot write", path);
  }

  // The files (as asked), their names in new/ and the entries reach the
  // disk before the header that counts them: an interrupted batch leaves
  // the index as it was.
  const bool synced = sync == MBX_SYNC_ALL && !sync_each ? ::syncfs(fd.get()) == 0
                                                         : sync_dir(dir + "/new") && ::fdatasync(fd.get()) == 0;
  if (!synced) return fail(-4, "cannot sync", path);
  const Header before = h;
  be::put<H::Records>(h, records + count);
  be::put<H::Messages>(h, be::get<H::Messages>(h) + count);
  be::put<H::Unread>(h, be::get<H::Unread>(h) + unread);
  be::put<H::Fresh>(h, be::get<H::Fresh>(h) + unread);
  be::put<H::Bytes>(h, be::get<H::Bytes>(h) + bytes);
  be::put<H::NextUid>(h, first_uid + count);
  be::put<H::LastArrival>(h, std::max(be::get<H::LastArrival>(h), last_arrival));
  if (!platform::pwrite_full(fd.get(), h.data(), h.size(), 0) || ::fdatasync(fd.get()) != 0) {
    // Whatever part of the new header reached the file no longer counts the
    // entries whose messages are about to be removed.
    platform::pwrite_full(fd.get(), before.data(), before.size(), 0);
    return fail(-4, "cannot write", path);
  }
  undo.keep();

  // The folder list's copy of the counters. The index is the truth; a copy
  // that could not be written is set right by the folder's next append.
  platform::FolderCounters counters;
  counters.messages = be::get<H::Messages>(h);
  counters.unread = be::get<H::Unread>(h);
  counters.fresh = be::get<H::Fresh>(h);
  counters.bytes = be::get<H::Bytes>(h);
  counters.last_arrival = be::get<H::LastArrival>(h);
  if (platform::folder_counters_store(user_id, folder_id, counters) != 0)
    LOG_FileLine(kErrorLog, "MBX_MsgAppendBatch: cannot update the counters of %s", dir.c_str());
  MFILE_Lock(fd.get(), MFILE_LOCK_RELEASE);
  if (last) *last = run.back();
  return 0;
}

int MBX_MsgAppend(std::string_view user_id, std::string_view folder_id, std::string_view message,
                  const MBX_NewMessage& info, MBX_IdxEntry* stored) {
  return MBX_MsgAppendBatch(
      user_id, folder_id, 1,
      [&](uint32_t, MBX_BatchMessage& m) {
        m.text = message;
        m.info = info;
      },
      stored);
}

namespace platform {

int mbx_parse_index(std::string_view data, size_t n, std::vector<MBX_IdxEntry>& out) {
  out.clear();
  Header h{};
  if (!be::load(data, 0, h) || !fmt::index_header_ok(h, data.size())) return -3;
  const uint32_t records = be::get<fmt::IndexHeader::Records>(h);
  if (n == 0 || records == 0) return 0;
  const uint64_t last = std::min<uint64_t>(n, records) - 1;
  const auto read = [data](void* dst, size_t size, off_t offset) {
    const auto off = static_cast<size_t>(offset);
    if (off > data.size() || data.size() - off < size) return false;
    std::memcpy(dst, data.data() + off, size);
    return true;
  };
  return read_entries(records, 0, last, 1, read, out) ? 0 : -3;
}

}  // namespace platform
