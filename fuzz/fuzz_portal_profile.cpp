// The .portal reader: any bytes parse without harm, and what is read writes
// back as well-formed records that read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "profile/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<PortalPanel> panels;
  portal::parse_profile(text, panels);
  std::string written;
  for (const auto& p : panels) {
    const std::string line = portal::format_panel(p);
    if (line.size() > kPortalMaxLine || line.back() != '\n') std::abort();
    size_t tabs = 0;
    for (const char c : line) tabs += c == '\t';
    if (tabs != kPortalFieldCount - 1) std::abort();
    written += line;
  }
  std::vector<PortalPanel> again;
  // What is written always reads back whole: it is never taken for damage.
  if (!portal::parse_profile(written, again)) std::abort();
  // A trailing empty piece after the last line end is no record.
  if (again.size() != panels.size()) std::abort();
  for (size_t i = 0; i < panels.size(); ++i)
    if (again[i].id != panels[i].id || again[i].x != panels[i].x) std::abort();
  return 0;
}
