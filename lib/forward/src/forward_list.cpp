// Reader of the forward list file.
#include "forward/forward_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/users.h"

namespace {

constexpr const char* kErrorLog = "/webmail/log/error.log";

// Spaces, tabs and carriage returns all count as blank, so a "\r" left before a line end is
// trimmed along with the spaces.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim_leading(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_trailing(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Copies at most `limit` bytes of `text` into the fixed field, terminated.
template <std::size_t N>
void copy_field(char (&field)[N], std::string_view text, std::size_t limit) {
  static_assert(N > 0);
  // The smallest of the text length, the caller's limit and N-1, so the terminator always fits:
  // with N=4, a limit of 10 and the text "abcdef", the field holds "abc" and then a NUL.
  const std::size_t n = std::min({text.size(), limit, N - 1});
  if (n > 0) std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

namespace forward {

std::string host_account_name(std::string_view account, std::string_view domain) {
  if (account.empty()) return {};
  std::string name;
  const std::size_t at = account.find('@');
  if (isMultiDomain() == 0) {
    name.assign(account.substr(0, at));
  } else if (at != std::string_view::npos) {
    name.assign(account);
  } else {
    name.assign(account);
    name += '@';
    name += domain;
  }
  if (name.empty() || name.size() > kMaxAccountName) return {};
  return name;
}

// Three bytes at least, '@' first and ':' third, so "@T:..." and "@t:..." both qualify, as does
// any other second byte.
bool is_control_line(std::string_view line) {
  return line.size() >= 3 && line[0] == '@' && line[2] == ':';
}

// The plain list name is tried first, then the same name with ".old". The first one that exists
// wins; the result is empty when neither exists or there is no home.
std::string existing_list_path(std::string_view home) {
  if (home.empty()) return {};
  std::string path(home);
  path += kForwardName;
  if (path_exists(path)) return path;
  path += ".old";
  if (path_exists(path)) return path;
  return {};
}

// Tries the same two names, in the same order, as existing_list_path. Both missing, or an empty
// home, gives true with an empty text and an empty path. Any other read failure stops the search
// and gives false, leaving `path` on the file that failed so the caller can log it.
bool read_list_in_force(std::string_view home, std::string& text, std::string& path) {
  text.clear();
  path.clear();
  if (home.empty()) return true;
  for (const std::string_view suffix : {std::string_view(), std::string_view(".old")}) {
    path.assign(home).append(kForwardName).append(suffix);
    const platform::Status read = platform::read_file(path, text, nullptr, true);
    if (read.ok()) return true;
    text.clear();
    if (read.code() != ENOENT) return false;
  }
  path.clear();
  return true;
}

void parse_forward_text(std::string_view text, std::vector<ForwardEntry>& entries) {
  // The count includes an unterminated last line even though the loop below skips it. Entries are
  // appended to what the vector already holds.
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  entries.reserve(entries.size() + lines);

  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;  // an unterminated last line is not parsed
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // A control line is recognised only when '@' is the very first byte. The test runs before the
    // NUL cut and before the leading trim.
    if (is_control_line(line)) continue;
    // The line is read as C text: a NUL byte ends it.
    line = line.substr(0, line.find('\0'));
    line = trim_leading(line);
    if (line.empty()) continue;

    std::string_view target = line;
    std::string_view comment;
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      target = line.substr(0, hash);
      comment = trim_leading(line.substr(hash + 1));
      comment = trim_trailing(comment.substr(0, kMaxComment));
    }
    // The cut to kMaxAddress comes before the trailing trim, so blanks that end up at the cut
    // point are dropped as well.
    target = trim_trailing(target.substr(0, kMaxAddress));
    if (target.empty()) continue;

    ForwardEntry& entry = entries.emplace_back();
    copy_field(entry.address, target, kMaxAddress);
    copy_field(entry.comment, comment, kMaxComment);
  }
}

}  // namespace forward

// FWD_ERROR when the account is absent or empty, or when the list cannot be read. FWD_NO_ACCOUNT
// when no host name can be formed, the user does not exist, or no home is known. Otherwise FWD_OK,
// with `length` equal to the text size; the text is empty when no list file exists.
int MDSAP_FwdRead(OptStr account, std::string_view domain, std::string& text, long& length) {
  text.clear();
  length = 0;
  if (!account || account->empty()) return FWD_ERROR;

  const std::string name = forward::host_account_name(*account, domain);
  if (name.empty() || user_exist(name) == 0) return FWD_NO_ACCOUNT;
  const std::string home = user_home(name);
  if (home.empty()) return FWD_NO_ACCOUNT;

  std::string path;
  if (!forward::read_list_in_force(home, text, path)) {
    LOG_FileLine(kErrorLog, "MDSAP_FwdRead()->open(%s) error", path.c_str());
    return FWD_ERROR;
  }
  length = static_cast<long>(text.size());
  return FWD_OK;  // an empty path: no list
}

int MDSAP_FwdGet(OptStr account, std::string_view domain, std::vector<ForwardEntry>& entries, int& count) {
  entries.clear();
  count = 0;
  if (!account || account->empty()) return FWD_ERROR;

  std::string text;
  long length = 0;
  const int status = MDSAP_FwdRead(account, domain, text, length);
  // FWD_NO_ACCOUNT is passed through unchanged; every other failure is logged and reported as
  // FWD_ERROR.
  if (status == FWD_NO_ACCOUNT) return status;
  if (status != FWD_OK) {
    const std::string name(*account);
    LOG_FileLine(kErrorLog, "MDSAP_FwdGet()->MDSAP_FwdRead(%s)=%d", name.c_str(), status);
    return FWD_ERROR;
  }
  if (length < 1) return FWD_OK;

  try {
    forward::parse_forward_text(text, entries);
  } catch (const std::bad_alloc&) {
    entries.clear();
    entries.shrink_to_fit();
    LOG_FileLine(kErrorLog, "MDSAP_FwdGet()->malloc() error(%s)", std::strerror(ENOMEM));
    return FWD_ERROR;
  }
  // When every line was skipped (control lines, comment-only lines, an unterminated tail), the
  // room reserved during parsing is given back.
  if (entries.empty()) entries.shrink_to_fit();
  count = static_cast<int>(entries.size());
  return FWD_OK;
}
