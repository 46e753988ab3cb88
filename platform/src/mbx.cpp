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

bool removed_entry(const MBX_IdxEntry& e) { return (e.flags() & fmt::kRemoved) != 0; }

// Entries walked at a time past removed ones: the first read asks for what
// is wanted (a panel's few newest messages stay a small read), each further
// one for twice as many, up to kWalkChunk.
constexpr uint32_t kWalkChunk = 512;
constexpr uint64_t kFirstWalk = 16;

// Positions first..last of the messages (entries not marked removed) among
// `records` entries of which `holes` are marked removed. Without holes this
// is read_entries. Otherwise the entries are walked in chunks from the end
// the order starts at, skipping removed ones, until the positions are found
// or every hole has been passed: from there on position and record differ
// by a known count and the rest is read at once.
//
// With `removed`, the records of all the removed entries in ascending order
// (the list kept beside the index, checked against `holes`), the positions
// are worked out from it and only the entries between the first and the last
// wanted are read, wherever they lie.
template <class Read>
bool read_live(uint32_t records, uint32_t holes, uint64_t first, uint64_t last, int order, Read read,
               std::vector<MBX_IdxEntry>& out, const std::vector<uint32_t>* removed = nullptr) {
  out.clear();
  if (records == 0 || last < first || first >= records) return true;
  if (holes > 0 && removed != nullptr && removed->size() == holes && holes <= records) {
    const uint64_t messages = records - holes;
    if (first >= messages) return true;
    const uint64_t end = std::min<uint64_t>(last, messages - 1);
    // Oldest first from here on: live position p is record p plus the
    // removed records at or before it.
    const uint64_t lo = order == 1 ? messages - 1 - end : first;
    const uint64_t hi = order == 1 ? messages - 1 - first : end;
    const auto record_of = [removed](uint64_t p) {
      uint64_t r = p;
      for (const uint32_t h : *removed) {
        if (h > r) break;
        ++r;
      }
      return r;
    };
    const uint64_t r_lo = record_of(lo);
    const uint64_t r_hi = std::min<uint64_t>(record_of(hi), records - 1ULL);
    if (!read_entries(records, r_lo, r_hi, 0, read, out)) return false;
    std::erase_if(out, removed_entry);
    if (order == 1) std::reverse(out.begin(), out.end());
    return true;
  }
  if (holes == 0) {
    if (!read_entries(records, first, std::min<uint64_t>(last, records - 1ULL), order, read, out)) return false;
    // An entry marked removed where the header counts none (a damaged
    // header) is still never listed.
    std::erase_if(out, removed_entry);
    return true;
  }
  const uint64_t want = last - first + 1;
  uint64_t skip = first;     // messages still to pass before the first wanted
  uint64_t walked = 0;       // entries walked from the order's start end
  uint32_t holes_seen = 0;
  std::vector<MBX_IdxEntry> chunk;
  uint64_t step = std::min<uint64_t>(kWalkChunk, std::max<uint64_t>(kFirstWalk, first + want));
  while (walked < records && out.size() < want) {
    if (holes_seen >= holes) {
      // No removed entry is left further on: position p from here is the
      // record walked + p.
      const uint64_t from = walked + skip;
      if (from >= records) break;
      const uint64_t to = std::min<uint64_t>(records - 1ULL, from + (want - out.size()) - 1);
      if (!read_entries(records, from, to, order, read, chunk)) return false;
      for (const auto& e : chunk)
        if (!removed_entry(e)) out.push_back(e);
      break;
    }
    const uint64_t n = std::min<uint64_t>(step, records - walked);
    step = std::min<uint64_t>(kWalkChunk, step * 2);
    if (!read_entries(records, walked, walked + n - 1, order, read, chunk)) return false;
    walked += n;
    for (const auto& e : chunk) {
      if (removed_entry(e)) {
        ++holes_seen;
      } else if (skip > 0) {
        --skip;
      } else if (out.size() < want) {
        out.push_back(e);
      }
    }
  }
  return true;
}

