// The calendar store and its time zones: zone table and conversions, repeat
// rules, range queries over year files (the clock given by the test), and
// the writer of the operator's tool.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "calendar/calendar.h"
#include "calendar/calendar_write.h"
#include "calendar/digest.h"
#include "calendar/tz.h"
#include "cgi_runner.h"
#include "platform/kept.h"
#include "scoped_root.h"

namespace {

namespace be = platform::be;
using calendar::Event;

// Seconds in one UTC day, used to step through dates in the expectations.
constexpr int64_t kDay = 86400;

// The moment of a UTC date and time, by the C library.
int64_t utc(int y, int mo, int d, int h = 0, int mi = 0) {
  // Zero-initialised so the seconds and other fields do not affect the result.
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  // timegm reads the fields as UTC whatever the host's TZ, and normalises out-of-range fields.
  return static_cast<int64_t>(::timegm(&t));
}

// ---------------------------------------------------------------- zones

TEST(TimeZone, OffsetsComeFromTheTableByExactName) {
  // Offsets are in minutes east of UTC, -1 for a name not in the table; names match exactly, so
  // case and a trailing blank both count.
  const struct {
    const char* zone;
    int minutes;
  } cases[] = {{"Taipei", 480}, {"taipei", -1}, {"JST", 540}, {"Tokyo", 540}, {"NST", 720}, {"CNT", -210},
               {"MIT", -660},   {"UTC", 0},     {"", -1},     {"JST ", -1},   {"Mars", -1}};
  for (const auto& c : cases) EXPECT_EQ(TZ_Offset(c.zone), c.minutes) << c.zone;
  // Unlike TZ_Offset, the seconds form has no "unknown" value and gives 0.
  EXPECT_EQ(TZ_OffsetSeconds("Mars"), 0) << "an unknown zone counts as UTC";
  // Negative offsets keep their sign: -210 minutes is -12600 seconds.
  EXPECT_EQ(TZ_OffsetSeconds("CNT"), -210 * 60);
}

TEST(TimeZone, MakeTimeTakesOnlyAClockText) {
  // All cases share one date, so each expected value is that UTC midnight plus the clock's
  // seconds.
  const int64_t midnight = utc(2027, 3, 14);
  // Only two-digit "HH:MM" or "HH:MM:SS" is accepted, ended by the text's end, a blank or a tab;
  // "13:05 PM" counts as 13:05 = 47100 seconds, and one-digit parts, three-digit seconds, other
  // separators and out-of-range values all give 0.
  const struct {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"00:00", midnight},          {"00:00:00", midnight},       {"00:00 ", midnight},
      {"13:05 PM", midnight + 47100}, {"13:05:09", midnight + 47109}, {"13:05:09\tx", midnight + 47109},
      {"23:59:59", midnight + kDay - 1},
      {"0:00", 0}, {"00:0", 0}, {"00:00x", 0}, {"00:00:0", 0}, {"00:00:001", 0}, {"00-00", 0},
      {"24:00", 0}, {"12:60", 0}, {"12:00:60", 0}, {"", 0}, {"ab:cd", 0},
  };
  // Zone UTC and no extra seconds, so only the clock text varies.
  for (const auto& c : cases) EXPECT_EQ(TZ_MakeTime(2027, 3, 14, c.text, "UTC", 0), c.expected) << c.text;
  // Dates that do not exist.
  EXPECT_EQ(TZ_MakeTime(0, 3, 14, "00:00", "UTC", 0), 0);
  // Month 0 and month 13 do not exist and give 0 rather than being rolled over.
  EXPECT_EQ(TZ_MakeTime(2027, 0, 14, "00:00", "UTC", 0), 0);
  EXPECT_EQ(TZ_MakeTime(2027, 13, 1, "00:00", "UTC", 0), 0);
  // 2027 is not a leap year, so 29 February gives 0; 2028 is and gives its moment.
  EXPECT_EQ(TZ_MakeTime(2027, 2, 29, "00:00", "UTC", 0), 0);
  EXPECT_EQ(TZ_MakeTime(2028, 2, 29, "00:00", "UTC", 0), utc(2028, 2, 29));
  // The zone's clock, and the extra seconds.
  EXPECT_EQ(TZ_MakeTime(2027, 3, 14, "00:00", "JST", 0), midnight - 9 * 3600);
  // At -210 minutes, local midnight is 3.5 hours later in UTC, and the 60 extra seconds are added
  // on top.
  EXPECT_EQ(TZ_MakeTime(2027, 3, 14, "00:00", "CNT", 60), midnight + 210 * 60 + 60);
  // An unknown zone counts as UTC, as TZ_OffsetSeconds above shows.
  EXPECT_EQ(TZ_MakeTime(2027, 3, 14, "00:00", "Mars", 0), midnight);
}

TEST(TimeZone, LocalizeInGmtIsGmtime) {
  // Moments include -1 and one before 1970, the last second of a leap day, 1 March 2100 after a
  // non-leap February, and 2147483647.
  for (const int64_t m : {int64_t{0}, int64_t{-1}, utc(2028, 2, 29, 23, 59) + 59, utc(2100, 3, 1), int64_t{2147483647},
                          utc(1969, 12, 31, 12), int64_t{951782400}}) {
    struct tm mine {};
    struct tm libc {};
    // Returns 1 when the conversion worked.
    ASSERT_EQ(TZ_Localize(mine, m, "GMT"), 1);
    const auto t = static_cast<time_t>(m);
    ::gmtime_r(&t, &libc);
    // Compares every field including weekday and day of year, which gmtime_r fills too.
    EXPECT_EQ(std::vector<int>({mine.tm_year, mine.tm_mon, mine.tm_mday, mine.tm_hour, mine.tm_min, mine.tm_sec,
                                mine.tm_wday, mine.tm_yday}),
              std::vector<int>({libc.tm_year, libc.tm_mon, libc.tm_mday, libc.tm_hour, libc.tm_min, libc.tm_sec,
                                libc.tm_wday, libc.tm_yday}))
        << m;
  }
}

