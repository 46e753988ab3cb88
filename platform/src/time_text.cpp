/*
 * Turns a time_t into broken-down fields, either in UTC computed in-process or in a named zone
 * through TZ and localtime_r, and then into text. TimeZone switches the process-wide TZ variable
 * for its lifetime and restores it on destruction, so the zone applies only while the object
 * lives. format_tm writes a small set of conversions by hand and hands any other pattern to
 * strftime. MTM_ToStr2 chains the two steps.
 */
#include "platform/time_text.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace platform {

// Accepts 1 to 64 characters of letters, digits, "_", "+", "-" and "/". It rejects a leading or
// trailing "/", any ".." or "//", and a leading "-" or "+". "Europe/Paris" passes; "../x" and
// "/etc" do not.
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

namespace {
// Invalid names fall back to UTC as well, so such text never reaches TZ or a file path.
bool gives_utc(std::string_view name) {
  return name.empty() || name == "UTC" || name == "GMT" || name == "Etc/UTC" || !valid_zone_name(name);
}
}  // namespace

// An empty result means UTC. Otherwise the name is appended to TZDIR, or to /usr/share/zoneinfo
// when TZDIR is unset or empty.
std::string TimeZone::file_of(std::string_view name) {
  if (gives_utc(name)) return {};
  const char* dir = std::getenv("TZDIR");
  std::string file = dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
  file += '/';
  file += name;
  return file;
}

// The previous TZ is saved here so the destructor can put it back. A UTC name leaves the
// environment untouched.
TimeZone::TimeZone(std::string_view name) {
  if (gives_utc(name)) return;
  utc_ = false;
  if (const char* tz = std::getenv("TZ")) {
    had_tz_ = true;
    old_tz_ = tz;
  }
  ::setenv("TZ", std::string(name).c_str(), 1);
  ::tzset();
}

// Restores TZ as it was at construction, or removes it if it was unset. tzset is called again so
// later local-time calls see the change.
TimeZone::~TimeZone() {
  if (utc_) return;
  if (had_tz_) ::setenv("TZ", old_tz_.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// UTC is computed without the environment. Any other zone relies on the TZ set by the constructor.
bool TimeZone::fields(std::time_t time, std::tm& out) const {
  return utc_ ? utc_fields(time, out) : ::localtime_r(&time, &out) != nullptr;
}

bool utc_fields(std::time_t time, std::tm& out) {
  // Days and seconds of the day, then the date of the day (the proleptic
  // Gregorian calendar in eras of 400 years, counted from 1 March 0000).
  const int64_t t = time;
  int64_t days = t / 86400;
  int64_t secs = t % 86400;
  // Floors the division for times before 1970. For t = -1, days is -1 and secs is 86399.
  if (secs < 0) secs += 86400, --days;
  // Trace for t = 0: z = 719468 and era = 4, giving doe = 135080, yoe = 369, doy = 306, mp = 10,
  // mday = 1 and mon = 0. The year is therefore 369 + 1600 + 1 = 1970, so the date is 1 January.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                  // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365], from 1 March
  const int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11], March first
  const int64_t mday = doy - (153 * mp + 2) / 5 + 1;
  const int64_t mon = mp < 10 ? mp + 2 : mp - 10;  // January 0
  const int64_t year = yoe + era * 400 + (mon < 2 ? 1 : 0);
  // tm_year is an int. A year whose offset from 1900 does not fit makes the call fail rather than
  // wrap.
  if (year - 1900 < INT32_MIN || year - 1900 > INT32_MAX) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  out = std::tm{};
  out.tm_sec = static_cast<int>(secs % 60);
  out.tm_min = static_cast<int>(secs / 60 % 60);
  out.tm_hour = static_cast<int>(secs / 3600);
  out.tm_mday = static_cast<int>(mday);
  out.tm_mon = static_cast<int>(mon);
  out.tm_year = static_cast<int>(year - 1900);
  out.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1 January 1970 was a Thursday
  // Counts from 1 January, adding the leap day from March on. For 1 March of a leap year: 59 + 1 -
  // 1 + 1 = 60.
  out.tm_yday = kBefore[mon] + static_cast<int>(mday) - 1 + (leap && mon >= 2 ? 1 : 0);
  out.tm_isdst = 0;
  out.tm_gmtoff = 0;
  out.tm_zone = "GMT";
  return true;
}

}  // namespace platform

