// Append-only logs under /webmail/log.
//
// Each call appends exactly one line "YYYY-MM-DD HH:MM:SS [pid] text" in one
// write(2) on an O_APPEND descriptor, so concurrent writers never interleave.
// Control bytes of the formatted text (a line feed included) are written as
// \n, \r, \t or \xHH, so no input can forge a second line; one trailing line
// feed of the format is the line's own end.
#pragma once

#include <string>
#include <string_view>

// Both append one line; LOG_FileStr exists for callers that log a
// preformatted text with its own line end.
int LOG_FileLine(std::string_view log_path, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int LOG_FileStr(std::string_view log_path, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

namespace platform {
// The escaping used by the logs: control bytes and backslash escaped,
// printable and UTF-8 bytes kept.
std::string escape_log_text(std::string_view text);
}  // namespace platform
