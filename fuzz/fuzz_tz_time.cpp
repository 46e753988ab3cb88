// The time text of TZ_MakeTime, with dates and zones around it: a moment is
// made only for a valid date and clock, and it is the moment that the zone's
// clock shows them.
//
// Input: a zone byte, two year bytes, a month byte, a day byte, then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "calendar/tz.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool digit(char c) { return c >= '0' && c <= '9'; }
int two(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// The clock of the text, read on its own: hours, minutes and seconds, or
// false.
bool clock_of(std::string_view t, int& h, int& m, int& s) {
  if (t.size() < 5 || !digit(t[0]) || !digit(t[1]) || t[2] != ':' || !digit(t[3]) || !digit(t[4])) return false;
  h = two(t, 0);
  m = two(t, 3);
  s = 0;
  if (t.size() > 5) {
    if (t[5] == ':') {
      if (t.size() < 8 || !digit(t[6]) || !digit(t[7]) || (t.size() > 8 && t[8] != ' ' && t[8] != '\t'))
        return false;
      s = two(t, 6);
    } else if (t[5] != ' ' && t[5] != '\t') {
      return false;
    }
  }
  return h < 24 && m < 60 && s < 60;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static constexpr std::string_view kZones[] = {"JST", "CNT", "HST", "UTC", "", "Taipei", "jst", "NST"};
  const std::string_view zone = kZones[data[0] % std::size(kZones)];
  const int year = ((data[1] << 8) | data[2]) % 10050 - 20;
  const int month = data[3] % 15 - 1;
  const int day = data[4] % 34 - 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 5, size - 5);

  const int64_t made = TZ_MakeTime(year, month, day, text, zone, 0);
  int h = 0;
  int m = 0;
  int s = 0;
  const bool clock = clock_of(text, h, m, s);
  const bool date = year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
  if (!clock || !date) {
    check(made == 0);
    return 0;
  }
  if (made == 0) {
    // A valid clock on a day the month lacks, or the epoch itself.
    struct tm epoch {};
    TZ_Localize(epoch, 0, zone);
    check(day > 28 || (epoch.tm_year + 1900 == year && epoch.tm_mon + 1 == month && epoch.tm_mday == day));
    return 0;
  }
  struct tm f {};
  check(TZ_Localize(f, made, zone) == 1);
  check(f.tm_year + 1900 == year && f.tm_mon + 1 == month && f.tm_mday == day);
  check(f.tm_hour == h && f.tm_min == m && f.tm_sec == s);
  check(TZ_MakeTime(year, month, day, text, zone, 77) == made + 77);
  return 0;
}
