// Time-window line: form builder and page values.
#include "relay/time_window.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cgi.h"
#include "platform/request.h"

namespace {

using forward::split_tabs;
using forward::strip_line_end;

// Shift for the end side of an absolute window that has no time of its own, so it defaults to the
// same hour one day after the start's default.
constexpr long kDaySeconds = 86400;

// Window variables, in declaration order.
constexpr std::array<OML_Decl, 33> kWindowVars{{
    {"$date_enable", OML_STRING, ""},
    {"$st_year", OML_STRING, ""},
    {"$st_mon", OML_STRING, ""},
    {"$st_day", OML_STRING, ""},
    {"$st_hour", OML_STRING, ""},
    {"$st_min", OML_STRING, ""},
    {"$ed_year", OML_STRING, ""},
    {"$ed_mon", OML_STRING, ""},
    {"$ed_day", OML_STRING, ""},
    {"$ed_hour", OML_STRING, ""},
    {"$ed_min", OML_STRING, ""},
    {"$w_st_wday", OML_STRING, ""},
    {"$w_st_hour", OML_STRING, ""},
    {"$w_st_min", OML_STRING, ""},
    {"$w_ed_wday", OML_STRING, ""},
    {"$w_ed_hour", OML_STRING, ""},
    {"$w_ed_min", OML_STRING, ""},
    {"$week_enable", OML_STRING, ""},
    {"$day_enable", OML_STRING, ""},
    {"$date_type", OML_STRING, ""},
    {"$d_st_hour", OML_STRING, ""},
    {"$d_st_min", OML_STRING, ""},
    {"$d_ed_hour", OML_STRING, ""},
    {"$d_ed_min", OML_STRING, ""},
    {"$ifweek_enable", OML_IF, "1"},
    {"$ifday_enable", OML_IF, "1"},
    {"$ifdate_enable", OML_IF, "1"},
    {"$ifndate_enable", OML_IF, "1"},
    {"$ifAll", OML_IF, "1"},
    {"$ifWeek", OML_IF, "1"},
    {"$ifDay", OML_IF, "1"},
    {"$w_int_st_wday", OML_SWITCH, "0"},
    {"$w_int_ed_wday", OML_SWITCH, "0"},
}};

// Converts through localtime_r into the caller's tm, so `out` is filled only on success; false
// means the time could not be shown in local time.
bool local_time(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

// ---- page values -------------------------------------------------------

void set_text(OML_Template* h, std::string_view name, std::string_view value) {
  // Every plain text value of the page goes through here.
  OML_StrSet(h, name, value);
}

// Clock times "HHMM<TAB>HHMM" into four variables, two characters each.
void set_clock_pair(OML_Template* h, std::string_view first, std::string_view second,
                    std::string_view st_hour, std::string_view st_min, std::string_view ed_hour,
                    std::string_view ed_min) {
  // Hours are the first two characters; a shorter text yields what there is, so "9" gives hour
  // "9".
  set_text(h, st_hour, first.substr(0, 2));
  // The start position is capped at the text's length because substr throws when the position
  // passes the end; "9" gives an empty minute instead of an exception.
  set_text(h, st_min, first.substr(std::min<std::size_t>(2, first.size()), 2));
  set_text(h, ed_hour, second.substr(0, 2));
  set_text(h, ed_min, second.substr(std::min<std::size_t>(2, second.size()), 2));
}

// `data` is the text after the 'D' kind letter, for example "0830\t1730".
void set_daily(OML_Template* h, std::string_view data) {
  const std::size_t tab = data.find('\t');
  // Without a tab between the two clocks no daily value is set and the template keeps its declared
  // defaults.
  if (tab == std::string_view::npos) return;
  std::string_view second = data.substr(tab + 1);
  // Only the text up to any further tab counts as the end clock; later fields are ignored.
  second = second.substr(0, second.find('\t'));
  set_clock_pair(h, data.substr(0, tab), second, "$d_st_hour", "$d_st_min", "$d_ed_hour",
                 "$d_ed_min");
}

// Value 2 is the "not chosen" state for both weekly parts, as DATE_TemplateSetForm uses it; a
// parsed block switches its part to 1.
void set_weekly_default(OML_Template* h) {
  OML_IntSet(h, "$ifweek_enable", 2);
  OML_IntSet(h, "$ifday_enable", 2);
}

// Only the first character counts: "5x" gives 5, and an empty or non-digit text gives 0.
long digit_value(std::string_view s) {
  return (!s.empty() && s[0] >= '0' && s[0] <= '9') ? s[0] - '0' : 0;
}

// `data` still begins with the kind letter and the tab weekly_line writes after it, e.g.
// "W\tW1\t5\tD0800\t1700"; substr(2) drops that pair, leaving the items "W1","5","D0800","1700",
// read two at a time.
void set_weekly(OML_Template* h, std::string_view data) {
  set_weekly_default(h);
  // A line of only the kind letter and a tab leaves both weekly parts off.
  if (data.size() <= 2) return;
  const std::vector<std::string_view> items = split_tabs(data.substr(2));
  // Items are taken in start/end pairs; an odd item left at the end has no partner and is ignored.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const std::string_view block = items[i];
    // An empty block stops parsing; blocks already read keep their values.
    if (block.empty()) break;
    if (block[0] == 'W') {
      // For a block of just "W", substr(1, 1) is empty rather than out of range, since position
      // equals size.
      const std::string_view first = block.substr(1, 1);
      const std::string_view last = items[i + 1].substr(0, 1);
      OML_IntSet(h, "$ifweek_enable", 1);
      set_text(h, "$week_enable", "W");
      set_text(h, "$w_st_wday", first);
      set_text(h, "$w_ed_wday", last);
      // The list-selection variables take the digit's number; an empty or non-digit day selects 0.
      OML_IntSet(h, "$w_int_st_wday", digit_value(first));
      OML_IntSet(h, "$w_int_ed_wday", digit_value(last));
    } else if (block[0] == 'D') {
      OML_IntSet(h, "$ifday_enable", 1);
      set_text(h, "$day_enable", "D");
      // The block's own text after 'D' is the start clock, its partner item the end clock.
      set_clock_pair(h, block.substr(1), items[i + 1], "$w_st_hour", "$w_st_min", "$w_ed_hour",
                     "$w_ed_min");
    } else {
      // An unknown block letter ends parsing here, leaving later items unread.
      break;
    }
  }
}

// One side of an absolute window: its own local time, or for 0 (or a time
// that cannot be shown) the present hour, `shift` seconds on.
void set_moment(OML_Template* h, long value, std::time_t now, long shift, const char* year,
                const char* mon, const char* day, const char* hour, const char* min) {
  // Zero-initialised so that a failed conversion leaves defined fields.
  std::tm tm{};
  // A stored value of 0 means this side of the window is open.
  bool ok = value != 0 && local_time(static_cast<std::time_t>(value), tm);
  if (!ok) {
    // Fallback: the present moment plus `shift`, with minutes cut to the hour, so at 14:37 the
    // start shows 14:00 today and the end 14:00 one day on.
    ok = local_time(now + shift, tm);
    tm.tm_min = 0;
  }
  // If even the present time cannot be converted, this side's page values are left as they were.
  if (!ok) return;
  // "%.4d" pads with zeros by precision, so year 2027 stays "2027" and month 3 becomes "03".
  OML_StrFmtSet(h, year, "%.4d", tm.tm_year + 1900);
  OML_StrFmtSet(h, mon, "%.2d", tm.tm_mon + 1);
  OML_StrFmtSet(h, day, "%.2d", tm.tm_mday);
  OML_StrFmtSet(h, hour, "%.2d", tm.tm_hour);
  OML_StrFmtSet(h, min, "%.2d", tm.tm_min);
}

// `data` is "start\tend" in seconds, as absolute_line writes it; without a tab both sides stay 0
// and so show their defaults.
void set_absolute(OML_Template* h, std::string_view data, std::time_t now) {
  long start = 0;
  long end = 0;
  if (const std::size_t tab = data.find('\t'); tab != std::string_view::npos) {
    start = MSTR_ToLong(data.substr(0, tab));
    end = MSTR_ToLong(data.substr(tab + 1));
  }
  // The start defaults to the present hour; the end uses kDaySeconds to default one day later.
  set_moment(h, start, now, 0, "$st_year", "$st_mon", "$st_day", "$st_hour", "$st_min");
  set_moment(h, end, now, kDaySeconds, "$ed_year", "$ed_mon", "$ed_day", "$ed_hour", "$ed_min");
}

// ---- form --------------------------------------------------------------

// The line's fixed formats, shared by the clamping and the checking builder.
std::string daily_line(int st_hour, int st_min, int ed_hour, int ed_min) {
  // 64 bytes hold the line for any int values, since each field prints at most eleven characters.
  char line[64];
  // "%.2d" pads to two digits: 8, 30, 17, 0 gives "@T:D0830\t1700", the form set_daily reads back.
  std::snprintf(line, sizeof line, "@T:D%.2d%.2d\t%.2d%.2d", st_hour, st_min, ed_hour, ed_min);
  return line;
}

// Writes "@T:W" and then a tab before each block, so week 1..5 with 08:00–17:00 gives
// "@T:W\tW1\t5\tD0800\t1700"; set_weekly relies on this layout, skipping the kind letter and first
// tab.
std::string weekly_line(bool week, int st_wday, int ed_wday, bool day, int st_hour, int st_min,
                        int ed_hour, int ed_min) {
  // With neither part chosen there is no line at all, not a line with no blocks.
  if (!week && !day) return {};
  std::string text = "@T:W";
  char block[64];
  if (week) {
    std::snprintf(block, sizeof block, "\tW%.1d\t%.1d", st_wday, ed_wday);
    text += block;
  }
  if (day) {
    std::snprintf(block, sizeof block, "\tD%.2d%.2d\t%.2d%.2d", st_hour, st_min, ed_hour, ed_min);
    text += block;
  }
  return text;
}

// Start and end in seconds, each 0 when that side is open, as set_moment reads them.
std::string absolute_line(long long start, long long end) {
  char line[64];
  std::snprintf(line, sizeof line, "@T:A%lld\t%lld", start, end);
  return line;
}

// The first character of the posted type, or '\0' when it is absent or empty; callers treat
// anything but 'D' and 'W' as absolute.
char form_kind(const platform::Request& rq) {
  const OptStr type = MCGI_VarStrGet(rq, "date_type", 0);
  return (type && !type->empty()) ? type->front() : '\0';
}

// A checkbox counts as set for any non-empty value.
bool form_flag(const platform::Request& rq, std::string_view name) {
  const OptStr v = MCGI_VarStrGet(rq, name, 0);
  return v && !v->empty();
}

// Out-of-range input is pulled to the nearest bound, so hour 27 becomes 23 and minute -5 becomes
// 0.
int form_int(const platform::Request& rq, std::string_view name, int low, int high) {
  const long v = MCGI_VarIntGet(rq, name, nullptr);
  return static_cast<int>(std::clamp<long>(v, low, high));
}

// Seconds since 1970 of the local time the form gives, summer time taken as
// off; 0 unless year, month and day are all non-zero.
long long form_moment(const platform::Request& rq, const char* prefix) {
  // The field names are the prefix plus a suffix, e.g. "st_" + "year".
  const std::string p(prefix);
  // The bounds only keep the value an int with room for the `- 1900` and `- 1` below; any year
  // passes through.
  const int year = form_int(rq, p + "year", INT_MIN / 2, INT_MAX / 2);
  const int mon = form_int(rq, p + "mon", INT_MIN / 2, INT_MAX / 2);
  const int day = form_int(rq, p + "day", INT_MIN / 2, INT_MAX / 2);
  // A zero in any date field makes the side open, written as 0 in the line.
  if (year == 0 || mon == 0 || day == 0) return 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  // Hour and minute are not clamped here; mktime normalises them, so minute 75 rolls into the next
  // hour.
  tm.tm_hour = form_int(rq, p + "hour", INT_MIN / 2, INT_MAX / 2);
  tm.tm_min = form_int(rq, p + "min", INT_MIN / 2, INT_MAX / 2);
  tm.tm_sec = 0;
  // Summer time is taken as off, so during summer time the stored moment differs by the zone's
  // shift from the clock shown.
  tm.tm_isdst = 0;
  const std::time_t t = std::mktime(&tm);
  // mktime's failure value becomes 0, which the line reads as an open side.
  return t == static_cast<std::time_t>(-1) ? 0 : static_cast<long long>(t);
}

// ---- checked form ------------------------------------------------------

// The posted text without outer blanks; none when absent.
OptStr trimmed_field(const platform::Request& rq, std::string_view name) {
  // Only spaces and tabs are trimmed; a field of only blanks comes back as an empty text, not as
  // absent.
  OptStr v = MCGI_VarStrGet(rq, name, 0);
  if (!v) return v;
  std::string_view t = *v;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// An empty text is not a number, and no sign is accepted.
bool all_digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole decimal number of at most nine digits.
bool small_number(std::string_view t, long& out) {
  // Nine digits cap the value at 999999999, which fits in int, so the later narrowing cannot
  // overflow; "-1" and "+5" are refused.
  if (!all_digits(t) || t.size() > 9) return false;
  out = MSTR_ToLong(t);
  return true;
}

// kWindowOk with the value, kWindowMissing for an empty or absent text,
// kWindowOutOfRange for anything but a number within [low, high].
int checked_number(const platform::Request& rq, std::string_view name, long low, long high, int& out) {
  // Absent and blank are told apart from bad values so the page can report a missing field
  // separately.
  const OptStr t = trimmed_field(rq, name);
  if (!t || t->empty()) return kWindowMissing;
  long v = 0;
  if (!small_number(*t, v) || v < low || v > high) return kWindowOutOfRange;
  // Narrowing is sound because small_number has capped the value at nine digits.
  out = static_cast<int>(v);
  return kWindowOk;
}

int checked_clock(const platform::Request& rq, std::string_view hour_name, std::string_view min_name,
                  int& hour, int& min) {
  // The hour's fault is returned without looking at the minute; only an hour that passes lets the
  // minute be checked.
  if (const int f = checked_number(rq, hour_name, 0, 23, hour); f != kWindowOk) return f;
  return checked_number(rq, min_name, 0, 59, min);
}

// Gregorian rule: 2028 and 2000 are leap years, 2100 is not.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `mon` must already be within 1..12; callers check it first, since the table is indexed by it.
int days_in_month(int year, int mon) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return mon == 2 && leap_year(year) ? 29 : kDays[mon - 1];
}

// One side of an absolute window from its five fields: open (0) when year,
// month and day are all empty or 0; else the local time, summer time taken
// as off, as DATE_FormLine reads it.
int checked_moment(const platform::Request& rq, const std::string& p, long long& out) {
  // Cleared first so that any refusal leaves the side open rather than half-filled.
  out = 0;
  // A date field counts as unset when absent, blank, or a number equal to 0 such as "00".
  const auto unset = [&](const char* field) {
    const OptStr t = trimmed_field(rq, p + field);
    long v = 0;
    return !t || t->empty() || (small_number(*t, v) && v == 0);
  };
  // The three bools add up to how many date fields are unset.
  const int unset_count = unset("year") + unset("mon") + unset("day");
  if (unset_count == 3) return kWindowOk;
  // Some but not all date fields given, e.g. a year with no day, is refused rather than guessed.
  if (unset_count != 0) return kWindowIncompleteDate;
  int year = 0, mon = 0, day = 0, hour = 0, min = 0;
  if (const int f = checked_number(rq, p + "year", 1970, 9999, year); f != kWindowOk) return f;
  if (const int f = checked_number(rq, p + "mon", 1, 12, mon); f != kWindowOk) return f;
  if (const int f = checked_number(rq, p + "day", 1, 31, day); f != kWindowOk) return f;
  // Day 29 in February 2027 passes the 1..31 check but is refused here, since 2027 is not a leap
  // year.
  if (day > days_in_month(year, mon)) return kWindowNoSuchDate;
  if (const int f = checked_clock(rq, p + "hour", p + "min", hour, min); f != kWindowOk) return f;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_isdst = 0;
  // Same summer-time rule as form_moment, so a checked line and an unchecked one agree on the
  // moment.
  const std::time_t t = std::mktime(&tm);
  // 0 would read as an open side; before 1970 the line has no meaning.
  if (t == static_cast<std::time_t>(-1) || t <= 0) return kWindowOutOfRange;
  out = static_cast<long long>(t);
  return kWindowOk;
}

// One name per fault slot, in index order, used in the refusal message.
constexpr std::string_view kFieldNames[kWindowFieldCount] = {
    "start", "end", "daily start", "daily end", "weekdays", "weekly start", "weekly end"};

// ---- page values from the form -------------------------------------------

// The window's text fields and how a number in range is written back.
struct EchoField {
  // Form field name; the page variable is this name with a "$" in front.
  const char* name;
  // Digits a number in range is zero-padded to when written back.
  int width;
  // A number outside [low, high] is echoed as typed instead of padded.
  long low, high;
};
// Weekday fields are one digit wide, years four, all other fields two.
constexpr EchoField kEchoFields[] = {
    {"st_year", 4, 1970, 9999}, {"st_mon", 2, 1, 12},   {"st_day", 2, 1, 31},
    {"st_hour", 2, 0, 23},      {"st_min", 2, 0, 59},   {"ed_year", 4, 1970, 9999},
    {"ed_mon", 2, 1, 12},       {"ed_day", 2, 1, 31},   {"ed_hour", 2, 0, 23},
    {"ed_min", 2, 0, 59},       {"d_st_hour", 2, 0, 23}, {"d_st_min", 2, 0, 59},
    {"d_ed_hour", 2, 0, 23},    {"d_ed_min", 2, 0, 59}, {"w_st_hour", 2, 0, 23},
    {"w_st_min", 2, 0, 59},     {"w_ed_hour", 2, 0, 23}, {"w_ed_min", 2, 0, 59},
    {"w_st_wday", 1, 0, 6},     {"w_ed_wday", 1, 0, 6},
};
// Longest text of one field sent back to the page.
constexpr std::size_t kMaxEcho = 32;

}  // namespace

