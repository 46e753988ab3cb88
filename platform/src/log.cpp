#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/root.h"

namespace platform {

std::string escape_log_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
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
  return out;
}

namespace {

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, args);
  return std::string(buf.data(), static_cast<size_t>(n));
}

int append_line(std::string_view log_path, std::string_view text) {
  // One trailing line end belongs to the format; the line gets its own.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  struct tm tm_now {};
  localtime_r(&now, &tm_now);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_now);
  std::string line = stamp;
  line += " [" + std::to_string(::getpid()) + "] ";
  line += escape_log_text(text);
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
  const std::string text = platform::vformat(format, args);
  va_end(args);
  return platform::append_line(log_path, text);
}

int LOG_FileStr(std::string_view log_path, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = platform::append_line(log_path, platform::vformat(format, args));
  va_end(args);
  return result;
}
