/*
 * Tests the auto-forward time window code. DATE_RangeTest compares clock strings, and
 * DATE_InWindowAt decides whether a moment falls in a window line's data. DATE_VarAppend and the
 * DATE_TemplateSet calls fill page variables from a stored line or a posted form. DATE_FormLine
 * and DATE_FormLineChecked build the stored line from the form, read from the environment as a CGI
 * GET. The data forms are D with a start and end clock, W with an optional weekday pair and clock,
 * and A with absolute seconds. ZoneGuard pins TZ, because the local clock decides daily and weekly
 * windows.
 */
#include <gtest/gtest.h>

#include "platform/request.h"
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

#include "platform/cgi.h"
#include "platform/oml.h"
#include "relay/time_window.h"
#include "scoped_root.h"

namespace {

// Runs the tests in a fixed zone (restored afterwards).
class ZoneGuard {
 public:
  // The old TZ value, if any, is kept for the destructor; tzset makes the C time functions see the
  // new zone.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Restores or removes TZ and calls tzset again, so later tests see the previous zone.
  ~ZoneGuard() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Seconds since 1970 of a UTC date and time.
std::time_t utc(int year, int mon, int day, int hour, int min) {
  // timegm reads the fields as UTC whatever TZ is, so these moments stay the same under any
  // ZoneGuard.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  return ::timegm(&tm);
}

// 2024-01-01 is a Monday; in UTC the local weekday of 2024-01-(1+k) is k+1.
std::time_t jan2024(int day, int hour, int min) { return utc(2024, 1, day, hour, min); }
// Days of the month in the first two weeks, named by weekday: kFri = 5 is the first Friday, and
// kMon = 8 is the second Monday.
constexpr int kFri = 5, kSat = 6, kSun = 7, kMon = 8, kTue = 9, kWed = 10, kThu = 11;

// Mode 1 asks whether the value lies from the start up to the day's end, mode 2 whether it lies in
// the part after midnight, and mode 3 either. So 0500 in 2200-0600 is 0 for mode 1 and 1 for mode
// 2. A plain range has no mode 2 part, the bounds are inclusive, and an empty or absent bound
// gives 1.
TEST(TimeWindow, RangeTest) {
  using relay::DATE_RangeTest;
  const struct {
    OptStr start, end, value;
    int mode, want;
  } cases[] = {
      {"0900", "1700", "1200", 3, 1}, {"0900", "1700", "1701", 3, 0}, {"0900", "1700", "0900", 1, 1},
      {"0900", "1700", "1200", 2, 0},  // a plain range has no part after midnight
      {"2200", "0600", "2330", 1, 1}, {"2200", "0600", "0500", 1, 0}, {"2200", "0600", "0500", 2, 1},
      {"2200", "0600", "2330", 2, 0}, {"2200", "0600", "1200", 3, 0}, {"5", "1", "0", 3, 1},
      {"5", "1", "3", 3, 0},          {"", "1700", "1200", 3, 1},     {"0900", std::nullopt, "x", 3, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DATE_RangeTest(c.start, c.end, c.value, c.mode), c.want)
        << *c.start << "-" << c.end.value_or("(none)") << " " << *c.value << " mode " << c.mode;
}

// Daily windows include both ends, so 22:00 and 17:00 are inside while 06:01 is outside. A weekly
// night belongs to the weekday it starts on, so Saturday 01:00 falls in Friday's night, while
// Monday 01:00 falls in Sunday's night and is outside. In absolute data a 0 leaves that side open.
// Data without a tab, weekly data without complete blocks, and empty data all give 1.
TEST(TimeWindow, InWindowAtChosenMoments) {
  ZoneGuard zone("UTC0");
  const struct {
    const char* data;
    std::time_t now;
    int want;
  } cases[] = {
      // Daily window wrapping past midnight.
      {"D2200\t0600", jan2024(kWed, 23, 30), 1},
      {"D2200\t0600", jan2024(kWed, 5, 0), 1},
      {"D2200\t0600", jan2024(kWed, 12, 0), 0},
      {"D2200\t0600", jan2024(kWed, 6, 1), 0},
      {"D2200\t0600\n", jan2024(kWed, 22, 0), 1},
      {"D0900\t1700", jan2024(kWed, 8, 59), 0},
      {"D0900\t1700", jan2024(kWed, 17, 0), 1},
      {"D2200", jan2024(kWed, 12, 0), 1},  // no tab: no usable window
      // Weekly, Monday to Friday 2200 to 0200: the night after a weekday.
      {"W\tW1\t5\tD2200\t0200", jan2024(kFri, 23, 0), 1},
      {"W\tW1\t5\tD2200\t0200", jan2024(kSat, 1, 0), 1},  // yesterday was Friday
      {"W\tW1\t5\tD2200\t0200", jan2024(kMon, 1, 0), 0},  // yesterday was Sunday
      {"W\tW1\t5\tD2200\t0200", jan2024(kTue, 1, 0), 1},
      {"W\tW1\t5\tD2200\t0200", jan2024(kSun, 23, 0), 0},
      {"W\tW1\t5\tD2200\t0200", jan2024(kWed, 12, 0), 0},
      // Weekly, Friday to Monday, all day.
      {"W\tW5\t1", jan2024(kFri, 0, 0), 1},
      {"W\tW5\t1", jan2024(kSun, 12, 0), 1},
      {"W\tW5\t1", jan2024(kMon, 23, 59), 1},
      {"W\tW5\t1", jan2024(kTue, 0, 0), 0},
      {"W\tW5\t1", jan2024(kThu, 12, 0), 0},
      // Friday to Monday nights: Tuesday 0100 still belongs to Monday night.
      {"W\tW5\t1\tD2200\t0200", jan2024(kTue, 1, 0), 1},
      {"W\tW5\t1\tD2200\t0200", jan2024(kThu, 1, 0), 0},
      // Only a clock range: every day.
      {"W\tD0900\t1700", jan2024(kSun, 10, 0), 1},
      {"W\tD0900\t1700", jan2024(kSun, 18, 0), 0},
      // Weekly data without usable blocks.
      {"W", jan2024(kWed, 12, 0), 1},
      {"W\t", jan2024(kWed, 12, 0), 1},
      {"W\tX1\t2", jan2024(kWed, 12, 0), 1},
      {"W\tW1", jan2024(kWed, 12, 0), 1},
      {"W\tW1\t2\tD0900", jan2024(kWed, 12, 0), 1},
      // Absolute windows, with and without the kind letter.
      {"A1000\t2000", 1500, 1},
      {"A1000\t2000", 999, 0},
      {"A1000\t2000", 2001, 0},
      {"A0\t2000", 5000, 1},
      {"A1000\t0", 5, 1},
      {"A1000", 5, 1},
      {"1000\t2000", 1500, 1},
      {"1000\t2000", 3000, 0},
      {"", 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DATE_InWindowAt(c.data, c.now), c.want) << c.data << " at " << c.now;
  // Absent data means no window, so every moment is inside.
  EXPECT_EQ(DATE_InWindowAt(std::nullopt, 0), 1);
}

// The same moment falls on opposite sides of the window depending only on TZ.
TEST(TimeWindow, LocalZoneDecidesTheClock) {
  // 2024-01-03 21:30 UTC is 22:30 in UTC+1: inside a 2200-0600 window there only.
  const std::time_t t = jan2024(kWed, 21, 30);
  {
    ZoneGuard zone("UTC0");
    EXPECT_EQ(DATE_InWindowAt("D2200\t0600", t), 0);
  }
  {
    // In the POSIX string "CET-1", the offset -1 means one hour east of UTC.
    ZoneGuard zone("CET-1");
    EXPECT_EQ(DATE_InWindowAt("D2200\t0600", t), 1);
  }
}

// ---- page values ------------------------------------------------------------

class TemplateValues : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh, empty handle named "window".
    ASSERT_EQ(OML_InitText("window", "", 0, handle_, {}), 0);
  }
  // The marker "(undeclared)", and -99 in number() below, make a missing variable fail the
  // comparison visibly instead of crashing.
  std::string text(std::string_view name) const {
    const OML_Var* v = FindVariable(handle_.get(), name);
    return v != nullptr ? v->text : "(undeclared)";
  }
  long number(std::string_view name) const {
    const OML_Var* v = FindVariable(handle_.get(), name);
    return v != nullptr ? v->value : -99;
  }
  // Declared before handle_, so the zone is set before the handle exists and is restored only
  // after it is gone.
  ZoneGuard zone_{"UTC0"};
  OML_Handle handle_;
};

TEST_F(TemplateValues, DeclaresTheWindowVariables) {
  // A null handle gives -1. Each listed string starts empty, each IF variable starts at 1 and each
  // SWITCH at 0.
  EXPECT_EQ(DATE_VarAppend(nullptr), -1);
  ASSERT_EQ(DATE_VarAppend(handle_.get()), 0);
  const struct {
    const char* name;
    int type;
    long value;
  } vars[] = {
      {"$date_enable", OML_STRING, 0}, {"$st_year", OML_STRING, 0},    {"$ed_min", OML_STRING, 0},
      {"$w_st_wday", OML_STRING, 0},   {"$w_ed_min", OML_STRING, 0},   {"$week_enable", OML_STRING, 0},
      {"$day_enable", OML_STRING, 0},  {"$date_type", OML_STRING, 0},  {"$d_ed_min", OML_STRING, 0},
      {"$ifweek_enable", OML_IF, 1},   {"$ifday_enable", OML_IF, 1},   {"$ifdate_enable", OML_IF, 1},
      {"$ifndate_enable", OML_IF, 1},  {"$ifAll", OML_IF, 1},          {"$ifWeek", OML_IF, 1},
      {"$ifDay", OML_IF, 1},           {"$w_int_st_wday", OML_SWITCH, 0},
      {"$w_int_ed_wday", OML_SWITCH, 0},
  };
  for (const auto& v : vars) {
    const OML_Var* var = FindVariable(handle_.get(), v.name);
    ASSERT_NE(var, nullptr) << v.name;
    EXPECT_EQ(var->type, v.type) << v.name;
    EXPECT_EQ(var->value, v.value) << v.name;
    EXPECT_EQ(var->text, "") << v.name;
  }
}

TEST_F(TemplateValues, SwitchedOffLinePrefillsThePresentHour) {
  // A lowercase t marks a line that is switched off: date_enable shows "t", ifdate_enable is 2 and
  // ifndate_enable is 1. The absolute fields are prefilled from the present moment with the
  // minutes zeroed, and the end is one day later, so Friday 13:47 gives a start at Friday 13:00
  // and an end at Saturday 13:00.
  ASSERT_EQ(DATE_TemplateSetAt(handle_.get(), "@t:A", jan2024(kFri, 13, 47)), 0);
  EXPECT_EQ(number("$ifdate_enable"), 2);
  EXPECT_EQ(number("$ifndate_enable"), 1);
  EXPECT_EQ(text("$date_enable"), "t");
  EXPECT_EQ(text("$date_type"), "A");
  EXPECT_EQ(number("$ifAll"), 1);
  EXPECT_EQ(number("$ifWeek"), 2);
  EXPECT_EQ(number("$ifDay"), 2);
  EXPECT_EQ(number("$ifweek_enable"), 2);
  const std::string start = text("$st_year") + text("$st_mon") + text("$st_day") + text("$st_hour") +
                            text("$st_min");
  const std::string end = text("$ed_year") + text("$ed_mon") + text("$ed_day") + text("$ed_hour") +
                          text("$ed_min");
  EXPECT_EQ(start, "202401051300");
  EXPECT_EQ(end, "202401061300");
}

TEST_F(TemplateValues, DailyWeeklyAndAbsoluteLines) {
  const std::time_t now = jan2024(kFri, 9, 15);
  // For the chosen kind the IF variables hold 1, and for the others 2. The absolute side is still
  // prefilled from now, which is why st_hour reads 09.
  ASSERT_EQ(DATE_TemplateSetAt(handle_.get(), "@T:D2200\t0630\n", now), 0);
  EXPECT_EQ(text("$d_st_hour") + text("$d_st_min") + "-" + text("$d_ed_hour") + text("$d_ed_min"),
            "2200-0630");
  EXPECT_EQ(text("$date_type"), "D");
  EXPECT_EQ(text("$date_enable"), "T");
  EXPECT_EQ(number("$ifdate_enable"), 1);
  EXPECT_EQ(number("$ifndate_enable"), 2);
  EXPECT_EQ(number("$ifDay"), 1);
  EXPECT_EQ(number("$ifAll"), 2);
  EXPECT_EQ(number("$ifweek_enable"), 2);
  EXPECT_EQ(text("$st_hour"), "09");  // absolute side prefilled

  OML_Handle weekly;
  ASSERT_EQ(OML_InitText("weekly", "", 0, weekly, {}), 0);
  // For weekly data, the weekday texts and the SWITCH values both carry 1 and 5, and the clock
  // block fills the w_ fields.
  ASSERT_EQ(DATE_TemplateSetAt(weekly.get(), "@T:W\tW1\t5\tD2200\t0200", now), 0);
  auto wtext = [&](std::string_view n) { return FindVariable(weekly.get(), n)->text; };
  auto wnum = [&](std::string_view n) { return FindVariable(weekly.get(), n)->value; };
  EXPECT_EQ(wtext("$week_enable"), "W");
  EXPECT_EQ(wtext("$day_enable"), "D");
  EXPECT_EQ(wtext("$w_st_wday") + wtext("$w_ed_wday"), "15");
  EXPECT_EQ(wnum("$w_int_st_wday"), 1);
  EXPECT_EQ(wnum("$w_int_ed_wday"), 5);
  EXPECT_EQ(wtext("$w_st_hour") + wtext("$w_st_min") + "-" + wtext("$w_ed_hour") + wtext("$w_ed_min"),
            "2200-0200");
  EXPECT_EQ(wnum("$ifweek_enable"), 1);
  EXPECT_EQ(wnum("$ifday_enable"), 1);
  EXPECT_EQ(wnum("$ifWeek"), 1);
  EXPECT_EQ(wtext("$date_type"), "W");

  OML_Handle clock_only;
  ASSERT_EQ(OML_InitText("clock", "", 0, clock_only, {}), 0);
  // Clock-only weekly data turns the weekday part off (2, empty text) and the clock part on.
  ASSERT_EQ(DATE_TemplateSetAt(clock_only.get(), "@T:W\tD0900\t1700", now), 0);
  EXPECT_EQ(FindVariable(clock_only.get(), "$ifweek_enable")->value, 2);
  EXPECT_EQ(FindVariable(clock_only.get(), "$ifday_enable")->value, 1);
  EXPECT_EQ(FindVariable(clock_only.get(), "$week_enable")->text, "");

  // The older form without a kind letter: shown as an absolute window.
  OML_Handle older;
  ASSERT_EQ(OML_InitText("older", "", 0, older, {}), 0);
  const std::string line =
      "@T:" + std::to_string(jan2024(kFri, 0, 0)) + "\t" + std::to_string(jan2024(kSat, 18, 45));
  // A line without a kind letter is shown as absolute: its two numbers appear as start and end
  // fields.
  ASSERT_EQ(DATE_TemplateSetAt(older.get(), line, now), 0);
  auto otext = [&](std::string_view n) { return FindVariable(older.get(), n)->text; };
  EXPECT_EQ(otext("$date_type"), "A");
  EXPECT_EQ(otext("$st_year") + otext("$st_mon") + otext("$st_day") + otext("$st_hour") + otext("$st_min"),
            "202401050000");
  EXPECT_EQ(otext("$ed_year") + otext("$ed_mon") + otext("$ed_day") + otext("$ed_hour") + otext("$ed_min"),
            "202401061845");
  // substr(3) drops "@T:" and leaves the data. Friday 09:15 lies inside, and Sunday 00:00 lies
  // after the Saturday 18:45 end.
  EXPECT_EQ(DATE_InWindowAt(std::string_view(line).substr(3), now), 1);
  EXPECT_EQ(DATE_InWindowAt(std::string_view(line).substr(3), jan2024(kSun, 0, 0)), 0);
}

TEST_F(TemplateValues, OtherLinesOnlySwitchTheWindowOff) {
  // A line that is not a window only switches the window off: ifAll stays 1 and date_type is left
  // empty.
  ASSERT_EQ(DATE_TemplateSetAt(handle_.get(), "#not a window", jan2024(kFri, 9, 15)), 0);
  EXPECT_EQ(number("$ifdate_enable"), 2);
  EXPECT_EQ(number("$ifAll"), 1);
  EXPECT_EQ(text("$date_type"), "");
  EXPECT_EQ(DATE_TemplateSet(nullptr, "@T:A"), -1);
}

TEST_F(TemplateValues, EveryNewHandleGetsTheVariables) {
  // Handles opened one after another may reuse the same memory; each one
  // must still be declared.
  for (int i = 0; i < 3; ++i) {
    OML_Handle h;
    ASSERT_EQ(OML_InitText("again", "", 0, h, {}), 0);
    ASSERT_EQ(DATE_TemplateSetAt(h.get(), "@T:D0100\t0200", jan2024(kFri, 9, 15)), 0);
    const OML_Var* v = FindVariable(h.get(), "$d_ed_hour");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->text, "02");
  }
}

// ---- form ---------------------------------------------------------------

class FormLine : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("QUERY_STRING");
    ::unsetenv("REQUEST_METHOD");
  }
  // Builds the request from the query exactly as a CGI GET would, then returns the unchecked line.
  static std::string line_for(const char* query) {
    ::setenv("REQUEST_METHOD", "GET", 1);
    ::setenv("QUERY_STRING", query, 1);
    platform::Request rq;
    EXPECT_TRUE(platform::read_request(rq, platform::RequestEnv::from_process(), "").ok());
    return DATE_FormLine(rq);
  }
  // The checking builder's line, or "!" and the faults of the seven groups.
  static std::string checked_for(const char* query) {
    ::setenv("REQUEST_METHOD", "GET", 1);
    ::setenv("QUERY_STRING", query, 1);
    platform::Request rq;
    EXPECT_TRUE(platform::read_request(rq, platform::RequestEnv::from_process(), "").ok());
    std::string line = "stale";
    WindowFaults faults;
    // Every slot is set to -1 first, so the output shows that the builder wrote all seven.
    faults.fill(-1);
    const platform::Status st = DATE_FormLineChecked(rq, line, faults);
    std::string out;
    for (const int f : faults) out += std::to_string(f);
    // The status is ok exactly when every group fault is 0, and a refused form must leave the line
    // empty.
    EXPECT_EQ(st.ok(), out == "0000000") << query;
    if (!st.ok()) {
      EXPECT_EQ(line, "") << query;
    }
    return st.ok() ? line : "!" + out;
  }
  ScopedRoot root_;
};