// Returns -1 for a null handle, else declares every window variable with its default and returns
// 0.
int DATE_VarAppend(OML_Template* handle) {
  if (handle == nullptr) return -1;
  // Declared in table order, so the last entry exists only once all have been declared; the
  // setters below test for it.
  for (const OML_Decl& d : kWindowVars) OML_VarbAppend(handle, d.name, d.type, d.def);
  return 0;
}

// Builds a line without refusing anything: bad or missing numbers are clamped, and a disabled
// window gives an empty line.
std::string DATE_FormLine(const platform::Request& rq) {
  if (!form_flag(rq, "date_enable")) return {};
  const char kind = form_kind(rq);
  if (kind == 'D') {
    return daily_line(form_int(rq, "d_st_hour", 0, 23), form_int(rq, "d_st_min", 0, 59),
                      form_int(rq, "d_ed_hour", 0, 23), form_int(rq, "d_ed_min", 0, 59));
  }
  if (kind == 'W') {
    return weekly_line(form_flag(rq, "week_enable"), form_int(rq, "w_st_wday", 0, 6),
                       form_int(rq, "w_ed_wday", 0, 6), form_flag(rq, "day_enable"),
                       form_int(rq, "w_st_hour", 0, 23), form_int(rq, "w_st_min", 0, 59),
                       form_int(rq, "w_ed_hour", 0, 23), form_int(rq, "w_ed_min", 0, 59));
  }
  // Any kind other than 'D' or 'W', including none, gives an absolute window.
  return absolute_line(form_moment(rq, "st_"), form_moment(rq, "ed_"));
}