// The record number of the entry with `uid` among `records` entries, which
// hold ascending uids: a binary search through `read`. -1 when none has it,
// -2 when a read failed.
template <class Read>
int64_t find_uid(uint32_t records, uint32_t uid, Read read, MBX_IdxEntry& out) {
  uint64_t lo = 0;
  uint64_t hi = records;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (!read(out.raw.data(), fmt::Entry::kSize, fmt::index_entry_offset(mid))) return -2;
    const uint32_t at = out.uid();
    if (at == uid) return static_cast<int64_t>(mid);
    if (at < uid) lo = mid + 1;
    else hi = mid;
  }
  return -1;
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
  // The list of removed records, read under the same lock as the header it
  // must match (a mover writes both while holding the index's lock).
  std::string removed_list;
  if (read && st.st_size >= static_cast<off_t>(h.size()) &&
      be::get<fmt::IndexHeader::Records>(h) > be::get<fmt::IndexHeader::Messages>(h))
    (void)MFILE_Read(dir + "/" + std::string(fmt::kRemovedName), removed_list, 0);  // none: listing walks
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
  handle.messages = be::get<fmt::IndexHeader::Messages>(h);
  if (!removed_list.empty())
    (void)platform::parse_removed_list(removed_list, handle.records, handle.records - handle.messages, handle.removed);
  handle.fd = std::move(fd);
  handle.open = true;
  return 0;
}

int MBX_IdxListGet(MBX_Handle& handle, long first, long last, int order, std::vector<MBX_IdxEntry>& list,
                   int& count) {
  list.clear();
  count = 0;
  if (!handle.open || first < 0 || (order != 0 && order != 1)) return -1;
  if (last < first || handle.messages == 0 || static_cast<uint64_t>(first) >= handle.messages) return 0;
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(last), handle.messages - 1ULL);
  const int fd = handle.fd.get();
  const auto read = [fd](void* data, size_t size, off_t offset) { return platform::pread_full(fd, data, size, offset); };
  if (!read_live(handle.records, handle.records - handle.messages, static_cast<uint64_t>(first), end, order, read,
                 list, &handle.removed))
    return -4;
  count = static_cast<int>(std::min<size_t>(list.size(), INT32_MAX));
  return 0;
}

