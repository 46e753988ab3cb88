/*
 * Keeps a user's quota and document usage as small decimal files in the user's home, read under a
 * shared lock and written whole and atomically. quota_usage combines the quota, the mail size from
 * listed_mail_kb and the document byte count into the kilobytes left. quota_check returns only
 * that remainder. An empty path stands for a user without a home: readers treat it as a missing
 * file and writers as an error.
 */
#include "platform/quota.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/folder.h"
#include "platform/mstr.h"
#include "platform/root.h"
#include "platform/users.h"

namespace platform {
namespace {

// A number file is read no further than 60 bytes.
constexpr size_t kNumberFileLimit = 60;

// Empty when user_home finds no home.
std::string home_file(std::string_view user_id, std::string_view name) {
  const std::string home = user_home(user_id);
  return home.empty() ? std::string() : home + "/" + std::string(name);
}

}  // namespace

int read_number_file(std::string_view path, int64_t& value) {
  value = 0;
  // value stays 0 and the result is success.
  if (path.empty()) return 0;  // no such file
  // A regular file only: a link is not followed and a pipe of that name is
  // not waited on.
  UniqueFd fd;
  // A missing file or a missing directory reads as 0 with success; any other open error gives -1.
  if (const Status opened = open_file(path, O_RDONLY, fd); !opened.ok())
    return opened.code() == ENOENT || opened.code() == ENOTDIR ? 0 : -1;
  // The shared lock ends with the descriptor.
  std::string text;
  if (MFILE_Lock(fd.get(), MFILE_LOCK_SHARED) != 0 || !read_up_to(fd.get(), text, kNumberFileLimit)) return -1;
  // write_number_file ends the number with a newline.
  value = MSTR_ToLong(std::string_view(text));
  return 0;
}

int write_number_file(std::string_view path, int64_t value) {
  if (path.empty()) return -1;
  // Written newline-terminated, with mode 0600.
  return write_file_atomic(path, std::to_string(value) + "\n", 0600);
}

int quota_set(std::string_view user_id, int64_t kb) {
  // Refuses negative quotas, quotas above kMaxQuotaKb and unknown users before anything is
  // written.
  if (kb < 0 || kb > kMaxQuotaKb || !user_exist(user_id)) return -1;
  return write_number_file(home_file(user_id, kQuotaName), kb);
}

int64_t mail_size_kb(std::string_view user_id) { return listed_mail_kb(mail_home(user_id)); }

int64_t document_size(std::string_view user_id) {
  int64_t bytes = 0;
  // Any read error becomes -1; a missing file gives 0.
  if (read_number_file(home_file(user_id, kDocumentUsageName), bytes) != 0) return -1;
  return bytes;
}

}  // namespace platform

int get_quota(std::string_view user_id) {
  if (!user_exist(user_id)) return 0;
  int64_t kb = 0;
  (void)platform::read_number_file(platform::home_file(user_id, platform::kQuotaName), kb);  // unreadable: none
  // A missing, unreadable or out-of-range value is clamped into 0..kMaxQuotaKb, so a missing file
  // gives 0.
  return static_cast<int>(std::clamp<int64_t>(kb, 0, platform::kMaxQuotaKb));
}

namespace platform {

QuotaUsage quota_usage(std::string_view user_id) {
  QuotaUsage u;
  u.total_kb = get_quota(user_id);
  u.mail_kb = mail_size_kb(user_id);
  u.documents = document_size(user_id);
  // With a quota of 0, left_kb keeps its default.
  if (u.total_kb != 0) {
    // Documents are counted in whole kilobytes; an unreadable record counts none.
    const int64_t bytes = std::max<int64_t>(0, u.documents);
    // Document bytes are rounded up to kilobytes. Example: a total of 1000, mail of 300 and 2049
    // document bytes (3 KB) leave 697. An overdrawn result is clamped to 0.
    u.left_kb = std::max<int64_t>(0, u.total_kb - u.mail_kb - (bytes / 1024 + (bytes % 1024 != 0)));
  }
  return u;
}

std::vector<std::string> quota_usage_files(std::string_view user_id) {
  // The files whose contents determine quota_usage: the quota, the document usage and the folder
  // list.
  return {home_file(user_id, kQuotaName), home_file(user_id, kDocumentUsageName), folder_list_path(user_id)};
}

}  // namespace platform

// left_kb never exceeds total_kb, which is an int, so the cast keeps the value.
int quota_check(std::string_view user_id) { return static_cast<int>(platform::quota_usage(user_id).left_kb); }
