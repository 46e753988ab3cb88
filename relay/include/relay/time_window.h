// The time-window line of a forward list ("@T:..." in force, "@t:..."
// switched off), built from the settings form and shown on a page; the test
// against the clock is in forward/time_window.h. docs/forwarding.md
// describes the format.
//
// Every routine that reads the clock has an "At" form that takes the moment
// instead (seconds since 1970); local times use the process's time zone.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "forward/time_window.h"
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

// The window test (DATE_InWindow, DATE_InWindowAt and the range test) lives
// with the forward list, where the portal's filter rules use it too.
namespace relay {

using forward::DATE_RangeTest;
using forward::kRangeAfter;
using forward::kRangeBefore;
using forward::kRangeWhole;

}  // namespace relay
