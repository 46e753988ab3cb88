// Reading the forward list for the settings page and saving a new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "forward/forward_list.h"
#include "platform/files.h"
#include "platform/log.h"

namespace forward {
namespace {

constexpr std::string_view kErrorLog = "/webmail/log/error.log";
constexpr std::size_t kMaxWindowLine = 254;
// A save starts over when another save moved the file away under it; more
// rounds than this means something keeps changing the files.
constexpr int kSaveAttempts = 50;
// Held while a save runs, beside the list files.
constexpr std::string_view kSaveLockName = "/.relayset.lock";

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string errno_text(int err) { return std::strerror(err); }

// Replaces the locked list file at `path` by one holding `text`, written
// beside it, synced and renamed into place: when that fails the old file is
// untouched, and errno tells why.
bool replace_content(int fd, const std::string& path, std::string_view text) {
  const platform::Status st = platform::replace_locked_file(fd, path, text);
  if (!st.ok()) errno = st.code();
  return st.ok();
}

}  // namespace

std::vector<std::string> list_entries_of(std::string_view text, std::size_t capacity) {
  std::vector<std::string> entries;
  std::size_t pos = 0;
  while (pos < text.size() && entries.size() < capacity) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Control lines are told by their own bytes; a NUL ends what is shown.
    if (is_control_line(line)) continue;
    line = line.substr(0, line.find('\0'));
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    entries.emplace_back(line.substr(0, kMaxAddress));
  }
  return entries;
}

std::string window_line_of(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!is_control_line(line)) break;
    if (line[1] != 'T') continue;
    line = line.substr(0, std::min(line.find('\0'), kMaxWindowLine));
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\t', 3) != std::string_view::npos) return std::string(line);
  }
  return {};
}

std::string build_list_text(std::string_view old_text, std::string_view window_line,
                            std::span<const std::string> addresses, std::string_view own_address,
                            bool keep_copy) {
  std::string out;
  // The head of control lines, each complete with its line end.
  std::size_t pos = 0;
  while (pos < old_text.size()) {
    const std::size_t nl = old_text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    const std::string_view line = old_text.substr(pos, nl - pos);
    if (!is_control_line(line)) break;
    if (line[1] != 'T' && line[1] != 't') out.append(old_text.substr(pos, nl + 1 - pos));
    pos = nl + 1;
  }
  if (!window_line.empty()) {
    out.append(window_line);
    out += '\n';
  }
  bool own_seen = false;
  for (const std::string& a : addresses) {
    if (a.empty()) continue;
    if (a == own_address) {
      own_seen = true;
      continue;
    }
    out.append(a);
    out += '\n';
  }
  if (keep_copy || own_seen) {
    out.append(own_address);
    out += '\n';
  }
  return out;
}

