#include "platform/mbx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// A Maildir file name no other delivery uses: time, microseconds, process
// and random digits, then the host.
std::string unique_name() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  std::array<char, 64> head{};
  std::snprintf(head.data(), head.size(), "%lld.M%06ldP%ldR%s.", static_cast<long long>(tv.tv_sec),
                static_cast<long>(tv.tv_usec), static_cast<long>(::getpid()),
                platform::random_hex(8).c_str());
  std::string name = head.data() + host_part();
  if (name.size() >= fmt::Entry::FileName::width) name.resize(fmt::Entry::FileName::width - 1);
  return name;
}

bool sync_dir(const std::string& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

// Writes the message into tmp/ and syncs it. The path, or "" on failure.
std::string write_tmp(const std::string& dir, const std::string& name, std::string_view message) {
  const std::string path = dir + "/tmp/" + name;
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return {};
  if (!platform::write_all(fd.get(), message) || ::fsync(fd.get()) != 0) {
    ::unlink(path.c_str());
    return {};
  }
  return path;
}

// The text cut on a character boundary of its charset so that it fits a
// field of `width` bytes with its terminator.
std::string fit(std::string_view text, int charset, size_t width) {
  std::string buf(width, '\0');
  // A text that fits and holds no terminator is kept byte for byte.
  if (text.size() < width && text.find('\0') == std::string_view::npos) return std::string(text);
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
  const std::string dir = platform::folder_dir(user_id, folder_id);
  if (dir.empty()) return -1;
  if (!platform::folder_exists(user_id, folder_id)) return -2;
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
  std::snprintf(out.data(), out.size(), "%08X%08X", static_cast<unsigned>(entry.arrival() & 0xffffffffU),
                static_cast<unsigned>(entry.uid()));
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

int MBX_MsgAppend(std::string_view user_id, std::string_view folder_id, std::string_view message,
                  const MBX_NewMessage& info, MBX_IdxEntry* stored) {
  using H = fmt::IndexHeader;
  const std::string dir = platform::folder_dir(user_id, folder_id);
  if (dir.empty()) return -1;
  if (!platform::folder_exists(user_id, folder_id)) return -2;
  for (const char* sub : {"/cur", "/new", "/tmp"}) {
    if (platform::make_dirs(dir + sub, 0700) != 0) {
      LOG_FileLine(kErrorLog, "MBX_MsgAppend: cannot make %s%s", dir.c_str(), sub);
      return -4;
    }
  }
  const std::string name = unique_name();
  const std::string tmp = write_tmp(dir, name, message);
  if (tmp.empty()) {
    LOG_FileLine(kErrorLog, "MBX_MsgAppend: cannot write %s/tmp/%s", dir.c_str(), name.c_str());
    return -4;
  }
  const std::string path = dir + "/" + std::string(fmt::kIndexName);
  platform::UniqueFd fd;
  if (!platform::open_file(path, O_RDWR | O_CREAT, fd).ok() || MFILE_Lock(fd.get(), MFILE_LOCK_EXCLUSIVE) != 0) {
    ::unlink(tmp.c_str());
    LOG_FileLine(kErrorLog, "MBX_MsgAppend: cannot lock %s", path.c_str());
    return -4;
  }
  // From here on the folder is ours until the descriptor closes.
  const auto fail = [&](int status, const char* what) {
    ::unlink(tmp.c_str());
    ::unlink((dir + "/new/" + name).c_str());
    LOG_FileLine(kErrorLog, "MBX_MsgAppend: %s %s", what, path.c_str());
    MFILE_Lock(fd.get(), MFILE_LOCK_RELEASE);
    return status;
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(-4, "cannot read");
  Header h = fmt::index_new_header();
  if (st.st_size > 0 && (!platform::pread_full(fd.get(), h.data(), h.size(), 0) ||
                         !fmt::index_header_ok(h, static_cast<uint64_t>(st.st_size))))
    return fail(-3, "damaged index");
  const uint32_t records = be::get<H::Records>(h);
  const uint32_t uid = be::get<H::NextUid>(h);
  if (records == UINT32_MAX || uid == UINT32_MAX) return fail(-4, "index full");

  const auto now = static_cast<uint64_t>(std::time(nullptr));
  const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(message.size(), UINT32_MAX));
  MBX_IdxEntry entry;
  be::put<fmt::Entry::Uid>(entry.raw, uid);
  be::put<fmt::Entry::Flags>(entry.raw, fmt::kFresh);
  be::put<fmt::Entry::Size>(entry.raw, size);
  const int charset = MLC_CharsetValueToName(info.subject_charset).empty() ? MLC_UTF8 : info.subject_charset;
  be::put<fmt::Entry::SubjectCharset>(entry.raw, static_cast<uint8_t>(charset));
  be::put<fmt::Entry::Arrival>(entry.raw, now);
  be::put_text<fmt::Entry::FileName>(entry.raw, name);
  be::put_text<fmt::Entry::From>(entry.raw, fit(info.from, MLC_UTF8, fmt::Entry::From::width));
  be::put_text<fmt::Entry::Subject>(entry.raw, fit(info.subject, charset, fmt::Entry::Subject::width));

  if (::rename(tmp.c_str(), (dir + "/new/" + name).c_str()) != 0 || !sync_dir(dir + "/new"))
    return fail(-4, "cannot move the message into new/ for");
  // The entry first, then the header that counts it: an interrupted
  // delivery leaves the index as it was.
  if (!platform::pwrite_full(fd.get(), entry.raw.data(), entry.raw.size(), fmt::index_entry_offset(records)) ||
      ::fdatasync(fd.get()) != 0)
    return fail(-4, "cannot write");
  const Header before = h;
  be::put<H::Records>(h, records + 1);
  be::put<H::Messages>(h, be::get<H::Messages>(h) + 1);
  be::put<H::Unread>(h, be::get<H::Unread>(h) + 1);
  be::put<H::Fresh>(h, be::get<H::Fresh>(h) + 1);
  be::put<H::Bytes>(h, be::get<H::Bytes>(h) + size);
  be::put<H::NextUid>(h, uid + 1);
  be::put<H::LastArrival>(h, now);
  if (!platform::pwrite_full(fd.get(), h.data(), h.size(), 0) || ::fdatasync(fd.get()) != 0) {
    // Whatever part of the new header reached the file no longer counts the
    // entry whose message is about to be removed.
    platform::pwrite_full(fd.get(), before.data(), before.size(), 0);
    return fail(-4, "cannot write");
  }

  // The folder list's copy of the counters. The index is the truth; a copy
  // that could not be written is set right by the folder's next delivery.
  platform::FolderCounters counters;
  counters.messages = be::get<H::Messages>(h);
  counters.unread = be::get<H::Unread>(h);
  counters.fresh = be::get<H::Fresh>(h);
  counters.bytes = be::get<H::Bytes>(h);
  counters.last_arrival = now;
  if (platform::folder_counters_store(user_id, folder_id, counters) != 0)
    LOG_FileLine(kErrorLog, "MBX_MsgAppend: cannot update the counters of %s", dir.c_str());
  MFILE_Lock(fd.get(), MFILE_LOCK_RELEASE);
  if (stored) *stored = entry;
  return 0;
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
