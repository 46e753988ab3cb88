// Append-only logs under /webmail/log.
//
// Each call appends exactly one line "YYYY-MM-DD HH:MM:SS [pid] text" in one
// write(2) on an O_APPEND descriptor, so concurrent writers never interleave.
//
// The escaping is done here, once, for every caller: each argument of the
// format (each conversion: %s, %.*s, %d, ...) is formatted as printf would
// and then written with its double quotes, backslashes and control bytes
// escaped (\", \\, \n, \r, \t, \xHH), so no input can close a quoted
// field of the format or forge a second line. The format's own text keeps
// its quotes (its control bytes and backslashes are escaped too); one
// trailing line feed of the format is the line's own end.
#pragma once

#include <string>
#include <string_view>

// Both append one line; LOG_FileStr exists for callers whose format ends
// with its own line end (which is dropped, as for LOG_FileLine).
int LOG_FileLine(std::string_view log_path, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int LOG_FileStr(std::string_view log_path, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

namespace platform {
// The escaping of a format's own text: control bytes and backslash escaped,
// printable and UTF-8 bytes kept.
std::string escape_log_text(std::string_view text);
// The escaping of an argument (a field): escape_log_text, and double quotes
// as \".
std::string escape_log_field(std::string_view text);
}  // namespace platform
