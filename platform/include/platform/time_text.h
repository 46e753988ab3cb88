// Times as text for people: calendar fields in a time zone, written by a
// strftime pattern.
#pragma once

#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// A time zone to show times in: UTC, or a zone of the system's zone files
// ("Europe/Berlin"). For another zone than UTC the process's time zone (TZ)
// is that zone while the object lives and is put back when it goes: keep
// one at a time, for the span of a render.
class TimeZone {
 public:
  // An empty name, "UTC", "GMT", or a name that is not a plain zone name
  // (letters, digits, "_+-" and "/" between parts, no "..") gives UTC.
  explicit TimeZone(std::string_view name = {});
  ~TimeZone();
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

  bool utc() const { return utc_; }
  // The zone file the C library reads for `name` ("<TZDIR or
  // /usr/share/zoneinfo>/<name>"); empty for a name that gives UTC.
  static std::string file_of(std::string_view name);
  // The calendar fields of `time` in the zone. False when the time cannot
  // be converted.
  bool fields(std::time_t time, std::tm& out) const;

 private:
  bool utc_ = true;
  bool had_tz_ = false;
  std::string old_tz_;
};

// The calendar fields of `time` in UTC, as gmtime_r gives them, without the
// C library's time zone set-up (whose first use reads the host's zone
// file). False for a year outside the range of tm_year.
bool utc_fields(std::time_t time, std::tm& out);

// Writes `t` by the strftime `pattern` into `buffer` (terminated) and
// returns the text; empty when it does not fit. The conversions of the
// pages' dates (%Y between 1000 and 9999, %m %d %H %I %M %S %p %%) are
// written here directly, as strftime writes them in the C locale the
// programs run in; a pattern with any other conversion goes to strftime.
std::string_view format_tm(std::span<char> buffer, std::string_view pattern, const std::tm& t);

// A zone name that is safe to hand to the C library as a file name below its
// zone directory.
bool valid_zone_name(std::string_view name);

}  // namespace platform

// Writes `time` by the strftime `pattern` into `buffer` (terminated) and
// returns the text; in `zone`, UTC when none is given. Empty when the time
// cannot be converted or the text does not fit.
std::string_view MTM_ToStr2(std::span<char> buffer, std::string_view pattern, std::time_t time,
                            const platform::TimeZone* zone = nullptr);
