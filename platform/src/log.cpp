#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/root.h"

namespace platform {
namespace {

void escape_into(std::string& out, std::string_view text, bool quotes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"':
        if (quotes) out += "\\\"";
        else out.push_back(ch);
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_into(out, text, false);
  return out;
}

std::string escape_log_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_into(out, text, true);
  return out;
}

namespace {

// One conversion formatted on its own with the C library: `spec` is the
// conversion's text ("%-8.*s"), `stars` the values of its "*" width and
// precision, in order.
template <typename T>
std::string format_one(const std::string& spec, const int* stars, int star_count, T value) {
  auto run = [&](char* buf, size_t size) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    switch (star_count) {
      case 0: return std::snprintf(buf, size, spec.c_str(), value);
      case 1: return std::snprintf(buf, size, spec.c_str(), stars[0], value);
      default: return std::snprintf(buf, size, spec.c_str(), stars[0], stars[1], value);
    }
#pragma GCC diagnostic pop
  };
  const int n = run(nullptr, 0);
  if (n <= 0) return {};
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  run(buf.data(), buf.size());
  return std::string(buf.data(), static_cast<size_t>(n));
}

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kIntMax, kSize, kPtrDiff, kLongDouble };

// The argument of one conversion, taken from `args` with the type its
// length and conversion letter name, formatted as `spec` says.
std::string format_arg(const std::string& spec, const int* stars, int star_count, Length length,
                       char conv, va_list& args) {
  switch (conv) {
    case 'd':
    case 'i':
      switch (length) {
        case Length::kLong: return format_one(spec, stars, star_count, va_arg(args, long));
        case Length::kLongLong: return format_one(spec, stars, star_count, va_arg(args, long long));
        case Length::kIntMax: return format_one(spec, stars, star_count, va_arg(args, intmax_t));
        case Length::kSize: return format_one(spec, stars, star_count, va_arg(args, ssize_t));
        case Length::kPtrDiff: return format_one(spec, stars, star_count, va_arg(args, ptrdiff_t));
        default: return format_one(spec, stars, star_count, va_arg(args, int));
      }
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      switch (length) {
        case Length::kLong: return format_one(spec, stars, star_count, va_arg(args, unsigned long));
        case Length::kLongLong:
          return format_one(spec, stars, star_count, va_arg(args, unsigned long long));
        case Length::kIntMax: return format_one(spec, stars, star_count, va_arg(args, uintmax_t));
        case Length::kSize: return format_one(spec, stars, star_count, va_arg(args, size_t));
        case Length::kPtrDiff: return format_one(spec, stars, star_count, va_arg(args, ptrdiff_t));
        default: return format_one(spec, stars, star_count, va_arg(args, unsigned int));
      }
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      if (length == Length::kLongDouble)
        return format_one(spec, stars, star_count, va_arg(args, long double));
      return format_one(spec, stars, star_count, va_arg(args, double));
    case 'c':
      if (length == Length::kLong) return format_one(spec, stars, star_count, va_arg(args, wint_t));
      return format_one(spec, stars, star_count, va_arg(args, int));
    case 's':
      if (length == Length::kLong)
        return format_one(spec, stars, star_count, va_arg(args, const wchar_t*));
      return format_one(spec, stars, star_count, va_arg(args, const char*));
    case 'p': return format_one(spec, stars, star_count, va_arg(args, void*));
    default: return {};
  }
}

// The text of a log line: the format's own text kept (its control bytes and
// backslashes escaped), every argument formatted as printf would and then
// escaped as a field (quotes too), so that no argument can close a quoted
// field of the format or start a line of its own. One trailing line feed of
// the format is the line's own end and is left out. "%n" writes nothing and
// is left out; a conversion the C library does not know ends the line's text.
std::string format_log_fields(const char* format, va_list& args) {
  std::string_view fmt(format != nullptr ? format : "");
  if (!fmt.empty() && fmt.back() == '\n') fmt.remove_suffix(1);
  std::string out;
  out.reserve(fmt.size() + 64);
  size_t i = 0;
  while (i < fmt.size()) {
    const size_t pct = fmt.find('%', i);
    escape_into(out, fmt.substr(i, pct == std::string_view::npos ? std::string_view::npos : pct - i), false);
    if (pct == std::string_view::npos) break;
    size_t j = pct + 1;
    if (j < fmt.size() && fmt[j] == '%') {
      out.push_back('%');
      i = j + 1;
      continue;
    }
    int stars[2] = {0, 0};
    int star_count = 0;
    while (j < fmt.size() && std::string_view("-+ #0'").find(fmt[j]) != std::string_view::npos) ++j;
    if (j < fmt.size() && fmt[j] == '*') {
      stars[star_count++] = va_arg(args, int);
      ++j;
    } else {
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') ++j;
    }
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      if (j < fmt.size() && fmt[j] == '*') {
        stars[star_count++] = va_arg(args, int);
        ++j;
      } else {
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') ++j;
      }
    }
    Length length = Length::kNone;
    if (j < fmt.size()) {
      switch (fmt[j]) {
        case 'h':
          ++j;
          length = Length::kShort;
          if (j < fmt.size() && fmt[j] == 'h') {
            ++j;
            length = Length::kChar;
          }
          break;
        case 'l':
          ++j;
          length = Length::kLong;
          if (j < fmt.size() && fmt[j] == 'l') {
            ++j;
            length = Length::kLongLong;
          }
          break;
        case 'q': ++j; length = Length::kLongLong; break;
        case 'j': ++j; length = Length::kIntMax; break;
        case 'z': ++j; length = Length::kSize; break;
        case 't': ++j; length = Length::kPtrDiff; break;
        case 'L': ++j; length = Length::kLongDouble; break;
        default: break;
      }
    }
    if (j >= fmt.size()) break;  // a cut-off conversion: nothing more is safe to read
    const char conv = fmt[j];
    if (conv == 'n') {
      (void)va_arg(args, void*);
      i = j + 1;
      continue;
    }
    if (std::string_view("diouxXeEfFgGaAcsp").find(conv) == std::string_view::npos) break;
    const std::string spec(fmt.substr(pct, j + 1 - pct));
    escape_into(out, format_arg(spec, stars, star_count, length, conv, args), true);
    i = j + 1;
  }
  return out;
}

std::string format_log_text(const char* format, va_list caller_args) {
  va_list args;
  va_copy(args, caller_args);
  std::string out = format_log_fields(format, args);
  va_end(args);
  return out;
}

// Appends one line "stamp [pid] text" (`text` already escaped).
int append_line(std::string_view log_path, std::string_view text) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  struct tm tm_now {};
  localtime_r(&now, &tm_now);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_now);
  std::string line = stamp;
  line += " [" + std::to_string(::getpid()) + "] ";
  line += text;
  line += '\n';
  const std::string path = resolve_path(log_path);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return -1;
  // One write per line: O_APPEND keeps lines of concurrent writers whole.
  for (;;) {
    const ssize_t n = ::write(fd.get(), line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(line.size()) ? 0 : -1;
  }
}

}  // namespace
}  // namespace platform

int LOG_FileLine(std::string_view log_path, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = platform::format_log_text(format, args);
  va_end(args);
  return platform::append_line(log_path, text);
}

int LOG_FileStr(std::string_view log_path, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = platform::format_log_text(format, args);
  va_end(args);
  return platform::append_line(log_path, text);
}
