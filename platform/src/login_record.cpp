#include "platform/login_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/root.h"

namespace platform {
namespace {

using R = loginlog::Record;

// Rounds of waiting for the lock of a file that another writer replaced.
constexpr int kAppendAttempts = 50;

std::string log_path(std::string_view home) {
  std::string path(home);
  if (path.back() != '/') path += '/';
  path += loginlog::kFileName;
  return resolve_path(path);
}

}  // namespace

be::Bytes<R::kSize> login_record_encode(const LoginRecord& record) {
  be::Bytes<R::kSize> raw{};
  be::put<R::Type>(raw, static_cast<uint8_t>(record.type));
  be::put<R::Time>(raw, static_cast<uint32_t>(record.time));
  be::put<R::First>(raw, record.first);
  be::put<R::Second>(raw, record.second);
  return raw;
}

LoginRecord login_record_decode(const be::Bytes<R::kSize>& raw) {
  LoginRecord record;
  record.type = static_cast<int8_t>(be::get<R::Type>(raw));
  record.time = static_cast<int32_t>(be::get<R::Time>(raw));
  record.first = be::get<R::First>(raw);
  record.second = be::get<R::Second>(raw);
  return record;
}

std::vector<LoginRecord> login_records_parse(std::string_view data) {
  std::vector<LoginRecord> out;
  be::Bytes<R::kSize> raw{};
  for (size_t p = 0; p < loginlog::kRecords && be::load(data, p * R::kSize, raw); ++p)
    out.push_back(login_record_decode(raw));
  return out;
}

int login_record_read(std::string_view home, std::vector<LoginRecord>& out) {
  out.clear();
  if (home.empty()) return -1;
  UniqueFd fd;
  // A link or FIFO in place of the log counts as unreadable, never followed.
  if (const Status opened = open_file(log_path(home), O_RDONLY, fd); !opened.ok())
    return opened.code() == ENOENT ? 0 : -4;
  std::string data;
  if (MFILE_Lock(fd.get(), MFILE_LOCK_SHARED) != 0 || !read_up_to(fd.get(), data, loginlog::kFileSize))
    return -4;
  MFILE_Lock(fd.get(), MFILE_LOCK_RELEASE);
  out = login_records_parse(data);
  return 0;
}

int login_record_append(std::string_view home, const LoginRecord& record, bool failed) {
  if (home.empty() || record.type == 0) return -1;
  const std::string path = log_path(home);
  std::string data;
  long length = 0;
  // Locked from the read to the rename of the new content (a writer that
  // waited meanwhile moves on to the new file).
  const LockedFile file(MFILE_LockRW(path, data, length, 1));
  if (!file.valid()) return -4;
  if (data.size() > loginlog::kFileSize) data.resize(loginlog::kFileSize);
  // A cut record at the end is dropped like the missing ones: empty slots.
  data.resize(data.size() / R::kSize * R::kSize);
  data.resize(loginlog::kFileSize, '\0');
  // Records are moved as they are, bytes the layout does not name included.
  char* half = data.data() + (failed ? loginlog::kHalf : 0) * R::kSize;
  std::memmove(half, half + R::kSize, (loginlog::kHalf - 1) * R::kSize);
  const auto raw = login_record_encode(record);
  std::memcpy(half + (loginlog::kHalf - 1) * R::kSize, raw.data(), raw.size());
  // Written beside and renamed into place: a full disk leaves the old log.
  return replace_locked_file(file.fd(), path, data).ok() ? 0 : -4;
}

}  // namespace platform