TEST(TimeZone, ConversionsAreInversesAndIgnoreTheHostsZone) {
  // The host's TZ is saved and restored at the end so later tests see the zone they started with.
  const char* saved = std::getenv("TZ");
  const std::string old = saved ? saved : "";
  for (const char* host : {"UTC", "America/New_York", "Asia/Kolkata"}) {
    ::setenv("TZ", host, 1);
    ::tzset();
    // An unknown zone is included; it must behave as UTC in both directions.
    for (const char* zone : {"JST", "CNT", "HST", "UTC", "Mars"}) {
      for (const int64_t m : {utc(2026, 12, 31, 23, 30), utc(2027, 7, 1, 4, 15), utc(2028, 2, 29, 12)}) {
        struct tm f {};
        // Converts into the zone's clock; the next lines check that MakeTime maps it back to the
        // same moment.
        TZ_Localize(f, m, zone);
        char clock[16];
        std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", f.tm_hour, f.tm_min, f.tm_sec);
        EXPECT_EQ(TZ_MakeTime(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, clock, zone, 0), m) << host << " " << zone;
        // The local minute of day must equal (m + offset) mod one day, whatever the host's zone; m
        // is after 1970, so the remainder is never negative.
        EXPECT_EQ(f.tm_hour * 60 + f.tm_min, ((m + TZ_OffsetSeconds(zone)) % kDay) / 60) << host << " " << zone;
      }
    }
  }
  if (saved) ::setenv("TZ", old.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// ---------------------------------------------------------------- repeats

// The first `count` occurrences at or after `from` of a series from `base`.
std::vector<int64_t> series(int type, int interval, int64_t base, int64_t from, size_t count, int64_t until = 0,
                            int64_t zone = 0) {
  // `until` 0 is passed when the series should have no end.
  CalendarRule rule;
  rule.type = type;
  rule.interval = interval;
  rule.until = until;
  std::vector<int64_t> out;
  // A return of 0 means an occurrence at or after `after` was stored in rule.next; any other
  // return ends the series.
  for (int64_t after = from; out.size() < count && CAL_NextOccurrence(after, rule, base, zone) == 0;) {
    out.push_back(rule.next);
    // One second past the last hit, so the next call cannot return the same occurrence again.
    after = rule.next + 1;
  }
  return out;
}

TEST(Repeat, DailyAndWeeklyStepFromTheBase) {
  const int64_t base = utc(2027, 3, 1, 10);
  // Type 4 steps in days: with interval 2 the hits are days 0, 2, 4, 6, so the first at or after
  // day 3 is day 4.
  EXPECT_EQ(series(4, 2, base, base + 3 * kDay, 2), std::vector<int64_t>({base + 4 * kDay, base + 6 * kDay}));
  // A start point before the base gives the base itself as the first occurrence.
  EXPECT_EQ(series(4, 1, base, base - 5 * kDay, 2), std::vector<int64_t>({base, base + kDay}));
  // Type 3 steps in weeks; starting one second past the base skips it.
  EXPECT_EQ(series(3, 1, base, base + 1, 3),
            std::vector<int64_t>({base + 7 * kDay, base + 14 * kDay, base + 21 * kDay}));
  // Every third week hits days 21 and 42, so from day 22 the first is day 42.
  EXPECT_EQ(series(3, 3, base, base + 22 * kDay, 1), std::vector<int64_t>({base + 42 * kDay}));
}

TEST(Repeat, MonthlyDayRunsOverIntoTheNextMonth) {
  const int64_t base = utc(2027, 1, 31, 10);
  // Each month counts from the base's day 31: February 2027 has 28 days, so it runs over to 3
  // March, and April 31 and June 31 become 1 May and 1 July, while months with a 31st keep it.
  EXPECT_EQ(series(2, 1, base, base, 8),
            std::vector<int64_t>({base, utc(2027, 3, 3, 10), utc(2027, 3, 31, 10), utc(2027, 5, 1, 10),
                                  utc(2027, 5, 31, 10), utc(2027, 7, 1, 10), utc(2027, 7, 31, 10),
                                  utc(2027, 8, 31, 10)}));
  // Every other month from January lands on March, May and July, which all have a 31st.
  EXPECT_EQ(series(2, 2, base, base + 1, 3),
            std::vector<int64_t>({utc(2027, 3, 31, 10), utc(2027, 5, 31, 10), utc(2027, 7, 31, 10)}));
  // A year or more of months moves on by years, not by months of one year.
  const int64_t mid = utc(2027, 1, 15, 9);
  // Twelve months is one year, keeping the day of the month.
  EXPECT_EQ(series(2, 12, mid, mid + 1, 2), std::vector<int64_t>({utc(2028, 1, 15, 9), utc(2029, 1, 15, 9)}));
  // Thirteen months is one year and one month: February 2028, then March 2029.
  EXPECT_EQ(series(2, 13, mid, mid + 1, 2), std::vector<int64_t>({utc(2028, 2, 15, 9), utc(2029, 3, 15, 9)}));
  // A far start jumps straight to the range.
  EXPECT_EQ(series(2, 1, utc(1991, 6, 10), utc(2027, 6, 11), 1), std::vector<int64_t>({utc(2027, 7, 10)}));
}

TEST(Repeat, YearlyKeepsMonthAndDay) {
  const int64_t leap = utc(2028, 2, 29, 8);
  // Yearly from 29 February runs over to 1 March in non-leap years and is back on the 29th in
  // 2032.
  EXPECT_EQ(series(1, 1, leap, leap + 1, 4), std::vector<int64_t>({utc(2029, 3, 1, 8), utc(2030, 3, 1, 8),
                                                                   utc(2031, 3, 1, 8), utc(2032, 2, 29, 8)}));
  // Every other year: 2030 (1 March), then 2032 (29 February).
  EXPECT_EQ(series(1, 2, leap, leap + 1, 2), std::vector<int64_t>({utc(2030, 3, 1, 8), utc(2032, 2, 29, 8)}));
  const int64_t birthday = utc(1995, 12, 31, 20);
  // A base decades back gives the first yearly hit in range, 31 December 2027, at the base's hour.
  EXPECT_EQ(series(1, 1, birthday, utc(2027, 1, 1), 1), std::vector<int64_t>({utc(2027, 12, 31, 20)}));
}

TEST(Repeat, MonthsAndYearsFollowTheZonesClock) {
  // 08:00 on the 1st in Tokyo is 23:00 on the last day of the month before in UTC.
  const int64_t base = utc(2027, 1, 31, 23);
  // With a +9 hour zone the base is 08:00 on 1 February locally; the series stays on the local
  // 1st, which is 23:00 on the last day of the month before in UTC.
  EXPECT_EQ(series(2, 1, base, base + 1, 2, 0, 9 * 3600),
            std::vector<int64_t>({utc(2027, 2, 28, 23), utc(2027, 3, 31, 23)}));
  // With zone 0 the same base is 31 January, which runs over to 3 March.
  EXPECT_EQ(series(2, 1, base, base + 1, 1, 0, 0), std::vector<int64_t>({utc(2027, 3, 3, 23)}));
}

TEST(Repeat, UntilUnknownRulesAndZeroIntervalsEndTheSeries) {
  const int64_t base = utc(2027, 3, 1, 10);
  // `until` is inclusive: an occurrence exactly at it still counts.
  EXPECT_EQ(series(4, 1, base, base, 10, base + 2 * kDay), std::vector<int64_t>({base, base + kDay, base + 2 * kDay}));
  // One second earlier and that occurrence is dropped.
  EXPECT_EQ(series(4, 1, base, base, 10, base + 2 * kDay - 1), std::vector<int64_t>({base, base + kDay}));
  // Types outside 1 to 4 give no occurrence after the base.
  for (const int type : {0, 5, 9, 255}) EXPECT_TRUE(series(type, 1, base, base + 1, 3).empty()) << type;
  // An interval of 0 gives no occurrence for any known type.
  for (const int type : {1, 2, 3, 4}) EXPECT_TRUE(series(type, 0, base, base + 1, 3).empty()) << type;
  EXPECT_TRUE(series(4, 1, -5 * kDay, -kDay, 3).empty()) << "no occurrence before 1970";
  // From 1 second after 1970 on, the daily series from five days before 1970 gives days 1 and 2.
  EXPECT_EQ(series(4, 1, -5 * kDay, 1, 2), std::vector<int64_t>({kDay, 2 * kDay}));
  EXPECT_TRUE(series(4, 1, base, utc(9999, 12, 31) + kDay, 3).empty()) << "no moment past the year 9999";
}

// ---------------------------------------------------------------- the store

calendar::EventBytes record(int64_t start, int64_t end, std::string_view summary, int rule = 0, int interval = 0,
                            int64_t until = 0) {
  // Zero-filled, so any field not set below is 0 or empty.
  calendar::EventBytes rec{};
  // The summary doubles as the id, which gives each record of a test its own id.
  be::put_text<Event::EventId>(rec, summary);
  be::put_text<Event::Summary>(rec, summary);
  // Moments are stored as 32-bit values.
  be::put<Event::Start>(rec, static_cast<uint32_t>(start));
  be::put<Event::End>(rec, static_cast<uint32_t>(end));
  // The repeat fields are written only for a repeating record; a plain record keeps them zero.
  if (rule != 0) {
    be::put<Event::Repeats>(rec, 1);
    be::put<Event::RuleType>(rec, static_cast<uint8_t>(rule));
    be::put<Event::Interval>(rec, static_cast<uint8_t>(interval));
    be::put<Event::Until>(rec, static_cast<uint32_t>(until));
  }
  return rec;
}

// A year file of the records, its header saying `records` (all when -1).
std::string year_file(const std::vector<calendar::EventBytes>& recs, long records = -1, uint32_t groups = 1) {
  // The year header comes first, followed by the records back to back.
  be::Bytes<calendar::YearHeader::kSize> head{};
  be::put<calendar::YearHeader::Groups>(head, groups);
  // A count other than the real one lets tests give a header that disagrees with the file.
  be::put<calendar::YearHeader::Records>(head, static_cast<uint32_t>(records < 0 ? long(recs.size()) : records));
  std::string out(head.begin(), head.end());
  for (const auto& r : recs) out.append(r.begin(), r.end());
  return out;
}

struct Listed {
  std::string summary;
  int64_t start;
  int64_t end;
  bool operator==(const Listed&) const = default;
};
// Lets gtest print a Listed when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << "{" << l.summary << " " << l.start << ".." << l.end << "}";
}

class CalendarStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // An account file makes the user known, so opening the calendar below can work.
    root_.write("usr/ann/.account", "level=0\n");
    // Opens the calendar named "default"; the first test shows this creates its directory.
    cal_ = CAL_Open("ann", "default");
    ASSERT_TRUE(cal_);
  }
  // Year files are named "<year>.abc" inside the calendar's directory.
  void write_year(int year, const std::string& content) const {
    root_.write("usr/ann/default/" + std::to_string(year) + ".abc", content);
  }
  // Fails the test, with the status's context, when the store refuses the events.
  void add(std::vector<calendar::NewEvent> events) const {
    const platform::Status s = calendar::add_events(*cal_, events);
    ASSERT_TRUE(s.ok()) << s.context();
  }
  // An absent block gives an empty list.
  std::vector<Listed> list(int64_t from, int64_t to) const {
    std::vector<Listed> out;
    if (const auto block = CAL_RangeGet(*cal_, from, to))
      for (const CalendarEntry& e : *block) out.push_back({std::string(e.summary()), e.start(), e.end()});
    return out;
  }

  ScopedRoot root_;
  std::unique_ptr<CalendarHandle> cal_;
};