namespace platform {

namespace {

// The pattern written with the plain conversions alone; false when it has
// another one, a field out of their ranges, or does not fit.
bool format_plain(std::span<char> buffer, std::string_view pattern, const std::tm& t, size_t& length) {
  // One byte is kept for the NUL that format_tm writes at index n.
  const size_t room = buffer.size() - 1;  // the terminating NUL
  size_t n = 0;
  auto put = [&](std::string_view text) {
    // n never exceeds room, so room - n cannot wrap.
    if (text.size() > room - n) return false;
    for (const char c : text) buffer[n++] = c;
    return true;
  };
  auto two = [&](int v) {
    // Only values 0 to 99 are written, as exactly two digits.
    if (v < 0 || v > 99) return false;
    const char d[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    return put(std::string_view(d, 2));
  };
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\0') return false;  // strftime stops here
    if (c != '%') {
      if (!put(std::string_view(&c, 1))) return false;
      continue;
    }
    // A lone "%" at the end of the pattern is left to strftime.
    if (++i == pattern.size()) return false;
    bool ok = false;
    switch (pattern[i]) {
      case 'Y': {
        const long year = static_cast<long>(t.tm_year) + 1900;
        // Only four-digit years are written here; other years go to strftime.
        if (year < 1000 || year > 9999) return false;
        ok = two(static_cast<int>(year / 100)) && two(static_cast<int>(year % 100));
        break;
      }
      case 'm': ok = t.tm_mon >= 0 && t.tm_mon <= 11 && two(t.tm_mon + 1); break;
      case 'd': ok = t.tm_mday >= 1 && t.tm_mday <= 31 && two(t.tm_mday); break;
      case 'H': ok = t.tm_hour >= 0 && t.tm_hour <= 23 && two(t.tm_hour); break;
      // The 12-hour clock: hour 0 becomes 12 and hour 13 becomes 1.
      case 'I': ok = t.tm_hour >= 0 && t.tm_hour <= 23 && two(t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12); break;
      case 'M': ok = t.tm_min >= 0 && t.tm_min <= 59 && two(t.tm_min); break;
      // 60 is allowed for a leap second.
      case 'S': ok = t.tm_sec >= 0 && t.tm_sec <= 60 && two(t.tm_sec); break;
      case 'p': ok = t.tm_hour >= 0 && t.tm_hour <= 23 && put(t.tm_hour < 12 ? "AM" : "PM"); break;
      case '%': ok = put("%"); break;
      // Any other conversion makes the whole pattern fall back to strftime.
      default: return false;
    }
    if (!ok) return false;
  }
  length = n;
  return true;
}

}  // namespace

// If the plain path fails, strftime writes instead. It returns 0 when the text does not fit, which
// leaves an empty result.
std::string_view format_tm(std::span<char> buffer, std::string_view pattern, const std::tm& t) {
  if (buffer.empty()) return {};
  size_t n = 0;
  if (!format_plain(buffer, pattern, t, n)) {
    const std::string format(pattern);
    n = std::strftime(buffer.data(), buffer.size(), format.c_str(), &t);
  }
  // n is always below buffer.size(), so this write stays inside the buffer.
  buffer[n] = '\0';
  return std::string_view(buffer.data(), n);
}

}  // namespace platform

std::string_view MTM_ToStr2(std::span<char> buffer, std::string_view pattern, std::time_t time,
                            const platform::TimeZone* zone) {
  if (buffer.empty()) return {};
  // Any failure below returns an empty view over an already empty string.
  buffer[0] = '\0';
  std::tm tm{};
  const platform::TimeZone utc;
  if (!(zone ? zone : &utc)->fields(time, tm)) return {};
  return platform::format_tm(buffer, pattern, tm);
}