// Checks every field that the chosen kind uses and records one fault per field; `line` receives
// the new line only when no fault was found.
platform::Status DATE_FormLineChecked(const platform::Request& rq, std::string& line,
                                      WindowFaults& faults) {
  // Cleared first so every refusal leaves an empty line, not a stale one.
  line.clear();
  faults.fill(kWindowOk);
  // A disabled window is accepted, with an empty line and no faults.
  if (!form_flag(rq, "date_enable")) return platform::Status::Ok();
  // Returns a reference into `faults`, so assigning through it records the fault in place.
  const auto fault = [&faults](WindowField f) -> int& { return faults[static_cast<std::size_t>(f)]; };
  std::string candidate;
  const char kind = form_kind(rq);
  if (kind == 'D') {
    int sh = 0, sm = 0, eh = 0, em = 0;
    // Start and end are checked separately so the page can mark both when both are wrong.
    fault(WindowField::kDailyStart) = checked_clock(rq, "d_st_hour", "d_st_min", sh, sm);
    fault(WindowField::kDailyEnd) = checked_clock(rq, "d_ed_hour", "d_ed_min", eh, em);
    candidate = daily_line(sh, sm, eh, em);
  } else if (kind == 'W') {
    const bool week = form_flag(rq, "week_enable");
    const bool day = form_flag(rq, "day_enable");
    int sw = 0, ew = 0, sh = 0, sm = 0, eh = 0, em = 0;
    if (!week && !day) {
      // Neither weekdays nor hours chosen is a fault of the weekday field.
      fault(WindowField::kWeekdays) = kWindowNothingChosen;
    }
    if (week) {
      int& f = fault(WindowField::kWeekdays);
      f = checked_number(rq, "w_st_wday", 0, 6, sw);
      // The end weekday is checked only once the start is good, so the slot holds the first fault
      // of the pair.
      if (f == kWindowOk) f = checked_number(rq, "w_ed_wday", 0, 6, ew);
    }
    if (day) {
      fault(WindowField::kWeeklyStart) = checked_clock(rq, "w_st_hour", "w_st_min", sh, sm);
      fault(WindowField::kWeeklyEnd) = checked_clock(rq, "w_ed_hour", "w_ed_min", eh, em);
    }
    // Built even when a field is faulty; the loop below discards it in that case.
    candidate = weekly_line(week, sw, ew, day, sh, sm, eh, em);
  } else {
    long long start = 0, end = 0;
    fault(WindowField::kStart) = checked_moment(rq, "st_", start);
    fault(WindowField::kEnd) = checked_moment(rq, "ed_", end);
    // Both sides set and valid, with end at or before start (equal counts as refused); an open
    // side is never compared.
    if (fault(WindowField::kStart) == kWindowOk && fault(WindowField::kEnd) == kWindowOk &&
        start != 0 && end != 0 && end <= start)
      fault(WindowField::kEnd) = kWindowEndNotAfterStart;
    candidate = absolute_line(start, end);
  }
  // The first faulty field in index order sets the error code and message; all faults stay in
  // `faults` for the page.
  for (std::size_t i = 0; i < kWindowFieldCount; ++i) {
    if (faults[i] != kWindowOk)
      return platform::Status::Error(faults[i], "time window refused: " + std::string(kFieldNames[i]));
  }
  // Reached only when every slot is kWindowOk.
  line = std::move(candidate);
  return platform::Status::Ok();
}