int save_list(std::string_view home, std::string_view own_address, const ForwardForm& form,
              std::span<const std::string> addresses) {
  const bool any = std::any_of(addresses.begin(), addresses.end(),
                               [](const std::string& a) { return !a.empty(); });
  const std::string on_path = std::string(home) + std::string(kForwardName);
  const std::string off_path = std::string(home) + std::string(kForwardOldName);

  // Saves of one account run one at a time from choosing the file to moving
  // it, so the choice of file cannot go stale between two renames of other
  // saves. The list file's own lock below still guards its readers.
  const std::string save_lock_path = std::string(home) + std::string(kSaveLockName);
  platform::UniqueFd save_lock(
      ::open(save_lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!save_lock.valid() || MFILE_Lock(save_lock.get(), MFILE_LOCK_EXCLUSIVE) != 0) {
    LOG_FileLine(kErrorLog, "relayset: cannot lock %s: %s", save_lock_path.c_str(),
                 errno_text(errno).c_str());
    return -1;
  }

  for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
    std::string chosen = existing_list_path(home);
    const bool creating = chosen.empty();
    if (creating) {
      if (!any) return 0;  // nothing to remove
      chosen = on_path;
    }
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (any ? O_CREAT : 0);
    platform::UniqueFd fd(::open(chosen.c_str(), flags, 0600));
    if (!fd.valid()) {
      if (errno == ENOENT) continue;  // moved away since it was chosen
      LOG_FileLine(kErrorLog, "relayset: cannot open %s: %s", chosen.c_str(),
                   errno_text(errno).c_str());
      return -1;
    }
    struct stat locked {};
    if (::fstat(fd.get(), &locked) != 0 || !S_ISREG(locked.st_mode)) {
      LOG_FileLine(kErrorLog, "relayset: %s is not a regular file", chosen.c_str());
      return -1;
    }
    // The lock comes first: a save waiting for it has not touched the file.
    if (MFILE_Lock(fd.get(), MFILE_LOCK_EXCLUSIVE) != 0) {
      LOG_FileLine(kErrorLog, "relayset: cannot lock %s: %s", chosen.c_str(),
                   errno_text(errno).c_str());
      return -1;
    }
    // Another save may have moved or replaced the file while this one
    // waited; then this descriptor no longer holds the list in force.
    struct stat named {};
    if (existing_list_path(home) != chosen || ::stat(chosen.c_str(), &named) != 0 ||
        !same_file(locked, named))
      continue;

    if (!any) {
      if (::unlink(chosen.c_str()) != 0 && errno != ENOENT) {
        LOG_FileLine(kErrorLog, "relayset: cannot remove %s: %s", chosen.c_str(),
                     errno_text(errno).c_str());
        return -1;
      }
      return 0;
    }

    std::string old_text;
    if (!platform::read_all(fd.get(), old_text)) {
      LOG_FileLine(kErrorLog, "relayset: cannot read %s: %s", chosen.c_str(),
                   errno_text(errno).c_str());
      return -1;
    }
    // A file this save made is removed again when the save fails, so a
    // failed save leaves no list where there was none.
    const bool made_here = creating && locked.st_size == 0;
    const std::string text =
        build_list_text(old_text, form.window_line, addresses, own_address, form.has_backup);
    if (!replace_content(fd.get(), chosen, text)) {
      LOG_FileLine(kErrorLog, "relayset: cannot write %s: %s", chosen.c_str(),
                   errno_text(errno).c_str());
      if (made_here) ::unlink(chosen.c_str());
      return -1;
    }

    // Move to the name of the flag while still holding the lock, so no other
    // save writes into a file that is about to change its name.
    int rc = 0;
    if (form.use_forward) {
      if (chosen == on_path) {
        // Both files: the list just saved is the one that stays.
        rc = ::unlink(off_path.c_str());
        if (rc != 0 && errno == ENOENT) rc = 0;
      } else {
        rc = ::rename(off_path.c_str(), on_path.c_str());
      }
    } else if (chosen == on_path) {
      rc = ::rename(on_path.c_str(), off_path.c_str());
    }
    if (rc != 0) {
      LOG_FileLine(kErrorLog, "relayset: cannot switch forwarding %s for %s: %s",
                   form.use_forward ? "on" : "off", chosen.c_str(), errno_text(errno).c_str());
      // The old settings stay: the old list goes back into its file.
      if (made_here) {
        ::unlink(chosen.c_str());
      } else if (platform::write_file_atomic(chosen, old_text, static_cast<int>(locked.st_mode & 07777)) != 0) {
        LOG_FileLine(kErrorLog, "relayset: cannot put back %s: %s", chosen.c_str(),
                     errno_text(errno).c_str());
      }
      return -1;
    }
    MFILE_Lock(fd.get(), MFILE_LOCK_RELEASE);
    return 0;
  }
  LOG_FileLine(kErrorLog, "relayset: the list in %.*s kept changing; not saved",
               static_cast<int>(home.size()), home.data());
  return -1;
}

}  // namespace forward