calendar::NewEvent event(int64_t start, int64_t end, std::string summary, int repeat = 0, int interval = 0,
                         int64_t until = 0) {
  calendar::NewEvent e;
  e.start = start;
  e.end = end;
  e.summary = std::move(summary);
  e.repeat = repeat;
  e.interval = interval;
  e.until = until;
  return e;
}

// Opening creates the calendar's directory with mode 0711.
TEST_F(CalendarStore, OpenNeedsAUserAndASafeName) {
  EXPECT_TRUE(std::filesystem::is_directory(root_.path("usr/ann/default")));
  EXPECT_EQ(std::filesystem::status(root_.path("usr/ann/default")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0711));
  EXPECT_TRUE(CAL_Open("ann", "booked"));
  // An empty calendar name opens the default calendar.
  EXPECT_EQ(CAL_Open("ann", "")->dir, root_.path("usr/ann/default"));
  // Names that are "..", start with a dot, or hold a slash are refused, so a calendar cannot sit
  // outside the user's directory.
  for (const char* bad : {"..", "../bob", ".hidden", "a/b"}) EXPECT_FALSE(CAL_Open("ann", bad)) << bad;
  EXPECT_FALSE(CAL_Open("nobody", "default"));
  // A user name that tries to leave its directory is refused like an unknown user.
  EXPECT_FALSE(CAL_Open("../ann", "default"));
  std::unique_ptr<CalendarBlock> block;
  // -1 for an unknown user, 0 when the default range could be read.
  EXPECT_EQ(CAL_DefaultRangeGet(0, 0, "nobody", block), -1);
  EXPECT_EQ(CAL_DefaultRangeGet(0, 0, "ann", block), 0);
}

