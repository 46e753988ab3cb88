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
  UniqueFd fd(::open(log_path(home).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? 0 : -4;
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
  // The file is replaced whole under its lock; a writer that waited for the
  // lock of a file replaced meanwhile starts again on the new one.
  for (int attempt = 0; attempt < kAppendAttempts; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid() || MFILE_Lock(fd.get(), MFILE_LOCK_EXCLUSIVE) != 0) return -4;
    const LockedFile lock(fd.release());
    struct stat held {};
    struct stat now {};
    if (::fstat(lock.fd(), &held) != 0) return -4;
    if (::stat(path.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) continue;

    std::string data;
    if (!read_up_to(lock.fd(), data, loginlog::kFileSize)) return -4;
    // A cut record at the end is dropped like the missing ones: empty slots.
    data.resize(data.size() / R::kSize * R::kSize);
    data.resize(loginlog::kFileSize, '\0');
    // Records are moved as they are, bytes the layout does not name included.
    char* half = data.data() + (failed ? loginlog::kHalf : 0) * R::kSize;
    std::memmove(half, half + R::kSize, (loginlog::kHalf - 1) * R::kSize);
    const auto raw = login_record_encode(record);
    std::memcpy(half + (loginlog::kHalf - 1) * R::kSize, raw.data(), raw.size());
    return write_file_atomic(path, data, 0600) == 0 ? 0 : -4;
  }
  return -4;
}

}  // namespace platform
