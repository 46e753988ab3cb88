// Filter rule lines: the parser behind FILTER_Load, in both line forms, and
// the window test on the time-window line it builds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "forward/filter.h"
#include "forward/time_window.h"
#include "platform/charset.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Holds a parsed rule to the parser's limits: its kind equals the line's first character, and its
// name, window line, condition texts and action fields stay within their maximum sizes. The window
// must start with "@T:" or be exactly "@t:A".
void check_rule(std::string_view line, const FilterRule& r) {
  check(r.kind != 0 && r.kind == line[0]);
  check(r.name.size() <= forward::kMaxRuleName && r.window.size() <= forward::kMaxWindowLine);
  check(r.window.substr(0, 3) == "@T:" || r.window == "@t:A");
  for (const FilterCond& c : r.conditions) check(c.text.size() <= forward::kMaxCondText);
  for (const FilterAction& a : r.actions) {
    check(a.type != 0);
    for (size_t i = 0; i < a.fields.size(); ++i) check(a.fields[i].size() <= forward::kMaxActionField[i]);
  }
  // The window test reads the text after the three-character prefix at one fixed instant and must
  // give a plain 0 or 1. window_parts only has to run without crashing.
  const int inside = DATE_InWindowAt(std::string_view(r.window).substr(3), 1704412800);
  check(inside == 0 || inside == 1);
  forward::WindowParts parts;
  (void)forward::window_parts(r.window, parts);
}

}  // namespace

// Splits the input at newlines and parses each line alone, with line n using kCharsets[n % 4]. A
// final line without a newline is still parsed, while a trailing newline adds no empty line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static constexpr int kCharsets[] = {MLC_UTF8, MLC_BIG5, MLC_SHIFT_JIS, MLC_ISO_8859_2};
  size_t n = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    FilterRule rule;
    if (forward::parse_filter_line(line, kCharsets[n++ % std::size(kCharsets)], rule)) check_rule(line, rule);
    else check(rule.kind == 0 && rule.actions.empty() && rule.conditions.empty());
  }
  return 0;
}
