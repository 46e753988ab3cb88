#include "platform/time_text.h"

#include <cstdlib>

namespace platform {

bool valid_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/') return false;
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '+' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return name.front() != '-' && name.front() != '+';
}

TimeZone::TimeZone(std::string_view name) {
  if (name.empty() || name == "UTC" || name == "GMT" || name == "Etc/UTC" || !valid_zone_name(name)) return;
  utc_ = false;
  if (const char* tz = std::getenv("TZ")) {
    had_tz_ = true;
    old_tz_ = tz;
  }
  ::setenv("TZ", std::string(name).c_str(), 1);
  ::tzset();
}

TimeZone::~TimeZone() {
  if (utc_) return;
  if (had_tz_) ::setenv("TZ", old_tz_.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

bool TimeZone::fields(std::time_t time, std::tm& out) const {
  return (utc_ ? ::gmtime_r(&time, &out) : ::localtime_r(&time, &out)) != nullptr;
}

}  // namespace platform

std::string_view MTM_ToStr2(std::span<char> buffer, std::string_view pattern, std::time_t time,
                            const platform::TimeZone* zone) {
  if (buffer.empty()) return {};
  buffer[0] = '\0';
  std::tm tm{};
  const platform::TimeZone utc;
  if (!(zone ? zone : &utc)->fields(time, tm)) return {};
  const std::string format(pattern);
  const size_t n = std::strftime(buffer.data(), buffer.size(), format.c_str(), &tm);
  return std::string_view(buffer.data(), n);
}
