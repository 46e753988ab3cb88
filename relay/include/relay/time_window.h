// The time-window line of a forward list ("@T:..." in force, "@t:..."
// switched off), built from the settings form and shown on a page; the test
// against the clock is in forward/time_window.h. docs/forwarding.md
// describes the format.
//
// Every routine that reads the clock has an "At" form that takes the moment
// instead (seconds since 1970); local times use the process's time zone.
#pragma once

#include <array>
#include <ctime>
#include <string>
#include <string_view>

#include "forward/time_window.h"
#include "platform/mstr.h"
#include "platform/oml.h"
#include "platform/status.h"

namespace platform {
class Request;
}

// Declares the 33 window variables on a template handle. -1 when the handle
// is none, else 0.
int DATE_VarAppend(OML_Template* handle);

// Builds the line from the request's form variables (date_enable,
// date_type, st_*, ed_*, d_*, week_enable, w_*, day_enable); empty text
// means that no window is wanted.
std::string DATE_FormLine(const platform::Request& rq);

// The groups of window fields that a check can find wrong; each is one
// moment (or the weekday range) on the page.
enum class WindowField {
  kStart,        // st_year, st_mon, st_day, st_hour, st_min
  kEnd,          // ed_*
  kDailyStart,   // d_st_hour, d_st_min
  kDailyEnd,     // d_ed_hour, d_ed_min
  kWeekdays,     // week_enable, w_st_wday, w_ed_wday
  kWeeklyStart,  // w_st_hour, w_st_min
  kWeeklyEnd,    // w_ed_hour, w_ed_min
};
inline constexpr std::size_t kWindowFieldCount = 7;

// Why a group was refused (0: it was not).
enum WindowFault : int {
  kWindowOk = 0,
  kWindowMissing = 1,           // a value the window needs is empty
  kWindowOutOfRange = 2,        // not a number, or outside its range
  kWindowNoSuchDate = 3,        // the month has no such day
  kWindowIncompleteDate = 4,    // some of year, month and day, not all
  kWindowEndNotAfterStart = 5,  // the end is not later than the start
  kWindowNothingChosen = 6,     // a weekly window without weekdays or hours
};
using WindowFaults = std::array<int, kWindowFieldCount>;

// DATE_FormLine that refuses what it would have to change: an empty,
// non-numeric or out-of-range hour, minute or weekday (0-23, 0-59, 0-6), a
// date that does not exist or is only partly given (year 1970-9999), an
// absolute end not after its start, a weekly window with neither weekdays
// nor hours. A side whose year, month and day are all empty or 0 stays open
// (0), as in DATE_FormLine. On success `line` is what DATE_FormLine writes
// for the same form; on failure `line` is empty and `faults` holds a
// WindowFault for each refused group (only the chosen kind is checked).
platform::Status DATE_FormLineChecked(const platform::Request& rq, std::string& line,
                                      WindowFaults& faults);

// Sets the window variables of the page from the form as it was posted
// (the kind, the switches and every field as typed, numbers in range
// written with their fixed widths), so that a refused form comes back as
// it was sent. -1 when the handle is none, else 0.
int DATE_TemplateSetForm(OML_Template* handle, const platform::Request& rq);

// Sets the window variables of the page from a line (a trailing line end is
// allowed), declaring them first when the handle lacks them. -1 when the
// handle is none, else 0.
int DATE_TemplateSet(OML_Template* handle, std::string_view line);
int DATE_TemplateSetAt(OML_Template* handle, std::string_view line, std::time_t now);

// The window test (DATE_InWindow, DATE_InWindowAt and the range test) lives
// with the forward list, where the portal's filter rules use it too.
namespace relay {

using forward::DATE_RangeTest;
using forward::kRangeAfter;
using forward::kRangeBefore;
using forward::kRangeWhole;

}  // namespace relay
