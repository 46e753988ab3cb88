// The time-window line of a forward list ("@T:..." in force, "@t:..."
// switched off), built from the settings form, shown on a page and tested
// against the clock. docs/forwarding.md describes the format.
//
// Every routine that reads the clock has an "At" form that takes the moment
// instead (seconds since 1970); local times use the process's time zone.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/mstr.h"
#include "platform/oml.h"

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

// Sets the window variables of the page from a line (a trailing line end is
// allowed), declaring them first when the handle lacks them. -1 when the
// handle is none, else 0.
int DATE_TemplateSet(OML_Template* handle, std::string_view line);
int DATE_TemplateSetAt(OML_Template* handle, std::string_view line, std::time_t now);

// `data` is the line without its first three bytes. 1 when the moment lies
// inside the window or the data describes no usable window, 0 when outside.
int DATE_InWindow(OptStr data);
int DATE_InWindowAt(OptStr data, std::time_t now);

namespace relay {

// Range-test modes: bit 1 a plain range or the part of a wrapping range
// before midnight (value >= start); bit 2 the part of a wrapping range after
// it (value <= end).
inline constexpr int kRangeBefore = 1;
inline constexpr int kRangeAfter = 2;
inline constexpr int kRangeWhole = kRangeBefore | kRangeAfter;

// Byte-wise range test of a start, an end and a value; 1 when any of the
// three is missing or empty.
int DATE_RangeTest(OptStr start, OptStr end, OptStr value, int mode);

}  // namespace relay
