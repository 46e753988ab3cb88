/*
 * Maps an owner string to a directory with owner_dir, then joins a fixed file name onto it, so
 * every read and write goes through that one mapping. The reads turn the number-file reader's
 * status into either the value or -1. The write checks the path and the size, makes the parent
 * directory, and only then writes the number.
 */
#include "maildata/doc_quota.h"

#include <string>

#include "platform/files.h"
#include "platform/quota.h"
#include "platform/root.h"
#include "platform/users.h"

namespace {

constexpr std::string_view kLimitName = "dc.limit";

// The directory the owner's files lie in, or "".
std::string owner_dir(std::string_view owner) {
  // An empty owner, or one that starts with '/', names no directory, so both path functions return
  // "".
  if (owner.empty() || owner.front() == '/') return {};
  if (owner == "@") return platform::resolve_path("/webmail/public");
  if (owner.front() == '@') {
    std::string dir;
    // A non-zero result from GetPublicPath gives "", the same answer as an unknown owner.
    return GetPublicPath(owner.substr(1), "/", dir, 0) == 0 ? dir : std::string();
  }
  // "*user" and "user" reach the same home once the star is dropped.
  if (owner.front() == '*') owner.remove_prefix(1);
  return user_home(owner);
}

std::string owner_file(std::string_view owner, std::string_view name) {
  const std::string dir = owner_dir(owner);
  return dir.empty() ? std::string() : dir + "/" + std::string(name);
}

int64_t read_or_minus_one(const std::string& path) {
  int64_t value = 0;
  // The value is returned only when the reader reports 0. Any other status becomes -1.
  return platform::read_number_file(path, value) == 0 ? value : -1;
}

}  // namespace

std::string DC_QuotaPath(std::string_view owner) { return owner_file(owner, platform::kDocumentUsageName); }

std::string DC_LimitPath(std::string_view owner) { return owner_file(owner, kLimitName); }

int64_t DC_ReadUsed(std::string_view owner) { return read_or_minus_one(DC_QuotaPath(owner)); }

int64_t DC_ReadLimit(std::string_view owner) { return read_or_minus_one(DC_LimitPath(owner)); }

platform::Status DC_WriteUsed(std::string_view owner, int64_t bytes) {
  const std::string path = DC_QuotaPath(owner);
  if (path.empty()) return platform::Status::Error(-2, "no document area for \"" + std::string(owner) + "\"");
  // A negative size is refused before anything on disk is touched.
  if (bytes < 0) return platform::Status::Error(-2, "a document size is 0 or more");
  // The parent of the quota file is made with mode 0700 first, so the first write into a fresh
  // home can succeed.
  if (platform::make_dirs(path.substr(0, path.rfind('/')), 0700) != 0)
    return platform::Status::Error(-4, "cannot make the directory of " + path);
  if (platform::write_number_file(path, bytes) != 0) return platform::Status::Error(-4, "cannot write " + path);
  return platform::Status::Ok();
}
