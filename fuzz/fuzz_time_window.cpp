// Time-window lines: the window test and the page values, at a few fixed
// moments; and the input as a settings form: the checking builder writes
// what the clamping one writes, or refuses with a reason.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/cgi.h"
#include "platform/oml.h"
#include "platform/request.h"
#include "relay/time_window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool zone_set = [] {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    return true;
  }();
  (void)zone_set;
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  // The line as a whole (page values) and without its first three bytes
  // (the window test).
  static const std::time_t moments[] = {0, 1704412800, 1719831600, 4102444800};
  const std::string_view window = line.size() >= 3 ? line.substr(3) : std::string_view();
  for (const std::time_t now : moments) {
    const int inside = DATE_InWindowAt(window, now);
    if (inside != 0 && inside != 1) std::abort();
  }
  if (DATE_InWindowAt(line, moments[1]) > 1) std::abort();

  OML_Handle handle;
  if (OML_InitText("window", "", 0, handle, {}) != 0) std::abort();
  if (DATE_TemplateSetAt(handle.get(), line, moments[1]) != 0) std::abort();
  const OML_Var* on = FindVariable(handle.get(), "$ifdate_enable");
  if (on == nullptr || (on->value != 1 && on->value != 2)) std::abort();

  // The input as a posted form.
  platform::Request rq;
  platform::parse_urlencoded(line, rq.form);
  std::string checked;
  WindowFaults faults;
  const bool ok = DATE_FormLineChecked(rq, checked, faults).ok();
  bool any_fault = false;
  for (const int f : faults) {
    if (f < kWindowOk || f > kWindowNothingChosen) std::abort();
    any_fault = any_fault || f != kWindowOk;
  }
  if (ok == any_fault) std::abort();
  if (ok && checked != DATE_FormLine(rq)) std::abort();
  if (!ok && !checked.empty()) std::abort();
  if (DATE_TemplateSetForm(handle.get(), rq) != 0) std::abort();

  // The range test on the first three tab-separated fields.
  const size_t t1 = line.find('\t');
  const size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
  if (t2 != std::string_view::npos) {
    const int r = relay::DATE_RangeTest(line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1),
                                        line.substr(t2 + 1), static_cast<int>(size % 4));
    if (r != 0 && r != 1) std::abort();
  }
  return 0;
}
