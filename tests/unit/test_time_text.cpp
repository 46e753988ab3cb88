#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>
#include <ctime>
#include <string>

#include "platform/time_text.h"

namespace {

std::string by_strftime(const std::string& pattern, const std::tm& t, size_t room) {
  std::string buf(room, '\0');
  const size_t n = std::strftime(buf.data(), room, pattern.c_str(), &t);
  return buf.substr(0, n);
}

}  // namespace

// The pages' own date patterns are written without strftime; every pattern,
// whether written here or handed on, gives what strftime gives, including
// the empty text when it does not fit.
TEST(FormatTm, WritesWhatStrftimeWrites) {
  const char* patterns[] = {
      "%Y/%m/%d",        "%Y/%m/%d %I:%M %p", "%Y-%m-%d %H:%M", "%Y/%m/%d %H:%M:%S", "%d.%m.%Y, %H:%M",
      "100%% at %H",     "%A %e %B",          "%Y %j",          "",                  "%",
      "plain text only", "%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y",
  };
  std::tm times[5] = {};
  // 2026-12-13 00:05:09 (midnight: 12 AM), 12:30 (noon: 12 PM), 23:59:60,
  // the year 999 (strftime's own width) and 10000.
  times[0].tm_year = 126, times[0].tm_mon = 11, times[0].tm_mday = 13, times[0].tm_min = 5, times[0].tm_sec = 9;
  times[1] = times[0], times[1].tm_hour = 12, times[1].tm_min = 30;
  times[2] = times[0], times[2].tm_hour = 23, times[2].tm_min = 59, times[2].tm_sec = 60;
  times[3] = times[0], times[3].tm_year = 999 - 1900, times[3].tm_mon = 0, times[3].tm_mday = 1;
  times[4] = times[0], times[4].tm_year = 10000 - 1900, times[4].tm_hour = 7;
  for (const size_t room : {64u, 11u, 10u}) {
    for (const char* p : patterns) {
      for (const std::tm& t : times) {
        std::string buf(room, 'x');
        const std::string_view got = platform::format_tm(std::span<char>(buf.data(), room), p, t);
        EXPECT_EQ(got, by_strftime(p, t, room)) << "pattern \"" << p << "\", room " << room << ", year "
                                                << t.tm_year + 1900 << ", hour " << t.tm_hour;
        EXPECT_EQ(buf[got.size()], '\0');
      }
    }
  }
}

// UTC fields are worked out without the C library's zone set-up; they are
// gmtime_r's for every moment, leap days, centuries and far years included.
TEST(UtcFields, AreWhatGmtimeGives) {
  std::vector<std::time_t> times = {0,           -1,          86399,        86400,         951782400,   951868799,
                                    4107542400,  4102444799,  -2208988800,  -62135596800,  253402300799,
                                    -62167219200, 1796083200, 67767976233532799};
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    times.push_back(static_cast<std::time_t>(static_cast<std::int64_t>(x % 40000000000000ull) - 20000000000000));
  }
  for (const std::time_t t : times) {
    std::tm want{};
    std::tm got{};
    ASSERT_NE(::gmtime_r(&t, &want), nullptr) << t;
    ASSERT_TRUE(platform::utc_fields(t, got)) << t;
    const auto fields = [](const std::tm& m) {
      return std::array<int, 9>{m.tm_year, m.tm_mon, m.tm_mday, m.tm_hour, m.tm_min,
                                m.tm_sec,  m.tm_wday, m.tm_yday, m.tm_isdst};
    };
    ASSERT_EQ(fields(got), fields(want)) << t;
    EXPECT_EQ(got.tm_gmtoff, want.tm_gmtoff) << t;
  }
  std::tm out{};
  const std::time_t far = std::numeric_limits<std::time_t>::max();
  EXPECT_EQ(platform::utc_fields(far, out), ::gmtime_r(&far, &out) != nullptr) << "beyond tm_year";
}