int MBX_Close(MBX_Handle& handle) {
  handle.fd.reset();
  handle.removed.clear();
  handle.folder.clear();
  handle.dir.clear();
  handle.records = 0;
  handle.messages = 0;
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

namespace {

// A folder's index held for a change under its exclusive lock, with its
// header as read; the lock is released when it goes.
class IndexLock {
 public:
  IndexLock() = default;
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;
  ~IndexLock() {
    if (fd_.valid()) MFILE_Lock(fd_.get(), MFILE_LOCK_RELEASE);
  }

  // Opens and locks "<dir>/.index" (made when `create`); a missing or empty
  // index without `create` has no messages. 0, -3, -4 or kMbxNoMessage.
  int open(const std::string& dir, bool create) {
    path_ = dir + "/" + std::string(fmt::kIndexName);
    if (const platform::Status st = platform::open_file(path_, create ? O_RDWR | O_CREAT : O_RDWR, fd_); !st.ok())
      return st.code() == ENOENT ? platform::kMbxNoMessage : -4;
    if (MFILE_Lock(fd_.get(), MFILE_LOCK_EXCLUSIVE) != 0) {
      fd_.reset();
      return -4;
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return -4;
    size_ = st.st_size;
    header_ = fmt::index_new_header();
    if (size_ == 0) return create ? 0 : platform::kMbxNoMessage;
    if (!platform::pread_full(fd_.get(), header_.data(), header_.size(), 0) ||
        !fmt::index_header_ok(header_, static_cast<uint64_t>(size_))) {
      LOG_FileLine(kErrorLog, "mailbox index: damaged %s", path_.c_str());
      return -3;
    }
    return 0;
  }

  int fd() const { return fd_.get(); }
  off_t size() const { return size_; }
  const std::string& path() const { return path_; }
  Header& header() { return header_; }
  uint32_t records() const { return be::get<fmt::IndexHeader::Records>(header_); }

  bool read(void* data, size_t size, off_t offset) const { return platform::pread_full(fd_.get(), data, size, offset); }
  bool write_entry(uint64_t record, const MBX_IdxEntry& e) {
    return platform::pwrite_full(fd_.get(), e.raw.data(), e.raw.size(), fmt::index_entry_offset(record));
  }
  bool write_header() {
    return platform::pwrite_full(fd_.get(), header_.data(), header_.size(), 0) && ::fdatasync(fd_.get()) == 0;
  }

  // Finds a message not marked removed by its id: its record number, or a
  // negative status.
  int64_t find(std::string_view id, MBX_IdxEntry& out) const {
    MBX_MsgRef ref;
    if (MBX_MsgIDParse(id, 0, ref) != 0) return -1;
    const auto rd = [this](void* d, size_t n, off_t o) { return read(d, n, o); };
    const int64_t at = find_uid(records(), ref.uid, rd, out);
    if (at == -2) return -4;
    if (at < 0 || (out.arrival() & 0xffffffffU) != ref.arrival || removed_entry(out)) return platform::kMbxNoMessage;
    return at;
  }

  // The folder list's copy of this index's counters.
  void store_counters(std::string_view user_id, std::string_view folder_id) const {
    using H = fmt::IndexHeader;
    platform::FolderCounters c;
    c.messages = be::get<H::Messages>(header_);
    c.unread = be::get<H::Unread>(header_);
    c.fresh = be::get<H::Fresh>(header_);
    c.bytes = be::get<H::Bytes>(header_);
    c.last_arrival = be::get<H::LastArrival>(header_);
    if (platform::folder_counters_store(user_id, folder_id, c) != 0)
      LOG_FileLine(kErrorLog, "mailbox index: cannot update the counters of %s", path_.c_str());
  }

 private:
  platform::UniqueFd fd_;
  std::string path_;
  off_t size_ = 0;
  Header header_{};
};

// A counter lowered by one, never below 0.
template <class Field>
void lower(Header& h) {
  const auto v = be::get<Field>(h);
  if (v > 0) be::put<Field>(h, v - 1);
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

platform::Status fail(int code, std::string_view what, const std::string& where) {
  LOG_FileLine(kErrorLog, "mailbox index: %s %s", std::string(what).c_str(), where.c_str());
  return platform::Status::Error(code, std::string(what) + " " + where);
}

// The folder's directory for a change by its owner: "" when the ids are
// invalid (code -1) or the user lacks the folder (-2).
std::string owned_folder(std::string_view user_id, std::string_view folder_id, int& code) {
  const platform::MailHome home = platform::mail_home(user_id);
  std::string dir = platform::folder_dir(home, folder_id);
  code = dir.empty() ? -1 : platform::folder_exists(home, folder_id) ? 0 : -2;
  return code == 0 ? dir : std::string();
}

}  // namespace

namespace platform {

Status mbx_find(const MBX_Handle& handle, std::string_view id, MBX_IdxEntry& entry) {
  MBX_MsgRef ref;
  if (MBX_MsgIDParse(id, 0, ref) != 0) return Status::Error(-1, "not a message id");
  if (!handle.open) return Status::Error(-1, "index not open");
  if (!handle.fd.valid()) return Status::Error(kMbxNoMessage, "no such message");
  const int fd = handle.fd.get();
  const auto read = [fd](void* data, size_t size, off_t offset) { return pread_full(fd, data, size, offset); };
  const int64_t at = find_uid(handle.records, ref.uid, read, entry);
  if (at == -2) return Status::Error(-4, "cannot read the index of " + handle.folder);
  if (at < 0 || (entry.arrival() & 0xffffffffU) != ref.arrival || removed_entry(entry))
    return Status::Error(kMbxNoMessage, "no such message");
  return Status::Ok();
}

std::string mbx_message_path(const MBX_Handle& handle, const MBX_IdxEntry& entry) {
  if (handle.dir.empty() || !plain_name(entry.file_name())) return {};
  return handle.dir + "/new/" + std::string(entry.file_name());
}

Status mbx_set_seen(std::string_view user_id, std::string_view folder_id, std::string_view id, bool seen,
                    bool* changed) {
  using H = fmt::IndexHeader;
  if (changed) *changed = false;
  int code = 0;
  const std::string dir = owned_folder(user_id, folder_id, code);
  if (code != 0) return Status::Error(code, "not a folder of the user");
  IndexLock index;
  if (const int rc = index.open(dir, false); rc != 0) return Status::Error(rc, "cannot open the index of " + dir);
  MBX_IdxEntry e;
  const int64_t at = index.find(id, e);
  if (at < 0) return Status::Error(static_cast<int>(at), "no such message");
  const uint32_t flags = e.flags();
  if (((flags & fmt::kSeen) != 0) == seen && !(seen && (flags & fmt::kFresh))) return Status::Ok();
  const Header before = index.header();
  Header& h = index.header();
  uint32_t now = flags;
  if (seen) {
    if (!(flags & fmt::kSeen)) lower<H::Unread>(h);
    if (flags & fmt::kFresh) lower<H::Fresh>(h);
    now = (flags | fmt::kSeen) & ~fmt::kFresh;
  } else {
    be::put<H::Unread>(h, std::min(be::get<H::Unread>(h) + 1, be::get<H::Messages>(h)));
    now = flags & ~fmt::kSeen;
  }
  be::put<fmt::Entry::Flags>(e.raw, now);
  if (!index.write_entry(static_cast<uint64_t>(at), e) || !index.write_header()) {
    // Whatever part reached the file is put back as it was.
    be::put<fmt::Entry::Flags>(e.raw, flags);
    if (!index.write_entry(static_cast<uint64_t>(at), e)) LOG_FileLine(kErrorLog, "mailbox index: cannot restore an entry of %s", index.path().c_str());
    index.header() = before;
    if (!index.write_header()) LOG_FileLine(kErrorLog, "mailbox index: cannot restore the header of %s", index.path().c_str());
    return fail(-4, "cannot write", index.path());
  }
  index.store_counters(user_id, folder_id);
  if (changed) *changed = true;
  return Status::Ok();
}

namespace {

// Adds `record` to the list of removed records beside the index held by
// `index` (in `dir`), which counted `before` removed entries until now. A
// list that does not match is made again from the entries. The list only
// spares listing a walk: one that cannot be written is logged and left as
// it is, and since it no longer matches the header it is not used.
void add_removed(const IndexLock& index, const std::string& dir, uint32_t before, uint32_t record) {
  using R = fmt::RemovedRecord;
  const std::string path = dir + "/" + std::string(fmt::kRemovedName);
  const uint32_t records = index.records();
  std::vector<uint32_t> list;
  std::string data;
  if (before > 0 && (MFILE_Read(path, data, 0) < 0 || !platform::parse_removed_list(data, records, before, list))) {
    constexpr uint32_t kChunk = 4096;
    std::vector<MBX_IdxEntry> chunk;
    for (uint32_t r = 0; r < records; r += kChunk) {
      const uint32_t n = std::min(kChunk, records - r);
      chunk.resize(n);
      if (!index.read(chunk.data(), static_cast<size_t>(n) * fmt::Entry::kSize, fmt::index_entry_offset(r))) {
        LOG_FileLine(kErrorLog, "mailbox index: cannot read %s", index.path().c_str());
        return;
      }
      for (uint32_t k = 0; k < n; ++k)
        if (removed_entry(chunk[k])) list.push_back(r + k);
    }
  }
  if (const auto at = std::lower_bound(list.begin(), list.end(), record); at == list.end() || *at != record)
    list.insert(at, record);
  data.assign(list.size() * R::kSize, '\0');
  for (size_t i = 0; i < list.size(); ++i) {
    be::Bytes<R::kSize> b{};
    be::put<R::Record>(b, list[i]);
    std::copy(b.begin(), b.end(), data.begin() + static_cast<std::ptrdiff_t>(i * R::kSize));
  }
  if (platform::write_file_atomic(path, data, 0600) != 0)
    LOG_FileLine(kErrorLog, "mailbox index: cannot write %s", path.c_str());
}

}  // namespace

Status mbx_move_to_trash(std::string_view user_id, std::string_view folder_id, std::string_view id,
                         MBX_IdxEntry* moved) {
  using H = fmt::IndexHeader;
  constexpr std::string_view kTrash = "@.trash";
  if (folder_id == kTrash) return Status::Error(-1, "already in Trash");
  int code = 0;
  const std::string dir = owned_folder(user_id, folder_id, code);
  if (code != 0) return Status::Error(code, "not a folder of the user");
  const std::string trash_dir = owned_folder(user_id, kTrash, code);
  if (code != 0) return Status::Error(code, "no Trash folder");
  for (const char* sub : {"/cur", "/new", "/tmp"})
    if (make_dirs(trash_dir + sub, 0700) != 0) return fail(-4, "cannot make", trash_dir + sub);

  IndexLock source;
  if (const int rc = source.open(dir, false); rc != 0) return Status::Error(rc, "cannot open the index of " + dir);
  MBX_IdxEntry e;
  const int64_t at = source.find(id, e);
  if (at < 0) return Status::Error(static_cast<int>(at), "no such message");
  if (!plain_name(e.file_name())) return fail(-3, "bad file name in", source.path());
  const std::string from = dir + "/new/" + std::string(e.file_name());

  // The same file under a new name in Trash: nothing is copied, and until
  // the source's entry is marked the source still has it whole.
  const BatchNames names;
  const std::string name = names(0);
  const std::string to = trash_dir + "/new/" + name;
  if (::link(from.c_str(), to.c_str()) != 0) return fail(-4, "cannot link into Trash", from);
  struct Unlink {
    std::string path;
    bool keep = false;
    ~Unlink() {
      if (!keep) ::unlink(path.c_str());
    }
  } undo_link{to};

  IndexLock trash;
  if (const int rc = trash.open(trash_dir, true); rc != 0) return Status::Error(rc, "cannot open the index of " + trash_dir);
  const Header trash_before = trash.header();
  const off_t trash_size = trash.size();
  const uint32_t records = trash.records();
  const uint32_t uid = be::get<H::NextUid>(trash.header());
  if (uid == UINT32_MAX || records == UINT32_MAX) return fail(-4, "index full", trash.path());
  MBX_IdxEntry t = e;
  be::put<fmt::Entry::Uid>(t.raw, uid);
  be::put_text<fmt::Entry::FileName>(t.raw, name);
  const uint32_t flags = e.flags();
  const auto undo_trash = [&] {
    trash.header() = trash_before;
    if (!trash.write_header() || ::ftruncate(trash.fd(), trash_size) != 0)
      LOG_FileLine(kErrorLog, "mailbox index: cannot put back %s", trash.path().c_str());
  };
  if (!trash.write_entry(records, t) || ::fdatasync(trash.fd()) != 0 || !sync_dir(trash_dir + "/new")) {
    undo_trash();
    return fail(-4, "cannot write", trash.path());
  }
  Header& th = trash.header();
  be::put<H::Records>(th, records + 1);
  be::put<H::Messages>(th, be::get<H::Messages>(th) + 1);
  if (!(flags & fmt::kSeen)) be::put<H::Unread>(th, be::get<H::Unread>(th) + 1);
  if (flags & fmt::kFresh) be::put<H::Fresh>(th, be::get<H::Fresh>(th) + 1);
  be::put<H::Bytes>(th, be::get<H::Bytes>(th) + e.size());
  be::put<H::NextUid>(th, uid + 1);
  be::put<H::LastArrival>(th, std::max(be::get<H::LastArrival>(th), e.arrival()));
  if (!trash.write_header()) {
    undo_trash();
    return fail(-4, "cannot write", trash.path());
  }

  // The source: the entry marked, then the header that no longer counts it.
  const Header source_before = source.header();
  Header& sh = source.header();
  be::put<fmt::Entry::Flags>(e.raw, flags | fmt::kRemoved);
  lower<H::Messages>(sh);
  if (!(flags & fmt::kSeen)) lower<H::Unread>(sh);
  if (flags & fmt::kFresh) lower<H::Fresh>(sh);
  be::put<H::Bytes>(sh, be::get<H::Bytes>(sh) - std::min<uint64_t>(be::get<H::Bytes>(sh), e.size()));
  if (!source.write_entry(static_cast<uint64_t>(at), e) || !source.write_header()) {
    be::put<fmt::Entry::Flags>(e.raw, flags);
    if (!source.write_entry(static_cast<uint64_t>(at), e)) LOG_FileLine(kErrorLog, "mailbox index: cannot restore an entry of %s", source.path().c_str());
    source.header() = source_before;
    if (!source.write_header()) LOG_FileLine(kErrorLog, "mailbox index: cannot restore the header of %s", source.path().c_str());
    undo_trash();
    return fail(-4, "cannot write", source.path());
  }
  undo_link.keep = true;
  add_removed(source, dir,
              be::get<H::Records>(source_before) - std::min(be::get<H::Records>(source_before),
                                                            be::get<H::Messages>(source_before)),
              static_cast<uint32_t>(at));
  trash.store_counters(user_id, kTrash);
  source.store_counters(user_id, folder_id);
  // The message now lives in Trash alone; its old name goes last.
  if (::unlink(from.c_str()) != 0) LOG_FileLine(kErrorLog, "mailbox index: cannot remove %s", from.c_str());
  else sync_dir(dir + "/new");
  if (moved) *moved = t;
  return Status::Ok();
}

bool parse_removed_list(std::string_view data, uint32_t records, uint32_t holes, std::vector<uint32_t>& out) {
  using R = fmt::RemovedRecord;
  out.clear();
  if (holes == 0 || holes > records || data.size() != static_cast<size_t>(holes) * R::kSize) return false;
  out.reserve(holes);
  for (size_t i = 0; i < holes; ++i) {
    be::Bytes<R::kSize> b{};
    if (!be::load(data, i * R::kSize, b)) break;
    const uint32_t r = be::get<R::Record>(b);
    if (r >= records || (!out.empty() && r <= out.back())) break;
    out.push_back(r);
  }
  if (out.size() != holes) out.clear();
  return !out.empty();
}

int mbx_parse_index(std::string_view data, size_t n, std::vector<MBX_IdxEntry>& out, std::string_view removed) {
  out.clear();
  Header h{};
  if (!be::load(data, 0, h) || !fmt::index_header_ok(h, data.size())) return -3;
  const uint32_t records = be::get<fmt::IndexHeader::Records>(h);
  const uint32_t messages = be::get<fmt::IndexHeader::Messages>(h);
  if (n == 0 || messages == 0) return 0;
  const uint64_t last = std::min<uint64_t>(n, messages) - 1;
  const auto read = [data](void* dst, size_t size, off_t offset) {
    const auto off = static_cast<size_t>(offset);
    if (off > data.size() || data.size() - off < size) return false;
    std::memcpy(dst, data.data() + off, size);
    return true;
  };
  std::vector<uint32_t> holes;
  (void)parse_removed_list(removed, records, records - messages, holes);
  return read_live(records, records - messages, 0, last, 1, read, out, &holes) ? 0 : -3;
}

}  // namespace platform
