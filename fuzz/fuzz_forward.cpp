// Forward list text: the address-line parser behind MDSAP_FwdGet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "forward/forward_list.h"

namespace {

// Newline is left out here because addresses and comments are checked separately to contain none.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// The parser may yield at most one entry per newline, so text without a newline yields none. Each
// address must be non-empty, within kMaxAddress, without blanks at either end, and free of '#' and
// newlines. A comment may be empty; otherwise it is trimmed the same way and within kMaxComment.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<ForwardEntry> entries;
  forward::parse_forward_text(text, entries);

  size_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  check(entries.size() <= lines);
  for (const ForwardEntry& e : entries) {
    const std::string_view a = e.address_view();
    const std::string_view c = e.comment_view();
    check(!a.empty() && a.size() <= forward::kMaxAddress);
    check(!blank(a.front()) && !blank(a.back()));
    check(a.find('#') == std::string_view::npos && a.find('\n') == std::string_view::npos);
    check(c.size() <= forward::kMaxComment && c.find('\n') == std::string_view::npos);
    check(c.empty() || (!blank(c.front()) && !blank(c.back())));
  }
  return 0;
}