TEST_F(CalendarStore, RepeatsExpandOncePerOccurrenceWithTheirOwnEnds) {
  const int64_t day0 = utc(2027, 3, 1);
  // Every other day hits days 0, 2, 4, 6; the weekly event starts three days before day 0 and so
  // falls on day 4; the daily one ends on day 4 because its `until` is inclusive; each occurrence
  // keeps its own length, and an end of 0 stays 0.
  add({event(day0 + 10 * 3600, day0 + 11 * 3600, "every other day", 4, 2),
       event(day0 - 3 * kDay + 8 * 3600, 0, "weekly, no end", 3, 1),
       event(day0 + 12 * 3600, day0 + 13 * 3600, "daily until day 4", 4, 1, day0 + 4 * kDay + 12 * 3600),
       event(day0 + 4 * kDay + 8 * 3600, day0 + 4 * kDay + 9 * 3600, "once, same start")});
  // Days 3 to 6.
  EXPECT_EQ(list(day0 + 3 * kDay, day0 + 7 * kDay - 1),
            std::vector<Listed>({
                {"daily until day 4", day0 + 3 * kDay + 12 * 3600, day0 + 3 * kDay + 13 * 3600},
                {"weekly, no end", day0 + 4 * kDay + 8 * 3600, 0},
                {"once, same start", day0 + 4 * kDay + 8 * 3600, day0 + 4 * kDay + 9 * 3600},
                {"every other day", day0 + 4 * kDay + 10 * 3600, day0 + 4 * kDay + 11 * 3600},
                {"daily until day 4", day0 + 4 * kDay + 12 * 3600, day0 + 4 * kDay + 13 * 3600},
                {"every other day", day0 + 6 * kDay + 10 * 3600, day0 + 6 * kDay + 11 * 3600},
            }));
}

TEST_F(CalendarStore, MonthlyAndYearlyRunsInARange) {
  add({event(utc(2027, 1, 31, 9), utc(2027, 1, 31, 10), "monthly on the 31st", 2, 1),
       event(utc(2020, 5, 2, 18), utc(2020, 5, 2, 22), "yearly since 2020", 1, 1)});
  // The monthly series runs over as in the repeat tests; the yearly one from 2020 yields its 2027
  // date.
  EXPECT_EQ(list(utc(2027, 2, 1), utc(2027, 5, 31) - 1),
            std::vector<Listed>({
                {"monthly on the 31st", utc(2027, 3, 3, 9), utc(2027, 3, 3, 10)},
                {"monthly on the 31st", utc(2027, 3, 31, 9), utc(2027, 3, 31, 10)},
                {"monthly on the 31st", utc(2027, 5, 1, 9), utc(2027, 5, 1, 10)},
                {"yearly since 2020", utc(2027, 5, 2, 18), utc(2027, 5, 2, 22)},
            }));
}

TEST_F(CalendarStore, UnknownRuleIsListedOnceAndEndsTheSeries) {
  const int64_t base = utc(2027, 4, 1, 9);
  // A record marked as repeating with an interval but rule type 0.
  calendar::EventBytes rule_zero = record(base + kDay, 0, "rule zero");
  be::put<Event::Repeats>(rule_zero, 1);
  be::put<Event::Interval>(rule_zero, 1);
  write_year(2027, year_file({record(base, base + 3600, "rule nine", 9, 1), rule_zero,
                              record(base, 0, "interval zero", 4, 0)}));
  // None of the three is expanded: each is listed once at its own start, ordered by start.
  EXPECT_EQ(list(utc(2027, 1, 1), utc(2027, 12, 31)),
            std::vector<Listed>({{"rule nine", base, base + 3600}, {"interval zero", base, 0}, {"rule zero", base + kDay, 0}}));
  // From one second past the shared start, only the record that starts a day later is left.
  EXPECT_TRUE(list(base + 1, utc(2027, 12, 31)).size() == 1) << "only the record that does not repeat";
}

TEST_F(CalendarStore, RangeOverTheNewYearReadsNextYearsFile) {
  // Late on 29 December in Tokyo, a week ahead.
  const int64_t now = utc(2026, 12, 29, 14);  // 23:00 in Tokyo
  // The range runs from local midnight of the present day for seven days, ending one second before
  // the eighth local midnight.
  const calendar::DayRange week = calendar::days_from_today(now, "JST", 7);
  EXPECT_EQ(week.from, utc(2026, 12, 28, 15));  // 29 December 00:00 in Tokyo
  EXPECT_EQ(week.to, utc(2027, 1, 4, 15) - 1);
  // 14:59 UTC on 4 January is 23:59 in Tokyo and inside the range; 15:00 is already 5 January
  // there and outside it.
  add({event(utc(2026, 12, 29, 1), 0, "Dec 29"), event(utc(2027, 1, 2, 1), 0, "Jan 2"),
       event(utc(2027, 1, 4, 14, 59), 0, "Jan 4, last minute"), event(utc(2027, 1, 4, 15), 0, "Jan 5")});
  // Events are filed by year, so the January ones go to the next year's file and the range must
  // read both files.
  ASSERT_TRUE(std::filesystem::exists(root_.path("usr/ann/default/2027.abc")));
  std::vector<std::string> seen;
  for (const auto& l : list(week.from, week.to)) seen.push_back(l.summary);
  EXPECT_EQ(seen, std::vector<std::string>({"Dec 29", "Jan 2", "Jan 4, last minute"}));
}

TEST_F(CalendarStore, DaysFromTodayInTheUsersZone) {
  // 20:00 UTC on 10 June is already 11 June in Tokyo, so the day starts at 15:00 UTC on 10 June.
  const int64_t now = utc(2027, 6, 10, 20);  // 11 June, 05:00 in Tokyo
  const struct {
    long days;
    int64_t length;
  } cases[] = {{0, kDay}, {-3, kDay}, {1, kDay}, {7, 7 * kDay}, {100000, 366 * kDay}};
  for (const auto& c : cases) {
    const calendar::DayRange r = calendar::days_from_today(now, "JST", c.days);
    EXPECT_EQ(r.from, utc(2027, 6, 10, 15)) << c.days;
    EXPECT_EQ(r.to - r.from + 1, c.length) << c.days;
  }
  // An unknown zone counts as UTC, so the day starts at UTC midnight.
  EXPECT_EQ(calendar::days_from_today(now, "Mars", 1).from, utc(2027, 6, 10));
  // At -10 hours, 20:00 UTC is 10:00 on 10 June locally, so local midnight is 10:00 UTC.
  EXPECT_EQ(calendar::days_from_today(now, "HST", 1).from, utc(2027, 6, 10, 10));
}

