/*
 * Converts between epoch seconds and calendar fields with fixed zone offsets, looked up by name in
 * a table of 40 entries. TZ_Offset gives the offset in minutes, which is added to UTC to get local
 * time. TZ_OffsetSeconds turns an unknown zone into 0, that is UTC. TZ_Localize fills a struct tm
 * for a moment shifted by that offset, and TZ_MakeTime parses a date and time of day and converts
 * the local wall time back to epoch seconds. All date arithmetic uses the civil helpers, and
 * daylight saving is never applied.
 */
#include "calendar/tz.h"

#include <ctime>
#include <string_view>

#include "civil.h"

namespace {

struct Zone {
  std::string_view name;
  int minutes;
};

// Searched in this order.
constexpr Zone kZones[] = {
    {"NST", 720},  {"SST", 660},  {"AET", 600},  {"AQT", 600},  {"ACT", 570},   {"ANT", 570},    {"AWT", 540},
    {"JST", 540},  {"TWT", 480},  {"VST", 420},  {"BST", 360},  {"IST", 330},   {"PLT", 300},    {"NET", 240},
    {"MET", 210},  {"EAT", 180},  {"ART", 120},  {"EET", 120},  {"ECT", 60},    {"LST", 0},      {"GMT", 0},
    {"UTC", 0},    {"CAT", -60},  {"BET", -180}, {"AGT", -180}, {"CNT", -210},  {"PRT", -240},   {"ALT", -240},
    {"EST", -300}, {"IET", -300}, {"SKT", -360}, {"CST", -360}, {"MST", -420},  {"PNT", -420},   {"PST", -480},
    {"AST", -540}, {"HST", -600}, {"MIT", -660}, {"Tokyo", 540}, {"Taipei", 480},
};
static_assert(std::size(kZones) == 40);

bool digit(char c) { return c >= '0' && c <= '9'; }
int two_digits(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }
bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int TZ_Offset(std::string_view zone) {
  if (zone.empty()) return -1;
  for (const Zone& z : kZones)
    if (z.name.size() == zone.size() && z.name[0] == zone[0] && z.name == zone) return z.minutes;
  return -1;
}

int64_t TZ_OffsetSeconds(std::string_view zone) {
  const int minutes = TZ_Offset(zone);
  // An unknown zone gets offset 0, so times are treated as UTC.
  return minutes == -1 ? 0 : int64_t{minutes} * 60;
}

int TZ_Localize(struct tm& fields, std::optional<int64_t> moment, std::string_view zone) {
  using namespace calendar::civil;
  // Without a moment, the current time is used.
  const int64_t local = moment.value_or(static_cast<int64_t>(std::time(nullptr))) + TZ_OffsetSeconds(zone);
  const int64_t days = floor_div(local, kDay);
  // floor_div keeps secs in 0..86399 even for moments before 1970.
  const int64_t secs = local - days * kDay;
  const Date d = date_from_days(days);
  fields = tm{};
  fields.tm_sec = static_cast<int>(secs % 60);
  fields.tm_min = static_cast<int>(secs / 60 % 60);
  fields.tm_hour = static_cast<int>(secs / 3600);
  fields.tm_mday = d.day;
  fields.tm_mon = d.month - 1;
  fields.tm_year = static_cast<int>(d.year - 1900);
  // floor_mod keeps the weekday in 0..6 for negative days, and tm_wday counts from Sunday as 0.
  fields.tm_wday = static_cast<int>(floor_mod(days + 4, 7));  // 1970-01-01 was a Thursday
  fields.tm_yday = static_cast<int>(days - days_from_date(d.year, 1, 1));
  // Daylight saving is always reported off, and the function always returns 1.
  fields.tm_isdst = 0;
  return 1;
}

int64_t TZ_MakeTime(int year, int month, int day, std::string_view time_text, std::string_view zone,
                    int64_t extra) {
  using namespace calendar::civil;
  // days_in_month counts leap years, so February 29 passes only in a leap year.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return 0;
  const std::string_view t = time_text;
  // The accepted forms are "HH:MM" and "HH:MM:SS", each optionally followed by a blank and any
  // text. "09:30 am" gives 9:30:00, while "09:30x" returns 0.
  if (t.size() < 5 || !digit(t[0]) || !digit(t[1]) || t[2] != ':' || !digit(t[3]) || !digit(t[4])) return 0;
  int seconds = 0;
  if (t.size() > 5) {
    if (t[5] == ':') {
      if (t.size() < 8 || !digit(t[6]) || !digit(t[7])) return 0;
      if (t.size() > 8 && !blank(t[8])) return 0;
      seconds = two_digits(t, 6);
    } else if (!blank(t[5])) {
      return 0;
    }
  }
  const int hours = two_digits(t, 0);
  const int minutes = two_digits(t, 3);
  if (hours > 23 || minutes > 59 || seconds > 59) return 0;
  const int64_t wall = days_from_date(year, month, day) * kDay + hours * 3600 + minutes * 60 + seconds;
  // extra is added to the wall time and the zone offset is subtracted to reach UTC. For example,
  // 2000-03-01 00:00 in a zone of 540 minutes gives 11017·86400 − 32400.
  return wall + extra - TZ_OffsetSeconds(zone);
}