// Without a nonempty date_enable no line is written. Daily clocks are zero-padded to four digits.
// date_type W needs week_enable or day_enable, and "Week" also counts as W. A missing date_type
// gives an absolute line, and year 0 leaves that side at 0. Fields out of range are clamped: hour
// 99 becomes 23, minute -5 becomes 00, minute 123 becomes 59, and weekdays 12 and -3 become 6 and
// 0.
TEST_F(FormLine, BuildsTheLineFromTheForm) {
  ZoneGuard zone("UTC0");
  const struct {
    const char* query;
    std::string want;
  } cases[] = {
      {"date_type=D&d_st_hour=22", ""},  // no date_enable: no window
      {"date_enable=&date_type=D", ""},
      {"date_enable=1&date_type=D&d_st_hour=22&d_st_min=0&d_ed_hour=6&d_ed_min=30",
       "@T:D2200\t0630"},
      {"date_enable=1&date_type=W", ""},  // neither weekday nor clock range
      {"date_enable=1&date_type=W&week_enable=1&w_st_wday=1&w_ed_wday=5", "@T:W\tW1\t5"},
      {"date_enable=1&date_type=W&day_enable=on&w_st_hour=9&w_st_min=0&w_ed_hour=17&w_ed_min=0",
       "@T:W\tD0900\t1700"},
      {"date_enable=1&date_type=Week&week_enable=1&w_st_wday=5&w_ed_wday=1&day_enable=1"
       "&w_st_hour=22&w_st_min=0&w_ed_hour=2&w_ed_min=0",
       "@T:W\tW5\t1\tD2200\t0200"},
      {"date_enable=1&date_type=A&st_year=2024&st_mon=1&st_day=5&st_hour=0&st_min=0"
       "&ed_year=2024&ed_mon=1&ed_day=6",
       "@T:A" + std::to_string(jan2024(kFri, 0, 0)) + "\t" + std::to_string(jan2024(kSat, 0, 0))},
      {"date_enable=1&st_year=0&st_mon=1&st_day=5&ed_year=2024&ed_mon=1&ed_day=6",
       "@T:A0\t" + std::to_string(jan2024(kSat, 0, 0))},
      // Fields out of range are held to their fixed width.
      {"date_enable=1&date_type=D&d_st_hour=99&d_st_min=-5&d_ed_hour=-1&d_ed_min=123",
       "@T:D2300\t0059"},
      {"date_enable=1&date_type=W&week_enable=1&w_st_wday=12&w_ed_wday=-3", "@T:W\tW6\t0"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_for(c.query), c.want) << c.query;
}

TEST_F(FormLine, AbsoluteTimesIgnoreSummerTime) {
  // The rule string adds summer time, but absolute fields are read at the standard offset: 12:00
  // in July becomes 11:00 UTC, not 10:00. The missing end is 0.
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2024-07-01 12:00 read as standard time (UTC+1), not summer time.
  EXPECT_EQ(line_for("date_enable=1&date_type=A&st_year=2024&st_mon=7&st_day=1&st_hour=12"),
            "@T:A" + std::to_string(utc(2024, 7, 1, 11, 0)) + "\t0");
}

TEST_F(FormLine, YearZeroMeansAlwaysInside) {
  ZoneGuard zone("UTC0");
  // Year 0 on both sides opens both ends, so any moment is inside.
  const std::string line = line_for("date_enable=1&date_type=A&st_year=0&ed_year=0");
  EXPECT_EQ(line, "@T:A0\t0");
  EXPECT_EQ(DATE_InWindowAt(std::string_view(line).substr(3), 12345), 1);
  EXPECT_EQ(DATE_InWindowAt(std::string_view(line).substr(3), jan2024(kFri, 1, 0)), 1);
}

// The checking builder writes what DATE_FormLine writes for every form it
// takes, and refuses, group by group, what DATE_FormLine would bend.
TEST_F(FormLine, CheckedLineRefusesWhatItWouldHaveToChange) {
  ZoneGuard zone("UTC0");
  const std::string jan5 = std::to_string(jan2024(kFri, 0, 0));
  const std::string jan6 = std::to_string(jan2024(kSat, 0, 0));
  const struct {
    const char* query;
    // Fault codes by example: 1 for a missing field, as in "!0011000" for a daily form with no
    // clocks; 2 for a value out of range or not a number, such as 24, 60, 1e1, 7, month 13 or a
    // year before 1970; 3 for a day not in the month, including a leap day in a non-leap year; 4
    // for a start without its month; 5 for an end not after the start; 6 for weekly data with
    // neither group.
    std::string want;  // the line, or "!" and the faults (start, end, daily start, daily end,
                       // weekdays, weekly start, weekly end)
  } cases[] = {
      {"date_type=D&d_st_hour=", ""},  // no window wanted: nothing checked
      {"date_enable=1&date_type=D&d_st_hour=22&d_st_min=0&d_ed_hour=6&d_ed_min=30", "@T:D2200\t0630"},
      {"date_enable=1&date_type=D&d_st_hour=%2007%20&d_st_min=05&d_ed_hour=23&d_ed_min=59", "@T:D0705\t2359"},
      {"date_enable=1&date_type=D", "!0011000"},
      {"date_enable=1&date_type=D&d_st_hour=8&d_ed_hour=9&d_ed_min=0", "!0010000"},
      {"date_enable=1&date_type=D&d_st_hour=24&d_st_min=0&d_ed_hour=-1&d_ed_min=0", "!0022000"},
      {"date_enable=1&date_type=D&d_st_hour=8&d_st_min=60&d_ed_hour=1e1&d_ed_min=0", "!0022000"},
      {"date_enable=1&date_type=W", "!0000600"},
      {"date_enable=1&date_type=W&week_enable=1&w_st_wday=5&w_ed_wday=1", "@T:W\tW5\t1"},
      {"date_enable=1&date_type=W&week_enable=1&w_st_wday=7&w_ed_wday=1", "!0000200"},
      {"date_enable=1&date_type=W&week_enable=1&w_st_wday=1", "!0000100"},
      {"date_enable=1&date_type=W&day_enable=1&w_st_hour=9&w_st_min=0&w_ed_hour=17&w_ed_min=0",
       "@T:W\tD0900\t1700"},
      {"date_enable=1&date_type=W&week_enable=1&w_st_wday=0&w_ed_wday=6&day_enable=1&w_ed_hour=99",
       "!0000012"},
      // Absolute: the line DATE_FormLine writes; open sides stay open.
      {"date_enable=1&date_type=A&st_year=2024&st_mon=1&st_day=5&st_hour=0&st_min=0"
       "&ed_year=2024&ed_mon=1&ed_day=6&ed_hour=0&ed_min=0",
       "@T:A" + jan5 + "\t" + jan6},
      {"date_enable=1&date_type=A", "@T:A0\t0"},
      {"date_enable=1&st_year=0&st_mon=0&st_day=0&st_hour=5&ed_year=2024&ed_mon=1&ed_day=6&ed_hour=0&ed_min=0",
       "@T:A0\t" + jan6},
      {"date_enable=1&date_type=A&st_year=2028&st_mon=2&st_day=29&st_hour=0&st_min=0",
       "@T:A" + std::to_string(utc(2028, 2, 29, 0, 0)) + "\t0"},
      {"date_enable=1&st_year=2027&st_mon=2&st_day=29&st_hour=0&st_min=0", "!3000000"},
      {"date_enable=1&st_year=2026&st_mon=2&st_day=31&st_hour=8&st_min=0"
       "&ed_year=2026&ed_mon=3&ed_day=1&ed_hour=8&ed_min=0", "!3000000"},
      {"date_enable=1&st_year=2024&st_mon=4&st_day=31&st_hour=8&st_min=0", "!3000000"},
      {"date_enable=1&st_year=2026&st_mon=12&st_day=20&st_hour=8&st_min=30"
       "&ed_year=2020&ed_mon=1&ed_day=5&ed_hour=17&ed_min=45", "!0500000"},
      {"date_enable=1&st_year=2026&st_mon=1&st_day=5&st_hour=8&st_min=0"
       "&ed_year=2026&ed_mon=1&ed_day=5&ed_hour=8&ed_min=0", "!0500000"},  // no time between
      {"date_enable=1&st_year=2026&st_mon=13&st_day=1&st_hour=8&st_min=0", "!2000000"},
      {"date_enable=1&st_year=1969&st_mon=12&st_day=31&st_hour=8&st_min=0", "!2000000"},
      {"date_enable=1&st_year=2026&st_day=1&st_hour=8&st_min=0", "!4000000"},
      {"date_enable=1&ed_year=2026&ed_mon=3&ed_day=1", "!0100000"},
      {"date_enable=1&st_year=2026&st_mon=3&st_day=1&st_hour=8&st_min=0"
       "&ed_year=2026&ed_mon=x&ed_day=1&ed_hour=8&ed_min=0", "!0200000"},
  };
  // Blanks around a number, as in %2007%20, are accepted; the padded field reads as 07.
  for (const auto& c : cases) EXPECT_EQ(checked_for(c.query), c.want) << c.query;
}

// Reuses the TemplateValues handle and UTC zone; set_from fills the variables from a posted form
// instead of a stored line.
class FormValues : public TemplateValues {
 protected:
  void TearDown() override {
    ::unsetenv("QUERY_STRING");
    ::unsetenv("REQUEST_METHOD");
  }
  void set_from(const char* query) {
    ::setenv("REQUEST_METHOD", "GET", 1);
    ::setenv("QUERY_STRING", query, 1);
    platform::Request rq;
    ASSERT_TRUE(platform::read_request(rq, platform::RequestEnv::from_process(), "").ok());
    ASSERT_EQ(DATE_TemplateSetForm(handle_.get(), rq), 0);
  }
  ScopedRoot root_;
};

// A refused form comes back as it was typed: kind, switches, numbers in
// range at their fixed widths, anything else as it was.
TEST_F(FormValues, ShowTheFormAsPosted) {
  // A null handle gives -1. Without date_enable the window shows as off. Numbers in range are
  // padded ("7" becomes "07"), "8a" and an invalid day stay as typed, and a missing field is
  // empty. The weekday SWITCH is -1 for the out-of-range 9, while its text keeps "9".
  EXPECT_EQ(DATE_TemplateSetForm(nullptr, platform::Request()), -1);
  set_from("date_type=D&d_st_hour=7&d_st_min=5&d_ed_hour=8a&st_year=2026&st_mon=2&st_day=31&ed_mon=13"
           "&week_enable=W&w_st_wday=3&w_ed_wday=9");
  EXPECT_EQ(number("$ifdate_enable"), 2);
  EXPECT_EQ(number("$ifndate_enable"), 1);
  EXPECT_EQ(text("$date_type"), "D");
  EXPECT_EQ(number("$ifDay"), 1);
  EXPECT_EQ(number("$ifAll"), 2);
  EXPECT_EQ(number("$ifWeek"), 2);
  EXPECT_EQ(text("$d_st_hour") + text("$d_st_min") + "|" + text("$d_ed_hour") + "|" + text("$d_ed_min"),
            "0705|8a|");
  EXPECT_EQ(text("$st_year") + text("$st_mon") + text("$st_day") + "|" + text("$ed_mon"), "20260231|13");
  EXPECT_EQ(number("$ifweek_enable"), 1);
  EXPECT_EQ(number("$ifday_enable"), 2);
  EXPECT_EQ(text("$week_enable"), "W");
  EXPECT_EQ(number("$w_int_st_wday"), 3);
  EXPECT_EQ(number("$w_int_ed_wday"), -1);
  EXPECT_EQ(text("$w_ed_wday"), "9");

  // An unknown date_type shows as A, and day_enable alone turns the clock part on with the weekday
  // part off.
  set_from("date_enable=T&date_type=X&day_enable=D");
  EXPECT_EQ(number("$ifdate_enable"), 1);
  EXPECT_EQ(text("$date_enable"), "T");
  EXPECT_EQ(text("$date_type"), "A");
  EXPECT_EQ(number("$ifAll"), 1);
  EXPECT_EQ(number("$ifday_enable"), 1);
  EXPECT_EQ(number("$ifweek_enable"), 2);
}

}  // namespace