TEST_F(CalendarStore, OpenAndBadBounds) {
  // 30 December 1989 is after 1970 but in a year the open range does not read.
  write_year(1989, year_file({record(utc(1989, 12, 30), 0, "1989")}));  // in the open range, but before 1990
  write_year(1990, year_file({record(utc(1990, 6, 1), 0, "1990")}));
  write_year(2029, year_file({record(utc(2029, 6, 1), 0, "2029")}));
  write_year(2031, year_file({record(utc(2031, 6, 1), 0, "2031")}));
  std::vector<std::string> seen;
  // The open range (0, 0) yields the 1990 and 2029 records but neither the 1989 nor the 2031 one.
  for (const auto& l : list(0, 0)) seen.push_back(l.summary);
  EXPECT_EQ(seen, std::vector<std::string>({"1990", "2029"}));
  // `from` must be strictly before `to`; an empty range and a reversed one give nothing.
  EXPECT_TRUE(list(utc(1990, 6, 1), utc(1990, 6, 1)).empty()) << "from must be before to";
  EXPECT_TRUE(list(utc(1990, 6, 2), utc(1990, 6, 1)).empty());
  // With explicit bounds the 2031 file is read.
  EXPECT_EQ(list(utc(2031, 1, 1), utc(2031, 12, 31)).size(), 1u);
}

TEST_F(CalendarStore, ShortAndEmptyFilesGiveOnlyWholeRecords) {
  const int64_t t = utc(2027, 2, 1, 12);
  // The header promises three records, but the last loses ten bytes, so only two whole records are
  // listed.
  std::string cut = year_file({record(t, 0, "a"), record(t + 1, 0, "b"), record(t + 2, 0, "c")}, 3);
  cut.resize(cut.size() - 10);
  write_year(2027, cut);
  EXPECT_EQ(list(utc(2027, 1, 1), utc(2028, 1, 1)).size(), 2u);
  // A header with zero groups makes the file empty even though a record follows.
  write_year(2027, year_file({record(t, 0, "a")}, 1, 0));
  EXPECT_TRUE(list(utc(2027, 1, 1), utc(2028, 1, 1)).empty()) << "group count 0: empty";
  // The header's record count wins over the bytes: one record is read although two are there.
  write_year(2027, year_file({record(t, 0, "a"), record(t, 0, "b")}, 1));
  EXPECT_EQ(list(utc(2027, 1, 1), utc(2028, 1, 1)).size(), 1u) << "the header's count is kept to";
  // Five bytes are shorter than the header itself, so nothing is listed.
  write_year(2027, std::string(5, '\1'));
  EXPECT_TRUE(list(utc(2027, 1, 1), utc(2028, 1, 1)).empty());
}

TEST_F(CalendarStore, LargeFilesAreReadInPiecesLikeWholeFiles) {
  // Several pieces of the reader, cut short inside a record, and a header
  // that promises fewer records than the file has.
  const int64_t t = utc(2027, 5, 1);
  std::vector<calendar::EventBytes> recs;
  // Starts run backwards a minute apart and all fall on 1 May, inside the queried range; every
  // seventh record repeats daily.
  for (int i = 0; i < 300; ++i) recs.push_back(record(t + (299 - i) * 60, 0, "e" + std::to_string(i), i % 7 == 0 ? 4 : 0, 1));
  const struct {
    long records;
    size_t cut;
  } cases[] = {{300, 0}, {300, Event::kSize * 50 + 100}, {130, 0}};
  for (const auto& [records, cut] : cases) {
    std::string file = year_file(recs, records);
    file.resize(file.size() - cut);
    write_year(2027, file);
    // The reference reads the whole file in one go, so the store's reading in pieces must match it
    // exactly.
    calendar::Gatherer whole(utc(2027, 5, 1), utc(2027, 5, 3));
    whole.add_year_file(file, 0);
    std::vector<Listed> expected;
    for (const auto& o : whole.finish())
      expected.push_back({std::string(be::text<Event::Summary>(whole.records()[o.record])), o.start, o.end});
    EXPECT_EQ(list(utc(2027, 5, 1), utc(2027, 5, 3)), expected) << records << " " << cut;
    // Each record read has at least its first occurrence in the range, so the count of occurrences
    // bounds the records kept.
    EXPECT_GE(expected.size(), std::min<size_t>(static_cast<size_t>(records), 249)) << records << " " << cut;
  }
}

TEST_F(CalendarStore, EntriesCarryTheRecordsFields) {
  // Every field is then set to a value that shows how its accessor reads it.
  calendar::EventBytes rec = record(utc(2027, 2, 1, 12), utc(2027, 2, 1, 13), "");
  be::put<Event::FirstWord>(rec, 7);
  be::put<Event::IconType>(rec, 3);
  // The id field keeps 20 of the 21 characters.
  be::put_text<Event::EventId>(rec, std::string(21, 'i'));
  be::put<Event::FlagWord>(rec, 2);
  // Two-byte characters placed so the field ends inside one; the summary is read back as the plain
  // 62 bytes with no broken character.
  be::put_text<Event::Summary>(rec, std::string(62, 's') + "\xc3\xa9\xc3\xa9");  // cut inside a character
  be::put_text<Event::From>(rec, "ann@example.org");
  be::put_text<Event::To>(rec, "room");
  be::put_text<Event::Status>(rec, "BACKUP and more text, long");
  // A day word of 86400 is what makes the entry a whole-day one.
  be::put<Event::DayWord>(rec, 86400);
  be::put_text<Event::ShortText>(rec, "short text");
  be::put<Event::FlagByte>(rec, 1);
  write_year(2027, year_file({rec}));
  const auto block = CAL_RangeGet(*cal_, utc(2027, 1, 1), utc(2027, 3, 1));
  ASSERT_TRUE(block);
  ASSERT_EQ(block->count(), 1u);
  const CalendarEntry& e = (*block)[0];
  EXPECT_EQ(e.first_word(), 7);
  EXPECT_EQ(e.icon_type(), 3);
  EXPECT_EQ(e.event_id(), std::string(20, 'i'));
  EXPECT_TRUE(e.flagged());
  EXPECT_EQ(e.summary(), std::string(62, 's'));
  EXPECT_EQ(e.from(), "ann@example.org");
  EXPECT_EQ(e.to(), "room");
  // The status text comes back cut to 24 characters.
  EXPECT_EQ(e.status(), "BACKUP and more text, lo");
  EXPECT_TRUE(e.whole_day());
  EXPECT_EQ(e.day_word(), 86400u);
  // The short text comes back cut to 9 characters.
  EXPECT_EQ(e.short_text(), "short tex");
  EXPECT_TRUE(e.marked());
  EXPECT_FALSE(e.repeats());
  // A single record does not fill the block, so it is not marked as cut short.
  EXPECT_FALSE(block->truncated());
}