// Fills the page from the posted form rather than from a stored line, so a refused form is shown
// back as it was entered.
int DATE_TemplateSetForm(OML_Template* handle, const platform::Request& rq) {
  if (handle == nullptr) return -1;
  // Declaring on first use lets this run on a fresh handle; the last variable stands for all of
  // them, as DATE_VarAppend declares in order.
  if (FindVariable(handle, kWindowVars.back().name) == nullptr) DATE_VarAppend(handle);
  const bool on = form_flag(rq, "date_enable");
  // 1 selects the shown branch and 2 the other; the two flags are always opposite.
  OML_IntSet(handle, "$ifdate_enable", on ? 1 : 2);
  OML_IntSet(handle, "$ifndate_enable", on ? 2 : 1);
  // Upper case marks an enabled window and lower case a disabled one, the same letters
  // DATE_TemplateSetAt reads from a line.
  set_text(handle, "$date_enable", on ? "T" : "t");
  const char kind = form_kind(rq);
  // Same rule as DATE_FormLine: anything but 'D' or 'W' is shown as absolute.
  const char shown = kind == 'D' || kind == 'W' ? kind : 'A';
  OML_StrFmtSet(handle, "$date_type", "%c", shown);
  OML_IntSet(handle, "$ifAll", shown == 'A' ? 1 : 2);
  OML_IntSet(handle, "$ifWeek", shown == 'W' ? 1 : 2);
  OML_IntSet(handle, "$ifDay", shown == 'D' ? 1 : 2);
  const bool week = form_flag(rq, "week_enable");
  const bool day = form_flag(rq, "day_enable");
  OML_IntSet(handle, "$ifweek_enable", week ? 1 : 2);
  OML_IntSet(handle, "$ifday_enable", day ? 1 : 2);
  set_text(handle, "$week_enable", week ? "W" : "");
  set_text(handle, "$day_enable", day ? "D" : "");
  for (const EchoField& f : kEchoFields) {
    const OptStr t = trimmed_field(rq, f.name);
    const std::string var = std::string("$") + f.name;
    long v = 0;
    // A number in range is written back padded, so "7" for st_hour shows as "07".
    if (t && small_number(*t, v) && v >= f.low && v <= f.high) {
      OML_StrFmtSet(handle, var, "%.*ld", f.width, v);
    } else {
      // Anything else is echoed as typed, cut to kMaxEcho characters; an absent field shows empty.
      set_text(handle, var, t ? t->substr(0, kMaxEcho) : std::string_view());
    }
  }
  // The weekday lists select by number; -1 selects none of them.
  for (const char* name : {"w_st_wday", "w_ed_wday"}) {
    // The selection number is taken from the trimmed posted text, independent of the echo above.
    const OptStr t = trimmed_field(rq, name);
    long v = -1;
    // small_number refuses signs, so only the upper bound needs checking here.
    if (!t || !small_number(*t, v) || v > 6) v = -1;
    // name + 2 skips "w_", so "w_st_wday" sets "$w_int_st_wday".
    OML_IntSet(handle, std::string("$w_int_") + (name + 2), v);
  }
  return 0;
}

