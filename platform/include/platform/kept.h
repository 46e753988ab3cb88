// Files made from other files and kept under "/webmail/tmp/<store>", so
// that later requests skip the work of making them again: the compiled
// templates, the calendars' digests. Each is named by a hash of the path it
// was made from, which it also holds, and says in its own header which
// versions of its sources it was made from; a reader checks that before use.
//
// The store is under the data root's "tmp", which only the service's user
// may enter. A kept file is read only when it is a regular file of that
// user that nobody else may write. Writing one never fails a request: a
// file that could not be written is made again next time.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace platform {

// "/webmail/tmp/<store>/<16 hex digits of the hash of source>", resolved.
std::string kept_path(std::string_view store, std::string_view source);

// Reads the kept file at `path` whole into `out`: false when it is missing,
// not the service's own, writable by others, or not of min to max bytes.
bool read_kept(const std::string& path, std::string& out, size_t min, size_t max);
// The kept file at `path` opened for reading when read_kept would read it,
// its status in `own`; else no descriptor.
UniqueFd open_kept(const std::string& path, struct stat& own, size_t min, size_t max);

// Writes `content` whole beside the kept file at `path` (made by kept_path
// with `store`) and renames it into place, mode 0600, making the store's
// directory when missing. False when nothing was written.
bool write_kept(std::string_view store, const std::string& path, std::string_view content);

// The checksum of a kept file's two parts (its source path and its body).
std::uint64_t kept_checksum(std::string_view a, std::string_view b);

// A file's times change in steps of the kernel's clock tick, so a file
// changed twice within one step may keep its size and times. A file is
// settled when neither its modification nor its change time is within the
// last kSettleSeconds: a later change then gives it other times, so a kept
// file made from it is seen to be stale.
inline constexpr long kSettleSeconds = 2;
bool settled(const struct stat& st);

}  // namespace platform