// ---------------------------------------------------------------- digests

// Queries with the calendar's digest, which kAlways makes of files however
// recently changed: each change below therefore sets the changed file's or
// directory's modification time apart by hand, as a later clock tick would.
class CalendarDigest : public CalendarStore {
 protected:
  // Digests are made even of files changed moments ago, so tests need not wait for files to
  // settle.
  void SetUp() override {
    CalendarStore::SetUp();
    calendar::set_digest_use(calendar::DigestUse::kAlways);
  }
  // Restores the default so later tests are not affected.
  void TearDown() override { calendar::set_digest_use(calendar::DigestUse::kOn); }
  // Where the store keeps this calendar directory's digest.
  std::string digest_path() const { return platform::kept_path("calendar", cal_->dir); }
  // The digest file's inode: a query that made a new digest replaced it.
  ino_t digest_inode() const {
    struct stat st {};
    // 0 when there is no digest file.
    return ::stat(digest_path().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Sets both access and modification time; flag 0 follows a link at the path.
  static void set_mtime(const std::string& path, time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  // Reads with digests switched off, giving the year files' own answer to compare with.
  std::vector<Listed> list_by_files(int64_t from, int64_t to) const {
    calendar::set_digest_use(calendar::DigestUse::kOff);
    auto out = list(from, to);
    calendar::set_digest_use(calendar::DigestUse::kAlways);
    return out;
  }
};

TEST_F(CalendarDigest, QueriesByTheDigestListWhatTheFilesHold) {
  const int64_t jan = utc(2026, 1, 5, 9);
  std::vector<calendar::EventBytes> y2026;
  // One-off events every three days from January on, so every range below has some.
  for (int i = 0; i < 120; ++i) y2026.push_back(record(jan + i * 3 * kDay, jan + i * 3 * kDay + 3600, "once " + std::to_string(i)));
  y2026.push_back(record(jan, jan + 1800, "daily", 4, 1));
  y2026.push_back(record(jan + 3600, 0, "weekly until March", 3, 1, utc(2026, 3, 1)));
  y2026.push_back(record(utc(2026, 1, 31, 8), utc(2026, 1, 31, 9), "monthly 31st", 2, 1));
  y2026.push_back(record(utc(2024, 2, 29, 12), 0, "yearly leap day", 1, 1));
  y2026.push_back(record(jan + 7200, 0, "rule nine", 9, 1));
  std::string file2026 = year_file(y2026);
  // The last record, the one with rule nine, is cut short and must be skipped on both paths alike.
  file2026.resize(file2026.size() - 100);  // the last record cut short
  write_year(2026, file2026);
  // A second year file lets a range cross from one file to the next.
  write_year(2027, year_file({record(utc(2027, 1, 2, 10), 0, "Jan 2"), record(utc(2027, 1, 1, 7), 0, "new year", 4, 2)}));
  const struct {
    int64_t from, to;
  } ranges[] = {{utc(2026, 6, 1), utc(2026, 6, 8) - 1},
                {utc(2026, 12, 28), utc(2027, 1, 4)},
                {utc(2026, 2, 25), utc(2026, 3, 5)},
                {0, 0},
                {utc(2031, 1, 1), utc(2031, 1, 8)}};
  for (const auto& r : ranges) {
    // The reference is read first, with no digest involved.
    const std::vector<Listed> expected = list_by_files(r.from, r.to);
    EXPECT_EQ(list(r.from, r.to), expected) << r.from << " made the digest";
    // The first query by digest made the digest file; its inode shows whether a later query
    // replaces it.
    const ino_t made = digest_inode();
    ASSERT_NE(made, 0u) << r.from;
    EXPECT_EQ(list(r.from, r.to), expected) << r.from << " by the digest";
    // The same inode means the second query was answered from the kept digest.
    EXPECT_EQ(digest_inode(), made) << r.from << ": the digest was used, not made again";
  }
  // Not a table of empty answers: a week of June has the daily event and
  // three of the others.
  EXPECT_EQ(list_by_files(utc(2026, 6, 1), utc(2026, 6, 8) - 1).size(), 10u);
}

TEST_F(CalendarDigest, ChangedFilesAndDirectoriesAreReadAgain) {
  const int64_t t = utc(2027, 3, 10, 9);
  write_year(2027, year_file({record(t, 0, "first"), record(t + kDay, 0, "second")}));
  const std::string file = root_.path("usr/ann/default/2027.abc");
  const std::string dir = root_.path("usr/ann/default");
  // Both times a hundred seconds back, so each later change can move them to a distinct second.
  const time_t past = ::time(nullptr) - 100;
  set_mtime(file, past);
  set_mtime(dir, past);
  const int64_t from = utc(2027, 3, 1), to = utc(2027, 4, 1);
  // This query makes the digest the following changes must make stale.
  ASSERT_EQ(list(from, to).size(), 2u);
  ASSERT_NE(digest_inode(), 0u);

  // A change in place that keeps the file's size.
  write_year(2027, year_file({record(t + 2 * kDay, 0, "moved"), record(t + kDay, 0, "second")}));
  // Same size, different content, and only the modification time moved by one second: the digest
  // must be judged stale by that alone.
  set_mtime(file, past + 1);
  EXPECT_EQ(list(from, to), list_by_files(from, to));
  // "second" now comes first, as "moved" starts a day after it.
  EXPECT_EQ(list(from, to).front().summary, "second");

  // A new year file, then one removed: the directory changes.
  write_year(2026, year_file({record(utc(2026, 12, 31, 23), 0, "old year", 4, 1)}));
  // Adding a file changes the directory, whose time the digest must notice.
  set_mtime(dir, past + 2);
  // The daily event from 31 December 2026 hits each of the 31 days of March, plus the two records
  // of 2027.
  EXPECT_EQ(list(from, to).size(), 2u + 31u) << "the daily event of 2026 runs on";
  std::filesystem::remove(file);
  set_mtime(dir, past + 3);
  // With the 2027 file gone, only the daily event's 31 March hits remain.
  EXPECT_EQ(list(from, to).size(), 31u);

  // A damaged digest is not used, and is made again.
  std::ifstream in(digest_path(), std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(kept.size(), calendar::DigestHeader::kSize);
  // One bit flipped in the digest's last byte.
  kept.back() ^= 1;
  {
    // Rewritten through truncation, so the damaged file keeps its inode.
    std::ofstream(digest_path(), std::ios::binary | std::ios::trunc) << kept;
  }
  const ino_t damaged = digest_inode();
  EXPECT_EQ(list(from, to).size(), 31u);
  // A new inode shows the damaged digest was replaced, not trusted.
  EXPECT_NE(digest_inode(), damaged);
}

TEST_F(CalendarDigest, APipeOrALinkAtTheDigestIsNeitherReadNorFollowed) {
  const int64_t t = utc(2027, 3, 10, 9);
  write_year(2027, year_file({record(t, 0, "first"), record(t + kDay, 0, "second")}));
  const int64_t from = utc(2027, 3, 1), to = utc(2027, 4, 1);
  const std::vector<Listed> expected = list_by_files(from, to);
  // The digest's directory must exist before a pipe or a link can be put at its path.
  std::filesystem::create_directories(std::filesystem::path(digest_path()).parent_path());
  // A pipe: the query neither waits on it nor fails, and answers from the files.
  ASSERT_EQ(::mkfifo(digest_path().c_str(), 0600), 0);
  // An empty result means the query did not finish within five seconds.
  const std::optional<bool> answered =
      testsupport::call_within(std::chrono::seconds(5), [&] { return list(from, to) == expected; });
  ASSERT_TRUE(answered.has_value()) << "the query hung on a pipe";
  EXPECT_TRUE(*answered);
  // A link to another file: the file it names is left as it was.
  std::filesystem::remove(digest_path());
  const std::string elsewhere = root_.path("elsewhere");
  root_.write("elsewhere", "not a digest");
  // A link at the digest's path pointing at an ordinary file.
  std::filesystem::create_symlink(elsewhere, digest_path());
  EXPECT_EQ(list(from, to), expected);
  // The linked file's content is unchanged, so the query did not write through the link.
  EXPECT_EQ(root_.read("elsewhere"), "not a digest");
  // The link itself was replaced by a regular file.
  EXPECT_FALSE(std::filesystem::is_symlink(digest_path())) << "replaced by a digest of its own";
  // The digest that replaced the link gives the same answer.
  EXPECT_EQ(list(from, to), expected);
}

TEST_F(CalendarStore, FilesJustChangedGetNoDigest) {
  // By default only settled files are digested: a file changed within the
  // clock's step could change again without other times.
  write_year(2027, year_file({record(utc(2027, 3, 10, 9), 0, "fresh")}));
  const time_t past = ::time(nullptr) - 100;
  // Only access and modification times are set back; setting them updates the change time to now.
  const struct timespec times[2] = {{past, 0}, {past, 0}};
  ::utimensat(AT_FDCWD, root_.path("usr/ann/default/2027.abc").c_str(), times, 0);  // its change time stays now
  ::utimensat(AT_FDCWD, root_.path("usr/ann/default").c_str(), times, 0);
  EXPECT_EQ(list(utc(2027, 3, 1), utc(2027, 4, 1)).size(), 1u);
  // With the change time recent the file is not settled, so the default mode makes no digest.
  EXPECT_FALSE(std::filesystem::exists(platform::kept_path("calendar", cal_->dir)));
}

TEST(KeptFiles, SettledMeansNeitherTimeIsRecent) {
  const time_t now = ::time(nullptr);
  const struct {
    time_t mtime, ctime;
    bool settled;
  } cases[] = {{now - 10, now - 10, true}, {now - 10, now, false}, {now, now - 10, false}, {now + 5, now - 10, false},
               {now - platform::kSettleSeconds - 1, now - platform::kSettleSeconds - 1, true}};
  for (const auto& c : cases) {
    struct stat st {};
    // Only the seconds fields are filled in; the rest of the stat is zero.
    st.st_mtim.tv_sec = c.mtime;
    st.st_ctim.tv_sec = c.ctime;
    EXPECT_EQ(platform::settled(st), c.settled) << c.mtime - now << " " << c.ctime - now;
  }
}

TEST(Digest, DecodesWhatWasEncodedAndNothingDamaged) {
  calendar::Digest d;
  // Arbitrary stamp bytes; the round trip only needs them unchanged.
  d.dir = {1, 2, 0, 3, 4, 5, 6};
  d.last_year = 2027;
  d.years = {{2026, {7, 8, 9, 10, 11, 12, 13}, 0, 2}, {2027, {7, 9, 9, 10, 11, 12, 13}, 2, 1}};
  // Three keys from daily records starting at 0, 1000 and 2000 seconds.
  for (int i = 0; i < 3; ++i) calendar::append_key(d.keys, calendar::EventView(record(1000 * i, 0, "e", 4, 1)));
  // The directory's path is bound into the encoding, so decoding checks it.
  const std::string data = calendar::encode_digest("/cal/dir", d);
  calendar::Digest back;
  ASSERT_TRUE(calendar::decode_digest(data, "/cal/dir", back));
  EXPECT_EQ(back.dir, d.dir);
  EXPECT_EQ(back.last_year, 2027);
  ASSERT_EQ(back.years.size(), 2u);
  EXPECT_EQ(back.years[1].file, d.years[1].file);
  EXPECT_EQ(back.years[1].first, 2u);
  ASSERT_EQ(back.key_count(), 3u);
  EXPECT_EQ(be::get<calendar::DigestKey::Start>(back.key(2)), 2000u);
  // A digest made for another directory is refused.
  EXPECT_FALSE(calendar::decode_digest(data, "/cal/other", back)) << "another directory's";
  EXPECT_FALSE(calendar::decode_digest(data.substr(0, data.size() - 1), "/cal/dir", back)) << "cut short";
  // A bit flipped at several offsets, from the header to near the end, is refused each time.
  for (size_t at : {size_t{9}, size_t{20}, calendar::DigestHeader::kSize + 3, data.size() - 20}) {
    std::string bad = data;
    bad[at] ^= 0x40;
    EXPECT_FALSE(calendar::decode_digest(bad, "/cal/dir", back)) << "byte " << at;
  }
  calendar::Digest unordered = d;
  // Year entries out of ascending order are refused even when the encoding is intact.
  std::swap(unordered.years[0].year, unordered.years[1].year);
  EXPECT_FALSE(calendar::decode_digest(calendar::encode_digest("/cal/dir", unordered), "/cal/dir", back));
}

TEST(Gatherer, KeepsTheEarliestWhenThereAreTooMany) {
  const int64_t day0 = utc(2027, 3, 1);
  // A daily, one every three days, a weekly, and a one-off.
  const std::string file = year_file({record(day0 + 3600, 0, "a", 4, 1), record(day0 + 7200, 0, "b", 4, 3),
                                      record(day0 + 1800, 0, "c", 3, 1), record(day0 + 5 * kDay, 0, "d")});
  calendar::Gatherer all(day0, day0 + 60 * kDay);
  // Limited to ten occurrences.
  calendar::Gatherer few(day0, day0 + 60 * kDay, 10);
  // Over sixty days: the daily gives 60, every third day 20, the weekly 9, the one-off 1, total 90
  // occurrences.
  EXPECT_EQ(all.add_year_file(file, 0), 60u + 20u + 9u + 1u);
  few.add_year_file(file, 0);
  const auto every = all.finish();
  const auto kept = few.finish();
  EXPECT_FALSE(all.truncated());
  EXPECT_TRUE(few.truncated());
  EXPECT_EQ(all.records().size(), 4u);
  // The limited gatherer may drop records none of whose occurrences were kept.
  EXPECT_LE(few.records().size(), 4u);
  ASSERT_EQ(kept.size(), 10u);
  // The ten kept are exactly the ten earliest of the full, sorted list.
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].start, every[i].start) << i;
    EXPECT_EQ(be::text<Event::Summary>(few.records()[kept[i].record]),
              be::text<Event::Summary>(all.records()[every[i].record]))
        << i;
  }
}

// ---------------------------------------------------------------- writing

uint32_t header(const std::string& file, bool groups) {
  const auto h = be::view<calendar::YearHeader::kSize>(file, 0);
  // A file shorter than a header gives all bits set, a value neither count could have here.
  if (!h) return ~0u;
  return groups ? be::get<calendar::YearHeader::Groups>(*h) : be::get<calendar::YearHeader::Records>(*h);
}

TEST_F(CalendarStore, WriterKeepsTheCountsAndRefusesDamagedFiles) {
  // The New Year's Eve event starts in 2027 and so is filed there although it ends in 2028; the
  // "back" event goes to 2028.
  add({event(utc(2027, 12, 31, 22), utc(2028, 1, 1, 1), "new year's eve"), event(utc(2028, 1, 3, 9), 0, "back"),
       event(utc(2027, 5, 1), 0, "may", 3, 2, utc(2027, 9, 1))});
  const std::string y2027 = root_.read("usr/ann/default/2027.abc");
  // An eight-byte header followed by the two records of 2027.
  EXPECT_EQ(y2027.size(), 8u + 2 * Event::kSize);
  EXPECT_EQ(header(y2027, true), 2u);
  EXPECT_EQ(header(y2027, false), 2u);
  std::string id;
  ASSERT_TRUE(calendar::add_event(*cal_, event(utc(2027, 6, 1), 0, "june"), &id).ok());
  const std::string after = root_.read("usr/ann/default/2027.abc");
  // Apart from the header, the old bytes stay as they were: a new record is appended.
  EXPECT_EQ(after.substr(0, y2027.size()).substr(8), y2027.substr(8)) << "earlier records stay as they were";
  EXPECT_EQ(header(after, true), 3u);
  EXPECT_EQ(header(after, false), 3u);
  // The id handed back has the length of a group key.
  EXPECT_EQ(id.size(), calendar::kGroupKey);
  // Three one-off events plus the fortnightly one from 1 May up to 1 September: 1, 15, 29 May, 12,
  // 26 June, 10, 24 July, 7, 21 August, which is nine.
  EXPECT_EQ(list(utc(2027, 1, 1), utc(2028, 12, 31)).size(), 3u + 9u);  // may: every other week to September

  // A record next to one of its group does not count as a new group.
  std::string grouped = after;
  // The third record is appended again straight after itself.
  grouped.append(after.substr(8 + 2 * Event::kSize, Event::kSize));
  be::Bytes<8> head{};
  be::put<calendar::YearHeader::Groups>(head, 3);
  be::put<calendar::YearHeader::Records>(head, 4);
  // The header then says three groups but four records.
  grouped.replace(0, 8, std::string(head.begin(), head.end()));
  write_year(2027, grouped);
  add({event(utc(2027, 7, 1), 0, "july")});
  // Adding one more makes four groups and five records, so the copied record was counted with its
  // group, not as a group of its own.
  EXPECT_EQ(header(root_.read("usr/ann/default/2027.abc"), true), 4u);
  EXPECT_EQ(header(root_.read("usr/ann/default/2027.abc"), false), 5u);

  // Damaged: nothing written.
  std::string damaged = root_.read("usr/ann/default/2027.abc");
  // One byte short of a whole record.
  damaged.resize(damaged.size() - 1);
  write_year(2027, damaged);
  const platform::Status s = calendar::add_event(*cal_, event(utc(2027, 8, 1), 0, "august"));
  // Code 3 for a damaged year file, and the file is left byte for byte as it was.
  EXPECT_EQ(s.code(), 3) << s.context();
  EXPECT_EQ(root_.read("usr/ann/default/2027.abc"), damaged);
  // Events that do not fit: nothing written.
  for (const auto& bad : {event(utc(2027, 8, 1), 0, std::string(66, 'x')), event(0, 0, "no start"),
                          event(utc(2027, 8, 2), utc(2027, 8, 1), "ends before it starts"),
                          event(utc(2027, 8, 1), 0, "interval 0", 4, 0), event(utc(2027, 8, 1), 0, "rule 5", 5, 1),
                          event(int64_t{1} << 31, 0, "past 2038")}) {
    // Each batch pairs a fine event with a bad one and is refused as a whole with code 2.
    EXPECT_EQ(calendar::add_events(*cal_, std::vector<calendar::NewEvent>{event(utc(2028, 3, 1), 0, "fine"), bad}).code(), 2)
        << bad.summary;
  }
  // Still only the one 2028 record, so no "fine" event from a refused batch was written.
  EXPECT_EQ(header(root_.read("usr/ann/default/2028.abc"), false), 1u);
}

TEST_F(CalendarStore, WritersAtOnceLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kEach = 15;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child writes fifteen events through the calendar handle it inherited.
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i)
        ok = calendar::add_event(*cal_, event(utc(2027, 3, 1 + w, i), 0, "w" + std::to_string(w))).ok() && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Each child reports success only if every one of its writes was accepted.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string file = root_.read("usr/ann/default/2027.abc");
  // All sixty records are there, each counted as its own group, and the file size allows nothing
  // extra.
  EXPECT_EQ(header(file, false), static_cast<uint32_t>(kWriters * kEach));
  EXPECT_EQ(header(file, true), static_cast<uint32_t>(kWriters * kEach));
  EXPECT_EQ(file.size(), 8u + kWriters * kEach * Event::kSize);
}

}  // namespace
