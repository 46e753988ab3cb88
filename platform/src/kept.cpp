#include "platform/kept.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/files.h"
#include "platform/root.h"
#include "platform/text_hash.h"

namespace platform {
namespace {

// The user the process runs as, who alone may have written a kept file.
uid_t service_uid() {
  static const uid_t uid = ::geteuid();
  return uid;
}

std::string store_dir(std::string_view store) {
  std::string dir = "/webmail/tmp/";
  dir += store;
  return resolve_path(dir);
}

}  // namespace

std::string kept_path(std::string_view store, std::string_view source) {
  static constexpr char kHex[] = "0123456789abcdef";
  char name[17];
  name[0] = '/';
  std::uint64_t h = text_hash(source);
  for (int i = 16; i > 0; --i, h >>= 4) name[i] = kHex[h & 15];
  std::string file = store_dir(store);
  file.append(name, sizeof name);
  return file;
}

// A regular file of the service's user that nobody else may write, of min
// to max bytes.
UniqueFd open_kept(const std::string& path, struct stat& own, size_t min, size_t max) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fd;
  if (::fstat(fd.get(), &own) != 0 || !S_ISREG(own.st_mode) || own.st_uid != service_uid() ||
      (own.st_mode & (S_IWGRP | S_IWOTH)) != 0 || own.st_size < static_cast<off_t>(min) ||
      own.st_size > static_cast<off_t>(max))
    return UniqueFd();
  return fd;
}

bool read_kept(const std::string& path, std::string& out, size_t min, size_t max) {
  struct stat own {};
  const UniqueFd fd = open_kept(path, own, min, max);
  if (!fd.valid()) return false;
  return read_up_to(fd.get(), out, max + 1, &own) && out.size() >= min && out.size() <= max;
}

bool write_kept(std::string_view store, const std::string& path, std::string_view content) {
  const std::string dir = store_dir(store);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return write_file_atomic(path, content, 0600) == 0;
}

std::uint64_t kept_checksum(std::string_view a, std::string_view b) {
  // Four words a step in four lanes, which the processor works on side by
  // side; then the lanes, the rest and the length are mixed in.
  constexpr std::uint64_t kPrime = 0x100000001B3ull;
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (const std::string_view s : {a, b}) {
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t lane[4] = {h, h ^ 0x9E3779B97F4A7C15ull, h ^ 0xC2B2AE3D27D4EB4Full, h ^ 0x165667B19E3779F9ull};
    for (; n >= 32; p += 32, n -= 32) {
      for (int i = 0; i < 4; ++i) {
        std::uint64_t w;
        std::memcpy(&w, p + 8 * i, 8);
        lane[i] = (lane[i] ^ w) * kPrime;
        lane[i] ^= lane[i] >> 32;
      }
    }
    for (const std::uint64_t l : lane) h = (h ^ l) * 0xFF51AFD7ED558CCDull, h ^= h >> 29;
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * kPrime;
      h ^= h >> 32;
    }
    for (; n > 0; ++p, --n) h = (h ^ static_cast<unsigned char>(*p)) * kPrime;
    h = (h ^ s.size()) * 0xFF51AFD7ED558CCDull;
  }
  return h;
}

bool settled(const struct stat& st) {
  const time_t now = ::time(nullptr);
  return st.st_mtim.tv_sec <= now - kSettleSeconds && st.st_ctim.tv_sec <= now - kSettleSeconds;
}

}  // namespace platform
