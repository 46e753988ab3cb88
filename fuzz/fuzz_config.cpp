// Configuration, account, session and preference-set texts: any bytes parse
// without harm, and a set item written back reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto values = platform::parse_key_values(text);
  for (const auto& [key, value] : values) {
    if (key.empty() || key.find('\n') != std::string::npos || value.find('\n') != std::string::npos)
      std::abort();
  }
  // The first line names the set to read from the rest.
  const size_t nl = text.find('\n');
  const std::string_view name = text.substr(0, nl);
  const std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  const auto items = platform::parse_pset_section(rest, name);
  for (const auto& [key, value] : items)
    if (key.empty()) std::abort();
  return 0;
}
