// The window test of a time-window line ("@T:..." in force, "@t:..."
// switched off), shared by the forwarding page and the filter rules, and
// the line's parts for a page that describes the window.
// docs/forwarding.md describes the format.
//
// Local times use the process's time zone. The "At" forms take the moment
// (seconds since 1970) instead of reading the clock.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mstr.h"

// `data` is the line without its first three bytes. 1 when the moment lies
// inside the window or the data describes no usable window, 0 when outside.
int DATE_InWindow(OptStr data);
int DATE_InWindowAt(OptStr data, std::time_t now);

namespace forward {

// Range-test modes: bit 1 a plain range or the part of a wrapping range
// before midnight (value >= start); bit 2 the part of a wrapping range after
// it (value <= end).
inline constexpr int kRangeBefore = 1;
inline constexpr int kRangeAfter = 2;
inline constexpr int kRangeWhole = kRangeBefore | kRangeAfter;

// Byte-wise range test of a start, an end and a value; 1 when any of the
// three is missing or empty.
int DATE_RangeTest(OptStr start, OptStr end, OptStr value, int mode);

// A line without its line end ("\n", "\r").
std::string_view strip_line_end(std::string_view s);
// The fields of a window line's data, split at tabs; an empty text gives one
// empty field.
std::vector<std::string_view> split_tabs(std::string_view s);

// A window line taken apart, for showing it.
struct WindowParts {
  char kind = 0;  // 'A' absolute (also the older form without a letter), 'D' daily, 'W' weekly
  long start = 0;  // absolute: seconds since 1970, 0 when that side is open
  long end = 0;
  std::string clock_start;  // daily, and weekly with a clock range: "HHMM"
  std::string clock_end;
  int wday_start = -1;  // weekly with a weekday range: 0 Sunday to 6 Saturday, else -1
  int wday_end = -1;
};

// The parts of a window line in force ("@T:", a trailing line end allowed).
// False for a line that is not one, is switched off, or describes no usable
// window (the window test counts those as always inside).
bool window_parts(std::string_view line, WindowParts& out);

}  // namespace forward
