// The window test of a time-window line, and its parts for showing it.
#include "forward/time_window.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using forward::DATE_RangeTest;
using forward::kRangeAfter;
using forward::kRangeBefore;
using forward::kRangeWhole;
using forward::split_tabs;
using forward::strip_line_end;

// "%.2d%.2d" of the hour and minute.
std::string clock_text(const std::tm& tm) {
  char buf[16];
  // "%.2d" pads to two digits, so 7:05 gives "0705", which compares byte-wise with "HHMM" bounds.
  std::snprintf(buf, sizeof buf, "%.2d%.2d", tm.tm_hour, tm.tm_min);
  return buf;
}

// Uses the process time zone. On failure the callers treat the moment as inside the window.
bool local_time(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

// Absolute test on "start<TAB>end" (seconds since 1970, 0 = side not set).
int absolute_test(std::string_view data, std::time_t now) {
  // Both bounds are inclusive. "100\t200" with now=150 gives 1 and now=201 gives 0. A missing tab
  // or a zero side gives 1.
  const std::size_t tab = data.find('\t');
  if (tab == std::string_view::npos) return 1;
  const long start = MSTR_ToLong(data.substr(0, tab));
  const long end = MSTR_ToLong(data.substr(tab + 1));
  if (start == 0 || end == 0) return 1;
  return (start <= now && now <= end) ? 1 : 0;
}

// Reads blocks "W<d>\t<d>", optionally followed by "D<HHMM>\t<HHMM>", or a lone "D" block that
// covers every day. Each block overwrites the values of the one before, so only the last block
// decides. Any malformed block gives 1.
int weekly_test(std::string_view data, const std::tm& tm) {
  // The blocks start two bytes in: past "W" and the tab that introduces the
  // first block.
  if (data.size() <= 2) return 1;
  const std::vector<std::string_view> items = split_tabs(data.substr(2));
  std::string_view wday_start, wday_end, clock_start, clock_end;
  std::size_t i = 0;
  while (i < items.size()) {
    const std::string_view block = items[i];
    if (block.empty() || i + 1 >= items.size()) return 1;  // no letter, or no tab
    if (block[0] == 'W') {
      wday_start = block.substr(1, 1);
      wday_end = items[i + 1].substr(0, 1);
      i += 2;
      if (i < items.size() && !items[i].empty() && items[i][0] == 'D') {
        if (i + 1 >= items.size()) return 1;
        clock_start = items[i].substr(1, 4);
        clock_end = items[i + 1].substr(0, 4);
        i += 2;
      } else {
        // A weekday block without clock times covers the whole day.
        clock_start = "0000";
        clock_end = "2359";
      }
    } else if (block[0] == 'D') {
      wday_start = "0";
      wday_end = "6";
      clock_start = block.substr(1, 4);
      clock_end = items[i + 1].substr(0, 4);
      i += 2;
    } else {
      return 1;
    }
  }
  const char today[2] = {static_cast<char>('0' + tm.tm_wday), '\0'};
  // Sunday (0) gives "6", Saturday, as yesterday.
  const char yesterday[2] = {static_cast<char>('0' + (tm.tm_wday + 6) % 7), '\0'};
  const std::string now = clock_text(tm);
  // Inside when today is in the weekday range and the clock is in a plain range, or in the part of
  // a wrapping range before midnight.
  if (DATE_RangeTest(wday_start, wday_end, today, kRangeWhole) == 1 &&
      DATE_RangeTest(clock_start, clock_end, now, kRangeBefore) == 1)
    return 1;
  if (DATE_RangeTest(wday_start, wday_end, yesterday, kRangeWhole) == 0) return 0;
  // The part of a wrapping range after midnight belongs to the day before. Take
  // "W5\t5\tD2200\t0200" on Saturday at 01:30: today "6" fails the range "5".."5", yesterday "5"
  // passes, and "0130" <= "0200" in the after part gives 1.
  return DATE_RangeTest(clock_start, clock_end, now, kRangeAfter);
}

// ---- parts for showing -------------------------------------------------

bool is_clock(std::string_view s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A single byte '0' to '6' gives 0 to 6; anything else, such as "7" or "12", gives -1.
int weekday(std::string_view s) { return (s.size() == 1 && s[0] >= '0' && s[0] <= '6') ? s[0] - '0' : -1; }

// "HHMM" (the first four bytes) of both texts, when both are clock times.
bool clock_pair(std::string_view first, std::string_view second, forward::WindowParts& out) {
  // Only the first four bytes of each text are checked, so "0900x" reads as "0900".
  first = first.substr(0, 4);
  second = second.substr(0, 4);
  if (!is_clock(first) || !is_clock(second)) return false;
  out.clock_start.assign(first);
  out.clock_end.assign(second);
  return true;
}

// The weekly blocks, read as the window test reads them.
bool weekly_parts(std::string_view data, forward::WindowParts& out) {
  // Follows weekly_test's layout, but where the test would count a bad block as inside, this
  // returns false. It also rejects weekdays and clocks that are not digits.
  if (data.size() <= 2) return false;
  const std::vector<std::string_view> items = split_tabs(data.substr(2));
  std::size_t i = 0;
  while (i < items.size()) {
    const std::string_view block = items[i];
    if (block.empty() || i + 1 >= items.size()) return false;
    if (block[0] == 'W') {
      out.wday_start = weekday(block.substr(1));
      out.wday_end = weekday(items[i + 1]);
      if (out.wday_start < 0 || out.wday_end < 0) return false;
      // A weekday block with no clock part shows no clock range; the test reads that as the whole
      // day.
      out.clock_start.clear();
      out.clock_end.clear();
      i += 2;
      if (i < items.size() && !items[i].empty() && items[i][0] == 'D') {
        if (i + 1 >= items.size() || !clock_pair(items[i].substr(1), items[i + 1], out)) return false;
        i += 2;
      }
    } else if (block[0] == 'D') {
      // A clock-only block applies to every day, which is shown as -1 on both weekday sides.
      out.wday_start = out.wday_end = -1;
      if (!clock_pair(block.substr(1), items[i + 1], out)) return false;
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace forward {

std::string_view strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits at tabs; an empty text gives one empty item.
std::vector<std::string_view> split_tabs(std::string_view s) {
  // "a\t\tb" gives "a", "", "b", and a trailing tab gives a trailing empty item.
  std::vector<std::string_view> items;
  while (true) {
    const std::size_t tab = s.find('\t');
    items.push_back(s.substr(0, tab));
    if (tab == std::string_view::npos) break;
    s.remove_prefix(tab + 1);
  }
  return items;
}

int DATE_RangeTest(OptStr start, OptStr end, OptStr value, int mode) {
  if (!start || !end || !value || start->empty() || end->empty() || value->empty()) return 1;
  // The comparison is byte-wise, so equal-length digit texts compare as numbers do. With start
  // "2200" and end "0600", kRangeBefore accepts "2300", kRangeAfter accepts "0500", and
  // kRangeWhole accepts both; "1200" gets 0 in every mode.
  const bool wraps = *start > *end;
  if ((mode & kRangeBefore) != 0) {
    if (!wraps) return (*start <= *value && *value <= *end) ? 1 : 0;
    if (*value >= *start) return 1;
  }
  if ((mode & kRangeAfter) != 0 && wraps && *value <= *end) return 1;
  return 0;
}

bool window_parts(std::string_view line, WindowParts& out) {
  // The reset comes first, so a false return leaves the default parts. "@t:" lines and lines with
  // no data after "@T:" are rejected by the check below.
  out = WindowParts{};
  line = strip_line_end(line);
  if (line.size() < 4 || line.substr(0, 3) != "@T:") return false;
  const std::string_view data = line.substr(3);
  const char kind = data.front();
  if (kind == 'D') {
    const std::size_t tab = data.find('\t');
    if (tab == std::string_view::npos || !clock_pair(data.substr(1, tab - 1), data.substr(tab + 1), out))
      return false;
    out.kind = 'D';
    return true;
  }
  if (kind == 'W') {
    if (!weekly_parts(data, out)) return false;
    out.kind = 'W';
    return true;
  }
  // Covers 'A' and the older form that has no letter. A zero side matches absolute_test's
  // always-inside case, so it is rejected here.
  const std::string_view absolute = kind == 'A' ? data.substr(1) : data;
  const std::size_t tab = absolute.find('\t');
  if (tab == std::string_view::npos) return false;
  out.start = MSTR_ToLong(absolute.substr(0, tab));
  out.end = MSTR_ToLong(absolute.substr(tab + 1));
  if (out.start == 0 || out.end == 0) return false;  // an open side: always inside
  out.kind = 'A';
  return true;
}

}  // namespace forward

int DATE_InWindow(OptStr data) { return DATE_InWindowAt(data, std::time(nullptr)); }

int DATE_InWindowAt(OptStr data, std::time_t now) {
  // Absent or empty data counts as inside.
  if (!data) return 1;
  const std::string_view d = strip_line_end(*data);
  if (d.empty()) return 1;
  const char kind = d.front();
  if (kind == 'A') return absolute_test(d.substr(1), now);
  // Any other first byte is the older absolute form, read from that first byte on.
  if (kind != 'D' && kind != 'W') return absolute_test(d, now);

  std::tm tm{};
  if (!local_time(now, tm)) return 1;
  if (kind == 'W') return weekly_test(d, tm);

  const std::size_t tab = d.find('\t');
  if (tab == std::string_view::npos) return 1;
  // The start is up to four bytes after 'D', stopping at the tab. "D0900\t1730" at 12:15 gives
  // "0900" and "1730", and "1215" is inside.
  const std::string_view start = d.substr(1, std::min<std::size_t>(4, tab - 1));
  std::string_view end = d.substr(tab + 1, 4);
  // The end also stops at a further tab, so "D0900\t17\tx" gives "17".
  end = end.substr(0, end.find('\t'));
  return DATE_RangeTest(start, end, clock_text(tm), kRangeWhole);
}