// Uses the present time for the default values of open absolute sides.
int DATE_TemplateSet(OML_Template* handle, std::string_view line) {
  return DATE_TemplateSetAt(handle, line, std::time(nullptr));
}

// `now` is taken as given so the defaults for open sides can be fixed by the caller.
int DATE_TemplateSetAt(OML_Template* handle, std::string_view line, std::time_t now) {
  // Returns -1 for a null handle; every other line, even one that is not a window line, returns 0.
  if (handle == nullptr) return -1;
  // Declared once per handle; asking the handle (rather than remembering the
  // last handle's address) stays right when a new handle reuses the memory.
  if (FindVariable(handle, kWindowVars.back().name) == nullptr) DATE_VarAppend(handle);

  // Line-end characters are removed first so they do not end up in the last parsed field.
  line = strip_line_end(line);
  // Anything not starting "@T:" or "@t:" hides the window section and leaves all other variables
  // as they were.
  if (line.size() < 3 || line[0] != '@' || (line[1] != 'T' && line[1] != 't') || line[2] != ':') {
    OML_IntSet(handle, "$ifdate_enable", 2);
    return 0;
  }
  // 'T' is an enabled window, 't' a disabled one; both are parsed the same so the page still shows
  // the stored values.
  const char state = line[1];
  OML_IntSet(handle, "$ifdate_enable", state == 't' ? 2 : 1);
  OML_IntSet(handle, "$ifndate_enable", state == 't' ? 1 : 2);
  OML_StrFmtSet(handle, "$date_enable", "%c", state);

  // `data` begins with the kind letter.
  const std::string_view data = line.substr(3);
  const char kind = data.empty() ? '\0' : data.front();
  if (kind == 'D') {
    // Only the daily mode is parsed from the line; the weekly and absolute controls get defaults
    // so a switch of mode on the page starts from sensible values.
    set_daily(handle, data.substr(1));
    set_weekly_default(handle);
    // An empty text gives both absolute sides their defaults: the present hour, and one day later.
    set_absolute(handle, {}, now);
    set_text(handle, "$date_type", "D");
    OML_IntSet(handle, "$ifAll", 2);
    OML_IntSet(handle, "$ifWeek", 2);
    OML_IntSet(handle, "$ifDay", 1);
  } else if (kind == 'W') {
    // set_weekly receives the kind letter too, since it skips it itself.
    set_weekly(handle, data);
    set_absolute(handle, {}, now);
    set_text(handle, "$date_type", "W");
    OML_IntSet(handle, "$ifAll", 2);
    OML_IntSet(handle, "$ifWeek", 1);
    OML_IntSet(handle, "$ifDay", 2);
  } else {
    // The 'A' letter is dropped when present; any other text after "@T:" is parsed as absolute
    // data as it stands, so "@T:" alone shows both defaults.
    set_absolute(handle, kind == 'A' ? data.substr(1) : data, now);
    set_weekly_default(handle);
    set_text(handle, "$date_type", "A");
    OML_IntSet(handle, "$ifAll", 1);
    OML_IntSet(handle, "$ifWeek", 2);
    OML_IntSet(handle, "$ifDay", 2);
  }
  return 0;
}
